// Expansion of the shorthand directives into ordinary settings, routes and
// pushed options. Every refusal here is an option error.
#include "config/helper.h"

#include "core/error.h"
#include "net/route.h"
#include "net/tun.h"
#include "server/pool.h"

// Shorthand options are checked for conflicts and then written into the same options struct as
// plain settings, with matching lines pushed to clients. helper_client_server chooses the server,
// bridge or client expansion and sets the mode, which helper_keepalive and helper_tcp_nodelay
// read, so it has to run before them. Addresses are host-order integers, which is why n + 1 is the
// next address. Strings that end up in the options are allocated from o->gc and live as long as
// that arena. The checks do not return after reporting, so they rely on LOGF_OPTION_ERROR to stop
// the expansion.
static const char *dotted(in_addr_t a, struct gc_arena *gc)
{
    return print_in_addr_t(a, 0, gc);
}

const char *print_netmask(int netbits, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(128, gc);
    const in_addr_t netmask = netbits_to_netmask(netbits);
    buf_printf(&out, "%s (/%d)", dotted(netmask, gc), netbits);
    return BSTR(&out);
}

const char *print_opt_route_gateway(in_addr_t route_gateway, struct gc_arena *gc)
{
    // A zero address would push a meaningless gateway, so callers must pass a real one.
    ASSERT(route_gateway);
    struct buffer out = alloc_buf_gc(128, gc);
    buf_printf(&out, "route-gateway %s", dotted(route_gateway, gc));
    return BSTR(&out);
}

const char *print_opt_route_gateway_dhcp(struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(32, gc);
    buf_printf(&out, "route-gateway dhcp");
    return BSTR(&out);
}

const char *print_opt_route(in_addr_t network, in_addr_t netmask, struct gc_arena *gc)
{
    ASSERT(network);
    struct buffer out = alloc_buf_gc(128, gc);
    if (netmask)
        buf_printf(&out, "route %s %s", dotted(network, gc), dotted(netmask, gc));
    else
        buf_printf(&out, "route %s", dotted(network, gc));
    return BSTR(&out);
}

const char *print_opt_topology(int topology, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(128, gc);
    buf_printf(&out, "topology %s", print_topology(topology));
    return BSTR(&out);
}

const char *print_str_int(const char *str, int i, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(128, gc);
    buf_printf(&out, "%s %d", str, i);
    return BSTR(&out);
}

const char *print_str(const char *str, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(128, gc);
    buf_printf(&out, "%s", str);
    return BSTR(&out);
}

void helper_add_route(in_addr_t network, in_addr_t netmask, struct options *o)
{
    // The route list may not exist yet, so it is allocated before n and capacity are read.
    rol_check_alloc(o);
    if (o->routes->n >= o->routes->capacity)
        msg(LOGF_OPTION_ERROR,
            "Corvane ROUTE: cannot add more than %d routes -- please increase the max-routes "
            "option in the client configuration file",
            o->routes->capacity);
    add_route_to_option_list(o->routes, dotted(network, &o->gc), dotted(netmask, &o->gc),
                             nullptr, nullptr);
}

void verify_common_subnet(const char *opt, in_addr_t a, in_addr_t b, in_addr_t subnet)
{
    struct gc_arena gc = gc_new();
    if ((a & subnet) != (b & subnet))
        msg(LOGF_OPTION_ERROR, "%s IP addresses %s and %s are not in the same %s subnet", opt,
            dotted(a, &gc), dotted(b, &gc), dotted(subnet, &gc));
    gc_free(&gc);
}

// Callers build text in o->gc, so that it stays valid along with the options.
static void push_text(struct options *o, const char *text)
{
    push_option(o, text, LOGF_OPTION_ERROR);
}

// Marks the pool as defined, so a caller must test for a user's own pool before it gets here.
static void pool_set(struct options *o, in_addr_t start, in_addr_t end)
{
    o->ifconfig_pool_defined = 1;
    o->ifconfig_pool_start = start;
    o->ifconfig_pool_end = end;
    ifconfig_pool_verify_range(LOGF_OPTION_ERROR, start, end);
}

