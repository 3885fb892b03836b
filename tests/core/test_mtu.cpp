// Frame arithmetic: finalising the MTU, derived sizes, head room, dynamic MTU.
#include <gtest/gtest.h>

#include "capture_log.h"
#include "core/mtu.h"

namespace {

// Starts from a zeroed frame and adds the four contributions. Both MTUs stay 0 until
// frame_finalize sets them.
struct frame make_frame(int ef, int eb, int et, int el)
{
    struct frame f = {};
    frame_add_to_extra_frame(&f, ef);
    frame_add_to_extra_buffer(&f, eb);
    frame_add_to_extra_tun(&f, et);
    frame_add_to_extra_link(&f, el);
    return f;
}

// Settings as instance set-up combines them: each case lists the contributions
// and the sizes that follow from them.
struct FrameCase {
    const char *name;
    int extra_frame, extra_tun, extra_link;
    // True when mtu is the tun MTU and the link MTU follows from it; false for the reverse. With
    // 41 extra bytes, tun 1500 gives link 1541, and link 1400 gives tun 1359.
    bool from_tun;
    int mtu;
    int link_mtu, tun_mtu, buf_size, headroom, max_tun_read, max_link_read;
};

class FrameSizes : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameSizes, DerivedSizes)
{
    const FrameCase &c = GetParam();
    struct frame f = make_frame(c.extra_frame, 0, c.extra_tun, c.extra_link);
    // Exactly one of the two MTUs is marked as defined, and the unused one is passed as 0.
    frame_finalize(&f, !c.from_tun, c.from_tun ? 0 : c.mtu, c.from_tun, c.from_tun ? c.mtu : 0);
    EXPECT_EQ(f.link_mtu, c.link_mtu);
    EXPECT_EQ(f.link_mtu_dynamic, c.link_mtu);
    // The frame was made with no extra buffer, so these 4 bytes come from finalising. They give
    // room for rounding the head room up.
    EXPECT_EQ(f.extra_buffer, 4);
    EXPECT_EQ(frame_tun_mtu_size(&f), c.tun_mtu);
    EXPECT_EQ(frame_buf_size(&f), c.buf_size);
    EXPECT_EQ(frame_buf_size(&f), f.link_mtu + f.extra_frame + f.extra_tun + 2 * f.extra_buffer + 2 * f.extra_link);
    // Head room is the sum of the four extras rounded up to a multiple of 4. For socks_udp that is
    // 41 + 0 + 4 + 10 = 55, rounded to 56.
    EXPECT_EQ(frame_headroom(&f, 0), c.headroom);
    EXPECT_EQ(frame_headroom(&f, 0) % 4, 0);
    // A tun read may exceed the tun MTU by extra_tun (1500 + 32 = 1532), and a link read may
    // exceed the link MTU by extra_link (1541 + 10 = 1551).
    EXPECT_EQ(frame_max_rw_size_tun(&f), c.max_tun_read);
    EXPECT_EQ(frame_max_rw_size_link(&f), c.max_link_read);

    // A read buffer made from the frame holds the largest read after its head room.
    struct buffer b;
    alloc_buf_sock_tun(&b, &f, true, 0);
    EXPECT_EQ(b.capacity, c.buf_size);
    EXPECT_EQ(b.offset, c.headroom);
    EXPECT_EQ(b.len, c.max_tun_read);
    EXPECT_LE(b.offset + b.len, b.capacity);
    free_buf(&b);
    // The link read is the tighter fit: for plain_41 it ends at 48 + 1541 = 1589 in a buffer of
    // 1590.
    alloc_buf_sock_tun(&b, &f, false, HEADROOM_STREAM_READ);
    EXPECT_EQ(b.len, c.max_link_read);
    EXPECT_LE(b.offset + b.len, b.capacity);
    free_buf(&b);
}

