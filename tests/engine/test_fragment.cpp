// Fragmentation: the header word, fragment sizes, the outgoing queue, and the
// reassembly ring (out of order, duplicates, the sequence-id window, expiry).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/otime.h"
#include "engine/fragment.h"
#include "engine/lzo.h"
#include "tests/core/capture_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixed seeds give the same bytes on every run, because the standard defines the output of
// mt19937. Different seeds keep two packets in one test distinguishable.
Bytes pattern(size_t n, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = (uint8_t)rng();
    return b;
}

// The header fields, decoded here from the four bytes on the wire.
struct Header {
    // From the low end the word holds 2 bits of type, 8 of sequence id, 5 of fragment id and 14 of
    // size, with 3 bits left over at the top. size_field stays in units of four bytes, so a size
    // of 504 reads as 126.
    int type, seq_id, frag_id, size_field, high;
};
// Does its own big-endian load and shifts, so a layout error shared by the engine's sender and
// receiver still shows up. The datagram must hold at least four bytes; the length is not checked
// here.
Header decode(const Bytes &wire)
{
    const uint32_t w = (uint32_t)wire[0] << 24 | (uint32_t)wire[1] << 16 | (uint32_t)wire[2] << 8 | wire[3];
    return {(int)(w & 3), (int)((w >> 2) & 0xff), (int)((w >> 10) & 0x1f), (int)((w >> 15) & 0x3fff), (int)(w >> 29)};
}
// Takes the word as given, without checking it, so a test can build headers with a refused type or
// stray bits.
Bytes encode(uint32_t w, const Bytes &payload)
{
    Bytes b(4 + payload.size());
    b[0] = (uint8_t)(w >> 24);
    b[1] = (uint8_t)(w >> 16);
    b[2] = (uint8_t)(w >> 8);
    b[3] = (uint8_t)w;
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    return b;
}
// The size is in bytes and must be a multiple of four, since the division drops the remainder.
// Nothing is masked, so an oversized value would spill into the next field. For example
// word(FRAG_PART_LAST, 2, 31, 1000) is 2 | 8 | 0x7c00 | 250 << 15 = 0x007d7c0a.
uint32_t word(int type, int seq, int id, int size = 0)
{
    return (uint32_t)type | (uint32_t)seq << 2 | (uint32_t)id << 10 | (uint32_t)(size / 4) << 15;
}

// One side of a fragmenting tunnel: 40 bytes of crypto, the fragment header,
// tun MTU 1500, and a fragment limit that leaves max_payload bytes per fragment.
struct Side {
    struct frame frame {};
    struct fragment_master *f = nullptr;
    struct buffer storage {};

    // The order matters. fragment_init adds the four header bytes to extra_frame, so it runs
    // before frame_finalize. The fragment limit is written after that, on top of the complete
    // overhead (40 + 4 + 1000 = 1044 by default), and fragment_frame_init then reads it.
    explicit Side(int max_payload = 1000)
    {
        frame_add_to_extra_frame(&frame, 40);
        f = fragment_init(&frame);
        frame_finalize(&frame, false, 0, true, 1500);
        frame.link_mtu_dynamic = frame.extra_frame + max_payload;
        fragment_frame_init(f, &frame);
        storage = alloc_buf((size_t)frame_buf_size(&frame));
    }
    ~Side()
    {
        fragment_free(f);
        free_buf(&storage);
    }
    // A copy would make two destructors free the same fragment_master and the same storage.
    Side(const Side &) = delete;
    Side &operator=(const Side &) = delete;

    struct buffer load(const Bytes &bytes)
    {
        // This copies the descriptor, not the memory. Loaded buffers alias storage, so a second
        // load on the same Side overwrites the packet of the first. The headroom leaves space to
        // prepend the header.
        struct buffer b = storage;
        EXPECT_TRUE(buf_init(&b, frame_headroom(&frame, 0)));
        EXPECT_TRUE(buf_write(&b, bytes.data(), (int)bytes.size()));
        return b;
    }
    static Bytes bytes(const struct buffer &b) { return Bytes(BPTR(&b), BPTR(&b) + BLEN(&b)); }

