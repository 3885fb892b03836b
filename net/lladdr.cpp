// Link-layer address of a tap interface, set with iproute2.
#include "net/lladdr.h"

#include "core/error.h"
#include "core/misc.h"
#include "net/linux/tun_linux.h"
#include "net/route.h"

// Builds an iproute2 command line in an argv, logs it before it runs so that the log shows it even
// when it fails, and releases the argv on success and failure alike.
int set_lladdr(const char *ifname, const char *lladdr, const struct env_set *es)
{
    if (!ifname || !lladdr)
        return -1;
    struct argv argv = argv_new();
    iproute_link_set_address(&argv, ifname, lladdr);
    argv_msg(LOGF_INFO, &argv);
    const bool ok = route_system()->execve_check(&argv, es, 0, "ERROR: Unable to set link layer address.");
    if (ok)
        msg(LOGF_INFO, "TUN/TAP link layer address set to %s", lladdr);
    argv_reset(&argv);
    return ok ? 1 : 0;
}
