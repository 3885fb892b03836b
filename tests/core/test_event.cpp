// Event sets on real socketpairs and pipes: readiness, hang-up, closed
// descriptors, registration order, capacity, each back-end in each of its
// modes, signal wake-up.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

#include "capture_log.h"
#include "core/event.h"
#include "core/fdmisc.h"
#if defined(__linux__)
#include "core/linux/event_epoll.h"
#endif

namespace {

// Two connected stream sockets, closed by the destructor. A byte written on one side makes the
// other readable; by default side 1 writes and side 0 is watched.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void send_byte(int side = 1) const { ASSERT_EQ(write(fd[side], "x", 1), 1); }
    void close_side(int side)
    {
        close(fd[side]);
        // The -1 keeps the destructor from closing this number again, when it may already belong
        // to another descriptor.
        fd[side] = -1;
    }
};

// A zero time-out only asks what is ready now. The 20 ms one is for tests that expect nothing to
// happen, or something that may take a moment.
const struct timeval zero_tv = {0, 0};
const struct timeval short_tv = {0, 20000};

using Ctor = struct event_set *(*)(int *, unsigned int);

// A back-end in one mode. Tests of what every back-end must do run against
// each; tests of what only some do name theirs.
struct Backend {
    const char *name;
    Ctor init;
    unsigned int flags;     // WAITSET_FAST or 0
    const char *err;   // prefix of the back-end's error lines
    // When false, tests may check which results came but not their positions, so they search with
    // has_arg.
    bool ordered;      // results in registration order
};

const Backend kPollFast{"PollFast", po_init, WAITSET_FAST, "Error: poll:", true};
const Backend kPollPersistent{"PollPersistent", po_init, 0, "Error: poll:", true};
const Backend kSelectFast{"SelectFast", se_init, WAITSET_FAST, "Error: select:", false};
const Backend kSelectPersistent{"SelectPersistent", se_init, 0, "Error: select:", false};
#if defined(__linux__)
const Backend kEpoll{"Epoll", ep_init, 0, "Error: epoll:", false};
#endif

