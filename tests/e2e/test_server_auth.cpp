// How a multi-client server authenticates its clients beyond their
// certificates, end to end: user names and passwords that a client takes from
// its management interface or from the console (a pseudo-terminal here),
// checked by an --auth-user-pass-verify script in both of its modes, with
// --client-cert-not-required, --username-as-common-name and
// --auth-user-pass-optional; a wrong password and --auth-retry none; a
// plug-in that answers later through its auth control file; and the
// management interface's client-auth and client-deny, also for the
// renegotiations of a running client, whose verdicts take effect when they are
// given. No password may reach either end's log.
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>

#include "e2e/mgmt_client.h"
#include "e2e/server_net.h"

namespace {

using namespace server_e2e;

const char kPassword[] = "Tr0ub4dor-and-3";
const char kAuthFailed[] = "AUTH: Received AUTH_FAILED control message";

// A daemon whose controlling terminal is a pseudo-terminal held by the test;
// its output goes to a log file as with the other daemons.
class PtyDaemon {
  public:
    PtyDaemon(const std::string &ns, const std::vector<std::string> &args, const std::string &log) : log_(log)
    {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0)
            e2e::exec_in_ns(ns, e2e::daemon_argv(args), log);
    }
    ~PtyDaemon()
    {
        e2e::end_child(&pid_, SIGTERM, 5000);
        if (master_ >= 0)
            close(master_);
    }
    PtyDaemon(const PtyDaemon &) = delete;
    PtyDaemon &operator=(const PtyDaemon &) = delete;

    // Reads the terminal until it has shown text.
    bool expect(const std::string &text, int timeout_ms = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (screen.find(text) == std::string::npos) {
            const int left =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0)
                return false;
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            char b[1024];
            const ssize_t n = read(master_, b, sizeof(b));
            if (n <= 0)
                return false;
            screen.append(b, (size_t)n);
        }
        screen.erase(0, screen.find(text) + text.size());
        return true;
    }
    void type(const std::string &line)
    {
        const std::string s = line + "\n";
        (void)!write(master_, s.data(), s.size());
    }
    std::string log() const { return e2e::read_file(log_); }
    bool wait_for(const std::string &needle, int timeout_ms = 10000) const
    {
        return eventually([&] { return log().find(needle) != std::string::npos; }, timeout_ms);
    }

    std::string screen;

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string log_;
};

// The arguments of client i (1-based) that sends a user name and password;
// cert names its certificate, or is empty for a client without one.
std::vector<std::string> userpass_client_args(int i, const std::string &cert, const std::vector<std::string> &extra)
{
    const std::string &pki = pki_dir();
    std::vector<std::string> v = {"--client", "--dev", "tun", "--proto", "udp", "--remote",
                                  "10.211." + std::to_string(i) + ".1", "--port", "1194", "--nobind", "--ca",
                                  pki + "/ca.crt", "--auth-user-pass", "--verb", "4"};
    if (!cert.empty())
        v.insert(v.end(), {"--cert", pki + "/" + cert + ".crt", "--key", pki + "/" + cert + ".key"});
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
}

// Answers the client's query for its credentials on its management socket.
bool give_credentials(e2e::MgmtClient &m, const std::string &user, const std::string &password)
{
    if (!m.until(">PASSWORD:Need 'Auth' username/password"))
        return false;
    m.send("username \"Auth\" " + user + "\n");
    if (!m.until("SUCCESS: 'Auth' username entered, but not yet verified"))
        return false;
    m.send("password \"Auth\" " + password + "\n");
    return m.until("SUCCESS: 'Auth' password entered, but not yet verified");
}

// The server's verification script: records what it saw (never the password
// itself) and accepts alice with kPassword, in either mode.
void write_verify_script(const ServerNet &net)
{
    net.write("verify.sh",
              "#!/bin/sh\n"
              "rec=" + net.path("verify.txt") + "\n"
              "echo \"script_type=$script_type username=$username untrusted_ip=$untrusted_ip argc=$# "
              "arg=$1 password_var=${password+set}\" >> $rec\n"
              "if [ -n \"$1\" ]; then\n"
              "  echo \"file_mode=$(stat -c %a \"$1\") file_user=$(sed -n 1p \"$1\")\" >> $rec\n"
              "  u=$(sed -n 1p \"$1\"); p=$(sed -n 2p \"$1\")\n"
              "else\n"
              "  u=$username; p=$password\n"
              "fi\n"
              "[ \"$p\" = '" + std::string(kPassword) + "' ] && echo password_ok >> $rec\n"
              "[ \"$u\" = alice ] && [ \"$p\" = '" + std::string(kPassword) + "' ] && exit 0\n"
              "[ -z \"$u\" ] && [ -z \"$p\" ] && exit 0\n"
              "exit 1\n",
              0755);
}

