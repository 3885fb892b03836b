// The consistency checks, run on the post-processed record once per
// connection profile. The first failure is an option error (exit status 1), so
// the order of the checks is part of the behaviour; nothing is repaired here.
#include "config/options.h"

#include "core/error.h"
#include "core/misc.h"
#include "core/plugin.h"
#include "net/route.h"
#include "net/tun.h"

// Checks one connection profile together with the global options and stops at the first
// combination that cannot work. options_postprocess_verify_ce builds a fresh set of defaults,
// works out the device type, then runs the link checks, the server or the non-server checks, and
// finally the key and TLS checks. The defaults serve to detect options that have no "was given"
// mark: a value counts as given when it differs from its default. Later groups lean on earlier
// ones, since a failed check does not return. The checks hand back no result; coming back at all
// means the profile passed.
#define FAIL(...) msg(LOGF_OPTION_ERROR, __VA_ARGS__)

// Holds the rules that do not depend on the run mode. Values from ce belong to this profile,
// values from o are shared by all profiles, and many rules join one of each.
static void verify_link(const struct options *o, const struct connection_entry *ce,
                        const struct options *defaults, int dev)
{
    // A crypto self-test opens no tunnel, so it needs a key file in place of a device.
    if (o->test_crypto)
        notnull(o->shared_secret_file, "key file (--secret)");
    else
        notnull(o->dev, "TUN/TAP device (--dev)");
    // Plain tcp does not say which side connects. It has to be refused first, because the tests
    // below compare with the client or server value and would take plain tcp for neither.
    if (ce->proto == PROTO_TCPv4)
        FAIL("--proto tcp is ambiguous in this context.  Please specify --proto tcp-server or "
             "--proto tcp-client");
    if (o->daemon && o->inetd)
        FAIL("only one of --daemon or --inetd may be specified");
    // inetd passes in a socket that is already open, which leaves no address to bind or to dial.
    if (o->inetd && (ce->local || ce->remote))
        FAIL("--local or --remote cannot be used with --inetd");
    if (o->inetd && ce->proto == PROTO_TCPv4_CLIENT)
        FAIL("--proto tcp-client cannot be used with --inetd");
    // In nowait mode inetd accepts each TCP connection itself and starts one process for it, so
    // the process can only be the server end. The next two tests add TLS and tap as further
    // conditions of the same mode.
    if (o->inetd == INETD_MODE_NOWAIT && ce->proto != PROTO_TCPv4_SERVER)
        FAIL("--inetd nowait can only be used with --proto tcp-server");
    if (o->inetd == INETD_MODE_NOWAIT && !(o->tls_server || o->tls_client))
        FAIL("--inetd nowait can only be used in TLS mode");
    if (o->inetd == INETD_MODE_NOWAIT && dev != DEV_TYPE_TAP)
        FAIL("--inetd nowait only makes sense in --dev tap mode");
    if (o->lladdr && dev != DEV_TYPE_TAP)
        FAIL("--lladdr can only be used in --dev tap mode");
    // The _defined flag is tested and not the number, so giving the option with its default value
    // still counts as using it.
    if (ce->connect_retry_defined && ce->proto != PROTO_TCPv4_CLIENT)
        FAIL("--connect-retry doesn't make sense unless also used with --proto tcp-client");
    if (ce->connect_timeout_defined && ce->proto != PROTO_TCPv4_CLIENT)
        FAIL("--connect-timeout doesn't make sense unless also used with --proto tcp-client");
    if (o->tun_mtu_defined && o->link_mtu_defined)
        FAIL("only one of --tun-mtu or --link-mtu may be defined (note that --ifconfig implies "
             "--link-mtu %d)",
             1500);
    if (ce->proto != PROTO_UDPv4 && o->mtu_test)
        FAIL("--mtu-test only makes sense with --proto udp");
    if (string_defined_equal(ce->local, ce->remote) && ce->local_port == ce->remote_port)
        FAIL("--remote and --local addresses are the same");
    // The addresses inside the tunnel must differ from those that carry it, otherwise traffic for
    // the peer could be routed into the tunnel itself.
    if (string_defined_equal(ce->remote, o->ifconfig_local) ||
        string_defined_equal(ce->remote, o->ifconfig_remote_netmask))
        FAIL("--local and --remote addresses must be distinct from --ifconfig addresses");
    if (string_defined_equal(ce->local, o->ifconfig_local) ||
        string_defined_equal(ce->local, o->ifconfig_remote_netmask))
        FAIL("--local addresses must be distinct from --ifconfig addresses");
    if (string_defined_equal(o->ifconfig_local, o->ifconfig_remote_netmask))
        FAIL("local and remote/netmask --ifconfig addresses must be different");
    // bind_local false means --nobind. This test and the two after it refuse whatever asks for a
    // particular local end while binding is off.
    if (ce->bind_defined && !ce->bind_local)
        FAIL("--bind and --nobind can't be used together");
    if (ce->local && !ce->bind_local)
        FAIL("--local and --nobind don't make sense when used together");
    if (ce->local_port_defined && !ce->bind_local)
        FAIL("--lport and --nobind don't make sense when used together");
    // A side that neither knows its peer nor binds a port could not be reached and could not
    // start, so at least one of the two is needed.
    if (!ce->remote && !ce->bind_local)
        FAIL("--nobind doesn't make sense unless used with --remote");
    // The history cache size has a value even when nobody set it, so only a difference from the
    // default reveals its use. Giving the default size explicitly therefore passes.
    if (!o->management_addr &&
        (o->management_flags || o->management_write_peer_info_file ||
         o->management_log_history_cache != defaults->management_log_history_cache))
        FAIL("--management is not specified, however one or more options which modify the "
             "behavior of --management were specified");
    // The user and group of a connecting process can be learned from a unix domain socket but not
    // from a TCP one.
    if ((o->management_client_user || o->management_client_group) &&
        !(o->management_flags & MGMT_UNIX_SOCKET))
        FAIL("--management-client-(user|group) can only be used on unix domain sockets");
    // Fragmenting concerns the size of single datagrams, and TCP is a byte stream without them.
    if (ce->proto != PROTO_UDPv4 && o->fragment)
        FAIL("--fragment can only be used with --proto udp");
    if (ce->proto != PROTO_UDPv4 && o->explicit_exit_notification)
        FAIL("--explicit-exit-notify can only be used with --proto udp");
    if (!ce->remote && ce->proto == PROTO_TCPv4_CLIENT)
        FAIL("--remote MUST be used in TCP Client mode");
    // The explicit proxy is a setting of the profile, automatic detection one of the whole record;
    // either of them requires this profile to be a TCP client.
    if ((ce->http_proxy_options || o->auto_proxy_info) && ce->proto != PROTO_TCPv4_CLIENT)
        FAIL("--http-proxy or --auto-proxy MUST be used in TCP Client mode (i.e. --proto "
             "tcp-client)");
    if (ce->http_proxy_options && ce->socks_proxy_server)
        FAIL("--http-proxy can not be used together with --socks-proxy");
    if (ce->socks_proxy_server && ce->proto == PROTO_TCPv4_SERVER)
        FAIL("--socks-proxy can not be used in TCP Server mode");
    // The list belongs to the whole record, so a profile that is fine by itself can still fail
    // here because of its neighbours.
    if (ce->proto == PROTO_TCPv4_SERVER && connection_list_defined(o))
        FAIL("TCP server mode allows at most one --remote address");
}

