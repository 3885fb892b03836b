// Tunnels through real proxy servers between two network namespaces. The
// server daemon listens on namespace a's loopback only, so the client in b
// reaches it through nothing but the proxy that runs beside it in a:
// tinyproxy with Basic authentication for TCP links, danted without and with
// user-name authentication for TCP links and UDP relays. Captures taken on
// a's end of the veth show what the client sent.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "e2e/mgmt_client.h"
#include "e2e/netns.h"
#include "e2e/test_daemon_util.h"

using daemon_test::eventually;
using e2e::Daemon;
using e2e::NetnsPair;

namespace {

const char kInit[] = "Initialization Sequence Completed";
const char kTunA[] = "10.202.0.1";
const char kTunB[] = "10.202.0.2";
const char kServerPort[] = "1194";
// The SOCKS UDP request header the client puts before every datagram for the
// server at 127.0.0.1:1194, and the relay before every one from it.
const std::string kUdpHeader("\x00\x00\x00\x01\x7f\x00\x00\x01\x04\xaa", 10);

// A helper program in a namespace (a proxy, a capture), stopped with SIGTERM
// (then SIGKILL) and reaped when the object goes.
class Helper {
  public:
    Helper(const std::string &ns, const std::string &cmd, const std::string &log) : log_(log)
    {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
            const int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            // exec all the way down: the pid is the program's, for the signals.
            execlp("ip", "ip", "netns", "exec", ns.c_str(), "sh", "-c", ("exec " + cmd).c_str(), (char *)nullptr);
            _exit(127);
        }
    }
    ~Helper() { stop(); }
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;

    std::string log() const { return e2e::read_file(log_); }
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    void stop() { e2e::end_child(&pid_); }

  private:
    pid_t pid_ = -1;
    std::string log_;
};

// One UDP datagram of a capture on an Ethernet device.
struct Datagram {
    std::string src, dst;
    int sport, dport;
    std::string payload;
};

// The UDP datagrams of a pcap file, in order.
std::vector<Datagram> udp_datagrams(const std::string &pcap)
{
    std::vector<Datagram> out;
    const std::string f = e2e::read_file(pcap);
    size_t pos = 24;  // global header
    auto u32 = [&](size_t o) { return (uint32_t)(uint8_t)f[o] | (uint32_t)(uint8_t)f[o + 1] << 8
                                      | (uint32_t)(uint8_t)f[o + 2] << 16 | (uint32_t)(uint8_t)f[o + 3] << 24; };
    auto be16 = [&](size_t o) { return (int)((uint8_t)f[o] << 8 | (uint8_t)f[o + 1]); };
    auto ip = [&](size_t o) {
        return std::to_string((uint8_t)f[o]) + "." + std::to_string((uint8_t)f[o + 1]) + "." +
               std::to_string((uint8_t)f[o + 2]) + "." + std::to_string((uint8_t)f[o + 3]);
    };
    while (pos + 16 <= f.size()) {
        const size_t len = u32(pos + 8);
        const size_t frame = pos + 16;
        pos = frame + len;
        if (pos > f.size() || len < 14 + 20 + 8 || be16(frame + 12) != 0x0800)
            continue;
        const size_t iph = frame + 14;
        const size_t ihl = ((uint8_t)f[iph] & 0x0f) * 4;
        if ((uint8_t)f[iph + 9] != 17 || len < 14 + ihl + 8)
            continue;
        const size_t udp = iph + ihl;
        const size_t ulen = (size_t)be16(udp + 4);
        if (ulen < 8 || udp + ulen > pos)
            continue;
        out.push_back({ip(iph + 12), ip(iph + 16), be16(udp), be16(udp + 2), f.substr(udp + 8, ulen - 8)});
    }
    return out;
}

// The last value of a statistics line ("TCP/UDP read bytes,N") in a log.
long long last_stat(const std::string &log, const std::string &name)
{
    const size_t p = log.rfind(name + ",");
    return p == std::string::npos ? -1 : atoll(log.c_str() + p + name.size() + 1);
}

struct ProxyRig {
    NetnsPair net;
    std::string key;
    std::vector<std::unique_ptr<Helper>> helpers;  // stopped before the namespaces go
    Daemon *server = nullptr;
    Daemon *client = nullptr;

    ProxyRig() { key = net.genkey(); }
    ~ProxyRig()
    {
        net.daemons.clear();
        helpers.clear();
    }

