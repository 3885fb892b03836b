// The shorthand directives (--server, --server-bridge, --client, --keepalive,
// --tcp-nodelay), expanded into ordinary settings after all sources are read.
#pragma once

#include "config/options.h"

void helper_client_server(struct options *o);
void helper_keepalive(struct options *o);
void helper_tcp_nodelay(struct options *o);
// Appends the route network/netmask (no gateway, no metric) to o->routes.
void helper_add_route(in_addr_t network, in_addr_t netmask, struct options *o);
// Option error when a and b (host order) are not in the same subnet.
void verify_common_subnet(const char *opt, in_addr_t a, in_addr_t b, in_addr_t subnet);

// Texts in gc.
const char *print_netmask(int netbits, struct gc_arena *gc);
const char *print_opt_route_gateway(in_addr_t route_gateway, struct gc_arena *gc);
const char *print_opt_route_gateway_dhcp(struct gc_arena *gc);
const char *print_opt_route(in_addr_t network, in_addr_t netmask, struct gc_arena *gc);
const char *print_opt_topology(int topology, struct gc_arena *gc);
const char *print_str_int(const char *str, int i, struct gc_arena *gc);
const char *print_str(const char *str, struct gc_arena *gc);

