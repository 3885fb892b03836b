// The TLS context: PEM, PKCS#12 and inline material, key passwords, CA lists,
// DH parameters, the peer-certificate request, the listings and the summary.
#include "ssl_test_util.h"

#include "crypto_test_util.h"

#include <openssl/x509_vfy.h>

namespace {

using namespace ssl_test;
using crypto_test::LogCapture;

// Holds a working server and client configuration that each test alters before calling init_ssl.
// The option members point into the std::string members, so those strings must not be reassigned
// while a context is built from them. passbuf and x509_username_field lie outside the fixture and
// are shared between tests, so the constructor resets both and the destructor purges the password
// again.
struct SslContextTest : ::testing::Test {
    Options server, client;
    std::string s_ca = pki("root.crt"), s_cert = pki("server-chain.crt"), s_key = pki("server.key"),
                s_dh = pki("dh.pem");
    std::string c_cert = pki("client.crt"), c_key = pki("client.key");
    SslContextTest()
    {
        ssl_lib_once();
        purge_user_pass(&passbuf, true);
        x509_username_field = nullptr;
        server.o.tls_server = 1;
        server.o.ca_file = s_ca.c_str();
        server.o.cert_file = s_cert.c_str();
        server.o.priv_key_file = s_key.c_str();
        server.o.dh_file = s_dh.c_str();
        client.o.tls_client = 1;
        client.o.ca_file = s_ca.c_str();
        client.o.cert_file = c_cert.c_str();
        client.o.priv_key_file = c_key.c_str();
    }
    ~SslContextTest() override { purge_user_pass(&passbuf, true); }
};

TEST_F(SslContextTest, PemFilesGiveAVerifiedHandshakeBothWays)
{
    LogCapture log(3);
    Peer s(init_ssl(&server.o), true);
    // Looked for before the client is set up, so the message can only come from the server, which
    // is the side given a DH file.
    EXPECT_TRUE(log.contains("Diffie-Hellman initialized with 2048 bit key"));
    Peer c(init_ssl(&client.o), false);
    // The fixture left the field null, so CN is the default filled in during set-up.
    EXPECT_STREQ(x509_username_field, "CN");
    const HandshakeResult r = handshake(c, s);
    ASSERT_TRUE(r.client_ok) << log.all();
    ASSERT_TRUE(r.server_ok) << log.all();
    EXPECT_TRUE(c.session.verified);
    EXPECT_TRUE(s.session.verified);
    EXPECT_STREQ(c.session.common_name, "server.example.net");
    EXPECT_STREQ(s.session.common_name, "client_one");
    EXPECT_EQ(std::string(SSL_get_version(c.ssl)), "TLSv1.2");  // the top of the range
    // A server holds one connection per client, idle nearly always: idle
    // connections must not keep their record buffers.
    EXPECT_TRUE(SSL_get_mode(s.ssl) & SSL_MODE_RELEASE_BUFFERS);
    EXPECT_TRUE(SSL_get_mode(c.ssl) & SSL_MODE_RELEASE_BUFFERS);

    // Emptied so that the count below covers just the line print_details writes.
    log.clear();
    print_details(c.ssl, "Control Channel:");
    ASSERT_EQ(log.lines.size(), 1u);
    // rfind with position 0 can match only at the start, so it serves as a starts-with test.
    EXPECT_EQ(log.lines[0].rfind("Control Channel: TLSv1.2, cipher TLSv1.2 ", 0), 0u) << log.lines[0];
    EXPECT_NE(log.lines[0].find(", 2048 bit RSA"), std::string::npos) << log.lines[0];
    log.clear();
    print_details(s.ssl, "Control Channel:");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].find("bit RSA"), std::string::npos);  // an EC client key adds nothing
}

