// The options compatibility string and its comparison.
#include <string>

#include "core/mtu.h"
#include "options_fixture.h"

namespace {

// One configuration and the two strings it must give: the one this side sends, and the one it
// expects from its peer.
struct compat_case {
    const char *name;
    // Configuration text with one directive on each line, imported the way a plug-in's would be.
    const char *config;
    const char *ifconfig; // the device's address text, local then remote view
    // The same two addresses seen from the peer, so they stand in reverse order; null where the
    // row has no addresses.
    const char *ifconfig_remote;
    const char *local;
    const char *remote;
};

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class CompatTest : public OptionsTest {};

// The two strings differ only where the ends play opposite roles: key direction 1 against 0, TCP
// server against client, TLS server against client, and the address order. Other items must be the
// same on both sides.
TEST_F(CompatTest, Table)
{
    const compat_case cases[] = {
        {"static key", "dev tun\nsecret key.txt\n", nullptr, nullptr,
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,cipher BF-CBC,auth SHA1,keysize "
         "128,secret",
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,cipher BF-CBC,auth SHA1,keysize "
         "128,secret"},
        {"static key with direction", "dev tun\nsecret key.txt 1\n", nullptr, nullptr,
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,keydir 1,cipher BF-CBC,auth "
         "SHA1,keysize 128,secret",
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,keydir 0,cipher BF-CBC,auth "
         "SHA1,keysize 128,secret"},
        {"tls server over tcp", "dev tun\nproto tcp-server\ntls-server\ntls-auth ta.key 0\n",
         nullptr, nullptr,
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_SERVER,keydir 0,cipher "
         "BF-CBC,auth SHA1,keysize 128,tls-auth,key-method 2,tls-server",
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,keydir 1,cipher "
         "BF-CBC,auth SHA1,keysize 128,tls-auth,key-method 2,tls-client"},
        {"tls client with compression", "dev tun\ntls-client\ncomp-lzo\ncipher AES-256-CBC\n"
                                        "auth SHA256\n",
         nullptr, nullptr,
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,comp-lzo,cipher AES-256-CBC,auth "
         "SHA256,keysize 256,key-method 2,tls-client",
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,comp-lzo,cipher AES-256-CBC,auth "
         "SHA256,keysize 256,key-method 2,tls-server"},
        {"fragment on tap", "dev tap0\nfragment 1300\ntun-ipv6\n", nullptr, nullptr,
         "V4,dev-type tap,link-mtu 1544,tun-mtu 1500,proto UDPv4,tun-ipv6,mtu-dynamic",
         "V4,dev-type tap,link-mtu 1544,tun-mtu 1500,proto UDPv4,tun-ipv6,mtu-dynamic"},
        {"no crypto, key method 1", "dev tun\nkey-method 1\n", nullptr, nullptr,
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4",
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4"},
        {"no cipher, no digest, keysize and flags",
         "dev tun\nsecret k\ncipher none\nauth none\nno-replay\nno-iv\n", nullptr, nullptr,
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,cipher [null-cipher],auth "
         "[null-digest],keysize 0,secret,no-replay,no-iv",
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,cipher [null-cipher],auth "
         "[null-digest],keysize 0,secret,no-replay,no-iv"},
        {"point-to-point addresses", "dev tun\n", "10.8.0.2 10.8.0.1", "10.8.0.1 10.8.0.2",
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,ifconfig 10.8.0.2 10.8.0.1",
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,ifconfig 10.8.0.1 10.8.0.2"},
        {"pulling client has no ifconfig item", "dev tun\npull\n", "10.8.0.2 10.8.0.1",
         "10.8.0.1 10.8.0.2", "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4",
         "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4"},
        {"unknown device type", "secret k\nkeysize 256\ncipher AES-128-CBC\n", nullptr, nullptr,
         "V4,dev-type [unknown-dev-type],link-mtu 1544,tun-mtu 1500,proto UDPv4,cipher "
         "AES-128-CBC,auth SHA1,keysize 256,secret",
         "V4,dev-type [unknown-dev-type],link-mtu 1544,tun-mtu 1500,proto UDPv4,cipher "
         "AES-128-CBC,auth SHA1,keysize 256,secret"},
    };
    // The MTU values in the expected strings are simply those passed in below (1544 and 1500), so
    // they don't vary with the cipher or digest of a row.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new record for each row, since directives imported into the fixture's o_ would add up
        // from one row to the next.
        struct options o;
        init_options(&o, true);
        options_string_import(&o, tc.config, LOGF_IMPORT_ERROR, PERMIT_MASK_PLUGIN_CONFIG,
                              nullptr, nullptr);
        // The import logs errors and goes on, so an empty log is the sign that it raised no
        // complaint about the row's configuration.
        EXPECT_TRUE(lines().empty());
        // The arena owns the strings made below, so it must live until both have been compared.
        struct gc_arena gc = gc_new();
        // The false asks for this side's own string, the true on the next line for the one
        // expected from the peer.
        EXPECT_STREQ(options_string_ex(&o, 1544, 1500, tc.ifconfig, false, &gc), tc.local);
        EXPECT_STREQ(options_string_ex(&o, 1544, 1500, tc.ifconfig_remote, true, &gc), tc.remote);
        gc_free(&gc);
        uninit_options(&o);
    }
}

struct device_case {
    const char *name;
    const char *config;
    // Starts with a comma when not empty, because it is appended directly to the common head.
    const char *local_item; // ifconfig item of the local form, "" for none
    const char *remote_item;
};

TEST_F(CompatTest, DeviceAddressesFromTheOptions)
{
    const device_case cases[] = {
        {"point-to-point tun", "dev tun\nifconfig 10.8.0.1 10.8.0.2\n",
         ",ifconfig 10.8.0.2 10.8.0.1", ",ifconfig 10.8.0.1 10.8.0.2"},
        {"tun with topology subnet", "dev tun\ntopology subnet\nifconfig 10.8.0.5 255.255.255.0\n",
         ",ifconfig 10.8.0.0 255.255.255.0", ",ifconfig 10.8.0.0 255.255.255.0"},
        {"tap", "dev tap\nifconfig 192.168.7.9 255.255.0.0\n", ",ifconfig 192.168.0.0 255.255.0.0",
         ",ifconfig 192.168.0.0 255.255.0.0"},
        {"ifconfig-nowarn", "dev tun\nifconfig 10.8.0.1 10.8.0.2\nifconfig-nowarn\n", "", ""},
        {"pull", "dev tun\nifconfig 10.8.0.1 10.8.0.2\npull\n", "", ""},
        {"server mode", "dev tun\nifconfig 10.8.0.1 10.8.0.2\nmode server\n", "", ""},
        {"no ifconfig", "dev tun\n", "", ""},
    };
    // Starts zeroed, and only the two fields that matter for the expected numbers are set.
    struct frame frame {};
    frame.link_mtu = 1560;
    // The tunnel MTU is what remains of the link MTU: 1560 - 60 = 1500, the tun-mtu expected in
    // the head.
    frame.extra_frame = 60;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        struct options o;
        init_options(&o, true);
        options_string_import(&o, tc.config, LOGF_IMPORT_ERROR, PERMIT_MASK_PLUGIN_CONFIG,
                              nullptr, nullptr);
        struct gc_arena gc = gc_new();
        // The device type is picked by searching the whole configuration text, so a row must not
        // use "tap" or "null" for anything but its device.
        const std::string head = std::string("V4,dev-type ") +
                                 (strstr(tc.config, "tap") ? "tap" : strstr(tc.config, "null") ? "null" : "tun") +
                                 ",link-mtu 1560,tun-mtu 1500,proto UDPv4";
        // The null stands where a device would be passed, so the addresses can come only from the
        // options. The result is copied into a std::string, so the comparison doesn't depend on
        // the arena.
        EXPECT_EQ(std::string(options_string(&o, &frame, nullptr, false, &gc)), head + tc.local_item);
        EXPECT_EQ(std::string(options_string(&o, &frame, nullptr, true, &gc)), head + tc.remote_item);
        gc_free(&gc);
        uninit_options(&o);
    }
}

TEST_F(CompatTest, EqualAndItemDifferences)
{
    const std::string expected = "V4,dev-type tun,cipher BF-CBC,tls-server";
    // The first argument must be writable text, so the tests pass a std::string's own buffer and
    // not a literal.
    std::string same = expected;
    EXPECT_TRUE(options_cmp_equal(same.data(), expected.c_str()));
    EXPECT_TRUE(lines().empty());

    std::string differs = "V4,dev-type tun,cipher AES-256-CBC,tls-server";
    EXPECT_FALSE(options_cmp_equal(differs.data(), expected.c_str()));
    // The previous call returned false without a word; the explanation comes from options_warning,
    // which is called separately.
    EXPECT_TRUE(lines().empty()); // comparison alone logs nothing for the same version

    // The first argument is the peer's text and the second this side's, which decides what is
    // called remote and local in the message. Items are paired by their first word, so the two
    // cipher items give one line instead of two.
    options_warning(differs.data(), expected.c_str());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].text, "WARNING: 'cipher' is used inconsistently, local='cipher BF-CBC', "
                               "remote='cipher AES-256-CBC'");
    EXPECT_EQ(lines()[0].flags, LOGF_WARN);
}

