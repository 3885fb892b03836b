// The shorthand directives as the settings dump at verbosity 4 shows them
// after post-processing, and the dump itself.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/helper.h"
#include "net/route.h"
#include "options_fixture.h"

namespace {

class ShorthandTest : public OptionsTest {
protected:
    // Reads the configuration as the command line would (refusals end the
    // program), post-processes it and dumps it at verbosity 4.
    void dump(const char *text)
    {
        // Local permissions allow directives such as "server" that a pushed or per-client source
        // may not use.
        options_string_import(&o_, text, LOGF_OPTION_ERROR, PERMIT_MASK_LOCAL, nullptr, nullptr);
        options_postprocess(&o_);
        set_debug_level(4, 0);
        // Cleared after post-processing, so that lines() holds the dump alone and its first and
        // last lines can be checked.
        lines().clear();
        show_settings(&o_);
    }
    // "name = value" lines of the dump.
    std::string value(const std::string &name) const
    {
        // The closing " = " keeps one name from matching a longer one, such as ping_rec_timeout
        // and ping_rec_timeout_action.
        const std::string prefix = "  " + name + " = ";
        // The first match wins. This matters for names that are printed several times, such as
        // array elements and the fields of connection profiles.
        for (const auto &l : lines())
            if (l.text.rfind(prefix, 0) == 0)
                return l.text.substr(prefix.size());
        // Differs from an empty value, so a misspelt or dropped setting fails with a clear text.
        return "<missing>";
    }
    // Returns the values in dump order, with the quotes the dump puts around them. The cut at 15
    // is the length of "  push_entry = ".
    std::vector<std::string> pushed() const
    {
        std::vector<std::string> v;
        for (const auto &l : lines())
            if (l.text.rfind("  push_entry = ", 0) == 0)
                v.push_back(l.text.substr(15));
        return v;
    }
};

// A macro, so that it joins the neighbouring string literals. The text before it has to end with a
// newline, or "tls-server" would run into the previous directive.
#define SERVER_KEYS "tls-server\nca ca.crt\ncert s.crt\nkey s.key\ndh dh.pem\n"

TEST_F(ShorthandTest, ServerNet30)
{
    dump("dev tun\nserver 10.8.0.0 255.255.255.0\n" SERVER_KEYS);
    EXPECT_EQ(value("mode"), "1");
    EXPECT_EQ(value("tls_server"), "ENABLED");
    // In a /24 the server takes .1 and uses .2 as its peer address, which fills the first block of
    // four.
    EXPECT_EQ(value("ifconfig_local"), "'10.8.0.1'");
    EXPECT_EQ(value("ifconfig_remote_netmask"), "'10.8.0.2'");
    EXPECT_EQ(value("ifconfig_pool_defined"), "ENABLED");
    // The pool begins with the second block of four, at .4. The last block, .252 to .255, is held
    // back, so it ends at 255 - 4 = .251.
    EXPECT_EQ(value("ifconfig_pool_start"), "10.8.0.4");
    EXPECT_EQ(value("ifconfig_pool_end"), "10.8.0.251");
    EXPECT_EQ(value("ifconfig_pool_netmask"), "0.0.0.0");
    EXPECT_EQ(value("server_network"), "10.8.0.0");
    EXPECT_EQ(value("server_netmask"), "255.255.255.0");
    // Clients get a route to the server's own address and not to the whole subnet, since
    // client-to-client is off.
    EXPECT_EQ(pushed(), (std::vector<std::string>{"'route 10.8.0.1'", "'topology net30'"}));
    // The server itself routes the full subnet into the tunnel. The null gateway means that none
    // was named for it.
    ASSERT_TRUE(o_.routes);
    ASSERT_EQ(o_.routes->n, 1);
    EXPECT_STREQ(o_.routes->routes[0].network, "10.8.0.0");
    EXPECT_STREQ(o_.routes->routes[0].netmask, "255.255.255.0");
    EXPECT_EQ(o_.routes->routes[0].gateway, nullptr);
    EXPECT_FALSE(o_.push_ifconfig_constraint_defined);
}

TEST_F(ShorthandTest, ServerNet30ClientToClientPushesTheSubnet)
{
    dump("dev tun\nserver 10.8.0.0 255.255.255.0\nclient-to-client\n" SERVER_KEYS);
    // One route for the whole /24 takes the place of the host route, because clients must now
    // reach each other as well.
    EXPECT_EQ(pushed(),
              (std::vector<std::string>{"'route 10.8.0.0 255.255.255.0'", "'topology net30'"}));
}

TEST_F(ShorthandTest, ServerSubnet)
{
    dump("dev tun\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n" SERVER_KEYS);
    EXPECT_EQ(value("ifconfig_local"), "'10.8.0.1'");
    // In this topology the second ifconfig value is a netmask and not a peer address.
    EXPECT_EQ(value("ifconfig_remote_netmask"), "'255.255.255.0'");
    // No peer address is needed, so the pool begins right after the server at .2. It ends at .253,
    // one lower than the tap pool for a network of the same size.
    EXPECT_EQ(value("ifconfig_pool_start"), "10.8.0.2");
    EXPECT_EQ(value("ifconfig_pool_end"), "10.8.0.253");
    EXPECT_EQ(value("ifconfig_pool_netmask"), "255.255.255.0");
    EXPECT_EQ(pushed(),
              (std::vector<std::string>{"'route-gateway 10.8.0.1'", "'topology subnet'"}));
    EXPECT_EQ(o_.routes, nullptr); // no route of its own
    EXPECT_TRUE(o_.push_ifconfig_constraint_defined);
    EXPECT_EQ(o_.push_ifconfig_constraint_network, 0x0A080000u);
    EXPECT_EQ(o_.push_ifconfig_constraint_netmask, 0xFFFFFF00u);
}

TEST_F(ShorthandTest, ServerP2pTopologyPushesOnlyTheTopology)
{
    dump("dev tun\ntopology p2p\nserver 10.8.0.0 255.255.255.0\n" SERVER_KEYS);
    // Addresses are laid out as in net30, with a peer at .2 and the pool from .4, but no route is
    // pushed. The server's own route stays.
    EXPECT_EQ(value("ifconfig_remote_netmask"), "'10.8.0.2'");
    EXPECT_EQ(value("ifconfig_pool_start"), "10.8.0.4");
    EXPECT_EQ(pushed(), (std::vector<std::string>{"'topology p2p'"}));
    ASSERT_TRUE(o_.routes);
    EXPECT_EQ(o_.routes->n, 1);
}

TEST_F(ShorthandTest, ServerTunSlash29HasNoPoolReserve)
{
    dump("dev tun\nserver 10.8.0.0 255.255.255.248\n" SERVER_KEYS);
    // The /29 spans .0 to .7. Holding back the last four addresses, as in a /24, would end the
    // pool at .3, below its start at .4, so it runs to the last address instead.
    EXPECT_EQ(value("ifconfig_pool_start"), "10.8.0.4");
    EXPECT_EQ(value("ifconfig_pool_end"), "10.8.0.7");
}

TEST_F(ShorthandTest, ServerNopoolKeepsRouteAndPush)
{
    // "nopool" leaves the pool to the ifconfig-pool line. The route and the pushed entries are the
    // same as for a plain "server".
    dump("dev tun\nserver 10.8.0.0 255.255.255.0 nopool\nifconfig-pool 10.8.0.100 10.8.0.120\n"
         SERVER_KEYS);
    EXPECT_EQ(value("ifconfig_pool_start"), "10.8.0.100");
    EXPECT_EQ(value("ifconfig_pool_end"), "10.8.0.120");
    EXPECT_EQ(pushed(), (std::vector<std::string>{"'route 10.8.0.1'", "'topology net30'"}));
}

TEST_F(ShorthandTest, ServerTap)
{
    dump("dev tap\nserver 192.168.5.0 255.255.255.0\n" SERVER_KEYS);
    EXPECT_EQ(value("ifconfig_local"), "'192.168.5.1'");
    EXPECT_EQ(value("ifconfig_remote_netmask"), "'255.255.255.0'");
    // Tap addresses behave like those of an ordinary LAN: the server has .1, the pool covers .2 to
    // .254, and the broadcast address .255 is left out.
    EXPECT_EQ(value("ifconfig_pool_start"), "192.168.5.2");
    EXPECT_EQ(value("ifconfig_pool_end"), "192.168.5.254");
    EXPECT_EQ(value("ifconfig_pool_netmask"), "255.255.255.0");
    // No topology is pushed, as that setting concerns tun devices.
    EXPECT_EQ(pushed(), (std::vector<std::string>{"'route-gateway 192.168.5.1'"}));
    EXPECT_TRUE(o_.push_ifconfig_constraint_defined);
}

TEST_F(ShorthandTest, ServerBridgeWithPool)
{
    dump("dev tap\nserver-bridge 192.168.8.4 255.255.255.0 192.168.8.128 192.168.8.254\n"
         SERVER_KEYS);
    EXPECT_EQ(value("mode"), "1");
    EXPECT_EQ(value("server_bridge_ip"), "192.168.8.4");
    EXPECT_EQ(value("ifconfig_pool_start"), "192.168.8.128");
    EXPECT_EQ(value("ifconfig_pool_end"), "192.168.8.254");
    EXPECT_EQ(value("ifconfig_pool_netmask"), "255.255.255.0");
    // The first address given is pushed as the gateway; it does not become a tunnel address of
    // this end.
    EXPECT_EQ(value("ifconfig_local"), "'[UNDEF]'");
    EXPECT_EQ(pushed(), (std::vector<std::string>{"'route-gateway 192.168.8.4'"}));
}

TEST_F(ShorthandTest, ServerBridgeProxyDhcp)
{
    dump("dev tap\nserver-bridge\n" SERVER_KEYS);
    // Without parameters, the gateway and the addresses are left to a DHCP server: the literal
    // "dhcp" is pushed and no pool is defined.
    EXPECT_EQ(pushed(), (std::vector<std::string>{"'route-gateway dhcp'"}));
    EXPECT_EQ(value("ifconfig_pool_defined"), "DISABLED");
}

TEST_F(ShorthandTest, ServerBridgeNogwPushesNothing)
{
    dump("dev tap\nserver-bridge nogw\n" SERVER_KEYS);
    // "nogw" removes the one entry that the bare form pushes; the pool is undefined in both.
    EXPECT_TRUE(pushed().empty());
    EXPECT_EQ(value("ifconfig_pool_defined"), "DISABLED");
    EXPECT_TRUE(o_.server_flags & SERVER_FLAG_NOGW);
}

TEST_F(ShorthandTest, Client)
{
    dump("dev tun\nclient\nremote 10.9.9.9\nca ca.crt\ncert c.crt\nkey c.key\n");
    // The single word "client" turns on both pull and the TLS client role; neither is written in
    // the configuration.
    EXPECT_EQ(value("client"), "ENABLED");
    EXPECT_EQ(value("pull"), "ENABLED");
    EXPECT_EQ(value("tls_client"), "ENABLED");
    EXPECT_EQ(value("tls_server"), "DISABLED");
    EXPECT_TRUE(pushed().empty());
}

TEST_F(ShorthandTest, KeepaliveServerPushesAfterTheServerEntries)
{
    dump("dev tun\nserver 10.8.0.0 255.255.255.0\nkeepalive 10 60\npush \"dhcp-option DNS "
         "10.8.0.1\"\n" SERVER_KEYS);
    EXPECT_EQ(value("ping_send_timeout"), "10");
    // The server waits 2 * 60 = 120 seconds while it pushes 60 to its clients, so a client notices
    // a dead link first.
    EXPECT_EQ(value("ping_rec_timeout"), "120");
    EXPECT_EQ(value("ping_rec_timeout_action"), "2");
    // The explicit push comes first even though its line is the last of the three. It is stored
    // while reading, whereas "server" and "keepalive" add their entries in post-processing, in
    // that order.
    EXPECT_EQ(pushed(),
              (std::vector<std::string>{"'dhcp-option DNS 10.8.0.1'", "'route 10.8.0.1'",
                                        "'topology net30'", "'ping 10'", "'ping-restart 60'"}));
}

TEST_F(ShorthandTest, KeepalivePointToPoint)
{
    dump("dev null\nkeepalive 10 60\n");
    EXPECT_EQ(value("keepalive_ping"), "10");
    EXPECT_EQ(value("keepalive_timeout"), "60");
    EXPECT_EQ(value("ping_send_timeout"), "10");
    // Without server mode the timeout is used as given, with no doubling, and there is no client
    // to push to.
    EXPECT_EQ(value("ping_rec_timeout"), "60");
    EXPECT_EQ(value("ping_rec_timeout_action"), "2");
    EXPECT_TRUE(pushed().empty());
}

TEST_F(ShorthandTest, TcpNodelayInServerMode)
{
    dump("dev tun\nproto tcp-server\nserver 10.8.0.0 255.255.255.0\ntcp-nodelay\nkeepalive 10 "
         "60\n" SERVER_KEYS);
    // The flag is set for the server's own sockets and also pushed, so both directions use it.
    EXPECT_EQ(value("sockflags"), std::to_string(SOCKF_TCP_NODELAY));
    const std::vector<std::string> p = pushed();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back(), "'socket-flags TCP_NODELAY'");
    // The five entries are the route, the topology, the two ping settings and, at the end, the
    // socket flag.
    EXPECT_EQ(p.size(), 5u);
}

