// Byte buffers, arenas, integer helpers, string helpers and buffer lists.
#include "core/buffer.h"

#include <cstddef>

// Arena blocks start with a header padded so that the caller's bytes are aligned
// for any fundamental type, not only for a pointer.
union gc_header {
    // Has to stay the first member, so that the address of an entry is also the address malloc
    // returned for its block.
    struct gc_entry entry;
    max_align_t align;
};

// A null result ends the process here, so callers use the block without a check of their own.
void check_malloc_return(const void *p)
{
    if (!p)
        out_of_memory();
}

void out_of_memory()
{
    fputs("Corvane: Out of Memory\n", stderr);
    exit(1);
}

// Callers widen a negative int before passing it, so such a size shows up in the message as a huge
// number.
void buf_size_error(size_t size)
{
    msg(LOGF_FATAL, "fatal buffer size error, size=%lu", (unsigned long)size);
    corvane_exit(1); // not reached: the fatal message ends the process
}

// Returns the index unchanged when it lies in 0 to size - 1, so the check can sit inside a
// subscript. Index 5 of size 5 is already fatal; file and line only feed the message.
int index_verify(int index, int size, const char *file, int line)
{
    if (index < 0 || index >= size) {
        msg(LOGF_FATAL, "Assertion Failed: Array index=%d out of bounds for array size=%d in %s:%d",
            index, size, file, line);
        corvane_exit(1);
    }
    return index;
}

// Computes m1 * m2 + extra and ends the process above 4294967295. With 8-byte elements, 536870911
// of them give 4294967288 and pass; one more gives 4294967296 and is refused.
uint64_t array_mult_safe(uint64_t m1, uint64_t m2, uint64_t extra)
{
    const uint64_t limit = 0xFFFFFFFFull;
    // Operands are bounded by 32 bits first, so the product cannot wrap 64 bits.
    if (m1 > limit || m2 > limit || extra > limit || m1 * m2 + extra > limit) {
        msg(LOGF_FATAL, "attemped allocation of excessively large array");
        corvane_exit(1);
    }
    return m1 * m2 + extra;
}

// ---------------------------------------------------------------- arenas

void *gc_malloc(size_t size, bool clear, struct gc_arena *a)
{
    // With an arena the caller gets the address just past the header, which free must not be
    // given; x_gc_free releases the block through the list. Without an arena the result is a plain
    // heap block that the caller frees.
    void *ret;
    if (a) {
        auto *h = (union gc_header *)malloc(sizeof(union gc_header) + size);
        check_malloc_return(h);
        h->entry.next = a->list;
        a->list = &h->entry;
        ret = h + 1;
    } else {
        ret = malloc(size ? size : 1); // never a null result for size 0
        check_malloc_return(ret);
    }
    if (clear && size)
        memset(ret, 0, size);
    return ret;
}

// Leaves the arena empty and ready for new blocks. The link is read before its block is freed,
// because it is stored in that block.
void x_gc_free(struct gc_arena *a)
{
    struct gc_entry *e = a->list;
    a->list = nullptr;
    while (e) {
        struct gc_entry *next = e->next;
        free(e); // the entry is the first member of the block's header
        e = next;
    }
}

// Moves the blocks without copying, so pointers into them stay valid and now live as long as dest.
// The walk finds the last entry of src, to hang the old list of dest behind it. The two arenas
// must differ: with one arena in both places the list would become a ring and then be dropped.
void gc_transfer(struct gc_arena *dest, struct gc_arena *src)
{
    if (!dest || !src || !src->list)
        return;
    struct gc_entry *e = src->list;
    while (e->next)
        e = e->next;
    e->next = dest->list;
    dest->list = src->list;
    src->list = nullptr;
}

// ---------------------------------------------------------------- construction

