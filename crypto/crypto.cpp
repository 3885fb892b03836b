// Key types, key contexts, the data-channel transform, static key files and the self-test.
#include "crypto/crypto.h"

#include "core/error.h"
#include "core/misc.h"
#include "core/otime.h"

#include <cctype>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

// Stands where a debug line would show key bytes: keys never reach the log.
static const char KEY_HIDDEN[] = "[key bytes not shown]";

// Shared by decrypt_error and the replay message, so both kinds of rejected packet can be found in
// the log by the same words.
static const char DECRYPT_ERROR_PREFIX[] = "Authenticate/Decrypt packet error";

// ---------------------------------------------------------------------------
// Key types

bool cipher_ok(const char *) { return true; }

// Never returns nullptr, since each failed check is fatal and callers use the result untested. The
// length limit matters because struct key holds the cipher key in a field of fixed size.
const EVP_CIPHER *get_cipher(const char *ciphername)
{
    const EVP_CIPHER *cipher = nullptr;
    if (cipher_ok(ciphername))
        cipher = cipher_fetch(ciphername);
    // The combined cipher-and-MAC ciphers cannot run as a plain CBC cipher.
    if (!cipher || (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER))
        msg(LOGF_FATAL | LOGF_TLSERR, "Cipher algorithm '%s' not found", ciphername);
    if (EVP_CIPHER_get_key_length(cipher) > MAX_CIPHER_KEY_LENGTH)
        msg(LOGF_FATAL,
            "Cipher algorithm '%s' uses a default key size (%d bytes) which is larger than Corvane's current "
            "maximum key size (%d bytes)",
            ciphername, EVP_CIPHER_get_key_length(cipher), MAX_CIPHER_KEY_LENGTH);
    return cipher;
}

// As with get_cipher, failure is fatal. The digest's size is compared with the HMAC key limit
// because init_key_type uses that size as the length of the HMAC key.
const EVP_MD *get_md(const char *digest)
{
    const EVP_MD *md = md_fetch(digest);
    if (!md)
        msg(LOGF_FATAL | LOGF_TLSERR, "Message hash algorithm '%s' not found", digest);
    if (EVP_MD_get_size(md) > MAX_HMAC_KEY_LENGTH)
        msg(LOGF_FATAL,
            "Message hash algorithm '%s' uses a default hash size (%d bytes) which is larger than Corvane's "
            "current maximum hash size (%d bytes)",
            digest, EVP_MD_get_size(md), MAX_HMAC_KEY_LENGTH);
    return md;
}

// A name counts only when its _defined argument is true. Otherwise the pointer and length stay
// zero, which the later code takes as no encryption or no authentication. The warn argument
// controls just the two warnings, not the result.
void init_key_type(struct key_type *kt, const char *ciphername, bool ciphername_defined, const char *authname,
                   bool authname_defined, int keysize, bool cfb_ofb_allowed, bool warn)
{
    *kt = key_type{};
    if (ciphername && ciphername_defined) {
        kt->cipher = get_cipher(ciphername);
        kt->cipher_length = (uint8_t)EVP_CIPHER_get_key_length(kt->cipher);
        // keysize is in bytes, and zero or a value out of range keeps the cipher's default: with a
        // default of 16, a keysize of 32 gives 32 and 0 gives 16. Whether the cipher accepts the
        // length only shows in init_cipher.
        if (keysize > 0 && keysize <= MAX_CIPHER_KEY_LENGTH)
            kt->cipher_length = (uint8_t)keysize;
        const int mode = EVP_CIPHER_get_mode(kt->cipher);
        // Modes other than these three are refused here, which is why corvane_encrypt and
        // corvane_decrypt can treat them as impossible with ASSERT(0).
        if (!(mode == EVP_CIPH_CBC_MODE
              || (cfb_ofb_allowed && (mode == EVP_CIPH_CFB_MODE || mode == EVP_CIPH_OFB_MODE))))
            msg(LOGF_FATAL,
                "Cipher '%s' uses a mode not supported by Corvane in your current configuration.  CBC mode is "
                "always supported, while CFB and OFB modes are supported only when using SSL/TLS "
                "authentication and key exchange mode, and when Corvane has been built with "
                "ALLOW_NON_CBC_CIPHERS.",
                ciphername);
    } else if (warn) {
        msg(LOGF_WARN, "******* WARNING *******: null cipher specified, no encryption will be used");
    }
    if (authname && authname_defined) {
        kt->digest = get_md(authname);
        kt->hmac_length = (uint8_t)EVP_MD_get_size(kt->digest);
    } else if (warn) {
        msg(LOGF_WARN, "******* WARNING *******: null MAC specified, no authentication will be used");
    }
}

const char *kt_cipher_name(const struct key_type *kt)
{
    return kt->cipher ? cipher_short_name(kt->cipher) : "[null-cipher]";
}

const char *kt_digest_name(const struct key_type *kt)
{
    return kt->digest ? md_short_name(kt->digest) : "[null-digest]";
}

// The result is in bits, so a cipher_length of 16 gives 128. The cipher's own default is used only
// when cipher_length is 0, and no cipher at all gives 0.
int kt_key_size(const struct key_type *kt)
{
    if (kt->cipher_length)
        return kt->cipher_length * 8;
    if (kt->cipher)
        return EVP_CIPHER_get_key_length(kt->cipher) * 8;
    return 0;
}

bool cfb_ofb_mode(const struct key_type *kt)
{
    if (!kt || !kt->cipher)
        return false;
    const int mode = EVP_CIPHER_get_mode(kt->cipher);
    return mode == EVP_CIPH_CFB_MODE || mode == EVP_CIPH_OFB_MODE;
}

void check_replay_iv_consistency(const struct key_type *kt, bool packet_id, bool use_iv)
{
    // In these modes the packet id travels inside the IV, so both must be on. Refusing the
    // settings here gives a readable message instead of a failed ASSERT in corvane_encrypt on the
    // first packet.
    if (cfb_ofb_mode(kt) && !(packet_id && use_iv))
        msg(LOGF_FATAL, "--no-replay or --no-iv cannot be used with a CFB or OFB mode cipher");
}

// ---------------------------------------------------------------------------
// Key contexts

static void init_cipher(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, struct key *key, const struct key_type *kt,
                        int enc, const char *prefix)
{
    // The order of the three steps matters: the cipher is chosen without a key, then the key
    // length is set, then the key is loaded, because loading reads as many bytes as the length in
    // force. No IV is given; each packet sets its own.
    if (!EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc))
        msg(LOGF_FATAL | LOGF_TLSERR, "EVP cipher init #1");
    if (!EVP_CIPHER_CTX_set_key_length(ctx, kt->cipher_length))
        msg(LOGF_FATAL | LOGF_TLSERR, "EVP set key size");
    if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, key->cipher, nullptr, enc))
        msg(LOGF_FATAL | LOGF_TLSERR, "EVP cipher init #2");
    msg(LOGF_TLS_INFO, "%s: Cipher '%s' initialized with %d bit key", prefix, cipher_short_name(cipher),
        EVP_CIPHER_CTX_get_key_length(ctx) * 8);
    ASSERT(EVP_CIPHER_CTX_get_key_length(ctx) <= kt->cipher_length);
    msg(LOGF_DEBUG7, "%s: CIPHER KEY: %s", prefix, KEY_HIDDEN);
    msg(LOGF_DEBUG7, "%s: CIPHER block_size=%d iv_size=%d", prefix, EVP_CIPHER_CTX_get_block_size(ctx),
        EVP_CIPHER_CTX_get_iv_length(ctx));
}

