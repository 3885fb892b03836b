// The directive table: one group of rows per family of directives, joined in
// dispatch order. Each handler validates first and stores last, so a directive
// refused at a non-fatal level leaves the earlier values in place.
#include "config/options_table.h"

#include <csignal>
#include <iterator>

#include "core/error.h"
#include "core/misc.h"
#include "core/env_set.h"
#include "core/plugin.h"
#include "manage/manage.h"
#include "net/route.h"

// Turns parsed directives into settings: each row ties a directive name to a parameter count, a
// permission mask and a handler that reads one option_call. Handlers write to the options record
// in that call, and a few also act on the running process at once, by opening syslog, redirecting
// output or changing directory. Directives can therefore depend on their order in the
// configuration. opt_config and opt_connection feed further text back to the parser, and the mask
// they pass on decides what that text may contain. Connection settings land in the record's ce,
// which is either the top-level one or the private copy a connection block works on.
#define ROWS(name) {name, std::size(name)}

// Either bit is enough, so a row with this mask serves both at top level and inside a connection
// block, where opt_connection passes PERMIT_CONNECTION alone.
static const unsigned GC = PERMIT_GENERAL | PERMIT_CONNECTION;

// ---------------------------------------------------------------------------
// General, management

static void opt_help(struct option_call *)
{
    usage();
}

static void opt_version(struct option_call *)
{
    usage_version();
}

static void opt_config(struct option_call *c)
{
    // Only the first configuration named is recorded. A config directive met inside that file is
    // still read below, but leaves the recorded name alone.
    if (!c->options->config)
        c->options->config = c->p[1];
    // The nested file is read into the same record, with the caller's message level and permission
    // mask, so including a file grants it nothing the including text did not have.
    read_config_file(c->options, c->p[1], c->level, c->file, c->line, c->msglevel,
                     c->permission_mask, c->option_types_found, c->es);
}

static void opt_echo(struct option_call *c)
{
    // The parameters share one buffer of 16 bytes per possible parameter. One long word is
    // therefore fine as long as the joined text fits.
    struct buffer string = alloc_buf_gc(OPTION_PARM_LIMIT * 16, c->gc);
    bool good = true;
    // Rebuilds the line with single spaces between the words, so "echo a b c" yields "a b c". The
    // leading space is added from the second word on.
    for (int j = 1; j < OPTION_PARM_LIMIT && c->p[j]; ++j) {
        if (j > 1)
            good &= buf_printf(&string, " ");
        good &= buf_printf(&string, "%s", c->p[j]);
    }
    // One failed append is enough to drop the whole text: neither the log nor the management
    // interface gets a truncated version, and only the warning appears.
    if (good) {
        msg(LOGF_INFO, "%s:%s", c->pull_mode ? "ECHO-PULL" : "ECHO", BSTR(&string));
        if (management)
            management_echo(management, BSTR(&string), c->pull_mode);
    } else
        msg(LOGF_WARN, "echo/parameter option overflow");
}

static void opt_management(struct option_call *c)
{
    struct options *o = c->options;
    // Kept in a local until the port has passed its check, so a refused directive does not leave
    // the record flagged.
    unsigned flags = 0;
    int port;
    if (!strcmp(c->p[2], "unix")) {
        flags = MGMT_UNIX_SOCKET;
        port = 0;
    } else {
        port = atoi(c->p[2]);
        if (!legal_ipv4_port(port)) {
            msg(c->msglevel, "port number associated with --management directive is out of range");
            return;
        }
    }
    // Flags are added with OR because the other management directives share this word, and a plain
    // assignment would drop what they set earlier.
    o->management_flags |= flags;
    o->management_addr = c->p[1];
    o->management_port = port;
    // The password file is optional, and leaving it out keeps one given by an earlier management
    // directive.
    if (c->p[3])
        o->management_user_pass = c->p[3];
}

static void opt_mgmt_client_user(struct option_call *c)
{
    c->options->management_client_user = c->p[1];
}
static void opt_mgmt_client_group(struct option_call *c)
{
    c->options->management_client_group = c->p[1];
}

// One instance is made for each mask used in the table, so a new pure flag directive needs a row
// and no new function. Bits are only added here, never cleared.
template <unsigned F> static void opt_mgmt_flag(struct option_call *c)
{
    c->options->management_flags |= F;
}

// The parameter is optional, as the row asks for none. Without it a null pointer is stored, which
// also replaces a file name given earlier.
static void opt_mgmt_client(struct option_call *c)
{
    c->options->management_flags |= MGMT_CONNECT_OUT;
    c->options->management_write_peer_info_file = c->p[1];
}

static void opt_mgmt_log_cache(struct option_call *c)
{
    // atoi yields 0 for text that is not a number, so a word such as "abc" is refused by the same
    // test as a plain 0.
    const int n = atoi(c->p[1]);
    if (n < 1) {
        msg(c->msglevel, "--management-log-cache parameter is out of range");
        return;
    }
    c->options->management_log_history_cache = n;
}

// The list is created on the first plugin directive and extended by later ones. The add call
// receives the parameters from p[1] on, so the module name and its arguments travel together.
static void opt_plugin(struct option_call *c)
{
    struct options *o = c->options;
    if (!o->plugin_list)
        o->plugin_list = plugin_option_list_new(&o->gc);
    if (!plugin_option_list_add(o->plugin_list, &c->p[1], &o->gc))
        msg(c->msglevel, "plugin add failed: %s", c->p[1]);
}

static void opt_mode(struct option_call *c)
{
    if (!strcmp(c->p[1], "p2p"))
        c->options->mode = RUN_MODE_P2P;
    else if (!strcmp(c->p[1], "server"))
        c->options->mode = RUN_MODE_SERVER;
    else
        msg(c->msglevel, "Bad --mode parameter: %s", c->p[1]);
}

