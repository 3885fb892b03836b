// The reliable control transport.
#include "crypto/reliable.h"

#include "core/otime.h"

// ---------------------------------------------------------------- set-up

void reliable_init(struct reliable *rel, int buf_size, int offset, int array_size, bool hold)
{
    // The memset also forgets slot buffers without freeing them, so a window already in use needs
    // reliable_free first. It leaves initial_timeout at zero; that field has to be set after this
    // call and before messages are queued.
    memset(rel, 0, sizeof(*rel));
    ASSERT(array_size > 0 && array_size <= RELIABLE_CAPACITY);
    rel->hold = hold;
    rel->size = array_size;
    // Headroom that reliable_slot_buf leaves in front of each message, so that headers such as the
    // 4-byte packet id can be prepended without moving the payload.
    rel->offset = offset;
    rel->buf_size = buf_size;
}

// Walks all slots, not just active ones, because a buffer that was handed out but never marked
// active still owns storage.
void reliable_free(struct reliable *rel)
{
    for (int i = 0; i < rel->size; ++i)
        free_buf(&rel->array[i].buf);
}

// A slot holds storage only while it holds a message: a window of an idle
// link (most of a server's clients, most of the time) costs no buffers.
static struct buffer *reliable_slot_buf(struct reliable *rel, struct reliable_entry *e)
{
    // Storage left from an earlier hand-out that was never marked active is reused; the buf_init
    // below resets its position, so no old contents count as data.
    if (!e->buf.data)
        e->buf = alloc_buf((size_t)rel->buf_size);
    ASSERT(buf_init(&e->buf, rel->offset));
    return &e->buf;
}

// Makes the slot free for both windows and gives its storage back. Any pointer to the slot's
// buffer that a caller still holds must not be used for data afterwards.
static void reliable_slot_release(struct reliable_entry *e)
{
    e->active = false;
    free_buf(&e->buf);
}

bool reliable_empty(const struct reliable *rel)
{
    for (int i = 0; i < rel->size; ++i)
        if (rel->array[i].active)
            return false;
    return true;
}

// Gives the window's packet_id in brackets, then the active ids in slot order, not sorted: "[12]
// 10 9 11". The string belongs to gc, so it must be used before that arena is freed.
const char *reliable_print_ids(const struct reliable *rel, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "[%u]", rel->packet_id);
    for (int i = 0; i < rel->size; ++i) {
        const struct reliable_entry *e = &rel->array[i];
        if (e->active)
            buf_printf(&out, " %u", e->packet_id);
    }
    return BSTR(&out);
}

// The slot that owns buf; a buffer of no slot breaks the calling rules.
static struct reliable_entry *reliable_entry_of(struct reliable *rel, const struct buffer *buf)
{
    // Matching goes by data pointer, so callers may pass a copy of the buffer descriptor. The null
    // test is needed because idle slots have null data too and would otherwise match an empty
    // buffer.
    for (int i = 0; i < rel->size; ++i)
        if (buf->data && buf->data == rel->array[i].buf.data)
            return &rel->array[i];
    ASSERT(false);
}

// ---------------------------------------------------------------- send window

struct buffer *reliable_get_buf_output_sequenced(struct reliable *rel)
{
    struct gc_arena gc = gc_new();
    reliable_pid_t min_id = 0;
    bool min_id_defined = false;

    // The oldest unacknowledged id bounds how far ahead a new message may go.
    for (int i = 0; i < rel->size; ++i) {
        const struct reliable_entry *e = &rel->array[i];
        if (e->active && (!min_id_defined || reliable_pid_min(e->packet_id, min_id))) {
            min_id_defined = true;
            min_id = e->packet_id;
        }
    }