// Fetched on first use and kept for the life of the process, so later key set-ups reuse it.
static EVP_MAC *hmac_algorithm()
{
    static EVP_MAC *mac;
    if (!mac) {
        crypto_library_ready();
        mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!mac)
            msg(LOGF_FATAL | LOGF_TLSERR, "HMAC algorithm not available");
    }
    return mac;
}

static void init_hmac(struct key_ctx *ctx, const EVP_MD *digest, struct key *key, const struct key_type *kt,
                      const char *prefix)
{
    ctx->hmac = EVP_MAC_CTX_new(hmac_algorithm());
    check_malloc_return(ctx->hmac);
    OSSL_PARAM params[2];
    // The length 0 tells the library to measure the string itself. The cast is needed because the
    // constructor takes a plain char pointer.
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, (char *)EVP_MD_get0_name(digest), 0);
    params[1] = OSSL_PARAM_construct_end();
    // A digest HMAC cannot use (an extendable-output one) fails here, not on the first packet.
    if (!EVP_MAC_init(ctx->hmac, key->hmac, kt->hmac_length, params))
        msg(LOGF_FATAL | LOGF_TLSERR, "HMAC init failed for message hash '%s'", md_short_name(digest));
    ctx->hmac_size = (int)EVP_MAC_CTX_get_mac_size(ctx->hmac);
    msg(LOGF_TLS_INFO, "%s: Using %d bit message hash '%s' for HMAC authentication", prefix,
        EVP_MD_get_size(digest) * 8, md_short_name(digest));
    ASSERT(EVP_MD_get_size(digest) <= kt->hmac_length);
    ASSERT(ctx->hmac_size == EVP_MD_get_size(digest));
    msg(LOGF_DEBUG7, "%s: HMAC KEY: %s", prefix, KEY_HIDDEN);
    msg(LOGF_DEBUG7, "%s: HMAC size=%d block_size=%d", prefix, EVP_MD_get_size(digest),
        EVP_MD_get_block_size(digest));
}

// Builds the state for one direction; enc is 1 to encrypt and 0 to decrypt, and matters only to
// the cipher. The structure is overwritten without freeing what it held, so a context in use must
// go through free_key_ctx first, or its library objects leak.
void init_key_ctx(struct key_ctx *ctx, struct key *key, const struct key_type *kt, int enc, const char *prefix)
{
    *ctx = key_ctx{};
    if (kt->cipher && kt->cipher_length > 0) {
        ctx->cipher = EVP_CIPHER_CTX_new();
        check_malloc_return(ctx->cipher);
        init_cipher(ctx->cipher, kt->cipher, key, kt, enc, prefix);
        // Mode and sizes are copied out so that the packet functions can read them directly. The
        // IV size is held to CRYPTO_MAX_IV_LENGTH because those functions keep the IV in stack
        // arrays of that size.
        ctx->cipher_mode = EVP_CIPHER_CTX_get_mode(ctx->cipher);
        ctx->cipher_iv_size = EVP_CIPHER_CTX_get_iv_length(ctx->cipher);
        ctx->cipher_block_size = EVP_CIPHER_CTX_get_block_size(ctx->cipher);
        ASSERT(ctx->cipher_iv_size <= CRYPTO_MAX_IV_LENGTH);
    }
    if (kt->digest && kt->hmac_length > 0)
        init_hmac(ctx, kt->digest, key, kt, prefix);
}

// The pointers are cleared after the release, so a second call finds nothing to free and
// key_ctx_bi_defined reports the context as empty.
void free_key_ctx(struct key_ctx *ctx)
{
    if (ctx->cipher) {
        EVP_CIPHER_CTX_free(ctx->cipher);
        ctx->cipher = nullptr;
    }
    if (ctx->hmac) {
        EVP_MAC_CTX_free(ctx->hmac);
        ctx->hmac = nullptr;
    }
}

void free_key_ctx_bi(struct key_ctx_bi *ctx)
{
    free_key_ctx(&ctx->encrypt);
    free_key_ctx(&ctx->decrypt);
}

// One cipher or HMAC context in either direction is enough; true does not mean that both
// directions are ready.
bool key_ctx_bi_defined(const struct key_ctx_bi *key)
{
    return key->encrypt.cipher || key->encrypt.hmac || key->decrypt.cipher || key->decrypt.hmac;
}

// ---------------------------------------------------------------------------
// DES keys: the library's DES helpers are gone from its supported interface,
// so the weak-key table and the parity rule live here.

