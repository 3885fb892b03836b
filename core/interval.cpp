// The rate gate of a repeated action.
#include "core/interval.h"

// Decides whether a repeated action may run now; interval_init zeroes the times, so the first test
// normally opens the gate.
void interval_init(struct interval *top, int horizon, int refresh)
{
    *top = interval{};
    top->refresh = refresh;
    top->horizon = horizon;
}

bool interval_test(struct interval *top)
{
    bool trigger = false;
    const time_t local_now = now;

    if (top->future_trigger && local_now >= top->future_trigger) {
        trigger = true;
        top->future_trigger = 0;
    }

    // With horizon 5 and an action at 100, the gate stays open through 104.
    if (top->last_action + top->horizon > local_now || top->last_test_true + top->refresh <= local_now || trigger) {
        top->last_test_true = local_now;
        return true;
    }
    return false;
}