    struct buffer *ret = nullptr;
    // A free slot alone is not enough. If id 5 is still unacknowledged while later ids were
    // acknowledged out of order, slots are free, yet the next id is refused once it lies too far
    // beyond 5. Callers get null in both cases and must wait for acknowledgements.
    if (!min_id_defined || reliable_pid_in_range1(rel->packet_id, min_id, (unsigned int)rel->size)) {
        for (int i = 0; i < rel->size; ++i) {
            struct reliable_entry *e = &rel->array[i];
            if (!e->active) {
                ret = reliable_slot_buf(rel, e);
                break;
            }
        }
    } else {
        msg(LOGF_DEBUG7, "ACK output sequence broken: %s", reliable_print_ids(rel, &gc));
    }
    gc_free(&gc);
    return ret;
}

// Second half of the pair begun by reliable_get_buf_output_sequenced: the caller fills that
// buffer, then queues it here. The id is assigned only now, so an abandoned buffer uses up no id.
void reliable_mark_active_outgoing(struct reliable *rel, struct buffer *buf, int opcode)
{
    struct reliable_entry *e = reliable_entry_of(rel, buf);
    // The caller's descriptor may be a copy with a new offset and length, so it is stored back
    // into the slot.
    e->buf = *buf;
    e->packet_id = rel->packet_id++;
    // The id goes out in network byte order: 0x01020304 becomes the bytes 1, 2, 3, 4. It needs
    // four free bytes in front of the message, or the assertion fails.
    const uint8_t net_pid[4] = {(uint8_t)(e->packet_id >> 24), (uint8_t)(e->packet_id >> 16),
                                (uint8_t)(e->packet_id >> 8), (uint8_t)e->packet_id};
    ASSERT(buf_write_prepend(&e->buf, net_pid, 4));
    e->active = true;
    e->opcode = opcode;
    // Zero makes the message due at once, so the first send does not wait for a timeout.
    e->next_try = 0;
    e->timeout = rel->initial_timeout;
    msg(LOGF_DEBUG8, "ACK mark active outgoing ID %u", e->packet_id);
}

// True when at least one unacknowledged message is due. This is where hold takes effect:
// reliable_send does not test it, so callers ask here first.
bool reliable_can_send(const struct reliable *rel)
{
    struct gc_arena gc = gc_new();
    int n_active = 0;
    int n_current = 0;
    for (int i = 0; i < rel->size; ++i) {
        const struct reliable_entry *e = &rel->array[i];
        if (e->active) {
            ++n_active;
            if (now >= e->next_try)
                ++n_current;
        }
    }
    msg(LOGF_DEBUG8, "ACK reliable_can_send active=%d current=%d : %s", n_active, n_current,
        reliable_print_ids(rel, &gc));
    gc_free(&gc);
    return n_current > 0 && !rel->hold;
}

// Moves a retry time forward second by second until no active message has it, which spreads
// resends out. If 102 and 103 are taken, a request for 102 yields 104.
time_t reliable_unique_retry(const struct reliable *rel, time_t retry)
{
    for (;;) {
        bool taken = false;
        for (int i = 0; i < rel->size; ++i) {
            const struct reliable_entry *e = &rel->array[i];
            if (e->active && e->next_try == retry) {
                taken = true;
                break;
            }
        }
        if (!taken)
            return retry;
        ++retry;
    }
}

struct buffer *reliable_send(struct reliable *rel, int *opcode)
{
    struct reliable_entry *best = nullptr;
    for (int i = 0; i < rel->size; ++i) {
        struct reliable_entry *e = &rel->array[i];
        // Among the due messages the oldest id wins, so the peer gets the one that holds up its
        // delivery first.
        if (e->active && now >= e->next_try && (!best || reliable_pid_min(e->packet_id, best->packet_id)))
            best = e;
    }
    if (!best)
        return nullptr;
    // Exponential back-off: with a timeout of 2, a send at 100 sets the retry to 102 and the
    // timeout to 4; a resend at 102 sets the next to 106. The slot stays active until
    // reliable_send_purge sees its acknowledgement.
    best->next_try = reliable_unique_retry(rel, now + best->timeout);
    best->timeout *= 2;
    *opcode = best->opcode;
    msg(LOGF_DEBUG8, "ACK reliable_send ID %u (size=%d to=%d)", best->packet_id, best->buf.len,
        (int)(best->next_try - now));
    return &best->buf;
}

