// The TLS control channel: the records that hold all TLS state of one peer
// link, and the TLS context with its process-wide credentials, callbacks,
// connection summary and cipher listing.
//
// Protocol range: the context speaks TLS 1.0 up to TLS 1.2 through the
// library's version-flexible method. TLS 1.3 stays off because the --tls-cipher
// list, the temporary DH parameters and the handshake summary are those of
// TLS 1.2 and earlier; the data-channel keys come from the system's own key
// expansion, not from the TLS library, so the wire version does not change them.
// The library's security level still refuses TLS 1.0 and 1.1 by default.
#pragma once

#include "core/buffer.h"
#include "core/mtu.h"
#include "core/otime.h"
#include "core/user_pass.h"
#include "crypto/crypto.h"
#include "crypto/packet_id.h"
#include "crypto/reliable.h"
#include "crypto/session_id.h"
#include "net/socket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

struct options;
struct env_set;
struct plugin_list;
struct man_def_auth_context;

// ---------------------------------------------------------------- constants

// Key states.
inline constexpr int S_ERROR = -1;
inline constexpr int S_UNDEF = 0;
inline constexpr int S_INITIAL = 1;
inline constexpr int S_PRE_START = 2;
inline constexpr int S_START = 3;
inline constexpr int S_SENT_KEY = 4;
inline constexpr int S_GOT_KEY = 5;
inline constexpr int S_ACTIVE = 6;
inline constexpr int S_NORMAL_OP = 7;

// Key slots of a session and session slots of a tls_multi.
inline constexpr int KS_CURRENT = 0;
inline constexpr int KS_LAME_DUCK = 1;
inline constexpr int KS_SIZE = 2;
inline constexpr int TM_ACTIVE = 0;
inline constexpr int TM_UNTRUSTED = 1;
inline constexpr int TM_LAME_DUCK = 2;
inline constexpr int TM_SIZE = 3;
inline constexpr int KEY_SCAN_SIZE = 3;

// Verdict of one authentication mechanism.
inline constexpr unsigned int AUTH_CONTROL_UNDEFINED = 0;
inline constexpr unsigned int AUTH_CONTROL_SUCCEEDED = 1;
inline constexpr unsigned int AUTH_CONTROL_DISABLED = 2;
inline constexpr unsigned int AUTH_CONTROL_FAILED = 3;

// Merged status of all keys of a peer.
inline constexpr int AUTH_STATUS_SUCCEEDED = 0;
inline constexpr int AUTH_STATUS_FAILED = 1;
inline constexpr int AUTH_STATUS_DEFERRED = 2;
inline constexpr int AUTH_STATUS_UNDEFINED = 3;

// Certificate checks.
inline constexpr int MAX_CERT_DEPTH = 16;
inline constexpr int SHA_DIGEST_LEN = 20;
inline constexpr int NS_CERT_CHECK_NONE = 0;
inline constexpr int NS_CERT_CHECK_SERVER = 0x40;
inline constexpr int NS_CERT_CHECK_CLIENT = 0x80;
inline constexpr int MAX_PARMS_KU = 16;
// Bytes of the common-name buffer (so at most 63 characters).
inline constexpr int TLS_USERNAME_LEN = 64;

// Plaintext buffers of a key state.
inline constexpr int TLS_CHANNEL_BUF_SIZE = 2048;

// ---------------------------------------------------------------- records

struct cert_hash {
    uint8_t sha1_hash[SHA_DIGEST_LEN];
};

struct cert_hash_set {
    struct cert_hash *ch[MAX_CERT_DEPTH];  // index = chain depth; null when absent
};

// Instance settings; instance set-up fills one, tls_multi_init copies it.
struct tls_options {
    SSL_CTX *ssl_ctx;
    struct key_type key_type;
    bool server;
    bool xmit_hold;
    const char *local_options;
    const char *remote_options;
    int key_method;
    bool replay;
    bool single_session;
    bool disable_occ;
    bool push_peer_info;
    int transition_window;
    int handshake_window;
    interval_t packet_timeout;
    int renegotiate_bytes;
    int renegotiate_packets;
    interval_t renegotiate_seconds;

    // Peer-certificate checks.
    const char *verify_command;
    const char *verify_export_cert;
    const char *verify_x509name;
    const char *crl_file;
    int ns_cert_type;
    unsigned int remote_cert_ku[MAX_PARMS_KU];
    const char *remote_cert_eku;

