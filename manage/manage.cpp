// The management interface: object life cycle, the socket and its line I/O,
// the command set, notifications and histories, server-client notices, and the
// standalone waits (hold, credential queries, timed pauses).
#include "manage/manage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "config/options.h"
#include "core/env_set.h"
#include "core/event.h"
#include "core/fdmisc.h"
#include "core/misc.h"
#include "core/otime.h"
#include "core/status.h"
#include "crypto/pkcs11.h"
#include "crypto/ssl.h"
#include "engine/forward.h"
#include "engine/sig.h"

// Runs a line-based text protocol for one control client at a time, over TCP or a unix socket,
// either accepted or connected out. Input passes from man_read through the line assembler to
// man_dispatch_command; replies go through msg_reply and the log hook virtual_output_callback_func
// into a queue that man_write drains. The connection state (none, listening, reading, writing)
// decides what management_socket_set watches and what management_io does. Until a callback is set,
// output is written at once in a private wait loop; afterwards the main loop drives it.
// management_init comes first, then management_open, and management_close last.
struct management *management = nullptr;

static constexpr int MANAGEMENT_LINE_BUF = 1024;  // the input assembler's two buffers
static constexpr int MANAGEMENT_READ_SIZE = 256;
static constexpr int MANAGEMENT_WRITE_SIZE = 1024;
// The parameter array in man_process_command has one slot more than this, so a null pointer still
// follows a full set of parameters. man_need and the tests for optional parameters such as p[2] or
// p[4] rely on that null.
static constexpr int MAN_MAX_PARMS = 16;
// Bytes for one printed entry, counting prefix, text, line end and terminator; log_entry_print
// cuts text that needs more.
static constexpr int LOG_ENTRY_MAX = 8192;
// Changes only the wording of the error in man_need; the number of parameters it demands stays the
// same.
static constexpr unsigned int MGMT_NEED_AT_LEAST = 0x1;
// This and the next flag only choose which "waiting" line man_wait_for_client_connection logs.
// They form a set of their own, so sharing the value 0x1 with the flag above does no harm.
static constexpr unsigned int MGMT_WAIT_PASSWORD = 0x1;
static constexpr unsigned int MGMT_WAIT_HOLD = 0x2;
// Holds the place of an empty password while a query is open, because man_up_finalize reads an
// empty field as not yet answered. management_query_user_pass turns it back into an empty string
// before it copies the answer out.
static constexpr const char *BLANK_PASSWORD = "[[BLANK]]";

static void man_output_list_push_finalize(struct management *man);
static void man_output_list_push_str(struct management *man, const char *str);
static void man_reset_client_socket(struct management *man, bool exiting);
static void man_welcome(struct management *man);
static bool man_standalone_ok(const struct management *man);
static int man_block(struct management *man, volatile int *signal_received, time_t expire);
static void man_output_standalone(struct management *man, volatile int *signal_received);

// Erases a secret so that the compiler cannot drop the store.
static void secure_zero(void *p, size_t n)
{
    volatile unsigned char *v = (volatile unsigned char *)p;
    while (n--)
        *v++ = 0;
}

// Whole-string equality whose time does not depend on where the texts differ.
static bool const_time_str_equal(const char *a, const char *b)
{
    const size_t la = strlen(a);
    const size_t lb = strlen(b);
    // Unequal lengths set a bit at once, and later differences are only ORed in, so nothing can
    // clear diff again.
    unsigned char diff = (unsigned char)(la != lb);
    const size_t n = la > lb ? la : lb;
    // Runs to the longer length without an early exit. Past the end of the shorter text a zero
    // stands in, so neither string is read beyond its terminator: for "ab" against "abc", diff
    // starts at 1 and the third step ORs in 'c'.
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = i < la ? (unsigned char)a[i] : 0;
        const unsigned char cb = i < lb ? (unsigned char)b[i] : 0;
        diff |= (unsigned char)(ca ^ cb);
    }
    return diff == 0;
}

// ====================================================================== histories

static const char *const state_names[] = {
    "INITIAL", "CONNECTING", "ASSIGN_IP", "ADD_ROUTES", "CONNECTED", "RECONNECTING",
    "EXITING", "WAIT",       "AUTH",      "GET_CONFIG", "RESOLVE",   "TCP_CONNECT",
};

// The state number is the index into state_names, so the order of that table must follow the
// numbering of the states. A number outside the table gives "?" instead of a read past its end.
const char *man_state_name(int state)
{
    if (state >= 0 && state < (int)(sizeof(state_names) / sizeof(state_names[0])))
        return state_names[state];
    return "?";
}

// Makes an empty ring of fixed capacity. The oldest entry sits at base and the next size - 1
// entries follow it, wrapping at the end of the array; the capacity must be above zero because it
// is the divisor of the index arithmetic.
struct log_history *log_history_init(int capacity)
{
    ASSERT(capacity > 0);
    struct log_history *h = (struct log_history *)calloc(1, sizeof(struct log_history));
    check_malloc_return(h);
    h->capacity = capacity;
    h->array = (struct log_entry *)calloc((size_t)capacity, sizeof(struct log_entry));
    check_malloc_return(h->array);
    return h;
}

// Frees the strings and the array but not the struct itself, because log_history_resize goes on
// using the struct with a new array.
static void log_history_free_contents(struct log_history *h)
{
    for (int i = 0; i < h->size; ++i)
        free((char *)h->array[(h->base + i) % h->capacity].string);
    free(h->array);
}

void log_history_close(struct log_history *h)
{
    if (!h)
        return;
    log_history_free_contents(h);
    free(h);
}

// Appends a copy of the entry. While there is room it goes behind the newest one; once full, the
// oldest slot is reused and base moves on. With capacity 3 and base 0, the fourth entry overwrites
// slot 0 and base becomes 1, so slot 1 is now the oldest.
void log_history_add(struct log_history *h, const struct log_entry *le)
{
    ASSERT(h->size >= 0 && h->size <= h->capacity);
    struct log_entry *e;
    if (h->size == h->capacity) {
        e = &h->array[h->base];
        // The slot is about to be overwritten, and its string belongs to the history, so it must
        // be freed first or it would leak.
        free((char *)e->string);
        h->base = (h->base + 1) % h->capacity;
    } else {
        e = &h->array[(h->base + h->size) % h->capacity];
        ++h->size;
    }
    *e = *le;
    // The struct copy above shares the caller's string pointer. The history needs its own copy,
    // since callers pass short-lived text and the string is freed later when the slot is reused or
    // the history closes.
    if (le->string) {
        e->string = strdup(le->string);
        check_malloc_return(e->string);
    }
}

// Replays the entries, oldest first, into a new ring, so that shrinking drops the oldest. Going
// from five entries A to E to a capacity of 3 leaves C, D and E, with base at slot 2. Pointers
// obtained from log_history_ref before the call are invalid afterwards.
void log_history_resize(struct log_history *h, int capacity)
{
    if (capacity == h->capacity)
        return;
    ASSERT(capacity > 0);
    struct log_history nh{};
    nh.capacity = capacity;
    nh.array = (struct log_entry *)calloc((size_t)capacity, sizeof(struct log_entry));
    check_malloc_return(nh.array);
    for (int i = 0; i < h->size; ++i)
        log_history_add(&nh, &h->array[(h->base + i) % h->capacity]);
    // The strings were duplicated by log_history_add, so the old ones can go. The assignment after
    // this hands the new array over to h, and nh must not be freed.
    log_history_free_contents(h);
    *h = nh;
}

// Index 0 is the newest entry and size - 1 the oldest; anything outside gives null. With capacity
// 3, size 3 and base 1, index 0 is slot (1 + 3 - 1 - 0) % 3 = 0, the one written last.
const struct log_entry *log_history_ref(const struct log_history *h, int i)
{
    if (i < 0 || i >= h->size)
        return nullptr;
    return &h->array[(h->base + h->size - 1 - i) % h->capacity];
}

// Builds one line from the fields that the flags select, in the fixed order of the tests below,
// whatever the order in which the flags were combined. The text lives in the caller's arena, so it
// must be queued or copied before that arena is freed.
const char *log_entry_print(const struct log_entry *e, unsigned int flags, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(LOG_ENTRY_MAX, gc);
    if (flags & LOGENT_PFX_FATAL)
        buf_printf(&out, ">FATAL:");
    if (flags & LOGENT_PFX_LOG)
        buf_printf(&out, ">LOG:");
    if (flags & LOGENT_PFX_ECHO)
        buf_printf(&out, ">ECHO:");
    if (flags & LOGENT_PFX_STATE)
        buf_printf(&out, ">STATE:");
    if (flags & LOGENT_TIME)
        buf_printf(&out, "%u,", (unsigned int)e->timestamp);
    if (flags & LOGENT_MSG_FLAGS)
        buf_printf(&out, "%s,", msg_flags_string(e->u.msg_flags, gc));
    if (flags & LOGENT_STATE_NAME)
        buf_printf(&out, "%s,", man_state_name(e->u.state));
    if (flags & LOGENT_INT)
        buf_printf(&out, "%d,", e->u.intval);
    if (e->string)
        buf_printf(&out, "%s", e->string);
    if (flags & LOGENT_LOCAL_IP)
        buf_printf(&out, ",%s", print_in_addr_t(e->local_ip, INADDR_PRINT_EMPTY_IF_ZERO, gc));
    if (flags & LOGENT_REMOTE_IP)
        buf_printf(&out, ",%s", print_in_addr_t(e->remote_ip, INADDR_PRINT_EMPTY_IF_ZERO, gc));
    // Logged before the line end is added. The message passes through the log hook like any other,
    // so an entry printed with this flag also lands in the log history.
    if (flags & LOGENT_ALSO_LOG)
        msg(LOGF_MGMT_INFO, "MANAGEMENT: %s", BSTR(&out));
    // The line end needs two bytes plus the terminator. In a full 8192-byte buffer with offset 0,
    // len is cut back to 8189, and CR, LF and the terminator take the last three bytes.
    if (flags & LOGENT_CRLF) {
        // Keep room for the line end even when the text was cut.
        if (buf_forward_capacity(&out) < 3)
            out.len = out.capacity - out.offset - 3;
        buf_printf(&out, "\r\n");
    }
    return BSTR(&out);
}

// ====================================================================== line assembler

struct command_line *command_line_new(int buf_len)
{
    struct command_line *cl = (struct command_line *)calloc(1, sizeof(struct command_line));
    check_malloc_return(cl);
    // Both buffers have the same size, so whatever follows the first line end in one fits into the
    // other.
    cl->buf = alloc_buf((size_t)buf_len);
    cl->residual = alloc_buf((size_t)buf_len);
    return cl;
}

void command_line_reset(struct command_line *cl)
{
    buf_clear(&cl->buf);
    buf_clear(&cl->residual);
}

void command_line_free(struct command_line *cl)
{
    if (!cl)
        return;
    command_line_reset(cl);
    free_buf(&cl->buf);
    free_buf(&cl->residual);
    free(cl);
}

// Appends received bytes to the pending input, dropping everything but printable ASCII and the
// line feed; a carriage return is dropped too, so CRLF and LF endings look alike. When the buffer
// is full, what was gathered so far is thrown away together with the byte that did not fit.
void command_line_add(struct command_line *cl, const unsigned char *buf, int len)
{
    for (int i = 0; i < len; ++i) {
        const unsigned char c = buf[i];
        if (c == 0 || !((c >= 0x20 && c <= 0x7E) || c == '\n'))
            continue;
        // One byte stays free for the terminating NUL of the line.
        if (buf_forward_capacity(&cl->buf) <= 1 || !buf_write_u8(&cl->buf, c))
            buf_clear(&cl->buf);
    }
}

