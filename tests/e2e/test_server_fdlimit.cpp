// The TCP server at a low descriptor limit, its room filled by bare
// connections that send nothing, as anyone who can reach the port can fill
// it: the client that takes the last room still has the descriptors its own
// set-up needs (its client-config-dir file, the CRL, a client-connect
// script's return file), so a disabled client stays out and the server goes
// on; clients beyond the room wait and are served once the bare connections
// are gone. And a client-config-dir file that is there but cannot be read
// refuses its client instead of being taken for none.
#include <sys/stat.h>

#include <thread>

#include "e2e/server_net.h"

namespace {

using namespace server_e2e;

constexpr rlim_t kLimit = 32;

// The room for TCP clients the server's start-up line tells; 0 when none.
int room_of(const Daemon &srv)
{
    const std::string text = srv.log();
    const std::string key = " leaves room for ";
    const size_t p = text.find(key);
    return p == std::string::npos ? 0 : atoi(text.c_str() + p + key.size());
}

// n bare TCP connections from the first client's namespace, held until the
// file `release` appears (25 seconds at most); held() once the server has
// accepted them all.
class IdleConnections {
  public:
    IdleConnections(ServerNet &net, const Daemon &srv, int n) : net_(net), srv_(srv), n_(n)
    {
        release_ = net.path("release");
        net.write("idle.py", "import os, socket, sys, time\n"
                             "held = [socket.create_connection((\"10.211.1.1\", 1194), timeout=5)\n"
                             "        for _ in range(int(sys.argv[1]))]\n"
                             "end = time.time() + 25\n"
                             "while time.time() < end and not os.path.exists(sys.argv[2]):\n"
                             "    time.sleep(0.1)\n");
        runner_ = std::thread([this] {
            net_.run(net_.clients[0], "python3 " + net_.path("idle.py") + " " + std::to_string(n_) + " " + release_);
        });
    }
    ~IdleConnections() { close(); }

    bool held() const
    {
        return eventually([&] { return srv_.count("TCP connection established with") >= n_; }, 15000);
    }
    void close()
    {
        if (runner_.joinable()) {
            net_.write("release", "");
            runner_.join();
        }
    }

  private:
    ServerNet &net_;
    const Daemon &srv_;
    int n_;
    std::string release_;
    std::thread runner_;
};

// The server at the limit, with all of its room but one held by bare
// connections.
struct LastRoom {
    Daemon *srv = nullptr;
    std::unique_ptr<IdleConnections> idle;
};
::testing::AssertionResult fill_all_but_one(ServerNet &net, const std::vector<std::string> &extra, LastRoom *r)
{
    r->srv = &net.start_server("tcp", extra, "server.log", kLimit);
    if (!r->srv->wait_for(kInit))
        return ::testing::AssertionFailure() << "server did not come up" << net.logs();
    const int room = room_of(*r->srv);
    if (room < 2)
        return ::testing::AssertionFailure() << "room for " << room << " clients" << net.logs();
    r->idle = std::make_unique<IdleConnections>(net, *r->srv, room - 1);
    if (!r->idle->held())
        return ::testing::AssertionFailure() << "the bare connections were not taken" << net.logs();
    return ::testing::AssertionSuccess();
}

// The disabled client takes the last room: its client-config-dir file is
// still read, and it is refused.
TEST(ServerTcpLimit, DisabledClientAtTheLastRoomStaysOut)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    e2e::sh("mkdir -p " + net.path("ccd"));
    net.write("ccd/alice", "disable\n");
    LastRoom r;
    ASSERT_TRUE(fill_all_but_one(net, {"--client-config-dir", net.path("ccd")}, &r));

    Daemon &alice = net.start_client(1, "tcp", "alice");
    EXPECT_TRUE(r.srv->wait_for("MULTI: client has been rejected due to 'disable' directive", 20000)) << net.logs();
    EXPECT_TRUE(alice.wait_for("AUTH: Received AUTH_FAILED control message", 10000)) << net.logs();
    EXPECT_FALSE(alice.logged(kInit)) << net.logs();
    EXPECT_FALSE(r.srv->logged("Too many open files")) << net.logs();
}

// A set-up step of the client that takes the last room: the options that
// make the server take it, and what the server logs when it is done.
struct SetUpStep {
    const char *name;
    std::vector<std::string> (*options)(ServerNet &net);
    const char *done;
    const char *alice_addr;  // the address it gives alice, or empty
};

