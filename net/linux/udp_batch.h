// Datagrams for the link queued back to back and sent in one system call:
// sendmmsg with one message per run of equal-sized datagrams to one address,
// each run one UDP generic segmentation offload send (UDP_SEGMENT) where the
// kernel takes it, else one message per datagram. Order is kept: a send that
// the socket takes only in part leaves the rest queued, in order, to go out
// before anything else.
#pragma once

#include "core/syshead.h"

#include <netinet/in.h>
#include <sys/socket.h>

inline constexpr int UDP_BATCH_MAX = 64;             // datagrams queued at most
inline constexpr int UDP_BATCH_BYTES = 64 * 1600;    // their bytes at most
inline constexpr int UDP_GSO_MAX_BYTES = 65000;      // one segmentation send (an IPv4 datagram's payload)
inline constexpr int UDP_GSO_MAX_SEGMENTS = 64;      // the kernel's limit per send

struct udp_batch {
    uint8_t *data;                        // the datagrams back to back (heap, UDP_BATCH_BYTES)
    int used;                             // bytes in data
    int count;                            // datagrams queued
    int sent;                             // of them already sent (the rest waits)
    int len[UDP_BATCH_MAX];
    int off[UDP_BATCH_MAX];
    struct sockaddr_in to[UDP_BATCH_MAX];
    bool blocked;                         // the last send found the socket full
    bool gso;                             // runs go as one segmentation send each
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
// -1 on any other error (errno; the datagrams of the failed send are dropped,
// later ones stay queued). Empties the batch when nothing is left.
int udp_batch_send(struct udp_batch *b, int fd);

// The system call behind udp_batch_send, replaceable by tests.
extern int (*udp_batch_sendmmsg)(int fd, struct mmsghdr *msgs, unsigned int n, int flags);
