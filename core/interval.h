// A rate gate for a repeated action (the TLS driver of the tunnel engine).
#pragma once

#include "core/otime.h"

struct interval {
    interval_t refresh;     // open again refresh seconds after it last opened
    interval_t horizon;     // stay open horizon seconds after the last action
    time_t future_trigger;  // open once more at this time; 0 = none
    time_t last_action;
    time_t last_test_true;
};

// Lowers *wakeup so that the wait ends no later than at; a past or zero at changes nothing.
inline void interval_earliest_wakeup(interval_t *wakeup, time_t at, time_t current)
{
    if (at > current) {
        const interval_t delta = (interval_t)(at - current);
        if (delta < *wakeup)
            *wakeup = delta;
        if (*wakeup < 0)
            *wakeup = 0;
    }
}

void interval_init(struct interval *top, int horizon, int refresh);

// Whether the gated action should run now.
bool interval_test(struct interval *top);

// Lowers *wakeup to the next time the gate opens by itself.
inline void interval_schedule_wakeup(struct interval *top, interval_t *wakeup)
{
    interval_earliest_wakeup(wakeup, top->last_test_true + top->refresh, now);
    interval_earliest_wakeup(wakeup, top->future_trigger, now);
}

inline void interval_future_trigger(struct interval *top, interval_t wakeup)
{
    if (wakeup)
        top->future_trigger = now + wakeup;
}

inline void interval_action(struct interval *top) { top->last_action = now; }
