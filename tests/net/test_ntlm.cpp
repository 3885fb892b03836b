// NTLM messages: the negotiate message, the authenticate message's layout,
// the NTLMv1 response against the published MS-NLMP test values, the NTLMv2
// proof recomputed here with the MS-NLMP response key, and challenges whose
// fields point outside the decoded bytes.
#include "net/ntlm.h"

#include "core/base64.h"
#include "core/otime.h"
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const char *h)
{
    Bytes b;
    for (; h[0] && h[1]; h += 2)
        b.push_back((uint8_t)std::stoi(std::string(h, 2), nullptr, 16));
    return b;
}

Bytes b64d(const char *s)
{
    Bytes b(strlen(s));
    int n = base64_decode(s, b.data(), (int)b.size());
    b.resize(n < 0 ? 0 : (size_t)n);
    return b;
}

std::string b64e(const Bytes &b)
{
    char *s = nullptr;
    base64_encode(b.data(), (int)b.size(), &s);
    std::string r(s);
    free(s);
    return r;
}

unsigned le16(const Bytes &b, size_t o) { return b[o] | (unsigned)b[o + 1] << 8; }
uint32_t le32(const Bytes &b, size_t o) { return le16(b, o) | (uint32_t)le16(b, o + 2) << 16; }
void put16(Bytes &b, size_t o, unsigned v)
{
    b[o] = (uint8_t)v;
    b[o + 1] = (uint8_t)(v >> 8);
}
void put32(Bytes &b, size_t o, uint32_t v)
{
    put16(b, o, v & 0xffff);
    put16(b, o + 2, v >> 16);
}

// A challenge message: 48 bytes of header and optional target information.
Bytes type2(const Bytes &challenge, bool with_ti, size_t ti_len, unsigned ti_field_len, uint32_t ti_offset)
{
    Bytes m(48 + ti_len, 0);
    memcpy(m.data(), "NTLMSSP", 8);
    put32(m, 8, 2);
    put32(m, 20, 0x00000202 | (with_ti ? 0x00800000 : 0));
    memcpy(m.data() + 24, challenge.data(), 8);
    put16(m, 40, ti_field_len);
    put16(m, 42, ti_field_len);
    put32(m, 44, ti_offset);
    for (size_t i = 0; i < ti_len; ++i)
        m[48 + i] = (uint8_t)(0x40 + i);
    return m;
}

Bytes secbuf(const Bytes &m, size_t field)
{
    const unsigned len = le16(m, field);
    const uint32_t off = le32(m, field + 4);
    EXPECT_EQ(len, le16(m, field + 2));
    EXPECT_LE(off + len, m.size());
    return Bytes(m.begin() + off, m.begin() + off + len);
}

class NtlmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&p_, 0, sizeof(p_));
        now = 1700000000;
    }
    void creds(const char *user, const char *pass, int method)
    {
        strncpynt(p_.up.username, user, sizeof(p_.up.username));
        strncpynt(p_.up.password, pass, sizeof(p_.up.password));
        p_.auth_method = method;
    }
    Bytes phase3(const Bytes &challenge_msg)
    {
        struct gc_arena gc = gc_new();
        const char *r = ntlm_phase_3(&p_, b64e(challenge_msg).c_str(), &gc);
        Bytes out = r ? b64d(r) : Bytes();
        gc_free(&gc);
        return out;
    }
    struct http_proxy_info p_;
};

const Bytes CHALLENGE = unhex("0123456789abcdef");

TEST_F(NtlmTest, NegotiateMessage)
{
    struct gc_arena gc = gc_new();
    const char *t1 = ntlm_phase_1(&p_, &gc);
    EXPECT_STREQ("TlRMTVNTUAABAAAAAgIAAA==", t1);
    EXPECT_EQ(unhex("4e544c4d5353500001000000" "02020000"), b64d(t1));
    gc_free(&gc);
}

