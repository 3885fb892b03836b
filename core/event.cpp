// Event sets: the poll back-end and the select fall-back behind one table;
// the constructor tries the platform's own back-end first.
#include "core/event.h"

#if defined(__linux__)
#include "core/linux/event_epoll.h"
#endif

#include <poll.h>
#include <sys/select.h>

#include "core/buffer.h"
#include "core/error.h"
#include "core/fdmisc.h"
#include "core/integer.h"

// The wake-up pipe written by signal handlers; -1 until made.
static int wakeup_pipe[2] = {-1, -1};

// The read end doubles as the mark that the pipe exists, so a second call returns at once and the
// descriptors that waits already use stay the same.
void event_signal_wakeup_init()
{
    if (wakeup_pipe[0] >= 0)
        return;
    int fds[2];
    if (pipe(fds) < 0)
        msg(LOGF_FATAL | LOGF_ERRNO, "Cannot create the signal wake-up pipe");
    // Both ends must be non-blocking: event_wakeup_drain reads until the pipe is empty and would
    // otherwise hang there, and a signal handler would hang writing to a full pipe.
    for (int fd : fds) {
        set_nonblock(fd);
        set_cloexec(fd);
    }
    // The write end is stored first, so once a wait can see the read end, a handler can already
    // write to it. A signal between the two stores leaves its byte in the pipe for the next wait.
    wakeup_pipe[1] = fds[1];
    wakeup_pipe[0] = fds[0];
}

void event_signal_wakeup()
{
    // A handler can run between a failed system call and the interrupted code's look at errno, so
    // the write must not change it.
    const int saved = errno;
    if (wakeup_pipe[1] >= 0) {
        const char c = 0;
        // A full pipe already wakes the wait; nothing is lost by a failed write.
        if (write(wakeup_pipe[1], &c, 1) < 0) {
        }
    }
    errno = saved;
}

int event_wakeup_fd() { return wakeup_pipe[0]; }

void event_wakeup_drain()
{
    // po_wait and se_select drain after a failed wait and then return its result, so the caller
    // must still find that wait's errno here. With 3 bytes pending, the first read takes 3 and the
    // second fails on the empty pipe, which ends the loop.
    const int saved = errno;
    char junk[64];
    while (read(wakeup_pipe[0], junk, sizeof(junk)) > 0) {
    }
    errno = saved;
}

// The wait ended only for the wake-up pipe: report it as an interrupted wait.
static int wakeup_interrupted()
{
    errno = EINTR;
    return -1;
}

// ---------------------------------------------------------------- poll

struct po_set {
    // Must stay the first member: the operations receive a pointer to the head and cast it back to
    // the whole record.
    struct event_set head;
    int fast;
    struct pollfd *events;  // capacity + 1: the wake-up pipe follows the registrations
    void **args;
    int n_events;
    int capacity;
};

static void po_free(struct event_set *es)
{
    struct po_set *pos = (struct po_set *)es;
    free(pos->events);
    free(pos->args);
    free(pos);
}

// Only the count is cleared; po_ctl overwrites each slot in full, its revents included, when it is
// used again.
static void po_reset(struct event_set *es)
{
    struct po_set *pos = (struct po_set *)es;
    ASSERT(pos->fast);
    pos->n_events = 0;
}

static void po_del(struct event_set *es, event_t fd)
{
    struct po_set *pos = (struct po_set *)es;
    ASSERT(!pos->fast);
    msg(LOGF_DEBUG8, "PO_DEL ev=%d", fd);
    for (int i = 0; i < pos->n_events; ++i) {
        if (pos->events[i].fd == fd) {
            // Later entries move down: registration order stays.
            for (int j = i; j < pos->n_events - 1; ++j) {
                pos->events[j] = pos->events[j + 1];
                pos->args[j] = pos->args[j + 1];
            }
            --pos->n_events;
            break;
        }
    }
}

// With no flags the result is 0, yet poll still reports errors and hang-ups for such an entry, and
// po_wait passes these on as WAIT_READ.
static short po_set_pollfd_events(unsigned int rwflags)
{
    short events = 0;
    if (rwflags & WAIT_WRITE)
        events |= POLLOUT;
    if (rwflags & WAIT_READ)
        events |= (POLLIN | POLLPRI);
    return events;
}