bool status_lists(const ServerNet &net, const std::string &row)
{
    return e2e::read_file(net.path("status.txt")).find(row) != std::string::npos;
}

// Starts a server whose clients wait for the verdict of the management
// client, and connects m to its management socket; null when either fails.
Daemon *start_client_auth_server(ServerNet &net, e2e::MgmtClient &m, const std::string &proto,
                                 const std::vector<std::string> &extra = {})
{
    std::vector<std::string> v = {"--management", net.path("mgmt.sock"), "unix", "--management-client-auth",
                                  "--auth-user-pass-optional"};
    v.insert(v.end(), extra.begin(), extra.end());
    Daemon &srv = net.start_server(proto, v);
    return srv.wait_for(kInit) && m.connect_to(net.path("mgmt.sock")) ? &srv : nullptr;
}

bool logs_hold_password(const std::string &text)
{
    static const std::string hex = [] {
        std::string h;
        char b[3];
        for (const char ch : std::string(kPassword)) {
            snprintf(b, sizeof(b), "%02x", (unsigned char)ch);
            h += b;
        }
        return h;
    }();
    return text.find(kPassword) != std::string::npos || text.find(hex) != std::string::npos;
}

struct UserPassCase {
    const char *name;
    const char *method;    // "via-env" or "via-file"
    const char *security;  // passwords reach a script's environment only from level 3
    bool console;          // the client asks on its terminal, else its management interface
    const char *verb;      // both ends' verbosity
};

class UserPass : public ::testing::TestWithParam<UserPassCase> {};

} // namespace

// A client without a certificate gives alice's name and password; the
// server's script accepts them and the name becomes the client's common name.
TEST_P(UserPass, ScriptAcceptsTheCredentialsAndTheNameBecomesTheCommonName)
{
    E2E_REQUIRE();
    const UserPassCase &t = GetParam();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    write_verify_script(net);
    Daemon &srv = net.start_server("udp", {"--client-cert-not-required", "--username-as-common-name",
                                           "--auth-user-pass-verify", net.path("verify.sh"), t.method,
                                           "--script-security", t.security, "--tmp-dir", net.dir, "--verb", t.verb});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();

    const std::string sock = net.path("client-mgmt.sock");
    std::unique_ptr<PtyDaemon> console;
    e2e::MgmtClient m;
    std::string client_log = net.path("client.log");
    if (t.console) {
        console = std::make_unique<PtyDaemon>(net.clients[0], userpass_client_args(1, "", {"--verb", t.verb}),
                                              client_log);
        ASSERT_TRUE(console->expect("Enter Auth Username:")) << console->screen << console->log();
        console->type("alice");
        ASSERT_TRUE(console->expect("Enter Auth Password:")) << console->screen << console->log();
        console->type(kPassword);
        EXPECT_TRUE(console->wait_for(kInit, 20000)) << console->log() << net.logs();
    } else {
        Daemon &c = net.start(net.clients[0],
                              userpass_client_args(1, "", {"--verb", t.verb, "--management", sock, "unix",
                                                           "--management-query-passwords"}),
                              "client.log");
        ASSERT_TRUE(m.connect_to(sock)) << c.log();
        ASSERT_TRUE(give_credentials(m, "alice", kPassword)) << m.transcript << c.log();
        EXPECT_TRUE(c.wait_for(kInit, 20000)) << c.log() << net.logs();
    }
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();

    EXPECT_TRUE(srv.logged("TLS: Username/Password authentication succeeded for username 'alice' [CN SET]"))
        << net.logs();
    EXPECT_TRUE(eventually(
        [&] { return status_lists(net, "CLIENT_LIST,alice,10.211.1.2:"); },
        4000))
        << e2e::read_file(net.path("status.txt"));

    const std::string seen = e2e::read_file(net.path("verify.txt"));
    // The environment holds the name only in environment mode; the file holds it in file mode.
    const bool via_file = std::string(t.method) == "via-file";
    EXPECT_NE(seen.find(std::string("script_type=user-pass-verify username=") + (via_file ? "" : "alice") +
                        " untrusted_ip=10.211.1.2 argc=1 arg="),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("password_ok"), std::string::npos) << seen;
    if (via_file) {
        // The credentials file: in --tmp-dir, private, two lines, gone afterwards.
        const std::string head = "arg=" + net.dir + "/corvane_up_";
        const size_t p = seen.find(head);
        ASSERT_NE(p, std::string::npos) << seen;
        const std::string path = seen.substr(p + 4, seen.find(' ', p) - p - 4);
        EXPECT_NE(seen.find("password_var=\n"), std::string::npos) << "no password in the environment\n" << seen;
        EXPECT_NE(seen.find("file_mode=600 file_user=alice"), std::string::npos) << seen;
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " is still there";
    } else {
        EXPECT_NE(seen.find("argc=1 arg= password_var=set"), std::string::npos) << seen;
    }

    EXPECT_FALSE(logs_hold_password(srv.log())) << "the server logged the password";
    EXPECT_FALSE(logs_hold_password(e2e::read_file(client_log))) << "the client logged the password";
    EXPECT_FALSE(logs_hold_password(m.transcript));
}