// Returns the first complete line without its line end, or null when no line feed has arrived yet;
// an incomplete line then stays in place for more input. The pointer refers to the assembler's own
// buffer and holds only until command_line_next, command_line_reset or the next added bytes.
const char *command_line_get(struct command_line *cl)
{
    const int len = BLEN(&cl->buf);
    uint8_t *p = BPTR(&cl->buf);
    int lf = -1;
    for (int i = 0; i < len; ++i) {
        if (p[i] == '\n') {
            lf = i;
            break;
        }
    }
    if (lf < 0)
        return nullptr;
    // What follows the line feed must be saved before the line is terminated in place, because the
    // terminator and the shortened length would lose it. For "pid\nhelp\n" the residual becomes
    // "help\n" and the line "pid".
    buf_clear(&cl->residual);
    buf_write(&cl->residual, p + lf + 1, len - lf - 1);
    cl->buf.len = lf + 1;
    int n = cl->buf.len;
    while (n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n' || p[n - 1] == 0))
        --n;
    cl->buf.len = n;
    buf_null_terminate(&cl->buf);
    return BSTR(&cl->buf);
}

// Drops the line that command_line_get returned and makes the saved rest the pending input. It
// must be called once after each line that was handled; otherwise the rest is never looked at as
// input.
void command_line_next(struct command_line *cl)
{
    buf_clear(&cl->buf);
    buf_copy(&cl->buf, &cl->residual);
    buf_clear(&cl->residual);
}

// ====================================================================== output queue

bool management_connected(const struct management *man)
{
    // Only reading and writing count as connected. A listening or closed interface takes no
    // output, so lines queued in those states are dropped and not kept for the next client.
    return man && (man->connection.state == MGMT_CONN_READING || man->connection.state == MGMT_CONN_WRITING);
}

// True until the client has given the password, if one is configured. While it holds, the log hook
// queues neither replies nor real-time lines, and each input line is taken as a password attempt.
static bool man_password_needed(const struct management *man)
{
    return man->settings.up.defined && !man->connection.password_verified;
}

// Chooses the direction to wait for from the queue alone: writing while something is queued,
// reading once it is empty. No input is read while output is pending, so a client that stops
// reading also stops its own commands.
static void man_update_io_state(struct management *man)
{
    if (man->connection.sd_cli != SOCKET_UNDEFINED)
        man->connection.state = buffer_list_defined(man->connection.out) ? MGMT_CONN_WRITING : MGMT_CONN_READING;
}

static void man_output_list_push_str(struct management *man, const char *str)
{
    // A connection that is ending takes nothing after what it already holds.
    if (management_connected(man) && str && !man->connection.halt)
        buffer_list_push(man->connection.out, str);
}

static void man_output_list_push_finalize(struct management *man)
{
    if (management_connected(man)) {
        man_update_io_state(man);
        // Without a running main loop nobody else would send the queue, so it is written here
        // before returning. With the main loop in charge, the writing state set above is enough
        // and the next wait picks it up.
        if (!man->persist.standalone_disabled) {
            volatile int signal_received = 0;
            man_output_standalone(man, &signal_received);
        }
    }
}

static void man_output_list_push(struct management *man, const char *str)
{
    man_output_list_push_str(man, str);
    man_output_list_push_finalize(man);
}

// The prompt carries no line end, so a client must not wait for one before it answers. It is
// queued directly because the log hook drops replies while the password is still needed.
static void man_prompt(struct management *man)
{
    if (man_password_needed(man))
        man_output_list_push_str(man, "ENTER PASSWORD:");
}

// ====================================================================== sockets

static void man_delete_unix_socket(struct management *man)
{
    // Only a listening unix socket owns its path. When connected out, the path belongs to the
    // server on the other side and must stay.
    if ((man->settings.flags & (MGMT_UNIX_SOCKET | MGMT_CONNECT_OUT)) == MGMT_UNIX_SOCKET)
        socket_delete_unix(&man->settings.local_unix);
}

static void man_close_socket(struct management *man, socket_descriptor_t sd)
{
    // The event loop must forget the descriptor while it is still open; after close the same
    // number may be given to another file. Without a callback there is no outside event set to
    // tell.
    if (man->persist.callback.delete_event)
        (*man->persist.callback.delete_event)(man->persist.callback.arg, sd);
    close(sd);
}

// Ends a multi-line command. keep_block is true when a callback has received the line list and now
// owns it; the list is then only forgotten here, while in all other cases it is freed.
static void in_extra_reset(struct man_connection *mc, bool keep_block)
{
    mc->in_extra_cmd = MGMT_EXTRA_NONE;
    mc->in_extra_cid = 0;
    mc->in_extra_kid = 0;
    if (mc->in_extra && !keep_block)
        buffer_list_free(mc->in_extra);
    mc->in_extra = nullptr;
}

static const char *man_endpoint(const struct management *man, bool accepted, struct gc_arena *gc)
{
    if (man->settings.flags & MGMT_UNIX_SOCKET)
        return sockaddr_unix_name(&man->settings.local_unix, "NULL");
    return print_sockaddr(accepted ? &man->connection.remote : &man->settings.local, gc);
}

// Common start for accepted and connected-out clients. Settings that belong to one client, such as
// real-time output, the password result and its try count, are reset so that nothing carries over
// from the client before.
static void man_new_connection_post(struct management *man, const char *description, bool accepted)
{
    struct gc_arena gc = gc_new();
    struct man_connection *mc = &man->connection;
    set_nonblock(mc->sd_cli);
    set_cloexec(mc->sd_cli);
    mc->state_realtime = false;
    mc->log_realtime = false;
    mc->echo_realtime = false;
    mc->bytecount_update_seconds = 0;
    mc->password_verified = false;
    mc->password_tries = 0;
    mc->halt = false;
    // Must be set before the greeting, since the queue takes lines only in a connected state.
    mc->state = MGMT_CONN_WRITING;
    msg(LOGF_MGMT_INFO, "MANAGEMENT: %s %s", description, man_endpoint(man, accepted, &gc));
    buffer_list_reset(mc->out);
    // The greeting waits until the password is verified, when one is needed; man_check_password
    // sends it then. Otherwise it is the first thing queued, after the leftovers of an earlier
    // client were cleared.
    if (!man_password_needed(man))
        man_welcome(man);
    man_prompt(man);
    man_output_list_push_finalize(man);
    gc_free(&gc);
}

// Compares the peer's credentials with the required ones, where -1 means no requirement. If both a
// user and a group are set, both must match. Failing to obtain the credentials counts as a
// refusal.
static bool man_verify_unix_peer_uid_gid(struct management *man, socket_descriptor_t sd)
{
    if (sd == SOCKET_UNDEFINED || (man->settings.client_uid == -1 && man->settings.client_gid == -1))
        return true;
    static const char err_prefix[] = "MANAGEMENT: unix domain socket client connection rejected --";
    int uid = -1;
    int gid = -1;
    if (!unix_socket_get_peer_uid_gid(sd, &uid, &gid)) {
        msg(LOGF_MGMT_INFO, "%s cannot get UID/GID of socket peer", err_prefix);
        return false;
    }
    if (man->settings.client_uid != -1 && man->settings.client_uid != uid) {
        msg(LOGF_MGMT_INFO,
            "%s UID of socket peer (%d) doesn't match required value (%d) as given by --management-client-user",
            err_prefix, uid, man->settings.client_uid);
        return false;
    }
    if (man->settings.client_gid != -1 && man->settings.client_gid != gid) {
        msg(LOGF_MGMT_INFO,
            "%s GID of socket peer (%d) doesn't match required value (%d) as given by --management-client-group",
            err_prefix, gid, man->settings.client_gid);
        return false;
    }
    return true;
}

static void man_listen(struct management *man)
{
    struct gc_arena gc = gc_new();
    struct man_connection *mc = &man->connection;
    mc->state = MGMT_CONN_LISTENING;
    mc->sd_cli = SOCKET_UNDEFINED;
    mc->listen_rest_until = 0;
    // The listening socket stays open while a client is served and is reused here when that client
    // has gone; it is created and bound only the first time or after man_connection_close.
    if (mc->sd_top == SOCKET_UNDEFINED) {
        if (man->settings.flags & MGMT_UNIX_SOCKET) {
            // A socket file left at the path would make bind fail, since bind does not replace an
            // existing name.
            man_delete_unix_socket(man);
            mc->sd_top = create_socket_unix();
            socket_bind_unix(mc->sd_top, &man->settings.local_unix, "MANAGEMENT");
            socket_permit_unix(&man->settings.local_unix, man->settings.client_uid, man->settings.client_gid,
                               "MANAGEMENT");
        } else {
            mc->sd_top = create_socket_tcp();
            socket_bind(mc->sd_top, &man->settings.local, "MANAGEMENT");
        }
        if (listen(mc->sd_top, 1))
            msg(LOGF_FATAL | LOGF_ERRNO, "MANAGEMENT: listen() failed");
        set_nonblock(mc->sd_top);
        set_cloexec(mc->sd_top);
        // Made now: once accept fails for want of descriptors, none is left.
        if (mc->rest_timer == SOCKET_UNDEFINED)
            mc->rest_timer = event_timer_new();
        if (man->settings.flags & MGMT_UNIX_SOCKET)
            msg(LOGF_MGMT_INFO, "MANAGEMENT: unix domain socket listening on %s",
                sockaddr_unix_name(&man->settings.local_unix, "NULL"));
        else
            msg(LOGF_MGMT_INFO, "MANAGEMENT: TCP Socket listening on %s", print_sockaddr(&man->settings.local, &gc));
    }
    gc_free(&gc);
}

// A failed accept leaves the connection queued when descriptors (or kernel
// memory) are short: the listener stays readable, and every wait would return
// at once only to fail again. The listener rests a second instead, and the
// connection waits in the backlog. Nothing to accept needs no rest.
static void man_listen_rest(struct management *man, int err)
{
    struct man_connection *mc = &man->connection;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
        return;
    update_time();
    // Two marks end the rest: this time and the timer. If accept fails at 1000, the rest lasts
    // until 1001, or until the timer rings should the clock jump back to 900 meanwhile.
    mc->listen_rest_until = now + 1;
    if (mc->rest_timer != SOCKET_UNDEFINED)
        event_timer_arm(mc->rest_timer, 1);
}

// True while the listener rests; the rest ends when its timer went off or
// its time is up (whichever comes first, so that a clock set back cannot
// hold the listener out).
static bool man_listen_resting(struct management *man)
{
    struct man_connection *mc = &man->connection;
    if (!mc->listen_rest_until)
        return false;
    // Asking the timer first covers a clock that moved backwards; the time test covers the case in
    // which no timer could be made.
    const bool rang = mc->rest_timer != SOCKET_UNDEFINED && event_timer_expired(mc->rest_timer);
    if (!rang && now < mc->listen_rest_until)
        return true;
    // Asking whether the rest is over also ends it: the mark is cleared and the timer disarmed, so
    // the next call returns false at once.
    mc->listen_rest_until = 0;
    if (mc->rest_timer != SOCKET_UNDEFINED)
        event_timer_arm(mc->rest_timer, 0);
    return false;
}

static void man_accept(struct management *man)
{
    struct man_connection *mc = &man->connection;
    struct link_socket_actual act{};
    int err = 0;
    if (man->settings.flags & MGMT_UNIX_SOCKET) {
        struct sockaddr_un remote{};
        mc->sd_cli = socket_accept_unix(mc->sd_top, &remote);
        if (mc->sd_cli == SOCKET_UNDEFINED) {
            // Saved before the message is logged, because logging can change errno and man_accept
            // needs the value to decide about resting.
            err = errno;
            msg(LOGF_LINK_ERRORS | LOGF_ERRNO, "MANAGEMENT: accept(%d) failed on unix domain socket %s", mc->sd_top,
                sockaddr_unix_name(&man->settings.local_unix, "NULL"));
        } else if (!man_verify_unix_peer_uid_gid(man, mc->sd_cli)) {
            // A peer with the wrong credentials is closed quietly, with err left at 0: its
            // connection has been taken off the backlog, so the listener needs no rest.
            close(mc->sd_cli);
            mc->sd_cli = SOCKET_UNDEFINED;
        }
    } else {
        mc->sd_cli = socket_do_accept(mc->sd_top, &act, false);
        if (mc->sd_cli == SOCKET_UNDEFINED)
            err = errno;
    }
    if (mc->sd_cli != SOCKET_UNDEFINED) {
        mc->remote = act.dest;
        man_new_connection_post(man, "Client connected from", true);
    } else if (err) {
        man_listen_rest(man, err);
    }
}

// Writes the local address and port of the connected-out socket to the configured file, on two
// lines, so that the other side can match the connection. Without a file there is nothing to do
// and the result is true. Any failure, a socket that is not IPv4 included, raises SIGTERM and
// makes man_connect drop the connection.
static bool man_record_peer_info(struct management *man)
{
    const char *file = man->settings.write_peer_info_file;
    if (!file)
        return true;
    bool ok = false;
    struct sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (man->connection.sd_cli != SOCKET_UNDEFINED &&
        !getsockname(man->connection.sd_cli, (struct sockaddr *)&local, &len) && len == sizeof(local) &&
        local.sin_family == AF_INET) {
        FILE *fp = fopen(file, "w");
        if (fp) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
            fprintf(fp, "%s\n%d\n", text, (int)ntohs(local.sin_port));
            ok = !ferror(fp);
            // Buffered text may reach the disk only at fclose, so its result counts as well. It
            // stands on the left of && so that the file is closed even after a write error.
            ok = (fclose(fp) == 0) && ok;
        }
    }
    if (!ok) {
        msg(LOGF_MGMT_INFO, "MANAGEMENT: failed to write peer info to file %s", file);
        throw_signal_soft(SIGTERM, "management-connect-failed");
    }
    return ok;
}