std::vector<std::string> crl_options(ServerNet &net)
{
    const std::string &pki = pki_dir();
    const std::string d = net.path("ca");
    e2e::sh("mkdir -p " + d + " && touch " + d + "/index.txt && echo 01 > " + d + "/crlnumber");
    net.write("ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + d + "/index.txt\ncrlnumber = " + d +
                            "/crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\n");
    e2e::sh("openssl ca -gencrl -config " + net.path("ca.cnf") + " -keyfile " + pki + "/ca.key -cert " + pki +
            "/ca.crt -out " + net.path("crl.pem"));
    return {"--crl-verify", net.path("crl.pem")};
}

std::vector<std::string> client_connect_options(ServerNet &net)
{
    net.write("connect.sh",
              "#!/bin/sh\n"
              "[ \"$common_name\" = alice ] && echo 'ifconfig-push 10.8.0.42 10.8.0.41' > \"$1\"\n"
              "exit 0\n",
              0755);
    return {"--script-security", "2", "--client-connect", net.path("connect.sh")};
}

void PrintTo(const SetUpStep &step, std::ostream *os) { *os << step.name; }

class ServerTcpLimitSetUp : public ::testing::TestWithParam<SetUpStep> {};

// The client that takes the last room has its certificate checked against
// a CRL, or runs through a client-connect script: it comes in and the
// server goes on. A client beyond the room waits, and comes in once the
// bare connections are gone.
TEST_P(ServerTcpLimitSetUp, LastRoomClientComesInAndLaterClientsWait)
{
    E2E_REQUIRE();
    const SetUpStep &step = GetParam();
    ServerNet net(2);
    ASSERT_TRUE(net.ok);
    LastRoom r;
    ASSERT_TRUE(fill_all_but_one(net, step.options(net), &r));

    Daemon &alice = net.start_client(1, "tcp", "alice");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    EXPECT_TRUE(r.srv->logged(step.done)) << net.logs();
    if (*step.alice_addr) {
        EXPECT_EQ(net.tun_addr(net.clients[0]), step.alice_addr) << net.logs();
    }
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();

    // The room is full now: bob waits in the listen queue.
    Daemon &bob = net.start_client(2, "tcp", "bob");
    EXPECT_TRUE(r.srv->wait_for("MULTI TCP: no descriptor left for a new client", 10000)) << net.logs();
    EXPECT_FALSE(bob.logged(kInit)) << net.logs();
    r.idle->close();
    EXPECT_TRUE(bob.wait_for(kInit, 20000)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[1], kServerTun)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();
    EXPECT_FALSE(r.srv->logged("Exiting")) << net.logs();
    EXPECT_FALSE(r.srv->logged("Too many open files")) << net.logs();
}

INSTANTIATE_TEST_SUITE_P(Steps, ServerTcpLimitSetUp,
                         ::testing::Values(SetUpStep{"Crl", crl_options, "CRL CHECK OK: /O=Corvane_Test/CN=alice", ""},
                                           SetUpStep{"ClientConnectScript", client_connect_options,
                                                     "MULTI: primary virtual IP for alice/", "10.8.0.42"}),
                         [](const ::testing::TestParamInfo<SetUpStep> &i) { return std::string(i.param.name); });

// A client-config-dir file that is there but cannot be read, a directory or
// a file the server may not read once it runs as nobody, refuses its client
// with one line naming the file and the error; it is not taken for a
// missing file.
TEST(ServerTcp, UnreadableClientConfigFileRefusesTheClient)
{
    E2E_REQUIRE();
    const struct {
        const char *name;
        std::vector<std::string> extra;
        const char *error;
    } cases[] = {
        {"a directory", {}, "Is a directory (errno=21)"},
        {"not readable by the server's user", {"--user", "nobody"}, "Permission denied (errno=13)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ServerNet net(1);
        ASSERT_TRUE(net.ok);
        const std::string ccd = net.path("ccd"), file = ccd + "/alice";
        chmod(net.dir.c_str(), 0711);
        e2e::sh("mkdir -m 0755 " + ccd);
        if (c.extra.empty())
            e2e::sh("mkdir " + file);
        else
            net.write("ccd/alice", "push \"route 10.99.0.0 255.255.0.0\"\n", 0600);
        std::vector<std::string> extra = {"--client-config-dir", ccd};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        Daemon &srv = net.start_server("tcp", extra);
        ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();

        Daemon &alice = net.start_client(1, "tcp", "alice");
        EXPECT_TRUE(srv.wait_for("MULTI: client has been rejected: cannot read client-config-dir file " + file + ": " +
                                     c.error,
                                 20000))
            << net.logs();
        EXPECT_TRUE(alice.wait_for("AUTH: Received AUTH_FAILED control message", 10000)) << net.logs();
        EXPECT_FALSE(alice.logged(kInit)) << net.logs();
        EXPECT_EQ(srv.count("cannot read client-config-dir file"), 1) << net.logs();
    }
}

} // namespace
