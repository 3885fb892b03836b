// System routes over the iproute2 commands of the Linux layer.
#include "net/route.h"

#include "core/error.h"
#include "core/misc.h"
#include "manage/manage.h"
#include "net/linux/route_linux.h"
#include "net/linux/tun_linux.h"
#include "net/socket.h"
#include "net/tun.h"

// Messages shown from verbosity 3 on.
static constexpr unsigned int ROUTE_VERB3 = 3;

// --- the host's table --------------------------------------------------------

static bool host_execve_check(const struct argv *a, const struct env_set *es, unsigned int flags,
                              const char *error_message)
{
    return corvane_execve_check(a, es, flags, error_message);
}

static const struct route_system_ops host_ops = {
    linux_get_default_routes,
    host_execve_check,
    getaddr_multi,
    linux_test_local_addr,
    linux_address_gone,
    linux_route_get,
    linux_link_up,
    linux_nexthop_exists,
    linux_route_gone,
    linux_default_routes_held,
    linux_route_get_dev,
};

static const struct route_system_ops *current_ops = &host_ops;

const struct route_system_ops *route_system() { return current_ops; }
const struct route_system_ops *route_system_host() { return &host_ops; }

const struct route_system_ops *route_system_set(const struct route_system_ops *ops)
{
    const struct route_system_ops *old = current_ops;
    current_ops = ops ? ops : &host_ops;
    return old;
}

// The default routes of the lowest metric into *defaults, which has room
// for *room of them and is made larger in gc when the kernel holds more
// (with *taken beside it, when asked for): how many there are.
static int read_default_routes(struct route_gateway_info **defaults, bool **taken, int *room, struct gc_arena *gc)
{
    int n = current_ops->get_default_routes(*defaults, *room);
    // The table may grow between two reads; a third takes what fits.
    for (int tries = 0; n > *room && tries < 2; ++tries) {
        *room = n + 4;
        *defaults = (struct route_gateway_info *)gc_malloc(sizeof(struct route_gateway_info) * (size_t)*room, true,
                                                           gc);
        if (taken)
            *taken = (bool *)gc_malloc(sizeof(bool) * (size_t)*room, true, gc);
        n = current_ops->get_default_routes(*defaults, *room);
    }
    return n < *room ? n : *room;
}

// Of the default routes read, the first that has a gateway; -1 for none.
static int first_with_gateway(const struct route_gateway_info *defaults, int n)
{
    for (int i = 0; i < n; ++i)
        if (defaults[i].gateway)
            return i;
    return -1;
}

bool get_default_gateway(in_addr_t *ret, in_addr_t *netmask)
{
    struct gc_arena gc = gc_new();
    int room = 4;  // a host's few, read at once
    auto *defaults =
        (struct route_gateway_info *)gc_malloc(sizeof(struct route_gateway_info) * (size_t)room, true, &gc);
    const int n = read_default_routes(&defaults, nullptr, &room, &gc);
    const int i = first_with_gateway(defaults, n);
    if (i >= 0) {
        *ret = defaults[i].gateway;
        if (netmask)
            *netmask = defaults[i].netmask;
    }
    gc_free(&gc);
    return i >= 0;
}

bool get_default_gateway_mac_addr(unsigned char *macaddr)
{
    (void)macaddr;
    return false;
}

int test_local_addr(in_addr_t addr)
{
    return current_ops->test_local_addr(addr);
}

void get_bypass_addresses(struct route_bypass *rb, unsigned int flags)
{
    (void)rb;
    (void)flags;
}

// --- lists -------------------------------------------------------------------

struct route_option_list *new_route_option_list(int max_routes, struct gc_arena *a)
{
    ASSERT(max_routes >= 0);
    const size_t size = (size_t)array_mult_safe(sizeof(struct route_option), (uint64_t)max_routes,
                                                sizeof(struct route_option_list));
    auto *rol = (struct route_option_list *)gc_malloc(size, true, a);
    rol->capacity = max_routes;
    rol->routes = (struct route_option *)(rol + 1);
    return rol;
}

struct route_list *new_route_list(int max_routes, struct gc_arena *a)
{
    ASSERT(max_routes >= 0);
    const size_t size =
        (size_t)array_mult_safe(sizeof(struct route), (uint64_t)max_routes, sizeof(struct route_list));
    auto *rl = (struct route_list *)gc_malloc(size, true, a);
    rl->gc = a;
    rl->capacity = max_routes;
    rl->routes = (struct route *)(rl + 1);
    return rl;
}

struct route_option_list *clone_route_option_list(const struct route_option_list *src, struct gc_arena *a)
{
    struct route_option_list *rol = new_route_option_list(src->capacity, a);
    rol->flags = src->flags;
    rol->n = src->n;
    if (src->n)
        memcpy(rol->routes, src->routes, sizeof(struct route_option) * (size_t)src->n);
    return rol;
}

void copy_route_option_list(struct route_option_list *dest, const struct route_option_list *src)
{
    if (src->n > dest->capacity)
        msg(LOGF_FATAL,
            "Corvane ROUTE: (copy) number of route options in src (%d) is greater than route list capacity in "
            "dest (%d)",
            src->n, dest->capacity);
    dest->flags = src->flags;
    dest->n = src->n;
    if (src->n)
        memcpy(dest->routes, src->routes, sizeof(struct route_option) * (size_t)src->n);
}

void add_route_to_option_list(struct route_option_list *l, const char *network, const char *netmask,
                              const char *gateway, const char *metric)
{
    if (l->n >= l->capacity)
        msg(LOGF_FATAL,
            "Corvane ROUTE: cannot add more than %d routes -- please increase the max-routes option in the "
            "client configuration file",
            l->capacity);
    struct route_option *ro = &l->routes[l->n];
    ro->network = network;
    ro->netmask = netmask;
    ro->gateway = gateway;
    ro->metric = metric;
    ++l->n;
}

void clear_route_list(struct route_list *rl)
{
    const int capacity = rl->capacity;
    struct route *routes = rl->routes;
    // The room read for the default routes is kept for the next read.
    struct gc_arena *gc = rl->gc;
    const int room = rl->net_defaults_room;
    struct route_gateway_info *defaults = rl->special.net_defaults;
    bool *taken = rl->special.net_defaults_taken;
    memset(routes, 0, sizeof(struct route) * (size_t)capacity);
    memset(rl, 0, sizeof(*rl));
    rl->capacity = capacity;
    rl->routes = routes;
    rl->gc = gc;
    rl->net_defaults_room = room;
    rl->special.net_defaults = defaults;
    rl->special.net_defaults_taken = taken;
}

