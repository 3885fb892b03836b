// UDP server loop: the request word of the next wait, the lookup of a
// datagram's sender, the vetting of new senders (tls-auth, --connect-freq)
// and the one-action-per-pass dispatch.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/list.h"
#include "core/mbuf.h"
#include "core/otime.h"
#include "crypto/ssl.h"
#include "engine/corvane.h"
#include "engine/forward.h"
#include "net/linux/udp_batch.h"
#include "net/socket.h"
#include "server/mroute.h"
#include "server/mudp.h"
#include "server/multi.h"
#include "tests/core/capture_log.h"

namespace {

class MudpTest : public ::testing::Test {
protected:
    struct multi_context *m = nullptr;
    struct multi_instance *mi = nullptr;
    struct signal_info top_sig {};
    struct buffer datagram {};
    std::vector<struct buffer> bufs;

    void SetUp() override
    {
        error_reset();
        update_time();
        m = (struct multi_context *)calloc(1, sizeof(struct multi_context));
        m->top.sig = &top_sig;
        m->hash = hash_init(256, 12345, mroute_addr_hash_function, mroute_addr_compare_function);
        m->new_connection_limiter = frequency_limit_init(0, 0);
        m->mbuf = mbuf_init(16);
        mi = (struct multi_instance *)calloc(1, sizeof(struct multi_instance));
        mi->vaddr_handle = -1;
        datagram = alloc_buf(128);
        m->top.c2.buf = datagram;
    }

    void TearDown() override
    {
        mbuf_free(m->mbuf);
        frequency_limit_free(m->new_connection_limiter);
        hash_free(m->hash);
        free(mi);
        free(m);
        free_buf(&datagram);
        for (auto &b : bufs)
            free_buf(&b);
        error_reset();
    }

    void from(const char *addr, int port)
    {
        struct sockaddr_in *sa = &m->top.c2.from.dest.sa;
        memset(sa, 0, sizeof(*sa));
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = inet_addr(addr);
        sa->sin_port = htons((uint16_t)port);
    }

