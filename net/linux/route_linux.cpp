// The kernel's IPv4 routing table over rtnetlink.
#include "net/linux/route_linux.h"

#include "core/error.h"
#include "net/route.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

static constexpr size_t NETLINK_BUF = 64 * 1024; // above the kernel's largest dump message
static constexpr unsigned int REQUEST_SEQ = 1;

static in_addr_t rta_addr(const struct rtattr *rta)
{
    uint32_t a;
    memcpy(&a, RTA_DATA(rta), sizeof(a));
    return ntohl(a);
}

static uint32_t rta_u32(const struct rtattr *rta)
{
    uint32_t v;
    memcpy(&v, RTA_DATA(rta), sizeof(v));
    return v;
}

void linux_parse_metrics(const struct rtattr *rta, struct route_metrics *m)
{
    memset(m, 0, sizeof(*m));
    int len = (int)RTA_PAYLOAD(rta);
    for (const auto *a = (const struct rtattr *)RTA_DATA(rta); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        const size_t n = RTA_PAYLOAD(a);
        const unsigned type = a->rta_type;
        if (type == RTAX_CC_ALGO) {
            // A name the kernel ends with its NUL, within the record's room.
            const auto *name = (const char *)RTA_DATA(a);
            const size_t l = strnlen(name, n);
            if (l > 0 && l < sizeof(m->congctl)) {
                memcpy(m->congctl, name, l);
                m->congctl[l] = '\0';
            }
        } else if (n >= sizeof(uint32_t) && type == RTAX_LOCK) {
            m->locked = rta_u32(a);
        } else if (n >= sizeof(uint32_t) && type > RTAX_LOCK && type < (unsigned)ROUTE_METRICS) {
            m->value[type] = rta_u32(a);
            m->given |= 1u << type;
        }
    }
}

// Every next hop of a multipath route in the kernel's order, as many as
// the record holds; the route itself takes the interface, flags and
// gateway of the first live one. A hop cut short ends the list. True when
// some hop is live.
static bool parse_multipath(const struct rtattr *rta, struct linux_route *r)
{
    const char *p = (const char *)RTA_DATA(rta);
    int len = (int)RTA_PAYLOAD(rta);
    r->n_nexthops = 0;
    bool live = false;
    while (len >= (int)sizeof(struct rtnexthop)) {
        struct rtnexthop nh;
        memcpy(&nh, p, sizeof(nh));
        if (nh.rtnh_len < sizeof(nh) || nh.rtnh_len > len)
            break;
        struct linux_nexthop hop;
        memset(&hop, 0, sizeof(hop));
        hop.oif = nh.rtnh_ifindex;
        hop.onlink = (nh.rtnh_flags & RTNH_F_ONLINK) != 0;
        hop.dead = (nh.rtnh_flags & RTNH_F_DEAD) != 0;
        hop.weight = nh.rtnh_hops + 1;
        int attrs_len = (int)nh.rtnh_len - (int)RTNH_ALIGN(sizeof(nh));
        const auto *a = (const struct rtattr *)(p + RTNH_ALIGN(sizeof(nh)));
        for (; attrs_len > 0 && RTA_OK(a, attrs_len); a = RTA_NEXT(a, attrs_len))
            if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4)
                hop.gateway = rta_addr(a);
        if (!live && !hop.dead) {
            r->oif = hop.oif;
            r->gateway = hop.gateway;
            r->onlink = hop.onlink;
            live = true;
        }
        if (r->n_nexthops < ROUTE_NEXTHOPS)
            r->nexthops[r->n_nexthops++] = hop;
        else
            r->nexthops_cut = true;
        const int step = (int)RTNH_ALIGN(nh.rtnh_len);
        p += step;
        len -= step;
    }
    return live;
}

