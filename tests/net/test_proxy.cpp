// The HTTP proxy client: the CONNECT dialogue against a scripted peer (every
// status and challenge the client must act on, and the exact request bytes),
// against tinyproxy for a plain CONNECT, and against an independent Python
// proxy that demands Basic, Digest or NTLM and checks the answers itself.
#include "net/proxy.h"

#include "crypto/crypto_backend.h"
#include "engine/sig.h"
#include "net/ntlm.h"

#include <gtest/gtest.h>

#include <fstream>

#include "net/child_run.h"
#include "net/proxy_peer.h"

using namespace proxy_test;

namespace {

class HttpProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_debug_level(3, 0);
        memset(&siginfo_static, 0, sizeof(siginfo_static));
        clear_user_pass_http();
        snprintf(authfile_, sizeof(authfile_), "/tmp/corvane_http_auth_%d", (int)getpid());
        write_auth("alice", "s3cret-word");
        lookahead_ = alloc_buf(64);
    }
    void TearDown() override
    {
        memset(&siginfo_static, 0, sizeof(siginfo_static));
        clear_user_pass_http();
        unlink(authfile_);
        free_buf(&lookahead_);
        for (auto *p : made_)
            http_proxy_close(p);
    }
    void write_auth(const std::string &user, const std::string &pass)
    {
        std::ofstream(authfile_) << user << "\n" << pass << "\n";
        chmod(authfile_, 0600);
    }
    struct http_proxy_info *make(int port, const char *method, int auth_retry = 0, bool retry = false,
                                 int timeout = 5, const char *agent = nullptr)
    {
        struct http_proxy_options o;
        memset(&o, 0, sizeof(o));
        o.server = "127.0.0.1";
        o.port = port;
        o.retry = retry;
        o.timeout = timeout;
        o.auth_retry = auth_retry;
        o.auth_method_string = method;
        o.auth_file = authfile_;
        o.http_version = "1.0";
        o.user_agent = agent;
        struct http_proxy_info *p = http_proxy_new(&o, nullptr);
        made_.push_back(p);
        return p;
    }
    char authfile_[64];
    struct buffer lookahead_;
    std::vector<struct http_proxy_info *> made_;
};

const std::string REQ = "CONNECT vpn.example.org:1194 HTTP/1.0\r\nHost: vpn.example.org\r\n\r\n";
const std::string OK_ANSWER = "HTTP/1.0 200 Connection established\r\nProxy-agent: test\r\n\r\n";

// No authentication: the request is exactly the CONNECT line, the Host line
// and an empty line (with a User-Agent line when one is set).
TEST_F(HttpProxyTest, PlainConnect)
{
    for (const char *agent : {(const char *)nullptr, "Corvane-Test/1.0"}) {
        ScriptedPeer peer({{Step{0, "\r\n\r\n", OK_ANSWER}}});
        struct http_proxy_info *p = make(peer.port(), "none", 0, false, 5, agent);
        int fd = connect_loopback(peer.port());
        volatile int sig = 0;
        LogCapture log;
        EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
        EXPECT_EQ(0, sig);
        EXPECT_EQ(0, BLEN(&lookahead_));
        EXPECT_TRUE(log.has("HTTP proxy returned: 'HTTP/1.0 200 Connection established'")) << log.all();
        close(fd);
        std::string want = REQ;
        if (agent)
            want.insert(want.size() - 2, std::string("User-Agent: ") + agent + "\r\n");
        EXPECT_EQ(want, peer.received(0));
    }
}

// The peer's first framed packet arriving during the drain: its first byte
// (not text) ends the drain and is the one byte in the lookahead buffer.
TEST_F(HttpProxyTest, FirstTunnelByteLandsInLookahead)
{
    ScriptedPeer peer({{Step{0, "\r\n\r\n", OK_ANSWER + std::string("\x00\x2a", 2)}}});
    struct http_proxy_info *p = make(peer.port(), "none");
    int fd = connect_loopback(peer.port());
    volatile int sig = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(0, sig);
    ASSERT_EQ(1, BLEN(&lookahead_));
    EXPECT_EQ(0, BPTR(&lookahead_)[0]);
    EXPECT_LT(secs, 1.5);  // no 2-second drain wait
    char next = 0;
    EXPECT_EQ(1, recv(fd, &next, 1, 0));
    EXPECT_EQ(0x2a, next);
    close(fd);
}

