// Temporary files, safe paths, host-name labels, parameter arrays and integer helpers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include "core/misc.h"
#include "fd_table.h"
#include "misc_test_util.h"

namespace {

using misc_test::LogCapture;
using misc_test::TempDir;

// Checks helpers that mostly return strings or arrays living in a gc_arena, so a test creates the
// arena first and frees it after its last comparison. File tests work in a TempDir and look at
// real modes, sizes and errno values. Failures are provoked with missing paths, a full descriptor
// table or a child process, the last because a fatal message ends the process that logs it. The
// helper here copies a null-terminated pointer list into a vector so that whole argument arrays
// can be compared; the list may be empty, but its pointer must not be null.
std::vector<std::string> array(const char **a)
{
    std::vector<std::string> out;
    for (; *a; ++a)
        out.push_back(*a);
    return out;
}

using S = std::vector<std::string>;

TEST(TempFile, UniqueEmptyPrivate)
{
    TempDir dir;
    struct gc_arena gc = gc_new();
    const char *a = create_temp_file(dir.path.c_str(), "up", &gc);
    const char *b = create_temp_file(dir.path.c_str(), "up", &gc);
    EXPECT_STRNE(a, b);
    // The dots of the directory are escaped so that they match literally. The random part is 32
    // lower-case hex digits, 128 bits, which keeps two names made in a row apart.
    const std::regex form(std::regex_replace(dir.path, std::regex("[.]"), "\\.") + "/corvane_up_[0-9a-f]{32}\\.tmp");
    for (const char *p : {a, b}) {
        EXPECT_TRUE(std::regex_match(p, form)) << p;
        struct stat st;
        ASSERT_EQ(stat(p, &st), 0);
        // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode must be
        // exactly owner read and write.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    EXPECT_TRUE(delete_file(a));
    EXPECT_TRUE(delete_file(b));
    EXPECT_FALSE(delete_file(b));
    gc_free(&gc);
}

TEST(TempFileDeath, MissingDirectoryIsFatal)
{
    // A missing directory ends the process, unlike a full descriptor table, which gives a null
    // name in a later test.
    EXPECT_FATAL_MSG(
        {
            struct gc_arena gc = gc_new();
            create_temp_file("/no/such/dir", "cc", &gc);
        },
        "Could not create temporary file '/no/such/dir/corvane_cc_");
}

// Credentials handed to a script through a temporary file must not outlive the
// process, whichever way it ends; a forked child's exit leaves them alone.
TEST(TempFile, RemovedAtFatalExitButNotByForkedChild)
{
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        error_reset();
        set_suppress_timestamps(true);
        struct gc_arena gc = gc_new();
        const char *kept = create_temp_file(dir.path.c_str(), "up", &gc);
        const char *gone = create_temp_file(dir.path.c_str(), "up", &gc);
        delete_file(gone);
        const std::string line = std::string(kept) + "\n";
        // The name is random, so the parent can learn it only through the pipe, and it has to be
        // sent before the fatal message ends this process.
        if (write(fds[1], line.data(), line.size()) < 0)
            _exit(3);
        // A grandchild that exits normally must not take the parent's files with it.
        const pid_t g = fork();
        // Uses exit and not _exit, because exit runs the handlers inherited through fork; _exit
        // would skip them and the check below would show nothing.
        if (g == 0)
            exit(0);
        int st;
        waitpid(g, &st, 0);
        // Status 4 marks a file lost to the grandchild, distinct from the status 1 that the fatal
        // message gives.
        if (access(kept, F_OK) != 0)
            _exit(4);
        msg(LOGF_FATAL, "fatal with a credentials file open");
    }
    // While the parent held its own write end, the read below would block forever if the child
    // died before writing.
    close(fds[1]);
    char buf[512] = "";
    ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
    close(fds[0]);
    int st = -1;
    waitpid(pid, &st, 0);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    // The last byte is the newline the child added, so it is cut off to get the bare path.
    std::string path(buf, (size_t)n - 1);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " survived the fatal exit";
}

TEST(Paths, GenPath)
{
    struct gc_arena gc = gc_new();
    EXPECT_STREQ(gen_path("/tmp/ccd", "a/b", &gc), "/tmp/ccd/a_b");
    EXPECT_STREQ(gen_path("/tmp/ccd", "client one", &gc), "/tmp/ccd/client_one");
    EXPECT_STREQ(gen_path("/tmp/ccd", "...", &gc), "/tmp/ccd/...");
    // Each slash becomes an underscore, so the result stays a single name directly under the
    // directory.
    EXPECT_STREQ(gen_path("/tmp/ccd", "../etc/passwd", &gc), "/tmp/ccd/.._etc_passwd");
    EXPECT_STREQ(gen_path(nullptr, "user@x.y-z_1", &gc), "user@x.y-z_1");
    // These two names consist of allowed characters but mean a directory, so they are refused;
    // three dots are an ordinary name and pass above.
    EXPECT_EQ(gen_path("/tmp", ".", &gc), nullptr);
    EXPECT_EQ(gen_path("/tmp", "..", &gc), nullptr);
    EXPECT_EQ(gen_path("/tmp", nullptr, &gc), nullptr);
    gc_free(&gc);
}

TEST(Paths, FileTests)
{
    TempDir dir;
    misc_test::write_file(dir.file("f"), "x");
    LogCapture log(7);
    EXPECT_TRUE(test_file(dir.file("f").c_str()));
    EXPECT_FALSE(test_file(dir.file("none").c_str()));
    EXPECT_FALSE(test_file(nullptr));
    EXPECT_TRUE(log.has("TEST FILE '" + dir.file("f") + "' [1]"));
    EXPECT_TRUE(log.has("TEST FILE 'UNDEF' [0]"));
    EXPECT_TRUE(absolute_pathname("/x"));
    EXPECT_FALSE(absolute_pathname("x/y"));
    EXPECT_FALSE(absolute_pathname(nullptr));
}

// Only a file that is not there is "no file"; one that is there but cannot be
// read says so with its own error, so that a caller can refuse what it was to
// decide.
TEST(Paths, FileErrorsTellAbsenceFromUnreadable)
{
    TempDir dir;
    misc_test::write_file(dir.file("f"), "x");
    mkdir(dir.file("d").c_str(), 0700);
    // No writer: an open that waited for one would never return.
    ASSERT_EQ(mkfifo(dir.file("p").c_str(), 0600), 0);
    const struct {
        std::string path;
        int err;
        bool absent;
    } cases[] = {
        {dir.file("f"), 0, false},
        {dir.file("none"), ENOENT, true},
        {dir.file("f") + "/under-a-file", ENOTDIR, true},
        {dir.file("d"), EISDIR, false},
        {dir.file("p"), FILE_NOT_REGULAR, false},
        {"/dev/null", FILE_NOT_REGULAR, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const int err = test_file_error(c.path.c_str());
        EXPECT_EQ(err, c.err) << strerror(err);
        // The absence test is asked only about real errors, so the readable file, with error 0,
        // expects false here.
        EXPECT_EQ(err != 0 && file_error_absent(err), c.absent);
        EXPECT_EQ(test_file(c.path.c_str()), c.err == 0);
    }
    EXPECT_EQ(test_file_error(nullptr), ENOENT);
    for (const int err : {EACCES, EMFILE, ENFILE, EIO})
        EXPECT_FALSE(file_error_absent(err)) << strerror(err);

    // The table is filled only after the files exist, since creating them needs descriptors. The
    // file is there, so EMFILE must not pass for absence.
    fd_test::FullDescriptorTable full;
    ASSERT_TRUE(full.ok());
    const int err = test_file_error(dir.file("f").c_str());
    EXPECT_EQ(err, EMFILE);
    EXPECT_FALSE(file_error_absent(err));
}

// A full descriptor table fails the one temporary file, with the usual
// message, and the process goes on; room again makes files again.
TEST(TempFile, FullDescriptorTableGivesNullNotAnExit)
{
    TempDir dir;
    struct gc_arena gc = gc_new();
    LogCapture log;
    {
        // The inner scope gives the descriptors back at its end; without that, the second attempt
        // below would fail as well.
        fd_test::FullDescriptorTable full;
        ASSERT_TRUE(full.ok());
        EXPECT_EQ(create_temp_file(dir.path.c_str(), "cc", &gc), nullptr);
    }
    EXPECT_TRUE(log.contains("Could not create temporary file '" + dir.path + "/corvane_cc_"));
    EXPECT_TRUE(log.contains("Too many open files"));
    const char *made = create_temp_file(dir.path.c_str(), "cc", &gc);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(delete_file(made));
    gc_free(&gc);
}

TEST(Paths, HostnameRandomize)
{
    struct gc_arena gc = gc_new();
    const char *h1 = hostname_randomize("gw.example.net", &gc);
    const char *h2 = hostname_randomize("gw.example.net", &gc);
    // The random text joins the first label only: "gw" turns into "gw-0x" plus 12 hex digits, and
    // the domain stays the same.
    EXPECT_TRUE(std::regex_match(h1, std::regex("gw-0x[0-9a-f]{12}\\.example\\.net"))) << h1;
    EXPECT_STRNE(h1, h2);
    const char *plain = "localhost";
    // A name without a dot comes back as the very same pointer, not as a copy in the arena.
    EXPECT_EQ(hostname_randomize(plain, &gc), plain);
    gc_free(&gc);
}

TEST(Text, SafePrint)
{
    struct gc_arena gc = gc_new();
    EXPECT_STREQ(safe_print("a\tb\nc\rd e", &gc), "a.b.c.d e");
    EXPECT_EQ(safe_print(nullptr, &gc), nullptr);
    gc_free(&gc);
}

TEST(ParamArrays, ExtendedArgArray)
{
    struct gc_arena gc = gc_new();
    char inl[] = "[[INLINE]]", text[] = "line one\r\n\t  line two\n\nline four";
    // The marker in first place makes the second string split by lines. The carriage return and
    // the leading tab and spaces go, the blank line stays as an empty entry, and the last line
    // counts without a newline.
    char *p_inline[] = {inl, text, nullptr};
    EXPECT_EQ(array(make_extended_arg_array(p_inline, &gc)), (S{"line one", "line two", "", "line four"}));

    char mod[] = "/lib/p.so", parms[] = "a b 'c d'";
    // With two entries the second is split like a command line, so "a b 'c d'" gives three words
    // and the quotes disappear.
    char *p_two[] = {mod, parms, nullptr};
    EXPECT_EQ(array(make_extended_arg_array(p_two, &gc)), (S{"/lib/p.so", "a", "b", "c d"}));

    char *p_none[] = {nullptr};
    EXPECT_EQ(array(make_extended_arg_array(p_none, &gc)), S{});
    char *p_one[] = {mod, nullptr};
    EXPECT_EQ(array(make_extended_arg_array(p_one, &gc)), (S{"/lib/p.so"}));
    EXPECT_NE(make_extended_arg_array(p_one, &gc)[0], mod);

    char x[] = "x", y[] = "y z", z[] = "z";
    // With three entries nothing is split: "y z" stays one argument.
    char *p_three[] = {x, y, z, nullptr};
    const char **three = make_extended_arg_array(p_three, &gc);
    EXPECT_EQ(array(three), (S{"x", "y z", "z"}));
    EXPECT_EQ(three[1], y);  // shared, not copied
    gc_free(&gc);
}

TEST(ParamArrays, ArgArrayLimits)
{
    struct gc_arena gc = gc_new();
    std::string many;
    for (int i = 0; i < 20; ++i)
        many += "w" + std::to_string(i) + " ";
    // The limit covers the whole array: 17 entries are "first" plus w0 to w15, or w0 to w16 when
    // there is no first argument. The remaining words are dropped.
    EXPECT_EQ(array(make_arg_array("first", many.c_str(), &gc)).size(), 17u);
    EXPECT_EQ(array(make_arg_array(nullptr, many.c_str(), &gc)).size(), 17u);
    EXPECT_EQ(array(make_arg_array(nullptr, many.c_str(), &gc))[16], "w16");
    {
        LogCapture log;
        // The unclosed quote makes the text unparsable, so it adds no words, but the first
        // argument is kept.
        EXPECT_EQ(array(make_arg_array("first", "'open", &gc)), (S{"first"}));
    }
    EXPECT_EQ(array(make_inline_array("", &gc)), S{});
    // A newline ends a line and does not start another, so "a\n" is one entry and "\n\n" is two
    // empty ones.
    EXPECT_EQ(array(make_inline_array("a\n", &gc)), (S{"a"}));
    EXPECT_EQ(array(make_inline_array("\n\n", &gc)), (S{"", ""}));
    const std::string longline(600, 'k');
    EXPECT_EQ(array(make_inline_array((longline + "\nb").c_str(), &gc)), (S{longline, "b"}));
    gc_free(&gc);
}

TEST(Integers, PowerOfTwoAndBits)
{
    struct {
        size_t in, out;
    } p2[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024}, {1025, 2048}};
    for (const auto &c : p2)
        EXPECT_EQ(adjust_power_of_2(c.in), c.out) << c.in;
    EXPECT_EQ(count_bits(0xFF), 8u);
    // 0x1F0 has five bits set, but bit 8 lies outside the low byte; the 0xF0 that is left gives 4.
    EXPECT_EQ(count_bits(0x1F0), 4u);
    struct {
        const char *mask;
        int bits;
    } nm[] = {{"255.255.255.0", 24}, {"255.0.255.0", 16}, {"10.1", -1}, {"255.255.255.255", 32}, {"256.0.0.0", 0}};
    for (const auto &c : nm)
        EXPECT_EQ(count_netmask_bits(c.mask), c.bits) << c.mask;
}

TEST(IntegersDeath, PowerOfTwoOverflowIsAssertion)
{
    // No power of two at or above SIZE_MAX fits in size_t, so the call must stop the process and
    // not return a wrapped value.
    EXPECT_EXIT(
        {
            error_reset();
            errors_to_stderr();
            adjust_power_of_2(SIZE_MAX);
        },
        testing::ExitedWithCode(1), "Assertion failed");
}

}  // namespace
