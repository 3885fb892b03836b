// The daemon's whole state (struct context) split into levels by lifetime,
// the program entry with its SIGHUP and SIGUSR1 restart loops, the stand-alone
// jobs and the point-to-point driver.
//
// Levels: the top members are rebuilt at every configuration read (start-up
// and each SIGHUP); persist and first_time survive SIGHUP; c0 is made once per
// process; c1 is made once per configuration read and survives SIGUSR1; c2 is
// zeroed and rebuilt for every instance.
//
// Owned-flag rule: every pointer to an object that a server client may share
// with the top instance has an *_owned flag beside it. A close step frees the
// object only when the pointer is set and the flag is true, then sets the
// pointer to NULL and clears the flag; a context that borrowed it never frees it.
#pragma once

#include <openssl/types.h>

#include "config/options.h"
#include "core/buffer.h"
#include "core/event.h"
#include "core/interval.h"
#include "core/misc.h"
#include "core/mtu.h"
#include "core/otime.h"
#include "core/plugin.h"
#include "core/status.h"
#include "crypto/crypto.h"
#include "crypto/crypto_backend.h"
#include "crypto/packet_id.h"
#include "engine/fragment.h"
#include "engine/lzo.h"
#include "engine/shaper.h"
#include "engine/sig.h"
#include "manage/manage.h"
#include "net/route.h"
#include "net/socket.h"
#include "net/tun.h"
#include "server/pf.h"

struct tls_multi;
struct tls_auth_standalone;
struct ifconfig_pool_persist;
struct http_proxy_info;
struct socks_proxy_info;

// Context modes: which set-up and close steps run.
inline constexpr int CTX_MODE_P2P = 0;
inline constexpr int CTX_MODE_SERVER_TOP = 1;
inline constexpr int CTX_MODE_TOP_CLONE = 2;
inline constexpr int CTX_MODE_CLIENT_UDP = 3;
inline constexpr int CTX_MODE_CLIENT_TCP = 4;

// c2.context_auth: the server client-connect state (non-server: SUCCEEDED).
inline constexpr int CTX_AUTH_SUCCEEDED = 0;
inline constexpr int CTX_AUTH_PENDING = 1;
inline constexpr int CTX_AUTH_FAILED = 2;
inline constexpr int CTX_AUTH_PARTIAL = 3;

// The seven packet buffers of an instance, each of the frame's full buffer size.
struct context_buffers {
    struct buffer aux_buf;
    struct buffer encrypt_buf;
    struct buffer decrypt_buf;
    struct buffer lzo_compress_buf;
    struct buffer lzo_decompress_buf;
    struct buffer read_link_buf;
    struct buffer read_tun_buf;
};

// Key material of level 1.
struct key_schedule {
    struct key_type key_type;
    struct key_ctx_bi static_key;  // static-key mode, both directions
    SSL_CTX *ssl_ctx;              // TLS context; shared with server clients, freed by its owner
    struct key_ctx_bi tls_auth_key;
};

// Survives SIGHUP.
struct context_persist {
    // Pause before the next instance when larger than the computed one;
    // -1: no pause at all; 0: the computed pause. Read once, then reset to 0.
    int restart_sleep_seconds;
};

// Made once per process by the first instance's once-only step.
struct context_0 {
    struct pid_state pid_state;
    int uid_gid_specified;  // a user or group to switch to was named and found
    int uid_gid_set;        // group, user and root directory have been switched
    struct user_state user_state;
    struct group_state group_state;
};

// Made once per configuration read; survives SIGUSR1 less what close_instance frees.
struct context_1 {
    struct link_socket_addr link_socket_addr;
    struct key_schedule ks;
    struct packet_id_persist pid_persist;
    struct tuntap *tuntap;
    int tuntap_owned;
    struct route_list *route_list;  // in the context arena
    struct status_output *status_output;
    int status_output_owned;
    struct http_proxy_info *http_proxy;
    int http_proxy_owned;
    struct socks_proxy_info *socks_proxy;
    int socks_proxy_owned;
    struct ifconfig_pool_persist *ifconfig_pool_persist;
    int ifconfig_pool_persist_owned;
    struct md5_digest pulled_options_digest_save;
};

// One instance; zero when it starts.
struct context_2 {
    struct gc_arena gc;

    // waiting
    struct event_set *event_set;
    int event_set_max;
    int event_set_owned;
    unsigned int event_set_status;
    int unwaited_reads;  // reads tried without a wait since the last wait

