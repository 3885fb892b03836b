// Directive rows: routes and environment, server mode and client-specific
// options, the client side of a server connection.
#include "config/options_table.h"

#include <iterator>

#include "config/helper.h"
#include "core/env_set.h"
#include "core/error.h"
#include "net/route.h"
#include "server/pool.h"

// ---------------------------------------------------------------------------
// Routes, scripts and environment

// Dotted quad, a DNS name with allow-pull-fqdn, or one of the special words.
static bool route_word_ok(const char *s, bool fqdn)
{
    // The fqdn switch affects host names alone: numeric addresses and the special words pass
    // whatever its value.
    return ip_addr_dotted_quad_safe(s) || (fqdn && dns_addr_safe(s)) || is_special_addr(s);
}

static void opt_max_routes(struct option_call *c)
{
    const int n = atoi(c->p[1]);
    // Both ends are allowed, so 0 is a valid limit. The check comes before the store, so a refused
    // number leaves max_routes unchanged.
    if (n < 0 || n > 100000000) {
        msg(c->msglevel, "--max-routes parameter is out of range");
        return;
    }
    c->options->max_routes = n;
}
static void opt_route_gateway(struct option_call *c)
{
    // "dhcp" is tested first because it sets a flag instead of an address. The two results live in
    // separate fields and neither branch clears the other. allow_pull_fqdn is read at this moment,
    // so a host name passes only if the flag was already set when this line is handled.
    if (!strcmp(c->p[1], "dhcp")) {
        c->options->route_gateway_via_dhcp = 1;
    } else if (route_word_ok(c->p[1], c->options->allow_pull_fqdn)) {
        c->options->route_default_gateway = c->p[1];
    } else {
        msg(c->msglevel, "route-gateway parm '%s' must be a valid address", c->p[1]);
    }
}
static void opt_route_metric(struct option_call *c)
{
    c->options->route_default_metric = positive_atoi(c->p[1]);
}
static void opt_route_delay(struct option_call *c)
{
    struct options *o = c->options;
    // Marks that the directive was given, which a delay of 0 alone could not show. "route-delay 5
    // 30" stores delay 5 and window 30; "route-delay 5" leaves the window as it was; with no word
    // the delay becomes 0 and the window is also left alone.
    o->route_delay_defined = 1;
    if (c->p[1]) {
        o->route_delay = positive_atoi(c->p[1]);
        if (c->p[2])
            o->route_delay_window = positive_atoi(c->p[2]);
    } else {
        o->route_delay = 0;
    }
}
static void opt_route_up(struct option_call *c)
{
    // The member is passed by address so that the warning sees the previous script; the new one
    // replaces it only when the word count is accepted.
    if (option_script(c, &c->options->route_script, "route-up"))
        c->options->route_script = c->p[1];
}
static void opt_redirect(struct option_call *c)
{
    struct options *o = c->options;
    // Has to come before the first use of o->routes below, since the flags are written through
    // that pointer.
    rol_check_alloc(o);
    // Two directives share this handler and p[0] tells them apart: redirect-private takes the same
    // flag words but does not add REDIRECT_GATEWAY.
    if (!strcmp(c->p[0], "redirect-gateway"))
        o->routes->flags |= REDIRECT_GATEWAY;
    for (int j = 1; j < OPTION_PARM_LIMIT && c->p[j]; ++j) {
        const char *w = c->p[j];
        if (!strcmp(w, "local"))
            o->routes->flags |= REDIRECT_LOCAL;
        else if (!strcmp(w, "autolocal"))
            o->routes->flags |= REDIRECT_AUTOLOCAL;
        else if (!strcmp(w, "def1"))
            o->routes->flags |= REDIRECT_DEF1;
        else if (!strcmp(w, "bypass-dhcp"))
            o->routes->flags |= REDIRECT_BYPASS_DHCP;
        else if (!strcmp(w, "bypass-dns"))
            o->routes->flags |= REDIRECT_BYPASS_DNS;
        else {
            // Stops at the first unknown word. For "redirect-gateway def1 foo", REDIRECT_GATEWAY
            // and REDIRECT_DEF1 are already recorded at this point, but this line does not add
            // REDIRECT_ON.
            msg(c->msglevel, "unknown --%s flag: %s", c->p[0], w);
            return;
        }
    }
    // Set last, once every word has been recognised. A line without flag words gets here too, so a
    // bare "redirect-gateway" yields REDIRECT_GATEWAY and REDIRECT_ON.
    o->routes->flags |= REDIRECT_ON;
}
static void opt_remote_random_hostname(struct option_call *c)
{
    // sockflags also holds what socket-flags collects, so the bit is added with OR to keep the
    // others.
    c->options->sockflags |= SOCKF_REMOTE_RANDOM_HOSTNAME;
}
static void opt_setenv_safe(struct option_call *c)
{
    // The exported name gets a prefix, so any name is long enough.
    setenv_str_safe(c->es, c->p[1], c->p[2] ? c->p[2] : "");
}
static void opt_mssfix(struct option_call *c)
{
    // Without a word only the mssfix_default mark is set and mssfix itself keeps its value, so
    // whoever reads the record has to look at both fields.
    if (c->p[1])
        c->options->mssfix = positive_atoi(c->p[1]);
    else
        c->options->mssfix_default = 1;
}

