// The SOCKS5 client against a scripted peer (every reply the client must
// accept or refuse, byte for byte), against danted on loopback for CONNECT and
// UDP ASSOCIATE, and against an independent Python SOCKS5 server that demands
// user-name and password authentication.
#include "net/socks.h"

#include "net/proxy.h"

#include "core/mtu.h"
#include "engine/sig.h"

#include <gtest/gtest.h>

#include <fstream>

#include "net/proxy_peer.h"

using namespace proxy_test;

namespace {

// Fixture shared by the scripted tests and the real-server fixtures below. It owns two things that
// outlive a single test: the global siginfo_static, zeroed before and after so that a signal left
// by one test cannot end the dialogue of the next, and a credentials file on disk.
class SocksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_debug_level(3, 0);
        memset(&siginfo_static, 0, sizeof(siginfo_static));
        // The process id keeps test processes that run at the same time from overwriting each
        // other's credentials.
        snprintf(authfile_, sizeof(authfile_), "/tmp/corvane_socks_auth_%d", (int)getpid());
        // User name on the first line, password on the second. The temporary stream is destroyed
        // at the end of the statement, so the text is flushed and the file closed before a client
        // opens it.
        std::ofstream(authfile_) << "alice\nsecret-pw\n";
        chmod(authfile_, 0600);
    }
    void TearDown() override
    {
        memset(&siginfo_static, 0, sizeof(siginfo_static));
        unlink(authfile_);
    }
    char authfile_[64];
};

// Builds the CONNECT request a client should send: version 5, command 1, a reserved zero, address
// type 3 (domain name), a length byte, the name, then the port with its high byte first. For
// "vpn.example.org" and 1194 that is 5 + 15 + 2 = 22 bytes ending in 04 aa. The name must not
// exceed 255 characters, since its length has one byte.
std::string connect_request(const std::string &host, int port)
{
    return bytes({5, 1, 0, 3, (int)host.size()}) + host + bytes({port >> 8, port & 0xff});
}

// The client's greeting: version 5 and two offered methods, 0 (no authentication) and 2 (user name
// and password). The tests expect these same four bytes whether or not credentials are configured.
const std::string METHODS = bytes({5, 2, 0, 2});
const std::string REPLY_V4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34});

// One dialogue and its outcome. The reply strings drive both sides of the test: an empty one
// removes that step from the peer's script and the matching request from the bytes expected of the
// client.
struct PassthruCase {
    const char *name;
    std::string method_reply;
    std::string auth_reply;  // empty: the peer does not expect an authentication step
    // Empty when the dialogue must end before the CONNECT request is sent.
    std::string connect_reply;
    bool with_creds;
    // Chooses the signal a failure raises: SIGUSR1 when true, SIGTERM when false.
    bool retry;
    // Zero means success, and then the test also checks where the reply ended in the stream.
    int expect_sig;
    const char *expect_line;  // NULL: no refusal logged
};

