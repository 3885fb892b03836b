// Address keys of the server's client tables (real addresses, virtual IPv4
// addresses and subnets, MAC addresses), their extraction from packets and
// frames, hashing and printing, and the CIDR helper that records which prefix
// lengths the internal routes use.
#pragma once

#include "core/buffer.h"

#include <netinet/in.h>

struct corvane_sockaddr;
struct iroute;

inline constexpr uint8_t ADDR_KIND_MASK = 0x03;
inline constexpr uint8_t ADDR_KIND_ETHER = 1;
inline constexpr uint8_t ADDR_KIND_IPV4 = 2;
inline constexpr uint8_t ADDR_KIND_IPV6 = 3;
inline constexpr uint8_t ADDR_HAS_PORT = 0x04;
inline constexpr uint8_t ADDR_HAS_NETBITS = 0x08;
inline constexpr uint8_t ADDR_FROM_ARP = 0x10;

inline constexpr int MR_MAX_ADDR_LEN = 20;

// A fixed-size value key; type, netbits and addr must stay contiguous and in
// this order because the hash covers them as one byte string.
struct mroute_addr {
    uint8_t len;  // valid bytes of addr: 0, 4 or 6
    uint8_t unused;
    uint8_t type;
    uint8_t netbits;
    uint8_t addr[MR_MAX_ADDR_LEN];
};

inline constexpr unsigned int EXTRACT_OK = 0x1;
inline constexpr unsigned int EXTRACT_BCAST = 0x2;
inline constexpr unsigned int EXTRACT_MCAST = 0x4;
inline constexpr unsigned int EXTRACT_IGMP = 0x8;

inline constexpr unsigned int ADDR_PRINT_NETMASK = 0x1;
inline constexpr unsigned int ADDR_PRINT_EMPTY_IF_ZERO = 0x2;
inline constexpr unsigned int ADDR_PRINT_ARP = 0x4;

inline constexpr int MR_HELPER_NET_LEN = 32;

// The CIDR helper: prefix lengths in use by internal routes, longest first.
struct mroute_helper {
    unsigned int cache_generation;
    int ageable_ttl_secs;
    int n_net_len;
    uint8_t net_len[MR_HELPER_NET_LEN];
    int net_len_refcount[MR_HELPER_NET_LEN];
};

// Keys
inline void mroute_addr_init(struct mroute_addr *addr) { memset(addr, 0, sizeof(*addr)); }
inline void mroute_addr_reset(struct mroute_addr *ma)
{
    ma->len = 0;
    ma->type = 0;
}
void mroute_extract_in_addr_t(struct mroute_addr *dest, in_addr_t src);
in_addr_t in_addr_t_from_mroute_addr(const struct mroute_addr *addr);
void mroute_get_in_addr_t(struct mroute_addr *ma, in_addr_t src, unsigned int mask);
bool mroute_extract_corvane_sockaddr(struct mroute_addr *addr, const struct corvane_sockaddr *osaddr,
                                     bool use_port);

unsigned int mroute_extract_addr_ipv4(struct mroute_addr *src, struct mroute_addr *dest,
                                      const struct buffer *buf);
unsigned int mroute_extract_addr_arp(struct mroute_addr *src, struct mroute_addr *dest,
                                     const struct buffer *buf);
unsigned int mroute_extract_addr_ether(struct mroute_addr *src, struct mroute_addr *dest,
                                       struct mroute_addr *esrc, struct mroute_addr *edest,
                                       const struct buffer *buf);
unsigned int mroute_extract_addr_from_packet(struct mroute_addr *src, struct mroute_addr *dest,
                                             struct mroute_addr *esrc, struct mroute_addr *edest,
                                             const struct buffer *buf, int tunnel_type);

// Tests
inline bool mroute_is_mcast(in_addr_t addr) { return (addr & 0xF0000000u) == 0xE0000000u; }
inline bool is_mac_mcast_addr(const uint8_t *mac) { return (mac[0] & 1) != 0; }
inline bool is_mac_mcast_maddr(const struct mroute_addr *addr)
{
    return (addr->type & ADDR_KIND_MASK) == ADDR_KIND_ETHER && is_mac_mcast_addr(addr->addr);
}
bool mroute_learnable_address(const struct mroute_addr *addr);
inline bool mroute_addr_equal(const struct mroute_addr *a1, const struct mroute_addr *a2)
{
    return a1->type == a2->type && a1->netbits == a2->netbits && a1->len == a2->len &&
           memcmp(a1->addr, a2->addr, a1->len) == 0;
}

// Hash-table callbacks
inline const uint8_t *mroute_addr_hash_ptr(const struct mroute_addr *a) { return &a->type; }
inline uint32_t mroute_addr_hash_len(const struct mroute_addr *a) { return (uint32_t)a->len + 2; }
uint32_t mroute_addr_hash_function(const void *key, uint32_t iv);
bool mroute_addr_compare_function(const void *key1, const void *key2);

// Masking: the key must be IPv4.
void mroute_addr_mask_host_bits(struct mroute_addr *ma);

// Printing, in the caller's arena.
const char *mroute_addr_print(const struct mroute_addr *ma, struct gc_arena *gc);
const char *mroute_addr_print_ex(const struct mroute_addr *ma, unsigned int flags, struct gc_arena *gc);

// CIDR helper
struct mroute_helper *mroute_helper_init(int ageable_ttl_secs);
void mroute_helper_free(struct mroute_helper *mh);
void mroute_helper_add_iroute(struct mroute_helper *mh, const struct iroute *ir);
void mroute_helper_del_iroute(struct mroute_helper *mh, const struct iroute *ir);
void mroute_helper_regenerate(struct mroute_helper *mh);
