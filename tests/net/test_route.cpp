// Route options, route lists, redirect-gateway and the route commands,
// watched through the command double with a fake routing table and resolver.
#include <gtest/gtest.h>

#include <linux/rtnetlink.h>

#include "core/misc.h"
#include "net/route.h"
#include "net/tun.h"

#include "child_run.h"
#include "tun_route_double.h"

using namespace tun_test;

namespace {

const char *env_get(const struct env_set *es, const char *name)
{
    const size_t n = strlen(name);
    for (const struct env_item *e = es->list; e; e = e->next)
        if (!strncmp(e->string, name, n) && e->string[n] == '=')
            return e->string + n + 1;
    return nullptr;
}

Words route_cmd(const char *verb, const char *prefix, const char *gw, const char *metric = nullptr)
{
    Words w{"/sbin/ip", "route", verb, prefix, "via", gw};
    if (metric) {
        w.emplace_back("metric");
        w.emplace_back(metric);
    }
    return w;
}

struct RouteFixture : ::testing::Test {
    struct gc_arena gc = gc_new();
    struct env_set *es = nullptr;
    struct route_option_list *opt = nullptr;
    struct route_list *rl = nullptr;
    SystemDouble sys;
    void SetUp() override
    {
        es = env_set_create(&gc);
        opt = new_route_option_list(100, &gc);
        rl = new_route_list(100, &gc);
    }
    void TearDown() override { gc_free(&gc); }

    // The redirect flags' commands through VPN gateway 10.8.0.2 to server
    // 198.51.100.7: those of add_routes, then those of delete_routes.
    void expect_redirect(unsigned flags, const std::vector<Words> &add, const std::vector<Words> &del)
    {
        struct route_option_list *o = new_route_option_list(4, &gc);
        o->flags = flags;
        ASSERT_TRUE(init_route_list(rl, o, "10.8.0.2", 0, ip("198.51.100.7"), es));
        sys.commands.clear();
        add_routes(rl, nullptr, 0, es);
        EXPECT_EQ(sys.commands, add) << flags;
        EXPECT_TRUE(rl->did_redirect_default_gateway);
        sys.commands.clear();
        delete_routes(rl, nullptr, 0, es);
        EXPECT_EQ(sys.commands, del) << flags;
        EXPECT_FALSE(rl->did_redirect_default_gateway);
        EXPECT_FALSE(rl->did_local);
    }
};

} // namespace

TEST(RoutePrefix, NetmaskAndNetbits)
{
    EXPECT_EQ(netbits_to_netmask(8), ip("255.0.0.0"));
    EXPECT_EQ(netbits_to_netmask(32), ip("255.255.255.255"));
    EXPECT_EQ(netbits_to_netmask(1), ip("128.0.0.0"));
    EXPECT_EQ(netbits_to_netmask(0), 0u);
    EXPECT_EQ(netbits_to_netmask(33), 0u);

    struct Case {
        const char *network, *netmask;
        bool ok;
        int bits;
    } cases[] = {
        {"10.0.0.0", "255.0.0.0", true, 8},          {"10.0.0.1", "255.255.255.255", true, -1},
        {"0.0.0.0", "0.0.0.0", true, 0},             {"10.0.0.1", "255.0.0.0", false, 0},
        {"10.0.0.0", "255.0.255.0", false, 0},       {"192.168.4.0", "255.255.252.0", true, 22},
    };
    for (const auto &c : cases) {
        int bits = 99;
        EXPECT_EQ(netmask_to_netbits(ip(c.network), ip(c.netmask), &bits), c.ok) << c.network << "/" << c.netmask;
        if (c.ok) {
            EXPECT_EQ(bits, c.bits) << c.network << "/" << c.netmask;
        }
    }
}

TEST(RouteOptions, SpecialWordsAndPrinting)
{
    for (const char *w : {"vpn_gateway", "net_gateway", "remote_host"})
        EXPECT_TRUE(is_special_addr(w));
    for (const char *w : {"vpn-gateway", "default", "", "10.0.0.1"})
        EXPECT_FALSE(is_special_addr(w));
    EXPECT_FALSE(is_special_addr(nullptr));

    struct gc_arena gc = gc_new();
    struct route_option_list *rol = new_route_option_list(4, &gc);
    rol->flags = REDIRECT_ON | REDIRECT_LOCAL;
    add_route_to_option_list(rol, "10.0.0.0", "255.0.0.0", nullptr, "5");
    {
        LogCapture log;
        print_route_options(rol, LOGF_INFO);
        EXPECT_EQ(log.lines, (Words{"  [redirect_default_gateway local=1]", "  route 10.0.0.0/255.0.0.0/nil/5"}));
    }
    gc_free(&gc);
}

TEST(RouteOptions, CloneCopyAndCapacity)
{
    struct gc_arena gc = gc_new();
    struct route_option_list *a = new_route_option_list(3, &gc);
    a->flags = REDIRECT_ON | REDIRECT_DEF1;
    add_route_to_option_list(a, "10.1.0.0", "255.255.0.0", "10.8.0.1", nullptr);
    add_route_to_option_list(a, "10.2.0.0", nullptr, nullptr, "3");

    struct route_option_list *saved = clone_route_option_list(a, &gc);
    EXPECT_EQ(saved->capacity, 3);
    EXPECT_EQ(saved->n, 2);
    EXPECT_EQ(saved->flags, a->flags);
    EXPECT_STREQ(saved->routes[1].metric, "3");

    add_route_to_option_list(a, "10.3.0.0", nullptr, nullptr, nullptr);
    struct route_option_list *big = new_route_option_list(10, &gc);
    copy_route_option_list(big, saved);
    EXPECT_EQ(big->capacity, 10);
    EXPECT_EQ(big->n, 2);
    EXPECT_STREQ(big->routes[0].network, "10.1.0.0");

    const ChildResult full = run_in_child([a] { add_route_to_option_list(a, "10.4.0.0", nullptr, nullptr, nullptr); });
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_TRUE(full.contains("Corvane ROUTE: cannot add more than 3 routes -- please increase the max-routes "
                              "option in the client configuration file\n"))
        << full.output;

    struct route_option_list *small = new_route_option_list(1, &gc);
    const ChildResult copy = run_in_child([small, a] { copy_route_option_list(small, a); });
    EXPECT_EQ(copy.exit_code, 1);
    EXPECT_TRUE(copy.contains("Corvane ROUTE: (copy) number of route options in src (3) is greater than route "
                              "list capacity in dest (1)\n"))
        << copy.output;
    gc_free(&gc);
}

