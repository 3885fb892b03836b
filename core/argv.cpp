// Argument vectors: every external program and every plug-in call gets its words
// from here, so that outside text never becomes shell syntax.
#include "core/argv.h"

#include "config/options.h"
#include "core/misc.h"

// Builds a command in two parallel forms: an array of separate heap words and one shell command
// line. argv_printf_arglist reads a small format term by term and feeds both forms, through
// argv_append for the words and system_str_append for the line. The array keeps a spare NULL slot
// at its end, which argv_grow reserves before each new word. A vector owns its words, its array
// and its line until argv_reset frees them. The struct is returned by value, so a plain copy
// shares those pointers and only one of the copies may be reset.
struct argv argv_new()
{
    struct argv ret;
    argv_init(&ret);
    return ret;
}

void argv_init(struct argv *a)
{
    a->capacity = 0;
    a->argc = 0;
    a->argv = nullptr;
    a->system_str = nullptr;
}

// Goes back to the empty state after freeing, so a second reset finds null pointers and nothing to
// free, and the vector can be filled again.
void argv_reset(struct argv *a)
{
    for (size_t i = 0; i < a->argc; ++i)
        free(a->argv[i]);
    free(a->argv);
    free(a->system_str);
    argv_init(a);
}

// Never shrinks. calloc zeroes the new slots, which is what keeps the array NULL-terminated, since
// argv_append writes no terminator. The words move by pointer, so only the old array is freed.
static void argv_extend(struct argv *a, size_t newcap)
{
    if (newcap > a->capacity) {
        const size_t bytes = (size_t)array_mult_safe(sizeof(char *), newcap, 0);
        char **newargv = (char **)calloc(1, bytes);
        check_malloc_return(newargv);
        for (size_t i = 0; i < a->argc; ++i)
            newargv[i] = a->argv[i];
        free(a->argv);
        a->argv = newargv;
        a->capacity = newcap;
    }
}

// The extra 1 is the slot for the final NULL: with 3 words held and 1 to add, 5 slots are
// requested. The assertion catches a sum that wrapped around.
static void argv_grow(struct argv *a, size_t add)
{
    const size_t newargc = a->argc + add + 1;
    ASSERT(newargc > a->argc);
    argv_extend(a, adjust_power_of_2(newargc));
}

// Takes ownership of str.
static void argv_append(struct argv *a, char *str)
{
    argv_grow(a, 1);
    a->argv[a->argc++] = str;
}

static char *heap_copy(const char *str)
{
    char *ret = string_alloc(str ? str : "", nullptr);
    return ret;
}

// Joins the pieces with single spaces and does no quoting; a caller that needs a piece quoted does
// so beforehand. Null adds nothing.
static void system_str_append(struct argv *a, const char *str)
{
    if (!str)
        return;
    if (a->system_str) {
        const size_t l1 = strlen(a->system_str);
        const size_t l2 = strlen(str);
        // The 2 extra bytes are the space and the NUL: "ip" and "link" need 2 + 4 + 2 = 8.
        char *n = (char *)malloc(l1 + l2 + 2);
        check_malloc_return(n);
        memcpy(n, a->system_str, l1);
        n[l1] = ' ';
        memcpy(n + l1 + 1, str, l2 + 1);
        free(a->system_str);
        a->system_str = n;
    } else {
        a->system_str = heap_copy(str);
    }
}

// One shell word holding exactly str: double quotes, with ", \, $ and ` escaped.
static char *shell_quote(const char *str)
{
    // Starts at 2 for the enclosing quotes. The counting test must match the one in the copying
    // loop, or the buffer size would be wrong: a$b counts 2 + 1 + 2 + 1 = 6 and becomes "a\$b".
    size_t len = 2;
    for (const char *c = str; *c; ++c)
        len += (*c == '"' || *c == '\\' || *c == '$' || *c == '`') ? 2 : 1;
    char *ret = (char *)malloc(len + 1);
    check_malloc_return(ret);
    char *o = ret;
    *o++ = '"';
    for (const char *c = str; *c; ++c) {
        if (*c == '"' || *c == '\\' || *c == '$' || *c == '`')
            *o++ = '\\';
        *o++ = *c;
    }
    *o++ = '"';
    *o = '\0';
    return ret;
}

