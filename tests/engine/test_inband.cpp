// Keepalive and options-consistency messages: recognition, sending through
// the road, and handling on receipt.
#include <csignal>
#include <cstring>

#include "../core/capture_log.h"
#include "road_fixture.h"

// The wire markers, written out here apart from the code under test.
static const std::vector<uint8_t> kPing = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                                           0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};
// The marker is 16 bytes long and stands at the front of a message; the tests below append the
// opcode as byte 17 and then the body.
static const std::vector<uint8_t> kOcc = {0x28, 0x7F, 0x34, 0x6B, 0xD4, 0xEF, 0x7A, 0x81,
                                          0x2D, 0x56, 0xB8, 0xD3, 0xAF, 0xC5, 0x45, 0x9C};

// Callers pass named vectors that outlive the returned buffer, so the tests hold whether or not
// buf_set_read copies the bytes. A temporary would be gone once the calling statement ends.
static struct buffer view(const std::vector<uint8_t> &v)
{
    struct buffer b;
    buf_set_read(&b, v.data(), (int)v.size());
    return b;
}

TEST(InbandRecognition, PingOnlyWhenExactlyTheMarker)
{
    // The near misses are one byte short, one byte long, one bit off in the last byte, and empty.
    // A failure prints only the length, and 16 fits both the true marker and the altered copy.
    struct {
        std::vector<uint8_t> payload;
        bool ping;
    } cases[] = {
        {kPing, true},
        {std::vector<uint8_t>(kPing.begin(), kPing.end() - 1), false},
        {[] { auto v = kPing; v.push_back(0); return v; }(), false},
        {[] { auto v = kPing; v[15] ^= 1; return v; }(), false},
        {{}, false},
    };
    for (const auto &t : cases) {
        struct buffer b = view(t.payload);
        EXPECT_EQ(is_ping_msg(&b), t.ping) << t.payload.size();
    }
}

// Recognition goes by prefix here, unlike the ping: 16 bytes pass, 17 with an opcode appended
// pass, 15 fail. A bare marker therefore counts as a message, and the receiving code has to cope
// with an absent opcode.
TEST(InbandRecognition, OccWhenTheMarkerBegins)
{
    struct buffer b = view(kOcc);
    EXPECT_TRUE(is_occ_msg(&b));
    auto longer = kOcc;
    longer.push_back(OCC_EXIT);
    b = view(longer);
    EXPECT_TRUE(is_occ_msg(&b));
    auto cut = std::vector<uint8_t>(kOcc.begin(), kOcc.end() - 1);
    b = view(cut);
    EXPECT_FALSE(is_occ_msg(&b));
}

TEST(Keepalive, SentPingIsQueuedAndDoesNotCountAsActivity)
{
    RoadContext r(1500, 40);
    r.c->options.inactivity_timeout = 10;
    r.c->options.inactivity_minimum_bytes = 0;
    // Starting the timer 5 seconds back makes a reset visible: counted activity would move last
    // from now - 5 to now, which the final check would catch.
    event_timeout_init(&r.c->c2.inactivity_interval, 10, now - 5);
    r.with_socket();

    check_ping_send_dowork(r.c);
    EXPECT_EQ(RoadContext::bytes(&r.c->c2.to_link), kPing);
    // The ping sits in to_link while the work buffer is empty. The options message further down
    // does the opposite and leaves its bytes in c2.buf, which is what makes its write count as
    // traffic.
    EXPECT_EQ(BLEN(&r.c->c2.buf), 0);

    process_outgoing_link(r.c);
    EXPECT_EQ(r.peer_recv(), kPing);
    EXPECT_EQ(BLEN(&r.c->c2.to_link), 0);
    // The keepalive leaves the --inactive timer where it was.
    EXPECT_EQ(r.c->c2.inactivity_interval.last, now - 5);
}

TEST(Keepalive, ReceivedPingRestartsTimerAndNeverReachesTheDevice)
{
    RoadContext r;
    r.c->options.ping_rec_timeout = 5;
    // With 4 of the 5 seconds used up, the restart shows as last moving forward to now.
    event_timeout_init(&r.c->c2.ping_rec_interval, 5, now - 4);
    r.link_packet(kPing);
    process_incoming_link(r.c);
    EXPECT_EQ(BLEN(&r.c->c2.to_tun), 0);
    EXPECT_EQ(r.c->c2.ping_rec_interval.last, now);
    // The ping is dropped before the device but still counted as authenticated input: 16 bytes,
    // the length of the marker.
    EXPECT_EQ(r.c->c2.link_read_bytes_auth, 16u);
}

