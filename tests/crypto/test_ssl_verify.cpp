// Peer certificate verification over real handshakes: the exported
// environment, name filtering, the optional checks, the verify script and CRLs.
#include "ssl_test_util.h"

#include "crypto_test_util.h"

#include "core/list.h"
#include "tests/core/fd_table.h"

#include <filesystem>
#include <functional>

namespace {

using namespace ssl_test;
using crypto_test::LogCapture;
using crypto_test::TempDir;

// The options keep raw pointers taken with c_str(), so the path strings live in the fixture and
// must outlive every init_ssl call that reads them. Each test starts from a server and a client
// that trust the same root; a test then changes options or the tls_options of one end before the
// handshake.
struct SslVerifyTest : ::testing::Test {
    Options server, client;
    std::string s_ca = pki("root.crt"), s_cert = pki("server-chain.crt"), s_key = pki("server.key"),
                s_dh = pki("dh.pem");
    std::string c_cert = pki("client.crt"), c_key = pki("client.key");
    // script_security is a global that several tests raise or lower. The value found at
    // construction is put back by the destructor, so one test's level does not leak into the next.
    int saved_security = script_security;
    SslVerifyTest()
    {
        ssl_lib_once();
        server.o.tls_server = 1;
        server.o.ca_file = s_ca.c_str();
        server.o.cert_file = s_cert.c_str();
        server.o.priv_key_file = s_key.c_str();
        server.o.dh_file = s_dh.c_str();
        client.o.ca_file = s_ca.c_str();
        use_client("client");
    }
    ~SslVerifyTest() override { script_security = saved_security; }
    // Assigning to the strings may move their storage, which would leave the old option pointers
    // dangling, so both pointers are taken again here. Call it before init_ssl(&client.o), since a
    // Peer already built is not affected.
    void use_client(const std::string &name)
    {
        c_cert = pki(name + ".crt");
        c_key = pki(name + ".key");
        client.o.cert_file = c_cert.c_str();
        client.o.priv_key_file = c_key.c_str();
    }
};

// The client is the verifying end here. It is given only root.crt as its CA file, so the
// intermediate at depth 1 has to come from the server; depth 0 is the server's own certificate and
// depth 2 the root.
TEST_F(SslVerifyTest, ChainOfDepthTwoExportsEveryLevel)
{
    Peer s(init_ssl(&server.o), true);
    Peer c(init_ssl(&client.o), false);
    ASSERT_TRUE(handshake(c, s).client_ok);
    EXPECT_EQ(c.env("X509_0_CN"), "server.example.net");
    EXPECT_EQ(c.env("X509_0_O"), "Corvane Test");  // entry values keep their spaces
    EXPECT_EQ(c.env("X509_0_C"), "US");
    EXPECT_EQ(c.env("X509_1_CN"), "Test Intermediate CA");
    EXPECT_EQ(c.env("X509_2_CN"), "Test Root CA");
    // The one-line subject is filtered while the X509_ entries are not: the same organisation
    // reads Corvane_Test here and "Corvane Test" in X509_0_O.
    EXPECT_EQ(c.env("tls_id_0"), "/C=US/O=Corvane_Test/CN=server.example.net");
    EXPECT_EQ(c.env("tls_id_2"), "/C=US/O=Corvane_Test/CN=Test_Root_CA");
    EXPECT_EQ(c.env("tls_digest_0"), trim(read_file(pki("server.sha1"))));
    EXPECT_EQ(c.env("tls_digest_1"), trim(read_file(pki("inter.sha1"))));
    EXPECT_EQ(c.env("tls_digest_2"), trim(read_file(pki("root.sha1"))));
    EXPECT_EQ(c.env("tls_serial_0"), "1234ABCD");
    EXPECT_EQ(c.env("tls_serial_1"), "02");
    EXPECT_EQ(c.env("untrusted_ip"), "127.0.0.1");
    EXPECT_EQ(c.env("untrusted_port"), "1194");
    EXPECT_STREQ(c.session.common_name, "server.example.net");  // from depth 0 only
    ASSERT_NE(c.session.cert_hash_set, nullptr);
    // Three certificates fill slots 0 to 2, one per depth, and the slot after the last one must
    // stay null.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(c.session.cert_hash_set->ch[i], nullptr) << i;
    EXPECT_EQ(c.session.cert_hash_set->ch[3], nullptr);
    struct gc_arena gc = gc_new();
    // A SHA-1 digest is 20 bytes. Printed with a colon between bytes, the hash stored in the
    // session must equal the text already expected of tls_digest_0, so both come from the same
    // certificate.
    EXPECT_EQ(format_hex_ex(c.session.cert_hash_set->ch[0]->sha1_hash, 20, 0, 1, ":", &gc),
              trim(read_file(pki("server.sha1"))));
    gc_free(&gc);
    // Zero is the hash of an empty name, as SetCommonNameKeepsACopyAndItsHash shows, so a nonzero
    // value means that a real name was hashed.
    EXPECT_NE(c.session.common_name_hashval, 0u);
}

// The flags are applied to the server, and the other fields are what it must then report. The ou
// value is the same in both rows because the X509_ variables are not remapped with or without the
// flag.
struct NameCase {
    unsigned int ssl_flags;
    const char *tls_id;
    const char *common_name;
    const char *ou;
};

TEST_F(SslVerifyTest, SpacesInNamesAreRemappedUnlessAskedNotTo)
{
    const NameCase cases[] = {
        {0, "/C=US/O=Corvane_Test/OU=Road_Warriors/CN=client_one", "client_one", "Road Warriors"},
        {TLSF_NO_NAME_REMAPPING, "/C=US/O=Corvane Test/OU=Road Warriors/CN=client one", "client one",
         "Road Warriors"},
    };
    for (const auto &nc : cases) {
        SCOPED_TRACE(nc.tls_id);
        Peer s(init_ssl(&server.o), true);
        // The flag goes into this Peer's own options after init_ssl, so the shared server.o stays
        // unchanged for the next row. It has to be set before the handshake, which is when names
        // are filtered.
        s.opt.ssl_flags = nc.ssl_flags;
        Peer c(init_ssl(&client.o), false);
        ASSERT_TRUE(handshake(c, s).server_ok);
        EXPECT_EQ(s.env("tls_id_0"), nc.tls_id);
        EXPECT_STREQ(s.session.common_name, nc.common_name);
        EXPECT_EQ(s.env("X509_0_OU"), nc.ou);
    }
}

// One check configured on the end that verifies, against the peer's certificate.
struct CheckCase {
    const char *name;
    // This also selects whose result is judged: server_ok and the server's session when true,
    // client_ok and the client's session when false.
    bool server_checks;        // the server checks the client, else the client checks the server
    const char *client_cert;   // the client's certificate and key
    // Runs on the verifying end's options once its Peer exists and before the handshake starts. A
    // row with an empty function relies on the checks that are made without any option.
    std::function<void(struct tls_options *)> set;
    bool accepted;
    // Matched as part of the captured log, so a row may give only the start of a line, as "VERIFY
    // KU OK" does.
    std::string log;           // a line that must appear
};

// Each row pairs one option with a certificate and expects both a verdict and a log line. The line
// matters for refusals: without it, a handshake that failed for an unrelated reason would look
// like a pass.
TEST_F(SslVerifyTest, OptionalChecksAcceptOrRejectThePeer)
{
    // These are static so that the lambdas in the table, which capture nothing, can still name
    // root_crl and other_crl.
    static const std::string root_crl = pki("root.crl"), other_crl = pki("other.crl");
    const std::string srv = "/C=US/O=Corvane_Test/CN=server.example.net";
    const CheckCase cases[] = {
        {"tls-remote prefix of the common name", false, "client",
         [](struct tls_options *o) { o->verify_x509name = "server.example"; }, true,
         "VERIFY X509NAME OK: " + srv},
        {"tls-remote equal to the whole subject", false, "client",
         [](struct tls_options *o) { o->verify_x509name = "/C=US/O=Corvane_Test/CN=server.example.net"; }, true,
         "VERIFY X509NAME OK: " + srv},
        {"tls-remote suffix of the common name", false, "client",
         [](struct tls_options *o) { o->verify_x509name = "example.net"; }, false,
         "VERIFY X509NAME ERROR: " + srv + ", must be example.net"},
        {"tls-remote as filtered: spaces become underscores", true, "client",
         [](struct tls_options *o) { o->verify_x509name = "client_one"; }, true, "VERIFY X509NAME OK: "},
        {"ns-cert-type server on a server certificate", false, "client",
         [](struct tls_options *o) { o->ns_cert_type = NS_CERT_CHECK_SERVER; }, true, "VERIFY OK: nsCertType=SERVER"},
        {"ns-cert-type client on a server certificate", false, "client",
         [](struct tls_options *o) { o->ns_cert_type = NS_CERT_CHECK_CLIENT; }, false,
         "VERIFY nsCertType ERROR: " + srv + ", require nsCertType=CLIENT"},
        {"ns-cert-type on a certificate without the extension", true, "plain",
         [](struct tls_options *o) { o->ns_cert_type = NS_CERT_CHECK_SERVER; }, false,
         "VERIFY nsCertType ERROR: /C=US/O=Corvane_Test/CN=plain-client, require nsCertType=SERVER"},
        {"key usage exactly digital signature and key encipherment", false, "client",
         [](struct tls_options *o) {
             // The array lists accepted values and one match is enough. The certificate's 0xa0 is
             // 0x80 for digital signature plus 0x20 for key encipherment, so the second entry
             // matches. Values are compared whole, not bit by bit: the next row offers 0x80 alone
             // and is refused although the certificate has that bit.
             o->remote_cert_ku[0] = 0x88;
             o->remote_cert_ku[1] = 0xa0;
         },
         true, "VERIFY KU OK"},
        {"key usage digital signature only, certificate has more", false, "client",
         [](struct tls_options *o) { o->remote_cert_ku[0] = 0x80; }, false, "VERIFY KU ERROR"},
        {"key usage of a certificate with digital signature only", true, "client",
         [](struct tls_options *o) { o->remote_cert_ku[0] = 0x80; }, true,
         "++ Certificate has key usage  0080, expects 0080"},
        {"key usage without the extension", true, "plain", [](struct tls_options *o) { o->remote_cert_ku[0] = 0x80; },
         false, "Certificate does not have key usage extension"},
        {"extended key usage by name", false, "client",
         [](struct tls_options *o) { o->remote_cert_eku = "TLS Web Server Authentication"; }, true, "VERIFY EKU OK"},
        {"extended key usage by dotted OID", false, "client",
         [](struct tls_options *o) { o->remote_cert_eku = "1.3.6.1.5.5.7.3.1"; }, true,
         "++ Certificate has EKU (oid) 1.3.6.1.5.5.7.3.1, expects 1.3.6.1.5.5.7.3.1"},
        {"extended key usage that the certificate lacks", false, "client",
         [](struct tls_options *o) { o->remote_cert_eku = "TLS Web Client Authentication"; }, false,
         "VERIFY EKU ERROR"},
        {"CRL lists the peer", true, "revoked", [](struct tls_options *o) { o->crl_file = root_crl.c_str(); }, false,
         "CRL CHECK FAILED: /C=US/O=Corvane_Test/CN=revoked-client is REVOKED"},
        {"CRL does not list the peer", true, "client", [](struct tls_options *o) { o->crl_file = root_crl.c_str(); },
         true, "CRL CHECK OK: /C=US/O=Corvane_Test/OU=Road_Warriors/CN=client_one"},
        {"CRL of another issuer does not apply", true, "client",
         [](struct tls_options *o) { o->crl_file = other_crl.c_str(); }, true,
         "CRL: CRL " + other_crl + " is from a different issuer than the issuer of certificate "
                                   "/C=US/O=Corvane_Test/OU=Road_Warriors/CN=client_one"},
        {"common name of 64 characters", true, "long", [](struct tls_options *) {}, false,
         "VERIFY ERROR: could not extract CN from X509 subject string ('/C=US/O=Corvane_Test/CN=" +
             std::string(64, 'a') + "') -- note that the username length is limited to 64 characters"},
        {"serial too long to print", true, "bigserial", [](struct tls_options *) {}, true,
         "CALLBACK: Error reading/writing BIO (for tls_serial_0)"},
    };
    for (const auto &cc : cases) {
        SCOPED_TRACE(cc.name);
        // Must come before init_ssl(&client.o) below, which is where the certificate and key paths
        // are used.
        use_client(cc.client_cert);
        // A new capture for each row keeps a line logged by an earlier row from satisfying this
        // one.
        LogCapture log(3);
        Peer s(init_ssl(&server.o), true);
        Peer c(init_ssl(&client.o), false);
        cc.set(cc.server_checks ? &s.opt : &c.opt);
        const HandshakeResult r = handshake(c, s);
        Peer &checker = cc.server_checks ? s : c;
        EXPECT_EQ(cc.server_checks ? r.server_ok : r.client_ok, cc.accepted) << log.all();
        // The session's own flag has to agree with the handshake result, for refusals as well as
        // for accepted peers.
        EXPECT_EQ(checker.session.verified, cc.accepted);
        EXPECT_TRUE(log.contains(cc.log)) << log.all();
    }
}

// An unprintable serial does not refuse the peer: the handshake goes through and only the variable
// for that depth is left without a value. Client certificates here are issued directly by the
// root, which is why depth 1 is the root.
TEST_F(SslVerifyTest, SerialTooLongLeavesAnEmptyVariable)
{
    use_client("bigserial");
    Peer s(init_ssl(&server.o), true);
    Peer c(init_ssl(&client.o), false);
    ASSERT_TRUE(handshake(c, s).server_ok);
    EXPECT_EQ(s.env("tls_serial_0"), "");
    EXPECT_NE(s.env("tls_serial_1"), "");  // the root's 20-byte serial fits
}

TEST_F(SslVerifyTest, VerifyScriptSeesEachDepthAndTheExportedCertificate)
{
    script_security = SCRIPT_SEC_SCRIPTS;
    TempDir dir;
    const std::string out = dir.file("calls");
    const std::string export_dir = dir.file("export");
    std::filesystem::create_directory(export_dir);
    const std::string script = dir.file("verify.sh");
    {
        // The inner block closes the stream before the script is run. Otherwise its text might
        // still sit in the buffer, and Linux refuses to execute a file that is open for writing.
        std::ofstream f(script);
        // The script records its argument count, first two arguments and script_type, then copies
        // the exported certificate, because the original is gone once the call returns. It fails
        // only at depth 0, and only when VERIFY_FAIL is set and not empty.
        f << "#!/bin/sh\n"
          << "echo \"$# $1 $2 $script_type\" >> '" << out << "'\n"
          << "cp \"$peer_cert\" '" << dir.file("copy_") << "'\"$2\".pem\n"
          << "[ \"$2\" = 0 ] && [ -n \"$VERIFY_FAIL\" ] && exit 1\n"
          << "exit 0\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The configured word comes first and the depth and subject are appended, so $1 is "extra", $2
    // the depth, $3 the subject and $# is 3.
    const std::string cmd = script + " extra";

    LogCapture log(3);
    Peer s(init_ssl(&server.o), true);
    Peer c(init_ssl(&client.o), false);
    c.opt.verify_command = cmd.c_str();
    c.opt.verify_export_cert = export_dir.c_str();
    ASSERT_TRUE(handshake(c, s).client_ok) << log.all();
    // The exact text also fixes the order: OpenSSL verifies from the root down, so depth 2 is
    // reported first and the peer's own certificate last, with one call per depth.
    EXPECT_EQ(read_file(out), "3 extra 2 tls-verify\n"
                              "3 extra 1 tls-verify\n"
                              "3 extra 0 tls-verify\n");
    // The depth and subject follow the configured words.
    EXPECT_TRUE(log.contains("VERIFY SCRIPT OK: depth=0, /C=US/O=Corvane_Test/CN=server.example.net"));
    // Compared byte for byte, so the file handed to the script must hold the certificate of that
    // depth and nothing else.
    EXPECT_EQ(read_file(dir.file("copy_0.pem")), read_file(pki("server.crt")));
    EXPECT_EQ(read_file(dir.file("copy_1.pem")), read_file(pki("inter.crt")));
    EXPECT_TRUE(std::filesystem::is_empty(export_dir));  // every exported file is gone

    // A script that fails at depth 0 fails the handshake; its file is removed too.
    env_set_add(c.es, "VERIFY_FAIL=1");
    log.clear();
    Peer s2(init_ssl(&server.o), true);
    Peer c2(init_ssl(&client.o), false);
    c2.opt.es = c.es;
    c2.opt.verify_command = cmd.c_str();
    c2.opt.verify_export_cert = export_dir.c_str();
    // Depths 2 and 1 still pass, so the refusal arrives after two successful exports. The
    // directory check below therefore covers files from passing calls as well as from the failing
    // one.
    EXPECT_FALSE(handshake(c2, s2).client_ok);
    EXPECT_TRUE(log.contains("VERIFY SCRIPT ERROR: depth=0, /C=US/O=Corvane_Test/CN=server.example.net"))
        << log.all();
    EXPECT_TRUE(std::filesystem::is_empty(export_dir));
}

TEST_F(SslVerifyTest, VerifyScriptNeedsScriptSecurity)
{
    // The command would succeed if it were run, so the refusal can come only from the script
    // security level. A script that may not run counts as a failed check, not as a skipped one.
    script_security = SCRIPT_SEC_BUILTIN;
    Peer s(init_ssl(&server.o), true);
    Peer c(init_ssl(&client.o), false);
    c.opt.verify_command = "/bin/true";
    EXPECT_FALSE(handshake(c, s).client_ok);
}

// Verification writes the variables for the depths it meets, here 0 to 2, and does not clear
// deeper ones. The mere presence of tls_id_N thus does not show that the current chain reaches
// depth N.
TEST_F(SslVerifyTest, LaterShorterChainLeavesDeeperVariables)
{
    Peer c(init_ssl(&client.o), false);
    env_set_add(c.es, "tls_id_5=/CN=left-over");
    Peer s(init_ssl(&server.o), true);
    ASSERT_TRUE(handshake(c, s).client_ok);
    EXPECT_EQ(c.env("tls_id_5"), "/CN=left-over");
}

TEST_F(SslVerifyTest, CaPathDirectoryEnforcesItsCrls)
{
    TempDir capath;
    std::filesystem::copy_file(pki("root.crt"), capath.file("root.pem"));
    std::filesystem::copy_file(pki("root.crl"), capath.file("root.crl.pem"));
    // OpenSSL looks up certificates and CRLs in such a directory by names built from a hash, and
    // rehash creates those links. Without this step neither copied file would be found. The test
    // needs the openssl command on the path.
    const std::string cmd = "openssl rehash '" + capath.file("") + "' 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // file("") ends in a slash, which is cut off so that the path matches the logged warning. The
    // string is a local because ca_path keeps only a pointer to it for the whole loop.
    const std::string dir = capath.file("").substr(0, capath.file("").size() - 1);
    server.o.ca_path = dir.c_str();
    struct {
        const char *client;
        bool accepted;
        // Revocation is found here by OpenSSL's own chain check, so the text is its "certificate
        // revoked" error and not the "CRL CHECK FAILED" line that the crl_file option gives.
        const char *log;
    } cases[] = {
        {"client", true, "VERIFY OK: depth=0, /C=US/O=Corvane_Test/OU=Road_Warriors/CN=client_one"},
        {"revoked", false, "VERIFY ERROR: depth=0, error=certificate revoked: /C=US/O=Corvane_Test/CN=revoked-client"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.client);
        use_client(c.client);
        // The capture has to exist before the server Peer, as the capath warning is logged while
        // init_ssl runs.
        LogCapture log(3);
        Peer s(init_ssl(&server.o), true);
        EXPECT_TRUE(log.contains("WARNING: experimental option --capath " + dir));
        Peer cl(init_ssl(&client.o), false);
        EXPECT_EQ(handshake(cl, s).server_ok, c.accepted);
        EXPECT_TRUE(log.contains(c.log)) << log.all();
    }
}

using SslVerifyDeathTest = SslVerifyTest;

// The CRL is read during the handshake, not by init_ssl, so the child process has to go through a
// handshake to reach the fatal error. One row names a file that does not exist, the other a
// readable file that holds a certificate; each has its own message.
TEST_F(SslVerifyDeathTest, UnreadableCrlIsFatal)
{
    static const std::string missing = pki("no-such.crl"), notcrl = pki("root.crt");
    struct {
        const char *file;
        std::string message;
    } cases[] = {
        {missing.c_str(), "CRL: cannot read: " + missing},
        {notcrl.c_str(), "CRL: cannot read CRL from file " + notcrl},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        // The death test matches the child's stderr, hence errors_to_stderr() first. The exit(0)
        // at the end makes a handshake that merely returns fail the test, because status 1 is
        // expected.
        EXPECT_EXIT(
            {
                errors_to_stderr();
                Peer s(init_ssl(&server.o), true);
                Peer cl(init_ssl(&client.o), false);
                s.opt.crl_file = c.file;
                handshake(cl, s);
                exit(0);
            },
            ::testing::ExitedWithCode(1), rx(c.message));
    }
}

// With no descriptor left a check that needs a file cannot tell that the
// peer passes: the handshake is refused with a message and the process goes
// on; with a descriptor free again the same peer passes.
TEST_F(SslVerifyTest, FullDescriptorTableRefusesTheHandshakeOnly)
{
    // Scripts are allowed so that the verify command itself would pass; the refusal in the second
    // row then comes from the export that could not be written.
    script_security = SCRIPT_SEC_SCRIPTS;
    TempDir dir;
    const std::string crl = pki("root.crl"), export_dir = dir.file("export");
    std::filesystem::create_directory(export_dir);
    // Both expected lines name the root, at depth 1, because verification starts there: the first
    // check that needs a file already fails and the client's own certificate is not reached.
    const struct {
        const char *name;
        std::function<void(struct tls_options *)> set;
        std::string line;
    } cases[] = {
        {"CRL re-read", [&](struct tls_options *o) { o->crl_file = crl.c_str(); },
         "CRL: cannot read: " + crl + ", refusing /C=US/O=Corvane_Test/CN=Test_Root_CA: Too many open files "
                                      "(errno=24)"},
        {"certificate export for the verify script",
         [&](struct tls_options *o) {
             o->verify_command = "/bin/true";
             o->verify_export_cert = export_dir.c_str();
         },
         "VERIFY SCRIPT ERROR: depth=1, /C=US/O=Corvane_Test/CN=Test_Root_CA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(3);
        {
            // Both Peers are built before the table is filled, since init_ssl has to open
            // certificate and key files. Leaving the block frees the descriptors again, which the
            // directory check and the second handshake below depend on.
            Peer s(init_ssl(&server.o), true);
            Peer cl(init_ssl(&client.o), false);
            c.set(&s.opt);
            fd_test::FullDescriptorTable full;
            ASSERT_TRUE(full.ok());
            EXPECT_FALSE(handshake(cl, s).server_ok);
        }
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_TRUE(std::filesystem::is_empty(export_dir));
        // New Peers with the same option and the same client certificate: success here shows that
        // the refusal came from the full table and left no lasting state behind.
        Peer s(init_ssl(&server.o), true);
        Peer cl(init_ssl(&client.o), false);
        c.set(&s.opt);
        EXPECT_TRUE(handshake(cl, s).server_ok) << log.all();
    }
}

struct ExtractCase {
    const char *field;
    // The buffer size passed in, which includes the terminating NUL. "second" has six characters,
    // so 7 is just enough, while 6 yields "secon" and a false result.
    int size;
    bool ok;
    const char *out;
};

// The two CN entries are separated by an O entry, so finding "second" requires searching on past
// an entry of another type.
TEST_F(SslVerifyTest, ExtractFieldTakesTheLastEntryAndReportsTruncation)
{
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char *)"first", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char *)"org", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char *)"second", -1, -1, 0);
    const ExtractCase cases[] = {
        {"CN", 64, true, "second"}, {"CN", 7, true, "second"}, {"CN", 6, false, "secon"},
        {"OU", 64, false, ""},      {"NOSUCHFIELD", 64, false, ""},
    };
    for (const auto &ec : cases) {
        SCOPED_TRACE(std::string(ec.field) + " " + std::to_string(ec.size));
        // The junk shows that a failed lookup empties the buffer instead of leaving old text. This
        // holds both for a known field the name lacks, OU, and for a field name that OpenSSL does
        // not know.
        char out[64] = "junk";
        EXPECT_EQ(extract_x509_field_ssl(n, ec.field, out, ec.size), ec.ok);
        EXPECT_STREQ(out, ec.out);
    }
    struct env_set *es = env_set_create(nullptr);
    // The depth argument becomes the number in the variable name, so 3 gives X509_3_CN.
    setenv_x509(es, 3, n);
    EXPECT_EQ(env_get(es, "X509_3_CN"), "second");  // a later entry replaces an earlier one
    EXPECT_EQ(env_get(es, "X509_3_O"), "org");
    env_set_destroy(es);
    X509_NAME_free(n);
}

