// What every fuzz target shares: a quiet logger that still formats every
// message (so the message paths are exercised), fatal messages shown on stderr,
// and, for readers where a fatal exit is a legitimate answer to bad input, a
// way to come back from that exit. An assertion failure is always a crash.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/otime.h"

namespace fuzz {

inline char last_fatal[512];
inline bool fatal_armed = false;
inline sigjmp_buf fatal_jump;

inline void capture(void *, unsigned int flags, const char *str)
{
    if (flags & LOGF_FATAL) {
        snprintf(last_fatal, sizeof(last_fatal), "%s", str);
        if (!fatal_armed || strstr(str, "Assertion failed"))
            fprintf(stderr, "fuzz: fatal message: %s\n", str);
    }
}

// Called by the orderly exit before it ends the process.
inline void on_exit_hook()
{
    if (fatal_armed && !strstr(last_fatal, "Assertion failed")) {
        fatal_armed = false;
        siglongjmp(fatal_jump, 1);
    }
    abort();  // an exit where none is allowed: a crash with a stack trace
}

// Once per process: messages are formatted but go nowhere (libFuzzer reports on stderr).
inline void init(int verbosity = 1)
{
    static struct virtual_output vo = {nullptr, 0, capture};
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    error_reset();
    set_suppress_timestamps(true);
    set_debug_level(verbosity, 0);
    msg_set_virtual_output(&vo);
    error_set_tun_abort_hook(on_exit_hook);
    now = 1700000000;
}

// Runs fn; true when it returned, false when it ended in a fatal message
// (other than an assertion, which aborts).
template <typename F> bool fatal_allowed(F &&fn)
{
    last_fatal[0] = 0;
    if (sigsetjmp(fatal_jump, 1)) {
        fatal_armed = false;
        return false;
    }
    fatal_armed = true;
    fn();
    fatal_armed = false;
    return true;
}

// A private directory under /tmp for the files and sockets a target needs;
// it and whatever is left in it are removed when the process exits.
inline const std::string &scratch_dir(const char *name)
{
    static std::string dir;
    std::string tmpl = std::string("/tmp/fuzz-") + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        abort();
    dir = tmpl;
    atexit([] {
        if (DIR *d = opendir(dir.c_str())) {
            while (const struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    });
    return dir;
}

// A file only its owner may read (credentials for the code under test).
inline void write_private_file(const std::string &path, const char *text)
{
    const mode_t old = umask(077);
    FILE *fp = fopen(path.c_str(), "w");
    umask(old);
    if (!fp || fputs(text, fp) < 0 || fclose(fp) != 0)
        abort();
}

// A cursor over the fuzzer's bytes.
struct input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t u8()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    uint16_t u16()
    {
        const uint16_t hi = u8();
        return (uint16_t)((hi << 8) | u8());
    }
    // Up to want bytes (fewer at the end).
    size_t take(size_t want, const uint8_t **out)
    {
        const size_t k = want < n ? want : n;
        *out = p;
        p += k;
        n -= k;
        return k;
    }
};

}  // namespace fuzz
