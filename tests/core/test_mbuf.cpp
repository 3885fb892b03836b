// Broadcast queue: capacity, shared references, drop-oldest, voided receivers.
#include <gtest/gtest.h>

#include "capture_log.h"
#include "core/mbuf.h"

namespace {

// The queue never dereferences a receiver: any distinct addresses will do.
struct multi_instance *mi(int n) { return reinterpret_cast<struct multi_instance *>(static_cast<uintptr_t>(0x1000 * n)); }

// The caller owns the one reference this returns and must release it with mbuf_free_buf. The
// scratch buffer b is freed before the return, so the packet has to hold its own copy of the
// bytes. The text goes in without its terminating NUL.
struct mbuf_buffer *packet(const char *text)
{
    struct buffer b = alloc_buf(64);
    buf_write(&b, text, (int)strlen(text));
    struct mbuf_buffer *mb = mbuf_alloc_buf(&b);
    free_buf(&b);
    return mb;
}

TEST(Mbuf, CapacityIsAPowerOfTwo)
{
    // Sizes round up to the next power of two, so 3 becomes 4 and 100 becomes 128, while an exact
    // power such as 128 stays as it is. A request for 0 still yields a capacity of 1.
    const struct {
        unsigned asked, made;
    } cases[] = {{0, 1}, {1, 1}, {3, 4}, {100, 128}, {128, 128}};
    for (const auto &c : cases) {
        struct mbuf_set *ms = mbuf_init(c.asked);
        EXPECT_EQ(ms->capacity, c.made) << c.asked;
        EXPECT_FALSE(mbuf_defined(ms));
        mbuf_free(ms);
    }
}

// A queue holds ring slots only for what it has held: an empty one (a TCP
// client's deferred queue, nearly always) none at all; the ring grows as items
// come, keeping their order across the growth, and stops at the capacity.
TEST(Mbuf, RingGrowsWithTheQueueUpToTheCapacity)
{
    struct mbuf_set *ms = mbuf_init(64);
    EXPECT_EQ(ms->array, nullptr);
    EXPECT_EQ(ms->allocated, 0u);
    struct mbuf_buffer *mb = packet("p");
    // Each round adds one item and takes it out again, which leaves the queue empty but moves its
    // start along. The items added next then run past the end of the ring, so growth has to unwrap
    // them to keep their order.
    for (int r = 1; r <= 3; ++r) {  // the ring wraps before it grows
        const struct mbuf_item item = {mb, mi(r)};
        mbuf_add_item(ms, &item);
        struct mbuf_item out;
        ASSERT_TRUE(mbuf_extract_item(ms, &out));
        // Extraction hands the item's reference to the caller, so each successful extract is
        // paired with a release.
        mbuf_free_buf(out.buffer);
    }
    // With 70 adds against a capacity of 64, the last six adds each push out the oldest item,
    // which leaves receivers 7 to 70.
    for (int r = 1; r <= 70; ++r) {
        const struct mbuf_item item = {mb, mi(r)};
        mbuf_add_item(ms, &item);
    }
    EXPECT_EQ(ms->allocated, 64u);
    EXPECT_EQ(mbuf_len(ms), 64);
    for (int r = 7; r <= 70; ++r) {  // the six oldest were dropped
        struct mbuf_item out;
        ASSERT_TRUE(mbuf_extract_item(ms, &out));
        EXPECT_EQ(out.instance, mi(r));
        mbuf_free_buf(out.buffer);
    }
    EXPECT_FALSE(mbuf_defined(ms));
    mbuf_free_buf(mb);
    mbuf_free(ms);

    ms = mbuf_init(1000);
    const struct mbuf_item item = {packet("q"), mi(1)};
    mbuf_add_item(ms, &item);
    // The queue took its own reference on the add, so the creator can let go while the item is
    // still queued.
    mbuf_free_buf(item.buffer);
    EXPECT_EQ(ms->allocated, 8u) << "a short queue holds a short ring";
    mbuf_free(ms);
}

// Queueing takes a reference rather than a copy: 1 for the creator plus 3 for the items makes 4,
// and 3 remain once the creator lets go. Reading mb after that is valid because the queue still
// holds it.
TEST(Mbuf, BroadcastSharesOneCopy)
{
    struct mbuf_set *ms = mbuf_init(8);
    struct mbuf_buffer *mb = packet("broadcast");
    EXPECT_EQ(mb->refcount, 1);
    EXPECT_EQ(mb->flags, 0u);
    for (int r = 1; r <= 3; ++r) {
        const struct mbuf_item item = {mb, mi(r)};
        mbuf_add_item(ms, &item);
    }
    mbuf_free_buf(mb);  // the creator lets go
    EXPECT_EQ(mb->refcount, 3);
    EXPECT_EQ(mbuf_len(ms), 3);
    EXPECT_EQ(mbuf_maximum_queued(ms), 3);
    EXPECT_EQ(mbuf_peek(ms), mi(1));

    for (int r = 1; r <= 3; ++r) {
        struct mbuf_item item;
        ASSERT_TRUE(mbuf_extract_item(ms, &item));
        EXPECT_EQ(item.instance, mi(r));
        EXPECT_EQ(item.buffer, mb);
        EXPECT_TRUE(buf_string_match(&item.buffer->buf, "broadcast", 9));
        mbuf_free_buf(item.buffer);  // the last release frees it (checked by the sanitizers)
    }
    struct mbuf_item item;
    EXPECT_FALSE(mbuf_extract_item(ms, &item));
    EXPECT_FALSE(mbuf_defined(ms));
    // The maximum is a high-water mark, so draining the queue does not lower it.
    EXPECT_EQ(mbuf_maximum_queued(ms), 3);
    mbuf_free(ms);
}

TEST(Mbuf, FullRingDropsTheOldestLiveItem)
{
    CaptureLog log(4);
    struct mbuf_set *ms = mbuf_init(4);
    // Only receiver 1 is sent this packet, so its count shows which item was dropped: 2 while
    // queued (creator and item), 1 after the drop.
    struct mbuf_buffer *old = packet("old");
    struct mbuf_buffer *fresh = packet("fresh");
    for (int r = 1; r <= 4; ++r) {
        const struct mbuf_item item = {r == 1 ? old : fresh, mi(r)};
        mbuf_add_item(ms, &item);
    }
    EXPECT_EQ(old->refcount, 2);
    const struct mbuf_item item = {fresh, mi(5)};
    mbuf_add_item(ms, &item);
    EXPECT_EQ(old->refcount, 1) << "the dropped item's reference is released";
    EXPECT_EQ(log.count("MBUF: mbuf packet dropped"), 1);
    EXPECT_EQ(mbuf_len(ms), 4);
    EXPECT_EQ(mbuf_peek(ms), mi(2));

    struct mbuf_item out;
    for (int r = 2; r <= 5; ++r) {
        ASSERT_TRUE(mbuf_extract_item(ms, &out));
        EXPECT_EQ(out.instance, mi(r)) << "order kept across the wrap";
        mbuf_free_buf(out.buffer);
    }
    mbuf_free_buf(old);
    // The fresh packet had the creator's reference and four from items 2 to 5; the four releases
    // above leave 1.
    EXPECT_EQ(fresh->refcount, 1);
    mbuf_free_buf(fresh);
    mbuf_free(ms);
}

TEST(Mbuf, FullRingOfVoidedItemsEmptiesSilently)
{
    CaptureLog log(4);
    struct mbuf_set *ms = mbuf_init(4);
    struct mbuf_buffer *mb = packet("p");
    for (int i = 0; i < 4; ++i) {
        const struct mbuf_item item = {mb, mi(1)};
        mbuf_add_item(ms, &item);
    }
    // Voiding releases each item's reference, taking the count from 5 to 1, but the slots stay
    // occupied, so the length is still 4.
    mbuf_dereference_instance(ms, mi(1));
    EXPECT_EQ(log.count("MBUF: dereferenced queued packet"), 4);
    EXPECT_EQ(mb->refcount, 1);
    EXPECT_EQ(mbuf_len(ms), 4);

    const struct mbuf_item item = {mb, mi(2)};
    // The ring is full but has no live item to sacrifice. The add clears out the voided slots
    // instead, so the length becomes 1 and no drop is logged.
    mbuf_add_item(ms, &item);
    EXPECT_EQ(log.count("MBUF: mbuf packet dropped"), 0);
    EXPECT_EQ(mbuf_len(ms), 1);
    EXPECT_EQ(mbuf_peek(ms), mi(2));
    mbuf_free(ms);  // releases the one live reference
    EXPECT_EQ(mb->refcount, 1);
    mbuf_free_buf(mb);
}

TEST(Mbuf, VoidedReceiverLeavesNothingToExtract)
{
    struct mbuf_set *ms = mbuf_init(8);
    struct mbuf_buffer *mb = packet("to-closing-client");
    for (int i = 0; i < 2; ++i) {
        const struct mbuf_item item = {mb, mi(7)};
        mbuf_add_item(ms, &item);
    }
    mbuf_free_buf(mb);
    EXPECT_EQ(mb->refcount, 2);
    // The creator has already let go, so this releases the last two references and mb must not be
    // touched afterwards.
    mbuf_dereference_instance(ms, mi(7));  // frees the copy: no item names it any more
    // A queue holding nothing but voided items still counts as defined, yet peek finds no
    // receiver. By the time the extract below has failed, the voided slots are gone and the length
    // is 0.
    EXPECT_TRUE(mbuf_defined(ms));
    EXPECT_EQ(mbuf_peek(ms), nullptr);
    struct mbuf_item out;
    EXPECT_FALSE(mbuf_extract_item(ms, &out));
    EXPECT_EQ(mbuf_len(ms), 0);
    EXPECT_FALSE(mbuf_defined(ms));
    mbuf_free(ms);
}

TEST(Mbuf, FreeReleasesOnlyLiveReferences)
{
    struct mbuf_set *ms = mbuf_init(8);
    struct mbuf_buffer *mb = packet("mixed");
    for (int r = 1; r <= 4; ++r) {
        // The expression alternates receivers 2, 1, 2, 1, so each gets two items. Voiding receiver
        // 1 takes the count from 5 to 3, and freeing the set releases just the other two;
        // releasing the voided pair again would take the creator's reference as well.
        const struct mbuf_item item = {mb, mi(r % 2 + 1)};
        mbuf_add_item(ms, &item);
    }
    EXPECT_EQ(mb->refcount, 5);
    mbuf_dereference_instance(ms, mi(1));
    EXPECT_EQ(mb->refcount, 3);
    mbuf_free(ms);
    EXPECT_EQ(mb->refcount, 1);
    mbuf_free_buf(mb);
}

TEST(Mbuf, NullSetsAreAccepted)
{
    EXPECT_FALSE(mbuf_defined(nullptr));
    EXPECT_EQ(mbuf_peek(nullptr), nullptr);
    struct mbuf_item out;
    EXPECT_FALSE(mbuf_extract_item(nullptr, &out));
    mbuf_dereference_instance(nullptr, mi(1));
    mbuf_free(nullptr);
    mbuf_free_buf(nullptr);
}

// Adding is the exception to the null tolerance tested above: a null set is fatal. The message
// must reach stderr because that is what the death test matches against.
TEST(MbufDeath, AddToNullSetAsserts)
{
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            struct mbuf_item item;
            item.buffer = nullptr;
            item.instance = nullptr;
            mbuf_add_item(nullptr, &item);
        },
        testing::ExitedWithCode(1), "Assertion failed at");
}

}  // namespace
