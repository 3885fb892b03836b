// The broadcast queue: a ring of (shared packet copy, receiver) items that
// drops its oldest live item when full.
#pragma once

#include "core/buffer.h"

struct multi_instance;

// A reference-counted heap copy of a packet.
struct mbuf_buffer {
    struct buffer buf;
    int refcount;
    unsigned int flags;  // for the queue's user; 0 at creation
};

struct mbuf_item {
    struct mbuf_buffer *buffer;
    struct multi_instance *instance;  // receiver; null marks a voided item
};

struct mbuf_set {
    unsigned int head;
    unsigned int len;  // voided items included
    unsigned int capacity;   // most items queued; a power of 2
    unsigned int max_queued;
    struct mbuf_item *array;
    unsigned int allocated;  // slots of the ring as it is now; a power of 2, at most capacity
};

struct mbuf_set *mbuf_init(unsigned int size);
// Releases the references of the live items, then the ring and the record.
void mbuf_free(struct mbuf_set *ms);

struct mbuf_buffer *mbuf_alloc_buf(const struct buffer *buf);
void mbuf_free_buf(struct mbuf_buffer *mb);

// Queues a copy of item and takes a reference on its buffer.
void mbuf_add_item(struct mbuf_set *ms, const struct mbuf_item *item);
// Takes out the oldest live item; its reference passes to the caller.
bool mbuf_extract_item(struct mbuf_set *ms, struct mbuf_item *item);
// Receiver of the oldest live item, or null.
struct multi_instance *mbuf_peek_dowork(struct mbuf_set *ms);

inline bool mbuf_defined(const struct mbuf_set *ms) { return ms && ms->len; }
inline int mbuf_len(const struct mbuf_set *ms) { return (int)ms->len; }
inline int mbuf_maximum_queued(const struct mbuf_set *ms) { return (int)ms->max_queued; }

inline struct multi_instance *mbuf_peek(struct mbuf_set *ms)
{
    return mbuf_defined(ms) ? mbuf_peek_dowork(ms) : nullptr;
}

// Voids every queued item addressed to mi.
void mbuf_dereference_instance(struct mbuf_set *ms, struct multi_instance *mi);
