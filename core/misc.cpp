// External programs under the script-security level, process services, and the
// file, path and integer helpers that several subsystems share.
#include "core/misc.h"

#include <sys/mman.h>
#include <sys/select.h>
#include <sys/wait.h>

#include "config/options.h"
#include "core/plugin.h"
#include "crypto/crypto_backend.h"
#include "manage/manage.h"

// ---------------------------------------------------------------- script execution

int script_security = SCRIPT_SEC_BUILTIN;
// Selects how corvane_execve starts a program: by fork and execve, or through the shell with
// corvane_system.
int script_method = SCRIPT_METHOD_EXECVE;

// Limits the script-security warning to one per process; later refusals return -1 silently.
static bool warn_shown = false;

static const char *SCRIPT_SECURITY_WARNING =
    "WARNING: External program may not be called unless '--script-security 2' or higher is enabled.  "
    "Use '--script-security 3 system' for backward compatibility with 2.1_rc8 and earlier.  "
    "See --help text or man page for detailed info.";

// User scripts need a higher level than the programs the process runs for its own work, so the
// flag decides which threshold applies.
bool corvane_execve_allowed(unsigned int flags)
{
    if (flags & EXECF_USER_SCRIPT)
        return script_security >= SCRIPT_SEC_SCRIPTS;
    return script_security >= SCRIPT_SEC_BUILTIN;
}

// Returns -1 when nothing was run or waited for, otherwise the raw wait status, which system_ok,
// system_executed and system_error_message take apart. The call blocks until the program ends.
int corvane_execve(const struct argv *a, const struct env_set *es, unsigned int flags)
{
    int ret = -1;
    if (!a || !a->argv || !a->argv[0]) {
        msg(LOGF_WARN, "corvane_execve: called with empty argv");
        return -1;
    }
    if (!corvane_execve_allowed(flags)) {
        if (!warn_shown && script_security < SCRIPT_SEC_SCRIPTS) {
            msg(LOGF_WARN, "%s", SCRIPT_SECURITY_WARNING);
            warn_shown = true;
        }
        return -1;
    }

    if (script_method == SCRIPT_METHOD_SYSTEM)
        return corvane_system(argv_system_str(a), es, flags);

    struct gc_arena gc = gc_new();
    // The environment is built before the fork, so that the child has nothing left to do but
    // execve or _exit.
    char *const *envp = (char *const *)make_env_array(es, true, &gc);
    const char *cmd = a->argv[0];
    // Pending log output would otherwise be written by both processes.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execve(cmd, a->argv, envp);
        // Not exit(): the child must not run the parent's exit handlers.
        _exit(127);
    } else if (pid > 0) {
        int status = 0;
        pid_t w;
        // A signal handler can interrupt the wait; without the retry the child's status would be
        // lost and the child left unreaped.
        do {
            w = waitpid(pid, &status, 0);
        } while (w < 0 && errno == EINTR);
        if (w == pid)
            ret = status;
    }
    gc_free(&gc);
    return ret;
}

// EXECF_FATAL acts only through the log level of the message: with a null error_message a failure
// is reported by the return value alone.
bool corvane_execve_check(const struct argv *a, const struct env_set *es, unsigned int flags,
                          const char *error_message)
{
    const int stat = corvane_execve(a, es, flags);
    if (system_ok(stat))
        return true;
    if (error_message) {
        struct gc_arena gc = gc_new();
        msg((flags & EXECF_FATAL) ? LOGF_FATAL : LOGF_WARN, "%s: %s", error_message,
            system_error_message(stat, &gc));
        gc_free(&gc);
    }
    return false;
}

// Adds EXECF_USER_SCRIPT to the caller's flags, so a hook always has to pass the stricter
// threshold of corvane_execve_allowed. The hook name only labels the warning.
bool corvane_run_script(const struct argv *a, const struct env_set *es, unsigned int flags, const char *hook)
{
    char msgbuf[256];
    snprintf(msgbuf, sizeof(msgbuf), "WARNING: Failed running command (%s)", hook);
    return corvane_execve_check(a, es, flags | EXECF_USER_SCRIPT, msgbuf);
}

