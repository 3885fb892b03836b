// The TCP link's framing: what one packet pays to be written with its length
// prefix and cut out of the stream again, over a loopback connection.
#include <benchmark/benchmark.h>

#include "core/error.h"
#include "core/mtu.h"
#include "net/socket.h"

#include <poll.h>

namespace {

// A single thread sets up a TCP connection to itself and then passes one packet at a time from
// client to server. The constructor's order matters: the listener must exist before the client
// connects, and the connection must be pending before the accepting socket runs its second phase.
// After that the listener is closed, and server means the accepted socket.
struct LoopbackLink {
    struct link_socket_addr lsa;
    struct link_socket *client = nullptr;
    struct link_socket *server = nullptr;
    struct link_socket_addr server_lsa;
    struct frame frame;

    LoopbackLink()
    {
        set_debug_level(0, 0);
        memset(&frame, 0, sizeof(frame));
        frame.link_mtu = frame.link_mtu_dynamic = 1500;
        frame.extra_frame = 2;
        frame.extra_buffer = 64;
        memset(&server_lsa, 0, sizeof(server_lsa));
        memset(&lsa, 0, sizeof(lsa));
        server = link_socket_new();
        link_socket_init_phase1(server, false, "127.0.0.1", 0, nullptr, 0, PROTO_TCPv4_SERVER, LINK_MODE_LISTEN_ONLY,
                                nullptr, nullptr, nullptr, 0, true, false, 0, &server_lsa, nullptr, nullptr, 0, 5,
                                10, 0, -1, 0, 0, 0);
        volatile int sig = 0;
        link_socket_init_phase2(server, &frame, &sig);
        struct sockaddr_in sa;
        socklen_t len = sizeof(sa);
        // The listener was given port 0, which lets the kernel choose a free one; it is read back
        // here for the client to connect to.
        getsockname(server->sd, (struct sockaddr *)&sa, &len);
        client = link_socket_new();
        link_socket_init_phase1(client, false, nullptr, 0, "127.0.0.1", ntohs(sa.sin_port), PROTO_TCPv4_CLIENT,
                                LINK_MODE_DEFAULT, nullptr, nullptr, nullptr, 0, false, false, 0, &lsa, nullptr,
                                nullptr, 0, 0, 10, 0, -1, 0, 0, 0);
        // The kernel completes the handshake through the listen backlog, so the client can connect
        // before anything has accepted it.
        link_socket_init_phase2(client, &frame, &sig);
        // The server side takes the connection as a client instance would.
        struct link_socket *listener = server;
        // The listener used this address struct too, so it is cleared before the accepted socket
        // takes it over.
        memset(&server_lsa, 0, sizeof(server_lsa));
        server = link_socket_new();
        link_socket_init_phase1(server, false, nullptr, 0, nullptr, 0, PROTO_TCPv4_SERVER, LINK_MODE_ACCEPT_FROM,
                                listener, nullptr, nullptr, 0, false, false, 0, &server_lsa, nullptr, nullptr, 0, 5,
                                10, 0, -1, 0, 0, 0);
        struct pollfd p = {listener->sd, POLLIN, 0};
        // Waits at most two seconds for the connection to become pending.
        poll(&p, 1, 2000);
        link_socket_init_phase2(server, &frame, &sig);
        link_socket_close(listener);
    }
    ~LoopbackLink()
    {
        link_socket_close(client);
        link_socket_close(server);
    }
};

void BM_TcpFramedPacket(benchmark::State &state)
{
    LoopbackLink link;
    const int size = (int)state.range(0);
    struct buffer out = alloc_buf(2048);
    uint8_t payload[1500] = {};
    struct buffer in = clear_buf();
    struct link_socket_actual from;
    for (auto _ : state) {
        // Starting again at offset 64 leaves headroom for the length prefix and undoes what the
        // last write did to out.
        buf_init(&out, 64);
        buf_write(&out, payload, size);
        link_socket_write(link.client, &out, nullptr);
        int got = 0;
        // TCP may deliver a packet in pieces, so 0 means that it is not complete yet. A negative
        // result also ends the loop.
        while (got == 0) {
            // True means that more bytes are needed from the socket, so it is worth waiting.
            // Otherwise a packet is already buffered and polling could stall for bytes that are
            // not coming.
            if (stream_buf_read_setup(link.server)) {
                struct pollfd p = {link.server->sd, POLLIN, 0};
                poll(&p, 1, 1000);
            }
            got = link_socket_read(link.server, &in, 0, &from);
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * size);
    free_buf(&out);
}
BENCHMARK(BM_TcpFramedPacket)->Arg(100)->Arg(1400);

} // namespace