INSTANTIATE_TEST_SUITE_P(Auth, UserPass,
                         ::testing::Values(UserPassCase{"ViaEnvFromManagement", "via-env", "3", false, "11"},
                                           UserPassCase{"ViaFileFromTheConsole", "via-file", "2", true, "11"}),
                         [](const ::testing::TestParamInfo<UserPassCase> &i) { return std::string(i.param.name); });

// A wrong password: the script refuses, the client is told "AUTH_FAILED" and
// with --auth-retry none it ends; its management client hears of the failure.
TEST(UserPassRefused, WrongPasswordGivesAuthFailedAndTheClientEnds)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    write_verify_script(net);
    Daemon &srv = net.start_server("udp", {"--client-cert-not-required", "--auth-user-pass-verify",
                                           net.path("verify.sh"), "via-env", "--script-security", "3"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    const std::string sock = net.path("client-mgmt.sock");
    Daemon &c = net.start(net.clients[0],
                          userpass_client_args(1, "", {"--management", sock, "unix", "--management-query-passwords",
                                                       "--auth-retry", "none"}),
                          "client.log");
    e2e::MgmtClient m;
    ASSERT_TRUE(m.connect_to(sock)) << c.log();
    const std::string wrong = std::string(kPassword) + "x";
    ASSERT_TRUE(give_credentials(m, "alice", wrong)) << m.transcript << c.log();

    EXPECT_TRUE(c.wait_for(kAuthFailed, 15000)) << net.logs();
    EXPECT_TRUE(m.until(">PASSWORD:Verification Failed: 'Auth'", nullptr, 5000)) << m.transcript;
    EXPECT_NE(c.wait_exit(10000), -1) << "the client did not end" << net.logs();
    EXPECT_TRUE(c.logged("SIGTERM[soft,auth-failure] received, process exiting")) << c.log();
    EXPECT_FALSE(c.logged(kInit)) << c.log();
    EXPECT_TRUE(srv.logged("TLS Auth Error: Auth Username/Password verification failed for peer")) << srv.log();
    EXPECT_EQ(e2e::read_file(net.path("verify.txt")).find("password_ok"), std::string::npos);
    EXPECT_FALSE(logs_hold_password(srv.log() + c.log()));
}

// With --auth-user-pass-optional a client that sends no credentials at all
// (it has a certificate) is handed to the script with an empty name, which
// this script accepts; the certificate's name stays the common name.
TEST(UserPassOptional, ClientWithoutCredentialsReachesTheScriptWithAnEmptyName)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    write_verify_script(net);
    Daemon &srv = net.start_server("udp", {"--auth-user-pass-optional", "--auth-user-pass-verify",
                                           net.path("verify.sh"), "via-env", "--script-security", "3"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    Daemon &alice = net.start_client(1, "udp", "alice");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();
    const std::string seen = e2e::read_file(net.path("verify.txt"));
    EXPECT_NE(seen.find("script_type=user-pass-verify username= untrusted_ip=10.211.1.2"), std::string::npos) << seen;
    EXPECT_TRUE(srv.logged("TLS: Username/Password authentication succeeded for username ''")) << srv.log();
    EXPECT_TRUE(eventually(
        [&] { return status_lists(net, "CLIENT_LIST,alice,10.211.1.2:"); },
        4000));
}

// The client's password may not come from a file: the client refuses to start.
TEST(UserPassFile, PasswordFileIsRefused)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    net.write("up.txt", std::string("alice\n") + kPassword + "\n", 0600);
    std::vector<std::string> args = userpass_client_args(1, "", {});
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--auth-user-pass")
            args.insert(args.begin() + (long)i + 1, net.path("up.txt"));
    Daemon &c = net.start(net.clients[0], args, "client.log");
    EXPECT_EQ(c.wait_exit(10000), 1) << c.log();
    EXPECT_TRUE(c.logged("Sorry, 'Auth' password cannot be read from a file")) << c.log();
    EXPECT_FALSE(logs_hold_password(c.log()));
}

// A plug-in that answers "deferred" and writes its verdict into the auth
// control file a little later: alice (right password) gets in, bob (wrong
// password) is refused once the verdict is read, and ends.
TEST(DeferredAuth, PluginVerdictFromItsControlFile)
{
    E2E_REQUIRE();
    ServerNet net(2);
    ASSERT_TRUE(net.ok);
    net.write("accepted.txt", std::string(kPassword) + "\n", 0600);
    Daemon &srv =
        net.start_server("udp", {"--plugin", CORVANE_DEFER_PLUGIN, net.path("accepted.txt"), "--tmp-dir", net.dir});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();

    e2e::MgmtClient ma, mb;
    Daemon &alice = net.start(net.clients[0],
                              userpass_client_args(1, "alice", {"--management", net.path("a.sock"), "unix",
                                                                "--management-query-passwords"}),
                              "alice.log");
    Daemon &bob = net.start(net.clients[1],
                            userpass_client_args(2, "bob", {"--management", net.path("b.sock"), "unix",
                                                            "--management-query-passwords", "--auth-retry", "none"}),
                            "bob.log");
    ASSERT_TRUE(ma.connect_to(net.path("a.sock")) && mb.connect_to(net.path("b.sock"))) << net.logs();
    ASSERT_TRUE(give_credentials(ma, "alice", kPassword)) << ma.transcript;
    ASSERT_TRUE(give_credentials(mb, "bob", "not-the-password")) << mb.transcript;

    EXPECT_TRUE(srv.wait_for("TLS: Username/Password authentication deferred for username 'alice'", 15000))
        << net.logs();
    EXPECT_TRUE(alice.wait_for(kInit, 30000)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();
    EXPECT_TRUE(bob.wait_for(kAuthFailed, 30000)) << net.logs();
    EXPECT_NE(bob.wait_exit(10000), -1) << net.logs();
    EXPECT_FALSE(bob.logged(kInit)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun, 1)) << net.logs();
    EXPECT_FALSE(logs_hold_password(net.logs()));
}

// --management-client-auth: each client waits for the management client's
// verdict. client-auth lets alice in with an extra pushed route;
// client-deny refuses bob, who is told so with the reason and ends.
TEST(DeferredAuth, ManagementClientAuthAndClientDeny)
{
    E2E_REQUIRE();
    ServerNet net(2);
    ASSERT_TRUE(net.ok);
    e2e::MgmtClient m;
    Daemon *srv = start_client_auth_server(net, m, "udp");
    ASSERT_NE(srv, nullptr) << net.logs();

    // One client at a time, so the notices are told apart by the name they carry.
    auto next_connect = [&](std::string *cid, std::string *kid, std::string *cn) {
        std::string l;
        if (!m.until(">CLIENT:CONNECT,", &l))
            return false;
        unsigned long c = 0, k = 0;
        if (sscanf(l.c_str(), ">CLIENT:CONNECT,%lu,%lu", &c, &k) != 2)
            return false;
        *cid = std::to_string(c);
        *kid = std::to_string(k);
        while (m.until(">CLIENT:ENV,", &l, 5000) && l != ">CLIENT:ENV,END")
            if (l.rfind(">CLIENT:ENV,common_name=", 0) == 0)
                *cn = l.substr(strlen(">CLIENT:ENV,common_name="));
        return true;
    };

    Daemon &alice = net.start_client(1, "udp", "alice");
    std::string cid, kid, cn;
    ASSERT_TRUE(next_connect(&cid, &kid, &cn)) << m.transcript << net.logs();
    EXPECT_EQ(cn, "alice");
    m.send("client-auth " + cid + " " + kid + "\npush \"route 10.66.0.0 255.255.255.0\"\nEND\n");
    ASSERT_TRUE(m.until("SUCCESS: client-auth command succeeded")) << m.transcript;
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();
    std::string routes;
    net.run(net.clients[0], "ip -4 route show", &routes);
    EXPECT_NE(routes.find("10.66.0.0/24"), std::string::npos) << routes << net.logs();

    Daemon &bob = net.start_client(2, "udp", "bob", "", {"--auth-retry", "none"});
    ASSERT_TRUE(next_connect(&cid, &kid, &cn)) << m.transcript << net.logs();
    EXPECT_EQ(cn, "bob");
    m.send("client-deny " + cid + " " + kid + " \"not on the list\" \"ask the admin\"\n");
    ASSERT_TRUE(m.until("SUCCESS: client-deny command succeeded")) << m.transcript;
    EXPECT_TRUE(bob.wait_for(kAuthFailed, 20000)) << net.logs();
    EXPECT_NE(bob.wait_exit(10000), -1) << net.logs();
    EXPECT_FALSE(bob.logged(kInit)) << net.logs();
    EXPECT_TRUE(srv->logged("not on the list")) << srv->log();
    EXPECT_TRUE(srv->logged("AUTH_FAILED,ask the admin")) << srv->log();
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun, 1)) << net.logs();
}

