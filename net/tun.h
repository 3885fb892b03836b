// The virtual network device: device types, the tuntap record built from
// --dev and --ifconfig, opening, one-packet reads and writes, interface
// configuration, and the address checks and options text over its addresses.
#pragma once

#include "core/buffer.h"
#include "core/event.h"
#include "net/lladdr.h" // set_lladdr, one step of the device set-up

#include <netinet/in.h>

struct env_set;
struct event_set;
struct frame;
struct tun_vnet;

// Device types, from --dev and --dev-type.
inline constexpr int DEV_TYPE_UNDEF = 0;
inline constexpr int DEV_TYPE_NULL = 1;
inline constexpr int DEV_TYPE_TUN = 2;
inline constexpr int DEV_TYPE_TAP = 3;

// --topology values handed to init_tun.
inline constexpr int TOPOLOGY_NET30 = 1;
inline constexpr int TOPOLOGY_P2P = 2;
inline constexpr int TOPOLOGY_SUBNET = 3;

// Platform device options; this platform carries none.
struct tuntap_options {
    int dummy;
};

struct tuntap {
    int type;                // DEV_TYPE_*
    int topology;            // TOPOLOGY_*
    bool did_ifconfig_setup; // both --ifconfig parameters parsed
    bool did_ifconfig;       // do_ifconfig ran to its end
    bool ipv6;               // --tun-ipv6
    struct tuntap_options options;
    char *actual_name;       // interface name as the kernel gave it (heap), or "null"
    int txqueuelen;          // never set on this platform
    in_addr_t local;         // host order
    in_addr_t remote_netmask; // peer address (point-to-point tun) or netmask
    in_addr_t broadcast;     // only when not point-to-point
    int fd;                  // packet descriptor, -1 when closed
    int ip_fd;               // unused on this platform, always -1
    unsigned int rwflags_debug; // interest last registered by tun_set
    int post_open_mtu;       // always 0 here
    // What the event loop knows of the device between its waits.
    struct io_hints hints;
    int held_passes;         // passes the held segments have waited (engine/forward)
    bool stopped;            // found gone (deleted under the daemon) and said so (engine/forward)
    // Offload header mode (net/linux/tun_vnet.h): a read may hold further
    // packets cut from one super-segment; NULL on a plain device.
    struct tun_vnet *vnet;
};

// Device types.
bool is_dev_type(const char *dev, const char *dev_type, const char *match_type);
int dev_type_enum(const char *dev, const char *dev_type);
const char *dev_type_string(const char *dev, const char *dev_type);
const char *guess_tuntap_dev(const char *dev, const char *dev_type, const char *dev_node, struct gc_arena *gc);

// False for tap and subnet-topology tun; fatal for any other type.
bool is_tun_p2p(const struct tuntap *tt);
void clear_tuntap(struct tuntap *tt);

// Life cycle: init_tun, init_tun_post, open_tun, set_lladdr, do_ifconfig, ..., close_tun.
struct tuntap *init_tun(const char *dev, const char *dev_type, int topology, const char *ifconfig_local_parm,
                        const char *ifconfig_remote_netmask_parm, in_addr_t local_public, in_addr_t remote_public,
                        bool strict_warn, struct env_set *es);
void init_tun_post(struct tuntap *tt, const struct frame *frame, const struct tuntap_options *options);
void open_tun(const char *dev, const char *dev_type, const char *dev_node, bool ipv6, struct tuntap *tt);
void close_tun(struct tuntap *tt);
void do_ifconfig(struct tuntap *tt, const char *actual, int tun_mtu, const struct env_set *es);

// One packet per call; -1 on error.
int read_tun(struct tuntap *tt, uint8_t *buf, int len);
int write_tun(struct tuntap *tt, uint8_t *buf, int len);

unsigned int tun_set(struct tuntap *tt, struct event_set *es, unsigned int rwflags, void *arg,
                     unsigned int *persistent);

// True when packets of an earlier read still wait to be handed out: the next
// read_tun returns one without touching the device.
bool tun_read_residual(const struct tuntap *tt);

// As write_tun, but on an offloading device a TCP segment may be held, to go
// out in one write with the next segments of its flow (len is then returned
// as if written); what is held goes out before anything that cannot join it.
// The result is this packet's: -1 (EAGAIN) when the device is too full for
// the held segments, which stay held; a write of them that fails otherwise
// is reported here as the failed device write it is, and this packet is
// still written or held.
int write_tun_or_hold(struct tuntap *tt, uint8_t *buf, int len);
// True while segments are held; flush_tun writes them (bytes, 0 when none
// were held, -1 on failure; with EAGAIN they stay held).
bool tun_segments_held(const struct tuntap *tt);
int flush_tun(struct tuntap *tt);
// At the end of an instance: the held segments are written, or dropped with
// a warning when the device takes none of them, so that none waits for the
// next instance on a device kept open (--persist-tun).
void tun_held_close(struct tuntap *tt);

// Small platform hooks.
inline bool tuntap_defined(const struct tuntap *tt) { return tt && tt->fd >= 0; }
inline int tun_event_handle(const struct tuntap *tt) { return tt->fd; }
void tun_adjust_frame_parameters(struct frame *frame, int size);
inline int ifconfig_order() { return 1; } // configured after the device is open
// Whether a device read or write result (errno as the call left it) means
// the device is gone, deleted under the daemon; the error is looked at only
// when the call failed.
bool tuntap_stop_error(int err);
inline bool tuntap_stop(int status) { return status < 0 && tuntap_stop_error(errno); }
inline void tun_standby_init(struct tuntap *tt) { (void)tt; }
inline bool tun_standby(struct tuntap *tt) { (void)tt; return true; }

// Address checks and texts over the --ifconfig values (host order).
void ifconfig_sanity_check(bool tun, in_addr_t addr, int topology);
void check_addr_clash(const char *name, int type, in_addr_t public_addr, in_addr_t local, in_addr_t remote_netmask);
void check_subnet_conflict(in_addr_t ip, in_addr_t netmask, const char *prefix);
void warn_on_use_of_common_subnets();
in_addr_t generate_ifconfig_broadcast_addr(in_addr_t local, in_addr_t netmask);
const char *ifconfig_options_string(const struct tuntap *tt, bool remote, bool disable, struct gc_arena *gc);
const char *tun_stat(const struct tuntap *tt, unsigned int rwflags, struct gc_arena *gc);
