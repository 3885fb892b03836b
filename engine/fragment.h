// Fragmentation inside the encryption (--fragment): the 4-byte header on every
// payload, the outgoing queue that releases one fragment per pass of the event
// loop, and the reassembly ring with its sequence-id window and time-out.
#pragma once

#include "core/buffer.h"
#include "core/mtu.h"
#include "core/otime.h"

// Header word, big-endian in front of the payload.
inline constexpr uint32_t FRAG_TYPE_MASK = 0x00000003;
inline constexpr int FRAG_TYPE_SHIFT = 0;
inline constexpr int FRAG_WHOLE = 0;      // an unfragmented payload
inline constexpr int FRAG_PART = 1;       // a fragment, not the last
inline constexpr int FRAG_PART_LAST = 2;  // the last fragment of a packet
inline constexpr int FRAG_TEST = 3;       // refused by the receiver

inline constexpr uint32_t FRAG_SEQ_ID_MASK = 0x000000ff;
inline constexpr int FRAG_SEQ_ID_SHIFT = 2;
inline constexpr int N_SEQ_ID = 256;

inline constexpr uint32_t FRAG_ID_MASK = 0x0000001f;
inline constexpr int FRAG_ID_SHIFT = 10;
inline constexpr int MAX_FRAGS = 32;

inline constexpr uint32_t FRAG_SIZE_MASK = 0x00003fff;
inline constexpr int FRAG_SIZE_SHIFT = 15;
inline constexpr int FRAG_SIZE_ROUND_SHIFT = 2;  // the size field counts 4-byte units
inline constexpr int FRAG_SIZE_ROUND_MASK = (1 << FRAG_SIZE_ROUND_SHIFT) - 1;

inline constexpr int N_FRAG_BUF = 25;          // reassembly slots
inline constexpr int FRAG_TTL_SEC = 10;        // an incomplete packet lives this long
inline constexpr int FRAG_WAKEUP_INTERVAL = 5;  // housekeeping period
inline constexpr int FRAG_HEADER_SIZE = 4;

// One reassembly slot.
struct fragment {
    int defined;
    int max_frag_size;  // length of every fragment but the last
    uint32_t map;       // bit n: fragment n arrived; the last sets its bit and all above
    time_t timestamp;   // latest fragment received
    struct buffer buf;  // fragment n lies at n * max_frag_size
};

// The reassembly ring: the slot of seq_id - k is index - k (mod N_FRAG_BUF).
struct fragment_list {
    int seq_id;  // newest sequence id seen
    int index;   // its slot
    struct fragment fragments[N_FRAG_BUF];
};

struct fragment_master {
    struct event_timeout wakeup;  // housekeeping
    int outgoing_seq_id;          // sequence id of the packet now going out
    int outgoing_frag_size;
    int outgoing_frag_id;         // id of the next fragment to send
    struct buffer outgoing;         // what is left of that packet
    struct buffer outgoing_return;  // storage of the fragment handed out
    struct fragment_list incoming;
};

// A new record; adds the header to the frame's extra_frame. Before the frame is final.
struct fragment_master *fragment_init(struct frame *frame);
// The 27 buffers, each of the frame's buffer size, once the fragment frame is final.
void fragment_frame_init(struct fragment_master *f, const struct frame *frame);
void fragment_free(struct fragment_master *f);

// The fragment size that evens out the last fragment of a packet of len bytes.
int optimal_fragment_size(int len, int max_frag_size);

// Outgoing: leaves the whole payload with its header, its first fragment, or nothing.
void fragment_outgoing(struct fragment_master *f, struct buffer *buf, const struct frame *frame);
// The next queued fragment in buf; false (buf untouched) when none is queued.
bool fragment_ready_to_send(struct fragment_master *f, struct buffer *buf, const struct frame *frame);
inline bool fragment_outgoing_defined(const struct fragment_master *f) { return f->outgoing.len > 0; }

// Prepends the header word (a buffer without 4 bytes of head room is an assertion).
void fragment_prepend_flags(struct buffer *buf, int type, int seq_id, int frag_id, int frag_size);

// Incoming: leaves a whole payload (header removed) or nothing.
void fragment_incoming(struct fragment_master *f, struct buffer *buf, const struct frame *frame);

// The slot of a sequence id, moving the window forward when it is newer.
struct fragment *fragment_list_get_buf(struct fragment_list *list, int seq_id);

// Drops slots whose latest fragment is FRAG_TTL_SEC old.
void fragment_ttl_reap(struct fragment_master *f);
void fragment_wakeup(struct fragment_master *f, const struct frame *frame);
// Every pass: reaps when the timer falls due, and lowers the wait tv to its next firing.
inline void fragment_housekeeping(struct fragment_master *f, const struct frame *frame, struct timeval *tv)
{
    if (event_timeout_trigger(&f->wakeup, tv, ETT_DEFAULT))
        fragment_wakeup(f, frame);
}