    unsigned int crypto_flags_and;
    unsigned int crypto_flags_or;
    int replay_window;
    int replay_time;
    struct crypto_options tls_auth;
    struct key_ctx_bi tls_auth_key;
    struct frame frame;

    // User-name and password verification.
    const char *auth_user_pass_verify_script;
    bool auth_user_pass_verify_script_via_file;
    const char *tmp_dir;
    const char *client_config_dir_exclusive;

    struct env_set *es;
    const struct plugin_list *plugins;
    unsigned int ssl_flags;  // TLSF_*
    struct man_def_auth_context *mda_context;
    int gremlin;
};

struct key_source {
    uint8_t pre_master[48];
    uint8_t random1[32];
    uint8_t random2[32];
};

struct key_source2 {
    struct key_source client;
    struct key_source server;
};

// One TLS handshake and the data-channel keys it produces.
struct key_state {
    int state;
    int key_id;
    SSL *ssl;
    BIO *ssl_bio;  // plaintext side
    BIO *ct_in;    // ciphertext from the peer
    BIO *ct_out;   // ciphertext for the peer
    time_t established;
    time_t must_negotiate;
    time_t must_die;
    int initial_opcode;
    struct session_id session_id_remote;
    struct link_socket_actual remote_addr;
    struct packet_id packet_id;
    struct key_ctx_bi key;
    // Both contexts of key are built. Empty contexts are also what --cipher
    // none and --auth none give, so only this says the keys exist.
    bool data_keys_installed;
    struct key_source2 *key_src;
    struct buffer plaintext_read_buf;
    struct buffer plaintext_write_buf;
    struct reliable *send_reliable;
    struct reliable *rec_reliable;
    struct reliable_ack *rec_ack;
    struct buffer_list *paybuf;
    uint64_t n_bytes;
    uint64_t n_packets;
    bool authenticated;
    time_t auth_deferred_expire;
    bool auth_deferred;
    unsigned int mda_key_id;
    unsigned int mda_status;
    unsigned int auth_control_status;
    time_t acf_last_mod;
    char *auth_control_file;
};

// One control-channel conversation with the peer.
struct tls_session {
    struct tls_options *opt;
    bool burst;
    struct crypto_options tls_auth;
    struct packet_id tls_auth_pid;
    int initial_opcode;
    struct session_id session_id;
    int key_id;
    int verify_maxlevel;
    char *common_name;
    struct cert_hash_set *cert_hash_set;
    uint32_t common_name_hashval;
    bool verified;
    struct link_socket_actual untrusted_addr;
    struct key_state key[KS_SIZE];
};

// All TLS state of one peer link.
struct tls_multi {
    struct tls_options opt;
    struct key_state *key_scan[KEY_SCAN_SIZE];
    struct key_state *save_ks;
    struct link_socket_actual to_link_addr;
    // The control packet handed to the link lives here, not in the key state
    // that made it: that session may be freed (promoted over, expired, reset)
    // before the loop has sent it.
    struct buffer to_link_buf;
    int n_sessions;
    int n_hard_errors;
    int n_soft_errors;
    char *locked_cn;
    char *locked_username;
    struct cert_hash_set *locked_cert_hash_set;
    char *client_reason;
    char *peer_info;
    time_t tas_last;
    // When the auth control files of renegotiated keys that wait for their
    // plug-in's verdict were last read between two polls.
    time_t acf_read_last;
    struct tls_session session[TM_SIZE];
};

// ---------------------------------------------------------------- process-wide state

// Extra-data slot of every TLS object that holds its struct tls_session.
extern int mydata_index;
// The private-key password; an empty password member means none is held.
extern struct user_pass passbuf;
// The client's user name and password sent in key method 2.
extern struct user_pass auth_user_pass;
extern bool auth_user_pass_enabled;
// Dynamic challenge from the server's last authentication failure, or null.
extern char *auth_challenge;
// Subject field taken as the peer's common name; set when peer certificates are asked for.
extern const char *x509_username_field;

// ---------------------------------------------------------------- library and context

void init_ssl_lib();
void free_ssl_lib();
void ssl_set_mydata_index();

// Null on a recoverable identity failure (wrong key password, unusable
// PKCS#12 or token identity, unreadable key); every other failure is fatal.
SSL_CTX *init_ssl(const struct options *options);

