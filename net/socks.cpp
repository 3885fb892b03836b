// SOCKS5 proxy client: method selection, user-name/password sub-negotiation,
// CONNECT for TCP links and UDP ASSOCIATE for UDP links, and the UDP request
// header. The proxy's replies are read one byte at a time, each with its own
// 5-second wait, so a reply never consumes a byte of the tunnel stream.
#include "net/socks.h"

#include "core/mtu.h"
#include "core/user_pass.h"
#include "engine/sig.h"

#include <csignal>
#include <openssl/crypto.h>
#include <poll.h>

// Opens a path through a SOCKS5 proxy, either a TCP tunnel or a UDP relay. Both establish
// functions run the same steps in order on the connected control socket: agree on a method, log in
// if the proxy picks that method, send one request and read its reply to the end. The helpers
// report failure as false, and the establish functions, which return nothing, turn that into a
// signal for the caller. Once a relay is in use, the last two functions put the 10-byte header on
// outgoing datagrams and take it off incoming ones.
static constexpr int SOCKS_BYTE_TIMEOUT_SEC = 5;

struct socks_proxy_info *socks_proxy_new(const char *server, int port, const char *authfile, bool retry,
                                         struct auto_proxy_info *auto_proxy_info)
{
    // With automatic detection asked for and no server given, the result is NULL, so such a caller
    // has to test it. A missing server without auto_proxy_info stops at the assertion below
    // instead.
    if (!server && auto_proxy_info)
        return nullptr;  // no detected proxy on this platform
    ASSERT(server);
    ASSERT(port >= 1 && port <= 65535);

    struct socks_proxy_info *p = (struct socks_proxy_info *)calloc(1, sizeof(*p));
    check_malloc_return(p);
    // Server and authfile are copied into arrays inside the record, so it keeps no pointer to the
    // caller's strings and a single free releases it.
    strncpynt(p->server, server, sizeof(p->server));
    p->port = port;
    strncpynt(p->authfile, authfile ? authfile : "", sizeof(p->authfile));
    p->retry = retry;
    p->defined = true;
    return p;
}

void socks_proxy_close(struct socks_proxy_info *sp) { free(sp); }

void socks_adjust_frame_parameters(struct frame *frame, int proto)
{
    // Only UDP datagrams carry the SOCKS header. A TCP link is a plain stream once the dialogue is
    // over, so it needs no extra room.
    if (proto == PROTO_UDPv4)
        frame_add_to_extra_link(frame, SOCKS_UDP_HEADER_SIZE);
}

// One message in one send call; false when it did not go out whole.
static bool socks_send(socket_descriptor_t sd, const void *data, size_t len)
{
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE. A short count is not continued: 7 of 10 bytes sent gives false, and the callers
    // abandon the dialogue.
    const ssize_t size = send(sd, data, len, MSG_NOSIGNAL);
    return size == (ssize_t)len;
}

// One reply byte after at most 5 seconds of waiting. A pending signal ends the
// step silently; everything else that goes wrong is logged under `who`.
// poll stands in for select so that any descriptor number works.
static bool socks_recv_byte(socket_descriptor_t sd, uint8_t *c, const char *who, volatile int *signal_received)
{
    struct pollfd pfd = {sd, POLLIN, 0};
    // The limit applies to each byte, not to the whole reply: a 10-byte reply that trickles in may
    // take nearly 50 seconds.
    const int status = poll(&pfd, 1, SOCKS_BYTE_TIMEOUT_SEC * 1000);

    // Looked at before the poll status, because a signal that interrupts poll makes it return -1
    // and would otherwise be logged as a read failure.
    get_signal(signal_received);
    if (*signal_received)
        return false;
    if (status == 0) {
        msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "%s: TCP port read timeout expired", who);
        return false;
    }
    if (status < 0) {
        msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "%s: TCP port read failed on select()", who);
        return false;
    }
    const ssize_t size = recv(sd, c, 1, MSG_NOSIGNAL);
    // recv returns 0 when the proxy has closed the connection, so an early close fails here just
    // as an error does.
    if (size != 1) {
        msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "%s: TCP port read failed on recv()", who);
        return false;
    }
    return true;
}

static bool socks_recv_n(socket_descriptor_t sd, uint8_t *buf, int n, const char *who,
                         volatile int *signal_received)
{
    // Bytes read before a failure are already consumed, so the exchange cannot be resumed and the
    // callers give up on it.
    for (int i = 0; i < n; ++i)
        if (!socks_recv_byte(sd, buf + i, who, signal_received))
            return false;
    return true;
}

