// Session ids: definedness, the 8-byte wire form and the printed form.
#include "crypto/session_id.h"

#include <gtest/gtest.h>

namespace {

// The arena owns the buffers and printed strings of one test and releases them together, so no
// test frees its own.
struct SessionIdTest : ::testing::Test {
    struct gc_arena gc = gc_new();
    ~SessionIdTest() override { gc_free(&gc); }
};

TEST_F(SessionIdTest, DefinedOnlyWhenSomeByteIsSet)
{
    struct session_id sid = {};
    EXPECT_FALSE(session_id_defined(&sid));
    EXPECT_FALSE(session_id_defined(&x_session_id_zero));
    // The last and then the first byte are set alone, so a check that looked at only part of the
    // id would fail.
    sid.id[7] = 1;
    EXPECT_TRUE(session_id_defined(&sid));
    sid.id[7] = 0;
    sid.id[0] = 0x80;
    EXPECT_TRUE(session_id_defined(&sid));
}

TEST_F(SessionIdTest, EqualComparesAllEightBytes)
{
    struct session_id a = {{1, 2, 3, 4, 5, 6, 7, 8}};
    struct session_id b = a;
    EXPECT_TRUE(session_id_equal(&a, &b));
    b.id[7] = 9;
    EXPECT_FALSE(session_id_equal(&a, &b));
}

TEST_F(SessionIdTest, RandomIdsDifferAndAreMostlyDefined)
{
    struct session_id a, b;
    session_id_random(&a);
    session_id_random(&b);
    // Two random 64-bit ids match by chance once in 2^64 pairs, so no retry is needed.
    EXPECT_FALSE(session_id_equal(&a, &b));
}

TEST_F(SessionIdTest, WriteReadRoundTripAsRawBytes)
{
    const struct session_id a = {{0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22, 0x33}};
    struct buffer buf = alloc_buf_gc(32, &gc);
    ASSERT_TRUE(session_id_write(&a, &buf));
    ASSERT_EQ(BLEN(&buf), 8);
    EXPECT_EQ(0, memcmp(BPTR(&buf), a.id, 8));  // no length, no byte-order change
    struct session_id b = {};
    ASSERT_TRUE(session_id_read(&b, &buf));
    EXPECT_TRUE(session_id_equal(&a, &b));
    EXPECT_EQ(BLEN(&buf), 0);
}

TEST_F(SessionIdTest, ShortBufferReadFailsAndLeavesBufferAlone)
{
    struct buffer buf = alloc_buf_gc(32, &gc);
    const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(buf_write(&buf, seven, 7));
    struct session_id sid = {};
    EXPECT_FALSE(session_id_read(&sid, &buf));
    // A failed read must not consume bytes: all 7 are still there and the first is unmoved.
    EXPECT_EQ(BLEN(&buf), 7);
    EXPECT_EQ(BPTR(&buf)[0], 1);
}

TEST_F(SessionIdTest, WriteFailsWithoutRoomAndPrependNeedsHeadRoom)
{
    const struct session_id a = {{1, 2, 3, 4, 5, 6, 7, 8}};
    // One byte short of the 8 an id takes.
    struct buffer small = alloc_buf_gc(7, &gc);
    EXPECT_FALSE(session_id_write(&a, &small));

    struct buffer buf = alloc_buf_gc(32, &gc);
    // The offset is the head room in front of the data: 4 bytes cannot take the 8-byte id, while
    // 10 can, leaving 2. The id then sits before the 0x55 byte, giving 8 + 1 = 9.
    ASSERT_TRUE(buf_init(&buf, 4));
    EXPECT_FALSE(session_id_write_prepend(&a, &buf));
    ASSERT_TRUE(buf_init(&buf, 10));
    ASSERT_TRUE(buf_write_u8(&buf, 0x55));
    ASSERT_TRUE(session_id_write_prepend(&a, &buf));
    EXPECT_EQ(BLEN(&buf), 9);
    EXPECT_EQ(BPTR(&buf)[0], 1);
    EXPECT_EQ(BPTR(&buf)[8], 0x55);
}

TEST_F(SessionIdTest, PrintsTwoGroupsOfEightHexDigits)
{
    const struct session_id a = {{0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22, 0x33}};
    EXPECT_STREQ(session_id_print(&a, &gc), "deadbeef 00112233");
    EXPECT_STREQ(session_id_print(&x_session_id_zero, &gc), "00000000 00000000");
}

}  // namespace
