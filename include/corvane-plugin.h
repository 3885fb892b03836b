/*
 * corvane plug-in interface.
 *
 * A plug-in is a shared object that exports some of the entry points declared
 * below as plain C symbols.  The daemon looks them up by name with dlsym, so a
 * plug-in written in C++ must include this header (the declarations give the
 * entry points C linkage) or declare them extern "C" itself.
 *
 * Required: corvane_plugin_close_v1, one of the two open entries and one of
 * the two function entries.  When both versions of an entry exist, version 2
 * is used.  Everything else is optional.
 *
 * This header is valid C (C89 and later) and C++.
 */
#ifndef CORVANE_PLUGIN_H_
#define CORVANE_PLUGIN_H_

/* The interface version the daemon implements.  A plug-in whose
 * corvane_plugin_min_version_required_v1 returns more than this is refused. */
#define PLUGIN_INTERFACE_VERSION 2

/* Hook types: the type argument of the function entry, and bit (1 << type)
 * of the type mask that the open entry writes back. */
#define PLUGIN_UP                     0
#define PLUGIN_DOWN                   1
#define PLUGIN_ROUTE_UP               2
#define PLUGIN_IPCHANGE               3
#define PLUGIN_TLS_VERIFY             4
#define PLUGIN_AUTH_USER_PASS_VERIFY  5
#define PLUGIN_CLIENT_CONNECT         6
#define PLUGIN_CLIENT_DISCONNECT      7
#define PLUGIN_LEARN_ADDRESS          8
#define PLUGIN_CLIENT_CONNECT_V2      9
#define PLUGIN_TLS_FINAL              10
#define CORVANE_PLUGIN_ENABLE_PF      11
#define PLUGIN_N                      12

/* Every supported hook type: bits 0 to 11. */
#define PLUGIN_TYPE_MASK 0xFFFu

/* The bit of a hook type in a type mask. */
#define CORVANE_PLUGIN_MASK(type) (1u << (type))

/* Results of the function entry.  Deferred is honoured only for
 * PLUGIN_AUTH_USER_PASS_VERIFY; any other value counts as an error. */
#define PLUGIN_RESULT_SUCCESS  0
#define PLUGIN_RESULT_ERROR    1
#define PLUGIN_RESULT_DEFERRED 2

/* Initialization points: what corvane_plugin_select_initialization_point_v1
 * returns.  A plug-in without that entry is opened at PLUGIN_INIT_EARLY. */
#define PLUGIN_INIT_CONFIG     1 /* right after the configuration is read; "config" lines returned are read as options */
#define PLUGIN_INIT_EARLY      2 /* early in each tunnel instance set-up */
#define PLUGIN_INIT_DAEMONIZED 3 /* after the pid file is written and the process became a daemon */
#define PLUGIN_INIT_LATE       4 /* at the end of the instance set-up */

#ifdef __cplusplus
extern "C" {
#endif

/* What the open entry returns and every later entry receives; NULL from the
 * open entry means that it failed. */
typedef void *corvane_plugin_handle_t;

/* A list of name/value answers.  The plug-in allocates every item and both
 * strings with malloc; the daemon frees them with free (after wiping the
 * value).  When the return-list argument is NULL the plug-in must store
 * nothing through it. */
struct corvane_plugin_string_list {
    struct corvane_plugin_string_list *next;
    char *name;
    char *value;
};

#if defined(__GNUC__) || defined(__clang__)
#define CORVANE_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define CORVANE_PLUGIN_EXPORT
#endif

/*
 * argv and envp are arrays of NUL-terminated strings ended by a NULL pointer;
 * argv[0] is the module path, envp entries are name=value.  They belong to the
 * daemon and are valid only during the call.
 */

/* Open the plug-in.  *type_mask holds PLUGIN_TYPE_MASK on entry; store the
 * mask of the hooks the plug-in takes.  Version 2 may return a list (the
 * column "config" of a PLUGIN_INIT_CONFIG plug-in becomes options). */
CORVANE_PLUGIN_EXPORT corvane_plugin_handle_t
corvane_plugin_open_v2(unsigned int *type_mask, const char *argv[], const char *envp[],
                       struct corvane_plugin_string_list **return_list);
CORVANE_PLUGIN_EXPORT corvane_plugin_handle_t
corvane_plugin_open_v1(unsigned int *type_mask, const char *argv[], const char *envp[]);

/* Handle hook `type`; returns one of the PLUGIN_RESULT_* values. */
CORVANE_PLUGIN_EXPORT int
corvane_plugin_func_v2(corvane_plugin_handle_t handle, const int type, const char *argv[],
                       const char *envp[], void *per_client_context,
                       struct corvane_plugin_string_list **return_list);
CORVANE_PLUGIN_EXPORT int
corvane_plugin_func_v1(corvane_plugin_handle_t handle, const int type, const char *argv[],
                       const char *envp[]);

/* Orderly close; the module is unloaded afterwards. */
CORVANE_PLUGIN_EXPORT void corvane_plugin_close_v1(corvane_plugin_handle_t handle);

/* Emergency exit of the daemon; handle is NULL when the plug-in was never opened. */
CORVANE_PLUGIN_EXPORT void corvane_plugin_abort_v1(corvane_plugin_handle_t handle);

/* Per-client contexts of the multi-client server: one per client per plug-in,
 * passed to corvane_plugin_func_v2 for that client. */
CORVANE_PLUGIN_EXPORT void *corvane_plugin_client_constructor_v1(corvane_plugin_handle_t handle);
CORVANE_PLUGIN_EXPORT void corvane_plugin_client_destructor_v1(corvane_plugin_handle_t handle,
                                                               void *per_client_context);

/* The lowest interface version the plug-in works with. */
CORVANE_PLUGIN_EXPORT int corvane_plugin_min_version_required_v1(void);

/* One of the PLUGIN_INIT_* points. */
CORVANE_PLUGIN_EXPORT int corvane_plugin_select_initialization_point_v1(void);

/* Types of the entry points, for the daemon's table of resolved symbols. */
typedef corvane_plugin_handle_t (*corvane_plugin_open_v1_fn)(unsigned int *type_mask, const char *argv[],
                                                             const char *envp[]);
typedef corvane_plugin_handle_t (*corvane_plugin_open_v2_fn)(unsigned int *type_mask, const char *argv[],
                                                             const char *envp[],
                                                             struct corvane_plugin_string_list **return_list);
typedef int (*corvane_plugin_func_v1_fn)(corvane_plugin_handle_t handle, const int type, const char *argv[],
                                         const char *envp[]);
typedef int (*corvane_plugin_func_v2_fn)(corvane_plugin_handle_t handle, const int type, const char *argv[],
                                         const char *envp[], void *per_client_context,
                                         struct corvane_plugin_string_list **return_list);
typedef void (*corvane_plugin_close_v1_fn)(corvane_plugin_handle_t handle);
typedef void (*corvane_plugin_abort_v1_fn)(corvane_plugin_handle_t handle);
typedef void *(*corvane_plugin_client_constructor_v1_fn)(corvane_plugin_handle_t handle);
typedef void (*corvane_plugin_client_destructor_v1_fn)(corvane_plugin_handle_t handle, void *per_client_context);
typedef int (*corvane_plugin_min_version_required_v1_fn)(void);
typedef int (*corvane_plugin_select_initialization_point_v1_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_PLUGIN_H_ */