TEST(Keepalive, RestartAndExitRaiseTheirSignals)
{
    struct {
        int action;
        int signal;
        const char *reason;
        const char *line;
    } cases[] = {
        {PING_RESTART, SIGUSR1, "ping-restart", "Inactivity timeout (--ping-restart), restarting"},
        {PING_EXIT, SIGTERM, "ping-exit", "Inactivity timeout (--ping-exit), exiting"},
    };
    for (const auto &t : cases) {
        // Each action gets its own context, so a signal raised by the first case cannot satisfy
        // the second. The worker is called directly, so no timer has to be set up or expired.
        RoadContext r;
        CaptureLog log(3);
        r.c->options.ping_rec_timeout_action = t.action;
        check_ping_restart_dowork(r.c);
        EXPECT_EQ(r.sig.signal_received, t.signal);
        EXPECT_STREQ(r.sig.signal_text, t.reason);
        EXPECT_TRUE(log.has(t.line));
    }
}

TEST(Keepalive, TimerRemoteWaitsForAKnownPeer)
{
    RoadContext r;
    r.c->options.ping_rec_timeout = 5;
    r.c->options.ping_rec_timeout_action = PING_RESTART;
    r.c->options.ping_timer_remote = 1;
    memset(&r.c->c1.link_socket_addr.actual, 0, sizeof r.c->c1.link_socket_addr.actual);
    // The timer is 55 seconds overdue, so only the missing peer address can hold the signal back.
    // The check then leaves a wait of 15 seconds in timeval.
    event_timeout_init(&r.c->c2.ping_rec_interval, 5, now - 60);
    check_ping_restart(r.c);
    EXPECT_EQ(r.sig.signal_received, 0);
    EXPECT_EQ(r.c->c2.timeval.tv_sec, 15);

    RoadContext::set_peer(&r.c->c1.link_socket_addr.actual, "127.0.0.1", 9);
    // Nothing re-arms the timer between the two calls. That this one fires at once shows the first
    // check left the timer overdue instead of restarting it.
    check_ping_restart(r.c);
    EXPECT_EQ(r.sig.signal_received, SIGUSR1);
}

TEST(Keepalive, BusyLinkPostponesByOneSecond)
{
    RoadContext r;
    r.c->options.ping_send_timeout = 10;
    // A last time of 0 makes the 10 second interval long overdue, so the ping is due and only the
    // occupied link stops it.
    event_timeout_init(&r.c->c2.ping_send_interval, 10, 0);
    uint8_t byte = 1;
    // Copying the struct borrows the storage of read_tun_buf. The single byte written below gives
    // to_link a length above zero, which is what marks the link as busy.
    r.c->c2.to_link = r.bufs.read_tun_buf;
    buf_init(&r.c->c2.to_link, 0);
    buf_write(&r.c->c2.to_link, &byte, 1);
    check_ping_send(r.c);
    // Nothing replaced the queued packet; the next try is in a second.
    EXPECT_EQ(BLEN(&r.c->c2.to_link), 1);
    EXPECT_EQ(r.c->c2.timeval.tv_sec, 1);
}

TEST(Occ, RequestIsAnsweredWithTheLocalStringAndItsNul)
{
    RoadContext r;
    std::string local = "V4,dev-type tun,link-mtu 1500";
    r.c->c2.options_string_local = local.data();
    r.link_packet(occ_payload(OCC_REQUEST));
    process_incoming_link(r.c);
    EXPECT_EQ(BLEN(&r.c->c2.to_tun), 0);
    // Receipt only records which answer is owed. Building it is left to check_send_occ_msg, which
    // sets occ_op back to -1 once the message is queued.
    EXPECT_EQ(r.c->c2.occ_op, OCC_REPLY);

    check_send_occ_msg(r.c);
    // The expected reply is 47 bytes: 16 of marker, 1 opcode, 29 characters of options string and
    // the closing NUL.
    auto expect = kOcc;
    expect.push_back(OCC_REPLY);
    expect.insert(expect.end(), local.begin(), local.end());
    expect.push_back(0);
    EXPECT_EQ(RoadContext::bytes(&r.c->c2.to_link), expect);
    EXPECT_EQ(r.c->c2.occ_op, -1);
    // The message stays in the work buffer, so its write counts as traffic.
    EXPECT_GT(BLEN(&r.c->c2.buf), 0);
    // The string is declared after r and so destroyed before it; clearing the pointer keeps the
    // teardown of r from seeing freed memory.
    r.c->c2.options_string_local = nullptr;
}