// Pushes (or clears) the variables a script may see: password variables stay out
// below script-security 3, as with the execve method.
static void script_env_to_environment(const struct env_set *es, bool add)
{
    if (!es)
        return;
    struct gc_arena gc = gc_new();
    for (const struct env_item *e = es->list; e; e = e->next) {
        const char *name = nullptr, *value = nullptr;
        if (!env_allowed(e->string) || !deconstruct_name_value(e->string, &name, &value, &gc))
            continue;
        if (add)
            setenv_str(nullptr, name, value);
        else
            setenv_del(nullptr, name);
    }
    gc_free(&gc);
}

// system() has no environment parameter: the shell inherits that of this process. The variables
// for a user script are therefore set in the process before the call and deleted after it.
int corvane_system(const char *command, const struct env_set *es, unsigned int flags)
{
    const bool push_env = (flags & EXECF_USER_SCRIPT) != 0;
    if (push_env)
        script_env_to_environment(es, true);
    if (check_debug_level(LOGF_DEBUG7)) {
        msg(LOGF_DEBUG7, "SYSTEM[%u] '%s'", flags, command);
        if (push_env)
            env_set_print(LOGF_DEBUG7, es);
    }
    fflush(nullptr);
    const int ret = system(command);
    msg(LOGF_DEBUG7, "SYSTEM return=%u", (unsigned int)ret);
    if (push_env)
        script_env_to_environment(es, false);
    return ret;
}

// Reads a wait status: the low byte is nonzero when a signal ended the program, the next byte is
// its exit code. Status 0 is success, 256 is exit code 1, and 9 is a death by signal 9.
bool system_ok(int stat)
{
    return stat != -1 && (stat & 0xFF) == 0 && ((stat >> 8) & 0xFF) == 0;
}

// 127 is the code the child in corvane_execve exits with when execve fails, and the one a shell
// gives for a command not found. A program that exits with 127 by itself looks the same.
bool system_executed(int stat)
{
    return stat != -1 && ((stat >> 8) & 0xFF) != 127;
}

// The text is allocated in gc and lives only as long as that arena. The low byte is tested first,
// since the exit code has a meaning only after a normal exit.
const char *system_error_message(int stat, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    if (stat == -1)
        buf_printf(&out, "external program fork failed");
    else if (stat & 0xFF)
        buf_printf(&out, "external program did not exit normally");
    else {
        const int code = (stat >> 8) & 0xFF;
        if (code == 0)
            buf_printf(&out, "external program exited normally");
        else if (code == 127)
            buf_printf(&out, "could not execute external program");
        else
            buf_printf(&out, "external program exited with error status: %d", code);
    }
    return BSTR(&out);
}

// Exports the tunnel settings to es, then calls the plug-ins and after them the script, both with
// the same positional values. A failure of either is logged as fatal.
void run_up_down(const char *command, const struct plugin_list *plugins, int plugin_type, const char *arg,
                 int tun_mtu, int link_mtu, const char *ifconfig_local, const char *ifconfig_remote,
                 const char *context, const char *signal_text, const char *script_type, struct env_set *es)
{
    struct argv a = argv_new();
    if (signal_text)
        setenv_str(es, "signal", signal_text);
    setenv_str(es, "script_context", context);
    setenv_int(es, "tun_mtu", tun_mtu);
    setenv_int(es, "link_mtu", link_mtu);
    setenv_str(es, "dev", arg);

    // The addresses are optional, but they fill string positions in the argument lists below, so
    // null becomes an empty string.
    if (!ifconfig_local)
        ifconfig_local = "";
    if (!ifconfig_remote)
        ifconfig_remote = "";
    if (!context)
        context = "";

    if (plugins && plugin_defined(plugins, plugin_type)) {
        ASSERT(arg);
        argv_printf(&a, "%s %d %d %s %s %s", arg, tun_mtu, link_mtu, ifconfig_local, ifconfig_remote,
                    context);
        if (plugin_call(plugins, plugin_type, &a, nullptr, es) != PLUGIN_RESULT_SUCCESS)
            msg(LOGF_FATAL, "ERROR: up/down plugin call failed");
    }

    if (command) {
        ASSERT(arg);
        // Set only after the plug-in call, and only when there is a script to run.
        setenv_str(es, "script_type", script_type);
        argv_printf(&a, "%sc %s %d %d %s %s %s", command, arg, tun_mtu, link_mtu, ifconfig_local,
                    ifconfig_remote, context);
        argv_msg(LOGF_INFO, &a);
        corvane_run_script(&a, es, EXECF_FATAL, "--up/--down");
    }
    argv_reset(&a);
}

