// Compression framing: the compression byte, round trips, the threshold, the
// counters, the adaptive sampler against the cached clock, and the refusals.
#include <gtest/gtest.h>

#include <lzo/lzo1x.h>

#include <random>
#include <string>
#include <vector>

#include "core/otime.h"
#include "core/status.h"
#include "engine/lzo.h"
#include "tests/core/capture_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Passes packets through lzo_compress and lzo_decompress and checks the bytes, the counters and
// the log. The LzoTest fixture keeps one workspace for both directions and sizes its three buffers
// from one frame; its helpers copy a payload in behind the head room, make the call and copy the
// result out. A table drives the round trips, and further tests cover drops, flag changes and
// frames with too little room. Tests of the adaptive sampler set the cached clock by hand, so
// windows of seconds pass without waiting.
Bytes zeros(size_t n) { return Bytes(n, 0); }

// The fixed seed gives the same bytes on each run, so whether they compress does not vary between
// runs.
Bytes random_bytes(size_t n, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = (uint8_t)rng();
    return b;
}

// Repeats a 45-character phrase, which gives the compressor long matches. The - 1 keeps the
// string's closing zero byte out of the pattern.
Bytes text_like(size_t n)
{
    static const char words[] = "the quick brown fox jumps over the lazy dog; ";
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)words[i % (sizeof(words) - 1)];
    return b;
}

// A data-channel frame: crypto overhead, the compression byte, tun MTU 1500.
struct frame make_frame(int crypto_overhead)
{
    struct frame f {};
    frame_add_to_extra_frame(&f, crypto_overhead);
    lzo_adjust_frame_parameters(&f);
    // Comes last because the final sizes depend on the overhead added above. Afterwards link_mtu -
    // extra_frame is the largest payload.
    frame_finalize(&f, false, 0, true, 1500);
    return f;
}

class LzoTest : public ::testing::Test {
protected:
    struct frame frame = make_frame(40);
    struct lzo_compress_workspace w {};
    struct buffer packet_storage {};
    struct buffer compress_buf {};
    struct buffer decompress_buf {};

    void SetUp() override
    {
        // Starts from a known cached time, because the adaptive sampler's decisions depend on it.
        otime_reset();
        update_now(100000);
        lzo_compress_init(&w, COMP_FRAMING | COMP_ENABLED);
        packet_storage = alloc_buf((size_t)frame_buf_size(&frame));
        compress_buf = alloc_buf((size_t)frame_buf_size(&frame));
        decompress_buf = alloc_buf((size_t)frame_buf_size(&frame));
    }
    void TearDown() override
    {
        lzo_compress_uninit(&w);
        free_buf(&packet_storage);
        free_buf(&compress_buf);
        free_buf(&decompress_buf);
        otime_reset();
    }

    // The payload in the packet buffer with the frame's head room, as the tun read leaves it.
    struct buffer packet(const Bytes &payload)
    {
        // Copies only the descriptor: b uses the memory of packet_storage, whose own offset and
        // length stay as they were. A second call overwrites the previous packet's bytes.
        struct buffer b = packet_storage;
        EXPECT_TRUE(buf_init(&b, frame_headroom(&frame, 0)));
        EXPECT_TRUE(buf_write(&b, payload.data(), (int)payload.size()));
        return b;
    }

    // Returns a copy because the next call reuses the same buffers. The result is read through b,
    // which lzo_compress may have pointed at compress_buf.
    Bytes compress(const Bytes &payload)
    {
        struct buffer b = packet(payload);
        lzo_compress(&b, compress_buf, &w, &frame);
        return Bytes(BPTR(&b), BPTR(&b) + BLEN(&b));
    }

    // Decompresses what arrived; nullopt-like: empty vector and false when dropped.
    bool decompress(const Bytes &wire, Bytes *out)
    {
        struct buffer b = packet(wire);
        lzo_decompress(&b, decompress_buf, &w, &frame);
        out->assign(BPTR(&b), BPTR(&b) + BLEN(&b));
        // A drop is signalled by length 0, so an empty input would give false as well.
        return BLEN(&b) > 0;
    }
};

struct RoundTrip {
    const char *name;
    Bytes payload;
    uint8_t byte;      // compression byte on the wire
    bool offered;      // lengths added to the counters
};

