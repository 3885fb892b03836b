// Hash table: bucket counts, move-to-front, replace, deletion during a walk,
// ranges, and the lookup2 byte-string hash against a reference written apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_log.h"
#include "core/list.h"

namespace {

// Keys are C strings; the hash is deliberately weak for the collision tests.
uint32_t str_hash(const void *key, uint32_t iv)
{
    const char *s = (const char *)key;
    // The length includes the terminating zero, so even an empty string hashes one byte.
    return hash_func((const uint8_t *)s, (uint32_t)strlen(s) + 1, iv);
}
uint32_t const_hash(const void *, uint32_t) { return 7; }  // every key in one chain
// Compares the text and not the pointers, so equal strings in different buffers are one key.
bool str_eq(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b) == 0; }

TEST(Hash, BucketCountIsAPowerOfTwo)
{
    const struct {
        int asked, made;
    } cases[] = {{1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024}, {1025, 2048}};
    for (const auto &c : cases) {
        struct hash *h = hash_init(c.asked, 0, str_hash, str_eq);
        EXPECT_EQ(hash_n_buckets(h), c.made) << c.asked;
        // With a power of two, the count less one is a mask of ones: 1000 asked gives 1024 buckets
        // and mask 1023, and hash & mask picks the bucket.
        EXPECT_EQ(h->mask, c.made - 1);
        EXPECT_EQ(hash_n_elements(h), 0);
        hash_free(h);
    }
}

TEST(HashDeath, ZeroBucketsAssert)
{
    // The comma operator sends fatal messages to stderr before hash_init runs, because EXPECT_EXIT
    // matches its pattern against the child's stderr.
    EXPECT_EXIT((fatal_to_stderr(), hash_init(0, 0, str_hash, str_eq)), testing::ExitedWithCode(1),
                "Assertion failed at");
}

TEST(Hash, AddLookupReplaceRemove)
{
    struct hash *h = hash_init(16, 0x1234, str_hash, str_eq);
    int v1 = 1, v2 = 2, v3 = 3;
    EXPECT_TRUE(hash_add(h, "alpha", &v1, false));
    EXPECT_TRUE(hash_add(h, "beta", &v2, false));
    EXPECT_EQ(hash_n_elements(h), 2);
    EXPECT_EQ(hash_lookup(h, "alpha"), &v1);
    EXPECT_EQ(hash_lookup(h, "gamma"), nullptr);

    // Without the replace flag an existing key is refused and keeps its old value; with it, below,
    // the value changes and the count stays at 2.
    EXPECT_FALSE(hash_add(h, "alpha", &v3, false));
    EXPECT_EQ(hash_lookup(h, "alpha"), &v1);
    std::string other = "alpha";  // equal key, different pointer
    EXPECT_TRUE(hash_add(h, other.c_str(), &v3, true));
    EXPECT_EQ(hash_lookup(h, "alpha"), &v3);
    EXPECT_EQ(hash_n_elements(h), 2);

    EXPECT_TRUE(hash_remove(h, "alpha"));
    EXPECT_FALSE(hash_remove(h, "alpha"));
    EXPECT_EQ(hash_lookup(h, "alpha"), nullptr);
    EXPECT_EQ(hash_n_elements(h), 1);
    hash_free(h);
}

TEST(Hash, LookupMovesToFront)
{
    struct hash *h = hash_init(4, 0, const_hash, str_eq);
    int v[3];
    hash_add(h, "a", &v[0], false);
    hash_add(h, "b", &v[1], false);
    hash_add(h, "c", &v[2], false);
    // Hash 7 with mask 3 is bucket 3. Additions go to the head of the chain, so adding a, b, c
    // leaves c, b, a.
    struct hash_bucket *b = hash_bucket(h, 7);
    ASSERT_STREQ((const char *)b->list->key, "c");
    EXPECT_STREQ((const char *)b->list->next->next->key, "a");
    // The lookup unlinks "a" from the tail and puts it in front, turning c, b, a into a, c, b. A
    // lookup therefore changes the chain, even though it only reads the value.
    EXPECT_EQ(hash_lookup(h, "a"), &v[0]);
    EXPECT_STREQ((const char *)b->list->key, "a");
    EXPECT_STREQ((const char *)b->list->next->key, "c");
    EXPECT_STREQ((const char *)b->list->next->next->key, "b");
    EXPECT_EQ(b->list->next->next->next, nullptr);

    // The split interface: hash once, look up, insert into the same bucket.
    const uint32_t hv = hash_value(h, "d");
    EXPECT_EQ(hash_lookup_fast(h, hash_bucket(h, hv), "d", hv), nullptr);
    hash_add_fast(h, hash_bucket(h, hv), "d", hv, &v[0]);
    EXPECT_EQ(hash_lookup(h, "d"), &v[0]);
    EXPECT_EQ(hash_n_elements(h), 4);
    hash_free(h);
}