// Every dialogue against a peer that answers with fixed bytes.
TEST_F(SocksTest, PassthruReplies)
{
    // The rows follow the order of the dialogue: authentication, method choice, then the CONNECT
    // reply. "auth-ok-any-version" pins down that only the second byte of the authentication reply
    // decides, since a first byte of 5 instead of 1 is still accepted.
    const PassthruCase cases[] = {
        {"no-auth", bytes({5, 0}), "", REPLY_V4, false, false, 0, nullptr},
        {"auth-ok", bytes({5, 2}), bytes({1, 0}), REPLY_V4, true, false, 0, nullptr},
        {"auth-ok-any-version", bytes({5, 2}), bytes({5, 0}), REPLY_V4, true, false, 0, nullptr},
        {"auth-refused", bytes({5, 2}), bytes({1, 1}), "", true, false, SIGTERM,
         "socks_username_password_auth: server refused the authentication"},
        {"no-creds", bytes({5, 2}), "", "", false, false, SIGTERM,
         "socks_handshake: server asked for username/login auth but we were not provided any credentials"},
        {"no-creds-retry", bytes({5, 2}), "", "", false, true, SIGUSR1,
         "socks_handshake: server asked for username/login auth but we were not provided any credentials"},
        {"no-acceptable", bytes({5, 0xff}), "", "", false, false, SIGTERM, "socks_handshake: unknown SOCKS auth method"},
        {"bad-version", bytes({4, 0}), "", "", false, false, SIGTERM, "socks_handshake: Socks proxy returned bad status"},
        {"refused-by-dest", bytes({5, 0}), "", bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), false, false, SIGTERM,
         "recv_socks_reply: Socks proxy returned bad reply"},
        {"bad-reply-version", bytes({5, 0}), "", bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), false, true, SIGUSR1,
         "recv_socks_reply: Socks proxy returned bad reply"},
        {"bad-address-type", bytes({5, 0}), "", bytes({5, 0, 0, 7, 0, 0}), false, false, SIGTERM,
         "recv_socks_reply: Socks proxy returned bad address type"},
        {"ipv6-bound", bytes({5, 0}), "", bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80}), false,
         false, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> script;
        // The number in a Step is a running total of client bytes, not the size of one request.
        // The greeting is 4 bytes, so the method reply goes out after 4.
        script.push_back(Step{4, "", c.method_reply});
        // Version 1, then each string behind its length byte: 1 + 1 + 5 + 1 + 9 = 17 bytes for
        // alice and secret-pw.
        const std::string auth_req = bytes({1, 5}) + "alice" + bytes({9}) + "secret-pw";
        size_t upto = 4;
        if (!c.auth_reply.empty()) {
            // With authentication the total becomes 4 + 17 = 21, and the CONNECT reply then waits
            // for 21 + 22 = 43 bytes. Without it, the reply waits for 4 + 22 = 26.
            upto += auth_req.size();
            script.push_back(Step{upto, "", c.auth_reply});
        }
        const std::string creq = connect_request("vpn.example.org", 1194);
        // The extra "T" travels right behind the reply as the first byte of tunnel data. A client
        // that reads past the end of the reply would swallow it, which the recv below would
        // reveal.
        if (!c.connect_reply.empty())
            script.push_back(Step{upto + creq.size(), "", c.connect_reply + "T"});
        ScriptedPeer peer({script});
        struct socks_proxy_info *sp =
            socks_proxy_new("127.0.0.1", peer.port(), c.with_creds ? authfile_ : nullptr, c.retry, nullptr);
        int fd = connect_loopback(peer.port());
        ASSERT_GE(fd, 0);
        // Starts at zero so that a nonzero value afterwards can only come from the call.
        volatile int sig = 0;
        LogCapture log;
        establish_socks_proxy_passthru(sp, fd, "vpn.example.org", 1194, &sig);
        EXPECT_EQ(c.expect_sig, sig);
        if (c.expect_line) {
            EXPECT_TRUE(log.has(c.expect_line)) << log.all();
        }
        if (!c.expect_sig) {
            // The reply was read exactly to its end: the next byte is the tunnel's.
            char next = 0;
            // A client that stopped short would leave a byte of the reply here instead of "T".
            EXPECT_EQ(1, recv(fd, &next, 1, 0));
            EXPECT_EQ('T', next);
        }
        close(fd);
        // Rebuilds the expected client stream from the same conditions that built the script, in
        // the order of sending.
        std::string want = METHODS;
        if (!c.auth_reply.empty())
            want += auth_req;
        if (!c.connect_reply.empty())
            want += creq;
        // Compared as a prefix, so the check covers content and order up to the last expected
        // request. A client that sent too little still fails, because substr then returns a
        // shorter string.
        EXPECT_EQ(want, peer.received(0).substr(0, want.size()));
        // The password never reaches the log.
        EXPECT_FALSE(log.contains("secret-pw"));
        socks_proxy_close(sp);
    }
}

