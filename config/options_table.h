// Private to the configuration units: the directive table that add_option walks.
#pragma once

#include "config/options.h"

// What a directive row's handler gets: the record, the words and the source.
struct option_call {
    struct options *options;
    char **p;
    const char *file;
    int line;
    int level;
    int msglevel;
    unsigned permission_mask;
    unsigned *option_types_found;
    struct env_set *es;
    bool pull_mode;
    struct gc_arena *gc; // scratch texts of this directive, freed when it returns
};

// One row: the name, the number of parameters that must be present, the class
// the source must allow (0: accepted from every source, nothing recorded) and
// the handler. Forms of one name are tried in table order.
struct option_row {
    const char *name;
    int required;
    unsigned type;
    void (*handler)(struct option_call *c);
};

struct option_table {
    const struct option_row *rows;
    size_t n;
};

// The directive groups, in dispatch order; the last entry has rows == NULL.
extern const struct option_table option_tables[];
