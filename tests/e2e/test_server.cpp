// The multi-client server end to end, over UDP and over TCP: a server
// namespace and one namespace per client, each client joined to the server by
// its own veth pair. Clients pull their addresses from the server's pool,
// reach the server and (with --client-to-client) each other, get per-client
// settings from --client-config-dir and a client-connect script, and are
// listed in the status file; the management interface kills a client by
// name, and a second session with the same certificate replaces the first.
#include <sys/resource.h>

#include <sstream>
#include <thread>

#include "e2e/netns.h"

using e2e::Daemon;

namespace {

const char kInit[] = "Initialization Sequence Completed";
const char kServerTun[] = "10.8.0.1";

// Certificates made once per run with the openssl command line: a CA, the
// server, and clients named alice, bob and carol. Removed when the run ends.
struct Pki {
    std::string dir;
    ~Pki()
    {
        if (!dir.empty())
            e2e::sh("rm -rf " + dir);
    }
};

const std::string &pki_dir()
{
    static Pki pki;
    if (!pki.dir.empty())
        return pki.dir;
    char tmpl[] = "/tmp/corvane_srv_pki_XXXXXX";
    pki.dir = mkdtemp(tmpl);
    const std::string script = R"SH(set -e
cd "$(dirname "$0")"
cat > ext.cnf <<'X'
[server]
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
[client]
basicConstraints=CA:FALSE
keyUsage=digitalSignature
extendedKeyUsage=clientAuth
X
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
ec ca
openssl req -x509 -new -key ca.key -subj "/O=Corvane Test/CN=Server Test CA" -days 3650 -out ca.crt
n=10
for who in server alice bob carol; do
  ec $who
  ext=client; [ $who = server ] && ext=server
  openssl req -new -key $who.key -subj "/O=Corvane Test/CN=$who" -out $who.csr
  openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -set_serial $n -days 3650 \
     -extfile ext.cnf -extensions $ext -out $who.crt
  n=$((n+1))
done
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem
)SH";
    {
        std::ofstream f(pki.dir + "/make.sh");
        f << script;
    }
    std::string out;
    if (e2e::sh("sh " + pki.dir + "/make.sh", &out) != 0)
        ADD_FAILURE() << "PKI: " << out;
    return pki.dir;
}

// The server namespace and up to four client namespaces; client i reaches
// the server at 10.211.<i>.1 from 10.211.<i>.2.
class ServerNet {
  public:
    explicit ServerNet(int n_clients)
    {
        static int counter = 0;
        const int n = ++counter;
        const std::string tag = std::to_string(getpid() % 100000) + "_" + std::to_string(n);
        server = "cvs" + tag + "s";
        char tmpl[] = "/tmp/corvane_srv_XXXXXX";
        dir = mkdtemp(tmpl);
        ok = e2e::sh("ip netns add " + server) == 0 && e2e::sh("ip -n " + server + " link set lo up") == 0;
        for (int i = 1; i <= n_clients && ok; ++i) {
            const std::string ns = "cvs" + tag + "c" + std::to_string(i);
            const std::string vs = "vs" + tag + std::to_string(i);
            const std::string vc = "vc" + tag + std::to_string(i);
            const std::string net = "10.211." + std::to_string(i);
            clients.push_back(ns);
            ok = e2e::sh("ip netns add " + ns) == 0 && e2e::sh("ip link add " + vs + " type veth peer name " + vc) == 0
                 && e2e::sh("ip link set " + vs + " netns " + server) == 0
                 && e2e::sh("ip link set " + vc + " netns " + ns) == 0
                 && e2e::sh("ip -n " + server + " addr add " + net + ".1/24 dev " + vs) == 0
                 && e2e::sh("ip -n " + ns + " addr add " + net + ".2/24 dev " + vc) == 0
                 && e2e::sh("ip -n " + server + " link set " + vs + " up") == 0
                 && e2e::sh("ip -n " + ns + " link set " + vc + " up") == 0
                 && e2e::sh("ip -n " + ns + " link set lo up") == 0;
        }
    }

