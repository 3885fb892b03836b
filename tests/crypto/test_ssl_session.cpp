// The session layer end to end: a client and a server tls_multi driven against
// each other in memory through their packet interface, with the test PKI.
#include "ssl_test_util.h"

#include "crypto_test_util.h"

#include <memory>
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

    End(SSL_CTX *ctx, bool is_server, bool tls_auth, int reneg_bytes = 0, int key_method = 2)
        : server(is_server), self(is_server ? 1194 : 40000)
    {
        es = env_set_create(nullptr);
        to.ssl_ctx = ctx;
        init_key_type(&to.key_type, "AES-128-CBC", true, "SHA1", true, 0, true, false);
        to.server = is_server;
        to.key_method = key_method;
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


TEST_F(SessionPair, TlsAuthHandshakeAndRenegotiation)
{
    LogCapture log(3);
    End s(s_ctx, true, true), c(c_ctx, false, true, 2000);
    c.lsa.actual = s.self.a;
    const auto reset = c.step();
    ASSERT_EQ(reset.size(), 42u) << "hard reset with a SHA1 tls-auth header";
    EXPECT_TRUE(s.receive(reset, c.self.a));
    drive(c, s);
    ASSERT_EQ(c.current()->state, S_ACTIVE) << log.all();
    ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();

    std::vector<uint8_t> plain;
    s.receive(c.seal("before"), c.self.a, &plain);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "before");

    // 2000 bytes through the client's key start a renegotiation.
    for (int i = 0; i < 30; ++i)
        s.receive(c.seal(std::string(100, 'x')), c.self.a);
    log.clear();
    drive(c, s);
    EXPECT_TRUE(log.contains("TLS: soft reset sec=")) << log.all();
    ASSERT_EQ(c.current()->state, S_ACTIVE) << log.all();
    ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();
    EXPECT_EQ(c.current()->key_id, 1);
    EXPECT_EQ(s.current()->key_id, 1);
    EXPECT_GE(c.multi->session[TM_ACTIVE].key[KS_LAME_DUCK].state, S_ACTIVE) << "the old key keeps working";

    // Data now leaves on key 1 and both the new and the retired key decrypt.
    const auto pkt = c.seal("after");
    ASSERT_FALSE(pkt.empty());
    EXPECT_EQ(pkt[0], 0x31);
    plain.clear();
    s.receive(pkt, c.self.a, &plain);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "after");
    plain.clear();
    c.receive(s.seal("back"), s.self.a, &plain);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "back");
    EXPECT_EQ(c.multi->n_soft_errors, 0);
    EXPECT_EQ(s.multi->n_soft_errors, 0);
}