static bool socks_username_password_auth(struct socks_proxy_info *p, socket_descriptor_t sd,
                                         volatile int *signal_received)
{
    static const char who[] = "socks_username_password_auth";
    struct user_pass creds;
    uint8_t request[516];
    bool ret = false;

    memset(&creds, 0, sizeof(creds));
    memset(request, 0, sizeof(request));
    // Asked anew each time: a refused pair is never silently reused.
    get_user_pass(&creds, p->authfile, "SOCKS Proxy", UP_ASK_MANAGEMENT);

    const size_t ulen = strlen(creds.username);
    const size_t plen = strlen(creds.password);
    // Each length travels in a single octet, so 255 is the most that can be expressed. The check
    // also keeps the copies below inside the request: 3 + 255 + 255 is 513 of its 516 bytes.
    if (ulen > 255 || plen > 255) {
        msg(LOGF_NONFATAL,
            "SOCKS username and/or password exceeds 255 characters.  Authentication not possible.");
        goto cleanup;
    }

    // Layout: version 1, name length, name, password length, password. The name "bob" with the
    // password "pw" gives 1, 3, b, o, b, 2, p, w, which is 3 + 3 + 2 = 8 bytes.
    request[0] = 1;
    request[1] = (uint8_t)ulen;
    memcpy(request + 2, creds.username, ulen);
    request[2 + ulen] = (uint8_t)plen;
    memcpy(request + 3 + ulen, creds.password, plen);

    if (!socks_send(sd, request, 3 + ulen + plen)) {
        msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "%s: TCP port write failed on send()", who);
        goto cleanup;
    }

    {
        uint8_t reply[2];
        if (!socks_recv_n(sd, reply, 2, who, signal_received))
            goto cleanup;
        // Only the status counts; some servers answer with another version byte.
        if (reply[1] != 0) {
            msg(LOGF_LINK_ERRORS, "%s: server refused the authentication", who);
            goto cleanup;
        }
    }
    ret = true;

cleanup:
    // Success and failure both pass through here, since both buffers hold the password.
    // OPENSSL_cleanse is used because a compiler may remove a plain memset on memory that is not
    // read again.
    OPENSSL_cleanse(request, sizeof(request));
    OPENSSL_cleanse(&creds, sizeof(creds));
    return ret;
}

static bool socks_handshake(struct socks_proxy_info *p, socket_descriptor_t sd, volatile int *signal_received)
{
    static const char who[] = "socks_handshake";
    static const uint8_t method_sel[4] = {0x05, 0x02, 0x00, 0x02};

    if (!socks_send(sd, method_sel, sizeof(method_sel))) {
        msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "%s: TCP port write failed on send()", who);
        return false;
    }

    uint8_t reply[2];
    if (!socks_recv_n(sd, reply, 2, who, signal_received))
        return false;

    if (reply[0] != 5) {
        msg(LOGF_LINK_ERRORS, "%s: Socks proxy returned bad status", who);
        return false;
    }

    // Both methods are offered each time, so the proxy decides: 0 needs no login, 2 asks for name
    // and password. A proxy that accepts neither answers 0xFF, which ends in the default case.
    switch (reply[1]) {
    case 0:
        return true;
    case 2:
        if (!p->authfile[0]) {
            msg(LOGF_LINK_ERRORS,
                "%s: server asked for username/login auth but we were not provided any credentials", who);
            return false;
        }
        return socks_username_password_auth(p, sd, signal_received);
    default:
        msg(LOGF_LINK_ERRORS, "%s: unknown SOCKS auth method", who);
        return false;
    }
}

// Reads the reply to CONNECT or UDP ASSOCIATE exactly to its end, so the next
// byte on the connection belongs to whatever follows it.
static bool recv_socks_reply(socket_descriptor_t sd, struct corvane_sockaddr *addr, volatile int *signal_received)
{
    static const char who[] = "recv_socks_reply";
    uint8_t buf[22];
    int len = 0;
    int alen = 0;
    int atyp = 0;

    memset(buf, 0, sizeof(buf));
    if (addr) {
        memset(addr, 0, sizeof(*addr));
        addr->sa.sin_family = AF_INET;
        addr->sa.sin_addr.s_addr = htonl(0);
        addr->sa.sin_port = htons(0);
    }

    // The length is learnt on the way. With alen at 0 the bound is 6, enough to reach the fifth
    // byte, which then fixes the real total: 4 + 4 + 2 = 10 for IPv4, 22 for IPv6, and 4 + 12 + 2
    // = 18 for an 11-character name.
    while (len < 4 + alen + 2) {
        uint8_t c;
        if (!socks_recv_byte(sd, &c, who, signal_received))
            return false;

        if (len == 3)
            atyp = c;
        if (len == 4) {
            switch (atyp) {
            case 1:  // IPv4
                alen = 4;
                break;
            case 3:  // domain name: the length octet and the name
                alen = 1 + c;
                break;
            case 4:  // IPv6
                alen = 16;
                break;
            default:
                msg(LOGF_LINK_ERRORS, "%s: Socks proxy returned bad address type", who);
                return false;
            }
        }
        // A name can make the reply as long as 262 bytes. Bytes past the 22 of buf are still read
        // off the connection but not stored.
        if (len < (int)sizeof(buf))
            buf[len] = c;
        ++len;
    }

    // Judged only after the whole reply has been read; the second byte is the proxy's result code,
    // 0 for success.
    if (buf[0] != 5 || buf[1] != 0) {
        msg(LOGF_LINK_ERRORS, "%s: Socks proxy returned bad reply", who);
        return false;
    }

    if (atyp == 1 && addr) {
        // Address and port arrive in network byte order, which is also how the sockaddr holds
        // them, so they are copied without conversion.
        memcpy(&addr->sa.sin_addr.s_addr, buf + 4, 4);
        memcpy(&addr->sa.sin_port, buf + 8, 2);
    }
    return true;
}

