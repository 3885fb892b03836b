// Instance set-up and tear-down in their fixed orders, and every step they call.
#include "crypto/pkcs11.h"
#include "engine/init.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "config/options.h"
#include "core/error.h"
#include "core/event.h"
#include "core/fdmisc.h"
#include "core/misc.h"
#include "core/plugin.h"
#include "core/status.h"
#include "crypto/crypto.h"
#include "crypto/crypto_backend.h"
#include "crypto/ssl.h"
#include "engine/fragment.h"
#include "engine/lzo.h"
#include "engine/shaper.h"
#include "engine/sig.h"
#include "manage/manage.h"
#include "net/proxy.h"
#include "net/route.h"
#include "net/socket.h"
#include "net/socks.h"
#include "net/tun.h"
#include "server/pool.h"

// The context whose device was opened last; only tun_abort reads it.
static struct context *static_context;

// Number of instances whose set-up started in this process: the first one
// takes the management hold, every later one the restart pause. Kept apart
// from first_time, which stays set until an instance reached the once-only steps.
static int instances_started;

// The user and group switch of the process, kept across SIGHUP so that a
// switch delayed until the tunnel is up (--pull, --up-delay) still happens on
// a later instance when the first never came up. c0 points here.
static struct context_0 context_0_static;

// The replay settings as configured: a TCP profile turns them off for its own
// instance only, and a later UDP profile gets them back.
static struct {
    // False until init_connection_list has stored the two values; before that
    // update_options_ce_post has nothing to restore and leaves the configured settings as they
    // stand.
    bool saved;
    int replay_window;
    int replay_time;
} configured_replay;

// Tells the close steps that this is a soft restart, after which the --persist options may keep
// things open. A SIGUSR1 that was remapped to SIGHUP or SIGTERM no longer counts, so a remap has
// to come before the steps that ask here.
static bool sigusr1_pending(const struct context *c)
{
    return c->sig->signal_received == SIGUSR1;
}

// ---------------------------------------------------------------------------
// Connection profiles and proxies

void init_connection_list(struct context *c)
{
    // Taken before a profile is chosen, because update_options_ce_post overwrites both options for
    // a TCP profile and the configured values would then be lost.
    configured_replay.saved = true;
    configured_replay.replay_window = c->options.replay_window;
    configured_replay.replay_time = c->options.replay_time;

    struct connection_list *l = c->options.connection_list;
    if (!l)
        return;
    // One before the first entry: next_connection_entry increments before it reads, so its first
    // call lands on index 0.
    l->current = -1;
    if (c->options.remote_random) {
        for (int i = 0; i < l->len; ++i) {
            // Swaps pointers within the array, so the profiles themselves stay where they are.
            // When j equals i the entry keeps its place for this step.
            const int j = (int)(get_random() % l->len);
            if (i != j) {
                struct connection_entry *tmp = l->array[i];
                l->array[i] = l->array[j];
                l->array[j] = tmp;
            }
        }
    }
}

// Moves to the next usable profile and copies it to options.ce, from which the rest of the set-up
// reads address, protocol and proxy. Without a profile list options.ce stays as configured, and
// only the adjustments at the end are made.
void next_connection_entry(struct context *c)
{
    struct connection_list *l = c->options.connection_list;
    if (l) {
        int n_cycles = 0;
        bool ce_defined;
        do {
            const char *remote_ip_hint = nullptr;
            bool newcycle = false;
            ce_defined = true;
            // A one-time request, set when the tunnel came up without errors: the restart after a
            // working connection tries the same profile again before the list moves on.
            if (l->no_advance && l->current >= 0) {
                l->no_advance = false;
            } else {
                if (++l->current >= l->len) {
                    l->current = 0;
                    ++l->n_cycles;
                    // Counts the wraps of this call alone. With two unusable profiles and a start
                    // at -1 the indexes run 0, 1, 0, 1, and the second wrap ends the search;
                    // without this limit the loop would not end.
                    if (++n_cycles >= 2)
                        msg(LOGF_FATAL, "No usable connection profiles are present");
                }
                if (l->current == 0)
                    newcycle = true;
            }
            struct connection_entry *ce = l->array[l->current];
            // The hint replaces the remote address only until the list has wrapped for the first
            // time; from then on the profiles' own addresses are used.
            if (c->options.remote_ip_hint && !l->n_cycles)
                remote_ip_hint = c->options.remote_ip_hint;
            // Must come before the fallback test below, since it wipes the answers of the previous
            // cycle. A wipe after the test would throw away an answer that was just given.
            if (newcycle && ce_http_proxy_fallback_defined(c))
                ce_http_proxy_fallback_start(c, remote_ip_hint);
            if (ce->flags & CONN_FLAG_PROXY_FALLBACK) {
                ce_defined = ce_http_proxy_fallback(c, ce);
                // Leaves with options.ce unchanged; the caller finds the signal and gives up the
                // set-up.
                if (c->sig->signal_received)
                    break;
            }
            if (ce->flags & CONN_FLAG_DISABLED)
                ce_defined = false;
            // The copy is made for a refused profile too, and the next round of the loop
            // overwrites it.
            c->options.ce = *ce;
            if (remote_ip_hint)
                c->options.ce.remote = remote_ip_hint;
        } while (!ce_defined);
    }
    update_options_ce_post(&c->options);
}

// Adjusts the options to the protocol of the chosen profile, so it has to run after each change of
// options.ce.
void update_options_ce_post(struct options *options)
{
    // UDP gives no notice when the server is gone, so a pulling client that set no action of its
    // own restarts after 120 seconds without a packet from the peer.
    if (options->pull && options->ping_rec_timeout_action == PING_UNDEF &&
        options->ce.proto == PROTO_UDPv4) {
        options->ping_rec_timeout = 120;
        options->ping_rec_timeout_action = PING_RESTART;
    }
    if (configured_replay.saved) {
        options->replay_window = configured_replay.replay_window;
        options->replay_time = configured_replay.replay_time;
    }
    // TCP delivers in order and without duplicates, so no window for late packets is needed. The
    // configured values were put back just above, which is why a UDP profile that follows a TCP
    // one has its window again.
    if (is_proto_tcp(options->ce.proto)) {
        options->replay_window = 0;
        options->replay_time = 0;
    }
}

bool ce_http_proxy_fallback_defined(const struct context *c)
{
    const struct connection_list *l = c->options.connection_list;
    // True only while the list stands at its first entry, so the client is told once at the start
    // of a cycle and not again at later profiles.
    if (l && l->current == 0)
        for (int i = 0; i < l->len; ++i)
            if (l->array[i]->flags & CONN_FLAG_PROXY_FALLBACK)
                return true;
    return false;
}

// Begins a new cycle for the profiles that wait for a proxy from the management client: clears
// their earlier answer and announces that one will be needed. Without a hint the remote of the
// first such profile is sent along.
void ce_http_proxy_fallback_start(struct context *c, const char *remote_ip_hint)
{
    const struct connection_list *l = c->options.connection_list;
    if (!l)
        return;
    for (int i = 0; i < l->len; ++i) {
        struct connection_entry *ce = l->array[i];
        if (ce->flags & CONN_FLAG_PROXY_FALLBACK) {
            ce->http_proxy_options = nullptr;
            ce->ce_http_proxy_fallback_timestamp = 0;
            if (!remote_ip_hint)
                remote_ip_hint = ce->remote;
        }
    }
    if (management)
        management_http_proxy_fallback_notify(management, "NEED_LATER", remote_ip_hint);
}

// Decides whether a fallback profile can be used now, asking the management client and waiting for
// its answer when there is none yet. The entry is volatile because
// management_callback_http_proxy_fallback_cmd changes it while the loop below runs.
bool ce_http_proxy_fallback(struct context *c, volatile const struct connection_entry *ce)
{
    update_time();
    // Without a management object a fallback profile never gets its proxy.
    if (!management)
        return false;
    if (!ce->ce_http_proxy_fallback_timestamp) {
        management_http_proxy_fallback_notify(management, "NEED_NOW", nullptr);
        // The client's answer stamps the profile; the tunnel waits meanwhile.
        while (!ce->ce_http_proxy_fallback_timestamp) {
            // Serves the management interface in steps of one second, since the answer arrives
            // through it. A signal ends the wait and the profile counts as not usable.
            management_event_loop_n_seconds(management, 1);
            if (c->sig->signal_received)
                return false;
        }
    }
    // An answer stamped at 1000 is good up to 1119. A null proxy in the answer makes the profile
    // unusable, and the search goes on with the next one.
    return now < ce->ce_http_proxy_fallback_timestamp + 120 && ce->http_proxy_options;
}

// Receives the client's proxy choice and gives the same options object to each fallback profile.
// Returns false when there is no list or no fallback profile in it.
bool management_callback_http_proxy_fallback_cmd(void *arg, const char *server, const char *port,
                                                 const char *flags)
{
    struct context *c = (struct context *)arg;
    struct http_proxy_options *ho =
        parse_http_proxy_fallback(&c->options, server, port, flags, LOGF_WARN);
    update_time();
    struct connection_list *l = c->options.connection_list;
    if (!l)
        return false;
    bool ret = false;
    for (int i = 0; i < l->len; ++i) {
        struct connection_entry *ce = l->array[i];
        if (ce->flags & CONN_FLAG_PROXY_FALLBACK) {
            ce->http_proxy_options = ho;
            // Stamped even when parsing gave no proxy, because the stamp is what ends the wait in
            // ce_http_proxy_fallback.
            ce->ce_http_proxy_fallback_timestamp = now;
            ret = true;
        }
    }
    return ret;
}

void init_query_passwords(struct context *c)
{
    if (c->options.key_pass_file)
        pem_password_setup(c->options.key_pass_file);
    if (c->options.auth_user_pass_file)
        auth_user_pass_setup(c->options.auth_user_pass_file);
}

// With a profile list each profile can name its own proxy, so the proxy object lives as long as
// the profile; otherwise it belongs to the configuration and may outlast a soft restart.
int proxy_scope(struct context *c)
{
    return connection_list_defined(&c->options) ? PROXY_SCOPE_PROFILE : PROXY_SCOPE_CONFIG;
}

// Does nothing for a scope that is not in force, so a caller names the scope of its own place in
// the set-up without testing which one applies.
void init_proxy(struct context *c, const int scope)
{
    if (scope == proxy_scope(c))
        init_proxy_dowork(c);
}

void init_proxy_dowork(struct context *c)
{
    // Closes what an earlier call left, so that a repeated call neither leaks the old object nor
    // leaves two proxies in place. HTTP is tried first, and SOCKS only when no HTTP proxy object
    // came out.
    uninit_proxy_dowork(c);
    if (c->options.ce.http_proxy_options || c->options.auto_proxy_info) {
        c->c1.http_proxy = http_proxy_new(c->options.ce.http_proxy_options, c->options.auto_proxy_info);
        if (c->c1.http_proxy) {
            c->c1.http_proxy_owned = true;
            return;
        }
    }
    if (c->options.ce.socks_proxy_server || c->options.auto_proxy_info) {
        c->c1.socks_proxy =
            socks_proxy_new(c->options.ce.socks_proxy_server, c->options.ce.socks_proxy_port,
                            c->options.ce.socks_proxy_authfile, c->options.ce.socks_proxy_retry,
                            c->options.auto_proxy_info);
        if (c->c1.socks_proxy)
            c->c1.socks_proxy_owned = true;
    }
}