// The second column is the number of parameters a handler may read without a null test; anything
// beyond it has to be checked in the handler. Raising what a handler reads unchecked means raising
// this number too. "parameter" is a second name for "echo", and "management-client-pf" also
// switches on MGMT_CLIENT_AUTH.
static const struct option_row rows_general[] = {
    {"help", 0, PERMIT_GENERAL, opt_help},
    {"version", 0, PERMIT_GENERAL, opt_version},
    {"config", 1, PERMIT_CONFIG, opt_config},
    {"echo", 0, PERMIT_ECHO, opt_echo},
    {"parameter", 0, PERMIT_ECHO, opt_echo},
    {"management", 2, PERMIT_GENERAL, opt_management},
    {"management-client-user", 1, PERMIT_GENERAL, opt_mgmt_client_user},
    {"management-client-group", 1, PERMIT_GENERAL, opt_mgmt_client_group},
    {"management-query-passwords", 0, PERMIT_GENERAL, opt_mgmt_flag<MGMT_QUERY_PASSWORDS>},
    {"management-hold", 0, PERMIT_GENERAL, opt_mgmt_flag<MGMT_HOLD>},
    {"management-signal", 0, PERMIT_GENERAL, opt_mgmt_flag<MGMT_SIGNAL_ON_DISCONNECT>},
    {"management-forget-disconnect", 0, PERMIT_GENERAL, opt_mgmt_flag<MGMT_FORGET_ON_DISCONNECT>},
    {"management-client", 0, PERMIT_GENERAL, opt_mgmt_client},
    {"management-client-auth", 0, PERMIT_GENERAL, opt_mgmt_flag<MGMT_CLIENT_AUTH>},
    {"management-client-pf", 0, PERMIT_GENERAL, opt_mgmt_flag<MGMT_CLIENT_AUTH | MGMT_CLIENT_PF>},
    {"management-log-cache", 1, PERMIT_GENERAL, opt_mgmt_log_cache},
    {"plugin", 1, PERMIT_PLUGIN, opt_plugin},
    {"mode", 1, PERMIT_GENERAL, opt_mode},
};

// ---------------------------------------------------------------------------
// Device, interface and MTU

static void opt_dev(struct option_call *c)
{
    c->options->dev = c->p[1];
}
static void opt_dev_type(struct option_call *c)
{
    c->options->dev_type = c->p[1];
}
static void opt_dev_node(struct option_call *c)
{
    c->options->dev_node = c->p[1];
}
static void opt_topology(struct option_call *c)
{
    c->options->topology = parse_topology(c->p[1], c->msglevel);
}
static void opt_tun_ipv6(struct option_call *c)
{
    c->options->tun_ipv6 = 1;
}
// Both values must pass before either is stored, so a local address is never paired with the
// remote or netmask of a different directive. The allow_pull_fqdn setting is handed to the check,
// so it has to be set before this directive is handled to have an effect.
static void opt_ifconfig(struct option_call *c)
{
    const bool fqdn = c->options->allow_pull_fqdn;
    if (ip_or_dns_addr_safe(c->p[1], fqdn) && ip_or_dns_addr_safe(c->p[2], fqdn)) {
        c->options->ifconfig_local = c->p[1];
        c->options->ifconfig_remote_netmask = c->p[2];
    } else {
        msg(c->msglevel, "ifconfig parms '%s' and '%s' must be valid addresses", c->p[1], c->p[2]);
    }
}
static void opt_ifconfig_noexec(struct option_call *c)
{
    c->options->ifconfig_noexec = 1;
}
static void opt_ifconfig_nowarn(struct option_call *c)
{
    c->options->ifconfig_nowarn = 1;
}
// The companion _defined field records that a value was given explicitly, and has to be set
// together with the value. The two tun-mtu handlers below follow the same pattern, and the
// "udp-mtu" row shares this one.
static void opt_link_mtu(struct option_call *c)
{
    c->options->link_mtu = positive_atoi(c->p[1]);
    c->options->link_mtu_defined = 1;
}
static void opt_tun_mtu(struct option_call *c)
{
    c->options->tun_mtu = positive_atoi(c->p[1]);
    c->options->tun_mtu_defined = 1;
}
static void opt_tun_mtu_extra(struct option_call *c)
{
    c->options->tun_mtu_extra = positive_atoi(c->p[1]);
    c->options->tun_mtu_extra_defined = 1;
}
// Sets no option. The row exists so that the directive is answered with a pointer to its
// replacement, at the caller's message level.
static void opt_mtu_dynamic(struct option_call *c)
{
    msg(c->msglevel, "--mtu-dynamic has been replaced by --fragment");
}
static void opt_fragment(struct option_call *c)
{
    c->options->fragment = positive_atoi(c->p[1]);
}
static void opt_mtu_test(struct option_call *c)
{
    c->options->mtu_test = 1;
}

static const struct option_row rows_device[] = {
    {"dev", 1, PERMIT_GENERAL, opt_dev},
    {"dev-type", 1, PERMIT_GENERAL, opt_dev_type},
    {"dev-node", 1, PERMIT_GENERAL, opt_dev_node},
    {"topology", 1, PERMIT_IFCONFIG, opt_topology},
    {"tun-ipv6", 0, PERMIT_IFCONFIG, opt_tun_ipv6},
    {"ifconfig", 2, PERMIT_IFCONFIG, opt_ifconfig},
    {"ifconfig-noexec", 0, PERMIT_IFCONFIG, opt_ifconfig_noexec},
    {"ifconfig-nowarn", 0, PERMIT_IFCONFIG, opt_ifconfig_nowarn},
    {"link-mtu", 1, PERMIT_MTU, opt_link_mtu},
    {"udp-mtu", 1, PERMIT_MTU, opt_link_mtu},
    {"tun-mtu", 1, PERMIT_MTU, opt_tun_mtu},
    {"tun-mtu-extra", 1, PERMIT_MTU, opt_tun_mtu_extra},
    {"mtu-dynamic", 0, PERMIT_GENERAL, opt_mtu_dynamic},
    {"fragment", 1, PERMIT_MTU, opt_fragment},
    {"mtu-test", 0, PERMIT_GENERAL, opt_mtu_test},
};

// ---------------------------------------------------------------------------
// Connection profiles, remotes and proxies

static void opt_local(struct option_call *c)
{
    c->options->ce.local = c->p[1];
}
static void opt_remote_random(struct option_call *c)
{
    c->options->remote_random = 1;
}

