// TLS control packets from the link: what a server's first-packet gate
// (tls_pre_decrypt_lite) and its tls_multi make of a stranger's bytes, and of
// a genuine client's packets with bytes changed, up to a full handshake and
// the data channel behind it.
//
// Input: byte 0 picks the settings: bit 0 tls-auth on both ends, bit 1 the
// packet dumps of verbosity 7, bit 2 key method 1. Then records of
// [op][len][len bytes]. Ops: 0 the bytes are a packet from the client's
// address; 1 the same from another address; 2 the genuine client runs one step
// and its packet goes to the server (kept as "last"); 3 the server runs one
// step and its packet goes to the client; 4 the last genuine packet goes to
// the server again, XORed with the bytes; 5 the clock moves forward by the
// first byte in seconds; 6 the client queues the bytes as control-channel text.
// Checked: no memory error, no leak, no assertion.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "config/options.h"
#include "core/env_set.h"
#include "crypto/crypto.h"
#include "crypto/ssl.h"
#include "fuzz_common.h"

namespace {

const uint8_t AUTH_KEY_0[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
const uint8_t AUTH_KEY_1[20] = {99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88, 87, 86, 85, 84, 83, 82, 81, 80};

SSL_CTX *server_ctx, *client_ctx;
std::string pki_dir;

void remove_pki()
{
    if (!pki_dir.empty()) {
        const std::string cmd = "rm -rf '" + pki_dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "fuzz_control: could not remove %s\n", pki_dir.c_str());
    }
}

// A throw-away PKI from the test script, made once per process.
void make_pki()
{
    char tmpl[] = "/tmp/corvane-fuzz-pki-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    pki_dir = tmpl;
    atexit(remove_pki);
    const std::string cmd = "cd '" + pki_dir + "' && sh '" CORVANE_SOURCE_DIR "/tests/crypto/make_pki.sh' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "fuzz_control: making the PKI failed\n");
        abort();
    }
}

SSL_CTX *context(bool server)
{
    struct options o;
    init_options(&o, true);
    const std::string ca = pki_dir + "/root.crt", dh = pki_dir + "/dh.pem";
    const std::string cert = pki_dir + (server ? "/server-chain.crt" : "/client.crt");
    const std::string key = pki_dir + (server ? "/server.key" : "/client.key");
    if (server)
        o.tls_server = 1;
    else
        o.tls_client = 1;
    o.ca_file = ca.c_str();
    o.cert_file = cert.c_str();
    o.priv_key_file = key.c_str();
    if (server)
        o.dh_file = dh.c_str();
    SSL_CTX *ctx = init_ssl(&o);
    uninit_options(&o);
    if (!ctx)
        abort();
    return ctx;
}

struct end_point {
    struct tls_options to {};
    struct tls_multi *multi = nullptr;
    struct tls_auth_standalone *tas = nullptr;
    struct link_socket_actual self {};
    struct link_socket_addr lsa {};
    struct link_socket_info lsi {};
    struct frame frame {};
    struct env_set *es = nullptr;
    struct buffer work {};
    struct gc_arena gc = gc_new();

    end_point(bool server, bool tls_auth, int key_method)
    {
        self.dest.sa.sin_family = AF_INET;
        self.dest.sa.sin_addr.s_addr = htonl(0x7F000001);
        self.dest.sa.sin_port = htons(server ? 1194 : 40000);
        es = env_set_create(nullptr);
        to.ssl_ctx = server ? server_ctx : client_ctx;
        init_key_type(&to.key_type, "AES-128-CBC", true, "SHA1", true, 0, true, false);
        to.server = server;
        to.key_method = key_method;
        to.replay = true;
        to.transition_window = 3600;
        to.handshake_window = 60;
        to.packet_timeout = 2;
        to.crypto_flags_and = ~CRYPTO_FLAG_PID_LONG_FORM;
        to.replay_window = 64;
        to.replay_time = 15;
        to.es = es;
        if (tls_auth) {
            struct key_type akt {};
            init_key_type(&akt, nullptr, false, "SHA1", true, 0, false, false);
            struct key k {};
            memcpy(k.hmac, server ? AUTH_KEY_1 : AUTH_KEY_0, 20);
            init_key_ctx(&to.tls_auth_key.encrypt, &k, &akt, 1, "Outgoing Control Channel Authentication");
            memcpy(k.hmac, server ? AUTH_KEY_0 : AUTH_KEY_1, 20);
            init_key_ctx(&to.tls_auth_key.decrypt, &k, &akt, 0, "Incoming Control Channel Authentication");
            to.tls_auth.flags = CRYPTO_FLAG_PID_LONG_FORM;
            frame_add_to_extra_frame(&to.frame, 8 + 20);
        }
        frame.link_mtu = 1500;
        frame.extra_buffer = 64;
        crypto_adjust_frame_parameters(&frame, &to.key_type, true, true, true, false);
        tls_adjust_frame_parameters(&frame);
        frame.link_mtu_dynamic = frame.link_mtu;
        work = alloc_buf((size_t)frame_buf_size(&frame));

        multi = tls_multi_init(&to);
        tls_multi_init_finalize(multi, &frame);
        tls_multi_init_set_options(multi, server ? "V4,dev-type tun,proto UDPv4,tls-server"
                                                 : "V4,dev-type tun,proto UDPv4,tls-client",
                                   server ? "V4,dev-type tun,proto UDPv4,tls-client"
                                          : "V4,dev-type tun,proto UDPv4,tls-server");
        if (server && tls_auth) {
            tas = tls_auth_standalone_init(&to, &gc);
            tls_auth_standalone_finalize(tas, &frame);
        }
        lsi.lsa = &lsa;
        lsi.proto = PROTO_UDPv4;
    }
    ~end_point()
    {
        tls_multi_free(multi, true);
        free_key_ctx_bi(&to.tls_auth_key);
        free_buf(&work);
        env_set_destroy(es);
        gc_free(&gc);
    }