// Connects out instead of listening. sd_top stays undefined, so the state goes from none straight
// to writing and is never listening; a failed connection is not tried again here but ends in a
// SIGTERM.
static void man_connect(struct management *man)
{
    struct gc_arena gc = gc_new();
    struct man_connection *mc = &man->connection;
    volatile int signal_received = 0;
    int status;
    mc->state = MGMT_CONN_NONE;
    mc->sd_top = SOCKET_UNDEFINED;
    if (man->settings.flags & MGMT_UNIX_SOCKET) {
        mc->sd_cli = create_socket_unix();
        status = socket_connect_unix(mc->sd_cli, &man->settings.local_unix);
        if (!status && !man_verify_unix_peer_uid_gid(man, mc->sd_cli)) {
            // Turns a refused peer into an ordinary connect error, so that the code below logs it
            // and raises the signal in the same way.
            status = EPERM;
            sd_close(&mc->sd_cli);
        }
    } else {
        mc->sd_cli = create_socket_tcp();
        status = corvane_connect(mc->sd_cli, &man->settings.local, 5, &signal_received);
    }
    if (signal_received) {
        throw_signal(signal_received);
    } else if (status) {
        if (man->settings.flags & MGMT_UNIX_SOCKET)
            msg(LOGF_LINK_ERRORS, "MANAGEMENT: connect to unix socket %s failed: %s",
                sockaddr_unix_name(&man->settings.local_unix, "NULL"), strerror_ts(status, &gc));
        else
            msg(LOGF_LINK_ERRORS, "MANAGEMENT: connect to %s failed: %s", print_sockaddr(&man->settings.local, &gc),
                strerror_ts(status, &gc));
        if (mc->sd_cli != SOCKET_UNDEFINED)
            sd_close(&mc->sd_cli);
        throw_signal_soft(SIGTERM, "management-connect-failed");
    } else if (man_record_peer_info(man)) {
        man_new_connection_post(man, "Connected to management server at", false);
    } else {
        sd_close(&mc->sd_cli);
    }
    gc_free(&gc);
}

// Closes the client socket and forgets its input, output and open block;
// false when no client was connected. It logs nothing: whatever is logged
// about the ending connection must find no client left to be queued for.
static bool man_close_client(struct management *man)
{
    struct man_connection *mc = &man->connection;
    if (mc->sd_cli == SOCKET_UNDEFINED)
        return false;
    // From here on every field that management_connected looks at is reset, together with pending
    // input, queued output and an unfinished block, so the next client starts empty. Output that
    // was still queued is lost.
    man_close_socket(man, mc->sd_cli);
    mc->sd_cli = SOCKET_UNDEFINED;
    mc->state = MGMT_CONN_NONE;
    command_line_reset(mc->in);
    buffer_list_reset(mc->out);
    in_extra_reset(mc, false);
    return true;
}

// What follows the end of a client connection: forgetting credentials, the
// disconnect signal, and listening again or, connected out, the exit.
static void man_client_gone(struct management *man)
{
    if (man->settings.flags & MGMT_FORGET_ON_DISCONNECT)
        ssl_purge_auth();
    // The signal for a lost client is a restart unless mansig remaps it to SIGTERM or SIGHUP.
    // While management_hold has restarts ignored, only the SIGTERM form gets through.
    if (man->settings.flags & MGMT_SIGNAL_ON_DISCONNECT) {
        int mysig = SIGUSR1;
        if (man->settings.mansig & MGMT_SIG_USR1_AS_TERM)
            mysig = SIGTERM;
        else if (man->settings.mansig & MGMT_SIG_USR1_AS_HUP)
            mysig = SIGHUP;
        if (!((man->settings.mansig & MGMT_SIG_IGNORE_RESTART) && (mysig == SIGHUP || mysig == SIGUSR1))) {
            msg(LOGF_MGMT_INFO, "MANAGEMENT: Triggering management signal");
            throw_signal_soft(mysig, "management-disconnect");
        }
    }
    if (man->settings.flags & MGMT_CONNECT_OUT) {
        msg(LOGF_MGMT_INFO, "MANAGEMENT: Triggering management exit");
        throw_signal_soft(SIGTERM, "management-exit");
    } else {
        man_listen(man);
    }
}

// Ends the client connection. With exiting true nothing follows, which the fatal path of the log
// hook uses; otherwise the consequences in man_client_gone run even when no client was connected.
static void man_reset_client_socket(struct management *man, bool exiting)
{
    if (man_close_client(man))
        msg(LOGF_MGMT_INFO, "MANAGEMENT: Client disconnected");
    if (!exiting)
        man_client_gone(man);
}

// The connection is closed before its error is logged: with the real-time log
// on, the error line would otherwise be queued for the dead client and its
// write fail again.
static void man_io_error(struct management *man, const char *func, int err)
{
    struct gc_arena gc = gc_new();
    const bool was_connected = man_close_client(man);
    msg(LOGF_MGMT_INFO, "MANAGEMENT: TCP %s error: %s", func, strerror_ts(err, &gc));
    if (was_connected)
        msg(LOGF_MGMT_INFO, "MANAGEMENT: Client disconnected");
    gc_free(&gc);
    man_client_gone(man);
}

// ====================================================================== commands

static void msg_reply(const char *fmt, ...) CORVANE_PRINTF(1, 2);
// Sends one reply line by logging it with LOGF_MGMT_REPLY. The log hook recognises that flag
// value, adds the line end and queues the text, so replies keep their order with real-time log
// lines. If no client is connected or its password is still missing, the line is dropped.
static void msg_reply(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    x_msg_va(LOGF_MGMT_REPLY, fmt, ap);
    va_end(ap);
}

// Checks that p[1] to p[n] are present and sends the error itself, so callers need no else branch.
// Extra parameters are not refused here.
static bool man_need(const char **p, int n, unsigned int flags)
{
    for (int i = 1; i <= n; ++i) {
        if (!p[i]) {
            msg_reply("ERROR: the '%s' command requires %s%d parameter%s", p[0],
                      (flags & MGMT_NEED_AT_LEAST) ? "at least " : "", n, n >= 2 ? "s" : "");
            return false;
        }
    }
    return true;
}

static bool parse_cid(const char *str, unsigned long *cid)
{
    if (sscanf(str, "%lu", cid) == 1)
        return true;
    msg_reply("ERROR: cannot parse CID");
    return false;
}

static bool parse_kid(const char *str, unsigned int *kid)
{
    if (sscanf(str, "%u", kid) == 1)
        return true;
    msg_reply("ERROR: cannot parse KID");
    return false;
}

// A decimal parameter as atoi reads it, but saturated at the ends of int: a
// number too wide for an int must not wrap into one that passes a range check.
static int man_atoi(const char *str)
{
    // On a 64-bit long a plain cast would turn 4294972296 into 5000, which looks like a valid
    // port. Clamped, it becomes 2147483647 and fails the port check. strtol saturates in the same
    // way at the ends of long.
    const long v = strtol(str, nullptr, 10);
    return (int)std::clamp<long>(v, INT_MIN, INT_MAX);
}

static void man_help()
{
    msg_reply("Management Interface for %s", title_string);
    static const char *const lines[] = {
        "Commands:",
        "auth-retry t           : Auth failure retry mode (none,interact,nointeract).",
        "bytecount n            : Show bytes in/out, update every n secs (0=off).",
        "echo [on|off] [N|all]  : Like log, but only show messages in echo buffer.",
        "exit|quit              : Close management session.",
        "forget-passwords       : Forget passwords entered so far.",
        "help                   : Print this message.",
        "hold [on|off|release]  : Set/show hold flag to on/off state, or",
        "                         release current hold and start tunnel.",
        "kill cn                : Kill the client instance(s) having common name cn.",
        "kill IP:port           : Kill the client instance connecting from IP:port.",
        "load-stats             : Show global server load stats.",
        "log [on|off] [N|all]   : Turn on/off realtime log display",
        "                         + show last N lines or 'all' for entire history.",
        "mute [n]               : Set log mute level to n, or show level if n is absent.",
        "needok type action     : Enter confirmation for NEED-OK request of 'type',",
        "                         where action = 'ok' or 'cancel'.",
        "needstr type action    : Enter confirmation for NEED-STR request of 'type',",
        "                         where action is reply string.",
        "net                    : (Windows only) Show network info and routing table.",
        "password type p        : Enter password p for a queried Corvane password.",
        "pid                    : Show process ID of the current Corvane process.",
        "pkcs11-id-count        : Get number of available PKCS#11 identities.",
        "pkcs11-id-get index    : Get PKCS#11 identity at index.",
        "client-auth CID KID    : Authenticate client-id/key-id CID/KID (MULTILINE)",
        "client-auth-nt CID KID : Authenticate client-id/key-id CID/KID",
        "client-deny CID KID R [CR] : Deny auth client-id/key-id CID/KID with log reason",
        "                             text R and optional client reason text CR",
        "client-kill CID        : Kill client instance CID",
        "env-filter [level]     : Set env-var filter level",
        "client-pf CID          : Define packet filter for client CID (MULTILINE)",
        "signal s               : Send signal s to daemon,",
        "                         s = SIGHUP|SIGTERM|SIGUSR1|SIGUSR2.",
        "state [on|off] [N|all] : Like log, but show state history.",
        "status [n]             : Show current daemon status info using format #n.",
        "test n                 : Produce n lines of output for testing/debugging.",
        "username type u        : Enter username u for a queried Corvane username.",
        "verb [n]               : Set log verbosity level to n, or show if n is absent.",
        "version                : Show current version number.",
        "http-proxy-fallback <server> <port> [flags] : Enter dynamic HTTP proxy fallback info.",
        "http-proxy-fallback-disable : Disable HTTP proxy fallback.",
        "END",
    };
    for (const char *line : lines)
        msg_reply("%s", line);
}

// Returns the signal to raise, or -1 when it is to be ignored. The remapping comes first: during a
// hold SIGUSR1 is ignored, but if it is mapped to SIGTERM it passes.
static int man_mod_signal(const struct management *man, int signum)
{
    const unsigned int mansig = man->settings.mansig;
    if (signum == SIGUSR1) {
        if (mansig & MGMT_SIG_USR1_AS_TERM)
            signum = SIGTERM;
        else if (mansig & MGMT_SIG_USR1_AS_HUP)
            signum = SIGHUP;
    }
    if ((mansig & MGMT_SIG_IGNORE_RESTART) && (signum == SIGHUP || signum == SIGUSR1))
        return -1;
    return signum;
}

static void man_signal(struct management *man, const char *name)
{
    const int sig = parse_signal(name);
    if (sig < 0) {
        msg_reply("ERROR: signal '%s' is not a known signal type", name);
        return;
    }
    const int sig_mod = man_mod_signal(man, sig);
    if (sig_mod < 0) {
        // In a hold this repeats the ">HOLD:" line, so the client learns what is being waited for
        // instead of getting a plain error.
        if (man->persist.special_state_msg)
            msg_reply("%s", man->persist.special_state_msg);
        else
            msg_reply("ERROR: signal '%s' is currently ignored", name);
        return;
    }
    throw_signal(sig_mod);
    msg_reply("SUCCESS: signal %s thrown", signal_name(sig_mod, true));
}

// Kills by address when the argument has text on both sides of a colon, otherwise by common name.
// "name" and "name:" are looked up as common names, ":5000" is a parse error, and text after a
// second colon is ignored. Both callbacks must be present for either form.
static void man_kill(struct management *man, const char *victim)
{
    const struct management_callback *cb = &man->persist.callback;
    if (!cb->kill_by_cn || !cb->kill_by_addr) {
        msg_reply("ERROR: The 'kill' command is not supported by the current daemon mode");
        return;
    }
    char p1[128] = "";
    char p2[128] = "";
    const char *colon = strchr(victim, ':');
    if (colon) {
        // The + 1 counts the terminator: a colon at offset 8 gives a size of 9, which is 8
        // characters and the end mark. Text that is longer than the buffer is cut.
        strncpynt(p1, victim, std::min<size_t>(sizeof(p1), (size_t)(colon - victim) + 1));
        const char *second = colon + 1;
        const char *colon2 = strchr(second, ':');
        strncpynt(p2, second, std::min<size_t>(sizeof(p2), colon2 ? (size_t)(colon2 - second) + 1 : sizeof(p2)));
    } else {
        strncpynt(p1, victim, sizeof(p1));
    }
    if (p1[0] && p2[0]) {
        struct in_addr in{};
        if (corvane_inet_aton(p1, &in) != INET_ATON_IP) {
            msg_reply("ERROR: error parsing IP address: %s", p1);
            return;
        }
        const int port = man_atoi(p2);
        if (port < 1 || port > 65535) {
            msg_reply("ERROR: port number is out of range: %s", p2);
            return;
        }
        struct gc_arena gc = gc_new();
        // The callback and print_in_addr_t are given the address in host byte order, while
        // corvane_inet_aton leaves it in network order.
        const in_addr_t addr = ntohl(in.s_addr);
        const int n = (*cb->kill_by_addr)(cb->arg, addr, port);
        if (n > 0)
            msg_reply("SUCCESS: %d client(s) at address %s:%d killed", n, print_in_addr_t(addr, 0, &gc), port);
        else
            msg_reply("ERROR: client at address %s:%d not found", print_in_addr_t(addr, 0, &gc), port);
        gc_free(&gc);
    } else if (p1[0]) {
        const int n = (*cb->kill_by_cn)(cb->arg, p1);
        if (n > 0)
            msg_reply("SUCCESS: common name '%s' found, %d client(s) killed", p1, n);
        else
            msg_reply("ERROR: common name '%s' not found", p1);
    } else {
        msg_reply("ERROR: kill parse");
    }
}

