// An exit asked for while the link is still being set up: SIGTERM during the
// first lookup of the server's name, whose name server never answers, and
// during the --up script of a TCP client whose server is down. The daemon
// must leave at the end of the step it is in, with its exit line, and not
// go on resolving, connecting or restarting until it is killed.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "e2e/server_net.h"

using namespace server_e2e;

namespace {

constexpr char kServerName[] = "vpn.corvane.test";

// The namespace's own resolv.conf, which ip netns exec lays over
// /etc/resolv.conf: a name server on the namespace's loopback that takes
// every query and answers none, so each lookup waits out its time-out.
class SilentNameServer {
  public:
    SilentNameServer(const ServerNet &net, const std::string &ns) : etc_("/etc/netns/" + ns)
    {
        mkdir("/etc/netns", 0755);
        ok = mkdir(etc_.c_str(), 0755) == 0;
        std::ofstream f(etc_ + "/resolv.conf");
        f << "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
        f.close();
        ok = ok && f.good();
        const std::string log = net.path("silent-dns.log");
        pid_ = fork();
        if (pid_ == 0)
            e2e::exec_in_ns(ns, {"socat", "-u", "UDP-RECV:53,bind=127.0.0.1", "OPEN:/dev/null"}, log);
        // The socket must be there before the first query, or the query is
        // refused at once instead of left unanswered.
        ok = ok && pid_ > 0 && eventually([&] { return net.run(ns, "ss -uln | grep -q 127.0.0.1:53") == 0; }, 5000);
    }
    ~SilentNameServer()
    {
        e2e::end_child(&pid_, SIGKILL);
        e2e::sh("rm -rf " + etc_);
    }
    SilentNameServer(const SilentNameServer &) = delete;
    SilentNameServer &operator=(const SilentNameServer &) = delete;
    bool ok = false;

  private:
    std::string etc_;
    pid_t pid_ = -1;
};

// What must hold of a daemon sent SIGTERM during its set-up: it is gone
// within seconds, leaving with its exit line and without a restart.
void expect_left_at_once(Daemon &d, std::chrono::steady_clock::time_point sent, int within_s)
{
    const int status = d.wait_exit(within_s * 1000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    const std::string log = d.log();
    ASSERT_EQ(status, 0) << "still running or failed " << took.count() << " ms after SIGTERM:\n" << log;
    EXPECT_NE(log.find("SIGTERM[hard,"), std::string::npos) << log;
    EXPECT_NE(log.find("] received, process exiting"), std::string::npos) << log;
    EXPECT_EQ(log.find("restarting"), std::string::npos) << log;
    EXPECT_EQ(log.find("Restart pause"), std::string::npos) << log;
}

} // namespace

// A pulling client whose server's name cannot be resolved yet, sent SIGTERM
// while its first lookup waits: with the default unending retries and with
// a few, it leaves as soon as that lookup ends (one time-out of 3 s).
class SetUpExit : public ::testing::TestWithParam<const char *> {};

TEST_P(SetUpExit, SigtermDuringTheFirstLookupEndsTheClient)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    const std::string &ns = net.clients[0];
    SilentNameServer dns(net, ns);
    ASSERT_TRUE(dns.ok);

    const std::string &pki = pki_dir();
    std::vector<std::string> args = {"--client", "--dev", "tun", "--proto", "udp", "--remote", kServerName,
                                     "--port", "1194", "--nobind", "--ca", pki + "/ca.crt", "--cert",
                                     pki + "/alice.crt", "--key", pki + "/alice.key", "--verb", "4"};
    const std::string retry = GetParam();
    if (retry != "default")
        args.insert(args.end(), {"--resolv-retry", retry});
    Daemon &d = net.start(ns, args, "client.log");
    // The title line comes before the set-up: from then on SIGTERM is caught,
    // and the first lookup follows within a moment.
    ASSERT_TRUE(d.wait_for(" built on ", 5000)) << d.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(d.log().find("RESOLVE: Cannot resolve host address"), std::string::npos)
        << "the first lookup ended before the signal could come during it:\n" << d.log();
    const auto sent = std::chrono::steady_clock::now();
    d.signal(SIGTERM);
    expect_left_at_once(d, sent, 8);
}

INSTANTIATE_TEST_SUITE_P(ResolvRetry, SetUpExit, ::testing::Values("default", "12"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "default" ? std::string("Infinite")
                                                                      : std::string("Finite");
                         });

