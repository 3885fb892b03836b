// The crypto library layer of the daemon.
// The engine interface is deprecated in the library but still the only way to
// select a hardware engine by id, so its warnings are silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "crypto/crypto_backend.h"

#include "core/error.h"
#include "crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <cstring>

// ---------------------------------------------------------------------------
// Library set-up

static bool library_ready;
// Both handles are filled in by crypto_library_ready and dropped by unload_providers. The legacy
// one stays null when that provider could not be loaded, and the program carries on without it.
static OSSL_PROVIDER *provider_default;
static OSSL_PROVIDER *provider_legacy;

// Runs before the library's own clean-up (exit handlers run last-registered first).
static void unload_providers()
{
    // The legacy provider goes first, the reverse of the load order. The null tests cover a
    // provider that never loaded.
    if (provider_legacy)
        OSSL_PROVIDER_unload(provider_legacy);
    if (provider_default)
        OSSL_PROVIDER_unload(provider_default);
    provider_legacy = provider_default = nullptr;
}

// Entry points that need the library call this themselves, so callers need no fixed start-up
// order. Only the first call does the work; later ones return at the flag.
void crypto_library_ready()
{
    if (likely(library_ready))
        return;
    library_ready = true;
    // The system's configuration could switch providers or defaults under us.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Loading one provider by hand stops the automatic default, so load both.
    provider_default = OSSL_PROVIDER_load(nullptr, "default");
    if (!provider_default)
        msg(LOGF_FATAL | LOGF_TLSERR, "OpenSSL error: cannot load the 'default' provider");
    // The legacy provider holds Blowfish (the default cipher), CAST, DES and others.
    provider_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!provider_legacy) {
        msg(LOGF_WARN | LOGF_TLSERR, "WARNING: cannot load the OpenSSL 'legacy' provider; "
                                     "legacy ciphers such as BF-CBC are unavailable");
        // The failure is tolerated, so its entries must leave the error queue; otherwise a later,
        // unrelated error report could pick them up.
        ERR_clear_error();
    }
    // Registered after OPENSSL_init_crypto, which installs the library's own exit handler. Moved
    // before that call, unload_providers would run too late, on a library already cleaned up.
    atexit(unload_providers);
}

// Fetched algorithms are kept for the life of the process: key types copy the
// pointers freely, so they must never be freed under a live context.
struct fetched_algo {
    // A private copy made with strdup, so the caller's string may go away after the lookup.
    char *name;
    void *algo;
    // Tells which type algo really has. It is part of the lookup key, so a cipher and a digest
    // with the same name get separate entries.
    bool is_cipher;
};
static struct fetched_algo *fetched;
static int n_fetched;
static int cap_fetched;

// Returns the table's pointer for a known name, otherwise fetches it and adds an entry. Null means
// a null name or an algorithm the library does not have. Failures are not remembered, so an
// unknown name is looked up again on each call.
static void *fetch_cached(const char *name, bool is_cipher)
{
    crypto_library_ready();
    if (!name)
        return nullptr;
    for (int i = 0; i < n_fetched; ++i) {
        // The comparison is exact, so two spellings of one algorithm, such as SHA256 and sha256,
        // take two entries. That costs a little memory but both pointers work.
        if (fetched[i].is_cipher == is_cipher && !strcmp(fetched[i].name, name))
            return fetched[i].algo;
    }
    void *algo = is_cipher ? (void *)EVP_CIPHER_fetch(nullptr, name, nullptr)
                           : (void *)EVP_MD_fetch(nullptr, name, nullptr);
    if (!algo)
        return nullptr;
    if (n_fetched == cap_fetched) {
        // Capacity runs 16, 32, 64 and so on. The realloc may move the entries, which is harmless
        // because callers hold the algo pointer and not the address of an entry.
        cap_fetched = cap_fetched ? 2 * cap_fetched : 16;
        fetched = (struct fetched_algo *)realloc(fetched, sizeof(*fetched) * (size_t)cap_fetched);
        check_malloc_return(fetched);
    }
    struct fetched_algo *f = &fetched[n_fetched++];
    f->name = strdup(name);
    check_malloc_return(f->name);
    f->algo = algo;
    f->is_cipher = is_cipher;
    return algo;
}

