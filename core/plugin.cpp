// The plug-in host and the plug-in option and return lists.
#include "core/plugin.h"

#include <dlfcn.h>

#include "core/buffer.h"
#include "core/error.h"
#include "core/misc.h"

// The set most recently loaded, so that an emergency exit can reach its plug-ins.
static struct plugin_common *static_plugin_common = nullptr;

// Zeroed memory matters here: null handles, null client contexts and a false initialized flag are
// the "not yet" states that the open, call and close steps test for.
template <typename T>
static T *heap_obj_clear()
{
    T *ret = (T *)calloc(1, sizeof(T));
    check_malloc_return(ret);
    return ret;
}

const char *plugin_type_name(int type)
{
    switch (type) {
    case PLUGIN_UP:
        return "PLUGIN_UP";
    case PLUGIN_DOWN:
        return "PLUGIN_DOWN";
    case PLUGIN_ROUTE_UP:
        return "PLUGIN_ROUTE_UP";
    case PLUGIN_IPCHANGE:
        return "PLUGIN_IPCHANGE";
    case PLUGIN_TLS_VERIFY:
        return "PLUGIN_TLS_VERIFY";
    case PLUGIN_AUTH_USER_PASS_VERIFY:
        return "PLUGIN_AUTH_USER_PASS_VERIFY";
    case PLUGIN_CLIENT_CONNECT:
        return "PLUGIN_CLIENT_CONNECT";
    case PLUGIN_CLIENT_DISCONNECT:
        return "PLUGIN_CLIENT_DISCONNECT";
    case PLUGIN_LEARN_ADDRESS:
        return "PLUGIN_LEARN_ADDRESS";
    case PLUGIN_CLIENT_CONNECT_V2:
        return "PLUGIN_CLIENT_CONNECT"; // the second form prints as the first
    case PLUGIN_TLS_FINAL:
        return "PLUGIN_TLS_FINAL";
    case CORVANE_PLUGIN_ENABLE_PF:
        return "CORVANE_PLUGIN_ENABLE_PF";
    default:
        return "PLUGIN_???";
    }
}

// Joins the names of the set bits with "|". Bits at or above PLUGIN_N leave no trace in the text,
// which is why plugin_open_item reports unsupported types in hexadecimal.
const char *plugin_mask_string(unsigned int type_mask, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    bool first = true;
    for (int i = 0; i < PLUGIN_N; ++i) {
        if (type_mask & CORVANE_PLUGIN_MASK(i)) {
            if (!first)
                buf_printf(&out, "|");
            buf_printf(&out, "%s", plugin_type_name(i));
            first = false;
        }
    }
    return BSTR(&out);
}

static inline unsigned int plugin_supported_types()
{
    return PLUGIN_TYPE_MASK;
}

// Option lists.

struct plugin_option_list *plugin_option_list_new(struct gc_arena *gc)
{
    struct plugin_option_list *ret;
    ALLOC_OBJ_CLEAR_GC(ret, struct plugin_option_list, gc);
    return ret;
}

// Returns false and leaves the list unchanged when it already holds PLUGIN_LIMIT entries.
// so_pathname is the first element of argv, not a copy, and stays null when there is no argument
// vector; plugin_init_item refuses such an entry.
bool plugin_option_list_add(struct plugin_option_list *list, char **p, struct gc_arena *gc)
{
    if (list->n >= PLUGIN_LIMIT)
        return false;
    struct plugin_option *o = &list->plugins[list->n];
    o->argv = make_extended_arg_array(p, gc);
    o->so_pathname = o->argv ? o->argv[0] : nullptr;
    ++list->n;
    return true;
}

void plugin_option_list_print(const struct plugin_option_list *list, unsigned int msglevel)
{
    struct gc_arena gc = gc_new();
    for (int i = 0; i < list->n; ++i) {
        const struct plugin_option *o = &list->plugins[i];
        msg(msglevel, "  plugin[%d] %s '%s'", i, o->so_pathname,
            print_argv(o->argv, &gc, ARGV_PRINT_BRACKET));
    }
    gc_free(&gc);
}

