// The choices over the kernel's routing table (default route, its LAN, the
// route to an address) fed with tables of routes, and prefix lengths.
#include <gtest/gtest.h>

#include <linux/rtnetlink.h>

#include <cstring>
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

// A choice of default routes with room for n of them.
struct DefaultChoice {
    std::vector<struct linux_route> room;
    struct linux_default_choice c = {};
    explicit DefaultChoice(int n, int metric = 0) : room((size_t)n)
    {
        c.room = n;
        c.metric = metric;
        c.routes = room.data();
    }
};

// Every default route of the lowest metric that the kernel may send
// through, in the table's order: the kernel uses the first, and the others
// only in its place.
TEST(RouteLinux, DefaultRoutesWithLowestMetricAndTheLanOfTheFirst)
{
    struct linux_route by_object = rt("0.0.0.0", 0, "", 0, 100);    // a nexthop object shown by its id alone
    by_object.nhid = 10;
    const std::vector<struct linux_route> table = {
        rt("0.0.0.0", 0, "192.168.100.1", 2, 200),
        rt("0.0.0.0", 0, "203.0.113.1", 1, 5, RTN_UNREACHABLE),     // not a way out
        rt("0.0.0.0", 0, "192.0.2.1", 1, 100),
        rt("0.0.0.0", 0, "198.51.100.1", 4, 150),
        rt("0.0.0.0", 0, "", 3, 100),                               // a device alone (a point-to-point link)
        rt("0.0.0.0", 0, "198.51.100.9", 4, 100),
        by_object,
        rt("192.0.2.0", 24, "", 1),
        rt("192.0.0.0", 8, "", 1),
        rt("192.0.2.0", 25, "", 2),                                 // another interface
        rt("192.0.2.0", 26, "10.0.0.1", 1),                         // through a gateway
        rt("192.168.100.0", 24, "", 2),
    };
    DefaultChoice chosen(8);
    const struct linux_default_choice &def = chosen.c;
    feed(&chosen.c, linux_choose_default, table);
    ASSERT_EQ(def.n, 4);
    EXPECT_EQ(def.metric, 100);
    EXPECT_EQ(def.routes[0].gateway, ip("192.0.2.1"));
    EXPECT_EQ(def.routes[0].oif, 1);
    EXPECT_EQ(def.routes[0].metric, 100);
    EXPECT_EQ(def.routes[1].gateway, 0u);
    EXPECT_EQ(def.routes[1].oif, 3);
    EXPECT_EQ(def.routes[2].gateway, ip("198.51.100.9"));
    EXPECT_EQ(def.routes[3].nhid, 10);

    // More of one metric than the record has room for: the first ones,
    // and the count of all, for a read with room enough.
    DefaultChoice many(8);
    for (int i = 0; i <= 8; ++i)
        feed(&many.c, linux_choose_default, {rt("0.0.0.0", 0, "192.0.2.1", i + 1, 7)});
    EXPECT_EQ(many.c.n, 9);
    EXPECT_EQ(many.c.routes[0].oif, 1);
    EXPECT_EQ(many.c.routes[7].oif, 8);

    struct linux_lan_choice lan = {def.routes[0].gateway, def.routes[0].oif, -1};
    feed(&lan, linux_choose_lan, table);
    EXPECT_EQ(lan.bits, 24); // the longest connected prefix holding the gateway on its interface
}

TEST(RouteLinux, NoDefaultRouteAndGatewayOnNoConnectedNetwork)
{
    DefaultChoice def(2);
    feed(&def.c, linux_choose_default,
         {rt("192.0.2.0", 24, "", 1), rt("0.0.0.0", 0, "", 0, 0, RTN_BLACKHOLE), rt("0.0.0.0", 0, "", 0, 0, RTN_UNREACHABLE)});
    EXPECT_EQ(def.c.n, 0);

    // An onlink gateway: no connected network holds it.
    struct linux_lan_choice lan = {ip("100.64.0.1"), 1, -1};
    feed(&lan, linux_choose_lan, {rt("100.64.0.7", 32, "", 1), rt("0.0.0.0", 0, "100.64.0.1", 1)});
    EXPECT_EQ(lan.bits, -1);
}