struct StatusCase {
    const char *name;
    std::string answer;
    const char *method;
    int auth_retry;
    bool retry;
    bool expect_ret;
    int expect_sig;
    const char *expect_line;
    int expect_method;
};

// What each answer leads to.
TEST_F(HttpProxyTest, Answers)
{
    const std::string basic407 = "HTTP/1.0 407 Proxy Authentication Required\r\n"
                                 "Proxy-Authenticate: Basic realm=\"corp\"\r\n\r\n";
    const StatusCase cases[] = {
        {"forbidden", "HTTP/1.0 403 Forbidden\r\n\r\n", "none", 0, false, false, SIGTERM,
         "HTTP proxy returned bad status", PROXY_AUTH_NONE},
        {"forbidden-retry", "HTTP/1.0 403 Forbidden\r\n\r\n", "none", 0, true, false, SIGUSR1,
         "HTTP proxy returned bad status", PROXY_AUTH_NONE},
        {"no-status", "garbage\r\n\r\n", "none", 0, false, false, SIGTERM, "HTTP proxy returned bad status",
         PROXY_AUTH_NONE},
        {"learn-basic", basic407, "none", PROXY_AUTH_RETRY_AUTO, false, true, 0,
         "HTTP proxy authenticate 'realm=\"corp\"'", PROXY_AUTH_BASIC},
        {"basic-nct", basic407, "none", PROXY_AUTH_RETRY_AUTO_NCT, false, false, SIGTERM,
         "HTTP proxy: support for basic auth and other cleartext proxy auth methods is disabled", PROXY_AUTH_NONE},
        {"no-auth-retry", basic407, "none", 0, false, false, SIGTERM,
         "HTTP proxy: no support for proxy authentication method", PROXY_AUTH_NONE},
        {"ntlm-first-wins",
         "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
         "Proxy-Authenticate: Basic realm=\"corp\"\r\n\r\n",
         "none", PROXY_AUTH_RETRY_AUTO, false, true, 0, "Proxy requires authentication", PROXY_AUTH_NTLM},
        {"unknown-scheme",
         "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate abc\r\n\r\n", "none",
         PROXY_AUTH_RETRY_AUTO, false, false, SIGTERM,
         "HTTP proxy: do not recognize the authentication method required by proxy", PROXY_AUTH_NONE},
        {"long-status-line", "HTTP/1.0 403 " + std::string(700, 'x') + "\r\n\r\n", "none", 0, false, false, SIGTERM,
         "HTTP proxy returned bad status", PROXY_AUTH_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer({{Step{0, "\r\n\r\n", c.answer}}});
        struct http_proxy_info *p = make(peer.port(), c.method, c.auth_retry, c.retry);
        int fd = connect_loopback(peer.port());
        volatile int sig = 0;
        LogCapture log;
        EXPECT_EQ(c.expect_ret, establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
        EXPECT_EQ(c.expect_sig, sig);
        EXPECT_TRUE(log.has(c.expect_line)) << log.all();
        EXPECT_EQ(c.expect_method, p->auth_method);
        close(fd);
    }
}

// A status line longer than 511 characters is cut but still parsed from its start.
TEST_F(HttpProxyTest, LongStatusLineIsCut)
{
    ScriptedPeer peer({{Step{0, "\r\n\r\n", "HTTP/1.0 200 " + std::string(700, 'y') + "\r\n\r\n"}}});
    struct http_proxy_info *p = make(peer.port(), "none");
    int fd = connect_loopback(peer.port());
    volatile int sig = 0;
    LogCapture log;
    EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
    EXPECT_EQ(0, sig);
    const std::string want = "HTTP proxy returned: 'HTTP/1.0 200 " + std::string(511 - 13, 'y') + "'";
    EXPECT_TRUE(log.has(want)) << log.all();
    close(fd);
}

// Basic learned from a 407, then sent in the next call's first request; the
// refused credentials are asked for again, flagged as failed.
TEST_F(HttpProxyTest, LearnedBasicIsSentOnReconnect)
{
    ScriptedPeer peer({{Step{0, "\r\n\r\n",
                             "HTTP/1.0 407 Denied\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n\r\n", 0, false,
                             true}},
                       {Step{0, "\r\n\r\n", OK_ANSWER}}});
    struct http_proxy_info *p = make(peer.port(), "none", PROXY_AUTH_RETRY_AUTO);
    int fd = connect_loopback(peer.port());
    volatile int sig = 0;
    EXPECT_TRUE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
    EXPECT_EQ(0, sig);
    close(fd);
    EXPECT_EQ(REQ, peer.received(0));

    set_debug_level(7, 0);
    LogCapture log;
    fd = connect_loopback(peer.port());
    EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
    EXPECT_EQ(0, sig);
    close(fd);
    EXPECT_EQ("CONNECT vpn.example.org:1194 HTTP/1.0\r\nHost: vpn.example.org\r\n"
              "Proxy-Authorization: Basic YWxpY2U6czNjcmV0LXdvcmQ=\r\n\r\n",
              peer.received(1));
    EXPECT_TRUE(log.has("Attempting Basic Proxy-Authorization"));
    // The debug line keeps its place, without the credentials.
    EXPECT_TRUE(log.has("Send to HTTP proxy: 'Proxy-Authorization: Basic [hidden]'")) << log.all();
    EXPECT_FALSE(log.contains("YWxpY2U6czNjcmV0LXdvcmQ")) << log.all();
    EXPECT_FALSE(log.contains("s3cret-word"));
    EXPECT_FALSE(p->queried_creds);
}

// Timeouts apply to each byte: a silent proxy fails after the timeout, one
// that answers byte by byte within it succeeds however long the whole takes.
TEST_F(HttpProxyTest, PerByteTimeout)
{
    {
        ScriptedPeer peer({{Step{0, "\r\n\r\n", "", 0}}});
        struct http_proxy_info *p = make(peer.port(), "none", 0, false, 1);
        int fd = connect_loopback(peer.port());
        volatile int sig = 0;
        LogCapture log;
        EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
        EXPECT_EQ(SIGTERM, sig);
        EXPECT_TRUE(log.has_prefix("recv_line: TCP port read timeout expired")) << log.all();
        close(fd);
    }
    {
        ScriptedPeer peer({{Step{0, "\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n", 60, true}}});
        struct http_proxy_info *p = make(peer.port(), "none", 0, false, 1);
        int fd = connect_loopback(peer.port());
        volatile int sig = 0;
        LogCapture log;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(0, sig) << log.all();
        EXPECT_GT(secs, 1.0);
        close(fd);
    }
}

// A proxy that closes the connection: the receive failure, and a pending
// signal kept as it is.
TEST_F(HttpProxyTest, ClosedConnectionAndPendingSignal)
{
    {
        ScriptedPeer peer({{Step{0, "\r\n\r\n", "HTTP/1.0 2", 0, false, true}}});
        struct http_proxy_info *p = make(peer.port(), "none", 0, true);
        int fd = connect_loopback(peer.port());
        volatile int sig = 0;
        LogCapture log;
        EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
        EXPECT_EQ(SIGUSR1, sig);
        EXPECT_TRUE(log.has_prefix("recv_line: TCP port read failed on recv()")) << log.all();
        close(fd);
    }
    {
        ScriptedPeer peer({{Step{0, "\r\n\r\n", OK_ANSWER}}});
        struct http_proxy_info *p = make(peer.port(), "none");
        int fd = connect_loopback(peer.port());
        siginfo_static.signal_received = SIGHUP;
        volatile int sig = 0;
        LogCapture log;
        EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
        EXPECT_EQ(SIGHUP, sig);
        EXPECT_FALSE(log.contains("recv_line")) << log.all();
        close(fd);
    }
}

TEST_F(HttpProxyTest, ChallengeParameters)
{
    struct gc_arena gc = gc_new();
    const char *pa = "realm=\"corp, north\", nonce=abc123,qop=\"auth\", opaque=\"a\\\"b\", algorithm=MD5-sess";
    EXPECT_STREQ("corp, north", get_pa_var("realm", pa, &gc));
    EXPECT_STREQ("abc123", get_pa_var("nonce", pa, &gc));
    EXPECT_STREQ("auth", get_pa_var("qop", pa, &gc));
    EXPECT_STREQ("a\\\"b", get_pa_var("opaque", pa, &gc));  // the escape stays
    EXPECT_STREQ("MD5-sess", get_pa_var("algorithm", pa, &gc));
    EXPECT_EQ(nullptr, get_pa_var("Realm", pa, &gc));       // keys are case-sensitive
    EXPECT_EQ(nullptr, get_pa_var("stale", pa, &gc));
    // Values and keys longer than their buffers are cut or end the scan.
    const std::string longval = "nonce=\"" + std::string(400, 'n') + "\"";
    EXPECT_EQ(255u, strlen(get_pa_var("nonce", longval.c_str(), &gc)));
    const std::string longkey = std::string(100, 'k') + "=v, realm=r";
    EXPECT_EQ(nullptr, get_pa_var("realm", longkey.c_str(), &gc));
    gc_free(&gc);
}

TEST_F(HttpProxyTest, RecordsAndRefusals)
{
    struct http_proxy_info *p = make(3128, "basic");
    EXPECT_EQ(PROXY_AUTH_BASIC, p->auth_method);
    EXPECT_STREQ("alice", p->up.username);  // fetched when the record is made
    EXPECT_EQ(PROXY_AUTH_NTLM2, make(3128, "ntlm2")->auth_method);
    EXPECT_EQ(PROXY_AUTH_NONE, make(3128, nullptr)->auth_method);

    struct http_proxy_options o;
    memset(&o, 0, sizeof(o));
    o.server = "127.0.0.1";
    o.port = 3128;
    o.auth_method_string = "kerberos";
    EXPECT_EXIT((errors_to_stderr(), http_proxy_new(&o, nullptr)), ::testing::ExitedWithCode(1),
                "ERROR: unknown HTTP authentication method: 'kerberos'");

    // A detected proxy without an HTTP server gives no record.
    struct auto_proxy_info detected;
    memset(&detected, 0, sizeof(detected));
    EXPECT_EQ(nullptr, http_proxy_new(nullptr, &detected));
    char server[] = "10.0.0.1";
    detected.http.server = server;
    detected.http.port = 8080;
    struct http_proxy_info *d = http_proxy_new(nullptr, &detected);
    made_.push_back(d);
    EXPECT_STREQ("10.0.0.1", d->options.server);
    EXPECT_EQ(5, d->options.timeout);
    EXPECT_STREQ("1.0", d->options.http_version);
    EXPECT_EQ(PROXY_AUTH_RETRY_AUTO, d->options.auth_retry);
}

// A challenge message (type 2) with ti_len bytes of target information, as Base64.
std::string ntlm_challenge(size_t ti_len)
{
    std::string m(48 + ti_len, '\0');
    memcpy(&m[0], "NTLMSSP", 8);
    m[8] = 2;
    m[20] = 0x02;  // flags 0x00800202: OEM, NTLM, target info
    m[21] = 0x02;
    m[22] = (char)0x80;
    for (int i = 0; i < 8; ++i)
        m[24 + i] = (char)(0x11 * (i + 1));
    m[40] = m[42] = (char)(ti_len & 0xff);
    m[41] = m[43] = (char)(ti_len >> 8);
    m[44] = 48;
    for (size_t i = 0; i < ti_len; ++i)
        m[48 + i] = (char)('a' + i % 26);
    struct gc_arena gc = gc_new();
    std::string b64 = make_base64_string2((const uint8_t *)m.data(), (int)m.size(), &gc);
    gc_free(&gc);
    return b64;
}

std::string ntlm_407(const std::string &token)
{
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + token
           + "\r\nContent-Length: 0\r\n\r\n";
}

// A challenge line longer than the line buffer is refused whole: a cut token
// would decode to a wrong challenge. No phase 3 request follows.
TEST_F(HttpProxyTest, NtlmChallengeLongerThanTheLineIsRefused)
{
    const std::string token = ntlm_challenge(400);
    ASSERT_GT(token.size(), 511u);
    ScriptedPeer peer({{Step{0, "\r\n\r\n", ntlm_407(token)}}});
    struct http_proxy_info *p = make(peer.port(), "ntlm");
    int fd = connect_loopback(peer.port());
    volatile int sig = 0;
    LogCapture log;
    EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
    EXPECT_EQ(SIGTERM, sig);
    EXPECT_TRUE(log.has("HTTP proxy: NTLM challenge line exceeds 511 characters")) << log.all();
    close(fd);
    const std::string got = peer.received(0);
    EXPECT_EQ(std::string::npos, got.find("CONNECT", 1)) << got;
}

struct LongLineCase {
    const char *name;
    const char *method;
    std::string user;
    std::string pass;
    std::string answer;  // the proxy's answer to the first request
    const char *expect_line;
    const char *never_sent;
};

// An Authorization line longer than the line buffer is refused with a message
// for every method; nothing of it goes out cut.
TEST_F(HttpProxyTest, AuthorizationLinesOverTheLimitAreRefused)
{
    const LongLineCase cases[] = {
        {"basic", "basic", "alice", std::string(400, 'p'), "HTTP/1.0 407 Denied\r\n\r\n",
         "HTTP proxy: Basic Proxy-Authorization line exceeds 511 characters", "Proxy-Authorization"},
        // 127-character domain and user with 96 bytes of target information:
        // a 462-byte authenticate message, 616 characters of Base64.
        {"ntlm2", "ntlm2", std::string(127, 'D') + "\\" + std::string(127, 'u'), "pw", ntlm_407(ntlm_challenge(96)),
         "HTTP proxy: NTLM Proxy-Authorization line exceeds 511 characters",
         "Proxy-Authorization: NTLM TlRMTVNTUAAD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_auth(c.user, c.pass);
        clear_user_pass_http();
        ScriptedPeer peer({{Step{0, "\r\n\r\n", c.answer}}});
        struct http_proxy_info *p = make(peer.port(), c.method);
        int fd = connect_loopback(peer.port());
        volatile int sig = 0;
        LogCapture log;
        EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
        EXPECT_EQ(SIGTERM, sig);
        EXPECT_TRUE(log.has(c.expect_line)) << log.all();
        close(fd);
        const std::string got = peer.received(0);
        EXPECT_EQ(std::string::npos, got.find(c.never_sent)) << got;
    }
}

// Without MD4 and DES in the crypto library (its legacy provider not found)
// NTLM ends the dialogue with the retry-dependent signal and names what is
// missing; the process goes on.
TEST_F(HttpProxyTest, NtlmWithoutLegacyAlgorithmsEndsTheDialogue)
{
    ScriptedPeer peer({{Step{0, "\r\n\r\n", ntlm_407(ntlm_challenge(40))}}});
    const std::string token = ntlm_challenge(40);
    const auto res = tun_test::run_in_child([&] {
        setenv("OPENSSL_MODULES", "/nonexistent/corvane-no-modules", 1);
        if (md_fetch("MD4")) {
            printf("legacy provider already loaded\n");
            return;
        }
        for (const char *method : {"ntlm", "ntlm2"}) {
            struct http_proxy_info *p = make(peer.port(), method, 0, true);
            int fd = connect_loopback(peer.port());
            volatile int sig = 0;
            establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig);
            printf("%s sig=%d\n", method, (int)sig);
            close(fd);
            struct gc_arena gc = gc_new();
            printf("%s phase3=%s\n", method, ntlm_phase_3(p, token.c_str(), &gc) ? "made" : "none");
            gc_free(&gc);
        }
    });
    if (res.contains("legacy provider already loaded"))
        GTEST_SKIP() << "the crypto library was set up before the test";
    EXPECT_EQ(0, res.exit_code) << res.output;
    EXPECT_TRUE(res.contains("HTTP proxy: NTLM authentication needs MD4 and DES, which the crypto library does not "
                             "offer"))
        << res.output;
    EXPECT_TRUE(res.contains("HTTP proxy: NTLM authentication needs MD4, which")) << res.output;
    EXPECT_TRUE(res.contains("ntlm sig=" + std::to_string(SIGUSR1))) << res.output;
    EXPECT_TRUE(res.contains("ntlm2 sig=" + std::to_string(SIGUSR1))) << res.output;
    EXPECT_TRUE(res.contains("ntlm phase3=none")) << res.output;
    EXPECT_TRUE(res.contains("ntlm2 phase3=none")) << res.output;
}

// A timeout of many days saturates: 4294968 seconds would wrap to a wait of
// 704 milliseconds, and a proxy answering after 1.5 seconds would be missed.
TEST_F(HttpProxyTest, HugeTimeoutSaturates)
{
    ScriptedPeer peer({{Step{0, "\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n", 1500, false, true}}});
    struct http_proxy_info *p = make(peer.port(), "none", 0, false, 4294968);
    int fd = connect_loopback(peer.port());
    volatile int sig = 0;
    LogCapture log;
    EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "vpn.example.org", 1194, &lookahead_, &sig));
    EXPECT_EQ(0, sig) << log.all();
    close(fd);
}