// Parses the text of one block into a temporary options record and, if it names a remote, appends
// the resulting connection entry to the main record. Every exit after the temporary is set up goes
// through uninit_options.
static void opt_connection(struct option_call *c)
{
    struct options *options = c->options;
    // The row demands no parameters, so they are checked here. Anything but inline text with a
    // body is ignored without a message.
    if (!c->p[1] || strcmp(c->p[1], INLINE_FILE_TAG) || !c->p[2])
        return;
    struct options sub;
    init_options(&sub, true);
    // The block starts from the top-level connection settings as they stand now. A "proto" or
    // "port" line placed before the block is inherited, and one placed after it does not reach
    // this entry.
    sub.ce = options->ce;
    // The block works on its own copy of the proxy settings, so that what it
    // changes never reaches the top-level record or an earlier block.
    if (sub.ce.http_proxy_options) {
        struct http_proxy_options *copy;
        // Allocated from sub.gc so that a refused block releases the copy along with the temporary
        // record.
        ALLOC_OBJ_CLEAR_GC(copy, struct http_proxy_options, &sub.gc);
        *copy = *sub.ce.http_proxy_options;
        // The pointer is switched before the block is parsed, because the http-proxy handlers
        // write through it in place.
        sub.ce.http_proxy_options = copy;
    }
    // Passing PERMIT_CONNECTION alone limits the block to rows that carry that bit: "remote" or
    // "socks-proxy" qualify, while "dev" or "plugin" do not.
    read_config_string("[CONNECTION-OPTIONS]", &sub, c->p[2], c->msglevel, PERMIT_CONNECTION,
                       c->option_types_found, c->es);
    // A top-level remote goes to the remote list and not into ce, so a value found here comes from
    // a remote line within the block.
    if (!sub.ce.remote) {
        msg(c->msglevel, "Each 'connection' block must contain exactly one 'remote' directive");
        uninit_options(&sub);
        return;
    }
    // The entry is requested only once the block is known to be complete, so a refused block takes
    // no place in the connection list.
    struct connection_entry *e = alloc_connection_entry(options, c->msglevel);
    if (!e) {
        uninit_options(&sub);
        return;
    }
    *e = sub.ce;
    // The stored entry may still point at the proxy copy allocated from sub.gc. The transfer has
    // to come before uninit_options, or the entry would be left with dangling pointers.
    gc_transfer(&options->gc, &sub.gc);
    uninit_options(&sub);
}

static void opt_remote_ip_hint(struct option_call *c)
{
    c->options->remote_ip_hint = c->p[1];
}
// Proxy fallback works on connection entries, so it also requests the connection list form.
// http-proxy-override and proto-force set the same field.
static void opt_http_proxy_fallback(struct option_call *c)
{
    c->options->http_proxy_fallback = 1;
    c->options->force_connection_list = 1;
}
static void opt_http_proxy_override(struct option_call *c)
{
    c->options->http_proxy_override =
        parse_http_proxy_override(c->p[1], c->p[2], c->p[3], c->msglevel, &c->options->gc);
    // A null result means there is no override to apply, so the connection list is forced only
    // when parsing produced a record.
    if (c->options->http_proxy_override)
        c->options->force_connection_list = 1;
}

static void opt_remote(struct option_call *c)
{
    // -1 marks port and protocol as not given. "remote host" leaves both at -1, "remote host 1194"
    // fills in the port, and "remote host 1194 udp" fills in both.
    struct remote_entry re = {c->p[1], -1, -1};
    if (c->p[2]) {
        const int port = atoi(c->p[2]);
        if (!legal_ipv4_port(port)) {
            msg(c->msglevel, "remote: port number associated with host %s is out of range",
                c->p[1]);
            return;
        }
        re.remote_port = port;
        // The protocol is looked at only after a valid port, since parameters are positional and
        // the third cannot exist without the second.
        if (c->p[3]) {
            const int proto = ascii2proto(c->p[3]);
            if (proto < 0) {
                msg(c->msglevel, "remote: bad protocol associated with host %s: '%s'", c->p[1],
                    c->p[3]);
                return;
            }
            re.proto = proto;
        }
    }
    // At top level each remote is appended to a list, so several may be given. The general bit is
    // tested first because a mask may hold both bits, and the list is then the right target.
    if (c->permission_mask & PERMIT_GENERAL) {
        struct remote_entry *e = alloc_remote_entry(c->options, c->msglevel);
        if (!e)
            return;
        *e = re;
    } else if (c->permission_mask & PERMIT_CONNECTION) {
        // Within a connection block the values go straight into the block's own ce, where
        // opt_connection looks for them once the text has been read. A second remote in the same
        // block loads over the first.
        connection_entry_load_re(&c->options->ce, &re);
    }
}

static void opt_resolv_retry(struct option_call *c)
{
    if (!strcmp(c->p[1], "infinite"))
        c->options->resolve_retry_seconds = RESOLV_RETRY_INFINITE;
    else
        c->options->resolve_retry_seconds = positive_atoi(c->p[1]);
}
static void opt_connect_retry(struct option_call *c)
{
    c->options->ce.connect_retry_seconds = positive_atoi(c->p[1]);
    c->options->ce.connect_retry_defined = 1;
}
static void opt_connect_timeout(struct option_call *c)
{
    c->options->ce.connect_timeout = positive_atoi(c->p[1]);
    c->options->ce.connect_timeout_defined = 1;
}
static void opt_connect_retry_max(struct option_call *c)
{
    c->options->ce.connect_retry_max = positive_atoi(c->p[1]);
}
static void opt_float(struct option_call *c)
{
    c->options->ce.remote_float = 1;
}
// Sets both ends at once, so order matters: "port 1194" then "rport 443" gives local 1194 and
// remote 443, while the reverse order ends with 1194 on both sides. local_port_defined is left to
// lport.
static void opt_port(struct option_call *c)
{
    const int port = atoi(c->p[1]);
    if (!legal_ipv4_port(port)) {
        msg(c->msglevel, "Bad port number: %s", c->p[1]);
        return;
    }
    c->options->ce.port_option_used = 1;
    c->options->ce.local_port = c->options->ce.remote_port = port;
}
static void opt_lport(struct option_call *c)
{
    const int port = atoi(c->p[1]);
    // Zero is let through for the local side only, where binding to port 0 asks the system to
    // choose a free port. A remote port has no such meaning, so opt_rport refuses it.
    if (port != 0 && !legal_ipv4_port(port)) {
        msg(c->msglevel, "Bad local port number: %s", c->p[1]);
        return;
    }
    c->options->ce.local_port_defined = 1;
    c->options->ce.port_option_used = 1;
    c->options->ce.local_port = port;
}
static void opt_rport(struct option_call *c)
{
    const int port = atoi(c->p[1]);
    if (!legal_ipv4_port(port)) {
        msg(c->msglevel, "Bad remote port number: %s", c->p[1]);
        return;
    }
    c->options->ce.port_option_used = 1;
    c->options->ce.remote_port = port;
}
static void opt_bind(struct option_call *c)
{
    c->options->ce.bind_defined = 1;
}
static void opt_nobind(struct option_call *c)
{
    c->options->ce.bind_local = 0;
}
// ascii2proto reports an unknown name as a negative number. The list of valid names is built only
// for the error message, so it is allocated from the call's gc and not from the record's.
static void opt_proto(struct option_call *c)
{
    const int proto = ascii2proto(c->p[1]);
    if (proto < 0) {
        msg(c->msglevel, "Bad protocol: '%s'.  Allowed protocols with --proto option: %s",
            c->p[1], proto2ascii_all(c->gc));
        return;
    }
    c->options->ce.proto = proto;
}
static void opt_proto_force(struct option_call *c)
{
    const int proto = ascii2proto(c->p[1]);
    if (proto < 0) {
        msg(c->msglevel, "Bad --proto-force protocol: '%s'", c->p[1]);
        return;
    }
    c->options->proto_force = proto;
    c->options->force_connection_list = 1;
}