TEST_F(SessionPair, RefusedPacketsAreCountedDataOutOfSyncIsNot)
{
    LogCapture log(3);
    End s(s_ctx, true, false), c(c_ctx, false, false);
    c.lsa.actual = s.self.a;
    s.receive(c.step(), c.self.a);
    drive(c, s);
    ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();

    // A data packet for a key id nobody has.
    auto pkt = c.seal("x");
    pkt[0] = 0x32;
    log.clear();
    EXPECT_FALSE(s.receive(pkt, c.self.a));
    EXPECT_TRUE(log.contains("TLS Error: local/remote TLS keys are out of sync: 127.0.0.1:40000 [2]")) << log.all();
    EXPECT_EQ(s.multi->n_soft_errors, 0);

    // A data packet from another port.
    Addr other(40001);
    log.clear();
    s.receive(c.seal("y"), other.a);
    EXPECT_TRUE(log.contains("keys are out of sync: 127.0.0.1:40001 [0]")) << log.all();

    struct Case {
        std::vector<uint8_t> pkt;
        const struct link_socket_actual *from;
        const char *line;
    };
    // A control packet of the right session from another port.
    std::vector<uint8_t> ack = {0x28};
    ack.insert(ack.end(), c.multi->session[TM_ACTIVE].session_id.id, c.multi->session[TM_ACTIVE].session_id.id + 8);
    ack.push_back(0);
    std::vector<uint8_t> bad_op = ack;
    bad_op[0] = 0x48;  // opcode 9
    std::vector<uint8_t> server_reset = ack;
    server_reset[0] = 0x40;  // a server's hard reset at a server
    std::vector<uint8_t> no_sid = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> unknown_sid = ack;
    unknown_sid[3] ^= 0xFF;
    const Case cases[] = {
        {ack, &other.a, "TLS Error: Received control packet from unexpected IP addr: 127.0.0.1:40001"},
        {bad_op, &c.self.a, "TLS Error: unknown opcode received from 127.0.0.1:40000 op=9"},
        {server_reset, &c.self.a, "TLS Error: client->client or server->server connection attempted from"},
        {no_sid, &c.self.a, "TLS Error: session-id not found in packet from 127.0.0.1:40000"},
        {{0x28, 1, 2, 3}, &c.self.a, "TLS Error: session-id not found in packet from"},
        {unknown_sid, &c.self.a, "TLS Error: Unroutable control packet received from 127.0.0.1:40000 (si=3 op=P_ACK_V1)"},
    };
    int errors = s.multi->n_soft_errors;
    for (const auto &cs : cases) {
        log.clear();
        EXPECT_FALSE(s.receive(cs.pkt, *cs.from)) << cs.line;
        EXPECT_TRUE(log.contains(cs.line)) << cs.line << "\n" << log.all();
        EXPECT_EQ(s.multi->n_soft_errors, ++errors) << cs.line;
    }
    // A control message larger than a receive-window entry is dropped, unacknowledged.
    std::vector<uint8_t> huge = ack;
    huge[0] = 0x20;  // P_CONTROL_V1, key id 0
    const uint32_t next = s.current()->rec_reliable->packet_id;
    for (int shift : {24, 16, 8, 0})
        huge.push_back((uint8_t)(next >> shift));
    huge.resize(huge.size() + 3000, 0xAB);
    log.clear();
    EXPECT_TRUE(s.receive(huge, c.self.a)) << "it belongs to the session";
    EXPECT_EQ(s.multi->n_soft_errors, ++errors);
    EXPECT_TRUE(reliable_ack_empty(s.current()->rec_ack));
    EXPECT_EQ(reliable_get_buf_sequenced(s.current()->rec_reliable), nullptr);

    // The good session is untouched.
    std::vector<uint8_t> plain;
    s.receive(c.seal("still"), c.self.a, &plain);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "still");

    // A key whose verdict is pending carries no data.
    s.current()->auth_deferred = true;
    plain.clear();
    log.clear();
    s.receive(c.seal("held"), c.self.a, &plain);
    EXPECT_TRUE(plain.empty());
    EXPECT_TRUE(log.contains("keys are out of sync")) << log.all();
    EXPECT_TRUE(s.seal("nothing").empty()) << "nor is data sent on it";
}

TEST_F(SessionPair, ServerVetsFirstPacketsWithoutState)
{
    LogCapture log(7);
    End s(s_ctx, true, true), c(c_ctx, false, true);
    c.lsa.actual = s.self.a;
    struct gc_arena gc = gc_new();
    struct tls_auth_standalone *tas = tls_auth_standalone_init(&s.to, &gc);
    tls_auth_standalone_finalize(tas, &s.frame);
    const auto reset = c.step();
    auto check = [&](const std::vector<uint8_t> &p) {
        struct buffer b = alloc_buf(p.size() + 16);
        buf_write(&b, p.data(), (int)p.size());
        const bool ok = tls_pre_decrypt_lite(tas, &c.self.a, &b);
        EXPECT_EQ(BLEN(&b), (int)p.size()) << "the packet is not changed";
        free_buf(&b);
        return ok;
    };
    EXPECT_TRUE(check(reset));
    EXPECT_TRUE(check(reset)) << "no replay state is kept";
    auto kid1 = reset;
    kid1[0] = 0x39;
    EXPECT_FALSE(check(kid1));
    EXPECT_TRUE(log.contains("TLS State Error: Unknown key ID (1) received from 127.0.0.1:40000 -- 0 was expected"));
    std::vector<uint8_t> big = reset;
    big.resize(2000);
    EXPECT_FALSE(check(big));
    EXPECT_TRUE(log.contains("TLS State Error: Large packet (size 2000) received from 127.0.0.1:40000")) << log.all();
    auto tampered = reset;
    tampered[15] ^= 1;
    EXPECT_FALSE(check(tampered));
    auto km1 = reset;
    km1[0] = 0x08;
    EXPECT_FALSE(check(km1));
    EXPECT_TRUE(log.contains("TLS State Error: No TLS state for client 127.0.0.1:40000, opcode=1"));
    // Nothing was made: the real server still takes the packet as its first.
    EXPECT_EQ(s.multi->n_sessions, 0);
    EXPECT_TRUE(s.receive(reset, c.self.a));
    EXPECT_EQ(s.multi->n_sessions, 1);
    gc_free(&gc);
}

