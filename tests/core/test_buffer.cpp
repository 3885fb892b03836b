// Buffers, arenas, integer helpers, string helpers and buffer lists: every bound,
// the documented edges and the fatal size checks.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>
#include <vector>

#include "core/buffer.h"

namespace {

// The arena's entries, newest first.
int gc_count(const struct gc_arena *a)
{
    int n = 0;
    for (const struct gc_entry *e = a->list; e; e = e->next)
        ++n;
    return n;
}

// A buffer of the given capacity and head room over zeroed storage of the arena.
struct buffer make_buf(struct gc_arena *gc, int capacity, int offset)
{
    struct buffer b = alloc_buf_gc((size_t)capacity, gc);
    // Zeroed storage gives the bytes no test has written a known value; CopyRangeTable relies on
    // it for the gap it leaves.
    memset(b.data, 0, (size_t)capacity);
    // An ASSERT macro would need a void function, so a bad offset is reported here and the buffer
    // is returned anyway.
    EXPECT_TRUE(buf_init(&b, offset));
    return b;
}

std::string content(const struct buffer *b)
{
    // Built from pointer and length, so embedded NUL bytes take part in the comparison instead of
    // ending it.
    return std::string((const char *)BPTR(b), (size_t)BLEN(b));
}

// Googletest builds a new fixture object for each test, so each one starts with an empty arena.
// TearDown releases whatever was allocated from it, which is why buffers made by make_buf are not
// freed one by one.
class BufferTest : public ::testing::Test {
protected:
    void SetUp() override { error_reset(); }
    void TearDown() override { gc_free(&gc); }
    struct gc_arena gc = gc_new();
};

} // namespace

// ---------------------------------------------------------------- arenas

TEST_F(BufferTest, ArenaZeroSizeBufferIsDefinedWithoutStorage)
{
    // Zero bytes still give a data pointer that counts as defined, and the arena still records an
    // entry for it.
    struct buffer b = alloc_buf_gc(0, &gc);
    EXPECT_TRUE(buf_defined(&b));
    EXPECT_EQ(0, b.capacity);
    EXPECT_EQ(1, gc_count(&gc));
    EXPECT_FALSE(buf_printf(&b, "x"));
    EXPECT_EQ(nullptr, buf_write_alloc(&b, 1));
}

TEST_F(BufferTest, ArenaLargestBufferAndFirstByteZero)
{
    // This is the largest size accepted; one more byte is fatal, as SizeLimits checks.
    struct buffer b = alloc_buf_gc(999999, &gc);
    EXPECT_EQ(999999, b.capacity);
    EXPECT_EQ(0, b.data[0]);
    EXPECT_STREQ("", BSTR(&b));
    // Claiming the whole storage raises the length to the capacity, so the next single byte is
    // refused.
    EXPECT_NE(nullptr, buf_write_alloc(&b, 999999));
    EXPECT_EQ(nullptr, buf_write_alloc(&b, 1));
}

TEST_F(BufferTest, ArenaFreeAndDetach)
{
    for (int i = 0; i < 5; ++i)
        gc_malloc(16, true, &gc);
    EXPECT_EQ(5, gc_count(&gc));
    gc_reset(&gc);
    EXPECT_EQ(nullptr, gc.list);
    // Still usable after a reset.
    auto *p = (uint64_t *)gc_malloc(sizeof(uint64_t) * 4, true, &gc);
    // The true argument asks for zeroed memory; OR-ing the four words checks all 32 bytes at once.
    EXPECT_EQ(0u, p[0] | p[1] | p[2] | p[3]);
    // The arena's own bookkeeping must not disturb the alignment that malloc would give, or
    // callers could not store just any type.
    EXPECT_EQ(0u, (uintptr_t)p % alignof(max_align_t));
    // Detach forgets without freeing: ownership moved to `keep`.
    struct gc_arena keep = gc;
    // The struct copy shares the entries with gc. Without the detach TearDown would free them a
    // second time.
    gc_detach(&gc);
    EXPECT_EQ(nullptr, gc.list);
    gc_free(&keep);
}

TEST_F(BufferTest, ArenaTransfer)
{
    struct gc_arena src = gc_new();
    gc_transfer(&gc, &src); // empty source: nothing moves
    EXPECT_EQ(nullptr, gc.list);
    // A null arena on either side is accepted and moves nothing.
    gc_transfer(nullptr, &src);
    gc_transfer(&gc, nullptr);

    gc_malloc(8, false, &gc);
    gc_malloc(8, false, &src);
    gc_malloc(8, false, &src);
    // One entry of its own plus two moved ones make three; the source must end up empty so that
    // nothing has two owners.
    gc_transfer(&gc, &src);
    EXPECT_EQ(nullptr, src.list);
    EXPECT_EQ(3, gc_count(&gc));
    gc_free(&src); // frees nothing; the leak checker of the sanitizer build sees the rest freed by TearDown
}

TEST_F(BufferTest, HeapBuffersCloneAndFree)
{
    struct buffer b = alloc_buf(32);
    // Non-zero head room shows that the clone repeats the layout and not just the content.
    ASSERT_TRUE(buf_init(&b, 4));
    ASSERT_TRUE(buf_write(&b, "hello", 5));
    // The clone has its own storage, so both buffers need free_buf.
    struct buffer c = clone_buf(&b);
    EXPECT_NE(b.data, c.data);
    EXPECT_EQ(32, c.capacity);
    EXPECT_EQ(4, c.offset);
    EXPECT_EQ("hello", content(&c));
    free_buf(&b);
    free_buf(&c);
    // Freeing also clears the record, so no stale pointer or length stays behind.
    EXPECT_EQ(nullptr, c.data);
    EXPECT_EQ(0, c.capacity | c.offset | c.len);
    struct buffer none = clear_buf();
    free_buf(&none); // harmless on an empty record
}

TEST_F(BufferTest, ClearAndReset)
{
    struct buffer b = make_buf(&gc, 8, 2);
    ASSERT_TRUE(buf_write(&b, "abc", 3));
    // Clearing wipes the storage as well as the length, and gives up the head room of 2.
    buf_clear(&b);
    EXPECT_EQ(0, b.offset);
    EXPECT_EQ(0, b.len);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(0, b.data[i]);
    // Afterwards the record is undefined, but the arena still owns the bytes and TearDown frees
    // them.
    buf_reset(&b);
    EXPECT_FALSE(buf_defined(&b));
}

TEST_F(BufferTest, InitBounds)
{
    struct buffer b = make_buf(&gc, 8, 0);
    // Valid offsets run from 0 to the capacity inclusive. 8 of 8 is allowed and simply leaves no
    // room to write.
    EXPECT_FALSE(buf_init(&b, -1));
    EXPECT_FALSE(buf_init(&b, 9));
    EXPECT_TRUE(buf_init(&b, 8));
    EXPECT_EQ(0, buf_forward_capacity(&b));
    struct buffer none = clear_buf();
    // Offset 0 alone is not enough; a buffer without storage is refused.
    EXPECT_FALSE(buf_init(&none, 0));
}