// ---------------------------------------------------------------- process services

int inetd_socket_descriptor = -1;

// Set once set_group has switched the group, so that set_user leaves it alone.
static bool group_was_set = false;

// False means that no name was given; an unknown name is a fatal error. The entry from getpwnam
// lies in static storage of the C library, which a later lookup may overwrite, so state is not a
// lasting copy.
bool get_user(const char *username, struct user_state *state)
{
    bool ret = false;
    memset(state, 0, sizeof(*state));
    if (username) {
        state->pw = getpwnam(username);
        if (!state->pw)
            msg(LOGF_FATAL | LOGF_ERRNO, "failed to find UID for user %s", username);
        state->username = username;
        ret = true;
    }
    return ret;
}

bool get_group(const char *groupname, struct group_state *state)
{
    bool ret = false;
    memset(state, 0, sizeof(*state));
    if (groupname) {
        state->gr = getgrnam(groupname);
        if (!state->gr)
            msg(LOGF_FATAL | LOGF_ERRNO, "failed to find GID for group %s", groupname);
        state->groupname = groupname;
        ret = true;
    }
    return ret;
}

// Has to run after set_group, because once the user id has changed the process may no longer
// change its groups. A state without a user name leaves the process as it is.
void set_user(const struct user_state *state)
{
    if (state->username && state->pw) {
        // Only a privileged process can change its groups; an unprivileged one keeps
        // its own and can only "switch" to itself.
        if (!group_was_set && geteuid() == 0) {
            // Without --group the supplementary groups (root's) would stay: take the
            // user's primary group and only that, before the user id changes.
            const gid_t gid = state->pw->pw_gid;
            if (setgroups(1, &gid))
                msg(LOGF_FATAL | LOGF_ERRNO, "setgroups('%s') failed", state->username);
            if (setgid(gid))
                msg(LOGF_FATAL | LOGF_ERRNO, "setgid('%s') failed", state->username);
            msg(LOGF_INFO, "GID set to %u (primary group of %s)", (unsigned int)gid, state->username);
        }
        // Comes last: the group calls above need the privilege that this call gives up.
        if (setuid(state->pw->pw_uid))
            msg(LOGF_FATAL | LOGF_ERRNO, "setuid('%s') failed", state->username);
        msg(LOGF_INFO, "UID set to %s", state->username);
    }
}

void set_group(const struct group_state *state)
{
    if (state->groupname && state->gr) {
        if (setgid(state->gr->gr_gid))
            msg(LOGF_FATAL | LOGF_ERRNO, "setgid('%s') failed", state->groupname);
        msg(LOGF_INFO, "GID set to %s", state->groupname);
        // Replaces the whole supplementary list with the one group, so that no group inherited
        // from the starting user remains.
        const gid_t gr_list[1] = {state->gr->gr_gid};
        if (setgroups(1, gr_list))
            msg(LOGF_FATAL | LOGF_ERRNO, "setgroups('%s') failed", state->groupname);
        group_was_set = true;
    }
}

// Gives -1 when no user was looked up, so callers can tell that from user id 0.
int user_state_uid(const struct user_state *s)
{
    return s->pw ? (int)s->pw->pw_uid : -1;
}

int group_state_gid(const struct group_state *s)
{
    return s->gr ? (int)s->gr->gr_gid : -1;
}

int corvane_chdir(const char *dir)
{
    return chdir(dir);
}

// A null path means that no chroot is wanted. Paths opened afterwards are resolved inside the new
// root.
void do_chroot(const char *path)
{
    if (path) {
        const char *top = "/";
        if (chroot(path))
            msg(LOGF_FATAL | LOGF_ERRNO, "chroot to '%s' failed", path);
        // chroot does not move the working directory, which would otherwise stay outside the new
        // root and keep relative paths pointing there.
        if (corvane_chdir(top))
            msg(LOGF_FATAL | LOGF_ERRNO, "cd to '%s' failed", top);
        msg(LOGF_INFO, "chroot to '%s' and cd to '%s' succeeded", path, top);
    }
}

