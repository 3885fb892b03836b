// PKCS#11 token keys against a real SoftHSM token: the stand-alone listing, the
// management listing and the identity picked by a management client, a TLS
// handshake signed by the token, PIN handling and bad identities.
#include "core/error.h"
#include "crypto/pkcs11.h"
#include "manage/manage.h"
#include "ssl_test_util.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char *const PROVIDER = "/usr/lib/softhsm/libsofthsm2.so";
const char *const TOKEN_LABEL = "corvane-test";
// A PIN that appears nowhere else, so a leak in the log is easy to spot.
const char *const PIN = "q7Zx-pin-5512";
// How the token appears in a serialized id (the library escapes the dash).
const char *const TOKEN_IN_ID = "/SoftHSM\\x20v2/";

// The inner block closes the stream, which flushes the text, before the mode is set and before a
// caller passes the path to anything that reads it.
void write_file(const std::string &path, const std::string &text)
{
    {
        std::ofstream f(path);
        f << text;
    }
    chmod(path.c_str(), 0600);
}

// Runs a shell command and returns its standard output; error output is included just when the
// command redirects it. A non-zero exit status marks the current test as failed but still returns
// the text, so callers need not check the status themselves.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    // Reads to end of file before pclose, so a child with much output cannot block on a full pipe
    // while the parent waits for it.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        ADD_FAILURE() << "command failed: " << cmd << "\n" << out;
    return out;
}

// A private SoftHSM token holding an RSA key and its certificate (id 01), and a
// server key and certificate for the other end of the handshake; made once per
// test process in a temporary directory, removed at the end.
class Pkcs11Token : public ::testing::Test {
protected:
    // Shared by the tests of a suite. GoogleTest runs the suite set-up for each suite, so
    // Pkcs11Handshake, which inherits it, builds its own directory and token.
    static std::string dir;

    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/corvane_pkcs11_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string conf = dir + "/softhsm2.conf";
        write_file(conf, "directories.tokendir = " + dir + "/tokens\nobjectstore.backend = file\n"
                         "log.level = ERROR\n");
        // Must come before the commands below and before the provider is loaded: the child
        // processes inherit it, and the SoftHSM library inside this process reads it too. Without
        // it they would use the system's token directory.
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        const std::string d = "'" + dir + "'";
        // The steps are chained with &&, so the first failure stops the rest and reaches run as a
        // non-zero status. Key and certificate both get id 01, which ties them together on the
        // token. The certificate is stored as not private, so it can be listed without a login.
        // Deleting key.pem at the end means a valid signature can come from the token alone, while
        // cert.pem stays for comparison and as the server's trust anchor.
        run("mkdir " + d + "/tokens && cd " + d +
            " && softhsm2-util --init-token --free --label " + TOKEN_LABEL + " --pin " + PIN +
            " --so-pin 87654321 >/dev/null"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
            " -subj '/CN=token client' -days 30 2>/dev/null"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout server-key.pem"
            " -out server-cert.pem -subj '/CN=server' -days 30 2>/dev/null"
            " && softhsm2-util --import key.pem --token " + TOKEN_LABEL +
            " --label client --id 01 --pin " + PIN + " >/dev/null"
            " && GNUTLS_PIN=" + PIN + " p11tool --provider " + PROVIDER +
            " --login --write --no-mark-private --load-certificate cert.pem --label client --id 01"
            " 'pkcs11:token=" + TOKEN_LABEL + "' >/dev/null 2>&1"
            // The key lives only on the token from here on.
            " && rm key.pem");
    }

    static void TearDownTestSuite()
    {
        // The directory name is empty if mkdtemp failed, and then there is nothing to remove.
        if (!dir.empty())
            run("rm -rf '" + dir + "'");
    }

    void SetUp() override
    {
        set_debug_level(3, 0);
        pin_file = dir + "/pin";
        // Written anew for each test, because some tests replace the PIN with a wrong or empty one
        // in this same file.
        write_file(pin_file, std::string(PIN) + "\n");
        // A borrowed pointer into the member string. pin_file must not change while it is set, and
        // TearDown clears it before the fixture and its string go away.
        pkcs11_pin_file = pin_file.c_str();
    }

    void TearDown() override
    {
        // Tests that never initialized the library in this process must not terminate it. Stopping
        // it comes before the PIN file pointer is cleared.
        if (started)
            pkcs11_terminate();
        pkcs11_pin_file = nullptr;
    }

    // Brings up the library with the SoftHSM provider. A failed ASSERT here leaves just this
    // function, not the calling test.
    void start()
    {
        ASSERT_TRUE(pkcs11_initialize(true, -1));
        // Set between the two calls, so TearDown still shuts the library down when adding the
        // provider fails.
        started = true;
        ASSERT_TRUE(pkcs11_addProvider(PROVIDER, false, 0, false));
    }

    // The serialized id of the token's one certificate, through the management listing.
    std::string token_id()
    {
        char *id = nullptr, *b64 = nullptr;
        EXPECT_TRUE(pkcs11_management_id_get(0, &id, &b64));
        // A failed lookup leaves id null and gives an empty string here. Both strings belong to
        // the caller and are released with free.
        std::string s = id ? id : "";
        free(id);
        free(b64);
        return s;
    }

    std::string pin_file;
    bool started = false;
};

