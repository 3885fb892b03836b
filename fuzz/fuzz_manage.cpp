// The management interface as a client sees it over its unix-domain socket:
// any bytes, in two writes, against a listener without a password and one that
// asks for "fuzzpass" first. Every command, the client-auth and client-pf
// blocks, the histories and the replies run either against a server-mode
// callback table or with no table at all, as in the phases where the interface
// waits on its own (a plain pause, a credential query, the start-up hold) and
// writes every reply at once. The real-time log may be on, with the
// interface's own lines logged, and the client may hang up after the first
// write, so that replies meet a closed socket. After the client has gone, the
// listener must be listening again. A run leaves no global setting
// (verbosity, mute, signal, auth-retry) to the next.
//
// Input: byte 0 holds the listener (bit 0), the phase (bits 1-2), the
// real-time log (bit 3), the hang-up (bit 4) and the kind of credential query
// (bits 5-6); byte 1 where the body is cut in two (0: one write); the body.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "config/options.h"
#include "core/buffer.h"
#include "core/error.h"
#include "core/status.h"
#include "core/user_pass.h"
#include "engine/sig.h"
#include "fuzz_common.h"
#include "manage/manage.h"

namespace {

// A server-mode table whose answers depend only on their arguments.
void cb_status(void *, int version, struct status_output *so) { status_printf(so, "TITLE,fuzz,%d", version); }
void cb_show_net(void *, int msglevel) { msg((unsigned int)msglevel, "net: nothing here"); }
int cb_kill_by_cn(void *, const char *cn) { return cn[0] == 'a' ? 1 : 0; }
int cb_kill_by_addr(void *, in_addr_t addr, int port) { return (addr ^ (in_addr_t)port) & 1 ? 2 : 0; }
void cb_delete_event(void *, int) {}
int cb_n_clients(void *) { return 3; }
bool cb_kill_by_cid(void *, unsigned long cid) { return cid & 1; }
bool cb_client_auth(void *, unsigned long cid, unsigned int kid, bool, const char *, const char *,
                    struct buffer_list *cc_config)
{
    // The table owns the block it is handed, as the server's does.
    if (cc_config)
        buffer_list_free(cc_config);
    return (cid ^ kid) & 1;
}
char *cb_get_peer_info(void *, unsigned long) { return nullptr; }
bool cb_client_pf(void *, unsigned long cid, struct buffer_list *pf_config)
{
    if (pf_config)
        buffer_list_free(pf_config);
    return cid & 1;
}
bool cb_proxy_fallback(void *, const char *server, const char *, const char *) { return server != nullptr; }

struct listener {
    struct management *man = nullptr;
    std::string path;
    struct management_callback cb{};
};

listener plain, guarded;
std::string dir;

void open_listener(listener *l, const char *name, const char *pass_file)
{
    l->path = dir + "/" + name;
    l->man = management_init();
    management = l->man;
    if (!management_open(l->man, l->path.c_str(), 0, pass_file, nullptr, nullptr, 100, 100, 100, nullptr, 0,
                         MGMT_UNIX_SOCKET | MGMT_CLIENT_AUTH | MGMT_CLIENT_PF))
        abort();
    struct management_callback &cb = l->cb;
    cb.arg = nullptr;
    cb.flags = MGMT_CB_SERVER;
    cb.status = cb_status;
    cb.show_net = cb_show_net;
    cb.kill_by_cn = cb_kill_by_cn;
    cb.kill_by_addr = cb_kill_by_addr;
    cb.delete_event = cb_delete_event;
    cb.n_clients = cb_n_clients;
    cb.kill_by_cid = cb_kill_by_cid;
    cb.client_auth = cb_client_auth;
    cb.get_peer_info = cb_get_peer_info;
    cb.client_pf = cb_client_pf;
    cb.http_proxy_fallback_cmd = cb_proxy_fallback;
    management_set_callback(l->man, &cb);
    // Something in every history.
    management_set_state(l->man, MGMT_STATE_CONNECTED, "SUCCESS", 0x0a080001, 0x0a000002);
    management_echo(l->man, "fuzz echo line", false);
    msg(LOGF_INFO, "fuzz log line");
}

void init()
{
    fuzz::init();
    dir = fuzz::scratch_dir("manage");
    const std::string pw = dir + "/pw";
    fuzz::write_private_file(pw, "fuzzpass\n");
    open_listener(&plain, "plain.sock", nullptr);
    open_listener(&guarded, "guarded.sock", pw.c_str());
    unlink(pw.c_str());
}

bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// The client's reading side: takes and drops whatever the interface writes,
// so that a write without a table, which waits until the client has taken it,
// never waits for the harness.
struct reader {
    int fd;
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit reader(int fd_)
        : fd(fd_), thread([this] {
              char buf[8192];
              while (!stop) {
                  struct pollfd p = {fd, POLLIN, 0};
                  if (poll(&p, 1, 5) > 0 && recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 0)
                      break;
              }
          })
    {
    }
    void finish()
    {
        stop = true;
        thread.join();
    }
};

enum { PHASE_TABLE, PHASE_PAUSE, PHASE_QUERY, PHASE_HOLD };

// The state the waiting functions set up before they serve the socket on their
// own; set before the accept, so that the greeting carries the notice again.
void enter_phase(listener *l, int phase, int query_kind)
{
    struct management *man = l->man;
    if (phase == PHASE_TABLE)
        return;
    management_clear_callback(man);
    static const struct {
        int mode;
        const char *line;
    } queries[] = {
        {MGMT_QUERY_MODE_USER_PASS, ">PASSWORD:Need 'Auth' username/password"},
        {MGMT_QUERY_MODE_PASSWORD, ">PASSWORD:Need 'Auth' password"},
        {MGMT_QUERY_MODE_NEED_OK, ">NEED-OK:Need 'Auth' confirmation MSG:fuzz"},
        {MGMT_QUERY_MODE_NEED_STR, ">NEED-STR:Need 'Auth' string MSG:fuzz"},
    };
    if (phase == PHASE_QUERY) {
        man->persist.special_state_msg = queries[query_kind].line;
        man->connection.up_query_mode = queries[query_kind].mode;
        man->connection.up_query_type = "Auth";
        memset(&man->connection.up_query, 0, sizeof(man->connection.up_query));
    } else if (phase == PHASE_HOLD) {
        man->persist.special_state_msg = ">HOLD:Waiting for hold release";
        man->settings.mansig |= MGMT_SIG_IGNORE_RESTART;
    }
}

// What a waiting function does once its answer, or a signal, has come; the
// client's further lines are then served without a notice waiting.
void settle_phase(struct management *man, int phase)
{
    const bool signalled = siginfo_static.signal_received != 0;
    if (phase == PHASE_QUERY && (man->connection.up_query.defined || signalled) &&
        man->connection.up_query_type) {
        man->persist.special_state_msg = nullptr;
        man->connection.up_query_mode = MGMT_QUERY_MODE_NONE;
        man->connection.up_query_type = nullptr;
        memset(&man->connection.up_query, 0, sizeof(man->connection.up_query));
    } else if (phase == PHASE_HOLD && (man->persist.hold_release || signalled) && man->persist.special_state_msg) {
        man->persist.special_state_msg = nullptr;
        man->settings.mansig &= ~MGMT_SIG_IGNORE_RESTART;
    }
}

// The waiting function's own ending, answered or not, and the table back.
void leave_phase(listener *l, int phase)
{
    struct management *man = l->man;
    if (phase == PHASE_TABLE)
        return;
    man->persist.special_state_msg = nullptr;
    man->settings.mansig &= ~MGMT_SIG_IGNORE_RESTART;
    man->connection.up_query_mode = MGMT_QUERY_MODE_NONE;
    man->connection.up_query_type = nullptr;
    memset(&man->connection.up_query, 0, sizeof(man->connection.up_query));
    management_set_callback(man, &l->cb);
}

// Serves the listener until it waits for more input, the client is gone, or
// the step budget is spent.
void pump(struct management *man, int phase)
{
    for (int i = 0; i < 20000; ++i) {
        const int st = man->connection.state;
        if (st == MGMT_CONN_WRITING || (st == MGMT_CONN_READING && readable(man->connection.sd_cli)))
            management_io(man);
        else
            break;
        settle_phase(man, phase);
    }
}

// Inputs that only ask for a flood of output are the interface working as
// specified ("test N" writes N lines); they are left out, not the other lines.
bool floods(const uint8_t *data, size_t size)
{
    std::string line;
    for (size_t i = 0; i <= size; ++i) {
        const uint8_t c = i < size ? data[i] : '\n';
        if (c != '\n') {
            if (c >= 0x20 && c <= 0x7e)
                line += (char)c;
            continue;
        }
        struct gc_arena gc = gc_new();
        char *p[17] = {};  // as many words as the interface reads
        parse_line(line.c_str(), p, 16, "fuzz", 0, LOGF_DEBUG9, &gc);
        // Read as the interface reads it: a number too wide for an int counts as the largest.
        const bool flood = p[0] && !strcmp(p[0], "test") && p[1] && strtol(p[1], nullptr, 10) > 200;
        gc_free(&gc);
        if (flood)
            return true;
        line.clear();
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        init();
        ready = true;
    }
    if (size < 2 || size > 8192 || floods(data + 2, size - 2))
        return 0;
    listener *l = (data[0] & 1) ? &guarded : &plain;
    const int phase = (data[0] >> 1) & 3;
    const bool realtime_log = data[0] & 0x08;
    const bool hang_up = data[0] & 0x10;
    const int query_kind = (data[0] >> 5) & 3;
    struct management *man = l->man;
    management = man;
    msg_set_virtual_output(&man->persist.vout);  // this object's hook sees the log
    if (man->connection.state != MGMT_CONN_LISTENING)
        __builtin_trap();
    if (realtime_log)
        set_debug_level(4, 0);  // the interface's own lines, the command echo among them
    enter_phase(l, phase, query_kind);

    const int cfd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, l->path.c_str(), sizeof(sa.sun_path) - 1);
    if (cfd < 0 || connect(cfd, (struct sockaddr *)&sa, sizeof(sa)) != 0)
        abort();
    reader r(cfd);
    management_io(man);  // the accept
    if (!management_connected(man))
        __builtin_trap();
    man->connection.log_realtime = realtime_log;
    pump(man, phase);

