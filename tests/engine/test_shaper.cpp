// The traffic shaper: rate limits, the delay of a write, the remaining delay
// at given clock values, and the lowering of the event loop's wait.
#include <gtest/gtest.h>

#include <climits>

#include "core/otime.h"
#include "engine/shaper.h"
#include "tests/core/capture_log.h"

namespace {

struct timeval tv(long sec, long usec)
{
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

TEST(Shaper, RateIsClampedButZeroStaysOff)
{
    struct Row {
        int given, rate;
    };
    const Row rows[] = {{0, 0}, {10, 100}, {99, 100}, {100, 100}, {5000, 5000}, {100000000, 100000000},
                        {200000000, 100000000}, {-5, 100}};
    for (const Row &r : rows) {
        struct shaper s {};
        shaper_init(&s, r.given);
        EXPECT_EQ(shaper_current_bandwidth(&s), r.rate) << r.given;
        if (r.rate) {
            EXPECT_DOUBLE_EQ(s.factor, 1000000.0 / r.rate);
        }
        EXPECT_FALSE(tv_defined(&s.wakeup));
    }
}

TEST(Shaper, WriteDelayTable)
{
    struct Row {
        int rate, nbytes, usec;
    };
    const Row rows[] = {
        {100, 1, 1000000},        // every write costs at least 100 bytes
        {100, 100, 1000000},
        {1000, 1500, 1500000},
        {100000000, 100, 1},      // below the 1000 us the loop waits for
        {100000000, 1, 1},
        {100, 2000, 10000000},    // 20 s, limited to 10 s
        {100, INT_MAX, 10000000}, // no overflow on the way
        {3, 1, 1000000},          // raised to 100 bytes per second
        {7, 1000, 10000000},
        {333, 1000, 3003003},     // truncated toward zero
    };
    for (const Row &r : rows) {
        struct shaper s {};
        shaper_init(&s, r.rate);
        EXPECT_EQ(shaper_write_delay(&s, r.nbytes), r.usec) << r.rate << " B/s, " << r.nbytes << " bytes";
    }
}

TEST(Shaper, DelayCountsDownFromTheWrite)
{
    struct shaper s {};
    shaper_init(&s, 1000);
    const struct timeval t0 = tv(5000, 250000);
    EXPECT_EQ(shaper_delay_at(&s, &t0), 0);  // nothing written yet

    shaper_wrote_bytes_at(&s, 1500, &t0);
    EXPECT_EQ(s.wakeup.tv_sec, 5001);
    EXPECT_EQ(s.wakeup.tv_usec, 750000);

    struct Row {
        struct timeval at;
        int delay;
    };
    const Row rows[] = {
        {tv(5000, 250000), 1500000}, {tv(5000, 900000), 850000}, {tv(5001, 0), 750000},
        {tv(5001, 749999), 1},       {tv(5001, 750000), 0},      {tv(5002, 0), 0},
        {tv(9000, 0), 0},  // long past: still 0, never negative
    };
    for (const Row &r : rows)
        EXPECT_EQ(shaper_delay_at(&s, &r.at), r.delay) << r.at.tv_sec << "." << r.at.tv_usec;
    // Time passing does not clear the pending wakeup.
    EXPECT_TRUE(tv_defined(&s.wakeup));
}

TEST(Shaper, WritesDoNotAccumulate)
{
    struct shaper s {};
    shaper_init(&s, 1000);
    const struct timeval t0 = tv(5000, 100000);
    shaper_wrote_bytes_at(&s, 1000, &t0);
    shaper_wrote_bytes_at(&s, 1000, &t0);
    EXPECT_EQ(shaper_delay_at(&s, &t0), 1000000);
    // A later small write sets the time from its own moment.
    const struct timeval t1 = tv(5000, 200000);
    shaper_wrote_bytes_at(&s, 100, &t1);
    EXPECT_EQ(shaper_delay_at(&s, &t1), 100000);
}

TEST(Shaper, DelayLimitedToTenSeconds)
{
    struct shaper s {};
    shaper_init(&s, 100);
    const struct timeval t0 = tv(5000, 100000);
    shaper_wrote_bytes_at(&s, 1000000, &t0);
    EXPECT_EQ(shaper_delay_at(&s, &t0), 10000000);
}

TEST(Shaper, OffShaperNeverDelays)
{
    struct shaper s {};
    shaper_init(&s, 0);
    const struct timeval t0 = tv(5000, 100000);
    shaper_wrote_bytes_at(&s, 1500, &t0);
    EXPECT_FALSE(tv_defined(&s.wakeup));
    EXPECT_EQ(shaper_delay_at(&s, &t0), 0);
}

TEST(Shaper, InitClearsPendingWakeup)
{
    struct shaper s {};
    shaper_init(&s, 1000);
    const struct timeval t0 = tv(5000, 100000);
    shaper_wrote_bytes_at(&s, 1500, &t0);
    shaper_init(&s, 2000);
    EXPECT_EQ(shaper_delay_at(&s, &t0), 0);
}

// The record-level calls read the cached clock: the wakeup lies the write's
// delay after a reading taken between the two readings around the call.
TEST(Shaper, CachedClockCalls)
{
    struct shaper s {};
    shaper_init(&s, 1000);
    EXPECT_EQ(shaper_delay(&s), 0);

    struct timeval before, after;
    ASSERT_EQ(corvane_gettimeofday(&before, nullptr), 0);
    shaper_wrote_bytes(&s, 1500);
    ASSERT_EQ(corvane_gettimeofday(&after, nullptr), 0);

    struct timeval lo = before, hi = after;
    const struct timeval d = tv(0, 1500000);
    tv_add(&lo, &d);
    tv_add(&hi, &d);
    EXPECT_GE(tv_subtract(&s.wakeup, &lo, 100), 0);
    EXPECT_LE(tv_subtract(&s.wakeup, &hi, 100), 0);

    const int delay = shaper_delay(&s);
    EXPECT_LE(delay, 1500000);
    EXPECT_GE(delay, 0);
}

TEST(Shaper, SoonestEventTable)
{
    struct Row {
        struct timeval wait;
        int delay;
        struct timeval want;
        bool changed;
    };
    const Row rows[] = {
        {tv(5, 0), 1200000, tv(1, 200000), true},
        {tv(0, 300000), 500000, tv(0, 300000), false},
        {tv(1, 0), 1000000, tv(1, 0), false},
        {tv(2, 0), 500000, tv(0, 500000), true},
        {tv(1, 500000), 1200000, tv(1, 200000), true},   // same seconds: only the microseconds
        {tv(1, 100000), 1500000, tv(1, 100000), false},
        {tv(0, 300000), 100000, tv(0, 100000), true},
        {tv(0, 300000), 300000, tv(0, 300000), false},
        {tv(0, 300000), 2000000, tv(0, 300000), false},
        {tv(10, 0), 10000000, tv(10, 0), false},
        {tv(10, 1), 10000000, tv(10, 0), true},
    };
    for (const Row &r : rows) {
        struct timeval t = r.wait;
        EXPECT_EQ(shaper_soonest_event(&t, r.delay), r.changed)
            << r.wait.tv_sec << "." << r.wait.tv_usec << " / " << r.delay;
        EXPECT_EQ(t.tv_sec, r.want.tv_sec);
        EXPECT_EQ(t.tv_usec, r.want.tv_usec);
    }
}

TEST(Shaper, InitMessage)
{
    CaptureLog log(1);
    struct shaper s {};
    shaper_init(&s, 100000);
    shaper_msg(&s);
    EXPECT_TRUE(log.has("Output Traffic Shaping initialized at 100000 bytes per second"));
}

}  // namespace
