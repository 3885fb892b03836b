// The link socket against real sockets on loopback: addresses and resolution,
// the TCP length framing, connect, accept with the --remote check, UDP peer
// checks with --float and the ipchange script, and unix-domain sockets.
#include "net/socket.h"

#include "core/argv.h"
#include "core/env_set.h"
#include "core/error.h"
#include "core/event.h"
#include "core/misc.h"
#include "core/mtu.h"
#include "engine/sig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "core/fdmisc.h"
#include "net/linux/udp_batch.h"
#include "net/test_alloc_count.h"

namespace {

// Collects every log line through the logger's virtual output.
struct LogCapture {
    std::vector<std::string> lines;
    struct virtual_output vo;

    LogCapture()
    {
        vo.arg = this;
        vo.flags_default = 0;
        vo.func = [](void *arg, unsigned int, const char *str) {
            static_cast<LogCapture *>(arg)->lines.emplace_back(str);
        };
        msg_set_virtual_output(&vo);
    }
    ~LogCapture() { msg_set_virtual_output(nullptr); }

    bool has(const std::string &line) const
    {
        for (const auto &l : lines)
            if (l == line)
                return true;
        return false;
    }
    int count(const std::string &line) const
    {
        int n = 0;
        for (const auto &l : lines)
            n += (l == line);
        return n;
    }
    std::string all() const
    {
        std::string s;
        for (const auto &l : lines)
            s += l + "\n";
        return s;
    }
};

struct corvane_sockaddr make_addr(const char *ip, int port)
{
    struct corvane_sockaddr a;
    memset(&a, 0, sizeof(a));
    a.sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sa.sin_addr);
    a.sa.sin_port = htons((uint16_t)port);
    return a;
}

int bound_port(int fd)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    return ntohs(sa.sin_port);
}

// A raw socket bound to ip:port (0 for any port).
int raw_socket(int type, const char *ip, int port)
{
    int fd = socket(AF_INET, type, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct corvane_sockaddr a = make_addr(ip, port);
    EXPECT_EQ(0, bind(fd, (struct sockaddr *)&a.sa, sizeof(a.sa)));
    return fd;
}

// A port on which nothing listens.
int closed_port()
{
    int fd = raw_socket(SOCK_STREAM, "127.0.0.1", 0);
    const int port = bound_port(fd);
    close(fd);
    return port;
}

bool wait_readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// A frame whose largest link read is 1500 bytes, with the 2 bytes of the TCP prefix.
struct frame test_frame()
{
    struct frame f;
    memset(&f, 0, sizeof(f));
    f.link_mtu = 1500;
    f.link_mtu_dynamic = 1500;
    f.extra_frame = 2;
    f.extra_buffer = 64;
    return f;
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_debug_level(3, 0);
        memset(&siginfo_static, 0, sizeof(siginfo_static));
    }
    void TearDown() override { memset(&siginfo_static, 0, sizeof(siginfo_static)); }
};

// ---------------------------------------------------------------------------
// Protocols and address text

TEST(NetProto, TablesAndNames)
{
    EXPECT_EQ(PROTO_UDPv4, ascii2proto("udp"));
    EXPECT_EQ(PROTO_TCPv4_SERVER, ascii2proto("tcp-server"));
    EXPECT_EQ(PROTO_TCPv4_CLIENT, ascii2proto("tcp-client"));
    EXPECT_EQ(PROTO_TCPv4, ascii2proto("tcp"));
    EXPECT_EQ(-1, ascii2proto("UDP"));
    EXPECT_STREQ("UDPv4", proto2ascii(PROTO_UDPv4, true));
    EXPECT_STREQ("tcp-client", proto2ascii(PROTO_TCPv4_CLIENT, false));
    EXPECT_STREQ("[unknown protocol]", proto2ascii(4, true));
    struct gc_arena gc = gc_new();
    EXPECT_STREQ("[udp] [tcp-server] [tcp-client] [tcp]", proto2ascii_all(&gc));
    gc_free(&gc);
    EXPECT_EQ(PROTO_TCPv4_CLIENT, proto_remote(PROTO_TCPv4_SERVER, true));
    EXPECT_EQ(PROTO_TCPv4_SERVER, proto_remote(PROTO_TCPv4_CLIENT, true));
    EXPECT_EQ(PROTO_TCPv4_SERVER, proto_remote(PROTO_TCPv4_SERVER, false));
    EXPECT_EQ(28, datagram_overhead(PROTO_UDPv4));
    EXPECT_EQ(40, datagram_overhead(PROTO_TCPv4));
    EXPECT_TRUE(is_proto_tcp(PROTO_TCPv4));
    EXPECT_FALSE(link_socket_proto_connection_oriented(PROTO_TCPv4));
}

TEST(NetProtoDeathTest, OverheadOutOfRangeAsserts)
{
    EXPECT_EXIT((errors_to_stderr(), datagram_overhead(4)), ::testing::ExitedWithCode(1), "Assertion failed at");
}

TEST(NetAddr, DottedQuadParse)
{
    struct Case {
        const char *text;
        int result;
        const char *addr;
    };
    const Case cases[] = {
        {"10.1.2.3", INET_ATON_IP, "10.1.2.3"},
        {"0.0.0.0", INET_ATON_IP, "0.0.0.0"},
        {"255.255.255.255", INET_ATON_IP, "255.255.255.255"},
        {"010.001.002.003", INET_ATON_IP, "10.1.2.3"},
        {"10.1.2.3.example.net", INET_ATON_HOSTNAME, nullptr},  // a name, not 10.1.2.3
        {"10.1.2.3 ", INET_ATON_HOSTNAME, nullptr},
        {"vpn.example.net", INET_ATON_HOSTNAME, nullptr},
        {"-1.2.3.4", INET_ATON_HOSTNAME, nullptr},
        {"1.2.3.300", INET_ATON_ERROR, nullptr},
        {"1.2.3", INET_ATON_ERROR, nullptr},
        {"1.2.3.4.5", INET_ATON_ERROR, nullptr},
        {"1..2.3", INET_ATON_ERROR, nullptr},
        {"0001.2.3.4", INET_ATON_ERROR, nullptr},
        {"", INET_ATON_ERROR, nullptr},
    };
    for (const auto &c : cases) {
        struct in_addr a;
        a.s_addr = 0xdeadbeef;
        EXPECT_EQ(c.result, corvane_inet_aton(c.text, &a)) << c.text;
        if (c.addr) {
            char out[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a, out, sizeof(out));
            EXPECT_STREQ(c.addr, out) << c.text;
        } else {
            EXPECT_EQ(0u, a.s_addr) << c.text;
        }
    }
}

TEST(NetAddr, OptionValueChecks)
{
    EXPECT_TRUE(ip_addr_dotted_quad_safe("192.168.1.1"));
    EXPECT_FALSE(ip_addr_dotted_quad_safe(nullptr));
    EXPECT_FALSE(ip_addr_dotted_quad_safe("1.2.3.4.5"));
    EXPECT_FALSE(ip_addr_dotted_quad_safe("1111.2.3.4"));
    EXPECT_FALSE(ip_addr_dotted_quad_safe("192.168.100.1000"));
    EXPECT_FALSE(ip_addr_dotted_quad_safe("1.2.3.4;reboot"));
    EXPECT_TRUE(dns_addr_safe("vpn-1.example.net"));
    EXPECT_FALSE(dns_addr_safe(""));
    EXPECT_FALSE(dns_addr_safe("a b"));
    EXPECT_FALSE(dns_addr_safe("x;rm"));
    EXPECT_TRUE(ip_or_dns_addr_safe("vpn.example.net", true));
    EXPECT_FALSE(ip_or_dns_addr_safe("vpn.example.net", false));
    EXPECT_TRUE(mac_addr_safe("00:1a:2B:3c:4d:5e"));
    EXPECT_TRUE(mac_addr_safe(""));
    EXPECT_TRUE(mac_addr_safe("0:1::2"));
    EXPECT_FALSE(mac_addr_safe(nullptr));
    EXPECT_FALSE(mac_addr_safe("001a:2b:3c:4d:5e"));
    EXPECT_FALSE(mac_addr_safe("00:1a:2b:3c:4d:5g"));
    EXPECT_FALSE(mac_addr_safe("00:1a:2b:3c:4d:5e:6"));
}

TEST(NetAddr, TextForms)
{
    struct gc_arena gc = gc_new();
    struct corvane_sockaddr undef;
    memset(&undef, 0, sizeof(undef));
    EXPECT_STREQ("[undef]", print_sockaddr(&undef, &gc));
    undef.sa.sin_port = htons(1194);
    EXPECT_STREQ("[undef]:1194", print_sockaddr(&undef, &gc));
    struct link_socket_actual act;
    act.dest = undef;
    EXPECT_STREQ("[undef]", print_link_socket_actual_ex(&act, ":", PRINT_PORT_IF_DEFINED, &gc));
    EXPECT_STREQ("[NULL]", print_link_socket_actual(nullptr, &gc));
    EXPECT_STREQ("[NULL]", print_sockaddr(nullptr, &gc));

    struct corvane_sockaddr a = make_addr("10.8.0.1", 5000);
    EXPECT_STREQ("10.8.0.1:5000", print_sockaddr(&a, &gc));
    EXPECT_STREQ("10.8.0.1", print_sockaddr_ex(&a, nullptr, 0, &gc));
    EXPECT_STREQ("5000", print_sockaddr_ex(&a, nullptr, PRINT_NO_ADDR | PRINT_PORT, &gc));
    EXPECT_EQ(0x0A080001u, addr_host(&a));

    EXPECT_STREQ("0.0.0.0", print_in_addr_t(0, 0, &gc));
    EXPECT_STREQ("", print_in_addr_t(0, INADDR_PRINT_EMPTY_IF_ZERO, &gc));
    EXPECT_STREQ("10.8.0.1", print_in_addr_t(0x0A080001u, 0, &gc));
    EXPECT_STREQ("10.8.0.1", print_in_addr_t(htonl(0x0A080001u), INADDR_PRINT_NET_ORDER, &gc));
    gc_free(&gc);
}

