// Every bad packet is dropped with its own message and leaves the replay window as it was.
#include "crypto_test_util.h"

#include <algorithm>
#include <functional>

#include <openssl/hmac.h>

using namespace crypto_test;

namespace {

// Start of the log line for each refused packet; the tables below hold only what follows it.
const std::string PREFIX = "Authenticate/Decrypt packet error: ";

// The raw key material of a bidirectional key file, to frame packets by hand.
struct RawKey {
    std::vector<uint8_t> cipher, hmac;
};

// Takes key slot 0 and trims both parts to the lengths in kt, so that a packet framed by hand uses
// the same keys as the transform under test. The full key2 is cleared before returning.
RawKey raw_key(const std::string &keyfile, const struct key_type &kt)
{
    struct key2 k2;
    read_key_file(&k2, keyfile.c_str(), KEYFILE_REQUIRED);
    RawKey r;
    r.cipher.assign(k2.keys[0].cipher, k2.keys[0].cipher + kt.cipher_length);
    r.hmac.assign(k2.keys[0].hmac, k2.keys[0].hmac + kt.hmac_length);
    memset(&k2, 0, sizeof(k2));
    return r;
}

// Returns the tag followed by the body, as on the wire. A packet built this way passes
// authentication, which lets a test reach the checks that come after it. An empty body is allowed
// and yields the 20-byte tag alone.
std::vector<uint8_t> hmac_sha1(const RawKey &k, const std::vector<uint8_t> &body)
{
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), k.hmac.data(), (int)k.hmac.size(), body.data(), body.size(), out, &n);
    std::vector<uint8_t> p(out, out + n);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// CBC without the library's padding, so that a test can choose the last block itself.
std::vector<uint8_t> cbc_raw(const char *cipher, const RawKey &k, const std::vector<uint8_t> &iv,
                             const std::vector<uint8_t> &plain)
{
    // The fetched cipher is owned here and freed at the end. In OpenSSL 3, BF-CBC comes from the
    // legacy provider, which must be loaded by then.
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, c, nullptr, k.cipher.data(), iv.data());
    // With padding off, plain must be a whole number of blocks, and the output has the same length
    // as the input.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(plain.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), (int)plain.size());
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    out.resize((size_t)(n1 + n2));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

// The first argument is taken by value, so the caller's vector stays as it was and can be used
// again, as the IV is below.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A change to a good packet and the message it must cause. The function gets the good packet, the
// sizes of HMAC, IV and cipher block, the raw keys and the cipher name, so one row serves ciphers
// with different block sizes. The message is compared as a prefix.
struct TamperCase {
    const char *name;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &good, int h, int iv, int bs, const RawKey &k,
                                       const char *cipher)>
        make;
    const char *message;
};

// Changes a single bit of a copy; at must lie inside the packet.
std::vector<uint8_t> flip(std::vector<uint8_t> p, size_t at)
{
    p[at] ^= 0x01;
    return p;
}

// Keeps the first n bytes, it does not remove n: cut(g, 1) leaves a packet of one byte.
std::vector<uint8_t> cut(const std::vector<uint8_t> &p, size_t n) { return {p.begin(), p.begin() + (long)n}; }

// A body with a valid HMAC: the packet's own body cut at n bytes.
std::vector<uint8_t> rehmac_cut(const std::vector<uint8_t> &good, int h, size_t n, const RawKey &k)
{
    // Here n counts from the start of the body, after the HMAC, and may not exceed the body's
    // length. The new tag matches the shortened body, so the refusal has to come from a later
    // check.
    return hmac_sha1(k, std::vector<uint8_t>(good.begin() + h, good.begin() + h + (long)n));
}

// Fills head up to one block with the given byte. A head longer than bs would be shortened
// instead.
std::vector<uint8_t> block_of(int bs, std::vector<uint8_t> head, uint8_t fill)
{
    head.resize((size_t)bs, fill);
    return head;
}