TEST(Hash, DeleteEverythingDuringAWalk)
{
    struct hash *h = hash_init(8, 0, str_hash, str_eq);
    std::vector<std::string> keys;
    for (int i = 0; i < 50; ++i)
        keys.push_back("client-" + std::to_string(i));
    // The table holds pointers into these strings, so the vector is filled completely first;
    // growing it later could move the strings and leave dangling keys.
    for (auto &k : keys)
        ASSERT_TRUE(hash_add(h, k.c_str(), &k, false));
    ASSERT_EQ(hash_n_elements(h), 50);

    struct hash_iterator hi;
    hash_iterator_init(h, &hi);
    int seen = 0;
    while (struct hash_element *he = hash_iterator_next(&hi)) {
        ASSERT_NE(he->key, nullptr);
        hash_iterator_delete_element(&hi);
        ++seen;
    }
    // The count and the buckets are checked only after this call, since marked elements may stay
    // linked until the iterator is freed.
    hash_iterator_free(&hi);
    EXPECT_EQ(seen, 50);
    EXPECT_EQ(hash_n_elements(h), 0);
    for (int i = 0; i < h->n_buckets; ++i)
        EXPECT_EQ(h->buckets[i].list, nullptr);
    hash_free(h);
}

TEST(Hash, DeleteSomeDuringAWalkInOneChain)
{
    struct hash *h = hash_init(2, 0, const_hash, str_eq);
    const char *keys[] = {"k0", "k1", "k2", "k3", "k4", "k5"};
    for (const char *k : keys)
        hash_add(h, k, (void *)k, false);

    struct hash_iterator hi;
    hash_iterator_init(h, &hi);
    std::vector<std::string> walked;
    while (struct hash_element *he = hash_iterator_next(&hi)) {
        walked.emplace_back((const char *)he->key);
        // The second character is the digit: "k3" gives 3 and stays, while k0, k2 and k4 are
        // marked for deletion.
        const int n = ((const char *)he->key)[1] - '0';
        if (n % 2 == 0)
            hash_iterator_delete_element(&hi);
    }
    EXPECT_EQ(walked.size(), 6u) << "the walk goes on past marked elements";
    // Marked elements stay in the chain (and are never found) until the walk ends.
    EXPECT_EQ(hash_n_elements(h), 6);
    EXPECT_EQ(hash_lookup(h, "k2"), nullptr);
    EXPECT_FALSE(hash_remove(h, "k2"));
    // This unlinks the three marked elements, which takes the count from 6 to 3.
    hash_iterator_free(&hi);
    EXPECT_EQ(hash_n_elements(h), 3);
    for (const char *k : {"k1", "k3", "k5"})
        EXPECT_EQ(hash_lookup(h, k), k);
    for (const char *k : {"k0", "k2", "k4"})
        EXPECT_EQ(hash_lookup(h, k), nullptr);
    hash_free(h);
}

TEST(Hash, RangesAndEarlyStop)
{
    struct hash *h = hash_init(4, 0, str_hash, str_eq);
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i)
        keys.push_back(std::to_string(i));
    for (auto &k : keys)
        hash_add(h, k.c_str(), &k, false);

    struct hash_iterator hi;
    // Equal start and end are a valid, empty range; only a start beyond the end asserts, as the
    // death test shows.
    hash_iterator_init_range(h, &hi, 2, 2);
    EXPECT_EQ(hash_iterator_next(&hi), nullptr);
    hash_iterator_free(&hi);

    int total = 0;
    // Four ranges of one bucket cover the table without overlap, so the elements seen must add up
    // to all 40.
    for (int b = 0; b < 4; ++b) {
        hash_iterator_init_range(h, &hi, b, b + 1);
        while (struct hash_element *he = hash_iterator_next(&hi)) {
            EXPECT_EQ((int)(he->hash_value & h->mask), b);
            ++total;
        }
        hash_iterator_free(&hi);
    }
    EXPECT_EQ(total, 40);

    hash_iterator_init_range(h, &hi, 0, 100);  // end lowered to the bucket count
    EXPECT_EQ(hi.bucket_index_end, 4);
    // Stop early after deleting one: freeing the iterator still purges it.
    struct hash_element *he = hash_iterator_next(&hi);
    ASSERT_NE(he, nullptr);
    // Copies the text while the element is still valid, because freeing the iterator removes the
    // element.
    const std::string gone = (const char *)he->key;
    hash_iterator_delete_element(&hi);
    hash_iterator_free(&hi);
    EXPECT_EQ(hash_n_elements(h), 39);
    EXPECT_EQ(hash_lookup(h, gone.c_str()), nullptr);
    hash_free(h);
}