    ~ServerNet()
    {
        daemons.clear();  // stopped before their namespaces go
        std::vector<std::string> all = clients;
        all.push_back(server);
        for (const auto &ns : all) {
            e2e::sh("ip netns pids " + ns + " | xargs -r kill -9");
            e2e::sh("ip netns del " + ns);
        }
        if (!::testing::Test::HasFailure())
            e2e::sh("rm -rf " + dir);
        else
            fprintf(stderr, "e2e: server logs kept in %s\n", dir.c_str());
    }
    ServerNet(const ServerNet &) = delete;
    ServerNet &operator=(const ServerNet &) = delete;

    std::string path(const std::string &name) const { return dir + "/" + name; }

    void write(const std::string &name, const std::string &text, mode_t mode = 0644) const
    {
        std::ofstream f(path(name), std::ios::trunc);
        f << text;
        f.close();
        chmod(path(name).c_str(), mode);
    }

    int run(const std::string &ns, const std::string &cmd, std::string *out = nullptr) const
    {
        return e2e::sh("ip netns exec " + ns + " sh -c '" + cmd + "'", out);
    }

    bool ping(const std::string &ns, const std::string &addr, int count = 2) const
    {
        return run(ns, "ping -c " + std::to_string(count) + " -i 0.3 -W 2 " + addr + " >/dev/null") == 0;
    }

    // The IPv4 address of the namespace's tun device, or empty.
    std::string tun_addr(const std::string &ns) const
    {
        std::string out;
        run(ns, "ip -4 -o addr show dev tun0", &out);
        const size_t p = out.find("inet ");
        if (p == std::string::npos)
            return "";
        const size_t b = p + 5;
        return out.substr(b, out.find_first_not_of("0123456789.", b) - b);
    }

    Daemon &start(const std::string &ns, const std::vector<std::string> &args, const std::string &logname)
    {
        daemons.push_back(std::make_unique<Daemon>(ns, args, path(logname)));
        return *daemons.back();
    }

    // The server over proto ("udp" or "tcp") with extra options.
    Daemon &start_server(const std::string &proto, const std::vector<std::string> &extra)
    {
        const std::string &pki = pki_dir();
        std::vector<std::string> v = {"--server", "10.8.0.0", "255.255.255.0", "--dev", "tun",
                                      "--proto", proto == "udp" ? "udp" : "tcp-server", "--port", "1194",
                                      "--ca", pki + "/ca.crt", "--cert", pki + "/server.crt",
                                      "--key", pki + "/server.key", "--dh", pki + "/dh.pem", "--verb", "4",
                                      "--status", path("status.txt"), "1", "--status-version", "2"};
        v.insert(v.end(), extra.begin(), extra.end());
        return start(server, v, "server.log");
    }

    // Client i (1-based) with the certificate of name.
    Daemon &start_client(int i, const std::string &proto, const std::string &name, const std::string &logname = "",
                         const std::vector<std::string> &extra = {})
    {
        const std::string &pki = pki_dir();
        std::vector<std::string> v = {"--client", "--dev", "tun", "--proto", proto == "udp" ? "udp" : "tcp-client",
                                      "--remote", "10.211." + std::to_string(i) + ".1", "--port", "1194",
                                      "--nobind", "--ca", pki + "/ca.crt", "--cert", pki + "/" + name + ".crt",
                                      "--key", pki + "/" + name + ".key", "--verb", "4"};
        v.insert(v.end(), extra.begin(), extra.end());
        return start(clients[(size_t)i - 1], v, logname.empty() ? name + ".log" : logname);
    }

    // One management command; the connection is closed only after the answer came.
    std::string manage(const std::string &cmd) const
    {
        std::string out;
        run(server, "(printf \"" + cmd + "\\n\"; sleep 1; printf \"quit\\n\") | socat -t 2 - TCP:127.0.0.1:7505", &out);
        return out;
    }

    std::string logs() const
    {
        std::string all;
        for (const auto &d : daemons)
            all += "\n----------------\n" + d->log();
        return all;
    }

    std::string server, dir;
    std::vector<std::string> clients;
    bool ok = false;
    std::vector<std::unique_ptr<Daemon>> daemons;
};

template <class F> bool eventually(F f, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return f();
}

