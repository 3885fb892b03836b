// The management interface: one process-wide object with a line-oriented
// control socket for one client at a time (TCP or unix-domain, listening or
// connecting out), its histories, notifications, hold and credential queries,
// and in server mode the deferred client authentication.
#pragma once

#include <netinet/in.h>
#include <sys/un.h>

#include "core/syshead.h"
#include "core/buffer.h"
#include "core/error.h"
#include "core/user_pass.h"
#include "net/socket.h"

struct user_pass;
struct env_set;
struct event_set;
struct status_output;

typedef uint64_t counter_type;

inline constexpr int MGMT_VERSION = 1;

inline constexpr int MGMT_STATE_INITIAL = 0;
inline constexpr int MGMT_STATE_CONNECTING = 1;
inline constexpr int MGMT_STATE_ASSIGN_IP = 2;
inline constexpr int MGMT_STATE_ADD_ROUTES = 3;
inline constexpr int MGMT_STATE_CONNECTED = 4;
inline constexpr int MGMT_STATE_RECONNECTING = 5;
inline constexpr int MGMT_STATE_EXITING = 6;
inline constexpr int MGMT_STATE_WAIT = 7;
inline constexpr int MGMT_STATE_AUTH = 8;
inline constexpr int MGMT_STATE_GET_CONFIG = 9;
inline constexpr int MGMT_STATE_RESOLVE = 10;
inline constexpr int MGMT_STATE_TCP_CONNECT = 11;

// Settings flag added by the caller in server mode; the other MGMT_* settings
// flags come from the options (config/options.h).
inline constexpr unsigned int MGMT_SERVER_MODE = 0x1;

inline constexpr unsigned int MGMT_SIG_IGNORE_RESTART = 0x1;
inline constexpr unsigned int MGMT_SIG_USR1_AS_HUP = 0x2;
inline constexpr unsigned int MGMT_SIG_USR1_AS_TERM = 0x4;

inline constexpr int MGMT_CONN_NONE = 0;
inline constexpr int MGMT_CONN_LISTENING = 1;
inline constexpr int MGMT_CONN_READING = 2;
inline constexpr int MGMT_CONN_WRITING = 3;

inline constexpr int MGMT_EXTRA_NONE = 0;
inline constexpr int MGMT_EXTRA_CLIENT_AUTH = 1;
inline constexpr int MGMT_EXTRA_CLIENT_PF = 2;

inline constexpr int MGMT_QUERY_MODE_NONE = 0;
inline constexpr int MGMT_QUERY_MODE_USER_PASS = 1;
inline constexpr int MGMT_QUERY_MODE_PASSWORD = 2;
inline constexpr int MGMT_QUERY_MODE_NEED_OK = 3;
inline constexpr int MGMT_QUERY_MODE_NEED_STR = 4;

inline constexpr unsigned int MGMT_CB_SERVER = 0x1;

inline constexpr unsigned int CLIENT_NOTE_ESTABLISHED = 0x1;
inline constexpr unsigned int CLIENT_NOTE_CLOSED = 0x2;
inline constexpr unsigned int CLIENT_NOTE_ANNOUNCED = 0x4;

// Layout flags of log_entry_print.
inline constexpr unsigned int LOGENT_PFX_LOG = 0x1;
inline constexpr unsigned int LOGENT_PFX_ECHO = 0x2;
inline constexpr unsigned int LOGENT_PFX_STATE = 0x4;
inline constexpr unsigned int LOGENT_TIME = 0x8;
inline constexpr unsigned int LOGENT_MSG_FLAGS = 0x10;
inline constexpr unsigned int LOGENT_STATE_NAME = 0x20;
inline constexpr unsigned int LOGENT_LOCAL_IP = 0x40;
inline constexpr unsigned int LOGENT_CRLF = 0x80;
inline constexpr unsigned int LOGENT_PFX_FATAL = 0x100;
inline constexpr unsigned int LOGENT_INT = 0x200;
inline constexpr unsigned int LOGENT_REMOTE_IP = 0x400;
inline constexpr unsigned int LOGENT_ALSO_LOG = 0x800;