// Ids that match no active slot, such as repeated acknowledgements, are ignored. The list itself
// is not emptied here.
void reliable_send_purge(struct reliable *rel, const struct reliable_ack *ack)
{
    for (int i = 0; i < ack->len; ++i) {
        const reliable_pid_t pid = ack->packet_id[i];
        for (int j = 0; j < rel->size; ++j) {
            struct reliable_entry *e = &rel->array[j];
            if (e->active && e->packet_id == pid) {
                msg(LOGF_DEBUG8, "ACK received for pid %u, deleting from send buffer", pid);
                reliable_slot_release(e);
                break;
            }
        }
    }
}

// Seconds until the next message is due, capped at the idle value: 0 if one is due already. With
// now at 100 and retries at 103 and 106, the wait is 3 unless the idle value is smaller.
int reliable_send_timeout(const struct reliable *rel)
{
    struct gc_arena gc = gc_new();
    int ret = RELIABLE_SEND_TIMEOUT_IDLE;
    for (int i = 0; i < rel->size; ++i) {
        const struct reliable_entry *e = &rel->array[i];
        if (e->active) {
            if (e->next_try <= now) {
                ret = 0;
                break;
            }
            const time_t wait = e->next_try - now;
            if (wait < ret)
                ret = (int)wait;
        }
    }
    msg(LOGF_DEBUG8, "ACK reliable_send_timeout %d %s", ret, reliable_print_ids(rel, &gc));
    gc_free(&gc);
    return ret;
}

// Lifts hold and makes every unacknowledged message due immediately, with its back-off restarted
// from the initial timeout.
void reliable_schedule_now(struct reliable *rel)
{
    msg(LOGF_DEBUG8, "ACK reliable_schedule_now");
    rel->hold = false;
    for (int i = 0; i < rel->size; ++i) {
        struct reliable_entry *e = &rel->array[i];
        if (e->active) {
            e->next_try = now;
            e->timeout = rel->initial_timeout;
        }
    }
}

// ---------------------------------------------------------------- receive window

bool reliable_can_get(const struct reliable *rel)
{
    for (int i = 0; i < rel->size; ++i)
        if (!rel->array[i].active)
            return true;
    struct gc_arena gc = gc_new();
    msg(LOGF_DEBUG7, "ACK no free receive buffer available: %s", reliable_print_ids(rel, &gc));
    gc_free(&gc);
    return false;
}

// In a receive window, packet_id is the next id to deliver. Ids too far ahead are refused, since
// they could fill every slot and leave none for the id that delivery is waiting for.
bool reliable_wont_break_sequentiality(const struct reliable *rel, reliable_pid_t id)
{
    const bool ret = reliable_pid_in_range2(id, rel->packet_id, (unsigned int)rel->size);
    if (!ret) {
        struct gc_arena gc = gc_new();
        msg(LOGF_DEBUG7, "ACK %u breaks sequentiality: %s", id, reliable_print_ids(rel, &gc));
        gc_free(&gc);
    }
    msg(LOGF_DEBUG8, "ACK RWBS rel->size=%d rel->packet_id=%08x id=%08x ret=%d\n", rel->size, rel->packet_id, id,
        (int)ret);
    return ret;
}

bool reliable_not_replay(const struct reliable *rel, reliable_pid_t id)
{
    // An id is a replay if it precedes the next expected one, hence was already delivered, or if
    // it sits in a slot awaiting delivery.
    bool replay = reliable_pid_min(id, rel->packet_id);
    for (int i = 0; !replay && i < rel->size; ++i) {
        const struct reliable_entry *e = &rel->array[i];
        if (e->active && e->packet_id == id)
            replay = true;
    }
    if (replay) {
        struct gc_arena gc = gc_new();
        msg(LOGF_DEBUG8, "ACK %u is a replay: %s", id, reliable_print_ids(rel, &gc));
        gc_free(&gc);
        return false;
    }
    return true;
}

