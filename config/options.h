// The options record, the directive parser and its sources, post-processing,
// the options compatibility string, the push list and the usage texts.
#pragma once

#include <netinet/in.h>

#include "core/syshead.h"
#include "core/buffer.h"

#include "net/proxy.h"
#include "net/socket.h"
#include "net/tun.h"

#include "crypto/crypto.h" // INLINE_FILE_TAG, KEYDIR_*

struct env_set;
struct route_option_list;
struct plugin_option_list;
struct auto_proxy_info;
struct frame;
struct tuntap;

// Parser limits.
inline constexpr int OPTION_PARM_LIMIT = 16;   // words per directive: name and 15 parameters
inline constexpr int OPTION_LINE_LIMIT = 256;  // one configuration line: 255 characters and NUL
inline constexpr int OPTION_TOKEN_LIMIT = 256; // characters of one word
inline constexpr int INLINE_TEXT_LIMIT = 1024 * 1024; // text of one inline block
inline constexpr int MAX_RECURSIVE_LEVELS = 10;       // nesting of configuration files
inline constexpr int OPTIONS_STRING_LIMIT = 256;
inline constexpr int CONNECTION_LIST_LIMIT = 64;
inline constexpr int REMOTE_LIST_LIMIT = 64;
inline constexpr int MAX_PARMS = OPTION_PARM_LIMIT;

inline constexpr const char *OPTIONS_VERSION_TEXT = "2.2.1";

// Directive classes; a source's permission mask says which it allows.
inline constexpr unsigned PERMIT_GENERAL = 0x1;
inline constexpr unsigned PERMIT_IFCONFIG = 0x2;
inline constexpr unsigned PERMIT_ROUTE = 0x4;
inline constexpr unsigned PERMIT_DHCP_OPTION = 0x8;
inline constexpr unsigned PERMIT_SCRIPT = 0x10;
inline constexpr unsigned PERMIT_SETENV = 0x20;
inline constexpr unsigned PERMIT_SHAPER = 0x40;
inline constexpr unsigned PERMIT_TIMER = 0x80;
inline constexpr unsigned PERMIT_PERSIST = 0x100;
inline constexpr unsigned PERMIT_PERSIST_ADDR = 0x200;
inline constexpr unsigned PERMIT_LZO = 0x400;
inline constexpr unsigned PERMIT_LOG_LEVEL = 0x800;
inline constexpr unsigned PERMIT_DATA_CHANNEL = 0x1000;
inline constexpr unsigned PERMIT_TLS_TIMING = 0x2000;
inline constexpr unsigned PERMIT_MTU = 0x4000;
inline constexpr unsigned PERMIT_NICE = 0x8000;
inline constexpr unsigned PERMIT_PUSH = 0x10000;
inline constexpr unsigned PERMIT_CLIENT_INSTANCE = 0x20000;
inline constexpr unsigned PERMIT_CONFIG = 0x40000;
inline constexpr unsigned PERMIT_EXPLICIT_NOTIFY = 0x80000;
inline constexpr unsigned PERMIT_ECHO = 0x100000;
inline constexpr unsigned PERMIT_ROUTE_LIMIT = 0x200000;
inline constexpr unsigned PERMIT_ROUTE_RELATED = 0x400000;
inline constexpr unsigned PERMIT_PULLED = 0x800000;
inline constexpr unsigned PERMIT_PLUGIN = 0x1000000;
inline constexpr unsigned PERMIT_SOCKET_BUFFERS = 0x2000000;
inline constexpr unsigned PERMIT_SOCKET_FLAGS = 0x4000000;
inline constexpr unsigned PERMIT_CONNECTION = 0x8000000;

inline constexpr unsigned PERMIT_MASK_LOCAL = 0xFF7DFFFFu;
inline constexpr unsigned PERMIT_MASK_PLUGIN_CONFIG = 0xFE7DFFFFu;
inline constexpr unsigned PERMIT_MASK_CLIENT_INSTANCE = 0x04370480u;
inline constexpr unsigned PERMIT_MASK_PULL = 0x06D80DEAu;

inline constexpr unsigned MAXARGS_QUOTE_HINT = 0x1;

