// Push and pull of options: the four control-channel messages, their
// construction, the client's and the server's handling, and the server's
// pruning of pushed routes that duplicate a client's internal routes.
#include "engine/push.h"

#include <csignal>
#include <cstring>

#include "config/options.h"
#include "core/error.h"
#include "crypto/crypto_backend.h"
#include "crypto/ssl.h"
#include "engine/corvane.h"
#include "engine/forward.h"
#include "engine/init.h"
#include "manage/manage.h"
#include "net/route.h"
#include "net/socket.h"

// The text of a received message: its bytes up to the first NUL, always
// NUL-terminated, in the arena (the buffer itself is left untouched).
static const char *message_text(const struct buffer *buffer, struct gc_arena *gc)
{
    const int len = buf_len(buffer);
    char *s = (char *)gc_malloc((size_t)len + 1, false, gc);
    if (len > 0)
        memcpy(s, buf_bptr(buffer), (size_t)len);
    s[len] = '\0';
    return s;
}

static bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// ---------------------------------------------------------------------------
// Client: requests

int send_push_request(struct context *c)
{
    return send_control_channel_string(c, "PUSH_REQUEST", LOGF_OPTIONS_IMPORT);
}

void check_push_request_dowork(struct context *c)
{
    send_push_request(c);
    // After the first request, one every five seconds until a reply arrives.
    event_timeout_modify_wakeup(&c->c2.push_request_interval, 5);
}

// ---------------------------------------------------------------------------
// Server: reply, refusal, restart

static const char push_reply_cmd[] = "PUSH_REPLY";
static constexpr int PUSH_REPLY_CMD_LEN = (int)sizeof(push_reply_cmd) - 1;

static void start_part(struct buffer *buf)
{
    buf_reset_len(buf);
    buf_printf(buf, "%s", push_reply_cmd);
}

bool build_push_reply(struct context *c, push_part_emit_fn emit, void *arg)
{
    struct gc_arena gc = gc_new();
    struct buffer buf = alloc_buf_gc(PUSH_BUNDLE_SIZE, &gc);
    const int safe_cap = buf_forward_capacity(&buf) - PUSH_BUNDLE_RESERVE;
    bool ok = true;
    bool multi_push = false;
    bool sent = false;

    // An option that cannot fit even in a part of its own is refused before
    // anything leaves: a client given the first parts of a reply that can
    // never be completed would stop asking and wait for ever.
    for (const struct push_entry *e = c->options.push_list.head; e; e = e->next) {
        if (e->enable && PUSH_REPLY_CMD_LEN + (int)strlen(e->option) >= safe_cap) {
            msg(LOGF_WARN, "--push option is too long");
            gc_free(&gc);
            return false;
        }
    }

    start_part(&buf);
    for (const struct push_entry *e = c->options.push_list.head; e; e = e->next) {
        if (!e->enable)
            continue;
        const int l = (int)strlen(e->option);
        if (BLEN(&buf) + l >= safe_cap) {
            buf_printf(&buf, ",push-continuation 2");
            if (!emit(arg, BSTR(&buf))) {
                ok = false;
                goto done;
            }
            sent = true;
            multi_push = true;
            start_part(&buf);
        }
        buf_printf(&buf, ",%s", e->option);
    }

    if (c->c2.push_ifconfig_defined && c->c2.push_ifconfig_local && c->c2.push_ifconfig_remote_netmask) {
        buf_printf(&buf, ",ifconfig %s %s", print_in_addr_t(c->c2.push_ifconfig_local, 0, &gc),
                   print_in_addr_t(c->c2.push_ifconfig_remote_netmask, 0, &gc));
    }
    if (multi_push)
        buf_printf(&buf, ",push-continuation 1");

    if (BLEN(&buf) > PUSH_REPLY_CMD_LEN) {
        if (!emit(arg, BSTR(&buf))) {
            ok = false;
            goto done;
        }
        sent = true;
    }
    // An empty push list and no address: the bare reply.
    if (!sent)
        ok = emit(arg, push_reply_cmd);

done:
    gc_free(&gc);
    return ok;
}

static bool emit_on_control_channel(void *arg, const char *part)
{
    return send_control_channel_string((struct context *)arg, part, LOGF_OPTIONS_IMPORT);
}

int send_push_reply(struct context *c)
{
    return build_push_reply(c, emit_on_control_channel, c);
}

