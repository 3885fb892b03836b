// A whole daemon under test: started with its log in a file, watched through
// that log, signalled, and stopped (killed if need be) when the test ends.
// Network namespaces made by a test are named after the test process and
// removed even when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace daemon_test {

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        ++n;
    return n;
}

inline int sh(const std::string &cmd)
{
    const int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string sh_out(const std::string &cmd)
{
    std::string out;
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    pclose(fp);
    return out;
}

// A scratch directory removed at the end.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/corvane_daemon_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "/tmp";
    }
    ~TempDir() { sh("rm -rf '" + path + "'"); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream f(file(name), std::ios::trunc);
        f << text;
    }
};

// A network namespace of this test process.
struct NetNs {
    std::string name;
    explicit NetNs(const std::string &tag)
        : name("cvd" + std::to_string(getpid()) + tag)
    {
        sh("ip netns del " + name + " 2>/dev/null");
        ok = sh("ip netns add " + name) == 0;
    }
    ~NetNs() { sh("ip netns del " + name + " 2>/dev/null"); }
    bool ok = false;
};

inline bool is_root()
{
    return geteuid() == 0;
}

struct Daemon {
    pid_t pid = -1;
    std::string log;
    int status = -1;  // exit status once reaped; -1 before or when killed by a signal

    // Starts the daemon with args, in netns when given; stdout and stderr to the log.
    bool start(const std::vector<std::string> &args, const std::string &log_path,
               const std::string &netns = "")
    {
        log = log_path;
        std::vector<std::string> argv;
        if (!netns.empty())
            argv = {"ip", "netns", "exec", netns};
        argv.push_back(CORVANE_EXE);
        argv.insert(argv.end(), args.begin(), args.end());
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
            std::vector<char *> av;
            for (auto &a : argv)
                av.push_back(a.data());
            av.push_back(nullptr);
            execvp(av[0], av.data());
            _exit(127);
        }
        return pid > 0;
    }

    std::string text() const { return slurp(log); }

    // Waits until needle appears at least n times in the log.
    bool wait_log(const std::string &needle, int n = 1, int timeout_ms = 10000) const
    {
        for (int waited = 0; waited < timeout_ms; waited += 20) {
            if (count_of(text(), needle) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A signal sent right after a set-up line could come before the instance
    // catches it (restart signals are ignored during set-up): give it a moment.
    void settle() const { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

    bool signal(int sig) const { return pid > 0 && kill(pid, sig) == 0; }

    bool running()
    {
        if (pid <= 0)
            return false;
        int st;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            pid = -1;
            return false;
        }
        return true;
    }

    // Waits for the exit; true when it happened within the time.
    bool wait_exit(int timeout_ms = 10000)
    {
        for (int waited = 0; waited < timeout_ms; waited += 20) {
            if (!running())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    ~Daemon()
    {
        if (running()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Polls a condition for up to timeout_ms.
template <class F> bool eventually(F f, int timeout_ms = 5000)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

// A static key made by the daemon's own key generator.
inline bool make_key(const std::string &path)
{
    return sh(std::string(CORVANE_EXE) + " --genkey --secret '" + path + "' >/dev/null 2>&1") == 0;
}

} // namespace daemon_test
