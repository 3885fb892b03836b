#include "server/pool.h"

#include <utility>

#include "core/buffer.h"
#include "core/error.h"
#include "core/otime.h"
#include "core/status.h"
#include "net/socket.h"

bool ifconfig_pool_verify_range(int msglevel, in_addr_t start, in_addr_t end)
{
    struct gc_arena gc = gc_new();
    bool ret = true;
    if (start > end) {
        msg(msglevel, "--ifconfig-pool start IP [%s] is greater than end IP [%s]", print_in_addr_t(start, 0, &gc),
            print_in_addr_t(end, 0, &gc));
        ret = false;
    }
    if (end - start >= (in_addr_t)IFCONFIG_POOL_MAX) {
        msg(msglevel,
            "--ifconfig-pool address range is too large [%s -> %s].  Current maximum is %d addresses, as "
            "defined by IFCONFIG_POOL_MAX variable.",
            print_in_addr_t(start, 0, &gc), print_in_addr_t(end, 0, &gc), IFCONFIG_POOL_MAX);
        ret = false;
    }
    gc_free(&gc);
    return ret;
}

static void ifconfig_pool_entry_free(struct ifconfig_pool_entry *ipe, bool hard)
{
    ipe->in_use = 0;
    if (hard) {
        free(ipe->common_name);
        ipe->common_name = nullptr;
        ipe->last_release = 0;
    } else {
        ipe->last_release = now;
    }
}

static char *heap_copy(const char *s)
{
    char *c = strdup(s);
    check_malloc_return(c);
    return c;
}

struct ifconfig_pool *ifconfig_pool_init(int type, in_addr_t start, in_addr_t end, int duplicate_cn)
{
    ASSERT(start <= end && end - start < (in_addr_t)IFCONFIG_POOL_MAX);
    struct ifconfig_pool *pool = (struct ifconfig_pool *)calloc(1, sizeof(*pool));
    check_malloc_return(pool);
    pool->type = type;
    pool->duplicate_cn = duplicate_cn;
    switch (type) {
    case POOL_TYPE_NET30:
        pool->base = start & ~(in_addr_t)3;
        pool->size = (int)(((end | 3) + 1 - pool->base) / 4);
        break;
    case POOL_TYPE_LINEAR:
        pool->base = start;
        pool->size = (int)(end - start + 1);
        break;
    default:
        ASSERT(0);
    }
    pool->list = (struct ifconfig_pool_entry *)calloc((size_t)pool->size, sizeof(struct ifconfig_pool_entry));
    check_malloc_return(pool->list);

    struct gc_arena gc = gc_new();
    msg(LOGF_POOL_INFO, "IFCONFIG POOL: base=%s size=%d", print_in_addr_t(pool->base, 0, &gc), pool->size);
    gc_free(&gc);
    return pool;
}

void ifconfig_pool_free(struct ifconfig_pool *pool)
{
    if (!pool)
        return;
    for (int i = 0; i < pool->size; ++i)
        ifconfig_pool_entry_free(&pool->list[i], true);
    free(pool->list);
    free(pool);
}

// The slot for a connecting client: its own free slot first, else the free
// unreserved slot released longest ago (never-used slots have time 0).
static ifconfig_pool_handle ifconfig_pool_find(const struct ifconfig_pool *pool, const char *common_name)
{
    ifconfig_pool_handle previous = -1;
    ifconfig_pool_handle oldest = -1;
    time_t earliest = 0;
    for (int i = 0; i < pool->size; ++i) {
        const struct ifconfig_pool_entry *ipe = &pool->list[i];
        if (ipe->in_use)
            continue;
        if (pool->duplicate_cn)
            return i;
        if (previous < 0 && common_name && ipe->common_name && !strcmp(common_name, ipe->common_name))
            previous = i;
        if (!ipe->fixed && (oldest < 0 || ipe->last_release < earliest)) {
            oldest = i;
            earliest = ipe->last_release;
        }
    }
    return previous >= 0 ? previous : oldest;
}

