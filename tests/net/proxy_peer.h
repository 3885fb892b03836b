// Test peers for the proxy clients: a scripted TCP peer on 127.0.0.1 that
// answers each request with fixed bytes, and a runner for the external proxy
// programs: Python peers of the test tree on sockets handed to them, danted and
// tinyproxy on ports picked in a network namespace of the test's own.
#pragma once

#include "core/error.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace proxy_test {

// Collects every log line through the logger's virtual output.
struct LogCapture {
    std::vector<std::string> lines;
    struct virtual_output vo;

    LogCapture()
    {
        vo.arg = this;
        vo.flags_default = 0;
        vo.func = [](void *arg, unsigned int, const char *str) {
            static_cast<LogCapture *>(arg)->lines.emplace_back(str);
        };
        msg_set_virtual_output(&vo);
    }
    ~LogCapture() { msg_set_virtual_output(nullptr); }

    bool has(const std::string &line) const
    {
        for (const auto &l : lines)
            if (l == line)
                return true;
        return false;
    }
    bool has_prefix(const std::string &p) const
    {
        for (const auto &l : lines)
            if (l.compare(0, p.size(), p) == 0)
                return true;
        return false;
    }
    bool contains(const std::string &needle) const
    {
        for (const auto &l : lines)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
    std::string all() const
    {
        std::string s;
        for (const auto &l : lines)
            s += l + "\n";
        return s;
    }
};

inline int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(fd, (struct sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Moves the test process into a network namespace of its own with only the
// loopback device, up. A port picked there for a program that binds it itself
// cannot be taken meanwhile by a test running in parallel. False when not
// permitted (not root): the process stays where it was.
inline bool private_network()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", sizeof(ifr.ifr_name) - 1);
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0
                    && (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0)
        close(s);
    return up;
}

// A free port for a program that binds it itself: pick it inside
// private_network(), where nothing else can take it before the program does.
inline int free_port()
{
    int port = 0;
    int fd = listen_loopback(&port);
    close(fd);
    return port;
}

// One step of a scripted peer: read until `need` bytes in all (or, with
// `until`, until that text has arrived), wait `delay_ms`, then send `reply`;
// `close_after` ends the connection after the reply.
struct Step {
    size_t need = 0;
    std::string until;
    std::string reply;
    int delay_ms = 0;
    bool byte_by_byte = false;  // send the reply one byte at a time, delay_ms apart
    bool close_after = false;
};

// Accepts connections on 127.0.0.1 one after another (one script per
// connection) and records what each one received.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::vector<std::vector<Step>> scripts) : scripts_(std::move(scripts))
    {
        lfd_ = listen_loopback(&port_);
        pipe2(stop_, O_CLOEXEC);
        th_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer()
    {
        (void)!write(stop_[1], "x", 1);
        th_.join();
        close(lfd_);
        close(stop_[0]);
        close(stop_[1]);
    }
    int port() const { return port_; }
    // What connection i received; valid after the peer is done with it.
    std::string received(size_t i)
    {
        wait_done(i);
        return i < got_.size() ? got_[i] : std::string();
    }

  private:
    void wait_done(size_t i)
    {
        for (int n = 0; n < 1000; ++n) {
            if (done_ > i)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // False when the stop pipe fired.
    bool wait_readable(int fd, int ms)
    {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        int r = poll(p, 2, ms);
        return r > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
    }
    void run()
    {
        for (size_t c = 0; c < scripts_.size(); ++c) {
            if (!wait_readable(lfd_, 20000))
                return;
            int fd = accept(lfd_, nullptr, nullptr);
            got_.emplace_back();
            std::string &in = got_.back();
            bool open = true;
            for (const auto &st : scripts_[c]) {
                while (open && (in.size() < st.need || (!st.until.empty() && in.find(st.until) == std::string::npos))) {
                    if (!wait_readable(fd, 20000)) {
                        open = false;
                        break;
                    }
                    char b[512];
                    ssize_t n = recv(fd, b, sizeof(b), 0);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    in.append(b, (size_t)n);
                }
                if (!open)
                    break;
                if (!st.byte_by_byte && st.delay_ms)
                    std::this_thread::sleep_for(std::chrono::milliseconds(st.delay_ms));
                if (st.byte_by_byte) {
                    for (char ch : st.reply) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(st.delay_ms));
                        (void)!send(fd, &ch, 1, MSG_NOSIGNAL);
                    }
                } else if (!st.reply.empty()) {
                    (void)!send(fd, st.reply.data(), st.reply.size(), MSG_NOSIGNAL);
                }
                if (st.close_after) {
                    open = false;
                    break;
                }
            }
            // Keep the connection until the client goes away (or the test ends),
            // collecting the rest of what it sends.
            while (open && wait_readable(fd, 8000)) {
                char b[512];
                ssize_t n = recv(fd, b, sizeof(b), 0);
                if (n <= 0)
                    break;
                in.append(b, (size_t)n);
                if (c + 1 < scripts_.size())
                    break;  // next connection expected: stop collecting at once
            }
            close(fd);
            ++done_;
        }
    }

    std::vector<std::vector<Step>> scripts_;
    std::vector<std::string> got_;
    std::atomic<size_t> done_{0};
    int lfd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread th_;
};

// An external program started for one test and stopped (SIGTERM, then
// SIGKILL) when the object goes away. A socket given as pass_fd (a listening
// one, say) becomes the program's descriptor 3; the caller may close its copy.
class Program {
  public:
    explicit Program(const std::vector<std::string> &args, int pass_fd = -1)
    {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> av;
            for (const auto &a : args)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            if (pass_fd == 3)
                fcntl(3, F_SETFD, 0);
            else if (pass_fd >= 0)
                dup2(pass_fd, 3);  // the copy is open across exec
            execvp(av[0], av.data());
            _exit(127);
        }
    }
    ~Program() { stop(); }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
};

// A peer of the test tree (a Python script) that serves on a listening socket
// made here and handed over, so no other test can take its port first.
// args follow the script name; "fd:3" stands first, where a port would.
inline std::unique_ptr<Program> start_py_peer(const std::string &script, const std::vector<std::string> &args,
                                              int *port)
{
    const int lfd = listen_loopback(port);
    std::vector<std::string> argv = {"python3", std::string(CORVANE_TEST_SOURCE_DIR) + "/tests/net/" + script,
                                     "fd:3"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto prog = std::make_unique<Program>(argv, lfd);
    close(lfd);
    return prog;
}

// Waits until something listens on the port (up to about 5 seconds).
inline bool wait_listening(int port)
{
    for (int i = 0; i < 250; ++i) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A TCP echo server on 127.0.0.1 (one connection at a time, in a thread).
class EchoServer {
  public:
    EchoServer()
    {
        lfd_ = listen_loopback(&port_);
        pipe2(stop_, O_CLOEXEC);
        th_ = std::thread([this] { run(); });
    }
    ~EchoServer()
    {
        (void)!write(stop_[1], "x", 1);
        th_.join();
        close(lfd_);
        close(stop_[0]);
        close(stop_[1]);
    }
    int port() const { return port_; }

  private:
    void run()
    {
        while (true) {
            struct pollfd p[2] = {{lfd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN))
                return;
            int fd = accept(lfd_, nullptr, nullptr);
            while (true) {
                struct pollfd q[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                if (poll(q, 2, -1) <= 0 || (q[1].revents & POLLIN)) {
                    close(fd);
                    return;
                }
                char b[2048];
                ssize_t n = recv(fd, b, sizeof(b), 0);
                if (n <= 0)
                    break;
                (void)!send(fd, b, (size_t)n, MSG_NOSIGNAL);
            }
            close(fd);
        }
    }
    int lfd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread th_;
};

// Sends data and reads the same number of bytes back (with a 5-second bound).
inline std::string roundtrip(int fd, const std::string &data)
{
    (void)!send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    std::string back;
    while (back.size() < data.size()) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        char b[2048];
        ssize_t n = recv(fd, b, sizeof(b), 0);
        if (n <= 0)
            break;
        back.append(b, (size_t)n);
    }
    return back;
}

inline std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int c : v)
        s.push_back((char)c);
    return s;
}

} // namespace proxy_test
