// Routes and devices on real hosts: a client behind a router reaches a
// server and what lies behind it through the routes the daemon installs,
// whatever shape the host's own default route has, and leaves the host's
// routing table as it found it. Every answer is the kernel's: ip route,
// ip link and pings that can only arrive through the tunnel.
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/netns.h"
#include "e2e/server_net.h"

using e2e::Daemon;

namespace {

const char kInit[] = "Initialization Sequence Completed";

// Addresses on the server's side that nothing but the tunnel leads to.
const char kBehind[] = "10.217.0.1";     // pushed as route 10.217.0.0/24
const char kFarAway[] = "198.51.100.1";  // reached only through a redirected default route

// A few namespaces by role, joined by veth pairs, each removed at the end
// (with everything running in it) even when the test fails.
class Lab {
  public:
    explicit Lab(const std::vector<std::string> &roles)
    {
        static int counter = 0;
        tag_ = std::to_string(getpid() % 100000) + "_" + std::to_string(++counter);
        char tmpl[] = "/tmp/corvane_routes_XXXXXX";
        dir = mkdtemp(tmpl);
        ok = true;
        for (const auto &r : roles) {
            const std::string name = "cvl" + tag_ + r;
            names_.push_back({r, name});
            ok = ok && e2e::sh("ip netns add " + name) == 0 && run(r, "ip link set lo up") == 0;
        }
    }
    ~Lab()
    {
        daemons_.clear();
        for (const auto &n : names_) {
            e2e::sh("ip netns pids " + n.second + " | xargs -r kill -9");
            e2e::sh("ip netns del " + n.second);
        }
        if (!::testing::Test::HasFailure())
            e2e::sh("rm -rf " + dir);
        else
            fprintf(stderr, "e2e: logs kept in %s\n", dir.c_str());
    }
    Lab(const Lab &) = delete;
    Lab &operator=(const Lab &) = delete;

    std::string ns(const std::string &role) const
    {
        for (const auto &n : names_)
            if (n.first == role)
                return n.second;
        ADD_FAILURE() << "no namespace " << role;
        return "";
    }

    int run(const std::string &role, const std::string &cmd, std::string *out = nullptr) const
    {
        return e2e::sh("ip netns exec " + ns(role) + " sh -c '" + cmd + "'", out);
    }
    std::string out(const std::string &role, const std::string &cmd) const
    {
        std::string o;
        run(role, cmd, &o);
        return o;
    }

    // A veth pair from x to y, each end with its address (CIDR, may be
    // empty) and up; the name of x's end in *dev_x, of y's in *dev_y.
    bool link(const std::string &x, const std::string &addr_x, const std::string &y, const std::string &addr_y,
              std::string *dev_x = nullptr, std::string *dev_y = nullptr)
    {
        const std::string n = std::to_string(++links_);
        const std::string dx = "vl" + tag_ + "x" + n, dy = "vl" + tag_ + "y" + n;
        bool good = e2e::sh("ip link add " + dx + " type veth peer name " + dy) == 0
                    && e2e::sh("ip link set " + dx + " netns " + ns(x)) == 0
                    && e2e::sh("ip link set " + dy + " netns " + ns(y)) == 0
                    && run(x, "ip link set " + dx + " up") == 0 && run(y, "ip link set " + dy + " up") == 0;
        if (!addr_x.empty())
            good = good && run(x, "ip addr add " + addr_x + " dev " + dx) == 0;
        if (!addr_y.empty())
            good = good && run(y, "ip addr add " + addr_y + " dev " + dy) == 0;
        if (dev_x)
            *dev_x = dx;
        if (dev_y)
            *dev_y = dy;
        ok = ok && good;
        return good;
    }

    // Addresses of the host itself (on its loopback device), reached from
    // elsewhere by nothing but routes.
    bool addresses(const std::string &role, const std::vector<std::string> &cidrs)
    {
        bool good = true;
        for (const auto &c : cidrs)
            good = good && run(role, "ip addr add " + c + " dev lo") == 0;
        ok = ok && good;
        return good;
    }

    bool forwarding(const std::string &role) { return run(role, "sysctl -qw net.ipv4.ip_forward=1") == 0; }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    Daemon &start(const std::string &role, const std::vector<std::string> &args, const std::string &logname)
    {
        daemons_.push_back(std::make_unique<Daemon>(ns(role), args, path(logname)));
        return *daemons_.back();
    }

    // A TLS server of 10.8.0.0/24 on udp 1194, and a client of it.
    Daemon &server(const std::string &role, const std::vector<std::string> &extra,
                   const std::string &logname = "server.log")
    {
        const std::string &pki = server_e2e::pki_dir();
        std::vector<std::string> v = {"--server", "10.8.0.0", "255.255.255.0", "--dev", "tun", "--proto", "udp",
                                      "--port", "1194", "--ca", pki + "/ca.crt", "--cert", pki + "/server.crt",
                                      "--key", pki + "/server.key", "--dh", pki + "/dh.pem", "--verb", "4"};
        v.insert(v.end(), extra.begin(), extra.end());
        return start(role, v, logname);
    }
    Daemon &client(const std::string &role, const std::string &remote, const std::vector<std::string> &extra)
    {
        const std::string &pki = server_e2e::pki_dir();
        std::vector<std::string> v = {"--client", "--dev", "tun", "--proto", "udp", "--remote", remote,
                                      "--port", "1194", "--nobind", "--ca", pki + "/ca.crt", "--cert",
                                      pki + "/alice.crt", "--key", pki + "/alice.key", "--verb", "4"};
        v.insert(v.end(), extra.begin(), extra.end());
        return start(role, v, "client.log");
    }

    // The server in s, then the client in c, each through its start-up: the
    // client, or null when either did not come up.
    Daemon *up(const std::vector<std::string> &server_extra, const std::string &remote,
               const std::vector<std::string> &client_extra)
    {
        if (!server("s", server_extra).wait_for(kInit))
            return nullptr;
        Daemon &c = client("c", remote, client_extra);
        return c.wait_for(kInit, 20000) ? &c : nullptr;
    }

    std::string logs() const
    {
        std::string all;
        for (const auto &d : daemons_)
            all += "\n----------------\n" + d->log();
        return all;
    }

    std::string dir;
    bool ok = false;

  private:
    std::string tag_;
    int links_ = 0;
    std::vector<std::pair<std::string, std::string>> names_;
    std::vector<std::unique_ptr<Daemon>> daemons_;
};

// True when a line of text, without its trailing blanks, is line.
bool has_line(const std::string &text, const std::string &line)
{
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        l.erase(l.find_last_not_of(" \t") + 1);
        if (l == line)
            return true;
    }
    return false;
}

bool ping(const Lab &lab, const std::string &role, const std::string &addr)
{
    return lab.run(role, "ping -c 2 -i 0.3 -W 2 " + addr + " >/dev/null") == 0;
}

// n pings of 1400 bytes, every one answered.
bool big_pings(const Lab &lab, const std::string &role, const std::string &addr, int n)
{
    return lab.run(role, "ping -q -c " + std::to_string(n) + " -i 0.3 -W 2 -s 1400 " + addr +
                             " | grep -q \", 0% packet loss\"") == 0;
}

// The word after key (" dev ", " src ") in the kernel's answer for a
// packet to addr; the whole answer when it has none.
std::string route_get_word(const Lab &lab, const std::string &role, const std::string &addr, const char *key)
{
    const std::string o = lab.out(role, "ip -4 route get " + addr);
    const size_t p = o.find(key);
    if (p == std::string::npos)
        return o;
    const size_t b = p + strlen(key);
    return o.substr(b, o.find(' ', b) - b);
}

// The device the kernel sends a packet for addr out of.
std::string route_dev(const Lab &lab, const std::string &role, const std::string &addr)
{
    return route_get_word(lab, role, addr, " dev ");
}

// The source address the kernel picks for a packet to addr.
std::string route_src(const Lab &lab, const std::string &role, const std::string &addr)
{
    return route_get_word(lab, role, addr, " src ");
}

// n pings half a second apart, every one answered: traffic that goes
// through for as long, not only once.
bool steady_pings(const Lab &lab, const std::string &role, const std::string &addr, int n)
{
    return lab.run(role, "ping -q -c " + std::to_string(n) + " -i 0.5 -W 2 " + addr +
                             " | grep -q \", 0% packet loss\"") == 0;
}

