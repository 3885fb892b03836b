// Persistent event sets as the TCP server keeps one: many idle registered
// descriptors and one ready. A wait, a change of one descriptor's interest,
// and a client leaving and another coming, for the poll and epoll back-ends
// at 10, 1,000 and 10,000 registrations.
#include <benchmark/benchmark.h>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "core/event.h"
#include "core/linux/event_epoll.h"

namespace {

using Ctor = struct event_set *(*)(int *, unsigned int);

// n idle descriptors (eventfds at zero) and a last one that is readable.
struct Idle {
    std::vector<int> fds;
    struct event_set *es = nullptr;
    bool ok = true;
    Idle(Ctor init, int n)
    {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        for (int i = 0; i <= n; ++i) {
            const int fd = eventfd(i == n ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (fd < 0) {
                ok = false;
                return;
            }
            fds.push_back(fd);
        }
        int maxevents = n + 1;
        es = init(&maxevents, 0);
        for (int fd : fds)
            event_ctl(es, fd, WAIT_READ, (void *)(uintptr_t)(fd + 16));
    }
    ~Idle()
    {
        event_free(es);
        for (int fd : fds)
            close(fd);
    }
};

void wait_one_ready(benchmark::State &state, Ctor init)
{
    Idle set(init, (int)state.range(0));
    if (!set.ok) {
        state.SkipWithError("descriptor limit");
        return;
    }
    const struct timeval tv = {0, 0};
    struct event_set_return out[64];
    for (auto _ : state) {
        if (event_wait(set.es, &tv, out, 64) != 1)
            state.SkipWithError("expected one ready descriptor");
    }
}

// One client's socket switches between read and write interest, as it does
// when its deferred queue fills and drains.
void ctl_change(benchmark::State &state, Ctor init)
{
    Idle set(init, (int)state.range(0));
    if (!set.ok) {
        state.SkipWithError("descriptor limit");
        return;
    }
    const int fd = set.fds[set.fds.size() / 2];
    bool write = false;
    for (auto _ : state) {
        write = !write;
        event_ctl(set.es, fd, write ? WAIT_WRITE : WAIT_READ, (void *)(uintptr_t)(fd + 16));
    }
}

// A client leaves (its socket is deleted) and another takes its place.
void del_add(benchmark::State &state, Ctor init)
{
    Idle set(init, (int)state.range(0));
    if (!set.ok) {
        state.SkipWithError("descriptor limit");
        return;
    }
    const int fd = set.fds[set.fds.size() / 2];
    for (auto _ : state) {
        event_del(set.es, fd);
        event_ctl(set.es, fd, WAIT_READ, (void *)(uintptr_t)(fd + 16));
    }
}

} // namespace

BENCHMARK_CAPTURE(wait_one_ready, poll, po_init)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(wait_one_ready, epoll, ep_init)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(ctl_change, poll, po_init)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(ctl_change, epoll, ep_init)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(del_add, poll, po_init)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(del_add, epoll, ep_init)->Arg(10)->Arg(1000)->Arg(10000);