    // Everything the sender puts on the wire for one packet, in order.
    std::vector<Bytes> send(const Bytes &packet)
    {
        std::vector<Bytes> out;
        struct buffer b = load(packet);
        // The first datagram comes back in b itself, and a refused packet leaves b empty. Further
        // fragments wait in the queue until the loop below drains it. Each one is copied out
        // before b is used again.
        fragment_outgoing(f, &b, &frame);
        if (BLEN(&b))
            out.push_back(bytes(b));
        while (fragment_ready_to_send(f, &b, &frame))
            out.push_back(bytes(b));
        return out;
    }

    // The receiver's result for one datagram: the packet, or empty when consumed or dropped.
    Bytes receive(const Bytes &datagram)
    {
        struct buffer b = load(datagram);
        fragment_incoming(f, &b, &frame);
        return bytes(b);
    }
};

// The engine reads its time from the global now, which tests move by plain assignment. The clock
// must stand at 1000 before a Side is built, because fragment_init records that moment as the
// start of the housekeeping interval.
class FragmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        otime_reset();
        update_now(1000);
    }
    void TearDown() override { otime_reset(); }
};

TEST_F(FragmentTest, InitAddsHeaderAndArmsHousekeeping)
{
    struct frame fr {};
    struct fragment_master *f = fragment_init(&fr);
    EXPECT_EQ(fr.extra_frame, 4);
    // The starting sequence id is not a fixed value, so just its one-byte range can be checked.
    // Other tests read it first or overwrite it.
    EXPECT_GE(f->outgoing_seq_id, 0);
    EXPECT_LT(f->outgoing_seq_id, 256);
    EXPECT_TRUE(event_timeout_defined(&f->wakeup));
    // With last at 1000 and an interval of 5, the first housekeeping run falls due at 1005.
    EXPECT_EQ(f->wakeup.n, 5);
    EXPECT_EQ(f->wakeup.last, 1000);
    free(f);
}

TEST_F(FragmentTest, OptimalSizeTable)
{
    struct Row {
        int len, max, want;
    };
    // A length within the limit, or an exact multiple of it, keeps the full size. A small
    // remainder evens the pieces out: 1400 goes as 700 + 700, and 1001 as 504 + 497. With a limit
    // of 1000 the switch lies between a remainder of 749, which gives 876, and 750, which gives
    // 1000. Results are multiples of four because the header counts sizes in fours.
    const Row rows[] = {
        {1400, 1000, 700}, {1900, 1000, 1000}, {1001, 1000, 504}, {1000, 1000, 1000}, {2000, 1000, 1000},
        {500, 1000, 1000}, {1003, 1002, 504},  {2100, 1000, 700}, {1750, 1000, 1000}, {1749, 1000, 876},
    };
    for (const Row &r : rows)
        EXPECT_EQ(optimal_fragment_size(r.len, r.max), r.want) << r.len << "/" << r.max;
}

// A packet of exactly the limit is not split. Its four header bytes are zero, so even the sequence
// id field stays empty, and nothing is queued.
TEST_F(FragmentTest, PacketAtLimitGoesWholeWithZeroHeader)
{
    Side s;
    const Bytes p = pattern(1000);
    const auto wire = s.send(p);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], encode(0, p));
    EXPECT_FALSE(fragment_outgoing_defined(s.f));
}

