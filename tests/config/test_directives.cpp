// Directive rows: what each stores, and what a refused one reports and keeps.
// Lines are applied as plug-in configuration output, so a refusal is logged
// and parsing goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "config/helper.h"
#include "core/env_set.h"
#include "core/misc.h"
#include "crypto/ssl.h"
#include "net/route.h"
#include "options_fixture.h"

namespace {

struct row_case {
    const char *text;
    const char *message; // logged refusal, or nullptr when none is expected
    std::function<bool(const struct options &)> check;
};

const row_case row_cases[] = {
    // device and MTU
    {"lladdr 00:11:22:33:44:55", nullptr,
     [](const options &o) { return o.lladdr && !strcmp(o.lladdr, "00:11:22:33:44:55"); }},
    {"lladdr 0:1:2:3:4:5", nullptr, [](const options &o) { return o.lladdr != nullptr; }},
    {"lladdr 001122334455", "lladdr parm '001122334455' must be a MAC address",
     [](const options &o) { return o.lladdr == nullptr; }},
    {"txqueuelen 100", "--txqueuelen not supported on this OS", nullptr},
    // process and logging
    {"ipchange /bin/echo,one,two", nullptr,
     [](const options &o) { return !strcmp(o.ipchange, "/bin/echo one two"); }},
    {"ipchange a b", "the --ipchange directive should have at most 1 parameter.",
     [](const options &o) { return o.ipchange == nullptr; }},
    {"gremlin -3", nullptr, [](const options &o) { return o.gremlin == 0; }},
    {"status-version 3", nullptr, [](const options &o) { return o.status_file_version == 3; }},
    {"status-version 4", "--status-version must be 1 to 3",
     [](const options &o) { return o.status_file_version == 1; }},
    {"status-version 0", "--status-version must be 1 to 3", nullptr},
    // socket and timers
    {"rcvbuf -5\nsndbuf 4096", nullptr,
     [](const options &o) { return o.rcvbuf == 0 && o.sndbuf == 4096; }},
    {"socket-flags TCP_NODELAY bogus", "unknown socket flag: bogus",
     [](const options &o) { return (o.sockflags & SOCKF_TCP_NODELAY) != 0; }},
    {"shaper 99", "Bad shaper value, must be between 100 and 100000000",
     [](const options &o) { return o.shaper == 0; }},
    {"shaper 100", nullptr, [](const options &o) { return o.shaper == 100; }},
    {"shaper 100000000", nullptr, [](const options &o) { return o.shaper == 100000000; }},
    {"shaper 100000001", "Bad shaper value", [](const options &o) { return o.shaper == 0; }},
    {"keepalive -1 20", nullptr,
     [](const options &o) { return o.keepalive_ping == -1 && o.keepalive_timeout == 20; }},
    {"keepalive 10", "Unrecognized option or missing parameter(s) in [CMD-LINE]:1: keepalive",
     nullptr},
    {"ping-restart 60\nping-exit 120", nullptr,
     [](const options &o) { return o.ping_rec_timeout == 120 && o.ping_rec_timeout_action == PING_EXIT; }},
    // routes and environment
    {"max-routes 200", nullptr, [](const options &o) { return o.max_routes == 200; }},
    {"max-routes -1", "--max-routes parameter is out of range",
     [](const options &o) { return o.max_routes == 100; }},
    {"route-gateway dhcp", nullptr,
     [](const options &o) { return o.route_gateway_via_dhcp && !o.route_default_gateway; }},
    {"route-gateway bad_name!", "route-gateway parm 'bad_name!' must be a valid address", nullptr},
    {"route-gateway vpn_gateway", nullptr,
     [](const options &o) { return !strcmp(o.route_default_gateway, "vpn_gateway"); }},
    {"route-delay", nullptr,
     [](const options &o) { return o.route_delay_defined && o.route_delay == 0; }},
    {"route-delay 5 10", nullptr,
     [](const options &o) { return o.route_delay == 5 && o.route_delay_window == 10; }},
    {"route-up \"/bin/echo up\"\nroute-up /bin/true", "Multiple --route-up scripts defined.",
     [](const options &o) { return !strcmp(o.route_script, "/bin/true"); }},
    {"redirect-gateway def1 bogus", "unknown --redirect-gateway flag: bogus",
     [](const options &o) {
         return o.routes->flags == (REDIRECT_GATEWAY | REDIRECT_DEF1);
     }},
    {"redirect-private local\nredirect-gateway bypass-dhcp", nullptr,
     [](const options &o) {
         return o.routes->flags ==
                (REDIRECT_LOCAL | REDIRECT_GATEWAY | REDIRECT_BYPASS_DHCP | REDIRECT_ON);
     }},
    {"mssfix", nullptr, [](const options &o) { return o.mssfix_default == 1 && o.mssfix == 1450; }},
    {"mssfix 1300", nullptr, [](const options &o) { return o.mssfix == 1300; }},
    {"remote-random-hostname", nullptr,
     [](const options &o) { return (o.sockflags & SOCKF_REMOTE_RANDOM_HOSTNAME) != 0; }},
    // server mode
    {"server 10.8.0.0 255.255.255.0 nopool", nullptr,
     [](const options &o) {
         return o.server_defined && o.server_network == 0x0A080000u &&
                (o.server_flags & SERVER_FLAG_NOPOOL);
     }},
    {"server 10.8.0.0 255.255.255.0 bogus", "error parsing --server: bogus is not a recognized flag",
     [](const options &o) { return o.server_defined == 1; }},
    {"server 10.8.0.0 0.0.0.0", "error parsing --server parameters",
     [](const options &o) { return !o.server_defined; }},
    {"server-bridge nogw", nullptr,
     [](const options &o) {
         return o.server_bridge_proxy_dhcp && (o.server_flags & SERVER_FLAG_NOGW);
     }},
    {"server-bridge nogw x y z", nullptr,
     [](const options &o) { return o.server_bridge_proxy_dhcp && !o.server_bridge_defined; }},
    {"server-bridge 10.8.0.4 255.255.255.0", "Unrecognized option or missing parameter(s)",
     [](const options &o) { return !o.server_bridge_proxy_dhcp; }},
    {"ifconfig-pool 10.8.0.20 10.8.0.10",
     "--ifconfig-pool start IP [10.8.0.20] is greater than end IP [10.8.0.10]",
     [](const options &o) { return !o.ifconfig_pool_defined; }},
    {"ifconfig-pool 10.0.0.0 10.1.0.0", "--ifconfig-pool address range is too large",
     [](const options &o) { return !o.ifconfig_pool_defined; }},
    {"ifconfig-pool 10.8.0.10 10.8.0.20 255.255.255.0", nullptr,
     [](const options &o) {
         return o.ifconfig_pool_defined && o.ifconfig_pool_netmask == 0xFFFFFF00u;
     }},
    {"ifconfig-pool x 10.8.0.20", "error parsing --ifconfig-pool parameters", nullptr},
    {"ifconfig-pool-linear", nullptr, [](const options &o) { return o.topology == TOPOLOGY_P2P; }},
    {"hash-size 1024 512", nullptr,
     [](const options &o) { return o.real_hash_size == 1024 && o.virtual_hash_size == 512; }},
    {"hash-size 0 512", "--hash-size sizes must be >= 1 (preferably a power of 2)",
     [](const options &o) { return o.real_hash_size == 256; }},
    {"connect-freq 0 10", nullptr, [](const options &o) { return o.cf_max == 0 && o.cf_per == 10; }},
    {"connect-freq -1 10", "--connect-freq parms must be > 0", nullptr},
    {"max-clients 0", "--max-clients must be at least 1",
     [](const options &o) { return o.max_clients == 1024; }},
    {"max-clients 1", nullptr, [](const options &o) { return o.max_clients == 1; }},
    {"max-routes-per-client -4", nullptr,
     [](const options &o) { return o.max_routes_per_client == 1; }},
    {"bcast-buffers 0", "--bcast-buffers parameter must be > 0",
     [](const options &o) { return o.n_bcast_buf == 256; }},
    {"tcp-queue-limit 0", "--tcp-queue-limit parameter must be > 0", nullptr},
    {"auth-user-pass-verify /bin/true",
     "--auth-user-pass-verify requires a second parameter ('via-env' or 'via-file')",
     [](const options &o) { return !o.auth_user_pass_verify_script; }},
    {"auth-user-pass-verify /bin/true via-pipe",
     "second parm to --auth-user-pass-verify must be 'via-env' or 'via-file'", nullptr},
    {"auth-user-pass-verify /bin/true via-file", nullptr,
     [](const options &o) {
         return o.auth_user_pass_verify_script_via_file &&
                !strcmp(o.auth_user_pass_verify_script, "/bin/true");
     }},
    {"client-connect a b", "the --client-connect directive should have at most 1 parameter.",
     nullptr},
    {"client-disconnect /bin/a\nlearn-address /bin/b", nullptr,
     [](const options &o) {
         return !strcmp(o.client_disconnect_script, "/bin/a") &&
                !strcmp(o.learn_address_script, "/bin/b");
     }},
    {"ifconfig-push-constraint 10.8.0.0 255.255.255.0", nullptr,
     [](const options &o) {
         return o.push_ifconfig_constraint_defined &&
                o.push_ifconfig_constraint_netmask == 0xFFFFFF00u;
     }},
    {"client-cert-not-required\nusername-as-common-name\nauth-user-pass-optional\n"
     "no-name-remapping\nopt-verify",
     nullptr, [](const options &o) { return o.ssl_flags == 0x1F; }},
    // client side
    {"auth-user-pass", nullptr, [](const options &o) { return !strcmp(o.auth_user_pass_file, "stdin"); }},
    {"auth-retry sometimes", "--auth-retry method must be 'interact', 'nointeract', or 'none'",
     nullptr},
    {"route-method exe", nullptr, nullptr},
    {"route-method", "Unrecognized option or missing parameter(s)", nullptr},
    {"server-poll-timeout -2", nullptr, [](const options &o) { return o.server_poll_timeout == 0; }},
    {"passtos", nullptr, [](const options &o) { return o.passtos == 1; }},
    // data channel
    {"comp-lzo no\ncomp-noadapt", nullptr, [](const options &o) { return o.lzo == COMP_FRAMING; }},
    {"comp-lzo\ncomp-noadapt", nullptr, [](const options &o) { return o.lzo == 3; }},
    {"prng SHA256 8", "prng parameter nonce_secret_len must be between 16 and 64",
     [](const options &o) {
         return !strcmp(o.prng_hash, "SHA256") && o.prng_nonce_secret_len == 16;
     }},
    {"prng none", nullptr, [](const options &o) { return o.prng_hash == nullptr; }},
    {"replay-window", "replay-window option is missing window size parameter", nullptr},
    {"replay-window 65536 600", nullptr,
     [](const options &o) { return o.replay_window == 65536 && o.replay_time == 600; }},
    {"replay-window 65537", "replay-window window size parameter (65537) must be between 0 and 65536",
     nullptr},
    {"replay-window 128 601", "replay-window time window parameter (601) must be between 0 and 600",
     [](const options &o) { return o.replay_window == 128 && o.replay_time == 15; }},
    {"engine", nullptr, [](const options &o) { return !strcmp(o.engine, "auto"); }},
    {"keysize 256", nullptr, [](const options &o) { return o.keysize == 32; }},
    {"keysize 520", "Bad keysize: 520", nullptr},
    // TLS and PKCS#11
    {"askpass", nullptr, [](const options &o) { return !strcmp(o.key_pass_file, "stdin"); }},
    {"ns-cert-type peer", "--ns-cert-type must be 'client' or 'server'",
     [](const options &o) { return o.ns_cert_type == 0; }},
    {"ns-cert-type client", nullptr, [](const options &o) { return o.ns_cert_type == 0x80; }},
    {"remote-cert-tls client\nremote-cert-tls server", nullptr,
     [](const options &o) {
         return o.remote_cert_ku[0] == 0xa0 && o.remote_cert_ku[1] == 0x88 &&
                o.remote_cert_ku[2] == 0x88 &&
                !strcmp(o.remote_cert_eku, "TLS Web Server Authentication");
     }},
    {"remote-cert-ku 80 8\nremote-cert-ku zz", nullptr,
     [](const options &o) { return o.remote_cert_ku[0] == 0x80 && o.remote_cert_ku[1] == 0x08; }},
    {"remote-cert-tls peer", "--remote-cert-tls must be 'client' or 'server'", nullptr},
    {"tls-verify /bin/check,one,two", nullptr,
     [](const options &o) { return !strcmp(o.tls_verify, "/bin/check one two"); }},
    {"tls-verify a b", "the --tls-verify directive should have at most 1 parameter.", nullptr},
    {"tls-timeout -1\nreneg-bytes 10\nreneg-pkts 20\nreneg-sec 30\nhand-window 40\ntran-window 50",
     nullptr,
     [](const options &o) {
         return o.tls_timeout == 0 && o.renegotiate_bytes == 10 && o.renegotiate_packets == 20 &&
                o.renegotiate_seconds == 30 && o.handshake_window == 40 &&
                o.transition_window == 50;
     }},
    {"tls-cipher HIGH\ncrl-verify crl.pem\ntls-export-cert /tmp/x\ntls-remote CN\n"
     "remote-cert-eku 1.2.3",
     nullptr,
     [](const options &o) {
         return !strcmp(o.cipher_list, "HIGH") && !strcmp(o.crl_file, "crl.pem") &&
                !strcmp(o.tls_export_cert, "/tmp/x") && !strcmp(o.tls_remote, "CN") &&
                !strcmp(o.remote_cert_eku, "1.2.3");
     }},
    {"single-session\npush-peer-info\ntls-exit", nullptr,
     [](const options &o) { return o.single_session && o.push_peer_info && o.tls_exit; }},
    {"pkcs11-providers a.so b.so\npkcs11-protected-authentication 0 5\npkcs11-private-mode 1 zz "
     "4\npkcs11-cert-private 1",
     nullptr,
     [](const options &o) {
         return !strcmp(o.pkcs11_providers[1], "b.so") && !o.pkcs11_providers[2] &&
                o.pkcs11_protected_authentication[1] == 1 && o.pkcs11_private_mode[0] == 1 &&
                o.pkcs11_private_mode[1] == 0 && o.pkcs11_private_mode[2] == 4 &&
                o.pkcs11_cert_private[0] == 1;
     }},
    {"pkcs11-pin-cache -20\npkcs11-id abc\npkcs11-id-management", nullptr,
     [](const options &o) {
         return o.pkcs11_pin_cache_period == -20 && !strcmp(o.pkcs11_id, "abc") &&
                o.pkcs11_id_management;
     }},
};

class RowTest : public OptionsTest, public ::testing::WithParamInterface<row_case> {};

TEST_P(RowTest, StoresOrRefuses)
{
    const row_case &c = GetParam();
    SCOPED_TRACE(c.text);
    struct env_set *es = env_set_create(nullptr);
    options_string_import(&o_, (std::string(c.text) + "\n").c_str(), LOGF_IMPORT_ERROR,
                          PERMIT_MASK_PLUGIN_CONFIG, nullptr, es);
    env_set_destroy(es);
    if (c.message) {
        EXPECT_TRUE(logged(c.message)) << (lines().empty() ? "" : lines().back().text);
    } else {
        for (const auto &l : lines()) {
            EXPECT_EQ(l.flags & LOGF_OPTERR, 0u) << l.text;
        }
    }
    if (c.check) {
        EXPECT_TRUE(c.check(o_));
    }
}

INSTANTIATE_TEST_SUITE_P(Directives, RowTest, ::testing::ValuesIn(row_cases));

// A server pushing more routes than the client's list holds is refused at the
// pull level: the client keeps running with the routes that fit.
TEST_F(OptionsTest, FullRouteListFromAServerIsNotFatal)
{
    apply("max-routes 2\n", PERMIT_MASK_LOCAL);
    const char *text = "route 10.1.0.0 255.255.0.0,route 10.2.0.0 255.255.0.0,route 10.3.0.0 "
                       "255.255.0.0";
    struct buffer buf;
    buf_set_read(&buf, (const uint8_t *)text, (int)strlen(text));
    apply_push_options(&o_, &buf, PERMIT_MASK_PULL | PERMIT_ROUTE, nullptr, nullptr);
    ASSERT_TRUE(o_.routes);
    EXPECT_EQ(o_.routes->n, 2);
    EXPECT_TRUE(logged("Corvane ROUTE: cannot add more than 2 routes -- please increase the "
                       "max-routes option in the client configuration file"));
}

// A max-routes line after the first route does not resize the list.
TEST(RouteListDeathTest, FullListFromAFileIsAnOptionError)
{
    EXPECT_EXIT(
        {
            errors_to_stderr();
            struct options o;
            init_options(&o, true);
            std::string text = "route 10.0.0.1\nmax-routes 200\n";
            for (int i = 0; i < 100; ++i)
                text += "route 10.1.0." + std::to_string(i) + "\n";
            options_string_import(&o, text.c_str(), LOGF_OPTION_ERROR, PERMIT_MASK_LOCAL, nullptr,
                                  nullptr);
        },
        ::testing::ExitedWithCode(1),
        "Options error: Corvane ROUTE: cannot add more than 100 routes -- please increase the "
        "max-routes option in the client configuration file");
}

TEST(ScriptSecurityDeathTest, LevelIsStoredBeforeTheMethodIsJudged)
{
    EXPECT_EXIT(
        {
            errors_to_stderr();
            struct options o;
            init_options(&o, true);
            options_string_import(&o, "script-security 2 bogus\n", LOGF_OPTION_ERROR,
                                  PERMIT_MASK_LOCAL, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), "Options error: unknown --script-security method: bogus");
}

TEST(MtuDiscDeathTest, EndsTheProgramFromAnySource)
{
    EXPECT_EXIT(
        {
            errors_to_stderr();
            struct options o;
            init_options(&o, true);
            options_string_import(&o, "mtu-disc yes\n", LOGF_IMPORT_ERROR,
                                  PERMIT_MASK_PLUGIN_CONFIG, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), "--mtu-disc is not supported on this OS");
}

static bool env_has(const struct env_set *es, const char *entry)
{
    struct gc_arena gc = gc_new();
    bool found = false;
    for (const char **e = make_env_array(es, false, &gc); e && *e; ++e)
        found |= !strcmp(*e, entry);
    gc_free(&gc);
    return found;
}

TEST_F(OptionsTest, SetenvSafeAndDhcpOptionExport)
{
    struct env_set *es = env_set_create(nullptr);
    options_string_import(&o_, "setenv-safe X 1\ndhcp-option DNS 10.1.0.1\ndhcp-option DOMAIN a\n",
                          LOGF_IMPORT_ERROR, PERMIT_MASK_PLUGIN_CONFIG, nullptr, es);
    EXPECT_TRUE(env_has(es, "CORVANE_X=1"));
    EXPECT_TRUE(env_has(es, "foreign_option_1=dhcp-option DNS 10.1.0.1"));
    EXPECT_TRUE(env_has(es, "foreign_option_2=dhcp-option DOMAIN a"));
    env_set_destroy(es);
}

TEST_F(OptionsTest, AuthNocacheMarksTheCredentialRecords)
{
    passbuf.nocache = auth_user_pass.nocache = false;
    apply("auth-nocache\n");
    EXPECT_TRUE(passbuf.nocache);
    EXPECT_TRUE(auth_user_pass.nocache);
    passbuf.nocache = auth_user_pass.nocache = false;
}

} // namespace
