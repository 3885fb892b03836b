// The tun/tap device: portable logic over the Linux layer in net/linux/.
#include "net/tun.h"

#include "core/error.h"
#include "core/event.h"
#include "core/fdmisc.h"
#include "core/misc.h"
#include "core/mtu.h"
#include "manage/manage.h"
#include "net/linux/tun_linux.h"
#include "net/linux/tun_vnet.h"
#include "net/route.h"
#include "net/socket.h"

// Manages a tun or tap device from its settings to its close. init_tun builds the record from the
// ifconfig parameters, open_tun attaches a descriptor and the real interface name, do_ifconfig
// runs the commands that set link, address and route, and close_tun releases everything including
// the record. In between, packets pass through read_tun and the write functions, which leave hints
// about blocking in the record for the event loop. When the device has a vnet state, outgoing
// packets may be held back and joined, so held ones must be flushed before the descriptor goes
// away.
static const char IFCONFIG_NOWARN_HINT[] = "(silence this warning with --ifconfig-nowarn)";

// An explicit dev_type must match in full and then decides alone. Without one the start of the
// device name counts, so "tun7" matches "tun", while a device called "office" matches nothing
// unless its type is given.
bool is_dev_type(const char *dev, const char *dev_type, const char *match_type)
{
    ASSERT(match_type);
    if (!dev)
        return false;
    if (dev_type)
        return strcmp(dev_type, match_type) == 0;
    return strncmp(dev, match_type, strlen(match_type)) == 0;
}

int dev_type_enum(const char *dev, const char *dev_type)
{
    if (is_dev_type(dev, dev_type, "tun"))
        return DEV_TYPE_TUN;
    if (is_dev_type(dev, dev_type, "tap"))
        return DEV_TYPE_TAP;
    if (is_dev_type(dev, dev_type, "null"))
        return DEV_TYPE_NULL;
    return DEV_TYPE_UNDEF;
}

const char *dev_type_string(const char *dev, const char *dev_type)
{
    switch (dev_type_enum(dev, dev_type)) {
    case DEV_TYPE_TUN:
        return "tun";
    case DEV_TYPE_TAP:
        return "tap";
    case DEV_TYPE_NULL:
        return "null";
    default:
        return "[unknown-dev-type]";
    }
}

const char *guess_tuntap_dev(const char *dev, const char *dev_type, const char *dev_node, struct gc_arena *gc)
{
    (void)dev_type;
    (void)dev_node;
    (void)gc;
    return dev;
}

bool is_tun_p2p(const struct tuntap *tt)
{
    // True when the second ifconfig parameter is a peer address, false when it is a netmask. Tap
    // uses a netmask whatever the topology, tun only with TOPOLOGY_SUBNET. The null and undefined
    // types have no answer and end in the fatal message.
    if (tt->type == DEV_TYPE_TAP)
        return false;
    if (tt->type == DEV_TYPE_TUN)
        return tt->topology != TOPOLOGY_SUBNET;
    msg(LOGF_FATAL, "Error: problem with tun vs. tap setting");
    return false;
}

void clear_tuntap(struct tuntap *tt)
{
    // Releases nothing, so the descriptor, name and vnet state must be given up beforehand. The
    // descriptors are set to -1 because 0 is a valid one.
    memset(tt, 0, sizeof(*tt));
    tt->fd = -1;
    tt->ip_fd = -1;
    tt->ipv6 = false;
}

// --- address checks and texts --------------------------------------------------

static bool looks_like_netmask(in_addr_t a)
{
    return (a & 0xFF000000u) == 0xFF000000u;
}

void ifconfig_sanity_check(bool tun, in_addr_t addr, int topology)
{
    struct gc_arena gc = gc_new();
    const bool looks = looks_like_netmask(addr);
    if (tun) {
        if (looks && (topology == TOPOLOGY_NET30 || topology == TOPOLOGY_P2P))
            msg(LOGF_WARN,
                "WARNING: Since you are using --dev tun with a point-to-point topology, the second argument to "
                "--ifconfig must be an IP address.  You are using something (%s) that looks more like a netmask. %s",
                print_in_addr_t(addr, 0, &gc), IFCONFIG_NOWARN_HINT);
    } else if (!looks) {
        msg(LOGF_WARN,
            "WARNING: Since you are using --dev tap, the second argument to --ifconfig must be a netmask, for "
            "example something like 255.255.255.0. %s",
            IFCONFIG_NOWARN_HINT);
    }
    gc_free(&gc);
}

