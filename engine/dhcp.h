// The router of a DHCP acknowledgement on its way to the device ("route-gateway dhcp").
#pragma once

#include "core/buffer.h"

#include <netinet/in.h>

// DHCP as the hook reads it, directly after a 20-byte IPv4 header.
inline constexpr int BOOTPS_PORT = 67;
inline constexpr int BOOTPC_PORT = 68;
inline constexpr int BOOTREPLY = 2;
inline constexpr int DHCP_PAD = 0;
inline constexpr int DHCP_ROUTER = 3;
inline constexpr int DHCP_MSG_TYPE = 53;
inline constexpr int DHCP_END = 255;
inline constexpr int DHCPACK = 5;

// Offsets from the IPv4 header: UDP header at 20, BOOTP fixed part at 28, options at 268.
inline constexpr int DHCP_UDP_OFFSET = 20;
inline constexpr int DHCP_BOOTP_OFFSET = 28;
inline constexpr int DHCP_OPTIONS_OFFSET = 268;
// UDP header, fixed part and magic cookie: the segment bytes before the options.
inline constexpr int DHCP_SEGMENT_FIXED_LEN = DHCP_OPTIONS_OFFSET - DHCP_UDP_OFFSET;

// The first router of a DHCP ACK (host order; 0 for none). Every router option
// is blanked to padding and the UDP checksum recomputed, so that the host's
// DHCP client never sees one. Anything else passes unchanged.
in_addr_t dhcp_extract_router_msg(struct buffer *ipbuf);

// Value of the message-type option in optlen option bytes, or -1.
int get_dhcp_message_type(const uint8_t *options, int optlen);

// Takes the first router address (host order) and blanks every router option.
in_addr_t do_extract(uint8_t *options, int optlen);

// UDP checksum of a segment of len_udp bytes (its checksum field counted as stored)
// with the pseudo header of the two addresses (4 bytes each, network order).
uint16_t udp_checksum(const uint8_t *segment, int len_udp, const uint8_t *src_addr, const uint8_t *dest_addr);