TEST_F(SslContextTest, ProtocolRangeStopsAtTls12AndTheSecurityLevelRefusesOlder)
{
    struct {
        int max_version;
        bool ok;
    } cases[] = {{TLS1_2_VERSION, true}, {TLS1_1_VERSION, false}, {TLS1_VERSION, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max_version);
        Peer s(init_ssl(&server.o), true);
        Peer cl(init_ssl(&client.o), false);
        // Caps the client alone, after init_ssl has set its own range; the server keeps its
        // settings, like a current server that meets an older client.
        SSL_CTX_set_max_proto_version(cl.ctx, c.max_version);
        EXPECT_EQ(handshake(cl, s).server_ok, c.ok);
    }
    SSL_CTX *ctx = init_ssl(&client.o);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);  // no TLS 1.3
    // The range still admits TLS 1.0, so the refusals of TLS 1.0 and 1.1 above come from the
    // security level and not from the minimum version.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_VERSION);
    SSL_CTX_free(ctx);
}

TEST_F(SslContextTest, CertificateChainFileSendsTheIntermediate)
{
    Peer s(init_ssl(&server.o), true);
    Peer c(init_ssl(&client.o), false);
    // The client trusts the root alone, so the chain can be completed only if the server sends the
    // intermediate out of server-chain.crt.
    ASSERT_TRUE(handshake(c, s).client_ok);
    EXPECT_EQ(c.session.verify_maxlevel, 2);  // server, intermediate, root
    EXPECT_EQ(c.env("X509_1_CN"), "Test Intermediate CA");
}

TEST_F(SslContextTest, ClientWithoutCertificateIsRefusedUnlessNotRequired)
{
    client.o.cert_file = nullptr;
    client.o.priv_key_file = nullptr;
    {
        Peer s(init_ssl(&server.o), true);
        Peer c(init_ssl(&client.o), false);
        EXPECT_FALSE(handshake(c, s).server_ok);
    }
    LogCapture log(3);
    server.o.ssl_flags = TLSF_CLIENT_CERT_NOT_REQUIRED;
    // The contexts in the block above may have set the field; without this reset the null check
    // below would see their value.
    x509_username_field = nullptr;
    Peer s(init_ssl(&server.o), true);
    EXPECT_TRUE(log.contains("WARNING: POTENTIALLY DANGEROUS OPTION --client-cert-not-required may accept "
                             "clients which do not present a certificate"));
    // Checked before the client context is built, since setting that up could fill the field in.
    EXPECT_EQ(x509_username_field, nullptr);
    Peer c(init_ssl(&client.o), false);
    const HandshakeResult r = handshake(c, s);
    EXPECT_TRUE(r.server_ok);
    EXPECT_TRUE(r.client_ok);
    EXPECT_EQ(s.session.common_name, nullptr);
}

TEST_F(SslContextTest, UnknownIssuerFailsTheLibraryVerdict)
{
    LogCapture log(3);
    std::string other = pki("other.crt");
    client.o.ca_file = other.c_str();
    Peer s(init_ssl(&server.o), true);
    Peer c(init_ssl(&client.o), false);
    EXPECT_FALSE(handshake(c, s).client_ok);
    EXPECT_FALSE(c.session.verified);
    // The server sends its own certificate and the intermediate. The root that issued the
    // intermediate is absent from other.crt, so the chain breaks at depth 1 and the message names
    // the intermediate, with the spaces of its name shown as underscores.
    EXPECT_TRUE(log.contains("VERIFY ERROR: depth=1, error=unable to get local issuer certificate: "
                             "/C=US/O=Corvane_Test/CN=Test_Intermediate_CA"))
        << log.all();
}

TEST_F(SslContextTest, Pkcs12WithoutPasswordLoadsWithoutAPromptAndBringsItsCa)
{
    std::string p12 = pki("client.p12");
    client.o.pkcs12_file = p12.c_str();
    client.o.cert_file = nullptr;
    client.o.priv_key_file = nullptr;
    client.o.ca_file = nullptr;  // the embedded root CA serves
    Peer c(init_ssl(&client.o), false);
    ASSERT_NE(c.ctx, nullptr);
    EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(c.ctx)), 1);
    Peer s(init_ssl(&server.o), true);
    const HandshakeResult r = handshake(c, s);
    EXPECT_TRUE(r.client_ok);
    EXPECT_TRUE(r.server_ok);
    EXPECT_STREQ(s.session.common_name, "client_one");
}

