// Packet frame arithmetic: the overheads that each layer adds, the link and
// tun MTU, and every packet-buffer size derived from them.
#pragma once

#include "core/buffer.h"

// The tun MTU may never fall below this.
inline constexpr int TUN_MTU_MIN = 100;

// Head-room markers: buffers whose payload must land aligned.
inline constexpr unsigned int HEADROOM_DECRYPT = 0x1;
inline constexpr unsigned int HEADROOM_REASSEMBLY = 0x2;
inline constexpr unsigned int HEADROOM_LINK_READ = 0x4;
inline constexpr unsigned int HEADROOM_STREAM_READ = 0x8;

// Flags of frame_set_mtu_dynamic.
inline constexpr unsigned int MTU_DYN_IS_TUN = 0x1;      // the value is a tun MTU
inline constexpr unsigned int MTU_DYN_LOWER_ONLY = 0x2;  // only lower the current value

struct frame {
    int link_mtu;          // largest packet on the link, all headers included
    int link_mtu_dynamic;  // current bound, between the minimum link MTU and link_mtu
    int extra_frame;       // bytes the layers add to each packet
    int extra_buffer;      // scratch room at both ends of a packet buffer
    int extra_tun;         // bytes the tun side adds (--tun-mtu-extra)
    int extra_link;        // bytes the link adds outside the packet (SOCKS5 UDP header)
    unsigned int align_flags;
    int align_adjust;
};

// Derived sizes.
inline int frame_tun_link_delta(const struct frame *f) { return f->extra_frame + f->extra_tun; }
inline int frame_tun_mtu_size(const struct frame *f) { return f->link_mtu - frame_tun_link_delta(f); }
inline int frame_min_link_mtu(const struct frame *f) { return TUN_MTU_MIN + frame_tun_link_delta(f); }
inline int frame_headroom_base(const struct frame *f)
{
    return f->extra_frame + f->extra_tun + f->extra_buffer + f->extra_link;
}
inline int frame_buf_size(const struct frame *f) { return frame_tun_mtu_size(f) + 2 * frame_headroom_base(f); }
inline int frame_max_rw_size_tun(const struct frame *f) { return f->link_mtu - f->extra_frame; }
inline int frame_max_rw_size_link(const struct frame *f) { return f->link_mtu + f->extra_link; }

inline void frame_add_to_extra_frame(struct frame *f, int increment) { f->extra_frame += increment; }
inline void frame_add_to_extra_tun(struct frame *f, int increment) { f->extra_tun += increment; }
inline void frame_add_to_extra_link(struct frame *f, int increment) { f->extra_link += increment; }
inline void frame_add_to_extra_buffer(struct frame *f, int increment) { f->extra_buffer += increment; }
inline void frame_add_to_align_adjust(struct frame *f, int increment) { f->align_adjust += increment; }
inline void frame_align_to_extra_frame(struct frame *f) { f->align_adjust = f->extra_frame + f->extra_link; }
inline void frame_or_align_flags(struct frame *f, unsigned int flag_mask) { f->align_flags |= flag_mask; }

// Moves the other frame's framing into tun room (derives the fragmentation frame).
inline void frame_subtract_extra(struct frame *f, const struct frame *src)
{
    f->extra_frame -= src->extra_frame;
    f->extra_tun += src->extra_frame;
}

// Head room so that a buffer's content (plus align_adjust for marked buffers) starts on 4 bytes.
inline int frame_headroom(const struct frame *f, unsigned int flag_mask)
{
    const int base = frame_headroom_base(f);
    const int adjust = (flag_mask & f->align_flags) ? f->align_adjust : 0;
    const int delta = ((0x4000000 - (base + adjust)) & 3);
    return base + delta;
}

// Fixes link_mtu from exactly one of the link MTU or the tun MTU; fatal when the tun MTU is below 100.
void frame_finalize(struct frame *frame, bool link_mtu_defined, int link_mtu, bool tun_mtu_defined, int tun_mtu);

void frame_set_mtu_dynamic(struct frame *frame, int mtu, unsigned int flags);

// A heap packet buffer with the frame's head room, len set to the largest read.
void alloc_buf_sock_tun(struct buffer *buf, const struct frame *frame, bool tuntap_buffer, unsigned int align_mask);

void frame_print(const struct frame *frame, unsigned int flags, const char *prefix);

// Path-MTU discovery is not available here: any type >= 0 is fatal.
void set_mtu_discover_type(int sd, int mtu_type);
[[noreturn]] int translate_mtu_discover_type_name(const char *name);
