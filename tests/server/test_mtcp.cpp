// TCP server loop: the event state's sizes, the persistent registrations and
// what the loop's wait returns, the zero-time readiness polls of an action
// chain, the next action after a dispatch, and the per-client deferred queue
// that keeps a client's packets in order when its socket is full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/event.h"
#include "core/mbuf.h"
#include "engine/corvane.h"
#include "engine/forward.h"
#include "engine/sig.h"
#include "net/linux/tun_vnet.h"
#include "net/socket.h"
#include "net/tun.h"
#include "server/mtcp.h"
#include "server/multi.h"
#include "tests/core/capture_log.h"
#include "tests/engine/packet_builder.h"

namespace {

// Fills a non-blocking descriptor until the kernel refuses more.
void fill(int fd)
{
    std::vector<char> junk(65536, 'x');
    while (write(fd, junk.data(), junk.size()) > 0) {
    }
}

// Reads what a descriptor holds now (it is non-blocking).
std::string drain(int fd)
{
    std::string out;
    char b[4096];
    ssize_t n;
    while ((n = read(fd, b, sizeof(b))) > 0)
        out.append(b, (size_t)n);
    return out;
}

struct buffer packet(const std::string &payload)
{
    struct buffer b = alloc_buf(256);
    EXPECT_TRUE(buf_init(&b, 32));  // head room for the length prefix
    EXPECT_TRUE(buf_write(&b, payload.data(), (int)payload.size()));
    return b;
}

// One server with one client: the client's socket is one end of a stream
// socket pair (the other end plays the peer), the tun device one end of
// another pair.
class MtcpTest : public ::testing::Test {
protected:
    struct multi_context *m = nullptr;
    struct multi_instance *mi = nullptr;
    struct signal_info sig {};
    struct signal_info top_sig {};
    struct tuntap tt {};
    struct link_socket_actual peer_addr {};
    int client[2] = {-1, -1};  // [0] the server's client socket, [1] the peer
    int tun[2] = {-1, -1};     // [0] the device, [1] the kernel side
    std::vector<struct buffer> bufs;

    void SetUp() override
    {
        error_reset();
        update_time();
        m = (struct multi_context *)calloc(1, sizeof(struct multi_context));
        int maxclients = 8;
        m->mtcp = multi_tcp_init(8, &maxclients);
        m->top.sig = &top_sig;

        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, client), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, tun), 0);
        tt.fd = tun[0];
        tt.ip_fd = -1;

        mi = (struct multi_instance *)calloc(1, sizeof(struct multi_instance));
        mi->vaddr_handle = -1;
        struct context *c = &mi->context;
        c->sig = &sig;
        c->mode = CTX_MODE_CLIENT_TCP;
        c->c2.event_set_max = 4;
        c->c2.event_set = event_set_init(&c->c2.event_set_max, WAITSET_FAST);
        c->c1.tuntap = &tt;
        c->c2.frame.link_mtu = 1500;
        c->c2.to_link_addr = &peer_addr;

        struct link_socket *ls = link_socket_new();
        ls->sd = client[0];
        ls->info.proto = PROTO_TCPv4_SERVER;
        // The stream reader as the socket's frame set-up leaves it.
        ls->stream_buf_data = alloc_buf(1600);
        ASSERT_TRUE(buf_init(&ls->stream_buf_data, 16));
        ls->stream_buf_data.len = 1500;
        struct stream_buf *sb = &ls->stream_buf;
        sb->buf_init = ls->stream_buf_data;
        sb->maxlen = sb->buf_init.len;
        sb->buf_init.len = 0;
        sb->residual = alloc_buf((size_t)sb->maxlen);
        sb->buf = sb->buf_init;
        sb->len = -1;
        ls->stream_send = alloc_buf(1502);
        c->c2.link_socket = ls;
        mi->tcp_link_out_deferred = mbuf_init(8);
    }

    void TearDown() override
    {
        struct context *c = &mi->context;
        link_socket_close(c->c2.link_socket);  // closes client[0], frees the tail buffer
        event_free(c->c2.event_set);
        mbuf_free(mi->tcp_link_out_deferred);
        free(mi);
        tun_vnet_free(tt.vnet);
        multi_tcp_free(m->mtcp);
        free(m);
        for (int fd : {client[1], tun[0], tun[1]})
            if (fd >= 0)
                close(fd);
        for (auto &b : bufs)
            free_buf(&b);
        error_reset();
    }

    struct buffer keep(struct buffer b)
    {
        bufs.push_back(b);
        return b;
    }
};