// Gives the file name without directory and last extension, as a heap string for the caller to
// free: /opt/tool.sh becomes tool.
static char *argv_extract_cmd_name(const char *path)
{
    const char *bn = corvane_basename(path);
    if (!bn)
        return nullptr;
    char *ret = heap_copy(bn);
    char *dot = strrchr(ret, '.');
    if (dot)
        *dot = '\0';
    // A name such as .sh is empty once cut at its dot, and is reported as no name at all.
    if (ret[0] == '\0') {
        free(ret);
        return nullptr;
    }
    return ret;
}

static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits one configured command into several words for the array, while the shell line receives
// the text as written.
static void argv_add_command_line(struct argv *a, const char *cmd)
{
    // A null command still occupies its place: an empty word in the array and a harmless echo in
    // the line.
    if (!cmd) {
        argv_append(a, heap_copy(""));
        system_str_append(a, "echo");
        return;
    }
    struct gc_arena gc = gc_new();
    char *parms[OPTION_PARM_LIMIT + 1];
    memset(parms, 0, sizeof(parms));
    const int nparms = parse_line(cmd, parms, OPTION_PARM_LIMIT, "SCRIPT-ARGV", 0, (int)LOGF_DEBUG7, &gc);
    // The parsed words live in gc, so they are copied before it is freed. If parsing yields
    // nothing, the whole text becomes a single word.
    if (nparms > 0) {
        for (int i = 0; i < nparms; ++i)
            argv_append(a, heap_copy(parms[i]));
    } else {
        argv_append(a, heap_copy(cmd));
    }
    system_str_append(a, cmd);
    gc_free(&gc);
}

// The values in arglist must match the terms in order and type. Without ARGV_PRINTF_CAT they must
// not point into the vector itself, because the reset frees its words before the values are read.
void argv_printf_arglist(struct argv *a, const char *format, unsigned int flags, va_list arglist)
{
    if (!(flags & ARGV_PRINTF_CAT))
        argv_reset(a);
    // Even an empty format thus leaves an allocated array holding just NULL.
    argv_extend(a, 1);

    const char *f = format;
    while (true) {
        while (*f && is_space(*f))
            ++f;
        if (!*f)
            break;
        const char *start = f;
        while (*f && !is_space(*f))
            ++f;
        const size_t tlen = (size_t)(f - start);
        // Literals may be longer than this buffer, since they are copied from start. Only % terms
        // are compared through term, and the assertion below stops one that did not fit before
        // term is read.
        char term[16];
        const bool short_term = tlen < sizeof(term);
        if (short_term) {
            memcpy(term, start, tlen);
            term[tlen] = '\0';
        }

        // Only the first character decides, so a % further inside a word is copied literally.
        if (*start != '%') {
            char *lit = (char *)malloc(tlen + 1);
            check_malloc_return(lit);
            memcpy(lit, start, tlen);
            lit[tlen] = '\0';
            argv_append(a, lit);
            system_str_append(a, lit);
            continue;
        }
        ASSERT(short_term);

        if (!strcmp(term, "%s")) {
            // The array gets the raw value and the line a quoted one, so a value with spaces
            // remains one word in both. Null becomes an empty word.
            const char *s = va_arg(arglist, const char *);
            argv_append(a, heap_copy(s));
            char *q = shell_quote(s ? s : "");
            system_str_append(a, q);
            free(q);
        } else if (!strcmp(term, "%sc")) {
            argv_add_command_line(a, va_arg(arglist, const char *));
        } else if (!strcmp(term, "%d") || !strcmp(term, "%u")) {
            char num[32];
            if (term[1] == 'd')
                snprintf(num, sizeof(num), "%d", va_arg(arglist, int));
            else
                snprintf(num, sizeof(num), "%u", va_arg(arglist, unsigned int));
            argv_append(a, heap_copy(num));
            system_str_append(a, num);
        } else if (!strcmp(term, "%s/%d")) {
            const char *s = va_arg(arglist, const char *);
            const int n = va_arg(arglist, int);
            if (!s)
                s = "";
            // 16 bytes cover the slash, up to 11 characters of a 32-bit int and the NUL.
            const size_t len = strlen(s) + 16;
            char *w = (char *)malloc(len);
            check_malloc_return(w);
            snprintf(w, len, "%s/%d", s, n);
            argv_append(a, w);
            system_str_append(a, w);
        } else if (!strcmp(term, "%s%sc")) {
            const char *s1 = va_arg(arglist, const char *);
            const char *s2 = va_arg(arglist, const char *);
            if (!s1)
                s1 = "";
            if (!s2)
                s2 = "";
            const size_t l1 = strlen(s1), l2 = strlen(s2);
            char *w = (char *)malloc(l1 + l2 + 1);
            check_malloc_return(w);
            memcpy(w, s1, l1);
            memcpy(w + l1, s2, l2 + 1);
            argv_append(a, w);
            // The array keeps the full path, the line only the bare command name: "/sbin/" and
            // "route" give /sbin/route and route. Without a usable name the line is left
            // unchanged.
            char *cmd_name = argv_extract_cmd_name(w);
            if (cmd_name) {
                system_str_append(a, cmd_name);
                free(cmd_name);
            }
        } else {
            ASSERT(false);
        }
    }
}

