// A tun or tap device deleted under a running daemon: the daemon ends at
// once with one line that says so, goes through its usual exit (routes and
// the default route restored, the device closed), and neither spins nor
// floods its log. Traffic keeps coming while the device goes, so both the
// device read and the device write meet the deleted device.
#include <sys/stat.h>

#include <cerrno>

#include <string>
#include <vector>

#include "e2e/netns.h"
#include "e2e/server_net.h"

using e2e::Daemon;
using e2e::NetnsPair;
using server_e2e::kInit;

namespace {

const char kStopped[] = "TUN/TAP interface has been stopped, exiting";
const char kExit[] = "SIGTERM[soft,tun-stop] received, process exiting";
// What the daemon may log between the device's loss and its exit: a few
// lines of the exit path, nothing per pass.
const long kLogGrowthMax = 8192;

// Tunnel addresses: a is .1, b is .2.
const char kTunA[] = "10.203.0.1";
const char kTunB[] = "10.203.0.2";
// b's default gateway: a second address of a on the shared link.
const char kGateway[] = "10.201.0.254";

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Lines of the log that report the deleted device as a failed read or write,
// or as a full one. (A write while the device is on its way down, before it
// is gone, fails as any write to a device that is down does.)
int device_errors(const Daemon &d)
{
    return d.count("(code=" + std::to_string(EBADFD) + ")") + d.count("Outgoing TUN queue full");
}

// The daemon whose device went ends within a few seconds, with status 0,
// its log grown by a few lines of its exit that say why once.
void expect_ended_by_its_device(Daemon &d, const std::string &log_path, long size_before)
{
    ASSERT_EQ(d.wait_exit(5000), 0) << "still running after its device went; log is " << file_size(log_path)
                                    << " bytes";
    const std::string log = d.log();
    EXPECT_LT(file_size(log_path) - size_before, kLogGrowthMax) << log.substr((size_t)size_before, 4096);
    EXPECT_EQ(d.count(kStopped), 1) << log;
    EXPECT_EQ(device_errors(d), 0) << log;
    // The routes through the device went with it; none is deleted again.
    EXPECT_FALSE(d.logged("route delete command failed")) << log;
    EXPECT_TRUE(d.logged(kExit)) << log;
}

// Floods addr from namespace ns for a few seconds, in the background, so
// that packets keep arriving for the device while it goes.
void flood(const std::string &ns, const std::string &addr)
{
    e2e::sh("ip netns exec " + ns + " sh -c 'timeout 6 ping -q -i 0.002 -W 1 " + addr + " >/dev/null 2>&1 &'");
}

struct P2pCase {
    const char *name;
    const char *dev;                 // "tun" or "tap"
    std::vector<std::string> extra;  // options of b, the end whose device goes
};

class TunStopP2p : public ::testing::TestWithParam<P2pCase> {};

// A static-key tunnel from b to a; b redirects its default gateway into the
// tunnel. Deleting b's device ends b within a few seconds and puts its
// default route back as it was.
TEST_P(TunStopP2p, DeletedDeviceEndsTheDaemonAndTheDefaultRouteComesBack)
{
    E2E_REQUIRE();
    const P2pCase &t = GetParam();
    NetnsPair net;
    ASSERT_TRUE(net.ok);
    ASSERT_EQ(net.run(net.a, std::string("ip addr add ") + kGateway + "/24 dev " + net.veth_a), 0);
    ASSERT_EQ(net.run(net.b, std::string("ip route add default via ") + kGateway), 0);
    const std::string before_default = [&] {
        std::string o;
        net.run(net.b, "ip -4 route show default", &o);
        return o;
    }();
    ASSERT_NE(before_default.find(kGateway), std::string::npos) << before_default;

    const std::string key = net.genkey();
    const bool tap = std::string(t.dev) == "tap";
    auto args = [&](bool is_a) {
        std::vector<std::string> v = {"--dev", t.dev, "--verb", "3", "--secret", key, "--proto", "udp",
                                      "--remote", is_a ? net.addr_b : net.addr_a};
        if (tap)
            v.insert(v.end(), {"--ifconfig", is_a ? kTunA : kTunB, "255.255.255.0"});
        else
            v.insert(v.end(), {"--ifconfig", is_a ? kTunA : kTunB, is_a ? kTunB : kTunA});
        return v;
    };
    std::vector<std::string> b_args = args(false);
    b_args.push_back("--redirect-gateway");
    if (tap)
        b_args.insert(b_args.end(), {"--route-gateway", kTunA});  // a tap device names no peer
    b_args.insert(b_args.end(), t.extra.begin(), t.extra.end());
    Daemon &a = net.start(net.a, args(true), "a.log");
    Daemon &b = net.start(net.b, b_args, "b.log");
    ASSERT_TRUE(a.wait_for(kInit) && b.wait_for(kInit)) << a.log() << b.log();

    std::string during;
    net.run(net.b, "ip -4 route show default", &during);
    ASSERT_NE(during.find(std::string("via ") + kTunA), std::string::npos) << during << b.log();
    ASSERT_EQ(net.run(net.b, std::string("ping -c 2 -i 0.2 -W 2 ") + kTunA + " >/dev/null"), 0) << b.log();

    const std::string dev = std::string(t.dev) + "0";
    flood(net.a, kTunB);
    flood(net.b, kTunA);
    const long size_before = file_size(net.path("b.log"));
    ASSERT_EQ(net.run(net.b, "ip link del " + dev), 0);

    expect_ended_by_its_device(b, net.path("b.log"), size_before);

    std::string after;
    net.run(net.b, "ip -4 route show default", &after);
    EXPECT_EQ(after, before_default) << b.log();
    std::string links;
    net.run(net.b, "ip -o link show", &links);
    EXPECT_EQ(links.find(" " + dev + ":"), std::string::npos) << links;
}

INSTANTIATE_TEST_SUITE_P(
    Device, TunStopP2p,
    ::testing::Values(P2pCase{"Tun", "tun", {}}, P2pCase{"Tap", "tap", {}},
                      P2pCase{"TunPersist", "tun", {"--persist-tun"}},
                      P2pCase{"TunFastIo", "tun", {"--fast-io"}},
                      P2pCase{"TunExitNotify", "tun", {"--explicit-exit-notify", "3"}}),
    [](const ::testing::TestParamInfo<P2pCase> &i) { return std::string(i.param.name); });

class TunStopServer : public ::testing::TestWithParam<const char *> {};

// A server whose device is deleted while a client sends to it ends as a
// whole, not client by client, and says why once.
TEST_P(TunStopServer, DeletedDeviceEndsTheServer)
{
    E2E_REQUIRE();
    const std::string proto = GetParam();
    server_e2e::ServerNet net(1);
    ASSERT_TRUE(net.ok);
    Daemon &s = net.start_server(proto, {});
    ASSERT_TRUE(s.wait_for(kInit)) << s.log();
    Daemon &c = net.start_client(1, proto, "alice");
    ASSERT_TRUE(c.wait_for(kInit, 20000)) << net.logs();
    ASSERT_TRUE(net.ping(net.clients[0], server_e2e::kServerTun)) << net.logs();

    flood(net.clients[0], server_e2e::kServerTun);
    const long size_before = file_size(net.path("server.log"));
    ASSERT_EQ(net.run(net.server, "ip link del tun0"), 0);

    expect_ended_by_its_device(s, net.path("server.log"), size_before);
}

INSTANTIATE_TEST_SUITE_P(Proto, TunStopServer, ::testing::Values("udp", "tcp"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

} // namespace
