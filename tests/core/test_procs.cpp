// Process services checked in child processes: user and group switch and chroot
// (read back from /proc/PID), daemon with its pid file, nice, the inetd socket.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/misc.h"
#include "misc_test_util.h"

namespace {

using misc_test::LogCapture;
using misc_test::read_file;
using misc_test::TempDir;
using misc_test::write_file;

// A child that runs fn, reports that it is ready, and stays until released, so that
// its /proc entry can be read.
class Child {
public:
    // The constructor forks and returns once fn has finished in the child. The ready pipe carries
    // one byte up to the parent. The go pipe never carries data: closing its write end is the
    // release, because the child's read then returns 0.
    explicit Child(const std::function<void()> &fn)
    {
        int ready[2], go[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(go), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end. Otherwise its read below would
            // never see end of file and finish() would wait forever.
            close(go[1]);
            fn();
            char c = 'r';
            if (write(ready[1], &c, 1) != 1)
                _exit(3);
            // End of file gives 0 and is the normal release, so only a real read error leads to
            // status 4.
            if (read(go[0], &c, 1) < 0)
                _exit(4);
            _exit(0);
        }
        // Closed before the read below: if fn ends the child early, the last write end is gone,
        // the read returns 0 and ready_ stays false instead of the test hanging.
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char c;
        ready_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    // Releases and reaps the child even when a failed ASSERT leaves the test body early.
    ~Child() { finish(); }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    std::string proc(const std::string &what) const { return "/proc/" + std::to_string(pid_) + "/" + what; }
    // The value of a "Name:" line of /proc/PID/status, tabs made blanks, trimmed.
    std::string status_field(const std::string &name) const
    {
        const std::string st = read_file(proc("status"));
        // The leading newline anchors the name to the start of a line, so "Uid" cannot match
        // inside another field.
        const size_t at = st.find("\n" + name + ":\t");
        if (at == std::string::npos)
            return "?";
        // Skips the newline, the colon and the tab besides the name: for "Uid" that is 3 + 3 = 6
        // characters from the match, the first digit of the value.
        const size_t start = at + name.size() + 3;
        std::string v = st.substr(start, st.find('\n', start) - start);
        for (auto &ch : v)
            if (ch == '\t')
                ch = ' ';
        // The kernel ends the Groups line with a blank, which would spoil a comparison with a bare
        // gid.
        while (!v.empty() && v.back() == ' ')
            v.pop_back();
        return v;
    }
    // Safe to repeat: go_ turns -1 after the first call, and later calls return the stored status.
    // This is the raw wait status, so 0 means a normal exit with code 0, while _exit(5) would show
    // as 5 * 256 = 1280.
    int finish()
    {
        if (go_ >= 0) {
            close(go_);
            go_ = -1;
            waitpid(pid_, &status_, 0);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool ready_ = false;
    int status_ = -1;
};

class RootOnly : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        if (!getpwnam("nobody") || !getgrnam("daemon"))
            GTEST_SKIP() << "needs the users nobody and daemon";
    }
};

TEST_F(RootOnly, UserWithoutGroupDropsSupplementaryGroups)
{
    const struct passwd *pw = getpwnam("nobody");
    const std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
    Child child([] {
        // Plants groups that nobody should not keep. The Groups check below then fails unless
        // set_user replaces the whole list with the user's own gid.
        const gid_t extra[] = {0, 4, 27};
        if (setgroups(3, extra))
            _exit(5);
        struct user_state us;
        get_user("nobody", &us);
        set_user(&us);
    });
    ASSERT_TRUE(child.ready());
    // The four numbers are the real, effective, saved and filesystem ids. All must change, since a
    // saved id of 0 would let the process become root again.
    EXPECT_EQ(child.status_field("Uid"), uid + " " + uid + " " + uid + " " + uid);
    EXPECT_EQ(child.status_field("Gid"), gid + " " + gid + " " + gid + " " + gid);
    EXPECT_EQ(child.status_field("Groups"), gid);
    EXPECT_EQ(child.finish(), 0);
}

TEST_F(RootOnly, UnprivilegedSwitchToItselfStillWorks)
{
    const struct passwd *pw = getpwnam("nobody");
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    Child child([uid, gid] {
        // The uid goes last, because the right to change groups is lost with it. From here on the
        // child is already nobody, and set_user has to cope without privilege.
        if (setgroups(1, &gid) || setgid(gid) || setuid(uid))
            _exit(5);
        // Without privilege the groups cannot change: that must not be fatal.
        struct user_state us;
        get_user("nobody", &us);
        set_user(&us);
    });
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.status_field("Uid").substr(0, std::to_string(uid).size()), std::to_string(uid));
    EXPECT_EQ(child.finish(), 0);
}

TEST_F(RootOnly, GroupThenUser)
{
    const std::string uid = std::to_string(getpwnam("nobody")->pw_uid);
    const std::string gid = std::to_string(getgrnam("daemon")->gr_gid);
    Child child([] {
        struct group_state gs;
        struct user_state us;
        get_group("daemon", &gs);
        get_user("nobody", &us);
        // Checked in the child before anything is switched, so that a wrong lookup gives exit code
        // 6 and not a confusing id mismatch later.
        if (group_state_gid(&gs) != (int)getgrnam("daemon")->gr_gid || user_state_uid(&us) != (int)getpwnam("nobody")->pw_uid)
            _exit(6);
        // The group must come first, while the process is still root. The checks below expect
        // daemon's gid, not nobody's own, so the set_user that follows must leave a group chosen
        // earlier in place.
        set_group(&gs);
        set_user(&us);
    });
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(child.status_field("Uid"), uid + " " + uid + " " + uid + " " + uid);
    EXPECT_EQ(child.status_field("Gid"), gid + " " + gid + " " + gid + " " + gid);
    EXPECT_EQ(child.status_field("Groups"), gid);
    EXPECT_EQ(child.finish(), 0);
}

TEST_F(RootOnly, Chroot)
{
    TempDir dir;
    const std::string path = dir.path;
    Child child([path] { do_chroot(path.c_str()); });
    ASSERT_TRUE(child.ready());
    char buf[4096];
    // The link is read from the parent, outside the new root, where the full path is still
    // visible. readlink adds no terminating zero, hence the explicit length when the string is
    // built.
    ssize_t n = readlink(child.proc("root").c_str(), buf, sizeof(buf) - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), path);
    // The working directory must move along with the root: one left outside would still give the
    // process a way to reach files there.
    n = readlink(child.proc("cwd").c_str(), buf, sizeof(buf) - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), path);
    EXPECT_EQ(child.finish(), 0);
}

