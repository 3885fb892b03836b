// HTTP proxy client: the CONNECT dialogue with Basic, Digest and NTLM
// authentication, the methods learned from a 407 answer, and the proxy
// credentials kept across restarts. The proxy's answers are read one byte per
// call, each with its own wait, into fixed buffers: longer lines are cut,
// except the NTLM challenge and the Authorization lines, which are refused
// whole rather than sent or used cut. Credentials and Authorization values
// never reach the log.
#include "net/proxy.h"

#include "core/base64.h"
#include "engine/sig.h"
#include "net/httpdigest.h"
#include "net/ntlm.h"

#include <csignal>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>

// Opens a tunnel through an HTTP proxy over a connected socket. establish_http_proxy_passthru
// sends a CONNECT request, reads the status, and while that is 407 either answers with the
// record's method or learns another from the answer's headers, in which case the caller has to
// connect again. Requests go out line by line, and each reader takes up the stream where the last
// one stopped, so the order of calls matters. The record carries method and challenge from one
// connection to the next, while fetched credentials also stay in one static store that the records
// share.
static constexpr int PROXY_LINE_MAX = 512;       // request and status lines
static constexpr int PROXY_HEADER_MAX = 256;     // header lines scanned for a challenge
static constexpr int PROXY_KEY_MAX = 64;         // challenge key, terminator included
static constexpr int PROXY_VALUE_MAX = 256;      // challenge value, terminator included
// The wait starts anew with each byte, so a drain ends after two quiet seconds, not after two
// seconds in all.
static constexpr int PROXY_DRAIN_TIMEOUT_SEC = 2;
static_assert(PROXY_LINE_MAX - 1 <= NTLM_PHASE2_TOKEN_MAX, "an NTLM challenge line's token must fit phase 3");

// Shown in the log in place of an Authorization header's value.
static const char HIDDEN[] = "[hidden]";

// Outlives the single record: http_proxy_close leaves it alone, and clear_user_pass_http purges
// it.
static struct user_pass static_proxy_user_pass;

// ---------------------------------------------------------------- line I/O

// The per-byte wait in milliseconds; a timeout of many days saturates rather
// than wrapping into a short (or negative: endless) wait.
static int timeout_ms(const int timeout_sec)
{
    if (timeout_sec <= 0)
        return 0;
    // INT_MAX / 1000 is 2147483: that many seconds still give 2147483000, while one more would
    // overflow and yields INT_MAX instead.
    return timeout_sec > INT_MAX / 1000 ? INT_MAX : timeout_sec * 1000;
}

// Whether a line read whole: one cut to its buffer lacks its CR LF.
static bool line_whole(const char *buf)
{
    // recv_line leaves the CR LF in the buffer, and a cut line has lost at least its LF. With 512
    // bytes of buffer a line of 511 passes, while one of 512 ends in its CR and fails. Callers
    // must ask before chomp touches the line.
    const size_t n = strlen(buf);
    return n >= 2 && buf[n - 2] == '\r' && buf[n - 1] == '\n';
}

// Reads single bytes so that nothing beyond the line leaves the socket: what follows belongs to
// the next reader or to the tunnel. True means that CR LF was reached; a lone LF does not end a
// line. False covers timeout, signal, close, error and, with lookahead, a byte that is not text. A
// null buf discards the line, and buf is terminated only when true is returned.
static bool recv_line(socket_descriptor_t sd, char *buf, int len, const int timeout_sec, const bool verbose,
                      struct buffer *lookahead, volatile int *signal_received)
{
    struct buffer la;
    uint8_t c1 = 0;

    if (lookahead)
        la = *lookahead;

