// System routes: the --route options, their resolution into numeric routes,
// redirection of the default gateway, the route environment variables and
// the commands that add and delete one route.
#pragma once

#include "core/buffer.h"

#include <netinet/in.h>

struct argv;
struct env_set;
struct resolve_list;
struct tuntap;

// Redirect flags (flags of both lists).
inline constexpr unsigned int REDIRECT_ON = 0x1;
inline constexpr unsigned int REDIRECT_LOCAL = 0x2;
inline constexpr unsigned int REDIRECT_DEF1 = 0x4;
inline constexpr unsigned int REDIRECT_BYPASS_DHCP = 0x8;
inline constexpr unsigned int REDIRECT_BYPASS_DNS = 0x10;
inline constexpr unsigned int REDIRECT_GATEWAY = 0x20;
inline constexpr unsigned int REDIRECT_AUTOLOCAL = 0x40;

// add_routes: delete each route before adding it.
inline constexpr unsigned int ROUTE_DELETE_FIRST = 0x4;

// Answers of test_local_addr.
inline constexpr int LOCAL_ADDR_UNKNOWN = 0;
inline constexpr int LOCAL_ADDR_NO = 1;
inline constexpr int LOCAL_ADDR_YES = 2;

inline constexpr int RB_N_BYPASS = 8;

// One --route directive; any string may be null, "default" counts as absent.
struct route_option {
    const char *network;
    const char *netmask;
    const char *gateway;
    const char *metric;
};

struct route_option_list {
    unsigned int flags;            // REDIRECT_*
    int capacity;                  // --max-routes
    int n;
    struct route_option *routes;   // capacity elements, in the list's own allocation
};

struct route_bypass {
    int n_bypass;
    in_addr_t bypass[RB_N_BYPASS];
};

// A route's metrics in the platform's numbering (Linux: RTAX_*): the values
// given, the ones locked against the kernel's own updates (a locked MTU is
// never learned from the path), and the congestion control by name.
inline constexpr int ROUTE_METRICS = 32;
struct route_metrics {
    uint32_t given;                // bit i: value[i] was given
    uint32_t locked;               // bit i: metric i is locked
    uint32_t value[ROUTE_METRICS];
    char congctl[16];              // "" none
};

// One next hop of a multipath route.
inline constexpr int ROUTE_NEXTHOPS = 16;
struct route_nexthop_info {
    in_addr_t gateway;             // 0: the network is on the link of iface
    char iface[16];                // "" when not known
    bool onlink;
    int weight;                    // 1 to 256
};

// The host's default route as the platform reads it: its gateway, the LAN
// holding the gateway, and what else a route through that gateway needs
// (its interface, the onlink flag where the gateway is on no connected
// network, its source address and its metrics), with what the default
// route needs to be put back as it was. Of a multipath route, gateway,
// iface and onlink are those of its first live next hop; of a route
// through a nexthop object, those the kernel shows of it.
struct route_gateway_info {
    in_addr_t gateway;
    in_addr_t netmask;             // of the LAN holding the gateway
    char iface[16];                // "" when not known
    bool onlink;
    bool metric_defined;
    int metric;
    int protocol;                  // who installed it, in the platform's numbering; 0 the default
    in_addr_t prefsrc;             // its preferred source address, 0 none
    struct route_metrics metrics;
    int n_nexthops;                // a multipath route's next hops, in its order; 0 for a route of one
    struct route_nexthop_info nexthops[ROUTE_NEXTHOPS];
    int nhid;                      // the nexthop object it goes through, which the kernel knows it by; 0 none
};

// How the kernel would send a packet to one address now.
struct route_answer {
    in_addr_t gateway;             // 0: on the link
    char iface[16];
    in_addr_t prefsrc;             // the source address it would pick
};

// The addresses the special words stand for (host order).
struct route_special_addr {
    in_addr_t remote_endpoint;     // "vpn_gateway"
    bool remote_endpoint_defined;
    in_addr_t net_gateway;         // "net_gateway"
    bool net_gateway_defined;
    // The default routes of the lowest metric in the kernel's order, as
    // many as there are (in the list's arena). The kernel takes the others
    // only in the first one's place; a redirect that replaces the default
    // route takes all of them away, so that its own route is the one used.
    // net_gateway is the gateway of net_defaults[net_gateway_at], the first
    // that has one (a route through a device alone has none).
    int n_net_defaults;
    struct route_gateway_info *net_defaults;
    bool *net_defaults_taken;      // [i]: net_defaults[i] is taken away and comes back at close
    int net_gateway_at;
    // The way to the server: the first default route's, with the source the
    // kernel picked toward the server before the tunnel (through a device
    // alone, it has no gateway either).
    struct route_gateway_info remote_host_via;
    in_addr_t remote_host;         // "remote_host"
    bool remote_host_defined;
    struct route_bypass bypass;
    int default_metric;
    bool default_metric_defined;
};

struct route {
    bool defined;                  // after add_route: installed
    const struct route_option *option;
    in_addr_t network;
    in_addr_t netmask;
    in_addr_t gateway;
    bool metric_defined;
    int metric;
    // Set when gateway is the host's pre-existing default gateway: how the
    // default route reaches it, which a route through it must repeat.
    const struct route_gateway_info *net_gateway;
};

