// The logger: message formatting and decoration, mute, outputs, and the exits.
#include "core/error.h"

#include "core/buffer.h"
#include "core/integer.h"

#include <openssl/err.h>
#include <syslog.h>
#include <utility>

// The short usage hint lives with the configuration (config/options.cpp); the
// core reaches it by name so that it does not include the configuration's header.
[[noreturn]] void usage_small();

unsigned int x_debug_level = 1;

// Zero turns muting off. Otherwise it is how many consecutive messages of one category get
// through.
static int mute_cutoff;
// Length of the current run of mute_category, suppressed messages included.
static int mute_count;
static int mute_category;
static bool suppress_timestamps;
static bool use_syslog;
// Heap copy that must outlive openlog, which keeps the pointer instead of the text.
static char *pgmname_syslog;
// Set once stdout and stderr point at the log file; from then on x_msg_va writes to the streams
// even when syslog is open.
static bool std_redir;
static FILE *default_out;
static FILE *default_err;
static bool default_streams_set; // the streams are process globals, not constants
// Borrowed, not copied: the caller keeps the text alive for as long as it is set.
static const char *x_msg_prefix;
static struct virtual_output *x_msg_virtual_output;

static void (*tun_abort_hook)();
static void (*plugin_abort_hook)();

static constexpr int ERR_BUF_SIZE = 8192;

static void ensure_default_streams()
{
    if (!default_streams_set) {
        default_out = stdout;
        default_err = stdout;
        default_streams_set = true;
    }
}

// Returns the logger's settings to their starting values. The two abort hooks are not touched, so
// registrations survive a reset.
void error_reset()
{
    x_debug_level = 1;
    mute_cutoff = 0;
    mute_count = 0;
    mute_category = 0;
    suppress_timestamps = false;
    use_syslog = false;
    if (pgmname_syslog) {
        free(pgmname_syslog);
        pgmname_syslog = nullptr;
    }
    std_redir = false;
    default_out = stdout;
    default_err = stdout;
    default_streams_set = true;
    x_msg_prefix = nullptr;
    x_msg_virtual_output = nullptr;
}

bool set_debug_level(int level, unsigned int flags)
{
    const int ceiling = 15;
    // In range, the clamp flag makes no difference. Outside it, 20 becomes 15 and -3 becomes 0
    // with the flag; without it the call returns false and the old level stays.
    if (level >= 0 && level <= ceiling) {
        x_debug_level = (unsigned int)level;
        return true;
    }
    if (flags & DEBUG_LEVEL_CLAMP) {
        x_debug_level = (unsigned int)constrain_int(level, 0, ceiling);
        return true;
    }
    return false;
}

int get_debug_level()
{
    return (int)x_debug_level;
}

bool set_mute_cutoff(int cutoff)
{
    if (cutoff < 0)
        return false;
    mute_cutoff = cutoff;
    return true;
}

int get_mute_cutoff()
{
    return mute_cutoff;
}

void set_suppress_timestamps(bool suppressed)
{
    suppress_timestamps = suppressed;
}

void errors_to_stderr()
{
    ensure_default_streams();
    default_err = stderr;
}

void msg_set_prefix(const char *prefix)
{
    x_msg_prefix = prefix;
}

const char *msg_get_prefix()
{
    return x_msg_prefix;
}

void msg_set_virtual_output(struct virtual_output *vo)
{
    x_msg_virtual_output = vo;
}

struct virtual_output *msg_get_virtual_output()
{
    return x_msg_virtual_output;
}

FILE *msg_fp(unsigned int flags)
{
    ensure_default_streams();
    // Fatal and usage messages follow the error stream, which is stdout until errors_to_stderr is
    // called; everything else uses the output stream.
    FILE *fp = (flags & (LOGF_FATAL | LOGF_USAGE)) ? default_err : default_out;
    if (!fp)
        corvane_exit(1);
    return fp;
}

// Counts as well as answers, so call it once per message. With a cutoff of 2, messages one and two
// of a category pass, the third prints the notice and is dropped, the fourth is dropped silently.
// The next message of another category then reports 4 - 2 = 2 suppressed.
bool dont_mute(unsigned int flags)
{
    // Exempt messages return before the counters, so they neither lengthen nor end a run.
    if (mute_cutoff <= 0 || (flags & LOGF_NOMUTE))
        return true;
    // Category 0 means uncategorised: such a message always passes, but it ends the current run.
    const int category = (int)((flags & LOGF_MUTE_CATEGORY) >> 24);
    if (category > 0 && category == mute_category) {
        // The count equals the cutoff just once per run, so the notice appears once. Calling x_msg
        // directly skips the mute test and so avoids recursion.
        if (mute_count == mute_cutoff && x_debug_level >= 1)
            x_msg(LOGF_INFO | LOGF_NOMUTE, "NOTE: --mute triggered...");
        return ++mute_count <= mute_cutoff;
    }
    const int suppressed = mute_count - mute_cutoff;
    if (suppressed > 0 && x_debug_level >= 1)
        x_msg(LOGF_INFO | LOGF_NOMUTE, "%d variation(s) on previous %d message(s) suppressed by --mute",
              suppressed, mute_cutoff);
    mute_count = 1;
    mute_category = category;
    return true;
}

