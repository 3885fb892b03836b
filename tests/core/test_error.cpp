// The logger: the line form, decorations, mute, the virtual output, the outputs
// (streams, --log file, syslog) and the orderly, fatal and assertion exits.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "core/buffer.h"
#include "core/error.h"

namespace {

// The logger reads the wall clock with gettimeofday; time() may lag it by a
// scheduler tick across a second boundary, so bracket with the same clock.
time_t wall_seconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

// ctime_r writes a fixed-width text for a four-digit year, 24 characters and then a line feed, and
// pads the day of the month with a space. That width is why the patterns below match a time stamp
// as ".{24}" and cut lines at offset 24. The text is in local time, as the logger's is, so the
// comparisons hold in whatever time zone the tests run.
std::string ctime_text(time_t t)
{
    char buf[64];
    std::string s = ctime_r(&t, buf);
    s.pop_back(); // its line feed
    return s;
}

// A file that cannot be opened gives an empty string, not an error. The syslog child relies on
// this when it polls a capture file that may not exist yet.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The process id keeps concurrent test runs apart. Call this before forking and hand the result to
// the child: a call made in the child would put another id in the name, and the parent would look
// for the wrong file.
std::string tmp_path(const char *tag)
{
    return std::string("/tmp/corvane_log_") + tag + "_" + std::to_string(getpid());
}

// Logger settings and OpenSSL's error queue outlive a single test, so both are cleared before and
// after each one. A leftover prefix, mute count or queued TLS error would otherwise change the
// exact lines that the next test compares.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        error_reset();
        ERR_clear_error();
    }
    void TearDown() override
    {
        error_reset();
        ERR_clear_error();
    }
    // Returns what f wrote to standard output. Captures cannot be nested, so f must not call
    // capture itself.
    static std::string capture(const std::function<void()> &f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
};

// What the virtual output received.
struct VoRecord {
    // One entry for each call, in order of arrival: the flags as passed and a copy of the text, so
    // the entries stay readable after the logger's own buffer is gone.
    std::vector<std::pair<unsigned int, std::string>> lines;
    // A static member, so that it fits the plain function pointer in the virtual output. The
    // record to fill comes back through arg.
    static void func(void *arg, unsigned int flags, const char *str)
    {
        static_cast<VoRecord *>(arg)->lines.emplace_back(flags, str);
    }
};

} // namespace

// ---------------------------------------------------------------- line form

TEST_F(LogTest, LineFormWithTimeStamp)
{
    const time_t before = wall_seconds();
    const std::string out = capture([] { msg(LOGF_INFO, "hello %s", "world"); });
    const time_t after = wall_seconds();
    bool matched = false;
    // Tries every second from before to after, since the clock may tick over during the call. With
    // before = 100 and after = 101, a line stamped with either second passes.
    for (time_t t = before; t <= after; ++t)
        matched = matched || out == ctime_text(t) + " hello world\n";
    EXPECT_TRUE(matched) << out;
}

TEST_F(LogTest, MicrosecondsFromVerbosityFour)
{
    set_debug_level(4, 0);
    msg_set_prefix("client/10.1.2.3:1194");
    // The microseconds must start with a non-zero digit, so a reading of exactly 0 does not match
    // and the loop makes another attempt. Five such readings in a row would be needed to fail the
    // test wrongly.
    const std::regex form("^(.{24}) us=([1-9][0-9]{0,5}) client/10\\.1\\.2\\.3:1194 text\n$");
    bool seen = false;
    for (int i = 0; i < 5 && !seen; ++i) { // the microseconds are 0 once in a million
        const time_t before = wall_seconds();
        const std::string out = capture([] { msg(LOGF_INFO, "text"); });
        const time_t after = wall_seconds();
        std::smatch m;
        if (std::regex_match(out, m, form)) {
            seen = true;
            EXPECT_TRUE(m[1] == ctime_text(before) || m[1] == ctime_text(after)) << out;
        }
    }
    EXPECT_TRUE(seen);
    // Only the verbosity changes here. The prefix set above stays in force, and the " us=" field
    // goes away below level 4.
    set_debug_level(3, 0);
    const std::string out = capture([] { msg(LOGF_INFO, "text"); });
    EXPECT_TRUE(std::regex_match(out, std::regex("^.{24} client/10\\.1\\.2\\.3:1194 text\n$"))) << out;
}

