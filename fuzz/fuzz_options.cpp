// Outside configuration text through the tokenizer and the parser: pulled option
// lists and plug-in configuration text. Words stay within their limit, the word
// list is terminated, and no input reaches past its buffers.
#include <cstdint>
#include <cstring>
#include <string>

#include "config/options.h"
#include "core/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        set_debug_level(0, 0); // errors are expected; keep the run silent
        return true;
    }();
    (void)quiet;
    if (size > 65536)
        return 0;
    const std::string text((const char *)data, size);

    struct gc_arena gc = gc_new();
    char *p[OPTION_PARM_LIMIT + 1] = {};
    const int n = parse_line(text.c_str(), p, OPTION_PARM_LIMIT, "fuzz", 1, LOGF_IMPORT_ERROR, &gc);
    if (n < 0 || n > OPTION_PARM_LIMIT || p[OPTION_PARM_LIMIT] != nullptr)
        __builtin_trap();
    for (int i = 0; i < n; ++i)
        if (strlen(p[i]) > (size_t)OPTION_TOKEN_LIMIT)
            __builtin_trap();
    gc_free(&gc);

    struct options o;
    init_options(&o, true);
    struct buffer buf;
    buf_set_read(&buf, data, (int)size);
    apply_push_options(&o, &buf, PERMIT_MASK_PULL | PERMIT_ROUTE, nullptr, nullptr);
    // a plug-in's text: no includes, no process-wide switches (inetd, plugin)
    options_string_import(&o, text.c_str(), LOGF_IMPORT_ERROR,
                          PERMIT_MASK_CLIENT_INSTANCE & ~PERMIT_CONFIG, nullptr, nullptr);
    uninit_options(&o);
    return 0;
}
