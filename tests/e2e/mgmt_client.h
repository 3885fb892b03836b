// A management client for the end-to-end tests: a unix-domain connection to a
// daemon's management socket, read line by line, with everything read kept
// in a transcript for failure messages.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace e2e {

class MgmtClient {
  public:
    MgmtClient() = default;
    MgmtClient(const MgmtClient &) = delete;
    MgmtClient &operator=(const MgmtClient &) = delete;
    ~MgmtClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // Connects, trying again until the daemon has made its socket.
    bool connect_to(const std::string &path, int timeout_ms = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un sa {};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
            if (connect(fd_, (struct sockaddr *)&sa, sizeof(sa)) == 0)
                return true;
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Writes text as it is (the caller ends its lines); true when all went.
    bool send(const std::string &text) { return write(fd_, text.data(), text.size()) == (ssize_t)text.size(); }

    // The next line (without CR LF), or false after timeout_ms.
    bool line(std::string *out, int timeout_ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                *out = buf_.substr(0, nl);
                if (!out->empty() && out->back() == '\r')
                    out->pop_back();
                buf_.erase(0, nl + 1);
                transcript += *out + "\n";
                return true;
            }
            const int left =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0)
                return false;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            char b[4096];
            const ssize_t n = read(fd_, b, sizeof(b));
            if (n <= 0)
                return false;
            buf_.append(b, (size_t)n);
        }
    }

    // Reads until a line that starts with prefix; that line in *out.
    bool until(const std::string &prefix, std::string *out = nullptr, int timeout_ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string l;
        while (true) {
            const int left =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0 || !line(&l, left))
                return false;
            if (l.rfind(prefix, 0) == 0) {
                if (out)
                    *out = l;
                return true;
            }
        }
    }

    std::string transcript;

  private:
    int fd_ = -1;
    std::string buf_;
};

} // namespace e2e
