// The cached clock with its jump rule, timeval arithmetic and the small timers.
#include <gtest/gtest.h>

#include <vector>

#include "capture_log.h"
#include "core/interval.h"
#include "core/otime.h"

namespace {

struct JumpCase {
    const char *name;
    std::vector<time_t> readings;  // successive system seconds
    std::vector<time_t> expect;    // now after each reading
};

class ClockJump : public testing::TestWithParam<JumpCase> {};

TEST_P(ClockJump, NowFollowsTheRule)
{
    const JumpCase &c = GetParam();
    otime_reset();
    ASSERT_EQ(c.readings.size(), c.expect.size());
    for (size_t i = 0; i < c.readings.size(); ++i) {
        const time_t before = now;
        update_now(c.readings[i]);
        EXPECT_EQ(now, c.expect[i]) << c.name << ": reading " << i << " = " << c.readings[i];
        EXPECT_GE(now, before) << "now went backwards";
    }
}

constexpr time_t T = 1700000000;
constexpr time_t DAY2 = 2 * 86400;

INSTANTIATE_TEST_SUITE_P(
    Rule, ClockJump,
    testing::Values(
        JumpCase{"first_reading_taken", {T}, {T}},
        JumpCase{"small_step_back_held", {T, T - 5, T - 1, T, T + 1}, {T, T, T, T, T + 1}},
        JumpCase{"ten_seconds_back_held", {T, T - 10, T + 1}, {T, T, T + 1}},
        // Eleven seconds back is absorbed: the next reading continues from now.
        JumpCase{"eleven_seconds_back_absorbed", {T, T - 11, T - 10}, {T, T, T + 1}},
        JumpCase{"hour_back_absorbed", {T, T - 3600, T - 3599, T - 3000}, {T, T, T + 1, T + 600}},
        // The clock is set back two days and then forward again: the jump undoes
        // the absorbed step and now advances by one second only.
        JumpCase{"two_days_back_and_forth", {T, T - DAY2, T - DAY2 + 1, T + 2, T + 3},
                 {T, T, T + 1, T + 2, T + 3}},
        JumpCase{"two_days_forward_taken", {T, T + DAY2, T + DAY2 + 1}, {T, T + DAY2, T + DAY2 + 1}},
        // Not over a day: taken as it comes, now stays an hour ahead of the system.
        JumpCase{"hour_back_then_hour_forward", {T, T - 3600, T, T + 1}, {T, T, T + 3600, T + 3601}},
        // Forward jump bigger than the absorbed correction: only what was absorbed is
        // taken back (it is larger than a day), otherwise taken as it comes.
        JumpCase{"forward_jump_larger_than_correction", {T, T - 3600, T + DAY2}, {T, T, T + DAY2 + 3600}},
        JumpCase{"day_plus_one_forward_taken", {T, T + 86401}, {T, T + 86401}}),
    [](const testing::TestParamInfo<JumpCase> &info) { return std::string(info.param.name); });

TEST(ClockUsec, PairNeverGoesBackWithinASecond)
{
    otime_reset();
    struct timeval tv = {T, 500000};
    update_now_usec(&tv);
    EXPECT_EQ(now, T);
    EXPECT_EQ(now_usec, 500000);

    tv = {T, 400000};  // earlier within the same second
    update_now_usec(&tv);
    EXPECT_EQ(now_usec, 500000);

    tv = {T, 600000};
    update_now_usec(&tv);
    EXPECT_EQ(now_usec, 600000);

    tv = {T + 1, 100};  // a new second takes any microseconds
    update_now_usec(&tv);
    EXPECT_EQ(now, T + 1);
    EXPECT_EQ(now_usec, 100);

    tv = {T - 3600, 999999};  // absorbed step back: the pair stays frozen
    update_now_usec(&tv);
    EXPECT_EQ(now, T + 1);
    EXPECT_EQ(now_usec, 999999);
}

// update_time moves now on by whole seconds only; the microseconds read
// late in the previous second must not make the next readings stand still
// (the traffic shaper then waited for the next second).
TEST(ClockUsec, NewSecondFromUpdateNowTakesTheNextMicroseconds)
{
    otime_reset();
    struct timeval tv = {T, 900000};
    update_now_usec(&tv);
    update_now(T + 1);
    tv = {T + 1, 200000};
    update_now_usec(&tv);
    EXPECT_EQ(now, T + 1);
    EXPECT_EQ(now_usec, 200000);
    tv = {T + 1, 300000};
    update_now_usec(&tv);
    EXPECT_EQ(now_usec, 300000);
}

TEST(ClockUsec, GettimeofdayReturnsTheAdjustedClock)
{
    otime_reset();
    struct timeval real;
    ASSERT_EQ(gettimeofday(&real, nullptr), 0);
    update_now(real.tv_sec + 100000);  // the cache runs ahead: a step back is absorbed next
    struct timeval tv;
    ASSERT_EQ(corvane_gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(tv.tv_sec, now);
    EXPECT_EQ(tv.tv_usec, now_usec);
    EXPECT_GE(tv.tv_sec, real.tv_sec + 100000);

    time_t t = 0;
    EXPECT_EQ(corvane_time(&t), now);
    EXPECT_EQ(t, now);
    EXPECT_EQ(corvane_time(nullptr), now);
}

TEST(Timeval, Arithmetic)
{
    struct timeval a = {5, 600000}, b = {0, 600000};
    tv_add(&a, &b);
    EXPECT_EQ(a.tv_sec, 6);
    EXPECT_EQ(a.tv_usec, 200000);

    a = {5, 999999};
    b = {0, 10000000};
    tv_add(&a, &b);
    EXPECT_EQ(a.tv_sec, 15);
    EXPECT_EQ(a.tv_usec, 999999);

    struct timeval d;
    struct timeval t1 = {10, 0}, t2 = {9, 999999};
    tv_delta(&d, &t1, &t2);
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_usec, 0);
    t2 = {12, 100};
    t1 = {10, 500};
    tv_delta(&d, &t1, &t2);
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_usec, 999600);