// The packet is HMAC, IV, ciphertext, and the rows walk along it in the order in which it is
// checked. The boundaries matter: one byte short of the HMAC is "missing authentication info",
// while exactly the HMAC is complete but no longer fits the empty body. Rows that must get past
// authentication compute a new HMAC.
const TamperCase tamper_cases[] = {
    {"FlipHmacFirst", [](auto &g, int, int, int, auto &, auto) { return flip(g, 0); },
     "packet HMAC authentication failed"},
    {"FlipHmacLast", [](auto &g, int h, int, int, auto &, auto) { return flip(g, (size_t)h - 1); },
     "packet HMAC authentication failed"},
    {"FlipIv", [](auto &g, int h, int, int, auto &, auto) { return flip(g, (size_t)h); },
     "packet HMAC authentication failed"},
    {"FlipCiphertextFirst", [](auto &g, int h, int iv, int, auto &, auto) { return flip(g, (size_t)(h + iv)); },
     "packet HMAC authentication failed"},
    {"FlipCiphertextLast", [](auto &g, int, int, int, auto &, auto) { return flip(g, g.size() - 1); },
     "packet HMAC authentication failed"},
    {"CutOneByte", [](auto &g, int, int, int, auto &, auto) { return cut(g, 1); }, "missing authentication info"},
    {"CutInsideHmac", [](auto &g, int h, int, int, auto &, auto) { return cut(g, (size_t)h - 1); },
     "missing authentication info"},
    {"CutAfterHmac", [](auto &g, int h, int, int, auto &, auto) { return cut(g, (size_t)h); },
     "packet HMAC authentication failed"},
    {"CutAfterIv", [](auto &g, int h, int iv, int, auto &, auto) { return cut(g, (size_t)(h + iv)); },
     "packet HMAC authentication failed"},
    {"CutLastByte", [](auto &g, int, int, int, auto &, auto) { return cut(g, g.size() - 1); },
     "packet HMAC authentication failed"},
    {"ValidHmacNoBody", [](auto &g, int h, int, int, auto &k, auto) { return rehmac_cut(g, h, 0, k); },
     "missing IV info"},
    {"ValidHmacCutInsideIv",
     [](auto &g, int h, int iv, int, auto &k, auto) { return rehmac_cut(g, h, (size_t)iv - 1, k); },
     "missing IV info"},
    {"ValidHmacIvOnly", [](auto &g, int h, int iv, int, auto &k, auto) { return rehmac_cut(g, h, (size_t)iv, k); },
     "missing payload"},
    {"ValidHmacCiphertextNotWholeBlocks",
     [](auto &g, int h, int, int, auto &k, auto) { return rehmac_cut(g, h, g.size() - (size_t)h - 1, k); },
     "cipher final failed"},
    {"ValidHmacBadPadding",
     [](auto &, int, int iv, int bs, auto &k, auto c) {
         // The block ends in 0x00, which is never a valid padding length, since padding runs from
         // 1 to the block size. The IV's value is arbitrary.
         std::vector<uint8_t> ivb((size_t)iv, 0x42);
         return hmac_sha1(k, concat(ivb, cbc_raw(c, k, ivb, block_of(bs, {0, 0, 0, 9}, 0x00))));
     },
     "cipher final failed"},
    {"ValidHmacPlaintextShorterThanShortId",
     [](auto &, int, int iv, int bs, auto &k, auto c) {
         std::vector<uint8_t> ivb((size_t)iv, 0x17);
         // Valid padding that leaves three bytes, one less than a short id. For 8-byte blocks the
         // plaintext is 00 00 09 followed by five bytes of 05.
         const uint8_t pad = (uint8_t)(bs - 3);
         return hmac_sha1(k, concat(ivb, cbc_raw(c, k, ivb, block_of(bs, {0, 0, 9}, pad))));
     },
     "error reading CBC packet-id"},
    {"ValidHmacPlaintextShorterThanLongId",
     [](auto &, int, int iv, int bs, auto &k, auto c) {
         std::vector<uint8_t> ivb((size_t)iv, 0x33);
         // Seven bytes remain after the padding, one less than the long form's 4-byte id and
         // 4-byte time. With 8-byte blocks the padding is a single 01.
         const uint8_t pad = (uint8_t)(bs - 7);
         return hmac_sha1(k, concat(ivb, cbc_raw(c, k, ivb, block_of(bs, {0, 0, 0, 9, 0, 0, 0}, pad))));
     },
     "error reading CBC packet-id"},
    {"ValidHmacPacketIdZero",
     [](auto &, int, int iv, int bs, auto &k, auto c) {
         std::vector<uint8_t> ivb((size_t)iv, 0x55);
         // Id 0 and time 0x7f000000, which the log prints as 2130706432, then one byte of payload.
         std::vector<uint8_t> plain = {0, 0, 0, 0, 0x7f, 0, 0, 0, 'x'};
         // Nine bytes need seven of padding for either block size: 8 - 1 and 16 - 9 are both 7.
         // The padding is valid, so the zero id is what gets the packet refused.
         const uint8_t pad = (uint8_t)(bs - (int)plain.size() % bs);
         plain.resize(plain.size() + pad, pad);
         return hmac_sha1(k, concat(ivb, cbc_raw(c, k, ivb, plain)));
     },
     "bad packet ID (may be a replay): [ #0 / time = (2130706432) "},
};