const char *build_auth_failed_message(const char *client_reason, struct gc_arena *gc)
{
    static const char cmd[] = "AUTH_FAILED";
    size_t len = sizeof(cmd) + 1;  // "AUTH_FAILED," and the NUL
    if (client_reason)
        len += strlen(client_reason);
    if (len > (size_t)AUTH_FAILED_MAX_LEN + 1)
        len = (size_t)AUTH_FAILED_MAX_LEN + 1;
    struct buffer buf = alloc_buf_gc(len, gc);
    buf_printf(&buf, "%s", cmd);
    // The reason is cut where the buffer ends (buf_printf truncates).
    if (client_reason)
        buf_printf(&buf, ",%s", client_reason);
    return BSTR(&buf);
}

void send_auth_failed(struct context *c, const char *client_reason)
{
    struct gc_arena gc = gc_new();
    schedule_exit(c, c->options.scheduled_exit_interval, SIGTERM);
    send_control_channel_string(c, build_auth_failed_message(client_reason, &gc), LOGF_OPTIONS_IMPORT);
    gc_free(&gc);
}

void send_restart(struct context *c)
{
    schedule_exit(c, c->options.scheduled_exit_interval, SIGTERM);
    send_control_channel_string(c, "RESTART", LOGF_OPTIONS_IMPORT);
}

// ---------------------------------------------------------------------------
// Both: push messages

// The digest covers the pulled options themselves, each followed by a comma,
// and not the push-continuation items, so the same options split differently
// into parts give the same digest.
static void digest_pulled_options(struct md5_state *st, const char *text)
{
    const char *p = text;
    while (*p) {
        const char *end = strchr(p, ',');
        const size_t n = end ? (size_t)(end - p) : strlen(p);
        static const char cont[] = "push-continuation";
        const bool is_cont =
            n >= sizeof(cont) - 1 && memcmp(p, cont, sizeof(cont) - 1) == 0 &&
            (n == sizeof(cont) - 1 || p[sizeof(cont) - 1] == ' ' || p[sizeof(cont) - 1] == '\t');
        if (n && !is_cont) {
            md5_state_update(st, (void *)p, n);
            md5_state_update(st, (void *)",", 1);
        }
        if (!end)
            break;
        p = end + 1;
    }
}

int process_incoming_push_msg(struct context *c, const struct buffer *buffer, int honor_received_options,
                              unsigned permission_mask, unsigned *option_types_found)
{
    struct gc_arena gc = gc_new();
    const char *text = message_text(buffer, &gc);
    int ret = PUSH_RESULT_ERROR;

    if (starts_with(text, "PUSH_REQUEST")) {
        struct tls_multi *multi = c->c2.tls_multi;
        // A client refused after some of its authentication sources succeeded
        // (PARTIAL) is as final as FAILED: it is told, not left waiting.
        if ((multi && tls_authentication_status(multi, 0) == AUTH_STATUS_FAILED) ||
            c->c2.context_auth == CTX_AUTH_FAILED || c->c2.context_auth == CTX_AUTH_PARTIAL) {
            send_auth_failed(c, multi ? tls_client_reason(multi) : nullptr);
            ret = PUSH_RESULT_AUTH_FAILURE;
        } else if (!c->c2.push_reply_deferred && c->c2.context_auth == CTX_AUTH_SUCCEEDED) {
            ret = send_push_reply(c) ? PUSH_RESULT_REQUEST : PUSH_RESULT_ERROR;
        } else {
            // Answered when the client-connect step ends.
            ret = PUSH_RESULT_DEFERRED;
        }
    } else if (honor_received_options && starts_with(text, push_reply_cmd)) {
        const char *after = text + PUSH_REPLY_CMD_LEN;
        if (*after == ',') {
            const char *rest = after + 1;
            if (!c->c2.did_pre_pull_restore) {
                pre_pull_restore(&c->options);
                md5_state_init(&c->c2.pulled_options_state);
                c->c2.did_pre_pull_restore = true;
            }
            struct buffer opts;
            buf_set_read(&opts, (const uint8_t *)rest, (int)strlen(rest));
            if (apply_push_options(&c->options, &opts, permission_mask, option_types_found, c->c2.es)) {
                switch (c->options.push_continuation) {
                case 0:
                case 1:
                    digest_pulled_options(&c->c2.pulled_options_state, rest);
                    md5_state_final(&c->c2.pulled_options_state, &c->c2.pulled_options_digest);
                    ret = PUSH_RESULT_REPLY;
                    break;
                case 2:
                    digest_pulled_options(&c->c2.pulled_options_state, rest);
                    ret = PUSH_RESULT_CONTINUATION;
                    break;
                default:
                    ret = PUSH_RESULT_ERROR;
                    break;
                }
            }
        } else if (*after == '\0') {
            ret = PUSH_RESULT_REPLY;
        }
    }

    gc_free(&gc);
    return ret;
}

