// The comma-separated option list that a client pulls from its server, through
// apply_push_options under the pull mask (with and without pulled routes).
//
// Input: byte 0 picks the mask and the verbosity; the rest is the list as it
// stands in the reply after "PUSH_REPLY,". Checked: no memory error, no leak,
// no exit, and only classes of the pull mask are reported as found.
#include "config/options.h"
#include "core/env_set.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 32768)
        return 0;
    const unsigned mask = (data[0] & 1) ? PERMIT_MASK_PULL : (PERMIT_MASK_PULL | PERMIT_ROUTE);
    set_debug_level((data[0] & 0x80) ? 7 : 1, 0);

    struct gc_arena gc = gc_new();
    struct env_set *es = env_set_create(&gc);
    struct options o;
    init_options(&o, true);
    o.pull = 1;
    struct buffer buf = alloc_buf((size_t)size);
    buf_write(&buf, data + 1, (int)size - 1);
    unsigned found = 0;
    if (!apply_push_options(&o, &buf, mask, &found, es))
        __builtin_trap();
    if (found & ~mask)
        __builtin_trap();
    free_buf(&buf);
    uninit_options(&o);
    env_set_destroy(es);
    gc_free(&gc);
    return 0;
}
