// Environment sets: the name=value variables handed to scripts and plug-ins, the
// character rules for them, and the process environment for the system() method.
#pragma once

#include "core/buffer.h"

struct env_item {
    char *string;           // "name=value"
    struct env_item *next;
};

struct env_set {
    struct gc_arena *gc;    // owner of items and strings; null: the heap
    struct env_item *list;  // newest first
};

struct env_set *env_set_create(struct gc_arena *gc);
void env_set_destroy(struct env_set *es);
void env_set_add(struct env_set *es, const char *str);
// str may be a bare name or name=value; true when an item was removed.
bool env_set_del(struct env_set *es, const char *str);
void env_set_inherit(struct env_set *es, const struct env_set *src);
void env_set_print(unsigned int msglevel, const struct env_set *es);
void env_set_add_to_environment(const struct env_set *es);
void env_set_remove_from_environment(const struct env_set *es);
// NULL-terminated array in gc of the item strings (shared, not copied), newest first;
// with check_allowed the password variables are left out below script-security 3.
const char **make_env_array(const struct env_set *es, bool check_allowed, struct gc_arena *gc);

// es null: the process environment.
void setenv_str(struct env_set *es, const char *name, const char *value);
void setenv_str_ex(struct env_set *es, const char *name, const char *value,
                   unsigned int name_include, unsigned int name_exclude, char name_replace,
                   unsigned int value_include, unsigned int value_exclude, char value_replace);
void setenv_del(struct env_set *es, const char *name);
void setenv_int(struct env_set *es, const char *name, int value);
void setenv_unsigned(struct env_set *es, const char *name, unsigned int value);
void setenv_counter(struct env_set *es, const char *name, uint64_t value);
// Sets "CORVANE_<name>"; names of more than 55 characters are refused with a warning.
void setenv_str_safe(struct env_set *es, const char *name, const char *value);
// "<name>_<i>" for i >= 0, plain name otherwise.
void setenv_str_i(struct env_set *es, const char *name, const char *value, int i);
void setenv_int_i(struct env_set *es, const char *name, int value, int i);

bool is_password_env_var(const char *str);
bool env_allowed(const char *str);
bool env_safe_to_print(const char *str);

// "name=value" in gc (heap when gc is null); a null value counts as empty.
char *construct_name_value(const char *name, const char *value, struct gc_arena *gc);
// Splits a copy of str at its first '='; false (value null) when there is none.
bool deconstruct_name_value(const char *str, const char **name, const char **value,
                            struct gc_arena *gc);