// Client c behind router r, server s behind r with kBehind and kFarAway
// among its own addresses; s is at 10.<net>.2.2, c at 10.<net>.1.2. The
// router forwards, but knows nothing of kBehind or kFarAway. An onlink
// default route of c has the attributes given after "onlink".
struct Routed {
    Lab lab{{"c", "r", "s"}};
    std::string c_dev, r_to_c, r_to_s, server_addr;

    explicit Routed(int net, bool c_onlink = false, const std::string &onlink_attrs = "proto static metric 100")
    {
        const std::string n = "10." + std::to_string(net);
        server_addr = n + ".2.2";
        if (c_onlink) {
            // A /32 address and a default route through a gateway on no
            // connected network, as hosts of many clouds have.
            lab.link("c", n + ".1.2/32", "r", n + ".1.1/32", &c_dev, &r_to_c);
            lab.ok = lab.ok && lab.run("r", "ip route add " + n + ".1.2/32 dev " + r_to_c) == 0
                     && lab.run("c", "ip route add default via " + n + ".1.1 dev " + c_dev + " onlink " +
                                         onlink_attrs) == 0;
        } else {
            lab.link("c", n + ".1.2/24", "r", n + ".1.1/24", &c_dev, &r_to_c);
            lab.ok = lab.ok && lab.run("c", "ip route add default via " + n + ".1.1") == 0;
        }
        lab.link("r", n + ".2.1/24", "s", server_addr + "/24", &r_to_s);
        lab.forwarding("r");
        lab.ok = lab.ok && lab.run("s", "ip route add default via " + n + ".2.1") == 0;
        lab.addresses("s", {std::string(kBehind) + "/24", std::string(kFarAway) + "/32", "10.50.7.1/32"});
    }
};

} // namespace

// A subnet-topology server pushes a route and redirect-gateway def1: the
// client's subnet is on its device, so every route through the server's
// address (the pushed route-gateway) goes in, and traffic for the pushed
// network and for anywhere else goes through the tunnel. After the client
// exits its routing table is what it was.
TEST(RoutesSubnet, PushedRouteAndDef1GoThroughTheServerAddress)
{
    E2E_REQUIRE();
    Routed net(221);
    ASSERT_TRUE(net.lab.ok);
    Lab &lab = net.lab;
    const std::string before = lab.out("c", "ip -4 route show");

    Daemon *up = lab.up({"--topology", "subnet", "--push", "route 10.217.0.0 255.255.255.0", "--push",
                         "redirect-gateway def1"},
                        net.server_addr, {});
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;

    const std::string during = lab.out("c", "ip -4 route show");
    EXPECT_NE(during.find("10.8.0.0/24 dev tun0"), std::string::npos) << during;
    for (const char *r : {"10.217.0.0/24 via 10.8.0.1 dev tun0", "0.0.0.0/1 via 10.8.0.1 dev tun0",
                          "128.0.0.0/1 via 10.8.0.1 dev tun0"})
        EXPECT_TRUE(has_line(during, r)) << r << "\n" << during << lab.logs();
    EXPECT_TRUE(has_line(during, net.server_addr + " via 10.221.1.1 dev " + net.c_dev + " src 10.221.1.2")) << during;
    EXPECT_FALSE(cli.logged("route add command failed")) << lab.logs();

    EXPECT_EQ(route_dev(lab, "c", kBehind), "tun0");
    EXPECT_EQ(route_dev(lab, "c", kFarAway), "tun0");
    EXPECT_TRUE(ping(lab, "c", kBehind)) << lab.logs();
    EXPECT_TRUE(ping(lab, "c", kFarAway)) << lab.logs();
    // The server's own subnet route is on its device as well.
    EXPECT_NE(lab.out("s", "ip -4 route show").find("10.8.0.0/24 dev tun0"), std::string::npos);

    cli.stop();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
}

// The two forms of --redirect-gateway the tests run under: replacing the
// default route, and def1 beside it.
static const std::vector<std::vector<std::string>> kRedirectForms = {{}, {"def1"}};

static std::string redirect_form_name(const ::testing::TestParamInfo<std::vector<std::string>> &i)
{
    return i.param.empty() ? "ReplacingTheDefaultRoute" : "Def1";
}

// The client's default route goes through a gateway that no connected
// network holds (onlink). Routes through that gateway name its interface
// and carry the flag, so the host route to the server goes in and the
// tunnel carries traffic; at exit the default route is back exactly as it
// was, with its metric and flags.
class RoutesOnlink : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RoutesOnlink, TunnelCarriesTrafficAndTheDefaultRouteComesBackAsItWas)
{
    E2E_REQUIRE();
    Routed net(222, true);
    ASSERT_TRUE(net.lab.ok);
    Lab &lab = net.lab;
    const std::string before_default = lab.out("c", "ip -4 route show default");
    const std::string before = lab.out("c", "ip -4 route show");
    ASSERT_EQ(before_default, "default via 10.222.1.1 dev " + net.c_dev + " proto static metric 100 onlink \n");
    ASSERT_TRUE(ping(lab, "c", net.server_addr)) << before;

    std::vector<std::string> redirect = {"--redirect-gateway"};
    redirect.insert(redirect.end(), GetParam().begin(), GetParam().end());
    Daemon *up = lab.up({}, net.server_addr, redirect);
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;

    const std::string during = lab.out("c", "ip -4 route show");
    EXPECT_TRUE(has_line(during, net.server_addr + " via 10.222.1.1 dev " + net.c_dev + " src 10.222.1.2 onlink"))
        << during;
    EXPECT_FALSE(cli.logged("route add command failed")) << lab.logs();
    EXPECT_EQ(route_dev(lab, "c", kFarAway), "tun0");
    EXPECT_TRUE(ping(lab, "c", kFarAway)) << during << lab.logs();
    EXPECT_TRUE(ping(lab, "c", "10.8.0.1")) << lab.logs();

    cli.stop();
    EXPECT_EQ(lab.out("c", "ip -4 route show default"), before_default) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
}

INSTANTIATE_TEST_SUITE_P(Redirect, RoutesOnlink, ::testing::ValuesIn(kRedirectForms), redirect_form_name);

// The client's default route has metrics, a locked MTU among them, as a
// DHCP client installs it where the path past the router carries 1400
// bytes and the router's "fragmentation needed" is dropped. The host route
// to the server has the default route's source and metrics (read from the
// kernel), so the tunnel's datagrams above 1400 bytes leave without DF, in
// fragments, and arrive; after exit the default route is back with them,
// and the host's own pings of 1400 bytes to the server arrive again.
TEST(RoutesMetrics, HostRouteToTheServerCarriesTheDefaultRoutesMetricsAndTheyComeBack)
{
    E2E_REQUIRE();
    std::string attrs = "metric 100 proto dhcp src 10.229.1.2 mtu lock 1400 advmss 1360 initcwnd 10";
    if (e2e::read_file("/proc/sys/net/ipv4/tcp_available_congestion_control").find("reno") != std::string::npos)
        attrs += " congctl lock reno";
    Routed net(229, true, attrs);
    Lab &lab = net.lab;
    lab.ok = lab.ok && lab.run("r", "ip route replace 10.229.2.0/24 dev " + net.r_to_s + " mtu 1400") == 0
             && lab.run("r", "nft add table ip cvm && nft add chain ip cvm out \"{ type filter hook output "
                             "priority 0; }\" && nft add rule ip cvm out icmp type destination-unreachable "
                             "icmp code frag-needed drop") == 0;
    ASSERT_TRUE(lab.ok);
    const std::string before_default = lab.out("c", "ip -4 route show default");
    const std::string before = lab.out("c", "ip -4 route show");
    const size_t onlink = before_default.find(" onlink ");
    ASSERT_NE(onlink, std::string::npos) << before_default;
    const std::string metrics = before_default.substr(onlink + 8);  // what ip shows of the metrics
    ASSERT_EQ(metrics.rfind("mtu lock 1400 advmss 1360 initcwnd 10", 0), 0u) << before_default;
    ASSERT_TRUE(big_pings(lab, "c", net.server_addr, 3)) << before_default;

    Daemon *up = lab.up({}, net.server_addr, {"--redirect-gateway"});
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;

    EXPECT_EQ(lab.out("c", "ip -4 route show " + net.server_addr),
              net.server_addr + " via 10.229.1.1 dev " + net.c_dev + " src 10.229.1.2 onlink " + metrics)
        << lab.logs();
    EXPECT_EQ(route_dev(lab, "c", kFarAway), "tun0");
    EXPECT_TRUE(big_pings(lab, "c", kFarAway, 4)) << lab.out("c", "ip -4 route show") << lab.logs();

    cli.stop();
    EXPECT_EQ(lab.out("c", "ip -4 route show default"), before_default) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
    EXPECT_TRUE(big_pings(lab, "c", net.server_addr, 3)) << lab.out("c", "ip -4 route show");
}