void check_addr_clash(const char *name, int type, in_addr_t public_addr, in_addr_t local, in_addr_t remote_netmask)
{
    // An address of 0 means that there is nothing to compare.
    if (!public_addr)
        return;
    struct gc_arena gc = gc_new();
    if (type == DEV_TYPE_TUN) {
        const in_addr_t test_netmask = 0xFFFFFF00u;
        const in_addr_t public_net = public_addr & test_netmask;
        const in_addr_t local_net = local & test_netmask;
        const in_addr_t remote_net = remote_netmask & test_netmask;
        if (public_addr == local || public_addr == remote_netmask)
            msg(LOGF_WARN, "WARNING: --%s address [%s] conflicts with --ifconfig address pair [%s, %s]. %s", name,
                print_in_addr_t(public_addr, 0, &gc), print_in_addr_t(local, 0, &gc),
                print_in_addr_t(remote_netmask, 0, &gc), IFCONFIG_NOWARN_HINT);
        if (public_net == local_net || public_net == remote_net)
            msg(LOGF_WARN,
                "WARNING: potential conflict between --%s address [%s] and --ifconfig address pair [%s, %s] -- this "
                "is a warning only that is triggered when local/remote addresses exist within the same /24 subnet "
                "as --ifconfig endpoints. %s",
                name, print_in_addr_t(public_addr, 0, &gc), print_in_addr_t(local, 0, &gc),
                print_in_addr_t(remote_netmask, 0, &gc), IFCONFIG_NOWARN_HINT);
    } else if (type == DEV_TYPE_TAP) {
        // For tap the third address is a real netmask, so one comparison of network parts is
        // enough.
        if ((public_addr & remote_netmask) == (local & remote_netmask))
            msg(LOGF_WARN,
                "WARNING: --%s address [%s] conflicts with --ifconfig subnet [%s, %s] -- local and remote addresses "
                "cannot be inside of the --ifconfig subnet. %s",
                name, print_in_addr_t(public_addr, 0, &gc), print_in_addr_t(local, 0, &gc),
                print_in_addr_t(remote_netmask, 0, &gc), IFCONFIG_NOWARN_HINT);
    }
    gc_free(&gc);
}

void check_subnet_conflict(in_addr_t ip, in_addr_t netmask, const char *prefix)
{
    in_addr_t lan_gw = 0, lan_netmask = 0;
    // Without a known default gateway there is no LAN to compare with, and the check is skipped.
    if (!get_default_gateway(&lan_gw, &lan_netmask))
        return;
    struct gc_arena gc = gc_new();
    const in_addr_t lan_network = lan_gw & lan_netmask;
    const in_addr_t vpn_network = ip & netmask;
    if ((vpn_network & lan_netmask) == lan_network || (lan_network & netmask) == vpn_network)
        msg(LOGF_WARN, "WARNING: potential %s subnet conflict between local LAN [%s/%s] and remote VPN [%s/%s]",
            prefix, print_in_addr_t(lan_network, 0, &gc), print_in_addr_t(lan_netmask, 0, &gc),
            print_in_addr_t(vpn_network, 0, &gc), print_in_addr_t(netmask, 0, &gc));
    gc_free(&gc);
}

void warn_on_use_of_common_subnets()
{
    in_addr_t lan_gw = 0, lan_netmask = 0;
    if (!get_default_gateway(&lan_gw, &lan_netmask))
        return;
    const in_addr_t lan_network = lan_gw & lan_netmask;
    if (lan_network == 0xC0A80000u || lan_network == 0xC0A80100u)
        msg(LOGF_WARN,
            "NOTE: your local LAN uses the extremely common subnet address 192.168.0.x or 192.168.1.x.  Be aware "
            "that this might create routing conflicts if you connect to the VPN server from public locations such "
            "as internet cafes that use the same subnet.");
}

in_addr_t generate_ifconfig_broadcast_addr(in_addr_t local, in_addr_t netmask)
{
    return local | ~netmask;
}