bool is_special_addr(const char *addr_str)
{
    if (!addr_str)
        return false;
    return !strcmp(addr_str, "vpn_gateway") || !strcmp(addr_str, "net_gateway")
           || !strcmp(addr_str, "remote_host");
}

// --- resolution --------------------------------------------------------------

static bool route_string_defined(const char *s)
{
    return s && strcmp(s, "default") != 0;
}

// True when string is a special word; *status tells whether its address is defined.
static bool get_special_addr(const struct route_special_addr *special, const char *string, in_addr_t *out,
                             bool *status)
{
    *status = true;
    if (!strcmp(string, "vpn_gateway")) {
        if (special->remote_endpoint_defined) {
            *out = special->remote_endpoint;
        } else {
            msg(LOGF_INFO, "Corvane ROUTE: vpn_gateway undefined");
            *status = false;
        }
        return true;
    }
    if (!strcmp(string, "net_gateway")) {
        if (special->net_gateway_defined) {
            *out = special->net_gateway;
        } else {
            msg(LOGF_INFO, "Corvane ROUTE: net_gateway undefined -- unable to get default gateway from system");
            *status = false;
        }
        return true;
    }
    if (!strcmp(string, "remote_host")) {
        if (special->remote_host_defined) {
            *out = special->remote_host;
        } else {
            msg(LOGF_INFO, "Corvane ROUTE: remote_host undefined");
            *status = false;
        }
        return true;
    }
    return false;
}

static in_addr_t route_getaddr(unsigned int flags, const char *name, int *succeeded, struct resolve_list *list)
{
    return route_system()->getaddr_multi(flags, name, 0, succeeded, nullptr, list);
}

static bool init_route(struct route *r, struct resolve_list *network_list, const struct route_option *ro,
                       const struct route_special_addr *special)
{
    const in_addr_t default_netmask = 0xFFFFFFFFu;
    bool status;
    int ok;

    r->option = ro;
    r->defined = false;

    if (!route_string_defined(ro->network))
        goto fail;

    // network
    if (!get_special_addr(special, ro->network, &r->network, &status)) {
        r->network = route_getaddr(GETADDR_RESOLVE | GETADDR_HOST_ORDER | GETADDR_WARN_ON_SIGNAL, ro->network,
                                   &ok, network_list);
        status = ok != 0;
    }
    if (!status)
        goto fail;

    // netmask: a dotted quad only
    if (route_string_defined(ro->netmask)) {
        r->netmask = route_getaddr(GETADDR_HOST_ORDER | GETADDR_WARN_ON_SIGNAL, ro->netmask, &ok, nullptr);
        if (!ok)
            goto fail;
    } else {
        r->netmask = default_netmask;
    }

    // gateway
    if (route_string_defined(ro->gateway)) {
        if (!get_special_addr(special, ro->gateway, &r->gateway, &status)) {
            r->gateway = route_getaddr(GETADDR_RESOLVE | GETADDR_HOST_ORDER | GETADDR_WARN_ON_SIGNAL,
                                       ro->gateway, &ok, nullptr);
            status = ok != 0;
        }
        if (!status)
            goto fail;
    } else if (special->remote_endpoint_defined) {
        r->gateway = special->remote_endpoint;
    } else {
        msg(LOGF_WARN,
            "Corvane ROUTE: Corvane needs a gateway parameter for a --route option and no default was specified "
            "by either --route-gateway or --ifconfig options");
        goto fail;
    }

    // A route through the old default gateway goes the way the default route did.
    r->net_gateway = special->net_gateway_defined && r->gateway == special->net_gateway
                         ? &special->net_defaults[special->net_gateway_at]
                         : nullptr;

    // metric
    r->metric_defined = false;
    r->metric = 0;
    if (route_string_defined(ro->metric)) {
        r->metric = atoi(ro->metric);
        if (r->metric < 0) {
            msg(LOGF_WARN, "Corvane ROUTE: route metric for network %s (%s) must be >= 0", ro->network,
                ro->metric);
            goto fail;
        }
        r->metric_defined = true;
    } else if (special->default_metric_defined) {
        r->metric = special->default_metric;
        r->metric_defined = true;
    }

    r->defined = true;
    return true;

fail:
    msg(LOGF_WARN, "Corvane ROUTE: failed to parse/resolve route for host/network: %s",
        ro->network ? ro->network : "(null)");
    r->defined = false;
    return false;
}

