// The session layer end to end: a client and a server tls_multi driven against
// each other in memory through their packet interface, with the test PKI.
#include "ssl_test_util.h"

#include "crypto_test_util.h"

#include <string>
#include <vector>

namespace {

using namespace ssl_test;
using crypto_test::LogCapture;

struct Addr {
    struct link_socket_actual a {};
    explicit Addr(uint16_t port)
    {
        a.dest.sa.sin_family = AF_INET;
        a.dest.sa.sin_addr.s_addr = htonl(0x7F000001);
        a.dest.sa.sin_port = htons(port);
    }
};

const uint8_t AUTH_KEY_0[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
const uint8_t AUTH_KEY_1[20] = {99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88, 87, 86, 85, 84, 83, 82, 81, 80};

// One end: context, settings, its tls_multi, the link view and the data frame.
struct End {
    bool server;
    Addr self;
    struct tls_options to {};
    struct tls_multi *multi = nullptr;
    struct link_socket_addr lsa {};
    struct link_socket_info lsi {};
    struct frame frame {};
    struct env_set *es = nullptr;
    struct buffer work {};
    std::string local_opts, remote_opts;

    End(SSL_CTX *ctx, bool is_server, bool tls_auth, int reneg_bytes = 0)
        : server(is_server), self(is_server ? 1194 : 40000)
    {
        es = env_set_create(nullptr);
        to.ssl_ctx = ctx;
        init_key_type(&to.key_type, "AES-128-CBC", true, "SHA1", true, 0, true, false);
        to.server = is_server;
        to.key_method = 2;
        to.replay = true;
        to.transition_window = 3600;
        to.handshake_window = 60;
        to.packet_timeout = 2;
        to.renegotiate_bytes = reneg_bytes;
        to.crypto_flags_and = ~CRYPTO_FLAG_PID_LONG_FORM;
        to.replay_window = 64;
        to.replay_time = 15;
        to.es = es;
        if (tls_auth) {
            struct key_type akt {};
            init_key_type(&akt, nullptr, false, "SHA1", true, 0, false, false);
            struct key k {};
            memcpy(k.hmac, is_server ? AUTH_KEY_1 : AUTH_KEY_0, 20);
            init_key_ctx(&to.tls_auth_key.encrypt, &k, &akt, 1, "Outgoing Control Channel Authentication");
            memcpy(k.hmac, is_server ? AUTH_KEY_0 : AUTH_KEY_1, 20);
            init_key_ctx(&to.tls_auth_key.decrypt, &k, &akt, 0, "Incoming Control Channel Authentication");
            to.tls_auth.flags = CRYPTO_FLAG_PID_LONG_FORM;
            frame_add_to_extra_frame(&to.frame, 8 + 20);
        }
        local_opts = is_server ? "V4,dev-type tun,proto UDPv4,tls-server" : "V4,dev-type tun,proto UDPv4,tls-client";
        remote_opts = is_server ? "V4,dev-type tun,proto UDPv4,tls-client" : "V4,dev-type tun,proto UDPv4,tls-server";

        frame.link_mtu = 1500;
        frame.extra_buffer = 64;
        crypto_adjust_frame_parameters(&frame, &to.key_type, true, true, true, false);
        tls_adjust_frame_parameters(&frame);
        frame.link_mtu_dynamic = frame.link_mtu;
        work = alloc_buf((size_t)frame_buf_size(&frame));

        multi = tls_multi_init(&to);
        tls_multi_init_finalize(multi, &frame);
        tls_multi_init_set_options(multi, local_opts.c_str(), remote_opts.c_str());
        lsi.lsa = &lsa;
        lsi.proto = PROTO_UDPv4;
    }
    ~End()
    {
        tls_multi_free(multi, true);
        free_key_ctx_bi(&to.tls_auth_key);
        free_buf(&work);
        env_set_destroy(es);
    }
    struct key_state *current() { return &multi->session[TM_ACTIVE].key[KS_CURRENT]; }

    // One TLS step; the packet it produced, if any.
    std::vector<uint8_t> step(interval_t *wakeup_out = nullptr)
    {
        struct buffer to_link = clear_buf();
        struct link_socket_actual *dest = nullptr;
        interval_t wakeup = 604800;
        last_result = tls_multi_process(multi, &to_link, &dest, &lsi, &wakeup);
        if (wakeup_out)
            *wakeup_out = wakeup;
        std::vector<uint8_t> out;
        if (to_link.len > 0) {
            EXPECT_NE(dest, nullptr);
            out.assign(BPTR(&to_link), BPTR(&to_link) + BLEN(&to_link));
        }
        return out;
    }

    // A packet from the link; true when it was taken as a control packet.
    bool receive(const std::vector<uint8_t> &pkt, const struct link_socket_actual &from,
                 std::vector<uint8_t> *plaintext = nullptr)
    {
        struct buffer storage = alloc_buf(4096);
        struct buffer b = storage;  // decryption leaves b in the workspace
        buf_init(&b, frame_headroom(&frame, HEADROOM_LINK_READ));
        buf_write(&b, pkt.data(), (int)pkt.size());
        struct crypto_options opt {};
        opt.flags = CRYPTO_FLAG_USE_IV;
        const bool control = tls_pre_decrypt(multi, &from, &b, &opt);
        if (!control && BLEN(&b) > 0 && opt.key_ctx_bi) {
            struct buffer w = work;
            if (corvane_decrypt(&b, w, &opt, &frame) && plaintext)
                plaintext->assign(BPTR(&b), BPTR(&b) + BLEN(&b));
        }
        free_buf(&storage);
        return control;
    }

    // A data packet of the tunnel, or nothing when no key may send.
    std::vector<uint8_t> seal(const std::string &text)
    {
        struct buffer storage = alloc_buf((size_t)frame_buf_size(&frame));
        struct buffer b = storage;  // encryption leaves b in the workspace
        buf_init(&b, frame_headroom(&frame, 0));
        buf_write(&b, text.data(), (int)text.size());
        struct crypto_options opt {};
        opt.flags = CRYPTO_FLAG_USE_IV;
        tls_pre_encrypt(multi, &b, &opt);
        if (BLEN(&b) > 0)
            corvane_encrypt(&b, work, &opt, &frame);
        tls_post_encrypt(multi, &b);
        std::vector<uint8_t> out(BPTR(&b), BPTR(&b) + BLEN(&b));
        free_buf(&storage);
        return out;
    }
    int last_result = 0;
};

struct SessionPair : ::testing::Test {
    Options server_o, client_o;
    std::string ca = pki("root.crt"), s_cert = pki("server-chain.crt"), s_key = pki("server.key"),
                dh = pki("dh.pem"), c_cert = pki("client.crt"), c_key = pki("client.key");
    SSL_CTX *s_ctx = nullptr, *c_ctx = nullptr;

    SessionPair()
    {
        ssl_lib_once();
        update_time();
        server_o.o.tls_server = 1;
        server_o.o.ca_file = ca.c_str();
        server_o.o.cert_file = s_cert.c_str();
        server_o.o.priv_key_file = s_key.c_str();
        server_o.o.dh_file = dh.c_str();
        client_o.o.tls_client = 1;
        client_o.o.ca_file = ca.c_str();
        client_o.o.cert_file = c_cert.c_str();
        client_o.o.priv_key_file = c_key.c_str();
        s_ctx = init_ssl(&server_o.o);
        c_ctx = init_ssl(&client_o.o);
    }
    ~SessionPair() override
    {
        SSL_CTX_free(s_ctx);
        SSL_CTX_free(c_ctx);
    }

    // Runs both ends until both keys are active or nothing moves; the packets seen.
    int drive(End &c, End &s, int max_rounds = 200)
    {
        int packets = 0;
        for (int round = 0; round < max_rounds; ++round) {
            bool moved = false;
            for (auto p = c.step(); !p.empty(); p = c.step()) {
                s.receive(p, c.self.a);
                ++packets;
                moved = true;
            }
            for (auto p = s.step(); !p.empty(); p = s.step()) {
                c.receive(p, s.self.a);
                ++packets;
                moved = true;
            }
            if (!moved && c.current()->state >= S_ACTIVE && s.current()->state >= S_ACTIVE)
                break;
        }
        return packets;
    }
};

TEST_F(SessionPair, HandshakeReachesActiveAndCarriesData)
{
    LogCapture log(3);
    ASSERT_NE(s_ctx, nullptr);
    ASSERT_NE(c_ctx, nullptr);
    End s(s_ctx, true, false), c(c_ctx, false, false);
    c.lsa.actual = s.self.a;  // the client resolved its server

    // Nothing heard yet: the server sends nothing, the client its hard reset.
    EXPECT_TRUE(s.step().empty());
    const auto reset = c.step();
    ASSERT_EQ(reset.size(), 14u);
    EXPECT_EQ(reset[0], 0x38);
    EXPECT_TRUE(s.receive(reset, c.self.a));
    EXPECT_EQ(s.multi->n_sessions, 1);
    EXPECT_TRUE(tls_initial_packet_received(s.multi));

    // Text queued before the key is active arrives after activation, in order.
    const char t1[] = "PUSH_REQUEST", t2[] = "second";
    EXPECT_TRUE(tls_send_payload(c.multi, (const uint8_t *)t1, sizeof(t1)));
    EXPECT_TRUE(tls_send_payload(c.multi, (const uint8_t *)t2, sizeof(t2)));

    drive(c, s);
    ASSERT_EQ(c.current()->state, S_ACTIVE) << log.all();
    ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();
    EXPECT_TRUE(c.current()->authenticated);
    EXPECT_TRUE(s.current()->authenticated);
    EXPECT_TRUE(s.multi->session[TM_ACTIVE].verified);
    EXPECT_STREQ(tls_common_name(s.multi, false), "client_one");
    EXPECT_EQ(c.multi->n_soft_errors, 0);
    EXPECT_EQ(s.multi->n_soft_errors, 0);

    // Control-channel text, both queued items, in order.
    std::string got;
    for (int i = 0; i < 10 && got.size() < sizeof(t1) + sizeof(t2); ++i) {
        struct buffer b = alloc_buf(4096);
        if (tls_test_payload_len(s.multi) > 0) {
            EXPECT_TRUE(tls_rec_payload(s.multi, &b));
        }
        got.append((const char *)BPTR(&b), (size_t)BLEN(&b));
        free_buf(&b);
        drive(c, s, 3);
    }
    EXPECT_EQ(got, std::string(t1, sizeof(t1)) + std::string(t2, sizeof(t2)));

    // Data packets with the negotiated keys, both ways.
    auto pkt = c.seal("ping from the client");
    ASSERT_FALSE(pkt.empty());
    EXPECT_EQ(pkt[0], 0x30) << "data packet, key id 0";
    std::vector<uint8_t> plain;
    EXPECT_FALSE(s.receive(pkt, c.self.a, &plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "ping from the client");
    pkt = s.seal("pong from the server");
    plain.clear();
    EXPECT_FALSE(c.receive(pkt, s.self.a, &plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "pong from the server");
    EXPECT_GT(c.current()->n_packets, 0u);

    // A replayed data packet is dropped by the replay window.
    plain.clear();
    c.receive(pkt, s.self.a, &plain);
    EXPECT_TRUE(plain.empty());
}

}  // namespace
