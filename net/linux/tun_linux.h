// The Linux platform layer of the tun device and the routes: /dev/net/tun
// and the iproute2 command vectors (the routing-table queries are in
// route_linux.h).
#pragma once

#include "core/syshead.h"

#include <netinet/in.h>

struct argv;
struct route_metrics;

inline constexpr const char *TUN_LINUX_DEFAULT_NODE = "/dev/net/tun";
inline constexpr const char *IPROUTE_PATH = "/sbin/ip";

// Opens node and attaches a tun (or tap) interface named want, where a "%d"
// asks for the kernel's next free unit; the kernel's name lands in name.
// Non-blocking, close-on-exec, no packet-information header; a tun device
// carries the offload header of tun_vnet.h when the kernel has it. Fatal on failure.
int tun_linux_open(const char *node, bool tap, const char *want, char *name, size_t name_size);
// Closing the descriptor removes the interface.
void tun_linux_close(int fd, const char *name);
// Whether a failed read or write says the interface is gone: once a tun or
// tap interface is deleted under its descriptor, every read and write of it
// fails with EBADFD and poll reports POLLERR for it, whatever was asked. A
// device that is only down answers otherwise (a write EIO, a read EAGAIN).
inline bool tun_linux_gone(int err) { return err == EBADFD; }

// Prefix length of a contiguous netmask (host order), -1 when it is not one.
int netmask_prefix_length(in_addr_t netmask);

// iproute2 command vectors (reset first), built from constant formats.
void iproute_link_up(struct argv *a, const char *dev, int mtu);
void iproute_addr_add_peer(struct argv *a, const char *dev, const char *local, const char *peer);
void iproute_addr_add_prefix(struct argv *a, const char *dev, const char *local, int netbits,
                             const char *broadcast, bool noprefixroute);
void iproute_addr_flush(struct argv *a, const char *dev);
void iproute_link_set_address(struct argv *a, const char *dev, const char *lladdr);
// One next hop of a multipath route, in iproute2's terms.
struct iproute_hop {
    const char *gateway;    // null: the network is on the link of dev
    const char *dev;        // null: the kernel finds the interface
    bool onlink;
    int weight;             // 1 to 256
};
// How a route reaches its network, in iproute2's terms.
struct iproute_nexthop {
    const char *gateway;    // null: the network is on the link of dev
    const char *dev;        // null: the kernel finds the interface
    bool onlink;            // the gateway is on the link of dev, connected network or not
    bool metric_defined;
    int metric;
    int protocol;           // 0: iproute2's own
    const char *prefsrc;    // null: none
    const struct route_metrics *metrics; // null: none
    int n_hops;             // a multipath route: its hops, in place of gateway, dev and onlink
    const struct iproute_hop *hops;
    int nhid;               // through this nexthop object, in place of all of the above; 0 none
};
// What the command does with the route: append puts it after the routes of
// the same destination and metric and prepend before them, where add
// refuses to go beside them. Both refuse a route the same as one there.
enum iproute_verb { IPROUTE_DEL, IPROUTE_ADD, IPROUTE_APPEND, IPROUTE_PREPEND };
void iproute_route(struct argv *a, enum iproute_verb verb, const char *network, int netbits,
                   const struct iproute_nexthop *nh);