TEST(NetAddr, EnvironmentExports)
{
    struct gc_arena gc = gc_new();
    struct env_set *es = env_set_create(&gc);
    struct link_socket_actual act;
    act.dest = make_addr("10.8.0.2", 0);
    setenv_link_socket_actual(es, "untrusted", &act, SETENV_IP_AND_PORT);
    setenv_in_addr_t(es, "skipped", 0, SETENV_SKIP_IF_ZERO);
    setenv_in_addr_t(es, "zero", 0, 0);
    std::vector<std::string> items;
    for (const char **e = make_env_array(es, false, &gc); *e; ++e)
        items.emplace_back(*e);
    EXPECT_NE(items.end(), std::find(items.begin(), items.end(), "untrusted_ip=10.8.0.2"));
    EXPECT_NE(items.end(), std::find(items.begin(), items.end(), "zero=0.0.0.0"));
    for (const auto &i : items) {
        EXPECT_EQ(std::string::npos, i.find("untrusted_port")) << i;
        EXPECT_EQ(std::string::npos, i.find("skipped")) << i;
    }
    gc_free(&gc);
}

// ---------------------------------------------------------------------------
// Resolution

TEST_F(NetTest, DottedQuadNeedsNoLookup)
{
    int ok = 0;
    struct resolve_list rl;
    rl.len = 5;
    EXPECT_EQ(htonl(0x0A000001u), getaddr_multi(GETADDR_RESOLVE, "10.0.0.1", 0, &ok, nullptr, &rl));
    EXPECT_EQ(1, ok);
    EXPECT_EQ(0, rl.len);
    EXPECT_EQ(0x0A000001u, getaddr(GETADDR_HOST_ORDER, "10.0.0.1", 0, &ok, nullptr));
}

TEST_F(NetTest, BadQuadAndNameWithoutResolveAreRefused)
{
    LogCapture log;
    int ok = 1;
    EXPECT_EQ(0u, getaddr(GETADDR_RESOLVE, "1.2.3.300", 0, &ok, nullptr));
    EXPECT_EQ(0, ok);
    EXPECT_TRUE(log.has("RESOLVE: Cannot parse IP address: 1.2.3.300")) << log.all();
    EXPECT_EQ(0u, getaddr(0, "localhost", 0, &ok, nullptr));
    EXPECT_TRUE(log.has("RESOLVE: Cannot parse IP address: localhost")) << log.all();
    EXPECT_EQ(0u, getaddr(GETADDR_RESOLVE, "0x7f.1", 0, &ok, nullptr));
    EXPECT_TRUE(log.has("RESOLVE: Cannot parse IP address: 0x7f.1")) << log.all();
    EXPECT_EQ(0u, getaddr(GETADDR_RESOLVE, "", 0, &ok, nullptr));
    EXPECT_TRUE(log.has("RESOLVE: Cannot parse IP address: ")) << log.all();
}

TEST_F(NetTest, NameResolvesThroughTheSystemResolver)
{
    int ok = 0;
    EXPECT_EQ(0x7F000001u, getaddr(GETADDR_RESOLVE | GETADDR_HOST_ORDER, "localhost", 0, &ok, nullptr));
    EXPECT_EQ(1, ok);
}

TEST_F(NetTest, PendingSignalEndsResolution)
{
    LogCapture log;
    siginfo_static.signal_received = SIGTERM;
    volatile int sig = 0;
    int ok = 1;
    EXPECT_EQ(0u, getaddr(GETADDR_RESOLVE | GETADDR_WARN_ON_SIGNAL, "localhost", 60, &ok, &sig));
    EXPECT_EQ(0, ok);
    EXPECT_EQ(SIGTERM, sig);
    EXPECT_TRUE(log.has("RESOLVE: signal received during DNS resolution attempt")) << log.all();
}

TEST_F(NetTest, FatalParseFailureEndsTheProcess)
{
    EXPECT_EXIT((errors_to_stderr(), getaddr(GETADDR_RESOLVE | GETADDR_FATAL, "1.2.3.300", 0, nullptr, nullptr)),
                ::testing::ExitedWithCode(1), "RESOLVE: Cannot parse IP address: 1.2.3.300");
}

// ---------------------------------------------------------------------------
// TCP framing over a real loopback connection

// A connected TCP client link socket and the raw peer end of its connection.
class TcpLinkTest : public NetTest {
protected:
    struct link_socket_addr lsa;
    struct link_socket *sock = nullptr;
    struct frame frame;
    int peer = -1;

    void SetUp() override
    {
        NetTest::SetUp();
        memset(&lsa, 0, sizeof(lsa));
        frame = test_frame();
        int listener = raw_socket(SOCK_STREAM, "127.0.0.1", 0);
        ASSERT_EQ(0, listen(listener, 4));
        sock = link_socket_new();
        link_socket_init_phase1(sock, false, nullptr, 0, "127.0.0.1", bound_port(listener), PROTO_TCPv4_CLIENT,
                                LINK_MODE_DEFAULT, nullptr, nullptr, nullptr, 0, false, false, 0, &lsa, nullptr,
                                nullptr, 0, 0, 10, 0, -1, 0, 0, 0);
        volatile int sig = 0;
        link_socket_init_phase2(sock, &frame, &sig);
        ASSERT_EQ(0, sig);
        peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        close(listener);
    }
    void TearDown() override
    {
        if (peer >= 0)
            close(peer);
        link_socket_close(sock);
        NetTest::TearDown();
    }