    while (true) {
        // Reset before each byte, so la holds the latest byte at most; *lookahead itself is
        // assigned only when that byte turns out not to be text.
        if (lookahead)
            ASSERT(buf_init(&la, 0));

        struct pollfd pfd = {sd, POLLIN, 0};
        const int status = poll(&pfd, 1, timeout_ms(timeout_sec));

        // Looked at before the poll result, since a signal may be what interrupted the wait; it
        // then ends the read without being logged as a socket error.
        get_signal(signal_received);
        if (*signal_received)
            return false;
        if (status == 0) {
            if (verbose)
                msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "recv_line: TCP port read timeout expired");
            return false;
        }
        if (status < 0) {
            if (verbose)
                msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "recv_line: TCP port read failed on select()");
            return false;
        }

        uint8_t c;
        const ssize_t size = recv(sd, &c, 1, MSG_NOSIGNAL);
        // A result of 0 means that the proxy closed the connection, which fails the line just as
        // an error does.
        if (size != 1) {
            if (verbose)
                msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "recv_line: TCP port read failed on recv()");
            return false;
        }

        // Kept while room remains; the rest of a long line is read and dropped.
        if (buf && len > 1) {
            *buf++ = (char)c;
            // len never drops below 1 here, which keeps room for the terminator: a 512-byte buffer
            // takes 511 characters.
            --len;
        }

        if (lookahead) {
            ASSERT(buf_write_u8(&la, c));
            const bool text = (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n' || c == '\v' || c == '\f'
                              || c == '\r';
            if (!text) {
                // The first byte of the tunnel stream: hand it back to the link.
                *lookahead = la;
                if (verbose)
                    msg(LOGF_LINK_ERRORS, "recv_line: Non-ASCII character (%d) read on recv()", (int)c);
                return false;
            }
        }

        if (c == '\n' && c1 == '\r') {
            if (buf && len > 0)
                *buf = '\0';
            return true;
        }
        c1 = c;
    }
}

static bool send_line(socket_descriptor_t sd, const char *buf)
{
    // A send that takes only part of the line counts as a failure; the rest is not tried again.
    const ssize_t size = send(sd, buf, strlen(buf), MSG_NOSIGNAL);
    if (size != (ssize_t)strlen(buf)) {
        msg(LOGF_LINK_ERRORS | LOGF_SOCKERRNO, "send_line: TCP port write failed on send()");
        return false;
    }
    return true;
}

static bool send_line_crlf(socket_descriptor_t sd, const char *src)
{
    // Three bytes more for CR, LF and the terminator.
    const size_t len = strlen(src) + 3;
    char *line = (char *)malloc(len);
    check_malloc_return(line);
    snprintf(line, len, "%s\r\n", src);
    const bool ret = send_line(sd, line);
    OPENSSL_cleanse(line, len);  // may hold credentials
    free(line);
    return ret;
}

static bool send_crlf(socket_descriptor_t sd) { return send_line_crlf(sd, ""); }

