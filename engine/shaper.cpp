/*
 * Spaces out link writes by keeping one time, the earliest moment the next write may start.
 * shaper_reset turns the configured rate into microseconds per byte, each recorded write turns its
 * size into a delay and moves that time, and the delay queries tell how much of it is left.
 * shaper_soonest_event then shortens a wait so that it ends no later than that delay.
 */
#include "engine/shaper.h"

void shaper_reset(struct shaper *s, int bytes_per_second)
{
    // Zero means off and bypasses the clamp; factor is then 0 too, so every write delay comes out
    // as 0.
    s->bytes_per_second = bytes_per_second ? constrain_int(bytes_per_second, SHAPER_MIN, SHAPER_MAX) : 0;
    s->factor = s->bytes_per_second ? 1000000.0 / (double)s->bytes_per_second : 0.0;
}

void shaper_msg(const struct shaper *s)
{
    msg(LOGF_INFO, "Output Traffic Shaping initialized at %d bytes per second", s->bytes_per_second);
}

int shaper_write_delay(const struct shaper *s, int nbytes)
{
    // At 1000 bytes per second factor is 1000, so a 50-byte write counts as 100 bytes and gives
    // 100000 microseconds.
    const int n = max_int(nbytes, SHAPER_MIN_BYTES);
    // In double first: a large write at a slow rate would overflow an int.
    const double d = (double)n * s->factor;
    // At 100 bytes per second a 1500-byte write would need 15 seconds and is cut to 10.
    const double limit = (double)SHAPER_MAX_TIMEOUT * 1000000.0;
    return d >= limit ? SHAPER_MAX_TIMEOUT * 1000000 : (int)d;
}

void shaper_wrote_bytes_at(struct shaper *s, int nbytes, const struct timeval *tv_now)
{
    const int delay = shaper_write_delay(s, nbytes);
    // With a zero delay the old wakeup stays as it is.
    if (delay) {
        // Each write sets the next allowed time from now; writes do not accumulate.
        struct timeval tv;
        tv.tv_sec = 0;
        tv.tv_usec = delay;
        s->wakeup = *tv_now;
        tv_add(&s->wakeup, &tv);
    }
}

int shaper_delay_at(const struct shaper *s, const struct timeval *tv_now)
{
    int delay = 0;
    if (tv_defined(&s->wakeup)) {
        delay = tv_subtract(&s->wakeup, tv_now, SHAPER_MAX_TIMEOUT);
        // A wakeup already past gives a negative difference, which means the write may go now.
        if (delay < 0)
            delay = 0;
    }
    return delay;
}

void shaper_wrote_bytes(struct shaper *s, int nbytes)
{
    struct timeval tv;
    ASSERT(!corvane_gettimeofday(&tv, nullptr));
    shaper_wrote_bytes_at(s, nbytes, &tv);
}

int shaper_delay(const struct shaper *s)
{
    if (!tv_defined(&s->wakeup))
        return 0;
    struct timeval tv;
    ASSERT(!corvane_gettimeofday(&tv, nullptr));
    return shaper_delay_at(s, &tv);
}

bool shaper_soonest_event(struct timeval *tv, int delay)
{
    bool ret = false;
    // A delay of 2500000 splits into 2 s and 500000 us; it replaces a wait of 3 s, or one of 2 s
    // and 600000 us, but not one of 2 s and 400000 us.
    if (delay >= 1000000) {
        const int sec = delay / 1000000;
        const int usec = delay % 1000000;
        if (sec < tv->tv_sec) {
            tv->tv_sec = sec;
            tv->tv_usec = usec;
            ret = true;
        } else if (sec == tv->tv_sec) {
            if (usec < tv->tv_usec) {
                tv->tv_usec = usec;
                ret = true;
            }
        }
    } else {
        // The delay is under a second here, so a wait with whole seconds in it is longer.
        if (tv->tv_sec) {
            tv->tv_sec = 0;
            tv->tv_usec = delay;
            ret = true;
        } else if (delay < tv->tv_usec) {
            tv->tv_usec = delay;
            ret = true;
        }
    }
    return ret;
}
