// The link's send batch: runs of equal-sized datagrams as one segmentation
// send each, all in one call; a send taken in part keeps the rest in order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/udp.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/otime.h"
#include "net/linux/udp_batch.h"

namespace {

struct Sent {
    std::string to;
    std::vector<uint8_t> bytes;
    int segment; // UDP_SEGMENT size, 0 without
    int call;    // the call that carried it, from 1
    int mode;    // the socket's path-MTU mode during that call
};

// A stand-in for sendmmsg: records what each call offered and takes what the
// script of the test says (a count of messages, or -1 with an errno).
std::vector<Sent> g_sent;
std::vector<std::pair<int, int>> g_script; // (messages taken or -1, errno)
int g_calls = 0;
int g_mode = IP_PMTUDISC_WANT;  // as the stand-in for setsockopt leaves it

int fake_pmtudisc(int, int mode)
{
    g_mode = mode;
    return 0;
}

// A stand-in for the route question: by destination port, 1 (its MTU is
// locked), 0 (not) or -1 (no answer); 0 for any other. Counts the questions.
std::map<int, int> g_locked;
int g_questions = 0;

int fake_route_locked(int, const struct sockaddr_in *to)
{
    ++g_questions;
    const auto it = g_locked.find(ntohs(to->sin_port));
    return it == g_locked.end() ? 0 : it->second;
}

int fake_sendmmsg(int, struct mmsghdr *msgs, unsigned int n, int)
{
    ++g_calls;
    int take = (int)n, err = 0;
    if (!g_script.empty()) {
        take = g_script.front().first < 0 ? -1 : std::min(g_script.front().first, (int)n);
        err = g_script.front().second;
        g_script.erase(g_script.begin());
    }
    if (take < 0) {
        errno = err;
        return -1;
    }
    for (int i = 0; i < take; ++i) {
        const struct msghdr *h = &msgs[i].msg_hdr;
        Sent s;
        const struct sockaddr_in *a = (const struct sockaddr_in *)h->msg_name;
        s.to = std::to_string(ntohs(a->sin_port));
        const uint8_t *p = (const uint8_t *)h->msg_iov[0].iov_base;
        s.bytes.assign(p, p + h->msg_iov[0].iov_len);
        s.segment = 0;
        s.call = g_calls;
        s.mode = g_mode;
        for (struct cmsghdr *cm = CMSG_FIRSTHDR(h); cm; cm = CMSG_NXTHDR((struct msghdr *)h, cm))
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_SEGMENT) {
                uint16_t v;
                memcpy(&v, CMSG_DATA(cm), 2);
                s.segment = v;
            }
        g_sent.push_back(s);
    }
    return take;
}

struct sockaddr_in addr(int port)
{
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

// Datagram n: its length, every byte n.
std::vector<uint8_t> dgram(int n, int len) { return std::vector<uint8_t>((size_t)len, (uint8_t)n); }

struct BatchFixture : ::testing::Test {
    struct udp_batch *b = udp_batch_new();
    int (*saved)(int, struct mmsghdr *, unsigned int, int) = udp_batch_sendmmsg;
    int (*saved_mode)(int, int) = udp_batch_pmtudisc;
    int (*saved_route)(int, const struct sockaddr_in *) = udp_batch_route_locked;
    void SetUp() override
    {
        udp_batch_sendmmsg = fake_sendmmsg;
        udp_batch_pmtudisc = fake_pmtudisc;
        udp_batch_route_locked = fake_route_locked;
        g_locked.clear();
        g_questions = 0;
        g_mode = IP_PMTUDISC_WANT;
        g_sent.clear();
        g_script.clear();
        g_calls = 0;
    }
    void TearDown() override
    {
        udp_batch_sendmmsg = saved;
        udp_batch_pmtudisc = saved_mode;
        udp_batch_route_locked = saved_route;
        udp_batch_free(b);
    }
    void add(int n, int len, int port)
    {
        const auto d = dgram(n, len);
        const auto a = addr(port);
        ASSERT_TRUE(udp_batch_add(b, d.data(), len, &a));
    }
    // The datagrams in the order they left: (number, length).
    static std::vector<std::pair<int, int>> order()
    {
        std::vector<std::pair<int, int>> out;
        for (const Sent &s : g_sent) {
            const int seg = s.segment ? s.segment : (int)s.bytes.size();
            for (size_t at = 0; at < s.bytes.size(); at += (size_t)seg)
                out.emplace_back(s.bytes[at], (int)std::min((size_t)seg, s.bytes.size() - at));
        }
        return out;
    }
};

} // namespace