// Handles one word of the state, log and echo commands: "on" and "off" switch real-time output,
// "all" or a number prints the newest entries. Commands such as "log on all" call it twice, first
// to switch and then to print, so each word gets its own reply.
static void man_history(struct management *man, const char *word, const char *type, struct log_history *h,
                        bool *realtime, unsigned int lep_flags)
{
    (void)man;
    int n = 0;
    if (!strcmp(word, "on")) {
        *realtime = true;
        msg_reply("SUCCESS: real-time %s notification set to ON", type);
        return;
    }
    if (!strcmp(word, "off")) {
        *realtime = false;
        msg_reply("SUCCESS: real-time %s notification set to OFF", type);
        return;
    }
    // "all" of an empty history is an empty list; only a number must be above 0.
    const bool all = !strcmp(word, "all");
    if (all)
        n = log_history_size(h);
    else
        n = man_atoi(word);
    if (!all && n <= 0) {
        msg_reply("ERROR: %s parameter must be 'on' or 'off' or some number n or 'all'", type);
        return;
    }
    // Places beyond the history hold nothing: a large n must not spin the loop
    // through them.
    n = std::min(n, log_history_size(h));
    struct gc_arena gc = gc_new();
    // Index 0 is the newest entry, so counting down prints oldest first. For n = 3 the order is 2,
    // 1, 0.
    for (int i = n - 1; i >= 0; --i) {
        const struct log_entry *e = log_history_ref(h, i);
        if (e)
            msg_reply("%s", log_entry_print(e, lep_flags, &gc));
        // Emptied after each line; otherwise one 8192-byte buffer per entry would pile up until
        // the end of the listing.
        gc_free(&gc);
    }
    msg_reply("END");
    gc_free(&gc);
}

// Decides whether the open query is answered and stores that in up_query.defined, the flag on
// which management_query_user_pass waits. A user name and password may arrive in either order, and
// the flag turns true only when both are non-empty; the other modes need just the password field.
static bool man_up_finalize(struct management *man)
{
    struct user_pass *up = &man->connection.up_query;
    switch (man->connection.up_query_mode) {
    case MGMT_QUERY_MODE_USER_PASS:
        up->defined = up->username[0] && up->password[0];
        break;
    case MGMT_QUERY_MODE_PASSWORD:
    case MGMT_QUERY_MODE_NEED_OK:
    case MGMT_QUERY_MODE_NEED_STR:
        up->defined = up->password[0] != 0;
        break;
    case MGMT_QUERY_MODE_NONE:
        up->defined = false;
        break;
    default:
        ASSERT(false);
    }
    return up->defined;
}

// Stores one part of the answer to the open query. The type must match the one that was announced,
// so an answer meant for an earlier query is refused. The value is only stored here; the waiting
// caller takes it once man_up_finalize finds it complete.
static void man_query_user_pass(struct management *man, const char *type, const char *value, bool needed,
                                const char *prompt, char *dest, size_t len)
{
    if (!needed || !man->connection.up_query_type) {
        msg_reply("ERROR: no %s is currently needed at this time", prompt);
        return;
    }
    if (strcmp(type, man->connection.up_query_type) != 0) {
        msg_reply("ERROR: %s of type '%s' entered, but we need one of type '%s'", prompt, type,
                  man->connection.up_query_type);
        return;
    }
    strncpynt(dest, value, len);
    man_up_finalize(man);
    msg_reply("SUCCESS: '%s' %s entered, but not yet verified", type, prompt);
}

// Shows or changes the hold flag. "release" leaves the flag alone and sets hold_release, which
// ends the wait in management_hold; "off" during a wait does not end it.
static void man_hold(struct management *man, const char *word)
{
    if (!word) {
        msg_reply("SUCCESS: hold=%d", (man->settings.flags & MGMT_HOLD) ? 1 : 0);
    } else if (!strcmp(word, "on")) {
        man->settings.flags |= MGMT_HOLD;
        msg_reply("SUCCESS: hold flag set to ON");
    } else if (!strcmp(word, "off")) {
        man->settings.flags &= ~MGMT_HOLD;
        msg_reply("SUCCESS: hold flag set to OFF");
    } else if (!strcmp(word, "release")) {
        man->persist.hold_release = true;
        msg_reply("SUCCESS: hold release succeeded");
    } else {
        msg_reply("ERROR: bad hold command parameter");
    }
}

// Hands the collected lines to the callback of the open command and closes the block. It runs when
// END arrives, or at once for client-auth-nt with an empty list.
static void in_extra_dispatch(struct management *man)
{
    struct man_connection *mc = &man->connection;
    const struct management_callback *cb = &man->persist.callback;
    bool handed_over = false;
    switch (mc->in_extra_cmd) {
    case MGMT_EXTRA_CLIENT_AUTH:
        if (cb->client_auth) {
            // Set before the call and independent of its result: once the callback has been given
            // the list it owns it, even if it reports failure. Without a callback the list is
            // freed below.
            handed_over = true;
            if ((*cb->client_auth)(cb->arg, mc->in_extra_cid, mc->in_extra_kid, true, nullptr, nullptr, mc->in_extra))
                msg_reply("SUCCESS: client-auth command succeeded");
            else
                msg_reply("ERROR: client-auth command failed");
        } else {
            msg_reply("ERROR: The client-auth command is not supported by the current daemon mode");
        }
        break;
    case MGMT_EXTRA_CLIENT_PF:
        if (cb->client_pf) {
            handed_over = true;
            if ((*cb->client_pf)(cb->arg, mc->in_extra_cid, mc->in_extra))
                msg_reply("SUCCESS: client-pf command succeeded");
            else
                msg_reply("ERROR: client-pf command failed");
        } else {
            msg_reply("ERROR: The client-pf command is not supported by the current daemon mode");
        }
        break;
    default:
        break;
    }
    in_extra_reset(mc, handed_over);
}

// Starts an approval of a client's key. With extra true it only opens a block, and man_read adds
// the following lines to it until END; without extra it dispatches right away. If an id cannot be
// parsed no block opens, and the next line is read as a command again.
static void man_client_auth(struct management *man, const char *cid_str, const char *kid_str, bool extra)
{
    struct man_connection *mc = &man->connection;
    mc->in_extra_cid = 0;
    mc->in_extra_kid = 0;
    if (parse_cid(cid_str, &mc->in_extra_cid) && parse_kid(kid_str, &mc->in_extra_kid)) {
        mc->in_extra_cmd = MGMT_EXTRA_CLIENT_AUTH;
        mc->in_extra = buffer_list_new(0);
        if (!extra)
            in_extra_dispatch(man);
    }
}

// The entry is reported by index alone when the lookup fails. Both strings start as null because
// they are freed in either case, and free accepts null.
static void man_pkcs11_id_get(int index)
{
    char *id = nullptr;
    char *base64 = nullptr;
    if (pkcs11_management_id_get(index, &id, &base64))
        msg_reply(">PKCS11ID-ENTRY:'%d', ID:'%s', BLOB:'%s'", index, id, base64);
    else
        msg_reply(">PKCS11ID-ENTRY:'%d'", index);
    free(id);
    free(base64);
}

static void man_not_supported(const char *what)
{
    msg_reply("ERROR: The %s command is not supported by the current daemon mode", what);
}

