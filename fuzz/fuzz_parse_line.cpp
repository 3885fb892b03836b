// One line of outside text through the directive tokenizer, as configuration
// files, pulled options and management commands reach it.
//
// Input: byte 0 picks the word limit (1..16) and the caller's message level;
// the rest is the line. Checked: at most n words, none longer than 256
// characters, the slot after the last word cleared and p[n] never written; and
// the words, written back quoted, tokenize to the same words.
#include <string>

#include "config/options.h"
#include "fuzz_common.h"

namespace {

char sentinel[] = "sentinel";

int tokenize(const char *line, char **p, int n, int msglevel, struct gc_arena *gc)
{
    for (int i = 0; i <= 16; ++i)
        p[i] = sentinel;
    return parse_line(line, p, n, "[FUZZ]", 1, msglevel, gc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    const int n = data[0] % 16 + 1;
    const int msglevel = (data[0] & 0x80) ? (int)LOGF_MGMT_REPLY : (int)LOGF_IMPORT_ERROR;
    const std::string line((const char *)data + 1, size - 1);  // a NUL inside ends the line early

    struct gc_arena gc = gc_new();
    char *p[17];
    const int ret = tokenize(line.c_str(), p, n, msglevel, &gc);
    if (ret < 0 || ret > n)
        __builtin_trap();
    if (p[n] != sentinel)
        __builtin_trap();
    if (ret > 0 && ret < n && p[ret] != nullptr)
        __builtin_trap();

    std::string again;
    for (int i = 0; i < ret; ++i) {
        if (!p[i] || strlen(p[i]) > 256)
            __builtin_trap();
        again += i ? " \"" : "\"";
        for (const char *c = p[i]; *c; ++c) {
            if (*c == '\\' || *c == '"')
                again += '\\';
            again += *c;
        }
        again += '"';
    }
    if (ret > 0) {
        char *q[17];
        if (tokenize(again.c_str(), q, n, msglevel, &gc) != ret)
            __builtin_trap();
        for (int i = 0; i < ret; ++i)
            if (strcmp(p[i], q[i]))
                __builtin_trap();
    }
    gc_free(&gc);
    return 0;
}
