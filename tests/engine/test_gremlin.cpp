// The stress-test mode with a scripted random source: the flag fields, the
// simulated link going up and down, random drops and each corruption method.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/otime.h"
#include "engine/gremlin.h"
#include "tests/core/capture_log.h"

namespace {

std::deque<long> script;
int draws;

// Past the end of the script it records a failure and returns 1, a value on which flip(n) misses
// for n above 1, so the corruption loop still ends.
long scripted_random()
{
    ++draws;
    if (script.empty()) {
        ADD_FAILURE() << "random source called beyond the script";
        return 1;
    }
    const long v = script.front();
    script.pop_front();
    return v;
}

// The link state lives in globals of the engine, so it is reset on both sides of each test.
// TearDown demands an empty script, and scripted_random fails on an extra draw, so together they
// pin the exact number of draws.
class GremlinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        script.clear();
        draws = 0;
        gremlin_set_random(scripted_random);
        gremlin_reset();
        otime_reset();
        update_now(10000);
    }
    void TearDown() override
    {
        EXPECT_TRUE(script.empty()) << script.size() << " scripted values left";
        gremlin_set_random(nullptr);
        gremlin_reset();
        otime_reset();
    }
    void will_draw(std::initializer_list<long> values) { script.insert(script.end(), values); }
};

TEST(GremlinFlags, FieldsOfTheWord)
{
    // The fields start at bits 0, 3, 5, 7 and 9; the first is three bits wide and the others two.
    // Different neighbouring values reveal a wrong shift or mask.
    const int flags = 0x5 | (2 << 3) | (3 << 5) | (1 << 7) | (2 << 9);
    EXPECT_EQ(GREMLIN_CONNECTION_FLOOD_LEVEL(flags), 5);
    EXPECT_EQ(GREMLIN_PACKET_FLOOD_LEVEL(flags), 2);
    EXPECT_EQ(GREMLIN_CORRUPT_LEVEL(flags), 3);
    EXPECT_EQ(GREMLIN_UP_DOWN_LEVEL(flags), 1);
    EXPECT_EQ(GREMLIN_DROP_LEVEL(flags), 2);
    // With all other bits set, the drop level must still read zero.
    EXPECT_EQ(GREMLIN_DROP_LEVEL(0x7ff & ~(3 << 9)), 0);
}

TEST(GremlinFlags, PacketFloodTable)
{
    const struct packet_flood_parms want[] = {{10, 100}, {10, 1500}, {100, 1500}};
    for (int level = 1; level <= 3; ++level) {
        const struct packet_flood_parms p = get_packet_flood_parms(level);
        EXPECT_EQ(p.n_packets, want[level - 1].n_packets);
        EXPECT_EQ(p.packet_size, want[level - 1].packet_size);
    }
}

TEST(GremlinFlags, FloodLevelOutsideTableIsFatal)
{
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            get_packet_flood_parms(0);
        },
        ::testing::ExitedWithCode(1), "Assertion failed at gremlin.cpp");
}

TEST_F(GremlinTest, FlipAndRoll)
{
    // flip(n) is true when the draw is divisible by n: 100 % 50 is 0, 101 % 50 is 1. Even roll(3,
    // 3), with one possible result, takes a draw, which is why there are five values.
    will_draw({100, 101, 13, 0, 5});
    EXPECT_TRUE(flip(50));
    EXPECT_FALSE(flip(50));
    EXPECT_EQ(roll(5, 10), 6);  // 5 + 13 % 6
    EXPECT_EQ(roll(5, 10), 5);
    EXPECT_EQ(roll(3, 3), 3);
}

TEST_F(GremlinTest, ZeroFlagsTouchNothingAndDrawNothing)
{
    uint8_t data[4] = {1, 2, 3, 4};
    struct buffer b;
    buf_set_read(&b, data, 4);
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(ask_gremlin(0));
        corrupt_gremlin(&b, 0);
        // The loop covers 700 seconds, longer than the longest up period of 600, so a running link
        // timer would show itself.
        now += 7;
    }
    EXPECT_EQ(draws, 0);
    EXPECT_EQ(b.len, 4);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[3], 4);
}