std::string Pkcs11Token::dir;

// The certificate's serial as the listing prints it (upper-case hex).
std::string cert_serial(const std::string &pem_file)
{
    // The tool prints a line such as "serial=0A1B", of which the part after the equals sign is
    // kept. The loop below then strips the line end.
    std::string s = run("openssl x509 -in '" + pem_file + "' -noout -serial");
    s = s.substr(s.find('=') + 1);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::string cert_der_base64(const std::string &pem_file)
{
    // The -w0 option keeps the base64 on one line, so it can be compared directly with the blob
    // from the management listing.
    std::string s = run("openssl x509 -in '" + pem_file + "' -outform DER | base64 -w0");
    return s;
}

TEST_F(Pkcs11Token, ShowIdsListsTheTokenCertificate)
{
    // Log and listing go to stdout, so the tests capture it. The listing is called without
    // start(), so it has to bring the library up itself, and the start() further down must still
    // work after it.
    testing::internal::CaptureStdout();
    show_pkcs11_ids(PROVIDER, false);
    // The C library may still hold buffered text. It has to be flushed before the capture ends, or
    // the text would be missing from the result.
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string head = "\nThe following objects are available for use.\n"
                             "Each object shown below may be used as parameter to\n"
                             "--pkcs11-id option please remember to use single quote mark.\n";
    const std::string cert = "\nCertificate\n"
                             "       DN:             /CN=token client\n"
                             "       Serial:         " + cert_serial(dir + "/cert.pem") + "\n"
                             "       Serialized id:  ";
    // The fixed text is compared exactly, so whatever follows it must be the serialized id. The
    // first newline in that rest is also its last character, which rules out a second entry.
    ASSERT_EQ(out.substr(0, head.size() + cert.size()), head + cert) << out;
    const std::string id = out.substr(head.size() + cert.size());
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.back(), '\n');
    EXPECT_EQ(id.find('\n'), id.size() - 1) << "one certificate only: " << out;
    EXPECT_NE(id.find(TOKEN_IN_ID), std::string::npos) << id;

    // The listed id is the one the daemon takes with --pkcs11-id.
    start();
    EXPECT_EQ(token_id() + "\n", id);
}

