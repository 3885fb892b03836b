// The management interface of a running daemon: a client on a TCP or unix
// socket reads the greeting, the state history and the echo history, stops
// the daemon, releases a start-up hold, outlives a client that hangs up while
// its replies are written, and receives byte counts while traffic crosses a
// tunnel between two namespaces. A TCP server out of descriptors neither
// spins nor floods its log over a waiting management connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "e2e/netns.h"
#include "e2e/server_net.h"
#include "e2e/test_daemon_util.h"

namespace {

const char kInit[] = "Initialization Sequence Completed";
// The peer-less tunnel's last set-up line.
const char kSetUpDone[] = "UDPv4 link remote: 127.0.0.1:9";

// A free loopback port: bound once, released, then given to the daemon.
int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)&sa, sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// One management client connection, line oriented.
struct MgmtClient {
    int fd = -1;
    std::string pending;  // received, not yet taken as lines

    ~MgmtClient()
    {
        if (fd >= 0)
            close(fd);
    }

    // The daemon may still be starting: retries until timeout_ms.
    bool connect_tcp(int port, int timeout_ms = 10000)
    {
        return retry(timeout_ms, [&] {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in sa {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons((uint16_t)port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
        });
    }

    bool connect_unix(const std::string &path, int timeout_ms = 10000)
    {
        return retry(timeout_ms, [&] {
            fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un sa {};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
            return connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
        });
    }

    template <class F> bool retry(int timeout_ms, F attempt)
    {
        for (int waited = 0; waited <= timeout_ms; waited += 50) {
            if (attempt())
                return true;
            close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool send(const std::string &line)
    {
        const std::string s = line + "\n";
        return write(fd, s.data(), s.size()) == (ssize_t)s.size();
    }

    // Reads lines until one contains needle; all lines read so far, up to
    // and including it, are appended to *seen. False on timeout or EOF.
    bool read_until(const std::string &needle, std::string *seen = nullptr, int timeout_ms = 10000)
    {
        std::string all;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                all += line;
                if (line.find(needle) != std::string::npos) {
                    if (seen)
                        *seen += all;
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            struct pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                break;
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            pending.append(buf, (size_t)n);
        }
        if (seen)
            *seen += all + pending;
        return false;
    }
};

struct ManagementTest : ::testing::Test {
    daemon_test::TempDir dir;
    std::string key;
    void SetUp() override
    {
        key = dir.file("key");
        ASSERT_TRUE(daemon_test::make_key(key));
    }
    // A tunnel without a peer that answers: enough for the interface.
    std::vector<std::string> args(const std::vector<std::string> &extra) const
    {
        std::vector<std::string> v = {"--dev", "null", "--verb", "3", "--secret", key,
                                      "--nobind", "--remote", "127.0.0.1", "--rport", "9"};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    }
};

} // namespace

// Greeting, the state history, the echo history kept across
// a SIGHUP given over the interface (the client stays connected), and an
// orderly exit through "signal SIGTERM".
TEST_F(ManagementTest, TcpClientStateEchoAndSignal)
{
    const int port = free_port();
    const std::string conf = dir.file("conf");
    dir.write("conf", "echo hello from the config\n");
    daemon_test::Daemon d;
    ASSERT_TRUE(d.start(args({"--config", conf, "--management", "127.0.0.1", std::to_string(port)}),
                        dir.file("log")));
    MgmtClient m;
    ASSERT_TRUE(m.connect_tcp(port)) << d.text();
    std::string seen;
    ASSERT_TRUE(m.read_until(">INFO:", &seen)) << seen;
    ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();

    seen.clear();
    ASSERT_TRUE(m.send("state all"));
    ASSERT_TRUE(m.read_until("END", &seen)) << seen;
    EXPECT_NE(seen.find(",CONNECTING,"), std::string::npos) << seen;

    // "status" reaches the instance through its callback: the statistics block.
    seen.clear();
    ASSERT_TRUE(m.send("status"));
    ASSERT_TRUE(m.read_until("END", &seen)) << seen;
    EXPECT_NE(seen.find("TCP/UDP read bytes,0"), std::string::npos) << seen;

    // The first configuration read comes before the interface opens; the
    // re-read after SIGHUP records the echo line.
    d.settle();
    seen.clear();
    ASSERT_TRUE(m.send("signal SIGHUP"));
    ASSERT_TRUE(m.read_until("SUCCESS: signal SIGHUP thrown", &seen)) << seen;
    ASSERT_TRUE(d.wait_log(kSetUpDone, 2)) << d.text();
    seen.clear();
    ASSERT_TRUE(m.send("echo all"));
    ASSERT_TRUE(m.read_until("END", &seen)) << seen;
    EXPECT_NE(seen.find("hello from the config"), std::string::npos) << seen;

    d.settle();
    seen.clear();
    ASSERT_TRUE(m.send("signal SIGTERM"));
    ASSERT_TRUE(m.read_until("SUCCESS: signal SIGTERM thrown", &seen)) << seen;
    ASSERT_TRUE(d.wait_exit()) << d.text();
    EXPECT_EQ(d.status, 0) << d.text();
    EXPECT_NE(d.text().find("SIGTERM[hard,] received, process exiting"), std::string::npos) << d.text();
}

// With --management-hold the daemon opens the interface and waits; the
// tunnel starts only after "hold release".
TEST_F(ManagementTest, HoldWaitsForRelease)
{
    const std::string sock = dir.file("mgmt.sock");
    daemon_test::Daemon d;
    ASSERT_TRUE(d.start(args({"--management", sock, "unix", "--management-hold"}), dir.file("log")));
    MgmtClient m;
    ASSERT_TRUE(m.connect_unix(sock)) << d.text();
    std::string seen;
    ASSERT_TRUE(m.read_until(">HOLD:", &seen)) << seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(daemon_test::count_of(d.text(), kSetUpDone), 0) << d.text();
    EXPECT_TRUE(d.running());

    ASSERT_TRUE(m.send("hold release"));
    ASSERT_TRUE(m.read_until("SUCCESS: hold release succeeded", &seen)) << seen;
    ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();

    d.settle();
    ASSERT_TRUE(m.send("signal SIGTERM"));
    ASSERT_TRUE(d.wait_exit()) << d.text();
    EXPECT_EQ(d.status, 0) << d.text();
}

// A signal from the interface during the start-up hold ends the process
// with status 0, before any tunnel is built.
TEST_F(ManagementTest, SignalDuringHoldExits)
{
    const int port = free_port();
    daemon_test::Daemon d;
    ASSERT_TRUE(d.start(args({"--management", "127.0.0.1", std::to_string(port), "--management-hold"}),
                        dir.file("log")));
    MgmtClient m;
    ASSERT_TRUE(m.connect_tcp(port)) << d.text();
    std::string seen;
    ASSERT_TRUE(m.read_until(">HOLD:", &seen)) << seen;
    ASSERT_TRUE(m.send("signal SIGTERM"));
    ASSERT_TRUE(d.wait_exit()) << d.text();
    EXPECT_EQ(d.status, 0) << d.text();
    EXPECT_NE(d.text().find("Signal received from management interface, exiting"), std::string::npos)
        << d.text();
    EXPECT_EQ(daemon_test::count_of(d.text(), kSetUpDone), 0) << d.text();
}

// "bytecount 1" while pings cross a real tunnel: the counts arrive and grow.
// The unix socket reaches into the namespace from the test process.
TEST(ManagementTunnel, BytecountWhileTraffic)
{
    E2E_REQUIRE();
    e2e::NetnsPair net;
    ASSERT_TRUE(net.ok);
    const std::string key = net.genkey();
    const std::string sock = net.path("mgmt.sock");
    auto args = [&](bool is_a) {
        std::vector<std::string> v = {"--dev", "tun", "--verb", "3", "--secret", key, is_a ? "0" : "1",
                                      "--ifconfig", is_a ? "10.203.0.1" : "10.203.0.2",
                                      is_a ? "10.203.0.2" : "10.203.0.1", "--proto", "udp",
                                      "--remote", is_a ? net.addr_b : net.addr_a};
        if (is_a)
            v.insert(v.end(), {"--management", sock, "unix"});
        return v;
    };
    e2e::Daemon &a = net.start(net.a, args(true), "a.log");
    e2e::Daemon &b = net.start(net.b, args(false), "b.log");
    ASSERT_TRUE(a.wait_for(kInit) && b.wait_for(kInit)) << a.log() << b.log();

    MgmtClient m;
    ASSERT_TRUE(m.connect_unix(sock)) << a.log();
    std::string seen;
    ASSERT_TRUE(m.read_until(">INFO:", &seen)) << seen;
    // The tunnel is up: the history ends in CONNECTED with the local address.
    ASSERT_TRUE(m.send("state"));
    ASSERT_TRUE(m.read_until("END", &seen)) << seen;
    EXPECT_NE(seen.find(",CONNECTED,SUCCESS,10.203.0.1,"), std::string::npos) << seen;
    ASSERT_TRUE(m.send("bytecount 1"));
    ASSERT_TRUE(m.read_until("SUCCESS: bytecount interval changed", &seen)) << seen;
    EXPECT_EQ(net.run(net.a, "ping -c 3 -i 0.3 -W 2 10.203.0.2 >/dev/null"), 0) << a.log();

    seen.clear();
    ASSERT_TRUE(m.read_until(">BYTECOUNT:", &seen, 5000)) << seen;
    // Both directions carried the pings: a line with non-zero counts.
    bool both = false;
    for (int i = 0; i < 4 && !both; ++i) {
        unsigned long long in = 0, out = 0;
        const size_t pos = seen.rfind(">BYTECOUNT:");
        if (pos != std::string::npos && sscanf(seen.c_str() + pos, ">BYTECOUNT:%llu,%llu", &in, &out) == 2)
            both = in > 0 && out > 0;
        if (!both)
            m.read_until(">BYTECOUNT:", &seen, 3000);
    }
    EXPECT_TRUE(both) << seen;
    a.stop();
    b.stop();
}

// A fallback proxy profile asks the client at once and waits for its answer;
// a refusal moves the walk on, and the next cycle announces the fallback again.
TEST_F(ManagementTest, ProxyFallbackAsksTheClient)
{
    const std::string sock = dir.file("mgmt.sock");
    daemon_test::Daemon d;
    ASSERT_TRUE(d.start({"--dev", "null", "--verb", "3", "--secret", key, "--proto", "tcp-client", "--remote",
                         "127.0.0.1", "9", "--connect-retry", "1", "--http-proxy-fallback", "--management", sock,
                         "unix"},
                        dir.file("log")));
    MgmtClient m;
    ASSERT_TRUE(m.connect_unix(sock)) << d.text();
    std::string seen;
    ASSERT_TRUE(m.read_until(">PROXY:NEED_NOW", &seen)) << seen << d.text();
    // Still waiting: no second connection attempt without an answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(daemon_test::count_of(d.text(), "Attempting to establish TCP connection"), 1) << d.text();
    ASSERT_TRUE(m.send("http-proxy-fallback-disable"));
    ASSERT_TRUE(m.read_until(">PROXY:NEED_LATER,127.0.0.1", &seen)) << seen << d.text();
    ASSERT_TRUE(m.send("signal SIGTERM"));
    ASSERT_TRUE(d.wait_exit()) << d.text();
    EXPECT_EQ(d.status, 0) << d.text();
}

// A configuration re-read that drops --management closes the interface: the
// client is let go and the daemon runs on without it.
TEST_F(ManagementTest, ReReadWithoutManagementClosesIt)
{
    const int port = free_port();
    const std::string conf = dir.file("conf");
    const std::string base = "dev null\nverb 3\nsecret " + key + "\nnobind\nremote 127.0.0.1\nrport 9\n";
    dir.write("conf", base + "management 127.0.0.1 " + std::to_string(port) + "\n");
    daemon_test::Daemon d;
    ASSERT_TRUE(d.start({"--config", conf}, dir.file("log")));
    MgmtClient m;
    ASSERT_TRUE(m.connect_tcp(port)) << d.text();
    std::string seen;
    ASSERT_TRUE(m.read_until(">INFO:", &seen)) << seen;
    ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();
    d.settle();

    dir.write("conf", base);
    ASSERT_TRUE(d.signal(SIGHUP));
    ASSERT_TRUE(d.wait_log(kSetUpDone, 2)) << d.text();
    // The connection ends: a read sees the end of the stream.
    EXPECT_FALSE(m.read_until("never sent", &seen, 3000)) << seen;
    MgmtClient again;
    EXPECT_FALSE(again.connect_tcp(port, 300));
    EXPECT_TRUE(d.running());
    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(d.wait_exit()) << d.text();
    EXPECT_EQ(d.status, 0) << d.text();
}

// A client that turned the real-time log on and hangs up while its replies are
// written during the start-up hold: the failed write ends the connection, the
// daemon keeps waiting and serves the next client.
TEST_F(ManagementTest, HangUpWithRealtimeLogDuringHold)
{
    const int port = free_port();
    daemon_test::Daemon d;
    ASSERT_TRUE(d.start(args({"--management", "127.0.0.1", std::to_string(port), "--management-hold"}),
                        dir.file("log")));
    for (int i = 0; i < 3; ++i) {
        MgmtClient m;
        ASSERT_TRUE(m.connect_tcp(port)) << d.text();
        std::string seen;
        ASSERT_TRUE(m.read_until(">HOLD:", &seen)) << seen;
        ASSERT_TRUE(m.send("log on\npid\ntest 20"));
        close(m.fd);
        m.fd = -1;
        ASSERT_TRUE(daemon_test::eventually([&] {
            return !d.running() || daemon_test::count_of(d.text(), "MANAGEMENT: Client disconnected") > i;
        })) << d.text();
        ASSERT_TRUE(d.running()) << "ended by signal or with status " << d.status << "\n" << d.text();
    }
    // At least one reply met the closed socket (or the reset that followed it).
    EXPECT_NE(d.text().find("MANAGEMENT: TCP "), std::string::npos) << d.text();
    MgmtClient m;
    ASSERT_TRUE(m.connect_tcp(port)) << d.text();
    std::string seen;
    ASSERT_TRUE(m.read_until(">HOLD:", &seen)) << seen;
    ASSERT_TRUE(m.send("signal SIGTERM"));
    ASSERT_TRUE(d.wait_exit()) << d.text();
    EXPECT_EQ(d.status, 0) << d.text();
}

// What a piped client sends ("status", then "quit", in one write) to a running
// tunnel: the report arrives whole before the connection closes.
TEST_F(ManagementTest, PipedStatusAndQuit)
{
    const int port = free_port();
    daemon_test::Daemon d;
    ASSERT_TRUE(d.start(args({"--management", "127.0.0.1", std::to_string(port)}), dir.file("log")));
    ASSERT_TRUE(d.wait_log(kSetUpDone)) << d.text();
    MgmtClient m;
    ASSERT_TRUE(m.connect_tcp(port)) << d.text();
    std::string seen;
    ASSERT_TRUE(m.read_until(">INFO:", &seen)) << seen;
    seen.clear();
    ASSERT_TRUE(m.send("status\nquit"));
    ASSERT_TRUE(m.read_until("END", &seen)) << seen;
    EXPECT_NE(seen.find("TCP/UDP read bytes,0"), std::string::npos) << seen;
    EXPECT_FALSE(m.read_until("never sent", &seen, 3000)) << seen;  // the end of the stream
    EXPECT_TRUE(d.running());
    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_TRUE(d.wait_exit()) << d.text();
}

namespace {

// CPU time a process has used so far, in clock ticks (user and system).
long cpu_ticks(pid_t pid)
{
    const std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close_paren + 1));
    std::string skip;
    for (int i = 3; i <= 13; ++i)  // state .. cmajflt
        fields >> skip;
    long utime = -1, stime = -1;
    fields >> utime >> stime;
    return utime + stime;
}

// The lowest descriptor number a process has free: with its limit there,
// the next descriptor it asks for fails.
int lowest_free_descriptor(pid_t pid)
{
    std::set<int> open;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stoi(e.path().filename().string()));
    int fd = 0;
    while (open.count(fd))
        ++fd;
    return fd;
}

size_t line_count(const std::string &text) { return (size_t)std::count(text.begin(), text.end(), '\n'); }

std::string tail(const std::string &text, size_t n = 3000)
{
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The descriptor number of the management listener in the server, as ss
// reports it; -1 when not found.
int management_listener_descriptor(const server_e2e::ServerNet &net, const std::string &path)
{
    std::string out;
    net.run(net.server, path.empty() ? "ss -Hltnp sport = :7505" : "ss -Hxlp src " + path, &out);
    const size_t p = out.find("fd=");
    return p == std::string::npos ? -1 : atoi(out.c_str() + p + 3);
}

// Holds n idle connections to the tunnel port until the release file appears.
const char kHoldScript[] = "import os, socket, sys, time\n"
                           "held = []\n"
                           "for i in range(int(sys.argv[2])):\n"
                           "    c = socket.socket()\n"
                           "    c.settimeout(0.05)\n"
                           "    try:\n"
                           "        c.connect((sys.argv[1], 1194))\n"
                           "    except OSError:\n"
                           "        pass\n"
                           "    held.append(c)\n"
                           "open(sys.argv[3] + '.held', 'w').close()\n"
                           "end = time.time() + 60\n"
                           "while not os.path.exists(sys.argv[3]) and time.time() < end:\n"
                           "    time.sleep(0.1)\n";

// Connects to the management socket (a path, or host:port), says so in a
// file, then waits for the greeting, asks "version" and writes what came.
const char kMgmtScript[] = "import socket, sys\n"
                           "where, out = sys.argv[1], sys.argv[2]\n"
                           "if where.startswith('/'):\n"
                           "    s = socket.socket(socket.AF_UNIX)\n"
                           "    s.connect(where)\n"
                           "else:\n"
                           "    host, port = where.rsplit(':', 1)\n"
                           "    s = socket.create_connection((host, int(port)))\n"
                           "open(out + '.connected', 'w').close()\n"
                           "s.settimeout(30)\n"
                           "got = b''\n"
                           "def until(token):\n"
                           "    global got\n"
                           "    while token not in got:\n"
                           "        chunk = s.recv(4096)\n"
                           "        if not chunk:\n"
                           "            break\n"
                           "        got += chunk\n"
                           "until(b'>INFO:')\n"
                           "s.sendall(b'version\\n')\n"
                           "until(b'\\nEND')\n"
                           "open(out, 'wb').write(got)\n";

class ManagementAtTheDescriptorLimit : public ::testing::TestWithParam<std::string> {};

} // namespace

// A TCP server whose descriptor table idle connections have filled: one
// connection to the management port cannot be accepted and keeps the
// listener readable. The listener rests a second at a time instead of failing
// the accept again at once (little log, next to no CPU), and the waiting
// client is answered once descriptors are free again.
TEST_P(ManagementAtTheDescriptorLimit, ListenerRestsAndAnswersOnceDescriptorsAreFree)
{
    E2E_REQUIRE();
    server_e2e::ServerNet net(1);
    ASSERT_TRUE(net.ok);
    const bool unix_socket = GetParam() == "unix";
    const std::string where = unix_socket ? net.path("mgmt.sock") : "127.0.0.1:7505";
    const std::vector<std::string> mgmt = unix_socket ? std::vector<std::string>{"--management", where, "unix"}
                                                      : std::vector<std::string>{"--management", "127.0.0.1", "7505"};
    e2e::Daemon &srv = net.start_server("tcp", mgmt);
    ASSERT_TRUE(srv.wait_for(server_e2e::kInit)) << net.logs();
    const int listener = management_listener_descriptor(net, unix_socket ? where : "");
    ASSERT_GE(listener, 0);
    const std::string failed_accept = "accept(" + std::to_string(listener) + ") failed";
    const std::string pid = std::to_string(srv.pid());
    ASSERT_EQ(e2e::sh("prlimit --pid " + pid + " --nofile=40:40"), 0);

    // Idle connections take what room the server gives them; then the limit
    // comes down to its lowest free descriptor, whatever it keeps in reserve.
    net.write("hold.py", kHoldScript);
    const std::string release = net.path("release");
    net.run(net.clients[0], "python3 " + net.path("hold.py") + " 10.211.1.1 48 " + release + " >/dev/null 2>&1 &");
    ASSERT_TRUE(server_e2e::eventually([&] { return exists(release + ".held"); }, 15000)) << tail(srv.log());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::string full = std::to_string(lowest_free_descriptor(srv.pid()));
    // Only the soft limit comes down, so that it can go up again without the
    // privilege to raise a hard one.
    ASSERT_EQ(e2e::sh("prlimit --pid " + pid + " --nofile=" + full + ":40"), 0);

    net.write("mgmt.py", kMgmtScript);
    const std::string answer = net.path("answer");
    net.run(net.server, "python3 " + net.path("mgmt.py") + " " + where + " " + answer + " >/dev/null 2>&1 &");
    ASSERT_TRUE(server_e2e::eventually([&] { return exists(answer + ".connected"); }, 10000)) << tail(srv.log());

    const std::string before = srv.log();
    const size_t lines_before = line_count(before);
    const int failed_before = daemon_test::count_of(before, failed_accept);
    const long cpu_before = cpu_ticks(srv.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long cpu_used = cpu_ticks(srv.pid()) - cpu_before;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string during = srv.log();
    ASSERT_GE(cpu_before, 0);
    // One line a second from the resting listener; a spinning one writes
    // thousands (and the tunnel's resting listener adds its few).
    const int failed = daemon_test::count_of(during, failed_accept) - failed_before;
    EXPECT_GE(failed, 1) << tail(during);
    EXPECT_LE(failed, 8) << tail(during);
    EXPECT_LE(line_count(during) - lines_before, 200u) << tail(during);
    EXPECT_LT((double)cpu_used / (double)sysconf(_SC_CLK_TCK), 0.25 * seconds)
        << "the server spins over the waiting management connection\n" << tail(during);

    // Descriptors come free: the idle connections go, the limit is as before.
    net.write("release", "");
    ASSERT_EQ(e2e::sh("prlimit --pid " + pid + " --nofile=40:40"), 0);
    EXPECT_TRUE(server_e2e::eventually(
        [&] { return e2e::read_file(answer).find("Management Version: 1") != std::string::npos; }, 15000))
        << e2e::read_file(answer) << tail(srv.log());
    EXPECT_TRUE(srv.logged("MANAGEMENT: Client connected from")) << tail(srv.log());
}

INSTANTIATE_TEST_SUITE_P(Listener, ManagementAtTheDescriptorLimit, ::testing::Values("tcp", "unix"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });
