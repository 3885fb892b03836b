// The TLS session layer: the records of one peer link and their life cycle,
// the memory pipes of the TLS objects, the key expansion of key method 2 and
// the two key-method messages.
#include "crypto/ssl.h"

#include "core/error.h"
#include "core/otime.h"
#include "manage/manage.h"
#include "config/options.h"
#include "core/env_set.h"
#include "core/misc.h"
#include "core/plugin.h"
#include "net/route.h"
#include "include/corvane-plugin.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

// ================================================================ key expansion

// Labels of the two derivation steps (sent without their NUL).
static const char KEY_EXPANSION_MASTER[] = "Corvane master secret";
// Both ends must use the same label bytes: a changed label here yields different data keys on the
// two sides, although the TLS handshake still succeeds.
static const char KEY_EXPANSION_KEYS[] = "Corvane key expansion";

// Fills out and appends the same bytes to buf, so the copy kept locally and the copy sent to the
// peer are identical. A false result means buf had no room; a failing generator takes the
// LOGF_FATAL path instead.
bool random_bytes_to_buf(struct buffer *buf, uint8_t *out, int outlen)
{
    if (RAND_bytes(out, outlen) != 1)
        msg(LOGF_FATAL, "ERROR: Random number generator cannot obtain entropy for key generation [SSL]");
    return buf_write(buf, out, outlen);
}

// Draws this end's half of the key source. The order pre_master, random1, random2 is the wire
// order that key_source2_read expects, so the two must change together.
static bool key_source_randomize_write(struct key_source *k, struct buffer *buf, bool server)
{
    // Wiping first leaves the server's pre_master as zeros rather than leftovers of an earlier
    // exchange.
    OPENSSL_cleanse(k, sizeof(*k));
    // The server's pre-master is never used, so it is never drawn nor sent.
    if (!server && !random_bytes_to_buf(buf, k->pre_master, sizeof(k->pre_master)))
        return false;
    if (!random_bytes_to_buf(buf, k->random1, sizeof(k->random1)))
        return false;
    return random_bytes_to_buf(buf, k->random2, sizeof(k->random2));
}

// The flag names the local end: a server fills k2->server and a client k2->client. The other half
// comes from the peer through key_source2_read.
bool key_source2_randomize_write(struct key_source2 *k2, struct buffer *buf, bool server)
{
    return key_source_randomize_write(server ? &k2->server : &k2->client, buf, server);
}

// Mirror of key_source2_randomize_write. Here too the flag names the local end, so the half that
// gets filled is the opposite one.
bool key_source2_read(struct key_source2 *k2, struct buffer *buf, bool server)
{
    // A server reads into the client half, a client into the server half; the locally drawn half
    // stays untouched.
    struct key_source *k = server ? &k2->client : &k2->server;
    OPENSSL_cleanse(k, sizeof(*k));
    // A pre-master is on the wire only in a client's message, so only a server reads one. A client
    // that tried would swallow the first bytes of random1.
    if (server && !buf_read(buf, k->pre_master, sizeof(k->pre_master)))
        return false;
    if (!buf_read(buf, k->random1, sizeof(k->random1)))
        return false;
    return buf_read(buf, k->random2, sizeof(k->random2));
}

// The HMAC algorithm, fetched once: a fetch per HMAC costs more than the HMAC.
static EVP_MAC *prf_hmac_algorithm()
{
    // Filled on the first call and kept for the life of the process; contexts created from it hold
    // their own reference.
    static EVP_MAC *mac;
    if (!mac) {
        mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!mac)
            msg(LOGF_FATAL | LOGF_TLSERR, "HMAC algorithm not available");
    }
    return mac;
}

// HMAC of a followed by b under the key the context holds.
static void prf_hmac(EVP_MAC_CTX *ctx, const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len, uint8_t *out,
                     int chunk)
{
    size_t len = 0;
    // A null key with null parameters restarts the MAC under the key and digest already set, so
    // tls1_P_hash must have keyed the context first.
    ASSERT(EVP_MAC_init(ctx, nullptr, 0, nullptr));
    if (a_len)
        ASSERT(EVP_MAC_update(ctx, a, a_len));
    if (b_len)
        ASSERT(EVP_MAC_update(ctx, b, b_len));
    // The result is written only after both inputs were consumed, so out may be the same array as
    // a. The A(i+1) step relies on that.
    ASSERT(EVP_MAC_final(ctx, out, &len, EVP_MAX_MD_SIZE) && (int)len == chunk);
}

// The P_hash of TLS 1.0: A(1) = HMAC(seed), A(i+1) = HMAC(A(i)), and output block i is HMAC(A(i) +
// seed). For olen 48, MD5 with its 16 bytes takes three full blocks, while SHA1 with its 20 bytes
// takes 20 + 20 + 8 and drops the rest of the last block.
void tls1_P_hash(const EVP_MD *md, const uint8_t *sec, int sec_len, const uint8_t *seed, int seed_len,
                 uint8_t *out, int olen)
{
    ASSERT(sec_len >= 0 && seed_len >= 0 && olen >= 0);
    const int chunk = EVP_MD_get_size(md);
    ASSERT(chunk > 0 && chunk <= EVP_MAX_MD_SIZE);
    uint8_t a[EVP_MAX_MD_SIZE];
    uint8_t block[EVP_MAX_MD_SIZE];

    // One context keyed once serves every HMAC of the expansion.
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(prf_hmac_algorithm());
    check_malloc_return(ctx);
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, (char *)EVP_MD_get0_name(md), 0);
    params[1] = OSSL_PARAM_construct_end();
    // EVP_MAC_init takes a null key to mean that the key stays as it is. An empty secret therefore
    // needs a real pointer along with its length of 0.
    static const uint8_t no_key = 0;
    ASSERT(EVP_MAC_init(ctx, sec_len ? sec : &no_key, (size_t)sec_len, params));

    prf_hmac(ctx, seed, (size_t)seed_len, nullptr, 0, a, chunk);  // A(1)
    while (olen > 0) {
        prf_hmac(ctx, a, (size_t)chunk, seed, (size_t)seed_len, block, chunk);
        // The last block may be cut short: with olen 8 left and a chunk of 20, only 8 bytes are
        // copied and the loop ends.
        const int n = olen < chunk ? olen : chunk;
        memcpy(out, block, (size_t)n);
        out += n;
        olen -= n;
        // The next A value is computed in place, and only when another block is due, which saves
        // one HMAC at the end.
        if (olen > 0)
            prf_hmac(ctx, a, (size_t)chunk, nullptr, 0, a, chunk);  // A(i+1)
    }
    EVP_MAC_CTX_free(ctx);
    // Both arrays hold values derived from the secret, and block may hold output bytes that became
    // key material.
    OPENSSL_cleanse(a, sizeof(a));
    OPENSSL_cleanse(block, sizeof(block));
}