// Deferred client authentication, one per server client, zeroed with its context.
struct man_def_auth_context {
    unsigned long cid;
    unsigned int flags;               // CLIENT_NOTE_*
    unsigned int mda_key_id_counter;  // numbers the key states of the client
    time_t bytecount_last_update;
};

// ---------------------------------------------------------------- histories

union log_entry_union {
    unsigned int msg_flags;
    int state;
    int intval;
};

struct log_entry {
    time_t timestamp;
    const char *string;  // heap copy owned by the history; may be null
    in_addr_t local_ip;  // host order
    in_addr_t remote_ip; // host order
    union log_entry_union u;
};

struct log_history {
    int base;
    int size;
    int capacity;
    struct log_entry *array;
};

struct log_history *log_history_init(int capacity);
void log_history_close(struct log_history *h);
void log_history_add(struct log_history *h, const struct log_entry *le);
void log_history_resize(struct log_history *h, int capacity);
// The entry i places back from the newest (0 the newest); null out of range.
const struct log_entry *log_history_ref(const struct log_history *h, int i);
inline int log_history_size(const struct log_history *h) { return h->size; }
inline int log_history_capacity(const struct log_history *h) { return h->capacity; }

const char *log_entry_print(const struct log_entry *e, unsigned int flags, struct gc_arena *gc);
const char *man_state_name(int state);

// ---------------------------------------------------------------- the object

// The input line assembler.
struct command_line {
    struct buffer buf;
    struct buffer residual;
};

struct command_line *command_line_new(int buf_len);
void command_line_free(struct command_line *cl);
void command_line_reset(struct command_line *cl);
void command_line_add(struct command_line *cl, const unsigned char *buf, int len);
// The next complete line, or null; valid until command_line_next.
const char *command_line_get(struct command_line *cl);
void command_line_next(struct command_line *cl);

// The callbacks through which the object reaches the running tunnel.
struct management_callback {
    void *arg;
    unsigned int flags;  // MGMT_CB_*
    void (*status)(void *arg, int version, struct status_output *so);
    void (*show_net)(void *arg, int msglevel);
    int (*kill_by_cn)(void *arg, const char *common_name);
    int (*kill_by_addr)(void *arg, in_addr_t addr, int port);
    void (*delete_event)(void *arg, int event);
    int (*n_clients)(void *arg);
    bool (*kill_by_cid)(void *arg, unsigned long cid);
    bool (*client_auth)(void *arg, unsigned long cid, unsigned int kid, bool auth, const char *reason,
                        const char *client_reason, struct buffer_list *cc_config);
    char *(*get_peer_info)(void *arg, unsigned long cid);
    bool (*client_pf)(void *arg, unsigned long cid, struct buffer_list *pf_config);
    bool (*http_proxy_fallback_cmd)(void *arg, const char *server, const char *port, const char *flags);
};

struct man_persist {
    bool defined;
    struct log_history *log;
    struct virtual_output vout;
    bool standalone_disabled;
    struct management_callback callback;
    struct log_history *echo;
    struct log_history *state;
    bool hold_release;
    const char *special_state_msg;
    counter_type bytes_in;
    counter_type bytes_out;
};

struct man_settings {
    bool defined;
    unsigned int flags;
    struct corvane_sockaddr local;
    struct sockaddr_un local_unix;
    bool management_over_tunnel;
    struct user_pass up;
    int log_history_cache;
    int echo_buffer_size;
    int state_buffer_size;
    char *write_peer_info_file;
    int client_uid;
    int client_gid;
    unsigned int mansig;
};