TEST_F(SessionPair, KeyIdsOpcodesAndSlots)
{
    LogCapture log(3);
    End s(s_ctx, true, false);
    struct tls_session *session = &s.multi->session[TM_ACTIVE];
    EXPECT_EQ(session->key[KS_CURRENT].key_id, 0);
    EXPECT_EQ(session->key[KS_CURRENT].initial_opcode, P_CONTROL_HARD_RESET_SERVER_V2);
    std::vector<int> ids;
    for (int i = 0; i < 8; ++i) {
        session->key[KS_CURRENT].state = S_ACTIVE;  // so the retired key counts as live
        key_state_soft_reset(session);
        ids.push_back(session->key[KS_CURRENT].key_id);
        EXPECT_EQ(session->key[KS_CURRENT].initial_opcode, P_CONTROL_SOFT_RESET_V1);
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1}));

    // Lame duck: alive until must_die, then it must die.
    interval_t wakeup = 100000;
    EXPECT_FALSE(lame_duck_must_die(session, &wakeup));
    EXPECT_LE(wakeup, 3600);
    EXPECT_GE(wakeup, 3598);
    session->key[KS_LAME_DUCK].must_die = now - 1;
    EXPECT_TRUE(lame_duck_must_die(session, &wakeup));

    struct tls_session *lame = &s.multi->session[TM_LAME_DUCK];
    wakeup = 50;
    EXPECT_FALSE(lame_duck_must_die(lame, &wakeup)) << "an empty slot";
    EXPECT_EQ(wakeup, 50);
    lame->key[KS_LAME_DUCK].state = S_ERROR;
    EXPECT_TRUE(lame_duck_must_die(lame, &wakeup));
    lame->key[KS_LAME_DUCK].state = S_UNDEF;

    compute_earliest_wakeup(&wakeup, -5);
    EXPECT_EQ(wakeup, 0);

    // A moved session keeps its own tls-auth packet id and its TLS objects find it.
    move_session(s.multi, TM_LAME_DUCK, TM_ACTIVE, true);
    EXPECT_EQ(lame->tls_auth.packet_id, &lame->tls_auth_pid);
    EXPECT_EQ(SSL_get_ex_data(lame->key[KS_CURRENT].ssl, mydata_index), lame);
    EXPECT_EQ(s.multi->session[TM_ACTIVE].key[KS_CURRENT].key_id, 0) << "a fresh active session";

    struct gc_arena gc = gc_new();
    const std::string text = print_key_id(s.multi, &gc);
    EXPECT_NE(text.find(" [key#0 state=S_INITIAL id=0 sid="), std::string::npos) << text;
    EXPECT_NE(text.find(" [key#2 state=S_ACTIVE id=7 sid="), std::string::npos) << text;
    gc_free(&gc);
    EXPECT_STREQ(state_name(42), "S_???");
    EXPECT_STREQ(session_index_name(3), "TM_???");
}

TEST_F(SessionPair, SingleSessionLeavesUntrustedEmpty)
{
    struct tls_options to {};
    to.ssl_ctx = s_ctx;
    to.key_method = 1;
    to.single_session = true;
    to.server = false;
    struct tls_multi *m = tls_multi_init(&to);
    struct frame f {};
    f.link_mtu = 1500;
    tls_multi_init_finalize(m, &f);
    EXPECT_EQ(m->session[TM_UNTRUSTED].key[KS_CURRENT].state, S_UNDEF);
    EXPECT_EQ(m->session[TM_ACTIVE].key[KS_CURRENT].initial_opcode, P_CONTROL_HARD_RESET_CLIENT_V1);
    // At most 100 bytes of TLS ciphertext per control packet.
    EXPECT_EQ(m->opt.frame.link_mtu_dynamic - m->opt.frame.extra_frame, 100);
    tls_multi_free(m, true);
}

TEST_F(SessionPair, KeyMethod2ClientMessageLayout)
{
    LogCapture log(3);
    End c(c_ctx, false, false);
    struct tls_session *session = &c.multi->session[TM_ACTIVE];
    struct buffer b = alloc_buf(TLS_CHANNEL_BUF_SIZE);
    ASSERT_TRUE(key_method_2_write(&b, session));
    const std::string opts = c.local_opts;
    ASSERT_EQ(BLEN(&b), 4 + 1 + 112 + 2 + (int)opts.size() + 1 + 6);
    EXPECT_EQ(crypto_test::hex(BPTR(&b), 5), "0000000002");
    const uint8_t *o = BPTR(&b) + 117;
    EXPECT_EQ((o[0] << 8 | o[1]), (int)opts.size() + 1);
    EXPECT_EQ(std::string((const char *)o + 2), opts);
    EXPECT_EQ(crypto_test::hex(BEND(&b) - 6, 6), "000000000000") << "empty user name, password and peer info";

    // 511 characters are sent, 512 are refused.
    std::string longer(511, 'o');
    c.multi->opt.local_options = longer.c_str();
    EXPECT_TRUE(key_method_2_write(&b, session));
    longer.push_back('o');
    c.multi->opt.local_options = longer.c_str();
    EXPECT_FALSE(key_method_2_write(&b, session));
    EXPECT_TRUE(log.contains("TLS Error: Key Method #2 write failed"));
    free_buf(&b);
}

