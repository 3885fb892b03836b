// Control packets: the exact header bytes, the tls-auth HMAC with its packet
// id and time, tampering, replay and short packets.
#include "crypto/ssl.h"
#include "crypto_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Addr {
    struct link_socket_actual a {};
    explicit Addr(uint16_t port)
    {
        a.dest.sa.sin_family = AF_INET;
        a.dest.sa.sin_addr.s_addr = htonl(0x7F000001);
        a.dest.sa.sin_port = htons(port);
    }
};

// One end of a control channel without a TLS object: settings, session and key.
struct End {
    // The session keeps pointers to opt, ack, auth and its own tls_auth_pid, so an End has to stay
    // where it was built. A copy would still point into the first object, and both destructors
    // would free the same contexts.
    struct tls_options opt {};
    struct tls_session session {};
    struct reliable_ack ack {};
    struct key_ctx_bi auth {};
    struct key_type kt {};
    Addr peer{1194};

    End(bool tls_auth, const uint8_t *auth_key_out, const uint8_t *auth_key_in, uint8_t sid_byte)
    {
        update_time();  // the replay window records acceptance times
        opt.frame.link_mtu = 1500;
        opt.frame.extra_buffer = 64;
        session.opt = &opt;
        if (tls_auth) {
            init_key_type(&kt, nullptr, false, "SHA1", true, 0, false, false);
            struct key k {};
            // The HMAC key is 20 bytes, the SHA-1 digest length. k is reused for the receiving
            // direction, where the second copy overwrites all 20 bytes.
            memcpy(k.hmac, auth_key_out, 20);
            init_key_ctx(&auth.encrypt, &k, &kt, 1, "Outgoing Control Channel Authentication");
            memcpy(k.hmac, auth_key_in, 20);
            init_key_ctx(&auth.decrypt, &k, &kt, 0, "Incoming Control Channel Authentication");
            // This pointer stays null without tls-auth, and packets then carry neither HMAC nor
            // packet id and time. That is the 28-byte difference between the 14-byte and the
            // 42-byte reset.
            session.tls_auth.key_ctx_bi = &auth;
            session.tls_auth.flags = CRYPTO_FLAG_PID_LONG_FORM;
        }
        session.tls_auth.packet_id = &session.tls_auth_pid;
        packet_id_init(&session.tls_auth_pid, 64, 15);
        memset(session.session_id.id, sid_byte, SID_SIZE);
        session.key[KS_CURRENT].rec_ack = &ack;
        session.key[KS_CURRENT].remote_addr = peer.a;
    }
    ~End()
    {
        free_key_ctx_bi(&auth);
        packet_id_free(&session.tls_auth_pid);
    }

    // A control packet: message id and payload behind the header the layer adds.
    std::vector<uint8_t> packet(int opcode, int key_id, reliable_pid_t msg_id, const std::string &payload,
                                int max_ack = 4)
    {
        struct key_state *ks = &session.key[KS_CURRENT];
        ks->key_id = key_id;
        struct buffer b = alloc_buf(1024);
        // The headers are prepended, so the payload starts 200 bytes in. The largest header
        // requested here, with tls-auth and 8 acknowledgements, takes 1 + 8 + 20 + 8 + 1 + 32 + 8
        // = 78 bytes.
        buf_init(&b, 200);
        // A pure acknowledgement has no message id and no payload, so both arguments are ignored
        // for P_ACK_V1.
        if (opcode != P_ACK_V1) {
            buf_write_u32(&b, msg_id);
            buf_write(&b, payload.data(), (int)payload.size());
        }
        // Starts null so that the check below proves write_control_auth chose the destination
        // itself.
        struct link_socket_actual *dest = nullptr;
        write_control_auth(&session, ks, &b, &dest, opcode, max_ack, opcode != P_ACK_V1);
        EXPECT_EQ(dest, &ks->remote_addr);
        std::vector<uint8_t> out(BPTR(&b), BPTR(&b) + BLEN(&b));
        free_buf(&b);
        return out;
    }
};

// The sending key comes first in End's constructor. A client built with (KEY_A, KEY_B) therefore
// matches a server built with (KEY_B, KEY_A).
const uint8_t KEY_A[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t KEY_B[20] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};

// Checks a received packet with the receiver's tls-auth; on success returns what follows the session id.
bool receive(End &to, const std::vector<uint8_t> &pkt, std::vector<uint8_t> *rest = nullptr)
{
    // Works on a private copy, so one captured packet can be delivered several times, as the
    // replay test does. When authentication fails, rest keeps whatever it held before.
    struct buffer b = alloc_buf(2048);
    buf_init(&b, 100);
    buf_write(&b, pkt.data(), (int)pkt.size());
    Addr from(5000);
    const bool ok = read_control_auth(&b, &to.session.tls_auth, &from.a);
    if (ok && rest)
        rest->assign(BPTR(&b), BPTR(&b) + BLEN(&b));
    free_buf(&b);
    return ok;
}

