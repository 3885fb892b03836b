// MSS clamping: the option walk on ordinary and odd headers, and the TCP
// checksum after the incremental update, verified by a sum from scratch.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/mss.h"
#include "tests/core/capture_log.h"
#include "tests/engine/packet_builder.h"

using pkt::Bytes;

namespace {

// Runs mss_fixup on exactly the packet's bytes (no slack behind them).
void run_mss_fixup(Bytes &p, int maxmss)
{
    struct buffer buf;
    buf_set_read(&buf, p.data(), (int)p.size());
    mss_fixup(&buf, maxmss);
    EXPECT_EQ(buf.len, (int)p.size());  // the packet's own view never moves
    EXPECT_EQ(buf.offset, 0);
}

struct MssCase {
    const char *name;
    pkt::Ipv4 ip;
    pkt::Tcp tcp;
    bool changed;            // whether any byte may change
    unsigned expect_mss;     // MSS read back at mss_at when changed
    size_t mss_at;           // offset of the MSS value in the packet
};

pkt::Tcp syn_with(Bytes options)
{
    pkt::Tcp t;
    t.options = std::move(options);
    return t;
}

pkt::Ipv4 ip_with_ihl(int ihl)
{
    pkt::Ipv4 h;
    h.ihl = ihl;
    return h;
}

std::vector<MssCase> mss_cases()
{
    using pkt::cat;
    using pkt::mss_option;
    std::vector<MssCase> v;
    v.push_back({"Clamps1460To1360", {}, syn_with(mss_option(1460)), true, 1360, 42});
    v.push_back({"LowerMssUnchanged", {}, syn_with(mss_option(1300)), false, 0, 0});
    v.push_back({"EqualMssUnchanged", {}, syn_with(mss_option(1360)), false, 0, 0});
    {
        pkt::Tcp t = syn_with(mss_option(1460));
        t.flags = 0x10;  // ACK only
        v.push_back({"NonSynUnchanged", {}, t, false, 0, 0});
    }
    {
        pkt::Tcp t = syn_with(mss_option(1460));
        t.flags = 0x12;  // SYN-ACK
        v.push_back({"SynAckClamped", {}, t, true, 1360, 42});
    }
    // NOP, NOP, timestamps (kind 8, length 10), then MSS.
    v.push_back({"OptionsBeforeMss",
                 {},
                 syn_with(cat({{1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8}, mss_option(1460)})),
                 true,
                 1360,
                 40 + 12 + 2});
    v.push_back({"WindowScaleThenMss", {}, syn_with(cat({{3, 3, 7}, mss_option(9000)})), true, 1360, 40 + 3 + 2});
    v.push_back({"EndOfListBeforeMss", {}, syn_with(cat({{0, 1, 1, 1}, mss_option(1460)})), false, 0, 0});
    v.push_back({"ZeroLengthOptionEndsWalk", {}, syn_with(cat({{8, 0, 1, 1}, mss_option(1460)})), false, 0, 0});
    v.push_back({"OptionLongerThanHeaderEndsWalk", {}, syn_with(cat({{8, 9, 1, 1}, mss_option(1460)})), false, 0, 0});
    // The last option byte is a kind whose length byte would lie past the header.
    v.push_back({"TruncatedLastOption", {}, syn_with({1, 1, 1, 2}), false, 0, 0});
    v.push_back({"MssWithWrongLengthIgnored", {}, syn_with({2, 3, 0x05, 1, 1, 1, 1, 1}), false, 0, 0});
    {
        pkt::Tcp t = syn_with(mss_option(1460));
        t.doff = 5;  // options present but outside the header
        v.push_back({"DataOffsetFiveNoOptions", {}, t, false, 0, 0});
    }
    {
        pkt::Tcp t = syn_with(mss_option(1460));
        t.doff = 15;  // 60 bytes of header in a 24-byte segment
        v.push_back({"DataOffsetBeyondPacket", {}, t, false, 0, 0});
    }
    {
        pkt::Ipv4 h;
        h.frag_off = 0x0010;  // offset 16 * 8
        v.push_back({"FragmentUntouched", h, syn_with(mss_option(1460)), false, 0, 0});
    }
    {
        pkt::Ipv4 h;
        h.frag_off = 0x4000;  // don't-fragment bit only
        v.push_back({"DontFragmentBitStillClamped", h, syn_with(mss_option(1460)), true, 1360, 42});
    }
    {
        pkt::Ipv4 h;
        h.tot_len_delta = 4;
        v.push_back({"TotalLengthMismatchUntouched", h, syn_with(mss_option(1460)), false, 0, 0});
    }
    {
        pkt::Ipv4 h;
        h.proto = 17;
        v.push_back({"NotTcpUntouched", h, syn_with(mss_option(1460)), false, 0, 0});
    }
    v.push_back({"IpOptionsClamped", ip_with_ihl(6), syn_with(mss_option(1460)), true, 1360, 24 + 22});
    v.push_back({"IhlBelowFiveUntouched", ip_with_ihl(4), syn_with(mss_option(1460)), false, 0, 0});
    {
        pkt::Tcp t = syn_with(cat({mss_option(1460), {1, 1}, mss_option(1400)}));
        v.push_back({"EveryMssOptionClamped", {}, t, true, 1360, 42});
    }
    return v;
}

class MssFixupTable : public ::testing::TestWithParam<MssCase> {};

TEST_P(MssFixupTable, WalkAndChecksum)
{
    const MssCase &c = GetParam();
    Bytes p = pkt::tcp_packet(c.ip, c.tcp);
    const size_t tcp_off = (size_t)(c.ip.ihl >= 5 ? c.ip.ihl : 5) * 4;
    ASSERT_TRUE(pkt::transport_checksum_ok(p, 0, tcp_off, 6));
    const Bytes before = p;

    run_mss_fixup(p, 1360);

    if (!c.changed) {
        EXPECT_EQ(p, before);
        return;
    }
    EXPECT_EQ(pkt::get16(p, c.mss_at), c.expect_mss);
    EXPECT_TRUE(pkt::transport_checksum_ok(p, 0, tcp_off, 6)) << "checksum no longer verifies";
    // Only the MSS values and the checksum move.
    for (size_t i = 0; i < p.size(); ++i) {
        const bool checksum = i == tcp_off + 16 || i == tcp_off + 17;
        if (p[i] != before[i] && !checksum) {
            const bool in_mss = (i >= 2 && p[i - 2] == 2 && p[i - 1] == 4) || (i >= 3 && p[i - 3] == 2 && p[i - 2] == 4);
            EXPECT_TRUE(in_mss) << "byte " << i << " changed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mss, MssFixupTable, ::testing::ValuesIn(mss_cases()),
                         [](const ::testing::TestParamInfo<MssCase> &i) { return std::string(i.param.name); });

TEST(MssFixup, EveryMssOptionIsClampedWithOneValidChecksum)
{
    pkt::Tcp t = syn_with(pkt::cat({pkt::mss_option(1460), {1, 1}, pkt::mss_option(1400)}));
    Bytes p = pkt::tcp_packet({}, t);
    run_mss_fixup(p, 1360);
    EXPECT_EQ(pkt::get16(p, 42), 1360u);
    EXPECT_EQ(pkt::get16(p, 48), 1360u);
    EXPECT_TRUE(pkt::transport_checksum_ok(p, 0, 20, 6));
}

// A header length of 0 makes the IPv4 header itself look like a TCP SYN whose
// "options" are the real TCP ports: 0x0204 0x05b4 reads as MSS 1460. Nothing may change.
TEST(MssFixup, ZeroHeaderLengthDoesNotRewriteTheAddressesOrPorts)
{
    pkt::Ipv4 h;
    h.ihl = 0;
    h.src[0] = 0x60;  // data offset 6 when read as a TCP header
    h.src[1] = 0x02;  // SYN when read as TCP flags
    pkt::Tcp t;
    t.sport = 0x0204;
    t.dport = 0x05b4;
    Bytes p = pkt::tcp_packet(h, t);
    const Bytes before = p;
    run_mss_fixup(p, 1000);
    EXPECT_EQ(p, before);
}

TEST(MssFixup, ShortPacketsUntouched)
{
    for (size_t n : {0, 1, 19, 20, 39}) {
        Bytes p = pkt::tcp_packet({}, syn_with(pkt::mss_option(1460)));
        p.resize(n);
        if (n >= 4)
            pkt::put16(p, 2, (unsigned)n);
        const Bytes before = p;
        run_mss_fixup(p, 1360);
        EXPECT_EQ(p, before) << n;
    }
}

TEST(MssFixup, LogsTheClamp)
{
    CaptureLog log(7);
    Bytes p = pkt::tcp_packet({}, syn_with(pkt::mss_option(1460)));
    run_mss_fixup(p, 1360);
    EXPECT_TRUE(log.has("MSS: 1460 -> 1360"));
}

// Random segments, random MSS values above the limit at any alignment: after the incremental
// update the checksum always verifies, including where the sum wraps.
TEST(MssFixup, IncrementalChecksumMatchesFullSum)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        const int maxmss = 100 + (int)(rng() % 65000);
        const unsigned mss = (unsigned)maxmss + 1 + (unsigned)(rng() % (65535 - (unsigned)maxmss));
        // Leading NOPs put the value at even and odd offsets.
        const size_t nops = rng() % 4;
        pkt::Tcp t = syn_with(pkt::cat({Bytes(nops, 1), pkt::mss_option(mss)}));
        t.sport = rng() & 0xffff;
        t.data.resize(rng() % 40);
        for (auto &b : t.data)
            b = (uint8_t)rng();
        Bytes p = pkt::tcp_packet({}, t);
        run_mss_fixup(p, maxmss);
        ASSERT_EQ(pkt::get16(p, 42 + nops), (unsigned)maxmss);
        ASSERT_TRUE(pkt::transport_checksum_ok(p, 0, 20, 6)) << "mss " << mss << " -> " << maxmss << " at +" << nops;
    }
}

TEST(MssFixup, AdjustChecksumTable)
{
    struct Row {
        uint16_t check, old_word, new_word;
    };
    // The reference: recompute ~(~check + ~old + new) in one's complement (RFC 1624).
    auto reference = [](uint16_t check, uint16_t o, uint16_t n) {
        uint32_t sum = (uint16_t)~check;
        sum += (uint16_t)~o;
        sum += n;
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        return (uint16_t)~sum;
    };
    const Row rows[] = {{0x1234, 1460, 1360}, {0x0000, 1460, 1360}, {0xffff, 1460, 1360},
                        {0x0001, 0xffff, 0x0001}, {0xfffe, 0x0100, 0x00ff}, {0x8000, 9000, 1200}};
    for (const Row &r : rows) {
        const uint16_t got = mss_adjust_checksum(r.check, r.old_word, r.new_word);
        const uint16_t want = reference(r.check, r.old_word, r.new_word);
        // 0x0000 and 0xFFFF are the same number in one's complement.
        const bool same = got == want || (got == 0 && want == 0xffff) || (got == 0xffff && want == 0);
        EXPECT_TRUE(same) << std::hex << r.check << " " << r.old_word << "->" << r.new_word << ": " << got
                          << " vs " << want;
    }
}

}  // namespace
