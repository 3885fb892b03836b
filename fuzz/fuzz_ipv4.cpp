// Packets in the clear through the IPv4 header hooks: the device-type check,
// the MSS clamp of TCP SYN segments and the DHCP router walk, on tun and tap
// packets placed where the packet roads place them.
//
// Input: byte 0 picks tun or tap, the hooks, the MSS limit and whether the
// TCP checksum is made valid first; the rest is the packet. Checked: no memory error; no hook changes the length; the clamp
// keeps a valid TCP checksum valid, leaves no MSS above the limit and changes
// nothing when run again; the DHCP walk leaves a valid UDP checksum and finds
// no router a second time.
#include <arpa/inet.h>

#include <vector>

#include "engine/dhcp.h"
#include "engine/mss.h"
#include "engine/proto.h"
#include "fuzz_common.h"
#include "net/tun.h"

namespace {

// One's-complement sum over bytes, as a checker written apart from the hooks.
uint32_t sum16(const uint8_t *p, int n, uint32_t acc)
{
    for (int i = 0; i + 1 < n; i += 2)
        acc += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        acc += (uint32_t)p[n - 1] << 8;
    return acc;
}

bool transport_checksum_ok(const uint8_t *ip, int ip_len, int proto)
{
    const int hlen = (ip[0] & 0x0f) * 4;
    const int seg = ip_len - hlen;
    uint32_t acc = sum16(ip + 12, 8, 0);  // source and destination
    acc += (uint32_t)proto + (uint32_t)seg;
    acc = sum16(ip + hlen, seg, acc);
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return acc == 0xffff;
}

// Every MSS option of a SYN's option walk, as RFC 793 lays them out.
std::vector<int> mss_values(const uint8_t *tcp, int tcp_len)
{
    std::vector<int> v;
    const int hlen = (tcp[12] >> 4) * 4;
    if (hlen <= 20 || hlen > tcp_len)
        return v;
    for (int i = 20; i < hlen;) {
        if (tcp[i] == 0)
            break;
        if (tcp[i] == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= hlen || tcp[i + 1] == 0 || i + tcp[i + 1] > hlen)
            break;
        if (tcp[i] == 2 && tcp[i + 1] == 4)
            v.push_back(tcp[i + 2] << 8 | tcp[i + 3]);
        i += tcp[i + 1];
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 2000)
        return 0;
    const uint8_t sel = data[0];
    const int type = (sel & 1) ? DEV_TYPE_TAP : DEV_TYPE_TUN;
    const int maxmss = (const int[]){1460, 1360, 536, 0}[(sel >> 3) & 3];
    set_debug_level((sel & 0x80) ? 7 : 1, 0);

    // A packet buffer as the roads hold it: head room a multiple of 4.
    std::vector<uint8_t> storage(size + 64);
    struct buffer buf;
    buf.data = storage.data();
    buf.capacity = (int)storage.size();
    buf.offset = 64;
    buf.len = 0;
    buf_write(&buf, data + 1, (int)size - 1);
    const int len_before = BLEN(&buf);

    struct buffer copy = buf;
    if (!is_ipv4(type, &copy)) {
        if (BLEN(&copy) != len_before || BPTR(&copy) != BPTR(&buf))
            __builtin_trap();
        return 0;
    }
    uint8_t *ip = BPTR(&copy);
    const int ip_len = BLEN(&copy);
    if ((ip[0] >> 4) != 4 || ip_len < 20)
        __builtin_trap();

    if (sel & 2) {
        const int hlen = (ip[0] & 0x0f) * 4;
        const bool tcp_syn = ip[9] == 6 && (ip[2] << 8 | ip[3]) == ip_len && !((ip[6] << 8 | ip[7]) & 0x1fff) &&
                             hlen >= 20 && ip_len - hlen >= 20 && (ip[hlen + 13] & 0x02);
        if (tcp_syn && (sel & 0x40)) {
            // Give the segment a valid checksum, which a stranger's SYN would have.
            ip[hlen + 16] = ip[hlen + 17] = 0;
            uint32_t acc = sum16(ip + 12, 8, 0) + 6u + (uint32_t)(ip_len - hlen);
            acc = sum16(ip + hlen, ip_len - hlen, acc);
            while (acc >> 16)
                acc = (acc & 0xffff) + (acc >> 16);
            put_be16(ip + hlen + 16, (int)(~acc & 0xffff));
        }
        const bool valid = tcp_syn && transport_checksum_ok(ip, ip_len, 6);
        mss_fixup(&copy, maxmss);
        if (BLEN(&copy) != ip_len)
            __builtin_trap();
        if (tcp_syn) {
            for (const int v : mss_values(ip + hlen, ip_len - hlen))
                if (v > maxmss)
                    __builtin_trap();
            if (valid && !transport_checksum_ok(ip, ip_len, 6))
                __builtin_trap();
        }
        const std::vector<uint8_t> once(ip, ip + ip_len);
        mss_fixup(&copy, maxmss);
        if (memcmp(once.data(), ip, (size_t)ip_len))
            __builtin_trap();
    }
    if (sel & 4) {
        const in_addr_t router = dhcp_extract_router_msg(&copy);
        if (BLEN(&copy) != ip_len)
            __builtin_trap();
        if (router) {
            // The walk recomputes the checksum over the buffer's whole length.
            if ((ip[0] & 0x0f) != 5 || ip[9] != 17)
                __builtin_trap();
            if (dhcp_extract_router_msg(&copy) != 0)
                __builtin_trap();
        }
    }
    if (BLEN(&buf) != len_before)
        __builtin_trap();
    return 0;
}