TEST_F(FragmentTest, OneByteOverGoesInTwoFragments)
{
    Side s;
    const int seq_before = s.f->outgoing_seq_id;
    const Bytes p = pattern(1001);

    // The steps of send() are done by hand here, so that the state of the queue can be checked
    // between the two fragments.
    struct buffer b = s.load(p);
    fragment_outgoing(s.f, &b, &s.frame);
    const Bytes first = Side::bytes(b);
    EXPECT_TRUE(fragment_outgoing_defined(s.f));
    ASSERT_TRUE(fragment_ready_to_send(s.f, &b, &s.frame));
    const Bytes second = Side::bytes(b);
    EXPECT_FALSE(fragment_outgoing_defined(s.f));
    // A call that finds the queue empty must leave the caller's buffer as it was, so both the data
    // pointer and the length are compared.
    struct buffer untouched = b;
    EXPECT_FALSE(fragment_ready_to_send(s.f, &b, &s.frame));
    EXPECT_EQ(b.data, untouched.data);
    EXPECT_EQ(b.len, untouched.len);

    ASSERT_EQ(first.size(), 4u + 504);
    ASSERT_EQ(second.size(), 4u + 497);
    const Header h0 = decode(first), h1 = decode(second);
    // The id is advanced before it is used, and the start may be 255, hence the modulo.
    const int seq = (seq_before + 1) % 256;
    EXPECT_EQ(h0.type, FRAG_PART);
    EXPECT_EQ(h0.seq_id, seq);
    EXPECT_EQ(h0.frag_id, 0);
    EXPECT_EQ(h0.size_field, 0);
    EXPECT_EQ(h1.type, FRAG_PART_LAST);
    EXPECT_EQ(h1.seq_id, seq);
    EXPECT_EQ(h1.frag_id, 1);
    // The last fragment carries the size of the pieces before it, 504 / 4 = 126, not its own 497
    // bytes. The receiver needs that to place it at 1 * 504. The first fragment leaves the field
    // zero, since its own length already gives the size.
    EXPECT_EQ(h1.size_field, 126);
    EXPECT_EQ(h0.high | h1.high, 0);
    EXPECT_EQ(Bytes(first.begin() + 4, first.end()), Bytes(p.begin(), p.begin() + 504));
    EXPECT_EQ(Bytes(second.begin() + 4, second.end()), Bytes(p.begin() + 504, p.end()));
}

TEST_F(FragmentTest, SequenceIdWrapsModulo256)
{
    Side s;
    s.f->outgoing_seq_id = 255;
    const auto wire = s.send(pattern(1400));
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(decode(wire[0]).seq_id, 0);
    EXPECT_EQ(s.f->outgoing_seq_id, 0);
}

TEST_F(FragmentTest, HeaderLogLine)
{
    CaptureLog log(7);
    Side s;
    s.send(pattern(1001));
    // Type 2 is FRAG_PART_LAST. The sequence id starts at an unpredictable value, so the match
    // stops before it. The log prints the size in bytes, 504, where the header holds 126.
    EXPECT_TRUE(log.has("FRAG_OUT len=497 type=2 seq_id="));
    EXPECT_TRUE(log.has("frag_id=1 frag_size=504 flags=0x"));
}

// One byte more than 32 * 40 = 1280 would need a 33rd fragment, but the five-bit fragment id ends
// at 31. The whole packet is refused before a piece of it is sent or queued.
TEST_F(FragmentTest, TooManyFragmentsDropped)
{
    Side s(40);  // 40 bytes per fragment: 32 fragments carry 1280 bytes
    CaptureLog log;
    const auto wire = s.send(pattern(1281));
    EXPECT_TRUE(wire.empty());
    EXPECT_FALSE(fragment_outgoing_defined(s.f));
    EXPECT_TRUE(log.has("FRAG_OUT error, len=1281 frag_size=40 MAX_FRAGS=32: too many fragments would be "
                        "required to send datagram"));
}