    void peer_send(const std::string &bytes)
    {
        ASSERT_EQ((ssize_t)bytes.size(), send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    static std::string framed(const std::string &payload)
    {
        std::string s;
        s += (char)(payload.size() >> 8);
        s += (char)(payload.size() & 0xff);
        return s + payload;
    }
    // One read as the loop does it: set the reader up, wait unless a packet is
    // already held, read.
    int read_one(struct buffer *buf, bool expect_wait = true)
    {
        if (stream_buf_read_setup(sock) && expect_wait)
            wait_readable(sock->sd, 2000);
        struct link_socket_actual from;
        memset(&from, 0, sizeof(from));
        return link_socket_read(sock, buf, 0, &from);
    }
    static std::string content(const struct buffer *buf) { return std::string((const char *)BPTR(buf), BLEN(buf)); }
};

TEST_F(TcpLinkTest, TwoFramesInOneSendComeOutOneByOne)
{
    peer_send(framed("first packet") + framed("second"));
    struct buffer buf = clear_buf();
    ASSERT_EQ(12, read_one(&buf));
    EXPECT_EQ("first packet", content(&buf));

    // The second is formed from what was already read: no wait, no receive.
    EXPECT_FALSE(stream_buf_read_setup(sock));
    EXPECT_TRUE(socket_read_residual(sock));
    EXPECT_FALSE(wait_readable(sock->sd, 0));
    ASSERT_EQ(6, read_one(&buf, false));
    EXPECT_EQ("second", content(&buf));
    EXPECT_FALSE(socket_read_residual(sock));
    EXPECT_FALSE(socket_connection_reset(sock, 6));
}

TEST_F(TcpLinkTest, SplitLengthPrefixIsKept)
{
    const std::string f = framed("split prefix");
    peer_send(f.substr(0, 1));
    struct buffer buf = clear_buf();
    EXPECT_EQ(0, read_one(&buf));
    EXPECT_FALSE(socket_connection_reset(sock, 0));
    peer_send(f.substr(1, 5));
    EXPECT_EQ(0, read_one(&buf));
    peer_send(f.substr(6));
    ASSERT_EQ(12, read_one(&buf));
    EXPECT_EQ("split prefix", content(&buf));
}

TEST_F(TcpLinkTest, LengthLimits)
{
    // maxlen (the largest link read) is accepted.
    const std::string big(1500, 'x');
    peer_send(framed(big));
    struct buffer buf = clear_buf();
    int got = 0;
    for (int i = 0; i < 10 && got == 0; ++i)
        got = read_one(&buf);
    ASSERT_EQ(1500, got);
    EXPECT_EQ(big, content(&buf));
}

TEST_F(TcpLinkTest, BadLengthsResetTheConnection)
{
    for (const int bad : {0, 1501, 65535}) {
        SCOPED_TRACE(bad);
        TearDown();
        SetUp();
        LogCapture log;
        std::string s;
        s += (char)(bad >> 8);
        s += (char)(bad & 0xff);
        peer_send(s + "payload");
        struct buffer buf = clear_buf();
        EXPECT_EQ(0, read_one(&buf));
        EXPECT_TRUE(socket_connection_reset(sock, 0));
        EXPECT_TRUE(log.has("WARNING: Bad encapsulated packet length from peer (" + std::to_string(bad)
                            + "), which must be > 0 and <= 1500 -- please ensure that --tun-mtu or --link-mtu is "
                              "equal on both peers -- this condition could also indicate a possible active attack "
                              "on the TCP link -- [Attempting restart...]"))
            << log.all();
    }
}

TEST_F(TcpLinkTest, BadLengthAlreadyReadIsActedOnAtOnce)
{
    LogCapture log;
    peer_send(framed("good") + std::string("\0\0", 2));
    struct buffer buf = clear_buf();
    ASSERT_EQ(4, read_one(&buf));
    // The zero prefix sits in the reader: no wait for more bytes is needed.
    EXPECT_FALSE(stream_buf_read_setup(sock));
    EXPECT_TRUE(socket_read_residual(sock));
    EXPECT_TRUE(socket_connection_reset(sock, 0));
    EXPECT_EQ(0, read_one(&buf, false));
    EXPECT_EQ(1, log.count("WARNING: Bad encapsulated packet length from peer (0), which must be > 0 and <= 1500 -- "
                           "please ensure that --tun-mtu or --link-mtu is equal on both peers -- this condition "
                           "could also indicate a possible active attack on the TCP link -- [Attempting restart...]"))
        << log.all();
}

TEST_F(TcpLinkTest, CloseInMidFrameIsAReset)
{
    peer_send(framed("truncated packet").substr(0, 7));
    close(peer);
    peer = -1;
    struct buffer buf = clear_buf();
    int r = read_one(&buf);
    if (r == 0 && !socket_connection_reset(sock, r))
        r = read_one(&buf);  // the bytes and the close may come apart
    EXPECT_EQ(0, r);
    EXPECT_TRUE(socket_connection_reset(sock, r));
}

TEST_F(TcpLinkTest, WriteFramesWithBigEndianLength)
{
    struct buffer out = alloc_buf(2000);
    ASSERT_TRUE(buf_init(&out, 64));
    ASSERT_TRUE(buf_write(&out, "hello", 5));
    EXPECT_EQ(7, link_socket_write(sock, &out, nullptr));
    char got[16];
    ASSERT_TRUE(wait_readable(peer, 2000));
    ASSERT_EQ(7, recv(peer, got, sizeof(got), 0));
    EXPECT_EQ(std::string("\0\5hello", 7), std::string(got, 7));
    free_buf(&out);
}

// A send that takes only part of a packet: the tail goes out before anything
// else, so the peer reads exactly the packets that were accepted, in order.
TEST_F(TcpLinkTest, ShortSendKeepsTheStreamFramed)
{
    const int small = 4096;
    setsockopt(sock->sd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

    std::vector<std::string> accepted;
    struct buffer out = alloc_buf(2000);
    bool saw_short = false, saw_refused = false;
    for (int i = 0; i < 2000 && !(saw_short && saw_refused); ++i) {
        ASSERT_TRUE(buf_init(&out, 64));
        std::string payload(1400, (char)('a' + i % 26));
        payload.replace(0, std::to_string(i).size(), std::to_string(i));
        ASSERT_TRUE(buf_write(&out, payload.data(), (int)payload.size()));
        const int r = link_socket_write(sock, &out, nullptr);
        if (r == (int)payload.size() + 2) {
            accepted.push_back(payload);
            if (link_socket_write_pending(sock))
                saw_short = true;
        } else {
            EXPECT_EQ(-1, r);
            if (saw_short)
                saw_refused = true;
        }
    }
    ASSERT_TRUE(saw_short) << "no short send happened";
    ASSERT_TRUE(saw_refused);

    // Drain the peer while flushing the tail, then send one more packet.
    std::string stream;
    char chunk[65536];
    bool sent_last = false;
    for (int spins = 0; spins < 10000; ++spins) {
        ssize_t n;
        while ((n = recv(peer, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
            stream.append(chunk, (size_t)n);
        const int f = link_socket_flush(sock);
        ASSERT_GE(f, 0);
        if (f == 1 && !sent_last) {
            ASSERT_TRUE(buf_init(&out, 64));
            ASSERT_TRUE(buf_write(&out, "last", 4));
            const int r = link_socket_write(sock, &out, nullptr);
            if (r == 6) {
                accepted.emplace_back("last");
                sent_last = true;
            }
        }
        if (sent_last && !link_socket_write_pending(sock)) {
            size_t expected = 0;
            for (const auto &p : accepted)
                expected += p.size() + 2;
            while (stream.size() < expected && wait_readable(peer, 2000)
                   && (n = recv(peer, chunk, sizeof(chunk), 0)) > 0)
                stream.append(chunk, (size_t)n);
            break;
        }
        wait_readable(peer, 10);
    }
    ASSERT_TRUE(sent_last);

    size_t pos = 0;
    for (const auto &p : accepted) {
        ASSERT_LE(pos + 2, stream.size());
        const size_t len = ((uint8_t)stream[pos] << 8) | (uint8_t)stream[pos + 1];
        ASSERT_EQ(p.size(), len);
        ASSERT_EQ(p, stream.substr(pos + 2, len));
        pos += 2 + len;
    }
    EXPECT_EQ(stream.size(), pos);
    free_buf(&out);
}

// ---------------------------------------------------------------------------
// TCP connect and accept

TEST_F(NetTest, ConnectRetriesThenRestarts)
{
    LogCapture log;
    const int port = closed_port();
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    struct frame frame = test_frame();
    struct link_socket *sock = link_socket_new();
    link_socket_init_phase1(sock, false, nullptr, 0, "127.0.0.1", port, PROTO_TCPv4_CLIENT, LINK_MODE_DEFAULT,
                            nullptr, nullptr, nullptr, 0, false, false, 0, &lsa, nullptr, nullptr, 0, 0, 10, 3, -1,
                            0, 0, 0);
    volatile int sig = 0;
    link_socket_init_phase2(sock, &frame, &sig);
    EXPECT_EQ(SIGUSR1, sig);
    EXPECT_EQ(-1, sock->sd);
    const std::string line = "TCP: connect to 127.0.0.1:" + std::to_string(port)
                             + " failed, will try again in 0 seconds: Connection refused";
    EXPECT_EQ(3, log.count(line)) << log.all();
    EXPECT_TRUE(log.has("Attempting to establish TCP connection with 127.0.0.1:" + std::to_string(port)
                        + " [nonblock]"));
    link_socket_close(sock);
}

TEST_F(NetTest, ConnectWithProfilesRestartsAfterOneAttempt)
{
    LogCapture log;
    const int port = closed_port();
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    struct frame frame = test_frame();
    struct link_socket *sock = link_socket_new();
    link_socket_init_phase1(sock, true, nullptr, 0, "127.0.0.1", port, PROTO_TCPv4_CLIENT, LINK_MODE_DEFAULT,
                            nullptr, nullptr, nullptr, 0, false, false, 0, &lsa, nullptr, nullptr, 0, 5, 10, 0, -1,
                            0, 0, 0);
    volatile int sig = 0;
    link_socket_init_phase2(sock, &frame, &sig);
    EXPECT_EQ(SIGUSR1, sig);
    EXPECT_EQ(1, log.count("TCP: connect to 127.0.0.1:" + std::to_string(port)
                           + " failed, will try again in 5 seconds: Connection refused"))
        << log.all();
    link_socket_close(sock);
}

TEST_F(NetTest, ConnectTimesOut)
{
    // A listener whose accept queue is full drops further SYNs: the connect
    // stays in progress.
    int listener = raw_socket(SOCK_STREAM, "127.0.0.1", 0);
    ASSERT_EQ(0, listen(listener, 0));
    const int port = bound_port(listener);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    struct corvane_sockaddr remote = make_addr("127.0.0.1", port);
    ASSERT_EQ(0, connect(filler, (struct sockaddr *)&remote.sa, sizeof(remote.sa)));

    int sd = create_socket_tcp();
    volatile int sig = 0;
    EXPECT_EQ(ETIMEDOUT, corvane_connect(sd, &remote, 1, &sig));
    EXPECT_EQ(0, sig);
    close(sd);
    close(filler);
    close(listener);
}

TEST_F(NetTest, PendingSignalEndsConnectWait)
{
    siginfo_static.signal_received = SIGTERM;
    volatile int sig = 0;
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    struct frame frame = test_frame();
    struct link_socket *sock = link_socket_new();
    link_socket_init_phase1(sock, false, nullptr, 0, "127.0.0.1", closed_port(), PROTO_TCPv4_CLIENT,
                            LINK_MODE_DEFAULT, nullptr, nullptr, nullptr, 0, false, false, 0, &lsa, nullptr,
                            nullptr, 0, 0, 10, 0, -1, 0, 0, 0);
    link_socket_init_phase2(sock, &frame, &sig);
    EXPECT_EQ(SIGTERM, sig);
    link_socket_close(sock);
}

TEST_F(NetTest, ServerWithRemoteRejectsOtherAddress)
{
    LogCapture log;
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    struct frame frame = test_frame();
    struct link_socket *sock = link_socket_new();
    link_socket_init_phase1(sock, false, "127.0.0.1", 0, "127.0.0.1", 0, PROTO_TCPv4_SERVER, LINK_MODE_DEFAULT,
                            nullptr, nullptr, nullptr, 0, true, false, 0, &lsa, nullptr, nullptr, 0, 5, 10, 0, -1, 0,
                            0, 0);
    const int port = bound_port(sock->sd);
    struct corvane_sockaddr server = make_addr("127.0.0.1", port);

    // Both connections wait in the queue before the server looks: the
    // stranger's comes first.
    ASSERT_EQ(0, listen(sock->sd, 4));
    auto dial = [&](const char *from, int *local_port) {
        int fd = raw_socket(SOCK_STREAM, from, 0);
        EXPECT_EQ(0, connect(fd, (struct sockaddr *)&server.sa, sizeof(server.sa)));
        *local_port = bound_port(fd);
        return fd;
    };
    int stranger_port = 0, peer_port = 0;
    const int stranger = dial("127.0.0.2", &stranger_port);
    const int peer = dial("127.0.0.1", &peer_port);

    volatile int sig = 0;
    link_socket_init_phase2(sock, &frame, &sig);
    EXPECT_EQ(0, sig);
    struct gc_arena gc = gc_new();
    EXPECT_STREQ(("127.0.0.1:" + std::to_string(peer_port)).c_str(), print_link_socket_actual(&lsa.actual, &gc));
    gc_free(&gc);
    char c;
    EXPECT_TRUE(wait_readable(stranger, 2000));
    EXPECT_EQ(0, recv(stranger, &c, 1, 0));  // closed by the server
    close(stranger);
    close(peer);
    EXPECT_TRUE(log.has("TCP NOTE: Rejected connection attempt from 127.0.0.2:" + std::to_string(stranger_port)
                        + " due to --remote setting"))
        << log.all();
    EXPECT_TRUE(log.has("TCP connection established with 127.0.0.1:" + std::to_string(peer_port))) << log.all();
    EXPECT_TRUE(log.has("TCPv4_SERVER link local (bound): 127.0.0.1")) << log.all();
    link_socket_close(sock);
}

// ---------------------------------------------------------------------------
// UDP peer checks

class UdpLinkTest : public NetTest {
protected:
    struct link_socket_addr lsa;
    struct link_socket *sock = nullptr;
    struct frame frame;
    int peer = -1;      // the configured --remote
    int stranger = -1;  // another address
    std::string dir;

    void open_link(bool remote_float, const char *ipchange)
    {
        memset(&lsa, 0, sizeof(lsa));
        frame = test_frame();
        peer = raw_socket(SOCK_DGRAM, "127.0.0.1", 0);
        stranger = raw_socket(SOCK_DGRAM, "127.0.0.2", 0);
        sock = link_socket_new();
        link_socket_init_phase1(sock, false, "127.0.0.1", 0, "127.0.0.1", bound_port(peer), PROTO_UDPv4,
                                LINK_MODE_DEFAULT, nullptr, nullptr, nullptr, 0, true, remote_float, 0, &lsa,
                                ipchange, nullptr, 0, 5, 10, 0, -1, 0, 0, 0);
        volatile int sig = 0;
        link_socket_init_phase2(sock, &frame, &sig);
        ASSERT_EQ(0, sig);
    }
    void TearDown() override
    {
        link_socket_close(sock);
        if (peer >= 0)
            close(peer);
        if (stranger >= 0)
            close(stranger);
        if (!dir.empty())
            (void)!system(("rm -rf " + dir).c_str());
        NetTest::TearDown();
    }
    void send_from(int fd, const std::string &data)
    {
        struct corvane_sockaddr to = make_addr("127.0.0.1", bound_port(sock->sd));
        ASSERT_EQ((ssize_t)data.size(), sendto(fd, data.data(), data.size(), 0, (struct sockaddr *)&to.sa,
                                                sizeof(to.sa)));
    }
    int receive(struct buffer *buf, struct link_socket_actual *from)
    {
        EXPECT_TRUE(wait_readable(sock->sd, 2000));
        EXPECT_TRUE(buf_init(buf, 64));
        return link_socket_read(sock, buf, 1500, from);
    }
};

TEST_F(UdpLinkTest, StrangerIsRejected)
{
    open_link(false, nullptr);
    LogCapture log;
    struct buffer buf = alloc_buf(2000);
    struct link_socket_actual from;

    send_from(stranger, "hello");
    ASSERT_EQ(5, receive(&buf, &from));
    EXPECT_FALSE(link_socket_verify_incoming_addr(&buf, &sock->info, &from));
    link_socket_bad_incoming_addr(&buf, &sock->info, &from);
    EXPECT_EQ(0, BLEN(&buf));
    EXPECT_TRUE(log.has("TCP/UDP: Incoming packet rejected from 127.0.0.2:" + std::to_string(bound_port(stranger))
                        + "[2], expected peer address: 127.0.0.1:" + std::to_string(bound_port(peer))
                        + " (allow this incoming source address/port by removing --remote or adding --float)"))
        << log.all();

    // The configured peer is accepted, and becomes the peer to send to.
    send_from(peer, "ok");
    ASSERT_EQ(2, receive(&buf, &from));
    EXPECT_TRUE(link_socket_verify_incoming_addr(&buf, &sock->info, &from));
    EXPECT_FALSE(socket_connection_reset(sock, -1));
    free_buf(&buf);
}

TEST_F(UdpLinkTest, FloatAdoptsTheNewPeerAndRunsIpchange)
{
    char tmpl[] = "/tmp/corvane-net-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    const std::string script = dir + "/ipchange.sh";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\n"
             "{ echo \"args=$*\"; echo \"trusted_ip=$trusted_ip\"; echo \"trusted_port=$trusted_port\";\n"
             "  echo \"script_type=$script_type\"; echo \"common_name=${common_name-unset}\"; } > "
          << dir << "/out\n";
    }
    chmod(script.c_str(), 0700);
    const int saved_security = script_security;
    script_security = SCRIPT_SEC_SCRIPTS;

    open_link(true, script.c_str());
    LogCapture log;
    struct gc_arena gc = gc_new();
    struct env_set *es = env_set_create(&gc);
    struct buffer buf = alloc_buf(2000);
    struct link_socket_actual from;

    send_from(stranger, "from a new address");
    ASSERT_EQ(18, receive(&buf, &from));
    ASSERT_TRUE(link_socket_verify_incoming_addr(&buf, &sock->info, &from));
    link_socket_set_outgoing_addr(&buf, &sock->info, &from, nullptr, es);
    script_security = saved_security;

    const std::string sport = std::to_string(bound_port(stranger));
    EXPECT_TRUE(log.has("Peer Connection Initiated with 127.0.0.2:" + sport)) << log.all();
    EXPECT_TRUE(sock->info.connection_established);
    EXPECT_EQ(0x7F000002u, link_socket_current_remote(&sock->info));

    std::ifstream in(dir + "/out");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ("args=127.0.0.2 " + sport + "\ntrusted_ip=127.0.0.2\ntrusted_port=" + sport
                  + "\nscript_type=ipchange\ncommon_name=unset\n",
              ss.str());

    // Replies go to the adopted peer.
    struct link_socket_actual *to = nullptr;
    ASSERT_TRUE(buf_init(&buf, 64));
    ASSERT_TRUE(buf_write(&buf, "reply", 5));
    link_socket_get_outgoing_addr(&buf, &sock->info, &to);
    ASSERT_NE(nullptr, to);
    EXPECT_EQ(5, link_socket_write(sock, &buf, to));
    char got[16];
    ASSERT_TRUE(wait_readable(stranger, 2000));
    EXPECT_EQ(5, recv(stranger, got, sizeof(got), 0));

    // The same peer again changes nothing.
    log.lines.clear();
    link_socket_set_outgoing_addr(&buf, &sock->info, &from, "client1", es);
    EXPECT_TRUE(log.lines.empty()) << log.all();
    free_buf(&buf);
    gc_free(&gc);
}

TEST_F(UdpLinkTest, NoPeerYetDropsOutgoing)
{
    memset(&lsa, 0, sizeof(lsa));
    frame = test_frame();
    sock = link_socket_new();
    link_socket_init_phase1(sock, false, "127.0.0.1", 0, nullptr, 0, PROTO_UDPv4, LINK_MODE_DEFAULT, nullptr,
                            nullptr, nullptr, 0, true, false, 0, &lsa, nullptr, nullptr, 0, 5, 10, 0, -1, 0, 0, 0);
    volatile int sig = 0;
    link_socket_init_phase2(sock, &frame, &sig);
    EXPECT_EQ(0u, link_socket_current_remote(&sock->info));
    struct buffer buf = alloc_buf(100);
    ASSERT_TRUE(buf_write(&buf, "x", 1));
    struct link_socket_actual dummy;
    struct link_socket_actual *to = &dummy;
    link_socket_get_outgoing_addr(&buf, &sock->info, &to);
    EXPECT_EQ(nullptr, to);
    EXPECT_EQ(0, BLEN(&buf));
    free_buf(&buf);
}

// Datagrams still waiting in the send batch when the link closes (the
// loop ended on a signal in the middle of a device read) leave before the
// socket goes.
TEST_F(UdpLinkTest, ClosingSendsWhatTheBatchStillHolds)
{
    open_link(false, nullptr);
    ASSERT_TRUE(link_socket_batched(sock)) << "a plain UDP link has its batch from its set-up";
    struct corvane_sockaddr to = make_addr("127.0.0.1", bound_port(peer));
    for (const char *d : {"first", "second"})
        ASSERT_TRUE(udp_batch_add(sock->batch, (const uint8_t *)d, (int)strlen(d), &to.sa));
    link_socket_close(sock);
    sock = nullptr;
    for (const char *d : {"first", "second"}) {
        char got[64] = {};
        ASSERT_TRUE(wait_readable(peer, 2000)) << d;
        EXPECT_EQ(recv(peer, got, sizeof got, 0), (ssize_t)strlen(d));
        EXPECT_STREQ(got, d);
    }
}

// A datagram of the send batch that the socket refuses costs that datagram
// alone, is reported once, and the rest goes at once, as one write each
// would: the refusal comes from the kernel (a firewall rule in a network
// namespace of the test's own refuses datagrams to one port) or, for one no
// rule can make, from a send function that says there is no buffer.
class BatchRefusalTest : public UdpLinkTest {
protected:
    enum Refusal { FIREWALL, NO_BUFFER };
    int home_ns = -1;
    int refused_port = 0;  // the stranger's
    static int g_refused_port;
    static int (*g_real_send)(int, struct mmsghdr *, unsigned int, int);

    // Refuses the first message when it is for the refused port, as the
    // kernel refuses what it cannot queue; the rest goes to the kernel.
    static int no_buffer_send(int fd, struct mmsghdr *m, unsigned int n, int f)
    {
        if (n > 0 && ntohs(((const struct sockaddr_in *)m[0].msg_hdr.msg_name)->sin_port) == g_refused_port) {
            errno = ENOBUFS;
            return -1;
        }
        for (unsigned int i = 1; i < n; ++i)
            if (ntohs(((const struct sockaddr_in *)m[i].msg_hdr.msg_name)->sin_port) == g_refused_port)
                return g_real_send(fd, m, i, f);
        return g_real_send(fd, m, n, f);
    }

    // The link in a network namespace of its own (the test goes back to
    // its own at the end), refusing datagrams to the stranger.
    void open_refusing(Refusal how)
    {
        home_ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home_ns, 0);
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(system("ip link set lo up"), 0);
        open_link(false, nullptr);
        ASSERT_TRUE(link_socket_batched(sock));
        refused_port = bound_port(stranger);
        const std::string port = std::to_string(refused_port);
        if (how == FIREWALL) {
            ASSERT_EQ(system(("nft add table ip t && nft add chain ip t out '{ type filter hook output priority 0; }'"
                              " && nft add rule ip t out udp dport " + port + " drop").c_str()), 0);
        }
        g_refused_port = refused_port;
        g_real_send = udp_batch_sendmmsg;
        if (how == NO_BUFFER)
            udp_batch_sendmmsg = no_buffer_send;
        set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
    }
    // Closes the link and its peers and goes back to the test's own namespace.
    void leave()
    {
        if (g_real_send)
            udp_batch_sendmmsg = g_real_send;
        g_real_send = nullptr;
        link_socket_close(sock);
        sock = nullptr;
        for (int *fd : {&peer, &stranger})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        if (home_ns >= 0) {
            EXPECT_EQ(setns(home_ns, CLONE_NEWNET), 0);
            close(home_ns);
            home_ns = -1;
        }
    }
    void TearDown() override
    {
        leave();
        UdpLinkTest::TearDown();
    }
    // Queues datagram n (its number in its first two bytes, len bytes) for
    // the peer or the stranger; what the batched write returns.
    int write(int n, int len, bool to_stranger, bool more_follow)
    {
        struct buffer buf = alloc_buf(2000);
        EXPECT_TRUE(buf_init(&buf, 64));
        std::vector<uint8_t> d((size_t)len, (uint8_t)n);
        d[0] = (uint8_t)(n >> 8);
        d[1] = (uint8_t)n;
        EXPECT_TRUE(buf_write(&buf, d.data(), len));
        struct link_socket_actual to {};
        to.dest = make_addr("127.0.0.1", to_stranger ? refused_port : bound_port(peer));
        const int r = link_socket_write_batched(sock, &buf, &to, more_follow);
        free_buf(&buf);
        return r;
    }
    // The numbers of the datagrams the peer has, in the order they came.
    std::vector<int> arrived()
    {
        std::vector<int> got;
        uint8_t b[2000];
        while (wait_readable(peer, 200) && recv(peer, b, sizeof b, 0) >= 2)
            got.push_back(b[0] << 8 | b[1]);
        return got;
    }
    static int write_reports(const LogCapture &log)
    {
        int n = 0;
        for (const std::string &l : log.lines)
            n += l.rfind("write UDPv4: ", 0) == 0;
        return n;
    }
};
int BatchRefusalTest::g_refused_port = 0;
int (*BatchRefusalTest::g_real_send)(int, struct mmsghdr *, unsigned int, int) = nullptr;

// The batch is full, so the next datagram flushes it first; one datagram of
// it is refused. The one in hand still goes, and the refusal is one report.
TEST_F(BatchRefusalTest, RefusedDatagramInTheFlushOfAFullBatchCostsOnlyItself)
{
    for (const Refusal how : {FIREWALL, NO_BUFFER}) {
        SCOPED_TRACE(how == FIREWALL ? "firewall" : "no buffer");
        open_refusing(how);
        LogCapture log;
        std::vector<int> expect;
        for (int i = 0; i < UDP_BATCH_MAX; ++i) {
            ASSERT_EQ(write(i, 500, i == 5, true), 500) << i;
            if (i != 5)
                expect.push_back(i);
        }
        EXPECT_EQ(write(UDP_BATCH_MAX, 500, false, false), 500) << "the datagram in hand is taken";
        expect.push_back(UDP_BATCH_MAX);
        EXPECT_FALSE(link_socket_batch_queued(sock));
        EXPECT_EQ(arrived(), expect);
        EXPECT_EQ(write_reports(log), 1) << log.all();
        leave();
    }
}

// The datagrams behind a refused one leave in the same flush: nothing else
// is needed to move them (here nothing else ever comes).
TEST_F(BatchRefusalTest, DatagramsBehindARefusedOneLeaveAtOnce)
{
    for (const Refusal how : {FIREWALL, NO_BUFFER}) {
        SCOPED_TRACE(how == FIREWALL ? "firewall" : "no buffer");
        open_refusing(how);
        LogCapture log;
        for (int i = 0; i < 6; ++i)
            ASSERT_EQ(write(i, 300, i == 2, true), 300) << i;
        link_socket_batch_send(sock);
        EXPECT_FALSE(link_socket_batch_queued(sock)) << "left waiting behind the refused one";
        EXPECT_FALSE(link_socket_write_pending(sock));
        EXPECT_EQ(arrived(), (std::vector<int>{0, 1, 3, 4, 5}));
        EXPECT_EQ(write_reports(log), 1) << log.all();
        leave();
    }
}

TEST(NetStat, SocketStat)
{
    struct gc_arena gc = gc_new();
    EXPECT_STREQ("S?", socket_stat(nullptr, WAIT_READ, &gc));
    struct link_socket s;
    memset(&s, 0, sizeof(s));
    s.rwflags_debug = WAIT_READ;
    EXPECT_STREQ("SRSw", socket_stat(&s, WAIT_READ | WAIT_WRITE, &gc));
    EXPECT_STREQ("", socket_stat(&s, 0, &gc));
    gc_free(&gc);
}

// ---------------------------------------------------------------------------
// Per-packet I/O allocates nothing

TEST_F(TcpLinkTest, PacketPathAllocatesNothing)
{
    if (!alloc_count_available())
        GTEST_SKIP() << "allocation counting is not available in this build";
    struct buffer out = alloc_buf(2000);
    const std::string two = framed("aaaa") + framed("bbbbbbbb");
    struct buffer in = clear_buf();
    char sink[64];
    const long before = alloc_count();
    for (int i = 0; i < 50; ++i) {
        buf_init(&out, 64);
        buf_write(&out, "ping", 4);
        link_socket_write(sock, &out, nullptr);
        wait_readable(peer, 2000);
        (void)!recv(peer, sink, sizeof(sink), 0);
        (void)!send(peer, two.data(), two.size(), 0);
        read_one(&in);
        read_one(&in, false);
    }
    EXPECT_EQ(before, alloc_count());
    free_buf(&out);
    void *(*volatile allocate)(size_t) = malloc;  // the counter does see allocations
    free(allocate(16));
    EXPECT_LT(before, alloc_count());
}

TEST_F(UdpLinkTest, PacketPathAllocatesNothing)
{
    if (!alloc_count_available())
        GTEST_SKIP() << "allocation counting is not available in this build";
    open_link(false, nullptr);
    struct buffer buf = alloc_buf(2000);
    struct link_socket_actual from;
    struct link_socket_actual to;
    to.dest = make_addr("127.0.0.1", bound_port(peer));
    char sink[64];
    const long before = alloc_count();
    for (int i = 0; i < 50; ++i) {
        send_from(peer, "datagram");
        receive(&buf, &from);
        link_socket_verify_incoming_addr(&buf, &sock->info, &from);
        link_socket_write(sock, &buf, &to);
        wait_readable(peer, 2000);
        (void)!recv(peer, sink, sizeof(sink), 0);
    }
    EXPECT_EQ(before, alloc_count());
    free_buf(&buf);
}

// ---------------------------------------------------------------------------
// Unix-domain sockets

class UnixSocketTest : public NetTest {
protected:
    std::string dir;
    void SetUp() override
    {
        NetTest::SetUp();
        char tmpl[] = "/tmp/corvane-unix-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override
    {
        (void)!system(("rm -rf " + dir).c_str());
        NetTest::TearDown();
    }
};

TEST_F(UnixSocketTest, OwnerOnlySocketAndPeerCredentials)
{
    struct sockaddr_un local;
    memset(&local, 0, sizeof(local));
    const std::string path = dir + "/mgmt.sock";
    ASSERT_TRUE(sockaddr_unix_init(&local, path.c_str()));
    EXPECT_STREQ(path.c_str(), sockaddr_unix_name(&local, "NULL"));

    const mode_t old = umask(0);  // even under a permissive mask
    int sd = create_socket_unix();
    socket_bind_unix(sd, &local, "MANAGEMENT");
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0u, st.st_mode & 077);
    ASSERT_EQ(0, listen(sd, 1));

    int client = create_socket_unix();
    EXPECT_EQ(0, socket_connect_unix(client, &local));
    struct sockaddr_un remote;
    int conn = socket_accept_unix(sd, &remote);
    ASSERT_GE(conn, 0);
    int uid = -1, gid = -1;
    EXPECT_TRUE(unix_socket_get_peer_uid_gid(conn, &uid, &gid));
    EXPECT_EQ((int)getuid(), uid);
    EXPECT_EQ((int)getgid(), gid);

    int tcp = create_socket_tcp();
    EXPECT_FALSE(unix_socket_get_peer_uid_gid(tcp, &uid, &gid));
    close(tcp);

    sd_close(&conn);
    EXPECT_EQ(-1, conn);
    sd_close(&conn);
    sd_close(&client);
    sd_close(&sd);
    socket_delete_unix(&local);
    EXPECT_NE(0, access(path.c_str(), F_OK));
}

// A daemon that may not give the file away opens it to everybody, says so,
// and leaves the decision to the peer check.
TEST_F(UnixSocketTest, PermitWithoutTheRightToChownOpensToAll)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the bind as another user";
    ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
    const std::string path = dir + "/mgmt.sock";
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) || setuid(65534))
            _exit(2);
        LogCapture log;
        struct sockaddr_un local;
        memset(&local, 0, sizeof(local));
        sockaddr_unix_init(&local, path.c_str());
        socket_bind_unix(create_socket_unix(), &local, "MANAGEMENT");
        if (!socket_permit_unix(&local, 0, -1, "MANAGEMENT"))
            _exit(3);
        _exit(log.all().find("is open to every user") != std::string::npos ? 0 : 4);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);
}