TEST(HashDeath, IteratorMisuseAsserts)
{
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            struct hash *h = hash_init(4, 0, str_hash, str_eq);
            struct hash_iterator hi;
            hash_iterator_init_range(h, &hi, 3, 2);
        },
        testing::ExitedWithCode(1), "Assertion failed at");
    // No element has been fetched with hash_iterator_next yet, so there is no current one to
    // delete and the call asserts.
    EXPECT_EXIT(
        {
            fatal_to_stderr();
            struct hash *h = hash_init(4, 0, str_hash, str_eq);
            struct hash_iterator hi;
            hash_iterator_init(h, &hi);
            hash_iterator_delete_element(&hi);
        },
        testing::ExitedWithCode(1), "Assertion failed at");
}

// lookup2 written from its description, one byte at a time into a zero-padded
// final block, apart from the unit's word-wise version.
uint32_t ref_lookup2(const std::vector<uint8_t> &key, uint32_t initval)
{
    uint32_t r[3] = {0x9e3779b9u, 0x9e3779b9u, initval};
    // The nine steps take a, b and c in turn as x, with the next two as y and z. Step 1, for
    // example, is b -= c, b -= a, b ^= a << 8. The middle step of each three shifts left and the
    // other two right; subtraction wraps modulo 2^32.
    auto mix = [&r]() {
        const int sh[9] = {13, 8, 13, 12, 16, 5, 3, 10, 15};
        for (int step = 0; step < 9; ++step) {
            uint32_t &x = r[step % 3], &y = r[(step + 1) % 3], &z = r[(step + 2) % 3];
            x -= y;
            x -= z;
            if (step % 3 == 1)
                x ^= (z << sh[step]);
            else
                x ^= (z >> sh[step]);
        }
    };
    size_t i = 0;
    for (; key.size() - i >= 12; i += 12) {
        // Bytes enter the words lowest first, whatever the machine's byte order: j = 5 goes to the
        // second word, shifted by 8.
        for (int j = 0; j < 12; ++j)
            r[j / 4] += (uint32_t)key[i + j] << (8 * (j % 4));
        mix();
    }
    // Adds the full key length, not that of the tail, so keys that differ only in trailing zero
    // bytes still get different input.
    r[2] += (uint32_t)key.size();
    for (size_t j = 0; i + j < key.size(); ++j) {
        // Tail bytes 8..10 go one byte up in c: the lowest byte holds the length.
        const int shift = j < 8 ? 8 * (j % 4) : 8 * (j % 4 + 1);
        // At most 11 bytes are left, so j ends at 10: byte 8 goes into c shifted by 8, and byte 10
        // shifted by 24.
        r[j / 4] += (uint32_t)key[i + j] << shift;
    }
    // Runs even when no tail is left, so an empty key and one of exactly 12 bytes also get their
    // length mixed in.
    mix();
    return r[2];
}

TEST(HashFunc, MatchesTheReference)
{
    std::vector<uint8_t> key;
    // The lengths cover the empty key, every tail size from 0 to 11 and up to three whole blocks:
    // 40 = 36 + 4.
    for (int len = 0; len <= 40; ++len) {
        for (uint32_t seed : {0u, 1u, 0xdeadbeefu}) {
            EXPECT_EQ(hash_func(key.data(), (uint32_t)key.size(), seed), ref_lookup2(key, seed))
                << "length " << len << " seed " << seed;
        }
        // Grows the key after the comparison, so its size equals len in each round. The cast keeps
        // the low byte: len 7 gives 270, stored as 14.
        key.push_back((uint8_t)(len * 37 + 11));
    }
    // Distinct keys spread: a change of one byte changes the hash.
    const uint8_t k1[] = "10.8.0.6", k2[] = "10.8.0.7";
    EXPECT_NE(hash_func(k1, sizeof(k1), 0), hash_func(k2, sizeof(k2), 0));
}

// Zero bytes, seed 0: the final mix of the starting values, spelled out.
TEST(HashFunc, EmptyKeyIsTheFinalMixOnly)
{
    uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = 0;
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
    // With length 0 no byte is read, so a null key is allowed. Length and seed add nothing either,
    // which leaves just the nine steps above.
    EXPECT_EQ(hash_func(nullptr, 0, 0), c);
}

}  // namespace
