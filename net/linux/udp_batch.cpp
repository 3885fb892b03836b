// Sending the link's queued datagrams in one call.
#include "net/linux/udp_batch.h"

#include "core/buffer.h"
#include "core/otime.h"
#include "net/linux/route_linux.h"

#include <netinet/udp.h>

#include <bit>

// Whether the MTU of the route a send from fd to `to` would take is locked:
// the socket's bound address, when it has one, is the route's source.
static int route_mtu_locked(int fd, const struct sockaddr_in *to)
{
    struct sockaddr_in local;
    socklen_t local_len = sizeof(local);
    in_addr_t src = 0;
    if (getsockname(fd, (struct sockaddr *)&local, &local_len) == 0 && local.sin_family == AF_INET)
        src = ntohl(local.sin_addr.s_addr);
    return linux_route_mtu_locked(src, ntohl(to->sin_addr.s_addr));
}

int (*udp_batch_route_locked)(int fd, const struct sockaddr_in *to) = route_mtu_locked;
int (*udp_batch_sendmmsg)(int fd, struct mmsghdr *msgs, unsigned int n, int flags) =
    [](int fd, struct mmsghdr *msgs, unsigned int n, int flags) { return sendmmsg(fd, msgs, n, flags); };
int (*udp_batch_pmtudisc)(int fd, int mode) = [](int fd, int mode) {
    return setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof(mode));
};

struct udp_batch *udp_batch_new()
{
    struct udp_batch *b = (struct udp_batch *)calloc(1, sizeof(struct udp_batch));
    check_malloc_return(b);
    b->data = (uint8_t *)malloc(UDP_BATCH_BYTES);
    check_malloc_return(b->data);
    b->gso = true;
    return b;
}

void udp_batch_free(struct udp_batch *b)
{
    if (b) {
        free(b->data);
        free(b);
    }
}

bool udp_batch_add(struct udp_batch *b, const uint8_t *buf, int len, const struct sockaddr_in *to)
{
    if (len <= 0 || !udp_batch_fits(b, len))
        return false;
    memcpy(b->data + b->used, buf, (size_t)len);
    b->off[b->count] = b->used;
    b->len[b->count] = len;
    b->to[b->count] = *to;
    b->used += len;
    ++b->count;
    return true;
}

