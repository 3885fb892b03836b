// Instance set-up pieces: connection profiles with their per-profile
// settings, close flags, the context levels and owned flags, the once-only
// user and group switch, start-up warnings and the packet buffers.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/capture_log.h"
#include "engine/corvane.h"
#include "engine/init.h"
#include "manage/manage.h"
#include "server/pool.h"
#include "net/child_run.h"

namespace {

// Owns a cleared context with default options and a signal record for the tests to set and read.
// The context points back into this object through sig, so the two must live and die together.
struct InitContext {
    std::unique_ptr<struct context> c{new struct context()};
    struct signal_info sig {};
    InitContext()
    {
        // The clear has to come first, since the signal pointer and the option defaults set after
        // it would otherwise be wiped.
        context_clear(c.get());
        c->sig = &sig;
        init_options(&c->options, true);
    }
    // The body runs before the members are destroyed, so the context is still alive while its
    // options are released.
    ~InitContext() { uninit_options(&c->options); }

    // The new profile starts as a copy of options.ce as it stands now, so shared settings must be
    // in place before the call. The remote is kept as a bare pointer, and the string has to
    // outlive the profile. The entry is returned so that a test can set flags on it before the
    // list is initialised.
    struct connection_entry *add_profile(int proto, const char *remote)
    {
        struct connection_entry *e = alloc_connection_entry(&c->options, LOGF_WARN);
        *e = c->options.ce;
        e->proto = proto;
        e->remote = remote;
        return e;
    }
};

} // namespace

TEST(ConnectionProfiles, WalkedInTurnAndKeptAfterSuccess)
{
    InitContext ic;
    struct context *c = ic.c.get();
    ic.add_profile(PROTO_UDPv4, "a");
    ic.add_profile(PROTO_UDPv4, "b");
    ic.add_profile(PROTO_UDPv4, "c");
    init_connection_list(c);
    std::string seen;
    // The first step selects the first profile rather than moving past it. Five steps over three
    // profiles give a, b, c and, after one wrap, a, b, which is why n_cycles is 1.
    for (int i = 0; i < 5; ++i) {
        next_connection_entry(c);
        seen += c->options.ce.remote;
    }
    EXPECT_EQ(seen, "abcab");
    EXPECT_EQ(c->options.connection_list->n_cycles, 1);
    // After a completed connection the next restart stays on the profile.
    connection_list_set_no_advance(&c->options);
    // The hold lasts for a single step: this call stays on b and the next one moves on to c.
    next_connection_entry(c);
    EXPECT_STREQ(c->options.ce.remote, "b");
    next_connection_entry(c);
    EXPECT_STREQ(c->options.ce.remote, "c");
}

TEST(ConnectionProfiles, DisabledProfilesAreSkipped)
{
    InitContext ic;
    struct context *c = ic.c.get();
    // The flag is set on the stored entry before the list is initialised. With a disabled, both
    // steps land on b, the second after passing over a again.
    ic.add_profile(PROTO_UDPv4, "a")->flags |= CONN_FLAG_DISABLED;
    ic.add_profile(PROTO_UDPv4, "b");
    init_connection_list(c);
    next_connection_entry(c);
    EXPECT_STREQ(c->options.ce.remote, "b");
    next_connection_entry(c);
    EXPECT_STREQ(c->options.ce.remote, "b");
}

TEST(ConnectionProfilesDeathTest, AllDisabledIsFatal)
{
    // The whole set-up sits inside the statement because a death test runs it in a child process.
    // The fatal message has to reach stderr there, as that is the stream the pattern is matched
    // against.
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            InitContext ic;
            struct context *c = ic.c.get();
            ic.add_profile(PROTO_UDPv4, "a")->flags |= CONN_FLAG_DISABLED;
            ic.add_profile(PROTO_UDPv4, "b")->flags |= CONN_FLAG_DISABLED;
            init_connection_list(c);
            next_connection_entry(c);
        },
        ::testing::ExitedWithCode(1), "No usable connection profiles are present");
}