TEST_F(BufferTest, SetReadAndWrite)
{
    uint8_t storage[6] = {'x', 'y', 'z', 'w', 'v', 'u'};
    struct buffer r;
    // A read view starts full: the length equals the size at once, and the bytes are used in place
    // rather than copied.
    buf_set_read(&r, storage, 6);
    EXPECT_EQ(6, r.capacity);
    EXPECT_EQ(6, r.len);
    EXPECT_EQ(0, r.offset);
    EXPECT_EQ(storage, r.data);
    struct buffer w;
    // A write view starts empty and puts a NUL into the first byte, so the 'x' in the caller's
    // storage is lost.
    buf_set_write(&w, storage, 6);
    EXPECT_EQ(0, w.len);
    EXPECT_EQ(0, storage[0]);
    buf_set_write(&w, nullptr, 0);
    EXPECT_FALSE(buf_defined(&w));
}

// ---------------------------------------------------------------- views on invalid buffers

TEST_F(BufferTest, InvalidBufferViews)
{
    uint8_t storage[4];
    struct buffer b{4, 0, -1, storage}; // defined but not valid
    EXPECT_TRUE(buf_defined(&b));
    EXPECT_FALSE(buf_valid(&b));
    // Accessors must answer with null or zero here, since a pointer computed from a negative
    // length would be meaningless.
    EXPECT_EQ(nullptr, buf_bptr(&b));
    EXPECT_EQ(0, buf_len(&b));
    EXPECT_EQ(0, buf_forward_capacity(&b));
    EXPECT_EQ(0, buf_forward_capacity_total(&b));
    // Even a request for zero bytes fails, so a caller cannot take success for a usable window.
    EXPECT_FALSE(buf_safe(&b, 0));
    EXPECT_FALSE(buf_safe_bidir(&b, 0));
    EXPECT_EQ(nullptr, buf_write_alloc(&b, 0));
    EXPECT_EQ(nullptr, buf_prepend(&b, 0));
    EXPECT_FALSE(buf_advance(&b, 0));
    EXPECT_EQ(nullptr, buf_blast(&b));
}

// ---------------------------------------------------------------- moving the window

TEST_F(BufferTest, PrependEdges)
{
    struct buffer b = make_buf(&gc, 16, 4);
    ASSERT_TRUE(buf_write(&b, "xy", 2));
    // Head room is 4, so 5 bytes do not fit, and the failed call must leave offset and length as
    // they were.
    EXPECT_EQ(nullptr, buf_prepend(&b, 5));
    EXPECT_EQ(4, b.offset);
    EXPECT_EQ(2, b.len);
    EXPECT_EQ(nullptr, buf_prepend(&b, -1));
    // Using all 4 bytes of head room moves the offset from 4 to 0 and raises the length from 2 to
    // 6.
    EXPECT_TRUE(buf_write_prepend(&b, "abcd", 4));
    EXPECT_EQ(0, b.offset);
    EXPECT_EQ("abcdxy", content(&b));
    EXPECT_FALSE(buf_write_prepend(&b, "z", 1));
    // With no head room left a zero-byte prepend still succeeds and returns the current start of
    // the content.
    EXPECT_EQ(b.data, buf_prepend(&b, 0));
}

TEST_F(BufferTest, AdvanceEdges)
{
    struct buffer b = make_buf(&gc, 16, 2);
    ASSERT_TRUE(buf_write(&b, "abcde", 5));
    // The window holds 5 bytes, so advancing by 6 is refused as a whole instead of being cut to 5.
    EXPECT_FALSE(buf_advance(&b, 6));
    EXPECT_FALSE(buf_advance(&b, -1));
    EXPECT_EQ(2, b.offset);
    EXPECT_EQ(5, b.len);
    // Consuming everything is allowed. No byte moves: the offset goes from 2 to 7 while the length
    // falls to 0.
    EXPECT_TRUE(buf_advance(&b, 5));
    EXPECT_EQ(0, b.len);
    EXPECT_EQ(7, b.offset);
}

TEST_F(BufferTest, ReadShortBuffers)
{
    struct buffer b = make_buf(&gc, 8, 0);
    ASSERT_TRUE(buf_write_u8(&b, 0xAB));
    // A failed read consumes nothing, so the single byte is still there for buf_read_u8 below. The
    // result -1 lies outside the 16-bit range and cannot be mistaken for data.
    EXPECT_EQ(-1, buf_read_u16(&b));
    EXPECT_EQ(1, b.len);
    bool good = true;
    // Every 32-bit value is valid data, so the zero returned on failure is ambiguous and only the
    // flag tells.
    EXPECT_EQ(0u, buf_read_u32(&b, &good));
    EXPECT_FALSE(good);
    EXPECT_EQ(0u, buf_read_u32(&b, nullptr)); // no flag to touch
    EXPECT_EQ(1, b.len);
    EXPECT_EQ(0xAB, buf_read_u8(&b));
    EXPECT_EQ(-1, buf_read_u8(&b));
    uint8_t out[2];
    EXPECT_FALSE(buf_read(&b, out, 1));
    EXPECT_EQ(nullptr, buf_read_alloc(&b, -1));
}

