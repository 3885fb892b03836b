// TLS set-up of an instance: what the TLS state gets from the options, the
// tls-auth key and its frame, the reuse of a kept TLS context, the refused
// private-key password by auth-retry mode, and the server's stand-alone check.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "../core/capture_log.h"
#include "config/options.h"
#include "core/otime.h"
#include "crypto/ssl.h"
#include "crypto/ssl_test_util.h"
#include "engine/corvane.h"
#include "engine/init.h"

namespace {

using ssl_test::pki;

// Calls do_init_crypto on a hand-built context and inspects the TLS state it leaves behind. The
// fixture prepares a working client; a test changes options first, then makes the call with a flag
// that selects either the full TLS state or the stand-alone tls-auth check. What may outlive one
// TLS state sits in c->c1, above all the key schedule, while c->c2 holds the state that
// do_close_tls takes down. A refused key password is seen through sig, not through a return value.
// The password buffer and the auth-retry mode are shared by the whole process, so the destructor
// puts both back.
struct TlsInit : ::testing::Test {
    struct context *c;
    struct signal_info sig {};
    // The options keep bare pointers into these strings, so they must live as long as the context
    // does.
    std::string ca = pki("root.crt"), cert = pki("client.crt"), key = pki("client.key");

    TlsInit()
    {
        ssl_test::ssl_lib_once();
        update_time();
        c = new context();
        // Comes before the assignments below, so that they override the defaults and not the other
        // way round.
        init_options(&c->options, true);
        c->sig = &sig;
        c->c2.gc = gc_new();
        packet_id_persist_init(&c->c1.pid_persist);
        c->options.tls_client = true;
        c->options.ca_file = ca.c_str();
        c->options.cert_file = cert.c_str();
        c->options.priv_key_file = key.c_str();
        auth_retry_set(LOGF_WARN, "none");
    }
    ~TlsInit() override
    {
        // The TLS state goes before the key schedule, because it uses the SSL context and the HMAC
        // contexts that the schedule holds.
        do_close_tls(c);
        key_schedule_free(&c->c1.ks, true);
        gc_free(&c->c2.gc);
        uninit_options(&c->options);
        delete c;
        // Otherwise the wrong password set by one test would still count as entered in the next.
        purge_user_pass(&passbuf, true);
        auth_retry_set(LOGF_WARN, "none");
    }
    // Dereferences tls_multi, so a test has to assert that it is not null before calling this.
    const struct tls_options &opt() const { return c->c2.tls_multi->opt; }

    // A fresh tls-auth key file in the test's build directory.
    std::string tls_auth_key()
    {
        // The process id keeps test processes running at the same time from using one another's
        // key file.
        const std::string p = std::string(CORVANE_TEST_BINARY_DIR) + "/tests/tls_init_ta_" +
                              std::to_string(getpid()) + ".key";
        // Clears a leftover from an earlier process that had the same id. A missing file does no
        // harm.
        unlink(p.c_str());
        write_key_file(2, p.c_str());
        return p;
    }
};

} // namespace

TEST_F(TlsInit, SettingsComeFromTheOptions)
{
    c->options.key_method = 2;
    // The numbers differ from one another, so a value copied into the wrong field shows up below.
    c->options.renegotiate_seconds = 77;
    c->options.renegotiate_bytes = 1000;
    c->options.renegotiate_packets = 9;
    c->options.handshake_window = 11;
    c->options.transition_window = 22;
    c->options.tls_timeout = 3;
    c->options.single_session = true;
    // The sense is inverted on the way: occ false has to arrive as disable_occ true.
    c->options.occ = false;
    c->options.ns_cert_type = NS_CERT_CHECK_SERVER;
    // Two entries far apart show that the array is carried over, not just its first element.
    c->options.remote_cert_ku[0] = 0xa0;
    c->options.remote_cert_ku[15] = 0x88;
    c->options.client_config_dir = "/ccd";
    c->options.ccd_exclusive = false;
    c->options.gremlin = 0;
    do_init_crypto(c, CRYPTO_INIT_TLS_MULTI);
    ASSERT_EQ(sig.signal_received, 0);
    ASSERT_NE(c->c2.tls_multi, nullptr);
    EXPECT_EQ(c->c2.tls_auth_standalone, nullptr);

    // The same pointer, not a second context: the TLS state borrows the one in the key schedule.
    EXPECT_EQ(opt().ssl_ctx, c->c1.ks.ssl_ctx);
    EXPECT_NE(opt().ssl_ctx, nullptr);
    EXPECT_FALSE(opt().server);
    EXPECT_FALSE(opt().xmit_hold);
    EXPECT_EQ(opt().key_method, 2);
    EXPECT_EQ(opt().renegotiate_seconds, 77);
    EXPECT_EQ(opt().renegotiate_bytes, 1000);
    EXPECT_EQ(opt().renegotiate_packets, 9);
    EXPECT_EQ(opt().handshake_window, 11);
    EXPECT_EQ(opt().transition_window, 22);
    EXPECT_EQ(opt().packet_timeout, 3);
    EXPECT_TRUE(opt().single_session);
    EXPECT_TRUE(opt().disable_occ);
    EXPECT_EQ(opt().ns_cert_type, NS_CERT_CHECK_SERVER);
    EXPECT_EQ(opt().remote_cert_ku[0], 0xa0u);
    EXPECT_EQ(opt().remote_cert_ku[15], 0x88u);
    // The client-config-dir is exclusive only with --ccd-exclusive.
    EXPECT_EQ(opt().client_config_dir_exclusive, nullptr);
    EXPECT_EQ(opt().mda_context, &c->c2.mda_context);
    // 32-bit packet ids for a CBC cipher.
    EXPECT_EQ(opt().crypto_flags_and, ~CRYPTO_FLAG_PID_LONG_FORM);
    EXPECT_EQ(opt().crypto_flags_or, 0u);
    EXPECT_TRUE(c->c2.crypto_options.flags & CRYPTO_FLAG_USE_IV);
    // Without tls-auth the control packets carry no HMAC.
    EXPECT_FALSE(key_ctx_bi_defined(&opt().tls_auth_key));
    EXPECT_EQ(opt().frame.extra_frame, 0);
}

