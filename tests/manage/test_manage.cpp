// The management interface seen from a real client over a unix-domain socket
// and over TCP on 127.0.0.1: greeting, replies, histories, notifications,
// hold, signals, the password and credential queries, who may reach the unix
// socket, and the listener's place in an event set that keeps registrations.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/options.h"
#include "core/env_set.h"
#include "core/error.h"
#include "core/event.h"
#include "core/status.h"
#include "core/user_pass.h"
#include "engine/sig.h"
#include "manage/manage.h"
#include "tests/core/fd_table.h"

namespace {

// Kept with its CR LF because Client::line() returns a line together with its terminator, so the
// two compare equal without trimming.
const std::string kGreeting = ">INFO:Corvane Management Interface Version 1 -- type 'help' for more info\r\n";

// A blocking client socket with a read helper that waits at most a few seconds.
struct Client {
    // -1 means there is no socket to close. A test that closes the socket itself must put -1 back,
    // or the destructor closes the same number again, which may by then belong to another
    // descriptor.
    int fd = -1;
    // Bytes received but not yet handed out. line() and bytes() take from the front and whatever
    // is left serves the next call, so several replies arriving in one recv are not lost.
    std::string pending;

    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    void send_text(const std::string &s) const
    {
        // MSG_NOSIGNAL turns a write to a connection the server has ended into an error here,
        // where SIGPIPE would end the whole test program. The assertion leaves only this helper,
        // so the calling test goes on after a failure.
        ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
    }
    // Reads until at least n bytes are pending; false on EOF or time-out.
    bool fill(size_t n, int timeout_ms = 3000)
    {
        // The time-out applies to each poll, not to the whole call, so data that trickles in can
        // make the wait longer than timeout_ms. Bytes that did arrive before a failure stay in
        // pending.
        while (pending.size() < n) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return false;
            char buf[4096];
            const ssize_t r = recv(fd, buf, sizeof(buf), 0);
            if (r <= 0)
                return false;
            pending.append(buf, (size_t)r);
        }
        return true;
    }
    // One line with its CR LF, or "" on time-out.
    std::string line(int timeout_ms = 3000)
    {
        for (;;) {
            const size_t pos = pending.find("\r\n");
            if (pos != std::string::npos) {
                std::string l = pending.substr(0, pos + 2);
                pending.erase(0, pos + 2);
                return l;
            }
            // Asking for one byte more than is pending forces at least one receive. With 10 bytes
            // held it asks for 11; asking for 10 would return at once and the loop would spin on
            // the same incomplete line.
            if (!fill(pending.size() + 1, timeout_ms))
                return "";
        }
    }
    // For text that has no line end, such as the password prompt, where line() would wait until
    // its time-out. On failure it returns "" and takes nothing out of pending.
    std::string bytes(size_t n)
    {
        if (!fill(n))
            return "";
        std::string s = pending.substr(0, n);
        pending.erase(0, n);
        return s;
    }
    // True when the server closed the connection.
    bool closed(int timeout_ms = 3000)
    {
        // Looks only at the socket, not at pending, and a byte that does arrive is swallowed and
        // gives false. Read the expected replies first; then a true result also shows that the
        // server sent nothing more before it closed.
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char c;
        return recv(fd, &c, 1, 0) == 0;
    }
    bool quiet(int timeout_ms = 200)
    {
        struct pollfd p = {fd, POLLIN, 0};
        // Silence has to be waited for, hence the short poll that must time out. A closed
        // connection makes the socket readable, so it does not count as quiet, and neither do
        // bytes already read into pending.
        return pending.empty() && poll(&p, 1, timeout_ms) == 0;
    }
};

// Serves the management socket once when it becomes ready (standalone mode
// writes every reply before management_io returns).
bool serve_once(struct management *man, int timeout_ms = 3000)
{
    // The connection state alone decides which descriptor to wait on and in which direction: the
    // listener while LISTENING, the client socket for input while READING and for output while
    // WRITING. In other states fd stays -1 and the call returns false without touching the object.
    const struct man_connection *mc = &man->connection;
    int fd = -1;
    short events = POLLIN;
    if (mc->state == MGMT_CONN_LISTENING)
        fd = mc->sd_top;
    else if (mc->state == MGMT_CONN_READING)
        fd = mc->sd_cli;
    else if (mc->state == MGMT_CONN_WRITING)
        fd = mc->sd_cli, events = POLLOUT;
    if (fd < 0)
        return false;
    struct pollfd p = {fd, events, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    // Exactly one step is served per call: an accept, a read with the commands in it, or a write.
    // A test that has a callback table installed therefore needs another call to get its reply
    // out.
    management_io(man);
    return true;
}

// Holds one management object per test and also publishes it through the global pointer. The debug
// level, mute cutoff and signal record belong to the whole process, so SetUp puts them in a known
// state and TearDown restores or clears them; otherwise one test's "verb" or "signal" command
// would show up in the next.
class ManageTest : public ::testing::Test {
protected:
    struct management *man = nullptr;
    std::string path;
    std::string pass_file;
    bool tcp = false;
    int saved_verb = 1;

    void SetUp() override
    {
        saved_verb = get_debug_level();
        set_debug_level(1, 0);
        signal_reset(&siginfo_static);
        // The process id keeps test programs running side by side apart and the counter separates
        // the tests of one program, for example /tmp/corvane-mgmt-4242-0.sock and then -1.sock. A
        // name is not reused, so a socket file left by an aborted test cannot get in the way of a
        // later test in the same run.
        static int counter = 0;
        path = "/tmp/corvane-mgmt-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".sock";
    }
    void TearDown() override
    {
        // Tests that close the object themselves set man to null, which keeps it from being closed
        // twice here.
        if (man)
            management_close(man);
        man = nullptr;
        // Cleared along with man so that the global does not go on pointing at an object that has
        // been closed.
        management = nullptr;
        unlink(path.c_str());
        if (!pass_file.empty())
            unlink(pass_file.c_str());
        signal_reset(&siginfo_static);
        set_debug_level(saved_verb, 0);
        set_mute_cutoff(0);
    }
    // Opens a listener on the test's own path with port 0. The flags are added to
    // MGMT_UNIX_SOCKET, a password is passed through a file, and remap is the signal that
    // management_open turns into a setting (see RemapSettingFromOpen). The listener is ready when
    // this returns, so a client can connect at once.
    void open_unix(unsigned int flags = 0, const char *password = nullptr, int remap = 0)
    {
        man = management_init();
        management = man;
        const char *pf = nullptr;
        if (password) {
            pass_file = path + ".pw";
            // fopen creates files with mode 0666 less the umask, so 077 gives 0600 and keeps the
            // password from other users. The old mask is put back before the assertion, which
            // would otherwise leave the helper with the changed mask still in force for the
            // process.
            const mode_t old = umask(077);
            FILE *fp = fopen(pass_file.c_str(), "w");
            umask(old);
            ASSERT_NE(fp, nullptr);
            fprintf(fp, "%s\n", password);
            fclose(fp);
            pf = pass_file.c_str();
        }
        ASSERT_TRUE(management_open(man, path.c_str(), 0, pf, nullptr, nullptr, 250, 100, 100, nullptr, remap,
                                    flags | MGMT_UNIX_SOCKET));
        ASSERT_EQ(man->connection.state, MGMT_CONN_LISTENING);
    }
    void open_tcp()
    {
        man = management_init();
        management = man;
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide. connect_tcp()
        // finds the chosen port by asking the listening socket.
        ASSERT_TRUE(management_open(man, "127.0.0.1", 0, nullptr, nullptr, nullptr, 250, 100, 100, nullptr, 0, 0));
        ASSERT_EQ(man->connection.state, MGMT_CONN_LISTENING);
    }
    // A client of the TCP listener; the listener's address in *where.
    int connect_tcp(struct sockaddr_in *where = nullptr) const
    {
        struct sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns the descriptor. The caller owns that descriptor and
        // normally stores it in a Client.
        EXPECT_EQ(getsockname(man->connection.sd_top, (struct sockaddr *)&sa, &len), 0);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
        if (where)
            *where = sa;
        return fd;
    }
    int connect_unix() const
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The structure starts zeroed and one byte less than its size is copied, so the path stays
        // terminated. A path longer than that would be cut and the connect would fail or reach
        // another name.
        strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        EXPECT_EQ(connect(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
        return fd;
    }
    // Connects a client, serves the accept and reads the greeting.
    void attach(Client &c, bool expect_greeting = true)
    {
        // The kernel completes the connect through the listener's backlog before anyone accepts.
        // That is why one thread can connect first and serve the accept afterwards.
        c.fd = connect_unix();
        ASSERT_TRUE(serve_once(man));
        // With a management password set, the prompt comes in place of the greeting, so those
        // tests pass false and read the prompt with bytes().
        if (expect_greeting) {
            ASSERT_EQ(c.line(), kGreeting);
        }
    }
    // Sends a command line and serves until its input was taken.
    void command(Client &c, const std::string &line)
    {
        // Adds the final newline, so a text with embedded newlines sends several commands that
        // normally arrive in one read. In standalone mode the replies are already written when
        // this returns; with a callback table they are only queued.
        c.send_text(line + "\n");
        ASSERT_TRUE(serve_once(man));
    }
    std::vector<std::string> lines_until_end(Client &c)
    {
        // The END line is part of the result, so a list of n entries has n + 1 lines. A time-out
        // ends the list early, and the limit of 1000 stops a server that keeps sending without
        // END.
        std::vector<std::string> out;
        for (int i = 0; i < 1000; ++i) {
            const std::string l = c.line();
            if (l.empty())
                break;
            out.push_back(l);
            if (l == "END\r\n")
                break;
        }
        return out;
    }
    // Index 0 is the newest entry and the search runs towards older ones. It matches any
    // substring, so a false result is the strong one: no entry still held in the history contains
    // the text.
    bool log_history_has(const char *needle) const
    {
        for (int i = 0; i < log_history_size(man->persist.log); ++i) {
            const struct log_entry *e = log_history_ref(man->persist.log, i);
            if (e->string && strstr(e->string, needle))
                return true;
        }
        return false;
    }
};

// ---------------------------------------------------------------- greeting and texts

TEST_F(ManageTest, GreetingHelpAndVersionOverUnixSocket)
{
    open_unix();
    Client c;
    attach(c);

    command(c, "help");
    const std::vector<std::string> help = lines_until_end(c);
    // The whole text in its order; a change to the help output has to be made here as well. CR LF
    // is added in the comparison below, so the entries stay without it.
    const std::vector<std::string> expected = {
        std::string("Management Interface for ") + title_string,
        "Commands:",
        "auth-retry t           : Auth failure retry mode (none,interact,nointeract).",
        "bytecount n            : Show bytes in/out, update every n secs (0=off).",
        "echo [on|off] [N|all]  : Like log, but only show messages in echo buffer.",
        "exit|quit              : Close management session.",
        "forget-passwords       : Forget passwords entered so far.",
        "help                   : Print this message.",
        "hold [on|off|release]  : Set/show hold flag to on/off state, or",
        "                         release current hold and start tunnel.",
        "kill cn                : Kill the client instance(s) having common name cn.",
        "kill IP:port           : Kill the client instance connecting from IP:port.",
        "load-stats             : Show global server load stats.",
        "log [on|off] [N|all]   : Turn on/off realtime log display",
        "                         + show last N lines or 'all' for entire history.",
        "mute [n]               : Set log mute level to n, or show level if n is absent.",
        "needok type action     : Enter confirmation for NEED-OK request of 'type',",
        "                         where action = 'ok' or 'cancel'.",
        "needstr type action    : Enter confirmation for NEED-STR request of 'type',",
        "                         where action is reply string.",
        "net                    : (Windows only) Show network info and routing table.",
        "password type p        : Enter password p for a queried Corvane password.",
        "pid                    : Show process ID of the current Corvane process.",
        "pkcs11-id-count        : Get number of available PKCS#11 identities.",
        "pkcs11-id-get index    : Get PKCS#11 identity at index.",
        "client-auth CID KID    : Authenticate client-id/key-id CID/KID (MULTILINE)",
        "client-auth-nt CID KID : Authenticate client-id/key-id CID/KID",
        "client-deny CID KID R [CR] : Deny auth client-id/key-id CID/KID with log reason",
        "                             text R and optional client reason text CR",
        "client-kill CID        : Kill client instance CID",
        "env-filter [level]     : Set env-var filter level",
        "client-pf CID          : Define packet filter for client CID (MULTILINE)",
        "signal s               : Send signal s to daemon,",
        "                         s = SIGHUP|SIGTERM|SIGUSR1|SIGUSR2.",
        "state [on|off] [N|all] : Like log, but show state history.",
        "status [n]             : Show current daemon status info using format #n.",
        "test n                 : Produce n lines of output for testing/debugging.",
        "username type u        : Enter username u for a queried Corvane username.",
        "verb [n]               : Set log verbosity level to n, or show if n is absent.",
        "version                : Show current version number.",
        "http-proxy-fallback <server> <port> [flags] : Enter dynamic HTTP proxy fallback info.",
        "http-proxy-fallback-disable : Disable HTTP proxy fallback.",
        "END",
    };
    // The sizes must agree before the loop, since it indexes help by the length of expected. A
    // time-out part way through the output is caught here too.
    ASSERT_EQ(help.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(help[i], expected[i] + "\r\n") << "line " << i;

    command(c, "version");
    EXPECT_EQ(c.line(), std::string("Corvane Version: ") + title_string + "\r\n");
    EXPECT_EQ(c.line(), "Management Version: 1\r\n");
    EXPECT_EQ(c.line(), "END\r\n");

    command(c, "pid");
    EXPECT_EQ(c.line(), "SUCCESS: pid=" + std::to_string(getpid()) + "\r\n");
}

TEST_F(ManageTest, GreetingOverTcpLoopback)
{
    open_tcp();
    struct sockaddr_in sa{};
    Client c;
    c.fd = connect_tcp(&sa);
    // The listener has to be bound to the loopback address itself. A wildcard address would have
    // accepted this client just as well and would only be noticed here.
    ASSERT_EQ(sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(serve_once(man));
    EXPECT_EQ(c.line(), kGreeting);
    c.send_text("pid\r\n");  // a CR before the LF is dropped
    ASSERT_TRUE(serve_once(man));
    EXPECT_EQ(c.line(), "SUCCESS: pid=" + std::to_string(getpid()) + "\r\n");
    c.send_text("quit\n");
    ASSERT_TRUE(serve_once(man));
    EXPECT_TRUE(c.closed());
    // Ending a session closes only the client's socket. The listener stays open and the next
    // client can connect without the interface being opened again.
    EXPECT_EQ(man->connection.state, MGMT_CONN_LISTENING);
}

// ---------------------------------------------------------------- replies and errors

TEST_F(ManageTest, SingleLineRepliesAndErrors)
{
    open_unix();
    Client c;
    attach(c);
    // All rows run in order on one connection, and some depend on earlier ones: "hold" answers 0,
    // then 1 after "hold on". A bare "env-filter" after "env-filter 2" answers 0, because a
    // missing level sets the filter to 0 and does not report the current one.
    const struct {
        const char *cmd;
        const char *reply;
    } cases[] = {
        {"nonsense", "ERROR: unknown command, enter 'help' for more options"},
        {"HELP", "ERROR: unknown command, enter 'help' for more options"},
        {"signal", "ERROR: the 'signal' command requires 1 parameter"},
        {"client-deny 1 2", "ERROR: the 'client-deny' command requires at least 3 parameters"},
        {"username Auth", "ERROR: the 'username' command requires 2 parameters"},
        {"log", "ERROR: the 'log' command requires at least 1 parameter"},
        {"signal sighup", "ERROR: signal 'sighup' is not a known signal type"},
        {"status", "ERROR: The 'status' command is not supported by the current daemon mode"},
        {"kill foo", "ERROR: The 'kill' command is not supported by the current daemon mode"},
        {"net", "ERROR: The 'net' command is not supported by the current daemon mode"},
        {"nclients", "ERROR: The nclients command is not supported by the current daemon mode"},
        {"client-kill 5", "ERROR: The client-kill command is not supported by the current daemon mode"},
        {"client-kill x", "ERROR: cannot parse CID"},
        {"client-auth-nt 1 x", "ERROR: cannot parse KID"},
        {"client-auth-nt 1 2", "ERROR: The client-auth command is not supported by the current daemon mode"},
        {"http-proxy-fallback-disable",
         "ERROR: The proxy-fallback command is not supported by the current daemon mode"},
        {"env-filter 2", "SUCCESS: env_filter_level=2"},
        {"env-filter", "SUCCESS: env_filter_level=0"},
        {"load-stats", nullptr},  // checked by pattern below
        {"state 0", "ERROR: state parameter must be 'on' or 'off' or some number n or 'all'"},
        {"log -3", "ERROR: log parameter must be 'on' or 'off' or some number n or 'all'"},
        {"hold", "SUCCESS: hold=0"},
        {"hold maybe", "ERROR: bad hold command parameter"},
        {"hold on", "SUCCESS: hold flag set to ON"},
        {"hold", "SUCCESS: hold=1"},
        {"hold off", "SUCCESS: hold flag set to OFF"},
        {"username Auth bob", "ERROR: no username is currently needed at this time"},
        {"needok Auth ok", "ERROR: no needok-confirmation is currently needed at this time"},
        {"pkcs11-id-count", ">PKCS11ID-COUNT:0"},
        {"forget-passwords", "SUCCESS: Passwords were forgotten"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.cmd);
        command(c, tc.cmd);
        const std::string l = c.line();
        if (tc.reply) {
            EXPECT_EQ(l, std::string(tc.reply) + "\r\n");
        } else {
            // The byte totals depend on what the process has transferred, so only their form is
            // checked. The match must cover the whole line, including its CR LF.
            EXPECT_TRUE(std::regex_match(l, std::regex("SUCCESS: nclients=0,bytesin=\\d+,bytesout=\\d+\r\n"))) << l;
        }
    }
    // "test 0" answers nothing, "test 2" two numbered lines without END.
    command(c, "test 0");
    // A command without output sends no SUCCESS line either, so silence is the only sign that it
    // was taken.
    EXPECT_TRUE(c.quiet());
    command(c, "test 2");
    EXPECT_EQ(c.line(), "[0] The purpose of this command is to generate large amounts of output.\r\n");
    EXPECT_EQ(c.line(), "[1] The purpose of this command is to generate large amounts of output.\r\n");
    EXPECT_TRUE(c.quiet());
}

TEST_F(ManageTest, VerbAndMute)
{
    open_unix();
    Client c;
    attach(c);
    command(c, "verb");
    EXPECT_EQ(c.line(), "SUCCESS: verb=1\r\n");
    command(c, "verb 4");
    EXPECT_EQ(c.line(), "SUCCESS: verb level changed\r\n");
    EXPECT_EQ(get_debug_level(), 4);
    // The second is 2^32 + 3, which must not pass as 3.
    for (const char *level : {"99", "4294967299"}) {
        SCOPED_TRACE(level);
        command(c, std::string("verb ") + level);
        EXPECT_EQ(c.line(), "ERROR: verb level is out of range\r\n");
        EXPECT_EQ(get_debug_level(), 4);
    }
    // Back to the level SetUp chose, so that the rest of the test does not run with the extra
    // output of level 4.
    set_debug_level(1, 0);
    command(c, "mute");
    EXPECT_EQ(c.line(), "SUCCESS: mute=0\r\n");
    command(c, "mute 7");
    EXPECT_EQ(c.line(), "SUCCESS: mute level changed\r\n");
    EXPECT_EQ(get_mute_cutoff(), 7);
    // A negative value is refused before anything is stored; the following query still shows the
    // 7.
    command(c, "mute -1");
    EXPECT_EQ(c.line(), "ERROR: mute level is out of range\r\n");
    command(c, "mute");
    EXPECT_EQ(c.line(), "SUCCESS: mute=7\r\n");
}

// ---------------------------------------------------------------- histories

TEST_F(ManageTest, StateHistoryAndRealtimeNotifications)
{
    open_unix();
    // Set while no client is connected, so it can reach the client only through the history.
    management_set_state(man, MGMT_STATE_CONNECTING, nullptr, 0, 0);
    Client c;
    attach(c);
    const std::string t = "\\d+";

    // Without a count, "state" prints the latest entry alone. The fields are time, state name,
    // detail, local and remote address; a null detail and zero addresses leave their fields empty,
    // which gives the run of commas after CONNECTING.
    command(c, "state");
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(t + ",CONNECTING,,,\r\n")));
    EXPECT_EQ(c.line(), "END\r\n");

    command(c, "state on");
    EXPECT_EQ(c.line(), "SUCCESS: real-time state notification set to ON\r\n");
    management_set_state(man, MGMT_STATE_ASSIGN_IP, nullptr, 0x0A080001, 0);
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(">STATE:" + t + ",ASSIGN_IP,,10.8.0.1,\r\n")));
    management_set_state(man, MGMT_STATE_CONNECTED, "SUCCESS", 0x0A080001, 0xC0A80102);
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(">STATE:" + t + ",CONNECTED,SUCCESS,10.8.0.1,192.168.1.2\r\n")));

    // Both parameters act, in order: the notification is switched off and confirmed, then the
    // whole history follows. Three states plus END make the four lines expected below, oldest
    // first.
    command(c, "state off all");
    EXPECT_EQ(c.line(), "SUCCESS: real-time state notification set to OFF\r\n");
    const std::vector<std::string> all = lines_until_end(c);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_TRUE(std::regex_match(all[0], std::regex(t + ",CONNECTING,,,\r\n")));
    EXPECT_TRUE(std::regex_match(all[1], std::regex(t + ",ASSIGN_IP,,10.8.0.1,\r\n")));
    EXPECT_TRUE(std::regex_match(all[2], std::regex(t + ",CONNECTED,SUCCESS,10.8.0.1,192.168.1.2\r\n")));
    management_set_state(man, MGMT_STATE_EXITING, "exit", 0, 0);
    EXPECT_TRUE(c.quiet());
}

