// Shared fixtures of the process-service tests: log capture through the virtual
// output, a scratch directory, and regex quoting for exact fatal messages.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"

namespace misc_test {

// Every message that reaches the logger while alive, with its flag word.
struct LogCapture {
    struct Line {
        unsigned int flags;
        std::string text;
    };
    std::vector<Line> lines;
    struct virtual_output vo {};
    struct virtual_output *old;
    unsigned int old_level;

    explicit LogCapture(int level = 1)
    {
        vo.arg = this;
        vo.flags_default = 0;
        vo.func = [](void *arg, unsigned int flags, const char *str) {
            static_cast<LogCapture *>(arg)->lines.push_back({flags, str});
        };
        old = msg_get_virtual_output();
        old_level = (unsigned int)get_debug_level();
        set_debug_level(level, 0);
        msg_set_virtual_output(&vo);
    }
    ~LogCapture()
    {
        msg_set_virtual_output(old);
        set_debug_level((int)old_level, 0);
    }
    int count(const std::string &text) const
    {
        int n = 0;
        for (const auto &l : lines)
            if (l.text == text)
                ++n;
        return n;
    }
    bool has(const std::string &text) const { return count(text) > 0; }
    bool contains(const std::string &part) const
    {
        for (const auto &l : lines)
            if (l.text.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// A scratch directory removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/corvane-misc-XXXXXX";
        const char *p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p ? p : "/tmp";
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &content, mode_t mode = 0600)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    chmod(path.c_str(), mode);
}

// The text as a POSIX extended regex matching exactly it.
inline std::string re_quote(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (strchr("\\^$.|?*+()[]{}", c))
            out += '\\';
        out += c;
    }
    return out;
}

// Runs fn in a death-test child with fatal lines on standard error.
#define EXPECT_FATAL_MSG(stmt, text)                  \
    EXPECT_EXIT(                                      \
        {                                             \
            error_reset();                            \
            errors_to_stderr();                       \
            set_suppress_timestamps(true);            \
            stmt;                                     \
        },                                            \
        testing::ExitedWithCode(1), misc_test::re_quote(text))

}  // namespace misc_test