// ---------------------------------------------------------------------------

TEST(MtcpNames, EveryActionHasItsNameAndOthersAreUnknown)
{
    const std::vector<std::pair<int, const char *>> cases = {
        {TA_UNDEF, "TA_UNDEF"},
        {TA_SOCKET_READ, "TA_SOCKET_READ"},
        {TA_SOCKET_READ_RESIDUAL, "TA_SOCKET_READ_RESIDUAL"},
        {TA_SOCKET_WRITE, "TA_SOCKET_WRITE"},
        {TA_SOCKET_WRITE_READY, "TA_SOCKET_WRITE_READY"},
        {TA_SOCKET_WRITE_DEFERRED, "TA_SOCKET_WRITE_DEFERRED"},
        {TA_TUN_READ, "TA_TUN_READ"},
        {TA_TUN_WRITE, "TA_TUN_WRITE"},
        {TA_INITIAL, "TA_INITIAL"},
        {TA_TIMEOUT, "TA_TIMEOUT"},
        {TA_TUN_WRITE_TIMEOUT, "TA_TUN_WRITE_TIMEOUT"},
        {11, "?"},
        {-1, "?"},
    };
    for (const auto &[code, name] : cases)
        EXPECT_STREQ(pract(code), name) << code;
}

TEST(MtcpInit, ClientsAreLimitedToWhatTheEventSetWatches)
{
    struct Case {
        int maxevents;
        int maxclients;
        int want_clients;
        int want_events;
    };
    const Case cases[] = {
        {1000, 1000, 1000, 1004},
        {10, 50, 10, 14},  // more clients asked for than the set watches
        {10, 3, 3, 14},
        {10, 0, 1, 14},  // at least one
        {1, 1, 1, 5},
    };
    for (const Case &k : cases) {
        CaptureLog log;
        int maxclients = k.maxclients;
        struct multi_tcp *mtcp = multi_tcp_init(k.maxevents, &maxclients);
        EXPECT_EQ(maxclients, k.want_clients) << k.maxevents << "/" << k.maxclients;
        EXPECT_EQ(mtcp->maxevents, k.want_events);
        EXPECT_EQ(mtcp->n_esr, 0);
        EXPECT_TRUE(log.has("MULTI: TCP INIT maxclients=" + std::to_string(k.want_clients) +
                            " maxevents=" + std::to_string(k.want_events)));
        multi_tcp_free(mtcp);
    }
    multi_tcp_free(nullptr);
    multi_tcp_delete_event(nullptr, 3);
}

// Each TCP client holds a descriptor: a limit below what the server holds
// plus --max-clients refuses clients early, and the server says so.
TEST(MtcpInit, DescriptorLimitBelowMaxClientsIsReported)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int open_now = 0;
    for (int fd = 0; fd < 1024; ++fd)
        open_now += fcntl(fd, F_GETFD) >= 0;
    struct rlimit low = saved;
    low.rlim_cur = (rlim_t)(open_now + 100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        CaptureLog log;
        int maxclients = 1000;
        struct multi_tcp *mtcp = multi_tcp_init(1000, &maxclients);
        // The set-up reserve stays free; the event set may hold one more
        // descriptor of its own.
        const int room = multi_tcp_check_descriptor_limit(1000);
        EXPECT_GE(room, 100 - MTCP_SETUP_DESCRIPTORS - 1);
        EXPECT_LE(room, 100 - MTCP_SETUP_DESCRIPTORS);
        EXPECT_TRUE(log.has("MULTI: the descriptor limit (RLIMIT_NOFILE) of " + std::to_string(open_now + 100) +
                            " leaves room for "))
            << (log.lines.empty() ? std::string() : log.lines.back());
        EXPECT_TRUE(log.has("fewer than --max-clients 1000"));
        multi_tcp_free(mtcp);

        // Room enough: nothing said.
        const int before = log.count("descriptor limit");
        EXPECT_GE(multi_tcp_check_descriptor_limit(50), 50);
        EXPECT_EQ(log.count("descriptor limit"), before);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(MtcpInitDeath, NoEventsIsAnAssertion)
{
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            int maxclients = 1;
            multi_tcp_init(0, &maxclients);
        },
        testing::ExitedWithCode(1), "Assertion failed at .*mtcp");
}