void uninit_proxy_dowork(struct context *c)
{
    if (c->c1.http_proxy_owned && c->c1.http_proxy) {
        http_proxy_close(c->c1.http_proxy);
        c->c1.http_proxy = nullptr;
        c->c1.http_proxy_owned = false;
    }
    if (c->c1.socks_proxy_owned && c->c1.socks_proxy) {
        socks_proxy_close(c->c1.socks_proxy);
        c->c1.socks_proxy = nullptr;
        c->c1.socks_proxy_owned = false;
    }
}

void uninit_proxy(struct context *c)
{
    // Keeps the object only for a soft restart with a configuration-wide proxy. In profile scope
    // it is closed in any case, as the next instance may use a profile with another proxy.
    if (!(sigusr1_pending(c) && proxy_scope(c) == PROXY_SCOPE_CONFIG))
        uninit_proxy_dowork(c);
}

// ---------------------------------------------------------------------------
// Crypto, frame and buffers

void init_crypto_pre(struct context *c, const unsigned int flags)
{
    if (c->options.engine)
        init_crypto_lib_engine(c->options.engine);
    // init_instance passes this flag for the point-to-point mode alone; the store itself sits in
    // c1 and stays open across a soft restart.
    if ((flags & CRYPTO_INIT_LOAD_PID) && c->options.packet_id_file)
        packet_id_persist_load(&c->c1.pid_persist, c->options.packet_id_file);
    if (c->options.use_iv)
        c->c2.crypto_options.flags |= CRYPTO_FLAG_USE_IV;
    if (c->options.mute_replay_warnings)
        c->c2.crypto_options.flags |= CRYPTO_FLAG_MUTE_REPLAY_WARNINGS;
}

void do_init_crypto_static(struct context *c, const unsigned int flags)
{
    const struct options *options = &c->options;
    ASSERT(options->shared_secret_file);

    init_crypto_pre(c, flags);

    if (options->replay) {
        // Comes first because the lines below hand out pointers to this state and bring the stored
        // ids into it.
        packet_id_init(&c->c2.packet_id, options->replay_window, options->replay_time);
        c->c2.crypto_options.packet_id = &c->c2.packet_id;
        c->c2.crypto_options.pid_persist = &c->c1.pid_persist;
        // A static key stays the same across restarts, so a plain counter would repeat ids under
        // one key. The long form adds the time to the id.
        c->c2.crypto_options.flags |= CRYPTO_FLAG_PID_LONG_FORM;
        packet_id_persist_load_obj(&c->c1.pid_persist, c->c2.crypto_options.packet_id);
    }

    // The key contexts live in c1 and are still defined after a soft restart with --persist-key;
    // the key file is then not read again, which matters when privileges have been dropped
    // meanwhile.
    if (!key_ctx_bi_defined(&c->c1.ks.static_key)) {
        struct key2 key2;
        struct key_direction_state kds;

        init_key_type(&c->c1.ks.key_type, options->ciphername, options->ciphername_defined,
                      options->authname, options->authname_defined, options->keysize,
                      options->test_crypto, true);

        if (options->shared_secret_file_inline)
            read_key_file(&key2, options->shared_secret_file_inline,
                          KEYFILE_REQUIRED | KEYFILE_INLINE_TEXT);
        else
            read_key_file(&key2, options->shared_secret_file, KEYFILE_REQUIRED);

        verify_fix_key2(&key2, &c->c1.ks.key_type, options->shared_secret_file);
        // Chooses which key of the file serves which direction. Peers with opposite directions use
        // the same keys crosswise, and need_keys says how many the file must hold, which is
        // checked before the two indexes are used below.
        key_direction_state_init(&kds, options->key_direction);
        must_have_n_keys(options->shared_secret_file, "secret", &key2, kds.need_keys);

        init_key_ctx(&c->c1.ks.static_key.encrypt, &key2.keys[kds.out_key], &c->c1.ks.key_type,
                     1, "Static Encrypt");
        init_key_ctx(&c->c1.ks.static_key.decrypt, &key2.keys[kds.in_key], &c->c1.ks.key_type, 0,
                     "Static Decrypt");

        // A plain memset of a variable that is not read again may be removed by the compiler;
        // OPENSSL_cleanse is not.
        OPENSSL_cleanse(&key2, sizeof(key2));
    } else {
        msg(LOGF_INFO, "Re-using pre-shared static key");
    }

    c->c2.crypto_options.key_ctx_bi = &c->c1.ks.static_key;

    crypto_adjust_frame_parameters(&c->c2.frame, &c->c1.ks.key_type, options->ciphername_defined,
                                   options->use_iv, options->replay, true);
    check_replay_iv_consistency(&c->c1.ks.key_type, options->replay, options->use_iv);
}

void do_init_crypto_none(const struct context *c)
{
    // The crypto self-test needs a key, so it cannot be combined with a cleartext tunnel.
    ASSERT(!c->options.test_crypto);
    msg(LOGF_WARN, "******* WARNING *******: all encryption and authentication features disabled -- "
                   "all data will be tunnelled as cleartext");
}

void do_init_crypto_tls_c1(struct context *c)
{
    const struct options *options = &c->options;

    if (c->c1.ks.ssl_ctx) {
        // Kept by --persist-key, or shared from the server's top context.
        msg(LOGF_INFO, "Re-using SSL/TLS context");
        return;
    }

    c->c1.ks.ssl_ctx = init_ssl(options);
    // A null context is handled as a private key that could not be unlocked. Depending on the
    // retry mode this ends the process or raises SIGUSR1, so the caller must look at the signal
    // after this call.
    if (!c->c1.ks.ssl_ctx) {
        switch (auth_retry_get()) {
        case AUTH_RETRY_NONE:
            msg(LOGF_FATAL, "Error: private key password verification failed");
            break;
        case AUTH_RETRY_INTERACT:
            // Forget the pass phrase so that the restart asks for it again.
            ssl_purge_auth();
            [[fallthrough]];
        case AUTH_RETRY_NOINTERACT:
            signal_raise(c->sig, SIGUSR1, "private-key-password-failure");
            break;
        default:
            ASSERT(0);
        }
        return;
    }

    // The steps from here on fill other fields of c1.ks, which are kept, shared and dropped
    // together with ssl_ctx; the early return above relies on that.
    init_key_type(&c->c1.ks.key_type, options->ciphername, options->ciphername_defined,
                  options->authname, options->authname_defined, options->keysize, true, true);

    prng_init(options->prng_hash, options->prng_nonce_secret_len);

    if (options->tls_auth_file) {
        const unsigned int flags = options->tls_auth_file_inline ? HANDSHAKE_KEY_INLINE : 0;
        get_tls_handshake_key(&c->c1.ks.key_type, &c->c1.ks.tls_auth_key,
                              options->tls_auth_file_inline ? options->tls_auth_file_inline
                                                            : options->tls_auth_file,
                              options->key_direction, flags);
    }
}

void do_init_crypto_tls(struct context *c, const unsigned int flags)
{
    const struct options *options = &c->options;
    struct tls_options to;

    ASSERT(options->tls_server || options->tls_client);
    ASSERT(!options->test_crypto);
    ASSERT(!(options->tls_server && options->tls_client));

    init_crypto_pre(c, flags);

    do_init_crypto_tls_c1(c);
    // A failed key password leaves ssl_ctx null and a restart signal. Going on would build the TLS
    // state around a missing context.
    if (c->sig->signal_received)
        return;

    check_replay_iv_consistency(&c->c1.ks.key_type, options->replay, options->use_iv);

    // 64-bit packet ids with time for CFB and OFB ciphers, 32-bit otherwise.
    const bool packet_id_long_form = cfb_ofb_mode(&c->c1.ks.key_type);

    // The data channel's overhead is added here, before do_init_frame finalizes the frame. The
    // control channel keeps its own count in to.frame.
    crypto_adjust_frame_parameters(&c->c2.frame, &c->c1.ks.key_type, options->ciphername_defined,
                                   options->use_iv, options->replay, packet_id_long_form);
    tls_adjust_frame_parameters(&c->c2.frame);

    // Fields that are not assigned below stay zero, which the optional ones rely on, such as the
    // exclusive client directory or the tls_auth members.
    memset(&to, 0, sizeof(to));
    // The pair works as a mask: the first clears the long-form bit and the second sets it again
    // when the cipher mode asks for it, whatever the flags held before.
    to.crypto_flags_and = ~CRYPTO_FLAG_PID_LONG_FORM;
    to.crypto_flags_or = packet_id_long_form ? CRYPTO_FLAG_PID_LONG_FORM : 0;
    to.ssl_ctx = c->c1.ks.ssl_ctx;
    to.key_type = c->c1.ks.key_type;
    to.server = options->tls_server;
    // A TCP server sends nothing until its client has spoken.
    to.xmit_hold = options->tls_server && options->ce.proto == PROTO_TCPv4_SERVER;
    to.key_method = options->key_method;
    to.replay = options->replay;
    to.replay_window = options->replay_window;
    to.replay_time = options->replay_time;
    to.single_session = options->single_session;
    to.disable_occ = !options->occ;
    to.push_peer_info = options->push_peer_info;
    to.transition_window = options->transition_window;
    to.handshake_window = options->handshake_window;
    to.packet_timeout = options->tls_timeout;
    to.renegotiate_bytes = options->renegotiate_bytes;
    to.renegotiate_packets = options->renegotiate_packets;
    to.renegotiate_seconds = options->renegotiate_seconds;
    to.verify_command = options->tls_verify;
    to.verify_export_cert = options->tls_export_cert;
    to.verify_x509name = options->tls_remote;
    to.crl_file = options->crl_file;
    to.ns_cert_type = options->ns_cert_type;
    static_assert(MAX_PARMS_KU <= MAX_PARMS);
    // The length is that of the destination, so the source array must be at least as long; the
    // assertion above pins this at compile time.
    memcpy(to.remote_cert_ku, options->remote_cert_ku, sizeof(to.remote_cert_ku));
    to.remote_cert_eku = options->remote_cert_eku;
    to.auth_user_pass_verify_script = options->auth_user_pass_verify_script;
    to.auth_user_pass_verify_script_via_file = options->auth_user_pass_verify_script_via_file;
    to.tmp_dir = options->tmp_dir;
    // Handed over only in exclusive mode, so a set pointer also says that the directory decides
    // which clients may connect.
    if (options->ccd_exclusive)
        to.client_config_dir_exclusive = options->client_config_dir;
    to.ssl_flags = options->ssl_flags;
    // Points to the instance's environment, which therefore has to be created before the crypto
    // set-up and destroyed after the TLS state.
    to.es = c->c2.es;
    to.plugins = c->plugins;
    to.mda_context = &c->c2.mda_context;
    to.gremlin = options->gremlin;

    // The extra authentication of control packets has its own key, its own long-form ids and its
    // own overhead. The frame call names neither cipher nor IV, because these packets are signed
    // with this key but not encrypted by it.
    if (options->tls_auth_file) {
        to.tls_auth_key = c->c1.ks.tls_auth_key;
        to.tls_auth.pid_persist = &c->c1.pid_persist;
        to.tls_auth.flags |= CRYPTO_FLAG_PID_LONG_FORM;
        crypto_adjust_frame_parameters(&to.frame, &c->c1.ks.key_type, false, false, true, true);
    }

    // The control channel's own TCP length prefix.
    socket_adjust_frame_parameters(&to.frame, options->ce.proto);

    // The modes differ in what they need: a tunnel end gets full session state, while the server's
    // top context gets just enough to check first packets of unknown clients.
    if (flags & CRYPTO_INIT_TLS_MULTI)
        c->c2.tls_multi = tls_multi_init(&to);
    if (flags & CRYPTO_INIT_TLS_AUTH_STANDALONE)
        c->c2.tls_auth_standalone = tls_auth_standalone_init(&to, &c->c2.gc);
}