// The directive runs the listing while the command line is read and ends the
// daemon with status 0; directives after it are never read.
TEST_F(Pkcs11Token, ShowIdsDirectiveListsAndExitsZero)
{
    // The trailing echo prints the daemon's exit status as text and itself succeeds, so run does
    // not report a failure and the status can be checked below. An unknown directive placed after
    // the listing would show up in the output if it were parsed.
    const std::string out = run(std::string(CORVANE_EXE) + " --show-pkcs11-ids " + PROVIDER +
                                " --bogus-directive 2>&1; echo status=$?");
    EXPECT_NE(out.find("       DN:             /CN=token client\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("bogus"), std::string::npos) << out;
    EXPECT_NE(out.find("status=0\n"), std::string::npos) << out;
}

TEST_F(Pkcs11Token, ShowIdsWithABadProviderIsFatal)
{
    // The fatal error ends a child process, so the library state of this process is untouched. The
    // pattern accepts any numeric error code after the provider name.
    EXPECT_EXIT((errors_to_stderr(), show_pkcs11_ids("/nonexistent/provider.so", false)),
                ::testing::ExitedWithCode(1),
                "PKCS#11: Cannot add provider '/nonexistent/provider.so' [0-9]+-'");
}

TEST_F(Pkcs11Token, ManagementListingGivesIdAndCertificate)
{
    start();
    EXPECT_EQ(pkcs11_management_id_count(), 1);

    char *id = nullptr, *b64 = nullptr;
    ASSERT_TRUE(pkcs11_management_id_get(0, &id, &b64));
    ASSERT_NE(id, nullptr);
    ASSERT_NE(b64, nullptr);
    EXPECT_NE(strstr(id, TOKEN_IN_ID), nullptr) << id;
    // The blob is the whole certificate in DER form, so a management client can inspect it without
    // access to the token.
    EXPECT_EQ(std::string(b64), cert_der_base64(dir + "/cert.pem"));
    free(id);
    free(b64);

    // One past the end, and a negative index: nothing, both outputs NULL.
    for (int index : {1, 5, -1}) {
        // The pointers start out non-null so the checks prove that a failed lookup clears them.
        // They refer to literals here and must not be freed.
        id = (char *)"stale";
        b64 = (char *)"stale";
        EXPECT_FALSE(pkcs11_management_id_get(index, &id, &b64)) << index;
        EXPECT_EQ(id, nullptr);
        EXPECT_EQ(b64, nullptr);
    }
}

TEST_F(Pkcs11Token, ProviderThatCannotLoadIsAWarning)
{
    // Does by hand what start() does, because start() would add the working provider. The bad
    // provider makes just its own call fail: the library stays up and lists nothing.
    ASSERT_TRUE(pkcs11_initialize(true, -1));
    started = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pkcs11_addProvider("/nonexistent/provider.so", false, 0, false));
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("PKCS#11: Adding PKCS#11 provider '/nonexistent/provider.so'"),
              std::string::npos) << out;
    EXPECT_NE(out.find("PKCS#11: Cannot initialize provider '/nonexistent/provider.so' "),
              std::string::npos) << out;
    EXPECT_EQ(pkcs11_management_id_count(), 0);
}

// ---------------------------------------------------------------- the handshake

struct Handshake {
    // One TLS connection held in memory, with both ends driven from the same thread. It owns the
    // two SSL objects, while the contexts stay with the caller.
    SSL *client = nullptr;
    SSL *server = nullptr;
    bool client_done = false;
    bool server_done = false;

    Handshake(SSL_CTX *cctx, SSL_CTX *sctx)
    {
        client = SSL_new(cctx);
        server = SSL_new(sctx);
        BIO *cb = nullptr, *sb = nullptr;
        // What one end writes the other reads, with no sockets involved. Size 0 selects the
        // default buffer size. Each SSL object takes over its BIO for both directions, so SSL_free
        // in the destructor releases it as well.
        BIO_new_bio_pair(&cb, 0, &sb, 0);
        SSL_set_bio(client, cb, cb);
        SSL_set_bio(server, sb, sb);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
    }
    ~Handshake()
    {
        SSL_free(client);
        SSL_free(server);
    }
    // Drives both ends until both are done or one fails.
    bool run()
    {
        // The ends take turns, and a finished end is skipped. Wanting to read just means waiting
        // for the peer's next message, so the loop goes on; any other error ends it. The limit of
        // 50 rounds stops two ends that wait for each other forever.
        for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
            if (!client_done) {
                const int rc = SSL_do_handshake(client);
                if (rc == 1)
                    client_done = true;
                else if (SSL_get_error(client, rc) != SSL_ERROR_WANT_READ)
                    return false;
            }
            if (!server_done) {
                const int rc = SSL_do_handshake(server);
                if (rc == 1)
                    server_done = true;
                else if (SSL_get_error(server, rc) != SSL_ERROR_WANT_READ)
                    return false;
            }
        }
        // Both flags are needed: in TLS 1.3 the client can finish before the server has checked
        // the client's certificate and signature.
        return client_done && server_done;
    }
};