// The TLS 1.0 PRF: an MD5 expansion of the first half of the secret XORed with a SHA1 expansion of
// the second half. The label argument already holds label and seed joined, as corvane_PRF builds
// it.
void tls1_PRF(const uint8_t *label, int label_len, const uint8_t *sec, int slen, uint8_t *out1, int olen)
{
    ASSERT(slen >= 0 && olen >= 0);
    // Halves of ceil(slen / 2) bytes; they share the middle byte when slen is odd.
    const int len = slen / 2 + (slen & 1);
    const uint8_t *s1 = sec;
    // With slen 48, len is 24 and the halves are bytes 0 to 23 and 24 to 47. With slen 5, len is 3
    // and they are bytes 0 to 2 and 2 to 4.
    const uint8_t *s2 = sec + (slen - len);
    // malloc(0) may return null, which check_malloc_return would take for exhausted memory, so at
    // least one byte is requested.
    uint8_t *out2 = (uint8_t *)malloc(olen > 0 ? (size_t)olen : 1);
    check_malloc_return(out2);

    // The MD5 stream goes straight into the caller's buffer and the SHA1 stream into the scratch
    // copy; the loop below folds the second into the first.
    tls1_P_hash(EVP_md5(), s1, len, label, label_len, out1, olen);
    tls1_P_hash(EVP_sha1(), s2, len, label, label_len, out2, olen);
    for (int i = 0; i < olen; ++i)
        out1[i] ^= out2[i];

    OPENSSL_cleanse(out2, olen > 0 ? (size_t)olen : 1);
    free(out2);
}

// Joins label, client seed, server seed and the optional session ids into one seed and runs
// tls1_PRF over it. The client's part comes first on both ends, whatever the local role; swapped
// arguments on one side would give the two peers different keys.
void corvane_PRF(const uint8_t *secret, int secret_len, const char *label, const uint8_t *client_seed,
                 int client_seed_len, const uint8_t *server_seed, int server_seed_len,
                 const struct session_id *client_sid, const struct session_id *server_sid, uint8_t *output,
                 int output_len)
{
    const int label_len = (int)strlen(label);
    // Room for both session ids is reserved even when they are null, so the asserted writes below
    // cannot run out of space.
    struct buffer seed = alloc_buf((size_t)label_len + (size_t)client_seed_len + (size_t)server_seed_len +
                                   SID_SIZE * 2);
    ASSERT(buf_write(&seed, label, label_len));
    ASSERT(buf_write(&seed, client_seed, client_seed_len));
    ASSERT(buf_write(&seed, server_seed, server_seed_len));
    if (client_sid)
        ASSERT(buf_write(&seed, client_sid->id, SID_SIZE));
    if (server_sid)
        ASSERT(buf_write(&seed, server_sid->id, SID_SIZE));

    tls1_PRF(BPTR(&seed), BLEN(&seed), secret, secret_len, output, output_len);

    // The seed contains the random values of both peers, so the content is zeroed before the
    // memory is released.
    buf_clear(&seed);
    free_buf(&seed);
}

// Derives the data channel keys in two steps: pre-master and random1 values give a 48-byte master,
// then master, random2 values and session ids give both directional keys. Callers pass the
// client's session id first on either end. On false no cipher context has been set up.
bool generate_key_expansion(struct key_ctx_bi *key, const struct key_type *key_type,
                            const struct key_source2 *key_src, const struct session_id *client_sid,
                            const struct session_id *server_sid, bool server)
{
    uint8_t master[48];
    struct key2 key2;
    bool ret = false;
    memset(master, 0, sizeof(master));
    memset(&key2, 0, sizeof(key2));

    // Only the client's pre-master enters. The session ids are left out here and are mixed in by
    // the second step.
    corvane_PRF(key_src->client.pre_master, sizeof(key_src->client.pre_master), KEY_EXPANSION_MASTER,
                key_src->client.random1, sizeof(key_src->client.random1), key_src->server.random1,
                sizeof(key_src->server.random1), nullptr, nullptr, master, sizeof(master));
    // The output runs over both key structures as one byte string, so the layout and size of
    // struct key are part of what the two peers must agree on.
    corvane_PRF(master, sizeof(master), KEY_EXPANSION_KEYS, key_src->client.random2, sizeof(key_src->client.random2),
                key_src->server.random2, sizeof(key_src->server.random2), client_sid, server_sid,
                (uint8_t *)key2.keys, sizeof(key2.keys));
    key2.n = 2;

    {
        bool good = true;
        // Both keys are checked before any context is built, so a bad second key cannot leave the
        // link with just one direction installed.
        for (int i = 0; i < 2; ++i) {
            fixup_key(&key2.keys[i], key_type);
            if (!check_key(&key2.keys[i], key_type)) {
                msg(LOGF_TLS_ERRORS, "TLS Error: Bad dynamic key generated");
                good = false;
                break;
            }
        }
        if (good) {
            // The roles take mirrored keys: a server encrypts with keys[1] and decrypts with
            // keys[0], a client encrypts with keys[0] and decrypts with keys[1].
            const int s = server ? 1 : 0;
            init_key_ctx(&key->encrypt, &key2.keys[s], key_type, 1, "Data Channel Encrypt");
            init_key_ctx(&key->decrypt, &key2.keys[1 - s], key_type, 0, "Data Channel Decrypt");
            ret = true;
        }
    }

    // Reached on success and on failure alike; the contexts were initialised from key2, so the raw
    // keys are no longer needed here.
    OPENSSL_cleanse(master, sizeof(master));
    OPENSSL_cleanse(&key2, sizeof(key2));
    return ret;
}

// ================================================================ printers

const char *state_name(int state)
{
    // The results are string literals, so callers may keep them and must not free them. A value
    // outside the list gets a placeholder instead of a null, which keeps log calls simple.
    switch (state) {
    case S_UNDEF: return "S_UNDEF";
    case S_INITIAL: return "S_INITIAL";
    case S_PRE_START: return "S_PRE_START";
    case S_START: return "S_START";
    case S_SENT_KEY: return "S_SENT_KEY";
    case S_GOT_KEY: return "S_GOT_KEY";
    case S_ACTIVE: return "S_ACTIVE";
    case S_NORMAL_OP: return "S_NORMAL_OP";
    case S_ERROR: return "S_ERROR";
    default: return "S_???";
    }
}

const char *session_index_name(int index)
{
    switch (index) {
    case TM_ACTIVE: return "TM_ACTIVE";
    case TM_UNTRUSTED: return "TM_UNTRUSTED";
    case TM_LAME_DUCK: return "TM_LAME_DUCK";
    default: return "TM_???";
    }
}

// Lists the key states in the order of multi->key_scan, which tls_multi_init sets up. The text
// belongs to gc and lives as long as that arena.
const char *print_key_id(struct tls_multi *multi, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
        const struct key_state *ks = multi->key_scan[i];
        buf_printf(&out, " [key#%d state=%s id=%d sid=%s]", i, state_name(ks->state), ks->key_id,
                   session_id_print(&ks->session_id_remote, gc));
    }
    return BSTR(&out);
}

