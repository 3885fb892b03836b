// Data-channel crypto: key types and key contexts, the packet transform,
// static key files, the random source, MD5 helpers, the library set-up with
// its listings, and the self-test.
#pragma once

#include "core/buffer.h"
#include "core/mtu.h"
#include "core/syshead.h"
#include "crypto/crypto_backend.h"
#include "crypto/packet_id.h"

#include <openssl/types.h>

// Largest cipher key, HMAC key and IV the system accepts.
inline constexpr int MAX_CIPHER_KEY_LENGTH = 64;
inline constexpr int MAX_HMAC_KEY_LENGTH = 64;
inline constexpr int CRYPTO_MAX_IV_LENGTH = 16;

// The cipher and digest choice.
struct key_type {
    uint8_t cipher_length;     // cipher key bytes used, 0 without a cipher
    uint8_t hmac_length;       // HMAC key bytes used (the digest size), 0 without HMAC
    const EVP_CIPHER *cipher;  // null: no encryption
    const EVP_MD *digest;      // null: no authentication
};

// Key material of one direction.
struct key {
    uint8_t cipher[MAX_CIPHER_KEY_LENGTH];
    uint8_t hmac[MAX_HMAC_KEY_LENGTH];
};

// The keys of a key file.
struct key2 {
    int n;
    struct key keys[2];
};

// Library contexts of one direction; owned.
struct key_ctx {
    EVP_CIPHER_CTX *cipher;
    EVP_MAC_CTX *hmac;
    // Read once at set-up so that the packet path asks the library nothing.
    int cipher_mode;
    int cipher_iv_size;
    int cipher_block_size;
    int hmac_size;
};

struct key_ctx_bi {
    struct key_ctx encrypt;
    struct key_ctx decrypt;
};

// Key directions as the configuration stores them.
inline constexpr int KEYDIR_BIDIRECTIONAL = 0;
inline constexpr int KEYDIR_PARAM_0 = 1;
inline constexpr int KEYDIR_PARAM_1 = 2;

struct key_direction_state {
    int out_key;
    int in_key;
    int need_keys;
};

// What one call of the transform uses.
struct crypto_options {
    struct key_ctx_bi *key_ctx_bi;             // null: packets pass unchanged
    struct packet_id *packet_id;               // null: no packet id
    struct packet_id_persist *pid_persist;     // null: nothing recorded
    unsigned int flags;
};

inline constexpr unsigned int CRYPTO_FLAG_PID_LONG_FORM = 0x1;
inline constexpr unsigned int CRYPTO_FLAG_USE_IV = 0x2;
inline constexpr unsigned int CRYPTO_FLAG_SKIP_REPLAY_TEST = 0x4;
inline constexpr unsigned int CRYPTO_FLAG_MUTE_REPLAY_WARNINGS = 0x8;

// Key types and names.
void init_key_type(struct key_type *kt, const char *ciphername, bool ciphername_defined, const char *authname,
                   bool authname_defined, int keysize, bool cfb_ofb_allowed, bool warn);
const char *kt_cipher_name(const struct key_type *kt);
const char *kt_digest_name(const struct key_type *kt);
int kt_key_size(const struct key_type *kt);
// Lookups by name; an unknown name is fatal.
const EVP_CIPHER *get_cipher(const char *ciphername);
const EVP_MD *get_md(const char *digest);
bool cipher_ok(const char *name);
bool cfb_ofb_mode(const struct key_type *kt);
void check_replay_iv_consistency(const struct key_type *kt, bool packet_id, bool use_iv);

// Key contexts.
void init_key_ctx(struct key_ctx *ctx, struct key *key, const struct key_type *kt, int enc, const char *prefix);
void free_key_ctx(struct key_ctx *ctx);
void free_key_ctx_bi(struct key_ctx_bi *ctx);
bool key_ctx_bi_defined(const struct key_ctx_bi *key);

// Key checks.
bool key_is_zero(struct key *key, const struct key_type *kt);
bool check_key(struct key *key, const struct key_type *kt);
void fixup_key(struct key *key, const struct key_type *kt);
int n_DES_cblocks(const struct key_type *kt);
bool check_key_DES(struct key *key, const struct key_type *kt, int ndc);
void fixup_key_DES(struct key *key, const struct key_type *kt, int ndc);
void verify_fix_key2(struct key2 *key2, const struct key_type *kt, const char *shared_secret_file);

// Key directions.
int ascii2keydirection(int msglevel, const char *str);
const char *keydirection2ascii(int kd, bool remote);
void key_direction_state_init(struct key_direction_state *kds, int key_direction);
void must_have_n_keys(const char *filename, const char *option, const struct key2 *key2, int n);

// The key block of key method 1: 1 on success, 0 on a length mismatch, -1 on a read error.
bool write_key(const struct key *key, const struct key_type *kt, struct buffer *buf);
int read_key(struct key *key, const struct key_type *kt, struct buffer *buf);

// The packet transform. work describes the caller's workspace (at least the
// frame's buffer size); on return *buf describes the result, length 0 on failure.
void corvane_encrypt(struct buffer *buf, struct buffer work, const struct crypto_options *opt,
                     const struct frame *frame);
bool corvane_decrypt(struct buffer *buf, struct buffer work, const struct crypto_options *opt,
                     const struct frame *frame);
void crypto_adjust_frame_parameters(struct frame *frame, const struct key_type *kt, bool cipher_defined,
                                    bool use_iv, bool packet_id, bool packet_id_long_form);
int EVP_CipherInit_ov(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *type, uint8_t *key, uint8_t *iv, int enc);
int EVP_CipherUpdate_ov(EVP_CIPHER_CTX *ctx, uint8_t *out, int *outl, uint8_t *in, int inl);

// Static key files.
inline constexpr unsigned int KEYFILE_REQUIRED = 0x1;
inline constexpr unsigned int KEYFILE_INLINE_TEXT = 0x2;
inline constexpr unsigned int HANDSHAKE_KEY_INLINE = 0x1;

inline constexpr int KEYFILE_SEEK_HEAD = 0;
inline constexpr int KEYFILE_HEAD_SEEN = 1;
inline constexpr int KEYFILE_DATA = 2;
inline constexpr int KEYFILE_DATA_FULL = 3;
inline constexpr int KEYFILE_FOOT = 4;
inline constexpr int KEYFILE_DONE = 5;

extern const char static_key_head[];
extern const char static_key_foot[];

// Largest key file (exclusive) and the name used for inline key text.
inline constexpr int KEY_FILE_MAX_SIZE = 2048;
inline constexpr const char *INLINE_FILE_TAG = "[[INLINE]]";

void read_key_file(struct key2 *key2, const char *file, unsigned int flags);
// As read_key_file, also giving the reader's final state (for checks of the format).
void read_key_file_state(struct key2 *key2, const char *file, unsigned int flags, int *final_state);
int write_key_file(int nkeys, const char *filename);
void generate_key_random(struct key *key, const struct key_type *kt);
int read_passphrase_hash(const char *passphrase_file, const EVP_MD *digest, uint8_t *output, int len);
void get_tls_handshake_key(const struct key_type *key_type, struct key_ctx_bi *ctx, const char *passphrase_file,
                           int key_direction, unsigned int flags);
void key2_print(const struct key2 *k, const struct key_type *kt, const char *prefix0, const char *prefix1);

// The self-test: every length up to the tun MTU through encrypt and decrypt; fatal on a mismatch.
void test_crypto(const struct crypto_options *co, struct frame *frame);