static void po_ctl(struct event_set *es, event_t fd, unsigned int rwflags, void *arg)
{
    struct po_set *pos = (struct po_set *)es;
    msg(LOGF_DEBUG8, "PO_CTL rwflags=0x%04x ev=%d arg=0x%08lx", rwflags, fd, (unsigned long)(uintptr_t)arg);

    // A persistent set looks for the descriptor first and updates its entry in place. A fast set
    // skips the search, so registering a descriptor twice between resets takes two slots, and each
    // is reported with its own arg.
    if (!pos->fast) {
        for (int i = 0; i < pos->n_events; ++i) {
            struct pollfd *pfd = &pos->events[i];
            if (pfd->fd == fd) {
                pos->args[i] = arg;
                pfd->events = po_set_pollfd_events(rwflags);
                return;
            }
        }
    }

    if (pos->n_events < pos->capacity) {
        struct pollfd *pfd = &pos->events[pos->n_events];
        pfd->fd = fd;
        pfd->events = po_set_pollfd_events(rwflags);
        pfd->revents = 0;
        pos->args[pos->n_events] = arg;
        ++pos->n_events;
    } else {
        msg(LOGF_EVENT_ERRORS, "Error: poll: too many I/O wait events");
    }
}

static int po_wait(struct event_set *es, const struct timeval *tv, struct event_set_return *out, int outlen)
{
    struct po_set *pos = (struct po_set *)es;
    const bool wake = wakeup_pipe[0] >= 0;
    int nfds = pos->n_events;
    // The pipe borrows the slot after the last registration without being counted in n_events, so
    // the next po_ctl may overwrite it and each wait fills it again. With 3 registrations it sits
    // at index 3 and nfds becomes 4; a full set uses the extra slot allocated by po_init.
    if (wake) {
        struct pollfd *pfd = &pos->events[nfds++];
        pfd->fd = wakeup_pipe[0];
        pfd->events = POLLIN;
        pfd->revents = 0;
    }

    const int stat = poll(pos->events, (nfds_t)nfds, tv_to_ms_timeout(tv));
    ASSERT(stat <= nfds);
    // When a signal interrupts poll, its handler may also have written to the pipe. Left there,
    // that byte would end the next wait at once for a signal already reported.
    if (stat <= 0) {
        if (wake && stat < 0)
            event_wakeup_drain();  // the signal interrupted the wait itself
        return stat;
    }

    bool woken = false;
    if (wake && pos->events[pos->n_events].revents) {
        woken = true;
        event_wakeup_drain();
    }

    int j = 0;
    // Entries beyond outlen are not lost: poll is level-triggered, so the next wait reports them
    // if they are still ready. Earlier registrations are served first.
    for (int i = 0; i < pos->n_events && j < outlen; ++i) {
        const struct pollfd *pfd = &pos->events[i];
        if (pfd->revents & (POLLIN | POLLPRI | POLLERR | POLLHUP | POLLOUT)) {
            struct event_set_return *r = &out[j];
            r->rwflags = 0;
            // Errors and hang-ups count as readable, so that the owner tries its read and learns
            // of the condition from that call.
            if (pfd->revents & (POLLIN | POLLPRI | POLLERR | POLLHUP))
                r->rwflags |= WAIT_READ;
            if (pfd->revents & POLLOUT)
                r->rwflags |= WAIT_WRITE;
            r->arg = pos->args[i];
            msg(LOGF_DEBUG8, "PO_WAIT[%d,%d] fd=%d rev=0x%08x rwflags=0x%04x arg=0x%08lx %s", i, j, pfd->fd,
                (unsigned int)pfd->revents, r->rwflags, (unsigned long)(uintptr_t)r->arg,
                pos->fast ? "" : "[scalable]");
            ++j;
        } else if (pfd->revents) {
            msg(LOGF_EVENT_ERRORS, "Error: poll: unknown revents=0x%04x", (unsigned int)pfd->revents);
        }
    }
    // Ready descriptors take precedence over the wake-up. The pipe is empty by now, so a caller
    // that gets a positive count must still check for pending signals itself.
    if (j == 0 && woken)
        return wakeup_interrupted();
    return j;
}

struct event_set *po_init(int *maxevents, unsigned int flags)
{
    msg(LOGF_DEBUG8, "PO_INIT maxevents=%d flags=0x%08x", *maxevents, flags);
    ASSERT(*maxevents > 0);

    struct po_set *pos = (struct po_set *)calloc(1, sizeof(struct po_set));
    check_malloc_return(pos);
    pos->head.func = event_set_functions{po_free, po_reset, po_del, po_ctl, po_wait};
    pos->fast = (flags & WAITSET_FAST) != 0;
    pos->n_events = 0;
    pos->capacity = *maxevents;
    // The addition is done in 64 bits, so even the largest int cannot overflow before
    // array_mult_safe checks the product. For *maxevents of 10 this gives 11 pollfd slots but 10
    // args, as the pipe has no cookie.
    pos->events = (struct pollfd *)calloc((size_t)array_mult_safe(sizeof(struct pollfd), (uint64_t)*maxevents + 1, 0), 1);
    check_malloc_return(pos->events);
    pos->args = (void **)calloc((size_t)array_mult_safe(sizeof(void *), (uint64_t)*maxevents, 0), 1);
    check_malloc_return(pos->args);
    return (struct event_set *)pos;
}

