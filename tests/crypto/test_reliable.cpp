// The reliable control transport: windows, acknowledgements, the retransmit
// schedule and in-order delivery, down to the wire form of the ack record.
#include "crypto/reliable.h"

#include "core/otime.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// Drives a send window of four slots and a receive window of eight against a clock the tests set
// by hand, so retransmit timing is checked without waiting. A message is queued in the send
// window, given an id, taken out by reliable_send, stored by the receiver and released in id
// order. Its id travels back in an ack record, and reliable_send_purge then frees the sender's
// slot. The global clock is shared with the code under test, so the fixture saves and restores it.
constexpr int BUF_SIZE = 256;
// Room kept in front of the payload, so that the four-byte id can be prepended without moving
// data.
constexpr int HEADROOM = 32;

struct ReliableTest : ::testing::Test {
    struct gc_arena gc = gc_new();
    struct reliable send_w {};
    struct reliable recv_w {};
    // Member initialisers run before the constructor body, so this holds the real clock value
    // before it is overwritten.
    time_t saved_now = now;
    ReliableTest()
    {
        // A fixed start makes the due times exact; tests move the clock by assigning to it.
        now = 1000000;
        reliable_init(&send_w, BUF_SIZE, HEADROOM, 4, false);
        reliable_set_timeout(&send_w, 2);
        reliable_init(&recv_w, BUF_SIZE, HEADROOM, 8, false);
    }
    ~ReliableTest() override
    {
        reliable_free(&send_w);
        reliable_free(&recv_w);
        gc_free(&gc);
        now = saved_now;
    }
    // Queues one message with the given payload byte; false when the window refuses.
    bool queue(uint8_t payload, int opcode = 4)
    {
        // Null means either that no slot is free or that the next id would be too far from the
        // oldest one in flight.
        struct buffer *b = reliable_get_buf_output_sequenced(&send_w);
        if (!b)
            return false;
        EXPECT_EQ(b->offset, HEADROOM);
        EXPECT_TRUE(buf_write_u8(b, payload));
        // The payload has to be written first: this call puts the id in front of it, takes the
        // next packet id and makes the slot due for sending.
        reliable_mark_active_outgoing(&send_w, b, opcode);
        return true;
    }
    // Passes the ids through a real ack list, so one call can take at most eight ids and no
    // duplicates.
    void ack(std::vector<reliable_pid_t> ids)
    {
        struct reliable_ack a {};
        for (auto id : ids)
            EXPECT_TRUE(reliable_ack_acknowledge_packet_id(&a, id));
        reliable_send_purge(&send_w, &a);
    }
    // What the TLS layer does with one received message: store unless replayed
    // or too far ahead; acknowledge unless too far ahead.
    void receive(struct reliable_ack *acks, reliable_pid_t id, uint8_t payload)
    {
        // With no free slot the message is dropped without an acknowledgement, which leaves the
        // sender to retransmit it.
        if (!reliable_can_get(&recv_w))
            return;
        // Old ids pass this check as well, since it limits only how far ahead an id may be; the
        // replay test inside then sorts them out.
        if (reliable_wont_break_sequentiality(&recv_w, id)) {
            if (reliable_not_replay(&recv_w, id)) {
                struct buffer *b = reliable_get_buf(&recv_w);
                ASSERT_NE(b, nullptr);
                ASSERT_TRUE(buf_write_u8(b, payload));
                reliable_mark_active_incoming(&recv_w, b, id, 4);
            }
            // A replay is acknowledged again because the earlier acknowledgement may have been
            // lost, and the sender would otherwise keep resending. The result is ignored: a
            // duplicate or a full list just adds nothing.
            reliable_ack_acknowledge_packet_id(acks, id);
        }
    }
    // Collects payload bytes in id order and stops at the first missing id, leaving later messages
    // in the window.
    std::vector<uint8_t> drain()
    {
        std::vector<uint8_t> out;
        struct buffer *b;
        while ((b = reliable_get_buf_sequenced(&recv_w))) {
            // The payload is read before the slot is deleted, since deletion releases its storage.
            // No id precedes it here, because receive stored the payload alone.
            out.push_back(BPTR(b)[0]);
            // Passing true moves the expected id forward by one, which lets the next lookup find
            // the following message.
            reliable_mark_deleted(&recv_w, b, true);
        }
        return out;
    }
};

