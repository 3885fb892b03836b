// The management interface as a client sees it over its unix-domain socket:
// any bytes, in one write, against a listener without a password and one that
// asks for "fuzzpass" first. Every command, the client-auth and client-pf
// blocks, the histories and the replies run against a server-mode callback
// table; after the client hangs up, the listener must be listening again. A
// run leaves no global setting (verbosity, mute, signal, auth-retry) to the next.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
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
    struct management_callback cb{};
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

void drain(int fd)
{
    char buf[8192];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Serves the listener until it waits for more input, the client is gone, or
// the step budget is spent.
void pump(struct management *man, int cfd)
{
    for (int i = 0; i < 20000; ++i) {
        drain(cfd);
        const int st = man->connection.state;
        if (st == MGMT_CONN_WRITING)
            management_io(man);
        else if (st == MGMT_CONN_READING && readable(man->connection.sd_cli))
            management_io(man);
        else
            break;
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
        const bool flood = p[0] && !strcmp(p[0], "test") && p[1] && atoi(p[1]) > 200;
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
    if (size < 1 || size > 8192 || floods(data + 1, size - 1))
        return 0;
    listener *l = (data[0] & 1) ? &guarded : &plain;
    struct management *man = l->man;
    management = man;
    if (man->connection.state != MGMT_CONN_LISTENING)
        __builtin_trap();

    const int cfd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, l->path.c_str(), sizeof(sa.sun_path) - 1);
    if (cfd < 0 || connect(cfd, (struct sockaddr *)&sa, sizeof(sa)) != 0)
        abort();
    management_io(man);  // the accept
    if (!management_connected(man))
        __builtin_trap();
    pump(man, cfd);

    // Sent in pieces the fuzzer chooses, so lines and blocks split across reads.
    const size_t cut = data[0] >> 1 ? (size - 1) * (data[0] >> 1) / 128 : size - 1;
    const uint8_t *body = data + 1;
    const size_t parts[2] = {cut, size - 1 - cut};
    for (const size_t n : parts) {
        if (n && man->connection.state != MGMT_CONN_LISTENING) {
            if (send(cfd, body, n, MSG_NOSIGNAL | MSG_DONTWAIT) != (ssize_t)n)
                abort();
            pump(man, cfd);
        }
        body += n;
    }

    close(cfd);
    for (int i = 0; i < 100 && man->connection.state != MGMT_CONN_LISTENING; ++i)
        management_io(man);  // the hang-up (or a write to it) ends the connection
    if (man->connection.state != MGMT_CONN_LISTENING)
        __builtin_trap();

    // What commands may change for the whole process.
    set_debug_level(1, 0);
    set_mute_cutoff(0);
    signal_reset(&siginfo_static);
    auth_retry_set(LOGF_DEBUG9, "none");
    man->persist.hold_release = false;
    return 0;
}