TEST_F(BufferTest, NetworkOrderRoundTrip)
{
    struct buffer b = make_buf(&gc, 16, 0);
    ASSERT_TRUE(buf_write_u8(&b, 0x1FF)); // low byte only
    ASSERT_TRUE(buf_write_u16(&b, 0x12345)); // low 16 bits only
    ASSERT_TRUE(buf_write_u32(&b, 0xDEADBEEF));
    // Most significant byte first: 0x1FF leaves FF, 0x12345 leaves 23 45, then the four bytes of
    // the last value.
    const uint8_t expect[] = {0xFF, 0x23, 0x45, 0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(7, BLEN(&b));
    EXPECT_EQ(0, memcmp(expect, BPTR(&b), 7));
    EXPECT_EQ(0xFF, buf_read_u8(&b));
    EXPECT_EQ(0x2345, buf_read_u16(&b));
    // Starts false so that the check below proves the successful read sets it.
    bool good = false;
    EXPECT_EQ(0xDEADBEEFu, buf_read_u32(&b, &good));
    EXPECT_TRUE(good);
    EXPECT_EQ(0, BLEN(&b));
}

TEST_F(BufferTest, WriteAllocAndSafe)
{
    // Capacity 4 less head room 1 leaves exactly the three bytes written next.
    struct buffer b = make_buf(&gc, 4, 1);
    ASSERT_TRUE(buf_write(&b, "abc", 3));
    EXPECT_EQ(0, buf_forward_capacity(&b));
    EXPECT_EQ(BEND(&b), buf_write_alloc(&b, 0)); // full buffer, zero bytes: fine
    EXPECT_EQ(nullptr, buf_write_alloc(&b, 1));
    EXPECT_FALSE(buf_write(&b, "d", 1));
    EXPECT_FALSE(buf_safe(&b, -1));
    // The size limit itself is refused, not just values above it.
    EXPECT_FALSE(buf_safe(&b, BUF_SIZE_MAX));
    EXPECT_EQ(3, BLEN(&b));
    // The total counts from the start of the content, 4 - 1 = 3, whether or not those bytes are
    // already used.
    EXPECT_EQ(3, buf_forward_capacity_total(&b));
    EXPECT_EQ('c', *buf_blast(&b));
}

TEST_F(BufferTest, IncLenBounds)
{
    struct buffer b = make_buf(&gc, 8, 2);
    ASSERT_TRUE(buf_write(&b, "abcd", 4));
    // The length is 4, so taking back 5 would make it negative.
    EXPECT_FALSE(buf_inc_len(&b, -5));
    EXPECT_FALSE(buf_inc_len(&b, 3)); // 2 + 4 + 3 > 8
    // 2 + 4 + 2 reaches the capacity of 8 exactly, the largest growth that is allowed.
    EXPECT_TRUE(buf_inc_len(&b, 2));
    EXPECT_EQ(6, b.len);
    EXPECT_FALSE(buf_inc_len(&b, -7));
    EXPECT_TRUE(buf_inc_len(&b, -6));
    EXPECT_EQ(0, b.len);
    // The size limit holds for negative amounts as well.
    EXPECT_FALSE(buf_safe_bidir(&b, -BUF_SIZE_MAX));
}

TEST_F(BufferTest, SubBuffers)
{
    struct buffer parent = make_buf(&gc, 16, 4);
    ASSERT_TRUE(buf_write(&parent, "mid", 3));
    // With true the claim comes out of the head room: the parent now starts at offset 0 with
    // length 7, and head is an empty view of its first 4 bytes.
    struct buffer head = buf_sub(&parent, 4, true);
    ASSERT_TRUE(buf_defined(&head));
    EXPECT_EQ(4, head.capacity);
    EXPECT_EQ(0, head.len);
    EXPECT_TRUE(buf_write(&head, "HEAD", 4));
    EXPECT_FALSE(buf_write(&head, "x", 1)); // the view is bounded by its claim
    // With false the claim is appended, which brings the parent to 9 bytes.
    struct buffer tail = buf_sub(&parent, 2, false);
    ASSERT_TRUE(buf_defined(&tail));
    EXPECT_TRUE(buf_write(&tail, "TL", 2));
    // The views write straight into the parent's storage, so the parts appear in place whatever
    // order they are filled in.
    EXPECT_EQ("HEADmidTL", content(&parent));
    // The head room was used up by the first claim. A failed claim returns an all-zero record,
    // which buf_defined detects.
    struct buffer fail = buf_sub(&parent, 1, true);
    EXPECT_FALSE(buf_defined(&fail));
    EXPECT_EQ(0, fail.capacity | fail.offset | fail.len);
    // 16 - 9 leaves 7 bytes at the end, one too few.
    fail = buf_sub(&parent, 8, false);
    EXPECT_FALSE(buf_defined(&fail));
    // Neither failed claim has changed the parent.
    EXPECT_EQ(9, BLEN(&parent));
}

TEST_F(BufferTest, Assign)
{
    struct buffer src = make_buf(&gc, 16, 3);
    ASSERT_TRUE(buf_write(&src, "payload", 7));
    struct buffer dst = make_buf(&gc, 10, 0);
    ASSERT_TRUE(buf_write(&dst, "old", 3));
    // Assignment replaces the old content and takes over the source's offset, so 3 + 7 = 10 fits
    // this capacity exactly.
    EXPECT_TRUE(buf_assign(&dst, &src));
    EXPECT_EQ(3, dst.offset);
    EXPECT_EQ("payload", content(&dst));
    struct buffer small = make_buf(&gc, 9, 0);
    EXPECT_FALSE(buf_assign(&small, &src)); // 3 + 7 > 9
    struct buffer tiny = make_buf(&gc, 2, 0);
    EXPECT_FALSE(buf_assign(&tiny, &src)); // head room beyond the storage
}

// ---------------------------------------------------------------- copies

TEST_F(BufferTest, CopyN)
{
    struct buffer src = make_buf(&gc, 16, 0);
    ASSERT_TRUE(buf_write(&src, "abcdef", 6));
    struct buffer dst = make_buf(&gc, 3, 0);
    EXPECT_FALSE(buf_copy_n(&dst, &src, 7)); // source too short: nothing consumed
    EXPECT_EQ(6, BLEN(&src));
    // Copied bytes are taken off the front of the source, unlike with buf_copy.
    EXPECT_TRUE(buf_copy_n(&dst, &src, 2));
    EXPECT_EQ("ab", content(&dst));
    EXPECT_EQ("cdef", content(&src));
    EXPECT_FALSE(buf_copy_n(&dst, &src, 2)); // no room: the bytes are consumed and lost
    EXPECT_EQ("ef", content(&src));
    EXPECT_EQ("ab", content(&dst));
}

TEST_F(BufferTest, CopyRangeTable)
{
    using namespace std::string_literals;
    struct Case {
        // Indexes count from the start of the content, not of the storage.
        int dest_index, src_index, n;
        bool ok;
        std::string result; // destination content afterwards
    };
    const Case cases[] = {
        {0, 0, 3, true, "abcXY"s},       // overwrite inside the content
        {5, 1, 2, true, "ABCXYbc"s},     // append at the end
        {6, 0, 2, true, "ABCXY\0ab"s},   // beyond the end: the gap keeps its byte
        {8, 0, 0, true, "ABCXY\0\0\0"s}, // zero bytes at the end of storage still raise len
        {-1, 0, 1, false, "ABCXY"s},
        {0, -1, 1, false, "ABCXY"s},
        {0, 0, -1, false, "ABCXY"s},
        {0, 4, 3, false, "ABCXY"s}, // source index + n > source len
        {6, 0, 3, false, "ABCXY"s}, // offset + index + n > capacity
    };
    for (const Case &c : cases) {
        struct buffer src = make_buf(&gc, 8, 0);
        ASSERT_TRUE(buf_write(&src, "abcdef", 6));
        // Capacity 10 with head room 2 leaves 8 content bytes: index 6 takes two more bytes, but
        // not three.
        struct buffer dst = make_buf(&gc, 10, 2);
        ASSERT_TRUE(buf_write(&dst, "ABCXY", 5));
        // The rows have no names, so a failure prints the arguments that identify the row.
        SCOPED_TRACE(testing::Message() << "dest_index=" << c.dest_index << " src_index=" << c.src_index
                                        << " n=" << c.n);
        EXPECT_EQ(c.ok, buf_copy_range(&dst, c.dest_index, &src, c.src_index, c.n));
        EXPECT_EQ(c.result, content(&dst));
        EXPECT_EQ("abcdef", content(&src));
    }
    // Source and destination in one storage block, overlapping.
    struct buffer one = make_buf(&gc, 10, 0);
    ASSERT_TRUE(buf_write(&one, "abcdef", 6));
    // Copies "abcd" two places forward over itself. A plain byte by byte copy from the front would
    // reread what it had just written and give "ababab".
    EXPECT_TRUE(buf_copy_range(&one, 2, &one, 0, 4));
    EXPECT_EQ("ababcd", content(&one));
}

TEST_F(BufferTest, CopyExcess)
{
    struct buffer src = make_buf(&gc, 16, 0);
    ASSERT_TRUE(buf_write(&src, "headtail", 8));
    struct buffer dst = make_buf(&gc, 16, 0);
    EXPECT_FALSE(buf_copy_excess(&dst, &src, -1));
    EXPECT_TRUE(buf_copy_excess(&dst, &src, 8)); // nothing beyond
    EXPECT_EQ(0, BLEN(&dst));
    // The first 4 bytes stay in the source, and only what lies beyond them is cut off and appended
    // to the destination.
    EXPECT_TRUE(buf_copy_excess(&dst, &src, 4));
    EXPECT_EQ("head", content(&src));
    EXPECT_EQ("tail", content(&dst));
    struct buffer full = make_buf(&gc, 2, 0);
    // The source is now "headmore", so the cut at 4 yields four bytes for a destination of two.
    ASSERT_TRUE(buf_write(&src, "more", 4));
    EXPECT_FALSE(buf_copy_excess(&full, &src, 4)); // the cut stands even when the append fails
    EXPECT_EQ("head", content(&src));
    EXPECT_EQ(0, BLEN(&full));
}

TEST_F(BufferTest, CopyAndMatch)
{
    struct buffer src = make_buf(&gc, 8, 0);
    ASSERT_TRUE(buf_write(&src, "abc", 3));
    struct buffer dst = make_buf(&gc, 5, 0);
    EXPECT_TRUE(buf_copy(&dst, &src));
    // The first copy used 3 of 5 bytes, so a second one does not fit and is refused as a whole.
    EXPECT_FALSE(buf_copy(&dst, &src));
    EXPECT_EQ("abc", content(&src));
    EXPECT_TRUE(buf_string_match(&src, "abc", 3));
    // The full match compares lengths too, so a mere prefix counts only with the head variant
    // below.
    EXPECT_FALSE(buf_string_match(&src, "ab", 2));
    EXPECT_TRUE(buf_string_match_head(&src, "ab", 2));
    EXPECT_FALSE(buf_string_match_head(&src, "abcd", 4));
    EXPECT_FALSE(buf_string_match_head(&src, "a", -1));
    EXPECT_TRUE(buf_string_match_head_str(&src, "abc"));
    // A mismatch must not advance, or the successful comparison with "ab" after it would fail.
    EXPECT_FALSE(buf_string_compare_advance(&src, "b"));
    EXPECT_TRUE(buf_string_compare_advance(&src, "ab"));
    EXPECT_EQ("c", content(&src));
}

// ---------------------------------------------------------------- formatted text

TEST_F(BufferTest, PrintfTruncation)
{
    struct buffer b = alloc_buf_gc(8, &gc);
    // Seven characters and the NUL fill the 8 bytes. The call reports failure but keeps the part
    // that fitted, and the length leaves out the NUL.
    EXPECT_FALSE(buf_printf(&b, "%s", "abcdefghij"));
    EXPECT_EQ(7, BLEN(&b));
    EXPECT_STREQ("abcdefg", BSTR(&b));
    EXPECT_EQ(1, buf_forward_capacity(&b)); // only the NUL is left
    EXPECT_FALSE(buf_printf(&b, "x"));
    EXPECT_EQ(7, BLEN(&b));
    EXPECT_STREQ("abcdefg", BSTR(&b));
}

TEST_F(BufferTest, PrintfPiecesAndExactFit)
{
    struct buffer b = alloc_buf_gc(8, &gc);
    EXPECT_TRUE(buf_printf(&b, "%d", 123));
    EXPECT_TRUE(buf_printf(&b, "-%s", "abc"));
    EXPECT_STREQ("123-abc", BSTR(&b)); // 7 characters and the NUL fill 8 bytes
    EXPECT_EQ(7, BLEN(&b));
    EXPECT_TRUE(buf_printf(&b, "%s", "")); // an empty text still fits
    EXPECT_FALSE(buf_printf(&b, "x"));
    struct buffer full = alloc_buf_gc(4, &gc);
    // Claims all four bytes, which leaves no room even for the NUL of an empty text.
    ASSERT_NE(nullptr, buf_write_alloc(&full, 4));
    EXPECT_FALSE(buf_printf(&full, "%s", ""));
    struct buffer none = clear_buf();
    EXPECT_FALSE(buf_printf(&none, "x"));
}

TEST_F(BufferTest, PrintfWithHeadRoom)
{
    struct buffer b = make_buf(&gc, 10, 6);
    // Head room 6 of 10 leaves four bytes, so three letters fit and the NUL lands in the last
    // storage byte.
    EXPECT_FALSE(buf_printf(&b, "hello"));
    EXPECT_STREQ("hel", BSTR(&b));
    EXPECT_EQ(3, BLEN(&b));
    EXPECT_EQ(0, b.data[9]);
}

TEST_F(BufferTest, Snprintf)
{
    char s[8];
    memset(s, 'Z', sizeof(s));
    // The result is the length the whole text would need, 6, although only three characters and
    // the NUL are stored.
    EXPECT_EQ(6, corvane_snprintf(s, 4, "%s", "abcdef"));
    EXPECT_STREQ("abc", s);
    EXPECT_EQ('Z', s[4]);
    memset(s, 'Z', sizeof(s));
    // With size 0 nothing is written and the result is 0, whereas the standard snprintf would
    // return 6 here.
    EXPECT_EQ(0, corvane_snprintf(s, 0, "%s", "abcdef"));
    EXPECT_EQ('Z', s[0]);
    EXPECT_EQ(3, corvane_snprintf(s, sizeof(s), "%d", 42 * 10));
    EXPECT_STREQ("420", s);
}

// ---------------------------------------------------------------- integer helpers

TEST(IntegerTest, Helpers)
{
    EXPECT_EQ(5, max_int(5, -3));
    EXPECT_EQ(-3, min_int(5, -3));
    // The first row has its bounds reversed and fixes the order of the checks: 5 is below the
    // lower bound 10, so 10 wins although the upper bound is 1.
    struct {
        int x, min, max, expect;
    } constrain[] = {{5, 10, 1, 10}, {0, 1, 9, 1}, {10, 1, 9, 9}, {4, 1, 9, 4}, {-5, -5, -5, -5}};
    for (const auto &c : constrain)
        EXPECT_EQ(c.expect, constrain_int(c.x, c.min, c.max)) << c.x << " " << c.min << " " << c.max;
    // The difference is wrapped to the shorter way round: 0 - 3 = -3 becomes 1 modulo 4. Exactly
    // half the modulus keeps its sign, giving 2 one way and -2 the other.
    struct {
        int x, y, mod, expect;
    } sub[] = {{0, 3, 4, 1}, {3, 0, 4, -1}, {2, 0, 4, 2}, {0, 2, 4, -2}, {1, 1, 4, 0}, {255, 0, 256, -1}};
    for (const auto &c : sub)
        EXPECT_EQ(c.expect, modulo_subtract(c.x, c.y, c.mod)) << c.x << " " << c.y << " " << c.mod;
    // The second operand may be negative or as large as the modulus: 3 - 4 = -1 wraps to 3, and 0
    // + 4 wraps to 0.
    struct {
        int x, y, mod, expect;
    } add[] = {{3, 2, 4, 1}, {0, -1, 4, 3}, {0, 4, 4, 0}, {3, -4, 4, 3}, {1, 1, 4, 2}};
    for (const auto &c : add)
        EXPECT_EQ(c.expect, modulo_add(c.x, c.y, c.mod)) << c.x << " " << c.y << " " << c.mod;
    EXPECT_EQ(3, index_verify(3, 4, "x.cpp", 1));
    EXPECT_EQ(0xFFFFFFFFull, array_mult_safe(0xFFFFFFFFull, 1, 0));
    // 8 * 536870911 + 7 is 4294967295, the largest total accepted; ArrayAndIndexChecks goes one
    // beyond it.
    EXPECT_EQ(4294967295ull, array_mult_safe(8, 536870911, 7));
    // Descriptor 0 is a valid one; of the two values tried only -1 means undefined.
    EXPECT_TRUE(socket_defined(0));
    EXPECT_FALSE(socket_defined(-1));
}

// ---------------------------------------------------------------- fatal exits

// Fatal lines go to standard error only after errors_to_stderr; the child also
// sends its standard output there so that "Exiting" is seen too.
static void to_stderr()
{
    error_reset();
    set_suppress_timestamps(true);
    errors_to_stderr();
    dup2(2, 1);
}

TEST(BufferDeathTest, SizeLimits)
{
    struct gc_arena gc = gc_new();
    // The comma expression redirects the output inside the child before the failing call. The
    // anchors demand that the child prints these two lines and nothing else.
    EXPECT_EXIT((to_stderr(), alloc_buf_gc(1000000, &gc)), testing::ExitedWithCode(1),
                "^fatal buffer size error, size=1000000\nExiting\n$");
    // -1 converts to the largest size_t, which is the number the message shows.
    EXPECT_EXIT((to_stderr(), alloc_buf((size_t)-1)), testing::ExitedWithCode(1),
                "fatal buffer size error, size=18446744073709551615\n");
    uint8_t s[4];
    struct buffer b;
    // The size is a signed int here. It is widened before the check, so -1 is reported as the same
    // huge number.
    EXPECT_EXIT((to_stderr(), buf_set_read(&b, s, -1)), testing::ExitedWithCode(1),
                "fatal buffer size error, size=18446744073709551615\n");
    EXPECT_EXIT((to_stderr(), buf_set_write(&b, s, 1000000)), testing::ExitedWithCode(1),
                "fatal buffer size error, size=1000000\n");
    // Only one byte really exists behind the pointer, so the size has to be rejected before
    // anything is copied.
    EXPECT_EXIT(
        {
            to_stderr();
            struct buffer_list *bl = buffer_list_new(0);
            static uint8_t big[1];
            buffer_list_push_data(bl, big, 1000000);
        },
        testing::ExitedWithCode(1), "fatal buffer size error, size=1000000\n");
}

TEST(BufferDeathTest, ArrayAndIndexChecks)
{
    // 8 * 536870912 is 4294967296, one more than a 32-bit size can hold.
    EXPECT_EXIT((to_stderr(), array_mult_safe(8, 536870912, 0)), testing::ExitedWithCode(1),
                "^attemped allocation of excessively large array\nExiting\n$");
    // The extra amount is checked as well, although the product is just 1.
    EXPECT_EXIT((to_stderr(), array_mult_safe(1, 1, 0x100000000ull)), testing::ExitedWithCode(1),
                "attemped allocation of excessively large array\n");
    // The product is 0, so a check of the total alone would let this factor through.
    EXPECT_EXIT((to_stderr(), array_mult_safe(0x100000000ull, 0, 0)), testing::ExitedWithCode(1),
                "attemped allocation of excessively large array\n");
    EXPECT_EXIT((to_stderr(), index_verify(4, 4, "ring.cpp", 77)), testing::ExitedWithCode(1),
                "^Assertion Failed: Array index=4 out of bounds for array size=4 in ring.cpp:77\nExiting\n$");
    // INDEX supplies the source file and line itself, so only the stable part of the message is
    // matched.
    EXPECT_EXIT((to_stderr(), INDEX(-1, 4)), testing::ExitedWithCode(1), "Array index=-1 out of bounds");
    // The first operand must already be below the modulus; 4 modulo 4 is not reduced but refused.
    EXPECT_EXIT((to_stderr(), modulo_add(4, 0, 4)), testing::ExitedWithCode(1), "^Assertion failed at integer.h:[0-9]+\n");
}

TEST(BufferDeathTest, OutOfMemory)
{
    // Written straight to standard error, no "Exiting": the orderly exit is skipped.
    EXPECT_EXIT((error_reset(), out_of_memory()), testing::ExitedWithCode(1), "^Corvane: Out of Memory\n$");
    EXPECT_EXIT((error_reset(), check_malloc_return(nullptr)), testing::ExitedWithCode(1),
                "^Corvane: Out of Memory\n$");
    int x = 0;
    // This call returns, so it can run in the test process itself instead of a child.
    check_malloc_return(&x); // a real pointer passes
}

// ---------------------------------------------------------------- character classes

TEST(CharClassTest, MatchesThePosixLocaleForEveryByte)
{
    // The C library's classification follows the locale, so the comparison below means something
    // only in the C locale.
    ASSERT_STREQ("C", setlocale(LC_CTYPE, nullptr));
    struct {
        unsigned int flag;
        // The C library function whose answer the class must reproduce.
        int (*oracle)(int);
    } classes[] = {
        {CHR_ALNUM, isalnum}, {CHR_ALPHA, isalpha}, {CHR_CNTRL, iscntrl}, {CHR_DIGIT, isdigit},
        {CHR_PRINT, isprint}, {CHR_PUNCT, ispunct}, {CHR_SPACE, isspace}, {CHR_XDIGIT, isxdigit},
        {CHR_BLANK, isblank},
    };
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(char_class((unsigned char)c, CHR_ANY));
        // An empty mask matches no byte at all.
        EXPECT_FALSE(char_class((unsigned char)c, 0));
        EXPECT_EQ(c == 0, char_class((unsigned char)c, CHR_NUL));
        EXPECT_EQ(c < 0x80, char_class((unsigned char)c, CHR_ASCII));
        // The library functions may return any non-zero value for true, hence the comparison with
        // 0 on that side.
        for (const auto &k : classes)
            EXPECT_EQ(k.oracle(c) != 0, char_class((unsigned char)c, k.flag)) << std::hex << k.flag;
    }
    // Each of these classes must match its own character and none of the other 255.
    const struct {
        unsigned int flag;
        char c;
    } singles[] = {{CHR_NEWLINE, '\n'}, {CHR_CR, '\r'}, {CHR_BACKSLASH, '\\'}, {CHR_UNDERSCORE, '_'},
                   {CHR_DASH, '-'}, {CHR_DOT, '.'}, {CHR_COMMA, ','}, {CHR_COLON, ':'}, {CHR_SLASH, '/'},
                   {CHR_SINGLE_QUOTE, '\''}, {CHR_DOUBLE_QUOTE, '"'}, {CHR_BACKQUOTE, '`'}, {CHR_AT, '@'},
                   {CHR_EQUAL, '='}};
    for (const auto &s : singles)
        for (int c = 0; c < 256; ++c)
            EXPECT_EQ(c == (unsigned char)s.c, char_class((unsigned char)c, s.flag)) << c << " " << s.c;
    // A mask is the union of its classes.
    EXPECT_TRUE(char_class('-', CHR_ALNUM | CHR_DASH));
    EXPECT_TRUE(char_class('a', CHR_ALNUM | CHR_DASH));
    EXPECT_FALSE(char_class('.', CHR_ALNUM | CHR_DASH));
}

