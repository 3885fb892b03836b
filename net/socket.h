// The link socket: IPv4 addresses and name resolution, the link over UDP or
// TCP (client, server, inetd child) set up in two phases, packet I/O with the
// 16-bit length framing of TCP, peer address checks, and unix-domain sockets.
#pragma once

#include "core/buffer.h"
#include "core/event.h"
#include "core/syshead.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

struct frame;
struct event_set;
struct env_set;
struct argv;
struct udp_batch;
struct udp_gro;
struct plugin_list;
struct http_proxy_info;
struct socks_proxy_info;

typedef int socket_descriptor_t;
inline constexpr socket_descriptor_t SOCKET_UNDEFINED = -1;

// ---------------------------------------------------------------------------
// Addresses

// An IPv4 socket address; port and address in network order. Zeroed by its owner.
struct corvane_sockaddr {
    struct sockaddr_in sa;
};

// The peer address actually in use.
struct link_socket_actual {
    struct corvane_sockaddr dest;
};

// The three addresses of one link; owned by the caller, which may keep it
// across restarts so that a peer survives a SIGUSR1.
struct link_socket_addr {
    struct corvane_sockaddr local;
    struct corvane_sockaddr remote;
    struct link_socket_actual actual;
};

inline constexpr int RESOLVE_LIST_MAX = 16;

// Addresses of a multi-address name, in the resolver's order.
struct resolve_list {
    int len;
    in_addr_t data[RESOLVE_LIST_MAX];
};

// Link protocols; the value indexes the protocol tables.
inline constexpr int PROTO_UDPv4 = 0;
inline constexpr int PROTO_TCPv4_SERVER = 1;
inline constexpr int PROTO_TCPv4_CLIENT = 2;
inline constexpr int PROTO_TCPv4 = 3;
inline constexpr int PROTO_N = 4;

struct proto_names {
    const char *short_form;
    const char *display_form;
};

// Name-resolution flags of getaddr and getaddr_multi.
inline constexpr unsigned int GETADDR_RESOLVE = 0x1;
inline constexpr unsigned int GETADDR_FATAL = 0x2;
inline constexpr unsigned int GETADDR_HOST_ORDER = 0x4;
inline constexpr unsigned int GETADDR_MENTION_RESOLV_RETRY = 0x8;
inline constexpr unsigned int GETADDR_FATAL_ON_SIGNAL = 0x10;
inline constexpr unsigned int GETADDR_WARN_ON_SIGNAL = 0x20;
inline constexpr unsigned int GETADDR_MSG_VIRTUAL_ONLY = 0x40;
inline constexpr unsigned int GETADDR_TRY_ONCE = 0x80;
inline constexpr unsigned int GETADDR_MGMT_STATE = 0x100;
inline constexpr unsigned int GETADDR_RANDOMIZE = 0x200;

// Socket flags (--socket-flags, --tcp-nodelay, --remote-random-hostname).
inline constexpr unsigned int SOCKF_TCP_NODELAY = 0x2;
inline constexpr unsigned int SOCKF_REMOTE_RANDOM_HOSTNAME = 0x8;

// --resolv-retry infinite.
inline constexpr int RESOLV_RETRY_INFINITE = 1000000000;

// Results of corvane_inet_aton.
inline constexpr int INET_ATON_IP = 1;
inline constexpr int INET_ATON_HOSTNAME = 0;
inline constexpr int INET_ATON_ERROR = -1;

// Flags of print_sockaddr_ex and print_link_socket_actual_ex.
inline constexpr unsigned int PRINT_PORT_IF_DEFINED = 0x1;
inline constexpr unsigned int PRINT_PORT = 0x2;
inline constexpr unsigned int PRINT_NO_ADDR = 0x8;

// Flags of print_in_addr_t.
inline constexpr unsigned int INADDR_PRINT_EMPTY_IF_ZERO = 0x1;
inline constexpr unsigned int INADDR_PRINT_NET_ORDER = 0x2;

// Flags of the environment exports.
inline constexpr unsigned int SETENV_IP_AND_PORT = 0x1;
inline constexpr unsigned int SETENV_SKIP_IF_ZERO = 0x2;

