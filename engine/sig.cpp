// Signals. The handler only records the signal (and wakes a waiting event
// set); the loops act on it after each step.
#include "engine/sig.h"

#include "core/error.h"
#include "core/event.h"
#include "core/status.h"
#include "engine/corvane.h"
#include "engine/occ.h"
#include "manage/manage.h"

// The process-wide record, written both by the handler through throw_signal and by the program,
// which is why its updates go through handler_hold.
struct signal_info siginfo_static;
// The mode last chosen by pre_init_signal_catch or post_init_signal_catch, kept so that
// restore_signal_state can install it again.
int signal_mode;

struct signame {
    int value;
    const char *upper;
    const char *lower;
};

// Serves the name lookups and is also the set that handler_hold blocks: a signal given to
// signal_handler but absent here could still interrupt an update of the record.
static const struct signame signames[] = {
    {SIGINT, "SIGINT", "sigint"},    {SIGTERM, "SIGTERM", "sigterm"},
    {SIGHUP, "SIGHUP", "sighup"},    {SIGUSR1, "SIGUSR1", "sigusr1"},
    {SIGUSR2, "SIGUSR2", "sigusr2"},
};

bool signal_is_exit(int signum)
{
    return signum == SIGTERM || signum == SIGINT;
}

void get_signal(volatile int *sig)
{
    // Zero is not copied, so a signal already stored in *sig is not wiped when nothing is pending
    // here.
    const int s = siginfo_static.signal_received;
    if (s)
        *sig = s;
}

// Only an exit replaces a pending exit.
static bool signal_may_replace(int pending, int signum)
{
    // A pending 0 is not an exit, so anything may be recorded over it. SIGUSR1 after SIGTERM is
    // refused, while SIGINT after SIGTERM replaces it.
    return !signal_is_exit(pending) || signal_is_exit(signum);
}

// The handler writes the process-wide record too: while the program reads
// and then writes it, the caught signals are held off, so that one arriving
// in between is not overwritten. A server client's record is the program's
// alone.
struct handler_hold {
    // Filled only when held is true; the destructor tests the same flag before using it.
    sigset_t saved;
    const bool held;
    explicit handler_hold(const struct signal_info *si) : held(si == &siginfo_static)
    {
        if (!held)
            return;
        sigset_t caught;
        sigemptyset(&caught);
        for (const auto &s : signames)
            sigaddset(&caught, s.value);
        sigprocmask(SIG_BLOCK, &caught, &saved);
    }
    // Puts back the earlier mask instead of unblocking the set. Within signal_handler the signal
    // being delivered is itself blocked, and it must stay so until the handler returns.
    ~handler_hold()
    {
        if (held)
            sigprocmask(SIG_SETMASK, &saved, nullptr);
    }
    // A copy would restore the mask a second time, possibly in the middle of another hold.
    handler_hold(const handler_hold &) = delete;
    handler_hold &operator=(const handler_hold &) = delete;
};

// Marks the signal as hard, whereas signal_raise marks it as soft. It runs inside the handler, so
// it must keep to async-signal-safe calls, which the sigprocmask of the hold is.
void throw_signal(const int signum)
{
    const handler_hold hold(&siginfo_static);
    if (!signal_may_replace(siginfo_static.signal_received, signum))
        return;
    siginfo_static.signal_received = signum;
    siginfo_static.hard = true;
}

void throw_signal_soft(const int signum, const char *signal_text)
{
    signal_raise(&siginfo_static, signum, signal_text);
}

void signal_raise(struct signal_info *si, const int signum, const char *signal_text)
{
    const handler_hold hold(si);
    if (!signal_may_replace(si->signal_received, signum))
        return;
    si->signal_received = signum;
    si->hard = false;
    si->signal_text = signal_text;
}

// Clears the record only if it still holds signum, so a different signal that came in while signum
// was being served is kept.
void signal_handled(struct signal_info *si, const int signum)
{
    const handler_hold hold(si);
    if (si->signal_received == signum)
        signal_reset(si);
}

