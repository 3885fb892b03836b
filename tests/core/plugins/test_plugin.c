/*
 * Test plug-in written in C.  Its behaviour comes from its open arguments:
 *   name=N        the name it logs under
 *   mask=HEX      the type mask it writes back (left untouched without it)
 *   result=T:R    answer R to hook T (default 0)
 *   ret=NAME:VAL  an item of the list returned by the open entry
 *   fret=NAME:VAL an item of the list returned by every function call
 *   fail          the open entry fails (returns NULL)
 * Every entry appends one line to the file named by the environment variable
 * CORVANE_TEST_PLUGIN_LOG, so that the test can see what the host did.
 *
 * Variants are compiled from this one source:
 *   TP_NO_CLOSE, TP_NO_OPEN, TP_NO_FUNC  leave out a required entry
 *   TP_V1_ONLY                           only the version 1 entries, no optional ones
 *   TP_MIN_VERSION=N                     asks for interface version N
 *   TP_INIT_POINT=N                      asks to be opened at point N
 */
#include "corvane-plugin.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <time.h>

#define TP_MAX_ITEMS 8

/* The variants leave out entries, and with them the users of some helpers. */
#if defined(__GNUC__) || defined(__clang__)
#define TP_MAYBE_UNUSED __attribute__((unused))
#else
#define TP_MAYBE_UNUSED
#endif

struct tp_item {
    char name[64];
    char value[256];
};

struct tp_context {
    char name[64];
    int results[PLUGIN_N];
    struct tp_item ret[TP_MAX_ITEMS];
    int n_ret;
    struct tp_item fret[TP_MAX_ITEMS];
    int n_fret;
    int n_clients;
    int serial; /* per open, so that a module kept loaded between tests starts afresh */
};

struct tp_client {
    int serial;
};

