// Pulling options over a point-to-point TLS tunnel between two network
// namespaces: a is the TLS server with a push list, b the pulling TLS client
// that gets its tunnel address and routes from a.
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ssl_test_util.h"
#include "e2e/netns.h"

using e2e::Daemon;
using e2e::NetnsPair;

static const char kInit[] = "Initialization Sequence Completed";

namespace {

const char kTunA[] = "10.202.0.1";
const char kTunB[] = "10.202.0.2";

struct PullPair {
    NetnsPair net;
    Daemon *a = nullptr;
    Daemon *b = nullptr;

    // Options of the TLS server end a (besides those given).
    std::vector<std::string> server_args(const std::vector<std::string> &extra) const
    {
        std::vector<std::string> v = {"--dev", "tun", "--verb", "4", "--proto", "udp", "--remote", net.addr_b,
                                      "--tls-server", "--dh", ssl_test::pki("dh.pem"), "--ca", ca(),
                                      "--cert", ssl_test::pki("server.crt"), "--key", ssl_test::pki("server.key"),
                                      "--ifconfig", kTunA, kTunB, "--ping", "1", "--ping-restart", "10",
                                      "--push", std::string("ifconfig ") + kTunB + " " + kTunA};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    }

    // The pulling end b: no address of its own.
    std::vector<std::string> client_args(const std::vector<std::string> &extra) const
    {
        std::vector<std::string> v = {"--dev", "tun", "--verb", "4", "--proto", "udp", "--remote", net.addr_a,
                                      "--tls-client", "--pull", "--ca", ca(), "--cert", ssl_test::pki("client.crt"),
                                      "--key", ssl_test::pki("client.key"), "--ping", "1", "--ping-restart", "10"};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    }

    // Both CA certificates, so that a's chain through the intermediate checks.
    std::string ca() const
    {
        const std::string p = net.path("ca.crt");
        e2e::sh("cat " + ssl_test::pki("root.crt") + " " + ssl_test::pki("inter.crt") + " > " + p);
        return p;
    }

    bool start(const std::vector<std::string> &extra_a, const std::vector<std::string> &extra_b = {})
    {
        if (!net.ok)
            return false;
        a = &net.start(net.a, server_args(extra_a), "a.log");
        b = &net.start(net.b, client_args(extra_b), "b.log");
        // Either end may stop at once (a refused option, a bad certificate).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (a->logged(kInit) && b->logged(kInit))
                return true;
            if (a->logged("Exiting") || b->logged("Exiting"))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return a->logged(kInit) && b->logged(kInit);
    }

    std::string logs() const
    {
        return "--- a ---\n" + (a ? a->log() : "") + "--- b ---\n" + (b ? b->log() : "");
    }

    bool ping() const
    {
        return net.run(net.b, std::string("ping -c 2 -i 0.2 -W 2 ") + kTunA + " >/dev/null") == 0;
    }

    // b's routes whose destination starts with prefix.
    int routes_in_b(const std::string &prefix) const
    {
        std::string out;
        net.run(net.b, "ip -4 route show", &out);
        int n = 0;
        for (size_t p = out.find(prefix); p != std::string::npos; p = out.find(prefix, p + 1))
            ++n;
        return n;
    }
};

// Polls a condition for up to 20 s.
template <class F> bool e2e_wait(F f)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f();
}

} // namespace

TEST(PullOverTls, ClientTakesItsAddressAndRoutesFromThePushList)
{
    E2E_REQUIRE();
    PullPair p;
    const bool up = p.start({"--push", "route 10.203.0.0 255.255.255.0"});
    ASSERT_TRUE(up) << p.logs();
    EXPECT_TRUE(p.b->logged(std::string("PUSH: Received control message: 'PUSH_REPLY,ifconfig ") + kTunB + " " +
                            kTunA + ",route 10.203.0.0 255.255.255.0'"))
        << p.logs();
    EXPECT_TRUE(p.a->logged("SENT CONTROL")) << p.logs();
    EXPECT_TRUE(p.b->logged("OPTIONS IMPORT: --ifconfig/up options modified")) << p.logs();
    EXPECT_TRUE(p.b->logged("OPTIONS IMPORT: route options modified")) << p.logs();
    EXPECT_TRUE(p.ping()) << p.logs();

    std::string addr;
    p.net.run(p.net.b, "ip -4 -o addr show", &addr);
    EXPECT_NE(addr.find(std::string("inet ") + kTunB + " peer " + kTunA), std::string::npos) << addr;
    EXPECT_EQ(p.routes_in_b("10.203.0.0/24 via 10.202.0.1"), 1) << p.logs();
}

