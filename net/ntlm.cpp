// NTLM messages for proxy authentication. Every multi-byte field is written
// and read little-endian byte by byte, so the host's byte order never shows.
// The challenge comes from the proxy: every field read from it is checked
// against the bytes actually decoded.
#include "net/ntlm.h"

#include "core/base64.h"
#include "core/otime.h"
#include "crypto/crypto_backend.h"
#include "net/proxy.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

// Builds the two messages a client sends in an NTLM proxy login. ntlm_phase_1 returns a fixed
// text; ntlm_phase_3 hashes the password with MD4, decodes the proxy's challenge and proves
// knowledge of the hash, by HMAC-MD5 for NTLMv2 and by three DES blocks otherwise. The answer is
// laid out in one fixed buffer, a 64-byte header followed by data that add_security_buffer
// appends. Each way out of ntlm_phase_3 passes its cleanup label, which wipes the hash and the
// response.
static constexpr int NTLM_NAME_MAX = 127;       // user name and domain, each
// Decoded challenge area: room for the longest token a proxy header line holds.
static constexpr int NTLM_PHASE2_MAX = (NTLM_PHASE2_TOKEN_MAX + 3) / 4 * 3;
// With the 32 fixed bytes of the blob this fills NTLM_BLOB_MAX exactly: 96 + 32 = 128. Raising it
// means raising that and NTLM_PHASE3_MAX as well.
static constexpr int NTLM_TARGET_INFO_MAX = 96; // copied into the v2 blob
static constexpr int NTLM_BLOB_MAX = 128;
// Holds the largest message: 64 header bytes, a response of 16 + 128 and two names of 127 make
// 462. add_security_buffer relies on this sum.
static constexpr int NTLM_PHASE3_MAX = 464;
static constexpr uint32_t NTLM_FLAGS = 0x00000202;  // negotiate OEM, negotiate NTLM
static constexpr uint32_t NTLM_NEGOTIATE_TARGET_INFO = 0x00800000;

static void put_le16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

static unsigned get_le16(const uint8_t *p) { return p[0] | (unsigned)p[1] << 8; }

static uint32_t get_le32(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The lowest bit of each byte is replaced: 0x80 has one bit set and stays 0x80, while 0x00 becomes
// 0x01.
static void set_odd_parity(unsigned char *key)
{
    for (int i = 0; i < 8; ++i) {
        unsigned char b = key[i] & 0xfe;
        int ones = __builtin_popcount(b);
        key[i] = (unsigned char)(b | ((ones & 1) ? 0 : 1));
    }
}

void create_des_keys(const unsigned char *hash, unsigned char *key)
{
    key[0] = hash[0];
    // Each key byte takes the next seven hash bits at its top, across byte boundaries, and leaves
    // its lowest bit to set_odd_parity. A hash starting 01 00 gives 01 80: the last bit of the
    // first byte reappears at the top of the second.
    for (int i = 1; i <= 6; ++i)
        key[i] = (unsigned char)((hash[i - 1] << (8 - i)) | (hash[i] >> i));
    key[7] = (unsigned char)(hash[6] << 1);
    set_odd_parity(key);
}

// dst needs 2 * strlen(src) + 2 bytes; an empty src still writes the two bytes of the terminating
// unit.
int unicodize(char *dst, const char *src)
{
    int i = 0;
    do {
        dst[i++] = *src;
        dst[i++] = 0;
    } while (*src++);
    return i;
}

static void my_strupr(char *str)
{
    for (; *str; ++str)
        if (*str >= 'a' && *str <= 'z')
            *str = (char)(*str - 'a' + 'A');
}

// The primitives report failure instead of ending the process: a proxy
// dialogue that cannot be completed ends like any other failed dialogue.
static bool gen_md4_hash(const uint8_t *data, int data_len, uint8_t *result)
{
    const EVP_MD *md4 = md_fetch("MD4");
    unsigned int len = 0;
    if (!md4 || !EVP_Digest(data, (size_t)data_len, result, &len, md4, nullptr) || len != 16) {
        msg(LOGF_LINK_ERRORS | LOGF_TLSERR, "NTLM: MD4 failed");
        return false;
    }
    return true;
}

static bool gen_hmac_md5(const uint8_t *data, int data_len, const uint8_t *key, int key_len, uint8_t *result)
{
    unsigned int len = 0;
    if (!HMAC(EVP_md5(), key, key_len, data, (size_t)data_len, result, &len) || len != 16) {
        msg(LOGF_LINK_ERRORS | LOGF_TLSERR, "NTLM: HMAC-MD5 failed");
        return false;
    }
    return true;
}

// One block with padding off and no final call, so exactly eight bytes reach out. When the fetch
// fails ctx stays null, which stops the chain at its first test and which EVP_CIPHER_CTX_free
// accepts.
static bool des_ecb_encrypt_block(const uint8_t *key, const uint8_t *in, uint8_t *out)
{
    const EVP_CIPHER *des = cipher_fetch("DES-ECB");
    EVP_CIPHER_CTX *ctx = des ? EVP_CIPHER_CTX_new() : nullptr;
    int outl = 0;
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, des, nullptr, key, nullptr) && EVP_CIPHER_CTX_set_padding(ctx, 0)
                    && EVP_EncryptUpdate(ctx, out, &outl, in, 8) && outl == 8;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        msg(LOGF_LINK_ERRORS | LOGF_TLSERR, "NTLM: DES failed");
    return ok;
}

