// Writes tried without a wait: a queued packet goes out in the next pass
// without polling while its descriptor took the last write; a descriptor found
// full keeps the packet queued and the loop waits for it, in order, with the
// TCP framing intact.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cstring>
#include <string>

#include "../core/capture_log.h"
#include "core/event.h"
#include "engine/init.h"
#include "engine/ping.h"
#include "net/linux/tun_vnet.h"
#include "net/linux/udp_batch.h"
#include "net/socks.h"
#include "net/tun.h"
#include "road_fixture.h"
#include "tests/engine/packet_builder.h"

// Counts the waits of an event set by putting a counter in front of its wait.
static int g_waits = 0;
static int (*g_real_wait)(struct event_set *, const struct timeval *, struct event_set_return *, int) = nullptr;
static int counting_wait(struct event_set *es, const struct timeval *tv, struct event_set_return *out, int outlen)
{
    ++g_waits;
    return g_real_wait(es, tv, out, outlen);
}

static void queue_packet(struct buffer *q, struct buffer storage, const std::vector<uint8_t> &bytes)
{
    *q = storage;
    ASSERT_TRUE(buf_init(q, 64));  // head room for the TCP length prefix
    ASSERT_TRUE(buf_write(q, bytes.data(), (int)bytes.size()));
}

static std::vector<uint8_t> numbered(int n, size_t len)
{
    std::vector<uint8_t> v(len, (uint8_t)n);
    v[0] = (uint8_t)(n >> 8);
    v[1] = (uint8_t)n;
    return v;
}

struct UnwaitedFixture : RoadContext {
    UnwaitedFixture()
    {
        int max = 4;
        c->c2.event_set = event_set_init(&max, WAITSET_FAST);
        g_real_wait = c->c2.event_set->func.wait;
        c->c2.event_set->func.wait = counting_wait;
        g_waits = 0;
    }
    ~UnwaitedFixture() { event_free(c->c2.event_set); }

    // One pass as the loop makes it.
    void pass(struct timeval tv = {0, 20000})
    {
        pre_select(c);
        c->c2.timeval = tv;
        io_wait(c, p2p_iow_flags(c));
        if (c->c2.event_set_status != READY_TIMEOUT)
            process_io(c);
    }
};

struct UdpUnwaited : UnwaitedFixture {
    UdpUnwaited()
    {
        with_socket();
        set_nonblock(c->c2.link_socket->sd);
    }
};

TEST(Unwaited, QueuedPacketsLeaveWithoutAWait)
{
    struct {
        bool link, tun;
        unsigned int status;
    } cases[] = {
        {true, false, READY_LINK_WRITE},
        {false, true, READY_TUN_WRITE},
        {true, true, READY_LINK_WRITE | READY_TUN_WRITE},
    };
    for (const auto &t : cases) {
        UdpUnwaited u;
        u.with_device();
        set_nonblock(u.tt.fd);
        u.c->c2.to_link_addr = &u.c->c1.link_socket_addr.actual;
        if (t.link)
            queue_packet(&u.c->c2.to_link, u.bufs.read_tun_buf, numbered(1, 100));
        if (t.tun)
            queue_packet(&u.c->c2.to_tun, u.bufs.read_link_buf, numbered(2, 60));
        io_wait(u.c, p2p_iow_flags(u.c));
        EXPECT_EQ(u.c->c2.event_set_status, t.status);
        EXPECT_EQ(g_waits, 0);

        // The link goes first; the device in the pass after, again unwaited.
        for (int i = 0; i < 3 && (BLEN(&u.c->c2.to_link) > 0 || BLEN(&u.c->c2.to_tun) > 0); ++i)
            u.pass();
        EXPECT_EQ(g_waits, 0);
        EXPECT_EQ(u.peer_recv().size(), t.link ? 100u : 0u);
        std::vector<uint8_t> got(4096);
        EXPECT_EQ(recv(u.dev_sd, got.data(), got.size(), MSG_DONTWAIT), t.tun ? 60 : -1);
        EXPECT_EQ(BLEN(&u.c->c2.to_link), 0);
        EXPECT_EQ(BLEN(&u.c->c2.to_tun), 0);
    }
}

TEST(Unwaited, WaitStaysWhereItDecidesSomething)
{
    enum Case { Shaper, Socks, LinkBlocked, TunBlocked, FastIoUntouched };
    for (Case k : {Shaper, Socks, LinkBlocked, TunBlocked, FastIoUntouched}) {
        UdpUnwaited u;
        u.with_device();
        u.c->c2.to_link_addr = &u.c->c1.link_socket_addr.actual;
        struct socks_proxy_info *socks = nullptr;
        switch (k) {
        case Shaper:
            u.c->options.shaper = 100;
            break;
        case Socks:
            socks = (struct socks_proxy_info *)calloc(1, sizeof(struct socks_proxy_info));
            u.c->c2.link_socket->socks_proxy = socks;
            break;
        case LinkBlocked:
            u.c->c2.link_socket->hints.write_blocked = true;
            break;
        case TunBlocked:
            u.c->c1.tuntap->hints.write_blocked = true;
            queue_packet(&u.c->c2.to_tun, u.bufs.read_link_buf, numbered(2, 60));
            break;
        case FastIoUntouched:
            u.c->c2.fast_io = 1;
            break;
        }
        if (k != TunBlocked)
            queue_packet(&u.c->c2.to_link, u.bufs.read_tun_buf, numbered(1, 100));
        io_wait(u.c, p2p_iow_flags(u.c));
        // A UDP socket and a datagram pair are writable: the wait reports it.
        EXPECT_EQ(g_waits, k == FastIoUntouched ? 0 : 1) << k;
        EXPECT_EQ(u.c->c2.event_set_status, k == TunBlocked ? READY_TUN_WRITE : READY_LINK_WRITE) << k;
        EXPECT_FALSE(u.c->c2.link_socket->hints.write_unwaited) << k;
        EXPECT_FALSE(u.c->c1.tuntap->hints.write_unwaited) << k;
        // What the wait reported writable may be tried unwaited again.
        EXPECT_FALSE(u.c->c2.link_socket->hints.write_blocked) << k;
        EXPECT_FALSE(u.c->c1.tuntap->hints.write_blocked) << k;
        u.c->c2.link_socket->socks_proxy = nullptr;
        free(socks);
    }
}

