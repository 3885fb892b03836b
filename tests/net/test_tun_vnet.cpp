// Cutting the tun device's TCP super-segments into packets, completing the
// partial checksums the kernel leaves with the checksum offload, and joining
// one flow's segments into one write on the way out. Every
// checksum is verified by a plain word-by-word sum written apart from the
// code under test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "net/linux/tun_vnet.h"
#include "net/tun.h"
#include "tests/core/capture_log.h"

namespace {

// RFC 1071 over big-endian 16-bit words, one word at a time.
uint32_t ref_sum(const std::vector<uint8_t> &b, size_t from, size_t to, uint32_t sum = 0)
{
    for (size_t i = from; i < to; i += 2) {
        uint32_t w = (uint32_t)b[i] << 8;
        if (i + 1 < to)
            w |= b[i + 1];
        sum += w;
    }
    return sum;
}
uint16_t ref_fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)sum;
}
uint16_t be16(const std::vector<uint8_t> &b, size_t at) { return (uint16_t)((b[at] << 8) | b[at + 1]); }
uint32_t be32(const std::vector<uint8_t> &b, size_t at) { return ((uint32_t)be16(b, at) << 16) | be16(b, at + 2); }
void put_be16(std::vector<uint8_t> &b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}
void put_be32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    put_be16(b, at, (uint16_t)(v >> 16));
    put_be16(b, at + 2, (uint16_t)v);
}

// The IPv4 header checksum is right when the header sums to 0xffff.
bool ip_csum_ok(const std::vector<uint8_t> &p)
{
    const size_t ihl = (p[0] & 15u) * 4;
    return ref_fold(ref_sum(p, 0, ihl)) == 0xffff;
}
// The transport checksum with the pseudo header is right when it all sums to 0xffff.
bool l4_csum_ok(const std::vector<uint8_t> &p, uint8_t proto)
{
    const size_t ihl = (p[0] & 15u) * 4;
    uint32_t sum = ref_sum(p, 12, 20) + proto + (uint32_t)(p.size() - ihl);
    return ref_fold(ref_sum(p, ihl, p.size(), sum)) == 0xffff;
}

struct vnet_hdr {
    uint8_t flags, gso_type;
    uint16_t hdr_len, gso_size, csum_start, csum_offset;
};

// A super-segment as the kernel hands it over: total length of the whole,
// the pseudo-header sum in the TCP checksum field, payload bytes 0, 1, 2, ...
std::vector<uint8_t> super_segment(int ip_opts, int tcp_opts, int payload, uint8_t tcp_flags, uint32_t seq,
                                   uint16_t id)
{
    const int ihl = 20 + ip_opts, thl = 20 + tcp_opts;
    std::vector<uint8_t> p((size_t)(ihl + thl + payload), 0);
    p[0] = (uint8_t)(0x40 | (ihl / 4));
    put_be16(p, 2, (uint16_t)p.size());
    put_be16(p, 4, id);
    put_be16(p, 6, 0x4000); // DF
    p[8] = 64;
    p[9] = 6;
    const uint8_t src[4] = {10, 232, 0, 1}, dst[4] = {10, 232, 0, 2};
    memcpy(&p[12], src, 4);
    memcpy(&p[16], dst, 4);
    for (int i = 0; i < ip_opts; ++i)
        p[(size_t)(20 + i)] = 1; // NOP
    put_be16(p, 10, (uint16_t)~ref_fold(ref_sum(p, 0, (size_t)ihl)));
    const size_t t = (size_t)ihl;
    put_be16(p, t, 40000);
    put_be16(p, t + 2, 5201);
    put_be32(p, t + 4, seq);
    put_be32(p, t + 8, 777);
    p[t + 12] = (uint8_t)((thl / 4) << 4);
    p[t + 13] = tcp_flags;
    put_be16(p, t + 14, 502);
    for (int i = 0; i < tcp_opts; ++i)
        p[t + 20 + (size_t)i] = 1;
    for (int i = 0; i < payload; ++i)
        p[(size_t)(ihl + thl + i)] = (uint8_t)i;
    // What a partial checksum holds: the pseudo-header sum, not complemented.
    put_be16(p, t + 16, ref_fold(ref_sum(p, 12, 20) + 6 + (uint32_t)(p.size() - t)));
    return p;
}

