// The per-pass costs of the event loop: a fast event-set round, a hash lookup
// of a client, a schedule re-queue and a timer test.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/event.h"
#include "core/list.h"
#include "core/otime.h"
#include "core/schedule.h"

// Four event-loop primitives are timed separately, with their setup and teardown outside the
// measured loop. The inputs are built so that rounds stay alike: sockets remain readable, lookups
// hit stored keys, and the schedule keeps its number of entries.
static void BM_EventFastRound(benchmark::State &state)
{
    int sv[4][2];
    for (auto &p : sv) {
        // The byte sent from p[1] is never read, so p[0] stays readable in every round.
        socketpair(AF_UNIX, SOCK_DGRAM, 0, p);
        (void)!write(p[1], "x", 1);
    }
    int maxevents = 4;
    struct event_set *es = event_set_init(&maxevents, WAITSET_FAST);
    unsigned shifts[4] = {0, 2, 4, 6};
    const struct timeval tv = {0, 0};
    struct event_set_return out[4];
    for (auto _ : state) {
        event_reset(es);
        for (int i = 0; i < 4; ++i)
            event_ctl(es, sv[i][0], WAIT_READ | WAIT_WRITE, &shifts[i]);
        benchmark::DoNotOptimize(event_wait(es, &tv, out, 4));
    }
    event_free(es);
    for (auto &p : sv) {
        close(p[0]);
        close(p[1]);
    }
}
BENCHMARK(BM_EventFastRound);

static uint32_t key_hash(const void *key, uint32_t iv) { return hash_func((const uint8_t *)key, 6, iv); }
static bool key_eq(const void *a, const void *b) { return memcmp(a, b, 6) == 0; }

static void BM_HashLookup(benchmark::State &state)
{
    const int n = (int)state.range(0);
    // The vector gets its full size here and never grows, so the key and value pointers given to
    // hash_add stay valid.
    std::vector<std::array<uint8_t, 6>> keys((size_t)n);
    struct hash *h = hash_init(n, 0x5a5a5a5a, key_hash, key_eq);
    for (int i = 0; i < n; ++i) {
        // The index is split over two bytes to keep keys distinct: i = 300 gives 1 and 44.
        keys[(size_t)i] = {10, 8, (uint8_t)(i >> 8), (uint8_t)i, 0x04, 0xaa};
        hash_add(h, keys[(size_t)i].data(), &keys[(size_t)i], false);
    }
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hash_lookup(h, keys[(size_t)i].data()));
        // 7 shares no factor with 256 or 4096, so the walk reaches every key before it repeats.
        i = (i + 7) % n;
    }
    hash_free(h);
}
BENCHMARK(BM_HashLookup)->Arg(256)->Arg(4096);

static void BM_ScheduleRequeue(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::vector<struct schedule_entry> e((size_t)n);
    struct schedule *s = schedule_init();
    for (int i = 0; i < n; ++i) {
        const struct timeval tv = {1000 + i % 10, i * 997 % 1000000};
        schedule_add_entry(s, &e[(size_t)i], &tv, 0);
    }
    int i = 0;
    struct timeval w;
    for (auto _ : state) {
        struct timeval tv = {1000 + (i * 31) % 10, (i * 7919) % 1000000};
        // The entry was already added during setup, so this call gives it a new time.
        schedule_add_entry(s, &e[(size_t)(i % n)], &tv, 0);
        benchmark::DoNotOptimize(schedule_get_earliest_wakeup(s, &w));
        ++i;
    }
    // The entries live in e, so they are unlinked while both e and s still exist.
    for (auto &x : e)
        schedule_remove_entry(s, &x);
    schedule_free(s);
}
BENCHMARK(BM_ScheduleRequeue)->Arg(100)->Arg(10000);

static void BM_EventTimeoutTrigger(benchmark::State &state)
{
    // The timer starts from now, so the clock is read first; the loop does not refresh it.
    update_time();
    struct event_timeout et;
    event_timeout_init(&et, 10, now);
    for (auto _ : state) {
        struct timeval tv = {3600, 0};
        benchmark::DoNotOptimize(event_timeout_trigger(&et, &tv, ETT_DEFAULT));
    }
}
BENCHMARK(BM_EventTimeoutTrigger);