// One route message of the main table whatever its state, *live telling
// whether the kernel sends through it; false for anything else.
static bool parse_route_any(const struct nlmsghdr *nh, struct linux_route *r, bool *live)
{
    if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        return false;
    const auto *rt = (const struct rtmsg *)NLMSG_DATA(nh);
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len > 32)
        return false;
    memset(r, 0, sizeof(*r));
    r->dst_len = rt->rtm_dst_len;
    r->type = rt->rtm_type;
    r->protocol = rt->rtm_protocol;
    unsigned table = rt->rtm_table;
    const struct rtattr *multipath = nullptr;

    int len = (int)RTM_PAYLOAD(nh);
    for (const struct rtattr *rta = RTM_RTA(rt); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        const size_t n = RTA_PAYLOAD(rta);
        switch (rta->rta_type) {
        case RTA_TABLE:
            if (n == 4)
                table = rta_u32(rta);
            break;
        case RTA_DST:
            if (n == 4)
                r->dst = rta_addr(rta);
            break;
        case RTA_GATEWAY:
            if (n == 4)
                r->gateway = rta_addr(rta);
            break;
        case RTA_PREFSRC:
            if (n == 4)
                r->prefsrc = rta_addr(rta);
            break;
        case RTA_OIF:
            if (n == 4)
                r->oif = (int)rta_u32(rta);
            break;
        case RTA_PRIORITY:
            if (n == 4)
                r->metric = (int)rta_u32(rta);
            break;
        case RTA_MULTIPATH:
            multipath = rta;
            break;
        case RTA_METRICS:
            linux_parse_metrics(rta, &r->metrics);
            break;
        case RTA_NH_ID:
            if (n == 4)
                r->nhid = (int)rta_u32(rta);
            break;
        default:
            break;
        }
    }
    // A multipath route lives while one of its hops does: the kernel sends
    // everything through the live ones. A route of one hop is dead with it.
    if (multipath && parse_multipath(multipath, r)) {
        *live = true;
    } else if (r->n_nexthops > 0) {
        *live = false;
    } else {
        r->onlink = (rt->rtm_flags & RTNH_F_ONLINK) != 0;
        *live = !(rt->rtm_flags & RTNH_F_DEAD);
    }
    return table == RT_TABLE_MAIN;
}

bool linux_parse_route(const struct nlmsghdr *nh, struct linux_route *r)
{
    bool live = false;
    return parse_route_any(nh, r, &live) && live;
}

// A route request: the header, the message and room for three attributes
// of four bytes (two addresses and an interface).
struct route_request {
    struct nlmsghdr nh;
    struct rtmsg rt;
    char attrs[3 * RTA_SPACE(sizeof(uint32_t))];
};

static void route_request_init(struct route_request *req, unsigned short flags)
{
    memset(req, 0, sizeof(*req));
    req->nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    req->nh.nlmsg_type = RTM_GETROUTE;
    req->nh.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    req->nh.nlmsg_seq = REQUEST_SEQ;
    req->rt.rtm_family = AF_INET;
}

// Appends an attribute of four bytes to a request that has room for it
// after its message.
static void request_put_u32(struct nlmsghdr *nh, unsigned short type, uint32_t v)
{
    auto *rta = (struct rtattr *)((char *)nh + NLMSG_ALIGN(nh->nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(sizeof(uint32_t));
    memcpy(RTA_DATA(rta), &v, sizeof(v));
    nh->nlmsg_len = NLMSG_ALIGN(nh->nlmsg_len) + RTA_SPACE(sizeof(uint32_t));
}

// Appends an address attribute (host order), one of the three there is room for.
static void route_request_addr(struct route_request *req, unsigned short type, in_addr_t addr)
{
    request_put_u32(&req->nh, type, htonl(addr));
}

// A netlink socket with the request sent to the kernel, or -1.
static int route_request_send(const struct nlmsghdr *req)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, req, req->nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof(kernel))
        != (ssize_t)req->nlmsg_len) {
        close(fd);
        return -1;
    }
    return fd;
}

// The walk over the main table, with its dead routes too when dead_too.
static bool route_walk(void (*fn)(void *arg, const struct linux_route *r), void *arg, bool dead_too)
{
    struct route_request req;
    route_request_init(&req, NLM_F_DUMP);
    const int fd = route_request_send(&req.nh);
    if (fd < 0)
        return false;

    auto *buf = (char *)malloc(NETLINK_BUF);
    check_malloc_return(buf);
    bool done = false, failed = false;
    while (!done && !failed) {
        struct sockaddr_nl from;
        socklen_t from_len = sizeof(from);
        const ssize_t got = recvfrom(fd, buf, NETLINK_BUF, MSG_TRUNC, (struct sockaddr *)&from, &from_len);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || (size_t)got > NETLINK_BUF) {
            failed = true;
            break;
        }
        // Only the kernel's answer counts.
        if (from_len != sizeof(from) || from.nl_pid != 0)
            continue;
        int left = (int)got;
        for (auto *nh = (struct nlmsghdr *)buf; NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
            if (nh->nlmsg_seq != REQUEST_SEQ)
                continue;
            if (nh->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (nh->nlmsg_type == NLMSG_ERROR) {
                failed = true;
                break;
            }
            struct linux_route r;
            bool live = false;
            if (nh->nlmsg_type == RTM_NEWROUTE && parse_route_any(nh, &r, &live) && (live || dead_too))
                fn(arg, &r);
        }
    }
    free(buf);
    close(fd);
    return done && !failed;
}