// MS-NLMP 4.2.2: user "User", domain "Domain", password "Password".
TEST_F(NtlmTest, V1ResponseAndLayout)
{
    creds("Domain\\User", "Password", PROXY_AUTH_NTLM);
    const Bytes m = phase3(type2(CHALLENGE, false, 0, 0, 0));
    ASSERT_EQ(64u + 24 + 4 + 6, m.size());
    EXPECT_EQ(0, memcmp(m.data(), "NTLMSSP", 8));
    EXPECT_EQ(3u, le32(m, 8));
    EXPECT_EQ(unhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"), secbuf(m, 20));
    EXPECT_EQ(64u, le32(m, 24));
    const Bytes user = secbuf(m, 36), domain = secbuf(m, 28);
    EXPECT_EQ("User", std::string(user.begin(), user.end()));     // as configured, not wide
    EXPECT_EQ("Domain", std::string(domain.begin(), domain.end()));
    EXPECT_EQ(88u, le32(m, 40));   // user name right after the response
    EXPECT_EQ(92u, le32(m, 32));   // then the domain
    for (size_t f : {12u, 44u, 52u}) {  // empty buffers point at the payload's end
        EXPECT_EQ(0u, le16(m, f));
        EXPECT_EQ(m.size(), le32(m, f + 4));
    }
    EXPECT_EQ(0x202u, le32(m, 60));
}

TEST_F(NtlmTest, V1ZeroChallengeStillThreeBlocks)
{
    creds("alice", "pw", PROXY_AUTH_NTLM);
    const Bytes m = phase3(type2(Bytes(8, 0), false, 0, 0, 0));
    EXPECT_EQ(24u, secbuf(m, 20).size());
    EXPECT_EQ(0u, secbuf(m, 28).size());  // no backslash: empty domain
}

// NTLMv2: the proof recomputed with the MS-NLMP response key of User/Domain/Password
// (NTOWFv2 = 0c868a403bfd7a93a3001ef22ef02e3f) over the challenge and the blob sent.
TEST_F(NtlmTest, V2ProofAndBlob)
{
    creds("Domain\\User", "Password", PROXY_AUTH_NTLM2);
    const Bytes m = phase3(type2(CHALLENGE, true, 40, 40, 48));
    const Bytes nt = secbuf(m, 20);
    ASSERT_EQ(16u + 72u, nt.size());
    const Bytes blob(nt.begin() + 16, nt.end());
    EXPECT_EQ(1, blob[0]);
    EXPECT_EQ(1, blob[1]);
    const uint64_t ts = (uint64_t)1700000000 * 10000000ULL + 116444736000000000ULL;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ((uint8_t)(ts >> (8 * i)), blob[8 + i]);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(0x40 + i, blob[28 + i]);

    const Bytes key = unhex("0c868a403bfd7a93a3001ef22ef02e3f");
    Bytes input = CHALLENGE;
    input.insert(input.end(), blob.begin(), blob.end());
    uint8_t proof[16];
    unsigned int len = 0;
    HMAC(EVP_md5(), key.data(), 16, input.data(), input.size(), proof, &len);
    EXPECT_EQ(Bytes(proof, proof + 16), Bytes(nt.begin(), nt.begin() + 16));
}

struct BlobCase {
    const char *name;
    bool flag;
    size_t ti_bytes;
    unsigned ti_len_field;
    uint32_t ti_offset;
    size_t expect_blob;
};

// The target information is copied only with its flag, at most 96 bytes, and
// never from beyond the decoded challenge.
TEST_F(NtlmTest, V2TargetInfoBounds)
{
    const BlobCase cases[] = {
        {"no-flag", false, 40, 40, 48, 32},
        {"forty", true, 40, 40, 48, 72},
        {"capped-at-96", true, 80, 200, 30, 128},
        {"length-past-end", true, 20, 200, 48, 52},
        {"offset-past-end", true, 20, 20, 1000, 32},
        {"offset-huge", true, 20, 20, 0xfffffff0u, 32},
        // As real servers send it: names and time stamp, far past 127 characters of Base64.
        {"real-size", true, 200, 200, 48, 128},
    };
    creds("alice", "pw", PROXY_AUTH_NTLM2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes m = phase3(type2(CHALLENGE, c.flag, c.ti_bytes, c.ti_len_field, c.ti_offset));
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(16 + c.expect_blob, secbuf(m, 20).size());
    }
}

TEST_F(NtlmTest, CorruptOrShortChallenges)
{
    creds("alice", "pw", PROXY_AUTH_NTLM2);
    struct gc_arena gc = gc_new();
    EXPECT_EQ(nullptr, ntlm_phase_3(&p_, "!!!!", &gc));
    // More than the decoding area holds is refused, never written past it.
    const std::string big = b64e(Bytes(400, 'A'));
    EXPECT_EQ(nullptr, ntlm_phase_3(&p_, big.c_str(), &gc));
    // A short message is not an error: missing bytes read as zero.
    EXPECT_NE(nullptr, ntlm_phase_3(&p_, "TlRMTVNTUAACAAAA", &gc));
    gc_free(&gc);
}

TEST_F(NtlmTest, IdentityTooLongKeepsUserName)
{
    const std::string user = std::string(40, 'D') + "\\" + std::string(100, 'u');
    creds(user.c_str(), "pw", PROXY_AUTH_NTLM2);
    set_debug_level(3, 0);
    const Bytes m = phase3(type2(CHALLENGE, false, 0, 0, 0));
    EXPECT_EQ(100u, secbuf(m, 36).size());
    EXPECT_EQ(40u, secbuf(m, 28).size());
}

TEST(NtlmHelpers, DesKeysAndWideText)
{
    const unsigned char part[7] = {0xa4, 0xf4, 0x9c, 0x40, 0x65, 0x10, 0xbd};
    unsigned char key[8];
    create_des_keys(part, key);
    for (unsigned char k : key)
        EXPECT_EQ(1, __builtin_popcount(k) & 1) << "odd parity";
    EXPECT_EQ(0xa4, key[0] & 0xfe);
    char wide[16];
    EXPECT_EQ(8, unicodize(wide, "abc"));
    EXPECT_EQ(0, memcmp(wide, "a\0b\0c\0\0\0", 8));
}

} // namespace