int load(struct tun_vnet *v, const vnet_hdr &h, const std::vector<uint8_t> &pkt, int maxlen)
{
    memcpy(v->data + 0, &h.flags, 1);
    memcpy(v->data + 1, &h.gso_type, 1);
    memcpy(v->data + 2, &h.hdr_len, 2);
    memcpy(v->data + 4, &h.gso_size, 2);
    memcpy(v->data + 6, &h.csum_start, 2);
    memcpy(v->data + 8, &h.csum_offset, 2);
    memcpy(v->data + TUN_VNET_HDR_LEN, pkt.data(), pkt.size());
    return tun_vnet_load(v, TUN_VNET_HDR_LEN + (int)pkt.size(), maxlen);
}

struct VnetFixture : ::testing::Test {
    struct tun_vnet *v = tun_vnet_new();
    void TearDown() override { tun_vnet_free(v); }
};

} // namespace

TEST_F(VnetFixture, SuperSegmentIsCutIntoPacketsOfTheSegmentSize)
{
    constexpr uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;
    struct Case {
        const char *name;
        int ip_opts, tcp_opts, payload, gso_size;
        uint8_t flags;
        uint32_t seq;
        uint16_t id;
        int segments;
    } cases[] = {
        {"last segment short, FIN/PSH/CWR", 0, 12, 4000, 1448, ACK | PSH | FIN | CWR, 1000, 7, 3},
        {"exact multiple", 0, 12, 2896, 1448, ACK | PSH, 5, 0, 2},
        {"odd lengths", 0, 0, 2001, 999, ACK | PSH, 1, 100, 3},
        {"odd tail of one byte", 0, 0, 1001, 500, ACK, 1, 100, 3},
        {"IP options", 8, 12, 3000, 1000, ACK | PSH, 42, 9, 3},
        {"one segment only", 0, 12, 100, 1448, ACK | PSH | FIN, 9, 3, 1},
        {"sequence and id wrap", 0, 12, 3000, 1448, ACK, 0xfffffc00u, 0xffff, 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<uint8_t> big = super_segment(k.ip_opts, k.tcp_opts, k.payload, k.flags, k.seq, k.id);
        const int ihl = 20 + k.ip_opts, hlen = ihl + 20 + k.tcp_opts;
        const vnet_hdr h = {TUN_VNET_F_NEEDS_CSUM, TUN_VNET_GSO_TCPV4, (uint16_t)hlen, (uint16_t)k.gso_size,
                            (uint16_t)ihl, 16};
        ASSERT_EQ(load(v, h, big, 1500), k.segments);

        std::vector<uint8_t> payload;
        for (int i = 0; i < k.segments; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(tun_vnet_pending(v));
            std::vector<uint8_t> out(1500);
            const int n = tun_vnet_next(v, out.data(), (int)out.size());
            const int expect = i + 1 < k.segments ? k.gso_size : k.payload - i * k.gso_size;
            ASSERT_EQ(n, hlen + expect);
            out.resize((size_t)n);

            EXPECT_EQ(be16(out, 2), n);
            EXPECT_EQ(be16(out, 4), (uint16_t)(k.id + i));
            EXPECT_TRUE(ip_csum_ok(out));
            EXPECT_TRUE(l4_csum_ok(out, 6));
            EXPECT_EQ(be32(out, (size_t)ihl + 4), k.seq + (uint32_t)(i * k.gso_size));
            const uint8_t f = out[(size_t)ihl + 13];
            const bool first = i == 0, last = i + 1 == k.segments;
            EXPECT_EQ(f & (FIN | PSH), last ? k.flags & (FIN | PSH) : 0);
            EXPECT_EQ(f & CWR, first ? k.flags & CWR : 0);
            EXPECT_EQ(f & ACK, k.flags & ACK);
            // Everything else of the headers is the super-segment's.
            EXPECT_TRUE(std::equal(out.begin() + 6, out.begin() + 10, big.begin() + 6));
            EXPECT_TRUE(std::equal(out.begin() + 12, out.begin() + ihl + 4, big.begin() + 12));
            EXPECT_TRUE(std::equal(out.begin() + ihl + 8, out.begin() + ihl + 13, big.begin() + ihl + 8));
            EXPECT_TRUE(std::equal(out.begin() + ihl + 14, out.begin() + ihl + 16, big.begin() + ihl + 14));
            EXPECT_TRUE(std::equal(out.begin() + ihl + 18, out.begin() + hlen, big.begin() + ihl + 18));
            payload.insert(payload.end(), out.begin() + hlen, out.end());
        }
        EXPECT_FALSE(tun_vnet_pending(v));
        uint8_t spare[16];
        EXPECT_EQ(tun_vnet_next(v, spare, sizeof(spare)), 0);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), big.begin() + hlen)) << "payload in order";
        EXPECT_EQ((int)payload.size(), k.payload);
    }
}