// Refuses client-side options first, then options whose partner is absent, then login settings
// with nothing to back them. It runs after verify_link, so plain tcp has already been turned away.
static void verify_server(const struct options *o, const struct connection_entry *ce, int dev)
{
    // Shared ending of three messages below; it is passed as a %s argument, not pasted into the
    // format.
    static const char postfix[] =
        "must be used with --management-client-auth, an --auth-user-pass-verify script, or "
        "plugin";
    if (dev != DEV_TYPE_TUN && dev != DEV_TYPE_TAP)
        FAIL("--mode server only works with --dev tun or --dev tap");
    if (o->pull)
        FAIL("--pull cannot be used with --mode server");
    if (!(ce->proto == PROTO_UDPv4 || ce->proto == PROTO_TCPv4_SERVER))
        FAIL("--mode server currently only supports --proto udp or --proto tcp-server");
    // This also fixes the path through verify_keys: a server profile that gets there takes the TLS
    // branch.
    if (!o->tls_server)
        FAIL("--mode server requires --tls-server");
    if (ce->remote)
        FAIL("--remote cannot be used with --mode server");
    if (!ce->bind_local)
        FAIL("--nobind cannot be used with --mode server");
    if (ce->http_proxy_options)
        FAIL("--http-proxy cannot be used with --mode server");
    if (ce->socks_proxy_server)
        FAIL("--socks-proxy cannot be used with --mode server");
    // Here the mere presence of a list is refused, whereas verify_link asks
    // connection_list_defined.
    if (o->connection_list)
        FAIL("<connection> cannot be used with --mode server");
    if (o->tun_ipv6)
        FAIL("--tun-ipv6 cannot be used with --mode server");
    if (o->shaper)
        FAIL("--shaper cannot be used with --mode server");
    if (o->inetd)
        FAIL("--inetd cannot be used with --mode server");
    if (o->ipchange)
        FAIL("--ipchange cannot be used with --mode server (use --client-connect instead)");
    // Either half of the rate limit being nonzero counts as use of the option.
    if (ce->proto != PROTO_UDPv4 && (o->cf_max || o->cf_per))
        FAIL("--connect-freq only works with --mode server --proto udp.  Try --max-clients "
             "instead.");
    // A pool netmask fits tap in any topology, but tun only in the subnet topology, where clients
    // share one subnet. With tun and another topology the test fails.
    if (o->ifconfig_pool_netmask &&
        !(dev == DEV_TYPE_TAP || (dev == DEV_TYPE_TUN && o->topology == TOPOLOGY_SUBNET)))
        FAIL("The third parameter to --ifconfig-pool (netmask) is only valid in --dev tap mode");
    if (o->explicit_exit_notification)
        FAIL("--explicit-exit-notify cannot be used with --mode server");
    // routes may be null when no route options were given, so the pointer is tested before its
    // flags.
    if (o->routes && (o->routes->flags & REDIRECT_ON))
        FAIL("--redirect-gateway cannot be used with --mode server (however --push "
             "\"redirect-gateway\" is fine)");
    if (o->route_delay_defined)
        FAIL("--route-delay cannot be used with --mode server");
    if (o->up_delay)
        FAIL("--up-delay cannot be used with --mode server");
    if (!o->ifconfig_pool_defined && o->ifconfig_pool_persist_filename)
        FAIL("--ifconfig-pool-persist must be used with --ifconfig-pool");
    if (o->auth_user_pass_file)
        FAIL("--auth-user-pass cannot be used with --mode server (it should be used on the "
             "client side only)");
    if (o->ccd_exclusive && !o->client_config_dir)
        FAIL("--ccd-exclusive must be used with --client-config-dir");
    if (o->key_method != 2)
        FAIL("--mode server requires --key-method 2");
    // True when a script, a plugin or the management client can judge a login. One of them is
    // enough for all three flags below.
    const bool external_auth = o->auth_user_pass_verify_script || o->plugin_list ||
                               (o->management_flags & MGMT_CLIENT_AUTH);
    // Without a client certificate, the outside check is what remains to identify a client.
    if ((o->ssl_flags & TLSF_CLIENT_CERT_NOT_REQUIRED) && !external_auth)
        FAIL("--client-cert-not-required %s", postfix);
    if ((o->ssl_flags & TLSF_USERNAME_AS_COMMON_NAME) && !external_auth)
        FAIL("--username-as-common-name %s", postfix);
    if ((o->ssl_flags & TLSF_AUTH_USER_PASS_OPTIONAL) && !external_auth)
        FAIL("--auth-user-pass-optional %s", postfix);
    // script_method is global state, not part of the record. The system method runs scripts
    // through a shell, where characters left unmapped in a name could have a meaning.
    if ((o->ssl_flags & TLSF_NO_NAME_REMAPPING) && script_method == SCRIPT_METHOD_SYSTEM)
        FAIL("--script-security method='system' cannot be combined with --no-name-remapping");
}