// Each side has one item that the other lacks. The one found only locally is reported first, then
// the one found only at the peer.
TEST_F(CompatTest, ItemsPresentOnOneSide)
{
    std::string actual = "V4,dev-type tun,comp-lzo";
    options_warning(actual.data(), "V4,dev-type tun,mtu-dynamic");
    // Stops the test if a line is absent, because the next checks index into the list.
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[0].text, "WARNING: 'mtu-dynamic' is present in local config but missing in "
                               "remote config, local='mtu-dynamic'");
    EXPECT_EQ(lines()[1].text, "WARNING: 'comp-lzo' is present in remote config but missing in "
                               "local config, remote='comp-lzo'");
}

// Both the version and the device type differ, yet the result is equal: with different versions a
// mismatch is only noted.
TEST_F(CompatTest, VersionDifferenceIsANoteAndEqual)
{
    set_debug_level(4, 0);
    std::string actual = "V3,dev-type tap";
    EXPECT_TRUE(options_cmp_equal(actual.data(), "V4,dev-type tun"));
    ASSERT_GE(lines().size(), 2u);
    EXPECT_EQ(lines()[0].text, "NOTE: Options consistency check may be skewed by version differences");
    // The version item has no keyword of its own, so it is reported under the word "version" with
    // V4 and V3 as values.
    EXPECT_TRUE(logged("WARNING: 'version' is used inconsistently, local='version V4', "
                       "remote='version V3'"));
    EXPECT_TRUE(logged("WARNING: 'dev-type' is used inconsistently"));
    // None of these lines may carry the LOGF_WARN flag seen in the same-version test.
    for (const auto &l : lines())
        EXPECT_EQ(l.flags, LOGF_OPTIONS_STRINGS);
}

