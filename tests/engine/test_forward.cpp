// The loop pass and the packet road: request and result words, one I/O per
// pass, the queues, sizes, timers and the jitter.
#include <fcntl.h>

#include <csignal>
#include <cstring>

#include "../core/capture_log.h"
#include "core/event.h"
#include "engine/sig.h"
#include "road_fixture.h"

static void queue(struct buffer *q, struct buffer storage, int len)
{
    *q = storage;
    ASSERT_TRUE(buf_init(q, 0));
    std::vector<uint8_t> bytes((size_t)len, 0x5a);
    ASSERT_TRUE(buf_write(q, bytes.data(), len));
}

TEST(RequestWord, QueuesDecideWritesAndSuspendReads)
{
    RoadContext r;
    EXPECT_EQ(p2p_iow_flags(r.c), 0x27Cu);
    queue(&r.c->c2.to_link, r.bufs.read_tun_buf, 10);
    EXPECT_EQ(p2p_iow_flags(r.c), 0x27Cu | WANT_LINK_WRITE);
    queue(&r.c->c2.to_tun, r.bufs.read_link_buf, 10);
    EXPECT_EQ(p2p_iow_flags(r.c), 0x27Cu | WANT_LINK_WRITE | WANT_TUN_WRITE);
}

TEST(RequestWord, FastIoSkipsTheWaitForWrites)
{
    struct {
        unsigned int flags;
        unsigned int status;
    } cases[] = {
        {WANT_TUN_WRITE, READY_TUN_WRITE},
        {WANT_LINK_WRITE, READY_LINK_WRITE},
        {WANT_LINK_WRITE_QUEUED, READY_LINK_WRITE},
        {WANT_TUN_WRITE | WANT_LINK_WRITE | WANT_LINK_READ, READY_TUN_WRITE | READY_LINK_WRITE},
    };
    for (const auto &t : cases) {
        RoadContext r;
        r.c->c2.fast_io = 1;
        io_wait(r.c, t.flags);
        EXPECT_EQ(r.c->c2.event_set_status, t.status) << t.flags;
    }
}

// A wait set over a real UDP socket.
struct WaitFixture : RoadContext {
    WaitFixture()
    {
        with_socket();
        int max = 4;
        c->c2.event_set = event_set_init(&max, WAITSET_FAST);
    }
    ~WaitFixture() { event_free(c->c2.event_set); }
    void send_to_link()
    {
        struct sockaddr_in a {};
        socklen_t len = sizeof a;
        struct sockaddr_in self {};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(c->c2.link_socket->sd, (struct sockaddr *)&self, sizeof self);
        getsockname(c->c2.link_socket->sd, (struct sockaddr *)&a, &len);
        const char x = 'x';
        sendto(peer_sd, &x, 1, 0, (struct sockaddr *)&a, sizeof a);
    }
};

TEST(Wait, ReadableLinkAndTimeout)
{
    WaitFixture w;
    w.c->c2.timeval = {0, 20000};
    io_wait_dowork(w.c, p2p_iow_flags(w.c));
    EXPECT_EQ(w.c->c2.event_set_status, READY_TIMEOUT);

    w.send_to_link();
    w.c->c2.timeval = {1, 0};
    io_wait_dowork(w.c, p2p_iow_flags(w.c));
    EXPECT_EQ(w.c->c2.event_set_status, READY_LINK_READ);
}

TEST(Wait, PacketForTheDeviceSuspendsLinkReads)
{
    WaitFixture w;
    w.send_to_link();
    queue(&w.c->c2.to_tun, w.bufs.read_link_buf, 10);
    w.c->c2.timeval = {0, 20000};
    // No device in this record: nothing else can become ready.
    io_wait_dowork(w.c, p2p_iow_flags(w.c));
    EXPECT_EQ(w.c->c2.event_set_status, READY_TIMEOUT);
}

TEST(Wait, PendingSignalSkipsTheWait)
{
    WaitFixture w;
    w.send_to_link();
    w.sig.signal_received = SIGUSR1;
    io_wait_dowork(w.c, p2p_iow_flags(w.c));
    EXPECT_EQ(w.c->c2.event_set_status, READY_ERROR);
}

TEST(ProcessIo, WriteIsServedBeforeRead)
{
    WaitFixture w;
    w.send_to_link();
    queue(&w.c->c2.to_link, w.bufs.read_tun_buf, 20);
    w.c->c2.to_link_addr = &w.c->c1.link_socket_addr.actual;
    w.c->c2.event_set_status = READY_LINK_READ | READY_LINK_WRITE;
    process_io(w.c);
    EXPECT_EQ(w.peer_recv().size(), 20u);
    EXPECT_EQ(w.c->c2.link_write_bytes, 20u);
    EXPECT_EQ(w.c->c2.link_read_bytes, 0u);  // the read waits for the next pass
    EXPECT_EQ(BLEN(&w.c->c2.to_link), 0);
}

