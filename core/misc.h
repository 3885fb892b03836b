// Running external programs under the script-security level, process services
// (daemon, privileges, pid file, sleeping), and file, path and small utilities.
// Also brings in the argument vectors, environment sets and credential input.
#pragma once

#include <grp.h>
#include <pwd.h>

#include "core/argv.h"
#include "core/buffer.h"
#include "core/env_set.h"
#include "core/user_pass.h"

struct plugin_list;

// --- script and command execution ---

inline constexpr int SCRIPT_SEC_NONE = 0;
inline constexpr int SCRIPT_SEC_BUILTIN = 1;
inline constexpr int SCRIPT_SEC_SCRIPTS = 2;
inline constexpr int SCRIPT_SEC_PASSWORDS = 3;

inline constexpr int SCRIPT_METHOD_EXECVE = 0;
inline constexpr int SCRIPT_METHOD_SYSTEM = 1;

extern int script_security;  // initially SCRIPT_SEC_BUILTIN
extern int script_method;    // initially SCRIPT_METHOD_EXECVE

inline constexpr unsigned int EXECF_USER_SCRIPT = 0x1;  // a user script: needs level 2
inline constexpr unsigned int EXECF_FATAL = 0x2;        // a failed run is fatal

// Runs a (es may be null) and waits; -1 when nothing ran, else the wait status.
int corvane_execve(const struct argv *a, const struct env_set *es, unsigned int flags);
// True when the run succeeded; otherwise logs "<error_message>: <status text>"
// (fatal with EXECF_FATAL) when error_message is given.
bool corvane_execve_check(const struct argv *a, const struct env_set *es, unsigned int flags,
                          const char *error_message);
bool corvane_execve_allowed(unsigned int flags);
// A user script for the named hook ("--up/--down", "--route-up", ...).
bool corvane_run_script(const struct argv *a, const struct env_set *es, unsigned int flags,
                        const char *hook);
int corvane_system(const char *command, const struct env_set *es, unsigned int flags);

bool system_ok(int stat);
bool system_executed(int stat);
const char *system_error_message(int stat, struct gc_arena *gc);

// The up or down hook of the tun device: plug-in first, then the script.
void run_up_down(const char *command, const struct plugin_list *plugins, int plugin_type,
                 const char *arg, int tun_mtu, int link_mtu, const char *ifconfig_local,
                 const char *ifconfig_remote, const char *context, const char *signal_text,
                 const char *script_type, struct env_set *es);

// --- process services ---

struct user_state {
    const char *username;  // as configured, not copied
    struct passwd *pw;
};

struct group_state {
    const char *groupname;
    struct group *gr;
};

struct pid_state {
    FILE *fp;
    const char *filename;
};

extern int inetd_socket_descriptor;  // -1 until save_inetd_socket_descriptor

bool get_user(const char *username, struct user_state *state);
bool get_group(const char *groupname, struct group_state *state);
// Without a prior set_group, set_user also takes the user's primary group and
// drops the supplementary groups before it changes the user id.
void set_user(const struct user_state *state);
void set_group(const struct group_state *state);
int user_state_uid(const struct user_state *s);
int group_state_gid(const struct group_state *s);

void do_chroot(const char *path);
int corvane_chdir(const char *dir);
void set_nice(int niceval);
void do_mlockall(bool print_msg);

void get_pid_file(const char *filename, struct pid_state *state);
void write_pid(const struct pid_state *state);
unsigned int corvane_getpid();

// Becomes a background process: the parent leaves at once with _exit(0) (the child
// keeps the tun device, routes and plug-ins); -1 when fork or setsid fails.
// (The C library already owns the name daemon.)
int corvane_daemon(bool nochdir, bool noclose);
void save_inetd_socket_descriptor();
void warn_if_group_others_accessible(const char *filename);

void init_random_seed();
void corvane_sleep(int n);
void sleep_milliseconds(unsigned int n);
void sleep_until_signal();

// --- files, paths and small utilities ---

// New empty file "<dir>/corvane_<prefix>_<32 hex>.tmp", mode 0600; fatal on
// failure, except for a full descriptor table (EMFILE, ENFILE), which is
// logged and gives null. Files made here and not removed with delete_file are
// removed when the process exits.
const char *create_temp_file(const char *directory, const char *prefix, struct gc_arena *gc);
// directory/safe(filename); null for a null, "." or ".." name.
const char *gen_path(const char *directory, const char *filename, struct gc_arena *gc);
// The error of a file that is there but is neither a regular file nor a
// directory (a FIFO, a device, a socket): a read of it could wait without
// end. No system call gives it.
inline constexpr int FILE_NOT_REGULAR = -1;
// Opens filename for reading without waiting on it: 0 and the descriptor in
// *fd when it is a regular file; else the error that refuses it and *fd -1:
// the open's, EISDIR for a directory, FILE_NOT_REGULAR, ENOENT for a null name.
int open_regular_file(const char *filename, int *fd);
// 0 when the file is a regular file that opens for reading (it is closed
// again at once); else open_regular_file's error. It never waits.
int test_file_error(const char *filename);
// Whether a failed open says the file does not exist (ENOENT, ENOTDIR), as
// against one that exists but cannot be read (EACCES, EMFILE, EIO, ...).
bool file_error_absent(int err);
// Whether an error says the descriptor table is full, the process's (EMFILE)
// or the system's (ENFILE).
bool out_of_descriptors(int err);
bool test_file(const char *filename);
bool delete_file(const char *filename);
bool absolute_pathname(const char *pathname);
const char *hostname_randomize(const char *hostname, struct gc_arena *gc);
const char *safe_print(const char *str, struct gc_arena *gc);

const char **make_extended_arg_array(char **p, struct gc_arena *gc);
const char **make_arg_array(const char *first, const char *parms, struct gc_arena *gc);
const char **make_inline_array(const char *str, struct gc_arena *gc);
const char **make_arg_copy(char **p, struct gc_arena *gc);

size_t adjust_power_of_2(size_t u);
unsigned int count_bits(unsigned int a);
int count_netmask_bits(const char *dotted_quad);