TEST(Unwaited, RequestForWritabilityAloneIsARealWait)
{
    // As the server asks: the device's writability only, with a time-out.
    UdpUnwaited u;
    u.with_device();
    queue_packet(&u.c->c2.to_tun, u.bufs.read_link_buf, numbered(2, 60));
    for (unsigned int flags : {WANT_TUN_WRITE, WANT_SIGNAL | WANT_TUN_WRITE, WANT_LINK_WRITE | WANT_TUN_READ_FORCED}) {
        const int before = g_waits;
        u.c->c2.timeval = {0, 0};
        io_wait(u.c, flags);
        EXPECT_EQ(g_waits, before + 1) << flags;
    }
}

TEST(Unwaited, PendingSignalAndBufferedTcpPacketStillGoThroughTheWait)
{
    UdpUnwaited u;
    u.c->c2.to_link_addr = &u.c->c1.link_socket_addr.actual;
    queue_packet(&u.c->c2.to_link, u.bufs.read_tun_buf, numbered(1, 100));

    u.sig.signal_received = SIGUSR1;
    io_wait(u.c, p2p_iow_flags(u.c));
    EXPECT_EQ(u.c->c2.event_set_status, READY_ERROR);
    u.sig.signal_received = 0;

    // The wait takes a whole buffered TCP packet first, before the write.
    u.c->c2.link_socket->stream_buf.residual_fully_formed = true;
    io_wait(u.c, p2p_iow_flags(u.c));
    EXPECT_EQ(u.c->c2.event_set_status, READY_LINK_READ);
    u.c->c2.link_socket->stream_buf.residual_fully_formed = false;
}

TEST(Unwaited, FullDeviceKeepsThePacketQueuedAndWaitsForIt)
{
    UdpUnwaited u;
    u.with_device();
    set_nonblock(u.tt.fd);
    // Fill the stand-in device until it would block.
    const std::vector<uint8_t> filler(200, 0xee);
    int filled = 0;
    while (write(u.tt.fd, filler.data(), filler.size()) > 0)
        ++filled;
    ASSERT_GT(filled, 0);

    const std::vector<uint8_t> packet = numbered(7, 80);
    queue_packet(&u.c->c2.to_tun, u.bufs.read_link_buf, packet);
    u.pass();
    EXPECT_EQ(g_waits, 0);
    EXPECT_EQ(RoadContext::bytes(&u.c->c2.to_tun), packet);  // still queued, unchanged
    EXPECT_EQ(u.c->c2.tun_write_bytes, 0u);
    EXPECT_TRUE(u.tt.hints.write_blocked);

    // Now the pass waits for the device, and while it stays full nothing moves.
    u.pass();
    EXPECT_EQ(g_waits, 1);
    EXPECT_EQ(u.c->c2.event_set_status, READY_TIMEOUT);
    EXPECT_EQ(BLEN(&u.c->c2.to_tun), 80);

    // Drained, it takes the packet, after everything written before it.
    std::vector<uint8_t> got(4096);
    for (int i = 0; i < filled; ++i)
        ASSERT_EQ(recv(u.dev_sd, got.data(), got.size(), MSG_DONTWAIT), 200);
    u.pass();
    EXPECT_EQ(g_waits, 2);
    EXPECT_FALSE(u.tt.hints.write_blocked);
    EXPECT_EQ(BLEN(&u.c->c2.to_tun), 0);
    EXPECT_EQ(u.c->c2.tun_write_bytes, 80u);
    ASSERT_EQ(recv(u.dev_sd, got.data(), got.size(), MSG_DONTWAIT), 80);
    got.resize(80);
    EXPECT_EQ(got, packet);
}

// A TCP client link whose peer reads nothing until told to.
struct TcpUnwaited : UnwaitedFixture {
    int peer = -1;
    struct frame frame {};
    struct link_socket_addr lsa;
    TcpUnwaited()
    {
        free(c->c2.link_socket);
        c->c2.link_socket = nullptr;
        memset(&lsa, 0, sizeof lsa);
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int small = 4096;  // fills after a few packets
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_EQ(bind(listener, (struct sockaddr *)&a, sizeof a), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listener, (struct sockaddr *)&a, &len);

        frame = c->c2.frame;
        frame.extra_frame = 2;
        frame.extra_buffer = 64;
        struct link_socket *sock = link_socket_new();
        link_socket_init_phase1(sock, false, nullptr, 0, "127.0.0.1", ntohs(a.sin_port), PROTO_TCPv4_CLIENT,
                                LINK_MODE_DEFAULT, nullptr, nullptr, nullptr, 0, false, false, 0, &lsa, nullptr,
                                nullptr, 0, 0, 10, 0, -1, small, small, 0);
        volatile int sig = 0;
        link_socket_init_phase2(sock, &frame, &sig);
        EXPECT_EQ(sig, 0);
        c->c2.link_socket = sock;
        c->c2.to_link_addr = &lsa.actual;
        peer = accept(listener, nullptr, nullptr);
        EXPECT_GE(peer, 0);
        close(listener);
        set_nonblock(peer);
    }
    ~TcpUnwaited()
    {
        close(peer);
        link_socket_close(c->c2.link_socket);
        c->c2.link_socket = link_socket_new();  // for the base's clean-up
    }
    std::vector<uint8_t> drain()
    {
        std::vector<uint8_t> all, chunk(65536);
        ssize_t n;
        while ((n = recv(peer, chunk.data(), chunk.size(), 0)) > 0)
            all.insert(all.end(), chunk.begin(), chunk.begin() + n);
        return all;
    }
};