// Client c of Routed with a second address on its uplink, 10.<net>.1.3,
// which its default route (metric 100, from a DHCP client) picks as the
// source in place of the primary 10.<net>.1.2.
struct TwoAddresses : Routed {
    std::string src_b;

    explicit TwoAddresses(int net) : Routed(net)
    {
        const std::string n = "10." + std::to_string(net);
        src_b = n + ".1.3";
        lab.ok = lab.ok && lab.run("c", "ip addr add " + src_b + "/24 dev " + c_dev) == 0
                 && lab.run("c", "ip route del default") == 0
                 && lab.run("c", "ip route add default via " + n + ".1.1 dev " + c_dev +
                                     " metric 100 proto dhcp src " + src_b) == 0;
    }

    // The source the kernel picks toward addr.
    std::string source_to(const std::string &addr) const { return route_src(lab, "c", addr); }
};

// The client's packets to the server leave from the address its default
// route picks while the tunnel is up, as before it: the host route to the
// server and a --route through net_gateway carry the default route's
// source, the server keeps the session on that address (the tunnel carries
// traffic), and the default route is back exactly as it was after exit.
class RoutesSource : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RoutesSource, TheServerIsReachedFromTheDefaultRoutesSourceAddress)
{
    E2E_REQUIRE();
    TwoAddresses net(230);
    ASSERT_TRUE(net.lab.ok);
    Lab &lab = net.lab;
    const std::string before_default = lab.out("c", "ip -j route show default");
    const std::string before = lab.out("c", "ip -4 route show");
    ASSERT_EQ(net.source_to(net.server_addr), net.src_b) << before;
    ASSERT_EQ(net.source_to("10.50.7.1"), net.src_b) << before;

    std::vector<std::string> extra = {"--route", "10.50.7.1", "255.255.255.255", "net_gateway",
                                      "--redirect-gateway"};
    extra.insert(extra.end(), GetParam().begin(), GetParam().end());
    Daemon *up = lab.up({}, net.server_addr, extra);
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;

    const std::string during = lab.out("c", "ip -4 route show");
    EXPECT_EQ(net.source_to(net.server_addr), net.src_b) << during;
    EXPECT_EQ(net.source_to("10.50.7.1"), net.src_b) << during;
    EXPECT_EQ(route_dev(lab, "c", "10.50.7.1"), net.c_dev) << during;
    EXPECT_EQ(route_dev(lab, "c", kFarAway), "tun0") << during;
    EXPECT_TRUE(ping(lab, "c", kFarAway)) << during << lab.logs();
    EXPECT_TRUE(ping(lab, "c", "10.8.0.1")) << lab.logs();
    EXPECT_FALSE(cli.logged("route add command failed")) << lab.logs();

    cli.stop();
    EXPECT_FALSE(cli.logged("route delete command failed")) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -j route show default"), before_default) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
    EXPECT_EQ(net.source_to(net.server_addr), net.src_b);
}

INSTANTIATE_TEST_SUITE_P(Redirect, RoutesSource, ::testing::ValuesIn(kRedirectForms), redirect_form_name);

// The client's default route has two next hops on its uplink, at weights
// 3 and 1, the second through a gateway on no connected network (onlink):
// the tunnel goes through the first, and after exit the default route is
// back with both, exactly as the kernel showed it.
TEST(RoutesMultipath, DefaultRouteComesBackWithEveryNextHop)
{
    E2E_REQUIRE();
    Routed net(231);
    Lab &lab = net.lab;
    lab.ok = lab.ok && lab.run("r", "ip addr add 10.231.9.1/32 dev " + net.r_to_c) == 0
             && lab.run("c", "ip route del default") == 0
             && lab.run("c", "ip route add default metric 100 proto dhcp nexthop via 10.231.1.1 dev " + net.c_dev +
                                 " weight 3 nexthop via 10.231.9.1 dev " + net.c_dev + " weight 1 onlink") == 0;
    ASSERT_TRUE(lab.ok);
    const std::string before_default = lab.out("c", "ip -j route show default");
    const std::string before = lab.out("c", "ip -4 route show");
    ASSERT_NE(before_default.find("\"weight\":3"), std::string::npos) << before_default;
    ASSERT_NE(before_default.find("\"flags\":[\"onlink\"]"), std::string::npos) << before_default;

    Daemon *up = lab.up({}, net.server_addr, {"--redirect-gateway"});
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;

    const std::string during = lab.out("c", "ip -4 route show");
    EXPECT_TRUE(has_line(during, net.server_addr + " via 10.231.1.1 dev " + net.c_dev + " src 10.231.1.2")) << during;
    EXPECT_TRUE(has_line(during, "default via 10.8.0.5 dev tun0")) << during;
    EXPECT_TRUE(ping(lab, "c", kFarAway)) << during << lab.logs();

    cli.stop();
    EXPECT_FALSE(cli.logged("command failed")) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -j route show default"), before_default) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
}

// The default route's source address goes away while the tunnel is up (a
// new lease), and the kernel takes the routes that had it as their source
// with it. At exit the default route, which the kernel would refuse with
// that source, is put back without it through the same gateway, device,
// metric and protocol, the log says once what it goes without, and the
// host route to the server that went with the address is no delete error.
TEST(RoutesSourceGone, DefaultRouteComesBackWithoutTheSource)
{
    E2E_REQUIRE();
    TwoAddresses net(232);
    ASSERT_TRUE(net.lab.ok);
    Lab &lab = net.lab;

    Daemon *up = lab.up({}, net.server_addr, {"--redirect-gateway"});
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;
    EXPECT_TRUE(has_line(lab.out("c", "ip -4 route show " + net.server_addr),
                         net.server_addr + " via 10.232.1.1 dev " + net.c_dev + " src " + net.src_b))
        << lab.out("c", "ip -4 route show") << lab.logs();

    ASSERT_EQ(lab.run("c", "ip addr del " + net.src_b + "/24 dev " + net.c_dev), 0);
    EXPECT_EQ(lab.out("c", "ip -4 route show " + net.server_addr), "");
    cli.stop();

    EXPECT_EQ(lab.out("c", "ip -4 route show default"),
              "default via 10.232.1.1 dev " + net.c_dev + " proto dhcp metric 100 \n")
        << lab.out("c", "ip -4 route show") << lab.logs();
    EXPECT_EQ(cli.count("WARNING: Corvane ROUTE: the default route could not be restored as it was; restoring it "
                        "without src " + net.src_b + "\n"),
              1)
        << lab.logs();
    EXPECT_EQ(cli.count("could not be restored"), 1) << lab.logs();
    EXPECT_FALSE(cli.logged("route delete command failed")) << lab.logs();
    EXPECT_TRUE(ping(lab, "c", net.server_addr)) << lab.out("c", "ip -4 route show");
}

// A --route whose network has bits outside its netmask is installed as the
// network the mask leaves, with a warning that names it as given.
TEST(RoutesHostBits, RouteIsInstalledForTheMaskedNetworkWithAWarning)
{
    E2E_REQUIRE();
    Routed net(223);
    ASSERT_TRUE(net.lab.ok);
    Lab &lab = net.lab;
    const std::string before = lab.out("c", "ip -4 route show");
    Daemon *up = lab.up({}, net.server_addr, {"--route", "10.50.1.0", "255.255.0.0"});
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;

    const std::string during = lab.out("c", "ip -4 route show");
    EXPECT_NE(during.find("10.50.0.0/16 via 10.8.0."), std::string::npos) << during << lab.logs();
    EXPECT_TRUE(cli.logged("10.50.1.0/255.255.0.0")) << lab.logs();
    EXPECT_FALSE(cli.logged("route add command failed")) << lab.logs();
    EXPECT_TRUE(ping(lab, "c", "10.50.7.1")) << lab.logs();

    cli.stop();
    EXPECT_FALSE(cli.logged("route delete command failed")) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
}