void set_nice(int niceval)
{
    if (niceval) {
        // nice can return -1 as a valid new priority, so only errno, cleared beforehand, tells a
        // failure from a success.
        errno = 0;
        if (nice(niceval) < 0 && errno != 0)
            msg(LOGF_WARN | LOGF_ERRNO, "WARNING: nice %d failed: %s", niceval, strerror(errno));
        else
            msg(LOGF_INFO, "nice %d succeeded", niceval);
    }
}

// MCL_FUTURE extends the lock to memory mapped later. A forked child does not inherit memory
// locks, so a process that becomes a daemon has to call this after the fork.
void do_mlockall(bool print_msg)
{
    if (mlockall(MCL_CURRENT | MCL_FUTURE))
        msg(LOGF_WARN | LOGF_ERRNO, "WARNING: mlockall call failed");
    else if (print_msg)
        msg(LOGF_INFO, "mlockall call succeeded");
}

// Opening is separate from writing, so the file can be opened early while the number is written
// once the final process exists. An existing file is truncated here.
void get_pid_file(const char *filename, struct pid_state *state)
{
    memset(state, 0, sizeof(*state));
    if (filename) {
        state->fp = fopen(filename, "w");
        if (!state->fp)
            msg(LOGF_FATAL | LOGF_ERRNO, "Open error on pid file %s", filename);
        state->filename = filename;
    }
}

// Closes the stream but leaves the pointer in the const state, so it may be called only once per
// get_pid_file. The number is that of the calling process, which is why it belongs after
// corvane_daemon.
void write_pid(const struct pid_state *state)
{
    if (state->filename && state->fp) {
        fprintf(state->fp, "%u\n", corvane_getpid());
        // The text is buffered, so a write error such as a full disk may show up only at the
        // close.
        if (fclose(state->fp))
            msg(LOGF_FATAL | LOGF_ERRNO, "Close error on pid file %s", state->filename);
    }
}

unsigned int corvane_getpid()
{
    return (unsigned int)getpid();
}

// Returns 0 only in the child; the calling process ends inside. A result of -1 comes from the
// original process if fork failed, and from the child if setsid did.
int corvane_daemon(bool nochdir, bool noclose)
{
    // Both processes would own a copy of unwritten output, and the parent's _exit below does not
    // flush its own.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0) {
        // The orderly exit would close the tun device, delete the routes and abort
        // the plug-ins that the child goes on using.
        _exit(0);
    }
    // A new session detaches the child from the controlling terminal, so that closing the terminal
    // does not signal it.
    if (setsid() < 0)
        return -1;
    if (!nochdir)
        corvane_chdir("/");
    if (!noclose)
        set_std_files_to_null(false);
    return 0;
}

void save_inetd_socket_descriptor()
{
    // The duplicate has to be taken before the standard descriptors are redirected, or the
    // inherited socket on descriptor 0 would be lost.
    inetd_socket_descriptor = dup(0);
    if (inetd_socket_descriptor < 0)
        msg(LOGF_FATAL | LOGF_ERRNO, "INETD_SOCKET_DESCRIPTOR dup(%d) failed", 0);
    set_std_files_to_null(true);
}

void warn_if_group_others_accessible(const char *filename)
{
    // The marker stands in place of a name when the content was given inline, so there is no file
    // to examine.
    if (filename && strcmp(filename, "[[INLINE]]")) {
        struct stat st;
        if (stat(filename, &st))
            msg(LOGF_WARN | LOGF_ERRNO, "WARNING: cannot stat file '%s'", filename);
        else if (st.st_mode & (S_IRWXG | S_IRWXO))
            msg(LOGF_WARN, "WARNING: file '%s' is group or others accessible", filename);
    }
}

void init_random_seed()
{
    struct timeval tv;
    // Mixes in the microseconds, so that two starts within one second normally get different
    // sequences from random(). If the clock cannot be read, the generator keeps its present seed.
    if (!gettimeofday(&tv, nullptr))
        srandom((unsigned int)((uint32_t)tv.tv_sec ^ (uint32_t)tv.tv_usec));
}