// This is the largest packet that 40-byte fragments can carry. It uses the full range of fragment
// ids, 0 to 31, and the receiver must hold back its result until the last one.
TEST_F(FragmentTest, ThirtyTwoFragmentsReassemble)
{
    Side tx(40), rx(40);
    const Bytes p = pattern(1280);
    const auto wire = tx.send(p);
    ASSERT_EQ(wire.size(), 32u);
    EXPECT_EQ(decode(wire[31]).frag_id, 31);
    EXPECT_EQ(decode(wire[31]).type, FRAG_PART_LAST);
    for (size_t i = 0; i + 1 < wire.size(); ++i)
        EXPECT_TRUE(rx.receive(wire[i]).empty());
    EXPECT_EQ(rx.receive(wire[31]), p);
}

TEST_F(FragmentTest, NewPacketWhileQueueHoldsDataIsLogged)
{
    Side s;
    CaptureLog log;
    struct buffer b = s.load(pattern(1400));
    fragment_outgoing(s.f, &b, &s.frame);  // 700 left in the queue
    b = s.load(pattern(100));
    // The queue holds the second half of the 1400 bytes when the next packet comes. The log names
    // the new length first and the queued length second. A packet that fits needs no queue, so it
    // leaves with its header (4 + 100 bytes) and the old half stays queued.
    fragment_outgoing(s.f, &b, &s.frame);
    EXPECT_TRUE(log.has("FRAG: outgoing buffer is not empty, len=[100,700]"));
    EXPECT_EQ(BLEN(&b), 104);  // the small packet still goes whole
    EXPECT_TRUE(fragment_outgoing_defined(s.f));
}

// Every length through a sender and a receiver.
TEST_F(FragmentTest, RoundTripAllSizes)
{
    Side tx, rx;
    // Steps of 7 run through all remainders modulo four, so aligned and unaligned lengths are both
    // covered, on either side of the 1000-byte limit. Seeding with the length gives each packet
    // its own content, so bytes left over from an earlier packet would be noticed.
    for (size_t len = 1; len <= 1500; len += 7) {
        const Bytes p = pattern(len, (unsigned)len);
        const auto wire = tx.send(p);
        ASSERT_FALSE(wire.empty());
        for (size_t i = 0; i + 1 < wire.size(); ++i)
            ASSERT_TRUE(rx.receive(wire[i]).empty()) << len;
        ASSERT_EQ(rx.receive(wire.back()), p) << len;
    }
}

struct OrderCase {
    const char *name;
    size_t len;
    // Indexes may repeat, but each fragment must occur at least once, or the test ends in its FAIL
    // line.
    std::vector<int> order;  // indexes of the fragments as they arrive
};

std::vector<OrderCase> order_cases()
{
    return {
        {"InOrder", 1400, {0, 1, 2}},
        {"LastFirst", 1400, {2, 0, 1}},
        {"Reversed", 1400, {2, 1, 0}},
        {"DuplicateFirst", 1400, {0, 0, 1, 2}},
        {"DuplicateLastBeforeRest", 1400, {2, 2, 1, 0}},
        {"DuplicateMiddle", 1400, {1, 0, 1, 2}},
        {"TwoFragmentsSwapped", 1000, {1, 0}},
    };
}

class FragmentOrder : public FragmentTest, public ::testing::WithParamInterface<OrderCase> {};

// Keeps its own count of distinct fragments and expects the packet at the very datagram that
// brings the count to zero, neither earlier nor later. A duplicate must not count as progress.
// Cases with the last fragment first depend on the size in its header: with 468-byte pieces,
// fragment 2 belongs at offset 936.
TEST_P(FragmentOrder, ReassemblesOnTheLastMissingPiece)
{
    const OrderCase &c = GetParam();
    Side tx(600), rx(600);  // 1400 bytes go as 468 + 468 + 464, 1000 as 500 + 500
    const Bytes p = pattern(c.len);
    const auto wire = tx.send(p);
    ASSERT_EQ(wire.size(), c.len == 1400 ? 3u : 2u);
    std::vector<bool> seen(wire.size(), false);
    size_t missing = wire.size();
    for (int idx : c.order) {
        ASSERT_LT((size_t)idx, wire.size());
        if (!seen[(size_t)idx]) {
            seen[(size_t)idx] = true;
            --missing;
        }
        const Bytes out = rx.receive(wire[(size_t)idx]);
        if (missing == 0) {
            EXPECT_EQ(out, p);
            return;
        }
        EXPECT_TRUE(out.empty());
    }
    FAIL() << "never complete";
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Fragment, FragmentOrder, ::testing::ValuesIn(order_cases()),
                         [](const ::testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.name); });