struct buffer alloc_buf_gc(size_t size, struct gc_arena *gc)
{
    // Sizes of BUF_SIZE_MAX or more are fatal, so the cast to int below loses nothing.
    if (!buf_size_valid(size))
        buf_size_error(size);
    struct buffer buf;
    buf.capacity = (int)size;
    buf.offset = 0;
    buf.len = 0;
    buf.data = (uint8_t *)gc_malloc(size, false, gc);
    // Starts as an empty C string, readable before anything is written. With capacity 0 there is
    // no byte to set.
    if (size)
        *buf.data = 0;
    return buf;
}

struct buffer alloc_buf(size_t size)
{
    return alloc_buf_gc(size, nullptr);
}

// Puts the content at the same offset in a new heap block of the same capacity, so the room in
// front and behind matches the source. Bytes outside the content are not copied. The clone is
// released with free_buf even when the source lives in an arena.
struct buffer clone_buf(const struct buffer *buf)
{
    struct buffer ret;
    ret.capacity = buf->capacity;
    ret.offset = buf->offset;
    ret.len = buf->len;
    ret.data = (uint8_t *)malloc(buf->capacity > 0 ? (size_t)buf->capacity : 1);
    check_malloc_return(ret.data);
    if (buf_len(buf) > 0)
        memcpy(buf_bptr(&ret), buf_bptr(buf), (size_t)buf_len(buf));
    return ret;
}

// Only for a buffer that owns a heap block: arena storage and windows from buf_sub must not come
// here. The record is cleared, so a second call does nothing.
void free_buf(struct buffer *buf)
{
    if (buf->data)
        free(buf->data);
    *buf = clear_buf();
}

// Zeroes the whole storage, head room and unused tail included, while buf_reset_len only moves the
// window back.
void buf_clear(struct buffer *buf)
{
    if (buf->capacity > 0)
        memset(buf->data, 0, (size_t)buf->capacity);
    buf->len = 0;
    buf->offset = 0;
}

// Wraps the caller's memory as an empty buffer; that memory must outlive it. A negative size
// becomes a huge unsigned value in the cast and fails the size check.
void buf_set_write(struct buffer *buf, uint8_t *data, int size)
{
    if (!buf_size_valid((uint64_t)(int64_t)size))
        buf_size_error((size_t)(int64_t)size);
    buf->len = 0;
    buf->offset = 0;
    buf->capacity = size;
    buf->data = data;
    if (size > 0 && data)
        *data = 0;
}

// Wraps existing bytes as content. Capacity equals length, so nothing can be appended. The const
// is cast away to fit the record, so read-only data must not be written through this buffer.
void buf_set_read(struct buffer *buf, const uint8_t *data, int size)
{
    if (!buf_size_valid((uint64_t)(int64_t)size))
        buf_size_error((size_t)(int64_t)size);
    buf->len = buf->capacity = size;
    buf->offset = 0;
    buf->data = (uint8_t *)data;
}

// Reserves size bytes before or behind the content of buf and returns them as an empty buffer of
// their own. The parent counts them as content at once, so they need filling, and it still owns
// the storage. Without enough room the result has null data.
struct buffer buf_sub(struct buffer *buf, int size, bool prepend)
{
    struct buffer ret = clear_buf();
    uint8_t *data = prepend ? buf_prepend(buf, size) : buf_write_alloc(buf, size);
    if (data) {
        ret.capacity = size;
        ret.data = data;
    }
    return ret;
}

// Replaces the content of dest, keeping the head room of src. If the offset fits but the content
// does not, the result is false and dest is left empty.
bool buf_assign(struct buffer *dest, const struct buffer *src)
{
    if (!buf_init(dest, src->offset))
        return false;
    return buf_write(dest, buf_bptr(src), buf_len(src));
}

// ---------------------------------------------------------------- copies

bool buf_copy_n(struct buffer *dest, struct buffer *src, int n)
{
    // Reading moves src forward first, so the n bytes are gone from src even when dest has no room
    // for them.
    uint8_t *src_data = buf_read_alloc(src, n);
    if (!src_data)
        return false;
    return buf_write(dest, src_data, n);
}