// Protocols.
inline bool legal_ipv4_port(int port) { return port > 0 && port < 65536; }
inline bool is_proto_tcp(int p) { return p > 0; }
inline bool link_socket_proto_connection_oriented(int proto)
{
    return proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv4_CLIENT;
}
int datagram_overhead(int proto);
int ascii2proto(const char *proto_name);
const char *proto2ascii(int proto, bool display_form);
const char *proto2ascii_all(struct gc_arena *gc);
int proto_remote(int proto, bool remote);

// Address tests.
inline bool addr_defined(const struct corvane_sockaddr *addr) { return addr->sa.sin_addr.s_addr != 0; }
inline bool link_socket_actual_defined(const struct link_socket_actual *act)
{
    return act && addr_defined(&act->dest);
}
inline bool addr_match(const struct corvane_sockaddr *a1, const struct corvane_sockaddr *a2)
{
    return a1->sa.sin_addr.s_addr == a2->sa.sin_addr.s_addr;
}
inline bool addr_port_match(const struct corvane_sockaddr *a1, const struct corvane_sockaddr *a2)
{
    return a1->sa.sin_addr.s_addr == a2->sa.sin_addr.s_addr && a1->sa.sin_port == a2->sa.sin_port;
}
inline bool addr_match_proto(const struct corvane_sockaddr *a1, const struct corvane_sockaddr *a2, int proto)
{
    return link_socket_proto_connection_oriented(proto) ? addr_match(a1, a2) : addr_port_match(a1, a2);
}
inline bool link_socket_actual_match(const struct link_socket_actual *a1, const struct link_socket_actual *a2)
{
    return addr_port_match(&a1->dest, &a2->dest);
}
// The address in host order.
inline in_addr_t addr_host(const struct corvane_sockaddr *s) { return ntohl(s->sa.sin_addr.s_addr); }

// Resolution: a dotted quad, or with GETADDR_RESOLVE a host name, with the
// retry and signal rules of the flag word. 0 on failure; *succeeded tells
// failure from the answer 0.0.0.0. Blocks; the management socket is served
// during the pauses between lookups.
in_addr_t getaddr(unsigned int flags, const char *hostname, int resolve_retry_seconds, int *succeeded,
                  volatile int *signal_received);
in_addr_t getaddr_multi(unsigned int flags, const char *hostname, int resolve_retry_seconds, int *succeeded,
                        volatile int *signal_received, struct resolve_list *reslist);
unsigned int sf2gaf(unsigned int getaddr_flags, unsigned int sockflags);
const char *h_errno_msg(int h_errno_err);

// Address text checks.
int corvane_inet_aton(const char *dotted_quad, struct in_addr *addr);
bool ip_addr_dotted_quad_safe(const char *dotted_quad);
bool dns_addr_safe(const char *addr);
bool ip_or_dns_addr_safe(const char *addr, bool allow_fqdn);
bool mac_addr_safe(const char *mac_addr);

// Text forms, in the caller's arena.
const char *print_sockaddr_ex(const struct corvane_sockaddr *addr, const char *separator, unsigned int flags,
                              struct gc_arena *gc);
const char *print_sockaddr(const struct corvane_sockaddr *addr, struct gc_arena *gc);
const char *print_link_socket_actual_ex(const struct link_socket_actual *act, const char *separator,
                                        unsigned int flags, struct gc_arena *gc);
const char *print_link_socket_actual(const struct link_socket_actual *act, struct gc_arena *gc);
// addr in host order unless INADDR_PRINT_NET_ORDER.
const char *print_in_addr_t(in_addr_t addr, unsigned int flags, struct gc_arena *gc);

// Environment exports.
void setenv_sockaddr(struct env_set *es, const char *name_prefix, const struct corvane_sockaddr *addr,
                     unsigned int flags);
void setenv_in_addr_t(struct env_set *es, const char *name_prefix, in_addr_t addr, unsigned int flags);
void setenv_link_socket_actual(struct env_set *es, const char *name_prefix, const struct link_socket_actual *act,
                               unsigned int flags);

// ---------------------------------------------------------------------------
// The link socket

// Link modes.
inline constexpr int LINK_MODE_DEFAULT = 0;
inline constexpr int LINK_MODE_LISTEN_ONLY = 1;
inline constexpr int LINK_MODE_ACCEPT_FROM = 2;

// --inetd modes.
inline constexpr int INETD_MODE_WAIT = 1;
inline constexpr int INETD_MODE_NOWAIT = 2;

