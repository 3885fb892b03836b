// The tun/tap device record: device types, --ifconfig parsing, exports and
// warnings, the options text, the event registration and the configuration
// commands (watched through the command double; no device is opened here).
#include <gtest/gtest.h>

#include "core/event.h"
#include "core/misc.h"
#include "net/lladdr.h"
#include "net/tun.h"

#include "child_run.h"
#include "tun_route_double.h"

using namespace tun_test;

namespace {

// Returns a pointer into the entry's own string, just past the '=', so it lives no longer than the
// entry. Testing for '=' at position n keeps a name from matching a longer one that starts the
// same way. A null result means the variable is not set, which differs from one set to an empty
// value.
const char *env_get(const struct env_set *es, const char *name)
{
    const size_t n = strlen(name);
    for (const struct env_item *e = es->list; e; e = e->next)
        if (!strncmp(e->string, name, n) && e->string[n] == '=')
            return e->string + n + 1;
    return nullptr;
}

// googletest builds a new fixture for each test, so recorded commands and exported variables do
// not carry over. The environment set is allocated from gc, which is why TearDown frees the arena
// and nothing else.
struct TunFixture : ::testing::Test {
    struct gc_arena gc = gc_new();
    struct env_set *es = nullptr;
    SystemDouble sys;
    void SetUp() override { es = env_set_create(&gc); }
    void TearDown() override { gc_free(&gc); }
};

} // namespace

TEST(TunDevType, TypeFromDevAndDevType)
{
    // A device name matches by prefix and a device type by the full word: "tunnel" as a name is a
    // tun, while "tunnel" as a type is undefined. A type does not help when the name itself is
    // null.
    struct Case {
        const char *dev, *dev_type;
        int type;
        const char *text;
    } cases[] = {
        {"tun", nullptr, DEV_TYPE_TUN, "tun"},
        {"tun0", nullptr, DEV_TYPE_TUN, "tun"},
        {"tunnel", nullptr, DEV_TYPE_TUN, "tun"},
        {"tap3", nullptr, DEV_TYPE_TAP, "tap"},
        {"mydev", "tap", DEV_TYPE_TAP, "tap"},
        {"tun0", "tap", DEV_TYPE_TAP, "tap"}, // --dev-type wins over the name
        {"null", nullptr, DEV_TYPE_NULL, "null"},
        {"eth0", nullptr, DEV_TYPE_UNDEF, "[unknown-dev-type]"},
        {"tun0", "tunnel", DEV_TYPE_UNDEF, "[unknown-dev-type]"}, // --dev-type must match exactly
        {nullptr, "tun", DEV_TYPE_UNDEF, "[unknown-dev-type]"},
    };
    for (const auto &c : cases) {
        // The row with a null name and the row for the device called "null" carry the same label
        // in a failure message.
        EXPECT_EQ(dev_type_enum(c.dev, c.dev_type), c.type) << (c.dev ? c.dev : "null");
        EXPECT_STREQ(dev_type_string(c.dev, c.dev_type), c.text) << (c.dev ? c.dev : "null");
    }
    // With no type and no node given, the name comes back as it was, unit number included.
    EXPECT_STREQ(guess_tuntap_dev("tun5", nullptr, nullptr, nullptr), "tun5");
}

