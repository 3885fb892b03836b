// Cutting the tun device's offloaded TCP super-segments into packets.
#include "net/linux/tun_vnet.h"

#include "core/buffer.h"
#include "core/error.h"

#include <bit>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

namespace {

constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_CWR = 0x80;

uint16_t get16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
uint32_t get32(const uint8_t *p) { return ((uint32_t)get16(p) << 16) | get16(p + 2); }
void put32(uint8_t *p, uint32_t v)
{
    put16(p, (uint16_t)(v >> 16));
    put16(p + 2, (uint16_t)v);
}

// The virtio-net header is in the host's byte order (no TUNSETVNETLE/BE asked).
uint16_t hdr16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

} // namespace

uint32_t inet_csum_partial(const uint8_t *p, int len, uint32_t sum)
{
    // Whole native words first, then the tail; the one's complement sum does
    // not depend on the byte order but for a swap of the folded result.
    // Eight bytes at a time, the carries counted apart and added back.
    uint64_t acc = 0, carries = 0;
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        acc += w;
        carries += acc < w;
    }
    uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(tail, p + i, (size_t)(len - i));
    uint64_t w;
    memcpy(&w, tail, 8);
    acc += w;
    carries += acc < w;
    acc = (acc & 0xffffffffu) + (acc >> 32) + carries;
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    uint16_t s = (uint16_t)acc;
    if constexpr (std::endian::native == std::endian::little)
        s = (uint16_t)((s >> 8) | (s << 8));
    return sum + s;
}

uint16_t inet_csum_fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

struct tun_vnet *tun_vnet_new()
{
    struct tun_vnet *v = (struct tun_vnet *)calloc(1, sizeof(struct tun_vnet));
    check_malloc_return(v);
    v->data = (uint8_t *)malloc(TUN_VNET_HDR_LEN + TUN_VNET_MAX_PACKET);
    check_malloc_return(v->data);
    v->held = (uint8_t *)malloc(TUN_VNET_HDR_LEN + TUN_VNET_MAX_PACKET);
    check_malloc_return(v->held);
    return v;
}

void tun_vnet_free(struct tun_vnet *v)
{
    if (v) {
        free(v->data);
        free(v->held);
        free(v);
    }
}

int tun_vnet_load(struct tun_vnet *v, int n, int maxlen)
{
    v->left = 0;
    if (n < TUN_VNET_HDR_LEN || n > TUN_VNET_HDR_LEN + TUN_VNET_MAX_PACKET)
        return -1;
    const uint8_t *h = v->data;
    const uint8_t flags = h[0];
    const uint8_t gso_type = h[1];
    const int gso_size = hdr16(h + 4);
    const int csum_start = hdr16(h + 6);
    const int csum_offset = hdr16(h + 8);
    uint8_t *pkt = v->data + TUN_VNET_HDR_LEN;
    const int len = n - TUN_VNET_HDR_LEN;

    v->len = len;
    v->seg = 0;
    v->hdr_len = 0;

    if (gso_type == TUN_VNET_GSO_NONE) {
        if (len <= 0)
            return -1;
        if (flags & TUN_VNET_F_NEEDS_CSUM) {
            // The field holds the pseudo-header sum; the sum from csum_start
            // to the end, folded, is the checksum (never sent as 0).
            if (csum_start + csum_offset + 2 > len)
                return -1;
            uint16_t c = inet_csum_fold(inet_csum_partial(pkt + csum_start, len - csum_start, 0));
            put16(pkt + csum_start + csum_offset, c ? c : 0xffff);
        }
        v->left = 1;
        return 1;
    }
    if ((gso_type & (uint8_t)~TUN_VNET_GSO_ECN) != TUN_VNET_GSO_TCPV4 || gso_size <= 0)
        return -1;

    // One unfragmented IPv4 TCP packet whose total length is what was read.
    if (len < 20 || (pkt[0] >> 4) != 4)
        return -1;
    const int ihl = (pkt[0] & 0x0f) * 4;
    if (ihl < 20 || ihl + 20 > len || get16(pkt + 2) != len || pkt[9] != IPPROTO_TCP
        || (get16(pkt + 6) & 0x3fff) != 0)
        return -1;
    const int doff = (pkt[ihl + 12] >> 4) * 4;
    const int hdr_len = ihl + doff;
    if (doff < 20 || hdr_len >= len || hdr_len + gso_size > maxlen)
        return -1;

    v->hdr_len = hdr_len;
    v->gso_size = gso_size;
    v->next_off = hdr_len;
    v->left = (len - hdr_len + gso_size - 1) / gso_size;
    return v->left;
}