// A last fragment with id 0 has no predecessors, so it completes a packet alone. Its offset is 0 *
// 100 = 0, so the size field of 100 does no harm to the 60 bytes that follow.
TEST_F(FragmentTest, SingleLastFragmentWithIdZeroIsWhole)
{
    Side rx;
    const Bytes p = pattern(60);
    EXPECT_EQ(rx.receive(encode(word(FRAG_PART_LAST, 7, 0, 100), p)), p);
}

TEST_F(FragmentTest, WholeHeaderAcceptsHighBits)
{
    Side rx;
    const Bytes p = pattern(30);
    // Bit 10 is the lowest bit of the fragment id. It is accepted on a whole packet, while bits 2
    // and 7, which lie in the sequence id, are refused in the table below.
    EXPECT_EQ(rx.receive(encode(0x00000400, p)), p);
    EXPECT_EQ(rx.receive(encode(0x00000000, p)), p);
}

struct RefusalCase {
    const char *name;
    Bytes datagram;
    const char *line;
};

// A FRAG_PART must have a length divisible by four, because the size field cannot express 501.
// Three bytes cannot hold a header, so that line reports flags of zero. The overflow case asks for
// offset 31 * 1000 = 31000, far beyond a buffer made for a tun MTU of 1500.
std::vector<RefusalCase> refusal_cases()
{
    return {
        {"WholeWithSequenceBits", encode(0x00000004, pattern(20)),
         "FRAG_IN error flags=0x00000004: spurrious FRAG_WHOLE flags"},
        {"WholeWithLowBit7", encode(0x00000080, pattern(20)), "FRAG_IN error flags=0x00000080: spurrious FRAG_WHOLE flags"},
        {"TestType", encode(0x00000003, pattern(20)), "FRAG_IN error flags=0x00000003: FRAG_TEST not implemented"},
        {"PartOfOddSize", encode(word(FRAG_PART, 1, 0), pattern(501)),
         "FRAG_IN error flags=0x00000005: bad fragment size"},
        {"ShortHeader", {1, 2, 3}, "FRAG_IN error flags=0x00000000: flags not found in packet"},
        {"LastBeyondBuffer", encode(word(FRAG_PART_LAST, 2, 31, 1000), pattern(100)),
         "FRAG_IN error flags=0x007d7c0a: fragment buffer overflow"},
    };
}

class FragmentRefusal : public FragmentTest, public ::testing::WithParamInterface<RefusalCase> {};

// The Side is built before the capture starts, so the single expected line can come just from the
// bad datagram. A second line for one refusal also fails the test.
TEST_P(FragmentRefusal, DroppedWithItsLine)
{
    Side rx;
    CaptureLog log(3);  // the error line, not the debug trace
    EXPECT_TRUE(rx.receive(GetParam().datagram).empty());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Fragment, FragmentRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// The ring has 25 slots; seq_id is the newest id and index is its slot. Distances are taken modulo
// 256, so 250 counts as 16 behind 10, and its slot is 10 - 16 = -6, which wraps to 19. Marking the
// slots as defined by hand shows exactly which ones a move clears.
TEST_F(FragmentTest, WindowTable)
{
    struct fragment_list list {};
    list.seq_id = 10;
    list.index = 10;
    for (auto &fr : list.fragments)
        fr.defined = true;

    // 250 is 16 behind 10: its own old slot, nothing cleared.
    EXPECT_EQ(fragment_list_get_buf(&list, 250), &list.fragments[19]);
    EXPECT_EQ(list.seq_id, 10);
    EXPECT_TRUE(std::all_of(std::begin(list.fragments), std::end(list.fragments),
                            [](const struct fragment &fr) { return fr.defined; }));

    // 12 is 2 ahead: the window moves by two and clears the slots it reaches.
    EXPECT_EQ(fragment_list_get_buf(&list, 12), &list.fragments[12]);
    EXPECT_EQ(list.seq_id, 12);
    EXPECT_FALSE(list.fragments[11].defined);
    EXPECT_FALSE(list.fragments[12].defined);
    EXPECT_TRUE(list.fragments[13].defined);
    EXPECT_TRUE(list.fragments[10].defined);

    // 42 is 30 ahead: every slot cleared, the window starts over at slot 0.
    EXPECT_EQ(fragment_list_get_buf(&list, 42), &list.fragments[0]);
    EXPECT_EQ(list.seq_id, 42);
    EXPECT_EQ(list.index, 0);
    EXPECT_TRUE(std::none_of(std::begin(list.fragments), std::end(list.fragments),
                             [](const struct fragment &fr) { return fr.defined; }));

    // 24 behind stays in the window; 25 behind starts over.
    EXPECT_EQ(fragment_list_get_buf(&list, 18), &list.fragments[1]);
    EXPECT_EQ(list.seq_id, 42);
    EXPECT_EQ(fragment_list_get_buf(&list, 17), &list.fragments[0]);
    EXPECT_EQ(list.seq_id, 17);
}

// Through the receiver: an older packet keeps its slot while a newer one arrives;
// a packet far ahead discards what the ring held.
TEST_F(FragmentTest, OlderPacketSurvivesNewerOneButNotAJump)
{
    Side tx, rx;
    // The sender adds one before use. Id 10 is 16 ahead of 250 across the wrap, since 250 + 16 =
    // 266 and 266 - 256 = 10. That is less than 25, so both packets fit in the ring together.
    tx.f->outgoing_seq_id = 249;  // the next packet is 250
    const Bytes old_packet = pattern(1400, 1);
    const auto old_wire = tx.send(old_packet);
    tx.f->outgoing_seq_id = 9;
    const Bytes new_packet = pattern(1400, 2);
    const auto new_wire = tx.send(new_packet);
    ASSERT_EQ(decode(old_wire[0]).seq_id, 250);
    ASSERT_EQ(decode(new_wire[0]).seq_id, 10);

    EXPECT_TRUE(rx.receive(old_wire[0]).empty());
    EXPECT_TRUE(rx.receive(new_wire[0]).empty());
    EXPECT_EQ(rx.receive(new_wire[1]), new_packet);
    EXPECT_EQ(rx.receive(old_wire[1]), old_packet);

    // Again, but a fragment of sequence id 40 arrives in between.
    tx.f->outgoing_seq_id = 249;
    const auto old2 = tx.send(old_packet);
    // The newest id is 10 by now, and 40 is 30 ahead of it, more than the ring holds. Its arrival
    // clears the slot with the first half of packet 250, so the second half cannot complete it.
    tx.f->outgoing_seq_id = 39;
    const auto jump = tx.send(pattern(1400, 3));
    EXPECT_TRUE(rx.receive(old2[0]).empty());
    EXPECT_TRUE(rx.receive(jump[0]).empty());
    EXPECT_TRUE(rx.receive(old2[1]).empty());
}

TEST_F(FragmentTest, SameSlotOtherSizeStartsAfresh)
{
    Side rx;
    const Bytes a = pattern(400, 1);
    EXPECT_TRUE(rx.receive(encode(word(FRAG_PART, 5, 0), a)).empty());
    // Same sequence id, another fragment size: the first piece is forgotten.
    EXPECT_TRUE(rx.receive(encode(word(FRAG_PART, 5, 0), pattern(500, 2))).empty());
    // This piece matches the forgotten 400-byte fragment and would have made a 410-byte packet
    // with it. The slot now works with pieces of 500 bytes, so the change back to 400 starts it
    // afresh once more.
    EXPECT_TRUE(rx.receive(encode(word(FRAG_PART_LAST, 5, 1, 400), pattern(10, 3))).empty());
}

// Age is checked just when housekeeping runs, every 5 s, and the limit is 10 s, so a fragment can
// outlive the limit by almost one interval. Arriving at 1001, it is 9 s old at the run of 1010 and
// is reaped at 1015. The fragment arrives after both Sides are built, which puts the runs at 1005,
// 1010 and 1015.
TEST_F(FragmentTest, IncompletePacketExpiresBetweenTenAndFifteenSeconds)
{
    Side tx, rx;
    tx.f->outgoing_seq_id = 4;  // sequence id 5: the newest, in slot 5
    const auto wire = tx.send(pattern(1400));
    CaptureLog log;
    now = 1001;
    EXPECT_TRUE(rx.receive(wire[0]).empty());

    struct timeval tv = {60, 0};
    now = 1005;
    fragment_housekeeping(rx.f, &rx.frame, &tv);  // first run: 4 s old
    // Housekeeping lowers the caller's wait of 60 s to the time until its next run.
    EXPECT_EQ(tv.tv_sec, 5);
    EXPECT_FALSE(log.has("FRAG TTL expired"));
    now = 1010;
    fragment_housekeeping(rx.f, &rx.frame, &tv);  // 9 s old
    EXPECT_FALSE(log.has("FRAG TTL expired"));
    now = 1014;
    tv = {60, 0};
    fragment_housekeeping(rx.f, &rx.frame, &tv);  // not due: only the wait is lowered
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_FALSE(log.has("FRAG TTL expired"));
    now = 1015;
    fragment_housekeeping(rx.f, &rx.frame, &tv);  // 14 s old
    ASSERT_EQ(log.count("FRAG TTL expired"), 1);
    EXPECT_EQ(rx.f->incoming.index, 5);
    EXPECT_TRUE(log.has("FRAG TTL expired i=5"));

    // The rest arrives too late to complete anything.
    EXPECT_TRUE(rx.receive(wire[1]).empty());
}

// Calls the reaper directly, without the five-second timer, to pin the boundary: 9 s survives and
// 10 s does not.
TEST_F(FragmentTest, ReapExactlyAtTenSeconds)
{
    Side rx;
    now = 1000;
    EXPECT_TRUE(rx.receive(encode(word(FRAG_PART, 3, 0), pattern(100))).empty());
    now = 1009;
    fragment_ttl_reap(rx.f);
    EXPECT_TRUE(rx.f->incoming.fragments[rx.f->incoming.index].defined);
    now = 1010;
    fragment_ttl_reap(rx.f);
    EXPECT_FALSE(rx.f->incoming.fragments[rx.f->incoming.index].defined);
}

TEST_F(FragmentTest, PrependWithoutHeadRoomIsFatal)
{
    // The fatal path ends the process, so EXPECT_EXIT runs it in a child, and fatal_to_stderr puts
    // the message where the pattern is matched. The buffer starts right at data, with no room in
    // front for four header bytes.
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            uint8_t data[8] = {};
            struct buffer b;
            buf_set_read(&b, data, 8);
            fragment_prepend_flags(&b, FRAG_WHOLE, 0, 0, 0);
        },
        ::testing::ExitedWithCode(1), "Assertion failed at fragment.cpp");
}