TEST_F(UnixSocketTest, OverlongPathIsRefusedNotCut)
{
    LogCapture log;
    // The first 107 characters name another, existing file.
    const std::string victim = dir + "/" + std::string(107 - dir.size() - 1, 'v');
    ASSERT_EQ(107u, victim.size());
    { std::ofstream(victim) << "keep me"; }
    const std::string path = victim + "-and-more";
    struct sockaddr_un local;
    memset(&local, 0, sizeof(local));
    EXPECT_FALSE(sockaddr_unix_init(&local, path.c_str()));
    EXPECT_EQ(nullptr, sockaddr_unix_name(&local, nullptr));
    socket_delete_unix(&local);
    EXPECT_EQ(0, access(victim.c_str(), F_OK));
    int sd = create_socket_unix();
    EXPECT_EQ(ENAMETOOLONG, socket_connect_unix(sd, &local));
    close(sd);
    EXPECT_NE(std::string::npos, log.all().find("Unix domain socket path is too long")) << log.all();
    EXPECT_EXIT(
        {
            errors_to_stderr();
            int s = create_socket_unix();
            socket_bind_unix(s, &local, "MANAGEMENT");
        },
        ::testing::ExitedWithCode(1), "MANAGEMENT: Socket bind\\[[0-9]+\\] failed on unix domain socket NULL: ");
}

