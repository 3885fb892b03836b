// HTTP Digest computations over the crypto layer's MD5.
#include "net/httpdigest.h"

#include "crypto/crypto_backend.h"

#include <openssl/crypto.h>
#include <strings.h>

void CvtHex(const HASH Bin, HASHHEX Hex)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < HASHLEN; i++) {
        // The high nibble goes first, so a byte 0x3f becomes '3' then 'f'.
        Hex[i * 2] = digits[(Bin[i] >> 4) & 0xf];
        Hex[i * 2 + 1] = digits[Bin[i] & 0xf];
    }
    Hex[HASHHEXLEN] = '\0';
}

// Hashes the text without its terminating NUL; text must not be null, since strlen reads it.
static void md5_add(struct md5_state *s, const char *text)
{
    md5_state_update(s, (void *)text, strlen(text));
}

static void md5_colon(struct md5_state *s) { md5_add(s, ":"); }

void DigestCalcHA1(const char *pszAlg, const char *pszUserName, const char *pszRealm, const char *pszPassword,
                   const char *pszNonce, const char *pszCNonce, HASHHEX SessionKey)
{
    struct md5_state s;
    struct md5_digest ha1;

    md5_state_init(&s);
    md5_add(&s, pszUserName);
    md5_colon(&s);
    md5_add(&s, pszRealm);
    md5_colon(&s);
    md5_add(&s, pszPassword);
    md5_state_final(&s, &ha1);

    // A null pszAlg means plain MD5. The nonce and client nonce are read only in this branch.
    if (pszAlg && strcasecmp(pszAlg, "md5-sess") == 0) {
        md5_state_init(&s);
        // The first digest goes in as its 16 raw bytes, not as hex. The second result then
        // overwrites ha1, so the conversion below serves both algorithms.
        md5_state_update(&s, ha1.digest, HASHLEN);
        md5_colon(&s);
        md5_add(&s, pszNonce);
        md5_colon(&s);
        md5_add(&s, pszCNonce);
        md5_state_final(&s, &ha1);
    }
    CvtHex(ha1.digest, SessionKey);
    // OPENSSL_cleanse is used because a compiler may drop a plain memset of locals that are not
    // read again.
    OPENSSL_cleanse(&ha1, sizeof(ha1));  // derived from the password
    OPENSSL_cleanse(&s, sizeof(s));
}

void DigestCalcResponse(const HASHHEX HA1, const char *pszNonce, const char *pszNonceCount, const char *pszCNonce,
                        const char *pszQop, const char *pszMethod, const char *pszDigestUri, const HASHHEX HEntity,
                        HASHHEX Response)
{
    struct md5_state s;
    struct md5_digest ha2;
    struct md5_digest resp;
    HASHHEX ha2hex;

    md5_state_init(&s);
    md5_add(&s, pszMethod);
    md5_colon(&s);
    md5_add(&s, pszDigestUri);
    if (pszQop && strcasecmp(pszQop, "auth-int") == 0 && HEntity) {
        md5_colon(&s);
        md5_state_update(&s, (void *)HEntity, HASHHEXLEN);
    }
    md5_state_final(&s, &ha2);
    CvtHex(ha2.digest, ha2hex);

    md5_state_init(&s);
    // HA1 is hashed as its 32 hex characters, the form DigestCalcHA1 writes, without the NUL.
    md5_state_update(&s, (void *)HA1, HASHHEXLEN);
    md5_colon(&s);
    md5_add(&s, pszNonce);
    md5_colon(&s);
    // With a qop the hashed text is HA1:nonce:nc:cnonce:qop:HA2, otherwise HA1:nonce:HA2, and the
    // count and client nonce are not read.
    if (pszQop && *pszQop) {
        md5_add(&s, pszNonceCount);
        md5_colon(&s);
        md5_add(&s, pszCNonce);
        md5_colon(&s);
        md5_add(&s, pszQop);
        md5_colon(&s);
    }
    md5_state_update(&s, ha2hex, HASHHEXLEN);
    md5_state_final(&s, &resp);
    CvtHex(resp.digest, Response);
}
