// The kernel's IPv4 routing table, read over rtnetlink: the default route
// with what it takes to reach its gateway, whether an address is on a
// directly connected network, and whether a route's MTU is locked.
#pragma once

#include "core/syshead.h"

#include "net/route.h"

#include <netinet/in.h>

struct nlmsghdr;
struct rtattr;

// One next hop of a multipath route (gateway in host order).
struct linux_nexthop {
    in_addr_t gateway;      // 0: the network is on the link of oif
    int oif;
    bool onlink;
    bool dead;              // its link is down: the kernel sends nothing through it
    int weight;             // 1 to 256
};

// One IPv4 route (addresses in host order). Of a multipath route, gateway,
// oif and onlink are those of its first live next hop, the way the route
// still goes; the kernel matches a delete by its first hop, live or not.
struct linux_route {
    in_addr_t dst;
    int dst_len;
    in_addr_t gateway;      // 0: the network is on the link of oif
    int oif;                // interface index, 0 none
    int metric;
    bool onlink;            // the gateway counts as on the link of oif
    int protocol;           // RTPROT_*: who installed it
    in_addr_t prefsrc;      // preferred source, 0 none
    unsigned char type;     // RTN_*
    struct route_metrics metrics;
    int n_nexthops;         // of a multipath route, the hops in nexthops; 0 otherwise
    bool nexthops_cut;      // it had more than ROUTE_NEXTHOPS
    struct linux_nexthop nexthops[ROUTE_NEXTHOPS];
    int nhid;               // the nexthop object it goes through, 0 none
};

// One route message of the kernel: false for what is not a live IPv4 route
// of the main table. A multipath route is dead only when every hop is.
bool linux_parse_route(const struct nlmsghdr *nh, struct linux_route *r);

// The metrics of an RTA_METRICS attribute, each RTAX_* value with the lock
// bits and the congestion control's name; what does not fit is left out.
void linux_parse_metrics(const struct rtattr *rta, struct route_metrics *m);

// Hands each IPv4 route of the main table to fn; false when the table
// could not be read whole.
bool linux_route_walk(void (*fn)(void *arg, const struct linux_route *r), void *arg);

// Choices over the routes, fed one route at a time by the walk (the
// argument is the choice record).
// Default routes in the table's order, which is the order the kernel tries
// them in: how many there are of metric, the first room of them in routes.
struct linux_default_choice {
    int n;
    int metric;
    int room;
    struct linux_route *routes;
};
// Those of the lowest metric that the kernel may send through: unicast,
// through a gateway, a nexthop object or a device alone.
void linux_choose_default(void *choice, const struct linux_route *r);
// Every one of the metric set in the choice, of any kind: the kernel
// refuses to add a route beside any of them.
void linux_choose_default_held(void *choice, const struct linux_route *r);
// Whether the table holds a route to dst/dst_len via gateway (0: any) out
// of interface oif (0: any), through its own way or one of its hops: one
// that a delete naming them would take.
struct linux_named_choice {
    in_addr_t dst;
    int dst_len;
    in_addr_t gateway;
    int oif;
    bool found;
};
void linux_choose_named(void *choice, const struct linux_route *r);
// The connected network (no gateway) on interface oif holding addr, longest prefix first.
struct linux_lan_choice {
    in_addr_t addr;
    int oif;
    int bits;               // -1 until found
};
void linux_choose_lan(void *choice, const struct linux_route *r);
// The route the table holds for addr: longest prefix, then lowest metric.
struct linux_match_choice {
    in_addr_t addr;
    bool found;
    struct linux_route route;
};
void linux_choose_match(void *choice, const struct linux_route *r);
// LOCAL_ADDR_YES when the route found is a directly connected network, else LOCAL_ADDR_NO.
int linux_local_addr_answer(const struct linux_match_choice *match);

// The answers of the route layer: the default routes of the lowest metric
// that the kernel may use (how many there are, 0 for none; the first max
// of them in out), and LOCAL_ADDR_* for addr.
int linux_get_default_routes(struct route_gateway_info *out, int max);
int linux_test_local_addr(in_addr_t addr);
// The default routes of metric the table holds now, of any kind, dead ones
// too, in its order: how many (the first max in out), -1 without an answer.
int linux_default_routes_held(int metric, struct route_gateway_info *out, int max);
// True only when the table is known to hold no route to network/netbits
// via gateway (0: any) out of iface (null or "": any).
bool linux_route_gone(in_addr_t network, int netbits, in_addr_t gateway, const char *iface);
// True only when addr is known to be on none of the host's interfaces.
bool linux_address_gone(in_addr_t addr);
// The kernel's answer for a packet to dst, as ip route get gives it.
bool linux_route_get(in_addr_t dst, struct route_answer *out);
// The same out of interface iface alone (ip route get dst oif iface): the
// way and source the kernel would take on that interface, whatever routes
// through other interfaces say.
bool linux_route_get_dev(in_addr_t dst, const char *iface, struct route_answer *out);
// Whether the interface exists and is up.
bool linux_link_up(const char *iface);
// False only when the kernel answers that it has no nexthop object id.
bool linux_nexthop_exists(int id);

// Whether the MTU of the kernel's route from src (0: any) to dst is locked,
// as a send would find the route: 1, 0, or -1 without an answer. Host order.
int linux_route_mtu_locked(in_addr_t src, in_addr_t dst);