// The authentication word takes three forms. "auto" and "auto-nct" select a retry mode, anything
// else is taken as a credentials file with an optional method after it, and leaving it out selects
// "none".
static void opt_http_proxy(struct option_call *c)
{
    // The row asks for the server name alone, so a missing port is caught here before atoi could
    // be handed a null pointer.
    if (!c->p[2]) {
        msg(c->msglevel, "http-proxy port number not defined");
        return;
    }
    const int port = atoi(c->p[2]);
    if (!legal_ipv4_port(port)) {
        msg(c->msglevel, "Bad http-proxy port number: %s", c->p[2]);
        return;
    }
    // The proxy record is created only after the port has been accepted, so a refused directive
    // does not leave behind a record without a server.
    struct http_proxy_options *ho = init_http_options_if_undefined(c->options);
    ho->server = c->p[1];
    ho->port = port;
    if (c->p[3]) {
        if (!strcmp(c->p[3], "auto"))
            ho->auth_retry = PROXY_AUTH_RETRY_AUTO;
        else if (!strcmp(c->p[3], "auto-nct"))
            ho->auth_retry = PROXY_AUTH_RETRY_AUTO_NCT;
        else {
            // With a credentials file but no method, "basic" applies: "http-proxy host 8080
            // auth.txt" is the same as adding "basic" at the end.
            ho->auth_method_string = c->p[4] ? c->p[4] : "basic";
            ho->auth_file = c->p[3];
        }
    } else {
        ho->auth_method_string = "none";
    }
}
// Works whether it comes before or after http-proxy, since whichever directive is first creates
// the shared proxy record and the others fill in their own fields.
static void opt_http_proxy_retry(struct option_call *c)
{
    init_http_options_if_undefined(c->options)->retry = 1;
}
static void opt_http_proxy_timeout(struct option_call *c)
{
    init_http_options_if_undefined(c->options)->timeout = positive_atoi(c->p[1]);
}
// Both known keys need a value. A key without one falls through to the same message as an unknown
// key, and nothing in the record changes.
static void opt_http_proxy_option(struct option_call *c)
{
    struct http_proxy_options *ho = init_http_options_if_undefined(c->options);
    if (!strcmp(c->p[1], "VERSION") && c->p[2])
        ho->http_version = c->p[2];
    else if (!strcmp(c->p[1], "AGENT") && c->p[2])
        ho->user_agent = c->p[2];
    else
        msg(c->msglevel, "Bad http-proxy-option or missing parameter: '%s'", c->p[1]);
}
static void opt_socks_proxy(struct option_call *c)
{
    // 1080 is the registered SOCKS port and applies when no port is given.
    int port = 1080;
    if (c->p[2]) {
        port = atoi(c->p[2]);
        if (!legal_ipv4_port(port)) {
            msg(c->msglevel, "Bad socks-proxy port number: %s", c->p[2]);
            return;
        }
    }
    c->options->ce.socks_proxy_port = port;
    c->options->ce.socks_proxy_server = c->p[1];
    // Stored even when null, so repeating socks-proxy without a credentials file drops the one
    // named before.
    c->options->ce.socks_proxy_authfile = c->p[3];
}
static void opt_socks_proxy_retry(struct option_call *c)
{
    c->options->ce.socks_proxy_retry = 1;
}

static const struct option_row rows_connection[] = {
    {"local", 1, GC, opt_local},
    {"remote-random", 0, PERMIT_GENERAL, opt_remote_random},
    {"connection", 0, PERMIT_GENERAL, opt_connection},
    {"remote-ip-hint", 1, PERMIT_GENERAL, opt_remote_ip_hint},
    {"http-proxy-fallback", 0, PERMIT_GENERAL, opt_http_proxy_fallback},
    {"http-proxy-override", 2, PERMIT_GENERAL, opt_http_proxy_override},
    {"remote", 1, GC, opt_remote},
    {"resolv-retry", 1, PERMIT_GENERAL, opt_resolv_retry},
    {"connect-retry", 1, GC, opt_connect_retry},
    {"connect-timeout", 1, GC, opt_connect_timeout},
    {"connect-retry-max", 1, GC, opt_connect_retry_max},
    {"float", 0, GC, opt_float},
    {"port", 1, GC, opt_port},
    {"lport", 1, GC, opt_lport},
    {"rport", 1, GC, opt_rport},
    {"bind", 0, GC, opt_bind},
    {"nobind", 0, GC, opt_nobind},
    {"proto", 1, GC, opt_proto},
    {"proto-force", 1, PERMIT_GENERAL, opt_proto_force},
    {"http-proxy", 1, GC, opt_http_proxy},
    {"http-proxy-retry", 0, GC, opt_http_proxy_retry},
    {"http-proxy-timeout", 1, GC, opt_http_proxy_timeout},
    {"http-proxy-option", 1, GC, opt_http_proxy_option},
    {"socks-proxy", 1, GC, opt_socks_proxy},
    {"socks-proxy-retry", 0, GC, opt_socks_proxy_retry},
};

// ---------------------------------------------------------------------------
// Process, logging