// Return lists.

void plugin_return_init(struct plugin_return *pr)
{
    pr->n = 0;
}

// A count of zero still counts as defined, so this holds right after plugin_return_init; a
// negative n is what marks the list as undefined.
bool plugin_return_defined(const struct plugin_return *pr)
{
    return pr->n >= 0;
}

// The first exact, case-sensitive match wins, and nodes without a name are skipped. The result
// points into the list, so it lasts no longer than the list does.
struct corvane_plugin_string_list *corvane_plugin_string_list_find(struct corvane_plugin_string_list *list,
                                                                   const char *name)
{
    for (; list; list = list->next) {
        if (list->name && !strcmp(list->name, name))
            return list;
    }
    return nullptr;
}

// Frees one node and does not follow its next pointer. Plug-ins fill these lists through the
// retlist argument, so the node and both strings must come from the malloc family that free()
// matches.
void corvane_plugin_string_list_item_free(struct corvane_plugin_string_list *item)
{
    if (!item)
        return;
    free(item->name);
    string_clear(item->value); // a returned value may be a secret
    free(item->value);
    free(item);
}

void corvane_plugin_string_list_free(struct corvane_plugin_string_list *list)
{
    while (list) {
        // The link has to be read first, because the node is gone after the next call.
        struct corvane_plugin_string_list *next = list->next;
        corvane_plugin_string_list_item_free(list);
        list = next;
    }
}

// Slot i of dest still belongs to plug-in i, and is null where that plug-in returned no such name.
// The nodes are borrowed from src: dest must not be passed to plugin_return_free, which would free
// part of src's lists, and it must not be used after src is freed.
void plugin_return_get_column(const struct plugin_return *src, struct plugin_return *dest, const char *colname)
{
    dest->n = 0;
    for (int i = 0; i < src->n && i < PLUGIN_LIMIT; ++i)
        dest->list[i] = corvane_plugin_string_list_find(src->list[i], colname);
    dest->n = src->n;
}

void plugin_return_free(struct plugin_return *pr)
{
    for (int i = 0; i < pr->n && i < PLUGIN_LIMIT; ++i) {
        corvane_plugin_string_list_free(pr->list[i]);
        // Nulling the slot and resetting n lets the structure be reused or freed again without
        // touching the old nodes.
        pr->list[i] = nullptr;
    }
    pr->n = 0;
}

// Loading.

template <typename Fn>
static void plugin_sym(struct plugin *p, Fn *dest, const char *name, bool required)
{
    dlerror(); // clear an earlier error so that the one reported is ours
    void *sym = dlsym(p->handle, name);
    *dest = reinterpret_cast<Fn>(sym);
    // A missing optional entry stays null, and the code tests for that before calling it. A
    // missing required one ends the process here.
    if (!sym && required) {
        const char *err = dlerror();
        msg(LOGF_FATAL, "PLUGIN: could not find required symbol '%s' in plugin shared object %s: %s", name,
            p->so_pathname, err ? err : "");
    }
}