static void socks_failure(struct socks_proxy_info *p, volatile int *signal_received)
{
    // A signal that is already pending, such as a request to stop, takes precedence and is not
    // overwritten by the proxy failure.
    if (!*signal_received)
        signal_raise_var(signal_received, p->retry ? SIGUSR1 : SIGTERM, nullptr);
}

void establish_socks_proxy_passthru(struct socks_proxy_info *p, socket_descriptor_t sd, const char *host, int port,
                                    volatile int *signal_received)
{
    uint8_t buf[128];

    if (!socks_handshake(p, sd, signal_received))
        goto error;

    {
        // The inner block ends the scope of len before the error label; C++ does not let the
        // earlier goto jump past its initialisation.
        size_t len = strlen(host);
        if (len > sizeof(buf) - 7)
            len = sizeof(buf) - 7;  // the request stays within 128 bytes
        buf[0] = 5;                 // version
        buf[1] = 1;                 // CONNECT
        buf[2] = 0;                 // reserved
        buf[3] = 3;                 // domain name
        buf[4] = (uint8_t)len;
        memcpy(buf + 5, host, len);
        // The port goes out high byte first: 1194 becomes 4 and 170, since 4 * 256 + 170 = 1194.
        buf[5 + len] = (uint8_t)(port >> 8);
        buf[5 + len + 1] = (uint8_t)(port & 0xff);

        if (!socks_send(sd, buf, 5 + len + 2)) {
            msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "establish_socks_proxy_passthru: TCP port write failed on send()");
            goto error;
        }
    }

    if (!recv_socks_reply(sd, nullptr, signal_received))
        goto error;
    return;

error:
    socks_failure(p, signal_received);
}

void establish_socks_proxy_udpassoc(struct socks_proxy_info *p, socket_descriptor_t ctrl_sd,
                                    socket_descriptor_t udp_sd, struct corvane_sockaddr *relay_addr,
                                    volatile int *signal_received)
{
    (void)udp_sd;
    static const uint8_t request[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};

    if (!socks_handshake(p, ctrl_sd, signal_received))
        goto error;

    if (!socks_send(ctrl_sd, request, sizeof(request))) {
        msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "establish_socks_proxy_passthru: TCP port write failed on send()");
        goto error;
    }

    memset(relay_addr, 0, sizeof(*relay_addr));
    if (!recv_socks_reply(ctrl_sd, relay_addr, signal_received))
        goto error;
    return;

error:
    socks_failure(p, signal_received);
}

int socks_process_outgoing_udp(struct buffer *buf, const struct link_socket_actual *to)
{
    // The header is written into free space in front of the payload, so the payload does not move.
    // The buffer must have 10 bytes of headroom, or the assertion fails.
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
    // A datagram of exactly 10 bytes passes and leaves an empty payload; a shorter one has no
    // complete header to read.
    if (BLEN(buf) < SOCKS_UDP_HEADER_SIZE) {
        buf->len = 0;
        return;
    }
    const uint8_t *h = BPTR(buf);
    // Fragments are not reassembled and only IPv4 senders are understood, so other datagrams are
    // emptied, which tells the caller to ignore them.
    if (h[2] != 0 || h[3] != 1) {
        buf->len = 0;
        return;
    }
    // The sender named in the header replaces the address in from. It is copied before the
    // advance, while h still points at the front of the buffer.
    memcpy(&from->dest.sa.sin_addr.s_addr, h + 4, 4);
    memcpy(&from->dest.sa.sin_port, h + 8, 2);
    buf_advance(buf, SOCKS_UDP_HEADER_SIZE);
}
