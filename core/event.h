// Event sets: descriptors with a read and/or write interest and a cookie,
// waited on with a time-out. A table of operations with a poll back-end
// and a select fall-back, and on Linux an epoll back-end for persistent sets
// (core/linux/event_epoll).
#pragma once

#include "core/syshead.h"

typedef int event_t;

inline constexpr unsigned int WAIT_READ = 0x1;
inline constexpr unsigned int WAIT_WRITE = 0x2;

// Constructor flags.
inline constexpr unsigned int WAITSET_SHAPER = 0x1;  // passed with the shaper; no back-end reads it
inline constexpr unsigned int WAITSET_FAST = 0x2;    // registrations rebuilt before every wait

struct event_set;

// What an event loop knows of one descriptor between its waits, so that a
// pass whose descriptor is known ready may skip its wait: a write is tried at
// once unless the last one found the descriptor full, a read while the last
// read found a packet or the last wait found the descriptor readable. The
// unwaited marks say that this pass's I/O was tried so: should it find no
// room or nothing to read, it does nothing more and the next pass waits.
struct io_hints {
    bool write_blocked;   // the last write found it full: the next one waits for writability
    bool write_unwaited;  // this pass's write goes without a wait
    bool readable;        // the last read found a packet, or the last wait found it readable
    bool read_blocked;    // the last read found nothing (it would have blocked)
    bool read_unwaited;   // this pass's read goes without a wait
};

// One wait result.
struct event_set_return {
    unsigned int rwflags;
    void *arg;
};

struct event_set_functions {
    void (*free)(struct event_set *es);
    void (*reset)(struct event_set *es);
    void (*del)(struct event_set *es, event_t fd);
    void (*ctl)(struct event_set *es, event_t fd, unsigned int rwflags, void *arg);
    int (*wait)(struct event_set *es, const struct timeval *tv, struct event_set_return *out, int outlen);
};

// Common head of every back-end record.
struct event_set {
    struct event_set_functions func;
};

// Builds a set for at most *maxevents registrations (the select fall-back may
// lower *maxevents); never returns null. Tries epoll (persistent sets, Linux),
// then poll, then select.
struct event_set *event_set_init(int *maxevents, unsigned int flags);

inline void event_free(struct event_set *es)
{
    if (es)
        es->func.free(es);
}

// Forgets all registrations (fast sets only).
inline void event_reset(struct event_set *es) { es->func.reset(es); }

// Removes a descriptor (persistent sets only).
inline void event_del(struct event_set *es, event_t fd) { es->func.del(es, fd); }

inline void event_ctl(struct event_set *es, event_t fd, unsigned int rwflags, void *arg)
{
    es->func.ctl(es, fd, rwflags, arg);
}

// Waits at most tv; fills at most outlen results. Returns the number filled,
// 0 on time-out, or the negative result of the system call (errno set).
inline int event_wait(struct event_set *es, const struct timeval *tv, struct event_set_return *out, int outlen)
{
    return es->func.wait(es, tv, out, outlen);
}

// Signals interrupt the wait itself; nothing to register.
inline void wait_signal(struct event_set *es, void *arg)
{
    (void)es;
    (void)arg;
}

// A wait in poll milliseconds, rounded to the nearest and at least 1 unless exactly zero.
inline int tv_to_ms_timeout(const struct timeval *tv)
{
    if (tv->tv_sec == 0 && tv->tv_usec == 0)
        return 0;
    const int ms = (int)(tv->tv_sec * 1000 + (tv->tv_usec + 500) / 1000);
    return ms < 1 ? 1 : ms;
}

// Wake-up for signals: a signal handler calls event_signal_wakeup (async-signal
// safe), so that a signal that arrives after the loop's last look at its
// pending-signal word and before the wait ends the wait at once (the wait then
// returns -1 with errno EINTR, unless registered descriptors are ready too).
// event_signal_wakeup_init makes the wake-up pipe once per process; until then
// waits behave as plain poll and select.
void event_signal_wakeup_init();
void event_signal_wakeup();

// Rest timers: a one-shot timer that is a descriptor, readable once its time
// is up, for a loop that must wake after a pause without owning the wait's
// time-out (the management listener resting in the owner's event set).
// event_timer_new gives -1 when the platform has none; arming with 0
// disarms; event_timer_expired takes the expiry (true once it came).
int event_timer_new();
bool event_timer_arm(int fd, int sec);
bool event_timer_expired(int fd);

// For the back-ends: the pipe's reading end (-1 until made), and emptying
// it once it was seen readable (keeps errno).
int event_wakeup_fd();
void event_wakeup_drain();

// One back-end alone (tests, and platforms without the others); null when
// it cannot be built.
struct event_set *po_init(int *maxevents, unsigned int flags);
struct event_set *se_init(int *maxevents, unsigned int flags);