// Peer state of a link, reached by the engine and the TLS layer.
struct link_socket_info {
    struct link_socket_addr *lsa;  // not owned
    int connection_established;
    const char *ipchange_command;
    const struct plugin_list *plugins;
    int remote_float;
    int proto;
    int mtu_changed;  // never set on this platform
};

// Requested SO_RCVBUF / SO_SNDBUF; 0 leaves the system value.
struct socket_buffer_size {
    int rcvbuf;
    int sndbuf;
};

// The TCP reader: cuts the stream into length-prefixed packets.
struct stream_buf {
    struct buffer buf_init;  // empty state of the read area
    struct buffer residual;  // bytes read that belong to the next packet(s)
    int maxlen;              // largest valid packet length
    int residual_fully_formed;
    struct buffer buf;   // the packet being assembled
    struct buffer next;  // where the next receive goes
    int len;             // length from the prefix; -1 while incomplete
    int error;           // invalid prefix seen: the connection is to be reset
};

struct link_socket {
    struct link_socket_info info;

    socket_descriptor_t sd;
    socket_descriptor_t ctrl_sd;  // TCP control connection of UDP through SOCKS

    unsigned int rwflags_debug;
    int listen_persistent_queued;
    int connection_profiles_defined;

    const char *remote_host;
    int remote_port;
    const char *local_host;
    int local_port;
    int bind_local;

    int inetd;
    int mode;

    int resolve_retry_seconds;
    int connect_retry_seconds;
    int connect_timeout;
    int connect_retry_max;
    int mtu_discover_type;

    struct socket_buffer_size socket_buffer_sizes;

    int mtu;
    int did_resolve_remote;
    unsigned int sockflags;

    struct stream_buf stream_buf;
    struct buffer stream_buf_data;
    int stream_reset;

    // A TCP send that took only part of a packet leaves the rest here; it goes
    // out before any later packet so that the peer never reads payload bytes
    // as a length prefix. Allocated with the stream buffer.
    struct buffer stream_send;

    struct http_proxy_info *http_proxy;
    struct socks_proxy_info *socks_proxy;
    struct link_socket_actual socks_relay;

    const char *proxy_dest_host;
    int proxy_dest_port;

    uint8_t ptos;
    int ptos_defined;

    int gremlin;

    // What the event loop knows of the socket between its waits.
    struct io_hints hints;

    // A plain UDP socket's batching (net/linux/udp_batch.h), set up with the
    // socket: datagrams queued to leave in one call, and trains of datagrams
    // that one read brings (generic receive offload); NULL without.
    struct udp_batch *batch;
    struct udp_gro *gro;
};

struct link_socket *link_socket_new();

// Phase 1: store the settings, choose the proxy end points, create, size and
// bind the socket, first resolution. Needs privileges; fatal on failure.
void link_socket_init_phase1(struct link_socket *sock, int connection_profiles_defined, const char *local_host,
                             int local_port, const char *remote_host, int remote_port, int proto, int mode,
                             const struct link_socket *accept_from, struct http_proxy_info *http_proxy,
                             struct socks_proxy_info *socks_proxy, int gremlin, int bind_local, int remote_float,
                             int inetd, struct link_socket_addr *lsa, const char *ipchange_command,
                             const struct plugin_list *plugins, int resolve_retry_seconds,
                             int connect_retry_seconds, int connect_timeout, int connect_retry_max,
                             int mtu_discover_type, int rcvbuf, int sndbuf, unsigned int sockflags);

// Phase 2: resolution with retries, listen and accept or connect, proxy
// dialogues, final socket options. Failure is reported only by writing
// SIGUSR1 (restart) or SIGTERM (stop) into *signal_received.
void link_socket_init_phase2(struct link_socket *sock, const struct frame *frame, volatile int *signal_received);

// Closes the descriptors and frees the record (NULL is ignored).
void link_socket_close(struct link_socket *sock);

void socket_adjust_frame_parameters(struct frame *frame, int proto);
void frame_adjust_path_mtu(struct frame *frame, int pmtu, int proto);

bool link_socket_update_flags(struct link_socket *ls, unsigned int sockflags);
void link_socket_update_buffer_sizes(struct link_socket *ls, int rcvbuf, int sndbuf);

inline bool link_socket_connection_oriented(const struct link_socket *sock)
{
    return sock && link_socket_proto_connection_oriented(sock->info.proto);
}

// ---------------------------------------------------------------------------
// Packet I/O

