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

// A new proxy record from the options (NULL when only automatic detection was
// asked for and it found nothing); fetches the credentials for Basic and NTLM.
struct http_proxy_info *http_proxy_new(const struct http_proxy_options *o, struct auto_proxy_info *auto_proxy_info);
void http_proxy_close(struct http_proxy_info *hp);

// Runs the CONNECT dialogue on sd (connected to the proxy). True: reconnect to
// the proxy and call again. False with *signal_received unchanged: the tunnel
// is open; false with a signal there: failure. lookahead may receive the first
// bytes of the tunnel stream.
bool establish_http_proxy_passthru(struct http_proxy_info *p, socket_descriptor_t sd, const char *host, int port,
                                   struct buffer *lookahead, volatile int *signal_received);

// Base64 of bytes, or of a string, in gc.
char *make_base64_string2(const uint8_t *str, int src_len, struct gc_arena *gc);
char *make_base64_string(const uint8_t *str, struct gc_arena *gc);

// The process-wide proxy credentials: fill (force: ask again) and forget.
void get_user_pass_http(struct http_proxy_info *p, bool force);
void clear_user_pass_http();

// Value of key in a challenge's key=value list (quoted values may hold commas),
// in gc; NULL when absent.
char *get_pa_var(const char *key, const char *pa, struct gc_arena *gc);