// A static-key TCP client whose server is down, sent SIGTERM while its --up
// script runs: it leaves when the script is done instead of connecting again
// and again.
TEST(SetUpExitTcp, SigtermDuringTheUpScriptEndsTheClient)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    const std::string &ns = net.clients[0];
    const std::string key = net.path("static.key");
    ASSERT_EQ(e2e::sh(std::string(CORVANE_EXE) + " --genkey --secret " + key), 0);
    const std::string marker = net.path("up-started");
    net.write("up.sh", "#!/bin/sh\ntouch " + marker + "\nsleep 4\n", 0755);

    // Nothing listens on the server's side: every connect is refused.
    Daemon &d = net.start(ns,
                          {"--dev", "tun", "--ifconfig", "10.79.0.2", "10.79.0.1", "--proto", "tcp-client",
                           "--remote", "10.211.1.1", "--port", "1194", "--secret", key, "--script-security", "2",
                           "--up", net.path("up.sh"), "--verb", "4"},
                          "client.log");
    ASSERT_TRUE(eventually([&] { return access(marker.c_str(), F_OK) == 0; }, 10000)) << d.log();
    const auto sent = std::chrono::steady_clock::now();
    d.signal(SIGTERM);
    // The script has up to 4 s left; then the set-up must end at once.
    expect_left_at_once(d, sent, 8);
    EXPECT_EQ(d.log().find("TCP: connect to"), std::string::npos) << d.log();
}