// 14 bytes are opcode 1, session id 8, acknowledgement count 1 and message id 4. The receiver
// strips the first nine, which leaves the five zero bytes.
TEST(ControlPacket, ClientResetWithoutTlsAuthIs14Bytes)
{
    End client(false, KEY_A, KEY_B, 0x5A);
    const auto p = client.packet(P_CONTROL_HARD_RESET_CLIENT_V2, 0, 0, "");
    ASSERT_EQ(p.size(), 14u);
    EXPECT_EQ(crypto_test::hex(p.data(), 14), "38" "5a5a5a5a5a5a5a5a" "00" "00000000");
    End server(false, KEY_B, KEY_A, 0x11);
    std::vector<uint8_t> rest;
    ASSERT_TRUE(receive(server, p, &rest));
    EXPECT_EQ(crypto_test::hex(rest.data(), (int)rest.size()), "0000000000");
}

// The opcode fills the upper five bits and the key id the lower three: 3 << 3 | 3 is 0x1B, 5 << 3
// | 0 is 0x28 and 4 << 3 | 7 is 0x27. A key id must therefore stay within 0 to 7.
TEST(ControlPacket, FirstByteIsOpcodeAndKeyId)
{
    End e(false, KEY_A, KEY_B, 1);
    EXPECT_EQ(e.packet(P_CONTROL_SOFT_RESET_V1, 3, 0, "")[0], 0x1B);
    EXPECT_EQ(e.packet(P_ACK_V1, 0, 0, "")[0], 0x28);
    EXPECT_EQ(e.packet(P_CONTROL_V1, 7, 5, "x")[0], 0x27);
}

TEST(ControlPacket, AcknowledgementRecordNamesThePeerSession)
{
    End e(false, KEY_A, KEY_B, 0x22);
    memset(e.session.key[KS_CURRENT].session_id_remote.id, 0x33, SID_SIZE);
    // Five ids are queued against a limit of four per packet. The first packet takes 9 to 12 and
    // removes them from ack, so the later P_ACK_V1 carries only 13 although it may hold eight. The
    // two packet calls depend on this order.
    for (reliable_pid_t id : {9u, 10u, 11u, 12u, 13u})
        reliable_ack_acknowledge_packet_id(&e.ack, id);
    const auto p = e.packet(P_CONTROL_V1, 1, 0x01020304, "ab");
    // 0x21, sid, 4 acks, the peer's sid, message id, payload.
    EXPECT_EQ(crypto_test::hex(p.data(), (int)p.size()),
              "21" "2222222222222222" "04" "00000009" "0000000a" "0000000b" "0000000c" "3333333333333333"
              "01020304" "6162");
    const auto a = e.packet(P_ACK_V1, 1, 0, "", 8);
    EXPECT_EQ(crypto_test::hex(a.data(), (int)a.size()),
              "29" "2222222222222222" "01" "0000000d" "3333333333333333");
}

// Layout of the 42 bytes: opcode at 0, session id at 1, HMAC at 9, packet id at 29, time at 33,
// acknowledgement count at 37, message id at 38.
TEST(TlsAuth, ResetWithSha1Is42BytesAndUnwraps)
{
    crypto_test::LogCapture log;
    update_time();
    End client(true, KEY_A, KEY_B, 0x5A);
    End server(true, KEY_B, KEY_A, 0x11);
    const auto p = client.packet(P_CONTROL_HARD_RESET_CLIENT_V2, 0, 0, "");
    ASSERT_EQ(p.size(), 42u);
    EXPECT_EQ(p[0], 0x38);
    EXPECT_EQ(crypto_test::hex(p.data() + 1, 8), "5a5a5a5a5a5a5a5a");
    EXPECT_EQ(crypto_test::hex(p.data() + 29, 4), "00000001") << "tls-auth packet ids count from 1";
    // The time is big-endian seconds. Two seconds of slack cover a clock tick between building the
    // packet and this comparison.
    const uint32_t t = (uint32_t)p[33] << 24 | (uint32_t)p[34] << 16 | (uint32_t)p[35] << 8 | p[36];
    EXPECT_LE(std::labs((long)t - (long)now), 2);
    EXPECT_EQ(crypto_test::hex(p.data() + 37, 5), "0000000000");

    // The HMAC, computed apart: over packet id, time, opcode, session id and the rest.
    std::vector<uint8_t> covered(p.begin() + 29, p.begin() + 37);
    covered.insert(covered.end(), p.begin(), p.begin() + 9);
    covered.insert(covered.end(), p.begin() + 37, p.end());
    uint8_t mac[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), KEY_A, 20, covered.data(), covered.size(), mac, &len);
    EXPECT_EQ(crypto_test::hex(mac, 20), crypto_test::hex(p.data() + 9, 20));

    std::vector<uint8_t> rest;
    ASSERT_TRUE(receive(server, p, &rest));
    EXPECT_EQ(crypto_test::hex(rest.data(), (int)rest.size()), "0000000000");

    // The second packet of the session carries packet id 2.
    const auto p2 = client.packet(P_CONTROL_V1, 0, 1, "hello");
    EXPECT_EQ(crypto_test::hex(p2.data() + 29, 4), "00000002");
    ASSERT_TRUE(receive(server, p2, &rest));
    // The first five bytes of rest are the acknowledgement count and the four-byte message id, so
    // the text begins at offset 5.
    EXPECT_EQ(std::string(rest.begin() + 5, rest.end()), "hello");
}