// ---------------------------------------------------------------------------
// The loop's wait

TEST_F(MtcpTest, WaitReportsListenTunAndClientEventsWithTheirCookies)
{
    // The listening socket of the top context.
    const int lsd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(lsd, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(lsd, 4), 0);
    socklen_t slen = sizeof(sa);
    ASSERT_EQ(getsockname(lsd, (struct sockaddr *)&sa, &slen), 0);
    struct link_socket *top_ls = link_socket_new();
    top_ls->sd = lsd;
    top_ls->info.proto = PROTO_TCPv4_SERVER;
    m->top.c2.link_socket = top_ls;
    m->top.c1.tuntap = &tt;

    // Nothing ready: a timed-out wait.
    m->top.c2.timeval = {0, 20000};
    EXPECT_EQ(multi_tcp_wait(&m->top, m->mtcp), 0);
    EXPECT_EQ(m->mtcp->n_esr, 0);
    EXPECT_TRUE(top_ls->listen_persistent_queued);
    EXPECT_EQ(m->mtcp->tun_rwflags, WAIT_READ);

    // A connection.
    const int cl = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(cl, (struct sockaddr *)&sa, sizeof(sa)), 0);
    m->top.c2.timeval = {2, 0};
    ASSERT_EQ(multi_tcp_wait(&m->top, m->mtcp), 1);
    EXPECT_EQ(m->mtcp->n_esr, 1);
    EXPECT_EQ((uintptr_t)m->mtcp->esr[0].arg, EVENT_ARG_LISTEN);
    EXPECT_TRUE(m->mtcp->esr[0].rwflags & WAIT_READ);
    const int accepted = accept(lsd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(accepted);

    // The tun device, and a client socket registered by the chain's end.
    ASSERT_EQ(write(tun[1], "p", 1), 1);
    multi_tcp_set_global_rw_flags(m, mi);
    EXPECT_TRUE(mi->socket_set_called);
    ASSERT_EQ(write(client[1], "q", 1), 1);
    ASSERT_EQ(multi_tcp_wait(&m->top, m->mtcp), 2);
    bool saw_tun = false, saw_client = false;
    for (int i = 0; i < m->mtcp->n_esr; ++i) {
        const uintptr_t arg = (uintptr_t)m->mtcp->esr[i].arg;
        saw_tun |= arg == EVENT_ARG_TUN;
        if (m->mtcp->esr[i].arg == mi) {
            saw_client = true;
            EXPECT_GE(arg, EVENT_ARG_MIN_INSTANCE);
        }
    }
    EXPECT_TRUE(saw_tun);
    EXPECT_TRUE(saw_client);

    // Closing the client drops its socket and the unserved results.
    multi_tcp_dereference_instance(m->mtcp, mi);
    EXPECT_EQ(m->mtcp->n_esr, 0);
    drain(tun[0]);
    m->top.c2.timeval = {0, 20000};
    EXPECT_EQ(multi_tcp_wait(&m->top, m->mtcp), 0) << "the closed client's socket is still watched";

    close(cl);
    link_socket_close(top_ls);
}