// Settings values.
inline constexpr int RUN_MODE_P2P = 0;
inline constexpr int RUN_MODE_SERVER = 1;
inline constexpr int TOPOLOGY_UNDEF = 0; // TOPOLOGY_NET30/P2P/SUBNET: net/tun.h
// INETD_MODE_WAIT/NOWAIT: net/socket.h
inline constexpr int PING_UNDEF = 0;
inline constexpr int PING_EXIT = 1;
inline constexpr int PING_RESTART = 2;
inline constexpr int AUTH_RETRY_NONE = 0;
inline constexpr int AUTH_RETRY_INTERACT = 1;
inline constexpr int AUTH_RETRY_NOINTERACT = 2;
inline constexpr unsigned COMP_FRAMING = 0x1;
inline constexpr unsigned COMP_ENABLED = 0x2;
inline constexpr unsigned COMP_ADAPTIVE = 0x4;
inline constexpr unsigned CONN_FLAG_DISABLED = 0x1;
inline constexpr unsigned CONN_FLAG_PROXY_FALLBACK = 0x2;
inline constexpr unsigned MGMT_QUERY_PASSWORDS = 0x2;
inline constexpr unsigned MGMT_HOLD = 0x4;
inline constexpr unsigned MGMT_SIGNAL_ON_DISCONNECT = 0x8;
inline constexpr unsigned MGMT_FORGET_ON_DISCONNECT = 0x10;
inline constexpr unsigned MGMT_CONNECT_OUT = 0x20;
inline constexpr unsigned MGMT_CLIENT_AUTH = 0x40;
inline constexpr unsigned MGMT_CLIENT_PF = 0x80;
inline constexpr unsigned MGMT_UNIX_SOCKET = 0x100;
inline constexpr unsigned SERVER_FLAG_NOPOOL = 0x1;
inline constexpr unsigned SERVER_FLAG_TCP_NODELAY = 0x2;
inline constexpr unsigned SERVER_FLAG_NOGW = 0x4;
inline constexpr unsigned TLSF_CLIENT_CERT_NOT_REQUIRED = 0x01;
inline constexpr unsigned TLSF_USERNAME_AS_COMMON_NAME = 0x02;
inline constexpr unsigned TLSF_AUTH_USER_PASS_OPTIONAL = 0x04;
inline constexpr unsigned TLSF_NO_NAME_REMAPPING = 0x08;
inline constexpr unsigned TLSF_OPT_VERIFY = 0x10;

// One internal route of a server client (host order; netbits -1: a host route).
struct iroute {
    in_addr_t network;
    int netbits;
    struct iroute *next;
};

// One connection profile; copied by value.
struct connection_entry {
    int proto;
    int local_port;
    int local_port_defined;
    int remote_port;
    int port_option_used;
    const char *local;
    const char *remote;
    int remote_float;
    int bind_defined;
    int bind_local;
    int connect_retry_seconds;
    int connect_retry_defined;
    int connect_retry_max;
    int connect_timeout;
    int connect_timeout_defined;
    struct http_proxy_options *http_proxy_options;
    const char *socks_proxy_server;
    int socks_proxy_port;
    const char *socks_proxy_authfile;
    int socks_proxy_retry;
    int64_t ce_http_proxy_fallback_timestamp;
    unsigned flags;
};

struct connection_list {
    int len;
    int current;
    int n_cycles;
    int no_advance;
    struct connection_entry *array[CONNECTION_LIST_LIMIT];
};

// One --remote outside a connection block; -1 means "not given".
struct remote_entry {
    const char *remote;
    int remote_port;
    int proto;
};

struct remote_list {
    int len;
    struct remote_entry *array[REMOTE_LIST_LIMIT];
};

struct push_entry {
    struct push_entry *next;
    int enable;
    const char *option;
};

struct push_list {
    struct push_entry *head;
    struct push_entry *tail;
};

// The proxy the management fallback command supplies, with its own copy of the
// server name.
struct hpo_store {
    struct http_proxy_options hpo;
    char server[80];
};

struct options_pre_pull {
    int tuntap_options_defined;
    struct tuntap_options tuntap_options;
    int routes_defined;
    struct route_option_list *routes;
    int foreign_option_index;
};

// A file that a server's client source named and that was not read: it is
// no regular file, and a read of it could hold the whole server.
struct config_refusal {
    const char *file;  // NULL while none was refused
    const char *from;  // the file and line that named it
    int line;
    int err;           // EISDIR or FILE_NOT_REGULAR
};

// The configuration record. Strings point into gc (or at program constants);
// NULL means "not given".
struct options {
    struct gc_arena gc;
    int gc_owned;
    const char *config;
    int config_cut_short;  // a file was given up for a pending exit: its rest is missing
    // A server's client sources are read inside its event loop: a file they
    // name is read only when it is a regular file, opened without waiting.
    int config_regular_only;
    struct config_refusal config_refused;  // the first file refused so
    int mode;
    int forward_compatible;
    int persist_config;
    int persist_mode;
    const char *key_pass_file;
    int show_ciphers;
    int show_digests;
    int show_engines;
    int show_tls_ciphers;
    int genkey;