TEST(NetUnix, NamesAndNoOps)
{
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    EXPECT_STREQ("NULL", sockaddr_unix_name(&a, "NULL"));
    EXPECT_EQ(nullptr, sockaddr_unix_name(nullptr, nullptr));
    a.sun_family = AF_UNIX;
    socket_delete_unix(&a);  // empty path: nothing removed
    int undefined = -1;
    sd_close(&undefined);
    EXPECT_EQ(-1, undefined);
    sd_close(nullptr);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Set-up rules

struct link_socket *udp_link(struct link_socket_addr *lsa, const char *remote_host, int remote_port, int gremlin = 0)
{
    struct link_socket *sock = link_socket_new();
    link_socket_init_phase1(sock, false, "127.0.0.1", 0, remote_host, remote_port, PROTO_UDPv4, LINK_MODE_DEFAULT,
                            nullptr, nullptr, nullptr, gremlin, true, false, 0, lsa, nullptr, nullptr, 0, 5, 10, 0,
                            -1, 0, 0, 0);
    return sock;
}

TEST_F(NetTest, KeptPeerIsReusedWithoutLookup)
{
    LogCapture log;
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    lsa.remote = make_addr("127.0.0.5", 1194);
    lsa.actual.dest = make_addr("127.0.0.6", 4000);
    // A name that would end the process if it were looked up with no retries.
    struct link_socket *sock = udp_link(&lsa, "never-looked-up.invalid", 1194);
    struct frame frame = test_frame();
    volatile int sig = 0;
    link_socket_init_phase2(sock, &frame, &sig);
    EXPECT_EQ(0, sig);
    EXPECT_TRUE(log.has("TCP/UDP: Preserving recently used remote address: 127.0.0.6:4000")) << log.all();
    EXPECT_TRUE(log.has("UDPv4 link remote: 127.0.0.6:4000")) << log.all();
    link_socket_close(sock);
}

TEST_F(NetTest, SignalPendingBeforePhase2IsPutBack)
{
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    struct link_socket *sock = udp_link(&lsa, "127.0.0.1", 1194);
    struct frame frame = test_frame();
    volatile int sig = SIGHUP;
    link_socket_init_phase2(sock, &frame, &sig);
    EXPECT_EQ(SIGHUP, sig);
    link_socket_close(sock);
}

TEST_F(NetTest, UnresolvableRemoteWithoutRetriesIsFatal)
{
    EXPECT_EXIT(
        {
            errors_to_stderr();
            struct link_socket_addr lsa;
            memset(&lsa, 0, sizeof(lsa));
            udp_link(&lsa, "1.2.3.256", 1194);
        },
        ::testing::ExitedWithCode(1), "RESOLVE: Cannot parse IP address: 1.2.3.256");
}

TEST_F(NetTest, AcceptFromSharedListener)
{
    LogCapture log;
    struct frame frame = test_frame();
    struct link_socket_addr top_lsa;
    memset(&top_lsa, 0, sizeof(top_lsa));
    struct link_socket *top = link_socket_new();
    link_socket_init_phase1(top, false, "127.0.0.1", 0, nullptr, 0, PROTO_TCPv4_SERVER, LINK_MODE_LISTEN_ONLY,
                            nullptr, nullptr, nullptr, 0, true, false, 0, &top_lsa, nullptr, nullptr, 0, 5, 10, 0,
                            -1, 0, 0, 0);
    volatile int sig = 0;
    link_socket_init_phase2(top, &frame, &sig);
    ASSERT_EQ(0, sig);
    const int port = bound_port(top->sd);

    // Nothing pending: this client instance stops.
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    struct link_socket *client = link_socket_new();
    link_socket_init_phase1(client, false, nullptr, 0, nullptr, 0, PROTO_TCPv4_SERVER, LINK_MODE_ACCEPT_FROM, top,
                            nullptr, nullptr, 0, false, false, 0, &lsa, nullptr, nullptr, 0, 5, 10, 0, -1, 0, 0, 0);
    link_socket_init_phase2(client, &frame, &sig);
    EXPECT_EQ(SIGTERM, sig);
    EXPECT_NE(std::string::npos, log.all().find("TCP: accept(" + std::to_string(top->sd) + ") failed: "))
        << log.all();
    link_socket_close(client);  // must leave the shared listener open

    // A waiting connection is taken by the next instance.
    int fd = raw_socket(SOCK_STREAM, "127.0.0.1", 0);
    struct corvane_sockaddr server = make_addr("127.0.0.1", port);
    ASSERT_EQ(0, connect(fd, (struct sockaddr *)&server.sa, sizeof(server.sa)));
    memset(&lsa, 0, sizeof(lsa));
    client = link_socket_new();
    link_socket_init_phase1(client, false, nullptr, 0, nullptr, 0, PROTO_TCPv4_SERVER, LINK_MODE_ACCEPT_FROM, top,
                            nullptr, nullptr, 0, false, false, 0, &lsa, nullptr, nullptr, 0, 5, 10, 0, -1, 0, 0, 0);
    sig = 0;
    wait_readable(top->sd, 2000);
    link_socket_init_phase2(client, &frame, &sig);
    EXPECT_EQ(0, sig);
    EXPECT_NE(top->sd, client->sd);
    EXPECT_TRUE(log.has("TCP connection established with 127.0.0.1:" + std::to_string(bound_port(fd))))
        << log.all();
    link_socket_close(client);
    close(fd);
    link_socket_close(top);
}

// The queue length the kernel keeps for a listening TCP socket, or -1 when
// fd is not listening.
int listen_backlog(int fd)
{
    struct tcp_info ti;
    socklen_t len = sizeof(ti);
    memset(&ti, 0, sizeof(ti));
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ti.tcpi_state != TCP_LISTEN)
        return -1;
    return (int)ti.tcpi_sacked;  // the listen backlog, for a socket in LISTEN
}

