// Hand-built IPv4, TCP, UDP and Ethernet packets, checksums and offloaded
// device reads for the tests of the road, written apart from the code under
// test: byte offsets and sums from scratch.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace pkt {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}
inline unsigned get16(const Bytes &b, size_t at) { return (unsigned)(b[at] << 8 | b[at + 1]); }

// One's-complement sum of big-endian words, folded, not complemented.
inline uint32_t ones_sum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += (uint32_t)(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// Sum of the transport segment at seg_off (to the end of the packet) with the
// pseudo header taken from the IPv4 header at ip_off.
inline uint32_t transport_sum(const Bytes &b, size_t ip_off, size_t seg_off, unsigned proto)
{
    const size_t len = b.size() - seg_off;
    uint32_t sum = ones_sum(&b[ip_off + 12], 8);  // source and destination
    sum += proto + (uint32_t)len;
    return ones_sum(&b[seg_off], len, sum);
}

// A segment whose stored checksum is right sums to 0xFFFF.
inline bool transport_checksum_ok(const Bytes &b, size_t ip_off, size_t seg_off, unsigned proto)
{
    return transport_sum(b, ip_off, seg_off, proto) == 0xffff;
}

// Writes the right checksum into the field at seg_off + check_at.
inline void set_transport_checksum(Bytes &b, size_t ip_off, size_t seg_off, size_t check_at, unsigned proto)
{
    put16(b, seg_off + check_at, 0);
    put16(b, seg_off + check_at, ~transport_sum(b, ip_off, seg_off, proto) & 0xffff);
}

struct Ipv4 {
    int ihl = 5;  // header length in words
    int version = 4;
    unsigned tos = 0;
    unsigned frag_off = 0;  // flags and offset word
    unsigned proto = 6;
    uint8_t src[4] = {10, 8, 0, 2};
    uint8_t dst[4] = {10, 8, 0, 1};
    int tot_len_delta = 0;  // added to the true total length
};

// An IPv4 header (with zero option bytes when ihl > 5) in front of payload.
inline Bytes ipv4(const Ipv4 &h, const Bytes &payload)
{
    const size_t hlen = (size_t)(h.ihl >= 5 ? h.ihl : 5) * 4;
    Bytes b(hlen + payload.size(), 0);
    b[0] = (uint8_t)(h.version << 4 | (h.ihl & 0xf));
    b[1] = (uint8_t)h.tos;
    put16(b, 2, (unsigned)((int)b.size() + h.tot_len_delta));
    put16(b, 4, 0x1234);
    put16(b, 6, h.frag_off);
    b[8] = 64;
    b[9] = (uint8_t)h.proto;
    for (int i = 0; i < 4; ++i) {
        b[12 + i] = h.src[i];
        b[16 + i] = h.dst[i];
    }
    put16(b, 10, ~ones_sum(b.data(), hlen) & 0xffff);
    for (size_t i = 0; i < payload.size(); ++i)
        b[hlen + i] = payload[i];
    return b;
}

struct Tcp {
    unsigned sport = 40000;
    unsigned dport = 80;
    unsigned flags = 0x02;  // SYN
    Bytes options;          // padded with zero bytes to a multiple of 4
    int doff = -1;          // data offset in words; -1: from the options
    Bytes data;
};

inline Bytes tcp(const Tcp &t)
{
    Bytes opts = t.options;
    while (opts.size() % 4)
        opts.push_back(0);
    Bytes b(20 + opts.size() + t.data.size(), 0);
    put16(b, 0, t.sport);
    put16(b, 2, t.dport);
    put16(b, 4, 0xdead);
    put16(b, 6, 0xbeef);
    const int doff = t.doff >= 0 ? t.doff : (int)(20 + opts.size()) / 4;
    b[12] = (uint8_t)(doff << 4);
    b[13] = (uint8_t)t.flags;
    put16(b, 14, 65535);
    for (size_t i = 0; i < opts.size(); ++i)
        b[20 + i] = opts[i];
    for (size_t i = 0; i < t.data.size(); ++i)
        b[20 + opts.size() + i] = t.data[i];
    return b;
}

// An IPv4 packet holding the TCP segment with a right TCP checksum.
inline Bytes tcp_packet(const Ipv4 &h, const Tcp &t)
{
    Bytes b = ipv4(h, tcp(t));
    const size_t hlen = (size_t)(h.ihl >= 5 ? h.ihl : 5) * 4;
    set_transport_checksum(b, 0, hlen, 16, 6);
    return b;
}

inline Bytes mss_option(unsigned mss) { return {2, 4, (uint8_t)(mss >> 8), (uint8_t)mss}; }

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes ethernet(unsigned type, const Bytes &payload)
{
    Bytes b = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30, 0, 0};
    put16(b, 12, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// One read from an offloading tun device: the 10-byte virtio-net header in
// the host's byte order (checksum left to complete, IPv4 TCP segmentation at
// mss) and a TCP super-segment of `segments` segments from 10.0.0.1 to
// 10.0.0.2, ACK set; segment i carries payload bytes i.
inline Bytes offloaded_read(int segments, int mss)
{
    constexpr size_t vnet = 10, hlen = 40;
    const size_t len = hlen + (size_t)(segments * mss);
    Bytes d(vnet + len, 0);
    const uint16_t h[5] = {0x0101, (uint16_t)hlen, (uint16_t)mss, 20, 16};  // NEEDS_CSUM, TCPV4; offsets
    memcpy(d.data(), h, sizeof h);
    uint8_t *ip = d.data() + vnet;
    ip[0] = 0x45;
    ip[2] = (uint8_t)(len >> 8);
    ip[3] = (uint8_t)len;
    ip[8] = 64;
    ip[9] = 6;
    ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
    ip[32] = 0x50;
    ip[33] = 0x10;
    for (int i = 0; i < segments * mss; ++i)
        ip[hlen + (size_t)i] = (uint8_t)(i / mss);
    return d;
}

}  // namespace pkt