    struct connection_entry ce;
    const char *remote_ip_hint;
    struct connection_list *connection_list;
    struct remote_list *remote_list;
    int force_connection_list;
    struct auto_proxy_info *auto_proxy_info;
    int http_proxy_fallback;
    struct http_proxy_options *http_proxy_override;
    struct hpo_store *hpo_store;
    int remote_random;

    const char *ipchange;
    const char *dev;
    const char *dev_type;
    const char *dev_node;
    const char *lladdr;
    int topology;
    const char *ifconfig_local;
    const char *ifconfig_remote_netmask;
    int ifconfig_noexec;
    int ifconfig_nowarn;

    int shaper;
    int tun_mtu;
    int tun_mtu_extra;
    int tun_mtu_extra_defined;
    int link_mtu;
    int tun_mtu_defined;
    int link_mtu_defined;
    int proto_force;
    int mtu_discover_type;
    int mtu_test;
    int fragment;
    int mlock;

    int keepalive_ping;
    int keepalive_timeout;
    int inactivity_timeout;
    int inactivity_minimum_bytes;
    int ping_send_timeout;
    int ping_rec_timeout;
    int ping_timer_remote;
    int tun_ipv6;
    int ping_rec_timeout_action;
    int explicit_exit_notification;
    int persist_tun;
    int persist_local_ip;
    int persist_remote_ip;
    int persist_key;
    int mssfix;
    int mssfix_default;
    int passtos;
    int resolve_retry_seconds;
    struct tuntap_options tuntap_options;

    const char *username;
    const char *groupname;
    const char *chroot_dir;
    const char *cd_dir;
    const char *writepid;
    const char *up_script;
    const char *down_script;
    int down_pre;
    int up_delay;
    int up_restart;
    int daemon;
    int remap_sigusr1;
    int inetd;
    int log;
    int suppress_timestamps;
    int nice;
    int verbosity;
    int mute;
    int gremlin;
    const char *status_file;
    int status_file_version;
    int status_file_update_freq;
    int fast_io;
    unsigned lzo;
    int rcvbuf;
    int sndbuf;
    unsigned sockflags;

    const char *route_script;
    const char *route_default_gateway;
    int route_default_metric;
    int route_noexec;
    int route_delay;
    int route_delay_window;
    int route_delay_defined;
    int max_routes;
    struct route_option_list *routes;
    int route_nopull;
    int route_gateway_via_dhcp;
    int allow_pull_fqdn;
    int occ;

    const char *management_addr;
    int management_port;
    const char *management_user_pass;
    int management_log_history_cache;
    int management_echo_buffer_size;
    int management_state_buffer_size;
    const char *management_write_peer_info_file;
    const char *management_client_user;
    const char *management_client_group;
    unsigned management_flags;

    struct plugin_option_list *plugin_list;
    const char *tmp_dir;

    int server_defined;
    in_addr_t server_network;
    in_addr_t server_netmask;
    unsigned server_flags;
    int server_bridge_proxy_dhcp;
    int server_bridge_defined;
    in_addr_t server_bridge_ip;
    in_addr_t server_bridge_netmask;
    in_addr_t server_bridge_pool_start;
    in_addr_t server_bridge_pool_end;
    struct push_list push_list;
    int ifconfig_pool_defined;
    in_addr_t ifconfig_pool_start;
    in_addr_t ifconfig_pool_end;
    in_addr_t ifconfig_pool_netmask;
    const char *ifconfig_pool_persist_filename;
    int ifconfig_pool_persist_refresh_freq;
    int real_hash_size;
    int virtual_hash_size;
    const char *client_connect_script;
    const char *client_disconnect_script;
    const char *learn_address_script;
    const char *client_config_dir;
    int ccd_exclusive;
    int disable;
    int n_bcast_buf;
    int tcp_queue_limit;
    struct iroute *iroutes;
    int push_ifconfig_defined;
    in_addr_t push_ifconfig_local;
    in_addr_t push_ifconfig_remote_netmask;
    int push_ifconfig_constraint_defined;
    in_addr_t push_ifconfig_constraint_network;
    in_addr_t push_ifconfig_constraint_netmask;
    int enable_c2c;
    int duplicate_cn;
    int cf_max;
    int cf_per;
    int max_clients;
    int max_routes_per_client;
    const char *auth_user_pass_verify_script;
    int auth_user_pass_verify_script_via_file;
    unsigned ssl_flags;

    int client;
    int pull;
    int push_continuation;
    const char *auth_user_pass_file;
    struct options_pre_pull *pre_pull;
    int server_poll_timeout;
    int scheduled_exit_interval;