int tun_vnet_next(struct tun_vnet *v, uint8_t *buf, int maxlen)
{
    if (v->left <= 0)
        return 0;
    const uint8_t *pkt = v->data + TUN_VNET_HDR_LEN;

    if (!v->hdr_len) {
        // A plain packet longer than the room is cut, as a plain read would.
        const int n = v->len < maxlen ? v->len : maxlen;
        memcpy(buf, pkt, (size_t)n);
        v->left = 0;
        return n;
    }

    const int seg_len = v->len - v->next_off < v->gso_size ? v->len - v->next_off : v->gso_size;
    const int out_len = v->hdr_len + seg_len; // within maxlen: checked at the load
    memcpy(buf, pkt, (size_t)v->hdr_len);
    memcpy(buf + v->hdr_len, pkt + v->next_off, (size_t)seg_len);

    uint8_t *ip = buf;
    const int ihl = (ip[0] & 0x0f) * 4;
    put16(ip + 2, (uint16_t)out_len);
    put16(ip + 4, (uint16_t)(get16(pkt + 4) + v->seg));
    put16(ip + 10, 0);
    put16(ip + 10, inet_csum_fold(inet_csum_partial(ip, ihl, 0)));

    // Sequence numbers run on with the payload; FIN and PSH belong to the
    // last segment, CWR to the first.
    uint8_t *tcp = ip + ihl;
    put32(tcp + 4, get32(pkt + ihl + 4) + (uint32_t)(v->seg * v->gso_size));
    uint8_t tflags = tcp[13];
    if (v->seg > 0)
        tflags &= (uint8_t)~TCP_CWR;
    if (v->left > 1)
        tflags &= (uint8_t)~(TCP_FIN | TCP_PSH);
    tcp[13] = tflags;
    const int tcp_len = out_len - ihl;
    put16(tcp + 16, 0);
    uint32_t sum = inet_csum_partial(ip + 12, 8, 0) + IPPROTO_TCP + (uint32_t)tcp_len;
    put16(tcp + 16, inet_csum_fold(inet_csum_partial(tcp, tcp_len, sum)));

    ++v->seg;
    v->next_off += seg_len;
    --v->left;
    return out_len;
}

// A plain data segment: IPv4 without options, unfragmented, TCP with ACK and
// at most PSH besides, some payload, and IP header and TCP checksums that
// hold. A segment whose header checksum is wrong goes out as it came, for the
// kernel to drop: joined, it would leave with a fresh one.
static bool plain_data_segment(const uint8_t *p, int len, int *hdr)
{
    if (len < 40 || p[0] != 0x45 || get16(p + 2) != len || (get16(p + 6) & 0x3fff) != 0 || p[9] != IPPROTO_TCP)
        return false;
    if (inet_csum_fold(inet_csum_partial(p, 20, 0)) != 0)
        return false;
    const int doff = (p[32] >> 4) * 4;
    const uint8_t flags = p[33];
    if (doff < 20 || 20 + doff >= len || (flags & (uint8_t)~TCP_PSH) != 0x10)
        return false;
    const uint32_t pseudo = inet_csum_partial(p + 12, 8, 0) + IPPROTO_TCP + (uint32_t)(len - 20);
    if (inet_csum_fold(inet_csum_partial(p + 20, len - 20, pseudo)) != 0)
        return false;
    *hdr = 20 + doff;
    return true;
}