// Counterpart of verify_server: options that only a server acts on are refused here, so that they
// do not go unnoticed without effect.
static void verify_not_server(const struct options *o, const struct options *defaults)
{
    if (o->ifconfig_pool_defined || o->ifconfig_pool_persist_filename)
        FAIL("--ifconfig-pool/--ifconfig-pool-persist requires --mode server");
    // Both table sizes have defaults, so a changed value is the sign that --hash-size was given.
    if (o->real_hash_size != defaults->real_hash_size ||
        o->virtual_hash_size != defaults->virtual_hash_size)
        FAIL("--hash-size requires --mode server");
    if (o->learn_address_script)
        FAIL("--learn-address requires --mode server");
    if (o->client_connect_script)
        FAIL("--client-connect requires --mode server");
    if (o->client_disconnect_script)
        FAIL("--client-disconnect requires --mode server");
    if (o->client_config_dir || o->ccd_exclusive)
        FAIL("--client-config-dir/--ccd-exclusive requires --mode server");
    if (o->enable_c2c)
        FAIL("--client-to-client requires --mode server");
    if (o->duplicate_cn)
        FAIL("--duplicate-cn requires --mode server");
    if (o->cf_max || o->cf_per)
        FAIL("--connect-freq requires --mode server");
    // The flags share one word, and testing the bits one by one lets the message name the option
    // at fault.
    if (o->ssl_flags & TLSF_CLIENT_CERT_NOT_REQUIRED)
        FAIL("--client-cert-not-required requires --mode server");
    if (o->ssl_flags & TLSF_USERNAME_AS_COMMON_NAME)
        FAIL("--username-as-common-name requires --mode server");
    if (o->ssl_flags & TLSF_AUTH_USER_PASS_OPTIONAL)
        FAIL("--auth-user-pass-optional requires --mode server");
    if (o->ssl_flags & TLSF_NO_NAME_REMAPPING)
        FAIL("--no-name-remapping requires --mode server");
    if (o->ssl_flags & TLSF_OPT_VERIFY)
        FAIL("--opt-verify requires --mode server");
    if (o->server_flags & SERVER_FLAG_TCP_NODELAY)
        FAIL("--tcp-nodelay requires --mode server");
    if (o->auth_user_pass_verify_script)
        FAIL("--auth-user-pass-verify requires --mode server");
}