    const char *shared_secret_file;
    const char *shared_secret_file_inline;
    int key_direction;
    int ciphername_defined;
    const char *ciphername;
    int authname_defined;
    const char *authname;
    int keysize;
    const char *prng_hash;
    int prng_nonce_secret_len;
    const char *engine;
    int replay;
    int mute_replay_warnings;
    int replay_window;
    int replay_time;
    const char *packet_id_file;
    int use_iv;
    int test_crypto;

    int tls_server;
    int tls_client;
    const char *ca_file;
    const char *ca_path;
    const char *dh_file;
    const char *cert_file;
    const char *priv_key_file;
    const char *pkcs12_file;
    const char *cipher_list;
    const char *tls_verify;
    const char *tls_export_cert;
    const char *tls_remote;
    const char *crl_file;
    const char *ca_file_inline;
    const char *cert_file_inline;
    char *priv_key_file_inline;
    const char *dh_file_inline;
    const char *pkcs12_file_inline;
    int ns_cert_type;
    unsigned remote_cert_ku[MAX_PARMS];
    const char *remote_cert_eku;
    const char *pkcs11_providers[MAX_PARMS];
    unsigned pkcs11_private_mode[MAX_PARMS];
    int pkcs11_protected_authentication[MAX_PARMS];
    int pkcs11_cert_private[MAX_PARMS];
    int pkcs11_pin_cache_period;
    const char *pkcs11_id;
    int pkcs11_id_management;
    int key_method;
    int tls_timeout;
    int renegotiate_bytes;
    int renegotiate_packets;
    int renegotiate_seconds;
    int handshake_window;
    int transition_window;
    const char *tls_auth_file;
    const char *tls_auth_file_inline;
    int single_session;
    int push_peer_info;
    int tls_exit;

    int foreign_option_index;
};

// Record, defaults and environment export.
void init_options(struct options *o, int init_gc);
void uninit_options(struct options *o);
void options_detach(struct options *o);
void setenv_settings(struct env_set *es, const struct options *o);
void setenv_connection_entry(struct env_set *es, const struct connection_entry *e, int i);
in_addr_t get_ip_addr(const char *ip_string, int msglevel, bool *error);
const char *string_substitute(const char *src, int from, int to, struct gc_arena *gc);
bool is_persist_option(const struct options *o);
bool is_stateful_restart(const struct options *o);
bool connection_list_defined(const struct options *o);
// Adds one internal route at the head of o->iroutes; a bad pair is logged at
// msglevel and adds nothing.
void option_iroute(struct options *o, const char *network_str, const char *netmask_str,
                   int msglevel);
// Creates the route option list (capacity max_routes) when there is none.
void rol_check_alloc(struct options *options);
void connection_list_set_no_advance(struct options *o);

// The parser and its sources.
// Splits line into at most n words, stored in order into p[0..n-1] as copies in gc;
// the rest of the line is ignored once n words are stored. Returns the number of
// words, or 0 on a syntax error (logged at msglevel without LOGF_OPTERR, naming
// file:line_num). parse_line never writes p[n]; when fewer than n words are stored
// the slot after the last one is set to NULL. Give it n + 1 zeroed slots so that
// the list stays NULL-terminated even with n words.
int parse_line(const char *line, char **p, int n, const char *file, int line_num, int msglevel,
               struct gc_arena *gc);
bool space(unsigned char c);
void bypass_doubledash(char **p);
// 0, or the errno of a failed open or read of the file (logged at msglevel;
// the lines before a failed read are applied), or EINTR when a pending exit
// gave the file up (nothing logged).
int read_config_file(struct options *options, const char *file, int level, const char *top_file,
                     int top_line, int msglevel, unsigned permission_mask,
                     unsigned *option_types_found, struct env_set *es);
void read_config_string(const char *prefix, struct options *options, const char *config,
                        int msglevel, unsigned permission_mask, unsigned *option_types_found,
                        struct env_set *es);
void options_string_import(struct options *options, const char *config, int msglevel,
                           unsigned permission_mask, unsigned *option_types_found,
                           struct env_set *es);
// A client-specific options file, read inside the server's event loop: it
// and every file it names are opened without waiting and read only when
// they are regular files. 0, or the error of the file itself, which is not
// logged (a missing one is no error of the caller's), or read_config_file's
// result of reading it, or the error of the first file it named that is no
// regular file (in o->config_refused, not logged either).
int options_server_import(struct options *o, const char *filename, int msglevel,
                          unsigned permission_mask, unsigned *option_types_found,
                          struct env_set *es);