// One comparison of id a with base b. min expects a to be before b on the 32-bit circle, range1
// expects a in [b, b + extent), and range2 expects a below b + extent with no lower bound, so a =
// 1, b = 2, extent = 4 is in range2 but not in range1.
struct PidCase {
    reliable_pid_t a, b;
    unsigned int extent;
    bool min, range1, range2;
};

// The min column follows the difference modulo 2^32, true from 0x80000000 upwards: 1 - 2 gives
// 0xFFFFFFFF, so 1 is before 2, while 0 - 0xFFFFFFFF gives 1, so 0 is after 0xFFFFFFFF.
TEST(ReliablePid, CircleComparisons)
{
    const PidCase cases[] = {
        {1, 2, 4, true, false, true},
        {2, 1, 4, false, true, true},
        {5, 5, 1, false, true, true},           // equal: not before, in [5,6)
        {8, 5, 4, false, true, true},
        {9, 5, 4, false, false, false},         // 9 >= 5 + 4
        {0xFFFFFFFFu, 0, 4, true, false, false},  // just before 0 on the circle
        {0, 0xFFFFFFFFu, 4, false, true, true},   // wraps: signed comparison 0 < 3
        {2, 0xFFFFFFFEu, 4, false, false, false}, // base + extent wraps to 2; 2 is not below 2
        {1, 0xFFFFFFFEu, 4, false, true, true},
        {0x80000000u, 0, 4, true, false, false},  // half the circle away counts as before
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b << " extent " << c.extent);
        EXPECT_EQ(reliable_pid_min(c.a, c.b), c.min);
        EXPECT_EQ(reliable_pid_in_range1(c.a, c.b, c.extent), c.range1);
        EXPECT_EQ(reliable_pid_in_range2(c.a, c.b, c.extent), c.range2);
    }
}

TEST_F(ReliableTest, InitGivesEmptyWindowsWithHeadRoom)
{
    EXPECT_TRUE(reliable_empty(&send_w));
    EXPECT_EQ(send_w.size, 4);
    EXPECT_EQ(send_w.packet_id, 0u);
    for (int i = 0; i < 4; ++i) {
        // Marking the slot active at the end of the pass is what makes the next pass receive a
        // different slot.
        struct buffer *b = reliable_get_buf_output_sequenced(&send_w);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->capacity, BUF_SIZE);
        EXPECT_EQ(b->offset, HEADROOM);
        EXPECT_EQ(BLEN(b), 0);
        reliable_mark_active_outgoing(&send_w, b, 4);
    }
    ack({0, 1, 2, 3});
    EXPECT_EQ(reliable_send_timeout(&send_w), RELIABLE_SEND_TIMEOUT_IDLE);
    EXPECT_FALSE(reliable_can_send(&send_w));
    // The bracket holds the next id to assign; the ids of active slots would follow it, and here
    // there are none.
    EXPECT_STREQ(reliable_print_ids(&send_w, &gc), "[4]");
}