bool init_route_list(struct route_list *rl, const struct route_option_list *opt, const char *remote_endpoint,
                     int default_metric, in_addr_t remote_host, struct env_set *es)
{
    struct gc_arena gc = gc_new();
    bool ret = true;

    clear_route_list(rl);
    rl->flags = opt->flags;

    if (remote_host) {
        rl->special.remote_host = remote_host;
        rl->special.remote_host_defined = true;
    }
    if (default_metric) {
        rl->special.default_metric = default_metric;
        rl->special.default_metric_defined = true;
    }

    struct route_special_addr *sp = &rl->special;
    ASSERT(rl->gc);
    sp->n_net_defaults = read_default_routes(&sp->net_defaults, &sp->net_defaults_taken, &rl->net_defaults_room,
                                             rl->gc);
    if (sp->n_net_defaults > 0)
        memset(sp->net_defaults_taken, 0, sizeof(bool) * (size_t)sp->n_net_defaults);
    if (sp->n_net_defaults > 0 && sp->net_defaults[0].nhid && !sp->net_defaults[0].gateway && remote_host) {
        // A route through a nexthop object that the kernel shows by its id
        // alone: its gateway is the one the kernel sends the server's
        // packets to.
        struct route_gateway_info *first = &sp->net_defaults[0];
        struct route_answer way;
        if (current_ops->route_get(remote_host, &way) && way.gateway) {
            first->gateway = way.gateway;
            snprintf(first->iface, sizeof(first->iface), "%s", way.iface);
        }
    }
    const int with_gateway = first_with_gateway(sp->net_defaults, sp->n_net_defaults);
    sp->net_gateway_defined = with_gateway >= 0;
    sp->net_gateway_at = with_gateway >= 0 ? with_gateway : 0;
    sp->net_gateway = sp->net_gateway_defined ? sp->net_defaults[with_gateway].gateway : 0;
    if (rl->special.net_gateway_defined) {
        if (es)
            setenv_str(es, "route_net_gateway", print_in_addr_t(rl->special.net_gateway, 0, &gc));
        msg(ROUTE_VERB3, "ROUTE default_gateway=%s", print_in_addr_t(rl->special.net_gateway, 0, &gc));
    } else {
        msg(ROUTE_VERB3, "ROUTE: default_gateway=UNDEF");
    }

    if (rl->flags & REDIRECT_ON) {
        get_bypass_addresses(&rl->special.bypass, rl->flags);
        for (int i = 0; i < rl->special.bypass.n_bypass; ++i)
            msg(ROUTE_VERB3, "ROUTE: bypass_host_route[%d]=%s", i,
                print_in_addr_t(rl->special.bypass.bypass[i], 0, &gc));
    }

    if (remote_endpoint) {
        int ok = 0;
        rl->special.remote_endpoint = route_getaddr(GETADDR_RESOLVE | GETADDR_HOST_ORDER | GETADDR_WARN_ON_SIGNAL,
                                                 remote_endpoint, &ok, nullptr);
        if (ok) {
            rl->special.remote_endpoint_defined = true;
            if (es)
                setenv_str(es, "route_vpn_gateway", print_in_addr_t(rl->special.remote_endpoint, 0, &gc));
        } else {
            msg(LOGF_WARN, "Corvane ROUTE: failed to parse/resolve default gateway: %s", remote_endpoint);
            ret = false;
        }
    }

    bool warned = false;
    int j = 0;
    for (int i = 0; i < opt->n; ++i) {
        struct resolve_list netlist;
        memset(&netlist, 0, sizeof(netlist));
        struct route r;
        memset(&r, 0, sizeof(r));
        if (!init_route(&r, &netlist, &opt->routes[i], &rl->special)) {
            ret = false;
            continue;
        }
        // A name with several addresses gives one route per address.
        const int k_max = netlist.len > 0 ? netlist.len : 1;
        for (int k = 0; k < k_max; ++k) {
            if (j >= rl->capacity) {
                if (!warned) {
                    msg(LOGF_WARN,
                        "Corvane ROUTE: routes dropped because number of expanded routes is greater than route "
                        "list capacity (%d)",
                        rl->capacity);
                    warned = true;
                }
                break;
            }
            rl->routes[j] = r;
            if (netlist.len > 0)
                rl->routes[j].network = netlist.data[k];
            ++j;
        }
    }
    rl->n = j;
    gc_free(&gc);
    return ret;
}

static void setenv_route_addr(struct env_set *es, const char *key, in_addr_t addr, int i)
{
    struct gc_arena gc = gc_new();
    char name[128];
    if (i >= 0)
        snprintf(name, sizeof(name), "route_%s_%d", key, i);
    else
        snprintf(name, sizeof(name), "route_%s", key);
    setenv_str(es, name, print_in_addr_t(addr, 0, &gc));
    gc_free(&gc);
}

void setenv_routes(struct env_set *es, const struct route_list *rl)
{
    for (int i = 0; i < rl->n; ++i) {
        const struct route *r = &rl->routes[i];
        setenv_route_addr(es, "network", r->network, i + 1);
        setenv_route_addr(es, "netmask", r->netmask, i + 1);
        setenv_route_addr(es, "gateway", r->gateway, i + 1);
        if (r->metric_defined) {
            char name[64];
            snprintf(name, sizeof(name), "route_metric_%d", i + 1);
            setenv_int(es, name, r->metric);
        }
    }
}

bool route_list_default_gateway_needed(const struct route_list *rl)
{
    return rl && !rl->special.remote_endpoint_defined;
}

void route_list_add_default_gateway(struct route_list *rl, struct env_set *es, in_addr_t addr)
{
    struct gc_arena gc = gc_new();
    rl->special.remote_endpoint = addr;
    rl->special.remote_endpoint_defined = true;
    if (es)
        setenv_str(es, "route_vpn_gateway", print_in_addr_t(addr, 0, &gc));
    gc_free(&gc);
}

// --- one route ---------------------------------------------------------------

// Whether the route is the host's default route through its old gateway:
// deleted and put back with everything it had.
static bool is_old_default_route(const struct route *r)
{
    return r->net_gateway && r->network == 0 && r->netmask == 0;
}

static const char *route_error_message(enum iproute_verb verb)
{
    return verb == IPROUTE_DEL ? "ERROR: Linux route delete command failed" : "ERROR: Linux route add command failed";
}

// Whether the route goes through the device's own address: a Linux route
// "via" an address is one through a neighbour, which this host is not, so
// it is a route on the device's link.
static bool route_on_device(const struct route *r, const struct tuntap *tt)
{
    return tt && tt->did_ifconfig_setup && tt->actual_name && r->gateway == tt->local;
}

// The gateway (0: none) and interface ("": none) a command names the route by.
static void route_named_way(const struct route *r, const struct tuntap *tt, in_addr_t *gateway, const char **iface)
{
    *gateway = r->gateway;
    *iface = "";
    if (route_on_device(r, tt)) {
        *gateway = 0;
        *iface = tt->actual_name;
    } else if (r->net_gateway && r->net_gateway->iface[0]) {
        *iface = r->net_gateway->iface;
    }
}

// The words of one route command into argv; false, after a warning, for a
// route the Linux table cannot hold.
static bool route_words(const struct route *r, const struct tuntap *tt, enum iproute_verb verb, struct argv *argv,
                        struct gc_arena *gc)
{
    const bool add = verb != IPROUTE_DEL;
    const char *netmask = print_in_addr_t(r->netmask, 0, gc);
    const char *gateway = print_in_addr_t(r->gateway, 0, gc);
    const int netbits = netmask_prefix_length(r->netmask);
    if (netbits < 0) {
        // The Linux routing table holds prefixes only.
        msg(LOGF_WARN, "%s: netmask %s of route %s is not a prefix mask", route_error_message(verb), netmask,
            print_in_addr_t(r->network, 0, gc));
        return false;
    }
    // The kernel takes a prefix without host bits only: the route is for
    // the network that the netmask leaves.
    const in_addr_t network = r->network & r->netmask;
    const char *network_s = print_in_addr_t(network, 0, gc);
    if (add && network != r->network)
        msg(LOGF_WARN, "WARNING: Corvane ROUTE: route %s/%s -> %s has bits outside its netmask, installing %s/%s",
            print_in_addr_t(r->network, 0, gc), netmask, gateway, network_s, netmask);

