// The link socket: addresses and resolution, two-phase set-up, TCP connect,
// listen and accept, packet I/O with the TCP length framing, peer checks and
// connection start, and the unix-domain sockets of the management interface.
#include "net/socket.h"
#include "net/linux/udp_batch.h"

#include "core/fdmisc.h"
#include "core/misc.h"
#include "core/mtu.h"
#include "core/plugin.h"
#include "engine/sig.h"
#include "core/event.h"
#include "manage/manage.h"
#include "net/proxy.h"
#include "net/socks.h"

#include <csignal>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>

// ---------------------------------------------------------------------------
// Protocol tables

static const struct proto_names proto_names_table[PROTO_N] = {
    {"udp", "UDPv4"},
    {"tcp-server", "TCPv4_SERVER"},
    {"tcp-client", "TCPv4_CLIENT"},
    {"tcp", "TCPv4"},
};

// Per-packet header bytes by protocol, indexed by the PROTO_* value like the name table above it,
// so both must keep the same order. frame_adjust_path_mtu takes these off a path MTU.
static const int proto_overhead[PROTO_N] = {28, 40, 40, 40};

// The caller must pass a valid PROTO_* value: the assertion stops an index outside the table,
// since proto is used directly as the subscript.
int datagram_overhead(int proto)
{
    ASSERT(proto >= 0 && proto < PROTO_N);
    return proto_overhead[proto];
}

// The position of the matching row is itself the PROTO_* value, so "tcp-client" yields its row
// index. The match is exact and case-sensitive against the short form, and an unknown name gives
// -1, which datagram_overhead and proto_remote would refuse by assertion.
int ascii2proto(const char *proto_name)
{
    for (int i = 0; i < PROTO_N; ++i)
        if (!strcmp(proto_name, proto_names_table[i].short_form))
            return i;
    return -1;
}

// Unlike datagram_overhead this accepts a number out of range and returns a placeholder, so it can
// be used in log text for a protocol not yet checked. The strings are static and must not be
// freed.
const char *proto2ascii(int proto, bool display_form)
{
    if (proto < 0 || proto >= PROTO_N)
        return "[unknown protocol]";
    return display_form ? proto_names_table[proto].display_form : proto_names_table[proto].short_form;
}

// Builds the list for help and error texts, "[udp] [tcp-server] [tcp-client] [tcp]". The text
// lives in the caller's arena and goes away with it.
const char *proto2ascii_all(struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    for (int i = 0; i < PROTO_N; ++i) {
        if (i)
            buf_printf(&out, " ");
        buf_printf(&out, "[%s]", proto2ascii(i, false));
    }
    return BSTR(&out);
}

// With remote set, gives the protocol the other end must run: a TCP server faces a TCP client and
// the reverse. UDP and the plain "tcp" entry have no opposite and come back unchanged, as does
// everything when remote is false.
int proto_remote(int proto, bool remote)
{
    ASSERT(proto >= 0 && proto < PROTO_N);
    if (remote) {
        if (proto == PROTO_TCPv4_SERVER)
            return PROTO_TCPv4_CLIENT;
        if (proto == PROTO_TCPv4_CLIENT)
            return PROTO_TCPv4_SERVER;
    }
    return proto;
}

// Names a socket's protocol in the reports of failed packet-path calls.
static const char *check_status_proto_name(const struct link_socket *sock)
{
    return proto2ascii(sock->info.proto, true);
}

// ---------------------------------------------------------------------------
// Address text

int corvane_inet_aton(const char *dotted_quad, struct in_addr *addr)
{
    // Cleared first so that a caller that ignores the result finds 0 rather than old contents; the
    // address is stored only after the whole text has passed.
    addr->s_addr = 0;

    // Exactly four decimal numbers of one to three digits, each below 256,
    // separated by single dots and followed by nothing: "10.1.2.3.example.net"
    // is a host name, not the address 10.1.2.3.
    uint32_t a = 0;
    int parts = 0;
    const char *p = dotted_quad;
    bool ok = true;
    while (ok && parts < 4) {
        int digits = 0;
        unsigned int v = 0;
        // The loop may take a fourth digit on purpose: "1234" then ends with digits at 4 and is
        // refused by the test below, and v stays at most 9999, far from overflowing.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            v = v * 10 + (unsigned int)(*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255) {
            ok = false;
            break;
        }
        a = (a << 8) | v;
        ++parts;
        // A dot is required after the first three numbers and not taken after the fourth, so in
        // "1.2.3.4." p stops on the last dot and the end-of-string test fails.
        if (parts < 4) {
            if (*p != '.')
                ok = false;
            else
                ++p;
        }
    }
    if (ok && parts == 4 && *p == '\0') {
        addr->s_addr = htonl(a);
        return INET_ATON_IP;
    }

    for (p = dotted_quad; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.'))
            return INET_ATON_HOSTNAME;
    return INET_ATON_ERROR;
}

bool ip_addr_dotted_quad_safe(const char *dotted_quad)
{
    if (!dotted_quad)
        return false;
    if (strlen(dotted_quad) > 15)
        return false;
    int run = 0;
    for (const char *p = dotted_quad; *p; ++p) {
        if (*p == '.') {
            run = 0;
        } else if (*p >= '0' && *p <= '9') {
            if (++run > 3)
                return false;
        } else {
            return false;
        }
    }
    struct in_addr a;
    return corvane_inet_aton(dotted_quad, &a) == INET_ATON_IP;
}

// Checks the alphabet and the length, 1 to 255 characters, and not whether the name is well formed
// or resolves. Since spaces, quotes, slashes and underscores are outside the set, a name that
// passes cannot split into further words where it is later used as text.
bool dns_addr_safe(const char *addr)
{
    if (!addr)
        return false;
    const size_t len = strlen(addr);
    if (len < 1 || len > 255)
        return false;
    for (const char *p = addr; *p; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    }
    return true;
}

// A null address fails both tests, so it yields false whatever allow_fqdn is.
bool ip_or_dns_addr_safe(const char *addr, bool allow_fqdn)
{
    if (ip_addr_dotted_quad_safe(addr))
        return true;
    return allow_fqdn && dns_addr_safe(addr);
}

bool mac_addr_safe(const char *mac_addr)
{
    if (!mac_addr)
        return false;
    // Seventeen characters is six pairs of hex digits with five colons between them, as in
    // "00:11:22:aa:bb:cc". The loop below then holds each run of digits to at most two and refuses
    // characters other than hex digits and colons.
    if (strlen(mac_addr) > 17)
        return false;
    int run = 0;
    for (const char *p = mac_addr; *p; ++p) {
        const char c = *p;
        if (c == ':') {
            run = 0;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            if (++run > 2)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Prints the address, the port or both, by flags. An address not set prints as "[undef]" unless
// PRINT_NO_ADDR is given. The result is in the arena gc, apart from the static text for a null
// pointer.
const char *print_sockaddr_ex(const struct corvane_sockaddr *addr, const char *separator, unsigned int flags,
                              struct gc_arena *gc)
{
    if (!addr)
        return "[NULL]";
    struct buffer out = alloc_buf_gc(64, gc);
    const bool defined = addr_defined(addr);
    if (!(flags & PRINT_NO_ADDR)) {
        if (defined) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &addr->sa.sin_addr, text, sizeof(text));
            buf_printf(&out, "%s", text);
        } else {
            buf_printf(&out, "[undef]");
        }
    }
    const int port = ntohs(addr->sa.sin_port);
    // Port 0 is not printed. PRINT_PORT shows the port even beside "[undef]", while
    // PRINT_PORT_IF_DEFINED wants an address too. With a null separator the port follows directly,
    // which ipchange_fmt uses together with PRINT_NO_ADDR to get the bare number.
    if (port && ((flags & PRINT_PORT) || ((flags & PRINT_PORT_IF_DEFINED) && defined))) {
        if (separator)
            buf_printf(&out, "%s", separator);
        buf_printf(&out, "%d", port);
    }
    return BSTR(&out);
}

const char *print_sockaddr(const struct corvane_sockaddr *addr, struct gc_arena *gc)
{
    return print_sockaddr_ex(addr, ":", PRINT_PORT, gc);
}

const char *print_link_socket_actual_ex(const struct link_socket_actual *act, const char *separator,
                                        unsigned int flags, struct gc_arena *gc)
{
    if (!act)
        return "[NULL]";
    struct buffer out = alloc_buf_gc(128, gc);
    buf_printf(&out, "%s", print_sockaddr_ex(&act->dest, separator, flags, gc));
    return BSTR(&out);
}

const char *print_link_socket_actual(const struct link_socket_actual *act, struct gc_arena *gc)
{
    return print_link_socket_actual_ex(act, ":", PRINT_PORT, gc);
}

const char *print_in_addr_t(in_addr_t addr, unsigned int flags, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(64, gc);
    if (addr || !(flags & INADDR_PRINT_EMPTY_IF_ZERO)) {
        struct in_addr ia;
        // addr is taken as host order unless INADDR_PRINT_NET_ORDER says otherwise; inet_ntop
        // needs network order, so passing the wrong flag on a little-endian host prints the four
        // numbers reversed.
        ia.s_addr = (flags & INADDR_PRINT_NET_ORDER) ? addr : htonl(addr);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ia, text, sizeof(text));
        buf_printf(&out, "%s", text);
    }
    return BSTR(&out);
}

// Exports an address under name_prefix. With SETENV_IP_AND_PORT the names get suffixes, so prefix
// "trusted" gives trusted_ip and trusted_port; without it the address is stored under the prefix
// itself and the port is left out.
void setenv_sockaddr(struct env_set *es, const char *name_prefix, const struct corvane_sockaddr *addr,
                     unsigned int flags)
{
    char name_buf[256];
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr->sa.sin_addr, ip, sizeof(ip));
    if (flags & SETENV_IP_AND_PORT)
        corvane_snprintf(name_buf, sizeof(name_buf), "%s_ip", name_prefix);
    else
        corvane_snprintf(name_buf, sizeof(name_buf), "%s", name_prefix);
    setenv_str(es, name_buf, ip);

    const int port = ntohs(addr->sa.sin_port);
    // A zero port sets nothing and does not remove an older value of the variable, if there is
    // one.
    if ((flags & SETENV_IP_AND_PORT) && port) {
        corvane_snprintf(name_buf, sizeof(name_buf), "%s_port", name_prefix);
        setenv_int(es, name_buf, port);
    }
}

void setenv_in_addr_t(struct env_set *es, const char *name_prefix, in_addr_t addr, unsigned int flags)
{
    // addr is in host order here, as elsewhere in the route code, and is converted before the
    // shared setenv_sockaddr. The port stays 0 from the memset, so even with SETENV_IP_AND_PORT no
    // port variable is written.
    if (addr || !(flags & SETENV_SKIP_IF_ZERO)) {
        struct corvane_sockaddr si;
        memset(&si, 0, sizeof(si));
        si.sa.sin_family = AF_INET;
        si.sa.sin_addr.s_addr = htonl(addr);
        setenv_sockaddr(es, name_prefix, &si, flags);
    }
}

void setenv_link_socket_actual(struct env_set *es, const char *name_prefix, const struct link_socket_actual *act,
                               unsigned int flags)
{
    setenv_sockaddr(es, name_prefix, &act->dest, flags);
}

// ---------------------------------------------------------------------------
// Resolution

unsigned int sf2gaf(unsigned int getaddr_flags, unsigned int sockflags)
{
    if (sockflags & SOCKF_REMOTE_RANDOM_HOSTNAME)
        return getaddr_flags | GETADDR_RANDOMIZE;
    return getaddr_flags;
}

const char *h_errno_msg(int h_errno_err)
{
    // The cases are the numbers gai_to_h_errno produces. Its 0, for an error without a
    // counterpart, lands in the default text.
    switch (h_errno_err) {
    case 1:
        return "[HOST_NOT_FOUND] The specified host is unknown.";
    case 2:
        return "[TRY_AGAIN] A temporary error occurred on an authoritative name server.";
    case 3:
        return "[NO_RECOVERY] A non-recoverable name server error occurred.";
    case 4:
        return "[NO_DATA] The requested name is valid but does not have an IP address.";
    default:
        return "[unknown h_errno value]";
    }
}