    std::string write(const std::string &name, const std::string &text) const
    {
        const std::string p = net.path(name);
        std::ofstream(p) << text;
        chmod(p.c_str(), 0600);
        return p;
    }

    Helper &helper(const std::string &cmd, const std::string &log)
    {
        helpers.push_back(std::make_unique<Helper>(net.a, cmd, net.path(log)));
        return *helpers.back();
    }

    // Waits until a socket in a is bound to port: listening for TCP, any for UDP.
    bool listening(int port, bool udp = false) const
    {
        const std::string cmd = std::string(udp ? "ss -Huan" : "ss -Hltn") + " sport = :" + std::to_string(port) +
                                " | grep -q .";
        for (int i = 0; i < 100; ++i) {
            if (net.run(net.a, cmd) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // tinyproxy on a's address at port, with extra configuration lines.
    bool tinyproxy(int port, const std::string &extra)
    {
        const std::string conf = write("tinyproxy" + std::to_string(port) + ".conf",
                                       "User nobody\nGroup nogroup\nPort " + std::to_string(port) + "\nListen " +
                                           net.addr_a + "\nTimeout 30\nMaxClients 8\nAllow " + net.addr_b +
                                           "\nLogLevel Connect\n" + extra);
        helper("tinyproxy -d -c " + conf, "tinyproxy" + std::to_string(port) + ".log");
        return listening(port);
    }

    // danted on a's address at port 1080; with a user, user-name authentication
    // against a password file of a mount namespace of its own (the host's
    // files stay as they are).
    bool danted(const std::string &user = "", const std::string &pass = "")
    {
        std::string conf = "logoutput: stderr\ninternal: " + net.addr_a + " port = 1080\nexternal: 127.0.0.1\n"
                           "clientmethod: none\nsocksmethod: " + std::string(user.empty() ? "none" : "username") +
                           "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: " + net.addr_b + "/32 to: 0.0.0.0/0 }\n"
                           "socks pass { from: " + net.addr_b + "/32 to: 127.0.0.1/32 command: connect udpassociate }\n"
                           "socks pass { from: 127.0.0.1/32 to: " + net.addr_b + "/32 command: udpreply }\n";
        const std::string cpath = write("danted.conf", conf);
        std::string cmd = "danted -f " + cpath + " -N 1 -p " + net.path("danted.pid");
        if (!user.empty()) {
            std::string hash;
            if (e2e::sh("openssl passwd -6 '" + pass + "'", &hash) != 0)
                return false;
            hash.erase(hash.find_last_not_of("\n") + 1);
            const std::string passwd = net.path("passwd"), shadow = net.path("shadow");
            e2e::sh("cp /etc/passwd " + passwd + " && cp /etc/shadow " + shadow);
            std::ofstream(passwd, std::ios::app) << user << ":x:64321:65534::/nonexistent:/usr/sbin/nologin\n";
            std::ofstream(shadow, std::ios::app) << user << ":" << hash << ":19000:0:99999:7:::\n";
            cmd = "unshare -m sh -c 'mount --bind " + passwd + " /etc/passwd && mount --bind " + shadow +
                  " /etc/shadow && exec " + cmd + "'";
        }
        helper(cmd, "danted.log");
        return listening(1080);
    }

    // A packet capture on a's end of the veth; ready when it returns true.
    Helper *capture(const std::string &name, const std::string &filter)
    {
        Helper &h = helper("tcpdump -i " + net.veth_a + " -U -s 0 -w " + net.path(name) + " " + filter,
                           name + ".log");
        for (int i = 0; i < 100; ++i) {
            if (h.log().find("listening on") != std::string::npos)
                return &h;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }

    // The server in a, on a's loopback only; bound when this returns, so the
    // proxy finds it on the client's first attempt.
    void start_server(bool udp)
    {
        server = &net.start(net.a,
                            {"--dev", "tun", "--verb", "3", "--secret", key, "0", "--ifconfig", kTunA, kTunB,
                             "--proto", udp ? "udp" : "tcp-server", "--local", "127.0.0.1", "--lport", kServerPort},
                            "server.log");
        ASSERT_TRUE(listening(atoi(kServerPort), udp)) << logs();
    }

    // The client in b for the server at 127.0.0.1, with the proxy options.
    void start_client(bool udp, const std::vector<std::string> &proxy, const char *verb = "3")
    {
        std::vector<std::string> args = {"--dev", "tun", "--verb", verb, "--secret", key, "1", "--ifconfig",
                                         kTunB, kTunA, "--proto", udp ? "udp" : "tcp-client", "--remote",
                                         "127.0.0.1", "--rport", kServerPort};
        args.insert(args.end(), proxy.begin(), proxy.end());
        client = &net.start(net.b, args, "client.log");
    }

    bool up() const { return server->wait_for(kInit) && client->wait_for(kInit); }

    std::string logs() const
    {
        std::string s = "--- server ---\n" + (server ? server->log() : "") + "--- client ---\n" +
                        (client ? client->log() : "");
        for (const auto &h : helpers)
            s += "--- helper ---\n" + h->log();
        return s;
    }

    bool ping() const
    {
        return net.run(net.b, std::string("ping -c 2 -i 0.2 -W 2 ") + kTunA + " >/dev/null") == 0;
    }

    // Random bytes from b to a through the tunnel, compared by hash.
    void transfer(size_t bytes)
    {
        const std::string in = net.path("in.bin"), out = net.path("out.bin");
        ASSERT_EQ(e2e::sh("head -c " + std::to_string(bytes) + " /dev/urandom > " + in), 0);
        EXPECT_TRUE(e2e::stream_arrives_whole({net.b, net.a, kTunA, 5001}, in, out)) << logs();
    }
};

bool have(const char *prog)
{
    return e2e::sh(std::string("command -v ") + prog + " >/dev/null") == 0;
}

#define REQUIRE_PROGRAM(p)                                \
    do {                                                  \
        if (!have(p))                                     \
            GTEST_SKIP() << p << " is not installed";     \
    } while (0)

} // namespace

// ---------------------------------------------------------------- tinyproxy

// Basic authentication from a file: the tunnel carries a transfer intact.
TEST(HttpProxy, BasicTunnelCarriesAHashCheckedTransfer)
{
    E2E_REQUIRE();
    REQUIRE_PROGRAM("tinyproxy");
    ProxyRig r;
    ASSERT_TRUE(r.net.ok);
    ASSERT_TRUE(r.tinyproxy(8888, "BasicAuth alice s3cret-word\n")) << r.logs();
    ASSERT_NO_FATAL_FAILURE(r.start_server(false));
    const std::string auth = r.write("proxy.auth", "alice\ns3cret-word\n");
    r.start_client(false, {"--http-proxy", r.net.addr_a, "8888", auth, "basic"});
    ASSERT_TRUE(r.up()) << r.logs();
    EXPECT_TRUE(r.ping()) << r.logs();
    r.transfer(2 * 1024 * 1024);
}

// At the highest verbosity the log shows the dialogue but no credential; the
// --http-proxy-option headers reach the proxy as sent.
TEST(HttpProxy, OptionHeadersArriveAndNoCredentialIsLogged)
{
    E2E_REQUIRE();
    REQUIRE_PROGRAM("tinyproxy");
    REQUIRE_PROGRAM("tcpdump");
    ProxyRig r;
    ASSERT_TRUE(r.net.ok);
    ASSERT_TRUE(r.tinyproxy(8888, "BasicAuth alice s3cret-word\n")) << r.logs();
    Helper *cap = r.capture("http.pcap", "tcp port 8888");
    ASSERT_NE(cap, nullptr) << r.logs();
    ASSERT_NO_FATAL_FAILURE(r.start_server(false));
    const std::string auth = r.write("proxy.auth", "alice\ns3cret-word\n");
    r.start_client(false,
                   {"--http-proxy", r.net.addr_a, "8888", auth, "basic", "--http-proxy-option", "AGENT",
                    "corvane-e2e/1.0", "--http-proxy-option", "VERSION", "1.1"},
                   "11");
    ASSERT_TRUE(r.up()) << r.logs();
    EXPECT_TRUE(r.ping()) << r.logs();
    cap->stop();

    const std::string wire = e2e::read_file(r.net.path("http.pcap"));
    EXPECT_NE(wire.find("CONNECT 127.0.0.1:1194 HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(wire.find("User-Agent: corvane-e2e/1.0\r\n"), std::string::npos);
    EXPECT_NE(wire.find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0LXdvcmQ=\r\n"), std::string::npos);

    const std::string log = r.client->log();
    EXPECT_NE(log.find("Send to HTTP proxy: 'Proxy-Authorization: Basic [hidden]'"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret-word"), std::string::npos);
    EXPECT_EQ(log.find("YWxpY2U6czNjcmV0LXdvcmQ"), std::string::npos);
    EXPECT_EQ(log.find("czNjcmV0LXdvcmQ"), std::string::npos);
}

// A wrong password from a file. tinyproxy answers refused credentials with
// 401, not 407, so the dialogue ends on the status: the daemon stops, or with
// --http-proxy-retry restarts and tries again.
TEST(HttpProxy, WrongPasswordIsRefusedAndRetried)
{
    E2E_REQUIRE();
    REQUIRE_PROGRAM("tinyproxy");
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "with --http-proxy-retry" : "without retry");
        ProxyRig r;
        ASSERT_TRUE(r.net.ok);
        ASSERT_TRUE(r.tinyproxy(8888, "BasicAuth alice s3cret-word\n")) << r.logs();
        ASSERT_NO_FATAL_FAILURE(r.start_server(false));
        const std::string auth = r.write("proxy.auth", "alice\nwrong\n");
        std::vector<std::string> proxy = {"--http-proxy", r.net.addr_a, "8888", auth, "basic", "--connect-retry", "1"};
        if (retry)
            proxy.push_back("--http-proxy-retry");
        r.start_client(false, proxy, "4");
        if (retry) {
            EXPECT_TRUE(r.client->wait_for("SIGUSR1[soft,init_instance] received, process restarting")) << r.logs();
            EXPECT_TRUE(eventually([&] { return r.client->count("Attempting Basic Proxy-Authorization") >= 2; }))
                << r.logs();
        } else {
            EXPECT_GE(r.client->wait_exit(15000), 0) << r.logs();
            EXPECT_TRUE(r.client->logged("SIGTERM[soft,init_instance] received, process exiting")) << r.logs();
        }
        const std::string log = r.client->log();
        EXPECT_NE(log.find("HTTP proxy returned: 'HTTP/1.0 401 Unauthorized'"), std::string::npos) << log;
        EXPECT_NE(log.find("HTTP proxy returned bad status"), std::string::npos) << log;
        EXPECT_EQ(log.find(kInit), std::string::npos) << log;
    }
}

// "auto" learns Basic from tinyproxy's 407, reconnects and asks the
// management client for the credentials, which open the tunnel.
TEST(HttpProxy, AutoLearnsBasicFromThe407)
{
    E2E_REQUIRE();
    REQUIRE_PROGRAM("tinyproxy");
    ProxyRig r;
    ASSERT_TRUE(r.net.ok);
    ASSERT_TRUE(r.tinyproxy(8888, "BasicAuth alice s3cret-word\n")) << r.logs();
    ASSERT_NO_FATAL_FAILURE(r.start_server(false));
    const std::string sock = r.net.path("mgmt.sock");
    r.start_client(false, {"--http-proxy", r.net.addr_a, "8888", "auto", "--management", sock, "unix",
                           "--management-query-passwords"},
                   "4");
    e2e::MgmtClient m;
    ASSERT_TRUE(m.connect_to(sock)) << r.logs();
    ASSERT_TRUE(m.until(">PASSWORD:Need 'HTTP Proxy' username/password", nullptr, 15000)) << m.transcript << r.logs();
    ASSERT_TRUE(m.send("username \"HTTP Proxy\" alice\n"));
    ASSERT_TRUE(m.send("password \"HTTP Proxy\" s3cret-word\n"));
    ASSERT_TRUE(r.up()) << m.transcript << r.logs();
    EXPECT_TRUE(r.ping()) << r.logs();
    const std::string log = r.client->log();
    const size_t learned = log.find("HTTP proxy authenticate 'realm=\"Tinyproxy\"'");
    const size_t basic = log.find("Attempting Basic Proxy-Authorization");
    ASSERT_NE(learned, std::string::npos) << log;
    ASSERT_NE(basic, std::string::npos) << log;
    EXPECT_LT(learned, basic);
    EXPECT_EQ(log.find("s3cret-word"), std::string::npos);
}

// Two <connection> profiles: the first goes through a proxy that refuses the
// CONNECT (it allows port 443 only); the retry moves on to the second, whose
// proxy opens the tunnel.
TEST(HttpProxy, FallbackThroughConnectionProfiles)
{
    E2E_REQUIRE();
    REQUIRE_PROGRAM("tinyproxy");
    ProxyRig r;
    ASSERT_TRUE(r.net.ok);
    ASSERT_TRUE(r.tinyproxy(8889, "ConnectPort 443\n")) << r.logs();
    ASSERT_TRUE(r.tinyproxy(8888, "BasicAuth alice s3cret-word\n")) << r.logs();
    ASSERT_NO_FATAL_FAILURE(r.start_server(false));
    const std::string auth = r.write("proxy.auth", "alice\ns3cret-word\n");
    const std::string conf = r.write(
        "client.conf", "dev tun\nverb 4\nsecret " + r.key + " 1\nifconfig " + kTunB + " " + kTunA +
                           "\nconnect-retry 1\n"
                           "<connection>\nremote 127.0.0.1 1194\nproto tcp-client\nhttp-proxy " + r.net.addr_a +
                           " 8889\nhttp-proxy-retry\n</connection>\n"
                           "<connection>\nremote 127.0.0.1 1194\nproto tcp-client\nhttp-proxy " + r.net.addr_a +
                           " 8888 " + auth + " basic\n</connection>\n");
    r.client = &r.net.start(r.net.b, {"--config", conf}, "client.log");
    ASSERT_TRUE(r.up()) << r.logs();
    EXPECT_TRUE(r.ping()) << r.logs();
    const std::string log = r.client->log();
    const size_t refused = log.find("HTTP proxy returned bad status");
    const size_t restart = log.find("SIGUSR1");
    const size_t basic = log.find("Attempting Basic Proxy-Authorization");
    ASSERT_NE(refused, std::string::npos) << log;
    ASSERT_NE(restart, std::string::npos) << log;
    ASSERT_NE(basic, std::string::npos) << log;
    EXPECT_LT(refused, restart);
    EXPECT_LT(restart, basic);
    EXPECT_NE(log.find("HTTP proxy returned: 'HTTP/1.0 403"), std::string::npos) << log;
}

// ---------------------------------------------------------------- danted

struct SocksCase {
    const char *name;
    bool udp;
    bool with_user;
};

class Socks : public ::testing::TestWithParam<SocksCase> {};

// TCP CONNECT and UDP ASSOCIATE, without and with user-name authentication:
// a hash-checked transfer arrives intact. Over UDP every datagram the client
// sends to the relay carries the request header for the server, every one
// the relay sends back carries it too, and the client takes the server's
// address from it.
TEST_P(Socks, TunnelCarriesAHashCheckedTransfer)
{
    E2E_REQUIRE();
    REQUIRE_PROGRAM("danted");
    const SocksCase &c = GetParam();
    if (c.udp) {
        REQUIRE_PROGRAM("tcpdump");
    }
    ProxyRig r;
    ASSERT_TRUE(r.net.ok);
    ASSERT_TRUE(c.with_user ? r.danted("cvsocks", "sock-pw") : r.danted()) << r.logs();
    Helper *cap = c.udp ? r.capture("socks.pcap", "udp") : nullptr;
    if (c.udp) {
        ASSERT_NE(cap, nullptr) << r.logs();
    }
    ASSERT_NO_FATAL_FAILURE(r.start_server(c.udp));
    std::vector<std::string> proxy = {"--socks-proxy", r.net.addr_a, "1080"};
    if (c.with_user)
        proxy.push_back(r.write("socks.auth", "cvsocks\nsock-pw\n"));
    r.start_client(c.udp, proxy);
    ASSERT_TRUE(r.up()) << r.logs();
    EXPECT_TRUE(r.ping()) << r.logs();
    r.transfer(1024 * 1024);
    EXPECT_EQ(r.client->log().find("sock-pw"), std::string::npos);
    if (!c.udp)
        return;

    EXPECT_TRUE(r.client->logged("Peer Connection Initiated with 127.0.0.1:1194")) << r.logs();
    // The stream's return traffic is its receiver's acknowledgements, whose
    // number falls as the server's device writes merge segments; echo replies
    // give the relay a known number of datagrams to send back.
    EXPECT_EQ(r.net.run(r.net.b, std::string("ping -q -c 60 -i 0.02 -W 2 ") + kTunA + " >/dev/null"), 0)
        << r.logs();
    cap->stop();
    int out = 0, in = 0;
    for (const auto &d : udp_datagrams(r.net.path("socks.pcap"))) {
        if (d.src == r.net.addr_b && d.dst == r.net.addr_a) {
            ++out;
            EXPECT_EQ(kUdpHeader, d.payload.substr(0, 10)) << "to the relay, " << d.payload.size() << " bytes";
        } else if (d.src == r.net.addr_a && d.dst == r.net.addr_b) {
            ++in;
            EXPECT_EQ(kUdpHeader, d.payload.substr(0, 10)) << "from the relay, " << d.payload.size() << " bytes";
        }
    }
    EXPECT_GT(out, 100);
    EXPECT_GT(in, 50);
}

INSTANTIATE_TEST_SUITE_P(Danted, Socks,
                         ::testing::Values(SocksCase{"TcpNoAuth", false, false}, SocksCase{"UdpNoAuth", true, false},
                                           SocksCase{"TcpUserName", false, true},
                                           SocksCase{"UdpUserName", true, true}),
                         [](const ::testing::TestParamInfo<SocksCase> &i) { return std::string(i.param.name); });

// A wrong password: danted refuses, and the client says so and stops; at the
// highest verbosity neither password shows in its log.
TEST(SocksProxy, WrongPasswordIsRefused)
{
    E2E_REQUIRE();
    REQUIRE_PROGRAM("danted");
    ProxyRig r;
    ASSERT_TRUE(r.net.ok);
    ASSERT_TRUE(r.danted("cvsocks", "sock-pw")) << r.logs();
    ASSERT_NO_FATAL_FAILURE(r.start_server(false));
    r.start_client(false, {"--socks-proxy", r.net.addr_a, "1080", r.write("socks.auth", "cvsocks\nnot-sock-pw\n")},
                   "11");
    EXPECT_GE(r.client->wait_exit(15000), 0) << r.logs();
    EXPECT_TRUE(r.client->logged("socks_username_password_auth: server refused the authentication")) << r.logs();
    EXPECT_FALSE(r.client->logged(kInit)) << r.logs();
    EXPECT_FALSE(r.client->logged("sock-pw")) << r.logs();
}

// Datagrams that reach the client's socket but are shorter than the request
// header, fragmented, or of another address type are dropped before anything
// counts or checks them: the link's read counter stays and no packet reaches
// decryption. One with a good header does both.
TEST(SocksProxy, UnusableRelayDatagramsAreDroppedUncounted)
{
    E2E_REQUIRE();
    REQUIRE_PROGRAM("danted");
    ProxyRig r;
    ASSERT_TRUE(r.net.ok);
    ASSERT_TRUE(r.danted()) << r.logs();
    ASSERT_NO_FATAL_FAILURE(r.start_server(true));
    r.start_client(true, {"--socks-proxy", r.net.addr_a, "1080"});
    ASSERT_TRUE(r.up()) << r.logs();
    ASSERT_TRUE(r.ping()) << r.logs();

    // The client's is the only UDP socket in b.
    std::string ss;
    ASSERT_EQ(r.net.run(r.net.b, "ss -Huan | tr -s \" \" | cut -d\" \" -f4", &ss), 0) << ss;
    const size_t colon = ss.rfind(':');
    ASSERT_NE(colon, std::string::npos) << ss;
    const int port = atoi(ss.c_str() + colon + 1);
    ASSERT_GT(port, 0) << ss;

    auto stats = [&] {
        const int before = r.client->count("TCP/UDP read bytes,");
        r.client->signal(SIGUSR2);
        for (int i = 0; i < 100 && r.client->count("TCP/UDP read bytes,") == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return last_stat(r.client->log(), "TCP/UDP read bytes");
    };
    // Sent from a, as the relay would.
    auto send = [&](const std::string &hex) {
        return r.net.run(r.net.a, "python3 -c \"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                                  ".sendto(bytes.fromhex(\\\"" + hex + "\\\"), (\\\"" + r.net.addr_b + "\\\", " +
                                      std::to_string(port) + "))\"");
    };
    const long long before = stats();
    ASSERT_GE(before, 0) << r.logs();
    const std::string junk = "4a756e6b4a756e6b4a756e6b4a756e6b4a756e6b";  // 20 bytes
    ASSERT_EQ(send("000000"), 0);                                           // shorter than the header
    ASSERT_EQ(send("00000101" "7f000001" "04aa" + junk), 0);               // fragment 1
    ASSERT_EQ(send("00000004" + std::string(32, '0') + "04aa" + junk), 0);  // IPv6
    ASSERT_EQ(send("00000003" "09" "3132372e302e302e31" "04aa" + junk), 0); // a name
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(before, stats()) << r.logs();
    EXPECT_FALSE(r.client->logged("Authenticate/Decrypt packet error")) << r.logs();

    ASSERT_EQ(send("00000001" "7f000001" "04aa" + junk), 0);  // a good header, a forged packet
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(before + 20, stats()) << r.logs();
    EXPECT_TRUE(r.client->logged("Authenticate/Decrypt packet error")) << r.logs();
}
