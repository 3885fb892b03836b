// Configuration sources: files with nesting and inline blocks, texts, pulled option
// lists and the permission masks of each source.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/route.h"
#include "core/misc.h"
#include "core/plugin.h"
#include "engine/sig.h"
#include "options_fixture.h"

namespace {

// Gives each test a directory of its own under /tmp, made after the base fixture's setup and
// removed after its teardown. Tests put their files there with write(), load them into o_ with
// read_file(), and then check o_ and the captured log lines.
class SourcesTest : public OptionsTest {
protected:
    void SetUp() override
    {
        OptionsTest::SetUp();
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array rather
        // than a pointer to a literal.
        char tmpl[] = "/tmp/corvane-cfg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        OptionsTest::TearDown();
        // Removal is recursive because some tests leave subdirectories and FIFOs behind, not just
        // plain files.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Creates the file or replaces its content, and returns the full path for use in directives
    // and expected messages. Inside the fixture this name hides the POSIX write();
    // read_interrupted() is a free function and so still gets the system call.
    std::string write(const std::string &name, const std::string &text)
    {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before the path is handed out.
        std::ofstream(path) << text;
        return path;
    }
    // Reads with [CMD-LINE]:1 as the place that named the file: an open failure is reported under
    // that label, while errors inside the file carry its own path. The result is dropped, so a
    // test that cares about it calls read_config_file itself.
    void read_file(const std::string &path, unsigned mask = PERMIT_MASK_LOCAL)
    {
        read_config_file(&o_, path.c_str(), 0, "[CMD-LINE]", 1, LOGF_IMPORT_ERROR, mask, nullptr,
                         nullptr);
    }
    std::string dir_;
};

TEST_F(SourcesTest, InlineBlockAndLineNumbers)
{
    const std::string path = write("a.conf", "verb 3\n"
                                             "<ca>\n"
                                             "-----BEGIN CERTIFICATE-----\n"
                                             "MIIB\n"
                                             "-----END CERTIFICATE-----\n"
                                             "</ca> trailing text is ignored\n"
                                             "no-such-directive\n");
    read_file(path);
    EXPECT_EQ(o_.verbosity, 3);
    // For a block the file name field holds this marker, and the text itself goes to the matching
    // _inline field.
    EXPECT_STREQ(o_.ca_file, "[[INLINE]]");
    // The text is what stands between the two tags, including the newline before the closing one.
    EXPECT_STREQ(o_.ca_file_inline,
                 "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    // the block's lines are not counted: the line after the block is line 3
    EXPECT_TRUE(logged("Unrecognized option or missing parameter(s) in " + path +
                       ":3: no-such-directive (2.2.1)"));
}

// What was read is applied; the caller learns whether the whole file was,
// and a failed read is logged as such, never taken for the file's end.
TEST_F(SourcesTest, FailedOpenOrReadIsReturned)
{
    const std::string good = write("a.conf", "verb 3\n");
    const std::string folder = dir_ + "/d.conf";
    // On Linux a directory can be opened for reading and fails only at the read, so this case
    // reaches the read error, while the missing file reaches the open error.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The good file comes first on purpose: the verb 3 it sets must still be there after the two
    // failures, which is checked once the loop is over.
    const struct {
        std::string path;
        int err;
        std::string line;  // the one line logged, or none
    } cases[] = {{good, 0, ""},
                 {dir_ + "/none.conf", ENOENT,
                  "Options error: In [CMD-LINE]:1: Error opening configuration file: " + dir_ + "/none.conf"},
                 {folder, EISDIR,
                  "Options error: In [CMD-LINE]:1: Error reading configuration file: " + folder +
                      ": Is a directory (errno=21)"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // The captured lines pile up across cases, and the checks below count them exactly.
        lines().clear();
        EXPECT_EQ(read_config_file(&o_, c.path.c_str(), 0, "[CMD-LINE]", 1, LOGF_IMPORT_ERROR, PERMIT_MASK_LOCAL,
                                   nullptr, nullptr),
                  c.err);
        if (c.line.empty()) {
            EXPECT_TRUE(lines().empty());
        } else {
            ASSERT_EQ(lines().size(), 1u);
            EXPECT_EQ(lines()[0].text, c.line);
            // LOGF_ERRNO is masked out so that a message with the errno text appended and one
            // without it are held to the same level.
            EXPECT_EQ(lines()[0].flags & ~LOGF_ERRNO, LOGF_IMPORT_ERROR);
        }
    }
    EXPECT_EQ(o_.verbosity, 3);
    // A failed open or read is told by the result alone; this flag is expected in the SIGTERM case
    // of SignalDuringAReadFromAPipe, where a signal makes the reader give the file up.
    EXPECT_FALSE(o_.config_cut_short);
}

// A signal that lands while a configuration file is read from a pipe at a
// level that goes on after errors (as a plug-in's text may name one), with
// the handlers of all five installed: one that does not end the process
// loses nothing, even in the middle of a line, and stays pending for the
// loop; an exit gives the file up, and the line it cut is not applied.
struct InterruptedRead {
    int signum;
    // Expected return value of read_config_file: 0 when the file was read to its end, EINTR when
    // it was given up.
    int result;
    bool whole;  // the lines after the signal are applied
};

// In a child of its own: the signal handlers are installed for real. Returns
// what went wrong, or nothing.
std::string read_interrupted(struct options *o, const InterruptedRead &c,
                                    const std::vector<logged_line> &logged)
{
    post_init_signal_catch();
    // The writer thread below takes signal_received as proof that the handler has run, so it must
    // not start with an older value.
    signal_reset(&siginfo_static);
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    // The cut falls inside a directive. "ping 7" is complete and applies in each case; "comp-"
    // becomes "comp-lzo no" only if the reader keeps the partial line across the interruption and
    // joins it to the rest.
    const std::string first = "ping 7\ncomp-", rest = "lzo no\nping-restart 30\n";
    // Written before the thread starts, so the reader finds this data at once and then blocks
    // waiting for more.
    if (write(fds[1], first.data(), first.size()) != (ssize_t)first.size())
        return "short write";
    // Thread handle and thread id are both taken here, in the reading thread; taken inside the
    // lambda they would name the writer.
    const pthread_t reader = pthread_self();
    const std::string in_call = "/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/syscall";
    std::thread writer([&] {
        // Only into a read that waits for more: one that returns data first
        // would never see the signal as an interruption.
        auto waits_in_read = [&] {
            // For a blocked thread this file begins with the number of its system call. For a
            // running one it holds a word instead, the extraction fails and the answer is no.
            std::ifstream f(in_call);
            long nr = -1;
            return (f >> nr) && nr == SYS_read;
        };
        // Polls every 10 ms, at most 500 times, which is about 5 seconds. It then goes on
        // regardless, so a reader that never blocks leads to a failed check rather than a hang
        // here.
        for (int i = 0; i < 500 && !waits_in_read(); ++i)
            usleep(10000);
        // Aimed at the reading thread, because a signal sent to the process could be delivered to
        // this one and leave the read undisturbed.
        pthread_kill(reader, c.signum);
        // The rest is held back until the handler has recorded the signal; otherwise the reader
        // could finish the line before being interrupted.
        for (int i = 0; i < 500 && siginfo_static.signal_received != c.signum; ++i)
            usleep(10000);
        // The read end fds[0] stays open in this process, so the write does not raise SIGPIPE even
        // when the reader has already given the file up.
        if (write(fds[1], rest.data(), rest.size()) != (ssize_t)rest.size())
            return;
        // Closing the write end is what gives the reader its end of file; without it the cases
        // that read on would wait forever.
        close(fds[1]);
    });
    // read_config_file takes a path, and /dev/fd makes the read end of the pipe reachable as one.
    const std::string path = "/dev/fd/" + std::to_string(fds[0]);
    const int result = read_config_file(o, path.c_str(), 0, "[CMD-LINE]", 1, LOGF_IMPORT_ERROR,
                                        PERMIT_MASK_CLIENT_INSTANCE, nullptr, nullptr);
    // The lambda refers to locals of this function, and a thread still joinable when destroyed
    // ends the process, so it is joined before any check can lead to a return.
    writer.join();
    std::string why;
    auto expect = [&](bool ok, const std::string &what) {
        if (!ok)
            why += what + "\n";
    };
    expect(result == c.result, "result " + std::to_string(result));
    expect(siginfo_static.signal_received == c.signum, "the signal is not pending");
    expect(o->ping_send_timeout == 7, "ping " + std::to_string(o->ping_send_timeout));
    // A whole read ends with COMP_FRAMING and ping-restart 30. After SIGTERM the cut line and the
    // one behind it leave no trace, ping-restart stays 0 and config_cut_short is set.
    expect((o->lzo == COMP_FRAMING) == c.whole, "comp-lzo " + std::to_string(o->lzo));
    expect(o->ping_rec_timeout == (c.whole ? 30 : 0), "ping-restart " + std::to_string(o->ping_rec_timeout));
    expect(o->config_cut_short == !c.whole, "cut short " + std::to_string(o->config_cut_short));
    // Any line logged makes the result non-empty, so the interruption also has to pass without a
    // message.
    for (const auto &l : logged)
        why += "logged: " + l.text + "\n";
    return why;
}

TEST_F(SourcesTest, SignalDuringAReadFromAPipe)
{
    const InterruptedRead cases[] = {{SIGUSR2, 0, true}, {SIGHUP, 0, true}, {SIGTERM, EINTR, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(signal_name(c.signum, true));
        // The child works on its own copy of o_ and of the log, so one case leaves nothing behind
        // for the next. What went wrong is printed to standard error, where the pattern demands
        // nothing and a failure shows it.
        EXPECT_EXIT(
            {
                const std::string why = read_interrupted(&o_, c, lines());
                fputs(why.c_str(), stderr);
                exit(why.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "^$");
    }
}

// A client-specific file is read inside the server's event loop: it, and
// every file it names, is opened without waiting and read only when it is a
// regular file. The file's own error is the caller's to tell; a file it
// names that is no regular file is kept for the caller too, and the lines
// around it still apply.
TEST_F(SourcesTest, ClientFileAndWhatItNamesMustBeRegularFiles)
{
    const std::string fifo = dir_ + "/fifo";
    // Nothing opens this FIFO for writing, so an open that waits for a writer would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir_ + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string inner = write("inner.conf", "ping-restart 30\n");
    const struct {
        const char *name;
        std::string file;
        // Covers the named files too: b.conf is read and its own lines apply, yet the result is
        // FILE_NOT_REGULAR because of the FIFO it names.
        int result;
        std::string refused;  // the named file kept as refused, or none
        // Line of the config directive inside the client file: 2 in b.conf, 3 in c.conf, and 0
        // where nothing was refused.
        int line;
        bool applied;         // the lines of the file applied
    } cases[] = {
        {"regular, naming a regular file", write("a.conf", "ping 7\nconfig " + inner + "\ncomp-lzo no\n"), 0, "", 0,
         true},
        {"FIFO", fifo, FILE_NOT_REGULAR, "", 0, false},
        {"device", "/dev/zero", FILE_NOT_REGULAR, "", 0, false},
        {"directory", folder, EISDIR, "", 0, false},
        {"missing", dir_ + "/none", ENOENT, "", 0, false},
        {"naming a FIFO", write("b.conf", "ping 7\nconfig " + fifo + "\ncomp-lzo no\n"), FILE_NOT_REGULAR, fifo, 2,
         true},
        {"naming a directory", write("c.conf", "ping 7\ncomp-lzo no\nconfig " + folder + "\n"), EISDIR, folder, 3,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh options for each case, since values applied by an earlier file would hide that a
        // later one was not read.
        struct options o;
        init_options(&o, true);
        lines().clear();
        EXPECT_EQ(options_server_import(&o, c.file.c_str(), LOGF_IMPORT_ERROR, PERMIT_MASK_CLIENT_INSTANCE, nullptr,
                                        nullptr),
                  c.result);
        EXPECT_EQ(o.ping_send_timeout == 7 && o.lzo == COMP_FRAMING, c.applied);
        // ping-restart stands only in inner.conf, which just the first case names, and that is
        // also the one case with result 0. This shows that the named regular file was really read.
        EXPECT_EQ(o.ping_rec_timeout == 30, c.result == 0);
        EXPECT_EQ(o.config_refused.file ? o.config_refused.file : "", c.refused);
        if (!c.refused.empty()) {
            EXPECT_STREQ(o.config_refused.from, c.file.c_str());
            EXPECT_EQ(o.config_refused.line, c.line);
        }
        // Told only that it was read: the caller names what refused it.
        for (const auto &l : lines())
            EXPECT_EQ(l.text, "OPTIONS IMPORT: reading client specific options from: " + c.file);
        // Checked after the refusals as well, so the restriction must not outlast the import on a
        // failing path either.
        EXPECT_FALSE(o.config_regular_only);
        uninit_options(&o);
    }
}

TEST_F(SourcesTest, BlockWithoutClosingTagTakesTheRest)
{
    // With no closing tag, "verb 5" is taken as key text up to the end of the file. Verbosity
    // keeps its default of 1, and nothing is logged about the missing tag.
    const std::string path = write("a.conf", "<key>\nline1\nverb 5\n");
    read_file(path);
    EXPECT_STREQ(o_.priv_key_file_inline, "line1\nverb 5\n");
    EXPECT_EQ(o_.verbosity, 1);
    EXPECT_TRUE(lines().empty());
}

TEST_F(SourcesTest, IndentedClosingTagDoesNotClose)
{
    // A closing tag counts only at the very start of a line. The indented one is kept as text,
    // spaces included, and the block goes on to the next.
    const std::string path = write("a.conf", "<dh>\n  </dh>\nx\n</dh>\nverb 4\n");
    read_file(path);
    EXPECT_STREQ(o_.dh_file_inline, "  </dh>\nx\n");
    EXPECT_EQ(o_.verbosity, 4);
}

TEST_F(SourcesTest, InlineBlockAsLargeAsACaBundle)
{
    std::string body;
    // Stops at 600 * 1024 = 614400 bytes or just above, well over a usual certificate but under
    // the 1048576 bytes allowed for a block.
    while (body.size() < 600 * 1024)
        body += "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt\n";
    const std::string path = write("a.conf", "<ca>\n" + body + "</ca>\nverb 4\n");
    read_file(path);
    ASSERT_NE(o_.ca_file_inline, nullptr);
    EXPECT_EQ(std::string(o_.ca_file_inline), body);
    EXPECT_EQ(o_.verbosity, 4);
}

TEST_F(SourcesTest, InlineBlockOverTheLimitIsRefused)
{
    std::string body;
    // Each round adds 64 bytes. With the limit of 1048576 that is reached exactly after 16384
    // rounds, and the <= forces one more, so the body ends 64 bytes over.
    while (body.size() <= (size_t)INLINE_TEXT_LIMIT)
        body += std::string(63, 'A') + "\n";
    const std::string path = write("a.conf", "<ca>\n" + body + "</ca>\nverb 4\n");
    read_file(path);
    // A refused block leaves neither the inline marker nor a partial text behind.
    EXPECT_EQ(o_.ca_file, nullptr);
    EXPECT_EQ(o_.ca_file_inline, nullptr);
    // The error is placed at the line of the opening tag, although it names the closing one.
    EXPECT_TRUE(logged("In " + path + ":1: Inline block </ca> is too large (1048576 bytes max)"));
    // the block is consumed all the same: its lines never run as directives
    EXPECT_EQ(o_.verbosity, 4);
    EXPECT_EQ(count_logged("Unrecognized"), 0);
}

TEST_F(SourcesTest, OverlongLineIsAnErrorNotTwoDirectives)
{
    // The tail beyond the line buffer looks like a directive of its own.
    const std::string line = "echo" + std::string(255 - 4, ' ') + "verb 9";
    const std::string path = write("a.conf", line + "\nmute 3\n");
    read_file(path);
    EXPECT_EQ(o_.verbosity, 1);
    EXPECT_EQ(o_.mute, 3);
    EXPECT_TRUE(logged("In " + path + ":1: Line is too long (255 chars max)"));
}

// A line far over the limit, alone or inside an inline block, at a level
// that goes on after the error: it is refused and passed over without being
// kept (the memory of the process stays where it was), and the line after
// it applies. The long part is a hole of a sparse file: NUL characters.
TEST_F(SourcesTest, OverlongLinesAreNotKept)
{
    // 64 << 20 is 67108864 bytes, or 64 MiB. It is far above both the line and the block limit,
    // and takes next to no disk space as a hole.
    const off_t hole = 64 << 20;
    const struct {
        // The head goes before the hole and the tail after it. Where the hole falls decides the
        // case: in a plain line, inside a block, or behind a closing tag, where it is ignored text
        // and the block is still taken.
        const char *name, *head, *tail;
        std::string error;
        const char *ca;  // the block's text taken, or none
    } cases[] = {
        {"line", "ping 3\n", "\nmute 3\n", ":2: Line is too long (255 chars max)", nullptr},
        {"inline line", "ping 3\n<ca>\nMIIB\n", "\n</ca>\nmute 3\n",
         ":2: Inline block </ca> is too large (1048576 bytes max)", nullptr},
        {"closing tag", "ping 3\n<ca>\nMIIB\n</ca>", "\nmute 3\n", "", "MIIB\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("long.conf", c.head);
        {
            // Opened without O_TRUNC, since the head that write() just put there has to stay.
            const int fd = open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            const std::string tail = c.tail;
            // SEEK_END gives the length of the head, and writing the tail that far plus the hole
            // extends the file. The gap in between is never written and reads as NUL characters.
            ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), lseek(fd, 0, SEEK_END) + hole),
                      (ssize_t)tail.size());
            close(fd);
        }
        // In a child: its high-water mark of memory is this read's alone.
        auto why_not = [&] {
            struct rusage before {};
            struct rusage after {};
            getrusage(RUSAGE_SELF, &before);
            read_file(path);
            getrusage(RUSAGE_SELF, &after);
            std::string why;
            // ru_maxrss is in kilobytes on Linux, so 8 MiB of growth is tolerated. Keeping the
            // long line in memory would add about 65536 kB and stand out clearly.
            if (after.ru_maxrss - before.ru_maxrss > 8 * 1024)
                why += "grew by " + std::to_string(after.ru_maxrss - before.ru_maxrss) + " kB\n";
            if (o_.ping_send_timeout != 3 || o_.mute != 3)
                why += "the lines around it did not apply\n";
            // A case without an expected error must log nothing at all; one with an error must log
            // it exactly once.
            if (c.error.empty() ? !lines().empty() : count_logged("In " + path + c.error) != 1)
                why += "not told as it should\n";
            // With an expected text the block must be there and match it; without one no inline
            // text may have been stored.
            if (c.ca ? !o_.ca_file_inline || strcmp(o_.ca_file_inline, c.ca) : o_.ca_file_inline != nullptr)
                why += "the block was taken or refused wrongly\n";
            // Unlike in read_interrupted(), logged lines are no failure here, as two cases expect
            // one. They are added only to explain a failure already found.
            for (const auto &l : lines())
                if (!why.empty())
                    why += "logged: " + l.text + "\n";
            return why;
        };
        EXPECT_EXIT(
            {
                const std::string why = why_not();
                fputs(why.c_str(), stderr);
                exit(why.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "^$");
    }
}

TEST_F(SourcesTest, LineOf255CharactersIsRead)
{
    // 6 characters and 249 spaces make 255, the longest line accepted; the newline does not count.
    // The trailing spaces must not turn into extra parameters.
    const std::string line = "verb 6" + std::string(255 - 6, ' ');
    const std::string path = write("a.conf", line + "\n");
    read_file(path);
    EXPECT_EQ(o_.verbosity, 6);
    EXPECT_TRUE(lines().empty());
}

TEST_F(SourcesTest, FileThatIncludesItself)
{
    const std::string path = dir_ + "/self.conf";
    // The config line is the last one, so when the limit stops the innermost level the outer ones
    // have nothing left to read, and the error appears once.
    write("self.conf", "verb 2\nconfig " + path + "\n");
    read_file(path);
    EXPECT_EQ(count_logged("Maximum recursive include levels exceeded"), 1);
    EXPECT_TRUE(logged("In " + path + ":2: Maximum recursive include levels exceeded in include "
                       "attempt of file " + path +
                       " -- probably you have a configuration file that tries to include itself."));
    EXPECT_STREQ(o_.config, path.c_str());
}

TEST_F(SourcesTest, UnreadableFile)
{
    read_file(dir_ + "/missing.conf");
    EXPECT_TRUE(logged("In [CMD-LINE]:1: Error opening configuration file: " + dir_ +
                       "/missing.conf"));
}

TEST_F(SourcesTest, IncludedFileAppliesBeforeTheNextLine)
{
    const std::string inner = write("inner.conf", "verb 7\n");
    const std::string outer = write("outer.conf", "config " + inner + "\nmute 2\n");
    read_file(outer);
    EXPECT_EQ(o_.verbosity, 7);
    EXPECT_EQ(o_.mute, 2);
    // This field names the file given in the directive, not the one the directive stands in.
    EXPECT_STREQ(o_.config, inner.c_str());
}

TEST_F(SourcesTest, CommandLineWords)
{
    const std::string path = write("one.conf", "mute 4\n");
    char *argv1[] = {(char *)"corvane", (char *)"--verb", (char *)"3", (char *)"--dev",
                     (char *)"tun0", nullptr};
    // The count of 5 leaves out the null pointer that ends the array, as for main().
    parse_argv(&o_, 5, argv1, LOGF_IMPORT_ERROR, PERMIT_MASK_LOCAL, nullptr, nullptr);
    EXPECT_EQ(o_.verbosity, 3);
    EXPECT_STREQ(o_.dev, "tun0");
    // A single word without a leading "--" is taken as the name of a configuration file, just as
    // if --config had been given.
    char *argv2[] = {(char *)"corvane", (char *)path.c_str(), nullptr};
    parse_argv(&o_, 2, argv2, LOGF_IMPORT_ERROR, PERMIT_MASK_LOCAL, nullptr, nullptr);
    EXPECT_EQ(o_.mute, 4);
    EXPECT_STREQ(o_.config, path.c_str());
}

TEST_F(SourcesTest, CommandLineTakesAtMostFifteenParameters)
{
    std::vector<char *> argv = {(char *)"corvane", (char *)"--echo"};
    std::vector<std::string> words;
    for (int i = 1; i <= 16; ++i)
        words.push_back("w" + std::to_string(i));
    // Pointers are taken only after the vector of words is complete: growing it could move the
    // strings and leave earlier pointers dangling.
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    parse_argv(&o_, (int)argv.size() - 1, argv.data(), LOGF_IMPORT_ERROR, PERMIT_MASK_LOCAL,
               nullptr, nullptr);
    // the 16th word starts a directive of its own and fails the "--" test
    EXPECT_TRUE(logged("ECHO:w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15"));
    EXPECT_TRUE(logged("I'm trying to parse \"w16\" as an --option parameter but I don't see a "
                       "leading '--'"));
}

TEST_F(SourcesTest, TextSourceLabels)
{
    apply("verb 3\nx \"open\nbogus\n");
    EXPECT_EQ(o_.verbosity, 3);
    EXPECT_TRUE(logged("Options error: No closing quotation (\") in [CONFIG-STRING]:2"));
    // add_option gets no file name for text sources
    EXPECT_TRUE(logged("Unrecognized option or missing parameter(s) in [CMD-LINE]:1: bogus (2.2.1)"));
}

TEST_F(SourcesTest, DoubleDashIsStrippedInFiles)
{
    apply("--verb 5\n");
    EXPECT_EQ(o_.verbosity, 5);
}

TEST_F(SourcesTest, PulledListAppliesOnlyWhatThePullMaskAllows)
{
    const char *text = "route 10.9.0.0 255.255.0.0,secret x,ping 10,user nobody";
    struct buffer buf;
    buf_set_read(&buf, (const uint8_t *)text, (int)strlen(text));
    unsigned found = 0;
    // PERMIT_ROUTE is added by hand because the pull mask alone does not allow routes, as
    // PulledRoutesRefusedWithRouteNopull shows.
    apply_push_options(&o_, &buf, PERMIT_MASK_PULL | PERMIT_ROUTE, &found, nullptr);
    // The route list may still be null when no route was taken, hence the guard.
    EXPECT_EQ((o_.routes ? o_.routes->n : 0), 1);
    EXPECT_STREQ(o_.routes->routes[0].network, "10.9.0.0");
    EXPECT_EQ(o_.ping_send_timeout, 10);
    EXPECT_EQ(o_.shared_secret_file, nullptr);
    EXPECT_EQ(o_.username, nullptr);
    EXPECT_TRUE(logged("option 'secret' cannot be used in this context"));
    EXPECT_TRUE(logged("option 'user' cannot be used in this context"));
    // found collects the classes of directives that were accepted: the route and the ping. The
    // refused secret and user add nothing to it.
    EXPECT_EQ(found, PERMIT_ROUTE | PERMIT_TIMER);
    // Errors in a pulled list are logged at a level of their own, not at the LOGF_IMPORT_ERROR
    // used by the local sources here.
    for (const auto &l : lines())
        EXPECT_EQ(l.flags, LOGF_PUSH_ERROR) << l.text;
}

TEST_F(SourcesTest, PulledRoutesRefusedWithRouteNopull)
{
    const char *text = "route 10.9.0.0 255.255.0.0,topology subnet";
    struct buffer buf;
    buf_set_read(&buf, (const uint8_t *)text, (int)strlen(text));
    // Same kind of list without PERMIT_ROUTE: the route is refused by itself, and the topology
    // after it still applies.
    apply_push_options(&o_, &buf, PERMIT_MASK_PULL, nullptr, nullptr);
    EXPECT_EQ((o_.routes ? o_.routes->n : 0), 0);
    EXPECT_EQ(o_.topology, TOPOLOGY_SUBNET);
    EXPECT_TRUE(logged("option 'route' cannot be used in this context"));
}

TEST_F(SourcesTest, PulledItemsAreNumbered)
{
    const char *text = "ping 5,bogus-one,ping-restart 60";
    struct buffer buf;
    buf_set_read(&buf, (const uint8_t *)text, (int)strlen(text));
    apply_push_options(&o_, &buf, PERMIT_MASK_PULL, nullptr, nullptr);
    EXPECT_TRUE(logged("Unrecognized option or missing parameter(s) in [PUSH-OPTIONS]:2: bogus-one"));
    EXPECT_EQ(o_.ping_rec_timeout, 60);
    EXPECT_EQ(o_.ping_rec_timeout_action, PING_RESTART);
}

TEST_F(SourcesTest, PulledRouteWordsAreChecked)
{
    const char *text = "route evil;name,route 10.1.0.0 255.255.0.0 vpn_gateway";
    struct buffer buf;
    buf_set_read(&buf, (const uint8_t *)text, (int)strlen(text));
    apply_push_options(&o_, &buf, PERMIT_MASK_PULL | PERMIT_ROUTE, nullptr, nullptr);
    // The bad route must not enter the list, so the one entry is the valid route that follows it.
    EXPECT_EQ((o_.routes ? o_.routes->n : 0), 1);
    // Either wording passes, whether the word is cut at the semicolon or kept whole; what matters
    // is that the address is rejected.
    EXPECT_TRUE(logged("route parameter network/IP 'evil' must be a valid address") ||
                logged("route parameter network/IP 'evil;name' must be a valid address"));
}

TEST_F(SourcesTest, OverlongPulledItemIsRefusedWhole)
{
    // The first item is 305 characters long, over the limit of 255. The comma after it still
    // separates, so the ping behind it applies.
    std::string text = "echo " + std::string(300, 'a') + ",ping 7";
    struct buffer buf;
    buf_set_read(&buf, (const uint8_t *)text.data(), (int)text.size());
    apply_push_options(&o_, &buf, PERMIT_MASK_PULL, nullptr, nullptr);
    EXPECT_TRUE(logged("In [PUSH-OPTIONS]:1: Line is too long (255 chars max)"));
    EXPECT_EQ(o_.ping_send_timeout, 7);
    EXPECT_EQ(count_logged("Unrecognized"), 0);
}

// key-direction is a general directive: a server cannot push it and a
// client-specific file cannot set it.
TEST_F(SourcesTest, KeyDirectionIsGeneral)
{
    const char *text = "key-direction 1";
    struct buffer buf;
    buf_set_read(&buf, (const uint8_t *)text, (int)strlen(text));
    unsigned found = 0;
    apply_push_options(&o_, &buf, PERMIT_MASK_PULL, &found, nullptr);
    EXPECT_EQ(o_.key_direction, KEYDIR_BIDIRECTIONAL);
    EXPECT_EQ(found, 0u);
    EXPECT_TRUE(logged("option 'key-direction' cannot be used in this context"));

    apply("key-direction 1\n", PERMIT_MASK_CLIENT_INSTANCE);
    EXPECT_EQ(o_.key_direction, KEYDIR_BIDIRECTIONAL);

    // found is still 0 here, as checked after the pull, so the comparison below shows exactly what
    // this one directive added.
    apply("key-direction 1\n", PERMIT_MASK_LOCAL, &found);
    EXPECT_EQ(o_.key_direction, KEYDIR_PARAM_1);
    EXPECT_EQ(found, PERMIT_GENERAL);
}

TEST_F(SourcesTest, ClientInstanceMask)
{
    // The unknown second line does not stop the ones after it. Of those, ping and comp-lzo are
    // allowed to this source, while verb is refused and leaves verbosity at 1.
    apply("push-reset\niroute-less-thing\nping 3\ncomp-lzo no\nverb 4\n",
          PERMIT_MASK_CLIENT_INSTANCE);
    EXPECT_EQ(o_.ping_send_timeout, 3);
    EXPECT_EQ(o_.lzo, COMP_FRAMING);
    EXPECT_EQ(o_.verbosity, 1);
    EXPECT_TRUE(logged("option 'verb' cannot be used in this context"));
}

TEST_F(SourcesTest, ForwardCompatibleTurnsUnknownDirectivesIntoWarnings)
{
    // The switch works from its own line onward: bogus-a comes before it and stays an error,
    // bogus-b comes after and is a warning. Three lines in all means that setenv itself logs
    // nothing.
    apply("bogus-a\nsetenv FORWARD_COMPATIBLE 1\nbogus-b\npush-reset\n");
    ASSERT_EQ(lines().size(), 3u);
    EXPECT_EQ(lines()[0].flags, LOGF_IMPORT_ERROR);
    EXPECT_NE(lines()[1].text.find("bogus-b"), std::string::npos);
    EXPECT_EQ(lines()[1].flags, LOGF_WARN);
    // a class the source does not allow stays an error at the source's level
    EXPECT_EQ(lines()[2].text, "Options error: option 'push-reset' cannot be used in this context");
    EXPECT_EQ(lines()[2].flags, LOGF_IMPORT_ERROR);
}

TEST_F(SourcesTest, RefusedDirectivesLeaveEarlierValues)
{
    // Both inetd lines have two parameters of the same kind, two modes and then two names, and are
    // refused. The accepted form pairs one mode with one name.
    apply("proto tcp-client\nproto bogus\nproto-force bogus\ninetd wait nowait\ninetd n1 n2\n");
    EXPECT_EQ(o_.ce.proto, PROTO_TCPv4_CLIENT);
    EXPECT_EQ(o_.proto_force, -1);
    // Still 0, so a refused proto-force does not leave a side effect either.
    EXPECT_EQ(o_.force_connection_list, 0);
    EXPECT_EQ(o_.inetd, 0);
    EXPECT_TRUE(logged("Bad protocol: 'bogus'.  Allowed protocols with --proto option: [udp] "
                       "[tcp-server] [tcp-client] [tcp]"));
    EXPECT_TRUE(logged("Bad --proto-force protocol: 'bogus'"));
    EXPECT_EQ(count_logged("when --inetd is used with two parameters"), 2);
}

TEST_F(SourcesTest, InetdForms)
{
    // An accepted inetd directive keeps descriptor 0 and switches the process to
    // syslog, so each form runs in a child of its own.
    struct inetd_case {
        // The mode and the name may come in either order, and a bare inetd means wait.
        const char *line;
        int mode;
    } cases[] = {{"inetd\n", INETD_MODE_WAIT},
                 {"inetd nowait corvane-x\n", INETD_MODE_NOWAIT},
                 {"inetd corvane-x wait\n", INETD_MODE_WAIT}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.line);
        EXPECT_EXIT(
            {
                struct options o;
                init_options(&o, true);
                options_string_import(&o, tc.line, LOGF_IMPORT_ERROR, PERMIT_MASK_PLUGIN_CONFIG,
                                      nullptr, nullptr);
                exit(o.inetd == tc.mode ? 0 : 10 + o.inetd);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(SourcesTest, PluginList)
{
    std::string text;
    // One more than the list holds: the first 16 are stored and the 17th is reported by its path,
    // without disturbing the others.
    for (int i = 1; i <= 17; ++i)
        text += "plugin /usr/lib/p" + std::to_string(i) + ".so \"arg " + std::to_string(i) + "\"\n";
    apply(text.c_str(), PERMIT_MASK_LOCAL);
    ASSERT_NE(o_.plugin_list, nullptr);
    EXPECT_EQ(o_.plugin_list->n, 16);
    EXPECT_TRUE(logged("plugin add failed: /usr/lib/p17.so"));
    // A second set of options is needed because o_ already has a plugin list, and a refusal has to
    // be seen as a list that was never created.
    struct options o2;
    init_options(&o2, true);
    options_string_import(&o2, "plugin /usr/lib/p.so\n", LOGF_IMPORT_ERROR,
                          PERMIT_MASK_PLUGIN_CONFIG, nullptr, nullptr);
    EXPECT_EQ(o2.plugin_list, nullptr);
    EXPECT_TRUE(logged("option 'plugin' cannot be used in this context"));
    uninit_options(&o2);
}

TEST_F(SourcesTest, ConnectionBlocks)
{
    // Four blocks give three entries: the one without a remote is dropped with an error, while the
    // last keeps host-d although its route is refused. host-a names no port or protocol and takes
    // both from the top level.
    apply("port 1195\nproto tcp-client\n"
          "<connection>\nremote host-a\n</connection>\n"
          "<connection>\nremote host-b 443 udp\nremote host-c\n</connection>\n"
          "<connection>\nnobind\n</connection>\n"
          "<connection>\nremote host-d\nroute 10.0.0.0\n</connection>\n");
    ASSERT_NE(o_.connection_list, nullptr);
    ASSERT_EQ(o_.connection_list->len, 3);
    const struct connection_entry *a = o_.connection_list->array[0];
    const struct connection_entry *b = o_.connection_list->array[1];
    EXPECT_STREQ(a->remote, "host-a");
    EXPECT_EQ(a->remote_port, 1195);
    EXPECT_EQ(a->proto, PROTO_TCPv4_CLIENT);
    // the second remote of a block replaces the host, keeping the given port and protocol
    EXPECT_STREQ(b->remote, "host-c");
    EXPECT_EQ(b->remote_port, 443);
    EXPECT_EQ(b->proto, PROTO_UDPv4);
    EXPECT_TRUE(logged("Each 'connection' block must contain exactly one 'remote' directive"));
    EXPECT_TRUE(logged("Options error: option 'route' cannot be used in this context"));
    // A remote inside a block goes to the connection list alone.
    EXPECT_EQ(o_.remote_list, nullptr);
}

TEST_F(SourcesTest, ConnectionBlockGetsItsOwnProxySettings)
{
    apply("http-proxy proxy-top 8080\n"
          "<connection>\nremote host-a\nhttp-proxy-timeout 30\nhttp-proxy-option AGENT x/1\n"
          "</connection>\n"
          "<connection>\nremote host-b\nhttp-proxy proxy-b 3128\n</connection>\n"
          "<connection>\nremote host-c\n</connection>\n");
    ASSERT_NE(o_.connection_list, nullptr);
    ASSERT_EQ(o_.connection_list->len, 3);
    const struct http_proxy_options *top = o_.ce.http_proxy_options;
    const struct http_proxy_options *a = o_.connection_list->array[0]->http_proxy_options;
    const struct http_proxy_options *b = o_.connection_list->array[1]->http_proxy_options;
    const struct http_proxy_options *c = o_.connection_list->array[2]->http_proxy_options;
    ASSERT_TRUE(top && a && b && c);
    // Blocks must not share the settings object with the top level or each other. Otherwise the
    // timeout of 30 set in the first block would show up in top and c, which keep 5.
    EXPECT_NE(top, a);
    EXPECT_NE(a, b);
    EXPECT_NE(top, c);
    EXPECT_STREQ(top->server, "proxy-top");
    EXPECT_EQ(top->timeout, 5);
    EXPECT_EQ(top->user_agent, nullptr);
    EXPECT_EQ(a->timeout, 30);
    EXPECT_STREQ(a->user_agent, "x/1");
    EXPECT_STREQ(b->server, "proxy-b");
    EXPECT_EQ(b->port, 3128);
    EXPECT_EQ(b->timeout, 5);
    EXPECT_STREQ(c->server, "proxy-top");
    EXPECT_EQ(c->timeout, 5);
}

TEST_F(SourcesTest, RemoteChecks)
{
    // 0 and 65536 are the values just outside the valid port range. Each bad remote is dropped on
    // its own, so only h4 reaches the list.
    apply("remote h1 0\nremote h2 65536\nremote h3 1000 sctp\nremote h4 1000 tcp-client\n");
    ASSERT_NE(o_.remote_list, nullptr);
    ASSERT_EQ(o_.remote_list->len, 1);
    EXPECT_STREQ(o_.remote_list->array[0]->remote, "h4");
    EXPECT_TRUE(logged("remote: port number associated with host h1 is out of range"));
    EXPECT_TRUE(logged("remote: port number associated with host h2 is out of range"));
    EXPECT_TRUE(logged("remote: bad protocol associated with host h3: 'sctp'"));
}

TEST_F(SourcesTest, TooManyRemotes)
{
    std::string text;
    // The names run from host0 to host64, so the last one is the 65th and is turned away.
    for (int i = 0; i < 65; ++i)
        text += "remote host" + std::to_string(i) + "\n";
    apply(text.c_str());
    EXPECT_EQ(o_.remote_list->len, 64);
    EXPECT_TRUE(logged("Maximum number of 'remote' options (64) exceeded"));
}

TEST_F(SourcesTest, NoMoreThanNArgs)
{
    char *p[] = {(char *)"up", (char *)"a", (char *)"b", nullptr};
    // The limit counts the directive name too: "up a b" is three words, so 2 fails and the message
    // speaks of 1 parameter, while 3 passes.
    EXPECT_FALSE(no_more_than_n_args(LOGF_IMPORT_ERROR, p, 2, MAXARGS_QUOTE_HINT));
    EXPECT_TRUE(logged("the --up directive should have at most 1 parameter.  To pass a list of "
                       "arguments as one of the parameters, try enclosing them in double quotes "
                       "(\"\")."));
    EXPECT_TRUE(no_more_than_n_args(LOGF_IMPORT_ERROR, p, 3, 0));
    char *empty[] = {nullptr};
    // A list without even a directive name is refused, however high the limit.
    EXPECT_FALSE(no_more_than_n_args(LOGF_IMPORT_ERROR, empty, 3, 0));
}

} // namespace
