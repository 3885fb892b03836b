// Packet ids: the sender's counter, the replay window's rules and the replay-persist file.
#include "crypto_test_util.h"

using namespace crypto_test;

namespace {

// Fixture for the receiver's window and the sender's counter. The clock is the global now, which
// SetUp pins and tests move by hand, so expiry never depends on real time. Sequence times come
// from T, well before now.
class Window : public testing::Test {
protected:
    void SetUp() override
    {
        error_reset();
        set_debug_level(1, 0);
        now = 1700000000;
    }
    void TearDown() override { packet_id_free(&p); }
    // Follows the receiver's order: test first, and record the id only if it passed. A refused id
    // therefore leaves the window unchanged, and a second offer of an accepted id shows whether it
    // was remembered.
    bool offer(uint32_t id, time_t t)
    {
        struct packet_id_net pin = {id, t};
        if (!packet_id_test(&p.rec, &pin))
            return false;
        packet_id_add(&p.rec, &pin);
        return true;
    }
    struct packet_id p {};
    const time_t T = 1600000000;
};

TEST_F(Window, SixtyFourSlots)
{
    packet_id_init(&p, 64, 15);
    for (uint32_t i = 1; i <= 100; ++i) {
        // Leaves one hole inside the window. With 100 as the highest id, 90 is a backtrack of 10,
        // so it passes once and is then a duplicate.
        if (i != 90) {
            ASSERT_TRUE(offer(i, T)) << i;
        }
    }
    EXPECT_FALSE(offer(37, T));  // backtrack 63: seen
    EXPECT_FALSE(offer(36, T));  // backtrack 64: older than the window
    EXPECT_TRUE(offer(90, T));
    EXPECT_FALSE(offer(90, T));
    EXPECT_FALSE(offer(0, T));
    EXPECT_FALSE(offer(101, T - 1));  // an older sequence
}

TEST_F(Window, UnseenSlotExpiresAfterTimeBacktrack)
{
    packet_id_init(&p, 64, 15);
    ASSERT_TRUE(offer(1, T));
    ASSERT_TRUE(offer(3, T));  // 2 is late
    // One second over the limit of 15 given to packet_id_init. Id 2 is just one slot behind 3, so
    // age alone can refuse it.
    now += 16;                 // 3 was accepted 16 seconds before the pass
    packet_id_reap_test(&p.rec);
    EXPECT_FALSE(offer(2, T));
    // A fresh unseen slot above the expired ones is left alone.
    ASSERT_TRUE(offer(5, T));
    packet_id_reap_test(&p.rec);  // not due again for 5 seconds
    // The pass that was not due left slot 4 open, so a late packet one behind 5 still gets in.
    EXPECT_TRUE(offer(4, T));
}

TEST_F(Window, NewerSequenceTimeRestartsWindow)
{
    packet_id_init(&p, 64, 15);
    for (uint32_t i = 1; i <= 10; ++i)
        ASSERT_TRUE(offer(i, T));
    // A newer time is accepted with any starting id here, even a jump from 10 to 5000. From then
    // on T is an old sequence, so 11 is refused although it was never seen, while 4999 is an
    // unseen backtrack of 1.
    EXPECT_TRUE(offer(5000, T + 1));
    EXPECT_EQ(p.rec.time, T + 1);
    EXPECT_EQ(p.rec.id, 5000u);
    EXPECT_FALSE(offer(11, T));
    EXPECT_TRUE(offer(4999, T + 1));
}

TEST_F(Window, StrictMode)
{
    // With no backtrack there is no slot list, and an id must be exactly one above the last: after
    // 3, both 3 and 5 fail. A newer time must start at id 1, so 2 fails there and 1 passes.
    packet_id_init(&p, 0, 0);
    EXPECT_EQ(p.rec.seq_list, nullptr);
    EXPECT_TRUE(offer(1, T));
    EXPECT_TRUE(offer(2, T));
    EXPECT_TRUE(offer(3, T));
    EXPECT_FALSE(offer(3, T));
    EXPECT_FALSE(offer(5, T));
    EXPECT_FALSE(offer(4, T - 1));
    EXPECT_FALSE(offer(2, T + 1));
    EXPECT_TRUE(offer(1, T + 1));
}

TEST_F(Window, BacktrackStatisticIsLogged)
{
    LogCapture log(3);
    // The maximum is global, so a value left by another test must not mix with this one. Offering
    // 7 after 10 gives 10 - 7 = 3, the number in both the log line and the statistic.
    max_backtrack_stat = 0;
    packet_id_init(&p, 64, 15);
    ASSERT_TRUE(offer(10, T));
    EXPECT_TRUE(offer(7, T));
    EXPECT_TRUE(log.contains("Replay-window backtrack occurred [3]"));
    EXPECT_EQ(max_backtrack_stat, 3);
}

TEST_F(Window, SenderLongFormWrapsToNewSequence)
{
    struct packet_id_send s = {0xFFFFFFFEu, T};
    struct packet_id_net pin;
    EXPECT_TRUE(packet_id_close_to_wrapping(&s));
    packet_id_alloc_outgoing(&s, &pin, true);
    EXPECT_EQ(pin.id, 0xFFFFFFFFu);
    EXPECT_EQ(pin.time, T);
    // The counter is now at its top value. The long form carries the time, so it can skip 0,
    // restart at 1 and mark the new sequence with now in place of T.
    packet_id_alloc_outgoing(&s, &pin, true);
    EXPECT_EQ(pin.id, 1u);
    EXPECT_EQ(pin.time, now);
    // A zeroed sender starts at id 1 and takes its time from now, even when the short form is
    // asked for.
    struct packet_id_send fresh = {};
    packet_id_alloc_outgoing(&fresh, &pin, false);
    EXPECT_EQ(pin.id, 1u);
    EXPECT_EQ(fresh.time, now);
    // The threshold is inclusive: one below 0xFF000000 is not yet close, the value itself is.
    fresh.id = 0xFF000000u - 1;
    EXPECT_FALSE(packet_id_close_to_wrapping(&fresh));
    fresh.id = 0xFF000000u;
    EXPECT_TRUE(packet_id_close_to_wrapping(&fresh));
}

TEST_F(Window, ShortFormSenderNeverSendsIdZero)
{
    // The short form has no time field to announce a new sequence, so running past the last id
    // must end in an assertion. The exit happens in a child process, and the message has to go to
    // stderr, where the death test looks for it.
    EXPECT_EXIT(
        {
            errors_to_stderr();
            struct packet_id_send s;
            s.id = 0xFFFFFFFFu;
            s.time = T;
            struct packet_id_net pin;
            packet_id_alloc_outgoing(&s, &pin, false);
        },
        testing::ExitedWithCode(1), "Assertion failed");
}

TEST_F(Window, WireFormsReadAndWrite)
{
    struct gc_arena gc = gc_new();
    struct buffer b = alloc_buf_gc(32, &gc);
    // The offset of 16 leaves headroom, because the first write prepends its 8 bytes while the
    // second appends 4 after them. The top byte 0x11 of the time does not fit the 32-bit field and
    // is dropped.
    ASSERT_TRUE(buf_init(&b, 16));
    const struct packet_id_net pin = {0x01020304u, (time_t)0x1122334455LL};
    ASSERT_TRUE(packet_id_write(&pin, &b, true, true));
    ASSERT_TRUE(packet_id_write(&pin, &b, false, false));
    EXPECT_EQ(hex(BPTR(&b), BLEN(&b)), "010203042233445501020304");
    struct packet_id_net r;
    ASSERT_TRUE(packet_id_read(&r, &b, true));
    EXPECT_EQ(r.id, 0x01020304u);
    EXPECT_EQ(r.time, (time_t)0x22334455);  // 32 bits on the wire, zero-extended
    EXPECT_FALSE(packet_id_read(&r, &b, true));  // only 4 bytes left
    EXPECT_EQ(r.id, 0x01020304u);
    struct buffer full = alloc_buf_gc(4, &gc);
    // Just 2 bytes of headroom, so prepending a 4-byte id must fail.
    ASSERT_TRUE(buf_init(&full, 2));
    EXPECT_FALSE(packet_id_write(&pin, &full, false, true));
    gc_free(&gc);
}

TEST_F(Window, NetPrint)
{
    struct gc_arena gc = gc_new();
    const struct packet_id_net a = {5, 0};
    EXPECT_STREQ(packet_id_net_print(&a, true, &gc), "[ #5 ]");
    const struct packet_id_net b = {6, T};
    const std::string s = packet_id_net_print(&b, true, &gc);
    // A search from the end limited to position 0 matches at the start alone, so this is a prefix
    // check. The text between the number and the closing bracket is left open.
    EXPECT_EQ(s.rfind("[ #6 / time = (1600000000) ", 0), 0u) << s;
    EXPECT_EQ(s.back(), ']');
    EXPECT_STREQ(packet_id_net_print(&b, false, &gc), "[ #6 ]");
    gc_free(&gc);
}

TEST_F(Window, TimestampDelta)
{
    // The limit is inclusive and works in both directions: 10 seconds off passes, 11 does not.
    EXPECT_TRUE(check_timestamp_delta(now - 10, 10));
    EXPECT_TRUE(check_timestamp_delta(now + 10, 10));
    EXPECT_FALSE(check_timestamp_delta(now + 11, 10));
}

// Fixture for the persist file. Each test gets its own directory and a zeroed state, and TearDown
// closes that state even when the test closed it already or never managed to open it.
class Persist : public testing::Test {
protected:
    void SetUp() override
    {
        error_reset();
        set_debug_level(1, 0);
        packet_id_persist_init(&pp);
    }
    void TearDown() override { packet_id_persist_close(&pp); }
    TempDir dir;
    struct packet_id_persist pp {};
};

TEST_F(Persist, EmptyFileSeedsNothingAndWritesNothing)
{
    const std::string f = dir.file("r");
    packet_id_persist_load(&pp, f.c_str());
    ASSERT_TRUE(packet_id_persist_enabled(&pp));
    EXPECT_EQ(pp.time, 0);
    struct packet_id pid;
    packet_id_init(&pid, 64, 15);
    packet_id_persist_load_obj(&pp, &pid);
    EXPECT_EQ(pid.rec.id, 0u);
    // Loading created the file, but a window that accepted no packet has nothing worth storing, so
    // the file must stay empty.
    packet_id_persist_save_obj(&pp, &pid);  // window time 0: nothing taken
    packet_id_persist_save(&pp);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    packet_id_free(&pid);
}

TEST_F(Persist, RecordFormatRoundTrip)
{
    const std::string f = dir.file("r");
    packet_id_persist_load(&pp, f.c_str());
    pp.time = (time_t)0x0102030405060708LL;
    pp.id = 0xA0B0C0D0u;
    packet_id_persist_save(&pp);
    // The record is 16 bytes, big-endian: 8 of time, 4 of id and 4 of zero padding.
    EXPECT_EQ(hex((const uint8_t *)read_text(f).data(), 16), "0102030405060708a0b0c0d000000000");
    // A second save with the same values writes nothing; a new id rewrites in place.
    pp.id = 7;
    packet_id_persist_save(&pp);
    // Still one record long, so the new id replaced the old record and was not appended.
    EXPECT_EQ(read_text(f).size(), 16u);
    packet_id_persist_close(&pp);
    EXPECT_FALSE(packet_id_persist_enabled(&pp));

    packet_id_persist_load(&pp, f.c_str());
    EXPECT_EQ(pp.time, (time_t)0x0102030405060708LL);
    EXPECT_EQ(pp.id, 7u);
    // The loaded id also counts as the last one written, so saving an unchanged state has nothing
    // to do.
    EXPECT_EQ(pp.id_last_written, 7u);
    struct gc_arena gc = gc_new();
    EXPECT_EQ(std::string(packet_id_persist_print(&pp, &gc)).rfind("[ #7 / time = (", 0), 0u);
    gc_free(&gc);
}

TEST_F(Persist, OpenFailureIsReportedNotFatal)
{
    LogCapture log(1);
    // The parent directory does not exist, so the file cannot be created. Persistence stays
    // disabled and the state prints as empty brackets.
    const std::string f = dir.file("missing-dir/r");
    packet_id_persist_load(&pp, f.c_str());
    EXPECT_FALSE(packet_id_persist_enabled(&pp));
    EXPECT_TRUE(log.contains("Cannot open --replay-persist file " + f + " for read/write"));
    struct gc_arena gc = gc_new();
    EXPECT_STREQ(packet_id_persist_print(&pp, &gc), "[ ]");
    gc_free(&gc);
}

}  // namespace
