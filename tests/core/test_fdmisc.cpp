// Reports of system-call results on the packet path.
#include <gtest/gtest.h>

#include "capture_log.h"
#include "core/fdmisc.h"
#include "net/socket.h"

namespace {

// Checks the lines check_status logs for a system-call result: a verbose one with the returned
// number and, when the call failed with an error that counts, a second one with the errno text. A
// test opens a CaptureLog at some level, sets the error and verbose levels, plants errno for a
// failing call, then compares the captured lines. The levels, the delay and the protocol printer
// outlive a test, so TearDown puts them back; otherwise one test's printer would name sockets in
// the next.
class CheckStatus : public testing::Test {
protected:
    void TearDown() override
    {
        reset_check_status();
        set_check_status_error_delay(0);
        check_status_set_proto_name(nullptr);
    }
};

TEST_F(CheckStatus, WouldBlockIsNotAnError)
{
    CaptureLog log(9);
    set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
    // Level 9 would show the error line too, so the single captured line shows that EAGAIN
    // produced none.
    errno = EAGAIN;
    check_status(-1, "read", nullptr, nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], " read returned -1") << "without a socket the protocol field is empty";
}

TEST_F(CheckStatus, FailureIsReportedWithTheErrorText)
{
    CaptureLog log(1);
    set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
    errno = ECONNREFUSED;
    check_status(-1, "write", nullptr, nullptr);
    ASSERT_EQ(log.lines.size(), 1u) << "the verbose line is not shown at level 1";
    EXPECT_EQ(log.lines[0], std::string("write : ") + strerror(ECONNREFUSED) + " (code=" +
                                std::to_string(ECONNREFUSED) + ")");
}

TEST_F(CheckStatus, SocketNamesItsProtocol)
{
    CaptureLog log(9);
    set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
    // Static storage starts zeroed, so only the protocol has to be filled in.
    static struct link_socket sock;
    sock.info.proto = PROTO_UDPv4;
    // Stands in for the link socket unit's protocol printer.
    check_status_set_proto_name([](const struct link_socket *s) { return s->info.proto == PROTO_UDPv4 ? "UDPv4" : "?"; });
    const std::string proto = "UDPv4";
    check_status(42, "write", &sock, nullptr);
    // Set after the successful call, so that nothing in that call can change it. A success logs
    // one line and a failure two, hence three in total.
    errno = EMSGSIZE;
    check_status(-1, "write", &sock, nullptr);
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], proto + " write returned 42");
    EXPECT_EQ(log.lines[1], proto + " write returned -1");
    EXPECT_EQ(log.lines[2], "write " + proto + ": " + strerror(EMSGSIZE) + " (code=" + std::to_string(EMSGSIZE) + ")");
}

TEST_F(CheckStatus, SocketWithoutAPrinterHasAnEmptyField)
{
    CaptureLog log(9);
    set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
    static struct link_socket sock;
    check_status(3, "read", &sock, nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], " read returned 3");
}

TEST_F(CheckStatus, SuccessBelowTheVerboseLevelIsSilent)
{
    CaptureLog log(3);
    set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
    check_status(100, "read from TUN/TAP", nullptr, nullptr);
    EXPECT_TRUE(log.lines.empty());
    // Of these three, only EAGAIN is passed over; an interrupted call or a lack of buffers is
    // still reported.
    EXPECT_TRUE(ignore_sys_error(EAGAIN));
    EXPECT_FALSE(ignore_sys_error(EINTR));
    EXPECT_FALSE(ignore_sys_error(ENOBUFS));
}

TEST_F(CheckStatus, PauseAfterAFailure)
{
    CaptureLog log(1);
    set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
    set_check_status_error_delay(30);
    EXPECT_EQ(x_cs_err_delay_ms, 30u);
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    errno = EIO;
    check_status(-1, "read", nullptr, nullptr);
    gettimeofday(&after, nullptr);
    // 30 ms is 30000 microseconds; the bound of 25000 leaves slack for the clock. There is no
    // upper bound, since a busy machine may sleep longer.
    EXPECT_GE((after.tv_sec - before.tv_sec) * 1000000 + (after.tv_usec - before.tv_usec), 25000);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(CheckStatus, ResetClearsBothLevels)
{
    set_check_status(LOGF_LINK_ERRORS, LOGF_DEBUG9);
    reset_check_status();
    EXPECT_EQ(x_cs_info_level, 0u);
    EXPECT_EQ(x_cs_verbose_level, 0u);
}

}  // namespace
