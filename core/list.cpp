// The chained hash table and the lookup2 byte-string hash.
#include "core/list.h"

#include "core/buffer.h"
#include "core/error.h"
#include "core/integer.h"
#include "core/misc.h"

// The requested bucket count is rounded up to a power of two so that hash_bucket can select with a
// mask: a request for 100 gives 128 buckets and mask 127, and hash value 300 lands in bucket 44.
// The table does not grow later, so more elements only lengthen the chains. Keys that compare
// equal must hash equal, or lookups miss them.
struct hash *hash_init(int n_buckets, uint32_t iv, uint32_t (*hash_function)(const void *key, uint32_t iv),
                       bool (*compare_function)(const void *key1, const void *key2))
{
    ASSERT(n_buckets > 0);
    struct hash *h = (struct hash *)calloc(1, sizeof(struct hash));
    check_malloc_return(h);
    h->n_buckets = (int)adjust_power_of_2((size_t)n_buckets);
    h->mask = h->n_buckets - 1;
    h->hash_function = hash_function;
    h->compare_function = compare_function;
    h->iv = iv;
    h->buckets = (struct hash_bucket *)calloc((size_t)array_mult_safe(sizeof(struct hash_bucket), (uint64_t)h->n_buckets, 0), 1);
    check_malloc_return(h->buckets);
    return h;
}

void hash_free(struct hash *hash)
{
    for (int i = 0; i < hash->n_buckets; ++i) {
        struct hash_element *he = hash->buckets[i].list;
        while (he) {
            // The link has to be read before the element that holds it is freed.
            struct hash_element *next = he->next;
            free(he);
            he = next;
        }
    }
    free(hash->buckets);
    free(hash);
}

// The bucket must be the one hash_bucket gives for hv, and hv the hash_value of key. A hit relinks
// the chain: finding C in A, B, C leaves C, A, B. So even a lookup writes to the table, and one
// made in the bucket a walk stands in can make the walk skip or repeat elements.
struct hash_element *hash_lookup_fast(struct hash *hash, struct hash_bucket *bucket, const void *key, uint32_t hv)
{
    struct hash_element *prev = nullptr;
    for (struct hash_element *he = bucket->list; he; prev = he, he = he->next) {
        // The stored full hash spares most calls of the compare function;
        // elements deleted by a running walk (null key) are never found.
        if (hv == he->hash_value && he->key && (*hash->compare_function)(key, he->key)) {
            if (prev) {
                // Move to front: a client's packets come in bursts.
                prev->next = he->next;
                he->next = bucket->list;
                bucket->list = he;
            }
            return he;
        }
    }
    return nullptr;
}

// The key must be known to be absent: a duplicate would hide the older element until the newer one
// is removed. Only the key pointer is stored, so the caller keeps the key alive and unchanged
// while the element exists.
void hash_add_fast(struct hash *hash, struct hash_bucket *bucket, const void *key, uint32_t hv, void *value)
{
    struct hash_element *he = (struct hash_element *)calloc(1, sizeof(struct hash_element));
    check_malloc_return(he);
    he->value = value;
    he->key = key;
    he->hash_value = hv;
    he->next = bucket->list;
    bucket->list = he;
    ++hash->n_elements;
}

bool hash_add(struct hash *hash, const void *key, void *value, bool replace)
{
    const uint32_t hv = hash_value(hash, key);
    struct hash_bucket *bucket = hash_bucket(hash, hv);
    struct hash_element *he = hash_lookup_fast(hash, bucket, key, hv);
    if (he) {
        if (!replace)
            return false;
        // The element keeps its first key pointer, so that key must outlive the replacement. The
        // old value is dropped without being freed.
        he->value = value;
        return true;
    }
    hash_add_fast(hash, bucket, key, hv, value);
    return true;
}

// Frees the element at once. During a walk this could free the element the iterator has saved as
// its next one; hash_iterator_delete_element exists for that case.
bool hash_remove_fast(struct hash *hash, struct hash_bucket *bucket, const void *key, uint32_t hv)
{
    struct hash_element *prev = nullptr;
    for (struct hash_element *he = bucket->list; he; prev = he, he = he->next) {
        // Elements deleted by a running walk (null key) are never found.
        if (hv == he->hash_value && he->key && (*hash->compare_function)(key, he->key)) {
            if (prev)
                prev->next = he->next;
            else
                bucket->list = he->next;
            free(he);
            --hash->n_elements;
            return true;
        }
    }
    return false;
}

void hash_iterator_init_range(struct hash *hash, struct hash_iterator *hi, int start_bucket, int end_bucket)
{
    // A too large end means up to the last bucket: with 128 buckets, the range 64 to 1000 walks 64
    // to 127.
    if (end_bucket > hash->n_buckets)
        end_bucket = hash->n_buckets;
    ASSERT(start_bucket >= 0 && start_bucket <= end_bucket);

    hi->hash = hash;
    hi->elem = nullptr;
    hi->bucket = nullptr;
    hi->last = nullptr;
    hi->bucket_marked = false;
    hi->bucket_index_start = start_bucket;
    hi->bucket_index_end = end_bucket;
    // One before the start, because hash_iterator_next increments the index before it looks at a
    // bucket.
    hi->bucket_index = hi->bucket_index_start - 1;
}

