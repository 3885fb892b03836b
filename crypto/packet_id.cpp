// Packet ids and the replay window.
#include "crypto/packet_id.h"

#include "core/error.h"
#include "core/integer.h"
#include "core/otime.h"

// Numbers outgoing packets and refuses received ids that were seen before or are too old. A sender
// takes an id from packet_id_alloc_outgoing and serializes it with packet_id_write. A receiver
// goes through packet_id_read and packet_id_test, and packet_id_add must follow for an accepted
// packet, since the test records nothing in the window. packet_id_reap ages the window by the
// shared clock now, and the persist functions carry the newest time and id through a small file.
int max_backtrack_stat;

// p must not hold a live window, because the memset drops its list pointer without freeing it.
// With seq_backtrack 0 no list is allocated and time_backtrack stays 0, whatever was passed.
void packet_id_init(struct packet_id *p, int seq_backtrack, int time_backtrack)
{
    msg(LOGF_DEBUG7, "PID packet_id_init seq_backtrack=%d time_backtrack=%d", seq_backtrack, time_backtrack);
    ASSERT(p);
    memset(p, 0, sizeof(*p));
    if (seq_backtrack) {
        ASSERT(MIN_SEQ_BACKTRACK <= seq_backtrack && seq_backtrack <= MAX_SEQ_BACKTRACK);
        ASSERT(MIN_TIME_BACKTRACK <= time_backtrack && time_backtrack <= MAX_TIME_BACKTRACK);
        const size_t size = sizeof(struct seq_list) + sizeof(time_t) * (size_t)seq_backtrack;
        struct seq_list *list = (struct seq_list *)calloc(1, size);
        check_malloc_return(list);
        list->x_cap = seq_backtrack;
        list->x_sizeof = (int)size;
        p->rec.seq_list = list;
        p->rec.seq_backtrack = seq_backtrack;
        p->rec.time_backtrack = time_backtrack;
    }
    p->rec.initialized = true;
}

// Accepts null. The final memset also clears initialized, so a later packet_id_test trips its
// assertion and a second free finds a null list.
void packet_id_free(struct packet_id *p)
{
    if (!p)
        return;
    msg(LOGF_DEBUG7, "PID packet_id_free");
    free(p->rec.seq_list);
    memset(p, 0, sizeof(*p));
}

// The circular list.

static void seq_list_push(struct seq_list *sl, time_t value)
{
    // The head moves backwards, so the newest slot is at offset 0 from it: with x_cap 64 and head
    // 0 the value lands in x_list[63]. In a full list this overwrites the oldest slot.
    sl->x_head = modulo_add(sl->x_head, -1, sl->x_cap);
    sl->x_list[sl->x_head] = value;
    if (sl->x_size < sl->x_cap)
        ++sl->x_size;
}

static time_t *seq_list_slot(struct seq_list *sl, int index)
{
    const int i = INDEX(index, sl->x_size);
    return &sl->x_list[modulo_add(sl->x_head, i, sl->x_cap)];
}

static void seq_list_clear(struct seq_list *sl)
{
    sl->x_head = 0;
    sl->x_size = 0;
    for (int i = 0; i < sl->x_cap; ++i)
        sl->x_list[i] = PID_SLOT_UNSEEN;
}

void packet_id_alloc_outgoing(struct packet_id_send *p, struct packet_id_net *pin, bool long_form)
{
    if (!p->time)
        p->time = now;
    pin->id = ++p->id;
    // The counter went past 0xFFFFFFFF; id 0 is unusable because packet_id_test refuses it.
    if (!pin->id) {
        // A long-form sequence restarts under a new time; a short-form
        // sender must have changed its key long before (see the trigger).
        ASSERT(long_form);
        p->time = now;
        pin->id = p->id = 1;
    }
    pin->time = p->time;
}