// A window holds storage only for the messages in it: once everything sent
// is acknowledged and everything received consumed, no slot keeps a buffer,
// and a slot handed out again comes back whole.
TEST_F(ReliableTest, EmptiedSlotsHoldNoStorage)
{
    // Counts slots whose buffer owns memory; the comparison adds 1 or 0.
    auto slots_with_storage = [](const struct reliable &r) {
        int n = 0;
        for (int i = 0; i < r.size; ++i)
            n += r.array[i].buf.data != nullptr;
        return n;
    };
    // Initialising a window allocates no message storage; a slot gets it when it is handed out.
    EXPECT_EQ(slots_with_storage(send_w), 0);
    ASSERT_TRUE(queue(1));
    ASSERT_TRUE(queue(2));
    EXPECT_EQ(slots_with_storage(send_w), 2);
    ack({0});
    EXPECT_EQ(slots_with_storage(send_w), 1);
    ack({1});
    EXPECT_EQ(slots_with_storage(send_w), 0);
    ASSERT_TRUE(queue(3));
    int opcode = 0;
    struct buffer *sent = reliable_send(&send_w, &opcode);
    ASSERT_NE(sent, nullptr);
    // Four id bytes plus one payload byte. The id is 2 because numbering continues after the
    // window has drained.
    EXPECT_EQ(BLEN(sent), 5);
    EXPECT_EQ(BPTR(sent)[3], 2);  // id 2, big-endian
    EXPECT_EQ(BPTR(sent)[4], 3);

    struct buffer *in = reliable_get_buf(&recv_w);
    ASSERT_NE(in, nullptr);
    // A slot handed out must have its full capacity and head room, whatever was prepended or
    // consumed in earlier use.
    EXPECT_EQ(in->capacity, BUF_SIZE);
    EXPECT_EQ(in->offset, HEADROOM);
    ASSERT_TRUE(buf_write_u8(in, 9));
    reliable_mark_active_incoming(&recv_w, in, 0, 4);
    EXPECT_EQ(slots_with_storage(recv_w), 1);
    struct buffer *got = reliable_get_buf_sequenced(&recv_w);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*BPTR(got), 9);
    reliable_mark_deleted(&recv_w, got, true);
    EXPECT_EQ(slots_with_storage(recv_w), 0);
    EXPECT_EQ(recv_w.packet_id, 1u);
}

TEST_F(ReliableTest, MarkActiveOutgoingPrependsTheIdBigEndian)
{
    // Setting the counter directly chooses the id of the next message, here one with four
    // different bytes so that a wrong byte order shows.
    send_w.packet_id = 0x01020304;
    ASSERT_TRUE(queue(0xAA, 7));
    int opcode = 0;
    struct buffer *b = reliable_send(&send_w, &opcode);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(opcode, 7);
    ASSERT_EQ(BLEN(b), 5);
    const uint8_t want[5] = {1, 2, 3, 4, 0xAA};
    EXPECT_EQ(0, memcmp(BPTR(b), want, 5));
    EXPECT_EQ(send_w.packet_id, 0x01020305u);
    // The list prints decimal: 0x01020304 is 16909060, and the bracket shows the next id, one
    // higher.
    EXPECT_STREQ(reliable_print_ids(&send_w, &gc), "[16909061] 16909060");
}

TEST_F(ReliableTest, SendWindowKeepsIdsWithinSizeOfTheOldest)
{
    for (uint8_t i = 0; i < 4; ++i)
        ASSERT_TRUE(queue(i));
    EXPECT_FALSE(queue(4));  // every slot active
    // Acknowledging out of order frees the slot of id 1, but the oldest id in flight is still 0,
    // so the span and not the slot count is the limit.
    ack({1});
    EXPECT_FALSE(queue(4));  // a slot is free, but id 4 is not within 4 of id 0
    ack({0});
    EXPECT_TRUE(queue(4));
    EXPECT_TRUE(queue(5));   // 2..5 in flight
    EXPECT_FALSE(queue(6));
    ack({7, 99});            // ids that match nothing are ignored
    // Ids appear in slot order, not id order: 4 and 5 reused the slots freed by 0 and 1, in front
    // of 2 and 3. The next id stays 6, as a refused message uses up no id.
    EXPECT_STREQ(reliable_print_ids(&send_w, &gc), "[6] 4 5 2 3");
    ack({3});
    // The oldest id is 2 and 6 - 2 = 4, which reaches the window size although the slot of id 3 is
    // free.
    EXPECT_FALSE(queue(6));  // 6 is not within 4 of id 2
}

