// Datagrams from the link through the whole incoming road of a point-to-point
// instance: address check, decryption with the replay window, fragment
// reassembly, decompression, keepalive and options-consistency messages, and
// the reply an options-consistency message asks for.
//
// Input: byte 0 picks the instance (crypto none / cipher without HMAC /
// Blowfish with SHA1, compression framing, fragmentation, --mtu-test, TCP);
// then records of [op][len, 2 bytes][bytes]. Ops: 0 the bytes are the
// datagram; 1 they are signed with the HMAC key first; 2 they are a payload
// that a peer holding the key frames and encrypts; 3 the same with the
// options-consistency marker in front; 4 the clock moves on. Checked: no
// memory error, no assertion, no leak; the only signals raised are those a
// peer may cause (its exit message, a decryption error over TCP).
#include <openssl/hmac.h>

#include <csignal>
#include <vector>

#include "config/options.h"
#include "engine/corvane.h"
#include "engine/forward.h"
#include "engine/occ.h"
#include "engine/ping.h"
#include "fuzz_common.h"
#include "fuzz_frame.h"

namespace {

struct keyed {
    struct key_type kt;
    struct key_ctx_bi ctx;
    struct key2 key2;
};

keyed keys[3];  // none, AES-128-CBC without HMAC, BF-CBC with SHA1

void set_up_key(keyed &k, const char *cipher, const char *auth)
{
    init_key_type(&k.kt, cipher, cipher != nullptr, auth, auth != nullptr, 0, true, false);
    k.key2.n = 2;
    uint8_t *b = (uint8_t *)k.key2.keys;
    for (int j = 0; j < (int)sizeof(k.key2.keys); ++j)
        b[j] = (uint8_t)(j * 53 + 7);
    verify_fix_key2(&k.key2, &k.kt, "[fuzz key]");
    init_key_ctx(&k.ctx.encrypt, &k.key2.keys[0], &k.kt, 1, "Static Encrypt");
    init_key_ctx(&k.ctx.decrypt, &k.key2.keys[0], &k.kt, 0, "Static Decrypt");
}

const char peer_options_string[] = "V4,dev-type tun,link-mtu 1541,tun-mtu 1500,proto UDPv4,cipher BF-CBC,auth SHA1,"
                              "keysize 128,secret";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init();
    set_up_key(keys[1], "AES-128-CBC", nullptr);
    set_up_key(keys[2], "BF-CBC", "SHA1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::input in{data, size};
    const uint8_t sel = in.u8();
    const int ki = (sel & 3) % 3;
    const bool lzo = sel & 4, frag = sel & 8, mtu_test = sel & 16, tcp = sel & 32;
    keyed &k = keys[ki];
    set_debug_level((sel & 0x80) ? 9 : 1, 0);
    now = 1700000000;

    struct signal_info sig = {};
    struct context *c = new context();
    init_options(&c->options, true);
    c->sig = &sig;
    c->options.occ = 1;
    c->options.mtu_test = mtu_test;
    c->options.fragment = frag ? 1300 : 0;
    c->options.ce.proto = tcp ? PROTO_TCPv4_CLIENT : PROTO_UDPv4;
    c->options.ping_rec_timeout = 60;

    fuzz::instance_frames f;
    build_frames(&f, ki != 0, lzo, frag ? 1300 : 0, &c->c2.fragment);
    if (c->c2.fragment)
        c->c2.fragment->outgoing_seq_id = 0;
    c->c2.frame = f.frame;
    c->c2.frame_fragment = f.frame_fragment;
    c->c2.frame_fragment_omit = f.frame_fragment_omit;
    if (lzo)
        lzo_compress_init(&c->c2.lzo_compwork, COMP_FRAMING | COMP_ENABLED | COMP_ADAPTIVE);

    struct context_buffers bufs = {};
    const int bsize = frame_buf_size(&c->c2.frame);
    for (struct buffer *b : {&bufs.aux_buf, &bufs.encrypt_buf, &bufs.decrypt_buf, &bufs.lzo_compress_buf,
                             &bufs.lzo_decompress_buf, &bufs.read_link_buf, &bufs.read_tun_buf})
        *b = alloc_buf((size_t)bsize);
    c->c2.buffers = &bufs;
    c->c2.occ_op = -1;
    c->c2.options_string_local = strdup(peer_options_string);
    c->c2.options_string_remote = strdup(peer_options_string);
    event_timeout_init(&c->c2.ping_rec_interval, 60, now);

    struct packet_id pid, send_pid;
    packet_id_init(&pid, DEFAULT_SEQ_BACKTRACK, DEFAULT_TIME_BACKTRACK);
    packet_id_init(&send_pid, DEFAULT_SEQ_BACKTRACK, DEFAULT_TIME_BACKTRACK);
    packet_id_persist_init(&c->c1.pid_persist);
    struct crypto_options send_opt = {};
    if (ki) {
        c->c2.crypto_options.key_ctx_bi = &k.ctx;
        c->c2.crypto_options.packet_id = &pid;
        c->c2.crypto_options.pid_persist = &c->c1.pid_persist;
        c->c2.crypto_options.flags = CRYPTO_FLAG_USE_IV | CRYPTO_FLAG_PID_LONG_FORM;
        send_opt = c->c2.crypto_options;
        send_opt.packet_id = &send_pid;
        send_opt.pid_persist = nullptr;
    }

    // The link socket record with its peer known, as after the first packets.
    struct link_socket *ls = link_socket_new();
    c->c2.link_socket = ls;
    ls->info.lsa = &c->c1.link_socket_addr;
    ls->info.proto = c->options.ce.proto;
    ls->info.connection_established = true;
    struct link_socket_actual *peer = &c->c1.link_socket_addr.actual;
    peer->dest.sa.sin_family = AF_INET;
    peer->dest.sa.sin_port = htons(1194);
    peer->dest.sa.sin_addr.s_addr = htonl(0x7f000001);

    std::vector<uint8_t> packet;
    struct buffer send_buf = alloc_buf((size_t)bsize);
    for (int rounds = 0; !in.empty() && rounds < 32 && !sig.signal_received; ++rounds) {
        const uint8_t op = in.u8() % 5;
        const uint8_t *bytes;
        const size_t n = in.take(in.u16() % 2048, &bytes);
        if (op == 4) {
            now += n ? bytes[0] : 1;
            continue;
        }
        if (op == 0) {
            packet.assign(bytes, bytes + n);
        } else if (op == 1) {
            packet.assign(bytes, bytes + n);
            if (k.kt.digest) {
                uint8_t mac[EVP_MAX_MD_SIZE];
                unsigned int mac_len = 0;
                HMAC(k.kt.digest, k.key2.keys[0].hmac, k.kt.hmac_length, bytes, n, mac, &mac_len);
                packet.insert(packet.begin(), mac, mac + mac_len);
            }
        } else {
            // A peer's framing of one payload: fragment header (whole), compression
            // byte (not compressed), then the encryption.
            std::vector<uint8_t> body;
            if (frag)
                body.insert(body.end(), {0, 0, 0, 0});
            if (lzo)
                body.push_back(COMP_BYTE_NONE);
            if (op == 3)
                body.insert(body.end(), occ_magic, occ_magic + OCC_STRING_SIZE);
            body.insert(body.end(), bytes, bytes + n);
            struct buffer b = send_buf;
            if (!buf_init(&b, frame_headroom(&c->c2.frame, 0)))
                __builtin_trap();
            const int room = min_int(buf_forward_capacity(&b), frame_max_rw_size_tun(&c->c2.frame));
            buf_write(&b, body.data(), min_int((int)body.size(), room));
            corvane_encrypt(&b, bufs.encrypt_buf, &send_opt, &c->c2.frame);
            packet.assign(BPTR(&b), BPTR(&b) + BLEN(&b));
        }

        // As link_socket_read leaves it: at most the largest link read, from the peer.
        c->c2.buf = bufs.read_link_buf;
        if (!buf_init(&c->c2.buf, frame_headroom(&c->c2.frame, HEADROOM_LINK_READ)))
            __builtin_trap();
        buf_write(&c->c2.buf, packet.data(),
                  min_int((int)packet.size(), min_int(buf_forward_capacity(&c->c2.buf),
                                                      frame_max_rw_size_link(&c->c2.frame))));
        c->c2.from = *peer;
        process_incoming_link(c);

        // What the loop does next: answer a consistency message, send queued fragments.
        if (c->c2.occ_op >= 0 && !sig.signal_received)
            check_send_occ_msg_dowork(c);
        if (c->c2.fragment)
            while (fragment_ready_to_send(c->c2.fragment, &c->c2.buf, &c->c2.frame_fragment))
                ;
        if (BLEN(&c->c2.to_link) > frame_max_rw_size_link(&c->c2.frame))
            __builtin_trap();
        buf_reset(&c->c2.to_link);
        buf_reset(&c->c2.to_tun);
    }
    if (sig.signal_received && !(sig.signal_received == SIGTERM && !strcmp(sig.signal_text, "remote-exit")) &&
        !(tcp && sig.signal_received == SIGUSR1 && !strcmp(sig.signal_text, "decryption-error")))
        __builtin_trap();

    free_buf(&send_buf);
    free(ls);
    packet_id_free(&pid);
    packet_id_free(&send_pid);
    if (c->c2.fragment)
        fragment_free(c->c2.fragment);
    if (lzo)
        lzo_compress_uninit(&c->c2.lzo_compwork);
    for (struct buffer *b : {&bufs.aux_buf, &bufs.encrypt_buf, &bufs.decrypt_buf, &bufs.lzo_compress_buf,
                             &bufs.lzo_decompress_buf, &bufs.read_link_buf, &bufs.read_tun_buf})
        free_buf(b);
    free(c->c2.options_string_local);
    free(c->c2.options_string_remote);
    uninit_options(&c->options);
    delete c;
    return 0;
}