void do_init_crypto(struct context *c, const unsigned int flags)
{
    // A static key file wins over the TLS options; cleartext is what remains when neither is
    // configured.
    if (c->options.shared_secret_file)
        do_init_crypto_static(c, flags);
    else if (c->options.tls_server || c->options.tls_client)
        do_init_crypto_tls(c, flags);
    else
        do_init_crypto_none(c);
}

void frame_finalize_options(struct context *c, const struct options *o)
{
    if (!o)
        o = &c->options;
    // Without a cipher the link and stream reads take part in the alignment as well, as no
    // decryption step moves the payload to another buffer. The flags must be set before
    // frame_finalize.
    if (!c->c1.ks.key_type.cipher) {
        frame_align_to_extra_frame(&c->c2.frame);
        frame_or_align_flags(&c->c2.frame,
                             HEADROOM_REASSEMBLY | HEADROOM_LINK_READ | HEADROOM_STREAM_READ);
    }
    frame_finalize(&c->c2.frame, o->link_mtu_defined, o->link_mtu, o->tun_mtu_defined, o->tun_mtu);
}

// Collects the overhead of compression, proxy, device and socket first and finalizes afterwards,
// since the MTU values are derived from the sum. An adder placed after frame_finalize_options
// would not be reflected in them.
void do_init_frame(struct context *c)
{
    const struct options *o = &c->options;
    if (o->lzo & COMP_FRAMING) {
        lzo_adjust_frame_parameters(&c->c2.frame);
        if (c->c1.ks.key_type.cipher) {
            frame_add_to_align_adjust(&c->c2.frame, 1);
            frame_or_align_flags(&c->c2.frame, HEADROOM_DECRYPT | HEADROOM_REASSEMBLY);
        }
        // Counts the compression overhead a second time on its own, so that it can be taken out of
        // the fragment frame below.
        lzo_adjust_frame_parameters(&c->c2.frame_fragment_omit);
    }
    if (o->ce.socks_proxy_server)
        socks_adjust_frame_parameters(&c->c2.frame, o->ce.proto);
    if (o->tun_mtu_extra_defined)
        tun_adjust_frame_parameters(&c->c2.frame, o->tun_mtu_extra);
    socket_adjust_frame_parameters(&c->c2.frame, o->ce.proto);

    frame_finalize_options(c, nullptr);

    // Copied only after finalizing. The fragment layer works on payloads that are already
    // compressed, so its frame is the data frame less the compression overhead.
    c->c2.frame_fragment = c->c2.frame;
    frame_subtract_extra(&c->c2.frame_fragment, &c->c2.frame_fragment_omit);

    if (o->fragment && o->mtu_test)
        msg(LOGF_WARN,
            "WARNING: using --fragment and --mtu-test together may produce an inaccurate MTU test result");
    if ((o->mssfix || o->fragment) && frame_tun_mtu_size(&c->c2.frame_fragment) != 1500)
        msg(LOGF_WARN,
            "WARNING: normally if you use --mssfix and/or --fragment, you should also set --tun-mtu %d "
            "(currently it is %d)",
            1500, frame_tun_mtu_size(&c->c2.frame_fragment));
}

static constexpr unsigned int LOGF_MTU_INFO = 0x15000002;

void do_init_finalize_tls_frame(struct context *c)
{
    // The TLS state was created before the data frame was final, so its control frame can be
    // completed only now.
    if (c->c2.tls_multi) {
        tls_multi_init_finalize(c->c2.tls_multi, &c->c2.frame);
        // Packet buffers are sized from the data channel's frame and serve control packets too; a
        // larger control MTU would not fit them.
        ASSERT(c->c2.tls_multi->opt.frame.link_mtu <= c->c2.frame.link_mtu);
        frame_print(&c->c2.tls_multi->opt.frame, LOGF_MTU_INFO, "Control Channel MTU parms");
    }
    if (c->c2.tls_auth_standalone) {
        tls_auth_standalone_finalize(c->c2.tls_auth_standalone, &c->c2.frame);
        frame_print(&c->c2.tls_auth_standalone->frame, LOGF_MTU_INFO, "TLS-Auth MTU parms");
    }
}

void do_init_frame_tls(struct context *c)
{
    do_init_finalize_tls_frame(c);
}

struct context_buffers *init_context_buffers(const struct frame *frame, bool lzo)
{
    struct context_buffers *b = (struct context_buffers *)calloc(1, sizeof(struct context_buffers));
    check_malloc_return(b);
    // One size serves all the buffers, so a packet can move through any of the processing stages
    // without a new size check against a smaller buffer.
    const int size = frame_buf_size(frame);
    b->aux_buf = alloc_buf(size);
    b->encrypt_buf = alloc_buf(size);
    b->decrypt_buf = alloc_buf(size);
    // Without compression the two buffers keep the zeroed state from calloc, and
    // free_context_buffers passes them to free_buf just the same.
    if (lzo) {
        b->lzo_compress_buf = alloc_buf(size);
        b->lzo_decompress_buf = alloc_buf(size);
    }
    b->read_link_buf = alloc_buf(size);
    b->read_tun_buf = alloc_buf(size);
    return b;
}

void free_context_buffers(struct context_buffers *b)
{
    if (!b)
        return;
    free_buf(&b->read_link_buf);
    free_buf(&b->read_tun_buf);
    free_buf(&b->aux_buf);
    free_buf(&b->lzo_compress_buf);
    free_buf(&b->lzo_decompress_buf);
    free_buf(&b->encrypt_buf);
    free_buf(&b->decrypt_buf);
    free(b);
}

void do_init_buffers(struct context *c)
{
    // Compression is set up before the buffers and never later; without it
    // (most servers) a TCP client needs no compression buffers of its own.
    c->c2.buffers = init_context_buffers(&c->c2.frame, lzo_defined(&c->c2.lzo_compwork));
    // Marks this instance as the one that frees them. A UDP client of the server borrows the
    // server's buffers and leaves the flag unset.
    c->c2.buffers_owned = true;
}

void do_init_fragment(struct context *c)
{
    ASSERT(c->options.fragment);
    // The limit can only lower the dynamic MTU, so a --fragment value above the link's own limit
    // has no effect. Requires fragment_init earlier and a finalized fragment frame.
    frame_set_mtu_dynamic(&c->c2.frame_fragment, c->options.fragment, MTU_DYN_LOWER_ONLY);
    fragment_frame_init(c->c2.fragment, &c->c2.frame_fragment);
}

void do_init_mssfix(struct context *c)
{
    // Runs after the buffers were allocated; as the value can only be lowered, they remain large
    // enough.
    if (c->options.mssfix)
        frame_set_mtu_dynamic(&c->c2.frame, c->options.mssfix, MTU_DYN_LOWER_ONLY);
}

void do_print_data_channel_mtu_parms(struct context *c)
{
    frame_print(&c->c2.frame, LOGF_MTU_INFO, "Data Channel MTU parms");
    if (c->c2.fragment)
        frame_print(&c->c2.frame_fragment, LOGF_MTU_INFO, "Fragmentation MTU parms");
}

// Heap copy of an arena string: the instance owns and frees the two strings.
static char *heap_string(const char *s)
{
    // A null string becomes an empty one, so the later strlen and log calls have a valid argument.
    char *r = strdup(s ? s : "");
    check_malloc_return(r);
    return r;
}

void do_compute_occ_strings(struct context *c)
{
    // Builds the description of this end's options and the one expected from the peer, which
    // differ in the boolean argument. The arena holds the intermediate text; the two results are
    // heap copies and outlast it.
    struct gc_arena gc = gc_new();
    c->c2.options_string_local =
        heap_string(options_string(&c->options, &c->c2.frame, c->c1.tuntap, false, &gc));
    c->c2.options_string_remote =
        heap_string(options_string(&c->options, &c->c2.frame, c->c1.tuntap, true, &gc));

    msg(LOGF_OPTIONS_STRINGS, "Local Options String: '%s'", c->c2.options_string_local);
    msg(LOGF_OPTIONS_STRINGS, "Expected Remote Options String: '%s'", c->c2.options_string_remote);
    msg(LOGF_OPTIONS_HASH, "Local Options hash (VER=%s): '%s'",
        options_string_version(c->c2.options_string_local, &gc),
        md5sum((uint8_t *)c->c2.options_string_local, (int)strlen(c->c2.options_string_local), 9,
               &gc));
    msg(LOGF_OPTIONS_HASH, "Expected Remote Options hash (VER=%s): '%s'",
        options_string_version(c->c2.options_string_remote, &gc),
        md5sum((uint8_t *)c->c2.options_string_remote, (int)strlen(c->c2.options_string_remote), 9,
               &gc));
    // With TLS the strings are handed to the session state. Without it do_init_timers starts the
    // periodic exchange instead.
    if (c->c2.tls_multi)
        tls_multi_init_set_options(c->c2.tls_multi, c->c2.options_string_local,
                                   c->c2.options_string_remote);
    gc_free(&gc);
}

