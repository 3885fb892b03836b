/* A packet-filter plug-in for the filter tests: takes only the packet-filter
 * hook, appends the "pf_file" path it was given to the report file named by
 * argv[1], copies the rule file argv[3] (when given) into pf_file, and answers
 * success, or error when argv[2] is "fail". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane-plugin.h"

struct pf_plugin {
    char report[4096];
    char rules[4096];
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
    if (argv[2] && argv[3])
        snprintf(p->rules, sizeof(p->rules), "%s", argv[3]);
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
    const char *pf_file = NULL;
    for (const char **e = envp; e && *e; ++e)
        if (!strncmp(*e, "pf_file=", 8))
            pf_file = *e + 8;
    FILE *f = fopen(p->report, "a");
    if (!f)
        return PLUGIN_RESULT_ERROR;
    fprintf(f, "%s\n", pf_file ? pf_file : "");
    fclose(f);
    if (pf_file && p->rules[0]) {
        FILE *in = fopen(p->rules, "r");
        FILE *out = fopen(pf_file, "w");
        char buf[4096];
        size_t n;
        while (in && out && (n = fread(buf, 1, sizeof(buf), in)) > 0)
            fwrite(buf, 1, n, out);
        if (in)
            fclose(in);
        if (out)
            fclose(out);
    }
    return p->fail ? PLUGIN_RESULT_ERROR : PLUGIN_RESULT_SUCCESS;
}

CORVANE_PLUGIN_EXPORT void corvane_plugin_close_v1(corvane_plugin_handle_t handle) { free(handle); }