class TransformTamper : public testing::TestWithParam<std::tuple<TamperCase, const char *>> {};

// The bad packet is tried between making a good one and accepting it. The window has to compare
// equal before and after the refusal, and the good packet must still get through, so a rejected
// packet cannot use up an id.
TEST_P(TransformTamper, RefusedWithMessageWindowUnchanged)
{
    const TamperCase &tc = std::get<0>(GetParam());
    const char *cipher = std::get<1>(GetParam());
    LogCapture log(1);
    TempDir dir;
    const std::string keyfile = genkey(dir);
    update_time();
    TransformSettings s;
    s.cipher = cipher;
    KeyedTransform t(keyfile, s);
    const RawKey k = raw_key(keyfile, t.kt);

    // Some history in the window first, so that "unchanged" means something.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(t.decrypt(t.encrypt({1, 2, 3})));
    // This packet has id 6, after the five above, and is held back until the end. The tampered one
    // is derived from its bytes or built with the same keys.
    const std::vector<uint8_t> good = t.encrypt(std::vector<uint8_t>(40, 0xAB));
    const std::vector<uint8_t> bad = tc.make(good, t.hmac_size(), t.iv_size(), t.block_size(), k, cipher);

    const WindowSnapshot before(t.pid.rec);
    // Cleared just before the call, so the count of one line below belongs to this packet alone.
    log.clear();
    EXPECT_FALSE(t.decrypt(bad));
    EXPECT_TRUE(WindowSnapshot(t.pid.rec) == before);
    ASSERT_EQ(log.lines.size(), 1u) << log.all();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It is needed because the replay message goes on with text that the table leaves out.
    EXPECT_EQ(log.lines[0].rfind(PREFIX + tc.message, 0), 0u) << log.lines[0];

    // The untouched packet is still accepted afterwards.
    EXPECT_TRUE(t.decrypt(good)) << log.all();
}

INSTANTIATE_TEST_SUITE_P(Fields, TransformTamper,
                         testing::Combine(testing::ValuesIn(tamper_cases), testing::Values("BF-CBC", "AES-128-CBC")),
                         [](const auto &info) {
                             std::string c = std::get<1>(info.param);
                             // GoogleTest names may not contain hyphens, so AES-128-CBC becomes
                             // AES128CBC.
                             c.erase(std::remove(c.begin(), c.end(), '-'), c.end());
                             return std::string(std::get<0>(info.param).name) + "_" + c;
                         });

// Gives each test its own directory, key file and log capture. Transforms are created in the test
// bodies, so they are destroyed before the members here.
class TransformEdges : public testing::Test {
protected:
    void SetUp() override
    {
        keyfile = genkey(dir);
        update_time();
    }
    LogCapture log{1};
    TempDir dir;
    std::string keyfile;
};

