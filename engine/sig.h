// Signals: the process-wide pending-signal record that the handler and the
// program's own soft signals write, and every loop and blocking wait reads;
// the two catch modes, the signal line, remapping, the point-to-point signal
// step with its exit notification, and the statistics block.
#pragma once

#include <csignal>

struct context;
struct status_output;

struct signal_info {
    volatile int signal_received;  // pending signal number, 0 for none
    volatile int hard;             // from the operating system (or a management signal command)
    const char *signal_text;       // reason of a soft signal, or NULL
};

// The one process-wide record.
extern struct signal_info siginfo_static;

// Catch modes (signal_mode; 0 before the first arming).
inline constexpr int CATCH_PRE_INIT = 1;   // SIGINT, SIGTERM caught; SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE ignored
inline constexpr int CATCH_POST_INIT = 2;  // all five caught; SIGPIPE ignored
extern int signal_mode;

// Copies a signal pending in the process-wide record into *sig; leaves *sig
// alone when none is pending. Clears nothing.
void get_signal(volatile int *sig);

// A pending SIGTERM or SIGINT is an exit already decided: a signal that
// would restart the instance or ask for statistics never replaces it, or the
// exit would be lost. Only another SIGTERM or SIGINT does.
bool signal_is_exit(int signum);

// A hard signal into the process-wide record (the text is left alone).
void throw_signal(int signum);
// A soft signal with its reason into the process-wide record.
void throw_signal_soft(int signum, const char *signal_text);
// A signal the program raises itself, into si (the process-wide record or a
// server client's own): soft, with its reason, under the rule above.
void signal_raise(struct signal_info *si, int signum, const char *signal_text);
// Clears si once signum has been handled, unless another signal came meanwhile.
void signal_handled(struct signal_info *si, int signum);
// Turns a pending from into to (its hardness and reason kept), unless another
// signal came meanwhile; true when it did.
bool signal_remap(struct signal_info *si, int from, int to);

// The same rules for a bare pending-signal variable, as the link set-up and
// its waits take one. The process-wide record's own variable goes through
// the record; any other (a wait's own, a server client's) takes the rule on
// the number alone.
void signal_raise_var(volatile int *sig, int signum, const char *signal_text);
void signal_handled_var(volatile int *sig, int signum);

// A restart or statistics signal kept aside while a step runs that must not
// see it, and put back afterwards unless the step ended with a signal of its
// own. An exit is never set aside: it stays pending and ends the step.
struct signal_aside {
    int signal_received;  // 0: nothing was set aside
    int hard;
    const char *signal_text;
};
void signal_set_aside(volatile int *sig, struct signal_aside *aside);
void signal_put_back(volatile int *sig, const struct signal_aside *aside);
void signal_reset(struct signal_info *si);
// Clears si for a new instance or configuration, but for a pending exit: one
// that came while the last was closed or the configuration read stays, and
// the new instance's first look at the record ends it.
void signal_reset_keep_exit(struct signal_info *si);

// Names: "SIGINT".."SIGUSR2" (exact, upper case) to the number; -1 otherwise.
int parse_signal(const char *signame);
// Upper- or lower-case name; "UNKNOWN" outside the table.
const char *signal_name(int sig, bool upper);
// sigtext when given, else the lower-case name.
const char *signal_description(int signum, const char *sigtext);

void signal_handler(int signum);
void pre_init_signal_catch();
void post_init_signal_catch();
// Applies the current mode again (after fork); nothing in mode 0.
void restore_signal_state();

// "SIGTERM[hard,reason] received, process exiting" and the like.
void print_signal(const struct signal_info *si, const char *title, int msglevel);
// Tells the management interface whether the process restarts or exits.
void signal_restart_status(const struct signal_info *si);

// The statistics block (SIGUSR2, status file, management "status").
void print_status(const struct context *c, struct status_output *so);

// The point-to-point signal step.
void remap_signal(struct context *c);
// True when the pending signal ends the instance.
bool process_signal(struct context *c);
bool process_sigterm(struct context *c);
void process_sigusr2(const struct context *c);
void process_explicit_exit_notification_init(struct context *c);
void process_explicit_exit_notification_timer_wakeup(struct context *c);
