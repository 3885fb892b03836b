// Fixing the MTU of a frame and the packet buffers sized from it.
#include "core/mtu.h"

// The overheads in extra_frame and extra_tun must be complete before this runs, since both the
// conversion and the minimum check use them. With extra_frame 40, extra_tun 0 and a tun MTU of
// 1500, link_mtu becomes 1540.
void frame_finalize(struct frame *frame, bool link_mtu_defined, int link_mtu, bool tun_mtu_defined, int tun_mtu)
{
    if (tun_mtu_defined) {
        ASSERT(!link_mtu_defined);
        frame->link_mtu = tun_mtu + frame_tun_link_delta(frame);
    } else {
        ASSERT(link_mtu_defined);
        frame->link_mtu = link_mtu;
    }

    if (frame_tun_mtu_size(frame) < TUN_MTU_MIN) {
        msg(LOGF_WARN, "TUN MTU value (%d) must be at least %d", frame_tun_mtu_size(frame), TUN_MTU_MIN);
        frame_print(frame, LOGF_FATAL, "MTU is too small");
    }

    frame->link_mtu_dynamic = frame->link_mtu;
    // frame_headroom can move the start of the content up to 3 bytes past the base head room, and
    // these 4 bytes make room for that shift. A second call on the same frame would add them
    // again.
    frame->extra_buffer += 4;
}

void frame_set_mtu_dynamic(struct frame *frame, int mtu, unsigned int flags)
{
    const int orig_mtu = mtu;
    const int orig_link_mtu_dynamic = frame->link_mtu_dynamic;

    ASSERT(mtu >= 0);
    if (flags & MTU_DYN_IS_TUN)
        mtu += frame_tun_link_delta(frame);

    // With an overhead of 40 and a link_mtu of 1540, a tun value of 1400 becomes 1440, while 50
    // becomes 90 and is raised to the minimum of 140. In lower-only mode a value at or above the
    // current bound changes nothing.
    if (!(flags & MTU_DYN_LOWER_ONLY) || mtu < frame->link_mtu_dynamic)
        frame->link_mtu_dynamic = constrain_int(mtu, frame_min_link_mtu(frame), frame->link_mtu);

    msg(LOGF_DEBUG7, "MTU DYNAMIC mtu=%d, flags=%u, %d -> %d", orig_mtu, flags, orig_link_mtu_dynamic,
        frame->link_mtu_dynamic);
}

void alloc_buf_sock_tun(struct buffer *buf, const struct frame *frame, bool tuntap_buffer, unsigned int align_mask)
{
    *buf = alloc_buf((size_t)frame_buf_size(frame));
    ASSERT(buf_init(buf, frame_headroom(frame, align_mask)));
    // The length is set before the last assertion so that the check covers the largest read, not
    // an empty buffer.
    buf->len = tuntap_buffer ? frame_max_rw_size_tun(frame) : frame_max_rw_size_link(frame);
    ASSERT(buf_safe(buf, 0));
}

void frame_print(const struct frame *frame, unsigned int flags, const char *prefix)
{
    struct gc_arena gc = gc_new();
    struct buffer out = alloc_buf_gc(256, &gc);
    if (prefix)
        buf_printf(&out, "%s ", prefix);
    buf_printf(&out, "[");
    buf_printf(&out, " L:%d", frame->link_mtu);
    buf_printf(&out, " D:%d", frame->link_mtu_dynamic);
    buf_printf(&out, " EF:%d", frame->extra_frame);
    buf_printf(&out, " EB:%d", frame->extra_buffer);
    buf_printf(&out, " ET:%d", frame->extra_tun);
    buf_printf(&out, " EL:%d", frame->extra_link);
    if (frame->align_flags && frame->align_adjust)
        buf_printf(&out, " AF:%u/%d", frame->align_flags, frame->align_adjust);
    buf_printf(&out, " ]");
    msg(flags, "%s", BSTR(&out));
    gc_free(&gc);
}

void set_mtu_discover_type(int sd, int mtu_type)
{
    (void)sd;
    if (mtu_type >= 0)
        msg(LOGF_FATAL, "--mtu-disc is not supported on this OS");
}

int translate_mtu_discover_type_name(const char *name)
{
    (void)name;
    msg(LOGF_FATAL, "--mtu-disc is not supported on this OS");
    corvane_exit(1);  // not reached: a fatal message ends the process
}