TEST_F(GremlinTest, LinkGoesUpThenDownThenUp)
{
    CaptureLog log(3);
    const int flags = 1 << 7;  // up/down level 1
    will_draw({40});           // up for 60 + 40 % 541 = 100 s
    EXPECT_TRUE(ask_gremlin(flags));
    EXPECT_TRUE(log.has("GREMLIN: CONNECTION GOING UP FOR 100 SECONDS"));

    // The period ends exactly at 10000 + 100. One second earlier the link is still up and no value
    // is drawn; at 10100 the next period is drawn at once and that packet is already dropped.
    now = 10099;
    EXPECT_TRUE(ask_gremlin(flags));
    now = 10100;
    will_draw({2});  // down for 5 + 2 % 6 = 7 s
    EXPECT_FALSE(ask_gremlin(flags));
    EXPECT_TRUE(log.has("GREMLIN: CONNECTION GOING DOWN FOR 7 SECONDS"));
    now = 10106;
    EXPECT_FALSE(ask_gremlin(flags));  // every packet dropped while down
    now = 10107;
    will_draw({0});  // up for 60 s
    EXPECT_TRUE(ask_gremlin(flags));
    EXPECT_TRUE(log.has("GREMLIN: CONNECTION GOING UP FOR 60 SECONDS"));
}

TEST_F(GremlinTest, PeriodsOfEachLevel)
{
    struct Row {
        int level;
        long up_draw, down_draw;
        int up, down;
    };
    // High values land on the top of each range.
    const Row rows[] = {{1, 540, 5, 600, 10}, {2, 50, 50, 60, 60}, {3, 5, 110, 10, 120}};
    for (const Row &r : rows) {
        // Without the reset, the state left by the previous level would carry over into this one.
        gremlin_reset();
        CaptureLog log(3);
        now = 20000;
        will_draw({r.up_draw});
        EXPECT_TRUE(ask_gremlin(r.level << 7));
        EXPECT_TRUE(log.has("GOING UP FOR " + std::to_string(r.up) + " SECONDS")) << r.level;
        now += r.up;
        will_draw({r.down_draw});
        EXPECT_FALSE(ask_gremlin(r.level << 7));
        EXPECT_TRUE(log.has("GOING DOWN FOR " + std::to_string(r.down) + " SECONDS")) << r.level;
    }
}

TEST_F(GremlinTest, RandomDropWhileUp)
{
    CaptureLog log(8);
    const int flags = 3 << 9;  // drop level 3: one in 50
    // The up/down level is zero, so no period is drawn and each packet takes one value. 50 and 0
    // are divisible by 50 and drop the packet; 51 lets it pass.
    will_draw({50, 51, 0});
    EXPECT_FALSE(ask_gremlin(flags));
    EXPECT_TRUE(ask_gremlin(flags));
    EXPECT_FALSE(ask_gremlin(flags));
    EXPECT_EQ(log.count("GREMLIN: Random packet drop"), 2);
}

TEST_F(GremlinTest, NoDropDrawWhileDown)
{
    const int flags = (1 << 7) | (3 << 9);
    // The period is drawn before the drop decision. 7 % 50 is not zero, so the packet passes.
    will_draw({0, 7});  // up 60 s, then one drop draw
    EXPECT_TRUE(ask_gremlin(flags));
    now += 60;
    will_draw({0});  // down 5 s; no drop draw while down
    EXPECT_FALSE(ask_gremlin(flags));
    EXPECT_FALSE(ask_gremlin(flags));
}

// With the real random source about one packet in 50 is dropped at level 3.
TEST(GremlinDrop, RateWithRealRandomSource)
{
    gremlin_set_random(nullptr);
    gremlin_reset();
    int dropped = 0;
    for (int i = 0; i < 50000; ++i)
        dropped += !ask_gremlin(3 << 9);
    EXPECT_GT(dropped, 800);  // expected 1000, standard deviation about 31
    EXPECT_LT(dropped, 1200);
    gremlin_reset();
}

struct CorruptCase {
    const char *name;
    std::vector<uint8_t> packet;
    std::vector<long> draws;  // after the corrupt flip hit
    std::vector<uint8_t> want;
};