// A TCP profile runs without a replay window; the UDP profiles before and
// after it keep the configured window.
TEST(ConnectionProfiles, TcpProfileDoesNotChangeReplaySettingsOfLaterUdpProfiles)
{
    InitContext ic;
    struct context *c = ic.c.get();
    c->options.replay_window = 128;
    c->options.replay_time = 30;
    ic.add_profile(PROTO_UDPv4, "u1");
    ic.add_profile(PROTO_TCPv4_CLIENT, "t");
    ic.add_profile(PROTO_UDPv4, "u2");
    init_connection_list(c);
    struct Expect {
        const char *remote;
        int window, time;
    };
    // The zeros of the TCP step must not stick: u2 gets 128 and 30 back, so each step has to start
    // from the configured values and not from what the previous profile left. The fourth step
    // wraps round and checks the same for u1.
    const Expect expect[] = {{"u1", 128, 30}, {"t", 0, 0}, {"u2", 128, 30}, {"u1", 128, 30}};
    for (const auto &e : expect) {
        next_connection_entry(c);
        EXPECT_STREQ(c->options.ce.remote, e.remote);
        EXPECT_EQ(c->options.replay_window, e.window) << e.remote;
        EXPECT_EQ(c->options.replay_time, e.time) << e.remote;
    }
}

TEST(ConnectionProfiles, PullOverUdpGetsARestartTimeout)
{
    struct Case {
        int proto;
        int pull;
        int action;
        int timeout;
    };
    // The 120 second restart needs both conditions. Dropping either UDP or pull leaves the action
    // undefined and the timeout at 0.
    const Case cases[] = {
        {PROTO_UDPv4, 1, PING_RESTART, 120},
        {PROTO_TCPv4_CLIENT, 1, PING_UNDEF, 0},
        {PROTO_UDPv4, 0, PING_UNDEF, 0},
    };
    for (const auto &tc : cases) {
        InitContext ic;
        struct context *c = ic.c.get();
        c->options.pull = tc.pull;
        // No profile is added in this test; the protocol is set on options.ce itself, and the list
        // has to work from that single entry.
        c->options.ce.proto = tc.proto;
        init_connection_list(c);
        next_connection_entry(c);
        EXPECT_EQ(c->options.ping_rec_timeout_action, tc.action);
        EXPECT_EQ(c->options.ping_rec_timeout, tc.timeout);
    }
    // A configured action is left alone.
    InitContext ic;
    ic.c->options.pull = 1;
    ic.c->options.ping_rec_timeout_action = PING_EXIT;
    ic.c->options.ping_rec_timeout = 7;
    init_connection_list(ic.c.get());
    next_connection_entry(ic.c.get());
    EXPECT_EQ(ic.c->options.ping_rec_timeout_action, PING_EXIT);
    EXPECT_EQ(ic.c->options.ping_rec_timeout, 7);
}