// redirect-gateway autolocal with the server on the client's own network:
// the kernel's table says it is directly connected, so no host route sends
// the tunnel's packets to the default gateway, which here forwards nothing.
TEST(RoutesAutolocal, ServerOnTheConnectedNetworkIsReachedDirectly)
{
    E2E_REQUIRE();
    Lab lab({"c", "g", "s"});
    std::string c_to_s;
    lab.link("c", "10.224.1.2/24", "s", "10.224.1.1/24", &c_to_s);
    lab.link("c", "10.224.3.2/24", "g", "10.224.3.1/24");
    lab.ok = lab.ok && lab.run("c", "ip route add default via 10.224.3.1") == 0;
    lab.addresses("s", {std::string(kFarAway) + "/32"});
    ASSERT_TRUE(lab.ok);
    const std::string before = lab.out("c", "ip -4 route show");

    Daemon *up = lab.up({}, "10.224.1.1", {"--redirect-gateway", "autolocal"});
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;

    EXPECT_TRUE(cli.logged("ROUTE remote_host is LOCAL")) << lab.logs();
    const std::string during = lab.out("c", "ip -4 route show");
    EXPECT_EQ(during.find("10.224.1.1 via"), std::string::npos) << during;
    EXPECT_TRUE(has_line(during, "default via 10.8.0.5 dev tun0")) << during;
    EXPECT_EQ(route_dev(lab, "c", "10.224.1.1"), c_to_s);
    EXPECT_TRUE(ping(lab, "c", kFarAway)) << during << lab.logs();

    cli.stop();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
}

// Two tunnels in one namespace, each on a device named by --dev: the
// kernel's devices carry the names, the up script gets them, and each
// tunnel carries its own traffic. Plain "tun" keeps the kernel's next unit.
TEST(NamedDevices, TwoTunnelsInOneNamespaceCarryTheirNames)
{
    E2E_REQUIRE();
    Lab lab({"a", "b"});
    lab.link("a", "10.225.0.1/24", "b", "10.225.0.2/24");
    ASSERT_TRUE(lab.ok);
    const std::string key = lab.path("static.key");
    ASSERT_EQ(e2e::sh(std::string(CORVANE_EXE) + " --genkey --secret " + key), 0);
    const std::string up = lab.path("up.sh");
    {
        std::ofstream f(up);
        f << "#!/bin/sh\necho \"$dev $1\" >> " << lab.path("up.txt") << "\n";
    }
    chmod(up.c_str(), 0755);

    auto end = [&](const std::string &dev, const std::string &type, int port, const std::string &local,
                   const std::string &remote, const std::string &peer, const char *dir) {
        std::vector<std::string> v = {"--dev", dev, "--secret", key, dir, "--proto", "udp", "--port",
                                      std::to_string(port), "--remote", peer, "--ifconfig", local, remote,
                                      "--verb", "3", "--script-security", "2", "--up", up};
        if (!type.empty()) {
            v.push_back("--dev-type");
            v.push_back(type);
        }
        return v;
    };
    Daemon &a1 = lab.start("a", end("vpna", "tun", 1194, "10.226.0.1", "10.226.0.2", "10.225.0.2", "0"), "a1.log");
    Daemon &a2 = lab.start("a", end("vpnb", "tun", 1195, "10.227.0.1", "10.227.0.2", "10.225.0.2", "0"), "a2.log");
    Daemon &b1 = lab.start("b", end("tun", "", 1194, "10.226.0.2", "10.226.0.1", "10.225.0.1", "1"), "b1.log");
    Daemon &b2 = lab.start("b", end("tun", "", 1195, "10.227.0.2", "10.227.0.1", "10.225.0.1", "1"), "b2.log");
    for (Daemon *d : {&a1, &a2, &b1, &b2})
        ASSERT_TRUE(d->wait_for(kInit)) << lab.logs();

    EXPECT_TRUE(a1.logged("TUN/TAP device vpna opened")) << lab.logs();
    EXPECT_TRUE(a2.logged("TUN/TAP device vpnb opened")) << lab.logs();
    EXPECT_NE(lab.out("a", "ip -4 -o addr show dev vpna").find("inet 10.226.0.1 peer 10.226.0.2/32"),
              std::string::npos);
    EXPECT_NE(lab.out("a", "ip -4 -o addr show dev vpnb").find("inet 10.227.0.1 peer 10.227.0.2/32"),
              std::string::npos);
    EXPECT_EQ(route_dev(lab, "a", "10.226.0.2"), "vpna");
    EXPECT_EQ(route_dev(lab, "a", "10.227.0.2"), "vpnb");
    EXPECT_TRUE(ping(lab, "a", "10.226.0.2")) << lab.logs();
    EXPECT_TRUE(ping(lab, "a", "10.227.0.2")) << lab.logs();

    const std::string ups = e2e::read_file(lab.path("up.txt"));
    for (const char *line : {"vpna vpna", "vpnb vpnb"})
        EXPECT_TRUE(has_line(ups, line)) << ups;
    // Both generic devices of b took the next free unit.
    EXPECT_NE(lab.out("b", "ip -o link show").find(" tun0:"), std::string::npos);
    EXPECT_NE(lab.out("b", "ip -o link show").find(" tun1:"), std::string::npos);

    a1.stop();
    a2.stop();
    EXPECT_EQ(lab.out("a", "ip -o link show vpna 2>/dev/null; ip -o link show vpnb 2>/dev/null"), "");
}

// A tap device in subnet topology, named by --dev: the pushed route goes
// through the server's address on the tap network, and traffic follows it.
TEST(RoutesTapSubnet, PushedRouteThroughTheServerOnTheTapNetwork)
{
    E2E_REQUIRE();
    Lab lab({"c", "s"});
    lab.link("c", "10.228.1.2/24", "s", "10.228.1.1/24");
    lab.addresses("s", {std::string(kBehind) + "/24"});
    ASSERT_TRUE(lab.ok);
    const std::string before = lab.out("c", "ip -4 route show");

    Daemon *up = lab.up({"--dev", "tap", "--topology", "subnet", "--push", "route 10.217.0.0 255.255.255.0"},
                        "10.228.1.1", {"--dev", "lan5", "--dev-type", "tap", "--topology", "subnet"});
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;

    const std::string during = lab.out("c", "ip -4 route show");
    EXPECT_NE(during.find("10.8.0.0/24 dev lan5"), std::string::npos) << during;
    EXPECT_TRUE(has_line(during, "10.217.0.0/24 via 10.8.0.1 dev lan5")) << during << lab.logs();
    EXPECT_TRUE(ping(lab, "c", "10.8.0.1")) << lab.logs();
    EXPECT_TRUE(ping(lab, "c", kBehind)) << lab.logs();

    cli.stop();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
}

// The server is on the client's own network, reached through the default
// gateway (which the server's host holds too, so nothing forwards), and the
// default route takes the uplink's second address as its source, while the
// kernel sends to the server from the first. The host route to the server
// keeps the source the kernel picked toward the server before it went in:
// the UDP session set up from that address goes on, the tunnel carries
// pings for seconds on end without the client restarting, and the table is
// as it was after exit.
class RoutesServerOnTheSubnet : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RoutesServerOnTheSubnet, HostRouteToTheServerKeepsTheSessionsSource)
{
    E2E_REQUIRE();
    Lab lab({"c", "s"});
    std::string c_dev, s_dev;
    lab.link("c", "10.233.0.2/24", "s", "10.233.0.1/24", &c_dev, &s_dev);
    lab.ok = lab.ok && lab.run("s", "ip addr add 10.233.0.254/24 dev " + s_dev) == 0
             && lab.run("c", "ip addr add 10.233.0.3/24 dev " + c_dev) == 0
             && lab.run("c", "ip route add default via 10.233.0.254 dev " + c_dev + " src 10.233.0.3") == 0;
    lab.addresses("s", {std::string(kFarAway) + "/32"});
    ASSERT_TRUE(lab.ok);
    const std::string before_default = lab.out("c", "ip -j route show default");
    const std::string before = lab.out("c", "ip -4 route show");
    ASSERT_EQ(route_src(lab, "c", "10.233.0.1"), "10.233.0.2") << before;
    ASSERT_EQ(route_src(lab, "c", kFarAway), "10.233.0.3") << before;