TEST_F(ManageTest, ServerModeRecordsOnlyLowStates)
{
    open_unix(MGMT_SERVER_MODE);
    // The loop relies on the state constants being consecutive numbers. The three entries kept run
    // from CONNECTED, the oldest at index 2, to EXITING, the newest at index 0, so states tried
    // after EXITING leave no entry in server mode.
    for (int s = MGMT_STATE_CONNECTED; s <= MGMT_STATE_TCP_CONNECT; ++s)
        management_set_state(man, s, nullptr, 0, 0);
    ASSERT_EQ(log_history_size(man->persist.state), 3);
    EXPECT_EQ(log_history_ref(man->persist.state, 0)->u.state, MGMT_STATE_EXITING);
    EXPECT_EQ(log_history_ref(man->persist.state, 2)->u.state, MGMT_STATE_CONNECTED);
}

TEST_F(ManageTest, LogHistoryAndRealtimeLog)
{
    open_unix();
    Client c;
    attach(c);
    msg(LOGF_INFO, "alpha line");
    msg(LOGF_INFO, "beta line");
    const std::string t = "\\d+";

    // A count selects the newest entries but prints them oldest first, so alpha comes before beta.
    command(c, "log 2");
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(t + ",I,alpha line\r\n")));
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(t + ",I,beta line\r\n")));
    EXPECT_EQ(c.line(), "END\r\n");

    command(c, "log on");
    EXPECT_EQ(c.line(), "SUCCESS: real-time log notification set to ON\r\n");
    msg(LOGF_INFO, "gamma line");
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(">LOG:" + t + ",I,gamma line\r\n")));
    msg(LOGF_WARN | 1, "delta line");
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(">LOG:" + t + ",W,delta line\r\n")));
    command(c, "log off");
    EXPECT_EQ(c.line(), "SUCCESS: real-time log notification set to OFF\r\n");
    // With the real-time log off, the line still goes into the history; "log all" below finds it
    // as the last entry.
    msg(LOGF_INFO, "epsilon line");
    EXPECT_TRUE(c.quiet());

    // Replies never enter the log history.
    EXPECT_FALSE(log_history_has("real-time log notification"));
    command(c, "log all");
    const std::vector<std::string> all = lines_until_end(c);
    // Five messages and END make six lines. The bound is a minimum so that other lines the process
    // logs do not break the test, and the newest message is looked for just before END.
    ASSERT_GE(all.size(), 6u);
    EXPECT_TRUE(std::regex_match(all[all.size() - 2], std::regex(t + ",I,epsilon line\r\n")));

    // Counts beyond the history, and beyond int, ask for everything there is;
    // a count that wraps to 1 in an int would show only the newest line.
    for (const char *count : {"2000000000", "4294967297", "99999999999999999999"}) {
        SCOPED_TRACE(count);
        command(c, std::string("log ") + count);
        EXPECT_EQ(lines_until_end(c), all);
    }
    // This is 1 - 2^32, which also becomes 1 when cut to 32 bits. The sign has to be judged before
    // any narrowing, or the command would print one line where an error is due.
    command(c, "log -4294967295");
    EXPECT_EQ(c.line(), "ERROR: log parameter must be 'on' or 'off' or some number n or 'all'\r\n");
}

// "all" on a history that holds nothing is an empty list, not a parameter
// error; 0 stays an error.
TEST_F(ManageTest, AllOfAnEmptyHistoryIsJustEnd)
{
    open_unix();
    Client c;
    attach(c);
    // The rows mean something only if accepting the client and sending the greeting logged nothing
    // at this debug level, so that is checked first.
    ASSERT_EQ(log_history_size(man->persist.log), 0);
    ASSERT_EQ(log_history_size(man->persist.echo), 0);
    ASSERT_EQ(log_history_size(man->persist.state), 0);
    const struct {
        const char *cmd;
        std::vector<std::string> reply;
    } cases[] = {
        {"log all", {"END"}},
        {"echo all", {"END"}},
        {"state all", {"END"}},
        {"state", {"END"}},
        {"echo on all", {"SUCCESS: real-time echo notification set to ON", "END"}},
        {"state 0", {"ERROR: state parameter must be 'on' or 'off' or some number n or 'all'"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.cmd);
        command(c, tc.cmd);
        for (const std::string &l : tc.reply)
            EXPECT_EQ(c.line(), l + "\r\n");
        // Nothing may follow the last expected line. Without this check a surplus line would be
        // taken for the answer to the next row.
        EXPECT_TRUE(c.quiet());
    }
}

TEST_F(ManageTest, EchoHistoryAndRealtimeEcho)
{
    open_unix();
    management_echo(man, "first", false);
    management_echo(man, "second", true);
    Client c;
    attach(c);
    const std::string t = "\\d+";
    command(c, "echo all");
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(t + ",first\r\n")));
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(t + ",second\r\n")));
    EXPECT_EQ(c.line(), "END\r\n");
    // Combines the switch with a count of one, so after the confirmation only the newest entry,
    // "second", is replayed.
    command(c, "echo on 1");
    EXPECT_EQ(c.line(), "SUCCESS: real-time echo notification set to ON\r\n");
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(t + ",second\r\n")));
    EXPECT_EQ(c.line(), "END\r\n");
    management_echo(man, "third", false);
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(">ECHO:" + t + ",third\r\n")));
}

TEST(ManageRing, KeepsNewestAndResizes)
{
    // With room for three, adding A to D drops A: index 2 is then B, the oldest, and index 0 is D,
    // the newest. Indexes outside the stored range, below as well as above, give null and not a
    // wrapped entry.
    struct log_history *h = log_history_init(3);
    for (const char *s : {"A", "B", "C", "D"}) {
        struct log_entry e{};
        e.string = s;
        log_history_add(h, &e);
    }
    ASSERT_EQ(log_history_size(h), 3);
    EXPECT_STREQ(log_history_ref(h, 2)->string, "B");
    EXPECT_STREQ(log_history_ref(h, 0)->string, "D");
    EXPECT_EQ(log_history_ref(h, 3), nullptr);
    EXPECT_EQ(log_history_ref(h, -1), nullptr);
    // Growing keeps B, C and D, and E and F then fill the ring to exactly five. Shrinking to two
    // afterwards must keep the newest two, E and F, still in order; a resize that copied raw slots
    // without regard to where the ring starts would fail here.
    log_history_resize(h, 5);
    for (const char *s : {"E", "F"}) {
        struct log_entry e{};
        e.string = s;
        log_history_add(h, &e);
    }
    ASSERT_EQ(log_history_size(h), 5);
    log_history_resize(h, 2);
    ASSERT_EQ(log_history_size(h), 2);
    EXPECT_EQ(log_history_capacity(h), 2);
    EXPECT_STREQ(log_history_ref(h, 1)->string, "E");
    EXPECT_STREQ(log_history_ref(h, 0)->string, "F");
    log_history_close(h);
}

TEST(ManageLineAssembler, DropsControlBytesAndBoundsLines)
{
    struct command_line *cl = command_line_new(1024);
    // The literal is split after \xA4 because a hex escape swallows every hex digit that follows,
    // and the "a" of "ate" is one. Once the tab, CR, \x01 and the two bytes above 0x7F are
    // dropped, the input reads "help", "state" and an unfinished "part".
    const std::string in = "he\tl\rp\n\x01st" "\xC3\xA4" "ate\n" "part";
    command_line_add(cl, (const unsigned char *)in.data(), (int)in.size());
    EXPECT_STREQ(command_line_get(cl), "help");
    // command_line_get shows the current line and command_line_next moves past it. Both are needed
    // for each line, in this order.
    command_line_next(cl);
    EXPECT_STREQ(command_line_get(cl), "state");
    command_line_next(cl);
    EXPECT_EQ(command_line_get(cl), nullptr);  // incomplete line waits
    command_line_add(cl, (const unsigned char *)"ial\n", 4);
    EXPECT_STREQ(command_line_get(cl), "partial");
    command_line_next(cl);

    // A line longer than the buffer loses its start; the rest is a line of its own.
    std::string longline(3000, 'x');
    longline += "tail\n";
    command_line_add(cl, (const unsigned char *)longline.data(), (int)longline.size());
    const char *l = command_line_get(cl);
    ASSERT_NE(l, nullptr);
    EXPECT_LT(strlen(l), 1024u);
    EXPECT_NE(strstr(l, "tail"), nullptr);
    command_line_free(cl);
}

