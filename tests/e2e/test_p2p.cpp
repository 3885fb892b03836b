// Point-to-point tunnels with static keys between two network namespaces:
// traffic, keepalive, exit notification, options consistency and bad packets.
#include <csignal>
#include <cstring>
#include <thread>

#include "e2e/netns.h"

using e2e::Daemon;
using e2e::NetnsPair;

static const char kInit[] = "Initialization Sequence Completed";

namespace {

struct TunnelCase {
    const char *name;
    const char *proto;  // "udp" or "tcp"
    const char *dev;    // "tun" or "tap"
    std::vector<std::string> crypto;
    const char *dir_a;  // key direction of a; nullptr: bidirectional key
    const char *dir_b;
    std::vector<std::string> extra = {};  // options of both ends
};

// Tunnel addresses: a is .1, b is .2.
const char kTunA[] = "10.202.0.1";
const char kTunB[] = "10.202.0.2";

struct Pair {
    NetnsPair net;
    std::string key;
    Daemon *a = nullptr;
    Daemon *b = nullptr;

    // Starts both ends; extra options per end.
    bool start(const char *proto, const char *dev, const std::vector<std::string> &crypto, const char *dir_a,
               const char *dir_b, const std::vector<std::string> &extra_a = {},
               const std::vector<std::string> &extra_b = {})
    {
        if (!net.ok)
            return false;
        key = net.genkey();
        auto args = [&](bool is_a) {
            std::vector<std::string> v = {"--dev", dev, "--verb", "3", "--secret", key};
            const char *dir = is_a ? dir_a : dir_b;
            if (dir)
                v.push_back(dir);
            if (!strcmp(dev, "tun")) {
                v.insert(v.end(), {"--ifconfig", is_a ? kTunA : kTunB, is_a ? kTunB : kTunA});
            } else {
                v.insert(v.end(), {"--ifconfig", is_a ? kTunA : kTunB, "255.255.255.0"});
            }
            if (!strcmp(proto, "udp")) {
                v.insert(v.end(), {"--proto", "udp", "--remote", is_a ? net.addr_b : net.addr_a});
            } else if (is_a) {
                v.insert(v.end(), {"--proto", "tcp-server"});
            } else {
                v.insert(v.end(), {"--proto", "tcp-client", "--remote", net.addr_a});
            }
            v.insert(v.end(), crypto.begin(), crypto.end());
            const auto &extra = is_a ? extra_a : extra_b;
            v.insert(v.end(), extra.begin(), extra.end());
            return v;
        };
        a = &net.start(net.a, args(true), "a.log");
        b = &net.start(net.b, args(false), "b.log");
        return a->wait_for(kInit) && b->wait_for(kInit);
    }

    std::string logs() const { return "--- a ---\n" + a->log() + "--- b ---\n" + b->log(); }

    bool ping(int count = 2) const
    {
        return net.run(net.a, "ping -c " + std::to_string(count) + " -i 0.2 -W 2 " + kTunB + " >/dev/null") == 0;
    }

    // Sends a few MB of random bytes through the tunnel over TCP and
    // compares the hashes of what left and what arrived.
    void transfer(size_t bytes)
    {
        const std::string in = net.path("in.bin"), out = net.path("out.bin");
        ASSERT_EQ(e2e::sh("head -c " + std::to_string(bytes) + " /dev/urandom > " + in), 0);
        EXPECT_TRUE(e2e::stream_arrives_whole({net.a, net.b, kTunB, 5001}, in, out)) << logs();
    }
};

class Tunnel : public ::testing::TestWithParam<TunnelCase> {};

} // namespace

TEST_P(Tunnel, PingAndHashCheckedTransfer)
{
    E2E_REQUIRE();
    const TunnelCase &t = GetParam();
    Pair p;
    ASSERT_TRUE(p.start(t.proto, t.dev, t.crypto, t.dir_a, t.dir_b, t.extra, t.extra)) << p.logs();
    EXPECT_TRUE(p.ping()) << p.logs();
    // Large packets too (fragmented inside the tunnel when --fragment is on).
    EXPECT_EQ(p.net.run(p.net.a, std::string("ping -c 2 -i 0.2 -W 2 -s 1400 ") + kTunB + " >/dev/null"), 0)
        << p.logs();
    p.transfer(4 * 1024 * 1024);

    // The statistics block on SIGUSR2 counts the traffic.
    p.a->signal(SIGUSR2);
    EXPECT_TRUE(p.a->wait_for("TUN/TAP read bytes,", 3000)) << p.logs();
    EXPECT_FALSE(p.a->logged("Authenticate/Decrypt packet error")) << p.logs();
    EXPECT_FALSE(p.b->logged("Authenticate/Decrypt packet error")) << p.logs();
}