// Returning 1 overrides any verification error. The server's certificate is self-signed and not
// trusted by the client context, and these tests are about the client's proof, not the server's.
static int accept_any(int, X509_STORE_CTX *) { return 1; }

// A server that insists on a client certificate and trusts only the token's.
SSL_CTX *server_ctx(const std::string &dir, int max_version)
{
    // The checks in here are EXPECT and not ASSERT, because ASSERT cannot be used in a function
    // that returns a value. The caller frees the context.
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, (dir + "/server-cert.pem").c_str(),
                                           SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir + "/server-key.pem").c_str(),
                                          SSL_FILETYPE_PEM), 1);
    // The token's certificate is self-signed, so it serves as its own trust anchor.
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, (dir + "/cert.pem").c_str(), nullptr), 1);
    // Without the second flag a client that sends no certificate would still complete the
    // handshake, and the tests could not tell a missing proof from a good one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // This sets just the upper limit. As client_ctx gets the same value, both ends settle on that
    // version.
    SSL_CTX_set_max_proto_version(ctx, max_version);
    return ctx;
}

// Returns a context without certificate or key, which SSL_CTX_use_pkcs11 is expected to supply.
// The caller frees it.
SSL_CTX *client_ctx(int max_version)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    return ctx;
}

// The parameter is the highest TLS version for both ends, so the same test covers the signatures
// of TLS 1.2 and TLS 1.3.
class Pkcs11Handshake : public Pkcs11Token, public ::testing::WithParamInterface<int> {};

TEST_P(Pkcs11Handshake, TokenKeySignsTheClientCertificateProof)
{
    set_debug_level(11, 0);  // the library's debug lines too: none may carry the PIN
    // Capture begins before start(), so the log of the library's start-up and of the login is
    // searched for the PIN as well.
    testing::internal::CaptureStdout();
    start();
    const std::string id = token_id();
    SSL_CTX *cctx = client_ctx(GetParam());
    SSL_CTX *sctx = server_ctx(dir, GetParam());
    // The results are kept and checked after the capture ends, so a failure message can include
    // the log.
    const bool loaded = SSL_CTX_use_pkcs11(cctx, false, id.c_str());
    bool done = false;
    std::string peer;
    {
        Handshake h(cctx, sctx);
        done = h.run();
        // This call returns a reference of its own, which has to be freed. Without a peer
        // certificate the name stays empty and the comparison below fails.
        if (X509 *c = SSL_get1_peer_certificate(h.server)) {
            char buf[256];
            X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof(buf));
            peer = buf;
            X509_free(c);
        }
        // OpenSSL reports X509_V_OK also when the peer sent no certificate, so this check means
        // something just together with the one on the peer's name.
        EXPECT_EQ(SSL_get_verify_result(h.server), X509_V_OK);
    }
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // The verbosity is global, so it goes back to the level chosen in SetUp.
    set_debug_level(3, 0);

    EXPECT_TRUE(loaded) << out;
    EXPECT_TRUE(done) << out;
    EXPECT_EQ(peer, "/CN=token client");
    EXPECT_NE(out.find("PKCS#11: SSL_CTX_use_pkcs11 - return ok=1"), std::string::npos) << out;
    EXPECT_EQ(out.find(PIN), std::string::npos) << "the PIN reached the log";
}

