// A whole configuration text through the sources' line reader, inline blocks,
// connection blocks and the directive dispatch, as a plug-in's configuration
// text or a client-specific text reaches it (errors are logged and parsing
// goes on).
//
// Input: byte 0 picks the source's permission mask; the rest is the text.
// Nothing here may open a file or run anything: "config" is outside every mask
// used, and an input with a directive that acts at once on the process (exits,
// changes directory, switches logging, takes over descriptors, or is fatal
// on this platform) is skipped.
// Checked: no memory error, no leak, no exit, and what is reported as found
// shares a class with the mask.
#include <string>

#include "config/options.h"
#include "core/env_set.h"
#include "fuzz_common.h"

namespace {

const unsigned masks[] = {
    PERMIT_MASK_PLUGIN_CONFIG & ~PERMIT_CONFIG,
    PERMIT_MASK_CLIENT_INSTANCE & ~PERMIT_CONFIG,
    PERMIT_MASK_PULL | PERMIT_ROUTE,
    PERMIT_CONNECTION,
};

const char *const acts_at_once[] = {
    "help", "version", "config", "cd", "syslog", "daemon", "log", "log-append", "inetd",
    "errors-to-stderr", "show-pkcs11-ids", "show-proxy-settings", "suppress-timestamps",
    "mtu-disc",  // not supported on this platform: fatal wherever it stands
};

// Tokenizes the text line by line exactly as the text source does and says
// whether any line names a directive of the list above.
bool names_acting_directive(const char *text)
{
    struct gc_arena gc = gc_new();
    struct buffer multiline;
    buf_set_read(&multiline, (const uint8_t *)text, (int)strlen(text));
    char line[OPTION_LINE_LIMIT];
    bool found = false;
    while (!found && buf_parse(&multiline, '\n', line, sizeof(line))) {
        char *p[OPTION_PARM_LIMIT + 1] = {};
        if (parse_line(line, p, OPTION_PARM_LIMIT, "[FILTER]", 0, LOGF_DEBUG9, &gc)) {
            bypass_doubledash(p);
            // A lone "<name>" opens an inline block that runs as the directive name.
            std::string name = p[0];
            if (!p[1] && name.size() > 2 && name.front() == '<' && name.back() == '>')
                name = name.substr(1, name.size() - 2);
            for (const char *acting : acts_at_once)
                if (name == acting)
                    found = true;
        }
    }
    gc_free(&gc);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 32768)
        return 0;
    const unsigned mask = masks[data[0] % (sizeof(masks) / sizeof(masks[0]))];
    const std::string text((const char *)data + 1, size - 1);
    if (names_acting_directive(text.c_str()))
        return -1;  // not added to the corpus

    struct gc_arena gc = gc_new();
    struct env_set *es = env_set_create(&gc);
    struct options o;
    init_options(&o, true);
    unsigned found = 0;
    options_string_import(&o, text.c_str(), LOGF_IMPORT_ERROR, mask, &found, es);
    if (found && !(found & mask))  // a directive of two classes reports both
        __builtin_trap();
    uninit_options(&o);
    env_set_destroy(es);
    gc_free(&gc);
    return 0;
}