// ---------------------------------------------------------------- select

struct se_set {
    struct event_set head;
    int fast;
    fd_set readfds;
    fd_set writefds;
    // Indexing by descriptor makes registration and lookup direct, and a repeated registration
    // simply replaces the cookie.
    void **args;  // cookie by descriptor number
    int maxfd;    // highest descriptor since the last reset, -1 when none
    int capacity; // descriptors an fd_set can hold
};

static void se_free(struct event_set *es)
{
    struct se_set *ses = (struct se_set *)es;
    free(ses->args);
    free(ses);
}

static void se_reset(struct event_set *es)
{
    struct se_set *ses = (struct se_set *)es;
    ASSERT(ses->fast);
    msg(LOGF_DEBUG8, "SE_RESET");
    FD_ZERO(&ses->readfds);
    FD_ZERO(&ses->writefds);
    // Has to run before maxfd is set back to -1, since maxfd bounds the slots that may hold a
    // cookie.
    for (int i = 0; i <= ses->maxfd; ++i)
        ses->args[i] = nullptr;
    ses->maxfd = -1;
}

// maxfd is not lowered, so later waits may scan past the highest remaining descriptor; the cleared
// bits there just report nothing.
static void se_del(struct event_set *es, event_t fd)
{
    struct se_set *ses = (struct se_set *)es;
    ASSERT(!ses->fast);
    msg(LOGF_DEBUG8, "SE_DEL ev=%d", fd);
    if (fd >= 0 && fd < ses->capacity) {
        FD_CLR(fd, &ses->readfds);
        FD_CLR(fd, &ses->writefds);
        ses->args[fd] = nullptr;
    } else {
        msg(LOGF_EVENT_ERRORS, "Error: select/se_del: too many I/O wait events");
    }
}

static void se_ctl(struct event_set *es, event_t fd, unsigned int rwflags, void *arg)
{
    struct se_set *ses = (struct se_set *)es;
    msg(LOGF_DEBUG8, "SE_CTL rwflags=0x%04x ev=%d fast=%d cap=%d maxfd=%d arg=0x%08lx", rwflags, fd, ses->fast,
        ses->capacity, ses->maxfd, (unsigned long)(uintptr_t)arg);

    // FD_SET and the args table are both indexed by fd, so a number outside the range would write
    // beyond them.
    if (fd < 0 || fd >= ses->capacity) {
        msg(LOGF_EVENT_ERRORS, "Error: select: too many I/O wait events, fd=%d cap=%d", fd, ses->capacity);
        return;
    }
    ses->maxfd = max_int(ses->maxfd, fd);
    ses->args[fd] = arg;
    // A fast set starts from zeroed bits and only adds to them: WAIT_READ and then WAIT_WRITE for
    // one descriptor leaves both. In a persistent set the last call replaces the interest, so the
    // same sequence leaves only WAIT_WRITE.
    if (ses->fast) {
        if (rwflags & WAIT_READ)
            FD_SET(fd, &ses->readfds);
        if (rwflags & WAIT_WRITE)
            FD_SET(fd, &ses->writefds);
    } else {
        if (rwflags & WAIT_READ)
            FD_SET(fd, &ses->readfds);
        else
            FD_CLR(fd, &ses->readfds);
        if (rwflags & WAIT_WRITE)
            FD_SET(fd, &ses->writefds);
        else
            FD_CLR(fd, &ses->writefds);
    }
}

// Expects the sets as select left them, with only ready bits on. The scan goes up by descriptor
// number, so when outlen is small the low numbers are served first.
static int se_wait_return(struct se_set *ses, fd_set *read, fd_set *write, struct event_set_return *out, int outlen)
{
    int j = 0;
    for (int i = 0; i <= ses->maxfd && j < outlen; ++i) {
        const bool r = FD_ISSET(i, read);
        const bool w = FD_ISSET(i, write);
        if (r || w) {
            struct event_set_return *ret = &out[j];
            ret->rwflags = 0;
            if (r)
                ret->rwflags |= WAIT_READ;
            if (w)
                ret->rwflags |= WAIT_WRITE;
            ret->arg = ses->args[i];
            msg(LOGF_DEBUG8, "SE_WAIT[%d,%d] rwflags=0x%04x arg=0x%08lx", i, j, ret->rwflags,
                (unsigned long)(uintptr_t)ret->arg);
            ++j;
        }
    }
    return j;
}