TEST_F(RouteFixture, RouteThroughTheVpnGatewayWithMetrics)
{
    add_route_to_option_list(opt, "10.0.0.0", "255.0.0.0", nullptr, nullptr);
    add_route_to_option_list(opt, "192.0.2.0", "255.255.255.0", "10.8.0.9", "7");
    add_route_to_option_list(opt, "198.51.100.0", "255.255.255.128", "default", "default");
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.5", 3, 0, es));
    ASSERT_EQ(rl->n, 3);
    setenv_routes(es, rl);

    EXPECT_STREQ(env_get(es, "route_vpn_gateway"), "10.8.0.5");
    EXPECT_EQ(env_get(es, "route_net_gateway"), nullptr);
    EXPECT_STREQ(env_get(es, "route_network_1"), "10.0.0.0");
    EXPECT_STREQ(env_get(es, "route_netmask_1"), "255.0.0.0");
    EXPECT_STREQ(env_get(es, "route_gateway_1"), "10.8.0.5");
    EXPECT_STREQ(env_get(es, "route_metric_1"), "3");
    EXPECT_STREQ(env_get(es, "route_gateway_2"), "10.8.0.9");
    EXPECT_STREQ(env_get(es, "route_metric_2"), "7");
    EXPECT_STREQ(env_get(es, "route_network_3"), "198.51.100.0");
    EXPECT_STREQ(env_get(es, "route_netmask_3"), "255.255.255.128");
    EXPECT_STREQ(env_get(es, "route_metric_3"), "3");

    add_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("add", "10.0.0.0/8", "10.8.0.5", "3"),
                                                route_cmd("add", "192.0.2.0/24", "10.8.0.9", "7"),
                                                route_cmd("add", "198.51.100.0/25", "10.8.0.5", "3")}));
    EXPECT_EQ(sys.messages[0], "ERROR: Linux route add command failed");

    // A second add_routes without delete_routes adds nothing.
    add_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands.size(), 3u);

    // Deleted last to first, never with a metric.
    sys.commands.clear();
    sys.messages.clear();
    delete_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("del", "198.51.100.0/25", "10.8.0.5"),
                                                route_cmd("del", "192.0.2.0/24", "10.8.0.9"),
                                                route_cmd("del", "10.0.0.0/8", "10.8.0.5")}));
    EXPECT_EQ(sys.messages[0], "ERROR: Linux route delete command failed");
    EXPECT_EQ(rl->n, 0);
    EXPECT_EQ(rl->capacity, 100);
    EXPECT_FALSE(rl->routes_added);
}

TEST_F(RouteFixture, NoMetricWithoutRouteMetric)
{
    add_route_to_option_list(opt, "10.0.0.0", "255.0.0.0", nullptr, nullptr);
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.5", 0, 0, es));
    setenv_routes(es, rl);
    EXPECT_EQ(env_get(es, "route_metric_1"), nullptr);
    add_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("add", "10.0.0.0/8", "10.8.0.5")}));
}

TEST_F(RouteFixture, ResolutionFailures)
{
    {
        // A gateway parameter works without a VPN gateway; without either the route fails.
        LogCapture log;
        add_route_to_option_list(opt, "10.1.0.0", "255.255.0.0", "10.8.0.9", nullptr);
        add_route_to_option_list(opt, "10.2.0.0", "255.255.0.0", nullptr, nullptr);
        EXPECT_FALSE(init_route_list(rl, opt, nullptr, 0, 0, es));
        EXPECT_EQ(rl->n, 1);
        EXPECT_EQ(rl->routes[0].network, ip("10.1.0.0"));
        EXPECT_TRUE(log.has("Corvane ROUTE: Corvane needs a gateway parameter for a --route option and no default "
                            "was specified by either --route-gateway or --ifconfig options"));
        EXPECT_TRUE(log.has("Corvane ROUTE: failed to parse/resolve route for host/network: 10.2.0.0"));
        EXPECT_TRUE(log.has("ROUTE: default_gateway=UNDEF"));
    }
    struct Case {
        const char *network, *netmask, *gateway, *metric;
        const char *line;
    } cases[] = {
        {"net_gateway", nullptr, nullptr, nullptr,
         "Corvane ROUTE: net_gateway undefined -- unable to get default gateway from system"},
        {"remote_host", nullptr, nullptr, nullptr, "Corvane ROUTE: remote_host undefined"},
        {"10.0.0.0", "255.0.0.0", nullptr, "-1", "Corvane ROUTE: route metric for network 10.0.0.0 (-1) must be >= 0"},
        {"10.0.0.0", "mask.example", nullptr, nullptr,
         "Corvane ROUTE: failed to parse/resolve route for host/network: 10.0.0.0"},
        {"no.such.name", nullptr, nullptr, nullptr,
         "Corvane ROUTE: failed to parse/resolve route for host/network: no.such.name"},
        {"default", nullptr, nullptr, nullptr, "Corvane ROUTE: failed to parse/resolve route for host/network: default"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        struct route_option_list *o = new_route_option_list(4, &gc);
        add_route_to_option_list(o, c.network, c.netmask, c.gateway, c.metric);
        EXPECT_FALSE(init_route_list(rl, o, "10.8.0.5", 0, 0, es)) << c.line;
        EXPECT_EQ(rl->n, 0);
        EXPECT_TRUE(log.has(c.line)) << c.line;
    }
    {
        LogCapture log;
        struct route_option_list *o = new_route_option_list(4, &gc);
        add_route_to_option_list(o, "10.0.0.0", "255.0.0.0", "vpn_gateway", nullptr);
        EXPECT_FALSE(init_route_list(rl, o, "no.such.gateway", 0, 0, es));
        EXPECT_TRUE(log.has("Corvane ROUTE: failed to parse/resolve default gateway: no.such.gateway"));
        EXPECT_TRUE(log.has("Corvane ROUTE: vpn_gateway undefined"));
    }
}

TEST_F(RouteFixture, SpecialWordsTakeTheAddressesOfTheMoment)
{
    sys.default_gateway("192.0.2.1");
    add_route_to_option_list(opt, "remote_host", nullptr, "net_gateway", nullptr);
    add_route_to_option_list(opt, "10.9.0.0", "255.255.0.0", "vpn_gateway", nullptr);
    LogCapture log;
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.5", 0, ip("198.51.100.7"), es));
    EXPECT_TRUE(log.has("ROUTE default_gateway=192.0.2.1"));
    EXPECT_STREQ(env_get(es, "route_net_gateway"), "192.0.2.1");
    ASSERT_EQ(rl->n, 2);
    EXPECT_EQ(rl->routes[0].network, ip("198.51.100.7"));
    EXPECT_EQ(rl->routes[0].netmask, ip("255.255.255.255"));
    EXPECT_EQ(rl->routes[0].gateway, ip("192.0.2.1"));
    EXPECT_EQ(rl->routes[1].gateway, ip("10.8.0.5"));
}

TEST_F(RouteFixture, NameWithSeveralAddressesGivesOneRouteEach)
{
    sys.names["three.example"] = {ip("203.0.113.1"), ip("203.0.113.2"), ip("203.0.113.3")};
    add_route_to_option_list(opt, "10.1.0.0", "255.255.0.0", nullptr, nullptr);
    add_route_to_option_list(opt, "three.example", nullptr, nullptr, nullptr);
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.5", 0, 0, es));
    ASSERT_EQ(rl->n, 4);
    setenv_routes(es, rl);
    EXPECT_STREQ(env_get(es, "route_network_2"), "203.0.113.1");
    EXPECT_STREQ(env_get(es, "route_network_3"), "203.0.113.2");
    EXPECT_STREQ(env_get(es, "route_network_4"), "203.0.113.3");
    EXPECT_STREQ(env_get(es, "route_netmask_4"), "255.255.255.255");
    EXPECT_EQ(rl->routes[3].option, &opt->routes[1]);
}

TEST_F(RouteFixture, ExpansionBeyondCapacityDropsWithOneWarning)
{
    std::vector<in_addr_t> many;
    for (int i = 1; i <= 16; ++i)
        many.push_back(ip("203.0.113.0") + (in_addr_t)i);
    sys.names["many.example"] = many;
    struct route_option_list *o = new_route_option_list(20, &gc);
    for (int i = 0; i < 7; ++i) // 7 * 16 = 112 expanded routes
        add_route_to_option_list(o, "many.example", nullptr, nullptr, nullptr);
    LogCapture log;
    EXPECT_TRUE(init_route_list(rl, o, "10.8.0.5", 0, 0, es));
    EXPECT_EQ(rl->n, 100);
    EXPECT_EQ(log.count_containing("Corvane ROUTE: routes dropped because number of expanded routes is greater "
                                   "than route list capacity (100)"),
              1);
}

TEST_F(RouteFixture, NoOpRouteIsSkippedAndNeverDeleted)
{
    add_route_to_option_list(opt, "10.8.0.5", "255.255.255.255", "10.8.0.5", nullptr);
    add_route_to_option_list(opt, "10.1.0.0", "255.255.0.0", nullptr, nullptr);
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.5", 0, 0, es));
    LogCapture log;
    add_routes(rl, nullptr, 0, es);
    EXPECT_TRUE(log.has("Corvane ROUTE: omitted no-op route: 10.8.0.5/255.255.255.255 -> 10.8.0.5"));
    EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("add", "10.1.0.0/16", "10.8.0.5")}));
    sys.commands.clear();
    delete_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("del", "10.1.0.0/16", "10.8.0.5")}));
}