// Shared by MUST_BE_UNDEF and the --pull test. From the macro, name is the member's spelling, so
// the user reads ca_file and not --ca.
static void tls_only(const char *name)
{
    FAIL("Parameter %s can only be specified in TLS-mode, i.e. where --tls-server or "
         "--tls-client is also specified.",
         name);
}

// Settles the replay window, then the choice between TLS and a static key, then where the
// certificates come from. d supplies the defaults for each "was it changed" test.
static void verify_keys(const struct options *o, const struct connection_entry *ce,
                        const struct options *d)
{
    const bool pull = o->pull;
    if (ce->proto != PROTO_UDPv4 &&
        (o->replay_window != d->replay_window || o->replay_time != d->replay_time))
        FAIL("--replay-window only makes sense with --proto udp");
    // Only UDP profiles can still fail here, since a changed window on another protocol was
    // refused just above.
    if (!o->replay && (o->replay_window != d->replay_window || o->replay_time != d->replay_time))
        FAIL("--replay-window doesn't make sense when replay protection is disabled with "
             "--no-replay");
    // Each setting is turned into 0 or 1 so that pointers and flags can be added up. --tls-server
    // with --secret gives 2 and fails; none of the three gives 0 and passes.
    if ((o->tls_server ? 1 : 0) + (o->tls_client ? 1 : 0) + (o->shared_secret_file ? 1 : 0) > 1)
        FAIL("specify only one of --tls-server, --tls-client, or --secret");
    if (o->tls_server)
        notnull(o->dh_file, "DH file (--dh)");

    // Credentials come from exactly one of three sources, tried in this order: a PKCS#11 token, a
    // PKCS#12 file, separate files. The first one present decides which other options count as
    // conflicts.
    if (o->tls_server || o->tls_client) {
        // The first slot stands for the whole provider list.
        if (o->pkcs11_providers[0]) {
            notnull(o->ca_file, "CA file (--ca)");
            // Together with the next test this demands exactly one of the two: both set fails
            // here, neither set fails there.
            if (o->pkcs11_id_management && o->pkcs11_id)
                FAIL("Parameter --pkcs11-id cannot be used when --pkcs11-id-management is also "
                     "specified.");
            if (!o->pkcs11_id_management && !o->pkcs11_id)
                FAIL("Parameter --pkcs11-id or --pkcs11-id-management should be specified.");
            if (o->cert_file)
                FAIL("Parameter --cert cannot be used when --pkcs11-provider is also "
                     "specified.");
            if (o->priv_key_file)
                FAIL("Parameter --key cannot be used when --pkcs11-provider is also specified.");
            if (o->pkcs12_file)
                FAIL("Parameter --pkcs12 cannot be used when --pkcs11-provider is also "
                     "specified.");
        } else if (o->pkcs12_file) {
            // Only --capath is refused beside PKCS#12; ca_file is not tested in this branch, so a
            // separate CA file may be given.
            if (o->ca_path)
                FAIL("Parameter --capath cannot be used when --pkcs12 is also specified.");
            if (o->cert_file)
                FAIL("Parameter --cert cannot be used when --pkcs12 is also specified.");
            if (o->priv_key_file)
                FAIL("Parameter --key cannot be used when --pkcs12 is also specified.");
        } else {
            if (!o->ca_file && !o->ca_path)
                FAIL("You must define CA file (--ca) or CA path (--capath)");
            // A pulling client may log in by password alone. Servers do not get here with pull
            // set, because verify_server refuses it, so they need both files.
            if (pull) {
                // With sum 0 a password file is required, and 2 is a complete pair. With sum 1 the
                // check fails even when --auth-user-pass is present, as half a pair is of no use.
                const int sum = (o->cert_file ? 1 : 0) + (o->priv_key_file ? 1 : 0);
                if (sum == 0 && !o->auth_user_pass_file)
                    FAIL("No client-side authentication method is specified.  You must use "
                         "either --cert/--key, --pkcs12, or --auth-user-pass");
                if (sum == 1)
                    FAIL("If you use one of --cert or --key, you must use them both");
            } else {
                notnull(o->cert_file, "certificate file (--cert) or PKCS#12 file (--pkcs12)");
                notnull(o->priv_key_file, "private key file (--key) or PKCS#12 file (--pkcs12)");
            }
        }
    } else {
// MUST_BE_UNDEF(ca_file) becomes if (o->ca_file != d->ca_file) tls_only("ca_file"). It needs o and
// d in scope, and being a bare if it must not be followed by an else. Strings are compared by
// address, not by content.
#define MUST_BE_UNDEF(member)                                                                  \
    if (o->member != d->member)                                                                \
    tls_only(#member)
        MUST_BE_UNDEF(ca_file);
        MUST_BE_UNDEF(ca_path);
        MUST_BE_UNDEF(dh_file);
        MUST_BE_UNDEF(cert_file);
        MUST_BE_UNDEF(priv_key_file);
        MUST_BE_UNDEF(pkcs12_file);
        MUST_BE_UNDEF(cipher_list);
        MUST_BE_UNDEF(tls_verify);
        MUST_BE_UNDEF(tls_export_cert);
        MUST_BE_UNDEF(tls_remote);
        // Numeric members such as this one pass when they were given explicitly with the default
        // value, because only a difference is visible.
        MUST_BE_UNDEF(tls_timeout);
        MUST_BE_UNDEF(renegotiate_bytes);
        MUST_BE_UNDEF(renegotiate_packets);
        MUST_BE_UNDEF(renegotiate_seconds);
        MUST_BE_UNDEF(handshake_window);
        MUST_BE_UNDEF(transition_window);
        MUST_BE_UNDEF(tls_auth_file);
        MUST_BE_UNDEF(single_session);
        MUST_BE_UNDEF(push_peer_info);
        MUST_BE_UNDEF(tls_exit);
        MUST_BE_UNDEF(crl_file);
        MUST_BE_UNDEF(key_method);
        MUST_BE_UNDEF(ns_cert_type);
        // Only the first element is compared. Naming a whole array would compare the addresses of
        // two different records, which can never be equal.
        MUST_BE_UNDEF(remote_cert_ku[0]);
        MUST_BE_UNDEF(remote_cert_eku);
        MUST_BE_UNDEF(pkcs11_providers[0]);
        MUST_BE_UNDEF(pkcs11_private_mode[0]);
        MUST_BE_UNDEF(pkcs11_id);
        MUST_BE_UNDEF(pkcs11_id_management);
#undef MUST_BE_UNDEF
        // Static key mode has no TLS control channel over which options could be pulled.
        if (pull)
            tls_only("--pull");
    }
}

// Entry point for one profile. The caller repeats it for each profile, so the global options are
// checked again every time, against different ce values.
void options_postprocess_verify_ce(const struct options *o, const struct connection_entry *ce)
{
    struct options defaults;
    init_options(&defaults, true);
    // Worked out once, so that the link and server checks judge the same device type.
    const int dev = dev_type_enum(o->dev, o->dev_type);

    verify_link(o, ce, &defaults, dev);
    // Exactly one of the two groups runs. Both come before verify_keys, which relies on what the
    // server group has ruled out.
    if (o->mode == RUN_MODE_SERVER)
        verify_server(o, ce, dev);
    else
        verify_not_server(o, &defaults);
    verify_keys(o, ce, &defaults);
    // A server with a password file has already failed in verify_server with a more fitting
    // message, so this catches the remaining modes.
    if (o->auth_user_pass_file && !o->pull)
        FAIL("--auth-user-pass requires --pull");

    // Reached only when every check has passed; a failing one ends the program before this
    // cleanup.
    uninit_options(&defaults);
}