TEST_F(LogTest, PrefixTimeStampAndLineEndTable)
{
    struct Case {
        unsigned int flags;
        const char *prefix;
        bool suppress;
        std::string expect; // after the time text, when there is one
        bool stamped;
    };
    // The space before the prefix belongs to the time stamp: a stamped line leaves " pfx text"
    // after the first 24 characters, while an unstamped one starts directly with "pfx". With
    // LOGF_NOPREFIX the space after the prefix goes too, and LOGF_NOLF removes just the line feed.
    const Case cases[] = {
        {LOGF_INFO, nullptr, true, "text\n", false},
        {LOGF_INFO, "pfx", true, "pfx text\n", false},
        {LOGF_INFO | LOGF_NOPREFIX, "pfx", true, "text\n", false},
        {LOGF_INFO | LOGF_NOLF, "pfx", true, "pfx text", false},
        {LOGF_INFO | LOGF_NOTIMESTAMP, "pfx", false, "pfx text\n", false},
        {LOGF_INFO, "pfx", false, " pfx text\n", true},
        {LOGF_INFO | LOGF_NOLF, nullptr, false, " text", true},
        {LOGF_GENKEY, nullptr, false, "text\n", false}, // carries its own no-time-stamp bit
    };
    set_debug_level(3, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << " " << np(c.prefix));
        // Prefix and suppression are set again for each row, null and false included, so no row
        // depends on the one before it.
        msg_set_prefix(c.prefix);
        set_suppress_timestamps(c.suppress);
        const std::string out = capture([&] { msg(c.flags, "text"); });
        if (c.stamped) {
            // Guards the substr calls below: substr(24) throws when the line is shorter than that.
            ASSERT_GE(out.size(), 24u);
            EXPECT_TRUE(std::regex_match(out.substr(0, 24),
                                         std::regex("^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}$")))
                << out;
            EXPECT_EQ(c.expect, out.substr(24));
        } else {
            EXPECT_EQ(c.expect, out);
        }
    }
}

TEST_F(LogTest, LongTextsAreCut)
{
    set_suppress_timestamps(true);
    // The text is limited to 8191 characters and the line feed is added after the cut, so even a
    // shortened message still ends its line.
    const std::string big(10000, 'x');
    std::string out = capture([&] { msg(LOGF_INFO, "%s", big.c_str()); });
    EXPECT_EQ(std::string(8191, 'x') + "\n", out);
    out = capture([&] {
        errno = EACCES;
        msg(LOGF_INFO | LOGF_ERRNO | LOGF_OPTERR, "%s", big.c_str());
    });
    // The limit covers the decorations too. "Options error: " takes 15 characters, which leaves
    // 8191 - 15 = 8176 for the message, and the errno text that would follow is cut off entirely.
    EXPECT_EQ("Options error: " + std::string(8191 - 15, 'x') + "\n", out);
}

// ---------------------------------------------------------------- decorations

TEST_F(LogTest, ErrnoText)
{
    set_suppress_timestamps(true);
    std::string out = capture([] {
        // errno is set inside the lambda, directly before msg, because starting the capture makes
        // system calls of its own that may overwrite it.
        errno = ENOENT;
        msg(LOGF_INFO | LOGF_ERRNO, "open %s", "/x");
    });
    EXPECT_EQ(std::string("open /x: ") + strerror(ENOENT) + " (errno=2)\n", out);
    out = capture([] {
        errno = ECONNREFUSED;
        msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "read");
    });
    EXPECT_EQ(std::string("read: ") + strerror(ECONNREFUSED) + " (errno=" + std::to_string(ECONNREFUSED) + ")\n", out);
    out = capture([] {
        // With errno 0 there is nothing to explain, so the message gets neither the ": " nor an
        // "(errno=0)".
        errno = 0;
        msg(LOGF_INFO | LOGF_ERRNO, "fine");
    });
    EXPECT_EQ("fine\n", out);
}

