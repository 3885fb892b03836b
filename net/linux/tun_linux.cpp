// Linux tun/tap device and iproute2 commands.
#include "net/linux/tun_linux.h"

#include "core/error.h"
#include "core/misc.h"
#include "net/linux/tun_vnet.h"
#include "net/route.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>

static int tun_linux_attach(const char *node, bool tap, const char *want, char *name, size_t name_size,
                            bool offload)
{
    if (strlen(want) >= IFNAMSIZ)
        msg(LOGF_FATAL, "Can't assign new interface: the name %s is longer than %d characters", want,
            IFNAMSIZ - 1);
    const int fd = open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        msg(LOGF_FATAL | LOGF_ERRNO, "Can't open %s", node);

    // A tun device takes the kernel's checksum and TCP segmentation offloads
    // when it has them (see tun_vnet.h); without them, plain packets as ever.
    const bool vnet = offload && !tap && tun_vnet_supported(fd);

    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = (short)((tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", want);

    // A device already attached to another descriptor fails here (EBUSY),
    // and so does a name the kernel takes for no device of this kind.
    if (ioctl(fd, TUNSETIFF, (void *)&ifr) < 0) {
        const int e = errno;
        close(fd);
        errno = e;
        msg(LOGF_FATAL | LOGF_ERRNO, "Can't assign new interface");
    }
    if (vnet && !tun_vnet_offload(fd)) {
        // The header without the offloads gains nothing: open it as before.
        close(fd);
        return tun_linux_attach(node, tap, want, name, name_size, false);
    }
    snprintf(name, name_size, "%s", ifr.ifr_name);
    return fd;
}

int tun_linux_open(const char *node, bool tap, const char *want, char *name, size_t name_size)
{
    return tun_linux_attach(node, tap, want, name, name_size, true);
}

void tun_linux_close(int fd, const char *name)
{
    if (fd >= 0 && close(fd) < 0)
        msg(LOGF_WARN | LOGF_ERRNO, "Can't close %s", name ? name : "tun/tap device");
}

int netmask_prefix_length(in_addr_t netmask)
{
    int bits = 0;
    while (bits < 32 && (netmask & (0x80000000u >> bits)))
        ++bits;
    const in_addr_t expect = bits ? (in_addr_t)(0xFFFFFFFFu << (32 - bits)) : 0;
    return netmask == expect ? bits : -1;
}

void iproute_link_up(struct argv *a, const char *dev, int mtu)
{
    argv_printf(a, "%s link set dev %s up mtu %d", IPROUTE_PATH, dev, mtu);
}

void iproute_addr_add_peer(struct argv *a, const char *dev, const char *local, const char *peer)
{
    argv_printf(a, "%s addr add dev %s local %s peer %s", IPROUTE_PATH, dev, local, peer);
}

void iproute_addr_add_prefix(struct argv *a, const char *dev, const char *local, int netbits,
                             const char *broadcast, bool noprefixroute)
{
    argv_printf(a, "%s addr add dev %s %s/%d broadcast %s", IPROUTE_PATH, dev, local, netbits, broadcast);
    // The subnet route is added by the route layer instead, so the kernel must not.
    if (noprefixroute)
        argv_printf_cat(a, "noprefixroute");
}

void iproute_addr_flush(struct argv *a, const char *dev)
{
    argv_printf(a, "%s addr flush dev %s", IPROUTE_PATH, dev);
}

void iproute_link_set_address(struct argv *a, const char *dev, const char *lladdr)
{
    argv_printf(a, "%s link set dev %s address %s", IPROUTE_PATH, dev, lladdr);
}

static_assert(RTAX_MAX < ROUTE_METRICS);

// iproute2's word for a metric that takes a number, which it can lock.
static const char *iproute_metric_word(unsigned type)
{
    switch (type) {
    case RTAX_MTU: return "mtu";
    case RTAX_WINDOW: return "window";
    case RTAX_RTT: return "rtt";
    case RTAX_RTTVAR: return "rttvar";
    case RTAX_SSTHRESH: return "ssthresh";
    case RTAX_CWND: return "cwnd";
    case RTAX_ADVMSS: return "advmss";
    case RTAX_REORDERING: return "reordering";
    case RTAX_HOPLIMIT: return "hoplimit";
    case RTAX_INITCWND: return "initcwnd";
    case RTAX_INITRWND: return "initrwnd";
    default: return nullptr;
    }
}

// The metrics as ip takes them, in the kernel's order, so that the route
// comes out as the kernel showed them. rtt, rttvar and rto_min go without a
// unit: ip hands a bare number to the kernel as it is, where a unit would
// be converted and rounded. ip always locks rto_min, the only way the
// kernel uses it, and takes no lock on the flags or on features, of which
// it knows ecn alone.
static void iproute_metrics(struct argv *a, const struct route_metrics *m)
{
    for (unsigned t = RTAX_MTU; t < (unsigned)ROUTE_METRICS; ++t) {
        const bool given = (m->given >> t) & 1, locked = (m->locked >> t) & 1;
        const uint32_t v = m->value[t];
        switch (t) {
        case RTAX_FEATURES:
            if (given && (v & RTAX_FEATURE_ECN))
                argv_printf_cat(a, "features ecn");
            break;
        case RTAX_RTO_MIN:
            if (locked)
                argv_printf_cat(a, "rto_min %u", v);
            break;
        case RTAX_QUICKACK:
            if (given && v)
                argv_printf_cat(a, "quickack 1");
            break;
        case RTAX_FASTOPEN_NO_COOKIE:
            if (given && v)
                argv_printf_cat(a, "fastopen_no_cookie 1");
            break;
        case RTAX_CC_ALGO:
            if (m->congctl[0])
                argv_printf_cat(a, locked ? "congctl lock %s" : "congctl %s", m->congctl);
            break;
        default:
            // A lock alone keeps the kernel's value from being learned.
            if (const char *word = iproute_metric_word(t); word && (given || locked))
                argv_printf_cat(a, locked ? "%s lock %u" : "%s %u", word, v);
            break;
        }
    }
}

void iproute_route(struct argv *a, enum iproute_verb verb, const char *network, int netbits,
                   const struct iproute_nexthop *nh)
{
    const char *word = verb == IPROUTE_DEL        ? "del"
                       : verb == IPROUTE_ADD      ? "add"
                       : verb == IPROUTE_APPEND   ? "append"
                                                  : "prepend";
    argv_printf(a, "%s route %s %s/%d", IPROUTE_PATH, word, network, netbits);
    if (nh->nhid)
        argv_printf_cat(a, "nhid %d", nh->nhid);
    if (nh->gateway)
        argv_printf_cat(a, "via %s", nh->gateway);
    if (nh->dev)
        argv_printf_cat(a, "dev %s", nh->dev);
    if (nh->onlink)
        argv_printf_cat(a, "onlink");
    if (nh->metric_defined)
        argv_printf_cat(a, "metric %d", nh->metric);
    if (nh->protocol)
        argv_printf_cat(a, "proto %d", nh->protocol);
    if (nh->prefsrc)
        argv_printf_cat(a, "src %s", nh->prefsrc);
    if (nh->metrics)
        iproute_metrics(a, nh->metrics);
    // ip takes every word after the first "nexthop" as the hops', so they come last.
    for (int i = 0; i < nh->n_hops; ++i) {
        const struct iproute_hop *h = &nh->hops[i];
        argv_printf_cat(a, "nexthop");
        if (h->gateway)
            argv_printf_cat(a, "via %s", h->gateway);
        if (h->dev)
            argv_printf_cat(a, "dev %s", h->dev);
        argv_printf_cat(a, "weight %d", h->weight);
        if (h->onlink)
            argv_printf_cat(a, "onlink");
    }
}
