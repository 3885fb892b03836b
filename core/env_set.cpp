// Environment sets and the process environment of the system() script method.
#include "core/env_set.h"

#include "core/misc.h"

// The strings handed to putenv, one per name: putenv keeps the pointer, so they
// must live until a later string of the same name replaces them.
static struct env_item *global_env = nullptr;

// Names compare up to '=' or the end of the string.
static bool env_string_equal(const char *s1, const char *s2)
{
    // Treating '=' as the end lets a bare name match a whole item: "AB" equals "AB=1" because both
    // end after the B, while "A" fails when its terminator meets that B.
    ASSERT(s1 && s2);
    while (true) {
        char c1 = *s1++;
        char c2 = *s2++;
        if (c1 == '=')
            c1 = 0;
        if (c2 == '=')
            c2 = 0;
        if (c1 != c2)
            return false;
        if (!c1)
            return true;
    }
}

static void wipe_free(char *str)
{
    // Null is accepted. The text is passed to string_clear before its storage goes back to the
    // heap, since items can carry passwords.
    if (str) {
        string_clear(str);
        free(str);
    }
}

// Unlinks the first item named like str; frees it when do_free.
static bool remove_env_item(const char *str, bool do_free, struct env_item **list)
{
    // prev stays null while cur is the head, which tells the unlink step whether to move the list
    // pointer itself or the previous item's link.
    struct env_item *prev = nullptr;
    for (struct env_item *cur = *list; cur; prev = cur, cur = cur->next) {
        if (env_string_equal(cur->string, str)) {
            if (prev)
                prev->next = cur->next;
            else
                *list = cur->next;
            // Freeing is for heap items; arena items are merely unlinked and stay with their
            // arena. str is not read after this point, so it may even be the string being freed.
            if (do_free) {
                wipe_free(cur->string);
                free(cur);
            }
            return true;
        }
    }
    return false;
}

// Pushes at the head without looking for duplicates, so callers unlink the same name first. With
// do_alloc false the list takes str over, which must then come from the same arena as the item, or
// from the heap when gc is null.
static void add_env_item(char *str, bool do_alloc, struct env_item **list, struct gc_arena *gc)
{
    struct env_item *item;
    ALLOC_OBJ_CLEAR_GC(item, struct env_item, gc);
    item->string = do_alloc ? string_alloc(str, gc) : str;
    item->next = *list;
    *list = item;
}

struct env_set *env_set_create(struct gc_arena *gc)
{
    struct env_set *es;
    ALLOC_OBJ_CLEAR_GC(es, struct env_set, gc);
    es->gc = gc;
    es->list = nullptr;
    return es;
}

// Does work for heap sets alone: the items and strings of a set with an arena are released with
// that arena. Null is accepted.
void env_set_destroy(struct env_set *es)
{
    if (es && es->gc == nullptr) {
        struct env_item *e = es->list;
        while (e) {
            struct env_item *next = e->next;
            wipe_free(e->string);
            free(e);
            e = next;
        }
        free(es);
    }
}

bool env_set_del(struct env_set *es, const char *str)
{
    ASSERT(es);
    ASSERT(str);
    return remove_env_item(str, es->gc == nullptr, &es->list);
}

void env_set_add(struct env_set *es, const char *str)
{
    ASSERT(es);
    ASSERT(str);
    // Copy first: str may be the very item that is about to be replaced.
    char *copy = string_alloc(str, es->gc);
    // Dropping the old item first keeps one item per name: adding "AB=1" and then "AB=2" leaves
    // just "AB=2", now at the head.
    remove_env_item(copy, es->gc == nullptr, &es->list);
    add_env_item(copy, false, &es->list, es->gc);
}

void env_set_inherit(struct env_set *es, const struct env_set *src)
{
    ASSERT(es);
    if (src) {
        // Values from src replace those of the same name in es. Each add goes to the head, so the
        // order flips: "B=2", "A=1" in src becomes "A=1", "B=2" in es.
        for (const struct env_item *e = src->list; e; e = e->next)
            env_set_add(es, e->string);
    }
}

