// The packet path's buffer work and a suppressed debug message: what one packet pays.
#include <benchmark/benchmark.h>

#include "core/buffer.h"

// Each round rebuilds a packet in one reused buffer: payload first, then 8 bytes in front and 2
// behind, then reads from the front. The second benchmark times a debug message while
// error_reset's settings are in force.
static void BM_PacketHeaders(benchmark::State &state)
{
    struct buffer storage = alloc_buf(2048);
    uint8_t payload[1400] = {};
    for (auto _ : state) {
        // The struct copy shares storage's memory, so rounds allocate nothing and only storage is
        // freed.
        struct buffer b = storage;
        buf_init(&b, 128);
        buf_write(&b, payload, sizeof(payload));
        buf_write_prepend(&b, "\x01\x02\x03\x04\x05\x06\x07\x08", 8); // packet id and key id
        buf_write_u16(&b, 0x1234);
        const int first = buf_read_u8(&b);
        // One byte is already read, so 7 more finish the 8-byte prefix.
        buf_advance(&b, 7);
        bool good = false;
        const uint32_t v = buf_read_u32(&b, &good);
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(b);
    }
    free_buf(&storage);
}
BENCHMARK(BM_PacketHeaders);

static void BM_SuppressedDebugMessage(benchmark::State &state)
{
    error_reset();
    set_mute_cutoff(10);
    struct buffer b = alloc_buf(16);
    for (auto _ : state)
        msg(LOGF_DEBUG9, "packet %d bytes %s", BLEN(&b), BSTR(&b));
    free_buf(&b);
}
BENCHMARK(BM_SuppressedDebugMessage);
