// Event sets over epoll. Each kernel registration carries its descriptor
// and a registration number; the cookie stays in the set's table, so a new
// cookie for the same interest costs no system call, and a report left from
// an earlier registration of a descriptor number is recognised and dropped.
#include "core/linux/event_epoll.h"

#include <climits>
#include <sys/epoll.h>

#include "core/buffer.h"
#include "core/error.h"
#include "core/integer.h"

namespace {

struct ep_entry {
    uint32_t events;  // what the kernel watches; valid while seq != 0
    uint32_t seq;     // registration number, 0 when not registered
    void *arg;
};

struct ep_set {
    struct event_set head;
    int epfd;
    int capacity;              // registrations allowed (the constructor's *maxevents)
    int n_registered;
    struct ep_entry *fds;      // by descriptor number, grown on demand
    int n_fds;
    struct epoll_event *events;// capacity + 1: room for the wake-up pipe
    uint32_t next_seq;
    bool wakeup_registered;
};

// The wake-up pipe's registration: registration number 0, which no
// descriptor of the set ever has.
constexpr uint64_t ep_data(int fd, uint32_t seq) { return ((uint64_t)seq << 32) | (uint32_t)fd; }

uint32_t ep_events(unsigned int rwflags)
{
    uint32_t events = 0;
    if (rwflags & WAIT_WRITE)
        events |= EPOLLOUT;
    if (rwflags & WAIT_READ)
        events |= EPOLLIN | EPOLLPRI;
    return events;
}

bool ep_kernel(struct ep_set *eps, int op, int fd, uint32_t events, uint32_t seq)
{
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = ep_data(fd, seq);
    return epoll_ctl(eps->epfd, op, fd, &ev) == 0;
}

// Room in the table for descriptor fd, an open one (the kernel took it):
// amortised constant time.
void ep_grow(struct ep_set *eps, int fd)
{
    if (fd < eps->n_fds)
        return;
    uint64_t n = (uint64_t)max_int(eps->n_fds, 64);
    while (n <= (uint64_t)fd)
        n *= 2;
    struct ep_entry *fds = (struct ep_entry *)realloc(eps->fds, (size_t)array_mult_safe(sizeof(struct ep_entry), n, 0));
    check_malloc_return(fds);
    memset(fds + eps->n_fds, 0, sizeof(struct ep_entry) * (size_t)(n - (uint64_t)eps->n_fds));
    eps->fds = fds;
    eps->n_fds = n > (uint64_t)INT_MAX ? INT_MAX : (int)n;
}

void ep_forget(struct ep_set *eps, struct ep_entry *e)
{
    e->seq = 0;
    e->events = 0;
    e->arg = nullptr;
    --eps->n_registered;
}

void ep_free(struct event_set *es)
{
    struct ep_set *eps = (struct ep_set *)es;
    close(eps->epfd);
    free(eps->fds);
    free(eps->events);
    free(eps);
}

void ep_reset(struct event_set *es)
{
    (void)es;
    ASSERT(false);  // persistent sets only
}

void ep_del(struct event_set *es, event_t fd)
{
    struct ep_set *eps = (struct ep_set *)es;
    msg(LOGF_DEBUG8, "EP_DEL ev=%d", fd);
    if (fd < 0 || fd >= eps->n_fds || !eps->fds[fd].seq)
        return;
    // A descriptor already closed has left the kernel's set by itself (EBADF,
    // or ENOENT when its number is in use again): only the table is left.
    epoll_ctl(eps->epfd, EPOLL_CTL_DEL, fd, nullptr);
    ep_forget(eps, &eps->fds[fd]);
}

void ep_ctl(struct event_set *es, event_t fd, unsigned int rwflags, void *arg)
{
    struct ep_set *eps = (struct ep_set *)es;
    msg(LOGF_DEBUG8, "EP_CTL rwflags=0x%04x ev=%d arg=0x%08lx", rwflags, fd, (unsigned long)(uintptr_t)arg);
    if (fd < 0)
        return;  // as poll does: a negative descriptor is never reported
    struct ep_entry *e = fd < eps->n_fds ? &eps->fds[fd] : nullptr;
    const uint32_t events = ep_events(rwflags);

    if (e && e->seq) {
        e->arg = arg;
        if (e->events == events)
            return;
        if (ep_kernel(eps, EPOLL_CTL_MOD, fd, events, e->seq)) {
            e->events = events;
            return;
        }
        // Closed since it was registered: the kernel forgot it. Register
        // the descriptor now behind that number anew.
        ep_forget(eps, e);
    }

    if (eps->n_registered >= eps->capacity) {
        msg(LOGF_EVENT_ERRORS, "Error: epoll: too many I/O wait events");
        return;
    }
    const uint32_t seq = eps->next_seq++;
    if (!eps->next_seq)
        eps->next_seq = 1;
    if (!ep_kernel(eps, EPOLL_CTL_ADD, fd, events, seq)) {
        msg(LOGF_EVENT_ERRORS | LOGF_ERRNO, "Error: epoll: cannot watch fd=%d", fd);
        return;
    }
    ep_grow(eps, fd);
    e = &eps->fds[fd];
    e->seq = seq;
    e->events = events;
    e->arg = arg;
    ++eps->n_registered;
}

int ep_wait(struct event_set *es, const struct timeval *tv, struct event_set_return *out, int outlen)
{
    struct ep_set *eps = (struct ep_set *)es;
    const int wake = event_wakeup_fd();
    if (wake >= 0 && !eps->wakeup_registered)
        eps->wakeup_registered = ep_kernel(eps, EPOLL_CTL_ADD, wake, EPOLLIN, 0);

    const int room = min_int(max_int(outlen, 1), eps->capacity) + 1;
    const int stat = epoll_wait(eps->epfd, eps->events, room, tv_to_ms_timeout(tv));
    if (stat <= 0) {
        if (wake >= 0 && stat < 0)
            event_wakeup_drain();  // the signal interrupted the wait itself
        return stat;
    }

    bool woken = false;
    int j = 0;
    for (int i = 0; i < stat; ++i) {
        const struct epoll_event *ev = &eps->events[i];
        const int fd = (int)(uint32_t)ev->data.u64;
        const uint32_t seq = (uint32_t)(ev->data.u64 >> 32);
        if (seq == 0) {
            woken = true;
            event_wakeup_drain();
            continue;
        }
        if (fd >= eps->n_fds || eps->fds[fd].seq != seq)
            continue;  // an earlier registration of this number
        if (j >= outlen)
            continue;  // level-triggered: reported again by the next wait
        struct event_set_return *r = &out[j];
        r->rwflags = 0;
        if (ev->events & (EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP))
            r->rwflags |= WAIT_READ;
        if (ev->events & EPOLLOUT)
            r->rwflags |= WAIT_WRITE;
        if (!r->rwflags) {
            msg(LOGF_EVENT_ERRORS, "Error: epoll: unknown events=0x%04x", (unsigned int)ev->events);
            continue;
        }
        r->arg = eps->fds[fd].arg;
        msg(LOGF_DEBUG8, "EP_WAIT[%d,%d] fd=%d ev=0x%08x rwflags=0x%04x arg=0x%08lx", i, j, fd,
            (unsigned int)ev->events, r->rwflags, (unsigned long)(uintptr_t)r->arg);
        ++j;
    }
    if (j == 0 && woken) {
        errno = EINTR;
        return -1;
    }
    return j;
}

} // namespace

struct event_set *ep_init(int *maxevents, unsigned int flags)
{
    if (flags & WAITSET_FAST)
        return nullptr;
    msg(LOGF_DEBUG8, "EP_INIT maxevents=%d flags=0x%08x", *maxevents, flags);
    ASSERT(*maxevents > 0);

    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        msg(LOGF_EVENT_ERRORS | LOGF_ERRNO, "Error: epoll: cannot create an epoll descriptor");
        return nullptr;
    }
    struct ep_set *eps = (struct ep_set *)calloc(1, sizeof(struct ep_set));
    check_malloc_return(eps);
    eps->head.func = event_set_functions{ep_free, ep_reset, ep_del, ep_ctl, ep_wait};
    eps->epfd = epfd;
    eps->capacity = *maxevents;
    eps->next_seq = 1;
    eps->events = (struct epoll_event *)calloc(
        (size_t)array_mult_safe(sizeof(struct epoll_event), (uint64_t)*maxevents + 1, 0), 1);
    check_malloc_return(eps->events);
    return (struct event_set *)eps;
}