// The generator names the two cases TLS12 and TLS13 in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Versions, Pkcs11Handshake, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto &info) {
                             return std::string(info.param == TLS1_2_VERSION ? "TLS12" : "TLS13");
                         });

// The key never left the token: with the PIN refused the token cannot sign,
// and the handshake fails instead of going on without a proof.
TEST_F(Pkcs11Token, WrongPinFailsTheHandshake)
{
    // Replaces the good PIN that SetUp wrote. The library gets the file by name, so the content
    // counts when a PIN is asked for.
    write_file(pin_file, "wrong-pin-0000\n");
    start();
    const std::string id = token_id();
    SSL_CTX *cctx = client_ctx(TLS1_3_VERSION);
    SSL_CTX *sctx = server_ctx(dir, TLS1_3_VERSION);
    testing::internal::CaptureStdout();
    // Loading the identity still succeeds, since the certificate is readable without a login. The
    // PIN is first needed when the handshake asks for a signature.
    EXPECT_TRUE(SSL_CTX_use_pkcs11(cctx, false, id.c_str()));
    bool done;
    {
        Handshake h(cctx, sctx);
        done = h.run();
    }
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // A failed handshake leaves entries in the thread's OpenSSL error queue. SSL_get_error looks
    // at that queue, so leftovers could distort a later handshake.
    ERR_clear_error();
    EXPECT_FALSE(done) << out;
    EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrong-pin-0000"), std::string::npos) << "the PIN reached the log";
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

TEST_F(Pkcs11Token, EmptyPinFailsTheHandshake)
{
    // A lone newline gives an empty PIN. That case ends differently from a wrong PIN, which is
    // tried on the token and answered with CKR_PIN_INCORRECT.
    write_file(pin_file, "\n");
    start();
    const std::string id = token_id();
    SSL_CTX *cctx = client_ctx(TLS1_2_VERSION);
    SSL_CTX *sctx = server_ctx(dir, TLS1_2_VERSION);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(SSL_CTX_use_pkcs11(cctx, false, id.c_str()));
    bool done;
    {
        Handshake h(cctx, sctx);
        done = h.run();
    }
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    ERR_clear_error();
    EXPECT_FALSE(done) << out;
    // An empty PIN is no answer: the library gives up without trying it.
    EXPECT_NE(out.find("CKR_CANCEL"), std::string::npos) << out;
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

// ---------------------------------------------------------------- bad identities

// --pkcs11-id-management: the identity is asked over the management socket,
// where the client lists the token's identities and answers with one.
TEST_F(Pkcs11Token, ManagementClientListsAndPicksTheIdentity)
{
    start();
    const std::string id = token_id();
    const std::string blob = cert_der_base64(dir + "/cert.pem");
    const std::string sock = dir + "/mgmt.sock";
    // The global has to be set, because SSL_CTX_use_pkcs11 gets just a flag here and no management
    // object. The socket is opened before the client thread starts, so there is something to
    // connect to.
    management = management_init();
    ASSERT_TRUE(management_open(management, sock.c_str(), 0, nullptr, nullptr, nullptr, 100, 100, 100, nullptr,
                                0, MGMT_UNIX_SOCKET | MGMT_QUERY_PASSWORDS));
    // Filled by the client thread and read by the test after join, so it needs no lock.
    std::vector<std::string> seen;
    // The client needs its own thread because SSL_CTX_use_pkcs11 below waits for the answer while
    // serving the management socket.
    std::thread client([&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock.c_str());
        if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0)
            return;
        std::string pending;
        // Returns the next line without its line end. One recv may bring several lines or part of
        // one, so the rest stays in pending for the next call. A silence of 5 seconds, a closed
        // connection or an error gives an empty string, so the client cannot hang.
        auto line = [&] {
            size_t end;
            while ((end = pending.find("\r\n")) == std::string::npos) {
                struct pollfd p = {fd, POLLIN, 0};
                char buf[4096];
                ssize_t n;
                if (poll(&p, 1, 5000) <= 0 || (n = recv(fd, buf, sizeof(buf), 0)) <= 0)
                    return std::string();
                pending.append(buf, (size_t)n);
            }
            std::string l = pending.substr(0, end);
            pending.erase(0, end + 2);
            return l;
        };
        auto say = [&](const std::string &text) { (void)!write(fd, text.data(), text.size()); };
        line();  // the greeting
        // The request for the identity comes before any reply, so it has to be read first to keep
        // later replies matched to their commands.
        seen.push_back(line());
        say("pkcs11-id-count\n");
        seen.push_back(line());
        say("pkcs11-id-get 0\n");
        seen.push_back(line());
        say("pkcs11-id-get 1\n");
        seen.push_back(line());
        // The id carries backslashes, which the command parser takes as escapes.
        std::string quoted;
        // Doubles each backslash: \x20 in the id is sent as \\x20, and the parser turns it back
        // into \x20.
        for (char ch : id)
            quoted += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        say("needstr pkcs11-id-request \"" + quoted + "\"\n");
        seen.push_back(line());
        close(fd);
    });
    SSL_CTX *ctx = client_ctx(TLS1_3_VERSION);
    // No id is passed; the true flag makes the function ask the management client for one.
    const bool ok = SSL_CTX_use_pkcs11(ctx, true, nullptr);
    // The join comes first so that seen is complete and the client is done with the socket before
    // the management side closes.
    client.join();
    management_close(management);
    management = nullptr;
    // An ASSERT, because the lines below index all five entries. If the client could not connect,
    // the list is empty.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], ">NEED-STR:Need 'pkcs11-id-request' string MSG:Please specify PKCS#11 id to use");
    EXPECT_EQ(seen[1], ">PKCS11ID-COUNT:1");
    EXPECT_EQ(seen[2], ">PKCS11ID-ENTRY:'0', ID:'" + id + "', BLOB:'" + blob + "'");
    // An index past the end still gets an entry line, but with neither ID nor BLOB.
    EXPECT_EQ(seen[3], ">PKCS11ID-ENTRY:'1'");
    EXPECT_EQ(seen[4], "SUCCESS: 'pkcs11-id-request' needstr-string entered, but not yet verified");
    EXPECT_TRUE(ok);
    // A borrowed pointer that belongs to the context, so it is not freed and must not be used
    // after SSL_CTX_free.
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    ASSERT_NE(cert, nullptr);
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
    EXPECT_STREQ(buf, "/CN=token client");
    SSL_CTX_free(ctx);
}

