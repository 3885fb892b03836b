/*
 * Finds the IPv4 packet inside a tunnel packet and runs the enabled header hooks on it.
 * process_ipv4_header_dowork makes a second view of the packet, lets is_ipv4 move it past any
 * Ethernet header, and passes it to the MSS and DHCP code.
 */
#include "engine/proto.h"

#include "engine/dhcp.h"
#include "engine/mss.h"
#include "net/tun.h"

#include <arpa/inet.h>

// buf is advanced to the IPv4 header only on success; on false it is unchanged. TUN packets start
// at that header, TAP frames carry an Ethernet header first.
bool is_ipv4(int tunnel_type, struct buffer *buf)
{
    int offset;
    if (tunnel_type == DEV_TYPE_TUN) {
        if (BLEN(buf) < (int)sizeof(struct corvane_iphdr))
            return false;
        offset = 0;
    } else if (tunnel_type == DEV_TYPE_TAP) {
        if (BLEN(buf) < (int)(sizeof(struct corvane_ethhdr) + sizeof(struct corvane_iphdr)))
            return false;
        const struct corvane_ethhdr *eh = (const struct corvane_ethhdr *)BPTR(buf);
        if (ntohs(eh->proto) != CORVANE_ETH_P_IPV4)
            return false;
        offset = (int)sizeof(struct corvane_ethhdr);
    } else {
        return false;
    }

    const struct corvane_iphdr *ih = (const struct corvane_iphdr *)(BPTR(buf) + offset);
    if (ipv4_header_version(ih) != 4)
        return false;
    return buf_advance(buf, offset);
}

// Only clears bits: a hook the caller did not ask for is never added.
unsigned int ipv4_hook_flags(unsigned int flags, int mssfix, bool passtos, bool dhcp_router_wanted)
{
    if (!mssfix)
        flags &= ~IPV4_HOOK_MSSFIX;
    if (!passtos)
        flags &= ~IPV4_HOOK_PASSTOS;
    if (!dhcp_router_wanted)
        flags &= ~IPV4_HOOK_DHCP_ROUTER;
    return flags;
}

bool process_ipv4_header_dowork(unsigned int flags, int tunnel_type, int maxmss, struct buffer *buf,
                                struct buffer *ipv4, in_addr_t *dhcp_router)
{
    *dhcp_router = 0;
    // The packet is examined only for TOS or MSS; the DHCP hook rides along.
    if (BLEN(buf) <= 0 || !(flags & (IPV4_HOOK_PASSTOS | IPV4_HOOK_MSSFIX)))
        return false;

    // A copy of the view: changes reach the packet, advancing does not move it.
    *ipv4 = *buf;
    if (!is_ipv4(tunnel_type, ipv4))
        return false;

    if (flags & IPV4_HOOK_MSSFIX)
        mss_fixup(ipv4, maxmss);
    if (flags & IPV4_HOOK_DHCP_ROUTER)
        *dhcp_router = dhcp_extract_router_msg(ipv4);
    // True means that ipv4 now points at the IPv4 header, even if no hook changed anything.
    return true;
}