// Packets still to be cut from one device read do not make the device
// readable: the loop's wait must not sleep on them. Here each packet the
// chain reads goes nowhere (as one dropped for a saturated client would), so
// no chain ends with a read of the rest.
TEST_F(MtcpTest, PacketsLeftFromADeviceReadAreServedWithoutWaitingForTheDevice)
{
    struct context_buffers bufs {};
    bufs.read_tun_buf = alloc_buf(2000);
    m->top.c2.buffers = &bufs;
    m->top.c2.frame.link_mtu = 1500;
    m->top.c1.tuntap = &tt;
    tt.vnet = tun_vnet_new();

    const std::vector<uint8_t> d = pkt::offloaded_read(3, 1000);
    ASSERT_EQ(write(tun[1], d.data(), d.size()), (ssize_t)d.size());
    for (int left = 2; left >= 0; --left) {
        SCOPED_TRACE(left);
        m->top.c2.timeval = {2, 0};
        ASSERT_EQ(multi_tcp_wait(&m->top, m->mtcp), 1);
        EXPECT_EQ((uintptr_t)m->mtcp->esr[0].arg, EVENT_ARG_TUN);
        EXPECT_EQ(m->mtcp->esr[0].rwflags, WAIT_READ);
        multi_tcp_process_io(m);
        EXPECT_EQ(tt.vnet->left, left) << "one packet of the read a pass";
    }
    EXPECT_FALSE(tun_read_residual(&tt));
    m->top.c2.timeval = {0, 20000};
    EXPECT_EQ(multi_tcp_wait(&m->top, m->mtcp), 0) << "nothing left: the wait waits again";
    free_buf(&bufs.read_tun_buf);
}

// The packets left from a device read are served beside whatever else is
// ready, once: the wait does not sleep, and does not hide the other sources.
TEST_F(MtcpTest, PacketsLeftFromADeviceReadComeBesideTheOtherReadySources)
{
    m->top.c1.tuntap = &tt;
    tt.vnet = tun_vnet_new();
    multi_tcp_set_global_rw_flags(m, mi);
    struct Case {
        const char *name;
        bool residue, client_readable, device_readable;
        int events;
    } cases[] = {
        {"the rest of a read alone", true, false, false, 1},
        {"and a client's data", true, true, false, 2},
        {"and a new device read", true, false, true, 1},
        {"nothing left, nothing ready", false, false, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<uint8_t> d = pkt::offloaded_read(3, 1000);
        memcpy(tt.vnet->data, d.data(), d.size());
        ASSERT_EQ(tun_vnet_load(tt.vnet, (int)d.size(), 1500), 3);
        if (!k.residue)
            tt.vnet->left = 0;
        if (k.client_readable) {
            ASSERT_EQ(write(client[1], "c", 1), 1);
        }
        if (k.device_readable) {
            ASSERT_EQ(write(tun[1], "t", 1), 1);
        }

        m->top.c2.timeval = {k.events ? 2 : 0, k.events ? 0 : 20000};
        ASSERT_EQ(multi_tcp_wait(&m->top, m->mtcp), k.events);
        int tun_events = 0;
        bool saw_client = false;
        for (int i = 0; i < m->mtcp->n_esr; ++i) {
            if ((uintptr_t)m->mtcp->esr[i].arg == EVENT_ARG_TUN) {
                ++tun_events;
                EXPECT_TRUE(m->mtcp->esr[i].rwflags & WAIT_READ);
            }
            saw_client |= m->mtcp->esr[i].arg == mi;
        }
        EXPECT_EQ(tun_events, k.residue ? 1 : 0);
        EXPECT_EQ(saw_client, k.client_readable);
        drain(client[0]);
        drain(tun[0]);
    }
}

TEST_F(MtcpTest, ClientSocketIsWatchedForWritingOnlyWhileItHasDeferredPackets)
{
    multi_tcp_set_global_rw_flags(m, nullptr);  // no instance: nothing
    EXPECT_FALSE(mi->socket_set_called);

    multi_tcp_set_global_rw_flags(m, mi);
    EXPECT_TRUE(mi->socket_set_called);
    EXPECT_EQ(mi->tcp_rwflags, WAIT_READ);

    struct buffer b = keep(packet("A"));
    struct mbuf_buffer *mb = mbuf_alloc_buf(&b);
    struct mbuf_item item = {mb, mi};
    mbuf_add_item(mi->tcp_link_out_deferred, &item);
    mbuf_free_buf(mb);
    multi_tcp_set_global_rw_flags(m, mi);
    EXPECT_EQ(mi->tcp_rwflags, WAIT_WRITE);

    // The peer does not read, but the registration asks for write readiness only.
    ASSERT_EQ(write(client[1], "r", 1), 1);
    m->top.c2.timeval = {0, 0};
    m->top.c2.link_socket = nullptr;
    ASSERT_EQ(multi_tcp_wait(&m->top, m->mtcp), 1);
    EXPECT_EQ(m->mtcp->esr[0].arg, mi);
    EXPECT_EQ(m->mtcp->esr[0].rwflags, WAIT_WRITE);

    struct mbuf_item out;
    ASSERT_TRUE(mbuf_extract_item(mi->tcp_link_out_deferred, &out));
    mbuf_free_buf(out.buffer);
    multi_tcp_set_global_rw_flags(m, mi);
    EXPECT_EQ(mi->tcp_rwflags, WAIT_READ);
}

// ---------------------------------------------------------------------------
// Zero-time polls inside a chain

TEST_F(MtcpTest, WaitLiteTurnsReadinessIntoTheNextAction)
{
    int pending = false;

    // Nothing to read on either source.
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_SOCKET_READ, &pending), TA_UNDEF);
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_TUN_READ, &pending), TA_UNDEF);

    ASSERT_EQ(write(client[1], "a", 1), 1);
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_SOCKET_READ, &pending), TA_SOCKET_READ);
    ASSERT_EQ(write(tun[1], "b", 1), 1);
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_TUN_READ, &pending), TA_TUN_READ);
    EXPECT_FALSE(pending) << "only a socket write passes tun input on";

    // Writable sockets and devices keep their action.
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_TUN_WRITE, &pending), TA_TUN_WRITE);
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_SOCKET_WRITE, &pending), TA_SOCKET_WRITE);
    EXPECT_TRUE(pending) << "the readable tun device is remembered for the end of the chain";

    // The zero-time poll leaves no wait behind.
    EXPECT_EQ(mi->context.c2.timeval.tv_sec, 0);
    EXPECT_FALSE(signal_pending(&mi->context));
}