TEST_F(Pkcs11Token, BadIdentitiesAreWarnings)
{
    start();
    const std::string id = token_id();
    ASSERT_FALSE(id.empty());
    // The same token with a certificate id that is not on it.
    std::string missing = id.substr(0, id.rfind('/') + 1) + "ff";

    // The two cases fail at different stages. The first text cannot be parsed as an id at all. The
    // second is a well-formed id for the real token whose last part, after the final slash, is
    // replaced with ff, so it parses but no object matches.
    struct Case {
        std::string id;
        std::string message;
    } cases[] = {
        {"not an id", "PKCS#11: Cannot deserialize id "},
        {missing, "PKCS#11: Unable get rsa object"},
    };
    for (const Case &c : cases) {
        SSL_CTX *ctx = client_ctx(TLS1_3_VERSION);
        testing::internal::CaptureStdout();
        const bool ok = SSL_CTX_use_pkcs11(ctx, false, c.id.c_str());
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        ERR_clear_error();
        EXPECT_FALSE(ok) << c.id;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.id << "\n" << out;
        // A failed load must not leave a certificate behind in the context.
        EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
        SSL_CTX_free(ctx);
    }
}

// The daemon's own context set-up takes the token identity from the options.
TEST_F(Pkcs11Token, TlsContextSetUpUsesTheTokenIdentity)
{
    ssl_test::ssl_lib_once();
    start();
    const std::string id = token_id();
    const std::string ca = dir + "/server-cert.pem";
    {
        ssl_test::Options opts;
        opts.o.pkcs11_providers[0] = PROVIDER;
        // The options hold plain pointers, so id and ca are declared outside the blocks and
        // outlive both option sets.
        opts.o.pkcs11_id = id.c_str();
        opts.o.ca_file = ca.c_str();
        SSL_CTX *ctx = init_ssl(&opts.o);
        ASSERT_NE(ctx, nullptr);
        X509 *cert = SSL_CTX_get0_certificate(ctx);
        ASSERT_NE(cert, nullptr);
        char buf[256];
        X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
        EXPECT_STREQ(buf, "/CN=token client");
        // Compares the public half of the token key with the certificate. It shows that the two
        // belong together without asking for a signature.
        EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
        SSL_CTX_free(ctx);
    }
    {
        ssl_test::Options opts;
        opts.o.pkcs11_providers[0] = PROVIDER;
        opts.o.pkcs11_id = "not an id";
        opts.o.ca_file = ca.c_str();
        testing::internal::CaptureStdout();
        SSL_CTX *ctx = init_ssl(&opts.o);
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        // A bad identity makes the set-up return null with a message that names the id; it does
        // not end the process.
        EXPECT_EQ(ctx, nullptr);
        EXPECT_NE(out.find("Cannot load certificate \"not an id\" using PKCS#11 interface"),
                  std::string::npos) << out;
    }
}