// Big-endian, id before time. The short form sends just the first four of the eight bytes; the
// time is cut to 32 bits.
bool packet_id_write(const struct packet_id_net *pin, struct buffer *buf, bool long_form, bool prepend)
{
    uint8_t b[8];
    const uint32_t id = pin->id;
    const uint32_t t = (uint32_t)pin->time;
    b[0] = (uint8_t)(id >> 24);
    b[1] = (uint8_t)(id >> 16);
    b[2] = (uint8_t)(id >> 8);
    b[3] = (uint8_t)id;
    b[4] = (uint8_t)(t >> 24);
    b[5] = (uint8_t)(t >> 16);
    b[6] = (uint8_t)(t >> 8);
    b[7] = (uint8_t)t;
    const int size = packet_id_size(long_form);
    return prepend ? buf_write_prepend(buf, b, size) : buf_write(buf, b, size);
}

// Both fields are zeroed first, so the short form yields time 0. If the time is missing, id is
// already set and only the false result tells.
bool packet_id_read(struct packet_id_net *pin, struct buffer *buf, bool long_form)
{
    bool good = false;
    pin->id = 0;
    pin->time = 0;
    pin->id = buf_read_u32(buf, &good);
    if (!good)
        return false;
    if (long_form) {
        const uint32_t t = buf_read_u32(buf, &good);
        if (!good)
            return false;
        pin->time = (time_t)t;
    }
    return true;
}

bool packet_id_test(const struct packet_id_rec *p, const struct packet_id_net *pin)
{
    ASSERT(p->initialized);
    msg(LOGF_DEBUG9, "PID TEST %lu:%u %lu:%u", (unsigned long)p->time, p->id, (unsigned long)pin->time, pin->id);
    if (!pin->id)
        return false;

    // With newest id 100 and 64 slots in use, id 101 passes at once, id 90 depends on slot 10, and
    // id 36 has diff 64 and is refused.
    if (p->seq_backtrack) {
        if (pin->time == p->time) {
            if (pin->id > p->id)
                return true;
            const int diff = (int)(p->id - pin->id);
            if (diff > max_backtrack_stat) {
                max_backtrack_stat = diff;
                msg(LOGF_REPLAY_BACKTRACK, "Replay-window backtrack occurred [%d]", max_backtrack_stat);
            }
            // A backtrack beyond the int range is far outside any window.
            if (diff < 0 || diff >= p->seq_list->x_size)
                return false;
            return *seq_list_slot(p->seq_list, diff) == PID_SLOT_UNSEEN;
        }
        return pin->time > p->time;
    }

    // Strict mode: under the same time ids must follow without a gap, though any nonzero id is
    // taken while p->id is 0.
    if (pin->time == p->time)
        return !p->id || pin->id == p->id + 1;
    if (pin->time < p->time)
        return false;
    return pin->id == 1;
}

// Expects an id that packet_id_test has just accepted; nothing here checks for a repeat.
void packet_id_add(struct packet_id_rec *p, const struct packet_id_net *pin)
{
    const time_t local_now = now;
    if (!p->seq_list) {
        p->time = pin->time;
        p->id = pin->id;
        return;
    }
    const uint32_t backtrack = (uint32_t)p->seq_backtrack;
    // A window seeded from the replay-persist file has an id but no slots yet:
    // the ids up to that id must stay refused once the window starts moving.
    uint32_t seeded_id = 0;
    if (!p->seq_list->x_size && pin->time == p->time)
        seeded_id = p->id;
    // Restarts the window when no old slot would stay inside it. With backtrack 64 and newest id
    // 100, id 200 gives 136 > 100, so counting resumes at 136 and the loop below pushes slots for
    // ids 137 to 200. The pin->id >= backtrack test keeps the unsigned subtraction from wrapping.
    if (!p->seq_list->x_size || pin->time > p->time || (pin->id >= backtrack && pin->id - backtrack > p->id)) {
        p->time = pin->time;
        p->id = pin->id > backtrack ? pin->id - backtrack : 0;
        seq_list_clear(p->seq_list);
    }
    // Skipped ids enter as unseen and may still arrive late: going from 100 to 103 leaves 101 and
    // 102 open.
    while (p->id < pin->id) {
        seq_list_push(p->seq_list, PID_SLOT_UNSEEN);
        ++p->id;
    }
    // With backtrack 64, a seed of 50 and a first id of 60, slots 10 to 59 stand for ids 50 down
    // to 1 and are marked expired.
    if (seeded_id && seeded_id < p->id) {
        for (uint32_t d = p->id - seeded_id; d < (uint32_t)p->seq_list->x_size; ++d)
            *seq_list_slot(p->seq_list, (int)d) = PID_SLOT_EXPIRED;
    }
    // p->id is now at least pin->id, so this cannot wrap. Clock values 0 and 1 are not stored, as
    // they would read as slot markers.
    const uint32_t diff = p->id - pin->id;
    if (diff < (uint32_t)p->seq_list->x_size && local_now > PID_SLOT_EXPIRED)
        *seq_list_slot(p->seq_list, (int)diff) = local_now;
}

