// Tunnels whose datagrams are larger than the link under them: a veth pair
// of a smaller MTU, or a router on the way whose next hop is smaller (the
// ends learn that size only from its ICMP "fragmentation needed"). A plain
// send of such a datagram is fragmented by the kernel; a batched send must
// carry the same. TCP through the tunnel (with segmentation offload on the
// tun device, so the link gets trains of equal datagrams) must arrive whole
// in both directions, point to point and through the UDP server, and no end
// may log a refused send.
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "e2e/server_net.h"

using e2e::Daemon;
using e2e::NetnsPair;
using server_e2e::kInit;

namespace {

const char kTooLong[] = "Message too long";
const char kTunA[] = "10.206.0.1";
const char kTunB[] = "10.206.0.2";

// Each stream's bound: a few MB take a second or two when the path works; a
// path that drops its trains carries well under a MB in that time.
const int kStreamSeconds = 30;
const size_t kStreamBytes = 6 * 1000 * 1000;

std::string tail(const std::string &text, int lines)
{
    size_t p = text.size();
    for (int i = 0; i <= lines && p != std::string::npos && p > 0; ++i)
        p = text.rfind('\n', p - 1);
    return p == std::string::npos ? text : text.substr(p + 1);
}

// What a failure shows of a daemon: how often a send was refused, and the
// last other lines of its log (the whole log stays in the test's directory).
std::string summary(const char *who, const Daemon &d)
{
    std::istringstream lines(d.log());
    std::string rest;
    for (std::string line; std::getline(lines, line);)
        if (line.find(kTooLong) == std::string::npos)
            rest += line + "\n";
    return std::string("\n--- ") + who + ": " + std::to_string(d.count(kTooLong)) + " x \"" + kTooLong +
           "\"; the last other lines ---\n" + tail(rest, 20);
}

// Runs the n streams at once, each with its own file of random bytes made in
// dir; for each stream, in the order given, whether it arrived whole.
std::vector<::testing::AssertionResult> stream_all(const e2e::Stream *streams, int n, const std::string &dir,
                                                   size_t bytes = kStreamBytes)
{
    std::vector<::testing::AssertionResult> whole(n, ::testing::AssertionFailure() << "no input");
    std::vector<std::thread> streaming;
    for (int i = 0; i < n; ++i) {
        const std::string in = dir + "/in" + std::to_string(i), out = dir + "/out" + std::to_string(i);
        if (e2e::sh("head -c " + std::to_string(bytes) + " /dev/urandom > " + in) != 0)
            continue;
        streaming.emplace_back([&whole, streams, i, in, out, bytes] {
            whole[(size_t)i] = e2e::stream_arrives_whole(streams[i], in, out, "", kStreamSeconds);
            struct stat st {};
            if (!whole[(size_t)i] && stat(out.c_str(), &st) == 0)
                whole[(size_t)i] << "; " << st.st_size << " of " << bytes << " bytes arrived";
        });
    }
    for (auto &th : streaming)
        th.join();
    return whole;
}

// The device that holds addr in namespace ns, or empty.
std::string dev_with_addr(const std::string &ns, const std::string &addr)
{
    std::string out;
    e2e::sh("ip -n " + ns + " -o -4 addr show to " + addr + "/32", &out);
    std::istringstream words(out);
    std::string index, dev;
    words >> index >> dev;
    return dev;
}

bool set_mtu(const std::string &ns, const std::string &dev, int mtu)
{
    return !dev.empty() && e2e::sh("ip -n " + ns + " link set " + dev + " mtu " + std::to_string(mtu)) == 0;
}

// From namespace ns, a full-sized ping that may not be fragmented, to the
// far end at to: the router refuses it with ICMP "fragmentation needed",
// and the kernel keeps the path MTU it names. True when it is mtu. An end
// that has talked over the path before knows it so; the tunnel's own first
// datagrams would teach it too, but when depends on the traffic.
bool learns_path_mtu(const std::string &ns, const std::string &to, int mtu)
{
    std::string route;
    e2e::sh("ip netns exec " + ns + " ping -c 1 -W 2 -M do -s 1472 " + to);
    e2e::sh("ip -n " + ns + " route get " + to, &route);
    return route.find(" mtu " + std::to_string(mtu)) != std::string::npos;
}

// The two ends' namespaces and underlay addresses. Direct: NetnsPair's veth
// pair, both ends set to the MTU. Routed: NetnsPair's b is a router, and end
// b sits in a third namespace on a second veth pair; every link is 1500
// bytes, while the router's routes onward carry the MTU, so it forwards
// nothing larger and answers with ICMP "fragmentation needed", as a router
// before a smaller link does.
class Path {
  public:
    Path(int mtu, bool routed, bool learned)
    {
        if (!net.ok)
            return;
        a = net.a;
        addr_a = net.addr_a;
        if (!routed) {
            b = net.b;
            addr_b = net.addr_b;
            ok = set_mtu(net.a, net.veth_a, mtu) && set_mtu(net.b, net.veth_b, mtu);
            return;
        }
        static int counter = 0;
        const std::string tag = std::to_string(getpid() % 100000) + "_" + std::to_string(++counter);
        const std::string router = net.b;
        far_ns_ = "cvm" + std::to_string(getpid()) + "_" + std::to_string(counter) + "c";
        const std::string vr = "cmr" + tag, vc = "cmc" + tag;
        b = far_ns_;
        addr_b = "10.207.0.2";
        const std::string m = std::to_string(mtu);
        ok = e2e::sh("ip netns add " + b) == 0 && e2e::sh("ip -n " + b + " link set lo up") == 0
             && e2e::sh("ip link add " + vr + " type veth peer name " + vc) == 0
             && e2e::sh("ip link set " + vr + " netns " + router) == 0
             && e2e::sh("ip link set " + vc + " netns " + b) == 0
             && e2e::sh("ip -n " + router + " addr add 10.207.0.1/24 dev " + vr) == 0
             && e2e::sh("ip -n " + b + " addr add " + addr_b + "/24 dev " + vc) == 0
             && e2e::sh("ip -n " + router + " link set " + vr + " up") == 0
             && e2e::sh("ip -n " + b + " link set " + vc + " up") == 0
             && e2e::sh("ip -n " + a + " route add default via " + net.addr_b) == 0
             && e2e::sh("ip -n " + b + " route add default via 10.207.0.1") == 0
             && e2e::sh("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1") == 0
             && e2e::sh("ip -n " + router + " route replace 10.207.0.0/24 dev " + vr + " mtu " + m) == 0
             && e2e::sh("ip -n " + router + " route replace 10.201.0.0/24 dev " + net.veth_b + " mtu " + m) == 0
             && (!learned || (learns_path_mtu(a, addr_b, mtu) && learns_path_mtu(b, addr_a, mtu)));
    }