// ---------------------------------------------------------------- real peers

class TinyproxyTest : public HttpProxyTest {
protected:
    void SetUp() override
    {
        HttpProxyTest::SetUp();
        if (access("/usr/bin/tinyproxy", X_OK) != 0)
            GTEST_SKIP() << "tinyproxy is not installed";
        private_network();  // where the port picked stays free for tinyproxy
        port_ = free_port();
        snprintf(conf_, sizeof(conf_), "/tmp/corvane_tinyproxy_%d.conf", (int)getpid());
        std::ofstream(conf_) << "User nobody\nGroup nogroup\nPort " << port_ << "\nListen 127.0.0.1\n"
                             << "Timeout 30\nMaxClients 4\nAllow 127.0.0.1\nLogLevel Critical\n";
        tp_ = std::make_unique<Program>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf_});
        ASSERT_TRUE(wait_listening(port_)) << "tinyproxy did not start";
    }
    void TearDown() override
    {
        tp_.reset();
        unlink(conf_);
        HttpProxyTest::TearDown();
    }
    int port_ = 0;
    char conf_[64];
    std::unique_ptr<Program> tp_;
};

TEST_F(TinyproxyTest, ConnectCarriesTheStream)
{
    EchoServer echo;
    struct http_proxy_info *p = make(port_, "none");
    int fd = connect_loopback(port_);
    volatile int sig = 0;
    LogCapture log;
    EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "127.0.0.1", echo.port(), &lookahead_, &sig));
    ASSERT_EQ(0, sig) << log.all();
    EXPECT_EQ(std::string("\x00\x04ping", 6), roundtrip(fd, std::string("\x00\x04ping", 6)));
    close(fd);
}

class PyProxyTest : public HttpProxyTest {
protected:
    void start(const char *mode, const char *user, const char *pass)
    {
        peer_ = start_py_peer("http_proxy_peer.py", {mode, user, pass}, &port_);
        ASSERT_TRUE(wait_listening(port_)) << "http_proxy_peer.py did not start";
    }
    void TearDown() override
    {
        peer_.reset();
        HttpProxyTest::TearDown();
    }
    // Runs the dialogue as the link set-up does: reconnect while it asks to.
    int dialogue(struct http_proxy_info *p, int target_port, int *fd_out)
    {
        volatile int sig = 0;
        int fd = -1;
        for (int round = 0; round < 3; ++round) {
            fd = connect_loopback(port_);
            if (!establish_http_proxy_passthru(p, fd, "127.0.0.1", target_port, &lookahead_, &sig))
                break;
            close(fd);
            fd = -1;
        }
        *fd_out = fd;
        return sig;
    }
    int port_ = 0;
    std::unique_ptr<Program> peer_;
};

TEST_F(PyProxyTest, BasicConfigured)
{
    start("basic", "alice", "s3cret-word");
    EchoServer echo;
    int fd = -1;
    LogCapture log;
    ASSERT_EQ(0, dialogue(make(port_, "basic"), echo.port(), &fd)) << log.all();
    EXPECT_EQ("through-basic", roundtrip(fd, "through-basic"));
    close(fd);
    EXPECT_FALSE(log.contains("s3cret-word"));
}