TEST(TunDevType, PointToPointPredicate)
{
    struct tuntap tt;
    clear_tuntap(&tt);
    // Unopened descriptors are -1 because 0 is a valid descriptor.
    EXPECT_EQ(tt.fd, -1);
    EXPECT_EQ(tt.ip_fd, -1);
    tt.type = DEV_TYPE_TUN;
    tt.topology = TOPOLOGY_NET30;
    EXPECT_TRUE(is_tun_p2p(&tt));
    tt.topology = TOPOLOGY_P2P;
    EXPECT_TRUE(is_tun_p2p(&tt));
    tt.topology = TOPOLOGY_SUBNET;
    EXPECT_FALSE(is_tun_p2p(&tt));
    // NET30 was point-to-point for tun above, so the false result here comes from the tap type
    // alone.
    tt.type = DEV_TYPE_TAP;
    tt.topology = TOPOLOGY_NET30;
    EXPECT_FALSE(is_tun_p2p(&tt));

    // The fatal error ends the process, so it runs in a child, and the parent judges it by exit
    // code and output.
    const ChildResult r = run_in_child([] {
        struct tuntap t;
        clear_tuntap(&t);
        t.type = DEV_TYPE_NULL;
        is_tun_p2p(&t);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.contains("Error: problem with tun vs. tap setting\n")) << r.output;
}

TEST_F(TunFixture, InitTunPointToPointExports)
{
    // The two zeros are the --local and --remote addresses, absent here. The true turns on the
    // warning checks, and es receives the ifconfig_* exports.
    struct tuntap *tt = init_tun("tun", nullptr, TOPOLOGY_NET30, "10.8.0.1", "10.8.0.2", 0, 0, true, es);
    // Parsing and applying are tracked apart: init_tun sets did_ifconfig_setup, and did_ifconfig
    // stays false until do_ifconfig has configured the device.
    EXPECT_TRUE(tt->did_ifconfig_setup);
    EXPECT_FALSE(tt->did_ifconfig);
    EXPECT_EQ(tt->type, DEV_TYPE_TUN);
    EXPECT_EQ(tt->local, ip("10.8.0.1"));
    EXPECT_EQ(tt->remote_netmask, ip("10.8.0.2"));
    // A peer address defines no subnet, so there is no broadcast address to derive and the field
    // stays 0.
    EXPECT_EQ(tt->broadcast, 0u);
    EXPECT_EQ(tt->fd, -1);
    EXPECT_STREQ(env_get(es, "ifconfig_local"), "10.8.0.1");
    EXPECT_STREQ(env_get(es, "ifconfig_remote"), "10.8.0.2");
    // The second --ifconfig parameter is exported as a remote or as a netmask, depending on the
    // mode, so the netmask and broadcast names must be absent here.
    EXPECT_EQ(env_get(es, "ifconfig_netmask"), nullptr);
    EXPECT_EQ(env_get(es, "ifconfig_broadcast"), nullptr);
    close_tun(tt);
}

TEST_F(TunFixture, InitTunSubnetAndTapExportNetmaskAndBroadcast)
{
    struct tuntap *tt = init_tun("tun", nullptr, TOPOLOGY_SUBNET, "10.8.0.5", "255.255.255.0", 0, 0, true, es);
    EXPECT_EQ(tt->broadcast, ip("10.8.0.255"));
    EXPECT_STREQ(env_get(es, "ifconfig_local"), "10.8.0.5");
    EXPECT_STREQ(env_get(es, "ifconfig_netmask"), "255.255.255.0");
    EXPECT_STREQ(env_get(es, "ifconfig_broadcast"), "10.8.0.255");
    EXPECT_EQ(env_get(es, "ifconfig_remote"), nullptr);
    close_tun(tt);

    // A second environment set is used because the first already holds an ifconfig_broadcast from
    // the tun device, and a stale value could be mistaken for a new one.
    struct env_set *es2 = env_set_create(&gc);
    tt = init_tun("tap0", nullptr, TOPOLOGY_NET30, "10.3.0.1", "255.255.0.0", 0, 0, true, es2);
    EXPECT_EQ(tt->type, DEV_TYPE_TAP);
    EXPECT_STREQ(env_get(es2, "ifconfig_broadcast"), "10.3.255.255");
    close_tun(tt);
}

TEST_F(TunFixture, InitTunWithoutBothParametersParsesNothing)
{
    // One parameter without the other counts as no --ifconfig at all: even the valid local address
    // is neither stored nor exported.
    struct tuntap *tt = init_tun("tun", nullptr, TOPOLOGY_NET30, "10.8.0.1", nullptr, 0, 0, true, es);
    EXPECT_FALSE(tt->did_ifconfig_setup);
    EXPECT_EQ(tt->local, 0u);
    EXPECT_EQ(es->list, nullptr);
    // The option layer frees its temporary record with plain free.
    free(init_tun("tap", nullptr, TOPOLOGY_NET30, "10.3.0.1", "255.255.255.0", 0, 0, false, nullptr));
    close_tun(tt);
    // A null record must be accepted as well.
    close_tun(nullptr);
}

TEST_F(TunFixture, InitTunSanityAndClashWarnings)
{
    const std::string hint = "(silence this warning with --ifconfig-nowarn)";
    const std::string tun_warn =
        "WARNING: Since you are using --dev tun with a point-to-point topology, the second argument to --ifconfig "
        "must be an IP address.  You are using something (255.255.255.0) that looks more like a netmask. "
        + hint;
    const std::string tap_warn = "WARNING: Since you are using --dev tap, the second argument to --ifconfig must be "
                                 "a netmask, for example something like 255.255.255.0. "
                                 + hint;
    const std::string pair = "--ifconfig address pair [10.8.0.1, 10.8.0.2]";
    const std::string conflict = "WARNING: --local address [10.8.0.1] conflicts with " + pair + ". " + hint;
    // The %s stands for the last octet of the --local address and is filled in by potential_for.
    // It is not a printf call.
    const std::string potential =
        "WARNING: potential conflict between --local address [10.8.0.%s] and " + pair
        + " -- this is a warning only that is triggered when local/remote addresses exist within the same /24 "
          "subnet as --ifconfig endpoints. "
        + hint;
    auto potential_for = [&](const char *last) {
        std::string s = potential;
        s.replace(s.find("%s"), 2, last);
        return s;
    };
    {
        // The cases each have their own capture in their own block, so a line logged by one cannot
        // satisfy the check of the next.
        LogCapture log;
        // A netmask stands where a point-to-point tun expects the peer's address. The environment
        // set is null, so nothing is exported.
        free(init_tun("tun", nullptr, TOPOLOGY_NET30, "10.8.0.1", "255.255.255.0", 0, 0, true, nullptr));
        EXPECT_TRUE(log.has(tun_warn));
    }
    {
        LogCapture log;
        // The same two values are right in subnet topology, where the second one is a netmask, so
        // no warning may appear.
        free(init_tun("tun", nullptr, TOPOLOGY_SUBNET, "10.8.0.1", "255.255.255.0", 0, 0, true, nullptr));
        EXPECT_EQ(log.count_containing("WARNING"), 0);
    }
    {
        LogCapture log;
        // The reverse mistake: a tap device is given a peer address where it needs a netmask.
        free(init_tun("tap", nullptr, TOPOLOGY_NET30, "10.8.0.1", "10.8.0.2", 0, 0, true, nullptr));
        EXPECT_TRUE(log.has(tap_warn));
    }
    {
        LogCapture log;
        // A --local address equal to an --ifconfig endpoint raises both warnings: the exact
        // conflict, and the /24 one, since an equal address also shares the /24.
        free(init_tun("tun", nullptr, TOPOLOGY_NET30, "10.8.0.1", "10.8.0.2", ip("10.8.0.1"), 0, true, nullptr));
        EXPECT_TRUE(log.has(conflict));
        EXPECT_TRUE(log.has(potential_for("1")));
    }
    {
        LogCapture log;
        free(init_tun("tun", nullptr, TOPOLOGY_NET30, "10.8.0.1", "10.8.0.2", ip("10.8.0.77"), 0, true, nullptr));
        EXPECT_FALSE(log.has(conflict));
        EXPECT_TRUE(log.has(potential_for("77")));
    }
    {
        LogCapture log;
        free(init_tun("tap", nullptr, TOPOLOGY_NET30, "10.3.0.1", "255.255.255.0", 0, ip("10.3.0.9"), true,
                      nullptr));
        EXPECT_TRUE(log.has("WARNING: --remote address [10.3.0.9] conflicts with --ifconfig subnet [10.3.0.1, "
                            "255.255.255.0] -- local and remote addresses cannot be inside of the --ifconfig "
                            "subnet. "
                            + hint));
    }
    {
        // --ifconfig-nowarn: no checks at all.
        LogCapture log;
        // These arguments hold two mistakes that warned above, a netmask as the peer and a
        // clashing --local address, so a count of 0 can be credited to the flag.
        free(init_tun("tun", nullptr, TOPOLOGY_NET30, "10.8.0.1", "255.255.255.0", ip("10.8.0.1"), 0, false,
                      nullptr));
        EXPECT_EQ(log.count_containing("WARNING"), 0);
    }
}

TEST_F(TunFixture, SubnetConflictWithTheLocalLan)
{
    sys.gateway_known = true;
    sys.gateway = ip("192.168.1.1");
    sys.gateway_netmask = ip("255.255.255.0");
    {
        LogCapture log;
        free(init_tun("tun", nullptr, TOPOLOGY_SUBNET, "192.168.1.5", "255.255.255.0", 0, 0, true, nullptr));
        EXPECT_TRUE(log.has("WARNING: potential TUN/TAP adapter subnet conflict between local LAN "
                            "[192.168.1.0/255.255.255.0] and remote VPN [192.168.1.0/255.255.255.0]"));
    }
    {
        LogCapture log;
        free(init_tun("tun", nullptr, TOPOLOGY_NET30, "10.8.0.1", "10.8.0.2", 0, 0, true, nullptr));
        EXPECT_EQ(log.count_containing("subnet conflict"), 0);
        warn_on_use_of_common_subnets();
        EXPECT_EQ(log.count_containing("NOTE: your local LAN uses the extremely common subnet address"), 1);
    }
    // Without a known gateway there is no LAN to compare with. Both checks must then stay silent,
    // even for the subnet that clashed above.
    sys.gateway_known = false;
    {
        LogCapture log;
        warn_on_use_of_common_subnets();
        check_subnet_conflict(ip("192.168.1.0"), ip("255.255.255.0"), "route");
        EXPECT_TRUE(log.lines.empty());
    }
}

TEST_F(TunFixture, OptionsStringNamesThePeerFirst)
{
    struct tuntap *tt = init_tun("tun", nullptr, TOPOLOGY_NET30, "10.8.0.1", "10.8.0.2", 0, 0, false, nullptr);
    EXPECT_STREQ(ifconfig_options_string(tt, false, false, &gc), "10.8.0.2 10.8.0.1");
    EXPECT_STREQ(ifconfig_options_string(tt, true, false, &gc), "10.8.0.1 10.8.0.2");
    // The third argument suppresses the text. The result is an empty string, not a null pointer.
    EXPECT_STREQ(ifconfig_options_string(tt, false, true, &gc), "");
    close_tun(tt);

    tt = init_tun("tap", nullptr, TOPOLOGY_NET30, "10.3.0.1", "255.255.255.0", 0, 0, false, nullptr);
    EXPECT_STREQ(ifconfig_options_string(tt, false, false, &gc), "10.3.0.0 255.255.255.0");
    EXPECT_STREQ(ifconfig_options_string(tt, true, false, &gc), "10.3.0.0 255.255.255.0");
    close_tun(tt);

    tt = init_tun("tun", nullptr, TOPOLOGY_SUBNET, "10.8.0.5", "255.255.255.0", 0, 0, false, nullptr);
    EXPECT_STREQ(ifconfig_options_string(tt, false, false, &gc), "10.8.0.0 255.255.255.0");
    close_tun(tt);

    tt = init_tun("tun", nullptr, TOPOLOGY_NET30, nullptr, nullptr, 0, 0, false, nullptr);
    EXPECT_STREQ(ifconfig_options_string(tt, false, false, &gc), "");
    close_tun(tt);

    tt = init_tun("null", nullptr, TOPOLOGY_NET30, nullptr, nullptr, 0, 0, false, nullptr);
    // The flag is set by hand because init_tun got no parameters and left it false, and without it
    // the text would be empty, as in the case above.
    tt->did_ifconfig_setup = true;
    EXPECT_STREQ(ifconfig_options_string(tt, false, false, &gc), "[undef]");
    close_tun(tt);
}

namespace {
// Stands in for a real event set and records what tun_set registers. The member es must stay
// first: ctl gets a pointer to it and casts that back to the whole struct.
struct FakeEventSet {
    struct event_set es;
    int ctl_calls = 0;
    int last_fd = -1;
    unsigned last_rwflags = 0;
    static void ctl(struct event_set *es, event_t fd, unsigned int rwflags, void *)
    {
        auto *f = reinterpret_cast<FakeEventSet *>(es);
        ++f->ctl_calls;
        f->last_fd = fd;
        f->last_rwflags = rwflags;
    }
    FakeEventSet()
    {
        // Zeroing leaves the other function pointers null, so a call to anything but ctl would
        // crash the test at once.
        memset(&es, 0, sizeof(es));
        es.func.ctl = ctl;
    }
};
} // namespace

TEST_F(TunFixture, TunSetAndStat)
{
    FakeEventSet fes;
    // A null record gives "T?" whatever flags are asked for.
    EXPECT_STREQ(tun_stat(nullptr, WAIT_READ | WAIT_WRITE, &gc), "T?");

    // --dev null opens nothing and registers nothing.
    struct tuntap *tt = init_tun("null", nullptr, TOPOLOGY_NET30, nullptr, nullptr, 0, 0, false, nullptr);
    open_tun("null", nullptr, nullptr, false, tt);
    EXPECT_STREQ(tt->actual_name, "null");
    EXPECT_EQ(tt->fd, -1);
    EXPECT_FALSE(tuntap_defined(tt));
    // The requested flags are returned even when there is no descriptor to register.
    EXPECT_EQ(tun_set(tt, &fes.es, WAIT_READ, nullptr, nullptr), WAIT_READ);
    EXPECT_EQ(fes.ctl_calls, 0);
    EXPECT_EQ(tt->rwflags_debug, 0u);

    // A stand-in descriptor: the registration logic only reads fd.
    tt->fd = 42;
    // All bits set equals no real request, so the first call has to register. It stores WAIT_READ
    // here, and the second call finds the same value and skips ctl, leaving one call in total.
    unsigned persistent = ~0u;
    tun_set(tt, &fes.es, WAIT_READ, nullptr, &persistent);
    tun_set(tt, &fes.es, WAIT_READ, nullptr, &persistent);
    EXPECT_EQ(fes.ctl_calls, 1);
    EXPECT_EQ(fes.last_fd, 42);
    EXPECT_EQ(persistent, WAIT_READ);
    // Without a place to remember the last flags, the same request is registered again.
    tun_set(tt, &fes.es, WAIT_READ, nullptr, nullptr);
    EXPECT_EQ(fes.ctl_calls, 2);

    // The argument selects which events are printed, and the case of the letter tells whether the
    // last tun_set asked for that event. After WAIT_READ, R is upper case and w is lower case.
    EXPECT_STREQ(tun_stat(tt, WAIT_READ | WAIT_WRITE, &gc), "TRTw");
    EXPECT_STREQ(tun_stat(tt, WAIT_WRITE, &gc), "Tw");
    EXPECT_STREQ(tun_stat(tt, 0, &gc), "");
    // The remembered value is WAIT_READ, so asking for WAIT_WRITE is a change and goes through,
    // and the letters swap case.
    tun_set(tt, &fes.es, WAIT_WRITE, nullptr, &persistent);
    EXPECT_STREQ(tun_stat(tt, WAIT_READ | WAIT_WRITE, &gc), "TrTW");
    // Descriptor 42 was never opened by this test, so it is taken back before close_tun can act on
    // it.
    tt->fd = -1;
    close_tun(tt);
}

TEST_F(TunFixture, UnknownDeviceTypeIsFatal)
{
    const ChildResult r = run_in_child([] {
        struct tuntap *tt = init_tun("eth9", nullptr, TOPOLOGY_NET30, nullptr, nullptr, 0, 0, false, nullptr);
        open_tun("eth9", nullptr, nullptr, false, tt);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.contains("I don't recognize device eth9 as a tun or tap device\n")) << r.output;
}

TEST_F(TunFixture, IfconfigCommandsPerTopology)
{
    struct Case {
        const char *dev;
        int topology;
        const char *local, *remote;
        std::vector<Words> commands;
    } cases[] = {
        {"tun0", TOPOLOGY_NET30, "10.8.0.1", "10.8.0.2",
         {{"/sbin/ip", "link", "set", "dev", "tun0", "up", "mtu", "1500"},
          {"/sbin/ip", "addr", "add", "dev", "tun0", "local", "10.8.0.1", "peer", "10.8.0.2"}}},
        {"tun0", TOPOLOGY_SUBNET, "10.8.0.5", "255.255.255.0",
         {{"/sbin/ip", "link", "set", "dev", "tun0", "up", "mtu", "1500"},
          {"/sbin/ip", "addr", "add", "dev", "tun0", "10.8.0.5/24", "broadcast", "10.8.0.255", "noprefixroute"},
          {"/sbin/ip", "route", "add", "10.8.0.0/24", "dev", "tun0", "metric", "0"}}},
        {"tap0", TOPOLOGY_SUBNET, "10.3.0.1", "255.255.255.0",
         {{"/sbin/ip", "link", "set", "dev", "tap0", "up", "mtu", "1500"},
          {"/sbin/ip", "addr", "add", "dev", "tap0", "10.3.0.1/24", "broadcast", "10.3.0.255", "noprefixroute"},
          {"/sbin/ip", "route", "add", "10.3.0.0/24", "dev", "tap0", "metric", "0"}}},
        {"tap0", TOPOLOGY_NET30, "10.3.0.1", "255.255.255.0",
         {{"/sbin/ip", "link", "set", "dev", "tap0", "up", "mtu", "1500"},
          {"/sbin/ip", "addr", "add", "dev", "tap0", "10.3.0.1/24", "broadcast", "10.3.0.255"}}},
    };
    for (const auto &c : cases) {
        // The double is shared by all rows and keeps adding to its list, so it is emptied before
        // each one.
        sys.commands.clear();
        struct tuntap *tt = init_tun(c.dev, nullptr, c.topology, c.local, c.remote, 0, 0, false, nullptr);
        tt->actual_name = strdup(c.dev); // as open_tun leaves it
        do_ifconfig(tt, c.dev, 1500, es);
        EXPECT_TRUE(tt->did_ifconfig);
        EXPECT_EQ(sys.commands, c.commands) << c.dev << " topology " << c.topology;
        close_tun(tt);
    }

    // Without both --ifconfig parameters nothing runs.
    sys.commands.clear();
    struct tuntap *tt = init_tun("tun0", nullptr, TOPOLOGY_NET30, nullptr, nullptr, 0, 0, false, nullptr);
    do_ifconfig(tt, "tun0", 1500, es);
    EXPECT_TRUE(sys.commands.empty());
    EXPECT_FALSE(tt->did_ifconfig);
    close_tun(tt);
}

TEST_F(TunFixture, IfconfigFailureClearsClosesAndExits)
{
    // The number is the index of the command that fails: 0 is the link command of phase 1, 1 the
    // address command of phase 2.
    for (int fail_at : {0, 1}) {
        const ChildResult r = run_in_child([fail_at] {
            // The child sets up its own double, so the planned failure does not touch the
            // fixture's.
            SystemDouble inner;
            inner.fail_at = fail_at;
            struct tuntap *tt =
                init_tun("tun0", nullptr, TOPOLOGY_NET30, "10.8.0.1", "10.8.0.2", 0, 0, false, nullptr);
            do_ifconfig(tt, "tun0", 1500, nullptr);
            // This line would show up in the output if do_ifconfig came back after a failure.
            msg(LOGF_WARN, "NOT REACHED");
        });
        EXPECT_EQ(r.exit_code, 1);
        const char *phase = fail_at == 0 ? "Linux ifconfig phase-1 failed: " : "Linux ifconfig phase-2 failed: ";
        // The two checks chain the order: the phase that failed, then the flush of the device's
        // addresses, then the final fatal line.
        EXPECT_TRUE(r.before(phase, "/sbin/ip addr flush dev tun0\n")) << r.output;
        EXPECT_TRUE(r.before("/sbin/ip addr flush dev tun0\n", "Linux ifconfig failed\n")) << r.output;
        EXPECT_FALSE(r.contains("NOT REACHED"));
        // A failed first command stops before the second.
        EXPECT_EQ(r.contains("local 10.8.0.1 peer 10.8.0.2"), fail_at == 1) << r.output;
    }
}

TEST_F(TunFixture, LinkLayerAddress)
{
    // Three results are told apart: -1 when the device or the address is missing and no command
    // runs, 1 when the address was set, 0 when the command failed.
    EXPECT_EQ(set_lladdr("tap0", nullptr, es), -1);
    EXPECT_EQ(set_lladdr(nullptr, "02:00:00:00:00:01", es), -1);
    EXPECT_TRUE(sys.commands.empty());

    {
        LogCapture log;
        EXPECT_EQ(set_lladdr("tap0", "02:00:00:00:00:01", es), 1);
        EXPECT_EQ(sys.commands.back(), (Words{"/sbin/ip", "link", "set", "dev", "tap0", "address", "02:00:00:00:00:01"}));
        EXPECT_TRUE(log.has("TUN/TAP link layer address set to 02:00:00:00:00:01"));
    }
    {
        LogCapture log;
        // The index of the next command equals the number already recorded, so it is the coming
        // one that fails.
        sys.fail_at = (int)sys.commands.size();
        EXPECT_EQ(set_lladdr("tap0", "02:00:00:00:00:02", es), 0);
        // A failed command is reported through the system messages, and the success line must not
        // be logged with it.
        EXPECT_EQ(sys.messages.back(), "ERROR: Unable to set link layer address.");
        EXPECT_EQ(log.count_containing("TUN/TAP link layer address set to"), 0);
    }
}
