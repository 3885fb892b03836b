// The packet filter gates of the server's packet paths (per packet: no
// allocation; the filter of a client only applies when it is enabled).
#pragma once

#include "engine/corvane.h"
#include "server/mroute.h"
#include "server/pf.h"

// A packet from client src to client dest: the sender's rules are asked first.
inline bool pf_c2c_test(const struct context *src, const struct context *dest, const char *prefix)
{
    if (src->c2.pf.enabled && !pf_cn_test(src->c2.pf.pfs, dest->c2.tls_multi, PF_TEST_DEST, prefix))
        return false;
    if (dest->c2.pf.enabled && !pf_cn_test(dest->c2.pf.pfs, src->c2.tls_multi, PF_TEST_SRC, prefix))
        return false;
    return true;
}

// A packet between client src and the address dest.
inline bool pf_addr_test(const struct context *src, const struct mroute_addr *dest, const char *prefix)
{
    if (!src->c2.pf.enabled)
        return true;
    return pf_addr_test_dowork(src, dest, prefix);
}