    // Nothing comes from a server that drops the client's packets: four
    // seconds of that restart the client.
    std::vector<std::string> extra = {"--ping", "1", "--ping-restart", "4", "--redirect-gateway"};
    extra.insert(extra.end(), GetParam().begin(), GetParam().end());
    Daemon *up = lab.up({}, "10.233.0.1", extra);
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;

    const std::string host_route = lab.out("c", "ip -4 route show 10.233.0.1");
    EXPECT_NE(host_route.find(" src 10.233.0.2 "), std::string::npos)
        << host_route << "\n" << lab.out("c", "ip -4 route show") << lab.logs();
    EXPECT_EQ(route_src(lab, "c", "10.233.0.1"), "10.233.0.2");
    EXPECT_EQ(route_dev(lab, "c", kFarAway), "tun0");
    EXPECT_TRUE(steady_pings(lab, "c", "10.8.0.1", 6)) << lab.logs();
    EXPECT_TRUE(steady_pings(lab, "c", kFarAway, 6)) << lab.logs();
    EXPECT_FALSE(cli.logged("restarting")) << lab.logs();
    EXPECT_FALSE(cli.logged("command failed")) << lab.logs();

    cli.stop();
    EXPECT_EQ(lab.out("c", "ip -j route show default"), before_default) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
}

INSTANTIATE_TEST_SUITE_P(Redirect, RoutesServerOnTheSubnet, ::testing::ValuesIn(kRedirectForms), redirect_form_name);

// Client c with two uplinks to the server's host s: E1, 10.<net>.1.2 with
// gateway G1 10.<net>.1.1, and E3, 10.<net>.3.2 with gateway G3
// 10.<net>.3.1; S1 and S3 are s's ends of them. The server's address
// 10.<net>.9.1 and kFarAway are on s's loopback, so c reaches them only
// through the default routes each test gives it.
struct TwoUplinks {
    Lab lab{{"c", "s"}};
    std::string net_prefix, e1, e3, s1, s3, e1_cidr, g1, g3, server_addr;

    explicit TwoUplinks(int net)
    {
        net_prefix = "10." + std::to_string(net);
        const std::string &n = net_prefix;
        e1_cidr = n + ".1.2/24";
        g1 = n + ".1.1";
        g3 = n + ".3.1";
        server_addr = n + ".9.1";
        lab.link("c", e1_cidr, "s", g1 + "/24", &e1, &s1);
        lab.link("c", n + ".3.2/24", "s", g3 + "/24", &e3, &s3);
        lab.addresses("s", {server_addr + "/32", std::string(kFarAway) + "/32"});
    }

    // cmd with its words G1, G3, E1, E3, S1 and S3 standing for the
    // gateways and the ends of the uplinks, and NET.x.y for 10.<net>.x.y.
    std::string words(const std::string &cmd) const
    {
        std::istringstream in(cmd);
        std::string out;
        for (std::string w; in >> w;) {
            if (w == "G1" || w == "G3" || w == "E1" || w == "E3" || w == "S1" || w == "S3")
                w = w == "G1" ? g1 : w == "G3" ? g3 : w == "E1" ? e1 : w == "E3" ? e3 : w == "S1" ? s1 : s3;
            else if (w.rfind("NET.", 0) == 0)
                w = net_prefix + w.substr(3);
            out += (out.empty() ? "" : " ") + w;
        }
        return out;
    }

    // Each command run in role (c or s) in these words; false when one failed.
    bool in(const std::string &role, const std::vector<std::string> &cmds)
    {
        for (const auto &c : cmds)
            lab.ok = lab.ok && lab.run(role, words(c)) == 0;
        return lab.ok;
    }
    bool in_client(const std::vector<std::string> &cmds) { return in("c", cmds); }

    // Whether c's host route to the server goes the way given in these
    // words ("via G1 dev E1", "dev E3").
    ::testing::AssertionResult server_route_way(const std::string &way) const
    {
        const std::string o = lab.out("c", "ip -4 route show " + server_addr);
        if (o.rfind(server_addr + " " + words(way) + " ", 0) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the route to the server is \"" << o << "\" in\n"
                                             << lab.out("c", "ip -4 route show") << lab.logs();
    }
    ::testing::AssertionResult server_route_via(const std::string &gateway, const std::string &dev) const
    {
        return server_route_way("via " + gateway + " dev " + dev);
    }

    // While connected: outside traffic goes through tun0, the host route to
    // the server the way given, and pings cross the tunnel.
    void expect_connected_way(const std::string &way) const
    {
        EXPECT_EQ(route_dev(lab, "c", kFarAway), "tun0") << lab.out("c", "ip -4 route show") << lab.logs();
        EXPECT_TRUE(server_route_way(way));
        EXPECT_TRUE(ping(lab, "c", "10.8.0.1")) << lab.logs();
        EXPECT_TRUE(ping(lab, "c", kFarAway)) << lab.logs();
    }
    void expect_connected_via(const std::string &gateway, const std::string &dev) const
    {
        expect_connected_way("via " + gateway + " dev " + dev);
    }

    // The server bound to its address (its answers would leave from an
    // uplink's otherwise), then the client with --redirect-gateway and the
    // words of form, through its start-up; null when either did not come up.
    Daemon *connect(const std::vector<std::string> &form)
    {
        std::vector<std::string> extra = {"--redirect-gateway"};
        extra.insert(extra.end(), form.begin(), form.end());
        return lab.up({"--local", server_addr}, server_addr, extra);
    }
};

namespace {

// The client's default routes as ip commands in TwoUplinks' words, a line
// `ip route show default` shows of them (in those words too), the words
// after --redirect-gateway, what the server's host needs for them, and the
// way the host route to the server goes while connected.
struct DefaultShape {
    const char *name;
    std::vector<std::string> setup;
    std::string shown;
    std::vector<std::string> form;
    std::vector<std::string> server_setup = {};
    std::string way = "via G1 dev E1";
};

void PrintTo(const DefaultShape &s, std::ostream *os)
{
    *os << s.name;
}

std::string shape_name(const ::testing::TestParamInfo<DefaultShape> &i)
{
    return i.param.name;
}

} // namespace

// Default routes that are not one plain route: two of one metric, the
// second appended behind the first (at metric 0 too, the metric the
// tunnel's own default route takes), one of them through a device alone
// (as a point-to-point uplink has it), first or second, nine of one
// metric, and routes through a nexthop object (shown with its hop, by its
// id alone, a group). While connected the tunnel carries what they
// carried, the way to the server is the first one's (when the kernel names
// the hop by its id alone, the way the kernel answers for the server; a
// device alone, straight out of it) and nothing fails on the way; after
// exit every one is back in its order, by its id, metric and protocol
// where it had them, and the nexthop objects are untouched.
class RoutesDefaultShapes : public ::testing::TestWithParam<DefaultShape> {};

TEST_P(RoutesDefaultShapes, TunnelTakesTheirTrafficAndTheyComeBack)
{
    E2E_REQUIRE();
    TwoUplinks net(234);
    ASSERT_TRUE(net.in("s", GetParam().server_setup));
    ASSERT_TRUE(net.in_client(GetParam().setup));
    Lab &lab = net.lab;
    const std::string before_default = lab.out("c", "ip -j route show default");
    const std::string before = lab.out("c", "ip -4 route show");
    const std::string before_nexthops = lab.out("c", "ip nexthop show");
    ASSERT_TRUE(has_line(lab.out("c", "ip -4 route show default"), net.words(GetParam().shown))) << before;
    ASSERT_TRUE(ping(lab, "c", net.server_addr)) << before;

    Daemon *up = net.connect(GetParam().form);
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;

    net.expect_connected_way(GetParam().way);
    EXPECT_FALSE(cli.logged("ERROR")) << lab.logs();

    cli.stop();
    EXPECT_FALSE(cli.logged("ERROR")) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -j route show default"), before_default) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip nexthop show"), before_nexthops);
}