// Appends the queued TLS library errors, oldest first, emptying the queue.
static void append_tls_errors(char *&m1, char *&m2)
{
    // m1 holds the current text and m2 is scratch space. Each step formats from one into the other
    // and swaps the pointers, as snprintf must not read from the buffer it writes. Both are
    // references, so the caller sees the swaps.
    bool any = false;
    unsigned long err;
    while ((err = ERR_get_error_all(nullptr, nullptr, nullptr, nullptr, nullptr)) != 0) {
        char text[256];
        ERR_error_string_n(err, text, sizeof(text));
        snprintf(m2, ERR_BUF_SIZE, "%s: %s", m1, text);
        std::swap(m1, m2);
        any = true;
    }
    if (!any) {
        snprintf(m2, ERR_BUF_SIZE, "%s (OpenSSL)", m1);
        std::swap(m1, m2);
    }
}

// Makes no level or mute test; the msg macro does that beforehand. Decorations build up in a fixed
// order: errno text, TLS errors, then the options prefix in front, giving "Options error: text:
// reason (errno=2)".
void x_msg_va(unsigned int flags, const char *format, va_list arglist)
{
    const int e = errno; // before any call can change it
    struct gc_arena gc = gc_new();
    char *m1 = (char *)gc_malloc(ERR_BUF_SIZE, false, &gc);
    char *m2 = (char *)gc_malloc(ERR_BUF_SIZE, false, &gc);

    vsnprintf(m1, ERR_BUF_SIZE, format, arglist);
    m1[ERR_BUF_SIZE - 1] = 0;

    if ((flags & (LOGF_ERRNO | LOGF_SOCKERRNO)) && e) {
        snprintf(m2, ERR_BUF_SIZE, "%s: %s (errno=%d)", m1, strerror_ts(e, &gc), e);
        std::swap(m1, m2);
    }
    if (flags & LOGF_TLSERR)
        append_tls_errors(m1, m2);
    if (flags & LOGF_OPTERR) {
        snprintf(m2, ERR_BUF_SIZE, "Options error: %s", m1);
        std::swap(m1, m2);
    }

    int level;
    if (flags & (LOGF_FATAL | LOGF_NONFATAL | LOGF_USAGE))
        level = LOG_ERR;
    else if (flags & LOGF_WARN)
        level = LOG_WARNING;
    else
        level = LOG_NOTICE;

    const char *prefix = (flags & LOGF_NOPREFIX) ? nullptr : x_msg_prefix;
    const char *prefix_sep = " ";
    // Without a prefix the separator is emptied too, so the line does not start with a stray
    // space.
    if (!prefix)
        prefix_sep = prefix = "";

    // The virtual output gets the prefixed text without timestamp or line feed, whatever the other
    // outputs do. m2 is free to reuse here because the finished text is in m1.
    if (x_msg_virtual_output) {
        snprintf(m2, ERR_BUF_SIZE, "%s%s%s", prefix, prefix_sep, m1);
        virtual_output_print(x_msg_virtual_output, flags, m2);
    }

    if (!(flags & LOGF_VIRTUAL_ONLY)) {
        if (use_syslog && !std_redir) {
            syslog(level, "%s%s%s", prefix, prefix_sep, m1);
        } else {
            FILE *fp = msg_fp(flags);
            const char *lf = (flags & LOGF_NOLF) ? "" : "\n";
            if ((flags & LOGF_NOTIMESTAMP) || suppress_timestamps) {
                fprintf(fp, "%s%s%s%s", prefix, prefix_sep, m1, lf);
            } else {
                fprintf(fp, "%s %s%s%s%s", time_string(0, 0, x_debug_level >= 4, &gc), prefix, prefix_sep,
                        m1, lf);
            }
            // Flushed per message, so the line is out before any exit or crash that follows.
            fflush(fp);
        }
    }

    if (flags & LOGF_FATAL) {
        // dont_mute is called for its side effect as well: this uncategorised message makes it
        // report a pending suppressed count. LOGF_INFO lacks the fatal bit, so the nested call
        // returns.
        if (x_debug_level >= 1 && dont_mute(LOGF_INFO))
            x_msg(LOGF_INFO, "Exiting");
        // Neither corvane_exit nor usage_small returns, so the arena is released before each of
        // them.
        gc_free(&gc);
        corvane_exit(1);
    }
    if (flags & LOGF_USAGE) {
        gc_free(&gc);
        usage_small();
    }
    gc_free(&gc);
}

void x_msg(unsigned int flags, const char *format, ...)
{
    va_list arglist;
    va_start(arglist, format);
    x_msg_va(flags, format, arglist);
    va_end(arglist);
}