// Returns the pointer stored by tls_multi_init_set_options, not a copy.
const char *local_options_string(const struct tls_session *session)
{
    return session->opt->local_options;
}

// ================================================================ frames

void tls_adjust_frame_parameters(struct frame *frame)
{
    frame_add_to_extra_frame(frame, 1);  // opcode and key id
}

// Starts from the link MTU and link overhead of the data channel and adds the control channel's
// own overhead: opcode byte, acknowledgement list, session id and packet id. Buffers sized from
// this frame depend on it, so it has to run before they are allocated.
void tls_init_control_channel_frame_parameters(const struct frame *data_channel_frame, struct frame *frame)
{
    frame->link_mtu = data_channel_frame->link_mtu;
    frame->extra_link = data_channel_frame->extra_link;
    frame_add_to_extra_frame(frame, 1);
    reliable_ack_adjust_frame_parameters(frame, RELIABLE_ACK_MAX_IN_PACKET);
    frame_add_to_extra_frame(frame, SID_SIZE + (int)sizeof(reliable_pid_t));
    // The smallest link MTU: at most 100 bytes of TLS ciphertext per packet.
    frame_set_mtu_dynamic(frame, 0, MTU_DYN_IS_TUN);
}

// ================================================================ memory pipes

static BIO *getbio(const BIO_METHOD *type, const char *desc)
{
    BIO *ret = BIO_new(type);
    if (!ret)
        msg(LOGF_FATAL | LOGF_TLSERR, "Error creating %s BIO", desc);
    return ret;
}

// Returns 1 when all bytes were taken, 0 when nothing was written and the caller may try again,
// and -1 on error. A partial write counts as an error, because the callers have no way to resume
// in the middle of a buffer.
static int bio_write(BIO *bio, const uint8_t *data, int size, const char *desc)
{
    ASSERT(size >= 0);
    if (size == 0)
        return 0;
    const int i = BIO_write(bio, data, size);
    if (i < 0) {
        // A retry is normal while the handshake is still waiting for the peer: the TLS object
        // cannot accept plaintext yet.
        if (BIO_should_retry(bio))
            return 0;
        msg(LOGF_TLS_ERRORS | LOGF_TLSERR, "TLS ERROR: BIO write %s error", desc);
        // The OpenSSL error queue belongs to the thread; an entry left there could be blamed on a
        // later, unrelated operation.
        ERR_clear_error();
        return -1;
    }
    if (i != size) {
        msg(LOGF_TLS_ERRORS | LOGF_TLSERR, "TLS ERROR: BIO write %s incomplete %d/%d", desc, i, size);
        ERR_clear_error();
        return -1;
    }
    msg(LOGF_DEBUG8, "BIO write %s %d bytes", desc, i);
    return 1;
}

// Empties the buffer only after a complete write. On 0 or -1 the data stays in place, so the same
// buffer can be offered again.
static void bio_write_post(int status, struct buffer *buf)
{
    if (status == 1) {
        buf_clear(buf);  // zeroes the content
        buf->len = 0;
    }
}

// Returns 1 when data was read, 0 when there is none for now and -1 on error. The read is limited
// by both the free room of buf and maxlen: with 2048 bytes free and maxlen 100 it asks for 100.
static int bio_read(BIO *bio, struct buffer *buf, int maxlen, const char *desc)
{
    ASSERT(buf->len >= 0);
    // A filled buffer has not been consumed yet, and reading now would overwrite it. The pending
    // data stays in the BIO for a later call.
    if (buf->len)
        return 0;
    int len = buf_forward_capacity(buf);
    if (maxlen < len)
        len = maxlen;
    const int i = BIO_read(bio, BPTR(buf), len);
    if (i < 0) {
        if (BIO_should_retry(bio))
            return 0;
        msg(LOGF_TLS_ERRORS | LOGF_TLSERR, "TLS_ERROR: BIO read %s error", desc);
        buf->len = 0;
        ERR_clear_error();
        return -1;
    }
    if (i == 0) {
        buf->len = 0;
        return 0;
    }
    msg(LOGF_DEBUG8, "BIO read %s %d bytes", desc, i);
    buf->len = i;
    return 1;
}

// Plaintext enters through the SSL BIO; the TLS object encrypts it into ct_out, from where
// key_state_read_ciphertext collects it.
int key_state_write_plaintext(struct tls_multi *, struct key_state *ks, struct buffer *buf)
{
    const int ret = bio_write(ks->ssl_bio, BPTR(buf), BLEN(buf), "tls_write_plaintext");
    bio_write_post(ret, buf);
    return ret;
}

// Unlike the buffer variant this leaves the source untouched, so the caller has to look at the
// result to know whether the data must be offered again.
int key_state_write_plaintext_const(struct tls_multi *, struct key_state *ks, const uint8_t *data, int len)
{
    return bio_write(ks->ssl_bio, data, len, "tls_write_plaintext_const");
}

// Only queues the peer's bytes in ct_in. The TLS object processes them when ssl_bio is next read
// or written.
int key_state_write_ciphertext(struct tls_multi *, struct key_state *ks, struct buffer *buf)
{
    const int ret = bio_write(ks->ct_in, BPTR(buf), BLEN(buf), "tls_write_ciphertext");
    bio_write_post(ret, buf);
    return ret;
}

// Reading also drives the TLS object: it consumes what is queued in ct_in and may put handshake
// replies into ct_out, even when no plaintext comes back.
int key_state_read_plaintext(struct tls_multi *, struct key_state *ks, struct buffer *buf, int maxlen)
{
    return bio_read(ks->ssl_bio, buf, maxlen, "tls_read_plaintext");
}

// The TLS output is a byte stream, so maxlen may cut it anywhere; what is left stays in ct_out for
// the next call.
int key_state_read_ciphertext(struct tls_multi *, struct key_state *ks, struct buffer *buf, int maxlen)
{
    return bio_read(ks->ct_out, buf, maxlen, "tls_read_ciphertext");
}

// ================================================================ key states