TEST_F(TransformEdges, EmptyBufferPassesBothWays)
{
    KeyedTransform t(keyfile, {});
    // This copies the buffer's descriptor, not its storage, so b works on the memory of t.in.
    struct buffer b = t.in;
    ASSERT_TRUE(buf_init(&b, 100));
    corvane_encrypt(&b, t.enc_work, &t.opt, &t.frame);
    EXPECT_EQ(BLEN(&b), 0);
    // The empty buffer still points into the input storage and was not switched to the workspace.
    EXPECT_EQ(b.data, t.in.data);
    EXPECT_TRUE(corvane_decrypt(&b, t.dec_work, &t.opt, &t.frame));
    EXPECT_EQ(BLEN(&b), 0);
    // An empty packet uses up no packet id.
    EXPECT_EQ(t.pid.send.id, 0u);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(TransformEdges, NoKeysPassUnchanged)
{
    KeyedTransform t(keyfile, {});
    // Without a key context both directions leave the bytes alone: no id, IV or HMAC is added or
    // expected.
    t.opt.key_ctx_bi = nullptr;
    const std::vector<uint8_t> p = {9, 8, 7};
    EXPECT_EQ(t.encrypt(p), p);
    std::vector<uint8_t> got;
    EXPECT_TRUE(t.decrypt(p, &got));
    EXPECT_EQ(got, p);
}

TEST_F(TransformEdges, CbcSizesWith64BitBlockAndShortId)
{
    TransformSettings s;
    // The long form would add four bytes of time, and then even {1} would make 9 bytes and take 16
    // of ciphertext.
    s.long_form = false;
    KeyedTransform t(keyfile, s);
    // HMAC 20 + IV 8 + ciphertext: 4-byte id + 1 byte pads to 8; + 4 bytes pads to 16.
    EXPECT_EQ(t.encrypt({1}).size(), 20u + 8u + 8u);
    EXPECT_EQ(t.encrypt({1, 2, 3, 4}).size(), 20u + 8u + 16u);
}

TEST_F(TransformEdges, CfbSameInputGivesNewCiphertextAndNoPadding)
{
    TransformSettings s;
    s.cipher = "AES-128-CFB";
    KeyedTransform t(keyfile, s);
    const std::vector<uint8_t> p(33, 0x11);
    const auto a = t.encrypt(p), b = t.encrypt(p);
    // The 33 bytes of payload stay 33. The total leaves no room for an id besides the 16-byte IV
    // field.
    EXPECT_EQ(a.size(), 20u + 16u + 33u);
    EXPECT_NE(a, b);
    std::vector<uint8_t> got;
    // Only the second packet is decrypted; the gap left by the first is no reason to refuse it.
    EXPECT_TRUE(t.decrypt(b, &got));
    EXPECT_EQ(got, p);
}

TEST_F(TransformEdges, NoCipherHmacOnlyPacketLacksPacketId)
{
    TransformSettings s;
    s.cipher = nullptr;
    KeyedTransform t(keyfile, s);
    const RawKey k = raw_key(keyfile, t.kt);
    // Without a cipher the id follows the HMAC directly. Both bodies have a valid HMAC but are too
    // short for an id, one being empty and the other three bytes long.
    for (const std::vector<uint8_t> &body : {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 0, 1}}) {
        log.clear();
        const WindowSnapshot before(t.pid.rec);
        EXPECT_FALSE(t.decrypt(hmac_sha1(k, body)));
        EXPECT_TRUE(WindowSnapshot(t.pid.rec) == before);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], PREFIX + "error reading packet-id");
    }
}

TEST_F(TransformEdges, DecryptWorkspaceTooSmall)
{
    KeyedTransform t(keyfile, {});
    const auto packet = t.encrypt(std::vector<uint8_t>(200, 1));
    // Fifty bytes beyond the headroom cannot hold the ciphertext of a 200-byte payload, so
    // decryption has to stop before writing.
    struct buffer small = alloc_buf((size_t)frame_headroom(&t.frame, HEADROOM_DECRYPT) + 50);
    struct buffer b = t.in;
    ASSERT_TRUE(buf_init(&b, 100));
    ASSERT_TRUE(buf_write(&b, packet.data(), (int)packet.size()));
    const WindowSnapshot before(t.pid.rec);
    EXPECT_FALSE(corvane_decrypt(&b, small, &t.opt, &t.frame));
    // A refused packet leaves an empty buffer, so the caller has no partly decrypted data to pass
    // on.
    EXPECT_EQ(BLEN(&b), 0);
    EXPECT_TRUE(WindowSnapshot(t.pid.rec) == before);
    EXPECT_TRUE(log.contains(PREFIX + "buffer overflow"));
    free_buf(&small);
}