    ~Path()
    {
        net.daemons.clear();  // stopped before their namespaces go
        if (!far_ns_.empty()) {
            e2e::sh("ip netns pids " + far_ns_ + " | xargs -r kill -9");
            e2e::sh("ip netns del " + far_ns_);
        }
    }
    Path(const Path &) = delete;
    Path &operator=(const Path &) = delete;

    NetnsPair net;
    std::string a, b, addr_a, addr_b;
    bool ok = false;

  private:
    std::string far_ns_;
};

// tcpdump on dev in namespace ns, outgoing packets only, one line each into
// the file out; ended and reaped when it goes, at the latest.
class Dump {
  public:
    Dump(const std::string &ns, const std::string &dev, const std::string &filter, const std::string &out)
        : out_(out)
    {
        pid_ = fork();
        if (pid_ == 0)
            e2e::exec_in_ns(ns, {"tcpdump", "-i", dev, "-Q", "out", "-n", "-q", "-l", filter}, out);
    }
    ~Dump() { stop(); }
    Dump(const Dump &) = delete;
    Dump &operator=(const Dump &) = delete;

    bool listening() const
    {
        return server_e2e::eventually([&] { return text().find("listening on") != std::string::npos; }, 5000);
    }
    std::string text() const { return e2e::read_file(out_); }
    void stop() { e2e::end_child(&pid_, SIGINT, 5000); }