// select on the given sets, with the wake-up pipe added to the read set.
static int se_select(struct se_set *ses, fd_set *read, fd_set *write, const struct timeval *tv,
                     struct event_set_return *out, int outlen)
{
    // select may write the remaining time into its argument, so it gets a copy and the caller's
    // time-out stays intact.
    struct timeval tv_tmp = *tv;
    // A pipe numbered too high for an fd_set is left out; a signal then ends the wait only by
    // interrupting select itself.
    const bool wake = wakeup_pipe[0] >= 0 && wakeup_pipe[0] < ses->capacity;
    int nfds = ses->maxfd + 1;
    bool pipe_was_registered = false;
    if (wake) {
        pipe_was_registered = FD_ISSET(wakeup_pipe[0], read);
        FD_SET(wakeup_pipe[0], read);
        // select wants the highest descriptor plus one. An empty set has maxfd -1, so with the
        // pipe at 4 nfds goes from 0 to 5.
        nfds = max_int(nfds, wakeup_pipe[0] + 1);
    }

    const int stat = select(nfds, read, write, nullptr, &tv_tmp);
    if (stat <= 0) {
        if (wake && stat < 0)
            event_wakeup_drain();
        return stat;
    }

    bool woken = false;
    if (wake && FD_ISSET(wakeup_pipe[0], read)) {
        woken = true;
        event_wakeup_drain();
        // Without this, a pipe number at or below maxfd would be returned as a ready descriptor
        // with a cookie nobody registered.
        if (!pipe_was_registered)
            FD_CLR(wakeup_pipe[0], read);
    }
    const int n = se_wait_return(ses, read, write, out, outlen);
    if (n == 0 && woken)
        return wakeup_interrupted();
    return n;
}

static int se_wait_fast(struct event_set *es, const struct timeval *tv, struct event_set_return *out, int outlen)
{
    struct se_set *ses = (struct se_set *)es;
    msg(LOGF_DEBUG8, "SE_WAIT_FAST maxfd=%d tv=%d/%d", ses->maxfd, (int)tv->tv_sec, (int)tv->tv_usec);
    // The set's own bits are rewritten: harmless, a fast set is rebuilt before every wait.
    return se_select(ses, &ses->readfds, &ses->writefds, tv, out, outlen);
}

static int se_wait_scalable(struct event_set *es, const struct timeval *tv, struct event_set_return *out,
                            int outlen)
{
    struct se_set *ses = (struct se_set *)es;
    msg(LOGF_DEBUG8, "SE_WAIT_SCALEABLE maxfd=%d tv=%d/%d", ses->maxfd, (int)tv->tv_sec, (int)tv->tv_usec);
    // select overwrites its sets with the ready bits, so a persistent set passes copies to keep
    // its registered interest for the next wait.
    fd_set read = ses->readfds;
    fd_set write = ses->writefds;
    return se_select(ses, &read, &write, tv, out, outlen);
}

struct event_set *se_init(int *maxevents, unsigned int flags)
{
    msg(LOGF_DEBUG8, "SE_INIT maxevents=%d flags=0x%08x", *maxevents, flags);
    ASSERT(*maxevents > 0);
    // An fd_set holds descriptors below FD_SETSIZE only.
    *maxevents = min_int(*maxevents, FD_SETSIZE);

    struct se_set *ses = (struct se_set *)calloc(1, sizeof(struct se_set));
    check_malloc_return(ses);
    ses->fast = (flags & WAITSET_FAST) != 0;
    ses->head.func = event_set_functions{se_free, se_reset, se_del, se_ctl,
                                         ses->fast ? se_wait_fast : se_wait_scalable};
    FD_ZERO(&ses->readfds);
    FD_ZERO(&ses->writefds);
    // The limit lies in the descriptor's number, not in how many are registered, so capacity
    // ignores *maxevents: a set made for 10 events still accepts descriptor 200 where FD_SETSIZE
    // is 1024.
    ses->capacity = FD_SETSIZE;
    ses->maxfd = -1;
    ses->args = (void **)calloc(FD_SETSIZE, sizeof(void *));
    check_malloc_return(ses->args);
    return (struct event_set *)ses;
}

// ---------------------------------------------------------------- constructor

struct event_set *event_set_init(int *maxevents, unsigned int flags)
{
    struct event_set *ret = nullptr;
#if defined(__linux__)
    // Gives null for WAITSET_FAST sets or when no epoll descriptor can be created, and poll takes
    // over. Callers should read *maxevents after the call, as se_init may lower it.
    ret = ep_init(maxevents, flags);
#endif
    if (!ret)
        ret = po_init(maxevents, flags);
    if (!ret)
        ret = se_init(maxevents, flags);
    ASSERT(ret);
    return ret;
}