// Nine default routes of metric 0, five through gateways on E1 and four on
// E3, each gateway an address of the server's host.
static const DefaultShape kNineOfMetric0 = {
    "NineOfMetric0",
    {"ip route add default via G1 dev E1", "ip route append default via NET.1.11 dev E1",
     "ip route append default via NET.1.12 dev E1", "ip route append default via NET.1.13 dev E1",
     "ip route append default via NET.1.14 dev E1", "ip route append default via G3 dev E3",
     "ip route append default via NET.3.11 dev E3", "ip route append default via NET.3.12 dev E3",
     "ip route append default via NET.3.13 dev E3"},
    "default via NET.3.13 dev E3",
    {},
    {"ip addr add NET.1.11/24 dev S1", "ip addr add NET.1.12/24 dev S1", "ip addr add NET.1.13/24 dev S1",
     "ip addr add NET.1.14/24 dev S1", "ip addr add NET.3.11/24 dev S3", "ip addr add NET.3.12/24 dev S3",
     "ip addr add NET.3.13/24 dev S3"},
};

INSTANTIATE_TEST_SUITE_P(
    Shapes, RoutesDefaultShapes,
    ::testing::Values(
        DefaultShape{"TwoOfMetric50",
                     {"ip route add default via G1 dev E1 metric 50", "ip route append default via G3 dev E3 metric 50"},
                     "default via G3 dev E3 metric 50",
                     {}},
        DefaultShape{"TwoOfMetric0",
                     {"ip route add default via G1 dev E1", "ip route append default via G3 dev E3"},
                     "default via G3 dev E3",
                     {}},
        DefaultShape{"DeviceAloneSecondOfMetric0",
                     {"ip route add default via G1 dev E1", "ip route append default dev E3"},
                     "default dev E3 scope link",
                     {}},
        DefaultShape{"DeviceAloneSecondOfMetric50",
                     {"ip route add default via G1 dev E1 metric 50", "ip route append default dev E3 metric 50"},
                     "default dev E3 scope link metric 50",
                     {}},
        DefaultShape{"DeviceAloneFirstOfMetric0",
                     {"ip route add default dev E3", "ip route append default via G1 dev E1"},
                     "default via G1 dev E1",
                     {},
                     {},
                     "dev E3"},
        DefaultShape{"DeviceAloneFirstOfMetric0Def1",
                     {"ip route add default dev E3", "ip route append default via G1 dev E1"},
                     "default via G1 dev E1",
                     {"def1"},
                     {},
                     "dev E3"},
        kNineOfMetric0,
        DefaultShape{"Nhid", {"ip nexthop add id 10 via G1 dev E1", "ip route add default nhid 10"},
                     "default nhid 10 via G1 dev E1", {}},
        DefaultShape{"NhidMetric50Static",
                     {"ip nexthop add id 10 via G1 dev E1", "ip route add default nhid 10 metric 50 proto static"},
                     "default nhid 10 via G1 dev E1 proto static metric 50",
                     {}},
        DefaultShape{"NhidDumpedByIdAlone",
                     {"sysctl -qw net.ipv4.nexthop_compat_mode=0", "ip nexthop add id 10 via G1 dev E1",
                      "ip route add default nhid 10"},
                     "default nhid 10",
                     {}},
        DefaultShape{"NhidDumpedByIdAloneDef1",
                     {"sysctl -qw net.ipv4.nexthop_compat_mode=0", "ip nexthop add id 10 via G1 dev E1",
                      "ip route add default nhid 10"},
                     "default nhid 10",
                     {"def1"}},
        DefaultShape{"NexthopGroup",
                     {"ip nexthop add id 10 via G1 dev E1", "ip nexthop add id 11 via G3 dev E3",
                      "ip nexthop add id 12 group 10,3/11", "ip route add default nhid 12"},
                     "default nhid 12",
                     {}}),
    shape_name);

// A multipath default route whose first hop is dead (its link down) is
// still the default route: the kernel sends everything through the live
// hop, and so does the host route to the server; the tunnel takes the
// traffic. With the link back up before exit, the route put back as it
// was read is the route the kernel showed with both hops alive.
class RoutesMultipathDeadHop : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RoutesMultipathDeadHop, HostRouteGoesThroughTheLiveHop)
{
    E2E_REQUIRE();
    TwoUplinks net(236);
    ASSERT_TRUE(net.in_client({"ip route add default nexthop via G1 dev E1 weight 3 nexthop via G3 dev E3 weight 1"}));
    Lab &lab = net.lab;
    const std::string before_default = lab.out("c", "ip -j route show default");
    const std::string before = lab.out("c", "ip -4 route show");
    const std::string e1_connected = "ip -4 route show proto kernel dev " + net.e1;
    const std::string e1_before = lab.out("c", e1_connected);
    ASSERT_TRUE(net.in_client({"ip link set E1 down"}));
    ASSERT_NE(lab.out("c", "ip -4 route show default").find(" dead "), std::string::npos);
    ASSERT_EQ(route_dev(lab, "c", net.server_addr), net.e3);

    Daemon *up = net.connect(GetParam());
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;

    net.expect_connected_via(net.g3, net.e3);