void assert_failed(const char *filename, int line)
{
    // The unit's file name, without the build's directory.
    const char *unit = filename ? strrchr(filename, '/') : nullptr;
    unit = unit ? unit + 1 : filename;
    // A bare LOGF_FATAL has level 0 and category 0, so neither the debug level nor muting can hold
    // it back.
    msg(LOGF_FATAL, "Assertion failed at %s:%d", unit, line);
    corvane_exit(1); // not reached: the fatal message ends the process
}

void error_set_tun_abort_hook(void (*fn)())
{
    tun_abort_hook = fn;
}

void error_set_plugin_abort_hook(void (*fn)())
{
    plugin_abort_hook = fn;
}

void corvane_exit(int status)
{
    // The tun hook runs while syslog is still open. Messages from the plug-in hook come after the
    // close and go to the standard streams.
    if (tun_abort_hook)
        tun_abort_hook();
    close_syslog();
    if (plugin_abort_hook)
        plugin_abort_hook();
    exit(status);
}

// ---------------------------------------------------------------- outputs

void open_syslog(const char *pgmname, bool stdio_to_null)
{
    // The first destination wins: with a log file or syslog already active the call does nothing.
    if (std_redir || use_syslog)
        return;
    pgmname_syslog = strdup(pgmname ? pgmname : "corvane");
    check_malloc_return(pgmname_syslog);
    openlog(pgmname_syslog, LOG_PID, LOG_DAEMON);
    use_syslog = true;
    if (stdio_to_null)
        set_std_files_to_null(false);
}

void close_syslog()
{
    if (use_syslog) {
        // closelog comes before the free because the syslog library still refers to the name until
        // then.
        closelog();
        use_syslog = false;
        free(pgmname_syslog);
        pgmname_syslog = nullptr;
    }
}

void redirect_stdout_stderr(const char *file, bool append)
{
    if (std_redir)
        return;
    const int fd = open(file, O_CREAT | O_WRONLY | (append ? O_APPEND : O_TRUNC), S_IRUSR | S_IWUSR);
    // A file that cannot be opened is not fatal; logging goes on where it was.
    if (fd < 0) {
        msg(LOGF_WARN | LOGF_ERRNO, "Warning: Error redirecting stdout/stderr to --log file: %s", file);
        return;
    }
    // Nothing written before the switch may land in the new file out of order.
    fflush(stdout);
    fflush(stderr);
    if (dup2(fd, 1) < 0)
        msg(LOGF_FATAL | LOGF_ERRNO, "--log file redirection error on stdout");
    if (dup2(fd, 2) < 0)
        msg(LOGF_FATAL | LOGF_ERRNO, "--log file redirection error on stderr");
    // If a standard descriptor was closed beforehand, open may have returned 0, 1 or 2 itself, and
    // closing that would undo the redirection.
    if (fd > 2)
        close(fd);
    std_redir = true;
}

void set_std_files_to_null(bool stdin_only)
{
    const int fd = open("/dev/null", O_RDWR, 0);
    if (fd < 0)
        return;
    // Pushes buffered text to the old destination; after dup2 it would vanish into /dev/null.
    fflush(stdout);
    fflush(stderr);
    dup2(fd, 0);
    if (!stdin_only) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    if (fd > 2)
        close(fd);
}

// ---------------------------------------------------------------- helpers

const char *time_string(time_t t, int usec, bool show_usec, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(64, gc);
    // A zero t means now, and the usec argument is then replaced as well.
    if (!t) {
        struct timeval tv;
        if (gettimeofday(&tv, nullptr) == 0) {
            t = tv.tv_sec;
            usec = (int)tv.tv_usec;
        } else {
            t = time(nullptr);
            usec = 0;
        }
    }
    // The calendar text as ctime prints it, without its line feed.
    struct tm tm;
    // Starts empty so that a failed localtime_r yields an empty date, not uninitialised bytes.
    char text[64] = "";
    if (localtime_r(&t, &tm))
        strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y", &tm);
    buf_printf(&out, "%s", text);
    if (show_usec && usec)
        buf_printf(&out, " us=%d", usec);
    return BSTR(&out);
}

const char *strerror_ts(int errnum, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    char tmp[256];
    // The GNU form: the result may be a static text or our storage.
    const char *text = strerror_r(errnum, tmp, sizeof(tmp));
    // Copied into the arena buffer because tmp ends with this call.
    buf_printf(&out, "%s", text ? text : "");
    return BSTR(&out);
}

const char *msg_flags_string(unsigned int flags, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(16, gc);
    // Needs the exact word, so any added flag or category loses the "I". The others test single
    // bits and can combine.
    if (flags == LOGF_INFO)
        buf_printf(&out, "I");
    if (flags & LOGF_FATAL)
        buf_printf(&out, "F");
    if (flags & LOGF_NONFATAL)
        buf_printf(&out, "N");
    if (flags & LOGF_WARN)
        buf_printf(&out, "W");
    if (flags & LOGF_DEBUG)
        buf_printf(&out, "D");
    return BSTR(&out);
}