// Loads the module and resolves its entry points, but does not open the plug-in; that waits for
// plugin_open_item. Each failure on the way is fatal, so a return means the item can be opened.
static void plugin_init_item(struct plugin *p, const struct plugin_option *o)
{
    // dlopen(NULL) would hand back the daemon itself: an empty directive loads nothing.
    if (!o->so_pathname)
        msg(LOGF_FATAL, "PLUGIN_INIT: could not load plugin shared object: no module path given");
    const bool relative = !absolute_pathname(o->so_pathname);

    // The path is shared with the option entry, and is still read when the plug-in is called or
    // closed, so the option strings must outlive the loaded set.
    p->so_pathname = o->so_pathname;
    // Starts with the full set of types; the open function gets a pointer to this mask and
    // replaces it with the types the plug-in wants.
    p->plugin_type_mask = plugin_supported_types();

    // RTLD_NOW makes an unresolved function reference fail here instead of in the middle of a
    // later call, and RTLD_LOCAL keeps one module's symbols from satisfying references in modules
    // loaded after it.
    p->handle = dlopen(p->so_pathname, RTLD_NOW | RTLD_LOCAL);
    if (!p->handle) {
        const char *err = dlerror();
        msg(LOGF_FATAL | LOGF_ERRNO, "PLUGIN_INIT: could not load plugin shared object %s: %s", p->so_pathname,
            err ? err : "");
    }

    plugin_sym(p, &p->open1, "corvane_plugin_open_v1", false);
    plugin_sym(p, &p->open2, "corvane_plugin_open_v2", false);
    plugin_sym(p, &p->func1, "corvane_plugin_func_v1", false);
    plugin_sym(p, &p->func2, "corvane_plugin_func_v2", false);
    plugin_sym(p, &p->close, "corvane_plugin_close_v1", true);
    plugin_sym(p, &p->abort, "corvane_plugin_abort_v1", false);
    plugin_sym(p, &p->client_constructor, "corvane_plugin_client_constructor_v1", false);
    plugin_sym(p, &p->client_destructor, "corvane_plugin_client_destructor_v1", false);
    plugin_sym(p, &p->min_version_required, "corvane_plugin_min_version_required_v1", false);
    plugin_sym(p, &p->initialization_point, "corvane_plugin_select_initialization_point_v1", false);

    // One version of each entry is enough. Where a module exports both, plugin_open_item and
    // plugin_call_item take the second.
    if (!p->open1 && !p->open2)
        msg(LOGF_FATAL, "PLUGIN: symbol corvane_plugin_open_vX is undefined in plugin: %s", p->so_pathname);
    if (!p->func1 && !p->func2)
        msg(LOGF_FATAL, "PLUGIN: symbol corvane_plugin_func_vX is undefined in plugin: %s", p->so_pathname);

    if (p->min_version_required) {
        const int plugin_needs_version = (*p->min_version_required)();
        // An equal version is accepted: if the host's interface version were 3, a plug-in that
        // needs 3 would load and one that needs 4 would be fatal.
        if (plugin_needs_version > PLUGIN_INTERFACE_VERSION)
            msg(LOGF_FATAL,
                "PLUGIN_INIT: plugin needs interface version %d, but this version of Corvane only supports "
                "version %d: %s",
                plugin_needs_version, PLUGIN_INTERFACE_VERSION, p->so_pathname);
    }

    // Asked once at load time, since plugin_open_item compares this value with the point being
    // opened to decide whether it is the plug-in's turn.
    p->requested_initialization_point =
        p->initialization_point ? (*p->initialization_point)() : PLUGIN_INIT_DEFAULT;

    if (relative)
        msg(LOGF_WARN,
            "WARNING: plugin '%s' specified by a relative pathname -- using an absolute pathname would be more "
            "secure",
            p->so_pathname);

    // Set last: plugin_open_item asserts it, and plugin_close_item skips a slot without it.
    p->initialized = true;
}

static struct plugin_common *plugin_common_init(const struct plugin_option_list *list)
{
    struct plugin_common *pc = heap_obj_clear<struct plugin_common>();
    ASSERT(list->n >= 0 && list->n <= PLUGIN_LIMIT);
    // Slot i is loaded from option entry i. plugin_common_open relies on the same pairing to find
    // each plug-in's arguments.
    for (int i = 0; i < list->n; ++i) {
        plugin_init_item(&pc->plugins[i], &list->plugins[i]);
        pc->n = i + 1;
    }
    // Published after the loop, so a fatal error while loading cannot lead plugin_abort into a
    // half-built set.
    static_plugin_common = pc;
    // The orderly and fatal exits reach the plug-ins through this hook.
    error_set_plugin_abort_hook(plugin_abort);
    return pc;
}

// Listing of what a plug-in is handed, at verbosity 7 only.
static void plugin_show_string_array(unsigned int msglevel, const char *name, const char *array[])
{
    if (!array)
        return;
    for (int i = 0; array[i]; ++i) {
        // A string that env_safe_to_print rejects is left out, but the index still counts it, so a
        // gap in the numbers shows that something was withheld.
        if (env_safe_to_print(array[i]))
            msg(msglevel, "%s[%d] = '%s'", name, i, array[i]);
    }
}

