// Packets that fuzzing found mishandled by the tunnel engine's transforms.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/buffer.h"
#include "engine/mss.h"

namespace {

// Adds n bytes as big-endian 16-bit words. An odd last byte counts as the high half of a word, as
// if a zero followed it.
uint32_t sum16(const std::vector<uint8_t> &p, size_t from, size_t n, uint32_t acc)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        acc += (uint32_t)(p[from + i] << 8 | p[from + i + 1]);
    if (n & 1)
        acc += (uint32_t)p[from + n - 1] << 8;
    return acc;
}

uint16_t fold(uint32_t acc)
{
    // One pass can carry again, so it loops: 0x1ffff becomes 0x10000 and then 1.
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return (uint16_t)acc;
}

// The TCP sum with the pseudo header: 0xffff when the checksum is valid.
uint16_t tcp_sum(const std::vector<uint8_t> &ip)
{
    // Assumes a 20-byte IP header. Bytes 12 to 19 are the two addresses, and 6 is the protocol
    // number of TCP.
    const size_t seg = ip.size() - 20;
    return fold(sum16(ip, 12, 8, 6u + (uint32_t)seg) + sum16(ip, 20, seg, 0));
}

// A SYN from 10.8.0.2:40000 to 10.8.0.1:80 with the given options and a valid checksum.
std::vector<uint8_t> syn(const std::vector<uint8_t> &options)
{
    // The options must fill whole 4-byte words, because the header length is stored in words: 12
    // option bytes give 32 / 4 = 8.
    const size_t tcp_len = 20 + options.size();
    std::vector<uint8_t> p = {0x45, 0, 0, (uint8_t)(20 + tcp_len), 0, 1, 0x40, 0, 64, 6, 0, 0, 10, 8, 0, 2, 10, 8, 0, 1,
                              0x9c, 0x40, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, (uint8_t)((tcp_len / 4) << 4), 0x02,
                              0xff, 0xff, 0, 0, 0, 0};
    p.insert(p.end(), options.begin(), options.end());
    // Bytes 36 and 37 are still zero here, as the sum requires.
    const uint16_t ck = (uint16_t)~fold(sum16(p, 12, 8, 6u + (uint32_t)tcp_len) + sum16(p, 20, tcp_len, 0));
    p[36] = (uint8_t)(ck >> 8);
    p[37] = (uint8_t)ck;
    return p;
}

struct MssCase {
    const char *name;
    std::vector<uint8_t> options;
    // Options start at packet offset 40. At an odd offset the value straddles two checksum words,
    // which the correction must allow for.
    std::vector<size_t> mss_at;  // offsets of the MSS values in the packet
};

}  // namespace

TEST(FuzzRegressions, MssClampKeepsTheChecksumValidAtAnyOptionOffset)
{
    const MssCase cases[] = {
        {"aligned", {2, 4, 0x05, 0xb4, 1, 1, 1, 0}, {42}},
        {"after one NOP", {1, 2, 4, 0x05, 0xb4, 1, 1, 0}, {43}},
        {"two, odd and even", {1, 2, 4, 0x31, 0x60, 1, 2, 4, 0x31, 0x60, 0, 0}, {43, 48}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = syn(c.options);
        ASSERT_EQ(0xffff, tcp_sum(p));
        struct buffer buf;
        // The buffer points into p, so the clamp edits the vector that is checked afterwards.
        buf.data = p.data();
        buf.capacity = buf.len = (int)p.size();
        buf.offset = 0;
        mss_fixup(&buf, 1360);
        for (const size_t at : c.mss_at)
            EXPECT_EQ(1360, p[at] << 8 | p[at + 1]);
        EXPECT_EQ(0xffff, tcp_sum(p)) << "the clamped SYN would be dropped by the receiving stack";
    }
}