// The multi-client server's listener takes as long a queue as the host
// allows, so that clients arriving together all wait for their accept; the
// point-to-point server still queues its one peer alone.
TEST_F(NetTest, ListenQueueHoldsAStormOnlyForTheServersListener)
{
    std::ifstream f("/proc/sys/net/core/somaxconn");
    int host_max = SOMAXCONN;
    f >> host_max;
    struct Case {
        const char *what;
        int mode;
        int backlog;
    } cases[] = {
        {"multi-client server", LINK_MODE_LISTEN_ONLY, std::min(SOMAXCONN, host_max)},
        {"point-to-point server", LINK_MODE_DEFAULT, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct frame frame = test_frame();
        struct link_socket_addr lsa;
        memset(&lsa, 0, sizeof(lsa));
        struct link_socket *sock = link_socket_new();
        link_socket_init_phase1(sock, false, "127.0.0.1", 0, nullptr, 0, PROTO_TCPv4_SERVER, c.mode, nullptr,
                                nullptr, nullptr, 0, true, false, 0, &lsa, nullptr, nullptr, 0, 5, 10, 0, -1, 0, 0, 0);
        const int listener = sock->sd;
        volatile int sig = 0;
        if (c.mode == LINK_MODE_LISTEN_ONLY) {
            link_socket_init_phase2(sock, &frame, &sig);
            EXPECT_EQ(c.backlog, listen_backlog(listener));
        } else {
            // Phase 2 waits in its accept loop: read the queue meanwhile,
            // then let one peer in to end it.
            std::thread phase2([&] { link_socket_init_phase2(sock, &frame, &sig); });
            int backlog = -1;
            for (int i = 0; i < 500 && backlog < 0; ++i) {
                backlog = listen_backlog(listener);
                if (backlog < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(c.backlog, backlog);
            int fd = raw_socket(SOCK_STREAM, "127.0.0.1", 0);
            struct corvane_sockaddr server = make_addr("127.0.0.1", bound_port(listener));
            const int connected = connect(fd, (struct sockaddr *)&server.sa, sizeof(server.sa));
            EXPECT_EQ(0, connected);
            if (connected != 0)
                siginfo_static.signal_received = SIGTERM;  // ends the accept loop all the same
            phase2.join();
            close(fd);
        }
        EXPECT_EQ(0, sig);
        link_socket_close(sock);
    }
}

TEST_F(NetTest, FloodLevelLeavesSocketOpen)
{
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    struct link_socket *sock = udp_link(&lsa, "127.0.0.1", 1194, 3);
    const int sd = sock->sd;
    link_socket_close(sock);
    EXPECT_EQ(-1, sock->sd);
    EXPECT_EQ(0, fcntl(sd, F_GETFD) < 0);  // still open
    close(sd);
    free(sock);
}

TEST_F(NetTest, TypeOfServiceFollowsTheLastTunPacket)
{
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    struct link_socket *sock = udp_link(&lsa, "127.0.0.1", 1194);
    uint8_t ip[20] = {0x45, 0x10};
    struct buffer ipbuf;
    buf_set_read(&ipbuf, ip, sizeof(ip));
    link_socket_extract_tos(sock, &ipbuf);
    link_socket_set_tos(sock);
    int tos = 0;
    socklen_t len = sizeof(tos);
    ASSERT_EQ(0, getsockopt(sock->sd, IPPROTO_IP, IP_TOS, &tos, &len));
    EXPECT_EQ(0x10, tos);
    link_socket_close(sock);
}

TEST_F(NetTest, SocketBufferSizes)
{
    LogCapture log;
    set_debug_level(3, 0);
    int sd = create_socket_udp(0);
    const int r = socket_get_rcvbuf(sd), s = socket_get_sndbuf(sd);
    struct socket_buffer_size none = {0, 0};
    socket_set_buffers(sd, &none);
    char want[128];
    snprintf(want, sizeof(want), "Socket Buffers: R=[%d->%d] S=[%d->%d]", r, r, s, s);
    EXPECT_TRUE(log.has(want)) << log.all();
    socket_set_sndbuf(sd, 1000000);  // out of range: not applied, no warning
    EXPECT_EQ(s, socket_get_sndbuf(sd));
    EXPECT_TRUE(socket_set_rcvbuf(sd, 1000000));
    struct socket_buffer_size some = {32768, 32768};
    socket_set_buffers(sd, &some);
    EXPECT_LE(32768, socket_get_rcvbuf(sd));
    close(sd);
}

// A plain UDP link's receive buffer holds a few of its peer's batches (a
// batch comes at once, one train), whatever smaller size was asked: the
// default asks for 64 kB, which holds one or two and drops whole trains. A
// socket that does not batch (--gremlin here) keeps the size asked.
TEST_F(NetTest, BatchedUdpLinkReceiveBufferHoldsItsPeersBatches)
{
    int rmem_max = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
    for (const int gremlin : {0, 0x200}) {
        SCOPED_TRACE(gremlin);
        struct link_socket_addr lsa;
        memset(&lsa, 0, sizeof(lsa));
        struct link_socket *sock = link_socket_new();
        link_socket_init_phase1(sock, false, "127.0.0.1", 0, "127.0.0.1", 1194, PROTO_UDPv4, LINK_MODE_DEFAULT,
                                nullptr, nullptr, nullptr, gremlin, true, false, 0, &lsa, nullptr, nullptr, 0, 5, 10,
                                0, -1, 65536, 65536, 0);
        const int got = socket_get_rcvbuf(sock->sd);  // the kernel doubles what it takes
        if (gremlin) {
            EXPECT_FALSE(link_socket_batched(sock));
            EXPECT_EQ(got, 2 * 65536);
        } else {
            EXPECT_TRUE(link_socket_batched(sock));
            EXPECT_EQ(got, 2 * std::min(UDP_BATCH_RCVBUF, std::max(rmem_max, 65536)));
        }
        link_socket_close(sock);
    }
}

// An event set that records registrations.
struct RecordingSet {
    struct event_set es;
    std::vector<std::pair<int, unsigned int>> ctl;
};

TEST_F(TcpLinkTest, RegistrationSkipsReadWhilePacketWaits)
{
    static RecordingSet rec;
    rec.ctl.clear();
    memset(&rec.es, 0, sizeof(rec.es));
    rec.es.func.ctl = [](struct event_set *, event_t fd, unsigned int rwflags, void *) {
        rec.ctl.emplace_back(fd, rwflags);
    };
    peer_send(framed("one") + framed("two"));
    struct buffer buf = clear_buf();
    EXPECT_EQ(WAIT_READ, socket_set(sock, &rec.es, WAIT_READ, nullptr, nullptr));
    ASSERT_EQ(3, read_one(&buf));
    EXPECT_EQ(WAIT_WRITE, socket_set(sock, &rec.es, WAIT_READ | WAIT_WRITE, nullptr, nullptr));
    ASSERT_EQ(2u, rec.ctl.size());
    EXPECT_EQ(sock->sd, rec.ctl[1].first);
    EXPECT_EQ(WAIT_WRITE, rec.ctl[1].second);
    struct gc_arena gc = gc_new();
    EXPECT_STREQ("SrSW", socket_stat(sock, WAIT_READ | WAIT_WRITE, &gc));
    gc_free(&gc);
    ASSERT_EQ(3, read_one(&buf, false));
    EXPECT_EQ("two", content(&buf));

    // A persistent registration is touched only when the interest changes.
    unsigned int persistent = ~0u;
    socket_set(sock, &rec.es, WAIT_READ, nullptr, &persistent);
    socket_set(sock, &rec.es, WAIT_READ, nullptr, &persistent);
    EXPECT_EQ(3u, rec.ctl.size());
    EXPECT_EQ(WAIT_READ, persistent);
}

} // namespace

namespace {

TEST(NetPeer, IpchangeArgumentsAndPortZero)
{
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    struct link_socket_info info;
    memset(&info, 0, sizeof(info));
    info.lsa = &lsa;
    info.ipchange_command = "/bin/echo changed";
    lsa.actual.dest = make_addr("10.1.2.3", 0);
    struct gc_arena gc = gc_new();
    struct argv av = argv_new();
    ipchange_fmt(true, &av, &info, &gc);
    ASSERT_EQ(4u, av.argc);
    EXPECT_STREQ("/bin/echo", av.argv[0]);
    EXPECT_STREQ("changed", av.argv[1]);
    EXPECT_STREQ("10.1.2.3", av.argv[2]);
    EXPECT_STREQ("", av.argv[3]);
    ipchange_fmt(false, &av, &info, &gc);
    ASSERT_EQ(2u, av.argc);
    EXPECT_STREQ("10.1.2.3", av.argv[0]);
    argv_reset(&av);

    struct env_set *es = env_set_create(&gc);
    setenv_trusted(es, &info);
    bool port_set = false;
    for (const char **e = make_env_array(es, false, &gc); *e; ++e)
        port_set |= strncmp(*e, "trusted_port=", 13) == 0;
    EXPECT_FALSE(port_set);
    gc_free(&gc);
}

TEST(NetPeer, CommonNamePrefixAndFloatRules)
{
    LogCapture log;
    set_debug_level(3, 0);
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    lsa.remote = make_addr("10.0.0.1", 1194);
    struct link_socket_info info;
    memset(&info, 0, sizeof(info));
    info.lsa = &lsa;
    info.proto = PROTO_UDPv4;
    struct gc_arena gc = gc_new();
    struct env_set *es = env_set_create(&gc);

    struct link_socket_actual other_port;
    other_port.dest = make_addr("10.0.0.1", 5000);
    link_socket_set_outgoing_addr(nullptr, &info, &other_port, "client1", es);
    EXPECT_FALSE(info.connection_established);  // another port of --remote without --float

    struct link_socket_actual right;
    right.dest = make_addr("10.0.0.1", 1194);
    link_socket_set_outgoing_addr(nullptr, &info, &right, "client1", es);
    EXPECT_TRUE(log.has("[client1] Peer Connection Initiated with 10.0.0.1:1194")) << log.all();

    // Over TCP the port is not compared.
    info.proto = PROTO_TCPv4_CLIENT;
    struct buffer buf = alloc_buf(16);
    buf_write(&buf, "x", 1);
    EXPECT_TRUE(link_socket_verify_incoming_addr(&buf, &info, &other_port));
    info.proto = PROTO_UDPv4;
    EXPECT_FALSE(link_socket_verify_incoming_addr(&buf, &info, &other_port));
    buf.len = 0;
    EXPECT_FALSE(link_socket_verify_incoming_addr(&buf, &info, &right));
    free_buf(&buf);
    gc_free(&gc);
}

} // namespace

namespace {

// A name under the reserved .invalid domain never resolves; the resolver is
// told to give up quickly should no name server answer at all.
const char *const unresolvable = "nonexistent.invalid";

class ResolveFailureTest : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
    }
};

TEST_F(ResolveFailureTest, PlannedTriesEndSoftly)
{
    LogCapture log;
    int ok = 1;
    // 5 retry seconds plan one lookup: its failure is not fatal even with GETADDR_FATAL.
    EXPECT_EQ(0u, getaddr(GETADDR_RESOLVE | GETADDR_FATAL, unresolvable, 5, &ok, nullptr));
    EXPECT_EQ(0, ok);
    int failures = 0;
    for (const auto &l : log.lines)
        failures += l.rfind(std::string("RESOLVE: Cannot resolve host address: ") + unresolvable + ": [", 0) == 0;
    EXPECT_EQ(1, failures) << log.all();
}

TEST_F(ResolveFailureTest, NoPlannedTryIsFatalWithTheHint)
{
    EXPECT_EXIT(
        {
            errors_to_stderr();
            getaddr(GETADDR_RESOLVE | GETADDR_FATAL | GETADDR_MENTION_RESOLV_RETRY, unresolvable, 0, nullptr,
                    nullptr);
        },
        ::testing::ExitedWithCode(1),
        "RESOLVE: Cannot resolve host address: nonexistent.invalid: .* \\(I would have retried this name query if "
        "you had specified the --resolv-retry option.\\)");
}

TEST_F(ResolveFailureTest, RemoteThatDoesNotResolveRestartsTheInstance)
{
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    struct link_socket *sock = link_socket_new();
    link_socket_init_phase1(sock, false, "127.0.0.1", 0, unresolvable, 1194, PROTO_UDPv4, LINK_MODE_DEFAULT,
                            nullptr, nullptr, nullptr, 0, true, false, 0, &lsa, nullptr, nullptr, 5, 5, 10, 0, -1,
                            0, 0, 0);
    EXPECT_FALSE(sock->did_resolve_remote);  // one quiet try in phase 1
    struct frame frame = test_frame();
    volatile int sig = 0;
    link_socket_init_phase2(sock, &frame, &sig);
    EXPECT_EQ(SIGUSR1, sig);
    link_socket_close(sock);
}

} // namespace