TEST(PullOverTls, ReplySplitIntoPartsIsAppliedWhole)
{
    E2E_REQUIRE();
    PullPair p;
    std::vector<std::string> pushes;
    for (int i = 0; i < 45; ++i) {
        pushes.push_back("--push");
        pushes.push_back("route 10.210." + std::to_string(i) + ".0 255.255.255.0");
    }
    const bool up = p.start(pushes);
    ASSERT_TRUE(up) << p.logs();
    // 45 routes of about 30 characters need two parts.
    EXPECT_EQ(p.b->count("PUSH: Received control message: 'PUSH_REPLY,"), 2) << p.logs();
    EXPECT_EQ(p.b->count(",push-continuation 2'"), 1) << p.logs();
    EXPECT_EQ(p.b->count(",push-continuation 1'"), 1) << p.logs();
    EXPECT_FALSE(p.b->logged("Received bad push/pull message")) << p.logs();
    EXPECT_EQ(p.routes_in_b("10.210."), 45) << p.logs();
    EXPECT_TRUE(p.ping()) << p.logs();
}

TEST(PullOverTls, RefusedOptionIsLoggedAndTheRestApplied)
{
    E2E_REQUIRE();
    PullPair p;
    // b does not take routes: they are refused, the address still comes.
    const bool up = p.start({"--push", "route 10.203.0.0 255.255.255.0", "--push", "user nobody"}, {"--route-nopull"});
    ASSERT_TRUE(up) << p.logs();
    EXPECT_TRUE(p.b->logged("option 'route' cannot be used in this context")) << p.logs();
    EXPECT_TRUE(p.b->logged("option 'user' cannot be used in this context")) << p.logs();
    EXPECT_EQ(p.routes_in_b("10.203.0.0/24"), 0) << p.logs();
    EXPECT_TRUE(p.ping()) << p.logs();
}

// A client restarted with --persist-tun keeps its device while the pulled
// options stay the same, and reopens it when the server pushes others.
TEST(PullOverTls, PersistedDeviceIsReopenedOnlyWhenThePulledOptionsChange)
{
    E2E_REQUIRE();
    PullPair p;
    const std::string conf = p.net.path("push.conf");
    e2e::sh("printf 'push \"route 10.204.0.0 255.255.255.0\"\\n' > " + conf);
    const bool up = p.start({"--config", conf}, {"--persist-tun"});
    ASSERT_TRUE(up) << p.logs();

    // Same options again: the device stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.b->signal(SIGUSR1);
    ASSERT_TRUE(e2e_wait([&] { return p.b->count(kInit) >= 2; })) << p.logs();
    EXPECT_TRUE(p.b->logged("Preserving previous TUN/TAP instance")) << p.logs();
    EXPECT_FALSE(p.b->logged("Pulled options changed on restart")) << p.logs();
    EXPECT_TRUE(p.ping()) << p.logs();

    // Other options: the server re-reads its configuration, the client restarts.
    e2e::sh("printf 'push \"route 10.205.0.0 255.255.255.0\"\\n' > " + conf);
    p.a->signal(SIGHUP);
    ASSERT_TRUE(e2e_wait([&] { return p.a->count(kInit) >= 2; })) << p.logs();
    p.b->signal(SIGUSR1);
    ASSERT_TRUE(e2e_wait([&] { return p.b->count(kInit) >= 3; })) << p.logs();
    EXPECT_TRUE(p.b->logged("NOTE: Pulled options changed on restart, will need to close and reopen TUN/TAP device."))
        << p.logs();
    EXPECT_EQ(p.routes_in_b("10.205.0.0/24"), 1) << p.logs();
    EXPECT_EQ(p.routes_in_b("10.204.0.0/24"), 0) << p.logs();
    EXPECT_TRUE(p.ping()) << p.logs();
}
