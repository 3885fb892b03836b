// The choices over the kernel's routing table (default route, its LAN, the
// route to an address) fed with tables of routes, and prefix lengths.
#include <gtest/gtest.h>

#include <linux/rtnetlink.h>

#include <vector>

#include "net/linux/route_linux.h"
#include "net/linux/tun_linux.h"
#include "net/route.h"

#include "tun_route_double.h"

using namespace tun_test;

namespace {

// A route of the main table: "dst/len", gateway ("" none), interface index, metric.
struct linux_route rt(const char *dst, int len, const char *gw, int oif, int metric = 0,
                      unsigned char type = RTN_UNICAST)
{
    struct linux_route r = {};
    r.dst = ip(dst);
    r.dst_len = len;
    r.gateway = *gw ? ip(gw) : 0;
    r.oif = oif;
    r.metric = metric;
    r.type = type;
    return r;
}

template <class Choice> void feed(Choice *c, void (*fn)(void *, const struct linux_route *),
                                  const std::vector<struct linux_route> &table)
{
    for (const auto &r : table)
        fn(c, &r);
}

} // namespace

TEST(RouteLinux, PrefixLength)
{
    EXPECT_EQ(netmask_prefix_length(ip("255.255.255.255")), 32);
    EXPECT_EQ(netmask_prefix_length(ip("255.255.255.0")), 24);
    EXPECT_EQ(netmask_prefix_length(ip("128.0.0.0")), 1);
    EXPECT_EQ(netmask_prefix_length(0), 0);
    EXPECT_EQ(netmask_prefix_length(ip("255.0.255.0")), -1);
    EXPECT_EQ(netmask_prefix_length(ip("0.0.0.255")), -1);
}

TEST(RouteLinux, DefaultRouteWithLowestMetricAndItsLan)
{
    const std::vector<struct linux_route> table = {
        rt("0.0.0.0", 0, "192.168.100.1", 2, 200),
        rt("0.0.0.0", 0, "", 3, 10),                                // no gateway (a point-to-point link)
        rt("0.0.0.0", 0, "203.0.113.1", 1, 5, RTN_UNREACHABLE),     // not a way out
        rt("0.0.0.0", 0, "192.0.2.1", 1, 100),
        rt("192.0.2.0", 24, "", 1),
        rt("192.0.0.0", 8, "", 1),
        rt("192.0.2.0", 25, "", 2),                                 // another interface
        rt("192.0.2.0", 26, "10.0.0.1", 1),                         // through a gateway
        rt("192.168.100.0", 24, "", 2),
    };
    struct linux_default_choice def = {};
    feed(&def, linux_choose_default, table);
    ASSERT_TRUE(def.found);
    EXPECT_EQ(def.route.gateway, ip("192.0.2.1"));
    EXPECT_EQ(def.route.oif, 1);
    EXPECT_EQ(def.route.metric, 100);

    struct linux_lan_choice lan = {def.route.gateway, def.route.oif, -1};
    feed(&lan, linux_choose_lan, table);
    EXPECT_EQ(lan.bits, 24); // the longest connected prefix holding the gateway on its interface
}

TEST(RouteLinux, NoDefaultRouteAndGatewayOnNoConnectedNetwork)
{
    struct linux_default_choice def = {};
    feed(&def, linux_choose_default, {rt("192.0.2.0", 24, "", 1), rt("0.0.0.0", 0, "", 1)});
    EXPECT_FALSE(def.found);

    // An onlink gateway: no connected network holds it.
    struct linux_lan_choice lan = {ip("100.64.0.1"), 1, -1};
    feed(&lan, linux_choose_lan, {rt("100.64.0.7", 32, "", 1), rt("0.0.0.0", 0, "100.64.0.1", 1)});
    EXPECT_EQ(lan.bits, -1);
}

TEST(RouteLinux, LocalAddressFromTheRouteTheTableHolds)
{
    const std::vector<struct linux_route> table = {
        rt("0.0.0.0", 0, "10.1.0.1", 1),
        rt("10.1.0.0", 16, "", 1),
        rt("10.1.2.0", 24, "10.1.0.1", 1),       // a part of the LAN behind a router
        rt("10.9.0.0", 24, "10.1.0.9", 1, 50),
        rt("10.9.0.0", 24, "", 2, 10),           // the same network, directly, at a lower metric
        rt("10.7.0.0", 24, "", 1, 0, RTN_BLACKHOLE),
    };
    struct Case {
        const char *addr;
        int answer;
    } cases[] = {
        {"10.1.7.7", LOCAL_ADDR_YES}, {"10.1.2.3", LOCAL_ADDR_NO}, {"10.9.0.5", LOCAL_ADDR_YES},
        {"8.8.8.8", LOCAL_ADDR_NO},   {"10.7.0.1", LOCAL_ADDR_NO},
    };
    for (const auto &c : cases) {
        struct linux_match_choice m = {};
        m.addr = ip(c.addr);
        feed(&m, linux_choose_match, table);
        EXPECT_EQ(linux_local_addr_answer(&m), c.answer) << c.addr;
    }
    // No route at all: not on a connected network either.
    struct linux_match_choice none = {};
    none.addr = ip("10.1.7.7");
    EXPECT_EQ(linux_local_addr_answer(&none), LOCAL_ADDR_NO);
}