// ---------------------------------------------------------------- verdicts on renegotiation

namespace {

// What ping saw: the echo requests sent, those answered, and the longest run
// of requests in a row that got no answer.
struct PingRun {
    int sent = 0;
    int answered = 0;
    int longest_silence = 0;
    std::string out;
};

PingRun ping_run(const ServerNet &net, const std::string &ns, int seconds)
{
    PingRun r;
    net.run(ns, "ping -n -i 0.2 -W 1 -w " + std::to_string(seconds) + " " + kServerTun, &r.out);
    std::istringstream lines(r.out);
    int last = 0;
    for (std::string l; std::getline(lines, l);) {
        const size_t p = l.find("icmp_seq=");
        if (l.find(" bytes from ") != std::string::npos && p != std::string::npos) {
            const int seq = atoi(l.c_str() + p + strlen("icmp_seq="));
            r.longest_silence = std::max(r.longest_silence, seq - last - 1);
            last = std::max(last, seq);
            ++r.answered;
        }
        if (l.find(" packets transmitted,") != std::string::npos) {
            r.sent = atoi(l.c_str());
            r.longest_silence = std::max(r.longest_silence, r.sent - last - 1);
        }
    }
    return r;
}

// The server's management front end: lets every new client in at once and
// answers each renegotiation's REAUTH a second later, with client-auth-nt or,
// with deny, client-deny. Runs in its own thread until it is destroyed.
class FrontEnd {
  public:
    FrontEnd(e2e::MgmtClient &m, bool deny) : m_(m), deny_(deny), thread_([this] { run(); }) {}
    ~FrontEnd()
    {
        stop_ = true;
        thread_.join();
    }
    FrontEnd(const FrontEnd &) = delete;
    FrontEnd &operator=(const FrontEnd &) = delete;

