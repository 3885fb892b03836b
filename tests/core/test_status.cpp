// Status output: file rewrite and truncation (mode 0600), the log and virtual
// output copies, the line limit, line reading and the refresh timer.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_log.h"
#include "core/status.h"

namespace {

class StatusFile : public testing::Test {
protected:
    std::string dir;
    std::string path;
    void SetUp() override
    {
        char tmpl[] = "/tmp/corvane-status-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/status";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string contents() const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_file(const std::string &s) const
    {
        std::ofstream out(path, std::ios::binary);
        out << s;
    }
};

TEST_F(StatusFile, ReportsAreRewrittenAndCut)
{
    const mode_t old = umask(0);
    struct status_output *so = status_open(path.c_str(), 60, -1, nullptr, STATUS_MODE_WRITE);
    umask(old);
    ASSERT_NE(so, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    status_reset(so);
    status_printf(so, "TITLE,%s", "a long first report line");
    status_printf(so, "ROW,%d", 1);
    status_printf(so, "ROW,%d", 2);
    status_flush(so);
    EXPECT_EQ(contents(), "TITLE,a long first report line\nROW,1\nROW,2\n");

    status_reset(so);
    status_printf(so, "END");
    status_flush(so);
    EXPECT_EQ(contents(), "END\n") << "no remains of the longer report";
    EXPECT_TRUE(status_close(so));
}

TEST_F(StatusFile, WriteModeTruncatesAnOldFile)
{
    write_file("old content that must go\n");
    struct status_output *so = status_open(path.c_str(), 0, -1, nullptr, STATUS_MODE_WRITE);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(contents(), "");
    EXPECT_TRUE(status_close(so));
}

TEST_F(StatusFile, LineLimit)
{
    struct status_output *so = status_open(path.c_str(), 0, -1, nullptr, STATUS_MODE_WRITE);
    ASSERT_NE(so, nullptr);
    const std::string l511(511, 'x');
    status_printf(so, "%s", l511.c_str());
    EXPECT_EQ(contents().size(), 512u);
    EXPECT_FALSE(so->errors);

    const std::string l512(512, 'y');
    status_printf(so, "%s", l512.c_str());
    status_printf(so, "short");
    EXPECT_EQ(contents(), l511 + "\n") << "the long line and every later one are dropped";
    EXPECT_TRUE(so->errors);
    EXPECT_FALSE(status_close(so));
}

TEST_F(StatusFile, ReadLines)
{
    write_file("first\nsecond\r\nlast without lf");
    struct status_output *so = status_open(path.c_str(), 0, -1, nullptr, STATUS_MODE_READ);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(status_rw_flags(so), STATUS_MODE_READ);
    struct buffer b = alloc_buf(128);
    const char *expect[] = {"first", "second", "last without lf"};
    for (const char *e : expect) {
        buf_init(&b, 0);
        EXPECT_TRUE(status_read(so, &b));
        EXPECT_STREQ(BSTR(&b), e);
    }
    buf_init(&b, 0);
    EXPECT_FALSE(status_read(so, &b));
    // Printing is refused without write mode.
    status_printf(so, "ignored");
    EXPECT_TRUE(status_close(so));
    free_buf(&b);
}

TEST_F(StatusFile, ReadAcrossRefillsAndDropsWhatDoesNotFit)
{
    // Lines crossing the 512-byte refill boundary, and one too long for the caller.
    std::string data;
    for (int i = 0; i < 100; ++i)
        data += "line-" + std::to_string(i) + "-" + std::string(i % 13, 'z') + "\n";
    data += std::string(40, 'L') + "\n";
    write_file(data);
    struct status_output *so = status_open(path.c_str(), 0, -1, nullptr, STATUS_MODE_READ);
    struct buffer b = alloc_buf(32);
    for (int i = 0; i < 100; ++i) {
        buf_init(&b, 0);
        ASSERT_TRUE(status_read(so, &b));
        EXPECT_EQ(std::string(BSTR(&b)), "line-" + std::to_string(i) + "-" + std::string(i % 13, 'z'));
    }
    buf_init(&b, 0);
    ASSERT_TRUE(status_read(so, &b));
    EXPECT_EQ(std::string(BSTR(&b)), std::string(31, 'L')) << "room for the terminating zero is kept";
    buf_init(&b, 0);
    EXPECT_FALSE(status_read(so, &b));
    EXPECT_TRUE(status_close(so));
    free_buf(&b);
}

TEST_F(StatusFile, ReadWriteKeepsTheFileAndRewritesIt)
{
    write_file("10.8.0.4,client1\n");
    struct status_output *so =
        status_open(path.c_str(), 0, -1, nullptr, STATUS_MODE_READ | STATUS_MODE_WRITE);
    struct buffer b = alloc_buf(64);
    buf_init(&b, 0);
    ASSERT_TRUE(status_read(so, &b));
    EXPECT_STREQ(BSTR(&b), "10.8.0.4,client1");
    status_reset(so);
    status_printf(so, "10.8.0.8,c2");
    status_flush(so);
    EXPECT_EQ(contents(), "10.8.0.8,c2\n");
    EXPECT_TRUE(status_close(so));
    free_buf(&b);
}

// A file-size limit of the process: writes past it are cut short at the limit
// (or fail when they begin there), as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit small = old_;
        small.rlim_cur = bytes;
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        ok = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    bool ok = false;

private:
    struct rlimit old_ {};
    void (*old_handler_)(int) = nullptr;
};

// A report whose write stops at the end of the disk leaves only the lines it
// wrote whole: the cut line goes at once (not only at the flush), so do the
// remains of a longer report the new one was written over, and the file keeps
// its inode and mode.
TEST_F(StatusFile, WriteCutShortLeavesOnlyWholeLines)
{
    const std::string old_report =
        std::string(40, 'o') + "\n" + std::string(40, 'p') + "\n" + std::string(40, 'q') + "\n";
    const std::vector<std::string> report = {"alice,10.8.0.12", "carol,10.8.0.30", "bob,10.8.0.123",
                                             "dave,10.8.0.200"};
    const std::string three = "alice,10.8.0.12\ncarol,10.8.0.30\nbob,10.8.0.123\n";
    const struct {
        const char *what;
        unsigned int mode;
        std::string before;
        rlim_t limit;
        std::string after;
    } cases[] = {
        {"a new file that grows past the disk's end", STATUS_MODE_WRITE, "", 40,
         "alice,10.8.0.12\ncarol,10.8.0.30\n"},
        {"rewritten over a longer report", STATUS_MODE_READ | STATUS_MODE_WRITE, old_report, 60, three},
        {"the disk ends where a line ends", STATUS_MODE_READ | STATUS_MODE_WRITE, old_report, (rlim_t)three.size(),
         three},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(c.before);
        chmod(path.c_str(), 0600);
        struct stat st0;
        ASSERT_EQ(stat(path.c_str(), &st0), 0);
        struct status_output *so = status_open(path.c_str(), 0, -1, nullptr, c.mode);
        ASSERT_NE(so, nullptr);
        {
            FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.ok);
            status_reset(so);
            for (const auto &line : report)
                status_printf(so, "%s", line.c_str());
            EXPECT_TRUE(so->errors);
            EXPECT_EQ(contents(), c.after) << "before the flush";
            status_flush(so);
            status_printf(so, "late");
        }
        EXPECT_EQ(contents(), c.after) << "after the flush";
        struct stat st1;
        ASSERT_EQ(stat(path.c_str(), &st1), 0);
        EXPECT_EQ(st1.st_ino, st0.st_ino);
        EXPECT_EQ(st1.st_mode & 0777, 0600u);
        EXPECT_FALSE(status_close(so));
    }
}

// One report as the periodic writers make it: rewound, its lines, cut after
// them; the last line is "END", so a reader tells a whole report from the
// part a failed one leaves. What a whole one leaves in the file is returned.
static std::string write_report(struct status_output *so, int rows)
{
    std::string text;
    status_reset(so);
    for (int i = 0; i < rows; ++i) {
        const std::string line = "CLIENT_LIST,client" + std::to_string(i) + ",10.8.0." + std::to_string(10 + i);
        status_printf(so, "%s", line.c_str());
        text += line + "\n";
    }
    status_printf(so, "END");
    status_flush(so);
    return text + "END\n";
}

// A report that the disk cannot take (a file-size limit here) costs that
// report only: it leaves the lines it wrote whole, never an "END", and the
// next report is tried in full, whether it fits in what is left or the space
// comes back. One warning, naming the file and the system's error, when the
// writes begin to fail, and one line when a report is written whole again,
// however many reports fail in between; a later failure warns anew.
TEST_F(StatusFile, AFailedReportCostsOnlyItself)
{
    CaptureLog log(1);
    const std::string warning = "WARNING: cannot write status file " + path + ": File too large";
    const std::string again = "status file " + path + " is written again";
    struct status_output *so = status_open(path.c_str(), 1, -1, nullptr, STATUS_MODE_WRITE);
    ASSERT_NE(so, nullptr);
    const std::string big = write_report(so, 6);
    ASSERT_EQ(contents(), big);
    const std::string whole_lines = big.substr(0, big.rfind('\n', 99) + 1);  // what 100 bytes hold whole

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        {
            FileSizeLimit limit(100);
            ASSERT_TRUE(limit.ok);
            for (int refresh = 0; refresh < 3; ++refresh) {
                write_report(so, 6);
                EXPECT_TRUE(so->errors);
                EXPECT_EQ(contents(), whole_lines);
            }
            EXPECT_EQ(log.count(warning), round) << "one warning for the reports that failed in a row";
            EXPECT_EQ(log.count(again), round - 1);

            // A shorter report fits in what the disk still takes.
            const std::string small = write_report(so, 1);
            EXPECT_FALSE(so->errors);
            EXPECT_EQ(contents(), small);
            EXPECT_EQ(log.count(again), round);
        }
        // The space is back: the long report is whole again, and nothing more is said.
        EXPECT_EQ(write_report(so, 6), big);
        EXPECT_EQ(contents(), big);
        EXPECT_EQ(log.count(warning), round);
        EXPECT_EQ(log.count(again), round);
    }
    EXPECT_TRUE(status_close(so)) << "the file was left with a whole report";
}