// Gives the server the first host address and, unless nopool is set, the clients a pool from the
// rest. All conflict and size checks come first, since the arithmetic below assumes a proper
// network with enough room.
static void helper_server(struct options *o, int dev)
{
    struct gc_arena gc = gc_new();
    const in_addr_t n = o->server_network;
    const in_addr_t m = o->server_netmask;
    const in_addr_t b = n | ~m;
    const bool pool = !(o->server_flags & SERVER_FLAG_NOPOOL);
    int netbits = -2;

    if (o->client)
        msg(LOGF_OPTION_ERROR, "--server and --client cannot be used together");
    if (o->server_bridge_defined || o->server_bridge_proxy_dhcp)
        msg(LOGF_OPTION_ERROR, "--server and --server-bridge cannot be used together");
    if (o->shared_secret_file)
        msg(LOGF_OPTION_ERROR,
            "--server and --secret cannot be used together (you must use SSL/TLS keys)");
    // The pool is derived from the subnet here, so a user's own range is accepted only with
    // nopool.
    if (pool && o->ifconfig_pool_defined)
        msg(LOGF_OPTION_ERROR, "--server already defines an ifconfig-pool, so you can't also "
                               "specify --ifconfig-pool explicitly");
    if (dev != DEV_TYPE_TUN && dev != DEV_TYPE_TAP)
        msg(LOGF_OPTION_ERROR, "--server directive only makes sense with --dev tun or --dev tap");
    if (!netmask_to_netbits(n, m, &netbits))
        msg(LOGF_OPTION_ERROR, "--server directive network/netmask combination is invalid");
    // A negative value would also fail the size test below, but with a misleading message, so it
    // is refused first.
    if (netbits < 0)
        msg(LOGF_OPTION_ERROR, "--server directive netmask is invalid");
    if (netbits < 16)
        msg(LOGF_OPTION_ERROR,
            "--server directive netmask allows for too many host addresses (subnet must be %s or "
            "higher)",
            print_netmask(16, &gc));

    if (dev == DEV_TYPE_TUN) {
        // Normally the last four addresses stay out of the pool: a /24 gives .4 to .251. In a /29
        // the last address is .7, so reserving four would end the pool at .3, below its start at
        // .4; with 0 it runs from .4 to .7.
        int reserve = 4;
        if (netbits > 29)
            msg(LOGF_OPTION_ERROR,
                "--server directive when used with --dev tun must define a subnet of %s or lower",
                print_netmask(29, &gc));
        if (netbits == 29)
            reserve = 0;
        o->mode = RUN_MODE_SERVER;
        o->tls_server = 1;
        if (o->topology == TOPOLOGY_NET30 || o->topology == TOPOLOGY_P2P) {
            o->ifconfig_local = dotted(n + 1, &o->gc);
            // In these two topologies the second ifconfig value is the peer's address, not a
            // netmask.
            o->ifconfig_remote_netmask = dotted(n + 2, &o->gc);
            if (pool)
                pool_set(o, n + 4, b - reserve);
            // The server routes the whole subnet into the tunnel, since its own interface covers
            // just the pair .1 and .2.
            helper_add_route(n, m, o);
            // With client-to-client traffic, clients need a route to the whole subnet. Otherwise
            // net30 clients get one to the server's address alone, and p2p clients get none.
            if (o->enable_c2c)
                push_text(o, print_opt_route(n, m, &o->gc));
            else if (o->topology == TOPOLOGY_NET30)
                push_text(o, print_opt_route(n + 1, 0, &o->gc));
        } else if (o->topology == TOPOLOGY_SUBNET) {
            o->ifconfig_local = dotted(n + 1, &o->gc);
            o->ifconfig_remote_netmask = dotted(m, &o->gc);
            // Here .1 is the server, so a /24 gives a pool from .2 to .253.
            if (pool)
                pool_set(o, n + 2, b - 2);
            o->ifconfig_pool_netmask = m;
            push_text(o, print_opt_route_gateway(n + 1, &o->gc));
        } else {
            ASSERT(0);
        }
        push_text(o, print_opt_topology(o->topology, &o->gc));
    } else {
        // A /30 is the smallest that works: the server takes .1 and the pool shrinks to the single
        // address .2.
        if (netbits > 30)
            msg(LOGF_OPTION_ERROR,
                "--server directive when used with --dev tap must define a subnet of %s or lower",
                print_netmask(30, &gc));
        o->mode = RUN_MODE_SERVER;
        o->tls_server = 1;
        o->ifconfig_local = dotted(n + 1, &o->gc);
        o->ifconfig_remote_netmask = dotted(m, &o->gc);
        // With nopool, neither the pool netmask nor the gateway push is set for tap.
        if (pool) {
            pool_set(o, n + 2, b - 1);
            o->ifconfig_pool_netmask = m;
            push_text(o, print_opt_route_gateway(n + 1, &o->gc));
        }
    }

    // These are the layouts where ifconfig takes an address and a netmask, so a client's address
    // can be held to the server's subnet. In net30 and p2p the second value is a peer address.
    if (dev == DEV_TYPE_TAP || o->topology == TOPOLOGY_SUBNET) {
        o->push_ifconfig_constraint_defined = 1;
        o->push_ifconfig_constraint_network = n;
        o->push_ifconfig_constraint_netmask = m;
    }
    gc_free(&gc);
}

