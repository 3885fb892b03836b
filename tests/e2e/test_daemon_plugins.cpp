// Plug-ins in the daemon's life cycle: opened at their initialisation
// points in order, "config" lines of the first point read as options, kept
// open across SIGUSR1, closed and opened again on SIGHUP, closed at the end.
#include "e2e/test_daemon_util.h"

#include <sys/syscall.h>

#include <cstdlib>

#include "e2e/netns.h"

using namespace daemon_test;

namespace {

// A static key, and the test plug-ins logging what they are called for into
// a file of the test's own (the daemon started next inherits the setting).
struct DaemonPlugins : ::testing::Test {
    TempDir dir;
    std::string key = dir.file("key");
    std::string plog = dir.file("plugin-log");
    const std::string pdir = CORVANE_TEST_PLUGIN_DIR;
    void SetUp() override
    {
        ASSERT_TRUE(make_key(key));
        setenv("CORVANE_TEST_PLUGIN_LOG", plog.c_str(), 1);
    }
    void TearDown() override { unsetenv("CORVANE_TEST_PLUGIN_LOG"); }
};

} // namespace

TEST_F(DaemonPlugins, InitialisationPointsAndLifeCycle)
{
    Daemon d;
    ASSERT_TRUE(d.start({"--dev", "null", "--verb", "3", "--plugin", pdir + "/tp_daemonized.so",
                         "name=late", "--plugin", pdir + "/tp_full.so", "name=early", "--plugin",
                         pdir + "/tp_config.so", "name=cfg", "ret=config:persist-tun", "--secret",
                         key, "--nobind", "--remote", "127.0.0.1", "--rport", "9"},
                        dir.file("log")));
    const char setup_done[] = "UDPv4 link remote: 127.0.0.1:9";
    ASSERT_TRUE(d.wait_log(setup_done)) << d.text();
    d.settle();
    std::string p = slurp(plog);
    const auto cfg = p.find("open2 cfg"), early = p.find("open2 early"), late = p.find("open2 late");
    ASSERT_NE(cfg, std::string::npos) << p;
    ASSERT_NE(early, std::string::npos) << p;
    ASSERT_NE(late, std::string::npos) << p;
    EXPECT_LT(cfg, early);
    EXPECT_LT(early, late);

    // SIGUSR1: the plug-ins stay open; the imported persist-tun keeps the device.
    ASSERT_TRUE(d.signal(SIGUSR1));
    ASSERT_TRUE(d.wait_log(setup_done, 2)) << d.text();
    d.settle();
    p = slurp(plog);
    EXPECT_EQ(count_of(p, "close "), 0) << p;
    EXPECT_EQ(count_of(p, "open2 "), 3) << p;
    EXPECT_EQ(count_of(d.text(), "Preserving previous TUN/TAP instance: null"), 1) << d.text();

    // SIGHUP: closed and loaded again from the re-read configuration.
    ASSERT_TRUE(d.signal(SIGHUP));
    ASSERT_TRUE(d.wait_log(setup_done, 3)) << d.text();
    d.settle();
    p = slurp(plog);
    EXPECT_EQ(count_of(p, "close "), 3) << p;
    EXPECT_EQ(count_of(p, "open2 "), 6) << p;

    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(d.wait_exit());
    EXPECT_EQ(d.status, 0) << d.text();
    p = slurp(plog);
    EXPECT_EQ(count_of(p, "close "), 6) << p;
}

// SIGTERM while the configuration is being taken in (here a plug-in of the
// first point busy in its open for a second) is kept for the instance that
// follows: the set-up ends at once and the process leaves with its line,
// instead of going on as if the stop had never come.
TEST_F(DaemonPlugins, SigtermWhileThePluginsOpenEndsTheProcess)
{
    Daemon d;
    ASSERT_TRUE(d.start({"--dev", "null", "--verb", "3", "--plugin", pdir + "/tp_config.so", "name=slow",
                         "sleep=1500", "--secret", key, "--nobind", "--remote", "127.0.0.1", "--rport", "9"},
                        dir.file("log")));
    ASSERT_TRUE(eventually([&] { return slurp(plog).find("open2 slow") != std::string::npos; }, 5000))
        << d.text();
    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(d.wait_exit(5000)) << "still running 5 s after SIGTERM:\n" << d.text();
    EXPECT_EQ(d.status, 0) << d.text();
    const std::string t = d.text();
    EXPECT_EQ(count_of(t, "SIGTERM[hard,init_instance] received, process exiting"), 1) << t;
    EXPECT_EQ(count_of(t, "UDPv4 link remote:"), 0) << t;
    EXPECT_EQ(count_of(t, "restarting"), 0) << t;
}

// A plug-in of the first point hands over a configuration line that names a
// FIFO no writer opens; SIGTERM while the daemon waits for it. The process
// leaves with its line instead of checking a configuration without that
// file's part (which here holds the device).
TEST_F(DaemonPlugins, SigtermWhileAPluginsConfigurationFileWaitsEndsTheProcess)
{
    const std::string fifo = dir.file("cfg.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Daemon d;
    ASSERT_TRUE(d.start({"--verb", "3", "--plugin", pdir + "/tp_config.so", "name=cfg", "ret=config:config " + fifo,
                         "--secret", key, "--nobind", "--remote", "127.0.0.1", "--rport", "9"},
                        dir.file("log")));
    ASSERT_TRUE(eventually([&] { return e2e::waits_in(d.pid, SYS_openat); }, 5000)) << d.text();
    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(d.wait_exit(5000)) << "still running 5 s after SIGTERM:\n" << d.text();
    const std::string t = d.text();
    EXPECT_EQ(d.status, 0) << t;
    EXPECT_EQ(count_of(t, "SIGTERM[hard,] received, process exiting"), 1) << t;
    EXPECT_EQ(count_of(t, "Options error"), 0) << t;
    EXPECT_EQ(count_of(slurp(plog), "close cfg"), 1) << slurp(plog);
}