TEST(TlsAuth, ReplayIsRefused)
{
    crypto_test::LogCapture log;
    End client(true, KEY_A, KEY_B, 1), server(true, KEY_B, KEY_A, 2);
    const auto p = client.packet(P_CONTROL_V1, 0, 3, "data");
    EXPECT_TRUE(receive(server, p));
    // Drops earlier messages so that the text found below must come from the second delivery.
    log.clear();
    EXPECT_FALSE(receive(server, p));
    EXPECT_TRUE(log.contains("TLS Error: incoming packet authentication failed from 127.0.0.1:5000")) << log.all();
    // With the replay test skipped (the server's first-packet vetting) it passes again.
    struct crypto_options skip = server.session.tls_auth;
    skip.flags |= CRYPTO_FLAG_SKIP_REPLAY_TEST;
    struct buffer b = alloc_buf(512);
    buf_init(&b, 50);
    buf_write(&b, p.data(), (int)p.size());
    Addr from(5000);
    EXPECT_TRUE(read_control_auth(&b, &skip, &from.a));
    free_buf(&b);
}

TEST(TlsAuth, TamperedOrForeignPacketsAreRefused)
{
    crypto_test::LogCapture log;
    End client(true, KEY_A, KEY_B, 1), server(true, KEY_B, KEY_A, 2);
    const auto p = client.packet(P_CONTROL_V1, 0, 3, "payload bytes");
    // Visits all 55 bytes: 37 of header, 5 of acknowledgement count and message id, 13 of payload.
    // Flipping one bit guarantees a change wherever it lands, the HMAC and the time included.
    for (size_t i = 0; i < p.size(); ++i) {
        auto t = p;
        t[i] ^= 0x40;
        log.clear();
        EXPECT_FALSE(receive(server, t)) << "byte " << i;
        EXPECT_TRUE(log.contains("TLS Error: incoming packet authentication failed")) << log.all();
    }
    // A peer with another key.
    End stranger(true, KEY_B, KEY_B, 1);
    EXPECT_FALSE(receive(server, stranger.packet(P_CONTROL_V1, 0, 3, "x")));
    // Most altered copies still carried packet id 1, the same as p. Had a failed HMAC check marked
    // that id as seen, the genuine packet would now be refused as a replay.
    EXPECT_TRUE(receive(server, p)) << "the refusals recorded nothing";
}

TEST(TlsAuth, ShortPacketsCannotHoldTheHmac)
{
    crypto_test::LogCapture log;
    End server(true, KEY_B, KEY_A, 2);
    // The fixed header needs 1 + 8 + 20 + 8 = 37 bytes, so 36 is the longest length that is still
    // too short. An empty packet must be refused as well, but no log text is demanded for it.
    for (size_t n : {0u, 1u, 9u, 36u}) {
        log.clear();
        EXPECT_FALSE(receive(server, std::vector<uint8_t>(n, 0x20))) << n;
        EXPECT_TRUE(log.contains("TLS Error: cannot locate HMAC in incoming packet from 127.0.0.1:5000") || n == 0)
            << n << log.all();
    }
    // 37 bytes hold the header but the HMAC is wrong.
    log.clear();
    EXPECT_FALSE(receive(server, std::vector<uint8_t>(37, 0x20)));
    EXPECT_TRUE(log.contains("authentication failed")) << log.all();
}

TEST(ControlPacket, HardResetTest)
{
    // Zero in the second field accepts either generation of reset: 7/0 and 2/0 both hold.
    // Otherwise the value must agree with the opcode, so 7/1 and 1/2 are false. Opcodes 3 to 6 are
    // not resets for the values tried.
    struct Case {
        int op, km;
        bool want;
    } cases[] = {{7, 1, false}, {7, 0, true}, {7, 2, true}, {8, 2, true}, {3, 0, false}, {1, 1, true},
                 {2, 0, true},  {1, 2, false}, {4, 0, false}, {5, 2, false}, {6, 0, false}};
    for (const auto &c : cases)
        EXPECT_EQ(is_hard_reset(c.op, c.km), c.want) << c.op << "/" << c.km;
    EXPECT_STREQ(packet_opcode_name(5), "P_ACK_V1");
    EXPECT_STREQ(packet_opcode_name(9), "P_???");
    EXPECT_STREQ(packet_opcode_name(0), "P_???");
}

}  // namespace
