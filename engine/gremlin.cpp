/*
 * Simulates a bad network by dropping packets and damaging their bytes. ask_gremlin keeps one
 * process-wide up or down state with the time of its next change and tells the caller whether a
 * packet passes; corrupt_gremlin alters a packet in place. Both read their levels from the same
 * flag word and draw from one replaceable random source.
 */
#include "engine/gremlin.h"

#include "core/otime.h"
#include "crypto/crypto_backend.h"

// Tables indexed by level - 1.
static const int down_low[] = {5, 10, 10};
static const int down_high[] = {10, 60, 120};
static const int up_low[] = {60, 10, 5};
static const int up_high[] = {600, 60, 10};
static const int drop_freq[] = {500, 100, 50};
static const int corrupt_freq[] = {500, 100, 50};
static const struct packet_flood_parms packet_flood_data[] = {{10, 100}, {10, 1500}, {100, 1500}};

static long (*gremlin_random)() = get_random;

// The simulated link, one for the whole process.
static bool initialized;
static bool up;
static time_t next;

void gremlin_set_random(long (*random_fn)()) { gremlin_random = random_fn ? random_fn : get_random; }

void gremlin_reset()
{
    initialized = false;
    up = false;
    next = 0;
}

bool flip(int n)
{
    return (gremlin_random() % n) == 0;
}

int roll(int low, int high)
{
    ASSERT(low <= high);
    const int ret = low + (int)(gremlin_random() % (high - low + 1));
    ASSERT(ret >= low && ret <= high);
    return ret;
}

struct packet_flood_parms get_packet_flood_parms(int level)
{
    ASSERT(level >= 1 && level <= 3);
    return packet_flood_data[level - 1];
}

bool ask_gremlin(int flags)
{
    const int up_down_level = GREMLIN_UP_DOWN_LEVEL(flags);
    const int drop_level = GREMLIN_DROP_LEVEL(flags);

    if (!initialized) {
        initialized = true;
        // With an up/down level the link starts as down and due at once, so the first call turns
        // it up: level 1 then stays up for 60 to 600 seconds. Without a level it stays up.
        up = !up_down_level;
        next = now;
    }

    if (up_down_level) {
        // The state changes only when a packet asks, so a silent period can last longer than the
        // time drawn.
        if (now >= next) {
            int delta;
            if (up) {
                delta = roll(down_low[up_down_level - 1], down_high[up_down_level - 1]);
                up = false;
            } else {
                delta = roll(up_low[up_down_level - 1], up_high[up_down_level - 1]);
                up = true;
            }
            msg(LOGF_GREMLIN, "GREMLIN: CONNECTION GOING %s FOR %d SECONDS", (up ? "UP" : "DOWN"), delta);
            next = now + delta;
        }
    }

    if (drop_level) {
        if (up && flip(drop_freq[drop_level - 1])) {
            msg(LOGF_DEBUG8, "GREMLIN: Random packet drop");
            return false;
        }
    }

    return up;
}

void corrupt_gremlin(struct buffer *buf, int flags)
{
    const int corrupt_level = GREMLIN_CORRUPT_LEVEL(flags);
    // Level 1 damages one packet in 500 on average, level 3 one in 50.
    if (!corrupt_level || !flip(corrupt_freq[corrupt_level - 1]))
        return;

    do {
        // Checked in each round because method 4 can remove the last byte, and the other methods
        // need one to work on.
        if (buf->len <= 0)
            break;
        const uint8_t r = (uint8_t)roll(0, 255);
        const int method = roll(0, 5);
        switch (method) {
        case 0:  // the first byte
            *BPTR(buf) = r;
            break;
        case 1:  // the last byte
            *(BPTR(buf) + buf->len - 1) = r;
            break;
        case 2:  // a byte anywhere
            *(BPTR(buf) + roll(0, buf->len - 1)) = r;
            break;
        case 3:  // one more byte
            if (buf_safe(buf, 1))
                buf_write_u8(buf, r);
            break;
        case 4:  // one byte less
            --buf->len;
            break;
        case 5:  // shorter, leaving at least one byte
            buf->len -= roll(0, buf->len - 1);
            break;
        }
        msg(LOGF_DEBUG8, "GREMLIN: Packet Corruption, method=%d", method);
    } while (flip(2));
}