// Runs one parsed command by comparing its word with the chain below. p ends in a null pointer, so
// an optional parameter is tested simply by its pointer. Commands whose callback is not set answer
// with an error instead of calling through null.
static void man_dispatch_command(struct management *man, struct status_output *so, const char **p, int nparms)
{
    (void)nparms;
    ASSERT(p[0]);
    struct man_connection *mc = &man->connection;
    const struct management_callback *cb = &man->persist.callback;
    const char *cmd = p[0];

    if (!strcmp(cmd, "exit") || !strcmp(cmd, "quit")) {
        // Sends no reply. man_read sees the flag after this command, drops the lines behind it and
        // closes the connection once the queued output is out.
        mc->halt = true;
    } else if (!strcmp(cmd, "help")) {
        man_help();
    } else if (!strcmp(cmd, "version")) {
        msg_reply("Corvane Version: %s", title_string);
        msg_reply("Management Version: %d", MGMT_VERSION);
        msg_reply("END");
    } else if (!strcmp(cmd, "pid")) {
        msg_reply("SUCCESS: pid=%d", (int)getpid());
    } else if (!strcmp(cmd, "nclients")) {
        if (cb->n_clients)
            msg_reply("SUCCESS: nclients=%d", (*cb->n_clients)(cb->arg));
        else
            man_not_supported("nclients");
    } else if (!strcmp(cmd, "env-filter")) {
        // Without a parameter the level is 0, at which env_filter_match lets every variable
        // through.
        mc->env_filter_level = p[1] ? man_atoi(p[1]) : 0;
        msg_reply("SUCCESS: env_filter_level=%d", mc->env_filter_level);
    } else if (!strcmp(cmd, "signal")) {
        if (man_need(p, 1, 0))
            man_signal(man, p[1]);
    } else if (!strcmp(cmd, "load-stats")) {
        const int nclients = cb->n_clients ? (*cb->n_clients)(cb->arg) : 0;
        msg_reply("SUCCESS: nclients=%d,bytesin=%llu,bytesout=%llu", nclients,
                  (unsigned long long)link_read_bytes_global, (unsigned long long)link_write_bytes_global);
    } else if (!strcmp(cmd, "status")) {
        if (cb->status)
            (*cb->status)(cb->arg, p[1] ? man_atoi(p[1]) : 0, so);
        else
            man_not_supported("'status'");
    } else if (!strcmp(cmd, "kill")) {
        if (man_need(p, 1, 0))
            man_kill(man, p[1]);
    } else if (!strcmp(cmd, "verb")) {
        if (p[1]) {
            if (set_debug_level(man_atoi(p[1]), 0))
                msg_reply("SUCCESS: verb level changed");
            else
                msg_reply("ERROR: verb level is out of range");
        } else {
            msg_reply("SUCCESS: verb=%d", get_debug_level());
        }
    } else if (!strcmp(cmd, "mute")) {
        if (p[1]) {
            if (set_mute_cutoff(man_atoi(p[1])))
                msg_reply("SUCCESS: mute level changed");
            else
                msg_reply("ERROR: mute level is out of range");
        } else {
            msg_reply("SUCCESS: mute=%d", get_mute_cutoff());
        }
    } else if (!strcmp(cmd, "auth-retry")) {
        if (p[1]) {
            if (auth_retry_set(LOGF_MGMT_REPLY, p[1]))
                msg_reply("SUCCESS: auth-retry parameter changed");
            else
                msg_reply("ERROR: bad auth-retry parameter");
        } else {
            msg_reply("SUCCESS: auth-retry=%s", auth_retry_print());
        }
    } else if (!strcmp(cmd, "state")) {
        const unsigned int f = LOGENT_TIME | LOGENT_STATE_NAME | LOGENT_LOCAL_IP | LOGENT_REMOTE_IP;
        // A bare "state" is handled as "state 1" and prints the current state.
        if (!p[1]) {
            man_history(man, "1", "state", man->persist.state, &mc->state_realtime, f);
        } else {
            man_history(man, p[1], "state", man->persist.state, &mc->state_realtime, f);
            if (p[2])
                man_history(man, p[2], "state", man->persist.state, &mc->state_realtime, f);
        }
    } else if (!strcmp(cmd, "log")) {
        const unsigned int f = LOGENT_TIME | LOGENT_MSG_FLAGS;
        if (man_need(p, 1, MGMT_NEED_AT_LEAST)) {
            man_history(man, p[1], "log", man->persist.log, &mc->log_realtime, f);
            if (p[2])
                man_history(man, p[2], "log", man->persist.log, &mc->log_realtime, f);
        }
    } else if (!strcmp(cmd, "echo")) {
        if (man_need(p, 1, MGMT_NEED_AT_LEAST)) {
            man_history(man, p[1], "echo", man->persist.echo, &mc->echo_realtime, LOGENT_TIME);
            if (p[2])
                man_history(man, p[2], "echo", man->persist.echo, &mc->echo_realtime, LOGENT_TIME);
        }
    } else if (!strcmp(cmd, "username")) {
        if (man_need(p, 2, 0))
            man_query_user_pass(man, p[1], p[2], mc->up_query_mode == MGMT_QUERY_MODE_USER_PASS, "username",
                                mc->up_query.username, USER_PASS_LEN);
    } else if (!strcmp(cmd, "password")) {
        if (man_need(p, 2, 0)) {
            // An explicitly empty password, typed as a pair of quotes, is a valid answer and must
            // not look like a missing one.
            const char *value = p[2][0] ? p[2] : BLANK_PASSWORD;
            man_query_user_pass(man, p[1], value,
                                mc->up_query_mode == MGMT_QUERY_MODE_USER_PASS ||
                                    mc->up_query_mode == MGMT_QUERY_MODE_PASSWORD,
                                "password", mc->up_query.password, USER_PASS_LEN);
        }
    } else if (!strcmp(cmd, "forget-passwords")) {
        ssl_purge_auth();
        msg_reply("SUCCESS: Passwords were forgotten");
    } else if (!strcmp(cmd, "needok")) {
        if (man_need(p, 2, 0))
            man_query_user_pass(man, p[1], p[2], mc->up_query_mode == MGMT_QUERY_MODE_NEED_OK,
                                "needok-confirmation", mc->up_query.password, USER_PASS_LEN);
    } else if (!strcmp(cmd, "needstr")) {
        if (man_need(p, 2, 0))
            man_query_user_pass(man, p[1], p[2], mc->up_query_mode == MGMT_QUERY_MODE_NEED_STR, "needstr-string",
                                mc->up_query.password, USER_PASS_LEN);
    } else if (!strcmp(cmd, "net")) {
        if (cb->show_net)
            (*cb->show_net)(cb->arg, (int)LOGF_MGMT_REPLY);
        else
            man_not_supported("'net'");
    } else if (!strcmp(cmd, "hold")) {
        man_hold(man, p[1]);
    } else if (!strcmp(cmd, "bytecount")) {
        if (man_need(p, 1, 0)) {
            const int n = man_atoi(p[1]);
            // Zero and negative values switch the periodic byte counts off.
            mc->bytecount_update_seconds = n > 0 ? n : 0;
            msg_reply("SUCCESS: bytecount interval changed");
        }
    } else if (!strcmp(cmd, "client-kill")) {
        unsigned long cid = 0;
        if (man_need(p, 1, 0) && parse_cid(p[1], &cid)) {
            if (cb->kill_by_cid) {
                if ((*cb->kill_by_cid)(cb->arg, cid))
                    msg_reply("SUCCESS: client-kill command succeeded");
                else
                    msg_reply("ERROR: client-kill command failed");
            } else {
                man_not_supported("client-kill");
            }
        }
    } else if (!strcmp(cmd, "client-deny")) {
        unsigned long cid = 0;
        unsigned int kid = 0;
        // The fourth parameter is optional, so p[4] may be null and is passed on as it is. The
        // third argument after the ids is false here, which tells the shared client_auth callback
        // to deny, and no line list goes with it.
        if (man_need(p, 3, MGMT_NEED_AT_LEAST) && parse_cid(p[1], &cid) && parse_kid(p[2], &kid)) {
            if (cb->client_auth) {
                if ((*cb->client_auth)(cb->arg, cid, kid, false, p[3], p[4], nullptr))
                    msg_reply("SUCCESS: client-deny command succeeded");
                else
                    msg_reply("ERROR: client-deny command failed");
            } else {
                man_not_supported("client-deny");
            }
        }
    } else if (!strcmp(cmd, "client-auth-nt")) {
        if (man_need(p, 2, 0))
            man_client_auth(man, p[1], p[2], false);
    } else if (!strcmp(cmd, "client-auth")) {
        if (man_need(p, 2, 0))
            man_client_auth(man, p[1], p[2], true);
    } else if (!strcmp(cmd, "client-pf")) {
        // Only a parsed id opens the block; the lines up to END then go to in_extra and not to
        // this function.
        if (man_need(p, 1, 0) && parse_cid(p[1], &mc->in_extra_cid)) {
            mc->in_extra_kid = 0;
            mc->in_extra_cmd = MGMT_EXTRA_CLIENT_PF;
            mc->in_extra = buffer_list_new(0);
        }
    } else if (!strcmp(cmd, "pkcs11-id-count")) {
        msg_reply(">PKCS11ID-COUNT:%d", pkcs11_management_id_count());
    } else if (!strcmp(cmd, "pkcs11-id-get")) {
        if (man_need(p, 1, 0))
            man_pkcs11_id_get(man_atoi(p[1]));
    } else if (!strcmp(cmd, "http-proxy-fallback")) {
        if (man_need(p, 2, MGMT_NEED_AT_LEAST)) {
            if (cb->http_proxy_fallback_cmd) {
                if ((*cb->http_proxy_fallback_cmd)(cb->arg, p[1], p[2], p[3]))
                    msg_reply("SUCCESS: proxy-fallback command succeeded");
                else
                    msg_reply("ERROR: proxy-fallback command failed");
            } else {
                man_not_supported("proxy-fallback");
            }
        }
    } else if (!strcmp(cmd, "http-proxy-fallback-disable")) {
        if (cb->http_proxy_fallback_cmd) {
            if ((*cb->http_proxy_fallback_cmd)(cb->arg, nullptr, nullptr, nullptr))
                msg_reply("SUCCESS: proxy-fallback command succeeded");
            else
                msg_reply("ERROR: proxy-fallback command failed");
        } else {
            man_not_supported("proxy-fallback");
        }
    } else if (!strcmp(cmd, "test")) {
        if (man_need(p, 1, 0)) {
            const int n = man_atoi(p[1]);
            for (int i = 0; i < n; ++i)
                msg_reply("[%d] The purpose of this command is to generate large amounts of output.", i);
        }
    } else {
        msg_reply("ERROR: unknown command, enter 'help' for more options");
    }
}

// The command word whose parameters are credentials, or null: the debug log
// shows only that word. Both the parsed first word and the raw line are
// tested, the line with the blanks, quotes and escapes before it skipped and
// no end of word required, so that neither odd spacing, quoting, a line the
// parser refused nor blanks dropped on input lets the parameters through.
static const char *man_secret_command(const char *line, const char *first)
{
    static const char *const words[] = {"password", "username", "needstr"};
    while (*line && (isspace((unsigned char)*line) || *line == '"' || *line == '\'' || *line == '\\'))
        ++line;
    for (const char *w : words)
        if ((first && !strcmp(first, w)) || !strncmp(line, w, strlen(w)))
            return w;
    return nullptr;
}

// Takes a whole input line as the password. Each new connection has three tries, and the count is
// not reset in between.
static void man_check_password(struct management *man, const char *line)
{
    struct man_connection *mc = &man->connection;
    if (const_time_str_equal(line, man->settings.up.password)) {
        // Must be set before the reply and the greeting, because the log hook discards replies as
        // long as the password is needed.
        mc->password_verified = true;
        msg_reply("SUCCESS: password is correct");
        man_welcome(man);
    } else {
        mc->password_verified = false;
        // Queued directly: the log hook holds back everything while the password is needed.
        man_output_list_push(man, "ERROR: bad password\r\n");
        // halt is set after the error line was queued, as a halted connection accepts no more
        // output. man_read then ends the connection once that line has left.
        if (++mc->password_tries >= 3) {
            msg(LOGF_WARN, "MAN: client connection rejected after %d failed password attempts", 3);
            mc->halt = true;
        }
    }
}

// Handles one line outside a block: either a password attempt or a command. A password attempt is
// not parsed and not logged, so its text goes no further than the comparison.
static void man_process_command(struct management *man, const char *line)
{
    struct gc_arena gc = gc_new();
    // Routes the output of the status command through the same log hook as the replies, so both
    // end up in the client's queue in order.
    struct status_output *so = status_open(nullptr, 0, -1, &man->persist.vout, 0);
    in_extra_reset(&man->connection, false);
    if (man_password_needed(man)) {
        man_check_password(man, line);
    } else {
        char *p[MAN_MAX_PARMS + 1] = {};
        const int nparms = parse_line(line, p, MAN_MAX_PARMS, "TCP", 0, (int)LOGF_MGMT_REPLY, &gc);
        if (const char *secret = man_secret_command(line, p[0]))
            msg(LOGF_DEBUG3, "MANAGEMENT: CMD '%s [...]'", secret);
        else if (strcmp(line, "load-stats") != 0)
            msg(LOGF_DEBUG3, "MANAGEMENT: CMD '%s'", line);
        if (nparms > 0 && p[0])
            man_dispatch_command(man, so, (const char **)p, nparms);
        // The parsed copies may hold credentials. They are wiped while the arena still exists,
        // since freeing it does not erase them.
        for (char *w : p)
            if (w)
                secure_zero(w, strlen(w));
    }
    status_close(so);
    gc_free(&gc);
}

// ====================================================================== reading and writing

static void man_read(struct management *man)
{
    // Reads once and handles every complete line received so far, so one call may run several
    // commands; a partial last line stays in the assembler for the next call. Replies pile up in
    // the queue and are started by the finalize step.
    struct man_connection *mc = &man->connection;
    unsigned char buf[MANAGEMENT_READ_SIZE];
    const ssize_t len = recv(mc->sd_cli, buf, sizeof(buf), MSG_NOSIGNAL);
    if (len == 0) {
        man_reset_client_socket(man, false);
        return;
    }
    if (len < 0) {
        // Copied at once, before another call can change errno. The three codes tested next mean
        // that there is just nothing to read now, and the connection goes on.
        const int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
            man_io_error(man, "recv", err);
        return;
    }
    command_line_add(mc->in, buf, (int)len);
    // The raw bytes may contain a password, and the assembler already has its own copy.
    secure_zero(buf, sizeof(buf));
    buffer_list_reset(mc->out);
    bool processed = false;
    const char *line;
    // The socket is tested on every turn because handling a line can close it, for example when
    // writing a reply fails; the line assembler has been reset by then.
    while (mc->sd_cli != SOCKET_UNDEFINED && (line = command_line_get(mc->in)) != nullptr) {
        // While a block is open, its lines are collected and not run, so a command word inside it
        // has no effect. Only a line that is exactly END finishes it.
        if (mc->in_extra) {
            if (!strcmp(line, "END"))
                in_extra_dispatch(man);
            else
                buffer_list_push(mc->in_extra, line);
        } else {
            man_process_command(man, line);
        }
        if (mc->halt)
            break;
        command_line_next(mc->in);
        processed = true;
    }
    if (mc->halt) {
        // The lines after the one that ended the batch are dropped; the replies
        // already queued still go out, and the connection ends once they have.
        command_line_reset(mc->in);
        man_update_io_state(man);
        if (mc->state == MGMT_CONN_WRITING)
            man_output_list_push_finalize(man);
        else
            man_reset_client_socket(man, false);
    } else if (processed && mc->sd_cli != SOCKET_UNDEFINED) {
        man_prompt(man);
        man_output_list_push_finalize(man);
    }
}

static void man_write(struct management *man)
{
    struct man_connection *mc = &man->connection;
    // Joins small queued lines into a chunk of up to 1024 bytes, so that many short replies leave
    // in a few sends.
    buffer_list_aggregate(mc->out, MANAGEMENT_WRITE_SIZE);
    struct buffer *buf = buffer_list_peek(mc->out);
    if (buf && BLEN(buf)) {
        const int size = std::min(BLEN(buf), MANAGEMENT_WRITE_SIZE);
        const ssize_t sent = send(mc->sd_cli, BPTR(buf), (size_t)size, MSG_NOSIGNAL);
        if (sent >= 0) {
            // send may take less than was offered. Only the accepted bytes are removed; with 1024
            // offered and 600 sent, the next call starts at byte 600.
            buffer_list_advance(mc->out, (int)sent);
        } else {
            const int err = errno;
            if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
                man_io_error(man, "send", err);
                return;
            }
        }
    } else if (buf) {
        // An entry without bytes would never be removed by a send, and the state would stay at
        // writing for good.
        buffer_list_pop(mc->out);
    }
    // The last queued byte has gone out, so a connection that was marked to end can now be closed
    // without losing a reply.
    if (mc->halt && !buffer_list_defined(mc->out)) {
        man_reset_client_socket(man, false);
        return;
    }
    man_update_io_state(man);
}