TEST_F(VnetFixture, PlainPacketHasItsPartialChecksumCompleted)
{
    // A UDP datagram (odd length) and a TCP packet as the checksum offload
    // hands them over, and one whose checksum the kernel already made.
    struct Case {
        const char *name;
        uint8_t proto;
        int payload;
        uint8_t flags;
    } cases[] = {{"udp odd length", 17, 333, TUN_VNET_F_NEEDS_CSUM},
                 {"tcp", 6, 1000, TUN_VNET_F_NEEDS_CSUM},
                 {"complete already", 6, 64, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> p = super_segment(0, 0, k.payload, 0x18, 1, 1);
        const int l4 = 20;
        const int field = k.proto == 17 ? 6 : 16;
        p[9] = k.proto;
        put_be16(p, 10, 0);
        put_be16(p, 10, (uint16_t)~ref_fold(ref_sum(p, 0, 20)));
        if (k.proto == 17) {
            put_be16(p, (size_t)l4 + 4, (uint16_t)(p.size() - l4));
            put_be16(p, (size_t)l4 + 16, 0x1234); // payload, no longer a TCP field
        }
        put_be16(p, (size_t)(l4 + field), 0);
        const uint16_t pseudo = ref_fold(ref_sum(p, 12, 20) + k.proto + (uint32_t)(p.size() - l4));
        if (k.flags)
            put_be16(p, (size_t)(l4 + field), pseudo);
        else
            put_be16(p, (size_t)(l4 + field), (uint16_t)~ref_fold(ref_sum(p, l4, p.size(), pseudo)));
        const vnet_hdr h = {k.flags, TUN_VNET_GSO_NONE, 0, 0, (uint16_t)l4, (uint16_t)field};
        ASSERT_EQ(load(v, h, p, 1500), 1);
        std::vector<uint8_t> out(1500);
        const int n = tun_vnet_next(v, out.data(), (int)out.size());
        ASSERT_EQ(n, (int)p.size());
        out.resize((size_t)n);
        EXPECT_TRUE(l4_csum_ok(out, k.proto));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + l4 + field, p.begin()));
        EXPECT_TRUE(std::equal(out.begin() + l4 + field + 2, out.end(), p.begin() + l4 + field + 2));
        EXPECT_FALSE(tun_vnet_pending(v));
    }
}