    std::atomic<int> connects{0}, reauths{0};
    // When the last REAUTH was answered.
    std::atomic<std::chrono::steady_clock::rep> answered_at{0};

  private:
    void run()
    {
        std::string l;
        while (!stop_) {
            if (!m_.line(&l, 200))
                continue;
            unsigned long cid = 0, kid = 0;
            if (sscanf(l.c_str(), ">CLIENT:CONNECT,%lu,%lu", &cid, &kid) == 2) {
                m_.send("client-auth-nt " + std::to_string(cid) + " " + std::to_string(kid) + "\n");
                ++connects;
            } else if (sscanf(l.c_str(), ">CLIENT:REAUTH,%lu,%lu", &cid, &kid) == 2) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const std::string ids = std::to_string(cid) + " " + std::to_string(kid);
                m_.send(deny_ ? "client-deny " + ids + " \"no longer on the list\" \"ask the admin\"\n"
                              : "client-auth-nt " + ids + "\n");
                answered_at = std::chrono::steady_clock::now().time_since_epoch().count();
                ++reauths;
            }
        }
    }

    e2e::MgmtClient &m_;
    const bool deny_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Renegotiation every 8 seconds; pinging for 19 seconds spans two of them.
const char kRenegSec[] = "8";
const int kPingSeconds = 19;
// Pings 0.2 s apart: a verdict given a second after it was asked for costs
// about 5 of them; the 10-second status poll would cost up to 55.
const int kMaxSilence = 12;

} // namespace

