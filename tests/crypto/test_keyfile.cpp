// Static key files: the writer's exact format, the reader's tolerance and its fatal messages,
// the passphrase digest and the tls-auth contexts.
#include "crypto_test_util.h"

#include <openssl/hmac.h>

using namespace crypto_test;

namespace {

// 128 bytes as the writer lays them out: 8 lines of 32 hex digits.
std::string key_lines(uint8_t seed)
{
    std::string s;
    for (int line = 0; line < 8; ++line) {
        for (int i = 0; i < 16; ++i) {
            char b[3];
            // The cast wraps at 256. Seed 0x10 gives 0x10 to 0x8f, and seed 0x90 goes on from 0x90
            // through 0xff to 0x0f, so the two blocks together hold each byte value once and a
            // misplaced byte shows.
            snprintf(b, sizeof(b), "%02x", (uint8_t)(seed + line * 16 + i));
            s += b;
        }
        s += "\n";
    }
    return s;
}

// Both marker lines carry their own newline, so tests can join them directly with key_lines.
const std::string HEAD = "-----BEGIN Corvane Static key V1-----\n";
const std::string FOOT = "-----END Corvane Static key V1-----\n";

// Base of the key file tests, including the two parameterised ones. GoogleTest builds a new
// fixture object for each test, so every test works in its own TempDir.
class KeyFile : public testing::Test {
protected:
    void SetUp() override
    {
        error_reset();
        set_suppress_timestamps(true);
        set_debug_level(1, 0);
    }
    TempDir dir;
};

TEST_F(KeyFile, WriterProducesExactFormat)
{
    const std::string f = dir.file("key");
    // The old file is longer than a key file and has mode 0644, so the size and mode checks below
    // show that the writer drops the old content and narrows the permissions.
    write_text(f, "old content that is longer than the new key file would ever be ..." + std::string(800, 'x'),
               0644);
    // The result counts bits: 2 keys * 128 bytes * 8 = 2048.
    EXPECT_EQ(write_key_file(2, f.c_str()), 2048);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_text(f);
    // 72 bytes of comments and header, 16 lines of 33 bytes and 36 bytes of footer: 72 + 528 + 36
    // = 636.
    ASSERT_EQ(text.size(), 636u);
    const std::string top = "#\n# 2048 bit Corvane static key\n#\n-----BEGIN Corvane Static key V1-----\n";
    const std::string bottom = "-----END Corvane Static key V1-----\n";
    ASSERT_EQ(text.substr(0, top.size()), top);
    ASSERT_EQ(text.substr(text.size() - bottom.size()), bottom);
    for (int line = 0; line < 16; ++line) {
        const std::string l = text.substr(top.size() + 33 * (size_t)line, 33);
        // The first character that is not a lower-case hex digit has to be the newline at index
        // 32, so a short line or an upper-case digit fails.
        EXPECT_EQ(l.find_first_not_of("0123456789abcdef"), 32u) << l;
        EXPECT_EQ(l[32], '\n');
    }

    struct key2 k2;
    // The start value of -1 is replaced by the reader; the check for KEYFILE_DONE below then shows
    // that the footer was reached.
    int state = -1;
    read_key_file_state(&k2, f.c_str(), KEYFILE_REQUIRED, &state);
    EXPECT_EQ(k2.n, 2);
    EXPECT_EQ(state, KEYFILE_DONE);
    std::string hexdata;
    // The first dash followed by a newline ends the header line, so two characters further on the
    // hex data begins.
    for (size_t pos = text.find("-\n") + 2; pos < text.find("-----END"); ++pos) {
        if (text[pos] != '\n')
            hexdata += text[pos];
    }
    // Compares both keys as one run of 256 bytes: each key takes its 64 cipher bytes and then its
    // 64 HMAC bytes in file order.
    EXPECT_EQ(hex((const uint8_t *)k2.keys, 256), hexdata);
}

TEST_F(KeyFile, WriterFailsOnUnwritablePath)
{
    // The parent directories don't exist, so the open fails. The expected text stops before the
    // system's reason, which depends on the platform.
    const std::string f = dir.file("no/such/dir/key");
    EXPECT_EXIT(
        {
            errors_to_stderr();
            write_key_file(2, f.c_str());
        },
        testing::ExitedWithCode(1), rx("Cannot open shared secret file '" + f + "' for write: "));
}

// A key file the reader accepts without exiting, with the number of whole keys it finds and the
// state it stops in.
struct TolerantCase {
    const char *name;
    std::string text;
    int n;
    int state;
};

class KeyFileTolerant : public KeyFile, public testing::WithParamInterface<TolerantCase> {};

TEST_P(KeyFileTolerant, Reads)
{
    const TolerantCase &c = GetParam();
    const std::string f = dir.file("key");
    write_text(f, c.text);
    struct key2 k2;
    int state = -1;
    // Flags of 0 leave out KEYFILE_REQUIRED, so a missing header or footer is not fatal and can be
    // seen in n and state.
    read_key_file_state(&k2, f.c_str(), 0, &state);
    EXPECT_EQ(k2.n, c.n);
    EXPECT_EQ(state, c.state);
    if (c.n >= 1) {
        EXPECT_EQ(k2.keys[0].cipher[0], 0x10);
        // The last byte of the first 128-byte block: 0x10 + 127 = 0x8f.
        EXPECT_EQ(k2.keys[0].hmac[63], (uint8_t)(0x10 + 127));
    }
}

std::string upper_with_blanks(std::string s)
{
    for (char &ch : s)
        ch = (char)toupper((unsigned char)ch);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        // A blank follows indexes 3, 10, 17 and so on, a tab after odd ones and a space after even
        // ones. The one after index 3 falls between two hex pairs, the one after index 10 splits a
        // pair, so the reader has to skip blanks in both places.
        if (i % 7 == 3)
            out += (i % 2) ? "\t" : " ";
    }
    return out;
}