    ASSERT_TRUE(net.in_client({"ip link set E1 up"}));
    for (int i = 0; i < 40 && lab.out("c", e1_connected) != e1_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cli.stop();
    EXPECT_FALSE(cli.logged("command failed")) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -j route show default"), before_default) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
}

INSTANTIATE_TEST_SUITE_P(Redirect, RoutesMultipathDeadHop, ::testing::ValuesIn(kRedirectForms), redirect_form_name);

namespace {

// A default route, replaced by the tunnel's, that the kernel cannot take
// back whole at exit: what goes before the client starts and while it is
// connected, in TwoUplinks' words.
struct GoneAtExit {
    const char *name;
    const char *route;
    const char *before_connect;   // may be empty
    const char *while_connected;  // may be empty
    bool live_hop_left;           // the route comes back through E3; else nothing is left to put back
};

void PrintTo(const GoneAtExit &g, std::ostream *os)
{
    *os << g.name;
}

} // namespace

// At exit the default route comes back with what the kernel still takes:
// a hop whose device is down is left out at once, with one warning that
// names it and no failed command, and the host keeps a default route
// through the live uplink. When nothing is left (the gateway's device went
// away), one error says so and gives the command that puts the route back,
// which does so once the device is back.
class RoutesRestoreGone : public ::testing::TestWithParam<GoneAtExit> {};

TEST_P(RoutesRestoreGone, WhatTheKernelStillTakesComesBack)
{
    E2E_REQUIRE();
    const GoneAtExit &g = GetParam();
    TwoUplinks net(237);
    ASSERT_TRUE(net.in_client({g.route}));
    Lab &lab = net.lab;
    const std::string before_default = lab.out("c", "ip -j route show default");
    if (*g.before_connect) {
        ASSERT_TRUE(net.in_client({g.before_connect}));
    }

    Daemon *up = net.connect({});
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;
    EXPECT_EQ(route_dev(lab, "c", kFarAway), "tun0") << lab.out("c", "ip -4 route show") << lab.logs();
    if (*g.while_connected) {
        ASSERT_TRUE(net.in_client({g.while_connected}));
    }
    cli.stop();

    const std::string table = lab.out("c", "ip -4 route show");
    EXPECT_FALSE(cli.logged("command failed")) << lab.logs();
    if (g.live_hop_left) {
        EXPECT_EQ(lab.out("c", "ip -4 route show default"),
                  "default via " + net.g3 + " dev " + net.e3 + " proto static metric 100 \n")
            << table << lab.logs();
        EXPECT_EQ(cli.count("WARNING: Corvane ROUTE: the default route could not be restored as it was; restoring "
                            "it without the next hop via " + net.g1 + " dev " + net.e1 + "\n"),
                  1)
            << lab.logs();
        EXPECT_EQ(cli.count("could not be restored"), 1) << lab.logs();
        EXPECT_TRUE(ping(lab, "c", net.server_addr)) << table;
        return;
    }

    EXPECT_EQ(lab.out("c", "ip -4 route show default"), "") << table << lab.logs();
    const std::string error = "ERROR: Corvane ROUTE: the default route could not be put back; to put it back, run: ";
    const std::string command = "/sbin/ip route add 0.0.0.0/0 via " + net.g1 + " dev " + net.e1 + " ";
    ASSERT_EQ(cli.count(error + command), 1) << lab.logs();
    EXPECT_EQ(cli.count("could not be put back"), 1) << lab.logs();
    // The command given puts the route back whole once the device is back.
    const std::string log = cli.log();
    const size_t b = log.find(error) + error.size();
    const std::string given = log.substr(b, log.find('\n', b) - b);
    ASSERT_TRUE(net.in_client({"ip link add E1 type veth peer name E1p", "ip link set E1p up", "ip link set E1 up",
                               "ip addr add " + net.e1_cidr + " dev E1"}));
    EXPECT_EQ(lab.run("c", given), 0) << given;
    EXPECT_EQ(lab.out("c", "ip -j route show default"), before_default) << given;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RoutesRestoreGone,
    ::testing::Values(
        GoneAtExit{"HopDeadWhileConnected",
                   "ip route add default proto static metric 100 nexthop via G1 dev E1 weight 3 nexthop via G3 "
                   "dev E3 weight 1",
                   "", "ip link set E1 down", true},
        GoneAtExit{"HopDeadAtConnect",
                   "ip route add default proto static metric 100 nexthop via G1 dev E1 weight 3 nexthop via G3 "
                   "dev E3 weight 1",
                   "ip link set E1 down", "", true},
        GoneAtExit{"DeviceDeleted", "ip route add default via G1 dev E1 proto static metric 100", "",
                   "ip link del E1", false}),
    [](const ::testing::TestParamInfo<GoneAtExit> &i) { return std::string(i.param.name); });

namespace {

// What others do to the client's routing table while the tunnel is up, in
// TwoUplinks' words: the uplink E1 set down and up first (the kernel then
// flushes every route through it) or not, the commands after that, and the
// default route that is in the table after exit besides those there before
// (as ip shows it, empty for none).
struct ChangedWhileConnected {
    const char *name;
    bool e1_down_and_up;
    std::vector<std::string> commands;
    std::string new_default;
};

void PrintTo(const ChangedWhileConnected &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace

// The client's default route, replaced by the tunnel's, is put back by
// others while connected (by hand, as a DHCP client renewing its lease
// does), a new default route of its metric comes in through the other
// uplink (a new lease), or the uplink goes down and up, which takes the
// host route to the server with it, and the default route is put back as a
// DHCP client would. The close takes the table as it finds it: nothing
// already as it should be is an error or comes twice, the default route
// comes back beside a new one of its metric, and after exit the default
// routes are what they were (with the new one after them).
class RoutesChangedWhileConnected : public ::testing::TestWithParam<ChangedWhileConnected> {};

TEST_P(RoutesChangedWhileConnected, TheCloseTakesTheTableAsItFindsIt)
{
    E2E_REQUIRE();
    const ChangedWhileConnected &c = GetParam();
    TwoUplinks net(238);
    ASSERT_TRUE(net.in_client({"ip route add default via G1 dev E1 metric 100"}));
    Lab &lab = net.lab;
    const std::string before_default = lab.out("c", "ip -4 route show default");
    const std::string before_default_j = lab.out("c", "ip -j route show default");
    const std::string before = lab.out("c", "ip -4 route show");

    Daemon *up = net.connect({});
    ASSERT_TRUE(up) << lab.logs();
    Daemon &cli = *up;
    net.expect_connected_via(net.g1, net.e1);

    if (c.e1_down_and_up) {
        const std::string e1_connected = "ip -4 route show proto kernel dev " + net.e1;
        const std::string e1_before = lab.out("c", e1_connected);
        ASSERT_TRUE(net.in_client({"ip link set E1 down"}));
        ASSERT_EQ(lab.out("c", "ip -4 route show " + net.server_addr), "");
        ASSERT_TRUE(net.in_client({"ip link set E1 up"}));
        for (int i = 0; i < 40 && lab.out("c", e1_connected) != e1_before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(lab.out("c", e1_connected), e1_before);
    }
    ASSERT_TRUE(net.in_client(c.commands)) << lab.out("c", "ip -4 route show");
    cli.stop();

    EXPECT_FALSE(cli.logged("ERROR")) << lab.logs();
    const std::string extra = c.new_default.empty() ? "" : net.words(c.new_default) + " \n";
    EXPECT_EQ(lab.out("c", "ip -4 route show default"), before_default + extra) << lab.logs();
    if (c.new_default.empty()) {
        EXPECT_EQ(lab.out("c", "ip -j route show default"), before_default_j) << lab.logs();
        EXPECT_EQ(lab.out("c", "ip -4 route show"), before) << lab.logs();
    }
    EXPECT_TRUE(ping(lab, "c", net.server_addr)) << lab.out("c", "ip -4 route show");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RoutesChangedWhileConnected,
    ::testing::Values(
        ChangedWhileConnected{"DefaultRoutePutBackByHand", false, {"ip route add default via G1 dev E1 metric 100"},
                              ""},
        ChangedWhileConnected{"NewDefaultRouteOfItsMetric", false, {"ip route add default via G3 dev E3 metric 100"},
                              "default via G3 dev E3 metric 100"},
        ChangedWhileConnected{"UplinkDownAndUp", true, {"ip route add default via G1 dev E1 metric 100"}, ""}),
    [](const ::testing::TestParamInfo<ChangedWhileConnected> &i) { return std::string(i.param.name); });

// --- a --persist-tun client whose way to the server changes -------------------

namespace {

// Client c behind router r, and two server hosts behind r, s and t, each
// with kFarAway on its loopback: c at 10.<net>.1.2/24 with its default
// route via r's 10.<net>.1.1, s at 10.<net>.2.2, t at 10.<net>.3.2.
struct TwoServers {
    Lab lab{{"c", "r", "s", "t"}};
    std::string c_dev, gw, c_addr, s_addr, t_addr;

    explicit TwoServers(int net)
    {
        const std::string n = "10." + std::to_string(net);
        gw = n + ".1.1";
        c_addr = n + ".1.2";
        s_addr = n + ".2.2";
        t_addr = n + ".3.2";
        lab.link("c", c_addr + "/24", "r", gw + "/24", &c_dev);
        lab.link("r", n + ".2.1/24", "s", s_addr + "/24");
        lab.link("r", n + ".3.1/24", "t", t_addr + "/24");
        lab.forwarding("r");
        lab.ok = lab.ok && lab.run("c", "ip route add default via " + gw) == 0
                 && lab.run("s", "ip route add default via " + n + ".2.1") == 0
                 && lab.run("t", "ip route add default via " + n + ".3.1") == 0;
        lab.addresses("s", {std::string(kFarAway) + "/32"});
        lab.addresses("t", {std::string(kFarAway) + "/32"});
    }
};

// What becomes of the client's way to its server while it is connected.
enum class WayChange {
    Intact,      // nothing: a restart (SIGUSR1) finds the way as it was
    UplinkFlap,  // the uplink down for 2 s, then its default route back as a DHCP client puts it
    NewAddress,  // the client's address replaced by another of its subnet (a new lease)
    Failover,    // the first --remote goes silent (a blackhole on the way), the client moves on to the second
};

struct PersistCase {
    const char *name;
    bool tls;  // a pulling TLS client of a --server; else a static-key point-to-point peer
    WayChange change;
    bool tcp = false;  // the TLS client over TCP, whose connect is its first packet to the server
};

void PrintTo(const PersistCase &p, std::ostream *os)
{
    *os << p.name;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

} // namespace

// A --persist-tun client with def1 keeps its device and the routes through
// it across a restart, while the host route to its server went with a
// change of the client's way: the kernel flushed it with the uplink, or
// with the address it had as its source, or it leads to a server the
// client no longer talks to. The restart puts it back, from the source the
// kernel picks toward the server now, or moves it to the new server,
// before the first packet leaves: within 30 s (45 s for the two restarts
// of a failover) the client carries pings through the same tun0 again, the
// old server's route is gone, and after exit the table is what it was
// (with the new address where it changed). A restart that finds the way as
// it was leaves it alone, quietly.
class RoutesPersistTun : public ::testing::TestWithParam<PersistCase> {};

TEST_P(RoutesPersistTun, RestartMakesSureOfTheWayToTheServer)
{
    E2E_REQUIRE();
    const PersistCase &pc = GetParam();
    TwoServers net(238);
    Lab &lab = net.lab;
    ASSERT_TRUE(lab.ok);
    const std::string before = lab.out("c", "ip -4 route show");
    const bool failover = pc.change == WayChange::Failover;

    std::vector<std::string> persist = {"--persist-tun", "--redirect-gateway", "def1", "--ping", "1",
                                        "--ping-restart", "5"};
    if (failover) {
        persist.push_back("--remote");
        persist.push_back(net.t_addr);
    }
    // The servers keep their peer alive and give it up as servers do: one
    // that hears nothing from the client goes silent too.
    const std::vector<std::string> keepalive = {"--ping", "1", "--ping-restart", "5"};
    Daemon *started = nullptr;
    std::string vpn_peer;
    if (pc.tls) {
        vpn_peer = "10.8.0.1";
        std::vector<std::string> server = keepalive;
        if (pc.tcp) {
            server.insert(server.end(), {"--proto", "tcp-server"});
            persist.insert(persist.end(), {"--proto", "tcp-client"});
        }
        ASSERT_TRUE(lab.server("s", server).wait_for(kInit)) << lab.logs();
        if (failover) {
            ASSERT_TRUE(lab.server("t", server, "server_t.log").wait_for(kInit)) << lab.logs();
        }
        started = &lab.client("c", net.s_addr, persist);
    } else {
        vpn_peer = "10.9.0.1";
        const std::string key = lab.path("static.key");
        ASSERT_EQ(e2e::sh(std::string(CORVANE_EXE) + " --genkey --secret " + key), 0);
        auto peer = [&](const char *local, const char *remote) {
            return std::vector<std::string>{"--dev", "tun", "--secret", key, "--proto", "udp", "--port", "1194",
                                            "--ifconfig", local, remote, "--verb", "4"};
        };
        std::vector<std::string> server = peer("10.9.0.1", "10.9.0.2");
        server.insert(server.end(), keepalive.begin(), keepalive.end());
        lab.start("s", server, "server.log");
        if (failover)
            lab.start("t", server, "server_t.log");
        std::vector<std::string> client = peer("10.9.0.2", "10.9.0.1");
        client.insert(client.end(), {"--nobind", "--remote", net.s_addr});
        client.insert(client.end(), persist.begin(), persist.end());
        started = &lab.start("c", client, "client.log");
    }
    Daemon &cli = *started;
    ASSERT_TRUE(cli.wait_for(kInit, 20000)) << lab.logs();

    auto host_route = [&](const std::string &server) { return lab.out("c", "ip -4 route show " + server); };
    auto table = [&] { return "\n" + lab.out("c", "ip -4 route show"); };
    EXPECT_TRUE(has_line(host_route(net.s_addr), net.s_addr + " via " + net.gw + " dev " + net.c_dev + " src " +
                                                     net.c_addr))
        << table() << lab.logs();
    EXPECT_TRUE(ping(lab, "c", vpn_peer)) << lab.logs();
    const std::string tun_index = lab.out("c", "cat /sys/class/net/tun0/ifindex");
    const std::string tun_addr = lab.out("c", "ip -4 -o addr show dev tun0");
    ASSERT_NE(tun_addr.find(" inet 10."), std::string::npos) << tun_addr;

    std::string server = net.s_addr, src = net.c_addr, after = before;
    int bound_ms = 30000;
    switch (pc.change) {
    case WayChange::Intact:
        cli.signal(SIGUSR1);
        break;
    case WayChange::UplinkFlap:
        ASSERT_EQ(lab.run("c", "ip link set " + net.c_dev + " down && sleep 2 && ip link set " + net.c_dev +
                                   " up && ip route add default via " + net.gw),
                  0);
        EXPECT_EQ(host_route(net.s_addr), "") << "the flap left the host route";
        break;
    case WayChange::NewAddress:
        src = net.c_addr.substr(0, net.c_addr.rfind('.')) + ".3";
        ASSERT_EQ(lab.run("c", "ip addr del " + net.c_addr + "/24 dev " + net.c_dev + " && ip addr add " + src +
                                   "/24 dev " + net.c_dev + " && ip route add default via " + net.gw),
                  0);
        EXPECT_EQ(host_route(net.s_addr), "") << "the old address left the host route";
        after = replace_all(before, net.c_addr, src);
        break;
    case WayChange::Failover:
        ASSERT_EQ(lab.run("r", "ip route add blackhole " + net.s_addr + "/32"), 0);
        server = net.t_addr;
        bound_ms = 45000;  // a restart on the first remote, then one on the second
        break;
    }

    // Past a change, the server hears nothing from the client for 5 s and
    // gives it up; 5 s on the client restarts (after a failover once more
    // on the first remote, then on the second) and comes through its
    // start-up again.
    ASSERT_TRUE(server_e2e::eventually([&] { return cli.count(kInit) >= 2; }, bound_ms))
        << "not back in " << bound_ms / 1000 << " s" << table() << lab.logs();
    const std::string restart = std::string(pc.change == WayChange::Intact ? "SIGUSR1[hard,]"
                                                                           : "SIGUSR1[soft,ping-restart]") +
                                " received, process restarting";
    const std::string log = cli.log();
    ASSERT_NE(log.find(restart), std::string::npos) << lab.logs();
    if (pc.change == WayChange::Intact) {
        const std::string since = log.substr(log.find(restart));
        EXPECT_EQ(since.find("/sbin/ip route"), std::string::npos) << since;
        EXPECT_EQ(since.find("ROUTE"), std::string::npos) << since;
    }
    EXPECT_TRUE(has_line(host_route(server), server + " via " + net.gw + " dev " + net.c_dev + " src " + src))
        << table() << lab.logs();
    if (failover) {
        EXPECT_EQ(host_route(net.s_addr), "") << table();
    }
    EXPECT_EQ(route_dev(lab, "c", kFarAway), "tun0") << table();
    EXPECT_TRUE(steady_pings(lab, "c", vpn_peer, 4)) << table() << lab.logs();
    EXPECT_TRUE(ping(lab, "c", kFarAway)) << lab.logs();
    EXPECT_EQ(lab.out("c", "cat /sys/class/net/tun0/ifindex"), tun_index);
    EXPECT_EQ(lab.out("c", "ip -4 -o addr show dev tun0"), tun_addr);
    EXPECT_TRUE(cli.logged("Preserving previous TUN/TAP instance: tun0")) << lab.logs();
    EXPECT_FALSE(cli.logged("Closing TUN/TAP interface")) << lab.logs();

    cli.stop();
    EXPECT_FALSE(cli.logged("command failed")) << lab.logs();
    EXPECT_EQ(lab.out("c", "ip -4 route show"), after) << lab.logs();
}

INSTANTIATE_TEST_SUITE_P(Persist, RoutesPersistTun,
                         ::testing::Values(PersistCase{"TlsWayIntact", true, WayChange::Intact},
                                           PersistCase{"TlsUplinkFlap", true, WayChange::UplinkFlap},
                                           PersistCase{"TlsNewAddress", true, WayChange::NewAddress},
                                           PersistCase{"TlsFailover", true, WayChange::Failover},
                                           PersistCase{"TlsTcpUplinkFlap", true, WayChange::UplinkFlap, true},
                                           PersistCase{"StaticKeyWayIntact", false, WayChange::Intact},
                                           PersistCase{"StaticKeyUplinkFlap", false, WayChange::UplinkFlap},
                                           PersistCase{"StaticKeyNewAddress", false, WayChange::NewAddress},
                                           PersistCase{"StaticKeyFailover", false, WayChange::Failover}),
                         [](const ::testing::TestParamInfo<PersistCase> &i) { return std::string(i.param.name); });