    struct timeval x = {2000, 0}, y = {1000, 0};
    EXPECT_EQ(tv_subtract(&x, &y, 10), 10000000);
    EXPECT_EQ(tv_subtract(&y, &x, 10), -10000000);
    x = {1005, 250};
    EXPECT_EQ(tv_subtract(&x, &y, 10), 5000250);
    x = {1015, 0};  // past the limit but inside the early-answer margin: clamped
    EXPECT_EQ(tv_subtract(&x, &y, 10), 10000000);

    x = {1700, 0};
    y = {1000, 0};
    EXPECT_TRUE(tv_within_sigma(&x, &y, 600000000));
    EXPECT_FALSE(tv_within_sigma(&x, &y, 599999999));
    x = {1000, 1000};
    EXPECT_TRUE(tv_within_sigma(&x, &y, 1000));
    EXPECT_FALSE(tv_within_sigma(&x, &y, 999));

    struct timeval z = {5, 0};
    EXPECT_FALSE(tv_defined(&z));
    z = {5, 1};
    EXPECT_TRUE(tv_defined(&z));
    tv_clear(&z);
    EXPECT_EQ(z.tv_sec, 0);
    EXPECT_EQ(z.tv_usec, 0);
}

TEST(Timeval, Text)
{
    struct gc_arena gc = gc_new();
    struct timeval tv = {-3, 0};
    EXPECT_STREQ(tv_string(&tv, &gc), "[-3/0]");
    tv = {12, 345};
    EXPECT_STREQ(tv_string(&tv, &gc), "[12/345]");
    tv = {T, 5};
    EXPECT_STREQ(tv_string_abs(&tv, &gc), time_string(T, 5, true, &gc));
    gc_free(&gc);
}

TEST(EventTimeout, FiresEveryPeriodAndLowersTheWait)
{
    now = 1000;
    struct event_timeout et;
    event_timeout_init(&et, 60, now);
    EXPECT_TRUE(event_timeout_defined(&et));

    struct timeval tv = {3600, 0};
    EXPECT_FALSE(event_timeout_trigger(&et, &tv, ETT_DEFAULT));
    EXPECT_EQ(tv.tv_sec, 60);

    now = 1059;
    tv = {60, 500};
    EXPECT_FALSE(event_timeout_trigger(&et, &tv, ETT_DEFAULT));
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 0);

    now = 1060;
    tv = {3600, 0};
    EXPECT_TRUE(event_timeout_trigger(&et, &tv, ETT_DEFAULT));
    EXPECT_EQ(et.last, 1060);
    EXPECT_EQ(tv.tv_sec, 60);

    // Same seconds with microseconds: left alone (whole-second comparison).
    tv = {60, 700};
    EXPECT_FALSE(event_timeout_trigger(&et, &tv, ETT_DEFAULT));
    EXPECT_EQ(tv.tv_usec, 700);

    event_timeout_reset(&et);
    now = 1100;
    event_timeout_reset(&et);
    EXPECT_EQ(et.last, 1100);
    event_timeout_modify_wakeup(&et, -4);
    EXPECT_EQ(et.n, 0);
    EXPECT_EQ(et.last, 1100);

    event_timeout_clear(&et);
    EXPECT_FALSE(event_timeout_defined(&et));
    tv = {7, 0};
    EXPECT_FALSE(event_timeout_trigger(&et, &tv, ETT_DEFAULT));
    EXPECT_EQ(tv.tv_sec, 7);
    event_timeout_reset(&et);  // disarmed: stays cleared
    EXPECT_EQ(et.last, 0);
}