const EVP_CIPHER *cipher_fetch(const char *name) { return (const EVP_CIPHER *)fetch_cached(name, true); }
const EVP_MD *md_fetch(const char *name) { return (const EVP_MD *)fetch_cached(name, false); }

// Prefers the object table's short name and falls back to the provider's name when the cipher has
// no number there. NID_undef needs its own test because OBJ_nid2sn gives a real string for it, not
// null.
const char *cipher_short_name(const EVP_CIPHER *cipher)
{
    const int nid = EVP_CIPHER_get_nid(cipher);
    const char *sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    return sn ? sn : EVP_CIPHER_get0_name(cipher);
}

const char *md_short_name(const EVP_MD *md)
{
    const int nid = EVP_MD_get_type(md);
    const char *sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    return sn ? sn : EVP_MD_get0_name(md);
}

// ---------------------------------------------------------------------------
// Random source

static const EVP_MD *nonce_md;
// Layout: the first digest-size bytes are the running state, and the nonce_secret_len bytes after
// them are a secret that prng_bytes reads but never overwrites or hands out.
static uint8_t *nonce_data;
static int nonce_secret_len;
static EVP_MD_CTX *nonce_ctx;

// Fills output straight from the library generator. A length of zero or less draws nothing, and a
// generator failure is fatal with the caller's text.
static void library_random(uint8_t *output, int len, const char *failure)
{
    crypto_library_ready();
    if (len > 0 && RAND_bytes(output, len) != 1)
        msg(LOGF_FATAL | LOGF_TLSERR, "%s", failure);
}

// Small draws from the library generator (an IV per packet) come from a pool
// filled in one call: each library call costs a lock and a pid query, more
// than the cipher work on a short packet. Bytes are handed out once and wiped;
// a forked child discards the pool so that it never repeats its parent's.
static uint8_t random_pool[512];
// Counts the unused bytes, which sit at the end of the pool. Zero forces a refill on the next
// draw.
static int random_pool_left;
static bool random_pool_fork_hook;

static void random_pool_discard()
{
    OPENSSL_cleanse(random_pool, sizeof(random_pool));
    random_pool_left = 0;
}

static void pooled_random(uint8_t *output, int len, const char *failure)
{
    // Larger draws bypass the pool. The 32 byte limit also guarantees that a single refill
    // satisfies a pooled request.
    if (len > 32) {
        library_random(output, len, failure);
        return;
    }
    if (!random_pool_fork_hook) {
        random_pool_fork_hook = true;
        // Only the child handler is set. The parent keeps its pool, while the child starts empty
        // and refills from the library. The flag keeps the handler from being registered again on
        // later draws.
        pthread_atfork(nullptr, nullptr, random_pool_discard);
    }
    // A remainder that is too short is overwritten, not used up first: with 12 bytes left and 16
    // wanted, all 512 bytes are drawn anew.
    if (random_pool_left < len) {
        library_random(random_pool, (int)sizeof(random_pool), failure);
        random_pool_left = (int)sizeof(random_pool);
    }
    // The unused part begins at 512 minus random_pool_left. After a refill that is offset 0; once
    // 16 bytes are taken, 496 are left and the next draw starts at offset 16.
    uint8_t *from = random_pool + sizeof(random_pool) - random_pool_left;
    memcpy(output, from, (size_t)len);
    OPENSSL_cleanse(from, (size_t)len);
    random_pool_left -= len;
}

// Returns to the state before prng_init, in which prng_bytes draws from the library generator.
// Calling it twice is harmless, since the pointers are null after the first call and both free
// functions accept null.
void prng_uninit()
{
    random_pool_discard();
    free(nonce_data);
    nonce_data = nullptr;
    nonce_md = nullptr;
    nonce_secret_len = 0;
    EVP_MD_CTX_free(nonce_ctx);
    nonce_ctx = nullptr;
}

