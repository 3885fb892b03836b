// Byte buffers with head room, and allocation arenas.
// Every operation checks its bound and reports failure by its result.
#pragma once

#include "core/error.h"
#include "core/syshead.h"
#include "core/integer.h"

// Exclusive bound: 999999 is the largest size accepted. string_alloc_buf does not apply it, so its
// buffers can be larger.
inline constexpr int BUF_SIZE_MAX = 1000000;

// A window of len bytes at data + offset, kept so that offset + len does not exceed capacity.
// Appending moves its end, reading moves its front, prepending takes head room back. Capacity 100,
// offset 20 and len 30 leave 20 bytes in front and 50 behind. The record does not tell who owns
// data, and copying it by value shares the block.
struct buffer {
    int capacity;   // bytes of storage at data
    int offset;     // head room in front of the content
    int len;        // content length
    uint8_t *data;  // storage block, or null
};

// Link stored in front of the caller's bytes, within the same allocation.
struct gc_entry {
    struct gc_entry *next;
};

// Blocks that are released together; a null list is an empty arena. Copying the record by value
// gives two owners of one list, so only one of them may free it.
struct gc_arena {
    struct gc_entry *list;
};

// Fatal exits. check_malloc_return only tests the pointer, never reads through it
// (told to the compiler, which would otherwise warn about fresh blocks).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((access(none, 1)))
#endif
void check_malloc_return(const void *p);
[[noreturn]] void out_of_memory();
[[noreturn]] void buf_size_error(size_t size);

// Takes 64 unsigned bits so that a negative int, widened through int64_t, becomes huge and fails
// this one comparison.
inline bool buf_size_valid(uint64_t size) { return size < (uint64_t)BUF_SIZE_MAX; }
// For length changes in both directions, from -999999 to 999999.
inline bool buf_size_valid_signed(int size) { return size > -BUF_SIZE_MAX && size < BUF_SIZE_MAX; }

// Arenas.
inline struct gc_arena gc_new() { return gc_arena{nullptr}; }
inline void gc_init(struct gc_arena *a) { a->list = nullptr; }
// Gives the blocks up without freeing them, so another record must already hold the list or they
// are leaked.
inline void gc_detach(struct gc_arena *a) { gc_init(a); }
void x_gc_free(struct gc_arena *a);
// Pointers obtained from the arena are dead after this. The arena itself can be used again,
// because its list is null.
inline void gc_free(struct gc_arena *a)
{
    if (a->list)
        x_gc_free(a);
}
inline void gc_reset(struct gc_arena *a) { gc_free(a); }
void *gc_malloc(size_t size, bool clear, struct gc_arena *a);
void gc_transfer(struct gc_arena *dest, struct gc_arena *src);

// Memory comes zeroed from the arena, or from the heap when gc is null. No constructor runs, so
// the type must be one for which zero bytes are a usable start.
#define ALLOC_OBJ_CLEAR_GC(dptr, type, gc) \
    ((dptr) = (type *)gc_malloc(sizeof(type), true, (gc)))
// The product is checked before the allocation, so a huge n ends the process instead of wrapping
// to a small block.
#define ALLOC_ARRAY_CLEAR_GC(dptr, type, n, gc) \
    ((dptr) = (type *)gc_malloc(array_mult_safe(sizeof(type), (n), 0), true, (gc)))

// Construction and release.
struct buffer alloc_buf_gc(size_t size, struct gc_arena *gc);
struct buffer alloc_buf(size_t size);
struct buffer clone_buf(const struct buffer *buf);
void free_buf(struct buffer *buf);
inline struct buffer clear_buf() { return buffer{0, 0, 0, nullptr}; }
void buf_clear(struct buffer *buf);
// Forgets the storage without freeing it; free_buf is the one that releases a heap block.
inline void buf_reset(struct buffer *buf) { *buf = clear_buf(); }
// Drops content and head room alike, so a prepend right after this has no space; buf_init sets
// head room aside.
inline void buf_reset_len(struct buffer *buf)
{
    buf->len = 0;
    buf->offset = 0;
}
// Empties the buffer and sets offset bytes aside, so that later buf_prepend calls can put headers
// in front without moving the content. An offset equal to the capacity is accepted but leaves no
// room for content. On failure the buffer is unchanged.
inline bool buf_init_dowork(struct buffer *buf, int offset)
{
    if (offset < 0 || offset > buf->capacity || buf->data == nullptr)
        return false;
    buf->len = 0;
    buf->offset = offset;
    return true;
}
#define buf_init(buf, offset) buf_init_dowork((buf), (offset))
void buf_set_write(struct buffer *buf, uint8_t *data, int size);
void buf_set_read(struct buffer *buf, const uint8_t *data, int size);

