// Credential input: user name and password from a two-line file, the console,
// or the management client; the dynamic challenge answer.
#pragma once

#include "core/buffer.h"

inline constexpr int USER_PASS_LEN = 4096;

struct user_pass {
    bool defined;                  // holds credentials; get_user_pass_cr leaves it alone
    bool nocache;                  // forget after each use (--auth-nocache); survives purging
    char username[USER_PASS_LEN];  // also the message of a confirmation or string request
    char password[USER_PASS_LEN];  // also a confirmation, string answer or challenge response
};

struct auth_challenge_info {
    unsigned int flags;          // CR_ECHO, CR_RESPONSE
    const char *user;            // decoded from Base64
    const char *state_id;
    const char *challenge_text;
};

inline constexpr unsigned int CR_ECHO = 0x1;      // the response may be echoed
inline constexpr unsigned int CR_RESPONSE = 0x2;  // a response is required

inline constexpr unsigned int UP_ASK_MANAGEMENT = 0x1;
inline constexpr unsigned int UP_SENSITIVE = 0x2;
inline constexpr unsigned int UP_PASSWORD_ONLY = 0x4;
inline constexpr unsigned int UP_NEED_OK = 0x8;
inline constexpr unsigned int UP_NOFATAL = 0x10;
inline constexpr unsigned int UP_NEED_STR = 0x20;
inline constexpr unsigned int UP_PREVIOUS_FAILED = 0x40;

// auth_file: "management", NULL or "stdin" (console), else a file path.
// False only when a management query fails under UP_NOFATAL; other failures are fatal.
bool get_user_pass_cr(struct user_pass *up, const char *auth_file, const char *prefix,
                      unsigned int flags, const char *auth_challenge);
inline bool get_user_pass(struct user_pass *up, const char *auth_file, const char *prefix,
                          unsigned int flags)
{
    return get_user_pass_cr(up, auth_file, prefix, flags, nullptr);
}

struct auth_challenge_info *get_auth_challenge(const char *auth_challenge, struct gc_arena *gc);
void purge_user_pass(struct user_pass *up, bool force);

// One line from the person into input (at most capacity - 1 and 4095 characters).
// Without echo the terminal's echo is switched off for the read.
bool get_console_input(const char *prompt, bool echo, char *input, int capacity);
FILE *open_tty(bool write);
void close_tty(FILE *fp);
