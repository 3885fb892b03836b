// The cached, jump-protected clock, timeval arithmetic and the small
// second-granularity timers that callers embed in their own records.
#pragma once

#include "core/buffer.h"
#include "core/error.h"
#include "core/integer.h"
#include "core/syshead.h"

// A signed count of seconds.
typedef int32_t interval_t;

// The daemon's view of the time in seconds (never decreases) and the
// microseconds belonging to it; refreshed at fixed points, read everywhere.
extern time_t now;
extern time_t now_usec;

// Applies the jump rule to one reading of the system seconds.
void update_now(time_t system_time);
// update_now on tv_sec, then moves now_usec forward.
void update_now_usec(struct timeval *tv);

// Back to the process-start state (now, now_usec and the correction 0).
void otime_reset();

inline void update_time() { update_now(time(nullptr)); }

// update_time, then returns now (also stored through t when given).
time_t corvane_time(time_t *t);

// gettimeofday that returns the adjusted clock (now, now_usec).
int corvane_gettimeofday(struct timeval *tv, void *tz);

// Time values.
inline void tv_clear(struct timeval *tv)
{
    tv->tv_sec = 0;
    tv->tv_usec = 0;
}

// True only when both fields are positive; a whole-second value is "not set".
inline bool tv_defined(const struct timeval *tv) { return tv->tv_sec > 0 && tv->tv_usec > 0; }

// tv1 - tv2 in microseconds, limited to +/- max_seconds.
inline int tv_subtract(const struct timeval *tv1, const struct timeval *tv2, unsigned int max_seconds)
{
    const int max_usec = (int)(max_seconds * 1000000u);
    const int sec_diff = (int)(tv1->tv_sec - tv2->tv_sec);
    // Early answers keep the product below from overflowing.
    if (sec_diff > (int)max_seconds + 10)
        return max_usec;
    if (sec_diff < -((int)max_seconds + 10))
        return -max_usec;
    return constrain_int(sec_diff * 1000000 + (int)(tv1->tv_usec - tv2->tv_usec), -max_usec, max_usec);
}

// dest += src, normalised; src->tv_usec may exceed one second.
inline void tv_add(struct timeval *dest, const struct timeval *src)
{
    dest->tv_sec += src->tv_sec;
    dest->tv_usec += src->tv_usec;
    if (dest->tv_usec >= 1000000) {
        dest->tv_sec += dest->tv_usec / 1000000;
        dest->tv_usec %= 1000000;
    }
}

// dest = t2 - t1, never negative.
inline void tv_delta(struct timeval *dest, const struct timeval *t1, const struct timeval *t2)
{
    int sec = (int)(t2->tv_sec - t1->tv_sec);
    int usec = (int)(t2->tv_usec - t1->tv_usec);
    while (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    if (sec < 0)
        usec = sec = 0;
    dest->tv_sec = sec;
    dest->tv_usec = usec;
}

inline bool tv_within_sigma(const struct timeval *t1, const struct timeval *t2, unsigned int sigma)
{
    const int delta = tv_subtract(t1, t2, 600);
    return -(int)sigma <= delta && delta <= (int)sigma;
}

// "[sec/usec]" of a relative time, in the caller's arena.
const char *tv_string(const struct timeval *tv, struct gc_arena *gc);
// Calendar text of an absolute time, in the caller's arena.
const char *tv_string_abs(const struct timeval *tv, struct gc_arena *gc);

// Periodic timer, due at last + n.
struct event_timeout {
    int defined;
    interval_t n;
    time_t last;
};

inline void event_timeout_init(struct event_timeout *et, interval_t n, time_t local_now)
{
    et->defined = true;
    et->n = n >= 0 ? n : 0;
    et->last = local_now;
}

inline void event_timeout_clear(struct event_timeout *et)
{
    et->defined = false;
    et->n = 0;
    et->last = 0;
}

inline bool event_timeout_defined(const struct event_timeout *et) { return et->defined; }

inline void event_timeout_reset(struct event_timeout *et)
{
    if (et->defined)
        et->last = now;
}

inline void event_timeout_modify_wakeup(struct event_timeout *et, interval_t n)
{
    if (et->defined)
        et->n = n >= 0 ? n : 0;
}

// Retry value meaning "fire when due" (plain periodic behaviour).
inline constexpr int ETT_DEFAULT = -1;

// Tests the timer: fires it when due (et_const_retry < 0) or asks for a retest
// in et_const_retry seconds; lowers *tv to the time left. True when fired.
bool event_timeout_trigger(struct event_timeout *et, struct timeval *tv, int et_const_retry);

// Limit of max events per window of per seconds (per 0: no limit).
struct frequency_limit {
    int max;
    int per;
    int n;
    time_t reset;
};

struct frequency_limit *frequency_limit_init(int max, int per);
void frequency_limit_free(struct frequency_limit *f);
// Counts one event; true when it is allowed.
bool frequency_limit_event_allowed(struct frequency_limit *f);
