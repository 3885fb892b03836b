// Options-consistency and MTU messages: small in-band messages on the data
// channel that begin with a 16-byte marker. A static-key peer asks for the
// other side's options string and warns about differences; --mtu-test
// measures the path; an exiting peer announces its exit.
#pragma once

#include "core/buffer.h"

struct context;

inline constexpr int OCC_STRING_SIZE = 16;
extern const uint8_t occ_magic[OCC_STRING_SIZE];

// Opcodes (the byte after the marker).
inline constexpr int OCC_REQUEST = 0;
inline constexpr int OCC_REPLY = 1;
inline constexpr int OCC_MTU_LOAD_REQUEST = 2;
inline constexpr int OCC_MTU_LOAD = 3;
inline constexpr int OCC_MTU_REQUEST = 4;
inline constexpr int OCC_MTU_REPLY = 5;
inline constexpr int OCC_EXIT = 6;

// Requests are tried every 10 seconds, at most 11 times.
inline constexpr int OCC_INTERVAL_SECONDS = 10;
inline constexpr int OCC_N_TRIES = 12;
// One step of --mtu-test every 3 seconds.
inline constexpr int OCC_MTU_LOAD_INTERVAL_SECONDS = 3;

// True when the buffer begins with the marker (it may be longer).
inline bool is_occ_msg(const struct buffer *buf)
{
    return buf_string_match_head(buf, occ_magic, OCC_STRING_SIZE);
}

void check_send_occ_req_dowork(struct context *c);
void check_send_occ_load_test_dowork(struct context *c);
// Builds the pending message in the auxiliary buffer and sends it.
void check_send_occ_msg_dowork(struct context *c);
// Consumes a received message in c2.buf (it never reaches the device).
void process_received_occ_msg(struct context *c);
