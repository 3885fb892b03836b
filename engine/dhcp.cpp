/*
 * Pulls the router address out of a DHCP acknowledgement while the packet sits in its buffer. The
 * entry function checks length, header size, ports and message type before anything is written, so
 * a packet that fails a test keeps its bytes. Options are then walked twice, first to read the
 * message type and then to blank routers. Blanking keeps the packet length, so only the checksum
 * needs renewal, and that must come last.
 */
#include "engine/dhcp.h"

#include "engine/proto.h"

#include <arpa/inet.h>

int get_dhcp_message_type(const uint8_t *options, int optlen)
{
    int i = 0;
    while (i < optlen) {
        const int type = options[i];
        const int room = optlen - i;
        if (type == DHCP_END)
            return -1;
        if (type == DHCP_PAD) {
            ++i;
        } else if (type == DHCP_MSG_TYPE) {
            if (room >= 3 && options[i + 1] == 1)
                return options[i + 2];
            return -1;
        } else if (room >= 2) {
            // A length that runs past the end just pushes i beyond optlen, which ends the loop
            // with -1.
            i += options[i + 1] + 2;
        } else {
            ++i;
        }
    }
    return -1;
}

in_addr_t do_extract(uint8_t *options, int optlen)
{
    in_addr_t ret = 0;
    int i = 0;
    while (i < optlen) {
        const int type = options[i];
        const int room = optlen - i;
        if (type == DHCP_END)
            break;
        if (type == DHCP_PAD) {
            ++i;
        } else if (type == DHCP_ROUTER && room >= 2 && options[i + 1] <= room - 2) {
            const int len = options[i + 1];
            // Length 8 holds two addresses and yields the first; length 6 yields none, yet the
            // option is still blanked.
            if (!ret && len >= 4 && (len & 3) == 0) {
                memcpy(&ret, options + i + 2, 4);
                ret = ntohl(ret);
            }
            // Blank the whole option to padding.
            memset(options + i, DHCP_PAD, (size_t)len + 2);
            i += len + 2;
        } else if (room >= 2) {
            // A router option whose length exceeds the remaining bytes also lands here, so the
            // memset cannot write past the options.
            i += options[i + 1] + 2;
        } else {
            ++i;
        }
    }
    return ret;
}

uint16_t udp_checksum(const uint8_t *segment, int len_udp, const uint8_t *src_addr, const uint8_t *dest_addr)
{
    uint32_t sum = 0;
    for (int i = 0; i + 1 < len_udp; i += 2)
        sum += (uint32_t)((segment[i] << 8) | segment[i + 1]);
    // An odd last byte counts as the high half of a zero-padded word: 0xAB adds 0xAB00.
    if (len_udp & 1)
        sum += (uint32_t)(segment[len_udp - 1] << 8);

    for (int i = 0; i < 4; i += 2) {
        sum += (uint32_t)((src_addr[i] << 8) | src_addr[i + 1]);
        sum += (uint32_t)((dest_addr[i] << 8) | dest_addr[i + 1]);
    }
    sum += CORVANE_IP_PROTO_UDP + (uint32_t)len_udp;

    // One fold can carry again: 0x2FFFF becomes 0x10001, then 0x0002.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

in_addr_t dhcp_extract_router_msg(struct buffer *ipbuf)
{
    // Negative when the packet ends before the options; returning then keeps the header reads
    // below inside the buffer.
    const int optlen = BLEN(ipbuf) - DHCP_OPTIONS_OFFSET;
    if (optlen < 0)
        return 0;

    uint8_t *p = BPTR(ipbuf);
    const struct corvane_iphdr *ip = (const struct corvane_iphdr *)p;
    struct corvane_udphdr *udp = (struct corvane_udphdr *)(p + DHCP_UDP_OFFSET);
    uint8_t *options = p + DHCP_OPTIONS_OFFSET;

    // The fixed offsets hold only behind a 20-byte IPv4 header; with IP options
    // the bytes read here would be others, and rewriting them would corrupt the packet.
    if (ipv4_header_len(ip) != (int)sizeof(struct corvane_iphdr))
        return 0;
    if (ip->protocol != CORVANE_IP_PROTO_UDP || ntohs(udp->source) != BOOTPS_PORT
        || ntohs(udp->dest) != BOOTPC_PORT || p[DHCP_BOOTP_OFFSET] != BOOTREPLY)
        return 0;
    if (get_dhcp_message_type(options, optlen) != DHCPACK)
        return 0;

    const in_addr_t ret = do_extract(options, optlen);

    // The stored checksum counts as zero in the new sum.
    udp->check = 0;
    const uint16_t check = udp_checksum(p + DHCP_UDP_OFFSET, DHCP_SEGMENT_FIXED_LEN + optlen,
                                        p + offsetof(struct corvane_iphdr, saddr), p + offsetof(struct corvane_iphdr, daddr));
    udp->check = htons(check);

    if (ret) {
        struct in_addr a;
        a.s_addr = htonl(ret);
        char text[INET_ADDRSTRLEN];
        msg(3, "Extracted DHCP router address: %s", inet_ntop(AF_INET, &a, text, sizeof(text)));
    }
    return ret;
}
