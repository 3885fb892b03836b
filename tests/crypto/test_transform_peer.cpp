// The data-channel transform against a peer written apart from it (Python's
// cryptography module): each accepts the other's packets, for every key direction.
#include "crypto_test_util.h"

#include <sstream>

using namespace crypto_test;

namespace {

// One layout of the data channel. Each field goes to both ends, into TransformSettings for the
// local side and into peer.py's command line, so a new field has to be wired into both or the two
// ends disagree on the packet format.
struct PeerRow {
    const char *name;
    const char *cipher;  // null: none
    const char *auth;    // null: none
    // Counted in bytes: 32 in the last row is the 256 of its name. Zero leaves --keysize off the
    // peer's command line.
    int keysize;
    bool use_iv;
    bool replay;
    bool long_form;
};

const PeerRow peer_rows[] = {
    {"BF_CBC_SHA1", "BF-CBC", "SHA1", 0, true, true, true},
    {"AES128_CBC_SHA1", "AES-128-CBC", "SHA1", 0, true, true, true},
    {"AES256_CBC_SHA256", "AES-256-CBC", "SHA256", 0, true, true, true},
    {"DES_EDE3_CBC_SHA1", "DES-EDE3-CBC", "SHA1", 0, true, true, true},
    {"AES128_CFB_SHA1", "AES-128-CFB", "SHA1", 0, true, true, true},
    {"AES256_OFB_SHA256", "AES-256-OFB", "SHA256", 0, true, true, true},
    {"BF_OFB_SHA1", "BF-OFB", "SHA1", 0, true, true, true},
    {"NoIv", "BF-CBC", "SHA1", 0, false, true, true},
    {"NoReplay", "BF-CBC", "SHA1", 0, true, false, true},
    {"AuthNone", "AES-128-CBC", nullptr, 0, true, true, true},
    {"CipherNone", nullptr, "SHA1", 0, true, true, true},
    {"CipherNoneAuthNone", nullptr, nullptr, 0, true, true, true},
    {"ShortPacketId", "AES-128-CBC", "SHA1", 0, true, true, false},
    {"BF_CBC_Keysize256", "BF-CBC", "SHA1", 32, true, true, true},
};

bool python_peer_available()
{
    // Minus one means not probed yet. The result is kept in a static, so Python is started once
    // for this check and not again for every parameter combination.
    static int available = -1;
    if (available < 0)
        available = system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") == 0;
    return available == 1;
}

const char *dir_arg(int kd)
{
    // The peer takes the opposite direction, so that each end receives with the other's sending key.
    switch (kd) {
    case KEYDIR_PARAM_0:
        return "1";
    case KEYDIR_PARAM_1:
        return "0";
    // A bidirectional key has no opposite to swap to, so both ends get the same setting.
    default:
        return "bi";
    }
}

class TransformPeer : public testing::TestWithParam<std::tuple<PeerRow, int>> {};

// All requests are gathered first and handed to a single run of the peer; its answers are then
// checked by position. The local transform keeps its state throughout, so the order of encrypt and
// decrypt calls decides the packet ids.
TEST_P(TransformPeer, BothWays)
{
    if (!python_peer_available())
        GTEST_SKIP() << "/usr/bin/python3 has no cryptography module (python3-cryptography)";
    const PeerRow row = std::get<0>(GetParam());
    const int kd = std::get<1>(GetParam());
    LogCapture log(1);
    TempDir dir;
    const std::string keyfile = genkey(dir);
    update_time();

    TransformSettings s;
    s.cipher = row.cipher;
    s.auth = row.auth;
    s.keysize = row.keysize;
    s.key_direction = kd;
    s.use_iv = row.use_iv;
    s.replay = row.replay;
    s.long_form = row.long_form;
    KeyedTransform local(keyfile, s);

    // The lengths straddle the 8 and 16 byte block sizes. With AES-CBC and the 8-byte long-form
    // id, 7 bytes make 15 and need one byte of padding, while 8 bytes make 16 and gain a whole
    // extra block.
    const int lengths[] = {1, 4, 7, 8, 15, 16, 17, 100, 1400};
    std::vector<std::vector<uint8_t>> payloads;
    for (int len : lengths) {
        std::vector<uint8_t> p((size_t)len);
        prng_bytes(p.data(), len);
        payloads.push_back(p);
    }

    // Our packets go to the peer for decryption; the peer encrypts the same payloads for us.
    std::ostringstream input;
    // One shared time with ids rising from 1 makes the peer's packets a single ordered sequence
    // for our replay window.
    const uint32_t peer_time = (uint32_t)now - 1000;
    for (size_t i = 0; i < payloads.size(); ++i)
        input << "E " << (i + 1) << " " << peer_time << " " << hex(payloads[i].data(), (int)payloads[i].size())
              << "\n";
    for (const auto &p : payloads) {
        const std::vector<uint8_t> packet = local.encrypt(p);
        ASSERT_FALSE(packet.empty());
        input << "D " << hex(packet.data(), (int)packet.size()) << "\n";
    }

    std::ostringstream cmd;
    cmd << "/usr/bin/python3 " << CORVANE_TEST_SOURCE_DIR << "/tests/crypto/peer.py --key " << keyfile << " --dir "
        << dir_arg(kd) << " --cipher " << (row.cipher ? row.cipher : "none") << " --auth "
        << (row.auth ? row.auth : "none");
    if (row.keysize)
        cmd << " --keysize " << row.keysize;
    if (!row.use_iv)
        cmd << " --no-iv";
    if (!row.replay)
        cmd << " --no-replay";
    if (!row.long_form)
        cmd << " --short-form";
    std::istringstream out(run_with_input(cmd.str(), input.str(), dir));

    std::vector<std::string> lines;
    for (std::string l; std::getline(out, l);)
        lines.push_back(l);
    // This must stop the test, because the loops below index lines without a further bounds check.
    // A peer that ended early also shows up here, with its command.
    ASSERT_EQ(lines.size(), 2 * payloads.size()) << cmd.str();

    for (size_t i = 0; i < payloads.size(); ++i) {
        std::vector<uint8_t> got;
        ASSERT_TRUE(local.decrypt(unhex(lines[i]), &got)) << "peer packet " << i << "\n" << log.all();
        EXPECT_EQ(got, payloads[i]) << "peer packet " << i;
    }
    for (size_t i = 0; i < payloads.size(); ++i) {
        // An answer to D holds the id, the time and the payload in hex, or starts with ERR.
        std::istringstream f(lines[payloads.size() + i]);
        std::string id, t, data;
        f >> id >> t >> data;
        // An assertion rather than an expectation, since std::stoul below would throw on "ERR".
        ASSERT_NE(id, "ERR") << "peer refused our packet " << i << ": " << lines[payloads.size() + i];
        EXPECT_EQ(unhex(data), payloads[i]) << "our packet " << i;
        const bool carries_id = row.replay;
        if (carries_id) {
            // The payloads were encrypted in order by a new transform, so the first packet has id
            // 1.
            EXPECT_EQ(std::stoul(id), i + 1);
            // The short form has no time field to compare.
            if (row.long_form) {
                EXPECT_EQ((time_t)std::stoul(t), local.pid.send.time);
            }
        }
    }
    if (row.replay) {
        // The peer's ids now fill our window: replaying its first packet is refused.
        EXPECT_FALSE(local.decrypt(unhex(lines[0])));
    }
}

std::string row_name(const testing::TestParamInfo<std::tuple<PeerRow, int>> &info)
{
    // Indexed by the key direction's numeric value, so the names must stay in the order of the
    // KEYDIR constants, and a new direction needs an entry here.
    const char *dirs[] = {"Bidirectional", "Direction0", "Direction1"};
    return std::string(std::get<0>(info.param).name) + "_" + dirs[std::get<1>(info.param)];
}

// Fourteen rows times three directions give 42 tests.
INSTANTIATE_TEST_SUITE_P(Rows, TransformPeer,
                         testing::Combine(testing::ValuesIn(peer_rows),
                                          testing::Values(KEYDIR_BIDIRECTIONAL, KEYDIR_PARAM_0, KEYDIR_PARAM_1)),
                         row_name);

// Packets also cross with the openssl command line as the cipher: its CBC output,
// framed by hand with an HMAC from the library's one-shot call, is accepted.
TEST(TransformOpensslCli, AcceptsOpensslEncCiphertext)
{
    LogCapture log(1);
    TempDir dir;
    const std::string keyfile = genkey(dir);
    update_time();
    TransformSettings s;
    s.cipher = "AES-128-CBC";
    KeyedTransform local(keyfile, s);

    struct key2 k2;
    // The keys come from the same file that local was built from, so the command line works with
    // identical key material.
    read_key_file(&k2, keyfile.c_str(), KEYFILE_REQUIRED);
    const std::string key_hex = hex(k2.keys[0].cipher, 16);
    uint8_t iv[16];
    prng_bytes(iv, sizeof(iv));
    // Plaintext: long-form packet id 1 with our time, then the payload.
    std::vector<uint8_t> plain = {0, 0, 0, 1};
    // The time is appended in network byte order, high byte first: 0x01020304 becomes 01 02 03 04.
    const uint32_t t = (uint32_t)now;
    for (int i = 3; i >= 0; --i)
        plain.push_back((uint8_t)(t >> (8 * i)));
    const std::string payload = "hello through openssl enc";
    plain.insert(plain.end(), payload.begin(), payload.end());
    write_text(dir.file("plain"), std::string(plain.begin(), plain.end()));
    // The 8-byte id and the 25-byte payload make 33 bytes, which openssl pads to 48.
    const std::string cmd = "openssl enc -aes-128-cbc -K " + key_hex + " -iv " + hex(iv, 16) + " -in " +
                            dir.file("plain") + " -out " + dir.file("ct");
    ASSERT_EQ(system(cmd.c_str()), 0);
    const std::string ct = read_text(dir.file("ct"));
    // With an explicit key and IV, openssl writes only the ciphertext, so the IV has to be put in
    // front by hand.
    std::vector<uint8_t> body(iv, iv + 16);
    body.insert(body.end(), ct.begin(), ct.end());
    // HMAC-SHA1 by the openssl command line as well.
    write_text(dir.file("body"), std::string(body.begin(), body.end()));
    // The HMAC covers IV and ciphertext together. With -r the digest comes first on the output
    // line, so its first 40 characters are the 20 bytes of SHA1.
    const std::string mac_cmd = "openssl dgst -sha1 -mac HMAC -macopt hexkey:" + hex(k2.keys[0].hmac, 20) +
                                " -r " + dir.file("body");
    std::string mac = run_with_input(mac_cmd, "", dir).substr(0, 40);
    std::vector<uint8_t> packet = unhex(mac);
    packet.insert(packet.end(), body.begin(), body.end());

    std::vector<uint8_t> got;
    ASSERT_TRUE(local.decrypt(packet, &got)) << log.all();
    EXPECT_EQ(std::string(got.begin(), got.end()), payload);
    // The raw keys are cleared from the stack once the packet has been checked.
    memset(&k2, 0, sizeof(k2));
}

}  // namespace