TEST(Unwaited, FullTcpLinkKeepsFramingAndOrder)
{
    TcpUnwaited t;
    const size_t size = 1000;
    int queued = 0;
    std::vector<uint8_t> stream;
    // Queue packets one per pass until the socket is found full.
    while (!t.c->c2.link_socket->hints.write_blocked && queued < 10000) {
        if (BLEN(&t.c->c2.to_link) == 0 && !link_socket_write_pending(t.c->c2.link_socket))
            queue_packet(&t.c->c2.to_link, t.bufs.read_tun_buf, numbered(queued++, size));
        t.pass();
    }
    ASSERT_TRUE(t.c->c2.link_socket->hints.write_blocked);
    const int waits = g_waits;

    // Then every pass waits, and whatever waits stays put while the peer reads nothing.
    t.pass();
    EXPECT_EQ(g_waits, waits + 1);

    // The peer reads; the loop sends the rest, one packet per pass.
    for (int i = 0; i < 200 && (BLEN(&t.c->c2.to_link) > 0 || link_socket_write_pending(t.c->c2.link_socket)); ++i) {
        std::vector<uint8_t> got = t.drain();
        stream.insert(stream.end(), got.begin(), got.end());
        t.pass({0, 50000});
    }
    EXPECT_EQ(BLEN(&t.c->c2.to_link), 0);
    EXPECT_FALSE(link_socket_write_pending(t.c->c2.link_socket));
    usleep(20000);
    std::vector<uint8_t> got = t.drain();
    stream.insert(stream.end(), got.begin(), got.end());

    // Every packet exactly once, in order, each behind its own length prefix.
    size_t at = 0;
    int n = 0;
    while (at + 2 <= stream.size()) {
        const size_t len = ((size_t)stream[at] << 8) | stream[at + 1];
        ASSERT_EQ(len, size) << "packet " << n;
        ASSERT_LE(at + 2 + len, stream.size());
        const std::vector<uint8_t> p(stream.begin() + (long)at + 2, stream.begin() + (long)(at + 2 + len));
        ASSERT_EQ(p, numbered(n, size)) << "packet " << n;
        at += 2 + len;
        ++n;
    }
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(n, queued);
    EXPECT_EQ(t.c->c2.link_write_bytes, (uint64_t)queued * (size + 2));
}

TEST(Unwaited, RefusedTcpPacketStaysQueuedAsItCame)
{
    TcpUnwaited t;
    // Fill the connection with raw bytes until the socket would block.
    const std::vector<uint8_t> junk(4096, 0);
    while (send(t.c->c2.link_socket->sd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
    const std::vector<uint8_t> packet = numbered(3, 500);
    queue_packet(&t.c->c2.to_link, t.bufs.read_tun_buf, packet);
    const int offset = t.c->c2.to_link.offset;
    t.pass();
    EXPECT_EQ(g_waits, 0);
    EXPECT_TRUE(t.c->c2.link_socket->hints.write_blocked);
    // No length prefix left in front: a later try frames it once.
    EXPECT_EQ(t.c->c2.to_link.offset, offset);
    EXPECT_EQ(RoadContext::bytes(&t.c->c2.to_link), packet);
    EXPECT_EQ(t.c->c2.link_write_bytes, 0u);
    EXPECT_FALSE(link_socket_write_pending(t.c->c2.link_socket));

    // Drained, the packet follows the raw bytes with one prefix.
    std::vector<uint8_t> stream;
    for (int i = 0; i < 200 && BLEN(&t.c->c2.to_link) > 0; ++i) {
        std::vector<uint8_t> got = t.drain();
        stream.insert(stream.end(), got.begin(), got.end());
        t.pass({0, 50000});
    }
    EXPECT_EQ(BLEN(&t.c->c2.to_link), 0);
    usleep(20000);
    std::vector<uint8_t> got = t.drain();
    stream.insert(stream.end(), got.begin(), got.end());
    ASSERT_GE(stream.size(), packet.size() + 2);
    const size_t at = stream.size() - packet.size() - 2;
    EXPECT_EQ(stream[at], 0x01);  // 500 = 0x01f4
    EXPECT_EQ(stream[at + 1], 0xf4);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), stream.begin() + (long)at + 2));
    EXPECT_EQ(t.c->c2.link_write_bytes, 502u);
}

// ---------------------------------------------------------------------------
// Reads tried without a wait

struct ReadUnwaited : UdpUnwaited {
    ReadUnwaited()
    {
        struct sockaddr_in self {};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(c->c2.link_socket->sd, (struct sockaddr *)&self, sizeof self), 0);
        socklen_t len = sizeof link_addr;
        getsockname(c->c2.link_socket->sd, (struct sockaddr *)&link_addr, &len);
    }
    struct sockaddr_in link_addr {};
    void send_to_link(int n, size_t size)
    {
        for (int i = 0; i < n; ++i) {
            const std::vector<uint8_t> d = numbered(i, size);
            ASSERT_EQ(sendto(peer_sd, d.data(), d.size(), 0, (struct sockaddr *)&link_addr, sizeof link_addr),
                      (ssize_t)size);
        }
        usleep(10000);  // all of them in the socket's queue
    }
};