TEST_F(MtcpTest, FullSocketDefersAndTunInputIsRememberedOnlyWhenReadable)
{
    fill(client[0]);
    int pending = false;
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_SOCKET_WRITE, &pending), TA_SOCKET_WRITE_DEFERRED);
    EXPECT_FALSE(pending);

    ASSERT_EQ(write(tun[1], "t", 1), 1);
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_SOCKET_WRITE, &pending), TA_SOCKET_WRITE_DEFERRED);
    EXPECT_TRUE(pending);
}

TEST_F(MtcpTest, SocketWithATailStillWaitingCountsAsFull)
{
    // A writable socket, but the tail of a packet taken only in part waits.
    ASSERT_TRUE(buf_write(&mi->context.c2.link_socket->stream_send, "XY", 2));
    int pending = false;
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_SOCKET_WRITE, &pending), TA_SOCKET_WRITE_DEFERRED);
    multi_tcp_set_global_rw_flags(m, mi);
    EXPECT_EQ(mi->tcp_rwflags, WAIT_WRITE);
}

TEST_F(MtcpTest, DeviceThatStaysFullForASecondTimesOut)
{
    fill(tun[0]);
    int pending = false;
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_TUN_WRITE, &pending), TA_TUN_WRITE_TIMEOUT);
}

// A device deleted under the server shows an error to a wait for its
// writability (here a tun descriptor attached to no interface, which answers
// as a deleted one): the write is tried and tells what is wrong, rather than
// the packet dropped a second later as if the device were full.
TEST_F(MtcpTest, DeviceThatShowsAnErrorIsWrittenNotTimedOut)
{
    const int gone = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (gone < 0)
        GTEST_SKIP() << "needs /dev/net/tun";
    close(tun[0]);
    tun[0] = tt.fd = gone;
    int pending = false;
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_TUN_WRITE, &pending), TA_TUN_WRITE);
    EXPECT_EQ(multi_tcp_wait_lite(m, mi, TA_TUN_READ, &pending), TA_TUN_READ);
    EXPECT_FALSE(pending);
}