TEST_F(ReliableTest, RetransmitScheduleDoublesWithoutBound)
{
    ASSERT_TRUE(queue(1));
    const time_t start = now;
    std::vector<int> sent_at;
    for (int t = 0; t <= 70; ++t) {
        now = start + t;
        // A send moves the slot's next try into the future, so the loop ends within the same
        // second.
        while (reliable_can_send(&send_w)) {
            int opcode;
            ASSERT_NE(reliable_send(&send_w, &opcode), nullptr);
            sent_at.push_back(t);
        }
    }
    // The waits are 2, 4, 8, 16 and 32 seconds: 0 + 2 = 2, 2 + 4 = 6, 6 + 8 = 14, 14 + 16 = 30, 30
    // + 32 = 62. The next try would be at 126, past the end of the loop.
    EXPECT_EQ(sent_at, (std::vector<int>{0, 2, 6, 14, 30, 62}));
    EXPECT_FALSE(reliable_empty(&send_w));  // unacknowledged messages stay
    ack({0});
    EXPECT_TRUE(reliable_empty(&send_w));
    EXPECT_EQ(reliable_send_timeout(&send_w), RELIABLE_SEND_TIMEOUT_IDLE);
}

TEST_F(ReliableTest, SendGivesOldestDueFirstAndNoTwoShareASecond)
{
    send_w.packet_id = 0xFFFFFFFEu;  // ids 0xFFFFFFFE, 0xFFFFFFFF, 0 wrap the circle
    ASSERT_TRUE(queue(1));
    ASSERT_TRUE(queue(2));
    ASSERT_TRUE(queue(3));
    std::vector<uint8_t> order;
    std::vector<time_t> next;
    int opcode;
    struct buffer *b;
    // Ends once nothing is due at the current second, since a message just sent is next due later.
    // The oldest id goes first even though id 0 is numerically the smallest.
    while ((b = reliable_send(&send_w, &opcode))) {
        // Index 4 is the payload, behind the four id bytes.
        order.push_back(BPTR(b)[4]);
        // The slot is found by its storage pointer, because reliable_send returns the buffer and
        // not the slot that holds the schedule.
        for (const auto &e : send_w.array)
            if (e.active && e.buf.data == b->data)
                next.push_back(e.next_try - now);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3}));
    // Each message would be due after 2 seconds, but a second already taken pushes the later one
    // on: the first gets 2, the next 3, the last 4.
    EXPECT_EQ(next, (std::vector<time_t>{2, 3, 4}));
    // The wait reported is the shortest among the active slots, the minimum of 2, 3 and 4.
    EXPECT_EQ(reliable_send_timeout(&send_w), 2);
    now += 2;
    EXPECT_EQ(reliable_send_timeout(&send_w), 0);
}

TEST_F(ReliableTest, HoldStopsSendingUntilScheduleNow)
{
    // The fixture's window was set up without hold, so it is freed before being initialised again
    // with it.
    reliable_free(&send_w);
    reliable_init(&send_w, BUF_SIZE, HEADROOM, 4, true);
    reliable_set_timeout(&send_w, 2);
    ASSERT_TRUE(queue(1));
    EXPECT_FALSE(reliable_can_send(&send_w));
    int opcode;
    // Hold affects reliable_can_send alone; reliable_send still returns the message and doubles
    // its timeout from 2 to 4.
    ASSERT_NE(reliable_send(&send_w, &opcode), nullptr);  // the caller asks can_send first
    now += 1;
    EXPECT_EQ(send_w.array[0].timeout, 4);
    // Clears hold, makes the active message due at once and sets its timeout back to the initial
    // 2.
    reliable_schedule_now(&send_w);
    EXPECT_FALSE(send_w.hold);
    EXPECT_TRUE(reliable_can_send(&send_w));
    EXPECT_EQ(send_w.array[0].timeout, 2);  // the series restarts
    EXPECT_EQ(reliable_send_timeout(&send_w), 0);
}