// A domain-name bound address of length 10: 4 + 1 + 10 + 2 = 17 bytes belong
// to the reply, and the byte after them is the first of the tunnel stream.
TEST_F(SocksTest, DomainBoundAddressIsReadToItsEnd)
{
    const std::string reply = bytes({5, 0, 0, 3, 10}) + "abcdefghij" + bytes({0x04, 0xaa});
    ASSERT_EQ(17u, reply.size());
    // The CONNECT reply waits for 4 + 7 + 15 = 26 bytes: the greeting, the 7 bytes around the name
    // (5 before it, 2 for the port) and the 15 characters of the name.
    ScriptedPeer peer({{Step{4, "", bytes({5, 0})}, Step{4 + 7 + 15, "", reply + "\x01XYZ"}}});
    struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", peer.port(), nullptr, false, nullptr);
    int fd = connect_loopback(peer.port());
    volatile int sig = 0;
    establish_socks_proxy_passthru(sp, fd, "vpn.example.org", 1194, &sig);
    EXPECT_EQ(0, sig);
    char next[4] = {};
    // MSG_WAITALL is needed because TCP may deliver the four bytes in pieces. Reading one byte too
    // few of the reply would put 0xaa first here, and one too many would put "X" first.
    ASSERT_EQ(4, recv(fd, next, 4, MSG_WAITALL));
    EXPECT_EQ(std::string("\x01XYZ", 4), std::string(next, 4));
    close(fd);
    socks_proxy_close(sp);
}

// A host name of 200 characters goes out as its first 121, in a request of 128 bytes.
TEST_F(SocksTest, LongHostNameIsCut)
{
    const std::string host(200, 'h');
    // The cut name makes the request 5 + 121 + 2 = 128 bytes. If the client sent fewer, the peer
    // would still be waiting and the dialogue could not succeed.
    ScriptedPeer peer({{Step{4, "", bytes({5, 0})}, Step{4 + 128, "", REPLY_V4}}});
    struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", peer.port(), nullptr, false, nullptr);
    int fd = connect_loopback(peer.port());
    volatile int sig = 0;
    establish_socks_proxy_passthru(sp, fd, host.c_str(), 443, &sig);
    EXPECT_EQ(0, sig);
    close(fd);
    const std::string got = peer.received(0);
    // The total is checked exactly, so no tail of the long name may follow the request.
    ASSERT_EQ(4u + 128u, got.size());
    // The expected request is built from the cut name, so the length byte must say 121 and not
    // 200. The port 443 must still follow as 01 bb.
    EXPECT_EQ(connect_request(std::string(121, 'h'), 443), got.substr(4));
    socks_proxy_close(sp);
}

// A proxy that closes the connection or falls silent: the read messages.
TEST_F(SocksTest, ReadFailures)
{
    {
        // The method reply is two bytes long. The peer sends the first and closes, so the client
        // is left with half a reply, which must count as a failure.
        ScriptedPeer peer({{Step{4, "", bytes({5}), 0, false, true}}});
        struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", peer.port(), nullptr, false, nullptr);
        int fd = connect_loopback(peer.port());
        volatile int sig = 0;
        LogCapture log;
        establish_socks_proxy_passthru(sp, fd, "vpn.example.org", 1194, &sig);
        EXPECT_EQ(SIGTERM, sig);
        // Only the start of the message is compared, which leaves the text after it open.
        EXPECT_TRUE(log.has_prefix("socks_handshake: TCP port read failed on recv()")) << log.all();
        close(fd);
        socks_proxy_close(sp);
    }
    {
        // One byte of the final reply, then silence: each byte has its own
        // 5-second wait, so the failure comes 5 seconds after that byte.
        ScriptedPeer peer({{Step{4, "", bytes({5, 0})}, Step{4 + 7 + 15, "", bytes({5})}}});
        // Retry is on here, so the timeout must give SIGUSR1, where the closed connection above
        // gave SIGTERM.
        struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", peer.port(), nullptr, true, nullptr);
        int fd = connect_loopback(peer.port());
        volatile int sig = 0;
        LogCapture log;
        // A steady clock is used because a change of the system time during the wait would falsify
        // the measurement.
        const auto t0 = std::chrono::steady_clock::now();
        establish_socks_proxy_passthru(sp, fd, "vpn.example.org", 1194, &sig);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(SIGUSR1, sig);
        EXPECT_TRUE(log.has_prefix("recv_socks_reply: TCP port read timeout expired")) << log.all();
        // The bound sits slightly under 5 seconds to allow for timer rounding. There is no upper
        // bound, so a slow machine does not fail the test.
        EXPECT_GE(secs, 4.9);
        close(fd);
        socks_proxy_close(sp);
    }
}