// Rows with 0 required parameters lead to handlers that test p[1] themselves or do not read it.
// The redirect names must match the strcmp in opt_redirect, which decides by p[0].
static const struct option_row rows_routes2[] = {
    {"max-routes", 1, PERMIT_GENERAL, opt_max_routes},
    {"route-gateway", 1, PERMIT_ROUTE_RELATED, opt_route_gateway},
    {"route-metric", 1, PERMIT_ROUTE, opt_route_metric},
    {"route-delay", 0, PERMIT_ROUTE_RELATED, opt_route_delay},
    {"route-up", 1, PERMIT_SCRIPT, opt_route_up},
    {"route-noexec", 0, PERMIT_SCRIPT, opt_set_flag<&options::route_noexec>},
    {"route-nopull", 0, PERMIT_GENERAL, opt_set_flag<&options::route_nopull>},
    {"allow-pull-fqdn", 0, PERMIT_GENERAL, opt_set_flag<&options::allow_pull_fqdn>},
    {"redirect-gateway", 0, PERMIT_ROUTE, opt_redirect},
    {"redirect-private", 0, PERMIT_ROUTE, opt_redirect},
    {"remote-random-hostname", 0, PERMIT_GENERAL, opt_remote_random_hostname},
    {"setenv-safe", 1, PERMIT_SETENV, opt_setenv_safe},
    {"mssfix", 0, PERMIT_GENERAL, opt_mssfix},
};

// ---------------------------------------------------------------------------
// Server mode and client-specific options

static void opt_server(struct option_call *c)
{
    struct options *o = c->options;
    bool error = false;
    // Both words are parsed before either result is judged, so one line can report two bad
    // addresses. The error flag is shared and starts false.
    const in_addr_t network = get_ip_addr(c->p[1], c->msglevel, &error);
    const in_addr_t netmask = get_ip_addr(c->p[2], c->msglevel, &error);
    // Zero is refused as well as a parse error, so an all-zero network or netmask cannot be given
    // here.
    if (error || !network || !netmask) {
        msg(c->msglevel, "error parsing --server parameters");
        return;
    }
    // Nothing is written until both addresses have passed, so a refused line leaves earlier server
    // settings whole.
    o->server_defined = 1;
    o->server_network = network;
    o->server_netmask = netmask;
    if (c->p[3]) {
        // The flag word is looked at after the network is stored: an unknown one is reported, yet
        // the server settings of the line remain.
        if (!strcmp(c->p[3], "nopool"))
            o->server_flags |= SERVER_FLAG_NOPOOL;
        else
            msg(c->msglevel, "error parsing --server: %s is not a recognized flag", c->p[3]);
    }
}
// Declared early because the form with addresses hands the "nogw" case over to this handler, which
// is defined after it.
static void opt_server_bridge_dhcp(struct option_call *c);