// A set under test: begin() forgets what the test registered, by a reset
// in fast mode and by deleting each descriptor in persistent mode.
struct Set {
    struct event_set *es = nullptr;
    bool fast;
    // Filled by ctl alone. Tests that call event_ctl on es directly must also remove those
    // registrations themselves, because begin does not know of them.
    std::vector<int> fds;
    Set(const Backend &b, int maxevents) : fast(b.flags & WAITSET_FAST)
    {
        es = b.init(&maxevents, b.flags);
        EXPECT_NE(es, nullptr) << b.name;
    }
    ~Set() { event_free(es); }
    // Call this while the descriptors are still open and before registering again. The two modes
    // need different calls, as the death test below shows for misuse: a reset on a persistent set
    // and a delete on a fast set both fail an assertion.
    void begin()
    {
        if (fast)
            event_reset(es);
        else
            for (int fd : fds)
                event_del(es, fd);
        fds.clear();
    }
    void ctl(int fd, unsigned int rwflags, void *arg)
    {
        fds.push_back(fd);
        event_ctl(es, fd, rwflags, arg);
    }
    int wait(struct event_set_return *out, int outlen, const struct timeval &tv = zero_tv)
    {
        return event_wait(es, &tv, out, outlen);
    }
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Backend. Without
// it a failing parameter would be printed as raw bytes.
void PrintTo(const Backend &b, std::ostream *os) { *os << b.name; }

// Becomes part of the test name, so each name in the table must be unique and made of letters,
// digits or underscores.
std::string backend_name(const testing::TestParamInfo<Backend> &info) { return info.param.name; }

// Searches by cookie because not every back-end keeps registration order. The first entry with
// that cookie decides, and its flags must match exactly: a read result does not satisfy a search
// for read and write.
bool has_arg(const struct event_set_return *out, int n, void *arg, unsigned int rwflags)
{
    for (int i = 0; i < n; ++i)
        if (out[i].arg == arg)
            return out[i].rwflags == rwflags;
    return false;
}

class EventBackend : public testing::TestWithParam<Backend> {};

TEST_P(EventBackend, ReadableAndWritable)
{
    Set s(GetParam(), 4);
    Pair p;
    int cookie_r = 1, cookie_w = 2;

    s.begin();
    s.ctl(p.fd[0], WAIT_READ, &cookie_r);
    struct event_set_return out[4];
    EXPECT_EQ(s.wait(out, 4, short_tv), 0) << "nothing to read yet: time-out";

    p.send_byte();
    s.begin();
    s.ctl(p.fd[0], WAIT_READ, &cookie_r);
    ASSERT_EQ(s.wait(out, 4), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_READ);
    EXPECT_EQ(out[0].arg, &cookie_r);

    // The byte sent earlier is still unread, so fd[0] would be reported again if begin had left it
    // registered. A count of exactly 1 shows that it is gone.
    s.begin();
    s.ctl(p.fd[1], WAIT_WRITE, &cookie_w);
    ASSERT_EQ(s.wait(out, 4), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_WRITE);
    EXPECT_EQ(out[0].arg, &cookie_w);

    s.begin();
    s.ctl(p.fd[0], WAIT_READ | WAIT_WRITE, &cookie_r);
    ASSERT_EQ(s.wait(out, 4), 1);
    // Both conditions of one descriptor come back in a single entry, not as two results.
    EXPECT_EQ(out[0].rwflags, WAIT_READ | WAIT_WRITE);
}

TEST_P(EventBackend, HangUpIsReadable)
{
    Set s(GetParam(), 2);
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    close(pfd[1]);  // writer gone: the reader sees a hang-up (end of file)
    int cookie = 9;
    s.ctl(pfd[0], WAIT_READ, &cookie);
    struct event_set_return out[2];
    ASSERT_EQ(s.wait(out, 2, short_tv), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_READ);
    EXPECT_EQ(out[0].arg, &cookie);
    s.begin();
    close(pfd[0]);
}

TEST_P(EventBackend, ResultsUpToOutlen)
{
    Set s(GetParam(), 4);
    Pair a, b, c;
    int ca = 1, cb = 2, cc = 3;
    a.send_byte();
    b.send_byte();
    c.send_byte();
    // The pairs were opened as a, b, c but are registered as c, a, b, so a back-end that returned
    // descriptor order or creation order would fail the ordered checks below.
    s.ctl(c.fd[0], WAIT_READ, &cc);
    s.ctl(a.fd[0], WAIT_READ, &ca);
    s.ctl(b.fd[0], WAIT_READ, &cb);
    struct event_set_return out[3];
    ASSERT_EQ(s.wait(out, 3), 3);
    EXPECT_TRUE(has_arg(out, 3, &ca, WAIT_READ) && has_arg(out, 3, &cb, WAIT_READ) && has_arg(out, 3, &cc, WAIT_READ));
    // The bytes were never read, so all three sockets are still ready, and the short array alone
    // limits the result to two.
    ASSERT_EQ(s.wait(out, 2), 2);
    if (GetParam().ordered) {
        EXPECT_EQ(out[0].arg, &cc);
        EXPECT_EQ(out[1].arg, &ca);
    }
    EXPECT_NE(out[0].arg, out[1].arg);
}

TEST_P(EventBackend, EmptySetWaitsTheTimeout)
{
    Set s(GetParam(), 1);
    struct event_set_return out[1];
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    EXPECT_EQ(s.wait(out, 1, short_tv), 0);
    gettimeofday(&after, nullptr);
    // Asks for 19 ms although the time-out is 20 ms, which leaves room for small differences
    // between the wall clock and the timer behind the wait.
    EXPECT_GE((after.tv_sec - before.tv_sec) * 1000000 + (after.tv_usec - before.tv_usec), 19000);
    event_free(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Each, EventBackend,
                         testing::Values(kPollFast, kPollPersistent, kSelectFast, kSelectPersistent
#if defined(__linux__)
                                         ,
                                         kEpoll
#endif
                                         ),
                         backend_name);

// What poll and epoll share: a bound on the registrations, errors and
// hang-ups reported as readable.
class EventCounted : public testing::TestWithParam<Backend> {};

TEST_P(EventCounted, CapacityDropsTheExtraRegistration)
{
    CaptureLog log(1);
    Set s(GetParam(), 4);
    Pair p[5];
    int cookies[5];
    for (int i = 0; i < 5; ++i) {
        p[i].send_byte();
        // All five sockets are readable, but the set holds four. The fifth call logs one error and
        // registers nothing, so the wait returns 4 although the array has room for 5.
        s.ctl(p[i].fd[0], WAIT_READ, &cookies[i]);
    }
    EXPECT_EQ(log.count(std::string(GetParam().err) + " too many I/O wait events"), 1);
    struct event_set_return out[5];
    ASSERT_EQ(s.wait(out, 5), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(has_arg(out, 4, &cookies[i], WAIT_READ)) << i;

    s.begin();  // all four slots free again
    for (int i = 1; i < 5; ++i)
        s.ctl(p[i].fd[0], WAIT_READ, &cookies[i]);
    // Still the one message from the first round: the four new registrations fitted, so begin
    // really gave every slot back. In persistent mode begin also deletes the fifth descriptor,
    // which was never registered, and that is harmless.
    EXPECT_EQ(log.count("too many I/O wait events"), 1);
    ASSERT_EQ(s.wait(out, 5), 4);
    EXPECT_TRUE(has_arg(out, 4, &cookies[4], WAIT_READ));
    if (GetParam().ordered) {
        EXPECT_EQ(out[3].arg, &cookies[4]);
    }
}

TEST_P(EventCounted, NoInterestReportsOnlyHangUp)
{
    Set s(GetParam(), 2);
    Pair p;
    int cookie = 1;
    p.send_byte();
    s.ctl(p.fd[0], 0, &cookie);
    struct event_set_return out[2];
    EXPECT_EQ(s.wait(out, 2), 0) << "readable, but no interest";
    // A closed peer is reported by the kernel even when no interest was asked for. The back-ends
    // pass it on as WAIT_READ, so a caller learns of it by reading.
    p.close_side(1);
    s.begin();
    s.ctl(p.fd[0], 0, &cookie);
    ASSERT_EQ(s.wait(out, 2), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_READ);
}

TEST_P(EventCounted, ClosedDescriptorIsNotReported)
{
    CaptureLog log(1);
    Set s(GetParam(), 2);
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    close(pfd[0]);
    close(pfd[1]);
    int cookie = 1;
    s.ctl(pfd[0], WAIT_READ, &cookie);
    struct event_set_return out[2];
    EXPECT_EQ(s.wait(out, 2), 0);
    // Checked after the wait because the back-ends notice at different times: epoll refuses the
    // descriptor when it is registered, while poll accepts it and complains about the returned
    // events.
    EXPECT_TRUE(log.has(GetParam().err)) << "the refused registration is logged";
}

INSTANTIATE_TEST_SUITE_P(PollAndEpoll, EventCounted,
                         testing::Values(kPollFast, kPollPersistent
#if defined(__linux__)
                                         ,
                                         kEpoll
#endif
                                         ),
                         backend_name);

TEST(EventPoll, ClosedDescriptorGivesPollNval)
{
    CaptureLog log(1);
    int maxevents = 2;
    struct event_set *es = po_init(&maxevents, WAITSET_FAST);
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    close(pfd[0]);
    close(pfd[1]);
    int cookie = 1;
    event_ctl(es, pfd[0], WAIT_READ, &cookie);
    struct event_set_return out[2];
    EXPECT_EQ(event_wait(es, &zero_tv, out, 2), 0);
    // 0x0020 is POLLNVAL, which poll sets for a descriptor that is not open. It is logged and left
    // out of the results, so the count above is 0.
    EXPECT_TRUE(log.has("Error: poll: unknown revents=0x0020"));
    event_free(es);
}

TEST(EventSelect, ResultsInDescriptorOrder)
{
    int maxevents = 4;
    struct event_set *es = se_init(&maxevents, WAITSET_FAST);
    Pair a, b;
    int ca = 1, cb = 2;
    a.send_byte();
    b.send_byte();
    // Which pair has the lower number is not assumed. The higher one is registered first, so that
    // descriptor order and registration order differ and the check shows which of them select
    // follows.
    const bool a_first = a.fd[0] < b.fd[0];
    event_reset(es);
    event_ctl(es, a_first ? b.fd[0] : a.fd[0], WAIT_READ, a_first ? &cb : &ca);
    event_ctl(es, a_first ? a.fd[0] : b.fd[0], WAIT_READ, a_first ? &ca : &cb);
    struct event_set_return out[2];
    ASSERT_EQ(event_wait(es, &zero_tv, out, 2), 2);
    EXPECT_EQ(out[0].arg, a_first ? &ca : &cb) << "lower descriptor first";
    event_free(es);
}

// Persistent sets, as the TCP server keeps one: registrations survive the
// wait, ctl replaces interest and cookie, del removes.
class EventPersistent : public testing::TestWithParam<Backend> {};

TEST_P(EventPersistent, CtlReplacesAndDelRemoves)
{
    Set s(GetParam(), 4);
    Pair a, b, c;
    int c1 = 1, c2 = 2, cb = 3, cc = 4;
    a.send_byte();
    b.send_byte();
    c.send_byte();
    event_ctl(s.es, a.fd[0], WAIT_WRITE, &c1);
    event_ctl(s.es, b.fd[0], WAIT_READ, &cb);
    event_ctl(s.es, c.fd[0], WAIT_READ, &cc);
    event_ctl(s.es, a.fd[0], WAIT_READ, &c2);  // same descriptor: one entry, new interest and cookie
    struct event_set_return out[4];
    // Three and not four: the second event_ctl for a changed its entry. As fd[0] of a is also
    // writable, a leftover first registration would have been reported with c1.
    ASSERT_EQ(s.wait(out, 4), 3);
    EXPECT_TRUE(has_arg(out, 3, &c2, WAIT_READ));
    EXPECT_FALSE(has_arg(out, 3, &c1, WAIT_WRITE));
    if (GetParam().ordered) {
        // Replacing keeps the entry's place: a was registered first and is still reported first.
        EXPECT_EQ(out[0].arg, &c2);
    }

    event_ctl(s.es, a.fd[0], WAIT_READ, &c1);  // new cookie, same interest
    ASSERT_EQ(s.wait(out, 4), 3);
    EXPECT_TRUE(has_arg(out, 3, &c1, WAIT_READ));

    // Deleting the first entry must close the gap without reordering the rest, so b and c follow
    // in their old order where order is promised.
    event_del(s.es, a.fd[0]);
    event_del(s.es, 999);  // not registered: ignored
    ASSERT_EQ(s.wait(out, 4), 2);
    EXPECT_TRUE(has_arg(out, 2, &cb, WAIT_READ) && has_arg(out, 2, &cc, WAIT_READ));
    if (GetParam().ordered) {
        EXPECT_EQ(out[0].arg, &cb);
        EXPECT_EQ(out[1].arg, &cc);
    }

    // Registrations survive the wait; a deleted descriptor can come back.
    ASSERT_EQ(s.wait(out, 4), 2);
    event_ctl(s.es, a.fd[0], WAIT_READ, &c2);
    ASSERT_EQ(s.wait(out, 4), 3);
    EXPECT_TRUE(has_arg(out, 3, &c2, WAIT_READ));
}

TEST_P(EventPersistent, InterestFollowsCtl)
{
    Set s(GetParam(), 4);
    Pair a;
    int ca = 1;
    a.send_byte();
    event_ctl(s.es, a.fd[0], WAIT_READ | WAIT_WRITE, &ca);
    struct event_set_return out[2];
    ASSERT_EQ(s.wait(out, 2), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_READ | WAIT_WRITE);
    event_ctl(s.es, a.fd[0], WAIT_WRITE, &ca);  // read interest cleared
    ASSERT_EQ(s.wait(out, 2), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_WRITE);
    ASSERT_EQ(s.wait(out, 2), 1) << "the wait keeps the registrations";
    event_ctl(s.es, a.fd[0], WAIT_READ, &ca);
    ASSERT_EQ(s.wait(out, 2), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_READ);
    event_del(s.es, a.fd[0]);
    EXPECT_EQ(s.wait(out, 2), 0);
}

// The TCP server deletes a client's socket when it closes it; the next
// client may get the same descriptor number, before or after the delete.
TEST_P(EventPersistent, DescriptorNumberUsedAgain)
{
    Set s(GetParam(), 4);
    int old_cookie = 1, new_cookie = 2;
    struct event_set_return out[2];
    for (const bool del_first : {true, false}) {
        // Made with new so that its sockets can be closed in the middle of the loop body, before
        // or after the delete, depending on the pass.
        auto *a = new Pair;
        const int fd = a->fd[0];
        event_ctl(s.es, fd, WAIT_READ, &old_cookie);
        if (del_first)
            event_del(s.es, fd);
        delete a;  // closes fd
        if (!del_first)
            event_del(s.es, fd);  // already closed
        Pair b;
        // Makes sure that the new socket sits behind the old number. If b happened to get that
        // number itself, dup2 just returns it.
        const int moved = dup2(b.fd[0], fd);  // a new socket behind the old number
        ASSERT_EQ(moved, fd);
        event_ctl(s.es, fd, WAIT_READ, &new_cookie);
        EXPECT_EQ(s.wait(out, 2), 0) << "nothing to read on the new socket";
        b.send_byte();
        ASSERT_EQ(s.wait(out, 2), 1);
        // A stale entry from the first socket would show up here as old_cookie.
        EXPECT_EQ(out[0].arg, &new_cookie);
        event_del(s.es, fd);
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Each, EventPersistent,
                         testing::Values(kPollPersistent, kSelectPersistent
#if defined(__linux__)
                                         ,
                                         kEpoll
#endif
                                         ),
                         backend_name);

#if defined(__linux__)
TEST(EventEpoll, BuiltForPersistentSetsOnly)
{
    CaptureLog log(11);
    int n = 8;
    struct event_set *es = event_set_init(&n, 0);
    EXPECT_TRUE(log.has("EP_INIT maxevents=8 flags=0x00000000"));
    EXPECT_EQ(n, 8);
    event_free(es);
    es = event_set_init(&n, WAITSET_FAST);
    EXPECT_TRUE(log.has("PO_INIT maxevents=8 flags=0x00000002")) << "a fast set falls back to poll";
    event_free(es);
    // ep_init refuses a fast set by returning null, without ending the process. That result is
    // what makes a fallback to poll possible.
    EXPECT_EQ(ep_init(&n, WAITSET_FAST | WAITSET_SHAPER), nullptr);
}

// A registration closed behind the set's back with another interest asked
// for its number: the kernel has forgotten it, the set registers anew.
TEST(EventEpoll, ClosedWithoutDeleteAndRegisteredWithNewInterest)
{
    int n = 4;
    struct event_set *es = ep_init(&n, 0);
    int old_cookie = 1, new_cookie = 2;
    auto *a = new Pair;
    const int fd = a->fd[0];
    event_ctl(es, fd, WAIT_READ, &old_cookie);
    // This closes the last reference to the socket, and the kernel then drops it from the epoll
    // set by itself, while the set's own table still lists the number with read interest.
    delete a;
    Pair b;
    ASSERT_EQ(dup2(b.fd[0], fd), fd);
    // Changing the entry in the kernel would fail with ENOENT, because the socket now behind this
    // number was never added. The set has to add it afresh, with the new interest and cookie.
    event_ctl(es, fd, WAIT_WRITE, &new_cookie);
    struct event_set_return out[2];
    ASSERT_EQ(event_wait(es, &zero_tv, out, 2), 1);
    EXPECT_EQ(out[0].arg, &new_cookie);
    EXPECT_EQ(out[0].rwflags, WAIT_WRITE);
    event_del(es, fd);
    close(fd);
    event_free(es);
}

// Descriptor numbers far above the set's size, as a server with many
// clients has; the table that tracks them grows as needed.
TEST(EventEpoll, HighDescriptorNumbers)
{
    struct rlimit saved, rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rl = saved;
    // Descriptor 2900 needs a limit above 2900. A process may raise its soft limit up to the hard
    // one without privileges; if the hard limit is too low, the test is skipped.
    if (rl.rlim_cur < 3000 && rl.rlim_max >= 3000) {
        rl.rlim_cur = 3000;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    if (rl.rlim_cur < 3000)
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    // A size of 2 bounds the number of registrations, not the descriptor numbers, so number 2900
    // must be accepted.
    int n = 2;
    struct event_set *es = ep_init(&n, 0);
    Pair p;
    const int high = 2900;
    ASSERT_EQ(dup2(p.fd[0], high), high);
    int cookie = 7;
    event_ctl(es, high, WAIT_READ, &cookie);
    p.send_byte();
    struct event_set_return out[2];
    ASSERT_EQ(event_wait(es, &zero_tv, out, 2), 1);
    EXPECT_EQ(out[0].arg, &cookie);
    event_del(es, high);
    close(high);
    event_free(es);
    setrlimit(RLIMIT_NOFILE, &saved);
}
#endif

TEST(EventSelect, DescriptorBeyondTheSetIsRefused)
{
    CaptureLog log(1);
    int maxevents = 100000;
    struct event_set *es = se_init(&maxevents, WAITSET_FAST);
    EXPECT_EQ(maxevents, FD_SETSIZE) << "callers read the cap back";
    int cookie = 1;
    // Valid numbers end at FD_SETSIZE - 1. An fd_set is a fixed array of bits, and setting one
    // outside it would overwrite other memory, so this number and the negative one below are
    // refused with a log line.
    event_ctl(es, FD_SETSIZE, WAIT_READ, &cookie);
    EXPECT_TRUE(log.has("Error: select: too many I/O wait events, fd=" + std::to_string(FD_SETSIZE) +
                        " cap=" + std::to_string(FD_SETSIZE)));
    event_ctl(es, -1, WAIT_READ, &cookie);
    EXPECT_EQ(log.count("Error: select: too many I/O wait events"), 2);
    struct event_set_return out[1];
    EXPECT_EQ(event_wait(es, &zero_tv, out, 1), 0);
    event_free(es);

    // A persistent set, because deleting is not meant for fast ones. The delete has its own range
    // check and its own message.
    es = se_init(&maxevents, 0);
    event_del(es, FD_SETSIZE + 5);
    EXPECT_TRUE(log.has("Error: select/se_del: too many I/O wait events"));
    event_free(es);
}

// A rest timer in an event set: reported once its time is up and not before,
// taken once, and never reported when disarmed before its time.
TEST(EventTimer, ReadableOnceItsTimeIsUp)
{
    const int fd = event_timer_new();
    ASSERT_GE(fd, 0);
    int maxevents = 1;
    struct event_set *es = event_set_init(&maxevents, WAITSET_FAST);
    struct event_set_return esr;
    // Fast sets are rebuilt before every wait, hence the reset and the new registration. The time
    // is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    auto wait_ms = [&](int ms) {
        event_reset(es);
        event_ctl(es, fd, WAIT_READ, nullptr);
        const struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        return event_wait(es, &tv, &esr, 1);
    };
    EXPECT_EQ(wait_ms(0), 0);
    EXPECT_FALSE(event_timer_expired(fd));

    ASSERT_TRUE(event_timer_arm(fd, 1));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_ms(5000), 1);
    // The start is read after the timer was armed, so the measured time can fall slightly short of
    // a full second; 950 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_TRUE(event_timer_expired(fd));
    // The first call took the expiry, so the second finds none, and the descriptor is no longer
    // readable in the wait that follows.
    EXPECT_FALSE(event_timer_expired(fd));
    EXPECT_EQ(wait_ms(0), 0);

    ASSERT_TRUE(event_timer_arm(fd, 1));
    // Arming with 0 seconds disarms. The wait below lasts 1500 ms, longer than the 1 second first
    // asked for, so a timer still running would be seen.
    ASSERT_TRUE(event_timer_arm(fd, 0));
    EXPECT_EQ(wait_ms(1500), 0);
    EXPECT_FALSE(event_timer_expired(fd));
    event_free(es);
    close(fd);
}

TEST(EventTimeout, MillisecondConversion)
{
    // Rounds to the nearest millisecond, but never turns a non-zero time into 0, which would make
    // a waiting loop spin: 400 us gives 1, 1499 us gives 1 and 1500 us gives 2. In the row with 2
    // s, 999600 us rounds up to 1000 ms, for 3000 in all.
    const struct {
        long sec, usec;
        int ms;
    } cases[] = {{0, 0, 0}, {0, 1, 1}, {0, 400, 1}, {0, 1499, 1}, {0, 1500, 2}, {2, 999600, 3000}, {5, 0, 5000}};
    for (const auto &c : cases) {
        const struct timeval tv = {c.sec, c.usec};
        EXPECT_EQ(tv_to_ms_timeout(&tv), c.ms) << c.sec << " s " << c.usec << " us";
    }
}

TEST(EventDeath, ModeMisuseAndCapacityAssert)
{
    // Three misuses that must stop the program: a reset on a persistent set, a delete on a fast
    // set and a capacity of 0. They are tried through the poll back-end and through the general
    // constructor.
    for (Ctor init : {Ctor(po_init), Ctor(event_set_init)}) {
        EXPECT_EXIT(
            {
                fatal_to_stderr();
                int n = 2;
                struct event_set *es = init(&n, 0);
                event_reset(es);
            },
            testing::ExitedWithCode(1), "Assertion failed at");
        EXPECT_EXIT(
            {
                fatal_to_stderr();
                int n = 2;
                struct event_set *es = init(&n, WAITSET_FAST);
                event_del(es, 0);
            },
            testing::ExitedWithCode(1), "Assertion failed at");
        EXPECT_EXIT(
            {
                fatal_to_stderr();
                int n = 0;
                init(&n, 0);
            },
            testing::ExitedWithCode(1), "Assertion failed at");
    }
}

// A signal that arrives before the wait (after the loop last looked at its
// pending-signal word) ends the wait at once instead of at the time-out.
volatile sig_atomic_t got_signal = 0;
// Runs in signal context, so it does no more than set a flag of the type meant for that and leave
// a wake-up for the next wait.
void on_usr1(int)
{
    got_signal = 1;
    event_signal_wakeup();
}

TEST(EventSignal, SignalBeforeTheWaitEndsIt)
{
    event_signal_wakeup_init();
    event_signal_wakeup_init();  // once per process
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

    for (const Backend &b : {kPollFast, kSelectFast, kPollPersistent
#if defined(__linux__)
                             ,
                             kEpoll
#endif
         }) {
        Set s(b, 2);
        Pair p;
        int cookie = 1;
        got_signal = 0;
        // raise returns only after the handler has run, so the signal is certain to come before
        // the wait, which could not be arranged reliably from another process.
        raise(SIGUSR1);
        ASSERT_EQ(got_signal, 1);
        s.begin();
        s.ctl(p.fd[0], WAIT_READ, &cookie);
        struct event_set_return out[2];
        // Long enough to tell the outcomes apart: a lost wake-up would end in a time-out with
        // result 0 after 20 seconds, where -1 with EINTR is expected at once.
        const struct timeval long_tv = {20, 0};
        errno = 0;
        EXPECT_EQ(s.wait(out, 2, long_tv), -1) << b.name;
        EXPECT_EQ(errno, EINTR);

        // The wake-up is consumed: the next wait times out normally.
        s.begin();
        s.ctl(p.fd[0], WAIT_READ, &cookie);
        EXPECT_EQ(s.wait(out, 2, short_tv), 0) << b.name;

        // With a ready descriptor the results come back as usual.
        p.send_byte();
        // The signal and the readable socket are both pending. The ready descriptor wins: the wait
        // returns 1, not -1, so a signal does not hide input.
        raise(SIGUSR1);
        s.begin();
        s.ctl(p.fd[0], WAIT_READ, &cookie);
        ASSERT_EQ(s.wait(out, 2, long_tv), 1) << b.name;
        EXPECT_EQ(out[0].arg, &cookie);
        // p is declared after s and is therefore destroyed first. Removing the registration here
        // keeps a persistent set from holding a closed descriptor.
        s.begin();
    }
    signal(SIGUSR1, SIG_DFL);
}

TEST(FdFlags, NonblockAndCloexec)
{
    Pair p;
    set_nonblock(p.fd[0]);
    EXPECT_TRUE(fcntl(p.fd[0], F_GETFL) & O_NONBLOCK);
    char c;
    // Nothing was sent, so on a blocking socket this read would hang the test. EAGAIN shows that
    // the flag took effect.
    EXPECT_EQ(read(p.fd[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    set_cloexec(p.fd[0]);
    EXPECT_TRUE(fcntl(p.fd[0], F_GETFD) & FD_CLOEXEC);
}

TEST(FdFlagsDeath, ClosedDescriptorIsFatal)
{
    // Relies on number 1000 not being open in the child, so that fcntl fails. Both helpers treat
    // this as fatal instead of returning an error.
    EXPECT_EXIT((fatal_to_stderr(), set_nonblock(1000)), testing::ExitedWithCode(1),
                "Set socket to non-blocking mode failed");
    EXPECT_EXIT((fatal_to_stderr(), set_cloexec(1000)), testing::ExitedWithCode(1),
                "Set FD_CLOEXEC flag on file descriptor failed");
}

}  // namespace