TEST(UnwaitedReads, LinkReadsFollowEachOtherUpToTheBoundThenTheLoopWaits)
{
    ReadUnwaited u;
    u.send_to_link(12, 50);
    // One packet per pass; a wait before the first and after every bound.
    for (int p = 1; p <= 12; ++p) {
        u.pass();
        EXPECT_EQ(u.c->c2.link_read_bytes, 50u * (uint64_t)p) << p;
        const int expect_waits = 1 + (p - 1) / (IO_UNWAITED_READS_MAX + 1);
        EXPECT_EQ(g_waits, expect_waits) << p;
    }
}

TEST(UnwaitedReads, ReadThatFindsNothingDoesNothingAndTheNextPassWaits)
{
    CaptureLog log(3);
    ReadUnwaited u;
    u.send_to_link(2, 50);
    u.pass();
    u.pass();
    EXPECT_EQ(g_waits, 1);
    EXPECT_EQ(u.c->c2.link_read_bytes, 100u);
    EXPECT_EQ(u.c->c2.original_recv_size, 50);

    u.pass();  // tried without a wait: the socket is empty
    EXPECT_EQ(g_waits, 1);
    EXPECT_TRUE(u.c->c2.link_socket->hints.read_blocked);
    EXPECT_FALSE(u.c->c2.link_socket->hints.readable);
    EXPECT_EQ(u.c->c2.link_read_bytes, 100u);
    EXPECT_EQ(u.c->c2.original_recv_size, 50);  // no empty packet went down the road
    EXPECT_TRUE(log.lines.empty());

    u.pass();
    EXPECT_EQ(g_waits, 2);
    EXPECT_EQ(u.c->c2.event_set_status, READY_TIMEOUT);
}

TEST(UnwaitedReads, DevicePacketsAlternateWithTheirLinkWritesWithoutWaits)
{
    ReadUnwaited u;
    u.with_device();
    set_nonblock(u.tt.fd);
    u.c->c2.to_link_addr = &u.c->c1.link_socket_addr.actual;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> p = numbered(i, 100);
        ASSERT_EQ(send(u.dev_sd, p.data(), p.size(), 0), 100);
    }
    // read, write, read, write, read, write: one wait, before the first read.
    for (int i = 0; i < 6; ++i)
        u.pass();
    EXPECT_EQ(g_waits, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(u.peer_recv(), numbered(i, 100)) << i;
    EXPECT_EQ(u.c->c2.tun_read_bytes, 300u);
    u.pass();  // finds the device empty
    EXPECT_EQ(g_waits, 1);
    EXPECT_EQ(u.c->c2.tun_read_bytes, 300u);
    EXPECT_EQ(BLEN(&u.c->c2.to_link), 0);
    u.pass();
    EXPECT_EQ(g_waits, 2);
}

TEST(UnwaitedReads, LinkBeforeDeviceAndWritesBeforeReads)
{
    struct {
        bool link_hint, tun_hint, to_link, to_tun;
        unsigned int status;
        int waits;
    } cases[] = {
        {true, true, false, false, READY_LINK_READ, 0},
        {false, true, false, false, READY_TUN_READ, 0},
        {true, true, true, false, READY_LINK_WRITE, 0},
        {true, true, false, true, READY_TUN_WRITE, 0},
        {false, false, false, false, READY_TIMEOUT, 1},
    };
    for (const auto &t : cases) {
        ReadUnwaited u;
        u.with_device();
        u.c->c2.to_link_addr = &u.c->c1.link_socket_addr.actual;
        u.c->c2.link_socket->hints.readable = t.link_hint;
        u.tt.hints.readable = t.tun_hint;
        if (t.to_link)
            queue_packet(&u.c->c2.to_link, u.bufs.read_tun_buf, numbered(1, 100));
        if (t.to_tun)
            queue_packet(&u.c->c2.to_tun, u.bufs.read_link_buf, numbered(2, 60));
        u.c->c2.timeval = {0, 0};
        io_wait(u.c, p2p_iow_flags(u.c));
        EXPECT_EQ(u.c->c2.event_set_status, t.status) << &t - cases;
        EXPECT_EQ(g_waits, t.waits) << &t - cases;
    }
}

// A device in offload mode, non-blocking, and a peer for the link's writes.
struct OffloadUnwaited : ReadUnwaited {
    OffloadUnwaited()
    {
        with_device();
        set_nonblock(tt.fd);
        tt.vnet = tun_vnet_new();
        c->c2.to_link_addr = &c->c1.link_socket_addr.actual;
    }
    ~OffloadUnwaited()
    {
        tun_vnet_free(tt.vnet);
        tt.vnet = nullptr;
    }
};

TEST(UnwaitedReads, PacketsCutFromOneDeviceReadGoOutInOrderAndNoWaitHoldsThemBack)
{
    OffloadUnwaited u;

    constexpr int segments = 10, mss = 100, hlen = 40;
    const std::vector<uint8_t> d = pkt::offloaded_read(segments, mss);
    ASSERT_EQ(send(u.dev_sd, d.data(), d.size(), 0), (ssize_t)d.size());

    // Each pass reads one packet or writes it; waits come after the bound of
    // unwaited reads, and return at once although the device is empty: a
    // wait for the device would hold every one of them for its 5 s. The
    // packets for the link leave together, once the last is cut.
    static int sends = 0;
    static int (*real_send)(int, struct mmsghdr *, unsigned int, int) = udp_batch_sendmmsg;
    real_send = udp_batch_sendmmsg;
    sends = 0;
    udp_batch_sendmmsg = [](int fd, struct mmsghdr *m, unsigned int n, int f) { ++sends; return real_send(fd, m, n, f); };
    const time_t start = time(nullptr);
    for (int i = 0; i < 2 * segments + 4 && u.c->c2.tun_read_bytes < (uint64_t)(segments * (hlen + mss)); ++i)
        u.pass({5, 0});
    u.pass({0, 0});
    EXPECT_LE(time(nullptr) - start, 2);
    EXPECT_GE(g_waits, 2);
    EXPECT_FALSE(tun_read_residual(&u.tt));
    EXPECT_EQ(u.c->c2.tun_read_bytes, (uint64_t)(segments * (hlen + mss)));
    udp_batch_sendmmsg = real_send;
    EXPECT_EQ(sends, 1);
    for (int i = 0; i < segments; ++i) {
        const std::vector<uint8_t> p = u.peer_recv();
        ASSERT_EQ(p.size(), (size_t)(hlen + mss)) << i;
        EXPECT_EQ(p[hlen], i) << "in order";
        EXPECT_EQ((p[24] << 24 | p[25] << 16 | p[26] << 8 | p[27]), i * mss) << "sequence";
    }
    EXPECT_EQ(BLEN(&u.c->c2.to_link), 0);
}