// Changes the number alone; the hard flag and the text still describe the original signal. False
// means that from was not pending and nothing changed.
bool signal_remap(struct signal_info *si, const int from, const int to)
{
    const handler_hold hold(si);
    if (si->signal_received != from)
        return false;
    si->signal_received = to;
    return true;
}

// The record whose own variable sig is, or null for any other variable.
static struct signal_info *record_of(volatile int *sig)
{
    // Compares addresses, not values. A null result makes the callers work on the bare variable,
    // which has no hard flag or text, and makes handler_hold do nothing.
    return sig == &siginfo_static.signal_received ? &siginfo_static : nullptr;
}

void signal_raise_var(volatile int *sig, const int signum, const char *signal_text)
{
    if (struct signal_info *si = record_of(sig)) {
        signal_raise(si, signum, signal_text);
        return;
    }
    // The text is dropped here, as a bare variable has no place for it.
    if (signal_may_replace(*sig, signum))
        *sig = signum;
}

void signal_handled_var(volatile int *sig, const int signum)
{
    if (struct signal_info *si = record_of(sig)) {
        signal_handled(si, signum);
        return;
    }
    if (*sig == signum)
        *sig = 0;
}

// Moves a pending restart or status signal into aside and clears it, for signal_put_back to return
// later. An exit is left pending, and aside then holds 0, which signal_put_back takes as nothing
// to return.
void signal_set_aside(volatile int *sig, struct signal_aside *aside)
{
    struct signal_info *si = record_of(sig);
    const handler_hold hold(si);
    memset(aside, 0, sizeof(*aside));
    if (!*sig || signal_is_exit(*sig))
        return;
    aside->signal_received = *sig;
    if (si) {
        aside->hard = si->hard;
        aside->signal_text = si->signal_text;
        signal_reset(si);
    } else {
        *sig = 0;
    }
}

void signal_put_back(volatile int *sig, const struct signal_aside *aside)
{
    struct signal_info *si = record_of(sig);
    const handler_hold hold(si);
    // A signal that arrived in the meantime wins, whatever its kind, and the one set aside is then
    // not restored.
    if (!aside->signal_received || *sig)
        return;
    *sig = aside->signal_received;
    if (si) {
        si->hard = aside->hard;
        si->signal_text = aside->signal_text;
    }
}

void signal_reset_keep_exit(struct signal_info *si)
{
    // The hold spans the test and the reset; otherwise an exit caught between the two would be
    // erased.
    const handler_hold hold(si);
    if (!signal_is_exit(si->signal_received))
        signal_reset(si);
}

// Takes no hold of its own: a caller that first tests the record must hold the signals around both
// steps, as signal_handled does.
void signal_reset(struct signal_info *si)
{
    if (si) {
        si->signal_received = 0;
        si->signal_text = nullptr;
        si->hard = false;
    }
}

// Matches the upper-case names exactly, so "SIGHUP" is found but "sighup" or "HUP" gives -1, as
// does null.
int parse_signal(const char *signame)
{
    if (!signame)
        return -1;
    for (const auto &s : signames)
        if (!strcmp(signame, s.upper))
            return s.value;
    return -1;
}

const char *signal_name(const int sig, const bool upper)
{
    for (const auto &s : signames)
        if (sig == s.value)
            return upper ? s.upper : s.lower;
    return "UNKNOWN";
}

const char *signal_description(const int signum, const char *sigtext)
{
    return sigtext ? sigtext : signal_name(signum, false);
}

// Installed with sigaction without SA_RESETHAND, so the disposition stays;
// only async-signal-safe work here.
void signal_handler(const int signum)
{
    // The handler can interrupt code that has just had a call fail and has not yet read errno, so
    // the value is put back on the way out.
    const int saved_errno = errno;
    throw_signal(signum);
    // Comes after the signal is recorded, so that a loop woken by it finds the signal already
    // there.
    event_signal_wakeup();
    errno = saved_errno;
}