struct route_list {
    struct gc_arena *gc;           // the arena the list lives in, which holds its default routes too
    int net_defaults_room;         // how many special.net_defaults has room for
    bool routes_added;
    struct route_special_addr special;
    unsigned int flags;
    bool did_redirect_default_gateway;
    bool did_local;
    int capacity;
    int n;
    struct route *routes;          // capacity elements, in the list's own allocation
};

// Lists.
struct route_option_list *new_route_option_list(int max_routes, struct gc_arena *a);
struct route_list *new_route_list(int max_routes, struct gc_arena *a);
struct route_option_list *clone_route_option_list(const struct route_option_list *src, struct gc_arena *a);
void copy_route_option_list(struct route_option_list *dest, const struct route_option_list *src);
void add_route_to_option_list(struct route_option_list *l, const char *network, const char *netmask,
                              const char *gateway, const char *metric);
void clear_route_list(struct route_list *rl);
bool is_special_addr(const char *addr_str);

// Set-up and use.
bool init_route_list(struct route_list *rl, const struct route_option_list *opt, const char *remote_endpoint,
                     int default_metric, in_addr_t remote_host, struct env_set *es);
void setenv_routes(struct env_set *es, const struct route_list *rl);
void add_routes(struct route_list *rl, const struct tuntap *tt, unsigned int flags, const struct env_set *es);
void delete_routes(struct route_list *rl, const struct tuntap *tt, unsigned int flags, const struct env_set *es);
void add_route(struct route *r, const struct tuntap *tt, unsigned int flags, const struct env_set *es);
void delete_route(struct route *r, const struct tuntap *tt, unsigned int flags, const struct env_set *es);
// After a restart that kept the device and its routes: makes sure the
// redirect's way to the server, now at remote_host (host order), is there
// through the old default gateway, and the bypass routes with it.
void refresh_remote_host_route(struct route_list *rl, in_addr_t remote_host, const struct tuntap *tt,
                               const struct env_set *es);
bool route_list_default_gateway_needed(const struct route_list *rl);
void route_list_add_default_gateway(struct route_list *rl, struct env_set *es, in_addr_t addr);
void print_route_options(const struct route_option_list *rol, unsigned int level);

// Prefix arithmetic.
in_addr_t netbits_to_netmask(int netbits);
bool netmask_to_netbits(in_addr_t network, in_addr_t netmask, int *netbits);

// Platform answers.
bool get_default_gateway(in_addr_t *ret, in_addr_t *netmask);
bool get_default_gateway_mac_addr(unsigned char *macaddr);
int test_local_addr(in_addr_t addr);
void get_bypass_addresses(struct route_bypass *rb, unsigned int flags);
inline bool test_routes(const struct route_list *rl, const struct tuntap *tt)
{
    (void)rl;
    (void)tt;
    return true;
}

// What routes and the device take from the host, behind one table so that
// tests can watch the commands and fake the routing table and the resolver.
struct route_system_ops {
    // The default routes of the lowest metric that the kernel may use
    // (through a gateway, a nexthop object or a device alone), the one it
    // uses first first: each with its gateway, the netmask of its LAN and
    // how it reaches the gateway. How many there are (0: none); the first
    // max of them in out.
    int (*get_default_routes)(struct route_gateway_info *out, int max);
    // Runs one built-in command under the script-security level.
    bool (*execve_check)(const struct argv *a, const struct env_set *es, unsigned int flags,
                         const char *error_message);
    in_addr_t (*getaddr_multi)(unsigned int flags, const char *hostname, int resolve_retry_seconds,
                               int *succeeded, volatile int *signal_received, struct resolve_list *reslist);
    // LOCAL_ADDR_*: whether addr is on a directly connected network of this host.
    int (*test_local_addr)(in_addr_t addr);
    // True only when addr is known to be none of this host's addresses.
    bool (*address_gone)(in_addr_t addr);
    // How the kernel would send to dst now; false without an answer.
    bool (*route_get)(in_addr_t dst, struct route_answer *out);
    // Whether the interface is there and up: the kernel takes no route
    // through one that is not.
    bool (*link_up)(const char *iface);
    // False only when the kernel is known to have no nexthop object id.
    bool (*nexthop_exists)(int id);
    // True only when the kernel is known to hold no route to
    // network/netbits via gateway (0: any) out of iface ("": any): a delete
    // naming them could only fail.
    bool (*route_gone)(in_addr_t network, int netbits, in_addr_t gateway, const char *iface);
    // The default routes of metric that the kernel holds now, of any kind,
    // in its order: how many (the first max of them in out), -1 without an
    // answer.
    int (*default_routes_held)(int metric, struct route_gateway_info *out, int max);
    // How the kernel would send to dst out of iface alone now, whatever
    // routes through other interfaces say; false without an answer.
    bool (*route_get_dev)(in_addr_t dst, const char *iface, struct route_answer *out);
};

// The table in use (the host's unless a test swapped it); set returns the previous one.
const struct route_system_ops *route_system();
const struct route_system_ops *route_system_set(const struct route_system_ops *ops);
const struct route_system_ops *route_system_host();
