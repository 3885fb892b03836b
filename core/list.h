// A chained hash table of caller-owned keys and values: power-of-two buckets,
// move-to-front lookup, and an iterator that can delete while it walks.
#pragma once

#include "core/syshead.h"

struct hash_element {
    void *value;
    const void *key;  // null: deleted during iteration, purged when the walk leaves the bucket
    uint32_t hash_value;
    struct hash_element *next;
};

struct hash_bucket {
    struct hash_element *list;
};

struct hash {
    int n_buckets;
    int n_elements;
    int mask;
    uint32_t iv;
    uint32_t (*hash_function)(const void *key, uint32_t iv);
    bool (*compare_function)(const void *key1, const void *key2);
    struct hash_bucket *buckets;
};

struct hash_iterator {
    struct hash *hash;
    int bucket_index;
    struct hash_bucket *bucket;
    struct hash_element *elem;
    struct hash_element *last;
    int bucket_marked;
    int bucket_index_start;
    int bucket_index_end;
};

struct hash *hash_init(int n_buckets, uint32_t iv, uint32_t (*hash_function)(const void *key, uint32_t iv),
                       bool (*compare_function)(const void *key1, const void *key2));
// Frees the elements, the buckets and the record; never keys or values.
void hash_free(struct hash *hash);

inline uint32_t hash_value(const struct hash *hash, const void *key) { return (*hash->hash_function)(key, hash->iv); }
inline int hash_n_elements(const struct hash *hash) { return hash->n_elements; }
inline int hash_n_buckets(const struct hash *hash) { return hash->n_buckets; }
inline struct hash_bucket *hash_bucket(struct hash *hash, uint32_t hv) { return &hash->buckets[hv & hash->mask]; }

// Finds key in one bucket and moves it to the front of the chain.
struct hash_element *hash_lookup_fast(struct hash *hash, struct hash_bucket *bucket, const void *key, uint32_t hv);

inline void *hash_lookup(struct hash *hash, const void *key)
{
    const uint32_t hv = hash_value(hash, key);
    struct hash_element *he = hash_lookup_fast(hash, hash_bucket(hash, hv), key, hv);
    return he ? he->value : nullptr;
}

// Puts a new element at the front of the bucket without looking for the key.
void hash_add_fast(struct hash *hash, struct hash_bucket *bucket, const void *key, uint32_t hv, void *value);

// Adds, or replaces the value of an existing key when replace; false when the key exists and !replace.
bool hash_add(struct hash *hash, const void *key, void *value, bool replace);

bool hash_remove_fast(struct hash *hash, struct hash_bucket *bucket, const void *key, uint32_t hv);

inline bool hash_remove(struct hash *hash, const void *key)
{
    const uint32_t hv = hash_value(hash, key);
    return hash_remove_fast(hash, hash_bucket(hash, hv), key, hv);
}

// A walk over buckets [start_bucket, end_bucket).
void hash_iterator_init_range(struct hash *hash, struct hash_iterator *hi, int start_bucket, int end_bucket);
void hash_iterator_init(struct hash *hash, struct hash_iterator *hi);
struct hash_element *hash_iterator_next(struct hash_iterator *hi);
// Marks the element returned last for deletion.
void hash_iterator_delete_element(struct hash_iterator *hi);
// Ends the walk; purges the marked elements of the current bucket.
void hash_iterator_free(struct hash_iterator *hi);

// 32-bit hash of a byte string (lookup2).
uint32_t hash_func(const uint8_t *k, uint32_t length, uint32_t initval);