    struct iproute_nexthop nh;
    memset(&nh, 0, sizeof(nh));
    in_addr_t named_gateway;
    const char *named_iface;
    route_named_way(r, tt, &named_gateway, &named_iface);
    // No gateway on the tunnel's own link, nor on the way of a default
    // route through a device alone.
    nh.gateway = (route_on_device(r, tt) || (r->net_gateway && !named_gateway)) ? nullptr : gateway;
    nh.dev = named_iface[0] ? named_iface : nullptr;
    if (r->net_gateway && !route_on_device(r, tt)) {
        // The gateway is reachable as the default route reaches it, which
        // may be on no connected network (onlink), and the path beyond it
        // is the default route's: its metrics go along (a locked MTU where
        // the path drops "fragmentation needed"), and so does the source
        // address the packets left from before (a server keeps a client by
        // the address it came from).
        nh.onlink = nh.dev && add && r->net_gateway->onlink;
        if (add) {
            nh.metrics = &r->net_gateway->metrics;
            if (r->net_gateway->prefsrc)
                nh.prefsrc = print_in_addr_t(r->net_gateway->prefsrc, 0, gc);
        }
    }
    // A route is added with its metric; only the old default route is
    // deleted by its metric too, as there may be others beside it.
    nh.metric_defined = r->metric_defined && (add || is_old_default_route(r));
    nh.metric = r->metric;
    struct iproute_hop hops[ROUTE_NEXTHOPS];
    if (is_old_default_route(r)) {
        const struct route_gateway_info *g = r->net_gateway;
        if (add)
            nh.protocol = g->protocol;
        if (g->nhid) {
            // The kernel knows a route through a nexthop object by the
            // object alone, for its delete too.
            nh.gateway = nullptr;
            nh.dev = nullptr;
            nh.onlink = false;
            nh.nhid = g->nhid;
        } else if (g->n_nexthops > 0 && !add) {
            // A multipath route is deleted by its first hop, live or not,
            // which the kernel matches it by.
            const struct route_nexthop_info *h = &g->nexthops[0];
            nh.gateway = h->gateway ? print_in_addr_t(h->gateway, 0, gc) : nullptr;
            nh.dev = h->iface[0] ? h->iface : nullptr;
        } else if (g->n_nexthops > 0) {
            // It comes back with every next hop.
            nh.gateway = nullptr;
            nh.dev = nullptr;
            nh.onlink = false;
            nh.n_hops = g->n_nexthops;
            nh.hops = hops;
            for (int i = 0; i < g->n_nexthops; ++i) {
                const struct route_nexthop_info *h = &g->nexthops[i];
                hops[i].gateway = h->gateway ? print_in_addr_t(h->gateway, 0, gc) : nullptr;
                hops[i].dev = h->iface[0] ? h->iface : nullptr;
                hops[i].onlink = h->onlink;
                hops[i].weight = h->weight;
            }
        }
    }
    iproute_route(argv, verb, network_s, netbits, &nh);
    return true;
}

// One route command; true when the kernel took it. An added route is
// defined afterwards only when it went in.
static bool route_command(struct route *r, const struct tuntap *tt, enum iproute_verb verb, const struct env_set *es)
{
    struct gc_arena gc = gc_new();
    struct argv argv = argv_new();
    bool ok = false;
    if (route_words(r, tt, verb, &argv, &gc)) {
        argv_msg(ROUTE_VERB3, &argv);
        ok = route_system()->execve_check(&argv, es, 0, route_error_message(verb));
    }
    argv_reset(&argv);
    gc_free(&gc);
    if (verb != IPROUTE_DEL)
        r->defined = ok;
    return ok;
}

void add_route(struct route *r, const struct tuntap *tt, unsigned int flags, const struct env_set *es)
{
    (void)flags;
    if (!r->defined)
        return;
    if (r->network == r->gateway && r->netmask == 0xFFFFFFFFu) {
        struct gc_arena gc = gc_new();
        msg(LOGF_INFO, "Corvane ROUTE: omitted no-op route: %s/%s -> %s", print_in_addr_t(r->network, 0, &gc),
            print_in_addr_t(r->netmask, 0, &gc), print_in_addr_t(r->gateway, 0, &gc));
        gc_free(&gc);
        r->defined = false;
        return;
    }
    route_command(r, tt, IPROUTE_ADD, es);
}

// Whether the route leaves through the device: its gateway is the device's
// own address, its point-to-point peer, or on its network.
static bool route_through_device(const struct route *r, const struct tuntap *tt)
{
    if (!tt || !tt->did_ifconfig_setup || r->net_gateway)
        return false;
    if (r->gateway == tt->local)
        return true;
    if (is_tun_p2p(tt))
        return r->gateway == tt->remote_netmask;
    return ((r->gateway ^ tt->local) & tt->remote_netmask) == 0;
}

// Whether the route went in with the old default route's source address
// and the host has that address no more.
static bool route_source_gone(const struct route *r)
{
    return r->net_gateway && r->net_gateway->prefsrc && route_system()->address_gone(r->net_gateway->prefsrc);
}

// The kernel took the route away with what it went through (what and name
// say which): a delete could only fail, so none is made.
static void route_went_with(const struct route *r, const char *what, const char *name)
{
    struct gc_arena gc = gc_new();
    msg(ROUTE_VERB3, "Corvane ROUTE: route %s/%s -> %s went with %s %s", print_in_addr_t(r->network, 0, &gc),
        print_in_addr_t(r->netmask, 0, &gc), print_in_addr_t(r->gateway, 0, &gc), what, name);
    gc_free(&gc);
}

