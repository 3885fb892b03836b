// Packet ids: the sender's counter, the receiver's replay window and the
// replay-persist file that carries the newest accepted id across restarts.
#pragma once

#include "core/buffer.h"
#include "core/syshead.h"

// Window size limits (packets, seconds) and the defaults of --replay-window.
inline constexpr int MIN_SEQ_BACKTRACK = 0;
inline constexpr int MAX_SEQ_BACKTRACK = 65536;
inline constexpr int DEFAULT_SEQ_BACKTRACK = 64;
inline constexpr int MIN_TIME_BACKTRACK = 0;
inline constexpr int MAX_TIME_BACKTRACK = 600;
inline constexpr int DEFAULT_TIME_BACKTRACK = 15;

// Seconds between two expiry passes of one window.
inline constexpr int SEQ_REAP_INTERVAL = 5;

// Slot values; any other value is the time the id was accepted.
inline constexpr time_t PID_SLOT_UNSEEN = 0;
inline constexpr time_t PID_SLOT_EXPIRED = 1;

// A short-form sender replaces its key from this id on.
inline constexpr uint32_t PACKET_ID_WRAP_TRIGGER = 0xFF000000u;

struct packet_id_send {
    uint32_t id;  // last id sent, 0 before the first packet
    time_t time;  // start time of the current sequence, 0 until the first packet
};

// Circular list of slots; slot 0 is the newest id of the window.
struct seq_list {
    int x_head;
    int x_size;
    int x_cap;
    int x_sizeof;
    time_t x_list[1];  // x_cap slots in one allocation
};

struct packet_id_rec {
    time_t last_reap;
    time_t time;
    uint32_t id;
    int seq_backtrack;   // 0: strict sequential mode, no list
    int time_backtrack;  // 0: slots never expire
    int initialized;
    struct seq_list *seq_list;
};

struct packet_id {
    struct packet_id_send send;
    struct packet_id_rec rec;
};

// An id as carried on the wire (time 0 in the short form).
struct packet_id_net {
    uint32_t id;
    time_t time;
};

struct packet_id_persist {
    const char *filename;  // borrowed; null when closed
    int fd;                // -1 when no file is in use
    time_t time;
    uint32_t id;
    time_t time_last_written;
    uint32_t id_last_written;
};

// The replay-persist file: one 16-byte big-endian record at offset 0.
inline constexpr int PACKET_ID_PERSIST_FILE_SIZE = 16;

// Largest backtrack any window has seen (for a log line only).
extern int max_backtrack_stat;

void packet_id_init(struct packet_id *p, int seq_backtrack, int time_backtrack);
void packet_id_free(struct packet_id *p);

inline int packet_id_size(bool long_form) { return long_form ? 8 : 4; }

// The next outgoing id; a short-form counter never wraps (see the source).
void packet_id_alloc_outgoing(struct packet_id_send *p, struct packet_id_net *pin, bool long_form);

inline bool packet_id_close_to_wrapping(const struct packet_id_send *p)
{
    return p->id >= PACKET_ID_WRAP_TRIGGER;
}

bool packet_id_write(const struct packet_id_net *pin, struct buffer *buf, bool long_form, bool prepend);
bool packet_id_read(struct packet_id_net *pin, struct buffer *buf, bool long_form);

// Whether a received id is acceptable; changes nothing but max_backtrack_stat.
bool packet_id_test(const struct packet_id_rec *p, const struct packet_id_net *pin);
// Records an accepted id.
void packet_id_add(struct packet_id_rec *p, const struct packet_id_net *pin);
void packet_id_reap(struct packet_id_rec *p);
void packet_id_reap_test(struct packet_id_rec *p);

const char *packet_id_net_print(const struct packet_id_net *pin, bool print_timestamp, struct gc_arena *gc);

// True when |now - remote| <= max_delta seconds.
bool check_timestamp_delta(time_t remote, unsigned int max_delta);

// The replay-persist file.
void packet_id_persist_init(struct packet_id_persist *p);
inline bool packet_id_persist_enabled(const struct packet_id_persist *p) { return p->fd >= 0; }
void packet_id_persist_load(struct packet_id_persist *p, const char *filename);
void packet_id_persist_save(struct packet_id_persist *p);
void packet_id_persist_close(struct packet_id_persist *p);
void packet_id_persist_save_obj(struct packet_id_persist *p, const struct packet_id *pid);
void packet_id_persist_load_obj(const struct packet_id_persist *p, struct packet_id *pid);
const char *packet_id_persist_print(const struct packet_id_persist *p, struct gc_arena *gc);