TEST(CharClassTest, HighBytesOnlyAny)
{
    // Bits 1 to 25 are set and bit 0 is clear.
    const unsigned int all_but_any = 0x3FFFFFE;
    EXPECT_FALSE(char_class(0xE9, all_but_any));
    EXPECT_FALSE(char_class(0xE9, CHR_PRINT));
    EXPECT_FALSE(char_class(0xE9, CHR_ASCII));
    // A character passes if it is in the first mask and not in the second. 0xE9 is not printable,
    // so the exclusion does not touch it.
    EXPECT_TRUE(char_inc_exc(0xE9, CHR_ANY, CHR_PRINT));
    // Exclusion wins when both masks match.
    EXPECT_FALSE(char_inc_exc('a', CHR_ANY, CHR_ALPHA));
}

TEST(StringModTest, Table)
{
    struct Case {
        const char *in;
        unsigned int inc, exc;
        // A NUL here deletes the rejected character instead of replacing it, so the text gets
        // shorter.
        char replace;
        const char *out;
        // True if no character had to be changed.
        bool clean;
    };
    const Case cases[] = {
        {"a\tb\x01" "c", CHR_PRINT, 0, '_', "a_b_c", false},
        {"a\tb\x01" "c", CHR_PRINT, 0, '\0', "abc", false},
        {"plain text!", CHR_PRINT, 0, '_', "plain text!", true},
        {"", 0, 0, '_', "", true},
        {"us/er@x", CHR_ALNUM | CHR_UNDERSCORE, 0, '_', "us_er_x", false},
        {"a=b", CHR_PRINT, CHR_EQUAL, '\0', "ab", false},
        {"\xE9t\xE9", CHR_PRINT, 0, '?', "?t?", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // string_mod edits in place and a literal may not be written to, so each row works on a
        // copy that includes the NUL.
        std::vector<char> s(c.in, c.in + strlen(c.in) + 1);
        EXPECT_EQ(c.clean, string_mod(s.data(), c.inc, c.exc, c.replace));
        EXPECT_STREQ(c.out, s.data());
        std::string copy(c.in);
        // The pure check must agree with the editing function on whether the input was acceptable.
        EXPECT_EQ(c.clean, string_class(copy.c_str(), c.inc, c.exc) || !*c.in);
    }
    struct gc_arena gc = gc_new();
    const char *orig = "x\ny";
    // The const variant returns its result in arena memory and leaves the original as it was.
    EXPECT_STREQ("x.y", string_mod_const(orig, CHR_PRINT, 0, '.', &gc));
    EXPECT_STREQ("x\ny", orig);
    EXPECT_EQ(nullptr, string_mod_const(nullptr, CHR_PRINT, 0, '.', &gc));
    gc_free(&gc);
    EXPECT_TRUE(string_class("", 0, CHR_ANY));
}

TEST(StringModDeathTest, Assertions)
{
    EXPECT_EXIT((to_stderr(), string_class(nullptr, CHR_ANY, 0)), testing::ExitedWithCode(1),
                "^Assertion failed at buffer.cpp:[0-9]+\nExiting\n$");
    EXPECT_EXIT((to_stderr(), string_mod(nullptr, CHR_ANY, 0, 0)), testing::ExitedWithCode(1),
                "Assertion failed at buffer.cpp");
    char s[] = "aa";
    // Searching for NUL would make the terminator itself a match, so it is refused.
    EXPECT_EXIT((to_stderr(), string_replace_leading(s, '\0', 'x')), testing::ExitedWithCode(1),
                "Assertion failed at buffer.cpp");
    char line[4];
    struct buffer b = clear_buf();
    // A line size of 0 has no room even for the NUL.
    EXPECT_EXIT((to_stderr(), buf_parse(&b, '\n', line, 0)), testing::ExitedWithCode(1),
                "Assertion failed at buffer.cpp");
}

// ---------------------------------------------------------------- string helpers

TEST(StringTest, SmallHelpers)
{
    struct gc_arena gc = gc_new();
    char *s = string_alloc("secret", &gc);
    EXPECT_STREQ("secret", s);
    // All six letters must be wiped, not just the first; the loop also covers the terminator.
    string_clear(s);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(0, s[i]);
    string_clear(nullptr);
    EXPECT_EQ(nullptr, string_alloc(nullptr, &gc));
    // A null arena means plain heap memory, which the caller has to free.
    char *heap = string_alloc("heap", nullptr);
    EXPECT_STREQ("heap", heap);
    free(heap);

    struct buffer b = string_alloc_buf("text", &gc);
    // The capacity counts the NUL and the length does not.
    EXPECT_EQ(5, b.capacity);
    EXPECT_EQ(4, b.len);
    EXPECT_EQ(0, b.offset);
    EXPECT_EQ(0, b.data[4]);

    const char *arr[] = {"a", "b", "c", nullptr};
    EXPECT_EQ(3, string_array_len(arr));
    EXPECT_EQ(0, string_array_len(nullptr));
    EXPECT_STREQ("[NULL]", np(nullptr));
    EXPECT_STREQ("x", np("x"));
    EXPECT_STREQ("x \t", skip_leading_whitespace(" \t x \t"));
    EXPECT_TRUE(has_digit("ab3"));
    EXPECT_FALSE(has_digit("abc"));

    char t[] = "line\r\n\r\n";
    // All trailing line-end characters go, not just one pair.
    chomp(t);
    EXPECT_STREQ("line", t);
    char u[] = "xxx";
    rm_trailing_chars(u, "x");
    EXPECT_STREQ("", u);
    char v[] = "000120";
    string_replace_leading(v, '0', ' ');
    // Replacement stops at the first other character, so the final zero stays.
    EXPECT_STREQ("   120", v);

    char d[6];
    memset(d, 'Z', sizeof(d));
    // The size includes the NUL: 4 keeps three letters and leaves the bytes from index 4 on alone.
    strncpynt(d, "abcdefgh", 4);
    EXPECT_STREQ("abc", d);
    EXPECT_EQ('Z', d[4]);
    strncpynt(d, "ab", 6);
    EXPECT_EQ(0, memcmp("ab\0\0\0\0", d, 6)); // the rest filled with NUL
    // Size 0 writes nothing, not even a NUL, so the earlier 'a' survives.
    strncpynt(d, "q", 0);
    EXPECT_EQ('a', d[0]);
    gc_free(&gc);
}

TEST(StringTest, BufferText)
{
    struct gc_arena gc = gc_new();
    struct buffer b = make_buf(&gc, 8, 0);
    ASSERT_TRUE(buf_write(&b, "ab\r\n\0", 5));
    // The NUL was part of the length before and is again afterwards: "ab" and the terminator make
    // 3.
    buf_chomp(&b);
    EXPECT_EQ(3, BLEN(&b));
    EXPECT_EQ(0, memcmp("ab\0", BPTR(&b), 3));

    struct buffer full = make_buf(&gc, 3, 0);
    ASSERT_TRUE(buf_write(&full, "abc", 3));
    buf_null_terminate(&full); // no room: the last byte gives way
    EXPECT_EQ(3, BLEN(&full));
    EXPECT_EQ(0, memcmp("ab\0", BPTR(&full), 3));
    buf_null_terminate(&full); // already terminated
    EXPECT_EQ(3, BLEN(&full));
    struct buffer empty = alloc_buf_gc(0, &gc);
    // With no storage there is no last byte to give way, so the call does nothing.
    buf_null_terminate(&empty);
    EXPECT_EQ(0, BLEN(&empty));

    struct buffer r = make_buf(&gc, 8, 0);
    ASSERT_TRUE(buf_write(&r, "ab,", 3));
    // The last byte goes only if it equals the given character.
    buf_rmtail(&r, 'x');
    EXPECT_EQ(3, BLEN(&r));
    buf_rmtail(&r, ',');
    EXPECT_EQ(2, BLEN(&r));
    EXPECT_EQ(0, r.data[2]);
    // The count includes the delimiter, so 'a' at position 0 gives 1. Nothing is consumed, as the
    // length check at the end shows.
    EXPECT_EQ(1, buf_substring_len(&r, 'a'));
    EXPECT_EQ(2, buf_substring_len(&r, 'b'));
    EXPECT_EQ(-1, buf_substring_len(&r, ','));
    EXPECT_EQ(2, BLEN(&r));
    gc_free(&gc);
}

TEST(StringTest, ParseLines)
{
    using namespace std::string_literals;
    struct Case {
        std::string input;
        int size;
        std::vector<std::string> lines; // every line returned with true
    };
    const Case cases[] = {
        {"one\ntwo\n"s, 16, {"one", "two"}},
        {"one\ntwo"s, 16, {"one", "two"}},
        {"one\n\ntwo\n"s, 16, {"one", "", "two"}},
        {"abcdef\n"s, 4, {"abc", "f"}}, // d is overwritten by the NUL, e dropped
        {"ab\0cd"s, 16, {"ab", "cd"}},  // a NUL ends the line like the delimiter
        {""s, 16, {}},
        {"\n"s, 16, {""}},
        {"x"s, 1, {}},                  // room for the NUL only: the byte is cut
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        struct buffer b;
        // The buffer views the row's own string, so parsing moves a window over it and copies no
        // input.
        buf_set_read(&b, (const uint8_t *)c.input.data(), (int)c.input.size());
        std::vector<std::string> got;
        char line[16];
        // Filled with a visible letter so that the empty line expected after the loop must come
        // from buf_parse.
        memset(line, 'Q', sizeof(line));
        // The call that finds no more input returns false and leaves an empty line. A last line
        // without a delimiter is still returned with true.
        while (buf_parse(&b, '\n', line, c.size))
            got.emplace_back(line);
        EXPECT_EQ(c.lines, got);
        EXPECT_STREQ("", line);
        EXPECT_EQ(0, BLEN(&b));
    }
}

TEST(StringTest, WriteStringFile)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    struct gc_arena gc = gc_new();
    struct buffer b = alloc_buf_gc(16, &gc);
    buf_printf(&b, "pid %d\n", 42);
    buf_write_string_file(&b, "pipe", fds[1]);
    char got[16] = {};
    // "pid 42" and the newline are 7 bytes: the content is written without its NUL.
    EXPECT_EQ(7, read(fds[0], got, sizeof(got)));
    EXPECT_STREQ("pid 42\n", got);
    // With the reading end closed, the next write to the pipe fails.
    close(fds[0]);
    // SIGPIPE is ignored in the child because its default action would kill the process before the
    // write error could be reported.
    EXPECT_EXIT((to_stderr(), signal(SIGPIPE, SIG_IGN), buf_write_string_file(&b, "closed.pid", fds[1])),
                testing::ExitedWithCode(1), "^Write error on file 'closed.pid': Broken pipe \\(errno=32\\)\nExiting\n$");
    close(fds[1]);
    gc_free(&gc);
}