// A TCP data segment of one flow as it arrives over the link (no crypto here).
static std::vector<uint8_t> flow_segment(int i, int mss)
{
    std::vector<uint8_t> p((size_t)(40 + mss), 0);
    p[0] = 0x45;
    p[2] = (uint8_t)(p.size() >> 8);
    p[3] = (uint8_t)p.size();
    p[4] = 0;
    p[5] = (uint8_t)(10 + i); // ids in order
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    p[21] = 80, p[23] = 81;
    const uint32_t seq = (uint32_t)(i * mss);
    p[24] = (uint8_t)(seq >> 24), p[25] = (uint8_t)(seq >> 16), p[26] = (uint8_t)(seq >> 8), p[27] = (uint8_t)seq;
    p[32] = 0x50;
    p[33] = 0x10;
    p[34] = 1;
    for (int k = 0; k < mss; ++k)
        p[(size_t)(40 + k)] = (uint8_t)i;
    uint32_t ip_sum = 0; // a segment whose IP header checksum is wrong is never joined
    for (size_t k = 0; k < 20; k += 2)
        ip_sum += (uint32_t)(p[k] << 8 | p[k + 1]);
    while (ip_sum >> 16)
        ip_sum = (ip_sum & 0xffff) + (ip_sum >> 16);
    p[10] = (uint8_t)(~ip_sum >> 8);
    p[11] = (uint8_t)~ip_sum;
    uint32_t sum = 0;
    for (size_t k = 12; k < 20; k += 2)
        sum += (uint32_t)(p[k] << 8 | p[k + 1]);
    sum += 6 + (uint32_t)(p.size() - 20);
    for (size_t k = 20; k < p.size(); k += 2)
        sum += (uint32_t)(p[k] << 8 | (k + 1 < p.size() ? p[k + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    p[36] = (uint8_t)(~sum >> 8);
    p[37] = (uint8_t)~sum;
    return p;
}

TEST(UnwaitedReads, SegmentsOfOneFlowFromTheLinkReachTheDeviceInOneWriteAndInOrder)
{
    OffloadUnwaited u;

    // Three segments of one flow, then a packet of something else, then two
    // more segments of the flow.
    std::vector<std::vector<uint8_t>> sent = {flow_segment(0, 200), flow_segment(1, 200), flow_segment(2, 200),
                                              numbered(7, 60), flow_segment(3, 200), flow_segment(4, 200)};
    for (const auto &d : sent)
        ASSERT_EQ(sendto(u.peer_sd, d.data(), d.size(), 0, (struct sockaddr *)&u.link_addr, sizeof u.link_addr),
                  (ssize_t)d.size());
    usleep(10000);

    const time_t start = time(nullptr);
    for (int i = 0; i < 20 && u.c->c2.tun_write_bytes < 240u * 5 + 60u; ++i)
        u.pass({5, 0});
    // The link is empty: a read finds nothing, and before the wait that
    // follows what is held goes out.
    for (int i = 0; i < 2; ++i)
        u.pass({0, 0});
    EXPECT_LE(time(nullptr) - start, 2) << "no wait held the segments back";
    EXPECT_FALSE(tun_segments_held(&u.tt));
    EXPECT_EQ(u.c->c2.tun_write_bytes, 240u * 5 + 60u);

    // What the device got, write by write.
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> b(70000);
    ssize_t n;
    while ((n = recv(u.dev_sd, b.data(), b.size(), MSG_DONTWAIT)) > 0)
        got.emplace_back(b.begin(), b.begin() + n);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0][1], TUN_VNET_GSO_TCPV4);
    EXPECT_EQ(got[0].size(), (size_t)(TUN_VNET_HDR_LEN + 40 + 3 * 200));
    EXPECT_EQ(std::vector<uint8_t>(got[1].begin() + TUN_VNET_HDR_LEN, got[1].end()), sent[3]);
    EXPECT_EQ(got[1][1], TUN_VNET_GSO_NONE);
    EXPECT_EQ(got[2].size(), (size_t)(TUN_VNET_HDR_LEN + 40 + 2 * 200));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(got[0][(size_t)(TUN_VNET_HDR_LEN + 40 + 200 * i)], i) << "payload in order";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(got[2][(size_t)(TUN_VNET_HDR_LEN + 40 + 200 * i)], 3 + i) << "payload in order";
}

// Segments held for the device never wait with the loop's wait: while they
// are held it only polls, and a wait that may sleep finds them written. Nor
// do they wait behind a stream of datagrams that bring nothing for the device
// (here keepalive pings, in trains that each take one read): after a bounded
// number of passes they go out.
static bool g_device_had_data_at_wait = false;
static int g_sleeping_waits = 0;
static int g_device_peer = -1;
static int wait_peeking_device(struct event_set *es, const struct timeval *tv, struct event_set_return *out, int n)
{
    if (tv->tv_sec || tv->tv_usec) {
        char b;
        g_device_had_data_at_wait = recv(g_device_peer, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        ++g_sleeping_waits;
    }
    return counting_wait(es, tv, out, n);
}

// One segment of a flow read from the link and held for the device.
struct OneSegmentHeld : OffloadUnwaited {
    void hold()
    {
        const std::vector<uint8_t> seg = flow_segment(0, 200);
        ASSERT_EQ(sendto(peer_sd, seg.data(), seg.size(), 0, (struct sockaddr *)&link_addr, sizeof link_addr),
                  (ssize_t)seg.size());
        usleep(10000);
        for (int i = 0; i < 10 && !tun_segments_held(&tt); ++i)
            pass({0, 20000});
        ASSERT_TRUE(tun_segments_held(&tt));
    }
};

TEST(HeldSegments, GoOutBeforeTheWait)
{
    OneSegmentHeld u;
    u.hold();

    // Passes until one may sleep; the device has the segment by then.
    g_device_peer = u.dev_sd;
    g_sleeping_waits = 0;
    u.c->c2.event_set->func.wait = wait_peeking_device;
    for (int i = 0; i < 10 && !g_sleeping_waits; ++i)
        u.pass({0, 20000});
    ASSERT_EQ(g_sleeping_waits, 1);
    EXPECT_TRUE(g_device_had_data_at_wait) << "the wait found the segment still held";
    EXPECT_FALSE(tun_segments_held(&u.tt));
}

TEST(HeldSegments, GoOutAfterABoundedNumberOfPassesWhateverArrives)
{
    OneSegmentHeld u;
    ASSERT_NE(u.c->c2.link_socket->gro, nullptr) << "this kernel takes UDP_GRO";
    u.hold();

    // Three trains of pings, each one segmentation send: fewer trains than
    // the bound of reads without a wait, and more datagrams than the bound
    // of passes.
    struct udp_batch *b = udp_batch_new();
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < UDP_GSO_MAX_SEGMENTS; ++i)
            ASSERT_TRUE(udp_batch_add(b, ping_string, PING_STRING_SIZE, &u.link_addr));
        ASSERT_EQ(udp_batch_send(b, u.peer_sd), 1);
    }
    udp_batch_free(b);
    usleep(10000);

    char probe;
    int passes = 0;
    while (passes < 4 * UDP_GSO_MAX_SEGMENTS && recv(u.dev_sd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        u.pass({0, 20000});
        ++passes;
    }
    EXPECT_LE(passes, TUN_HELD_PASSES_MAX) << "the segment waited behind the pings";
    EXPECT_FALSE(tun_segments_held(&u.tt));
}

// The instance ends on a restart that keeps the device open (SIGUSR1 with
// --persist-tun): what it held for the device is written at its close, not
// left for the next instance's first pass; a device that takes none of it
// (here full) has it dropped, and the log says so.
TEST(HeldSegments, LeaveWithTheInstanceWhenTheDeviceStaysOpen)
{
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full device" : "device takes them");
        OneSegmentHeld u;
        u.hold();
        CaptureLog log(3);
        if (full) {
            const char fill[64] = {};
            while (send(u.tt.fd, fill, sizeof fill, MSG_DONTWAIT) > 0) {
            }
        }
        u.c->options.persist_tun = true;
        u.c->c1.tuntap_owned = true;
        u.sig.signal_received = SIGUSR1;
        do_close_tun(u.c, false);
        EXPECT_EQ(u.c->c1.tuntap, &u.tt) << "the device stays open";
        EXPECT_FALSE(tun_segments_held(&u.tt));
        const bool dropped = log.has("TUN/TAP: 240 bytes of held segments for tun-test dropped at close");
        if (full) {
            EXPECT_TRUE(dropped) << "no word of the segment";
        } else {
            std::vector<uint8_t> b(2000);
            EXPECT_EQ(recv(u.dev_sd, b.data(), b.size(), MSG_DONTWAIT), TUN_VNET_HDR_LEN + 240) << "not written";
            EXPECT_FALSE(dropped);
        }
        u.sig.signal_received = 0;
    }
}