void do_option_warnings(struct context *c)
{
    // Logs advice and nothing else: no option is changed here and no combination is refused.
    const struct options *o = &c->options;

    if (!o->ce.port_option_used && o->ce.local_port == 1194 && o->ce.remote_port == 1194)
        msg(LOGF_WARN,
            "IMPORTANT: Corvane's default port number is now %d, based on an official port number "
            "assignment by IANA.  Corvane 2.0-beta16 and earlier used 5000 as the default port.",
            1194);
    if (o->ping_send_timeout && !o->ping_rec_timeout)
        msg(LOGF_WARN, "WARNING: --ping should normally be used with --ping-restart or --ping-exit");
    // After the switch of user or the chroot a restart may no longer be able to open the device or
    // read the key files, hence the advice to keep both.
    if (o->username || o->groupname || o->chroot_dir) {
        if (!o->persist_tun)
            msg(LOGF_WARN, "WARNING: you are using user/group/chroot/setcon without persist-tun -- "
                           "this may cause restarts to fail");
        if (!o->persist_key && !o->pkcs11_id)
            msg(LOGF_WARN, "WARNING: you are using user/group/chroot/setcon without persist-key -- "
                           "this may cause restarts to fail");
    }
    if (o->chroot_dir && !(o->username && o->groupname))
        msg(LOGF_WARN, "WARNING: you are using chroot without specifying user and group -- this "
                       "may cause the chroot jail to be insecure");
    // Asked on the first instance only, because on later ones ifconfig_local may hold an address
    // that was pulled from the server.
    if (o->pull && o->ifconfig_local && c->first_time)
        msg(LOGF_WARN,
            "WARNING: using --pull/--client and --ifconfig together is probably not what you want");
    if (o->server_bridge_defined || o->server_bridge_proxy_dhcp)
        msg(LOGF_WARN, "NOTE: when bridging your LAN adapter with the TAP adapter, note that the "
                       "new bridge adapter will often take on its own IP address that is different "
                       "from what the LAN adapter was previously set to");
    if (o->mode == RUN_MODE_SERVER) {
        if (o->duplicate_cn && o->client_config_dir)
            msg(LOGF_WARN, "WARNING: using --duplicate-cn and --client-config-dir together is "
                           "probably not what you want");
        if (o->duplicate_cn && o->ifconfig_pool_persist_filename)
            msg(LOGF_WARN, "WARNING: --ifconfig-pool-persist will not work with --duplicate-cn");
        if (!o->keepalive_ping || !o->keepalive_timeout)
            msg(LOGF_WARN, "WARNING: --keepalive option is missing from server config");
    }
    if (!o->replay)
        msg(LOGF_WARN, "WARNING: You have disabled Replay Protection (--no-replay) which may make "
                       "Corvane less secure");
    if (!o->use_iv)
        msg(LOGF_WARN, "WARNING: You have disabled Crypto IVs (--no-iv) which may make Corvane "
                       "less secure");
    if (o->tls_server)
        warn_on_use_of_common_subnets();
    if (o->tls_client && !o->tls_verify && !o->tls_remote && !(o->ns_cert_type & 0x40) &&
        !o->remote_cert_eku)
        msg(LOGF_WARN, "WARNING: No server certificate verification method has been enabled.  "
                       "A peer holding any certificate of your CA can then pose as the server.");
    if (o->tls_remote)
        msg(LOGF_WARN, "WARNING: Make sure you understand the semantics of --tls-remote before "
                       "using it (see the man page).");
    if (script_security >= SCRIPT_SEC_PASSWORDS)
        msg(LOGF_WARN, "WARNING: the current --script-security setting may allow passwords to be "
                       "passed to scripts via environmental variables");
    else if (script_security >= SCRIPT_SEC_SCRIPTS)
        msg(LOGF_WARN, "NOTE: the current --script-security setting may allow this configuration "
                       "to call user-defined scripts");
    else
        msg(LOGF_WARN, "NOTE: Corvane 2.1 requires '--script-security 2' or higher to call "
                       "user-defined scripts or executables");
    if (script_method == SCRIPT_METHOD_SYSTEM)
        msg(LOGF_WARN, "NOTE: --script-security method='system' is deprecated due to the fact "
                       "that passed parameters will be subject to shell expansion");
}

// Frees the keys and clears the whole record. Clients of a server share ssl_ctx and tls_auth_key
// with the top context, so they pass false: their copies of the pointers are forgotten while the
// objects live on.
void key_schedule_free(struct key_schedule *ks, const bool free_ssl_ctx)
{
    free_key_ctx_bi(&ks->static_key);
    if (ks->ssl_ctx && free_ssl_ctx) {
        SSL_CTX_free(ks->ssl_ctx);
        free_key_ctx_bi(&ks->tls_auth_key);
    }
    memset(ks, 0, sizeof(*ks));
}

void do_close_free_buf(struct context *c)
{
    if (c->c2.buffers_owned) {
        free_context_buffers(c->c2.buffers);
        c->c2.buffers = nullptr;
        c->c2.buffers_owned = false;
    }
}

void do_close_tls(struct context *c)
{
    if (c->c2.tls_multi) {
        // Goes before the strings, since tls_multi_init_set_options was given pointers to them.
        tls_multi_free(c->c2.tls_multi, true);
        c->c2.tls_multi = nullptr;
    }
    free(c->c2.options_string_local);
    free(c->c2.options_string_remote);
    c->c2.options_string_local = c->c2.options_string_remote = nullptr;
}

void do_close_free_key_schedule(struct context *c, const bool free_ssl_ctx)
{
    // What is kept here is found again by the next instance: a defined static key or a non-null
    // ssl_ctx makes the crypto set-up skip the loading.
    if (!(sigusr1_pending(c) && c->options.persist_key))
        key_schedule_free(&c->c1.ks, free_ssl_ctx);
}

void do_close_packet_id(struct context *c)
{
    packet_id_free(&c->c2.packet_id);
    // The ids are saved at every close, a soft restart included, while the file itself is closed
    // only when the restart is not a soft one.
    packet_id_persist_save(&c->c1.pid_persist);
    if (!sigusr1_pending(c))
        packet_id_persist_close(&c->c1.pid_persist);
}

