// Key types, key contexts, the data-channel transform, static key files and the self-test.
#include "crypto/crypto.h"

#include "core/error.h"

#include <openssl/err.h>
#include <openssl/evp.h>

bool cipher_ok(const char *) { return true; }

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
