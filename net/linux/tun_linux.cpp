// Linux tun/tap device, iproute2 commands and the routing-table query.
#include "net/linux/tun_linux.h"

#include "core/error.h"
#include "core/misc.h"
#include "net/linux/tun_vnet.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_tun.h>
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

void iproute_route(struct argv *a, bool add, const char *network, int netbits, const char *gateway,
                   bool metric_defined, int metric)
{
    if (add)
        argv_printf(a, "%s route add %s/%d via %s", IPROUTE_PATH, network, netbits, gateway);
    else
        argv_printf(a, "%s route del %s/%d via %s", IPROUTE_PATH, network, netbits, gateway);
    if (metric_defined)
        argv_printf_cat(a, "metric %d", metric);
}

static bool parse_route_line(const char *line, char *iface, size_t iface_size, uint32_t *dest, uint32_t *gw,
                             unsigned *flags, int *metric, uint32_t *mask)
{
    char ifn[64];
    unsigned int d, g, f, refcnt, use, m;
    int met;
    if (sscanf(line, "%63s %x %x %x %u %u %d %x", ifn, &d, &g, &f, &refcnt, &use, &met, &m) != 8)
        return false;
    snprintf(iface, iface_size, "%s", ifn);
    // The table prints each address as the in-memory (network-order) word.
    *dest = ntohl(d);
    *gw = ntohl(g);
    *mask = ntohl(m);
    *flags = f;
    *metric = met;
    return true;
}

bool linux_default_gateway_from(const char *table_path, in_addr_t *gateway, in_addr_t *netmask)
{
    FILE *fp = fopen(table_path, "re");
    if (!fp)
        return false;

    char line[256];
    char best_if[64] = "";
    bool found = false;
    int best_metric = 0;
    in_addr_t best_gw = 0;
    if (!fgets(line, sizeof(line), fp)) { // header line
        fclose(fp);
        return false;
    }
    while (fgets(line, sizeof(line), fp)) {
        char ifn[64];
        uint32_t dest, gw, mask;
        unsigned flags;
        int metric;
        if (!parse_route_line(line, ifn, sizeof(ifn), &dest, &gw, &flags, &metric, &mask))
            continue;
        const unsigned RTF_UP_ = 0x1, RTF_GATEWAY_ = 0x2;
        if (dest == 0 && mask == 0 && (flags & RTF_UP_) && (flags & RTF_GATEWAY_) && gw != 0
            && (!found || metric < best_metric)) {
            found = true;
            best_metric = metric;
            best_gw = gw;
            snprintf(best_if, sizeof(best_if), "%s", ifn);
        }
    }

    if (found && netmask) {
        // The LAN: the connected network on the gateway's interface that holds it.
        in_addr_t lan_mask = 0xFFFFFF00u;
        int best_bits = -1;
        rewind(fp);
        if (fgets(line, sizeof(line), fp)) {
            while (fgets(line, sizeof(line), fp)) {
                char ifn[64];
                uint32_t dest, gw, mask;
                unsigned flags;
                int metric;
                if (!parse_route_line(line, ifn, sizeof(ifn), &dest, &gw, &flags, &metric, &mask))
                    continue;
                const int bits = netmask_prefix_length(mask);
                if (strcmp(ifn, best_if) == 0 && gw == 0 && mask != 0 && bits > best_bits
                    && (best_gw & mask) == dest) {
                    best_bits = bits;
                    lan_mask = mask;
                }
            }
        }
        *netmask = lan_mask;
    }
    fclose(fp);
    if (found)
        *gateway = best_gw;
    return found;
}

bool linux_get_default_gateway(in_addr_t *gateway, in_addr_t *netmask)
{
    return linux_default_gateway_from(PROC_NET_ROUTE, gateway, netmask);
}