class ManagementReauth : public ::testing::TestWithParam<const char *> {};

// --management-client-auth and a front end that answers each REAUTH a second
// later: the renegotiated key carries the tunnel as soon as the verdict is
// given, so the client's pings lose about that second each time.
TEST_P(ManagementReauth, VerdictTakesEffectWhenGiven)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    e2e::MgmtClient m;
    ASSERT_NE(start_client_auth_server(net, m, GetParam(), {"--reneg-sec", kRenegSec}), nullptr) << net.logs();
    PingRun run;
    {
        FrontEnd fe(m, false);
        Daemon &alice = net.start_client(1, GetParam(), "alice");
        ASSERT_TRUE(alice.wait_for(kInit, 20000)) << m.transcript << net.logs();
        run = ping_run(net, net.clients[0], kPingSeconds);
        EXPECT_EQ(fe.connects, 1);
        EXPECT_GE(fe.reauths, 2) << "two renegotiations while pinging\n" << m.transcript;
    }
    EXPECT_LE(run.longest_silence, kMaxSilence) << run.out << net.logs();
    EXPECT_GE(run.answered, run.sent - 2 * kMaxSilence) << run.out;
    EXPECT_EQ(m.transcript.find("ERROR"), std::string::npos) << m.transcript;
}

INSTANTIATE_TEST_SUITE_P(DeferredAuthRenegotiation, ManagementReauth, ::testing::Values("udp", "tcp"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// A plug-in that answers each renegotiation through its auth control file
// half a second later: the same.
TEST(DeferredAuthRenegotiation, PluginVerdictTakesEffectWhenWritten)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    net.write("accepted.txt", std::string(kPassword) + "\n", 0600);
    Daemon &srv = net.start_server("udp", {"--plugin", CORVANE_DEFER_PLUGIN, net.path("accepted.txt"), "--tmp-dir",
                                           net.dir, "--reneg-sec", kRenegSec});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    e2e::MgmtClient ma;
    Daemon &alice = net.start(net.clients[0],
                              userpass_client_args(1, "alice", {"--management", net.path("a.sock"), "unix",
                                                                "--management-query-passwords"}),
                              "alice.log");
    ASSERT_TRUE(ma.connect_to(net.path("a.sock"))) << net.logs();
    ASSERT_TRUE(give_credentials(ma, "alice", kPassword)) << ma.transcript;
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    const int before = srv.count("TLS: Username/Password authentication deferred for username 'alice'");
    const PingRun run = ping_run(net, net.clients[0], kPingSeconds);
    EXPECT_GE(srv.count("TLS: Username/Password authentication deferred for username 'alice'") - before, 2)
        << "two renegotiations while pinging\n" << srv.log();
    EXPECT_LE(run.longest_silence, kMaxSilence) << run.out << net.logs();
    EXPECT_GE(run.answered, run.sent - 2 * kMaxSilence) << run.out;
    EXPECT_FALSE(logs_hold_password(net.logs()));
}

// client-deny on a renegotiation ends the client at once: it is told, and
// with --auth-retry none it ends; the server lets the client go.
TEST(DeferredAuthRenegotiation, DeniedReauthEndsTheClientAtOnce)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    e2e::MgmtClient m;
    Daemon *srv = start_client_auth_server(net, m, "udp", {"--reneg-sec", kRenegSec});
    ASSERT_NE(srv, nullptr) << net.logs();
    FrontEnd fe(m, true);
    Daemon &alice = net.start_client(1, "udp", "alice", "", {"--auth-retry", "none"});
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << m.transcript << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();
    ASSERT_TRUE(eventually([&] { return fe.reauths > 0; }, 15000)) << m.transcript << net.logs();
    const auto denied = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(fe.answered_at));
    EXPECT_TRUE(alice.wait_for(kAuthFailed, 3000)) << net.logs();
    EXPECT_NE(alice.wait_exit(3000), -1) << net.logs();
    EXPECT_LT(std::chrono::steady_clock::now() - denied, std::chrono::seconds(4));
    EXPECT_TRUE(alice.logged("SIGTERM[soft,auth-failure] received, process exiting")) << alice.log();
    EXPECT_TRUE(srv->logged("MULTI: connection rejected: no longer on the list, CLI:ask the admin")) << srv->log();
    EXPECT_TRUE(srv->wait_for("client-instance", 8000)) << "the server closes the client" << srv->log();
}