TEST(StringTest, HexAndArgv)
{
    struct gc_arena gc = gc_new();
    uint8_t nine[9];
    for (int i = 0; i < 9; ++i)
        nine[i] = (uint8_t)(i + 1);
    EXPECT_STREQ("01020304 05060708 09", format_hex(nine, 9, 0, &gc));
    uint8_t bytes[32];
    for (int i = 0; i < 32; ++i)
        bytes[i] = (uint8_t)(0xA0 + i);
    const char *cut = format_hex_ex(bytes, 32, 40, 0, nullptr, &gc);
    // The limit of 40 includes the NUL: 15 bytes give 30 digits, and the marker adds 9 characters.
    EXPECT_EQ(39u, strlen(cut));
    EXPECT_STREQ("a0a1a2a3a4a5a6a7a8a9aaabacadae[more...]", cut);
    // A separator goes between groups of 2 bytes, and a limit of 0 does not cut the output.
    EXPECT_STREQ("a0a1:a2a3", format_hex_ex(bytes, 4, 0, 2, ":", &gc));
    EXPECT_STREQ("", format_hex(bytes, 0, 0, &gc));
    // The last digit fitting exactly still marks truncation.
    EXPECT_STREQ("a0a1a2[more...]", format_hex_ex(bytes, 16, 16, 0, nullptr, &gc));

    const char *argv[] = {"/sbin/ip", "link", "up", nullptr};
    EXPECT_STREQ("[/sbin/ip] [link] [up]", print_argv(argv, &gc, ARGV_PRINT_BRACKET));
    EXPECT_STREQ("/sbin/ip link up", print_argv(argv, &gc, 0));
    std::string longarg(300, 'x');
    const char *longv[] = {longarg.c_str(), nullptr};
    // The 300 characters are cut without a marker to what fits in 256 bytes with the NUL.
    EXPECT_EQ(255u, strlen(print_argv(longv, &gc, 0)));

    struct buffer b = alloc_buf_gc(8, &gc);
    buf_catrunc(&b, "[+]"); // room left: no marker
    EXPECT_STREQ("", BSTR(&b));
    buf_printf(&b, "abcdefghijk");
    // The buffer holds "abcdefg" and has room only for its NUL, so the marker overwrites the last
    // three characters.
    buf_catrunc(&b, "[+]");
    EXPECT_STREQ("abcd[+]", BSTR(&b));
    EXPECT_EQ(7, BLEN(&b));
    struct buffer small = alloc_buf_gc(4, &gc);
    buf_printf(&small, "abcdef");
    buf_catrunc(&small, "[+]"); // marker and NUL would fill the whole storage: left out
    EXPECT_STREQ("abc", BSTR(&small));
    gc_free(&gc);
}