bool tun_vnet_hold(struct tun_vnet *v, const uint8_t *pkt, int len)
{
    int hdr;
    if (!v || !plain_data_segment(pkt, len, &hdr))
        return false;
    const int payload = len - hdr;
    uint8_t *h = v->held + TUN_VNET_HDR_LEN;

    if (!v->held_len) {
        memcpy(h, pkt, (size_t)len);
        v->held_len = len;
        v->held_count = 1;
        v->held_hdr = hdr;
        v->held_mss = payload;
        v->held_closed = (pkt[33] & TCP_PSH) != 0;
        return true;
    }

    // The same flow and header values (all but length, id and checksum of IP;
    // all but the sequence number, PSH and checksum of TCP), next in sequence
    // and in id, no longer than the first, and room for it.
    if (v->held_closed || hdr != v->held_hdr || payload > v->held_mss || v->held_len + payload > TUN_VNET_MAX_PACKET
        || pkt[1] != h[1] || memcmp(pkt + 6, h + 6, 4) != 0 || memcmp(pkt + 12, h + 12, 8) != 0
        || memcmp(pkt + 20, h + 20, 4) != 0 || memcmp(pkt + 28, h + 28, 5) != 0 || memcmp(pkt + 34, h + 34, 2) != 0
        || memcmp(pkt + 40, h + 40, (size_t)(hdr - 40)) != 0
        || get32(pkt + 24) != get32(h + 24) + (uint32_t)(v->held_len - hdr)
        || get16(pkt + 4) != (uint16_t)(get16(h + 4) + v->held_count))
        return false;

    memcpy(h + v->held_len, pkt + hdr, (size_t)payload);
    v->held_len += payload;
    ++v->held_count;
    if (pkt[33] & TCP_PSH)
        h[33] |= TCP_PSH;
    v->held_closed = payload < v->held_mss || (pkt[33] & TCP_PSH);
    return true;
}

int tun_vnet_flush(struct tun_vnet *v, int fd)
{
    if (!tun_vnet_held(v))
        return 0;
    uint8_t *hd = v->held;
    uint8_t *p = hd + TUN_VNET_HDR_LEN;
    const int len = v->held_len;
    memset(hd, 0, TUN_VNET_HDR_LEN);
    if (v->held_count > 1) {
        put16(p + 2, (uint16_t)len);
        put16(p + 10, 0);
        put16(p + 10, inet_csum_fold(inet_csum_partial(p, 20, 0)));
        // A partial checksum: the pseudo-header sum, for the kernel to finish.
        const uint32_t pseudo = inet_csum_partial(p + 12, 8, 0) + IPPROTO_TCP + (uint32_t)(len - 20);
        put16(p + 36, (uint16_t)~inet_csum_fold(pseudo));
        const uint16_t f[4] = {(uint16_t)v->held_hdr, (uint16_t)v->held_mss, 20, 16};
        hd[0] = TUN_VNET_F_NEEDS_CSUM;
        hd[1] = TUN_VNET_GSO_TCPV4;
        memcpy(hd + 2, f, sizeof(f));
    }
    const ssize_t n = write(fd, hd, (size_t)(TUN_VNET_HDR_LEN + len));
    // A device found full keeps the segments held, to be written again as
    // they are; any other outcome leaves nothing held.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return -1;
    v->held_len = 0;
    v->held_count = 0;
    return n < 0 ? -1 : len;
}

int tun_vnet_read(struct tun_vnet *v, int fd, uint8_t *buf, int len)
{
    if (tun_vnet_pending(v))
        return tun_vnet_next(v, buf, len);
    const ssize_t n = read(fd, v->data, TUN_VNET_HDR_LEN + TUN_VNET_MAX_PACKET);
    if (n < 0)
        return -1;
    if (tun_vnet_load(v, (int)n, len) < 0) {
        msg(LOGF_LINK_ERRORS, "TUN/TAP: packet with an offload header that does not fit it dropped (type=%d, read=%d)",
            n >= 2 ? v->data[1] : -1, (int)n);
        return 0;
    }
    return tun_vnet_next(v, buf, len);
}

int tun_vnet_write(int fd, const uint8_t *buf, int len)
{
    static const uint8_t zero_hdr[TUN_VNET_HDR_LEN] = {};
    struct iovec iov[2] = {{(void *)zero_hdr, sizeof(zero_hdr)}, {(void *)buf, (size_t)len}};
    const ssize_t n = writev(fd, iov, 2);
    return n < 0 ? -1 : len;
}

bool tun_vnet_supported(int fd)
{
    unsigned int features = 0;
    return ioctl(fd, TUNGETFEATURES, &features) == 0 && (features & IFF_VNET_HDR);
}

bool tun_vnet_offload(int fd)
{
    int size = TUN_VNET_HDR_LEN;
    return ioctl(fd, TUNSETVNETHDRSZ, &size) == 0
        && ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4)) == 0;
}

bool tun_vnet_enabled(int fd)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    return ioctl(fd, TUNGETIFF, (void *)&ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR);
}