std::vector<RoundTrip> round_trips()
{
    // The 99 and 100 zeros differ in length by one byte and would both shrink, so only the
    // threshold explains their different compression bytes. The random rows are long enough to be
    // offered but do not get smaller.
    return {
        {"Zeros1000", zeros(1000), COMP_BYTE_LZO, true},
        {"Text1400", text_like(1400), COMP_BYTE_LZO, true},
        {"Random1400", random_bytes(1400), COMP_BYTE_NONE, true},
        {"Random1500", random_bytes(1500, 3), COMP_BYTE_NONE, true},
        {"Zeros99BelowThreshold", zeros(99), COMP_BYTE_NONE, false},
        {"Zeros100AtThreshold", zeros(100), COMP_BYTE_LZO, true},
        {"OneByte", {0x42}, COMP_BYTE_NONE, false},
    };
}

// Each row gets a fresh fixture, so the counters start at 0 and can be compared with one payload's
// length.
class LzoRoundTrip : public LzoTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(LzoRoundTrip, ByteCountersAndRoundTrip)
{
    const RoundTrip &c = GetParam();
    const Bytes wire = compress(c.payload);
    // Has to stop the test on failure, since wire[0] is read next.
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire[0], c.byte);
    if (c.byte == COMP_BYTE_NONE) {
        EXPECT_EQ(Bytes(wire.begin() + 1, wire.end()), c.payload);
    } else {
        EXPECT_LT(wire.size(), c.payload.size());
        // What was sent is a valid LZO1X stream of the payload, read by the library itself.
        Bytes check(c.payload.size() + 16);
        // Carries the room available into the library call and the decompressed length out of it.
        lzo_uint n = check.size();
        ASSERT_EQ(lzo1x_decompress_safe(wire.data() + 1, wire.size() - 1, check.data(), &n, nullptr), LZO_E_OK);
        check.resize(n);
        EXPECT_EQ(check, c.payload);
    }
    EXPECT_EQ(w.pre_compress, c.offered ? c.payload.size() : 0u);
    if (c.offered && c.byte == COMP_BYTE_LZO) {
        // The compression byte is not counted, hence the - 1.
        EXPECT_EQ(w.post_compress, wire.size() - 1);
    }
    if (c.offered && c.byte == COMP_BYTE_NONE) {
        EXPECT_GE(w.post_compress, c.payload.size());  // counted though sent as it was
    }

    Bytes back;
    ASSERT_TRUE(decompress(wire, &back));
    EXPECT_EQ(back, c.payload);
}

INSTANTIATE_TEST_SUITE_P(Lzo, LzoRoundTrip, ::testing::ValuesIn(round_trips()),
                         [](const ::testing::TestParamInfo<RoundTrip> &i) { return std::string(i.param.name); });

// An empty packet gets no compression byte, and the receiving side must not report the missing
// byte as a bad header.
TEST_F(LzoTest, EmptyStaysEmpty)
{
    struct buffer b = packet({});
    lzo_compress(&b, compress_buf, &w, &frame);
    EXPECT_EQ(BLEN(&b), 0);
    lzo_decompress(&b, decompress_buf, &w, &frame);
    EXPECT_EQ(BLEN(&b), 0);
}

TEST_F(LzoTest, UncompressedByteGoesIntoTheHeadRoom)
{
    struct buffer b = packet(zeros(50));
    const uint8_t *start = BPTR(&b);
    lzo_compress(&b, compress_buf, &w, &frame);
    // The byte is put in front of the payload by moving the start back one place, so the payload
    // is not copied and the packet needs at least one byte of head room.
    EXPECT_EQ(BPTR(&b), start - 1);
    EXPECT_EQ(b.data, packet_storage.data);
}

TEST_F(LzoTest, CompressedPayloadIsAViewOfTheWorkBuffer)
{
    struct buffer b = packet(zeros(1000));
    lzo_compress(&b, compress_buf, &w, &frame);
    // The descriptor now leads to compress_buf, so the result lasts only until that buffer is used
    // again.
    EXPECT_EQ(b.data, compress_buf.data);
    // The compressed data starts right after the head room and the compression byte takes the last
    // place before it.
    EXPECT_EQ(b.offset, frame_headroom(&frame, 0) - 1);
}