// Selects the source for prng_bytes. A null name or "none" leaves nonce_md null, which means the
// library generator; any other name sets up the digest chain with a secret of 16 to 64 bytes. Old
// state is dropped first, so it can be called again to switch.
void prng_init(const char *md_name, int nonce_secret_len_parm)
{
    prng_uninit();
    if (!md_name || !strcmp(md_name, "none"))
        return;
    nonce_md = get_md(md_name);
    ASSERT(nonce_secret_len_parm >= 16 && nonce_secret_len_parm <= 64);
    nonce_secret_len = nonce_secret_len_parm;
    // For a 20 byte digest and a 16 byte secret this is 36 bytes, and library_random below seeds
    // all of them, state and secret alike.
    const int size = EVP_MD_get_size(nonce_md) + nonce_secret_len;
    msg(LOGF_DEBUG7, "PRNG init md=%s size=%d", md_short_name(nonce_md), size);
    nonce_data = (uint8_t *)malloc((size_t)size);
    check_malloc_return(nonce_data);
    nonce_ctx = EVP_MD_CTX_new();
    check_malloc_return(nonce_ctx);
    library_random(nonce_data, size, "ERROR: Random number generator cannot obtain entropy for PRNG");
}

void prng_bytes(uint8_t *output, int len)
{
    if (!nonce_md) {
        // A failed generator would leave an IV or key predictable: never go on.
        pooled_random(output, len, "ERROR: Random number generator cannot obtain entropy for PRNG");
        return;
    }
    const int md_size = EVP_MD_get_size(nonce_md);
    // Each round hashes state and secret together and writes the digest back over the state, so
    // the next round has new input. With a 20 byte digest, a request for 50 bytes takes three
    // rounds giving 20, 20 and 10 bytes. The unused 10 are not kept for the next call, which
    // starts with a fresh hash.
    while (len > 0) {
        const int n = min_int(len, md_size);
        unsigned int out_len = 0;
        if (EVP_DigestInit_ex(nonce_ctx, nonce_md, nullptr) != 1
            || EVP_DigestUpdate(nonce_ctx, nonce_data, (size_t)(md_size + nonce_secret_len)) != 1
            || EVP_DigestFinal_ex(nonce_ctx, nonce_data, &out_len) != 1)
            msg(LOGF_FATAL | LOGF_TLSERR, "ERROR: PRNG digest failed");
        // The copy and the layout of nonce_data both depend on the digest filling exactly the
        // state part.
        ASSERT((int)out_len == md_size);
        memcpy(output, nonce_data, (size_t)n);
        output += n;
        len -= n;
    }
}

// All 64 bits are random, so about half the draws are negative and get folded onto their positive
// twin: -5 becomes 5. Zero is a possible result.
long get_random()
{
    int64_t l;
    prng_bytes((uint8_t *)&l, (int)sizeof(l));
    if (l < 0)
        l = (l == INT64_MIN) ? INT64_MAX : -l;  // the smallest value has no positive twin
    return (long)l;
}

// ---------------------------------------------------------------------------
// MD5

const char *md5sum(uint8_t *buf, int len, int n_print_chars, struct gc_arena *gc)
{
    struct md5_state s;
    struct md5_digest d;
    md5_state_init(&s);
    md5_state_update(&s, buf, (size_t)len);
    md5_state_final(&s, &d);
    return format_hex(d.digest, (int)sizeof(d.digest), n_print_chars, gc);
}

void md5_state_init(struct md5_state *s) { MD5_Init(&s->ctx); }
void md5_state_update(struct md5_state *s, void *data, size_t len) { MD5_Update(&s->ctx, data, len); }
// Wipes the context once the digest is out, so the state needs md5_state_init before it is used
// again.
void md5_state_final(struct md5_state *s, struct md5_digest *out)
{
    MD5_Final(out->digest, &s->ctx);
    OPENSSL_cleanse(&s->ctx, sizeof(s->ctx));
}
void md5_digest_clear(struct md5_digest *digest) { memset(digest->digest, 0, sizeof(digest->digest)); }
// An all-zero digest counts as not set, which is the value md5_digest_clear leaves behind.
bool md5_digest_defined(const struct md5_digest *digest)
{
    for (uint8_t b : digest->digest) {
        if (b)
            return true;
    }
    return false;
}
bool md5_digest_equal(const struct md5_digest *d1, const struct md5_digest *d2)
{
    return memcmp(d1->digest, d2->digest, sizeof(d1->digest)) == 0;
}

// ---------------------------------------------------------------------------
// Engines

static bool engine_initialized;
// The reference held for a named engine, released in uninit_crypto_lib. It stays null for "auto",
// so engine_initialized, not this pointer, tells whether set-up ran.
static ENGINE *engine_persist;