TEST_F(ShorthandTest, DumpFormsAndOrder)
{
    dump("dev null\nsecret [[INLINE]]\n<secret>\n" /* not a key, never shown */
         "0123456789abcdef-SECRET-TEXT\n</secret>\nverb 4\n");
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines()[0].text, "Current Parameter Settings:");
    EXPECT_EQ(lines()[0].flags, LOGF_SHOW_SETTINGS);
    // The dump shows the marker where the file name would stand. The inline text is kept apart
    // from it, which keeps key material out of the log.
    EXPECT_EQ(value("shared_secret_file"), "'[[INLINE]]'");
    EXPECT_FALSE(logged("SECRET-TEXT"));
    // The text came from a string and not from a file, so there is no configuration path to show.
    EXPECT_EQ(value("config"), "'[UNDEF]'");
    EXPECT_EQ(value("engine"), "DISABLED");
    EXPECT_EQ(value("pkcs11_private_mode"), "00000000");
    EXPECT_EQ(value("remote_cert_ku[i]"), "0");
    // The name contains a literal "[i]", so the 16 elements cannot be told apart. They are printed
    // even when zero, while unset providers further down give no line at all.
    EXPECT_EQ(count_logged("  remote_cert_ku[i] = "), 16);
    EXPECT_EQ(count_logged("  pkcs11_protected_authentication = "), 16);
    EXPECT_EQ(count_logged("  pkcs11_providers = "), 0);
    // the profile block: only the default profile
    std::vector<std::string> profile;
    for (const auto &l : lines())
        if (l.text.rfind("Connection profiles", 0) == 0)
            profile.push_back(l.text);
    // With no list of profiles, just the default one is printed, without numbered headings.
    EXPECT_EQ(profile,
              (std::vector<std::string>{"Connection profiles [default]:", "Connection profiles END"}));
    EXPECT_EQ(value("proto"), "udp");
    // Pins the end of the dump, so a setting added after this one makes the test fail.
    EXPECT_EQ(lines().back().text, "  auth_user_pass_file = '[UNDEF]'");
}