TEST(LinkWrite, ExactlyLinkMtuIsWrittenOneMoreIsDropped)
{
    for (int extra : {0, 1}) {
        RoadContext r(1400, 0);
        CaptureLog log(3);
        r.with_socket();
        queue(&r.c->c2.to_link, r.bufs.read_tun_buf, 1400 + extra);
        r.c->c2.to_link_addr = &r.c->c1.link_socket_addr.actual;
        process_outgoing_link(r.c);
        EXPECT_EQ(r.peer_recv().size(), extra ? 0u : 1400u);
        EXPECT_EQ(BLEN(&r.c->c2.to_link), 0);
        EXPECT_EQ(log.has("TCP/UDP packet too large on write to 127.0.0.1"), extra == 1);
        if (extra)
            EXPECT_TRUE(log.has("(tried=1401,max=1400)"));
        else
            EXPECT_EQ(r.c->c2.max_send_size_local, 1400);
    }
}

TEST(LinkWrite, AnySentPacketPostponesTheKeepalive)
{
    RoadContext r;
    r.with_socket();
    r.c->options.ping_send_timeout = 10;
    event_timeout_init(&r.c->c2.ping_send_interval, 10, 0);
    queue(&r.c->c2.to_link, r.bufs.read_tun_buf, 30);
    r.c->c2.to_link_addr = &r.c->c1.link_socket_addr.actual;
    process_outgoing_link(r.c);
    EXPECT_EQ(r.c->c2.ping_send_interval.last, now);
}

TEST(LinkRead, DataPacketIsQueuedForTheDeviceOnlyWhenItIsOpen)
{
    RoadContext r;
    std::vector<uint8_t> packet(100, 0x45);
    r.link_packet(packet);
    process_incoming_link(r.c);
    // No device yet: counted, then dropped.
    EXPECT_EQ(r.c->c2.link_read_bytes, 100u);
    EXPECT_EQ(r.c->c2.link_read_bytes_auth, 100u);
    EXPECT_EQ(BLEN(&r.c->c2.to_tun), 0);
}

TEST(LinkRead, UnexpectedSourceIsRejected)
{
    RoadContext r;
    CaptureLog log(3);
    r.c->c2.link_socket->info.remote_float = 0;
    r.c->options.ce.remote = "127.0.0.1";
    r.c->c1.link_socket_addr.remote = r.c->c1.link_socket_addr.actual.dest;
    struct link_socket_actual other {};
    RoadContext::set_peer(&other, "127.0.0.2", 9);
    r.link_packet(std::vector<uint8_t>(50, 1), &other);
    process_incoming_link(r.c);
    EXPECT_TRUE(log.has("TCP/UDP: Incoming packet rejected from 127.0.0.2"));
    EXPECT_EQ(r.c->c2.link_read_bytes_auth, 0u);
}

TEST(Turnover, PacketLeavesTheBufferItWasBuiltIn)
{
    RoadContext r;
    // Built in the auxiliary buffer and not moved: copied into storage.
    struct buffer src = r.bufs.aux_buf;
    buf_init(&src, 8);
    buf_write(&src, "abc", 3);
    struct buffer dest {};
    buffer_turnover(src.data, &dest, &src, &r.bufs.read_tun_buf);
    EXPECT_EQ(dest.data, r.bufs.read_tun_buf.data);
    EXPECT_EQ(BLEN(&dest), 3);
    EXPECT_EQ(dest.offset, 8);
    EXPECT_EQ(memcmp(BPTR(&dest), "abc", 3), 0);

    // Moved into a work buffer by a layer: the queue is a view of it.
    struct buffer work = r.bufs.encrypt_buf;
    buf_init(&work, 0);
    buf_write(&work, "xyz", 3);
    buffer_turnover(src.data, &dest, &work, &r.bufs.read_tun_buf);
    EXPECT_EQ(dest.data, r.bufs.encrypt_buf.data);

    // Already in the storage buffer: queued in place.
    struct buffer in_place = r.bufs.read_tun_buf;
    buffer_turnover(in_place.data, &dest, &in_place, &r.bufs.read_tun_buf);
    EXPECT_EQ(dest.data, r.bufs.read_tun_buf.data);
}