static const uint8_t des_weak_keys[16][8] = {
    // weak keys
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    // semi-weak key pairs
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
    {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
    {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
    {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
    {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// All eight bytes are compared, parity bits included. A weak key with altered parity bits is
// therefore not matched here, but check_key_DES still refuses it for its parity.
static bool des_is_weak_key(const uint8_t *block)
{
    for (const auto &weak : des_weak_keys) {
        if (!memcmp(weak, block, 8))
            return true;
    }
    return false;
}

// Parity is odd when the number of set bits is odd: 0x02 has one and passes, 0x03 has two and does
// not.
static bool des_odd_parity(uint8_t b) { return __builtin_popcount(b) & 1; }

static bool des_check_key_parity(const uint8_t *block)
{
    for (int i = 0; i < 8; ++i) {
        if (!des_odd_parity(block[i]))
            return false;
    }
    return true;
}

static void des_set_odd_parity(uint8_t *block)
{
    for (int i = 0; i < 8; ++i) {
        // DES uses the lowest bit of each key byte for parity only, so flipping it leaves the
        // effective key unchanged: 0x03 becomes 0x02, while 0x02 stays.
        if (!des_odd_parity(block[i]))
            block[i] ^= 0x01;
    }
}

// Counts the 8-byte DES keys inside the cipher key, and 0 means that the DES rules do not apply.
// An 8-byte DES key gives 1 and a 24-byte triple DES key gives 3. DESX gives 1, since only part of
// its key is a DES key. The count follows the cipher's default length, not kt->cipher_length.
int n_DES_cblocks(const struct key_type *kt)
{
    int ret = 0;
    const char *name = kt->cipher ? cipher_short_name(kt->cipher) : nullptr;
    if (name) {
        if (!strncmp(name, "DES-", 4))
            ret = EVP_CIPHER_get_key_length(kt->cipher) / 8;
        else if (!strncmp(name, "DESX-", 5))
            ret = 1;
    }
    msg(LOGF_DEBUG7, "CRYPTO INFO: n_DES_cblocks=%d", ret);
    return ret;
}

// Walks the key in steps of eight bytes and stops at the first problem. With ndc 3 and a
// cipher_length of 16, left runs 16, 8, 0, and the third step reports insufficient key material
// before reading past the configured length.
bool check_key_DES(struct key *key, const struct key_type *kt, int ndc)
{
    const uint8_t *p = key->cipher;
    int left = kt->cipher_length;
    const char *problem = nullptr;
    for (int i = 0; i < ndc && !problem; ++i, p += 8, left -= 8) {
        if (left < 8)
            problem = "CRYPTO INFO: check_key_DES: insufficient key material";
        else if (des_is_weak_key(p))
            problem = "CRYPTO INFO: check_key_DES: weak key detected";
        else if (!des_check_key_parity(p))
            problem = "CRYPTO INFO: check_key_DES: bad parity detected";
    }
    if (problem) {
        msg(LOGF_CRYPT_ERRORS, "%s", problem);
        ERR_clear_error();
        return false;
    }
    return true;
}

// A key that is too short is only logged, as there is no result to return. check_key_DES applies
// the same length test and then refuses the key, so the two are used as a pair.
void fixup_key_DES(struct key *key, const struct key_type *kt, int ndc)
{
    uint8_t *p = key->cipher;
    int left = kt->cipher_length;
    for (int i = 0; i < ndc; ++i, p += 8, left -= 8) {
        if (left < 8) {
            msg(LOGF_CRYPT_ERRORS, "CRYPTO INFO: fixup_key_DES: insufficient key material");
            ERR_clear_error();
            return;
        }
        des_set_odd_parity(p);
    }
}

// Looks only at the cipher_length bytes in use. With a length of 0 nothing is compared and the key
// counts as zero.
bool key_is_zero(struct key *key, const struct key_type *kt)
{
    for (int i = 0; i < kt->cipher_length; ++i) {
        if (key->cipher[i])
            return false;
    }
    msg(LOGF_CRYPT_ERRORS, "CRYPTO INFO: WARNING: zero key detected");
    return true;
}

// Judges only the cipher key, never the HMAC key, and accepts everything when there is no cipher.
// Run fixup_key first: random bytes have the right DES parity half the time, so an unfixed 8-byte
// key would pass the parity test only once in 256 tries.
bool check_key(struct key *key, const struct key_type *kt)
{
    if (!kt->cipher)
        return true;
    if (key_is_zero(key, kt))
        return false;
    const int ndc = n_DES_cblocks(kt);
    if (ndc)
        return check_key_DES(key, kt, ndc);
    return true;
}

void fixup_key(struct key *key, const struct key_type *kt)
{
    if (!kt->cipher)
        return;
    // The copy exists just to see whether the parity fix changed anything. It holds a key, so it
    // is wiped before the function returns.
    struct key before = *key;
    const int ndc = n_DES_cblocks(kt);
    if (ndc)
        fixup_key_DES(key, kt, ndc);
    if (check_debug_level(LOGF_DEBUG7) && memcmp(before.cipher, key->cipher, kt->cipher_length))
        msg(LOGF_DEBUG7, "CRYPTO INFO: fixup_key: before=%s after=%s", KEY_HIDDEN, KEY_HIDDEN);
    OPENSSL_cleanse(&before, sizeof(before));
}

// Works on the keys in place, parity fix first and check second; the other order would refuse most
// DES keys for their parity. Key numbers in the message start at 1.
void verify_fix_key2(struct key2 *key2, const struct key_type *kt, const char *shared_secret_file)
{
    for (int i = 0; i < key2->n; ++i) {
        fixup_key(&key2->keys[i], kt);
        if (!check_key(&key2->keys[i], kt))
            msg(LOGF_FATAL, "Key #%d in '%s' is bad.  Try making a new key with --genkey.", i + 1,
                shared_secret_file);
    }
}

// ---------------------------------------------------------------------------
// Key directions

int ascii2keydirection(int msglevel, const char *str)
{
    // No direction given means that one key set serves both ways.
    if (!str)
        return KEYDIR_BIDIRECTIONAL;
    if (!strcmp(str, "0"))
        return KEYDIR_PARAM_0;
    if (!strcmp(str, "1"))
        return KEYDIR_PARAM_1;
    msg((unsigned int)msglevel, "Unknown key direction '%s' -- must be '0' or '1'", str);
    // Reached only when msglevel is not fatal. No valid direction was found, so the caller must
    // test for -1.
    return -1;
}

// With remote set, the answer is the value the other end must use, which is the opposite one: a
// local 0 needs a remote 1. Bidirectional use has no parameter to show, hence nullptr.
const char *keydirection2ascii(int kd, bool remote)
{
    if (kd == KEYDIR_BIDIRECTIONAL)
        return nullptr;
    if (kd == KEYDIR_PARAM_0)
        return remote ? "1" : "0";
    if (kd == KEYDIR_PARAM_1)
        return remote ? "0" : "1";
    ASSERT(0);
}

// Chooses the key for sending, the key for receiving and how many keys the file must hold. The end
// with direction 0 sends with key 0 and receives with key 1, and the end with direction 1 does the
// reverse, so each sending key is the peer's receiving key. Bidirectional use takes key 0 for
// both.
void key_direction_state_init(struct key_direction_state *kds, int key_direction)
{
    switch (key_direction) {
    case KEYDIR_BIDIRECTIONAL:
        *kds = key_direction_state{0, 0, 1};
        break;
    case KEYDIR_PARAM_0:
        *kds = key_direction_state{0, 1, 2};
        break;
    case KEYDIR_PARAM_1:
        *kds = key_direction_state{1, 0, 2};
        break;
    default:
        ASSERT(0);
    }
}

// Without this check a file with one key and a direction of 0 or 1 would lead to a key slot that
// was never filled.
void must_have_n_keys(const char *filename, const char *option, const struct key2 *key2, int n)
{
    if (key2->n < n)
        msg(LOGF_FATAL,
            "Key file '%s' used in --%s contains insufficient key material [keys found=%d required=%d] -- try "
            "generating a new key file with 'corvane --genkey --secret [file]', or use the existing key file in "
            "bidirectional mode by specifying --%s without a key direction parameter",
            filename, option, key2->n, n, option);
}

// ---------------------------------------------------------------------------
// Key block of key method 1

bool write_key(const struct key *key, const struct key_type *kt, struct buffer *buf)
{
    // Both lengths are sent as single bytes, followed by the two keys: lengths of 16 and 20 make a
    // block of 1 + 1 + 16 + 20 = 38 bytes. read_key expects exactly this order. When a later write
    // fails, the earlier parts are already in buf.
    ASSERT(kt->cipher_length <= MAX_CIPHER_KEY_LENGTH && kt->hmac_length <= MAX_HMAC_KEY_LENGTH);
    if (!buf_write(buf, &kt->cipher_length, 1))
        return false;
    if (!buf_write(buf, &kt->hmac_length, 1))
        return false;
    if (!buf_write(buf, key->cipher, kt->cipher_length))
        return false;
    if (!buf_write(buf, key->hmac, kt->hmac_length))
        return false;
    return true;
}

// Returns 1 on success, 0 when the block was read whole but its lengths differ from the local
// ones, and -1 when it was cut short or a length was too large. On 0 the block has been consumed
// and key holds the remote bytes, so callers must not take any nonnegative result as a usable key.
int read_key(struct key *key, const struct key_type *kt, struct buffer *buf)
{
    uint8_t cipher_length;
    uint8_t hmac_length;
    memset(key, 0, sizeof(*key));
    if (!buf_read(buf, &cipher_length, 1) || !buf_read(buf, &hmac_length, 1))
        goto read_err;
    // Lengths are checked before any byte is copied: neither field may overflow.
    if (cipher_length > MAX_CIPHER_KEY_LENGTH || hmac_length > MAX_HMAC_KEY_LENGTH)
        goto read_err;
    if (!buf_read(buf, key->cipher, cipher_length))
        goto read_err;
    if (!buf_read(buf, key->hmac, hmac_length))
        goto read_err;
    if (cipher_length != kt->cipher_length || hmac_length != kt->hmac_length) {
        msg(LOGF_TLS_ERRORS, "TLS Error: key length mismatch, local cipher/hmac %d/%d, remote cipher/hmac %d/%d",
            kt->cipher_length, kt->hmac_length, cipher_length, hmac_length);
        return 0;
    }
    return 1;

read_err:
    msg(LOGF_TLS_ERRORS, "TLS Error: error reading key from remote");
    return -1;
}

// ---------------------------------------------------------------------------
// The data-channel transform

int EVP_CipherInit_ov(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *type, uint8_t *key, uint8_t *iv, int enc)
{
    return EVP_CipherInit_ex(ctx, type, nullptr, key, iv, enc);
}

int EVP_CipherUpdate_ov(EVP_CIPHER_CTX *ctx, uint8_t *out, int *outl, uint8_t *in, int inl)
{
    return EVP_CipherUpdate(ctx, out, outl, in, inl);
}

// Debug dumps are built only when verbosity 9 is on.
static void dump_hex(const char *label, const uint8_t *data, int len, int max)
{
    // The dump goes no further than max bytes, so a large packet does not flood the log.
    if (!check_debug_level(LOGF_DEBUG9))
        return;
    struct gc_arena gc = gc_new();
    msg(LOGF_DEBUG9, "%s: %s", label, format_hex(data, min_int(len, max), 0, &gc));
    gc_free(&gc);
}

// Adds the packet id, encrypts into work, puts the IV in front and finally the HMAC in front of
// everything. A CBC packet thus becomes HMAC, IV, then the encrypted packet id and payload. work
// is a copy of the caller's descriptor but shares its storage. After encryption buf points into
// that storage, so the workspace must stay untouched until the packet has been used.
void corvane_encrypt(struct buffer *buf, struct buffer work, const struct crypto_options *opt,
                     const struct frame *frame)
{
    // An empty packet, such as one already dropped by setting its length to 0, and a connection
    // without keys both pass through unchanged.
    if (buf->len <= 0 || !opt->key_ctx_bi)
        return;
    const struct key_ctx *ctx = &opt->key_ctx_bi->encrypt;

    if (ctx->cipher) {
        uint8_t iv_buf[CRYPTO_MAX_IV_LENGTH];
        const int iv_size = ctx->cipher_iv_size;
        const int mode = ctx->cipher_mode;
        int outlen;

        if (mode == EVP_CIPH_CBC_MODE) {
            // Without CRYPTO_FLAG_USE_IV the IV stays all zero and is not sent; corvane_decrypt
            // starts from the same zeros, so both ends must agree on the flag.
            memset(iv_buf, 0, sizeof(iv_buf));
            if (opt->flags & CRYPTO_FLAG_USE_IV)
                prng_bytes(iv_buf, iv_size);
            if (opt->packet_id) {
                struct packet_id_net pin;
                const bool long_form = (opt->flags & CRYPTO_FLAG_PID_LONG_FORM) != 0;
                packet_id_alloc_outgoing(&opt->packet_id->send, &pin, long_form);
                // The id goes in front of the payload before encryption, so it is encrypted with
                // it and covered by the HMAC as well.
                ASSERT(packet_id_write(&pin, buf, long_form, true));
            }
        } else if (mode == EVP_CIPH_CFB_MODE || mode == EVP_CIPH_OFB_MODE) {
            ASSERT(opt->flags & CRYPTO_FLAG_USE_IV);
            ASSERT(opt->packet_id);
            struct packet_id_net pin;
            packet_id_alloc_outgoing(&opt->packet_id->send, &pin, true);
            // The packet id is written to the start of the IV and the rest stays zero, so a new id
            // gives a new IV. That matters in these modes: in OFB, repeating an IV under the same
            // key repeats the key stream.
            memset(iv_buf, 0, (size_t)iv_size);
            // This descriptor wraps iv_buf as an empty buffer, so packet_id_write can append to
            // it; the payload itself carries no packet id here.
            struct buffer b;
            b.capacity = iv_size;
            b.offset = 0;
            b.len = 0;
            b.data = iv_buf;
            ASSERT(packet_id_write(&pin, &b, true, false));
        } else {
            ASSERT(0);
        }

        // The output starts behind some free space, which the IV and the HMAC fill from the back
        // further down. Without this headroom the prepends would fail.
        ASSERT(buf_init(&work, frame_headroom(frame, 0)));
        if (opt->flags & CRYPTO_FLAG_USE_IV)
            dump_hex("ENCRYPT IV", iv_buf, iv_size, iv_size);
        dump_hex("ENCRYPT FROM", BPTR(buf), BLEN(buf), 80);

        // Only the IV is set. The null cipher and key keep what init_cipher loaded, so the key is
        // not set up again for each packet.
        ASSERT(EVP_CipherInit_ex(ctx->cipher, nullptr, nullptr, nullptr, iv_buf, 1));

        // Padding can add up to one block. With 16-byte blocks, 100 bytes become 112, within the
        // 116 asked for here. On failure the length 0 is the only sign to the caller, as the
        // function returns nothing.
        if (!buf_safe(&work, BLEN(buf) + ctx->cipher_block_size)) {
            msg(LOGF_CRYPT_ERRORS, "ENCRYPT: buffer size error, bc=%d bo=%d bl=%d wc=%d wo=%d wl=%d cbs=%d",
                buf->capacity, buf->offset, buf->len, work.capacity, work.offset, work.len,
                ctx->cipher_block_size);
            ERR_clear_error();
            buf->len = 0;
            return;
        }
        ASSERT(EVP_CipherUpdate(ctx->cipher, BEND(&work), &outlen, BPTR(buf), BLEN(buf)));
        ASSERT(buf_inc_len(&work, outlen));
        ASSERT(EVP_CipherFinal_ex(ctx->cipher, BEND(&work), &outlen));
        // CBC padding makes the last step write one full block, which is as long as the IV: of 100
        // bytes, the update step writes 96 and the final step 16. CFB and OFB do not pad, so
        // nothing is left to write.
        if (mode == EVP_CIPH_CBC_MODE)
            ASSERT(outlen == iv_size);
        else
            ASSERT(outlen == 0);
        ASSERT(buf_inc_len(&work, outlen));

        if (opt->flags & CRYPTO_FLAG_USE_IV)
            ASSERT(buf_write_prepend(&work, iv_buf, iv_size));
        dump_hex("ENCRYPT TO", BPTR(&work), BLEN(&work), 80);
    } else {
        if (opt->packet_id) {
            struct packet_id_net pin;
            const bool long_form = (opt->flags & CRYPTO_FLAG_PID_LONG_FORM) != 0;
            packet_id_alloc_outgoing(&opt->packet_id->send, &pin, long_form);
            ASSERT(packet_id_write(&pin, buf, long_form, true));
        }
        // Without a cipher the packet stays in its own storage, so the HMAC below is put into the
        // headroom of buf itself, not of the workspace.
        work = *buf;
    }

    if (ctx->hmac) {
        size_t hmac_len = 0;
        // A null key restarts the computation with the key loaded by init_hmac.
        ASSERT(EVP_MAC_init(ctx->hmac, nullptr, 0, nullptr));
        ASSERT(EVP_MAC_update(ctx->hmac, BPTR(&work), (size_t)BLEN(&work)));
        // The space is taken only after the packet has been fed to the HMAC, because the prepend
        // moves the start of work; done earlier, the empty HMAC field would be included in the
        // sum.
        uint8_t *output = buf_prepend(&work, ctx->hmac_size);
        ASSERT(output);
        ASSERT(EVP_MAC_final(ctx->hmac, output, &hmac_len, (size_t)ctx->hmac_size));
        ASSERT((int)hmac_len == ctx->hmac_size);
    }

    *buf = work;
}

// Returns false so that callers can leave with it in one statement. The length 0 marks the packet
// as dropped even for a caller that ignores the result.
static bool decrypt_error(struct buffer *buf, const char *text)
{
    msg(LOGF_CRYPT_ERRORS, "%s: %s", DECRYPT_ERROR_PREFIX, text);
    // The library keeps errors in a queue for each thread. An entry left behind could later be
    // taken for the failure of an unrelated TLS call.
    ERR_clear_error();
    buf->len = 0;
    return false;
}

// Undoes corvane_encrypt from the outside in: HMAC, IV, decryption, packet id, then the replay
// test. Empty packets and connections without keys return true unchanged. With a cipher, buf ends
// up pointing into the workspace, so that storage must outlast the use of the packet.
bool corvane_decrypt(struct buffer *buf, struct buffer work, const struct crypto_options *opt,
                     const struct frame *frame)
{
    if (buf->len <= 0 || !opt->key_ctx_bi)
        return true;
    const struct key_ctx *ctx = &opt->key_ctx_bi->decrypt;
    struct packet_id_net pin;
    bool have_pin = false;

    if (ctx->hmac) {
        uint8_t local_hmac[EVP_MAX_MD_SIZE];
        size_t hmac_len = 0;
        const int hmac_size = ctx->hmac_size;
        ASSERT(EVP_MAC_init(ctx->hmac, nullptr, 0, nullptr));
        // Must come before the subtraction below: a 12-byte packet with a 20-byte HMAC would give
        // -8, which turns into a huge size_t.
        if (BLEN(buf) < hmac_size)
            return decrypt_error(buf, "missing authentication info");
        ASSERT(EVP_MAC_update(ctx->hmac, BPTR(buf) + hmac_size, (size_t)(BLEN(buf) - hmac_size)));
        ASSERT(EVP_MAC_final(ctx->hmac, local_hmac, &hmac_len, sizeof(local_hmac)));
        ASSERT((int)hmac_len == hmac_size);
        // Constant time: a timing difference would tell an attacker how much matched.
        if (CRYPTO_memcmp(local_hmac, BPTR(buf), (size_t)hmac_size))
            return decrypt_error(buf, "packet HMAC authentication failed");
        // Only the HMAC is taken off; the packet now starts at the IV or, without one, at the
        // data.
        ASSERT(buf_advance(buf, hmac_size));
    }

    if (ctx->cipher) {
        const int mode = ctx->cipher_mode;
        const int iv_size = ctx->cipher_iv_size;
        uint8_t iv_buf[CRYPTO_MAX_IV_LENGTH];
        int outlen;

        ASSERT(buf_init(&work, frame_headroom(frame, HEADROOM_DECRYPT)));
        memset(iv_buf, 0, sizeof(iv_buf));

        if (opt->flags & CRYPTO_FLAG_USE_IV) {
            // A packet shorter than the IV must stop here, or the copy would read past its end.
            if (BLEN(buf) < iv_size)
                return decrypt_error(buf, "missing IV info");
            memcpy(iv_buf, BPTR(buf), (size_t)iv_size);
            ASSERT(buf_advance(buf, iv_size));
            dump_hex("DECRYPT IV", iv_buf, iv_size, iv_size);
        }
        // Catches a packet made up of nothing but its HMAC and IV.
        if (BLEN(buf) < 1)
            return decrypt_error(buf, "missing payload");
        if (!EVP_CipherInit_ex(ctx->cipher, nullptr, nullptr, nullptr, iv_buf, 0))
            return decrypt_error(buf, "cipher init failed");
        if (!buf_safe(&work, BLEN(buf)))
            return decrypt_error(buf, "buffer overflow");
        if (!EVP_CipherUpdate(ctx->cipher, BPTR(&work), &outlen, BPTR(buf), BLEN(buf)))
            return decrypt_error(buf, "cipher update failed");
        ASSERT(buf_inc_len(&work, outlen));
        // In CBC mode this step checks the padding. It fails when the data is not a whole number
        // of blocks, and usually when the key is wrong, so it is an ordinary packet error and not
        // an ASSERT.
        if (!EVP_CipherFinal_ex(ctx->cipher, BEND(&work), &outlen))
            return decrypt_error(buf, "cipher final failed");
        ASSERT(buf_inc_len(&work, outlen));
        dump_hex("DECRYPT TO", BPTR(&work), BLEN(&work), 80);

        if (mode == EVP_CIPH_CBC_MODE) {
            if (opt->packet_id) {
                // The id stands at the front of the decrypted text. Reading it takes it off work,
                // which leaves the payload alone.
                if (!packet_id_read(&pin, &work, (opt->flags & CRYPTO_FLAG_PID_LONG_FORM) != 0))
                    return decrypt_error(buf, "error reading CBC packet-id");
                have_pin = true;
            }
        } else if (mode == EVP_CIPH_CFB_MODE || mode == EVP_CIPH_OFB_MODE) {
            ASSERT(opt->flags & CRYPTO_FLAG_USE_IV);
            ASSERT(opt->packet_id);
            struct buffer b;
            // The same wrapper as in corvane_encrypt, but full instead of empty: the id is read
            // from the copy of the received IV, in the long form used by the sender.
            b.capacity = iv_size;
            b.offset = 0;
            b.len = iv_size;
            b.data = iv_buf;
            if (!packet_id_read(&pin, &b, true))
                return decrypt_error(buf, "error reading CFB/OFB packet-id");
            have_pin = true;
        } else {
            ASSERT(0);
        }
    } else {
        work = *buf;
        if (opt->packet_id) {
            if (!packet_id_read(&pin, &work, (opt->flags & CRYPTO_FLAG_PID_LONG_FORM) != 0))
                return decrypt_error(buf, "error reading packet-id");
            // With CRYPTO_FLAG_SKIP_REPLAY_TEST the id is still read, because it must come off the
            // payload; only the test is left out. The branches with a cipher do not look at this
            // flag.
            have_pin = !(opt->flags & CRYPTO_FLAG_SKIP_REPLAY_TEST);
        }
    }

    // This runs after the HMAC check, so with an HMAC in use a packet that fails it never reaches
    // the replay state.
    if (have_pin) {
        packet_id_reap_test(&opt->packet_id->rec);
        if (!packet_id_test(&opt->packet_id->rec, &pin)) {
            if (!(opt->flags & CRYPTO_FLAG_MUTE_REPLAY_WARNINGS) && check_debug_level(LOGF_REPLAY_ERRORS)) {
                struct gc_arena gc = gc_new();
                msg(LOGF_REPLAY_ERRORS,
                    "%s: bad packet ID (may be a replay): %s -- see the man page entry for --no-replay and "
                    "--replay-window for more info or silence this warning with --mute-replay-warnings",
                    DECRYPT_ERROR_PREFIX, packet_id_net_print(&pin, true, &gc));
                gc_free(&gc);
            }
            ERR_clear_error();
            buf->len = 0;
            return false;
        }
        // The id is recorded only once the packet has passed. Recorded before the test, it would
        // make the packet look like a repeat of itself.
        packet_id_add(&opt->packet_id->rec, &pin);
        // Only ids in the long form are handed on to be kept.
        if (opt->pid_persist && (opt->flags & CRYPTO_FLAG_PID_LONG_FORM))
            packet_id_persist_save_obj(opt->pid_persist, opt->packet_id);
    }

    *buf = work;
    return true;
}

// Adds up the most that corvane_encrypt can add to a packet, with a whole block counted for
// padding. AES-256-CBC with an IV and a 20-byte HMAC needs 16 + 16 + 20 = 52 bytes, plus the
// packet id. A field added to the packet must be counted here too, or buffers sized from the frame
// become too small.
void crypto_adjust_frame_parameters(struct frame *frame, const struct key_type *kt, bool cipher_defined,
                                    bool use_iv, bool packet_id, bool packet_id_long_form)
{
    int extra = 0;
    if (packet_id)
        extra += packet_id_size(packet_id_long_form);
    if (cipher_defined && kt->cipher) {
        if (use_iv)
            extra += EVP_CIPHER_get_iv_length(kt->cipher);
        extra += EVP_CIPHER_get_block_size(kt->cipher);
    }
    extra += kt->hmac_length;
    frame_add_to_extra_frame(frame, extra);
    msg(LOGF_DEBUG7, "crypto_adjust_frame_parameters: Adjusting frame parameters for crypto by %d bytes", extra);
}

// ---------------------------------------------------------------------------
// Static key files

const char static_key_head[] = "-----BEGIN Corvane Static key V1-----";
const char static_key_foot[] = "-----END Corvane Static key V1-----";

// Without a key type both fields are filled to their maximum length, which suits a key file made
// before the cipher is known. With one, only the bytes in use are random and the rest stay zero.
void generate_key_random(struct key *key, const struct key_type *kt)
{
    int cipher_len = MAX_CIPHER_KEY_LENGTH;
    int hmac_len = MAX_HMAC_KEY_LENGTH;
    if (kt) {
        if (kt->cipher && kt->cipher_length > 0 && kt->cipher_length <= cipher_len)
            cipher_len = kt->cipher_length;
        if (kt->digest && kt->hmac_length > 0 && kt->hmac_length <= hmac_len)
            hmac_len = kt->hmac_length;
    }
    // With a key type, draws again until check_key accepts the key, so a weak or all-zero result
    // is never handed out. Without one there is nothing to check and the loop runs once.
    do {
        memset(key, 0, sizeof(*key));
        crypto_library_ready();
        // RAND_bytes returns 1 only on success. Any other result is fatal, since a partly filled
        // key must not be used.
        if (RAND_bytes(key->cipher, cipher_len) != 1 || RAND_bytes(key->hmac, hmac_len) != 1)
            msg(LOGF_FATAL | LOGF_TLSERR, "ERROR: Random number generator cannot obtain entropy for key generation");
        msg(LOGF_DEBUG7, "Cipher source entropy: %s", KEY_HIDDEN);
        msg(LOGF_DEBUG7, "HMAC source entropy: %s", KEY_HIDDEN);
        if (kt)
            fixup_key(key, kt);
    } while (kt && !check_key(key, kt));
}

// Returns the total number of key bits written. Each struct key is written out byte for byte as
// hex, so its memory layout is the file format that read_key_file_state reads back; changing the
// structure would make existing key files unreadable.
int write_key_file(int nkeys, const char *filename)
{
    struct gc_arena gc = gc_new();
    int nbits = 0;
    const int fd = open(filename, O_CREAT | O_TRUNC | O_WRONLY, S_IRUSR | S_IWUSR);
    if (fd == -1)
        msg(LOGF_FATAL | LOGF_ERRNO, "Cannot open shared secret file '%s' for write", filename);
    // An existing file keeps its mode on open: a secret must not stay readable by others.
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        msg(LOGF_FATAL | LOGF_ERRNO, "Cannot set mode 0600 on shared secret file '%s'", filename);

    struct buffer out = alloc_buf_gc(KEY_FILE_MAX_SIZE, &gc);
    struct buffer header = alloc_buf_gc(128, &gc);
    buf_printf(&out, "%s\n", static_key_head);
    for (int i = 0; i < nkeys; ++i) {
        struct key key;
        generate_key_random(&key, nullptr);
        char *fmt = format_hex_ex((const uint8_t *)&key, (int)sizeof(key), 0, 16, "\n", &gc);
        nbits += (int)sizeof(key) * 8;
        buf_printf(&out, "%s\n", fmt);
        // The hex text is as secret as the key, so both copies are wiped in each round, before the
        // next key is made.
        OPENSSL_cleanse(fmt, strlen(fmt));
        OPENSSL_cleanse(&key, sizeof(key));
    }
    buf_printf(&out, "%s\n", static_key_foot);
    // The header states the total number of bits, so it is built after the loop, yet it is written
    // first to stand at the top of the file.
    buf_printf(&header, "#\n# %d bit Corvane static key\n#\n", nbits);

    buf_write_string_file(&header, filename, fd);
    buf_write_string_file(&out, filename, fd);
    if (close(fd))
        msg(LOGF_FATAL | LOGF_ERRNO, "Close error on shared secret file %s", filename);
    // out still holds every key as text and is wiped before gc_free gives the memory back.
    OPENSSL_cleanse(out.data, (size_t)out.capacity);
    gc_free(&gc);
    return nbits;
}

// The result is 0 to 15, or -1 for a character that is not a hex digit; 'c' gives 2 + 10 = 12.
static int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Scans the text one character at a time, moving from the head line through the hex data to the
// foot line. Without KEYFILE_REQUIRED, missing key text is no error: n is 0 and the caller
// decides, as get_tls_handshake_key does. final_state, when given, tells how far the scan came.
void read_key_file_state(struct key2 *key2, const char *file, unsigned int flags, int *final_state)
{
    static const int hlen = (int)strlen(static_key_head);
    static const int flen = (int)strlen(static_key_foot);
    const int keylen = (int)sizeof(key2->keys[0]);
    const int keys_max = (int)sizeof(key2->keys);
    uint8_t readbuf[KEY_FILE_MAX_SIZE];
    const uint8_t *cp;
    int size;
    const char *name;
    const bool from_file = !(flags & KEYFILE_INLINE_TEXT);

    memset(key2, 0, sizeof(*key2));
    if (from_file) {
        name = file;
        const int fd = open(file, O_RDONLY);
        if (fd == -1)
            msg(LOGF_FATAL | LOGF_ERRNO, "Cannot open file key file '%s'", file);
        size = (int)read(fd, readbuf, sizeof(readbuf));
        if (size < 0)
            msg(LOGF_FATAL | LOGF_ERRNO, "Read error on key file ('%s')", file);
        // A full buffer cannot be told from a longer file that was cut, so it is refused; the
        // largest file accepted is one byte smaller than the buffer.
        if (size == (int)sizeof(readbuf))
            msg(LOGF_FATAL, "Key file ('%s') can be a maximum of %d bytes", file, (int)sizeof(readbuf));
        close(fd);
        cp = readbuf;
    } else {
        name = INLINE_FILE_TAG;
        cp = (const uint8_t *)file;
        size = (int)strlen(file) + 1;  // the terminating NUL is scanned as well
    }

    uint8_t *out = (uint8_t *)key2->keys;
    int count = 0;
    int state = KEYFILE_SEEK_HEAD;
    int line_num = 1;
    int line_index = 0;
    // Counts the characters of the current line that agree with the head or foot text at the same
    // position. It reaches the full length only if the line begins with the whole text; one
    // leading space shifts every position and spoils the match.
    int match = 0;
    int hex_pending = -1;

    for (int i = 0; i < size; ++i) {
        const int c = cp[i];
        // Newlines are handled before the states are looked at, so empty lines change nothing.
        // hex_pending is kept on purpose of the scan: the two digits of one byte may stand on
        // different lines.
        if (c == '\n') {
            ++line_num;
            line_index = 0;
            match = 0;
            continue;
        }
        // The change to data waits for the first character of a later line, so the remainder of
        // the head line is ignored. A '-' at the start of a line opens the foot; anywhere else
        // among the data it is a fatal non-hex character.
        if (line_index == 0) {
            if (state == KEYFILE_HEAD_SEEN)
                state = KEYFILE_DATA;
            if ((state == KEYFILE_DATA || state == KEYFILE_DATA_FULL) && c == '-')
                state = KEYFILE_FOOT;
        }
        if (state == KEYFILE_SEEK_HEAD) {
            if (line_index < hlen && c == static_key_head[line_index]) {
                if (++match == hlen)
                    state = KEYFILE_HEAD_SEEN;
            }
        } else if (state == KEYFILE_FOOT) {
            if (line_index < flen && c == static_key_foot[line_index]) {
                if (++match == flen)
                    state = KEYFILE_DONE;
            }
        } else if (state == KEYFILE_DATA) {
            const int h = hex_value(c);
            if (h >= 0) {
                if (hex_pending < 0) {
                    hex_pending = h;
                } else {
                    // Two digits make one byte, high half first: '3' waits in hex_pending, then
                    // 'f' gives 0x3 << 4 | 0xf = 0x3f.
                    out[count++] = (uint8_t)(hex_pending << 4 | h);
                    hex_pending = -1;
                    // Keeps out from being written past the keys array. Further text is then
                    // ignored until a line starts with '-'.
                    if (count == keys_max)
                        state = KEYFILE_DATA_FULL;
                }
            } else if (!isspace(c)) {
                if (isprint(c))
                    msg(LOGF_FATAL,
                        "Non-Hex character ('%c') found at line %d in key file '%s' (%d/%d/%d bytes "
                        "found/min/max)",
                        c, line_num, name, count, keylen, keys_max);
                else
                    msg(LOGF_FATAL,
                        "Non-Hex, unprintable character (0x%02x) found at line %d in key file '%s' (%d/%d/%d "
                        "bytes found/min/max)",
                        c, line_num, name, count, keylen, keys_max);
            }
        }
        ++line_index;
    }

    // The integer division leaves out an unfinished key: enough bytes for one and a half keys give
    // n = 1.
    key2->n = count / keylen;
    ASSERT(key2->n >= 0 && key2->n <= 2);
    if (final_state)
        *final_state = state;

    // Key data without the complete foot line is refused as well, because the text may have been
    // cut off.
    if (flags & KEYFILE_REQUIRED) {
        if (key2->n == 0)
            msg(LOGF_FATAL,
                "Insufficient key material or header text not found in file '%s' (%d/%d/%d bytes found/min/max)",
                name, count, keylen, keys_max);
        if (state != KEYFILE_DONE)
            msg(LOGF_FATAL, "Footer text not found in file '%s' (%d/%d/%d bytes found/min/max)", name, count,
                keylen, keys_max);
    }
    if (from_file)
        OPENSSL_cleanse(readbuf, sizeof(readbuf));
    if (key2->n > 0)
        warn_if_group_others_accessible(name);
}

void read_key_file(struct key2 *key2, const char *file, unsigned int flags)
{
    read_key_file_state(key2, file, flags, nullptr);
}

// The digest of the entire file serves as the key. Line ends count too, so both ends need files
// that are the same byte for byte. Returns the digest's size; output beyond it is zero.
int read_passphrase_hash(const char *passphrase_file, const EVP_MD *digest, uint8_t *output, int len)
{
    const int md_size = EVP_MD_get_size(digest);
    ASSERT(len >= md_size);
    memset(output, 0, (size_t)len);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    check_malloc_return(md);
    ASSERT(EVP_DigestInit_ex(md, digest, nullptr));

    const int fd = open(passphrase_file, O_RDONLY);
    if (fd == -1)
        msg(LOGF_FATAL | LOGF_ERRNO, "Cannot open passphrase file: '%s'", passphrase_file);
    int total = 0;
    for (;;) {
        uint8_t chunk[64];
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n == 0)
            break;
        if (n < 0)
            msg(LOGF_FATAL | LOGF_ERRNO, "Read error on passphrase file: '%s'", passphrase_file);
        ASSERT(EVP_DigestUpdate(md, chunk, (size_t)n));
        total += (int)n;
        OPENSSL_cleanse(chunk, sizeof(chunk));
    }
    close(fd);
    warn_if_group_others_accessible(passphrase_file);

    // The limit applies to the bytes read, so a trailing newline counts towards the eight.
    if (total < 8)
        msg(LOGF_FATAL, "Passphrase file '%s' is too small (must have at least %d characters)", passphrase_file, 8);
    unsigned int out_len = 0;
    ASSERT(EVP_DigestFinal_ex(md, output, &out_len));
    EVP_MD_CTX_free(md);
    return md_size;
}

// Sets up contexts that only authenticate. Inline text must hold two static keys, while a file
// with fewer is hashed as a passphrase. With no file or no HMAC, ctx is cleared, and the packet
// functions then find neither a cipher nor an HMAC to apply.
void get_tls_handshake_key(const struct key_type *key_type, struct key_ctx_bi *ctx, const char *passphrase_file,
                           int key_direction, unsigned int flags)
{
    if (!passphrase_file || !key_type->hmac_length) {
        *ctx = key_ctx_bi{};
        return;
    }
    struct key2 key2;
    struct key_direction_state kds;
    // The cipher is taken out of a local copy, so init_key_ctx creates no cipher context and the
    // caller's key type keeps its own.
    struct key_type kt = *key_type;
    kt.cipher = nullptr;
    kt.cipher_length = 0;

    if (flags & HANDSHAKE_KEY_INLINE) {
        read_key_file(&key2, passphrase_file, KEYFILE_INLINE_TEXT | KEYFILE_REQUIRED);
        if (key2.n == 2)
            msg(LOGF_INFO, "Control Channel Authentication: tls-auth using INLINE static key file");
        else
            msg(LOGF_FATAL, "INLINE tls-auth file lacks the requisite 2 keys");
    } else {
        // Without KEYFILE_REQUIRED a plain passphrase file comes back with n = 0 instead of ending
        // the program. The size limit on key files still holds, because this read comes first.
        read_key_file(&key2, passphrase_file, 0);
        if (key2.n == 2) {
            msg(LOGF_INFO, "Control Channel Authentication: using '%s' as a Corvane static key file",
                passphrase_file);
        } else {
            // Removes whatever the first attempt left, such as a single key, before the hash is
            // stored in the same place.
            OPENSSL_cleanse(&key2, sizeof(key2));
            const int hash_size = read_passphrase_hash(passphrase_file, kt.digest, key2.keys[0].hmac,
                                                       MAX_HMAC_KEY_LENGTH);
            ASSERT(hash_size == kt.hmac_length);
            key2.n = 1;
            msg(LOGF_INFO, "Control Channel Authentication: using '%s' as a free-form passphrase file",
                passphrase_file);
        }
    }

    key_direction_state_init(&kds, key_direction);
    // A passphrase yields one key, so it works only without a key direction; a direction of 0 or 1
    // needs two keys and stops here.
    must_have_n_keys(passphrase_file, "tls-auth", &key2, kds.need_keys);
    init_key_ctx(&ctx->encrypt, &key2.keys[kds.out_key], &kt, 1, "Outgoing Control Channel Authentication");
    init_key_ctx(&ctx->decrypt, &key2.keys[kds.in_key], &kt, 0, "Incoming Control Channel Authentication");
    // The contexts have taken the keys in, so the copy on the stack is wiped.
    OPENSSL_cleanse(&key2, sizeof(key2));
}

void key2_print(const struct key2 *k, const struct key_type *kt, const char *prefix0, const char *prefix1)
{
    (void)kt;
    // Both keys are named in the log, so a set with only one is a programming error here. The
    // lines show labels and no key bytes.
    ASSERT(k->n == 2);
    msg(LOGF_DEBUG7, "%s (cipher): %s", prefix0, KEY_HIDDEN);
    msg(LOGF_DEBUG7, "%s (hmac): %s", prefix0, KEY_HIDDEN);
    msg(LOGF_DEBUG7, "%s (cipher): %s", prefix1, KEY_HIDDEN);
    msg(LOGF_DEBUG7, "%s (hmac): %s", prefix1, KEY_HIDDEN);
}

// ---------------------------------------------------------------------------
// Self-test

void test_crypto(const struct crypto_options *co, struct frame *frame)
{
    // Sends random packets of each length from 1 up to the tunnel MTU through corvane_encrypt and
    // straight back through corvane_decrypt. The decrypt key in co must therefore match its
    // encrypt key, unlike in a normal two-key set-up.
    struct gc_arena gc = gc_new();
    const int tun_mtu = frame_tun_mtu_size(frame);
    struct buffer src = alloc_buf_gc((size_t)tun_mtu, &gc);
    struct buffer work = alloc_buf_gc((size_t)frame_buf_size(frame), &gc);
    struct buffer encrypt_workspace = alloc_buf_gc((size_t)frame_buf_size(frame), &gc);
    struct buffer decrypt_workspace = alloc_buf_gc((size_t)frame_buf_size(frame), &gc);
    ASSERT(buf_init(&work, frame_headroom(frame, 0)));

    msg(LOGF_INFO, "Entering Corvane crypto self-test mode.");
    for (int i = 1; i <= tun_mtu; ++i) {
        update_time();
        msg(LOGF_INFO, "TESTING ENCRYPT/DECRYPT of packet length=%d", i);
        ASSERT(RAND_bytes(BPTR(&src), i) == 1);
        src.len = i;

        // Copies only the descriptor, so each round starts again with an empty buffer and full
        // headroom, whatever the last round did to buf.
        struct buffer buf = work;
        ASSERT(buf_write(&buf, BPTR(&src), i));
        corvane_encrypt(&buf, encrypt_workspace, co, frame);
        // The result need not be looked at: a failed decryption sets the length to 0, which the
        // comparison below reports, since i is at least 1.
        corvane_decrypt(&buf, decrypt_workspace, co, frame);

        if (buf.len != src.len)
            msg(LOGF_FATAL, "SELF TEST FAILED, src.len=%d buf.len=%d", src.len, buf.len);
        for (int j = 0; j < i; ++j) {
            const uint8_t in = *(BPTR(&src) + j);
            const uint8_t out = *(BPTR(&buf) + j);
            if (in != out)
                msg(LOGF_FATAL, "SELF TEST FAILED, pos=%d in=%d out=%d", j, in, out);
        }
    }
    msg(LOGF_INFO, "Corvane crypto self-test mode SUCCEEDED.");
    gc_free(&gc);
}