static void plugin_show_args_env(unsigned int msglevel, const char *argv[], const char *envp[])
{
    if (check_debug_level(msglevel)) {
        plugin_show_string_array(msglevel, "ARGV", argv);
        plugin_show_string_array(msglevel, "ENVP", envp);
    }
}

// Opening.

static void plugin_open_item(struct plugin *p, const struct plugin_option *o,
                             struct corvane_plugin_string_list **retlist, const char **envp, int init_point)
{
    ASSERT(p->initialized);

    // Nulled before the open so that a slot never holds an earlier answer.
    if (retlist)
        *retlist = nullptr;

    // A plug-in that is already open, or that asked for another point, is left alone. This lets
    // the caller go through the points one by one, or repeat one after a restart, without opening
    // a plug-in twice.
    if (p->plugin_handle || p->requested_initialization_point != init_point)
        return;

    struct gc_arena gc = gc_new();

    msg(LOGF_DEBUG7, "PLUGIN_INIT: PRE");
    plugin_show_args_env(LOGF_DEBUG7, o->argv, envp);

    // The second form can also hand back a return list; with the first form the slot stays null.
    if (p->open2)
        p->plugin_handle = (*p->open2)(&p->plugin_type_mask, o->argv, envp, retlist);
    else
        p->plugin_handle = (*p->open1)(&p->plugin_type_mask, o->argv, envp);

    msg(LOGF_PLUGIN_INFO, "PLUGIN_INIT: POST %s '%s' intercepted=%s %s", p->so_pathname,
        print_argv(o->argv, &gc, ARGV_PRINT_BRACKET), plugin_mask_string(p->plugin_type_mask, &gc),
        (retlist && *retlist) ? "[RETLIST]" : "");

    if (p->plugin_type_mask & ~plugin_supported_types())
        msg(LOGF_FATAL,
            "PLUGIN_INIT: plugin %s expressed interest in unsupported plugin types: [want=0x%08x, have=0x%08x]",
            p->so_pathname, p->plugin_type_mask, plugin_supported_types());

    // A null handle has to mean failure, because the rest of the code reads it as "not open".
    if (!p->plugin_handle)
        msg(LOGF_FATAL, "PLUGIN_INIT: plugin initialization function failed: %s", p->so_pathname);

    gc_free(&gc);
}

static void plugin_common_open(struct plugin_common *pc, const struct plugin_option_list *list,
                               struct plugin_return *pr, const struct env_set *es, int init_point)
{
    struct gc_arena gc = gc_new();
    const char **envp = make_env_array(es, false, &gc);

    if (pr)
        plugin_return_init(pr);

    // The list must be the one the set was loaded from, since entries are matched by index; the
    // assertion checks the count alone.
    ASSERT(pc->n <= list->n);
    for (int i = 0; i < pc->n; ++i)
        plugin_open_item(&pc->plugins[i], &list->plugins[i], pr ? &pr->list[i] : nullptr, envp, init_point);

    // The count covers the whole set, including plug-ins not opened at this point, whose slots are
    // null. Slot numbers therefore match plug-in numbers.
    if (pr)
        pr->n = pc->n;

    gc_free(&gc);
}

// Makes client contexts for the open plug-ins of `init_point` (any point when
// negative). A slot that already holds a context keeps it: a restart that
// reopens the points must neither lose nor leak the contexts made before.
static void plugin_per_client_init(const struct plugin_common *pc, struct plugin_per_client *cli, int init_point)
{
    for (int i = 0; i < pc->n; ++i) {
        const struct plugin *p = &pc->plugins[i];
        if (p->plugin_handle && (init_point < 0 || init_point == p->requested_initialization_point) &&
            p->client_constructor && !cli->per_client_context[i])
            cli->per_client_context[i] = (*p->client_constructor)(p->plugin_handle);
    }
}

