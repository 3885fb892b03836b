// The traffic shaper (--shaper): after each link write the next one is held
// back for as long as that write takes at the configured rate.
#pragma once

#include "core/otime.h"

inline constexpr int SHAPER_MIN = 100;        // bytes per second
inline constexpr int SHAPER_MAX = 100000000;
inline constexpr int SHAPER_MAX_TIMEOUT = 10;  // seconds: the longest delay of one write
inline constexpr int SHAPER_MIN_BYTES = 100;   // every write costs at least this
inline constexpr int SHAPER_WAIT_MIN_USEC = 1000;  // shorter delays let the write go ahead

struct shaper {
    int bytes_per_second;   // 0 when off
    struct timeval wakeup;  // earliest next write; not defined when none is pending
    double factor;          // microseconds per byte
};

void shaper_reset(struct shaper *s, int bytes_per_second);
inline void shaper_reset_wakeup(struct shaper *s) { tv_clear(&s->wakeup); }
inline void shaper_init(struct shaper *s, int bytes_per_second)
{
    shaper_reset(s, bytes_per_second);
    shaper_reset_wakeup(s);
}
inline int shaper_current_bandwidth(const struct shaper *s) { return s->bytes_per_second; }
// "Output Traffic Shaping initialized at %d bytes per second".
void shaper_msg(const struct shaper *s);

// Microseconds a write of nbytes holds back the next one (at least 100 bytes, at most 10 s).
int shaper_write_delay(const struct shaper *s, int nbytes);

// Before a link write of nbytes (packet plus datagram overhead) at the time tv_now.
void shaper_wrote_bytes_at(struct shaper *s, int nbytes, const struct timeval *tv_now);
// Microseconds from tv_now until the next write is allowed; 0 when allowed now.
int shaper_delay_at(const struct shaper *s, const struct timeval *tv_now);

// The same against the cached clock.
void shaper_wrote_bytes(struct shaper *s, int nbytes);
int shaper_delay(const struct shaper *s);

// Lowers the wait tv to delay microseconds when that is sooner; true when tv changed.
bool shaper_soonest_event(struct timeval *tv, int delay);