// A signal that arrives during the dialogue ends it silently and is kept.
TEST_F(SocksTest, PendingSignalEndsDialogueSilently)
{
    // This reply alone would give SIGTERM and a log line, as the "no-acceptable" case shows. That
    // makes SIGHUP and an empty log proof that the pending signal took precedence.
    ScriptedPeer peer({{Step{4, "", bytes({5, 0xff})}}});
    struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", peer.port(), nullptr, false, nullptr);
    int fd = connect_loopback(peer.port());
    // Set after SetUp has cleared the record and before the dialogue starts. TearDown clears it
    // again for the next test.
    siginfo_static.signal_received = SIGHUP;
    volatile int sig = 0;
    LogCapture log;
    establish_socks_proxy_passthru(sp, fd, "vpn.example.org", 1194, &sig);
    EXPECT_EQ(SIGHUP, sig);
    // The fragment matches both the handshake and the authentication messages.
    EXPECT_FALSE(log.contains("socks_")) << log.all();
    close(fd);
    socks_proxy_close(sp);
}

// The UDP ASSOCIATE request is 05 03 00 01 and six zero bytes; the relay is
// the IPv4 bound address of the reply, or 0.0.0.0:0 for another address type.
TEST_F(SocksTest, UdpAssociateReplies)
{
    // Ten bytes, so after the 4-byte greeting the final reply is due at a total of 14.
    const std::string req = bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    {
        ScriptedPeer peer({{Step{4, "", bytes({5, 0})}, Step{14, "", bytes({5, 0, 0, 1, 127, 0, 0, 9, 0x12, 0x34})}}});
        struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", peer.port(), nullptr, false, nullptr);
        int fd = connect_loopback(peer.port());
        volatile int sig = 0;
        struct corvane_sockaddr relay;
        // Filled with 0xff so that a field the client forgets to write cannot pass for a correct
        // value, above all in the next block, where zeros are expected.
        memset(&relay, 0xff, sizeof(relay));
        // The scripted exchange uses only the control connection, so -1 stands in for the UDP
        // socket.
        establish_socks_proxy_udpassoc(sp, fd, -1, &relay, &sig);
        EXPECT_EQ(0, sig);
        EXPECT_EQ(AF_INET, relay.sa.sin_family);
        EXPECT_EQ(htonl(0x7f000009), relay.sa.sin_addr.s_addr);
        EXPECT_EQ(htons(0x1234), relay.sa.sin_port);
        close(fd);
        EXPECT_EQ(METHODS + req, peer.received(0));
        socks_proxy_close(sp);
    }
    {
        // Address type 3 with the one-character name "r". The reply succeeds, but its port 0x1234
        // must be dropped along with the name.
        ScriptedPeer peer({{Step{4, "", bytes({5, 0})}, Step{14, "", bytes({5, 0, 0, 3, 1, 'r', 0x12, 0x34})}}});
        struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", peer.port(), nullptr, false, nullptr);
        int fd = connect_loopback(peer.port());
        volatile int sig = 0;
        struct corvane_sockaddr relay;
        memset(&relay, 0xff, sizeof(relay));
        establish_socks_proxy_udpassoc(sp, fd, -1, &relay, &sig);
        EXPECT_EQ(0, sig);
        EXPECT_EQ(AF_INET, relay.sa.sin_family);
        EXPECT_EQ(0u, relay.sa.sin_addr.s_addr);
        EXPECT_EQ(0, relay.sa.sin_port);
        close(fd);
        socks_proxy_close(sp);
    }
    {
        LogCapture log;
        // The second byte of the reply, 1, reports a failure, so the call must raise a signal. The
        // relay is not examined in this case.
        ScriptedPeer peer({{Step{4, "", bytes({5, 0})}, Step{14, "", bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}}});
        struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", peer.port(), nullptr, true, nullptr);
        int fd = connect_loopback(peer.port());
        volatile int sig = 0;
        struct corvane_sockaddr relay;
        establish_socks_proxy_udpassoc(sp, fd, -1, &relay, &sig);
        EXPECT_EQ(SIGUSR1, sig);
        EXPECT_TRUE(log.has("recv_socks_reply: Socks proxy returned bad reply"));
        close(fd);
        socks_proxy_close(sp);
    }
}