bool linux_route_walk(void (*fn)(void *arg, const struct linux_route *r), void *arg)
{
    return route_walk(fn, arg, false);
}

static void default_choice_take(struct linux_default_choice *c, const struct linux_route *r)
{
    if (c->n < c->room)
        c->routes[c->n] = *r;
    ++c->n;
}

void linux_choose_default(void *choice, const struct linux_route *r)
{
    auto *c = (struct linux_default_choice *)choice;
    if (r->dst_len != 0 || r->type != RTN_UNICAST || (!r->gateway && !r->nhid && !r->oif))
        return;
    if (c->n > 0 && r->metric > c->metric)
        return;
    if (c->n == 0 || r->metric < c->metric) {
        c->n = 0;
        c->metric = r->metric;
    }
    default_choice_take(c, r);
}

void linux_choose_default_held(void *choice, const struct linux_route *r)
{
    auto *c = (struct linux_default_choice *)choice;
    if (r->dst_len == 0 && r->metric == c->metric)
        default_choice_take(c, r);
}

// Whether the route, or one of its hops, goes via gateway (0: any) out of
// interface oif (0: any).
static bool route_goes(const struct linux_route *r, in_addr_t gateway, int oif)
{
    if ((!gateway || r->gateway == gateway) && (!oif || r->oif == oif))
        return true;
    for (int i = 0; i < r->n_nexthops; ++i) {
        const struct linux_nexthop *h = &r->nexthops[i];
        if ((!gateway || h->gateway == gateway) && (!oif || h->oif == oif))
            return true;
    }
    return false;
}

void linux_choose_named(void *choice, const struct linux_route *r)
{
    auto *c = (struct linux_named_choice *)choice;
    if (r->dst == c->dst && r->dst_len == c->dst_len && route_goes(r, c->gateway, c->oif))
        c->found = true;
}

void linux_choose_lan(void *choice, const struct linux_route *r)
{
    auto *c = (struct linux_lan_choice *)choice;
    if (r->oif == c->oif && !r->gateway && r->dst_len > c->bits && r->dst_len > 0 && r->type == RTN_UNICAST
        && (c->addr & netbits_to_netmask(r->dst_len)) == r->dst)
        c->bits = r->dst_len;
}

void linux_choose_match(void *choice, const struct linux_route *r)
{
    auto *c = (struct linux_match_choice *)choice;
    if ((c->addr & netbits_to_netmask(r->dst_len)) != (r->dst & netbits_to_netmask(r->dst_len)))
        return;
    if (!c->found || r->dst_len > c->route.dst_len
        || (r->dst_len == c->route.dst_len && r->metric < c->route.metric)) {
        c->found = true;
        c->route = *r;
    }
}

// The way of a default route as the route layer keeps it: what a route
// through its gateway needs of it, and what it needs to be put back.
static void default_route_way(const struct linux_route &r, struct route_gateway_info *out)
{
    memset(out, 0, sizeof(*out));
    out->gateway = r.gateway;
    out->netmask = 0xFFFFFF00u;
    char name[IF_NAMESIZE];
    if (r.oif && if_indextoname((unsigned)r.oif, name))
        snprintf(out->iface, sizeof(out->iface), "%s", name);
    out->onlink = r.onlink;
    out->metric_defined = true;
    out->metric = r.metric;
    // iproute2 gives a route the "boot" protocol unless told otherwise.
    out->protocol = r.protocol == RTPROT_BOOT ? 0 : r.protocol;
    out->prefsrc = r.prefsrc;
    out->metrics = r.metrics;
    out->nhid = r.nhid;
    // A route through a nexthop object is the object's: the hops the kernel
    // shows of it are not the route's own.
    out->n_nexthops = r.nhid ? 0 : r.n_nexthops;
    for (int i = 0; i < out->n_nexthops; ++i) {
        const struct linux_nexthop &h = r.nexthops[i];
        struct route_nexthop_info &o = out->nexthops[i];
        o.gateway = h.gateway;
        if (h.oif && if_indextoname((unsigned)h.oif, name))
            snprintf(o.iface, sizeof(o.iface), "%s", name);
        o.onlink = h.onlink;
        o.weight = h.weight;
    }
}