// SIGTERM while the configuration is still being read: from a pipe whose
// writer has not sent it yet (all of it, or all but the end of a line), from
// a FIFO that no writer has opened, and from a pipe followed by such a FIFO.
// The daemon must leave with its exit line, acting on no part of what it
// read and waiting for no later file; a configuration whose read fails
// otherwise is an error naming the file, never a shorter configuration.
namespace {

struct ConfigReadCase {
    const char *name;
    std::string sent;               // on the pipe before the daemon starts
    std::vector<std::string> args;  // "FIFO" stands for the FIFO's path
    long waits_in;                  // the system call it is blocked in when signalled
};

void PrintTo(const ConfigReadCase &c, std::ostream *os)
{
    *os << c.name;
}

// A pipe of the test's, closed end by end; neither end is inherited.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { ok = pipe2(fds, O_CLOEXEC) == 0; }
    ~Pipe()
    {
        close_end(0);
        close_end(1);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void close_end(int i)
    {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
    bool ok = false;
};

bool has_tun(const e2e::NetnsPair &net, const std::string &ns)
{
    std::string out;
    net.run(ns, "ip -o link show type tun", &out);
    return !out.empty();
}

class ConfigReadExit : public ::testing::TestWithParam<ConfigReadCase> {};

} // namespace

TEST_P(ConfigReadExit, SigtermWhileTheConfigurationIsReadEndsTheDaemon)
{
    E2E_REQUIRE();
    const ConfigReadCase &c = GetParam();
    e2e::NetnsPair net;
    ASSERT_TRUE(net.ok);
    const std::string fifo = net.path("config.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Pipe config;
    ASSERT_TRUE(config.ok);
    ASSERT_EQ(write(config.fds[1], c.sent.data(), c.sent.size()), (ssize_t)c.sent.size());
    std::vector<std::string> args = c.args;
    for (auto &a : args)
        if (a == "FIFO")
            a = fifo;

    Daemon &d = net.start(net.a, args, "daemon.log", config.fds[0]);
    config.close_end(0);
    ASSERT_TRUE(eventually([&] { return e2e::waits_in(d.pid(), c.waits_in); }, 5000))
        << "not waiting for its configuration:\n" << d.log();
    d.signal(SIGTERM);
    // The rest never comes while the daemon could still be waiting for it.
    const int status = d.wait_exit(5000);
    config.close_end(1);
    const std::string log = d.log();
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("SIGTERM[hard,] received, process exiting"), std::string::npos) << log;
    EXPECT_EQ(log.find("Options error"), std::string::npos) << log;
    EXPECT_FALSE(has_tun(net, net.a));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ConfigReadExit,
    ::testing::Values(ConfigReadCase{"PipeNothingSent", "", {"--config", "/dev/stdin"}, SYS_read},
                      // the end of the last line is still to come: no part of it runs
                      ConfigReadCase{"PipeCutInALine", "dev tun\nverb 4\nifconf", {"--config", "/dev/stdin"}, SYS_read},
                      ConfigReadCase{"FifoWithoutWriter", "", {"--config", "FIFO"}, SYS_openat},
                      ConfigReadCase{"PipeThenFifo", "", {"--config", "/dev/stdin", "--config", "FIFO"}, SYS_read}),
    [](const ::testing::TestParamInfo<ConfigReadCase> &i) { return std::string(i.param.name); });

// A configuration file that opens but cannot be read (a directory) ends the
// daemon with an error that names it, not with what a shorter file lacks.
TEST(ConfigReadError, UnreadableConfigurationIsAnErrorNamingTheFile)
{
    E2E_REQUIRE();
    e2e::NetnsPair net;
    ASSERT_TRUE(net.ok);
    const std::string folder = net.path("config.d");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    Daemon &d = net.start(net.a, {"--dev", "tun", "--config", folder}, "daemon.log");
    const int status = d.wait_exit(5000);
    const std::string log = d.log();
    EXPECT_EQ(status, 1) << log;
    EXPECT_NE(log.find("Options error: In [CMD-LINE]:1: Error reading configuration file: " + folder +
                       ": Is a directory (errno=21)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("You must define"), std::string::npos) << log;
    EXPECT_FALSE(has_tun(net, net.a));
}

// A configuration line far over the limit, at the command line's level, is
// refused as soon as it passes the limit, with its file and line, and the
// daemon ends without reading the rest: from /dev/zero, from a pipe that the
// test keeps feeding without a line feed, and from a file of 100 MB without
// one. The daemon holds no more memory than one that refuses a short bad
// line, and takes no more of the pipe than a read or two.
namespace {

long vm_rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

} // namespace

TEST(ConfigReadError, EndlessLineIsRefusedAtOnceInLittleMemory)
{
    E2E_REQUIRE();
    e2e::NetnsPair net;
    ASSERT_TRUE(net.ok);
    // What a daemon that refuses its configuration holds anyway.
    const std::string bad = net.path("bad.conf");
    std::ofstream(bad) << "dev tun\nbogus-directive\n";
    Daemon &base = net.start(net.a, {"--config", bad}, "base.log");
    ASSERT_EQ(base.wait_exit(5000), 1) << base.log();
    ASSERT_TRUE(base.logged("Unrecognized option")) << base.log();
    const long base_kb = base.max_rss_kb();
    ASSERT_GT(base_kb, 0);

    // A hole: 100 MB of NUL characters on no disk.
    const std::string big = net.path("big.conf");
    std::ofstream(big) << "dev tun\n";
    ASSERT_EQ(truncate(big.c_str(), 8 + (100 << 20)), 0);

    const struct {
        const char *name;
        std::string config;
        std::string where;  // file and line of the refusal
        bool pipe;
    } cases[] = {{"zero", "/dev/zero", "/dev/zero:1", false},
                 {"pipe", "/dev/stdin", "/dev/stdin:2", true},
                 {"file", big, big + ":2", false}};
    // Far beyond what the reader may keep; the old reader held all it read.
    const long grown_kb = 64 * 1024;
    const long long feed_cap = 200ll << 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pipe feed;
        ASSERT_TRUE(feed.ok);
        ASSERT_EQ(fcntl(feed.fds[1], F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(write(feed.fds[1], "dev tun\n", 8), 8);
        Daemon &d = net.start(net.a, {"--config", c.config}, std::string(c.name) + ".log", c.pipe ? feed.fds[0] : -1);
        // The test keeps its read end: the pipe never breaks, and what is
        // left in it can be counted.
        const std::string chunk(64 * 1024, 'x');
        long long fed = 8;
        long peak_kb = 0;
        int status = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((status = d.wait_exit(0)) == -1 && std::chrono::steady_clock::now() < end) {
            bool wrote = false;
            if (c.pipe && fed < feed_cap) {
                const ssize_t n = write(feed.fds[1], chunk.data(), chunk.size());
                wrote = n > 0;
                fed += wrote ? n : 0;
            }
            peak_kb = std::max(peak_kb, vm_rss_kb(d.pid()));
            if (peak_kb > base_kb + grown_kb) {
                d.signal(SIGKILL);
                status = d.wait_exit(5000);
                break;
            }
            if (!wrote)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const std::string log = d.log();
        EXPECT_EQ(status, 1) << "peak " << peak_kb << " kB, " << fed << " bytes fed\n" << log;
        EXPECT_NE(log.find("Options error: In " + c.where + ": Line is too long (255 chars max)"), std::string::npos)
            << log;
        if (status != -1) {
            EXPECT_LE(d.max_rss_kb(), base_kb + 1024) << "a daemon that refuses a short line holds " << base_kb << " kB";
        }
        if (c.pipe) {
            int left = 0;
            ASSERT_EQ(ioctl(feed.fds[1], FIONREAD, &left), 0);
            EXPECT_LE(fed - left, 16 * 1024) << fed << " bytes fed, " << left << " left in the pipe";
        }
    }
    EXPECT_FALSE(has_tun(net, net.a));
}
