// The packet filter end to end, with two clients in their own namespaces and
// --client-to-client. First with --management-client-pf: a management client
// on a unix socket authorises each client and pushes its rules with
// "client-pf". Rules that refuse bob block traffic between alice and bob in
// both directions (the receiver's rules count too) while both still reach the
// server; new rules for alice let the traffic through. Then with a
// packet-filter plug-in: each client gets its own rule file ("pf_file"), which
// the server reads and watches; "[kill]" written into it ends that client.
#include <sys/socket.h>
#include <sys/un.h>

#include <poll.h>

#include <map>
#include <thread>

#include "e2e/mgmt_client.h"
#include "e2e/server_net.h"

namespace {

using namespace server_e2e;

// The server network with two clients and its PKI (server_net.h), and a UDP
// server that always runs --client-to-client.
class PfNet : public ServerNet {
  public:
    PfNet() : ServerNet(2) {}

    Daemon &start_server(const std::vector<std::string> &extra)
    {
        std::vector<std::string> v = {"--server", "10.8.0.0", "255.255.255.0", "--dev", "tun", "--proto", "udp",
                                      "--port", "1194", "--ca", pki_dir() + "/ca.crt", "--cert",
                                      pki_dir() + "/server.crt", "--key", pki_dir() + "/server.key", "--dh",
                                      pki_dir() + "/dh.pem", "--verb", "4",
                                      "--client-to-client", "--tmp-dir", dir};
        v.insert(v.end(), extra.begin(), extra.end());
        return start(server, v, "server.log");
    }

    // Client i (1-based) with the certificate of name.
    Daemon &start_client(int i, const std::string &name)
    {
        return start(clients[(size_t)i - 1],
                     {"--client", "--dev", "tun", "--proto", "udp", "--remote", "10.211." + std::to_string(i) + ".1",
                      "--port", "1194", "--nobind", "--ca", pki_dir() + "/ca.crt", "--cert",
                      pki_dir() + "/" + name + ".crt", "--key", pki_dir() + "/" + name + ".key", "--verb", "4"},
                     name + ".log");
    }
};

// Answers one client's ">CLIENT:CONNECT": its rules, then the authorisation.
// Returns the client's id and common name.
bool admit_next(e2e::MgmtClient &m, const std::map<std::string, std::string> &rules, std::string *cn, std::string *cid)
{
    std::string l;
    if (!m.until(">CLIENT:CONNECT,", &l, 20000))
        return false;
    unsigned long c = 0, k = 0;
    if (sscanf(l.c_str(), ">CLIENT:CONNECT,%lu,%lu", &c, &k) != 2)
        return false;
    *cid = std::to_string(c);
    const std::string kid = std::to_string(k);
    cn->clear();
    while (m.line(&l, 5000) && l != ">CLIENT:ENV,END")
        if (l.rfind(">CLIENT:ENV,common_name=", 0) == 0)
            *cn = l.substr(strlen(">CLIENT:ENV,common_name="));
    const auto r = rules.find(*cn);
    if (r == rules.end())
        return false;
    m.send("client-pf " + *cid + "\n" + r->second + "END\n");
    if (!m.until("SUCCESS: client-pf command succeeded", &l, 5000))
        return false;
    m.send("client-auth-nt " + *cid + " " + kid + "\n");
    return m.until("SUCCESS: client-auth command succeeded", &l, 5000);
}


} // namespace