// Inside the encryption a payload begins with the fragment header, then the
// compression byte: the frames set up as the instance does (compression
// overhead omitted from the fragmentation frame, --fragment 1000).
TEST_F(FragmentTest, CompressionByteLiesInsideTheFragmentPayload)
{
    struct frame frame {}, omit {};
    frame_add_to_extra_frame(&frame, 40);
    lzo_adjust_frame_parameters(&frame);
    // omit collects the compression overhead alone, so that it can be subtracted again below.
    // Fragmentation sees packets that are already compressed and must not reserve that overhead a
    // second time.
    lzo_adjust_frame_parameters(&omit);
    struct fragment_master *tx = fragment_init(&frame);
    // Each fragment_init adds a header to the frame it is given. The receiver gets a copy, or
    // frame would count two headers.
    struct frame rx_setup = frame;
    struct fragment_master *rx = fragment_init(&rx_setup);
    frame_finalize(&frame, false, 0, true, 1500);
    struct frame frame_fragment = frame;
    frame_subtract_extra(&frame_fragment, &omit);
    frame_set_mtu_dynamic(&frame_fragment, 1000, MTU_DYN_LOWER_ONLY);
    fragment_frame_init(tx, &frame_fragment);
    fragment_frame_init(rx, &frame_fragment);

    struct lzo_compress_workspace w {};
    lzo_compress_init(&w, COMP_FRAMING | COMP_ENABLED);
    struct buffer tun = alloc_buf((size_t)frame_buf_size(&frame));
    struct buffer compress_work = alloc_buf((size_t)frame_buf_size(&frame));
    struct buffer decompress_work = alloc_buf((size_t)frame_buf_size(&frame));
    struct buffer link = alloc_buf((size_t)frame_buf_size(&frame));

    // Compression runs before fragmentation, and receive undoes the two in the opposite order. The
    // compression byte therefore belongs to the packet being split, not to each fragment.
    auto send = [&](const Bytes &p) {
        std::vector<Bytes> out;
        struct buffer b = tun;
        EXPECT_TRUE(buf_init(&b, frame_headroom(&frame, 0)));
        EXPECT_TRUE(buf_write(&b, p.data(), (int)p.size()));
        lzo_compress(&b, compress_work, &w, &frame);
        fragment_outgoing(tx, &b, &frame_fragment);
        out.push_back(Side::bytes(b));
        while (fragment_ready_to_send(tx, &b, &frame_fragment))
            out.push_back(Side::bytes(b));
        return out;
    };
    auto receive = [&](const Bytes &d) {
        struct buffer b = link;
        EXPECT_TRUE(buf_init(&b, frame_headroom(&frame, HEADROOM_LINK_READ)));
        EXPECT_TRUE(buf_write(&b, d.data(), (int)d.size()));
        fragment_incoming(rx, &b, &frame_fragment);
        lzo_decompress(&b, decompress_work, &w, &frame);
        return Side::bytes(b);
    };

    // As it stands, 1028 bytes exceed the fragment limit of 1000. Zeros compress well, so the
    // packet goes whole, which shows that the decision is made on the compressed size.
    const Bytes zero_ping(1028, 0);
    const auto small = send(zero_ping);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(Bytes(small[0].begin(), small[0].begin() + 5), (Bytes{0, 0, 0, 0, COMP_BYTE_LZO}));
    EXPECT_LT(small[0].size(), 200u);
    EXPECT_EQ(receive(small[0]), zero_ping);

    const Bytes noise = pattern(1428, 9);
    const auto big = send(noise);
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(decode(big[0]).type, FRAG_PART);
    EXPECT_EQ(big[0][4], COMP_BYTE_NONE);
    // Two headers but one compression byte: the second fragment continues the payload without a
    // byte of its own.
    EXPECT_EQ(big[0].size() + big[1].size(), 4u + 4u + 1u + noise.size());
    EXPECT_TRUE(receive(big[0]).empty());
    EXPECT_EQ(receive(big[1]), noise);

    free_buf(&link);
    free_buf(&decompress_work);
    free_buf(&compress_work);
    free_buf(&tun);
    lzo_compress_uninit(&w);
    fragment_free(rx);
    fragment_free(tx);
}

}  // namespace
