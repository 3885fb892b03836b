// Until the management interface is built no object exists: each call sees a null
// object and does nothing, so callers and the daemon run without the interface.
#include "manage/manage.h"

struct management *management = nullptr;

void management_set_state(struct management *man, int state, const char *detail,
                          in_addr_t tun_local_ip, in_addr_t tun_remote_ip)
{
    (void)man;
    (void)state;
    (void)detail;
    (void)tun_local_ip;
    (void)tun_remote_ip;
}

bool management_query_user_pass_enabled(const struct management *man)
{
    (void)man;
    return false;
}

bool management_query_user_pass(struct management *man, struct user_pass *up, const char *type,
                                unsigned int flags)
{
    (void)man;
    (void)up;
    (void)type;
    (void)flags;
    return false;
}

void management_auth_failure(struct management *man, const char *type, const char *reason)
{
    (void)man;
    (void)type;
    (void)reason;
}

void management_event_loop_n_seconds(struct management *man, int sec)
{
    (void)man;
    // No socket to serve: the pause still has to last.
    if (sec > 0)
        sleep((unsigned int)sec);
}

bool management_enable_def_auth(const struct management *man)
{
    (void)man;
    return false;
}

void management_notify_client_needing_auth(struct management *management, unsigned int mda_key_id,
                                           struct man_def_auth_context *mdac,
                                           const struct env_set *es)
{
    (void)management;
    (void)mda_key_id;
    (void)mdac;
    (void)es;
}

void virtual_output_callback_func(void *arg, unsigned int flags, const char *str)
{
    (void)arg;
    (void)flags;
    (void)str;
}
