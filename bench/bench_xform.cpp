// Packet transforms on one packet: compression framing of compressible and
// incompressible payloads, decompression, MSS clamping, fragment and reassemble.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/otime.h"
#include "engine/fragment.h"
#include "engine/lzo.h"
#include "engine/mss.h"

namespace {

// The transforms run on a fixed 1400-byte payload, with buffers sized from a frame that is set up
// first. lzo_frame adds all overhead before frame_finalize, since the buffer sizes and headroom
// are taken from the finished frame. Each round starts from a fresh descriptor over the same
// memory, so nothing is allocated in the loops by this code. The MSS benchmark instead edits a
// packet array in place, and the fragment one links a sender and a receiver.
struct frame lzo_frame()
{
    struct frame f {};
    frame_add_to_extra_frame(&f, 40);
    lzo_adjust_frame_parameters(&f);
    frame_finalize(&f, false, 0, true, 1500);
    return f;
}

std::vector<uint8_t> payload(bool compressible)
{
    std::vector<uint8_t> p(1400);
    // The fixed seed gives the same random bytes in every run, which keeps results comparable.
    std::mt19937 rng(1);
    // The text is 26 characters long, so the index repeats it without ever reaching its
    // terminator.
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = compressible ? (uint8_t)"GET /index.html HTTP/1.1\r\n"[i % 26] : (uint8_t)rng();
    return p;
}

void BM_LzoCompress(benchmark::State &state)
{
    const bool compressible = state.range(0);
    struct frame f = lzo_frame();
    struct lzo_compress_workspace w {};
    lzo_compress_init(&w, COMP_FRAMING | COMP_ENABLED);
    struct buffer storage = alloc_buf((size_t)frame_buf_size(&f));
    struct buffer work = alloc_buf((size_t)frame_buf_size(&f));
    const std::vector<uint8_t> p = payload(compressible);
    for (auto _ : state) {
        // lzo_compress may change where b points, so b is taken from storage anew; the owners
        // storage and work are what gets freed.
        struct buffer b = storage;
        buf_init(&b, frame_headroom(&f, 0));
        buf_write(&b, p.data(), (int)p.size());
        lzo_compress(&b, work, &w, &f);
        benchmark::DoNotOptimize(b);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)p.size());
    free_buf(&work);
    free_buf(&storage);
    lzo_compress_uninit(&w);
}
BENCHMARK(BM_LzoCompress)->Arg(1)->Arg(0)->ArgName("compressible");

void BM_LzoDecompress(benchmark::State &state)
{
    struct frame f = lzo_frame();
    struct lzo_compress_workspace w {};
    lzo_compress_init(&w, COMP_FRAMING | COMP_ENABLED);
    struct buffer storage = alloc_buf((size_t)frame_buf_size(&f));
    struct buffer work = alloc_buf((size_t)frame_buf_size(&f));
    struct buffer out = alloc_buf((size_t)frame_buf_size(&f));
    const std::vector<uint8_t> p = payload(true);
    struct buffer c = storage;
    buf_init(&c, frame_headroom(&f, 0));
    buf_write(&c, p.data(), (int)p.size());
    lzo_compress(&c, work, &w, &f);
    // The compressed packet is copied out because every round writes over storage.
    const std::vector<uint8_t> wire(BPTR(&c), BEND(&c));
    for (auto _ : state) {
        struct buffer b = storage;
        buf_init(&b, frame_headroom(&f, 0));
        buf_write(&b, wire.data(), (int)wire.size());
        lzo_decompress(&b, out, &w, &f);
        benchmark::DoNotOptimize(b);
    }
    // The rate counts the 1400 uncompressed bytes, not the size of wire.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)p.size());
    free_buf(&out);
    free_buf(&work);
    free_buf(&storage);
    lzo_compress_uninit(&w);
}
BENCHMARK(BM_LzoDecompress);

// A TCP SYN with timestamps and MSS 1460, clamped and restored each round.
void BM_MssFixup(benchmark::State &state)
{
    uint8_t pkt[60] = {0x45, 0, 0, 60, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 8, 0, 2, 10, 8, 0, 1,
                       0x9c, 0x40, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0xa0, 0x02, 0xff, 0xff, 0x12, 0x34, 0, 0,
                       2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
    struct buffer b;
    // b wraps pkt without copying, so the fixup edits the array itself.
    buf_set_read(&b, pkt, sizeof(pkt));
    for (auto _ : state) {
        // The MSS value sits after 20 bytes of IP header, 20 of TCP header and the option's kind
        // and length, hence 42 and 43; 0x05b4 is 1460. If it were not restored, later rounds would
        // find it already clamped to the limit.
        pkt[42] = 0x05;
        pkt[43] = 0xb4;
        mss_fixup(&b, 1360);
        benchmark::DoNotOptimize(pkt);
    }
}
BENCHMARK(BM_MssFixup);

// A 1400-byte packet in two fragments and back.
void BM_FragmentRoundTrip(benchmark::State &state)
{
    update_time();
    struct frame f {};
    frame_add_to_extra_frame(&f, 40);
    struct fragment_master *tx = fragment_init(&f);
    // The receiver's fragment_init gets a frame of its own, so that f is not adjusted a second
    // time. Both ends then work with f.
    struct frame rf {};
    frame_add_to_extra_frame(&rf, 40);
    struct fragment_master *rx = fragment_init(&rf);
    frame_finalize(&f, false, 0, true, 1500);
    // The limit of 1044 is below the 1400-byte payload, so the packet cannot leave in one piece.
    frame_set_mtu_dynamic(&f, 1044, MTU_DYN_LOWER_ONLY);
    fragment_frame_init(tx, &f);
    fragment_frame_init(rx, &f);
    struct buffer storage = alloc_buf((size_t)frame_buf_size(&f));
    struct buffer wire = alloc_buf((size_t)frame_buf_size(&f));
    const std::vector<uint8_t> p = payload(false);
    for (auto _ : state) {
        struct buffer b = storage;
        buf_init(&b, frame_headroom(&f, 0));
        buf_write(&b, p.data(), (int)p.size());
        fragment_outgoing(tx, &b, &f);
        // fragment_outgoing leaves the first piece in b, so the body runs before
        // fragment_ready_to_send is asked for the next one. Two fragments mean two passes.
        do {
            // The receiver gets its own copy with fresh headroom, so its changes cannot reach the
            // sender's b.
            struct buffer in = wire;
            buf_init(&in, frame_headroom(&f, 0));
            buf_copy(&in, &b);
            fragment_incoming(rx, &in, &f);
            benchmark::DoNotOptimize(in);
        } while (fragment_ready_to_send(tx, &b, &f));
    }
    free_buf(&wire);
    free_buf(&storage);
    fragment_free(rx);
    fragment_free(tx);
}
BENCHMARK(BM_FragmentRoundTrip);

}  // namespace
