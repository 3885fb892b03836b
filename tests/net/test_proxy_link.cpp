// The proxies inside the link socket set-up: phase 2 connects to the proxy,
// runs the dialogue (reconnecting when a method was learned) and leaves a
// socket that carries the framed tunnel stream; over UDP it keeps the SOCKS
// control connection and sends through the relay.
#include "net/proxy.h"
#include "net/socket.h"
#include "net/socks.h"

#include "core/mtu.h"
#include "engine/sig.h"

#include <gtest/gtest.h>

#include <fstream>

#include "net/proxy_peer.h"

using namespace proxy_test;

namespace {

struct frame link_frame()
{
    struct frame f;
    memset(&f, 0, sizeof(f));
    f.link_mtu = 1500;
    f.link_mtu_dynamic = 1500;
    f.extra_frame = 2;
    f.extra_buffer = 64;
    return f;
}

class ProxyLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_debug_level(3, 0);
        memset(&siginfo_static, 0, sizeof(siginfo_static));
        memset(&lsa_, 0, sizeof(lsa_));
        clear_user_pass_http();
        snprintf(authfile_, sizeof(authfile_), "/tmp/corvane_link_auth_%d", (int)getpid());
        std::ofstream(authfile_) << "alice\nlink-pw\n";
        chmod(authfile_, 0600);
    }
    void TearDown() override
    {
        memset(&siginfo_static, 0, sizeof(siginfo_static));
        clear_user_pass_http();
        unlink(authfile_);
    }
    struct link_socket *open_link(int proto, int target_port, struct http_proxy_info *hp,
                                  struct socks_proxy_info *sp)
    {
        struct link_socket *sock = link_socket_new();
        link_socket_init_phase1(sock, false, nullptr, 0, "127.0.0.1", target_port, proto, LINK_MODE_DEFAULT, nullptr,
                                hp, sp, 0, false, false, 0, &lsa_, nullptr, nullptr, 5, 1, 5, 1, -1, 0, 0, 0);
        return sock;
    }
    struct link_socket_addr lsa_;
    char authfile_[64];
};

// Digest learned from the first answer, then the set-up reconnects and the
// link runs through the proxy: a framed packet comes back from the echo peer.
TEST_F(ProxyLinkTest, HttpProxyWithLearnedDigest)
{
    int pport = 0;
    auto peer = start_py_peer("http_proxy_peer.py", {"digest", "alice", "link-pw"}, &pport);
    ASSERT_TRUE(wait_listening(pport));
    EchoServer echo;

    struct http_proxy_options o;
    memset(&o, 0, sizeof(o));
    o.server = "127.0.0.1";
    o.port = pport;
    o.timeout = 5;
    o.auth_retry = PROXY_AUTH_RETRY_AUTO;
    o.auth_method_string = "none";
    o.auth_file = authfile_;
    o.http_version = "1.0";
    struct http_proxy_info *hp = http_proxy_new(&o, nullptr);

    struct link_socket *sock = open_link(PROTO_TCPv4_CLIENT, echo.port(), hp, nullptr);
    struct frame f = link_frame();
    volatile int sig = 0;
    link_socket_init_phase2(sock, &f, &sig);
    ASSERT_EQ(0, sig);
    EXPECT_EQ(PROXY_AUTH_DIGEST, hp->auth_method);
    EXPECT_EQ(std::string("\x00\x03" "abc", 5), roundtrip(sock->sd, std::string("\x00\x03" "abc", 5)));
    link_socket_close(sock);
    http_proxy_close(hp);
}

