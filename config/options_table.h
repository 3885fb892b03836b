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

// Groups kept in their own files; joined into option_tables in dispatch order.
extern const struct option_table option_table_link;   // device, connection, process, socket
extern const struct option_table option_table_routes2; // routes and environment
extern const struct option_table option_table_server2; // server mode, client-specific
extern const struct option_table option_table_client2; // client side, credentials
extern const struct option_table option_table_crypto2; // data channel
extern const struct option_table option_table_tls2;    // TLS and PKCS#11

template <int options::*M> void opt_set_flag(struct option_call *c)
{
    c->options->*M = 1;
}

// A file parameter, or "[[INLINE]]" with the block text in p[2].
inline const char *option_inline_text(const struct option_call *c)
{
    return (!strcmp(c->p[1], INLINE_FILE_TAG) && c->p[2]) ? c->p[2] : nullptr;
}

// A script directive: one command word, a warning when one was set before.
// False when the line has more words than the command (refused at msglevel).
inline bool option_script(struct option_call *c, const char **member, const char *type,
                          int max = 2)
{
    if (!no_more_than_n_args(c->msglevel, c->p, max, MAXARGS_QUOTE_HINT))
        return false;
    warn_multiple_script(*member, type);
    return true;
}