// delete_route, true when the route is gone now.
static bool delete_route_now(struct route *r, const struct tuntap *tt, const struct env_set *es)
{
    if (!r->defined)
        return false;
    if (tt && tt->stopped && route_through_device(r, tt)) {
        route_went_with(r, "the device", tt->actual_name ? tt->actual_name : "");
        return true;
    }
    // The kernel removes the routes of a source address with the address,
    // and those through a device with the device or when it goes down.
    if (route_source_gone(r)) {
        struct gc_arena gc = gc_new();
        route_went_with(r, "its source address", print_in_addr_t(r->net_gateway->prefsrc, 0, &gc));
        gc_free(&gc);
        return true;
    }
    if (r->net_gateway && r->net_gateway->iface[0] && !route_system()->link_up(r->net_gateway->iface)) {
        route_went_with(r, "its device", r->net_gateway->iface);
        return true;
    }
    // Others change the table too (a device set down and up flushes the
    // routes through it): a route of the daemon's that is no longer there
    // is as its delete would leave it. The old default routes are taken
    // away only as they were read, never on the table's word.
    const int netbits = netmask_prefix_length(r->netmask);
    if (!is_old_default_route(r) && netbits >= 0) {
        in_addr_t gateway;
        const char *iface;
        route_named_way(r, tt, &gateway, &iface);
        if (route_system()->route_gone(r->network & r->netmask, netbits, gateway, iface)) {
            struct gc_arena gc = gc_new();
            msg(ROUTE_VERB3, "Corvane ROUTE: route %s/%s -> %s is gone already", print_in_addr_t(r->network, 0, &gc),
                print_in_addr_t(r->netmask, 0, &gc), print_in_addr_t(r->gateway, 0, &gc));
            gc_free(&gc);
            return true;
        }
    }
    return route_command(r, tt, IPROUTE_DEL, es);
}

void delete_route(struct route *r, const struct tuntap *tt, unsigned int flags, const struct env_set *es)
{
    (void)flags;
    delete_route_now(r, tt, es);
}

// --- redirect-gateway --------------------------------------------------------

// A route built on the spot, with no metric; via is the old default route
// when the gateway is its gateway. The old default route itself keeps its
// metric, so that it is deleted and comes back as it was.
static struct route spot_route(in_addr_t network, in_addr_t netmask, in_addr_t gateway,
                               const struct route_gateway_info *via)
{
    struct route r;
    memset(&r, 0, sizeof(r));
    r.defined = true;
    r.network = network;
    r.netmask = netmask;
    r.gateway = gateway;
    r.net_gateway = via;
    if (is_old_default_route(&r)) {
        r.metric_defined = via->metric_defined;
        r.metric = via->metric;
    }
    return r;
}

// True when the route is now installed.
static bool add_route3(in_addr_t network, in_addr_t netmask, in_addr_t gateway, const struct route_gateway_info *via,
                       const struct tuntap *tt, unsigned int flags, const struct env_set *es)
{
    struct route r = spot_route(network, netmask, gateway, via);
    add_route(&r, tt, flags, es);
    return r.defined;
}

// True when the route is gone now.
static bool del_route3(in_addr_t network, in_addr_t netmask, in_addr_t gateway, const struct route_gateway_info *via,
                       const struct tuntap *tt, const struct env_set *es)
{
    struct route r = spot_route(network, netmask, gateway, via);
    return delete_route_now(&r, tt, es);
}

// Whether the kernel sends to addr the way of the old default route via
// now (its gateway, or none for a route through a device alone, out of its
// device): the way the redirect made to it is there, or another that goes
// the same way.
static bool way_through(const struct route_gateway_info *via, in_addr_t addr)
{
    struct route_answer a;
    return route_system()->route_get(addr, &a) && a.gateway == via->gateway
           && (!via->iface[0] || !strcmp(a.iface, via->iface));
}

// The bypass routes; with missing_only those the kernel does not send the
// old gateway's way now (after a restart that kept them).
static void add_bypass_routes(const struct route_special_addr *sp, const struct tuntap *tt, unsigned int flags,
                              const struct env_set *es, bool missing_only)
{
    const struct route_gateway_info *gw = &sp->net_defaults[sp->net_gateway_at];
    for (int i = 0; i < sp->bypass.n_bypass; ++i)
        if (sp->bypass.bypass[i] != sp->net_gateway && !(missing_only && way_through(gw, sp->bypass.bypass[i])))
            add_route3(sp->bypass.bypass[i], 0xFFFFFFFFu, sp->net_gateway, gw, tt, flags, es);
}

static void del_bypass_routes(const struct route_special_addr *sp, const struct tuntap *tt, const struct env_set *es)
{
    for (int i = 0; i < sp->bypass.n_bypass; ++i)
        if (sp->bypass.bypass[i] != sp->net_gateway)
            del_route3(sp->bypass.bypass[i], 0xFFFFFFFFu, sp->net_gateway, &sp->net_defaults[sp->net_gateway_at], tt,
                       es);
}

// Appends one thing a restored default route goes without to the list.
static void left_out(struct buffer *list, const char *thing)
{
    buf_printf(list, "%s%s", BLEN(list) ? " and " : "", thing);
}