// The default routes the walk chooses (with the metric set for a choice
// that needs one), the first max of them into out: how many it chose, -1
// when the table could not be read. The routes held are read as they are,
// dead ones too; those a redirect takes away come with the LAN holding
// their gateway.
static int default_routes_chosen(void (*choose)(void *, const struct linux_route *), int metric, bool held,
                                 struct route_gateway_info *out, int max)
{
    struct linux_default_choice def;
    memset(&def, 0, sizeof(def));
    def.metric = metric;
    def.room = max > 0 ? max : 0;
    def.routes = (struct linux_route *)calloc((size_t)def.room + 1, sizeof(struct linux_route));
    check_malloc_return(def.routes);
    const bool read = route_walk(choose, &def, held);
    const int kept = def.n < def.room ? def.n : def.room;
    for (int i = 0; read && i < kept; ++i) {
        const struct linux_route &r = def.routes[i];
        default_route_way(r, &out[i]);
        if (held)
            continue;
        // The LAN: the connected network on the gateway's interface that
        // holds it; a gateway on none (onlink) keeps the mask of a class C
        // network. A route through a device alone has no gateway to hold.
        struct linux_lan_choice lan = {r.gateway, r.oif, -1};
        if (r.gateway && linux_route_walk(linux_choose_lan, &lan) && lan.bits > 0)
            out[i].netmask = netbits_to_netmask(lan.bits);
        if (r.nexthops_cut && !r.nhid)
            msg(LOGF_WARN, "WARNING: Corvane ROUTE: the default route has more than %d next hops; only the first "
                "%d are kept and put back", ROUTE_NEXTHOPS, ROUTE_NEXTHOPS);
    }
    free(def.routes);
    return read ? def.n : -1;
}

int linux_get_default_routes(struct route_gateway_info *out, int max)
{
    const int n = default_routes_chosen(linux_choose_default, 0, false, out, max);
    return n < 0 ? 0 : n;
}

int linux_default_routes_held(int metric, struct route_gateway_info *out, int max)
{
    return default_routes_chosen(linux_choose_default_held, metric, true, out, max);
}

bool linux_route_gone(in_addr_t network, int netbits, in_addr_t gateway, const char *iface)
{
    struct linux_named_choice named = {network, netbits, gateway, 0, false};
    if (iface && iface[0]) {
        named.oif = (int)if_nametoindex(iface);
        if (!named.oif)
            return errno == ENODEV;  // no route goes through a device the kernel does not have
    }
    return route_walk(linux_choose_named, &named, true) && !named.found;
}

int linux_local_addr_answer(const struct linux_match_choice *match)
{
    // Directly connected: the table's route to it is a network on a link,
    // not one through a gateway, and not a default route.
    const struct linux_route &r = match->route;
    if (match->found && !r.gateway && r.dst_len > 0 && (r.type == RTN_UNICAST || r.type == RTN_LOCAL))
        return LOCAL_ADDR_YES;
    return LOCAL_ADDR_NO;
}

int linux_test_local_addr(in_addr_t addr)
{
    struct linux_match_choice match;
    memset(&match, 0, sizeof(match));
    match.addr = addr;
    if (!linux_route_walk(linux_choose_match, &match))
        return LOCAL_ADDR_UNKNOWN;
    return linux_local_addr_answer(&match);
}