TEST(Occ, PendingMessageWaitsForAFreeLinkAndMakesTheNextPassImmediate)
{
    RoadContext r;
    r.c->c2.occ_op = OCC_REQUEST;
    uint8_t byte = 1;
    r.c->c2.to_link = r.bufs.encrypt_buf;
    buf_init(&r.c->c2.to_link, 0);
    buf_write(&r.c->c2.to_link, &byte, 1);
    check_send_occ_msg(r.c);
    EXPECT_EQ(r.c->c2.occ_op, OCC_REQUEST);
    // A zero timeval makes the event loop come straight back, where a blocked ping waits a second.
    // The request stays in occ_op and the queued byte is not overwritten.
    EXPECT_EQ(r.c->c2.timeval.tv_sec, 0);
    EXPECT_EQ(r.c->c2.timeval.tv_usec, 0);
    EXPECT_EQ(BLEN(&r.c->c2.to_link), 1);
}

TEST(Occ, ReplyThatDiffersIsReportedAndStopsTheRequests)
{
    RoadContext r;
    CaptureLog log(4);
    std::string remote = "V4,dev-type tun,link-mtu 1541,cipher BF-CBC,auth SHA1";
    std::string got = "V4,dev-type tun,link-mtu 1557,cipher AES-128-CBC,auth SHA256";
    // This string holds what the peer is expected to report. The warning below prints its values
    // as local= and the received ones as remote=, so the cipher line reads BF-CBC against
    // AES-128-CBC.
    r.c->c2.options_string_remote = remote.data();
    event_timeout_init(&r.c->c2.occ_interval, OCC_INTERVAL_SECONDS, now);
    std::vector<uint8_t> body(got.begin(), got.end());
    body.push_back(0);
    r.link_packet(occ_payload(OCC_REPLY, body));
    process_incoming_link(r.c);
    EXPECT_FALSE(event_timeout_defined(&r.c->c2.occ_interval));
    EXPECT_TRUE(log.has("WARNING: 'cipher' is used inconsistently, local='cipher BF-CBC', remote='cipher AES-128-CBC'"))
        << (log.lines.empty() ? "" : log.lines.back());
    EXPECT_TRUE(log.has("WARNING: 'link-mtu' is used inconsistently"));
    EXPECT_EQ(BLEN(&r.c->c2.to_tun), 0);
    r.c->c2.options_string_remote = nullptr;
}

TEST(Occ, ExitFromThePeerEndsTheInstance)
{
    RoadContext r;
    r.link_packet(occ_payload(OCC_EXIT));
    process_incoming_link(r.c);
    EXPECT_EQ(r.sig.signal_received, SIGTERM);
    EXPECT_STREQ(r.sig.signal_text, "remote-exit");
    EXPECT_EQ(BLEN(&r.c->c2.to_tun), 0);
}

TEST(Occ, BareMarkerAndUnknownOpcodeAreConsumedAndIgnored)
{
    for (int op : {-1, 7, 200}) {
        RoadContext r;
        r.link_packet(occ_payload(op));
        process_incoming_link(r.c);
        EXPECT_EQ(r.sig.signal_received, 0);
        // The value -1 means that nothing is pending, so these messages cause no answer either.
        EXPECT_EQ(r.c->c2.occ_op, -1);
        EXPECT_EQ(BLEN(&r.c->c2.to_tun), 0);
    }
}

