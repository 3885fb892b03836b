// The cached clock and its jump rule; event timers and frequency limits.
#include "core/otime.h"

time_t now = 0;
time_t now_usec = 0;

// Correction added to the system seconds; grows when a backward step is
// absorbed, shrinks when a later forward jump undoes it. Never negative.
static time_t now_adj = 0;

// The second now_usec belongs to: update_now alone (update_time) may move now
// on, and the microseconds of an older second must not stick to the new one.
static time_t now_usec_sec = 0;

void update_now(const time_t system_time)
{
    time_t real = system_time + now_adj;
    if (real > now) {
        const time_t overshoot = real - now - 1;
        if (overshoot > 86400 && now_adj >= overshoot) {
            // The jump undoes an absorbed step back: advance by one second only.
            now_adj -= overshoot;
            real -= overshoot;
        }
        now = real;
    } else if (real < now - 10) {
        // A step back: keep counting from the current now.
        now_adj += now - real;
    }
}

void update_now_usec(struct timeval *tv)
{
    update_now(tv->tv_sec);
    if (now != now_usec_sec || tv->tv_usec > now_usec) {
        now_usec = tv->tv_usec;
        now_usec_sec = now;
    }
}

time_t corvane_time(time_t *t)
{
    update_time();
    if (t)
        *t = now;
    return now;
}

int corvane_gettimeofday(struct timeval *tv, void *tz)
{
    const int status = gettimeofday(tv, (struct timezone *)tz);
    if (!status) {
        update_now_usec(tv);
        tv->tv_sec = now;
        tv->tv_usec = now_usec;
    }
    return status;
}

const char *tv_string(const struct timeval *tv, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(64, gc);
    buf_printf(&out, "[%d/%d]", (int)tv->tv_sec, (int)tv->tv_usec);
    return BSTR(&out);
}

const char *tv_string_abs(const struct timeval *tv, struct gc_arena *gc)
{
    return time_string((time_t)tv->tv_sec, (int)tv->tv_usec, true, gc);
}

bool event_timeout_trigger(struct event_timeout *et, struct timeval *tv, const int et_const_retry)
{
    bool ret = false;
    if (!et->defined)
        return false;

    interval_t wakeup = (interval_t)(et->last + et->n - now);
    if (wakeup <= 0) {
        if (et_const_retry < 0) {
            et->last = now;
            wakeup = et->n;
            ret = true;
        } else {
            // Due, but the action must wait: re-test after the retry delay.
            wakeup = et_const_retry;
        }
    }
    if (tv && wakeup < tv->tv_sec) {
        tv->tv_sec = wakeup;
        tv->tv_usec = 0;
    }
    return ret;
}

struct frequency_limit *frequency_limit_init(int max, int per)
{
    ASSERT(max >= 0 && per >= 0);
    struct frequency_limit *f = (struct frequency_limit *)calloc(1, sizeof(struct frequency_limit));
    check_malloc_return(f);
    f->max = max;
    f->per = per;
    return f;
}

void frequency_limit_free(struct frequency_limit *f) { free(f); }

bool frequency_limit_event_allowed(struct frequency_limit *f)
{
    if (!f->per)
        return true;
    if (now >= f->reset + f->per) {
        f->reset = now;
        f->n = 0;
    }
    return ++f->n <= f->max;
}

void otime_reset()
{
    now = 0;
    now_usec = 0;
    now_usec_sec = 0;
    now_adj = 0;
}