// ---------------------------------------------------------------- buffer lists

namespace {
// Lists the entry lengths in order, which shows where entries were merged, split or dropped.
std::vector<int> entry_lens(const struct buffer_list *bl)
{
    std::vector<int> v;
    for (const struct buffer_entry *e = bl->head; e; e = e->next)
        v.push_back(e->buf.len);
    return v;
}

// Head and tail are null together, the tail has no successor, and the size equals the number of
// entries reachable from the head. It is called after pushes, resets and merges, where one of the
// three could be forgotten.
void check_invariants(const struct buffer_list *bl)
{
    EXPECT_EQ(bl->head == nullptr, bl->tail == nullptr);
    if (bl->tail) {
        EXPECT_EQ(nullptr, bl->tail->next);
    }
    EXPECT_EQ((size_t)bl->size, entry_lens(bl).size());
}
} // namespace

TEST(BufferListTest, PushPeekPop)
{
    struct buffer_list *bl = buffer_list_new(0);
    EXPECT_FALSE(buffer_list_defined(bl));
    EXPECT_EQ(nullptr, buffer_list_peek(bl));
    // An empty string makes a real entry whose single byte of storage holds the NUL.
    buffer_list_push(bl, "");
    EXPECT_TRUE(buffer_list_defined(bl));
    struct buffer *b = buffer_list_peek(bl);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, b->len);
    EXPECT_EQ(1, b->capacity);
    EXPECT_EQ(0, b->data[0]);
    buffer_list_push(bl, "second");
    // Pushing null adds nothing, so the size below is 2.
    buffer_list_push(bl, nullptr);
    EXPECT_EQ(2, bl->size);
    check_invariants(bl);
    buffer_list_pop(bl);
    // The peeked buffer belongs to its entry and goes away with the pop, so the pointer has to be
    // fetched again.
    b = buffer_list_peek(bl);
    EXPECT_STREQ("second", BSTR(b));
    EXPECT_EQ(6, b->len);
    buffer_list_pop(bl);
    EXPECT_EQ(nullptr, bl->head);
    // The tail has to be cleared with the head, or the push of "again" below would link to an
    // entry that is gone.
    EXPECT_EQ(nullptr, bl->tail);
    EXPECT_EQ(0, bl->size);
    // Popping an empty list or a null one is harmless.
    buffer_list_pop(bl);
    buffer_list_pop(nullptr);
    EXPECT_EQ(nullptr, buffer_list_peek(nullptr));
    buffer_list_push(bl, "again"); // usable after emptying
    check_invariants(bl);
    buffer_list_free(bl);
    buffer_list_free(nullptr);
}