// A signal that interrupts the wait is the server's: it must not close the
// client whose context happened to run the wait.
TEST_F(MtcpTest, SignalDuringAChainWaitStaysWithTheServer)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int signum) { siginfo_static.signal_received = signum; };
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    siginfo_static.signal_received = 0;

    fill(tun[0]);
    const pthread_t waiter = pthread_self();
    std::thread poke([waiter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(waiter, SIGUSR2);
    });
    int pending = false;
    const int action = multi_tcp_wait_lite(m, mi, TA_TUN_WRITE, &pending);
    poke.join();
    sigaction(SIGUSR2, &old, nullptr);

    EXPECT_EQ(action, TA_TUN_WRITE_TIMEOUT);
    EXPECT_EQ(siginfo_static.signal_received, SIGUSR2);
    EXPECT_FALSE(signal_pending(&mi->context)) << "the client would be closed for the server's signal";
    siginfo_static.signal_received = 0;
}

TEST_F(MtcpTest, WaitLiteOfAnotherActionIsFatal)
{
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            int pending = false;
            multi_tcp_wait_lite(m, mi, TA_TIMEOUT, &pending);
        },
        testing::ExitedWithCode(1), "MULTI TCP: multi_tcp_wait_lite, unhandled action=9");
}

TEST_F(MtcpTest, DispatchOfNoActionIsFatal)
{
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            multi_tcp_dispatch(m, mi, TA_UNDEF);
        },
        testing::ExitedWithCode(1), "MULTI TCP: multi_tcp_dispatch, unhandled action=0");
}

// ---------------------------------------------------------------------------
// The next action

TEST_F(MtcpTest, PostPicksTunWriteThenSocketWriteThenResidualThenNothing)
{
    struct context *c = &mi->context;
    struct Case {
        bool to_tun;
        bool to_link;
        bool residual;
        int want;
    };
    const Case cases[] = {
        {true, false, false, TA_TUN_WRITE},
        {true, true, true, TA_TUN_WRITE},
        {false, true, true, TA_SOCKET_WRITE},
        {false, false, true, TA_SOCKET_READ_RESIDUAL},
        {false, false, false, TA_UNDEF},
    };
    for (const Case &k : cases) {
        c->c2.to_tun = k.to_tun ? keep(packet("tun")) : clear_buf();
        c->c2.to_link = k.to_link ? keep(packet("link")) : clear_buf();
        c->c2.link_socket->stream_buf.residual_fully_formed = k.residual;
        mi->socket_set_called = false;
        EXPECT_EQ(multi_tcp_post(m, mi, TA_SOCKET_READ), k.want) << k.to_tun << k.to_link << k.residual;
        // Only a chain that ends registers the socket again.
        EXPECT_EQ(mi->socket_set_called != 0, k.want == TA_UNDEF);
    }
    c->c2.to_tun = clear_buf();
    c->c2.to_link = clear_buf();
    c->c2.link_socket->stream_buf.residual_fully_formed = false;

    // Without an instance the top context decides, and has nothing.
    EXPECT_EQ(multi_tcp_post(m, nullptr, TA_TUN_READ), TA_UNDEF);
    EXPECT_EQ(multi_tcp_context(m, nullptr), &m->top);
    EXPECT_EQ(multi_tcp_context(m, mi), &mi->context);
}

// ---------------------------------------------------------------------------
// The deferred queue

TEST_F(MtcpTest, DeferredPacketsLeaveOldestFirstAndBeforeNewOnes)
{
    struct context *c = &mi->context;

    // The socket was full: A is deferred.
    c->c2.to_link = keep(packet("A"));
    m->pending = mi;
    EXPECT_TRUE(multi_tcp_process_outgoing_link(m, true, 0));
    EXPECT_EQ(mbuf_len(mi->tcp_link_out_deferred), 1);
    EXPECT_EQ(BLEN(&c->c2.to_link), 0);
    EXPECT_EQ(m->pending, nullptr);

    // B finds A waiting: it goes behind A even though the socket has room.
    c->c2.to_link = keep(packet("B"));
    m->pending = mi;
    EXPECT_TRUE(multi_tcp_process_outgoing_link(m, false, 0));
    EXPECT_EQ(mbuf_len(mi->tcp_link_out_deferred), 2);
    EXPECT_EQ(drain(client[1]), "");

    // Each writable event sends one, oldest first, framed with its length.
    EXPECT_TRUE(multi_tcp_process_outgoing_link_ready(m, mi, 0));
    EXPECT_EQ(drain(client[1]), std::string("\0\1A", 3));
    EXPECT_TRUE(multi_tcp_process_outgoing_link_ready(m, mi, 0));
    EXPECT_EQ(drain(client[1]), std::string("\0\1B", 3));
    EXPECT_FALSE(mbuf_defined(mi->tcp_link_out_deferred));
    EXPECT_TRUE(multi_tcp_process_outgoing_link_ready(m, mi, 0)) << "an empty queue has nothing to send";

    // With the queue empty a packet is written at once.
    c->c2.to_link = keep(packet("C"));
    m->pending = mi;
    EXPECT_TRUE(multi_tcp_process_outgoing_link(m, false, 0));
    EXPECT_EQ(drain(client[1]), std::string("\0\1C", 3));
    EXPECT_EQ(mbuf_len(mi->tcp_link_out_deferred), 0);

    // Nothing pending and nothing queued: nothing to send.
    m->pending = nullptr;
    EXPECT_TRUE(multi_tcp_process_outgoing_link(m, false, 0));
}