// One old default route put back with verb. What the kernel is known to
// refuse now is left out at once: a hop whose device is down or gone, a
// source address the host no longer has. One the kernel still refuses (a
// metric it takes no more) is tried once more without its metrics. Each
// time one warning names what the route goes without. True when it went
// in; false when nothing the kernel would take is left, or it takes
// nothing.
static bool restore_default_route(const struct route_gateway_info *was, enum iproute_verb verb,
                                  const struct tuntap *tt, const struct env_set *es)
{
    const struct route_system_ops *ops = route_system();
    struct gc_arena gc = gc_new();
    auto *want = (struct route_gateway_info *)gc_malloc(sizeof(struct route_gateway_info), false, &gc);
    *want = *was;
    struct buffer dropped = alloc_buf_gc(64 + ROUTE_NEXTHOPS * 64, &gc);

    bool left = true;
    if (was->nhid) {
        left = ops->nexthop_exists(was->nhid);
    } else if (was->n_nexthops > 0) {
        want->n_nexthops = 0;
        for (int i = 0; i < was->n_nexthops; ++i) {
            const struct route_nexthop_info *h = &was->nexthops[i];
            if (h->iface[0] && !ops->link_up(h->iface)) {
                char hop[64];
                snprintf(hop, sizeof(hop), "the next hop%s%s dev %s", h->gateway ? " via " : "",
                         h->gateway ? print_in_addr_t(h->gateway, 0, &gc) : "", h->iface);
                left_out(&dropped, hop);
            } else {
                want->nexthops[want->n_nexthops++] = *h;
            }
        }
        left = want->n_nexthops > 0;
    } else if (was->iface[0]) {
        left = ops->link_up(was->iface);
    }
    if (left && want->prefsrc && ops->address_gone(want->prefsrc)) {
        char src[32];
        snprintf(src, sizeof(src), "src %s", print_in_addr_t(want->prefsrc, 0, &gc));
        left_out(&dropped, src);
        want->prefsrc = 0;
    }

    const char warning[] = "WARNING: Corvane ROUTE: the default route could not be restored as it was; restoring it "
                           "without %s";
    bool back = false;
    if (left) {
        if (BLEN(&dropped))
            msg(LOGF_WARN, warning, BSTR(&dropped));
        struct route r = spot_route(0, 0, want->gateway, want);
        back = route_command(&r, tt, verb, es);
        const struct route_metrics *m = &want->metrics;
        if (!back && (m->given || m->locked || m->congctl[0])) {
            msg(LOGF_WARN, warning, "its metrics");
            memset(&want->metrics, 0, sizeof(want->metrics));
            back = route_command(&r, tt, verb, es);
        }
    }
    gc_free(&gc);
    return back;
}

// The command that puts a default route back whole with verb, from its
// word from on, in gc; null for a route the table cannot hold.
static const char *default_route_words(const struct route_gateway_info *was, enum iproute_verb verb, size_t from,
                                       const struct tuntap *tt, struct gc_arena *gc)
{
    struct argv argv = argv_new();
    struct route r = spot_route(0, 0, was->gateway, was);
    const char *text = nullptr;
    if (route_words(&r, tt, verb, &argv, gc)) {
        // Whole, where argv_str would cut a long multipath route short.
        struct buffer words = alloc_buf_gc(1024 + ROUTE_NEXTHOPS * 64, gc);
        for (size_t i = from; i < argv.argc; ++i)
            buf_printf(&words, "%s%s", i > from ? " " : "", argv.argv[i]);
        text = BSTR(&words);
    }
    argv_reset(&argv);
    return text;
}

// One error gives the command that puts a default route back whole, for
// the administrator to run once its way is there again.
static void default_route_command_error(const struct route_gateway_info *was, enum iproute_verb verb,
                                        const struct tuntap *tt)
{
    struct gc_arena gc = gc_new();
    if (const char *command = default_route_words(was, verb, 0, tt, &gc))
        msg(LOGF_WARN, "ERROR: Corvane ROUTE: the default route could not be put back; to put it back, run: %s",
            command);
    gc_free(&gc);
}

static int route_metric_of(const struct route_gateway_info *g)
{
    return g->metric_defined ? g->metric : 0;
}

// Whether two default routes go the same way: by one nexthop object, or
// through the same hops (gateway and device), at one metric. What else
// they carry (protocol, source, metrics) is another's to choose.
static bool same_default_way(const struct route_gateway_info *a, const struct route_gateway_info *b)
{
    if (route_metric_of(a) != route_metric_of(b) || a->nhid != b->nhid)
        return false;
    if (a->nhid)
        return true;
    if (a->n_nexthops != b->n_nexthops)
        return false;
    if (!a->n_nexthops)
        return a->gateway == b->gateway && !strcmp(a->iface, b->iface);
    for (int i = 0; i < a->n_nexthops; ++i)
        if (a->nexthops[i].gateway != b->nexthops[i].gateway || strcmp(a->nexthops[i].iface, b->nexthops[i].iface))
            return false;
    return true;
}

// What the table holds now of the old default routes: present[i] for each
// that is there the same way. True when it holds any default route of
// their metric, and without an answer, so that the verbs chosen then
// collide with nothing.
static bool default_routes_now(const struct route_special_addr *sp, bool *present, struct gc_arena *gc)
{
    const struct route_system_ops *ops = route_system();
    const int metric = route_metric_of(&sp->net_defaults[0]);
    int room = sp->n_net_defaults + 4;
    auto *held = (struct route_gateway_info *)gc_malloc(sizeof(struct route_gateway_info) * (size_t)room, true, gc);
    int n = ops->default_routes_held(metric, held, room);
    if (n > room) {
        room = n + 4;
        held = (struct route_gateway_info *)gc_malloc(sizeof(struct route_gateway_info) * (size_t)room, true, gc);
        n = ops->default_routes_held(metric, held, room);
    }
    for (int i = 0; i < sp->n_net_defaults; ++i) {
        present[i] = false;
        for (int j = 0; j < n && j < room && !present[i]; ++j)
            present[i] = same_default_way(&sp->net_defaults[i], &held[j]);
    }
    return n != 0;
}

// The order and verbs that put the wanted ones of n default routes back
// in their places among those the table holds: into a table without a
// route of their metric in their order, the first added and the others
// appended; else those before the first one present (or all, when none
// is) each put first, from the last to the first, and those after it
// appended. The kernel puts a route only first or last of its metric, and
// refuses an add beside any other. How many go in order and verbs.
static int restore_plan(int n, const bool *wanted, const bool *present, bool others, int *order,
                        enum iproute_verb *verbs)
{
    int k = 0;
    if (!others) {
        for (int i = 0; i < n; ++i)
            if (wanted[i]) {
                verbs[k] = k ? IPROUTE_APPEND : IPROUTE_ADD;
                order[k++] = i;
            }
        return k;
    }
    int first = 0;
    while (first < n && !present[first])
        ++first;
    for (int i = first - 1; i >= 0; --i)
        if (wanted[i]) {
            verbs[k] = IPROUTE_PREPEND;
            order[k++] = i;
        }
    for (int i = first + 1; i < n; ++i)
        if (wanted[i]) {
            verbs[k] = IPROUTE_APPEND;
            order[k++] = i;
        }
    return k;
}