TEST_F(TlsInit, TcpServerHoldsItsOutputAndTheCcdIsExclusive)
{
    std::string s_cert = pki("server-chain.crt"), s_key = pki("server.key"), dh = pki("dh.pem");
    // The fixture set up a client, so that role has to be cleared before the server role is set.
    c->options.tls_client = false;
    c->options.tls_server = true;
    c->options.cert_file = s_cert.c_str();
    c->options.priv_key_file = s_key.c_str();
    c->options.dh_file = dh.c_str();
    // This protocol is behind both the held output and the two extra frame bytes checked below.
    c->options.ce.proto = PROTO_TCPv4_SERVER;
    c->options.client_config_dir = "/ccd";
    c->options.ccd_exclusive = true;
    do_init_crypto(c, CRYPTO_INIT_TLS_MULTI);
    ASSERT_NE(c->c2.tls_multi, nullptr);
    EXPECT_TRUE(opt().server);
    EXPECT_TRUE(opt().xmit_hold);
    EXPECT_STREQ(opt().client_config_dir_exclusive, "/ccd");
    // The control channel's frame holds the TCP length prefix.
    EXPECT_EQ(opt().frame.extra_frame, 2);
}

TEST_F(TlsInit, TlsAuthKeyAndItsFrame)
{
    const std::string ta = tls_auth_key();
    c->options.tls_auth_file = ta.c_str();
    c->options.key_direction = KEYDIR_PARAM_1;
    do_init_crypto(c, CRYPTO_INIT_TLS_MULTI);
    ASSERT_NE(c->c2.tls_multi, nullptr);
    EXPECT_TRUE(key_ctx_bi_defined(&c->c1.ks.tls_auth_key));
    // The TLS state uses the level-1 contexts, which outlive it.
    EXPECT_EQ(opt().tls_auth_key.encrypt.hmac, c->c1.ks.tls_auth_key.encrypt.hmac);
    // Must point at the key inside the tls_multi's own options. A pointer to a key in a temporary
    // option set would dangle once set-up returned.
    EXPECT_EQ(opt().tls_auth.key_ctx_bi, &c->c2.tls_multi->opt.tls_auth_key);
    EXPECT_EQ(opt().tls_auth.pid_persist, &c->c1.pid_persist);
    EXPECT_TRUE(opt().tls_auth.flags & CRYPTO_FLAG_PID_LONG_FORM);
    // SHA1 HMAC and a long packet id (id and time), no cipher, no IV.
    EXPECT_EQ(opt().frame.extra_frame, 20 + 8);
    unlink(ta.c_str());
}

TEST_F(TlsInit, CfbCipherUsesLongPacketIds)
{
    c->options.ciphername = "AES-128-CFB";
    c->options.ciphername_defined = true;
    do_init_crypto(c, CRYPTO_INIT_TLS_MULTI);
    ASSERT_NE(c->c2.tls_multi, nullptr);
    // With a CFB cipher the long form is forced on, where the CBC case above leaves this mask at
    // 0.
    EXPECT_EQ(opt().crypto_flags_or, CRYPTO_FLAG_PID_LONG_FORM);
}