TEST_F(VnetFixture, BadHeadersFromTheKernelAreRefused)
{
    const std::vector<uint8_t> good = super_segment(0, 12, 3000, 0x10, 1, 1);
    const vnet_hdr tso = {TUN_VNET_F_NEEDS_CSUM, TUN_VNET_GSO_TCPV4, 52, 1448, 20, 16};
    ASSERT_EQ(load(v, tso, good, 1500), 3);
    uint8_t first[1500];
    ASSERT_GT(tun_vnet_next(v, first, sizeof(first)), 0); // two segments are left pending

    struct Case {
        const char *name;
        vnet_hdr h;
        void (*mangle)(std::vector<uint8_t> &);
        int maxlen;
    } cases[] = {
        {"udp segmentation", {1, 3, 52, 1448, 20, 16}, nullptr, 1500},
        {"tcp over ipv6", {1, 4, 52, 1448, 20, 16}, nullptr, 1500},
        {"unknown type", {1, 7, 52, 1448, 20, 16}, nullptr, 1500},
        {"ecn bit without segmentation", {0, TUN_VNET_GSO_ECN, 0, 0, 0, 0}, nullptr, 1500},
        {"segment size 0", {1, 1, 52, 0, 20, 16}, nullptr, 1500},
        {"segments beyond the road's buffer", tso, nullptr, 1000},
        {"not ipv4", tso, [](std::vector<uint8_t> &p) { p[0] = 0x65; }, 1500},
        {"ip header beyond the packet", tso, [](std::vector<uint8_t> &p) { p[0] = 0x4f; p.resize(70); put_be16(p, 2, 70); }, 1500},
        {"total length not what was read", tso, [](std::vector<uint8_t> &p) { put_be16(p, 2, 1500); }, 1500},
        {"not tcp", tso, [](std::vector<uint8_t> &p) { p[9] = 17; }, 1500},
        {"a fragment", tso, [](std::vector<uint8_t> &p) { put_be16(p, 6, 0x2000); }, 1500},
        {"tcp data offset below 5", tso, [](std::vector<uint8_t> &p) { p[32] = 0x40; }, 1500},
        {"tcp header beyond the packet", tso, [](std::vector<uint8_t> &p) { p[32] = 0xf0; p.resize(60); put_be16(p, 2, 60); }, 1500},
        {"no payload", tso, [](std::vector<uint8_t> &p) { p.resize(52); put_be16(p, 2, 52); }, 1500},
        {"checksum place beyond a plain packet", {1, 0, 0, 0, 20, 3031}, nullptr, 1500},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> p = good;
        if (k.mangle)
            k.mangle(p);
        EXPECT_EQ(load(v, k.h, p, k.maxlen), -1);
        EXPECT_FALSE(tun_vnet_pending(v)) << "nothing left of the earlier read either";
    }
    // Shorter than the header itself.
    EXPECT_EQ(tun_vnet_load(v, TUN_VNET_HDR_LEN - 1, 1500), -1);
    EXPECT_EQ(tun_vnet_load(v, TUN_VNET_HDR_LEN, 1500), -1);
}

TEST(InetChecksum, PartialSumsOfAnyLengthAgreeWithWordByWordSums)
{
    std::vector<uint8_t> b(301);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = (uint8_t)(i * 37 + 11);
    for (size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 64u, 299u, 300u, 301u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(inet_csum_fold(inet_csum_partial(b.data(), (int)len, 0x1234)),
                  (uint16_t)~ref_fold(ref_sum(b, 0, len, 0x1234)));
    }
    // Every word all ones: a carry out of every addition.
    const std::vector<uint8_t> ones(1501, 0xff);
    for (size_t len : {8u, 1500u, 1501u})
        EXPECT_EQ(inet_csum_fold(inet_csum_partial(ones.data(), (int)len, 0)), (uint16_t)~ref_fold(ref_sum(ones, 0, len)));
}

// ---------------------------------------------------------------------------
// The write side: segments of one flow held and written as one.

namespace {

// Plain data segment i of a flow: 52-byte headers (timestamps), mss bytes of
// payload (fewer when given), a valid checksum.
std::vector<uint8_t> data_segment(int i, int mss, int payload = -1, uint8_t flags = 0x10)
{
    std::vector<uint8_t> p = super_segment(0, 12, payload < 0 ? mss : payload, flags, 1000u + (uint32_t)(i * mss),
                                           (uint16_t)(77 + i));
    for (size_t k = 52; k < p.size(); ++k)
        p[k] = (uint8_t)(i * 7 + (int)k);
    put_be16(p, 36, 0);
    put_be16(p, 36, (uint16_t)~ref_fold(ref_sum(p, 20, p.size(), ref_sum(p, 12, 20) + 6 + (uint32_t)(p.size() - 20))));
    return p;
}

struct HoldFixture : ::testing::Test {
    struct tun_vnet *v = tun_vnet_new();
    int sv[2] = {-1, -1};
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0); }
    void TearDown() override
    {
        tun_vnet_free(v);
        close(sv[0]);
        close(sv[1]);
    }
    // What the device got from one write: the header fields and the packet.
    std::vector<uint8_t> written(vnet_hdr *h)
    {
        std::vector<uint8_t> b(TUN_VNET_HDR_LEN + TUN_VNET_MAX_PACKET);
        const ssize_t n = recv(sv[1], b.data(), b.size(), MSG_DONTWAIT);
        if (n < TUN_VNET_HDR_LEN)
            return {};
        h->flags = b[0];
        h->gso_type = b[1];
        memcpy(&h->hdr_len, &b[2], 2);
        memcpy(&h->gso_size, &b[4], 2);
        memcpy(&h->csum_start, &b[6], 2);
        memcpy(&h->csum_offset, &b[8], 2);
        return std::vector<uint8_t>(b.begin() + TUN_VNET_HDR_LEN, b.begin() + n);
    }
};

} // namespace