void key_state_init(struct tls_session *session, struct key_state *ks)
{
    // Builds a key state from the session's options. It also advances the session: the next call
    // on the same session gets the next key id and the soft reset opcode. The old content is
    // overwritten without being freed, so a used key state must go through key_state_free first.
    update_time();
    memset(ks, 0, sizeof(*ks));

    ks->ssl = SSL_new(session->opt->ssl_ctx);
    if (!ks->ssl)
        msg(LOGF_FATAL | LOGF_TLSERR, "SSL_new failed");
    // Peer verification finds its session here.
    SSL_set_ex_data(ks->ssl, mydata_index, session);

    ks->ssl_bio = getbio(BIO_f_ssl(), "ssl_bio");
    ks->ct_in = getbio(BIO_s_mem(), "ct_in");
    ks->ct_out = getbio(BIO_s_mem(), "ct_out");

    if (session->opt->server)
        SSL_set_accept_state(ks->ssl);
    else
        SSL_set_connect_state(ks->ssl);
    // The TLS object takes ownership of both memory BIOs here, reading from ct_in and writing to
    // ct_out.
    SSL_set_bio(ks->ssl, ks->ct_in, ks->ct_out);
    // BIO_NOCLOSE keeps ssl_bio from freeing the TLS object along with itself; key_state_free
    // releases the two separately.
    BIO_set_ssl(ks->ssl_bio, ks->ssl, BIO_NOCLOSE);

    // The first key of a session takes the hard reset opcode chosen by tls_session_init. Every
    // later one finds P_CONTROL_SOFT_RESET_V1, left here by its predecessor.
    ks->initial_opcode = session->initial_opcode;
    session->initial_opcode = P_CONTROL_SOFT_RESET_V1;
    ks->state = S_INITIAL;

    // The session stores the id of the next key. When the masked increment comes out as 0 it is
    // moved on to 1, so ids run 0, 1, 2 and so on, then wrap to 1.
    ks->key_id = session->key_id;
    // 0 names only a session's first key.
    session->key_id = (session->key_id + 1) & P_KEY_ID_MASK;
    if (!session->key_id)
        session->key_id = 1;

    // These objects live on the heap and the key state holds just pointers, so the structure copy
    // in move_session hands them over without moving them.
    ks->key_src = (struct key_source2 *)calloc(1, sizeof(struct key_source2));
    check_malloc_return(ks->key_src);
    ks->send_reliable = (struct reliable *)calloc(1, sizeof(struct reliable));
    check_malloc_return(ks->send_reliable);
    ks->rec_reliable = (struct reliable *)calloc(1, sizeof(struct reliable));
    check_malloc_return(ks->rec_reliable);
    ks->rec_ack = (struct reliable_ack *)calloc(1, sizeof(struct reliable_ack));
    check_malloc_return(ks->rec_ack);

    const struct frame *frame = &session->opt->frame;
    // Taken from the control channel frame, which tls_multi_init_finalize must have computed
    // before the first session is created.
    const int buf_size = frame_buf_size(frame);
    ks->plaintext_read_buf = alloc_buf(TLS_CHANNEL_BUF_SIZE);
    ks->plaintext_write_buf = alloc_buf(TLS_CHANNEL_BUF_SIZE);
    // The hold option applies to key id 0 alone; renegotiated keys pass false and start sending at
    // once.
    reliable_init(ks->send_reliable, buf_size, frame_headroom(frame, 0), RELIABLE_ACK_MAX_IN_PACKET,
                  ks->key_id ? false : session->opt->xmit_hold);
    reliable_init(ks->rec_reliable, buf_size, frame_headroom(frame, 0), RELIABLE_CAPACITY, false);
    reliable_set_timeout(ks->send_reliable, session->opt->packet_timeout);

    packet_id_init(&ks->packet_id, session->opt->replay_window, session->opt->replay_time);

    // The counter sits in the shared context, so each key negotiated through it gets its own id
    // for the management interface to refer to.
    if (session->opt->mda_context)
        ks->mda_key_id = session->opt->mda_context->mda_key_id_counter++;
}

// Also runs on slots that were never initialised, since tls_session_free walks all of them; hence
// the pointer tests. Freed pointers are reset to null, so a second call does not release them
// again.
void key_state_free(struct key_state *ks, bool clear)
{
    ks->state = S_UNDEF;
    // ssl stands for the whole group: the three BIOs were created together with it, so one test
    // covers them.
    if (ks->ssl) {
        BIO_free_all(ks->ssl_bio);
        SSL_free(ks->ssl);  // frees ct_in and ct_out
        ks->ssl = nullptr;
        ks->ssl_bio = ks->ct_in = ks->ct_out = nullptr;
    }
    free_key_ctx_bi(&ks->key);
    free_buf(&ks->plaintext_read_buf);
    free_buf(&ks->plaintext_write_buf);
    if (ks->paybuf) {
        buffer_list_free(ks->paybuf);
        ks->paybuf = nullptr;
    }
    if (ks->send_reliable) {
        reliable_free(ks->send_reliable);
        free(ks->send_reliable);
        ks->send_reliable = nullptr;
    }
    if (ks->rec_reliable) {
        reliable_free(ks->rec_reliable);
        free(ks->rec_reliable);
        ks->rec_reliable = nullptr;
    }
    free(ks->rec_ack);
    ks->rec_ack = nullptr;
    if (ks->key_src) {
        // The key source holds the pre-master and random values from which the data keys can be
        // recomputed, so it is wiped before its memory goes back to the heap.
        OPENSSL_cleanse(ks->key_src, sizeof(*ks->key_src));
        free(ks->key_src);
        ks->key_src = nullptr;
    }
    packet_id_free(&ks->packet_id);
    // Needs the content of ks, so it has to come before the wipe below.
    key_state_rm_auth_control_file(ks);
    if (clear)
        OPENSSL_cleanse(ks, sizeof(*ks));
}

// ================================================================ sessions

void tls_session_set_self_referential_pointers(struct tls_session *session)
{
    // This pointer refers to a member of the session itself. After a structure copy it would still
    // point into the old slot, so it is set again whenever a session changes place.
    session->tls_auth.packet_id = &session->tls_auth_pid;
    // A moved session's TLS objects must find it at its new place.
    for (int i = 0; i < KS_SIZE; ++i)
        if (session->key[i].ssl)
            SSL_set_ex_data(session->key[i].ssl, mydata_index, session);
}

// Creates a fresh session with a new random id and one key state in KS_CURRENT. Whatever the slot
// held is overwritten, not freed; reset_session shows the order for a slot in use.
void tls_session_init(struct tls_multi *multi, struct tls_session *session)
{
    struct gc_arena gc = gc_new();
    msg(LOGF_DEBUG9, "TLS: tls_session_init: entry");
    memset(session, 0, sizeof(*session));
    session->opt = &multi->opt;

    // An undefined id marks an empty slot, which tls_untrusted_session tests for, so a live
    // session must not end up with one.
    do {
        session_id_random(&session->session_id);
    } while (!session_id_defined(&session->session_id));

    ASSERT(session->opt->key_method >= 1);
    if (session->opt->key_method == 1)
        session->initial_opcode = session->opt->server ? P_CONTROL_HARD_RESET_SERVER_V1
                                                       : P_CONTROL_HARD_RESET_CLIENT_V1;
    else
        session->initial_opcode = session->opt->server ? P_CONTROL_HARD_RESET_SERVER_V2
                                                       : P_CONTROL_HARD_RESET_CLIENT_V2;

    // The copy brings the packet_id pointer of the options with it. The next call replaces it with
    // the session's own, which must happen before the persisted packet ids are loaded through it.
    session->tls_auth = session->opt->tls_auth;
    tls_session_set_self_referential_pointers(session);
    packet_id_init(&session->tls_auth_pid, session->opt->replay_window, session->opt->replay_time);
    packet_id_persist_load_obj(session->tls_auth.pid_persist, session->tls_auth.packet_id);

    // Comes last because key_state_init reads the options, the opcode and the key id from the
    // session.
    key_state_init(session, &session->key[KS_CURRENT]);

    msg(LOGF_DEBUG9, "TLS: tls_session_init: new session object, sid=%s",
        session_id_print(&session->session_id, &gc));
    gc_free(&gc);
}

