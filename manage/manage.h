// The management interface as the lower subsystems see it: the process-wide object
// pointer and the calls they make. Until the interface itself exists the pointer
// stays null and every call is a no-op or a false answer.
#pragma once

#include <netinet/in.h>

#include "core/syshead.h"

struct management;
struct user_pass;
struct env_set;

extern struct management *management;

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

inline constexpr unsigned int CLIENT_NOTE_ESTABLISHED = 0x1;
inline constexpr unsigned int CLIENT_NOTE_CLOSED = 0x2;
inline constexpr unsigned int CLIENT_NOTE_ANNOUNCED = 0x4;

// Deferred client authentication, one per server client, zeroed with its context.
struct man_def_auth_context {
    unsigned long cid;
    unsigned int flags;               // CLIENT_NOTE_*
    unsigned int mda_key_id_counter;  // numbers the key states of the client
    time_t bytecount_last_update;
};

void management_set_state(struct management *man, int state, const char *detail,
                          in_addr_t tun_local_ip, in_addr_t tun_remote_ip);
bool management_query_user_pass_enabled(const struct management *man);
bool management_query_user_pass(struct management *man, struct user_pass *up, const char *type,
                                unsigned int flags);
void management_auth_failure(struct management *man, const char *type, const char *reason);
// Serves the management socket for sec seconds; a plain sleep when it cannot.
void management_event_loop_n_seconds(struct management *man, int sec);
bool management_enable_def_auth(const struct management *man);
void management_notify_client_needing_auth(struct management *management, unsigned int mda_key_id,
                                           struct man_def_auth_context *mdac,
                                           const struct env_set *es);
// The logger's virtual output (arg is the management object).
void virtual_output_callback_func(void *arg, unsigned int flags, const char *str);