INSTANTIATE_TEST_SUITE_P(
    StaticKey, Tunnel,
    ::testing::Values(
        TunnelCase{"UdpTunDefaults", "udp", "tun", {}, "0", "1"},
        TunnelCase{"UdpTunDefaultsReversedDirections", "udp", "tun", {}, "1", "0"},
        TunnelCase{"UdpTunBidirectionalKey", "udp", "tun", {}, nullptr, nullptr},
        TunnelCase{"UdpTunAes128Sha256", "udp", "tun", {"--cipher", "AES-128-CBC", "--auth", "SHA256"}, "0", "1"},
        TunnelCase{"UdpTunNoCrypto", "udp", "tun", {"--cipher", "none", "--auth", "none"}, "0", "1"},
        TunnelCase{"UdpTapDefaults", "udp", "tap", {}, "0", "1"},
        TunnelCase{"UdpTunCompressed", "udp", "tun", {}, "0", "1", {"--comp-lzo"}},
        TunnelCase{"UdpTunFragmented", "udp", "tun", {}, "0", "1", {"--fragment", "600"}},
        TunnelCase{"UdpTunFastIo", "udp", "tun", {}, "0", "1", {"--fast-io"}},
        TunnelCase{"TcpTunDefaults", "tcp", "tun", {}, "0", "1"},
        TunnelCase{"TcpTunCompressed", "tcp", "tun", {}, "0", "1", {"--comp-lzo"}},
        TunnelCase{"TcpTapAes128Sha256", "tcp", "tap", {"--cipher", "AES-128-CBC", "--auth", "SHA256"}, "1",
                   "0"}),
    [](const ::testing::TestParamInfo<TunnelCase> &i) { return std::string(i.param.name); });