TEST_F(SslContextTest, Pkcs12EmbeddedCasAreIgnoredBesideACaFile)
{
    std::string p12 = pki("client.p12"), other = pki("other.crt");
    client.o.pkcs12_file = p12.c_str();
    // The same container completes a handshake in the test above with no CA file set, so the
    // refusal here is due to this setting alone.
    client.o.ca_file = other.c_str();
    Peer c(init_ssl(&client.o), false);
    ASSERT_NE(c.ctx, nullptr);
    Peer s(init_ssl(&server.o), true);
    EXPECT_FALSE(handshake(c, s).client_ok);  // the root CA in the file is not trusted
}

TEST_F(SslContextTest, Pkcs12WithPasswordUsesTheHeldPasswordOrFailsRecoverably)
{
    std::string p12 = pki("client-pw.p12");
    client.o.pkcs12_file = p12.c_str();
    strcpy(passbuf.password, "p12secret");  // as typed at the prompt
    // Marking the password as defined makes it count as already entered, so nothing is asked for;
    // nocache makes its first use wipe it.
    passbuf.defined = true;
    passbuf.nocache = true;
    SSL_CTX *ctx = init_ssl(&client.o);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(passbuf.password, "");  // forgotten after use without caching
    SSL_CTX_free(ctx);

    LogCapture log(3);
    strcpy(passbuf.password, "wrong");
    passbuf.defined = true;
    // A wrong password gives null and leaves the process running, so the caller can ask again.
    EXPECT_EQ(init_ssl(&client.o), nullptr);
    EXPECT_TRUE(log.contains("OpenSSL ERROR code: 113")) << log.all();
    // OpenSSL keeps errors in a per-thread queue, and an entry left here could be taken for the
    // failure of a later, unrelated call.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(SslContextTest, InlinePkcs12IsBase64OfTheFile)
{
    std::string b64 = read_file(pki("client.p12.b64"));
    client.o.pkcs12_file = "[[INLINE]]";
    // The tag in the file-name member selects this inline text, which is base64 because the
    // container is binary.
    client.o.pkcs12_file_inline = b64.c_str();
    client.o.ca_file = nullptr;
    Peer c(init_ssl(&client.o), false);
    ASSERT_NE(c.ctx, nullptr);
    Peer s(init_ssl(&server.o), true);
    EXPECT_TRUE(handshake(c, s).server_ok);
}

TEST_F(SslContextTest, EncryptedKeyTakesTheHeldPassword)
{
    std::string enc = pki("client-enc.key");
    client.o.priv_key_file = enc.c_str();
    strcpy(passbuf.password, "keysecret");
    passbuf.defined = true;
    Peer c(init_ssl(&client.o), false);
    ASSERT_NE(c.ctx, nullptr);
    Peer s(init_ssl(&server.o), true);
    EXPECT_TRUE(handshake(c, s).server_ok);
}

TEST_F(SslContextTest, WrongKeyPasswordReturnsNullWithoutExiting)
{
    // A key under a wrong pass phrase cannot be read at all, so it is a
    // pass-phrase failure even when the key would not match its certificate.
    const std::string enc = pki("client-enc.key");
    std::string enc_text = read_file(enc);
    const std::string other_enc = pki("plain-enc.key");
    const struct {
        const char *name;
        const char *key_file;
        char *key_inline;
    } cases[] = {
        {"file", enc.c_str(), nullptr},
        {"inline", "[[INLINE]]", enc_text.data()},
        {"another certificate's key", other_enc.c_str(), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(3);
        client.o.priv_key_file = c.key_file;
        client.o.priv_key_file_inline = c.key_inline;
        // Set afresh so that each case starts from the same held password, whatever the previous
        // attempt left in passbuf.
        strcpy(passbuf.password, "not-it");
        passbuf.defined = true;
        EXPECT_EQ(init_ssl(&client.o), nullptr);
        EXPECT_TRUE(log.contains(std::string("Cannot load private key file ") + c.key_file)) << log.all();
        EXPECT_FALSE(log.contains("does not match")) << log.all();
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

using SslContextDeathTest = SslContextTest;

TEST_F(SslContextDeathTest, KeyPassphraseFromAFileIsRefused)
{
    // The key pass phrase is sensitive: it may come from the console or the
    // management interface, never from a file.
    const std::string file = pki("keypass.txt");
    // The comma expression redirects errors to stderr first, because EXPECT_EXIT matches the
    // message against the child's stderr.
    EXPECT_EXIT((errors_to_stderr(), pem_password_setup(file.c_str())), ::testing::ExitedWithCode(1),
                rx("Sorry, 'Private Key' password cannot be read from a file"));
}

// A key that is not the certificate's own ends the process with the match
// check's message in every form the key comes in: it is no wrong pass phrase
// to be asked for again.
TEST_F(SslContextDeathTest, KeyOfAnotherCertificateIsFatalInEveryForm)
{
    // One way of supplying a key that does not belong to the certificate. set changes a copy of
    // the working client options; a null passphrase means that passbuf stays as the fixture left
    // it.
    struct Case {
        const char *name;
        std::function<void(struct options *)> set;
        const char *passphrase;
    };
    // Static, since the lambdas in the table capture nothing and can reach only static locals.
    static const std::string plain = pki("plain.key");
    static std::string plain_text = read_file(plain);
    static const std::string plain_enc = pki("plain-enc.key"), rsa = pki("server.key");
    static const std::string p12 = pki("mismatch.p12"), p12_b64 = read_file(pki("mismatch.p12.b64"));
    const Case cases[] = {
        {"PEM file", [](struct options *o) { o->priv_key_file = plain.c_str(); }, nullptr},
        {"inline PEM",
         [](struct options *o) {
             o->priv_key_file = "[[INLINE]]";
             o->priv_key_file_inline = plain_text.data();
         },
         nullptr},
        {"PEM file under its right pass phrase", [](struct options *o) { o->priv_key_file = plain_enc.c_str(); },
         "keysecret"},
        {"a key of another type", [](struct options *o) { o->priv_key_file = rsa.c_str(); }, nullptr},
        {"PKCS#12 file",
         [](struct options *o) {
             // The container brings both certificate and key, so the separate PEM members are
             // cleared.
             o->cert_file = o->priv_key_file = nullptr;
             o->pkcs12_file = p12.c_str();
         },
         nullptr},
        {"inline PKCS#12",
         [](struct options *o) {
             o->cert_file = o->priv_key_file = nullptr;
             o->pkcs12_file = "[[INLINE]]";
             o->pkcs12_file_inline = p12_b64.c_str();
         },
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct options o = client.o;  // a shallow copy: the case changes only its own members
        c.set(&o);
        // Each case runs in a child process, so the password it stores in passbuf does not carry
        // over to the next case.
        EXPECT_EXIT(
            {
                errors_to_stderr();
                if (c.passphrase) {
                    strcpy(passbuf.password, c.passphrase);
                    passbuf.defined = true;
                }
                init_ssl(&o);
            },
            ::testing::ExitedWithCode(1), rx("Private key does not match the certificate"));
    }
}

TEST_F(SslContextTest, PasswordCallbackCopiesTruncatesAndForgets)
{
    strcpy(passbuf.password, "abcdefgh");
    passbuf.defined = true;
    passbuf.nocache = true;
    // Room for four characters and the terminator: of the eight-character password abcd is copied
    // and 4 returned, the copied length and not the full one.
    char buf[5];
    EXPECT_EQ(pem_password_callback(buf, sizeof(buf), 0, nullptr), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_FALSE(passbuf.defined);
    // A null buffer yields length 0 even though the size argument claims ten bytes.
    EXPECT_EQ(pem_password_callback(nullptr, 10, 0, nullptr), 0);
}

TEST_F(SslContextTest, InlineCertificateKeyAndCa)
{
    std::string cert = read_file(c_cert), key = read_file(c_key), ca = read_file(s_ca);
    client.o.cert_file = "[[INLINE]]";
    client.o.cert_file_inline = cert.c_str();
    client.o.priv_key_file = (char *)"[[INLINE]]";
    client.o.priv_key_file_inline = key.data();
    client.o.ca_file = "[[INLINE]]";
    client.o.ca_file_inline = ca.c_str();
    Peer c(init_ssl(&client.o), false);
    ASSERT_NE(c.ctx, nullptr);
    Peer s(init_ssl(&server.o), true);
    const HandshakeResult r = handshake(c, s);
    EXPECT_TRUE(r.client_ok);
    EXPECT_TRUE(r.server_ok);
}

TEST_F(SslContextTest, InlineCaBlockKeepsEveryCertificateButListsEachNameOnce)
{
    std::string three = read_file(pki("three-cas.crt"));
    client.o.ca_file = "[[INLINE]]";
    client.o.ca_file_inline = three.c_str();
    SSL_CTX *ctx = init_ssl(&client.o);
    ASSERT_NE(ctx, nullptr);
    // Three certificates share two subject names. The store needs all three for chain building,
    // while the CA name list, which a server sends with its certificate request, gains nothing
    // from a repeat.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))), 3);
    EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(ctx)), 2);
    SSL_CTX_free(ctx);
}

TEST_F(SslContextDeathTest, SetUpFailuresAreFatalWithTheirMessages)
{
    struct Case {
        const char *name;
        std::function<void(struct options *)> set;
        std::string message;
    };
    static std::string nocert = "-----BEGIN NOTHING-----\n";
    static std::string missing = pki("missing.pem");
    // Each case breaks one setting of a server configuration that otherwise works, so the message
    // shows which set-up step gave up.
    const Case cases[] = {
        {"inline tag without text opens that file name", [](struct options *o) { o->dh_file = "[[INLINE]]"; },
         "Cannot open [[INLINE]] for DH parameters"},
        {"inline CA block without a certificate",
         [](struct options *o) {
             o->ca_file = "[[INLINE]]";
             o->ca_file_inline = nocert.c_str();
         },
         "Cannot load CA certificate file [[INLINE]] (SSL_load_client_CA_file)"},
        {"a CA file that is missing", [](struct options *o) { o->ca_file = missing.c_str(); },
         "Cannot load CA certificate file " + missing + " path [NULL] (SSL_CTX_load_verify_locations)"},
        {"a certificate file that is missing", [](struct options *o) { o->cert_file = missing.c_str(); },
         "Cannot load certificate file " + missing},
        {"a cipher list the library refuses", [](struct options *o) { o->cipher_list = "NO-SUCH-CIPHER"; },
         "Problem with cipher list: NO-SUCH-CIPHER"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct options o = server.o;  // a shallow copy: the case changes only its own members
        c.set(&o);
        EXPECT_EXIT((errors_to_stderr(), init_ssl(&o)), ::testing::ExitedWithCode(1), rx(c.message));
    }
}

TEST_F(SslContextTest, TempRsaKeyIsMadeOnceWhateverLengthIsAsked)
{
    LogCapture log(3);
    // The first request fixes the size at 512 bits and later ones get the same key back, even when
    // asking for 1024. The single log line is seen only if no earlier call in this process has
    // made the key.
    EVP_PKEY *k1 = tmp_rsa_cb(nullptr, 0, 512);
    EVP_PKEY *k2 = tmp_rsa_cb(nullptr, 0, 1024);
    ASSERT_NE(k1, nullptr);
    EXPECT_EQ(k1, k2);
    EXPECT_EQ(EVP_PKEY_get_bits(k1), 512);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Generating temp (512 bit) RSA key"});
}

TEST_F(SslContextTest, InfoCallbackLogsStatesAtVerbosityEight)
{
    Peer s(init_ssl(&server.o), true);
    Peer c(init_ssl(&client.o), false);
    LogCapture quiet(7);
    {
        Peer s7(init_ssl(&server.o), true);
        Peer c7(init_ssl(&client.o), false);
        handshake(c7, s7);
    }
    EXPECT_FALSE(quiet.contains("SSL state"));
    // s and c were set up before both captures, so the states appear because of the level in force
    // during this handshake.
    LogCapture log(8);
    handshake(c, s);
    EXPECT_TRUE(log.contains("SSL state (connect): ")) << log.all();
    EXPECT_TRUE(log.contains("SSL state (accept): "));
}

TEST_F(SslContextTest, AlertsAreLoggedWithTheirDirection)
{
    std::string other = pki("other.crt");
    client.o.ca_file = other.c_str();
    Peer s(init_ssl(&server.o), true);
    Peer c(init_ssl(&client.o), false);
    LogCapture log(8);
    // The client rejects the server's issuer and writes the alert, and the server reads it. Both
    // run in this process and share one log, so both directions appear in it.
    handshake(c, s);
    EXPECT_TRUE(log.contains("SSL alert (write): fatal: ")) << log.all();
    EXPECT_TRUE(log.contains("SSL alert (read): fatal: "));
}

TEST_F(SslContextTest, CipherListingAndHighestPreference)
{
    testing::internal::CaptureStdout();
    // The listing goes to standard output and not to the log, hence the different capture.
    show_available_tls_ciphers();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Available TLS Ciphers,\nlisted in order of preference:\n\n", 0), 0u);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
    EXPECT_EQ(out.find("TLS_AES_"), std::string::npos);  // no TLS 1.3 suites in this range
    char first[64];
    get_highest_preference_tls_cipher(first, sizeof(first));
    const std::string listed = out.substr(strlen("Available TLS Ciphers,\nlisted in order of preference:\n\n"));
    // The text up to the first newline after the header is the top entry, which has to agree with
    // get_highest_preference_tls_cipher.
    EXPECT_EQ(listed.substr(0, listed.find('\n')), first);
    // Four bytes hold three characters and the terminator, so a longer name must be cut short and
    // still end properly.
    char tiny[4];
    get_highest_preference_tls_cipher(tiny, sizeof(tiny));
    EXPECT_EQ(strlen(tiny), 3u);
}

TEST_F(SslContextTest, CredentialBookkeeping)
{
    ssl_put_auth_challenge("CRV1:R,E:Om01u7Fh4LrGBS7uh0SWmzwabUiGiW6l:Y3Ix:Please enter token PIN");
    ASSERT_NE(auth_challenge, nullptr);
    // A second challenge replaces the first one instead of being ignored or appended.
    ssl_put_auth_challenge("CRV1:R:abc:dXNlcg==:again");
    EXPECT_STREQ(auth_challenge, "CRV1:R:abc:dXNlcg==:again");
    strcpy(auth_user_pass.username, "u");
    auth_user_pass.defined = true;
    strcpy(passbuf.password, "p");
    passbuf.defined = true;
    // One call has to clear all three: the stored challenge, the user name and password, and the
    // key password.
    ssl_purge_auth();
    EXPECT_EQ(auth_challenge, nullptr);
    EXPECT_FALSE(auth_user_pass.defined);
    EXPECT_STREQ(auth_user_pass.username, "");
    EXPECT_STREQ(passbuf.password, "");
    ssl_set_auth_nocache();
    EXPECT_TRUE(passbuf.nocache);
    EXPECT_TRUE(auth_user_pass.nocache);
    // The flags belong to shared variables, and a set nocache would make later tests lose a
    // password after one use.
    passbuf.nocache = auth_user_pass.nocache = false;
}

}  // namespace