TEST_F(HoldFixture, SegmentsOfOneFlowGoOutAsOneSuperSegment)
{
    struct Case {
        const char *name;
        int segments, last_payload;
        uint8_t last_flags;
    } cases[] = {{"full segments", 5, 1000, 0x10}, {"short last", 4, 333, 0x10}, {"pushed last", 3, 1000, 0x18}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::vector<uint8_t>> segs;
        for (int i = 0; i < k.segments; ++i)
            segs.push_back(i + 1 < k.segments ? data_segment(i, 1000)
                                                 : data_segment(i, 1000, k.last_payload, k.last_flags));
        for (const auto &s : segs)
            ASSERT_TRUE(tun_vnet_hold(v, s.data(), (int)s.size()));
        // Nothing joins a super-segment whose last segment was short or pushed.
        if (k.last_payload < 1000 || (k.last_flags & 0x08)) {
            const auto next = data_segment(k.segments, 1000);
            EXPECT_FALSE(tun_vnet_hold(v, next.data(), (int)next.size()));
        }
        const int total = 52 + (k.segments - 1) * 1000 + k.last_payload;
        ASSERT_EQ(tun_vnet_flush(v, sv[0]), total);
        EXPECT_FALSE(tun_vnet_held(v));

        vnet_hdr h{};
        const std::vector<uint8_t> p = written(&h);
        ASSERT_EQ((int)p.size(), total);
        EXPECT_EQ(h.flags, TUN_VNET_F_NEEDS_CSUM);
        EXPECT_EQ(h.gso_type, TUN_VNET_GSO_TCPV4);
        EXPECT_EQ(h.hdr_len, 52);
        EXPECT_EQ(h.gso_size, 1000);
        EXPECT_EQ(h.csum_start, 20);
        EXPECT_EQ(h.csum_offset, 16);
        EXPECT_EQ(be16(p, 2), total);
        EXPECT_TRUE(ip_csum_ok(p));
        // The partial checksum field holds the pseudo-header sum of the whole.
        EXPECT_EQ(be16(p, 36), ref_fold(ref_sum(p, 12, 20) + 6 + (uint32_t)(total - 20)));
        EXPECT_EQ(be32(p, 24), 1000u);
        EXPECT_EQ(be16(p, 4), 77);
        EXPECT_EQ(p[33], 0x10 | (k.last_flags & 0x08));
        std::vector<uint8_t> payload;
        for (const auto &s : segs)
            payload.insert(payload.end(), s.begin() + 52, s.end());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), p.begin() + 52));
    }
}

TEST_F(HoldFixture, OneSegmentGoesOutPlainAsItCame)
{
    const auto s = data_segment(0, 1000);
    ASSERT_TRUE(tun_vnet_hold(v, s.data(), (int)s.size()));
    ASSERT_EQ(tun_vnet_flush(v, sv[0]), (int)s.size());
    vnet_hdr h{1, 1, 1, 1, 1, 1};
    EXPECT_EQ(written(&h), s);
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.gso_type, TUN_VNET_GSO_NONE);
    EXPECT_EQ(tun_vnet_flush(v, sv[0]), 0) << "nothing held any more";
}