  private:
    pid_t pid_ = -1;
    std::string out_;
};

// Outgoing UDP packets that carry no DF and are no fragment: a datagram sent
// alone either fits the path and carries DF (the kernel's default mode), or
// is fragmented; batched ones must leave the same.
const char kUnfragmentedWithoutDf[] = "udp and ip[6] & 0x40 = 0 and ip[6:2] & 0x3fff = 0";

// The packets a capture saw.
int captured(const Dump &d)
{
    std::istringstream lines(d.text());
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        n += line.find(" UDP, length ") != std::string::npos;
    return n;
}

struct SmallLinkCase {
    const char *name;
    int mtu;      // of the veth pair, or of the router's onward routes
    bool routed;  // a router between the ends, whose own links stay at 1500
    bool learned; // the ends know the path MTU before the tunnel starts
    std::vector<std::string> options;  // of both ends
};

void PrintTo(const SmallLinkCase &c, std::ostream *os) { *os << c.name; }

class SmallLink : public ::testing::TestWithParam<SmallLinkCase> {};

} // namespace

// Static key, BF-CBC/SHA1: a hash-checked TCP stream each way at once.
TEST_P(SmallLink, StreamsBothWaysArriveWholeAndNoSendIsRefused)
{
    E2E_REQUIRE();
    const SmallLinkCase &t = GetParam();
    Path p(t.mtu, t.routed, t.learned);
    ASSERT_TRUE(p.ok) << "network set-up failed";
    Dump no_df(p.a, p.net.veth_a, kUnfragmentedWithoutDf, p.net.path("a_no_df.txt"));
    ASSERT_TRUE(no_df.listening()) << no_df.text();
    const std::string key = p.net.genkey();
    auto args = [&](bool is_a) {
        std::vector<std::string> v = {"--dev", "tun", "--verb", "3", "--secret", key, is_a ? "0" : "1",
                                      "--ifconfig", is_a ? kTunA : kTunB, is_a ? kTunB : kTunA,
                                      "--proto", "udp", "--remote", is_a ? p.addr_b : p.addr_a};
        v.insert(v.end(), t.options.begin(), t.options.end());
        return v;
    };
    Daemon &a = p.net.start(p.a, args(true), "a.log");
    Daemon &b = p.net.start(p.b, args(false), "b.log");
    ASSERT_TRUE(a.wait_for(kInit) && b.wait_for(kInit)) << summary("a", a) << summary("b", b);

    const e2e::Stream streams[] = {{p.a, p.b, kTunB, 5001}, {p.b, p.a, kTunA, 5002}};
    const std::vector<::testing::AssertionResult> whole = stream_all(streams, 2, p.net.dir);
    EXPECT_TRUE(whole[0]) << "a to b";
    EXPECT_TRUE(whole[1]) << "b to a";
    EXPECT_EQ(a.count(kTooLong), 0) << "refused sends of a";
    EXPECT_EQ(b.count(kTooLong), 0) << "refused sends of b";
    no_df.stop();
    EXPECT_EQ(captured(no_df), 0) << "datagrams of a that left without DF:\n" << no_df.text();
    if (HasFailure())
        fprintf(stderr, "%s%s\n", summary("a", a).c_str(), summary("b", b).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Udp, SmallLink,
    ::testing::Values(SmallLinkCase{"Veth1400Defaults", 1400, false, false, {}},
                      SmallLinkCase{"Veth1400NoMssfix", 1400, false, false, {"--mssfix", "0"}},
                      // Full-sized packets of the tun device make datagrams above 1500.
                      SmallLinkCase{"Veth1500NoMssfix", 1500, false, false, {"--mssfix", "0"}},
                      SmallLinkCase{"Router1400Defaults", 1400, true, true, {}},
                      SmallLinkCase{"Router1400NoMssfix", 1400, true, true, {"--mssfix", "0"}},
                      // The tunnel's own datagrams, DF set, teach the ends the path MTU.
                      SmallLinkCase{"Router1400Unlearned", 1400, true, false, {}}),
    [](const ::testing::TestParamInfo<SmallLinkCase> &i) { return std::string(i.param.name); });

// A's route to B has its MTU locked at 1500 (ip route ... mtu lock) while the
// router's hop to B carries 1400: a datagram alone on that route carries no
// DF, the router fragments it, and the kernel would ignore its "fragmentation
// needed" for that route anyway. Through a tunnel of --tun-mtu 1400, whose
// datagrams are above 1400, an 8 MB stream from A to B arrives whole, batched
// and with --fast-io alike; none of A's datagrams carries DF, and batched
// ones still leave segmented.
struct LockedRouteCase {
    const char *name;
    std::vector<std::string> options;
    bool segmented;  // sends of A are segmented
};

void PrintTo(const LockedRouteCase &c, std::ostream *os) { *os << c.name; }

class LockedRoute : public ::testing::TestWithParam<LockedRouteCase> {};

TEST_P(LockedRoute, StreamArrivesWholeAndNoDatagramCarriesDf)
{
    E2E_REQUIRE();
    const LockedRouteCase &t = GetParam();
    Path p(1400, true, false);
    ASSERT_TRUE(p.ok) << "network set-up failed";
    std::string route;
    ASSERT_EQ(e2e::sh("ip -n " + p.a + " route add " + p.addr_b + "/32 via " + p.net.addr_b + " mtu lock 1500"), 0);
    e2e::sh("ip -n " + p.a + " route get " + p.addr_b, &route);
    ASSERT_NE(route.find("mtu lock 1500"), std::string::npos) << route;

    Dump df(p.a, p.net.veth_a, "udp and ip[6] & 0x40 != 0", p.net.path("a_df.txt"));
    Dump segmented(p.a, p.net.veth_a, "udp and greater 1515", p.net.path("a_segmented.txt"));
    ASSERT_TRUE(df.listening() && segmented.listening()) << df.text() << segmented.text();
    const std::string key = p.net.genkey();
    auto args = [&](bool is_a) {
        std::vector<std::string> v = {"--dev", "tun", "--verb", "3", "--secret", key, is_a ? "0" : "1",
                                      "--ifconfig", is_a ? kTunA : kTunB, is_a ? kTunB : kTunA,
                                      "--proto", "udp", "--remote", is_a ? p.addr_b : p.addr_a, "--tun-mtu", "1400"};
        v.insert(v.end(), t.options.begin(), t.options.end());
        return v;
    };
    Daemon &a = p.net.start(p.a, args(true), "a.log");
    Daemon &b = p.net.start(p.b, args(false), "b.log");
    ASSERT_TRUE(a.wait_for(kInit) && b.wait_for(kInit)) << summary("a", a) << summary("b", b);

    const e2e::Stream stream = {p.a, p.b, kTunB, 5001};
    const std::vector<::testing::AssertionResult> whole = stream_all(&stream, 1, p.net.dir, 8 * 1000 * 1000);
    df.stop();
    segmented.stop();
    EXPECT_TRUE(whole[0]) << "a to b";
    EXPECT_EQ(captured(df), 0) << "datagrams of a that left with DF:\n" << tail(df.text(), 10);
    if (t.segmented)
        EXPECT_GT(captured(segmented), 0) << "no segmented send of a";
    else
        EXPECT_EQ(captured(segmented), 0) << "segmented sends of a:\n" << tail(segmented.text(), 10);
    EXPECT_EQ(a.count(kTooLong), 0) << "refused sends of a";
    if (HasFailure())
        fprintf(stderr, "%s%s\n", summary("a", a).c_str(), summary("b", b).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Udp, LockedRoute,
    ::testing::Values(LockedRouteCase{"Batched", {}, true}, LockedRouteCase{"FastIo", {"--fast-io"}, false}),
    [](const ::testing::TestParamInfo<LockedRouteCase> &i) { return std::string(i.param.name); });

// The UDP server with alice behind a 1300-byte link and bob on a 1500-byte
// one: streams to and from both at once arrive whole, no daemon logs a
// refused send, every datagram toward bob carries DF, and the server's sends
// to bob stay segmented, unless --fast-io asks for one datagram a call. A
// segmented send leaves a veth as one packet (segmented at the receiving
// end), so a capture on the server's link toward bob shows it longer than
// that link's MTU.
struct ServerSmallLinkCase {
    const char *name;
    std::vector<std::string> server_options;
    bool segmented;  // sends toward bob are segmented
};

class ServerUdpSmallLink : public ::testing::TestWithParam<ServerSmallLinkCase> {};

TEST_P(ServerUdpSmallLink, StreamsOfBothClientsArriveWholeAndTheFullLinkKeepsItsSegmentedSends)
{
    E2E_REQUIRE();
    using namespace server_e2e;
    const ServerSmallLinkCase &t = GetParam();
    ServerNet net(2);
    ASSERT_TRUE(net.ok);
    ASSERT_TRUE(set_mtu(net.server, dev_with_addr(net.server, "10.211.1.1"), 1300)
                && set_mtu(net.clients[0], dev_with_addr(net.clients[0], "10.211.1.2"), 1300));
    const std::string to_bob = dev_with_addr(net.server, "10.211.2.1");
    ASSERT_FALSE(to_bob.empty());

    Daemon &srv = net.start_server("udp", t.server_options);
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    Daemon &alice = net.start_client(1, "udp", "alice");
    Daemon &bob = net.start_client(2, "udp", "bob");
    ASSERT_TRUE(alice.wait_for(kInit, 20000) && bob.wait_for(kInit, 20000))
        << summary("server", srv) << summary("alice", alice) << summary("bob", bob);
    const std::string addr[2] = {net.tun_addr(net.clients[0]), net.tun_addr(net.clients[1])};
    ASSERT_FALSE(addr[0].empty() || addr[1].empty()) << net.logs();

    // Frames above 1514 bytes: more than a 1500-byte link carries in one.
    Dump dump(net.server, to_bob, "udp and greater 1515", net.path("to_bob.txt"));
    Dump no_df(net.server, to_bob, kUnfragmentedWithoutDf, net.path("to_bob_no_df.txt"));
    ASSERT_TRUE(dump.listening() && no_df.listening()) << dump.text() << no_df.text();

    const e2e::Stream streams[] = {
        {net.clients[0], net.server, kServerTun, 5001},
        {net.clients[1], net.server, kServerTun, 5002},
        {net.server, net.clients[0], addr[0], 5003},
        {net.server, net.clients[1], addr[1], 5004},
    };
    const char *names[] = {"alice to the server", "bob to the server", "the server to alice", "the server to bob"};
    const std::vector<::testing::AssertionResult> whole = stream_all(streams, 4, net.dir);
    dump.stop();
    no_df.stop();

    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(whole[(size_t)i]) << names[i];
    EXPECT_EQ(srv.count(kTooLong), 0) << "refused sends of the server";
    EXPECT_EQ(alice.count(kTooLong), 0) << "refused sends of alice";
    EXPECT_EQ(bob.count(kTooLong), 0) << "refused sends of bob";
    EXPECT_EQ(captured(no_df), 0) << "datagrams toward bob that left without DF:\n" << no_df.text();
    if (t.segmented)
        EXPECT_GT(captured(dump), 0) << "no segmented send toward bob:\n" << dump.text();
    else
        EXPECT_EQ(captured(dump), 0) << "segmented sends toward bob:\n" << dump.text();
    if (HasFailure())
        fprintf(stderr, "%s%s%s\n", summary("server", srv).c_str(), summary("alice", alice).c_str(),
                summary("bob", bob).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Udp, ServerUdpSmallLink,
    ::testing::Values(ServerSmallLinkCase{"Defaults", {}, true}, ServerSmallLinkCase{"FastIo", {"--fast-io"}, false}),
    [](const ::testing::TestParamInfo<ServerSmallLinkCase> &i) { return std::string(i.param.name); });