TEST_F(ShorthandTest, DumpIsSilentBelowVerbosityFour)
{
    options_string_import(&o_, "dev null\n", LOGF_OPTION_ERROR, PERMIT_MASK_LOCAL, nullptr,
                          nullptr);
    options_postprocess(&o_);
    set_debug_level(3, 0);
    // Messages from reading and post-processing would otherwise count as output of the dump.
    lines().clear();
    show_settings(&o_);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ShorthandTest, DumpShowsProfilesAndProxies)
{
    // The proxy is given inside the first block and must not leak into the default profile or the
    // second one. The protocol stands before both blocks and applies to each, as a proxy needs
    // TCP.
    dump("dev null\nproto tcp-client\n<connection>\nremote 10.9.9.9 443\nhttp-proxy 10.9.9.1 "
         "8080\n</connection>\n<connection>\nremote 10.9.9.8\n</connection>\n");
    std::vector<std::string> heads;
    // Headings and proxy markers are collected together because their order is what shows the
    // profile a proxy belongs to.
    for (const auto &l : lines())
        if (l.text.rfind("Connection profiles", 0) == 0 || l.text.find("http_proxy") != std::string::npos)
            heads.push_back(l.text);
    EXPECT_EQ(heads, (std::vector<std::string>{"Connection profiles [default]:",
                                               "Connection profiles [0]:", "BEGIN http_proxy",
                                               "END http_proxy", "Connection profiles [1]:",
                                               "Connection profiles END"}));
    // The proxy line names no authentication method, and the dump shows that as 'none'.
    EXPECT_TRUE(logged("  auth_method_string = 'none'"));
}

