// The broadcast queue: one shared packet copy, one ring item per receiver.
#include "core/mbuf.h"

#include "core/misc.h"

// The zeroed record has no ring yet; the first mbuf_add_item allocates it. Rounding the capacity
// to a power of two lets positions wrap with a mask, and a size of 0 becomes 1.
struct mbuf_set *mbuf_init(unsigned int size)
{
    struct mbuf_set *ms = (struct mbuf_set *)calloc(1, sizeof(struct mbuf_set));
    check_malloc_return(ms);
    ms->capacity = (unsigned int)adjust_power_of_2(size);
    return ms;
}

// The ring grows by doubling as items come, up to the capacity: a queue that
// stays short (one per TCP client, nearly always empty) holds a short ring.
static void mbuf_grow(struct mbuf_set *ms)
{
    // Doubling from the smaller of 8 and the capacity meets the capacity exactly, as both are
    // powers of two: 8, 16, 32, 64 for a capacity of 64.
    const unsigned int n = ms->allocated ? 2 * ms->allocated : (ms->capacity < 8 ? ms->capacity : 8);
    struct mbuf_item *a = (struct mbuf_item *)calloc((size_t)array_mult_safe(sizeof(struct mbuf_item), n, 0), 1);
    check_malloc_return(a);
    // Unrolls the ring so that the oldest item comes to slot 0: with 8 slots and head 5, old slot
    // 5 goes to 0 and old slot 0 to 3.
    for (unsigned int i = 0; i < ms->len; ++i)
        a[i] = ms->array[(ms->head + i) & (ms->allocated - 1)];
    free(ms->array);
    ms->array = a;
    ms->head = 0;
    ms->allocated = n;
}

void mbuf_free(struct mbuf_set *ms)
{
    if (!ms)
        return;
    for (unsigned int i = 0; i < ms->len; ++i) {
        struct mbuf_item *item = &ms->array[(ms->head + i) & (ms->allocated - 1)];
        if (item->instance)  // voided items hold no reference
            mbuf_free_buf(item->buffer);
    }
    free(ms->array);
    free(ms);
}

// The first reference belongs to the caller, who drops it with mbuf_free_buf after queueing; each
// queued item holds its own.
struct mbuf_buffer *mbuf_alloc_buf(const struct buffer *buf)
{
    struct mbuf_buffer *ret = (struct mbuf_buffer *)calloc(1, sizeof(struct mbuf_buffer));
    check_malloc_return(ret);
    ret->buf = clone_buf(buf);
    ret->refcount = 1;
    ret->flags = 0;
    return ret;
}

void mbuf_free_buf(struct mbuf_buffer *mb)
{
    if (mb && --mb->refcount <= 0) {
        free_buf(&mb->buf);
        free(mb);
    }
}

bool mbuf_extract_item(struct mbuf_set *ms, struct mbuf_item *item)
{
    if (!ms)
        return false;
    while (ms->len) {
        *item = ms->array[ms->head];
        ms->head = (ms->head + 1) & (ms->allocated - 1);
        --ms->len;
        if (item->instance)
            return true;
    }
    return false;
}

void mbuf_add_item(struct mbuf_set *ms, const struct mbuf_item *item)
{
    ASSERT(ms);
    // At capacity the extraction removes at least one item, live or voided, so the write below has
    // a free slot without growing.
    if (ms->len == ms->capacity) {
        struct mbuf_item rm;
        // Drop the oldest live item; voided ones on the way go with it.
        if (mbuf_extract_item(ms, &rm)) {
            mbuf_free_buf(rm.buffer);
            msg(LOGF_PACKET_DROPS, "MBUF: mbuf packet dropped");
        }
    } else if (ms->len == ms->allocated) {
        mbuf_grow(ms);
    }
    ms->array[(ms->head + ms->len) & (ms->allocated - 1)] = *item;
    if (++ms->len > ms->max_queued)
        ms->max_queued = ms->len;
    ++item->buffer->refcount;
}

// Skips voided items without removing them, so the ring is unchanged and the next
// mbuf_extract_item returns an item for this same receiver.
struct multi_instance *mbuf_peek_dowork(struct mbuf_set *ms)
{
    for (unsigned int i = 0; i < ms->len; ++i) {
        struct mbuf_item *item = &ms->array[(ms->head + i) & (ms->allocated - 1)];
        if (item->instance)
            return item->instance;
    }
    return nullptr;
}

// Voided items keep their slots and still count in len, which avoids closing gaps in the ring;
// mbuf_extract_item discards them when they reach the head.
void mbuf_dereference_instance(struct mbuf_set *ms, struct multi_instance *mi)
{
    if (!ms)
        return;
    for (unsigned int i = 0; i < ms->len; ++i) {
        struct mbuf_item *item = &ms->array[(ms->head + i) & (ms->allocated - 1)];
        if (item->instance && item->instance == mi) {
            mbuf_free_buf(item->buffer);
            item->buffer = nullptr;
            item->instance = nullptr;
            msg(LOGF_MBUF_INFO, "MBUF: dereferenced queued packet");
        }
    }
}