// Does not reserve the slot: until reliable_mark_active_incoming is called, another call returns
// the same buffer. Null means that the window is full.
struct buffer *reliable_get_buf(struct reliable *rel)
{
    for (int i = 0; i < rel->size; ++i) {
        struct reliable_entry *e = &rel->array[i];
        if (!e->active)
            return reliable_slot_buf(rel, e);
    }
    return nullptr;
}

void reliable_mark_active_incoming(struct reliable *rel, struct buffer *buf, reliable_pid_t pid, int opcode)
{
    struct reliable_entry *e = reliable_entry_of(rel, buf);
    e->buf = *buf;
    e->active = true;
    e->opcode = opcode;
    // Received messages are never resent, so both timing fields are unused in this direction.
    e->next_try = 0;
    e->timeout = 0;
    e->packet_id = pid;
    // A delivered id before the expected one breaks the calling rules.
    ASSERT(!reliable_pid_min(pid, rel->packet_id));
    msg(LOGF_DEBUG8, "ACK mark active incoming ID %u", pid);
}

// Delivers strictly in order. With 7 expected and only 8 and 9 stored, the result is null; once 7
// has arrived and been deleted with inc_pid, 8 becomes available. The slot stays occupied until
// reliable_mark_deleted.
struct buffer *reliable_get_buf_sequenced(struct reliable *rel)
{
    for (int i = 0; i < rel->size; ++i) {
        struct reliable_entry *e = &rel->array[i];
        if (e->active && e->packet_id == rel->packet_id)
            return &e->buf;
    }
    return nullptr;
}

void reliable_mark_deleted(struct reliable *rel, struct buffer *buf, bool inc_pid)
{
    struct reliable_entry *e = reliable_entry_of(rel, buf);
    // The id must be read before the release. Advancing packet_id is what lets the next message
    // through and turns later copies of this one into replays.
    if (inc_pid)
        rel->packet_id = e->packet_id + 1;
    reliable_slot_release(e);
}

// ---------------------------------------------------------------- acknowledgements

bool reliable_ack_read_packet_id(struct buffer *buf, reliable_pid_t *pid)
{
    bool good = false;
    const reliable_pid_t net = buf_read_u32(buf, &good);
    if (good) {
        *pid = net;
        msg(LOGF_DEBUG8, "ACK read ID %u (buf->len=%d)", *pid, buf->len);
        return true;
    }
    msg(LOGF_DEBUG7, "ACK read ID FAILED (buf->len=%d)", buf->len);
    return false;
}

bool reliable_ack_packet_id_present(const struct reliable_ack *ack, reliable_pid_t pid)
{
    for (int i = 0; i < ack->len; ++i)
        if (ack->packet_id[i] == pid)
            return true;
    return false;
}

// False means either that the list is full or that the id is already queued; in the second case it
// will still be acknowledged.
bool reliable_ack_acknowledge_packet_id(struct reliable_ack *ack, reliable_pid_t pid)
{
    if (!reliable_ack_packet_id_present(ack, pid) && ack->len < RELIABLE_ACK_SIZE) {
        ack->packet_id[ack->len++] = pid;
        msg(LOGF_DEBUG8, "ACK acknowledge ID %u (ack->len=%d)", pid, ack->len);
        return true;
    }
    msg(LOGF_DEBUG7, "ACK acknowledge ID %u FAILED (ack->len=%d)", pid, ack->len);
    return false;
}

