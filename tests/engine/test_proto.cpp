// The IPv4 test on tun and tap packets, the hook flags the settings leave,
// and the hook entry that examines a packet in place.
#include <gtest/gtest.h>

#include <string>

#include "engine/proto.h"
#include "net/tun.h"
#include "tests/engine/packet_builder.h"

using pkt::Bytes;

namespace {

// Packets are built as byte vectors, and each struct buffer is a view onto such a vector, so a
// change made in place shows up when the vector is compared afterwards. The IPv4 test runs from a
// table of device types and packets, while the flag and MSS calculations are called directly. The
// hook tests share a SYN packet and a run helper that calls the hook entry and checks that the
// caller's buffer did not move.
struct IsIpv4Case {
    const char *name;
    int type;
    Bytes packet;
    bool want;
    int offset;  // of the IPv4 header when accepted
};

// The first byte carries the version in its high four bits and a header length of 5 words (20
// bytes) in the low four, so version 4 gives 0x45. The size check avoids writing to an empty
// vector.
Bytes ipv4_bytes(size_t n, int version = 4)
{
    Bytes b(n, 0);
    if (n)
        b[0] = (uint8_t)(version << 4 | 5);
    return b;
}

// 20 bytes is the smallest IPv4 header and 19 is one short. Tap packets carry a 14-byte Ethernet
// header first, hence the accepted offset of 14.
std::vector<IsIpv4Case> is_ipv4_cases()
{
    return {
        {"TunIpv4", DEV_TYPE_TUN, ipv4_bytes(20), true, 0},
        {"TunTooShort", DEV_TYPE_TUN, ipv4_bytes(19), false, 0},
        {"TunIpv6", DEV_TYPE_TUN, ipv4_bytes(40, 6), false, 0},
        {"TunEmpty", DEV_TYPE_TUN, {}, false, 0},
        {"TapIpv4", DEV_TYPE_TAP, pkt::ethernet(0x0800, ipv4_bytes(20)), true, 14},
        {"TapTooShort", DEV_TYPE_TAP, pkt::ethernet(0x0800, ipv4_bytes(19)), false, 0},
        {"TapArp", DEV_TYPE_TAP, pkt::ethernet(0x0806, ipv4_bytes(28)), false, 0},
        {"TapIpv4TypeWrongVersion", DEV_TYPE_TAP, pkt::ethernet(0x0800, ipv4_bytes(20, 6)), false, 0},
        {"UndefinedDevice", DEV_TYPE_UNDEF, ipv4_bytes(20), false, 0},
        {"NullDevice", DEV_TYPE_NULL, ipv4_bytes(20), false, 0},
    };
}

class IsIpv4Table : public ::testing::TestWithParam<IsIpv4Case> {};

TEST_P(IsIpv4Table, AcceptsAndAdvances)
{
    IsIpv4Case c = GetParam();
    struct buffer buf;
    buf_set_read(&buf, c.packet.data(), (int)c.packet.size());
    EXPECT_EQ(is_ipv4(c.type, &buf), c.want);
    if (c.want) {
        EXPECT_EQ(buf.offset, c.offset);
        EXPECT_EQ(buf.len, (int)c.packet.size() - c.offset);
    } else {
        // A refused packet must keep its start, since a caller may still pass it on whole.
        EXPECT_EQ(buf.offset, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Proto, IsIpv4Table, ::testing::ValuesIn(is_ipv4_cases()),
                         [](const ::testing::TestParamInfo<IsIpv4Case> &i) { return std::string(i.param.name); });

TEST(Ipv4HookFlags, SettingsDropTheirHooks)
{
    const unsigned all = IPV4_HOOK_PASSTOS | IPV4_HOOK_MSSFIX | IPV4_HOOK_OUTGOING | IPV4_HOOK_DHCP_ROUTER;
    EXPECT_EQ(ipv4_hook_flags(all, 1300, true, true), all);
    EXPECT_EQ(ipv4_hook_flags(all, 0, true, true), all & ~IPV4_HOOK_MSSFIX);
    EXPECT_EQ(ipv4_hook_flags(all, 1300, false, true), all & ~IPV4_HOOK_PASSTOS);
    EXPECT_EQ(ipv4_hook_flags(all, 1300, true, false), all & ~IPV4_HOOK_DHCP_ROUTER);
    // No setting governs the outgoing flag, so it is what remains when all three are off.
    EXPECT_EQ(ipv4_hook_flags(all, 0, false, false), IPV4_HOOK_OUTGOING);
}

TEST(Ipv4HookMaxMss, TunMtuLessForty)
{
    struct frame f {};
    f.extra_frame = 41;
    f.extra_tun = 0;
    f.link_mtu = 1541;
    // 1441 - 41 = 1400, less 20 bytes each for the IP and TCP headers gives 1360. Using link_mtu
    // instead would give 1460.
    f.link_mtu_dynamic = 1441;  // a dynamic tun MTU of 1400
    EXPECT_EQ(ipv4_hook_maxmss(&f), 1360);
}

class Ipv4HookDowork : public ::testing::Test {
protected:
    // The MSS of 1460 lies above the 1360 limit that run passes, so clamping visibly changes the
    // packet.
    Bytes syn = pkt::tcp_packet({}, [] {
        pkt::Tcp t;
        t.options = pkt::mss_option(1460);
        return t;
    }());

    // Takes the packet by reference because the hook writes into it. Only the ipv4 view may move
    // past an Ethernet header; buf must still cover the whole packet.
    bool run(unsigned flags, int type, Bytes &p, struct buffer *ipv4, in_addr_t *router)
    {
        struct buffer buf;
        buf_set_read(&buf, p.data(), (int)p.size());
        const bool r = process_ipv4_header_dowork(flags, type, 1360, &buf, ipv4, router);
        EXPECT_EQ(buf.offset, 0);
        EXPECT_EQ(buf.len, (int)p.size());
        return r;
    }
};

TEST_F(Ipv4HookDowork, TunSynClampedAndViewAtIpHeader)
{
    Bytes p = syn;
    struct buffer ip;
    // Starts nonzero so that the zero below proves the hook cleared it.
    in_addr_t router = 99;
    EXPECT_TRUE(run(IPV4_HOOK_PASSTOS | IPV4_HOOK_MSSFIX, DEV_TYPE_TUN, p, &ip, &router));
    EXPECT_EQ(router, 0u);
    EXPECT_EQ(BPTR(&ip), p.data());
    // 20 bytes of IP header, 20 of TCP header and the option's kind and length bytes put the MSS
    // value at 42.
    EXPECT_EQ(pkt::get16(p, 42), 1360u);
    EXPECT_TRUE(pkt::transport_checksum_ok(p, 0, 20, 6));
}

TEST_F(Ipv4HookDowork, TapSynClampedBehindEthernetHeader)
{
    Bytes p = pkt::ethernet(0x0800, syn);
    struct buffer ip;
    in_addr_t router;
    EXPECT_TRUE(run(IPV4_HOOK_MSSFIX, DEV_TYPE_TAP, p, &ip, &router));
    EXPECT_EQ(BPTR(&ip), p.data() + 14);
    EXPECT_EQ(pkt::get16(p, 14 + 42), 1360u);
    // The header offsets given to the checksum helper count from the IP header, so the Ethernet
    // bytes are cut off first.
    Bytes ipv4_part(p.begin() + 14, p.end());
    EXPECT_TRUE(pkt::transport_checksum_ok(ipv4_part, 0, 20, 6));
}

TEST_F(Ipv4HookDowork, PasstosAloneLeavesMssAlone)
{
    Bytes p = syn;
    struct buffer ip;
    in_addr_t router;
    EXPECT_TRUE(run(IPV4_HOOK_PASSTOS, DEV_TYPE_TUN, p, &ip, &router));
    EXPECT_EQ(p, syn);
}

TEST_F(Ipv4HookDowork, NotExaminedWithoutTosOrMss)
{
    Bytes p = syn;
    struct buffer ip;
    in_addr_t router = 99;
    EXPECT_FALSE(run(IPV4_HOOK_DHCP_ROUTER | IPV4_HOOK_OUTGOING, DEV_TYPE_TUN, p, &ip, &router));
    // The router result is cleared even when the packet is not examined.
    EXPECT_EQ(router, 0u);
    EXPECT_EQ(p, syn);
}

TEST_F(Ipv4HookDowork, ArpOnTapNotExamined)
{
    // The payload is a valid IPv4 SYN, so only the EtherType can cause the refusal.
    Bytes p = pkt::ethernet(0x0806, syn);
    const Bytes before = p;
    struct buffer ip;
    in_addr_t router;
    EXPECT_FALSE(run(IPV4_HOOK_MSSFIX, DEV_TYPE_TAP, p, &ip, &router));
    EXPECT_EQ(p, before);
}

TEST_F(Ipv4HookDowork, EmptyPacketNotExamined)
{
    Bytes p;
    struct buffer buf = clear_buf();
    struct buffer ip;
    in_addr_t router;
    EXPECT_FALSE(process_ipv4_header_dowork(IPV4_HOOK_MSSFIX, DEV_TYPE_TUN, 1360, &buf, &ip, &router));
}

}  // namespace
