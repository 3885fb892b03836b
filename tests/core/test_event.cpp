// Event sets on real socketpairs and pipes: readiness, hang-up, closed
// descriptors, registration order, capacity, both back-ends, signal wake-up.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

#include "capture_log.h"
#include "core/event.h"
#include "core/fdmisc.h"

namespace {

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
        fd[side] = -1;
    }
};

const struct timeval zero_tv = {0, 0};
const struct timeval short_tv = {0, 20000};

using Ctor = struct event_set *(*)(int *, unsigned int);

struct Backend {
    const char *name;
    Ctor init;
};

class EventBackend : public testing::TestWithParam<Backend> {};

TEST_P(EventBackend, ReadableAndWritable)
{
    int maxevents = 4;
    struct event_set *es = GetParam().init(&maxevents, WAITSET_FAST);
    Pair p;
    int cookie_r = 1, cookie_w = 2;

    event_reset(es);
    event_ctl(es, p.fd[0], WAIT_READ, &cookie_r);
    struct event_set_return out[4];
    EXPECT_EQ(event_wait(es, &short_tv, out, 4), 0) << "nothing to read yet: time-out";

    p.send_byte();
    event_reset(es);
    event_ctl(es, p.fd[0], WAIT_READ, &cookie_r);
    ASSERT_EQ(event_wait(es, &zero_tv, out, 4), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_READ);
    EXPECT_EQ(out[0].arg, &cookie_r);

    event_reset(es);
    event_ctl(es, p.fd[1], WAIT_WRITE, &cookie_w);
    ASSERT_EQ(event_wait(es, &zero_tv, out, 4), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_WRITE);
    EXPECT_EQ(out[0].arg, &cookie_w);

    event_reset(es);
    event_ctl(es, p.fd[0], WAIT_READ | WAIT_WRITE, &cookie_r);
    ASSERT_EQ(event_wait(es, &zero_tv, out, 4), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_READ | WAIT_WRITE);
    event_free(es);
}

TEST_P(EventBackend, HangUpIsReadable)
{
    int maxevents = 2;
    struct event_set *es = GetParam().init(&maxevents, WAITSET_FAST);
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    close(pfd[1]);  // writer gone: the reader sees a hang-up (end of file)
    int cookie = 9;
    event_ctl(es, pfd[0], WAIT_READ, &cookie);
    struct event_set_return out[2];
    ASSERT_EQ(event_wait(es, &short_tv, out, 2), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_READ);
    EXPECT_EQ(out[0].arg, &cookie);
    close(pfd[0]);
    event_free(es);
}

INSTANTIATE_TEST_SUITE_P(Both, EventBackend,
                         testing::Values(Backend{"poll", event_set_init}, Backend{"select", se_init}),
                         [](const testing::TestParamInfo<Backend> &info) { return std::string(info.param.name); });

TEST(EventPoll, ResultsInRegistrationOrderUpToOutlen)
{
    int maxevents = 4;
    struct event_set *es = event_set_init(&maxevents, WAITSET_FAST);
    EXPECT_EQ(maxevents, 4);
    Pair a, b, c;
    int ca = 1, cb = 2, cc = 3;
    a.send_byte();
    b.send_byte();
    c.send_byte();
    event_reset(es);
    event_ctl(es, c.fd[0], WAIT_READ, &cc);
    event_ctl(es, a.fd[0], WAIT_READ, &ca);
    event_ctl(es, b.fd[0], WAIT_READ, &cb);
    struct event_set_return out[3];
    ASSERT_EQ(event_wait(es, &zero_tv, out, 3), 3);
    EXPECT_EQ(out[0].arg, &cc);
    EXPECT_EQ(out[1].arg, &ca);
    EXPECT_EQ(out[2].arg, &cb);
    ASSERT_EQ(event_wait(es, &zero_tv, out, 2), 2);
    EXPECT_EQ(out[0].arg, &cc);
    EXPECT_EQ(out[1].arg, &ca);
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
    const bool a_first = a.fd[0] < b.fd[0];
    event_reset(es);
    event_ctl(es, a_first ? b.fd[0] : a.fd[0], WAIT_READ, a_first ? &cb : &ca);
    event_ctl(es, a_first ? a.fd[0] : b.fd[0], WAIT_READ, a_first ? &ca : &cb);
    struct event_set_return out[2];
    ASSERT_EQ(event_wait(es, &zero_tv, out, 2), 2);
    EXPECT_EQ(out[0].arg, a_first ? &ca : &cb) << "lower descriptor first";
    event_free(es);
}

