// The Linux platform layer of the tun device and the routes: /dev/net/tun,
// the iproute2 command vectors, and the default-gateway query.
#pragma once

#include "core/syshead.h"

#include <netinet/in.h>

struct argv;

inline constexpr const char *TUN_LINUX_DEFAULT_NODE = "/dev/net/tun";
inline constexpr const char *IPROUTE_PATH = "/sbin/ip";
inline constexpr const char *PROC_NET_ROUTE = "/proc/net/route";

// Opens node and attaches a tun (or tap) interface named want, where a "%d"
// asks for the kernel's next free unit; the kernel's name lands in name.
// Non-blocking, close-on-exec, no packet-information header; a tun device
// carries the offload header of tun_vnet.h when the kernel has it. Fatal on failure.
int tun_linux_open(const char *node, bool tap, const char *want, char *name, size_t name_size);
// Closing the descriptor removes the interface.
void tun_linux_close(int fd, const char *name);

// Prefix length of a contiguous netmask (host order), -1 when it is not one.
int netmask_prefix_length(in_addr_t netmask);

// iproute2 command vectors (reset first), built from constant formats.
void iproute_link_up(struct argv *a, const char *dev, int mtu);
void iproute_addr_add_peer(struct argv *a, const char *dev, const char *local, const char *peer);
void iproute_addr_add_prefix(struct argv *a, const char *dev, const char *local, int netbits,
                             const char *broadcast, bool noprefixroute);
void iproute_addr_flush(struct argv *a, const char *dev);
void iproute_link_set_address(struct argv *a, const char *dev, const char *lladdr);
void iproute_route(struct argv *a, bool add, const char *network, int netbits, const char *gateway,
                   bool metric_defined, int metric);

// Default route with the lowest metric from a /proc/net/route style table;
// netmask (may be null) gets the mask of the connected network holding the gateway.
bool linux_default_gateway_from(const char *table_path, in_addr_t *gateway, in_addr_t *netmask);
bool linux_get_default_gateway(in_addr_t *gateway, in_addr_t *netmask);
