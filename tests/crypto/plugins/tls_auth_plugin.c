/* A verification plug-in for the TLS tests. Open arguments: the log file, the
 * answer to PLUGIN_TLS_VERIFY, the answer to PLUGIN_AUTH_USER_PASS_VERIFY.
 * Each call appends one line: the type, the arguments, and the variables
 * username, password and auth_control_file as the plug-in saw them. */
#include "corvane-plugin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct ctx {
    char log[512];
    int verify_result;
    int userpass_result;
};

static const char *env_find(const char *envp[], const char *name)
{
    size_t n = strlen(name);
    for (int i = 0; envp && envp[i]; ++i)
        if (!strncmp(envp[i], name, n) && envp[i][n] == '=')
            return envp[i] + n + 1;
    return "<unset>";
}

CORVANE_PLUGIN_EXPORT corvane_plugin_handle_t corvane_plugin_open_v1(unsigned int *type_mask, const char *argv[],
                                                                     const char *envp[])
{
    (void)envp;
    if (!argv[1] || !argv[2] || !argv[3])
        return NULL;
    struct ctx *c = calloc(1, sizeof(*c));
    snprintf(c->log, sizeof(c->log), "%s", argv[1]);
    c->verify_result = atoi(argv[2]);
    c->userpass_result = atoi(argv[3]);
    *type_mask = CORVANE_PLUGIN_MASK(PLUGIN_TLS_VERIFY) | CORVANE_PLUGIN_MASK(PLUGIN_AUTH_USER_PASS_VERIFY);
    return c;
}

CORVANE_PLUGIN_EXPORT int corvane_plugin_func_v1(corvane_plugin_handle_t handle, const int type, const char *argv[],
                                                 const char *envp[])
{
    struct ctx *c = handle;
    FILE *f = fopen(c->log, "a");
    if (f) {
        fprintf(f, "type=%d args=", type);
        for (int i = 0; argv && argv[i]; ++i)
            fprintf(f, "%s[%s]", i ? " " : "", argv[i]);
        fprintf(f, " username=[%s] password=[%s] acf=[%s]\n", env_find(envp, "username"), env_find(envp, "password"),
                env_find(envp, "auth_control_file"));
        fclose(f);
    }
    return type == PLUGIN_TLS_VERIFY ? c->verify_result : c->userpass_result;
}

CORVANE_PLUGIN_EXPORT void corvane_plugin_close_v1(corvane_plugin_handle_t handle)
{
    free(handle);
}
