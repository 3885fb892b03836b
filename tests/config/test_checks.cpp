// The consistency checks and the shorthand refusals, over the built daemon:
// each configuration ends with its one option error, exit status 1, before
// any device, socket or management port is opened.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/options.h"
#include "core/error.h"

namespace {

// What a finished run leaves behind. The status tells a refusal (1) from a tunnel that started,
// and the text tells which check refused, so the test needs both.
struct run_result {
    // Exit code of the shell command, or -1 when popen failed or the shell did not exit normally,
    // for example when a signal ended it.
    int status;
    // Standard output and standard error, joined on one pipe by 2>&1 and kept as read, newlines
    // included.
    std::string out;
};

// Runs the daemon through a shell and waits for its end. args is pasted in unquoted, so the shell
// splits it into words, and a row must not hold shell characters it doesn't mean to use. The cd to
// /tmp makes relative names such as ca or ccd resolve there, and /dev/null as input keeps a read
// of standard input from waiting. A run killed by the timeout ends with 137 (128 + 9), not 1, so
// it can't pass for a refusal.
run_result run_daemon(const std::string &args)
{
    // A check that wrongly passes would start a tunnel: the timeout ends it.
    const std::string cmd = "cd /tmp && timeout -s KILL 5 " + std::string(CORVANE_EXE) + " " +
                            args + " </dev/null 2>&1";
    // popen hands the command to sh, which is what makes the cd, the && and the redirections work.
    FILE *fp = popen(cmd.c_str(), "r");
    // The -1 is a status no exited process can have, so an early return can't be mistaken for a
    // real result.
    run_result r{-1, ""};
    // Without a pipe the caller gets status -1 and empty text, and its own checks then report the
    // failure.
    if (!fp)
        return r;
    // The buffer size only sets how much is read at a time; longer output takes more rounds of the
    // loop.
    char buf[4096];
    size_t n;
    // Reads until the daemon side closes the pipe. This has to come before pclose: a child with
    // more output than the pipe holds would otherwise still be writing. The bytes carry no
    // terminating NUL, hence the append with an explicit count.
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        r.out.append(buf, n);
    // Waits for the shell to end and returns a wait status, not an exit code: exit code 1 arrives
    // here as 256 on Linux and has to be unpacked first.
    const int st = pclose(fp);
    // WEXITSTATUS has a meaning only when WIFEXITED holds, so an end by signal is mapped to -1
    // instead of to a stray number.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// One row of the table below: a command line and the error it must end with. Both pointers refer
// to string literals, so the copies gtest makes of a row stay valid for the whole run.
struct refusal {
    // Shell words, placed after the program name by run_daemon.
    const char *args;
    // The error text alone; the test adds the "Options error: " prefix and the usage hint. It is
    // compared as plain text, so brackets, dots and double spaces must match exactly.
    const char *message;
};

// A server configuration that passes every check on its own.
#define SRV "--mode server --dev tun --tls-server --ca ca --cert c --key k --dh dh "
// A TLS client with its certificate files but without --pull, for rows that need the key checks
// behind them. Like SRV it ends in a space, because the compiler joins it directly to the literal
// that follows.
#define TLSC "--dev null --tls-client --ca ca --cert c --key k "

// Each command line must meet its own check before any other that would refuse it, so a row
// carries just enough options to get past the earlier ones. The --key-method 1 row, for instance,
// needs the whole of SRV, or a lacking device or DH file could be reported instead. Rows for
// ranges sit just outside the limit: --keepalive 10 15 fails because 15 is less than 2 * 10. The
// test creates none of the files named here, so the refusal can't depend on their contents.
const refusal refusals[] = {
    // basics and the link
    {"--test-crypto", "You must define key file (--secret)"},
    {"--verb 1", "You must define TUN/TAP device (--dev)"},
    {"--dev null --proto tcp",
     "--proto tcp is ambiguous in this context.  Please specify --proto tcp-server or --proto "
     "tcp-client"},
    {"--dev null --lladdr 00:11:22:33:44:55", "--lladdr can only be used in --dev tap mode"},
    {"--dev null --connect-retry 3",
     "--connect-retry doesn't make sense unless also used with --proto tcp-client"},
    {"--dev null --connect-timeout 3",
     "--connect-timeout doesn't make sense unless also used with --proto tcp-client"},
    {"--dev null --tun-mtu 1400 --link-mtu 1500",
     "only one of --tun-mtu or --link-mtu may be defined (note that --ifconfig implies "
     "--link-mtu 1500)"},
    {"--dev null --proto tcp-server --mtu-test", "--mtu-test only makes sense with --proto udp"},
    {"--dev null --local 127.0.0.1 --remote 127.0.0.1", "--remote and --local addresses are the same"},
    {"--dev null --remote 10.1.0.1 --ifconfig 10.1.0.1 10.1.0.2",
     "--local and --remote addresses must be distinct from --ifconfig addresses"},
    {"--dev null --local 10.1.0.2 --ifconfig 10.1.0.1 10.1.0.2",
     "--local addresses must be distinct from --ifconfig addresses"},
    {"--dev null --ifconfig 10.1.0.1 10.1.0.1",
     "local and remote/netmask --ifconfig addresses must be different"},
    {"--dev null --bind --nobind", "--bind and --nobind can't be used together"},
    {"--dev null --local 127.0.0.1 --nobind",
     "--local and --nobind don't make sense when used together"},
    {"--dev null --lport 5000 --nobind", "--lport and --nobind don't make sense when used together"},
    {"--dev null --nobind", "--nobind doesn't make sense unless used with --remote"},
    {"--dev null --management-hold",
     "--management is not specified, however one or more options which modify the behavior of "
     "--management were specified"},
    {"--dev null --management-log-cache 10",
     "--management is not specified, however one or more options which modify the behavior of "
     "--management were specified"},
    {"--dev null --management 127.0.0.1 7505 --management-client-user nobody",
     "--management-client-(user|group) can only be used on unix domain sockets"},
    {"--dev null --proto tcp-server --fragment 1000", "--fragment can only be used with --proto udp"},
    {"--dev null --proto tcp-server --explicit-exit-notify",
     "--explicit-exit-notify can only be used with --proto udp"},
    {"--dev null --proto tcp-client --bind", "--remote MUST be used in TCP Client mode"},
    {"--dev null --http-proxy-timeout 5",
     "--http-proxy or --auto-proxy MUST be used in TCP Client mode (i.e. --proto tcp-client)"},
    {"--dev null --proto tcp-client --remote 10.9.9.9 --http-proxy 10.9.9.8 8080 --socks-proxy "
     "10.9.9.7",
     "--http-proxy can not be used together with --socks-proxy"},
    {"--dev null --proto tcp-server --socks-proxy 10.9.9.7",
     "--socks-proxy can not be used in TCP Server mode"},
    {"--dev null --proto tcp-server --remote 10.9.9.9 --remote 10.9.9.8",
     "TCP server mode allows at most one --remote address"},
    // the second profile fails after the first one passed
    {"--dev null --remote 10.9.9.9 1194 tcp-client --connect-timeout 3 --remote 10.9.9.8 1194 udp",
     "--connect-timeout doesn't make sense unless also used with --proto tcp-client"},

    // server mode
    {"--mode server --dev null", "--mode server only works with --dev tun or --dev tap"},
    {"--mode server --dev tun --pull", "--pull cannot be used with --mode server"},
    {"--mode server --dev tun --proto tcp-client --remote 10.9.9.9",
     "--mode server currently only supports --proto udp or --proto tcp-server"},
    {"--mode server --dev tun --tls-client", "--mode server requires --tls-server"},
    {SRV "--remote 10.9.9.9", "--remote cannot be used with --mode server"},
    {SRV "--bind --socks-proxy 10.9.9.7", "--socks-proxy cannot be used with --mode server"},
    {SRV "--tun-ipv6", "--tun-ipv6 cannot be used with --mode server"},
    {SRV "--shaper 1000", "--shaper cannot be used with --mode server"},
    {SRV "--ipchange x", "--ipchange cannot be used with --mode server (use --client-connect instead)"},
    {SRV "--proto tcp-server --connect-freq 1 1",
     "--connect-freq only works with --mode server --proto udp.  Try --max-clients instead."},
    {SRV "--ifconfig-pool 10.8.0.4 10.8.0.8 255.255.255.0",
     "The third parameter to --ifconfig-pool (netmask) is only valid in --dev tap mode"},
    {SRV "--explicit-exit-notify", "--explicit-exit-notify cannot be used with --mode server"},
    {SRV "--redirect-gateway def1",
     "--redirect-gateway cannot be used with --mode server (however --push \"redirect-gateway\" "
     "is fine)"},
    {SRV "--route-delay", "--route-delay cannot be used with --mode server"},
    {SRV "--up-delay", "--up-delay cannot be used with --mode server"},
    {SRV "--ifconfig-pool-persist ipp.txt", "--ifconfig-pool-persist must be used with --ifconfig-pool"},
    {SRV "--auth-user-pass up.txt",
     "--auth-user-pass cannot be used with --mode server (it should be used on the client side "
     "only)"},
    {SRV "--ccd-exclusive", "--ccd-exclusive must be used with --client-config-dir"},
    {SRV "--key-method 1", "--mode server requires --key-method 2"},
    {SRV "--client-cert-not-required",
     "--client-cert-not-required must be used with --management-client-auth, an "
     "--auth-user-pass-verify script, or plugin"},
    {SRV "--username-as-common-name",
     "--username-as-common-name must be used with --management-client-auth, an "
     "--auth-user-pass-verify script, or plugin"},
    {SRV "--auth-user-pass-optional",
     "--auth-user-pass-optional must be used with --management-client-auth, an "
     "--auth-user-pass-verify script, or plugin"},
    {SRV "--script-security 2 system --no-name-remapping",
     "--script-security method='system' cannot be combined with --no-name-remapping"},

    // server directives outside server mode
    {"--dev null --ifconfig-pool 10.8.0.4 10.8.0.8",
     "--ifconfig-pool/--ifconfig-pool-persist requires --mode server"},
    {"--dev null --hash-size 512 512", "--hash-size requires --mode server"},
    {"--dev null --learn-address x", "--learn-address requires --mode server"},
    {"--dev null --client-connect x", "--client-connect requires --mode server"},
    {"--dev null --client-disconnect x", "--client-disconnect requires --mode server"},
    {"--dev null --client-config-dir ccd", "--client-config-dir/--ccd-exclusive requires --mode server"},
    {"--dev null --client-to-client", "--client-to-client requires --mode server"},
    {"--dev null --duplicate-cn", "--duplicate-cn requires --mode server"},
    {"--dev null --connect-freq 1 1", "--connect-freq requires --mode server"},
    {"--dev null --client-cert-not-required", "--client-cert-not-required requires --mode server"},
    {"--dev null --username-as-common-name", "--username-as-common-name requires --mode server"},
    {"--dev null --auth-user-pass-optional", "--auth-user-pass-optional requires --mode server"},
    {"--dev null --no-name-remapping", "--no-name-remapping requires --mode server"},
    {"--dev null --opt-verify", "--opt-verify requires --mode server"},
    {"--dev null --tcp-nodelay", "--tcp-nodelay requires --mode server"},
    {"--dev null --auth-user-pass-verify x via-env", "--auth-user-pass-verify requires --mode server"},

    // data channel and key source
    {"--dev null --proto tcp-server --replay-window 128",
     "--replay-window only makes sense with --proto udp"},
    {"--dev null --no-replay --replay-window 128",
     "--replay-window doesn't make sense when replay protection is disabled with --no-replay"},
    {"--dev null --tls-server --tls-client", "specify only one of --tls-server, --tls-client, or --secret"},
    {"--dev null --tls-client --secret k", "specify only one of --tls-server, --tls-client, or --secret"},
    {"--dev null --tls-server", "You must define DH file (--dh)"},
    {"--dev null --tls-client --pkcs11-providers p.so --capath d", "You must define CA file (--ca)"},
    {"--dev null --tls-client --pkcs11-providers p.so --ca ca --pkcs11-id x --pkcs11-id-management",
     "Parameter --pkcs11-id cannot be used when --pkcs11-id-management is also specified."},
    {"--dev null --tls-client --pkcs11-providers p.so --ca ca",
     "Parameter --pkcs11-id or --pkcs11-id-management should be specified."},
    {"--dev null --tls-client --pkcs11-providers p.so --ca ca --pkcs11-id x --cert c",
     "Parameter --cert cannot be used when --pkcs11-provider is also specified."},
    {"--dev null --tls-client --pkcs12 p.p12 --capath d",
     "Parameter --capath cannot be used when --pkcs12 is also specified."},
    {"--dev null --tls-client --pkcs12 p.p12 --key k",
     "Parameter --key cannot be used when --pkcs12 is also specified."},
    {"--dev null --tls-client --cert c --key k",
     "You must define CA file (--ca) or CA path (--capath)"},
    {"--dev null --tls-client --pull --ca ca",
     "No client-side authentication method is specified.  You must use either --cert/--key, "
     "--pkcs12, or --auth-user-pass"},
    {"--dev null --tls-client --pull --ca ca --cert c",
     "If you use one of --cert or --key, you must use them both"},
    {"--dev null --tls-client --ca ca",
     "You must define certificate file (--cert) or PKCS#12 file (--pkcs12)"},
    {"--dev null --tls-client --ca ca --cert c",
     "You must define private key file (--key) or PKCS#12 file (--pkcs12)"},
    {"--dev null --secret k --tls-timeout 5",
     "Parameter tls_timeout can only be specified in TLS-mode, i.e. where --tls-server or "
     "--tls-client is also specified."},
    {"--dev null --ca ca",
     "Parameter ca_file can only be specified in TLS-mode, i.e. where --tls-server or "
     "--tls-client is also specified."},
    {"--dev null --remote-cert-tls server",
     "Parameter remote_cert_ku[0] can only be specified in TLS-mode, i.e. where --tls-server or "
     "--tls-client is also specified."},
    {"--dev null --pull",
     "Parameter --pull can only be specified in TLS-mode, i.e. where --tls-server or "
     "--tls-client is also specified."},
    {TLSC "--auth-user-pass up.txt", "--auth-user-pass requires --pull"},

    // directives refused while they are parsed
    {"--show-proxy-settings", "Proxy error: PROXY: automatic detection not supported on this OS"},
    {"--dev null --txqueuelen 100", "--txqueuelen not supported on this OS"},
    {"--dev null --setenv GENERIC_CONFIG 1",
     "this is a generic configuration and cannot directly be used"},
    {"--dev null --ifconfig-push 10.8.0.5 10.8.0.6",
     "option 'ifconfig-push' cannot be used in this context"},
    {"--dev null --push-continuation 1", "option 'push-continuation' cannot be used in this context"},

    // the shorthand directives
    {"--dev tun --server 10.8.0.1 255.255.255.0",
     "--server directive network/netmask combination is invalid"},
    {"--dev tun --server 10.8.0.0 255.0.255.0",
     "--server directive network/netmask combination is invalid"},
    {"--dev tun --server 10.8.0.1 255.255.255.255", "--server directive netmask is invalid"},
    {"--dev tun --server 10.0.0.0 255.0.0.0",
     "--server directive netmask allows for too many host addresses (subnet must be "
     "255.255.0.0 (/16) or higher)"},
    {"--dev tun --server 10.8.0.0 255.255.255.252",
     "--server directive when used with --dev tun must define a subnet of 255.255.255.248 (/29) "
     "or lower"},
    {"--dev tap --server 10.8.0.0 255.255.255.254",
     "--server directive when used with --dev tap must define a subnet of 255.255.255.252 (/30) "
     "or lower"},
    {"--dev tun --server 10.8.0.0 0.0.0.0", "error parsing --server parameters"},
    {"--dev tun --server 10.8.0.0 255.255.255.0 pool",
     "error parsing --server: pool is not a recognized flag"},
    {"--dev null --server 10.8.0.0 255.255.255.0",
     "--server directive only makes sense with --dev tun or --dev tap"},
    {"--dev tun --server 10.8.0.0 255.255.255.0 --client",
     "--server and --client cannot be used together"},
    {"--dev tap --server 10.8.0.0 255.255.255.0 --server-bridge",
     "--server and --server-bridge cannot be used together"},
    {"--dev tun --server 10.8.0.0 255.255.255.0 --secret k",
     "--server and --secret cannot be used together (you must use SSL/TLS keys)"},
    {"--dev tun --server 10.8.0.0 255.255.255.0 --ifconfig-pool 10.8.0.10 10.8.0.20",
     "--server already defines an ifconfig-pool, so you can't also specify --ifconfig-pool "
     "explicitly"},
    {"--dev tap --server-bridge --client", "--server-bridge and --client cannot be used together"},
    {"--dev tap --server-bridge 10.8.0.4 255.255.255.0 10.8.0.128 10.8.0.254 --ifconfig-pool "
     "10.8.0.10 10.8.0.20",
     "--server-bridge already defines an ifconfig-pool, so you can't also specify "
     "--ifconfig-pool explicitly"},
    {"--dev tap --server-bridge nogw --secret k",
     "--server-bridge and --secret cannot be used together (you must use SSL/TLS keys)"},
    {"--dev tun --server-bridge", "--server-bridge directive only makes sense with --dev tap"},
    {"--dev tap --server-bridge 192.168.8.4 255.255.255.0 192.168.8.128 192.168.9.254",
     "--server-bridge IP addresses 192.168.8.128 and 192.168.9.254 are not in the same "
     "255.255.255.0 subnet"},
    {"--dev tap --server-bridge 192.168.8.4 255.255.255.0 192.168.8.200 192.168.8.100",
     "--ifconfig-pool start IP [192.168.8.200] is greater than end IP [192.168.8.100]"},
    {"--dev tun --client --key-method 1", "--client requires --key-method 2"},
    {"--dev null --keepalive 0 10", "--keepalive parameters must be > 0"},
    {"--dev null --keepalive 10 15",
     "the second parameter to --keepalive (restart timeout=15) must be at least twice the value "
     "of the first parameter (ping interval=10).  A ratio of 1:5 or 1:6 would be even better.  "
     "Recommended setting is --keepalive 10 60."},
    {"--dev null --keepalive 10 60 --ping 5",
     "--keepalive conflicts with --ping, --ping-exit, or --ping-restart.  If you use "
     "--keepalive, you don't need any of the other --ping directives."},
};

// Holds no state of its own; it only ties the test body to the row type. Each row becomes a
// separate test with its own result, so one failing row doesn't hide those after it.
class Refusal : public ::testing::TestWithParam<refusal> {};

// Checks the end of the output rather than the whole, because notes or warnings may come before
// the error. The search for the first error and the list of forbidden words then limit what that
// earlier text may contain.
TEST_P(Refusal, EndsWithItsOptionError)
{
    // The parameter outlives the test body, so a reference is enough.
    const refusal &c = GetParam();
    // gtest names the rows by index only, so the trace is what shows which command line failed.
    SCOPED_TRACE(c.args);
    // A fresh process for each row, so no parsed option or open file carries over to the next one.
    const run_result r = run_daemon(c.args);
    // EXPECT rather than ASSERT: with a wrong status the text checks still run and print the
    // output that explains it.
    EXPECT_EQ(r.status, 1);
    // the one error and the usage hint are the last lines: the first failing
    // check is the only one reported
    const std::string tail = std::string("Options error: ") + c.message +
                             "\nUse --help for more information.\n";
    // Has to stop the test here. The next line subtracts the sizes as unsigned numbers, and output
    // shorter than the tail would wrap to a huge position and make substr throw.
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    // Comparing the cut-out end, instead of searching for the message, also proves that nothing
    // follows the usage hint.
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    // find gives the first occurrence, so this holds only if no other error precedes the expected
    // one. With 500 characters of output and a tail of 90, the first "Options error:" must stand
    // at 410.
    EXPECT_EQ(r.out.find("Options error:"), r.out.size() - tail.size()) << r.out;
    // nothing was opened before the refusal
    for (const char *opened : {"opened", "link local", "Listening", "MANAGEMENT:", "Socket Buffers", " built on "})
        EXPECT_EQ(r.out.find(opened), std::string::npos) << opened << "\n" << r.out;
}

// ValuesIn takes the whole array, so a new row in the table becomes a test without a change here.
// The tests are numbered by position, and inserting a row shifts the numbers of the later ones.
INSTANTIATE_TEST_SUITE_P(Checks, Refusal, ::testing::ValuesIn(refusals));

} // namespace

// The inetd rows: the inetd directive hands logging to syslog while it is
// parsed, so these records are made directly.

namespace {

// The option fields that decide the inetd checks, in the order the table lists them. The test
// copies them over a freshly initialised record, so whatever isn't named here keeps its default.
struct inetd_case {
    // INETD_MODE_WAIT or INETD_MODE_NOWAIT; some checks apply to the nowait form alone.
    int inetd;
    // 1 stands for --daemon given as well, which is what the first row refuses.
    int daemon;
    // A PROTO_ constant, copied into the connection entry (o.ce) and not into the record itself.
    int proto;
    // Null means no --remote; an address here is enough to be refused under inetd.
    const char *remote;
    // 1 puts the record in TLS mode, which gets a nowait row past the TLS check and on to the
    // device check.
    int tls_server;
    const char *dev;
    int mode;
    // Used as a regular expression by EXPECT_EXIT, not as plain text: a message with parentheses
    // or a question mark would need escaping.
    const char *message;
};

// The rows climb through the checks, each clearing what an earlier one tripped over. The three
// nowait rows show it: UDP fails on the protocol, TCP server without TLS fails on the TLS mode,
// and TCP server with TLS on a tun device fails on the device type. Changing a field can therefore
// make a row stop at a different check.
const inetd_case inetd_cases[] = {
    {INETD_MODE_WAIT, 1, PROTO_UDPv4, nullptr, 0, "null", RUN_MODE_P2P,
     "only one of --daemon or --inetd may be specified"},
    {INETD_MODE_WAIT, 0, PROTO_UDPv4, "10.9.9.9", 0, "null", RUN_MODE_P2P,
     "--local or --remote cannot be used with --inetd"},
    {INETD_MODE_WAIT, 0, PROTO_TCPv4_CLIENT, nullptr, 0, "null", RUN_MODE_P2P,
     "--proto tcp-client cannot be used with --inetd"},
    {INETD_MODE_NOWAIT, 0, PROTO_UDPv4, nullptr, 0, "null", RUN_MODE_P2P,
     "--inetd nowait can only be used with --proto tcp-server"},
    {INETD_MODE_NOWAIT, 0, PROTO_TCPv4_SERVER, nullptr, 0, "null", RUN_MODE_P2P,
     "--inetd nowait can only be used in TLS mode"},
    {INETD_MODE_NOWAIT, 0, PROTO_TCPv4_SERVER, nullptr, 1, "tun", RUN_MODE_P2P,
     "--inetd nowait only makes sense in --dev tap mode"},
    {INETD_MODE_WAIT, 0, PROTO_UDPv4, nullptr, 1, "tun", RUN_MODE_SERVER,
     "--inetd cannot be used with --mode server"},
};

// The suite name ends in DeathTest, which makes gtest run it ahead of the other suites, before
// they can start threads that a fork would not carry over.
TEST(InetdChecksDeathTest, FirstFailureWins)
{
    // One child process for each row: the options and the exit stay in the child, and the loop
    // goes on in the parent.
    for (const inetd_case &c : inetd_cases) {
        // The rows share a single test, so the trace is needed to tell which of them failed.
        SCOPED_TRACE(c.message);
        // The block runs in a child process, and the pattern is searched for in that child's
        // standard error, so the error must be sent there first. Defaults are set before the
        // fields of the row, or they would overwrite them. If the verification returns, the
        // exit(0) after it ends the child with the wrong code and the row fails. The record isn't
        // released, since the process ends in either case.
        EXPECT_EXIT(
            {
                errors_to_stderr();
                struct options o;
                init_options(&o, true);
                o.inetd = c.inetd;
                o.daemon = c.daemon;
                o.ce.proto = c.proto;
                o.ce.remote = c.remote;
                o.tls_server = c.tls_server;
                o.dev = c.dev;
                o.mode = c.mode;
                options_postprocess_verify(&o);
                exit(0);
            },
            ::testing::ExitedWithCode(1), std::string("Options error: ") + c.message);
    }
}

} // namespace

// Directives that act on the process while the command line is read.
namespace {

// Runs a shell command and returns what it wrote to standard output. Standard error is left out
// unless the command redirects it, and the exit status is dropped, which is why the tests append
// "; echo status=$?" and look for it in the text.
std::string shell_out(const std::string &cmd)
{
    std::string out;
    FILE *fp = popen(cmd.c_str(), "r");
    // A failed popen looks like a command that printed nothing, so tests that look for expected
    // text still fail.
    if (!fp)
        return out;
    char buf[4096];
    size_t n;
    // Ends at end of file, when the last process holding the pipe's write end has closed it.
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    // Waits for the shell, so a file that the command writes is complete when shell_out returns.
    pclose(fp);
    return out;
}

// Gives each test a new scratch directory. gtest builds a new fixture object for each test, so
// files and paths don't carry over between them.
class ParseTimeEffects : public ::testing::Test {
protected:
    // The directory has to exist before the test body, which puts its path into command lines.
    void SetUp() override
    {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char tmpl[] = "/tmp/corvane-parseXXXXXX";
        // mkdtemp returns null on failure. The ASSERT then ends SetUp, and gtest skips the test
        // body instead of running it without a directory.
        ASSERT_TRUE(mkdtemp(tmpl));
        // Copied into the member because the array goes out of scope with SetUp.
        dir_ = tmpl;
    }
    // Runs after failed expectations too, so a failing test doesn't leave its directory behind.
    void TearDown() override
    {
        // The path goes to the shell unquoted, which works because the template has no spaces or
        // shell characters. The removal is recursive since tests put files inside.
        shell_out("rm -rf " + dir_);
    }
    // Kept as a std::string so that the tests can build command lines with + directly.
    std::string exe_ = CORVANE_EXE;
    // Absolute path without a trailing slash; the tests append names such as "/c.conf".
    std::string dir_;
};

// The shell starts in / and the file is named without a path, so it can be opened only if --cd has
// already taken effect when --config is read.
TEST_F(ParseTimeEffects, CdChangesWhereLaterFilesAreRead)
{
    shell_out("printf 'echo from-the-file\\nbogus-directive\\n' > " + dir_ + "/c.conf");
    const std::string out =
        shell_out("cd / && " + exe_ + " --cd " + dir_ + " --config c.conf 2>&1; echo status=$?");
    EXPECT_NE(out.find("ECHO:from-the-file"), std::string::npos) << out;
    // The file appears under the relative name it was given, with the number of the failing line.
    EXPECT_NE(out.find("Options error: Unrecognized option or missing parameter(s) in c.conf:2: "
                       "bogus-directive (2.2.1)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("status=1"), std::string::npos);
}

// The bad directive after --cd serves as a marker: if parsing went on after the failed change of
// directory, its name would turn up in the output.
TEST_F(ParseTimeEffects, CdToAMissingDirectoryEndsBeforeTheNextDirective)
{
    // The directory from SetUp is new and empty, so the name below it can't exist.
    const std::string out =
        shell_out(exe_ + " --cd " + dir_ + "/missing --bogus-directive 2>&1; echo status=$?");
    EXPECT_NE(out.find("cd to '" + dir_ + "/missing' failed: No such file or directory"),
              std::string::npos)
        << out;
    // Neither the path nor the expected message contains this word, so finding it would mean that
    // the next directive was read.
    EXPECT_EQ(out.find("bogus-directive"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos);
}

// Options are handled from left to right, so an error that comes after --log must land in the file
// and not on the terminal.
TEST_F(ParseTimeEffects, LogSendsTheRestToTheFile)
{
    const std::string out = shell_out(exe_ + " --log " + dir_ + "/log.txt --bogus-directive 2>&1; "
                                             "echo status=$?");
    // Exact equality: standard error is joined in as well, so one stray line on either stream
    // would show up before the status.
    EXPECT_EQ(out, "status=1\n");
    // The daemon has ended by now, so the file is read back in its final state.
    const std::string log = shell_out("cat " + dir_ + "/log.txt");
    EXPECT_NE(log.find("Options error: Unrecognized option or missing parameter(s) in "
                       "[CMD-LINE]:1: bogus-directive"),
              std::string::npos)
        << log;
}

// The library path doesn't exist, so listing must fail without any real PKCS#11 module, and the
// option after it must not be reached.
TEST_F(ParseTimeEffects, ShowPkcs11IdsEndsAtOnce)
{
    const std::string out =
        shell_out(exe_ + " --show-pkcs11-ids /nonexistent/p11.so --bogus 2>&1; echo status=$?");
    // Only the general marker is checked, which leaves the wording of the error free to change.
    EXPECT_NE(out.find("PKCS#11"), std::string::npos) << out;
    EXPECT_EQ(out.find("bogus"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}

} // namespace