TEST(EventPoll, CapacityDropsTheExtraRegistration)
{
    CaptureLog log(1);
    int maxevents = 4;
    struct event_set *es = event_set_init(&maxevents, WAITSET_FAST);
    Pair p[5];
    int cookies[5];
    for (int i = 0; i < 5; ++i) {
        p[i].send_byte();
        event_ctl(es, p[i].fd[0], WAIT_READ, &cookies[i]);
    }
    EXPECT_EQ(log.count("Error: poll: too many I/O wait events"), 1);
    struct event_set_return out[5];
    ASSERT_EQ(event_wait(es, &zero_tv, out, 5), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(out[i].arg, &cookies[i]);

    event_reset(es);  // all four slots free again
    for (int i = 1; i < 5; ++i)
        event_ctl(es, p[i].fd[0], WAIT_READ, &cookies[i]);
    EXPECT_EQ(log.count("too many I/O wait events"), 1);
    ASSERT_EQ(event_wait(es, &zero_tv, out, 5), 4);
    EXPECT_EQ(out[3].arg, &cookies[4]);
    event_free(es);
}

TEST(EventPoll, PersistentCtlReplacesAndDelKeepsOrder)
{
    int maxevents = 4;
    struct event_set *es = event_set_init(&maxevents, 0);
    Pair a, b, c;
    int c1 = 1, c2 = 2, cb = 3, cc = 4;
    a.send_byte();
    b.send_byte();
    c.send_byte();
    event_ctl(es, a.fd[0], WAIT_WRITE, &c1);
    event_ctl(es, b.fd[0], WAIT_READ, &cb);
    event_ctl(es, c.fd[0], WAIT_READ, &cc);
    event_ctl(es, a.fd[0], WAIT_READ, &c2);  // same descriptor: one entry, new interest and cookie
    struct event_set_return out[4];
    ASSERT_EQ(event_wait(es, &zero_tv, out, 4), 3);
    EXPECT_EQ(out[0].arg, &c2);
    EXPECT_EQ(out[0].rwflags, WAIT_READ);

    event_del(es, a.fd[0]);
    event_del(es, 999);  // not registered: ignored
    ASSERT_EQ(event_wait(es, &zero_tv, out, 4), 2);
    EXPECT_EQ(out[0].arg, &cb);
    EXPECT_EQ(out[1].arg, &cc);

    // Registrations survive the wait.
    ASSERT_EQ(event_wait(es, &zero_tv, out, 4), 2);
    event_free(es);
}

TEST(EventSelect, PersistentInterestFollowsCtl)
{
    int maxevents = 4;
    struct event_set *es = se_init(&maxevents, 0);
    Pair a;
    int ca = 1;
    a.send_byte();
    event_ctl(es, a.fd[0], WAIT_READ | WAIT_WRITE, &ca);
    struct event_set_return out[2];
    ASSERT_EQ(event_wait(es, &zero_tv, out, 2), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_READ | WAIT_WRITE);
    event_ctl(es, a.fd[0], WAIT_WRITE, &ca);  // read interest cleared
    ASSERT_EQ(event_wait(es, &zero_tv, out, 2), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_WRITE);
    ASSERT_EQ(event_wait(es, &zero_tv, out, 2), 1) << "the scalable wait keeps the registrations";
    event_del(es, a.fd[0]);
    EXPECT_EQ(event_wait(es, &zero_tv, out, 2), 0);
    event_free(es);
}

TEST(EventPoll, ClosedDescriptorIsNotReported)
{
    CaptureLog log(1);
    int maxevents = 2;
    struct event_set *es = event_set_init(&maxevents, WAITSET_FAST);
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    close(pfd[0]);
    close(pfd[1]);
    int cookie = 1;
    event_ctl(es, pfd[0], WAIT_READ, &cookie);
    struct event_set_return out[2];
    EXPECT_EQ(event_wait(es, &zero_tv, out, 2), 0);
    EXPECT_TRUE(log.has("Error: poll: unknown revents=0x0020"));
    event_free(es);
}

TEST(EventPoll, NoInterestReportsOnlyHangUp)
{
    int maxevents = 2;
    struct event_set *es = event_set_init(&maxevents, WAITSET_FAST);
    Pair p;
    int cookie = 1;
    p.send_byte();
    event_ctl(es, p.fd[0], 0, &cookie);
    struct event_set_return out[2];
    EXPECT_EQ(event_wait(es, &zero_tv, out, 2), 0) << "readable, but no interest";
    p.close_side(1);
    event_reset(es);
    event_ctl(es, p.fd[0], 0, &cookie);
    ASSERT_EQ(event_wait(es, &zero_tv, out, 2), 1);
    EXPECT_EQ(out[0].rwflags, WAIT_READ);
    event_free(es);
}

TEST(EventPoll, EmptySetWaitsTheTimeout)
{
    int maxevents = 1;
    struct event_set *es = event_set_init(&maxevents, WAITSET_FAST);
    struct event_set_return out[1];
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    EXPECT_EQ(event_wait(es, &short_tv, out, 1), 0);
    gettimeofday(&after, nullptr);
    EXPECT_GE((after.tv_sec - before.tv_sec) * 1000000 + (after.tv_usec - before.tv_usec), 19000);
    event_free(es);
    event_free(nullptr);
}

TEST(EventSelect, DescriptorBeyondTheSetIsRefused)
{
    CaptureLog log(1);
    int maxevents = 100000;
    struct event_set *es = se_init(&maxevents, WAITSET_FAST);
    EXPECT_EQ(maxevents, FD_SETSIZE) << "callers read the cap back";
    int cookie = 1;
    event_ctl(es, FD_SETSIZE, WAIT_READ, &cookie);
    EXPECT_TRUE(log.has("Error: select: too many I/O wait events, fd=" + std::to_string(FD_SETSIZE) +
                        " cap=" + std::to_string(FD_SETSIZE)));
    event_ctl(es, -1, WAIT_READ, &cookie);
    EXPECT_EQ(log.count("Error: select: too many I/O wait events"), 2);
    struct event_set_return out[1];
    EXPECT_EQ(event_wait(es, &zero_tv, out, 1), 0);
    event_free(es);

    es = se_init(&maxevents, 0);
    event_del(es, FD_SETSIZE + 5);
    EXPECT_TRUE(log.has("Error: select/se_del: too many I/O wait events"));
    event_free(es);
}

TEST(EventTimeout, MillisecondConversion)
{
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
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            int n = 2;
            struct event_set *es = event_set_init(&n, 0);
            event_reset(es);
        },
        testing::ExitedWithCode(1), "Assertion failed at");
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            int n = 2;
            struct event_set *es = event_set_init(&n, WAITSET_FAST);
            event_del(es, 0);
        },
        testing::ExitedWithCode(1), "Assertion failed at");
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            int n = 0;
            event_set_init(&n, WAITSET_FAST);
        },
        testing::ExitedWithCode(1), "Assertion failed at");
}