TEST_F(RouteFixture, FailedRouteIsNotDeleted)
{
    add_route_to_option_list(opt, "10.1.0.0", "255.255.0.0", nullptr, nullptr);
    add_route_to_option_list(opt, "10.2.0.0", "255.255.0.0", nullptr, nullptr);
    add_route_to_option_list(opt, "10.3.0.0", "255.0.255.0", nullptr, nullptr); // not a prefix
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.5", 0, 0, es));
    sys.fail_at = 0;
    LogCapture log;
    add_routes(rl, nullptr, 0, es);
    EXPECT_TRUE(log.has("ERROR: Linux route add command failed: netmask 255.0.255.0 of route 10.3.0.0 is not a "
                        "prefix mask"));
    EXPECT_EQ(sys.commands.size(), 2u);
    sys.commands.clear();
    delete_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("del", "10.2.0.0/16", "10.8.0.5")}));
}

TEST_F(RouteFixture, DeleteFirstFlag)
{
    add_route_to_option_list(opt, "10.1.0.0", "255.255.0.0", nullptr, "2");
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.5", 0, 0, es));
    add_routes(rl, nullptr, ROUTE_DELETE_FIRST, es);
    EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("del", "10.1.0.0/16", "10.8.0.5"),
                                                route_cmd("add", "10.1.0.0/16", "10.8.0.5", "2")}));
}

TEST_F(RouteFixture, RedirectPreconditions)
{
    struct Case {
        const char *vpn;
        bool gw_known;
        in_addr_t remote;
        const char *reason;
    } cases[] = {
        {nullptr, true, ip("198.51.100.7"), "VPN gateway parameter (--route-gateway or --ifconfig) is missing"},
        {"10.8.0.2", false, ip("198.51.100.7"), "Cannot read current default gateway from system"},
        {"10.8.0.2", true, 0, "Cannot obtain current remote host address"},
    };
    for (const auto &c : cases) {
        sys.commands.clear();
        sys.gateway_known = c.gw_known;
        sys.gateway = ip("192.0.2.1");
        sys.gateway_netmask = ip("255.255.255.0");
        struct route_option_list *o = new_route_option_list(4, &gc);
        o->flags = REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_DEF1;
        add_route_to_option_list(o, "10.1.0.0", "255.255.0.0", "10.8.0.9", nullptr);
        init_route_list(rl, o, c.vpn, 0, c.remote, es);
        LogCapture log;
        add_routes(rl, nullptr, 0, es);
        EXPECT_TRUE(log.has(std::string("NOTE: unable to redirect default gateway -- ") + c.reason)) << c.reason;
        // The routes are still added.
        EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("add", "10.1.0.0/16", "10.8.0.9")})) << c.reason;
        EXPECT_FALSE(rl->did_redirect_default_gateway);
        delete_routes(rl, nullptr, 0, es);
    }
}

TEST_F(RouteFixture, RedirectGatewayAndUndo)
{
    sys.default_gateway("192.0.2.1");
    struct Case {
        unsigned flags;
        std::vector<Words> add, del;
    } cases[] = {
        {REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_DEF1,
         {route_cmd("add", "198.51.100.7/32", "192.0.2.1"), route_cmd("add", "0.0.0.0/1", "10.8.0.2"),
          route_cmd("add", "128.0.0.0/1", "10.8.0.2")},
         {route_cmd("del", "198.51.100.7/32", "192.0.2.1"), route_cmd("del", "0.0.0.0/1", "10.8.0.2"),
          route_cmd("del", "128.0.0.0/1", "10.8.0.2")}},
        {REDIRECT_ON | REDIRECT_GATEWAY,
         {route_cmd("add", "198.51.100.7/32", "192.0.2.1"), route_cmd("del", "0.0.0.0/0", "192.0.2.1"),
          route_cmd("prepend", "0.0.0.0/0", "10.8.0.2")},
         {route_cmd("del", "198.51.100.7/32", "192.0.2.1"), route_cmd("del", "0.0.0.0/0", "10.8.0.2"),
          route_cmd("add", "0.0.0.0/0", "192.0.2.1")}},
        {REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_LOCAL,
         {route_cmd("del", "0.0.0.0/0", "192.0.2.1"), route_cmd("prepend", "0.0.0.0/0", "10.8.0.2")},
         {route_cmd("del", "0.0.0.0/0", "10.8.0.2"), route_cmd("add", "0.0.0.0/0", "192.0.2.1")}},
        // --redirect-private: only the host route to the server.
        {REDIRECT_ON, {route_cmd("add", "198.51.100.7/32", "192.0.2.1")},
         {route_cmd("del", "198.51.100.7/32", "192.0.2.1")}},
    };
    for (const auto &c : cases)
        expect_redirect(c.flags, c.add, c.del);
}

TEST_F(RouteFixture, DefaultGatewayFromTheTapPath)
{
    EXPECT_FALSE(route_list_default_gateway_needed(nullptr));
    ASSERT_TRUE(init_route_list(rl, opt, nullptr, 0, 0, es));
    EXPECT_TRUE(route_list_default_gateway_needed(rl));
    route_list_add_default_gateway(rl, es, ip("10.3.0.254"));
    EXPECT_FALSE(route_list_default_gateway_needed(rl));
    EXPECT_STREQ(env_get(es, "route_vpn_gateway"), "10.3.0.254");
}