TEST(SessionStrings, LengthPrefixedFields)
{
    struct buffer b = alloc_buf(64);
    EXPECT_TRUE(write_string(&b, "abc", 4));
    EXPECT_FALSE(write_string(&b, "abcd", 4));
    EXPECT_TRUE(write_empty_string(&b));
    EXPECT_EQ(crypto_test::hex(BPTR(&b), BLEN(&b)), "0004616263000000");
    char out[8];
    EXPECT_TRUE(read_string(&b, out, sizeof(out)));
    EXPECT_STREQ(out, "abc");
    EXPECT_FALSE(read_string(&b, out, sizeof(out))) << "an empty field is missing";
    EXPECT_FALSE(read_string(&b, out, sizeof(out))) << "short buffer";
    buf_init(&b, 0);
    buf_write_u16(&b, 9);
    buf_write(&b, "abcdefghi", 9);
    EXPECT_FALSE(read_string(&b, out, sizeof(out))) << "longer than the storage";
    buf_init(&b, 0);
    buf_write_u16(&b, 9);
    buf_write(&b, "abc", 3);
    EXPECT_EQ(read_string_alloc(&b), nullptr) << "longer than the buffer";
    free_buf(&b);
}

TEST_F(SessionPair, ProtocolDumpOfAnAcknowledgement)
{
    End s(s_ctx, true, true), c(c_ctx, false, true);
    c.lsa.actual = s.self.a;
    s.receive(c.step(), c.self.a);
    const auto ack = s.step();  // the server's reset, carrying the ack
    ASSERT_FALSE(ack.empty());
    struct buffer b = alloc_buf(ack.size());
    buf_write(&b, ack.data(), (int)ack.size());
    struct gc_arena gc = gc_new();
    const std::string text = protocol_dump(&b, DUMP_TLS | 20, &gc);
    EXPECT_EQ(text.rfind("P_CONTROL_HARD_RESET_SERVER_V2 kid=0 pid=", 0), 0u) << text;
    EXPECT_NE(text.find(" pid=0 DATA len=0"), std::string::npos) << text;
    buf_init(&b, 0);
    EXPECT_EQ(std::string(protocol_dump(&b, DUMP_TLS, &gc)), "DATA UNDEF len=0");
    gc_free(&gc);
    free_buf(&b);
}


TEST_F(SessionPair, FailedFirstKeyGivesANewSessionAndCountsBothErrors)
{
    LogCapture log(3);
    End s(s_ctx, true, false), c(c_ctx, false, false);
    c.lsa.actual = s.self.a;
    c.step();  // the reset is lost
    const struct session_id old_sid = c.multi->session[TM_ACTIVE].session_id;
    c.current()->must_negotiate = now - 1;  // the handshake window is over
    log.clear();
    c.step();
    EXPECT_TRUE(log.contains("TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network "
                             "connectivity)"))
        << log.all();
    EXPECT_TRUE(log.contains("TLS Error: TLS handshake failed"));
    EXPECT_EQ(c.multi->n_soft_errors, 1);
    EXPECT_EQ(c.multi->n_hard_errors, 1);
    EXPECT_FALSE(session_id_equal(&old_sid, &c.multi->session[TM_ACTIVE].session_id));
    EXPECT_EQ(c.current()->state, S_INITIAL);
    EXPECT_EQ(c.current()->key_id, 0);

    // The new session still reaches the server and becomes active.
    s.receive(c.step(), c.self.a);
    drive(c, s);
    EXPECT_EQ(c.current()->state, S_ACTIVE) << log.all();
    EXPECT_EQ(s.current()->state, S_ACTIVE) << log.all();
}

