// Key expansion of key method 2: the TLS 1.0 pseudo-random function against an
// independent implementation, the seed layout, the key sources on the wire, and
// the two ends' data-channel contexts.
#include "crypto/ssl.h"
#include "crypto_test_util.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

using crypto_test::hex;
using crypto_test::unhex;

namespace {

// Runs the reference script on one command line.
std::string reference(const std::string &line)
{
    crypto_test::TempDir dir;
    const std::string script = std::string(CORVANE_TEST_SOURCE_DIR) + "/tests/crypto/prf_ref.py";
    std::string out = crypto_test::run_with_input("/usr/bin/python3 " + script, line + "\n", dir);
    // The script's output ends in a newline, which would break the exact comparison with hex
    // strings.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Repeatable test bytes that step by 7 and wrap at 256: from start 100, index 22 gives 254 and
// index 23 gives 5. Since 7 is odd, no value repeats within 256 bytes, so a shifted or swapped
// input shows up in the result.
std::vector<uint8_t> pattern(int n, int start)
{
    std::vector<uint8_t> v((size_t)n);
    for (int i = 0; i < n; ++i)
        v[(size_t)i] = (uint8_t)(start + 7 * i);
    return v;
}

struct PrfCase {
    int secret_len;
    int seed_len;
    int olen;
};

class Tls1Prf : public ::testing::TestWithParam<PrfCase> {};

TEST_P(Tls1Prf, MatchesIndependentImplementation)
{
    const PrfCase c = GetParam();
    const auto secret = pattern(c.secret_len, 3);
    const auto seed = pattern(c.seed_len, 100);
    // One byte more than requested, filled with 0xEE as a guard against an overrun.
    std::vector<uint8_t> out((size_t)c.olen + 1, 0xEE);
    tls1_PRF(seed.data(), c.seed_len, secret.data(), c.secret_len, out.data(), c.olen);
    // An empty seed is sent as "-" because its hex form would be an empty word and the script
    // would lose a field.
    EXPECT_EQ(hex(out.data(), c.olen),
              reference("prf " + hex(secret.data(), c.secret_len) + " " + (c.seed_len ? hex(seed.data(), c.seed_len) : "-") + " " +
                        std::to_string(c.olen)));
    EXPECT_EQ(out[(size_t)c.olen], 0xEE) << "wrote past the output";
}

// The lengths cover odd secrets, an empty seed and outputs that end inside a hash block. 37 bytes
// is two MD5 blocks plus 5 and one SHA-1 block plus 17. The 101-byte seed with 256 bytes of output
// has the same sizes as the key expansion: a 21-byte label, two 32-byte randoms and two 8-byte
// session ids.
INSTANTIATE_TEST_SUITE_P(Lengths, Tls1Prf,
                         ::testing::Values(PrfCase{48, 77, 48}, PrfCase{48, 101, 256}, PrfCase{5, 13, 37},
                                           PrfCase{1, 1, 1}, PrfCase{64, 20, 20}, PrfCase{7, 0, 33}));

// The structure of the TLS 1.0 function: P_MD5 over the first half of the
// secret XOR P_SHA1 over the second, the halves sharing the middle byte.
TEST(Tls1PrfStructure, XorOfTwoHashStreamsOverTheHalves)
{
    for (int slen : {48, 5}) {
        const auto secret = pattern(slen, 9);
        const auto seed = pattern(30, 1);
        // Rounding up makes an odd secret overlap: length 5 gives halves of 3, bytes 0 to 2 and 2
        // to 4, sharing byte 2. With length 48 the halves are 24 bytes each and share nothing.
        const int half = (slen + 1) / 2;
        uint8_t md5[70], sha[70], prf[70];
        tls1_P_hash(EVP_md5(), secret.data(), half, seed.data(), 30, md5, 70);
        tls1_P_hash(EVP_sha1(), secret.data() + slen - half, half, seed.data(), 30, sha, 70);
        tls1_PRF(seed.data(), 30, secret.data(), slen, prf, 70);
        for (int i = 0; i < 70; ++i)
            ASSERT_EQ(prf[i], md5[i] ^ sha[i]) << "secret length " << slen << " byte " << i;
    }
}

TEST(CorvanePrf, SeedIsLabelSeedsThenSessionIds)
{
    const auto secret = pattern(48, 5);
    const auto cs = pattern(32, 11), ss = pattern(32, 13);
    struct session_id csid, ssid;
    for (int i = 0; i < SID_SIZE; ++i) {
        csid.id[i] = (uint8_t)(0xA0 + i);
        ssid.id[i] = (uint8_t)(0xB0 + i);
    }
    std::vector<uint8_t> seed;
    const std::string label = "Corvane key expansion";
    // Only the 21 characters are inserted, so the label's terminating zero is not part of the
    // seed.
    seed.insert(seed.end(), label.begin(), label.end());
    seed.insert(seed.end(), cs.begin(), cs.end());
    seed.insert(seed.end(), ss.begin(), ss.end());
    // Taken before the session ids are appended, this 85-byte seed serves the second half of the
    // test, where null session ids must add nothing to the seed.
    std::vector<uint8_t> seed_nosid = seed;
    seed.insert(seed.end(), csid.id, csid.id + SID_SIZE);
    seed.insert(seed.end(), ssid.id, ssid.id + SID_SIZE);

    uint8_t a[64], b[64];
    corvane_PRF(secret.data(), 48, label.c_str(), cs.data(), 32, ss.data(), 32, &csid, &ssid, a, 64);
    tls1_PRF(seed.data(), (int)seed.size(), secret.data(), 48, b, 64);
    EXPECT_EQ(hex(a, 64), hex(b, 64));

    corvane_PRF(secret.data(), 48, label.c_str(), cs.data(), 32, ss.data(), 32, nullptr, nullptr, a, 64);
    tls1_PRF(seed_nosid.data(), (int)seed_nosid.size(), secret.data(), 48, b, 64);
    EXPECT_EQ(hex(a, 64), hex(b, 64));
}

TEST(KeySource, WireSizesAndHalves)
{
    struct key_source2 client {}, server {};
    struct buffer c = alloc_buf(256), s = alloc_buf(256);
    ASSERT_TRUE(key_source2_randomize_write(&client, &c, false));
    ASSERT_TRUE(key_source2_randomize_write(&server, &s, true));
    // The client sends pre-master 48 plus two randoms of 32, making 112 bytes. The server sends
    // just its two randoms, 64 bytes.
    EXPECT_EQ(BLEN(&c), 112);
    EXPECT_EQ(BLEN(&s), 64);
    EXPECT_EQ(memcmp(BPTR(&c), client.client.pre_master, 48), 0);
    EXPECT_EQ(memcmp(BPTR(&c) + 48, client.client.random1, 32), 0);
    EXPECT_EQ(memcmp(BPTR(&c) + 80, client.client.random2, 32), 0);
    const struct key_source zero {};
    EXPECT_EQ(memcmp(&server.server.pre_master, zero.pre_master, 48), 0) << "the server draws no pre-master";
    // This has to be checked before the reads below, which fill in the missing halves.
    EXPECT_EQ(memcmp(&client.server, &zero, sizeof(zero)), 0) << "the other half is untouched";

    // The last argument names the reading end: true parses the client's 112 bytes into the client
    // half, false parses the server's 64 bytes into the server half.
    ASSERT_TRUE(key_source2_read(&server, &c, true));
    ASSERT_TRUE(key_source2_read(&client, &s, false));
    // Comparing whole structures works because both began zeroed, so the server's unused
    // pre-master is zero on each side.
    EXPECT_EQ(memcmp(&client, &server, sizeof(client)), 0) << "both ends hold the same two halves";
    free_buf(&c);
    free_buf(&s);
}

TEST(KeySource, ShortClientSourceFailsOnServer)
{
    struct key_source2 k {};
    struct buffer b = alloc_buf(200);
    ASSERT_TRUE(key_source2_randomize_write(&k, &b, false));
    // One byte short of the 112 required. The server's source is cut in the same way below, to 63
    // of 64.
    b.len = 111;
    struct key_source2 server {};
    EXPECT_FALSE(key_source2_read(&server, &b, true));
    struct buffer s = alloc_buf(200);
    ASSERT_TRUE(key_source2_randomize_write(&k, &s, true));
    s.len = 63;
    EXPECT_FALSE(key_source2_read(&server, &s, false));
    free_buf(&b);
    free_buf(&s);
}

// One direction of the data channel: encrypt with one context, decrypt with another.
struct Channel {
    struct key_type kt {};
    struct frame frame {};
    explicit Channel(const char *cipher)
    {
        init_key_type(&kt, cipher, true, "SHA1", true, 0, true, false);
        frame.link_mtu = 1500;
        frame.extra_buffer = 64;
        crypto_adjust_frame_parameters(&frame, &kt, true, true, true, false);
        // Copied after the crypto overhead has been applied, so that both limits agree. Taking it
        // earlier would miss any change the adjustment makes to link_mtu.
        frame.link_mtu_dynamic = frame.link_mtu;
    }
    // True when a packet sealed with enc opens with dec.
    bool passes(struct key_ctx_bi *enc, struct key_ctx_bi *dec)
    {
        const int size = frame_buf_size(&frame);
        struct buffer in = alloc_buf(size), w1 = alloc_buf(size), w2 = alloc_buf(size);
        // Fresh packet id state for each call, with separate sender and receiver, keeps one trial
        // from making the next look like a replay.
        struct packet_id p1 {}, p2 {};
        packet_id_init(&p1, 64, 15);
        packet_id_init(&p2, 64, 15);
        struct crypto_options o1 {enc, &p1, nullptr, CRYPTO_FLAG_USE_IV};
        struct crypto_options o2 {dec, &p2, nullptr, CRYPTO_FLAG_USE_IV};
        // b is a second view of in's memory, and encryption and decryption are free to point it at
        // a work buffer. The three allocations are therefore released through in, w1 and w2, not
        // through b.
        struct buffer b = in;
        buf_init(&b, frame_headroom(&frame, 0));
        const char text[] = "a packet of the data channel";
        // sizeof counts the terminating zero, so 29 bytes are sent and compared.
        buf_write(&b, text, sizeof(text));
        corvane_encrypt(&b, w1, &o1, &frame);
        // An empty result from encryption counts as a failure and skips decryption. False does not
        // say which step failed, so a negative check means something only because the same
        // contexts pass in other pairings.
        const bool ok = BLEN(&b) > 0 && corvane_decrypt(&b, w2, &o2, &frame) && BLEN(&b) == (int)sizeof(text) &&
                        memcmp(BPTR(&b), text, sizeof(text)) == 0;
        packet_id_free(&p1);
        packet_id_free(&p2);
        free_buf(&in);
        free_buf(&w1);
        free_buf(&w2);
        return ok;
    }
};

// Everything the two ends have in common after the exchange: both key source halves in one
// structure, plus both session ids.
struct Expansion {
    struct key_source2 src {};
    struct session_id csid {}, ssid {};
    Expansion()
    {
        // The two writes need 112 + 64 = 176 bytes. The wire form is thrown away; only the values
        // left in src matter.
        struct buffer b = alloc_buf(256);
        key_source2_randomize_write(&src, &b, false);
        key_source2_randomize_write(&src, &b, true);
        free_buf(&b);
        session_id_random(&csid);
        session_id_random(&ssid);
    }
    std::string reference_block() const
    {
        // The words follow a fixed order: pre-master, the random1 pair, the random2 pair, then the
        // session ids, with the client's value before the server's in each pair.
        return reference("expand " + hex(src.client.pre_master, 48) + " " + hex(src.client.random1, 32) + " " +
                         hex(src.server.random1, 32) + " " + hex(src.client.random2, 32) + " " +
                         hex(src.server.random2, 32) + " " + hex(csid.id, 8) + " " + hex(ssid.id, 8));
    }
};

class KeyExpansion : public ::testing::TestWithParam<const char *> {};

TEST_P(KeyExpansion, EachEndsSendingKeyIsTheOthersReceivingKey)
{
    crypto_test::LogCapture log;
    Channel ch(GetParam());
    Expansion e;
    struct key_ctx_bi client {}, server {};
    // Both ends pass the same source and the session ids in the same order. The last argument
    // alone tells client from server and so decides which key is used for sending.
    ASSERT_TRUE(generate_key_expansion(&client, &ch.kt, &e.src, &e.csid, &e.ssid, false));
    ASSERT_TRUE(generate_key_expansion(&server, &ch.kt, &e.src, &e.csid, &e.ssid, true));
    EXPECT_TRUE(ch.passes(&client, &server)) << "client to server";
    EXPECT_TRUE(ch.passes(&server, &client)) << "server to client";
    EXPECT_FALSE(ch.passes(&client, &client)) << "the two directions use different keys";

    // The key block of the independent implementation: key 0 (bytes 0..127)
    // is the client's sending key, key 1 (bytes 128..255) the server's.
    const auto block = unhex(e.reference_block());
    ASSERT_EQ(block.size(), 256u);
    struct key2 k2 {};
    memcpy(k2.keys, block.data(), 256);
    // The raw block has to go through the same key adjustment as the library's own keys, which
    // matters for the triple DES run.
    fixup_key(&k2.keys[0], &ch.kt);
    fixup_key(&k2.keys[1], &ch.kt);
    struct key_ctx_bi ref {};
    // ref plays the server: it encrypts with key 1 and decrypts with key 0. Swapping the two would
    // make it a second client, and both checks below would fail.
    init_key_ctx(&ref.encrypt, &k2.keys[1], &ch.kt, 1, "ref");
    init_key_ctx(&ref.decrypt, &k2.keys[0], &ch.kt, 0, "ref");
    EXPECT_TRUE(ch.passes(&client, &ref)) << "client sends with key 0 of the key block";
    EXPECT_TRUE(ch.passes(&ref, &client)) << "client receives with key 1 of the key block";

    // Other session ids give other keys.
    struct key_ctx_bi other {};
    // A single changed bit in the server's session id. other still takes the server role, so the
    // failure comes from different key material and not from a wrong direction.
    struct session_id sid2 = e.ssid;
    sid2.id[0] ^= 1;
    ASSERT_TRUE(generate_key_expansion(&other, &ch.kt, &e.src, &e.csid, &sid2, true));
    EXPECT_FALSE(ch.passes(&client, &other));

    free_key_ctx_bi(&client);
    free_key_ctx_bi(&server);
    free_key_ctx_bi(&ref);
    free_key_ctx_bi(&other);
}

// Triple DES keys get odd parity before use, so both ends still agree.
INSTANTIATE_TEST_SUITE_P(Ciphers, KeyExpansion, ::testing::Values("AES-128-CBC", "DES-EDE3-CBC", "BF-CBC"));

}  // namespace
