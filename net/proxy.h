// HTTP proxy client: the CONNECT dialogue that phase 2 of the link set-up runs
// through an HTTP proxy, and the proxy records the configuration fills.
#pragma once

#include "core/buffer.h"
#include "core/user_pass.h"
#include "net/socket.h"

inline constexpr int PROXY_AUTH_NONE = 0;
inline constexpr int PROXY_AUTH_BASIC = 1;
inline constexpr int PROXY_AUTH_DIGEST = 2;
inline constexpr int PROXY_AUTH_NTLM = 3;
inline constexpr int PROXY_AUTH_NTLM2 = 4;

inline constexpr int PROXY_AUTH_RETRY_NONE = 0;
inline constexpr int PROXY_AUTH_RETRY_AUTO = 1;
inline constexpr int PROXY_AUTH_RETRY_AUTO_NCT = 2;

struct http_proxy_options {
    const char *server;
    int port;
    int retry;
    int timeout;
    int auth_retry;
    const char *auth_method_string;
    const char *auth_file;
    const char *http_version;
    const char *user_agent;
};

// One HTTP proxy as in use.
struct http_proxy_info {
    int defined;
    int auth_method;
    struct http_proxy_options options;
    struct user_pass up;  // the credentials in use
    char *proxy_authenticate;
    int queried_creds;
};

struct auto_proxy_info_entry {
    char *server;
    int port;
};

// An automatically detected proxy; never produced on this platform.
struct auto_proxy_info {
    struct auto_proxy_info_entry http;
    struct auto_proxy_info_entry socks;
};

// Always NULL here; *err (when given) receives the reason.
struct auto_proxy_info *get_proxy_settings(char **err, struct gc_arena *gc);

// Ends the process with a clear message while HTTP proxy support is not built.
struct http_proxy_info *http_proxy_new(const struct http_proxy_options *o, struct auto_proxy_info *auto_proxy_info);
void http_proxy_close(struct http_proxy_info *hp);

// Runs the CONNECT dialogue on sd (connected to the proxy). True: reconnect to
// the proxy and call again. False with *signal_received unchanged: the tunnel
// is open; false with a signal there: failure. lookahead may receive the first
// bytes of the tunnel stream.
bool establish_http_proxy_passthru(struct http_proxy_info *p, socket_descriptor_t sd, const char *host, int port,
                                   struct buffer *lookahead, volatile int *signal_received);