TEST(ManageEntryPrint, Layouts)
{
    // The printed strings are allocated from this arena and released together at the end, so the
    // pointers may be used until gc_free and not after it.
    struct gc_arena gc = gc_new();
    struct log_entry e{};
    e.timestamp = 1234;
    e.u.state = MGMT_STATE_CONNECTING;
    EXPECT_STREQ(log_entry_print(&e, LOGENT_PFX_STATE | LOGENT_TIME | LOGENT_STATE_NAME | LOGENT_LOCAL_IP |
                                          LOGENT_REMOTE_IP | LOGENT_CRLF, &gc),
                 ">STATE:1234,CONNECTING,,,\r\n");
    // A state number without a name prints as "?" where a lookup past the end of the name table
    // would read foreign memory. The comma belongs to the field and is printed after it even when
    // no other field follows.
    e.u.state = 99;
    EXPECT_STREQ(log_entry_print(&e, LOGENT_STATE_NAME, &gc), "?,");
    e.u.msg_flags = 1;
    e.string = "text";
    EXPECT_STREQ(log_entry_print(&e, LOGENT_PFX_LOG | LOGENT_TIME | LOGENT_MSG_FLAGS | LOGENT_CRLF, &gc),
                 ">LOG:1234,I,text\r\n");
    // A message flagged this way has no flag letter, but its comma stays, so the client still
    // finds the text in the third field.
    e.u.msg_flags = LOGF_MGMT_INFO;
    EXPECT_STREQ(log_entry_print(&e, LOGENT_TIME | LOGENT_MSG_FLAGS, &gc), "1234,,text");
    std::string big(10000, 'y');
    e.string = big.c_str();
    // 8191 characters plus the terminator fill 8192 bytes. The text is cut and the line end kept:
    // CR and LF sit at offsets 8189 and 8190, so a client reading lines does not run this entry
    // into the next one.
    const char *cut = log_entry_print(&e, LOGENT_PFX_FATAL | LOGENT_CRLF, &gc);
    EXPECT_EQ(strlen(cut), 8191u);
    EXPECT_EQ(std::string(cut).substr(8189), "\r\n");
    gc_free(&gc);
}

// ---------------------------------------------------------------- connection handling

TEST_F(ManageTest, ExitStopsTheBatchAndListensAgain)
{
    open_unix();
    {
        // The inner scope destroys the first client before the second connects.
        Client c;
        attach(c);
        // Both lines arrive in one read. closed() gives true only when the next thing on the
        // socket is the end of the stream, so a single byte of help output after "exit" would fail
        // the test.
        command(c, "exit\nhelp");
        EXPECT_TRUE(c.closed());
        EXPECT_EQ(man->connection.state, MGMT_CONN_LISTENING);
    }
    Client c2;
    attach(c2);
    command(c2, "pid");
    EXPECT_EQ(c2.line(), "SUCCESS: pid=" + std::to_string(getpid()) + "\r\n");
    // A client closing its end returns the interface to listening.
    close(c2.fd);
    c2.fd = -1;
    // The end of the stream makes the socket readable, so the ordinary read path notices that the
    // client has gone.
    ASSERT_TRUE(serve_once(man));
    EXPECT_EQ(man->connection.state, MGMT_CONN_LISTENING);
}

TEST_F(ManageTest, SignalCommandRaisesTheSignalRecord)
{
    open_unix();
    Client c;
    attach(c);
    command(c, "signal SIGUSR1");
    EXPECT_EQ(c.line(), "SUCCESS: signal SIGUSR1 thrown\r\n");
    EXPECT_EQ(siginfo_static.signal_received, SIGUSR1);
    EXPECT_TRUE(siginfo_static.hard);
    // The record is cleared between the steps, so each check sees only what its own command
    // raised.
    signal_reset(&siginfo_static);

    // Added to the existing settings. The reply names the signal after the mapping, so the client
    // learns that SIGTERM was thrown although it asked for SIGUSR1.
    man->settings.mansig |= MGMT_SIG_USR1_AS_TERM;
    command(c, "signal SIGUSR1");
    EXPECT_EQ(c.line(), "SUCCESS: signal SIGTERM thrown\r\n");
    EXPECT_EQ(siginfo_static.signal_received, SIGTERM);
    signal_reset(&siginfo_static);

    // A plain assignment, so the mapping from the step above is gone and only the ignore flag
    // remains. A restart signal is then refused with an error and nothing is recorded.
    man->settings.mansig = MGMT_SIG_IGNORE_RESTART;
    command(c, "signal SIGHUP");
    EXPECT_EQ(c.line(), "ERROR: signal 'SIGHUP' is currently ignored\r\n");
    EXPECT_EQ(siginfo_static.signal_received, 0);
}

TEST_F(ManageTest, RemapSettingFromOpen)
{
    // The remap argument is kept as a flag in the signal settings: SIGHUP here means that a later
    // SIGUSR1 is treated as SIGHUP.
    open_unix(0, nullptr, SIGHUP);
    EXPECT_EQ(man->settings.mansig, MGMT_SIG_USR1_AS_HUP);
    // A second open changes nothing.
    EXPECT_FALSE(management_open(man, "/elsewhere", 0, nullptr, nullptr, nullptr, 10, 10, 10, nullptr, SIGTERM,
                                 MGMT_UNIX_SOCKET | MGMT_HOLD));
    EXPECT_EQ(man->settings.mansig, MGMT_SIG_USR1_AS_HUP);
    EXPECT_FALSE(man->settings.flags & MGMT_HOLD);
    // The second call asked for 10 entries; 250 shows that the histories of the first open were
    // neither replaced nor resized.
    EXPECT_EQ(log_history_capacity(man->persist.log), 250);
}

TEST_F(ManageTest, BytecountNotices)
{
    open_unix();
    Client c;
    attach(c);
    command(c, "bytecount 5");
    EXPECT_EQ(c.line(), "SUCCESS: bytecount interval changed\r\n");
    // The first traffic after the command is reported at once, incoming bytes first and outgoing
    // second. The next notice is due only after the five seconds, so the 50 bytes below are added
    // to the total without a line.
    management_bytes_in(man, 100);
    EXPECT_EQ(c.line(), ">BYTECOUNT:100,0\r\n");
    management_bytes_out(man, 50);  // within the interval: counted, not shown
    EXPECT_TRUE(c.quiet());
    EXPECT_EQ(man->persist.bytes_out, 50u);
    // A negative interval is accepted and stored as 0, which switches the notices off.
    command(c, "bytecount -5");
    EXPECT_EQ(c.line(), "SUCCESS: bytecount interval changed\r\n");
    EXPECT_EQ(man->connection.bytecount_update_seconds, 0);
}


// A TCP listener on a free loopback port, for the interface to connect out
// to; its address goes to sa. -1 on failure.
static int loopback_listener(struct sockaddr_in *sa)
{
    // The port is left as the caller set it, so sa must arrive zeroed for the kernel to choose
    // one. getsockname then overwrites sa with the real port, which is what the caller connects
    // to.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*sa);
    // The tests run from left to right and stop at the first failure, so no call is made on a bad
    // descriptor. Whatever step fails, a socket that was created is closed before -1 is returned.
    if (fd < 0 || bind(fd, (struct sockaddr *)sa, sizeof(*sa)) != 0 || listen(fd, 1) != 0
        || getsockname(fd, (struct sockaddr *)sa, &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ManageTest, ConnectsOutOverTcpAndWritesPeerInfo)
{
    struct sockaddr_in sa{};
    const int lfd = loopback_listener(&sa);
    ASSERT_GE(lfd, 0);
    const std::string info = path + ".peer";
    man = management_init();
    management = man;
    // The connection is made inside management_open. The kernel completes it through the backlog
    // of lfd, so this thread can call accept afterwards without blocking.
    ASSERT_TRUE(management_open(man, "127.0.0.1", ntohs(sa.sin_port), nullptr, nullptr, nullptr, 250, 100, 100,
                                info.c_str(), 0, MGMT_CONNECT_OUT));
    Client c;
    struct sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    c.fd = accept(lfd, (struct sockaddr *)&peer, &len);
    close(lfd);
    ASSERT_GE(c.fd, 0);
    EXPECT_EQ(c.line(), kGreeting);
    FILE *fp = fopen(info.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char text[64] = "";
    const size_t n = fread(text, 1, sizeof(text) - 1, fp);
    fclose(fp);
    unlink(info.c_str());
    // The file holds the interface's own end of the connection, address and port on a line each.
    // From the server's side that is the peer accept reported, which is why the two can be
    // compared.
    EXPECT_EQ(std::string(text, n), "127.0.0.1\n" + std::to_string(ntohs(peer.sin_port)) + "\n");

    // Connected out, the interface accepts nothing: out of descriptors it is
    // served as before.
    {
        // The scope ends the shortage of descriptors before the rest of the test, which uses
        // sockets in the ordinary way again.
        fd_test::FullDescriptorTable full;
        ASSERT_TRUE(full.ok());
        command(c, "pid");
        EXPECT_EQ(c.line(), "SUCCESS: pid=" + std::to_string(getpid()) + "\r\n");
    }

    // The server ending the connection stops the process.
    close(c.fd);
    c.fd = -1;
    ASSERT_TRUE(serve_once(man));
    // There is no listener to fall back to in this mode, so the state is NONE and not LISTENING,
    // and the process is asked to stop through the signal record.
    EXPECT_EQ(man->connection.state, MGMT_CONN_NONE);
    EXPECT_EQ(siginfo_static.signal_received, SIGTERM);
    EXPECT_STREQ(siginfo_static.signal_text, "management-exit");
}

// A peer-info file that cannot be written stops the process and lets the
// outgoing connection go: the server sees it closed.
TEST_F(ManageTest, FailedPeerInfoClosesTheOutgoingConnection)
{
    struct sockaddr_in sa{};
    const int lfd = loopback_listener(&sa);
    ASSERT_GE(lfd, 0);
    man = management_init();
    management = man;
    // The directory in this path does not exist, so creating the file fails even for root, which a
    // mere permission problem would not ensure.
    const std::string info = path + ".no-such-dir/peer";
    // The open still returns true. The failure is reported only through the signal record and its
    // text, so a caller that looks at the result alone would miss it.
    ASSERT_TRUE(management_open(man, "127.0.0.1", ntohs(sa.sin_port), nullptr, nullptr, nullptr, 250, 100, 100,
                                info.c_str(), 0, MGMT_CONNECT_OUT));
    EXPECT_EQ(siginfo_static.signal_received, SIGTERM);
    EXPECT_STREQ(siginfo_static.signal_text, "management-connect-failed");
    EXPECT_EQ(man->connection.sd_cli, -1);
    EXPECT_EQ(man->connection.state, MGMT_CONN_NONE);
    Client c;
    // The connection was completed before the interface let it go, so accept still returns it from
    // the backlog and the close shows up as the end of the stream.
    c.fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    ASSERT_GE(c.fd, 0);
    EXPECT_TRUE(c.closed());
}

TEST_F(ManageTest, UnixPeerWithWrongUserIsRejected)
{
    open_unix();
    // The test's own user id plus one cannot match the user id the kernel reports for this client.
    // The connect itself still succeeds; the interface drops the client after the accept and goes
    // on listening.
    man->settings.client_uid = (int)getuid() + 1;
    Client c;
    c.fd = connect_unix();
    ASSERT_TRUE(serve_once(man));
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(man->connection.state, MGMT_CONN_LISTENING);
    man->settings.client_uid = (int)getuid();
    Client c2;
    attach(c2);
}

// The socket file is the owner's alone unless a client user or group is
// named; then it opens just enough for them, and the peer check still decides.
TEST_F(ManageTest, UnixSocketModeFollowsTheNamedClient)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // Naming a user makes that user the file's owner and leaves the mode at 0600. Naming only a
    // group keeps root as owner and opens the group bits, 060. With both named the user's
    // ownership is enough and the group bits stay closed. The numbers 65534 assume that the system
    // maps nobody and nogroup to that id.
    const struct {
        const char *user;
        const char *group;
        mode_t group_other;  // the permission bits beyond the owner's
        uid_t owner;
        gid_t group_id;
        bool nobody_admitted;
    } cases[] = {
        {nullptr, nullptr, 0, 0, 0, false},
        {"nobody", nullptr, 0, 65534, 0, true},
        {nullptr, "nogroup", 060, 0, 65534, true},
        {"nobody", "nogroup", 0, 65534, 0, true},
        {"root", nullptr, 0, 0, 0, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.user ? tc.user : "-") + "/" + (tc.group ? tc.group : "-"));
        // Each row opens its own object on the same path and closes it at the end of the loop
        // body. If an assertion leaves the test in between, TearDown closes the object that is
        // still in man.
        man = management_init();
        management = man;
        ASSERT_TRUE(management_open(man, path.c_str(), 0, nullptr, tc.user, tc.group, 250, 100, 100, nullptr, 0,
                                    MGMT_UNIX_SOCKET));
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0600, 0600u);
        EXPECT_EQ(st.st_mode & 077, tc.group_other);
        EXPECT_EQ(st.st_uid, tc.owner);
        EXPECT_EQ(st.st_gid, tc.group_id);

        // A client running as nobody:nogroup reads the greeting, or cannot connect, or is let go.
        const pid_t pid = fork();
        // The child reports by exit status: 2 when it could not change identity, 3 when the
        // connect was refused, 4 when no greeting came, and 0 when it was admitted. It leaves with
        // _exit so that it does not run the parent's test teardown, which would remove the socket
        // file.
        if (pid == 0) {
            // The group goes first, because once setuid has given up root the process may no
            // longer change its group.
            if (setgid(65534) || setuid(65534))
                _exit(2);
            Client c;
            c.fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
            if (connect(c.fd, (struct sockaddr *)&sa, sizeof(sa)) != 0)
                _exit(3);
            _exit(c.line() == kGreeting ? 0 : 4);
        }
        ASSERT_GT(pid, 0);
        // The result is ignored on purpose: where the file mode keeps the child out, nobody
        // arrives and the wait just runs out. It has to come before waitpid, since an admitted
        // child does not exit until it has been served or its own wait for the greeting has ended.
        serve_once(man, 1000);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (tc.nobody_admitted)
            EXPECT_EQ(WEXITSTATUS(status), 0);
        else
            EXPECT_NE(WEXITSTATUS(status), 0);
        management_close(man);
        man = nullptr;
        management = nullptr;
    }
}