TEST_F(PyProxyTest, BasicRefused)
{
    start("basic", "alice", "other");
    EchoServer echo;
    int fd = -1;
    LogCapture log;
    // Without auth retry the refused credentials end the dialogue: the 407
    // answer is the one reported, no other method is looked for.
    EXPECT_EQ(SIGTERM, dialogue(make(port_, "basic"), echo.port(), &fd));
    EXPECT_TRUE(log.has("Proxy requires authentication")) << log.all();
    EXPECT_FALSE(log.has("HTTP proxy: no support for proxy authentication method")) << log.all();
    if (fd >= 0)
        close(fd);
}

// With auth retry a refused Basic answer (407 again) forgets the credentials
// and relearns the method; the next connection asks for them afresh, flagged
// as failed, and the corrected ones open the tunnel.
TEST_F(PyProxyTest, AutoRetryAsksAgainAfterARefusal)
{
    write_auth("alice", "wrong");
    start("basic", "alice", "s3cret-word");
    EchoServer echo;
    struct http_proxy_info *p = make(port_, "none", PROXY_AUTH_RETRY_AUTO);
    volatile int sig = 0;
    LogCapture log;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "learning" : "refused");
        int fd = connect_loopback(port_);
        EXPECT_TRUE(establish_http_proxy_passthru(p, fd, "127.0.0.1", echo.port(), &lookahead_, &sig));
        EXPECT_EQ(0, sig) << log.all();
        EXPECT_EQ(PROXY_AUTH_BASIC, p->auth_method);
        close(fd);
    }
    EXPECT_FALSE(log.contains("Note: previous 'HTTP Proxy' credentials failed")) << log.all();
    write_auth("alice", "s3cret-word");
    int fd = connect_loopback(port_);
    EXPECT_FALSE(establish_http_proxy_passthru(p, fd, "127.0.0.1", echo.port(), &lookahead_, &sig));
    ASSERT_EQ(0, sig) << log.all();
    EXPECT_TRUE(log.contains("Note: previous 'HTTP Proxy' credentials failed")) << log.all();
    EXPECT_EQ("through-after-retry", roundtrip(fd, "through-after-retry"));
    close(fd);
}

TEST_F(PyProxyTest, DigestLearned)
{
    start("digest", "alice", "s3cret-word");
    EchoServer echo;
    int fd = -1;
    set_debug_level(7, 0);
    LogCapture log;
    struct http_proxy_info *p = make(port_, "none", PROXY_AUTH_RETRY_AUTO_NCT);
    ASSERT_EQ(0, dialogue(p, echo.port(), &fd)) << log.all();
    EXPECT_EQ(PROXY_AUTH_DIGEST, p->auth_method);
    EXPECT_EQ(nullptr, p->proxy_authenticate);  // dropped after the attempt
    EXPECT_EQ("through-digest", roundtrip(fd, "through-digest"));
    close(fd);
    EXPECT_TRUE(log.has("Send to HTTP proxy: 'Proxy-Authorization: Digest [hidden]'")) << log.all();
    EXPECT_FALSE(log.contains("response=")) << log.all();
}

TEST_F(PyProxyTest, DigestSessLearned)
{
    start("digest-sess", "alice", "s3cret-word");
    EchoServer echo;
    int fd = -1;
    LogCapture log;
    struct http_proxy_info *p = make(port_, "none", PROXY_AUTH_RETRY_AUTO);
    ASSERT_EQ(0, dialogue(p, echo.port(), &fd)) << log.all();
    EXPECT_EQ("through-md5-sess", roundtrip(fd, "through-md5-sess"));
    close(fd);
}