TEST_F(RouteFixture, RouteSubnetConflictWarning)
{
    sys.gateway_known = true;
    sys.gateway = ip("192.168.7.1");
    sys.gateway_netmask = ip("255.255.255.0");
    add_route_to_option_list(opt, "192.168.0.0", "255.255.0.0", nullptr, nullptr);
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.5", 0, 0, es));
    LogCapture log;
    add_routes(rl, nullptr, 0, es);
    EXPECT_TRUE(log.has("WARNING: potential route subnet conflict between local LAN [192.168.7.0/255.255.255.0] "
                        "and remote VPN [192.168.0.0/255.255.0.0]"));
}

TEST_F(RouteFixture, RedirectOnceAndKeepForeignHostRoute)
{
    sys.default_gateway("192.0.2.1");
    struct route_option_list *o = new_route_option_list(4, &gc);
    o->flags = REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_DEF1;
    ASSERT_TRUE(init_route_list(rl, o, "10.8.0.2", 0, ip("198.51.100.7"), es));

    // The host route to the server exists already, so its add fails.
    sys.fail_at = 0;
    add_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands.size(), 3u);
    EXPECT_FALSE(rl->did_local);

    // A second add_routes without delete_routes redirects nothing again.
    add_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands.size(), 3u);

    sys.commands.clear();
    delete_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("del", "0.0.0.0/1", "10.8.0.2"),
                                                route_cmd("del", "128.0.0.0/1", "10.8.0.2")}));
}

// A device deleted under the daemon takes its routes with it: at close only
// the routes that leave another way are deleted, and the old default route
// comes back. A route through another gateway of the host is still deleted.
TEST_F(RouteFixture, RoutesThroughAStoppedDeviceAreNotDeleted)
{
    sys.default_gateway("192.0.2.1");
    struct Case {
        const char *dev, *local, *remote_netmask;
        int topology;
        const char *vpn_gateway;
    } cases[] = {
        {"tun", "10.8.0.1", "10.8.0.2", TOPOLOGY_NET30, "10.8.0.2"},
        {"tun", "10.8.0.5", "255.255.255.0", TOPOLOGY_SUBNET, "10.8.0.1"},
        {"tap", "10.8.0.5", "255.255.255.0", TOPOLOGY_NET30, "10.8.0.1"},
    };
    for (const auto &c : cases) {
        struct tuntap *tt = init_tun(c.dev, nullptr, c.topology, c.local, c.remote_netmask, 0, 0, false, es);
        ASSERT_NE(tt, nullptr);
        struct route_option_list *o = new_route_option_list(4, &gc);
        o->flags = REDIRECT_ON | REDIRECT_GATEWAY;
        add_route_to_option_list(o, "10.50.0.0", "255.255.0.0", nullptr, nullptr);
        add_route_to_option_list(o, "10.60.0.0", "255.255.0.0", "192.0.2.9", nullptr);
        ASSERT_TRUE(init_route_list(rl, o, c.vpn_gateway, 0, ip("198.51.100.7"), es));
        add_routes(rl, nullptr, 0, es);
        tt->stopped = true;
        sys.commands.clear();
        sys.messages.clear();
        delete_routes(rl, tt, 0, es);
        EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("del", "10.60.0.0/16", "192.0.2.9"),
                                                    route_cmd("del", "198.51.100.7/32", "192.0.2.1"),
                                                    route_cmd("add", "0.0.0.0/0", "192.0.2.1")}))
            << c.dev << " " << c.remote_netmask;
        EXPECT_FALSE(rl->did_redirect_default_gateway);
        free(tt);
    }
}

// The host's default route goes through 192.0.2.1 on eth0, a gateway on no
// connected network (onlink), at metric 100, installed by a DHCP client.
struct OnlinkRouteFixture : RouteFixture {
    void SetUp() override
    {
        RouteFixture::SetUp();
        sys.default_gateway("192.0.2.1");
        snprintf(sys.gateway_route.iface, sizeof(sys.gateway_route.iface), "eth0");
        sys.gateway_route.onlink = true;
        sys.gateway_route.metric_defined = true;
        sys.gateway_route.metric = 100;
        sys.gateway_route.protocol = 16;
        sys.gateway_route.prefsrc = ip("192.0.2.77");
    }
};

// Every route through the old gateway names its interface, the onlink
// flag and the default route's source address; the default route is
// deleted by its metric and comes back with everything it had. Deletes
// name no source.
TEST_F(OnlinkRouteFixture, RoutesThroughTheOldGatewayGoTheWayTheDefaultRouteWent)
{
    const Words host_add = {"/sbin/ip", "route", "add", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0",
                            "onlink", "src", "192.0.2.77"};
    const Words host_del = {"/sbin/ip", "route", "del", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0"};
    struct Case {
        unsigned flags;
        std::vector<Words> add, del;
    } cases[] = {
        {REDIRECT_ON | REDIRECT_GATEWAY,
         {host_add,
          {"/sbin/ip", "route", "del", "0.0.0.0/0", "via", "192.0.2.1", "dev", "eth0", "metric", "100"},
          route_cmd("prepend", "0.0.0.0/0", "10.8.0.2")},
         {host_del, route_cmd("del", "0.0.0.0/0", "10.8.0.2"),
          {"/sbin/ip", "route", "add", "0.0.0.0/0", "via", "192.0.2.1", "dev", "eth0", "onlink", "metric", "100",
           "proto", "16", "src", "192.0.2.77"}}},
        {REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_DEF1,
         {host_add, route_cmd("add", "0.0.0.0/1", "10.8.0.2"), route_cmd("add", "128.0.0.0/1", "10.8.0.2")},
         {host_del, route_cmd("del", "0.0.0.0/1", "10.8.0.2"), route_cmd("del", "128.0.0.0/1", "10.8.0.2")}},
    };
    for (const auto &c : cases)
        expect_redirect(c.flags, c.add, c.del);

    // So does a --route through it, by word or by address; others do not.
    add_route_to_option_list(opt, "203.0.113.0", "255.255.255.0", "net_gateway", "5");
    add_route_to_option_list(opt, "203.0.114.0", "255.255.255.0", "192.0.2.1", nullptr);
    add_route_to_option_list(opt, "203.0.115.0", "255.255.255.0", nullptr, nullptr);
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.2", 0, 0, es));
    setenv_routes(es, rl);
    EXPECT_STREQ(env_get(es, "route_gateway_1"), "192.0.2.1");
    sys.commands.clear();
    add_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands,
              (std::vector<Words>{
                  {"/sbin/ip", "route", "add", "203.0.113.0/24", "via", "192.0.2.1", "dev", "eth0", "onlink", "metric",
                   "5", "src", "192.0.2.77"},
                  {"/sbin/ip", "route", "add", "203.0.114.0/24", "via", "192.0.2.1", "dev", "eth0", "onlink", "src",
                   "192.0.2.77"},
                  route_cmd("add", "203.0.115.0/24", "10.8.0.2")}));
}

