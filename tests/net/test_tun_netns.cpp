// The tun/tap device and the routes against the real kernel, as root, inside
// a network namespace that each test creates and removes. Results are read
// back with iproute2's JSON output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <string>

#include "core/event.h"
#include "core/misc.h"
#include "net/linux/route_linux.h"
#include "net/linux/tun_linux.h"
#include "net/lladdr.h"
#include "net/route.h"
#include "net/tun.h"

#include "child_run.h"
#include "ip_json.h"
#include "tun_route_double.h"

using namespace tun_test;

namespace {

// Gives the standard output of a shell command. The exit status is dropped and a failed popen
// gives an empty string, so callers have to judge by the text they get.
std::string run_out(const std::string &cmd)
{
    std::string out;
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    pclose(fp);
    return out;
}

// Runs a command for its effect or its verdict, with its output thrown away. True means it ran and
// exited with status 0.
bool run_ok(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// "dst gateway metric dev" per IPv4 route of the main table.
std::string routes()
{
    std::string out;
    for (const Json &r : parse_json(run_out("ip -j -4 route show table main")).arr)
        out += r.text("dst") + " " + r.text("gateway") + " " + r.text("metric", "0") + " " + r.text("dev") + "\n";
    return out;
}

// "local/prefixlen peer broadcast" per IPv4 address of dev.
std::string addrs(const std::string &dev)
{
    std::string out;
    for (const Json &l : parse_json(run_out("ip -j -4 addr show dev " + dev + " 2>/dev/null")).arr) {
        const Json *info = l.get("addr_info");
        if (!info)
            continue;
        for (const Json &a : info->arr)
            out += a.text("local") + "/" + a.text("prefixlen") + " " + a.text("address") + " " + a.text("broadcast")
                   + "\n";
    }
    return out;
}

// "mtu up|down lladdr" of dev, empty when there is no such device.
std::string link_of(const std::string &dev)
{
    std::string out;
    for (const Json &l : parse_json(run_out("ip -j link show dev " + dev + " 2>/dev/null")).arr) {
        // The UP flag is the administrative state that "ip link set up" changes. It does not tell
        // whether the link has a carrier.
        const Json *flags = l.get("flags");
        out += l.text("mtu") + " " + (flags && flags->contains_str("UP") ? "up" : "down") + " " + l.text("address")
               + "\n";
    }
    return out;
}

// Newlines on both sides force a match of the complete line, so a route on tun0 is not found in
// one on tun01. The text must end its last line with a newline for that line to match.
bool has_line(const std::string &text, const std::string &line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The '=' test matters for numbered names: "route_metric_1" must not match "route_metric_10=...".
// The result points into the entry and is null when the variable is not set.
const char *env_get(const struct env_set *es, const char *name)
{
    const size_t n = strlen(name);
    for (const struct env_item *e = es->list; e; e = e->next)
        if (!strncmp(e->string, name, n) && e->string[n] == '=')
            return e->string + n + 1;
    return nullptr;
}

// Together with the process id this gives every namespace its own name, even when several tests
// run in one process or several test processes run at once.
int counter = 0;

// Puts the test's thread into a fresh network namespace. Commands and children started from the
// test inherit it, so the ip tool sees the same devices and routes as the code under test.
// TearDown also runs after a skip or a failed SetUp, so each of its steps checks how far SetUp
// got.
struct TunNetns : ::testing::Test {
    std::string ns;
    int orig_ns = -1;
    bool entered = false;
    struct gc_arena gc = gc_new();
    struct env_set *es = nullptr;

    void SetUp() override
    {
        // The check comes before anything is created, so a skipped test leaves ns empty and
        // entered false, and TearDown has just the arena to free.
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs root and /dev/net/tun";
        ns = "corvane-tun-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        ASSERT_TRUE(run_ok("ip netns add " + ns)) << ns;
        // This handle must be opened before setns. Afterwards the same path would name the new
        // namespace, and there would be no way back.
        orig_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(orig_ns, 0);
        ASSERT_GE(target, 0);
        entered = setns(target, CLONE_NEWNET) == 0;
        // The descriptor is closed before the result is asserted, so a failed setns does not leak
        // it.
        close(target);
        ASSERT_TRUE(entered);
        // The loopback device of a new namespace starts out down.
        run_ok("ip link set lo up");
        es = env_set_create(&gc);
        // This is a global that some tests lower, so every test starts by setting it again. At
        // SCRIPT_SEC_NONE the ip commands are refused.
        script_security = SCRIPT_SEC_BUILTIN;
    }
    void TearDown() override
    {
        // The thread leaves the namespace before its name is deleted. The kernel keeps a namespace
        // alive as long as something is still in it.
        if (entered)
            setns(orig_ns, CLONE_NEWNET);
        if (orig_ns >= 0)
            close(orig_ns);
        if (!ns.empty())
            run_ok("ip netns del " + ns);
        gc_free(&gc);
    }

    // A point-to-point tun device 10.8.0.1 -> 10.8.0.2, configured.
    struct tuntap *p2p_tun(const char *dev = "tun", int mtu = 1500)
    {
        // The three steps depend on each other: init_tun parses and exports the addresses,
        // open_tun finds the real name ("tun" becomes "tun0"), and do_ifconfig needs that name.
        // The caller closes the record with close_tun.
        struct tuntap *tt = init_tun(dev, nullptr, TOPOLOGY_NET30, "10.8.0.1", "10.8.0.2", 0, 0, true, es);
        open_tun(dev, nullptr, nullptr, false, tt);
        do_ifconfig(tt, tt->actual_name, mtu, es);
        return tt;
    }
};

// The Internet checksum: the one's complement of the sum of big-endian 16-bit words. The checksum
// bytes must be 0 when it is called. A trailing odd byte would be left out, which is no matter for
// a 20-byte header.
uint16_t ip_checksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    // One fold can carry again, hence the loop: 0x1FFFF folds to 0x10000 and then to 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

} // namespace

TEST_F(TunNetns, PointToPointTunWithMtuCarriesOnePacketPerCall)
{
    // The MTU differs from the usual 1500, so the link check below proves that do_ifconfig set it.
    struct tuntap *tt = p2p_tun("tun", 1400);
    ASSERT_STREQ(tt->actual_name, "tun0");
    EXPECT_TRUE(tuntap_defined(tt));
    EXPECT_TRUE(tt->did_ifconfig);
    // The local address is a /32 with the peer beside it and no broadcast, and a tun device has no
    // link-layer address, so both missing fields read "-".
    EXPECT_EQ(addrs("tun0"), "10.8.0.1/32 10.8.0.2 -\n");
    EXPECT_EQ(link_of("tun0"), "1400 up -\n");
    EXPECT_STREQ(env_get(es, "ifconfig_local"), "10.8.0.1");
    EXPECT_STREQ(env_get(es, "ifconfig_remote"), "10.8.0.2");

    // A datagram sent to the peer comes out of the device as one bare IPv4 packet.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    to.sin_addr.s_addr = htonl(ip("10.8.0.2"));
    // The route to the peer leads into tun0, so the kernel queues this datagram on the descriptor
    // that read_tun reads from.
    ASSERT_EQ(sendto(s, "hello", 5, 0, (struct sockaddr *)&to, sizeof(to)), 5);
    uint8_t buf[2000];
    int n = -1;
    // Waits at most 50 times 100 ms, about five seconds. A read that finds nothing leaves n
    // negative, and so does a packet of another kind, so the loop goes on until the datagram
    // arrives.
    for (int tries = 0; tries < 50 && n < 0; ++tries) {
        struct pollfd pfd = {tt->fd, POLLIN, 0};
        poll(&pfd, 1, 100);
        n = read_tun(tt, buf, sizeof(buf));
        // Router solicitations or other traffic may come first; keep the UDP packet.
        if (n > 0 && !(buf[0] == 0x45 && buf[9] == 17))
            n = -1;
    }
    // 20 bytes of IPv4 header, 8 of UDP header and 5 of payload make 33. A larger count would mean
    // that something was put in front of the packet.
    ASSERT_EQ(n, 20 + 8 + 5);
    // The destination address is at offset 16 of the IPv4 header, and the payload starts at 20 + 8
    // = 28.
    EXPECT_EQ(memcmp(buf + 16, "\x0a\x08\x00\x02", 4), 0);
    EXPECT_EQ(memcmp(buf + 28, "hello", 5), 0);
    close(s);

    // A packet written to the device arrives at a local socket.
    const int r = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in me = {};
    me.sin_family = AF_INET;
    me.sin_port = htons(7777);
    me.sin_addr.s_addr = htonl(ip("10.8.0.1"));
    // The socket must be bound before the packet is written, or the kernel would have nobody to
    // deliver it to.
    ASSERT_EQ(bind(r, (struct sockaddr *)&me, sizeof(me)), 0);
    uint8_t pkt[20 + 8 + 4] = {0x45, 0, 0, sizeof(pkt), 0, 1, 0, 0, 64, 17, 0, 0, 10, 8, 0, 2, 10, 8, 0, 1,
                               0x04, 0xd2, 0x1e, 0x61, 0, 12, 0, 0, 'p', 'i', 'n', 'g'};
    // The header words add up to 0x9945, and the complement 0x66BA goes into bytes 10 and 11, high
    // byte first.
    const uint16_t ck = ip_checksum(pkt, 20);
    pkt[10] = (uint8_t)(ck >> 8);
    pkt[11] = (uint8_t)ck;
    EXPECT_EQ(write_tun(tt, pkt, sizeof(pkt)), (int)sizeof(pkt));
    struct pollfd rp = {r, POLLIN, 0};
    ASSERT_EQ(poll(&rp, 1, 2000), 1);
    // The zero fill terminates the four received bytes, so they can be compared as a string.
    char got[16] = {};
    EXPECT_EQ(recv(r, got, sizeof(got), 0), 4);
    EXPECT_STREQ(got, "ping");
    close(r);

    close_tun(tt);
    // The device lives as long as its descriptor, so closing the record removes it.
    EXPECT_EQ(link_of("tun0"), "");
}

// In subnet topology the subnet is on the device's link, so routes through
// another address of it (the server's, as pushed) go in.
TEST_F(TunNetns, SubnetTopologyGetsItsRoute)
{
    // Subnet topology treats both device types alike, so the same expectations hold with just the
    // name changed.
    for (const char *dev : {"tun", "tap"}) {
        struct tuntap *tt = init_tun(dev, nullptr, TOPOLOGY_SUBNET, "10.8.0.5", "255.255.255.0", 0, 0, true, es);
        open_tun(dev, nullptr, nullptr, false, tt);
        const std::string name = tt->actual_name;
        do_ifconfig(tt, tt->actual_name, 1500, es);
        EXPECT_EQ(addrs(name), "10.8.0.5/24 - 10.8.0.255\n");
        // The whole table is compared: there is one route for the subnet, not one from the kernel
        // and another from do_ifconfig.
        EXPECT_EQ(routes(), "10.8.0.0/24 - 0 " + name + "\n");
        EXPECT_STREQ(env_get(es, "ifconfig_broadcast"), "10.8.0.255");

        struct route_option_list *opt = new_route_option_list(4, &gc);
        add_route_to_option_list(opt, "10.217.0.0", "255.255.255.0", nullptr, nullptr);
        struct route_list *rl = new_route_list(4, &gc);
        ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.1", 0, 0, es));
        LogCapture log;
        add_routes(rl, tt, 0, es);
        EXPECT_EQ(log.count_containing("failed"), 0) << dev;
        EXPECT_TRUE(has_line(routes(), "10.217.0.0/24 10.8.0.1 0 " + name)) << routes();
        delete_routes(rl, tt, 0, es);
        // The capture is still the one opened before add_routes, so this count covers both adding
        // and deleting.
        EXPECT_EQ(log.count_containing("failed"), 0) << dev;

        close_tun(tt);
        EXPECT_EQ(link_of(name), "");
        // The subnet route goes away with its device, so the table is empty for the next round.
        EXPECT_EQ(routes(), "");
    }
}

TEST_F(TunNetns, TapWithNetmaskBroadcastAndLinkLayerAddress)
{
    struct tuntap *tt = init_tun("tap", nullptr, TOPOLOGY_NET30, "10.3.0.1", "255.255.255.0", 0, 0, true, es);
    open_tun("tap", nullptr, nullptr, false, tt);
    ASSERT_STREQ(tt->actual_name, "tap0");
    {
        LogCapture log;
        // The address is set while the device is still down, and the check after do_ifconfig shows
        // that configuring the device leaves it in place.
        EXPECT_EQ(set_lladdr(tt->actual_name, "02:11:22:33:44:55", es), 1);
        EXPECT_TRUE(log.has("TUN/TAP link layer address set to 02:11:22:33:44:55"));
    }
    do_ifconfig(tt, tt->actual_name, 1500, es);
    EXPECT_EQ(addrs("tap0"), "10.3.0.1/24 - 10.3.0.255\n");
    EXPECT_EQ(link_of("tap0"), "1500 up 02:11:22:33:44:55\n");
    // No command adds this route in NET30. The kernel makes it from the address and its /24.
    EXPECT_TRUE(has_line(routes(), "10.3.0.0/24 - 0 tap0")) << routes();
    close_tun(tt);
    EXPECT_EQ(link_of("tap0"), "");
}

// What the kernel answers for a device deleted under its descriptor, tun and
// tap alike: every read and write fails and says the device stopped, and a
// wait that asked for writability alone returns at once with the device
// readable (its error is told by the read). A device that is only down has
// not stopped: its writes fail, its reads find nothing or what was queued.
TEST_F(TunNetns, DeletedDeviceReportsItselfStoppedAndADownOneDoesNot)
{
    for (const char *dev : {"tun", "tap"}) {
        SCOPED_TRACE(dev);
        // The second --ifconfig parameter has to suit the type: a netmask for tap, a peer address
        // for tun.
        const bool tap = !strcmp(dev, "tap");
        struct tuntap *tt =
            init_tun(dev, nullptr, TOPOLOGY_NET30, "10.8.0.1", tap ? "255.255.255.0" : "10.8.0.2", 0, 0, true, es);
        open_tun(dev, nullptr, nullptr, false, tt);
        do_ifconfig(tt, tt->actual_name, 1500, es);
        const std::string name = tt->actual_name;
        // Any 60 bytes: what a device that has stopped or is down answers
        // does not depend on the packet.
        uint8_t pkt[60] = {0x45, 0, 0, 60};
        uint8_t buf[2000];

        // A running device is not stopped, whether the read finds nothing or some packet the
        // kernel has queued.
        EXPECT_FALSE(tuntap_stop(read_tun(tt, buf, sizeof(buf))));
        ASSERT_TRUE(run_ok("ip link set dev " + name + " down"));
        const int down_write = write_tun(tt, pkt, sizeof(pkt));
        EXPECT_EQ(down_write, -1);
        // A write to a device that is down returns -1, the same value as a write to a deleted one
        // below. The return value alone cannot tell the two apart, so ask tuntap_stop before
        // making the next device call.
        EXPECT_FALSE(tuntap_stop(down_write));
        EXPECT_FALSE(tuntap_stop(read_tun(tt, buf, sizeof(buf))));

        ASSERT_TRUE(run_ok("ip link del dev " + name));
        int n_events = 4;
        // Both ways of making an event set must report the deleted device alike, so the same wait
        // runs on each.
        for (struct event_set *set : {event_set_init(&n_events, 0), po_init(&n_events, WAITSET_FAST)}) {
            ASSERT_NE(set, nullptr);
            int cookie = 0;
            // The null last argument keeps tun_set from remembering the flags, so the second set
            // gets its registration too.
            tun_set(tt, set, WAIT_WRITE, &cookie, nullptr);
            struct event_set_return ret[2];
            // The five seconds are just an upper limit. A wait that ran out would not return the
            // one event expected here.
            const struct timeval tv = {5, 0};
            EXPECT_EQ(event_wait(set, &tv, ret, 2), 1);
            // The event carries the address of cookie, which ties it to this registration. It says
            // readable although only writability was asked for.
            EXPECT_EQ(ret[0].arg, &cookie);
            EXPECT_EQ(ret[0].rwflags, WAIT_READ);
            event_free(set);
        }
        const int gone_read = read_tun(tt, buf, sizeof(buf));
        EXPECT_EQ(gone_read, -1);
        EXPECT_TRUE(tuntap_stop(gone_read));
        const int gone_write = write_tun(tt, pkt, sizeof(pkt));
        EXPECT_EQ(gone_write, -1);
        EXPECT_TRUE(tuntap_stop(gone_write));

        // The capture starts after the reads and writes, so what it holds comes from close_tun.
        // Closing a device that is already gone must log nothing.
        LogCapture log;
        close_tun(tt);
        // The streamed text is evaluated only when the expectation fails, so front() is not called
        // on an empty list.
        EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    }
}

TEST_F(TunNetns, UnitFromTheDevNameAndUnitInUse)
{
    // A unit number in the name asks for exactly that device. There are no --ifconfig parameters,
    // as this test is about opening alone.
    struct tuntap *tt = init_tun("tun7", nullptr, TOPOLOGY_NET30, nullptr, nullptr, 0, 0, true, es);
    {
        LogCapture log;
        open_tun("tun7", nullptr, TUN_LINUX_DEFAULT_NODE, false, tt);
        EXPECT_TRUE(log.has("TUN/TAP device tun7 opened"));
    }
    EXPECT_STREQ(tt->actual_name, "tun7");
    // Opening does not bring the device up. It stays down with the default MTU until do_ifconfig
    // runs.
    EXPECT_EQ(link_of("tun7"), "1500 down -\n");

    // The child shares the namespace while this process still holds tun7 open, so its request for
    // the same name is refused and the fatal error ends the child, not the test.
    const ChildResult busy = run_in_child([] {
        struct tuntap *t = init_tun("tun7", nullptr, TOPOLOGY_NET30, nullptr, nullptr, 0, 0, false, nullptr);
        open_tun("tun7", nullptr, nullptr, false, t);
    });
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_TRUE(busy.contains("Can't assign new interface: Device or resource busy (errno=16)\n")) << busy.output;

    // The third argument of open_tun is the path of the device node. A path that does not exist
    // must be fatal, with the system's error in the message.
    const ChildResult node = run_in_child([] {
        struct tuntap *t = init_tun("tun", nullptr, TOPOLOGY_NET30, nullptr, nullptr, 0, 0, false, nullptr);
        open_tun("tun", nullptr, "/nonexistent/tun", false, t);
    });
    EXPECT_EQ(node.exit_code, 1);
    EXPECT_TRUE(node.contains("Can't open /nonexistent/tun: No such file or directory (errno=2)\n")) << node.output;

    close_tun(tt);
    EXPECT_EQ(link_of("tun7"), "");
}

// A --dev that is not "tun" or "tap" with a unit names the device itself.
TEST_F(TunNetns, DevNameOtherThanTheTypeIsTheDeviceName)
{
    // A bare type word gets a free unit, so "tap" with type tun opens tun0. A type word followed
    // by a number keeps the number but takes the word from the device type, so "tun3" with type
    // tap opens tap3. Other names, such as "tunnel" or "lan5", are used as they stand.
    struct Case {
        const char *dev, *dev_type, *name;
        bool tap;
    } cases[] = {
        {"vpna", "tun", "vpna", false}, {"lan5", "tap", "lan5", true},  {"tunnel", nullptr, "tunnel", false},
        {"tapx", nullptr, "tapx", true}, {"tun3", "tap", "tap3", true}, {"tap", "tun", "tun0", false},
    };
    for (const auto &c : cases) {
        struct tuntap *tt = init_tun(c.dev, c.dev_type, TOPOLOGY_NET30, nullptr, nullptr, 0, 0, false, nullptr);
        open_tun(c.dev, c.dev_type, nullptr, false, tt);
        EXPECT_STREQ(tt->actual_name, c.name) << c.dev;
        const std::string link = link_of(c.name);
        // An empty text has no " -" in it and would pass for a tap device below, so a missing
        // device has to stop the test here.
        ASSERT_FALSE(link.empty()) << c.dev;
        // Only a tap device has a link-layer address.
        EXPECT_EQ(link.find(" -\n") == std::string::npos, c.tap) << c.dev << ": " << link;
        close_tun(tt);
        EXPECT_EQ(link_of(c.name), "") << c.dev;
    }

    // This name has 16 characters. Linux keeps interface names in 16 bytes including the
    // terminator, so 15 is the most that fits.
    const ChildResult long_name = run_in_child([] {
        struct tuntap *t = init_tun("vpn-of-the-north", "tun", TOPOLOGY_NET30, nullptr, nullptr, 0, 0, false, nullptr);
        open_tun("vpn-of-the-north", "tun", nullptr, false, t);
    });
    EXPECT_EQ(long_name.exit_code, 1);
    EXPECT_TRUE(long_name.contains("Can't assign new interface: the name vpn-of-the-north is longer than 15 "
                                   "characters\n"))
        << long_name.output;
}

TEST_F(TunNetns, RouteListWithMetricsDeletedInReverseOrder)
{
    struct tuntap *tt = p2p_tun();
    struct route_option_list *opt = new_route_option_list(10, &gc);
    add_route_to_option_list(opt, "10.20.0.0", "255.255.0.0", nullptr, "7");
    add_route_to_option_list(opt, "10.30.0.0", "255.255.255.0", "10.8.0.2", nullptr);
    struct route_list *rl = new_route_list(10, &gc);
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.2", 5, 0, es));
    // Needs the resolved list, so it follows init_route_list. The variables are numbered from 1 in
    // the order in which the routes were given.
    setenv_routes(es, rl);
    add_routes(rl, tt, 0, es);

    const std::string r = routes();
    EXPECT_TRUE(has_line(r, "10.20.0.0/16 10.8.0.2 7 tun0")) << r;
    EXPECT_TRUE(has_line(r, "10.30.0.0/24 10.8.0.2 5 tun0")) << r;
    EXPECT_STREQ(env_get(es, "route_vpn_gateway"), "10.8.0.2");
    EXPECT_STREQ(env_get(es, "route_network_1"), "10.20.0.0");
    EXPECT_STREQ(env_get(es, "route_netmask_1"), "255.255.0.0");
    EXPECT_STREQ(env_get(es, "route_gateway_1"), "10.8.0.2");
    EXPECT_STREQ(env_get(es, "route_metric_1"), "7");
    EXPECT_STREQ(env_get(es, "route_network_2"), "10.30.0.0");
    EXPECT_STREQ(env_get(es, "route_metric_2"), "5");
    // A variable that cannot be filled is left unset rather than set to an empty text.
    EXPECT_EQ(env_get(es, "route_net_gateway"), nullptr); // the namespace has no default route

    LogCapture log(3);
    delete_routes(rl, tt, 0, es);
    ASSERT_EQ(log.count_containing("/sbin/ip route del"), 2);
    EXPECT_TRUE(log.has("/sbin/ip route del 10.30.0.0/24 via 10.8.0.2"));
    size_t first = 0, second = 0;
    for (size_t i = 0; i < log.lines.size(); ++i) {
        if (log.lines[i] == "/sbin/ip route del 10.30.0.0/24 via 10.8.0.2")
            first = i;
        if (log.lines[i] == "/sbin/ip route del 10.20.0.0/16 via 10.8.0.2")
            second = i;
    }
    EXPECT_LT(first, second);
    EXPECT_EQ(log.count_containing("failed"), 0);
    EXPECT_FALSE(has_line(routes(), "10.20.0.0/16 10.8.0.2 7 tun0"));
    EXPECT_FALSE(has_line(routes(), "10.30.0.0/24 10.8.0.2 5 tun0"));

    close_tun(tt);
    // Closing the device also removes the kernel's route to the peer, so nothing is left.
    EXPECT_EQ(routes(), "");
    EXPECT_EQ(link_of("tun0"), "");
}

TEST_F(TunNetns, NameWithSeveralAddressesAndTheNoOpRoute)
{
    struct tuntap *tt = p2p_tun();
    // Real commands and routing table, resolver from the double.
    SystemDouble fake;
    fake.names["multi.example"] = {ip("203.0.113.1"), ip("203.0.113.2"), ip("203.0.113.3")};
    // Starts from a copy of the host's operations and replaces the resolver alone, so commands
    // still run and the routing table is still the kernel's.
    struct route_system_ops ops = *route_system_host();
    ops.getaddr_multi = SystemDouble::getaddr_multi;
    route_system_set(&ops);

    struct route_option_list *opt = new_route_option_list(10, &gc);
    // A name without a netmask becomes one host route for each address it resolves to, three here.
    add_route_to_option_list(opt, "multi.example", nullptr, nullptr, nullptr);
    // A host route to the gateway through that same gateway adds nothing, since the kernel already
    // has the peer on the link. It is listed but not installed.
    add_route_to_option_list(opt, "10.8.0.2", "255.255.255.255", "10.8.0.2", nullptr);
    struct route_list *rl = new_route_list(10, &gc);
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.2", 0, 0, es));
    // Three routes from the name and one from the address. The no-op route is still counted, as it
    // is left out later, when the routes are added.
    ASSERT_EQ(rl->n, 4);
    LogCapture log;
    add_routes(rl, tt, 0, es);
    EXPECT_TRUE(log.has("Corvane ROUTE: omitted no-op route: 10.8.0.2/255.255.255.255 -> 10.8.0.2"));
    EXPECT_EQ(log.count_containing("failed"), 0);
    const std::string r = routes();
    for (const char *a : {"203.0.113.1", "203.0.113.2", "203.0.113.3"})
        EXPECT_TRUE(has_line(r, std::string(a) + " 10.8.0.2 0 tun0")) << r;

    delete_routes(rl, tt, 0, es);
    EXPECT_EQ(log.count_containing("failed"), 0);
    // Only the kernel's own peer route is left.
    EXPECT_EQ(routes(), "10.8.0.2 - 0 tun0\n");
    close_tun(tt);
}

TEST_F(TunNetns, RedirectGatewayAgainstTheNamespaceDefaultRoute)
{
    // A veth pair plays the uplink. Both ends are brought up below, because one end has a carrier
    // only while the other is up.
    ASSERT_TRUE(run_ok("ip link add uplink0 type veth peer name uplink1"));
    ASSERT_TRUE(run_ok("ip addr add 192.0.2.2/24 dev uplink0"));
    ASSERT_TRUE(run_ok("ip link set uplink1 up"));
    ASSERT_TRUE(run_ok("ip link set uplink0 up"));
    // Has to come after the address and the link: the kernel refuses a gateway that no connected
    // network reaches.
    ASSERT_TRUE(run_ok("ip route add default via 192.0.2.1"));
    struct tuntap *tt = p2p_tun();

    struct Case {
        unsigned flags;
        std::vector<std::string> present, absent;
    } cases[] = {
        {REDIRECT_ON | REDIRECT_GATEWAY,
         {"default 10.8.0.2 0 tun0", "198.51.100.7 192.0.2.1 0 uplink0"},
         {"default 192.0.2.1 0 uplink0"}},
        {REDIRECT_ON | REDIRECT_GATEWAY | REDIRECT_DEF1,
         {"0.0.0.0/1 10.8.0.2 0 tun0", "128.0.0.0/1 10.8.0.2 0 tun0", "198.51.100.7 192.0.2.1 0 uplink0",
          "default 192.0.2.1 0 uplink0"},
         {}},
    };
    for (const auto &c : cases) {
        // Taken anew in each round. The assertion after it also confirms that the previous round
        // put the default route back.
        const std::string before = routes();
        ASSERT_TRUE(has_line(before, "default 192.0.2.1 0 uplink0")) << before;
        struct route_option_list *opt = new_route_option_list(4, &gc);
        opt->flags = c.flags;
        struct route_list *rl = new_route_list(4, &gc);
        ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.2", 0, ip("198.51.100.7"), es));
        EXPECT_STREQ(env_get(es, "route_net_gateway"), "192.0.2.1");

        LogCapture log;
        add_routes(rl, tt, 0, es);
        EXPECT_EQ(log.count_containing("failed"), 0) << c.flags;
        EXPECT_EQ(log.count_containing("NOTE: unable to redirect"), 0) << c.flags;
        const std::string during = routes();
        for (const auto &l : c.present)
            EXPECT_TRUE(has_line(during, l)) << l << "\n" << during;
        for (const auto &l : c.absent)
            EXPECT_FALSE(has_line(during, l)) << l << "\n" << during;

        delete_routes(rl, tt, 0, es);
        EXPECT_EQ(log.count_containing("failed"), 0) << c.flags;
        // Compares the whole table, so a leftover route or a default that was not restored would
        // show.
        EXPECT_EQ(routes(), before) << c.flags;
    }
    close_tun(tt);
}

// The metrics of the kernel's route to dst/len in the main table, as read
// by the route layer; false when it has none such.
bool route_metrics_of(const char *dst, int len, struct route_metrics *out)
{
    // The walk takes a plain function and a void pointer, and a lambda converts to a plain
    // function only if it captures nothing. What it needs therefore travels in this struct.
    struct Find {
        in_addr_t dst;
        int len;
        bool found;
        struct route_metrics *out;
    } f = {ip(dst), len, false, out};
    linux_route_walk(
        [](void *arg, const struct linux_route *r) {
            auto *f = (Find *)arg;
            // The walk is not cut short at a match, so with several routes to the same destination
            // the last one seen is the one copied out.
            if (r->dst == f->dst && r->dst_len == f->len) {
                f->found = true;
                *f->out = r->metrics;
            }
        },
        &f);
    return f.found;
}

// The default route's metrics against the kernel: the server's host route
// and a --route through the default gateway have the default route's
// metrics, exactly as the kernel keeps them and word for word as ip shows
// them, and the default route comes back with them unchanged (units
// included: an rtt the kernel keeps in eighths of a millisecond stays what
// it was).
TEST_F(TunNetns, DefaultRouteMetricsGoOnItsRoutesAndComeBack)
{
    ASSERT_TRUE(run_ok("ip link add uplink0 type veth peer name uplink1"));
    ASSERT_TRUE(run_ok("ip addr add 192.0.2.2/24 dev uplink0"));
    ASSERT_TRUE(run_ok("ip link set uplink1 up"));
    ASSERT_TRUE(run_ok("ip link set uplink0 up"));
    struct tuntap *tt = p2p_tun();
    // The rows mix plain and locked metrics, including a lock on a value of 0, and a congestion
    // control name with and without a lock. A lock has to survive as well as the value it belongs
    // to.
    const char *cases[] = {
        "mtu lock 1400 advmss 1360 initcwnd 10",
        "window lock 1000 rtt 801 rttvar 403 ssthresh 5 cwnd 7 reordering 4 hoplimit lock 9 rto_min 250 "
        "initrwnd 20 features ecn quickack 1 fastopen_no_cookie 1",
        "mtu lock 0 congctl lock reno",
        "rtt lock 7 congctl reno",
    };
    for (const char *attrs : cases) {
        // Uses replace because the default route of the previous row has been put back by then,
        // and adding another would fail.
        ASSERT_TRUE(run_ok(std::string("ip route replace default via 192.0.2.1 dev uplink0 ") + attrs)) << attrs;
        const std::string before = run_out("ip -4 route show default");
        const std::string head = "default via 192.0.2.1 dev uplink0 ";
        ASSERT_EQ(before.compare(0, head.size(), head), 0) << before;
        // The trailing text, line end included, is kept so that it can be appended unchanged to
        // the lines expected below.
        const std::string shown = before.substr(head.size());  // the metrics alone
        // A remainder this short would hold no metric, and the comparisons would then prove
        // nothing.
        ASSERT_GT(shown.size(), 4u) << before;
        struct route_metrics kept = {};
        ASSERT_TRUE(route_metrics_of("0.0.0.0", 0, &kept));
        // Guards the memcmp checks below: if no metric had been read, two empty records would
        // compare equal.
        ASSERT_NE(kept.given | kept.locked, 0u) << attrs;

        struct route_option_list *opt = new_route_option_list(4, &gc);
        // DEF1 is left out on purpose here, so the default route is really removed and has to be
        // built again with its metrics.
        opt->flags = REDIRECT_ON | REDIRECT_GATEWAY;
        add_route_to_option_list(opt, "203.0.113.0", "255.255.255.0", "net_gateway", nullptr);
        struct route_list *rl = new_route_list(4, &gc);
        ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.2", 0, ip("198.51.100.7"), es));
        LogCapture log;
        add_routes(rl, tt, 0, es);
        // The default through the tunnel must have none of the old route's metrics. The space
        // before the line end is how ip prints it.
        EXPECT_EQ(run_out("ip -4 route show default"), "default via 10.8.0.2 dev tun0 \n");
        // The host route to the server also keeps the source the kernel picked toward it.
        EXPECT_EQ(run_out("ip -4 route show 198.51.100.7"),
                  "198.51.100.7 via 192.0.2.1 dev uplink0 src 192.0.2.2 " + shown);
        EXPECT_EQ(run_out("ip -4 route show 203.0.113.0/24"), "203.0.113.0/24 via 192.0.2.1 dev uplink0 " + shown);
        for (const auto &[dst, len] : {std::pair{"198.51.100.7", 32}, std::pair{"203.0.113.0", 24}}) {
            struct route_metrics m = {};
            ASSERT_TRUE(route_metrics_of(dst, len, &m)) << dst;
            // The records are compared byte for byte, so a difference in which metrics are given
            // or locked counts as much as one in a value.
            EXPECT_EQ(memcmp(&m, &kept, sizeof(m)), 0) << dst << " " << attrs;
        }

        delete_routes(rl, tt, 0, es);
        EXPECT_EQ(log.count_containing("failed"), 0) << attrs;
        EXPECT_EQ(run_out("ip -4 route show default"), before);
        struct route_metrics back = {};
        ASSERT_TRUE(route_metrics_of("0.0.0.0", 0, &back));
        EXPECT_EQ(memcmp(&back, &kept, sizeof(back)), 0) << attrs;
    }
    close_tun(tt);
}

// The kernel's table read back: the default route with its interface,
// flags, metric, protocol and source, and whether addresses are on a
// connected network.
TEST_F(TunNetns, DefaultRouteAndLocalAddressesFromTheKernelsTable)
{
    ASSERT_TRUE(run_ok("ip link add uplink0 type veth peer name uplink1"));
    ASSERT_TRUE(run_ok("ip addr add 192.0.2.2/24 dev uplink0"));
    ASSERT_TRUE(run_ok("ip addr add 100.64.0.2/32 dev uplink1"));
    ASSERT_TRUE(run_ok("ip link set uplink1 up"));
    ASSERT_TRUE(run_ok("ip link set uplink0 up"));
    in_addr_t gw = 0, mask = 0;
    // Without a default route the call reports failure, so callers must check the result before
    // they use gw and mask.
    EXPECT_FALSE(get_default_gateway(&gw, &mask));

    // Of the two default routes, the one with metric 100 must win over the one with 300, although
    // it is added later.
    ASSERT_TRUE(run_ok("ip route add default via 192.0.2.1 metric 300"));
    ASSERT_TRUE(
        run_ok("ip route add default via 100.64.0.1 dev uplink1 onlink proto static metric 100 src 100.64.0.2"));
    ASSERT_TRUE(run_ok("ip route add 198.51.100.0/24 via 192.0.2.1"));
    // Gives the address check at the end a destination with two next hops. Both go through a
    // gateway, so its addresses must not count as local.
    ASSERT_TRUE(run_ok("ip route add 203.0.113.0/24 nexthop via 192.0.2.3 nexthop via 192.0.2.1"));

    struct route_gateway_info info = {};
    // Room is given for one route. Two exist, so the one returned has to be the best.
    ASSERT_TRUE(route_system_host()->get_default_routes(&info, 1) == 1);
    EXPECT_EQ(info.gateway, ip("100.64.0.1"));
    EXPECT_STREQ(info.iface, "uplink1");
    EXPECT_TRUE(info.onlink);
    EXPECT_TRUE(info.metric_defined);
    EXPECT_EQ(info.metric, 100);
    EXPECT_EQ(info.protocol, 4); // static
    EXPECT_EQ(info.prefsrc, ip("100.64.0.2"));
    EXPECT_EQ(info.netmask, ip("255.255.255.0")); // no connected network holds it
    ASSERT_TRUE(get_default_gateway(&gw, &mask));
    EXPECT_EQ(gw, ip("100.64.0.1"));

    // Once the better route is gone, the one with metric 300 takes its place. The same info is
    // used again, so onlink and prefsrc must be reset and not keep the values from the first read.
    ASSERT_TRUE(run_ok("ip route del default via 100.64.0.1"));
    ASSERT_TRUE(route_system_host()->get_default_routes(&info, 1) == 1);
    EXPECT_EQ(info.gateway, ip("192.0.2.1"));
    EXPECT_STREQ(info.iface, "uplink0");
    EXPECT_FALSE(info.onlink);
    EXPECT_EQ(info.metric, 300);
    // A route added by ip without "proto" gets the protocol boot in the kernel, and it reads back
    // as 0 here.
    EXPECT_EQ(info.protocol, 0);
    EXPECT_EQ(info.prefsrc, 0u);
    EXPECT_EQ(info.netmask, ip("255.255.255.0"));

    struct Case {
        const char *addr;
        int answer;
    } cases[] = {
        {"192.0.2.9", LOCAL_ADDR_YES},   {"192.0.2.2", LOCAL_ADDR_YES},  {"198.51.100.5", LOCAL_ADDR_NO},
        {"203.0.113.5", LOCAL_ADDR_NO},  {"8.8.8.8", LOCAL_ADDR_NO},     {"100.64.0.1", LOCAL_ADDR_NO},
    };
    for (const auto &c : cases)
        EXPECT_EQ(test_local_addr(ip(c.addr)), c.answer) << c.addr;
}

// A multipath default route from the kernel's table: every hop with its
// interface, weight and onlink flag, the route through the first; after a
// redirect and its undo the kernel shows the route exactly as before.
TEST_F(TunNetns, MultipathDefaultRouteIsReadAndPutBackWhole)
{
    ASSERT_TRUE(run_ok("ip link add uplink0 type veth peer name uplink1"));
    ASSERT_TRUE(run_ok("ip link add uplink2 type veth peer name uplink3"));
    ASSERT_TRUE(run_ok("ip addr add 192.0.2.2/24 dev uplink0"));
    ASSERT_TRUE(run_ok("ip addr add 198.51.100.2/24 dev uplink2"));
    for (const char *d : {"uplink0", "uplink1", "uplink2", "uplink3"})
        ASSERT_TRUE(run_ok(std::string("ip link set ") + d + " up"));
    ASSERT_TRUE(run_ok("ip route add default metric 100 proto dhcp src 192.0.2.2 nexthop via 192.0.2.1 dev uplink0 "
                       "weight 3 nexthop via 100.64.0.1 dev uplink2 weight 1 onlink"));
    const std::string before = run_out("ip -j route show default");
    // Makes sure the weight is part of the text, as otherwise the comparison at the end could not
    // notice its loss.
    ASSERT_NE(before.find("\"weight\":3"), std::string::npos) << before;

    struct route_gateway_info info = {};
    ASSERT_TRUE(route_system_host()->get_default_routes(&info, 1) == 1);
    // The route's own gateway, interface and onlink flag repeat those of the first hop, so code
    // that knows nothing of several hops still has one to use.
    EXPECT_EQ(info.gateway, ip("192.0.2.1"));
    EXPECT_STREQ(info.iface, "uplink0");
    EXPECT_FALSE(info.onlink);
    EXPECT_EQ(info.metric, 100);
    EXPECT_EQ(info.prefsrc, ip("192.0.2.2"));
    // Stops the test on a wrong count, since the lines below index both hops.
    ASSERT_EQ(info.n_nexthops, 2);
    EXPECT_EQ(info.nexthops[0].gateway, ip("192.0.2.1"));
    EXPECT_STREQ(info.nexthops[0].iface, "uplink0");
    EXPECT_EQ(info.nexthops[0].weight, 3);
    EXPECT_FALSE(info.nexthops[0].onlink);
    EXPECT_EQ(info.nexthops[1].gateway, ip("100.64.0.1"));
    EXPECT_STREQ(info.nexthops[1].iface, "uplink2");
    EXPECT_EQ(info.nexthops[1].weight, 1);
    EXPECT_TRUE(info.nexthops[1].onlink);

    struct tuntap *tt = p2p_tun();
    struct route_option_list *opt = new_route_option_list(4, &gc);
    opt->flags = REDIRECT_ON | REDIRECT_GATEWAY;
    struct route_list *rl = new_route_list(4, &gc);
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.2", 0, ip("198.51.100.7"), es));
    LogCapture log;
    add_routes(rl, tt, 0, es);
    // A single route through the tunnel replaces both hops.
    EXPECT_EQ(run_out("ip -4 route show default"), "default via 10.8.0.2 dev tun0 \n");
    // The server is on uplink2's network: the host route keeps the source
    // the kernel took toward it there, not the default route's.
    EXPECT_EQ(run_out("ip -4 route show 198.51.100.7"), "198.51.100.7 via 192.0.2.1 dev uplink0 src 198.51.100.2 \n");
    delete_routes(rl, tt, 0, es);
    EXPECT_EQ(log.count_containing("failed"), 0);
    // The complete JSON text is compared, which covers weights, flags, metric, protocol and source
    // in one step.
    EXPECT_EQ(run_out("ip -j route show default"), before);
    close_tun(tt);
}

TEST_F(TunNetns, ScriptSecurityZeroRefusesTheCommands)
{
    // The level is lowered in the child alone, so this process keeps SCRIPT_SEC_BUILTIN and can
    // still configure a device afterwards.
    const ChildResult r = run_in_child([this] {
        script_security = SCRIPT_SEC_NONE;
        struct tuntap *tt = init_tun("tun", nullptr, TOPOLOGY_NET30, "10.8.0.1", "10.8.0.2", 0, 0, true, es);
        // Opening the device runs no external command, so it succeeds even at this level. The
        // first refusal comes from do_ifconfig.
        open_tun("tun", nullptr, nullptr, false, tt);
        do_ifconfig(tt, tt->actual_name, 1500, es);
    });
    EXPECT_EQ(r.exit_code, 1);
    // The expected output in order. The refused first command leads to the flush, which is refused
    // too and reported on its own, and the fatal line comes last.
    const std::string lines[] = {
        "TUN/TAP device tun0 opened\n",
        "/sbin/ip link set dev tun0 up mtu 1500\n",
        "WARNING: External program may not be called unless '--script-security 2' or higher is enabled.  Use "
        "'--script-security 3 system' for backward compatibility with 2.1_rc8 and earlier.  See --help text or "
        "man page for detailed info.\n",
        "Linux ifconfig phase-1 failed: external program fork failed\n",
        "/sbin/ip addr flush dev tun0\n",
        "Linux ifconfig unplumb failed: external program fork failed\n",
        "Linux ifconfig failed\n",
    };
    // Checks neighbouring lines in pairs. Seven lines give six pairs, which together fix the whole
    // order.
    for (size_t i = 0; i + 1 < std::size(lines); ++i)
        EXPECT_TRUE(r.before(lines[i], lines[i + 1])) << lines[i] << "then " << lines[i + 1] << r.output;
    // Finding the same position from the front and from the back means that the warning appears
    // once, although two commands were refused.
    EXPECT_EQ(r.output.find("WARNING: External program"), r.output.rfind("WARNING: External program"));
    EXPECT_FALSE(r.contains("peer 10.8.0.2"));
    // The device went away when the child exited, so the name tun0 is free for the device opened
    // next.
    EXPECT_EQ(link_of("tun0"), "");
    EXPECT_EQ(routes(), "");

    // A refused route command leaves the route out of the list to delete.
    struct tuntap *tt = p2p_tun();
    struct route_option_list *opt = new_route_option_list(4, &gc);
    add_route_to_option_list(opt, "10.20.0.0", "255.255.0.0", nullptr, nullptr);
    struct route_list *rl = new_route_list(4, &gc);
    ASSERT_TRUE(init_route_list(rl, opt, "10.8.0.2", 0, 0, es));
    // Lowered only now, after the device is configured, so that it is the route command that gets
    // refused.
    script_security = SCRIPT_SEC_NONE;
    LogCapture log;
    add_routes(rl, tt, 0, es);
    EXPECT_TRUE(log.has("ERROR: Linux route add command failed: external program fork failed"));
    // A route that was not installed is marked as not defined, so delete_routes passes over it and
    // has no failure to report.
    EXPECT_FALSE(rl->routes[0].defined);
    delete_routes(rl, tt, 0, es);
    EXPECT_EQ(log.count_containing("route delete command failed"), 0);
    // The level is a global, so it is put back before anything else runs.
    script_security = SCRIPT_SEC_BUILTIN;
    close_tun(tt);
}