TEST(Timers, JitterOnlyForWaitsOfASecondOrMore)
{
    RoadContext r;
    r.c->c2.timeval = {0, 500000};
    check_timeout_random_component(r.c);
    EXPECT_EQ(r.c->c2.timeval.tv_sec, 0);
    EXPECT_EQ(r.c->c2.timeval.tv_usec, 500000);
    EXPECT_GE(r.c->c2.update_timeout_random_component, now + 10);

    r.c->c2.timeval = {1, 0};
    check_timeout_random_component(r.c);
    EXPECT_EQ(r.c->c2.timeval.tv_sec, 1);
    EXPECT_EQ(r.c->c2.timeval.tv_usec, r.c->c2.timeout_random_component.tv_usec);
    EXPECT_LE(r.c->c2.timeout_random_component.tv_usec, 0x3ffff);
}

TEST(Timers, IdlePassWaitsSevenDaysPlusJitter)
{
    RoadContext r;
    pre_select(r.c);
    EXPECT_EQ(r.c->c2.timeval.tv_sec, MAX_WAIT_SEC);
    EXPECT_EQ(r.c->c2.timeval.tv_usec, r.c->c2.timeout_random_component.tv_usec);
}

TEST(Timers, RescheduleOnlyLowers)
{
    RoadContext r;
    r.c->c2.timeval = {5, 300};
    context_reschedule_sec(r.c, 7);
    EXPECT_EQ(r.c->c2.timeval.tv_sec, 5);
    EXPECT_EQ(r.c->c2.timeval.tv_usec, 300);
    context_reschedule_sec(r.c, -3);
    EXPECT_EQ(r.c->c2.timeval.tv_sec, 0);
    EXPECT_EQ(r.c->c2.timeval.tv_usec, 0);
}

TEST(Timers, InactivityStopsTheCoarseTimersBeforeThePing)
{
    RoadContext r;
    CaptureLog log(3);
    r.c->options.inactivity_timeout = 5;
    event_timeout_init(&r.c->c2.inactivity_interval, 5, now - 10);
    r.c->options.ping_rec_timeout = 5;
    r.c->options.ping_rec_timeout_action = PING_RESTART;
    event_timeout_init(&r.c->c2.ping_rec_interval, 5, now - 10);
    process_coarse_timers(r.c);
    EXPECT_EQ(r.sig.signal_received, SIGTERM);
    EXPECT_STREQ(r.sig.signal_text, "inactive");
    EXPECT_TRUE(log.has("Inactivity timeout (--inactive), exiting"));
    EXPECT_FALSE(log.has("--ping-restart"));
}

TEST(Timers, ActivityWithZeroMinimumRestartsTheInactivityTimer)
{
    RoadContext r;
    r.c->options.inactivity_timeout = 5;
    r.c->options.inactivity_minimum_bytes = 0;
    event_timeout_init(&r.c->c2.inactivity_interval, 5, now - 4);
    register_activity(r.c, 0);
    EXPECT_EQ(r.c->c2.inactivity_interval.last, now);
}

TEST(Timers, CoarseTimersRunOnlyWhenDue)
{
    RoadContext r;
    r.c->options.ping_send_timeout = 3;
    event_timeout_init(&r.c->c2.ping_send_interval, 3, now);
    check_coarse_timers(r.c);
    EXPECT_EQ(r.c->c2.coarse_timer_wakeup, now + 3);
    // Before that time a pass only shortens its wait to it.
    r.c->c2.timeval = {MAX_WAIT_SEC, 0};
    check_coarse_timers(r.c);
    EXPECT_LE(r.c->c2.timeval.tv_sec, 3);
}

TEST(Wait, BufferedTcpPacketIsTakenAtOnceOnlyWhileTheDeviceQueueIsEmpty)
{
    WaitFixture w;
    w.c->c2.link_socket->stream_buf.residual_fully_formed = true;
    w.c->c2.timeval = {0, 20000};
    io_wait_dowork(w.c, p2p_iow_flags(w.c));
    EXPECT_EQ(w.c->c2.event_set_status, READY_LINK_READ);

    // With a packet for the device the wait goes on as usual: the buffered
    // packet must not replace the queued one.
    queue(&w.c->c2.to_tun, w.bufs.read_link_buf, 10);
    w.c->c2.timeval = {0, 20000};
    io_wait_dowork(w.c, p2p_iow_flags(w.c));
    EXPECT_EQ(w.c->c2.event_set_status & READY_LINK_READ, 0u);
    w.c->c2.link_socket->stream_buf.residual_fully_formed = false;
}

TEST(DeviceWrite, ExactlyTheTunPayloadSizeIsWrittenOneMoreIsDropped)
{
    for (int extra : {0, 1}) {
        RoadContext r(1500, 40);
        CaptureLog log(3);
        r.with_device();
        queue(&r.c->c2.to_tun, r.bufs.read_link_buf, 1460 + extra);
        process_outgoing_tun(r.c);
        std::vector<uint8_t> got(4096);
        const ssize_t n = recv(r.dev_sd, got.data(), got.size(), MSG_DONTWAIT);
        EXPECT_EQ(n, extra ? -1 : 1460);
        EXPECT_EQ(r.c->c2.tun_write_bytes, extra ? 0u : 1460u);
        EXPECT_EQ(log.has("tun packet too large on write (tried=1461,max=1460)"), extra == 1);
        EXPECT_EQ(BLEN(&r.c->c2.to_tun), 0);
    }
}

