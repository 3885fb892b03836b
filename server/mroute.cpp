/*
 * Turns packet headers, socket addresses and plain IPv4 values into compact keys that can be
 * hashed, compared and printed, and keeps count of the prefix lengths used by internal routes.
 * Packet extraction starts from the device type: tun packets go straight to the IPv4 parser, while
 * tap frames give MAC keys first and then, on request, the IPv4 or ARP addresses inside. The
 * extractors return flag bits, and 0 means no usable address was found. Address bytes are stored
 * in network order, so code that does arithmetic on them converts first. The prefix helper changes
 * only through paired add and delete calls, which rebuild its sorted list when a length appears or
 * disappears.
 */
#include "server/mroute.h"

#include "config/options.h"
#include "core/error.h"
#include "core/list.h"
#include "net/route.h"
#include "net/socket.h"
#include "net/tun.h"

// Takes a host-order address, unlike mroute_get_in_addr_t, whose input is already in network
// order. Mixing the two up would store the bytes reversed on a little-endian machine.
void mroute_extract_in_addr_t(struct mroute_addr *dest, in_addr_t src)
{
    dest->type = ADDR_KIND_IPV4;
    dest->netbits = 0;
    dest->len = 4;
    const in_addr_t n = htonl(src);
    memcpy(dest->addr, &n, 4);
}

in_addr_t in_addr_t_from_mroute_addr(const struct mroute_addr *addr)
{
    if ((addr->type & ADDR_KIND_MASK) == ADDR_KIND_IPV4 && addr->netbits == 0 && addr->len == 4) {
        in_addr_t n;
        memcpy(&n, addr->addr, 4);
        return ntohl(n);
    }
    return 0;
}

void mroute_get_in_addr_t(struct mroute_addr *ma, in_addr_t src, unsigned int mask)
{
    if (!ma)
        return;
    // The extra flag becomes part of the key's type, which both the hash and the comparison
    // include, so the same address with a different flag is a different key.
    ma->type = (uint8_t)(ADDR_KIND_IPV4 | mask);
    ma->netbits = 0;
    ma->len = 4;
    memcpy(ma->addr, &src, 4);
}

// Port and address are copied as they stand in the socket address, in network order. With the
// port, two clients behind one address get separate 6-byte keys; without it they share one 4-byte
// key. For another address family the key is left untouched.
bool mroute_extract_corvane_sockaddr(struct mroute_addr *addr, const struct corvane_sockaddr *osaddr,
                                     bool use_port)
{
    if (osaddr->sa.sin_family != AF_INET)
        return false;
    addr->netbits = 0;
    memcpy(addr->addr, &osaddr->sa.sin_addr.s_addr, 4);
    if (use_port) {
        addr->type = ADDR_KIND_IPV4 | ADDR_HAS_PORT;
        addr->len = 6;
        memcpy(addr->addr + 4, &osaddr->sa.sin_port, 2);
    } else {
        addr->type = ADDR_KIND_IPV4;
        addr->len = 4;
    }
    return true;
}

static in_addr_t read_net_u32(const uint8_t *p)
{
    in_addr_t n;
    memcpy(&n, p, 4);
    return n;
}

// Either key pointer may be null, and the flags are still worked out from the packet. On a return
// of 0 neither key has been written.
unsigned int mroute_extract_addr_ipv4(struct mroute_addr *src, struct mroute_addr *dest,
                                      const struct buffer *buf)
{
    const int len = BLEN(buf);
    if (len <= 0)
        return 0;
    const uint8_t *p = BPTR(buf);
    switch (p[0] >> 4) {
    case 4: {
        // 20 bytes is the shortest IPv4 header; it covers the protocol at offset 9, the source at
        // 12 and the destination at 16.
        if (len < 20)
            return 0;
        const in_addr_t d = read_net_u32(p + 16);
        mroute_get_in_addr_t(src, read_net_u32(p + 12), 0);
        mroute_get_in_addr_t(dest, d, 0);
        unsigned int ret = EXTRACT_OK;
        if (mroute_is_mcast(ntohl(d)))
            ret |= EXTRACT_MCAST;
        if (p[9] == 2)
            ret |= EXTRACT_IGMP;
        return ret;
    }
    case 6:
        msg(LOGF_WARN, "Need IPv6 code in mroute_extract_addr_from_packet");
        return 0;
    default:
        return 0;
    }
}

unsigned int mroute_extract_addr_arp(struct mroute_addr *src, struct mroute_addr *dest,
                                     const struct buffer *buf)
{
    if (BLEN(buf) < 28)
        return 0;
    const uint8_t *p = BPTR(buf);
    const unsigned htype = ((unsigned)p[0] << 8) | p[1];
    const unsigned ptype = ((unsigned)p[2] << 8) | p[3];
    // Only Ethernet ARP for IPv4 is accepted (6-byte hardware and 4-byte protocol addresses).
    // These sizes put the sender's IP at offset 14 and the target's at 24 of the 28-byte body.
    if (htype != 1 || ptype != 0x0800 || p[4] != 6 || p[5] != 4)
        return 0;
    const in_addr_t target = read_net_u32(p + 24);
    // The ARP flag keeps these keys from matching keys for the same addresses taken from IPv4
    // packets.
    mroute_get_in_addr_t(src, read_net_u32(p + 14), ADDR_FROM_ARP);
    mroute_get_in_addr_t(dest, target, ADDR_FROM_ARP);
    unsigned int ret = EXTRACT_OK;
    if (mroute_is_mcast(ntohl(target)))
        ret |= EXTRACT_MCAST;
    return ret;
}

static void mac_key(struct mroute_addr *ma, const uint8_t *mac)
{
    ma->type = ADDR_KIND_ETHER;
    ma->netbits = 0;
    ma->len = 6;
    memcpy(ma->addr, mac, 6);
}

unsigned int mroute_extract_addr_ether(struct mroute_addr *src, struct mroute_addr *dest,
                                       struct mroute_addr *esrc, struct mroute_addr *edest,
                                       const struct buffer *buf)
{
    if (BLEN(buf) < 14)
        return 0;
    const uint8_t *p = BPTR(buf);
    unsigned int ret = 0;
    if (src)
        mac_key(src, p + 6);
    if (dest) {
        mac_key(dest, p);
        // The lowest bit of the first MAC byte marks group addresses, so this flag covers
        // multicast as well as ff:ff:ff:ff:ff:ff.
        if (is_mac_mcast_addr(p))
            ret |= EXTRACT_BCAST;
    }
    ret |= EXTRACT_OK;
    if (esrc || edest) {
        // Work on a copy of the descriptor so that the caller's buffer stays put.
        struct buffer b = *buf;
        const unsigned proto = ((unsigned)p[12] << 8) | p[13];
        if (buf_advance(&b, 14)) {
            // Inner flags are shifted up four bits to sit beside the outer ones: a multicast IPv4
            // destination gives 0x1 | 0x4 = 0x5, added here as 0x50. For other frame types, such
            // as VLAN-tagged ones, the upper bits stay clear and the inner keys are not filled.
            if (proto == 0x0800)
                ret |= mroute_extract_addr_ipv4(esrc, edest, &b) << 4;
            else if (proto == 0x0806)
                ret |= mroute_extract_addr_arp(esrc, edest, &b) << 4;
        }
    }
    return ret;
}

unsigned int mroute_extract_addr_from_packet(struct mroute_addr *src, struct mroute_addr *dest,
                                             struct mroute_addr *esrc, struct mroute_addr *edest,
                                             const struct buffer *buf, int tunnel_type)
{
    if (tunnel_type == DEV_TYPE_TUN)
        return mroute_extract_addr_ipv4(src, dest, buf);
    if (tunnel_type == DEV_TYPE_TAP)
        return mroute_extract_addr_ether(src, dest, esrc, edest, buf);
    return 0;
}

// Rejects all-zero and all-ones addresses and MAC group addresses. An empty key (len 0) fails too,
// since the loop never sets either flag.
bool mroute_learnable_address(const struct mroute_addr *addr)
{
    bool not_all_zeros = false;
    bool not_all_ones = false;
    for (int i = 0; i < addr->len; ++i) {
        if (addr->addr[i] != 0x00)
            not_all_zeros = true;
        if (addr->addr[i] != 0xFF)
            not_all_ones = true;
    }
    return not_all_zeros && not_all_ones && !is_mac_mcast_maddr(addr);
}

uint32_t mroute_addr_hash_function(const void *key, uint32_t iv)
{
    const struct mroute_addr *a = (const struct mroute_addr *)key;
    // The hashed bytes start at type and run through netbits and the valid address bytes, so an
    // IPv4 key hashes 6 bytes. These are fields the equality test compares, so equal keys hash
    // alike.
    return hash_func(mroute_addr_hash_ptr(a), mroute_addr_hash_len(a), iv);
}

bool mroute_addr_compare_function(const void *key1, const void *key2)
{
    return mroute_addr_equal((const struct mroute_addr *)key1, (const struct mroute_addr *)key2);
}

void mroute_addr_mask_host_bits(struct mroute_addr *ma)
{
    ASSERT((ma->type & ADDR_KIND_MASK) == ADDR_KIND_IPV4);
    in_addr_t addr = ntohl(read_net_u32(ma->addr));
    addr &= netbits_to_netmask(ma->netbits);
    const in_addr_t n = htonl(addr);
    memcpy(ma->addr, &n, 4);
}