void pem_password_setup(const char *auth_file);
int pem_password_callback(char *buf, int size, int rwflag, void *u);
void auth_user_pass_setup(const char *auth_file);
void ssl_set_auth_nocache();
void ssl_purge_auth();
void ssl_purge_auth_challenge();
void ssl_put_auth_challenge(const char *cr_str);

// Made once with the first asked length and kept for the process; the library
// no longer asks for temporary RSA keys, so the context does not install it.
EVP_PKEY *tmp_rsa_cb(SSL *s, int is_export, int keylength);
void info_callback(const SSL *s, int where, int ret);
void print_details(SSL *c_ssl, const char *prefix);
void show_available_tls_ciphers();
void get_highest_preference_tls_cipher(char *buf, int size);

// Inline PEM material.
int use_inline_certificate_file(SSL_CTX *ctx, const char *cert_string);
int use_inline_PrivateKey_file(SSL_CTX *ctx, const char *key_string);
int use_inline_load_verify_locations(SSL_CTX *ctx, const char *ca_string);
STACK_OF(X509_NAME) *use_inline_load_client_CA_file(SSL_CTX *ctx, const char *ca_string);

// The protocol range every control-channel context uses.
inline constexpr int TLS_VERSION_MIN = TLS1_VERSION;
inline constexpr int TLS_VERSION_MAX = TLS1_2_VERSION;

// ---------------------------------------------------------------- peer verification

int verify_callback(int preverify_ok, X509_STORE_CTX *ctx);
bool extract_x509_field_ssl(X509_NAME *x509, const char *field_name, char *out, int size);
void setenv_x509(struct env_set *es, int error_depth, X509_NAME *x509);
void setenv_untrusted(struct tls_session *session);
void set_common_name(struct tls_session *session, const char *common_name);
void string_mod_sslname(char *str, unsigned int restrictive_flags, unsigned int ssl_flags);
bool verify_cert_ku(X509 *x509, const unsigned int *expected_ku, int expected_len);
bool verify_cert_eku(X509 *x509, const char *expected_oid);
const char *print_nsCertType(int type);
const char *get_peer_cert(X509_STORE_CTX *ctx, const char *tmp_dir, struct gc_arena *gc);

// Character classes of subject names and common names.
inline constexpr unsigned int X509_NAME_CHAR_CLASS =
    CHR_ALNUM | CHR_UNDERSCORE | CHR_DASH | CHR_DOT | CHR_AT | CHR_COLON | CHR_SLASH | CHR_EQUAL;
inline constexpr unsigned int COMMON_NAME_CHAR_CLASS =
    CHR_ALNUM | CHR_UNDERSCORE | CHR_DASH | CHR_DOT | CHR_AT | CHR_SLASH;

// ---------------------------------------------------------------- authentication status

void cert_hash_remember(struct tls_session *session, int error_depth, const uint8_t *sha1_hash);
void cert_hash_free(struct cert_hash_set *chs);
bool cert_hash_compare(const struct cert_hash_set *chs1, const struct cert_hash_set *chs2);
struct cert_hash_set *cert_hash_copy(const struct cert_hash_set *chs);

const char *tls_common_name(const struct tls_multi *multi, bool null);
void tls_set_common_name(struct tls_multi *multi, const char *common_name);
void tls_lock_common_name(struct tls_multi *multi);
void tls_lock_cert_hash_set(struct tls_multi *multi);
bool tls_lock_username(struct tls_multi *multi, const char *username);
void tls_deauthenticate(struct tls_multi *multi);

// False, with no file, when none could be made.
bool key_state_gen_auth_control_file(struct key_state *ks, const struct tls_options *opt);
void key_state_rm_auth_control_file(struct key_state *ks);
unsigned int key_state_test_auth_control_file(struct key_state *ks);
unsigned int man_def_auth_test(const struct key_state *ks);
void man_def_auth_set_client_reason(struct tls_multi *multi, const char *client_reason);
// Applies a management verdict to the keys it names and merges it at once;
// true when a key matched.
bool tls_authenticate_key(struct tls_multi *multi, unsigned int mda_key_id, bool auth, const char *client_reason);
int tls_authentication_status(struct tls_multi *multi, int latency);

// ---------------------------------------------------------------- user name and password

// 1 when handed to the management interface, 0 when refused.
int verify_user_pass_management(struct tls_session *session, const struct user_pass *up,
                                const char *raw_username);
// The plug-in status: 0 success, 2 deferred, anything else failure.
int verify_user_pass_plugin(struct tls_session *session, const struct user_pass *up, const char *raw_username);
bool verify_user_pass_script(struct tls_session *session, const struct user_pass *up);

