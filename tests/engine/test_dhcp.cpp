// The router of a DHCP acknowledgement: hand-built DHCP messages in Ethernet
// frames through the tap hook entry, with the UDP checksum verified from scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/dhcp.h"
#include "engine/proto.h"
#include "net/tun.h"
#include "tests/core/capture_log.h"
#include "tests/engine/packet_builder.h"

using pkt::Bytes;

namespace {

// Knobs for one test message. The defaults make a server-to-client reply over UDP with a 20-byte
// IP header, so a test sets only options and the field it wants to be wrong.
struct Dhcp {
    unsigned sport = 67;
    unsigned dport = 68;
    uint8_t op = 2;
    Bytes options;  // after the magic cookie
    int ihl = 5;
    unsigned proto = 17;
};

// Ethernet + IPv4 + UDP (right checksum) + BOOTP fixed part + cookie + options.
Bytes dhcp_frame(const Dhcp &d)
{
    Bytes bootp(236, 0);
    bootp[0] = d.op;
    bootp[1] = 1;  // Ethernet
    bootp[2] = 6;
    bootp[4] = 0x3c, bootp[5] = 0x11, bootp[6] = 0x22, bootp[7] = 0x33;  // xid
    bootp[16] = 10, bootp[17] = 8, bootp[18] = 0, bootp[19] = 6;         // yiaddr
    bootp[28] = 0x02, bootp[29] = 0x00, bootp[30] = 0x5e;                // chaddr
    Bytes udp(8, 0);
    pkt::put16(udp, 0, d.sport);
    pkt::put16(udp, 2, d.dport);
    Bytes seg = pkt::cat({udp, bootp, {99, 130, 83, 99}, d.options});
    // The UDP length covers header, BOOTP part, cookie and options, so it can be written only once
    // they are joined. With no options it is 8 + 236 + 4 = 248.
    pkt::put16(seg, 4, (unsigned)seg.size());

    pkt::Ipv4 h;
    h.ihl = d.ihl;
    h.proto = d.proto;
    h.src[0] = 10, h.src[1] = 8, h.src[2] = 0, h.src[3] = 1;
    h.dst[0] = h.dst[1] = h.dst[2] = h.dst[3] = 255;
    Bytes ip = pkt::ipv4(h, seg);
    const size_t hlen = (size_t)h.ihl * 4;
    // Runs last because the sum covers the finished segment. It is always made as UDP (17), even
    // when the IP header names another protocol.
    pkt::set_transport_checksum(ip, 0, hlen, 6, 17);
    return pkt::ethernet(0x0800, ip);
}

constexpr size_t ETH = 14;
// 268 is 20 (IP header without options) + 8 (UDP) + 236 (BOOTP) + 4 (cookie), so this holds only
// for frames with ihl 5.
constexpr size_t OPTS = ETH + 268;  // options in the frame

// Runs the hook on the frame's own bytes, so a rewrite shows up in the caller's vector. Returns
// the router the hook reported.
in_addr_t run_tap_hooks(Bytes &frame, unsigned flags = IPV4_HOOK_MSSFIX | IPV4_HOOK_DHCP_ROUTER | IPV4_HOOK_OUTGOING)
{
    struct buffer buf;
    buf_set_read(&buf, frame.data(), (int)frame.size());
    struct buffer ip;
    // A non-zero start value: a test that expects 0 also proves that the hook stores 0 when it
    // learns nothing.
    in_addr_t router = 12345;
    process_ipv4_header_dowork(flags, DEV_TYPE_TAP, 1360, &buf, &ip, &router);
    // Router options are overwritten with padding, not cut out, so the length must stay the same.
    EXPECT_EQ(buf.len, (int)frame.size());
    return router;
}

bool udp_ok(const Bytes &frame, size_t ihl_bytes = 20)
{
    Bytes ip(frame.begin() + ETH, frame.end());
    return pkt::transport_checksum_ok(ip, 0, ihl_bytes, 17);
}

// Offsets matter to the first test: message type at 0, mask at 3, routers at 9 (2 + 8 bytes), DNS
// at 19, second router option at 25 (2 + 4 bytes), end at 31.
const Bytes kAckOptions = {
    53, 1, 5,                           // DHCPACK
    1, 4, 255, 255, 255, 0,             // subnet mask
    3, 8, 10, 8, 0, 1, 10, 8, 0, 254,   // routers
    6, 4, 10, 8, 0, 53,                 // DNS
    3, 4, 192, 168, 7, 1,               // a second router option
    255,
};

TEST(DhcpRouter, AckYieldsFirstRouterAndBlanksEveryRouterOption)
{
    CaptureLog log(3);
    Dhcp d;
    d.options = kAckOptions;
    Bytes frame = dhcp_frame(d);
    const Bytes before = frame;

    EXPECT_EQ(run_tap_hooks(frame), (in_addr_t)0x0a080001);
    EXPECT_TRUE(log.has("Extracted DHCP router address: 10.8.0.1"));

    // The two router options became padding; everything else is as it was.
    Bytes want_opts = kAckOptions;
    for (size_t i = 9; i < 9 + 10; ++i)
        want_opts[i] = 0;
    for (size_t i = 25; i < 25 + 6; ++i)
        want_opts[i] = 0;
    EXPECT_EQ(Bytes(frame.begin() + OPTS, frame.end()), want_opts);
    // Together with the next check this compares everything before the options except the two UDP
    // checksum bytes at ETH + 26, which must change with the blanked options.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + ETH + 20 + 6), Bytes(before.begin(), before.begin() + ETH + 20 + 6));
    EXPECT_EQ(Bytes(frame.begin() + ETH + 28, frame.begin() + OPTS), Bytes(before.begin() + ETH + 28, before.begin() + OPTS));
    EXPECT_TRUE(udp_ok(frame)) << "UDP checksum of the modified segment";
}

TEST(DhcpRouter, AckWithoutRouterStillVerifies)
{
    Dhcp d;
    d.options = {53, 1, 5, 6, 4, 10, 8, 0, 53, 255};
    Bytes frame = dhcp_frame(d);
    EXPECT_EQ(run_tap_hooks(frame), 0u);
    EXPECT_TRUE(udp_ok(frame));
}

// Odd-length option area: the last byte counts as a high byte.
TEST(DhcpRouter, OddLengthSegmentChecksum)
{
    Dhcp d;
    // 13 option bytes make a 261-byte segment. The last byte is a non-zero 7 after the end option,
    // so summing it as 0x0007 instead of 0x0700 would give a wrong checksum.
    d.options = {53, 1, 5, 3, 4, 10, 0, 0, 1, 255, 0, 0, 7};
    Bytes frame = dhcp_frame(d);
    EXPECT_EQ(run_tap_hooks(frame), (in_addr_t)0x0a000001);
    EXPECT_TRUE(udp_ok(frame));
}

struct PassCase {
    const char *name;
    Dhcp d;
};

std::vector<PassCase> pass_cases()
{
    std::vector<PassCase> v;
    // Each case starts from the ACK that does yield a router and changes one thing, so that change
    // alone explains why nothing is learned.
    auto with = [](auto change) {
        Dhcp d;
        d.options = kAckOptions;
        change(d);
        return d;
    };
    v.push_back({"Offer", with([](Dhcp &d) { d.options[2] = 2; })});
    v.push_back({"FromClientPort", with([](Dhcp &d) { d.sport = 68; d.dport = 67; })});
    v.push_back({"Request", with([](Dhcp &d) { d.op = 1; })});
    // The MSS hook is on too. Read as TCP, the flags byte of this segment is bootp[5], 0x11, which
    // has SYN clear.
    v.push_back({"NotUdp", with([](Dhcp &d) { d.proto = 6; })});
    v.push_back({"MessageTypeWrongLength", with([](Dhcp &d) { d.options = {53, 2, 5, 0, 3, 4, 10, 8, 0, 1, 255}; })});
    v.push_back({"MessageTypeAfterEnd", with([](Dhcp &d) { d.options = {3, 4, 10, 8, 0, 1, 255, 53, 1, 5}; })});
    // The frame then ends exactly at OPTS, the boundary next to the one-byte-shorter frame tested
    // further down.
    v.push_back({"NoOptionBytes", with([](Dhcp &d) { d.options.clear(); })});
    v.push_back({"IpOptionsShiftTheOffsets", with([](Dhcp &d) { d.ihl = 6; })});
    return v;
}

class DhcpPassTable : public ::testing::TestWithParam<PassCase> {};

TEST_P(DhcpPassTable, PassesUnchangedAndLearnsNothing)
{
    Bytes frame = dhcp_frame(GetParam().d);
    const Bytes before = frame;
    EXPECT_EQ(run_tap_hooks(frame), 0u);
    EXPECT_EQ(frame, before);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Dhcp, DhcpPassTable, ::testing::ValuesIn(pass_cases()),
                         [](const ::testing::TestParamInfo<PassCase> &i) { return std::string(i.param.name); });

TEST(DhcpRouter, ShorterThanOptionsOffsetUntouched)
{
    Dhcp d;
    Bytes frame = dhcp_frame(d);
    frame.resize(OPTS - 1);
    const Bytes before = frame;
    EXPECT_EQ(run_tap_hooks(frame), 0u);
    EXPECT_EQ(frame, before);
}

// With IP options the fixed offsets point elsewhere. Here the option bytes read
// as ports 67 and 68, the UDP length's high byte as a reply, and the magic cookie
// as an option that skips to a planted ACK and router: a rewrite at the fixed
// offsets would blank bytes and write a checksum over the UDP destination port.
TEST(DhcpRouter, IpOptionsDoNotShiftTheRewrite)
{
    Dhcp d;
    d.ihl = 6;
    // 270 option bytes give a UDP length of 248 + 270 = 518, or 0x0206, whose high byte passes for
    // op 2.
    d.options.assign(270, 0);
    const Bytes head = {53, 1, 5};
    const Bytes planted = {53, 1, 5, 3, 4, 10, 9, 9, 9, 255};
    std::copy(head.begin(), head.end(), d.options.begin());
    // With ihl 6 the cookie sits at ETH + 268. Read as an option it is type 99, length 130, so a
    // walk skips 132 bytes; the cookie takes 4 of them, which leaves index 128 here.
    std::copy(planted.begin(), planted.end(), d.options.begin() + 128);
    Bytes frame = dhcp_frame(d);
    frame[ETH + 20] = 0, frame[ETH + 21] = 67, frame[ETH + 22] = 0, frame[ETH + 23] = 68;
    ASSERT_EQ(frame[ETH + 28], 2);  // UDP length 518: high byte 2
    const Bytes before = frame;
    EXPECT_EQ(run_tap_hooks(frame), 0u);
    EXPECT_EQ(frame, before);
}

TEST(DhcpRouter, NotExaminedWithoutTosOrMssHook)
{
    Dhcp d;
    d.options = kAckOptions;
    Bytes frame = dhcp_frame(d);
    const Bytes before = frame;
    // Same ACK as in the first test, with only the MSS flag left out.
    EXPECT_EQ(run_tap_hooks(frame, IPV4_HOOK_DHCP_ROUTER | IPV4_HOOK_OUTGOING), 0u);
    EXPECT_EQ(frame, before);
}

// The option walk on its own: which router is taken and what is blanked.
struct ExtractCase {
    const char *name;
    Bytes options;
    in_addr_t want;
    Bytes after;
};

// A router option that fits is blanked whatever its length, but only a non-zero multiple of four
// supplies an address. One that runs past the end stays as it is.
std::vector<ExtractCase> extract_cases()
{
    return {
        {"FirstOfFirst", {3, 8, 1, 2, 3, 4, 5, 6, 7, 8, 255}, 0x01020304, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}},
        {"PadsSkipped", {0, 0, 3, 4, 9, 9, 9, 9}, 0x09090909, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"LengthNotMultipleOfFourBlankedNotTaken", {3, 6, 1, 2, 3, 4, 5, 6, 3, 4, 7, 7, 7, 7},
         0x07070707, Bytes(14, 0)},
        {"ZeroLengthBlanked", {3, 0, 3, 4, 1, 1, 1, 1}, 0x01010101, Bytes(8, 0)},
        {"TooLongLeftAlone", {3, 9, 1, 2, 3, 4}, 0, {3, 9, 1, 2, 3, 4}},
        {"CutAfterTypeLeftAlone", {6, 4, 1, 1, 1, 1, 3}, 0, {6, 4, 1, 1, 1, 1, 3}},
        {"StopsAtEnd", {255, 3, 4, 1, 1, 1, 1}, 0, {255, 3, 4, 1, 1, 1, 1}},
    };
}

