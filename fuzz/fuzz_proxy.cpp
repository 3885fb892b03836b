// What an HTTP or SOCKS5 proxy answers, as the link set-up reads it: status
// lines, headers, Basic, Digest and NTLM challenges (the NTLM message is
// base64 from the proxy), SOCKS method choices, authentication replies and
// bound addresses. The first byte chooses the dialogue; the rest is the
// proxy's byte stream, cut at each "\xff\xfe" into the answers of successive
// connections when a learned method asks to reconnect. Every dialogue must
// end, and end the same way a failure is reported: a signal or a clean return.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/buffer.h"
#include "core/error.h"
#include "crypto/crypto_backend.h"
#include "engine/sig.h"
#include "fuzz_common.h"
#include "net/proxy.h"
#include "net/socket.h"
#include "net/socks.h"

namespace {

std::string authfile;

void init()
{
    fuzz::init();
    crypto_library_ready();  // NTLM needs MD4 and DES from the legacy provider
    authfile = fuzz::scratch_dir("proxy") + "/auth";
    fuzz::write_private_file(authfile, "DOMAIN\\user\nsecret\n");
}

// A connection to the "proxy": its whole answer is already waiting, then EOF.
int proxy_connection(const uint8_t *data, size_t n)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    if (n && send(sv[1], data, n, MSG_NOSIGNAL) != (ssize_t)n)
        abort();
    shutdown(sv[1], SHUT_WR);
    // What the client sends piles up unread in sv[1]; it is closed with it.
    static int peer = -1;
    if (peer >= 0)
        close(peer);
    peer = sv[1];
    return sv[0];
}

// The next answer: up to the next "\xff\xfe" or the end.
size_t next_segment(fuzz::input *in, const uint8_t **seg)
{
    *seg = in->p;
    size_t k = 0;
    while (k < in->n && !(k + 1 < in->n && in->p[k] == 0xff && in->p[k + 1] == 0xfe))
        ++k;
    const size_t used = k < in->n ? k + 2 : k;
    in->p += used;
    in->n -= used;
    return k;
}

void http_dialogue(unsigned cfg, fuzz::input *in)
{
    static const char *const methods[] = {"none", "basic", "ntlm", "ntlm2"};
    struct http_proxy_options o{};
    o.server = "proxy.invalid";
    o.port = 8080;
    o.retry = cfg & 0x80 ? 1 : 0;
    o.timeout = 1;
    o.auth_retry = (int)((cfg >> 3) & 3) % 3;
    o.auth_method_string = methods[cfg & 3];
    o.auth_file = authfile.c_str();
    o.http_version = cfg & 0x20 ? "1.1" : "1.0";
    o.user_agent = cfg & 0x40 ? "fuzz-agent" : nullptr;
    struct http_proxy_info *p = http_proxy_new(&o, nullptr);
    if (!p)
        __builtin_trap();
    uint8_t look[64];
    // At most four connections: a learned method asks for one more each time.
    for (int round = 0; round < 4; ++round) {
        const uint8_t *seg;
        const size_t n = next_segment(in, &seg);
        const int sd = proxy_connection(seg, n);
        struct buffer lookahead;
        buf_set_write(&lookahead, look, sizeof(look));
        volatile int sig = 0;
        const bool again = establish_http_proxy_passthru(p, sd, "vpn.example.net", 1194, &lookahead, &sig);
        close(sd);
        if (again && sig)
            __builtin_trap();  // a reconnect request is not also a failure
        if (BLEN(&lookahead) > (int)sizeof(look))
            __builtin_trap();
        if (!again)
            break;
    }
    http_proxy_close(p);
    clear_user_pass_http();
}

void socks_dialogue(unsigned cfg, fuzz::input *in)
{
    struct socks_proxy_info *p =
        socks_proxy_new("socks.invalid", 1080, cfg & 2 ? authfile.c_str() : nullptr, cfg & 0x80, nullptr);
    if (!p)
        __builtin_trap();
    const uint8_t *seg;
    const size_t n = next_segment(in, &seg);
    const int sd = proxy_connection(seg, n);
    volatile int sig = 0;
    if (cfg & 1) {
        struct corvane_sockaddr relay;
        memset(&relay, 0xa5, sizeof(relay));
        establish_socks_proxy_udpassoc(p, sd, -1, &relay, &sig);
    } else {
        establish_socks_proxy_passthru(p, sd, "vpn.example.net", 1194, &sig);
    }
    close(sd);
    socks_proxy_close(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        init();
        ready = true;
    }
    if (size < 1 || size > 16384)
        return 0;
    fuzz::input in{data + 1, size - 1};
    const unsigned cfg = data[0];
    if (cfg & 4)
        socks_dialogue(cfg, &in);
    else
        http_dialogue(cfg, &in);
    signal_reset(&siginfo_static);
    return 0;
}