// A version 2 status row "CLIENT_LIST,<cn>,<real ip>:<port>,<virtual>,...".
bool has_client_row(const std::string &status, const std::string &cn, const std::string &real_ip,
                    const std::string &vaddr)
{
    std::istringstream lines(status);
    const std::string head = "CLIENT_LIST," + cn + "," + real_ip + ":";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(head, 0) != 0)
            continue;
        const size_t port_end = line.find_first_not_of("0123456789", head.size());
        if (port_end > head.size() && line.compare(port_end, vaddr.size() + 2, "," + vaddr + ",") == 0)
            return true;
    }
    return false;
}

class Server : public ::testing::TestWithParam<std::string> {};

} // namespace

// Pool addresses, pings to the server and between clients, and the status file.
TEST_P(Server, ClientsGetPoolAddressesReachTheServerAndEachOther)
{
    E2E_REQUIRE();
    const std::string proto = GetParam();
    ServerNet net(3);
    ASSERT_TRUE(net.ok);
    Daemon &srv = net.start_server(proto, {"--client-to-client"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();

    Daemon &alice = net.start_client(1, proto, "alice");
    Daemon &bob = net.start_client(2, proto, "bob");
    Daemon &carol = net.start_client(3, proto, "carol");
    for (Daemon *d : {&alice, &bob, &carol})
        ASSERT_TRUE(d->wait_for(kInit, 20000)) << net.logs();

    const std::string a = net.tun_addr(net.clients[0]);
    const std::string b = net.tun_addr(net.clients[1]);
    const std::string c = net.tun_addr(net.clients[2]);
    // net30 slots of the pool 10.8.0.4 and up, one per client, all different.
    for (const std::string &addr : {a, b, c})
        EXPECT_TRUE(addr.rfind("10.8.0.", 0) == 0 && addr.size() > 7
                    && addr.find_first_not_of("0123456789", 7) == std::string::npos)
            << addr << net.logs();
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);

    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(net.ping(net.clients[i], kServerTun)) << "client " << i + 1 << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], b)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[2], a)) << net.logs();

    // Version 2 lists every client with its real and virtual address.
    EXPECT_TRUE(eventually(
        [&] {
            const std::string st = e2e::read_file(net.path("status.txt"));
            return has_client_row(st, "alice", "10.211.1.2", a) && has_client_row(st, "bob", "10.211.2.2", b)
                   && has_client_row(st, "carol", "10.211.3.2", c);
        },
        4000))
        << e2e::read_file(net.path("status.txt"));
    EXPECT_NE(e2e::read_file(net.path("status.txt")).find("HEADER,CLIENT_LIST,Common Name,Real Address,Virtual Address"),
              std::string::npos);
}

// Without --client-to-client a packet for another client goes to the
// server's own device, whose namespace does not forward it.
TEST_P(Server, WithoutClientToClientClientsCannotReachEachOther)
{
    E2E_REQUIRE();
    const std::string proto = GetParam();
    ServerNet net(2);
    ASSERT_TRUE(net.ok);
    Daemon &srv = net.start_server(proto, {});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    Daemon &alice = net.start_client(1, proto, "alice");
    Daemon &bob = net.start_client(2, proto, "bob");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    ASSERT_TRUE(bob.wait_for(kInit, 20000)) << net.logs();

    const std::string b = net.tun_addr(net.clients[1]);
    ASSERT_FALSE(b.empty()) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();
    // Send it into the tunnel all the same.
    ASSERT_EQ(net.run(net.clients[0], "ip route replace 10.8.0.0/24 dev tun0"), 0);
    EXPECT_FALSE(net.ping(net.clients[0], b, 2)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[1], kServerTun)) << net.logs();
}