TEST(UnwaitedReads, BatchTheSocketRefusesWaitsForWritabilityAndLeavesWholeAndInOrder)
{
    OffloadUnwaited u;
    constexpr int segments = 6, mss = 100;
    const std::vector<uint8_t> d = pkt::offloaded_read(segments, mss);
    ASSERT_EQ(send(u.dev_sd, d.data(), d.size(), 0), (ssize_t)d.size());

    // The socket is full at the first send, and takes everything after.
    static int calls = 0;
    static int (*real_send)(int, struct mmsghdr *, unsigned int, int) = udp_batch_sendmmsg;
    real_send = udp_batch_sendmmsg;
    calls = 0;
    udp_batch_sendmmsg = [](int fd, struct mmsghdr *m, unsigned int n, int f) {
        if (++calls == 1) {
            errno = EAGAIN;
            return -1;
        }
        return real_send(fd, m, n, f);
    };
    for (int i = 0; i < 4 * segments && u.c->c2.link_write_bytes < (uint64_t)(segments * (40 + mss)); ++i)
        u.pass();
    for (int i = 0; i < 3; ++i)
        u.pass();
    udp_batch_sendmmsg = real_send;

    EXPECT_GE(calls, 2);
    EXPECT_FALSE(link_socket_write_pending(u.c->c2.link_socket));
    EXPECT_EQ(u.c->c2.link_write_bytes, (uint64_t)(segments * (40 + mss)));
    for (int i = 0; i < segments; ++i) {
        const std::vector<uint8_t> p = u.peer_recv();
        ASSERT_EQ(p.size(), (size_t)(40 + mss)) << i;
        EXPECT_EQ(p[40], i) << "in order";
    }
    EXPECT_TRUE(u.peer_recv().empty()) << "each exactly once";
}