// What the close reads of the table as it is then: every default route of
// one metric, of any kind, in the table's order (the kernel refuses an add
// beside any of them), and whether a route that a delete would name is
// there, through its own way or a hop of it.
TEST(RouteLinux, DefaultRoutesHeldAndRoutesNamed)
{
    struct linux_route multipath = rt("203.0.113.0", 24, "", 0);
    multipath.n_nexthops = 2;
    multipath.nexthops[0] = {ip("192.0.2.3"), 1, false, true, 1};   // dead: the route's own way is the second
    multipath.nexthops[1] = {ip("192.0.2.1"), 2, false, false, 1};
    multipath.gateway = ip("192.0.2.1");
    multipath.oif = 2;
    const std::vector<struct linux_route> table = {
        rt("0.0.0.0", 0, "192.0.2.1", 1, 0),
        rt("0.0.0.0", 0, "", 0, 100, RTN_UNREACHABLE),
        rt("0.0.0.0", 0, "198.51.100.1", 2, 100),
        rt("0.0.0.0", 0, "", 3, 100),
        rt("0.0.0.0", 0, "192.0.2.9", 1, 200),
        rt("198.51.100.7", 32, "192.0.2.1", 1),
        multipath,
    };
    DefaultChoice held(2, 100);
    feed(&held.c, linux_choose_default_held, table);
    ASSERT_EQ(held.c.n, 3);
    EXPECT_EQ(held.c.routes[0].type, RTN_UNREACHABLE);
    EXPECT_EQ(held.c.routes[1].gateway, ip("198.51.100.1"));

    struct Case {
        const char *dst;
        int len;
        const char *gw;
        int oif;
        bool found;
    } cases[] = {
        {"198.51.100.7", 32, "192.0.2.1", 1, true},   {"198.51.100.7", 32, "192.0.2.1", 0, true},
        {"198.51.100.7", 32, "", 0, true},            {"198.51.100.7", 32, "192.0.2.9", 1, false},
        {"198.51.100.7", 32, "192.0.2.1", 2, false},  {"198.51.100.0", 24, "192.0.2.1", 1, false},
        {"203.0.113.0", 24, "192.0.2.3", 1, true},    {"203.0.113.0", 24, "192.0.2.1", 2, true},
        {"203.0.113.0", 24, "192.0.2.3", 2, false},   {"0.0.0.0", 0, "", 3, true},
        {"0.0.0.0", 0, "192.0.2.9", 0, true},         {"0.0.0.0", 0, "10.8.0.5", 0, false},
    };
    for (const auto &c : cases) {
        struct linux_named_choice named = {ip(c.dst), c.len, *c.gw ? ip(c.gw) : 0, c.oif, false};
        feed(&named, linux_choose_named, table);
        EXPECT_EQ(named.found, c.found) << c.dst << "/" << c.len << " via " << c.gw << " oif " << c.oif;
    }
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

namespace {

// An RTA_METRICS attribute built from nested attributes of any length (the
// bytes as given), and a last one that may claim more than there is.
struct MetricsAttr {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(RTA_LENGTH(0));

    MetricsAttr &put(unsigned short type, const void *data, size_t len)
    {
        const size_t at = bytes.size();
        bytes.resize(at + RTA_SPACE(len));
        struct rtattr a = {(unsigned short)RTA_LENGTH(len), type};
        memcpy(&bytes[at], &a, sizeof(a));
        memcpy(&bytes[at + RTA_LENGTH(0)], data, len);
        return *this;
    }
    MetricsAttr &u32(unsigned short type, uint32_t v) { return put(type, &v, sizeof(v)); }
    MetricsAttr &str(unsigned short type, const char *s) { return put(type, s, strlen(s) + 1); }
    const struct rtattr *done()
    {
        struct rtattr outer = {(unsigned short)bytes.size(), RTA_METRICS};
        memcpy(bytes.data(), &outer, sizeof(outer));
        return (const struct rtattr *)bytes.data();
    }
};

Words words_of(const struct argv &a)
{
    Words w;
    for (size_t i = 0; i < a.argc; ++i)
        w.emplace_back(a.argv[i] ? a.argv[i] : "");
    return w;
}

} // namespace

// The metrics as the kernel gives them: every value with its lock bits and
// the congestion control's name; a value or name of the wrong size, a
// number beyond the record and an attribute cut short are left out, and
// what came before them is kept.
TEST(RouteLinux, MetricsFromTheKernelsAttribute)
{
    struct route_metrics m;
    MetricsAttr good;
    good.u32(RTAX_LOCK, 1u << RTAX_MTU | 1u << RTAX_CC_ALGO)
        .u32(RTAX_MTU, 1400)
        .u32(RTAX_ADVMSS, 1360)
        .u32(RTAX_INITCWND, 10)
        .u32(RTAX_FASTOPEN_NO_COOKIE, 1)
        .str(RTAX_CC_ALGO, "cubic");
    linux_parse_metrics(good.done(), &m);
    EXPECT_EQ(m.given, 1u << RTAX_MTU | 1u << RTAX_ADVMSS | 1u << RTAX_INITCWND | 1u << RTAX_FASTOPEN_NO_COOKIE);
    EXPECT_EQ(m.locked, 1u << RTAX_MTU | 1u << RTAX_CC_ALGO);
    EXPECT_EQ(m.value[RTAX_MTU], 1400u);
    EXPECT_EQ(m.value[RTAX_ADVMSS], 1360u);
    EXPECT_EQ(m.value[RTAX_INITCWND], 10u);
    EXPECT_EQ(m.value[RTAX_FASTOPEN_NO_COOKIE], 1u);
    EXPECT_STREQ(m.congctl, "cubic");

    const uint16_t half = 1400;
    const uint32_t v = 7;
    struct Case {
        const char *name;
        MetricsAttr attr;
        uint32_t given;
        const char *congctl;
    } cases[] = {
        {"short value", MetricsAttr().put(RTAX_MTU, &half, sizeof(half)).u32(RTAX_CWND, 7), 1u << RTAX_CWND, ""},
        {"number beyond the record", MetricsAttr().u32(40, 1).u32(ROUTE_METRICS, 1).u32(RTAX_CWND, 7),
         1u << RTAX_CWND, ""},
        {"name too long", MetricsAttr().str(RTAX_CC_ALGO, "a_name_longer_than_fits").u32(RTAX_CWND, 7),
         1u << RTAX_CWND, ""},
        {"name without its end", MetricsAttr().put(RTAX_CC_ALGO, "bbr", 3), 0, "bbr"},
        {"empty name", MetricsAttr().put(RTAX_CC_ALGO, "", 0), 0, ""},
        {"no number", MetricsAttr().u32(RTAX_UNSPEC, 5).u32(RTAX_CWND, 7), 1u << RTAX_CWND, ""},
    };
    for (auto &c : cases) {
        linux_parse_metrics(c.attr.done(), &m);
        EXPECT_EQ(m.given, c.given) << c.name;
        EXPECT_EQ(m.locked, 0u) << c.name;
        EXPECT_STREQ(m.congctl, c.congctl) << c.name;
        if (c.given) {
            EXPECT_EQ(m.value[RTAX_CWND], v) << c.name;
        }
    }

    // The last attribute claims more bytes than the message holds.
    MetricsAttr cut;
    cut.u32(RTAX_CWND, 7).u32(RTAX_MTU, 1400);
    struct rtattr *last = (struct rtattr *)&cut.bytes[cut.bytes.size() - RTA_SPACE(4)];
    last->rta_len = 64;
    linux_parse_metrics(cut.done(), &m);
    EXPECT_EQ(m.given, 1u << RTAX_CWND);
}

// The metrics as ip route arguments after everything else, in the kernel's
// order: a number with its lock, rtt, rttvar and rto_min without a unit
// (ip takes a bare number as the kernel's own), rto_min only locked as ip
// makes it, ecn alone of the features, the flags as 1 and the congestion
// control by name with its lock. A route with no metrics has the words it
// has without them.
TEST(RouteLinux, MetricsAsIpRouteArguments)
{
    struct Metric {
        unsigned type;
        uint32_t value;
        bool locked;
    };
    struct Case {
        std::vector<Metric> given;
        unsigned locked_only;   // a lock without a value
        const char *congctl;
        bool congctl_locked;
        Words words;
    } cases[] = {
        {{}, 0, "", false, {}},
        {{{RTAX_MTU, 1400, true}, {RTAX_ADVMSS, 1360, false}, {RTAX_INITCWND, 10, false}}, 0, "", false,
         {"mtu", "lock", "1400", "advmss", "1360", "initcwnd", "10"}},
        {{{RTAX_INITRWND, 20, false}, {RTAX_WINDOW, 1000, true}, {RTAX_SSTHRESH, 5, false}, {RTAX_CWND, 7, true},
          {RTAX_REORDERING, 4, false}, {RTAX_HOPLIMIT, 9, true}},
         0, "", false,
         {"window", "lock", "1000", "ssthresh", "5", "cwnd", "lock", "7", "reordering", "4", "hoplimit", "lock", "9",
          "initrwnd", "20"}},
        {{{RTAX_RTT, 801, false}, {RTAX_RTTVAR, 403, true}, {RTAX_RTO_MIN, 250, true}}, 0, "", false,
         {"rtt", "801", "rttvar", "lock", "403", "rto_min", "250"}},
        {{{RTAX_RTO_MIN, 250, false}}, 0, "", false, {}},
        {{{RTAX_FEATURES, RTAX_FEATURE_ECN | RTAX_FEATURE_SACK, true}, {RTAX_QUICKACK, 1, true},
          {RTAX_FASTOPEN_NO_COOKIE, 2, false}},
         0, "", false, {"features", "ecn", "quickack", "1", "fastopen_no_cookie", "1"}},
        {{{RTAX_FEATURES, RTAX_FEATURE_SACK, false}, {RTAX_QUICKACK, 0, false}, {20, 5, true}}, 0, "", false, {}},
        {{}, 1u << RTAX_MTU, "cubic", true, {"mtu", "lock", "0", "congctl", "lock", "cubic"}},
        {{}, 0, "reno", false, {"congctl", "reno"}},
    };
    const Words head = {"/sbin/ip", "route", "add", "10.0.0.0/8", "via", "192.0.2.1", "dev", "eth0", "onlink"};
    for (const auto &c : cases) {
        struct route_metrics m = {};
        for (const auto &g : c.given) {
            m.given |= 1u << g.type;
            m.value[g.type] = g.value;
            if (g.locked)
                m.locked |= 1u << g.type;
        }
        m.locked |= c.locked_only;
        if (c.congctl_locked)
            m.locked |= 1u << RTAX_CC_ALGO;
        snprintf(m.congctl, sizeof(m.congctl), "%s", c.congctl);

        struct iproute_nexthop nh = {};
        nh.gateway = "192.0.2.1";
        nh.dev = "eth0";
        nh.onlink = true;
        nh.metrics = &m;
        struct argv a = argv_new();
        iproute_route(&a, IPROUTE_ADD, "10.0.0.0", 8, &nh);
        Words expect = head;
        expect.insert(expect.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(words_of(a), expect) << c.words.size();
        argv_reset(&a);
    }

    // No metrics at all: the words as ever.
    struct iproute_nexthop nh = {};
    nh.gateway = "192.0.2.1";
    nh.dev = "eth0";
    nh.onlink = true;
    struct argv a = argv_new();
    iproute_route(&a, IPROUTE_ADD, "10.0.0.0", 8, &nh);
    EXPECT_EQ(words_of(a), head);
    argv_reset(&a);
}

namespace {

// An RTM_NEWROUTE message of the main table as the kernel sends it: the
// route's attributes, and RTA_MULTIPATH built of next hops, each with its
// own gateway attribute; a hop may claim more bytes than the message holds.
struct RouteMsg {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(NLMSG_SPACE(sizeof(struct rtmsg)));

    explicit RouteMsg(unsigned flags = 0)
    {
        struct rtmsg rt = {};
        rt.rtm_family = AF_INET;
        rt.rtm_table = RT_TABLE_MAIN;
        rt.rtm_protocol = RTPROT_DHCP;
        rt.rtm_type = RTN_UNICAST;
        rt.rtm_flags = flags;
        memcpy(&bytes[NLMSG_LENGTH(0)], &rt, sizeof(rt));
    }
    RouteMsg &attr(unsigned short type, const std::vector<uint8_t> &data)
    {
        const size_t at = bytes.size();
        bytes.resize(at + RTA_SPACE(data.size()));
        struct rtattr a = {(unsigned short)RTA_LENGTH(data.size()), type};
        memcpy(&bytes[at], &a, sizeof(a));
        memcpy(&bytes[at + RTA_LENGTH(0)], data.data(), data.size());
        return *this;
    }
    static std::vector<uint8_t> u32(uint32_t v)
    {
        std::vector<uint8_t> d(4);
        memcpy(d.data(), &v, 4);
        return d;
    }
    static std::vector<uint8_t> addr(const char *a) { return u32(htonl(ip(a))); }

    struct Hop {
        const char *gateway; // "" none
        int ifindex;
        unsigned char flags;
        int weight;
        int claim = 0;       // rtnh_len claimed beyond its size
    };
    static std::vector<uint8_t> multipath(const std::vector<Hop> &hops)
    {
        std::vector<uint8_t> d;
        for (const auto &h : hops) {
            const size_t at = d.size();
            const size_t gw = *h.gateway ? RTA_SPACE(4) : 0;
            d.resize(at + RTNH_ALIGN(sizeof(struct rtnexthop)) + gw);
            struct rtnexthop nh = {};
            nh.rtnh_len = (unsigned short)(RTNH_ALIGN(sizeof(nh)) + gw + h.claim);
            nh.rtnh_flags = h.flags;
            nh.rtnh_hops = (unsigned char)(h.weight - 1);
            nh.rtnh_ifindex = h.ifindex;
            memcpy(&d[at], &nh, sizeof(nh));
            if (gw) {
                struct rtattr a = {(unsigned short)RTA_LENGTH(4), RTA_GATEWAY};
                memcpy(&d[at + RTNH_ALIGN(sizeof(nh))], &a, sizeof(a));
                const std::vector<uint8_t> v = addr(h.gateway);
                memcpy(&d[at + RTNH_ALIGN(sizeof(nh)) + RTA_LENGTH(0)], v.data(), 4);
            }
        }
        return d;
    }
    const struct nlmsghdr *done()
    {
        struct nlmsghdr h = {};
        h.nlmsg_len = (uint32_t)bytes.size();
        h.nlmsg_type = RTM_NEWROUTE;
        memcpy(bytes.data(), &h, sizeof(h));
        return (const struct nlmsghdr *)bytes.data();
    }
};

} // namespace

// A multipath default route as the kernel sends it: every next hop is kept
// in its order with its gateway, interface, weight and onlink flag, and the
// route itself goes through the first. A hop cut short ends the list with
// the hops before it; hops beyond the record's room are counted out; a
// route of one next hop has no list.
TEST(RouteLinux, MultipathRouteKeepsEveryHop)
{
    struct linux_route r;
    RouteMsg m;
    m.attr(RTA_PRIORITY, RouteMsg::u32(100))
        .attr(RTA_PREFSRC, RouteMsg::addr("192.0.2.77"))
        .attr(RTA_MULTIPATH, RouteMsg::multipath({{"192.0.2.1", 2, 0, 3},
                                                  {"198.51.100.1", 5, RTNH_F_ONLINK, 1},
                                                  {"", 7, 0, 256}}));
    ASSERT_TRUE(linux_parse_route(m.done(), &r));
    EXPECT_EQ(r.dst_len, 0);
    EXPECT_EQ(r.metric, 100);
    EXPECT_EQ(r.protocol, RTPROT_DHCP);
    EXPECT_EQ(r.prefsrc, ip("192.0.2.77"));
    EXPECT_EQ(r.gateway, ip("192.0.2.1"));
    EXPECT_EQ(r.oif, 2);
    EXPECT_FALSE(r.onlink);
    ASSERT_EQ(r.n_nexthops, 3);
    EXPECT_FALSE(r.nexthops_cut);
    struct Expect {
        in_addr_t gateway;
        int oif;
        bool onlink;
        int weight;
    } expect[] = {{ip("192.0.2.1"), 2, false, 3}, {ip("198.51.100.1"), 5, true, 1}, {0, 7, false, 256}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.nexthops[i].gateway, expect[i].gateway) << i;
        EXPECT_EQ(r.nexthops[i].oif, expect[i].oif) << i;
        EXPECT_EQ(r.nexthops[i].onlink, expect[i].onlink) << i;
        EXPECT_EQ(r.nexthops[i].weight, expect[i].weight) << i;
    }

    // The first hop onlink: so is the route.
    RouteMsg first_onlink;
    first_onlink.attr(RTA_MULTIPATH, RouteMsg::multipath({{"100.64.0.1", 2, RTNH_F_ONLINK, 1}, {"192.0.2.1", 2, 0, 1}}));
    ASSERT_TRUE(linux_parse_route(first_onlink.done(), &r));
    EXPECT_TRUE(r.onlink);
    EXPECT_EQ(r.n_nexthops, 2);

    // The last hop claims more than there is.
    RouteMsg cut;
    cut.attr(RTA_MULTIPATH, RouteMsg::multipath({{"192.0.2.1", 2, 0, 3}, {"192.0.2.9", 2, 0, 1, 64}}));
    ASSERT_TRUE(linux_parse_route(cut.done(), &r));
    ASSERT_EQ(r.n_nexthops, 1);
    EXPECT_EQ(r.nexthops[0].gateway, ip("192.0.2.1"));
    EXPECT_EQ(r.gateway, ip("192.0.2.1"));

    // More hops than the record has room for.
    std::vector<RouteMsg::Hop> many;
    static char names[ROUTE_NEXTHOPS + 2][16];
    for (int i = 0; i < ROUTE_NEXTHOPS + 2; ++i) {
        snprintf(names[i], sizeof(names[i]), "192.0.2.%d", i + 1);
        many.push_back({names[i], 2, 0, 1});
    }
    RouteMsg big;
    big.attr(RTA_MULTIPATH, RouteMsg::multipath(many));
    ASSERT_TRUE(linux_parse_route(big.done(), &r));
    EXPECT_EQ(r.n_nexthops, ROUTE_NEXTHOPS);
    EXPECT_TRUE(r.nexthops_cut);
    EXPECT_EQ(r.nexthops[ROUTE_NEXTHOPS - 1].gateway, ip(names[ROUTE_NEXTHOPS - 1]));

    // One next hop: the route's own attributes, no list.
    RouteMsg single;
    single.attr(RTA_GATEWAY, RouteMsg::addr("192.0.2.1")).attr(RTA_OIF, RouteMsg::u32(2));
    ASSERT_TRUE(linux_parse_route(single.done(), &r));
    EXPECT_EQ(r.gateway, ip("192.0.2.1"));
    EXPECT_EQ(r.n_nexthops, 0);

    // A dead first hop (its link down): the kernel sends everything through
    // the next live one, and so does the route; the hop stays in the list.
    RouteMsg first_dead;
    first_dead.attr(RTA_MULTIPATH, RouteMsg::multipath({{"192.0.2.1", 2, RTNH_F_DEAD | RTNH_F_LINKDOWN, 3},
                                                        {"198.51.100.1", 5, RTNH_F_ONLINK, 1}}));
    ASSERT_TRUE(linux_parse_route(first_dead.done(), &r));
    EXPECT_EQ(r.gateway, ip("198.51.100.1"));
    EXPECT_EQ(r.oif, 5);
    EXPECT_TRUE(r.onlink);
    ASSERT_EQ(r.n_nexthops, 2);
    EXPECT_TRUE(r.nexthops[0].dead);
    EXPECT_EQ(r.nexthops[0].gateway, ip("192.0.2.1"));
    EXPECT_FALSE(r.nexthops[1].dead);

    // Only a route whose every hop is dead is.
    RouteMsg dead;
    dead.attr(RTA_MULTIPATH, RouteMsg::multipath({{"192.0.2.1", 2, RTNH_F_DEAD, 1}, {"192.0.2.9", 2, RTNH_F_DEAD, 1}}));
    EXPECT_FALSE(linux_parse_route(dead.done(), &r));
}

// A route through a nexthop object keeps the object's id beside what the
// kernel shows of its way; shown by its id alone, it has no gateway.
TEST(RouteLinux, RouteThroughANexthopObjectKeepsItsId)
{
    struct linux_route r;
    RouteMsg shown;
    shown.attr(RTA_NH_ID, RouteMsg::u32(10)).attr(RTA_GATEWAY, RouteMsg::addr("192.0.2.1")).attr(RTA_OIF,
                                                                                              RouteMsg::u32(2));
    ASSERT_TRUE(linux_parse_route(shown.done(), &r));
    EXPECT_EQ(r.nhid, 10);
    EXPECT_EQ(r.gateway, ip("192.0.2.1"));
    EXPECT_EQ(r.oif, 2);

    RouteMsg id_alone;
    id_alone.attr(RTA_NH_ID, RouteMsg::u32(12)).attr(RTA_PRIORITY, RouteMsg::u32(50));
    ASSERT_TRUE(linux_parse_route(id_alone.done(), &r));
    EXPECT_EQ(r.nhid, 12);
    EXPECT_EQ(r.gateway, 0u);
    DefaultChoice def(1);
    linux_choose_default(&def.c, &r);
    ASSERT_EQ(def.c.n, 1);
    EXPECT_EQ(def.c.routes[0].metric, 50);
}

// The hops of a multipath route as ip route arguments: after everything
// else (ip takes every word after "nexthop" as the hops'), each with its
// gateway, device, weight and onlink flag where it has them.
TEST(RouteLinux, MultipathRouteAsIpRouteArguments)
{
    struct route_metrics m = {};
    m.given = m.locked = 1u << RTAX_MTU;
    m.value[RTAX_MTU] = 1400;
    const struct iproute_hop two[] = {{"192.0.2.1", "eth0", false, 3}, {"198.51.100.1", "eth1", true, 1}};
    const struct iproute_hop bare[] = {{nullptr, "eth1", false, 2}, {"192.0.2.9", nullptr, false, 256}};
    struct Case {
        bool metric, rest;
        const struct iproute_hop *hops;
        Words words;
    } cases[] = {
        {true, true, two,
         {"/sbin/ip", "route", "add", "0.0.0.0/0", "metric", "100", "proto", "16", "src", "192.0.2.77", "mtu", "lock",
          "1400", "nexthop", "via", "192.0.2.1", "dev", "eth0", "weight", "3", "nexthop", "via", "198.51.100.1", "dev",
          "eth1", "weight", "1", "onlink"}},
        {false, false, bare,
         {"/sbin/ip", "route", "add", "0.0.0.0/0", "nexthop", "dev", "eth1", "weight", "2", "nexthop", "via",
          "192.0.2.9", "weight", "256"}},
    };
    for (const auto &c : cases) {
        struct iproute_nexthop nh = {};
        nh.metric_defined = c.metric;
        nh.metric = 100;
        if (c.rest) {
            nh.protocol = 16;
            nh.prefsrc = "192.0.2.77";
            nh.metrics = &m;
        }
        nh.n_hops = 2;
        nh.hops = c.hops;
        struct argv a = argv_new();
        iproute_route(&a, IPROUTE_ADD, "0.0.0.0", 0, &nh);
        EXPECT_EQ(words_of(a), c.words);
        argv_reset(&a);
    }
}