// Treats the name as the path of a shared library. The "dynamic" engine must be given SO_PATH
// before LOAD; after a successful LOAD the same handle stands for the loaded engine. On failure
// the handle is released and null returned.
static ENGINE *try_load_engine(const char *engine)
{
    ENGINE *e = ENGINE_by_id("dynamic");
    if (e) {
        if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", engine, 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
            ENGINE_free(e);
            e = nullptr;
        }
    }
    return e;
}

// Null is a normal result here: for "auto" every engine is registered and there is no single one
// to hold. A named engine is sought among the known ids first, then as a shared library, and is
// fatal if neither works.
static ENGINE *setup_engine(const char *engine)
{
    ENGINE_load_builtin_engines();
    if (!engine)
        return nullptr;
    if (!strcmp(engine, "auto")) {
        msg(LOGF_INFO, "Initializing OpenSSL auto engine support");
        ENGINE_register_all_complete();
        return nullptr;
    }
    ENGINE *e = ENGINE_by_id(engine);
    if (!e)
        e = try_load_engine(engine);
    if (!e)
        msg(LOGF_FATAL | LOGF_TLSERR, "OpenSSL error: cannot load engine '%s'", engine);
    if (!ENGINE_set_default(e, ENGINE_METHOD_ALL))
        msg(LOGF_FATAL | LOGF_TLSERR, "OpenSSL error: ENGINE_set_default failed on engine '%s'", engine);
    msg(LOGF_INFO, "Initializing OpenSSL support for engine '%s'", ENGINE_get_id(e));
    return e;
}

// Only the first call takes effect; a later one, even with another name, is ignored until
// uninit_crypto_lib has run.
void init_crypto_lib_engine(const char *engine_name)
{
    if (engine_initialized)
        return;
    crypto_library_ready();
    ASSERT(engine_name);
    ASSERT(!engine_persist);
    engine_persist = setup_engine(engine_name);
    engine_initialized = true;
}

bool crypto_engine_selected() { return engine_initialized; }

void init_crypto_lib() { crypto_library_ready(); }

// Undoes the engine choice and the PRNG state only. The providers and the fetched algorithms stay,
// so key types that hold those pointers remain usable and init_crypto_lib_engine can be called
// again.
void uninit_crypto_lib()
{
    if (engine_initialized) {
        if (engine_persist) {
            ENGINE_unregister_ciphers(engine_persist);
            ENGINE_unregister_digests(engine_persist);
            ENGINE_free(engine_persist);
        }
        engine_persist = nullptr;
        engine_initialized = false;
    }
    prng_uninit();
}

// ---------------------------------------------------------------------------
// Listings

// The last object number the listings walk.
static constexpr int LISTING_MAX_NID = 9999;

// The mode test drops ciphers such as AES-256-GCM. The flag test is still needed because combined
// ciphers such as AES-128-CBC-HMAC-SHA1 report CBC mode while being AEAD.
bool cipher_listable(const EVP_CIPHER *cipher)
{
    const int mode = EVP_CIPHER_get_mode(cipher);
    return (mode == EVP_CIPH_CBC_MODE || mode == EVP_CIPH_CFB_MODE || mode == EVP_CIPH_OFB_MODE)
           && !(EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER);
}

// Calls fn for each match in order of object number and returns how many there were. The cipher is
// freed right after fn returns, so fn must not keep the pointer; cipher_fetch gives one that
// lasts.
int for_each_listed_cipher(void (*fn)(const EVP_CIPHER *cipher, void *arg), void *arg)
{
    crypto_library_ready();
    int count = 0;
    for (int nid = 0; nid < LISTING_MAX_NID + 1; ++nid) {
        const char *sn = OBJ_nid2sn(nid);
        if (!sn || nid == NID_undef)
            continue;
        EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, sn, nullptr);
        if (!cipher)
            continue;
        // A name can be an alias of a cipher listed under its own number.
        if (EVP_CIPHER_get_nid(cipher) == nid && cipher_ok(sn) && cipher_listable(cipher)) {
            fn(cipher, arg);
            ++count;
        }
        EVP_CIPHER_free(cipher);
    }
    // Most numbers name something that is not a cipher, and each failed fetch leaves error entries
    // that mean nothing to later code.
    ERR_clear_error();
    return count;
}

