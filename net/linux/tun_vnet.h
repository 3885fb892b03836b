// The Linux tun device with a virtio-net header in front of every packet
// (IFF_VNET_HDR) and the checksum and IPv4 TCP segmentation offloads
// (TUNSETOFFLOAD): the kernel then hands over whole TCP super-segments, one
// read for what would be dozens of packets, and packets whose checksum it left
// to be completed. The daemon cuts a super-segment into the packets the kernel
// would have sent at the segment size it names (lengths, ids, sequence
// numbers, flags and checksums fixed) and hands them out one at a time, so
// that every packet still enters the road by itself and in order. Writes carry
// a zero header: the kernel takes each packet as one plain packet.
#pragma once

#include "core/syshead.h"

inline constexpr int TUN_VNET_HDR_LEN = 10;      // struct virtio_net_hdr
inline constexpr int TUN_VNET_MAX_PACKET = 65535; // the largest super-segment (an IPv4 total length)

// Header fields, as the kernel's struct virtio_net_hdr (host byte order).
inline constexpr uint8_t TUN_VNET_F_NEEDS_CSUM = 0x1;
inline constexpr uint8_t TUN_VNET_GSO_NONE = 0;
inline constexpr uint8_t TUN_VNET_GSO_TCPV4 = 1;
inline constexpr uint8_t TUN_VNET_GSO_ECN = 0x80;

// One read from the device and the packets still to be cut from it.
struct tun_vnet {
    uint8_t *data;      // header then packet; TUN_VNET_HDR_LEN + TUN_VNET_MAX_PACKET bytes (heap)
    int len;            // packet bytes after the header
    int hdr_len;        // IPv4 plus TCP header of a super-segment (0 for a plain packet)
    int gso_size;       // payload bytes per segment
    int next_off;       // payload offset of the next segment (from the packet start)
    int seg;            // index of the next segment
    int left;           // packets still to be handed out

    // Write side: consecutive segments of one TCP flow held to go out in one
    // write, as one super-segment that the kernel takes whole.
    uint8_t *held;      // header then packet, as data (heap)
    int held_len;       // packet bytes held; 0 when nothing is
    int held_count;     // segments in it
    int held_hdr;       // its IPv4 plus TCP header length
    int held_mss;       // payload of its first segment: every one but the last has it
    bool held_closed;   // its last segment was short or pushed: nothing more may join
};

struct tun_vnet *tun_vnet_new();
void tun_vnet_free(struct tun_vnet *v);

// Takes the n bytes now in v->data (header and packet): checks the header
// against the packet and completes a partial checksum. The number of packets
// to come (1 for a plain packet), or -1 when the header is refused (unknown
// segmentation type, lengths or offsets that do not match the packet, a
// segmented packet that is not one unfragmented IPv4 TCP packet, or segments
// larger than maxlen); nothing is then pending.
int tun_vnet_load(struct tun_vnet *v, int n, int maxlen);
// Copies the next packet into buf (room for maxlen bytes): its length, or 0
// when none is left.
int tun_vnet_next(struct tun_vnet *v, uint8_t *buf, int maxlen);
inline bool tun_vnet_pending(const struct tun_vnet *v) { return v && v->left > 0; }

// Takes one IPv4 TCP segment into the held super-segment (the first starts
// it). False when it cannot join and was not taken: not a plain data segment
// (no IP options, not a fragment, only ACK and PSH set, payload, valid IP
// header and TCP checksums), another flow or other header values, out of sequence or of IP id
// order, longer than the first, or the held one is closed or would grow past
// TUN_VNET_MAX_PACKET. Segments joined are exactly those the kernel's own
// receive offload would merge, so the stream it sees is the same.
bool tun_vnet_hold(struct tun_vnet *v, const uint8_t *pkt, int len);
inline bool tun_vnet_held(const struct tun_vnet *v) { return v && v->held_len > 0; }
// Writes what is held, one segment plain and more as a super-segment with
// its header (the checksum left partial, every segment's checked on the way
// in); nothing is held afterwards, unless the device was full (EAGAIN).
// The packet bytes written, 0 when nothing was held, or -1 with errno.
int tun_vnet_flush(struct tun_vnet *v, int fd);
// Forgets what is held (a device that takes none of it at close).
inline void tun_vnet_drop_held(struct tun_vnet *v)
{
    v->held_len = 0;
    v->held_count = 0;
}

// The device calls: one packet into buf, from what is pending or else from one
// read (-1 with errno on a failed read; 0 for a refused header); one packet out
// behind a zero header (len, or -1 with errno).
int tun_vnet_read(struct tun_vnet *v, int fd, uint8_t *buf, int len);
int tun_vnet_write(int fd, const uint8_t *buf, int len);

// Open-time helpers for tun_linux_open: whether the kernel offers the header,
// and the offloads asked of it (false: it refused, the device must be opened
// without the header).
bool tun_vnet_supported(int fd);
bool tun_vnet_offload(int fd);
// Whether an open device carries the header.
bool tun_vnet_enabled(int fd);

// The Internet checksum (RFC 1071) helpers: the 32-bit partial sum of len
// bytes added to sum, and its folded complement.
uint32_t inet_csum_partial(const uint8_t *p, int len, uint32_t sum);
uint16_t inet_csum_fold(uint32_t sum);
