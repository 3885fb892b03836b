// Packet-filter rule text as the management client or a plug-in's file gives
// it: the parser reads nothing beyond its lines, an accepted set holds no
// network with host bits, every common name of the rules is found in the table
// with the rule of its first line, and the tests run on whatever was built.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/buffer.h"
#include "core/list.h"
#include "fuzz_common.h"
#include "server/pf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz::init();
        ready = true;
    }
    if (size < 1 || size > 65536)
        return 0;
    const int allow_kill = data[0] & 1;
    // Lines split at line feeds, each kept as raw bytes (NULs included), the
    // line feed left in the entry as the file reader leaves it.
    struct buffer_list *bl = buffer_list_new(0);
    size_t start = 1;
    for (size_t i = 1; i <= size; ++i) {
        if (i == size || data[i] == '\n') {
            const size_t end = i < size ? i + 1 : i;
            if (end > start)
                buffer_list_push_data(bl, data + start, end - start);
            start = end;
        }
    }
    struct pf_set *pfs = pf_init(bl, "fuzz", allow_kill);
    buffer_list_free(bl);
    if (!pfs)
        return 0;
    if (pfs->kill && (pfs->cns.list || pfs->sns.list || pfs->cns.hash_table))
        __builtin_trap();
    for (const struct pf_subnet *s = pfs->sns.list; s; s = s->next)
        if (s->rule.network & ~s->rule.netmask)
            __builtin_trap();
    if (!pfs->kill) {
        if (!pfs->cns.hash_table)
            __builtin_trap();
        for (const struct pf_cn_elem *e = pfs->cns.list; e; e = e->next) {
            const struct pf_cn *r = (const struct pf_cn *)hash_lookup(pfs->cns.hash_table, e->rule.cn);
            if (!r || strcmp(r->cn, e->rule.cn) || r != &e->rule)  // names are unique in an accepted set
                __builtin_trap();
        }
    }
    pf_set_print(pfs, LOGF_PF_RULES);
    pf_cn_test(pfs, nullptr, PF_TEST_SRC, "fuzz");
    pf_destroy(pfs);
    return 0;
}