bool cipher_variable_key_length(const EVP_CIPHER *cipher)
{
    // Provider ciphers no longer carry the variable-length flag: ask a context
    // whether it takes a key length other than the default.
    if (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_VARIABLE_LENGTH)
        return true;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    check_malloc_return(ctx);
    const int keylen = EVP_CIPHER_get_key_length(cipher);
    bool variable = false;
    // Only the cipher is set here, with no key or IV. The trial length is one byte below the
    // default: Blowfish accepts 15 instead of 16, AES-128 refuses it. A default of 1 is tried with
    // 2, as a zero length would prove nothing.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 1))
        variable = EVP_CIPHER_CTX_set_key_length(ctx, keylen > 1 ? keylen - 1 : keylen + 1) == 1;
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    return variable;
}

static void print_cipher(const EVP_CIPHER *cipher, void *)
{
    printf("%s %d bit default key (%s)\n", cipher_short_name(cipher), EVP_CIPHER_get_key_length(cipher) * 8,
           cipher_variable_key_length(cipher) ? "variable" : "fixed");
}

void show_available_ciphers()
{
    printf("The following ciphers and cipher modes are available\n"
           "for use with Corvane.  Each cipher shown below may be\n"
           "used as a parameter to the --cipher option.  The default\n"
           "key size is shown as well as whether or not it can be\n"
           "changed with the --keysize directive.  Using a CBC mode\n"
           "is recommended.\n\n");
    for_each_listed_cipher(print_cipher, nullptr);
    printf("\n");
    fflush(stdout);
}

bool digest_listable(const EVP_MD *md)
{
    const int size = EVP_MD_get_size(md);
    // The upper bound also protects the EVP_MAC_init call below, which reads size bytes from a key
    // array of MAX_HMAC_KEY_LENGTH bytes.
    if (size <= 0 || size > MAX_HMAC_KEY_LENGTH)
        return false;
    // The library knows digests its HMAC refuses (the extendable-output ones):
    // only an HMAC keyed with this digest tells.
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    uint8_t key[MAX_HMAC_KEY_LENGTH] = {};
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, (char *)EVP_MD_get0_name(md), 0);
    params[1] = OSSL_PARAM_construct_end();
    // If the HMAC fetch or the context failed, ctx is null and the digest counts as not listable.
    // The free calls below accept null, so there is one way out for every case.
    const bool ok = ctx && EVP_MAC_init(ctx, key, (size_t)size, params) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    ERR_clear_error();
    return ok;
}

// The digest counterpart of for_each_listed_cipher, with the same rule: md is valid only while fn
// runs.
int for_each_listed_digest(void (*fn)(const EVP_MD *md, void *arg), void *arg)
{
    crypto_library_ready();
    int count = 0;
    for (int nid = 0; nid < LISTING_MAX_NID + 1; ++nid) {
        const char *sn = OBJ_nid2sn(nid);
        if (!sn || nid == NID_undef)
            continue;
        EVP_MD *md = EVP_MD_fetch(nullptr, sn, nullptr);
        if (!md)
            continue;
        // A name can be an alias of a digest listed under its own number.
        if (EVP_MD_get_type(md) == nid && digest_listable(md)) {
            fn(md, arg);
            ++count;
        }
        EVP_MD_free(md);
    }
    ERR_clear_error();
    return count;
}

static void print_digest(const EVP_MD *md, void *)
{
    printf("%s %d bit digest size\n", md_short_name(md), EVP_MD_get_size(md) * 8);
}

void show_available_digests()
{
    printf("The following message digests are available for use with\n"
           "Corvane.  A message digest is used in conjunction with\n"
           "the HMAC function, to authenticate received packets.\n"
           "You can specify a message digest as parameter to\n"
           "the --auth option.\n\n");
    for_each_listed_digest(print_digest, nullptr);
    printf("\n");
    fflush(stdout);
}

void show_available_engines()
{
    crypto_library_ready();
    printf("OpenSSL Crypto Engines\n\n");
    ENGINE_load_builtin_engines();
    // ENGINE_get_next releases the engine it is given and returns the next with its own reference,
    // so a full walk leaves nothing to free. Leaving the loop early would need an ENGINE_free.
    for (ENGINE *e = ENGINE_get_first(); e; e = ENGINE_get_next(e))
        printf("%s [%s]\n", ENGINE_get_name(e), ENGINE_get_id(e));
    fflush(stdout);
}