const char *ifconfig_options_string(const struct tuntap *tt, bool remote, bool disable, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(256, gc);
    if (tt->did_ifconfig_setup && !disable) {
        if (tt->type == DEV_TYPE_TAP || (tt->type == DEV_TYPE_TUN && tt->topology == TOPOLOGY_SUBNET)) {
            buf_printf(&out, "%s %s", print_in_addr_t(tt->local & tt->remote_netmask, 0, gc),
                       print_in_addr_t(tt->remote_netmask, 0, gc));
        } else if (tt->type == DEV_TYPE_TUN) {
            const char *l = print_in_addr_t(tt->local, 0, gc);
            const char *r = print_in_addr_t(tt->remote_netmask, 0, gc);
            // Each side names the other's address first, so both ends agree.
            if (remote)
                buf_printf(&out, "%s %s", l, r);
            else
                buf_printf(&out, "%s %s", r, l);
        } else {
            buf_printf(&out, "[undef]");
        }
    }
    return BSTR(&out);
}

const char *tun_stat(const struct tuntap *tt, unsigned int rwflags, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(64, gc);
    if (tt) {
        // The argument selects which directions are shown; the letter is a capital when tun_set
        // last asked for that direction. Waiting for read only, with both selected, gives "TRTw".
        if (rwflags & WAIT_READ) {
            buf_printf(&out, "T%s", (tt->rwflags_debug & WAIT_READ) ? "R" : "r");
        }
        if (rwflags & WAIT_WRITE) {
            buf_printf(&out, "T%s", (tt->rwflags_debug & WAIT_WRITE) ? "W" : "w");
        }
    } else {
        buf_printf(&out, "T?");
    }
    return BSTR(&out);
}

// --- construction --------------------------------------------------------------

struct tuntap *init_tun(const char *dev, const char *dev_type, int topology, const char *ifconfig_local_parm,
                        const char *ifconfig_remote_netmask_parm, in_addr_t local_public, in_addr_t remote_public,
                        bool strict_warn, struct env_set *es)
{
    // Plain malloc: the option layer frees its temporary record with free().
    struct tuntap *tt = (struct tuntap *)malloc(sizeof(struct tuntap));
    check_malloc_return(tt);
    clear_tuntap(tt);
    tt->type = dev_type_enum(dev, dev_type);
    tt->topology = topology;

    if (ifconfig_local_parm && ifconfig_remote_netmask_parm) {
        struct gc_arena gc = gc_new();
        // Decides how the second parameter is read from here on: as a peer address when true, as a
        // netmask when false.
        const bool tun = is_tun_p2p(tt);

        tt->local = getaddr(GETADDR_RESOLVE | GETADDR_HOST_ORDER | GETADDR_FATAL | GETADDR_FATAL_ON_SIGNAL,
                            ifconfig_local_parm, 0, nullptr, nullptr);
        // A netmask must be a dotted quad; a peer address may be a name.
        tt->remote_netmask = getaddr((tun ? GETADDR_RESOLVE : 0) | GETADDR_HOST_ORDER | GETADDR_FATAL
                                         | GETADDR_FATAL_ON_SIGNAL,
                                     ifconfig_remote_netmask_parm, 0, nullptr, nullptr);

        if (strict_warn) {
            ifconfig_sanity_check(tt->type == DEV_TYPE_TUN, tt->remote_netmask, tt->topology);
            check_addr_clash("local", tt->type, local_public, tt->local, tt->remote_netmask);
            check_addr_clash("remote", tt->type, remote_public, tt->local, tt->remote_netmask);
            // With a netmask the whole subnet is checked against the LAN. A point-to-point device
            // is checked with an all-ones mask, so only its single local address counts.
            if (tt->type == DEV_TYPE_TAP || (tt->type == DEV_TYPE_TUN && tt->topology == TOPOLOGY_SUBNET))
                check_subnet_conflict(tt->local, tt->remote_netmask, "TUN/TAP adapter");
            else if (tt->type == DEV_TYPE_TUN)
                check_subnet_conflict(tt->local, 0xFFFFFFFFu, "TUN/TAP adapter");
        }

        if (!tun)
            tt->broadcast = generate_ifconfig_broadcast_addr(tt->local, tt->remote_netmask);

        if (es) {
            setenv_str(es, "ifconfig_local", print_in_addr_t(tt->local, 0, &gc));
            if (tun) {
                setenv_str(es, "ifconfig_remote", print_in_addr_t(tt->remote_netmask, 0, &gc));
            } else {
                setenv_str(es, "ifconfig_netmask", print_in_addr_t(tt->remote_netmask, 0, &gc));
                setenv_str(es, "ifconfig_broadcast", print_in_addr_t(tt->broadcast, 0, &gc));
            }
        }
        // Marks the addresses as valid; do_ifconfig does nothing and ifconfig_options_string
        // prints no addresses while this is unset.
        tt->did_ifconfig_setup = true;
        gc_free(&gc);
    }
    return tt;
}