TEST(Pass, DevicePacketLeavesOnTheLinkInTheNextPass)
{
    WaitFixture w;
    w.with_device();
    const std::vector<uint8_t> packet(300, 0x45);
    ASSERT_EQ(send(w.dev_sd, packet.data(), packet.size(), 0), 300);

    // Pass 1: the device is readable; the packet is queued for the link.
    pre_select(w.c);
    io_wait(w.c, p2p_iow_flags(w.c));
    EXPECT_EQ(w.c->c2.event_set_status, READY_TUN_READ);
    process_io(w.c);
    EXPECT_EQ(BLEN(&w.c->c2.to_link), 300);
    EXPECT_EQ(w.c->c2.tun_read_bytes, 300u);

    // Pass 2: the queued packet asks for link writability, not device reads.
    ASSERT_EQ(send(w.dev_sd, packet.data(), packet.size(), 0), 300);
    pre_select(w.c);
    io_wait(w.c, p2p_iow_flags(w.c));
    EXPECT_EQ(w.c->c2.event_set_status, READY_LINK_WRITE);
    process_io(w.c);
    EXPECT_EQ(w.peer_recv(), packet);
    EXPECT_EQ(BLEN(&w.c->c2.to_link), 0);
}

TEST(Pass, QueuedDevicePacketIsWrittenBeforeTheLinkIsRead)
{
    WaitFixture w;
    w.with_device();
    w.send_to_link();
    queue(&w.c->c2.to_tun, w.bufs.read_link_buf, 40);
    w.c->c2.timeval = {1, 0};
    io_wait(w.c, p2p_iow_flags(w.c));
    EXPECT_EQ(w.c->c2.event_set_status, READY_TUN_WRITE);
    process_io(w.c);
    EXPECT_EQ(w.c->c2.tun_write_bytes, 40u);
    w.c->c2.timeval = {1, 0};
    io_wait(w.c, p2p_iow_flags(w.c));
    EXPECT_EQ(w.c->c2.event_set_status & READY_LINK_READ, READY_LINK_READ);
}

// A device deleted under the daemon, as the kernel shows one: a tun
// descriptor attached to no interface answers every read and write with the
// error of a deleted one, and every wait with an error condition.
struct GoneDeviceFixture : WaitFixture {
    GoneDeviceFixture()
    {
        tt.type = DEV_TYPE_TUN;
        tt.fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        tt.ip_fd = -1;
        tt.actual_name = (char *)"tun-test";
        c->c1.tuntap = &tt;
        signal_reset(&siginfo_static);
    }
    ~GoneDeviceFixture()
    {
        if (tt.fd >= 0)
            close(tt.fd);
        signal_reset(&siginfo_static);
    }
};

// Whichever way the pass meets the deleted device (its read, a wait for its
// writability, or a write tried without a wait), the process gets SIGTERM
// "tun-stop" and the log one line, however often it is met again. The
// instance's record here is its own, as a server client's is: the device is
// the process's, and so is the signal.
TEST(DeviceGone, EveryPassThatMeetsItEndsTheProcessWithOneLine)
{
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs /dev/net/tun";
    struct Case {
        const char *name;
        bool queued;   // a packet waits for the device
        bool fast_io;  // and is written without a wait
    } cases[] = {
        {"read", false, false},
        {"write wait", true, false},
        {"unwaited write", true, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        GoneDeviceFixture w;
        ASSERT_GE(w.tt.fd, 0);
        w.c->c2.fast_io = k.fast_io;
        CaptureLog log(3);
        for (int pass = 0; pass < 2; ++pass) {
            if (k.queued)
                queue(&w.c->c2.to_tun, w.bufs.read_link_buf, 40);
            w.c->c2.timeval = {2, 0};
            io_wait(w.c, p2p_iow_flags(w.c));
            process_io(w.c);
            EXPECT_EQ(siginfo_static.signal_received, SIGTERM);
            EXPECT_STREQ(siginfo_static.signal_text, "tun-stop");
            EXPECT_FALSE(siginfo_static.hard);
            EXPECT_FALSE(signal_pending(w.c));
            EXPECT_EQ(BLEN(&w.c->c2.to_tun), 0);
        }
        EXPECT_EQ(log.count("TUN/TAP interface has been stopped, exiting"), 1);
        EXPECT_EQ(log.count("(code="), 0) << log.lines.back();
        EXPECT_EQ(w.c->c2.tun_write_bytes, 0u);
    }
}