bool buf_copy_range(struct buffer *dest, int dest_index, const struct buffer *src, int src_index, int src_len)
{
    // Both indexes count from the start of the content, not of the storage. With dest at offset
    // 10, capacity 20 and dest_index 4, at most 6 bytes fit, as 10 + 4 + 6 = 20.
    if (!buf_valid(dest) || !buf_valid(src))
        return false;
    if (src_index < 0 || src_len < 0 || src_index + src_len > src->len || dest_index < 0
        || dest->offset + dest_index + src_len > dest->capacity)
        return false;
    // The two windows may lie in one storage block.
    if (src_len)
        memmove(dest->data + dest->offset + dest_index, src->data + src->offset + src_index, (size_t)src_len);
    // The length grows only when the copy ends behind the old content: length 5 with 4 bytes at
    // index 3 becomes 7.
    if (dest_index + src_len > dest->len)
        dest->len = dest_index + src_len;
    return true;
}

bool buf_copy_excess(struct buffer *dest, struct buffer *src, int len)
{
    if (len < 0)
        return false;
    // Keeps the first len bytes in src and appends the rest to dest: of 10 bytes with len 6, src
    // keeps 6 and dest gains 4. The copied record b still has the full length, so it can reach the
    // tail after src is cut.
    if (src->len > len) {
        struct buffer b = *src;
        src->len = len;
        if (!buf_advance(&b, len))
            return false;
        return buf_copy(dest, &b);
    }
    return true;
}

// ---------------------------------------------------------------- formatted text

bool buf_printf(struct buffer *buf, const char *format, ...)
{
    if (!buf_defined(buf))
        return false;
    uint8_t *ptr = buf_bend(buf);
    const int cap = buf_forward_capacity(buf);
    if (cap <= 0)
        return false;
    va_list arglist;
    va_start(arglist, format);
    const int stat = vsnprintf((char *)ptr, (size_t)cap, format, arglist);
    va_end(arglist);
    // A NUL in the last storage byte bounds the strlen below, whatever vsnprintf left behind.
    buf->data[buf->capacity - 1] = 0;
    // Counts what was stored, not what was wanted: with 4 free bytes, "hello" is stored as "hel",
    // the length grows by 3 and the result is false because stat is 5. The NUL is not counted, so
    // the next call overwrites it and continues the text.
    buf->len += (int)strlen((char *)ptr);
    return stat >= 0 && stat < cap;
}

// Returns the length the full text would have, so a result of size or more means it was cut. Size
// 0 writes nothing, not even a NUL.
int corvane_snprintf(char *str, size_t size, const char *format, ...)
{
    if (!size)
        return 0;
    va_list arglist;
    va_start(arglist, format);
    const int ret = vsnprintf(str, size, format, arglist);
    va_end(arglist);
    str[size - 1] = 0;
    return ret;
}

// ---------------------------------------------------------------- character classes

static bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
static bool is_print(unsigned char c) { return c >= 0x20 && c < 0x7F; }
static bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Explicit POSIX-locale tables: the result must not depend on a locale setting.
bool char_class(unsigned char c, unsigned int flags)
{
    // One matching class is enough. An empty mask matches nothing, so an exclusive mask of 0
    // excludes nothing in char_inc_exc.
    if (!flags)
        return false;
    if (flags & CHR_ANY)
        return true;
    if ((flags & CHR_NUL) && c == 0)
        return true;
    if ((flags & CHR_ALNUM) && (is_alpha(c) || is_digit(c)))
        return true;
    if ((flags & CHR_ALPHA) && is_alpha(c))
        return true;
    if ((flags & CHR_ASCII) && c < 0x80)
        return true;
    if ((flags & CHR_CNTRL) && (c < 0x20 || c == 0x7F))
        return true;
    if ((flags & CHR_DIGIT) && is_digit(c))
        return true;
    if ((flags & CHR_PRINT) && is_print(c))
        return true;
    // What is left of the printable bytes without space, letters and digits, so '_' and '-' belong
    // here as well as to their own flags.
    if ((flags & CHR_PUNCT) && is_print(c) && c != ' ' && !is_alpha(c) && !is_digit(c))
        return true;
    if ((flags & CHR_SPACE) && is_space(c))
        return true;
    if ((flags & CHR_XDIGIT) && (is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
        return true;
    if ((flags & CHR_BLANK) && (c == ' ' || c == '\t'))
        return true;
    if ((flags & CHR_NEWLINE) && c == '\n')
        return true;
    if ((flags & CHR_CR) && c == '\r')
        return true;
    if ((flags & CHR_BACKSLASH) && c == '\\')
        return true;
    if ((flags & CHR_UNDERSCORE) && c == '_')
        return true;
    if ((flags & CHR_DASH) && c == '-')
        return true;
    if ((flags & CHR_DOT) && c == '.')
        return true;
    if ((flags & CHR_COMMA) && c == ',')
        return true;
    if ((flags & CHR_COLON) && c == ':')
        return true;
    if ((flags & CHR_SLASH) && c == '/')
        return true;
    if ((flags & CHR_SINGLE_QUOTE) && c == '\'')
        return true;
    if ((flags & CHR_DOUBLE_QUOTE) && c == '"')
        return true;
    if ((flags & CHR_BACKQUOTE) && c == '`')
        return true;
    if ((flags & CHR_AT) && c == '@')
        return true;
    if ((flags & CHR_EQUAL) && c == '=')
        return true;
    return false;
}

bool string_class(const char *str, unsigned int inclusive, unsigned int exclusive)
{
    ASSERT(str);
    for (; *str; ++str)
        if (!char_inc_exc((unsigned char)*str, inclusive, exclusive))
            return false;
    return true;
}

bool string_mod(char *str, unsigned int inclusive, unsigned int exclusive, char replace)
{
    ASSERT(str);
    bool ret = true;
    // The write position never passes the read position, so no unread byte is overwritten. Under
    // CHR_ALNUM, "a b-c" becomes "a_b_c" with replace '_' and "abc" with replace NUL.
    char *out = str;
    for (const char *in = str; *in; ++in) {
        if (char_inc_exc((unsigned char)*in, inclusive, exclusive)) {
            *out++ = *in;
        } else {
            ret = false;
            if (replace)
                *out++ = replace;
        }
    }
    *out = '\0';
    return ret;
}

const char *string_mod_const(const char *str, unsigned int inclusive, unsigned int exclusive, char replace,
                             struct gc_arena *gc)
{
    if (!str)
        return nullptr;
    char *buf = string_alloc(str, gc);
    string_mod(buf, inclusive, exclusive, replace);
    return buf;
}

void string_replace_leading(char *str, char match, char replace)
{
    // A NUL match would equal the terminator and carry the loop past the end of the string.
    ASSERT(match != '\0');
    while (*str == match)
        *str++ = replace;
}

bool has_digit(const char *src)
{
    for (; *src; ++src)
        if (is_digit((unsigned char)*src))
            return true;
    return false;
}

// ---------------------------------------------------------------- string helpers

char *string_alloc(const char *str, struct gc_arena *gc)
{
    if (!str)
        return nullptr;
    const size_t n = strlen(str) + 1;
    char *ret = (char *)gc_malloc(n, false, gc);
    memcpy(ret, str, n);
    return ret;
}

struct buffer string_alloc_buf(const char *str, struct gc_arena *gc)
{
    ASSERT(str);
    const size_t n = strlen(str);
    // Only what the record cannot hold is refused; long texts (inline blocks) stay readable.
    if (n >= (size_t)INT32_MAX)
        buf_size_error(n + 1);
    struct buffer buf;
    buf.data = (uint8_t *)string_alloc(str, gc);
    // The NUL is part of the capacity but not of the length: "abc" gives capacity 4 and length 3.
    buf.capacity = (int)n + 1;
    buf.offset = 0;
    buf.len = (int)n;
    return buf;
}

void string_clear(char *str)
{
    // Not optimised away: the text is a secret.
    if (str)
        explicit_bzero(str, strlen(str));
}

int string_array_len(const char **array)
{
    int i = 0;
    if (array)
        while (array[i])
            ++i;
    return i;
}

void strncpynt(char *dest, const char *src, size_t maxlen)
{
    // strncpy writes no NUL when src has maxlen or more characters, so the last byte is set by
    // hand: maxlen 4 turns "hello" into "hel". With maxlen 0 dest is not touched at all.
    if (maxlen > 0) {
        strncpy(dest, src, maxlen);
        dest[maxlen - 1] = '\0';
    }
}

const char *skip_leading_whitespace(const char *str)
{
    while (*str == ' ' || *str == '\t')
        ++str;
    return str;
}

void rm_trailing_chars(char *str, const char *what_to_delete)
{
    size_t len = strlen(str);
    while (len > 0 && strchr(what_to_delete, str[len - 1]))
        str[--len] = '\0';
}

void chomp(char *str)
{
    rm_trailing_chars(str, "\r\n");
}

// ---------------------------------------------------------------- text inside buffers

void buf_rmtail(struct buffer *buf, uint8_t remove)
{
    // Removes one byte at most; an empty buffer gives a null cp and stays as it is.
    uint8_t *cp = buf_blast(buf);
    if (cp && *cp == remove) {
        *cp = '\0';
        --buf->len;
    }
}

// The NUL becomes part of the content and is counted in the length, unlike the one buf_printf
// writes.
void buf_null_terminate(struct buffer *buf)
{
    const uint8_t *last = buf_blast(buf);
    if (last && *last == '\0')
        return;
    // In a full buffer the last content byte is given up for the NUL: "abcd" becomes "abc" plus
    // NUL, still of length 4.
    if (!buf_safe(buf, 1) && !buf_inc_len(buf, -1))
        return; // empty and no room
    buf_write_u8(buf, 0);
}

void buf_chomp(struct buffer *buf)
{
    // NULs are stripped too, so that a counted terminator does not hide the line end before it.
    // The content "ab\n" plus NUL shrinks to "ab" and then gets one NUL back, for length 3.
    for (;;) {
        const uint8_t *last = buf_blast(buf);
        if (!last || !char_class(*last, CHR_NUL | CHR_NEWLINE | CHR_CR))
            break;
        if (!buf_inc_len(buf, -1))
            break;
    }
    buf_null_terminate(buf);
}

bool buf_string_match_head_str(const struct buffer *src, const char *match)
{
    return buf_string_match_head(src, match, (int)strlen(match));
}

bool buf_string_compare_advance(struct buffer *src, const char *match)
{
    // src moves only on a match, so a caller can try several prefixes in turn.
    if (!buf_string_match_head_str(src, match))
        return false;
    buf_advance(src, (int)strlen(match));
    return true;
}

int buf_substring_len(const struct buffer *buf, int delim)
{
    // The result includes the delimiter, so it is the number of bytes that takes a piece and its
    // delimiter: 3 for a comma in "ab,c". Bytes compare as 0 to 255, so a negative delim finds
    // nothing.
    const uint8_t *p = buf_bptr(buf);
    const int n = buf_len(buf);
    for (int i = 0; i < n; ++i)
        if (p[i] == delim)
            return i + 1;
    return -1;
}

bool buf_parse(struct buffer *buf, int delim, char *line, int size)
{
    ASSERT(size > 0);
    // A line ends at delim, at a NUL byte or at the end of the content, and the delimiter is
    // consumed but not stored. With a newline and enough room, "ab\ncd" gives "ab", then "cd",
    // then false. An empty line before the end still gives true, because eol is not set there.
    bool eol = false;
    int n = 0;
    int c;
    do {
        c = buf_read_u8(buf);
        if (c < 0)
            eol = true;
        if (c <= 0 || c == delim)
            c = 0;
        if (n >= size)
            break; // the byte just read is dropped
        line[n++] = (char)c;
    } while (c);
    line[size - 1] = '\0';
    return !(eol && !*line);
}

void buf_write_string_file(const struct buffer *buf, const char *filename, int fd)
{
    // Bounded by the storage, in case the text lost its NUL.
    const int len = (int)strnlen(BSTR(buf), (size_t)buf_forward_capacity_total(buf));
    // A short write is treated like a failed one; the rest is not retried.
    const ssize_t size = write(fd, BPTR(buf), (size_t)len);
    if (size != len)
        msg(LOGF_FATAL | LOGF_ERRNO, "Write error on file '%s'", filename);
}

// ---------------------------------------------------------------- printing

char *format_hex_ex(const uint8_t *data, int size, int maxoutput, int space_break_interval,
                    const char *separator, struct gc_arena *gc)
{
    const int seplen = separator ? (int)strlen(separator) : 0;
    // The last 2 bytes hold the NUL and one spare, so complete output is not mistaken for a cut
    // one by buf_catrunc. Eight bytes with interval 4 and a one-character separator get 16 + 2 + 2
    // = 20 and use 17 plus the NUL.
    if (maxoutput == 0)
        maxoutput = 2 * size + (space_break_interval > 0 ? size / space_break_interval : 0) * seplen + 2;
    struct buffer out = alloc_buf_gc((size_t)(int64_t)maxoutput, gc);
    for (int i = 0; i < size; ++i) {
        if (separator && i && space_break_interval > 0 && !(i % space_break_interval))
            buf_printf(&out, "%s", separator);
        buf_printf(&out, "%02x", data[i]);
    }
    buf_catrunc(&out, "[more...]");
    return (char *)out.data;
}

void buf_catrunc(struct buffer *buf, const char *str)
{
    // At most one free byte means the text filled the buffer, since buf_printf keeps that byte for
    // its NUL. The marker then replaces the end of the text: at capacity 20, nine characters go to
    // bytes 10 to 18 and the NUL to 19. The length does not change, and a marker that does not fit
    // is left out.
    if (buf_forward_capacity(buf) <= 1) {
        const int len = (int)strlen(str);
        if (len + 1 < buf_forward_capacity_total(buf))
            strncpynt((char *)buf->data + buf->capacity - len - 1, str, (size_t)len + 1);
    }
}

const char *print_argv(const char **p, struct gc_arena *gc, unsigned int flags)
{
    // Text beyond 255 characters is cut without a mark. Brackets show where an argument that
    // contains spaces begins and ends. A null p gives an empty string.
    struct buffer out = alloc_buf_gc(256, gc);
    for (int i = 0; p && p[i]; ++i) {
        if (i)
            buf_printf(&out, " ");
        if (flags & ARGV_PRINT_BRACKET)
            buf_printf(&out, "[%s]", p[i]);
        else
            buf_printf(&out, "%s", p[i]);
    }
    return BSTR(&out);
}

// ---------------------------------------------------------------- buffer lists

struct buffer_list *buffer_list_new(int max_size)
{
    struct buffer_list *ret;
    ALLOC_OBJ_CLEAR_GC(ret, struct buffer_list, nullptr);
    ret->max_size = max_size;
    return ret;
}

void buffer_list_free(struct buffer_list *ol)
{
    if (ol) {
        buffer_list_reset(ol);
        free(ol);
    }
}

// Keeps the record and its max_size, so the list can be filled again.
void buffer_list_reset(struct buffer_list *ol)
{
    struct buffer_entry *e = ol->head;
    while (e) {
        struct buffer_entry *next = e->next;
        free_buf(&e->buf);
        free(e);
        e = next;
    }
    ol->head = ol->tail = nullptr;
    ol->size = 0;
}

struct buffer_entry *buffer_list_push_data(struct buffer_list *ol, const uint8_t *data, size_t size)
{
    if (!data || (ol->max_size > 0 && ol->size >= ol->max_size))
        return nullptr;
    struct buffer_entry *e;
    ALLOC_OBJ_CLEAR_GC(e, struct buffer_entry, nullptr);
    e->buf = alloc_buf(size);
    if (size)
        memcpy(e->buf.data, data, size);
    // alloc_buf starts with length 0; the copied bytes become content only here.
    e->buf.len = (int)size;
    if (ol->tail) {
        ASSERT(ol->head);
        ol->tail->next = e;
    } else {
        ASSERT(!ol->head);
        ol->head = e;
    }
    ol->tail = e;
    ++ol->size;
    return e;
}

void buffer_list_push(struct buffer_list *ol, const char *str)
{
    if (str) {
        const size_t len = strlen(str);
        // The NUL is stored but then taken out of the length, so the entry reads as a C string
        // while merged entries get no NULs between them.
        struct buffer_entry *e = buffer_list_push_data(ol, (const uint8_t *)str, len + 1);
        if (e)
            e->buf.len = (int)len;
    }
}

struct buffer *buffer_list_peek(struct buffer_list *ol)
{
    return ol && ol->head ? &ol->head->buf : nullptr;
}

void buffer_list_pop(struct buffer_list *ol)
{
    if (ol && ol->head) {
        struct buffer_entry *e = ol->head;
        ol->head = e->next;
        // Without this the next push would link its entry to the freed one.
        if (!ol->head)
            ol->tail = nullptr;
        free_buf(&e->buf);
        free(e);
        --ol->size;
    }
}

void buffer_list_advance(struct buffer_list *ol, int n)
{
    // Works on the oldest entry alone and drops it once it is used up. More than its length fails
    // the assertion; the count does not run on into the next entry.
    if (ol->head) {
        struct buffer *buf = &ol->head->buf;
        ASSERT(buf_advance(buf, n));
        if (!BLEN(buf))
            buffer_list_pop(ol);
    }
}

void buffer_list_aggregate(struct buffer_list *bl, size_t max)
{
    if (!bl->head)
        return;
    size_t size = 0;
    int count = 0;
    struct buffer_entry *more = bl->head;
    // The total before an entry is compared, so the first entry is always taken.
    while (more && size <= max) {
        // With max 10 and entries of 4, 6, 5 and 3 bytes, the totals before them are 0, 4, 10 and
        // 15, so three are taken and the merged entry holds 15 bytes, more than max.
        size += (size_t)more->buf.len;
        ++count;
        more = more->next;
    }
    if (count < 2)
        return;

    struct buffer_entry *f;
    ALLOC_OBJ_CLEAR_GC(f, struct buffer_entry, nullptr);
    // Exactly the summed length, so the copies below have room. A total of BUF_SIZE_MAX or more is
    // fatal here.
    f->buf = alloc_buf(size);
    struct buffer_entry *e = bl->head;
    for (int i = 0; i < count; ++i) {
        struct buffer_entry *next = e->next;
        buf_copy(&f->buf, &e->buf);
        free_buf(&e->buf);
        free(e);
        e = next;
    }
    // more is the first entry left out. When there is none, the old tail was among the freed
    // entries and the merged one takes its place.
    bl->head = f;
    f->next = more;
    if (!more)
        bl->tail = f;
    bl->size -= count - 1;
}

struct buffer_list *buffer_list_file(const char *fn, int max_line_len)
{
    // A line area of one byte would let the line reader return empty pieces forever.
    if (max_line_len < 2)
        return nullptr;
    FILE *fp = fopen(fn, "r");
    if (!fp)
        return nullptr;
    char *line = (char *)malloc((size_t)max_line_len);
    if (!line) {
        fclose(fp);
        return nullptr;
    }
    struct buffer_list *bl = buffer_list_new(0);
    // fgets keeps the newline and returns at most max_line_len - 1 characters, so a longer line
    // becomes several entries: with 4, "abcde\n" gives "abc" and "de\n". An empty file gives an
    // empty list, not null.
    while (fgets(line, max_line_len, fp))
        buffer_list_push(bl, line);
    free(line);
    fclose(fp);
    return bl;
}
