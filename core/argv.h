// Argument vectors: the word array for execve and the matching shell command line,
// built from a fixed format with typed values.
#pragma once

#include "core/buffer.h"

struct argv {
    size_t capacity;  // slots allocated in argv; 0 while argv is null
    size_t argc;      // arguments held
    char **argv;      // heap array, always NULL-terminated when allocated
    char *system_str; // the same command as one shell line, or null
};

// argv_printf_arglist: append instead of resetting first.
inline constexpr unsigned int ARGV_PRINTF_CAT = 0x1;

struct argv argv_new();
void argv_init(struct argv *a);
void argv_reset(struct argv *a);

// Formats accept only the terms "%s", "%sc", "%d", "%u", "%s/%d", "%s%sc" and literals;
// any other "%" term is an assertion failure. Formats are program constants.
void argv_printf(struct argv *a, const char *format, ...);
void argv_printf_cat(struct argv *a, const char *format, ...);
void argv_printf_arglist(struct argv *a, const char *format, unsigned int flags, va_list arglist);

// New vector: headroom NULL entries, then copies of a's arguments (a may be null).
struct argv argv_clone(const struct argv *a, size_t headroom);
// New vector: a copy of head, then copies of a's arguments; a is unchanged.
struct argv argv_insert_head(const struct argv *a, const char *head);

const char *argv_system_str(const struct argv *a);
// Printable form in gc (ARGV_PRINT_BRACKET puts each word in brackets), at most 255 chars.
const char *argv_str(const struct argv *a, struct gc_arena *gc, unsigned int flags);
void argv_msg(unsigned int msglev, const struct argv *a);
void argv_msg_prefix(unsigned int msglev, const struct argv *a, const char *prefix);

// The part of path after its last '/', null when path is null or that part is empty.
const char *corvane_basename(const char *path);