// A client-config-dir file gives bob a fixed address and a subnet behind
// him; a client-connect script's dynamic file gives carol hers and a route.
TEST_P(Server, ConfigDirIrouteAndConnectScript)
{
    E2E_REQUIRE();
    const std::string proto = GetParam();
    ServerNet net(2);
    ASSERT_TRUE(net.ok);
    e2e::sh("mkdir -p " + net.path("ccd"));
    net.write("ccd/bob", "ifconfig-push 10.8.0.22 10.8.0.21\niroute 192.168.77.0 255.255.255.0\n");
    net.write("connect.sh",
              "#!/bin/sh\n"
              "echo \"connect $common_name $trusted_ip\" >> " + net.path("events.txt") + "\n"
              "if [ \"$common_name\" = carol ]; then\n"
              "  echo 'ifconfig-push 10.8.0.42 10.8.0.41' > \"$1\"\n"
              "  echo 'push \"route 10.77.0.0 255.255.255.0\"' >> \"$1\"\n"
              "fi\n",
              0755);
    Daemon &srv = net.start_server(proto, {"--client-config-dir", net.path("ccd"), "--route", "192.168.77.0",
                                           "255.255.255.0", "--script-security", "2", "--client-connect",
                                           net.path("connect.sh"), "--tmp-dir", net.dir});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();

    // The subnet behind bob.
    ASSERT_EQ(net.run(net.clients[0], "ip addr add 192.168.77.1/32 dev lo"), 0);
    Daemon &bob = net.start_client(1, proto, "bob");
    Daemon &carol = net.start_client(2, proto, "carol");
    ASSERT_TRUE(bob.wait_for(kInit, 20000)) << net.logs();
    ASSERT_TRUE(carol.wait_for(kInit, 20000)) << net.logs();

    EXPECT_EQ(net.tun_addr(net.clients[0]), "10.8.0.22") << net.logs();
    EXPECT_EQ(net.tun_addr(net.clients[1]), "10.8.0.42") << net.logs();
    std::string routes;
    net.run(net.clients[1], "ip -4 route show", &routes);
    EXPECT_NE(routes.find("10.77.0.0/24"), std::string::npos) << routes << net.logs();

    // The server reaches the subnet through bob, and bob's answers from it
    // pass the server's source check.
    EXPECT_TRUE(net.ping(net.server, "192.168.77.1")) << net.logs();
    EXPECT_FALSE(srv.logged("bad source address from client [192.168.77.1]")) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[1], kServerTun)) << net.logs();

    const std::string events = e2e::read_file(net.path("events.txt"));
    EXPECT_NE(events.find("connect bob 10.211.1.2"), std::string::npos) << events;
    EXPECT_NE(events.find("connect carol 10.211.2.2"), std::string::npos) << events;
}