// "Proxy-Authorization: <scheme> <value>" into buf; a line that does not fit
// is refused, since a cut one would carry a corrupt credential.
static bool format_authorization(char *buf, size_t size, const char *scheme, const char *value)
{
    // snprintf returns the length the whole line needs. With a size of 512, 511 fits beside the
    // terminator and 512 is refused. The prefix for Basic takes 27 characters, which leaves 484
    // for the Base64 text.
    const int n = snprintf(buf, size, "Proxy-Authorization: %s %s", scheme, value);
    if (n < 0 || n >= (int)size) {
        msg(LOGF_LINK_ERRORS, "HTTP proxy: %s Proxy-Authorization line exceeds %d characters", scheme,
            (int)size - 1);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- Base64 and credentials

char *make_base64_string2(const uint8_t *str, int src_len, struct gc_arena *gc)
{
    char *b64 = nullptr;
    const int len = base64_encode(str, src_len, &b64);
    ASSERT(len >= 0);
    char *ret = string_alloc(b64, gc);
    // The encoder's buffer may hold an encoded password, so it is wiped before it is freed. The
    // copy in gc is left to the caller.
    OPENSSL_cleanse(b64, (size_t)len);
    free(b64);
    return ret;
}

char *make_base64_string(const uint8_t *str, struct gc_arena *gc)
{
    return make_base64_string2(str, (int)strlen((const char *)str), gc);
}

// Base64 is reversible, so the result is worth as much as the password itself; the caller
// overwrites it once the header line is built.
static const char *username_password_as_base64(const struct http_proxy_info *p, struct gc_arena *gc)
{
    const size_t len = strlen(p->up.username) + strlen(p->up.password) + 2;
    char *text = (char *)malloc(len);
    check_malloc_return(text);
    snprintf(text, len, "%s:%s", p->up.username, p->up.password);
    const char *ret = make_base64_string((const uint8_t *)text, gc);
    OPENSSL_cleanse(text, len);
    free(text);
    return ret;
}

// Without force, credentials already stored are left alone and nothing is asked. A record's first
// question goes without UP_PREVIOUS_FAILED; later ones carry it until a tunnel opens and
// queried_creds is reset.
void get_user_pass_http(struct http_proxy_info *p, bool force)
{
    if (!static_proxy_user_pass.defined || force) {
        unsigned int flags = UP_ASK_MANAGEMENT;
        if (p->queried_creds)
            flags |= UP_PREVIOUS_FAILED;
        get_user_pass(&static_proxy_user_pass, p->options.auth_file, "HTTP Proxy", flags);
        p->queried_creds = true;
        p->up = static_proxy_user_pass;
    }
}

void clear_user_pass_http() { purge_user_pass(&static_proxy_user_pass, true); }

// ---------------------------------------------------------------- challenges

static void store_proxy_authenticate(struct http_proxy_info *p, char *data)
{
    // Takes ownership of data, which must be heap memory or null. The previous challenge is freed,
    // so pointers into it end here.
    free(p->proxy_authenticate);
    p->proxy_authenticate = data;
}

// One key=value pair at *str; false at the end of the list or on a key that
// does not fit. Both results are NUL-terminated within their sizes.
static bool get_key_value(const char *str, char *key, char *value, int max_key_len, int max_value_len,
                          const char **endptr)
{
    // str must point at the key itself, with no white space before it. *endptr is set on success
    // only and then stands just behind the value, past its closing quote if it had one.
    int c;
    bool starts_with_quote = false;
    bool escape = false;

    for (c = (unsigned char)*str; c; c = (unsigned char)*++str) {
        if (c == '=')
            break;
        // With 64 bytes, 63 characters fit; the 64th brings the count to zero, which leaves the
        // last byte for the terminator.
        if (!--max_key_len)
            return false;
        *key++ = (char)c;
    }
    *key = '\0';
    if (c != '=')
        return false;
    c = (unsigned char)*++str;

    if (c == '"') {
        starts_with_quote = true;
        c = (unsigned char)*++str;
    }
    for (; c; c = (unsigned char)*++str) {
        if (c == '\r' || c == '\n')
            break;
        // A quote or comma right after a backslash belongs to the value and does not end it.
        if (!escape) {
            if (starts_with_quote && c == '"') {
                ++str;  // past the closing quote
                break;
            }
            if (!starts_with_quote && c == ',')
                break;
        }
        // A backslash that is itself escaped does not escape the next character, so a quote after
        // two of them ends the value. The backslashes are copied along with the rest.
        escape = !escape && c == '\\';
        // Unlike an overlong key, an overlong value is cut, and the scan still runs to its end so
        // that the next pair is found.
        if (max_value_len > 1) {
            *value++ = (char)c;
            --max_value_len;
        }
    }
    *value = '\0';
    *endptr = str;
    return true;
}

// Returns the first pair whose key matches exactly, letter case included. Null means absent, while
// an empty value gives an empty string. Given realm="x", nonce=abc and the key nonce, the first
// round reads x and steps over the comma and the blank, and the second returns abc.
char *get_pa_var(const char *key, const char *pa, struct gc_arena *gc)
{
    char k[PROXY_KEY_MAX];
    char v[PROXY_VALUE_MAX];
    const char *content = pa;

    while (true) {
        // Each success moves content past at least the equals sign, so the loop comes to an end.
        const int status = get_key_value(content, k, v, sizeof(k), sizeof(v), &content);
        if (!status)
            break;
        if (!strcmp(key, k))
            return string_alloc(v, gc);

        if (*content == ',')  // one comma, then white space
            ++content;
        while (*content && (*content == ' ' || *content == '\t'))
            ++content;
    }
    return nullptr;
}

// Reads the rest of a 407 answer; the first recognised Proxy-Authenticate
// header gives the method and (Basic, Digest) its challenge text.
static int get_proxy_authenticate(socket_descriptor_t sd, int timeout, char **data, struct gc_arena *gc,
                                  volatile int *signal_received)
{
    char buf[PROXY_HEADER_MAX];
    int ret = PROXY_AUTH_NONE;

    while (true) {
        if (!recv_line(sd, buf, sizeof(buf), timeout, true, nullptr, signal_received)) {
            // A challenge found before the read failed is given up: it is freed if it came from
            // the heap (no gc), and the pointer is cleared so that the caller cannot use or free
            // it again.
            if (data && *data && !gc)
                free(*data);
            if (data)
                *data = nullptr;
            return PROXY_AUTH_NONE;
        }
        chomp(buf);
        // The empty line ends the headers, whether or not a method was found; a body behind it
        // stays unread.
        if (!buf[0])
            return ret;
        // Later headers are read but no longer looked at, so the proxy's order decides between the
        // methods it offers.
        if (ret == PROXY_AUTH_NONE && !strncmp(buf, "Proxy-Authenticate: ", 20)) {
            const char *scheme = buf + 20;
            if (!strncmp(scheme, "Basic ", 6)) {
                msg(LOGF_PROXY, "PROXY AUTH BASIC: '%s'", buf);
                *data = string_alloc(scheme + 6, gc);
                ret = PROXY_AUTH_BASIC;
            } else if (!strncmp(scheme, "Digest ", 7)) {
                msg(LOGF_PROXY, "PROXY AUTH DIGEST: '%s'", buf);
                *data = string_alloc(scheme + 7, gc);
                ret = PROXY_AUTH_DIGEST;
            } else if (!strncmp(scheme, "NTLM", 4)) {
                msg(LOGF_PROXY, "PROXY AUTH HTLM: '%s'", buf);
                *data = nullptr;
                ret = PROXY_AUTH_NTLM;
            }
        }
    }
}

// ---------------------------------------------------------------- records

struct auto_proxy_info *get_proxy_settings(char **err, struct gc_arena *gc)
{
    if (err)
        *err = string_alloc("PROXY: automatic detection not supported on this OS", gc);
    return nullptr;
}

// A server named in o is used as it stands, even beside detection data. Otherwise a local copy of
// the options takes the detected server and port, and null is returned when detection data names
// no server.
struct http_proxy_info *http_proxy_new(const struct http_proxy_options *o, struct auto_proxy_info *auto_proxy_info)
{
    struct http_proxy_options opt;

    if (auto_proxy_info) {
        if (o && o->server) {
            // an explicit proxy wins over a detected one
        } else if (!auto_proxy_info->http.server) {
            return nullptr;
        } else {
            if (o) {
                opt = *o;
            } else {
                memset(&opt, 0, sizeof(opt));
                opt.timeout = 5;
                opt.http_version = "1.0";
            }
            opt.server = auto_proxy_info->http.server;
            opt.port = auto_proxy_info->http.port;
            // A detected proxy may want a method that nobody configured, so learning from a 407
            // answer is turned on unless the options already chose a mode.
            if (!opt.auth_retry)
                opt.auth_retry = PROXY_AUTH_RETRY_AUTO;
            o = &opt;
        }
    }

    if (!o || !o->server)
        msg(LOGF_FATAL, "HTTP_PROXY: server not specified");
    ASSERT(o->port >= 1 && o->port <= 65535);

    struct http_proxy_info *p = (struct http_proxy_info *)calloc(1, sizeof(*p));
    check_malloc_return(p);
    // Copies the structure but not the strings it points to, such as server, which must therefore
    // outlive the record. opt itself is no longer needed after this.
    p->options = *o;

    if (!o->auth_method_string || !strcmp(o->auth_method_string, "none"))
        p->auth_method = PROXY_AUTH_NONE;
    else if (!strcmp(o->auth_method_string, "basic"))
        p->auth_method = PROXY_AUTH_BASIC;
    else if (!strcmp(o->auth_method_string, "ntlm"))
        p->auth_method = PROXY_AUTH_NTLM;
    else if (!strcmp(o->auth_method_string, "ntlm2"))
        p->auth_method = PROXY_AUTH_NTLM2;
    else
        msg(LOGF_FATAL, "ERROR: unknown HTTP authentication method: '%s'", o->auth_method_string);

    // Digest has no name among the options above: it is learned from a 407 answer, and its
    // credentials are fetched when the next dialogue begins.
    if (p->auth_method == PROXY_AUTH_BASIC || p->auth_method == PROXY_AUTH_NTLM
        || p->auth_method == PROXY_AUTH_NTLM2)
        get_user_pass_http(p, true);

    p->defined = true;
    return p;
}

void http_proxy_close(struct http_proxy_info *hp)
{
    if (!hp)
        return;
    free(hp->proxy_authenticate);
    // Only the record's own credentials are wiped here; the static store is left for the next
    // dialogue.
    OPENSSL_cleanse(&hp->up, sizeof(hp->up));
    free(hp);
}

// ---------------------------------------------------------------- the dialogue

static void log_sent(unsigned int flags, const char *line) { msg(flags, "Send to HTTP proxy: '%s'", line); }

// Takes the status line alone; the headers behind it stay in the socket for whoever handles the
// answer. "HTTP/1.0 407 Denied" gives 407: the first word is skipped and the number after it
// taken. True says only that a line came, so the caller must look at *status too.
static bool recv_status(struct http_proxy_info *p, socket_descriptor_t sd, int *status,
                        volatile int *signal_received)
{
    char buf[PROXY_LINE_MAX];
    if (!recv_line(sd, buf, sizeof(buf), p->options.timeout, true, nullptr, signal_received))
        return false;
    chomp(buf);
    msg(LOGF_PROXY, "HTTP proxy returned: '%s'", buf);
    *status = 0;
    if (sscanf(buf, "%*s %d", status) != 1)
        *status = 0;  // no status: refused below as a bad one
    return true;
}

// Answers the stored challenge, which must not be null, with a complete CONNECT request and reads
// the status of the reply. False means that a line could not be sent, read or fitted; a refusal by
// the proxy returns true with its status.
static bool send_digest_request(struct http_proxy_info *p, socket_descriptor_t sd, const char *host, int port,
                                int *status, volatile int *signal_received)
{
    struct gc_arena gc = gc_new();
    char buf[PROXY_LINE_MAX];
    char uri[128];
    bool ret = false;

    const char *pa = p->proxy_authenticate;
    char *realm = get_pa_var("realm", pa, &gc);
    char *nonce = get_pa_var("nonce", pa, &gc);
    char *algor = get_pa_var("algorithm", pa, &gc);
    char *opaque = get_pa_var("opaque", pa, &gc);
    // A challenge that names no realm or nonce is answered with empty ones:
    // the proxy then refuses, and the dialogue ends with its status.
    if (!realm)
        realm = string_alloc("", &gc);
    if (!nonce)
        nonce = string_alloc("", &gc);

    // Drawn anew for each call, so that answering the same challenge twice gives different
    // responses.
    uint8_t cnonce_raw[8];
    ASSERT(RAND_bytes(cnonce_raw, sizeof(cnonce_raw)) == 1);
    const char *cnonce = make_base64_string2(cnonce_raw, sizeof(cnonce_raw), &gc);
    // Stays at one, since establish_http_proxy_passthru drops a challenge once the proxy's status
    // for it has arrived.
    static const char nonce_count[] = "00000001";
    static const char qop[] = "auth";
    static const char method[] = "CONNECT";
    // The same text goes into the request line, the hash and the uri field; if they differed, the
    // proxy could not reproduce the response.
    snprintf(uri, sizeof(uri), "%s:%d", host, port);

    HASHHEX session_key;
    HASHHEX response;
    DigestCalcHA1(algor, p->up.username, realm, p->up.password, nonce, cnonce, session_key);
    DigestCalcResponse(session_key, nonce, nonce_count, cnonce, qop, method, uri, nullptr, response);
    // Whoever holds this key can compute responses without the password, so it is wiped as soon as
    // the response exists.
    OPENSSL_cleanse(session_key, sizeof(session_key));

    snprintf(buf, sizeof(buf), "%s %s HTTP/%s", method, uri, p->options.http_version);
    log_sent(LOGF_PROXY, buf);
    if (!send_line_crlf(sd, buf))
        goto done;

    snprintf(buf, sizeof(buf), "Host: %s", host);
    log_sent(LOGF_PROXY, buf);
    if (!send_line_crlf(sd, buf))
        goto done;

    {
        char fields[PROXY_LINE_MAX];
        // Without an opaque value in the challenge the last three arguments are empty strings, and
        // the field is left out altogether. The enclosing block ends the scope of n and fits
        // before done, as C++ rejects a goto past an initialisation still in scope at its label.
        const int n = snprintf(fields, sizeof(fields),
                               "username=\"%s\", realm=\"%s\", nonce=\"%s\", "
                               "uri=\"%s\", qop=%s, nc=%s, cnonce=\"%s\", response=\"%s\"%s%s%s",
                               p->up.username, realm, nonce, uri, qop, nonce_count, cnonce, response,
                               opaque ? ", opaque=\"" : "", opaque ? opaque : "", opaque ? "\"" : "");
        // Fields cut to their buffer are longer than any line can be: refused
        // there like every other over-long Authorization line.
        const bool fits = n >= 0 && format_authorization(buf, sizeof(buf), "Digest", fields);
        OPENSSL_cleanse(fields, sizeof(fields));
        if (!fits)
            goto done;
        msg(LOGF_PROXY, "Send to HTTP proxy: 'Proxy-Authorization: Digest %s'", HIDDEN);
        if (!send_line_crlf(sd, buf))
            goto done;
    }
    if (!send_crlf(sd))
        goto done;

    ret = recv_status(p, sd, status, signal_received);

done:
    OPENSSL_cleanse(buf, sizeof(buf));
    gc_free(&gc);
    return ret;
}

// NTLM phases 2 and 3 on the connection of the first request.
static bool ntlm_phases_2_3(struct http_proxy_info *p, socket_descriptor_t sd, const char *host, int port,
                            int *status, volatile int *signal_received)
{
    struct gc_arena gc = gc_new();
    char buf[PROXY_LINE_MAX];
    char token[PROXY_LINE_MAX];
    bool ret = false;

    // Goes through the headers of the 407 answer until one carries an NTLM challenge. A line that
    // merely offers NTLM has no token, so it does not match and the search goes on; if no
    // challenge comes, the loop ends when a read fails.
    while (true) {
        if (!recv_line(sd, buf, sizeof(buf), p->options.timeout, true, nullptr, signal_received))
            goto done;
        const bool whole = line_whole(buf);
        chomp(buf);
        msg(LOGF_PROXY, "HTTP proxy returned: '%s'", buf);
        char fmt[32];
        // The width follows the size of token: the format becomes "%*s NTLM %511s", which leaves
        // the last byte for the terminator.
        snprintf(fmt, sizeof(fmt), "%%*s NTLM %%%ds", (int)sizeof(token) - 1);
        if (sscanf(buf, fmt, token) == 1) {
            if (!whole) {
                // A cut token would decode to a wrong challenge or none at all.
                msg(LOGF_LINK_ERRORS, "HTTP proxy: NTLM challenge line exceeds %d characters",
                    (int)sizeof(buf) - 1);
                goto done;
            }
            break;
        }
    }
    msg(LOGF_PROXY, "auth string: '%s'", token);
    msg(LOGF_PROXY, "Received NTLM Proxy-Authorization phase 2 response");

    // The rest of the answer is of no use.
    while (recv_line(sd, nullptr, 0, PROXY_DRAIN_TIMEOUT_SEC, true, nullptr, signal_received))
        ;
    // The drain normally ends by its timeout, so only a signal stops the dialogue here. Without
    // the drain, leftover lines of this answer would be taken for the status of the next one.
    if (*signal_received)
        goto done;

    // Goes out on the same connection, since NTLM ties a challenge to the connection it was issued
    // on.
    snprintf(buf, sizeof(buf), "CONNECT %s:%d HTTP/%s", host, port, p->options.http_version);
    log_sent(LOGF_PROXY, buf);
    if (!send_line_crlf(sd, buf))
        goto done;
    if (!send_line_crlf(sd, "Proxy-Connection: Keep-Alive"))
        goto done;
    snprintf(buf, sizeof(buf), "Host: %s", host);
    log_sent(LOGF_PROXY, buf);
    if (!send_line_crlf(sd, buf))
        goto done;

    msg(LOGF_PROXY, "Attempting NTLM Proxy-Authorization phase 3");
    {
        const char *np3 = ntlm_phase_3(p, token, &gc);
        if (!np3) {
            msg(LOGF_PROXY, "NTLM Proxy-Authorization phase 3 failed: received corrupted data from proxy server");
            goto done;
        }
        // The line leaves 485 characters for the message, enough for 121 groups of four or 363
        // bytes before encoding. Phase 3 can build up to 462 bytes, so long names together with
        // long target information may end the dialogue here.
        if (!format_authorization(buf, sizeof(buf), "NTLM", np3))
            goto done;
    }
    msg(LOGF_PROXY, "Send to HTTP proxy: 'Proxy-Authorization: NTLM %s'", HIDDEN);
    if (!send_line_crlf(sd, buf))
        goto done;
    if (!send_crlf(sd))
        goto done;

    ret = recv_status(p, sd, status, signal_received);

done:
    OPENSSL_cleanse(buf, sizeof(buf));
    gc_free(&gc);
    return ret;
}

// Returns true only when a method was learned from the proxy; the caller must then connect again
// and call once more. False stands for an open tunnel as well as for a failure, and the two are
// told apart by the signal: a failure comes with one already received or raised at error. The
// socket is not closed here in either case.
bool establish_http_proxy_passthru(struct http_proxy_info *p, socket_descriptor_t sd, const char *host, int port,
                                   struct buffer *lookahead, volatile int *signal_received)
{
    struct gc_arena gc = gc_new();
    char buf[PROXY_LINE_MAX];
    int status = 0;
    bool processed = false;
    bool ret = false;

    const int method = p->auth_method;
    // Fetched before the first byte goes out. For a method learned during the previous dialogue
    // this may be the first time that credentials are needed.
    if (method == PROXY_AUTH_BASIC || method == PROXY_AUTH_DIGEST || method == PROXY_AUTH_NTLM
        || method == PROXY_AUTH_NTLM2)
        get_user_pass_http(p, false);

    if (method == PROXY_AUTH_NTLM || method == PROXY_AUTH_NTLM2) {
        // Without these the phase 3 answer cannot be computed: say so before
        // anything is sent, and end the dialogue as any failed one ends.
        const char *missing = ntlm_missing_algorithms(p);
        if (missing) {
            msg(LOGF_LINK_ERRORS, "HTTP proxy: NTLM authentication needs %s, which the crypto library does not "
                                  "offer (is its legacy provider installed?)",
                missing);
            goto error;
        }
    }

    if (method == PROXY_AUTH_DIGEST && p->proxy_authenticate) {
        status = 407;  // the stored challenge is answered at once
    } else {
        // A Digest method whose challenge was dropped asks without credentials
        // and learns a fresh challenge from the 407 answer.
        snprintf(buf, sizeof(buf), "CONNECT %s:%d HTTP/%s", host, port, p->options.http_version);
        log_sent(LOGF_PROXY, buf);
        if (!send_line_crlf(sd, buf))
            goto error;

        snprintf(buf, sizeof(buf), "Host: %s", host);
        if (!send_line_crlf(sd, buf))
            goto error;

        if (p->options.user_agent) {
            snprintf(buf, sizeof(buf), "User-Agent: %s", p->options.user_agent);
            if (!send_line_crlf(sd, buf))
                goto error;
        }

        switch (p->auth_method) {
        case PROXY_AUTH_BASIC:
            msg(LOGF_PROXY, "Attempting Basic Proxy-Authorization");
        {
            // The block confines b64 and fits, as C++ lets no case label jump over an
            // initialisation. The encoded text is overwritten before the fit is tested, so the
            // failing path leaves none in gc either.
            char *b64 = (char *)username_password_as_base64(p, &gc);
            const bool fits = format_authorization(buf, sizeof(buf), "Basic", b64);
            OPENSSL_cleanse(b64, strlen(b64));
            if (!fits)
                goto error;
        }
            msg(LOGF_DEBUG7, "Send to HTTP proxy: 'Proxy-Authorization: Basic %s'", HIDDEN);
            if (!send_line_crlf(sd, buf))
                goto error;
            break;
        case PROXY_AUTH_NTLM:
        case PROXY_AUTH_NTLM2:
            // The proxy has to keep the connection open after its 407, because phase 3 follows on
            // it.
            if (!send_line_crlf(sd, "Proxy-Connection: Keep-Alive"))
                goto error;
            msg(LOGF_PROXY, "Attempting NTLM Proxy-Authorization phase 1");
            if (!format_authorization(buf, sizeof(buf), "NTLM", ntlm_phase_1(p, &gc)))
                goto error;
            msg(LOGF_DEBUG7, "Send to HTTP proxy: 'Proxy-Authorization: NTLM %s'", HIDDEN);
            if (!send_line_crlf(sd, buf))
                goto error;
            break;
        default:
            break;
        }

        if (!send_crlf(sd))
            goto error;

        if (!recv_status(p, sd, &status, signal_received))
            goto error;
    }

    // A method that can answer gets one try, marked by processed. A 407 after that try, or without
    // a method to try, goes to the auth_retry branch, which looks for a method in the headers of
    // that same answer. A round that does not leave the function sets processed, so there are two
    // rounds at most.
    while (status == 407) {
        msg(LOGF_PROXY, "Proxy requires authentication");

        if (p->auth_method == PROXY_AUTH_BASIC && !processed) {
            // Nothing is sent and status stays 407, so the next round goes on to learn a method or
            // to fail.
            processed = true;  // the credentials just sent were refused
        } else if ((p->auth_method == PROXY_AUTH_NTLM || p->auth_method == PROXY_AUTH_NTLM2) && !processed) {
            if (!ntlm_phases_2_3(p, sd, host, port, &status, signal_received))
                goto error;
            processed = true;
        } else if (p->auth_method == PROXY_AUTH_DIGEST && !processed && p->proxy_authenticate) {
            if (!send_digest_request(p, sd, host, port, &status, signal_received))
                goto error;
            processed = true;
        } else if (p->options.auth_retry) {
            char *pa = nullptr;
            // With no gc the challenge comes as heap memory, which p needs because it keeps the
            // text beyond this dialogue.
            const int learned = get_proxy_authenticate(sd, p->options.timeout, &pa, nullptr, signal_received);
            if (learned != PROXY_AUTH_NONE) {
                if (pa)
                    msg(LOGF_PROXY, "HTTP proxy authenticate '%s'", pa);
                // Basic carries the password in readable form, so this mode ends the dialogue
                // rather than answer such an offer. The challenge has not been handed to p yet and
                // is freed here.
                if (p->options.auth_retry == PROXY_AUTH_RETRY_AUTO_NCT && learned == PROXY_AUTH_BASIC) {
                    msg(LOGF_PROXY, "HTTP proxy: support for basic auth and other cleartext proxy auth methods "
                                    "is disabled");
                    free(pa);
                    goto error;
                }
                // The change lasts beyond this connection: the next call starts with the learned
                // method, and pa belongs to p from here on.
                p->auth_method = learned;
                store_proxy_authenticate(p, pa);
                ret = true;  // reconnect and try the learned method
                goto done;
            }
            free(pa);
            if (!*signal_received)
                msg(LOGF_PROXY, "HTTP proxy: do not recognize the authentication method required by proxy");
            goto error;
        } else {
            if (!processed)
                msg(LOGF_PROXY, "HTTP proxy: no support for proxy authentication method");
            goto error;
        }

        if (p->options.auth_retry)
            clear_user_pass_http();
        // A challenge serves for one round. send_digest_request has returned by now, so nothing
        // reads the old text any more.
        store_proxy_authenticate(p, nullptr);
    }

    // Other 2xx codes count as failures too; only 200 opens the tunnel.
    if (status != 200) {
        msg(LOGF_LINK_ERRORS, "HTTP proxy returned bad status");
        goto error;
    }

    // One header line, then whatever else the proxy sends, until it goes quiet
    // or the first byte of the tunnel stream arrives (kept in lookahead).
    if (!recv_line(sd, nullptr, 0, p->options.timeout, true, nullptr, signal_received))
        goto error;
    // Silence is the expected end of this loop, hence verbose is off. It must finish before the
    // link takes over the socket, or the link would read header text as tunnel data.
    while (recv_line(sd, nullptr, 0, PROXY_DRAIN_TIMEOUT_SEC, false, lookahead, signal_received))
        ;
    if (*signal_received)
        goto error;

    // The proxy accepted the dialogue, so the next question for credentials is not marked as
    // following a failure. ret is still false, which tells the caller not to connect again.
    p->queried_creds = false;
    goto done;

error:
    // A signal that already arrived is kept and not replaced. Otherwise options.retry chooses
    // between SIGUSR1 and SIGTERM.
    if (!*signal_received)
        signal_raise_var(signal_received, p->options.retry ? SIGUSR1 : SIGTERM, nullptr);
    ret = false;

done:
    // Success and failure both pass here, since buf may still hold an Authorization line.
    OPENSSL_cleanse(buf, sizeof(buf));
    gc_free(&gc);
    return ret;
}