// Does one step of work for whatever the last wait was for; callers run it after the socket given
// by management_socket_set became ready. A null object or an interface without a connection does
// nothing.
void management_io(struct management *man)
{
    if (!man)
        return;
    switch (man->connection.state) {
    case MGMT_CONN_LISTENING:
        // A resting listener is not watched: what woke the wait was its
        // timer, and the listener is watched again from the next wait on.
        if (man->connection.listen_rest_until)
            man_listen_resting(man);
        else
            man_accept(man);
        break;
    case MGMT_CONN_READING:
        man_read(man);
        break;
    case MGMT_CONN_WRITING:
        man_write(man);
        break;
    case MGMT_CONN_NONE:
        break;
    default:
        ASSERT(false);
    }
}

// True when the registration n differs from the last one in a persistent set
// (which then records it); always true for a set rebuilt before every wait.
static bool man_persist_state(unsigned int *persistent, unsigned int n)
{
    if (persistent) {
        if (*persistent == n)
            return false;
        *persistent = n;
    }
    return true;
}

void management_socket_set(struct management *man, struct event_set *es, void *arg, unsigned int *persistent)
{
    if (!man)
        return;
    struct man_connection *mc = &man->connection;
    // Numbers the possible registrations: 0 nothing, 1 the listener, 2 the client for reading, 3
    // the client for writing, 4 the rest timer. A persistent set stores this number to notice a
    // change.
    unsigned int want = 0;
    socket_descriptor_t sd = SOCKET_UNDEFINED;
    unsigned int rw = 0;
    switch (mc->state) {
    case MGMT_CONN_NONE:
        return;
    case MGMT_CONN_LISTENING:
        // A resting listener gives its place to its timer (or, without
        // one, to nothing until the rest is over).
        if (!man_listen_resting(man))
            want = 1, sd = mc->sd_top, rw = WAIT_READ;
        else if (mc->rest_timer != SOCKET_UNDEFINED)
            want = 4, sd = mc->rest_timer, rw = WAIT_READ;
        break;
    case MGMT_CONN_READING:
        want = 2, sd = mc->sd_cli, rw = WAIT_READ;
        break;
    case MGMT_CONN_WRITING:
        want = 3, sd = mc->sd_cli, rw = WAIT_WRITE;
        break;
    default:
        ASSERT(false);
    }
    // A persistent set keeps what it was given: the listener leaves it while a
    // client is served, or a second client waiting in the backlog would wake
    // every wait for nothing, and while it rests. It comes back when the
    // client has gone or the rest is over, and the rest timer leaves then.
    const unsigned int last = persistent ? *persistent : 0;
    if (!man_persist_state(persistent, want))
        return;
    // Only the listener and the timer are removed here. Between 2 and 3 the descriptor is the same
    // and event_ctl just changes the direction, and a closed client was already removed by
    // man_close_socket.
    if (last == 1 && mc->sd_top != SOCKET_UNDEFINED)
        event_del(es, mc->sd_top);
    else if (last == 4 && mc->rest_timer != SOCKET_UNDEFINED)
        event_del(es, mc->rest_timer);
    if (sd != SOCKET_UNDEFINED)
        event_ctl(es, sd, rw, arg);
}

// ====================================================================== notifications

static int man_hook_nest = 0;  // the hook ignores lines logged from inside itself

// Receives every message that is logged. Ordinary messages go to the log history and, if asked
// for, to the client; replies go to the client alone, so listing the log does not add to it. The
// string belongs to the caller, and both the history and the printed line hold copies.
void virtual_output_callback_func(void *arg, unsigned int flags, const char *str)
{
    struct management *man = (struct management *)arg;
    if (!man || man_hook_nest)
        return;
    ++man_hook_nest;
    struct gc_arena gc = gc_new();
    bool queued = false;
    update_time();
    struct log_entry e{};
    e.timestamp = now;
    e.u.msg_flags = flags;
    e.string = str;
    // The process is about to end and the main loop will not run again, so output must be written
    // directly from here on.
    if (flags & LOGF_FATAL)
        man->persist.standalone_disabled = false;
    if (flags != LOGF_MGMT_REPLY && man->persist.log)
        log_history_add(man->persist.log, &e);
    // Until the password is given the client sees nothing of the log, but the history above still
    // records it.
    if (!man_password_needed(man)) {
        if (flags == LOGF_MGMT_REPLY) {
            man_output_list_push_str(man, log_entry_print(&e, LOGENT_CRLF, &gc));
            queued = true;
        } else if (man->connection.log_realtime) {
            man_output_list_push_str(
                man, log_entry_print(&e, LOGENT_PFX_LOG | LOGENT_TIME | LOGENT_MSG_FLAGS | LOGENT_CRLF, &gc));
            queued = true;
        }
        // The fatal line is written out now, since there is no later chance. The connection is
        // then closed as exiting, so that no listening and no signal follow.
        if ((flags & LOGF_FATAL) && management_connected(man)) {
            man_output_list_push_str(man, log_entry_print(&e, LOGENT_PFX_FATAL | LOGENT_CRLF, &gc));
            man_update_io_state(man);
            volatile int signal_received = 0;
            man_output_standalone(man, &signal_received);
            man_reset_client_socket(man, true);
            queued = false;
        }
    }
    gc_free(&gc);
    // The nesting count drops before the queue is flushed. Messages logged during the write
    // therefore pass through the hook again and are recorded, while the guard in
    // man_output_standalone keeps the write itself from nesting.
    --man_hook_nest;
    if (queued)
        man_output_list_push_finalize(man);
}

void management_set_state(struct management *man, int state, const char *detail, in_addr_t tun_local_ip,
                          in_addr_t tun_remote_ip)
{
    if (!man || !man->persist.state)
        return;
    // Compares by number: in server mode the states behind EXITING, from WAIT to TCP_CONNECT, are
    // neither recorded nor sent. This depends on their order in the numbering.
    if ((man->settings.flags & MGMT_SERVER_MODE) && state > MGMT_STATE_EXITING)
        return;
    struct gc_arena gc = gc_new();
    update_time();
    struct log_entry e{};
    e.timestamp = now;
    e.u.state = state;
    e.string = detail;
    e.local_ip = tun_local_ip;
    e.remote_ip = tun_remote_ip;
    log_history_add(man->persist.state, &e);
    // The history entry is made in any case, so a client that connects later can still ask for it
    // with the state command.
    if (man->connection.state_realtime) {
        const char *out = log_entry_print(&e,
                                          LOGENT_PFX_STATE | LOGENT_TIME | LOGENT_STATE_NAME | LOGENT_LOCAL_IP |
                                              LOGENT_REMOTE_IP | LOGENT_CRLF | LOGENT_ALSO_LOG,
                                          &gc);
        if (!man_password_needed(man))
            man_output_list_push(man, out);
    }
    gc_free(&gc);
}

void management_echo(struct management *man, const char *string, bool pull)
{
    // Works like management_set_state for echo lines: the line is stored first and then sent if
    // real-time echo is on and the password was given.
    if (!man || !man->persist.echo)
        return;
    struct gc_arena gc = gc_new();
    update_time();
    struct log_entry e{};
    e.timestamp = now;
    e.string = string;
    e.u.intval = pull ? 1 : 0;
    log_history_add(man->persist.echo, &e);
    if (man->connection.echo_realtime && !man_password_needed(man))
        man_output_list_push(man, log_entry_print(&e, LOGENT_PFX_ECHO | LOGENT_TIME | LOGENT_CRLF, &gc));
    gc_free(&gc);
}

static void man_welcome(struct management *man)
{
    msg_reply(">INFO:Corvane Management Interface Version %d -- type 'help' for more info", MGMT_VERSION);
    if (man->persist.special_state_msg)
        msg_reply("%s", man->persist.special_state_msg);
}

// ====================================================================== server clients

static const char *const env_names[] = {
    "username=",         "password=",          "X509_0_CN=",    "tls_serial_0=",
    "untrusted_ip=",     "ifconfig_local=",    "ifconfig_netmask=", "daemon_start_time=",
    "daemon_pid=",       "dev=",               "ifconfig_pool_remote_ip=", "ifconfig_pool_netmask=",
    "time_duration=",    "bytes_sent=",        "bytes_received=",
};

bool env_filter_match(const char *env_str, int env_filter_level)
{
    // Any level above zero uses the same list. The names there end in '=', so "dev=tun0" matches
    // while "dev_type=tun" does not.
    if (env_filter_level <= 0)
        return true;
    for (const char *name : env_names)
        if (!strncmp(env_str, name, strlen(name)))
            return true;
    return false;
}

// Accepts name=value where the name has at least one ASCII letter, digit or underscore and the
// value only printable ASCII. "A_1=x" and "A_1=" pass; "=x", "A B=x" and a line without '=' do
// not.
bool validate_peer_info_line(const char *line)
{
    if (!line)
        return false;
    int name_len = 0;
    const char *c = line;
    for (; *c && *c != '='; ++c) {
        const unsigned char ch = (unsigned char)*c;
        // isalnum follows the locale and may accept letters above 0x7F, so the range is limited as
        // well.
        if (!(isalnum(ch) && ch < 0x80) && ch != '_')
            return false;
        ++name_len;
    }
    if (*c != '=' || name_len == 0)
        return false;
    // Control characters are refused because the line is copied into a line-based protocol, where
    // a line end inside a value would look like a new message.
    for (++c; *c; ++c)
        if ((unsigned char)*c < 0x20 || (unsigned char)*c > 0x7E)
            return false;
    return true;
}

// The variables in the set's own order (newest first), as scripts see them.
static void man_output_env(const struct env_set *es, bool tail, int env_filter_level)
{
    // A null set prints no variables. The closing END line is still sent when tail is set, because
    // the client reads variables until it arrives.
    if (es)
        for (const struct env_item *e = es->list; e; e = e->next)
            if (e->string && env_filter_match(e->string, env_filter_level))
                msg_reply(">CLIENT:ENV,%s", e->string);
    if (tail)
        msg_reply(">CLIENT:ENV,END");
}

// Sends variables that the daemon adds to a notice. There is no END line here, as the client's own
// variables follow in the same list. The filter applies too: "n_clients=" is not among the listed
// names, so any level above zero hides it.
static void man_output_extra_env(struct management *man)
{
    struct gc_arena gc = gc_new();
    struct env_set *es = env_set_create(&gc);
    const struct management_callback *cb = &man->persist.callback;
    if (cb->n_clients) {
        char text[64];
        snprintf(text, sizeof(text), "n_clients=%d", (*cb->n_clients)(cb->arg));
        env_set_add(es, text);
    }
    man_output_env(es, false, man->connection.env_filter_level);
    gc_free(&gc);
}

// Adds what the peer reported about itself, one variable per line. The text stays the property of
// the callback's side, and each line is checked on its own, so a bad line is skipped and the
// others still go out. The env-filter level does not apply here.
static void man_output_peer_info_env(struct management *man, const struct man_def_auth_context *mdac)
{
    const struct management_callback *cb = &man->persist.callback;
    if (!cb->get_peer_info)
        return;
    const char *peer_info = (*cb->get_peer_info)(cb->arg, mdac->cid);
    if (!peer_info)
        return;
    struct buffer buf;
    buf_set_read(&buf, (const uint8_t *)peer_info, (int)strlen(peer_info));
    char line[256];
    while (buf_parse(&buf, '\n', line, sizeof(line))) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
            line[--n] = 0;
        if (validate_peer_info_line(line))
            msg_reply(">CLIENT:ENV,%s", line);
        else
            msg(LOGF_MGMT_INFO, "validation failed on peer_info line received from client");
    }
}

// Announces a key that waits for approval: CONNECT for a new client, REAUTH once it has been
// established. The ids in the line are the ones the client must give back with client-auth or
// client-deny. The header, extra variables, peer info and environment must stay in this order, as
// only the last part ends the list.
void management_notify_client_needing_auth(struct management *management, unsigned int mda_key_id,
                                           struct man_def_auth_context *mdac, const struct env_set *es)
{
    if (!management || !mdac || (mdac->flags & CLIENT_NOTE_CLOSED))
        return;
    msg_reply(">CLIENT:%s,%lu,%u", (mdac->flags & CLIENT_NOTE_ESTABLISHED) ? "REAUTH" : "CONNECT", mdac->cid,
              mda_key_id);
    man_output_extra_env(management);
    man_output_peer_info_env(management, mdac);
    man_output_env(es, true, management->connection.env_filter_level);
    // Allows the later ADDRESS and DISCONNECT notices, which are sent only for clients that were
    // announced.
    mdac->flags |= CLIENT_NOTE_ANNOUNCED;
}

