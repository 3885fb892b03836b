// Credential input from a two-line file, the console or the management client.
#include "core/user_pass.h"

#include <termios.h>

#include "core/base64.h"
#include "core/misc.h"
#include "manage/manage.h"

// Falls back to stdin or stderr when the terminal cannot be opened, so the result is never NULL.
// Each call is paired with close_tty, which leaves those two streams open.
FILE *open_tty(bool write)
{
    FILE *ret = fopen("/dev/tty", write ? "w" : "r");
    if (!ret)
        ret = write ? stderr : stdin;
    return ret;
}

void close_tty(FILE *fp)
{
    if (fp != stderr && fp != stdin)
        fclose(fp);
}

// One line into input (capacity bytes, NUL-terminated) without its line end; the
// rest of an overlong line is read and dropped so that it never becomes the next
// answer. False at end of file.
static bool read_line(FILE *fp, char *input, int capacity)
{
    if (!fgets(input, capacity, fp))
        return false;
    const size_t len = strlen(input);
    // fgets stops after capacity - 1 characters, so a buffer filled that far without a newline
    // means the line goes on. With capacity 8, "abcdefghij" leaves "abcdefg" in input and the loop
    // discards "hij" and the newline. A short last line without a newline fails the length test,
    // as nothing is left to drop.
    if ((len == 0 || input[len - 1] != '\n') && (int)len == capacity - 1) {
        int c;
        while ((c = fgetc(fp)) != EOF && c != '\n')
            ;
    }
    chomp(input);
    return true;
}

