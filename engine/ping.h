// Keepalive ping: a fixed 16-byte payload on the data channel, sent when the
// link has been idle for --ping seconds and dropped by the receiver after
// decryption; --ping-restart / --ping-exit act when nothing authenticated
// arrived for that long.
#pragma once

#include "core/buffer.h"

struct context;

inline constexpr int PING_STRING_SIZE = 16;

// The keepalive payload.
extern const uint8_t ping_string[PING_STRING_SIZE];

// True when the buffer holds exactly the keepalive payload.
inline bool is_ping_msg(const struct buffer *buf)
{
    return buf_string_match(buf, ping_string, PING_STRING_SIZE);
}

// Queues one keepalive in c2.to_link.
void check_ping_send_dowork(struct context *c);
// The receive timer fired: restart or exit as configured.
void check_ping_restart_dowork(struct context *c);
