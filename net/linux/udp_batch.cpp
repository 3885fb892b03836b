// Sending the link's queued datagrams in one call.
#include "net/linux/udp_batch.h"

#include "core/buffer.h"
#include "core/otime.h"

#include <netinet/udp.h>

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

// The slot of `to` among the refused destinations, or -1.
static int gso_limit_slot(const struct udp_batch *b, const struct sockaddr_in *to)
{
    for (int i = 0; i < b->limits; ++i)
        if (same_addr(&b->limit[i].to, to))
            return i;
    return -1;
}

// A refusal learned for the slot that has not expired yet.
static bool gso_limit_live(const struct udp_gso_limit *l) { return now - l->since < UDP_GSO_LIMIT_SECONDS; }

// Whether a datagram of size bytes is known not to fit the path to `to`:
// runs of that size do not go segmented, and in the kernel's default DF
// mode it goes in a call of the socket's own mode.
static bool too_big_for_path(const struct udp_batch *b, const struct sockaddr_in *to, int size)
{
    if (!b->limits)
        return false;
    const int i = gso_limit_slot(b, to);
    return i >= 0 && size >= b->limit[i].size && gso_limit_live(&b->limit[i]);
}

bool udp_batch_may_segment(const struct udp_batch *b, const struct sockaddr_in *to, int size)
{
    return b->gso && !too_big_for_path(b, to, size);
}

// The path to `to` refused segments of size bytes. With every slot in use
// the one learned first goes (its destination then costs one refusal more).
static void gso_limit_learn(struct udp_batch *b, const struct sockaddr_in *to, int size)
{
    int i = gso_limit_slot(b, to);
    if (i < 0) {
        if (b->limits < UDP_GSO_LIMITS) {
            i = b->limits++;
        } else {
            i = b->limit_next;
            b->limit_next = (b->limit_next + 1) % UDP_GSO_LIMITS;
        }
        b->limit[i].to = *to;
        b->limit[i].size = size;
    } else if (size < b->limit[i].size || !gso_limit_live(&b->limit[i])) {
        b->limit[i].size = size;
    }
    b->limit[i].since = now;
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
// (keep_df) has a datagram sent alone marked DF when it fits the path MTU
// and fragmented when it does not. A segmentation send is one large send
// that the kernel never marks so: its call asks for DF for every datagram
// (IP_PMTUDISC_DO for the call), so that each leaves as it would alone. A
// datagram known not to fit its path goes in a call of the socket's own mode.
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
        // below any size the path refused. A message that needs another DF
        // mode than the call's goes in the next call.
        int m = 0;
        enum call_mode call = CALL_ANY;
        for (int i = b->sent; i < b->count; ++m) {
            int j = i + 1, bytes = b->len[i];
            const bool too_big = too_big_for_path(b, &b->to[i], b->len[i]);
            if (b->gso && !too_big && i >= b->plain_until)
                while (j < b->count && j - i < UDP_GSO_MAX_SEGMENTS && b->len[j - 1] == b->len[i]
                       && b->len[j] <= b->len[i] && bytes + b->len[j] <= UDP_GSO_MAX_BYTES
                       && same_addr(&b->to[j], &b->to[i]))
                    bytes += b->len[j++];
            enum call_mode need = CALL_ANY;
            if (b->keep_df)
                need = j - i > 1 ? CALL_DF : too_big ? CALL_OWN : CALL_ANY;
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