static void set_disposition(int signum, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    // Other caught signals may interrupt the handler; the hold in throw_signal keeps them out of
    // the update itself.
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns so the loop sees the signal
    sigaction(signum, &sa, nullptr);
}

static void apply_signal_mode()
{
    switch (signal_mode) {
    case CATCH_PRE_INIT:
        set_disposition(SIGINT, signal_handler);
        set_disposition(SIGTERM, signal_handler);
        // Ignored explicitly, because the default action of SIGHUP, SIGUSR1 and SIGUSR2 would end
        // the process.
        set_disposition(SIGHUP, SIG_IGN);
        set_disposition(SIGUSR1, SIG_IGN);
        set_disposition(SIGUSR2, SIG_IGN);
        // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
        set_disposition(SIGPIPE, SIG_IGN);
        break;
    case CATCH_POST_INIT:
        set_disposition(SIGINT, signal_handler);
        set_disposition(SIGTERM, signal_handler);
        set_disposition(SIGHUP, signal_handler);
        set_disposition(SIGUSR1, signal_handler);
        set_disposition(SIGUSR2, signal_handler);
        set_disposition(SIGPIPE, SIG_IGN);
        break;
    default:
        break;
    }
}

void pre_init_signal_catch()
{
    signal_mode = CATCH_PRE_INIT;
    apply_signal_mode();
}

void post_init_signal_catch()
{
    signal_mode = CATCH_POST_INIT;
    apply_signal_mode();
}

void restore_signal_state()
{
    apply_signal_mode();
}

void print_signal(const struct signal_info *si, const char *title, int msglevel)
{
    if (!(check_debug_level((unsigned int)msglevel) && dont_mute((unsigned int)msglevel)))
        return;
    if (!si) {
        x_msg((unsigned int)msglevel, "Unknown signal received");
        return;
    }
    const char *hs = si->hard ? "hard" : "soft";
    const char *type = si->signal_text ? si->signal_text : "";
    const char *t = title ? title : "process";
    // Read once, so the case chosen and the signal printed agree even if another one arrives
    // meanwhile.
    const int sig = si->signal_received;
    switch (sig) {
    case SIGINT:
    case SIGTERM:
        x_msg((unsigned int)msglevel, "%s[%s,%s] received, %s exiting", signal_name(sig, true), hs,
              type, t);
        break;
    case SIGHUP:
    case SIGUSR1:
        x_msg((unsigned int)msglevel, "%s[%s,%s] received, %s restarting", signal_name(sig, true),
              hs, type, t);
        break;
    // SIGUSR2 ends up here too, as it neither exits nor restarts.
    default:
        x_msg((unsigned int)msglevel, "Unknown signal %d [%s,%s] received by %s", sig, hs, type, t);
        break;
    }
}

void signal_restart_status(const struct signal_info *si)
{
    if (!management || !si)
        return;
    // Stays -1 for signals that neither exit nor restart, and then nothing is reported to the
    // management interface.
    int state = -1;
    switch (si->signal_received) {
    case SIGINT:
    case SIGTERM:
        state = MGMT_STATE_EXITING;
        break;
    case SIGHUP:
    case SIGUSR1:
        state = MGMT_STATE_RECONNECTING;
        break;
    default:
        break;
    }
    if (state >= 0)
        management_set_state(management, state,
                             si->signal_text ? si->signal_text
                                             : signal_name(si->signal_received, true),
                             0, 0);
}