// Walks from newest to oldest. The first accepted slot past the time limit expires together with
// everything behind it, unseen slots included, so late packets from there are refused. With a
// limit of 15 and now at 100, a stamp of 84 expires and 85 does not.
void packet_id_reap(struct packet_id_rec *p)
{
    const time_t local_now = now;
    if (p->time_backtrack) {
        bool expire = false;
        for (int i = 0; i < p->seq_list->x_size; ++i) {
            time_t *slot = seq_list_slot(p->seq_list, i);
            const time_t t = *slot;
            // Expired slots form an unbroken tail, so the rest needs no visit.
            if (t == PID_SLOT_EXPIRED)
                break;
            if (!expire && t != PID_SLOT_UNSEEN && t + p->time_backtrack < local_now)
                expire = true;
            if (expire)
                *slot = PID_SLOT_EXPIRED;
        }
    }
    p->last_reap = local_now;
}

void packet_id_reap_test(struct packet_id_rec *p)
{
    if (p->last_reap + SEQ_REAP_INTERVAL <= now)
        packet_id_reap(p);
}

const char *packet_id_net_print(const struct packet_id_net *pin, bool print_timestamp, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "[ #%u", pin->id);
    if (print_timestamp && pin->time)
        buf_printf(&out, " / time = (%u) %s", (unsigned int)pin->time, time_string(pin->time, 0, false, gc));
    buf_printf(&out, " ]");
    return BSTR(&out);
}

bool check_timestamp_delta(time_t remote, unsigned int max_delta)
{
    const time_t local_now = now;
    const time_t delta = local_now >= remote ? local_now - remote : remote - local_now;
    return delta <= (time_t)max_delta;
}

// The replay-persist file.

void packet_id_persist_init(struct packet_id_persist *p)
{
    // fd must become -1: in a merely zeroed struct, descriptor 0 would count as an enabled file.
    p->filename = nullptr;
    p->fd = -1;
    p->time = p->time_last_written = 0;
    p->id = p->id_last_written = 0;
}

void packet_id_persist_close(struct packet_id_persist *p)
{
    if (packet_id_persist_enabled(p)) {
        if (close(p->fd))
            msg(LOGF_REPLAY_FILE_ERRORS, "Close error on --replay-persist file %s", p->filename);
        packet_id_persist_init(p);
    }
}

static void image_encode(uint8_t *image, time_t t, uint32_t id)
{
    const uint64_t ut = (uint64_t)(int64_t)t;
    for (int i = 0; i < 8; ++i)
        image[i] = (uint8_t)(ut >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i)
        image[8 + i] = (uint8_t)(id >> (24 - 8 * i));
    memset(image + 12, 0, 4);
}

