// The multi-client server end to end, over UDP and over TCP: a server
// namespace and one namespace per client, each client joined to the server by
// its own veth pair. Clients pull their addresses from the server's pool,
// reach the server and (with --client-to-client) each other, get per-client
// settings from --client-config-dir and a client-connect script, and are
// listed in the status file; the management interface kills a client by
// name, and a second session with the same certificate replaces the first.
#include <sys/resource.h>
#include <sys/stat.h>

#include <thread>

#include "e2e/server_net.h"

namespace {

using namespace server_e2e;

class Server : public ::testing::TestWithParam<std::string> {};

// The server, with extra options, and alice and bob as clients 1 and 2, each
// through its start-up; a failure carries every log.
struct Trio {
    Daemon *srv = nullptr, *alice = nullptr, *bob = nullptr;
};
::testing::AssertionResult start_trio(ServerNet &net, const std::string &proto, const std::vector<std::string> &extra,
                                      Trio *t)
{
    t->srv = &net.start_server(proto, extra);
    if (!t->srv->wait_for(kInit))
        return ::testing::AssertionFailure() << "server did not come up" << net.logs();
    t->alice = &net.start_client(1, proto, "alice");
    t->bob = &net.start_client(2, proto, "bob");
    if (!t->alice->wait_for(kInit, 20000) || !t->bob->wait_for(kInit, 20000))
        return ::testing::AssertionFailure() << "a client did not come up" << net.logs();
    return ::testing::AssertionSuccess();
}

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
    Trio t;
    ASSERT_TRUE(start_trio(net, proto, {}, &t));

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
    Trio t;
    ASSERT_TRUE(start_trio(net, proto, {"--client-to-client"}, &t));
    const std::string b = net.tun_addr(net.clients[1]);
    ASSERT_FALSE(b.empty()) << net.logs();

    const std::string in = net.path("in.bin"), out = net.path("out.bin");
    ASSERT_EQ(e2e::sh("head -c 3000000 /dev/urandom > " + in), 0);
    EXPECT_TRUE(e2e::stream_arrives_whole({net.clients[0], net.clients[1], b, 5001}, in, out)) << net.logs();
    EXPECT_FALSE(t.srv->logged("Authenticate/Decrypt packet error")) << net.logs();
}