    // Sent in pieces the fuzzer chooses, so lines and blocks split across reads;
    // a client that hangs up does so right after the first.
    const size_t body_len = size - 2;
    const size_t cut = data[1] ? body_len * data[1] / 256 : body_len;
    const uint8_t *body = data + 2;
    const size_t parts[2] = {cut, body_len - cut};
    for (int i = 0; i < 2; ++i) {
        const size_t n = parts[i];
        if (n && man->connection.state != MGMT_CONN_LISTENING) {
            if (send(cfd, body, n, MSG_NOSIGNAL | MSG_DONTWAIT) != (ssize_t)n)
                abort();
            if (hang_up)
                break;
            pump(man, phase);
        }
        body += n;
    }

    r.finish();
    close(cfd);
    // What is left of the input is read, its replies meet the closed socket,
    // and the hang-up ends the connection.
    for (int i = 0; i < 20000 && man->connection.state != MGMT_CONN_LISTENING; ++i) {
        management_io(man);
        settle_phase(man, phase);
    }
    if (man->connection.state != MGMT_CONN_LISTENING)
        __builtin_trap();
    leave_phase(l, phase);

    // What commands may change for the whole process.
    set_debug_level(1, 0);
    set_mute_cutoff(0);
    signal_reset(&siginfo_static);
    auth_retry_set(LOGF_DEBUG9, "none");
    man->persist.hold_release = false;
    return 0;
}