// Views and capacities.
inline bool buf_defined(const struct buffer *buf) { return buf->data != nullptr; }
// A negative len marks the buffer as unusable, and the accessors below then treat it like one
// without storage.
inline bool buf_valid(const struct buffer *buf) { return likely(buf->data != nullptr) && likely(buf->len >= 0); }
inline uint8_t *buf_bptr(const struct buffer *buf) { return buf_valid(buf) ? buf->data + buf->offset : nullptr; }
inline int buf_len(const struct buffer *buf) { return buf_valid(buf) ? buf->len : 0; }
inline uint8_t *buf_bend(const struct buffer *buf) { return buf_bptr(buf) + buf_len(buf); }
// Null for an empty buffer, so test the result before reading through it.
inline uint8_t *buf_blast(const struct buffer *buf)
{
    return buf_len(buf) > 0 ? buf_bptr(buf) + buf_len(buf) - 1 : nullptr;
}
// Adds no NUL: the content must already be terminated before it is used as a C string.
inline char *buf_str(const struct buffer *buf) { return (char *)buf_bptr(buf); }
// Bytes still free behind the content: capacity 100, offset 20 and len 30 give 50.
inline int buf_forward_capacity(const struct buffer *buf)
{
    if (!buf_valid(buf))
        return 0;
    const int ret = buf->capacity - (buf->offset + buf->len);
    return ret < 0 ? 0 : ret;
}
// Room from the start of the content to the end of the storage, used part included: capacity 100
// and offset 20 give 80 whatever the length.
inline int buf_forward_capacity_total(const struct buffer *buf)
{
    if (!buf_valid(buf))
        return 0;
    const int ret = buf->capacity - buf->offset;
    return ret < 0 ? 0 : ret;
}
// Tells whether len more bytes fit behind the content. A negative len is refused, so this cannot
// be used for shrinking; buf_safe_bidir can.
inline bool buf_safe(const struct buffer *buf, int len)
{
    return buf_valid(buf) && buf_size_valid((uint64_t)(int64_t)len)
           && buf->offset + buf->len + len <= buf->capacity;
}
inline bool buf_safe_bidir(const struct buffer *buf, int len)
{
    if (buf_valid(buf) && buf_size_valid_signed(len)) {
        // Shrinking may go down to length 0, growing up to the end of the storage.
        const int newlen = buf->len + len;
        return newlen >= 0 && buf->offset + newlen <= buf->capacity;
    }
    return false;
}

// Moving the window.
inline uint8_t *buf_write_alloc(struct buffer *buf, int size)
{
    if (!buf_safe(buf, size))
        return nullptr;
    // Taken before len grows, so it points at the old end, where the new bytes go. They count as
    // content at once and the caller has to fill them.
    uint8_t *ret = buf_bptr(buf) + buf->len;
    buf->len += size;
    return ret;
}
// Grows the content at its front: offset 20 and size 8 give offset 12 and 8 more bytes. Null, with
// nothing changed, when the head room is too short.
inline uint8_t *buf_prepend(struct buffer *buf, int size)
{
    if (!buf_valid(buf) || size < 0 || size > buf->offset)
        return nullptr;
    buf->offset -= size;
    buf->len += size;
    return buf_bptr(buf);
}
// The dropped bytes turn into head room, which a later prepend can claim.
inline bool buf_advance(struct buffer *buf, int size)
{
    if (!buf_valid(buf) || size < 0 || buf->len < size)
        return false;
    buf->offset += size;
    buf->len -= size;
    return true;
}
// Returns a pointer into the storage, not a copy. The bytes read now lie in the head room, so use
// them before a prepend overwrites them.
inline uint8_t *buf_read_alloc(struct buffer *buf, int size)
{
    if (size < 0 || buf->len < size)
        return nullptr;
    uint8_t *ret = buf_bptr(buf);
    buf->offset += size;
    buf->len -= size;
    return ret;
}
// Moves only the end of the window. Growing makes whatever the storage holds there part of the
// content.
inline bool buf_inc_len(struct buffer *buf, int inc)
{
    if (!buf_safe_bidir(buf, inc))
        return false;
    buf->len += inc;
    return true;
}
struct buffer buf_sub(struct buffer *buf, int size, bool prepend);
bool buf_assign(struct buffer *dest, const struct buffer *src);

