// HTTP proxy client. The CONNECT dialogue is not built yet: asking for an
// HTTP proxy ends the process when the proxy record is made, at configuration
// time, so no link is ever opened without the proxy the configuration named.
#include "net/proxy.h"

#include <csignal>

struct auto_proxy_info *get_proxy_settings(char **err, struct gc_arena *gc)
{
    static const char text[] = "PROXY: automatic detection not supported on this OS";
    if (err) {
        *err = (char *)gc_malloc(sizeof(text), false, gc);
        memcpy(*err, text, sizeof(text));
    }
    return nullptr;
}

struct http_proxy_info *http_proxy_new(const struct http_proxy_options *o, struct auto_proxy_info *auto_proxy_info)
{
    if (auto_proxy_info && !(o && o->server))
        return nullptr;  // no detected proxy on this platform
    if (!o || !o->server)
        msg(LOGF_FATAL, "HTTP_PROXY: server not specified");
    msg(LOGF_FATAL, "HTTP_PROXY: --http-proxy %s is not supported: HTTP proxy support is not built into this corvane",
        o->server);
    return nullptr;
}

void http_proxy_close(struct http_proxy_info *hp) { free(hp); }

bool establish_http_proxy_passthru(struct http_proxy_info *p, socket_descriptor_t sd, const char *host, int port,
                                   struct buffer *lookahead, volatile int *signal_received)
{
    (void)p;
    (void)sd;
    (void)host;
    (void)port;
    (void)lookahead;
    msg(LOGF_LINK_ERRORS, "HTTP_PROXY: HTTP proxy support is not built into this corvane");
    if (signal_received && !*signal_received)
        *signal_received = SIGTERM;
    return false;
}