// The resolver's error as the four classic resolver error numbers.
static int gai_to_h_errno(int err)
{
    switch (err) {
    case EAI_NONAME:
        return 1;
    case EAI_AGAIN:
        return 2;
    case EAI_FAIL:
        return 3;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return 4;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return 4;
#endif
    // Zero means "none of the four" and is also what getaddr_multi uses when a lookup was
    // interrupted, so the log then shows the unknown-value text.
    default:
        return 0;
    }
}

// True for the other numeric address forms the system resolver would take
// ("0x7f.1", "017700000001"): they are not dotted quads and are refused.
static bool numeric_form(const char *hostname)
{
    struct addrinfo hints;
    struct addrinfo *res = nullptr;
    memset(&hints, 0, sizeof(hints));
    // AI_NUMERICHOST forbids any name lookup, so this test does not touch the network or block; it
    // succeeds just when the text is itself an address in a form the system library reads.
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST;
    const bool numeric = getaddrinfo(hostname, nullptr, &hints, &res) == 0;
    if (res)
        freeaddrinfo(res);
    return numeric;
}

in_addr_t getaddr(unsigned int flags, const char *hostname, int resolve_retry_seconds, int *succeeded,
                  volatile int *signal_received)
{
    // The single-address form: the same lookup, with no list of further addresses wanted.
    return getaddr_multi(flags, hostname, resolve_retry_seconds, succeeded, signal_received, nullptr);
}

// Resolves hostname to one IPv4 address, and to a list when it has several. Returns the address in
// network order, or host order with GETADDR_HOST_ORDER, and 0 on failure. A dotted quad is
// answered without the resolver; anything else needs GETADDR_RESOLVE. On failure the flags decide
// whether the message is fatal, so with GETADDR_FATAL a caller may not get control back.
in_addr_t getaddr_multi(unsigned int flags, const char *hostname, int resolve_retry_seconds, int *succeeded,
                        volatile int *signal_received, struct resolve_list *reslist)
{
    struct in_addr ia;
    int status;
    int sigrec = 0;
    unsigned int msglevel = (flags & GETADDR_FATAL) ? LOGF_FATAL : LOGF_RESOLVE;
    struct gc_arena gc = gc_new();

    if (flags & GETADDR_MSG_VIRTUAL_ONLY)
        msglevel |= LOGF_VIRTUAL_ONLY;

    // Emptied up front so that the list is valid on every path out. It is filled only when a
    // lookup gives two or more addresses, so len 0 with success means that the returned address is
    // the only one to use.
    if (reslist)
        reslist->len = 0;

    // The name is replaced before anything else looks at it, so both the lookup and the messages
    // below use the changed name. It is allocated in the local arena and must not be used after
    // gc_free.
    if (flags & GETADDR_RANDOMIZE)
        hostname = hostname_randomize(hostname, &gc);

    ia.s_addr = 0;
    if (succeeded)
        *succeeded = 0;

    // The caller wants signals acted on but gave no variable to record them in; the local one lets
    // the loop below notice a signal all the same.
    if ((flags & (GETADDR_FATAL_ON_SIGNAL | GETADDR_WARN_ON_SIGNAL)) && !signal_received)
        signal_received = &sigrec;

    status = corvane_inet_aton(hostname, &ia);
    if (status == INET_ATON_IP) {
        if (succeeded)
            *succeeded = 1;
    } else {
        const char *fmt;
        // The number of lookups at five seconds apiece, rounded down: 12 seconds gives 2, which
        // means one sleep between them. A value below 5 gives 0, and since the loop tests after
        // looking up, that still makes one lookup.
        int resolve_retries = (flags & GETADDR_TRY_ONCE) ? 1 : (resolve_retry_seconds / 5);
        unsigned int level = 0;

        ia.s_addr = 0;
        fmt = "RESOLVE: Cannot resolve host address: %s: %s";
        if ((flags & GETADDR_MENTION_RESOLV_RETRY) && !resolve_retry_seconds)
            fmt = "RESOLVE: Cannot resolve host address: %s: %s (I would have retried this name query if you "
                  "had specified the --resolv-retry option.)";

        // Refused before the resolver is asked: a caller that allows addresses only, a mistyped
        // quad, and numeric forms like "0x7f.1". numeric_form comes last as it costs a library
        // call, and is reached only when the text could be a name.
        if (!(flags & GETADDR_RESOLVE) || status == INET_ATON_ERROR || numeric_form(hostname)) {
            msg(msglevel, "RESOLVE: Cannot parse IP address: %s", hostname);
            goto done;
        }

        if ((flags & GETADDR_MGMT_STATE) && management)
            management_set_state(management, MGMT_STATE_RESOLVE, nullptr, 0, 0);

        for (;;) {
            struct addrinfo hints;
            struct addrinfo *res = nullptr;
            memset(&hints, 0, sizeof(hints));
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_DGRAM;  // one entry per address
            int gai = getaddrinfo(hostname, nullptr, &hints, &res);
            int herr = gai ? gai_to_h_errno(gai) : 0;

            if (signal_received) {
                // Polled after the lookup, because getaddrinfo can block for a long time and a
                // signal may have come meanwhile. The result is freed before leaving, since
                // nothing after the jump knows about it.
                get_signal(signal_received);
                if (*signal_received) {
                    if (res) {
                        freeaddrinfo(res);
                        res = nullptr;
                    }
                    if (*signal_received == SIGUSR1) {
                        msg(level, "RESOLVE: Ignored SIGUSR1 signal received during DNS resolution attempt");
                        // Cleared only if it is still the SIGUSR1: an exit
                        // that came meanwhile ends the lookups below.
                        signal_handled_var(signal_received, SIGUSR1);
                        if (*signal_received)
                            goto done;
                        gai = EAI_AGAIN;  // go on as if this lookup had failed
                        herr = 0;
                    } else {
                        goto done;
                    }
                }
            }

            // Every entry is checked before the first is used, because the cast to sockaddr_in
            // below relies on both the family and the length.
            if (!gai && res) {
                int n = 0;
                for (const struct addrinfo *ai = res; ai; ai = ai->ai_next) {
                    if (ai->ai_family != AF_INET || ai->ai_addrlen != sizeof(struct sockaddr_in)) {
                        freeaddrinfo(res);
                        msg(msglevel, "RESOLVE: Sorry, but we only accept IPv4 DNS names: %s", hostname);
                        goto done;
                    }
                    ++n;
                }
                // The first entry is the answer, so the order in which the resolver returns
                // addresses decides which one is used.
                ia = ((const struct sockaddr_in *)res->ai_addr)->sin_addr;
                // A zero first address is not worth listing. The list starts with the address that
                // is returned, so a caller that walks it meets that one again at index 0.
                if (ia.s_addr && n >= 2) {
                    msg(LOGF_RESOLVE, "RESOLVE: NOTE: %s resolves to %d addresses", hostname, n);
                    if (reslist) {
                        int i = 0;
                        // Stops at the list's capacity; further addresses are dropped, though the
                        // note above still reports the full count n.
                        for (const struct addrinfo *ai = res; ai && i < RESOLVE_LIST_MAX; ai = ai->ai_next) {
                            const in_addr_t a = ((const struct sockaddr_in *)ai->ai_addr)->sin_addr.s_addr;
                            // Converted to the same byte order as the returned address, so a
                            // caller can compare the two directly.
                            reslist->data[i++] = (flags & GETADDR_HOST_ORDER) ? ntohl(a) : a;
                        }
                        reslist->len = i;
                    }
                }
                freeaddrinfo(res);
                if (succeeded)
                    *succeeded = 1;
                break;
            }
            if (res)
                freeaddrinfo(res);

            level = (resolve_retries > 0) ? LOGF_RESOLVE : msglevel;
            msg(level, fmt, hostname, h_errno_msg(herr));

            // Counts the lookup that just failed. With 2 to start, the first failure leaves 1 and
            // sleeps, and the second leaves 0 and gives up; a start of 0 goes to -1 and gives up
            // at once.
            if (--resolve_retries <= 0)
                goto done;

            corvane_sleep(5);
        }
    }

done:
    // Every exit passes here, so a signal seen anywhere above is reported at the level the caller
    // chose, fatal before warning if both flags are set.
    if (signal_received && *signal_received) {
        unsigned int level = 0;
        if (flags & GETADDR_FATAL_ON_SIGNAL)
            level = LOGF_FATAL;
        else if (flags & GETADDR_WARN_ON_SIGNAL)
            level = LOGF_WARN;
        msg(level, "RESOLVE: signal received during DNS resolution attempt");
    }

    gc_free(&gc);
    // Makes failure and address 0 the same for callers that look only at the return value, such as
    // update_remote.
    if (succeeded && !*succeeded)
        ia.s_addr = 0;
    return (flags & GETADDR_HOST_ORDER) ? ntohl(ia.s_addr) : ia.s_addr;
}

// ---------------------------------------------------------------------------
// Socket options

int socket_get_sndbuf(int sd)
{
    // A failed query is reported as 0, which only affects the sizes shown in the log.
    int val = 0;
    socklen_t len = sizeof(val);
    if (getsockopt(sd, SOL_SOCKET, SO_SNDBUF, &val, &len) == 0 && len == sizeof(val))
        return val;
    return 0;
}

int socket_get_rcvbuf(int sd)
{
    int val = 0;
    socklen_t len = sizeof(val);
    if (getsockopt(sd, SOL_SOCKET, SO_RCVBUF, &val, &len) == 0 && len == sizeof(val))
        return val;
    return 0;
}