// UDP through danted: the control connection stays open and the relay
// address is the one the proxy returned.
TEST_F(ProxyLinkTest, SocksUdpAssociation)
{
    if (access("/usr/sbin/danted", X_OK) != 0)
        GTEST_SKIP() << "danted is not installed";
    private_network();  // where the port picked stays free for danted
    const int dport = free_port();
    char conf[64], pidfile[64];
    snprintf(conf, sizeof(conf), "/tmp/corvane_link_danted_%d.conf", (int)getpid());
    snprintf(pidfile, sizeof(pidfile), "/tmp/corvane_link_danted_%d.pid", (int)getpid());
    std::ofstream(conf) << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << dport << "\n"
                        << "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                        << "user.privileged: root\nuser.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
                        << "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
    {
        Program danted({"/usr/sbin/danted", "-f", conf, "-N", "1", "-p", pidfile});
        ASSERT_TRUE(wait_listening(dport));
        struct socks_proxy_info *sp = socks_proxy_new("127.0.0.1", dport, nullptr, false, nullptr);
        struct link_socket *sock = open_link(PROTO_UDPv4, 1194, nullptr, sp);
        struct frame f = link_frame();
        volatile int sig = 0;
        link_socket_init_phase2(sock, &f, &sig);
        EXPECT_EQ(0, sig);
        EXPECT_GE(sock->ctrl_sd, 0);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), sock->socks_relay.dest.sa.sin_addr.s_addr);
        EXPECT_NE(0, sock->socks_relay.dest.sa.sin_port);
        EXPECT_EQ(htons(1194), lsa_.actual.dest.sa.sin_port);  // the real peer behind the relay
        link_socket_close(sock);
        socks_proxy_close(sp);
    }
    unlink(conf);
    unlink(pidfile);
}

// A proxy that refuses: phase 2 reports the proxy's verdict on the signal word.
TEST_F(ProxyLinkTest, RefusingProxyStopsTheSetUp)
{
    ScriptedPeer peer({{Step{0, "\r\n\r\n", "HTTP/1.0 403 Forbidden\r\n\r\n"}}});
    struct http_proxy_options o;
    memset(&o, 0, sizeof(o));
    o.server = "127.0.0.1";
    o.port = peer.port();
    o.retry = 1;
    o.timeout = 5;
    o.http_version = "1.0";
    struct http_proxy_info *hp = http_proxy_new(&o, nullptr);
    struct link_socket *sock = open_link(PROTO_TCPv4_CLIENT, 1194, hp, nullptr);
    struct frame f = link_frame();
    volatile int sig = 0;
    LogCapture log;
    link_socket_init_phase2(sock, &f, &sig);
    EXPECT_EQ(SIGUSR1, sig);
    EXPECT_TRUE(log.has("HTTP proxy returned bad status")) << log.all();
    link_socket_close(sock);
    http_proxy_close(hp);
}

// A failed proxy dialogue raises a restart (retry) or an exit, soft: a hard
// signal the user sent before the set-up (a SIGHUP kept aside meanwhile)
// does not make the proxy's restart a re-read of the configuration.
TEST_F(ProxyLinkTest, WhatAFailedProxyRaisesIsSoft)
{
    struct Case {
        const char *name;
        bool socks;
        int retry;
        int expect;
    };
    const Case cases[] = {
        {"http, retry", false, 1, SIGUSR1},
        {"http, no retry", false, 0, SIGTERM},
        {"socks, retry", true, 1, SIGUSR1},
        {"socks, no retry", true, 0, SIGTERM},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // SOCKS: no acceptable method; HTTP: refused.
        ScriptedPeer peer({tc.socks ? std::vector<Step>{Step{3, "", std::string("\x05\xff", 2)}}
                                    : std::vector<Step>{Step{0, "\r\n\r\n", "HTTP/1.0 403 Forbidden\r\n\r\n"}}});
        struct http_proxy_options o;
        memset(&o, 0, sizeof(o));
        o.server = "127.0.0.1";
        o.port = peer.port();
        o.retry = tc.retry;
        o.timeout = 5;
        o.http_version = "1.0";
        struct http_proxy_info *hp = tc.socks ? nullptr : http_proxy_new(&o, nullptr);
        struct socks_proxy_info *sp =
            tc.socks ? socks_proxy_new("127.0.0.1", peer.port(), nullptr, tc.retry, nullptr) : nullptr;
        memset(&lsa_, 0, sizeof(lsa_));
        struct link_socket *sock = open_link(PROTO_TCPv4_CLIENT, 1194, hp, sp);
        struct frame f = link_frame();
        siginfo_static.signal_received = SIGHUP;
        siginfo_static.hard = 1;
        LogCapture log;
        link_socket_init_phase2(sock, &f, &siginfo_static.signal_received);
        EXPECT_EQ(tc.expect, siginfo_static.signal_received) << log.all();
        EXPECT_EQ(0, siginfo_static.hard);
        link_socket_close(sock);
        if (hp)
            http_proxy_close(hp);
        if (sp)
            socks_proxy_close(sp);
        memset(&siginfo_static, 0, sizeof(siginfo_static));
    }
}

} // namespace
