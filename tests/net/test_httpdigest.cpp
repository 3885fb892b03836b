// Digest computations against RFC 2617's own example and values computed
// apart with Python's hashlib (MD5-sess, no qop).
#include "net/httpdigest.h"

#include <gtest/gtest.h>

namespace {

struct DigestCase {
    const char *name;
    const char *alg;
    const char *qop;
    const char *method;
    const char *uri;
    const char *ha1;
    const char *response;
};

TEST(HttpDigest, Responses)
{
    const DigestCase cases[] = {
        {"rfc2617-example", "MD5", "auth", "GET", "/dir/index.html", "939e7578ed9e3c518a452acee763bce9",
         "6629fae49393a05397450978507c4ef1"},
        {"md5-sess", "MD5-sess", "auth", "CONNECT", "vpn.example.org:443", "71f45625a6e5fcdd072ce44e8e101a01",
         "34b31057df161bc80f8e5242ea16fbf6"},
        {"no-qop", nullptr, "", "CONNECT", "vpn.example.org:443", "939e7578ed9e3c518a452acee763bce9",
         "1c92144a5d0af8fb246292d4fdeb7da7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HASHHEX ha1;
        HASHHEX response;
        DigestCalcHA1(c.alg, "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                      "0a4f113b", ha1);
        EXPECT_STREQ(c.ha1, ha1);
        DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", c.qop, c.method,
                           c.uri, nullptr, response);
        EXPECT_STREQ(c.response, response);
    }
}

TEST(HttpDigest, HexIsLowerCase)
{
    HASH h;
    for (int i = 0; i < HASHLEN; ++i)
        h[i] = (unsigned char)(0xa0 + i);
    HASHHEX hex;
    CvtHex(h, hex);
    EXPECT_STREQ("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", hex);
}

} // namespace