TEST(Keepalive, StoppedPeerRestartsWithinTheWindow)
{
    E2E_REQUIRE();
    Pair p;
    ASSERT_TRUE(p.start("udp", "tun", {}, "0", "1", {"--ping", "1", "--ping-restart", "5"}, {"--ping", "1"}))
        << p.logs();
    // With the peer answering, nothing times out.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(p.a->logged("Inactivity timeout")) << p.logs();

    p.b->signal(SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.a->wait_for("Inactivity timeout (--ping-restart), restarting", 9000)) << p.logs();
    const auto waited = std::chrono::steady_clock::now() - stopped;
    EXPECT_GE(waited, std::chrono::milliseconds(3500));
    EXPECT_TRUE(p.a->wait_for("SIGUSR1[soft,ping-restart] received, process restarting", 3000)) << p.logs();
    // The restarted instance carries traffic again once the peer is back.
    p.b->signal(SIGCONT);
    bool up = false;
    for (int i = 0; i < 40 && !up; ++i) {
        if (p.a->count(kInit) >= 2)
            up = p.ping(1);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(up) << p.logs();
}

// --dev tun names no unit: each daemon gets the next free one, so two
// tunnels share a host. Here a second pair of daemons on another port and
// other tunnel addresses comes up beside the first, as tun1 at both ends.
TEST(TwoTunnels, DevWithoutUnitTakesTheNextFreeOne)
{
    E2E_REQUIRE();
    Pair p;
    ASSERT_TRUE(p.start("udp", "tun", {}, "0", "1")) << p.logs();
    auto args = [&](bool is_a) {
        return std::vector<std::string>{"--dev", "tun", "--verb", "3", "--secret", p.key, is_a ? "0" : "1",
                                        "--ifconfig", is_a ? "10.203.0.1" : "10.203.0.2",
                                        is_a ? "10.203.0.2" : "10.203.0.1", "--proto", "udp", "--port", "1195",
                                        "--remote", is_a ? p.net.addr_b : p.net.addr_a};
    };
    Daemon &a2 = p.net.start(p.net.a, args(true), "a2.log");
    Daemon &b2 = p.net.start(p.net.b, args(false), "b2.log");
    ASSERT_TRUE(a2.wait_for(kInit) && b2.wait_for(kInit)) << a2.log() << b2.log();
    EXPECT_TRUE(a2.logged("TUN/TAP device tun1 opened")) << a2.log();
    EXPECT_TRUE(b2.logged("TUN/TAP device tun1 opened")) << b2.log();
    EXPECT_TRUE(p.a->logged("TUN/TAP device tun0 opened")) << p.logs();
    // Both tunnels carry traffic.
    EXPECT_TRUE(p.ping(1)) << p.logs();
    EXPECT_EQ(p.net.run(p.net.a, "ping -c 1 -W 2 10.203.0.2 >/dev/null"), 0) << a2.log() << b2.log();
}

TEST(Inactivity, IdleTunnelExits)
{
    E2E_REQUIRE();
    Pair p;
    ASSERT_TRUE(p.start("udp", "tun", {}, "0", "1", {"--inactive", "2"})) << p.logs();
    EXPECT_EQ(p.a->wait_exit(8000), 0) << p.logs();
    EXPECT_TRUE(p.a->logged("Inactivity timeout (--inactive), exiting")) << p.logs();
}

TEST(TcpLink, PeerGoneRestartsTheClient)
{
    E2E_REQUIRE();
    Pair p;
    ASSERT_TRUE(p.start("tcp", "tun", {}, "0", "1", {}, {"--connect-retry", "1"})) << p.logs();
    p.a->signal(SIGKILL);
    EXPECT_TRUE(p.b->wait_for("Connection reset, restarting", 5000)) << p.logs();
    EXPECT_TRUE(p.b->wait_for("SIGUSR1[soft,connection-reset] received, process restarting", 3000)) << p.logs();
}

TEST(Keepalive, PingExitEndsWithStatusZero)
{
    E2E_REQUIRE();
    Pair p;
    ASSERT_TRUE(p.start("udp", "tun", {}, "0", "1", {"--ping", "1", "--ping-exit", "3"}, {"--ping", "1"}))
        << p.logs();
    p.b->signal(SIGSTOP);
    EXPECT_EQ(p.a->wait_exit(9000), 0) << p.logs();
    EXPECT_TRUE(p.a->logged("Inactivity timeout (--ping-exit), exiting")) << p.logs();
    p.b->signal(SIGCONT);
}

TEST(ExitNotification, PeerLogsTheRemoteExitAndStops)
{
    E2E_REQUIRE();
    Pair p;
    ASSERT_TRUE(p.start("udp", "tun", {}, "0", "1", {"--explicit-exit-notify", "2"})) << p.logs();
    p.a->signal(SIGTERM);
    EXPECT_EQ(p.b->wait_exit(6000), 0) << p.logs();
    EXPECT_TRUE(p.b->logged("remote-exit")) << p.logs();
    EXPECT_EQ(p.a->wait_exit(6000), 0) << p.logs();
}

TEST(OptionsConsistency, MismatchIsReportedAndTheTunnelRuns)
{
    E2E_REQUIRE();
    Pair p;
    ASSERT_TRUE(p.start("udp", "tun", {}, "0", "1", {"--tun-mtu", "1400"})) << p.logs();
    // The first request leaves ten seconds after set-up.
    EXPECT_TRUE(p.a->wait_for("WARNING: 'tun-mtu' is used inconsistently, local='tun-mtu 1400', remote='tun-mtu 1500'",
                              14000))
        << p.logs();
    EXPECT_TRUE(p.b->wait_for("WARNING: 'tun-mtu' is used inconsistently, local='tun-mtu 1500', remote='tun-mtu 1400'",
                              4000))
        << p.logs();
    EXPECT_TRUE(p.a->logged("WARNING: 'link-mtu' is used inconsistently")) << p.logs();
    EXPECT_TRUE(p.ping()) << p.logs();
}

TEST(BadPackets, DroppedWithTheirMessagesAndTheTunnelGoesOn)
{
    E2E_REQUIRE();
    Pair p;
    ASSERT_TRUE(p.start("udp", "tun", {}, "0", "1", {}, {"--ping", "1"})) << p.logs();
    std::string out;
    const std::string script = std::string(CORVANE_TEST_SOURCE_DIR) + "/tests/e2e/inject.py";
    ASSERT_EQ(p.net.run(p.net.b, "python3 " + script + " " + p.net.veth_b + " " + p.net.addr_b + " " +
                                     p.net.addr_a + " 1194",
                        &out),
              0)
        << out;
    EXPECT_TRUE(p.a->wait_for("bad packet ID (may be a replay)", 3000)) << p.logs();
    EXPECT_TRUE(p.a->wait_for("Authenticate/Decrypt packet error: packet HMAC authentication failed", 3000))
        << p.logs();
    EXPECT_TRUE(p.a->wait_for("Authenticate/Decrypt packet error: missing authentication info", 3000)) << p.logs();
    EXPECT_TRUE(p.ping()) << p.logs();
    EXPECT_FALSE(p.a->logged("restarting")) << p.logs();
}

TEST(Trace, VerbFiveWritesOneCharacterPerPacket)
{
    E2E_REQUIRE();
    Pair p;
    ASSERT_TRUE(p.start("udp", "tun", {}, "0", "1", {"--verb", "5"}, {"--verb", "5"})) << p.logs();
    EXPECT_TRUE(p.ping(1)) << p.logs();
    // a: device read, link write; then the reply: link read, device write.
    EXPECT_TRUE(p.a->wait_for("rW", 2000)) << p.logs();
    EXPECT_TRUE(p.a->wait_for("Rw", 2000)) << p.logs();
    EXPECT_TRUE(p.b->wait_for("Rw", 2000)) << p.logs();
}