static void opt_server_bridge(struct option_call *c)
{
    struct options *o = c->options;
    // "nogw" followed by further words is the form without addresses.
    if (!strcmp(c->p[1], "nogw")) {
        // A line such as "server-bridge nogw a b c" has four parameters and so matches the
        // four-parameter row first. Without this branch "nogw" would be parsed as an address.
        opt_server_bridge_dhcp(c);
        return;
    }
    bool error = false;
    in_addr_t a[4];
    // Word i + 1 goes to entry i, so p[1] to p[4] are read. All four are present because the row
    // for this handler requires four parameters.
    for (int i = 0; i < 4; ++i)
        a[i] = get_ip_addr(c->p[i + 1], c->msglevel, &error);
    if (error || !a[0] || !a[1] || !a[2] || !a[3]) {
        msg(c->msglevel, "error parsing --server-bridge parameters");
        return;
    }
    // The order of the words is fixed: bridge address, netmask, first and last address of the
    // pool. They are stored together, after all four have passed.
    o->server_bridge_defined = 1;
    o->server_bridge_ip = a[0];
    o->server_bridge_netmask = a[1];
    o->server_bridge_pool_start = a[2];
    o->server_bridge_pool_end = a[3];
}
// The forms without addresses: "nogw" (with any words after it) or nothing.
static void opt_server_bridge_dhcp(struct option_call *c)
{
    // This row requires nothing, so it also receives lines with one to three words, too few for
    // the address form. If the first of them is not "nogw", the line is reported as unrecognised,
    // at a level that depends on the options as well as on msglevel.
    if (c->p[1] && strcmp(c->p[1], "nogw")) {
        msg(msglevel_forward_compatible(c->options, c->msglevel),
            "Unrecognized option or missing parameter(s) in %s:%d: %s (%s)", c->file, c->line,
            c->p[0], OPTIONS_VERSION_TEXT);
        return;
    }
    // Set for both accepted forms; "nogw" differs from the bare directive only by the extra server
    // flag.
    c->options->server_bridge_proxy_dhcp = 1;
    if (c->p[1])
        c->options->server_flags |= SERVER_FLAG_NOGW;
}
static void opt_ifconfig_pool(struct option_call *c)
{
    struct options *o = c->options;
    bool error = false;
    const in_addr_t start = get_ip_addr(c->p[1], c->msglevel, &error);
    const in_addr_t end = get_ip_addr(c->p[2], c->msglevel, &error);
    // The third word is optional, and 0 stands for "not given". An omitted word does not touch
    // error, so the check below covers just the words that were present.
    const in_addr_t netmask = c->p[3] ? get_ip_addr(c->p[3], c->msglevel, &error) : 0;
    if (error) {
        msg(c->msglevel, "error parsing --ifconfig-pool parameters");
        return;
    }
    // Runs on parsed addresses only, which is why the error check comes first. It is handed
    // msglevel, so no second message is printed here; on refusal the old pool stays.
    if (!ifconfig_pool_verify_range(c->msglevel, start, end))
        return;
    o->ifconfig_pool_defined = 1;
    o->ifconfig_pool_start = start;
    o->ifconfig_pool_end = end;
    // Without a netmask on the line the earlier value of the field is kept, not reset to 0.
    if (netmask)
        o->ifconfig_pool_netmask = netmask;
}
static void opt_ifconfig_pool_persist(struct option_call *c)
{
    // The pointer to the word is stored, so the text must live as long as the record. The refresh
    // frequency changes only when a second word is given.
    c->options->ifconfig_pool_persist_filename = c->p[1];
    if (c->p[2])
        c->options->ifconfig_pool_persist_refresh_freq = positive_atoi(c->p[2]);
}
static void opt_ifconfig_pool_linear(struct option_call *c)
{
    // There is no separate field for this directive: it writes topology, so the last write to that
    // field decides.
    c->options->topology = TOPOLOGY_P2P;
}
static void opt_hash_size(struct option_call *c)
{
    const int r = atoi(c->p[1]);
    const int v = atoi(c->p[2]);
    // Only the lower bound is enforced; a power of 2 is advice, so 200 passes. Both sizes must be
    // good before either is stored, which keeps the pair consistent.
    if (r < 1 || v < 1) {
        msg(c->msglevel, "--hash-size sizes must be >= 1 (preferably a power of 2)");
        return;
    }
    c->options->real_hash_size = r;
    c->options->virtual_hash_size = v;
}
static void opt_connect_freq(struct option_call *c)
{
    const int n = atoi(c->p[1]);
    const int s = atoi(c->p[2]);
    if (n < 0 || s < 0) {
        msg(c->msglevel, "--connect-freq parms must be > 0");
        return;
    }
    c->options->cf_max = n;
    c->options->cf_per = s;
}
static void opt_max_clients(struct option_call *c)
{
    const int n = atoi(c->p[1]);
    if (n < 1) {
        msg(c->msglevel, "--max-clients must be at least 1");
        return;
    }
    c->options->max_clients = n;
}
static void opt_max_routes_per_client(struct option_call *c)
{
    const int n = atoi(c->p[1]);
    // Values that are too small are raised, not refused: 0 and -5 both become 1, while 40 stays
    // 40. No message is given.
    c->options->max_routes_per_client = n > 1 ? n : 1;
}
// Each flag F gives its own handler function, so a row can name the bit without passing an
// argument. Bits are added with OR, and repeating a directive changes nothing.
template <unsigned F> static void opt_ssl_flag(struct option_call *c)
{
    c->options->ssl_flags |= F;
}
static void opt_auth_user_pass_verify(struct option_call *c)
{
    struct options *o = c->options;
    // One word more than option_script allows by default, because the method follows the command.
    // The script member is therefore handled here by hand instead of through option_script.
    if (!no_more_than_n_args(c->msglevel, c->p, 3, MAXARGS_QUOTE_HINT))
        return;
    // The row asks for one parameter only, so a missing method reaches this point and gets a
    // message that names the two choices. The strcmp calls below rely on this check.
    if (!c->p[2]) {
        msg(c->msglevel,
            "--auth-user-pass-verify requires a second parameter ('via-env' or 'via-file')");
        return;
    }
    if (!strcmp(c->p[2], "via-env")) {
        o->auth_user_pass_verify_script_via_file = 0;
    } else if (!strcmp(c->p[2], "via-file")) {
        o->auth_user_pass_verify_script_via_file = 1;
    } else {
        msg(c->msglevel, "second parm to --auth-user-pass-verify must be 'via-env' or 'via-file'");
        return;
    }
    // Reached only with a valid method. The warning must come before the assignment, since it
    // judges the script set earlier.
    warn_multiple_script(o->auth_user_pass_verify_script, "auth-user-pass-verify");
    o->auth_user_pass_verify_script = c->p[1];
}
// The member pointer selects the field to fill, so the script rows share one body. p[0] is passed
// as the type, which makes the warning name the directive that was used.
template <const char *options::*M> static void opt_server_script(struct option_call *c)
{
    if (option_script(c, &(c->options->*M), c->p[0]))
        c->options->*M = c->p[1];
}
static void opt_tmp_dir(struct option_call *c)
{
    c->options->tmp_dir = c->p[1];
}
static void opt_client_config_dir(struct option_call *c)
{
    c->options->client_config_dir = c->p[1];
}
static void opt_bcast_buffers(struct option_call *c)
{
    const int n = atoi(c->p[1]);
    // atoi turns a non-numeric word into 0, which this test refuses together with negative
    // numbers.
    if (n < 1) {
        msg(c->msglevel, "--bcast-buffers parameter must be > 0");
        return;
    }
    c->options->n_bcast_buf = n;
}
static void opt_tcp_queue_limit(struct option_call *c)
{
    const int n = atoi(c->p[1]);
    if (n < 1) {
        msg(c->msglevel, "--tcp-queue-limit parameter must be > 0");
        return;
    }
    c->options->tcp_queue_limit = n;
}
static void opt_iroute(struct option_call *c)
{
    // p[2] may be null, because the row requires only the first word.
    option_iroute(c->options, c->p[1], c->p[2], c->msglevel);
}
// One lookup for a name; 0 when it does not resolve.
static in_addr_t resolve_once(const char *name)
{
    // getaddr needs somewhere to report success, but callers of this helper go by the returned
    // address alone.
    int ok = 0;
    return getaddr(GETADDR_HOST_ORDER | GETADDR_RESOLVE | GETADDR_TRY_ONCE, name, 0, &ok,
                   nullptr);
}
static void opt_ifconfig_push(struct option_call *c)
{
    const in_addr_t local = resolve_once(c->p[1]);
    const in_addr_t remote = resolve_once(c->p[2]);
    // Both lookups are made before the test, and one failure is enough to refuse the line, so a
    // half-filled pair is not stored.
    if (!local || !remote) {
        msg(c->msglevel, "cannot parse --ifconfig-push addresses");
        return;
    }
    c->options->push_ifconfig_defined = 1;
    // Addresses are in host byte order, as GETADDR_HOST_ORDER requests. The second word may be a
    // remote address or a netmask, as the field name shows, and is not told apart here.
    c->options->push_ifconfig_local = local;
    c->options->push_ifconfig_remote_netmask = remote;
}
static void opt_ifconfig_push_constraint(struct option_call *c)
{
    const in_addr_t network = resolve_once(c->p[1]);
    int ok = 0;
    // GETADDR_RESOLVE is left out for the netmask: the network may be given as a name, the mask is
    // not looked up.
    const in_addr_t netmask = getaddr(GETADDR_HOST_ORDER, c->p[2], 0, &ok, nullptr);
    if (!network || !netmask) {
        msg(c->msglevel, "cannot parse --ifconfig-push-constraint addresses");
        return;
    }
    c->options->push_ifconfig_constraint_defined = 1;
    c->options->push_ifconfig_constraint_network = network;
    c->options->push_ifconfig_constraint_netmask = netmask;
}
static void opt_tcp_nodelay(struct option_call *c)
{
    // This goes into server_flags, beside the nopool and nogw bits. The TCP_NODELAY word of
    // socket-flags sets a different bit, in sockflags.
    c->options->server_flags |= SERVER_FLAG_TCP_NODELAY;
}