struct man_connection {
    int state;
    socket_descriptor_t sd_top;
    socket_descriptor_t sd_cli;
    // After a failed accept the listener rests: it leaves the event set until
    // listen_rest_until, and rest_timer (made with the listener; -1 when the
    // platform has none) wakes the wait when the rest is over.
    socket_descriptor_t rest_timer;
    time_t listen_rest_until;  // 0 while the listener is watched
    struct corvane_sockaddr remote;
    bool halt;
    bool password_verified;
    int password_tries;
    struct command_line *in;
    struct buffer_list *out;
    int in_extra_cmd;
    unsigned long in_extra_cid;
    unsigned int in_extra_kid;
    struct buffer_list *in_extra;
    int env_filter_level;
    struct event_set *es;
    bool state_realtime;
    bool log_realtime;
    bool echo_realtime;
    int bytecount_update_seconds;
    time_t bytecount_last_update;
    const char *up_query_type;
    int up_query_mode;
    struct user_pass up_query;
};

struct management {
    struct man_persist persist;
    struct man_settings settings;
    struct man_connection connection;
};

// The process-wide object; null while the interface is off.
extern struct management *management;

// Life cycle.
struct management *management_init();
bool management_open(struct management *man, const char *addr, int port, const char *pass_file,
                     const char *client_user, const char *client_group, int log_history_cache,
                     int echo_buffer_size, int state_buffer_size, const char *write_peer_info_file,
                     int remap_sigusr1, unsigned int flags);
void management_close(struct management *man);
void management_set_callback(struct management *man, const struct management_callback *cb);
void management_clear_callback(struct management *man);
bool management_connected(const struct management *man);
bool management_query_user_pass_enabled(const struct management *man);
bool management_enable_pf(const struct management *man);
bool management_enable_def_auth(const struct management *man);

// Socket and line I/O, driven by the caller's event loop.
void management_socket_set(struct management *man, struct event_set *es, void *arg, unsigned int *persistent);
void management_io(struct management *man);
void management_post_tunnel_open(struct management *man, in_addr_t tun_local_ip);
void management_pre_tunnel_close(struct management *man);

// Notifications, state and histories.
void management_set_state(struct management *man, int state, const char *detail, in_addr_t tun_local_ip,
                          in_addr_t tun_remote_ip);
void management_echo(struct management *man, const char *string, bool pull);
// The logger's virtual output (arg is the management object).
void virtual_output_callback_func(void *arg, unsigned int flags, const char *str);

// Server clients and byte counts.
void management_notify_client_needing_auth(struct management *management, unsigned int mda_key_id,
                                           struct man_def_auth_context *mdac, const struct env_set *es);
void management_connection_established(struct management *management, struct man_def_auth_context *mdac,
                                       const struct env_set *es);
void management_notify_client_close(struct management *management, struct man_def_auth_context *mdac,
                                    const struct env_set *es);
// The address already printed by the caller (with its netmask for a subnet).
void management_learn_addr(struct management *management, struct man_def_auth_context *mdac,
                           const char *addr_text, bool primary);
void management_bytes_in(struct management *man, int size);
void management_bytes_out(struct management *man, int size);
void management_bytes_server(struct management *man, const counter_type *bytes_in_total,
                             const counter_type *bytes_out_total, struct man_def_auth_context *mdac);
bool env_filter_match(const char *env_str, int env_filter_level);
bool validate_peer_info_line(const char *line);

// Hold, credential queries and blocking waits.
bool management_would_hold(const struct management *man);
bool management_should_daemonize(const struct management *man);
bool management_hold(struct management *man);
// Serves the management socket for sec seconds; a plain sleep when it cannot.
void management_event_loop_n_seconds(struct management *man, int sec);
bool management_query_user_pass(struct management *man, struct user_pass *up, const char *type,
                                unsigned int flags);
void management_auth_failure(struct management *man, const char *type, const char *reason);
void management_http_proxy_fallback_notify(struct management *man, const char *type, const char *remote_ip_hint);