TEST(EventTimeout, ConstRetryDoesNotFire)
{
    now = 5000;
    struct event_timeout et;
    event_timeout_init(&et, 10, 4000);
    struct timeval tv = {60, 0};
    EXPECT_FALSE(event_timeout_trigger(&et, &tv, 15));
    EXPECT_EQ(et.last, 4000);
    EXPECT_EQ(tv.tv_sec, 15);
}

TEST(EventTimeout, NegativePeriodFiresAtEveryTest)
{
    now = 200;
    struct event_timeout et;
    event_timeout_init(&et, -5, now);
    EXPECT_EQ(et.n, 0);
    struct timeval tv = {10, 0};
    EXPECT_TRUE(event_timeout_trigger(&et, &tv, ETT_DEFAULT));
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_TRUE(event_timeout_trigger(&et, nullptr, ETT_DEFAULT));
}

TEST(Interval, GateOpensByHorizonRefreshAndTrigger)
{
    struct interval iv;
    now = 10000;
    interval_init(&iv, 0, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(interval_test(&iv));

    interval_init(&iv, 5, 60);
    EXPECT_TRUE(interval_test(&iv));  // refresh passed since time 0
    EXPECT_FALSE(interval_test(&iv));
    interval_action(&iv);
    for (int i = 0; i < 5; ++i) {
        now = 10000 + i;
        EXPECT_TRUE(interval_test(&iv)) << "second " << i;
    }
    now = 10005;
    EXPECT_FALSE(interval_test(&iv));

    interval_t wakeup = 1000;
    interval_schedule_wakeup(&iv, &wakeup);
    EXPECT_EQ(wakeup, 59);  // last_test_true 10004 + 60

    interval_future_trigger(&iv, 3);
    wakeup = 1000;
    interval_schedule_wakeup(&iv, &wakeup);
    EXPECT_EQ(wakeup, 3);
    now = 10007;
    EXPECT_FALSE(interval_test(&iv));
    now = 10008;
    EXPECT_TRUE(interval_test(&iv));
    EXPECT_EQ(iv.future_trigger, 0);
    EXPECT_FALSE(interval_test(&iv));

    interval_future_trigger(&iv, 0);  // zero leaves no trigger
    EXPECT_EQ(iv.future_trigger, 0);
}

TEST(Interval, EarliestWakeup)
{
    interval_t w = 100;
    interval_earliest_wakeup(&w, 0, 50);  // no time: unchanged
    EXPECT_EQ(w, 100);
    interval_earliest_wakeup(&w, 40, 50);  // already reached: unchanged
    EXPECT_EQ(w, 100);
    interval_earliest_wakeup(&w, 80, 50);
    EXPECT_EQ(w, 30);
    interval_earliest_wakeup(&w, 90, 50);
    EXPECT_EQ(w, 30);
    w = -7;
    interval_earliest_wakeup(&w, 90, 50);
    EXPECT_EQ(w, 0);
}

TEST(FrequencyLimit, WindowAndRefusedEventsCount)
{
    now = 500;
    struct frequency_limit *f = frequency_limit_init(2, 10);
    EXPECT_TRUE(frequency_limit_event_allowed(f));
    EXPECT_TRUE(frequency_limit_event_allowed(f));
    EXPECT_FALSE(frequency_limit_event_allowed(f));
    now = 509;
    EXPECT_FALSE(frequency_limit_event_allowed(f));
    now = 510;  // the next window starts 10 s after the first event
    EXPECT_TRUE(frequency_limit_event_allowed(f));
    frequency_limit_free(f);

    f = frequency_limit_init(0, 0);
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(frequency_limit_event_allowed(f));
    EXPECT_EQ(f->n, 0);
    frequency_limit_free(f);
}

TEST(FrequencyLimitDeath, NegativeArgumentsAssert)
{
    EXPECT_EXIT((fatal_to_stderr(), frequency_limit_init(-1, 10)), testing::ExitedWithCode(1), "Assertion failed at");
    EXPECT_EXIT((fatal_to_stderr(), frequency_limit_init(1, -10)), testing::ExitedWithCode(1), "Assertion failed at");
}

}  // namespace