// The settings dump through the daemon, with an inline key in a file.
TEST(ShorthandDaemon, DumpAtVerbFourWithoutTheKey)
{
    char dir[] = "/tmp/corvane-dumpXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string d = dir;
    const std::string gen = std::string(CORVANE_EXE) + " --genkey --secret " + d + "/k >/dev/null";
    ASSERT_EQ(system(gen.c_str()), 0);
    // The parentheses group the commands so that one redirection collects their whole output. The
    // generated key lands between the secret tags, as it would in a hand-made file.
    const std::string conf = "(echo 'dev null'; echo 'test-crypto'; echo 'verb 4'; echo "
                             "'<secret>'; cat " + d + "/k; echo '</secret>') > " + d + "/c.conf";
    ASSERT_EQ(system(conf.c_str()), 0);
    // Both output streams go to one file, followed by the daemon's exit status. The shell's own
    // result is that of the last echo, so the assertion below says nothing about the daemon.
    const std::string cmd = std::string(CORVANE_EXE) + " --config " + d + "/c.conf > " + d +
                            "/out 2>&1; echo $? >> " + d + "/out";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string out;
    if (FILE *fp = fopen((d + "/out").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
            out.append(buf, n);
        fclose(fp);
    }
    EXPECT_NE(out.find(" Current Parameter Settings:\n"), std::string::npos) << out.substr(0, 500);
    // The key was read from inside the file, so the marker appears here too, while the next check
    // finds the real path of the configuration.
    EXPECT_NE(out.find("  shared_secret_file = '[[INLINE]]'\n"), std::string::npos);
    EXPECT_NE(out.find("  config = '" + d + "/c.conf'\n"), std::string::npos);
    // no line of the key file reaches the log
    int key_lines = 0;
    if (FILE *fp = fopen((d + "/k").c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, fp)) {
            // Comment lines are not key material and are left out of the count.
            if (line[0] == '#')
                continue;
            ++key_lines;
            // fgets keeps the newline, so a key line is found if it ends a log line, even with
            // other text in front of it.
            EXPECT_EQ(out.find(line), std::string::npos) << line;
        }
        fclose(fp);
    }
    // An unreadable or empty key file would let the loop pass without comparing anything; this
    // count rules that out.
    EXPECT_GT(key_lines, 10);
    // This is the daemon's exit status, appended by the echo in the command above.
    EXPECT_EQ(out.substr(out.size() - 2), "0\n");
    const std::string rm = "rm -rf " + d;
    EXPECT_EQ(system(rm.c_str()), 0);
}

} // namespace
