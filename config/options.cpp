// The options record, the directive parser and its sources.
#include "config/options.h"

#include "core/error.h"

// True for NUL and the white space of the C locale.
bool space(unsigned char c)
{
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

enum parse_state {
    STATE_INITIAL = 0,
    STATE_READING_QUOTED_PARM = 1,
    STATE_READING_UNQUOTED_PARM = 2,
    STATE_DONE = 3,
    STATE_READING_SQUOTED_PARM = 4,
};

int parse_line(const char *line, char **p, const int n, const char *file, const int line_num,
               int msglevel, struct gc_arena *gc)
{
    const int end_of_input = -1;
    int state = STATE_INITIAL;
    bool backslash = false;
    char parm[OPTION_TOKEN_LIMIT];
    int parm_len = 0;
    int ret = 0;
    const char *error_prefix = (msglevel & LOGF_VIRTUAL_ONLY) ? "ERROR: " : "";
    const char *c = line;

    msglevel &= ~LOGF_OPTERR;
    if (n <= 0)
        return 0;

    for (;;) {
        const unsigned char in = (unsigned char)*c;
        int out = end_of_input;

        if (!backslash && in == '\\' && state != STATE_READING_SQUOTED_PARM) {
            backslash = true;
        } else {
            if (state == STATE_INITIAL) {
                if (!space(in)) {
                    if (in == ';' || in == '#') // comment
                        break;
                    if (!backslash && in == '\"') {
                        state = STATE_READING_QUOTED_PARM;
                    } else if (!backslash && in == '\'') {
                        state = STATE_READING_SQUOTED_PARM;
                    } else {
                        out = in;
                        state = STATE_READING_UNQUOTED_PARM;
                    }
                }
            } else if (state == STATE_READING_UNQUOTED_PARM) {
                if (!backslash && space(in))
                    state = STATE_DONE;
                else
                    out = in;
            } else if (state == STATE_READING_QUOTED_PARM) {
                if (!backslash && in == '\"')
                    state = STATE_DONE;
                else
                    out = in;
            } else if (state == STATE_READING_SQUOTED_PARM) {
                if (in == '\'')
                    state = STATE_DONE;
                else
                    out = in;
            }

            if (state == STATE_DONE) {
                char *word = (char *)gc_malloc((size_t)parm_len + 1, false, gc);
                memcpy(word, parm, (size_t)parm_len);
                word[parm_len] = '\0';
                p[ret++] = word;
                state = STATE_INITIAL;
                parm_len = 0;
            }

            if (backslash && out != end_of_input) {
                if (!(out == '\\' || out == '\"' || space((unsigned char)out))) {
                    msg(msglevel,
                        "%sOptions warning: Bad backslash ('\\') usage in %s:%d: remember that "
                        "backslashes are treated as shell-escapes and if you need to pass "
                        "backslash characters as part of a Windows filename, you should use "
                        "double backslashes such as \"c:\\\\corvane\\\\static.key\"",
                        error_prefix, file, line_num);
                    return 0;
                }
            }
            backslash = false;
        }

        if (out != end_of_input) {
            if (parm_len >= OPTION_TOKEN_LIMIT) {
                parm[OPTION_TOKEN_LIMIT - 1] = '\0';
                msg(msglevel, "%sOptions error: Parameter at %s:%d is too long (%d chars max): %s",
                    error_prefix, file, line_num, OPTION_TOKEN_LIMIT, parm);
                return 0;
            }
            parm[parm_len++] = (char)out;
        }

        if (ret >= n)
            break;
        if (in == '\0')
            break;
        ++c;
    }

    if (state == STATE_READING_QUOTED_PARM) {
        msg(msglevel, "%sOptions error: No closing quotation (\") in %s:%d", error_prefix, file,
            line_num);
        return 0;
    }
    if (state == STATE_READING_SQUOTED_PARM) {
        msg(msglevel, "%sOptions error: No closing single quotation (') in %s:%d", error_prefix,
            file, line_num);
        return 0;
    }
    if (state != STATE_INITIAL) {
        msg(msglevel, "%sOptions error: Residual parse state (%d) in %s:%d", error_prefix, state,
            file, line_num);
        return 0;
    }
    if (ret < n)
        p[ret] = nullptr;
    return ret;
}

void usage_small()
{
    msg(LOGF_WARN | LOGF_NOTIMESTAMP, "Use --help for more information.");
    corvane_exit(1);
}