void env_set_print(unsigned int msglevel, const struct env_set *es)
{
    if (check_debug_level(msglevel) && es) {
        int i = 0;
        // i advances for withheld items too, so the printed number is the position in the list and
        // a gap marks a hidden password.
        for (const struct env_item *e = es->list; e; e = e->next, ++i) {
            if (env_safe_to_print(e->string))
                msg(msglevel, "ENV [%d] '%s'", i, e->string);
        }
    }
}

// Calls fn(name, value) for each item holding '='.
template <typename F>
static void env_set_each_variable(const struct env_set *es, F fn)
{
    if (!es)
        return;
    // Holds the split copies until the walk ends; fn must not keep the name or value pointers
    // after that.
    struct gc_arena gc = gc_new();
    for (const struct env_item *e = es->list; e; e = e->next) {
        const char *name = nullptr, *value = nullptr;
        if (deconstruct_name_value(e->string, &name, &value, &gc))
            fn(name, value);
    }
    gc_free(&gc);
}

void env_set_add_to_environment(const struct env_set *es)
{
    env_set_each_variable(es, [](const char *name, const char *value) { setenv_str(nullptr, name, value); });
}

void env_set_remove_from_environment(const struct env_set *es)
{
    env_set_each_variable(es, [](const char *name, const char *) { setenv_del(nullptr, name); });
}

const char **make_env_array(const struct env_set *es, bool check_allowed, struct gc_arena *gc)
{
    size_t n = 0;
    if (es) {
        for (const struct env_item *e = es->list; e; e = e->next)
            ++n;
    }
    const char **ret;
    // Sized for the unfiltered count plus the terminator. With three items, one of them withheld,
    // there are four slots and the closing null lands in ret[2].
    ALLOC_ARRAY_CLEAR_GC(ret, const char *, n + 1, gc);
    size_t i = 0;
    if (es) {
        for (const struct env_item *e = es->list; e; e = e->next) {
            if (!check_allowed || env_allowed(e->string))
                ret[i++] = e->string;
        }
    }
    ret[i] = nullptr;
    return ret;
}

void setenv_str(struct env_set *es, const char *name, const char *value)
{
    setenv_str_ex(es, name, value, CHR_ALNUM | CHR_UNDERSCORE, 0, 0, CHR_PRINT, 0, 0);
}

void setenv_del(struct env_set *es, const char *name)
{
    ASSERT(name);
    setenv_str(es, name, nullptr);
}

static void env_putenv(char *str)
{
    // Takes ownership of the heap string str. The order matters: once putenv succeeds the
    // environment points at str, and only then may the previous string of that name be freed.
    // Freeing it first would leave the environment pointing at released memory.
    if (putenv(str) == 0) {
        remove_env_item(str, true, &global_env);
        add_env_item(str, false, &global_env, nullptr);
    } else {
        msg(LOGF_WARN | LOGF_ERRNO, "putenv('%s') failed", str);
        // A refused string was never linked into global_env, so nothing else would release it.
        free(str);
    }
}

void setenv_str_ex(struct env_set *es, const char *name, const char *value, unsigned int name_include,
                   unsigned int name_exclude, char name_replace, unsigned int value_include,
                   unsigned int value_exclude, char value_replace)
{
    struct gc_arena gc = gc_new();
    // The length test sees the name before filtering and demands at least two characters: "A" ends
    // the process, "AB" passes.
    ASSERT(name && strlen(name) > 1);
    const char *name_tmp = string_mod_const(name, name_include, name_exclude, name_replace, &gc);
    const char *val_tmp = nullptr;
    if (value)
        val_tmp = string_mod_const(value, value_include, value_exclude, value_replace, &gc);

    if (es) {
        if (val_tmp) {
            const char *str = construct_name_value(name_tmp, val_tmp, &gc);
            // env_set_add makes its own copy, so str can go with the local arena below.
            env_set_add(es, str);
        } else {
            env_set_del(es, name_tmp);
        }
    } else {
        // The null arena puts the string on the heap, because env_putenv keeps it. In the local
        // arena it would be freed at the end of this call while still part of the environment. A
        // null value gives "NAME=", an empty variable.
        env_putenv(construct_name_value(name_tmp, val_tmp, nullptr));
    }
    gc_free(&gc);
}