TEST_F(LzoTest, BadHeaderByteDropsWithItsValue)
{
    for (int byte : {0x00, 0x42, 0x65, 0x67, 0xFB, 0xFF}) {
        CaptureLog log;
        Bytes out;
        EXPECT_FALSE(decompress({(uint8_t)byte, 1, 2, 3}, &out)) << byte;
        ASSERT_EQ(log.lines.size(), 1u);
        // The value is logged in decimal and unsigned: 0x42 gives 66 and 0xFF gives 255.
        EXPECT_EQ(log.lines[0], "Bad LZO decompression header byte: " + std::to_string(byte));
    }
}

TEST_F(LzoTest, ExpansionBeyondLinkMtuFails)
{
    // 4000 zero bytes compress to a few dozen: more than link_mtu once expanded.
    Bytes big = zeros(4000);
    // Room for data that grows under LZO1X: 4000 + 250 + 67 = 4317 bytes.
    Bytes out(big.size() + big.size() / 16 + 67);
    lzo_uint n = 0;
    std::vector<uint8_t> wmem(LZO1X_1_15_MEM_COMPRESS);
    // Calls the library directly, because lzo_compress would drop a payload this much larger than
    // the frame.
    ASSERT_EQ(lzo1x_1_15_compress(big.data(), big.size(), out.data(), &n, wmem.data()), LZO_E_OK);
    out.resize(n);
    out.insert(out.begin(), COMP_BYTE_LZO);

    CaptureLog log;
    Bytes back;
    EXPECT_FALSE(decompress(out, &back));
    EXPECT_TRUE(log.has("LZO decompression error: " + std::to_string(LZO_E_OUTPUT_OVERRUN)));
    // A packet that fails to expand must not be counted.
    EXPECT_EQ(w.pre_decompress, 0u);
}

TEST_F(LzoTest, CorruptStreamFails)
{
    Bytes wire = compress(text_like(1200));
    ASSERT_EQ(wire[0], COMP_BYTE_LZO);
    // Half a stream has lost its end marker. The error number depends on where the cut falls, so
    // only the message's beginning is checked.
    wire.resize(wire.size() / 2);
    CaptureLog log;
    Bytes back;
    EXPECT_FALSE(decompress(wire, &back));
    EXPECT_TRUE(log.has("LZO decompression error: "));
}

TEST_F(LzoTest, FramingOnlySendsNoneButStillDecompresses)
{
    // Changes the flags of a live workspace. Without COMP_ENABLED the byte is still sent, but the
    // payload is not offered to the compressor.
    lzo_modify_flags(&w, COMP_FRAMING);
    const Bytes wire = compress(zeros(1000));
    EXPECT_EQ(wire[0], COMP_BYTE_NONE);
    EXPECT_EQ(wire.size(), 1001u);
    EXPECT_EQ(w.pre_compress, 0u);

    // A peer that does compress is still understood.
    lzo_modify_flags(&w, COMP_FRAMING | COMP_ENABLED);
    const Bytes compressed = compress(zeros(1000));
    // Back to framing only before decompressing, to show that the receiving side does not depend
    // on COMP_ENABLED.
    lzo_modify_flags(&w, COMP_FRAMING);
    Bytes back;
    ASSERT_TRUE(decompress(compressed, &back));
    EXPECT_EQ(back, zeros(1000));
    EXPECT_EQ(w.post_decompress, 1000u);
    EXPECT_EQ(w.pre_decompress, compressed.size() - 1);
}

TEST_F(LzoTest, EnabledWithoutFramingDoesNotCompress)
{
    lzo_modify_flags(&w, COMP_ENABLED);
    EXPECT_FALSE(lzo_compression_enabled(&w));
}

TEST_F(LzoTest, PayloadLargerThanFrameIsDropped)
{
    // Head room 0 so that a payload above link_mtu - extra_frame fits the buffer.
    struct buffer b = packet_storage;
    ASSERT_TRUE(buf_init(&b, 0));
    // One byte more than the largest payload the frame allows.
    const Bytes big = zeros((size_t)(frame.link_mtu - frame.extra_frame + 1));
    ASSERT_TRUE(buf_write(&b, big.data(), (int)big.size()));
    CaptureLog log;
    lzo_compress(&b, compress_buf, &w, &frame);
    // Too large a payload is dropped, not sent uncompressed as an incompressible one would be.
    EXPECT_EQ(BLEN(&b), 0);
    EXPECT_TRUE(log.has("LZO compression buffer overflow"));
}