// A hex pair split across a line break: the data re-wrapped at odd widths.
std::string rewrapped(const std::string &lines, size_t width)
{
    std::string flat;
    for (char ch : lines)
        if (ch != '\n')
            flat += ch;
    std::string out;
    // With width 31 the first line ends on the first digit of the 16th pair, and its second digit
    // opens the next line. The last line may be shorter.
    for (size_t i = 0; i < flat.size(); i += width)
        out += flat.substr(i, width) + "\n";
    return out;
}

// The header counts only at the start of a line, but text may follow it there; one leading space
// leaves the reader in KEYFILE_SEEK_HEAD with no keys. Data beyond 256 bytes is skipped and the
// footer is still found. With no footer the state stays at KEYFILE_DATA_FULL, and a different
// footer line leaves it at KEYFILE_FOOT; in both cases the keys already read still count.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFileTolerant,
    testing::Values(
        TolerantCase{"CommentsBeforeHead", "# comment\n\n  some text\n" + HEAD + key_lines(0x10) + key_lines(0x90) + FOOT,
                     2, KEYFILE_DONE},
        TolerantCase{"IndentedHeadNotRecognised", " " + HEAD + key_lines(0x10) + key_lines(0x90) + FOOT, 0,
                     KEYFILE_SEEK_HEAD},
        TolerantCase{"UpperCaseTabsSpaces", HEAD + upper_with_blanks(key_lines(0x10) + key_lines(0x90)) + FOOT, 2,
                     KEYFILE_DONE},
        TolerantCase{"PairsSpanLines", HEAD + rewrapped(key_lines(0x10) + key_lines(0x90), 31) + FOOT, 2,
                     KEYFILE_DONE},
        TolerantCase{"OneKey", HEAD + key_lines(0x10) + FOOT, 1, KEYFILE_DONE},
        TolerantCase{"ExtraDataIgnored", HEAD + key_lines(0x10) + key_lines(0x90) + key_lines(0x20) + FOOT, 2,
                     KEYFILE_DONE},
        TolerantCase{"NoFooter", HEAD + key_lines(0x10) + key_lines(0x90), 2, KEYFILE_DATA_FULL},
        TolerantCase{"WrongFooter", HEAD + key_lines(0x10) + "-----END Something-----\n", 1, KEYFILE_FOOT},
        TolerantCase{"HeadWithTrailingText", "-----BEGIN Corvane Static key V1----- trailing\n" + key_lines(0x10) +
                                                 FOOT,
                     1, KEYFILE_DONE}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KeyFile, InlineTextReads)
{
    const std::string text = HEAD + key_lines(0x10) + key_lines(0x90) + FOOT;
    struct key2 k2;
    // With KEYFILE_INLINE_TEXT the second argument is the key text itself and not a path.
    read_key_file(&k2, text.c_str(), KEYFILE_INLINE_TEXT | KEYFILE_REQUIRED);
    EXPECT_EQ(k2.n, 2);
}

// A key file or inline text that must end the process with the given message.
struct FatalCase {
    const char *name;
    std::string text;  // written to the file, or given inline
    bool inline_text;
    unsigned int flags;
    std::string message;  // %F stands for the file name
};