static void tp_log(const char *format, ...)
{
    const char *path = getenv("CORVANE_TEST_PLUGIN_LOG");
    FILE *f;
    va_list ap;
    if (!path)
        return;
    f = fopen(path, "a");
    if (!f)
        return;
    va_start(ap, format);
    vfprintf(f, format, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

static void tp_join(char *out, size_t size, const char *array[])
{
    size_t used = 0;
    int i;
    out[0] = '\0';
    for (i = 0; array && array[i]; ++i) {
        int w = snprintf(out + used, size - used, "%s%s", i ? "," : "", array[i]);
        if (w < 0 || (size_t)w >= size - used)
            break;
        used += (size_t)w;
    }
}

static int tp_parse_item(const char *text, struct tp_item *item)
{
    const char *colon = strchr(text, ':');
    size_t n;
    if (!colon)
        return 0;
    n = (size_t)(colon - text);
    if (n >= sizeof(item->name))
        return 0;
    memcpy(item->name, text, n);
    item->name[n] = '\0';
    snprintf(item->value, sizeof(item->value), "%s", colon + 1);
    return 1;
}

static struct corvane_plugin_string_list *tp_make_list(const struct tp_item *items, int n)
{
    struct corvane_plugin_string_list *head = NULL;
    int i;
    /* Built back to front so that the list keeps the order of the arguments. */
    for (i = n - 1; i >= 0; --i) {
        struct corvane_plugin_string_list *l = (struct corvane_plugin_string_list *)malloc(sizeof(*l));
        if (!l)
            abort();
        l->name = (char *)malloc(strlen(items[i].name) + 1);
        l->value = (char *)malloc(strlen(items[i].value) + 1);
        if (!l->name || !l->value)
            abort();
        strcpy(l->name, items[i].name);
        strcpy(l->value, items[i].value);
        l->next = head;
        head = l;
    }
    return head;
}

TP_MAYBE_UNUSED static corvane_plugin_handle_t tp_open(int version, unsigned int *type_mask, const char *argv[], const char *envp[],
                                       struct corvane_plugin_string_list **return_list)
{
    struct tp_context *ctx = (struct tp_context *)calloc(1, sizeof(*ctx));
    char args[1024], env[2048];
    int fail = 0;
    int sleep_ms = 0;
    int i;

    if (!ctx)
        abort();
    strcpy(ctx->name, "?");
    for (i = 1; argv[i]; ++i) {
        const char *a = argv[i];
        if (!strncmp(a, "name=", 5)) {
            snprintf(ctx->name, sizeof(ctx->name), "%s", a + 5);
        } else if (!strncmp(a, "mask=", 5)) {
            *type_mask = (unsigned int)strtoul(a + 5, NULL, 16);
        } else if (!strncmp(a, "result=", 7)) {
            int type = 0, result = 0;
            if (sscanf(a + 7, "%d:%d", &type, &result) == 2 && type >= 0 && type < PLUGIN_N)
                ctx->results[type] = result;
        } else if (!strncmp(a, "ret=", 4)) {
            if (ctx->n_ret < TP_MAX_ITEMS && tp_parse_item(a + 4, &ctx->ret[ctx->n_ret]))
                ++ctx->n_ret;
        } else if (!strncmp(a, "fret=", 5)) {
            if (ctx->n_fret < TP_MAX_ITEMS && tp_parse_item(a + 5, &ctx->fret[ctx->n_fret]))
                ++ctx->n_fret;
        } else if (!strcmp(a, "fail")) {
            fail = 1;
        } else if (!strncmp(a, "sleep=", 6)) {
            sleep_ms = atoi(a + 6);
        }
    }

    tp_join(args, sizeof(args), argv);
    tp_join(env, sizeof(env), envp);
    tp_log("open%d %s argv=%s envp=%s retlist=%s", version, ctx->name, args, env,
           return_list ? (*return_list ? "dirty" : "clean") : "none");

    if (return_list && ctx->n_ret)
        *return_list = tp_make_list(ctx->ret, ctx->n_ret);

    /* A plug-in busy in its open, all of it: a signal does not cut it short. */
    if (sleep_ms > 0) {
        struct timespec left = {sleep_ms / 1000, (long)(sleep_ms % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR)
            ;
    }

    if (fail) {
        free(ctx);
        return NULL;
    }
    return ctx;
}

TP_MAYBE_UNUSED static int tp_func(int version, corvane_plugin_handle_t handle, const int type, const char *argv[],
                   const char *envp[], void *per_client_context, struct corvane_plugin_string_list **return_list)
{
    struct tp_context *ctx = (struct tp_context *)handle;
    const struct tp_client *cli = (const struct tp_client *)per_client_context;
    char args[1024], env[2048];
    int result = (type >= 0 && type < PLUGIN_N) ? ctx->results[type] : PLUGIN_RESULT_ERROR;

    tp_join(args, sizeof(args), argv);
    tp_join(env, sizeof(env), envp);
    tp_log("func%d %s type=%d client=%d argv=%s envp=%s retlist=%s", version, ctx->name, type,
           cli ? cli->serial : 0, args, env, return_list ? (*return_list ? "dirty" : "clean") : "none");

    if (return_list && ctx->n_fret)
        *return_list = tp_make_list(ctx->fret, ctx->n_fret);
    return result;
}

#ifndef TP_NO_OPEN
CORVANE_PLUGIN_EXPORT corvane_plugin_handle_t corvane_plugin_open_v1(unsigned int *type_mask, const char *argv[],
                                                                     const char *envp[])
{
    return tp_open(1, type_mask, argv, envp, NULL);
}
#ifndef TP_V1_ONLY
CORVANE_PLUGIN_EXPORT corvane_plugin_handle_t corvane_plugin_open_v2(unsigned int *type_mask, const char *argv[],
                                                                     const char *envp[],
                                                                     struct corvane_plugin_string_list **return_list)
{
    return tp_open(2, type_mask, argv, envp, return_list);
}
#endif
#endif

#ifndef TP_NO_FUNC
CORVANE_PLUGIN_EXPORT int corvane_plugin_func_v1(corvane_plugin_handle_t handle, const int type, const char *argv[],
                                                 const char *envp[])
{
    return tp_func(1, handle, type, argv, envp, NULL, NULL);
}
#ifndef TP_V1_ONLY
CORVANE_PLUGIN_EXPORT int corvane_plugin_func_v2(corvane_plugin_handle_t handle, const int type, const char *argv[],
                                                 const char *envp[], void *per_client_context,
                                                 struct corvane_plugin_string_list **return_list)
{
    return tp_func(2, handle, type, argv, envp, per_client_context, return_list);
}
#endif
#endif

#ifndef TP_NO_CLOSE
CORVANE_PLUGIN_EXPORT void corvane_plugin_close_v1(corvane_plugin_handle_t handle)
{
    struct tp_context *ctx = (struct tp_context *)handle;
    tp_log("close %s clients=%d", ctx->name, ctx->n_clients);
    free(ctx);
}
#endif

#ifndef TP_V1_ONLY
CORVANE_PLUGIN_EXPORT void corvane_plugin_abort_v1(corvane_plugin_handle_t handle)
{
    const struct tp_context *ctx = (const struct tp_context *)handle;
    tp_log("abort %s", ctx ? ctx->name : "-");
}

CORVANE_PLUGIN_EXPORT void *corvane_plugin_client_constructor_v1(corvane_plugin_handle_t handle)
{
    struct tp_context *ctx = (struct tp_context *)handle;
    struct tp_client *cli = (struct tp_client *)malloc(sizeof(*cli));
    if (!cli)
        abort();
    cli->serial = ++ctx->serial;
    ++ctx->n_clients;
    tp_log("ctor %s client=%d", ctx->name, cli->serial);
    return cli;
}

CORVANE_PLUGIN_EXPORT void corvane_plugin_client_destructor_v1(corvane_plugin_handle_t handle,
                                                               void *per_client_context)
{
    struct tp_context *ctx = (struct tp_context *)handle;
    struct tp_client *cli = (struct tp_client *)per_client_context;
    --ctx->n_clients;
    tp_log("dtor %s client=%d", ctx->name, cli->serial);
    free(cli);
}
#endif

#ifdef TP_MIN_VERSION
CORVANE_PLUGIN_EXPORT int corvane_plugin_min_version_required_v1(void)
{
    return TP_MIN_VERSION;
}
#endif

#ifdef TP_INIT_POINT
CORVANE_PLUGIN_EXPORT int corvane_plugin_select_initialization_point_v1(void)
{
    return TP_INIT_POINT;
}
#endif