// Without crypto the frame reserves too little room for the compressor's worst
// case of a full-size payload: such a payload goes as it is, and the work buffer
// is never written past its end.
TEST(LzoWorstCase, PayloadWhoseWorstCaseDoesNotFitGoesUncompressed)
{
    otime_reset();
    update_now(100000);
    struct frame f = make_frame(0);
    const int payload_max = f.link_mtu - f.extra_frame;
    struct buffer work = alloc_buf((size_t)frame_buf_size(&f));
    // A second descriptor for the same memory, used to measure the room behind the head room
    // without changing work.
    struct buffer room = work;
    ASSERT_TRUE(buf_init(&room, frame_headroom(&f, 0)));
    // Guards the premise of the test: if the frame reserved enough room, the payloads below would
    // no longer reach the uncompressed path.
    ASSERT_LT(buf_forward_capacity(&room), lzo_worst_case(payload_max));

    struct lzo_compress_workspace w {};
    lzo_compress_init(&w, COMP_FRAMING | COMP_ENABLED);
    struct buffer storage = alloc_buf((size_t)frame_buf_size(&f));
    // The zeros would shrink to very little, yet they go out as they are too, so the choice rests
    // on the worst case for the length and not on the content.
    for (const Bytes &payload : {random_bytes((size_t)payload_max), zeros((size_t)payload_max)}) {
        struct buffer b = storage;
        ASSERT_TRUE(buf_init(&b, frame_headroom(&f, 0)));
        ASSERT_TRUE(buf_write(&b, payload.data(), (int)payload.size()));
        lzo_compress(&b, work, &w, &f);
        ASSERT_EQ(BLEN(&b), payload_max + 1);
        EXPECT_EQ(*BPTR(&b), COMP_BYTE_NONE);
        EXPECT_EQ(Bytes(BPTR(&b) + 1, BEND(&b)), payload);
    }
    // Neither payload was offered to the compressor, unlike random data that is tried and then
    // sent as it was.
    EXPECT_EQ(w.pre_compress, 0u);

    // A smaller payload in the same frame is compressed.
    struct buffer b = storage;
    ASSERT_TRUE(buf_init(&b, frame_headroom(&f, 0)));
    const Bytes z = zeros(1000);
    ASSERT_TRUE(buf_write(&b, z.data(), (int)z.size()));
    lzo_compress(&b, work, &w, &f);
    EXPECT_EQ(*BPTR(&b), COMP_BYTE_LZO);

    lzo_compress_uninit(&w);
    free_buf(&storage);
    free_buf(&work);
    otime_reset();
}

TEST(LzoFrame, AdjustAddsByteAndExpansionRoom)
{
    struct frame f {};
    f.link_mtu = 1500;
    lzo_adjust_frame_parameters(&f);
    EXPECT_EQ(f.extra_frame, 1);
    // Integer division: 187 + 131 = 318.
    EXPECT_EQ(f.extra_buffer, 1500 / 8 + 131);
}

TEST_F(LzoTest, PrintStatsLines)
{
    compress(zeros(1000));
    Bytes back;
    decompress(compress(zeros(500)), &back);

    std::vector<std::string> lines;
    struct virtual_output vo;
    vo.arg = &lines;
    vo.flags_default = 0;
    // A lambda without captures converts to a plain function pointer, so the vector has to come in
    // through arg.
    vo.func = [](void *arg, unsigned, const char *str) { static_cast<std::vector<std::string> *>(arg)->push_back(str); };
    // No file name is given, so the lines are collected through vo.
    struct status_output *so = status_open(nullptr, 0, -1, &vo, STATUS_MODE_WRITE);
    lzo_print_stats(&w, so);
    status_close(so);

    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "pre-compress bytes," + std::to_string(w.pre_compress));
    EXPECT_EQ(lines[1], "post-compress bytes," + std::to_string(w.post_compress));
    EXPECT_EQ(lines[2], "pre-decompress bytes," + std::to_string(w.pre_decompress));
    EXPECT_EQ(lines[3], "post-decompress bytes," + std::to_string(w.post_decompress));
    // 1000 + 500 bytes were offered, but only the second packet was decompressed, hence 500 below.
    EXPECT_EQ(w.pre_compress, 1500u);
    EXPECT_EQ(w.post_decompress, 500u);
}

// The sampler against the cached clock.
class LzoAdaptive : public ::testing::Test {
protected:
    struct lzo_adaptive_compress ac {};
    void SetUp() override
    {
        otime_reset();
        update_now(50000);
    }
    void TearDown() override { otime_reset(); }
    // Sets the cached time directly, so the sampler sees exactly this second.
    void at(time_t t) { now = t; }
};