// Covers two forms: one with a bridge address and a pool, the other with addresses left to DHCP.
// Only the first has addresses to compare and a pool to set.
static void helper_server_bridge(struct options *o, int dev)
{
    if (o->client)
        msg(LOGF_OPTION_ERROR, "--server-bridge and --client cannot be used together");
    if (!(o->server_flags & SERVER_FLAG_NOPOOL) && o->ifconfig_pool_defined)
        msg(LOGF_OPTION_ERROR, "--server-bridge already defines an ifconfig-pool, so you can't "
                               "also specify --ifconfig-pool explicitly");
    if (o->shared_secret_file)
        msg(LOGF_OPTION_ERROR,
            "--server-bridge and --secret cannot be used together (you must use SSL/TLS keys)");
    if (dev != DEV_TYPE_TAP)
        msg(LOGF_OPTION_ERROR, "--server-bridge directive only makes sense with --dev tap");

    if (o->server_bridge_defined) {
        // The bridge address and both ends of the pool must share one subnet, as clients use that
        // address as their gateway.
        verify_common_subnet("--server-bridge", o->server_bridge_ip, o->server_bridge_pool_start,
                             o->server_bridge_netmask);
        verify_common_subnet("--server-bridge", o->server_bridge_pool_start,
                             o->server_bridge_pool_end, o->server_bridge_netmask);
        verify_common_subnet("--server-bridge", o->server_bridge_ip, o->server_bridge_pool_end,
                             o->server_bridge_netmask);
    }
    o->mode = RUN_MODE_SERVER;
    o->tls_server = 1;
    if (o->server_bridge_defined) {
        pool_set(o, o->server_bridge_pool_start, o->server_bridge_pool_end);
        o->ifconfig_pool_netmask = o->server_bridge_netmask;
        push_text(o, print_opt_route_gateway(o->server_bridge_ip, &o->gc));
    } else if (!(o->server_flags & SERVER_FLAG_NOGW)) {
        // There is no bridge address in this form, so clients are told to take the gateway from
        // DHCP, unless nogw turns that off.
        push_text(o, print_opt_route_gateway_dhcp(&o->gc));
    }
}

// The server forms are tested before client, so a configuration with both reaches the conflict
// check inside the server helper. With none of them set, the options stay as they are.
void helper_client_server(struct options *o)
{
    const int dev = dev_type_enum(o->dev, o->dev_type);
    if (o->server_defined) {
        helper_server(o, dev);
    } else if (o->server_bridge_defined || o->server_bridge_proxy_dhcp) {
        helper_server_bridge(o, dev);
    } else if (o->client) {
        if (o->key_method != 2)
            msg(LOGF_OPTION_ERROR, "--client requires --key-method 2");
        o->pull = 1;
        o->tls_client = 1;
    }
}

void helper_keepalive(struct options *o)
{
    // Both values zero means that keepalive was not given. If just one is zero, the next check
    // refuses it.
    if (!o->keepalive_ping && !o->keepalive_timeout)
        return;
    const int n = o->keepalive_ping;
    const int m = o->keepalive_timeout;
    if (n < 1 || m < 1)
        msg(LOGF_OPTION_ERROR, "--keepalive parameters must be > 0");
    // The product is computed in long long, because twice a large int could overflow. 10 60
    // passes, since 60 is at least 20; 10 19 is refused.
    if ((long long)m < 2LL * n)
        msg(LOGF_OPTION_ERROR,
            "the second parameter to --keepalive (restart timeout=%d) must be at least twice the "
            "value of the first parameter (ping interval=%d).  A ratio of 1:5 or 1:6 would be "
            "even better.  Recommended setting is --keepalive 10 60.",
            m, n);
    if (o->ping_send_timeout || o->ping_rec_timeout)
        msg(LOGF_OPTION_ERROR,
            "--keepalive conflicts with --ping, --ping-exit, or --ping-restart.  If you use "
            "--keepalive, you don't need any of the other --ping directives.");
    if (o->mode == RUN_MODE_P2P) {
        o->ping_rec_timeout_action = PING_RESTART;
        o->ping_send_timeout = n;
        o->ping_rec_timeout = m;
    } else if (o->mode == RUN_MODE_SERVER) {
        o->ping_rec_timeout_action = PING_RESTART;
        o->ping_send_timeout = n;
        // The server waits twice as long as its clients. For 10 60 it pushes ping 10 and
        // ping-restart 60 but keeps 120 for itself, so a client notices a dead link and restarts
        // before the server gives up on it.
        o->ping_rec_timeout = m * 2;
        push_text(o, print_str_int("ping", n, &o->gc));
        push_text(o, print_str_int("ping-restart", m, &o->gc));
    } else {
        ASSERT(0);
    }
}

void helper_tcp_nodelay(struct options *o)
{
    // Outside server mode the flag is ignored without an error. In server mode the setting applies
    // to the local socket and is pushed, so both ends use it.
    if ((o->server_flags & SERVER_FLAG_TCP_NODELAY) && o->mode == RUN_MODE_SERVER) {
        o->sockflags |= SOCKF_TCP_NODELAY;
        push_text(o, print_str("socket-flags TCP_NODELAY", &o->gc));
    }
}