TEST(CloseContext, RestartSignalConversion)
{
    struct Case {
        int pending;
        int hard;
        int sig_arg;
        unsigned int flags;
        int expect;
    };
    // A sig_arg of -1 keeps the pending signal and other values replace it, including 0, which
    // clears a SIGHUP. CLOSE_HARD_USR1_TO_HUP converts only when hard is set, while
    // CLOSE_USR1_TO_HUP ignores hard. Conversion follows the replacement: with nothing pending, a
    // SIGUSR1 argument still ends as SIGHUP. Signals other than SIGUSR1 are not converted.
    const Case cases[] = {
        {SIGUSR1, 1, -1, CLOSE_HARD_USR1_TO_HUP, SIGHUP},
        {SIGUSR1, 0, -1, CLOSE_HARD_USR1_TO_HUP, SIGUSR1},
        {SIGUSR1, 0, -1, CLOSE_USR1_TO_HUP, SIGHUP},
        {SIGUSR1, 1, -1, 0, SIGUSR1},
        {SIGTERM, 1, -1, CLOSE_USR1_TO_HUP, SIGTERM},
        {0, 0, SIGTERM, 0, SIGTERM},
        {0, 0, SIGUSR1, CLOSE_USR1_TO_HUP, SIGHUP},
        {SIGHUP, 1, 0, 0, 0},
    };
    for (const auto &tc : cases) {
        InitContext ic;
        struct context *c = ic.c.get();
        c->sig->signal_received = tc.pending;
        c->sig->hard = tc.hard;
        // These contexts never brought up an instance, so every case adds CLOSE_SKIP_INSTANCE. The
        // flags printed on failure leave it out.
        close_context(c, tc.sig_arg, tc.flags | CLOSE_SKIP_INSTANCE);
        EXPECT_EQ(c->sig->signal_received, tc.expect)
            << tc.pending << "/" << tc.hard << "/" << tc.sig_arg << "/" << tc.flags;
    }
}

TEST(ContextLevels, ClearAllButFirstTimeAndPersist)
{
    std::unique_ptr<struct context> c(new struct context());
    // Filling every byte with a nonzero pattern makes a field missed by the clear show up. Until
    // the clear has run, the pointers in the struct are garbage and must not be followed.
    memset(c.get(), 0x5a, sizeof(struct context));
    c->first_time = 0;
    c->persist.restart_sleep_seconds = 10;
    context_clear_all_except_first_time(c.get());
    EXPECT_EQ(c->first_time, 0);
    EXPECT_EQ(c->persist.restart_sleep_seconds, 10);
    EXPECT_EQ(c->c0, nullptr);
    EXPECT_EQ(c->c1.tuntap, nullptr);
    EXPECT_EQ(c->c2.event_set, nullptr);
    EXPECT_EQ(c->mode, 0);
    // The signal pointer is wiped as well, so a caller that goes on using the context has to set
    // it again.
    EXPECT_EQ(c->sig, nullptr);
}

// Close steps free only what their context owns.
TEST(ContextLevels, BorrowedObjectsAreNeverClosed)
{
    InitContext ic;
    struct context *c = ic.c.get();
    // The device lives on the stack and is never marked as owned, so no close step may free it.
    struct tuntap tt;
    clear_tuntap(&tt);
    int maxev = 4;
    struct event_set *es = event_set_init(&maxev, WAITSET_FAST);
    struct context_buffers *bufs = init_context_buffers(&c->c2.frame);
    struct status_output *so = status_open(nullptr, 0, LOGF_INFO, nullptr, STATUS_MODE_WRITE);
    struct env_set *env = env_set_create(nullptr);

    c->c1.tuntap = &tt;
    c->c2.event_set = es;
    c->c2.buffers = bufs;
    c->c1.status_output = so;
    c->c2.es = env;
    // All owned flags are still zero from the clear. Each step must then leave its pointer alone,
    // and passing true here does not override that.
    do_close_tun(c, true);
    do_close_event_set(c);
    do_close_free_buf(c);
    do_close_status_output(c);
    do_env_set_destroy(c);
    EXPECT_EQ(c->c1.tuntap, &tt);
    EXPECT_EQ(c->c2.event_set, es);
    EXPECT_EQ(c->c2.buffers, bufs);
    EXPECT_EQ(c->c1.status_output, so);
    EXPECT_EQ(c->c2.es, env);

    // Owned: freed, pointer and flag cleared.
    c->c2.event_set_owned = c->c2.buffers_owned = c->c1.status_output_owned = c->c2.es_owned = 1;
    // Setting the flags hands the four heap objects to the context, so this second pass also
    // serves as the test's own clean-up. No signal is pending, so the status output is not held
    // back as it would be on SIGUSR1.
    do_close_event_set(c);
    do_close_free_buf(c);
    do_close_status_output(c);
    do_env_set_destroy(c);
    EXPECT_EQ(c->c2.event_set, nullptr);
    EXPECT_EQ(c->c2.buffers, nullptr);
    EXPECT_EQ(c->c1.status_output, nullptr);
    EXPECT_EQ(c->c2.es, nullptr);
    EXPECT_FALSE(c->c2.event_set_owned || c->c2.buffers_owned || c->c1.status_output_owned ||
                 c->c2.es_owned);
}

