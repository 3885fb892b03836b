/* Test plug-in for the server's client hooks.  argv: log file, then words:
 *   v1fail | v1config=TEXT   first client-connect form: fail, or write TEXT to the file
 *   v2fail | v2config=TEXT   second form: fail, or return TEXT as "config"
 *   learnfail                learn-address answers error
 * In TEXT '_' stands for a blank and '|' for a line end.  Every call is logged
 * as "<hook> <args...> cn=<common_name>". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane-plugin.h"

/* Opening reads the plug-in's words into one heap-allocated state, and that state is the handle
   that later hook calls and the close call receive. Each hook call first appends its line to the
   log and only then picks its answer from the stored switches, so calls that answer error are
   logged too. The two client-connect forms hand over configuration differently: one writes the
   file named in argv[1], the other returns a list item through rl. */
struct state {
    char log[512];
    int v1fail, v2fail, learnfail;
    char v1config[512], v2config[512];
};

/* Copies at most n - 1 bytes and ends dst with a zero byte, so longer text is cut and n must be at
   least 1. For example "a_b|c" becomes "a b", a line end, then "c". */
static void decode(char *dst, const char *src, size_t n)
{
    size_t i;
    for (i = 0; src[i] && i + 1 < n; ++i)
        dst[i] = src[i] == '_' ? ' ' : src[i] == '|' ? '\n' : src[i];
    dst[i] = 0;
}

/* The '=' must follow directly, so "common_name" does not match "common_name2=x". The result
   points into envp, or is an empty string when the entry or the whole array is absent. */
static const char *env_get(const char *envp[], const char *name)
{
    const size_t len = strlen(name);
    for (int i = 0; envp && envp[i]; ++i)
        if (!strncmp(envp[i], name, len) && envp[i][len] == '=')
            return envp[i] + len + 1;
    return "";
}

CORVANE_PLUGIN_EXPORT corvane_plugin_handle_t corvane_plugin_open_v2(unsigned int *type_mask, const char *argv[],
                                                                     const char *envp[],
                                                                     struct corvane_plugin_string_list **rl)
{
    (void)envp;
    (void)rl;
    /* Zeroed memory means every switch starts off and both config texts start empty, which later
       reads as "nothing to write". */
    struct state *s = calloc(1, sizeof(*s));
    if (!s || !argv[1])
        return NULL;
    snprintf(s->log, sizeof(s->log), "%s", argv[1]);
    /* Unknown words are skipped, and a repeated config word replaces the earlier text. The 9 is
       the length of "v1config=" and "v2config=". */
    for (int i = 2; argv[i]; ++i) {
        if (!strcmp(argv[i], "v1fail"))
            s->v1fail = 1;
        else if (!strcmp(argv[i], "v2fail"))
            s->v2fail = 1;
        else if (!strcmp(argv[i], "learnfail"))
            s->learnfail = 1;
        else if (!strncmp(argv[i], "v1config=", 9))
            decode(s->v1config, argv[i] + 9, sizeof(s->v1config));
        else if (!strncmp(argv[i], "v2config=", 9))
            decode(s->v2config, argv[i] + 9, sizeof(s->v2config));
    }
    *type_mask = CORVANE_PLUGIN_MASK(PLUGIN_CLIENT_CONNECT) | CORVANE_PLUGIN_MASK(PLUGIN_CLIENT_CONNECT_V2) |
                 CORVANE_PLUGIN_MASK(PLUGIN_CLIENT_DISCONNECT) | CORVANE_PLUGIN_MASK(PLUGIN_LEARN_ADDRESS);
    return s;
}

CORVANE_PLUGIN_EXPORT int corvane_plugin_func_v2(corvane_plugin_handle_t handle, const int type, const char *argv[],
                                                 const char *envp[], void *pcc,
                                                 struct corvane_plugin_string_list **rl)
{
    (void)pcc;
    struct state *s = handle;
    const char *name = type == PLUGIN_CLIENT_CONNECT      ? "connect"
                       : type == PLUGIN_CLIENT_CONNECT_V2 ? "connect-v2"
                       : type == PLUGIN_CLIENT_DISCONNECT ? "disconnect"
                       : type == PLUGIN_LEARN_ADDRESS     ? "learn"
                                                          : "other";
    /* Opened and closed on each call, so the line is written out before the hook answers. A log
       that cannot be opened does not change the answer. */
    FILE *f = fopen(s->log, "a");
    if (f) {
        fprintf(f, "%s", name);
        /* Starts after argv[0]. Arguments of the first connect form are logged as FILE, which
           keeps the file's path out of the line. */
        for (int i = 1; argv && argv[i]; ++i)
            fprintf(f, " %s", type == PLUGIN_CLIENT_CONNECT ? "FILE" : argv[i]);
        fprintf(f, " cn=%s\n", env_get(envp, "common_name"));
        fclose(f);
    }
    switch (type) {
    case PLUGIN_CLIENT_CONNECT:
        /* Tested before the file is opened, so a forced failure leaves it untouched. */
        if (s->v1fail)
            return PLUGIN_RESULT_ERROR;
        if (s->v1config[0] && argv && argv[1]) {
            FILE *cf = fopen(argv[1], "w");
            if (!cf)
                return PLUGIN_RESULT_ERROR;
            fputs(s->v1config, cf);
            fclose(cf);
        }
        return PLUGIN_RESULT_SUCCESS;
    case PLUGIN_CLIENT_CONNECT_V2:
        if (s->v2fail)
            return PLUGIN_RESULT_ERROR;
        /* The name and value are heap copies, so the list does not point into the state. With an
           empty text *rl is left as it was. */
        if (s->v2config[0] && rl) {
            struct corvane_plugin_string_list *item = calloc(1, sizeof(*item));
            item->name = strdup("config");
            item->value = strdup(s->v2config);
            *rl = item;
        }
        return PLUGIN_RESULT_SUCCESS;
    case PLUGIN_LEARN_ADDRESS:
        return s->learnfail ? PLUGIN_RESULT_ERROR : PLUGIN_RESULT_SUCCESS;
    default:
        return PLUGIN_RESULT_SUCCESS;
    }
}

/* The state holds its texts in fixed arrays, so a single free releases everything. */
CORVANE_PLUGIN_EXPORT void corvane_plugin_close_v1(corvane_plugin_handle_t handle) { free(handle); }