TEST_F(SessionPair, RestartedClientOpensUntrustedSessionThatIsPromoted)
{
    LogCapture log(3);
    End s(s_ctx, true, false);
    {
        End c(c_ctx, false, false);
        c.lsa.actual = s.self.a;
        s.receive(c.step(), c.self.a);
        drive(c, s);
        ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();
    }
    // Until a second session comes, its slot holds no TLS object nor buffers.
    const struct tls_session *untrusted = &s.multi->session[TM_UNTRUSTED];
    EXPECT_EQ(untrusted->key[KS_CURRENT].ssl, nullptr);
    EXPECT_EQ(untrusted->key[KS_CURRENT].send_reliable, nullptr);
    // The same client comes back with a new session.
    End c2(c_ctx, false, false);
    c2.lsa.actual = s.self.a;
    log.clear();
    EXPECT_TRUE(s.receive(c2.step(), c2.self.a));
    EXPECT_TRUE(log.contains("TLS: new session incoming connection from 127.0.0.1:40000")) << log.all();
    EXPECT_EQ(s.multi->n_sessions, 2);
    EXPECT_NE(untrusted->key[KS_CURRENT].ssl, nullptr);
    EXPECT_TRUE(session_id_defined(&untrusted->session_id));
    drive(c2, s);
    EXPECT_TRUE(log.contains("TLS: tls_multi_process: untrusted session promoted to")) << log.all();
    EXPECT_EQ(untrusted->key[KS_CURRENT].ssl, nullptr) << "the promoted session's slot is empty again";
    ASSERT_EQ(c2.current()->state, S_ACTIVE) << log.all();
    ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();
    EXPECT_TRUE(session_id_equal(&s.current()->session_id_remote, &c2.multi->session[TM_ACTIVE].session_id));
    std::vector<uint8_t> plain;
    s.receive(c2.seal("again"), c2.self.a, &plain);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "again");

    // With a single session no further session is accepted.
    tls_set_single_session(s.multi);
    End c3(c_ctx, false, false);
    c3.lsa.actual = s.self.a;
    log.clear();
    s.receive(c3.step(), c3.self.a);
    EXPECT_TRUE(log.contains("due to session context expire or --single-session [2]")) << log.all();
}


// The pass that promotes a restarted client's session frees the old active
// one. A packet that session made earlier in the same pass (here the
// acknowledgement of the old client's control text) must still be whole when
// the loop sends it: it lives in the multi's own buffer, not in the freed key
// state (the sanitizer build reports a read of freed memory otherwise).
TEST_F(SessionPair, PacketOfTheActiveSessionOutlivesThePromotionInItsPass)
{
    LogCapture log(3);
    End s(s_ctx, true, false);
    End c1(c_ctx, false, false);
    c1.lsa.actual = s.self.a;
    s.receive(c1.step(), c1.self.a);
    drive(c1, s);
    ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();
    struct session_id old_sid = s.multi->session[TM_ACTIVE].session_id;
    auto from_old_session = [&](const std::vector<uint8_t> &p) {
        return p.size() >= 1 + SID_SIZE && !memcmp(p.data() + 1, old_sid.id, SID_SIZE);
    };

    End c2(c_ctx, false, false);  // the same client, restarted
    c2.lsa.actual = s.self.a;
    bool promoted_with_packet = false;
    for (int round = 0; round < 100 && !promoted_with_packet; ++round) {
        std::vector<std::vector<uint8_t>> from_c2;
        for (auto p = c2.step(); !p.empty(); p = c2.step())
            from_c2.push_back(p);
        if (from_c2.empty() && c2.current()->state >= S_ACTIVE)
            break;
        for (const auto &p : from_c2) {
            s.receive(p, c2.self.a);
            // The old client's text: the old session has an acknowledgement
            // to send in the very pass that may promote the new one.
            const std::string text = "still here";
            ASSERT_TRUE(tls_send_payload(c1.multi, (const uint8_t *)text.data(), (int)text.size()));
            for (auto q = c1.step(); !q.empty(); q = c1.step())
                s.receive(q, c1.self.a);
            for (bool first = true;; first = false) {
                log.clear();
                const auto q = s.step();
                if (first && log.contains("untrusted session promoted") && !q.empty()) {
                    promoted_with_packet = true;
                    EXPECT_TRUE(from_old_session(q));
                    EXPECT_EQ(q[0] >> P_OPCODE_SHIFT, P_ACK_V1);
                }
                if (q.empty())
                    break;
                if (from_old_session(q))
                    c1.receive(q, s.self.a);
                else
                    c2.receive(q, s.self.a);
            }
        }
    }
    EXPECT_TRUE(promoted_with_packet) << log.all();
}

// Counts the ciphertext pieces written into a TLS object and, once the last
// one has been read, makes the server's retransmission fall due: the clock
// passing its time while the server reads the client's key message.
struct DueDuringRead {
    struct reliable *send = nullptr;
    int writes_left = 0;
};

long due_during_read(BIO *b, int oper, const char *, size_t, int, long, int ret, size_t *)
{
    auto *d = reinterpret_cast<DueDuringRead *>(BIO_get_callback_arg(b));
    if (oper == (BIO_CB_WRITE | BIO_CB_RETURN) && ret > 0) {
        --d->writes_left;
    } else if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && d->send && d->writes_left == 0 &&
               BIO_ctrl_pending(b) == 0) {
        reliable_schedule_now(d->send);
        d->send = nullptr;
    }
    return ret;
}

