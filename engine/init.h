// Instance set-up and tear-down: the fixed order of do_* steps that build a
// tunnel instance on a context and the close steps that take it down again
// (keeping what the persist directives name on a SIGUSR1 restart), the
// contexts of server clients, connection profiles and proxies, crypto, frame
// and buffers, the tun device and routes, the once-only process steps, and
// the hook-ups of the link socket, status file, plug-ins and management.
#pragma once

#include "engine/corvane.h"

// close_context flags.
inline constexpr unsigned int CLOSE_FREE_GC = 0x1;
inline constexpr unsigned int CLOSE_USR1_TO_HUP = 0x2;
inline constexpr unsigned int CLOSE_HARD_USR1_TO_HUP = 0x4;
inline constexpr unsigned int CLOSE_SKIP_INSTANCE = 0x8;

// do_init_crypto flags.
inline constexpr unsigned int CRYPTO_INIT_LOAD_PID = 0x1;
inline constexpr unsigned int CRYPTO_INIT_TLS_MULTI = 0x2;
inline constexpr unsigned int CRYPTO_INIT_TLS_AUTH_STANDALONE = 0x4;

// Proxy scopes.
inline constexpr int PROXY_SCOPE_CONFIG = 1;   // built once per configuration read
inline constexpr int PROXY_SCOPE_PROFILE = 2;  // built per instance from the chosen profile

// initialization_sequence_completed flags.
inline constexpr unsigned int INITSEQ_WITH_ERRORS = 0x1;
inline constexpr unsigned int INITSEQ_SERVER = 0x2;

// The instance.
void init_instance_handle_signals(struct context *c, const struct env_set *env, unsigned int flags);
void init_instance(struct context *c, const struct env_set *env, unsigned int flags);
void close_instance(struct context *c);
void close_context(struct context *c, int sig, unsigned int flags);
void inherit_context_child(struct context *dest, const struct context *src);
void inherit_context_top(struct context *dest, const struct context *src);

// Connection profiles, proxies, credentials.
void init_connection_list(struct context *c);
void next_connection_entry(struct context *c);
void update_options_ce_post(struct options *options);
bool ce_http_proxy_fallback_defined(const struct context *c);
void ce_http_proxy_fallback_start(struct context *c, const char *remote_ip_hint);
bool ce_http_proxy_fallback(struct context *c, volatile const struct connection_entry *ce);
bool management_callback_http_proxy_fallback_cmd(void *arg, const char *server, const char *port,
                                                 const char *flags);
void init_query_passwords(struct context *c);
int proxy_scope(struct context *c);
void init_proxy(struct context *c, int scope);
void init_proxy_dowork(struct context *c);
void uninit_proxy(struct context *c);
void uninit_proxy_dowork(struct context *c);

// Crypto, frame and buffers.
void do_init_crypto(struct context *c, unsigned int flags);
void init_crypto_pre(struct context *c, unsigned int flags);
void do_init_crypto_static(struct context *c, unsigned int flags);
void do_init_crypto_none(const struct context *c);
// TLS set-up: the level-1 part (TLS context, key type, tls-auth key; kept by
// --persist-key and shared by server clients), then the instance's part
// (frame, settings, tls_multi or tls_auth_standalone by the CRYPTO_INIT_* flags).
void do_init_crypto_tls_c1(struct context *c);
void do_init_crypto_tls(struct context *c, unsigned int flags);
void do_init_frame(struct context *c);
// o NULL: the context's options.
void frame_finalize_options(struct context *c, const struct options *o);
void do_init_frame_tls(struct context *c);
// Sizes the control-channel frames from the finished data frame.
void do_init_finalize_tls_frame(struct context *c);
// The compression buffers only with lzo.
struct context_buffers *init_context_buffers(const struct frame *frame, bool lzo = true);
void free_context_buffers(struct context_buffers *b);
void do_init_buffers(struct context *c);
void do_init_fragment(struct context *c);
void do_init_mssfix(struct context *c);
void do_print_data_channel_mtu_parms(struct context *c);
void do_compute_occ_strings(struct context *c);
void do_option_warnings(struct context *c);
void key_schedule_free(struct key_schedule *ks, bool free_ssl_ctx);
void do_close_free_buf(struct context *c);
void do_close_tls(struct context *c);
void do_close_free_key_schedule(struct context *c, bool free_ssl_ctx);
void do_close_packet_id(struct context *c);
void do_close_fragment(struct context *c);

// Tun device, routes, tunnel up.
void do_init_tun(struct context *c);
// True when this call opened the device (false: a persisted one was kept).
bool do_open_tun(struct context *c);
void do_close_tun(struct context *c, bool force);
void do_close_tun_simple(struct context *c);
// Emergency close of the last opened device on a fatal exit.
void tun_abort();
void do_alloc_route_list(struct context *c);
void do_init_route_list(const struct options *options, struct route_list *route_list,
                        const struct link_socket_info *link_socket_info, bool fatal,
                        struct env_set *es);
void do_route(const struct options *options, struct route_list *route_list, const struct tuntap *tt,
              const struct plugin_list *plugins, struct env_set *es);
void do_up(struct context *c, bool pulled_options, unsigned int option_types_found);
void do_deferred_options(struct context *c, unsigned int found);
void initialization_sequence_completed(struct context *c, unsigned int flags);
unsigned int pull_permission_mask(const struct context *c);
void save_pulled_options_digest(struct context *c, const struct md5_digest *newdigest);
void do_init_traffic_shaper(struct context *c);

// Once-only steps, privileges, pauses, timers.
void do_init_first_time(struct context *c);
bool possibly_become_daemon(const struct options *options, bool first_time);
void do_uid_gid_chroot(struct context *c, bool no_delay);
bool do_hold(struct context *c);
void do_startup_pause(struct context *c);
void socket_restart_pause(struct context *c);
void do_init_timers(struct context *c, bool deferred);
void reset_coarse_timers(struct context *c);
void do_setup_fast_io(struct context *c);
void do_signal_on_tls_errors(struct context *c);
const char *format_common_name(struct context *c, struct gc_arena *gc);

// Link socket, wait set, status, environment, plug-ins, management.
void do_link_socket_new(struct context *c);
void do_init_socket_1(struct context *c, int mode);
void do_init_socket_2(struct context *c);
void do_close_link_socket(struct context *c);
void do_close_check_if_restart_permitted(struct context *c);
void do_event_set_init(struct context *c, bool need_us_timeout);
void do_close_event_set(struct context *c);
void do_open_status_output(struct context *c);
void do_close_status_output(struct context *c);
void do_open_ifconfig_pool_persist(struct context *c);
void do_close_ifconfig_pool_persist(struct context *c);
void do_inherit_env(struct context *c, const struct env_set *src);
void do_env_set_destroy(struct context *c);
void init_plugins(struct context *c);
void open_plugins(struct context *c, bool import_options, int init_point);
void do_close_plugins(struct context *c);
void do_inherit_plugins(struct context *c, const struct context *src);
void init_management(struct context *c);
bool open_management(struct context *c);
void close_management();
void init_management_callback_p2p(struct context *c);
void uninit_management_callback();
void management_callback_status_p2p(void *arg, int version, struct status_output *so);
void management_show_net_callback(void *arg, int msglevel);