// The default routes taken away come back in their places, taking the
// table as it is now: one that others put back as it was is left alone,
// and the others go in beside what others added meanwhile. Those the
// kernel takes no more each get one error with a command that the table
// takes as the close leaves it.
static void restore_default_routes(struct route_special_addr *sp, const struct tuntap *tt, const struct env_set *es)
{
    const int n = sp->n_net_defaults;
    bool any = false;
    for (int i = 0; i < n; ++i)
        any = any || sp->net_defaults_taken[i];
    if (!any)
        return;
    struct gc_arena gc = gc_new();
    auto *present = (bool *)gc_malloc(sizeof(bool) * (size_t)n, true, &gc);
    auto *wanted = (bool *)gc_malloc(sizeof(bool) * (size_t)n, true, &gc);
    auto *order = (int *)gc_malloc(sizeof(int) * (size_t)n, true, &gc);
    auto *verbs = (enum iproute_verb *)gc_malloc(sizeof(enum iproute_verb) * (size_t)n, true, &gc);

    bool others = default_routes_now(sp, present, &gc);
    for (int i = 0; i < n; ++i) {
        wanted[i] = sp->net_defaults_taken[i] && !present[i];
        // The words after "ip route add" say which route it is.
        const char *route = sp->net_defaults_taken[i] && present[i]
                                ? default_route_words(&sp->net_defaults[i], IPROUTE_ADD, 3, tt, &gc)
                                : nullptr;
        if (route)
            msg(ROUTE_VERB3, "Corvane ROUTE: the default route %s is back already and left as it is", route);
    }
    int k = restore_plan(n, wanted, present, others, order, verbs);
    bool failed = false;
    for (int j = 0; j < k; ++j) {
        wanted[order[j]] = !restore_default_route(&sp->net_defaults[order[j]], verbs[j], tt, es);
        failed = failed || wanted[order[j]];
    }
    if (failed) {
        // The commands given, run in their order, take the table as the
        // close leaves it.
        others = default_routes_now(sp, present, &gc);
        k = restore_plan(n, wanted, present, others, order, verbs);
        for (int j = 0; j < k; ++j)
            default_route_command_error(&sp->net_defaults[order[j]], verbs[j], tt);
    }
    memset(sp->net_defaults_taken, 0, sizeof(bool) * (size_t)n);
    gc_free(&gc);
}

// Whether the server is on a local network, which no host route leads
// to: the word "local", or with "autolocal" the host's answer where it has
// one, told at verbosity 3 when tell.
static bool remote_host_local(const struct route_list *rl, bool tell)
{
    bool local = (rl->flags & REDIRECT_LOCAL) != 0;
    if (rl->flags & REDIRECT_AUTOLOCAL) {
        const int tla = test_local_addr(rl->special.remote_host);
        if (tla == LOCAL_ADDR_NO) {
            if (tell)
                msg(ROUTE_VERB3, "ROUTE remote_host is NOT LOCAL");
            local = false;
        } else if (tla == LOCAL_ADDR_YES) {
            if (tell)
                msg(ROUTE_VERB3, "ROUTE remote_host is LOCAL");
            local = true;
        }
    }
    return local;
}

static void redirect_default_route_to_vpn(struct route_list *rl, const struct tuntap *tt, unsigned int flags,
                                          const struct env_set *es)
{
    const char err[] = "NOTE: unable to redirect default gateway --";
    // Once redirected, a second add_routes changes nothing.
    if (!(rl->flags & REDIRECT_ON) || rl->did_redirect_default_gateway)
        return;

    if (!rl->special.remote_endpoint_defined) {
        msg(LOGF_WARN, "%s VPN gateway parameter (--route-gateway or --ifconfig) is missing", err);
        return;
    }
    if (!rl->special.net_gateway_defined) {
        msg(LOGF_WARN, "%s Cannot read current default gateway from system", err);
        return;
    }
    if (!rl->special.remote_host_defined) {
        msg(LOGF_WARN, "%s Cannot obtain current remote host address", err);
        return;
    }

    const bool local = remote_host_local(rl, true);

    // Keep the way to the server that the first default route gave it
    // (through a device alone, that device with no gateway), from the
    // source the kernel picks toward the server now: a server on a
    // connected network is not reached from the default route's source,
    // and a new source would be a stranger to it. Only a host route added
    // here is removed at close: one that was already there (the add fails)
    // belongs to someone else.
    struct route_special_addr *sp = &rl->special;
    if (!local) {
        sp->remote_host_via = sp->net_defaults[0];
        struct route_answer toward;
        if (route_system()->route_get(sp->remote_host, &toward) && toward.prefsrc)
            sp->remote_host_via.prefsrc = toward.prefsrc;
        rl->did_local = add_route3(sp->remote_host, 0xFFFFFFFFu, sp->remote_host_via.gateway, &sp->remote_host_via,
                                   tt, flags, es);
    }
    add_bypass_routes(sp, tt, flags, es, false);

    if (rl->flags & REDIRECT_GATEWAY) {
        if (rl->flags & REDIRECT_DEF1) {
            add_route3(0x00000000u, 0x80000000u, sp->remote_endpoint, nullptr, tt, flags, es);
            add_route3(0x80000000u, 0x80000000u, sp->remote_endpoint, nullptr, tt, flags, es);
        } else {
            // Every default route of the lowest metric goes, or the kernel
            // would use another of them in place of a lost one, or in place
            // of the VPN's where its gateway answers and the tunnel's
            // cannot. The VPN's goes first of its metric, so that it is not
            // refused beside anything that stays there.
            for (int i = 0; i < sp->n_net_defaults; ++i)
                sp->net_defaults_taken[i] =
                    del_route3(0, 0, sp->net_defaults[i].gateway, &sp->net_defaults[i], tt, es);
            struct route vpn = spot_route(0, 0, sp->remote_endpoint, nullptr);
            route_command(&vpn, tt, IPROUTE_PREPEND, es);
        }
    }
    rl->did_redirect_default_gateway = true;
}