// Bytes in and out; multi-byte values in network order.
inline bool buf_write(struct buffer *dest, const void *src, int size)
{
    // All or nothing: when size bytes do not fit, nothing is written and the window stays.
    uint8_t *cp = buf_write_alloc(dest, size);
    if (!cp)
        return false;
    // An empty source may come with a null pointer, which memcpy does not accept even for size 0.
    if (size)
        memcpy(cp, src, (size_t)size);
    return true;
}
// Each prepend lands in front of the one before, so nested headers are written from the innermost
// outwards.
inline bool buf_write_prepend(struct buffer *dest, const void *src, int size)
{
    uint8_t *cp = buf_prepend(dest, size);
    if (!cp)
        return false;
    if (size)
        memcpy(cp, src, (size_t)size);
    return true;
}
inline bool buf_write_u8(struct buffer *dest, int data)
{
    const uint8_t u8 = (uint8_t)data;
    return buf_write(dest, &u8, 1);
}
// The high byte goes first: 0x1234 is stored as 0x12, 0x34. Bits above the lower 16 are dropped.
inline bool buf_write_u16(struct buffer *dest, int data)
{
    const uint8_t b[2] = {(uint8_t)(data >> 8), (uint8_t)data};
    return buf_write(dest, b, 2);
}
inline bool buf_write_u32(struct buffer *dest, uint32_t data)
{
    const uint8_t b[4] = {(uint8_t)(data >> 24), (uint8_t)(data >> 16), (uint8_t)(data >> 8), (uint8_t)data};
    return buf_write(dest, b, 4);
}
inline bool buf_read(struct buffer *src, void *dest, int size)
{
    uint8_t *cp = buf_read_alloc(src, size);
    if (!cp)
        return false;
    if (size)
        memcpy(dest, cp, (size_t)size);
    return true;
}
// Gives 0 to 255, or -1 when empty. Keep the result in an int: in a narrower type 0xFF and -1
// could look the same.
inline int buf_read_u8(struct buffer *buf)
{
    if (buf_len(buf) < 1)
        return -1;
    const int ret = *buf_bptr(buf);
    buf_advance(buf, 1);
    return ret;
}
// With a single byte left the result is -1 and that byte stays unread.
inline int buf_read_u16(struct buffer *buf)
{
    if (buf_len(buf) < 2)
        return -1;
    const uint8_t *p = buf_bptr(buf);
    const int ret = (p[0] << 8) | p[1];
    buf_advance(buf, 2);
    return ret;
}
// Any 32-bit value can be real content, so failure is reported through good. With a null good, too
// few bytes look the same as a stored 0.
inline uint32_t buf_read_u32(struct buffer *buf, bool *good)
{
    if (buf_len(buf) < 4) {
        if (good)
            *good = false;
        return 0;
    }
    const uint8_t *p = buf_bptr(buf);
    // The casts come before the shifts because a first byte of 0x80 or more, shifted as an int,
    // would reach the sign bit.
    const uint32_t ret = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
    buf_advance(buf, 4);
    if (good)
        *good = true;
    return ret;
}
// Appends the content of src without consuming it, unlike buf_copy_n.
inline bool buf_copy(struct buffer *dest, const struct buffer *src)
{
    return buf_write(dest, buf_bptr(src), buf_len(src));
}
bool buf_copy_n(struct buffer *dest, struct buffer *src, int n);
bool buf_copy_range(struct buffer *dest, int dest_index, const struct buffer *src, int src_index, int src_len);
bool buf_copy_excess(struct buffer *dest, struct buffer *src, int len);

