// SOCKS5 proxy client: the TCP CONNECT and UDP ASSOCIATE dialogues that phase 2
// of the link set-up runs, and the UDP request header around every datagram.
#pragma once

#include "core/buffer.h"
#include "net/socket.h"

struct frame;
struct auto_proxy_info;

struct socks_proxy_info {
    int defined;
    int retry;  // failures raise SIGUSR1 instead of SIGTERM
    char server[128];
    int port;
    char authfile[256];  // credentials source; empty for none
};

inline constexpr int SOCKS_UDP_HEADER_SIZE = 10;

// A new proxy record (NULL when only automatic detection was asked for).
struct socks_proxy_info *socks_proxy_new(const char *server, int port, const char *authfile, bool retry,
                                         struct auto_proxy_info *auto_proxy_info);
void socks_proxy_close(struct socks_proxy_info *sp);

void socks_adjust_frame_parameters(struct frame *frame, int proto);

// On a TCP socket connected to the proxy; failure is written into *signal_received.
void establish_socks_proxy_passthru(struct socks_proxy_info *p, socket_descriptor_t sd, const char *host, int port,
                                    volatile int *signal_received);
// On the control connection; relay_addr receives the relay's address.
void establish_socks_proxy_udpassoc(struct socks_proxy_info *p, socket_descriptor_t ctrl_sd,
                                    socket_descriptor_t udp_sd, struct corvane_sockaddr *relay_addr,
                                    volatile int *signal_received);

// UDP header: prepend (returns its size) and strip (an unusable datagram is emptied).
int socks_process_outgoing_udp(struct buffer *buf, const struct link_socket_actual *to);
void socks_process_incoming_udp(struct buffer *buf, struct link_socket_actual *from);
