// Address pool: slot layout of both pool types, slot choice by common name,
// release, duplicate-cn, the persist file round trip and the range check.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/otime.h"
#include "net/socket.h"
#include "server/pool.h"

namespace {

// The pool works on addresses in host byte order, so slots can be reached by plain addition.
// inet_addr gives network order, hence the ntohl; dq is the inverse.
in_addr_t ip(const char *dotted) { return ntohl(inet_addr(dotted)); }

// Copying into a std::string matters: inet_ntoa returns a static buffer that its next call
// overwrites, and tests hold local and remote texts side by side.
std::string dq(in_addr_t a)
{
    struct in_addr n;
    n.s_addr = htonl(a);
    return inet_ntoa(n);
}

// Each test builds its own pool into pool_, which TearDown frees. A test that makes a second pool
// must free the first itself and then reassign or null pool_, or TearDown would free a dangling
// pointer.
class PoolTest : public ::testing::Test {
protected:
    // Static because capture is a plain function pointer with no access to the fixture. The vector
    // therefore outlives each test, and SetUp has to empty it.
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void capture(void *, unsigned, const char *s) { lines().push_back(s); }

    void SetUp() override
    {
        error_reset();
        set_debug_level(4, 0);
        lines().clear();
        vo_ = {nullptr, 0, capture};
        msg_set_virtual_output(&vo_);
        // mkdtemp writes the generated name over the X's in place, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/corvane_pool_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/ipp.txt";
        update_time();
    }
    void TearDown() override
    {
        // Some tests finish with pool_ null, so this relies on ifconfig_pool_free accepting null.
        ifconfig_pool_free(pool_);
        // Unhooked before the fixture goes away, since the message code holds a pointer to the
        // member vo_.
        msg_set_virtual_output(nullptr);
        error_reset();
        // rmdir only removes an empty directory, so the file goes first. In tests that never
        // create one the unlink simply fails, and the result is ignored.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    bool logged(const std::string &t) const
    {
        for (const auto &l : lines())
            if (l.find(t) != std::string::npos)
                return true;
        return false;
    }
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // pool opens it. Opening also truncates what an earlier loop round left.
    void write_file(const std::string &text) { std::ofstream(path_) << text; }
    std::string read_file() const
    {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Acquire and return the remote address text (or "" when none).
    std::string take(const char *cn, ifconfig_pool_handle *h = nullptr)
    {
        in_addr_t local = 99, remote = 99;
        ifconfig_pool_handle got = ifconfig_pool_acquire(pool_, &local, &remote, cn);
        if (h)
            *h = got;
        // A negative handle means that no slot was given. Otherwise the text is the client's own
        // address: block base + 2 for net30, the slot address itself for a linear pool.
        return got < 0 ? "" : dq(remote);
    }

    struct virtual_output vo_ {};
    struct ifconfig_pool *pool_ = nullptr;
    std::string dir_, path_;
};

}  // namespace

TEST_F(PoolTest, Net30Layout)
{
    // .4 to .251 is 248 addresses, and net30 spends four per slot, so 248 / 4 = 62 slots. Slot n
    // starts at .4 + 4n, with the server end at + 1 and the client end at + 2; slot 1 starts at .8
    // and yields .9 and .10.
    pool_ = ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.4"), ip("10.8.0.251"), 0);
    EXPECT_EQ(pool_->base, ip("10.8.0.4"));
    EXPECT_EQ(pool_->size, 62);
    EXPECT_TRUE(logged("IFCONFIG POOL: base=10.8.0.4 size=62"));
    in_addr_t local, remote;
    EXPECT_EQ(ifconfig_pool_acquire(pool_, &local, &remote, "a"), 0);
    EXPECT_EQ(dq(local), "10.8.0.5");
    EXPECT_EQ(dq(remote), "10.8.0.6");
    EXPECT_EQ(ifconfig_pool_acquire(pool_, &local, &remote, "b"), 1);
    EXPECT_EQ(dq(local), "10.8.0.9");
    EXPECT_EQ(dq(remote), "10.8.0.10");

    // Any address within a block maps to its slot, not just the base: (10 - 4) / 4 = 1, and .251
    // gives 247 / 4 = 61. One address below or above the range gives -1.
    EXPECT_EQ(ifconfig_pool_ip_base_to_handle(pool_, ip("10.8.0.10")), 1);
    EXPECT_EQ(ifconfig_pool_ip_base_to_handle(pool_, ip("10.8.0.3")), -1);
    EXPECT_EQ(ifconfig_pool_ip_base_to_handle(pool_, ip("10.8.0.252")), -1);
    EXPECT_EQ(ifconfig_pool_ip_base_to_handle(pool_, ip("10.8.0.251")), 61);
    // The way back yields the block's base, .4 + 4 * 61 = .248, so a round trip through a handle
    // rounds .251 down. Handles outside 0 to 61 give 0.
    EXPECT_EQ(ifconfig_pool_handle_to_ip_base(pool_, 61), ip("10.8.0.248"));
    EXPECT_EQ(ifconfig_pool_handle_to_ip_base(pool_, 62), 0u);
    EXPECT_EQ(ifconfig_pool_handle_to_ip_base(pool_, -1), 0u);
}

TEST_F(PoolTest, SmallRangeBothTypes)
{
    // Net30 rounds the start down to a multiple of four, so .5 to .6 becomes the single block .4
    // to .7. The linear pool below takes the same range as it stands and has two slots.
    pool_ = ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.5"), ip("10.8.0.6"), 0);
    EXPECT_EQ(pool_->base, ip("10.8.0.4"));
    EXPECT_EQ(pool_->size, 1);
    ifconfig_pool_free(pool_);

    pool_ = ifconfig_pool_init(POOL_TYPE_LINEAR, ip("10.8.0.5"), ip("10.8.0.6"), 0);
    EXPECT_EQ(pool_->size, 2);
    // The 7 is a marker: a linear slot has no server end, and acquire must overwrite local with 0
    // rather than leave it alone.
    in_addr_t local = 7, remote;
    EXPECT_EQ(ifconfig_pool_acquire(pool_, &local, &remote, "a"), 0);
    EXPECT_EQ(local, 0u);
    EXPECT_EQ(dq(remote), "10.8.0.5");
    EXPECT_EQ(take("b"), "10.8.0.6");
    EXPECT_EQ(take("c"), "");  // full
    EXPECT_EQ(ifconfig_pool_ip_base_to_handle(pool_, ip("10.8.0.6")), 1);
    EXPECT_EQ(ifconfig_pool_ip_base_to_handle(pool_, ip("10.8.0.7")), -1);
}

TEST_F(PoolTest, ReturningNameGetsItsSlotNewNameAnUnusedOne)
{
    pool_ = ifconfig_pool_init(POOL_TYPE_LINEAR, ip("10.8.0.10"), ip("10.8.0.13"), 0);
    ifconfig_pool_handle a;
    EXPECT_EQ(take("alice", &a), "10.8.0.10");
    // A soft release frees the slot but keeps the name on it. That is why bob, a new name, gets
    // untouched slot 1 although slot 0 is free, and alice then returns to slot 0, which leaves
    // handle a valid for the hard release below.
    EXPECT_TRUE(ifconfig_pool_release(pool_, a, false));
    EXPECT_STREQ(pool_->list[a].common_name, "alice");
    EXPECT_EQ(take("bob"), "10.8.0.11");
    EXPECT_EQ(take("alice"), "10.8.0.10");

    // Four slots, .10 to .13, mean handles 0 to 3, so 4 is the first one past the end. Bad handles
    // and a null pool are reported by the return value.
    EXPECT_FALSE(ifconfig_pool_release(pool_, 4, false));
    EXPECT_FALSE(ifconfig_pool_release(pool_, -1, false));
    EXPECT_FALSE(ifconfig_pool_release(nullptr, 0, false));

    // A hard release forgets the name.
    EXPECT_TRUE(ifconfig_pool_release(pool_, a, true));
    EXPECT_EQ(pool_->list[a].common_name, nullptr);
    EXPECT_EQ(pool_->list[a].last_release, 0);
}

TEST_F(PoolTest, OldestReleaseWinsAndFixedSlotsStayReserved)
{
    pool_ = ifconfig_pool_init(POOL_TYPE_LINEAR, ip("10.8.0.10"), ip("10.8.0.12"), 0);
    ifconfig_pool_handle h[3];
    take("a", &h[0]);
    take("b", &h[1]);
    take("c", &h[2]);
    // release stamps the slot from the global now. Setting it by hand gives three distinct times
    // without waiting, in an order (b, a, c) that differs from slot order, so choosing the lowest
    // free slot would fail the test.
    now = 1000;
    ifconfig_pool_release(pool_, h[1], false);
    now = 2000;
    ifconfig_pool_release(pool_, h[0], false);
    now = 3000;
    ifconfig_pool_release(pool_, h[2], false);
    EXPECT_EQ(take("d"), "10.8.0.11");  // b's slot was released longest ago
    EXPECT_EQ(take("e"), "10.8.0.10");

    ifconfig_pool_free(pool_);
    pool_ = ifconfig_pool_init(POOL_TYPE_LINEAR, ip("10.8.0.10"), ip("10.8.0.11"), 0);
    // The last argument marks the slot as fixed, so it goes to alice alone even when the pool has
    // nothing else to give.
    ifconfig_pool_set(pool_, "alice", ip("10.8.0.10"), true);
    ifconfig_pool_set(pool_, "out", ip("10.9.0.1"), true);  // ignored
    EXPECT_EQ(take("bob"), "10.8.0.11");
    EXPECT_EQ(take("carol"), "");  // only the fixed slot is free
    EXPECT_EQ(take("alice"), "10.8.0.10");
}

TEST_F(PoolTest, DuplicateCnTakesFirstFreeSlotEvenFixed)
{
    pool_ = ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.0"), ip("10.8.0.15"), 1);
    ifconfig_pool_set(pool_, "alice", ip("10.8.0.0"), true);
    ifconfig_pool_handle h;
    // With duplicate names allowed the client comes without a name, and the first free slot wins.
    // The holder's name is wiped from slot 0 but its fixed mark stays.
    EXPECT_EQ(take(nullptr, &h), "10.8.0.2");
    EXPECT_EQ(pool_->list[h].common_name, nullptr);
    EXPECT_EQ(pool_->list[h].fixed, 1);
    EXPECT_EQ(take(nullptr), "10.8.0.6");
}

TEST_F(PoolTest, PersistRoundTripAcrossRestart)
{
    {
        pool_ = ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.4"), ip("10.8.0.251"), 0);
        struct ifconfig_pool_persist *p = ifconfig_pool_persist_init(path_.c_str(), 600);
        ifconfig_pool_read(p, pool_);
        take("alice");
        take("bob");
        ifconfig_pool_handle c;
        take("carol", &c);
        ifconfig_pool_release(pool_, c, false);
        // Unused slots remain, so this client does not displace the released carol, whose name is
        // still there to be written.
        take(nullptr);  // a nameless holder is not written
        ifconfig_pool_write(p, pool_);
        ifconfig_pool_persist_close(p);
        ifconfig_pool_free(pool_);
        pool_ = nullptr;
    }
    // The file holds the base of each block, not the client's address: alice uses .6 but is saved
    // as .4. carol is saved too, since a soft release keeps her name.
    EXPECT_EQ(read_file(), "alice,10.8.0.4\nbob,10.8.0.8\ncarol,10.8.0.12\n");

    // "Restart": a new pool reads the file back; names get their slots again.
    pool_ = ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.4"), ip("10.8.0.251"), 0);
    struct ifconfig_pool_persist *p = ifconfig_pool_persist_init(path_.c_str(), 600);
    EXPECT_FALSE(p->fixed);
    ifconfig_pool_read(p, pool_);
    EXPECT_TRUE(logged("IFCONFIG POOL LIST"));
    // Slots 0 to 2 carry names from the file, so a new name gets slot 3: .4 + 12 + 2 = .18. Asking
    // for dave first shows that the names read back hold their slots before their owners return.
    EXPECT_EQ(take("dave"), "10.8.0.18");
    EXPECT_EQ(take("carol"), "10.8.0.14");
    EXPECT_EQ(take("alice"), "10.8.0.6");
    // Rewriting a shorter list truncates the file.
    ifconfig_pool_free(pool_);
    pool_ = ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.4"), ip("10.8.0.251"), 0);
    take("zed");
    ifconfig_pool_write(p, pool_);
    ifconfig_pool_persist_close(p);
    EXPECT_EQ(read_file(), "zed,10.8.0.4\n");
}

TEST_F(PoolTest, PersistReaderSkipsBadLines)
{
    // Only alice and erin survive. The CR is stripped, so .10 lands in slot 1; erin's third field
    // is ignored and .17 lands in slot (17 - 4) / 4 = 3. The empty name would have gone to slot 4.
    // carol has no address and dave's lies outside the range.
    write_file("# comment\n\n;other\nalice,10.8.0.10\r\nbob,10.8.0.300\ncarol\ndave,10.9.0.1\n"
               "erin,10.8.0.17,extra\n,10.8.0.21\n");
    pool_ = ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.4"), ip("10.8.0.251"), 0);
    struct ifconfig_pool_persist *p = ifconfig_pool_persist_init(path_.c_str(), 600);
    ifconfig_pool_read(p, pool_);
    EXPECT_STREQ(pool_->list[1].common_name, "alice");
    EXPECT_EQ(pool_->list[1].fixed, 0);
    EXPECT_STREQ(pool_->list[3].common_name, "erin");
    EXPECT_EQ(pool_->list[4].common_name, nullptr);
    EXPECT_TRUE(logged("RESOLVE: Cannot parse IP address: 10.8.0.300"));
    int named = 0;
    for (int i = 0; i < pool_->size; ++i)
        named += pool_->list[i].common_name != nullptr;
    EXPECT_EQ(named, 2);
    ifconfig_pool_write(p, pool_);
    ifconfig_pool_persist_close(p);
    // Rewriting drops the comments and bad lines and rounds each address to its block base: .10
    // becomes .8 and .17 becomes .16.
    EXPECT_EQ(read_file(), "alice,10.8.0.8\nerin,10.8.0.16\n");
}

// A last line without its line feed in a file the server rewrites is what a
// write stopped by a full disk leaves ("bob,10.8.0.123" cut to alice's
// address): it is ignored with a warning, and the next write keeps only the
// whole lines. A read-only file is written by hand, and its last line counts.
TEST_F(PoolTest, LastLineWithoutLineFeed)
{
    // In the first case, accepting the cut line would put bob on alice's slot. The second shows
    // that CR LF counts as a whole line, the third that a torn line may be the only one, and the
    // fourth that refresh 0, the read-only mode, drops nothing.
    const struct {
        int refresh;
        const char *text;
        const char *at_12;  // who holds 10.8.0.12 after reading
        const char *at_50;  // who holds 10.8.0.50
        bool warned;
    } cases[] = {
        {600, "alice,10.8.0.12\nbob,10.8.0.12", "alice", nullptr, true},
        {600, "alice,10.8.0.12\r\nbob,10.8.0.50\r\n", "alice", "bob", false},
        {600, "bob,10.8.0.5", nullptr, nullptr, true},
        {0, "alice,10.8.0.12\nbob,10.8.0.50", "alice", "bob", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        lines().clear();
        write_file(c.text);
        pool_ = ifconfig_pool_init(POOL_TYPE_LINEAR, ip("10.8.0.2"), ip("10.8.0.200"), 0);
        struct ifconfig_pool_persist *p = ifconfig_pool_persist_init(path_.c_str(), c.refresh);
        ifconfig_pool_read(p, pool_);
        for (const auto &[addr, who] : {std::pair{"10.8.0.12", c.at_12}, std::pair{"10.8.0.50", c.at_50}}) {
            // Both addresses lie inside .2 to .200, so the handle is never -1 and can index the
            // list directly.
            const char *held = pool_->list[ifconfig_pool_ip_base_to_handle(pool_, ip(addr))].common_name;
            EXPECT_EQ(std::string(held ? held : "-"), std::string(who ? who : "-")) << addr;
        }
        // The expected text stops after "10.8.0." so that one string fits both torn lines, which
        // end in 12 and in 5.
        EXPECT_EQ(logged("WARNING: ignoring the last line of the --ifconfig-pool-persist file " + path_ +
                         ", which has no line feed: bob,10.8.0."),
                  c.warned);
        if (c.warned) {
            ifconfig_pool_write(p, pool_);
            EXPECT_EQ(read_file(), c.at_12 ? "alice,10.8.0.12\n" : "");
        }
        ifconfig_pool_persist_close(p);
        ifconfig_pool_free(pool_);
        pool_ = nullptr;
    }
}

TEST_F(PoolTest, ReadOnlyFileIsFixedAndNeverWritten)
{
    const std::string text = "alice,10.8.0.9\n";
    write_file(text);
    // Two slots only. alice's .9 falls in slot 1, which is fixed because the file is read-only, so
    // bob gets slot 0 and carol finds nothing.
    pool_ = ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.4"), ip("10.8.0.11"), 0);
    struct ifconfig_pool_persist *p = ifconfig_pool_persist_init(path_.c_str(), 0);
    EXPECT_TRUE(p->fixed);
    ifconfig_pool_read(p, pool_);
    EXPECT_EQ(pool_->list[1].fixed, 1);
    EXPECT_EQ(take("bob"), "10.8.0.6");
    EXPECT_EQ(take("carol"), "");
    EXPECT_FALSE(ifconfig_pool_write_trigger(p));
    ifconfig_pool_write(p, pool_);
    ifconfig_pool_persist_close(p);
    // The .9 also proves that nothing was written, since a rewrite would have rounded it to .8.
    EXPECT_EQ(read_file(), text);
}

// The file stays open across a SIGUSR1 restart while the server's pool is
// made anew: each new pool reads the whole file again, after the writes of
// the pass before (read-write) or after its own first reading (read-only).
TEST_F(PoolTest, PersistFileReadAgainByTheNextPool)
{
    for (const int refresh : {600, 0}) {
        SCOPED_TRACE(refresh);
        write_file(refresh ? "" : "bob,10.8.0.8\n");
        struct ifconfig_pool_persist *p = ifconfig_pool_persist_init(path_.c_str(), refresh);
        // Three passes, because the second write adds carol: the last read has to start from the
        // top of a file that grew since the previous one.
        for (int pass = 0; pass < 3; ++pass) {
            SCOPED_TRACE(pass);
            pool_ = ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.4"), ip("10.8.0.251"), 0);
            ifconfig_pool_read(p, pool_);
            if (refresh && pass == 0) {
                take("alice");
                take("bob");
            } else {
                // Read-write, alice and bob own slots 0 and 1, so carol gets slot 2, .14; in the
                // last pass she gets it from the file. Read-only, the file names just bob, so
                // carol takes slot 0, .6, in every pass.
                EXPECT_EQ(take("carol"), refresh ? "10.8.0.14" : "10.8.0.6");
                EXPECT_EQ(take("bob"), "10.8.0.10");
                EXPECT_EQ(pool_->list[1].fixed, refresh ? 0 : 1);
            }
            ifconfig_pool_write(p, pool_);
            ifconfig_pool_free(pool_);
            pool_ = nullptr;
        }
        ifconfig_pool_persist_close(p);
    }
}

// A name holding the field separator (possible with --no-name-remapping) is
// not written: read back, it would hand its holder another client's slot.
TEST_F(PoolTest, NameWithACommaIsNotWritten)
{
    pool_ = ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.4"), ip("10.8.0.251"), 0);
    struct ifconfig_pool_persist *p = ifconfig_pool_persist_init(path_.c_str(), 600);
    take("alice");
    take("mallory,10.8.0.4");
    take("bob");
    ifconfig_pool_write(p, pool_);
    ifconfig_pool_persist_close(p);
    EXPECT_EQ(read_file(), "alice,10.8.0.4\nbob,10.8.0.12\n");
}

// A write that fails (here the file-size limit, as a full disk would) gives
// a warning and leaves the lines it wrote whole; the next rewrite, with the
// room back, saves every client again, and says so.
TEST_F(PoolTest, FailedWriteLeavesTheFileToTheNextStart)
{
    pool_ = ifconfig_pool_init(POOL_TYPE_LINEAR, ip("10.8.0.10"), ip("10.8.0.40"), 0);
    struct ifconfig_pool_persist *p = ifconfig_pool_persist_init(path_.c_str(), 600);
    take("alice");
    take("bob");
    ifconfig_pool_write(p, pool_);
    const std::string saved = read_file();
    ASSERT_EQ(saved, "alice,10.8.0.10\nbob,10.8.0.11\n");

    for (int i = 0; i < 20; ++i)
        take(("client" + std::to_string(i)).c_str());
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // The lines for alice, bob and client0 take 16 + 14 + 18 = 48 bytes, and client1's would end
    // at 66, so the limit falls in the middle of a line. Only the soft limit is lowered, which
    // lets the process raise it again.
    small.rlim_cur = 64;
    // By default SIGXFSZ kills the process. Ignored, the write fails with EFBIG instead, which is
    // the "File too large" in the warning.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ifconfig_pool_write(p, pool_);
    // The limit covers the whole process, so it is lifted before any check can print or write a
    // file.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(logged("WARNING: cannot write status file " + path_ + ": File too large"));
    EXPECT_EQ(read_file().substr(0, saved.size()), saved);
    EXPECT_EQ(read_file().back(), '\n') << "only lines written whole are left";

    // The same persist object is used again after the failure, so one failed write must not leave
    // it unusable.
    ifconfig_pool_write(p, pool_);
    ifconfig_pool_persist_close(p);
    EXPECT_TRUE(logged("status file " + path_ + " is written again"));
    std::string all = "alice,10.8.0.10\nbob,10.8.0.11\n";
    for (int i = 0; i < 20; ++i)
        all += "client" + std::to_string(i) + ",10.8.0." + std::to_string(12 + i) + "\n";
    EXPECT_EQ(read_file(), all);

    // The next start still finds the first two clients' slots.
    ifconfig_pool_free(pool_);
    pool_ = ifconfig_pool_init(POOL_TYPE_LINEAR, ip("10.8.0.10"), ip("10.8.0.40"), 0);
    p = ifconfig_pool_persist_init(path_.c_str(), 600);
    ifconfig_pool_read(p, pool_);
    ifconfig_pool_persist_close(p);
    const std::string carol = take("carol");
    EXPECT_TRUE(carol != "10.8.0.10" && carol != "10.8.0.11") << carol;
    EXPECT_EQ(take("bob"), "10.8.0.11");
    EXPECT_EQ(take("alice"), "10.8.0.10");
}

TEST_F(PoolTest, RangeCheckMessages)
{
    EXPECT_TRUE(ifconfig_pool_verify_range(LOGF_WARN, ip("10.0.0.0"), ip("10.0.255.255")));
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(ifconfig_pool_verify_range(LOGF_WARN, ip("10.0.0.0"), ip("10.1.0.0")));
    EXPECT_TRUE(logged("--ifconfig-pool address range is too large [10.0.0.0 -> 10.1.0.0].  Current maximum "
                       "is 65536 addresses, as defined by IFCONFIG_POOL_MAX variable."));
    EXPECT_FALSE(logged("greater than"));
    lines().clear();
    // A reversed range draws both messages. In unsigned arithmetic 10 - 20 wraps to 4294967286,
    // far above the maximum.
    EXPECT_FALSE(ifconfig_pool_verify_range(LOGF_WARN, ip("10.8.0.20"), ip("10.8.0.10")));
    EXPECT_TRUE(logged("--ifconfig-pool start IP [10.8.0.20] is greater than end IP [10.8.0.10]"));
    EXPECT_TRUE(logged("--ifconfig-pool address range is too large [10.8.0.20 -> 10.8.0.10]"));
}

TEST_F(PoolTest, OverlongNameKeepsItsFirst127Bytes)
{
    const std::string name(200, 'n');
    // The address after the 200-byte name must still be found, although only part of the name is
    // kept. The 300-byte line has no comma and gives no entry; bob after it shows that reading
    // resumes at the right line, with .9 in slot 1.
    write_file(name + ",10.8.0.5\n" + std::string(300, 'x') + "\nbob,10.8.0.9\n");
    pool_ = ifconfig_pool_init(POOL_TYPE_NET30, ip("10.8.0.4"), ip("10.8.0.11"), 0);
    struct ifconfig_pool_persist *p = ifconfig_pool_persist_init(path_.c_str(), 600);
    ifconfig_pool_read(p, pool_);
    ifconfig_pool_persist_close(p);
    ASSERT_NE(pool_->list[0].common_name, nullptr);
    EXPECT_EQ(std::string(pool_->list[0].common_name), name.substr(0, 127));
    EXPECT_STREQ(pool_->list[1].common_name, "bob");  // the overlong line did not spill over
}
