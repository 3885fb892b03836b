// Key types: lookups with the library's providers, names peers compare, modes,
// key sizes, DES and zero-key checks, key directions and the key-method-1 block.
#include "crypto_test_util.h"

#include <openssl/evp.h>

using namespace crypto_test;

namespace {

// Resolves cipher and digest names into a key_type and checks what other calls derive from it:
// compared names, key sizes, DES checks, random keys, the key block and frame overhead. Most tests
// fill a key_type with init_key_type and hand it to the function under test. Fatal paths run
// inside EXPECT_EXIT, where errors_to_stderr comes first so that the message can be matched on
// stderr. Non-fatal messages are read back through LogCapture, which has to exist before the call
// that logs.
class KeyType : public testing::Test {
protected:
    void SetUp() override
    {
        // These calls take no object, so they act on shared state; resetting it here keeps one
        // test's error or log settings from reaching the next.
        error_reset();
        set_suppress_timestamps(true);
        set_debug_level(1, 0);
    }
};

TEST_F(KeyType, ShortNamesAndSizes)
{
    struct key_type kt;
    init_key_type(&kt, "BF-CBC", true, "SHA1", true, 0, false, false);
    EXPECT_STREQ(kt_cipher_name(&kt), "BF-CBC");
    EXPECT_STREQ(kt_digest_name(&kt), "SHA1");
    EXPECT_EQ(kt.cipher_length, 16);
    EXPECT_EQ(kt.hmac_length, 20);
    // The size is in bits: 16 bytes of cipher key times 8 gives 128.
    EXPECT_EQ(kt_key_size(&kt), 128);

    // Provider names ("SHA2-256") never reach the peer-compared string.
    init_key_type(&kt, "aes-256-cbc", true, "sha256", true, 0, false, false);
    EXPECT_STREQ(kt_cipher_name(&kt), "AES-256-CBC");
    EXPECT_STREQ(kt_digest_name(&kt), "SHA256");
    EXPECT_EQ(kt.hmac_length, 32);

    // A null name with its flag false means "none": init_key_type returns normally, the names
    // become placeholders and the key size is 0.
    init_key_type(&kt, nullptr, false, nullptr, false, 0, false, false);
    EXPECT_STREQ(kt_cipher_name(&kt), "[null-cipher]");
    EXPECT_STREQ(kt_digest_name(&kt), "[null-digest]");
    EXPECT_EQ(kt_key_size(&kt), 0);
}

TEST_F(KeyType, KeysizeReplacesDefaultWhenInRange)
{
    struct key_type kt;
    // The number after the digest flag is a key size in bytes. 32 replaces BF-CBC's default of 16,
    // which gives 32 * 8 = 256 bits; 0, as in the other tests, keeps the default.
    init_key_type(&kt, "BF-CBC", true, "SHA1", true, 32, false, false);
    EXPECT_EQ(kt.cipher_length, 32);
    EXPECT_EQ(kt_key_size(&kt), 256);
    // 65 is out of range and is not fatal: the length falls back to the cipher's default of 16.
    init_key_type(&kt, "BF-CBC", true, "SHA1", true, 65, false, false);
    EXPECT_EQ(kt.cipher_length, 16);
}

TEST_F(KeyType, FixedLengthCipherRefusesOtherKeysize)
{
    struct key_type kt;
    // init_key_type accepts 24 bytes for a cipher whose key is fixed at 16. The mismatch becomes
    // fatal only when init_key_ctx sets the key size, so this call stays outside EXPECT_EXIT.
    init_key_type(&kt, "AES-128-CBC", true, "SHA1", true, 24, false, false);
    struct key k = {};
    memset(k.cipher, 0x42, sizeof(k.cipher));
    EXPECT_EXIT(
        {
            errors_to_stderr();
            struct key_ctx ctx;
            init_key_ctx(&ctx, &k, &kt, 1, "Static Encrypt");
        },
        testing::ExitedWithCode(1), "EVP set key size");
}

TEST_F(KeyType, NullWarnings)
{
    LogCapture log(1);
    struct key_type kt;
    // The last argument turns the two warnings on; the other tests pass false there.
    init_key_type(&kt, nullptr, false, nullptr, false, 0, false, true);
    EXPECT_TRUE(log.contains("******* WARNING *******: null cipher specified, no encryption will be used"));
    EXPECT_TRUE(log.contains("******* WARNING *******: null MAC specified, no authentication will be used"));
}

// One name lookup that must end the process. A null cipher or digest would be passed on as not
// defined, because the test derives both flags from the pointers.
struct LookupFailure {
    const char *name;
    const char *cipher;
    const char *digest;
    bool cfb_ofb_allowed;
    std::string message;
};

class KeyTypeFatal : public KeyType, public testing::WithParamInterface<LookupFailure> {};

TEST_P(KeyTypeFatal, StopsWithMessage)
{
    const LookupFailure &c = GetParam();
    // The block runs in a child process, so the exit leaves the test program alive. The message
    // goes through rx because its dots would otherwise match any character.
    EXPECT_EXIT(
        {
            errors_to_stderr();
            struct key_type kt;
            init_key_type(&kt, c.cipher, c.cipher != nullptr, c.digest, c.digest != nullptr, 0, c.cfb_ofb_allowed,
                          false);
        },
        testing::ExitedWithCode(1), rx(c.message));
}

// The common tail of the mode errors; each row puts "Cipher '<name>' " in front, so the whole
// message is compared.
const std::string MODE_MSG = "uses a mode not supported by Corvane in your current configuration.  CBC mode is "
                             "always supported, while CFB and OFB modes are supported only when using SSL/TLS "
                             "authentication and key exchange mode, and when Corvane has been built with "
                             "ALLOW_NON_CBC_CIPHERS.";

// CombinedCipherAndMac and EcbAlways pass cfb_ofb_allowed as true on purpose: the flag admits
// neither a cipher with a built-in MAC nor ECB. The first is reported as not found, like an
// unknown name, the second as an unsupported mode. The CFB and OFB rows pass false and fail on the
// mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTypeFatal,
    testing::Values(LookupFailure{"UnknownCipher", "NOPE-CBC", "SHA1", false, "Cipher algorithm 'NOPE-CBC' not found"},
                    LookupFailure{"UnknownDigest", "BF-CBC", "NOPE", false, "Message hash algorithm 'NOPE' not found"},
                    LookupFailure{"CombinedCipherAndMac", "AES-128-CBC-HMAC-SHA1", "SHA1", true,
                                  "Cipher algorithm 'AES-128-CBC-HMAC-SHA1' not found"},
                    LookupFailure{"CfbInStaticMode", "AES-128-CFB", "SHA1", false, "Cipher 'AES-128-CFB' " + MODE_MSG},
                    LookupFailure{"OfbInStaticMode", "BF-OFB", "SHA1", false, "Cipher 'BF-OFB' " + MODE_MSG},
                    LookupFailure{"EcbAlways", "AES-128-ECB", "SHA1", true, "Cipher 'AES-128-ECB' " + MODE_MSG}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KeyType, CfbOfbAcceptedWhenAllowed)
{
    struct key_type kt;
    init_key_type(&kt, "AES-128-CFB", true, "SHA1", true, 0, true, false);
    EXPECT_TRUE(cfb_ofb_mode(&kt));
    // cfb_ofb_mode reports the cipher's own mode and not the permission flag, so BF-CBC gives
    // false although the flag is still true.
    init_key_type(&kt, "BF-CBC", true, "SHA1", true, 0, true, false);
    EXPECT_FALSE(cfb_ofb_mode(&kt));
    check_replay_iv_consistency(&kt, false, false);  // CBC: no constraint
}

TEST_F(KeyType, CfbOfbNeedsReplayAndIv)
{
    struct key_type kt;
    init_key_type(&kt, "AES-128-OFB", true, "SHA1", true, 0, true, false);
    // With both arguments true the call simply returns; a fatal error here would end the test
    // program.
    check_replay_iv_consistency(&kt, true, true);
    // Round 0 passes true and false, round 1 false and true, so either one missing is fatal by
    // itself.
    for (int which = 0; which < 2; ++which) {
        EXPECT_EXIT(
            {
                errors_to_stderr();
                check_replay_iv_consistency(&kt, which == 0, which == 1);
            },
            testing::ExitedWithCode(1), rx("--no-replay or --no-iv cannot be used with a CFB or OFB mode cipher"));
    }
}

TEST_F(KeyType, DesBlocks)
{
    struct key_type kt;
    // The number is the count of 8-byte DES blocks in the key: DES-EDE3 has 24 / 8 = 3. DESX
    // counts 1 although its key is longer, since just one block is a DES key, and a cipher that is
    // not DES gives 0.
    const std::pair<const char *, int> rows[] = {
        {"DES-EDE3-CBC", 3}, {"DES-CBC", 1}, {"DESX-CBC", 1}, {"BF-CBC", 0}, {"DES-EDE-CBC", 2}};
    for (const auto &[name, n] : rows) {
        init_key_type(&kt, name, true, "SHA1", true, 0, false, false);
        EXPECT_EQ(n_DES_cblocks(&kt), n) << name;
    }
}

// One DES key and the verdict of check_key. With fixup set, fixup_key corrects the parity first; a
// null message means that the log is not examined.
struct DesKeyCase {
    const char *name;
    std::vector<uint8_t> block;
    bool fixup;
    bool ok;
    const char *message;
};

class KeyTypeDes : public KeyType, public testing::WithParamInterface<DesKeyCase> {};

TEST_P(KeyTypeDes, CheckKey)
{
    const DesKeyCase &c = GetParam();
    LogCapture log(1);
    struct key_type kt;
    init_key_type(&kt, "DES-CBC", true, "SHA1", true, 0, false, false);
    struct key k = {};
    // DES-CBC uses a single 8-byte block, so the remaining cipher bytes keep their zeros.
    memcpy(k.cipher, c.block.data(), 8);
    if (c.fixup)
        fixup_key(&k, &kt);
    EXPECT_EQ(check_key(&k, &kt), c.ok);
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

// DES wants an odd number of one bits in each byte. 0x13 has three and passes, 0x12 has two and
// fails. In BadParityFixed the fixup flips the lowest bit where needed (0x12 to 0x13, 0x56 to
// 0x57) and arrives at the GoodParity key. In WeakAfterFixup each 0x00 becomes 0x01, which yields
// the weak key of all 0x01, so the weak-key check has to look at the corrected bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTypeDes,
    testing::Values(
        DesKeyCase{"GoodParity", {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}, false, true, nullptr},
        DesKeyCase{"BadParity", {0x12, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}, false, false,
                   "CRYPTO INFO: check_key_DES: bad parity detected"},
        DesKeyCase{"BadParityFixed", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, true, true, nullptr},
        DesKeyCase{"WeakKey", {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, false, false,
                   "CRYPTO INFO: check_key_DES: weak key detected"},
        DesKeyCase{"WeakAfterFixup", {0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00}, true, false,
                   "CRYPTO INFO: check_key_DES: weak key detected"},
        DesKeyCase{"SemiWeakKey", {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, false, false,
                   "CRYPTO INFO: check_key_DES: weak key detected"},
        DesKeyCase{"ZeroKey", {0, 0, 0, 0, 0, 0, 0, 0}, false, false, "CRYPTO INFO: WARNING: zero key detected"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KeyType, ZeroCipherKeyFailsZeroHmacKeyPasses)
{
    struct key_type kt;
    init_key_type(&kt, "BF-CBC", true, "SHA1", true, 0, false, false);
    struct key k = {};
    EXPECT_FALSE(check_key(&k, &kt));
    memset(k.cipher, 0x77, sizeof(k.cipher));
    EXPECT_TRUE(check_key(&k, &kt));  // HMAC bytes still all zero
    struct key_type none;
    init_key_type(&none, nullptr, false, "SHA1", true, 0, false, false);
    struct key z = {};
    // Without a cipher there is no cipher key to judge, so even a zeroed key passes.
    EXPECT_TRUE(check_key(&z, &none));
}

TEST_F(KeyType, GeneratedKeysPassTheirChecks)
{
    struct key_type kt;
    init_key_type(&kt, "DES-EDE3-CBC", true, "SHA1", true, 0, false, false);
    // The keys are random, so several rounds make a rare bad key more likely to show.
    for (int i = 0; i < 20; ++i) {
        struct key k;
        generate_key_random(&k, &kt);
        EXPECT_TRUE(check_key(&k, &kt));
        // k is not initialised here, so zeros past the used lengths (24 cipher and 20 HMAC bytes)
        // have to come from generate_key_random itself.
        for (int j = kt.cipher_length; j < MAX_CIPHER_KEY_LENGTH; ++j)
            ASSERT_EQ(k.cipher[j], 0);
        for (int j = kt.hmac_length; j < MAX_HMAC_KEY_LENGTH; ++j)
            ASSERT_EQ(k.hmac[j], 0);
    }
}

TEST_F(KeyType, KeyDirections)
{
    LogCapture log(1);
    EXPECT_EQ(ascii2keydirection(LOGF_WARN, nullptr), KEYDIR_BIDIRECTIONAL);
    EXPECT_EQ(ascii2keydirection(LOGF_WARN, "0"), KEYDIR_PARAM_0);
    EXPECT_EQ(ascii2keydirection(LOGF_WARN, "1"), KEYDIR_PARAM_1);
    // An unknown direction is logged at the level passed in and returned as -1; with LOGF_WARN the
    // process goes on.
    EXPECT_EQ(ascii2keydirection(LOGF_WARN, "2"), -1);
    EXPECT_TRUE(log.contains("Unknown key direction '2' -- must be '0' or '1'"));

    EXPECT_EQ(keydirection2ascii(KEYDIR_BIDIRECTIONAL, false), nullptr);
    EXPECT_STREQ(keydirection2ascii(KEYDIR_PARAM_0, false), "0");
    // The second argument asks for the other end's view, which swaps 0 and 1. Bidirectional has no
    // text form and gives null.
    EXPECT_STREQ(keydirection2ascii(KEYDIR_PARAM_0, true), "1");
    EXPECT_STREQ(keydirection2ascii(KEYDIR_PARAM_1, false), "1");
    EXPECT_STREQ(keydirection2ascii(KEYDIR_PARAM_1, true), "0");

    struct key_direction_state kds;
    key_direction_state_init(&kds, KEYDIR_BIDIRECTIONAL);
    EXPECT_EQ(kds.out_key, 0);
    EXPECT_EQ(kds.in_key, 0);
    EXPECT_EQ(kds.need_keys, 1);
    // The two directions mirror each other: the key one end sends with, 0 here, is the key the
    // other receives with. That takes two keys, while bidirectional use shares key 0.
    key_direction_state_init(&kds, KEYDIR_PARAM_0);
    EXPECT_EQ(kds.out_key, 0);
    EXPECT_EQ(kds.in_key, 1);
    EXPECT_EQ(kds.need_keys, 2);
    key_direction_state_init(&kds, KEYDIR_PARAM_1);
    EXPECT_EQ(kds.out_key, 1);
    EXPECT_EQ(kds.in_key, 0);
    EXPECT_EQ(kds.need_keys, 2);
}

TEST_F(KeyType, KeyBlockOfKeyMethodOne)
{
    LogCapture log(1);
    struct key_type kt;
    init_key_type(&kt, "AES-128-CBC", true, "SHA1", true, 0, false, false);
    struct key k;
    generate_key_random(&k, &kt);
    struct gc_arena gc = gc_new();
    struct buffer b = alloc_buf_gc(200, &gc);
    ASSERT_TRUE(write_key(&k, &kt, &b));
    // Two length bytes, cipher then HMAC, come before the key bytes: 2 + 16 + 20 = 38.
    EXPECT_EQ(BLEN(&b), 2 + 16 + 20);
    EXPECT_EQ(BPTR(&b)[0], 16);
    EXPECT_EQ(BPTR(&b)[1], 20);
    struct key r;
    // read_key returns 1 for a block that fits, 0 for lengths other than ours and -1 for a block
    // it can't read.
    EXPECT_EQ(read_key(&r, &kt, &b), 1);
    EXPECT_EQ(memcmp(r.cipher, k.cipher, 16), 0);
    EXPECT_EQ(memcmp(r.hmac, k.hmac, 20), 0);

    // A length byte above 64 is a read error and no byte is copied.
    struct buffer bad = alloc_buf_gc(400, &gc);
    ASSERT_TRUE(buf_write_u8(&bad, 255));
    ASSERT_TRUE(buf_write_u8(&bad, 20));
    // 300 bytes are more than the 255 + 20 the header announces, so the failure is due to the
    // length byte and not to missing data.
    std::vector<uint8_t> junk(300, 0xEE);
    ASSERT_TRUE(buf_write(&bad, junk.data(), (int)junk.size()));
    // The fill pattern makes the comparison below meaningful: r ends up all zero only if read_key
    // clears it on failure.
    memset(&r, 0x11, sizeof(r));
    EXPECT_EQ(read_key(&r, &kt, &bad), -1);
    const struct key zero = {};
    EXPECT_EQ(memcmp(&r, &zero, sizeof(r)), 0);
    EXPECT_TRUE(log.contains("TLS Error: error reading key from remote"));

    // Other lengths than ours: a mismatch.
    struct buffer other = alloc_buf_gc(200, &gc);
    struct key_type kt2;
    init_key_type(&kt2, "AES-256-CBC", true, "SHA1", true, 0, false, false);
    ASSERT_TRUE(write_key(&k, &kt2, &other));
    EXPECT_EQ(read_key(&r, &kt, &other), 0);
    EXPECT_TRUE(log.contains("TLS Error: key length mismatch, local cipher/hmac 16/20, remote cipher/hmac 32/20"));

    // A block cut short.
    struct buffer shortb = alloc_buf_gc(200, &gc);
    ASSERT_TRUE(write_key(&k, &kt, &shortb));
    // The header still announces 36 key bytes, but 35 are left.
    shortb.len -= 1;
    EXPECT_EQ(read_key(&r, &kt, &shortb), -1);

    // A buffer without room for the block.
    struct buffer tiny = alloc_buf_gc(10, &gc);
    EXPECT_FALSE(write_key(&k, &kt, &tiny));
    gc_free(&gc);
}

TEST_F(KeyType, FrameOverhead)
{
    struct key_type kt;
    init_key_type(&kt, "BF-CBC", true, "SHA1", true, 0, false, false);
    struct frame f = {};
    crypto_adjust_frame_parameters(&f, &kt, true, true, true, true);
    // Long packet id 8, IV 8, one cipher block of padding 8 and SHA1 20 make 44.
    EXPECT_EQ(f.extra_frame, 8 + 8 + 8 + 20);
    f = {};
    crypto_adjust_frame_parameters(&f, &kt, true, false, true, false);
    // Without the IV and with the short packet id of 4 bytes: 4 + 8 + 20 = 32.
    EXPECT_EQ(f.extra_frame, 4 + 8 + 20);
    f = {};
    crypto_adjust_frame_parameters(&f, &kt, false, true, true, true);
    // Without a cipher both the IV and the padding drop out, although the IV argument is true: 8 +
    // 20 = 28.
    EXPECT_EQ(f.extra_frame, 8 + 20);
}

}  // namespace
