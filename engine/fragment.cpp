/*
 * Splits outgoing payloads that are too large for the link and joins incoming pieces again.
 * fragment_outgoing either marks a payload as whole or copies it to a queue and hands back the
 * first piece; fragment_ready_to_send takes one further piece per call from that queue.
 * fragment_incoming files each piece in a ring slot found by its sequence id and gives the payload
 * out once the slot's bitmap is full. Set-up takes two calls, because the header must be counted
 * in the frame before the buffers can be sized from it.
 */
#include "engine/fragment.h"

#include "crypto/crypto_backend.h"

#include <arpa/inet.h>

static void fragment_list_buf_init(struct fragment_list *list, const struct frame *frame)
{
    for (int i = 0; i < N_FRAG_BUF; ++i)
        list->fragments[i].buf = alloc_buf((size_t)frame_buf_size(frame));
}

static void fragment_list_buf_free(struct fragment_list *list)
{
    for (int i = 0; i < N_FRAG_BUF; ++i)
        free_buf(&list->fragments[i].buf);
}

struct fragment_master *fragment_init(struct frame *frame)
{
    struct fragment_master *ret = (struct fragment_master *)calloc(1, sizeof(struct fragment_master));
    check_malloc_return(ret);

    // Every payload carries the header, whole or in parts.
    frame_add_to_extra_frame(frame, FRAG_HEADER_SIZE);

    // A random start keeps a restarted peer's ids apart from what the other side still holds.
    ret->outgoing_seq_id = (int)(get_random() & (N_SEQ_ID - 1));
    event_timeout_init(&ret->wakeup, FRAG_WAKEUP_INTERVAL, now);
    return ret;
}

void fragment_frame_init(struct fragment_master *f, const struct frame *frame)
{
    fragment_list_buf_init(&f->incoming, frame);
    f->outgoing = alloc_buf((size_t)frame_buf_size(frame));
    f->outgoing_return = alloc_buf((size_t)frame_buf_size(frame));
}

void fragment_free(struct fragment_master *f)
{
    fragment_list_buf_free(&f->incoming);
    free_buf(&f->outgoing);
    free_buf(&f->outgoing_return);
    free(f);
}

// Rounds the limit down to a multiple of 4 and, when the last fragment would be under three
// quarters full, picks a smaller size that spreads the bytes. With len 1500 and limit 1400 the
// remainder is 100, so the size is 1400 - 1300 / 2 = 750, rounded up to 752: fragments of 752 and
// 748 instead of 1400 and 100. The limit must be at least 4, since the rounded value is a divisor.
int optimal_fragment_size(int len, int max_frag_size)
{
    const int mfs_aligned = max_frag_size & ~FRAG_SIZE_ROUND_MASK;
    const int div = len / mfs_aligned;
    const int mod = len % mfs_aligned;

    if (div > 0 && mod > 0 && mod < mfs_aligned * 3 / 4)
        return min_int(mfs_aligned,
                       (max_frag_size - ((max_frag_size - mod) / (div + 1)) + FRAG_SIZE_ROUND_MASK)
                           & ~FRAG_SIZE_ROUND_MASK);
    return mfs_aligned;
}

void fragment_prepend_flags(struct buffer *buf, int type, int seq_id, int frag_id, int frag_size)
{
    uint32_t flags = ((uint32_t)(type & FRAG_TYPE_MASK) << FRAG_TYPE_SHIFT)
                     | ((uint32_t)(seq_id & FRAG_SEQ_ID_MASK) << FRAG_SEQ_ID_SHIFT)
                     | ((uint32_t)(frag_id & FRAG_ID_MASK) << FRAG_ID_SHIFT);

    // A middle fragment carries no size because its own length tells it. For type 2, seq_id 5,
    // frag_id 1 and frag_size 752 the word is 0x5E0000 (188 units) + 0x400 + 0x14 + 2 = 0x5E0416.
    if (type != FRAG_WHOLE && type != FRAG_PART)
        flags |= ((uint32_t)(frag_size >> FRAG_SIZE_ROUND_SHIFT) & FRAG_SIZE_MASK) << FRAG_SIZE_SHIFT;

    msg(LOGF_DEBUG7, "FRAG_OUT len=%d type=%d seq_id=%d frag_id=%d frag_size=%d flags=0x%08x", buf->len, type,
        seq_id, frag_id, frag_size, flags);

    const uint8_t word[4] = {(uint8_t)(flags >> 24), (uint8_t)(flags >> 16), (uint8_t)(flags >> 8), (uint8_t)flags};
    ASSERT(buf_write_prepend(buf, word, 4));
}

