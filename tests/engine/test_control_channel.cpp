// Control-channel text messages: cleaning and dispatch of what the peer sent,
// the sender's queueing before a key is active, and the TLS set-up record.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "../core/capture_log.h"
#include "config/options.h"
#include "core/otime.h"
#include "crypto/ssl.h"
#include "engine/corvane.h"
#include "engine/forward.h"
#include "engine/init.h"
#include "engine/ping.h"
#include "net/socket.h"

namespace {

struct ControlContext {
    struct context *c;
    struct signal_info sig {};

    ControlContext()
    {
        update_time();
        c = new context();
        init_options(&c->options, true);
        c->sig = &sig;
    }
    ~ControlContext()
    {
        uninit_options(&c->options);
        delete c;
    }
    ControlContext(const ControlContext &) = delete;
    ControlContext &operator=(const ControlContext &) = delete;

    // One message as the TLS layer hands it over: a buffer of exactly its
    // bytes (with_nul: the peer sent the terminating NUL).
    std::string receive(const std::string &bytes, bool with_nul = true)
    {
        struct gc_arena gc = gc_new();
        const int len = (int)bytes.size() + (with_nul ? 1 : 0);
        struct buffer b = alloc_buf_gc((size_t)len, &gc);
        EXPECT_TRUE(buf_write(&b, bytes.data(), (int)bytes.size()));
        if (with_nul) {
            EXPECT_TRUE(buf_write_u8(&b, 0));
        }
        process_incoming_control_message(c, &b);
        std::string text = BSTR(&b);
        EXPECT_EQ(BLEN(&b), (int)text.size() + 1) << "the length follows the cleaned text";
        gc_free(&gc);
        return text;
    }
};

struct DispatchCase {
    const char *name;
    std::string bytes;
    bool pull;
    const char *logged;       // a line that must appear
    int signal;               // raised signal, 0 for none
    const char *signal_text;
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

} // namespace

TEST_P(Dispatch, CleanedTextGoesToItsHandler)
{
    const DispatchCase &t = GetParam();
    ControlContext cc;
    cc.c->options.pull = t.pull;
    CaptureLog log;
    cc.receive(t.bytes);
    if (*t.logged) {
        EXPECT_TRUE(log.has(t.logged)) << t.logged;
    } else {
        EXPECT_FALSE(log.has("Connection reset")) << "nothing is done";
    }
    EXPECT_EQ(cc.sig.signal_received, t.signal);
    if (t.signal_text) {
        ASSERT_NE(cc.sig.signal_text, nullptr);
        EXPECT_STREQ(cc.sig.signal_text, t.signal_text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ControlChannel, Dispatch,
    ::testing::Values(
        // Line breaks and control characters are deleted, not replaced.
        DispatchCase{"UnknownIsLoggedCleaned", std::string("HEL\r\nLO\x01\x7f there\t!"), false,
                     "WARNING: Received unknown control message: HELLO there!", 0, nullptr},
        // The prefix decides: anything that begins with RESTART restarts a puller.
        DispatchCase{"RestartByPrefix", "RESTART-now", true, "Connection reset command was pushed by server", SIGUSR1,
                     "server-pushed-connection-reset"},
        DispatchCase{"RestartWithLineBreak", "RE\nSTART", true, "Connection reset command was pushed by server",
                     SIGUSR1, "server-pushed-connection-reset"},
        DispatchCase{"RestartIgnoredWithoutPull", "RESTART", false, "", 0, nullptr},
        DispatchCase{"AuthFailedEndsAPuller", "AUTH_FAILED,no\r\n", true,
                     "AUTH: Received AUTH_FAILED control message", SIGTERM, "auth-failure"},
        // PUSH_ that is neither request nor reply reaches the push handler,
        // which reports it.
        DispatchCase{"OtherPushPrefixIsBad", "PUSH_SOMETHING", true,
                     "WARNING: Received bad push/pull message: PUSH_SOMETHING", 0, nullptr},
        // A lower-case word is no known prefix.
        DispatchCase{"PrefixIsCaseSensitive", "restart", true, "WARNING: Received unknown control message: restart",
                     0, nullptr}),
    [](const ::testing::TestParamInfo<DispatchCase> &i) { return std::string(i.param.name); });

TEST(ControlChannel, TextWithoutNulEndsAtTheBufferAndStopsAtAnInnerNul)
{
    ControlContext cc;
    CaptureLog log;
    // A full buffer without NUL: its last byte gives way to the terminator.
    EXPECT_EQ(cc.receive("HELLO!", false), "HELLO");
    // Bytes after an embedded NUL are not part of the message.
    EXPECT_EQ(cc.receive(std::string("HI\0RESTART", 10)), "HI");
    EXPECT_EQ(cc.sig.signal_received, 0);
    // Text that cleans away to nothing is still an (empty) unknown message.
    EXPECT_EQ(cc.receive("\r\n\x02"), "");
    EXPECT_TRUE(log.has("WARNING: Received unknown control message: "));
}

TEST(ControlChannel, SendWithoutTlsSucceedsSilently)
{
    ControlContext cc;
    CaptureLog log;
    EXPECT_TRUE(send_control_channel_string(cc.c, "PUSH_REQUEST", 0));
    EXPECT_FALSE(log.has("SENT CONTROL"));
}

TEST(ControlChannel, SendBeforeTheKeyIsActiveIsQueuedAndRunsTheMachineAtOnce)
{
    ControlContext cc;
    struct tls_options to {};
    cc.c->c2.tls_multi = tls_multi_init(&to);
    interval_init(&cc.c->c2.tmp_int, 2, 15);
    cc.c->c2.timeval.tv_sec = 100;
    CaptureLog log;

    EXPECT_TRUE(send_control_channel_string(cc.c, "PUSH_REQUEST", 0));
    EXPECT_TRUE(log.has("SENT CONTROL [UNDEF]: 'PUSH_REQUEST' (status=1)"));
    // The next pass comes at once and the TLS machine runs in it.
    EXPECT_EQ(cc.c->c2.timeval.tv_sec, 0);
    EXPECT_EQ(cc.c->c2.timeval.tv_usec, 0);
    EXPECT_TRUE(interval_test(&cc.c->c2.tmp_int));

    // Queued with its NUL for the key once it is active.
    const struct key_state *ks = &cc.c->c2.tls_multi->session[TM_ACTIVE].key[KS_CURRENT];
    ASSERT_NE(ks->paybuf, nullptr);
    ASSERT_NE(ks->paybuf->head, nullptr);
    EXPECT_EQ(BLEN(&ks->paybuf->head->buf), 13);
    EXPECT_EQ(memcmp(BPTR(&ks->paybuf->head->buf), "PUSH_REQUEST", 13), 0);
    // Nothing is received before the key is active.
    EXPECT_EQ(tls_test_payload_len(cc.c->c2.tls_multi), 0);

    tls_multi_free(cc.c->c2.tls_multi, true);
    cc.c->c2.tls_multi = nullptr;
}

namespace {

struct ErrorCase {
    const char *name;
    int proto;
    int soft, hard;
    bool tls_exit;
    int signal;        // expected, 0 for none
    bool co_message;   // "Fatal TLS error (check_tls_errors_co), restarting"
};

class TlsErrors : public ::testing::TestWithParam<ErrorCase> {};

} // namespace

// A connection-oriented link ends on errors that kill its connection, a
// datagram link only on fatal ones; --tls-exit turns the restart into an exit.
TEST_P(TlsErrors, GateRaisesTheExitSignal)
{
    const ErrorCase &t = GetParam();
    ControlContext cc;
    struct tls_options to {};
    cc.c->c2.tls_multi = tls_multi_init(&to);
    struct link_socket sock {};
    sock.info.proto = t.proto;
    cc.c->c2.link_socket = &sock;
    cc.c->options.tls_exit = t.tls_exit;
    do_signal_on_tls_errors(cc.c);
    cc.c->c2.tls_multi->n_soft_errors = t.soft;
    cc.c->c2.tls_multi->n_hard_errors = t.hard;

    CaptureLog log;
    check_tls_errors(cc.c);
    EXPECT_EQ(cc.sig.signal_received, t.signal);
    if (t.signal) {
        EXPECT_STREQ(cc.sig.signal_text, "tls-error");
    }
    EXPECT_EQ(log.has("Fatal TLS error (check_tls_errors_co), restarting"), t.co_message);

    tls_multi_free(cc.c->c2.tls_multi, true);
    cc.c->c2.tls_multi = nullptr;
    cc.c->c2.link_socket = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    ControlChannel, TlsErrors,
    ::testing::Values(ErrorCase{"TcpSoftRestarts", PROTO_TCPv4_CLIENT, 1, 0, false, SIGUSR1, true},
                      ErrorCase{"TcpSoftWithTlsExitEnds", PROTO_TCPv4_SERVER, 1, 0, true, SIGTERM, true},
                      ErrorCase{"TcpHardOnlyWaits", PROTO_TCPv4_CLIENT, 0, 1, false, 0, false},
                      ErrorCase{"UdpHardRestartsSilently", PROTO_UDPv4, 0, 1, false, SIGUSR1, false},
                      ErrorCase{"UdpHardWithTlsExitEnds", PROTO_UDPv4, 1, 1, true, SIGTERM, false},
                      ErrorCase{"UdpSoftOnlyGoesOn", PROTO_UDPv4, 3, 0, false, 0, false}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

TEST(ControlChannel, ServerPollTimeoutRestartsOnlyWhileTheServerIsSilent)
{
    ControlContext cc;
    struct tls_options to {};
    cc.c->c2.tls_multi = tls_multi_init(&to);
    cc.c->options.server_poll_timeout = 5;
    event_timeout_init(&cc.c->c2.server_poll_interval, 5, now);

    cc.c->c2.tls_multi->n_sessions = 1;  // a session with the server was accepted
    check_server_poll_timeout_dowork(cc.c);
    EXPECT_EQ(cc.sig.signal_received, 0);

    cc.c->c2.tls_multi->n_sessions = 0;
    cc.c->persist.restart_sleep_seconds = 0;
    CaptureLog log;
    check_server_poll_timeout_dowork(cc.c);
    EXPECT_EQ(cc.sig.signal_received, SIGUSR1);
    EXPECT_STREQ(cc.sig.signal_text, "server_poll");
    EXPECT_EQ(cc.c->persist.restart_sleep_seconds, -1);
    EXPECT_TRUE(log.has("Server poll timeout, restarting"));

    tls_multi_free(cc.c->c2.tls_multi, true);
    cc.c->c2.tls_multi = nullptr;
}

// The instance's own restarts, raised while the process is already leaving
// (a SIGTERM came in the same pass, or cut short the question whose failure
// is raised now): the exit stays as it was.
TEST(ControlChannel, RestartChecksKeepAPendingExit)
{
    struct Case {
        const char *name;
        void (*check)(struct context *);
    };
    const Case cases[] = {
        {"tls errors, connection-oriented", check_tls_errors_co},
        {"tls errors, datagram", check_tls_errors_nco},
        {"server poll", check_server_poll_timeout_dowork},
        {"scheduled restart", check_scheduled_exit_dowork},
        {"ping restart", check_ping_restart_dowork},
    };
    for (const auto &t : cases) {
        ControlContext cc;
        cc.c->c2.tls_exit_signal = SIGUSR1;
        cc.c->c2.scheduled_exit_signal = SIGUSR1;
        cc.c->options.ping_rec_timeout_action = PING_RESTART;
        cc.sig.signal_received = SIGTERM;
        cc.sig.hard = true;
        CaptureLog log(1);
        t.check(cc.c);
        EXPECT_EQ(cc.sig.signal_received, SIGTERM) << t.name;
        EXPECT_TRUE(cc.sig.hard) << t.name;
        EXPECT_EQ(cc.sig.signal_text, nullptr) << t.name;
    }
}

TEST(ControlChannel, ScheduledExitRefusesNewSessions)
{
    ControlContext cc;
    struct tls_options to {};
    cc.c->c2.tls_multi = tls_multi_init(&to);
    CaptureLog log;
    schedule_exit(cc.c, 3, SIGTERM);
    EXPECT_TRUE(cc.c->c2.tls_multi->opt.single_session);
    EXPECT_TRUE(event_timeout_defined(&cc.c->c2.scheduled_exit));
    EXPECT_EQ(cc.c->c2.scheduled_exit_signal, SIGTERM);
    EXPECT_TRUE(log.has("Delayed exit in 3 seconds"));
    tls_multi_free(cc.c->c2.tls_multi, true);
    cc.c->c2.tls_multi = nullptr;
    // Without TLS state nothing is there to close.
    schedule_exit(cc.c, 1, SIGUSR1);
    EXPECT_EQ(cc.c->c2.scheduled_exit_signal, SIGUSR1);
}