// With a management interface the time is spent in its event loop instead of a plain sleep. The
// sleep below can end early when a signal arrives.
void corvane_sleep(int n)
{
    if (management) {
        management_event_loop_n_seconds(management, n);
        return;
    }
    if (n > 0)
        sleep((unsigned int)n);
}

// select without descriptors serves as a timer. 1500 splits into 1 second and 500000 microseconds,
// which keeps tv_usec below a full second. A signal handler ends the wait early.
void sleep_milliseconds(unsigned int n)
{
    struct timeval tv;
    tv.tv_sec = n / 1000;
    tv.tv_usec = (n % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

void sleep_until_signal()
{
    // With neither descriptors nor a timeout, only a signal can end this call.
    select(0, nullptr, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- files and paths

// Temporary files not yet deleted, removed when the process exits (the fatal exit
// included), so that credentials handed to a script never stay behind.
struct temp_file_entry {
    // An own copy, because the caller's string lives in an arena that may be freed before the
    // process exits.
    char *path;
    struct temp_file_entry *next;
};
static struct temp_file_entry *temp_files = nullptr;
// Process that tracked a file last; the exit handler compares it with its own process id.
static pid_t temp_files_owner = 0;

static void temp_files_remove_all()
{
    // A forked child that exits must not remove the files of the process it came from.
    if (getpid() != temp_files_owner)
        return;
    while (temp_files) {
        struct temp_file_entry *e = temp_files;
        temp_files = e->next;
        unlink(e->path);
        free(e->path);
        free(e);
    }
}

static void temp_file_track(const char *path)
{
    static bool registered = false;
    // atexit would run the handler once per registration, so it is registered with the first file
    // only.
    if (!registered) {
        atexit(temp_files_remove_all);
        registered = true;
    }
    temp_files_owner = getpid();
    auto *e = (struct temp_file_entry *)malloc(sizeof(struct temp_file_entry));
    check_malloc_return(e);
    e->path = string_alloc(path, nullptr);
    e->next = temp_files;
    temp_files = e;
}

// Walks the links instead of the entries, so the first entry needs no special case. A path that
// was not tracked is ignored, which lets delete_file be used on any file.
static void temp_file_untrack(const char *path)
{
    for (struct temp_file_entry **pp = &temp_files; *pp; pp = &(*pp)->next) {
        if (!strcmp((*pp)->path, path)) {
            struct temp_file_entry *e = *pp;
            *pp = e->next;
            free(e->path);
            free(e);
            return;
        }
    }
}

// Writes two digits per byte and a terminator, so out must hold 2 * len + 1 characters: 33 for 16
// bytes.
static void hex_string(const uint8_t *data, int len, char *out)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0xF];
    }
    out[2 * len] = '\0';
}

// Creates an empty file and returns its path, allocated in gc. The caller opens it again by name
// and ends with delete_file; otherwise the exit handler removes it. Null is returned when no
// descriptor was free, so callers have to check for it.
const char *create_temp_file(const char *directory, const char *prefix, struct gc_arena *gc)
{
    static const int max_attempts = 6;
    int attempts = 0;
    while (true) {
        uint8_t rndbytes[16];
        char rndstr[33];
        char fname[256];
        prng_bytes(rndbytes, sizeof(rndbytes));
        hex_string(rndbytes, sizeof(rndbytes), rndstr);
        snprintf(fname, sizeof(fname), "corvane_%s_%s.tmp", prefix, rndstr);
        const char *retfname = gen_path(directory, fname, gc);
        if (!retfname)
            msg(LOGF_FATAL, "Failed to create temporary filename and path");
        ++attempts;
        // O_EXCL makes creation fail if the name exists, even as a symbolic link, so an existing
        // file is never reused. The mode lets only the owner read and write.
        const int fd = open(retfname, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            close(fd);
            temp_file_track(retfname);
            return retfname;
        }
        // Only a name that is already taken is worth another random name; other errors would most
        // likely repeat.
        if (errno != EEXIST) {
            struct gc_arena egc = gc_new();
            const int e = errno;
            // A full descriptor table fails the one caller's step, which
            // refuses what it was for; it is no reason to end the process.
            msg(out_of_descriptors(e) ? LOGF_NONFATAL : LOGF_FATAL, "Could not create temporary file '%s': %s",
                retfname, strerror_ts(e, &egc));
            gc_free(&egc);
            return nullptr;
        }
        if (attempts >= max_attempts)
            msg(LOGF_FATAL, "Failed to create temporary file after %i attempts", attempts);
    }
}

const char *gen_path(const char *directory, const char *filename, struct gc_arena *gc)
{
    // Characters outside the set become underscores. A slash is among them, so "a/b" turns into
    // "a_b" and the name cannot leave the directory. The names "." and "..", which pass the
    // filter, are refused below.
    const char *safe_filename =
        string_mod_const(filename, CHR_ALNUM | CHR_UNDERSCORE | CHR_DASH | CHR_DOT | CHR_AT, 0, '_', gc);
    if (safe_filename && strcmp(safe_filename, ".") && strcmp(safe_filename, "..")) {
        // The 16 spare bytes cover the separator and the terminator.
        const size_t outsize = strlen(safe_filename) + (directory ? strlen(directory) : 0) + 16;
        struct buffer out = alloc_buf_gc(outsize, gc);
        if (directory)
            buf_printf(&out, "%s%s", directory, "/");
        buf_printf(&out, "%s", safe_filename);
        return BSTR(&out);
    }
    return nullptr;
}

// Returns 0 with an open descriptor that the caller must close, or an error with *fd at -1.
// FILE_NOT_REGULAR stands beside the errno values for things that exist but are neither a file nor
// a directory.
int open_regular_file(const char *filename, int *fd)
{
    *fd = -1;
    if (!filename)
        return ENOENT;
    // O_NONBLOCK: the open of a FIFO would wait for a writer.
    const int f = open(filename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0)
        // What a socket, or a device without its driver, answers.
        return errno == ENXIO ? FILE_NOT_REGULAR : errno;
    // Asked of what was opened: a name tested first could be swapped before the open.
    struct stat st;
    int err = 0;
    if (fstat(f, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (!S_ISREG(st.st_mode))
        err = FILE_NOT_REGULAR;
    if (err)
        close(f);
    else
        *fd = f;
    return err;
}

// Tests by really opening the file, so a missing read permission is reported too. A null name
// gives ENOENT.
int test_file_error(const char *filename)
{
    int fd = -1;
    const int err = open_regular_file(filename, &fd);
    if (fd >= 0)
        close(fd);
    msg(LOGF_DEBUG7, "TEST FILE '%s' [%d]", filename ? filename : "UNDEF", err == 0);
    return err;
}

bool file_error_absent(int err)
{
    // ENOTDIR: a component of the path is no directory, so the file cannot exist.
    return err == ENOENT || err == ENOTDIR;
}

bool out_of_descriptors(int err)
{
    // EMFILE is the limit of this process, ENFILE that of the whole system; both can pass when
    // descriptors are closed.
    return err == EMFILE || err == ENFILE;
}

bool test_file(const char *filename)
{
    return test_file_error(filename) == 0;
}

bool delete_file(const char *filename)
{
    if (!filename)
        return false;
    // Leaves the list before the unlink and whatever its result, so the exit handler will not
    // later remove another file of the same name.
    temp_file_untrack(filename);
    return unlink(filename) == 0;
}

bool absolute_pathname(const char *pathname)
{
    return pathname && pathname[0] == '/';
}

// Puts a random label part before the first dot: "vpn.example.com" becomes "vpn-0x", 12 hex digits
// and ".example.com". A name without a dot is returned as the caller's own pointer, not a copy.
const char *hostname_randomize(const char *hostname, struct gc_arena *gc)
{
    char *hst = string_alloc(hostname, gc);
    char *dot = strchr(hst, '.');
    if (!dot)
        return hostname;
    *dot++ = '\0';
    uint8_t rnd[6];
    char rndstr[13];
    prng_bytes(rnd, sizeof(rnd));
    hex_string(rnd, sizeof(rnd), rndstr);
    // Exactly enough: "-0x" and 12 digits add 15 characters, and the terminator makes 16.
    struct buffer hname = alloc_buf_gc(strlen(hostname) + 16, gc);
    buf_printf(&hname, "%s-0x%s.%s", hst, rndstr, dot);
    return BSTR(&hname);
}

// Line ends are replaced as well, so a string from outside cannot start a new line in the log.
const char *safe_print(const char *str, struct gc_arena *gc)
{
    return string_mod_const(str, CHR_PRINT, CHR_CR | CHR_NEWLINE, '.', gc);
}

// ---------------------------------------------------------------- parameter arrays


const char **make_arg_array(const char *first, const char *parms, struct gc_arena *gc)
{
    char **ret;
    int base = 0;
    // Room for first, MAX_PARMS words and the closing null.
    const int max_parms = MAX_PARMS + 2;
    ALLOC_ARRAY_CLEAR_GC(ret, char *, max_parms, gc);
    if (first)
        ret[base++] = string_alloc(first, gc);
    if (parms) {
        // The limit leaves one slot unused by the parser for the terminator. If parms is null, the
        // cleared array already ends in null.
        const int n = parse_line(parms, &ret[base], max_parms - base - 1, "make_arg_array", 0, (int)LOGF_WARN, gc);
        ASSERT(n >= 0 && n + base + 1 <= max_parms);
        ret[base + n] = nullptr;
    }
    return (const char **)ret;
}

// Splits the text at line feeds into a null-terminated array. The first pass only counts, to size
// the array: "a\nb\nc" has 2 line feeds, hence 3 lines and 4 slots.
const char **make_inline_array(const char *str, struct gc_arena *gc)
{
    size_t len = 0;
    for (const char *c = str; *c;) {
        const char *nl = strchr(c, '\n');
        if (!nl)
            break;
        ++len;
        c = nl + 1;
    }
    len += 1;  // a last line without a line feed
    const char **ret;
    ALLOC_ARRAY_CLEAR_GC(ret, const char *, len + 1, gc);
    size_t i = 0;
    const char *c = str;
    // Text that ends in a line feed stops here without an extra empty line, so one counted slot
    // may stay unused; an empty text gives just the terminator.
    while (*c) {
        const char *nl = strchr(c, '\n');
        const size_t l = nl ? (size_t)(nl - c) : strlen(c);
        char *line = (char *)gc_malloc(l + 1, false, gc);
        memcpy(line, c, l);
        line[l] = '\0';
        chomp(line);
        ASSERT(i < len);
        ret[i++] = skip_leading_whitespace(line);
        if (!nl)
            break;
        c = nl + 1;
    }
    ret[i] = nullptr;
    return ret;
}

// Copies the pointers, not the strings, so the strings of p must outlive the result.
const char **make_arg_copy(char **p, struct gc_arena *gc)
{
    const int len = string_array_len((const char **)p);
    const char **ret;
    ALLOC_ARRAY_CLEAR_GC(ret, const char *, (size_t)len + 1, gc);
    for (int i = 0; i < len; ++i)
        ret[i] = p[i];
    return ret;
}

// The number of strings selects the form: inline text is split into lines, a second string is
// split into words by parse_line, and three or more are taken as already separated.
const char **make_extended_arg_array(char **p, struct gc_arena *gc)
{
    const int argc = string_array_len((const char **)p);
    if (argc == 2 && !strcmp(p[0], "[[INLINE]]"))
        return make_inline_array(p[1], gc);
    if (argc == 0)
        return make_arg_array(nullptr, nullptr, gc);
    if (argc == 1)
        return make_arg_array(p[0], nullptr, gc);
    if (argc == 2)
        return make_arg_array(p[0], p[1], gc);
    return make_arg_copy(p, gc);
}

// ---------------------------------------------------------------- integers

size_t adjust_power_of_2(size_t u)
{
    size_t ret = 1;
    while (ret < u) {
        // Without this check the shift could overflow to 0, and the loop would never end.
        ASSERT(ret <= (SIZE_MAX >> 1));
        ret <<= 1;
    }
    return ret;
}

// Looks at the low 8 bits only, enough for one octet of a dotted address.
unsigned int count_bits(unsigned int a)
{
    unsigned int ret = 0;
    for (int i = 0; i < 8; ++i) {
        if (a & (1u << i))
            ++ret;
    }
    return ret;
}

int count_netmask_bits(const char *dotted_quad)
{
    unsigned int a, b, c, d;
    if (sscanf(dotted_quad, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return -1;
    return (int)(count_bits(a) + count_bits(b) + count_bits(c) + count_bits(d));
}