// The status file survives a SIGUSR1 restart and is closed on any other signal.
TEST(ContextLevels, StatusFileKeptOnlyOnSigusr1)
{
    // The process id in the name keeps test runs going on at the same time apart. The options hold
    // only a pointer to the string, which is declared outside the loop to outlive each context.
    const std::string path = "/tmp/corvane_status_" + std::to_string(getpid());
    for (int sig : {SIGUSR1, SIGHUP, SIGTERM}) {
        InitContext ic;
        struct context *c = ic.c.get();
        c->options.status_file = path.c_str();
        do_open_status_output(c);
        ASSERT_NE(c->c1.status_output, nullptr);
        EXPECT_EQ(access(path.c_str(), F_OK), 0);
        const bool made = true;
        c->sig->signal_received = sig;
        do_close_status_output(c);
        if (sig == SIGUSR1) {
            EXPECT_EQ(c->c1.status_output != nullptr, made);
            // Since the first close kept the file, a second one under SIGTERM is needed to release
            // it and to reach the same end state as the other signals.
            c->sig->signal_received = SIGTERM;
            do_close_status_output(c);
        }
        EXPECT_EQ(c->c1.status_output, nullptr) << sig;
    }
    unlink(path.c_str());
}

// The server's pool persist file: opened only when the directive names it,
// created read-write with mode 0600 (read-only with a refresh of 0), not
// opened twice, kept on SIGUSR1 and closed on any other signal.
TEST(ContextLevels, PoolPersistFileOpenedWhenNamedAndKeptOnlyOnSigusr1)
{
    const std::string path = "/tmp/corvane_ipp_" + std::to_string(getpid());
    {
        // With no file name configured, the open call does nothing and the pointer stays null.
        InitContext ic;
        do_open_ifconfig_pool_persist(ic.c.get());
        EXPECT_EQ(ic.c->c1.ifconfig_pool_persist, nullptr);
    }
    for (const int refresh : {600, 0}) {
        for (const int sig : {SIGUSR1, SIGHUP, SIGTERM}) {
            SCOPED_TRACE(std::to_string(refresh) + " " + std::to_string(sig));
            // A file left by the previous round would keep its old mode, so it is removed to let
            // the mode check see what this round created.
            unlink(path.c_str());
            // Opening read-only does not create a file, so the refresh 0 case needs one made
            // beforehand. Its 0644 differs from the 0600 of the other case, which shows that the
            // mode was left alone. That value also needs a umask that spares those bits, such as
            // 022.
            if (!refresh)
                close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
            InitContext ic;
            struct context *c = ic.c.get();
            c->options.ifconfig_pool_persist_filename = path.c_str();
            c->options.ifconfig_pool_persist_refresh_freq = refresh;
            do_open_ifconfig_pool_persist(c);
            struct ifconfig_pool_persist *p = c->c1.ifconfig_pool_persist;
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(c->c1.ifconfig_pool_persist_owned);
            EXPECT_EQ(p->fixed, refresh ? 0 : 1);
            EXPECT_EQ(status_rw_flags(p->file), refresh ? STATUS_MODE_READ | STATUS_MODE_WRITE : STATUS_MODE_READ);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, refresh ? 0600u : 0644u);
            // A repeated open must return with the same object in place; a new pointer here would
            // mean that the first one was lost.
            do_open_ifconfig_pool_persist(c);
            EXPECT_EQ(c->c1.ifconfig_pool_persist, p);

            c->sig->signal_received = sig;
            do_close_ifconfig_pool_persist(c);
            if (sig == SIGUSR1) {
                // On SIGUSR1 the same object, not a reopened one, carries over. The second close
                // under SIGTERM then releases it.
                EXPECT_EQ(c->c1.ifconfig_pool_persist, p);
                c->sig->signal_received = SIGTERM;
                do_close_ifconfig_pool_persist(c);
            }
            EXPECT_EQ(c->c1.ifconfig_pool_persist, nullptr);
            EXPECT_FALSE(c->c1.ifconfig_pool_persist_owned);
        }
    }
    unlink(path.c_str());
}