TEST(ProcessDeath, ChrootFailureIsFatal)
{
    EXPECT_FATAL_MSG(do_chroot("/no/such/dir"), "chroot to '/no/such/dir' failed: ");
}

TEST(Process, UserAndGroupLookups)
{
    struct user_state us;
    struct group_state gs;
    // Fills the record with a nonzero pattern, so the null fields expected below prove that
    // get_user wrote them even when it was given no name.
    memset(&us, 0x55, sizeof(us));
    EXPECT_FALSE(get_user(nullptr, &us));
    EXPECT_EQ(us.username, nullptr);
    EXPECT_EQ(us.pw, nullptr);
    EXPECT_EQ(user_state_uid(&us), -1);
    set_user(&us);  // nothing to do
    EXPECT_FALSE(get_group(nullptr, &gs));
    EXPECT_EQ(group_state_gid(&gs), -1);
    set_group(&gs);
    EXPECT_EQ(getuid(), geteuid());
}

TEST(ProcessDeath, UnknownUserOrGroupIsFatal)
{
    struct user_state us;
    struct group_state gs;
    EXPECT_FATAL_MSG(get_user("no-such-user-corvane", &us), "failed to find UID for user no-such-user-corvane");
    EXPECT_FATAL_MSG(get_group("no-such-group-corvane", &gs), "failed to find GID for group no-such-group-corvane");
}

