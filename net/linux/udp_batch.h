// The UDP link's batched system calls. Sending: datagrams for the link queued
// back to back and sent in one system call:
// sendmmsg with one message per run of equal-sized datagrams to one address,
// each run one UDP generic segmentation offload send (UDP_SEGMENT) where the
// kernel takes it, else one message per datagram. Order is kept: a send that
// the socket takes only in part leaves the rest queued, in order, to go out
// before anything else. Receiving: generic receive offload (UDP_GRO), one
// read for a train of equal-sized datagrams of one source, handed out one by
// one.
#pragma once

#include "core/syshead.h"

#include <netinet/in.h>
#include <sys/socket.h>

inline constexpr int UDP_BATCH_MAX = 64;             // datagrams queued at most
inline constexpr int UDP_BATCH_BYTES = 64 * 1600;    // their bytes at most
inline constexpr int UDP_GSO_MAX_BYTES = 65000;      // one segmentation send (an IPv4 datagram's payload)
inline constexpr int UDP_GSO_MAX_SEGMENTS = 64;      // the kernel's limit per send
// The receive buffer a batched socket asks for at least: the peer sends up to
// a batch at once (one call; on a veth or with receive offload one train
// that the kernel queues or drops whole), and a buffer that holds only one
// or two of them drops whole trains, each costing TCP inside the tunnel
// dozens of retransmissions.
inline constexpr int UDP_BATCH_RCVBUF = 4 * UDP_BATCH_BYTES;
inline constexpr int UDP_GSO_LIMIT_SECONDS = 600;    // how long a refused segment size is kept (as a learned path MTU)
// How long the route's answer on DF is kept: a route may change at any time
// (ip route, or the kernel locking its MTU after a report below its minimum),
// and asking again this often bounds what a change costs, at one question a
// destination per period.
inline constexpr int UDP_ROUTE_SECONDS = 10;
inline constexpr int UDP_PATHS = 256;                // destinations remembered (a power of 2)
inline constexpr int UDP_PATH_PROBES = 4;            // slots a destination may take, from its hash on

// What the route to a destination says of DF, for a socket in the kernel's
// default mode: whether a datagram sent alone carries DF where it fits.
enum udp_route_df : int8_t {
    UDP_ROUTE_UNASKED = 0,
    UDP_ROUTE_DF,      // its MTU is not locked: a datagram that fits carries DF
    UDP_ROUTE_NO_DF,   // its MTU is locked: no datagram carries DF, every one is fragmented as needed
    UDP_ROUTE_UNKNOWN, // the kernel gave no answer: nothing to it is segmented, every datagram goes in the socket's mode
};

// What the batch knows of the path to one destination. A refused
// segmentation send: the kernel does not fragment segmented sends, so one
// whose segments are above the path MTU is refused whole; runs to it go
// segmented only below the size that failed, and plain datagrams of any size
// still go, fragmented as ever. And the route's answer on DF.
struct udp_path {
    struct sockaddr_in to;                // sin_family 0 in a free slot
    int refused;                          // the smallest segment size refused, 0 for none
    time_t refused_since;                 // when (a path may grow again)
    enum udp_route_df df;
    time_t asked;                         // when the route was asked
};

struct udp_batch {
    uint8_t *data;                        // the datagrams back to back (heap, UDP_BATCH_BYTES)
    int used;                             // bytes in data
    int count;                            // datagrams queued
    int sent;                             // of them already sent (the rest waits)
    int plain_until;                      // datagrams before this index go one per message, in the socket's mode
    int len[UDP_BATCH_MAX];
    int off[UDP_BATCH_MAX];
    struct sockaddr_in to[UDP_BATCH_MAX];
    bool blocked;                         // the last send found the socket full
    bool gso;                             // runs may go as one segmentation send each
    bool keep_df;                         // the socket is in the kernel's default DF mode (udp_batch_keep_df)
    struct udp_path path[UDP_PATHS];      // by a hash of the destination
};

struct udp_batch *udp_batch_new();
void udp_batch_free(struct udp_batch *b);

// Appends one datagram; false when it does not fit (send first).
bool udp_batch_add(struct udp_batch *b, const uint8_t *buf, int len, const struct sockaddr_in *to);
inline bool udp_batch_queued(const struct udp_batch *b) { return b && b->count > b->sent; }
inline bool udp_batch_fits(const struct udp_batch *b, int len)
{
    return b->count < UDP_BATCH_MAX && b->used + len <= UDP_BATCH_BYTES;
}

// Sends what is queued in one call: 1 when all of it went, 0 when the socket
// took only part or none (EAGAIN; the rest stays queued, blocked is set),
// -1 on any other error (errno; the one datagram refused is dropped, as a
// failed plain send drops it, and later ones stay queued). A segmentation
// send that the kernel refuses goes again one datagram per message, so that
// nothing a plain send would carry is lost to the batching; a refusal for
// the path (segments above its MTU) keeps runs to that destination from
// segmenting at that size again. Empties the batch when nothing is left.
int udp_batch_send(struct udp_batch *b, int fd);

// Whether a run of segments of size bytes to `to` may go as one
// segmentation send now.
bool udp_batch_may_segment(const struct udp_batch *b, const struct sockaddr_in *to, int size);

// For a socket in the kernel's default path-MTU mode, where a datagram sent
// alone carries DF when it fits the path and its route's MTU is not locked,
// and is fragmented otherwise: segmentation sends on such a route then go
// with DF asked for (the call's mode is IP_PMTUDISC_DO), so that their
// datagrams carry DF as they would alone. Datagrams on a route whose MTU is
// locked, and a datagram known not to fit its path, go in a call of the
// socket's own mode, to be fragmented as ever; so does everything to a
// destination whose route the kernel does not describe, and none of it is
// segmented. The route is asked once per destination and UDP_ROUTE_SECONDS.
// Other modes treat every datagram alike.
void udp_batch_keep_df(struct udp_batch *b, int fd);

// The system calls behind udp_batch_send, replaceable by tests. The route
// question: 1 when the MTU of fd's route to `to` is locked, 0 when not, -1
// when the kernel gives no answer.
extern int (*udp_batch_sendmmsg)(int fd, struct mmsghdr *msgs, unsigned int n, int flags);
extern int (*udp_batch_pmtudisc)(int fd, int mode);
extern int (*udp_batch_route_locked)(int fd, const struct sockaddr_in *to);

// The receive side: what one read brought, and how far it has been handed out.
struct udp_gro {
    uint8_t *data;               // the train (heap, UDP_GRO_READ_BYTES)
    int len;                     // its bytes
    int off;                     // the next datagram's start
    int seg;                     // the datagram size the kernel named (the last may be shorter)
    struct sockaddr_in from;     // the source of all of them
    socklen_t fromlen;
};
inline constexpr int UDP_GRO_READ_BYTES = 65535;

// Asks the kernel for trains on fd: the record, or NULL when it has no such
// offload (reads stay one datagram each).
struct udp_gro *udp_gro_open(int fd);
void udp_gro_free(struct udp_gro *g);
inline bool udp_gro_pending(const struct udp_gro *g) { return g && g->off < g->len; }
// One datagram into buf (at most maxlen bytes, cut beyond as a plain
// receive cuts it), from what is pending or else from one read; its source
// and the source's address length go to from and fromlen. Its length, or -1
// with errno.
int udp_gro_read(struct udp_gro *g, int fd, uint8_t *buf, int maxlen, struct sockaddr_in *from, socklen_t *fromlen);
