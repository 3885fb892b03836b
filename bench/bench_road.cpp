// The packet road in memory: one packet from the device side through
// encrypt_sign into the link queue, and back through process_incoming_link,
// with and without the data-channel crypto.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <vector>

#include "config/options.h"
#include "core/fdmisc.h"
#include "core/mtu.h"
#include "core/otime.h"
#include "crypto/crypto.h"
#include "crypto/packet_id.h"
#include "engine/corvane.h"
#include "engine/forward.h"
#include "net/socket.h"

namespace {

// One context plays both ends of a link: a payload is handed to process_incoming_tun, and the
// packet that appears in to_link is copied into the link read buffer and handed to
// process_incoming_link. The constructor fills in by hand the parts of the context that this path
// needs, and no traffic passes through a real socket. The context points at the signal, buffer,
// key and packet ID members of this struct, so they must live as long as it does.
struct BenchRoad {
    struct context *c = new context();
    struct signal_info sig {};
    struct context_buffers bufs {};
    struct key_type kt {};
    struct key_ctx_bi ctx {};
    struct packet_id pid {};
    bool crypto;

    explicit BenchRoad(bool with_crypto) : crypto(with_crypto)
    {
        update_time();
        set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
        set_debug_level(0, 0);  // quiet: each run announces its peer once
        init_options(&c->options, true);
        c->sig = &sig;
        c->c2.frame.link_mtu = 1500;
        c->c2.occ_op = -1;
        if (crypto) {
            init_key_type(&kt, "AES-128-CBC", true, "SHA256", true, 0, false, false);
            crypto_adjust_frame_parameters(&c->c2.frame, &kt, true, true, true, true);
            struct key k {};
            generate_key_random(&k, &kt);
            // Encrypt and decrypt use the same key, because the context has to open the packets it
            // made itself.
            init_key_ctx(&ctx.encrypt, &k, &kt, 1, "Bench Encrypt");
            init_key_ctx(&ctx.decrypt, &k, &kt, 0, "Bench Decrypt");
            packet_id_init(&pid, 64, 15);
            c->c2.crypto_options.key_ctx_bi = &ctx;
            c->c2.crypto_options.packet_id = &pid;
            c->c2.crypto_options.flags = CRYPTO_FLAG_USE_IV | CRYPTO_FLAG_PID_LONG_FORM;
        }
        // The sizes come from the frame, so this has to follow the crypto adjustment above, which
        // adds its overhead there.
        for (struct buffer *b : {&bufs.aux_buf, &bufs.encrypt_buf, &bufs.decrypt_buf, &bufs.lzo_compress_buf,
                                 &bufs.lzo_decompress_buf, &bufs.read_link_buf, &bufs.read_tun_buf})
            *b = alloc_buf((size_t)frame_buf_size(&c->c2.frame) + 64);
        c->c2.buffers = &bufs;
        packet_id_persist_init(&c->c1.pid_persist);
        c->c2.link_socket = link_socket_new();
        // The address is shared by pointer, so the peer written into c1 below is also what the
        // socket info shows.
        c->c2.link_socket->info.lsa = &c->c1.link_socket_addr;
        c->c2.link_socket->info.proto = PROTO_UDPv4;
        struct sockaddr_in &a = c->c1.link_socket_addr.actual.dest.sa;
        a.sin_family = AF_INET;
        a.sin_port = htons(1194);
        a.sin_addr.s_addr = htonl(0x7f000001);
    }

    ~BenchRoad()
    {
        // Without crypto neither ctx nor pid was initialised, so there is nothing to release.
        if (crypto) {
            free_key_ctx_bi(&ctx);
            packet_id_free(&pid);
        }
        free(c->c2.link_socket);
        for (struct buffer *b : {&bufs.aux_buf, &bufs.encrypt_buf, &bufs.decrypt_buf, &bufs.lzo_compress_buf,
                                 &bufs.lzo_decompress_buf, &bufs.read_link_buf, &bufs.read_tun_buf})
            free_buf(b);
        uninit_options(&c->options);
        delete c;
    }

    void round_trip(const std::vector<uint8_t> &payload)
    {
        c->c2.buf = bufs.read_tun_buf;
        buf_init(&c->c2.buf, frame_headroom(&c->c2.frame, 0));
        buf_write(&c->c2.buf, payload.data(), (int)payload.size());
        process_incoming_tun(c);
        // This copies only the descriptor; the bytes stay in a context buffer until they are
        // written to read_link_buf below.
        struct buffer wire = c->c2.to_link;
        c->c2.buf = bufs.read_link_buf;
        buf_init(&c->c2.buf, frame_headroom(&c->c2.frame, HEADROOM_LINK_READ));
        buf_write(&c->c2.buf, BPTR(&wire), BLEN(&wire));
        // Nothing sends the queued packet here, so the queue is emptied by hand before the next
        // round.
        buf_reset(&c->c2.to_link);
        // The packet is given the configured peer as its source, as if that peer had sent it.
        c->c2.from = c->c1.link_socket_addr.actual;
        process_incoming_link(c);
    }
};

void BM_RoadRoundTrip(benchmark::State &state)
{
    BenchRoad r(state.range(0) != 0);
    std::vector<uint8_t> payload((size_t)state.range(1), 0x45);
    for (auto _ : state) {
        r.round_trip(payload);
        benchmark::DoNotOptimize(r.c->c2.link_read_bytes_auth);
    }
    state.SetBytesProcessed(state.iterations() * state.range(1));
}
// Four rows result: crypto off and on, each with 64 and 1400 bytes.
BENCHMARK(BM_RoadRoundTrip)->ArgsProduct({{0, 1}, {64, 1400}});

} // namespace
