// Which directives each source accepts: the command line and its files, options
// pulled from a server, a client-specific file, plug-in configuration output
// and a connection block.
#include <gtest/gtest.h>

#include <string>

#include "core/env_set.h"
#include "net/route.h"
#include "options_fixture.h"

namespace {

struct mask_case {
    const char *line;
    bool local;      // command line and configuration files
    bool pulled;     // pushed by a server (routes allowed)
    bool client;     // client-config-dir file, client-connect output
    bool plugin;     // configuration lines returned by a plug-in at start
    bool connection; // inside a <connection> block
};

const mask_case mask_cases[] = {
    {"dev tun", true, false, false, true, false},
    {"ifconfig 10.1.0.1 10.1.0.2", true, true, false, true, false},
    {"route 10.0.0.0 255.0.0.0", true, true, false, true, false},
    {"route-gateway 10.1.0.1", true, true, false, true, false},
    {"redirect-gateway def1", true, true, false, true, false},
    {"dhcp-option DNS 10.1.0.1", true, true, false, true, false},
    {"setenv-safe NAME value", true, true, false, true, false},
    {"setenv NAME value", true, false, false, true, false},
    {"ping 10", true, true, true, true, false},
    {"inactive 60", true, true, true, true, false},
    {"socket-flags TCP_NODELAY", true, true, true, true, false},
    {"rcvbuf 100000", true, true, false, true, false},
    {"shaper 1000", true, true, false, true, false},
    {"persist-tun", true, true, false, true, false},
    {"persist-local-ip", true, false, false, true, false},
    {"explicit-exit-notify", true, true, false, true, false},
    {"comp-lzo", true, true, true, true, false},
    {"verb 4", true, true, false, true, false},
    {"echo hello", true, true, true, true, false},
    {"push \"ping 5\"", true, false, true, true, false},
    {"push-reset", false, false, true, false, false},
    {"iroute 10.0.0.0 255.0.0.0", false, false, true, false, false},
    {"ifconfig-push 10.8.0.5 10.8.0.6", false, false, true, false, false},
    {"disable", false, false, true, false, false},
    {"max-routes-per-client 10", true, false, true, true, false},
    {"push-continuation 1", false, true, false, false, false},
    {"plugin /nonexistent/p.so", true, false, false, false, false},
    {"key-direction 1", true, false, false, true, false},
    {"cipher AES-256-CBC", true, false, false, true, false},
    {"tls-timeout 5", true, false, false, true, false},
    {"up /bin/true", true, false, false, true, false},
    {"client-connect /bin/true", true, false, false, true, false},
    {"tun-mtu 1400", true, false, false, true, false},
    {"nice 5", true, false, false, true, false},
    {"user nobody", true, false, false, true, false},
    {"remote 10.9.9.9", true, false, false, true, true},
    {"port 1195", true, false, false, true, true},
    {"proto tcp-client", true, false, false, true, true},
    {"http-proxy 10.9.9.1 8080", true, false, false, true, true},
    {"socks-proxy 10.9.9.1", true, false, false, true, true},
    {"nobind", true, false, false, true, true},
};

class MaskTest : public OptionsTest, public ::testing::WithParamInterface<mask_case> {
protected:
    // Whether the source with this mask applies the line.
    bool accepts(const std::string &text, unsigned mask)
    {
        struct options o;
        init_options(&o, true);
        struct env_set *es = env_set_create(nullptr);
        lines().clear();
        unsigned found = 0;
        options_string_import(&o, text.c_str(), LOGF_IMPORT_ERROR, mask, &found, es);
        env_set_destroy(es);
        uninit_options(&o);
        return !logged("cannot be used in this context");
    }
    bool pulled(const std::string &line)
    {
        struct options o;
        init_options(&o, true);
        struct env_set *es = env_set_create(nullptr);
        lines().clear();
        struct buffer buf;
        buf_set_read(&buf, (const uint8_t *)line.c_str(), (int)line.size());
        unsigned found = 0;
        apply_push_options(&o, &buf, PERMIT_MASK_PULL | PERMIT_ROUTE, &found, es);
        env_set_destroy(es);
        uninit_options(&o);
        return !logged("cannot be used in this context");
    }
};

TEST_P(MaskTest, SourcesAcceptTheirClasses)
{
    const mask_case &c = GetParam();
    SCOPED_TRACE(c.line);
    const std::string line = std::string(c.line) + "\n";
    EXPECT_EQ(accepts(line, PERMIT_MASK_LOCAL), c.local) << "local";
    EXPECT_EQ(pulled(c.line), c.pulled) << "pulled";
    EXPECT_EQ(accepts(line, PERMIT_MASK_CLIENT_INSTANCE), c.client) << "client-specific";
    EXPECT_EQ(accepts(line, PERMIT_MASK_PLUGIN_CONFIG), c.plugin) << "plug-in";
    EXPECT_EQ(accepts("<connection>\nremote 10.9.9.8\n" + line + "</connection>\n",
                      PERMIT_MASK_PLUGIN_CONFIG),
              c.connection)
        << "connection block";
}

INSTANTIATE_TEST_SUITE_P(Sources, MaskTest, ::testing::ValuesIn(mask_cases));

// Without route-nopull a pulled route is taken; the mask then lacks the class.
TEST_F(OptionsTest, PulledRouteNeedsTheRouteClass)
{
    const char *text = "route 10.0.0.0 255.0.0.0";
    struct buffer buf;
    buf_set_read(&buf, (const uint8_t *)text, (int)strlen(text));
    apply_push_options(&o_, &buf, PERMIT_MASK_PULL, nullptr, nullptr);
    EXPECT_TRUE(logged("option 'route' cannot be used in this context"));
    EXPECT_TRUE(o_.routes == nullptr || o_.routes->n == 0);
}

} // namespace