static void opt_inetd(struct option_call *c)
{
    // The first inetd directive wins. Later ones return silently, because the socket has been
    // saved and syslog opened by then.
    struct options *o = c->options;
    if (o->inetd)
        return;
    // Worked out in locals: a refused directive leaves the record untouched.
    int mode = -1;
    const char *name = nullptr;
    // Accepts the two words in either order. "myvpn nowait" sets name to "myvpn" and mode to
    // INETD_MODE_NOWAIT, and so does "nowait myvpn".
    for (int i = 1; i <= 2 && c->p[i]; ++i) {
        const char *w = c->p[i];
        if (!strcmp(w, "wait") || !strcmp(w, "nowait")) {
            // A second wait or nowait is a conflict. Mode 0 serves as the refusal mark, which
            // relies on both INETD_MODE values being nonzero.
            if (mode != -1) {
                mode = 0;
                break;
            }
            mode = !strcmp(w, "wait") ? INETD_MODE_WAIT : INETD_MODE_NOWAIT;
        } else {
            // Two words that are not wait or nowait cannot both be the daemon name, so "a b" is
            // refused in the same way.
            if (name) {
                mode = 0;
                break;
            }
            name = w;
        }
    }
    if (mode == 0) {
        msg(c->msglevel, "%s",
            "when --inetd is used with two parameters, one of them must be 'wait' or 'nowait' "
            "and the other must be a daemon name to use for system logging");
        return;
    }
    // Mode is still -1 when no word chose one, and wait is then the default. This covers a bare
    // "inetd" as well as "inetd myvpn".
    o->inetd = mode == -1 ? INETD_MODE_WAIT : mode;
    // inetd hands the connection over on the standard descriptors, so the socket is saved before
    // logging is set up. Keep these two calls in this order.
    save_inetd_socket_descriptor();
    open_syslog(name, true);
}

static void opt_verb(struct option_call *c)
{
    c->options->verbosity = positive_atoi(c->p[1]);
}
static void opt_mute(struct option_call *c)
{
    c->options->mute = positive_atoi(c->p[1]);
}

static const struct option_row rows_process[] = {
    {"inetd", 0, PERMIT_GENERAL, opt_inetd},
    {"verb", 1, PERMIT_LOG_LEVEL, opt_verb},
    {"mute", 1, PERMIT_LOG_LEVEL, opt_mute},
};

// ---------------------------------------------------------------------------
// Socket, timers

static void opt_ping(struct option_call *c)
{
    c->options->ping_send_timeout = positive_atoi(c->p[1]);
}
// Shares its timeout and action fields with ping-restart, so the two do not add up: "ping-exit 60"
// followed by "ping-restart 120" ends as a restart after 120 seconds.
static void opt_ping_exit(struct option_call *c)
{
    c->options->ping_rec_timeout = positive_atoi(c->p[1]);
    c->options->ping_rec_timeout_action = PING_EXIT;
}
static void opt_ping_restart(struct option_call *c)
{
    c->options->ping_rec_timeout = positive_atoi(c->p[1]);
    c->options->ping_rec_timeout_action = PING_RESTART;
}
static void opt_ping_timer_rem(struct option_call *c)
{
    c->options->ping_timer_remote = 1;
}
static void opt_fast_io(struct option_call *c)
{
    c->options->fast_io = 1;
}
// The byte threshold is optional, and when it is missing the earlier value stays in force.
static void opt_inactive(struct option_call *c)
{
    c->options->inactivity_timeout = positive_atoi(c->p[1]);
    if (c->p[2])
        c->options->inactivity_minimum_bytes = positive_atoi(c->p[2]);
}
static void opt_explicit_exit_notify(struct option_call *c)
{
    // Without a parameter the count is 1. An explicit value replaces that default.
    c->options->explicit_exit_notification = c->p[1] ? positive_atoi(c->p[1]) : 1;
}
static void opt_persist_tun(struct option_call *c)
{
    c->options->persist_tun = 1;
}
static void opt_persist_key(struct option_call *c)
{
    c->options->persist_key = 1;
}

static const struct option_row rows_socket[] = {
    {"fast-io", 0, PERMIT_GENERAL, opt_fast_io},
    {"inactive", 1, PERMIT_TIMER, opt_inactive},
    {"ping", 1, PERMIT_TIMER, opt_ping},
    {"ping-exit", 1, PERMIT_TIMER, opt_ping_exit},
    {"ping-restart", 1, PERMIT_TIMER, opt_ping_restart},
    {"ping-timer-rem", 0, PERMIT_TIMER, opt_ping_timer_rem},
    {"explicit-exit-notify", 0, PERMIT_EXPLICIT_NOTIFY, opt_explicit_exit_notify},
    {"persist-tun", 0, PERMIT_PERSIST, opt_persist_tun},
    {"persist-key", 0, PERMIT_PERSIST, opt_persist_key},
};

// ---------------------------------------------------------------------------
// Routes, environment

static bool route_addr_ok(const char *s, bool fqdn)
{
    // The three keywords stand for addresses that are not written out, so they are accepted
    // whatever fqdn says. That flag affects the address check alone.
    return ip_or_dns_addr_safe(s, fqdn) || !strcmp(s, "vpn_gateway") ||
           !strcmp(s, "net_gateway") || !strcmp(s, "remote_host");
}

// Adds one route from network, netmask, gateway and metric, of which only the network is required.
// Parameters are checked here only when they were pulled from the server; local ones go to the
// list as written.
static void opt_route(struct option_call *c)
{
    struct options *o = c->options;
    // Has to run first, because the capacity test and the add call below both go through
    // o->routes.
    rol_check_alloc(o);
    if (c->pull_mode) {
        const bool fqdn = o->allow_pull_fqdn;
        if (!route_addr_ok(c->p[1], fqdn)) {
            msg(c->msglevel, "route parameter network/IP '%s' must be a valid address", c->p[1]);
            return;
        }
        // The netmask has a stricter test than network and gateway: a host name or a keyword such
        // as "vpn_gateway" makes no sense as a mask.
        if (c->p[2] && !ip_addr_dotted_quad_safe(c->p[2])) {
            msg(c->msglevel, "route parameter netmask '%s' must be an IP address", c->p[2]);
            return;
        }
        if (c->p[2] && c->p[3] && !route_addr_ok(c->p[3], fqdn)) {
            msg(c->msglevel, "route parameter gateway '%s' must be a valid address", c->p[3]);
            return;
        }
    }
    // A full list is refused at the caller's level: a server pushing too many
    // routes must not end the client.
    if (o->routes->n >= o->routes->capacity) {
        // With a capacity of 100, the hundredth route is still accepted because n is 99 at that
        // point, and the next one ends up here.
        msg(c->msglevel,
            "Corvane ROUTE: cannot add more than %d routes -- please increase the max-routes "
            "option in the client configuration file",
            o->routes->capacity);
        return;
    }
    // A later parameter is passed on only if the ones before it exist. Entries after the first
    // null in p are thus never read as a gateway or metric.
    add_route_to_option_list(o->routes, c->p[1], c->p[2], c->p[2] ? c->p[3] : nullptr,
                                 (c->p[2] && c->p[3]) ? c->p[4] : nullptr);
}