bool reliable_ack_write(struct reliable_ack *ack, struct buffer *buf, const struct session_id *sid, int max,
                        bool prepend)
{
    int n = ack->len;
    if (n > max)
        n = max;
    if (n < 0)
        n = 0;
    // Layout: a count byte, 4 bytes per id, then the session id. Without ids it is a single zero
    // byte and no session id. Three ids take 13 + SID_SIZE bytes.
    struct buffer sub = buf_sub(buf, n ? 1 + 4 * n + SID_SIZE : 1, prepend);
    // Leaving before the list is touched keeps the ids queued for a later packet.
    if (!BPTR(&sub))
        return false;
    ASSERT(buf_write_u8(&sub, n));
    for (int i = 0; i < n; ++i) {
        ASSERT(buf_write_u32(&sub, ack->packet_id[i]));
        msg(LOGF_DEBUG8, "ACK write ID %u (ack->len=%d, n=%d)", ack->packet_id[i], ack->len, n);
    }
    if (n) {
        ASSERT(session_id_defined(sid));
        ASSERT(session_id_write(sid, &sub));
        // Shifts the unsent ids to the front: from 5, 6, 7 with max 2, ids 5 and 6 are written and
        // 7 stays queued.
        for (int i = 0, j = n; j < ack->len;)
            ack->packet_id[i++] = ack->packet_id[j++];
        ack->len -= n;
    }
    return true;
}

// Reads what reliable_ack_write produces and appends the ids to ack, so the list should start
// empty. On false it may already hold ids from the rejected packet, and the caller must not act on
// them.
bool reliable_ack_read(struct reliable_ack *ack, struct buffer *buf, const struct session_id *sid)
{
    struct gc_arena gc = gc_new();
    bool ret = false;
    const int count = buf_read_u8(buf);
    if (count < 0)
        goto done;
    for (int i = 0; i < count; ++i) {
        reliable_pid_t pid;
        bool good = false;
        pid = buf_read_u32(buf, &good);
        if (!good || ack->len >= RELIABLE_ACK_SIZE)
            goto done;
        ack->packet_id[ack->len++] = pid;
    }
    if (count) {
        struct session_id sid_ack;
        if (!session_id_read(&sid_ack, buf))
            goto done;
        // Acknowledgements count only for the session they name; ids from another session could
        // otherwise purge unrelated messages with equal numbers.
        if (!session_id_defined(&sid_ack) || !session_id_equal(&sid_ack, sid)) {
            msg(LOGF_DEBUG7, "ACK read BAD SESSION-ID FROM REMOTE, local=%s, remote=%s", session_id_print(sid, &gc),
                session_id_print(&sid_ack, &gc));
            goto done;
        }
    }
    ret = true;
done:
    gc_free(&gc);
    return ret;
}

void reliable_ack_adjust_frame_parameters(struct frame *frame, int max)
{
    // Reserves the largest size reliable_ack_write can need for max ids, so the two must change
    // together. For max 4 that is 17 + SID_SIZE bytes.
    frame_add_to_extra_frame(frame, 1 + (max > 0 ? SID_SIZE : 0) + 4 * max);
}

// Consumes the acknowledgement block from buf, leaving it at whatever follows. Truncated input
// yields the ids read so far, with the bracket still closed.
const char *reliable_ack_print(struct buffer *buf, bool verbose, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "[");
    const int n = buf_read_u8(buf);
    if (n < 0)
        goto done;
    for (int i = 0; i < n; ++i) {
        bool good = false;
        const reliable_pid_t pid = buf_read_u32(buf, &good);
        if (!good)
            goto done;
        buf_printf(&out, " %u", pid);
    }
    if (n > 0) {
        struct session_id sid_ack;
        // Read even when not verbose, so that buf moves past the session id.
        if (!session_id_read(&sid_ack, buf))
            goto done;
        if (verbose)
            buf_printf(&out, " sid=%s", session_id_print(&sid_ack, gc));
    }
done:
    buf_printf(&out, " ]");
    return BSTR(&out);
}
