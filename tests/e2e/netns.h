// Shared harness of the end-to-end tests: two network namespaces joined by a
// veth pair, daemons started inside them as children of the test, and helpers
// to run commands there and to read the daemons' logs.
//
// Namespaces are named from the test's pid and a counter, so parallel runs
// never collide; everything is killed and removed in the destructors, also
// when a test fails half-way.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Runs a shell command; its exit status, stdout and stderr in out.
inline int sh(const std::string &cmd, std::string *out = nullptr)
{
    std::string full = cmd + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int status = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Why the end-to-end tests cannot run here, or empty when they can.
inline std::string unavailable()
{
    if (geteuid() != 0)
        return "needs root";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return "needs /dev/net/tun";
    if (sh("ip netns list") != 0)
        return "needs ip netns";
    return "";
}

#define E2E_REQUIRE()                                     \
    do {                                                  \
        const std::string why_ = e2e::unavailable();      \
        if (!why_.empty())                                \
            GTEST_SKIP() << why_;                         \
    } while (0)

// In a child of the test: argv runs in namespace ns (ip netns exec replaces
// itself with it, so the child's pid stays the program's), its standard
// output and error going to the file log.
[[noreturn]] inline void exec_in_ns(const std::string &ns, const std::vector<std::string> &argv,
                                    const std::string &log)
{
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    std::vector<std::string> all = {"ip", "netns", "exec", ns};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char *> cargv;
    for (auto &a : all)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp("ip", cargv.data());
    _exit(127);
}

// Ends a child of the test: sig, up to wait_ms for it to go, then SIGKILL;
// reaped either way, and *pid becomes -1.
inline void end_child(pid_t *pid, int sig = SIGTERM, int wait_ms = 2000)
{
    if (*pid <= 0)
        return;
    kill(*pid, sig);
    for (int i = 0; i < wait_ms / 20; ++i) {
        if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
            *pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

// True while pid is the daemon itself (no longer the ip command that starts
// it) and sleeps in the system call nr: a signal sent now interrupts it.
inline bool waits_in(pid_t pid, long nr)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    if (read_file(proc + "/comm") != "corvane\n")
        return false;
    std::ifstream f(proc + "/syscall");
    long n = -1;
    return (f >> n) && n == nr;
}

// The daemon under test with args.
inline std::vector<std::string> daemon_argv(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {CORVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// One TCP stream through a tunnel: from namespace from_ns to to_addr:port,
// received in namespace to_ns.
struct Stream {
    std::string from_ns, to_ns, to_addr;
    int port;
};

// Sends the file in over s with socat, received into the file out. Success
// when the sender ended well and out has in's hash. feed, when given, is a
// shell pipeline whose output is sent in place of the file, as it comes.
// Both ends give up after seconds.
inline ::testing::AssertionResult stream_arrives_whole(const Stream &s, const std::string &in, const std::string &out,
                                                       const std::string &feed = "", int seconds = 60)
{
    const std::string port = std::to_string(s.port);
    const std::string limit = "timeout " + std::to_string(seconds) + " ";
    std::thread listener([&] {
        sh("ip netns exec " + s.to_ns + " sh -c '" + limit + "socat -u TCP-LISTEN:" + port + ",bind=" + s.to_addr +
           ",reuseaddr OPEN:" + out + ",creat,trunc'");
    });
    const std::string source = feed.empty() ? "OPEN:" + in : feed + " | " + limit + "socat -u -";
    const std::string send = feed.empty() ? limit + "socat -u " + source : source;
    const int rc = sh("ip netns exec " + s.from_ns + " sh -c '" + send + " TCP:" + s.to_addr + ":" + port +
                      ",retry=100,interval=0.1'");
    listener.join();
    std::string h_in, h_out;
    sh("sha256sum < " + in, &h_in);
    sh("sha256sum < " + out, &h_out);
    if (rc != 0)
        return ::testing::AssertionFailure() << "the sender to " << s.to_addr << ":" << port << " ended with " << rc;
    if (h_in != h_out)
        return ::testing::AssertionFailure() << "what arrived at " << s.to_addr << ":" << port << " differs";
    return ::testing::AssertionSuccess();
}

// A daemon in a namespace, a child of the test; its standard output and
// error go to a log file.
class Daemon {
  public:
    // nofile, when not 0, is the daemon's own soft limit of descriptors;
    // stdin_fd, when not -1, becomes its standard input.
    Daemon(const std::string &ns, const std::vector<std::string> &args, const std::string &log, rlim_t nofile = 0,
           int stdin_fd = -1)
        : log_(log)
    {
        pid_ = fork();
        if (pid_ == 0) {
            struct rlimit rl;
            if (nofile && getrlimit(RLIMIT_NOFILE, &rl) == 0) {
                rl.rlim_cur = nofile;
                setrlimit(RLIMIT_NOFILE, &rl);
            }
            if (stdin_fd >= 0 && dup2(stdin_fd, 0) < 0)
                _exit(127);
            exec_in_ns(ns, daemon_argv(args), log);
        }
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    pid_t pid() const { return pid_; }
    std::string log() const { return read_file(log_); }
    bool logged(const std::string &needle) const { return log().find(needle) != std::string::npos; }
    int count(const std::string &needle) const
    {
        const std::string text = log();
        int n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            ++n;
        return n;
    }

    void signal(int sig) const
    {
        if (pid_ > 0 && !exited_)
            kill(pid_, sig);
    }

    // Waits until the log holds needle; false after timeout_ms.
    bool wait_for(const std::string &needle, int timeout_ms = 10000) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (logged(needle))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return logged(needle);
    }

    // Waits for the exit; its status, or -1 when it did not exit in time
    // (-2 when it was ended by a signal).
    int wait_exit(int timeout_ms = 10000)
    {
        if (exited_)
            return status_;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            int st = 0;
            struct rusage ru {};
            const pid_t r = wait4(pid_, &st, WNOHANG, &ru);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
                max_rss_kb_ = ru.ru_maxrss;
                return status_;
            }
            if (std::chrono::steady_clock::now() >= end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The most memory the process held, in kB, once wait_exit saw it go.
    long max_rss_kb() const { return max_rss_kb_; }

    // SIGTERM, then SIGKILL when it does not go; reaps the child.
    void stop()
    {
        if (pid_ <= 0 || exited_)
            return;
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        if (wait_exit(5000) == -1) {
            kill(pid_, SIGKILL);
            wait_exit(5000);
        }
    }

  private:
    pid_t pid_ = -1;
    std::string log_;
    bool exited_ = false;
    int status_ = -1;
    long max_rss_kb_ = 0;
};

// Two namespaces a and b joined by a veth pair: a has 10.<net>.0.1/24 on its
// end, b has 10.<net>.0.2/24. A temporary directory holds keys and logs.
class NetnsPair {
  public:
    NetnsPair()
    {
        static int counter = 0;
        const int n = ++counter;
        const std::string tag = std::to_string(getpid()) + "_" + std::to_string(n);
        a = "cve" + tag + "a";
        b = "cve" + tag + "b";
        veth_a = "cva" + std::to_string(getpid() % 100000) + std::to_string(n);
        veth_b = "cvb" + std::to_string(getpid() % 100000) + std::to_string(n);
        addr_a = "10.201.0.1";
        addr_b = "10.201.0.2";
        char tmpl[] = "/tmp/corvane_e2e_XXXXXX";
        dir = mkdtemp(tmpl);
        ok = sh("ip netns add " + a) == 0 && sh("ip netns add " + b) == 0
             && sh("ip link add " + veth_a + " type veth peer name " + veth_b) == 0
             && sh("ip link set " + veth_a + " netns " + a) == 0 && sh("ip link set " + veth_b + " netns " + b) == 0
             && sh("ip -n " + a + " addr add " + addr_a + "/24 dev " + veth_a) == 0
             && sh("ip -n " + b + " addr add " + addr_b + "/24 dev " + veth_b) == 0
             && sh("ip -n " + a + " link set " + veth_a + " up") == 0
             && sh("ip -n " + b + " link set " + veth_b + " up") == 0
             && sh("ip -n " + a + " link set lo up") == 0 && sh("ip -n " + b + " link set lo up") == 0;
    }

    ~NetnsPair()
    {
        daemons.clear();  // stops them before their namespaces go
        sh("ip netns pids " + a + " | xargs -r kill -9");
        sh("ip netns pids " + b + " | xargs -r kill -9");
        sh("ip netns del " + a);
        sh("ip netns del " + b);
        if (!dir.empty() && !::testing::Test::HasFailure())
            sh("rm -rf " + dir);
        else if (!dir.empty())
            fprintf(stderr, "e2e: logs kept in %s\n", dir.c_str());
    }
    NetnsPair(const NetnsPair &) = delete;
    NetnsPair &operator=(const NetnsPair &) = delete;

    // Runs a shell command inside a namespace.
    int run(const std::string &ns, const std::string &cmd, std::string *out = nullptr) const
    {
        return sh("ip netns exec " + ns + " sh -c '" + cmd + "'", out);
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // A fresh static key file in the temporary directory.
    std::string genkey(const std::string &name = "static.key") const
    {
        const std::string p = path(name);
        sh(std::string(CORVANE_EXE) + " --genkey --secret " + p);
        return p;
    }

    Daemon &start(const std::string &ns, const std::vector<std::string> &args, const std::string &logname,
                  int stdin_fd = -1)
    {
        daemons.push_back(std::make_unique<Daemon>(ns, args, path(logname), 0, stdin_fd));
        return *daemons.back();
    }

    std::string a, b, veth_a, veth_b, addr_a, addr_b, dir;
    bool ok = false;
    std::vector<std::unique_ptr<Daemon>> daemons;
};

} // namespace e2e