TEST_F(HoldFixture, SegmentsThatCannotJoinAreRefused)
{
    struct Case {
        const char *name;
        void (*mangle)(std::vector<uint8_t> &);
        bool alone; // may it start a super-segment by itself
    } cases[] = {
        {"another port", [](std::vector<uint8_t> &p) { put_be16(p, 20, 40001); }, true},
        {"another address", [](std::vector<uint8_t> &p) { p[19] = 9; }, true},
        {"out of sequence", [](std::vector<uint8_t> &p) { put_be32(p, 24, be32(p, 24) + 1); }, true},
        {"ip id out of order", [](std::vector<uint8_t> &p) { put_be16(p, 4, 1); }, true},
        {"other ack", [](std::vector<uint8_t> &p) { put_be32(p, 28, 778); }, true},
        {"other window", [](std::vector<uint8_t> &p) { put_be16(p, 34, 503); }, true},
        {"other options", [](std::vector<uint8_t> &p) { p[45] = 0; }, true},
        {"other tos", [](std::vector<uint8_t> &p) { p[1] = 0x10; }, true},
        {"longer than the first", [](std::vector<uint8_t> &p) { p.push_back(0); put_be16(p, 2, (uint16_t)p.size()); }, true},
        {"FIN", [](std::vector<uint8_t> &p) { p[33] |= 0x01; }, false},
        {"SYN", [](std::vector<uint8_t> &p) { p[33] = 0x12; }, false},
        {"no ACK", [](std::vector<uint8_t> &p) { p[33] = 0x08; }, false},
        {"bad TCP checksum", [](std::vector<uint8_t> &p) { p[60] ^= 1; }, false},
        // The kernel would drop it; joined, it would go out with a fresh one.
        {"bad IP header checksum", [](std::vector<uint8_t> &p) { p[10] ^= 1; }, false},
        {"IP options", [](std::vector<uint8_t> &p) { p[0] = 0x46; }, false},
        {"a fragment", [](std::vector<uint8_t> &p) { put_be16(p, 6, 0x2000); }, false},
        {"not tcp", [](std::vector<uint8_t> &p) { p[9] = 17; }, false},
        {"no payload", [](std::vector<uint8_t> &p) { p.resize(52); put_be16(p, 2, 52); }, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const auto first = data_segment(0, 1000);
        ASSERT_TRUE(tun_vnet_hold(v, first.data(), (int)first.size()));
        auto s = data_segment(1, 1000);
        k.mangle(s);
        // Keep the checksums right but where the case is about one.
        if (strcmp(k.name, "bad IP header checksum") && (s[0] & 15) == 5) {
            put_be16(s, 10, 0);
            put_be16(s, 10, (uint16_t)~ref_fold(ref_sum(s, 0, 20)));
        }
        if (strcmp(k.name, "bad TCP checksum") && (s[0] & 15) == 5 && s.size() > 40) {
            put_be16(s, 36, 0);
            put_be16(s, 36, (uint16_t)~ref_fold(ref_sum(s, 20, s.size(), ref_sum(s, 12, 20) + 6 + (uint32_t)(s.size() - 20))));
        }
        EXPECT_FALSE(tun_vnet_hold(v, s.data(), (int)s.size()));
        EXPECT_EQ(tun_vnet_flush(v, sv[0]), (int)first.size()) << "the first stays held alone";
        vnet_hdr h{};
        EXPECT_EQ(written(&h), first);
        EXPECT_EQ(tun_vnet_hold(v, s.data(), (int)s.size()), k.alone);
        tun_vnet_flush(v, sv[0]);
        written(&h);
    }
}

TEST_F(HoldFixture, SuperSegmentStopsShortOfTheLargestPacket)
{
    int taken = 0;
    for (int i = 0; i < 100; ++i) {
        const auto s = data_segment(i, 1400);
        if (!tun_vnet_hold(v, s.data(), (int)s.size()))
            break;
        ++taken;
    }
    EXPECT_EQ(taken, (TUN_VNET_MAX_PACKET - 52) / 1400);
    EXPECT_EQ(tun_vnet_flush(v, sv[0]), 52 + taken * 1400);
}

// ---------------------------------------------------------------------------
// The device's writes (net/tun): what it holds, what goes out at once as it
// came, and what a failed write of held segments leaves behind.

namespace {

// The device: one end of a non-blocking datagram pair, which keeps every
// write whole as a tun device does.
struct HeldWriteFixture : HoldFixture {
    struct tuntap tt;
    void SetUp() override
    {
        HoldFixture::SetUp();
        ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
        clear_tuntap(&tt);
        tt.fd = sv[0];
        tt.vnet = v; // freed with the fixture
    }
    // Writes through the held path; the length it reports.
    int put(const std::vector<uint8_t> &p) { return write_tun_or_hold(&tt, const_cast<uint8_t *>(p.data()), (int)p.size()); }
    // The next write the device got must be p, plain and byte for byte.
    void expect_plain(const std::vector<uint8_t> &p)
    {
        vnet_hdr h{1, 1, 1, 1, 1, 1};
        EXPECT_EQ(written(&h), p);
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(h.gso_type, TUN_VNET_GSO_NONE);
    }
    void expect_nothing_written()
    {
        vnet_hdr h{};
        EXPECT_TRUE(written(&h).empty());
    }
};

} // namespace

TEST_F(HeldWriteFixture, SegmentWithABadIpHeaderChecksumGoesOutAsItCame)
{
    const auto first = data_segment(0, 1000);
    auto bad = data_segment(1, 1000); // would join the first but for its IP checksum
    bad[10] ^= 1;
    ASSERT_EQ(put(first), (int)first.size());
    expect_nothing_written();
    ASSERT_EQ(put(bad), (int)bad.size());
    expect_plain(first);
    expect_plain(bad);
    EXPECT_FALSE(tun_segments_held(&tt));
}

// A write of held segments that fails for good (here: a datagram too large
// for the stand-in's send buffer, EMSGSIZE) loses those segments, is
// reported once, and the packet in hand still goes: written at once, or
// held to start a super-segment of its own.
TEST_F(HeldWriteFixture, FailedWriteOfHeldSegmentsLeavesTheCurrentPacketToGo)
{
    const int small = 2048; // the kernel's least: a datagram of about 4.5 kB
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    struct Case {
        const char *name;
        std::vector<uint8_t> packet;
        bool held_anew;
    } cases[] = {
        {"a segment out of sequence starts anew", data_segment(20, 1000), true},
        {"a FIN segment is never held", data_segment(8, 1000, 1000, 0x11), false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (int i = 0; i < 8; ++i) {
            const auto s = data_segment(i, 1000);
            ASSERT_EQ(put(s), (int)s.size());
        }
        CaptureLog log;
        errno = 0;
        EXPECT_EQ(put(k.packet), (int)k.packet.size());
        EXPECT_EQ(log.count("write to TUN/TAP : Message too long (code=90)"), 1) << "reported, once";
        EXPECT_FALSE(tt.hints.write_blocked);
        EXPECT_EQ(tun_segments_held(&tt), k.held_anew);
        if (k.held_anew) {
            expect_nothing_written();
            ASSERT_EQ(flush_tun(&tt), (int)k.packet.size());
        }
        expect_plain(k.packet);
        expect_nothing_written();
    }
}

// A device found full keeps what is held and refuses the packet in hand, so
// that the loop waits for it; once there is room both go, in order.
TEST_F(HeldWriteFixture, FullDeviceKeepsTheHeldSegmentsAndRefusesThePacket)
{
    std::vector<std::vector<uint8_t>> segs;
    for (int i = 0; i < 3; ++i) {
        segs.push_back(data_segment(i, 1000));
        ASSERT_EQ(put(segs.back()), 1052);
    }
    const auto fin = data_segment(3, 1000, 1000, 0x11);
    const std::vector<uint8_t> filler(64, 0xee);
    int filled = 0;
    while (write(sv[0], filler.data(), filler.size()) > 0)
        ASSERT_LT(++filled, 100000);
    ASSERT_EQ(errno, EAGAIN);

    CaptureLog log;
    EXPECT_EQ(put(fin), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(tt.hints.write_blocked);
    EXPECT_TRUE(tun_segments_held(&tt));
    EXPECT_EQ(log.count("(code="), 0);

    uint8_t junk[128];
    for (int i = 0; i < filled; ++i)
        ASSERT_EQ(recv(sv[1], junk, sizeof(junk), MSG_DONTWAIT), 64);
    ASSERT_EQ(put(fin), (int)fin.size());
    vnet_hdr h{};
    const auto super = written(&h);
    EXPECT_EQ((int)super.size(), 52 + 3 * 1000);
    EXPECT_EQ(h.gso_type, TUN_VNET_GSO_TCPV4);
    expect_plain(fin);
    EXPECT_FALSE(tun_segments_held(&tt));
}
