// Signals: the name table, the record and its replacement rule, the signal
// line, remapping, the point-to-point signal step and the statistics block.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "core/capture_log.h"
#include "core/status.h"
#include "engine/corvane.h"
#include "engine/sig.h"

namespace {

// A zeroed context on the heap whose signal record is the process-wide one.
struct SigContext {
    std::unique_ptr<struct context> c{new struct context()};
    SigContext()
    {
        context_clear(c.get());
        signal_reset(&siginfo_static);
        c->sig = &siginfo_static;
    }
    ~SigContext() { signal_reset(&siginfo_static); }
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

TEST(SignalNames, Table)
{
    EXPECT_EQ(parse_signal("SIGUSR1"), SIGUSR1);
    EXPECT_EQ(parse_signal("SIGHUP"), SIGHUP);
    EXPECT_EQ(parse_signal("sigusr1"), -1);  // case matters
    EXPECT_EQ(parse_signal("SIGKILL"), -1);
    EXPECT_EQ(parse_signal(nullptr), -1);
    EXPECT_STREQ(signal_name(SIGTERM, true), "SIGTERM");
    EXPECT_STREQ(signal_name(SIGINT, false), "sigint");
    EXPECT_STREQ(signal_name(99, true), "UNKNOWN");
    EXPECT_STREQ(signal_description(SIGUSR2, nullptr), "sigusr2");
    EXPECT_STREQ(signal_description(SIGUSR1, "ping-restart"), "ping-restart");
}

// A pending exit is never replaced by a restart or statistics request.
TEST(SignalRecord, ExitIsNotReplacedByLaterSignals)
{
    struct Case {
        int first, second, expect;
    };
    const Case cases[] = {
        {SIGTERM, SIGUSR1, SIGTERM}, {SIGTERM, SIGHUP, SIGTERM}, {SIGTERM, SIGUSR2, SIGTERM},
        {SIGINT, SIGUSR1, SIGINT},   {SIGINT, SIGTERM, SIGTERM}, {SIGUSR1, SIGTERM, SIGTERM},
        {SIGUSR1, SIGHUP, SIGHUP},   {SIGUSR2, SIGUSR1, SIGUSR1},
    };
    for (const auto &tc : cases) {
        signal_reset(&siginfo_static);
        throw_signal(tc.first);
        throw_signal(tc.second);
        EXPECT_EQ(siginfo_static.signal_received, tc.expect) << tc.first << " then " << tc.second;
        EXPECT_TRUE(siginfo_static.hard);

        signal_reset(&siginfo_static);
        throw_signal(tc.first);
        throw_signal_soft(tc.second, "later");
        EXPECT_EQ(siginfo_static.signal_received, tc.expect) << tc.first << " then soft " << tc.second;
    }
    signal_reset(&siginfo_static);
}

TEST(SignalRecord, SoftSignalCarriesItsReason)
{
    signal_reset(&siginfo_static);
    throw_signal_soft(SIGUSR1, "ping-restart");
    EXPECT_EQ(siginfo_static.signal_received, SIGUSR1);
    EXPECT_FALSE(siginfo_static.hard);
    EXPECT_STREQ(siginfo_static.signal_text, "ping-restart");
    // A hard signal leaves the text as it was.
    throw_signal(SIGHUP);
    EXPECT_TRUE(siginfo_static.hard);
    EXPECT_STREQ(siginfo_static.signal_text, "ping-restart");
    signal_reset(&siginfo_static);
    EXPECT_EQ(siginfo_static.signal_received, 0);
    EXPECT_EQ(siginfo_static.signal_text, nullptr);
    signal_reset(nullptr);  // allowed
}

// What the program raises itself is soft and carries its reason, but a
// pending exit stays as it was unless the program ends the process too: a
// failure met while the process is leaving (a question cut short by the
// exit, a timeout in the same pass) never makes it restart. The same rule
// holds in the process-wide record and in a server client's own.
TEST(SignalRecord, RaisedSignalNeverReplacesAPendingExit)
{
    struct Record {
        int sig, hard;
        const char *text;
    };
    struct Case {
        Record pending;
        int raised;
        const char *reason;
        Record expect;
    };
    const Case cases[] = {
        {{0, 0, nullptr}, SIGUSR1, "tls-error", {SIGUSR1, 0, "tls-error"}},
        {{SIGTERM, 1, nullptr}, SIGUSR1, "tls-error", {SIGTERM, 1, nullptr}},
        {{SIGINT, 1, nullptr}, SIGUSR1, "ping-restart", {SIGINT, 1, nullptr}},
        {{SIGTERM, 1, nullptr}, SIGHUP, "ip-fail", {SIGTERM, 1, nullptr}},
        {{SIGTERM, 0, "exit-with-notification"}, SIGUSR1, "connection-reset",
         {SIGTERM, 0, "exit-with-notification"}},
        {{SIGTERM, 1, nullptr}, SIGTERM, "auth-control-exit", {SIGTERM, 0, "auth-control-exit"}},
        {{SIGINT, 1, nullptr}, SIGTERM, "inactive", {SIGTERM, 0, "inactive"}},
        // Restart over restart or statistics: the program's own, and soft.
        {{SIGUSR1, 1, nullptr}, SIGUSR1, "ping-restart", {SIGUSR1, 0, "ping-restart"}},
        {{SIGUSR2, 1, nullptr}, SIGUSR1, "server_poll", {SIGUSR1, 0, "server_poll"}},
        {{SIGUSR1, 0, "server_poll"}, SIGTERM, "ping-exit", {SIGTERM, 0, "ping-exit"}},
    };
    struct signal_info client {};
    for (struct signal_info *si : {&siginfo_static, &client}) {
        for (const auto &tc : cases) {
            si->signal_received = tc.pending.sig;
            si->hard = tc.pending.hard;
            si->signal_text = tc.pending.text;
            signal_raise(si, tc.raised, tc.reason);
            const std::string what = std::string(si == &client ? "client: " : "process: ") +
                                     signal_name(tc.pending.sig, true) + " then " + tc.reason;
            EXPECT_EQ(si->signal_received, tc.expect.sig) << what;
            EXPECT_EQ(si->hard, tc.expect.hard) << what;
            EXPECT_STREQ(si->signal_text, tc.expect.text) << what;
        }
    }
    signal_reset(&siginfo_static);
}

// The link set-up and its waits take a bare variable: the process-wide
// record's own one gets the record's rules in full (soft, with the reason);
// any other (a wait's own, a server client's) the same rule on the number.
// A restart or statistics signal is set aside whole and comes back whole
// unless something was raised meanwhile; an exit is never set aside.
TEST(SignalRecord, BareVariablesTakeTheRecordsRules)
{
    struct Case {
        int pending, raised, expect;
    };
    const Case raises[] = {
        {0, SIGUSR1, SIGUSR1},      {SIGTERM, SIGUSR1, SIGTERM}, {SIGINT, SIGTERM, SIGTERM},
        {SIGHUP, SIGUSR1, SIGUSR1}, {SIGUSR2, SIGTERM, SIGTERM},
    };
    struct signal_info client {};
    for (const bool process_wide : {true, false}) {
        struct signal_info *si = process_wide ? &siginfo_static : &client;
        const std::string where = process_wide ? "process: " : "client: ";
        for (const auto &tc : raises) {
            const std::string what = where + signal_name(tc.pending, true) + " then " + signal_name(tc.raised, true);
            *si = {tc.pending, 1, "before"};
            signal_raise_var(&si->signal_received, tc.raised, "raised");
            EXPECT_EQ(si->signal_received, tc.expect) << what;
            const bool replaced = tc.expect == tc.raised;
            // Only the record's own variable carries the hardness and reason along.
            EXPECT_EQ(si->hard, process_wide && replaced ? 0 : 1) << what;
            EXPECT_STREQ(si->signal_text, process_wide && replaced ? "raised" : "before") << what;
        }

        // A lookup's ignored SIGUSR1 is cleared only while it is still the SIGUSR1.
        *si = {SIGTERM, 1, nullptr};
        signal_handled_var(&si->signal_received, SIGUSR1);
        EXPECT_EQ(si->signal_received, SIGTERM) << where;
        *si = {SIGUSR1, 1, nullptr};
        signal_handled_var(&si->signal_received, SIGUSR1);
        EXPECT_EQ(si->signal_received, 0) << where;

        for (const int exit_sig : {SIGTERM, SIGINT}) {
            *si = {exit_sig, 1, nullptr};
            struct signal_aside aside;
            signal_set_aside(&si->signal_received, &aside);
            EXPECT_EQ(si->signal_received, exit_sig) << where;
            EXPECT_EQ(aside.signal_received, 0) << where;
            signal_put_back(&si->signal_received, &aside);
            EXPECT_EQ(si->signal_received, exit_sig) << where;
        }
        for (const int later : {0, SIGUSR1, SIGTERM}) {
            const std::string what = where + "SIGHUP aside, then " + signal_name(later, true);
            *si = {SIGHUP, 1, "mgmt"};
            struct signal_aside aside;
            signal_set_aside(&si->signal_received, &aside);
            EXPECT_EQ(si->signal_received, 0) << what;
            if (later)
                signal_raise_var(&si->signal_received, later, nullptr);
            signal_put_back(&si->signal_received, &aside);
            EXPECT_EQ(si->signal_received, later ? later : SIGHUP) << what;
            if (process_wide && !later) {
                EXPECT_EQ(si->hard, 1) << what;
                EXPECT_STREQ(si->signal_text, "mgmt") << what;
            }
        }
    }
    signal_reset(&siginfo_static);
}

// Remapping turns only the signal it names: a SIGTERM that took the place of
// the SIGUSR1 before the remap is made stays (the restart policy, the inetd
// rule and --remap-usr1 all go through it).
TEST(SignalRecord, RemapTurnsOnlyTheSignalItNames)
{
    siginfo_static = {SIGUSR1, 1, "x"};
    EXPECT_TRUE(signal_remap(&siginfo_static, SIGUSR1, SIGHUP));
    EXPECT_EQ(siginfo_static.signal_received, SIGHUP);
    EXPECT_EQ(siginfo_static.hard, 1);
    EXPECT_STREQ(siginfo_static.signal_text, "x");
    siginfo_static = {SIGTERM, 1, nullptr};
    EXPECT_FALSE(signal_remap(&siginfo_static, SIGUSR1, SIGHUP));
    EXPECT_EQ(siginfo_static.signal_received, SIGTERM);
    signal_reset(&siginfo_static);
}

// A new instance or a re-read configuration starts from a clear record, but
// for an exit that came while the last one was closed or the configuration
// was read: that one is still to be acted on.
TEST(SignalRecord, ResetForANewInstanceKeepsAPendingExit)
{
    for (const int sig : {0, SIGUSR1, SIGHUP, SIGUSR2, SIGTERM, SIGINT}) {
        siginfo_static = {sig, 1, "before"};
        signal_reset_keep_exit(&siginfo_static);
        const bool exit_sig = sig == SIGTERM || sig == SIGINT;
        EXPECT_EQ(siginfo_static.signal_received, exit_sig ? sig : 0) << sig;
        EXPECT_EQ(siginfo_static.hard, exit_sig ? 1 : 0) << sig;
    }
    signal_reset(&siginfo_static);
}

TEST(SignalRecord, HandlerInstalledBySigactionRecordsAndStays)
{
    signal_reset(&siginfo_static);
    post_init_signal_catch();
    raise(SIGUSR2);
    EXPECT_EQ(siginfo_static.signal_received, SIGUSR2);
    EXPECT_TRUE(siginfo_static.hard);
    // The disposition stays after delivery.
    signal_reset(&siginfo_static);
    raise(SIGUSR2);
    EXPECT_EQ(siginfo_static.signal_received, SIGUSR2);

    // Before the instance is built, restart and statistics requests are ignored.
    signal_reset(&siginfo_static);
    pre_init_signal_catch();
    raise(SIGUSR1);
    raise(SIGHUP);
    raise(SIGUSR2);
    EXPECT_EQ(siginfo_static.signal_received, 0);
    EXPECT_EQ(signal_mode, CATCH_PRE_INIT);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
        signal(sig, SIG_DFL);
    signal_mode = 0;
}

TEST(SignalLine, Wording)
{
    struct Case {
        int sig;
        int hard;
        const char *text;
        const char *title;
        const char *expect;
    };
    const Case cases[] = {
        {SIGTERM, 1, nullptr, nullptr, "SIGTERM[hard,] received, process exiting"},
        {SIGINT, 0, "init_instance", nullptr, "SIGINT[soft,init_instance] received, process exiting"},
        {SIGUSR1, 1, nullptr, nullptr, "SIGUSR1[hard,] received, process restarting"},
        {SIGHUP, 0, "ip-fail", "client", "SIGHUP[soft,ip-fail] received, client restarting"},
        {SIGUSR2, 1, nullptr, nullptr, "Unknown signal 12 [hard,] received by process"},
    };
    for (const auto &tc : cases) {
        CaptureLog log(1);
        struct signal_info si = {tc.sig, tc.hard, tc.text};
        print_signal(&si, tc.title, LOGF_INFO);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find(tc.expect), std::string::npos) << log.lines[0];
    }
    CaptureLog log(1);
    print_signal(nullptr, nullptr, LOGF_INFO);
    EXPECT_TRUE(log.has("Unknown signal received"));
    // Below the verbosity nothing is logged.
    struct signal_info si = {SIGTERM, 1, nullptr};
    print_signal(&si, nullptr, LOGF_DEBUG3);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(SignalStep, RemapOfSigusr1)
{
    SigContext sc;
    struct context *c = sc.c.get();
    c->options.remap_sigusr1 = SIGHUP;
    siginfo_static.signal_received = SIGUSR1;
    siginfo_static.hard = true;
    remap_signal(c);
    EXPECT_EQ(c->sig->signal_received, SIGHUP);
    EXPECT_TRUE(c->sig->hard);
    // Other signals are left alone.
    c->sig->signal_received = SIGUSR2;
    remap_signal(c);
    EXPECT_EQ(c->sig->signal_received, SIGUSR2);
    c->options.remap_sigusr1 = 0;
    c->sig->signal_received = SIGUSR1;
    remap_signal(c);
    EXPECT_EQ(c->sig->signal_received, SIGUSR1);
}

TEST(SignalStep, WhatEndsTheInstance)
{
    SigContext sc;
    struct context *c = sc.c.get();
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        c->sig->signal_received = sig;
        EXPECT_TRUE(process_signal(c)) << sig;
    }
    CaptureLog log(1);
    c->sig->signal_received = SIGUSR2;
    EXPECT_FALSE(process_signal(c));
    EXPECT_EQ(c->sig->signal_received, 0);  // handled and cleared
    EXPECT_TRUE(log.has("Corvane STATISTICS"));
    EXPECT_TRUE(log.has("END"));
}

// With --explicit-exit-notify the first SIGTERM starts the notification, a
// second ends the instance at once, and a restart signal meanwhile does not
// turn the exit into a restart.
TEST(SignalStep, ExitNotification)
{
    SigContext sc;
    struct context *c = sc.c.get();
    c->options.explicit_exit_notification = 2;
    update_time();
    CaptureLog log(1);
    c->sig->signal_received = SIGTERM;
    c->sig->hard = true;
    EXPECT_FALSE(process_signal(c));
    EXPECT_TRUE(log.has("SIGTERM received, sending exit notification to peer"));
    EXPECT_EQ(c->sig->signal_received, 0);
    EXPECT_NE(c->c2.explicit_exit_notification_time_wait, 0);
    EXPECT_TRUE(event_timeout_defined(&c->c2.explicit_exit_notification_interval));

    for (int sig : {SIGUSR1, SIGHUP}) {
        c->sig->signal_received = sig;
        EXPECT_FALSE(process_signal(c)) << sig;
        EXPECT_EQ(c->sig->signal_received, 0);
    }

    // The timer sends an exit message while the window lasts.
    c->c2.occ_op = -1;
    c->c2.timeval.tv_sec = 100;
    process_explicit_exit_notification_timer_wakeup(c);
    EXPECT_EQ(c->c2.occ_op, 6);
    EXPECT_EQ(c->sig->signal_received, 0);
    // Once the window is over the instance ends with a soft SIGTERM.
    c->c2.explicit_exit_notification_time_wait = now - 2;
    c->c2.explicit_exit_notification_interval.last = now - 1;
    process_explicit_exit_notification_timer_wakeup(c);
    EXPECT_EQ(c->sig->signal_received, SIGTERM);
    EXPECT_STREQ(c->sig->signal_text, "exit-with-notification");
    EXPECT_FALSE(c->sig->hard);
    EXPECT_FALSE(event_timeout_defined(&c->c2.explicit_exit_notification_interval));

    // A second SIGTERM during the notification ends the instance.
    c->c2.explicit_exit_notification_time_wait = now;
    c->sig->signal_received = SIGTERM;
    EXPECT_TRUE(process_signal(c));
}

// A SIGTERM that arrives while SIGUSR2's statistics are written is not
// cleared with the SIGUSR2: the next step ends the instance.
TEST(SignalStep, SigtermWhileStatisticsAreWrittenStays)
{
    SigContext sc;
    struct context *c = sc.c.get();
    post_init_signal_catch();
    struct virtual_output vo = {nullptr, LOGF_MGMT_REPLY, [](void *, unsigned int, const char *line) {
                                    if (strstr(line, "TUN/TAP read bytes"))
                                        raise(SIGTERM);
                                }};
    set_debug_level(1, 0);
    msg_set_virtual_output(&vo);
    throw_signal(SIGUSR2);
    EXPECT_FALSE(process_signal(c));
    msg_set_virtual_output(nullptr);
    EXPECT_EQ(c->sig->signal_received, SIGTERM);
    EXPECT_TRUE(c->sig->hard);
    EXPECT_TRUE(process_signal(c));
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
        signal(sig, SIG_DFL);
    signal_mode = 0;
    error_reset();
}

TEST(StatusBlock, FileHoldsExactlyOneBlock)
{
    SigContext sc;
    struct context *c = sc.c.get();
    char path[] = "/tmp/corvane_status_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // A longer earlier content must not survive.
    const std::string junk(4000, 'x');
    ASSERT_EQ(write(fd, junk.data(), junk.size()), (ssize_t)junk.size());
    close(fd);

    struct status_output *so = status_open(path, 0, -1, nullptr, STATUS_MODE_WRITE);
    ASSERT_NE(so, nullptr);
    c->c2.tun_read_bytes = 1;
    c->c2.tun_write_bytes = 2;
    c->c2.link_read_bytes = 3;
    c->c2.link_write_bytes = 4;
    c->c2.link_read_bytes_auth = 5ull << 33;
    print_status(c, so);
    print_status(c, so);
    status_close(so);

    const std::string s = slurp(path);
    unlink(path);
    EXPECT_EQ(s.rfind("Corvane STATISTICS\nUpdated,", 0), 0u) << s;
    const auto tail = s.substr(s.find('\n', s.find("Updated,")) + 1);
    EXPECT_EQ(tail, "TUN/TAP read bytes,1\nTUN/TAP write bytes,2\nTCP/UDP read bytes,3\n"
                    "TCP/UDP write bytes,4\nAuth read bytes,42949672960\nEND\n");
}

TEST(StatusBlock, CompressionLinesOnlyWithCompression)
{
    SigContext sc;
    struct context *c = sc.c.get();
    {
        CaptureLog log(1);
        process_sigusr2(c);
        EXPECT_FALSE(log.has("pre-compress bytes"));
    }
    lzo_compress_init(&c->c2.lzo_compwork, COMP_FRAMING | COMP_ENABLED);
    {
        CaptureLog log(1);
        process_sigusr2(c);
        EXPECT_TRUE(log.has("pre-compress bytes,0"));
        EXPECT_TRUE(log.has("post-decompress bytes,0"));
    }
    lzo_compress_uninit(&c->c2.lzo_compwork);
}
