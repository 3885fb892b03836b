// A TCP link's byte stream, in arbitrary pieces, through the length-prefix
// framing with its residual buffer, read the way the event loop reads it.
//
// Input: byte 0 picks the link MTU; then records of [piece length][bytes]
// that the peer writes one at a time. Checked against a plain reading of the
// same stream: the packets come out whole, in order, one per read, each 1 to
// maxlen bytes; a bad prefix stops the stream and reports a reset; nothing is
// handed out after it.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/mtu.h"
#include "fuzz_common.h"
#include "net/socket.h"

namespace {

const int mtus[] = {100, 576, 1500, 1560, 9000};

// What a correct reader hands out for the stream: the whole packets before the
// first bad prefix, and whether a bad prefix was seen.
void expected(const std::string &s, int maxlen, std::vector<std::string> *out, bool *bad)
{
    size_t pos = 0;
    *bad = false;
    while (pos + 2 <= s.size()) {
        const int len = ((uint8_t)s[pos] << 8) | (uint8_t)s[pos + 1];
        if (len < 1 || len > maxlen) {
            *bad = true;
            return;
        }
        if (pos + 2 + (size_t)len > s.size())
            return;
        out->push_back(s.substr(pos + 2, (size_t)len));
        pos += 2 + (size_t)len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::input in{data, size};
    const uint8_t sel = in.u8();
    set_debug_level((sel & 0x80) ? 9 : 1, 0);

    struct frame frame = {};
    frame.link_mtu = mtus[(sel & 0x7f) % (sizeof(mtus) / sizeof(mtus[0]))];
    frame.extra_buffer = 64;
    socket_adjust_frame_parameters(&frame, PROTO_TCPv4_CLIENT);
    frame.link_mtu_dynamic = frame.link_mtu;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
        __builtin_trap();
    // A connected TCP link whose descriptor we hand over, as an inetd child gets it.
    struct link_socket_addr lsa;
    memset(&lsa, 0, sizeof(lsa));
    struct link_socket *sock = link_socket_new();
    sock->info.proto = PROTO_TCPv4_CLIENT;
    sock->info.lsa = &lsa;
    sock->inetd = INETD_MODE_WAIT;
    sock->sd = sv[0];
    sock->mtu_discover_type = -1;  // not configured
    volatile int sig = 0;
    link_socket_init_phase2(sock, &frame, &sig);
    if (sig)
        __builtin_trap();
    const int maxlen = sock->stream_buf.maxlen;

    std::string stream;
    std::vector<std::string> got;
    bool reset = false;
    struct link_socket_actual from;
    while (!in.empty() && !reset) {
        const uint8_t *bytes;
        const size_t n = in.take(in.u16() % 4096 + 1, &bytes);
        if (send(sv[1], bytes, n, MSG_NOSIGNAL) != (ssize_t)n)
            __builtin_trap();
        stream.append((const char *)bytes, n);
        // Read until the reader wants the socket and the socket has nothing more.
        for (;;) {
            const bool wants_socket = stream_buf_read_setup(sock);
            if (wants_socket && !socket_read_residual(sock)) {
                char peek;
                if (recv(sock->sd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) != 1)
                    break;
            }
            struct buffer buf = clear_buf();
            const int r = link_socket_read(sock, &buf, 0, &from);
            if (r < 0)
                __builtin_trap();
            if (r > 0) {
                if (r != BLEN(&buf) || r > maxlen)
                    __builtin_trap();
                got.emplace_back((const char *)BPTR(&buf), (size_t)r);
            }
            if (socket_connection_reset(sock, r)) {
                reset = true;
                break;
            }
        }
    }

    std::vector<std::string> want;
    bool bad;
    expected(stream, maxlen, &want, &bad);
    if (got != want || reset != bad)
        __builtin_trap();

    close(sv[1]);
    link_socket_close(sock);
    return 0;
}
