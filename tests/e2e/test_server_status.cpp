// The server's --status file on a disk that is full for a while: the reports
// that cannot be written are lost, the file is not.
#include "e2e/small_disk.h"

namespace {

using namespace server_e2e;

class ServerStatusFullDisk : public ::testing::Test {
  protected:
    void SetUp() override
    {
        E2E_REQUIRE();
        net_ = std::make_unique<ServerNet>(1);
        ASSERT_TRUE(net_->ok);
        disk_ = std::make_unique<SmallDisk>(net_->path("disk"));
        ASSERT_TRUE(disk_->ok);
    }
    void TearDown() override
    {
        net_.reset();  // the daemons go before their disk
        disk_.reset();
    }

    std::unique_ptr<ServerNet> net_;
    std::unique_ptr<SmallDisk> disk_;
};

// A whole version 2 report ends in "END"; this one lists alice.
bool whole_report_with_alice(const std::string &s)
{
    return s.rfind("TITLE,", 0) == 0 && s.size() >= 5 && s.compare(s.size() - 5, 5, "\nEND\n") == 0 &&
           has_client_row(s, "alice", "10.211.1.2", "10.8.0.6");
}

} // namespace

// The disk is full when the server starts and stays full while alice comes
// in: every report, once a second, fails, and the file holds none of them
// (a whole one ends in "END"); one warning says so. Once the room is back a
// whole report, alice in it, is in the file within a few seconds, and one
// line says that the file is written again.
TEST_F(ServerStatusFullDisk, AWholeReportIsBackOnceTheDiskHasRoom)
{
    ServerNet &net = *net_;
    const std::string status = disk_->path("status.txt");
    const std::string warning = "WARNING: cannot write status file " + status + ": No space left on device";
    const std::string again = "status file " + status + " is written again";
    ASSERT_TRUE(disk_->fill());
    Daemon &srv = net.start_server("udp", {"--status", status, "1"});
    ASSERT_TRUE(srv.wait_for(kInit)) << net.logs();
    Daemon &alice = net.start_client(1, "udp", "alice");
    ASSERT_TRUE(alice.wait_for(kInit, 20000)) << net.logs();
    EXPECT_TRUE(srv.wait_for(warning)) << net.logs();
    EXPECT_EQ(e2e::read_file(status).find("END"), std::string::npos) << e2e::read_file(status);

    ASSERT_TRUE(disk_->free_room());
    EXPECT_TRUE(eventually([&] { return whole_report_with_alice(e2e::read_file(status)); }, 5000))
        << e2e::read_file(status) << net.logs();
    EXPECT_EQ(srv.count(warning), 1) << net.logs();
    EXPECT_EQ(srv.count(again), 1) << net.logs();
}