const char *mroute_addr_print(const struct mroute_addr *ma, struct gc_arena *gc)
{
    return mroute_addr_print_ex(ma, ADDR_PRINT_EMPTY_IF_ZERO, gc);
}

// The text lives in the caller's arena and is valid until that is freed.
const char *mroute_addr_print_ex(const struct mroute_addr *ma, unsigned int flags, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(64, gc);
    if (!ma) {
        buf_printf(&out, "[NULL]");
        return BSTR(&out);
    }
    switch (ma->type & ADDR_KIND_MASK) {
    case ADDR_KIND_ETHER:
        buf_printf(&out, "%02x:%02x:%02x:%02x:%02x:%02x", ma->addr[0], ma->addr[1], ma->addr[2], ma->addr[3],
                   ma->addr[4], ma->addr[5]);
        break;
    case ADDR_KIND_IPV4: {
        struct buffer b;
        buf_set_read(&b, ma->addr, ma->len);
        if (BLEN(&b) >= 4) {
            const in_addr_t addr = ntohl(read_net_u32(BPTR(&b)));
            buf_advance(&b, 4);
            if ((flags & ADDR_PRINT_ARP) && (ma->type & ADDR_FROM_ARP))
                buf_printf(&out, "ARP/");
            buf_printf(&out, "%s",
                       print_in_addr_t(addr, (flags & ADDR_PRINT_EMPTY_IF_ZERO) ? INADDR_PRINT_EMPTY_IF_ZERO : 0,
                                       gc));
            if (ma->type & ADDR_HAS_NETBITS) {
                if (flags & ADDR_PRINT_NETMASK)
                    buf_printf(&out, "/%s", print_in_addr_t(netbits_to_netmask(ma->netbits), 0, gc));
                else
                    buf_printf(&out, "/%d", ma->netbits);
            }
        }
        // The address bytes were consumed above, so a 6-byte key has its two port bytes left; 04
        // AA prints as :1194.
        if ((ma->type & ADDR_HAS_PORT) && BLEN(&b) >= 2) {
            const unsigned port = ((unsigned)BPTR(&b)[0] << 8) | BPTR(&b)[1];
            buf_printf(&out, ":%u", port);
        }
        break;
    }
    case ADDR_KIND_IPV6:
        buf_printf(&out, "IPV6");
        break;
    default:
        buf_printf(&out, "UNKNOWN");
        break;
    }
    return BSTR(&out);
}

struct mroute_helper *mroute_helper_init(int ageable_ttl_secs)
{
    // Zeroed memory is the valid empty state: no counts and no listed lengths.
    struct mroute_helper *mh = (struct mroute_helper *)calloc(1, sizeof(struct mroute_helper));
    check_malloc_return(mh);
    mh->ageable_ttl_secs = ageable_ttl_secs;
    return mh;
}

void mroute_helper_free(struct mroute_helper *mh) { free(mh); }

void mroute_helper_regenerate(struct mroute_helper *mh)
{
    int j = 0;
    // Walking down from the longest length leaves the list sorted most specific first: with /8 and
    // /24 in use it becomes 24, 8. Entries past n_net_len may be stale.
    for (int i = MR_HELPER_NET_LEN - 1; i >= 0; --i)
        if (mh->net_len_refcount[i] > 0)
            mh->net_len[j++] = (uint8_t)i;
    mh->n_net_len = j;

    if (check_debug_level(LOGF_DEBUG7)) {
        struct gc_arena gc = gc_new();
        struct buffer out = alloc_buf_gc(256, &gc);
        buf_printf(&out, "MROUTE CIDR netlen:");
        for (int i = 0; i < mh->n_net_len; ++i)
            buf_printf(&out, " /%d", mh->net_len[i]);
        msg(LOGF_DEBUG7, "%s", BSTR(&out));
        gc_free(&gc);
    }
}

void mroute_helper_add_iroute(struct mroute_helper *mh, const struct iroute *ir)
{
    if (ir->netbits < 0)
        return;  // host route: looked up directly, not by prefix
    ASSERT(ir->netbits < MR_HELPER_NET_LEN);
    // Changes on every network route added or removed, even if the list of lengths stays the same,
    // so a remembered value shows whether routes have changed since.
    ++mh->cache_generation;
    // Only the first route of a length alters the list; a second /24 just raises its count to 2.
    if (++mh->net_len_refcount[ir->netbits] == 1)
        mroute_helper_regenerate(mh);
}

void mroute_helper_del_iroute(struct mroute_helper *mh, const struct iroute *ir)
{
    if (ir->netbits < 0)
        return;
    ASSERT(ir->netbits < MR_HELPER_NET_LEN);
    ++mh->cache_generation;
    const int n = --mh->net_len_refcount[ir->netbits];
    // Stops on a delete that had no matching add for this prefix length.
    ASSERT(n >= 0);
    if (n == 0)
        mroute_helper_regenerate(mh);
}