// The last byte within the given length is overwritten with a NUL before comparing. Of the five
// bytes V4,xY the Y is lost, and V4,x matches.
TEST_F(CompatTest, ReceivedTextIsCutAtItsLength)
{
    char actual[] = {'V', '4', ',', 'x', 'Y'}; // no NUL of its own
    EXPECT_TRUE(options_cmp_equal_safe(actual, "V4,x", sizeof(actual)));
    EXPECT_EQ(actual[4], '\0');
    char empty[] = {'Z'};
    // With length 0 there is no room even for the NUL: the call must report equality and leave the
    // buffer untouched.
    EXPECT_TRUE(options_cmp_equal_safe(empty, "V4", 0));
    EXPECT_EQ(empty[0], 'Z');
}

TEST_F(CompatTest, PeerTextIsMadePrintable)
{
    // An escape character followed by [2J clears many terminals. The hex escape ends at the
    // bracket, which is no hex digit.
    std::string actual = "V4,bad\x1b[2Jitem";
    options_warning(actual.data(), "V4");
    ASSERT_EQ(lines().size(), 1u);
    // Only the control byte is looked for, so the test leaves open what takes its place.
    EXPECT_EQ(lines()[0].text.find('\x1b'), std::string::npos);
}

TEST_F(CompatTest, Version)
{
    struct gc_arena gc = gc_new();
    // The version is the text before the first comma. The input is a literal that can't be cut in
    // place, so the result is separate text tied to the arena.
    EXPECT_STREQ(options_string_version("V4,dev-type tun", &gc), "V4");
    gc_free(&gc);
}

} // namespace