static void image_decode(const uint8_t *image, time_t *t, uint32_t *id)
{
    uint64_t ut = 0;
    for (int i = 0; i < 8; ++i)
        ut = ut << 8 | image[i];
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u = u << 8 | image[8 + i];
    *t = (time_t)(int64_t)ut;
    *id = u;
}

void packet_id_persist_load(struct packet_id_persist *p, const char *filename)
{
    struct gc_arena gc = gc_new();
    if (!packet_id_persist_enabled(p)) {
        p->fd = open(filename, O_CREAT | O_RDWR, S_IRUSR | S_IWUSR);
        if (p->fd == -1) {
            msg(LOGF_REPLAY_FILE_ERRORS, "Cannot open --replay-persist file %s for read/write", filename);
        } else {
            uint8_t image[PACKET_ID_PERSIST_FILE_SIZE];
            p->filename = filename;
            // A newly created file gives 0 bytes. That or a short record passes without a message
            // and leaves time and id as they were.
            const ssize_t n = read(p->fd, image, sizeof(image));
            if (n == (ssize_t)sizeof(image)) {
                image_decode(image, &p->time, &p->id);
                p->time_last_written = p->time;
                p->id_last_written = p->id;
                msg(LOGF_DEBUG9, "PID Persist Read from %s: %s", p->filename, packet_id_persist_print(p, &gc));
            } else if (n == -1) {
                msg(LOGF_REPLAY_FILE_ERRORS, "Read error on --replay-persist file %s", p->filename);
            }
        }
    }
    gc_free(&gc);
}

// Writes only when the pair differs from the last complete write. A failed or partial write leaves
// the last-written pair alone, so the next save tries again.
void packet_id_persist_save(struct packet_id_persist *p)
{
    if (packet_id_persist_enabled(p) && p->time && (p->time != p->time_last_written || p->id != p->id_last_written)) {
        struct gc_arena gc = gc_new();
        if (lseek(p->fd, 0, SEEK_SET) != 0) {
            msg(LOGF_REPLAY_FILE_ERRORS, "Cannot seek to beginning of --replay-persist file %s", p->filename);
        } else {
            uint8_t image[PACKET_ID_PERSIST_FILE_SIZE];
            image_encode(image, p->time, p->id);
            const ssize_t n = write(p->fd, image, sizeof(image));
            if (n == (ssize_t)sizeof(image)) {
                p->time_last_written = p->time;
                p->id_last_written = p->id;
                msg(LOGF_DEBUG9, "PID Persist Write to %s: %s", p->filename, packet_id_persist_print(p, &gc));
            } else {
                msg(LOGF_REPLAY_FILE_ERRORS, "Cannot write to --replay-persist file %s", p->filename);
            }
        }
        gc_free(&gc);
    }
}

// Copies in memory only; packet_id_persist_save does the writing. A window fed by short-form ids
// keeps time 0 and is not carried over.
void packet_id_persist_save_obj(struct packet_id_persist *p, const struct packet_id *pid)
{
    if (p && pid && packet_id_persist_enabled(p) && pid->rec.time) {
        p->time = pid->rec.time;
        p->id = pid->rec.id;
    }
}

// Must come after packet_id_init, which would zero the seed. The slot list stays empty, so in
// window mode packet_id_test refuses ids up to the seed under the same time.
void packet_id_persist_load_obj(const struct packet_id_persist *p, struct packet_id *pid)
{
    if (p && pid && packet_id_persist_enabled(p) && p->time) {
        pid->rec.time = p->time;
        pid->rec.id = p->id;
    }
}

const char *packet_id_persist_print(const struct packet_id_persist *p, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    buf_printf(&out, "[");
    if (packet_id_persist_enabled(p)) {
        buf_printf(&out, " #%u", p->id);
        if (p->time)
            buf_printf(&out, " / time = (%u) %s", (unsigned int)p->time, time_string(p->time, 0, false, gc));
    }
    buf_printf(&out, " ]");
    return BSTR(&out);
}