ifconfig_pool_handle ifconfig_pool_acquire(struct ifconfig_pool *pool, in_addr_t *local, in_addr_t *remote,
                                           const char *common_name)
{
    const ifconfig_pool_handle i = ifconfig_pool_find(pool, common_name);
    if (i < 0)
        return -1;
    struct ifconfig_pool_entry *ipe = &pool->list[i];
    ASSERT(!ipe->in_use);
    ifconfig_pool_entry_free(ipe, true);
    ipe->in_use = 1;
    if (common_name)
        ipe->common_name = heap_copy(common_name);
    const in_addr_t b = ifconfig_pool_handle_to_ip_base(pool, i);
    if (pool->type == POOL_TYPE_NET30) {
        *local = b + 1;
        *remote = b + 2;
    } else {
        *local = 0;
        *remote = b;
    }
    return i;
}

bool ifconfig_pool_release(struct ifconfig_pool *pool, ifconfig_pool_handle hand, bool hard)
{
    if (!pool || hand < 0 || hand >= pool->size)
        return false;
    ifconfig_pool_entry_free(&pool->list[hand], hard);
    return true;
}

ifconfig_pool_handle ifconfig_pool_ip_base_to_handle(const struct ifconfig_pool *pool, in_addr_t addr)
{
    if (addr < pool->base)
        return -1;
    const in_addr_t off = addr - pool->base;
    const in_addr_t h = pool->type == POOL_TYPE_NET30 ? off / 4 : off;
    if (h >= (in_addr_t)pool->size)
        return -1;
    return (ifconfig_pool_handle)h;
}

in_addr_t ifconfig_pool_handle_to_ip_base(const struct ifconfig_pool *pool, ifconfig_pool_handle hand)
{
    if (hand < 0 || hand >= pool->size)
        return 0;
    return pool->type == POOL_TYPE_NET30 ? pool->base + 4 * (in_addr_t)hand : pool->base + (in_addr_t)hand;
}

void ifconfig_pool_set(struct ifconfig_pool *pool, const char *cn, in_addr_t addr, bool fixed)
{
    const ifconfig_pool_handle h = ifconfig_pool_ip_base_to_handle(pool, addr);
    if (h < 0)
        return;
    struct ifconfig_pool_entry *e = &pool->list[h];
    ifconfig_pool_entry_free(e, true);
    e->common_name = heap_copy(cn);
    e->last_release = now;
    e->fixed = fixed;
}

void ifconfig_pool_list(const struct ifconfig_pool *pool, struct status_output *out)
{
    if (!pool || !out)
        return;
    struct gc_arena gc = gc_new();
    for (int i = 0; i < pool->size; ++i) {
        const struct ifconfig_pool_entry *e = &pool->list[i];
        // A comma (names kept whole by --no-name-remapping) would end the
        // name early when read back, and the rest of the line would name an
        // address: such a client could reserve another client's slot.
        if (e->common_name && !strchr(e->common_name, ','))
            status_printf(out, "%s,%s", e->common_name,
                          print_in_addr_t(ifconfig_pool_handle_to_ip_base(pool, i), 0, &gc));
    }
    gc_free(&gc);
}

void ifconfig_pool_msg(const struct ifconfig_pool *pool, int msglevel)
{
    struct status_output *so = status_open(nullptr, 0, msglevel, nullptr, 0);
    ASSERT(so);
    status_printf(so, "IFCONFIG POOL LIST");
    ifconfig_pool_list(pool, so);
    status_close(so);
}

struct ifconfig_pool_persist *ifconfig_pool_persist_init(const char *filename, int refresh_freq)
{
    ASSERT(filename);
    struct ifconfig_pool_persist *ret = (struct ifconfig_pool_persist *)calloc(1, sizeof(*ret));
    check_malloc_return(ret);
    if (refresh_freq > 0) {
        ret->fixed = 0;
        ret->file = status_open(filename, refresh_freq, -1, nullptr, STATUS_MODE_READ | STATUS_MODE_WRITE);
    } else {
        ret->fixed = 1;
        ret->file = status_open(filename, 0, -1, nullptr, STATUS_MODE_READ);
    }
    return ret;
}