// Leaves the server key of session slot `slot` that talks to client c where a
// pass of its state machine can leave it: it has read and accepted the
// client's key message but not yet written its own. The client's first packet
// after its handshake (the one acknowledging the server's last handshake
// packet) is lost; its retransmission carries no acknowledgement, and the
// server's own retransmission falls due while it reads the key message, so
// the pass that accepted the message ends by sending that retransmission.
// The key that results, in the active slot after any promotion.
struct key_state *hold_in_got_key(End &c, End &s, int slot)
{
    std::vector<std::vector<uint8_t>> flight;
    for (int round = 0; round < 200; ++round) {
        bool moved = false;
        for (auto p = c.step(); !p.empty(); p = c.step()) {
            if (SSL_is_init_finished(c.current()->ssl))
                flight.push_back(p);
            else
                s.receive(p, c.self.a);
            moved = true;
        }
        for (auto p = s.step(); !p.empty(); p = s.step()) {
            c.receive(p, s.self.a);
            moved = true;
        }
        if (!moved)
            break;
    }
    EXPECT_FALSE(flight.empty());
    if (flight.empty())
        return nullptr;
    for (size_t i = 1; i < flight.size(); ++i)
        s.receive(flight[i], c.self.a);
    for (auto p = s.step(); !p.empty(); p = s.step())
        c.receive(p, s.self.a);

    reliable_schedule_now(c.current()->send_reliable);
    const auto first = c.step();
    EXPECT_GT(first.size(), 10u);
    EXPECT_EQ(first.size() > 9 ? first[9] : 0xFF, 0) << "the retransmission acknowledges nothing";

    struct key_state *sk = &s.multi->session[slot].key[KS_CURRENT];
    DueDuringRead due;
    due.send = sk->send_reliable;
    due.writes_left = (int)flight.size();
    BIO *ct_in = sk->ct_in;
    BIO_set_callback_arg(ct_in, reinterpret_cast<char *>(&due));
    BIO_set_callback_ex(ct_in, due_during_read);
    s.receive(first, c.self.a);
    const auto retransmission = s.step();
    BIO_set_callback_ex(ct_in, nullptr);
    EXPECT_FALSE(retransmission.empty());
    EXPECT_EQ(due.send, nullptr) << "the retransmission fell due during the read";
    c.receive(retransmission, s.self.a);  // so the client acknowledges it again
    return &s.multi->session[TM_ACTIVE].key[KS_CURRENT];
}

// A server key that accepted the client's key message but has not written its
// own has no data-channel keys yet. A data packet for it, from the client's
// address, must be dropped as for a key that is not ready: with empty key
// contexts it would pass unauthenticated and in the clear. That holds for the
// first session and for a restarted client's session promoted in that state.
TEST_F(SessionPair, KeyThatAcceptedTheClientsMessageCarriesNoDataBeforeItsKeysExist)
{
    for (const bool promoted : {false, true}) {
        SCOPED_TRACE(promoted ? "promoted session" : "first session");
        LogCapture log(3);
        End s(s_ctx, true, false);
        std::unique_ptr<End> old_client;
        if (promoted) {
            old_client = std::make_unique<End>(c_ctx, false, false);
            old_client->lsa.actual = s.self.a;
            drive(*old_client, s);
            ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();
        }
        End c(c_ctx, false, false);
        c.lsa.actual = s.self.a;
        log.clear();
        struct key_state *sk = hold_in_got_key(c, s, promoted ? TM_UNTRUSTED : TM_ACTIVE);
        ASSERT_NE(sk, nullptr);
        EXPECT_EQ(log.contains("untrusted session promoted to"), promoted) << log.all();
        ASSERT_EQ(sk->state, S_GOT_KEY) << log.all();
        ASSERT_TRUE(sk->authenticated);

        // A forged data packet: key id, a packet id, text in the clear, no HMAC.
        std::vector<uint8_t> forged = {(uint8_t)(P_DATA_V1 << P_OPCODE_SHIFT | sk->key_id), 0, 0, 0, 1};
        const std::string text = "unauthenticated text";
        forged.insert(forged.end(), text.begin(), text.end());
        std::vector<uint8_t> plain;
        log.clear();
        EXPECT_FALSE(s.receive(forged, c.self.a, &plain));
        EXPECT_TRUE(plain.empty()) << "reached the device: " << std::string(plain.begin(), plain.end());
        EXPECT_TRUE(log.contains("TLS Error: local/remote TLS keys are out of sync: 127.0.0.1:40000 [0]"))
            << log.all();
        EXPECT_TRUE(s.seal("nothing yet").empty());

        // The handshake goes on and the real keys carry data.
        drive(c, s);
        ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();
        ASSERT_EQ(c.current()->state, S_ACTIVE) << log.all();
        plain.clear();
        s.receive(c.seal("genuine"), c.self.a, &plain);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), "genuine");
        plain.clear();
        c.receive(s.seal("answer"), s.self.a, &plain);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), "answer");
    }
}