// Comparing content.
inline bool buf_string_match(const struct buffer *src, const void *match, int size)
{
    // The lengths must be equal; a mere common beginning is the business of buf_string_match_head.
    if (size != buf_len(src))
        return false;
    return memcmp(buf_bptr(src), match, (size_t)size) == 0;
}
inline bool buf_string_match_head(const struct buffer *src, const void *match, int size)
{
    if (size < 0 || size > buf_len(src))
        return false;
    return memcmp(buf_bptr(src), match, (size_t)size) == 0;
}

// Formatted text; the content stays NUL-terminated inside the storage.
bool buf_printf(struct buffer *buf, const char *format, ...) CORVANE_PRINTF(2, 3);
int corvane_snprintf(char *str, size_t size, const char *format, ...) CORVANE_PRINTF(3, 4);

#define BSTR(buf) (buf_str(buf))
#define BPTR(buf) (buf_bptr(buf))
#define BLEN(buf) (buf_len(buf))
#define BEND(buf) (buf_bend(buf))

// ---------------------------------------------------------------- character classes
// A byte belongs to a class as the POSIX locale classifies it; bytes 0x80-0xFF
// belong to CHR_ANY only.
inline constexpr unsigned int CHR_ANY = 0x1;
// Each class has a bit of its own, so classes are combined with | into one mask.
inline constexpr unsigned int CHR_NUL = 0x2;
inline constexpr unsigned int CHR_ALNUM = 0x4;
inline constexpr unsigned int CHR_ALPHA = 0x8;
inline constexpr unsigned int CHR_ASCII = 0x10;
inline constexpr unsigned int CHR_CNTRL = 0x20;
inline constexpr unsigned int CHR_DIGIT = 0x40;
inline constexpr unsigned int CHR_PRINT = 0x80;
inline constexpr unsigned int CHR_PUNCT = 0x100;
inline constexpr unsigned int CHR_SPACE = 0x200;
inline constexpr unsigned int CHR_XDIGIT = 0x400;
inline constexpr unsigned int CHR_BLANK = 0x800;
inline constexpr unsigned int CHR_NEWLINE = 0x1000;
inline constexpr unsigned int CHR_CR = 0x2000;
inline constexpr unsigned int CHR_BACKSLASH = 0x4000;
inline constexpr unsigned int CHR_UNDERSCORE = 0x8000;
inline constexpr unsigned int CHR_DASH = 0x10000;
inline constexpr unsigned int CHR_DOT = 0x20000;
inline constexpr unsigned int CHR_COMMA = 0x40000;
inline constexpr unsigned int CHR_COLON = 0x80000;
inline constexpr unsigned int CHR_SLASH = 0x100000;
inline constexpr unsigned int CHR_SINGLE_QUOTE = 0x200000;
inline constexpr unsigned int CHR_DOUBLE_QUOTE = 0x400000;
inline constexpr unsigned int CHR_BACKQUOTE = 0x800000;
inline constexpr unsigned int CHR_AT = 0x1000000;
inline constexpr unsigned int CHR_EQUAL = 0x2000000;

bool char_class(unsigned char c, unsigned int flags);
// Exclusion wins: CHR_PRINT with CHR_SPACE excluded takes printable characters but no space. An
// inclusive mask of 0 refuses every byte.
inline bool char_inc_exc(unsigned char c, unsigned int inclusive, unsigned int exclusive)
{
    return char_class(c, inclusive) && !char_class(c, exclusive);
}
// Every byte passes the inclusive and fails the exclusive mask.
bool string_class(const char *str, unsigned int inclusive, unsigned int exclusive);
// Rewrites failing bytes in place to replace, or removes them when replace is NUL;
// true when no byte failed.
bool string_mod(char *str, unsigned int inclusive, unsigned int exclusive, char replace);
const char *string_mod_const(const char *str, unsigned int inclusive, unsigned int exclusive, char replace,
                             struct gc_arena *gc);