class DhcpExtractTable : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(DhcpExtractTable, WalkTakesAndBlanks)
{
    // A copy, because the walk blanks in place and the parameter is const.
    ExtractCase c = GetParam();
    EXPECT_EQ(do_extract(c.options.data(), (int)c.options.size()), c.want);
    EXPECT_EQ(c.options, c.after);
}

INSTANTIATE_TEST_SUITE_P(Dhcp, DhcpExtractTable, ::testing::ValuesIn(extract_cases()),
                         [](const ::testing::TestParamInfo<ExtractCase> &i) { return std::string(i.param.name); });

TEST(DhcpMessageType, Walk)
{
    const Bytes a = {0, 0, 53, 1, 5};
    EXPECT_EQ(get_dhcp_message_type(a.data(), (int)a.size()), 5);
    const Bytes b = {1, 4, 1, 1, 1, 1, 53, 1, 2};
    EXPECT_EQ(get_dhcp_message_type(b.data(), (int)b.size()), 2);
    // The length byte promises a value that is not there, so the result is -1 and not a read past
    // the end.
    const Bytes cut = {53, 1};
    EXPECT_EQ(get_dhcp_message_type(cut.data(), (int)cut.size()), -1);
    const Bytes none = {1, 4, 1, 1, 1, 1};
    EXPECT_EQ(get_dhcp_message_type(none.data(), (int)none.size()), -1);
    EXPECT_EQ(get_dhcp_message_type(nullptr, 0), -1);
}

}  // namespace