// A renegotiated key that waits for its plug-in's verdict: the client already
// sends on it and the server drops that, while the old key carries the
// tunnel. The instance comes back within a second, and a verdict written into
// the auth control file is merged at that pass, not at the next status poll:
// "1" lets the new key carry data, "0" ends every key of the client.
TEST_F(SessionPair, RenegotiatedKeyTakesItsPluginVerdictAtTheNextPass)
{
    auto text = [](const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); };
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        LogCapture log(3);
        crypto_test::TempDir dir;
        const std::string tmp_dir = dir.file(".");
        End s(s_ctx, true, false), c(c_ctx, false, false);
        s.multi->opt.tmp_dir = tmp_dir.c_str();
        c.lsa.actual = s.self.a;
        s.receive(c.step(), c.self.a);
        drive(c, s);
        ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();
        const auto on_old_key = c.seal("on the old key");

        key_state_soft_reset(&s.multi->session[TM_ACTIVE]);
        drive(c, s);
        ASSERT_EQ(c.current()->key_id, 1) << log.all();
        ASSERT_GE(s.current()->state, S_ACTIVE) << log.all();
        // What a plug-in's deferred answer leaves on the key.
        struct key_state *ks = s.current();
        ks->auth_deferred = true;
        key_state_gen_auth_control_file(ks, &s.multi->opt);

        std::vector<uint8_t> plain;
        s.receive(c.seal("early"), c.self.a, &plain);
        EXPECT_TRUE(plain.empty()) << "the new key waits";
        c.receive(s.seal("meanwhile"), s.self.a, &plain);
        EXPECT_EQ(text(plain), "meanwhile") << "the old key carries the tunnel";
        interval_t wakeup = 0;
        s.step(&wakeup);
        EXPECT_LE(wakeup, 1);

        crypto_test::write_text(ks->auth_control_file, accept ? "1" : "0");
        ++now;  // the next second; the status poll is due only in ten
        s.step();
        plain.clear();
        s.receive(c.seal("after"), c.self.a, &plain);
        std::vector<uint8_t> old_plain;
        s.receive(on_old_key, c.self.a, &old_plain);
        if (accept) {
            EXPECT_EQ(text(plain), "after");
            EXPECT_EQ(text(old_plain), "on the old key");
            EXPECT_NE(s.last_result, TLS_MULTI_KILL);
        } else {
            EXPECT_TRUE(plain.empty());
            EXPECT_TRUE(old_plain.empty()) << "nor does the old key carry data";
            EXPECT_TRUE(s.seal("nothing").empty());
            EXPECT_EQ(s.last_result, TLS_MULTI_KILL);
        }
    }
}

// A control packet of the right session whose key id is not its current
// key's is refused as out of sync; one with the session id of a failed session
// that lives on only for its retired key is refused as stale. Both count as
// errors, and the retired key still carries the client's data.
TEST_F(SessionPair, KeyIdsOutOfSyncAndStaleSessionAreRefused)
{
    LogCapture log(3);
    End s(s_ctx, true, false), c(c_ctx, false, false);
    c.lsa.actual = s.self.a;
    drive(c, s);
    ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();
    auto ack = [&](int key_id) {
        std::vector<uint8_t> p(1 + SID_SIZE + 1, 0);  // no acknowledgements
        p[0] = (uint8_t)(P_ACK_V1 << P_OPCODE_SHIFT | key_id);
        memcpy(p.data() + 1, c.multi->session[TM_ACTIVE].session_id.id, SID_SIZE);
        return p;
    };

    int errors = s.multi->n_soft_errors;
    log.clear();
    EXPECT_TRUE(s.receive(ack(5), c.self.a)) << "the packet belongs to the session";
    EXPECT_TRUE(log.contains("TLS ERROR: local/remote key IDs out of sync (0/5) ID: ")) << log.all();
    EXPECT_EQ(s.multi->n_soft_errors, ++errors);

    // One renegotiation, so the session has a retired key; then the server's
    // next key fails and the session moves to the lame-duck slot.
    key_state_soft_reset(&c.multi->session[TM_ACTIVE]);
    drive(c, s);
    ASSERT_EQ(s.current()->key_id, 1) << log.all();
    ASSERT_GE(s.multi->session[TM_ACTIVE].key[KS_LAME_DUCK].state, S_ACTIVE);
    key_state_soft_reset(&s.multi->session[TM_ACTIVE]);
    s.step();  // its soft reset is lost
    s.current()->must_negotiate = now - 1;
    log.clear();
    s.step();
    ASSERT_TRUE(log.contains("TLS Error: TLS key negotiation failed to occur within")) << log.all();
    ASSERT_TRUE(session_id_equal(&s.multi->session[TM_LAME_DUCK].key[KS_CURRENT].session_id_remote,
                                 &c.multi->session[TM_ACTIVE].session_id))
        << "moved to the lame-duck slot";
    errors = s.multi->n_soft_errors;

    log.clear();
    EXPECT_FALSE(s.receive(ack(c.current()->key_id), c.self.a));
    EXPECT_TRUE(log.contains("TLS ERROR: received control packet with stale session-id=")) << log.all();
    EXPECT_EQ(s.multi->n_soft_errors, ++errors);

    std::vector<uint8_t> plain;
    s.receive(c.seal("in flight"), c.self.a, &plain);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "in flight");
    EXPECT_EQ(s.multi->n_hard_errors, 0) << "a key was left to carry data";
}