TEST_F(BatchFixture, RunsOfEqualSizedDatagramsGoAsOneSegmentationSendEach)
{
    struct Case {
        const char *name;
        std::vector<std::tuple<int, int>> dgrams; // (length, port)
        std::vector<std::tuple<std::string, int, int>> messages; // (port, bytes, segment size)
    } cases[] = {
        {"one run with a short last", {{1400, 1}, {1400, 1}, {1400, 1}, {600, 1}}, {{"1", 4800, 1400}}},
        {"another address starts a run", {{1400, 1}, {1400, 1}, {1400, 2}, {1400, 2}}, {{"1", 2800, 1400}, {"2", 2800, 1400}}},
        {"a short one ends its run", {{100, 1}, {100, 1}, {50, 1}, {100, 1}}, {{"1", 250, 100}, {"1", 100, 0}}},
        {"a longer one starts a run", {{100, 1}, {200, 1}, {200, 1}}, {{"1", 100, 0}, {"1", 400, 200}}},
        {"single datagrams", {{80, 1}}, {{"1", 80, 0}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SetUp();
        int n = 0;
        for (const auto &[len, port] : k.dgrams)
            add(n++, len, port);
        EXPECT_EQ(udp_batch_send(b, 3), 1);
        EXPECT_EQ(g_calls, 1) << "one call for the whole batch";
        ASSERT_EQ(g_sent.size(), k.messages.size());
        for (size_t i = 0; i < g_sent.size(); ++i) {
            EXPECT_EQ(g_sent[i].to, std::get<0>(k.messages[i]));
            EXPECT_EQ((int)g_sent[i].bytes.size(), std::get<1>(k.messages[i]));
            EXPECT_EQ(g_sent[i].segment, std::get<2>(k.messages[i]));
        }
        const auto o = order();
        ASSERT_EQ(o.size(), k.dgrams.size());
        for (size_t i = 0; i < o.size(); ++i) {
            EXPECT_EQ(o[i].first, (int)i);
            EXPECT_EQ(o[i].second, std::get<0>(k.dgrams[i]));
        }
        EXPECT_FALSE(udp_batch_queued(b));
    }
}

TEST_F(BatchFixture, RunsStayWithinTheKernelsLimits)
{
    for (int i = 0; i < 50; ++i)
        add(i, 1400, 1);
    EXPECT_EQ(udp_batch_send(b, 3), 1);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].bytes.size(), (size_t)(UDP_GSO_MAX_BYTES / 1400 * 1400));
    EXPECT_EQ(order().size(), 50u);

    SetUp();
    for (int i = 0; i < UDP_BATCH_MAX; ++i)
        add(i, 60, 1);
    const auto d = dgram(0, 60);
    const auto a = addr(1);
    EXPECT_FALSE(udp_batch_add(b, d.data(), 60, &a)) << "the batch is full";
    EXPECT_EQ(udp_batch_send(b, 3), 1);
    EXPECT_EQ(g_sent.size(), (size_t)(UDP_BATCH_MAX / UDP_GSO_MAX_SEGMENTS));
    EXPECT_EQ(order().size(), (size_t)UDP_BATCH_MAX);
}