TEST_F(SslVerifyTest, EmbeddedNulInACommonNameIsNotCutShort)
{
    X509_NAME *n = X509_NAME_new();
    const unsigned char cn[] = {'g', 'o', 'o', 'd', 0, 'e', 'v', 'i', 'l'};
    // The length is given explicitly as 9 bytes; the -1 used in the other tests would measure with
    // strlen and stop after "good". A value whose C string is shorter than its real length must be
    // refused, not returned as "good".
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, cn, sizeof(cn), -1, 0);
    char out[64];
    // The buffer is not initialised, so the empty string expected next has to be written by the
    // failing call.
    EXPECT_FALSE(extract_x509_field_ssl(n, "CN", out, sizeof(out)));
    EXPECT_STREQ(out, "");
    X509_NAME_free(n);
}

// Replacement is one character for one, in place, so the inputs are writable arrays and CR LF
// becomes two underscores. The common name class also replaces = and :, which the subject class
// keeps. With TLSF_NO_NAME_REMAPPING the space and comma survive, but the control characters are
// still replaced.
TEST(SslNames, StringModSslnameAndNsCertTypeNames)
{
    char a[] = "a b,c\r\nd@e=f:g/h";
    string_mod_sslname(a, X509_NAME_CHAR_CLASS, 0);
    EXPECT_STREQ(a, "a_b_c__d@e=f:g/h");
    char b[] = "a b,c\r\nd@e=f:g/h";
    string_mod_sslname(b, COMMON_NAME_CHAR_CLASS, 0);
    EXPECT_STREQ(b, "a_b_c__d@e_f_g/h");
    char c[] = "a b,c\r\nd";
    string_mod_sslname(c, COMMON_NAME_CHAR_CLASS, TLSF_NO_NAME_REMAPPING);
    EXPECT_STREQ(c, "a b,c__d");
    EXPECT_STREQ(print_nsCertType(0x40), "SERVER");
    EXPECT_STREQ(print_nsCertType(0x80), "CLIENT");
    // 0xC0 has both the 0x40 and the 0x80 bit set; only an exact single value has a name.
    EXPECT_STREQ(print_nsCertType(0xC0), "?");
}

TEST(SslNames, SetCommonNameKeepsACopyAndItsHash)
{
    struct tls_session s {};
    set_common_name(&s, "alice");
    EXPECT_STREQ(s.common_name, "alice");
    // The hash covers the terminating NUL, so "alice" is hashed over 5 + 1 = 6 bytes. An empty
    // name is a special case with hash 0, not the hash of a lone NUL.
    EXPECT_EQ(s.common_name_hashval, hash_func((const uint8_t *)"alice", 6, 0));
    set_common_name(&s, "");
    EXPECT_STREQ(s.common_name, "");
    EXPECT_EQ(s.common_name_hashval, 0u);
    // A null name removes the stored one, which differs from the empty string above: that is kept
    // as a real, empty copy.
    set_common_name(&s, nullptr);
    EXPECT_EQ(s.common_name, nullptr);
}

}  // namespace