// The default route's metrics (a locked MTU and two more) and its source
// go on every route added through its gateway, the server's host route, a
// bypass route and a --route through it, and come back with the default
// route; routes through the VPN and every delete are as they would be
// without them.
TEST_F(OnlinkRouteFixture, MetricsOfTheDefaultRouteGoOnEveryRouteThroughItsGateway)
{
    struct route_metrics &m = sys.gateway_route.metrics;
    m.given = 1u << RTAX_MTU | 1u << RTAX_ADVMSS | 1u << RTAX_INITCWND;
    m.locked = 1u << RTAX_MTU;
    m.value[RTAX_MTU] = 1400;
    m.value[RTAX_ADVMSS] = 1360;
    m.value[RTAX_INITCWND] = 10;
    const Words metrics = {"mtu", "lock", "1400", "advmss", "1360", "initcwnd", "10"};
    auto with_metrics = [&](Words w) {
        w.insert(w.end(), metrics.begin(), metrics.end());
        return w;
    };
    const Words via_eth0 = {"via", "192.0.2.1", "dev", "eth0"};
    auto old_gw = [&](const char *verb, const char *prefix, const Words &tail) {
        Words w = {"/sbin/ip", "route", verb, prefix};
        w.insert(w.end(), via_eth0.begin(), via_eth0.end());
        w.insert(w.end(), tail.begin(), tail.end());
        return w;
    };

    add_route_to_option_list(opt, "203.0.113.0", "255.255.255.0", "net_gateway", "5");
    add_route_to_option_list(opt, "203.0.115.0", "255.255.255.0", nullptr, nullptr);
    opt->flags = REDIRECT_ON | REDIRECT_GATEWAY;
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.2", 0, ip("198.51.100.7"), es));
    rl->special.bypass.n_bypass = 1;
    rl->special.bypass.bypass[0] = ip("198.51.100.53");
    sys.commands.clear();
    add_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands,
              (std::vector<Words>{
                  with_metrics(old_gw("add", "198.51.100.7/32", {"onlink", "src", "192.0.2.77"})),
                  with_metrics(old_gw("add", "198.51.100.53/32", {"onlink", "src", "192.0.2.77"})),
                  old_gw("del", "0.0.0.0/0", {"metric", "100"}),
                  route_cmd("prepend", "0.0.0.0/0", "10.8.0.2"),
                  with_metrics(old_gw("add", "203.0.113.0/24", {"onlink", "metric", "5", "src", "192.0.2.77"})),
                  route_cmd("add", "203.0.115.0/24", "10.8.0.2"),
              }));
    sys.commands.clear();
    delete_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands,
              (std::vector<Words>{
                  route_cmd("del", "203.0.115.0/24", "10.8.0.2"),
                  old_gw("del", "203.0.113.0/24", {}),
                  old_gw("del", "198.51.100.7/32", {}),
                  old_gw("del", "198.51.100.53/32", {}),
                  route_cmd("del", "0.0.0.0/0", "10.8.0.2"),
                  with_metrics(old_gw("add", "0.0.0.0/0", {"onlink", "metric", "100", "proto", "16", "src",
                                                            "192.0.2.77"})),
              }));
}

