// A connect storm against the multi-client server over TCP: many clients
// started together, as after a server restart, all get in at once. They
// share one client namespace, each with its own tun device.
//
// A listen queue too short for the storm shows in two ways. The server
// namespace's kernel counts listen-queue overflows, by the hundreds already
// for this storm. And a client whose connection waits in the kernel's
// half-open queue runs into its handshake window and starts over; in a
// storm of thousands, dozens to hundreds of clients do.
#include <fstream>
#include <sstream>

#include "e2e/server_net.h"

namespace {

using namespace server_e2e;

constexpr int kStormClients = 200;
// A third of the default: a client kept waiting that long has been failed,
// and 200 handshakes still fit in it on a busy host.
constexpr const char *kHandWindow = "20";
const char kWindowExpired[] = "TLS key negotiation failed to occur within";

// One counter of the TcpExt block of /proc/net/netstat as seen in namespace
// ns; -1 when it cannot be read.
long tcpext_counter(const ServerNet &net, const std::string &ns, const std::string &name)
{
    std::string text;
    if (net.run(ns, "cat /proc/net/netstat", &text) != 0)
        return -1;
    std::istringstream lines(text);
    std::string names, values;
    while (std::getline(lines, names) && std::getline(lines, values)) {
        if (names.rfind("TcpExt:", 0) != 0 || values.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string key, val;
        while (n >> key && v >> val)
            if (key == name)
                return std::stol(val);
    }
    return -1;
}

// Ends every client of the storm at once when the test leaves, so that the
// harness then only reaps them.
struct StormClients {
    std::vector<Daemon *> all;
    ~StormClients()
    {
        for (Daemon *d : all)
            d->signal(SIGTERM);
    }
};

} // namespace

TEST(ServerStorm, TcpClientsArrivingTogetherAllGetInWithoutListenOverflows)
{
    E2E_REQUIRE();
    ServerNet net(1);
    ASSERT_TRUE(net.ok);
    // A pool of net30 slots for every client; they share one certificate.
    Daemon &srv = net.start_server("tcp", {"--server", "10.8.0.0", "255.255.252.0", "--duplicate-cn",
                                           "--max-clients", std::to_string(kStormClients + 16)});
    ASSERT_TRUE(srv.wait_for(kInit)) << srv.log();
    const long overflows_before = tcpext_counter(net, net.server, "ListenOverflows");
    ASSERT_GE(overflows_before, 0) << "no TcpExt ListenOverflows in /proc/net/netstat";

    const std::string &pki = pki_dir();
    StormClients storm;
    for (int i = 1; i <= kStormClients; ++i) {
        const std::string dev = "tun" + std::to_string(i);
        storm.all.push_back(&net.start(net.clients[0],
                                       {"--client", "--dev", dev, "--proto", "tcp-client", "--remote", "10.211.1.1",
                                        "--port", "1194", "--nobind", "--ca", pki + "/ca.crt", "--cert",
                                        pki + "/alice.crt", "--key", pki + "/alice.key", "--hand-window",
                                        kHandWindow, "--verb", "3"},
                                       "c" + std::to_string(i) + ".log"));
    }

    // Until every client is in, or one has had to start over, or well past
    // the handshake window.
    int in = 0, expired = 0;
    eventually(
        [&] {
            in = expired = 0;
            for (Daemon *d : storm.all) {
                const std::string log = d->log();
                in += log.find(kInit) != std::string::npos;
                expired += log.find(kWindowExpired) != std::string::npos;
            }
            return in == kStormClients || expired > 0;
        },
        45000);
    const long overflows = tcpext_counter(net, net.server, "ListenOverflows") - overflows_before;

    std::string first_expired;
    for (size_t i = 0; i < storm.all.size() && first_expired.empty(); ++i)
        if (storm.all[i]->logged(kWindowExpired))
            first_expired = "client " + std::to_string(i + 1) + ":\n" + storm.all[i]->log();
    EXPECT_EQ(in, kStormClients) << "clients in" << srv.log().substr(0, 20000);
    EXPECT_EQ(expired, 0) << "clients whose handshake window expired; " << first_expired;
    EXPECT_EQ(overflows, 0) << "listen-queue overflows in the server namespace";
}