void tls_session_free(struct tls_session *session, bool clear)
{
    // The pointer is null in a slot that never held a session, and then there is no packet id
    // state to release.
    if (session->tls_auth.packet_id)
        packet_id_free(session->tls_auth.packet_id);
    for (int i = 0; i < KS_SIZE; ++i)
        key_state_free(&session->key[i], false);
    free(session->common_name);
    session->common_name = nullptr;
    cert_hash_free(session->cert_hash_set);
    session->cert_hash_set = nullptr;
    if (clear)
        OPENSSL_cleanse(session, sizeof(*session));
}

// Moves a session by structure copy. The old session in dest is freed first, since the copy would
// otherwise lose its pointers; afterwards dest owns everything that src pointed to.
void move_session(struct tls_multi *multi, int dest, int src, bool reinit_src)
{
    msg(LOGF_TLS_STATE, "TLS: move_session: dest=%s src=%s reinit_src=%d", session_index_name(dest),
        session_index_name(src), reinit_src);
    ASSERT(src != dest);
    ASSERT(src >= 0 && src < TM_SIZE);
    ASSERT(dest >= 0 && dest < TM_SIZE);
    tls_session_free(&multi->session[dest], false);
    multi->session[dest] = multi->session[src];
    tls_session_set_self_referential_pointers(&multi->session[dest]);
    // The source is overwritten, not freed: its pointers now belong to dest, and tls_session_free
    // on it would destroy the session just moved.
    if (reinit_src)
        tls_session_init(multi, &multi->session[src]);
    else
        memset(&multi->session[src], 0, sizeof(multi->session[src]));
    msg(LOGF_DEBUG9, "TLS: move_session: exit");
}

// The replacement starts from scratch: new session id, key id 0 and a hard reset opcode.
void reset_session(struct tls_multi *multi, struct tls_session *session)
{
    tls_session_free(session, false);
    tls_session_init(multi, session);
}

// Lowers *earliest to the nearer of the two times and keeps it from going below 0. From 10, a
// value of 3 gives 3 and a value of -2 gives 0.
void compute_earliest_wakeup(interval_t *earliest, interval_t seconds_from_now)
{
    if (seconds_from_now < *earliest)
        *earliest = seconds_from_now;
    if (*earliest < 0)
        *earliest = 0;
}

// True means that the key should be removed now. Otherwise the wakeup is pulled forward to its
// expiry: with must_die at 1000 and now at 990, the caller wakes in 10 seconds at the latest.
bool lame_duck_must_die(const struct tls_session *session, interval_t *wakeup)
{
    const struct key_state *lame = &session->key[KS_LAME_DUCK];
    if (lame->state >= S_INITIAL) {
        ASSERT(lame->must_die);
        if (now >= lame->must_die)
            return true;
        compute_earliest_wakeup(wakeup, (interval_t)(lame->must_die - now));
        return false;
    }
    // In a state below S_INITIAL no deadline is looked at; only a failed key asks for removal, an
    // empty slot does not.
    return lame->state == S_ERROR;
}

// ================================================================ tls_multi

struct tls_multi *tls_multi_init(struct tls_options *tls_options)
{
    struct tls_multi *ret = (struct tls_multi *)calloc(1, sizeof(struct tls_multi));
    check_malloc_return(ret);
    // A structure copy: later changes to the caller's options do not reach this object, while
    // strings and contexts behind pointers remain shared.
    ret->opt = *tls_options;
    // The copied pointer would still refer to the key in the caller's options, so it is turned to
    // the copy held here.
    ret->opt.tls_auth.key_ctx_bi = &ret->opt.tls_auth_key;
    // These pointers name slots, not sessions. They stay valid when move_session changes what a
    // slot holds, so the list is built once. The untrusted session has no entry.
    ret->key_scan[0] = &ret->session[TM_ACTIVE].key[KS_CURRENT];
    ret->key_scan[1] = &ret->session[TM_ACTIVE].key[KS_LAME_DUCK];
    ret->key_scan[2] = &ret->session[TM_LAME_DUCK].key[KS_LAME_DUCK];
    return ret;
}

void tls_multi_init_finalize(struct tls_multi *multi, const struct frame *frame)
{
    // The frame comes first: the link buffer below and the reliability buffers of the first
    // session are sized from it.
    tls_init_control_channel_frame_parameters(frame, &multi->opt.frame);
    multi->to_link_buf = alloc_buf((size_t)frame_buf_size(&multi->opt.frame));
    tls_session_init(multi, &multi->session[TM_ACTIVE]);
    // The slot of a second session stays empty until a peer opens one
    // (tls_untrusted_session): it would hold a TLS object and buffers for
    // every client, and nearly every client never uses it.
}

// Creates the second session on first demand and returns the existing one afterwards. The defined
// session id is what tells the two cases apart.
struct tls_session *tls_untrusted_session(struct tls_multi *multi)
{
    struct tls_session *s = &multi->session[TM_UNTRUSTED];
    if (!session_id_defined(&s->session_id))
        tls_session_init(multi, s);
    return s;
}

// Only the pointers are stored, so both strings must outlive the tls_multi object.
void tls_multi_init_set_options(struct tls_multi *multi, const char *local, const char *remote)
{
    multi->opt.local_options = local;
    multi->opt.remote_options = remote;
}

void tls_multi_free(struct tls_multi *multi, bool clear)
{
    ASSERT(multi);
    man_def_auth_set_client_reason(multi, nullptr);
    free(multi->peer_info);
    free(multi->locked_cn);
    free(multi->locked_username);
    cert_hash_free(multi->locked_cert_hash_set);
    // The sessions are released without a wipe of their own, because the wipe of the whole object
    // below covers them when clear is set.
    for (int i = 0; i < TM_SIZE; ++i)
        tls_session_free(&multi->session[i], false);
    free_buf(&multi->to_link_buf);
    if (clear)
        OPENSSL_cleanse(multi, sizeof(*multi));
    free(multi);
}

// Holds its own key structure and frame, without any session. The object belongs to gc, so the
// caller does not free it.
struct tls_auth_standalone *tls_auth_standalone_init(struct tls_options *tls_options, struct gc_arena *gc)
{
    struct tls_auth_standalone *tas;
    ALLOC_OBJ_CLEAR_GC(tas, struct tls_auth_standalone, gc);
    tas->tls_auth_key = tls_options->tls_auth_key;
    // Points at the key inside this object, not at the one in the options it was copied from.
    tas->tls_auth_options.key_ctx_bi = &tas->tls_auth_key;
    tas->tls_auth_options.flags |= CRYPTO_FLAG_PID_LONG_FORM;
    tas->frame = tls_options->frame;
    return tas;
}