TEST(BufferListTest, MaxSizeDropsData)
{
    // The limit counts entries, not bytes.
    struct buffer_list *bl = buffer_list_new(2);
    const uint8_t data[] = {1, 2, 3};
    EXPECT_NE(nullptr, buffer_list_push_data(bl, data, 3));
    // An entry without bytes still uses up one of the two places.
    EXPECT_NE(nullptr, buffer_list_push_data(bl, data, 0));
    // A full list drops the new data and returns null; the entries already queued stay.
    EXPECT_EQ(nullptr, buffer_list_push_data(bl, data, 1));
    EXPECT_EQ(nullptr, buffer_list_push_data(bl, nullptr, 1));
    EXPECT_EQ((std::vector<int>{3, 0}), entry_lens(bl));
    buffer_list_reset(bl);
    EXPECT_EQ(0, bl->size);
    check_invariants(bl);
    buffer_list_free(bl);
}

TEST(BufferListTest, Advance)
{
    struct buffer_list *bl = buffer_list_new(0);
    buffer_list_advance(bl, 5); // empty: nothing
    buffer_list_push(bl, "hello");
    buffer_list_push(bl, "world");
    buffer_list_advance(bl, 2);
    EXPECT_STREQ("llo", BSTR(buffer_list_peek(bl)));
    // Using up the first entry removes it, so the next peek sees the following one.
    buffer_list_advance(bl, 3);
    EXPECT_STREQ("world", BSTR(buffer_list_peek(bl)));
    EXPECT_EQ(1, bl->size);
    // Only the 5 bytes of "world" are left, so 6 is an assertion. It fires in the child, so the
    // list here stays intact.
    EXPECT_EXIT((to_stderr(), buffer_list_advance(bl, 6)), testing::ExitedWithCode(1),
                "^Assertion failed at buffer.cpp:[0-9]+\nExiting\n$");
    buffer_list_free(bl);
}

