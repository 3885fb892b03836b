// The address pool's persist file end to end, over UDP and over TCP: the
// server writes each client's name and address when it ends, a new server
// (or the same one after SIGUSR1 or SIGHUP) gives a returning client its old
// address whatever the order in which the clients come back, and a read-only
// file reserves an address for a name.
#include <sys/stat.h>

#include "e2e/server_net.h"

namespace {

using namespace server_e2e;

class ServerPool : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override
    {
        E2E_REQUIRE();
        net_ = std::make_unique<ServerNet>(2);
        ASSERT_TRUE(net_->ok);
        ipp_ = net_->path("ipp.txt");
    }

    // Client i as name through its start-up, then the address of its device
    // ("" when it did not come up).
    std::string connect(int i, const std::string &name)
    {
        const std::string log = name + std::to_string(++n_started_) + ".log";
        clients_.push_back(&net_->start_client(i, GetParam(), name, log));
        if (!clients_.back()->wait_for(kInit, 20000))
            return "";
        return net_->tun_addr(net_->clients[(size_t)i - 1]);
    }

    void stop_clients()
    {
        for (Daemon *d : clients_)
            d->stop();
        clients_.clear();
    }

    std::unique_ptr<ServerNet> net_;
    std::string ipp_;

  private:
    std::vector<Daemon *> clients_;
    int n_started_ = 0;
};

} // namespace

// The file is made (mode 0600) at start and written once before any client
// comes, then again only when due, in an hour: the lines after the exit
// come from the write forced as the server loop ends, while alice and bob
// still hold their addresses. A new server reads them
// back: bob, first in this time, still gets the second address.
TEST_P(ServerPool, WrittenAtExitAndReadByTheNextServer)
{
    ServerNet &net = *net_;
    const std::vector<std::string> persist = {"--ifconfig-pool-persist", ipp_, "3600"};
    Daemon &srv = net.start_server(GetParam(), persist);
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    struct stat st;
    ASSERT_EQ(stat(ipp_.c_str(), &st), 0) << net.logs();
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(srv.logged("IFCONFIG POOL LIST")) << net.logs();

    ASSERT_EQ(connect(1, "alice"), "10.8.0.6") << net.logs();
    ASSERT_EQ(connect(2, "bob"), "10.8.0.10") << net.logs();
    EXPECT_EQ(e2e::read_file(ipp_), "") << "rewritten before it was due";

    srv.signal(SIGTERM);
    EXPECT_EQ(srv.wait_exit(10000), 0) << net.logs();
    EXPECT_EQ(e2e::read_file(ipp_), "alice,10.8.0.4\nbob,10.8.0.8\n") << net.logs();
    stop_clients();

    Daemon &srv2 = net.start_server(GetParam(), persist, "server2.log");
    ASSERT_TRUE(srv2.wait_for(kInit)) << net.logs();
    EXPECT_TRUE(srv2.logged("IFCONFIG POOL LIST")) << net.logs();
    EXPECT_TRUE(srv2.logged("bob,10.8.0.8")) << net.logs();
    EXPECT_EQ(connect(2, "bob"), "10.8.0.10") << net.logs();
    EXPECT_EQ(connect(1, "alice"), "10.8.0.6") << net.logs();
}

// The file is rewritten once a second while the server runs (refresh 1).
// SIGUSR1 keeps it open and SIGHUP reopens it; after each restart the
// server's new pool reads it again, so clients that come back in the other
// order keep their addresses.
TEST_P(ServerPool, AddressesKeptAcrossSigusr1AndSighup)
{
    ServerNet &net = *net_;
    Daemon &srv = net.start_server(GetParam(), {"--ifconfig-pool-persist", ipp_, "1"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    ASSERT_EQ(connect(1, "alice"), "10.8.0.6") << net.logs();
    ASSERT_EQ(connect(2, "bob"), "10.8.0.10") << net.logs();
    EXPECT_TRUE(eventually([&] { return e2e::read_file(ipp_) == "alice,10.8.0.4\nbob,10.8.0.8\n"; }, 5000))
        << e2e::read_file(ipp_) << net.logs();
    stop_clients();

    int runs = 1;
    for (const int sig : {SIGUSR1, SIGHUP}) {
        SCOPED_TRACE(sig);
        srv.signal(sig);
        ++runs;
        ASSERT_TRUE(eventually([&] { return srv.count(kInit) == runs; }, 20000)) << net.logs();
        EXPECT_EQ(srv.count("IFCONFIG POOL LIST"), runs) << net.logs();
        EXPECT_EQ(connect(2, "bob"), "10.8.0.10") << net.logs();
        EXPECT_EQ(connect(1, "alice"), "10.8.0.6") << net.logs();
        stop_clients();
    }
}

// With a refresh of 0 the file is only read: its line reserves bob's
// address, which alice, first in, does not get, and the server never
// writes the file, not even at its exit.
TEST_P(ServerPool, ReadOnlyFileReservesAnAddress)
{
    ServerNet &net = *net_;
    const std::string text = "bob,10.8.0.20\n";
    net.write("ipp.txt", text);
    Daemon &srv = net.start_server(GetParam(), {"--topology", "subnet", "--ifconfig-pool-persist", ipp_, "0"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    EXPECT_TRUE(srv.logged("bob,10.8.0.20")) << net.logs();

    EXPECT_EQ(connect(1, "alice"), "10.8.0.2") << net.logs();
    EXPECT_EQ(connect(2, "bob"), "10.8.0.20") << net.logs();
    EXPECT_TRUE(net.ping(net.clients[1], kServerTun)) << net.logs();

    srv.signal(SIGTERM);
    EXPECT_EQ(srv.wait_exit(10000), 0) << net.logs();
    EXPECT_EQ(e2e::read_file(ipp_), text);
}

INSTANTIATE_TEST_SUITE_P(Proto, ServerPool, ::testing::Values("udp", "tcp"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });
