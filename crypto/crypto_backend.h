// The crypto library layer: provider set-up, lookups by name with the short
// object names peers compare, the random source, MD5, engines and listings.
#pragma once

#include "core/buffer.h"
#include "core/syshead.h"

#include <openssl/md5.h>
#include <openssl/types.h>

// Loads the "default" and "legacy" providers, without the system configuration, once.
void crypto_library_ready();

// Fetches by name; null when no provider implements it (no message).
const EVP_CIPHER *cipher_fetch(const char *name);
const EVP_MD *md_fetch(const char *name);

// Short object names of a cipher or digest (what peers compare).
const char *cipher_short_name(const EVP_CIPHER *cipher);
const char *md_short_name(const EVP_MD *md);

// The random source: the library's generator, or a digest chain seeded from it.
void prng_init(const char *md_name, int nonce_secret_len_parm);
void prng_uninit();
// Fills len bytes; a failing generator is fatal, so no byte is ever left unfilled.
void prng_bytes(uint8_t *output, int len);
// A non-negative random number.
long get_random();

// MD5 for the options digests.
struct md5_state {
    MD5_CTX ctx;
};
struct md5_digest {
    uint8_t digest[16];
};
const char *md5sum(uint8_t *buf, int len, int n_print_chars, struct gc_arena *gc);
void md5_state_init(struct md5_state *s);
void md5_state_update(struct md5_state *s, void *data, size_t len);
void md5_state_final(struct md5_state *s, struct md5_digest *out);
void md5_digest_clear(struct md5_digest *digest);
bool md5_digest_defined(const struct md5_digest *digest);
bool md5_digest_equal(const struct md5_digest *d1, const struct md5_digest *d2);

// The crypto library: start and end hooks, the engine, the listings.
void init_crypto_lib();
void uninit_crypto_lib();
void init_crypto_lib_engine(const char *engine_name);
// True once an engine selection ran (and until uninit_crypto_lib).
bool crypto_engine_selected();
// The ciphers the listing offers: CBC, CFB and OFB modes, no combined cipher-and-MAC.
bool cipher_listable(const EVP_CIPHER *cipher);
// Whether the cipher takes other key lengths than its default (--keysize).
bool cipher_variable_key_length(const EVP_CIPHER *cipher);
// Calls fn for each listed cipher in object-number order; returns how many.
int for_each_listed_cipher(void (*fn)(const EVP_CIPHER *cipher, void *arg), void *arg);
// The digests the listing offers: those an HMAC key of their size can use (--auth).
bool digest_listable(const EVP_MD *md);
// Calls fn for each listed digest in object-number order; returns how many.
int for_each_listed_digest(void (*fn)(const EVP_MD *md, void *arg), void *arg);
void show_available_ciphers();
void show_available_digests();
void show_available_engines();