TEST(Buffers, SevenBuffersOfTheFrameSize)
{
    struct frame f;
    // Zeroing the frame first keeps fields not set below from adding to the size.
    memset(&f, 0, sizeof(f));
    f.link_mtu = 1544;
    f.extra_frame = 44;
    f.extra_buffer = 4;
    f.extra_link = 2;
    struct context_buffers *b = init_context_buffers(&f);
    // With these values the sum is 1544 + 44 + 8 + 4 = 1600 bytes for each buffer.
    const int size = 1544 + 44 + 2 * 4 + 2 * 2;  // link MTU, framing, twice the extra rooms
    for (const struct buffer *buf : {&b->aux_buf, &b->encrypt_buf, &b->decrypt_buf,
                                     &b->lzo_compress_buf, &b->lzo_decompress_buf,
                                     &b->read_link_buf, &b->read_tun_buf})
        EXPECT_EQ(buf->capacity, size);
    free_context_buffers(b);
    // Freeing a null set is allowed, so callers need no check of their own.
    free_context_buffers(nullptr);

    // Without compression the compression buffers hold nothing.
    b = init_context_buffers(&f, false);
    EXPECT_EQ(b->lzo_compress_buf.data, nullptr);
    EXPECT_EQ(b->lzo_decompress_buf.data, nullptr);
    for (const struct buffer *buf : {&b->aux_buf, &b->encrypt_buf, &b->decrypt_buf, &b->read_link_buf, &b->read_tun_buf})
        EXPECT_EQ(buf->capacity, size);
    free_context_buffers(b);
}

TEST(OptionWarnings, ExactlyOneScriptSecurityNote)
{
    struct Case {
        int level;
        const char *expect;
    };
    const Case cases[] = {
        {3, "WARNING: the current --script-security setting may allow passwords"},
        {2, "NOTE: the current --script-security setting may allow this configuration"},
        {1, "NOTE: Corvane 2.1 requires '--script-security 2' or higher"},
        {0, "NOTE: Corvane 2.1 requires '--script-security 2' or higher"},
    };
    // The level is a global shared with other tests, so it is saved here and put back at the end.
    // The checks in the loop do not return early, so a failed one still reaches the restore.
    const int saved = script_security;
    for (const auto &tc : cases) {
        InitContext ic;
        script_security = tc.level;
        CaptureLog log(1);
        do_option_warnings(ic.c.get());
        // The count guards against two levels' notes being logged together, and has() then shows
        // that the one logged is right for the level. Levels 0 and 1 share the same text.
        EXPECT_EQ(log.count("--script-security"), 1) << tc.level;
        EXPECT_TRUE(log.has(tc.expect)) << tc.level;
    }
    script_security = saved;
}

TEST(OptionWarnings, PrivilegeDropWithoutPersistence)
{
    InitContext ic;
    struct context *c = ic.c.get();
    // Only the user is set, with no group, and that is enough for the chroot warning that asks for
    // both. The persist options keep their defaults, and the ping has no matching timeout, which
    // brings out the other three warnings.
    c->options.username = "nobody";
    c->options.chroot_dir = "/var/empty";
    c->options.ping_send_timeout = 10;
    CaptureLog log(1);
    do_option_warnings(c);
    EXPECT_TRUE(log.has("without persist-tun"));
    EXPECT_TRUE(log.has("without persist-key"));
    EXPECT_TRUE(log.has("WARNING: you are using chroot without specifying user and group"));
    EXPECT_TRUE(log.has("WARNING: --ping should normally be used with --ping-restart or --ping-exit"));
}