    // link
    struct link_socket *link_socket;
    int link_socket_owned;
    struct link_socket_info *link_socket_info;
    const struct link_socket *accept_from;
    struct link_socket_actual *to_link_addr;
    struct link_socket_actual from;

    // sizes and transforms
    struct frame frame;
    struct fragment_master *fragment;
    struct frame frame_fragment;
    struct frame frame_fragment_omit;
    struct shaper shaper;

    // counters
    uint64_t tun_read_bytes;
    uint64_t tun_write_bytes;
    uint64_t link_read_bytes;
    uint64_t link_read_bytes_auth;
    uint64_t link_write_bytes;

    // timers
    struct event_timeout wait_for_connect;
    struct event_timeout ping_send_interval;
    struct event_timeout ping_rec_interval;
    struct event_timeout inactivity_interval;
    int inactivity_bytes;

    // options check
    char *options_string_local;   // heap, owned by the instance
    char *options_string_remote;  // heap, owned by the instance
    int occ_op;                   // -1: none
    int occ_n_tries;
    struct event_timeout occ_interval;

    // MTU test
    int original_recv_size;
    int max_recv_size_local;
    int max_recv_size_remote;
    int max_send_size_local;
    int max_send_size_remote;
    int occ_mtu_load_size;
    struct event_timeout occ_mtu_load_test_interval;
    int occ_mtu_load_n_tries;

    // TLS
    struct tls_multi *tls_multi;
    struct tls_auth_standalone *tls_auth_standalone;
    struct interval tmp_int;
    int tls_exit_signal;

    // crypto
    struct crypto_options crypto_options;
    struct packet_id packet_id;
    struct event_timeout packet_id_persist_interval;

    // transforms
    struct lzo_compress_workspace lzo_compwork;

    // buffers
    struct context_buffers *buffers;
    int buffers_owned;
    struct buffer buf;
    struct buffer to_tun;
    struct buffer to_link;

    // flags and timers
    int ipv4_tun;
    int log_rw;
    struct event_timeout route_wakeup;
    struct event_timeout route_wakeup_expire;
    int did_open_tun;
    struct timeval timeval;
    time_t coarse_timer_wakeup;
    time_t update_timeout_random_component;
    struct timeval timeout_random_component;
    int do_up_ran;

    // exit notification
    time_t explicit_exit_notification_time_wait;
    struct event_timeout explicit_exit_notification_interval;

    // environment
    struct env_set *es;
    int es_owned;

    int fast_io;

    // pull and push
    int push_reply_deferred;
    int push_ifconfig_defined;
    in_addr_t push_ifconfig_local;
    in_addr_t push_ifconfig_remote_netmask;
    int context_auth;
    struct event_timeout push_request_interval;
    int did_pre_pull_restore;
    struct md5_state pulled_options_state;
    struct md5_digest pulled_options_digest;

    struct event_timeout server_poll_interval;
    struct event_timeout scheduled_exit;
    int scheduled_exit_signal;

    // server: the packet filter of a client
    struct pf_context pf;
    struct man_def_auth_context mda_context;
};

struct context {
    struct options options;
    int first_time;  // true until the first instance has run (see corvane.cpp)
    int mode;        // CTX_MODE_*
    struct gc_arena gc;
    struct env_set *es;
    struct signal_info *sig;
    struct plugin_list *plugins;
    int plugins_owned;
    int did_we_daemonize;
    struct context_persist persist;
    struct context_0 *c0;
    struct context_1 c1;
    struct context_2 c2;
};

// Level helpers.
void context_clear(struct context *c);
void context_clear_1(struct context *c);
void context_clear_2(struct context *c);
// Zeroes everything but first_time and persist.
void context_clear_all_except_first_time(struct context *c);
// Completes level 1 after the options are final (once per configuration read).
void context_init_1(struct context *c);
// Frees c2.gc, then options.gc, then gc.
void context_gc_free(struct context *c);

// Flags of init_verb_mute.
inline constexpr unsigned int VERB_MUTE_LEVELS = 0x1;
inline constexpr unsigned int VERB_MUTE_RW_TRACE = 0x2;

// Program entry: the restart loops; the exit status of the process.
int corvane_main(int argc, char *argv[]);
bool init_static();
void uninit_static();
void init_verb_mute(struct context *c, unsigned int flags);
void init_options_dev(struct options *options);
bool print_openssl_info(const struct options *options);
bool do_genkey(const struct options *options);
bool do_test_crypto(const struct options *o);
void *test_crypto_thread(void *arg);
// One point-to-point instance from set-up to close.
void tunnel_point_to_point(struct context *c);
// True when the pending signal ends the instance.
bool process_signal_p2p(struct context *c);