TEST_F(TransformEdges, EncryptWorkspaceTooSmall)
{
    KeyedTransform t(keyfile, {});
    struct buffer small = alloc_buf((size_t)frame_headroom(&t.frame, 0) + 50);
    struct buffer b = t.in;
    // The plaintext starts after the headroom, as the encrypting side puts its headers in front of
    // the data.
    ASSERT_TRUE(buf_init(&b, frame_headroom(&t.frame, 0)));
    std::vector<uint8_t> p(200, 1);
    ASSERT_TRUE(buf_write(&b, p.data(), (int)p.size()));
    // corvane_encrypt is not checked through a return value here; the failure shows in the emptied
    // buffer and in the log.
    corvane_encrypt(&b, small, &t.opt, &t.frame);
    EXPECT_EQ(BLEN(&b), 0);
    EXPECT_TRUE(log.contains("ENCRYPT: buffer size error, bc="));
    free_buf(&small);
}

// Replays through the transform.

TEST_F(TransformEdges, ReplayedPacketRefusedWithIdAndTime)
{
    KeyedTransform t(keyfile, {});
    const auto p = t.encrypt({5, 5, 5});
    ASSERT_TRUE(t.decrypt(p));
    const WindowSnapshot before(t.pid.rec);
    log.clear();
    EXPECT_FALSE(t.decrypt(p));
    EXPECT_TRUE(WindowSnapshot(t.pid.rec) == before);
    ASSERT_EQ(log.lines.size(), 1u);
    // The new transform's first packet has id 1, and the time is the one it was sent with. Only
    // the start and the tail of the line are compared, which leaves the text between the number
    // and " ] " free.
    const std::string expect_head =
        PREFIX + "bad packet ID (may be a replay): [ #1 / time = (" + std::to_string((unsigned)t.pid.send.time) + ") ";
    EXPECT_EQ(log.lines[0].rfind(expect_head, 0), 0u) << log.lines[0];
    EXPECT_NE(log.lines[0].find(" ] -- see the man page entry for --no-replay and --replay-window for more info or "
                                "silence this warning with --mute-replay-warnings"),
              std::string::npos);
}

TEST_F(TransformEdges, OldIdsOutsideWindowAndLateIdsInside)
{
    KeyedTransform t(keyfile, {});
    std::vector<std::vector<uint8_t>> sent;
    // Vector index i - 1 holds id i, and ids start at 1 because the transform is new.
    for (int i = 1; i <= 100; ++i)
        sent.push_back(t.encrypt({(uint8_t)i}));
    for (int i = 1; i <= 100; ++i) {
        // Id 90 is held back to arrive late, while everything else arrives in order and moves the
        // window up to 100.
        if (i != 90) {
            ASSERT_TRUE(t.decrypt(sent[i - 1])) << i;
        }
    }
    // 36 lies 64 below 100: outside the window; 37 was seen; 90 never came and is accepted once.
    for (int id : {36, 37, 1}) {
        // Taken anew for each id, so that every refusal is checked on its own.
        const WindowSnapshot before(t.pid.rec);
        EXPECT_FALSE(t.decrypt(sent[id - 1])) << id;
        EXPECT_TRUE(WindowSnapshot(t.pid.rec) == before);
    }
    // Index 89 is id 90. It lies ten below the newest, inside the window and not yet marked;
    // accepting it marks it, so the second try fails.
    EXPECT_TRUE(t.decrypt(sent[89]));
    EXPECT_FALSE(t.decrypt(sent[89]));
}

TEST_F(TransformEdges, MutedReplayIsSilent)
{
    KeyedTransform t(keyfile, {});
    // The flag silences only the message: the second copy is still refused.
    t.opt.flags |= CRYPTO_FLAG_MUTE_REPLAY_WARNINGS;
    const auto p = t.encrypt({1});
    ASSERT_TRUE(t.decrypt(p));
    log.clear();
    EXPECT_FALSE(t.decrypt(p));
    EXPECT_TRUE(log.lines.empty()) << log.all();
}

TEST_F(TransformEdges, SkipReplayTestWithoutCipher)
{
    TransformSettings s;
    s.cipher = nullptr;
    KeyedTransform t(keyfile, s);
    // With this flag a repeated packet is accepted and delivered, and the window does not change.
    t.opt.flags |= CRYPTO_FLAG_SKIP_REPLAY_TEST;
    const auto p = t.encrypt({1, 2});
    ASSERT_TRUE(t.decrypt(p));
    const WindowSnapshot before(t.pid.rec);
    std::vector<uint8_t> got;
    EXPECT_TRUE(t.decrypt(p, &got));
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(WindowSnapshot(t.pid.rec) == before);
}