void string_replace_leading(char *str, char match, char replace);
bool has_digit(const char *src);

// ---------------------------------------------------------------- string helpers
// Copies live in the arena, or on the heap when it is null.
char *string_alloc(const char *str, struct gc_arena *gc);
struct buffer string_alloc_buf(const char *str, struct gc_arena *gc);
void string_clear(char *str);
int string_array_len(const char **array);
// Bounded copy that always ends with a NUL within maxlen bytes.
void strncpynt(char *dest, const char *src, size_t maxlen);
// Keeps a null pointer away from %s, for which printf defines no result.
inline const char *np(const char *str) { return str ? str : "[NULL]"; }
const char *skip_leading_whitespace(const char *str);
void rm_trailing_chars(char *str, const char *what_to_delete);
void chomp(char *str);

// Text inside buffers.
void buf_rmtail(struct buffer *buf, uint8_t remove);
void buf_null_terminate(struct buffer *buf);
void buf_chomp(struct buffer *buf);
bool buf_string_match_head_str(const struct buffer *src, const char *match);
bool buf_string_compare_advance(struct buffer *src, const char *match);
// Position (from 1) of the first byte equal to chr, -1 when none.
int buf_substring_len(const struct buffer *buf, int delim);
// One line out of buf into line (size bytes, always NUL-terminated); false at the end.
bool buf_parse(struct buffer *buf, int delim, char *line, int size);
void buf_write_string_file(const struct buffer *buf, const char *filename, int fd);

// Printing.
char *format_hex_ex(const uint8_t *data, int size, int maxoutput, int space_break_interval,
                    const char *separator, struct gc_arena *gc);
// Puts a space after every fourth byte, as in 01020304 0506. A maxoutput of 0 sizes the text to
// fit; a smaller limit cuts it.
inline char *format_hex(const uint8_t *data, int size, int maxoutput, struct gc_arena *gc)
{
    return format_hex_ex(data, size, maxoutput, 4, " ", gc);
}
void buf_catrunc(struct buffer *buf, const char *str);
inline constexpr unsigned int ARGV_PRINT_BRACKET = 0x1;
const char *print_argv(const char **p, struct gc_arena *gc, unsigned int flags);

// ---------------------------------------------------------------- buffer lists
// A first-in first-out queue of heap buffers; each entry owns a copy of its data.
struct buffer_entry {
    struct buffer buf;
    struct buffer_entry *next;
};

// head and tail are either both null or both set. size counts entries, not bytes.
struct buffer_list {
    struct buffer_entry *head; // oldest
    struct buffer_entry *tail; // newest
    int size;
    int max_size; // 0: no limit
};

struct buffer_list *buffer_list_new(int max_size);
void buffer_list_free(struct buffer_list *ol);
void buffer_list_reset(struct buffer_list *ol);
inline bool buffer_list_defined(const struct buffer_list *ol) { return ol->head != nullptr; }
// Null when the data pointer is null or the list is full (the data is dropped).
struct buffer_entry *buffer_list_push_data(struct buffer_list *ol, const uint8_t *data, size_t size);
// Gives no result, so a string dropped by a full list goes unnoticed; buffer_list_push_data
// reports it.
void buffer_list_push(struct buffer_list *ol, const char *str);
// The buffer still belongs to the list, and the pointer dies when its entry is popped, reset or
// merged.
struct buffer *buffer_list_peek(struct buffer_list *ol);
void buffer_list_pop(struct buffer_list *ol);
void buffer_list_advance(struct buffer_list *ol, int n);
// Merges leading entries while the total before each is at most max bytes.
void buffer_list_aggregate(struct buffer_list *bl, size_t max);
// Null when the file does not open, the line length is below 2 or the line area cannot be
// allocated. Otherwise the caller releases the list with buffer_list_free.
struct buffer_list *buffer_list_file(const char *fn, int max_line_len);