bool fragment_ready_to_send(struct fragment_master *f, struct buffer *buf, const struct frame *frame)
{
    if (!fragment_outgoing_defined(f))
        return false;

    int size = f->outgoing_frag_size;
    const bool last = f->outgoing.len <= size;
    if (last)
        size = f->outgoing.len;

    *buf = f->outgoing_return;
    // buf now shares the storage of outgoing_return, so a fragment must be used up before the next
    // call overwrites it.
    ASSERT(buf_init(buf, frame_headroom(frame, 0)));
    ASSERT(buf_copy_n(buf, &f->outgoing, size));

    fragment_prepend_flags(buf, last ? FRAG_PART_LAST : FRAG_PART, f->outgoing_seq_id, f->outgoing_frag_id++,
                           f->outgoing_frag_size);

    ASSERT(!last || !f->outgoing.len);
    return true;
}

void fragment_outgoing(struct fragment_master *f, struct buffer *buf, const struct frame *frame)
{
    if (buf->len <= 0)
        return;

    if (fragment_outgoing_defined(f))
        msg(LOGF_FRAG_ERRORS, "FRAG: outgoing buffer is not empty, len=[%d,%d]", buf->len, f->outgoing.len);

    const int max_payload = frame->link_mtu_dynamic - frame->extra_frame;
    if (buf->len <= max_payload) {
        // With type and ids zero the whole header word is zero, which satisfies the receiver's
        // check of the low 8 bits.
        fragment_prepend_flags(buf, FRAG_WHOLE, 0, 0, 0);
        return;
    }

    f->outgoing_frag_size = optimal_fragment_size(buf->len, max_payload);
    if (buf->len > f->outgoing_frag_size * MAX_FRAGS) {
        msg(LOGF_FRAG_ERRORS, "FRAG_OUT error, len=%d frag_size=%d MAX_FRAGS=%d: %s", buf->len,
            f->outgoing_frag_size, MAX_FRAGS, "too many fragments would be required to send datagram");
        buf->len = 0;
        return;
    }

    ASSERT(buf_init(&f->outgoing, frame_headroom(frame, 0)));
    ASSERT(buf_copy(&f->outgoing, buf));
    // Stepped once per packet, so that its fragments share one id; 255 is followed by 0.
    f->outgoing_seq_id = modulo_add(f->outgoing_seq_id, 1, N_SEQ_ID);
    f->outgoing_frag_id = 0;
    buf->len = 0;
    ASSERT(fragment_ready_to_send(f, buf, frame));
}

struct fragment *fragment_list_get_buf(struct fragment_list *list, int seq_id)
{
    // With newest id 10 in slot 4, id 12 moves the window to slot 6 and clears slots 5 and 6; id 9
    // then maps back to slot 3. A distance of 25 or more in either direction, such as id 40 after
    // 12, empties the ring and restarts it at slot 0.
    int diff = modulo_subtract(seq_id, list->seq_id, N_SEQ_ID);
    if (abs(diff) >= N_FRAG_BUF) {
        for (int i = 0; i < N_FRAG_BUF; ++i)
            list->fragments[i].defined = false;
        list->index = 0;
        list->seq_id = seq_id;
        diff = 0;
    }
    while (diff > 0) {
        list->index = modulo_add(list->index, 1, N_FRAG_BUF);
        list->fragments[list->index].defined = false;
        list->seq_id = modulo_add(list->seq_id, 1, N_SEQ_ID);
        --diff;
    }
    return &list->fragments[modulo_add(list->index, diff, N_FRAG_BUF)];
}

