// The wakeup schedule: order under random priorities, tree invariants, sigma.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/schedule.h"

namespace {

// Checks search order, heap order and the parent links; returns the node count.
int check_subtree(const struct schedule_entry *e, const struct schedule_entry *parent)
{
    if (!e)
        return 0;
    EXPECT_EQ(e->parent, parent);
    // Priority 0 is kept for entries that are not queued, so no node of the tree may have it.
    EXPECT_NE(e->pri, 0u);
    if (e->lt) {
        // Compares a node with its direct children only. An entry deeper down on the wrong side is
        // caught by the walk in check_tree.
        EXPECT_EQ(schedule_entry_compare(e->lt, e), -1);
        // The smaller priority sits nearer the root, so a parent may not exceed its children.
        EXPECT_LE(e->pri, e->lt->pri);
    }
    if (e->gt) {
        EXPECT_EQ(schedule_entry_compare(e->gt, e), 1);
        EXPECT_LE(e->pri, e->gt->pri);
    }
    return 1 + check_subtree(e->lt, e) + check_subtree(e->gt, e);
}

// In-order walk: strictly increasing by the comparison.
void in_order(const struct schedule_entry *e, std::vector<const struct schedule_entry *> *out)
{
    if (!e)
        return;
    in_order(e->lt, out);
    out->push_back(e);
    in_order(e->gt, out);
}

// Combines both checks and returns the node count. Take 10 at the root, 5 to its left and 12 to
// the right of 5: each parent and child pair looks right, but the walk yields 5, 12, 10 and fails.
int check_tree(const struct schedule *s)
{
    const int n = check_subtree(s->root, nullptr);
    std::vector<const struct schedule_entry *> v;
    in_order(s->root, &v);
    for (size_t i = 1; i < v.size(); ++i)
        EXPECT_EQ(schedule_entry_compare(v[i - 1], v[i]), -1) << "entries " << i - 1 << " and " << i;
    return n;
}

bool tv_less(const struct timeval &a, const struct timeval &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

struct Obj {
    struct schedule_entry se;  // first member, as in the server's client instance
    int id;
};

class ScheduleRandom : public testing::TestWithParam<unsigned> {};

// Entries come out in wakeup order whatever the random priorities and the
// insertion order; the tree stays valid through moves and removals.
TEST_P(ScheduleRandom, EarliestOrderAndInvariants)
{
    const unsigned seed = GetParam();
    // The schedule draws its priorities from random(), while rng supplies the times. Seeding both
    // makes a failing run repeatable.
    srandom(seed);
    std::mt19937 rng(seed);
    const int N = 300;
    // Sized once and never grown: the tree links the entries by address, and a reallocation would
    // leave those pointers dangling.
    std::vector<Obj> objs(N);
    struct schedule *s = schedule_init();

    for (int i = 0; i < N; ++i) {
        objs[i] = Obj{};
        objs[i].id = i;
        // Few distinct times: many ties, decided by priority.
        const struct timeval tv = {(time_t)(1000 + rng() % 20), (suseconds_t)(rng() % 3) * 1000};
        // Only 20 * 3 = 60 different times exist for 300 entries, about five on each, so the tie
        // rule is exercised heavily.
        schedule_add_entry(s, &objs[i].se, &tv, 0);
    }
    EXPECT_EQ(check_tree(s), N);

    // Move a third of them, remove another third.
    for (int i = 0; i < N; i += 3) {
        const struct timeval tv = {(time_t)(1000 + rng() % 20), (suseconds_t)(rng() % 999999)};
        // Adding an entry that is already queued moves it, so the count must not grow. Sigma 0
        // forces the move however close the new time is.
        schedule_add_entry(s, &objs[i].se, &tv, 0);
    }
    int removed = 0;
    for (int i = 1; i < N; i += 3) {
        schedule_remove_entry(s, &objs[i].se);
        EXPECT_EQ(objs[i].se.pri, 0u);
        EXPECT_EQ(objs[i].se.parent, nullptr);
        EXPECT_EQ(objs[i].se.lt, nullptr);
        EXPECT_EQ(objs[i].se.gt, nullptr);
        ++removed;
    }
    EXPECT_EQ(check_tree(s), N - removed);

    // Drain by repeated earliest queries.
    struct timeval prev = {0, 0};
    unsigned prev_pri = 0;
    int drained = 0;
    struct timeval wakeup;
    // The query leaves the entry in the tree. The removal at the end of the loop is what moves the
    // drain forward, from the 200 entries left down to none.
    while (struct schedule_entry *e = schedule_get_earliest_wakeup(s, &wakeup)) {
        EXPECT_EQ(wakeup.tv_sec, e->tv.tv_sec);
        EXPECT_EQ(wakeup.tv_usec, e->tv.tv_usec);
        EXPECT_FALSE(tv_less(e->tv, prev));
        if (e->tv.tv_sec == prev.tv_sec && e->tv.tv_usec == prev.tv_usec) {
            EXPECT_GT(e->pri, prev_pri) << "ties go by priority";
        }
        prev = e->tv;
        // Copied before the removal, which resets the entry's priority to 0 and would make the
        // next tie check meaningless.
        prev_pri = e->pri;
        schedule_remove_entry(s, e);
        ++drained;
    }
    EXPECT_EQ(drained, N - removed);
    EXPECT_EQ(s->root, nullptr);
    schedule_free(s);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ScheduleRandom, testing::Values(1u, 2u, 42u, 1234u, 99991u));

TEST(Schedule, EmptyScheduleLeavesWakeupAlone)
{
    struct schedule *s = schedule_init();
    // Arbitrary values that must survive, showing that a query on an empty schedule does not write
    // to its output.
    struct timeval w = {77, 88};
    EXPECT_EQ(schedule_get_earliest_wakeup(s, &w), nullptr);
    EXPECT_EQ(w.tv_sec, 77);
    EXPECT_EQ(w.tv_usec, 88);

    struct schedule_entry never = {};
    schedule_remove_entry(s, &never);  // never queued: harmless
    EXPECT_EQ(s->root, nullptr);
    EXPECT_EQ(never.pri, 0u);
    schedule_free(s);
}

TEST(Schedule, SigmaKeepsANearbyEntryInPlace)
{
    struct schedule *s = schedule_init();
    struct schedule_entry a = {}, b = {};
    const struct timeval ta = {100, 0}, tb = {200, 0};
    schedule_add_entry(s, &a, &ta, 0);
    schedule_add_entry(s, &b, &tb, 0);
    // This query also fills the cached earliest_wakeup, which the next steps watch: it survives an
    // add within sigma and is cleared by one that really moves the entry.
    EXPECT_EQ(schedule_get_earliest_wakeup(s, nullptr), &a);
    ASSERT_EQ(s->earliest_wakeup, &a);

    const unsigned pri = a.pri;
    const struct timeval near = {100, 1000};
    // The new time is 1000 microseconds from the old one, inside the 5000 allowed, so the entry
    // keeps even its old time.
    schedule_add_entry(s, &a, &near, 5000);
    EXPECT_EQ(a.tv.tv_usec, 0) << "within sigma: nothing changes";
    EXPECT_EQ(a.pri, pri);
    EXPECT_EQ(s->earliest_wakeup, &a) << "the cached earliest entry stays";

    // Sigma 0: always re-inserted, even for the same time.
    schedule_add_entry(s, &a, &ta, 0);
    EXPECT_EQ(s->earliest_wakeup, nullptr);
    EXPECT_EQ(check_tree(s), 2);

    // Outside sigma: moved.
    const struct timeval far = {300, 0};
    // 200 seconds away from the old time, far beyond sigma. The entry moves behind b, which
    // becomes the earliest.
    schedule_add_entry(s, &a, &far, 5000);
    struct timeval w;
    EXPECT_EQ(schedule_get_earliest_wakeup(s, &w), &b);
    EXPECT_EQ(w.tv_sec, 200);
    schedule_remove_entry(s, &a);
    schedule_remove_entry(s, &b);
    schedule_free(s);
}

TEST(Schedule, SameTimeGoesBySmallerPriority)
{
    struct schedule *s = schedule_init();
    struct schedule_entry e[5] = {};
    const struct timeval t = {500, 500};
    for (auto &x : e)
        schedule_add_entry(s, &x, &t, 0);
    EXPECT_EQ(check_tree(s), 5);
    unsigned least = 0xFFFFFFFFu;
    for (auto &x : e)
        least = std::min(least, x.pri);
    EXPECT_EQ(schedule_get_earliest_wakeup(s, nullptr)->pri, least);
    // With one shared time, the search order and the heap order both go by priority. The root
    // therefore has nothing on its left, and the tree is a chain of rising priorities to the
    // right.
    EXPECT_EQ(s->root->pri, least) << "heap order: the root has the smallest priority";
    for (auto &x : e)
        schedule_remove_entry(s, &x);
    schedule_free(s);
}

// An insertion that meets an equal entry (same time, same priority) draws again.
TEST(Schedule, EqualPriorityIsDrawnAgain)
{
    struct schedule *s = schedule_init();
    struct schedule_entry a = {}, b = {};
    const struct timeval t = {10, 10};
    srandom(7);
    schedule_add_entry(s, &a, &t, 0);
    srandom(7);  // b's first draw repeats a's priority
    schedule_add_entry(s, &b, &t, 0);
    // Two entries equal in time and priority would have no order between them, so the second one
    // must end up with another priority.
    EXPECT_NE(a.pri, b.pri);
    EXPECT_EQ(check_tree(s), 2);
    schedule_remove_entry(s, &a);
    schedule_remove_entry(s, &b);
    schedule_free(s);
}

TEST(Schedule, RemovingTheRootOfThree)
{
    // The priorities decide the shape, so various seeds can put the root above two children or at
    // the head of a chain. Removal has to rejoin the rest in each case.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        srandom(seed);
        struct schedule *s = schedule_init();
        struct schedule_entry e[3] = {};
        for (int i = 0; i < 3; ++i) {
            const struct timeval t = {(time_t)(10 * (i + 1)), 0};
            schedule_add_entry(s, &e[i], &t, 0);
        }
        struct schedule_entry *root = s->root;
        schedule_remove_entry(s, root);
        EXPECT_EQ(check_tree(s), 2);
        unsigned least = 0xFFFFFFFFu;
        for (auto &x : e)
            if (&x != root)
                least = std::min(least, x.pri);
        EXPECT_EQ(s->root->pri, least);
        for (auto &x : e)
            schedule_remove_entry(s, &x);
        schedule_free(s);
    }
}

}  // namespace