// Configuration text of a server's client (a plug-in's, the management
// client's), read under the rule of its files: 0, or the error of the first
// file it named that is no regular file (in o->config_refused, not logged).
int options_server_import_text(struct options *o, const char *text, int msglevel,
                               unsigned permission_mask, unsigned *option_types_found,
                               struct env_set *es);
void parse_argv(struct options *options, int argc, char **argv, int msglevel,
                unsigned permission_mask, unsigned *option_types_found, struct env_set *es);
int apply_push_options(struct options *options, struct buffer *buf, unsigned permission_mask,
                       unsigned *option_types_found, struct env_set *es);
// Applies one directive; p holds the name, its parameters and a NULL slot.
void add_option(struct options *options, char *p[], const char *file, int line, int level,
                int msglevel, unsigned permission_mask, unsigned *option_types_found,
                struct env_set *es);
bool verify_permission(const char *name, unsigned type, unsigned allowed, unsigned *found,
                       int msglevel);
bool no_more_than_n_args(int msglevel, char *p[], int max, unsigned flags);
int msglevel_forward_compatible(struct options *options, int msglevel);
void warn_multiple_script(const char *script, const char *type);

// Post-processing and connection profiles.
void options_postprocess(struct options *options);
void options_postprocess_mutate(struct options *o);
void options_postprocess_verify(const struct options *o);
struct connection_list *alloc_connection_list_if_undef(struct options *options);
struct connection_entry *alloc_connection_entry(struct options *options, int msglevel);
struct remote_list *alloc_remote_list_if_undef(struct options *options);
struct remote_entry *alloc_remote_entry(struct options *options, int msglevel);
void connection_entry_load_re(struct connection_entry *ce, const struct remote_entry *re);
void http_proxy_warn(const char *name);
// Stores the proxy the management fallback command supplies in o->hpo_store (the
// engine passes its instance's options); NULL when the parameters do not parse.
struct http_proxy_options *parse_http_proxy_fallback(struct options *o, const char *server,
                                                     const char *port, const char *flags,
                                                     int msglevel);
void pre_pull_save(struct options *o);
void pre_pull_restore(struct options *o);

// The options compatibility string: built from the settings and the finalised
// frame sizes; ifconfig_text is the device's address text (NULL or "" for none).
char *options_string_ex(const struct options *o, int link_mtu, int tun_mtu,
                        const char *ifconfig_text, bool remote, struct gc_arena *gc);
// The local form (remote false) or the form expected from the peer (remote true),
// from the finalised frame and the device record (NULL: built from the options).
char *options_string(const struct options *o, const struct frame *frame, struct tuntap *tt,
                     bool remote, struct gc_arena *gc);
bool options_cmp_equal_safe(char *actual, const char *expected, size_t actual_n);
bool options_cmp_equal(char *actual, const char *expected);
void options_warning_safe(char *actual, const char *expected, size_t actual_n);
void options_warning(char *actual, const char *expected);
void options_warning_safe_ml(int msglevel, char *actual, const char *expected, size_t actual_n);
const char *options_string_version(const char *s, struct gc_arena *gc);

// Value helpers and usage texts.
extern const char title_string[];
int positive_atoi(const char *str);
void notnull(const char *arg, const char *description);
bool string_defined_equal(const char *s1, const char *s2);
int parse_topology(const char *str, int msglevel);
const char *print_topology(int topology);
int auth_retry_get();
bool auth_retry_set(int msglevel, const char *option);
const char *auth_retry_print();
void foreign_option(struct options *o, char *argv[], int len, struct env_set *es);
struct http_proxy_options *init_http_options_if_undefined(struct options *o);
struct http_proxy_options *parse_http_proxy_override(const char *server, const char *port,
                                                     const char *flags, int msglevel,
                                                     struct gc_arena *gc);
[[noreturn]] void usage();
// "Use --help for more information." and exit status 1.
[[noreturn]] void usage_small();
[[noreturn]] void usage_version();

// The push list.
void push_option_ex(struct options *o, const char *opt, int msglevel);
void push_option(struct options *o, const char *opt, int msglevel);
void push_options(struct options *o, char **p, int msglevel, struct gc_arena *gc);
void push_reset(struct options *o);
void clone_push_list(struct options *o);

// The settings dump, at verbosity 4 and above.
void show_settings(const struct options *o);
void show_connection_entries(const struct options *o);
void show_connection_entry(const struct connection_entry *o);
void show_http_proxy_options(const struct http_proxy_options *o);
void show_p2mp_parms(const struct options *o);

// The consistency checks of one connection profile; the first failure is an
// option error.
void options_postprocess_verify_ce(const struct options *o, const struct connection_entry *ce);