void tls_auth_standalone_finalize(struct tls_auth_standalone *tas, const struct frame *frame)
{
    tls_init_control_channel_frame_parameters(frame, &tas->frame);
}

// ================================================================ key-method strings

bool write_empty_string(struct buffer *buf)
{
    // A bare length of 0 with no bytes after it. write_string with "" differs: it sends length 1
    // and a NUL.
    return buf_write_u16(buf, 0);
}

// Writes a 16-bit length that counts the NUL, then the bytes with the NUL: "abc" goes out as
// length 4 and four bytes. A negative maxlen sets no limit beyond the 65535 that the length field
// can hold.
bool write_string(struct buffer *buf, const char *str, int maxlen)
{
    const size_t n = strlen(str) + 1;
    if (n < 1 || (maxlen >= 0 && n > (size_t)maxlen) || n > 0xFFFF)
        return false;
    if (!buf_write_u16(buf, (int)n))
        return false;
    return buf_write(buf, str, (int)n);
}

// Returns true only for a string of at least one byte that fits capacity, terminator included.
// Length 0, as write_empty_string sends it, gives false, which is how a missing user name shows
// up.
int read_string(struct buffer *buf, char *str, unsigned int capacity)
{
    const int len = buf_read_u16(buf);
    if (len < 1 || (unsigned int)len > capacity)
        return false;
    if (!buf_read(buf, str, len))
        return false;
    // The last byte is overwritten whatever the peer sent, so str is terminated even when the
    // sender left out its NUL.
    str[len - 1] = '\0';
    return true;
}

// Returns null for an empty string as well as for one that is cut short. Otherwise the result is
// on the heap and the caller must free it.
char *read_string_alloc(struct buffer *buf)
{
    const int len = buf_read_u16(buf);
    if (len < 1)
        return nullptr;
    char *str = (char *)malloc((size_t)len);
    check_malloc_return(str);
    if (!buf_read(buf, str, len)) {
        free(str);
        return nullptr;
    }
    str[len - 1] = '\0';
    return str;
}

// Moves past one string in the buffer; a null result is fine for free.
void read_string_discard(struct buffer *buf)
{
    char *data = read_string_alloc(buf);
    free(data);
}

// ================================================================ key method 1

bool key_method_1_write(struct buffer *buf, struct tls_session *session)
{
    // Sends a randomly drawn key followed by the options string. The same key becomes the local
    // encrypt key, and the peer installs it as its decrypt key in key_method_1_read.
    struct key key;
    struct key_state *ks = &session->key[KS_CURRENT];
    ASSERT(session->opt->key_method == 1);
    ASSERT(buf_init(buf, 0));

    generate_key_random(&key, &session->opt->key_type);
    if (!check_key(&key, &session->opt->key_type)) {
        msg(LOGF_TLS_ERRORS, "TLS Error: Bad encrypting key generated");
        OPENSSL_cleanse(&key, sizeof(key));
        return false;
    }
    if (!write_key(&key, &session->opt->key_type, buf)) {
        msg(LOGF_TLS_ERRORS, "TLS Error: write_key failed");
        OPENSSL_cleanse(&key, sizeof(key));
        return false;
    }
    init_key_ctx(&ks->key.encrypt, &key, &session->opt->key_type, 1, "Data Channel Encrypt");
    OPENSSL_cleanse(&key, sizeof(key));
    // The server read the client's key before it writes its own.
    if (session->opt->server)
        ks->data_keys_installed = true;

    const char *local = local_options_string(session);
    // The options end the message, so they carry no length, just their NUL; the reader takes all
    // remaining bytes as the string.
    if (!buf_write(buf, local, (int)strlen(local) + 1)) {
        msg(LOGF_TLS_ERRORS, "TLS Error: KM1 write options failed");
        return false;
    }
    return true;
}

bool key_method_1_read(struct buffer *buf, struct tls_session *session)
{
    // Counterpart of key_method_1_write: the peer's key becomes the local decrypt key. The key
    // state counts as authenticated once the certificate was verified and the message parsed.
    struct key key;
    struct key_state *ks = &session->key[KS_CURRENT];
    // Done before the first jump to error, where the structure is wiped whether or not a key was
    // read.
    memset(&key, 0, sizeof(key));
    ASSERT(session->opt->key_method == 1);

    if (!session->verified) {
        msg(LOGF_TLS_ERRORS, "TLS Error: Certificate verification failed (key-method 1)");
        goto error;
    }
    if (read_key(&key, &session->opt->key_type, buf) != 1) {
        msg(LOGF_TLS_ERRORS, "TLS Error: Error reading data channel key from plaintext buffer");
        goto error;
    }
    if (!check_key(&key, &session->opt->key_type)) {
        msg(LOGF_TLS_ERRORS, "TLS Error: Bad decrypting key received from peer");
        goto error;
    }
    if (buf->len < 1) {
        msg(LOGF_TLS_ERRORS, "TLS Error: Missing options string");
        goto error;
    }
    // A mismatch of the options only causes a warning here. The comparison gets the remaining
    // length, because the peer's text need not be terminated.
    if (!session->opt->disable_occ &&
        !options_cmp_equal_safe((char *)BPTR(buf), session->opt->remote_options, (size_t)buf->len))
        options_warning_safe((char *)BPTR(buf), session->opt->remote_options, (size_t)buf->len);

    // Must follow the options check, which reads directly from this buffer.
    buf_clear(buf);
    init_key_ctx(&ks->key.decrypt, &key, &session->opt->key_type, 0, "Data Channel Decrypt");
    OPENSSL_cleanse(&key, sizeof(key));
    ks->authenticated = true;
    // The client wrote its own key before it reads the server's.
    if (!session->opt->server)
        ks->data_keys_installed = true;
    return true;

error:
    buf_clear(buf);
    OPENSSL_cleanse(&key, sizeof(key));
    return false;
}

// ================================================================ key method 2

static const char PEER_INFO_VERSION[] = "2.2.1";
static const char PEER_INFO_PLATFORM[] = "linux";

