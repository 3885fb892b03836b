// Address keys: extraction from hand-built packets and frames, equality and
// hashing, masking, printing and the CIDR helper's prefix-length list.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "config/options.h"
#include "core/error.h"
#include "net/socket.h"
#include "net/tun.h"
#include "server/mroute.h"

namespace {

// Packets and frames are built byte by byte in vectors, wrapped as buffers and passed to the
// extraction calls, whose address keys are then checked through their printed form, type and
// length. The key tests start from ready-made keys instead and cover comparison, hashing,
// learning, masking and printing. The last group works on a helper that counts routes per prefix
// length and raises a generation number as they change. A buffer only borrows its vector's bytes,
// so the vector must stay alive and be wrapped again after a resize.
std::vector<uint8_t> ipv4_packet(const char *src, const char *dst, uint8_t proto, size_t len = 20)
{
    // At least 20 bytes are allocated, so the address writes up to offset 19 stay in bounds even
    // when a 19-byte packet is asked for.
    std::vector<uint8_t> p(len < 20 ? 20 : len, 0);
    // Version 4 with a header of five 32-bit words, 20 bytes. The total length and checksum stay
    // zero, so the cases expecting success also rely on extraction not checking them.
    p[0] = 0x45;
    p[9] = proto;
    in_addr_t s = inet_addr(src), d = inet_addr(dst);
    memcpy(&p[12], &s, 4);
    memcpy(&p[16], &d, 4);
    p.resize(len);  // a short header is cut after it was filled in
    return p;
}

// Builds the 28-byte Ethernet/IPv4 form: protocol 0x0800, hardware length 6, protocol length 4,
// sender IP at offset 14 and target IP at 24. Both hardware addresses stay zero.
std::vector<uint8_t> arp_packet(const char *sender, const char *target, uint16_t htype = 1,
                                uint16_t op = 1)
{
    std::vector<uint8_t> p(28, 0);
    p[0] = htype >> 8;
    p[1] = htype & 0xFF;
    p[2] = 0x08;
    p[3] = 0x00;
    p[4] = 6;
    p[5] = 4;
    p[6] = op >> 8;
    p[7] = op & 0xFF;
    in_addr_t s = inet_addr(sender), t = inet_addr(target);
    memcpy(&p[14], &s, 4);
    memcpy(&p[24], &t, 4);
    return p;
}

std::vector<uint8_t> ether_frame(const uint8_t dst[6], const uint8_t src[6], uint16_t ethertype,
                                 const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f(14 + payload.size(), 0);
    memcpy(f.data(), dst, 6);
    memcpy(f.data() + 6, src, 6);
    f[12] = ethertype >> 8;
    f[13] = ethertype & 0xFF;
    // An empty vector may return a null data pointer, which must not reach memcpy. The frame is
    // then just its 14-byte header.
    if (!payload.empty())
        memcpy(f.data() + 14, payload.data(), payload.size());
    return f;
}

// No bytes are copied: later edits to v show through the buffer, but the length is fixed at the
// time of the call.
struct buffer view(std::vector<uint8_t> &v)
{
    struct buffer b;
    buf_set_read(&b, v.data(), (int)v.size());
    return b;
}

std::string print(const struct mroute_addr *ma, unsigned flags)
{
    struct gc_arena gc = gc_new();
    // The printed text belongs to the arena, so it is copied into the string before the arena is
    // freed.
    std::string s = mroute_addr_print_ex(ma, flags, &gc);
    gc_free(&gc);
    return s;
}

struct mroute_addr ipv4_key(const char *dotted)
{
    struct mroute_addr a;
    mroute_addr_init(&a);
    // This call takes the address in host order, hence the ntohl. mroute_get_in_addr_t, used
    // further down, takes network order.
    mroute_extract_in_addr_t(&a, ntohl(inet_addr(dotted)));
    return a;
}

const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Both this address and kMacB have an even first byte, so the multicast bit is clear and they
// count as unicast.
const uint8_t kMacA[6] = {0x00, 0xff, 0x0a, 0x12, 0x34, 0x56};
const uint8_t kMacB[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

}  // namespace

TEST(MrouteExtract, Ipv4HeaderLengthAndFlags)
{
    struct {
        const char *dst;
        uint8_t proto;
        size_t len;
        unsigned want;
    } cases[] = {
        {"10.8.0.1", 6, 19, 0},
        {"10.8.0.1", 6, 20, EXTRACT_OK},
        {"239.1.2.3", 2, 20, EXTRACT_OK | EXTRACT_MCAST | EXTRACT_IGMP},
        {"224.0.0.1", 17, 40, EXTRACT_OK | EXTRACT_MCAST},
        {"240.0.0.1", 17, 20, EXTRACT_OK},
        {"10.8.0.1", 2, 20, EXTRACT_OK | EXTRACT_IGMP},
    };
    for (const auto &c : cases) {
        auto p = ipv4_packet("10.8.0.6", c.dst, c.proto, c.len);
        struct buffer b = view(p);
        struct mroute_addr src, dst;
        mroute_addr_init(&src);
        mroute_addr_init(&dst);
        EXPECT_EQ(mroute_extract_addr_from_packet(&src, &dst, nullptr, nullptr, &b, DEV_TYPE_TUN), c.want)
            << c.dst << " len " << c.len;
        // With a result of 0 the keys are not looked at, since nothing was extracted.
        if (c.want) {
            EXPECT_EQ(print(&src, 0), "10.8.0.6");
            EXPECT_EQ(print(&dst, 0), c.dst);
            EXPECT_EQ(src.type, ADDR_KIND_IPV4);
            EXPECT_EQ(src.len, 4);
        }
    }
}

TEST(MrouteExtract, EmptyIpv6AndForeignDeviceGiveNothing)
{
    struct mroute_addr src, dst;
    struct buffer empty;
    buf_set_read(&empty, nullptr, 0);
    EXPECT_EQ(mroute_extract_addr_ipv4(&src, &dst, &empty), 0u);

    // 40 bytes are more than enough for an IPv4 header, so the refusals below come from the
    // version and not from the length.
    auto p = ipv4_packet("10.8.0.6", "10.8.0.1", 6, 40);
    p[0] = 0x60;
    struct buffer b = view(p);
    EXPECT_EQ(mroute_extract_addr_ipv4(&src, &dst, &b), 0u);
    // Version 5 with a valid header length. The buffer sees the change without being wrapped again
    // because it shares p's bytes.
    p[0] = 0x55;
    EXPECT_EQ(mroute_extract_addr_ipv4(&src, &dst, &b), 0u);

    // Restores a valid header, so the device type 99 is the only reason left for a 0 here, and the
    // NULL-key call below can succeed.
    p[0] = 0x45;
    EXPECT_EQ(mroute_extract_addr_from_packet(&src, &dst, nullptr, nullptr, &b, 99), 0u);
    // NULL keys are skipped.
    EXPECT_EQ(mroute_extract_addr_ipv4(nullptr, nullptr, &b), EXTRACT_OK);
}

TEST(MrouteExtract, ArpChecksHeaderButNotOpcode)
{
    struct mroute_addr src, dst;
    // Opcode 2 is a reply; it must be accepted just like a request.
    auto reply = arp_packet("10.8.0.6", "10.8.0.1", 1, 2);
    struct buffer b = view(reply);
    EXPECT_EQ(mroute_extract_addr_arp(&src, &dst, &b), EXTRACT_OK);
    // The key keeps its ARP origin in the type, but the printed prefix appears only when
    // ADDR_PRINT_ARP is passed.
    EXPECT_EQ(src.type, ADDR_KIND_IPV4 | ADDR_FROM_ARP);
    EXPECT_EQ(print(&dst, ADDR_PRINT_ARP), "ARP/10.8.0.1");
    EXPECT_EQ(print(&dst, 0), "10.8.0.1");

    auto mc = arp_packet("10.8.0.6", "224.1.1.1");
    b = view(mc);
    EXPECT_EQ(mroute_extract_addr_arp(&src, &dst, &b), EXTRACT_OK | EXTRACT_MCAST);

    auto short_arp = arp_packet("10.8.0.6", "10.8.0.1");
    // 27 bytes, one short of a full packet.
    short_arp.pop_back();
    b = view(short_arp);
    EXPECT_EQ(mroute_extract_addr_arp(&src, &dst, &b), 0u);

    auto bad_htype = arp_packet("10.8.0.6", "10.8.0.1", 6);
    b = view(bad_htype);
    EXPECT_EQ(mroute_extract_addr_arp(&src, &dst, &b), 0u);
    // One flipped bit in each field: protocol 0x0800 becomes 0x0900, hardware length 6 becomes 7,
    // and protocol length 4 becomes 5.
    for (int idx : {2, 4, 5}) {
        auto bad = arp_packet("10.8.0.6", "10.8.0.1");
        bad[idx] ^= 0x01;
        b = view(bad);
        EXPECT_EQ(mroute_extract_addr_arp(&src, &dst, &b), 0u) << idx;
    }
}

TEST(MrouteExtract, EthernetFrames)
{
    struct mroute_addr src, dst, esrc, edst;
    // Broadcast ARP request for 10.8.0.1.
    auto f = ether_frame(kBcast, kMacA, 0x0806, arp_packet("10.8.0.6", "10.8.0.1"));
    struct buffer b = view(f);
    // For a TAP device the first two keys are the MAC addresses and the last two come from the
    // packet inside. The 0x10 in the result reports the inner packet; the same frame gives 0x3
    // below, where no inner keys are passed.
    EXPECT_EQ(mroute_extract_addr_from_packet(&src, &dst, &esrc, &edst, &b, DEV_TYPE_TAP), 0x13u);
    EXPECT_EQ(print(&src, 0), "00:ff:0a:12:34:56");
    EXPECT_EQ(print(&dst, 0), "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(print(&edst, ADDR_PRINT_ARP), "ARP/10.8.0.1");
    EXPECT_EQ(BLEN(&b), (int)f.size());  // caller's buffer not advanced
    EXPECT_EQ(mroute_extract_addr_ether(&src, &dst, nullptr, nullptr, &b), 0x3u);

    // Unicast IPv4 multicast IGMP inside a unicast frame.
    auto g = ether_frame(kMacB, kMacA, 0x0800, ipv4_packet("10.8.0.6", "239.1.2.3", 2));
    b = view(g);
    // The outer destination is unicast, so there is no broadcast bit. The three high bits describe
    // the inner IGMP packet sent to 239.1.2.3.
    EXPECT_EQ(mroute_extract_addr_ether(&src, &dst, &esrc, &edst, &b), EXTRACT_OK | 0x10u | 0x40u | 0x80u);
    EXPECT_EQ(print(&esrc, 0), "10.8.0.6");
    EXPECT_FALSE(is_mac_mcast_maddr(&dst));

    // Multicast MAC, tagged frame: only the outer keys.
    const uint8_t mcast[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    // The first byte 0x01 has the multicast bit set, which is reported as EXTRACT_BCAST. The
    // payload is a valid IPv4 packet, so the missing inner bits are due to the 0x8100 type alone.
    auto v = ether_frame(mcast, kMacA, 0x8100, ipv4_packet("10.8.0.6", "10.8.0.1", 6));
    b = view(v);
    EXPECT_EQ(mroute_extract_addr_ether(&src, &dst, &esrc, &edst, &b), EXTRACT_OK | EXTRACT_BCAST);
    EXPECT_TRUE(is_mac_mcast_maddr(&dst));

    // Without dest no broadcast bit; with a short inner packet no inner bits.
    auto s = ether_frame(kBcast, kMacA, 0x0800, std::vector<uint8_t>(10, 0x45));
    b = view(s);
    EXPECT_EQ(mroute_extract_addr_ether(&src, nullptr, &esrc, &edst, &b), EXTRACT_OK);

    // One byte less than the 14-byte Ethernet header, so not even the outer keys can be read. The
    // buffer is wrapped again because the old one still has the former length.
    s.resize(13);
    b = view(s);
    EXPECT_EQ(mroute_extract_addr_ether(&src, &dst, &esrc, &edst, &b), 0u);
}

TEST(MrouteKey, SockaddrAndIntegerForms)
{
    struct corvane_sockaddr sa {};
    sa.sa.sin_family = AF_INET;
    sa.sa.sin_addr.s_addr = inet_addr("192.168.1.7");
    sa.sa.sin_port = htons(5000);
    struct mroute_addr with_port, without;
    mroute_addr_init(&with_port);
    mroute_addr_init(&without);
    // With the port included the key grows from 4 to 6 bytes, which makes it a different key from
    // the same address without a port.
    ASSERT_TRUE(mroute_extract_corvane_sockaddr(&with_port, &sa, true));
    ASSERT_TRUE(mroute_extract_corvane_sockaddr(&without, &sa, false));
    EXPECT_EQ(print(&with_port, 0), "192.168.1.7:5000");
    EXPECT_EQ(print(&without, 0), "192.168.1.7");
    EXPECT_EQ(with_port.len, 6);
    EXPECT_FALSE(mroute_addr_equal(&with_port, &without));
    EXPECT_EQ(in_addr_t_from_mroute_addr(&without), ntohl(inet_addr("192.168.1.7")));
    // The integer form exists only for a plain four-byte address; other keys give 0, which is also
    // the value of 0.0.0.0.
    EXPECT_EQ(in_addr_t_from_mroute_addr(&with_port), 0u);  // len 6

    struct corvane_sockaddr six {};
    six.sa.sin_family = AF_INET6;
    // A copy with known content, so the comparison below shows that a refused address family
    // leaves the key unchanged.
    struct mroute_addr untouched = without;
    EXPECT_FALSE(mroute_extract_corvane_sockaddr(&untouched, &six, true));
    EXPECT_TRUE(mroute_addr_equal(&untouched, &without));

    struct mroute_addr arp;
    // Kept in network order, as the next call expects, and converted only for the comparison.
    in_addr_t n = inet_addr("10.8.0.1");
    mroute_get_in_addr_t(&arp, n, ADDR_FROM_ARP);
    EXPECT_EQ(in_addr_t_from_mroute_addr(&arp), ntohl(n));  // flag bits ignored
    struct mroute_addr sub = ipv4_key("10.8.0.0");
    // Setting the prefix length is enough to get 0, even though ADDR_HAS_NETBITS is not set in the
    // type.
    sub.netbits = 24;
    EXPECT_EQ(in_addr_t_from_mroute_addr(&sub), 0u);
}

TEST(MrouteKey, EqualityAndHashIgnoreBytesBeyondLen)
{
    struct mroute_addr a = ipv4_key("10.8.0.6"), b = ipv4_key("10.8.0.6");
    // The key is 4 bytes long, so addr[4] and addr[19] are leftovers outside it. Equal keys must
    // also hash alike, or a table lookup would miss an entry that compares equal.
    b.addr[4] = 0x13;
    b.addr[19] = 0x99;
    b.unused = 7;
    EXPECT_TRUE(mroute_addr_equal(&a, &b));
    EXPECT_TRUE(mroute_addr_compare_function(&a, &b));
    EXPECT_EQ(mroute_addr_hash_function(&a, 77), mroute_addr_hash_function(&b, 77));
    // Two more than the address length: the hash covers more than the address bytes, as the
    // netbits case below also shows.
    EXPECT_EQ(mroute_addr_hash_len(&a), 6u);

    struct mroute_addr p = a;
    p.type |= ADDR_HAS_PORT;
    p.len = 6;
    p.addr[4] = 0x13;
    p.addr[5] = 0x88;
    EXPECT_FALSE(mroute_addr_equal(&a, &p));
    // The address bytes are the same as in a, so only the type and prefix length tell them apart.
    // A /32 is therefore not the same key as the bare host.
    struct mroute_addr n = a;
    n.type |= ADDR_HAS_NETBITS;
    n.netbits = 32;
    EXPECT_FALSE(mroute_addr_equal(&a, &n));
    // Distinct keys may collide in general; this check holds for these fixed inputs and may need
    // other values if the hash changes.
    EXPECT_NE(mroute_addr_hash_function(&a, 77), mroute_addr_hash_function(&n, 77));
}

TEST(MrouteKey, Learnable)
{
    struct mroute_addr zero = ipv4_key("0.0.0.0"), ones = ipv4_key("255.255.255.255"),
                       net = ipv4_key("10.8.0.0"), mac, mc, empty;
    mroute_addr_init(&empty);
    mroute_addr_init(&mac);
    mac.type = ADDR_KIND_ETHER;
    mac.len = 6;
    memcpy(mac.addr, kMacA, 6);
    // Copied before the broadcast variant is made; setting the first byte to 0x01 turns it into a
    // multicast address.
    mc = mac;
    mc.addr[0] = 0x01;
    struct mroute_addr bc = mac;
    memcpy(bc.addr, kBcast, 6);
    EXPECT_FALSE(mroute_learnable_address(&zero));
    EXPECT_FALSE(mroute_learnable_address(&ones));
    EXPECT_FALSE(mroute_learnable_address(&bc));
    EXPECT_FALSE(mroute_learnable_address(&mc));
    EXPECT_FALSE(mroute_learnable_address(&empty));
    EXPECT_TRUE(mroute_learnable_address(&net));
    EXPECT_TRUE(mroute_learnable_address(&mac));
}

TEST(MrouteKey, MaskHostBits)
{
    // Worked cases: /22 keeps six bits of the third byte, so 3 & 0xFC is 0. With /1 only the top
    // bit stays, so 200 becomes 128 and 10 becomes 0. The lengths 0 and 32 are the edges, where a
    // mask made by shifting needs care.
    struct {
        const char *addr;
        int netbits;
        const char *want;
    } cases[] = {
        {"10.8.3.77", 22, "10.8.0.0"}, {"10.8.3.77", 0, "0.0.0.0"},   {"10.8.3.77", 32, "10.8.3.77"},
        {"10.8.3.77", 24, "10.8.3.0"}, {"10.8.3.77", 1, "0.0.0.0"},   {"200.8.3.77", 1, "128.0.0.0"},
    };
    for (const auto &c : cases) {
        struct mroute_addr a = ipv4_key(c.addr);
        // ADDR_HAS_NETBITS stays unset, so the printed form is the bare address without a "/22".
        a.netbits = (uint8_t)c.netbits;
        mroute_addr_mask_host_bits(&a);
        EXPECT_EQ(print(&a, 0), c.want) << c.addr << "/" << c.netbits;
    }
}

TEST(MrouteKeyDeathTest, MaskingNonIpv4Asserts)
{
    struct mroute_addr mac;
    mroute_addr_init(&mac);
    mac.type = ADDR_KIND_ETHER;
    mac.len = 6;
    // The statement runs in a child process. Errors are sent to stderr first because the expected
    // text is matched against the child's stderr.
    EXPECT_EXIT((errors_to_stderr(), mroute_addr_mask_host_bits(&mac)), ::testing::ExitedWithCode(1), "Assertion failed at mroute.cpp");
}

TEST(MroutePrint, Forms)
{
    struct gc_arena gc = gc_new();
    // The text lives in the arena, so it is compared before the arena is freed.
    EXPECT_STREQ(mroute_addr_print_ex(nullptr, 0, &gc), "[NULL]");
    gc_free(&gc);

    struct mroute_addr sub = ipv4_key("10.8.0.0");
    sub.type |= ADDR_HAS_NETBITS;
    sub.netbits = 24;
    EXPECT_EQ(print(&sub, 0), "10.8.0.0/24");
    // The same prefix length is written out as a mask: 24 bits give 255.255.255.0.
    EXPECT_EQ(print(&sub, ADDR_PRINT_NETMASK), "10.8.0.0/255.255.255.0");

    struct mroute_addr zp = ipv4_key("0.0.0.0");
    zp.type |= ADDR_HAS_PORT;
    zp.len = 6;
    // The port is stored high byte first after the address: 0x1388 is 5000.
    zp.addr[4] = 0x13;
    zp.addr[5] = 0x88;
    struct gc_arena g2 = gc_new();
    // The short form leaves out an all-zero address and shows just the port, while the print_ex
    // call below with flags 0 shows both.
    EXPECT_STREQ(mroute_addr_print(&zp, &g2), ":5000");
    gc_free(&g2);
    EXPECT_EQ(print(&zp, 0), "0.0.0.0:5000");

    struct mroute_addr arp = ipv4_key("10.8.0.1");
    arp.type |= ADDR_FROM_ARP;
    EXPECT_EQ(print(&arp, ADDR_PRINT_ARP), "ARP/10.8.0.1");

    struct mroute_addr k;
    mroute_addr_init(&k);
    EXPECT_EQ(print(&k, 0), "UNKNOWN");
    k.type = ADDR_KIND_IPV6;
    EXPECT_EQ(print(&k, 0), "IPV6");
    // The length is still 0 from the init, so the type promises an address that is not there and
    // the text stays empty.
    k.type = ADDR_KIND_IPV4;
    EXPECT_EQ(print(&k, 0), "");  // fewer than four bytes present
    mroute_addr_reset(&arp);
    EXPECT_EQ(arp.len, 0);
    EXPECT_EQ(print(&arp, 0), "UNKNOWN");
}

// Each test gets a new helper, so counts and generation start afresh and the expected numbers do
// not depend on test order.
class MrouteHelperTest : public ::testing::Test {
protected:
    void SetUp() override { mh_ = mroute_helper_init(60); }
    void TearDown() override { mroute_helper_free(mh_); }
    // The address is 0 because these tests look at prefix lengths alone. A length of -1 marks a
    // host route, unlike 0, which is a real prefix length.
    static struct iroute route(int netbits) { return iroute{0, netbits, nullptr}; }
    // Copies just the n_net_len entries in use, in the helper's own order.
    std::vector<int> list() const { return {mh_->net_len, mh_->net_len + mh_->n_net_len}; }
    struct mroute_helper *mh_ = nullptr;
};

TEST_F(MrouteHelperTest, AddRemoveKeepsLongestFirstAndRaisesGeneration)
{
    EXPECT_EQ(mh_->ageable_ttl_secs, 60);
    EXPECT_EQ(mh_->n_net_len, 0);
    struct iroute r24 = route(24), r16 = route(16), host = route(-1), r0 = route(0);
    mroute_helper_add_iroute(mh_, &r24);
    mroute_helper_add_iroute(mh_, &r16);
    // A second /24 adds no list entry but is counted, and it raises the generation too: three adds
    // give 3.
    mroute_helper_add_iroute(mh_, &r24);
    EXPECT_EQ(list(), (std::vector<int>{24, 16}));
    EXPECT_EQ(mh_->cache_generation, 3u);

    mroute_helper_add_iroute(mh_, &host);  // host routes are not counted
    EXPECT_EQ(mh_->cache_generation, 3u);

    // One of the two /24 routes is left, so the length stays listed. The second removal drops it.
    mroute_helper_del_iroute(mh_, &r24);
    EXPECT_EQ(list(), (std::vector<int>{24, 16}));
    EXPECT_EQ(mh_->cache_generation, 4u);
    mroute_helper_del_iroute(mh_, &r24);
    EXPECT_EQ(list(), (std::vector<int>{16}));

    mroute_helper_add_iroute(mh_, &r0);
    EXPECT_EQ(list(), (std::vector<int>{16, 0}));
    mroute_helper_del_iroute(mh_, &host);
    // Two removals and the add of /0 bring the generation from 3 to 6; the host route changes
    // nothing.
    EXPECT_EQ(mh_->cache_generation, 6u);
}

TEST_F(MrouteHelperTest, DebugLineListsPrefixes)
{
    // Static, because a lambda passed as a plain function pointer cannot capture a local. It
    // outlives the test, so it is cleared for repeated runs.
    static std::vector<std::string> lines;
    lines.clear();
    struct virtual_output vo = {nullptr, 0, [](void *, unsigned, const char *s) { lines.push_back(s); }};
    error_reset();
    // The level must be high enough for the helper's debug line to be logged at all.
    set_debug_level(7, 0);
    msg_set_virtual_output(&vo);
    struct iroute r24 = route(24), r8 = route(8);
    // The shorter prefix goes in first, so finding "/24 /8" shows the order comes from sorting and
    // not from insertion.
    mroute_helper_add_iroute(mh_, &r8);
    mroute_helper_add_iroute(mh_, &r24);
    // vo is a local variable, so it must be unhooked before the test returns.
    msg_set_virtual_output(nullptr);
    error_reset();
    bool found = false;
    for (const auto &l : lines)
        found |= l.find("MROUTE CIDR netlen: /24 /8") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(MrouteHelperTest, BadCountsAssert)
{
    // 32 is out of range for a counted route, as a host route is given as -1. The /8 is in range
    // but was never added, so its count cannot go down. Each call ends a child process, which
    // leaves the helper here unchanged.
    struct iroute r32 = route(32), r8 = route(8);
    EXPECT_EXIT((errors_to_stderr(), mroute_helper_add_iroute(mh_, &r32)), ::testing::ExitedWithCode(1), "Assertion failed at mroute.cpp");
    EXPECT_EXIT((errors_to_stderr(), mroute_helper_del_iroute(mh_, &r32)), ::testing::ExitedWithCode(1), "Assertion failed at mroute.cpp");
    EXPECT_EXIT((errors_to_stderr(), mroute_helper_del_iroute(mh_, &r8)), ::testing::ExitedWithCode(1), "Assertion failed at mroute.cpp");
}