    // One TLS step; the packet it produced, if any.
    std::vector<uint8_t> step()
    {
        struct buffer to_link = clear_buf();
        struct link_socket_actual *dest = nullptr;
        interval_t wakeup = 604800;
        tls_multi_process(multi, &to_link, &dest, &lsi, &wakeup);
        std::vector<uint8_t> out;
        if (to_link.len > 0)
            out.assign(BPTR(&to_link), BPTR(&to_link) + BLEN(&to_link));
        return out;
    }

    // A packet from the link, through the gate and the packet interface as the loops run it.
    void receive(const uint8_t *p, size_t n, const struct link_socket_actual &from, bool dump)
    {
        struct buffer storage = alloc_buf((size_t)frame_buf_size(&frame) + 4096);
        struct buffer b = storage;
        buf_init(&b, frame_headroom(&frame, HEADROOM_LINK_READ));
        if (!buf_write(&b, p, (int)n)) {
            free_buf(&storage);
            return;
        }
        if (dump) {
            struct gc_arena g = gc_new();
            protocol_dump(&b, DUMP_TLS | DUMP_VERBOSE | DUMP_SHOW_DATA | (tas ? 20 : 0), &g);
            gc_free(&g);
        }
        if (tas && !tls_initial_packet_received(multi) && !tls_pre_decrypt_lite(tas, &from, &b)) {
            free_buf(&storage);
            return;
        }
        struct crypto_options opt {};
        opt.flags = CRYPTO_FLAG_USE_IV;
        const bool control = tls_pre_decrypt(multi, &from, &b, &opt);
        if (!control && BLEN(&b) > 0 && opt.key_ctx_bi) {
            struct buffer w = work;
            corvane_decrypt(&b, w, &opt, &frame);
        }
        free_buf(&storage);
        // Control-channel text the peer got through, read as the engine does.
        while (tls_test_payload_len(multi) > 0) {
            struct buffer t = alloc_buf(2048);
            tls_rec_payload(multi, &t);
            free_buf(&t);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init(1);
    init_ssl_lib();
    make_pki();
    server_ctx = context(true);
    client_ctx = context(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::input in{data, size};
    const uint8_t settings = in.u8();
    const bool tls_auth = settings & 1, dump = settings & 2;
    set_debug_level(dump ? 7 : 1, 0);
    now = 1700000000;

    {
        end_point server(true, tls_auth, (settings & 4) ? 1 : 2);
        end_point client(false, tls_auth, (settings & 4) ? 1 : 2);
        client.lsa.actual = server.self;
        struct link_socket_actual stranger = client.self;
        stranger.dest.sa.sin_port = htons(40001);
        std::vector<uint8_t> last;

        for (int ops = 0; !in.empty() && ops < 64; ++ops) {
            const uint8_t op = in.u8() % 7;
            const uint8_t len = in.u8();
            const uint8_t *bytes;
            const size_t n = in.take(len, &bytes);
            switch (op) {
            case 0:
                server.receive(bytes, n, client.self, dump);
                break;
            case 1:
                server.receive(bytes, n, stranger, dump);
                break;
            case 2:
                last = client.step();
                if (!last.empty())
                    server.receive(last.data(), last.size(), client.self, dump);
                break;
            case 3: {
                const auto p = server.step();
                if (!p.empty())
                    client.receive(p.data(), p.size(), server.self, false);
                break;
            }
            case 4: {
                std::vector<uint8_t> bent = last;
                for (size_t i = 0; i < n && !bent.empty(); ++i)
                    bent[i % bent.size()] ^= bytes[i];
                if (!bent.empty())
                    server.receive(bent.data(), bent.size(), client.self, dump);
                break;
            }
            case 5:
                now += n ? bytes[0] : 1;
                break;
            case 6:
                tls_send_payload(client.multi, bytes, (int)n);
                break;
            }
        }
    }
    ERR_clear_error();
    return 0;
}