TEST_F(MtcpTest, TailOfAPartlySentPacketGoesBeforeTheDeferredOnes)
{
    struct context *c = &mi->context;
    ASSERT_TRUE(buf_write(&c->c2.link_socket->stream_send, "\0\2XY", 4));

    c->c2.to_link = keep(packet("D"));
    m->pending = mi;
    EXPECT_TRUE(multi_tcp_process_outgoing_link(m, false, 0));
    EXPECT_EQ(mbuf_len(mi->tcp_link_out_deferred), 1) << "a packet behind a waiting tail is deferred";
    EXPECT_EQ(drain(client[1]), "");

    EXPECT_TRUE(multi_tcp_process_outgoing_link_ready(m, mi, 0));
    EXPECT_EQ(drain(client[1]), std::string("\0\2XY\0\1D", 7));
    EXPECT_FALSE(link_socket_write_pending(c->c2.link_socket));
}

TEST_F(MtcpTest, TailThatStillDoesNotFitKeepsTheQueue)
{
    struct context *c = &mi->context;
    fill(client[0]);
    ASSERT_TRUE(buf_write(&c->c2.link_socket->stream_send, "\0\2XY", 4));
    c->c2.to_link = keep(packet("E"));
    m->pending = mi;
    EXPECT_TRUE(multi_tcp_process_outgoing_link(m, true, 0));
    EXPECT_TRUE(multi_tcp_process_outgoing_link_ready(m, mi, 0));
    EXPECT_EQ(mbuf_len(mi->tcp_link_out_deferred), 1);
    EXPECT_TRUE(link_socket_write_pending(c->c2.link_socket));
    EXPECT_FALSE(signal_pending(c));
}

TEST_F(MtcpTest, TailThatCannotBeSentResetsTheClient)
{
    // The peer is gone: the tail's send fails, and the client is reset
    // rather than watched for writing for ever.
    struct context *c = &mi->context;
    ASSERT_TRUE(buf_write(&c->c2.link_socket->stream_send, "\0\2XY", 4));
    close(client[1]);
    client[1] = -1;
    CaptureLog log;
    EXPECT_TRUE(multi_tcp_process_outgoing_link_ready(m, mi, 0));
    EXPECT_TRUE(signal_pending(c));
    EXPECT_EQ(c->sig->signal_received, SIGUSR1);
    EXPECT_STREQ(c->sig->signal_text, "connection-reset");
    EXPECT_TRUE(log.has("MULTI TCP: write of a deferred packet failed"));
}

TEST_F(MtcpTest, DeferredQueueOfAClientThatStopsReadingDropsItsOldest)
{
    struct context *c = &mi->context;
    // Capacity 8: the ninth deferred packet pushes out the first.
    for (int i = 0; i < 9; ++i) {
        c->c2.to_link = keep(packet(std::string(1, (char)('a' + i))));
        m->pending = mi;
        multi_tcp_process_outgoing_link(m, true, 0);
    }
    EXPECT_EQ(mbuf_len(mi->tcp_link_out_deferred), 8);
    EXPECT_TRUE(multi_tcp_process_outgoing_link_ready(m, mi, 0));
    EXPECT_EQ(drain(client[1]), std::string("\0\1b", 3));
}

}  // namespace
