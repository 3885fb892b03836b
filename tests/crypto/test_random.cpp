#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

TEST(Random, LibraryGeneratorFillsEveryByte)
{
    prng_init(nullptr, 0);
    uint8_t a[64] = {}, b[64] = {};
    prng_bytes(a, sizeof(a));
    prng_bytes(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    const uint8_t zero[64] = {};
    EXPECT_NE(memcmp(a, zero, sizeof(a)), 0);
}

TEST(Random, GetRandomIsNonNegative)
{
    for (int i = 0; i < 1000; ++i)
        EXPECT_GE(get_random(), 0);
}
