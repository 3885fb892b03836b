// The logger: one message call with a flag word, mute, syslog, the log file,
// the virtual output, and the orderly and assertion exits.
#pragma once

#include "core/syshead.h"

// Declared only, as this header passes arenas by pointer and never looks inside one.
struct gc_arena;

// Flag-word bits.
inline constexpr unsigned int LOGF_LEVEL_MASK = 0xF;
// After the message is written, x_msg_va leaves through corvane_exit(1), so code behind such a
// call does not run.
inline constexpr unsigned int LOGF_FATAL = 0x10;
// Raises the syslog severity to LOG_ERR; unlike the fatal bit, it lets the call return.
inline constexpr unsigned int LOGF_NONFATAL = 0x20;
inline constexpr unsigned int LOGF_WARN = 0x40;
inline constexpr unsigned int LOGF_DEBUG = 0x80;
// Adds the errno text as it stood when x_msg_va was entered; nothing is added when errno is 0.
inline constexpr unsigned int LOGF_ERRNO = 0x100;
// Handled exactly like LOGF_ERRNO, and setting both still adds the text once.
inline constexpr unsigned int LOGF_SOCKERRNO = 0x200;
// Empties the OpenSSL error queue into the message, so a later message does not repeat those
// errors.
inline constexpr unsigned int LOGF_TLSERR = 0x400;
inline constexpr unsigned int LOGF_NOMUTE = 0x800;
inline constexpr unsigned int LOGF_NOTIMESTAMP = 0x1000;
// Ends in usage_small, which does not return.
inline constexpr unsigned int LOGF_USAGE = 0x2000;
// Skips syslog and the streams; with no virtual output set, the message goes nowhere.
inline constexpr unsigned int LOGF_VIRTUAL_ONLY = 0x4000;
inline constexpr unsigned int LOGF_OPTERR = 0x8000;
inline constexpr unsigned int LOGF_NOLF = 0x10000;
inline constexpr unsigned int LOGF_NOPREFIX = 0x20000;
// The top eight bits, giving categories 1 to 255, with 0 for none. Messages are muted together
// when this number matches, whatever their other bits.
inline constexpr unsigned int LOGF_MUTE_CATEGORY = 0xFF000000u;

// Named flag words: category << 24 | flag bits | level.
inline constexpr unsigned int LOGF_INFO = 0x00000001;
// 0x8000 + 0x2000 + 0x1000: options prefix, usage exit and no timestamp, at level 0. A msg call
// with this word therefore does not return.
inline constexpr unsigned int LOGF_OPTION_ERROR = 0x0000B000;
// 0x20000 + 0x4000 + 0x800: no prefix, virtual output only and exempt from muting, so a reply is
// neither decorated nor dropped.
inline constexpr unsigned int LOGF_MGMT_REPLY = 0x00024800;
// Read as category 1, bit 0x20 (non-fatal) and level 1. The words below follow the same layout.
inline constexpr unsigned int LOGF_LINK_ERRORS = 0x01000021;
inline constexpr unsigned int LOGF_CRYPT_ERRORS = 0x02000021;
inline constexpr unsigned int LOGF_TLS_ERRORS = 0x03000021;
inline constexpr unsigned int LOGF_RESOLVE = 0x04000021;
inline constexpr unsigned int LOGF_COMP_ERRORS = 0x05000021;
inline constexpr unsigned int LOGF_REPLAY_ERRORS = 0x06000021;
inline constexpr unsigned int LOGF_RESTART_ERRORS = 0x07000021;
// The extra 0x8000 puts "Options error: " in front of the text.
inline constexpr unsigned int LOGF_IMPORT_ERROR = 0x08008021;
inline constexpr unsigned int LOGF_MULTI_ERRORS = 0x09000021;
inline constexpr unsigned int LOGF_EVENT_ERRORS = 0x0A000021;
inline constexpr unsigned int LOGF_CONTROL_ERRORS = 0x0B000021;
// Shares category 11 with LOGF_CONTROL_ERRORS, so the two count as one run for muting.
inline constexpr unsigned int LOGF_PUSH_ERROR = 0x0B008021;
// The added 0x100 is LOGF_ERRNO, so the system's reason follows the text.
inline constexpr unsigned int LOGF_REPLAY_FILE_ERRORS = 0x0C000121;
inline constexpr unsigned int LOGF_FRAG_ERRORS = 0x0D000021;
inline constexpr unsigned int LOGF_TLS_INFO = 0x14000002;
// Same category as LOGF_TLS_INFO but one level higher: at debug level 2 that one shows and this
// one does not.
inline constexpr unsigned int LOGF_TLS_STATE = 0x14000003;
inline constexpr unsigned int LOGF_CLOSE = 0x16000002;
inline constexpr unsigned int LOGF_OPTIONS_HASH = 0x17000002;
inline constexpr unsigned int LOGF_PROXY = 0x18000002;
inline constexpr unsigned int LOGF_GREMLIN = 0x1E000003;
// Carries 0x1000, so its lines are written without a timestamp.
inline constexpr unsigned int LOGF_GENKEY = 0x1F001003;
inline constexpr unsigned int LOGF_RESTART_PAUSE = 0x21000003;
inline constexpr unsigned int LOGF_OPTIONS_IMPORT = 0x22000003;
inline constexpr unsigned int LOGF_POOL_INFO = 0x23000003;
inline constexpr unsigned int LOGF_REPLAY_BACKTRACK = 0x24000003;
inline constexpr unsigned int LOGF_MULTI_INFO = 0x26000003;
inline constexpr unsigned int LOGF_PLUGIN_INFO = 0x27000003;
inline constexpr unsigned int LOGF_MGMT_INFO = 0x28000003;
inline constexpr unsigned int LOGF_DELAYED_EXIT = 0x29000003;
inline constexpr unsigned int LOGF_ROUTE_QUOTA = 0x2A000003;
inline constexpr unsigned int LOGF_SOCKET_INFO = 0x2B000003;
inline constexpr unsigned int LOGF_PF_INFO = 0x2D000003;
inline constexpr unsigned int LOGF_SHOW_SETTINGS = 0x32000004;
inline constexpr unsigned int LOGF_OPTIONS_STRINGS = 0x33000004;
inline constexpr unsigned int LOGF_MBUF_INFO = 0x36000004;
inline constexpr unsigned int LOGF_PF_DROPS = 0x38000004;
inline constexpr unsigned int LOGF_PACKET_DROPS = 0x39000004;
inline constexpr unsigned int LOGF_PACKET_IO = 0x3C000086;
// The four words of category 70 differ in level alone (3, 7, 8 and 9) and are muted as one group.
inline constexpr unsigned int LOGF_DEBUG3 = 0x46000083;
inline constexpr unsigned int LOGF_DEBUG7 = 0x46000087;
inline constexpr unsigned int LOGF_DEBUG8 = 0x46000088;
inline constexpr unsigned int LOGF_DEBUG9 = 0x46000089;
inline constexpr unsigned int LOGF_PF_DEBUG = 0x47000087;
inline constexpr unsigned int LOGF_PF_RULES = 0x48000087;

// Belongs to the flags argument of set_debug_level and is not a message bit.
inline constexpr unsigned int DEBUG_LEVEL_CLAMP = 0x1;

struct virtual_output {
    void *arg;
    unsigned int flags_default;
    // Must be set, since the caller does not test it. The logger passes str from a temporary
    // arena, so a receiver that wants to keep the text has to copy it.
    void (*func)(void *arg, unsigned int flags, const char *str);
};

extern unsigned int x_debug_level;

inline bool check_debug_level(unsigned int flags)
{
    // Level 0 passes at every setting. At the default debug level of 1, LOGF_WARN (level 0) shows
    // while LOGF_CLOSE (level 2) does not.
    return (flags & LOGF_LEVEL_MASK) <= x_debug_level;
}

bool dont_mute(unsigned int flags);

// Writes without the level and mute tests, which is how dont_mute prints its own notices.
void x_msg(unsigned int flags, const char *format, ...) CORVANE_PRINTF(2, 3);
void x_msg_va(unsigned int flags, const char *format, va_list arglist);

// The logging call: the level and mute tests come before any argument is built.
#define msg(flags, ...)                                              \
    do {                                                             \
        const unsigned int msg_flags_ = (flags);                     \
        if (check_debug_level(msg_flags_) && dont_mute(msg_flags_))  \
            x_msg(msg_flags_, __VA_ARGS__);                          \
    } while (false)

[[noreturn]] void assert_failed(const char *filename, int line);
// Active in every build, so x may have side effects; it is evaluated once. The do/while form makes
// it a single statement, usable in an unbraced if/else.
#define ASSERT(x)                                 \
    do {                                          \
        if (unlikely(!(x)))                       \
            assert_failed(__FILE__, __LINE__);    \
    } while (false)

[[noreturn]] void corvane_exit(int status);

void error_reset();
bool set_debug_level(int level, unsigned int flags);
int get_debug_level();
bool set_mute_cutoff(int cutoff);
int get_mute_cutoff();
void set_suppress_timestamps(bool suppressed);
void errors_to_stderr();
// Stores the pointer; null removes the prefix.
void msg_set_prefix(const char *prefix);
const char *msg_get_prefix();
// The object is kept by pointer and must stay valid until another one, or null, is set.
void msg_set_virtual_output(struct virtual_output *vo);
struct virtual_output *msg_get_virtual_output();
FILE *msg_fp(unsigned int flags);
void open_syslog(const char *pgmname, bool stdio_to_null);
void close_syslog();
void redirect_stdout_stderr(const char *file, bool append);

inline void virtual_output_print(struct virtual_output *vo, unsigned int flags, const char *str)
{
    // Expects a non-null vo; x_msg_va tests for that before calling.
    vo->func(vo->arg, flags, str);
}

const char *time_string(time_t t, int usec, bool show_usec, struct gc_arena *gc);
const char *strerror_ts(int errnum, struct gc_arena *gc);
void set_std_files_to_null(bool stdin_only);
const char *msg_flags_string(unsigned int flags, struct gc_arena *gc);

// Hooks through which the orderly exit reaches subsystems built above this one:
// the tunnel engine registers its emergency tun close, the plug-in host its abort.
void error_set_tun_abort_hook(void (*fn)());
// Each hook has a single slot: a later registration replaces the earlier one, and null clears it.
void error_set_plugin_abort_hook(void (*fn)());