// Must run while the plug-ins are still open and loaded, because the destructor is module code and
// takes the plug-in handle. Clearing the structure afterwards keeps a context from being destroyed
// twice.
static void plugin_per_client_destroy(const struct plugin_common *pc, struct plugin_per_client *cli)
{
    for (int i = 0; i < pc->n; ++i) {
        const struct plugin *p = &pc->plugins[i];
        void *cc = cli->per_client_context[i];
        if (p->client_destructor && cc)
            (*p->client_destructor)(p->plugin_handle, cc);
    }
    memset(cli, 0, sizeof(*cli));
}

// Loads the modules and makes this list the owner of the shared set. plugin_list_open must follow,
// for each initialization point in use, before the plug-ins answer calls.
struct plugin_list *plugin_list_init(const struct plugin_option_list *list)
{
    struct plugin_list *pl = heap_obj_clear<struct plugin_list>();
    pl->common = plugin_common_init(list);
    pl->common_owned = true;
    return pl;
}

void plugin_list_open(struct plugin_list *pl, const struct plugin_option_list *list, struct plugin_return *pr,
                      const struct env_set *es, int init_point)
{
    ASSERT(pl && pl->common);
    plugin_common_open(pl->common, list, pr, es, init_point);
    // Runs after the open, since a constructor needs the plug-in handle that the open has just
    // produced.
    plugin_per_client_init(pl->common, &pl->per_client, init_point);
}

// Shares the loaded plug-ins but gets client contexts of its own, made for those already open. As
// the new list does not own the set, it must be closed before the owner is.
struct plugin_list *plugin_list_inherit(const struct plugin_list *src)
{
    ASSERT(src && src->common);
    struct plugin_list *pl = heap_obj_clear<struct plugin_list>();
    pl->common = src->common;
    pl->common_owned = false;
    plugin_per_client_init(pl->common, &pl->per_client, -1);
    return pl;
}

// Calling.

bool plugin_defined(const struct plugin_list *pl, int type)
{
    if (!pl || !pl->common || type < 0 || type >= PLUGIN_N)
        return false;
    const unsigned int mask = CORVANE_PLUGIN_MASK(type);
    // Looks at the mask, not at whether the plug-in is open. One that is loaded but not yet opened
    // still has the full mask and gives true here; plugin_call_item then passes over it.
    for (int i = 0; i < pl->common->n; ++i) {
        if (pl->common->plugins[i].plugin_type_mask & mask)
            return true;
    }
    return false;
}

int plugin_n(const struct plugin_list *pl)
{
    return (pl && pl->common) ? pl->common->n : 0;
}

static int plugin_call_item(const struct plugin *p, void *per_client_context, int type, const struct argv *av,
                            struct corvane_plugin_string_list **retlist, const char **envp)
{
    if (retlist)
        *retlist = nullptr;

    // A plug-in that is not open or did not ask for this type reports success, so it has no
    // influence on the merged result.
    if (!p->plugin_handle || !(p->plugin_type_mask & CORVANE_PLUGIN_MASK(type)))
        return PLUGIN_RESULT_SUCCESS;

    // The plug-in sees its own path as argv[0] and the caller's arguments from index 1. This
    // vector is reset after the call, so a plug-in must not keep pointers into it.
    struct argv a = argv_insert_head(av, p->so_pathname);

    msg(LOGF_DEBUG7, "PLUGIN_CALL: PRE type=%s", plugin_type_name(type));
    plugin_show_args_env(LOGF_DEBUG7, (const char **)a.argv, envp);

    int status;
    // The client context and the return list reach the plug-in through the second form alone; the
    // first form has no parameters for them.
    if (p->func2)
        status = (*p->func2)(p->plugin_handle, type, (const char **)a.argv, envp, per_client_context, retlist);
    else
        status = (*p->func1)(p->plugin_handle, type, (const char **)a.argv, envp);

    msg(LOGF_PLUGIN_INFO, "PLUGIN_CALL: POST %s/%s status=%d", p->so_pathname, plugin_type_name(type), status);
    if (status == PLUGIN_RESULT_ERROR)
        msg(LOGF_WARN, "PLUGIN_CALL: plugin function %s failed with status %d: %s", plugin_type_name(type), status,
            p->so_pathname);