// The cut is drawn from 0 up to the length minus one, so at least one byte remains: 9 % 10 cuts
// nine of ten, and a one-byte packet loses nothing. Dropping the last byte can empty the packet,
// and then the loop ends even though the draw of 0 asks for another round.
std::vector<CorruptCase> corrupt_cases()
{
    // draws: byte value, method, [index or cut], then flip(2) (1: stop, 0: again)
    return {
        {"FirstByte", {1, 2, 3, 4}, {0xAB, 0, 1}, {0xAB, 2, 3, 4}},
        {"LastByte", {1, 2, 3, 4}, {0xAB, 1, 1}, {1, 2, 3, 0xAB}},
        {"RandomIndex", {1, 2, 3, 4}, {0xAB, 2, 2, 1}, {1, 2, 0xAB, 4}},
        {"Append", {1, 2, 3, 4}, {0xAB, 3, 1}, {1, 2, 3, 4, 0xAB}},
        {"DropLastByte", {1, 2, 3, 4}, {0xAB, 4, 1}, {1, 2, 3}},
        {"CutSeveral", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0xAB, 5, 9, 1}, {1}},
        {"CutOnOneBytePacketIsZero", {9}, {0xAB, 5, 0, 1}, {9}},
        {"DropOnOneBytePacketEmpties", {9}, {0xAB, 4, 0}, {}},  // then the loop stops: empty
        {"TwoRounds", {1, 2, 3, 4}, {0x11, 0, 0, 0x22, 1, 1}, {0x11, 2, 3, 0x22}},
        {"ValueWrapsIntoByte", {1, 2}, {256 + 0x7F, 6, 1}, {0x7F, 2}},  // 383 % 256, 6 % 6 = method 0
    };
}

class GremlinCorrupt : public GremlinTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(GremlinCorrupt, Method)
{
    const CorruptCase &c = GetParam();
    std::vector<uint8_t> storage(16, 0xEE);  // room behind the packet for the append
    struct buffer b;
    // The capacity is 16 bytes but the length starts at zero, so the packet is copied in and its
    // length set by hand. The spare bytes are what Append needs.
    buf_set_write(&b, storage.data(), (int)storage.size());
    std::copy(c.packet.begin(), c.packet.end(), storage.begin());
    b.len = (int)c.packet.size();

    CaptureLog log(8);
    will_draw({500});  // level 1: one in 500, hit
    for (long v : c.draws)
        script.push_back(v);
    corrupt_gremlin(&b, 1 << 5);
    EXPECT_EQ(std::vector<uint8_t>(BPTR(&b), BPTR(&b) + BLEN(&b)), c.want);
    EXPECT_TRUE(log.has("GREMLIN: Packet Corruption, method="));
}

INSTANTIATE_TEST_SUITE_P(Gremlin, GremlinCorrupt, ::testing::ValuesIn(corrupt_cases()),
                         [](const ::testing::TestParamInfo<CorruptCase> &i) { return std::string(i.param.name); });

TEST_F(GremlinTest, CorruptFlipMissLeavesPacket)
{
    uint8_t data[3] = {1, 2, 3};
    struct buffer b;
    buf_set_read(&b, data, 3);
    will_draw({99});  // level 2: one in 100, miss
    corrupt_gremlin(&b, 2 << 5);
    EXPECT_EQ(b.len, 3);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[2], 3);
}

TEST_F(GremlinTest, AppendWithoutRoomChangesNothing)
{
    uint8_t data[3] = {1, 2, 3};
    struct buffer b;
    buf_set_read(&b, data, 3);  // full: no room behind
    // The values are the hit (50 % 50 is 0), the byte, method 3 for append, and the stop. They are
    // all used up although the append finds no room.
    will_draw({50, 0xAB, 3, 1});
    corrupt_gremlin(&b, 3 << 5);
    EXPECT_EQ(b.len, 3);
}

TEST_F(GremlinTest, EmptyPacketStaysEmpty)
{
    uint8_t data[3] = {};
    struct buffer b;
    buf_set_write(&b, data, 3);
    // The flip is drawn before the length matters, so an empty packet still costs one value, but
    // no byte or method is drawn.
    will_draw({0});  // the flip hits, then nothing to corrupt
    corrupt_gremlin(&b, 1 << 5);
    EXPECT_EQ(b.len, 0);
}

}  // namespace