TEST_F(ReliableTest, ReceiveWindowStoresAheadRefusesFarAheadAndAcksReplays)
{
    // The window now accepts ids 5 to 12, as its eight slots reach up to 5 + 8 - 1.
    recv_w.packet_id = 5;
    struct reliable_ack acks {};
    receive(&acks, 12, 12);  // 5 + 8 - 1: stored
    receive(&acks, 13, 13);  // breaks sequentiality: neither stored nor acknowledged
    receive(&acks, 4, 4);    // replay of an old id: acknowledged again, not stored
    EXPECT_FALSE(reliable_not_replay(&recv_w, 12));  // held, so a second copy is a replay
    receive(&acks, 12, 99);
    // The second copy of 12 is offered to the list again but refused as a duplicate, so 12 and 4
    // remain, in order of arrival.
    ASSERT_EQ(acks.len, 2);
    EXPECT_EQ(acks.packet_id[0], 12u);
    EXPECT_EQ(acks.packet_id[1], 4u);
    // The bracket shows the id expected next, and 12 is the one message stored.
    EXPECT_STREQ(reliable_print_ids(&recv_w, &gc), "[5] 12");
    EXPECT_EQ(reliable_get_buf_sequenced(&recv_w), nullptr);  // 5 has not come
}

TEST_F(ReliableTest, DeliveryIsInIdOrderWhateverTheArrivalOrder)
{
    struct reliable_ack acks {};
    for (reliable_pid_t id : {3u, 1u, 2u})
        receive(&acks, id, (uint8_t)id);
    // Ids 1 to 3 are held, but nothing may be released before id 0.
    EXPECT_TRUE(drain().empty());
    receive(&acks, 0, 0);
    // The arrival of 0 closes the gap, so one drain releases the complete run and the expected id
    // becomes 4.
    EXPECT_EQ(drain(), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(recv_w.packet_id, 4u);
    EXPECT_TRUE(reliable_empty(&recv_w));
    receive(&acks, 2, 2);  // already consumed: a replay
    EXPECT_TRUE(reliable_empty(&recv_w));
}

TEST_F(ReliableTest, FullReceiveWindowRefusesMore)
{
    struct reliable_ack acks {};
    // Ids 1 to 7 take seven of the eight slots, leaving the last one for the missing id 0. Nothing
    // can be drained until it comes.
    for (reliable_pid_t id = 1; id <= 7; ++id)
        receive(&acks, id, (uint8_t)id);
    EXPECT_TRUE(reliable_can_get(&recv_w));
    receive(&acks, 0, 0);
    EXPECT_FALSE(reliable_can_get(&recv_w));
    EXPECT_EQ(reliable_get_buf(&recv_w), nullptr);
    EXPECT_EQ(drain().size(), 8u);
    EXPECT_TRUE(reliable_can_get(&recv_w));
}

// Two windows over a link that loses and reorders packets: every message
// arrives once, in order, and the sender's window drains.
TEST_F(ReliableTest, LossyLinkDeliversEverythingInOrder)
{
    // The same id is written into the acks and expected when they are read, so the session check
    // passes throughout.
    struct session_id sid_rx = {{1, 1, 1, 1, 2, 2, 2, 2}};
    struct reliable_ack acks {};
    std::deque<std::vector<uint8_t>> to_rx, to_tx;
    std::vector<uint8_t> delivered;
    const int N = 40;
    int queued = 0;
    unsigned int lose = 0x9u;  // deterministic loss pattern
    // A linear congruential generator gives the same losses on each run. The decision uses the
    // state from bit 16 up, as the low bits of such a generator have short periods.
    auto lost = [&lose]() {
        lose = lose * 1103515245u + 12345u;
        return (lose >> 16) % 3 == 0;  // about one packet in three
    };
    // The step limit makes a stalled transport fail the final comparison instead of looping for
    // ever.
    for (int step = 0; step < 4000 && (int)delivered.size() < N; ++step) {
        // Four steps make one second, so packets and acks can cross before the two-second
        // retransmit is due.
        if (step % 4 == 0)
            now += 1;
        // Fills the window until it refuses. A refused payload is offered again in a later step,
        // so the payload byte stays equal to the message id.
        while (queued < N && queue((uint8_t)queued))
            ++queued;
        int opcode;
        if (reliable_can_send(&send_w)) {
            struct buffer *b = reliable_send(&send_w, &opcode);
            // The bytes are copied because the slot keeps the buffer for retransmission and may
            // release it when an ack arrives.
            std::vector<uint8_t> pkt(BPTR(b), BPTR(b) + BLEN(b));
            if (!lost()) {
                // Reorder: sometimes put the packet in front of the queue.
                if (lose & 0x100)
                    to_rx.push_front(pkt);
                else
                    to_rx.push_back(pkt);
            }
        }
        if (!to_rx.empty()) {
            std::vector<uint8_t> pkt = to_rx.front();
            to_rx.pop_front();
            struct buffer in;
            buf_set_read(&in, pkt.data(), (int)pkt.size());
            reliable_pid_t id;
            // Reading the id also consumes it, which leaves the payload as the first byte for
            // receive.
            ASSERT_TRUE(reliable_ack_read_packet_id(&in, &id));
            receive(&acks, id, BPTR(&in)[0]);
            for (uint8_t v : drain())
                delivered.push_back(v);
        }
        if (!reliable_ack_empty(&acks)) {
            // A full record needs 1 + 8 * 4 + 8 = 41 bytes, so 64 is enough.
            struct buffer out = alloc_buf_gc(64, &gc);
            ASSERT_TRUE(reliable_ack_write(&acks, &out, &sid_rx, RELIABLE_ACK_MAX_STANDALONE, false));
            // A successful write has already removed the ids from acks, so a lost record is not
            // sent again. Recovery comes from the sender's retransmit, which receive acknowledges
            // as a replay.
            if (!lost())
                to_tx.emplace_back(BPTR(&out), BPTR(&out) + BLEN(&out));
        }
        if (!to_tx.empty()) {
            std::vector<uint8_t> pkt = to_tx.front();
            to_tx.pop_front();
            struct buffer in;
            buf_set_read(&in, pkt.data(), (int)pkt.size());
            struct reliable_ack got {};
            ASSERT_TRUE(reliable_ack_read(&got, &in, &sid_rx));
            reliable_send_purge(&send_w, &got);
        }
    }
    std::vector<uint8_t> want;
    for (int i = 0; i < N; ++i)
        want.push_back((uint8_t)i);
    // Equality of the full vectors rules out gaps, repeats and reordering together.
    EXPECT_EQ(delivered, want);
}

// ---------------------------------------------------------------- ack list and record

TEST_F(ReliableTest, AcknowledgeRefusesDuplicatesAndANinthId)
{
    struct reliable_ack a {};
    EXPECT_TRUE(reliable_ack_empty(&a));
    for (reliable_pid_t i = 0; i < 8; ++i)
        EXPECT_TRUE(reliable_ack_acknowledge_packet_id(&a, i * 10));
    // 80 is a new id, but the list already holds its eight: 0, 10, up to 70.
    EXPECT_FALSE(reliable_ack_acknowledge_packet_id(&a, 80));
    EXPECT_FALSE(reliable_ack_acknowledge_packet_id(&a, 30));
    EXPECT_EQ(a.len, 8);
    EXPECT_TRUE(reliable_ack_packet_id_present(&a, 70));
    EXPECT_FALSE(reliable_ack_packet_id_present(&a, 71));
}

TEST_F(ReliableTest, WriteTakesAtMostMaxAndKeepsTheRestInFront)
{
    const struct session_id sid = {{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}};
    struct reliable_ack a {};
    for (reliable_pid_t id : {10u, 11u, 12u, 0x01020304u, 14u, 15u})
        reliable_ack_acknowledge_packet_id(&a, id);
    struct buffer buf = alloc_buf_gc(128, &gc);
    // The record is a count byte, four ids of four bytes and the eight-byte session id: 1 + 16 + 8
    // = 25 bytes.
    ASSERT_TRUE(reliable_ack_write(&a, &buf, &sid, 4, false));
    const std::vector<uint8_t> want = {4, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0, 12, 1, 2, 3, 4,
                                       0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    EXPECT_EQ(std::vector<uint8_t>(BPTR(&buf), BPTR(&buf) + BLEN(&buf)), want);
    // Written ids leave the list and the remaining two move to the front, ready for the next
    // record.
    ASSERT_EQ(a.len, 2);
    EXPECT_EQ(a.packet_id[0], 14u);
    EXPECT_EQ(a.packet_id[1], 15u);
    // Ids print in decimal, so the bytes 1, 2, 3, 4 become 16909060, while the session id prints
    // as hex.
    EXPECT_STREQ(reliable_ack_print(&buf, true, &gc), "[ 10 11 12 16909060 sid=a1a2a3a4 a5a6a7a8 ]");

    struct buffer zero = alloc_buf_gc(16, &gc);
    ASSERT_TRUE(reliable_ack_write(&a, &zero, &sid, 0, false));
    ASSERT_EQ(BLEN(&zero), 1);  // n = 0: the count alone, no session id
    EXPECT_EQ(BPTR(&zero)[0], 0);
    // Nothing was written, so both pending ids are kept.
    EXPECT_EQ(a.len, 2);
}

TEST_F(ReliableTest, WritePrependsInFrontOfTheMessageOrFailsWithoutRoom)
{
    const struct session_id sid = {{1, 2, 3, 4, 5, 6, 7, 8}};
    struct reliable_ack a {};
    reliable_ack_acknowledge_packet_id(&a, 3);
    struct buffer buf = alloc_buf_gc(64, &gc);
    // The second argument is the offset where data starts, and so the space available for
    // prepending.
    ASSERT_TRUE(buf_init(&buf, 12));
    ASSERT_TRUE(buf_write_u8(&buf, 0xEE));
    // One id needs 1 + 4 + 8 = 13 bytes and there are 12. The failed write keeps the id in the
    // list, so it can go into a later packet.
    EXPECT_FALSE(reliable_ack_write(&a, &buf, &sid, 4, true));  // needs 13 bytes of head room
    EXPECT_EQ(a.len, 1);
    ASSERT_TRUE(buf_init(&buf, 13));
    ASSERT_TRUE(buf_write_u8(&buf, 0xEE));
    ASSERT_TRUE(reliable_ack_write(&a, &buf, &sid, 4, true));
    // The 13-byte record sits directly in front of the one message byte, which is now at index 13.
    ASSERT_EQ(BLEN(&buf), 14);
    EXPECT_EQ(BPTR(&buf)[0], 1);
    EXPECT_EQ(BPTR(&buf)[13], 0xEE);
    EXPECT_TRUE(reliable_ack_empty(&a));
}

// One wire record and the expected outcome. len is the number of ids in the list after the read,
// which can be above zero even when the read fails.
struct ReadCase {
    const char *name;
    std::vector<uint8_t> wire;
    bool ok;
    int len;
};

TEST_F(ReliableTest, ReadChecksCountIdsAndEchoedSessionId)
{
    const struct session_id local = {{9, 9, 9, 9, 8, 8, 8, 8}};
    const std::vector<uint8_t> sid = {9, 9, 9, 9, 8, 8, 8, 8};
    // Joins the count and ids with a session id to form a complete record.
    auto rec = [&](std::vector<uint8_t> head, std::vector<uint8_t> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // A count of 9 followed by nine complete ids, one more than the list can hold.
    std::vector<uint8_t> nine = {9};
    for (int i = 0; i < 9; ++i)
        nine.insert(nine.end(), {0, 0, 0, (uint8_t)i});
    // Ids are stored as they are read and the session id is checked last, so a bad session id
    // fails with len 1 and the nine-id record fails with len 8. The foreign session id differs in
    // its last byte alone.
    const ReadCase cases[] = {
        {"empty record", {0}, true, 0},
        {"no count byte", {}, false, 0},
        {"two ids", rec({2, 0, 0, 0, 1, 0, 0, 0, 2}, sid), true, 2},
        {"short id", {1, 0, 0, 1}, false, 0},
        {"missing session id", {1, 0, 0, 0, 1, 9, 9, 9}, false, 1},
        {"all-zero session id", rec({1, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0}), false, 1},
        {"foreign session id", rec({1, 0, 0, 0, 1}, {9, 9, 9, 9, 8, 8, 8, 7}), false, 1},
        {"more than eight ids", rec(nine, sid), false, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct reliable_ack a {};
        struct buffer buf;
        buf_set_read(&buf, c.wire.data(), (int)c.wire.size());
        EXPECT_EQ(reliable_ack_read(&a, &buf, &local), c.ok);
        EXPECT_EQ(a.len, c.len);
    }
}

TEST_F(ReliableTest, PrintStopsAtAShortRecord)
{
    // The count promises two ids, but just two bytes follow the first one.
    const std::vector<uint8_t> wire = {2, 0, 0, 0, 7, 0, 0};
    struct buffer buf;
    buf_set_read(&buf, wire.data(), (int)wire.size());
    EXPECT_STREQ(reliable_ack_print(&buf, true, &gc), "[ 7 ]");
    const std::vector<uint8_t> none = {0};
    buf_set_read(&buf, none.data(), 1);
    // A zero count prints no session id, matching the writer, which leaves it out in that case.
    EXPECT_STREQ(reliable_ack_print(&buf, true, &gc), "[ ]");
}

TEST_F(ReliableTest, FrameGrowsByTheRecordSize)
{
    struct frame f {};
    reliable_ack_adjust_frame_parameters(&f, 4);
    // One count byte, eight session id bytes and 4 * 4 id bytes, 25 in total.
    EXPECT_EQ(f.extra_frame, 1 + 8 + 16);
    struct frame g {};
    reliable_ack_adjust_frame_parameters(&g, 0);
    // With no ids the session id is not sent either, so the count byte is the full cost.
    EXPECT_EQ(g.extra_frame, 1);
}

TEST_F(ReliableTest, ReadPacketIdNeedsFourBytes)
{
    const uint8_t wire[5] = {0, 0, 1, 0, 0x42};
    struct buffer buf;
    buf_set_read(&buf, wire, 3);
    // A recognisable starting value shows that a failed read leaves the output untouched.
    reliable_pid_t id = 77;
    EXPECT_FALSE(reliable_ack_read_packet_id(&buf, &id));
    EXPECT_EQ(id, 77u);
    buf_set_read(&buf, wire, 5);
    EXPECT_TRUE(reliable_ack_read_packet_id(&buf, &id));
    // The bytes 0, 0, 1, 0 are big-endian 0x00000100, or 256, and the fifth byte stays in the
    // buffer.
    EXPECT_EQ(id, 256u);
    EXPECT_EQ(BLEN(&buf), 1);
}

using ReliableDeathTest = ReliableTest;

TEST_F(ReliableDeathTest, CallingRuleViolationsAreAssertions)
{
    // A buffer from the arena belongs to no slot of the window, so it cannot be marked active
    // there.
    struct buffer foreign = alloc_buf_gc(BUF_SIZE, &gc);
    // The comma expression switches errors to stderr within the child, where the matcher looks for
    // the assertion text.
    EXPECT_EXIT((errors_to_stderr(), reliable_mark_active_outgoing(&send_w, &foreign, 4)), ::testing::ExitedWithCode(1),
                "Assertion failed at");
    struct reliable r;
    // Nine slots is one more than a window can have; the fixture's receive window uses the limit
    // of eight.
    EXPECT_EXIT((errors_to_stderr(), reliable_init(&r, 64, 0, 9, false)), ::testing::ExitedWithCode(1), "Assertion failed at");
    // With 5 expected, id 4 is a replay. Callers have to filter it with reliable_not_replay, as
    // receive does, before marking the buffer active.
    recv_w.packet_id = 5;
    struct buffer *b = reliable_get_buf(&recv_w);
    EXPECT_EXIT((errors_to_stderr(), reliable_mark_active_incoming(&recv_w, b, 4, 4)), ::testing::ExitedWithCode(1),
                "Assertion failed at");
}

}  // namespace
