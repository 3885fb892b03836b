// Point-to-point tunnels keyed by the TLS control channel between two network
// namespaces: traffic over UDP and TCP, tls-auth, renegotiation, the
// certificate checks that must refuse a peer, key loading, and a client whose
// key is on a token.
#include <csignal>
#include <cstring>
#include <thread>

#include "e2e/mgmt_client.h"
#include "e2e/netns.h"

using e2e::Daemon;
using e2e::NetnsPair;

static const char kInit[] = "Initialization Sequence Completed";

namespace {

// The test PKI, made with the openssl command line once per build tree (the
// unit tests of the TLS layer share it); test processes may run at the same
// time, so the build is serialised with a lock.
const std::string &pki_dir()
{
    static std::string dir;
    if (dir.empty()) {
        const std::string d = std::string(CORVANE_TEST_BINARY_DIR) + "/tests/tls_pki";
        const std::string script = std::string(CORVANE_TEST_SOURCE_DIR) + "/tests/crypto/make_pki.sh";
        const std::string cmd = "mkdir -p '" + d + "' && cd '" + d + "' && flock ../tls_pki.lock sh -c 'cmp -s done " +
                                script + " || { rm -rf ./* && sh " + script + " && cp " + script + " done; }'";
        if (e2e::sh(cmd) != 0)
            ADD_FAILURE() << "making the test PKI failed: " << cmd;
        dir = d;
    }
    return dir;
}

std::string pki(const std::string &name) { return pki_dir() + "/" + name; }

const char kTunA[] = "10.203.0.1";
const char kTunB[] = "10.203.0.2";

// a is the TLS server, b the TLS client.
struct TlsPair {
    NetnsPair net;
    Daemon *a = nullptr;
    Daemon *b = nullptr;

    std::vector<std::string> server_args(const char *proto) const
    {
        std::vector<std::string> v = {"--dev",     "tun",   "--verb", "3",  "--ifconfig", kTunA, kTunB,
                                      "--tls-server", "--ca", pki("root.crt"), "--cert", pki("server-chain.crt"),
                                      "--key",     pki("server.key"), "--dh", pki("dh.pem")};
        if (!strcmp(proto, "udp"))
            v.insert(v.end(), {"--proto", "udp", "--remote", net.addr_b});
        else
            v.insert(v.end(), {"--proto", "tcp-server"});
        return v;
    }

    std::vector<std::string> client_args(const char *proto) const
    {
        std::vector<std::string> v = {"--dev",  "tun",          "--verb", "3",
                                      "--ifconfig", kTunB,      kTunA,    "--tls-client",
                                      "--ca",   pki("root.crt"), "--cert", pki("client.crt"),
                                      "--key",  pki("client.key"), "--ns-cert-type", "server"};
        if (!strcmp(proto, "udp"))
            v.insert(v.end(), {"--proto", "udp", "--remote", net.addr_a});
        else
            v.insert(v.end(), {"--proto", "tcp-client", "--remote", net.addr_a, "--connect-retry", "1"});
        return v;
    }

    // Starts both ends with the given arguments.
    void start(const std::vector<std::string> &sa, const std::vector<std::string> &ca)
    {
        a = &net.start(net.a, sa, "a.log");
        b = &net.start(net.b, ca, "b.log");
    }

    bool up(int timeout_ms = 10000) const { return a->wait_for(kInit, timeout_ms) && b->wait_for(kInit, timeout_ms); }

    std::string logs() const
    {
        return "--- a ---\n" + (a ? a->log() : "") + "--- b ---\n" + (b ? b->log() : "");
    }

    bool ping(int count = 2) const
    {
        return net.run(net.a, "ping -c " + std::to_string(count) + " -i 0.2 -W 2 " + kTunB + " >/dev/null") == 0;
    }