// A user and group switch delayed until the tunnel is up still happens on a
// later instance, after a configuration re-read, when the first never came up.
TEST(PrivilegeDrop, DelayedSwitchHappensOnALaterInstance)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // Giving up root cannot be undone within a process, so the switch runs in a child and is
    // judged by its exit code and output.
    const auto res = tun_test::run_in_child([] {
        set_debug_level(1, 0);
        InitContext first;
        struct context *c = first.c.get();
        c->first_time = true;
        c->options.username = "nobody";
        c->options.groupname = "nogroup";
        do_init_first_time(c);
        do_uid_gid_chroot(c, false);  // this instance did not open the device
        // Go on only if the first instance really left the switch undone: still root, with the c0
        // level present and uid_gid_set clear.
        if (getuid() == 0 && c->c0 && !c->c0->uid_gid_set) {
            // The instance never completes; a SIGHUP re-reads the configuration.
            const int first_time = c->c0 ? 0 : 1;
            // This clear wipes the c0 pointer, the signal pointer and the options, so all that the
            // second instance needs is set again below. first_time is now 0, and
            // do_init_first_time still has to prepare the delayed switch.
            context_clear_all_except_first_time(c);
            c->first_time = first_time;
            c->sig = &first.sig;
            init_options(&c->options, true);
            c->options.username = "nobody";
            c->options.groupname = "nogroup";
            do_init_first_time(c);
            // Completing the second instance is the point at which the delayed switch has to take
            // place.
            initialization_sequence_completed(c, 0);
        }
        // _exit does not flush stdio, so without this the buffered log lines would be missing from
        // the output checked by the parent.
        fflush(stdout);
        // The user nobody and the group nogroup must both have the id 65534 on the test system.
        // Any other result exits with 3.
        _exit(getuid() == 65534 && getgid() == 65534 ? 0 : 3);
    });
    EXPECT_EQ(res.exit_code, 0) << res.output;
    EXPECT_TRUE(res.contains("NOTE: UID/GID downgrade will be delayed because of --client, --pull, "
                             "or --up-delay"))
        << res.output;
    EXPECT_TRUE(res.contains("Initialization Sequence Completed")) << res.output;
}

TEST(Timers, FirstPingIsDueAtOnce)
{
    InitContext ic;
    struct context *c = ic.c.get();
    c->options.ping_send_timeout = 10;
    c->options.ping_rec_timeout = 60;
    // The clock is refreshed before the timers are set, so that they start from the current time.
    update_time();
    do_init_timers(c, false);
    struct timeval tv = {100, 0};
    // The send timer fires although its interval is 10 seconds and no time has passed. The receive
    // timer, set in the same call, must first run its 60 seconds.
    EXPECT_TRUE(event_timeout_trigger(&c->c2.ping_send_interval, &tv, ETT_DEFAULT));
    EXPECT_FALSE(event_timeout_trigger(&c->c2.ping_rec_interval, &tv, ETT_DEFAULT));
    EXPECT_TRUE(event_timeout_defined(&c->c2.wait_for_connect));
    // No options strings: no options-consistency request timer.
    EXPECT_FALSE(event_timeout_defined(&c->c2.occ_interval));
}