TEST(BufferListTest, AggregateTable)
{
    struct Case {
        std::vector<int> lens;
        // Entries are joined while the total so far is not above this value, so the result may
        // exceed it: 600 is below 1024 and takes the next 600, but 1200 takes no more.
        size_t max;
        std::vector<int> after;
    };
    const Case cases[] = {
        {{600, 600, 600}, 1024, {1200, 600}},
        {{2000}, 1024, {2000}},
        {{0, 0}, 1024, {0}},
        {{2000, 10}, 1024, {2000, 10}}, // first entry already above: nothing merged
        {{10, 20, 30}, 1024, {60}},
        {{1024, 1, 1}, 1024, {1025, 1}},
        {{}, 1024, {}},
    };
    for (const Case &c : cases) {
        struct buffer_list *bl = buffer_list_new(0);
        std::string expect;
        char fill = 'a';
        for (int n : c.lens) {
            // Each entry gets its own letter, so a wrong order would show in the joined text.
            std::string s((size_t)n, fill++);
            expect += s;
            buffer_list_push_data(bl, (const uint8_t *)s.data(), s.size());
        }
        buffer_list_aggregate(bl, c.max);
        EXPECT_EQ(c.after, entry_lens(bl));
        check_invariants(bl);
        std::string got;
        for (const struct buffer_entry *e = bl->head; e; e = e->next)
            got += content(&e->buf);
        EXPECT_EQ(expect, got); // order and bytes kept
        buffer_list_free(bl);
    }
}

TEST(BufferListTest, ReadFile)
{
    // A writable array, because mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/corvane_bl_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "first\nsecond line is long\nlast";
    ASSERT_EQ((ssize_t)strlen(text), write(fd, text, strlen(text)));
    close(fd);
    // The size 10 includes the NUL, so a piece holds at most 9 bytes. The 20 bytes of the second
    // line come out as 9, 9 and 2, and newlines are kept.
    struct buffer_list *bl = buffer_list_file(path, 10);
    ASSERT_NE(nullptr, bl);
    std::vector<std::string> got;
    for (const struct buffer_entry *e = bl->head; e; e = e->next)
        got.push_back(content(&e->buf));
    EXPECT_EQ((std::vector<std::string>{"first\n", "second li", "ne is lon", "g\n", "last"}), got);
    buffer_list_free(bl);
    // Size 1 leaves room for the NUL only, so no byte could ever be read.
    EXPECT_EQ(nullptr, buffer_list_file(path, 1));

    ASSERT_EQ(0, truncate(path, 0));
    // An empty file gives an empty list, unlike the missing file at the end, which gives null.
    bl = buffer_list_file(path, 10);
    ASSERT_NE(nullptr, bl);
    EXPECT_EQ(0, bl->size);
    buffer_list_free(bl);
    unlink(path);
    EXPECT_EQ(nullptr, buffer_list_file(path, 10));
}
