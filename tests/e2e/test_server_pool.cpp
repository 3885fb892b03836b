// The address pool's persist file end to end, over UDP and over TCP: the
// server writes each client's name and address when it ends, a new server
// (or the same one after SIGUSR1 or SIGHUP) gives a returning client its old
// address whatever the order in which the clients come back, a read-only
// file reserves an address for a name, and a write stopped by a full disk
// leaves only whole lines and does not stop the rewrites that follow.
#include <sys/stat.h>

#include <algorithm>

#include "e2e/small_disk.h"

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

namespace {

class ServerPoolFullDisk : public ServerPool {
  protected:
    void SetUp() override
    {
        ServerPool::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        disk_ = std::make_unique<SmallDisk>(net_->path("disk"));
        ASSERT_TRUE(disk_->ok);
        ipp_ = disk_->path("ipp.txt");
    }
    void TearDown() override
    {
        net_.reset();  // the daemons go before their disk
        disk_.reset();
    }

    std::unique_ptr<SmallDisk> disk_;
};

} // namespace

// The file fills its one-page disk but for the 13 bytes of "bob,10.8.0.12":
// lines for 10.8.0.2 to 10.8.0.122, alice's saved 10.8.0.12 among them. bob,
// new, gets 10.8.0.123, and the rewrite that adds his line stops at the
// disk's end, with the warning. The file is left with the lines written
// whole, as they were, and at the next start bob is not given alice's
// address: each gets the one it had.
TEST_P(ServerPoolFullDisk, WriteStoppedByAFullDiskLeavesOnlyWholeLines)
{
    ServerNet &net = *net_;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t cut = std::string("bob,10.8.0.12").size();
    // The lines, their names lengthened by pad bytes in all.
    const auto file_of = [](size_t pad) {
        std::string text;
        for (int host = 2; host <= 122; ++host) {
            std::string name = host == 12 ? "alice" : "c" + std::to_string(host);
            const size_t more = host == 12 ? 0 : std::min<size_t>(pad, 100);
            name.append(more, 'x');
            pad -= more;
            text += name + ",10.8.0." + std::to_string(host) + "\n";
        }
        return text;
    };
    const std::string saved = file_of(page - cut - file_of(0).size());
    ASSERT_EQ(saved.size() + cut, page);
    std::ofstream(ipp_) << saved;

    const std::vector<std::string> args = {"--topology", "subnet", "--ifconfig-pool-persist", ipp_, "1"};
    Daemon &srv = net.start_server(GetParam(), args);
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    ASSERT_EQ(connect(2, "bob"), "10.8.0.123") << net.logs();
    ASSERT_TRUE(srv.wait_for("WARNING: cannot write status file " + ipp_ + ": No space left on device")) << net.logs();
    const std::string left = e2e::read_file(ipp_);
    EXPECT_TRUE(left == saved) << left.size() << " bytes, ending in \""
                               << left.substr(left.size() - std::min<size_t>(left.size(), 40)) << "\"";
    srv.signal(SIGTERM);
    EXPECT_EQ(srv.wait_exit(10000), 0) << net.logs();
    stop_clients();

    Daemon &srv2 = net.start_server(GetParam(), args, "server2.log");
    ASSERT_TRUE(srv2.wait_for(kInit)) << net.logs();
    EXPECT_EQ(connect(2, "bob"), "10.8.0.123") << net.logs();
    EXPECT_EQ(connect(1, "alice"), "10.8.0.12") << net.logs();
}

// The disk fills once the server has started, and alice, who comes in then,
// cannot be saved: one warning, however many rewrites fail. bob comes in once
// the room is back, and the next rewrite saves them both, said in one line.
TEST_P(ServerPoolFullDisk, RewritesGoOnOnceTheDiskHasRoomAgain)
{
    ServerNet &net = *net_;
    const std::string warning = "WARNING: cannot write status file " + ipp_ + ": No space left on device";
    const std::string again = "status file " + ipp_ + " is written again";
    Daemon &srv = net.start_server(GetParam(), {"--ifconfig-pool-persist", ipp_, "1"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    ASSERT_TRUE(disk_->fill());
    ASSERT_EQ(connect(1, "alice"), "10.8.0.6") << net.logs();
    EXPECT_TRUE(srv.wait_for(warning)) << net.logs();
    EXPECT_EQ(e2e::read_file(ipp_), "");

    ASSERT_TRUE(disk_->free_room());
    ASSERT_EQ(connect(2, "bob"), "10.8.0.10") << net.logs();
    EXPECT_TRUE(eventually([&] { return e2e::read_file(ipp_) == "alice,10.8.0.4\nbob,10.8.0.8\n"; }, 5000))
        << e2e::read_file(ipp_) << net.logs();
    EXPECT_EQ(srv.count(warning), 1) << net.logs();
    EXPECT_EQ(srv.count(again), 1) << net.logs();
}

// The file's writes do not depend on the link: over UDP alone.
INSTANTIATE_TEST_SUITE_P(Proto, ServerPoolFullDisk, ::testing::Values("udp"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

INSTANTIATE_TEST_SUITE_P(Proto, ServerPool, ::testing::Values("udp", "tcp"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });
