// Text that a server or peer controls: the dynamic challenge, a common name made
// into a path, and values placed in a script's argument vector and command line.
// Nothing may read beyond its input, a path never leaves its directory, and a
// "%s" value stays exactly one word.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/misc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::string text((const char *)data, size); // a NUL inside ends the text early
    const char *s = text.c_str();
    struct gc_arena gc = gc_new();

    const struct auth_challenge_info *ac = get_auth_challenge(s, &gc);
    if (ac && (!ac->state_id || !ac->user || !ac->challenge_text))
        __builtin_trap();

    const char *path = gen_path("/ccd", s, &gc);
    if (path && (strncmp(path, "/ccd/", 5) || strchr(path + 5, '/') || !strcmp(path + 5, "..")))
        __builtin_trap();

    safe_print(s, &gc);
    hostname_randomize(s, &gc);

    struct argv a = argv_new();
    argv_printf(&a, "%s %sc", s, s);
    if (a.argc < 2 || strcmp(a.argv[0], s))
        __builtin_trap();
    argv_reset(&a);

    gc_free(&gc);
    return 0;
}