// A receiver that restarts with its replay-persist file refuses what it had
// accepted before, also after the window has moved on.
TEST_F(TransformEdges, RestartWithReplayPersistFile)
{
    const std::string persist = dir.file("replay");
    // A separate sender keeps counting across the receiver's restart, so ids 11 and 12 really are
    // newer than what was saved.
    KeyedTransform sender(keyfile, {});
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 1; i <= 12; ++i)
        sent.push_back(sender.encrypt({(uint8_t)i}));
    {
        // The inner scope ends the first receiver's life before the second one is created, leaving
        // the file as the only link between them.
        KeyedTransform receiver(keyfile, {});
        // The file does not exist yet at this point; persistence must be enabled all the same.
        packet_id_persist_load(&receiver.persist, persist.c_str());
        ASSERT_TRUE(packet_id_persist_enabled(&receiver.persist));
        // Ids 1 to 10 are accepted and saved, while 11 and 12 stay back for after the restart.
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(receiver.decrypt(sent[i]));
        packet_id_persist_save(&receiver.persist);
    }
    struct stat st;
    ASSERT_EQ(stat(persist.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16);
    // Only the owner may read or write the saved state.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    KeyedTransform receiver(keyfile, {});
    packet_id_persist_load(&receiver.persist, persist.c_str());
    // Loading the file and applying it are two steps: this one carries the saved state into the
    // receiver's window, and without it rec.id would not be 10.
    packet_id_persist_load_obj(&receiver.persist, &receiver.pid);
    EXPECT_EQ(receiver.pid.rec.id, 10u);
    for (int i = 0; i < 10; ++i) {
        log.clear();
        EXPECT_FALSE(receiver.decrypt(sent[i])) << "id " << i + 1;
        EXPECT_TRUE(log.contains("bad packet ID (may be a replay): [ #" + std::to_string(i + 1) + " / time"));
    }
    // Id 12 arrives before 11, which moves the window forward and leaves a gap at 11.
    EXPECT_TRUE(receiver.decrypt(sent[11]));
    // Packets from before the restart stay refused once the window moves.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(receiver.decrypt(sent[i])) << "id " << i + 1;
    // Id 11 is late but was never accepted, so it must pass. The restored window has to tell it
    // apart from the ids up to 10, which stay refused.
    EXPECT_TRUE(receiver.decrypt(sent[10]));
}

}  // namespace

namespace {

// The other layouts: CFB, no cipher, no IV, no HMAC. Each row names the layout,
// the change to a good packet, and the exact message.
struct LayoutCase {
    const char *name;
    const char *cipher;
    const char *auth;
    bool use_iv;
    // good packet, HMAC size, IV size, key -> bad packet
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &, int, int, const RawKey &)> make;
    const char *message;
};

std::vector<uint8_t> body_cut(const std::vector<uint8_t> &good, int h, size_t n, const RawKey &k)
{
    std::vector<uint8_t> body(good.begin() + h, good.begin() + h + (long)n);
    // A size of zero means the layout has no HMAC, and then the shortened body is the whole
    // packet.
    return h ? hmac_sha1(k, body) : body;
}