const char *ntlm_missing_algorithms(const struct http_proxy_info *p)
{
    const bool md4 = md_fetch("MD4") != nullptr;
    // NTLMv2 uses HMAC-MD5 in place of DES, so a library without DES still serves it.
    const bool des = p->auth_method == PROXY_AUTH_NTLM2 || cipher_fetch("DES-ECB") != nullptr;
    ERR_clear_error();  // a failed fetch leaves its reasons queued
    if (!md4 && !des)
        return "MD4 and DES";
    if (!md4)
        return "MD4";
    if (!des)
        return "DES";
    return nullptr;
}

// Tenths of microseconds since 1601-01-01, little-endian.
static void gen_timestamp(uint8_t *timestamp)
{
    // now counts seconds since 1970; the added constant is the span from 1601 to 1970 in the same
    // 100-nanosecond units.
    const uint64_t t = (uint64_t)now * 10000000ULL + 116444736000000000ULL;
    for (int i = 0; i < 8; ++i)
        timestamp[i] = (uint8_t)(t >> (8 * i));
}

static void gen_nonce(uint8_t *nonce)
{
    for (int i = 0; i < 8; ++i)
        nonce[i] = (uint8_t)get_random();
}

// Writes one security buffer header at phase3[sb_offset] and appends its data
// at *msg_bufpos.
static void add_security_buffer(int sb_offset, const void *data, int length, uint8_t *msg_buf, int *msg_bufpos)
{
    // The length is written twice, as used and as allocated size, then the data's offset from the
    // message start. An empty buffer gets length 0 and the current end as its offset.
    put_le16(msg_buf + sb_offset, (unsigned)length);
    put_le16(msg_buf + sb_offset + 2, (unsigned)length);
    put_le32(msg_buf + sb_offset + 4, (uint32_t)*msg_bufpos);
    memcpy(msg_buf + *msg_bufpos, data, (size_t)length);
    *msg_bufpos += length;
}

const char *ntlm_phase_1(const struct http_proxy_info *p, struct gc_arena *gc)
{
    (void)p;
    return string_alloc("TlRMTVNTUAABAAAAAgIAAA==", gc);
}