class KeyFileFatal : public KeyFile, public testing::WithParamInterface<FatalCase> {};

TEST_P(KeyFileFatal, StopsWithMessage)
{
    const FatalCase &c = GetParam();
    const std::string f = dir.file("key");
    if (!c.inline_text)
        write_text(f, c.text);
    std::string expect = c.message;
    // The file name is known only at run time, as each test has its own directory. It is filled in
    // before rx runs, so that special characters in the path and the brackets of [[INLINE]] are
    // escaped too. Just the first %F is replaced.
    const size_t at = expect.find("%F");
    if (at != std::string::npos)
        expect.replace(at, 2, c.inline_text ? "[[INLINE]]" : f);
    EXPECT_EXIT(
        {
            errors_to_stderr();
            struct key2 k2;
            read_key_file(&k2, c.inline_text ? c.text.c_str() : f.c_str(),
                          c.flags | (c.inline_text ? KEYFILE_INLINE_TEXT : 0));
        },
        testing::ExitedWithCode(1), rx(expect));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFileFatal,
    testing::Values(
        FatalCase{"PrintableNonHex", HEAD + key_lines(0x10).substr(0, 41) + "g" + key_lines(0x90) + FOOT, false, 0,
                  "Non-Hex character ('g') found at line 3 in key file '%F' (20/128/256 bytes found/min/max)"},
        FatalCase{"UnprintableNonHex", HEAD + "00112233\x01" + key_lines(0x90) + FOOT, false, 0,
                  "Non-Hex, unprintable character (0x01) found at line 2 in key file '%F' (4/128/256 bytes "
                  "found/min/max)"},
        FatalCase{"TooLarge", std::string(2048, '#'), false, 0, "Key file ('%F') can be a maximum of 2048 bytes"},
        FatalCase{"NoHeaderRequired", key_lines(0x10), false, KEYFILE_REQUIRED,
                  "Insufficient key material or header text not found in file '%F' (0/128/256 bytes found/min/max)"},
        FatalCase{"ShortRequired", HEAD + key_lines(0x10).substr(0, 100) + "\n" + FOOT, false, KEYFILE_REQUIRED,
                  "Insufficient key material or header text not found in file '%F' (48/128/256 bytes "
                  "found/min/max)"},
        FatalCase{"NoFooterRequired", HEAD + key_lines(0x10) + key_lines(0x90), false, KEYFILE_REQUIRED,
                  "Footer text not found in file '%F' (256/128/256 bytes found/min/max)"},
        FatalCase{"InlineNoFooter", HEAD + key_lines(0x10) + key_lines(0x90), true, KEYFILE_REQUIRED,
                  "Footer text not found in file '%F' (256/128/256 bytes found/min/max)"},
        FatalCase{"InlineCutInData", HEAD + key_lines(0x10).substr(0, 70), true, KEYFILE_REQUIRED,
                  "Non-Hex, unprintable character (0x00) found at line 4 in key file '%F' (34/128/256 bytes "
                  "found/min/max)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KeyFile, MissingFileIsFatal)
{
    const std::string f = dir.file("absent");
    EXPECT_EXIT(
        {
            errors_to_stderr();
            struct key2 k2;
            read_key_file(&k2, f.c_str(), 0);
        },
        testing::ExitedWithCode(1), rx("Cannot open file key file '" + f + "': "));
}

TEST_F(KeyFile, OneKeyNeedsBidirectionalUse)
{
    const std::string f = dir.file("key");
    write_text(f, HEAD + key_lines(0x10) + FOOT);
    struct key2 k2;
    read_key_file(&k2, f.c_str(), KEYFILE_REQUIRED);
    ASSERT_EQ(k2.n, 1);
    // One key is enough when one is required, so this call returns; the same file fails below when
    // two are required.
    must_have_n_keys(f.c_str(), "secret", &k2, 1);
    EXPECT_EXIT(
        {
            errors_to_stderr();
            must_have_n_keys(f.c_str(), "secret", &k2, 2);
        },
        testing::ExitedWithCode(1),
        rx("Key file '" + f +
           "' used in --secret contains insufficient key material [keys found=1 required=2] -- try generating a "
           "new key file with 'corvane --genkey --secret [file]', or use the existing key file in bidirectional "
           "mode by specifying --secret without a key direction parameter"));
}

TEST_F(KeyFile, GroupReadableFileWarns)
{
    LogCapture log(1);
    const std::string f = dir.file("key");
    write_key_file(2, f.c_str());
    // The writer creates the file with mode 0600; adding read access for the group is enough for
    // the warning. The read itself still succeeds.
    chmod(f.c_str(), 0640);
    struct key2 k2;
    read_key_file(&k2, f.c_str(), KEYFILE_REQUIRED);
    EXPECT_TRUE(log.contains("WARNING: file '" + f + "' is group or others accessible"));
}

TEST_F(KeyFile, SecondKeyWeakDesIsBad)
{
    // Key 1 is random, key 2's first DES block is a weak key (parity already odd).
    std::string k1 = key_lines(0x10);
    // One line of the file is 33 characters, so substr(33) drops the second key's first line. The
    // replacement holds 16 bytes of 0x01, which puts the weak key in the first 8-byte DES block
    // and leaves the length of the file unchanged.
    std::string k2text = "01010101010101010101010101010101\n" + key_lines(0x90).substr(33);
    const std::string f = dir.file("key");
    write_text(f, HEAD + k1 + k2text + FOOT);
    struct key_type kt;
    init_key_type(&kt, "DES-EDE3-CBC", true, "SHA1", true, 0, false, false);
    struct key2 keys;
    read_key_file(&keys, f.c_str(), KEYFILE_REQUIRED);
    EXPECT_EXIT(
        {
            errors_to_stderr();
            verify_fix_key2(&keys, &kt, f.c_str());
        },
        testing::ExitedWithCode(1), rx("Key #2 in '" + f + "' is bad.  Try making a new key with --genkey."));
}

// Passphrase files and the tls-auth contexts.

TEST_F(KeyFile, PassphraseTooSmall)
{
    const std::string f = dir.file("pass");
    // Seven characters and no newline, one below the minimum.
    write_text(f, "1234567");
    EXPECT_EXIT(
        {
            errors_to_stderr();
            uint8_t out[64];
            read_passphrase_hash(f.c_str(), get_md("SHA1"), out, sizeof(out));
        },
        testing::ExitedWithCode(1),
        rx("Passphrase file '" + f + "' is too small (must have at least 8 characters)"));
}

TEST_F(KeyFile, PassphraseDigestIncludesNewline)
{
    const std::string f = dir.file("pass");
    // Seven letters and digits plus the newline make exactly 8, so the file is accepted only
    // because the newline counts.
    write_text(f, "secret7\n");
    uint8_t out[64];
    EXPECT_EQ(read_passphrase_hash(f.c_str(), get_md("SHA1"), out, sizeof(out)), 20);
    const std::string line = run_with_input("openssl dgst -sha1 -r " + f, "", dir);
    // With -r the tool prints the digest before the file name; 40 hex digits are the 20 bytes of
    // SHA1.
    EXPECT_EQ(hex(out, 20), line.substr(0, 40));
    // out was not initialised, so the zeros after the digest have to come from
    // read_passphrase_hash.
    for (int i = 20; i < 64; ++i)
        EXPECT_EQ(out[i], 0);
}

// tls-auth: the HMAC of a no-cipher transform with the handshake key contexts.
std::vector<uint8_t> tls_auth_packet(struct key_ctx_bi *ctx, bool sending_side_encrypt)
{
    struct packet_id pid;
    packet_id_init(&pid, 64, 15);
    // The members are set by position, so this list depends on the order in which crypto_options
    // declares them.
    struct crypto_options opt = {ctx, &pid, nullptr, CRYPTO_FLAG_PID_LONG_FORM};
    struct frame fr = {};
    fr.link_mtu = 1500;
    fr.extra_buffer = 64;
    struct buffer in = alloc_buf(2000), work = alloc_buf(2000);
    // Copying the struct copies the pointer and not the storage. b can then move its own offset
    // and length, while in keeps what free_buf needs.
    struct buffer b = in;
    // The 200 bytes of headroom leave space to prepend the packet id and the HMAC.
    EXPECT_TRUE(buf_init(&b, 200));
    EXPECT_TRUE(buf_write(&b, "ctl", 3));
    (void)sending_side_encrypt;
    corvane_encrypt(&b, work, &opt, &fr);
    // The bytes are copied out before in and work are freed. The result is the 20-byte HMAC, the
    // 8-byte long-form packet id and the 3 bytes of payload.
    std::vector<uint8_t> p(BPTR(&b), BPTR(&b) + BLEN(&b));
    free_buf(&in);
    free_buf(&work);
    packet_id_free(&pid);
    return p;
}

TEST_F(KeyFile, TlsAuthFromKeyFileWithDirections)
{
    LogCapture log(1);
    const std::string f = dir.file("ta.key");
    write_key_file(2, f.c_str());
    struct key_type kt;
    // The key type names a cipher, but the handshake contexts are built for the HMAC alone, as the
    // null cipher below confirms.
    init_key_type(&kt, "BF-CBC", true, "SHA1", true, 0, false, false);
    struct key_ctx_bi a = {}, b = {};
    // Both ends load the same file with opposite directions, so the sending key of a is the
    // receiving key of b.
    get_tls_handshake_key(&kt, &a, f.c_str(), KEYDIR_PARAM_0, 0);
    get_tls_handshake_key(&kt, &b, f.c_str(), KEYDIR_PARAM_1, 0);
    EXPECT_TRUE(log.contains("Control Channel Authentication: using '" + f + "' as a Corvane static key file"));
    EXPECT_EQ(a.encrypt.cipher, nullptr);  // authentication only
    ASSERT_NE(a.encrypt.hmac, nullptr);

    // HMAC key of direction 0's sending side is key 0's HMAC bytes.
    struct key2 k2;
    read_key_file(&k2, f.c_str(), KEYFILE_REQUIRED);
    const auto packet = tls_auth_packet(&a, true);
    uint8_t mac[20];
    unsigned int n = 0;
    // Recomputes the tag independently: the key is the first 20 of the 64 HMAC bytes, and the
    // message is all that follows the tag, packet id included.
    HMAC(EVP_sha1(), k2.keys[0].hmac, 20, packet.data() + 20, packet.size() - 20, mac, &n);
    EXPECT_EQ(hex(mac, 20), hex(packet.data(), 20));

    // The other end (direction 1) receives with that key.
    struct packet_id pid;
    // The receiver has a packet id state of its own, because replay checking must not depend on
    // the sender's counter.
    packet_id_init(&pid, 64, 15);
    struct crypto_options opt = {&b, &pid, nullptr, CRYPTO_FLAG_PID_LONG_FORM};
    struct frame fr = {};
    fr.link_mtu = 1500;
    struct buffer in = alloc_buf(2000), work = alloc_buf(2000);
    struct buffer buf = in;
    ASSERT_TRUE(buf_init(&buf, 100));
    ASSERT_TRUE(buf_write(&buf, packet.data(), (int)packet.size()));
    // Succeeds only if the HMAC matches and the packet id is accepted; both are then stripped,
    // which leaves just the payload.
    EXPECT_TRUE(corvane_decrypt(&buf, work, &opt, &fr));
    EXPECT_EQ(std::string((char *)BPTR(&buf), (size_t)BLEN(&buf)), "ctl");
    free_buf(&in);
    free_buf(&work);
    packet_id_free(&pid);
    free_key_ctx_bi(&a);
    free_key_ctx_bi(&b);
    memset(&k2, 0, sizeof(k2));
}

TEST_F(KeyFile, TlsAuthOneKeyFileIsPassphrase)
{
    LogCapture log(1);
    const std::string f = dir.file("ta.key");
    // A well-formed key file, but with one key in place of two. get_tls_handshake_key then treats
    // the file as a passphrase and hashes all of it, header and footer lines included.
    write_text(f, HEAD + key_lines(0x10) + FOOT);
    struct key_type kt;
    init_key_type(&kt, "BF-CBC", true, "SHA1", true, 0, false, false);
    struct key_ctx_bi a = {};
    get_tls_handshake_key(&kt, &a, f.c_str(), KEYDIR_BIDIRECTIONAL, 0);
    EXPECT_TRUE(log.contains("Control Channel Authentication: using '" + f + "' as a free-form passphrase file"));
    // The HMAC key is the SHA1 of the whole file.
    const std::string digest = run_with_input("openssl dgst -sha1 -r " + f, "", dir).substr(0, 40);
    const auto packet = tls_auth_packet(&a, true);
    // The tool prints hex, while HMAC needs the 20 raw bytes.
    const std::vector<uint8_t> key = unhex(digest);
    uint8_t mac[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), 20, packet.data() + 20, packet.size() - 20, mac, &n);
    EXPECT_EQ(hex(mac, 20), hex(packet.data(), 20));
    free_key_ctx_bi(&a);
    // With a key direction a passphrase has too few keys.
    EXPECT_EXIT(
        {
            errors_to_stderr();
            struct key_ctx_bi c = {};
            get_tls_handshake_key(&kt, &c, f.c_str(), KEYDIR_PARAM_0, 0);
        },
        testing::ExitedWithCode(1), rx("used in --tls-auth contains insufficient key material [keys found=1 required=2]"));
}

TEST_F(KeyFile, TlsAuthInlineNeedsTwoKeys)
{
    struct key_type kt;
    init_key_type(&kt, "BF-CBC", true, "SHA1", true, 0, false, false);
    const std::string two = HEAD + key_lines(0x10) + key_lines(0x90) + FOOT;
    struct key_ctx_bi a = {};
    // Inline text has to hold both keys. There is no passphrase fallback as with a file, so the
    // one-key text below is fatal even for bidirectional use.
    get_tls_handshake_key(&kt, &a, two.c_str(), KEYDIR_PARAM_1, HANDSHAKE_KEY_INLINE);
    EXPECT_TRUE(key_ctx_bi_defined(&a));
    free_key_ctx_bi(&a);
    // Freeing also resets the context, so it no longer counts as defined.
    EXPECT_FALSE(key_ctx_bi_defined(&a));
    const std::string one = HEAD + key_lines(0x10) + FOOT;
    EXPECT_EXIT(
        {
            errors_to_stderr();
            struct key_ctx_bi c = {};
            get_tls_handshake_key(&kt, &c, one.c_str(), KEYDIR_BIDIRECTIONAL, HANDSHAKE_KEY_INLINE);
        },
        testing::ExitedWithCode(1), rx("INLINE tls-auth file lacks the requisite 2 keys"));
}

TEST_F(KeyFile, TlsAuthAbsentWithoutFileOrDigest)
{
    struct key_type kt;
    // No digest means no HMAC, so no handshake context is built, and the path that doesn't exist
    // causes no fatal error.
    init_key_type(&kt, "BF-CBC", true, nullptr, false, 0, false, false);
    struct key_ctx_bi a;
    // Non-zero garbage would look like a defined context, so the check below passes only if
    // get_tls_handshake_key clears the struct first.
    memset(&a, 0x5A, sizeof(a));
    get_tls_handshake_key(&kt, &a, "/nonexistent", KEYDIR_BIDIRECTIONAL, 0);
    EXPECT_FALSE(key_ctx_bi_defined(&a));
}

TEST_F(KeyFile, KeyBytesNeverLogged)
{
    // The high level lets verbose key messages through, which is where key bytes would be most
    // likely to appear.
    LogCapture log(9);
    const std::string f = dir.file("key");
    write_key_file(2, f.c_str());
    struct key2 k2;
    read_key_file(&k2, f.c_str(), KEYFILE_REQUIRED);
    struct key_type kt;
    init_key_type(&kt, "DES-EDE3-CBC", true, "SHA1", true, 0, false, false);
    // Runs before any context is built, so the bytes searched for at the end are the ones the
    // contexts and key2_print were given, after any parity change.
    verify_fix_key2(&k2, &kt, f.c_str());
    struct key_ctx_bi ctx;
    init_key_ctx(&ctx.encrypt, &k2.keys[0], &kt, 1, "Static Encrypt");
    init_key_ctx(&ctx.decrypt, &k2.keys[1], &kt, 0, "Static Decrypt");
    key2_print(&k2, &kt, "Master Encrypt", "Master Decrypt");
    struct key gen;
    generate_key_random(&gen, &kt);
    // Taken after the last call that handles keys, so the output of all of them is searched.
    const std::string logged = log.all();
    // Both labels have to be present; otherwise the search below would also pass on an empty log.
    EXPECT_NE(logged.find("Static Encrypt: CIPHER KEY: "), std::string::npos);
    EXPECT_NE(logged.find("Master Encrypt (hmac): "), std::string::npos);
    for (const struct key *k : std::vector<const struct key *>{&k2.keys[0], &k2.keys[1], &gen}) {
        // Neither the whole key nor any 4-byte run of it, in the logger's hex forms.
        for (int off = 0; off + 4 <= 24; off += 4) {
            // Offsets 0, 4 and so on up to 20 give six runs for each field. A run of 4 bytes is 8
            // hex digits, long enough that a chance match is unlikely.
            EXPECT_EQ(logged.find(hex(k->cipher + off, 4)), std::string::npos) << off;
            EXPECT_EQ(logged.find(hex(k->hmac + off, 4)), std::string::npos) << off;
        }
    }
    free_key_ctx_bi(&ctx);
}

}  // namespace