// What status_close says of a file whose report failed depends on what came
// after it: a whole report clears the failure, a rewind alone or a report
// cut by a line too long does not. A line too long silences the rest of its
// report only, without a warning, as it is no fault of the file.
TEST_F(StatusFile, CloseTellsWhetherTheLastReportIsWhole)
{
    const std::string too_long(512, 'y');
    const struct {
        const char *what;
        void (*after)(struct status_output *so, const std::string &too_long);
        bool closed_ok;
        std::string left;
    } cases[] = {
        {"nothing after the failed report", [](struct status_output *, const std::string &) {}, false,
         "CLIENT_LIST,client0,10.8.0.10\n"},
        {"rewound, nothing written", [](struct status_output *so, const std::string &) { status_reset(so); },
         false, "CLIENT_LIST,client0,10.8.0.10\n"},
        {"a whole report", [](struct status_output *so, const std::string &) { write_report(so, 2); }, true,
         "CLIENT_LIST,client0,10.8.0.10\nCLIENT_LIST,client1,10.8.0.11\nEND\n"},
        {"a report with a line too long",
         [](struct status_output *so, const std::string &l) {
             status_reset(so);
             status_printf(so, "FIRST");
             status_printf(so, "%s", l.c_str());
             status_printf(so, "END");
             status_flush(so);
             EXPECT_TRUE(so->errors);
         },
         false, "FIRST\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureLog log(1);
        struct status_output *so = status_open(path.c_str(), 1, -1, nullptr, STATUS_MODE_WRITE);
        ASSERT_NE(so, nullptr);
        {
            FileSizeLimit limit(40);
            ASSERT_TRUE(limit.ok);
            write_report(so, 3);
        }
        ASSERT_EQ(log.count("WARNING: cannot write status file"), 1);
        c.after(so, too_long);
        EXPECT_EQ(contents(), c.left);
        EXPECT_EQ(log.count("WARNING: cannot write status file"), 1);
        EXPECT_EQ(status_close(so), c.closed_ok);
    }

    // A line too long alone, on a file that never failed: no warning, and
    // the next report is written.
    CaptureLog log(1);
    struct status_output *so = status_open(path.c_str(), 1, -1, nullptr, STATUS_MODE_WRITE);
    status_reset(so);
    status_printf(so, "%s", too_long.c_str());
    status_flush(so);
    EXPECT_EQ(contents(), "");
    const std::string next = write_report(so, 1);
    EXPECT_EQ(contents(), next);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(status_close(so));
}

TEST_F(StatusFile, CannotOpenGivesASilentRecord)
{
    CaptureLog log(1);
    const std::string missing = dir + "/no/such/dir/status";
    struct status_output *so = status_open(missing.c_str(), 0, -1, nullptr, STATUS_MODE_WRITE);
    ASSERT_NE(so, nullptr);
    EXPECT_TRUE(log.has("Note: cannot open " + missing + " for WRITE"));
    status_printf(so, "goes nowhere");
    EXPECT_FALSE(status_close(so));
}

TEST(Status, NothingToWriteTo)
{
    EXPECT_EQ(status_open(nullptr, 10, -1, nullptr, STATUS_MODE_WRITE), nullptr);
    status_printf(nullptr, "x");
    status_flush(nullptr);
    status_reset(nullptr);
    EXPECT_FALSE(status_trigger(nullptr));
    struct timeval tv = {5, 0};
    EXPECT_FALSE(status_trigger_tv(nullptr, &tv));
    EXPECT_FALSE(status_close(nullptr));
    EXPECT_FALSE(status_read(nullptr, nullptr));
    EXPECT_EQ(status_rw_flags(nullptr), 0u);
}

TEST(Status, ModeNames)
{
    EXPECT_STREQ(print_status_mode(0), "UNDEF");
    EXPECT_STREQ(print_status_mode(1), "READ");
    EXPECT_STREQ(print_status_mode(2), "WRITE");
    EXPECT_STREQ(print_status_mode(3), "READ/WRITE");
    EXPECT_STREQ(print_status_mode(4), "UNDEF");
}

TEST(Status, LogAndVirtualOutput)
{
    CaptureLog log(4);
    struct Sink {
        std::vector<std::string> lines;
        unsigned int flags = 0;
    } sink;
    struct virtual_output vo;
    vo.arg = &sink;
    vo.flags_default = 0x1234;
    vo.func = [](void *arg, unsigned int flags, const char *str) {
        auto *s = static_cast<Sink *>(arg);
        s->lines.emplace_back(str);
        s->flags = flags;
    };
    // Without a file the mode becomes write whatever was asked.
    struct status_output *so = status_open(nullptr, 0, (int)LOGF_INFO, &vo, STATUS_MODE_READ);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(status_rw_flags(so), STATUS_MODE_WRITE);
    status_printf(so, "CLIENT LIST\r\n");
    status_printf(so, "Updated,%s", "now");
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0], "CLIENT LIST");
    EXPECT_EQ(sink.lines[1], "Updated,now");
    EXPECT_EQ(sink.flags, 0x1234u);
    EXPECT_TRUE(log.has("Updated,now"));
    EXPECT_TRUE(status_close(so));
}

TEST(Status, RefreshTimer)
{
    now = 100000;
    struct status_output *so = status_open(nullptr, 60, (int)LOGF_INFO, nullptr, STATUS_MODE_WRITE);
    EXPECT_TRUE(status_trigger(so)) << "the first test is due at once";
    EXPECT_FALSE(status_trigger(so));
    now += 59;
    struct timeval tv = {3600, 0};
    EXPECT_FALSE(status_trigger_tv(so, &tv));
    EXPECT_EQ(tv.tv_sec, 1);
    now += 1;
    EXPECT_TRUE(status_trigger(so));
    EXPECT_TRUE(status_close(so));

    so = status_open(nullptr, 0, (int)LOGF_INFO, nullptr, STATUS_MODE_WRITE);
    EXPECT_FALSE(status_trigger(so)) << "no refresh: never due";
    EXPECT_TRUE(status_close(so));
}

}  // namespace