void argv_printf(struct argv *a, const char *format, ...)
{
    va_list arglist;
    va_start(arglist, format);
    argv_printf_arglist(a, format, 0, arglist);
    va_end(arglist);
}

void argv_printf_cat(struct argv *a, const char *format, ...)
{
    va_list arglist;
    va_start(arglist, format);
    argv_printf_arglist(a, format, ARGV_PRINTF_CAT, arglist);
    va_end(arglist);
}

struct argv argv_clone(const struct argv *a, size_t headroom)
{
    struct argv r = argv_new();
    argv_extend(&r, adjust_power_of_2(headroom + 1));
    // Counts the NULL head slots as held, so the appended copies land behind them. The caller
    // fills them in by index.
    r.argc = headroom;
    if (a) {
        for (size_t i = 0; i < a->argc; ++i)
            argv_append(&r, a->argv[i] ? heap_copy(a->argv[i]) : nullptr);
        if (a->system_str)
            r.system_str = heap_copy(a->system_str);
    }
    return r;
}

struct argv argv_insert_head(const struct argv *a, const char *head)
{
    struct argv r = argv_clone(a, 1);
    r.argv[0] = heap_copy(head);
    // The cloned line lacks the new head, so it is rebuilt: head first, then the old line behind
    // it.
    free(r.system_str);
    r.system_str = heap_copy(head);
    if (a && a->system_str)
        system_str_append(&r, a->system_str);
    return r;
}

const char *argv_system_str(const struct argv *a)
{
    return a->system_str;
}

const char *argv_str(const struct argv *a, struct gc_arena *gc, unsigned int flags)
{
    if (a->argv)
        return print_argv((const char **)a->argv, gc, flags);
    return "";
}

void argv_msg(unsigned int msglev, const struct argv *a)
{
    // The arena and the printable text are made only when the message will really be shown.
    if (check_debug_level(msglev) && dont_mute(msglev)) {
        struct gc_arena gc = gc_new();
        x_msg(msglev, "%s", argv_str(a, &gc, 0));
        gc_free(&gc);
    }
}

void argv_msg_prefix(unsigned int msglev, const struct argv *a, const char *prefix)
{
    if (check_debug_level(msglev) && dont_mute(msglev)) {
        struct gc_arena gc = gc_new();
        x_msg(msglev, "%s: %s", prefix, argv_str(a, &gc, 0));
        gc_free(&gc);
    }
}

const char *corvane_basename(const char *path)
{
    if (!path)
        return nullptr;
    const char *slash = strrchr(path, '/');
    const char *ret = slash ? slash + 1 : path;
    return *ret ? ret : nullptr;
}