void init_tun_post(struct tuntap *tt, const struct frame *frame, const struct tuntap_options *options)
{
    (void)frame;
    // The options are copied as a structure, so pointers inside them still refer to the caller's
    // data.
    tt->options = *options;
}

// "tun7" asks for unit 7; a name without a digit ("tun", or an empty one)
// leaves the unit to the kernel, which takes the next free one, so that
// several daemons on one host each get their own device.
static int requested_unit(const char *dev)
{
    if (!dev)
        return -1;
    const char *p = dev;
    while (*p && !(*p >= '0' && *p <= '9'))
        ++p;
    if (!*p)
        return -1;
    long unit = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unit = unit * 10 + (*p - '0');
        // Stopping here also prevents overflow: the value was at most 99999999 before this digit,
        // so it is at most 999999999 now and fits an int.
        if (unit > 99999999) // longer numbers do not fit an interface name
            break;
    }
    return (int)unit;
}

// True for a --dev that only says the kind of device: "tun" or "tap",
// with or without a unit, or none at all.
static bool generic_dev_name(const char *dev)
{
    if (!dev || !*dev)
        return true;
    if (strncmp(dev, "tun", 3) != 0 && strncmp(dev, "tap", 3) != 0)
        return false;
    // What follows the three letters must be digits or nothing: "tun" and "tap12" are generic,
    // while "tunnel" is a device's own name.
    return strspn(dev + 3, "0123456789") == strlen(dev + 3);
}

// The interface name to ask for: a generic --dev gets the device type's
// prefix with its unit ("%d": the kernel's next free one); any other
// --dev is the device's own name, as firewall rules and scripts know it.
static const char *requested_name(const char *dev, int type, char *buf, size_t size)
{
    // The result is either dev itself or buf, so both must stay alive while it is used.
    if (!generic_dev_name(dev))
        return dev;
    // The prefix follows the device type rather than the name: "tun3" opened as a tap device asks
    // for "tap3".
    const char *prefix = type == DEV_TYPE_TAP ? "tap" : "tun";
    const int unit = requested_unit(dev);
    if (unit >= 0)
        snprintf(buf, size, "%s%d", prefix, unit);
    else
        snprintf(buf, size, "%s%%d", prefix);
    return buf;
}

void open_tun(const char *dev, const char *dev_type, const char *dev_node, bool ipv6, struct tuntap *tt)
{
    tt->ipv6 = ipv6;
    // A null device has a name but no descriptor; fd stays at -1, which makes close_tun skip the
    // device steps.
    if (tt->type == DEV_TYPE_NULL) {
        tt->actual_name = strdup("null");
        check_malloc_return(tt->actual_name);
        return;
    }
    if (tt->type != DEV_TYPE_TUN && tt->type != DEV_TYPE_TAP)
        msg(LOGF_FATAL, "I don't recognize device %s as a tun or tap device", dev ? dev : "(null)");
    (void)dev_type;

    const char *node = dev_node ? dev_node : TUN_LINUX_DEFAULT_NODE;
    char buf[32], name[32];
    const char *want = requested_name(dev, tt->type, buf, sizeof(buf));
    // The requested name may still contain "%d", so the name given back in this second buffer is
    // the one to keep.
    tt->fd = tun_linux_open(node, tt->type == DEV_TYPE_TAP, want, name, sizeof(name));
    // Asked of the open descriptor, so the vnet state exists only if the mode is really on. The
    // read and write functions choose their path by this pointer.
    if (tun_vnet_enabled(tt->fd))
        tt->vnet = tun_vnet_new();
    tt->actual_name = strdup(name);
    check_malloc_return(tt->actual_name);
    msg(LOGF_INFO, "TUN/TAP device %s opened", tt->actual_name);
}

void close_tun(struct tuntap *tt)
{
    if (!tt)
        return;
    if (tt->fd >= 0) {
        // Held segments must go out while the descriptor is open, and both calls may need the
        // name, so it is freed only afterwards.
        tun_held_close(tt);
        tun_linux_close(tt->fd, tt->actual_name);
        tt->fd = -1;
    }
    free(tt->actual_name);
    tun_vnet_free(tt->vnet);
    clear_tuntap(tt);
    // The record itself is freed too, so the caller's pointer is no longer valid after this call.
    free(tt);
}

bool tun_read_residual(const struct tuntap *tt) { return tt && tun_vnet_pending(tt->vnet); }

int read_tun(struct tuntap *tt, uint8_t *buf, int len)
{
    // Both paths report errors through a negative result and errno, so nothing may disturb errno
    // before it is tested below.
    const ssize_t n = tt->vnet ? tun_vnet_read(tt->vnet, tt->fd, buf, len) : read(tt->fd, buf, (size_t)len);
    // Hints for the loop: more may wait after a packet; none after EAGAIN.
    tt->hints.read_blocked = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    tt->hints.readable = n > 0;
    return n < 0 ? -1 : (int)n;
}

int write_tun(struct tuntap *tt, uint8_t *buf, int len)
{
    // The vnet and plain paths may count bytes differently, so a result that is not negative is
    // reported as len, the whole packet.
    const ssize_t n = tt->vnet ? tun_vnet_write(tt->fd, buf, len) : write(tt->fd, buf, (size_t)len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        tt->hints.write_blocked = true;  // the loop waits for writability next time
    return n < 0 ? -1 : len;
}

bool tuntap_stop_error(int err) { return tun_linux_gone(err); }

bool tun_segments_held(const struct tuntap *tt) { return tt && tun_vnet_held(tt->vnet); }

int flush_tun(struct tuntap *tt)
{
    // Having nothing held counts as success, so callers need not ask first. A negative result
    // leaves the reason in errno, which the callers inspect.
    if (!tun_segments_held(tt))
        return 0;
    const int n = tun_vnet_flush(tt->vnet, tt->fd);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        tt->hints.write_blocked = true;
    return n;
}

void tun_held_close(struct tuntap *tt)
{
    if (!tun_segments_held(tt))
        return;
    // Taken before the flush, so that the warning can still tell how much was waiting.
    const int bytes = tt->vnet->held_len;
    if (flush_tun(tt) >= 0)
        return;
    // A device that is gone lost them with everything else, as its stop said.
    if (!tuntap_stop_error(errno))
        msg(LOGF_WARN | LOGF_ERRNO, "TUN/TAP: %d bytes of held segments for %s dropped at close", bytes,
            tt->actual_name);
    // There is no later attempt at close, so what could not be written is discarded even if the
    // device was merely full.
    tun_vnet_drop_held(tt->vnet);
}

int write_tun_or_hold(struct tuntap *tt, uint8_t *buf, int len)
{
    if (!tt->vnet)
        return write_tun(tt, buf, len);
    // A return of len here means accepted, not written. The packet reaches the device with a later
    // flush, and a write error then shows up there, not in this call.
    if (tun_vnet_hold(tt->vnet, buf, len))
        return len;
    // It cannot join: the held segments go first, and it may start anew.
    if (tun_segments_held(tt) && flush_tun(tt) < 0) {
        // A full device keeps them, and this packet waits behind them; a
        // device that is gone takes nothing more, and the caller reports it.
        if (errno == EAGAIN || errno == EWOULDBLOCK || tuntap_stop_error(errno))
            return -1;
        // Otherwise they are lost, a failed write of their own: reported
        // here, where its error is known, while this packet still goes.
        check_status(-1, "write to TUN/TAP", nullptr, tt);
    }
    // A second try, now that the flush has been made: the packet may begin a new group. If it is
    // refused again, it is written directly.
    if (tun_vnet_hold(tt->vnet, buf, len))
        return len;
    return write_tun(tt, buf, len);
}

unsigned int tun_set(struct tuntap *tt, struct event_set *es, unsigned int rwflags, void *arg,
                     unsigned int *persistent)
{
    if (tuntap_defined(tt)) {
        // The caller's copy of the last flags saves an event_ctl call when nothing has changed:
        // asking twice for WAIT_READ registers once. Without such a copy the registration is made
        // each time.
        if (!persistent || *persistent != rwflags) {
            event_ctl(es, tun_event_handle(tt), rwflags, arg);
            if (persistent)
                *persistent = rwflags;
        }
        // Kept for tun_stat, which shows it as capital or small letters.
        tt->rwflags_debug = rwflags;
    }
    return rwflags;
}

void tun_adjust_frame_parameters(struct frame *frame, int size)
{
    frame_add_to_extra_tun(frame, size);
}

// --- interface configuration ---------------------------------------------------

static bool run_ifconfig_command(const struct argv *a, const struct env_set *es, const char *error_message)
{
    argv_msg(LOGF_INFO, a);
    return route_system()->execve_check(a, es, 0, error_message);
}

// A failed command: clear the interface, close the device, end the process.
[[noreturn]] static void linux_error_close(struct tuntap *tt, const struct env_set *es, const char *actual)
{
    // The flush is a best effort; its result is ignored because the process ends anyway. It has to
    // come before close_tun, which frees the record and the name that actual may point to.
    struct argv argv = argv_new();
    iproute_addr_flush(&argv, actual);
    run_ifconfig_command(&argv, es, "Linux ifconfig unplumb failed");
    argv_reset(&argv);
    close_tun(tt);
    msg(LOGF_FATAL, "Linux ifconfig failed");
    corvane_exit(1); // not reached: the fatal message exits
}

void do_ifconfig(struct tuntap *tt, const char *actual, int tun_mtu, const struct env_set *es)
{
    if (!tt->did_ifconfig_setup)
        return;
    struct gc_arena gc = gc_new();
    const bool tun = is_tun_p2p(tt);
    const char *ifconfig_local = print_in_addr_t(tt->local, 0, &gc);
    const char *ifconfig_remote_netmask = print_in_addr_t(tt->remote_netmask, 0, &gc);
    const char *ifconfig_broadcast = tun ? nullptr : print_in_addr_t(tt->broadcast, 0, &gc);

    if (management)
        management_set_state(management, MGMT_STATE_ASSIGN_IP, nullptr, tt->local, 0);

    struct argv argv = argv_new();
    // Phase 1 brings the link up with its MTU, phase 2 gives it its addresses.
    iproute_link_up(&argv, actual, tun_mtu);
    if (!run_ifconfig_command(&argv, es, "Linux ifconfig phase-1 failed")) {
        // Released by hand, because linux_error_close does not return.
        argv_reset(&argv);
        gc_free(&gc);
        linux_error_close(tt, es, actual);
    }

    bool ok;
    if (tun) {
        iproute_addr_add_peer(&argv, actual, ifconfig_local, ifconfig_remote_netmask);
        ok = run_ifconfig_command(&argv, es, "Linux ifconfig phase-2 failed");
    } else {
        const int netbits = netmask_prefix_length(tt->remote_netmask);
        if (netbits < 0) {
            msg(LOGF_WARN, "Linux ifconfig phase-2 failed: netmask %s is not a prefix mask",
                ifconfig_remote_netmask);
            ok = false;
        } else {
            iproute_addr_add_prefix(&argv, actual, ifconfig_local, netbits, ifconfig_broadcast,
                                    tt->topology == TOPOLOGY_SUBNET);
            ok = run_ifconfig_command(&argv, es, "Linux ifconfig phase-2 failed");
        }
    }
    argv_reset(&argv);
    if (!ok) {
        gc_free(&gc);
        linux_error_close(tt, es, actual);
    }

    if (!tun && tt->topology == TOPOLOGY_SUBNET) {
        struct route r;
        memset(&r, 0, sizeof(r));
        r.defined = true;
        r.network = tt->local & tt->remote_netmask;
        r.netmask = tt->remote_netmask;
        r.gateway = tt->local;
        r.metric_defined = true;
        r.metric = 0;
        add_route(&r, tt, 0, es);
    }
    tt->did_ifconfig = true;
    gc_free(&gc);
}