const char *ntlm_phase_3(const struct http_proxy_info *p, const char *phase_2, struct gc_arena *gc)
{
    char username[NTLM_NAME_MAX + 1];
    char userdomain[NTLM_NAME_MAX + 1];
    uint8_t md4_hash[21];
    uint8_t challenge[8];
    uint8_t phase2[NTLM_PHASE2_MAX];
    uint8_t phase3[NTLM_PHASE3_MAX];
    uint8_t nt_response[16 + NTLM_BLOB_MAX];
    int nt_response_len = 0;
    int phase2_len = 0;
    const char *ret = nullptr;

    memset(username, 0, sizeof(username));
    memset(userdomain, 0, sizeof(userdomain));
    memset(phase2, 0, sizeof(phase2));
    memset(phase3, 0, sizeof(phase3));
    memset(nt_response, 0, sizeof(nt_response));

    // DOMAIN\user, or a bare user name with an empty domain.
    const char *sep = strchr(p->up.username, '\\');
    if (sep) {
        size_t dlen = (size_t)(sep - p->up.username);
        if (dlen > NTLM_NAME_MAX)
            dlen = NTLM_NAME_MAX;
        // userdomain was zeroed, so a copy of at most 127 bytes ends in a terminator.
        memcpy(userdomain, p->up.username, dlen);
        strncpynt(username, sep + 1, sizeof(username));
    } else {
        strncpynt(username, p->up.username, sizeof(username));
    }

    {
        const int plen = (int)strlen(p->up.password);
        char *pwbuf = (char *)malloc((size_t)plen * 2 + 2);
        check_malloc_return(pwbuf);
        const int ulen = unicodize(pwbuf, p->up.password);
        // ulen counts the terminating unit, which is no part of the hash input: a three-letter
        // password gives 8 bytes, of which 6 are hashed.
        const bool hashed = gen_md4_hash((const uint8_t *)pwbuf, ulen - 2, md4_hash);
        OPENSSL_cleanse(pwbuf, (size_t)plen * 2 + 2);
        free(pwbuf);
        if (!hashed)
            goto cleanup;
        // Five zeros stretch the 16-byte hash to the 21 bytes that the DES branch reads as three
        // groups of seven.
        memset(md4_hash + 16, 0, 5);
    }

    // The token is text from the proxy: decode within the area, nothing beyond.
    // Nothing decoded from a token means it was not Base64 at all.
    phase2_len = base64_decode(phase_2, phase2, (int)sizeof(phase2));
    if (phase2_len <= 0)
        goto cleanup;
    memcpy(challenge, phase2 + 24, 8);  // bytes the proxy left out read as zero

    if (p->auth_method == PROXY_AUTH_NTLM2) {
        char userdomain_u[2 * (2 * NTLM_NAME_MAX + 1) + 2];
        char identity[2 * NTLM_NAME_MAX + 1];
        uint8_t ntlmv2_hash[16];
        uint8_t ntlmv2_blob[NTLM_BLOB_MAX];
        uint8_t hmac_input[8 + NTLM_BLOB_MAX];
        int tib_len = 0;

        strncpynt(identity, username, sizeof(identity));
        // Done before the domain is appended, so the domain keeps its letter case in the hashed
        // text.
        my_strupr(identity);
        if (strlen(username) + strlen(userdomain) < 128)
            strcat(identity, userdomain);
        else
            msg(LOGF_INFO, "Warning: Username or domain too long");
        const int id_len = unicodize(userdomain_u, identity);
        if (!gen_hmac_md5((const uint8_t *)userdomain_u, id_len - 2, md4_hash, 16, ntlmv2_hash))
            goto cleanup;

        memset(ntlmv2_blob, 0, sizeof(ntlmv2_blob));
        ntlmv2_blob[0] = 1;
        ntlmv2_blob[1] = 1;
        gen_timestamp(ntlmv2_blob + 8);
        gen_nonce(ntlmv2_blob + 16);

        if (get_le32(phase2 + 20) & NTLM_NEGOTIATE_TARGET_INFO) {
            // The offset is compared with the decoded length before anything is subtracted, so the
            // unsigned difference cannot wrap. With 100 decoded bytes, offset 80 and length 40,
            // the copy is cut to 20; an offset of 100 or more copies nothing.
            const unsigned tib_offset = get_le32(phase2 + 44);
            tib_len = (int)get_le16(phase2 + 40);
            if (tib_len > NTLM_TARGET_INFO_MAX)
                tib_len = NTLM_TARGET_INFO_MAX;
            // The proxy names where its target information lies; what reaches
            // past the decoded message is cut off.
            if (tib_offset >= (unsigned)phase2_len)
                tib_len = 0;
            else if ((unsigned)tib_len > (unsigned)phase2_len - tib_offset)
                tib_len = (int)((unsigned)phase2_len - tib_offset);
            if (tib_len > 0)
                memcpy(ntlmv2_blob + 28, phase2 + tib_offset, (size_t)tib_len);
        }
        // 28 bytes before the target information and 4 zero bytes after it.
        const int blob_len = tib_len + 32;

        // The proof covers the challenge followed by the blob. The same blob is sent behind the
        // proof, since the receiver needs it to compute the proof again.
        memcpy(hmac_input, challenge, 8);
        memcpy(hmac_input + 8, ntlmv2_blob, (size_t)blob_len);
        const bool proved = gen_hmac_md5(hmac_input, 8 + blob_len, ntlmv2_hash, 16, nt_response);
        OPENSSL_cleanse(ntlmv2_hash, sizeof(ntlmv2_hash));
        if (!proved)
            goto cleanup;
        memcpy(nt_response + 16, ntlmv2_blob, (size_t)blob_len);
        nt_response_len = 16 + blob_len;
    } else {
        for (int i = 0; i < 3; ++i) {
            uint8_t key[8];
            // The groups start at 0, 7 and 14; the third holds the last two hash bytes and the
            // five zeros. Each key encrypts the same challenge, which gives 3 * 8 = 24 bytes.
            create_des_keys(md4_hash + 7 * i, key);
            const bool encrypted = des_ecb_encrypt_block(key, challenge, nt_response + 8 * i);
            OPENSSL_cleanse(key, sizeof(key));
            if (!encrypted)
                goto cleanup;
        }
        nt_response_len = 24;
    }

    {
        memcpy(phase3, "NTLMSSP", 8);
        put_le32(phase3 + 8, 3);
        // Data starts behind the header: 12 bytes of signature and type, six buffer headers of 8
        // and 4 flag bytes make 64. The enclosing braces are needed, as C++ rejects the earlier
        // jumps to cleanup if they pass an initialised local still in scope there.
        int pos = 64;
        add_security_buffer(20, nt_response, nt_response_len, phase3, &pos);
        add_security_buffer(36, username, (int)strlen(username), phase3, &pos);
        add_security_buffer(28, userdomain, (int)strlen(userdomain), phase3, &pos);
        add_security_buffer(12, "", 0, phase3, &pos);  // LM response
        add_security_buffer(44, "", 0, phase3, &pos);  // workstation
        add_security_buffer(52, "", 0, phase3, &pos);  // encrypted key
        put_le32(phase3 + 60, NTLM_FLAGS);
        ret = make_base64_string2(phase3, pos, gc);
    }

cleanup:
    OPENSSL_cleanse(md4_hash, sizeof(md4_hash));
    OPENSSL_cleanse(nt_response, sizeof(nt_response));
    return ret;
}