#include "net/proxy.h"
#include "net/socks.h"

namespace {

// The proxy records keep what the configuration named; a proxy without a
// server is refused when the record is made.
TEST(NetProxyDeathTest, ProxyRecords)
{
    struct socks_proxy_info *sp = socks_proxy_new("proxy.example.net", 1080, nullptr, false, nullptr);
    ASSERT_NE(nullptr, sp);
    EXPECT_TRUE(sp->defined);
    EXPECT_STREQ("proxy.example.net", sp->server);
    EXPECT_EQ(1080, sp->port);
    EXPECT_STREQ("", sp->authfile);
    socks_proxy_close(sp);

    struct http_proxy_options o;
    memset(&o, 0, sizeof(o));
    o.port = 8080;
    EXPECT_EXIT((errors_to_stderr(), http_proxy_new(&o, nullptr)), ::testing::ExitedWithCode(1),
                "HTTP_PROXY: server not specified");
    o.server = "proxy.example.net";
    struct http_proxy_info *hp = http_proxy_new(&o, nullptr);
    ASSERT_NE(nullptr, hp);
    EXPECT_TRUE(hp->defined);
    EXPECT_EQ(PROXY_AUTH_NONE, hp->auth_method);
    http_proxy_close(hp);

    struct gc_arena gc = gc_new();
    char *err = nullptr;
    EXPECT_EQ(nullptr, get_proxy_settings(&err, &gc));
    EXPECT_STREQ("PROXY: automatic detection not supported on this OS", err);
    gc_free(&gc);
}

TEST(NetSocks, UdpHeaderBothWays)
{
    struct buffer buf = alloc_buf(64);
    ASSERT_TRUE(buf_init(&buf, 16));
    ASSERT_TRUE(buf_write(&buf, "data", 4));
    struct link_socket_actual to;
    to.dest = make_addr("10.1.2.3", 1194);
    EXPECT_EQ(10, socks_process_outgoing_udp(&buf, &to));
    ASSERT_EQ(14, BLEN(&buf));
    const uint8_t header[10] = {0, 0, 0, 1, 10, 1, 2, 3, 1194 >> 8, 1194 & 0xff};
    EXPECT_EQ(0, memcmp(header, BPTR(&buf), sizeof(header)));
    struct link_socket_actual from;
    memset(&from, 0, sizeof(from));
    socks_process_incoming_udp(&buf, &from);
    EXPECT_EQ(4, BLEN(&buf));
    EXPECT_EQ(ntohs(to.dest.sa.sin_port), ntohs(from.dest.sa.sin_port));
    EXPECT_TRUE(addr_match(&to.dest, &from.dest));

    // A fragment is dropped.
    ASSERT_TRUE(buf_init(&buf, 16));
    ASSERT_TRUE(buf_write(&buf, "\0\0\1\1\x0a\x01\x02\x03\x04\xaa" "data", 14));
    socks_process_incoming_udp(&buf, &from);
    EXPECT_EQ(0, BLEN(&buf));
    free_buf(&buf);
}

} // namespace

