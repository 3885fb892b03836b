// Runs a piece of test code in a child process and collects its exit status
// and everything it logged, for paths that end the process.
#pragma once

#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "core/error.h"

namespace tun_test {

struct ChildResult {
    int exit_code = -1; // -1 when the child did not exit normally
    std::string output;
    bool contains(const std::string &s) const { return output.find(s) != std::string::npos; }
    // True when a appears before b in the output.
    bool before(const std::string &a, const std::string &b) const
    {
        const auto pa = output.find(a), pb = output.find(b);
        return pa != std::string::npos && pb != std::string::npos && pa < pb;
    }
};

inline ChildResult run_in_child(const std::function<void()> &fn)
{
    ChildResult res;
    int fds[2];
    if (pipe(fds) != 0)
        return res;
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[1]);
        set_suppress_timestamps(true);
        fn();
        fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        res.output.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        res.exit_code = WEXITSTATUS(status);
    return res;
}

} // namespace tun_test