// One packet: a UDP datagram of at most maxsize bytes with its source, or one
// whole TCP packet (buf then views the reader's storage until the next read);
// 0 when no whole TCP packet is ready or the peer closed; negative on error.
int link_socket_read(struct link_socket *sock, struct buffer *buf, int maxsize, struct link_socket_actual *from);
int link_socket_read_tcp(struct link_socket *sock, struct buffer *buf);
// One datagram with recvfrom.
int link_socket_read_udp_posix(struct link_socket *sock, struct buffer *buf, int maxsize,
                               struct link_socket_actual *from);

// One packet out. Returns the bytes taken (for TCP the 2 prefix bytes
// included) or a negative result; a TCP packet taken only in part has its
// tail kept and flushed before any later packet.
int link_socket_write(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to);
int link_socket_write_tcp(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to);
int link_socket_write_tcp_posix(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to);
int link_socket_write_udp_posix(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to);
int link_socket_write_udp(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to);

// True while the tail of a partly sent TCP packet waits, or UDP datagrams of
// the send batch that the socket refused; the loop then asks for write
// readiness and calls link_socket_flush when the socket is writable.
bool link_socket_write_pending(const struct link_socket *sock);
// Sends what it can of the waiting tail (or of the UDP datagrams a batched
// send left, each one the socket refuses reported as the failed write it is,
// and the ones behind it sent at once): 1 when nothing waits any more, 0
// when some still waits, negative on a send error of the tail.
int link_socket_flush(struct link_socket *sock);

// The UDP send batch. A plain UDP link socket (no SOCKS relay, no --gremlin)
// gets it with the socket, and with it trains of datagrams on reads where the
// kernel offers them; tests call link_socket_batch_open on sockets they make.
void link_socket_batch_open(struct link_socket *sock);
inline bool link_socket_batched(const struct link_socket *sock) { return sock && sock->batch; }
// Datagrams wait in the batch.
bool link_socket_batch_queued(const struct link_socket *sock);
// Queues buf for `to` behind what waits; the batch goes out now unless
// more_follow. buf's length once queued (it then counts as written: a send
// that the socket takes only in part keeps the rest queued, in order, for
// link_socket_flush); -1 with EAGAIN when the socket still refuses what waits
// (buf stays with the caller). A failed send of the batch is reported as the
// failed write it is, and costs only the datagram it refused.
int link_socket_write_batched(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to,
                              bool more_follow);
// Sends what waits in the batch unless the socket refused it last (the loop
// then waits for writability); failures are reported as above, and what
// is behind a refused datagram goes at once.
void link_socket_batch_send(struct link_socket *sock);

// TCP: peer closed, invalid length prefix, or ECONNRESET; false for UDP.
bool socket_connection_reset(const struct link_socket *sock, int status);

// Event registration; read interest is dropped while a whole packet waits.
unsigned int socket_set(struct link_socket *s, struct event_set *es, unsigned int rwflags, void *arg,
                        unsigned int *persistent);
// True when a read would return at once without the socket: a whole packet,
// or an invalid length prefix, already waits in the reader, or datagrams of
// an earlier UDP read do.
bool socket_read_residual(const struct link_socket *s);
bool stream_buf_read_setup(struct link_socket *sock);
inline int socket_event_handle(const struct link_socket *s) { return s->sd; }
inline int socket_listen_event_handle(const struct link_socket *s) { return s->sd; }
void socket_set_listen_persistent(struct link_socket *s, struct event_set *es, void *arg);
inline void socket_reset_listen_persistent(struct link_socket *s) { (void)s; }

// --passtos.
void link_socket_extract_tos(struct link_socket *ls, const struct buffer *ipbuf);
void link_socket_set_tos(struct link_socket *ls);

// ---------------------------------------------------------------------------
// Peer checks and connection start

bool link_socket_verify_incoming_addr(struct buffer *buf, const struct link_socket_info *info,
                                      const struct link_socket_actual *from_addr);
void link_socket_bad_incoming_addr(struct buffer *buf, const struct link_socket_info *info,
                                   const struct link_socket_actual *from_addr);
void link_socket_get_outgoing_addr(struct buffer *buf, const struct link_socket_info *info,
                                   struct link_socket_actual **act);
void link_socket_bad_outgoing_addr();
void link_socket_set_outgoing_addr(const struct buffer *buf, struct link_socket_info *info,
                                   const struct link_socket_actual *act, const char *common_name,
                                   struct env_set *es);