static bool same_addr(const struct sockaddr_in *a, const struct sockaddr_in *b)
{
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

static void udp_batch_reset(struct udp_batch *b)
{
    b->used = 0;
    b->count = 0;
    b->sent = 0;
    b->plain_until = 0;
    b->blocked = false;
}

// The path table: a destination's slot is one of UDP_PATH_PROBES from its
// hash on.
static constexpr int UDP_PATH_BITS = std::countr_zero((unsigned int)UDP_PATHS);
static_assert(UDP_PATHS == 1 << UDP_PATH_BITS && UDP_PATH_PROBES <= UDP_PATHS);

static unsigned int path_hash(const struct sockaddr_in *to)
{
    const uint32_t k = to->sin_addr.s_addr ^ ((uint32_t)to->sin_port << 16 | to->sin_port);
    return (k * 0x9E3779B1u) >> (32 - UDP_PATH_BITS);
}

// Slots are taken in probe order and only ever replaced, so a free one ends
// the search.
static const struct udp_path *path_find(const struct udp_batch *b, const struct sockaddr_in *to)
{
    const unsigned int h = path_hash(to);
    for (int k = 0; k < UDP_PATH_PROBES; ++k) {
        const struct udp_path *p = &b->path[(h + (unsigned int)k) & (UDP_PATHS - 1)];
        if (!p->to.sin_family)
            break;
        if (same_addr(&p->to, to))
            return p;
    }
    return nullptr;
}

// When the slot last learned anything.
static time_t path_learned(const struct udp_path *p) { return p->asked > p->refused_since ? p->asked : p->refused_since; }

// The slot of `to`, taken when it has none: a free one, else the one that
// learned least lately (its destination then costs a question or a refusal
// more).
static struct udp_path *path_take(struct udp_batch *b, const struct sockaddr_in *to)
{
    if (const struct udp_path *found = path_find(b, to))
        return &b->path[found - b->path];
    const unsigned int h = path_hash(to);
    struct udp_path *p = nullptr;
    for (int k = 0; k < UDP_PATH_PROBES; ++k) {
        struct udp_path *q = &b->path[(h + (unsigned int)k) & (UDP_PATHS - 1)];
        if (!q->to.sin_family) {
            p = q;
            break;
        }
        if (!p || path_learned(q) < path_learned(p))
            p = q;
    }
    memset(p, 0, sizeof(*p));
    p->to = *to;
    return p;
}

// A refusal learned for the slot that has not expired yet.
static bool path_refusal_live(const struct udp_path *p)
{
    return p->refused && now - p->refused_since < UDP_GSO_LIMIT_SECONDS;
}

// Whether a datagram of size bytes is known not to fit the path (p, or
// NULL for one the batch knows nothing of): runs of that size do not go
// segmented, and in the kernel's default DF mode it goes in a call of the
// socket's own mode.
static bool too_big_for_path(const struct udp_path *p, int size)
{
    return p && path_refusal_live(p) && size >= p->refused;
}

bool udp_batch_may_segment(const struct udp_batch *b, const struct sockaddr_in *to, int size)
{
    return b->gso && !too_big_for_path(path_find(b, to), size);
}

// The path to `to` refused segments of size bytes. The route changed (a
// path MTU was learned) and is asked again before its next use.
static void gso_limit_learn(struct udp_batch *b, const struct sockaddr_in *to, int size)
{
    struct udp_path *p = path_take(b, to);
    if (!path_refusal_live(p) || size < p->refused)
        p->refused = size;
    p->refused_since = now;
    p->df = UDP_ROUTE_UNASKED;
}

// The slot of `to` with what its route says of DF, asked of the kernel when
// the slot has no answer younger than UDP_ROUTE_SECONDS.
static const struct udp_path *path_route(struct udp_batch *b, int fd, const struct sockaddr_in *to)
{
    struct udp_path *p = path_take(b, to);
    if (p->df == UDP_ROUTE_UNASKED || now - p->asked >= UDP_ROUTE_SECONDS) {
        const int locked = udp_batch_route_locked(fd, to);
        p->df = locked < 0 ? UDP_ROUTE_UNKNOWN : locked ? UDP_ROUTE_NO_DF : UDP_ROUTE_DF;
        p->asked = now;
    }
    return p;
}

// A segmentation send refused with e: what the refusal says of the path.
// The run goes again one datagram per message in any case.
static void gso_refused(struct udp_batch *b, int e, const struct sockaddr_in *to, int size)
{
    switch (e) {
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        b->gso = false;  // this kernel or socket takes no segmentation at all
        break;
    case EMSGSIZE:  // segments above the path MTU
    case EINVAL:    // the same on kernels that say so
    case EIO:       // a route that takes no segmentation (IPsec)
        gso_limit_learn(b, to, size);
        break;
    default:        // the datagrams' own fate (no buffer, a firewall, a signal)
        break;
    }
}

// What a call asks of the kernel's DF. A socket in the kernel's default mode
// (keep_df) has a datagram sent alone marked DF when it fits the path MTU and
// its route's MTU is not locked, and fragmented when it does not fit. A
// segmentation send is one large send that the kernel never marks so: on a
// route whose MTU is not locked its call asks for DF for every datagram
// (IP_PMTUDISC_DO for the call), so that each leaves as it would alone. A
// datagram alone in its message is a plain send in the socket's own mode:
// that is where one on a locked route, one known not to fit its path and one
// of a refused run go, and where a run on a locked route goes segmented.
enum call_mode { CALL_ANY, CALL_DF, CALL_OWN };

int udp_batch_send(struct udp_batch *b, int fd)
{
    struct mmsghdr msgs[UDP_BATCH_MAX];
    struct iovec iov[UDP_BATCH_MAX];
    union {
        char buf[CMSG_SPACE(sizeof(uint16_t))];
        struct cmsghdr align;
    } ctl[UDP_BATCH_MAX];
    int first[UDP_BATCH_MAX], count[UDP_BATCH_MAX];

    while (udp_batch_queued(b)) {
        // One message per run: equal-sized datagrams to one address, the
        // last of a run possibly shorter, within the kernel's limits and
        // below any size the path refused; none to a destination whose
        // route the kernel does not describe. A message that needs another
        // DF mode than the call's goes in the next call.
        int m = 0;
        enum call_mode call = CALL_ANY;
        for (int i = b->sent; i < b->count; ++m) {
            int j = i + 1, bytes = b->len[i];
            // One look at what is known of the path.
            const struct udp_path *p = b->keep_df ? path_route(b, fd, &b->to[i]) : path_find(b, &b->to[i]);
            const bool too_big = too_big_for_path(p, b->len[i]);
            const enum udp_route_df df = b->keep_df ? p->df : UDP_ROUTE_DF;
            if (b->gso && !too_big && i >= b->plain_until && df != UDP_ROUTE_UNKNOWN)
                while (j < b->count && j - i < UDP_GSO_MAX_SEGMENTS && b->len[j - 1] == b->len[i]
                       && b->len[j] <= b->len[i] && bytes + b->len[j] <= UDP_GSO_MAX_BYTES
                       && same_addr(&b->to[j], &b->to[i]))
                    bytes += b->len[j++];
            enum call_mode need = CALL_ANY;
            if (b->keep_df)
                need = df != UDP_ROUTE_DF || too_big || i < b->plain_until ? CALL_OWN
                       : j - i > 1                                         ? CALL_DF
                                                                           : CALL_ANY;
            if (need != CALL_ANY && call != CALL_ANY && need != call)
                break;
            if (need != CALL_ANY)
                call = need;
            memset(&msgs[m], 0, sizeof(msgs[m]));
            iov[m].iov_base = b->data + b->off[i];
            iov[m].iov_len = (size_t)bytes;
            msgs[m].msg_hdr.msg_name = &b->to[i];
            msgs[m].msg_hdr.msg_namelen = sizeof(b->to[i]);
            msgs[m].msg_hdr.msg_iov = &iov[m];
            msgs[m].msg_hdr.msg_iovlen = 1;
            if (j - i > 1) {
                msgs[m].msg_hdr.msg_control = ctl[m].buf;
                msgs[m].msg_hdr.msg_controllen = sizeof(ctl[m].buf);
                struct cmsghdr *cm = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t size = (uint16_t)b->len[i];
                memcpy(CMSG_DATA(cm), &size, sizeof(size));
            }
            first[m] = i;
            count[m] = j - i;
            i = j;
        }

        // The kernel sends messages in order and stops at the first it
        // refuses: that one is msgs[r] after a count r, or msgs[0] after -1.
        if (call == CALL_DF)
            udp_batch_pmtudisc(fd, IP_PMTUDISC_DO);
        const int r = udp_batch_sendmmsg(fd, msgs, (unsigned int)m, 0);
        const int e = errno;
        if (call == CALL_DF)
            udp_batch_pmtudisc(fd, IP_PMTUDISC_WANT);
        if (r < 0) {
            if (e == EAGAIN || e == EWOULDBLOCK) {
                b->blocked = true;
                return 0;
            }
            if (count[0] > 1) {
                gso_refused(b, e, &b->to[first[0]], b->len[first[0]]);
                b->plain_until = first[0] + count[0];
                continue;
            }
            if (call == CALL_DF && e == EMSGSIZE) {
                // It does not fit its path: alone it would have been
                // fragmented, and so it is now, in a call of its own mode.
                gso_limit_learn(b, &b->to[first[0]], b->len[first[0]]);
                b->plain_until = first[0] + 1;
                continue;
            }
            b->sent = first[0] + 1;  // the refused one is lost, as a failed write is
            if (!udp_batch_queued(b))
                udp_batch_reset(b);
            errno = e;
            return -1;
        }
        if (r > 0)
            b->sent = first[r - 1] + count[r - 1];
        // Taken only in part: the next call sends the rest, or says why not.
    }
    udp_batch_reset(b);
    return 1;
}

void udp_batch_keep_df(struct udp_batch *b, int fd)
{
    int mode = -1;
    socklen_t len = sizeof(mode);
    b->keep_df = getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &len) == 0 && mode == IP_PMTUDISC_WANT;
}