bool wait_for_file(const std::string &path)
{
    // Polls for up to 500 * 10 ms, about five seconds. Polling is needed because the daemon is a
    // grandchild of the test, which waitpid cannot wait for.
    for (int i = 0; i < 500; ++i) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Process, DaemonParentLeavesWithoutOrderlyExitAndPidFileHoldsChild)
{
    TempDir dir;
    const std::string pidfile = dir.file("corvane.pid"), marker = dir.file("parent-ran-exit-handlers"),
                      result = dir.file("child");
    // Static because atexit takes a plain function pointer, so the handler's lambda cannot capture
    // the path. It is set before the fork so that the child inherits the value.
    static std::string marker_path;
    marker_path = marker;
    const pid_t first = fork();
    if (first == 0) {
        // Registered before the daemon call, so the process that leaves there holds the handler
        // too. The marker file appears only if that process goes through exit() and not _exit().
        atexit([] { write_file(marker_path, "x"); });
        struct pid_state ps;
        // The pid file is opened before the daemon call, while the original directory and process
        // are in place, and written after it, so that it holds the pid of the process that stays.
        get_pid_file(pidfile.c_str(), &ps);
        if (corvane_daemon(false, false) != 0)
            _exit(7);
        write_pid(&ps);
        char cwd[256] = "";
        if (!getcwd(cwd, sizeof(cwd)))
            _exit(8);
        // fd 1 is /dev/null now
        char fd1[256] = "";
        if (readlink("/proc/self/fd/1", fd1, sizeof(fd1) - 1) < 0)
            _exit(9);
        const std::string text = std::to_string(getpid()) + " " + std::to_string(getsid(0)) + " " + cwd + " " + fd1;
        // Written under another name and then renamed: rename is atomic, so wait_for_file cannot
        // see the result half written.
        write_file(result + ".tmp", text);
        rename((result + ".tmp").c_str(), result.c_str());
        _exit(0);
    }
    ASSERT_GT(first, 0);
    int st = -1;
    ASSERT_EQ(waitpid(first, &st, 0), first);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    ASSERT_TRUE(wait_for_file(result));
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the parent ran the orderly exit";
    const std::string text = read_file(result);
    const std::string pid = text.substr(0, text.find(' '));
    EXPECT_NE(pid, std::to_string(first));
    // With pid 4242 the text is "4242 4242 / /dev/null". A pid equal to the session id means that
    // the daemon leads a session of its own, detached from the terminal.
    EXPECT_EQ(text, pid + " " + pid + " / /dev/null");
    EXPECT_EQ(read_file(pidfile), pid + "\n");
}

TEST(ProcessDeath, PidFileThatCannotBeOpenedIsFatal)
{
    struct pid_state ps;
    EXPECT_FATAL_MSG(get_pid_file("/no/such/dir/x.pid", &ps), "Open error on pid file /no/such/dir/x.pid: ");
}

TEST(Process, PidStateWithoutFileDoesNothing)
{
    struct pid_state ps;
    get_pid_file(nullptr, &ps);
    EXPECT_EQ(ps.fp, nullptr);
    write_pid(&ps);
    EXPECT_EQ(corvane_getpid(), (unsigned int)getpid());
}