// Records what the kill callbacks were given, so the parsing of the command can be checked apart
// from its reply.
struct FakeKill {
    std::string cn;
    in_addr_t addr = 0;
    int port = 0;
};

TEST_F(ManageTest, KillByNameAndAddress)
{
    open_unix();
    Client c;
    attach(c);
    // The callbacks are plain function pointers and receive this object through arg. Static
    // storage keeps it valid for as long as the table is in use, and the assignment below clears
    // what an earlier run left in it.
    static FakeKill fk;
    fk = FakeKill{};
    struct management_callback cb{};
    cb.arg = &fk;
    // Returns the number of clients killed. The interface puts 2 into its success line and turns 0
    // into the "not found" error.
    cb.kill_by_cn = [](void *arg, const char *cn) {
        ((FakeKill *)arg)->cn = cn;
        return strcmp(cn, "alice") == 0 ? 2 : 0;
    };
    cb.kill_by_addr = [](void *arg, in_addr_t addr, int port) {
        ((FakeKill *)arg)->addr = addr;
        ((FakeKill *)arg)->port = port;
        return port == 1194 ? 1 : 0;
    };
    management_set_callback(man, &cb);
    management_clear_callback(man);  // back to standalone writes, the table kept below
    // Placed directly in the object, so the kill commands find their callbacks while each reply is
    // still written within the single serve that command() makes.
    man->persist.callback = cb;
    const struct {
        const char *cmd;
        const char *reply;
    } cases[] = {
        {"kill alice", "SUCCESS: common name 'alice' found, 2 client(s) killed"},
        {"kill bob", "ERROR: common name 'bob' not found"},
        {"kill 10.0.0.1:1194", "SUCCESS: 1 client(s) at address 10.0.0.1:1194 killed"},
        {"kill 10.0.0.1:1195", "ERROR: client at address 10.0.0.1:1195 not found"},
        {"kill 10.0.0.1:0", "ERROR: port number is out of range: 0"},
        // 2^32 + 1194: wrapped into an int it would name port 1194.
        {"kill 10.0.0.1:4294968490", "ERROR: port number is out of range: 4294968490"},
        {"kill host.example:1194", "ERROR: error parsing IP address: host.example"},
        {"kill :1194", "ERROR: kill parse"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.cmd);
        command(c, tc.cmd);
        EXPECT_EQ(c.line(), std::string(tc.reply) + "\r\n");
    }
    EXPECT_EQ(fk.addr, 0x0A000001u);
    man->persist.callback = management_callback{};
}


TEST_F(ManageTest, FatalLineReachesTheClientBeforeExit)
{
    open_unix();
    Client c;
    attach(c);
    // Forked, so that the child shares the object and the client connection.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The fatal message runs in a forked child, whose exit ends only the copy. The parent's object
    // and both ends of the connection remain usable, so the line can be read here afterwards.
    EXPECT_EXIT(msg(LOGF_FATAL, "fatal test condition"), ::testing::ExitedWithCode(1), "");
    // The child wrote to the inherited client connection before it ended.
    EXPECT_EQ(c.line(), ">FATAL:fatal test condition\r\n");
}


TEST_F(ManageTest, TunnelAddressOpensOnlyWhileTheTunnelIsUp)
{
    man = management_init();
    management = man;
    // With the address "tunnel" there is nothing to bind yet, so the open returns false and the
    // state is NONE. The settings are taken over all the same, since the listener started below
    // uses them.
    EXPECT_FALSE(management_open(man, "tunnel", 0, nullptr, nullptr, nullptr, 250, 100, 100, nullptr, 0,
                                 MGMT_HOLD | MGMT_QUERY_PASSWORDS));
    EXPECT_EQ(man->connection.state, MGMT_CONN_NONE);
    // The hold and query flags were given, yet these calls return false at once. Blocking would be
    // fatal to progress here: the client able to release the hold could connect only through the
    // tunnel that is being held back.
    EXPECT_FALSE(management_would_hold(man));
    EXPECT_FALSE(management_hold(man));
    struct user_pass up{};
    EXPECT_FALSE(management_query_user_pass(man, &up, "Auth", 0));

    management_post_tunnel_open(man, 0x7F000001);
    ASSERT_EQ(man->connection.state, MGMT_CONN_LISTENING);
    struct sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ASSERT_EQ(getsockname(man->connection.sd_top, (struct sockaddr *)&sa, &len), 0);
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(0x7F000001));
    // Nothing runs standalone for a tunnel address, even while it listens.
    EXPECT_FALSE(management_would_hold(man));

    // Closes the listener while the object itself stays open, and the descriptor field goes back
    // to -1.
    management_pre_tunnel_close(man);
    EXPECT_EQ(man->connection.state, MGMT_CONN_NONE);
    EXPECT_EQ(man->connection.sd_top, -1);
}

TEST_F(ManageTest, EventLoopModeWritesAfterTheBatch)
{
    open_unix();
    Client c;
    attach(c);
    // An empty table is enough: installing it through management_set_callback switches the
    // interface to event-loop writing, whatever functions it holds.
    struct management_callback cb{};
    management_set_callback(man, &cb);
    // Both commands arrive in one read and are both run before any output leaves. One further
    // serve then writes the two replies together.
    command(c, "pid\nhold");
    EXPECT_EQ(man->connection.state, MGMT_CONN_WRITING);
    ASSERT_TRUE(serve_once(man));  // the event loop's write
    EXPECT_EQ(c.line(), "SUCCESS: pid=" + std::to_string(getpid()) + "\r\n");
    EXPECT_EQ(c.line(), "SUCCESS: hold=0\r\n");
    EXPECT_EQ(man->connection.state, MGMT_CONN_READING);
    command(c, "log on");
    ASSERT_TRUE(serve_once(man));
    EXPECT_EQ(c.line(), "SUCCESS: real-time log notification set to ON\r\n");
    // Clearing the table flushes queued output at once.
    msg(LOGF_INFO, "flushed line");
    EXPECT_EQ(man->connection.state, MGMT_CONN_WRITING);
    management_clear_callback(man);
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(">LOG:\\d+,I,flushed line\r\n")));
}

// "quit" behind a command in the same read, as a piped client sends them: the
// reply queued for the event loop still goes out before the connection ends,
// and nothing after "quit" is run.
TEST_F(ManageTest, QuitAfterACommandWritesTheReplyFirst)
{
    open_unix();
    Client c;
    attach(c);
    struct management_callback cb{};
    // The lambda captures nothing, so it converts to the plain function pointer the table needs.
    // The callback supplies the END line itself.
    cb.status = [](void *, int, struct status_output *so) {
        status_printf(so, "status line");
        status_printf(so, "END");
    };
    management_set_callback(man, &cb);
    c.send_text("status\nquit\nhold on\n");
    ASSERT_TRUE(serve_once(man));
    // At this point "quit" has been read but the status text is still queued. The state must be
    // WRITING, because closing now would lose the reply.
    EXPECT_EQ(man->connection.state, MGMT_CONN_WRITING);
    ASSERT_TRUE(serve_once(man));  // the event loop's write, then the close
    EXPECT_EQ(c.line(), "status line\r\n");
    EXPECT_EQ(c.line(), "END\r\n");
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(man->connection.state, MGMT_CONN_LISTENING);
    // "hold on" stood behind "quit" in the same read; the clear flag shows that the rest of the
    // batch was dropped.
    EXPECT_FALSE(man->settings.flags & MGMT_HOLD);
    management_clear_callback(man);
}