// Sends the peer information as one string of NAME=value lines. When the option is off an empty
// string takes its place, so the field is present in the message either way.
bool push_peer_info(struct buffer *buf, struct tls_session *session)
{
    struct gc_arena gc = gc_new();
    bool ret = false;
    if (session->opt->push_peer_info) {
        struct buffer out = alloc_buf_gc(PEER_INFO_BUF_SIZE, &gc);
        uint8_t macaddr[6];
        buf_printf(&out, "IV_VER=%s\n", PEER_INFO_VERSION);
        buf_printf(&out, "IV_PLAT=%s\n", PEER_INFO_PLATFORM);
        if (get_default_gateway_mac_addr(macaddr))
            buf_printf(&out, "IV_HWADDR=%s\n", format_hex_ex(macaddr, 6, 0, 1, ":", &gc));
        if (session->opt->es) {
            for (const struct env_item *e = session->opt->es->list; e; e = e->next) {
                // Of the environment, only entries whose names start with UV_ are sent to the
                // peer.
                if (!e->string || strncmp(e->string, "UV_", 3))
                    continue;
                // The 2 covers the newline and the NUL: "UV_A=1" has 6 characters and needs 8 free
                // bytes. An entry that does not fit is left out whole, and a shorter one after it
                // may still go in.
                if (buf_forward_capacity(&out) >= (int)strlen(e->string) + 2)
                    buf_printf(&out, "%s\n", e->string);
            }
        }
        if (!write_string(buf, BSTR(&out), -1))
            goto done;
    } else if (!write_empty_string(buf)) {
        goto done;
    }
    ret = true;
done:
    gc_free(&gc);
    return ret;
}

// Writes, in this order, a zero word, the method byte, the key source, the options, user name,
// password and peer information. key_method_2_read takes the fields in the same order, so the two
// must be changed together.
bool key_method_2_write(struct buffer *buf, struct tls_session *session)
{
    struct key_state *ks = &session->key[KS_CURRENT];
    ASSERT(session->opt->key_method == 2);
    ASSERT(buf_init(buf, 0));

    if (!buf_write_u32(buf, 0) || !buf_write_u8(buf, session->opt->key_method & 0x0F))
        goto error;
    if (!key_source2_randomize_write(ks->key_src, buf, session->opt->server))
        goto error;
    if (!write_string(buf, local_options_string(session), TLS_OPTIONS_LEN))
        goto error;

    if (auth_user_pass_enabled) {
        auth_user_pass_setup(nullptr);
        if (!write_string(buf, auth_user_pass.username, -1) || !write_string(buf, auth_user_pass.password, -1))
            goto error;
        // The credentials are in the message now, so the global copy is purged until
        // auth_user_pass_setup is called again.
        purge_user_pass(&auth_user_pass, false);
    } else {
        // Two empty strings keep the places of user name and password, so the peer information
        // that follows is still found at its position.
        if (!write_empty_string(buf) || !write_empty_string(buf))
            goto error;
    }
    if (!push_peer_info(buf, session))
        goto error;

    // The server derives once it accepted the client's message; an
    // unauthenticated key carries no data, so it gets no keys.
    if (session->opt->server && ks->authenticated) {
        // On the server the remote id is the client's, so it goes first; key_method_2_read makes
        // the mirrored call for the client.
        if (!generate_key_expansion(&ks->key, &session->opt->key_type, ks->key_src, &ks->session_id_remote,
                                    &session->session_id, true)) {
            msg(LOGF_TLS_ERRORS, "TLS Error: server generate_key_expansion failed");
            goto error;
        }
        ks->data_keys_installed = true;
    }
    // The server writes last, so its key source has served its purpose even when no keys were
    // derived. A client must keep its own until it has read the server's half.
    if (session->opt->server)
        OPENSSL_cleanse(ks->key_src, sizeof(*ks->key_src));
    return true;

error:
    msg(LOGF_TLS_ERRORS, "TLS Error: Key Method #2 write failed");
    OPENSSL_cleanse(ks->key_src, sizeof(*ks->key_src));
    return false;
}

// The management verdict of one key-method-2 read.
enum { KMDA_UNDEF, KMDA_DEF, KMDA_SUCCESS, KMDA_ERROR };