void incoming_push_message(struct context *c, const struct buffer *buffer)
{
    struct gc_arena gc = gc_new();
    unsigned option_types_found = 0;
    const char *text = message_text(buffer, &gc);

    msg(LOGF_OPTIONS_IMPORT, "PUSH: Received control message: '%s'", text);
    const int status = process_incoming_push_msg(c, buffer, c->options.pull, pull_permission_mask(c),
                                                 &option_types_found);
    if (status == PUSH_RESULT_ERROR) {
        msg(LOGF_CONTROL_ERRORS, "WARNING: Received bad push/pull message: %s", text);
    } else if (status == PUSH_RESULT_REPLY) {
        do_up(c, true, option_types_found);
        event_timeout_clear(&c->c2.push_request_interval);
    } else if (status == PUSH_RESULT_CONTINUATION) {
        // The remaining parts arrive without further requests.
        event_timeout_clear(&c->c2.push_request_interval);
    }
    gc_free(&gc);
}

// ---------------------------------------------------------------------------
// Client: refusal and restart

void receive_auth_failed(struct context *c, const struct buffer *buffer)
{
    msg(0, "AUTH: Received AUTH_FAILED control message");
    connection_list_set_no_advance(&c->options);
    if (!c->options.pull)
        return;

    switch (auth_retry_get()) {
    case AUTH_RETRY_NONE:
        raise_signal(c, SIGTERM, "auth-failure");
        break;
    case AUTH_RETRY_INTERACT:
        ssl_purge_auth();
        raise_signal(c, SIGUSR1, "auth-failure");
        break;
    case AUTH_RETRY_NOINTERACT:
        raise_signal(c, SIGUSR1, "auth-failure");
        break;
    default:
        ASSERT(0);
    }

    struct gc_arena gc = gc_new();
    const char *text = message_text(buffer, &gc);
    static const char with_reason[] = "AUTH_FAILED,";
    const char *reason = nullptr;
    if (starts_with(text, with_reason) && text[sizeof(with_reason) - 1])
        reason = text + sizeof(with_reason) - 1;
    if (management) {
        management_auth_failure(management, "Auth", reason);
    } else if (reason && starts_with(reason, "CRV1:") && reason[5]) {
        // A dynamic challenge for the next password prompt.
        ssl_put_auth_challenge(reason);
    }
    gc_free(&gc);
}

void server_pushed_restart(struct context *c, const struct buffer *)
{
    if (c->options.pull) {
        msg(LOGF_RESTART_ERRORS, "Connection reset command was pushed by server");
        raise_signal(c, SIGUSR1, "server-pushed-connection-reset");
    }
}

// ---------------------------------------------------------------------------
// Server: pushed routes against a client's internal routes

// True when the push entry is a "route network [netmask]" line equal to one
// of the internal routes.
static bool push_route_matches_iroute(const struct options *o, const char *option)
{
    struct gc_arena gc = gc_new();
    char *p[16 + 1] = {};
    bool match = false;
    const int n = parse_line(option, p, 16, "[PUSH_ROUTE_REMOVE]", 1, LOGF_DEBUG7, &gc);
    if (n >= 2 && n <= 3 && !strcmp(p[0], "route")) {
        int s1 = 0, s2 = 0;
        const in_addr_t network = getaddr(GETADDR_HOST_ORDER, p[1], 0, &s1, nullptr);
        const in_addr_t netmask = getaddr(GETADDR_HOST_ORDER, n == 3 ? p[2] : "255.255.255.255", 0, &s2, nullptr);
        if (s1 && s2) {
            for (const struct iroute *ir = o->iroutes; ir; ir = ir->next) {
                if (network == ir->network && netmask == netbits_to_netmask(ir->netbits >= 0 ? ir->netbits : 32)) {
                    match = true;
                    break;
                }
            }
        }
    }
    gc_free(&gc);
    return match;
}

void remove_iroutes_from_push_route_list(struct options *o)
{
    if (!o || !o->push_list.head || !o->iroutes)
        return;
    // Every entry is decided afresh, so one disabled for another client's
    // routes is enabled again.
    for (struct push_entry *e = o->push_list.head; e; e = e->next)
        e->enable = !push_route_matches_iroute(o, e->option);
    for (const struct push_entry *e = o->push_list.head; e; e = e->next) {
        if (!e->enable)
            msg(LOGF_OPTIONS_IMPORT, "REMOVE PUSH ROUTE: '%s'", e->option);
    }
}