// Bulk transfers in both directions with two clients at once: the server's
// device hands over large segments for both clients and takes trains from
// both, while each packet still goes to its own client, in order. Every
// stream arrives whole, and neither end sees a replay or a decryption error.
TEST_P(Server, TransfersBothWaysWithTwoClientsAtOnceArriveWhole)
{
    E2E_REQUIRE();
    const std::string proto = GetParam();
    ServerNet net(2);
    ASSERT_TRUE(net.ok);
    Trio t;
    ASSERT_TRUE(start_trio(net, proto, {}, &t));
    const std::string addr[2] = {net.tun_addr(net.clients[0]), net.tun_addr(net.clients[1])};
    ASSERT_FALSE(addr[0].empty() || addr[1].empty()) << net.logs();

    const e2e::Stream streams[] = {
        {net.clients[0], net.server, kServerTun, 5001},
        {net.clients[1], net.server, kServerTun, 5002},
        {net.server, net.clients[0], addr[0], 5003},
        {net.server, net.clients[1], addr[1], 5004},
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(e2e::sh("head -c 6000000 /dev/urandom > " + net.path("in" + std::to_string(i))), 0);
    std::vector<::testing::AssertionResult> whole(4, ::testing::AssertionFailure());
    std::vector<std::thread> streaming;
    for (int i = 0; i < 4; ++i)
        streaming.emplace_back([&, i] {
            whole[(size_t)i] = e2e::stream_arrives_whole(streams[i], net.path("in" + std::to_string(i)),
                                                         net.path("out" + std::to_string(i)));
        });
    for (auto &th : streaming)
        th.join();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(whole[(size_t)i]) << "stream " << i << net.logs();
    for (Daemon *d : {t.srv, t.alice, t.bob}) {
        EXPECT_FALSE(d->logged("Authenticate/Decrypt packet error")) << d->log();
        EXPECT_FALSE(d->logged("bad packet ID")) << d->log();
        EXPECT_FALSE(d->logged("TLS Error")) << d->log();
    }
}

// A client-config-dir file that is a FIFO, or one that names a FIFO in a
// "config" line, refuses that client in one line naming the file, and the
// server never waits on it: the client already connected keeps its tunnel,
// the management interface greets and answers, and SIGUSR2 is served.
TEST_P(Server, ClientFileThatIsAFifoRefusesOnlyThatClient)
{
    E2E_REQUIRE();
    const std::string proto = GetParam();
    ServerNet net(3);
    ASSERT_TRUE(net.ok);
    const std::string ccd = net.path("ccd");
    ASSERT_EQ(mkdir(ccd.c_str(), 0700), 0);
    const std::string fifo = net.path("named.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    net.write("ccd/carol", "push \"ping 3\"\nconfig " + fifo + "\n");
    Daemon &srv = net.start_server(proto, {"--client-config-dir", ccd, "--management", "127.0.0.1", "7505"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    Daemon &alice = net.start_client(1, proto, "alice");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    ASSERT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();

    // Made while the server runs, as an administrator's slip would.
    ASSERT_EQ(mkfifo((ccd + "/bob").c_str(), 0600), 0);
    const struct {
        int client;
        const char *cn;
        std::string line;
    } cases[] = {
        {2, "bob", "MULTI: client has been rejected: cannot read client-config-dir file " + ccd + "/bob: not a regular file"},
        {3, "carol",
         "MULTI: client has been rejected: cannot read configuration file " + fifo + " named in " + ccd +
             "/carol:2: not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cn);
        Daemon &d = net.start_client(c.client, proto, c.cn);
        EXPECT_TRUE(srv.wait_for(c.line, 20000)) << net.logs();
        EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << "the connected client's tunnel\n" << net.logs();
        const std::string out = net.manage("status");
        EXPECT_NE(out.find(">INFO:Corvane Management Interface Version"), std::string::npos) << out;
        EXPECT_NE(out.find("alice,10.211.1.2:"), std::string::npos) << out;
        EXPECT_NE(out.find("END"), std::string::npos) << out;
        const int listed = srv.count("CLIENT_LIST,alice,10.211.1.2:");
        srv.signal(SIGUSR2);
        EXPECT_TRUE(eventually([&] { return srv.count("CLIENT_LIST,alice,10.211.1.2:") > listed; }, 3000))
            << net.logs();
        EXPECT_TRUE(d.wait_for("AUTH: Received AUTH_FAILED control message", 10000)) << net.logs();
        EXPECT_FALSE(d.logged(kInit)) << net.logs();
    }
    // Each refusal is one line: no second one for the same file.
    EXPECT_EQ(srv.count("rejected"), srv.count("not a regular file")) << net.logs();
    EXPECT_EQ(srv.count("Error opening configuration file"), 0) << net.logs();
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

// A TCP client back on the address and port of a connection whose end the
// server has not yet seen replaces the older instance, also when that one
// fills the last place under --max-clients. The server is stopped while its
// end of the connection is aborted under it; the client sees the reset and
// connects again from its fixed port, so the server wakes to the new
// connection and the dead one in the same wait.
TEST(ServerTcp, ClientBackOnTheAddressAndPortOfItsOldConnectionReplacesIt)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    Daemon &srv = net.start_server("tcp", {"--max-clients", "1"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    const std::string &pki = pki_dir();
    Daemon &alice = net.start(net.clients[0],
                              {"--client", "--dev", "tun", "--proto", "tcp-client", "--remote", "10.211.1.1",
                               "--port", "1194", "--lport", "40001", "--connect-retry", "1", "--ca",
                               pki + "/ca.crt", "--cert", pki + "/alice.crt", "--key", pki + "/alice.key", "--verb",
                               "4"},
                              "alice.log");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    ASSERT_TRUE(net.ping(net.clients[0], kServerTun, 1)) << net.logs();

    srv.signal(SIGSTOP);
    std::string out;
    ASSERT_EQ(net.run(net.server, "ss -t -K dst 10.211.1.2", &out), 0) << out;
    EXPECT_TRUE(alice.wait_for("Connection reset, restarting", 5000)) << net.logs();
    EXPECT_TRUE(eventually([&] { return alice.count("TCP connection established with") >= 2; }, 15000))
        << net.logs();
    srv.signal(SIGCONT);

    EXPECT_TRUE(srv.wait_for("MULTI TCP: new incoming client address matches existing client address -- new "
                             "client takes precedence",
                             5000))
        << net.logs();
    EXPECT_FALSE(srv.logged("unable to add real address")) << net.logs();
    EXPECT_FALSE(srv.logged("would exceed maximum number of clients")) << net.logs();
    EXPECT_TRUE(eventually([&] { return alice.count(kInit) >= 2; }, 20000)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();
    EXPECT_TRUE(eventually(
        [&] {
            const std::string st = e2e::read_file(net.path("status.txt"));
            return st.find("CLIENT_LIST,alice,10.211.1.2:40001,") != std::string::npos;
        },
        4000))
        << e2e::read_file(net.path("status.txt"));
}

// With --max-clients reached the next client is refused with the limit's
// message, over UDP and over TCP, and the clients already in carry on.
TEST_P(Server, ClientBeyondTheLimitIsRefusedAndTheOthersCarryOn)
{
    E2E_REQUIRE();
    const std::string proto = GetParam();
    ServerNet net(3);
    ASSERT_TRUE(net.ok);
    Daemon &srv = net.start_server(proto, {"--max-clients", "2", "--client-to-client"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    Daemon &alice = net.start_client(1, proto, "alice");
    Daemon &bob = net.start_client(2, proto, "bob");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    ASSERT_TRUE(bob.wait_for(kInit, 20000)) << net.logs();

    Daemon &carol = net.start_client(3, proto, "carol");
    EXPECT_TRUE(srv.wait_for("MULTI: new incoming connection would exceed maximum number of clients (2)", 10000))
        << net.logs();
    const std::string b = net.tun_addr(net.clients[1]);
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], b)) << net.logs();
    EXPECT_FALSE(carol.logged(kInit)) << net.logs();
    EXPECT_FALSE(srv.logged("CN=carol")) << "no handshake was started for the refused client";
}