// In an event set whose registrations persist (the TCP server's), the
// listening socket leaves the set while a client is served: a second client
// waiting in the backlog does not wake every wait, and is taken once the first
// has gone.
TEST_F(ManageTest, PersistentEventSetDropsTheListenerWhileAClientIsServed)
{
    open_unix();
    int maxevents = 4;
    // Static so that the delete_event lambda can reach it without a capture, as a function pointer
    // requires.
    static struct event_set *es;
    es = event_set_init(&maxevents, 0);
    struct management_callback cb{};
    cb.delete_event = [](void *, int fd) { event_del(es, fd); };
    management_set_callback(man, &cb);
    // Remembers from one pass to the next what is registered in es, so it has to live as long as
    // the set does.
    unsigned int persistent = 0;
    // One wait of the owner's loop; the number of ready events.
    auto pass = [&](int ms) {
        // Updates the registrations before every wait, as the listener or the client socket may
        // have become the one to watch since the last pass. management_io runs only if the wait
        // reported an event.
        management_socket_set(man, es, nullptr, &persistent);
        struct timeval tv = {0, ms * 1000};
        struct event_set_return esr[4];
        const int n = event_wait(es, &tv, esr, 4);
        if (n > 0)
            management_io(man);
        return n;
    };
    Client first;
    first.fd = connect_unix();
    // Each pass advances the connection by one event, and the greeting takes two because a
    // callback table is installed: the accept queues it and the next writable event sends it.
    ASSERT_EQ(pass(1000), 1);  // accepted, greeting queued
    ASSERT_EQ(pass(1000), 1);  // greeting written
    EXPECT_EQ(first.line(), kGreeting);
    EXPECT_EQ(man->connection.state, MGMT_CONN_READING);

    Client second;
    second.fd = connect_unix();
    // The second connection waits in the backlog and would make the listener readable. Zero events
    // mean that the listener is no longer in the set; the repeated pass shows that serving did not
    // put it back.
    EXPECT_EQ(pass(100), 0);
    EXPECT_EQ(pass(100), 0);

    close(first.fd);
    first.fd = -1;
    // Reading the end of the stream brings the object back to LISTENING, and only the next pass
    // registers the listener again and finds the second client waiting.
    ASSERT_EQ(pass(1000), 1);  // the end of the first client
    EXPECT_EQ(man->connection.state, MGMT_CONN_LISTENING);
    ASSERT_EQ(pass(1000), 1);  // the second is accepted
    ASSERT_EQ(pass(1000), 1);
    EXPECT_EQ(second.line(), kGreeting);
    // The table goes before the set is freed, because delete_event uses es and TearDown still has
    // to close the object.
    management_clear_callback(man);
    event_free(es);
}

// ---------------------------------------------------------------- out of descriptors

// The loops that serve the management socket: the TCP server's persistent
// event set, the point-to-point loop's set rebuilt before every wait, and the
// management's own wait while no tunnel runs (hold, queries, pauses).
enum class MgmtLoop { Persistent, Rebuilt, Standalone };

// One combination of loop and socket type. The name becomes the last part of the test's name, so
// it must be unique and hold only letters, digits or underscores.
struct LimitCase {
    const char *name;
    MgmtLoop loop;
    bool tcp;
};

// GoogleTest finds this function by the argument's type and prints the name in its messages, where
// it would otherwise dump the structure's bytes.
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

// Adds a parameter and the three loops to the plain fixture. A test creates es, then calls
// serve_for, which runs the loop named by the parameter; woken and the log history together tell
// whether that loop was resting or spinning.
class ManageAtTheLimit : public ManageTest, public ::testing::WithParamInterface<LimitCase> {
protected:
    struct event_set *es = nullptr;
    unsigned int persistent = 0;
    int woken = 0;  // waits that returned an event

    // Runs the loop until done() or for about ms; each wait lasts until the
    // end of that time unless something wakes it, as the server's does.
    template <class F> void serve_for(int ms, F done)
    {
        using clock = std::chrono::steady_clock;
        // Here the management code does its own waiting, so done is not consulted, woken is not
        // counted, and the time is cut to whole seconds: 3000 ms becomes 3. The bound leaves two
        // seconds of slack, so 3000 ms must be over in less than 5 seconds.
        if (GetParam().loop == MgmtLoop::Standalone) {
            const auto start = clock::now();
            management_event_loop_n_seconds(man, ms / 1000);
            EXPECT_LT(clock::now() - start, std::chrono::milliseconds(ms + 2000)) << "the pause outlasted its time";
            return;
        }
        const auto end = clock::now() + std::chrono::milliseconds(ms);
        while (!done() && clock::now() < end) {
            const bool rebuilt = GetParam().loop == MgmtLoop::Rebuilt;
            // This loop empties the set before every wait and passes no persistent record, so the
            // sockets are registered afresh each time. The persistent loop keeps both.
            if (rebuilt)
                event_reset(es);
            management_socket_set(man, es, nullptr, rebuilt ? nullptr : &persistent);
            // The wait covers all the time that is left, 2500000 microseconds as 2 s and 500000
            // us, so the loop itself does not poll. If the rest's timer did not wake it, a resting
            // listener would stay unnoticed until the end.
            const long left = (long)std::chrono::duration_cast<std::chrono::microseconds>(end - clock::now()).count();
            struct timeval tv = {left / 1000000, left % 1000000};
            struct event_set_return esr[4];
            if (event_wait(es, &tv, esr, 4) > 0) {
                ++woken;
                management_io(man);
            }
            update_time();
        }
    }
    int failed_accepts() const
    {
        int n = 0;
        for (int i = 0; i < log_history_size(man->persist.log); ++i) {
            const struct log_entry *e = log_history_ref(man->persist.log, i);
            // Both fragments must occur in one entry, which leaves room for whatever the message
            // names between the brackets. Every failed accept leaves such an entry, so the count
            // gives the number of attempts.
            if (e->string && strstr(e->string, "accept(") && strstr(e->string, ") failed"))
                ++n;
        }
        return n;
    }
};

// Out of descriptors, a connection waiting for the listener cannot be
// accepted and keeps the listener readable. The listener rests a second at a
// time (one line each), its timer waking even a wait that would last long,
// and the client is taken as soon as a descriptor is free again.
TEST_P(ManageAtTheLimit, ListenerRestsAndTakesTheClientOnceADescriptorIsFree)
{
    // The client connects before the descriptor table is filled, since it needs a descriptor of
    // its own. The same goes for the event set created below.
    Client c;
    if (GetParam().tcp) {
        open_tcp();
        c.fd = connect_tcp();
    } else {
        open_unix();
        c.fd = connect_unix();
    }
    int maxevents = 4;
    static struct event_set *owner_es;
    // The set is kept twice: the member es is used by serve_for, and the static copy is what the
    // captureless delete_event lambda can reach.
    owner_es = es = event_set_init(&maxevents, GetParam().loop == MgmtLoop::Rebuilt ? WAITSET_FAST : 0);
    struct management_callback cb{};
    cb.delete_event = [](void *, int fd) { event_del(owner_es, fd); };
    // Only the persistent set has to be told when a descriptor goes away. The other two loops run
    // without a table, so their replies are written directly.
    if (GetParam().loop == MgmtLoop::Persistent)
        management_set_callback(man, &cb);

    // An optional, so that the descriptors can be given back in the middle of the test with
    // reset() while the objects around it live on.
    std::optional<fd_test::FullDescriptorTable> full(std::in_place);
    ASSERT_TRUE(full->ok());
    // With a rest of one second the attempts fall at about 0, 1 and 2 seconds and perhaps once
    // more near the end. The limits of 2 and 5 below allow for timing, while a listener that never
    // rests would fail far more often and one that never returns would fail once.
    serve_for(3000, [] { return false; });
    // A second failure needs the timer to have woken the wait that sleeps
    // through the rest.
    EXPECT_GE(failed_accepts(), 2) << "the listener did not come back after its rest";
    EXPECT_LE(failed_accepts(), 5) << "the listener is not resting";
    EXPECT_LE(woken, 10) << "the loop wakes without progress";
    EXPECT_EQ(man->connection.state, MGMT_CONN_LISTENING);

    full.reset();
    // With a callback table the state passes through WRITING after the accept, so READING also
    // means that the greeting has gone out. The standalone loop ignores the condition and runs its
    // three seconds.
    serve_for(3000, [&] { return man->connection.state == MGMT_CONN_READING; });
    if (GetParam().loop != MgmtLoop::Standalone) {
        EXPECT_EQ(man->connection.state, MGMT_CONN_READING) << "not taken within the next rest";
    }
    EXPECT_EQ(c.line(), kGreeting);
    management_clear_callback(man);
    // Closed while the set still exists, then man is cleared so that TearDown does not close it
    // again.
    management_close(man);
    man = nullptr;
    event_free(es);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, ManageAtTheLimit,
    ::testing::Values(LimitCase{"PersistentUnix", MgmtLoop::Persistent, false},
                      LimitCase{"PersistentTcp", MgmtLoop::Persistent, true},
                      LimitCase{"RebuiltUnix", MgmtLoop::Rebuilt, false},
                      LimitCase{"RebuiltTcp", MgmtLoop::Rebuilt, true},
                      LimitCase{"StandaloneUnix", MgmtLoop::Standalone, false},
                      LimitCase{"StandaloneTcp", MgmtLoop::Standalone, true}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- password

TEST_F(ManageTest, PasswordPromptWrongAndRight)
{
    open_unix(0, "s3cret");
    Client c;
    attach(c, false);
    // The prompt is 15 characters without a line end, so it has to be read by length; line() would
    // wait for a CR LF that does not come.
    EXPECT_EQ(c.bytes(15), "ENTER PASSWORD:");
    EXPECT_TRUE(c.quiet());
    msg(LOGF_INFO, "held back while the password is needed");
    EXPECT_TRUE(c.quiet());
    command(c, "password s3cret");  // a command is taken whole as the attempt
    EXPECT_EQ(c.line(), "ERROR: bad password\r\n");
    EXPECT_EQ(c.bytes(15), "ENTER PASSWORD:");
    command(c, "s3cret");
    EXPECT_EQ(c.line(), "SUCCESS: password is correct\r\n");
    // The greeting is held back until the right password has been given, and commands such as
    // "pid" are answered only from here on.
    EXPECT_EQ(c.line(), kGreeting);
    command(c, "pid");
    EXPECT_EQ(c.line(), "SUCCESS: pid=" + std::to_string(getpid()) + "\r\n");
    // Neither the wrong attempt, which contained the password, nor the right one may leave it in
    // the log history.
    EXPECT_FALSE(log_history_has("s3cret"));
}

TEST_F(ManageTest, ThirdWrongPasswordClosesTheConnection)
{
    open_unix(0, "s3cret");
    Client c;
    attach(c, false);
    EXPECT_EQ(c.bytes(15), "ENTER PASSWORD:");
    // The first two failures are each answered with an error and a new prompt; the third, below,
    // gets the error and no prompt.
    for (int i = 0; i < 2; ++i) {
        command(c, "guess" + std::to_string(i));
        EXPECT_EQ(c.line(), "ERROR: bad password\r\n");
        EXPECT_EQ(c.bytes(15), "ENTER PASSWORD:");
    }
    command(c, "s3cre");  // a prefix of the password is wrong too
    EXPECT_EQ(c.line(), "ERROR: bad password\r\n");
    // A further prompt would leave bytes to read and make this false, so the check covers both the
    // close and the absence of another attempt.
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(man->connection.state, MGMT_CONN_LISTENING);
    EXPECT_TRUE(log_history_has("MAN: client connection rejected after 3 failed password attempts"));
    EXPECT_FALSE(log_history_has("guess"));
}

// ---------------------------------------------------------------- blocking waits

TEST_F(ManageTest, HoldWaitsForRelease)
{
    open_unix(MGMT_HOLD);
    ASSERT_TRUE(management_would_hold(man));
    // Written only by the client thread and read only after join(), so it needs no lock. The
    // checks are made on the main thread once the dialogue is over.
    std::vector<std::string> seen;
    // management_hold blocks until it is released, so the client has to run in a thread of its
    // own. It connects by itself, and the listener opened above already takes the connection if it
    // comes before the hold begins.
    std::thread client([&] {
        Client c;
        c.fd = connect_unix();
        seen.push_back(c.line());
        seen.push_back(c.line());
        c.send_text("hold\n");
        seen.push_back(c.line());
        // A restart signal during the hold is not thrown. The client gets the hold notice again in
        // place of a SUCCESS line, and the signal record is still empty after the release.
        c.send_text("signal SIGHUP\n");
        seen.push_back(c.line());
        c.send_text("hold release\n");
        seen.push_back(c.line());
    });
    EXPECT_TRUE(management_hold(man));
    client.join();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], kGreeting);
    EXPECT_EQ(seen[1], ">HOLD:Waiting for hold release\r\n");
    EXPECT_EQ(seen[2], "SUCCESS: hold=1\r\n");
    EXPECT_EQ(seen[3], ">HOLD:Waiting for hold release\r\n");
    EXPECT_EQ(seen[4], "SUCCESS: hold release succeeded\r\n");
    EXPECT_EQ(siginfo_static.signal_received, 0);
    // The notice and the ignore flag belong to the wait. Left behind, they would greet the next
    // client with a hold that is over or make it impossible to restart the running instance.
    EXPECT_EQ(man->persist.special_state_msg, nullptr);
    EXPECT_FALSE(man->settings.mansig & MGMT_SIG_IGNORE_RESTART);
    EXPECT_FALSE(management_would_hold(man));
    management_clear_callback(man);  // an ended instance forgets the release
    EXPECT_TRUE(management_would_hold(man));
}

