// Shared pieces of the TLS tests: a PKI made once by the openssl command line,
// options records, and two TLS objects driven through memory BIOs.
#pragma once

#include "config/options.h"
#include "core/env_set.h"
#include "core/misc.h"
#include "crypto/ssl.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ssl_test {

// The PKI directory, built on first use; test processes run in parallel, so
// the build is serialised with a lock and done once per build tree.
inline const std::string &pki_dir()
{
    static std::string dir;
    if (dir.empty()) {
        const std::string d = std::string(CORVANE_TEST_BINARY_DIR) + "/tests/tls_pki";
        const std::string script = std::string(CORVANE_TEST_SOURCE_DIR) + "/tests/crypto/make_pki.sh";
        // "done" holds a copy of the script that made the PKI: a changed script makes it anew.
        const std::string cmd = "mkdir -p '" + d + "' && cd '" + d + "' && flock ../tls_pki.lock sh -c 'cmp -s done " +
                                script + " || { rm -rf ./* && sh " + script + " && cp " + script + " done; }'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "making the test PKI failed: " << cmd;
        dir = d;
    }
    return dir;
}

inline std::string pki(const std::string &name) { return pki_dir() + "/" + name; }

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A regular expression that matches text literally.
inline std::string rx(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c))
            out += '\\';
        out += c;
    }
    return out;
}

// The value of name in the set, or "<unset>".
inline std::string env_get(const struct env_set *es, const std::string &name)
{
    const std::string prefix = name + "=";
    for (const struct env_item *e = es->list; e; e = e->next)
        if (!strncmp(e->string, prefix.c_str(), prefix.size()))
            return e->string + prefix.size();
    return "<unset>";
}

// An options record with the TLS members set by the test; strings must outlive it.
struct Options {
    struct options o;
    Options()
    {
        init_options(&o, true);
    }
    ~Options() { uninit_options(&o); }
};

inline void ssl_lib_once()
{
    static bool done = false;
    if (!done) {
        init_ssl_lib();
        done = true;
    }
}

// One end: its context, TLS object, memory BIOs, settings and session.
struct Peer {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    BIO *ct_in = nullptr;   // what the peer sent us
    BIO *ct_out = nullptr;  // what we send the peer
    struct tls_options opt {};
    struct tls_session session {};
    struct env_set *es = nullptr;

    explicit Peer(SSL_CTX *c, bool server) : ctx(c)
    {
        es = env_set_create(nullptr);
        opt.es = es;
        opt.server = server;
        session.opt = &opt;
        // The peer address the session learned from its first packet.
        session.untrusted_addr.dest.sa.sin_family = AF_INET;
        session.untrusted_addr.dest.sa.sin_addr.s_addr = htonl(0x7F000001);
        session.untrusted_addr.dest.sa.sin_port = htons(1194);
    }
    ~Peer()
    {
        if (ssl)
            SSL_free(ssl);  // frees the BIOs too
        if (ctx)
            SSL_CTX_free(ctx);
        set_common_name(&session, nullptr);
        cert_hash_free(session.cert_hash_set);
        env_set_destroy(es);
    }
    void start()
    {
        ASSERT_NE(ctx, nullptr);
        ssl = SSL_new(ctx);
        ASSERT_NE(ssl, nullptr);
        SSL_set_ex_data(ssl, mydata_index, &session);
        ct_in = BIO_new(BIO_s_mem());
        ct_out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, ct_in, ct_out);
        if (opt.server)
            SSL_set_accept_state(ssl);
        else
            SSL_set_connect_state(ssl);
    }
    std::string env(const std::string &name) const { return env_get(es, name); }
};

// Moves pending ciphertext from one end to the other; true when bytes moved.
inline bool shuttle(Peer &from, Peer &to)
{
    char buf[4096];
    bool moved = false;
    int n;
    while ((n = BIO_read(from.ct_out, buf, sizeof(buf))) > 0) {
        BIO_write(to.ct_in, buf, n);
        moved = true;
    }
    return moved;
}

struct HandshakeResult {
    bool client_ok = false;
    bool server_ok = false;
};

// Runs the handshake to its end (or until neither side moves).
inline HandshakeResult handshake(Peer &client, Peer &server)
{
    client.start();
    server.start();
    HandshakeResult r;
    bool client_failed = false, server_failed = false;
    for (int round = 0; round < 50; ++round) {
        if (!r.client_ok && !client_failed) {
            const int rc = SSL_do_handshake(client.ssl);
            if (rc == 1)
                r.client_ok = true;
            else if (SSL_get_error(client.ssl, rc) != SSL_ERROR_WANT_READ)
                client_failed = true;
        }
        const bool m1 = shuttle(client, server);
        if (!r.server_ok && !server_failed) {
            const int rc = SSL_do_handshake(server.ssl);
            if (rc == 1)
                r.server_ok = true;
            else if (SSL_get_error(server.ssl, rc) != SSL_ERROR_WANT_READ)
                server_failed = true;
        }
        const bool m2 = shuttle(server, client);
        if (!m1 && !m2 && (r.client_ok || client_failed) && (r.server_ok || server_failed))
            break;
    }
    ERR_clear_error();
    return r;
}

}  // namespace ssl_test
