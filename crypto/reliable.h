// The reliable control transport: message ids, a send window that retransmits
// with a doubling timeout until acknowledged, a receive window that hands
// messages on strictly in id order, and the acknowledgement list and record.
#pragma once

#include "core/buffer.h"
#include "core/mtu.h"
#include "crypto/session_id.h"

// Slots of a window.
inline constexpr int RELIABLE_CAPACITY = 8;
// Ids of an acknowledgement list.
inline constexpr int RELIABLE_ACK_SIZE = 8;
// What the TLS layer writes: ids per packet that carries a message, and per ack-only packet.
inline constexpr int RELIABLE_ACK_MAX_IN_PACKET = 4;
inline constexpr int RELIABLE_ACK_MAX_STANDALONE = 8;
// The send timeout of a window with nothing in flight (seven days).
inline constexpr int RELIABLE_SEND_TIMEOUT_IDLE = 604800;

typedef uint32_t reliable_pid_t;

struct reliable_entry {
    int active;           // send: not yet acknowledged; receive: not yet consumed
    int timeout;          // seconds before the next retransmission (send only)
    time_t next_try;      // when next due (send only)
    reliable_pid_t packet_id;
    int opcode;
    struct buffer buf;    // allocated when the slot is handed out, freed when it is emptied
};

struct reliable {
    int size;             // slots in use, 1..8
    int initial_timeout;  // first retransmission delay
    reliable_pid_t packet_id;  // send: next id to give; receive: next id expected
    int offset;           // head room of every slot buffer
    int buf_size;         // size of every slot buffer
    int hold;             // while true the send window sends nothing
    struct reliable_entry array[RELIABLE_CAPACITY];
};

struct reliable_ack {
    int len;
    reliable_pid_t packet_id[RELIABLE_ACK_SIZE];  // in order of arrival
};

// Ids on the 32-bit circle.
inline bool reliable_pid_in_range1(reliable_pid_t test, reliable_pid_t base, unsigned int extent)
{
    return (reliable_pid_t)(test - base) < extent;
}
// test < base + extent, signed once base + extent wraps past 2^32.
inline bool reliable_pid_in_range2(reliable_pid_t test, reliable_pid_t base, unsigned int extent)
{
    const reliable_pid_t limit = base + extent;
    if (limit >= base)
        return test < limit;
    return (int32_t)test < (int32_t)limit;
}
// p1 comes before p2.
inline bool reliable_pid_min(reliable_pid_t p1, reliable_pid_t p2)
{
    return (reliable_pid_t)(p1 - p2) >= 0x80000000u;
}

// Set-up and inspection.
void reliable_init(struct reliable *rel, int buf_size, int offset, int array_size, bool hold);
inline void reliable_set_timeout(struct reliable *rel, int timeout) { rel->initial_timeout = timeout; }
void reliable_free(struct reliable *rel);
bool reliable_empty(const struct reliable *rel);
const char *reliable_print_ids(const struct reliable *rel, struct gc_arena *gc);

// Send window.
struct buffer *reliable_get_buf_output_sequenced(struct reliable *rel);
void reliable_mark_active_outgoing(struct reliable *rel, struct buffer *buf, int opcode);
bool reliable_can_send(const struct reliable *rel);
struct buffer *reliable_send(struct reliable *rel, int *opcode);
time_t reliable_unique_retry(const struct reliable *rel, time_t retry);
void reliable_send_purge(struct reliable *rel, const struct reliable_ack *ack);
int reliable_send_timeout(const struct reliable *rel);
void reliable_schedule_now(struct reliable *rel);

// Receive window.
bool reliable_can_get(const struct reliable *rel);
bool reliable_wont_break_sequentiality(const struct reliable *rel, reliable_pid_t id);
bool reliable_not_replay(const struct reliable *rel, reliable_pid_t id);
struct buffer *reliable_get_buf(struct reliable *rel);
void reliable_mark_active_incoming(struct reliable *rel, struct buffer *buf, reliable_pid_t pid, int opcode);
struct buffer *reliable_get_buf_sequenced(struct reliable *rel);
void reliable_mark_deleted(struct reliable *rel, struct buffer *buf, bool inc_pid);

// Acknowledgement list and record.
bool reliable_ack_read_packet_id(struct buffer *buf, reliable_pid_t *pid);
bool reliable_ack_acknowledge_packet_id(struct reliable_ack *ack, reliable_pid_t pid);
bool reliable_ack_packet_id_present(const struct reliable_ack *ack, reliable_pid_t pid);
inline bool reliable_ack_empty(const struct reliable_ack *ack) { return ack->len == 0; }
// Writes min(len, max) ids and keeps the rest at the front of the list.
bool reliable_ack_write(struct reliable_ack *ack, struct buffer *buf, const struct session_id *sid, int max,
                        bool prepend);
// ack must be empty; sid is the local session's own id, which the record must echo.
bool reliable_ack_read(struct reliable_ack *ack, struct buffer *buf, const struct session_id *sid);
void reliable_ack_adjust_frame_parameters(struct frame *frame, int max);
const char *reliable_ack_print(struct buffer *buf, bool verbose, struct gc_arena *gc);