    argv_reset(&a);
    return status;
}

// Offers the event to the plug-ins in load order and does not stop at a failure, so later ones
// still see it. When no plug-in wants the type, pr is left with a count of zero and es is
// untouched; otherwise es loses "script_type" for the caller too.
int plugin_call(const struct plugin_list *pl, int type, const struct argv *av, struct plugin_return *pr,
                struct env_set *es)
{
    if (pr)
        plugin_return_init(pr);

    if (!plugin_defined(pl, type))
        return PLUGIN_RESULT_SUCCESS;

    struct gc_arena gc = gc_new();
    const struct plugin_common *pc = pl->common;
    bool error = false, deferred = false;

    // "script_type" describes scripts, not plug-ins.
    if (es)
        env_set_del(es, "script_type");
    const char **envp = make_env_array(es, false, &gc);

    for (int i = 0; i < pc->n; ++i) {
        const int status = plugin_call_item(&pc->plugins[i], pl->per_client.per_client_context[i], type, av,
                                            pr ? &pr->list[i] : nullptr, envp);
        // Error outranks deferred, and deferred outranks success: success, deferred, error gives
        // error, while success, deferred, success gives deferred. A status outside the known
        // values counts as an error.
        switch (status) {
        case PLUGIN_RESULT_SUCCESS:
            break;
        case PLUGIN_RESULT_DEFERRED:
            deferred = true;
            break;
        default:
            error = true;
            break;
        }
    }

    if (pr)
        pr->n = pc->n;

    gc_free(&gc);

    // One merge for every hook, the packet filter included: a plug-in that
    // refuses the filter must not be outvoted into switching it on.
    if (error)
        return PLUGIN_RESULT_ERROR;
    if (deferred)
        return PLUGIN_RESULT_DEFERRED;
    return PLUGIN_RESULT_SUCCESS;
}

// Closing.

static void plugin_close_item(struct plugin *p)
{
    if (!p->initialized)
        return;
    msg(LOGF_PLUGIN_INFO, "PLUGIN_CLOSE: %s", p->so_pathname);
    // The close entry runs only if the open produced a handle. It has to come before dlclose,
    // which may unmap the code it runs.
    if (p->plugin_handle) {
        (*p->close)(p->plugin_handle);
        p->plugin_handle = nullptr;
    }
    if (dlclose(p->handle))
        msg(LOGF_WARN, "PLUGIN_CLOSE: dlclose() failed on plugin: %s", p->so_pathname);
    p->handle = nullptr;
    p->initialized = false;
}

static void plugin_common_close(struct plugin_common *pc)
{
    // Forgetting the set before it is freed keeps a later plugin_abort from reading released
    // memory. A newer set recorded there is left in place.
    if (static_plugin_common == pc)
        static_plugin_common = nullptr;
    for (int i = 0; i < pc->n; ++i)
        plugin_close_item(&pc->plugins[i]);
    free(pc);
}

void plugin_list_close(struct plugin_list *pl)
{
    if (!pl)
        return;
    if (pl->common) {
        // Contexts go first, because closing the shared set unloads the destructors. A list that
        // inherited its set stops after this step and leaves the plug-ins running for the others.
        plugin_per_client_destroy(pl->common, &pl->per_client);
        if (pl->common_owned)
            plugin_common_close(pl->common);
    }
    free(pl);
}

void plugin_abort()
{
    // The pointer is cleared before the loop, not after it, so that an abort function which itself
    // ends in an exit cannot start the loop again. Nothing is closed or freed here; the plug-ins
    // just get their abort call.
    struct plugin_common *pc = static_plugin_common;
    static_plugin_common = nullptr; // a second call does nothing
    if (!pc)
        return;
    for (int i = 0; i < pc->n; ++i) {
        struct plugin *p = &pc->plugins[i];
        if (p->abort)
            (*p->abort)(p->plugin_handle);
    }
}