TEST_F(Pkcs11Token, LogoutAsksThePinAgain)
{
    start();
    const std::string id = token_id();
    SSL_CTX *cctx = client_ctx(TLS1_3_VERSION);
    SSL_CTX *sctx = server_ctx(dir, TLS1_3_VERSION);
    ASSERT_TRUE(SSL_CTX_use_pkcs11(cctx, false, id.c_str()));
    {
        Handshake h(cctx, sctx);
        // This handshake has to succeed first: it logs in with the right PIN, and the logout below
        // then has a cached PIN to drop.
        EXPECT_TRUE(h.run());
    }
    // After the logout the cached PIN is gone: a now-wrong PIN file stops the next signature.
    EXPECT_TRUE(pkcs11_logout());
    write_file(pin_file, "wrong-pin-0000\n");
    testing::internal::CaptureStdout();
    bool done;
    {
        // The contexts are reused, but the client is given no session to resume. This is a full
        // handshake and the token must sign again.
        Handshake h(cctx, sctx);
        done = h.run();
    }
    fflush(stdout);
    // The text is not checked; the call is needed to end the capture and restore stdout.
    testing::internal::GetCapturedStdout();
    ERR_clear_error();
    EXPECT_FALSE(done);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

// A plain TEST, so no token is built and the library has not been started here. It relies on
// fixture tests in the same process having terminated the library in their TearDown.
TEST(Pkcs11, LogoutBeforeInitializeDoesNothing)
{
    EXPECT_FALSE(pkcs11_logout());
    // The management listing has nothing to show either.
    EXPECT_EQ(pkcs11_management_id_count(), 0);
    char *id = (char *)"stale", *b64 = (char *)"stale";
    EXPECT_FALSE(pkcs11_management_id_get(0, &id, &b64));
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(b64, nullptr);
}

TEST(Pkcs11, LibraryLevelFollowsVerbosity)
{
    // The mapping does not simply rise with the verbosity: 3 gives 5, 4 drops to 4, and 7 is back
    // at 5. Each row is therefore checked on its own.
    struct {
        int verbosity;
        unsigned level;
    } cases[] = {{0, 1}, {1, 5}, {3, 5}, {4, 4}, {7, 5}, {11, 5}};
    for (const auto &c : cases) {
        set_debug_level(c.verbosity, 0);
        EXPECT_EQ(pkcs11_msg_level(), c.level) << c.verbosity;
    }
    // The level is global, so the last value of the table must not carry over into other tests.
    set_debug_level(1, 0);
}

}  // namespace
