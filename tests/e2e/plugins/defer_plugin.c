/* A user-name/password plug-in that answers later, as one that asks a slow
 * back end does. Open argument: a file whose first line is the password it
 * accepts (so that the password is not on the command line). Each verification is
 * answered "deferred"; a detached child writes the verdict ("1" for the
 * accepted password, "0" for any other) into the auth control file about half
 * a second later. */
#include "corvane-plugin.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

struct ctx {
    char password[256];
};

static const char *env_find(const char *envp[], const char *name)
{
    size_t n = strlen(name);
    for (int i = 0; envp && envp[i]; ++i)
        if (!strncmp(envp[i], name, n) && envp[i][n] == '=')
            return envp[i] + n + 1;
    return NULL;
}

CORVANE_PLUGIN_EXPORT corvane_plugin_handle_t corvane_plugin_open_v1(unsigned int *type_mask, const char *argv[],
                                                                     const char *envp[])
{
    (void)envp;
    if (!argv[1])
        return NULL;
    FILE *f = fopen(argv[1], "r");
    if (!f)
        return NULL;
    struct ctx *c = calloc(1, sizeof(*c));
    if (!fgets(c->password, sizeof(c->password), f))
        c->password[0] = 0;
    fclose(f);
    c->password[strcspn(c->password, "\r\n")] = 0;
    *type_mask = CORVANE_PLUGIN_MASK(PLUGIN_AUTH_USER_PASS_VERIFY);
    return c;
}

CORVANE_PLUGIN_EXPORT int corvane_plugin_func_v1(corvane_plugin_handle_t handle, const int type, const char *argv[],
                                                 const char *envp[])
{
    (void)argv;
    struct ctx *c = handle;
    const char *acf = env_find(envp, "auth_control_file");
    const char *password = env_find(envp, "password");
    if (type != PLUGIN_AUTH_USER_PASS_VERIFY || !acf)
        return PLUGIN_RESULT_ERROR;
    const char verdict = password && !strcmp(password, c->password) ? '1' : '0';
    char path[1024];
    snprintf(path, sizeof(path), "%s", acf);

    const pid_t pid = fork();
    if (pid < 0)
        return PLUGIN_RESULT_ERROR;
    if (pid == 0) {
        /* The grandchild writes; the child goes at once so nothing is left to reap. */
        if (fork() == 0) {
            usleep(500000);
            const int fd = open(path, O_WRONLY | O_TRUNC);
            if (fd >= 0) {
                (void)!write(fd, &verdict, 1);
                close(fd);
            }
        }
        _exit(0);
    }
    waitpid(pid, NULL, 0);
    return PLUGIN_RESULT_DEFERRED;
}

CORVANE_PLUGIN_EXPORT void corvane_plugin_close_v1(corvane_plugin_handle_t handle)
{
    free(handle);
}