bool linux_address_gone(in_addr_t addr)
{
    struct ifaddrs *all;
    if (getifaddrs(&all) < 0)
        return false;
    bool found = false;
    for (const struct ifaddrs *i = all; i && !found; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            found = ntohl(((const struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr) == addr;
    freeifaddrs(all);
    return !found;
}

// The kernel's one answer to a request, read from fd, which is closed.
union route_reply {
    struct nlmsghdr h;
    char buf[4096];
};

static bool route_reply_read(int fd, union route_reply *reply)
{
    // The kernel answers within the send; a read that finds nothing does not wait.
    const ssize_t n = recv(fd, reply, sizeof(*reply), MSG_DONTWAIT);
    close(fd);
    return n > 0 && NLMSG_OK(&reply->h, (unsigned int)n);
}

// The kernel's route for a packet from src (0: any) to dst out of the
// interface of index oif (0: any), as a send would find it: false when
// there is none.
static bool route_get_reply(in_addr_t src, in_addr_t dst, int oif, union route_reply *reply)
{
    struct route_request req;
    route_request_init(&req, 0);
    route_request_addr(&req, RTA_DST, dst);
    req.rt.rtm_dst_len = 32;
    if (src) {
        route_request_addr(&req, RTA_SRC, src);
        req.rt.rtm_src_len = 32;
    }
    if (oif)
        request_put_u32(&req.nh, RTA_OIF, (uint32_t)oif);  // an index, in the host's order
    const int fd = route_request_send(&req.nh);
    return fd >= 0 && route_reply_read(fd, reply) && reply->h.nlmsg_type == RTM_NEWROUTE
           && reply->h.nlmsg_len >= NLMSG_LENGTH(sizeof(struct rtmsg));
}

// The gateway, interface and source of the kernel's answer.
static void route_answer_read(const union route_reply &reply, struct route_answer *out)
{
    memset(out, 0, sizeof(*out));
    const auto *rt = (const struct rtmsg *)NLMSG_DATA(&reply.h);
    int len = (int)RTM_PAYLOAD(&reply.h);
    for (const struct rtattr *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (RTA_PAYLOAD(a) != 4)
            continue;
        char name[IF_NAMESIZE];
        if (a->rta_type == RTA_GATEWAY)
            out->gateway = rta_addr(a);
        else if (a->rta_type == RTA_PREFSRC)
            out->prefsrc = rta_addr(a);
        else if (a->rta_type == RTA_OIF && if_indextoname(rta_u32(a), name))
            snprintf(out->iface, sizeof(out->iface), "%s", name);
    }
}

bool linux_route_get(in_addr_t dst, struct route_answer *out)
{
    union route_reply reply;
    if (!route_get_reply(0, dst, 0, &reply))
        return false;
    route_answer_read(reply, out);
    return true;
}

bool linux_route_get_dev(in_addr_t dst, const char *iface, struct route_answer *out)
{
    const unsigned int oif = iface && iface[0] ? if_nametoindex(iface) : 0;
    union route_reply reply;
    if (!oif || !route_get_reply(0, dst, (int)oif, &reply))
        return false;
    route_answer_read(reply, out);
    return true;
}

bool linux_link_up(const char *iface)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    if (!iface || strlen(iface) >= sizeof(ifr.ifr_name))
        return false;
    memcpy(ifr.ifr_name, iface, strlen(iface));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;  // no answer: the kernel decides
    const bool known = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    const int e = errno;
    close(fd);
    if (!known)
        return e != ENODEV;
    return (ifr.ifr_flags & IFF_UP) != 0;
}

bool linux_nexthop_exists(int id)
{
    struct {
        struct nlmsghdr nh;
        struct nhmsg msg;
        char attrs[RTA_SPACE(sizeof(uint32_t))];
    } req;
    memset(&req, 0, sizeof(req));
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct nhmsg));
    req.nh.nlmsg_type = RTM_GETNEXTHOP;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    req.nh.nlmsg_seq = REQUEST_SEQ;
    req.msg.nh_family = AF_UNSPEC;
    request_put_u32(&req.nh, NHA_ID, (uint32_t)id);

    union route_reply reply;
    const int fd = route_request_send(&req.nh);
    if (fd < 0 || !route_reply_read(fd, &reply))
        return true;  // no answer: the kernel decides
    if (reply.h.nlmsg_type != NLMSG_ERROR || reply.h.nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr)))
        return true;
    const auto *err = (const struct nlmsgerr *)NLMSG_DATA(&reply.h);
    return err->error != -ENOENT;
}

int linux_route_mtu_locked(in_addr_t src, in_addr_t dst)
{
    union route_reply reply;
    if (!route_get_reply(src, dst, 0, &reply))
        return -1;  // an error: no route
    int locked = 0;
    const auto *rt = (const struct rtmsg *)NLMSG_DATA(&reply.h);
    int len = (int)RTM_PAYLOAD(&reply.h);
    for (const struct rtattr *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type != RTA_METRICS)
            continue;
        struct route_metrics m;
        linux_parse_metrics(a, &m);
        locked = (m.locked >> RTAX_MTU) & 1;
    }
    return locked;
}