static void undo_redirect_default_route_to_vpn(struct route_list *rl, const struct tuntap *tt, unsigned int flags,
                                               const struct env_set *es)
{
    (void)flags;
    if (!rl->did_redirect_default_gateway)
        return;
    struct route_special_addr *sp = &rl->special;
    if (rl->did_local) {
        del_route3(sp->remote_host, 0xFFFFFFFFu, sp->remote_host_via.gateway, &sp->remote_host_via, tt, es);
        rl->did_local = false;
    }
    del_bypass_routes(sp, tt, es);
    if (rl->flags & REDIRECT_GATEWAY) {
        if (rl->flags & REDIRECT_DEF1) {
            del_route3(0x00000000u, 0x80000000u, sp->remote_endpoint, nullptr, tt, es);
            del_route3(0x80000000u, 0x80000000u, sp->remote_endpoint, nullptr, tt, es);
        } else {
            del_route3(0, 0, sp->remote_endpoint, nullptr, tt, es);
            restore_default_routes(sp, tt, es);
        }
    }
    rl->did_redirect_default_gateway = false;
}

// --- the way to the server after a restart that kept the device --------------


// The source the host route to the server carries: the kernel's choice
// toward the server on the old default route's device now (the address
// the packets leave from; the tunnel's own routes would answer for every
// other device). Where the kernel has no route through the old gateway
// there (the default route was taken away) and the server is on none of
// the device's networks, the default route's own source, as it was when
// the kernel still answered from it; without an answer, that one as well.
static in_addr_t source_toward(const struct route_special_addr *sp, in_addr_t remote_host)
{
    const struct route_system_ops *ops = route_system();
    const struct route_gateway_info *def = &sp->net_defaults[0];
    const in_addr_t own = def->prefsrc && !ops->address_gone(def->prefsrc) ? def->prefsrc : 0;
    struct route_answer a;
    if (!ops->route_get_dev(remote_host, def->iface, &a) || !a.prefsrc)
        return own;
    if (own && a.gateway != def->gateway
        && !(a.gateway == 0 && ops->test_local_addr(remote_host) == LOCAL_ADDR_YES))
        return own;
    return a.prefsrc;
}

void refresh_remote_host_route(struct route_list *rl, in_addr_t remote_host, const struct tuntap *tt,
                               const struct env_set *es)
{
    // Only what the redirect made is looked after: without it there is no
    // way to the server of the daemon's own.
    if (!rl || !remote_host || !(rl->flags & REDIRECT_ON) || !rl->did_redirect_default_gateway)
        return;
    struct route_special_addr *sp = &rl->special;
    struct gc_arena gc = gc_new();

    // A server at another address (the next --remote, a name that resolves
    // anew): the old one's host route goes, unless the kernel took it
    // already, and the undo at close knows the new one.
    const bool moved = sp->remote_host != remote_host;
    if (moved) {
        if (rl->did_local) {
            msg(LOGF_INFO, "Corvane ROUTE: the server is at %s now, no longer at %s: its host route follows it",
                print_in_addr_t(remote_host, 0, &gc), print_in_addr_t(sp->remote_host, 0, &gc));
            if (way_through(&sp->remote_host_via, sp->remote_host))
                del_route3(sp->remote_host, 0xFFFFFFFFu, sp->remote_host_via.gateway, &sp->remote_host_via, tt, es);
            else
                msg(ROUTE_VERB3, "Corvane ROUTE: the host route to %s is gone already",
                    print_in_addr_t(sp->remote_host, 0, &gc));
            rl->did_local = false;
        }
        sp->remote_host = remote_host;
        sp->remote_host_defined = true;
    }

    const bool local = remote_host_local(rl, false);

    // What the kernel flushed goes back: the host route with the device it
    // went through or the address it had as its source, which may be
    // another now. A way that is there is left as it is, quietly.
    if (!local && !way_through(&sp->net_defaults[0], remote_host)) {
        if (!moved)
            msg(LOGF_INFO, "Corvane ROUTE: the host route to the server %s is gone; adding it again",
                print_in_addr_t(remote_host, 0, &gc));
        sp->remote_host_via = sp->net_defaults[0];
        sp->remote_host_via.prefsrc = source_toward(sp, remote_host);
        rl->did_local = add_route3(remote_host, 0xFFFFFFFFu, sp->remote_host_via.gateway, &sp->remote_host_via, tt,
                                   0, es);
    }
    add_bypass_routes(sp, tt, 0, es, true);
    gc_free(&gc);
}

void add_routes(struct route_list *rl, const struct tuntap *tt, unsigned int flags, const struct env_set *es)
{
    redirect_default_route_to_vpn(rl, tt, flags, es);
    if (rl->routes_added)
        return;
    if (management && rl->n)
        management_set_state(management, MGMT_STATE_ADD_ROUTES, nullptr, 0, 0);
    for (int i = 0; i < rl->n; ++i) {
        struct route *r = &rl->routes[i];
        check_subnet_conflict(r->network, r->netmask, "route");
        if (flags & ROUTE_DELETE_FIRST)
            delete_route(r, tt, flags, es);
        add_route(r, tt, flags, es);
    }
    rl->routes_added = true;
}

void delete_routes(struct route_list *rl, const struct tuntap *tt, unsigned int flags, const struct env_set *es)
{
    if (rl->routes_added) {
        for (int i = rl->n - 1; i >= 0; --i)
            delete_route(&rl->routes[i], tt, flags, es);
        rl->routes_added = false;
    }
    undo_redirect_default_route_to_vpn(rl, tt, flags, es);
    clear_route_list(rl);
}

// --- printing and prefix arithmetic -------------------------------------------

static const char *show_opt(const char *s)
{
    return s ? s : "nil";
}

void print_route_options(const struct route_option_list *rol, unsigned int level)
{
    if (rol->flags & REDIRECT_ON)
        msg(level, "  [redirect_default_gateway local=%d]", (rol->flags & REDIRECT_LOCAL) != 0);
    for (int i = 0; i < rol->n; ++i) {
        const struct route_option *ro = &rol->routes[i];
        msg(level, "  route %s/%s/%s/%s", show_opt(ro->network), show_opt(ro->netmask), show_opt(ro->gateway),
            show_opt(ro->metric));
    }
}

in_addr_t netbits_to_netmask(int netbits)
{
    if (netbits < 1 || netbits > 32)
        return 0;
    return (in_addr_t)(0xFFFFFFFFu << (32 - netbits));
}

bool netmask_to_netbits(in_addr_t network, in_addr_t netmask, int *netbits)
{
    *netbits = -1;
    if (network & ~netmask)
        return false;
    const int bits = netmask_prefix_length(netmask);
    if (bits < 0)
        return false;
    *netbits = bits == 32 ? -1 : bits;
    return true;
}