TEST_F(LzoAdaptive, UselessWindowSwitchesOffForAMinute)
{
    CaptureLog log(7);
    at(50000);
    EXPECT_TRUE(lzo_adaptive_compress_test(&ac));  // opens the first window
    // The window lasts two seconds: 50000 + 2.
    EXPECT_EQ(ac.next, 50002);
    lzo_adaptive_compress_data(&ac, 1001, 1000);   // saved 1 byte, well under 5 %
    at(50001);
    // Inside the window compression stays on, however poor the figures are so far.
    EXPECT_TRUE(lzo_adaptive_compress_test(&ac));
    at(50002);
    EXPECT_FALSE(lzo_adaptive_compress_test(&ac));
    // The off period is counted from the verdict: 50002 + 60.
    EXPECT_EQ(ac.next, 50062);
    EXPECT_TRUE(log.has("Adaptive compression state OFF"));
    // The counts start again from 0, so old traffic does not weigh on the next verdict.
    EXPECT_EQ(ac.n_total, 0);

    at(50061);
    EXPECT_FALSE(lzo_adaptive_compress_test(&ac));
    at(50062);
    EXPECT_TRUE(lzo_adaptive_compress_test(&ac));
    EXPECT_TRUE(log.has("Adaptive compression state ON"));
    // Sampling resumes with another two-second window: 50062 + 2.
    EXPECT_EQ(ac.next, 50064);
}

TEST_F(LzoAdaptive, VerdictTable)
{
    struct Row {
        int total, comp;
        bool stays_on;
    };
    const Row rows[] = {
        {1000, 1000, true},   // exactly 1000 bytes: no verdict
        {1001, 1001, false},  // nothing saved
        {2000, 1901, false},  // saved 99 < 100
        {2000, 1900, true},   // saved 100 = one twentieth
        {2000, 2500, false},  // grew
        {999, 999, true},
    };
    for (const Row &r : rows) {
        // A fresh sampler for each row, since the verdict and the counts are kept in it.
        struct lzo_adaptive_compress a {};
        at(50000);
        ASSERT_TRUE(lzo_adaptive_compress_test(&a));
        lzo_adaptive_compress_data(&a, r.total, r.comp);
        // The first second at which the window opened at 50000 is judged.
        at(50002);
        EXPECT_EQ(lzo_adaptive_compress_test(&a), r.stays_on) << r.total << "/" << r.comp;
    }
}

TEST_F(LzoTest, AdaptiveIncompressibleTrafficSkipsTheCompressor)
{
    lzo_modify_flags(&w, COMP_FRAMING | COMP_ENABLED | COMP_ADAPTIVE);
    now = 100000;
    compress(random_bytes(600, 1));
    compress(random_bytes(600, 2));
    const uint64_t offered = w.pre_compress;
    EXPECT_EQ(offered, 1200u);
    now = 100002;  // the window closes: 1200 bytes offered, nothing saved
    EXPECT_EQ(compress(zeros(1000))[0], COMP_BYTE_NONE);
    // Unchanged, so the zeros went past the compressor and were not merely judged incompressible.
    EXPECT_EQ(w.pre_compress, offered);
    // The last second of the off period, which began at 100002 and runs for 60 seconds.
    now = 100061;
    EXPECT_EQ(compress(zeros(1000))[0], COMP_BYTE_NONE);
    now = 100062;  // sampling resumes
    EXPECT_EQ(compress(zeros(1000))[0], COMP_BYTE_LZO);
    EXPECT_EQ(w.pre_compress, offered + 1000);
}

TEST_F(LzoTest, InitLogs)
{
    struct lzo_compress_workspace w2 {};
    CaptureLog log(1);
    // Uses its own workspace because the fixture's was initialised before the log capture began.
    lzo_compress_init(&w2, COMP_FRAMING);
    EXPECT_TRUE(lzo_defined(&w2));
    EXPECT_EQ(w2.wmem_size, 262144);
    EXPECT_TRUE(log.has("LZO compression initialized"));
    lzo_compress_uninit(&w2);
    EXPECT_FALSE(lzo_defined(&w2));
    // A null workspace has to be accepted; the test only needs the call to return.
    lzo_compress_uninit(nullptr);
}

}  // namespace