TEST(Occ, LoadRequestAndShortBodies)
{
    RoadContext r;
    // The size is a big-endian 16-bit number: 0x03E8 is 1000.
    r.link_packet(occ_payload(OCC_MTU_LOAD_REQUEST, {0x03, 0xE8}));
    process_incoming_link(r.c);
    EXPECT_EQ(r.c->c2.occ_op, OCC_MTU_LOAD);
    EXPECT_EQ(r.c->c2.occ_mtu_load_size, 1000);

    // A body too short leaves the pending operation as it was.
    r.c->c2.occ_op = -1;
    r.link_packet(occ_payload(OCC_MTU_LOAD_REQUEST, {0x03}));
    process_incoming_link(r.c);
    // The two fields behave differently on a short body: occ_op is untouched, while the size of
    // 1000 from the first request is replaced by -1.
    EXPECT_EQ(r.c->c2.occ_op, -1);
    EXPECT_EQ(r.c->c2.occ_mtu_load_size, -1);

    // The reply carries the peer's receive size first and its send size second. Here 0x05DC gives
    // 1500 for the first, and the absent second one reads as -1.
    r.link_packet(occ_payload(OCC_MTU_REPLY, {0x05, 0xDC}));
    process_incoming_link(r.c);
    EXPECT_EQ(r.c->c2.max_recv_size_remote, 1500);
    EXPECT_EQ(r.c->c2.max_send_size_remote, -1);
}

TEST(Occ, LoadFillerMakesTheRequestedLinkSize)
{
    // The filler is the requested size less 57, made up of 16 for the marker, 1 for the opcode and
    // the 40 given to the fixture. So 1000 gives 943, 2000 is capped at 1500 and gives 1443, and
    // requests of 57 or less give no filler.
    struct {
        int requested;
        int filler;
    } cases[] = {{1000, 943}, {2000, 1443}, {57, 0}, {10, 0}};
    for (const auto &t : cases) {
        RoadContext r(1500, 40);
        r.c->c2.occ_op = OCC_MTU_LOAD;
        r.c->c2.occ_mtu_load_size = t.requested;
        check_send_occ_msg_dowork(r.c);
        EXPECT_EQ(BLEN(&r.c->c2.to_link), OCC_STRING_SIZE + 1 + t.filler) << t.requested;
    }
}

TEST(Occ, RequestsStopAfterElevenTries)
{
    RoadContext r;
    CaptureLog log(4);
    r.c->options.ce.remote = "10.0.0.1";
    event_timeout_init(&r.c->c2.occ_interval, OCC_INTERVAL_SECONDS, now);
    int requests = 0;
    // The limit of 20 only keeps the loop finite if the timer is never cleared; normally the
    // cleared timer ends it.
    for (int i = 0; i < 20 && event_timeout_defined(&r.c->c2.occ_interval); ++i) {
        check_send_occ_req_dowork(r.c);
        if (r.c->c2.occ_op == OCC_REQUEST)
            ++requests;
        // Taking the request back after each pass means a later pass is counted only if it asks
        // again.
        r.c->c2.occ_op = -1;
    }
    EXPECT_EQ(requests, 11);
    EXPECT_FALSE(event_timeout_defined(&r.c->c2.occ_interval));
    EXPECT_TRUE(log.has("NOTE: failed to obtain options consistency info from peer"));
}

TEST(Occ, MtuTestCompletesOnReply)
{
    RoadContext r;
    CaptureLog log(1);
    r.c->options.mtu_test = 1;
    r.c->c2.max_send_size_local = 1500;
    r.c->c2.max_recv_size_local = 1400;
    event_timeout_init(&r.c->c2.occ_mtu_load_test_interval, 3, now);
    // The body reads 0x0578 = 1400 received by the peer and 0x05DC = 1500 sent by it. Each Tried
    // value is the sender's figure and each Actual the receiver's, so the local 1500 pairs with
    // the peer's 1400, and the peer's 1500 with the local 1400.
    r.link_packet(occ_payload(OCC_MTU_REPLY, {0x05, 0x78, 0x05, 0xDC}));
    process_incoming_link(r.c);
    EXPECT_TRUE(log.has(
        "NOTE: Empirical MTU test completed [Tried,Actual] local->remote=[1500,1400] remote->local=[1500,1400]"));
    EXPECT_TRUE(log.has("NOTE: This connection is unable to accomodate a UDP packet size of 1500."));
    EXPECT_FALSE(event_timeout_defined(&r.c->c2.occ_mtu_load_test_interval));
}