void socket_set_sndbuf(int sd, int size)
{
    // Sizes of zero or less, or of BUF_SIZE_MAX and more, are ignored without a message, leaving
    // the kernel's own size. A refusal by the kernel is a warning, as the link works with any
    // size.
    if (size > 0 && size < BUF_SIZE_MAX) {
        if (setsockopt(sd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
            msg(LOGF_WARN, "NOTE: setsockopt SO_SNDBUF=%d failed", size);
    }
}

// False means only that the kernel refused the call; a size out of range is skipped and counts as
// success.
bool socket_set_rcvbuf(int sd, int size)
{
    if (size > 0 && size < BUF_SIZE_MAX) {
        if (setsockopt(sd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
            msg(LOGF_WARN, "NOTE: setsockopt SO_RCVBUF=%d failed", size);
            return false;
        }
    }
    return true;
}

void socket_set_buffers(int fd, const struct socket_buffer_size *sbs)
{
    if (!sbs)
        return;
    // The old sizes have to be read before the change to be logged. The new ones are read back
    // from the kernel rather than echoed, since it may grant another size: Linux doubles the
    // request and caps it at a system limit.
    const int rcvbuf_old = socket_get_rcvbuf(fd);
    const int sndbuf_old = socket_get_sndbuf(fd);
    // Zero stands for "leave the kernel's default" in each direction separately.
    if (sbs->sndbuf)
        socket_set_sndbuf(fd, sbs->sndbuf);
    if (sbs->rcvbuf)
        socket_set_rcvbuf(fd, sbs->rcvbuf);
    msg(LOGF_SOCKET_INFO, "Socket Buffers: R=[%d->%d] S=[%d->%d]", rcvbuf_old, socket_get_rcvbuf(fd), sndbuf_old,
        socket_get_sndbuf(fd));
}

bool socket_set_tcp_nodelay(int sd, int state)
{
    if (setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &state, sizeof(state)) != 0) {
        msg(LOGF_WARN, "NOTE: setsockopt TCP_NODELAY=%d failed", state);
        return false;
    }
    msg(LOGF_SOCKET_INFO, "Socket flags: TCP_NODELAY=%d succeeded", state);
    return true;
}

bool socket_set_flags(socket_descriptor_t sd, unsigned int sockflags)
{
    // TCP_NODELAY is the one option applied from these flags, so without it there is nothing to
    // fail and the result is true.
    if (sockflags & SOCKF_TCP_NODELAY)
        return socket_set_tcp_nodelay(sd, 1);
    return true;
}

bool link_socket_update_flags(struct link_socket *ls, unsigned int sockflags)
{
    // Stores the new flags as well as applying them, so a later reconnect, which reads
    // sock->sockflags, keeps them. False also when there is no open socket, in which case the
    // flags are not stored.
    if (ls && socket_defined(ls->sd)) {
        ls->sockflags = sockflags;
        return socket_set_flags(ls->sd, sockflags);
    }
    return false;
}

// A plain UDP link socket (no SOCKS relay, no --gremlin) sends and reads in
// batches.
static bool link_socket_batchable(const struct link_socket *sock)
{
    return sock->info.proto == PROTO_UDPv4 && !sock->socks_proxy && !sock->gremlin;
}

// The sizes asked of the kernel: a batched socket's receive buffer holds a
// few of its peer's batches whatever smaller size was asked.
static struct socket_buffer_size link_socket_buffer_sizes(const struct link_socket *sock)
{
    struct socket_buffer_size sbs = sock->socket_buffer_sizes;
    if (link_socket_batchable(sock) && sbs.rcvbuf < UDP_BATCH_RCVBUF)
        sbs.rcvbuf = UDP_BATCH_RCVBUF;
    return sbs;
}

void link_socket_update_buffer_sizes(struct link_socket *ls, int rcvbuf, int sndbuf)
{
    // The sizes asked for are stored as given, and the raised ones are computed afresh each time.
    // Storing the raised value instead would lose what was asked.
    if (ls && socket_defined(ls->sd)) {
        ls->socket_buffer_sizes.rcvbuf = rcvbuf;
        ls->socket_buffer_sizes.sndbuf = sndbuf;
        const struct socket_buffer_size sbs = link_socket_buffer_sizes(ls);
        socket_set_buffers(ls->sd, &sbs);
    }
}

// ---------------------------------------------------------------------------
// TCP and UDP primitives

socket_descriptor_t create_socket_tcp()
{
    socket_descriptor_t sd = socket(PF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sd < 0)
        msg(LOGF_FATAL | LOGF_SOCKERRNO, "Cannot create TCP socket");
    const int on = 1;
    // Lets a restarted server bind its port while connections of its predecessor are still in
    // TIME_WAIT; without it the bind would fail for a while after each restart.
    if (setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        msg(LOGF_FATAL | LOGF_SOCKERRNO, "TCP: Cannot setsockopt SO_REUSEADDR on TCP socket");
    return sd;
}

socket_descriptor_t create_socket_udp(unsigned int flags)
{
    (void)flags;
    socket_descriptor_t sd = socket(PF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sd < 0)
        msg(LOGF_FATAL | LOGF_SOCKERRNO, "UDP: Cannot create UDP socket");
    return sd;
}

void socket_bind(socket_descriptor_t sd, struct corvane_sockaddr *local, const char *prefix)
{
    if (bind(sd, (struct sockaddr *)&local->sa, sizeof(local->sa)) != 0) {
        // errno is copied before anything else runs, since the arena and the address text make
        // library calls that could overwrite it.
        const int errnum = errno;
        struct gc_arena gc = gc_new();
        msg(LOGF_FATAL, "%s: Socket bind failed on local address %s: %s", prefix, print_sockaddr(local, &gc),
            strerror_ts(errnum, &gc));
        gc_free(&gc);
    }
}

// A zero-time readiness test of one descriptor: 1 ready, 0 not, -1 failed.
static int poll_now(socket_descriptor_t sd, short events)
{
    struct pollfd pfd;
    pfd.fd = sd;
    pfd.events = events;
    pfd.revents = 0;
    const int r = poll(&pfd, 1, 0);
    if (r < 0)
        return -1;
    // POLLERR and POLLHUP count as ready though they were not asked for. A refused connect shows
    // up that way, and corvane_connect must see it as finished to read the cause instead of
    // waiting for the timeout.
    return (r > 0 && (pfd.revents & (events | POLLERR | POLLHUP))) ? 1 : 0;
}

// Connects without blocking so that signals are noticed while waiting. Returns 0 or an errno
// value, but 0 is also returned when a signal ended the wait, so the caller has to look at the
// signal before taking 0 for a connection. The descriptor stays non-blocking and is left open on
// failure.
int corvane_connect(socket_descriptor_t sd, struct corvane_sockaddr *remote, int connect_timeout,
                    volatile int *signal_received)
{
    int status = 0;

    set_nonblock(sd);
    status = connect(sd, (struct sockaddr *)&remote->sa, sizeof(remote->sa));
    if (status)
        status = errno;

    // Any other status is final: 0 for a connection made at once, or an error such as
    // ECONNREFUSED. EINPROGRESS means the handshake goes on in the background.
    if (status == EINPROGRESS) {
        for (;;) {
            const int r = poll_now(sd, POLLOUT);
            if (signal_received) {
                get_signal(signal_received);
                if (*signal_received) {
                    status = 0;
                    break;
                }
            }
            if (r < 0) {
                status = errno;
                break;
            }
            if (r == 0) {
                // The timeout counts one-second sleeps. With 3, the poll finds nothing, the count
                // goes to 2, 1 and 0 with a sleep after each, and the fourth empty poll makes it
                // -1 and gives ETIMEDOUT.
                if (--connect_timeout < 0) {
                    status = ETIMEDOUT;
                    break;
                }
                corvane_sleep(1);
                continue;
            }
            // Writable says only that the attempt has ended, well or badly. SO_ERROR holds the
            // outcome, 0 for a connection made.
            int val = 0;
            socklen_t len = sizeof(val);
            if (getsockopt(sd, SOL_SOCKET, SO_ERROR, &val, &len) == 0 && len == sizeof(val))
                status = val;
            else
                status = errno;
            break;
        }
    }
    return status;
}

void update_remote(const char *host, struct corvane_sockaddr *addr, bool *changed, unsigned int sockflags)
{
    if (host && addr) {
        // A retry time of 1 second comes to 1/5 = 0 retries, so this does a single lookup and
        // cannot hold up the accept or connect loop with sleeps between retries.
        const in_addr_t new_addr =
            getaddr(sf2gaf(GETADDR_RESOLVE | GETADDR_MGMT_STATE, sockflags), host, 1, nullptr, nullptr);
        // A failed lookup gives 0 and keeps the old address. Only the address is replaced, not the
        // port, and changed is set but not cleared here, so it must start as false and then
        // remembers a change from any earlier round.
        if (new_addr && addr->sa.sin_addr.s_addr != new_addr) {
            addr->sa.sin_addr.s_addr = new_addr;
            *changed = true;
        }
    }
}

// Both steps are optional: a socket handed over by inetd is listening or connected already and
// needs only the non-blocking mode, while the server's listen-only mode leaves that to the end of
// link_socket_init_phase2.
void socket_do_listen(socket_descriptor_t sd, const struct corvane_sockaddr *local, bool do_listen,
                      bool do_set_nonblock, int backlog)
{
    struct gc_arena gc = gc_new();
    if (do_listen) {
        msg(LOGF_INFO, "Listening for incoming TCP connection on %s", print_sockaddr(local, &gc));
        if (listen(sd, backlog))
            msg(LOGF_FATAL | LOGF_SOCKERRNO, "TCP: listen() failed");
    }
    if (do_set_nonblock)
        set_nonblock(sd);
    gc_free(&gc);
}

socket_descriptor_t socket_do_accept(socket_descriptor_t sd, struct link_socket_actual *act, bool nowait)
{
    socklen_t remote_len = sizeof(act->dest.sa);
    socket_descriptor_t new_sd = SOCKET_UNDEFINED;

    // Cleared so that on failure, and for the port and padding, act holds no remains of an earlier
    // peer.
    memset(act, 0, sizeof(*act));
    if (nowait) {
        // inetd "nowait" hands over the connection itself: its peer is read back.
        if (getpeername(sd, (struct sockaddr *)&act->dest.sa, &remote_len) == 0)
            new_sd = sd;
    } else {
        new_sd = accept(sd, (struct sockaddr *)&act->dest.sa, &remote_len);
    }

    // A peer address of another length is not IPv4 and cannot be stored in act, so the connection
    // is dropped and reported to the caller as no connection.
    if (socket_defined(new_sd) && remote_len != sizeof(act->dest.sa)) {
        msg(LOGF_LINK_ERRORS, "TCP: Received strange incoming connection with unknown address length=%d",
            (int)remote_len);
        close(new_sd);
        new_sd = SOCKET_UNDEFINED;
    } else if (!socket_defined(new_sd)) {
        const int err = errno;
        msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "TCP: accept(%d) failed", sd);
        errno = err;  // the caller's listener rests or not by it
    }
    return new_sd;
}

void tcp_connection_established(const struct link_socket_actual *act)
{
    struct gc_arena gc = gc_new();
    msg(LOGF_INFO, "TCP connection established with %s", print_link_socket_actual(act, &gc));
    gc_free(&gc);
}

// Waits for one peer and returns its connection. When a signal ends the wait, the listening
// descriptor itself is returned, so the caller must check the signal before treating the result as
// a connection. In the ordinary case the listener is closed once a peer is accepted, as a
// point-to-point link needs no second one.
socket_descriptor_t socket_listen_accept(socket_descriptor_t sd, struct link_socket_actual *act,
                                         const char *remote_dynamic, bool *remote_changed,
                                         const struct corvane_sockaddr *local, bool do_listen, bool nowait,
                                         volatile int *signal_received)
{
    struct gc_arena gc = gc_new();
    // The expected peer has to be copied before act is cleared, because act serves as input here
    // and as the place for the accepted address afterwards.
    struct link_socket_actual remote_verify = *act;
    socket_descriptor_t new_sd = SOCKET_UNDEFINED;

    memset(act, 0, sizeof(*act));
    // The listener is made non-blocking because a client can vanish between the poll and the
    // accept; a blocking accept would then hang and no longer notice signals.
    socket_do_listen(sd, local, do_listen, true, LISTEN_BACKLOG_P2P);

    for (;;) {
        const int r = poll_now(sd, POLLIN);
        get_signal(signal_received);
        if (*signal_received) {
            gc_free(&gc);
            return sd;
        }
        if (r < 0)
            msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "TCP: select() failed");

        if (r > 0) {
            new_sd = socket_do_accept(sd, act, nowait);
            if (socket_defined(new_sd)) {
                // The name is looked up again for each connection, so a peer whose dynamic address
                // has just moved is compared with its new address and not turned away for the old
                // one. With no name given this does nothing.
                update_remote(remote_dynamic, &remote_verify.dest, remote_changed, 0);
                // An expected address that is not set lets in any peer. Otherwise a stranger is
                // closed and the wait goes on, so it cannot take the place of the configured peer.
                if (addr_defined(&remote_verify.dest) && !addr_match(&remote_verify.dest, &act->dest)) {
                    msg(LOGF_WARN, "TCP NOTE: Rejected connection attempt from %s due to --remote setting",
                        print_link_socket_actual(act, &gc));
                    if (close(new_sd))
                        msg(LOGF_FATAL | LOGF_SOCKERRNO, "TCP: close socket failed (new_sd)");
                    new_sd = SOCKET_UNDEFINED;
                } else {
                    break;
                }
            }
        }
        corvane_sleep(1);
    }

    // With nowait, new_sd and sd are the same descriptor, so closing sd would close the connection
    // just accepted.
    if (!nowait && close(sd))
        msg(LOGF_FATAL | LOGF_SOCKERRNO, "TCP: close socket failed (sd)");
    tcp_connection_established(act);
    gc_free(&gc);
    return new_sd;
}

// Tries until the connection stands, a signal comes or the attempts run out. The socket is passed
// by pointer because each failed attempt closes it and the next uses a fresh one; on giving up it
// is SOCKET_UNDEFINED. The caller learns of failure only through signal_received, which must not
// be null.
void socket_connect(socket_descriptor_t *sd, struct corvane_sockaddr *local, bool bind_local,
                    struct corvane_sockaddr *remote, bool connection_profiles_defined, const char *remote_dynamic,
                    bool *remote_changed, int connect_retry_seconds, int connect_timeout, int connect_retry_max,
                    unsigned int sockflags, volatile int *signal_received)
{
    struct gc_arena gc = gc_new();
    int retry = 0;

    msg(LOGF_INFO, "Attempting to establish TCP connection with %s [nonblock]", print_sockaddr(remote, &gc));
    for (;;) {
        if (management)
            management_set_state(management, MGMT_STATE_TCP_CONNECT, nullptr, 0, 0);

        const int status = corvane_connect(*sd, remote, connect_timeout, signal_received);
        get_signal(signal_received);
        if (*signal_received)
            break;

        if (!status) {
            msg(LOGF_INFO, "TCP connection established with %s", print_sockaddr(remote, &gc));
            break;
        }

        msg(LOGF_LINK_ERRORS, "TCP: connect to %s failed, will try again in %d seconds: %s",
            print_sockaddr(remote, &gc), connect_retry_seconds, strerror_ts(status, &gc));

        // After a failed connect the state of a socket is not defined by POSIX, so it is not used
        // again. Marking it undefined keeps a later link_socket_close from closing a number that
        // may by then belong to another descriptor.
        close(*sd);
        *sd = SOCKET_UNDEFINED;

        // With a limit of 3, the third failure ends the loop; a limit of 0 or less means no limit.
        // When connection profiles are defined, the first failure ends it, and in both cases
        // SIGUSR1 asks for a restart.
        if ((connect_retry_max > 0 && ++retry >= connect_retry_max) || connection_profiles_defined) {
            signal_raise_var(signal_received, SIGUSR1, nullptr);
            break;
        }

        corvane_sleep(connect_retry_seconds);
        get_signal(signal_received);
        if (*signal_received)
            break;

        *sd = create_socket_tcp();
        // The new socket needs the same local address as the old one. Its buffer sizes are not set
        // again here.
        if (bind_local)
            socket_bind(*sd, local, "TCP Client");
        // Looked up again between attempts, so a server that moved while it was unreachable is
        // found. remote is changed in place, and remote_changed tells the caller to bring its own
        // record into line.
        update_remote(remote_dynamic, remote, remote_changed, sockflags);
    }
    gc_free(&gc);
}

// ---------------------------------------------------------------------------
// TCP stream framing

static void stream_buf_reset(struct stream_buf *sb)
{
    msg(LOGF_DEBUG9, "STREAM: RESET");
    // Makes ready for the next packet: an empty view at the start of the storage, with the length
    // unknown (-1). The residual is left alone on purpose, since it may hold the beginning of the
    // next packet; stream_buf_read_setup_dowork takes it up.
    sb->residual_fully_formed = false;
    sb->buf = sb->buf_init;
    buf_reset(&sb->next);
    sb->len = -1;
}

static void stream_buf_init(struct stream_buf *sb, struct buffer *buf, unsigned int sockflags, int proto)
{
    (void)sockflags;
    (void)proto;
    // These buffer structures are views: copying one copies offset and length while the bytes stay
    // shared. buf_init keeps the starting view, so a reset needs no allocation, and the storage
    // must outlive the stream_buf.
    sb->buf_init = *buf;
    // The length that the caller's buffer comes with is taken as the largest packet; the view is
    // then emptied. stream_buf_added refuses prefixes above maxlen, so packets fit the storage.
    sb->maxlen = sb->buf_init.len;
    sb->buf_init.len = 0;
    // The residual needs storage of its own, because the bytes left over after one packet must
    // survive while the main buffer is handed to the caller and then overwritten.
    sb->residual = alloc_buf((size_t)sb->maxlen);
    sb->error = false;
    stream_buf_reset(sb);
    msg(LOGF_DEBUG9, "STREAM: INIT maxlen=%d", sb->maxlen);
}

static void stream_buf_set_next(struct stream_buf *sb)
{
    // Full length, or as much as a packet can be while the prefix is still
    // incomplete (a receive may then also take bytes of the next packets).
    const int len = (sb->len >= 0) ? sb->len : sb->maxlen;
    msg(LOGF_DEBUG9, "STREAM: SET NEXT, buf=[%d,%d] next=[%d,%d] len=%d maxlen=%d", sb->buf.offset, sb->buf.len,
        sb->next.offset, sb->next.len, sb->len, sb->maxlen);
    ASSERT(buf_defined(&sb->buf));
    // next is the free stretch right behind the bytes held. If 40 bytes of a 100-byte packet are
    // in, it starts 40 bytes further on and is 60 long, so a receive cannot run past this packet.
    // Because it shares storage with buf, the received bytes only need to be counted, in
    // stream_buf_added.
    sb->next = sb->buf;
    sb->next.offset = sb->buf.offset + sb->buf.len;
    sb->next.len = len - sb->buf.len;
    // A receive into a zero-length buffer would return 0 and be mistaken for the peer closing the
    // connection.
    ASSERT(sb->next.len >= 1);
    ASSERT(buf_safe(&sb->next, 0));
}

static void stream_buf_get_final(struct stream_buf *sb, struct buffer *buf)
{
    msg(LOGF_DEBUG9, "STREAM: GET FINAL len=%d", buf_defined(&sb->buf) ? sb->buf.len : -1);
    // The caller receives a view into the stream's own storage, not a copy: the packet has to be
    // used up before the next read on this socket overwrites it.
    ASSERT(buf_defined(&sb->buf));
    *buf = sb->buf;
}

static void stream_buf_get_next(struct stream_buf *sb, struct buffer *buf)
{
    msg(LOGF_DEBUG9, "STREAM: GET NEXT len=%d", buf_defined(&sb->next) ? sb->next.len : -1);
    ASSERT(buf_defined(&sb->next));
    *buf = sb->next;
}

// Counts newly received bytes in and tells whether a whole packet is now held. A false result
// means either that more is needed, with next already prepared, or that the prefix was bad, which
// sets error; callers have to look at error to tell the two apart.
static bool stream_buf_added(struct stream_buf *sb, int length_added)
{
    msg(LOGF_DEBUG9, "STREAM: ADD length_added=%d", length_added);
    if (length_added > 0)
        sb->buf.len += length_added;

    // The prefix is read once, when both of its bytes are there. From then on buf holds payload
    // only and len is the payload's length, so the two can be compared directly.
    if (sb->len < 0 && sb->buf.len >= 2) {
        sb->len = buf_read_u16(&sb->buf);
        // After a bad length there is no way to find where the next packet begins, so the stream
        // cannot be resumed. error stays set through the reset, and socket_connection_reset then
        // reports the connection as lost.
        if (sb->len < 1 || sb->len > sb->maxlen) {
            msg(LOGF_WARN,
                "WARNING: Bad encapsulated packet length from peer (%d), which must be > 0 and <= %d -- please "
                "ensure that --tun-mtu or --link-mtu is equal on both peers -- this condition could also "
                "indicate a possible active attack on the TCP link -- [Attempting restart...]",
                sb->len, sb->maxlen);
            stream_buf_reset(sb);
            sb->error = true;
            return false;
        }
    }

    if (sb->len > 0 && sb->buf.len >= sb->len) {
        buf_init(&sb->residual, 0);
        // One receive may bring several packets. If 148 payload bytes are held for a packet of
        // 100, the 48 behind it go to the residual and buf is cut by 48. The bytes must be copied
        // before the cut, while buf still covers them.
        if (sb->buf.len > sb->len) {
            ASSERT(buf_write(&sb->residual, BPTR(&sb->buf) + sb->len, sb->buf.len - sb->len));
            ASSERT(buf_inc_len(&sb->buf, sb->len - sb->buf.len));
        }
        msg(LOGF_DEBUG9, "STREAM: ADD returned TRUE, buf_len=%d, residual_len=%d", BLEN(&sb->buf),
            BLEN(&sb->residual));
        return true;
    }
    msg(LOGF_DEBUG9, "STREAM: ADD returned FALSE (have=%d need=%d)", sb->buf.len, sb->len);
    stream_buf_set_next(sb);
    return false;
}

static void stream_buf_close(struct stream_buf *sb) { free_buf(&sb->residual); }

static bool stream_buf_read_setup_dowork(struct link_socket *sock)
{
    struct stream_buf *sb = &sock->stream_buf;
    if (sb->error)
        return false;  // nothing to read: the connection is to be reset
    // Bytes left from the last receive are treated as if they had just arrived. They may form a
    // whole packet on their own, in which case nothing needs to be read from the socket.
    if (sb->residual.len && !sb->residual_fully_formed) {
        ASSERT(buf_copy(&sb->buf, &sb->residual));
        // The residual is emptied after the copy and before stream_buf_added, which writes it
        // again if these bytes hold more than one packet. The other order would lose either the
        // old bytes or the new.
        buf_init(&sb->residual, 0);
        // Zero because buf_copy has already set the length; the call only examines what is there.
        sb->residual_fully_formed = stream_buf_added(sb, 0);
        msg(LOGF_DEBUG9, "STREAM: RESIDUAL FULLY FORMED [%s], len=%d", sb->residual_fully_formed ? "YES" : "NO",
            sb->residual.len);
        if (sb->error)
            return false;
    }
    if (!sb->residual_fully_formed)
        stream_buf_set_next(sb);
    // True means that the socket must be read. False with error clear means that a packet is
    // already waiting in buf, and a wait for readability could then last indefinitely although
    // there is work to do.
    return !sb->residual_fully_formed;
}

bool stream_buf_read_setup(struct link_socket *sock)
{
    // Datagram sockets hold no partial packets, so they can always go on to wait for input.
    if (link_socket_connection_oriented(sock))
        return stream_buf_read_setup_dowork(sock);
    return true;
}

static void socket_frame_init(const struct frame *frame, struct link_socket *sock)
{
    if (link_socket_connection_oriented(sock)) {
        // Only stream sockets get these buffers. On a UDP socket they stay zero from
        // link_socket_new, which is why link_socket_flush and link_socket_write_pending can look
        // at stream_send without asking for the protocol.
        alloc_buf_sock_tun(&sock->stream_buf_data, frame, false, HEADROOM_STREAM_READ);
        stream_buf_init(&sock->stream_buf, &sock->stream_buf_data, sock->sockflags, sock->info.proto);
        // Room for one whole framed packet that a send took only in part.
        sock->stream_send = alloc_buf((size_t)sock->stream_buf.maxlen + 2);
    }
}

// ---------------------------------------------------------------------------
// Packet I/O

// A send or receive that would block tells the loop to wait next time.
static inline bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Delivers at most one packet per call. The result is the packet's length, 0 when no whole packet
// is there yet, or negative on a failed receive with errno set. 0 is also returned when the peer
// closed or the prefix was bad, so the caller has to ask socket_connection_reset about those.
int link_socket_read_tcp(struct link_socket *sock, struct buffer *buf)
{
    struct stream_buf *sb = &sock->stream_buf;
    int len = 0;

    // Act on bytes already held (a formed packet or a bad prefix) before
    // touching the socket, even when the loop did not set the reader up.
    if (!sb->residual_fully_formed)
        stream_buf_read_setup_dowork(sock);
    if (sb->error) {
        buf->len = 0;
        return 0;
    }

    if (!sb->residual_fully_formed) {
        struct buffer frag;
        stream_buf_get_next(sb, &frag);
        len = (int)recv(sock->sd, BPTR(&frag), (size_t)BLEN(&frag), MSG_NOSIGNAL);
        // For a stream socket a receive of 0 means that the peer has closed its side. It is
        // remembered in stream_reset, because the return value alone looks like an incomplete
        // packet.
        if (!len)
            sock->stream_reset = true;
        if (len <= 0) {
            buf->len = len;
            return len;
        }
    }

    // The order of the test matters: with a packet formed from the residual nothing was received,
    // and stream_buf_added must not run on it a second time.
    if (sb->residual_fully_formed || stream_buf_added(sb, len)) {
        stream_buf_get_final(sb, buf);
        // Resets the framing state after the packet's view was copied to buf. The bytes remain in
        // place until the next read.
        stream_buf_reset(sb);
        return buf->len;
    }
    buf->len = 0;
    return 0;
}

// Only IPv4 sources: anything else is not a peer of ours.
static void check_source_length(const struct buffer *buf, socklen_t fromlen, socklen_t expected)
{
    if (buf->len >= 0 && fromlen != expected)
        msg(LOGF_FATAL, "ERROR: received strange incoming packet with an address length of %d -- we only accept "
                        "address lengths of %d.",
            (int)fromlen, (int)expected);
}

int link_socket_read_udp_posix(struct link_socket *sock, struct buffer *buf, int maxsize,
                               struct link_socket_actual *from)
{
    socklen_t fromlen = sizeof(from->dest.sa);
    memset(&from->dest.sa, 0, sizeof(from->dest.sa));
    // The receive is given maxsize and not the buffer's size, so the room is asserted first.
    // maxsize must cover the largest datagram expected, as recvfrom discards the rest of a longer
    // one.
    ASSERT(buf_safe(buf, maxsize));
    buf->len = (int)recvfrom(sock->sd, BPTR(buf), (size_t)maxsize, 0, (struct sockaddr *)&from->dest.sa, &fromlen);
    check_source_length(buf, fromlen, sizeof(from->dest.sa));
    return buf->len;
}

// One datagram of a train that one read brought, or of a new read.
static int link_socket_read_udp_train(struct link_socket *sock, struct buffer *buf, int maxsize,
                                      struct link_socket_actual *from)
{
    socklen_t fromlen = sizeof(from->dest.sa);
    memset(&from->dest.sa, 0, sizeof(from->dest.sa));
    ASSERT(buf_safe(buf, maxsize));
    buf->len = udp_gro_read(sock->gro, sock->sd, BPTR(buf), maxsize, &from->dest.sa, &fromlen);
    check_source_length(buf, fromlen, sizeof(from->dest.sa));
    return buf->len;
}

int link_socket_read(struct link_socket *sock, struct buffer *buf, int maxsize, struct link_socket_actual *from)
{
    if (sock->info.proto == PROTO_UDPv4) {
        // gro is set when the socket was opened for batches; one system call may then have brought
        // several datagrams, and these reads hand them out one at a time.
        const int n = sock->gro ? link_socket_read_udp_train(sock, buf, maxsize, from)
                                : link_socket_read_udp_posix(sock, buf, maxsize, from);
        // For the loop: more may wait after a datagram; none after EAGAIN.
        sock->hints.read_blocked = n < 0 && would_block(errno);
        sock->hints.readable = n >= 0;
        return n;
    }
    // On a connected stream the sender is known beforehand, so from is the recorded peer. It is
    // filled in even when no whole packet results.
    if (sock->info.proto == PROTO_TCPv4_SERVER || sock->info.proto == PROTO_TCPv4_CLIENT) {
        *from = sock->info.lsa->actual;
        return link_socket_read_tcp(sock, buf);
    }
    ASSERT(0);
    return -1;
}

bool socket_read_residual(const struct link_socket *s)
{
    // The loop must ask this before it waits: each of the three states means that a read has
    // something to return although the kernel may report the socket as idle. A bad prefix counts
    // as well, so that the read is made and the reset noticed.
    return s && (s->stream_buf.residual_fully_formed || s->stream_buf.error || udp_gro_pending(s->gro));
}

int link_socket_write_udp_posix(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to)
{
    const int r = (int)sendto(sock->sd, BPTR(buf), (size_t)BLEN(buf), 0, (struct sockaddr *)&to->dest.sa,
                              (socklen_t)sizeof(to->dest.sa));
    if (r < 0 && would_block(errno))
        sock->hints.write_blocked = true;
    return r;
}

int link_socket_write_udp(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to)
{
    return link_socket_write_udp_posix(sock, buf, to);
}

int link_socket_write_tcp_posix(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to)
{
    (void)to;
    // MSG_NOSIGNAL turns writing to a connection the peer has closed into an EPIPE error; without
    // it the default action of SIGPIPE would end the process.
    return (int)send(sock->sd, BPTR(buf), (size_t)BLEN(buf), MSG_NOSIGNAL);
}

// Sends what the batch holds. Each datagram the socket refuses is reported
// as the failed write it is, and those behind it go at once, as they would
// one write each: 1 when all of it went, 0 when the socket is full (the rest
// waits for writability).
static int link_socket_batch_flush(struct link_socket *sock)
{
    int r;
    // A negative result is a datagram refused, and check_status reports it from errno, so nothing
    // may come between the two calls.
    while ((r = udp_batch_send(sock->batch, sock->sd)) < 0)
        check_status(-1, "write", sock, nullptr);
    if (r == 0)
        sock->hints.write_blocked = true;
    return r;
}

// Sends what earlier writes left over, from the UDP batch or from the unsent tail of a TCP packet.
// Returns 1 when nothing remains, 0 when the rest has to wait, and -1 on a real error with errno
// set.
int link_socket_flush(struct link_socket *sock)
{
    if (udp_batch_queued(sock->batch))
        return link_socket_batch_flush(sock);
    struct buffer *pending = &sock->stream_send;
    if (BLEN(pending) <= 0)
        return 1;
    const int r = (int)send(sock->sd, BPTR(pending), (size_t)BLEN(pending), MSG_NOSIGNAL);
    if (r < 0) {
        if (would_block(errno))
            sock->hints.write_blocked = true;
        // An interrupted send is treated like a full socket, as the bytes are still held and can
        // go on the next call, but write_blocked is left unset because the socket may well have
        // room.
        return (would_block(errno) || errno == EINTR) ? 0 : -1;
    }
    // Drops the bytes that went and keeps the rest in order. If 500 of 800 were taken, 300 remain
    // and the next flush starts with them.
    buf_advance(pending, r);
    if (BLEN(pending) > 0) {
        sock->hints.write_blocked = true;  // the socket took only part: it is full
        return 0;
    }
    // Brings the empty buffer back to offset 0, so the next tail has the full room again.
    buf_init(pending, 0);
    return 1;
}

bool link_socket_write_pending(const struct link_socket *sock)
{
    // A batch counts only once the socket has refused it. One that is merely filling has no need
    // to wait for writability, and counting it would make the loop wait for an event without
    // cause.
    return sock && (sock->stream_send.len > 0 || (sock->batch && sock->batch->blocked && udp_batch_queued(sock->batch)));
}

// ---------------------------------------------------------------------------
// The UDP send batch

void link_socket_batch_open(struct link_socket *sock)
{
    // May be called repeatedly: an open batch is kept. It needs the socket to exist already,
    // because both helpers below work on its descriptor, so link_socket_init_phase1 calls it last.
    if (sock->batch || !link_socket_batchable(sock) || !socket_defined(sock->sd))
        return;
    sock->batch = udp_batch_new();
    udp_batch_keep_df(sock->batch, sock->sd);
    sock->gro = udp_gro_open(sock->sd);
}

bool link_socket_batch_queued(const struct link_socket *sock) { return sock && udp_batch_queued(sock->batch); }

// Queues one datagram and sends the batch when it is full or when no more follow. The socket must
// have a batch. The length returned means that the datagram was accepted into the batch, not that
// it was sent; a later refusal is reported by link_socket_batch_flush.
int link_socket_write_batched(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to,
                              bool more_follow)
{
    struct udp_batch *b = sock->batch;
    const int len = BLEN(buf);
    // Room is made before adding. If the socket is still full, the datagram is refused with EAGAIN
    // and has not been queued, so the caller may offer it again without sending it twice.
    if ((b->blocked || !udp_batch_fits(b, len)) && link_socket_batch_flush(sock) == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (!udp_batch_add(b, BPTR(buf), len, &to->dest.sa))
        return -1;
    // The result is not needed here: this datagram is already accepted, and whatever could not go
    // stays queued for link_socket_flush.
    if (!more_follow)
        link_socket_batch_flush(sock);
    return len;
}

void link_socket_batch_send(struct link_socket *sock)
{
    // For a loop that has run out of input while a batch is still filling. A blocked batch is left
    // to the writability event, as another attempt now would most likely be refused again.
    if (sock && udp_batch_queued(sock->batch) && !sock->batch->blocked)
        link_socket_batch_flush(sock);
}

// Sends one packet behind its two-byte length. The caller's buffer needs two bytes of headroom. On
// success the count includes the prefix, so a packet of 300 bytes returns 302; a partial send
// counts as success too, with the rest kept in stream_send.
int link_socket_write_tcp(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to)
{
    const int len = BLEN(buf);
    msg(LOGF_DEBUG9, "STREAM: WRITE %d offset=%d", len, buf->offset);
    ASSERT(len <= sock->stream_buf.maxlen);
    // The length goes in network order, high byte first: 300 becomes 0x01 0x2c. It counts the
    // payload only, which matches what stream_buf_added compares it with.
    const uint8_t prefix[2] = {(uint8_t)(len >> 8), (uint8_t)len};
    ASSERT(buf_write_prepend(buf, prefix, 2));

    // The tail of an earlier packet goes first; while it cannot go out whole,
    // this packet is refused whole, so the stream stays framed. A refused
    // packet's buffer is left as it came (prefix removed), so that the caller
    // may offer it again.
    if (BLEN(&sock->stream_send) > 0) {
        const int f = link_socket_flush(sock);
        if (f <= 0) {
            // errno is saved over buf_advance and set again, since the caller decides from it
            // whether to retry or give up. For a flush that merely has to wait, EAGAIN is
            // supplied, as errno may not hold it then.
            const int e = f < 0 ? errno : EAGAIN;
            buf_advance(buf, 2);
            errno = e;
            return -1;
        }
    }

    const int r = link_socket_write_tcp_posix(sock, buf, to);
    if (r >= 0 && r < BLEN(buf)) {
        // stream_send is empty at this point, because the flush above has either emptied it or
        // returned. If 200 of 302 bytes were taken, the last 102 are stored and go out before the
        // next packet.
        buf_init(&sock->stream_send, 0);
        ASSERT(buf_write(&sock->stream_send, BPTR(buf) + r, BLEN(buf) - r));
        sock->hints.write_blocked = true;  // the socket took only part: it is full
        // The kernel has part of the packet and the rest is held here, so the packet must count as
        // sent; offering it again would put the same bytes into the stream twice.
        return BLEN(buf);
    }
    if (r < 0) {
        const int e = errno;
        if (would_block(e))
            sock->hints.write_blocked = true;
        buf_advance(buf, 2);
        errno = e;
    }
    return r;
}

int link_socket_write(struct link_socket *sock, struct buffer *buf, struct link_socket_actual *to)
{
    if (sock->info.proto == PROTO_UDPv4)
        return link_socket_write_udp(sock, buf, to);
    if (sock->info.proto == PROTO_TCPv4_SERVER || sock->info.proto == PROTO_TCPv4_CLIENT)
        return link_socket_write_tcp(sock, buf, to);
    ASSERT(0);
    return -1;
}

bool socket_connection_reset(const struct link_socket *sock, int status)
{
    if (sock && link_socket_connection_oriented(sock)) {
        if (sock->stream_reset || sock->stream_buf.error)
            return true;
        // errno is read here, so the caller must ask directly after the failed call. Errors other
        // than ECONNRESET leave the connection standing as far as this test goes.
        if (status < 0)
            return errno == ECONNRESET;
    }
    return false;
}

// Registers what the loop is to wait for on this socket and returns the flags as actually used.
// They can be fewer than asked for: reading is taken out when the answer is already held in
// memory.
unsigned int socket_set(struct link_socket *s, struct event_set *es, unsigned int rwflags, void *arg,
                        unsigned int *persistent)
{
    if (!s)
        return rwflags;
    if ((rwflags & WAIT_READ) && !stream_buf_read_setup(s)) {
        if (s->stream_buf.residual_fully_formed) {
            // A caller that keeps its registration from round to round must have used up the held
            // packet first, through socket_read_residual; the assertion enforces that order.
            ASSERT(!persistent);
            rwflags &= ~WAIT_READ;
        } else if (!persistent) {
            rwflags &= ~WAIT_READ;  // a bad prefix is held: read at once, no wait
        }
    }
    // With persistent the last flags are remembered and the call into the event set is saved when
    // nothing changed. Without it the socket is registered on each round.
    if (!persistent || *persistent != rwflags) {
        event_ctl(es, socket_event_handle(s), rwflags, arg);
        if (persistent)
            *persistent = rwflags;
    }
    // Kept only for socket_stat, which shows it in the status text.
    s->rwflags_debug = rwflags;
    return rwflags;
}

void socket_set_listen_persistent(struct link_socket *s, struct event_set *es, void *arg)
{
    // The listener's interest in reading does not change, so it is registered once and the flag
    // stops further calls.
    if (s && !s->listen_persistent_queued) {
        event_ctl(es, socket_listen_event_handle(s), WAIT_READ, arg);
        s->listen_persistent_queued = true;
    }
}

void link_socket_extract_tos(struct link_socket *ls, const struct buffer *ipbuf)
{
    // The second byte of an IPv4 header is its type of service, so two bytes are enough. The value
    // is only stored; link_socket_set_tos applies it to the outer socket before the packet leaves.
    if (ls && ipbuf && BLEN(ipbuf) >= 2) {
        ls->ptos = BPTR(ipbuf)[1];
        ls->ptos_defined = true;
    }
}

void link_socket_set_tos(struct link_socket *ls)
{
    if (ls && ls->ptos_defined) {
        const int tos = ls->ptos;
        (void)setsockopt(ls->sd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    }
}

// ---------------------------------------------------------------------------
// Link socket set-up

struct link_socket *link_socket_new()
{
    // Zeroed memory is the valid starting state for nearly everything here: no batch, no buffers,
    // nothing resolved. The two descriptors are the exception, because 0 is a real descriptor and
    // would be closed by link_socket_close.
    struct link_socket *sock = (struct link_socket *)calloc(1, sizeof(struct link_socket));
    check_malloc_return(sock);
    sock->sd = SOCKET_UNDEFINED;
    sock->ctrl_sd = SOCKET_UNDEFINED;
    check_status_set_proto_name(check_status_proto_name);
    return sock;
}

static void create_socket(struct link_socket *sock)
{
    if (sock->info.proto == PROTO_UDPv4) {
        // Through a SOCKS proxy, UDP needs two sockets: sd carries the datagrams, and ctrl_sd is
        // the TCP connection to the proxy on which the relay is negotiated.
        sock->sd = create_socket_udp(0);
        if (sock->socks_proxy)
            sock->ctrl_sd = create_socket_tcp();
    } else if (sock->info.proto == PROTO_TCPv4_SERVER || sock->info.proto == PROTO_TCPv4_CLIENT) {
        sock->sd = create_socket_tcp();
    } else {
        ASSERT(0);
    }
}

static void resolve_bind_local(struct link_socket *sock)
{
    struct corvane_sockaddr *local = &sock->info.lsa->local;
    // An address already in the shared record is kept and not looked up again. The record belongs
    // to the caller and is only pointed to by sock.
    if (!addr_defined(local)) {
        local->sa.sin_family = AF_INET;
        local->sa.sin_addr.s_addr =
            sock->local_host ? getaddr(GETADDR_RESOLVE | GETADDR_FATAL | GETADDR_WARN_ON_SIGNAL, sock->local_host,
                                       0, nullptr, nullptr)
                             : htonl(INADDR_ANY);
        local->sa.sin_port = htons((uint16_t)sock->local_port);
    }
    if (sock->bind_local) {
        // For UDP through SOCKS the TCP control connection is the one bound to the local address,
        // while the datagram socket is left to the kernel's choice.
        if (sock->socks_proxy && sock->info.proto == PROTO_UDPv4)
            socket_bind(sock->ctrl_sd, local, "SOCKS");
        else
            socket_bind(sock->sd, local, "TCP/UDP");
    }
}

static void resolve_remote(struct link_socket *sock, int phase, const char **remote_dynamic,
                           volatile int *signal_received)
{
    struct gc_arena gc = gc_new();
    struct link_socket_addr *lsa = sock->info.lsa;

    // Fills in the remote address and the address packets go to. Phase 1 makes a first lookup;
    // phase 2 repeats it with the full retry time if that failed. did_resolve_remote is set only
    // at the end, so a failed phase 1 leaves phase 2 its turn and a successful one makes it do
    // nothing.
    if (!sock->did_resolve_remote) {
        if (!addr_defined(&lsa->remote)) {
            lsa->remote.sa.sin_family = AF_INET;
            lsa->remote.sa.sin_addr.s_addr = 0;

            if (sock->remote_host) {
                unsigned int flags = sf2gaf(GETADDR_RESOLVE | GETADDR_MGMT_STATE, sock->sockflags);
                int retry = 0;
                int status = -1;

                // Several profiles with endless retry: a name that does not resolve must not hold
                // up the move to the next profile, so the retry time stays 0 in both phases.
                if (sock->connection_profiles_defined && sock->resolve_retry_seconds == RESOLV_RETRY_INFINITE) {
                    if (phase == 2)
                        flags |= (GETADDR_TRY_ONCE | GETADDR_FATAL);
                    retry = 0;
                } else if (phase == 1) {
                    // With a retry time the lookup in phase 1 may fail quietly, since phase 2 will
                    // try for longer. Without one this is the only attempt, so failure is fatal
                    // and the message mentions the option.
                    if (sock->resolve_retry_seconds)
                        retry = 0;
                    else {
                        flags |= (GETADDR_FATAL | GETADDR_MENTION_RESOLV_RETRY);
                        retry = 0;
                    }
                } else if (phase == 2) {
                    // Holds because a zero retry time makes a failure in phase 1 fatal, so phase 2
                    // cannot get here with a name still unresolved.
                    ASSERT(sock->resolve_retry_seconds);
                    flags |= GETADDR_FATAL;
                    retry = sock->resolve_retry_seconds;
                } else {
                    ASSERT(0);
                }

                lsa->remote.sa.sin_addr.s_addr =
                    getaddr(flags, sock->remote_host, retry, &status, signal_received);

                msg(LOGF_DEBUG7, "RESOLVE_REMOTE flags=0x%04x phase=%d rrs=%d sig=%d status=%d", flags, phase,
                    retry, signal_received ? *signal_received : -1, status);

                if (signal_received && *signal_received)
                    goto done;
                // getaddr sets status to 0 first and to 1 on success. On failure a restart is
                // requested if there is a signal variable to put it in; phase 1 passes none and
                // simply leaves the matter to phase 2.
                if (!status) {
                    if (signal_received)
                        signal_raise_var(signal_received, SIGUSR1, nullptr);
                    goto done;
                }
            }
            lsa->remote.sa.sin_port = htons((uint16_t)sock->remote_port);
        }

        // An address at which the peer was last reached is preferred to the configured one.
        // Clearing remote_dynamic then keeps the connect loop from looking the name up and
        // replacing that address.
        if (link_socket_actual_defined(&lsa->actual)) {
            msg(LOGF_INFO, "TCP/UDP: Preserving recently used remote address: %s",
                print_link_socket_actual(&lsa->actual, &gc));
            if (remote_dynamic)
                *remote_dynamic = nullptr;
        } else {
            memset(&lsa->actual, 0, sizeof(lsa->actual));
            lsa->actual.dest = lsa->remote;
        }
        sock->did_resolve_remote = true;
    }
done:
    gc_free(&gc);
}

// Stores the settings and does what needs to happen early: create the socket, set its buffers,
// bind it and try a first lookup. The strings and structures passed are only pointed to, so they
// must outlive the socket. Waiting for a peer, connecting and proxies belong to
// link_socket_init_phase2.
void link_socket_init_phase1(struct link_socket *sock, int connection_profiles_defined, const char *local_host,
                             int local_port, const char *remote_host, int remote_port, int proto, int mode,
                             const struct link_socket *accept_from, struct http_proxy_info *http_proxy,
                             struct socks_proxy_info *socks_proxy, int gremlin, int bind_local, int remote_float,
                             int inetd, struct link_socket_addr *lsa, const char *ipchange_command,
                             const struct plugin_list *plugins, int resolve_retry_seconds,
                             int connect_retry_seconds, int connect_timeout, int connect_retry_max,
                             int mtu_discover_type, int rcvbuf, int sndbuf, unsigned int sockflags)
{
    ASSERT(sock);

    sock->connection_profiles_defined = connection_profiles_defined;
    sock->local_host = local_host;
    sock->local_port = local_port;
    sock->remote_host = remote_host;
    sock->remote_port = remote_port;
    sock->http_proxy = http_proxy;
    sock->socks_proxy = socks_proxy;
    sock->bind_local = bind_local;
    sock->inetd = inetd;
    sock->resolve_retry_seconds = resolve_retry_seconds;
    sock->connect_retry_seconds = connect_retry_seconds;
    sock->connect_timeout = connect_timeout;
    sock->connect_retry_max = connect_retry_max;
    sock->mtu_discover_type = mtu_discover_type;
    sock->gremlin = gremlin;
    sock->socket_buffer_sizes.rcvbuf = rcvbuf;
    sock->socket_buffer_sizes.sndbuf = sndbuf;
    sock->sockflags = sockflags;
    sock->info.proto = proto;
    sock->info.remote_float = remote_float;
    sock->info.lsa = lsa;
    sock->info.ipchange_command = ipchange_command;
    sock->info.plugins = plugins;
    sock->mode = mode;

    if (mode == LINK_MODE_ACCEPT_FROM) {
        ASSERT(accept_from);
        ASSERT(sock->info.proto == PROTO_TCPv4_SERVER);
        ASSERT(!sock->inetd);
        // Borrows the listener's descriptor until phase 2, where socket_do_accept replaces it with
        // the accepted connection. No socket is created or bound for this mode.
        sock->sd = accept_from->sd;
    }

    if (http_proxy) {
        ASSERT(sock->info.proto == PROTO_TCPv4_CLIENT);
        ASSERT(!sock->inetd);
        // With a proxy the address to connect to is the proxy's, and the real destination is put
        // aside for the proxy handshake. The code below can then connect to remote_host without
        // knowing about proxies.
        sock->remote_host = http_proxy->options.server;
        sock->remote_port = http_proxy->options.port;
        sock->proxy_dest_host = remote_host;
        sock->proxy_dest_port = remote_port;
    } else if (socks_proxy) {
        ASSERT(sock->info.proto == PROTO_TCPv4_CLIENT || sock->info.proto == PROTO_UDPv4);
        ASSERT(!sock->inetd);
        sock->remote_host = socks_proxy->server;
        sock->remote_port = socks_proxy->port;
        sock->proxy_dest_host = remote_host;
        sock->proxy_dest_port = remote_port;
    } else {
        sock->remote_host = remote_host;
        sock->remote_port = remote_port;
    }

    // A server has to bind in order to be found, whatever the option said, but a socket made from
    // an accepted connection already has its local address.
    if (sock->info.proto == PROTO_TCPv4_SERVER)
        sock->bind_local = (mode != LINK_MODE_ACCEPT_FROM);

    if (sock->inetd) {
        ASSERT(sock->info.proto != PROTO_TCPv4_CLIENT);
        ASSERT(socket_defined(inetd_socket_descriptor));
        sock->sd = inetd_socket_descriptor;
    } else if (mode != LINK_MODE_ACCEPT_FROM) {
        create_socket(sock);
        // Sizes are set before the socket is bound or connected, because TCP settles its window
        // scale in the opening handshake and a later increase could not be used fully.
        const struct socket_buffer_size sbs = link_socket_buffer_sizes(sock);
        socket_set_buffers(sock->sd, &sbs);
        resolve_bind_local(sock);
        resolve_remote(sock, 1, nullptr, nullptr);
    }
    link_socket_batch_open(sock);
}

// Brings the link up: waits for or makes the connection, runs proxy handshakes, then sets the
// final socket options. It may block for a long time and ends early as soon as signal_received is
// set; the caller must check that variable, since there is no return value.
void link_socket_init_phase2(struct link_socket *sock, const struct frame *frame, volatile int *signal_received)
{
    struct gc_arena gc = gc_new();
    const char *remote_dynamic = nullptr;
    bool remote_changed = false;
    struct signal_aside aside;

    ASSERT(sock);
    ASSERT(signal_received);

    // A pending restart is kept aside while the link is set up. A pending
    // exit is not: the variable may be the process-wide record itself, so
    // clearing it would hide it from every wait below, and the process would
    // resolve or connect on until it is killed.
    signal_set_aside(signal_received, &aside);

    // Must come before any handshake: the HTTP proxy code is given stream_buf.residual, where
    // bytes that arrive behind the proxy's answer can be kept for the first read.
    socket_frame_init(frame, sock);
    if (*signal_received)
        goto done;

    // The name is looked up again during connecting only if retrying was asked for; otherwise the
    // address found first is kept.
    if (sock->resolve_retry_seconds)
        remote_dynamic = sock->remote_host;

    if (sock->inetd) {
        if (sock->info.proto == PROTO_TCPv4_SERVER) {
            sock->sd = socket_listen_accept(sock->sd, &sock->info.lsa->actual, remote_dynamic, &remote_changed,
                                            &sock->info.lsa->local, false, sock->inetd == INETD_MODE_NOWAIT,
                                            signal_received);
        }
        ASSERT(!remote_changed);
        if (*signal_received)
            goto done;
    } else {
        resolve_remote(sock, 2, &remote_dynamic, signal_received);
        if (*signal_received)
            goto done;

        if (sock->info.proto == PROTO_TCPv4_SERVER) {
            switch (sock->mode) {
            case LINK_MODE_DEFAULT:
                sock->sd = socket_listen_accept(sock->sd, &sock->info.lsa->actual, remote_dynamic, &remote_changed,
                                                &sock->info.lsa->local, true, false, signal_received);
                break;
            case LINK_MODE_LISTEN_ONLY:
                // The listener stays in sd and no peer is taken here; connections come off it
                // later through sockets in LINK_MODE_ACCEPT_FROM. It is left blocking for now, and
                // the common end of this function makes it non-blocking.
                socket_do_listen(sock->sd, &sock->info.lsa->local, true, false, LISTEN_BACKLOG_SERVER);
                break;
            case LINK_MODE_ACCEPT_FROM:
                sock->sd = socket_do_accept(sock->sd, &sock->info.lsa->actual, false);
                if (!socket_defined(sock->sd)) {
                    // sd has been overwritten by the failed accept and no longer refers to the
                    // listener, so this socket cannot go on; the signal ends it.
                    signal_raise_var(signal_received, SIGTERM, nullptr);
                    goto done;
                }
                tcp_connection_established(&sock->info.lsa->actual);
                break;
            default:
                ASSERT(0);
            }
        } else if (sock->info.proto == PROTO_TCPv4_CLIENT) {
            bool proxy_retry = false;
            // The HTTP proxy may ask for a second round, for instance after an authentication
            // challenge, on a new connection. The old socket is closed and the whole connect is
            // repeated.
            do {
                socket_connect(&sock->sd, &sock->info.lsa->local, sock->bind_local, &sock->info.lsa->actual.dest,
                               sock->connection_profiles_defined, remote_dynamic, &remote_changed,
                               sock->connect_retry_seconds, sock->connect_timeout, sock->connect_retry_max,
                               sock->sockflags, signal_received);
                if (*signal_received)
                    goto done;

                proxy_retry = false;
                if (sock->http_proxy) {
                    proxy_retry = establish_http_proxy_passthru(sock->http_proxy, sock->sd, sock->proxy_dest_host,
                                                                sock->proxy_dest_port, &sock->stream_buf.residual,
                                                                signal_received);
                } else if (sock->socks_proxy) {
                    establish_socks_proxy_passthru(sock->socks_proxy, sock->sd, sock->proxy_dest_host,
                                                   sock->proxy_dest_port, signal_received);
                }
                if (proxy_retry) {
                    close(sock->sd);
                    sock->sd = create_socket_tcp();
                }
            } while (proxy_retry);
        } else if (sock->info.proto == PROTO_UDPv4 && sock->socks_proxy) {
            socket_connect(&sock->ctrl_sd, &sock->info.lsa->local, sock->bind_local, &sock->info.lsa->actual.dest,
                           sock->connection_profiles_defined, remote_dynamic, &remote_changed,
                           sock->connect_retry_seconds, sock->connect_timeout, sock->connect_retry_max,
                           sock->sockflags, signal_received);
            if (*signal_received)
                goto done;

            // The answer names the relay address that datagrams must be sent to, which is kept in
            // socks_relay apart from the peer's own address.
            establish_socks_proxy_udpassoc(sock->socks_proxy, sock->ctrl_sd, sock->sd, &sock->socks_relay.dest,
                                           signal_received);
            if (*signal_received)
                goto done;

            // So far the record held the proxy's address, needed for the control connection. From
            // here on it must name the real peer. All three resets are needed: did_resolve_remote
            // would skip the lookup, a set remote address would count as known, and a set actual
            // address would be preserved as recently used.
            sock->remote_host = sock->proxy_dest_host;
            sock->remote_port = sock->proxy_dest_port;
            sock->did_resolve_remote = false;
            sock->info.lsa->actual.dest.sa.sin_addr.s_addr = 0;
            sock->info.lsa->remote.sa.sin_addr.s_addr = 0;

            resolve_remote(sock, 1, nullptr, signal_received);
            if (*signal_received)
                goto done;
        }

        if (*signal_received)
            goto done;

        if (remote_changed) {
            msg(LOGF_INFO, "TCP/UDP: Dynamic remote address changed during TCP connection establishment");
            // Keeps the configured peer equal to the one connected to.
            // link_socket_verify_incoming_addr compares with remote, so the old address there
            // would have the new peer's packets rejected.
            sock->info.lsa->remote.sa.sin_addr.s_addr = sock->info.lsa->actual.dest.sa.sin_addr.s_addr;
        }
    }

    // Final socket options.
    socket_set_flags(sock->sd, sock->sockflags);
    set_nonblock(sock->sd);
    // Keeps scripts and plugins that the process starts from inheriting the link's descriptor.
    set_cloexec(sock->sd);
    if (socket_defined(sock->ctrl_sd))
        set_cloexec(sock->ctrl_sd);
    set_mtu_discover_type(sock->sd, sock->mtu_discover_type);

    {
        const char *proto_name = proto2ascii(sock->info.proto, true);
        if (sock->inetd) {
            msg(LOGF_INFO, "%s link local: [inetd]", proto_name);
        } else {
            msg(LOGF_INFO, "%s link local%s: %s", proto_name, sock->bind_local ? " (bound)" : "",
                print_sockaddr_ex(&sock->info.lsa->local, ":", sock->bind_local ? PRINT_PORT : 0, &gc));
        }
        msg(LOGF_INFO, "%s link remote: %s", proto_name,
            print_link_socket_actual_ex(&sock->info.lsa->actual, ":", PRINT_PORT_IF_DEFINED, &gc));
    }

done:
    // Reached on success and on every early exit, so a restart set aside at the start is given
    // back in each case.
    signal_put_back(signal_received, &aside);
    gc_free(&gc);
}

// Sends what is still batched, closes the descriptors and releases the buffers. The caller must
// drop its pointer afterwards, as the structure itself is normally freed too.
void link_socket_close(struct link_socket *sock)
{
    if (!sock)
        return;
    const int gremlin_flood = sock->gremlin & 7;

    if (socket_defined(sock->sd)) {
        // Datagrams still batched leave first, as far as the socket takes
        // them; a refused one costs only itself.
        if (udp_batch_queued(sock->batch))
            link_socket_batch_flush(sock);
        if (!gremlin_flood) {
            msg(LOGF_CLOSE, "TCP/UDP: Closing socket");
            if (close(sock->sd))
                msg(LOGF_WARN | LOGF_ERRNO, "TCP/UDP: Close Socket failed");
        }
        sock->sd = SOCKET_UNDEFINED;
    }
    if (socket_defined(sock->ctrl_sd)) {
        if (close(sock->ctrl_sd))
            msg(LOGF_WARN | LOGF_ERRNO, "TCP/UDP: Close Socket (ctrl_sd) failed");
        sock->ctrl_sd = SOCKET_UNDEFINED;
    }
    // Safe on a UDP socket too, whose stream buffers were not allocated and are still zero from
    // link_socket_new.
    stream_buf_close(&sock->stream_buf);
    free_buf(&sock->stream_buf_data);
    free_buf(&sock->stream_send);
    udp_batch_free(sock->batch);
    sock->batch = nullptr;
    udp_gro_free(sock->gro);
    sock->gro = nullptr;
    if (!gremlin_flood)
        free(sock);
}

// On a stream each packet carries the two-byte length that link_socket_write_tcp puts in front, so
// the frame has to allow for it. Both peers must reckon alike, since too small a limit makes
// stream_buf_added refuse the packet.
void socket_adjust_frame_parameters(struct frame *frame, int proto)
{
    if (link_socket_proto_connection_oriented(proto))
        frame_add_to_extra_frame(frame, 2);
}

void frame_adjust_path_mtu(struct frame *frame, int pmtu, int proto)
{
    // For a path MTU of 1500 the link may carry 1500 - 28 = 1472 bytes over UDP and 1500 - 40 =
    // 1460 over TCP. MTU_DYN_LOWER_ONLY asks that a discovered value only ever reduce the size.
    frame_set_mtu_dynamic(frame, pmtu - datagram_overhead(proto), MTU_DYN_LOWER_ONLY);
}

// ---------------------------------------------------------------------------
// Peer checks and connection start

bool link_socket_verify_incoming_addr(struct buffer *buf, const struct link_socket_info *info,
                                      const struct link_socket_actual *from_addr)
{
    // An empty or failed read has no sender to approve, so it returns false.
    if (buf->len > 0) {
        if (from_addr->dest.sa.sin_family != AF_INET)
            return false;
        if (!link_socket_actual_defined(from_addr))
            return false;
        // With --float, or without a configured remote, a packet from any address passes this
        // check; telling a peer from a stranger is then left to the authentication of the packet.
        if (info->remote_float || !addr_defined(&info->lsa->remote))
            return true;
        if (addr_match_proto(&from_addr->dest, &info->lsa->remote, info->proto))
            return true;
    }
    return false;
}

void link_socket_bad_incoming_addr(struct buffer *buf, const struct link_socket_info *info,
                                   const struct link_socket_actual *from_addr)
{
    struct gc_arena gc = gc_new();
    msg(LOGF_LINK_ERRORS,
        "TCP/UDP: Incoming packet rejected from %s[%d], expected peer address: %s (allow this incoming source "
        "address/port by removing --remote or adding --float)",
        print_link_socket_actual(from_addr, &gc), (int)from_addr->dest.sa.sin_family,
        print_sockaddr(&info->lsa->remote, &gc));
    // The emptied buffer is how the rejection takes effect: the packet code goes by the length and
    // skips it.
    buf->len = 0;
    gc_free(&gc);
}

void link_socket_bad_outgoing_addr() { msg(LOGF_DEBUG9, "TCP/UDP: No outgoing address to send packet"); }

void link_socket_get_outgoing_addr(struct buffer *buf, const struct link_socket_info *info,
                                   struct link_socket_actual **act)
{
    // Fills in act when there is a packet to send. With no known peer the packet is dropped by
    // emptying the buffer. For an empty buffer act is left as it was, so a caller should not rely
    // on it in that case.
    if (buf->len > 0) {
        struct link_socket_addr *lsa = info->lsa;
        if (link_socket_actual_defined(&lsa->actual)) {
            *act = &lsa->actual;
        } else {
            link_socket_bad_outgoing_addr();
            buf->len = 0;
            *act = nullptr;
        }
    }
}

void setenv_trusted(struct env_set *es, const struct link_socket_info *info)
{
    setenv_link_socket_actual(es, "trusted", &info->lsa->actual, SETENV_IP_AND_PORT);
}

void ipchange_fmt(bool include_cmd, struct argv *argv, const struct link_socket_info *info, struct gc_arena *gc)
{
    // The address and the port are printed separately, without a separator, so that they become
    // two arguments for the plugin or script.
    const char *ip = print_sockaddr_ex(&info->lsa->actual.dest, nullptr, 0, gc);
    const char *port = print_sockaddr_ex(&info->lsa->actual.dest, nullptr, PRINT_NO_ADDR | PRINT_PORT, gc);
    if (include_cmd)
        argv_printf(argv, "%sc %s %s", info->ipchange_command, ip, port);
    else
        argv_printf(argv, "%s %s", ip, port);
}

void link_socket_connection_initiated(const struct buffer *buf, struct link_socket_info *info,
                                      const struct link_socket_actual *act, const char *common_name,
                                      struct env_set *es)
{
    (void)buf;
    struct gc_arena gc = gc_new();

    // Recorded first, because the environment, the log line and the arguments made by ipchange_fmt
    // below all read the address from here and not from act.
    info->lsa->actual = *act;
    setenv_trusted(es, info);
    info->connection_established = true;

    {
        char line[256];
        struct buffer out;
        // The message is built in the stack array through the buffer functions, which stop at its
        // size, so a long common name can only shorten the line.
        buf_set_write(&out, (uint8_t *)line, sizeof(line));
        if (common_name)
            buf_printf(&out, "[%s] ", common_name);
        buf_printf(&out, "Peer Connection Initiated with %s", print_link_socket_actual(&info->lsa->actual, &gc));
        msg(LOGF_INFO, "%s", line);
    }

    setenv_str(es, "common_name", common_name);

    if (plugin_defined(info->plugins, PLUGIN_IPCHANGE)) {
        struct argv argv = argv_new();
        // Built without the command, since a plugin receives only the address and port. A plugin
        // that fails is reported, and the connection goes on.
        ipchange_fmt(false, &argv, info, &gc);
        if (plugin_call(info->plugins, PLUGIN_IPCHANGE, &argv, nullptr, es) != PLUGIN_RESULT_SUCCESS)
            msg(LOGF_WARN, "WARNING: ipchange plugin call failed");
        argv_reset(&argv);
    }

    if (info->ipchange_command) {
        struct argv argv = argv_new();
        // Set before the script runs, so that one script serving several options can tell from the
        // environment which of them called it.
        setenv_str(es, "script_type", "ipchange");
        ipchange_fmt(true, &argv, info, &gc);
        corvane_run_script(&argv, es, 0, "--ipchange");
        argv_reset(&argv);
    }

    gc_free(&gc);
}

void link_socket_set_outgoing_addr(const struct buffer *buf, struct link_socket_info *info,
                                   const struct link_socket_actual *act, const char *common_name,
                                   struct env_set *es)
{
    // A null buffer means that there is no packet to judge by and the update is wanted regardless;
    // an empty one changes nothing.
    if (!buf || buf->len > 0) {
        struct link_socket_addr *lsa = info->lsa;
        // Acts on a first connection or a changed address, and then only if the new address is
        // allowed: by --float, by the absence of a configured remote, or by matching it. Packets
        // from the known peer fail the first half, so the script and plugin do not run for each of
        // them.
        if ((!info->connection_established || !addr_match_proto(&act->dest, &lsa->actual.dest, info->proto))
            && (info->remote_float || !addr_defined(&lsa->remote)
                || addr_match_proto(&act->dest, &lsa->remote, info->proto)))
            link_socket_connection_initiated(buf, info, act, common_name, es);
    }
}

in_addr_t link_socket_current_remote(const struct link_socket_info *info)
{
    const struct link_socket_addr *lsa = info->lsa;
    // The address in use comes before the configured one. The result is in host order, as the
    // route functions take it, and 0 means that neither is known.
    if (link_socket_actual_defined(&lsa->actual))
        return ntohl(lsa->actual.dest.sa.sin_addr.s_addr);
    if (addr_defined(&lsa->remote))
        return ntohl(lsa->remote.sa.sin_addr.s_addr);
    return 0;
}

const char *socket_stat(const struct link_socket *s, unsigned int rwflags, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(64, gc);
    if (s) {
        // Shows the events asked for, with a capital letter where the socket was also registered
        // for them in the last socket_set. "SRSw" means waiting to read, and asked to write but
        // not registered for it.
        if (rwflags & WAIT_READ)
            buf_printf(&out, "S%s", (s->rwflags_debug & WAIT_READ) ? "R" : "r");
        if (rwflags & WAIT_WRITE)
            buf_printf(&out, "S%s", (s->rwflags_debug & WAIT_WRITE) ? "W" : "w");
    } else {
        buf_printf(&out, "S?");
    }
    return BSTR(&out);
}

// ---------------------------------------------------------------------------
// Unix-domain sockets

bool sockaddr_unix_init(struct sockaddr_un *local, const char *path)
{
    const size_t len = strlen(path);
    // The path needs room for its terminating zero as well. On Linux sun_path has 108 bytes, so
    // 107 characters is the longest path accepted.
    if (len >= sizeof(local->sun_path)) {
        // Cutting the path would name another file, which would then be
        // removed and bound; the record is left naming no socket.
        local->sun_family = AF_UNSPEC;
        local->sun_path[0] = '\0';
        msg(LOGF_NONFATAL, "Unix domain socket path is too long (%d characters, at most %d): %s", (int)len,
            (int)sizeof(local->sun_path) - 1, path);
        return false;
    }
    local->sun_family = AF_UNIX;
    strncpynt(local->sun_path, path, sizeof(local->sun_path));
    return true;
}

const char *sockaddr_unix_name(const struct sockaddr_un *local, const char *null)
{
    // A record that sockaddr_unix_init refused has the family AF_UNSPEC and so gives the
    // substitute text. The result points into local and lives as long as it does.
    if (local && local->sun_family == AF_UNIX)
        return local->sun_path;
    return null;
}

socket_descriptor_t create_socket_unix()
{
    socket_descriptor_t sd = socket(PF_UNIX, SOCK_STREAM, 0);
    if (sd < 0)
        msg(LOGF_FATAL | LOGF_SOCKERRNO, "Cannot create unix domain socket");
    return sd;
}

void socket_bind_unix(socket_descriptor_t sd, struct sockaddr_un *local, const char *prefix)
{
    int status;
    int errnum;
    // Catches the record left by a path that was too long. Binding it anyway could succeed under
    // some other name; the error given here is the true cause, in the message below.
    if (local->sun_family != AF_UNIX || local->sun_path[0] == '\0') {
        status = -1;
        errnum = ENAMETOOLONG;
    } else {
        // Only the owner may connect to the management socket.
        const mode_t orig_umask = umask(077);
        status = bind(sd, (struct sockaddr *)local, sizeof(struct sockaddr_un));
        // Saved before umask and the message code run; it means something only if status is not 0.
        errnum = errno;
        umask(orig_umask);
    }
    if (status) {
        struct gc_arena gc = gc_new();
        msg(LOGF_FATAL, "%s: Socket bind[%d] failed on unix domain socket %s: %s", prefix, (int)sd,
            sockaddr_unix_name(local, "NULL"), strerror_ts(errnum, &gc));
        gc_free(&gc);
    }
}

// The file goes to the named user, or else to the named group with the group
// bits; only when neither change is permitted is it opened to everybody. Who
// may connect is decided after the accept by the peer's credentials.
bool socket_permit_unix(const struct sockaddr_un *local, int uid, int gid, const char *prefix)
{
    // Without a named user or group the file keeps the owner-only mode that socket_bind_unix gave
    // it.
    if (uid < 0 && gid < 0)
        return true;
    const char *path = local->sun_path;
    struct stat st;
    // lstat looks at the path itself, so a symbolic link fails the socket test instead of having
    // its target's owner and mode changed.
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        msg(LOGF_WARN | LOGF_ERRNO, "%s: cannot open unix domain socket %s to its clients", prefix, path);
        return false;
    }
    mode_t mode = 0666;
    // If the file already belongs to the user, no change of owner is needed, which lets an
    // unprivileged process pass. If the change is refused, the group is tried next. -1 leaves the
    // other half of the ownership alone.
    if (uid >= 0 && ((uid_t)uid == st.st_uid || lchown(path, (uid_t)uid, (gid_t)-1) == 0))
        mode = 0600;
    else if (gid >= 0 && ((gid_t)gid == st.st_gid || lchown(path, (uid_t)-1, (gid_t)gid) == 0))
        mode = 0660;
    else
        msg(LOGF_WARN, "%s: unix domain socket %s is open to every user; only the peer check limits who connects",
            prefix, path);
    // The mode is widened only after the owner is settled, so the file is not opened to a group or
    // to everybody while it may still be restricted to the named user.
    if (chmod(path, mode) != 0) {
        msg(LOGF_WARN | LOGF_ERRNO, "%s: cannot open unix domain socket %s to its clients", prefix, path);
        return false;
    }
    return true;
}

socket_descriptor_t socket_accept_unix(socket_descriptor_t sd, struct sockaddr_un *remote)
{
    socklen_t remote_len = sizeof(struct sockaddr_un);
    memset(remote, 0, sizeof(*remote));
    // Returns -1 with errno set on failure. Connecting clients usually have no path of their own,
    // so remote is cleared first and often stays without a name.
    return accept(sd, (struct sockaddr *)remote, &remote_len);
}

int socket_connect_unix(socket_descriptor_t sd, struct sockaddr_un *remote)
{
    // A record refused by sockaddr_unix_init is reported as the error it came from, without a
    // system call. Otherwise the result is 0 or the errno of the connect, so callers need not read
    // errno themselves.
    if (remote->sun_family != AF_UNIX || remote->sun_path[0] == '\0')
        return ENAMETOOLONG;
    const int status = connect(sd, (struct sockaddr *)remote, sizeof(struct sockaddr_un));
    return status ? errno : 0;
}

void socket_delete_unix(const struct sockaddr_un *local)
{
    const char *name = sockaddr_unix_name(local, nullptr);
    // A refused or empty record names no file and nothing is removed. Failure to unlink is
    // ignored, as the file may be gone already.
    if (name && *name)
        (void)unlink(name);
}

void sd_close(socket_descriptor_t *sd)
{
    // Marks the descriptor undefined after closing, so calling this twice does no harm, whereas a
    // second close of the same number could hit a descriptor opened in between.
    if (sd && socket_defined(*sd)) {
        (void)close(*sd);
        *sd = SOCKET_UNDEFINED;
    }
}

bool unix_socket_get_peer_uid_gid(socket_descriptor_t sd, int *uid, int *gid)
{
    int domain = 0;
    socklen_t dlen = sizeof(domain);
    // The family is checked first because peer credentials have a meaning only for unix-domain
    // sockets; on a TCP management connection the answer is false, and the caller must not take
    // that for a user id.
    if (getsockopt(sd, SOL_SOCKET, SO_DOMAIN, &domain, &dlen) != 0 || domain != AF_UNIX)
        return false;
    struct ucred peercred;
    socklen_t len = sizeof(peercred);
    // The kernel recorded these ids when the connection was made, so the peer cannot choose them,
    // and they do not follow later changes in its process. Either output pointer may be null, and
    // on failure neither is written.
    if (getsockopt(sd, SOL_SOCKET, SO_PEERCRED, &peercred, &len) != 0 || len != sizeof(peercred))
        return false;
    if (uid)
        *uid = (int)peercred.uid;
    if (gid)
        *gid = (int)peercred.gid;
    return true;
}