// ---------------------------------------------------------------- control packets

// First byte of every packet in TLS mode: opcode << 3 | key id.
inline constexpr int P_KEY_ID_MASK = 0x07;
inline constexpr int P_OPCODE_SHIFT = 3;

inline constexpr int P_CONTROL_HARD_RESET_CLIENT_V1 = 1;
inline constexpr int P_CONTROL_HARD_RESET_SERVER_V1 = 2;
inline constexpr int P_CONTROL_SOFT_RESET_V1 = 3;
inline constexpr int P_CONTROL_V1 = 4;
inline constexpr int P_ACK_V1 = 5;
inline constexpr int P_DATA_V1 = 6;
inline constexpr int P_CONTROL_HARD_RESET_CLIENT_V2 = 7;
inline constexpr int P_CONTROL_HARD_RESET_SERVER_V2 = 8;
inline constexpr int P_FIRST_OPCODE = 1;
inline constexpr int P_LAST_OPCODE = 8;

// TLS ciphertext per control packet.
inline constexpr int TLS_CONTROL_PAYLOAD_MAX = 100;

// Limits of the key-method messages.
inline constexpr int TLS_OPTIONS_LEN = 512;
inline constexpr int PEER_INFO_BUF_SIZE = 1536;

// Results of tls_multi_process.
inline constexpr int TLS_MULTI_IDLE = 0;
inline constexpr int TLS_MULTI_ACTIVE = 1;
inline constexpr int TLS_MULTI_KILL = 2;

// Flags of protocol_dump.
inline constexpr unsigned int DUMP_HMAC_SIZE_MASK = 0x00FF;
inline constexpr unsigned int DUMP_SHOW_DATA = 0x0100;
inline constexpr unsigned int DUMP_TLS = 0x0200;
inline constexpr unsigned int DUMP_VERBOSE = 0x0400;

// What a server uses to vet a first packet from a new address.
struct tls_auth_standalone {
    struct key_ctx_bi tls_auth_key;  // shares the library objects of the instance's contexts
    struct crypto_options tls_auth_options;
    struct frame frame;
};

// ---------------------------------------------------------------- records and life cycle

struct tls_multi *tls_multi_init(struct tls_options *tls_options);
void tls_multi_init_finalize(struct tls_multi *multi, const struct frame *frame);
// The slot of a second session from the peer, made on first use.
struct tls_session *tls_untrusted_session(struct tls_multi *multi);
void tls_multi_init_set_options(struct tls_multi *multi, const char *local, const char *remote);
void tls_multi_free(struct tls_multi *multi, bool clear);
struct tls_auth_standalone *tls_auth_standalone_init(struct tls_options *tls_options, struct gc_arena *gc);
void tls_auth_standalone_finalize(struct tls_auth_standalone *tas, const struct frame *frame);

void tls_session_init(struct tls_multi *multi, struct tls_session *session);
void tls_session_free(struct tls_session *session, bool clear);
void tls_session_set_self_referential_pointers(struct tls_session *session);
void move_session(struct tls_multi *multi, int dest, int src, bool reinit_src);
void reset_session(struct tls_multi *multi, struct tls_session *session);
void key_state_init(struct tls_session *session, struct key_state *ks);
void key_state_free(struct key_state *ks, bool clear);
bool lame_duck_must_die(const struct tls_session *session, interval_t *wakeup);
void compute_earliest_wakeup(interval_t *earliest, interval_t seconds_from_now);

void tls_adjust_frame_parameters(struct frame *frame);
void tls_init_control_channel_frame_parameters(const struct frame *data_channel_frame, struct frame *frame);

// Memory pipes of the TLS object: 1 bytes moved, 0 nothing could move now, -1 error.
int key_state_write_plaintext(struct tls_multi *multi, struct key_state *ks, struct buffer *buf);
int key_state_write_plaintext_const(struct tls_multi *multi, struct key_state *ks, const uint8_t *data, int len);
int key_state_write_ciphertext(struct tls_multi *multi, struct key_state *ks, struct buffer *buf);
int key_state_read_plaintext(struct tls_multi *multi, struct key_state *ks, struct buffer *buf, int maxlen);
int key_state_read_ciphertext(struct tls_multi *multi, struct key_state *ks, struct buffer *buf, int maxlen);

