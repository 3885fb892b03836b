// Byte buffers, arenas, integer helpers, string helpers and buffer lists.
#include "core/buffer.h"

#include <cstddef>

// Arena blocks start with a header padded so that the caller's bytes are aligned
// for any fundamental type, not only for a pointer.
union gc_header {
    struct gc_entry entry;
    max_align_t align;
};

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

void buf_size_error(size_t size)
{
    msg(LOGF_FATAL, "fatal buffer size error, size=%lu", (unsigned long)size);
    corvane_exit(1); // not reached: the fatal message ends the process
}

int index_verify(int index, int size, const char *file, int line)
{
    if (index < 0 || index >= size) {
        msg(LOGF_FATAL, "Assertion Failed: Array index=%d out of bounds for array size=%d in %s:%d",
            index, size, file, line);
        corvane_exit(1);
    }
    return index;
}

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
    if (!buf_size_valid(size))
        buf_size_error(size);
    struct buffer buf;
    buf.capacity = (int)size;
    buf.offset = 0;
    buf.len = 0;
    buf.data = (uint8_t *)gc_malloc(size, false, gc);
    if (size)
        *buf.data = 0;
    return buf;
}

struct buffer alloc_buf(size_t size)
{
    return alloc_buf_gc(size, nullptr);
}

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

void free_buf(struct buffer *buf)
{
    if (buf->data)
        free(buf->data);
    *buf = clear_buf();
}

void buf_clear(struct buffer *buf)
{
    if (buf->capacity > 0)
        memset(buf->data, 0, (size_t)buf->capacity);
    buf->len = 0;
    buf->offset = 0;
}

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

void buf_set_read(struct buffer *buf, const uint8_t *data, int size)
{
    if (!buf_size_valid((uint64_t)(int64_t)size))
        buf_size_error((size_t)(int64_t)size);
    buf->len = buf->capacity = size;
    buf->offset = 0;
    buf->data = (uint8_t *)data;
}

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

bool buf_assign(struct buffer *dest, const struct buffer *src)
{
    if (!buf_init(dest, src->offset))
        return false;
    return buf_write(dest, buf_bptr(src), buf_len(src));
}

// ---------------------------------------------------------------- copies

bool buf_copy_n(struct buffer *dest, struct buffer *src, int n)
{
    uint8_t *src_data = buf_read_alloc(src, n);
    if (!src_data)
        return false;
    return buf_write(dest, src_data, n);
}

bool buf_copy_range(struct buffer *dest, int dest_index, const struct buffer *src, int src_index, int src_len)
{
    if (!buf_valid(dest) || !buf_valid(src))
        return false;
    if (src_index < 0 || src_len < 0 || src_index + src_len > src->len || dest_index < 0
        || dest->offset + dest_index + src_len > dest->capacity)
        return false;
    // The two windows may lie in one storage block.
    if (src_len)
        memmove(dest->data + dest->offset + dest_index, src->data + src->offset + src_index, (size_t)src_len);
    if (dest_index + src_len > dest->len)
        dest->len = dest_index + src_len;
    return true;
}

bool buf_copy_excess(struct buffer *dest, struct buffer *src, int len)
{
    if (len < 0)
        return false;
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
    buf->data[buf->capacity - 1] = 0;
    buf->len += (int)strlen((char *)ptr);
    return stat >= 0 && stat < cap;
}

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
