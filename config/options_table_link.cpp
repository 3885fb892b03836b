// Directive rows: the rest of the device, connection, process and socket
// groups (the first rows of these groups are in options_table.cpp).
#include "config/options_table.h"

#include <iterator>

#include "core/error.h"
#include "core/mtu.h"
#include "engine/shaper.h"
#include "net/proxy.h"

// ---------------------------------------------------------------------------
// Device and MTU

static void opt_lladdr(struct option_call *c)
{
    // The word itself is stored, not a copy, so p[1] must outlive this call. A refused word leaves
    // an earlier lladdr in place.
    if (mac_addr_safe(c->p[1]))
        c->options->lladdr = c->p[1];
    else
        msg(c->msglevel, "lladdr parm '%s' must be a MAC address", c->p[1]);
}
static void opt_mtu_disc(struct option_call *c)
{
    // No path-MTU discovery control here: this ends the program.
    c->options->mtu_discover_type = translate_mtu_discover_type_name(c->p[1]);
}
static void opt_txqueuelen(struct option_call *c)
{
    msg(c->msglevel, "--txqueuelen not supported on this OS");
}

// ---------------------------------------------------------------------------
// Proxies

static void opt_auto_proxy(struct option_call *c)
{
    char *error = nullptr;
    // The result is kept in the options record, so it is allocated from the record's own arena;
    // c->gc is freed when the directive returns and would leave a dangling pointer.
    c->options->auto_proxy_info = get_proxy_settings(&error, &c->options->gc);
    if (error)
        msg(LOGF_WARN, "PROXY: %s", error);
}
static void opt_show_proxy_settings(struct option_call *c)
{
    char *error = nullptr;
    // Here the result is only printed, so the directive's scratch arena is enough.
    const struct auto_proxy_info *api = get_proxy_settings(&error, c->gc);
    if (api) {
        msg(LOGF_INFO | LOGF_NOTIMESTAMP, "HTTP Server: %s", np(api->http.server));
        msg(LOGF_INFO | LOGF_NOTIMESTAMP, "HTTP Port: %d", api->http.port);
        msg(LOGF_INFO | LOGF_NOTIMESTAMP, "SOCKS Server: %s", np(api->socks.server));
        msg(LOGF_INFO | LOGF_NOTIMESTAMP, "SOCKS Port: %d", api->socks.port);
    }
    if (error)
        msg(c->msglevel, "Proxy error: %s", error);
    // This directive is a query: the program ends here, so no later configuration line is handled.
    corvane_exit(0);
}

// ---------------------------------------------------------------------------
// Process, scripts and logging

static void opt_ipchange(struct option_call *c)
{
    // Must run before the assignment below, because the warning about a repeated script looks at
    // the old value of the member.
    if (!option_script(c, &c->options->ipchange, "ipchange"))
        return;
    // Commas stand for spaces in the command, so "cmd,a,b" is stored as "cmd a b". The new text
    // lives in the record's arena because the record keeps it.
    c->options->ipchange = string_substitute(c->p[1], ',', ' ', &c->options->gc);
}
static void opt_gremlin(struct option_call *c)
{
    c->options->gremlin = positive_atoi(c->p[1]);
}
static void opt_syslog(struct option_call *c)
{
    // The row requires no parameter, so p[1] may be null and is passed on as it is.
    open_syslog(c->p[1], false);
}
static void opt_errors_to_stderr(struct option_call *)
{
    errors_to_stderr();
}
static void opt_status_version(struct option_call *c)
{
    const int v = atoi(c->p[1]);
    // atoi gives 0 for a word that does not start with a number, so such a word is refused here
    // too. The return keeps the old version whenever msg comes back.
    if (v < 1 || v > 3) {
        msg(c->msglevel, "--status-version must be 1 to 3");
        return;
    }
    c->options->status_file_version = v;
}

// ---------------------------------------------------------------------------
// Socket and timers

static void opt_rcvbuf(struct option_call *c)
{
    c->options->rcvbuf = positive_atoi(c->p[1]);
}
static void opt_sndbuf(struct option_call *c)
{
    c->options->sndbuf = positive_atoi(c->p[1]);
}
static void opt_socket_flags(struct option_call *c)
{
    // Flags are added to those already set. An unknown word is reported and the loop goes on, so
    // the words after it still count; opt_redirect, by contrast, stops at the first one.
    for (int j = 1; j < OPTION_PARM_LIMIT && c->p[j]; ++j) {
        if (!strcmp(c->p[j], "TCP_NODELAY"))
            c->options->sockflags |= SOCKF_TCP_NODELAY;
        else
            msg(c->msglevel, "unknown socket flag: %s", c->p[j]);
    }
}
static void opt_shaper(struct option_call *c)
{
    const int rate = atoi(c->p[1]);
    // Both limits are themselves allowed. A refused rate leaves the earlier one standing.
    if (rate < SHAPER_MIN || rate > SHAPER_MAX) {
        msg(c->msglevel, "Bad shaper value, must be between %d and %d", SHAPER_MIN, SHAPER_MAX);
        return;
    }
    c->options->shaper = rate;
}
static void opt_keepalive(struct option_call *c)
{
    // Stored as given; the expansion after parsing judges the values.
    c->options->keepalive_ping = atoi(c->p[1]);
    c->options->keepalive_timeout = atoi(c->p[2]);
}

// The second column is what lets handlers read p[1] or p[2] without a null check: raise or lower
// it only together with the handler. Rows with 0 need a handler that copes with a null p[1].
static const struct option_row rows_link[] = {
    {"lladdr", 1, PERMIT_IFCONFIG, opt_lladdr},
    {"mtu-disc", 1, PERMIT_MTU, opt_mtu_disc},
    {"txqueuelen", 1, PERMIT_GENERAL, opt_txqueuelen},
    {"auto-proxy", 0, PERMIT_GENERAL, opt_auto_proxy},
    {"show-proxy-settings", 0, PERMIT_GENERAL, opt_show_proxy_settings},
    {"ipchange", 1, PERMIT_SCRIPT, opt_ipchange},
    {"gremlin", 1, PERMIT_GENERAL, opt_gremlin},
    {"syslog", 0, PERMIT_GENERAL, opt_syslog},
    {"errors-to-stderr", 0, PERMIT_LOG_LEVEL, opt_errors_to_stderr},
    {"status-version", 1, PERMIT_GENERAL, opt_status_version},
    {"rcvbuf", 1, PERMIT_SOCKET_BUFFERS, opt_rcvbuf},
    {"sndbuf", 1, PERMIT_SOCKET_BUFFERS, opt_sndbuf},
    {"socket-flags", 0, PERMIT_SOCKET_FLAGS, opt_socket_flags},
    {"shaper", 1, PERMIT_SHAPER, opt_shaper},
    {"keepalive", 2, PERMIT_GENERAL, opt_keepalive},
};

// A const object at namespace scope is private to its file in C++; the extern declaration in the
// included header is what makes this one visible to option_tables. std::size keeps the count in
// step with the rows.
const struct option_table option_table_link = {rows_link, std::size(rows_link)};