#include "net/child_run.h"
#include "net/proxy_peer.h"

namespace {

// ---------------------------------------------------------------------------
// Signals around the link set-up: a pending exit ends it and is never
// replaced by what the set-up raises itself, which is soft.

struct Pending {
    int sig, hard;
    const char *text;
};

void set_record(const Pending &p)
{
    siginfo_static.signal_received = p.sig;
    siginfo_static.hard = p.hard;
    siginfo_static.signal_text = p.text;
}

// A TCP client link to a port where nothing listens, giving up after tries
// connects (0 seconds apart).
struct link_socket *refused_tcp_link(struct link_socket_addr *lsa, int tries)
{
    memset(lsa, 0, sizeof(*lsa));
    struct link_socket *sock = link_socket_new();
    link_socket_init_phase1(sock, false, nullptr, 0, "127.0.0.1", closed_port(), PROTO_TCPv4_CLIENT,
                            LINK_MODE_DEFAULT, nullptr, nullptr, nullptr, 0, false, false, 0, lsa, nullptr,
                            nullptr, 0, 0, 10, tries, -1, 0, 0, 0);
    return sock;
}

// An exit already pending when the set-up starts ends it before anything is
// tried, whether the variable is the process-wide record's own (where
// clearing it would hide it from every later wait) or a caller's.
TEST_F(NetTest, ExitPendingWhenPhase2StartsEndsItAtOnce)
{
    for (const int exit_sig : {SIGTERM, SIGINT}) {
        for (const bool process_wide : {true, false}) {
            SCOPED_TRACE(std::string(signal_name(exit_sig, true)) + (process_wide ? " process-wide" : " own"));
            LogCapture log;
            set_record({process_wide ? exit_sig : 0, 1, nullptr});
            volatile int own = process_wide ? 0 : exit_sig;
            volatile int *sig = process_wide ? &siginfo_static.signal_received : &own;
            struct link_socket_addr lsa;
            struct link_socket *sock = refused_tcp_link(&lsa, 2);
            struct frame frame = test_frame();
            link_socket_init_phase2(sock, &frame, sig);
            EXPECT_EQ(exit_sig, *sig);
            EXPECT_EQ(1, siginfo_static.hard);
            EXPECT_EQ(0, log.count("Attempting to establish TCP connection with 127.0.0.1:"
                                   + std::to_string(ntohs(lsa.remote.sa.sin_port)) + " [nonblock]"))
                << log.all();
            link_socket_close(sock);
            memset(&siginfo_static, 0, sizeof(siginfo_static));
        }
    }
}

// A restart pending in the process-wide record when the set-up starts is
// kept aside and comes back as it was (hard, with its reason) when the
// set-up raises nothing; what the set-up raises itself is soft, so a user's
// hard signal left over in the record cannot turn it into a re-read.
TEST_F(NetTest, RestartPendingWhenPhase2StartsIsPutBackOrGivesWayToASoftOne)
{
    struct Case {
        const char *name;
        bool refused_tcp;
        Pending before, after;
    };
    const Case cases[] = {
        {"udp, nothing raised", false, {SIGHUP, 1, "mgmt"}, {SIGHUP, 1, "mgmt"}},
        {"udp, statistics", false, {SIGUSR2, 1, nullptr}, {SIGUSR2, 1, nullptr}},
        {"tcp, connect given up", true, {SIGHUP, 1, "mgmt"}, {SIGUSR1, 0, nullptr}},
        {"tcp, connect given up, nothing pending", true, {0, 1, nullptr}, {SIGUSR1, 0, nullptr}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        struct link_socket_addr lsa;
        memset(&lsa, 0, sizeof(lsa));
        struct link_socket *sock = tc.refused_tcp ? refused_tcp_link(&lsa, 1) : udp_link(&lsa, "127.0.0.1", 1194);
        set_record(tc.before);
        struct frame frame = test_frame();
        link_socket_init_phase2(sock, &frame, &siginfo_static.signal_received);
        EXPECT_EQ(tc.after.sig, siginfo_static.signal_received);
        EXPECT_EQ(tc.after.hard, siginfo_static.hard);
        EXPECT_STREQ(tc.after.text, siginfo_static.signal_text);
        link_socket_close(sock);
        memset(&siginfo_static, 0, sizeof(siginfo_static));
    }
}

// Raises a real SIGTERM from the n-th log line that starts with prefix: the
// exit comes in the very moment a failure is being reported, after the last
// look at the pending signal and before the set-up raises its own.
struct SigtermAtLine {
    std::string prefix;
    int n;
    int seen = 0;
    struct virtual_output vo;
    SigtermAtLine(std::string p, int nth) : prefix(std::move(p)), n(nth)
    {
        vo.arg = this;
        vo.flags_default = 0;
        vo.func = [](void *arg, unsigned int, const char *line) {
            auto *self = static_cast<SigtermAtLine *>(arg);
            if (strncmp(line, self->prefix.c_str(), self->prefix.size()) == 0 && ++self->seen == self->n)
                raise(SIGTERM);
        };
        msg_set_virtual_output(&vo);
    }
    ~SigtermAtLine() { msg_set_virtual_output(nullptr); }
};

// In each place where the set-up raises a signal of its own, an exit that
// arrives as the failure is reported stays pending, hard, and the lookup
// that ignores a restart does not clear it with the restart. Run in a child
// with the handlers installed and, for the lookups, a network of its own
// (loopback only, so a name fails at once and no query leaves the host).
TEST_F(NetTest, ExitArrivingWhileAFailureIsReportedStays)
{
    struct Case {
        const char *name;
        const char *line;
        int nth;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"connect retries used up", "TCP: connect to 127.0.0.1:", 1,
         [] {
             struct link_socket_addr lsa;
             struct link_socket *sock = refused_tcp_link(&lsa, 1);
             struct frame frame = test_frame();
             link_socket_init_phase2(sock, &frame, &siginfo_static.signal_received);
             link_socket_close(sock);
         }},
        // The first failure is phase 1's quiet try; the second is phase 2's last.
        {"name out of tries", "RESOLVE: Cannot resolve host address: nonexistent.invalid", 2,
         [] {
             struct link_socket_addr lsa;
             memset(&lsa, 0, sizeof(lsa));
             struct link_socket *sock = link_socket_new();
             link_socket_init_phase1(sock, false, "127.0.0.1", 0, "nonexistent.invalid", 1194, PROTO_UDPv4,
                                     LINK_MODE_DEFAULT, nullptr, nullptr, nullptr, 0, true, false, 0, &lsa,
                                     nullptr, nullptr, 5, 5, 10, 0, -1, 0, 0, 0);
             struct frame frame = test_frame();
             link_socket_init_phase2(sock, &frame, &siginfo_static.signal_received);
             link_socket_close(sock);
         }},
        {"restart ignored by a lookup", "RESOLVE: Ignored SIGUSR1 signal received during DNS resolution attempt", 1,
         [] {
             siginfo_static.signal_received = SIGUSR1;
             int ok = 0;
             getaddr(GETADDR_RESOLVE, "nonexistent.invalid", 10, &ok, &siginfo_static.signal_received);
         }},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const tun_test::ChildResult r = tun_test::run_in_child([&] {
            if (!proxy_test::private_network())
                _exit(77);
            memset(&siginfo_static, 0, sizeof(siginfo_static));
            post_init_signal_catch();
            {
                SigtermAtLine at(tc.line, tc.nth);
                tc.run();
            }
            printf("\nsig=%d hard=%d\n", (int)siginfo_static.signal_received, (int)siginfo_static.hard);
        });
        if (r.exit_code == 77)
            GTEST_SKIP() << "needs a network namespace of its own";
        EXPECT_EQ(0, r.exit_code) << r.output;
        EXPECT_TRUE(r.contains("\nsig=15 hard=1\n")) << r.output;
    }
}

} // namespace