// A few MB from one client to another through the server (client to client
// inside the server, encrypted again for the receiver) arrive whole.
TEST_P(Server, ClientToClientTransferArrivesWhole)
{
    E2E_REQUIRE();
    const std::string proto = GetParam();
    ServerNet net(2);
    ASSERT_TRUE(net.ok);
    Daemon &srv = net.start_server(proto, {"--client-to-client"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    Daemon &alice = net.start_client(1, proto, "alice");
    Daemon &bob = net.start_client(2, proto, "bob");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    ASSERT_TRUE(bob.wait_for(kInit, 20000)) << net.logs();
    const std::string b = net.tun_addr(net.clients[1]);
    ASSERT_FALSE(b.empty()) << net.logs();

    const std::string in = net.path("in.bin"), out = net.path("out.bin");
    ASSERT_EQ(e2e::sh("head -c 3000000 /dev/urandom > " + in), 0);
    std::thread listener(
        [&] { net.run(net.clients[1], "timeout 30 socat -u TCP-LISTEN:5001,reuseaddr OPEN:" + out + ",creat,trunc"); });
    const int rc =
        net.run(net.clients[0], "timeout 30 socat -u OPEN:" + in + " TCP:" + b + ":5001,retry=50,interval=0.1");
    listener.join();
    EXPECT_EQ(rc, 0) << net.logs();
    std::string h_in, h_out;
    e2e::sh("sha256sum < " + in, &h_in);
    e2e::sh("sha256sum < " + out, &h_out);
    EXPECT_EQ(h_in, h_out);
    EXPECT_FALSE(srv.logged("Authenticate/Decrypt packet error")) << net.logs();
}

INSTANTIATE_TEST_SUITE_P(Proto, Server, ::testing::Values("udp", "tcp"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

// "kill <cn>" through the management interface ends that client's session
// and runs client-disconnect; a second session with alice's certificate
// replaces the first one.
TEST(ServerManagement, KillByNameAndDuplicateNameReplacement)
{
    E2E_REQUIRE();
    ServerNet net(3);
    ASSERT_TRUE(net.ok);
    net.write("disconnect.sh", "#!/bin/sh\necho \"disconnect $common_name\" >> " + net.path("events.txt") + "\n",
              0755);
    Daemon &srv = net.start_server("udp", {"--management", "127.0.0.1", "7505", "--script-security", "2",
                                           "--client-disconnect", net.path("disconnect.sh")});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    Daemon &alice = net.start_client(1, "udp", "alice");
    Daemon &bob = net.start_client(2, "udp", "bob");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    ASSERT_TRUE(bob.wait_for(kInit, 20000)) << net.logs();
    ASSERT_TRUE(net.ping(net.clients[1], kServerTun)) << net.logs();

    std::string out = net.manage("kill bob");
    EXPECT_NE(out.find("SUCCESS: common name 'bob' found, 1 client(s) killed"), std::string::npos) << out;
    EXPECT_TRUE(eventually(
        [&] { return e2e::read_file(net.path("events.txt")).find("disconnect bob") != std::string::npos; }, 5000))
        << net.logs();
    EXPECT_FALSE(net.ping(net.clients[1], kServerTun, 1)) << "the killed session still carries traffic";
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun, 1)) << net.logs();

    out = net.manage("kill nobody");
    EXPECT_NE(out.find("ERROR: common name 'nobody' not found"), std::string::npos) << out;

    // A second alice, from another address: the older session is dropped.
    Daemon &alice2 = net.start_client(3, "udp", "alice", "alice2.log");
    ASSERT_TRUE(alice2.wait_for(kInit, 20000)) << net.logs();
    EXPECT_TRUE(srv.wait_for("MULTI: new connection by client 'alice' will cause previous active sessions by this "
                             "client to be dropped.  Remember to use the --duplicate-cn option",
                             3000))
        << net.logs();
    EXPECT_TRUE(eventually(
        [&] { return e2e::read_file(net.path("events.txt")).find("disconnect alice") != std::string::npos; }, 5000))
        << net.logs();
    EXPECT_TRUE(net.ping(net.clients[2], kServerTun)) << net.logs();
    EXPECT_TRUE(eventually(
        [&] {
            const std::string st = e2e::read_file(net.path("status.txt"));
            return st.find("CLIENT_LIST,alice,10.211.3.2:") != std::string::npos
                   && st.find("CLIENT_LIST,alice,10.211.1.2:") == std::string::npos;
        },
        4000))
        << e2e::read_file(net.path("status.txt"));

    // SIGUSR2 writes the status to the log and the server carries on.
    srv.signal(SIGUSR2);
    EXPECT_TRUE(srv.wait_for("CLIENT_LIST,alice,10.211.3.2:", 3000)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[2], kServerTun)) << net.logs();

    // SIGTERM ends the server in order; the remaining client's disconnect
    // script runs on the way out.
    srv.signal(SIGTERM);
    EXPECT_EQ(srv.wait_exit(10000), 0) << net.logs();
    const std::string events = e2e::read_file(net.path("events.txt"));
    size_t n = 0;
    for (size_t p = events.find("disconnect alice"); p != std::string::npos; p = events.find("disconnect alice", p + 1))
        ++n;
    EXPECT_EQ(n, 2u) << events;
}

// Over TCP a client that stops reading does not hold up the server: packets
// for it wait in its own queue (and are dropped once that is full) while the
// other clients are served; once it reads again it is served too.
TEST(ServerTcp, ClientThatStopsReadingDoesNotBlockTheOthers)
{
    E2E_REQUIRE();
    ServerNet net(2);
    ASSERT_TRUE(net.ok);
    Daemon &srv = net.start_server("tcp", {"--client-to-client"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    Daemon &alice = net.start_client(1, "tcp", "alice");
    Daemon &bob = net.start_client(2, "tcp", "bob");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    ASSERT_TRUE(bob.wait_for(kInit, 20000)) << net.logs();
    const std::string a = net.tun_addr(net.clients[0]);
    ASSERT_FALSE(a.empty()) << net.logs();
    ASSERT_TRUE(net.ping(net.clients[1], a, 1)) << net.logs();

    // Alice stops reading; bob floods her with datagrams through the server.
    alice.signal(SIGSTOP);
    net.run(net.clients[1], "head -c 40000000 /dev/zero | timeout 20 socat -u -b 1200 - UDP:" + a + ":9");
    EXPECT_TRUE(net.ping(net.clients[1], kServerTun)) << "the server is held up by a client that does not read"
                                                      << net.logs();
    EXPECT_TRUE(srv.logged("MULTI: packet dropped due to output saturation")) << net.logs();

    alice.signal(SIGCONT);
    EXPECT_TRUE(eventually([&] { return net.ping(net.clients[0], kServerTun, 1); }, 10000)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[1], a)) << net.logs();
}

// At the descriptor limit a queued connection cannot be accepted and keeps
// the listening socket readable. The server rests it for a second at a time
// instead of failing the accept again at once, and takes clients again once
// descriptors are free.
TEST(ServerTcp, AtTheDescriptorLimitNewConnectionsWait)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 40;  // the daemon inherits it
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Daemon &srv = net.start_server("tcp", {});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    EXPECT_TRUE(srv.logged("MULTI: the descriptor limit (RLIMIT_NOFILE) of 40 leaves room for ")) << net.logs();

    // More bare connections than descriptors, held for 2 seconds.
    net.write("hold.py", "import socket, time\n"
                         "held = []\n"
                         "for i in range(45):\n"
                         "    c = socket.socket()\n"
                         "    c.settimeout(0.05)\n"
                         "    try:\n"
                         "        c.connect((\"10.211.1.1\", 1194))\n"
                         "    except OSError:\n"
                         "        pass\n"
                         "    held.append(c)\n"
                         "time.sleep(2)\n");
    net.run(net.clients[0], "python3 " + net.path("hold.py"));
    EXPECT_TRUE(srv.logged("MULTI TCP: no descriptor left for a new client (RLIMIT_NOFILE 40)")) << net.logs();
    EXPECT_LE(srv.count("Too many open files"), 10) << "accept() retried without a pause";

    Daemon &alice = net.start_client(1, "tcp", "alice");
    EXPECT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
}

// Over UDP a new sender must open with a valid first packet: datagrams that
// fail the tls-auth check create no client and use none of the --connect-freq
// budget, and a second new client in the same window waits for the next one.
TEST(ServerUdp, NewSendersAreVettedBeforeAnInstanceIsMade)
{
    E2E_REQUIRE();
    ServerNet net(2);
    ASSERT_TRUE(net.ok);
    const std::string ta = net.path("ta.key");
    ASSERT_EQ(e2e::sh(std::string(CORVANE_EXE) + " --genkey --secret " + ta), 0);
    Daemon &srv = net.start_server("udp", {"--tls-auth", ta, "0", "--connect-freq", "1", "8"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();

    // Junk, and an opening packet's first byte with a bad HMAC after it.
    net.run(net.clients[0], "head -c 200 /dev/urandom | socat -u - UDP:10.211.1.1:1194");
    net.run(net.clients[0], "(printf \"\\070\"; head -c 120 /dev/urandom) | socat -u - UDP:10.211.1.1:1194");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(srv.logged("MULTI: multi_create_instance called")) << net.logs();
    EXPECT_FALSE(srv.logged("--connect-freq")) << net.logs();

    // The window's one new client is still there for alice.
    Daemon &alice = net.start_client(1, "udp", "alice", "", {"--tls-auth", ta, "1"});
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun, 1)) << net.logs();

    // Bob comes within the same window: refused, then let in by a later one.
    Daemon &bob = net.start_client(2, "udp", "bob", "", {"--tls-auth", ta, "1"});
    EXPECT_TRUE(srv.wait_for("MULTI: Connection from 10.211.2.2:", 8000)) << net.logs();
    EXPECT_TRUE(srv.logged("would exceed new connection frequency limit as controlled by --connect-freq")) << net.logs();
    EXPECT_TRUE(bob.wait_for(kInit, 25000)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[1], kServerTun, 1)) << net.logs();
}
