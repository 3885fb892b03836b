// Buffers, arenas and integer helpers: bounds, edges and the fatal size checks.
#include <gtest/gtest.h>

#include "core/buffer.h"

TEST(Buffer, ArenaAllocAndPrintf)
{
    struct gc_arena gc = gc_new();
    struct buffer b = alloc_buf_gc(8, &gc);
    EXPECT_FALSE(buf_printf(&b, "%s", "abcdefghij"));
    EXPECT_EQ(7, BLEN(&b));
    EXPECT_STREQ("abcdefg", BSTR(&b));
    EXPECT_FALSE(buf_printf(&b, "x"));
    EXPECT_EQ(7, BLEN(&b));
    gc_free(&gc);
}
