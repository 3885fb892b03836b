// The plug-in host: loads the --plugin shared objects, opens them at their
// initialization point, calls their hooks and merges the answers, keeps the
// per-client contexts of the server, closes and aborts them. Also the list of
// configured plug-ins and the name/value answers they return.
#pragma once

#include "core/syshead.h"
#include "corvane-plugin.h"

struct gc_arena;
struct argv;
struct env_set;

// Plug-ins per configuration, per loaded set, per client and per return set.
inline constexpr int PLUGIN_LIMIT = 16;

// Where a plug-in asks to be opened when it does not say.
inline constexpr int PLUGIN_INIT_DEFAULT = PLUGIN_INIT_EARLY;

// One --plugin directive.
struct plugin_option {
    const char *so_pathname; // module path as written
    const char **argv;       // open entry's arguments, NULL-terminated, argv[0] the path
};

// The configured plug-ins, in the options record's arena.
struct plugin_option_list {
    int n;
    struct plugin_option plugins[PLUGIN_LIMIT];
};

// The answers of one open or call: one list per plug-in index.
struct plugin_return {
    int n; // slots filled by the last open or call; negative means undefined
    struct corvane_plugin_string_list *list[PLUGIN_LIMIT];
};

// One loaded plug-in.
struct plugin {
    int initialized; // loaded and not yet closed
    const char *so_pathname;
    unsigned int plugin_type_mask;
    int requested_initialization_point;
    void *handle; // dlopen handle

    corvane_plugin_open_v1_fn open1;
    corvane_plugin_open_v2_fn open2;
    corvane_plugin_func_v1_fn func1;
    corvane_plugin_func_v2_fn func2;
    corvane_plugin_close_v1_fn close;
    corvane_plugin_abort_v1_fn abort;
    corvane_plugin_client_constructor_v1_fn client_constructor;
    corvane_plugin_client_destructor_v1_fn client_destructor;
    corvane_plugin_min_version_required_v1_fn min_version_required;
    corvane_plugin_select_initialization_point_v1_fn initialization_point;

    corvane_plugin_handle_t plugin_handle; // NULL until opened
};

// The one loaded set, shared by the top context and every server client.
struct plugin_common {
    int n;
    struct plugin plugins[PLUGIN_LIMIT];
};

struct plugin_per_client {
    void *per_client_context[PLUGIN_LIMIT];
};

// One context's view of the plug-ins.
struct plugin_list {
    struct plugin_per_client per_client;
    struct plugin_common *common;
    int common_owned; // this list loaded the common set and closes it
};

// Host.

// Loads every configured plug-in (fatal on any failure) into a new set owned by the new list.
struct plugin_list *plugin_list_init(const struct plugin_option_list *list);

// Opens the plug-ins of `init_point` (answers collected in `pr` when given), then makes
// client contexts for them where this list has none yet.
void plugin_list_open(struct plugin_list *pl, const struct plugin_option_list *list, struct plugin_return *pr,
                      const struct env_set *es, int init_point);

// A server client's list: shares the loaded set and makes a context per open plug-in.
struct plugin_list *plugin_list_inherit(const struct plugin_list *src);

// Calls hook `type` on every plug-in taking it; the merged PLUGIN_RESULT_*.
int plugin_call(const struct plugin_list *pl, int type, const struct argv *av, struct plugin_return *pr,
                struct env_set *es);

bool plugin_defined(const struct plugin_list *pl, int type);
int plugin_n(const struct plugin_list *pl);

// Destroys the list's client contexts, closes the plug-ins when it owns them, frees the list.
void plugin_list_close(struct plugin_list *pl);

// Emergency exit: every loaded plug-in's abort entry, once.
void plugin_abort();

const char *plugin_type_name(int type);
const char *plugin_mask_string(unsigned int type_mask, struct gc_arena *gc);

// Configured plug-ins.

struct plugin_option_list *plugin_option_list_new(struct gc_arena *gc);
// `p`: the words after the directive name (module path, then the optional argument string).
bool plugin_option_list_add(struct plugin_option_list *list, char **p, struct gc_arena *gc);
void plugin_option_list_print(const struct plugin_option_list *list, unsigned int msglevel);

// Return lists.

void plugin_return_init(struct plugin_return *pr);
bool plugin_return_defined(const struct plugin_return *pr);
// `dest` slot i = first item named `colname` in `src` slot i; points into `src`.
void plugin_return_get_column(const struct plugin_return *src, struct plugin_return *dest, const char *colname);
void plugin_return_free(struct plugin_return *pr);

struct corvane_plugin_string_list *corvane_plugin_string_list_find(struct corvane_plugin_string_list *list,
                                                                   const char *name);
void corvane_plugin_string_list_free(struct corvane_plugin_string_list *list);
// Frees the name, wipes and frees the value, frees the item.
void corvane_plugin_string_list_item_free(struct corvane_plugin_string_list *item);