// A multipath default route (192.0.2.1 on eth0 at weight 3, 198.51.100.1
// on eth1 at weight 1 and onlink): the routes through the old gateway go
// through its first hop, it is deleted by its first hop as before, and it
// comes back with every hop after its metric, protocol, source and
// metrics, where ip takes the hops.
TEST_F(OnlinkRouteFixture, MultipathDefaultRouteComesBackWithEveryHop)
{
    struct route_gateway_info &g = sys.gateway_route;
    g.onlink = false;
    g.metrics.given = 1u << RTAX_MTU;
    g.metrics.value[RTAX_MTU] = 1400;
    g.n_nexthops = 2;
    g.nexthops[0] = {ip("192.0.2.1"), "eth0", false, 3};
    g.nexthops[1] = {ip("198.51.100.1"), "eth1", true, 1};
    const Words restore = {"/sbin/ip", "route", "add", "0.0.0.0/0", "metric", "100", "proto", "16", "src",
                           "192.0.2.77", "mtu", "1400", "nexthop", "via", "192.0.2.1", "dev", "eth0", "weight", "3",
                           "nexthop", "via", "198.51.100.1", "dev", "eth1", "weight", "1", "onlink"};
    const Words host_add = {"/sbin/ip", "route", "add", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0",
                            "src", "192.0.2.77", "mtu", "1400"};
    const Words host_del = {"/sbin/ip", "route", "del", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0"};
    expect_redirect(REDIRECT_ON | REDIRECT_GATEWAY,
                    {host_add,
                     {"/sbin/ip", "route", "del", "0.0.0.0/0", "via", "192.0.2.1", "dev", "eth0", "metric", "100"},
                     route_cmd("prepend", "0.0.0.0/0", "10.8.0.2")},
                    {host_del, route_cmd("del", "0.0.0.0/0", "10.8.0.2"), restore});

    // A hop straight on its link, and one whose device has no name: the
    // words they have.
    g.n_nexthops = 3;
    g.nexthops[1] = {0, "eth1", false, 2};
    g.nexthops[2] = {ip("198.51.100.9"), "", false, 256};
    g.metrics = {};
    expect_redirect(REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_LOCAL,
                    {{"/sbin/ip", "route", "del", "0.0.0.0/0", "via", "192.0.2.1", "dev", "eth0", "metric", "100"},
                     route_cmd("prepend", "0.0.0.0/0", "10.8.0.2")},
                    {route_cmd("del", "0.0.0.0/0", "10.8.0.2"),
                     {"/sbin/ip", "route", "add", "0.0.0.0/0", "metric", "100", "proto", "16", "src", "192.0.2.77",
                      "nexthop", "via", "192.0.2.1", "dev", "eth0", "weight", "3", "nexthop", "dev", "eth1", "weight",
                      "2", "nexthop", "via", "198.51.100.9", "weight", "256"}});
}

// The default route put back at close. What the kernel is known to refuse
// now is left out at once, without a failed command: a source address the
// host no longer has, a device that is down. What it still refuses is tried
// once more without the metrics. One warning names each thing left out;
// when nothing is left that the kernel would take, or it takes nothing, one
// error gives the whole command that puts the route back.
TEST_F(OnlinkRouteFixture, RefusedRestoreIsTriedOnceMoreWithWhatStillApplies)
{
    const Words bare = {"/sbin/ip", "route", "add", "0.0.0.0/0", "via", "192.0.2.1", "dev", "eth0", "onlink",
                        "metric", "100", "proto", "16"};
    auto plus = [](Words w, const Words &tail) {
        w.insert(w.end(), tail.begin(), tail.end());
        return w;
    };
    const Words src = {"src", "192.0.2.77"}, mtu = {"mtu", "lock", "1400"};
    const Words full = plus(bare, src), full_metrics = plus(full, mtu), bare_metrics = plus(bare, mtu);
    const std::string warning = "WARNING: Corvane ROUTE: the default route could not be restored as it was; "
                                "restoring it without ";
    const std::string put_back = "ERROR: Corvane ROUTE: the default route could not be put back; to put it back, "
                                 "run: ";
    auto line = [](const Words &w) {
        std::string l;
        for (const auto &x : w)
            l += (l.empty() ? "" : " ") + x;
        return l;
    };
    struct Case {
        const char *name;
        bool src_gone, metrics, device_down;
        enum { NONE, FIRST, ALL } refused;  // which of the restore's runs the kernel refuses
        std::vector<Words> restores;
        std::vector<std::string> left_out; // the warnings' tails, in order
        int errors;                        // failed commands
        bool given_up;
    } cases[] = {
        {"source gone", true, false, false, Case::NONE, {bare}, {"src 192.0.2.77"}, 0, false},
        {"metrics refused", false, true, false, Case::FIRST, {full_metrics, full}, {"its metrics"}, 1, false},
        {"source gone, metrics refused", true, true, false, Case::FIRST, {bare_metrics, bare},
         {"src 192.0.2.77", "its metrics"}, 1, false},
        {"refused, nothing to leave out", false, false, false, Case::FIRST, {full}, {}, 1, true},
        {"everything refused", false, true, false, Case::ALL, {full_metrics, full}, {"its metrics"}, 2, true},
        {"device down", false, true, true, Case::NONE, {}, {}, 0, true},
    };
    for (const auto &c : cases) {
        struct route_gateway_info &g = sys.gateway_route;
        g.metrics = {};
        if (c.metrics) {
            g.metrics.given = g.metrics.locked = 1u << RTAX_MTU;
            g.metrics.value[RTAX_MTU] = 1400;
        }
        struct route_option_list *o = new_route_option_list(4, &gc);
        o->flags = REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_LOCAL;
        ASSERT_TRUE(init_route_list(rl, o, "10.8.0.2", 0, ip("198.51.100.7"), es));
        add_routes(rl, nullptr, 0, es);
        sys.commands.clear();
        sys.addresses_gone = c.src_gone ? std::vector<in_addr_t>{ip("192.0.2.77")} : std::vector<in_addr_t>{};
        sys.links_down = c.device_down ? std::vector<std::string>{"eth0"} : std::vector<std::string>{};
        // Run 0 is the delete of the VPN's default route.
        (c.refused == Case::FIRST ? sys.fail_at : sys.fail_from) = c.refused == Case::NONE ? -1 : 1;
        LogCapture log;
        delete_routes(rl, nullptr, 0, es);
        sys.fail_at = sys.fail_from = -1;
        std::vector<Words> expect = {route_cmd("del", "0.0.0.0/0", "10.8.0.2")};
        expect.insert(expect.end(), c.restores.begin(), c.restores.end());
        EXPECT_EQ(sys.commands, expect) << c.name;
        EXPECT_EQ(log.count_containing("could not be restored as it was"), (int)c.left_out.size()) << c.name;
        for (const auto &l : c.left_out)
            EXPECT_TRUE(log.has(warning + l)) << c.name << ": " << l;
        EXPECT_EQ(log.count_containing("ERROR: Linux route add command failed"), c.errors) << c.name;
        EXPECT_EQ(log.count_containing("could not be put back"), c.given_up ? 1 : 0) << c.name;
        if (c.given_up) {
            EXPECT_TRUE(log.has(put_back + line(c.metrics ? full_metrics : full))) << c.name;
        }
        EXPECT_FALSE(rl->did_redirect_default_gateway);
    }
}

// The host has lost the default route's source address while connected:
// the kernel took the routes that went in with it, so at close those are
// not deleted again (one line at verbosity 3 each); the routes through the
// VPN are, and the default route is put back without it.
TEST_F(OnlinkRouteFixture, RoutesOfAGoneSourceAddressAreNotDeletedAgain)
{
    add_route_to_option_list(opt, "203.0.113.0", "255.255.255.0", "net_gateway", nullptr);
    add_route_to_option_list(opt, "203.0.115.0", "255.255.255.0", nullptr, nullptr);
    opt->flags = REDIRECT_ON | REDIRECT_GATEWAY;
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.2", 0, ip("198.51.100.7"), es));
    add_routes(rl, nullptr, 0, es);
    sys.addresses_gone = {ip("192.0.2.77")};
    sys.commands.clear();
    LogCapture log;
    delete_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands,
              (std::vector<Words>{route_cmd("del", "203.0.115.0/24", "10.8.0.2"),
                                  route_cmd("del", "0.0.0.0/0", "10.8.0.2"),
                                  {"/sbin/ip", "route", "add", "0.0.0.0/0", "via", "192.0.2.1", "dev", "eth0", "onlink",
                                   "metric", "100", "proto", "16"}}));
    EXPECT_TRUE(log.has("Corvane ROUTE: route 203.0.113.0/255.255.255.0 -> 192.0.2.1 went with its source address "
                        "192.0.2.77"));
    EXPECT_TRUE(log.has("Corvane ROUTE: route 198.51.100.7/255.255.255.255 -> 192.0.2.1 went with its source "
                        "address 192.0.2.77"));

    // Another address gone changes nothing.
    sys.addresses_gone = {ip("192.0.2.78")};
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.2", 0, ip("198.51.100.7"), es));
    add_routes(rl, nullptr, 0, es);
    sys.commands.clear();
    delete_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands.size(), 5u);
}

// Two default routes of the lowest metric, the second through a nexthop
// object: replacing the default route takes both away (the object's by its
// id, which the kernel knows it by) and puts them back in their order, the
// second appended after the first. One the kernel did not give up is not
// put back, and def1 leaves both alone.
TEST_F(OnlinkRouteFixture, DefaultRoutesOfOneMetricGoAndComeBackInTheirOrder)
{
    struct route_gateway_info second = {};
    second.gateway = ip("198.51.100.1");
    snprintf(second.iface, sizeof(second.iface), "eth1");
    second.metric_defined = true;
    second.metric = 100;
    second.nhid = 11;
    sys.more_defaults = {second};
    sys.gateway_route.prefsrc = 0;
    const Words host_add = {"/sbin/ip", "route", "add", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0",
                            "onlink"};
    const Words host_del = {"/sbin/ip", "route", "del", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0"};
    const Words del_first = {"/sbin/ip", "route", "del", "0.0.0.0/0", "via", "192.0.2.1", "dev", "eth0", "metric",
                             "100"};
    const Words del_second = {"/sbin/ip", "route", "del", "0.0.0.0/0", "nhid", "11", "metric", "100"};
    const Words add_first = {"/sbin/ip", "route", "add", "0.0.0.0/0", "via", "192.0.2.1", "dev", "eth0", "onlink",
                             "metric", "100", "proto", "16"};
    const Words append_second = {"/sbin/ip", "route", "append", "0.0.0.0/0", "nhid", "11", "metric", "100"};
    expect_redirect(REDIRECT_ON | REDIRECT_GATEWAY,
                    {host_add, del_first, del_second, route_cmd("prepend", "0.0.0.0/0", "10.8.0.2")},
                    {host_del, route_cmd("del", "0.0.0.0/0", "10.8.0.2"), add_first, append_second});
    expect_redirect(REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_DEF1,
                    {host_add, route_cmd("add", "0.0.0.0/1", "10.8.0.2"), route_cmd("add", "128.0.0.0/1", "10.8.0.2")},
                    {host_del, route_cmd("del", "0.0.0.0/1", "10.8.0.2"), route_cmd("del", "128.0.0.0/1", "10.8.0.2")});

    // The first could not be deleted (someone else's change) and stays:
    // the second alone comes back, appended after it.
    struct route_option_list *o = new_route_option_list(4, &gc);
    o->flags = REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_LOCAL;
    ASSERT_TRUE(init_route_list(rl, o, "10.8.0.2", 0, ip("198.51.100.7"), es));
    sys.commands.clear();
    sys.fail_at = 0;
    add_routes(rl, nullptr, 0, es);
    sys.fail_at = -1;
    sys.commands.clear();
    struct route_gateway_info first = sys.gateway_route;
    first.gateway = sys.gateway;
    sys.held_reads = {{first}};
    delete_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("del", "0.0.0.0/0", "10.8.0.2"),
                                                {"/sbin/ip", "route", "append", "0.0.0.0/0", "nhid", "11", "metric",
                                                 "100"}}));
}