TEST_F(ManageTest, SignalEndsTheHold)
{
    open_unix(MGMT_HOLD);
    std::vector<std::string> seen;
    std::thread client([&] {
        Client c;
        c.fd = connect_unix();
        seen.push_back(c.line());
        seen.push_back(c.line());
        c.send_text("signal SIGTERM\n");
        seen.push_back(c.line());
    });
    // Returns true here too, just as after a release. Only the signal record tells the caller that
    // it should stop and not go on.
    EXPECT_TRUE(management_hold(man));
    client.join();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], ">HOLD:Waiting for hold release\r\n");
    EXPECT_EQ(seen[2], "SUCCESS: signal SIGTERM thrown\r\n");
    EXPECT_EQ(siginfo_static.signal_received, SIGTERM);
}

TEST_F(ManageTest, CredentialQueryTakesUsernameAndPassword)
{
    open_unix(MGMT_QUERY_PASSWORDS);
    set_debug_level(4, 0);  // the command debug lines enter the log history
    std::vector<std::string> seen;
    std::thread client([&] {
        Client c;
        c.fd = connect_unix();
        seen.push_back(c.line());
        seen.push_back(c.line());
        c.send_text("username Auth alice-in-chains\n");
        seen.push_back(c.line());
        // An answer for another type is refused and the query goes on waiting for the right one;
        // the username already given is kept.
        c.send_text("password Other x\n");
        seen.push_back(c.line());
        // The quotes make one parameter of two words, and the password arrives without them.
        c.send_text("password Auth \"pass word\"\n");
        seen.push_back(c.line());
    });
    struct user_pass up{};
    // Set beforehand to show that the answer fills in the credentials without resetting the
    // caller's caching choice.
    up.nocache = true;
    EXPECT_TRUE(management_query_user_pass(man, &up, "Auth", 0));
    client.join();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], kGreeting);
    EXPECT_EQ(seen[1], ">PASSWORD:Need 'Auth' username/password\r\n");
    EXPECT_EQ(seen[2], "SUCCESS: 'Auth' username entered, but not yet verified\r\n");
    EXPECT_EQ(seen[3], "ERROR: password of type 'Other' entered, but we need one of type 'Auth'\r\n");
    EXPECT_EQ(seen[4], "SUCCESS: 'Auth' password entered, but not yet verified\r\n");
    EXPECT_TRUE(up.defined);
    EXPECT_TRUE(up.nocache);
    EXPECT_STREQ(up.username, "alice-in-chains");
    EXPECT_STREQ(up.password, "pass word");
    // The answers are not kept in the object, the log or its history.
    EXPECT_EQ(man->connection.up_query.password[0], 0);
    EXPECT_FALSE(log_history_has("alice-in-chains"));
    EXPECT_FALSE(log_history_has("pass word"));
    EXPECT_TRUE(log_history_has("MANAGEMENT: CMD 'password [...]'"));
    EXPECT_TRUE(log_history_has("MANAGEMENT: CMD 'username [...]'"));
}

// The debug echo of a command line hides credentials however the line is
// spaced, quoted or broken (a TAB is dropped on input, joining the words).
TEST_F(ManageTest, DebugEchoHidesCredentialsHoweverSpaced)
{
    open_unix();
    Client c;
    attach(c);
    set_debug_level(4, 0);
    // The shown column is the only word of the line that may appear in the log. In the tab row the
    // input becomes "passwordAuthsec-3", which is no longer a known command but still holds a
    // secret, and another row has a quote that is never closed; both must be hidden all the same.
    const struct {
        const char *line;
        const char *shown;
    } cases[] = {
        {" username Auth sec-1", "username"},
        {"   password   Auth   sec-2", "password"},
        {"password\tAuth\tsec-3", "password"},
        {"\"needstr\" token sec-4", "needstr"},
        {"'username' Auth sec-5", "username"},
        {"password Auth \"sec-6", "password"},
        {"  needstr token sec-7", "needstr"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.line);
        command(c, tc.line);
        EXPECT_FALSE(c.line().empty());  // the answer, whatever it is
        // Every secret starts with "sec-", so this one search covers the current row and all rows
        // before it.
        EXPECT_FALSE(log_history_has("sec-"));
        EXPECT_TRUE(log_history_has((std::string("MANAGEMENT: CMD '") + tc.shown + " [...]'").c_str()));
    }
    // A harmless command is logged in full. This shows that the debug echo is active, without
    // which the searches above would find nothing for the wrong reason.
    command(c, "pid");
    EXPECT_TRUE(log_history_has("MANAGEMENT: CMD 'pid'"));
}

TEST_F(ManageTest, PasswordOnlyQueryAcceptsEmptyPassword)
{
    open_unix(MGMT_QUERY_PASSWORDS);
    std::vector<std::string> seen;
    std::thread client([&] {
        Client c;
        c.fd = connect_unix();
        seen.push_back(c.line());
        seen.push_back(c.line());
        // This query asks for a password alone. The username is refused as not needed, and the
        // query goes on waiting for the password.
        c.send_text("username Private-Key x\n");
        seen.push_back(c.line());
        c.send_text("password Private-Key \"\"\n");
        seen.push_back(c.line());
    });
    struct user_pass up{};
    EXPECT_TRUE(management_query_user_pass(man, &up, "Private-Key", UP_PASSWORD_ONLY));
    client.join();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], ">PASSWORD:Need 'Private-Key' password\r\n");
    EXPECT_EQ(seen[2], "ERROR: no username is currently needed at this time\r\n");
    EXPECT_EQ(seen[3], "SUCCESS: 'Private-Key' password entered, but not yet verified\r\n");
    EXPECT_TRUE(up.defined);
    EXPECT_STREQ(up.password, "");
}

TEST_F(ManageTest, NeedOkQueryCarriesTheMessageCut)
{
    open_unix(MGMT_QUERY_PASSWORDS);
    std::vector<std::string> seen;
    std::thread client([&] {
        Client c;
        c.fd = connect_unix();
        seen.push_back(c.line());
        seen.push_back(c.line());
        c.send_text("needok token ok\n");
        seen.push_back(c.line());
    });
    struct user_pass up{};
    std::string text(200, 'm');
    // For a confirmation query the username field carries the message to show, so it is filled
    // before the call and the answer comes back in the password field.
    strncpynt(up.username, text.c_str(), sizeof(up.username));
    EXPECT_TRUE(management_query_user_pass(man, &up, "token", UP_NEED_OK));
    client.join();
    ASSERT_EQ(seen.size(), 3u);
    const std::string head = ">NEED-OK:Need 'token' confirmation MSG:";
    // The notice is limited to 127 characters before its CR LF. The head takes 39 of them, so 88
    // of the 200 letters remain.
    EXPECT_EQ(seen[1], head + std::string(127 - head.size(), 'm') + "\r\n");
    EXPECT_EQ(seen[2], "SUCCESS: 'token' needok-confirmation entered, but not yet verified\r\n");
    EXPECT_STREQ(up.password, "ok");
}

