// The random source (library generator or digest chain), MD5 helpers and the listings.
#include "crypto_test_util.h"

#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>

#include <openssl/evp.h>

using namespace crypto_test;

namespace {

// Checks the random source, the MD5 helpers, the algorithm listings and engine selection through
// their public calls. The generator chosen by prng_init is process-wide state, so the fixture puts
// the library generator back after a test that switched to a digest chain. Listings go straight to
// stdout and are read back by pointing descriptor 1 at a temporary file. Calls that end the
// process run inside EXPECT_EXIT, in a child whose exit code and stderr are matched, so the
// parent's state stays as it was.
class Random : public testing::Test {
protected:
    void SetUp() override
    {
        error_reset();
        set_debug_level(1, 0);
    }
    void TearDown() override { prng_init(nullptr, 0); }
};

TEST_F(Random, LibraryGeneratorFillsEveryByte)
{
    prng_init(nullptr, 0);
    uint8_t a[64] = {}, b[64] = {};
    // Both arrays start zeroed, so a call that wrote nothing would fail both comparisons below.
    prng_bytes(a, sizeof(a));
    prng_bytes(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    const uint8_t zero[64] = {};
    EXPECT_NE(memcmp(a, zero, sizeof(a)), 0);
}

// IV-sized draws are served from a pool: across several refills no draw
// repeats, and a forked child never hands out what its parent will.
TEST_F(Random, LibraryGeneratorSmallDrawsNeverRepeat)
{
    prng_init(nullptr, 0);
    std::set<std::string> seen;
    // 200 draws of 16 bytes consume 3200 bytes, enough to pass through the refill path more than
    // once.
    for (int i = 0; i < 200; ++i) {
        uint8_t iv[16];
        prng_bytes(iv, sizeof(iv));
        // The explicit length keeps zero bytes inside an IV from cutting the key short; insert
        // reports false in second for a repeated value.
        EXPECT_TRUE(seen.insert(std::string((const char *)iv, sizeof(iv))).second) << "draw " << i;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The fork copies the parent's memory, including pool bytes not yet handed out, so both
    // processes start from the same pool contents.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint8_t iv[16];
        prng_bytes(iv, sizeof(iv));
        // _exit skips atexit handlers and stdio buffers inherited from the parent. The status is 0
        // only if all 16 bytes reached the pipe.
        _exit(write(fds[1], iv, sizeof(iv)) == (ssize_t)sizeof(iv) ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies early gives end of file in the read
    // below instead of blocking it.
    close(fds[1]);
    uint8_t child[16] = {}, parent[16];
    EXPECT_EQ(read(fds[0], child, sizeof(child)), (ssize_t)sizeof(child));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent draws after the fork, so a pool that ignored the process change would give it the
    // same next 16 bytes as the child.
    prng_bytes(parent, sizeof(parent));
    EXPECT_NE(memcmp(child, parent, sizeof(parent)), 0);
}

TEST_F(Random, GetRandomIsNonNegative)
{
    // A result using the full signed range would be negative about half the time, so 1000 draws
    // expose a sign bit left set. The loop runs once per generator.
    for (int i = 0; i < 1000; ++i)
        EXPECT_GE(get_random(), 0);
    prng_init("SHA1", 16);
    for (int i = 0; i < 1000; ++i)
        EXPECT_GE(get_random(), 0);
}

// The chain's secret never leaves the process, so only its outputs can be checked here.
TEST_F(Random, DigestChainGivesFreshBlocks)
{
    prng_init("SHA1", 16);
    // SHA1 yields 20 bytes, so b1 and b2 take one block each and b3 takes two blocks plus one byte
    // of a third (20 + 20 + 1 = 41).
    uint8_t b1[20], b2[20], b3[41];
    prng_bytes(b1, 20);
    // A zero-length request is allowed between draws; b2 gets its contents from the next call.
    prng_bytes(b2, 0);
    prng_bytes(b2, 20);
    prng_bytes(b3, 41);
    EXPECT_NE(memcmp(b1, b2, 20), 0);
    EXPECT_NE(memcmp(b2, b3, 20), 0);
    // Both blocks come from one call, so the chain has to advance inside a request and not just
    // between requests.
    EXPECT_NE(memcmp(b3, b3 + 20, 20), 0);
}

TEST_F(Random, NoneSelectsLibraryGenerator)
{
    LogCapture log(7);
    prng_init("none", 16);
    EXPECT_FALSE(log.contains("PRNG init"));
    prng_init("SHA256", 32);
    // The logged size is the 32-byte SHA256 digest plus the 32 passed as the second argument.
    EXPECT_TRUE(log.contains("PRNG init md=SHA256 size=64"));
}

TEST_F(Random, UnknownChainDigestIsFatal)
{
    EXPECT_EXIT(
        {
            errors_to_stderr();
            prng_init("NOPE", 16);
        },
        testing::ExitedWithCode(1), "Message hash algorithm 'NOPE' not found");
}

TEST(Md5, DigestsAndHelpers)
{
    struct gc_arena gc = gc_new();
    uint8_t abc[] = {'a', 'b', 'c'};
    // The text form groups the digest by four bytes; the string lives in the arena, so it must be
    // used before gc_free.
    EXPECT_STREQ(md5sum(abc, 3, 0, &gc), "90015098 3cd24fb0 d6963f7d 28e17f72");
    struct md5_state s;
    struct md5_digest d1, d2;
    md5_state_init(&s);
    // Feeding 1 byte and then 2 must give the same digest as the single call over 3 bytes above.
    md5_state_update(&s, abc, 1);
    md5_state_update(&s, abc + 1, 2);
    md5_state_final(&s, &d1);
    EXPECT_EQ(hex(d1.digest, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_TRUE(md5_digest_defined(&d1));
    md5_digest_clear(&d2);
    EXPECT_FALSE(md5_digest_defined(&d2));
    EXPECT_FALSE(md5_digest_equal(&d1, &d2));
    // A cleared digest counts as undefined, yet two cleared digests compare equal, so equality
    // alone does not show that a digest was computed.
    md5_digest_clear(&d1);
    EXPECT_TRUE(md5_digest_equal(&d1, &d2));
    gc_free(&gc);
}

// Runs fn with descriptor 1 redirected to a temporary file and returns what it printed.
std::string capture_stdout(void (*fn)())
{
    // Text already buffered must go to the real stdout first, or it would end up at the head of
    // the captured listing.
    fflush(stdout);
    char path[] = "/tmp/corvane-listing-XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(1);
    dup2(fd, 1);
    fn();
    // The listing may still sit in the stdio buffer; flushing after descriptor 1 is restored would
    // send it to the real stdout and leave the file short.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    const std::string s = read_text(path);
    unlink(path);
    return s;
}

TEST(Listings, CiphersOnlyCbcCfbOfbOneLineEach)
{
    const std::string out = capture_stdout(show_available_ciphers);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("The following ciphers and cipher modes are available\nfor use with Corvane.", 0), 0u);
    // The newlines on both sides pin the complete line, so a longer name ending in the same text
    // cannot match.
    EXPECT_NE(out.find("\nBF-CBC 128 bit default key (variable)\n"), std::string::npos);
    EXPECT_NE(out.find("\nAES-256-CBC 256 bit default key (fixed)\n"), std::string::npos);
    EXPECT_NE(out.find("\nDES-EDE3-CBC 192 bit default key (fixed)\n"), std::string::npos);
    EXPECT_NE(out.find("\nAES-128-CFB 128 bit default key (fixed)\n"), std::string::npos);
    EXPECT_NE(out.find("\nAES-128-OFB 128 bit default key (fixed)\n"), std::string::npos);
    EXPECT_EQ(out.find("ECB"), std::string::npos);
    EXPECT_EQ(out.find("GCM"), std::string::npos);
    EXPECT_EQ(out.find("HMAC"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
    // Object-number order: Blowfish (nid 91) before AES (nid 419).
    EXPECT_LT(out.find("\nBF-CBC "), out.find("\nAES-128-CBC "));
    // One line per cipher: no name twice.
    std::set<std::string> seen;
    // "recommended.\n\n" is 14 characters long, so the stream begins at the first cipher line,
    // past the introduction.
    std::istringstream lines(out.substr(out.find("recommended.\n\n") + 14));
    for (std::string l; std::getline(lines, l);) {
        if (l.empty())
            continue;
        // The name is the text before the first space: "BF-CBC 128 bit ..." gives "BF-CBC".
        EXPECT_TRUE(seen.insert(l.substr(0, l.find(' '))).second) << l;
    }
}

TEST(Listings, DigestsWithShortNames)
{
    const std::string out = capture_stdout(show_available_digests);
    EXPECT_EQ(out.rfind("The following message digests are available for use with\nCorvane.", 0), 0u);
    EXPECT_NE(out.find("\nSHA1 160 bit digest size\n"), std::string::npos);
    EXPECT_NE(out.find("\nSHA256 256 bit digest size\n"), std::string::npos);
    EXPECT_NE(out.find("\nMD5 128 bit digest size\n"), std::string::npos);
    // OpenSSL 3 providers call this digest SHA2-256, while the listing has to show the short name
    // SHA256.
    EXPECT_EQ(out.find("SHA2-256"), std::string::npos);
    // Extendable-output digests cannot key an HMAC, so --auth would refuse them.
    EXPECT_EQ(out.find("SHAKE"), std::string::npos);
}

TEST(Listings, Engines)
{
    const std::string out = capture_stdout(show_available_engines);
    // Only the heading is compared, since the engines present depend on the OpenSSL build.
    EXPECT_EQ(out.rfind("OpenSSL Crypto Engines\n\n", 0), 0u);
}

TEST(Engine, AutoSelectsOnceAndStoresNone)
{
    LogCapture log(1);
    init_crypto_lib_engine("auto");
    EXPECT_TRUE(crypto_engine_selected());
    EXPECT_TRUE(log.contains("Initializing OpenSSL auto engine support"));
    // The log is emptied so that the second call can be shown to print nothing: an engine choice
    // already made is kept until uninit_crypto_lib clears it.
    log.clear();
    init_crypto_lib_engine("auto");
    EXPECT_TRUE(log.lines.empty());
    uninit_crypto_lib();
    EXPECT_FALSE(crypto_engine_selected());
}

TEST(Engine, UnknownEngineIsFatal)
{
    EXPECT_EXIT(
        {
            error_reset();
            errors_to_stderr();
            init_crypto_lib_engine("/nonexistent/engine.so");
        },
        testing::ExitedWithCode(1), "OpenSSL error: cannot load engine '/nonexistent/engine.so'");
}

}  // namespace

namespace {

// The system's OpenSSL configuration is never read: one that would switch every
// fetch to a missing provider changes nothing here.
TEST(Library, SystemConfigurationIgnored)
{
    TempDir dir;
    const std::string conf = dir.file("openssl.cnf");
    write_text(conf, "openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp_properties\n"
                     "[evp_properties]\ndefault_properties = fips=yes\n");
    // In this style the child re-executes the test binary instead of continuing a fork, so OpenSSL
    // has not been initialised there before OPENSSL_CONF is set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 needs both key types to be set up. BF-CBC is the harder one, as OpenSSL 3 keeps
    // it in the legacy provider.
    EXPECT_EXIT(
        {
            setenv("OPENSSL_CONF", conf.c_str(), 1);
            errors_to_stderr();
            struct key_type kt;
            init_key_type(&kt, "AES-128-CBC", true, "SHA256", true, 0, false, false);
            init_key_type(&kt, "BF-CBC", true, "SHA1", true, 0, false, false);
            fprintf(stderr, "fetched %s\n", kt_cipher_name(&kt));
            exit(0);
        },
        testing::ExitedWithCode(0), "fetched BF-CBC");
}

}  // namespace
