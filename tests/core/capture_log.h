// Collects the lines that reach the logger's virtual output during a test.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

struct CaptureLog {
    std::vector<std::string> lines;
    struct virtual_output vo;

    explicit CaptureLog(int level = 9)
    {
        error_reset();
        set_debug_level(level, 0);
        vo.arg = this;
        vo.flags_default = LOGF_MGMT_REPLY;
        vo.func = [](void *arg, unsigned int, const char *str) {
            static_cast<CaptureLog *>(arg)->lines.emplace_back(str);
        };
        msg_set_virtual_output(&vo);
    }
    ~CaptureLog()
    {
        msg_set_virtual_output(nullptr);
        error_reset();
    }
    CaptureLog(const CaptureLog &) = delete;
    CaptureLog &operator=(const CaptureLog &) = delete;

    int count(const std::string &needle) const
    {
        int n = 0;
        for (const auto &l : lines)
            if (l.find(needle) != std::string::npos)
                ++n;
        return n;
    }
    bool has(const std::string &needle) const { return count(needle) > 0; }
};

// Inside a death test: fatal lines go to standard error, where the test reads them.
inline void fatal_to_stderr()
{
    error_reset();
    set_suppress_timestamps(true);
    errors_to_stderr();
}