// Opens the terminal once for output and once for input, shows the prompt and takes one line
// through read_line. An empty answer still returns true with an empty input, so callers test the
// length themselves.
bool get_console_input(const char *prompt, bool echo, char *input, int capacity)
{
    ASSERT(prompt);
    ASSERT(input);
    ASSERT(capacity > 0);
    input[0] = '\0';
    if (capacity > USER_PASS_LEN)
        capacity = USER_PASS_LEN;

    FILE *fp_out = open_tty(true);
    FILE *fp_in = open_tty(false);

    // Without echo: the terminal's echo goes off for this one read, before the
    // prompt shows, so that an answer typed at once is not echoed either.
    struct termios saved;
    bool echo_off = false;
    const int fd = fileno(fp_in);
    // The echo is touched only when the input is a terminal and its settings could be saved; piped
    // input is read unchanged. echo_off records whether there is something to restore.
    if (!echo && isatty(fd) && tcgetattr(fd, &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK);
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH also discards input typed before the switch. ECHONL still shows the final
        // newline, so the cursor leaves the prompt's line.
        echo_off = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    fputs(prompt, fp_out);
    fflush(fp_out);

    const bool ret = read_line(fp_in, input, capacity);

    // This must come before close_tty, because fd belongs to fp_in. A return added between the
    // switch and this line would leave the terminal without echo.
    if (echo_off)
        tcsetattr(fd, TCSANOW, &saved);
    close_tty(fp_in);
    close_tty(fp_out);
    return ret;
}

// Splits the text at colons, one buf_parse call for each field; work is as large as the whole
// input, so no field can outgrow it. "CRV1:R,E:abc:dTE=:PIN?" gives both flags, state id "abc",
// user "u1" and the text "PIN?". The result and its strings come from gc and last as long as it
// does. Missing or malformed input gives nullptr.
struct auth_challenge_info *get_auth_challenge(const char *auth_challenge, struct gc_arena *gc)
{
    if (!auth_challenge)
        return nullptr;

    struct auth_challenge_info *ac;
    const int len = (int)strlen(auth_challenge);
    char *work = (char *)gc_malloc((size_t)len + 1, true, gc);
    struct buffer b;
    buf_set_read(&b, (const uint8_t *)auth_challenge, len);
    ALLOC_OBJ_CLEAR_GC(ac, struct auth_challenge_info, gc);

    // "CRV1"
    if (!buf_parse(&b, ':', work, len + 1) || strcmp(work, "CRV1"))
        return nullptr;

    // flag letters
    if (!buf_parse(&b, ':', work, len + 1))
        return nullptr;
    // Other characters, such as a comma between the letters, are skipped without an error.
    for (const char *c = work; *c; ++c) {
        if (*c == 'E')
            ac->flags |= CR_ECHO;
        else if (*c == 'R')
            ac->flags |= CR_RESPONSE;
    }

    // state id
    if (!buf_parse(&b, ':', work, len + 1))
        return nullptr;
    ac->state_id = string_alloc(work, gc);

    // user name in Base64
    if (!buf_parse(&b, ':', work, len + 1))
        return nullptr;
    const int ulen = (int)strlen(work) + 1;
    char *user = (char *)gc_malloc((size_t)ulen, true, gc);
    // Decoded Base64 is never longer than its encoding: 8 characters give at most 6 bytes. The
    // limit of ulen - 1 keeps the last byte free for the terminator.
    if (base64_decode(work, user, ulen - 1) < 0)
        return nullptr;
    ac->user = user;

    // the rest is the challenge text, colons included
    char *text = (char *)gc_malloc((size_t)BLEN(&b) + 1, false, gc);
    if (BLEN(&b))
        memcpy(text, BPTR(&b), (size_t)BLEN(&b));
    text[BLEN(&b)] = '\0';
    ac->challenge_text = text;
    return ac;
}

// Tries the management client, then a console confirmation, then the console with or without a
// challenge, then the file. Credentials already defined are left untouched. The code relies on a
// LOGF_FATAL message not returning: ac, for one, is used right after its null check.
bool get_user_pass_cr(struct user_pass *up, const char *auth_file, const char *prefix, unsigned int flags,
                      const char *auth_challenge)
{
    struct gc_arena gc = gc_new();

    if (!up->defined) {
        const bool from_stdin = !auth_file || !strcmp(auth_file, "stdin");

        if (flags & UP_PREVIOUS_FAILED)
            msg(LOGF_WARN, "Note: previous '%s' credentials failed", prefix);

        if (management && ((auth_file && !strcmp(auth_file, "management")) || (from_stdin && (flags & UP_ASK_MANAGEMENT)))
            && management_query_user_pass_enabled(management)) {
            if (flags & UP_PREVIOUS_FAILED)
                management_auth_failure(management, prefix, "previous auth credentials failed");
            if (!management_query_user_pass(management, up, prefix, flags)) {
                if (flags & UP_NOFATAL) {
                    gc_free(&gc);
                    return false;
                }
                msg(LOGF_FATAL, "ERROR: could not read %s username/password/ok/string from management interface",
                    prefix);
            }
        } else if (flags & UP_NEED_OK) {
            // For a confirmation, username carries the message to show and password receives the
            // answer; an empty answer is stored as "ok".
            struct buffer prompt = alloc_buf_gc(128, &gc);  // a longer message is cut
            buf_printf(&prompt, "NEED-OK|%s|%s:", prefix, up->username);
            if (!get_console_input(BSTR(&prompt), true, up->password, USER_PASS_LEN))
                msg(LOGF_FATAL, "ERROR: could not read %s ok-confirmation from stdin", prefix);
            if (!strlen(up->password))
                strcpy(up->password, "ok");
        } else if (from_stdin) {
            if (auth_challenge) {
                struct auth_challenge_info *ac = get_auth_challenge(auth_challenge, &gc);
                if (!ac)
                    msg(LOGF_FATAL, "ERROR: received malformed challenge request from server");
                char *response = (char *)gc_malloc(USER_PASS_LEN, true, &gc);
                msg(LOGF_INFO, "CHALLENGE: %s", ac->challenge_text);
                if (!get_console_input("Response:", (ac->flags & CR_ECHO) != 0, response, USER_PASS_LEN))
                    msg(LOGF_FATAL, "ERROR: could not read challenge response from stdin");
                strncpynt(up->username, ac->user, USER_PASS_LEN);
                // The answer travels in place of the password: state id "abc" and response "1234"
                // become "CRV1::abc::1234". The user name comes from the challenge, so the person
                // is not asked for it.
                snprintf(up->password, USER_PASS_LEN, "CRV1::%s::%s", ac->state_id, response);
                memset(response, 0, USER_PASS_LEN);
            } else {
                char user_prompt[128];
                char pass_prompt[128];
                snprintf(user_prompt, sizeof(user_prompt), "Enter %s Username:", prefix);
                snprintf(pass_prompt, sizeof(pass_prompt), "Enter %s Password:", prefix);
                if (!(flags & UP_PASSWORD_ONLY)) {
                    if (!get_console_input(user_prompt, true, up->username, USER_PASS_LEN))
                        msg(LOGF_FATAL, "ERROR: could not read %s username from stdin", prefix);
                    if (!strlen(up->username))
                        msg(LOGF_FATAL, "ERROR: %s username is empty", prefix);
                }
                if (!get_console_input(pass_prompt, false, up->password, USER_PASS_LEN))
                    msg(LOGF_FATAL, "ERROR: could not not read %s password from stdin", prefix);
            }
        } else {
            if (flags & UP_SENSITIVE)
                msg(LOGF_FATAL, "Sorry, '%s' password cannot be read from a file", prefix);
            warn_if_group_others_accessible(auth_file);
            FILE *fp = fopen(auth_file, "r");
            if (!fp)
                msg(LOGF_FATAL | LOGF_ERRNO, "Error opening '%s' auth file: %s", prefix, auth_file);
            bool ok;
            // With UP_PASSWORD_ONLY the first line is the password, and username is not read from
            // the file.
            if (flags & UP_PASSWORD_ONLY)
                ok = read_line(fp, up->password, USER_PASS_LEN);
            else
                ok = read_line(fp, up->username, USER_PASS_LEN) && read_line(fp, up->password, USER_PASS_LEN);
            fclose(fp);
            if (!ok && (flags & UP_PASSWORD_ONLY))
                msg(LOGF_FATAL, "Error reading password from %s authfile: %s", prefix, auth_file);
            if (!ok)
                msg(LOGF_FATAL,
                    "Error reading username and password (must be on two consecutive lines) from %s authfile: %s",
                    prefix, auth_file);
            chomp(up->username);
            chomp(up->password);
            if (!(flags & UP_PASSWORD_ONLY) && !strlen(up->username))
                msg(LOGF_FATAL, "ERROR: username from %s authfile '%s' is empty", prefix, auth_file);
        }

        string_mod(up->username, CHR_PRINT, CHR_CR | CHR_NEWLINE, 0);
        string_mod(up->password, CHR_PRINT, CHR_CR | CHR_NEWLINE, 0);
        // Set only after a source has delivered, so later calls return at once with these values
        // until purge_user_pass clears the flag.
        up->defined = true;
    }

    gc_free(&gc);
    return true;
}

// The wipe covers the whole structure, defined included, so the next get_user_pass_cr asks again.
// nocache is saved first and put back, or the setting would be lost after one use. With neither
// nocache nor force the credentials stay, and the warning is given once per process.
void purge_user_pass(struct user_pass *up, bool force)
{
    const bool nocache = up->nocache;
    static bool warn_shown = false;
    if (nocache || force) {
        // volatile: the wipe of a secret must not be optimised away
        volatile unsigned char *p = (volatile unsigned char *)up;
        for (size_t i = 0; i < sizeof(*up); ++i)
            p[i] = 0;
        up->nocache = nocache;
    } else if (!warn_shown) {
        msg(LOGF_WARN, "WARNING: this configuration may cache passwords in memory -- use the auth-nocache option to prevent this");
        warn_shown = true;
    }
}