void management_connection_established(struct management *management, struct man_def_auth_context *mdac,
                                       const struct env_set *es)
{
    if (!management || !mdac)
        return;
    // Makes later key approvals appear as REAUTH and starts the per-client byte counts in
    // management_bytes_server.
    mdac->flags |= CLIENT_NOTE_ESTABLISHED;
    msg_reply(">CLIENT:ESTABLISHED,%lu", mdac->cid);
    man_output_extra_env(management);
    man_output_env(es, true, management->connection.env_filter_level);
}

void management_notify_client_close(struct management *management, struct man_def_auth_context *mdac,
                                    const struct env_set *es)
{
    if (!management || !mdac)
        return;
    // Passes only if the client was announced and not yet closed, so a DISCONNECT answers an
    // earlier CONNECT and is sent at most once for a context.
    if ((mdac->flags & (CLIENT_NOTE_ANNOUNCED | CLIENT_NOTE_CLOSED)) != CLIENT_NOTE_ANNOUNCED)
        return;
    msg_reply(">CLIENT:DISCONNECT,%lu", mdac->cid);
    man_output_env(es, true, management->connection.env_filter_level);
    mdac->flags |= CLIENT_NOTE_CLOSED;
}

void management_learn_addr(struct management *management, struct man_def_auth_context *mdac,
                           const char *addr_text, bool primary)
{
    if (!management || !mdac || !addr_text)
        return;
    if ((mdac->flags & (CLIENT_NOTE_ANNOUNCED | CLIENT_NOTE_CLOSED)) != CLIENT_NOTE_ANNOUNCED)
        return;
    msg_reply(">CLIENT:ADDRESS,%lu,%s,%d", mdac->cid, addr_text, primary ? 1 : 0);
}

static void man_bytecount_output_client(struct management *man)
{
    msg_reply(">BYTECOUNT:%llu,%llu", (unsigned long long)man->persist.bytes_in,
              (unsigned long long)man->persist.bytes_out);
    man->connection.bytecount_last_update = now;
}

static void man_bytecount_possible_output_client(struct management *man)
{
    // Nothing here runs on a clock: the check is made when traffic is counted, so an idle link
    // sends no lines. With an interval of 5 and the last line at 100, the next one goes out with
    // the first traffic at 105 or later.
    if (man->connection.bytecount_update_seconds > 0 &&
        now >= man->connection.bytecount_last_update + man->connection.bytecount_update_seconds)
        man_bytecount_output_client(man);
}

void management_bytes_in(struct management *man, int size)
{
    // A server counts per client through management_bytes_server, so these totals stay at zero
    // there. The totals belong to the persistent part and run on when management clients come and
    // go.
    if (!man || (man->persist.callback.flags & MGMT_CB_SERVER))
        return;
    man->persist.bytes_in += (counter_type)size;
    man_bytecount_possible_output_client(man);
}

void management_bytes_out(struct management *man, int size)
{
    if (!man || (man->persist.callback.flags & MGMT_CB_SERVER))
        return;
    man->persist.bytes_out += (counter_type)size;
    man_bytecount_possible_output_client(man);
}

void management_bytes_server(struct management *man, const counter_type *bytes_in_total,
                             const counter_type *bytes_out_total, struct man_def_auth_context *mdac)
{
    if (!man || !mdac)
        return;
    // The interval is one setting for all clients, but each context keeps its own time of the last
    // line, so every client gets its line at its own pace. Clients not yet established or already
    // closed are left out.
    if (man->connection.bytecount_update_seconds > 0 &&
        now >= mdac->bytecount_last_update + man->connection.bytecount_update_seconds &&
        (mdac->flags & (CLIENT_NOTE_ESTABLISHED | CLIENT_NOTE_CLOSED)) == CLIENT_NOTE_ESTABLISHED) {
        msg_reply(">BYTECOUNT_CLI:%lu,%llu,%llu", mdac->cid, (unsigned long long)*bytes_in_total,
                  (unsigned long long)*bytes_out_total);
        mdac->bytecount_last_update = now;
    }
}

// ====================================================================== life cycle

static void man_persist_init(struct management *man, int log_history_cache, int echo_buffer_size,
                             int state_buffer_size)
{
    // Sets up what outlives a management connection: the three histories and the hook into the log
    // output. A second call finds defined set and leaves everything as it is.
    struct man_persist *mp = &man->persist;
    if (mp->defined)
        return;
    *mp = man_persist{};
    mp->log = log_history_init(log_history_cache);
    mp->vout.func = virtual_output_callback_func;
    mp->vout.arg = man;
    mp->vout.flags_default = LOGF_MGMT_REPLY;
    msg_set_virtual_output(&mp->vout);
    mp->echo = log_history_init(echo_buffer_size);
    mp->state = log_history_init(state_buffer_size);
    mp->defined = true;
}

static void man_persist_close(struct man_persist *mp)
{
    // The hook has to be taken out before the history is freed, or the next logged message would
    // be added to freed memory. It is removed only if it is still the one of this object.
    if (mp->log) {
        if (msg_get_virtual_output() == &mp->vout)
            msg_set_virtual_output(nullptr);
        log_history_close(mp->log);
    }
    log_history_close(mp->echo);
    log_history_close(mp->state);
    *mp = man_persist{};
}

static void man_settings_init(struct man_settings *ms, const char *addr, int port, const char *pass_file,
                              const char *client_user, const char *client_group, int log_history_cache,
                              int echo_buffer_size, int state_buffer_size, const char *write_peer_info_file,
                              int remap_sigusr1, unsigned int flags)
{
    // Settings are read once. A later management_open keeps those of the first call until
    // man_settings_close has cleared them.
    if (ms->defined)
        return;
    secure_zero(ms, sizeof(*ms));
    ms->flags = flags;
    // -1 means that no particular user or group is required; zeroed memory would instead demand id
    // 0.
    ms->client_uid = -1;
    ms->client_gid = -1;
    if (pass_file)
        get_user_pass(&ms->up, pass_file, "Management", UP_PASSWORD_ONLY);
    if (client_user) {
        struct user_state s{};
        if (!get_user(client_user, &s))
            msg(LOGF_FATAL, "MANAGEMENT: unknown client user: %s", client_user);
        ms->client_uid = user_state_uid(&s);
        msg(LOGF_MGMT_INFO, "MANAGEMENT: client_uid=%d", ms->client_uid);
        ASSERT(ms->client_uid >= 0);
    }
    if (client_group) {
        struct group_state s{};
        if (!get_group(client_group, &s))
            msg(LOGF_FATAL, "MANAGEMENT: unknown client group: %s", client_group);
        ms->client_gid = group_state_gid(&s);
        msg(LOGF_MGMT_INFO, "MANAGEMENT: client_gid=%d", ms->client_gid);
        ASSERT(ms->client_gid >= 0);
    }
    if (write_peer_info_file) {
        ms->write_peer_info_file = strdup(write_peer_info_file);
        check_malloc_return(ms->write_peer_info_file);
    }
    if (flags & MGMT_UNIX_SOCKET) {
        // A path that does not fit is refused instead of cut, so no other file is bound or removed.
        if (!sockaddr_unix_init(&ms->local_unix, addr ? addr : ""))
            msg(LOGF_FATAL, "MANAGEMENT: unix domain socket path is too long: %s", addr ? addr : "");
    } else {
        ms->local.sa.sin_family = AF_INET;
        ms->local.sa.sin_port = htons((uint16_t)port);
        // Listening on the tunnel's own address has to wait until the tunnel has one. The address
        // stays zero until management_post_tunnel_open fills it in. When connecting out, the word
        // gets no special treatment and is resolved as a host name.
        if (addr && !strcmp(addr, "tunnel") && !(flags & MGMT_CONNECT_OUT)) {
            ms->management_over_tunnel = true;
            ms->local.sa.sin_addr.s_addr = 0;
        } else {
            ms->local.sa.sin_addr.s_addr =
                getaddr(GETADDR_RESOLVE | GETADDR_FATAL | GETADDR_WARN_ON_SIGNAL, addr, 0, nullptr, nullptr);
        }
    }
    ms->log_history_cache = log_history_cache;
    ms->echo_buffer_size = echo_buffer_size;
    ms->state_buffer_size = state_buffer_size;
    if (remap_sigusr1 == SIGHUP)
        ms->mansig |= MGMT_SIG_USR1_AS_HUP;
    else if (remap_sigusr1 == SIGTERM)
        ms->mansig |= MGMT_SIG_USR1_AS_TERM;
    ms->defined = true;
}

static void man_settings_close(struct man_settings *ms)
{
    free(ms->write_peer_info_file);
    secure_zero(ms, sizeof(*ms));
}

static void man_connection_clear(struct man_connection *mc)
{
    // Zeroing also wipes an answer that may still lie in up_query. The descriptors need their own
    // value afterwards, since 0 is a valid descriptor and would be taken for an open socket.
    secure_zero(mc, sizeof(*mc));
    mc->state = MGMT_CONN_NONE;
    mc->sd_top = SOCKET_UNDEFINED;
    mc->sd_cli = SOCKET_UNDEFINED;
    mc->rest_timer = SOCKET_UNDEFINED;
}

static void man_connection_init(struct management *man)
{
    struct man_connection *mc = &man->connection;
    if (mc->state != MGMT_CONN_NONE)
        return;
    // Buffers, queue and event set must exist before the connection starts: man_connect may queue
    // the greeting at once and wait on the event set to write it.
    mc->in = command_line_new(MANAGEMENT_LINE_BUF);
    mc->out = buffer_list_new(0);
    // One slot is enough, because the interface watches a single descriptor at a time: the
    // listener, its rest timer or the client.
    int maxevents = 1;
    mc->es = event_set_init(&maxevents, WAITSET_FAST);
    if (man->settings.flags & MGMT_CONNECT_OUT)
        man_connect(man);
    else
        man_listen(man);
}

// Closes everything man_connection_init made and leaves the state at none, so that init can run
// again, as it does when a tunnel is reopened. No signal is raised and nothing listens afterwards.
static void man_connection_close(struct management *man)
{
    struct man_connection *mc = &man->connection;
    event_free(mc->es);
    mc->es = nullptr;
    if (mc->sd_top != SOCKET_UNDEFINED) {
        man_close_socket(man, mc->sd_top);
        man_delete_unix_socket(man);
    }
    if (mc->sd_cli != SOCKET_UNDEFINED)
        man_close_socket(man, mc->sd_cli);
    if (mc->rest_timer != SOCKET_UNDEFINED)
        man_close_socket(man, mc->rest_timer);
    command_line_free(mc->in);
    if (mc->out)
        buffer_list_free(mc->out);
    in_extra_reset(mc, false);
    man_connection_clear(mc);
}

struct management *management_init()
{
    struct management *man = (struct management *)calloc(1, sizeof(struct management));
    check_malloc_return(man);
    // Starts with histories of 100 entries so that messages logged before the options are known
    // are kept; management_open then resizes them and keeps the newest.
    man_persist_init(man, 100, 100, 100);
    man_connection_clear(&man->connection);
    return man;
}

// Returns true only when this call started the connection. It gives false for a null object, for
// an interface that is already running, and for one that runs over the tunnel and is started later
// by management_post_tunnel_open.
bool management_open(struct management *man, const char *addr, int port, const char *pass_file,
                     const char *client_user, const char *client_group, int log_history_cache,
                     int echo_buffer_size, int state_buffer_size, const char *write_peer_info_file,
                     int remap_sigusr1, unsigned int flags)
{
    if (!man)
        return false;
    man_settings_init(&man->settings, addr, port, pass_file, client_user, client_group, log_history_cache,
                      echo_buffer_size, state_buffer_size, write_peer_info_file, remap_sigusr1, flags);
    log_history_resize(man->persist.log, man->settings.log_history_cache);
    log_history_resize(man->persist.echo, man->settings.echo_buffer_size);
    log_history_resize(man->persist.state, man->settings.state_buffer_size);
    if (man->connection.state == MGMT_CONN_NONE && !man->settings.management_over_tunnel) {
        man_connection_init(man);
        return true;
    }
    return false;
}

void management_close(struct management *man)
{
    if (!man)
        return;
    // The order matters: closing the connection still uses the flags and the socket path in the
    // settings and the callback in the persistent part, so those go afterwards.
    man_connection_close(man);
    man_settings_close(&man->settings);
    man_persist_close(&man->persist);
    free(man);
}

void management_set_callback(struct management *man, const struct management_callback *cb)
{
    if (!man || !cb)
        return;
    // Having a callback means that a main loop now drives management_io, so queued output is no
    // longer written on the spot.
    man->persist.standalone_disabled = true;
    man->persist.callback = *cb;
}