struct udp_gro *udp_gro_open(int fd)
{
    const int on = 1;
    if (setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) < 0)
        return nullptr;
    struct udp_gro *g = (struct udp_gro *)calloc(1, sizeof(struct udp_gro));
    check_malloc_return(g);
    g->data = (uint8_t *)malloc(UDP_GRO_READ_BYTES);
    check_malloc_return(g->data);
    return g;
}

void udp_gro_free(struct udp_gro *g)
{
    if (g) {
        free(g->data);
        free(g);
    }
}

int udp_gro_read(struct udp_gro *g, int fd, uint8_t *buf, int maxlen, struct sockaddr_in *from, socklen_t *fromlen)
{
    if (!udp_gro_pending(g)) {
        union {
            char buf[CMSG_SPACE(sizeof(int))];
            struct cmsghdr align;
        } ctl;
        struct iovec iov = {g->data, UDP_GRO_READ_BYTES};
        struct msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_name = &g->from;
        mh.msg_namelen = sizeof(g->from);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl.buf;
        mh.msg_controllen = sizeof(ctl.buf);
        const ssize_t n = recvmsg(fd, &mh, 0);
        if (n < 0)
            return -1;
        g->len = (int)n;
        g->off = 0;
        g->seg = (int)n;
        g->fromlen = mh.msg_namelen;
        for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm))
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                int size;
                memcpy(&size, CMSG_DATA(cm), sizeof(size));
                if (size > 0 && size < g->seg)
                    g->seg = size;
            }
    }
    const int n = g->len - g->off < g->seg ? g->len - g->off : g->seg;
    const int taken = n < maxlen ? n : maxlen;
    memcpy(buf, g->data + g->off, (size_t)taken);
    g->off += n;
    if (!udp_gro_pending(g))
        g->len = g->off = 0;
    *from = g->from;
    *fromlen = g->fromlen;
    return taken;
}