void link_socket_connection_initiated(const struct buffer *buf, struct link_socket_info *info,
                                      const struct link_socket_actual *act, const char *common_name,
                                      struct env_set *es);
void setenv_trusted(struct env_set *es, const struct link_socket_info *info);
void ipchange_fmt(bool include_cmd, struct argv *argv, const struct link_socket_info *info, struct gc_arena *gc);
// Host order.
in_addr_t link_socket_current_remote(const struct link_socket_info *info);
const char *socket_stat(const struct link_socket *s, unsigned int rwflags, struct gc_arena *gc);

// ---------------------------------------------------------------------------
// TCP and UDP primitives (the management interface uses some of them)

socket_descriptor_t create_socket_tcp();
socket_descriptor_t create_socket_udp(unsigned int flags);
void socket_bind(socket_descriptor_t sd, struct corvane_sockaddr *local, const char *prefix);
// -1 after a failed accept, which is logged and leaves its errno.
socket_descriptor_t socket_do_accept(socket_descriptor_t sd, struct link_socket_actual *act, bool nowait);
// 0 on success or the system error number; a pending signal ends the wait with 0.
int corvane_connect(socket_descriptor_t sd, struct corvane_sockaddr *remote, int connect_timeout,
                    volatile int *signal_received);

// Listen queues: a point-to-point server waits for its one peer; the
// multi-client server's listener must hold a whole connect storm, or the
// kernel turns away clients that arrive together and they retry for a minute.
inline constexpr int LISTEN_BACKLOG_P2P = 1;
inline constexpr int LISTEN_BACKLOG_SERVER = SOMAXCONN;

void socket_do_listen(socket_descriptor_t sd, const struct corvane_sockaddr *local, bool do_listen,
                      bool do_set_nonblock, int backlog);
void tcp_connection_established(const struct link_socket_actual *act);
socket_descriptor_t socket_listen_accept(socket_descriptor_t sd, struct link_socket_actual *act,
                                         const char *remote_dynamic, bool *remote_changed,
                                         const struct corvane_sockaddr *local, bool do_listen, bool nowait,
                                         volatile int *signal_received);
void socket_connect(socket_descriptor_t *sd, struct corvane_sockaddr *local, bool bind_local,
                    struct corvane_sockaddr *remote, bool connection_profiles_defined, const char *remote_dynamic,
                    bool *remote_changed, int connect_retry_seconds, int connect_timeout, int connect_retry_max,
                    unsigned int sockflags, volatile int *signal_received);
void update_remote(const char *host, struct corvane_sockaddr *addr, bool *changed, unsigned int sockflags);

// Socket options.
void socket_set_buffers(int fd, const struct socket_buffer_size *sbs);
int socket_get_sndbuf(int sd);
int socket_get_rcvbuf(int sd);
void socket_set_sndbuf(int sd, int size);
bool socket_set_rcvbuf(int sd, int size);
bool socket_set_tcp_nodelay(int sd, int state);
bool socket_set_flags(socket_descriptor_t sd, unsigned int sockflags);

// ---------------------------------------------------------------------------
// Unix-domain sockets (management interface)

// Fills the address. A path that does not fit in sun_path is refused (false,
// with a message) rather than cut, so that no other file is bound or removed.
bool sockaddr_unix_init(struct sockaddr_un *local, const char *path);
const char *sockaddr_unix_name(const struct sockaddr_un *local, const char *null);
socket_descriptor_t create_socket_unix();
// Binds with owner-only permissions on the socket file; fatal on failure.
void socket_bind_unix(socket_descriptor_t sd, struct sockaddr_un *local, const char *prefix);
// Opens a bound socket file, owner-only from the bind, just enough for the one
// user (uid) or group (gid) that may connect, -1 for none; false with a warning
// when the file is left as it was.
bool socket_permit_unix(const struct sockaddr_un *local, int uid, int gid, const char *prefix);
socket_descriptor_t socket_accept_unix(socket_descriptor_t sd, struct sockaddr_un *remote);
int socket_connect_unix(socket_descriptor_t sd, struct sockaddr_un *remote);
void socket_delete_unix(const struct sockaddr_un *local);
void sd_close(socket_descriptor_t *sd);
// The peer's user and group (SO_PEERCRED); false when they cannot be read.
bool unix_socket_get_peer_uid_gid(socket_descriptor_t sd, int *uid, int *gid);