    void payload(uint8_t first_byte)
    {
        buf_init(&m->top.c2.buf, 0);
        const uint8_t bytes[] = {first_byte, 1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_TRUE(buf_write(&m->top.c2.buf, bytes, sizeof(bytes)));
    }

    struct buffer packet()
    {
        struct buffer b = alloc_buf(64);
        EXPECT_TRUE(buf_write(&b, "pkt", 3));
        bufs.push_back(b);
        return b;
    }
};

TEST_F(MudpTest, RequestWordFollowsPendingOutputThenTheQueue)
{
    // Idle: read both sources.
    EXPECT_EQ(p2mp_iow_flags(m), 0x20Cu);
    EXPECT_EQ(p2mp_iow_flags(m), WANT_SIGNAL | WANT_TUN_READ | WANT_LINK_READ);

    // Queued broadcast items: only socket writability.
    struct buffer b = packet();
    struct mbuf_buffer *mb = mbuf_alloc_buf(&b);
    struct mbuf_item item = {mb, mi};
    mbuf_add_item(m->mbuf, &item);
    mbuf_free_buf(mb);
    EXPECT_EQ(p2mp_iow_flags(m), 0x280u);

    // A pending client's packet comes before the queue, and nothing is read.
    struct Case {
        bool to_tun;
        bool to_link;
        unsigned int want;
    };
    const Case cases[] = {
        {true, false, WANT_SIGNAL | WANT_TUN_WRITE},
        {false, true, WANT_SIGNAL | WANT_LINK_WRITE},
        {true, true, WANT_SIGNAL | WANT_TUN_WRITE | WANT_LINK_WRITE},
        {false, false, WANT_SIGNAL},
    };
    m->pending = mi;
    for (const Case &k : cases) {
        mi->context.c2.to_tun = k.to_tun ? packet() : clear_buf();
        mi->context.c2.to_link = k.to_link ? packet() : clear_buf();
        EXPECT_EQ(p2mp_iow_flags(m), k.want) << k.to_tun << k.to_link;
    }
}

// Datagrams of a batch that the socket took only in part go out before
// anything else: the next wait is for socket writability, beside the pending
// client's own write, and nothing is read.
TEST_F(MudpTest, BatchLeftOverGoesBeforeReadsAndTheQueue)
{
    struct link_socket *ls = link_socket_new();
    ls->info.proto = PROTO_UDPv4;
    ls->batch = udp_batch_new();
    m->top.c2.link_socket = ls;
    const uint8_t d[] = {1, 2, 3};
    struct sockaddr_in to {};
    ASSERT_TRUE(udp_batch_add(ls->batch, d, sizeof d, &to));
    EXPECT_EQ(p2mp_iow_flags(m), 0x20Cu) << "a batch still to be sent in this pass";

    ls->batch->blocked = true;
    EXPECT_EQ(p2mp_iow_flags(m), WANT_SIGNAL | WANT_LINK_WRITE);
    struct buffer b = packet();
    struct mbuf_buffer *mb = mbuf_alloc_buf(&b);
    struct mbuf_item item = {mb, mi};
    mbuf_add_item(m->mbuf, &item);
    mbuf_free_buf(mb);
    EXPECT_EQ(p2mp_iow_flags(m), WANT_SIGNAL | WANT_LINK_WRITE | WANT_LINK_WRITE_QUEUED);
    m->pending = mi;
    mi->context.c2.to_tun = packet();
    EXPECT_EQ(p2mp_iow_flags(m), WANT_SIGNAL | WANT_LINK_WRITE | WANT_TUN_WRITE);

    m->pending = nullptr;
    m->top.c2.link_socket = nullptr;
    udp_batch_free(ls->batch);
    free(ls);
}

TEST_F(MudpTest, KnownSenderIsFoundByAddressAndPort)
{
    from("10.1.2.3", 1194);
    ASSERT_TRUE(mroute_extract_corvane_sockaddr(&mi->real, &m->top.c2.from.dest, true));
    ASSERT_TRUE(hash_add(m->hash, &mi->real, mi, false));
    payload((uint8_t)(P_DATA_V1 << P_OPCODE_SHIFT));

    CaptureLog log(7);
    EXPECT_EQ(multi_get_create_instance_udp(m), mi);
    EXPECT_TRUE(log.has("GET INST BY REAL: 10.1.2.3:1194 [succeeded]"));

    // The same address from another port is another sender; with a
    // stand-alone tls-auth state its data packet creates nothing.
    struct tls_auth_standalone tas {};
    m->top.c2.tls_auth_standalone = &tas;
    from("10.1.2.3", 1195);
    EXPECT_EQ(multi_get_create_instance_udp(m), nullptr);
    EXPECT_TRUE(log.has("GET INST BY REAL: 10.1.2.3:1195 [failed]"));
}

TEST_F(MudpTest, SenderWithoutAnIpv4AddressHasNoInstance)
{
    from("10.1.2.3", 1194);
    m->top.c2.from.dest.sa.sin_family = AF_UNSPEC;
    payload(0);
    EXPECT_EQ(multi_get_create_instance_udp(m), nullptr);
}

TEST_F(MudpTest, DatagramsRefusedByTlsAuthDoNotUseTheConnectionBudget)
{
    frequency_limit_free(m->new_connection_limiter);
    m->new_connection_limiter = frequency_limit_init(1, 10);
    struct tls_auth_standalone tas {};
    m->top.c2.tls_auth_standalone = &tas;

    CaptureLog log;
    for (int port = 2000; port < 2005; ++port) {
        from("10.9.9.9", port);
        payload((uint8_t)(P_DATA_V1 << P_OPCODE_SHIFT));  // not an opening packet
        EXPECT_EQ(multi_get_create_instance_udp(m), nullptr);
    }
    EXPECT_FALSE(log.has("--connect-freq"));
    // The one new client of this window is still allowed.
    EXPECT_TRUE(frequency_limit_event_allowed(m->new_connection_limiter));
}

TEST_F(MudpTest, NewSenderOverTheConnectionRateIsRefusedWithTheMessage)
{
    frequency_limit_free(m->new_connection_limiter);
    m->new_connection_limiter = frequency_limit_init(1, 10);
    ASSERT_TRUE(frequency_limit_event_allowed(m->new_connection_limiter));  // this window's one client

    CaptureLog log;
    from("10.4.4.4", 5000);
    payload((uint8_t)(P_CONTROL_HARD_RESET_CLIENT_V2 << P_OPCODE_SHIFT));
    EXPECT_EQ(multi_get_create_instance_udp(m), nullptr);
    EXPECT_TRUE(log.has("MULTI: Connection from 10.4.4.4:5000 would exceed new connection frequency limit as "
                        "controlled by --connect-freq"));
    EXPECT_EQ(hash_n_elements(m->hash), 0);
}

// At the client limit a new sender's opening packet is refused before any
// client context is built for it: without tls-auth every stranger's datagram
// would otherwise cost a whole context.
TEST_F(MudpTest, NewSenderAtTheClientLimitIsRefusedBeforeAnythingIsBuilt)
{
    m->max_clients = 1;
    from("10.1.2.3", 1194);
    ASSERT_TRUE(mroute_extract_corvane_sockaddr(&mi->real, &m->top.c2.from.dest, true));
    ASSERT_TRUE(hash_add(m->hash, &mi->real, mi, false));

    CaptureLog log(4);
    from("10.4.4.4", 5000);
    payload((uint8_t)(P_CONTROL_HARD_RESET_CLIENT_V2 << P_OPCODE_SHIFT));
    EXPECT_EQ(multi_get_create_instance_udp(m), nullptr);
    EXPECT_TRUE(log.has("MULTI: new incoming connection would exceed maximum number of clients (1)"));
    EXPECT_EQ(hash_n_elements(m->hash), 1);
    EXPECT_FALSE(signal_pending(&m->top)) << "nothing was set up";
}

TEST_F(MudpTest, TunWriteForAClientClosedMeanwhileDoesNothing)
{
    // A management kill in the same pass may have closed the pending client.
    m->pending = nullptr;
    m->top.c2.event_set_status = READY_TUN_WRITE;
    multi_process_io_udp(m);
    m->top.c2.event_set_status = READY_LINK_WRITE;
    multi_process_io_udp(m);
    EXPECT_FALSE(signal_pending(&m->top));
}

}  // namespace