// What a restart keeps of the link addresses: only on SIGUSR1, and only the
// parts the persist directives name.
TEST(ContextLevels, PersistedLinkAddresses)
{
    struct Case {
        int sig;
        int persist_local, persist_remote;
        bool local_kept, remote_kept;
    };
    const Case cases[] = {
        {SIGUSR1, 1, 0, true, false}, {SIGUSR1, 0, 1, false, true}, {SIGUSR1, 1, 1, true, true},
        {SIGUSR1, 0, 0, false, false}, {SIGHUP, 1, 1, false, false}, {SIGTERM, 1, 1, false, false},
    };
    for (const auto &tc : cases) {
        InitContext ic;
        struct context *c = ic.c.get();
        c->options.persist_local_ip = tc.persist_local;
        c->options.persist_remote_ip = tc.persist_remote;
        // The three addresses need only be nonzero, so that they count as defined before the
        // close.
        c->c1.link_socket_addr.local.sa.sin_addr.s_addr = htonl(0x0a000001);
        c->c1.link_socket_addr.remote.sa.sin_addr.s_addr = htonl(0x0a000002);
        c->c1.link_socket_addr.actual.dest.sa.sin_addr.s_addr = htonl(0x0a000003);
        c->sig->signal_received = tc.sig;
        do_close_link_socket(c);
        EXPECT_EQ(addr_defined(&c->c1.link_socket_addr.local), tc.local_kept) << tc.sig;
        EXPECT_EQ(addr_defined(&c->c1.link_socket_addr.remote), tc.remote_kept) << tc.sig;
        // The actual peer address has no option of its own; it is kept or dropped together with
        // the remote one.
        EXPECT_EQ(link_socket_actual_defined(&c->c1.link_socket_addr.actual), tc.remote_kept);
    }
}

// The key schedule survives SIGUSR1 only with --persist-key.
TEST(ContextLevels, PersistedKeySchedule)
{
    struct Case {
        int sig;
        int persist_key;
        bool kept;
    };
    const Case cases[] = {{SIGUSR1, 1, true}, {SIGUSR1, 0, false}, {SIGHUP, 1, false}};
    for (const auto &tc : cases) {
        InitContext ic;
        struct context *c = ic.c.get();
        init_key_type(&c->c1.ks.key_type, "AES-128-CBC", true, "SHA256", true, 0, false, false);
        struct key k;
        memset(&k, 0x42, sizeof(k));
        // Only the encrypt direction is filled in, and the check below shows that this is enough
        // for the pair to count as defined.
        init_key_ctx(&c->c1.ks.static_key.encrypt, &k, &c->c1.ks.key_type, 1, "Test");
        ASSERT_TRUE(key_ctx_bi_defined(&c->c1.ks.static_key));
        c->options.persist_key = tc.persist_key;
        c->sig->signal_received = tc.sig;
        do_close_free_key_schedule(c, true);
        EXPECT_EQ(key_ctx_bi_defined(&c->c1.ks.static_key), tc.kept) << tc.sig;
        // This releases what the first case kept. In the other two the schedule is already freed,
        // so the call must also accept an empty one.
        key_schedule_free(&c->c1.ks, true);
    }
}

// A server client announced to the management client but never established
// (pending or denied) is reported gone when its instance closes.
TEST(CloseInstance, ReportsAnAnnouncedClientToTheManagementInterface)
{
    // The management object is a global, so the old pointer is kept aside and put back once the
    // test's own object has been closed.
    struct management *const saved = management;
    management = management_init();
    // The flag-free round is the control: a client that was never announced must not be marked
    // closed, as the management client has not heard of it.
    for (unsigned int flags : {CLIENT_NOTE_ANNOUNCED, 0u}) {
        InitContext ic;
        struct context *c = ic.c.get();
        c->mode = CTX_MODE_CLIENT_UDP;
        c->sig->signal_received = SIGTERM;
        c->c2.mda_context.cid = 3;
        c->c2.mda_context.flags = flags;
        close_instance(c);
        // Closed only once it was announced: the notice went out.
        EXPECT_EQ((c->c2.mda_context.flags & CLIENT_NOTE_CLOSED) != 0, flags != 0) << flags;
    }
    management_close(management);
    management = saved;
}