// A few names act as switches on the options record; any other name becomes a variable in the
// call's environment set. The switches are tested first, and those that return early never appear
// in the environment.
static void opt_setenv(struct option_call *c)
{
    struct options *o = c->options;
    const char *name = c->p[1];
    const char *value = c->p[2];
    if (!strcmp(name, "REMOTE_RANDOM_HOSTNAME")) {
        o->sockflags |= SOCKF_REMOTE_RANDOM_HOSTNAME;
        return;
    }
    if (!strcmp(name, "GENERIC_CONFIG")) {
        msg(c->msglevel, "this is a generic configuration and cannot directly be used");
        return;
    }
    // Without a value this name is not treated as a switch and falls through, ending up as an
    // ordinary variable with an empty value.
    if (!strcmp(name, "SERVER_POLL_TIMEOUT") && value) {
        o->server_poll_timeout = positive_atoi(value);
        return;
    }
    // The environment set takes names of two or more characters only.
    if (strlen(name) < 2) {
        msg(c->msglevel, "--setenv name '%s' is too short (2 chars min)", name);
        return;
    }
    // Unlike the names above, this one does both: the value "1" sets the flag, and the variable is
    // stored in the environment as well.
    if (!strcmp(name, "FORWARD_COMPATIBLE") && value && !strcmp(value, "1"))
        o->forward_compatible = 1;
    // A name given alone is stored with an empty string in place of the null pointer.
    setenv_str(c->es, name, value ? value : "");
}

static void opt_disable_occ(struct option_call *c)
{
    c->options->occ = 0;
}

static const struct option_row rows_routes[] = {
    {"route", 1, PERMIT_ROUTE, opt_route},
    {"setenv", 1, PERMIT_GENERAL, opt_setenv},
    {"disable-occ", 0, PERMIT_GENERAL, opt_disable_occ},
};

// ---------------------------------------------------------------------------
// Server mode and client-specific options

static void opt_push(struct option_call *c)
{
    // Passing the address of p[1] leaves out the directive name, so only what follows "push" is
    // queued. The options gc is used because the queued text has to outlast this call.
    push_options(c->options, &c->p[1], c->msglevel, &c->options->gc);
}
static void opt_push_reset(struct option_call *c)
{
    push_reset(c->options);
}

static const struct option_row rows_server[] = {
    {"push", 1, PERMIT_PUSH, opt_push},
    {"push-reset", 0, PERMIT_CLIENT_INSTANCE, opt_push_reset},
};

// ---------------------------------------------------------------------------
// Client, pull and credentials

static void opt_client(struct option_call *c)
{
    c->options->client = 1;
}
static void opt_pull(struct option_call *c)
{
    c->options->pull = 1;
}
static void opt_user(struct option_call *c)
{
    c->options->username = c->p[1];
}
static void opt_group(struct option_call *c)
{
    c->options->groupname = c->p[1];
}

static const struct option_row rows_client[] = {
    {"client", 0, PERMIT_GENERAL, opt_client},
    {"pull", 0, PERMIT_GENERAL, opt_pull},
    {"user", 1, PERMIT_GENERAL, opt_user},
    {"group", 1, PERMIT_GENERAL, opt_group},
};

// ---------------------------------------------------------------------------
// Compression and data-channel crypto

static void opt_comp_lzo(struct option_call *c)
{
    // The parameter is optional, and a bare "comp-lzo" means adaptive. Each step down drops one
    // flag: adaptive has all three, "yes" lacks COMP_ADAPTIVE, and "no" keeps only COMP_FRAMING,
    // so the packet framing stays in use with compression off.
    const char *w = c->p[1];
    if (!w || !strcmp(w, "adaptive"))
        c->options->lzo = COMP_FRAMING | COMP_ENABLED | COMP_ADAPTIVE;
    else if (!strcmp(w, "yes"))
        c->options->lzo = COMP_FRAMING | COMP_ENABLED;
    else if (!strcmp(w, "no"))
        c->options->lzo = COMP_FRAMING;
    else
        msg(c->msglevel, "bad comp-lzo option: %s -- must be 'yes', 'no', or 'adaptive'", w);
}

static void opt_key_direction(struct option_call *c)
{
    // A negative result means the word was not accepted. The parser is given the message level, so
    // no second message is issued here and the earlier direction stays.
    const int kd = ascii2keydirection(c->msglevel, c->p[1]);
    if (kd >= 0)
        c->options->key_direction = kd;
}

// The second parameter has two meanings. In "secret static.key 1" it is the key direction, while
// after the inline tag it is the key text itself.
static void opt_secret(struct option_call *c)
{
    struct options *o = c->options;
    // The inline case must be tested first, or the key text would be parsed as a direction. An
    // inline secret leaves key_direction alone, so the direction then has to come from a
    // key-direction directive.
    if (!strcmp(c->p[1], INLINE_FILE_TAG) && c->p[2]) {
        o->shared_secret_file_inline = c->p[2];
    } else if (c->p[2]) {
        const int kd = ascii2keydirection(c->msglevel, c->p[2]);
        if (kd < 0)
            return;
        o->key_direction = kd;
    }
    // For inline text this stores the tag in place of a path, next to the text saved above.
    o->shared_secret_file = c->p[1];
}

// "none" turns authentication off and clears the name, while any other word selects that
// algorithm. Without a parameter only the defined flag is set and the stored name is kept.
// opt_cipher follows the same three cases.
static void opt_auth(struct option_call *c)
{
    if (c->p[1]) {
        if (!strcmp(c->p[1], "none")) {
            c->options->authname_defined = 0;
            c->options->authname = nullptr;
        } else {
            c->options->authname_defined = 1;
            c->options->authname = c->p[1];
        }
    } else {
        c->options->authname_defined = 1;
    }
}

static void opt_cipher(struct option_call *c)
{
    if (c->p[1]) {
        if (!strcmp(c->p[1], "none")) {
            c->options->ciphername_defined = 0;
            c->options->ciphername = nullptr;
        } else {
            c->options->ciphername_defined = 1;
            c->options->ciphername = c->p[1];
        }
    } else {
        c->options->ciphername_defined = 1;
    }
}