// Parses the peer's message, then settles ks->authenticated. A true result means that the message
// was processed, not that the peer was accepted: a wrong password still returns true with
// authenticated false, while a malformed message returns false.
bool key_method_2_read(struct buffer *buf, struct tls_multi *multi, struct tls_session *session)
{
    struct gc_arena gc = gc_new();
    struct key_state *ks = &session->key[KS_CURRENT];
    // Declared ahead of the first goto, because C++ does not allow a jump past an initialised
    // variable in the same scope.
    struct user_pass *up = nullptr;
    char *options = nullptr;
    int key_method_flags;
    bool good;
    int kmda = management_enable_def_auth(management) ? KMDA_DEF : KMDA_UNDEF;

    ASSERT(session->opt->key_method == 2);
    options = (char *)gc_malloc(TLS_OPTIONS_LEN, true, &gc);

    (void)buf_read_u32(buf, &good);
    if (!good)
        goto error;
    key_method_flags = buf_read_u8(buf);
    // Only the low four bits name the method: 0x02 and 0x12 both pass, 0x01 does not. A read
    // result of -1 gives 15 and is refused as well.
    if ((key_method_flags & 0x0F) != 2) {
        msg(LOGF_TLS_ERRORS, "TLS ERROR: Unknown key_method/flags=%d received from remote host", key_method_flags);
        goto error;
    }
    if (!key_source2_read(ks->key_src, buf, session->opt->server)) {
        msg(LOGF_TLS_ERRORS,
            "TLS Error: Error reading remote data channel key source entropy from plaintext buffer");
        goto error;
    }
    if (!read_string(buf, options, TLS_OPTIONS_LEN)) {
        msg(LOGF_TLS_ERRORS, "TLS Error: Failed to read required OCC options string");
        goto error;
    }

    // From here on the key counts as refused until one of the checks below says otherwise.
    ks->authenticated = false;

    // With a script, plug-in or management client configured, the user name and password decide.
    // Without one, the certificate result does.
    if (session->opt->auth_user_pass_verify_script ||
        plugin_defined(session->opt->plugins, PLUGIN_AUTH_USER_PASS_VERIFY) || kmda == KMDA_DEF) {
        int s1 = PLUGIN_RESULT_SUCCESS;
        bool s2 = true;
        char *raw_username = nullptr;
        bool username_status, password_status;

        up = (struct user_pass *)gc_malloc(sizeof(struct user_pass), true, &gc);
        // Both strings are read before either result is tested, so a missing name does not keep
        // the password from being consumed.
        username_status = read_string(buf, up->username, USER_PASS_LEN);
        password_status = read_string(buf, up->password, USER_PASS_LEN);
        if (!username_status || !password_status) {
            // If one of the two is missing both are wiped. With the optional flag the checks then
            // go on with an empty name and password.
            OPENSSL_cleanse(up, sizeof(*up));
            if (!(session->opt->ssl_flags & TLSF_AUTH_USER_PASS_OPTIONAL)) {
                msg(LOGF_TLS_ERRORS, "TLS Error: Auth Username/Password was not provided by peer");
                goto error;
            }
        }

        // What scripts and plug-ins see keeps the name's shape; the name
        // itself is reduced to the common-name characters.
        raw_username = string_alloc(up->username, &gc);
        string_mod(raw_username, CHR_PRINT, CHR_NEWLINE | CHR_CR, '_');
        string_mod_sslname(up->username, COMMON_NAME_CHAR_CLASS, session->opt->ssl_flags);
        string_mod(up->password, CHR_PRINT, CHR_NEWLINE | CHR_CR, '_');

        // The object may still hold the information from an earlier key negotiation, so the old
        // string is freed before the new one is stored.
        free(multi->peer_info);
        multi->peer_info = read_string_alloc(buf);
        if (multi->peer_info && !multi->peer_info[0]) {
            free(multi->peer_info);
            multi->peer_info = nullptr;
        }

        // The configured checks all run, whatever the others returned; the results are combined
        // afterwards.
        if (kmda == KMDA_DEF)
            kmda = verify_user_pass_management(session, up, raw_username) ? KMDA_SUCCESS : KMDA_ERROR;
        if (plugin_defined(session->opt->plugins, PLUGIN_AUTH_USER_PASS_VERIFY))
            s1 = verify_user_pass_plugin(session, up, raw_username);
        if (session->opt->auth_user_pass_verify_script)
            s2 = verify_user_pass_script(session, up);

        // Comes after the plug-in call so that it overrides a success reported there; setting s1
        // is enough to fail the combined test below.
        if ((session->opt->ssl_flags & TLSF_USERNAME_AS_COMMON_NAME) &&
            strlen(up->username) >= (size_t)TLS_USERNAME_LEN) {
            msg(LOGF_TLS_ERRORS,
                "TLS Auth Error: --username-as-common name specified and username is longer than the maximum "
                "permitted Common Name length of %d characters",
                TLS_USERNAME_LEN);
            s1 = PLUGIN_RESULT_ERROR;
        }

        // tls_lock_username stands last in the chain, so it is called only for a name that passed
        // the other checks.
        if ((s1 == PLUGIN_RESULT_SUCCESS || s1 == PLUGIN_RESULT_DEFERRED) && s2 && kmda != KMDA_ERROR &&
            tls_lock_username(multi, up->username)) {
            ks->authenticated = true;
            if (s1 == PLUGIN_RESULT_DEFERRED)
                ks->auth_deferred = true;
            // Success from management means here that the verdict is still open, so the key is
            // marked as deferred.
            if (kmda == KMDA_SUCCESS)
                ks->auth_deferred = true;
            if (session->opt->ssl_flags & TLSF_USERNAME_AS_COMMON_NAME)
                set_common_name(session, up->username);
            msg(LOGF_TLS_INFO, "TLS: Username/Password authentication %s for username '%s' %s",
                ks->auth_deferred ? "deferred" : "succeeded", up->username,
                (session->opt->ssl_flags & TLSF_USERNAME_AS_COMMON_NAME) ? "[CN SET]" : "");
        } else {
            msg(LOGF_TLS_ERRORS, "TLS Auth Error: Auth Username/Password verification failed for peer");
        }
        OPENSSL_cleanse(up, sizeof(*up));
    } else {
        // This failure ends the read, unlike a rejected password, which just leaves the key
        // unauthenticated.
        if (!session->verified) {
            msg(LOGF_TLS_ERRORS, "TLS Error: Certificate verification failed (key-method 2)");
            goto error;
        }
        ks->authenticated = true;
    }

    if (!session->common_name)
        set_common_name(session, "");

    // Once a common name is locked, a renegotiation may not bring a different one. The locked name
    // is put back into the session before everything is deauthenticated, so later users of the
    // name do not see the rejected one.
    if (ks->authenticated && multi->locked_cn) {
        const char *cn = session->common_name;
        if (cn && strcmp(cn, multi->locked_cn)) {
            msg(LOGF_TLS_ERRORS, "TLS Auth Error: TLS object CN attempted to change from '%s' to '%s' -- tunnel disabled",
                multi->locked_cn, cn);
            set_common_name(session, multi->locked_cn);
            tls_deauthenticate(multi);
        }
    }
    // Compared only when both sides of the comparison exist; a difference means that the peer
    // presented other certificates than the locked ones.
    if (ks->authenticated && multi->locked_cert_hash_set && session->cert_hash_set &&
        !cert_hash_compare(multi->locked_cert_hash_set, session->cert_hash_set)) {
        msg(LOGF_TLS_ERRORS,
            "TLS Auth Error: TLS object CN=%s client-provided SSL certs unexpectedly changed during mid-session reauth",
            np(session->common_name));
        tls_deauthenticate(multi);
    }

    // In exclusive mode a client needs a file under its own common name. The name DEFAULT is
    // refused even if such a file exists.
    if (ks->authenticated && session->opt->client_config_dir_exclusive) {
        const char *cn = session->common_name;
        const char *path = cn ? gen_path(session->opt->client_config_dir_exclusive, cn, &gc) : nullptr;
        if (!cn || !strcmp(cn, "DEFAULT") || !path || !test_file(path)) {
            ks->authenticated = false;
            msg(LOGF_TLS_ERRORS, "TLS Auth Error: --client-config-dir authentication failed for common name '%s' file='%s'",
                np(cn), path ? path : "UNDEF");
        }
    }

    // A mismatch is a warning by default; TLSF_OPT_VERIFY turns it into a refusal.
    if (!session->opt->disable_occ && !options_cmp_equal(options, session->opt->remote_options)) {
        options_warning(options, session->opt->remote_options);
        if (session->opt->ssl_flags & TLSF_OPT_VERIFY) {
            msg(LOGF_TLS_ERRORS, "Option inconsistency warnings triggering disconnect due to --opt-verify");
            ks->authenticated = false;
        }
    }

    // The message contained the peer's key source and possibly a password; the fields needed later
    // have been copied out by now.
    buf_clear(buf);

    // Asked last, and only about a key that passed so far, so the plug-in can withdraw acceptance
    // but not grant it. Any result other than plain success, a deferred one included, refuses the
    // key.
    if (ks->authenticated && plugin_defined(session->opt->plugins, PLUGIN_TLS_FINAL)) {
        if (plugin_call(session->opt->plugins, PLUGIN_TLS_FINAL, nullptr, nullptr, session->opt->es) !=
            PLUGIN_RESULT_SUCCESS)
            ks->authenticated = false;
    }

    // A client sent its half before this message arrived, so both halves are known now and it can
    // derive. The server does so in key_method_2_write.
    if (!session->opt->server) {
        if (!generate_key_expansion(&ks->key, &session->opt->key_type, ks->key_src, &session->session_id,
                                    &ks->session_id_remote, false)) {
            msg(LOGF_TLS_ERRORS, "TLS Error: client generate_key_expansion failed");
            goto error;
        }
        ks->data_keys_installed = true;
        // Both halves have gone into the data keys and are not needed again for this key state.
        OPENSSL_cleanse(ks->key_src, sizeof(*ks->key_src));
    }
    gc_free(&gc);
    return true;

error:
    // A failed exchange leaves neither half of the key source behind, nor the peer's message in
    // the buffer.
    OPENSSL_cleanse(ks->key_src, sizeof(*ks->key_src));
    buf_clear(buf);
    gc_free(&gc);
    return false;
}