TEST_F(BatchFixture, SendTakenInPartLeavesTheRestQueuedInOrder)
{
    // Three runs; the socket takes one, then is full, then takes the rest.
    for (int i = 0; i < 3; ++i)
        add(i, 500, 1);
    add(3, 500, 2);
    add(4, 700, 3);
    g_script = {{1, 0}, {-1, EAGAIN}};
    EXPECT_EQ(udp_batch_send(b, 3), 0);
    EXPECT_TRUE(b->blocked);
    EXPECT_TRUE(udp_batch_queued(b));
    EXPECT_EQ(order().size(), 3u);

    // More may join behind what waits, and leaves after it.
    add(5, 700, 3);
    EXPECT_EQ(udp_batch_send(b, 3), 1);
    EXPECT_FALSE(b->blocked);
    EXPECT_FALSE(udp_batch_queued(b));
    const auto o = order();
    ASSERT_EQ(o.size(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(o[(size_t)i].first, i);
}

// A segmentation send refused, and what the next batches do. Whatever the
// refusal, the refused run goes again one datagram per message in the same
// call, so every datagram leaves, in order. A refusal that speaks of the path
// (segments above its MTU) keeps runs of that size or more to that
// destination plain from then on, and no other destination's; one that
// speaks of the kernel or the socket turns segmentation off; the rest (no
// buffer, a firewall, a signal) are the datagrams' own and change nothing.
TEST_F(BatchFixture, RefusedSegmentationSendGoesAgainOneDatagramPerMessage)
{
    enum Learns { NOTHING, THIS_PATH, ALL_PATHS };
    const struct {
        int err;
        Learns learns;
    } cases[] = {
        {EMSGSIZE, THIS_PATH}, {EINVAL, THIS_PATH},  {EIO, THIS_PATH},     {ENOPROTOOPT, ALL_PATHS},
        {EOPNOTSUPP, ALL_PATHS}, {ENOBUFS, NOTHING}, {EPERM, NOTHING}, {EINTR, NOTHING},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(strerror(k.err));
        TearDown();
        b = udp_batch_new();
        SetUp();
        for (int i = 0; i < 4; ++i)
            add(i, 1400, 1);
        add(4, 1400, 2);
        add(5, 1400, 2);
        g_script = {{-1, k.err}};
        EXPECT_EQ(udp_batch_send(b, 3), 1);
        EXPECT_EQ(g_calls, 2) << "the refused call and the one that carried it";
        auto o = order();
        ASSERT_EQ(o.size(), 6u) << "nothing lost";
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(o[(size_t)i].first, i);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(g_sent[(size_t)i].segment, 0) << "the refused run went plain";

        // The next batch: a run of the refused size and one smaller to the
        // refused destination, and one to the other.
        g_sent.clear();
        g_calls = 0;
        for (int i = 0; i < 3; ++i)
            add(i, 1400, 1);
        for (int i = 3; i < 6; ++i)
            add(i, 1000, 1);
        for (int i = 6; i < 9; ++i)
            add(i, 1400, 2);
        EXPECT_EQ(udp_batch_send(b, 3), 1);
        EXPECT_EQ(g_calls, 1) << "no refusal asked for again";
        o = order();
        ASSERT_EQ(o.size(), 9u);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(o[(size_t)i].first, i);
        std::vector<int> segments;
        for (const Sent &s : g_sent)
            segments.push_back(s.segment);
        const std::vector<int> expect[] = {
            {1400, 1000, 1400},     // NOTHING: all segmented as before
            {0, 0, 0, 1000, 1400},  // THIS_PATH: the refused size plain, below it and elsewhere segmented
            {0, 0, 0, 0, 0, 0, 0, 0, 0},
        };
        EXPECT_EQ(segments, expect[k.learns]);
    }
}

// A refused send loses at most the datagram it concerns: when the plain
// send of a datagram is refused too, that one is lost (as a plain write
// loses it) and reported, and the ones behind it still go.
TEST_F(BatchFixture, FailedSendLosesOnlyItsOwnDatagram)
{
    add(0, 300, 1);
    add(1, 300, 1);
    add(2, 100, 2);
    g_script = {{-1, ENETUNREACH}, {-1, ENETUNREACH}};
    errno = 0;
    EXPECT_EQ(udp_batch_send(b, 3), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    EXPECT_TRUE(udp_batch_queued(b));
    EXPECT_EQ(udp_batch_send(b, 3), 1);
    const auto o = order();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].first, 1);
    EXPECT_EQ(o[1].first, 2);
    EXPECT_EQ(g_sent[0].segment, 0) << "what is left of the refused run still goes plain";
}

// A path refusal is not kept for ever: a path MTU the kernel learned lasts
// ten minutes, and so does what the batch learned from it.
TEST_F(BatchFixture, PathRefusalIsForgottenAfterTenMinutes)
{
    const time_t saved = now;
    now = 100000;
    const auto to = addr(1);
    for (int i = 0; i < 2; ++i)
        add(i, 1400, 1);
    g_script = {{-1, EMSGSIZE}};
    EXPECT_EQ(udp_batch_send(b, 3), 1);
    EXPECT_FALSE(udp_batch_may_segment(b, &to, 1400));
    EXPECT_TRUE(udp_batch_may_segment(b, &to, 1399));
    now += UDP_GSO_LIMIT_SECONDS - 1;
    EXPECT_FALSE(udp_batch_may_segment(b, &to, 1400));
    now += 1;
    EXPECT_TRUE(udp_batch_may_segment(b, &to, 1400));
    now = saved;
}

// DF as a datagram sent alone gets it, on a socket in the kernel's default
// mode: segmentation sends go in calls that ask for DF, the mode goes back
// after each, and a datagram known not to fit its path goes in a call of the
// socket's own mode (to be fragmented). A plain datagram that a DF call finds
// too big for its path is not lost: it goes again in its own mode, and the
// next batch sends it so at once.
TEST_F(BatchFixture, SegmentationSendsCarryDfAsTheirDatagramsWouldAlone)
{
    b->keep_df = true;
    add(0, 1400, 1);
    add(1, 1400, 1);
    add(2, 1400, 1);
    add(3, 80, 2);   // plain, fits: any call
    add(4, 1400, 3);
    add(5, 1400, 3);
    EXPECT_EQ(udp_batch_send(b, 3), 1);
    EXPECT_EQ(g_calls, 1);
    for (const Sent &x : g_sent)
        EXPECT_EQ(x.mode, IP_PMTUDISC_DO);
    EXPECT_EQ(g_mode, IP_PMTUDISC_WANT) << "the socket's own mode is back";

    // Two to port 1, one to port 2, two to port 3.
    const auto next_batch = [&] {
        g_sent.clear();
        g_calls = 0;
        for (const auto &[n, port] : {std::pair{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 3}})
            add(n, 1400, port);
    };
    // The path to port 1 refuses 1400-byte segments; then a DF call finds a
    // plain 1400-byte datagram to port 2 too big for its path as well.
    next_batch();
    // 1: [0+1 seg] refused; 2: own [0][1] (socket's mode); 3: DF [2][3+4 seg]
    // refused at [2]; 4: own [2]; 5: DF [3+4 seg].
    g_script = {{-1, EMSGSIZE}, {2, 0}, {-1, EMSGSIZE}};
    EXPECT_EQ(udp_batch_send(b, 3), 1);
    const auto o = order();
    ASSERT_EQ(o.size(), 5u) << "nothing lost";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(o[(size_t)i].first, i);
    std::vector<std::tuple<int, int, int>> calls;  // (datagram, segment, mode)
    for (const Sent &x : g_sent)
        calls.emplace_back(x.bytes[0], x.segment, x.mode);
    const std::vector<std::tuple<int, int, int>> expect = {
        {0, 0, IP_PMTUDISC_WANT}, {1, 0, IP_PMTUDISC_WANT}, {2, 0, IP_PMTUDISC_WANT}, {3, 1400, IP_PMTUDISC_DO}};
    EXPECT_EQ(calls, expect);
    EXPECT_EQ(g_calls, 5);

    // What was learned costs no refused call after.
    next_batch();
    EXPECT_EQ(udp_batch_send(b, 3), 1);
    EXPECT_EQ(g_calls, 2) << "one call in the socket's mode, one asking for DF";
    EXPECT_EQ(order().size(), 5u);

    // A socket in another mode treats every datagram alike.
    TearDown();
    b = udp_batch_new();
    SetUp();
    add(0, 1400, 1);
    add(1, 1400, 1);
    EXPECT_EQ(udp_batch_send(b, 3), 1);
    EXPECT_EQ(g_sent[0].mode, IP_PMTUDISC_WANT) << "left as it is";
}

// DF where the route gives it: a run on a route whose MTU is locked goes
// segmented in the socket's own mode (a datagram alone there carries no DF),
// one on a route not locked in a call that asks for DF, and everything to a
// destination the kernel says nothing of goes one datagram per message in
// the socket's own mode. The route is asked once per destination, again
// after UDP_ROUTE_SECONDS and after a refusal that says its path changed.
TEST_F(BatchFixture, RunsCarryDfOnlyWhereTheRouteGivesItToADatagramAlone)
{
    const time_t saved = now;
    now = 100000;
    b->keep_df = true;
    g_locked = {{1, 1}, {2, 0}, {3, -1}};
    const auto batch = [&] {
        g_sent.clear();
        g_calls = 0;
        for (const auto &[n, port] : {std::pair{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 3}, {6, 1}})
            add(n, 1000, port);
        EXPECT_EQ(udp_batch_send(b, 3), 1);
        const auto o = order();
        EXPECT_EQ(o.size(), 7u) << "nothing lost";
        for (size_t i = 0; i < o.size(); ++i)
            EXPECT_EQ(o[i].first, (int)i) << "in order";
        std::vector<std::tuple<int, int, int>> sent;  // (first datagram, segment, mode)
        for (const Sent &x : g_sent)
            sent.emplace_back(x.bytes[0], x.segment, x.mode);
        return sent;
    };
    const std::vector<std::tuple<int, int, int>> expect = {
        {0, 1000, IP_PMTUDISC_WANT}, {2, 1000, IP_PMTUDISC_DO}, {4, 0, IP_PMTUDISC_WANT},
        {5, 0, IP_PMTUDISC_WANT},    {6, 0, IP_PMTUDISC_WANT}};
    EXPECT_EQ(batch(), expect);
    EXPECT_EQ(g_calls, 3) << "own mode, DF, own mode";
    EXPECT_EQ(g_questions, 3) << "one question per destination";
    EXPECT_EQ(g_mode, IP_PMTUDISC_WANT);

    now += UDP_ROUTE_SECONDS - 1;
    EXPECT_EQ(batch(), expect);
    EXPECT_EQ(g_questions, 3) << "the answers are kept";

    // The route to port 2 is locked meanwhile: found at the next question.
    g_locked[2] = 1;
    now += 1;
    const std::vector<std::tuple<int, int, int>> locked = {
        {0, 1000, IP_PMTUDISC_WANT}, {2, 1000, IP_PMTUDISC_WANT}, {4, 0, IP_PMTUDISC_WANT},
        {5, 0, IP_PMTUDISC_WANT},    {6, 0, IP_PMTUDISC_WANT}};
    EXPECT_EQ(batch(), locked);
    EXPECT_EQ(g_questions, 6);
    EXPECT_EQ(g_calls, 1);

    // A refusal for the path to port 1: its route is asked again at once.
    g_script = {{-1, EMSGSIZE}};
    batch();
    EXPECT_EQ(g_questions, 7);
    now = saved;
}

// A receiving socket bound on loopback (at a, reads time out after 2 s), a
// sending one, and a batch; all of them go with the test.
struct UdpBatchLoopback : ::testing::Test {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = addr(0);
    struct udp_batch *b = udp_batch_new();
    struct udp_gro *g = nullptr;

    void SetUp() override
    {
        ASSERT_GE(rx, 0);
        ASSERT_EQ(bind(rx, (struct sockaddr *)&a, sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(rx, (struct sockaddr *)&a, &len);
        struct timeval tv = {2, 0};
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override
    {
        udp_gro_free(g);
        udp_batch_free(b);
        close(rx);
        close(tx);
    }
};

TEST_F(UdpBatchLoopback, KernelCutsTheRunsIntoTheDatagramsInOrder)
{
    int big = 1 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    const int sizes[] = {1200, 1200, 1200, 1200, 333, 90, 90, 1200};
    for (int i = 0; i < 8; ++i) {
        const auto d = dgram(i, sizes[i]);
        ASSERT_TRUE(udp_batch_add(b, d.data(), sizes[i], &a));
    }
    EXPECT_EQ(udp_batch_send(b, tx), 1);
    EXPECT_TRUE(b->gso) << "this kernel takes UDP_SEGMENT";
    for (int i = 0; i < 8; ++i) {
        uint8_t buf[2000];
        const ssize_t n = recv(rx, buf, sizeof buf, 0);
        ASSERT_EQ(n, sizes[i]) << i;
        EXPECT_EQ(buf[0], i);
        EXPECT_EQ(buf[n - 1], i);
    }
}

TEST_F(UdpBatchLoopback, TrainReadOnceIsHandedOutDatagramByDatagram)
{
    g = udp_gro_open(rx);
    ASSERT_NE(g, nullptr) << "this kernel takes UDP_GRO";

    // One segmentation send of five datagrams (the last shorter), then one alone.
    const int sizes[] = {1000, 1000, 1000, 1000, 70};
    for (int i = 0; i < 5; ++i) {
        const auto d = dgram(i, sizes[i]);
        ASSERT_TRUE(udp_batch_add(b, d.data(), sizes[i], &a));
    }
    ASSERT_EQ(udp_batch_send(b, tx), 1);
    const auto last = dgram(5, 500);
    ASSERT_EQ(sendto(tx, last.data(), last.size(), 0, (struct sockaddr *)&a, sizeof a), 500);

    int reads_pending = 0;
    for (int i = 0; i < 6; ++i) {
        uint8_t buf[1500];
        struct sockaddr_in from {};
        socklen_t fromlen = 0;
        reads_pending += udp_gro_pending(g);
        const int n = udp_gro_read(g, rx, buf, sizeof buf, &from, &fromlen);
        ASSERT_EQ(n, i < 5 ? sizes[i] : 500) << i;
        EXPECT_EQ(buf[0], i);
        EXPECT_EQ(buf[n - 1], i);
        EXPECT_EQ(fromlen, sizeof(from));
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
    EXPECT_EQ(reads_pending, 4) << "the train came in one read";
    EXPECT_FALSE(udp_gro_pending(g));

    // A datagram longer than the room is cut, as a plain receive cuts it.
    const auto big = dgram(9, 300);
    ASSERT_EQ(sendto(tx, big.data(), big.size(), 0, (struct sockaddr *)&a, sizeof a), 300);
    uint8_t small[100];
    struct sockaddr_in from {};
    socklen_t fromlen = 0;
    EXPECT_EQ(udp_gro_read(g, rx, small, sizeof small, &from, &fromlen), 100);
    EXPECT_FALSE(udp_gro_pending(g));
}

// In a child process: a network namespace of its own whose loopback is up
// with the given MTU.
bool private_loopback(int mtu)
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    const int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr {};
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_mtu = mtu;
    if (ioctl(ctl, SIOCSIFMTU, &ifr) != 0)
        return false;
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0;
    close(ctl);
    return up;
}

// Runs body in a child with a private loopback of MTU mtu; the child's exit
// status (0 when all held, else the step that failed).
template <typename F> int in_private_loopback(int mtu, F body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(private_loopback(mtu) ? body() : 100);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The kernel itself, on a path whose MTU is below the datagrams: loopback of
// MTU 1300 in a network namespace of a child process. It refuses a
// segmentation send of 1400-byte datagrams (it does not fragment them);
// each still arrives, fragmented as a plain send is, and in order, and the
// next batch to that address asks for no segmentation at that size.
TEST(UdpBatchKernel, PathBelowTheSegmentsGetsEveryDatagramAndNoFailingCallAfter)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit status: 0 when all holds, else the step that failed.
        if (!private_loopback(1300))
            _exit(100);
        const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = addr(0);
        socklen_t alen = sizeof a;
        int big = 1 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        if (bind(rx, (struct sockaddr *)&a, sizeof a) != 0 || getsockname(rx, (struct sockaddr *)&a, &alen) != 0)
            _exit(103);
        struct timeval tv = {2, 0};
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        static int calls, refused;
        static int (*real)(int, struct mmsghdr *, unsigned int, int);
        real = udp_batch_sendmmsg;
        udp_batch_sendmmsg = [](int fd, struct mmsghdr *m, unsigned int n, int f) {
            ++calls;
            const int r = real(fd, m, n, f);
            refused += r < 0;
            return r;
        };
        struct udp_batch *b = udp_batch_new();
        for (int round = 0; round < 2; ++round) {
            calls = refused = 0;
            for (int i = 0; i < 10; ++i) {
                const auto d = dgram(i, 1400);
                if (!udp_batch_add(b, d.data(), 1400, &a))
                    _exit(104);
            }
            if (udp_batch_send(b, tx) != 1)
                _exit(105 + round);
            if (round == 0 && refused != 1)
                _exit(107);  // the kernel refused the segmented send once
            if (round == 1 && (calls != 1 || refused != 0))
                _exit(108);  // and is not asked again
            for (int i = 0; i < 10; ++i) {
                uint8_t buf[2000];
                const ssize_t n = recv(rx, buf, sizeof buf, 0);
                if (n != 1400 || buf[0] != i || buf[1399] != i)
                    _exit(110 + i);
            }
        }
        udp_batch_free(b);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed (see the child's exits)";
}

// On the wire, a batch's datagrams carry DF exactly as each would sent alone
// from a socket in the kernel's default mode: DF on those that fit the path,
// none on the fragments of those that do not. The loopback of a private
// namespace (MTU 1500) is captured with a packet socket.
TEST(UdpBatchKernel, DatagramsCarryDfAsTheyWouldSentAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const int status = in_private_loopback(1500, [] {
        const int cap = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));  // outgoing ones reach only these
        const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = addr(0);
        socklen_t alen = sizeof a;
        if (cap < 0 || bind(rx, (struct sockaddr *)&a, sizeof a) != 0
            || getsockname(rx, (struct sockaddr *)&a, &alen) != 0)
            return 101;
        struct timeval tv = {0, 200000};
        setsockopt(cap, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The DF bits of the outgoing IPv4 packets to rx captured so far,
        // fragments included ('D' with DF, '-' without).
        const auto captured = [&] {
            std::string df;
            uint8_t p[70000];
            struct sockaddr_ll from {};
            socklen_t fl = sizeof from;
            ssize_t n;
            while ((n = recvfrom(cap, p, sizeof p, 0, (struct sockaddr *)&from, &fl)) > 0) {
                const bool first = ((p[6] & 0x1f) | p[7]) == 0;
                if (from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP) || p[9] != IPPROTO_UDP
                    || (first && memcmp(p + 22, &a.sin_port, 2) != 0))
                    continue;
                df += (p[6] & 0x40) ? 'D' : '-';
            }
            return df;
        };
        struct udp_batch *b = udp_batch_new();
        udp_batch_keep_df(b, tx);
        if (!b->keep_df)
            return 102;  // a new socket is in the kernel's default mode
        for (const int size : {1000, 2000}) {
            captured();
            for (int i = 0; i < 4; ++i) {
                const auto d = dgram(i, size);
                if (sendto(tx, d.data(), d.size(), 0, (struct sockaddr *)&a, sizeof a) != size)
                    return 103;
            }
            const std::string alone = captured();
            for (int i = 0; i < 4; ++i) {
                const auto d = dgram(i, size);
                if (!udp_batch_add(b, d.data(), size, &a))
                    return 104;
            }
            if (udp_batch_send(b, tx) != 1)
                return 105;
            const std::string batched = captured();
            fprintf(stderr, "%d bytes: alone %s, batched %s\n", size, alone.c_str(), batched.c_str());
            // Segmented, the 1000-byte ones are one large packet here (the
            // loopback takes it whole) whose segments carry its header.
            const bool fits = size == 1000;
            if (alone != (fits ? "DDDD" : "--------") || batched.empty()
                || batched.find(fits ? '-' : 'D') != std::string::npos)
                return fits ? 110 : 111;
        }
        udp_batch_free(b);
        return 0;
    });
    EXPECT_EQ(status, 0) << "step that failed (see the child's exits)";
}

// On the wire again, over a route whose MTU is locked (ip route ... mtu lock)
// and one whose MTU is not: a datagram alone carries DF only on the second,
// where it fits, and batched ones carry the same, from a socket bound to
// any address and from one bound to the route's source. The routes go out
// of a veth in a private namespace, to neighbours with fixed link addresses,
// and a packet socket on it sees each outgoing packet (a segmentation send
// as one).
TEST(UdpBatchKernel, DatagramsOnALockedRouteCarryNoDfBatchedAsAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const int status = in_private_loopback(1500, [] {
        const char *setup = "ip link add cvb0 type veth peer name cvb1 && ip addr add 10.9.0.1/24 dev cvb0"
                            " && ip link set cvb0 up && ip link set cvb1 up"
                            " && ip route add 10.9.1.0/24 dev cvb0 && ip route add 10.9.2.0/24 dev cvb0 mtu lock 1500"
                            " && ip neigh add 10.9.1.5 lladdr 02:00:00:00:00:01 dev cvb0"
                            " && ip neigh add 10.9.2.5 lladdr 02:00:00:00:00:01 dev cvb0";
        if (system(setup) != 0)
            return 101;
        const int cap = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        struct sockaddr_ll on {};
        on.sll_family = AF_PACKET;
        on.sll_protocol = htons(ETH_P_ALL);
        on.sll_ifindex = (int)if_nametoindex("cvb0");
        if (cap < 0 || bind(cap, (struct sockaddr *)&on, sizeof on) != 0)
            return 102;
        struct timeval tv = {0, 100000};
        setsockopt(cap, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The DF bits of the outgoing UDP packets to `to` captured so far
        // ('D' with DF, '-' without).
        const auto captured = [&](const struct sockaddr_in &to) {
            std::string df;
            uint8_t p[70000];
            struct sockaddr_ll from {};
            socklen_t fl = sizeof from;
            ssize_t n;
            while ((n = recvfrom(cap, p, sizeof p, 0, (struct sockaddr *)&from, &fl)) > 0)
                if (from.sll_pkttype == PACKET_OUTGOING && from.sll_protocol == htons(ETH_P_IP)
                    && p[9] == IPPROTO_UDP && memcmp(p + 16, &to.sin_addr, 4) == 0)
                    df += (p[6] & 0x40) ? 'D' : '-';
            return df;
        };
        for (const char *source : {"0.0.0.0", "10.9.0.1"}) {
            const int tx = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in self = addr(0);
            inet_pton(AF_INET, source, &self.sin_addr);
            if (bind(tx, (struct sockaddr *)&self, sizeof self) != 0)
                return 103;
            struct udp_batch *b = udp_batch_new();
            udp_batch_keep_df(b, tx);
            if (!b->keep_df)
                return 104;
            for (const char *dest : {"10.9.1.5", "10.9.2.5"}) {
                struct sockaddr_in to = addr(5000);
                inet_pton(AF_INET, dest, &to.sin_addr);
                const bool locked = dest[5] == '2';
                captured(to);
                for (int i = 0; i < 4; ++i) {
                    const auto d = dgram(i, 1000);
                    if (sendto(tx, d.data(), d.size(), 0, (struct sockaddr *)&to, sizeof to) != 1000)
                        return 105;
                }
                const std::string alone = captured(to);
                for (int i = 0; i < 4; ++i) {
                    const auto d = dgram(i, 1000);
                    if (!udp_batch_add(b, d.data(), 1000, &to))
                        return 106;
                }
                if (udp_batch_send(b, tx) != 1)
                    return 107;
                const std::string batched = captured(to);
                fprintf(stderr, "from %s to %s: alone %s, batched %s\n", source, dest, alone.c_str(), batched.c_str());
                if (alone != (locked ? "----" : "DDDD"))
                    return locked ? 110 : 111;
                if (batched != (locked ? "-" : "D"))  // one segmentation send, DF as alone
                    return locked ? 112 : 113;
            }
            udp_batch_free(b);
            close(tx);
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "step that failed (see the child's exits)";
}