static void opt_no_replay(struct option_call *c)
{
    c->options->replay = 0;
}
static void opt_no_iv(struct option_call *c)
{
    c->options->use_iv = 0;
}
static void opt_keysize(struct option_call *c)
{
    // The directive counts bits and the record counts bytes: 128 becomes 16, and 512 becomes 64,
    // the largest value accepted. Integer division drops any remainder, so 130 also becomes 16.
    const int bytes = atoi(c->p[1]) / 8;
    if (bytes < 0 || bytes > 64) {
        msg(c->msglevel, "Bad keysize: %s", c->p[1]);
        return;
    }
    c->options->keysize = bytes;
}

// auth and cipher have two rows each because their parameter is optional; both rows lead to the
// same handler, which tests p[1] itself.
static const struct option_row rows_crypto[] = {
    {"comp-lzo", 0, PERMIT_LZO, opt_comp_lzo},
    {"key-direction", 1, PERMIT_GENERAL, opt_key_direction},
    {"secret", 1, PERMIT_GENERAL, opt_secret},
    {"auth", 1, PERMIT_DATA_CHANNEL, opt_auth},
    {"auth", 0, PERMIT_DATA_CHANNEL, opt_auth},
    {"cipher", 1, PERMIT_DATA_CHANNEL, opt_cipher},
    {"cipher", 0, PERMIT_DATA_CHANNEL, opt_cipher},
    {"no-replay", 0, PERMIT_DATA_CHANNEL, opt_no_replay},
    {"no-iv", 0, PERMIT_DATA_CHANNEL, opt_no_iv},
    {"keysize", 1, PERMIT_DATA_CHANNEL, opt_keysize},
};

// ---------------------------------------------------------------------------
// TLS

static void opt_tls_server(struct option_call *c)
{
    c->options->tls_server = 1;
}
static void opt_tls_client(struct option_call *c)
{
    c->options->tls_client = 1;
}

// A file parameter, or "[[INLINE]]" with the block text in p[2].
static const char *inline_text(struct option_call *c)
{
    // Null means an ordinary path, which lets callers test and use the text in a single if. The
    // returned pointer is the parameter itself and not a copy.
    return (!strcmp(c->p[1], INLINE_FILE_TAG) && c->p[2]) ? c->p[2] : nullptr;
}

// The file field is stored in both cases and holds the inline tag when the text came with the
// directive. With a plain path the inline field is left as it was. The dh, cert, key and pkcs12
// handlers work in the same way.
static void opt_ca(struct option_call *c)
{
    c->options->ca_file = c->p[1];
    if (const char *t = inline_text(c))
        c->options->ca_file_inline = t;
}
static void opt_capath(struct option_call *c)
{
    c->options->ca_path = c->p[1];
}
static void opt_dh(struct option_call *c)
{
    c->options->dh_file = c->p[1];
    if (const char *t = inline_text(c))
        c->options->dh_file_inline = t;
}
static void opt_cert(struct option_call *c)
{
    c->options->cert_file = c->p[1];
    if (const char *t = inline_text(c))
        c->options->cert_file_inline = t;
}
static void opt_key(struct option_call *c)
{
    c->options->priv_key_file = c->p[1];
    // The private key field takes a non-const pointer, unlike the other inline fields, hence the
    // cast.
    if (const char *t = inline_text(c))
        c->options->priv_key_file_inline = (char *)t;
}
static void opt_pkcs12(struct option_call *c)
{
    c->options->pkcs12_file = c->p[1];
    if (const char *t = inline_text(c))
        c->options->pkcs12_file_inline = t;
}
// Follows the scheme of opt_secret and writes the same key_direction field, so the later of the
// two directives decides it. Inline text occupies the place of the direction parameter, and a
// direction that fails to parse leaves the file name unset too.
static void opt_tls_auth(struct option_call *c)
{
    struct options *o = c->options;
    if (const char *t = inline_text(c)) {
        o->tls_auth_file_inline = t;
    } else if (c->p[2]) {
        const int kd = ascii2keydirection(c->msglevel, c->p[2]);
        if (kd < 0)
            return;
        o->key_direction = kd;
    }
    o->tls_auth_file = c->p[1];
}
static void opt_key_method(struct option_call *c)
{
    // Only 1 and 2 pass. Text that is not a number becomes 0 through atoi and is refused along
    // with real numbers outside the range.
    const int m = atoi(c->p[1]);
    if (m < 1 || m > 2) {
        msg(c->msglevel, "key_method parameter (%d) must be >= %d and <= %d", m, 1, 2);
        return;
    }
    c->options->key_method = m;
}

static const struct option_row rows_tls[] = {
    {"tls-server", 0, PERMIT_GENERAL, opt_tls_server},
    {"tls-client", 0, PERMIT_GENERAL, opt_tls_client},
    {"ca", 1, PERMIT_GENERAL, opt_ca},
    {"capath", 1, PERMIT_GENERAL, opt_capath},
    {"dh", 1, PERMIT_GENERAL, opt_dh},
    {"cert", 1, PERMIT_GENERAL, opt_cert},
    {"key", 1, PERMIT_GENERAL, opt_key},
    {"pkcs12", 1, PERMIT_GENERAL, opt_pkcs12},
    {"tls-auth", 1, PERMIT_GENERAL, opt_tls_auth},
    {"key-method", 1, PERMIT_GENERAL, opt_key_method},
};

// ---------------------------------------------------------------------------
// Process life cycle, persistence and the stand-alone jobs (what the tunnel
// engine's restart loops, daemon steps and jobs read)