TEST_F(ManageTest, AuthFailureAndProxyNotices)
{
    open_unix();
    Client c;
    attach(c);
    management_auth_failure(man, "Auth", "previous auth credentials failed");
    EXPECT_EQ(c.line(), ">PASSWORD:Verification Failed: 'Auth' ['previous auth credentials failed']\r\n");
    // Without a reason the bracketed part is left out altogether. The proxy notice below treats
    // its missing address the same way and drops the comma too.
    management_auth_failure(man, "Private Key", nullptr);
    EXPECT_EQ(c.line(), ">PASSWORD:Verification Failed: 'Private Key'\r\n");
    management_http_proxy_fallback_notify(man, "NEED_LATER", "10.0.0.1");
    EXPECT_EQ(c.line(), ">PROXY:NEED_LATER,10.0.0.1\r\n");
    management_http_proxy_fallback_notify(man, "NEED_NOW", nullptr);
    EXPECT_EQ(c.line(), ">PROXY:NEED_NOW\r\n");
}

TEST_F(ManageTest, TimedPauseWithoutClientReturns)
{
    open_unix();
    // Set before the pause to show that a timed wait works with standalone mode disabled and
    // leaves the flag as it was.
    man->persist.standalone_disabled = true;
    management_event_loop_n_seconds(man, 1);
    EXPECT_TRUE(man->persist.standalone_disabled);
    EXPECT_EQ(siginfo_static.signal_received, 0);
}

// ---------------------------------------------------------------- server clients

struct FakeServer {
    int n = 2;
    bool auth_called = false;
    bool last_auth = false;
    // -1 means that the callback was given no list, as opposed to a list with no lines.
    int cc_lines = -1;
    std::string reason;
    // Two of the four lines are malformed, one with a space in its name and one with no name at
    // all. Only IV_VER and IV_PLAT may reach the client below.
    std::string peer_info = "IV_VER=2.1\nIV bad=1\nIV_PLAT=linux\n=x\n";
};

TEST_F(ManageTest, ClientNoticesAndDeferredAuth)
{
    open_unix(MGMT_SERVER_MODE | MGMT_CLIENT_AUTH);
    EXPECT_TRUE(management_enable_def_auth(man));
    static FakeServer fs;
    fs = FakeServer{};
    struct management_callback cb{};
    cb.arg = &fs;
    cb.flags = MGMT_CB_SERVER;
    cb.n_clients = [](void *arg) { return ((FakeServer *)arg)->n; };
    cb.get_peer_info = [](void *arg, unsigned long) { return (char *)((FakeServer *)arg)->peer_info.c_str(); };
    // Accepts only client 7 with key 1, so a single table yields both the success and the failure
    // reply. The list of configuration lines is handed over to the callback, which has to free it.
    cb.client_auth = [](void *arg, unsigned long cid, unsigned int kid, bool auth, const char *reason, const char *,
                        struct buffer_list *cc) {
        FakeServer *f = (FakeServer *)arg;
        f->auth_called = true;
        f->last_auth = auth;
        f->reason = reason ? reason : "";
        f->cc_lines = cc ? cc->size : -1;
        if (cc)
            buffer_list_free(cc);
        return cid == 7 && kid == 1;
    };
    Client c;
    // The client attaches before the table is installed, so the greeting is still written within
    // the accept.
    attach(c);
    management_set_callback(man, &cb);
    // With a callback table installed the output waits for the event loop.
    auto flush = [&] {
        // Serves writes until nothing is queued and does nothing if the state is not WRITING. That
        // makes it usable before a check for silence as well.
        while (man->connection.state == MGMT_CONN_WRITING)
            ASSERT_TRUE(serve_once(man));
    };

    struct gc_arena gc = gc_new();
    struct env_set *es = env_set_create(&gc);
    env_set_add(es, "common_name=alice");
    env_set_add(es, "untrusted_ip=10.0.0.9");
    struct man_def_auth_context mdac{};
    mdac.cid = 7;
    // The notice starts with the client and key ids. The number of clients, the valid peer-info
    // lines and the variables of the set follow, each on an ENV line of its own, up to ENV,END.
    management_notify_client_needing_auth(man, 1, &mdac, es);
    flush();
    EXPECT_EQ(c.line(), ">CLIENT:CONNECT,7,1\r\n");
    EXPECT_EQ(c.line(), ">CLIENT:ENV,n_clients=2\r\n");
    EXPECT_EQ(c.line(), ">CLIENT:ENV,IV_VER=2.1\r\n");
    EXPECT_EQ(c.line(), ">CLIENT:ENV,IV_PLAT=linux\r\n");
    // The set's own order: the variable set last comes first.
    EXPECT_EQ(c.line(), ">CLIENT:ENV,untrusted_ip=10.0.0.9\r\n");
    EXPECT_EQ(c.line(), ">CLIENT:ENV,common_name=alice\r\n");
    EXPECT_EQ(c.line(), ">CLIENT:ENV,END\r\n");
    EXPECT_TRUE(mdac.flags & CLIENT_NOTE_ANNOUNCED);

    // The lines after the command are collected until END and passed to the callback as one list.
    // END itself is not part of it, which gives two lines.
    c.send_text("client-auth 7 1\nifconfig-push 10.8.0.5 255.255.255.0\npush \"route 10.1.0.0\"\nEND\n");
    ASSERT_TRUE(serve_once(man));
    flush();
    EXPECT_EQ(c.line(), "SUCCESS: client-auth command succeeded\r\n");
    EXPECT_TRUE(fs.auth_called);
    EXPECT_TRUE(fs.last_auth);
    EXPECT_EQ(fs.cc_lines, 2);

    // Key 2 is not the one the callback accepts, so the reply is an error although the command was
    // parsed and passed on. The recorded reason shows that the quoted words arrived as one
    // parameter.
    c.send_text("client-deny 7 2 \"bad cert\"\n");
    ASSERT_TRUE(serve_once(man));
    flush();
    EXPECT_EQ(c.line(), "ERROR: client-deny command failed\r\n");
    EXPECT_FALSE(fs.last_auth);
    EXPECT_EQ(fs.reason, "bad cert");

    c.send_text("env-filter 1\n");
    ASSERT_TRUE(serve_once(man));
    flush();
    EXPECT_EQ(c.line(), "SUCCESS: env_filter_level=1\r\n");
    // At filter level 1 common_name is dropped and untrusted_ip still passes. This notice carries
    // neither the number of clients nor the peer info.
    management_connection_established(man, &mdac, es);
    flush();
    EXPECT_EQ(c.line(), ">CLIENT:ESTABLISHED,7\r\n");
    EXPECT_EQ(c.line(), ">CLIENT:ENV,untrusted_ip=10.0.0.9\r\n");
    EXPECT_EQ(c.line(), ">CLIENT:ENV,END\r\n");

    // The same context was announced before, so the notice now reads REAUTH and not CONNECT. At
    // this filter level n_clients is gone, while the peer-info lines are still sent; the null set
    // adds no variables.
    management_notify_client_needing_auth(man, 2, &mdac, nullptr);
    flush();
    EXPECT_EQ(c.line(), ">CLIENT:REAUTH,7,2\r\n");
    EXPECT_EQ(c.line(), ">CLIENT:ENV,IV_VER=2.1\r\n");
    EXPECT_EQ(c.line(), ">CLIENT:ENV,IV_PLAT=linux\r\n");
    EXPECT_EQ(c.line(), ">CLIENT:ENV,END\r\n");

    // The last argument becomes the final field, 1 for a primary address in this call.
    management_learn_addr(man, &mdac, "10.8.0.5", true);
    flush();
    EXPECT_EQ(c.line(), ">CLIENT:ADDRESS,7,10.8.0.5,1\r\n");
    management_notify_client_close(man, &mdac, nullptr);
    flush();
    EXPECT_EQ(c.line(), ">CLIENT:DISCONNECT,7\r\n");
    EXPECT_EQ(c.line(), ">CLIENT:ENV,END\r\n");
    // After the disconnect notice the context is finished: neither a second close nor a new
    // address for it may produce output.
    management_notify_client_close(man, &mdac, nullptr);
    management_learn_addr(man, &mdac, "10.8.0.6", false);
    flush();
    EXPECT_TRUE(c.quiet());
    gc_free(&gc);
    management_clear_callback(man);
}

TEST(ManagePeerInfo, LineCheckAndFilter)
{
    // Names may hold letters, digits and underscores, and the first "=" ends the name, so
    // "A_b9=x=y z" is valid with "x=y z" as its value. The value may be missing but must not
    // contain a control byte; a line without a name or without "=" is refused.
    const struct {
        const char *line;
        bool ok;
    } cases[] = {
        {"IV_VER=2.1", true}, {"IV_X=", true},     {"A_b9=x=y z", true}, {"IV VER=1", false},
        {"IV.VER=1", false},  {"=value", false},   {"", false},          {"NOEQUALS", false},
        {"IV=\x01", false},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(validate_peer_info_line(tc.line), tc.ok) << tc.line;
    // Level 0 lets every variable through. Level 1 keeps only selected names, among them
    // bytes_received but not n_clients.
    EXPECT_TRUE(env_filter_match("anything=1", 0));
    EXPECT_FALSE(env_filter_match("anything=1", 1));
    EXPECT_TRUE(env_filter_match("bytes_received=5", 1));
    EXPECT_FALSE(env_filter_match("n_clients=2", 1));
}

TEST(ManageNull, CallsTolerateNoObject)
{
    struct user_pass up{};
    // Callers do not test for a missing management object, so every call here must cope with null.
    // Those without a result pass by returning at all; the others must answer false, which a
    // caller takes as "no interface" and goes on.
    management_set_state(nullptr, MGMT_STATE_WAIT, nullptr, 0, 0);
    EXPECT_FALSE(management_query_user_pass_enabled(nullptr));
    EXPECT_FALSE(management_query_user_pass(nullptr, &up, "Auth", 0));
    management_auth_failure(nullptr, "Auth", nullptr);
    EXPECT_FALSE(management_enable_def_auth(nullptr));
    EXPECT_FALSE(management_enable_pf(nullptr));
    management_notify_client_needing_auth(nullptr, 0, nullptr, nullptr);
    virtual_output_callback_func(nullptr, LOGF_INFO, "x");
    management_io(nullptr);
    management_bytes_in(nullptr, 1);
    EXPECT_FALSE(management_hold(nullptr));
    EXPECT_FALSE(management_connected(nullptr));
    management_close(nullptr);
    management_event_loop_n_seconds(nullptr, 0);
}

}  // namespace