void management_clear_callback(struct management *man)
{
    if (!man)
        return;
    man->persist.standalone_disabled = false;
    // Forgets an earlier release, so that the next management_hold waits again if the hold flag is
    // on.
    man->persist.hold_release = false;
    man->persist.callback = management_callback{};
    // Whatever the main loop left in the queue is written now, as that loop no longer does it.
    man_output_list_push_finalize(man);
}

bool management_query_user_pass_enabled(const struct management *man)
{
    return man && (man->settings.flags & MGMT_QUERY_PASSWORDS);
}

bool management_enable_pf(const struct management *man)
{
    return man && (man->settings.flags & MGMT_CLIENT_PF);
}

bool management_enable_def_auth(const struct management *man)
{
    return man && (man->settings.flags & MGMT_CLIENT_AUTH);
}

void management_post_tunnel_open(struct management *man, in_addr_t tun_local_ip)
{
    if (!man || !man->settings.management_over_tunnel || man->connection.state != MGMT_CONN_NONE)
        return;
    // The address comes in host byte order. The state check above makes a repeated call harmless
    // while the interface is running.
    man->settings.local.sa.sin_addr.s_addr = htonl(tun_local_ip);
    man_connection_init(man);
}

void management_pre_tunnel_close(struct management *man)
{
    // Only the connection ends; settings and histories stay for the next
    // management_post_tunnel_open.
    if (man && man->settings.management_over_tunnel)
        man_connection_close(man);
}

// ====================================================================== standalone waits

static bool man_standalone_ok(const struct management *man)
{
    // False when the interface runs over the tunnel or has no connection. Then holds are skipped,
    // management_query_user_pass gives up at once and timed pauses become a plain sleep.
    return !man->settings.management_over_tunnel && man->connection.state != MGMT_CONN_NONE;
}

static bool man_check_for_signals(volatile int *signal_received)
{
    if (!signal_received)
        return false;
    get_signal(signal_received);
    return *signal_received != 0;
}

// Waits until the interface's descriptor is ready and returns a value above zero. A pending signal
// or an unusable interface gives -1. A reached expire time gives 0 and stores SIGINT in the
// caller's variable as a stop mark; an expire of 0 means no limit.
static int man_block(struct management *man, volatile int *signal_received, time_t expire)
{
    int status = -1;
    if (!man_standalone_ok(man))
        return status;
    for (;;) {
        // The set is rebuilt on every turn, because the state, and with it the descriptor and
        // direction, may have changed since the last one.
        event_reset(man->connection.es);
        management_socket_set(man, man->connection.es, nullptr, nullptr);
        // Waking at least once a second lets signals and the expire time be noticed even when the
        // socket stays quiet. It is set again on each turn, as a wait may change it.
        struct timeval tv = {1, 0};
        if (man_check_for_signals(signal_received)) {
            status = -1;
            break;
        }
        // Looked at before each wait, not only after one that timed out: a
        // socket that keeps waking the waits (a resting listener's timer)
        // must not stretch a pause past its end.
        if (expire && now >= expire) {
            status = 0;
            if (signal_received)
                *signal_received = SIGINT;
            break;
        }
        struct event_set_return esr;
        status = event_wait(man->connection.es, &tv, &esr, 1);
        update_time();
        if (man_check_for_signals(signal_received)) {
            status = -1;
            break;
        }
        if (status > 0)
            break;
    }
    return status;
}

// Waits once and does at most one step of I/O. Callers loop around it and test their own
// condition, such as an answered query, after each step.
static int man_standalone_event_loop(struct management *man, volatile int *signal_received, time_t expire)
{
    const int status = man_block(man, signal_received, expire);
    if (status > 0)
        management_io(man);
    return status;
}

static void man_output_standalone(struct management *man, volatile int *signal_received)
{
    // One writer at a time: a line logged while the queue is written (by the
    // log hook, say) joins the queue and leaves in this same loop.
    static bool writing = false;
    if (writing)
        return;
    writing = true;
    // Writes a piece and waits for room until the queue is empty, the connection ends or a signal
    // comes. A client that does not read therefore blocks the caller here.
    while (man_standalone_ok(man) && man->connection.state == MGMT_CONN_WRITING) {
        man_write(man);
        if (man->connection.state != MGMT_CONN_WRITING)
            break;
        if (man_block(man, signal_received, 0) < 0)
            break;
    }
    writing = false;
}

static void man_wait_for_client_connection(struct management *man, volatile int *signal_received, time_t expire,
                                           unsigned int flags)
{
    ASSERT(man_standalone_ok(man));
    // Only a listener has anything to wait for. With a client already connected, or when connected
    // out, the caller goes straight on.
    if (man->connection.state != MGMT_CONN_LISTENING)
        return;
    if (flags & MGMT_WAIT_PASSWORD)
        msg(LOGF_MGMT_INFO, "Need password(s) from management interface, waiting...");
    if (flags & MGMT_WAIT_HOLD)
        msg(LOGF_MGMT_INFO, "Need hold release from management interface, waiting...");
    // Stays until a client is connected and has passed the password check. If that client leaves
    // before, the state is listening again and the wait goes on.
    do {
        man_standalone_event_loop(man, signal_received, expire);
        if (signal_received && *signal_received)
            break;
    } while (man->connection.state == MGMT_CONN_LISTENING || man_password_needed(man));
}

void management_event_loop_n_seconds(struct management *man, int sec)
{
    // Without a usable interface the pause is still kept, just without serving anyone.
    if (!man || !man_standalone_ok(man)) {
        if (sec > 0)
            sleep((unsigned int)sec);
        return;
    }
    volatile int signal_received = 0;
    // The previous setting is restored on return, since this can be called while the main loop
    // owns the output. In between, replies must be written directly.
    const bool standalone_disabled_save = man->persist.standalone_disabled;
    man->persist.standalone_disabled = false;
    update_time();
    // With sec = 5 at time 1000 the end is 1005. With sec = 0 there is no end time, and the loop
    // below makes a single pass.
    const time_t expire = sec ? now + sec : 0;
    man_wait_for_client_connection(man, &signal_received, expire, 0);
    if (!signal_received) {
        // The end of the pause arrives as the SIGINT that man_block stores in the local variable.
        // It serves only to leave the loops and is not raised as a signal.
        do {
            man_standalone_event_loop(man, &signal_received, expire);
            if (!signal_received)
                man_check_for_signals(&signal_received);
        } while (expire && !signal_received);
    }
    man->persist.standalone_disabled = standalone_disabled_save;
}

// Asks the management client for credentials, a confirmation or a string and blocks until it
// answers or a signal arrives. On success the answer is copied to up and true is returned; on a
// signal up is left unchanged. For confirmations and strings, up->username carries the message
// text on entry.
bool management_query_user_pass(struct management *man, struct user_pass *up, const char *type,
                                unsigned int flags)
{
    if (!man || !up || !type || !man_standalone_ok(man))
        return false;
    volatile int signal_received = 0;
    const bool standalone_disabled_save = man->persist.standalone_disabled;
    bool ret = false;
    man->persist.standalone_disabled = false;
    man->persist.special_state_msg = nullptr;
    // An answer left from an earlier query would end the wait below at once.
    secure_zero(&man->connection.up_query, sizeof(man->connection.up_query));

    int mode = MGMT_QUERY_MODE_USER_PASS;
    const char *prefix = "PASSWORD";
    const char *alert_type = "username/password";
    if (flags & UP_NEED_OK) {
        mode = MGMT_QUERY_MODE_NEED_OK, prefix = "NEED-OK", alert_type = "confirmation";
    } else if (flags & UP_NEED_STR) {
        mode = MGMT_QUERY_MODE_NEED_STR, prefix = "NEED-STR", alert_type = "string";
    } else if (flags & UP_PASSWORD_ONLY) {
        mode = MGMT_QUERY_MODE_PASSWORD, alert_type = "password";
    }
    // The notice is cut at 127 characters.
    struct gc_arena gc = gc_new();
    struct buffer alert = alloc_buf_gc(128, &gc);
    buf_printf(&alert, ">%s:Need '%s' %s", prefix, type, alert_type);
    if (flags & (UP_NEED_OK | UP_NEED_STR))
        buf_printf(&alert, " MSG:%s", up->username);
    const char *line = BSTR(&alert);

    man_wait_for_client_connection(man, &signal_received, 0, MGMT_WAIT_PASSWORD);
    if (!signal_received) {
        // man_welcome repeats this line, so a client that connects in the middle of the query
        // learns what is wanted. The text lives in the local arena and the pointer must be cleared
        // before that is freed.
        man->persist.special_state_msg = line;
        msg_reply("%s", line);
        // From here until it is reset below, the username, password, needok and needstr commands
        // are accepted, each only in its own mode and for this type. The type string is borrowed
        // from the caller.
        man->connection.up_query_mode = mode;
        man->connection.up_query_type = type;
        ret = true;
        // The flag is set by man_up_finalize when a command has completed the answer.
        while (!man->connection.up_query.defined) {
            man_standalone_event_loop(man, &signal_received, 0);
            if (man_check_for_signals(&signal_received)) {
                ret = false;
                break;
            }
        }
    }
    // Reset on success and failure alike, so that a late answer is refused and no pointer to the
    // caller's type string stays behind.
    man->connection.up_query_mode = MGMT_QUERY_MODE_NONE;
    man->connection.up_query_type = nullptr;
    man->persist.standalone_disabled = standalone_disabled_save;
    man->persist.special_state_msg = nullptr;

    struct user_pass *q = &man->connection.up_query;
    if (!strcmp(q->password, BLANK_PASSWORD))
        q->password[0] = 0;
    // The caller's nocache setting is carried over, because q was zeroed and knows nothing of it.
    if (ret) {
        q->nocache = up->nocache;
        up->defined = q->defined;
        up->nocache = q->nocache;
        strncpynt(up->username, q->username, sizeof(up->username));
        strncpynt(up->password, q->password, sizeof(up->password));
    }
    // The answer now lives only with the caller; no copy of the secret is kept in the connection.
    secure_zero(q, sizeof(*q));
    gc_free(&gc);
    return ret;
}

bool management_would_hold(const struct management *man)
{
    // A release once given counts for later calls too, until management_clear_callback takes it
    // back.
    return man && (man->settings.flags & MGMT_HOLD) && !man->persist.hold_release && man_standalone_ok(man);
}

bool management_should_daemonize(const struct management *man)
{
    return management_would_hold(man) || (man && (man->settings.flags & MGMT_QUERY_PASSWORDS));
}

// Blocks until the client sends "hold release" or a signal arrives. True means that there was a
// hold, even if a signal ended it, so the caller has to look at the signal separately; false means
// that nothing was waited for.
bool management_hold(struct management *man)
{
    if (!management_would_hold(man))
        return false;
    volatile int signal_received = 0;
    const bool standalone_disabled_save = man->persist.standalone_disabled;
    man->persist.standalone_disabled = false;
    man->persist.special_state_msg = nullptr;
    // During the hold SIGHUP and SIGUSR1 from the client, or from its disconnect, are ignored, so
    // they cannot break the wait. SIGTERM still ends it. The flag is taken back below on the one
    // way out.
    man->settings.mansig |= MGMT_SIG_IGNORE_RESTART;
    man_wait_for_client_connection(man, &signal_received, 0, MGMT_WAIT_HOLD);
    if (!signal_received) {
        // Kept as the special state message as well, so that a client connecting later in the hold
        // is told of it by man_welcome.
        man->persist.special_state_msg = ">HOLD:Waiting for hold release";
        msg_reply("%s", man->persist.special_state_msg);
        while (!man->persist.hold_release) {
            man_standalone_event_loop(man, &signal_received, 0);
            if (man_check_for_signals(&signal_received))
                break;
        }
    }
    man->persist.standalone_disabled = standalone_disabled_save;
    man->persist.special_state_msg = nullptr;
    man->settings.mansig &= ~MGMT_SIG_IGNORE_RESTART;
    return true;
}

void management_auth_failure(struct management *man, const char *type, const char *reason)
{
    if (!man || !type)
        return;
    // Tells the client that the credentials of this type were refused. The reason is added in
    // brackets only if there is one.
    if (reason)
        msg_reply(">PASSWORD:Verification Failed: '%s' ['%s']", type, reason);
    else
        msg_reply(">PASSWORD:Verification Failed: '%s'", type);
}

void management_http_proxy_fallback_notify(struct management *man, const char *type, const char *remote_ip_hint)
{
    if (!man || !type)
        return;
    if (remote_ip_hint)
        msg_reply(">PROXY:%s,%s", type, remote_ip_hint);
    else
        msg_reply(">PROXY:%s", type);
}