void do_close_fragment(struct context *c)
{
    if (c->c2.fragment) {
        fragment_free(c->c2.fragment);
        c->c2.fragment = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Tun device and routes

static int tun_mtu_of(const struct context *c)
{
    return frame_tun_mtu_size(&c->c2.frame);
}

void do_init_tun(struct context *c)
{
    // Builds the device record from the configured addresses without opening the device. The link
    // addresses are passed along for the check against the tunnel addresses, so the first socket
    // phase has to come earlier.
    c->c1.tuntap = init_tun(c->options.dev, c->options.dev_type, c->options.topology,
                            c->options.ifconfig_local, c->options.ifconfig_remote_netmask,
                            addr_host(&c->c1.link_socket_addr.local),
                            addr_host(&c->c1.link_socket_addr.remote), !c->options.ifconfig_nowarn,
                            c->c2.es);
    init_tun_post(c->c1.tuntap, &c->c2.frame, &c->options.tuntap_options);
    c->c1.tuntap_owned = true;
}

static void run_up_script(struct context *c, const char *context_word)
{
    struct gc_arena gc = gc_new();
    const struct tuntap *tt = c->c1.tuntap;
    // Addresses that are zero are passed as empty strings. The context word tells the script
    // whether the device is new (init) or was kept (restart).
    run_up_down(c->options.up_script, c->plugins, PLUGIN_UP, tt->actual_name, tun_mtu_of(c),
                c->c2.frame.link_mtu, print_in_addr_t(tt->local, INADDR_PRINT_EMPTY_IF_ZERO, &gc),
                print_in_addr_t(tt->remote_netmask, INADDR_PRINT_EMPTY_IF_ZERO, &gc), context_word,
                nullptr, "up", c->c2.es);
    gc_free(&gc);
}

// Opens and configures the device, or keeps the one that a previous instance left. Returns true
// only when a device was opened, and callers use this to decide on routes, the saved digest and
// the switch of user.
bool do_open_tun(struct context *c)
{
    struct gc_arena gc = gc_new();
    bool ret = false;

    c->c2.ipv4_tun = !c->options.tun_ipv6 && dev_type_enum(c->options.dev, c->options.dev_type) ==
                                                 DEV_TYPE_TUN;

    if (!c->c1.tuntap) {
        do_init_tun(c);
        do_alloc_route_list(c);
        // The route list needs the remote address from the link socket. A failure is not fatal
        // here, as the last-but-one argument says.
        if (c->options.routes && c->c1.route_list && c->c2.link_socket)
            do_init_route_list(&c->options, c->c1.route_list, &c->c2.link_socket->info, false,
                               c->c2.es);
        // ifconfig_order decides whether the address is set before or after the device is opened.
        // Before the opening the real name is not known, so it is guessed from the options.
        if (!c->options.ifconfig_noexec && ifconfig_order() == 0)
            do_ifconfig(c->c1.tuntap,
                        guess_tuntap_dev(c->options.dev, c->options.dev_type, c->options.dev_node, &gc),
                        tun_mtu_of(c), c->c2.es);
        open_tun(c->options.dev, c->options.dev_type, c->options.dev_node, c->options.tun_ipv6,
                 c->c1.tuntap);
        if (c->options.lladdr)
            set_lladdr(c->c1.tuntap->actual_name, c->options.lladdr, c->c2.es);
        if (!c->options.ifconfig_noexec && ifconfig_order() == 1)
            do_ifconfig(c->c1.tuntap, c->c1.tuntap->actual_name, tun_mtu_of(c), c->c2.es);
        run_up_script(c, "init");
        // With a route delay this step is left to the timers that do_up starts.
        if (!c->options.route_delay_defined)
            do_route(&c->options, c->c1.route_list, c->c1.tuntap, c->plugins, c->c2.es);
        if (c->c1.tuntap->post_open_mtu)
            frame_set_mtu_dynamic(&c->c2.frame, c->c1.tuntap->post_open_mtu,
                                  MTU_DYN_IS_TUN | MTU_DYN_LOWER_ONLY);
        // From here on tun_abort can find the device and take it down when the process ends early.
        static_context = c;
        ret = true;
    } else {
        msg(LOGF_INFO, "Preserving previous TUN/TAP instance: %s", c->c1.tuntap->actual_name);
        if (c->options.up_restart)
            run_up_script(c, "restart");
    }
    gc_free(&gc);
    return ret;
}

void do_close_tun_simple(struct context *c)
{
    msg(LOGF_CLOSE, "Closing TUN/TAP interface");
    close_tun(c->c1.tuntap);
    c->c1.tuntap = nullptr;
    c->c1.tuntap_owned = false;
    // The digest describes the options with which the closed device was set up; it has no meaning
    // for the next device.
    md5_digest_clear(&c->c1.pulled_options_digest_save);
}

void do_close_tun(struct context *c, const bool force)
{
    // Server clients and the top clone use a device that belongs to the top context, and they must
    // leave it open.
    if (!c->c1.tuntap || !c->c1.tuntap_owned)
        return;
    // Segments held for the device leave with this instance, also when the
    // device stays open for the next.
    tun_held_close(c->c1.tuntap);
    struct gc_arena gc = gc_new();
    // Copied because do_close_tun_simple drops the device record, while the down script still
    // needs name and addresses when it runs after the closing.
    const char *tuntap_actual = string_alloc(c->c1.tuntap->actual_name, &gc);
    const in_addr_t local = c->c1.tuntap->local;
    const in_addr_t remote_netmask = c->c1.tuntap->remote_netmask;
    const int tun_mtu = tun_mtu_of(c);
    const int link_mtu = c->c2.frame.link_mtu;
    const char *local_s = print_in_addr_t(local, INADDR_PRINT_EMPTY_IF_ZERO, &gc);
    const char *remote_s = print_in_addr_t(remote_netmask, INADDR_PRINT_EMPTY_IF_ZERO, &gc);

    // The device stays open only for a soft restart with --persist-tun that is not forced.
    if (force || !sigusr1_pending(c) || !c->options.persist_tun) {
        static_context = nullptr;
        if (management)
            management_pre_tunnel_close(management);
        // Routes go while the device still exists, since they lead through it.
        if (c->c1.route_list)
            delete_routes(c->c1.route_list, c->c1.tuntap, 0, c->c2.es);
        // By default the device is closed before the down script runs; with --down-pre the script
        // runs first and still finds it open.
        if (!c->options.down_pre)
            do_close_tun_simple(c);
        run_up_down(c->options.down_script, c->plugins, PLUGIN_DOWN, tuntap_actual, tun_mtu,
                    link_mtu, local_s, remote_s, "init",
                    signal_description(c->sig->signal_received, c->sig->signal_text), "down",
                    c->c2.es);
        if (c->options.down_pre)
            do_close_tun_simple(c);
    } else if (c->options.up_restart) {
        run_up_down(c->options.down_script, c->plugins, PLUGIN_DOWN, tuntap_actual, tun_mtu,
                    link_mtu, local_s, remote_s, "restart",
                    signal_description(c->sig->signal_received, c->sig->signal_text), "down",
                    c->c2.es);
    }
    gc_free(&gc);
}

void tun_abort()
{
    struct context *c = static_context;
    if (c) {
        // Cleared before the closing starts, so that a second call arising from within
        // do_close_tun finds nothing and does not recurse.
        static_context = nullptr;
        do_close_tun(c, true);
    }
}

void do_alloc_route_list(struct context *c)
{
    if (c->options.routes && !c->c1.route_list)
        c->c1.route_list = new_route_list(c->options.max_routes, &c->gc);
}

void do_init_route_list(const struct options *options, struct route_list *route_list,
                        const struct link_socket_info *link_socket_info, const bool fatal,
                        struct env_set *es)
{
    struct gc_arena gc = gc_new();
    const char *gw = nullptr;
    const int dev = dev_type_enum(options->dev, options->dev_type);
    if (dev == DEV_TYPE_TUN &&
        (options->topology == TOPOLOGY_NET30 || options->topology == TOPOLOGY_P2P))
        gw = options->ifconfig_remote_netmask;
    // An explicit route gateway overrides the far end of the tunnel. For a tap device or a subnet
    // topology without one the gateway stays null.
    if (options->route_default_gateway)
        gw = options->route_default_gateway;
    const int metric = options->route_default_metric;

    if (init_route_list(route_list, options->routes, gw, metric,
                        link_socket_current_remote(link_socket_info), es)) {
        setenv_routes(es, route_list);
    } else if (fatal) {
        corvane_exit(1);
    }
    gc_free(&gc);
}

void do_route(const struct options *options, struct route_list *route_list, const struct tuntap *tt,
              const struct plugin_list *plugins, struct env_set *es)
{
    // --route-noexec suppresses only the routes themselves. The plug-in and the script below run
    // regardless, so that they can set routes of their own.
    if (!options->route_noexec && route_list)
        add_routes(route_list, tt, 0, es);
    if (plugin_defined(plugins, PLUGIN_ROUTE_UP)) {
        struct argv none = argv_new();
        if (plugin_call(plugins, PLUGIN_ROUTE_UP, &none, nullptr, es) != PLUGIN_RESULT_SUCCESS)
            msg(LOGF_WARN, "WARNING: route-up plugin call failed");
        argv_reset(&none);
    }
    if (options->route_script) {
        struct argv argv = argv_new();
        setenv_str(es, "script_type", "route-up");
        argv_printf(&argv, "%sc", options->route_script);
        corvane_run_script(&argv, es, 0, "--route-up");
        argv_reset(&argv);
    }
}

// A restart that keeps the device keeps the routes through it, but the
// host route to the server may have gone meanwhile (the kernel flushes it
// with an uplink that goes down, or with the address it had as its source)
// or lead to a server this instance no longer talks to (the next --remote).
// It is made sure of once the server's address is known and before the
// first packet leaves for it, which would go into the tunnel otherwise.
static void do_route_to_remote_host(struct context *c)
{
    // A device that exists although this instance did not open it was kept from the previous one.
    // When it was just opened, the routes were made from current addresses and need no refresh.
    if (c->mode != CTX_MODE_P2P || !c->c1.tuntap || c->c2.did_open_tun || !c->c1.route_list
        || !c->c2.link_socket || c->options.route_noexec)
        return;
    refresh_remote_host_route(c->c1.route_list, link_socket_current_remote(&c->c2.link_socket->info),
                              c->c1.tuntap, c->c2.es);
}

void save_pulled_options_digest(struct context *c, const struct md5_digest *newdigest)
{
    if (newdigest)
        c->c1.pulled_options_digest_save = *newdigest;
    else
        md5_digest_clear(&c->c1.pulled_options_digest_save);
}

// Brings the tunnel up once the peer is there: applies pulled options, opens the device if
// init_instance left that for later, and then completes the start or arms the route timers. Runs
// once per instance.
void do_up(struct context *c, const bool pulled_options, const unsigned int option_types_found)
{
    if (c->c2.do_up_ran)
        return;
    reset_coarse_timers(c);
    if (pulled_options && option_types_found)
        do_deferred_options(c, option_types_found);

    if (c->options.up_delay || c->options.pull) {
        c->c2.did_open_tun = do_open_tun(c);
        update_time();
        // A kept device still has the addresses and routes of the previous pull. It may be used
        // again only when both digests exist and are equal; otherwise it is closed and opened with
        // the new options.
        if (!c->c2.did_open_tun && c->options.pull && c->c1.tuntap &&
            (!md5_digest_defined(&c->c1.pulled_options_digest_save) ||
             !md5_digest_defined(&c->c2.pulled_options_digest) ||
             !md5_digest_equal(&c->c1.pulled_options_digest_save, &c->c2.pulled_options_digest))) {
            msg(LOGF_INFO, "NOTE: Pulled options changed on restart, will need to close and "
                           "reopen TUN/TAP device.");
            // Forced, because a plain call during a soft restart with --persist-tun would keep the
            // device that has to go.
            do_close_tun(c, true);
            corvane_sleep(1);
            c->c2.did_open_tun = do_open_tun(c);
            update_time();
        }
    }

    if (c->c2.did_open_tun) {
        save_pulled_options_digest(c, &c->c2.pulled_options_digest);
        // The second timer is the deadline. With a delay of 5 and a window of 30 the route
        // attempts begin after 5 seconds and end after 35, and completion is reported from there
        // instead of from here.
        if (c->options.route_delay_defined) {
            event_timeout_init(&c->c2.route_wakeup, c->options.route_delay, now);
            event_timeout_init(&c->c2.route_wakeup_expire,
                               c->options.route_delay + c->options.route_delay_window, now);
        } else {
            initialization_sequence_completed(c, 0);
        }
    } else if (c->options.mode == RUN_MODE_P2P) {
        // A device kept with unchanged options has its routes already, so the start is complete.
        initialization_sequence_completed(c, 0);
    }
    c->c2.do_up_ran = true;
}

void do_deferred_options(struct context *c, const unsigned int found)
{
    // The option values are already stored in c->options; found says which groups were touched.
    // Each block brings running state into line with them.
    if (found & PERMIT_LOG_LEVEL) {
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: --verb and/or --mute level changed");
        init_verb_mute(c, VERB_MUTE_LEVELS | VERB_MUTE_RW_TRACE);
    }
    if (found & PERMIT_TIMER) {
        // The deferred form restarts only the timers that a push can change and leaves the
        // connection and housekeeping timers running.
        do_init_timers(c, true);
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: timers and/or timeouts modified");
    }
    if (found & PERMIT_EXPLICIT_NOTIFY) {
        if (c->options.ce.proto != PROTO_UDPv4 && c->options.explicit_exit_notification) {
            msg(LOGF_OPTIONS_IMPORT,
                "OPTIONS IMPORT: --explicit-exit-notify can only be used with --proto udp");
            c->options.explicit_exit_notification = 0;
        } else {
            msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: explicit notify parm(s) modified");
        }
    }
    // Flags can be changed only on a compressor that was set up at the start; the buffers for one
    // are not allocated later.
    if ((found & PERMIT_LZO) && lzo_defined(&c->c2.lzo_compwork)) {
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: LZO parms modified");
        lzo_modify_flags(&c->c2.lzo_compwork, c->options.lzo);
    }
    if (found & PERMIT_SHAPER) {
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: traffic shaper enabled");
        do_init_traffic_shaper(c);
    }
    if (found & PERMIT_SOCKET_BUFFERS) {
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: --sndbuf/--rcvbuf options modified");
        link_socket_update_buffer_sizes(c->c2.link_socket, c->options.rcvbuf, c->options.sndbuf);
    }
    if (found & PERMIT_SOCKET_FLAGS) {
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: --socket-flags option modified");
        link_socket_update_flags(c->c2.link_socket, c->options.sockflags);
    }
    // The groups from here on are only logged. Their values are read from the options when the
    // device is opened, which do_up does after this call.
    if (found & PERMIT_PERSIST)
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: --persist options modified");
    if (found & PERMIT_IFCONFIG)
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: --ifconfig/up options modified");
    if (found & PERMIT_ROUTE)
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: route options modified");
    if (found & PERMIT_ROUTE_RELATED)
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: route-related options modified");
    if (found & PERMIT_DHCP_OPTION)
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: --ip-win32 and/or --dhcp-option options modified");
    if (found & PERMIT_SETENV)
        msg(LOGF_OPTIONS_IMPORT, "OPTIONS IMPORT: environment modified");
}

void initialization_sequence_completed(struct context *c, const unsigned int flags)
{
    static const char message[] = "Initialization Sequence Completed";
    // Device and routes are done, so this is the point where a delayed chroot and switch of user
    // take place. A repeated call has no effect.
    do_uid_gid_chroot(c, true);
    if (flags & INITSEQ_WITH_ERRORS)
        msg(LOGF_INFO, "%s With Errors", message);
    else
        msg(LOGF_INFO, "%s", message);
    // Only a start without errors holds the list at this profile; after errors the next restart
    // moves on.
    if (!flags && connection_list_defined(&c->options))
        connection_list_set_no_advance(&c->options);
    if (management) {
        // Missing addresses are reported as 0: the instance may run without a device, or the peer
        // may not be known yet.
        const in_addr_t tun_local = c->c1.tuntap ? c->c1.tuntap->local : 0;
        const struct link_socket_info *info = c->c2.link_socket_info;
        const in_addr_t remote =
            info && info->lsa ? addr_host(&info->lsa->actual.dest) : 0;
        management_set_state(management, MGMT_STATE_CONNECTED,
                             (flags & INITSEQ_WITH_ERRORS) ? "ERROR" : "SUCCESS", tun_local, remote);
        if (tun_local)
            management_post_tunnel_open(management, tun_local);
    }
}

unsigned int pull_permission_mask(const struct context *c)
{
    unsigned int flags = PERMIT_MASK_PULL;
    if (!c->options.route_nopull)
        flags |= PERMIT_ROUTE;
    return flags;
}

void do_init_traffic_shaper(struct context *c)
{
    if (c->options.shaper) {
        shaper_init(&c->c2.shaper, c->options.shaper);
        shaper_msg(&c->c2.shaper);
    }
}

// ---------------------------------------------------------------------------
// Once-only steps, privileges, pauses, timers

bool possibly_become_daemon(const struct options *options, const bool first_time)
{
    // Later instances already run in the background, or were meant to stay in the foreground.
    if (!(first_time && options->daemon))
        return false;
    ASSERT(!options->inetd);
    if (corvane_daemon(options->cd_dir != nullptr, options->log) < 0)
        msg(LOGF_FATAL | LOGF_ERRNO, "daemon() failed");
    restore_signal_state();
    if (options->log)
        set_std_files_to_null(true);
    // A PKCS #11 library must be initialized again in a forked child before it can be used there.
    pkcs11_forkFixup();
    return true;
}

static void lookup_user_group(struct context *c)
{
    struct context_0 *c0 = c->c0;
    // Both look-ups run before the results are combined, so a found group does not stop the user
    // from being looked up. They also have to happen before a chroot hides the system's user
    // database.
    const bool group = get_group(c->options.groupname, &c0->group_state);
    const bool user = get_user(c->options.username, &c0->user_state);
    c0->uid_gid_specified = group || user;
}

void do_init_first_time(struct context *c)
{
    // Reached from do_hold as well as from init_instance. The first call sets c0, which turns the
    // later one into a no-op.
    if (c->first_time && !c->did_we_daemonize && !c->c0) {
        memset(&context_0_static, 0, sizeof(context_0_static));
        c->c0 = &context_0_static;
        struct context_0 *c0 = c->c0;

        lookup_user_group(c);
        // The pid file is opened before the fork, while the start directory still applies, and
        // written after it, because the child has a new pid.
        get_pid_file(c->options.writepid, &c0->pid_state);
        c->did_we_daemonize = possibly_become_daemon(&c->options, c->first_time);
        // Memory locks are not inherited across a fork, so the lock taken at the start of
        // init_instance has to be taken again in the child.
        if (c->options.mlock && c->did_we_daemonize)
            do_mlockall(true);
        write_pid(&c0->pid_state);
        c0->pid_state.fp = nullptr;  // closed by write_pid
        set_nice(c->options.nice);
    } else if (!c->c0 && context_0_static.uid_gid_specified && !context_0_static.uid_gid_set) {
        // A configuration read after the first: the switch that the first
        // instances delayed and never reached is still owed. The names are
        // looked up again from this configuration (the old records lived in
        // the previous options).
        c->c0 = &context_0_static;
        lookup_user_group(c);
    }
}

void do_uid_gid_chroot(struct context *c, const bool no_delay)
{
    static const char why_not[] = "will be delayed because of --client, --pull, or --up-delay";
    struct context_0 *c0 = c->c0;
    // Not tied to first_time: a switch delayed until the tunnel is up must
    // still happen when a later instance gets there.
    if (!c0 || c0->uid_gid_set)
        return;
    // The chroot needs root rights and therefore comes before the switch of user.
    if (c->options.chroot_dir) {
        if (no_delay)
            do_chroot(c->options.chroot_dir);
        else if (c->first_time)
            msg(LOGF_INFO, "NOTE: chroot %s", why_not);
    }
    if (no_delay) {
        // The group goes first: once the user is changed the process no longer has the right to
        // change its group.
        set_group(&c0->group_state);
        set_user(&c0->user_state);
        c0->uid_gid_set = true;
    } else if (c0->uid_gid_specified && c->first_time) {
        msg(LOGF_INFO, "NOTE: UID/GID downgrade %s", why_not);
    }
}

// Waits while the management interface holds the start. Returns false without the interface; a
// true result lets socket_restart_pause skip its own sleep, since the wait has already taken
// place.
bool do_hold(struct context *c)
{
    if (!management)
        return false;
    // Become a daemon before waiting, so the hold does not keep the shell.
    if (c && c->options.daemon && management_should_daemonize(management))
        do_init_first_time(c);
    return management_hold(management);
}

// Works out the pause before a new attempt. The rules apply in order and later ones override
// earlier ones: a TCP client with a retry of 5 seconds gets 5, then 10 when the retry mode is
// non-interactive, and 1 when a server poll timeout is set.
void socket_restart_pause(struct context *c)
{
    int sec = 2;
    switch (c->options.ce.proto) {
    case PROTO_UDPv4:
        if (c->options.ce.http_proxy_options || c->options.ce.socks_proxy_server)
            sec = c->options.ce.connect_retry_seconds;
        break;
    case PROTO_TCPv4_SERVER:
        sec = 1;
        break;
    case PROTO_TCPv4_CLIENT:
        sec = c->options.ce.connect_retry_seconds;
        break;
    default:
        break;
    }
    // The connection-flood test wants reconnects without a break.
    if (c->options.gremlin & 0x7)
        sec = 0;
    if (auth_retry_get() == AUTH_RETRY_NOINTERACT)
        sec = 10;
    if (c->options.server_poll_timeout && sec > 1)
        sec = 1;
    // A requested sleep can only lengthen the pause: with 5 worked out, a request of 3 leaves 5
    // and one of 15 gives 15. The value -1 removes the pause.
    if (c->persist.restart_sleep_seconds > 0 && c->persist.restart_sleep_seconds > sec)
        sec = c->persist.restart_sleep_seconds;
    else if (c->persist.restart_sleep_seconds == -1)
        sec = 0;
    // The request holds for one restart; without the reset it would apply to the following ones as
    // well.
    c->persist.restart_sleep_seconds = 0;
    if (do_hold(nullptr))
        sec = 0;
    if (sec) {
        msg(LOGF_RESTART_PAUSE, "Restart pause, %d second(s)", sec);
        corvane_sleep(sec);
    }
}

void do_startup_pause(struct context *c)
{
    if (instances_started <= 1)
        do_hold(nullptr);
    else
        socket_restart_pause(c);
}

void reset_coarse_timers(struct context *c)
{
    // Needed wherever timers are armed or changed, since the stored wake-up time was computed from
    // the old ones and could come too late for the new.
    c->c2.coarse_timer_wakeup = 0;
}

void do_init_timers(struct context *c, const bool deferred)
{
    update_time();
    reset_coarse_timers(c);
    const struct options *o = &c->options;
    if (o->inactivity_timeout)
        event_timeout_init(&c->c2.inactivity_interval, o->inactivity_timeout, now);
    // Counted from time 0, so the first ping is due at once. The other timers count from now and
    // first fire after a full period.
    if (o->ping_send_timeout)
        event_timeout_init(&c->c2.ping_send_interval, o->ping_send_timeout, 0);
    if (o->ping_rec_timeout)
        event_timeout_init(&c->c2.ping_rec_interval, o->ping_rec_timeout, now);
    if (o->server_poll_timeout)
        event_timeout_init(&c->c2.server_poll_interval, o->server_poll_timeout, now);
    if (!deferred) {
        event_timeout_init(&c->c2.wait_for_connect, 1, now);
        // The periodic option exchange serves tunnels without TLS, because a TLS session is given
        // the option strings directly. Both strings must exist, so do_compute_occ_strings has to
        // run first.
        if (o->occ && !c->c2.tls_multi && c->c2.options_string_local && c->c2.options_string_remote)
            event_timeout_init(&c->c2.occ_interval, 10, now);
        if (o->mtu_test)
            event_timeout_init(&c->c2.occ_mtu_load_test_interval, 3, now);
        if (o->packet_id_file)
            event_timeout_init(&c->c2.packet_id_persist_interval, 60, now);
        interval_init(&c->c2.tmp_int, 2, 15);
    }
}

void do_setup_fast_io(struct context *c)
{
    if (!c->options.fast_io)
        return;
    // Needs UDP and no shaper; if either fails the flag stays unset and the tunnel runs with the
    // normal loop.
    if (c->options.ce.proto != PROTO_UDPv4)
        msg(LOGF_INFO, "NOTE: --fast-io is disabled since we are not using UDP");
    else if (c->options.shaper)
        msg(LOGF_INFO, "NOTE: --fast-io is disabled since we are using --shaper");
    else
        c->c2.fast_io = true;
}

void do_signal_on_tls_errors(struct context *c)
{
    // With --tls-exit a TLS failure ends the process; otherwise it leads to a restart, which may
    // move to the next profile.
    c->c2.tls_exit_signal = c->options.tls_exit ? SIGTERM : SIGUSR1;
}

const char *format_common_name(struct context *c, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    // Only TLS state knows a common name; static-key and plain tunnels have none.
    if (c->c2.tls_multi)
        buf_printf(&out, "[%s] ", tls_common_name(c->c2.tls_multi, false));
    return BSTR(&out);
}

// ---------------------------------------------------------------------------
// Link socket, wait set, status, environment, plug-ins, management

void do_link_socket_new(struct context *c)
{
    ASSERT(!c->c2.link_socket);
    c->c2.link_socket = link_socket_new();
    c->c2.link_socket_owned = true;
    // Points into the socket object, so it becomes invalid with it. A UDP client gets a separate
    // record in inherit_context_child.
    c->c2.link_socket_info = &c->c2.link_socket->info;
}

void do_init_socket_1(struct context *c, const int mode)
{
    const struct options *o = &c->options;
    link_socket_init_phase1(c->c2.link_socket, connection_list_defined(o), o->ce.local,
                            o->ce.local_port, o->ce.remote, o->ce.remote_port, o->ce.proto, mode,
                            c->c2.accept_from, c->c1.http_proxy, c->c1.socks_proxy, o->gremlin,
                            o->ce.bind_local, o->ce.remote_float, o->inetd,
                            &c->c1.link_socket_addr, o->ipchange, c->plugins,
                            o->resolve_retry_seconds, o->ce.connect_retry_seconds,
                            o->ce.connect_timeout, o->ce.connect_retry_max, o->mtu_discover_type,
                            o->rcvbuf, o->sndbuf, o->sockflags);
}

void do_init_socket_2(struct context *c)
{
    // This phase may block in a TCP connect or accept. It gets the address of the signal field,
    // and init_instance looks at the field afterwards.
    link_socket_init_phase2(c->c2.link_socket, &c->c2.frame, &c->sig->signal_received);
}

void do_close_link_socket(struct context *c)
{
    if (c->c2.link_socket && c->c2.link_socket_owned) {
        link_socket_close(c->c2.link_socket);
        c->c2.link_socket = nullptr;
        c->c2.link_socket_info = nullptr;
        c->c2.link_socket_owned = false;
    }
    // The addresses are in c1, outside the socket, so they can survive it. Clearing them forces a
    // new look-up; they stay only for a soft restart with the matching persist option.
    if (!(sigusr1_pending(c) && c->options.persist_remote_ip)) {
        memset(&c->c1.link_socket_addr.remote, 0, sizeof(c->c1.link_socket_addr.remote));
        memset(&c->c1.link_socket_addr.actual, 0, sizeof(c->c1.link_socket_addr.actual));
    }
    if (!(sigusr1_pending(c) && c->options.persist_local_ip))
        memset(&c->c1.link_socket_addr.local, 0, sizeof(c->c1.link_socket_addr.local));
}

void do_close_check_if_restart_permitted(struct context *c)
{
    // A socket passed in by inetd cannot be opened again, so both restart signals become SIGTERM.
    if (c->options.inetd &&
        (signal_remap(c->sig, SIGHUP, SIGTERM) || signal_remap(c->sig, SIGUSR1, SIGTERM)))
        msg(LOGF_INFO, "Corvane started by inetd/xinetd cannot restart... Exiting.");
}

void do_event_set_init(struct context *c, const bool need_us_timeout)
{
    unsigned int flags = WAITSET_FAST;
    if (need_us_timeout)
        flags |= WAITSET_SHAPER;
    c->c2.event_set_max = 4;
    c->c2.event_set = event_set_init(&c->c2.event_set_max, flags);
    c->c2.event_set_owned = true;
}

void do_close_event_set(struct context *c)
{
    if (c->c2.event_set && c->c2.event_set_owned) {
        event_free(c->c2.event_set);
        c->c2.event_set = nullptr;
        c->c2.event_set_owned = false;
    }
}

void do_open_status_output(struct context *c)
{
    // Already open after a soft restart, as the close step below it leaves the file alone then.
    if (!c->c1.status_output) {
        c->c1.status_output = status_open(c->options.status_file, c->options.status_file_update_freq,
                                          -1, nullptr, STATUS_MODE_WRITE);
        c->c1.status_output_owned = true;
    }
}

void do_close_status_output(struct context *c)
{
    if (!sigusr1_pending(c)) {
        if (c->c1.status_output_owned && c->c1.status_output) {
            status_close(c->c1.status_output);
            c->c1.status_output = nullptr;
            c->c1.status_output_owned = false;
        }
    }
}

// Level 1, like the status file: a SIGUSR1 restart keeps the open file and
// the next server pass reads it again.
void do_open_ifconfig_pool_persist(struct context *c)
{
    if (!c->c1.ifconfig_pool_persist && c->options.ifconfig_pool_persist_filename) {
        c->c1.ifconfig_pool_persist = ifconfig_pool_persist_init(c->options.ifconfig_pool_persist_filename,
                                                                 c->options.ifconfig_pool_persist_refresh_freq);
        c->c1.ifconfig_pool_persist_owned = true;
    }
}

void do_close_ifconfig_pool_persist(struct context *c)
{
    if (!sigusr1_pending(c)) {
        if (c->c1.ifconfig_pool_persist && c->c1.ifconfig_pool_persist_owned) {
            ifconfig_pool_persist_close(c->c1.ifconfig_pool_persist);
            c->c1.ifconfig_pool_persist = nullptr;
            c->c1.ifconfig_pool_persist_owned = false;
        }
    }
}

void do_inherit_env(struct context *c, const struct env_set *src)
{
    c->c2.es = env_set_create(nullptr);
    c->c2.es_owned = true;
    // The instance works on its own copy, so variables set for one client do not reach the
    // environment it was taken from.
    env_set_inherit(c->c2.es, src);
}

void do_env_set_destroy(struct context *c)
{
    if (c->c2.es && c->c2.es_owned) {
        env_set_destroy(c->c2.es);
        c->c2.es = nullptr;
        c->c2.es_owned = false;
    }
}

void init_plugins(struct context *c)
{
    if (c->options.plugin_list && !c->plugins) {
        c->plugins = plugin_list_init(c->options.plugin_list);
        c->plugins_owned = true;
    }
}

// Called at three points of init_instance (early, daemonized, late) with the matching init_point.
// A context that does not own the list, such as the top clone, returns at once.
void open_plugins(struct context *c, const bool import_options, const int init_point)
{
    if (!c->plugins || !c->plugins_owned)
        return;
    // In this form plug-ins may return configuration text in the column "config". Each non-empty
    // entry is imported as options, limited to the groups in the plug-in mask.
    if (import_options) {
        struct plugin_return pr, config;
        plugin_return_init(&pr);
        plugin_list_open(c->plugins, c->options.plugin_list, &pr, c->c2.es, init_point);
        plugin_return_get_column(&pr, &config, "config");
        if (plugin_return_defined(&config)) {
            for (int i = 0; i < config.n; ++i) {
                unsigned int option_types_found = 0;
                if (config.list[i] && config.list[i]->value)
                    options_string_import(&c->options, config.list[i]->value, LOGF_IMPORT_ERROR,
                                          PERMIT_MASK_PLUGIN_CONFIG, &option_types_found, c->es);
            }
        }
        plugin_return_free(&pr);
    } else {
        plugin_list_open(c->plugins, c->options.plugin_list, nullptr, c->c2.es, init_point);
    }
}

void do_close_plugins(struct context *c)
{
    if (c->plugins && c->plugins_owned && !sigusr1_pending(c)) {
        plugin_list_close(c->plugins);
        c->plugins = nullptr;
        c->plugins_owned = false;
    }
}

void do_inherit_plugins(struct context *c, const struct context *src)
{
    if (!c->plugins && src->plugins) {
        c->plugins = plugin_list_inherit(src->plugins);
        c->plugins_owned = true;
    }
}

// The management object, its socket, hold and callbacks belong to the
// management interface. Until it is built the pointer stays NULL and every
// step below tests it first, so the daemon runs without the interface.
void init_management(struct context *c)
{
    (void)c;
    // Called at every configuration read: the object and its client survive SIGHUP.
    if (!management)
        management = management_init();
}

bool open_management(struct context *c)
{
    if (!management)
        return true;
    // The configuration names no management address, so an object left from an earlier
    // configuration is closed and the start goes on.
    if (!c->options.management_addr) {
        close_management();
        return true;
    }
    unsigned int flags = c->options.management_flags;
    if (c->options.mode == RUN_MODE_SERVER)
        flags |= MGMT_SERVER_MODE;
    if (management_open(management, c->options.management_addr, c->options.management_port,
                        c->options.management_user_pass, c->options.management_client_user,
                        c->options.management_client_group, c->options.management_log_history_cache,
                        c->options.management_echo_buffer_size, c->options.management_state_buffer_size,
                        c->options.management_write_peer_info_file, c->options.remap_sigusr1, flags))
        management_set_state(management, MGMT_STATE_CONNECTING, nullptr, 0, 0);
    // The hold is honoured even when the socket opens only with the tunnel.
    do_hold(c);
    // The user may have ended the wait by a signal; false tells the caller not to start the
    // tunnel.
    if (c->sig->signal_received) {
        msg(LOGF_WARN, "Signal received from management interface, exiting");
        return false;
    }
    return true;
}

void close_management()
{
    if (management) {
        management_close(management);
        management = nullptr;
    }
}

void init_management_callback_p2p(struct context *c)
{
    if (!management)
        return;
    struct management_callback cb = {};
    // Callbacks get this context back as their argument, so they must be cleared when its instance
    // has failed or ended.
    cb.arg = c;
    cb.flags = 0;
    cb.status = management_callback_status_p2p;
    cb.show_net = management_show_net_callback;
    cb.http_proxy_fallback_cmd = management_callback_http_proxy_fallback_cmd;
    management_set_callback(management, &cb);  // the object keeps its own copy
}

void uninit_management_callback()
{
    if (management)
        management_clear_callback(management);
}

void management_callback_status_p2p(void *arg, const int version, struct status_output *so)
{
    (void)version;
    print_status((struct context *)arg, so);
}

void management_show_net_callback(void *arg, const int msglevel)
{
    (void)arg;
    msg((unsigned int)msglevel, "ERROR: Sorry, this command is currently only implemented on Windows");
}

// ---------------------------------------------------------------------------
// The instance

void init_instance_handle_signals(struct context *c, const struct env_set *env,
                                  const unsigned int flags)
{
    pre_init_signal_catch();
    init_instance(c, env, flags);
    post_init_signal_catch();
    // Signals arriving during the set-up were ignored by the catch mode, except
    // SIGINT and SIGTERM, and those the set-up itself recorded.
    if (c->sig->signal_received) {
        // The failed set-up has already closed the instance, so what remains is to translate the
        // signal for the main loop and to detach the callbacks from this context.
        remap_signal(c);
        uninit_management_callback();
    }
}

static void init_instance_failed(struct context *c, const unsigned int flags)
{
    if (!c->sig->signal_text)
        c->sig->signal_text = "init_instance";
    // A signal of -1 keeps the one already recorded, so that the reason for the failure decides
    // whether the process restarts or exits.
    close_context(c, -1, flags);
}

// The steps run in this fixed order, each only for the modes it names: later
// steps use what earlier ones made (the frame needs the crypto, the socket's
// first phase the frame, the device the socket's addresses).
void init_instance(struct context *c, const struct env_set *env, const unsigned int flags)
{
    const struct options *options = &c->options;
    const bool p2p = c->mode == CTX_MODE_P2P;
    const bool top = c->mode == CTX_MODE_SERVER_TOP;
    const bool client = c->mode == CTX_MODE_CLIENT_UDP || c->mode == CTX_MODE_CLIENT_TCP;
    const bool tcp_client = c->mode == CTX_MODE_CLIENT_TCP;
    int link_socket_mode = LINK_MODE_DEFAULT;

    // Counted for the two modes that stand for a whole process run; server clients come and go
    // without influence on the pause.
    if (p2p || top)
        ++instances_started;

    // Memory of the previous instance goes first. An exit signal can outlast the reset that
    // follows, hence the tests before and after the pause.
    gc_free(&c->c2.gc);
    signal_reset_keep_exit(c->sig);
    if (p2p)
        init_management_callback_p2p(c);
    if (p2p || top) {
        if (!c->sig->signal_received)
            do_startup_pause(c);
        if (c->sig->signal_received) {
            init_instance_failed(c, flags);
            return;
        }
    }
    // Comes after the pause, whose length depends on the protocol of the profile that was used
    // last.
    next_connection_entry(c);
    // A TCP server's top context only listens; each client context then accepts its own connection
    // from that socket.
    if (c->options.ce.proto == PROTO_TCPv4_SERVER) {
        if (top)
            link_socket_mode = LINK_MODE_LISTEN_ONLY;
        else if (tcp_client)
            link_socket_mode = LINK_MODE_ACCEPT_FROM;
    }
    // Before passwords and keys are read, so that they do not reach the swap area.
    if (c->first_time && options->mlock)
        do_mlockall(true);
    if (auth_retry_get() == AUTH_RETRY_INTERACT)
        init_query_passwords(c);
    init_verb_mute(c, VERB_MUTE_RW_TRACE);
    if (p2p)
        set_check_status_error_delay(0);
    if (p2p || top)
        do_option_warnings(c);
    // Plug-ins, scripts and the TLS options below use this environment, so it has to exist before
    // them.
    if (env)
        do_inherit_env(c, env);
    if (p2p || top)
        open_plugins(c, false, PLUGIN_INIT_EARLY);
    if (p2p || top)
        do_setup_fast_io(c);
    do_signal_on_tls_errors(c);
    if (p2p || top)
        do_open_status_output(c);
    if (top)
        do_open_ifconfig_pool_persist(c);
    if (p2p || client)
        c->c2.occ_op = -1;
    if (p2p)
        do_event_set_init(c, options->shaper != 0);
    else if (tcp_client)
        do_event_set_init(c, false);
    // Reads the proxy of the chosen profile, so next_connection_entry must have run, and the
    // socket's first phase needs the result.
    init_proxy(c, PROXY_SCOPE_PROFILE);
    if (p2p || top || tcp_client)
        do_link_socket_new(c);
    // Placed before do_init_frame because it adds the header's 4 bytes to the frame; the buffers
    // follow in do_init_fragment when the sizes are final.
    if (options->fragment && (p2p || client))
        c->c2.fragment = fragment_init(&c->c2.frame);

    {
        unsigned int crypto_flags = 0;
        if (p2p)
            crypto_flags = CRYPTO_INIT_LOAD_PID | CRYPTO_INIT_TLS_MULTI;
        else if (top)
            crypto_flags = CRYPTO_INIT_TLS_AUTH_STANDALONE;
        else if (client)
            crypto_flags = CRYPTO_INIT_TLS_MULTI;
        do_init_crypto(c, crypto_flags);
        // A client context does not return here; its signal is acted on at the end of the
        // function.
        if (c->sig->signal_received && !client) {
            init_instance_failed(c, flags);
            return;
        }
    }

    // Before do_init_buffers, which allocates compression buffers only for a compressor that is
    // already defined.
    if ((options->lzo & COMP_FRAMING) && (p2p || client))
        lzo_compress_init(&c->c2.lzo_compwork, options->lzo);
    do_init_frame(c);
    do_init_frame_tls(c);
    if (p2p || tcp_client)
        do_init_buffers(c);
    if (options->fragment && (p2p || client))
        do_init_fragment(c);
    do_init_mssfix(c);
    if (p2p || top || tcp_client)
        do_init_socket_1(c, link_socket_mode);
    // A TCP connect in the second phase is the first packet to the server.
    do_route_to_remote_host(c);
    // With --pull or --up-delay the device has to wait for the peer, and do_up opens it. Otherwise
    // it is opened here, before privileges are dropped.
    if (!options->up_delay && !options->pull && (p2p || top))
        c->c2.did_open_tun = do_open_tun(c);
    do_print_data_channel_mtu_parms(c);
    if (p2p || client)
        do_compute_occ_strings(c);
    if (p2p)
        do_init_traffic_shaper(c);
    do_init_first_time(c);
    if (p2p || top)
        open_plugins(c, false, PLUGIN_INIT_DAEMONIZED);
    // The switch of user happens now only if the device was opened above; otherwise it is put off
    // until initialization_sequence_completed.
    do_uid_gid_chroot(c, c->c2.did_open_tun);
    if (p2p || top || tcp_client)
        do_init_socket_2(c);
    // The server's address may be known only now.
    if (!c->sig->signal_received)
        do_route_to_remote_host(c);
    // After the option strings and the TLS state, since both decide whether the option exchange
    // timer is started.
    if (p2p || client)
        do_init_timers(c, false);
    if (p2p || top)
        open_plugins(c, false, PLUGIN_INIT_LATE);
    if (client)
        pf_init_context(c);

    // Catches signals from the later steps, such as an interrupted connect, and those of client
    // contexts from the crypto set-up.
    if (c->sig->signal_received)
        init_instance_failed(c, flags);
}

// The close steps, in their fixed order; the event set goes for every mode.
void close_instance(struct context *c)
{
    do_close_event_set(c);
    // The top clone, for instance, owns nothing but its event set and stops here.
    if (!(c->mode == CTX_MODE_P2P || c->mode == CTX_MODE_SERVER_TOP ||
          c->mode == CTX_MODE_CLIENT_UDP || c->mode == CTX_MODE_CLIENT_TCP))
        return;
    // Has to precede the steps below: it may turn SIGUSR1 into SIGTERM, and they decide by that
    // signal what to keep.
    do_close_check_if_restart_permitted(c);
    if (lzo_defined(&c->c2.lzo_compwork))
        lzo_compress_uninit(&c->c2.lzo_compwork);
    do_close_free_buf(c);
    do_close_tls(c);
    // Only the modes that created the SSL context free it; clients merely drop their reference to
    // the shared one.
    do_close_free_key_schedule(c, c->mode == CTX_MODE_P2P || c->mode == CTX_MODE_SERVER_TOP);
    do_close_link_socket(c);
    do_close_tun(c, false);
    if (management)
        management_notify_client_close(management, &c->c2.mda_context, nullptr);
    pf_destroy_context(&c->c2.pf);
    do_close_plugins(c);
    do_close_packet_id(c);
    do_close_status_output(c);
    do_close_fragment(c);
    do_close_ifconfig_pool_persist(c);
    // After the device, the plug-ins and the TLS state, because the down script and the plug-ins
    // still use the environment.
    do_env_set_destroy(c);
    uninit_proxy(c);
    gc_free(&c->c2.gc);
}

void close_context(struct context *c, const int sig, const unsigned int flags)
{
    ASSERT(c);
    ASSERT(c->sig);
    if (sig >= 0)
        c->sig->signal_received = sig;
    // Done before close_instance, so that a restart changed to SIGHUP does not keep things that
    // only a soft restart may keep.
    if ((flags & CLOSE_USR1_TO_HUP) || (c->sig->hard && (flags & CLOSE_HARD_USR1_TO_HUP)))
        signal_remap(c->sig, SIGUSR1, SIGHUP);
    // With this flag the instance is left as it is, and the caller closes it later.
    if (!(flags & CLOSE_SKIP_INSTANCE))
        close_instance(c);
    if (flags & CLOSE_FREE_GC)
        context_gc_free(c);
}

void inherit_context_child(struct context *dest, const struct context *src)
{
    context_clear(dest);
    // The server's protocol fixes the kind of client. A protocol that no server can run on is an
    // assertion.
    switch (src->options.ce.proto) {
    case PROTO_UDPv4:
        dest->mode = CTX_MODE_CLIENT_UDP;
        break;
    case PROTO_TCPv4_SERVER:
        dest->mode = CTX_MODE_CLIENT_TCP;
        break;
    default:
        ASSERT(0);
    }
    dest->gc = gc_new();
    // Each client has its own signal record in its own arena, so ending one client does not touch
    // the server or other clients.
    ALLOC_OBJ_CLEAR_GC(dest->sig, struct signal_info, &dest->gc);
    packet_id_persist_init(&dest->c1.pid_persist);
    dest->c1.ks.key_type = src->c1.ks.key_type;
    // Set before init_instance, where do_init_crypto_tls_c1 finds a context in place and skips
    // loading. The client shares these objects and must not free them.
    dest->c1.ks.ssl_ctx = src->c1.ks.ssl_ctx;
    dest->c1.ks.tls_auth_key = src->c1.ks.tls_auth_key;
    dest->options = src->options;
    options_detach(&dest->options);
    if (dest->mode == CTX_MODE_CLIENT_TCP)
        dest->c2.accept_from = src->c2.link_socket;
    do_inherit_plugins(dest, src);

    // A failure in the set-up does not close the client here, because of the skip flag. The caller
    // has to check dest->sig and close it.
    init_instance(dest, src->c2.es, CLOSE_SKIP_INSTANCE | CLOSE_USR1_TO_HUP);
    if (dest->sig->signal_received)
        return;

    // Borrowed from the server without setting tuntap_owned, so do_close_tun leaves the device
    // alone when the client ends.
    dest->c1.tuntap = src->c1.tuntap;
    if (dest->mode == CTX_MODE_CLIENT_UDP) {
        dest->c2.buffers = src->c2.buffers;
        dest->c2.link_socket = src->c2.link_socket;
        // The server's loop writes its clients' packets as it writes its own:
        // with --fast-io one datagram a call, never batched.
        dest->c2.fast_io = src->c2.fast_io;
        // The shared socket serves many peers, so each client needs its own record of remote
        // address and connection state; it starts as a copy and then points to the client's own
        // addresses.
        ALLOC_OBJ_CLEAR_GC(dest->c2.link_socket_info, struct link_socket_info, &dest->gc);
        *dest->c2.link_socket_info = src->c2.link_socket->info;
        dest->c2.link_socket_info->lsa = &dest->c1.link_socket_addr;
        dest->c2.link_socket_info->connection_established = false;
    }
}

void inherit_context_top(struct context *dest, const struct context *src)
{
    *dest = *src;
    dest->mode = CTX_MODE_TOP_CLONE;
    // Along with the cleared c0 this keeps the clone out of the once-only steps and the switch of
    // user.
    dest->first_time = false;
    dest->c0 = nullptr;
    options_detach(&dest->options);
    // The copied arenas list memory of the source. Detaching them keeps a later release of the
    // clone from freeing it.
    gc_detach(&dest->gc);
    gc_detach(&dest->c2.gc);
    // The clone uses these objects but must not close them, and the close steps test exactly these
    // flags.
    dest->plugins_owned = false;
    dest->c1.tuntap_owned = false;
    dest->c1.status_output_owned = false;
    dest->c1.ifconfig_pool_persist_owned = false;
    dest->c2.event_set_owned = false;
    dest->c2.link_socket_owned = false;
    dest->c2.buffers_owned = false;
    dest->c2.es_owned = false;
    // Has no ownership flag, so the pointer itself is cleared; do_close_tls would otherwise free
    // the source's TLS state.
    dest->c2.tls_multi = nullptr;
    dest->c2.event_set = nullptr;
    // For UDP the clone gets an event set of its own, which close_instance frees again through the
    // flag set there.
    if (src->options.ce.proto == PROTO_UDPv4)
        do_event_set_init(dest, false);
}