TEST_F(LogTest, TlsErrorsOldestFirstAndQueueEmptied)
{
    set_suppress_timestamps(true);
    // The OpenSSL queue is empty here, so the flag can only add the general mark "(OpenSSL)" in
    // place of error texts.
    std::string out = capture([] { msg(LOGF_TLS_ERRORS | LOGF_TLSERR, "handshake"); });
    EXPECT_EQ("handshake (OpenSSL)\n", out);

    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    char first[256], second[256];
    // The expected texts must be taken before msg runs, since msg empties the queue. Both peek
    // calls leave the queue as it is: the first looks at the oldest entry, the other at the
    // newest.
    ERR_error_string_n(ERR_peek_error(), first, sizeof(first));
    ERR_error_string_n(ERR_peek_last_error(), second, sizeof(second));
    // If the two texts were equal, the comparison below could not tell oldest-first from
    // newest-first.
    ASSERT_STRNE(first, second);
    out = capture([] { msg(LOGF_TLS_ERRORS | LOGF_TLSERR, "handshake"); });
    EXPECT_EQ(std::string("handshake: ") + first + ": " + second + "\n", out);
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST_F(LogTest, DecorationOrder)
{
    set_suppress_timestamps(true);
    // All three decorations are requested at once to fix their places: "Options error: " goes in
    // front of the message, then the errno text follows it, then the TLS errors.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    char tls[256];
    ERR_error_string_n(ERR_peek_error(), tls, sizeof(tls));
    const std::string out = capture([] {
        errno = EPERM;
        msg(LOGF_INFO | LOGF_OPTERR | LOGF_ERRNO | LOGF_TLSERR, "key %d", 3);
    });
    EXPECT_EQ(std::string("Options error: key 3: ") + strerror(EPERM) + " (errno=1): " + tls + "\n", out);
}

// ---------------------------------------------------------------- virtual output

TEST_F(LogTest, VirtualOutput)
{
    // Time stamps are left on so that the two outputs can be told apart: the stream line carries
    // one and the recorded text does not.
    set_suppress_timestamps(false);
    VoRecord rec;
    // The logger keeps the address of this structure, as the check on msg_get_virtual_output
    // shows, so vo and rec must stay alive until the virtual output is taken away again.
    struct virtual_output vo = {&rec, LOGF_MGMT_REPLY, VoRecord::func};
    msg_set_virtual_output(&vo);
    EXPECT_EQ(&vo, msg_get_virtual_output());
    msg_set_prefix("cn/1.2.3.4");
    std::string out = capture([] {
        msg(LOGF_LINK_ERRORS, "link down");
        msg(LOGF_MGMT_REPLY, "SUCCESS: done");
        msg(LOGF_VIRTUAL_ONLY | LOGF_INFO, "only there");
    });
    ASSERT_EQ(3u, rec.lines.size());
    EXPECT_EQ(LOGF_LINK_ERRORS, rec.lines[0].first);
    EXPECT_EQ("cn/1.2.3.4 link down", rec.lines[0].second); // no time stamp, no line feed
    EXPECT_EQ(LOGF_MGMT_REPLY, rec.lines[1].first);
    EXPECT_EQ("SUCCESS: done", rec.lines[1].second);
    EXPECT_EQ("cn/1.2.3.4 only there", rec.lines[2].second);
    // Only the first reached the stream.
    EXPECT_TRUE(std::regex_match(out, std::regex("^.{24} cn/1\\.2\\.3\\.4 link down\n$"))) << out;

    // With no virtual output set, a LOGF_VIRTUAL_ONLY message is dropped. It does not fall back to
    // the stream.
    msg_set_virtual_output(nullptr);
    out = capture([] { msg(LOGF_VIRTUAL_ONLY | LOGF_INFO, "nowhere"); });
    EXPECT_EQ("", out);
    EXPECT_EQ(3u, rec.lines.size());
}

// ---------------------------------------------------------------- mute

TEST_F(LogTest, MuteThreeOfFive)
{
    set_suppress_timestamps(true);
    ASSERT_TRUE(set_mute_cutoff(3));
    // With a cutoff of 3, messages 1 to 3 are shown. Message 4 is dropped and replaced by the NOTE
    // line, and message 5 is dropped silently. "other" has a different category, so it ends the
    // run, and the count of 2 is printed just before it.
    const std::string out = capture([] {
        for (int i = 1; i <= 5; ++i)
            msg(LOGF_RESOLVE, "resolve %d", i);
        msg(LOGF_INFO, "other");
    });
    EXPECT_EQ("resolve 1\nresolve 2\nresolve 3\n"
              "NOTE: --mute triggered...\n"
              "2 variation(s) on previous 3 message(s) suppressed by --mute\n"
              "other\n",
              out);
}

TEST_F(LogTest, MuteRuns)
{
    set_suppress_timestamps(true);
    set_mute_cutoff(1);
    // A different category ends the run; NOMUTE messages neither drop nor count.
    std::string out = capture([] {
        // Traced with a cutoff of 1: r1 uses up the allowance, nomute passes uncounted, and r2 is
        // dropped with a NOTE. l1 then ends that run (1 suppressed) and starts its own, in which
        // l2 and l3 are dropped. r3 ends it (2 suppressed).
        msg(LOGF_RESOLVE, "r1");
        msg(LOGF_RESOLVE | LOGF_NOMUTE, "nomute");
        msg(LOGF_RESOLVE, "r2");
        msg(LOGF_LINK_ERRORS, "l1");
        msg(LOGF_LINK_ERRORS, "l2");
        msg(LOGF_LINK_ERRORS, "l3");
        msg(LOGF_RESOLVE, "r3");
    });
    EXPECT_EQ("r1\nnomute\nNOTE: --mute triggered...\n"
              "1 variation(s) on previous 1 message(s) suppressed by --mute\nl1\n"
              "NOTE: --mute triggered...\n"
              "2 variation(s) on previous 1 message(s) suppressed by --mute\nr3\n",
              out);
    // Messages below the verbosity never reach the mute count.
    error_reset();
    set_suppress_timestamps(true);
    set_mute_cutoff(1);
    out = capture([] {
        // This message already reaches the cutoff of 1, so a single hidden message that counted
        // would show up as a NOTE or a summary line. Neither appears, not even when "x" changes
        // the category.
        msg(LOGF_RESOLVE, "a");
        set_debug_level(0, 0);
        for (int i = 0; i < 3; ++i)
            msg(LOGF_RESOLVE, "hidden");
        msg(LOGF_WARN, "warning at level 0");
        set_debug_level(1, 0);
        msg(LOGF_INFO, "x");
    });
    EXPECT_EQ("a\nwarning at level 0\nx\n", out);
    // Muting off: every message shows.
    set_mute_cutoff(0);
    out = capture([] {
        for (int i = 0; i < 4; ++i)
            msg(LOGF_RESOLVE, "r");
    });
    EXPECT_EQ("r\nr\nr\nr\n", out);
}

// ---------------------------------------------------------------- settings

TEST_F(LogTest, Settings)
{
    EXPECT_EQ(1, get_debug_level());
    EXPECT_EQ(0, get_mute_cutoff());
    // The rows share one logger and run in order, so a refused row must show the level left by the
    // row before it: 20 without the clamp flag fails and stays at 15. With the flag, 20 becomes 15
    // and -3 becomes 0, the ends of the valid range.
    struct {
        int level;
        unsigned int flags;
        bool ok;
        int after;
    } levels[] = {{0, 0, true, 0}, {15, 0, true, 15}, {20, 0, false, 15}, {20, DEBUG_LEVEL_CLAMP, true, 15},
                  {-3, DEBUG_LEVEL_CLAMP, true, 0}, {-1, 0, false, 0}, {7, DEBUG_LEVEL_CLAMP, true, 7}};
    for (const auto &l : levels) {
        EXPECT_EQ(l.ok, set_debug_level(l.level, l.flags)) << l.level;
        EXPECT_EQ(l.after, get_debug_level()) << l.level;
    }
    EXPECT_TRUE(set_mute_cutoff(5));
    // A refused cutoff leaves the old value in place, which is why 5 is read back next.
    EXPECT_FALSE(set_mute_cutoff(-1));
    EXPECT_EQ(5, get_mute_cutoff());
    msg_set_prefix("p");
    EXPECT_STREQ("p", msg_get_prefix());
    EXPECT_EQ(stdout, msg_fp(LOGF_FATAL)); // fatal lines on standard output until errors-to-stderr
    // Moves fatal and usage lines to standard error but leaves warnings on standard output.
    // error_reset undoes the move.
    errors_to_stderr();
    EXPECT_EQ(stderr, msg_fp(LOGF_FATAL));
    EXPECT_EQ(stderr, msg_fp(LOGF_USAGE));
    EXPECT_EQ(stdout, msg_fp(LOGF_WARN));
    error_reset();
    EXPECT_EQ(nullptr, msg_get_prefix());
    EXPECT_EQ(stdout, msg_fp(LOGF_FATAL));
}

TEST_F(LogTest, FlagLetters)
{
    struct gc_arena gc = gc_new();
    // The letters come out in the fixed order F, N, W, D, whatever order the flags were combined
    // in. "I" stands for plain LOGF_INFO: once LOGF_NOMUTE is added, the result is empty.
    struct {
        unsigned int flags;
        const char *letters;
    } cases[] = {{LOGF_INFO, "I"}, {LOGF_LINK_ERRORS, "N"}, {LOGF_DEBUG9, "D"}, {LOGF_WARN | LOGF_NONFATAL, "NW"},
                 {LOGF_INFO | LOGF_NOMUTE, ""}, {LOGF_FATAL | LOGF_NONFATAL | LOGF_WARN | LOGF_DEBUG, "FNWD"},
                 {0, ""}};
    for (const auto &c : cases)
        EXPECT_STREQ(c.letters, msg_flags_string(c.flags, &gc)) << std::hex << c.flags;
    gc_free(&gc);
}

TEST_F(LogTest, TimeAndErrorTexts)
{
    struct gc_arena gc = gc_new();
    const time_t t = 1700000000;
    EXPECT_EQ(ctime_text(t), time_string(t, 0, true, &gc));
    EXPECT_EQ(ctime_text(t) + " us=5", time_string(t, 5, true, &gc));
    EXPECT_EQ(ctime_text(t), time_string(t, 5, false, &gc));
    const time_t before = wall_seconds();
    // A time of 0 means the current time, not 1970. The clock may pass into the next second
    // between the two readings, so before + 1 is accepted as well.
    const std::string now = time_string(0, 0, false, &gc);
    EXPECT_TRUE(now == ctime_text(before) || now == ctime_text(before + 1)) << now;
    EXPECT_STREQ(strerror(ENOENT), strerror_ts(ENOENT, &gc));
    const char *a = strerror_ts(EPERM, &gc);
    const char *b = strerror_ts(9999, &gc);
    EXPECT_STREQ(strerror(EPERM), a); // still valid after the next call
    EXPECT_STREQ("Unknown error 9999", b);
    gc_free(&gc);
}

// ---------------------------------------------------------------- outputs

TEST_F(LogTest, RedirectFailureWarnsAndKeepsStreams)
{
    set_suppress_timestamps(true);
    // The directory does not exist, so opening the log fails with ENOENT. That must not end the
    // process: the warning still goes to the old standard output, where the capture finds it.
    const std::string out = capture([] { redirect_stdout_stderr("/nonexistent-corvane-dir/log", false); });
    EXPECT_EQ(std::string("Warning: Error redirecting stdout/stderr to --log file: /nonexistent-corvane-dir/log: ") +
                  strerror(ENOENT) + " (errno=2)\n",
              out);
}

TEST_F(LogTest, RedirectToLogFile)
{
    struct Case {
        bool append;
        std::string expect;
    };
    const Case cases[] = {{false, ""}, {true, "old line\n"}};
    for (const Case &c : cases) {
        const std::string path = tmp_path("redir");
        const std::string other = tmp_path("other");
        {
            // The inner block closes the stream, so "old line" is on disk before the child opens
            // the same path. Without append that line is truncated away; with append it stays in
            // front.
            std::ofstream f(path);
            f << "old line\n";
        }
        // This file must be absent at the start, because its absence at the end is what shows that
        // the second redirection did nothing.
        unlink(other.c_str());
        // The redirection changes the process's descriptors: done in a child.
        EXPECT_EXIT(
            {
                error_reset();
                set_suppress_timestamps(true);
                redirect_stdout_stderr(path.c_str(), c.append);
                msg(LOGF_INFO, "to file");
                fprintf(stderr, "stderr too\n");
                redirect_stdout_stderr(other.c_str(), false); // already redirected: nothing
                open_syslog("corvane-test", false);           // redirected streams win over syslog
                msg(LOGF_INFO, "still to file");
                exit(0);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ(c.expect + "to file\nstderr too\nstill to file\n", slurp(path));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // The file is removed first because a mode is applied only when open creates a file; an
        // existing one would keep the mode it had.
        if (!c.append) {
            unlink(path.c_str());
            EXPECT_EXIT(
                {
                    umask(0);
                    redirect_stdout_stderr(path.c_str(), false);
                    exit(0);
                },
                testing::ExitedWithCode(0), "");
            ASSERT_EQ(0, stat(path.c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 0777); // created private even with an open umask
        }
        EXPECT_NE(0, access(other.c_str(), F_OK));
        unlink(path.c_str());
    }
}

TEST_F(LogTest, StdFilesToNull)
{
    struct stat null_st;
    ASSERT_EQ(0, stat("/dev/null", &null_st));
    // Counts the open descriptors below 1024: fcntl with F_GETFD fails only on a number that is
    // not open. Comparing the count before and after shows a leaked descriptor without knowing its
    // number.
    auto open_fds = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd)
            n += fcntl(fd, F_GETFD) >= 0;
        return n;
    };
    // Recognises /dev/null by its device number, since a descriptor does not carry the path it was
    // opened with.
    auto is_null = [&](int fd) {
        struct stat st;
        return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
    };
    // Checks made in the child reach the parent only through the exit status, so status 2 stands
    // for "a descriptor points to the wrong place". With the argument true, standard error must
    // stay usable.
    EXPECT_EXIT(
        {
            set_std_files_to_null(true);
            exit(is_null(0) && !is_null(2) ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            const int before = open_fds();
            set_std_files_to_null(false);
            exit(is_null(0) && is_null(1) && is_null(2) && open_fds() == before ? 0 : 2); // no descriptor left behind
        },
        testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- exits

namespace {
void tun_hook() { fputs("tun-abort\n", stderr); }
void plugin_hook() { fputs("plugin-abort\n", stderr); }

// Fatal and usage lines to standard error; ordinary lines follow them there.
void child_setup(bool stamps = false)
{
    // Must come first: error_reset would undo the settings that follow. The dup2 is needed because
    // a death test matches standard error alone, and "Exiting" is an ordinary line.
    error_reset();
    set_suppress_timestamps(!stamps);
    errors_to_stderr();
    dup2(2, 1);
    error_set_tun_abort_hook(tun_hook);
    error_set_plugin_abort_hook(plugin_hook);
}
} // namespace

TEST(LogDeathTest, FatalExitAndHooksInOrder)
{
    EXPECT_EXIT({ child_setup(); msg(LOGF_FATAL, "boom %d", 7); }, testing::ExitedWithCode(1),
                "^boom 7\nExiting\ntun-abort\nplugin-abort\n$");
    EXPECT_EXIT({ child_setup(); errno = EBADF; msg(LOGF_FATAL | LOGF_ERRNO, "close"); }, testing::ExitedWithCode(1),
                "^close: Bad file descriptor \\(errno=9\\)\nExiting\ntun-abort\nplugin-abort\n$");
    // At verbosity 0 there is no "Exiting".
    EXPECT_EXIT({ child_setup(); set_debug_level(0, 0); msg(LOGF_FATAL, "quiet"); }, testing::ExitedWithCode(1),
                "^quiet\ntun-abort\nplugin-abort\n$");
    // The extra parentheses keep the comma between the two calls from being taken as a separator
    // of macro arguments. A direct corvane_exit runs the hooks but prints no "Exiting", and its
    // argument becomes the exit status.
    EXPECT_EXIT((child_setup(), corvane_exit(3)), testing::ExitedWithCode(3), "^tun-abort\nplugin-abort\n$");
    EXPECT_EXIT((error_reset(), corvane_exit(0)), testing::ExitedWithCode(0), "^$");
}

TEST(LogDeathTest, FatalReachesTheVirtualOutputFirst)
{
    static struct virtual_output vo;
    vo.arg = nullptr;
    vo.flags_default = LOGF_MGMT_REPLY;
    // Prints the flags in hexadecimal, so "vo 10" and "vo 1" in the expected text are the flags of
    // the fatal line and of "Exiting". Each line has to reach this function before it reaches the
    // stream.
    vo.func = [](void *, unsigned int flags, const char *str) { fprintf(stderr, "vo %x:%s\n", flags, str); };
    EXPECT_EXIT(
        {
            child_setup();
            msg_set_virtual_output(&vo);
            msg(LOGF_FATAL, "boom");
        },
        testing::ExitedWithCode(1), "^vo 10:boom\nboom\nvo 1:Exiting\nExiting\ntun-abort\nplugin-abort\n$");
}

TEST(LogDeathTest, SyslogForInetdSendsStandardFilesToNull)
{
    struct stat null_st;
    ASSERT_EQ(0, stat("/dev/null", &null_st));
    // Opening only: nothing is logged, so a system syslog (if any) sees nothing.
    EXPECT_EXIT(
        {
            error_reset();
            open_syslog("corvane-test", true);
            struct stat st;
            const bool null_out = fstat(1, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
            close_syslog();
            open_syslog(nullptr, false); // open again after a close: allowed
            close_syslog();
            _exit(null_out ? 0 : 2);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST(LogDeathTest, FatalEndsAMuteRun)
{
    // "b" is dropped with a NOTE, so one message is pending when the fatal one arrives. Its
    // summary has to be printed before "boom", as nothing can be printed after the exit.
    EXPECT_EXIT(
        {
            child_setup();
            set_mute_cutoff(1);
            msg(LOGF_RESOLVE, "a");
            msg(LOGF_RESOLVE, "b");
            msg(LOGF_FATAL, "boom");
        },
        testing::ExitedWithCode(1),
        "^a\nNOTE: --mute triggered...\n1 variation\\(s\\) on previous 1 message\\(s\\) suppressed by --mute\n"
        "boom\nExiting\ntun-abort\nplugin-abort\n$");
}

TEST(LogDeathTest, UsageHint)
{
    // Time stamps are switched on here, yet neither line has one: usage errors are printed bare.
    // The help hint takes the place of "Exiting", while the hooks and status 1 stay the same.
    EXPECT_EXIT({ child_setup(true); msg(LOGF_OPTION_ERROR, "Unrecognized option: %s", "--bogus"); },
                testing::ExitedWithCode(1),
                "^Options error: Unrecognized option: --bogus\nUse --help for more information.\n"
                "tun-abort\nplugin-abort\n$");
}

TEST(LogDeathTest, AssertionFailed)
{
    int line = 0;
    EXPECT_EXIT(
        {
            child_setup();
            line = __LINE__ + 1;
            ASSERT(line < 0);
        },
        testing::ExitedWithCode(1), "^Assertion failed at test_error.cpp:[0-9]+\nExiting\ntun-abort\nplugin-abort\n$");
    // The file name is cut down to what follows the last slash, so the message does not depend on
    // the build directory.
    EXPECT_EXIT((child_setup(), assert_failed("/build/dir/core/unit.cpp", 42)), testing::ExitedWithCode(1),
                "^Assertion failed at unit.cpp:42\nExiting\n");
}

// ---------------------------------------------------------------- syslog

namespace {

// Runs in a child with a private mount namespace and a private /dev, so that the
// system's /dev/log is never touched: socat receives the datagrams there.
[[noreturn]] void syslog_child(const std::string &capture, const std::string &logfile)
{
    // The mounts are made private before the tmpfs goes over /dev; with shared propagation it
    // would also cover the real /dev outside this namespace. All of this needs privileges, and
    // status 77 tells the parent to skip the test when they are lacking.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        _exit(77);
    // The new tmpfs is empty and hides the usual device nodes, so the common ones are made again
    // for programs that expect them, such as the socat started below.
    mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    mknod("/dev/zero", S_IFCHR | 0666, makedev(1, 5));
    mknod("/dev/random", S_IFCHR | 0666, makedev(1, 8));
    mknod("/dev/urandom", S_IFCHR | 0666, makedev(1, 9));
    const pid_t socat = fork();
    if (socat == 0) {
        const std::string out = "CREATE:" + capture;
        // With -u data flows one way, from the datagram socket that socat creates at /dev/log into
        // the capture file. Status 127 means that socat could not be started.
        execlp("socat", "socat", "-u", "UNIX-RECV:/dev/log", out.c_str(), (char *)nullptr);
        _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 300 && !(stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode)); ++i)
        usleep(10000);
    if (!S_ISSOCK(st.st_mode)) {
        kill(socat, SIGTERM);
        _exit(78);
    }

    error_reset();
    open_syslog("corvtest", false);
    msg(LOGF_INFO, "notice line");
    msg(LOGF_WARN, "warning line");
    msg(LOGF_LINK_ERRORS, "nonfatal line");
    msg(LOGF_INFO | LOGF_NOLF, "no line feed");
    msg_set_prefix("cn/1.2.3.4");
    msg(LOGF_INFO, "prefixed line");
    msg_set_prefix(nullptr);
    msg(LOGF_VIRTUAL_ONLY | LOGF_INFO, "virtual only");
    // Fatal and usage exits in grandchildren, so this process goes on.
    pid_t p = fork();
    if (p == 0)
        msg(LOGF_FATAL, "fatal line");
    // Waiting for each grandchild before going on keeps its datagrams in a fixed place among the
    // others, which the ordered comparison in the parent needs.
    waitpid(p, nullptr, 0);
    p = fork();
    if (p == 0)
        msg(LOGF_OPTION_ERROR, "usage line");
    waitpid(p, nullptr, 0);
    close_syslog();
    // Once the streams go to a log file, syslog is not used.
    open_syslog(nullptr, false);
    redirect_stdout_stderr(logfile.c_str(), false);
    msg(LOGF_INFO, "into the file");
    msg(LOGF_INFO, "last line");
    close_syslog();

    // socat writes the capture file in its own time, so the child polls for the last expected
    // text, for at most 300 * 10 ms = 3 seconds, before it stops socat.
    for (int i = 0; i < 300 && slurp(capture).find("Use --help") == std::string::npos; ++i)
        usleep(10000);
    usleep(50000);
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
    // _exit skips the exit handlers and buffers inherited from the test program. It does not flush
    // stdio either, so the lines in the log file must have been written out by then.
    _exit(0);
}

} // namespace

TEST(SyslogTest, PrioritiesIdentityAndNoTimeStamp)
{
    const std::string capture = tmp_path("syslog");
    const std::string logfile = tmp_path("syslog_file");
    unlink(capture.c_str());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        syslog_child(capture, logfile);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        // The log file needs no removal on this path: the child gives up before it redirects
        // anything.
        unlink(capture.c_str());
        GTEST_SKIP() << "no private mount namespace here";
    }
    ASSERT_EQ(0, WEXITSTATUS(status));
    const std::string got = slurp(capture);
    unlink(capture.c_str());
    const std::string file = slurp(logfile);
    unlink(logfile.c_str());

    // Datagrams arrive back to back: "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
    const std::regex one("<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} corvtest\\[([0-9]+)\\]: ([^<]*)");
    std::vector<std::pair<int, std::string>> lines;
    std::vector<std::string> pids;
    // Each match takes its text up to the next "<", which begins the following datagram. A test
    // message that contained "<" would therefore be cut short.
    for (auto it = std::sregex_iterator(got.begin(), got.end(), one); it != std::sregex_iterator(); ++it) {
        // The first group is facility * 8 + severity: a notice is 3 * 8 + 5 = 29, a warning 28 and
        // an error 27.
        lines.emplace_back(std::stoi((*it)[1]), (*it)[3]);
        pids.push_back((*it)[2]);
    }
    // Facility daemon (3): error 3, warning 4, notice 5.
    const std::vector<std::pair<int, std::string>> expect = {
        {29, "notice line"},
        {28, "warning line"},
        {27, "nonfatal line"},
        {29, "no line feed"},
        {29, "cn/1.2.3.4 prefixed line"},
        {27, "fatal line"},
        {29, "Exiting"},
        {27, "Options error: usage line"},
        {28, "Use --help for more information."},
    };
    // Compares number, order and text at once, so the virtual-only line or the lines meant for the
    // file would fail here if they had gone to syslog.
    EXPECT_EQ(expect, lines) << got;
    ASSERT_EQ(expect.size(), pids.size());
    EXPECT_EQ(pids[0], pids[4]);
    EXPECT_NE(pids[0], pids[5]); // the fatal line came from its own process
    // The file lines carry the time stamp that syslog lines do not.
    EXPECT_TRUE(std::regex_match(file, std::regex("^.{24} into the file\n.{24} last line\n$"))) << file;
}