// A datagram of a full batch refused in the flush that the next packet
// makes: that datagram is the one failed write, reported once, and the packet
// in hand still goes, behind the rest, as a plain write of each would have
// it. The refusal is forced: the send function finds no buffer for port 9.
TEST(LinkBatch, RefusedDatagramOfAFullBatchIsOneFailedWriteAndThePacketInHandGoes)
{
    UdpUnwaited u;
    CaptureLog log(3);
    set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
    u.c->c2.to_link_addr = &u.c->c1.link_socket_addr.actual;
    static int (*real_send)(int, struct mmsghdr *, unsigned int, int) = udp_batch_sendmmsg;
    real_send = udp_batch_sendmmsg;
    udp_batch_sendmmsg = [](int fd, struct mmsghdr *m, unsigned int n, int f) {
        for (unsigned int i = 0; i < n; ++i)
            if (ntohs(((const struct sockaddr_in *)m[i].msg_hdr.msg_name)->sin_port) == 9) {
                if (i == 0) {
                    errno = ENOBUFS;
                    return -1;
                }
                return real_send(fd, m, i, f);
            }
        return real_send(fd, m, n, f);
    };
    struct sockaddr_in refused = u.c->c1.link_socket_addr.actual.dest.sa;
    refused.sin_port = htons(9);
    for (int i = 0; i < UDP_BATCH_MAX; ++i) {
        const std::vector<uint8_t> d = numbered(i, 200);
        ASSERT_TRUE(udp_batch_add(u.c->c2.link_socket->batch, d.data(), (int)d.size(),
                                  i == 5 ? &refused : &u.c->c1.link_socket_addr.actual.dest.sa));
    }
    queue_packet(&u.c->c2.to_link, u.bufs.read_tun_buf, numbered(UDP_BATCH_MAX, 200));
    process_outgoing_link(u.c);
    udp_batch_sendmmsg = real_send;

    EXPECT_EQ(BLEN(&u.c->c2.to_link), 0);
    EXPECT_FALSE(link_socket_batch_queued(u.c->c2.link_socket));
    EXPECT_EQ(log.count("write UDPv4: No buffer space available"), 1) << "one report for one refused datagram";
    for (int i = 0; i <= UDP_BATCH_MAX; ++i) {
        if (i == 5)
            continue;
        EXPECT_EQ(u.peer_recv(), numbered(i, 200)) << i;
    }
    EXPECT_TRUE(u.peer_recv().empty());
}

// The UDP server's passes run on its top context (a clone of the top) over the
// socket and device every client shares: the pending client's writes go
// without a wait while their descriptor took the last write, reads follow
// the hints up to the bound, and a datagram left from a train is read at
// once. A descriptor found full, the broadcast queue and a TCP server's top
// are real waits.
struct ServerUnwaited : ReadUnwaited {
    ServerUnwaited()
    {
        c->mode = CTX_MODE_TOP_CLONE;
        with_device();
        set_nonblock(tt.fd);
    }
    static constexpr unsigned int reads = WANT_SIGNAL | WANT_TUN_READ | WANT_LINK_READ;
};

TEST(ServerPass, PendingWritesGoWithoutAWaitUnlessTheirDescriptorWasFull)
{
    enum Variant { Plain, LinkFull, TunFull, TcpServerTop, PointToPointContext };
    const struct {
        unsigned int flags;
        Variant v;
        unsigned int status;  // what the pass is to do
        int waits;
    } cases[] = {
        {WANT_SIGNAL | WANT_LINK_WRITE, Plain, READY_LINK_WRITE, 0},
        {WANT_SIGNAL | WANT_TUN_WRITE, Plain, READY_TUN_WRITE, 0},
        {WANT_SIGNAL | WANT_LINK_WRITE | WANT_TUN_WRITE, Plain, READY_LINK_WRITE | READY_TUN_WRITE, 0},
        {WANT_SIGNAL | WANT_LINK_WRITE, LinkFull, READY_LINK_WRITE, 1},
        {WANT_SIGNAL | WANT_TUN_WRITE, TunFull, READY_TUN_WRITE, 1},
        {WANT_SIGNAL | WANT_LINK_WRITE_QUEUED, Plain, READY_LINK_WRITE, 1},
        {WANT_SIGNAL | WANT_TUN_WRITE, TcpServerTop, READY_TUN_WRITE, 1},
        {WANT_SIGNAL | WANT_TUN_WRITE, PointToPointContext, READY_TUN_WRITE, 1},
    };
    for (const auto &t : cases) {
        ServerUnwaited u;
        u.c->c2.link_socket->hints.write_blocked = t.v == LinkFull;
        u.tt.hints.write_blocked = t.v == TunFull;
        if (t.v == TcpServerTop)
            u.c->c2.link_socket->info.proto = PROTO_TCPv4_SERVER;
        if (t.v == PointToPointContext)
            u.c->mode = CTX_MODE_P2P;
        u.c->c2.timeval = {0, 0};
        io_wait(u.c, t.flags);
        EXPECT_EQ(u.c->c2.event_set_status & ~(READY_LINK_READ | READY_TUN_READ), t.status) << &t - cases;
        EXPECT_EQ(g_waits, t.waits) << &t - cases;
        // A write tried without a wait is marked so: should it find the
        // descriptor full, the packet stays queued.
        EXPECT_EQ(u.c->c2.link_socket->hints.write_unwaited, t.waits == 0 && (t.flags & WANT_LINK_WRITE)) << &t - cases;
        EXPECT_EQ(u.tt.hints.write_unwaited, t.waits == 0 && (t.flags & WANT_TUN_WRITE)) << &t - cases;
        u.c->c2.link_socket->info.proto = PROTO_UDPv4;
    }
}