TEST_F(SocksTest, RecordAndFrame)
{
    const std::string long_server(200, 's');
    const std::string long_auth(300, 'a');
    struct socks_proxy_info *sp = socks_proxy_new(long_server.c_str(), 1080, long_auth.c_str(), true, nullptr);
    // Overlong strings are cut to fit the record and not refused: 200 characters become 127 for
    // the server, and 300 become 255 for the credentials path.
    EXPECT_EQ(127u, strlen(sp->server));
    EXPECT_EQ(255u, strlen(sp->authfile));
    EXPECT_TRUE(sp->retry);
    socks_proxy_close(sp);

    struct auto_proxy_info detected;
    memset(&detected, 0, sizeof(detected));
    // Without a server name, and with nothing in the detected settings, no record is made and
    // there is nothing to close.
    EXPECT_EQ(nullptr, socks_proxy_new(nullptr, 0, nullptr, false, &detected));

    struct frame f;
    memset(&f, 0, sizeof(f));
    // Over UDP the SOCKS header takes 10 bytes of each datagram: 2 reserved, 1 fragment number, 1
    // address type, 4 address and 2 port. The link overhead must grow by that much.
    socks_adjust_frame_parameters(&f, PROTO_UDPv4);
    EXPECT_EQ(10, f.extra_link);
    // The frame is deliberately not cleared between the calls: a total still at 10 shows that TCP
    // adds nothing, since after the dialogue the stream has no header per packet.
    socks_adjust_frame_parameters(&f, PROTO_TCPv4_CLIENT);
    EXPECT_EQ(10, f.extra_link);
}

// ---------------------------------------------------------------- real peers

