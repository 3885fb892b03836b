// The options record, the directive parser and its sources, post-processing,
// the options compatibility string and the usage texts.
#pragma once

#include "core/syshead.h"
#include "core/buffer.h"

// Parser limits.
inline constexpr int OPTION_PARM_LIMIT = 16;   // words per directive: name and 15 parameters
inline constexpr int OPTION_LINE_LIMIT = 256;  // one configuration line: 255 characters and NUL
inline constexpr int OPTION_TOKEN_LIMIT = 256; // characters of one word
inline constexpr int INLINE_TEXT_LIMIT = 1024 * 1024; // text of one inline block

// Splits line into at most n words, stored in order into p[0..n-1] as copies in gc;
// the rest of the line is ignored once n words are stored. Returns the number of
// words, or 0 on a syntax error (logged at msglevel without LOGF_OPTERR, naming
// file:line_num). parse_line never writes p[n]; when fewer than n words are stored
// the slot after the last one is set to NULL. Give it n + 1 zeroed slots so that
// the list stays NULL-terminated even with n words.
int parse_line(const char *line, char **p, int n, const char *file, int line_num, int msglevel,
               struct gc_arena *gc);

// "Use --help for more information." and exit status 1.
[[noreturn]] void usage_small();