    // A few MB of random bytes through the tunnel over TCP, hash-checked;
    // with chunks > 1 they are sent in that many pieces, pause_ms apart.
    void transfer(size_t bytes, int chunks = 1, int pause_ms = 0)
    {
        const std::string in = net.path("in.bin"), out = net.path("out.bin");
        ASSERT_EQ(e2e::sh("head -c " + std::to_string(bytes) + " /dev/urandom > " + in), 0);
        std::string feed;
        if (chunks > 1) {
            const size_t piece = (bytes + (size_t)chunks - 1) / (size_t)chunks;
            feed = "for i in $(seq 0 " + std::to_string(chunks - 1) + "); do dd if=" + in + " bs=" +
                   std::to_string(piece) + " skip=$i count=1 status=none; sleep " +
                   std::to_string(pause_ms / 1000.0) + "; done";
        }
        EXPECT_TRUE(e2e::stream_arrives_whole({net.a, net.b, kTunB, 5002}, in, out, feed)) << logs();
    }
};

void append(std::vector<std::string> &v, const std::vector<std::string> &more) { v.insert(v.end(), more.begin(), more.end()); }

// Waits until the daemon's log holds needle at least n times.
bool eventually_count(const Daemon &d, const std::string &needle, int n, int timeout_ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (d.count(needle) < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return d.count(needle) >= n;
}

struct TrafficCase {
    const char *name;
    const char *proto;
    bool tls_auth;
    std::vector<std::string> extra;  // options of both ends
};

class TlsTunnel : public ::testing::TestWithParam<TrafficCase> {};

} // namespace

TEST_P(TlsTunnel, PingAndHashCheckedTransfer)
{
    E2E_REQUIRE();
    const TrafficCase &t = GetParam();
    TlsPair p;
    ASSERT_TRUE(p.net.ok);
    auto sa = p.server_args(t.proto), ca = p.client_args(t.proto);
    if (t.tls_auth) {
        const std::string key = p.net.genkey("ta.key");
        append(sa, {"--tls-auth", key, "0"});
        append(ca, {"--tls-auth", key, "1"});
    }
    append(sa, t.extra);
    append(ca, t.extra);
    p.start(sa, ca);
    ASSERT_TRUE(p.up()) << p.logs();

    // Each end verified the other and names it by its common name.
    EXPECT_TRUE(p.a->logged("[client_one] Peer Connection Initiated with")) << p.logs();
    EXPECT_TRUE(p.b->logged("VERIFY OK: nsCertType=SERVER")) << p.logs();
    EXPECT_TRUE(p.b->logged("[server.example.net] Peer Connection Initiated with")) << p.logs();
    if (t.tls_auth) {
        EXPECT_TRUE(p.a->logged("Control Channel Authentication: using '")) << p.logs();
    }

    EXPECT_TRUE(p.ping()) << p.logs();
    EXPECT_EQ(p.net.run(p.net.a, std::string("ping -c 2 -i 0.2 -W 2 -s 1400 ") + kTunB + " >/dev/null"), 0)
        << p.logs();
    p.transfer(4 * 1024 * 1024);

    EXPECT_FALSE(p.a->logged("TLS Error")) << p.logs();
    EXPECT_FALSE(p.b->logged("TLS Error")) << p.logs();
    EXPECT_FALSE(p.a->logged("Authenticate/Decrypt packet error")) << p.logs();
    EXPECT_FALSE(p.b->logged("Authenticate/Decrypt packet error")) << p.logs();
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsTunnel,
    ::testing::Values(TrafficCase{"Udp", "udp", false, {}},
                      TrafficCase{"UdpTlsAuthAes256", "udp", true, {"--cipher", "AES-256-CBC", "--auth", "SHA256"}},
                      TrafficCase{"Tcp", "tcp", false, {}},
                      TrafficCase{"TcpTlsAuthCompressed", "tcp", true, {"--comp-lzo"}}),
    [](const ::testing::TestParamInfo<TrafficCase> &i) { return std::string(i.param.name); });

// A client with another tls-auth key never reaches the TLS layer: the server
// drops each of its packets with the authentication message.
TEST(TlsAuth, WrongKeyIsDroppedWithItsMessage)
{
    E2E_REQUIRE();
    TlsPair p;
    ASSERT_TRUE(p.net.ok);
    auto sa = p.server_args("udp"), ca = p.client_args("udp");
    append(sa, {"--tls-auth", p.net.genkey("ta.key"), "0"});
    append(ca, {"--tls-auth", p.net.genkey("other-ta.key"), "1"});
    p.start(sa, ca);
    EXPECT_TRUE(p.a->wait_for("TLS Error: incoming packet authentication failed from", 8000)) << p.logs();
    EXPECT_FALSE(p.a->logged("VERIFY OK")) << p.logs();
    EXPECT_FALSE(p.a->logged(kInit)) << p.logs();
}

// With a short --reneg-sec the keys are renegotiated on the running tunnel
// and traffic carries on over the new keys.
TEST(Renegotiation, NewKeysAndTrafficContinues)
{
    E2E_REQUIRE();
    TlsPair p;
    ASSERT_TRUE(p.net.ok);
    auto sa = p.server_args("udp"), ca = p.client_args("udp");
    append(ca, {"--reneg-sec", "3"});
    p.start(sa, ca);
    ASSERT_TRUE(p.up()) << p.logs();
    const char handshake[] = "Control Channel: TLSv1";
    EXPECT_EQ(p.a->count(handshake), 1) << p.logs();

    // Traffic all along until two renegotiations happened (one each 3 s).
    bool all_ok = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    while ((p.a->count(handshake) < 3 || p.b->count(handshake) < 3) && std::chrono::steady_clock::now() < end) {
        all_ok = p.ping(2) && all_ok;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_GE(p.a->count(handshake), 3) << p.logs();
    EXPECT_GE(p.b->count(handshake), 3) << p.logs();
    EXPECT_TRUE(p.ping(3)) << p.logs();
    EXPECT_TRUE(all_ok) << p.logs();
    EXPECT_FALSE(p.a->logged("TLS Error")) << p.logs();
    EXPECT_FALSE(p.b->logged("TLS Error")) << p.logs();
    EXPECT_EQ(p.a->count("Peer Connection Initiated"), 1) << p.logs();
}

struct RefusalCase {
    const char *name;
    // Files of the server's identity and the client's CA and checks.
    const char *server_cert, *server_key, *client_ca;
    std::vector<std::string> client_checks;
    const char *client_message;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// The client refuses the server, logs why, and with --tls-exit ends instead of
// retrying.
TEST_P(Refusal, ClientLogsTheErrorAndExits)
{
    E2E_REQUIRE();
    const RefusalCase &t = GetParam();
    TlsPair p;
    ASSERT_TRUE(p.net.ok);
    std::vector<std::string> sa = {"--dev",  "tun", "--verb", "3", "--ifconfig", kTunA, kTunB, "--tls-server",
                                   "--ca", pki("root.crt"), "--cert", pki(t.server_cert), "--key", pki(t.server_key),
                                   "--dh", pki("dh.pem"), "--proto", "udp", "--remote", p.net.addr_b};
    std::vector<std::string> ca = {"--dev",  "tun", "--verb", "3", "--ifconfig", kTunB, kTunA, "--tls-client",
                                   "--ca", pki(t.client_ca), "--cert", pki("client.crt"), "--key", pki("client.key"),
                                   "--proto", "udp", "--remote", p.net.addr_a, "--tls-exit"};
    append(ca, t.client_checks);
    p.start(sa, ca);
    EXPECT_EQ(p.b->wait_exit(15000), 0) << p.logs();
    EXPECT_TRUE(p.b->logged(t.client_message)) << p.logs();
    EXPECT_TRUE(p.b->logged("SIGTERM[soft,tls-error] received, process exiting")) << p.logs();
    EXPECT_FALSE(p.b->logged(kInit)) << p.logs();
    EXPECT_FALSE(p.a->logged(kInit)) << p.logs();
}

INSTANTIATE_TEST_SUITE_P(
    Tls, Refusal,
    ::testing::Values(
        RefusalCase{"ServerFromAnotherCa", "server-chain.crt", "server.key", "other.crt", {},
                    "VERIFY ERROR: depth=1, error=unable to get local issuer certificate"},
        // The library's own purpose check refuses a certificate made for clients only.
        RefusalCase{"ClientCertificateAsServer", "client.crt", "client.key", "root.crt", {},
                    "VERIFY ERROR: depth=0, error=unsuitable certificate purpose: "
                    "/C=US/O=Corvane_Test/OU=Road_Warriors/CN=client_one"},
        // A certificate without purpose marks passes that check; the explicit
        // server checks refuse it.
        RefusalCase{"UnmarkedCertificateNsCertType", "plain.crt", "plain.key", "root.crt",
                    {"--ns-cert-type", "server"},
                    "VERIFY nsCertType ERROR: /C=US/O=Corvane_Test/CN=plain-client, require nsCertType=SERVER"},
        RefusalCase{"UnmarkedCertificateRemoteCertTls", "plain.crt", "plain.key", "root.crt",
                    {"--remote-cert-tls", "server"}, "VERIFY KU ERROR"},
        RefusalCase{"ServerOfAnotherName", "server-chain.crt", "server.key", "root.crt",
                    {"--tls-remote", "other.example.net"},
                    "VERIFY X509NAME ERROR: /C=US/O=Corvane_Test/CN=server.example.net, must be other.example.net"}),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// A SIGUSR1 restart of the client builds a new TLS session with the running
// server; --persist-key keeps the TLS context instead of loading it again.
class Restart : public ::testing::TestWithParam<bool> {};

TEST_P(Restart, ClientRestartReconnectsAndPersistKeyKeepsTheContext)
{
    E2E_REQUIRE();
    const bool persist_key = GetParam();
    TlsPair p;
    ASSERT_TRUE(p.net.ok);
    auto sa = p.server_args("udp"), ca = p.client_args("udp");
    append(ca, {"--persist-tun"});
    if (persist_key)
        append(ca, {"--persist-key"});
    p.start(sa, ca);
    ASSERT_TRUE(p.up()) << p.logs();

    p.b->signal(SIGUSR1);
    ASSERT_TRUE(p.b->wait_for("SIGUSR1[hard,] received, process restarting", 5000)) << p.logs();
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {
        // The server takes the new session over the running one.
        again = p.b->count(kInit) >= 2 && p.a->count("Control Channel: TLSv1") >= 2;
        if (!again)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(again) << p.logs();
    EXPECT_EQ(p.b->logged("Re-using SSL/TLS context"), persist_key) << p.logs();
    EXPECT_TRUE(p.ping(3)) << p.logs();
}

INSTANTIATE_TEST_SUITE_P(Tls, Restart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "PersistKey" : "FreshKeys");
                         });

// The server checks the client against its CRL: a revoked client never gets a
// tunnel, and with --tls-exit it ends once the handshake failed.
TEST(Crl, RevokedClientIsRefusedByTheServer)
{
    E2E_REQUIRE();
    TlsPair p;
    ASSERT_TRUE(p.net.ok);
    auto sa = p.server_args("udp");
    append(sa, {"--crl-verify", pki("root.crl")});
    std::vector<std::string> ca = {"--dev",    "tun",           "--verb",   "3",          "--ifconfig",
                                   kTunB,      kTunA,           "--tls-client", "--ca",   pki("root.crt"),
                                   "--cert",   pki("revoked.crt"), "--key", pki("revoked.key"), "--proto",
                                   "udp",      "--remote",      p.net.addr_a, "--tls-exit", "--hand-window",
                                   "5"};
    p.start(sa, ca);
    EXPECT_TRUE(p.a->wait_for("CRL CHECK FAILED: /C=US/O=Corvane_Test/CN=revoked-client is REVOKED", 8000))
        << p.logs();
    EXPECT_EQ(p.b->wait_exit(12000), 0) << p.logs();
    EXPECT_TRUE(p.b->logged("SIGTERM[soft,tls-error] received, process exiting")) << p.logs();
    EXPECT_FALSE(p.a->logged(kInit)) << p.logs();
    EXPECT_FALSE(p.b->logged(kInit)) << p.logs();
}

struct RenegCase {
    const char *name;
    std::vector<std::string> client_options;
    int chunks, pause_ms;  // how the transfer is paced
};

class RenegotiationUnderTraffic : public ::testing::TestWithParam<RenegCase> {};

// Keys renegotiated by bytes, packets or seconds while a transfer runs: the
// bytes arrive whole across several key changes, and the retired key carries
// what was in flight, so neither end sees a packet it cannot place.
TEST_P(RenegotiationUnderTraffic, TransferArrivesWholeAcrossSeveralKeyChanges)
{
    E2E_REQUIRE();
    const RenegCase &t = GetParam();
    TlsPair p;
    ASSERT_TRUE(p.net.ok);
    auto sa = p.server_args("udp"), ca = p.client_args("udp");
    append(ca, t.client_options);
    // The transfer starts with the daemons (its connection is retried until
    // the tunnel carries it), so the first key passes its threshold while the
    // state machine still runs on every pass after the handshake.
    p.start(sa, ca);
    p.transfer(4 * 1024 * 1024, t.chunks, t.pause_ms);
    ASSERT_TRUE(p.up()) << p.logs();

    const char handshake[] = "Control Channel: TLSv1";
    EXPECT_GE(p.b->count("TLS: soft reset sec="), 3) << p.logs();
    EXPECT_TRUE(eventually_count(*p.a, handshake, 4)) << p.logs();
    EXPECT_TRUE(p.ping()) << p.logs();
    EXPECT_FALSE(p.a->logged("TLS Error")) << p.logs();
    EXPECT_FALSE(p.b->logged("TLS Error")) << p.logs();
    EXPECT_FALSE(p.a->logged("Authenticate/Decrypt packet error")) << p.logs();
    EXPECT_FALSE(p.b->logged("Authenticate/Decrypt packet error")) << p.logs();
    EXPECT_EQ(p.a->count("Peer Connection Initiated"), 1) << p.logs();
}

INSTANTIATE_TEST_SUITE_P(Tls, RenegotiationUnderTraffic,
                         ::testing::Values(RenegCase{"Seconds", {"--reneg-sec", "2"}, 40, 200}),
                         [](const ::testing::TestParamInfo<RenegCase> &i) { return std::string(i.param.name); });

// By bytes and by packets. The counts are looked at only when the TLS state
// machine runs (every pass for two seconds after control traffic, else every
// 15 seconds), so the thresholds are low enough for each new key to pass them
// quickly, and keys change several times a second. --hand-window also bounds
// each renegotiation: at one second a handshake slowed by a busy host fails,
// the session is reset and the packets in flight on its keys are lost, so it
// is three here.
INSTANTIATE_TEST_SUITE_P(
    RapidKeyChanges, RenegotiationUnderTraffic,
    ::testing::Values(
        RenegCase{"Bytes", {"--reneg-sec", "0", "--reneg-bytes", "100000", "--hand-window", "3"}, 32, 200},
        RenegCase{"Packets", {"--reneg-sec", "0", "--reneg-pkts", "100", "--hand-window", "3"}, 32, 200}),
    [](const ::testing::TestParamInfo<RenegCase> &i) { return std::string(i.param.name); });

namespace {

struct KeyLoadCase {
    const char *name;
    const char *key;         // the client's key beside the certificate of "client one"
    const char *auth_retry;
    const char *passphrase;  // given through the management interface, or none asked
    bool mismatch;           // the key is another certificate's
};

class KeyLoad : public ::testing::TestWithParam<KeyLoadCase> {};

} // namespace

// A key that is not the certificate's own ends the client at once, whatever
// --auth-retry says; a wrong pass phrase is a failure of the pass phrase, that
// ends the client or is asked for again as --auth-retry says.
TEST_P(KeyLoad, MismatchEndsTheProcessAndAWrongPassPhraseIsRetried)
{
    E2E_REQUIRE();
    const KeyLoadCase &t = GetParam();
    NetnsPair net;
    ASSERT_TRUE(net.ok);
    const std::string sock = net.path("mgmt.sock");
    std::vector<std::string> ca = {"--dev",  "tun",          "--verb",      "3",           "--ifconfig",
                                   kTunB,    kTunA,          "--tls-client", "--ca",        pki("root.crt"),
                                   "--cert", pki("client.crt"), "--key",    pki(t.key),    "--proto",
                                   "udp",    "--remote",     net.addr_a,    "--auth-retry", t.auth_retry};
    if (t.passphrase)
        append(ca, {"--management", sock, "unix", "--management-query-passwords"});
    Daemon &c = net.start(net.b, ca, "client.log");
    e2e::MgmtClient m;
    if (t.passphrase) {
        ASSERT_TRUE(m.connect_to(sock)) << c.log();
        ASSERT_TRUE(m.until(">PASSWORD:Need 'Private Key' password")) << m.transcript << c.log();
        ASSERT_TRUE(m.send(std::string("password \"Private Key\" ") + t.passphrase + "\n"));
    }

    if (t.mismatch) {
        EXPECT_EQ(c.wait_exit(8000), 1) << c.log();
        EXPECT_TRUE(c.logged("Private key does not match the certificate")) << c.log();
        EXPECT_FALSE(c.logged("password verification failed")) << c.log();
        EXPECT_FALSE(c.logged("private-key-password-failure")) << c.log();
    } else if (!strcmp(t.auth_retry, "none")) {
        EXPECT_EQ(c.wait_exit(8000), 1) << c.log();
        EXPECT_TRUE(c.logged("Error: private key password verification failed")) << c.log();
        EXPECT_TRUE(m.until(">PASSWORD:Verification Failed: 'Private Key'", nullptr, 1000)) << m.transcript;
    } else {
        // The client restarts to try the key again; "interact" forgets the
        // pass phrase first and asks for it anew after the restart pause.
        EXPECT_TRUE(m.until(">PASSWORD:Verification Failed: 'Private Key'")) << m.transcript << c.log();
        EXPECT_TRUE(c.wait_for("SIGUSR1[soft,private-key-password-failure] received, process restarting"))
            << c.log();
        if (!strcmp(t.auth_retry, "interact")) {
            EXPECT_TRUE(m.until(">PASSWORD:Need 'Private Key' password", nullptr, 15000)) << m.transcript << c.log();
        }
        EXPECT_EQ(c.wait_exit(500), -1) << c.log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tls, KeyLoad,
    ::testing::Values(KeyLoadCase{"MismatchRetryNone", "plain.key", "none", nullptr, true},
                      KeyLoadCase{"MismatchRetryNointeract", "plain.key", "nointeract", nullptr, true},
                      KeyLoadCase{"MismatchRetryInteract", "plain.key", "interact", nullptr, true},
                      // The pass phrase is right: only the match check can refuse the key.
                      KeyLoadCase{"EncryptedMismatchRetryNointeract", "plain-enc.key", "nointeract", "keysecret",
                                  true},
                      KeyLoadCase{"WrongPassPhraseRetryNone", "client-enc.key", "none", "not-it", false},
                      KeyLoadCase{"WrongPassPhraseRetryNointeract", "client-enc.key", "nointeract", "not-it",
                                  false},
                      KeyLoadCase{"WrongPassPhraseRetryInteract", "client-enc.key", "interact", "not-it", false}),
    [](const ::testing::TestParamInfo<KeyLoadCase> &i) { return std::string(i.param.name); });

namespace {

const char kProvider[] = "/usr/lib/softhsm/libsofthsm2.so";
const char kTokenLabel[] = "corvane-e2e";

// A SoftHSM token in dir/token holding an RSA key and a client certificate
// of the test root for it; the key exists only on the token once made. The
// token's configuration file, or empty when the token could not be made.
std::string make_token(const std::string &dir)
{
    // $1 the directory, $2 the test PKI, $3 the provider, $4 the token label.
    const std::string script = R"SH(set -e
cd "$1"
mkdir token
export SOFTHSM2_CONF="$1/softhsm2.conf"
printf 'directories.tokendir = %s/token\nobjectstore.backend = file\n' "$1" > "$SOFTHSM2_CONF"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out tok.key 2>/dev/null
openssl req -new -key tok.key -subj '/C=US/O=Corvane Test/CN=token client' -out tok.csr
openssl x509 -req -in tok.csr -CA "$2/root.crt" -CAkey "$2/root.key" -set_serial 99 -days 30 \
    -extfile "$2/ext.cnf" -extensions client -out tok.crt 2>/dev/null
softhsm2-util --init-token --free --label "$4" --pin 4471 --so-pin 87654321 >/dev/null
softhsm2-util --import tok.key --token "$4" --label client --id 01 --pin 4471 >/dev/null
GNUTLS_PIN=4471 p11tool --provider "$3" --login --write --no-mark-private --load-certificate tok.crt \
    --label client --id 01 "pkcs11:token=$4" >/dev/null
rm tok.key
)SH";
    {
        std::ofstream f(dir + "/make_token.sh");
        f << script;
    }
    std::string out;
    if (e2e::sh("sh '" + dir + "/make_token.sh' '" + dir + "' '" + pki_dir() + "' " + kProvider + " " + kTokenLabel,
                &out) != 0) {
        ADD_FAILURE() << "making the token failed: " << out;
        return "";
    }
    return dir + "/softhsm2.conf";
}

// The serialized id of the token's certificate, as the daemon lists it.
std::string token_id(const std::string &conf)
{
    std::string out;
    e2e::sh("SOFTHSM2_CONF='" + conf + "' " + CORVANE_EXE + " --show-pkcs11-ids " + kProvider, &out);
    const std::string mark = "Serialized id:  ";
    const size_t p = out.find(mark);
    if (p == std::string::npos)
        return "";
    const size_t b = p + mark.size();
    return out.substr(b, out.find('\n', b) - b);
}

const char kTunnelExit[] = "SIGTERM[hard,] received, process exiting";
const char kSetUpExit[] = "SIGTERM[hard,init_instance] received, process exiting";

struct TokenCase {
    const char *name;
    const char *proto;
    bool id_query;  // the identity too is asked over the management socket
    const char *exit_line;
};

class TokenQuery : public ::testing::TestWithParam<TokenCase> {};

} // namespace

// A client whose key lives on a token, held at start and asking the
// management client for what the token needs: a SIGTERM while the question
// waits ends the client. The question ends with the signal and what it was
// for fails (the signature with the token's key, or loading the identity);
// that failure must not turn the exit into a restart that waits for the hold
// again.
TEST_P(TokenQuery, SigtermWhileTheQuestionWaitsEndsTheClient)
{
    E2E_REQUIRE();
    const TokenCase &t = GetParam();
    TlsPair p;
    ASSERT_TRUE(p.net.ok);
    const std::string conf = make_token(p.net.dir);
    ASSERT_FALSE(conf.empty());
    const std::string id = token_id(conf);
    ASSERT_FALSE(id.empty());

    const std::string sock = p.net.path("mgmt.sock");
    std::vector<std::string> ca = {"--dev", "tun", "--verb", "3", "--ifconfig", kTunB, kTunA, "--tls-client",
                                   "--ca", pki("root.crt"), "--ns-cert-type", "server", "--remote", p.net.addr_a,
                                   "--pkcs11-providers", kProvider, "--management", sock, "unix",
                                   "--management-query-passwords", "--management-hold"};
    if (!strcmp(t.proto, "udp"))
        append(ca, {"--proto", "udp"});
    else
        append(ca, {"--proto", "tcp-client", "--connect-retry", "1"});
    // A failed identity restarts the client under this --auth-retry.
    if (t.id_query)
        append(ca, {"--pkcs11-id-management", "--auth-retry", "nointeract"});
    else
        append(ca, {"--pkcs11-id", id});
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    p.start(p.server_args(t.proto), ca);
    unsetenv("SOFTHSM2_CONF");

    e2e::MgmtClient m;
    ASSERT_TRUE(m.connect_to(sock)) << p.logs();
    ASSERT_TRUE(m.until(">HOLD:Waiting for hold release")) << m.transcript << p.logs();
    ASSERT_TRUE(m.send("hold release\n"));
    const std::string question = t.id_query ? ">NEED-STR:Need 'pkcs11-id-request' string"
                                            : std::string(">PASSWORD:Need '") + kTokenLabel + " token' password";
    ASSERT_TRUE(m.until(question)) << m.transcript << p.logs();
    p.b->signal(SIGTERM);

    EXPECT_EQ(p.b->wait_exit(15000), 0) << p.logs();
    EXPECT_TRUE(p.b->logged(t.exit_line)) << p.logs();
    EXPECT_FALSE(p.b->logged("process restarting")) << p.logs();
    // Nor is the management client held again.
    EXPECT_FALSE(m.until(">HOLD:", nullptr, 1000)) << m.transcript;
}

INSTANTIATE_TEST_SUITE_P(Tls, TokenQuery,
                         ::testing::Values(TokenCase{"PinOverUdp", "udp", false, kTunnelExit},
                                           TokenCase{"PinOverTcp", "tcp", false, kTunnelExit},
                                           TokenCase{"IdentityDuringSetUp", "udp", true, kSetUpExit}),
                         [](const ::testing::TestParamInfo<TokenCase> &i) { return std::string(i.param.name); });