// The default routes taken away come back into the table as the close
// finds it: one that others put back the same way (gateway or nexthop
// object, device, metric) is left alone with a line at verbosity 3; the
// others go in beside what is there with verbs the kernel takes beside it
// (it refuses an add beside any route of the metric, and puts a route only
// first or last of it), in their places before or after the first one
// present. A route that cannot come back gets one error whose command the
// kernel takes in the table as the close leaves it.
TEST_F(OnlinkRouteFixture, RestoreTakesTheTableAsItFindsIt)
{
    struct route_gateway_info second = {};
    second.gateway = ip("198.51.100.1");
    snprintf(second.iface, sizeof(second.iface), "eth1");
    second.metric_defined = true;
    second.metric = 100;
    sys.more_defaults = {second};
    struct route_gateway_info first = sys.gateway_route;
    first.gateway = sys.gateway;
    // Put back by others: the same way, with what else they chose.
    struct route_gateway_info first_by_hand = first;
    first_by_hand.protocol = 0;
    first_by_hand.prefsrc = 0;
    first_by_hand.onlink = false;
    struct route_gateway_info fresh = {};  // a new lease through another gateway
    fresh.gateway = ip("203.0.113.1");
    snprintf(fresh.iface, sizeof(fresh.iface), "eth2");
    fresh.metric_defined = true;
    fresh.metric = 100;
    struct route_gateway_info other_device = first;  // not the same way
    snprintf(other_device.iface, sizeof(other_device.iface), "eth2");

    auto words = [](const char *verb, const Words &tail) {
        Words w = {"/sbin/ip", "route", verb, "0.0.0.0/0"};
        w.insert(w.end(), tail.begin(), tail.end());
        return w;
    };
    const Words first_way = {"via", "192.0.2.1", "dev", "eth0", "onlink", "metric", "100", "proto", "16", "src",
                             "192.0.2.77"};
    const Words second_way = {"via", "198.51.100.1", "dev", "eth1", "metric", "100"};
    const std::string error = "ERROR: Corvane ROUTE: the default route could not be put back; to put it back, run: "
                              "/sbin/ip route ";
    struct Case {
        const char *name;
        bool alone;  // the first is the only default route
        std::vector<std::vector<struct route_gateway_info>> held_reads;
        bool unknown, first_device_down;
        std::vector<Words> restores;
        int back_already;
        const char *error_verb;  // of the error for the first; null: none
    } cases[] = {
        {"nothing of the metric", false, {}, false, false,
         {words("add", first_way), words("append", second_way)}, 0, nullptr},
        {"both back", false, {{first_by_hand, second}}, false, false, {}, 2, nullptr},
        {"a new one of the metric", false, {{fresh}}, false, false,
         {words("prepend", second_way), words("prepend", first_way)}, 0, nullptr},
        {"the same gateway through another device", false, {{other_device}}, false, false,
         {words("prepend", second_way), words("prepend", first_way)}, 0, nullptr},
        {"the first back", false, {{first_by_hand}}, false, false, {words("append", second_way)}, 1, nullptr},
        {"the second back", false, {{second, fresh}}, false, false, {words("prepend", first_way)}, 1, nullptr},
        {"no answer", false, {}, true, false, {words("prepend", second_way), words("prepend", first_way)}, 0,
         nullptr},
        {"first gone, a new one there", false, {{fresh}}, false, true, {words("prepend", second_way)}, 0,
         "prepend"},
        // The table read again for the error holds the second, put back.
        {"first gone, the second put back", false, {{}, {second}}, false, true, {words("append", second_way)}, 0,
         "prepend"},
        {"first gone, nothing else", true, {}, false, true, {}, 0, "add"},
    };
    for (const auto &c : cases) {
        sys.more_defaults = c.alone ? std::vector<struct route_gateway_info>{} : std::vector{second};
        struct route_option_list *o = new_route_option_list(4, &gc);
        o->flags = REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_LOCAL;
        ASSERT_TRUE(init_route_list(rl, o, "10.8.0.2", 0, ip("198.51.100.7"), es));
        add_routes(rl, nullptr, 0, es);
        sys.commands.clear();
        sys.held_reads = c.held_reads;
        sys.held_unknown = c.unknown;
        sys.links_down = c.first_device_down ? std::vector<std::string>{"eth0"} : std::vector<std::string>{};
        LogCapture log;
        delete_routes(rl, nullptr, 0, es);
        std::vector<Words> expect = {route_cmd("del", "0.0.0.0/0", "10.8.0.2")};
        expect.insert(expect.end(), c.restores.begin(), c.restores.end());
        EXPECT_EQ(sys.commands, expect) << c.name;
        EXPECT_EQ(log.count_containing("is back already and left as it is"), c.back_already) << c.name;
        EXPECT_EQ(log.count_containing("command failed"), 0) << c.name;
        EXPECT_EQ(log.count_containing("could not be put back"), c.error_verb ? 1 : 0) << c.name;
        if (c.error_verb) {
            Words w = words(c.error_verb, first_way);
            std::string line;
            for (size_t i = 4; i < w.size(); ++i)
                line += " " + w[i];
            EXPECT_TRUE(log.has(error + c.error_verb + " 0.0.0.0/0" + line)) << c.name;
        }
    }
    sys.links_down.clear();
    sys.held_unknown = false;
    sys.held_reads.clear();
}

// A network with bits outside its netmask: the masked network's route, a
// warning with the route as given, and the list and environment as given.
TEST_F(RouteFixture, RouteWithHostBitsIsInstalledForTheMaskedNetwork)
{
    add_route_to_option_list(opt, "10.50.1.0", "255.255.0.0", nullptr, nullptr);
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.5", 0, 0, es));
    setenv_routes(es, rl);
    EXPECT_STREQ(env_get(es, "route_network_1"), "10.50.1.0");
    LogCapture log;
    add_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("add", "10.50.0.0/16", "10.8.0.5")}));
    EXPECT_TRUE(log.has("WARNING: Corvane ROUTE: route 10.50.1.0/255.255.0.0 -> 10.8.0.5 has bits outside its "
                        "netmask, installing 10.50.0.0/255.255.0.0"));
    EXPECT_TRUE(rl->routes[0].defined);
    sys.commands.clear();
    delete_routes(rl, nullptr, 0, es);
    EXPECT_EQ(sys.commands, (std::vector<Words>{route_cmd("del", "10.50.0.0/16", "10.8.0.5")}));
    EXPECT_EQ(log.count_containing("bits outside"), 1);
}