TEST(Process, Nice)
{
    {
        LogCapture log;
        set_nice(0);
        EXPECT_TRUE(log.lines.empty());
    }
    // Done in a child, since an unprivileged process cannot take back a raised nice value and the
    // later tests would run with it. The verdict travels as the exit code, because a failed EXPECT
    // in the child would not reach the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        LogCapture log;
        const int before = getpriority(PRIO_PROCESS, 0);
        set_nice(5);
        _exit(log.has("nice 5 succeeded") && getpriority(PRIO_PROCESS, 0) == before + 5 ? 0 : 1);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(Process, InetdSocketKept)
{
    const pid_t pid = fork();
    if (pid == 0) {
        int sv[2];
        // Puts a socket in the place of standard input, which is how inetd starts a server.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) || dup2(sv[0], 0) < 0)
            _exit(2);
        save_inetd_socket_descriptor();
        struct stat st;
        char fd0[64] = "";
        const bool is_sock = fstat(inetd_socket_descriptor, &st) == 0 && S_ISSOCK(st.st_mode);
        const bool null0 = readlink("/proc/self/fd/0", fd0, sizeof(fd0) - 1) > 0 && !strcmp(fd0, "/dev/null");
        const bool out_kept = isatty(1) || fcntl(1, F_GETFD) >= 0;
        // The socket has to live on above the three standard descriptors, while 0 now points to
        // /dev/null and 1 is still open.
        _exit(is_sock && null0 && out_kept && inetd_socket_descriptor > 2 ? 0 : 1);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(Process, GroupOthersAccessibleWarning)
{
    TempDir dir;
    // A warning is due when any of the low six bits is set: 0640 & 077 is 040, 0604 & 077 is 04,
    // but 0400 & 077 is 0.
    struct {
        mode_t mode;
        bool warns;
    } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0660, true}};
    for (const auto &c : cases) {
        const std::string f = dir.file("key");
        write_file(f, "k", c.mode);
        LogCapture log;
        warn_if_group_others_accessible(f.c_str());
        EXPECT_EQ(log.has("WARNING: file '" + f + "' is group or others accessible"), c.warns) << std::oct << c.mode;
        EXPECT_EQ(log.lines.size(), c.warns ? 1u : 0u);
    }
    LogCapture log;
    // This name marks inline content, so there is no file to look at and no warning about a failed
    // stat.
    warn_if_group_others_accessible("[[INLINE]]");
    EXPECT_TRUE(log.lines.empty());
    warn_if_group_others_accessible(dir.file("missing").c_str());
    ASSERT_EQ(log.lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // system's error text open.
    EXPECT_EQ(log.lines[0].text.rfind("WARNING: cannot stat file '" + dir.file("missing") + "': ", 0), 0u);
}

// Both waits end when a signal arrives (the child would otherwise hang for good
// or for a minute).
TEST(Process, SleepsEndOnSignal)
{
    for (int which = 0; which < 2; ++which) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            struct sigaction sa {};
            // The handler is empty but needed: the default action of SIGUSR1 would kill the child,
            // and an ignored signal would not interrupt a wait. It is installed before the ready
            // byte, so no signal can come too early.
            sa.sa_handler = [](int) {};
            sigaction(SIGUSR1, &sa, nullptr);
            if (write(ready[1], "r", 1) != 1)
                _exit(3);
            if (which == 0)
                sleep_until_signal();
            else
                sleep_milliseconds(60000);
            _exit(0);
        }
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
        int st = -1;
        // The child may not be in its wait yet: signal until it leaves.
        for (int i = 0; i < 500 && waitpid(pid, &st, WNOHANG) == 0; ++i) {
            // A signal that arrives before the wait begins is lost to it, hence the repeats. They
            // stop after about five seconds, well below the 60 of the second case, so a sleep that
            // ignores signals leaves st at -1 and fails the test.
            kill(pid, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << which;
    }
    sleep_milliseconds(1);
    corvane_sleep(0);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(Process, Mlockall)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The child keeps the memory lock away from the rest of the test run.
    const pid_t pid = fork();
    if (pid == 0) {
        LogCapture log;
        do_mlockall(true);
        const std::string st = read_file("/proc/self/status");
        const size_t at = st.find("VmLck:");
        // Skips the six characters of "VmLck:"; atol passes over the blanks and reads the locked
        // size, which must be above zero.
        const bool locked = at != std::string::npos && atol(st.c_str() + at + 6) > 0;
        _exit(log.has("mlockall call succeeded") && locked ? 0 : 1);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}
#endif

}  // namespace