TEST_F(PyProxyTest, NtlmV1)
{
    start("ntlm", "alice", "s3cret-word");
    EchoServer echo;
    int fd = -1;
    set_debug_level(7, 0);
    LogCapture log;
    ASSERT_EQ(0, dialogue(make(port_, "ntlm"), echo.port(), &fd)) << log.all();
    EXPECT_TRUE(log.has("Received NTLM Proxy-Authorization phase 2 response"));
    EXPECT_TRUE(log.has("Send to HTTP proxy: 'Proxy-Authorization: NTLM [hidden]'")) << log.all();
    EXPECT_FALSE(log.contains("TlRMTVNTUAAD")) << log.all();  // no authenticate message in the log
    EXPECT_EQ("through-ntlm", roundtrip(fd, "through-ntlm"));
    close(fd);
}

TEST_F(PyProxyTest, NtlmV2WithDomain)
{
    write_auth("CORP\\alice", "s3cret-word");
    start("ntlm", "CORP\\alice", "s3cret-word");
    EchoServer echo;
    int fd = -1;
    LogCapture log;
    ASSERT_EQ(0, dialogue(make(port_, "ntlm2"), echo.port(), &fd)) << log.all();
    EXPECT_EQ("through-ntlm2", roundtrip(fd, "through-ntlm2"));
    close(fd);
}

TEST_F(PyProxyTest, NtlmWrongPassword)
{
    write_auth("alice", "wrong");
    start("ntlm", "alice", "s3cret-word");
    EchoServer echo;
    int fd = -1;
    LogCapture log;
    EXPECT_EQ(SIGTERM, dialogue(make(port_, "ntlm2"), echo.port(), &fd));
    EXPECT_TRUE(log.has("HTTP proxy returned bad status")) << log.all();
    if (fd >= 0)
        close(fd);
}

} // namespace