// extra_frame amounts: Blowfish-CBC + SHA1 with long packet ids is 8 + 8 + 8 + 20;
// the TLS opcode 1; TCP 2; fragmentation 4; compression 1; SOCKS5 UDP 10 of link.
INSTANTIATE_TEST_SUITE_P(
    Settings, FrameSizes,
    testing::Values(FrameCase{"plain_41", 41, 0, 0, true, 1500, 1541, 1500, 1541 + 41 + 8, 48, 1500, 1541},
                    FrameCase{"static_key_udp", 44, 0, 0, true, 1500, 1544, 1500, 1544 + 44 + 8, 48, 1500, 1544},
                    FrameCase{"tls_tcp_frag_comp", 45 + 2 + 4 + 1, 0, 0, true, 1500, 1552, 1500, 1552 + 52 + 8,
                              56, 1500, 1552},
                    FrameCase{"tun_mtu_extra_32", 41, 32, 0, true, 1500, 1573, 1500, 1573 + 73 + 8, 80, 1532,
                              1573},
                    FrameCase{"socks_udp", 41, 0, 10, true, 1500, 1541, 1500, 1541 + 41 + 8 + 20, 56, 1500,
                              1551},
                    FrameCase{"link_mtu_1400", 41, 0, 0, false, 1400, 1400, 1359, 1400 + 41 + 8, 48, 1359,
                              1400},
                    FrameCase{"no_crypto", 0, 0, 0, true, 1500, 1500, 1500, 1508, 4, 1500, 1500},
                    FrameCase{"smallest_tun", 41, 0, 0, false, 141, 141, 100, 141 + 41 + 8, 48, 100, 141}),
    [](const testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

// The adjustment applies when the caller's marker is among the frame's flags. Decrypt head room
// starts from 41 + 4 = 45 and becomes 47, so that 47 + 1 falls on a multiple of 4; the unmarked
// link read gets the plain 48.
TEST(FrameHeadroom, AlignmentMarkers)
{
    struct frame f = make_frame(41, 4, 0, 0);
    frame_add_to_align_adjust(&f, 1);
    frame_or_align_flags(&f, HEADROOM_DECRYPT | HEADROOM_REASSEMBLY);
    EXPECT_EQ(frame_headroom(&f, HEADROOM_DECRYPT), 47);
    EXPECT_EQ((47 + 1) % 4, 0);
    EXPECT_EQ(frame_headroom(&f, 0), 48);
    EXPECT_EQ(frame_headroom(&f, HEADROOM_LINK_READ), 48);

    frame_align_to_extra_frame(&f);
    EXPECT_EQ(f.align_adjust, 41);
    // With an adjustment of 3 the result must be the smallest value not below base for which
    // adding 3 gives a multiple of 4. Base 0 gives 1, and base 2 gives 5.
    for (int base = 0; base < 12; ++base) {
        struct frame g = make_frame(base, 0, 0, 0);
        g.align_adjust = 3;
        g.align_flags = HEADROOM_LINK_READ;
        const int h = frame_headroom(&g, HEADROOM_LINK_READ);
        EXPECT_GE(h, base);
        EXPECT_LT(h, base + 4);
        EXPECT_EQ((h + 3) % 4, 0);
    }
}

// Subtracting moves the byte from extra_frame to extra_tun, turning 45 + 0 into 44 + 1, so the gap
// between tun and link sizes stays 45.
TEST(FrameSubtract, CompressionCountsAsPayload)
{
    struct frame data = make_frame(45, 0, 0, 0);
    struct frame frag = data;
    struct frame comp = make_frame(1, 0, 0, 0);
    frame_subtract_extra(&frag, &comp);
    EXPECT_EQ(frag.extra_frame, 44);
    EXPECT_EQ(frag.extra_tun, 1);
    EXPECT_EQ(frame_tun_link_delta(&frag), frame_tun_link_delta(&data));
}

// Finalising gives a link MTU of 1541, the upper bound; the lower bound is 100 + 41 = 141. Values
// outside are clamped to the nearer bound.
TEST(FrameDynamic, BoundsAndLowerOnly)
{
    CaptureLog log(7);
    struct frame f = make_frame(41, 0, 0, 0);
    frame_finalize(&f, false, 0, true, 1500);

    frame_set_mtu_dynamic(&f, 1400, 0);
    EXPECT_EQ(f.link_mtu_dynamic, 1400);
    EXPECT_TRUE(log.has("MTU DYNAMIC mtu=1400, flags=0, 1541 -> 1400"));

    // Lower-only ignores a value above the current one but still logs the attempt, with the same
    // size on both sides of the arrow.
    frame_set_mtu_dynamic(&f, 1500, MTU_DYN_LOWER_ONLY);
    EXPECT_EQ(f.link_mtu_dynamic, 1400);
    EXPECT_TRUE(log.has("MTU DYNAMIC mtu=1500, flags=2, 1400 -> 1400"));

    frame_set_mtu_dynamic(&f, 9000, 0);
    EXPECT_EQ(f.link_mtu_dynamic, 1541);
    frame_set_mtu_dynamic(&f, 50, 0);
    EXPECT_EQ(f.link_mtu_dynamic, 141);
    // A tun size has the 41 extra bytes added before the bounds apply, so 0 becomes 41 and is
    // raised to 141.
    frame_set_mtu_dynamic(&f, 0, MTU_DYN_IS_TUN);  // the control channel's setting
    EXPECT_EQ(f.link_mtu_dynamic, frame_min_link_mtu(&f));
    frame_set_mtu_dynamic(&f, 1000, MTU_DYN_IS_TUN);
    EXPECT_EQ(f.link_mtu_dynamic, 1041);
    // The comparison is made on link sizes: 1100 + 41 = 1141 is above 1041, so nothing changes.
    frame_set_mtu_dynamic(&f, 1100, MTU_DYN_IS_TUN | MTU_DYN_LOWER_ONLY);
    EXPECT_EQ(f.link_mtu_dynamic, 1041);
}

TEST(FramePrint, Line)
{
    CaptureLog log(1);
    // The 10 link bytes show up as EL but are not part of L, which stays at 1500 + 41.
    struct frame f = make_frame(41, 0, 0, 10);
    frame_finalize(&f, false, 0, true, 1500);
    frame_print(&f, LOGF_INFO, "Data Channel MTU parms");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Data Channel MTU parms [ L:1541 D:1541 EF:41 EB:4 ET:0 EL:10 ]");

    f.align_flags = HEADROOM_DECRYPT;  // adjust still 0: no AF part
    // A null prefix leaves out the separating space as well, so the line starts at the bracket.
    frame_print(&f, LOGF_INFO, nullptr);
    EXPECT_EQ(log.lines[1], "[ L:1541 D:1541 EF:41 EB:4 ET:0 EL:10 ]");
    f.align_adjust = 1;
    frame_print(&f, LOGF_INFO, nullptr);
    EXPECT_EQ(log.lines[2], "[ L:1541 D:1541 EF:41 EB:4 ET:0 EL:10 AF:1/1 ]");
}

TEST(FrameDeath, TunMtuTooSmall)
{
    // A link MTU of 140 leaves 99 bytes for tun, one under the minimum of 100. D and EB are still
    // 0 in the message because the check comes before those are filled in.
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            struct frame f = make_frame(41, 0, 0, 0);
            frame_finalize(&f, true, 41 + 99, false, 0);
        },
        testing::ExitedWithCode(1), "MTU is too small \\[ L:140 D:0 EF:41 EB:0 ET:0 EL:0 \\]");
    // Marking both MTUs as defined is refused even though the values could be reconciled, since
    // one must be derived from the other.
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            struct frame f = make_frame(41, 0, 0, 0);
            frame_finalize(&f, true, 1500, true, 1500);
        },
        testing::ExitedWithCode(1), "Assertion failed at");
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            struct frame f = make_frame(41, 0, 0, 0);
            frame_set_mtu_dynamic(&f, -1, 0);
        },
        testing::ExitedWithCode(1), "Assertion failed at");
    // The comma expression redirects the message inside the child before making the call that ends
    // it.
    EXPECT_EXIT((fatal_to_stderr(), set_mtu_discover_type(3, 0)), testing::ExitedWithCode(1),
                "--mtu-disc is not supported on this OS");
    EXPECT_EXIT((fatal_to_stderr(), translate_mtu_discover_type_name("yes")), testing::ExitedWithCode(1),
                "--mtu-disc is not supported on this OS");
}

// A type of -1 stands for no choice, so the call returns, where type 0 with the same first
// argument is fatal in the death test above.
TEST(FrameMtuDisc, DefaultTypeDoesNothing) { set_mtu_discover_type(3, -1); }

}  // namespace