TEST_F(SessionPair, KeyMethod1SendsKeysAndCarriesData)
{
    LogCapture log(3);
    End s(s_ctx, true, false, 0, 1), c(c_ctx, false, false, 0, 1);
    c.lsa.actual = s.self.a;
    const auto reset = c.step();
    ASSERT_FALSE(reset.empty());
    EXPECT_EQ(reset[0], 0x08) << "P_CONTROL_HARD_RESET_CLIENT_V1";
    EXPECT_TRUE(s.receive(reset, c.self.a));
    drive(c, s);
    ASSERT_EQ(c.current()->state, S_ACTIVE) << log.all();
    ASSERT_EQ(s.current()->state, S_ACTIVE) << log.all();
    std::vector<uint8_t> plain;
    s.receive(c.seal("km1 up"), c.self.a, &plain);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "km1 up");
    plain.clear();
    c.receive(s.seal("km1 down"), s.self.a, &plain);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "km1 down");

    // A key-method-2 client cannot open a session on a key-method-1 server.
    End c2(c_ctx, false, false);
    c2.lsa.actual = s.self.a;
    log.clear();
    Addr other(40002);
    s.receive(c2.step(), other.a);
    EXPECT_TRUE(log.contains("TLS ERROR: initial packet local/remote key_method mismatch, local key_method=1, "
                             "op=P_CONTROL_HARD_RESET_CLIENT_V2"))
        << log.all();
}


// A TCP server holds its first packets until the client has spoken.
TEST_F(SessionPair, ClientResetReleasesTheServersHeldPackets)
{
    LogCapture log(3);
    End s(s_ctx, true, false), c(c_ctx, false, false);
    c.lsa.actual = s.self.a;
    s.current()->send_reliable->hold = true;  // what xmit_hold gives key id 0
    s.current()->remote_addr = c.self.a;      // known from the TCP accept
    EXPECT_TRUE(s.step().empty()) << "held";
    EXPECT_EQ(s.current()->state, S_PRE_START);
    EXPECT_TRUE(s.receive(c.step(), c.self.a));
    EXPECT_FALSE(s.current()->send_reliable->hold);
    const auto reply = s.step();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 0x40) << "the server's hard reset, with the acknowledgement";
    c.receive(reply, s.self.a);
    drive(c, s);
    EXPECT_EQ(s.current()->state, S_ACTIVE) << log.all();
}


TEST_F(SessionPair, ControlTextAfterActivationAndRetiredKeyExpiry)
{
    LogCapture log(3);
    End s(s_ctx, true, false), c(c_ctx, false, false);
    c.lsa.actual = s.self.a;
    s.receive(c.step(), c.self.a);
    drive(c, s);
    ASSERT_EQ(c.current()->state, S_ACTIVE) << log.all();

    const char reply[] = "PUSH_REPLY,route 10.8.0.0 255.255.255.0";
    EXPECT_TRUE(tls_send_payload(s.multi, (const uint8_t *)reply, sizeof(reply)));
    drive(c, s, 5);
    ASSERT_EQ(tls_test_payload_len(c.multi), (int)sizeof(reply));
    struct buffer small = alloc_buf(8);
    EXPECT_FALSE(tls_rec_payload(c.multi, &small)) << "does not fit";
    EXPECT_EQ(tls_test_payload_len(c.multi), 0) << "and is discarded";
    free_buf(&small);

    // After a renegotiation the retired key dies at must_die.
    key_state_soft_reset(&c.multi->session[TM_ACTIVE]);
    drive(c, s);
    ASSERT_EQ(c.current()->state, S_ACTIVE) << log.all();
    ASSERT_EQ(c.current()->key_id, 1);
    c.multi->session[TM_ACTIVE].key[KS_LAME_DUCK].must_die = now - 1;
    log.clear();
    c.step();
    EXPECT_TRUE(log.contains("TLS: tls_process: killed expiring key")) << log.all();
    EXPECT_EQ(c.multi->session[TM_ACTIVE].key[KS_LAME_DUCK].state, S_UNDEF);
}

}  // namespace