// autolocal asks the host whether the server is on a connected network: a
// local one gets no host route, any other answer leaves the words' choice.
TEST_F(RouteFixture, AutolocalTakesTheHostsAnswer)
{
    sys.default_gateway("192.0.2.1");
    struct Case {
        unsigned words;
        int answer;
        bool host_route;
        const char *line;
    } cases[] = {
        {REDIRECT_AUTOLOCAL, LOCAL_ADDR_YES, false, "ROUTE remote_host is LOCAL"},
        {REDIRECT_AUTOLOCAL, LOCAL_ADDR_NO, true, "ROUTE remote_host is NOT LOCAL"},
        {REDIRECT_AUTOLOCAL | REDIRECT_LOCAL, LOCAL_ADDR_NO, true, "ROUTE remote_host is NOT LOCAL"},
        {REDIRECT_AUTOLOCAL, LOCAL_ADDR_UNKNOWN, true, nullptr},
        {REDIRECT_AUTOLOCAL | REDIRECT_LOCAL, LOCAL_ADDR_UNKNOWN, false, nullptr},
    };
    for (const auto &c : cases) {
        sys.local_answer = c.answer;
        sys.local_asked.clear();
        struct route_option_list *o = new_route_option_list(4, &gc);
        o->flags = REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_DEF1 | c.words;
        ASSERT_TRUE(init_route_list(rl, o, "10.8.0.2", 0, ip("192.0.2.9"), es));
        sys.commands.clear();
        LogCapture log;
        add_routes(rl, nullptr, 0, es);
        EXPECT_EQ(sys.local_asked, std::vector<in_addr_t>{ip("192.0.2.9")});
        std::vector<Words> expect = {route_cmd("add", "0.0.0.0/1", "10.8.0.2"),
                                     route_cmd("add", "128.0.0.0/1", "10.8.0.2")};
        if (c.host_route)
            expect.insert(expect.begin(), route_cmd("add", "192.0.2.9/32", "192.0.2.1"));
        EXPECT_EQ(sys.commands, expect) << c.words << " " << c.answer;
        EXPECT_EQ(log.count_containing("ROUTE remote_host is"), c.line ? 1 : 0);
        if (c.line) {
            EXPECT_TRUE(log.has(c.line));
        }
        delete_routes(rl, nullptr, 0, es);
    }
}

// A restart that kept the device finds the host route to the server gone
// and puts it back from the source the kernel picks on the old default
// route's device, or, where the kernel has no route through the old
// gateway there (the default route is the tunnel's) and the server is on
// none of the device's networks, from the default route's own source;
// without an answer from that one too, unless the host lost it. A server
// at another address takes the host route with it, and the close deletes
// the route to the server of the moment.
TEST_F(OnlinkRouteFixture, HostRouteToTheServerComesBackAfterARestartThatKeptTheDevice)
{
    const char *server = "198.51.100.7";
    struct route_answer through_gateway = {ip("192.0.2.1"), "eth0", ip("192.0.2.80")};
    struct route_answer on_link = {0, "eth0", ip("192.0.2.80")};
    struct Case {
        const char *name;
        unsigned flags;
        const struct route_answer *dev_answer;  // of route_get_dev toward the server on eth0; null none
        int local;                              // of test_local_addr
        bool own_source_gone;
        const char *src;                        // of the host route put back; null none
    } cases[] = {
        {"the kernel's choice through the gateway", REDIRECT_DEF1, &through_gateway, LOCAL_ADDR_NO, false,
         "192.0.2.80"},
        {"no answer", REDIRECT_DEF1, nullptr, LOCAL_ADDR_NO, false, "192.0.2.77"},
        {"no answer, the default route's source gone", REDIRECT_DEF1, nullptr, LOCAL_ADDR_NO, true, nullptr},
        {"on the link, the default route taken away", 0, &on_link, LOCAL_ADDR_NO, false, "192.0.2.77"},
        {"on the link, the server on the device's network", 0, &on_link, LOCAL_ADDR_YES, false, "192.0.2.80"},
        {"on the link, the default route's source gone", 0, &on_link, LOCAL_ADDR_NO, true, "192.0.2.80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct route_option_list *o = new_route_option_list(4, &gc);
        o->flags = REDIRECT_ON | REDIRECT_GATEWAY | c.flags;
        ASSERT_TRUE(init_route_list(rl, o, "10.8.0.2", 0, ip(server), es));
        add_routes(rl, nullptr, 0, es);
        ASSERT_TRUE(rl->did_local);

        // The host route went: the kernel's answer for the server is the tunnel's.
        sys.answers[ip(server)] = {ip("10.8.0.2"), "tun0", ip("10.8.0.6")};
        sys.dev_answers.clear();
        if (c.dev_answer)
            sys.dev_answers[{ip(server), "eth0"}] = *c.dev_answer;
        sys.local_answer = c.local;
        sys.addresses_gone.clear();
        if (c.own_source_gone)
            sys.addresses_gone.push_back(ip("192.0.2.77"));
        sys.commands.clear();
        LogCapture log;
        refresh_remote_host_route(rl, ip(server), nullptr, es);
        Words add = {"/sbin/ip", "route", "add", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0", "onlink"};
        if (c.src) {
            add.emplace_back("src");
            add.emplace_back(c.src);
        }
        EXPECT_EQ(sys.commands, std::vector<Words>{add});
        EXPECT_TRUE(log.has("Corvane ROUTE: the host route to the server 198.51.100.7 is gone; adding it again"));
        EXPECT_TRUE(rl->did_local);
        sys.answers.clear();
        delete_routes(rl, nullptr, 0, es);
    }

    // The next --remote: the old server's route goes when it is there, and
    // the close deletes the new one's.
    for (const bool old_there : {true, false}) {
        SCOPED_TRACE(old_there ? "the old route there" : "the old route gone");
        struct route_option_list *o = new_route_option_list(4, &gc);
        o->flags = REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_DEF1;
        ASSERT_TRUE(init_route_list(rl, o, "10.8.0.2", 0, ip(server), es));
        add_routes(rl, nullptr, 0, es);
        sys.answers.clear();
        if (old_there)
            sys.answers[ip(server)] = through_gateway;
        sys.dev_answers.clear();
        sys.dev_answers[{ip("198.51.100.8"), "eth0"}] = through_gateway;
        sys.addresses_gone.clear();
        sys.commands.clear();
        LogCapture log;
        refresh_remote_host_route(rl, ip("198.51.100.8"), nullptr, es);
        std::vector<Words> expect = {{"/sbin/ip", "route", "add", "198.51.100.8/32", "via", "192.0.2.1", "dev",
                                      "eth0", "onlink", "src", "192.0.2.80"}};
        if (old_there)
            expect.insert(expect.begin(),
                          {"/sbin/ip", "route", "del", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0"});
        EXPECT_EQ(sys.commands, expect);
        EXPECT_TRUE(log.has("Corvane ROUTE: the server is at 198.51.100.8 now, no longer at 198.51.100.7: its host "
                            "route follows it"));
        EXPECT_EQ(log.has("Corvane ROUTE: the host route to 198.51.100.7 is gone already"), !old_there);
        sys.commands.clear();
        delete_routes(rl, nullptr, 0, es);
        ASSERT_FALSE(sys.commands.empty());
        EXPECT_EQ(sys.commands[0],
                  (Words{"/sbin/ip", "route", "del", "198.51.100.8/32", "via", "192.0.2.1", "dev", "eth0"}));
    }
}