TEST(ServerPacketFilter, ClientPfRulesBlockTrafficBetweenClients)
{
    E2E_REQUIRE();
    PfNet net;
    ASSERT_TRUE(net.ok);
    const std::string sock = net.path("mgmt.sock");
    Daemon &srv = net.start_server({"--management", sock, "unix", "--management-client-pf",
                                    "--auth-user-pass-optional"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    e2e::MgmtClient m;
    ASSERT_TRUE(m.connect_to(sock, 5000)) << net.logs();

    // alice refuses bob by name; bob accepts everyone. Both reach any address.
    std::map<std::string, std::string> rules = {
        {"alice", "[clients accept]\n-bob\n[subnets accept]\n[end]\n"},
        {"bob", "[clients accept]\n[subnets accept]\n[end]\n"},
    };
    Daemon &alice = net.start_client(1, "alice");
    std::string cn, cid, alice_cid;
    ASSERT_TRUE(admit_next(m, rules, &cn, &cid)) << m.transcript << net.logs();
    ASSERT_EQ(cn, "alice");
    alice_cid = cid;
    Daemon &bob = net.start_client(2, "bob");
    ASSERT_TRUE(admit_next(m, rules, &cn, &cid)) << m.transcript << net.logs();
    ASSERT_EQ(cn, "bob");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    ASSERT_TRUE(bob.wait_for(kInit, 20000)) << net.logs();

    const std::string a = net.tun_addr(net.clients[0]);
    const std::string b = net.tun_addr(net.clients[1]);
    ASSERT_FALSE(a.empty()) << net.logs();
    ASSERT_FALSE(b.empty()) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[1], kServerTun)) << net.logs();

    EXPECT_FALSE(net.ping(net.clients[0], b)) << "alice's rules refuse bob" << net.logs();
    EXPECT_FALSE(net.ping(net.clients[1], a)) << "alice's rules also refuse packets from bob" << net.logs();
    EXPECT_TRUE(srv.logged("PF: client -> client[")) << net.logs();
    EXPECT_TRUE(srv.logged("packet dropped by TUN packet filter")) << net.logs();

    // New rules for alice: the two reach each other.
    m.send("client-pf " + alice_cid + "\n[clients accept]\n[subnets accept]\n[end]\nEND\n");
    std::string l;
    ASSERT_TRUE(m.until("SUCCESS: client-pf command succeeded", &l, 5000)) << m.transcript;
    EXPECT_TRUE(net.ping(net.clients[0], b)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[1], a)) << net.logs();

    // A refused text leaves the rules in place.
    m.send("client-pf " + alice_cid + "\n[clients drop]\nEND\n");
    ASSERT_TRUE(m.until("ERROR: client-pf command failed", &l, 5000)) << m.transcript;
    EXPECT_TRUE(srv.wait_for("PF: [SERVER-PF]: missing [end]", 3000)) << net.logs();
    EXPECT_TRUE(net.ping(net.clients[0], b)) << net.logs();

    // Subnet rules: alice may no longer reach the server's address.
    m.send("client-pf " + alice_cid + "\n[clients accept]\n[subnets accept]\n-" + std::string(kServerTun) +
           "\n[end]\nEND\n");
    ASSERT_TRUE(m.until("SUCCESS: client-pf command succeeded", &l, 5000)) << m.transcript;
    EXPECT_FALSE(net.ping(net.clients[0], kServerTun)) << net.logs();
    EXPECT_TRUE(srv.logged("PF: client -> addr[" + std::string(kServerTun) + "] packet dropped by TUN packet filter"))
        << net.logs();
    EXPECT_TRUE(net.ping(net.clients[1], kServerTun)) << net.logs();
}

TEST(ServerPacketFilter, PluginRuleFileIsWatchedAndKillEndsTheClient)
{
    E2E_REQUIRE();
    PfNet net;
    ASSERT_TRUE(net.ok);
    std::ofstream(net.path("rules.txt")) << "[clients accept]\n-bob\n[subnets accept]\n[end]\n";
    Daemon &srv = net.start_server({"--plugin", CORVANE_PF_PLUGIN, net.path("report.txt"), "ok", net.path("rules.txt")});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    Daemon &alice = net.start_client(1, "alice");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    Daemon &bob = net.start_client(2, "bob");
    ASSERT_TRUE(bob.wait_for(kInit, 20000)) << net.logs();

    std::vector<std::string> files;
    {
        std::istringstream r(e2e::read_file(net.path("report.txt")));
        for (std::string l; std::getline(r, l);)
            files.push_back(l);
    }
    ASSERT_EQ(files.size(), 2u) << e2e::read_file(net.path("report.txt"));
    for (const auto &f : files)
        EXPECT_EQ(f.rfind(net.dir + "/corvane_pf_", 0), 0u) << f;

    const std::string a = net.tun_addr(net.clients[0]);
    const std::string b = net.tun_addr(net.clients[1]);
    ASSERT_FALSE(a.empty()) << net.logs();
    ASSERT_FALSE(b.empty()) << net.logs();
    // The rules are read within a second of the client's arrival.
    EXPECT_TRUE(eventually([&] { return net.ping(net.clients[0], kServerTun, 1); }, 5000)) << net.logs();
    EXPECT_TRUE(eventually([&] { return net.ping(net.clients[1], kServerTun, 1); }, 5000)) << net.logs();
    EXPECT_FALSE(net.ping(net.clients[0], b)) << net.logs();
    EXPECT_FALSE(net.ping(net.clients[1], a)) << net.logs();
    EXPECT_TRUE(srv.logged("packet dropped by TUN packet filter")) << net.logs();

    // bob's file now orders his disconnection; the server sees it at the
    // next check (every 15 seconds once rules are loaded) and removes the file.
    std::ofstream(files[1], std::ios::trunc) << "[kill]\n";
    EXPECT_TRUE(srv.wait_for("pf-kill", 20000)) << net.logs();
    EXPECT_TRUE(eventually([&] { return access(files[1].c_str(), F_OK) != 0; }, 3000)) << net.logs();
    EXPECT_EQ(access(files[0].c_str(), F_OK), 0);
    EXPECT_TRUE(net.ping(net.clients[0], kServerTun)) << net.logs();
}