void ifconfig_pool_persist_close(struct ifconfig_pool_persist *persist)
{
    if (!persist)
        return;
    if (persist->file)
        status_close(persist->file);
    free(persist);
}

bool ifconfig_pool_write_trigger(struct ifconfig_pool_persist *persist)
{
    return persist && persist->file && status_trigger(persist->file);
}

// Copies one comma-separated field of at most 127 bytes; returns the text after it.
static const char *next_field(const char *p, char *out, size_t out_size)
{
    size_t n = 0;
    while (*p && *p != ',') {
        if (n + 1 < out_size)
            out[n++] = *p;
        ++p;
    }
    out[n] = '\0';
    return *p == ',' ? p + 1 : p;
}

// One line of the persist file: a common name and the dotted base address of its slot.
static void ifconfig_pool_read_line(struct ifconfig_pool_persist *persist, struct ifconfig_pool *pool,
                                    const char *line)
{
    if (!line[0] || line[0] == '#' || line[0] == ';')
        return;
    if (!strchr(line, ','))
        return;  // one field only
    char cn[128], addr_text[128];
    next_field(next_field(line, cn, sizeof(cn)), addr_text, sizeof(addr_text));
    if (!cn[0] || !addr_text[0])
        return;
    int succeeded = 0;
    const in_addr_t addr = getaddr(GETADDR_HOST_ORDER, addr_text, 0, &succeeded, nullptr);
    if (succeeded)
        ifconfig_pool_set(pool, cn, addr, persist->fixed);
}

// True when the file's last byte is not a line feed.
static bool ends_without_newline(int fd)
{
    struct stat st;
    char last;
    return fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

void ifconfig_pool_read(struct ifconfig_pool_persist *persist, struct ifconfig_pool *pool)
{
    if (!persist || !persist->file || !pool)
        return;
    struct status_output *so = persist->file;
    // Every line the server writes ends in a line feed, so a last line
    // without one in a file it rewrites is what a write stopped by a full
    // disk left: it may name a shorter address, another client's. A file
    // that is only read is the administrator's, and its last line counts.
    const bool drop_cut_line =
        (status_rw_flags(so) & STATUS_MODE_WRITE) && so->fd >= 0 && ends_without_newline(so->fd);
    struct gc_arena gc = gc_new();
    struct buffer line = alloc_buf_gc(256, &gc);
    struct buffer next = alloc_buf_gc(256, &gc);
    update_time();
    // The file stays open across SIGUSR1 restarts, each of which reads it again.
    status_reset(so);
    bool more = status_read(so, &line);
    while (more) {
        buf_reset_len(&next);
        more = status_read(so, &next);
        if (more || !drop_cut_line)
            ifconfig_pool_read_line(persist, pool, BSTR(&line));
        else
            msg(LOGF_WARN,
                "WARNING: ignoring the last line of the --ifconfig-pool-persist file %s, which has no line feed: %s",
                so->filename, BSTR(&line));
        std::swap(line, next);
    }
    ifconfig_pool_msg(pool, LOGF_POOL_INFO);
    gc_free(&gc);
}

void ifconfig_pool_write(struct ifconfig_pool_persist *persist, const struct ifconfig_pool *pool)
{
    struct status_output *so = persist ? persist->file : nullptr;
    // Each rewrite is tried in full, also after one that failed: the status
    // output warns once when writes begin to fail and says when they work
    // again, and a failed rewrite leaves the lines it wrote whole.
    if (!so || !pool || !(status_rw_flags(so) & STATUS_MODE_WRITE))
        return;
    status_reset(so);
    ifconfig_pool_list(pool, so);
    status_flush(so);
}