// The two server-bridge rows must stay in this order. Forms are tried from the top, so a row that
// requires nothing would, if placed first, also take the lines with four addresses.
static const struct option_row rows_server2[] = {
    {"server", 2, PERMIT_GENERAL, opt_server},
    {"server-bridge", 4, PERMIT_GENERAL, opt_server_bridge},
    {"server-bridge", 0, PERMIT_GENERAL, opt_server_bridge_dhcp},
    {"ifconfig-pool", 2, PERMIT_GENERAL, opt_ifconfig_pool},
    {"ifconfig-pool-persist", 1, PERMIT_GENERAL, opt_ifconfig_pool_persist},
    {"ifconfig-pool-linear", 0, PERMIT_GENERAL, opt_ifconfig_pool_linear},
    {"hash-size", 2, PERMIT_GENERAL, opt_hash_size},
    {"connect-freq", 2, PERMIT_GENERAL, opt_connect_freq},
    {"max-clients", 1, PERMIT_GENERAL, opt_max_clients},
    {"max-routes-per-client", 1, PERMIT_ROUTE_LIMIT, opt_max_routes_per_client},
    {"client-cert-not-required", 0, PERMIT_GENERAL, opt_ssl_flag<TLSF_CLIENT_CERT_NOT_REQUIRED>},
    {"username-as-common-name", 0, PERMIT_GENERAL, opt_ssl_flag<TLSF_USERNAME_AS_COMMON_NAME>},
    {"auth-user-pass-optional", 0, PERMIT_GENERAL, opt_ssl_flag<TLSF_AUTH_USER_PASS_OPTIONAL>},
    {"no-name-remapping", 0, PERMIT_GENERAL, opt_ssl_flag<TLSF_NO_NAME_REMAPPING>},
    {"opt-verify", 0, PERMIT_GENERAL, opt_ssl_flag<TLSF_OPT_VERIFY>},
    {"auth-user-pass-verify", 1, PERMIT_SCRIPT, opt_auth_user_pass_verify},
    {"client-connect", 1, PERMIT_SCRIPT, opt_server_script<&options::client_connect_script>},
    {"client-disconnect", 1, PERMIT_SCRIPT,
     opt_server_script<&options::client_disconnect_script>},
    {"learn-address", 1, PERMIT_SCRIPT, opt_server_script<&options::learn_address_script>},
    {"tmp-dir", 1, PERMIT_GENERAL, opt_tmp_dir},
    {"client-config-dir", 1, PERMIT_GENERAL, opt_client_config_dir},
    {"ccd-exclusive", 0, PERMIT_GENERAL, opt_set_flag<&options::ccd_exclusive>},
    {"bcast-buffers", 1, PERMIT_GENERAL, opt_bcast_buffers},
    {"tcp-queue-limit", 1, PERMIT_GENERAL, opt_tcp_queue_limit},
    {"client-to-client", 0, PERMIT_GENERAL, opt_set_flag<&options::enable_c2c>},
    {"duplicate-cn", 0, PERMIT_GENERAL, opt_set_flag<&options::duplicate_cn>},
    {"iroute", 1, PERMIT_CLIENT_INSTANCE, opt_iroute},
    {"ifconfig-push", 2, PERMIT_CLIENT_INSTANCE, opt_ifconfig_push},
    {"ifconfig-push-constraint", 2, PERMIT_GENERAL, opt_ifconfig_push_constraint},
    {"disable", 0, PERMIT_CLIENT_INSTANCE, opt_set_flag<&options::disable>},
    {"tcp-nodelay", 0, PERMIT_GENERAL, opt_tcp_nodelay},
};

