// SOCKS5 proxy client. The dialogues are not built yet: asking for a SOCKS
// proxy ends the process when the proxy record is made, at configuration
// time, so no link is ever opened without the proxy the configuration named.
#include "net/socks.h"

#include "core/mtu.h"

#include <csignal>

struct socks_proxy_info *socks_proxy_new(const char *server, int port, const char *authfile, bool retry,
                                         struct auto_proxy_info *auto_proxy_info)
{
    (void)port;
    (void)authfile;
    (void)retry;
    if (!server && auto_proxy_info)
        return nullptr;  // no detected proxy on this platform
    msg(LOGF_FATAL, "SOCKS: --socks-proxy %s is not supported: SOCKS5 proxy support is not built into this corvane",
        server ? server : "[none]");
    return nullptr;
}

void socks_proxy_close(struct socks_proxy_info *sp) { free(sp); }

void socks_adjust_frame_parameters(struct frame *frame, int proto)
{
    if (proto == PROTO_UDPv4)
        frame_add_to_extra_link(frame, SOCKS_UDP_HEADER_SIZE);
}

static void socks_not_built(volatile int *signal_received)
{
    msg(LOGF_LINK_ERRORS, "SOCKS: SOCKS5 proxy support is not built into this corvane");
    if (signal_received && !*signal_received)
        *signal_received = SIGTERM;
}

void establish_socks_proxy_passthru(struct socks_proxy_info *p, socket_descriptor_t sd, const char *host, int port,
                                    volatile int *signal_received)
{
    (void)p;
    (void)sd;
    (void)host;
    (void)port;
    socks_not_built(signal_received);
}

void establish_socks_proxy_udpassoc(struct socks_proxy_info *p, socket_descriptor_t ctrl_sd,
                                    socket_descriptor_t udp_sd, struct corvane_sockaddr *relay_addr,
                                    volatile int *signal_received)
{
    (void)p;
    (void)ctrl_sd;
    (void)udp_sd;
    if (relay_addr) {
        memset(relay_addr, 0, sizeof(*relay_addr));
        relay_addr->sa.sin_family = AF_INET;
    }
    socks_not_built(signal_received);
}

int socks_process_outgoing_udp(struct buffer *buf, const struct link_socket_actual *to)
{
    uint8_t *h = buf_prepend(buf, SOCKS_UDP_HEADER_SIZE);
    ASSERT(h);
    h[0] = 0;
    h[1] = 0;
    h[2] = 0;  // fragment number
    h[3] = 1;  // address type IPv4
    memcpy(h + 4, &to->dest.sa.sin_addr.s_addr, 4);
    memcpy(h + 8, &to->dest.sa.sin_port, 2);
    return SOCKS_UDP_HEADER_SIZE;
}

void socks_process_incoming_udp(struct buffer *buf, struct link_socket_actual *from)
{
    if (BLEN(buf) < SOCKS_UDP_HEADER_SIZE) {
        buf->len = 0;
        return;
    }
    const uint8_t *h = BPTR(buf);
    if (h[2] != 0 || h[3] != 1) {
        buf->len = 0;
        return;
    }
    memcpy(&from->dest.sa.sin_addr.s_addr, h + 4, 4);
    memcpy(&from->dest.sa.sin_port, h + 8, 2);
    buf_advance(buf, SOCKS_UDP_HEADER_SIZE);
}