void hash_iterator_init(struct hash *hash, struct hash_iterator *hi)
{
    hash_iterator_init_range(hash, hi, 0, hash->n_buckets);
}

// Leaving a bucket purges the elements marked deleted in it.
static void hash_iterator_unlock(struct hash_iterator *hi)
{
    if (hi->bucket) {
        if (hi->bucket_marked) {
            // link addresses whichever pointer leads to the element, so the head of the chain and
            // its middle are unlinked by the same statement.
            struct hash_element **link = &hi->bucket->list;
            while (*link) {
                struct hash_element *he = *link;
                if (!he->key) {
                    *link = he->next;
                    free(he);
                    // The count falls only here, so hash_n_elements still includes marked elements
                    // until the walk leaves their bucket.
                    --hi->hash->n_elements;
                } else {
                    link = &he->next;
                }
            }
            hi->bucket_marked = false;
        }
        hi->bucket = nullptr;
        hi->last = nullptr;
    }
}

// Steps past the element before the caller gets it, and keeps it in last as the target of a
// deletion.
static void hash_iterator_advance(struct hash_iterator *hi)
{
    hi->last = hi->elem;
    hi->elem = hi->elem->next;
}

struct hash_element *hash_iterator_next(struct hash_iterator *hi)
{
    struct hash_element *ret = nullptr;
    if (hi->elem) {
        ret = hi->elem;
        hash_iterator_advance(hi);
    } else {
        // The loop can end without purging the last bucket that held elements, so a walk needs
        // hash_iterator_free even after it has returned null.
        while (++hi->bucket_index < hi->bucket_index_end) {
            hash_iterator_unlock(hi);
            struct hash_bucket *b = &hi->hash->buckets[hi->bucket_index];
            if (b->list) {
                hi->bucket = b;
                hi->last = nullptr;
                hi->bucket_marked = false;
                hi->elem = b->list;
                ret = hi->elem;
                hash_iterator_advance(hi);
                break;
            }
        }
    }
    return ret;
}

// The element stays linked because the walk is still in its chain. Valid only after
// hash_iterator_next has returned an element; the assertion stops a call before that.
void hash_iterator_delete_element(struct hash_iterator *hi)
{
    ASSERT(hi->last);
    hi->last->key = nullptr;
    hi->bucket_marked = true;
}

void hash_iterator_free(struct hash_iterator *hi) { hash_iterator_unlock(hi); }

// lookup2 (Bob Jenkins, 1996).
#define mix(a, b, c)                   \
    do {                               \
        a -= b; a -= c; a ^= (c >> 13); \
        b -= c; b -= a; b ^= (a << 8);  \
        c -= a; c -= b; c ^= (b >> 13); \
        a -= b; a -= c; a ^= (c >> 12); \
        b -= c; b -= a; b ^= (a << 16); \
        c -= a; c -= b; c ^= (b >> 5);  \
        a -= b; a -= c; a ^= (c >> 3);  \
        b -= c; b -= a; b ^= (a << 10); \
        c -= a; c -= b; c ^= (b >> 15); \
    } while (0)

// Built from single bytes, so the result depends neither on the byte order of the machine nor on
// the alignment of k.
static inline uint32_t le32(const uint8_t *k)
{
    return (uint32_t)k[0] + ((uint32_t)k[1] << 8) + ((uint32_t)k[2] << 16) + ((uint32_t)k[3] << 24);
}

// Consumes 12 bytes per round and folds the rest in at the end: 27 bytes make two rounds and leave
// 3, which enter at case 3.
uint32_t hash_func(const uint8_t *k, uint32_t length, uint32_t initval)
{
    uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = initval;
    uint32_t len = length;

    while (len >= 12) {
        a += le32(k);
        b += le32(k + 4);
        c += le32(k + 8);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }

    // The length takes the low byte of c, which is why the tail bytes 8 to 10 start at shift 8. It
    // also separates inputs that differ only in trailing zero bytes.
    c += length;
    switch (len) {
    case 11: c += ((uint32_t)k[10] << 24); [[fallthrough]];
    case 10: c += ((uint32_t)k[9] << 16); [[fallthrough]];
    case 9: c += ((uint32_t)k[8] << 8); [[fallthrough]];
    case 8: b += ((uint32_t)k[7] << 24); [[fallthrough]];
    case 7: b += ((uint32_t)k[6] << 16); [[fallthrough]];
    case 6: b += ((uint32_t)k[5] << 8); [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += ((uint32_t)k[3] << 24); [[fallthrough]];
    case 3: a += ((uint32_t)k[2] << 16); [[fallthrough]];
    case 2: a += ((uint32_t)k[1] << 8); [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
    }
    mix(a, b, c);
    return c;
}