// ---------------------------------------------------------------------------
// Client, pull and credentials

static void opt_push_continuation(struct option_call *c)
{
    c->options->push_continuation = atoi(c->p[1]);
}
static void opt_server_poll_timeout(struct option_call *c)
{
    c->options->server_poll_timeout = positive_atoi(c->p[1]);
}
static void opt_auth_user_pass(struct option_call *c)
{
    // Without a file name the word "stdin" is stored in its place, so the field is non-null once
    // the directive has been seen.
    c->options->auth_user_pass_file = c->p[1] ? c->p[1] : "stdin";
}
static void opt_auth_retry(struct option_call *c)
{
    // The mode is handed to auth_retry_set and not stored in the options record by this handler;
    // msglevel goes along so that a bad word can be reported.
    auth_retry_set(c->msglevel, c->p[1]);
}
static void opt_dhcp_option(struct option_call *c)
{
    // Only p[1] is sure to be present, since the row requires one parameter; p[2] may be null.
    foreign_option(c->options, c->p, 3, c->es);
}
static void opt_route_method(struct option_call *)
{
    // Accepted for configurations written for other platforms.
}

// route-method keeps a row although its handler does nothing: the row is what makes the name
// known, so removing it would turn an accepted line into an unrecognised one.
static const struct option_row rows_client2[] = {
    {"push-continuation", 1, PERMIT_PULLED, opt_push_continuation},
    {"server-poll-timeout", 1, PERMIT_GENERAL, opt_server_poll_timeout},
    {"auth-user-pass", 0, PERMIT_GENERAL, opt_auth_user_pass},
    {"auth-retry", 1, PERMIT_GENERAL, opt_auth_retry},
    {"dhcp-option", 1, PERMIT_DHCP_OPTION, opt_dhcp_option},
    {"route-method", 1, PERMIT_ROUTE_RELATED, opt_route_method},
    {"passtos", 0, PERMIT_GENERAL, opt_set_flag<&options::passtos>},
};

// These three need the extern declarations from the header to be visible outside this file, as
// const alone would make them local. They stay separate tables so that option_tables can place
// each group at its own point in the dispatch order.
const struct option_table option_table_routes2 = {rows_routes2, std::size(rows_routes2)};
const struct option_table option_table_server2 = {rows_server2, std::size(rows_server2)};
const struct option_table option_table_client2 = {rows_client2, std::size(rows_client2)};