void print_status(const struct context *c, struct status_output *so)
{
    if (!so)
        return;
    struct gc_arena gc = gc_new();
    status_reset(so);
    status_printf(so, "Corvane STATISTICS");
    status_printf(so, "Updated,%s", time_string(0, 0, false, &gc));
    status_printf(so, "TUN/TAP read bytes,%llu", (unsigned long long)c->c2.tun_read_bytes);
    status_printf(so, "TUN/TAP write bytes,%llu", (unsigned long long)c->c2.tun_write_bytes);
    status_printf(so, "TCP/UDP read bytes,%llu", (unsigned long long)c->c2.link_read_bytes);
    status_printf(so, "TCP/UDP write bytes,%llu", (unsigned long long)c->c2.link_write_bytes);
    status_printf(so, "Auth read bytes,%llu", (unsigned long long)c->c2.link_read_bytes_auth);
    if (lzo_defined(&c->c2.lzo_compwork))
        lzo_print_stats(&c->c2.lzo_compwork, so);
    status_printf(so, "END");
    status_flush(so);
    gc_free(&gc);
}

void remap_signal(struct context *c)
{
    // A SIGTERM arriving as the remap is made stays.
    if (c->options.remap_sigusr1)
        signal_remap(c->sig, SIGUSR1, c->options.remap_sigusr1);
}

// Starts the exit notification in place of an immediate exit. The start time also serves as the
// flag that the notification is running, tested by process_sigterm and process_signal.
void process_explicit_exit_notification_init(struct context *c)
{
    msg(LOGF_INFO, "SIGTERM received, sending exit notification to peer");
    event_timeout_init(&c->c2.explicit_exit_notification_interval, 1, 0);
    c->c2.coarse_timer_wakeup = 0;  // the coarse timers run at the next pass
    // The pending SIGTERM is cleared so that the loop keeps running and can send; the timer raises
    // it again at the end.
    signal_reset(c->sig);
    c->c2.explicit_exit_notification_time_wait = now;
}

void process_explicit_exit_notification_timer_wakeup(struct context *c)
{
    if (event_timeout_trigger(&c->c2.explicit_exit_notification_interval, &c->c2.timeval,
                              ETT_DEFAULT)) {
        // With a setting of 3 and a start at 100, firings before 103 request an OCC_EXIT message,
        // and the first one at 103 or later stops the timer and raises SIGTERM.
        if (now >= c->c2.explicit_exit_notification_time_wait +
                       c->options.explicit_exit_notification) {
            event_timeout_clear(&c->c2.explicit_exit_notification_interval);
            signal_raise(c->sig, SIGTERM, "exit-with-notification");
        } else {
            c->c2.occ_op = OCC_EXIT;
        }
    }
}

// True lets the exit proceed. This happens when no notification is configured or one has already
// started, so the SIGTERM raised by the timer passes, and a second one from outside cuts the
// notification short.
bool process_sigterm(struct context *c)
{
    if (c->options.explicit_exit_notification && !c->c2.explicit_exit_notification_time_wait) {
        process_explicit_exit_notification_init(c);
        return false;
    }
    return true;
}

void process_sigusr2(const struct context *c)
{
    // Write mode, no file: the block goes to the log only.
    struct status_output *so = status_open(nullptr, 0, LOGF_INFO, nullptr, STATUS_MODE_WRITE);
    print_status(c, so);
    status_close(so);
    // A SIGTERM that came while the block was written stays.
    signal_handled(c->sig, SIGUSR2);
}

// False means the signal was dealt with here and the loop goes on; true leaves it pending for the
// caller to act on. Exits are tested first, so the drop during exit notification cannot swallow
// the final SIGTERM.
bool process_signal(struct context *c)
{
    const int sig = c->sig->signal_received;
    if (signal_is_exit(sig))
        return process_sigterm(c);
    // Handled ahead of the notification test, so the statistics can still be requested while the
    // process is leaving.
    if (sig == SIGUSR2) {
        process_sigusr2(c);
        return false;
    }
    // While the exit notification runs the process is leaving: a restart
    // signal now would turn the exit into a restart, so it is dropped.
    if (c->c2.explicit_exit_notification_time_wait) {
        msg(LOGF_INFO, "%s received during exit notification, ignored",
            signal_name(sig, true));
        signal_reset(c->sig);
        return false;
    }
    return true;
}