TEST(ServerPass, ReadsFollowTheHintsLinkFirstUpToTheBound)
{
    const struct {
        bool link_hint, tun_hint;
        unsigned int flags;
        unsigned int status;
        int waits;
    } cases[] = {
        {true, true, ServerUnwaited::reads, READY_LINK_READ, 0},
        {false, true, ServerUnwaited::reads, READY_TUN_READ, 0},
        {false, false, ServerUnwaited::reads, READY_TIMEOUT, 1},
        // Reads are asked for alone, or the word is not the server's.
        {true, true, ServerUnwaited::reads | WANT_LINK_WRITE_QUEUED, READY_LINK_WRITE, 1},
    };
    for (const auto &t : cases) {
        ServerUnwaited u;
        u.c->c2.link_socket->hints.readable = t.link_hint;
        u.tt.hints.readable = t.tun_hint;
        u.c->c2.timeval = {0, 0};
        io_wait(u.c, t.flags);
        EXPECT_EQ(u.c->c2.event_set_status & ~READY_TUN_WRITE, t.status) << &t - cases;
        EXPECT_EQ(g_waits, t.waits) << &t - cases;
    }

    // Datagrams in a row: one read per pass, a wait before the first and
    // after every bound, then a read that finds nothing and a wait.
    ServerUnwaited u;
    u.send_to_link(7, 50);
    int read = 0;
    for (int p = 1; p <= 9; ++p) {
        u.c->c2.timeval = {0, 20000};
        io_wait(u.c, ServerUnwaited::reads);
        if (u.c->c2.event_set_status & READY_LINK_READ) {
            const bool unwaited = u.c->c2.link_socket->hints.read_unwaited;
            u.c->c2.link_socket->hints.read_unwaited = false;
            read_incoming_link(u.c);
            if (BLEN(&u.c->c2.buf) > 0) {
                ++read;
            } else {
                EXPECT_TRUE(unwaited && u.c->c2.link_socket->hints.read_blocked) << p;
            }
        }
        if (p <= 7) {
            EXPECT_EQ(g_waits, 1 + (p - 1) / (IO_UNWAITED_READS_MAX + 1)) << p;
        }
    }
    EXPECT_EQ(read, 7);
    EXPECT_EQ(g_waits, 3) << "the read that found nothing is followed by a wait";
}

TEST(ServerPass, DatagramsLeftFromATrainAreReadWithoutWaitsOrBound)
{
    ServerUnwaited u;
    link_socket_batch_open(u.c->c2.link_socket);
    ASSERT_NE(u.c->c2.link_socket->gro, nullptr) << "this kernel takes UDP_GRO";
    // One segmentation send of a train longer than the bound of unwaited reads.
    constexpr int n = 2 * IO_UNWAITED_READS_MAX + 2;
    struct udp_batch *b = udp_batch_new();
    for (int i = 0; i < n; ++i) {
        const std::vector<uint8_t> d = numbered(i, 500);
        ASSERT_TRUE(udp_batch_add(b, d.data(), (int)d.size(), &u.link_addr));
    }
    ASSERT_EQ(udp_batch_send(b, u.peer_sd), 1);
    udp_batch_free(b);
    usleep(10000);

    for (int i = 0; i < n; ++i) {
        u.c->c2.timeval = {5, 0};
        io_wait(u.c, ServerUnwaited::reads);
        ASSERT_TRUE(u.c->c2.event_set_status & READY_LINK_READ) << i;
        read_incoming_link(u.c);
        ASSERT_EQ(BLEN(&u.c->c2.buf), 500) << i;
        EXPECT_EQ(BPTR(&u.c->c2.buf)[1], i) << "in order";
    }
    EXPECT_EQ(g_waits, 1) << "only the train's own read was waited for";
    EXPECT_FALSE(socket_read_residual(u.c->c2.link_socket));
}

// Trains in a row: the datagrams left from each are read without waits, but
// they do not restart the count of reads without a wait either, so a wait
// (which serves the management socket and the timers) still comes after
// every IO_UNWAITED_READS_MAX trains read so.
TEST(ServerPass, TrainsInARowStillGiveWayToAWaitAfterTheBound)
{
    ServerUnwaited u;
    ASSERT_NE(u.c->c2.link_socket->gro, nullptr) << "this kernel takes UDP_GRO";
    constexpr int trains = IO_UNWAITED_READS_MAX + 2, per_train = 8;
    struct udp_batch *b = udp_batch_new();
    for (int t = 0; t < trains; ++t) {
        for (int i = 0; i < per_train; ++i) {
            const std::vector<uint8_t> d = numbered(t * per_train + i, 300);
            ASSERT_TRUE(udp_batch_add(b, d.data(), (int)d.size(), &u.link_addr));
        }
        ASSERT_EQ(udp_batch_send(b, u.peer_sd), 1);
    }
    udp_batch_free(b);
    usleep(10000);

    for (int i = 0; i < trains * per_train; ++i) {
        u.c->c2.timeval = {5, 0};
        io_wait(u.c, ServerUnwaited::reads);
        ASSERT_TRUE(u.c->c2.event_set_status & READY_LINK_READ) << i;
        u.c->c2.link_socket->hints.read_unwaited = false;
        read_incoming_link(u.c);
        ASSERT_EQ(BLEN(&u.c->c2.buf), 300) << i;
        EXPECT_EQ(BPTR(&u.c->c2.buf)[1], i) << "in order";
    }
    EXPECT_EQ(g_waits, 2) << "the first train's read, and one after the bound";
}