int make_udp_echo(int *port)
{
    // Returns a bound loopback socket that the caller must close. It does not answer anything by
    // itself; the caller reads from it and sends the echo.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    // The port was left at zero in bind, so the kernel chose a free one, and it has to be read
    // back to be known.
    getsockname(fd, (struct sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

class DantedTest : public SocksTest {
protected:
    void SetUp() override
    {
        SocksTest::SetUp();
        if (access("/usr/sbin/danted", X_OK) != 0)
            GTEST_SKIP() << "danted is not installed";
        private_network();  // where the port picked stays free for danted
        port_ = free_port();
        snprintf(conf_, sizeof(conf_), "/tmp/corvane_danted_%d.conf", (int)getpid());
        // The first two rules admit loopback clients and their CONNECT and UDP ASSOCIATE requests.
        // Datagrams coming back from the target need the separate udpreply rule; without it the
        // echo in the UDP test would be blocked.
        std::ofstream(conf_) << "logoutput: /dev/null\n"
                             << "internal: 127.0.0.1 port = " << port_ << "\n"
                             << "external: 127.0.0.1\n"
                             << "clientmethod: none\nsocksmethod: none\n"
                             << "user.privileged: root\nuser.unprivileged: nobody\n"
                             << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                             << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
                             << "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
        char pidfile[80];
        snprintf(pidfile, sizeof(pidfile), "/tmp/corvane_danted_%d.pid", (int)getpid());
        // Kept in a member because TearDown needs the path after this local array is gone. It is
        // stored before the assertion below, which can leave SetUp early.
        pidfile_ = pidfile;
        danted_ = std::make_unique<Program>(
            std::vector<std::string>{"/usr/sbin/danted", "-f", conf_, "-N", "1", "-p", pidfile});
        // The process starts asynchronously, so connecting before it listens would fail at random.
        // A failed assertion here also keeps the test body from running.
        ASSERT_TRUE(wait_listening(port_)) << "danted did not start";
    }
    void TearDown() override
    {
        // The process object goes first, before the files it was started with are removed.
        danted_.reset();
        unlink(conf_);
        unlink(pidfile_.c_str());
        SocksTest::TearDown();
    }
    int port_ = 0;
    char conf_[64];
    std::string pidfile_;
    std::unique_ptr<Program> danted_;
};

// CONNECT through danted to an echo server: the tunnel stream flows both ways.
TEST_F(DantedTest, ConnectCarriesTheStream)
{
    EchoServer echo;
    struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", port_, nullptr, false, nullptr);
    int fd = connect_loopback(port_);
    volatile int sig = 0;
    establish_socks_proxy_passthru(sp, fd, "127.0.0.1", echo.port(), &sig);
    ASSERT_EQ(0, sig);
    // The length 7 is given explicitly because the text begins with a zero byte, at which a plain
    // C string would end. It also shows that binary data passes unchanged.
    EXPECT_EQ(std::string("\x00\x05hello", 7), roundtrip(fd, std::string("\x00\x05hello", 7)));
    close(fd);
    socks_proxy_close(sp);
}

// UDP ASSOCIATE with danted: datagrams to the relay carry the 10-byte header
// with the peer's address; the answers come back with the same header, from
// which the sender is taken.
TEST_F(DantedTest, UdpAssociateRelaysDatagrams)
{
    int echo_port = 0;
    int echo = make_udp_echo(&echo_port);
    // Answers exactly one datagram. The 5-second limit on the wait lets the join below return even
    // if the datagram never arrives.
    std::thread echo_th([echo] {
        struct pollfd p = {echo, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return;
        char b[2048];
        struct sockaddr_in from;
        socklen_t fl = sizeof(from);
        // The sender seen here is danted's outgoing address and not the test's socket, so the
        // answer goes back through the relay.
        ssize_t n = recvfrom(echo, b, sizeof(b), 0, (struct sockaddr *)&from, &fl);
        if (n > 0)
            sendto(echo, b, (size_t)n, 0, (struct sockaddr *)&from, fl);
    });

    struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", port_, nullptr, false, nullptr);
    // The UDP association lasts only as long as this TCP connection, so it must stay open until
    // the datagrams have been exchanged.
    int ctrl = connect_loopback(port_);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    volatile int sig = 0;
    struct corvane_sockaddr relay;
    establish_socks_proxy_udpassoc(sp, ctrl, udp, &relay, &sig);
    ASSERT_EQ(0, sig);
    // A zero port is what the client reports for a reply without an IPv4 address, and nothing
    // could be sent there.
    ASSERT_NE(0, relay.sa.sin_port);

    uint8_t storage[256];
    struct buffer buf;
    buf.data = storage;
    buf.capacity = sizeof(storage);
    // The payload starts 64 bytes into the storage to leave room in front of it for the 10-byte
    // header.
    buf.offset = 64;
    buf.len = 0;
    ASSERT_TRUE(buf_write(&buf, "tunnel-packet", 13));
    // This is the final destination, the echo socket, which goes into the header. The datagram
    // itself is sent to the relay address.
    struct link_socket_actual to;
    memset(&to, 0, sizeof(to));
    to.dest.sa.sin_family = AF_INET;
    to.dest.sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.dest.sa.sin_port = htons((uint16_t)echo_port);
    EXPECT_EQ(10, socks_process_outgoing_udp(&buf, &to));
    // 10 bytes of header and 13 of payload.
    EXPECT_EQ(23, BLEN(&buf));
    ASSERT_EQ(23, sendto(udp, BPTR(&buf), (size_t)BLEN(&buf), 0, (const struct sockaddr *)&relay.sa,
                         sizeof(relay.sa)));

    struct pollfd p = {udp, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    // The recv below writes to the start of the storage, so the offset must return to zero for the
    // buffer to describe the received bytes.
    buf.offset = 0;
    buf.len = 0;
    ssize_t n = recv(udp, storage, sizeof(storage), 0);
    ASSERT_EQ(23, n);
    buf.len = (int)n;
    struct link_socket_actual from;
    memset(&from, 0, sizeof(from));
    // Only the family is preset. Address and port are zero before the call, so the values checked
    // below must come from the header.
    from.dest.sa.sin_family = AF_INET;
    socks_process_incoming_udp(&buf, &from);
    // The header is gone from the front of the buffer: 23 - 10 = 13 bytes remain.
    EXPECT_EQ("tunnel-packet", std::string((const char *)BPTR(&buf), (size_t)BLEN(&buf)));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.dest.sa.sin_addr.s_addr);
    EXPECT_EQ(htons((uint16_t)echo_port), from.dest.sa.sin_port);

    // The thread uses the echo socket, so it must have finished before that descriptor is closed.
    echo_th.join();
    close(echo);
    close(udp);
    close(ctrl);
    socks_proxy_close(sp);
}

// Runs the tests against a Python server started with the same user name and password that the
// base fixture writes to the credentials file, so the unmodified file is accepted.
class PySocksTest : public SocksTest {
protected:
    void SetUp() override
    {
        SocksTest::SetUp();
        // The call also fills in port_, which the wait below and the tests connect to.
        peer_ = start_py_peer("socks5_peer.py", {"alice", "secret-pw"}, &port_);
        ASSERT_TRUE(wait_listening(port_)) << "socks5_peer.py did not start";
    }
    void TearDown() override
    {
        peer_.reset();
        SocksTest::TearDown();
    }
    int port_ = 0;
    std::unique_ptr<Program> peer_;
};

// User name and password from the credentials file, checked by the server;
// a wrong password is refused with "server refused the authentication".
TEST_F(PySocksTest, UsernamePasswordAuthentication)
{
    EchoServer echo;
    {
        struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", port_, authfile_, false, nullptr);
        int fd = connect_loopback(port_);
        volatile int sig = 0;
        establish_socks_proxy_passthru(sp, fd, "127.0.0.1", echo.port(), &sig);
        ASSERT_EQ(0, sig);
        EXPECT_EQ("ping-through-socks", roundtrip(fd, "ping-through-socks"));
        close(fd);
        socks_proxy_close(sp);
    }
    {
        // Opening the stream truncates the existing file, which keeps its 0600 mode. It is
        // rewritten before the new record is created, so this dialogue presents the wrong
        // password.
        std::ofstream(authfile_) << "alice\nwrong\n";
        struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", port_, authfile_, true, nullptr);
        int fd = connect_loopback(port_);
        volatile int sig = 0;
        LogCapture log;
        establish_socks_proxy_passthru(sp, fd, "127.0.0.1", echo.port(), &sig);
        EXPECT_EQ(SIGUSR1, sig);
        EXPECT_TRUE(log.has("socks_username_password_auth: server refused the authentication")) << log.all();
        close(fd);
        socks_proxy_close(sp);
    }
    {
        // No credentials configured for a server that demands them.
        struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", port_, nullptr, false, nullptr);
        int fd = connect_loopback(port_);
        volatile int sig = 0;
        LogCapture log;
        establish_socks_proxy_passthru(sp, fd, "127.0.0.1", echo.port(), &sig);
        EXPECT_EQ(SIGTERM, sig);
        EXPECT_TRUE(log.has("socks_handshake: server asked for username/login auth but we were not provided any "
                            "credentials"));
        close(fd);
        socks_proxy_close(sp);
    }
}

TEST_F(SocksTest, OverlongCredentialsAreRefused)
{
    // 256 characters is one more than the single length byte of the authentication request can
    // express.
    std::ofstream(authfile_) << std::string(256, 'u') << "\npw\n";
    // The peer selects user name and password, which takes the client to the point where it would
    // have to send them. No further step is scripted, because the dialogue must stop there.
    ScriptedPeer peer({{Step{4, "", bytes({5, 2})}}});
    struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", peer.port(), authfile_, false, nullptr);
    int fd = connect_loopback(peer.port());
    volatile int sig = 0;
    LogCapture log;
    establish_socks_proxy_passthru(sp, fd, "vpn.example.org", 1194, &sig);
    EXPECT_EQ(SIGTERM, sig);
    EXPECT_TRUE(log.has("SOCKS username and/or password exceeds 255 characters.  Authentication not possible."))
        << log.all();
    close(fd);
    EXPECT_EQ(METHODS, peer.received(0));  // nothing of the credentials was sent
    socks_proxy_close(sp);
}

} // namespace