const char *state_name(int state);
const char *session_index_name(int index);
const char *packet_opcode_name(int op);
const char *print_key_id(struct tls_multi *multi, struct gc_arena *gc);
const char *local_options_string(const struct tls_session *session);

// ---------------------------------------------------------------- key expansion

bool key_source2_randomize_write(struct key_source2 *k2, struct buffer *buf, bool server);
bool key_source2_read(struct key_source2 *k2, struct buffer *buf, bool server);
bool random_bytes_to_buf(struct buffer *buf, uint8_t *out, int outlen);
void tls1_P_hash(const EVP_MD *md, const uint8_t *sec, int sec_len, const uint8_t *seed, int seed_len,
                 uint8_t *out, int olen);
void tls1_PRF(const uint8_t *label, int label_len, const uint8_t *sec, int slen, uint8_t *out1, int olen);
void corvane_PRF(const uint8_t *secret, int secret_len, const char *label, const uint8_t *client_seed,
                 int client_seed_len, const uint8_t *server_seed, int server_seed_len,
                 const struct session_id *client_sid, const struct session_id *server_sid, uint8_t *output,
                 int output_len);
bool generate_key_expansion(struct key_ctx_bi *key, const struct key_type *key_type,
                            const struct key_source2 *key_src, const struct session_id *client_sid,
                            const struct session_id *server_sid, bool server);

// ---------------------------------------------------------------- key methods

bool key_method_1_write(struct buffer *buf, struct tls_session *session);
bool key_method_1_read(struct buffer *buf, struct tls_session *session);
bool key_method_2_write(struct buffer *buf, struct tls_session *session);
bool key_method_2_read(struct buffer *buf, struct tls_multi *multi, struct tls_session *session);
bool push_peer_info(struct buffer *buf, struct tls_session *session);
bool write_string(struct buffer *buf, const char *str, int maxlen);
bool write_empty_string(struct buffer *buf);
int read_string(struct buffer *buf, char *str, unsigned int capacity);
char *read_string_alloc(struct buffer *buf);
void read_string_discard(struct buffer *buf);

// ---------------------------------------------------------------- key-state machine

bool tls_process(struct tls_multi *multi, struct tls_session *session, struct buffer *to_link,
                 struct link_socket_actual **to_link_addr, struct link_socket_info *to_link_socket_info,
                 interval_t *wakeup);
void key_state_soft_reset(struct tls_session *session);
void flush_payload_buffer(struct tls_multi *multi, struct key_state *ks);
int auth_deferred_expire_window(const struct tls_options *o);

// ---------------------------------------------------------------- multi-session control

int tls_multi_process(struct tls_multi *multi, struct buffer *to_link, struct link_socket_actual **to_link_addr,
                      struct link_socket_info *to_link_socket_info, interval_t *wakeup);
void tls_set_single_session(struct tls_multi *multi);
bool tls_initial_packet_received(const struct tls_multi *multi);
const char *tls_get_peer_info(const struct tls_multi *multi);
const char *tls_client_reason(struct tls_multi *multi);
bool tls_common_name_hash(const struct tls_multi *multi, const char **cn, uint32_t *cn_hash);

// ---------------------------------------------------------------- control-packet header and tls-auth

void write_control_auth(struct tls_session *session, struct key_state *ks, struct buffer *buf,
                        struct link_socket_actual **to_link_addr, int opcode, int max_ack, bool prepend_ack);
bool read_control_auth(struct buffer *buf, const struct crypto_options *co, const struct link_socket_actual *from);
bool swap_hmac(struct buffer *buf, const struct crypto_options *co, bool incoming);
bool is_hard_reset(int op, int key_method);

// ---------------------------------------------------------------- packet interface

bool tls_pre_decrypt(struct tls_multi *multi, const struct link_socket_actual *from, struct buffer *buf,
                     struct crypto_options *opt);
bool tls_pre_decrypt_lite(const struct tls_auth_standalone *tas, const struct link_socket_actual *from,
                          const struct buffer *buf);
void tls_pre_encrypt(struct tls_multi *multi, struct buffer *buf, struct crypto_options *opt);
void tls_post_encrypt(struct tls_multi *multi, struct buffer *buf);
bool tls_send_payload(struct tls_multi *multi, const uint8_t *data, int size);
bool tls_rec_payload(struct tls_multi *multi, struct buffer *buf);
int tls_test_payload_len(const struct tls_multi *multi);
const char *protocol_dump(struct buffer *buffer, unsigned int flags, struct gc_arena *gc);
