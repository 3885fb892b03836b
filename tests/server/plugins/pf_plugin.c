/* A packet-filter plug-in for the filter tests: takes only the packet-filter
 * hook, writes the "pf_file" path it was given into the report file named by
 * argv[1] and answers success, or error when argv[2] is "fail". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane-plugin.h"

struct pf_plugin {
    char report[4096];
    int fail;
};

CORVANE_PLUGIN_EXPORT corvane_plugin_handle_t corvane_plugin_open_v2(unsigned int *type_mask, const char *argv[],
                                                                     const char *envp[],
                                                                     struct corvane_plugin_string_list **rl)
{
    (void)envp;
    (void)rl;
    struct pf_plugin *p = calloc(1, sizeof(*p));
    if (!p || !argv[1])
        return NULL;
    snprintf(p->report, sizeof(p->report), "%s", argv[1]);
    p->fail = argv[2] && !strcmp(argv[2], "fail");
    *type_mask = CORVANE_PLUGIN_MASK(CORVANE_PLUGIN_ENABLE_PF);
    return p;
}

CORVANE_PLUGIN_EXPORT int corvane_plugin_func_v2(corvane_plugin_handle_t handle, const int type, const char *argv[],
                                                 const char *envp[], void *per_client_context,
                                                 struct corvane_plugin_string_list **rl)
{
    (void)argv;
    (void)per_client_context;
    (void)rl;
    struct pf_plugin *p = handle;
    if (type != CORVANE_PLUGIN_ENABLE_PF)
        return PLUGIN_RESULT_ERROR;
    FILE *f = fopen(p->report, "w");
    if (!f)
        return PLUGIN_RESULT_ERROR;
    for (const char **e = envp; e && *e; ++e)
        if (!strncmp(*e, "pf_file=", 8))
            fprintf(f, "%s\n", *e + 8);
    fclose(f);
    return p->fail ? PLUGIN_RESULT_ERROR : PLUGIN_RESULT_SUCCESS;
}

CORVANE_PLUGIN_EXPORT void corvane_plugin_close_v1(corvane_plugin_handle_t handle) { free(handle); }