void setenv_int(struct env_set *es, const char *name, int value)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%d", value);
    setenv_str(es, name, buf);
}

void setenv_unsigned(struct env_set *es, const char *name, unsigned int value)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%u", value);
    setenv_str(es, name, buf);
}

void setenv_counter(struct env_set *es, const char *name, uint64_t value)
{
    char buf[64];
    // The cast makes the argument match %llu whichever integer type uint64_t is on the platform.
    snprintf(buf, sizeof(buf), "%llu", (unsigned long long)value);
    setenv_str(es, name, buf);
}

void setenv_str_safe(struct env_set *es, const char *name, const char *value)
{
    char buf[64];
    const int n = snprintf(buf, sizeof(buf), "CORVANE_%s", name);
    // snprintf returns the length it needed, not what it wrote. The prefix takes 8 characters, so
    // a 55-character name gives 63 and fits with its terminator, while 56 gives 64 and is refused.
    if (n >= 0 && (size_t)n < sizeof(buf))
        setenv_str(es, buf, value);
    else
        msg(LOGF_WARN, "setenv_str_safe: name overflow");
}

static const char *setenv_format_indexed_name(const char *name, int i, struct gc_arena *gc)
{
    // The 16 spare bytes cover the underscore, up to ten digits of a 32-bit index and the
    // terminator, 12 in total.
    const size_t len = strlen(name) + 16;
    char *out = (char *)gc_malloc(len, false, gc);
    if (i >= 0)
        snprintf(out, len, "%s_%d", name, i);
    else
        snprintf(out, len, "%s", name);
    return out;
}

void setenv_str_i(struct env_set *es, const char *name, const char *value, int i)
{
    struct gc_arena gc = gc_new();
    setenv_str(es, setenv_format_indexed_name(name, i, &gc), value);
    gc_free(&gc);
}

void setenv_int_i(struct env_set *es, const char *name, int value, int i)
{
    struct gc_arena gc = gc_new();
    setenv_int(es, setenv_format_indexed_name(name, i, &gc), value);
    gc_free(&gc);
}

bool is_password_env_var(const char *str)
{
    // Compares just the first eight characters, case-sensitively, so a bare name, "password=x" and
    // "password_1=x" all count.
    return strncmp(str, "password", 8) == 0;
}

bool env_allowed(const char *str)
{
    return script_security >= SCRIPT_SEC_PASSWORDS || !is_password_env_var(str);
}

bool env_safe_to_print(const char *str)
{
    // Independent of script_security: a password that env_allowed lets through to scripts is still
    // kept out of the log.
    return !is_password_env_var(str);
}

char *construct_name_value(const char *name, const char *value, struct gc_arena *gc)
{
    ASSERT(name);
    if (!value)
        value = "";
    // Two extra bytes for '=' and the terminator: "ab" and "c" need 2 + 1 + 2 = 5.
    const size_t len = strlen(name) + strlen(value) + 2;
    char *out = (char *)gc_malloc(len, false, gc);
    snprintf(out, len, "%s=%s", name, value);
    return out;
}

bool deconstruct_name_value(const char *str, const char **name, const char **value, struct gc_arena *gc)
{
    ASSERT(str);
    ASSERT(name && value);
    char *cp = string_alloc(str, gc);
    *name = cp;
    *value = nullptr;
    // Name and value both point into the one copy, so they share its lifetime. Later '=' signs
    // stay in the value: "a=b=c" gives "a" and "b=c".
    char *eq = strchr(cp, '=');
    if (!eq)
        return false;
    *eq = '\0';
    *value = eq + 1;
    return true;
}