static void opt_daemon(struct option_call *c)
{
    struct options *o = c->options;
    // Syslog is opened once, under the name from the first daemon directive. A repeat is harmless:
    // it is ignored, with a warning only if it carries a name that would be lost.
    if (!o->daemon) {
        o->daemon = 1;
        open_syslog(c->p[1], false);
    } else if (c->p[1]) {
        msg(LOGF_WARN,
            "WARNING: Multiple --daemon directives specified, ignoring --daemon %s. (Note that "
            "initscripts sometimes add their own --daemon directive.)",
            c->p[1]);
    }
}
static void opt_writepid(struct option_call *c)
{
    c->options->writepid = c->p[1];
}
static void opt_chroot(struct option_call *c)
{
    c->options->chroot_dir = c->p[1];
}
static void opt_cd(struct option_call *c)
{
    // The change happens during parsing, so relative paths opened from here on, such as those of
    // later config or log directives, resolve against the new directory. A failure is raised as
    // fatal whatever the caller's level, since those paths would otherwise point to the wrong
    // place.
    if (corvane_chdir(c->p[1]))
        msg(LOGF_FATAL | LOGF_ERRNO, "cd to '%s' failed", c->p[1]);
    c->options->cd_dir = c->p[1];
}
// The script is a single parameter, and a command with arguments has to be quoted as one string:
// "up '/etc/up.sh tun'" passes, while the same words unquoted are refused with a hint about
// quoting.
static void opt_up(struct option_call *c)
{
    // The limit of 2 counts the directive name in p[0] as well as the command.
    if (!no_more_than_n_args(c->msglevel, c->p, 2, MAXARGS_QUOTE_HINT))
        return;
    // Needs the previous script to tell whether one is being replaced, so it has to run before the
    // new value is stored.
    warn_multiple_script(c->options->up_script, "up");
    c->options->up_script = c->p[1];
}
static void opt_down(struct option_call *c)
{
    if (!no_more_than_n_args(c->msglevel, c->p, 2, MAXARGS_QUOTE_HINT))
        return;
    warn_multiple_script(c->options->down_script, "down");
    c->options->down_script = c->p[1];
}
// Redirects output as soon as it is parsed, so messages from earlier directives still go to the
// old destination. The second argument is the only difference from log-append, which keeps
// existing contents.
static void opt_log(struct option_call *c)
{
    c->options->log = 1;
    redirect_stdout_stderr(c->p[1], false);
}
static void opt_log_append(struct option_call *c)
{
    c->options->log = 1;
    redirect_stdout_stderr(c->p[1], true);
}
// Sets the record and also the logger's live state, so messages issued during the rest of the
// parsing already come without timestamps.
static void opt_suppress_timestamps(struct option_call *c)
{
    c->options->suppress_timestamps = 1;
    set_suppress_timestamps(true);
}
// The update interval is optional and keeps its earlier value when left out.
static void opt_status(struct option_call *c)
{
    c->options->status_file = c->p[1];
    if (c->p[2])
        c->options->status_file_update_freq = positive_atoi(c->p[2]);
}
static void opt_remap_usr1(struct option_call *c)
{
    if (!strcmp(c->p[1], "SIGHUP"))
        c->options->remap_sigusr1 = SIGHUP;
    else if (!strcmp(c->p[1], "SIGTERM"))
        c->options->remap_sigusr1 = SIGTERM;
    else
        msg(c->msglevel, "--remap-usr1 parm must be 'SIGHUP' or 'SIGTERM'");
}
static void opt_nice(struct option_call *c)
{
    // Plain atoi is used here because negative values are meaningful: they raise the process
    // priority.
    c->options->nice = atoi(c->p[1]);
}
static void opt_script_security(struct option_call *c)
{
    script_security = atoi(c->p[1]);
    // Leaving out the method selects execve, even if an earlier script-security directive chose
    // "system".
    if (!c->p[2] || !strcmp(c->p[2], "execve"))
        script_method = SCRIPT_METHOD_EXECVE;
    else if (!strcmp(c->p[2], "system"))
        script_method = SCRIPT_METHOD_SYSTEM;
    else
        msg(c->msglevel, "unknown --script-security method: %s", c->p[2]);
}
static void opt_replay_persist(struct option_call *c)
{
    c->options->packet_id_file = c->p[1];
}
// Rows built on opt_set_flag name the field to set as a template argument, so a plain switch needs
// no handler of its own.
static const struct option_row rows_lifecycle[] = {
    {"daemon", 0, PERMIT_GENERAL, opt_daemon},
    {"writepid", 1, PERMIT_GENERAL, opt_writepid},
    {"chroot", 1, PERMIT_GENERAL, opt_chroot},
    {"cd", 1, PERMIT_GENERAL, opt_cd},
    {"up", 1, PERMIT_SCRIPT, opt_up},
    {"down", 1, PERMIT_SCRIPT, opt_down},
    {"down-pre", 0, PERMIT_GENERAL, opt_set_flag<&options::down_pre>},
    {"up-delay", 0, PERMIT_GENERAL, opt_set_flag<&options::up_delay>},
    {"up-restart", 0, PERMIT_GENERAL, opt_set_flag<&options::up_restart>},
    {"log", 1, PERMIT_GENERAL, opt_log},
    {"log-append", 1, PERMIT_GENERAL, opt_log_append},
    {"suppress-timestamps", 0, PERMIT_GENERAL, opt_suppress_timestamps},
    {"mlock", 0, PERMIT_GENERAL, opt_set_flag<&options::mlock>},
    {"status", 1, PERMIT_GENERAL, opt_status},
    {"remap-usr1", 1, PERMIT_GENERAL, opt_remap_usr1},
    {"nice", 1, PERMIT_NICE, opt_nice},
    {"persist-local-ip", 0, PERMIT_PERSIST_ADDR, opt_set_flag<&options::persist_local_ip>},
    {"persist-remote-ip", 0, PERMIT_PERSIST_ADDR, opt_set_flag<&options::persist_remote_ip>},
    {"script-security", 1, PERMIT_GENERAL, opt_script_security},
    {"show-ciphers", 0, PERMIT_GENERAL, opt_set_flag<&options::show_ciphers>},
    {"show-digests", 0, PERMIT_GENERAL, opt_set_flag<&options::show_digests>},
    {"show-engines", 0, PERMIT_GENERAL, opt_set_flag<&options::show_engines>},
    {"show-tls", 0, PERMIT_GENERAL, opt_set_flag<&options::show_tls_ciphers>},
    {"genkey", 0, PERMIT_GENERAL, opt_set_flag<&options::genkey>},
    {"test-crypto", 0, PERMIT_GENERAL, opt_set_flag<&options::test_crypto>},
    {"mute-replay-warnings", 0, PERMIT_DATA_CHANNEL, opt_set_flag<&options::mute_replay_warnings>},
    {"replay-persist", 1, PERMIT_GENERAL, opt_replay_persist},
};

// The entry with a null pointer ends the list and must stay last. ROWS takes the length from the
// array itself, so adding a row to a group needs no change here, while a new group has to be
// listed before the end mark to be found.
const struct option_table option_tables[] = {
    ROWS(rows_general), ROWS(rows_device), ROWS(rows_connection), ROWS(rows_process),
    ROWS(rows_socket),  ROWS(rows_routes), ROWS(rows_server),     ROWS(rows_client),
    ROWS(rows_crypto),  ROWS(rows_tls),    ROWS(rows_lifecycle), option_table_link,
    option_table_routes2, option_table_server2, option_table_client2, option_table_crypto2,
    option_table_tls2,  {nullptr, 0},
};