void fragment_incoming(struct fragment_master *f, struct buffer *buf, const struct frame *frame)
{
    const char *errmsg = nullptr;
    uint32_t flags = 0;

    if (buf->len <= 0)
        return;

    if (!buf_read(buf, &flags, sizeof(flags))) {
        flags = 0;
        errmsg = "flags not found in packet";
        goto error;
    }
    flags = ntohl(flags);

    {
        const int frag_type = (int)((flags >> FRAG_TYPE_SHIFT) & FRAG_TYPE_MASK);
        if (frag_type == FRAG_WHOLE) {
            msg(LOGF_DEBUG7, "FRAG_IN buf->len=%d type=FRAG_WHOLE flags=0x%08x", buf->len, flags);
            // Only the lowest 8 bits are checked; the rest of a whole header is not examined.
            if (flags & 0xFFu) {
                errmsg = "spurrious FRAG_WHOLE flags";
                goto error;
            }
        } else if (frag_type == FRAG_PART || frag_type == FRAG_PART_LAST) {
            const int seq_id = (int)((flags >> FRAG_SEQ_ID_SHIFT) & FRAG_SEQ_ID_MASK);
            const int n = (int)((flags >> FRAG_ID_SHIFT) & FRAG_ID_MASK);
            // The last fragment may be shorter than the others, so it states their size in its
            // header. Its offset can thus be computed even when it arrives first.
            const int size = (frag_type == FRAG_PART_LAST)
                                 ? (int)(((flags >> FRAG_SIZE_SHIFT) & FRAG_SIZE_MASK) << FRAG_SIZE_ROUND_SHIFT)
                                 : buf->len;
            struct fragment *frag = fragment_list_get_buf(&f->incoming, seq_id);

            msg(LOGF_DEBUG7, "FRAG_IN len=%d type=%d seq_id=%d frag_id=%d size=%d flags=0x%08x", buf->len,
                frag_type, seq_id, n, size, flags);

            if (size & FRAG_SIZE_ROUND_MASK) {
                errmsg = "bad fragment size";
                goto error;
            }

            // A different size means that the slot holds pieces of another packet, whose offsets
            // would not fit; the collection starts anew.
            if (!frag->defined || frag->max_frag_size != size) {
                frag->defined = true;
                frag->max_frag_size = size;
                frag->map = 0;
                ASSERT(buf_init(&frag->buf, frame_headroom(frame, HEADROOM_REASSEMBLY)));
            }

            if (!buf_copy_range(&frag->buf, n * size, buf, 0, buf->len)) {
                errmsg = "fragment buffer overflow";
                goto error;
            }

            // The last fragment also stands for every id above its own.
            frag->map |= (frag_type == FRAG_PART_LAST) ? (0xFFFFFFFFu << n) : (1u << n);
            frag->timestamp = now;

            // Three fragments set bit 0, bit 1 and 0xFFFFFFFC, which together fill the map in
            // whatever order they come. buf then shares the slot's storage, so the payload must be
            // consumed before the slot is used again.
            if (frag->map == 0xFFFFFFFFu) {
                frag->defined = false;
                *buf = frag->buf;
            } else {
                buf->len = 0;
            }
        } else {
            errmsg = "FRAG_TEST not implemented";
            goto error;
        }
    }
    return;

error:
    msg(LOGF_FRAG_ERRORS, "FRAG_IN error flags=0x%08x: %s", flags, errmsg);
    buf->len = 0;
}

void fragment_ttl_reap(struct fragment_master *f)
{
    for (int i = 0; i < N_FRAG_BUF; ++i) {
        struct fragment *frag = &f->incoming.fragments[i];
        // A fragment stamped at 100 expires at 110. The check runs from the housekeeping timer, so
        // a slot can outlive that moment by about one period.
        if (frag->defined && frag->timestamp + FRAG_TTL_SEC <= now) {
            msg(LOGF_FRAG_ERRORS, "FRAG TTL expired i=%d", i);
            frag->defined = false;
        }
    }
}

void fragment_wakeup(struct fragment_master *f, const struct frame *)
{
    fragment_ttl_reap(f);
}