// A signal that arrives before the wait (after the loop last looked at its
// pending-signal word) ends the wait at once instead of at the time-out.
volatile sig_atomic_t got_signal = 0;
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

    for (Ctor init : {Ctor(event_set_init), Ctor(se_init)}) {
        int maxevents = 2;
        struct event_set *es = init(&maxevents, WAITSET_FAST);
        Pair p;
        int cookie = 1;
        got_signal = 0;
        raise(SIGUSR1);
        ASSERT_EQ(got_signal, 1);
        event_reset(es);
        event_ctl(es, p.fd[0], WAIT_READ, &cookie);
        struct event_set_return out[2];
        const struct timeval long_tv = {20, 0};
        errno = 0;
        EXPECT_EQ(event_wait(es, &long_tv, out, 2), -1);
        EXPECT_EQ(errno, EINTR);

        // The wake-up is consumed: the next wait times out normally.
        event_reset(es);
        event_ctl(es, p.fd[0], WAIT_READ, &cookie);
        EXPECT_EQ(event_wait(es, &short_tv, out, 2), 0);

        // With a ready descriptor the results come back as usual.
        p.send_byte();
        raise(SIGUSR1);
        event_reset(es);
        event_ctl(es, p.fd[0], WAIT_READ, &cookie);
        ASSERT_EQ(event_wait(es, &long_tv, out, 2), 1);
        EXPECT_EQ(out[0].arg, &cookie);
        event_free(es);
    }
    signal(SIGUSR1, SIG_DFL);
}

TEST(FdFlags, NonblockAndCloexec)
{
    Pair p;
    set_nonblock(p.fd[0]);
    EXPECT_TRUE(fcntl(p.fd[0], F_GETFL) & O_NONBLOCK);
    char c;
    EXPECT_EQ(read(p.fd[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    set_cloexec(p.fd[0]);
    EXPECT_TRUE(fcntl(p.fd[0], F_GETFD) & FD_CLOEXEC);
}

TEST(FdFlagsDeath, ClosedDescriptorIsFatal)
{
    EXPECT_EXIT((fatal_to_stderr(), set_nonblock(1000)), testing::ExitedWithCode(1),
                "Set socket to non-blocking mode failed");
    EXPECT_EXIT((fatal_to_stderr(), set_cloexec(1000)), testing::ExitedWithCode(1),
                "Set FD_CLOEXEC flag on file descriptor failed");
}

}  // namespace
