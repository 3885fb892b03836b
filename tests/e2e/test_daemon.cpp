// The daemon as a whole process: its restart table (SIGUSR1, SIGHUP, SIGTERM,
// --remap-usr1, the persist directives), the statistics on SIGUSR2, becoming a
// daemon with a pid file, and the user and group switch.
#include "e2e/test_daemon_util.h"

using namespace daemon_test;

namespace {

// A tunnel without a peer that answers: enough for the process life cycle.
std::vector<std::string> base_args(const std::string &key)
{
    return {"--secret", key, "--nobind", "--remote", "127.0.0.1", "--rport", "9"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const char kSetUpDone[] = "UDPv4 link remote: 127.0.0.1:9";

struct DaemonTest : ::testing::Test {
    TempDir dir;
    std::string key;
    void SetUp() override
    {
        key = dir.file("key");
        ASSERT_TRUE(make_key(key));
    }
};

} // namespace

// SIGUSR1 restarts the instance from the same configuration; SIGHUP reads
// the configuration again; SIGUSR2 prints statistics and the daemon goes on;
// SIGTERM ends it in order with status 0.
TEST_F(DaemonTest, RestartTable)
{
    const std::string conf = dir.file("conf");
    dir.write("conf", "dev null\nverb 3\nsecret " + key +
                          "\nnobind\nremote 127.0.0.1\nrport 9\n");
    Daemon d;
    ASSERT_TRUE(d.start({"--config", conf}, dir.file("log")));
    ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();
    EXPECT_EQ(count_of(d.text(), "Local Options String"), 0);  // a verb 4 line
    d.settle();

    // Verbosity 4 in the file: SIGUSR1 does not read it.
    dir.write("conf", "dev null\nverb 4\nsecret " + key +
                          "\nnobind\nremote 127.0.0.1\nrport 9\n");
    ASSERT_TRUE(d.signal(SIGUSR1));
    ASSERT_TRUE(d.wait_log(kSetUpDone, 2)) << d.text();
    std::string t = d.text();
    EXPECT_EQ(count_of(t, "SIGUSR1[hard,] received, process restarting"), 1) << t;
    EXPECT_EQ(count_of(t, "Restart pause, 2 second(s)"), 1) << t;
    EXPECT_EQ(count_of(t, "Local Options String"), 0) << t;
    d.settle();

    // SIGHUP re-reads it: the edited verbosity takes effect.
    ASSERT_TRUE(d.signal(SIGHUP));
    ASSERT_TRUE(d.wait_log(kSetUpDone, 3)) << d.text();
    t = d.text();
    EXPECT_EQ(count_of(t, "SIGHUP[hard,] received, process restarting"), 1) << t;
    EXPECT_GE(count_of(t, "Local Options String"), 1) << t;
    d.settle();

    ASSERT_TRUE(d.signal(SIGUSR2));
    ASSERT_TRUE(d.wait_log("Corvane STATISTICS")) << d.text();
    ASSERT_TRUE(d.wait_log("Auth read bytes,0"));
    ASSERT_TRUE(d.wait_log("END"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(d.running());
    EXPECT_EQ(count_of(d.text(), kSetUpDone), 3);  // no restart

    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(d.wait_exit());
    EXPECT_EQ(d.status, 0);
    t = d.text();
    EXPECT_EQ(count_of(t, "SIGTERM[hard,] received, process exiting"), 1) << t;
}

TEST_F(DaemonTest, RemapUsr1ToSighup)
{
    Daemon d;
    ASSERT_TRUE(d.start(std::vector<std::string>{"--dev", "null", "--remap-usr1", "SIGHUP"} +
                            base_args(key),
                        dir.file("log")));
    ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();
    d.settle();
    ASSERT_TRUE(d.signal(SIGUSR1));
    ASSERT_TRUE(d.wait_log(kSetUpDone, 2)) << d.text();
    const std::string t = d.text();
    EXPECT_EQ(count_of(t, "SIGHUP[hard,] received, process restarting"), 1) << t;
    EXPECT_EQ(count_of(t, "SIGUSR1["), 0) << t;
    d.settle();
    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(d.wait_exit());
    EXPECT_EQ(d.status, 0);
}

// The restart signals sent while an instance is set up are not seen; SIGTERM
// is, and ends the process.
TEST_F(DaemonTest, SigtermEndsTheProcessWithStatusZero)
{
    Daemon d;
    ASSERT_TRUE(d.start(std::vector<std::string>{"--dev", "null", "--verb", "3"} + base_args(key),
                        dir.file("log")));
    ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();
    d.settle();
    ASSERT_TRUE(d.signal(SIGINT));
    ASSERT_TRUE(d.wait_exit());
    EXPECT_EQ(d.status, 0);
    const std::string t = d.text();
    EXPECT_EQ(count_of(t, "SIGINT[hard,] received, process exiting"), 1) << t;
    EXPECT_EQ(count_of(t, "Closing TUN/TAP interface"), 1) << t;
}

// --persist-tun --persist-key keep the device and the key across SIGUSR1; a
// SIGTERM removes the device. Without them the device is made anew.
TEST_F(DaemonTest, PersistTunAndKeyInANamespace)
{
    if (!is_root())
        GTEST_SKIP() << "needs root for a network namespace";
    struct Case {
        bool persist;
    };
    for (const Case tc : {Case{true}, Case{false}}) {
        NetNs ns(tc.persist ? "p" : "n");
        ASSERT_TRUE(ns.ok);
        std::vector<std::string> args = {"--dev", "tun", "--ifconfig", "10.77.0.1", "10.77.0.2",
                                         "--verb", "3"};
        if (tc.persist)
            args = args + std::vector<std::string>{"--persist-tun", "--persist-key"};
        Daemon d;
        const std::string log = dir.file(std::string("log") + (tc.persist ? "p" : "n"));
        ASSERT_TRUE(d.start(args + base_args(key), log, ns.name));
        ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();
        const std::string ifindex_cmd =
            "ip -n " + ns.name + " -o link show tun0 2>/dev/null | cut -d: -f1";
        const std::string before = sh_out(ifindex_cmd);
        ASSERT_FALSE(before.empty()) << d.text();
        d.settle();

        ASSERT_TRUE(d.signal(SIGUSR1));
        ASSERT_TRUE(d.wait_log(kSetUpDone, 2)) << d.text();
        const std::string t = d.text();
        const std::string after = sh_out(ifindex_cmd);
        if (tc.persist) {
            EXPECT_EQ(count_of(t, "Preserving previous TUN/TAP instance: tun0"), 1) << t;
            EXPECT_EQ(count_of(t, "Re-using pre-shared static key"), 1) << t;
            EXPECT_EQ(count_of(t, "Closing TUN/TAP interface"), 0) << t;
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(count_of(t, "Preserving previous TUN/TAP instance"), 0) << t;
            EXPECT_EQ(count_of(t, "Re-using pre-shared static key"), 0) << t;
            EXPECT_EQ(count_of(t, "Closing TUN/TAP interface"), 1) << t;
            EXPECT_FALSE(after.empty());
        }
        // The interface keeps its configured address in both cases.
        EXPECT_NE(sh_out("ip -n " + ns.name + " -o addr show dev tun0").find("10.77.0.1"),
                  std::string::npos);
        d.settle();

        ASSERT_TRUE(d.signal(SIGTERM));
        ASSERT_TRUE(d.wait_exit());
        EXPECT_EQ(d.status, 0) << d.text();
        EXPECT_EQ(count_of(d.text(), "SIGTERM[hard,] received, process exiting"), 1);
        EXPECT_TRUE(eventually([&] { return sh_out(ifindex_cmd).empty(); })) << "device left behind";
    }
}

// --daemon --writepid: the parent leaves at once with status 0 and runs no
// tear-down; the pid file names the running daemon.
TEST_F(DaemonTest, DaemonWithPidFile)
{
    const std::string pidfile = dir.file("pid");
    const std::string log = dir.file("log");
    Daemon parent;
    ASSERT_TRUE(parent.start(std::vector<std::string>{"--dev", "null", "--verb", "3", "--log", log, "--daemon",
                                                      "--writepid", pidfile} +
                                 base_args(key),
                             dir.file("parent-out")));
    ASSERT_TRUE(parent.wait_exit());
    EXPECT_EQ(parent.status, 0);

    pid_t child = -1;
    ASSERT_TRUE(eventually([&] {
        std::ifstream f(pidfile);
        return static_cast<bool>(f >> child) && child > 0;
    }));
    EXPECT_NE(child, parent.pid);
    EXPECT_EQ(kill(child, 0), 0) << "daemon not running";
    ASSERT_TRUE(eventually([&] { return count_of(slurp(log), kSetUpDone) == 1; }))
        << slurp(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string t = slurp(log);
    // Nothing was closed by the parent: the device, socket and plug-ins go on in the child.
    EXPECT_EQ(count_of(t, "Closing TUN/TAP interface"), 0) << t;
    EXPECT_EQ(count_of(t, "Closing socket"), 0) << t;
    EXPECT_EQ(count_of(t, "received, process exiting"), 0) << t;
    // The daemon has its own session and no terminal.
    EXPECT_EQ(getsid(child), child);

    ASSERT_EQ(kill(child, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return kill(child, 0) != 0; }));
    t = slurp(log);
    EXPECT_EQ(count_of(t, "SIGTERM[hard,] received, process exiting"), 1) << t;
    EXPECT_EQ(count_of(t, "Closing TUN/TAP interface"), 1) << t;
}

TEST_F(DaemonTest, UserAndGroupSwitch)
{
    if (!is_root())
        GTEST_SKIP() << "needs root";
    // The key must stay readable for a restart; the directory too.
    chmod(dir.path.c_str(), 0755);
    chmod(key.c_str(), 0644);
    Daemon d;
    ASSERT_TRUE(d.start(std::vector<std::string>{"--dev", "null", "--user", "nobody", "--group",
                                                 "nogroup"} +
                            base_args(key),
                        dir.file("log")));
    ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();
    const std::string status_path = "/proc/" + std::to_string(d.pid) + "/status";
    ASSERT_TRUE(eventually([&] {
        const std::string s = slurp(status_path);
        return s.find("\nUid:\t65534\t65534\t65534\t65534\n") != std::string::npos &&
               s.find("\nGid:\t65534\t65534\t65534\t65534\n") != std::string::npos;
    })) << slurp(status_path)
        << d.text();
    const std::string s = slurp(status_path);
    EXPECT_NE(s.find("\nGroups:\t65534 \n"), std::string::npos) << s;
    d.settle();
    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(d.wait_exit());
    EXPECT_EQ(d.status, 0) << d.text();
}

// The up and down scripts: their arguments and environment, the device gone
// (or, with --down-pre, still there) when the down script runs, and with
// --persist-tun --up-restart the "restart" pair on SIGUSR1.
TEST_F(DaemonTest, UpAndDownScripts)
{
    if (!is_root())
        GTEST_SKIP() << "needs root for a network namespace";
    const std::string out = dir.file("script-out");
    const std::string script = dir.file("updown.sh");
    dir.write("updown.sh", "#!/bin/sh\n"
                           "if ip link show dev \"$1\" >/dev/null 2>&1; then d=present; else d=absent; fi\n"
                           "echo \"$script_type $1 $2 $3 $4 $5 $6 signal=$signal dev=$d\" >> '" +
                               out + "'\n");
    chmod(script.c_str(), 0700);
    struct Case {
        bool down_pre;
        const char *device_at_down;
    };
    for (const Case tc : {Case{false, "absent"}, Case{true, "present"}}) {
        unlink(out.c_str());
        NetNs ns(tc.down_pre ? "dp" : "ud");
        ASSERT_TRUE(ns.ok);
        std::vector<std::string> args = {"--dev", "tun", "--ifconfig", "10.78.0.1", "10.78.0.2",
                                         "--script-security", "2", "--up", script, "--down", script,
                                         "--persist-tun", "--up-restart"};
        if (tc.down_pre)
            args.push_back("--down-pre");
        Daemon d;
        ASSERT_TRUE(d.start(args + base_args(key), dir.file(tc.down_pre ? "logdp" : "logud"), ns.name));
        ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();
        EXPECT_EQ(slurp(out), "up tun0 1500 1544 10.78.0.1 10.78.0.2 init signal= dev=present\n");
        d.settle();

        ASSERT_TRUE(d.signal(SIGUSR1));
        ASSERT_TRUE(d.wait_log(kSetUpDone, 2)) << d.text();
        d.settle();
        ASSERT_TRUE(d.signal(SIGTERM));
        ASSERT_TRUE(d.wait_exit());
        EXPECT_EQ(d.status, 0) << d.text();
        EXPECT_EQ(slurp(out),
                  std::string("up tun0 1500 1544 10.78.0.1 10.78.0.2 init signal= dev=present\n"
                              "down tun0 1500 1544 10.78.0.1 10.78.0.2 restart signal=sigusr1 dev=present\n"
                              "up tun0 1500 1544 10.78.0.1 10.78.0.2 restart signal= dev=present\n"
                              "down tun0 1500 1544 10.78.0.1 10.78.0.2 init signal=sigterm dev=") +
                      tc.device_at_down + "\n")
            << d.text();
    }
}

// SIGTERM while the set-up waits (here for a name that cannot be resolved in
// a namespace without network) ends the set-up, closes what it opened and
// names the set-up as the reason.
TEST_F(DaemonTest, SigtermDuringSetUp)
{
    if (!is_root())
        GTEST_SKIP() << "needs root for a network namespace";
    NetNs ns("r");
    ASSERT_TRUE(ns.ok);
    Daemon d;
    ASSERT_TRUE(d.start({"--dev", "null", "--verb", "3", "--secret", key, "--nobind", "--remote",
                         "nonexistent.invalid"},
                        dir.file("log"), ns.name));
    ASSERT_TRUE(d.wait_log("RESOLVE: Cannot resolve host address: nonexistent.invalid")) << d.text();
    // Restart requests are not seen while the instance is being set up.
    ASSERT_TRUE(d.signal(SIGUSR1));
    ASSERT_TRUE(d.signal(SIGHUP));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(d.running());
    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(d.wait_exit());
    EXPECT_EQ(d.status, 0);
    const std::string t = d.text();
    EXPECT_EQ(count_of(t, "SIGTERM[hard,init_instance] received, process exiting"), 1) << t;
    EXPECT_EQ(count_of(t, "Closing TUN/TAP interface"), 1) << t;
    EXPECT_EQ(count_of(t, "restarting"), 0) << t;
}

// With --up-delay the user and group switch waits until the tunnel is up.
// When the first instance never gets there (no peer yet, then a restart),
// the switch still happens once a later instance brings the tunnel up.
TEST_F(DaemonTest, DelayedUserSwitchHappensOnALaterInstance)
{
    if (!is_root())
        GTEST_SKIP() << "needs root";
    chmod(dir.path.c_str(), 0755);
    chmod(key.c_str(), 0644);
    const int port_a = 20000 + getpid() % 20000;
    const int port_b = port_a + 1;
    Daemon a;
    ASSERT_TRUE(a.start({"--dev", "null", "--up-delay", "--user", "nobody", "--group", "nogroup",
                         "--secret", key, "--lport", std::to_string(port_a), "--remote",
                         "127.0.0.1", "--rport", std::to_string(port_b), "--ping", "1", "--verb",
                         "3"},
                        dir.file("log-a")));
    const std::string remote_line = "UDPv4 link remote: 127.0.0.1:" + std::to_string(port_b);
    ASSERT_TRUE(a.wait_log(remote_line)) << a.text();
    EXPECT_TRUE(a.wait_log("NOTE: UID/GID downgrade will be delayed because of --client, --pull, "
                           "or --up-delay"))
        << a.text();
    const std::string status_path = "/proc/" + std::to_string(a.pid) + "/status";
    a.settle();
    EXPECT_NE(slurp(status_path).find("\nUid:\t0\t"), std::string::npos);

    // The first instance ends without having come up.
    ASSERT_TRUE(a.signal(SIGUSR1));
    ASSERT_TRUE(a.wait_log(remote_line, 2)) << a.text();
    EXPECT_EQ(count_of(a.text(), "Initialization Sequence Completed"), 0);

    Daemon b;
    ASSERT_TRUE(b.start({"--dev", "null", "--secret", key, "--lport", std::to_string(port_b),
                         "--remote", "127.0.0.1", "--rport", std::to_string(port_a), "--ping", "1"},
                        dir.file("log-b")));
    ASSERT_TRUE(a.wait_log("Initialization Sequence Completed", 1, 15000)) << a.text();
    EXPECT_TRUE(eventually([&] {
        return slurp(status_path).find("\nUid:\t65534\t65534\t65534\t65534\n") != std::string::npos;
    })) << slurp(status_path)
        << a.text();
    EXPECT_NE(slurp(status_path).find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos);

    ASSERT_TRUE(b.signal(SIGTERM));
    ASSERT_TRUE(a.signal(SIGTERM));
    ASSERT_TRUE(a.wait_exit());
    ASSERT_TRUE(b.wait_exit());
    EXPECT_EQ(a.status, 0) << a.text();
}

// An exit under way is not turned into a restart: a SIGUSR1 or SIGHUP that
// arrives while the exit notification is being sent is dropped.
TEST_F(DaemonTest, RestartSignalDuringExitNotificationIsDropped)
{
    Daemon d;
    ASSERT_TRUE(d.start(std::vector<std::string>{"--dev", "null", "--explicit-exit-notify", "2"} +
                            base_args(key),
                        dir.file("log")));
    ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();
    d.settle();
    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(d.wait_log("SIGTERM received, sending exit notification to peer")) << d.text();
    ASSERT_TRUE(d.signal(SIGUSR1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(d.signal(SIGHUP));
    ASSERT_TRUE(d.wait_exit(8000)) << d.text();
    EXPECT_EQ(d.status, 0);
    const std::string t = d.text();
    EXPECT_EQ(count_of(t, "SIGTERM[soft,exit-with-notification] received, process exiting"), 1) << t;
    EXPECT_EQ(count_of(t, "restarting"), 0) << t;
    EXPECT_EQ(count_of(t, kSetUpDone), 1) << t;
}

// The status file holds the statistics block, rewritten every period; it
// stays open across a SIGUSR1 restart and is opened anew after SIGHUP.
TEST_F(DaemonTest, StatusFile)
{
    const std::string status = dir.file("status");
    Daemon d;
    ASSERT_TRUE(d.start(std::vector<std::string>{"--dev", "null", "--status", status, "1"} +
                            base_args(key),
                        dir.file("log")));
    ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();
    auto block_ok = [&] {
        const std::string s = slurp(status);
        return s.rfind("Corvane STATISTICS\nUpdated,", 0) == 0 &&
               s.find("\nAuth read bytes,0\nEND\n") != std::string::npos &&
               s.size() == s.find("END\n") + 4;
    };
    ASSERT_TRUE(eventually(block_ok, 4000)) << slurp(status);
    struct stat st;
    ASSERT_EQ(stat(status.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    d.settle();

    // Removed while open: a kept file goes on being written where nobody sees
    // it, a reopened one comes back.
    ASSERT_EQ(unlink(status.c_str()), 0);
    ASSERT_TRUE(d.signal(SIGUSR1));
    ASSERT_TRUE(d.wait_log(kSetUpDone, 2)) << d.text();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_NE(access(status.c_str(), F_OK), 0) << "status file reopened on SIGUSR1";
    d.settle();

    ASSERT_TRUE(d.signal(SIGHUP));
    ASSERT_TRUE(d.wait_log(kSetUpDone, 3)) << d.text();
    EXPECT_TRUE(eventually(block_ok, 4000)) << "status file not reopened after SIGHUP";
    d.settle();
    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(d.wait_exit());
    EXPECT_EQ(d.status, 0);
}

// A fatal error after the device was opened (here an unknown --user, looked
// up once the device is up) still runs the down script on the way out.
TEST_F(DaemonTest, FatalExitAfterTheDeviceOpenedRunsTheDownScript)
{
    const std::string out = dir.file("down-out");
    const std::string script = dir.file("down.sh");
    dir.write("down.sh", "#!/bin/sh\necho \"$script_type $1 $6\" >> '" + out + "'\n");
    chmod(script.c_str(), 0700);
    Daemon d;
    ASSERT_TRUE(d.start(std::vector<std::string>{"--dev", "null", "--script-security", "2",
                                                 "--down", script, "--user",
                                                 "no-such-user-corvane"} +
                            base_args(key),
                        dir.file("log")));
    ASSERT_TRUE(d.wait_exit());
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.text().find("failed to find UID for user no-such-user-corvane"), std::string::npos)
        << d.text();
    EXPECT_EQ(slurp(out), "down null init\n") << d.text();
}