TEST_F(TlsInit, KeptContextIsReusedWithoutLoadingAgain)
{
    do_init_crypto(c, CRYPTO_INIT_TLS_MULTI);
    SSL_CTX *kept = c->c1.ks.ssl_ctx;
    ASSERT_NE(kept, nullptr);
    // Drops the TLS state only; c1.ks keeps its SSL context, which is what the second set-up has
    // to find.
    do_close_tls(c);
    // As --persist-key leaves it on a SIGUSR1 restart; a missing key file
    // shows that nothing is read again.
    c->options.priv_key_file = "/nonexistent/key.pem";
    // Opened after the first set-up, so the message can only come from the second.
    CaptureLog log(4);
    do_init_crypto(c, CRYPTO_INIT_TLS_MULTI);
    EXPECT_TRUE(log.has("Re-using SSL/TLS context"));
    EXPECT_EQ(c->c1.ks.ssl_ctx, kept);
    ASSERT_NE(c->c2.tls_multi, nullptr);
    EXPECT_EQ(opt().ssl_ctx, kept);
    EXPECT_EQ(sig.signal_received, 0);
}

TEST_F(TlsInit, ServerTopMakesOnlyTheStandaloneCheck)
{
    std::string s_cert = pki("server-chain.crt"), s_key = pki("server.key"), dh = pki("dh.pem");
    const std::string ta = tls_auth_key();
    c->options.tls_client = false;
    c->options.tls_server = true;
    c->options.cert_file = s_cert.c_str();
    c->options.priv_key_file = s_key.c_str();
    c->options.dh_file = dh.c_str();
    c->options.tls_auth_file = ta.c_str();
    do_init_crypto(c, CRYPTO_INIT_TLS_AUTH_STANDALONE);
    EXPECT_EQ(c->c2.tls_multi, nullptr);
    ASSERT_NE(c->c2.tls_auth_standalone, nullptr);
    EXPECT_TRUE(key_ctx_bi_defined(&c->c2.tls_auth_standalone->tls_auth_key));
    // The data-channel frame needs its final sizes first, because the stand-alone frame is
    // expected to end up with the same link_mtu.
    frame_finalize(&c->c2.frame, false, 0, true, 1500);
    CaptureLog log(4);
    do_init_finalize_tls_frame(c);
    EXPECT_TRUE(log.has("TLS-Auth MTU parms"));
    EXPECT_EQ(c->c2.tls_auth_standalone->frame.link_mtu, c->c2.frame.link_mtu);
    unlink(ta.c_str());
}

TEST_F(TlsInit, RefusedKeyPasswordRestartsWithAuthRetry)
{
    std::string enc = pki("client-enc.key");
    c->options.priv_key_file = enc.c_str();
    strcpy(passbuf.password, "not-it");
    // Marks the wrong password as already entered, so the key is tried with it instead of someone
    // being asked.
    passbuf.defined = true;
    ASSERT_TRUE(auth_retry_set(LOGF_WARN, "nointeract"));
    do_init_crypto(c, CRYPTO_INIT_TLS_MULTI);
    EXPECT_EQ(sig.signal_received, SIGUSR1);
    ASSERT_NE(sig.signal_text, nullptr);
    EXPECT_STREQ(sig.signal_text, "private-key-password-failure");
    // The failed set-up leaves neither a TLS state nor an SSL context, so the restart cannot
    // mistake a half-loaded one for a kept context.
    EXPECT_EQ(c->c2.tls_multi, nullptr);
    EXPECT_EQ(c->c1.ks.ssl_ctx, nullptr);
}

TEST_F(TlsInit, RefusedKeyPasswordWithInteractForgetsIt)
{
    std::string enc = pki("client-enc.key");
    c->options.priv_key_file = enc.c_str();
    strcpy(passbuf.password, "not-it");
    passbuf.defined = true;
    // Same failure and same signal as with nointeract; the difference tested here is that the
    // stored password is wiped.
    ASSERT_TRUE(auth_retry_set(LOGF_WARN, "interact"));
    do_init_crypto(c, CRYPTO_INIT_TLS_MULTI);
    EXPECT_EQ(sig.signal_received, SIGUSR1);
    EXPECT_STREQ(sig.signal_text, "private-key-password-failure");
    // Asked again at the restart.
    EXPECT_STREQ(passbuf.password, "");
}

using TlsInitDeathTest = TlsInit;

TEST_F(TlsInitDeathTest, RefusedKeyPasswordWithoutAuthRetryIsFatal)
{
    std::string enc = pki("client-enc.key");
    c->options.priv_key_file = enc.c_str();
    strcpy(passbuf.password, "not-it");
    passbuf.defined = true;
    // The statement runs in a child process, so the exit leaves this fixture intact. The comma
    // operator calls fatal_to_stderr first, since EXPECT_EXIT matches its pattern against the
    // child's standard error.
    EXPECT_EXIT((fatal_to_stderr(), do_init_crypto(c, CRYPTO_INIT_TLS_MULTI)), ::testing::ExitedWithCode(1),
                "Error: private key password verification failed");
}