// The expected message follows from which parts a layout has. Without an IV an empty body is
// already "missing payload", and without an HMAC a shortened packet gets as far as the IV or
// cipher checks. In the last row 8 + 30 bytes pad to 48 of ciphertext, and cutting one leaves 47,
// not whole blocks. Without a cipher, four bytes hold the id but not the time of the long form.
const LayoutCase layout_cases[] = {
    {"CfbFlipHmac", "AES-128-CFB", "SHA1", true, [](auto &g, int, int, auto &) { return flip(g, 3); },
     "packet HMAC authentication failed"},
    {"CfbFlipIv", "AES-128-CFB", "SHA1", true, [](auto &g, int h, int, auto &) { return flip(g, (size_t)h + 2); },
     "packet HMAC authentication failed"},
    {"CfbFlipPayload", "AES-128-CFB", "SHA1", true, [](auto &g, int, int, auto &) { return flip(g, g.size() - 1); },
     "packet HMAC authentication failed"},
    {"CfbValidHmacNoBody", "AES-128-CFB", "SHA1", true,
     [](auto &g, int h, int, auto &k) { return body_cut(g, h, 0, k); }, "missing IV info"},
    {"CfbValidHmacCutInsideIv", "AES-128-CFB", "SHA1", true,
     [](auto &g, int h, int iv, auto &k) { return body_cut(g, h, (size_t)iv - 1, k); }, "missing IV info"},
    {"CfbValidHmacIvOnly", "AES-128-CFB", "SHA1", true,
     [](auto &g, int h, int iv, auto &k) { return body_cut(g, h, (size_t)iv, k); }, "missing payload"},
    {"NoCipherFlipHmac", nullptr, "SHA1", true, [](auto &g, int, int, auto &) { return flip(g, 0); },
     "packet HMAC authentication failed"},
    {"NoCipherFlipPacketId", nullptr, "SHA1", true, [](auto &g, int h, int, auto &) { return flip(g, (size_t)h); },
     "packet HMAC authentication failed"},
    {"NoCipherCutInsideHmac", nullptr, "SHA1", true, [](auto &g, int h, int, auto &) { return cut(g, (size_t)h - 1); },
     "missing authentication info"},
    {"NoCipherValidHmacCutInsideLongId", nullptr, "SHA1", true,
     [](auto &g, int h, int, auto &k) { return body_cut(g, h, 4, k); }, "error reading packet-id"},
    {"NoIvValidHmacNoBody", "BF-CBC", "SHA1", false, [](auto &g, int h, int, auto &k) { return body_cut(g, h, 0, k); },
     "missing payload"},
    {"NoIvValidHmacPartialBlock", "BF-CBC", "SHA1", false,
     [](auto &g, int h, int, auto &k) { return body_cut(g, h, 7, k); }, "cipher final failed"},
    {"NoIvFlipCiphertext", "BF-CBC", "SHA1", false, [](auto &g, int h, int, auto &) { return flip(g, (size_t)h); },
     "packet HMAC authentication failed"},
    {"NoHmacCutInsideIv", "AES-128-CBC", nullptr, true,
     [](auto &g, int, int iv, auto &k) { return body_cut(g, 0, (size_t)iv - 1, k); }, "missing IV info"},
    {"NoHmacIvOnly", "AES-128-CBC", nullptr, true,
     [](auto &g, int, int iv, auto &k) { return body_cut(g, 0, (size_t)iv, k); }, "missing payload"},
    {"NoHmacCutLastByte", "AES-128-CBC", nullptr, true,
     [](auto &g, int, int, auto &k) { return body_cut(g, 0, g.size() - 1, k); }, "cipher final failed"},
};

class TransformLayoutTamper : public testing::TestWithParam<LayoutCase> {};

TEST_P(TransformLayoutTamper, RefusedWithMessageWindowUnchanged)
{
    const LayoutCase &c = GetParam();
    LogCapture log(1);
    TempDir dir;
    const std::string keyfile = genkey(dir);
    update_time();
    TransformSettings s;
    s.cipher = c.cipher;
    s.auth = c.auth;
    s.use_iv = c.use_iv;
    KeyedTransform t(keyfile, s);
    const RawKey k = raw_key(keyfile, t.kt);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(t.decrypt(t.encrypt({4, 5, 6})));
    // Id 4, after the three packets above that give the window some history.
    const std::vector<uint8_t> good = t.encrypt(std::vector<uint8_t>(30, 0xCD));
    const std::vector<uint8_t> bad = c.make(good, t.hmac_size(), t.use_iv_size(), k);

    const WindowSnapshot before(t.pid.rec);
    log.clear();
    EXPECT_FALSE(t.decrypt(bad));
    EXPECT_TRUE(WindowSnapshot(t.pid.rec) == before);
    ASSERT_EQ(log.lines.size(), 1u) << log.all();
    // Compared in full, unlike the prefix test above, because no row here ends in a replay message
    // with its variable text.
    EXPECT_EQ(log.lines[0], PREFIX + c.message);
    EXPECT_TRUE(t.decrypt(good)) << log.all();
    EXPECT_FALSE(t.decrypt(good));  // and only once
}

// The row names already tell the layout and contain only letters and digits, so they serve as test
// names unchanged.
INSTANTIATE_TEST_SUITE_P(Layouts, TransformLayoutTamper, testing::ValuesIn(layout_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
