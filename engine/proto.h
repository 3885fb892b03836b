// IPv4, Ethernet, UDP and TCP header records as they lie in a packet, the
// accessors the header hooks use, and the one entry of the IPv4 header hooks.
#pragma once

#include "core/buffer.h"
#include "core/mtu.h"

#include <netinet/in.h>

// Records are packed: they are laid over packet bytes at any alignment.
// Multi-byte fields are in network order.

inline constexpr int CORVANE_ETH_ALEN = 6;
inline constexpr uint16_t CORVANE_ETH_P_IPV4 = 0x0800;

struct __attribute__((packed)) corvane_ethhdr {
    uint8_t dest[CORVANE_ETH_ALEN];
    uint8_t source[CORVANE_ETH_ALEN];
    uint16_t proto;
};

inline constexpr int CORVANE_IP_PROTO_TCP = 6;
inline constexpr int CORVANE_IP_PROTO_UDP = 17;
inline constexpr uint16_t CORVANE_IP_OFFMASK = 0x1fff;  // fragment offset bits

struct __attribute__((packed)) corvane_iphdr {
    uint8_t version_len;  // version in the high nibble, header length in words in the low one
    uint8_t tos;
    uint16_t tot_len;
    uint16_t id;
    uint16_t frag_off;
    uint8_t ttl;
    uint8_t protocol;
    uint16_t check;
    uint32_t saddr;
    uint32_t daddr;
    // options follow
};

inline int ipv4_header_version(const struct corvane_iphdr *ip) { return ip->version_len >> 4; }
// Header length in bytes.
inline int ipv4_header_len(const struct corvane_iphdr *ip) { return (ip->version_len & 0x0f) << 2; }

struct __attribute__((packed)) corvane_udphdr {
    uint16_t source;
    uint16_t dest;
    uint16_t len;
    uint16_t check;
};

inline constexpr uint8_t CORVANE_TCPH_SYN_MASK = 0x02;
inline constexpr int CORVANE_TCPOPT_EOL = 0;
inline constexpr int CORVANE_TCPOPT_NOP = 1;
inline constexpr int CORVANE_TCPOPT_MAXSEG = 2;
inline constexpr int CORVANE_TCPOLEN_MAXSEG = 4;

struct __attribute__((packed)) corvane_tcphdr {
    uint16_t source;
    uint16_t dest;
    uint32_t seq;
    uint32_t ack_seq;
    uint8_t doff_res;  // data offset in words in the high nibble
    uint8_t flags;
    uint16_t window;
    uint16_t check;
    uint16_t urg_ptr;
    // options follow
};

// TCP header length in bytes.
inline int tcp_header_len(const struct corvane_tcphdr *th) { return (th->doff_res & 0xf0) >> 2; }

// Big-endian 16-bit reads and writes at any alignment.
inline int get_be16(const uint8_t *p) { return (p[0] << 8) | p[1]; }
inline void put_be16(uint8_t *p, int v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// True when the packet is IPv4 for a device of this type (DEV_TYPE_*); the buffer
// is then advanced to the IPv4 header (past the Ethernet header on tap).
bool is_ipv4(int tunnel_type, struct buffer *buf);

// Hook flags of process_ipv4_header.
inline constexpr unsigned int IPV4_HOOK_PASSTOS = 0x1;      // capture the TOS byte for the link
inline constexpr unsigned int IPV4_HOOK_MSSFIX = 0x2;       // clamp the MSS of TCP SYN segments
inline constexpr unsigned int IPV4_HOOK_OUTGOING = 0x4;     // the packet goes to the device
inline constexpr unsigned int IPV4_HOOK_DHCP_ROUTER = 0x8;  // learn the router of a DHCP ACK

// The hooks that apply once the settings are known: MSS clamping needs a non-zero
// mssfix, TOS capture needs passtos, the DHCP hook needs "route-gateway dhcp"
// with a route list that still wants its default gateway.
unsigned int ipv4_hook_flags(unsigned int flags, int mssfix, bool passtos, bool dhcp_router_wanted);

// The largest MSS for clamping: the tun MTU now in effect less 40 bytes of IPv4 and TCP header.
inline int ipv4_hook_maxmss(const struct frame *frame)
{
    return frame->link_mtu_dynamic - (frame->extra_frame + frame->extra_tun) - 40;
}

// The work of process_ipv4_header on explicit arguments: examines the packet only for
// IPV4_HOOK_PASSTOS or IPV4_HOOK_MSSFIX (flags already filtered by ipv4_hook_flags);
// clamps the MSS in place, and with IPV4_HOOK_DHCP_ROUTER stores a router learned from a
// DHCP ACK in *dhcp_router (0 for none). True when the packet was examined as IPv4; then
// *ipv4 is the view of the packet from its IPv4 header, for the TOS capture of the link
// socket. The packet's own view is never moved.
bool process_ipv4_header_dowork(unsigned int flags, int tunnel_type, int maxmss, struct buffer *buf,
                                struct buffer *ipv4, in_addr_t *dhcp_router);
