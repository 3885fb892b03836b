// The settings exported to the script environment.
#include <map>
#include <string>

#include "core/env_set.h"
#include "options_fixture.h"

namespace {

class EnvironmentTest : public OptionsTest {
protected:
    void SetUp() override
    {
        OptionsTest::SetUp();
        gc_ = gc_new();
        es_ = env_set_create(&gc_);
    }
    void TearDown() override
    {
        env_set_destroy(es_);
        gc_free(&gc_);
        OptionsTest::TearDown();
    }
    std::map<std::string, std::string> vars() const
    {
        std::map<std::string, std::string> m;
        for (const struct env_item *e = es_->list; e; e = e->next) {
            const std::string s = e->string;
            const size_t eq = s.find('=');
            m.emplace(s.substr(0, eq), eq == std::string::npos ? "" : s.substr(eq + 1));
        }
        return m;
    }
    struct gc_arena gc_ {};
    struct env_set *es_ = nullptr;
};

TEST_F(EnvironmentTest, SingleProfile)
{
    apply("verb 3\n");
    options_postprocess_mutate(&o_);
    setenv_settings(es_, &o_);
    const auto v = vars();
    EXPECT_EQ(v.at("verb"), "3");
    EXPECT_EQ(v.at("daemon"), "0");
    EXPECT_EQ(v.at("daemon_log_redirect"), "0");
    EXPECT_EQ(v.at("daemon_pid"), std::to_string(getpid()));
    EXPECT_GT(std::stoul(v.at("daemon_start_time")), 0u);
    EXPECT_EQ(v.at("proto_1"), "udp");
    EXPECT_EQ(v.at("local_port_1"), "1194");
    EXPECT_EQ(v.at("remote_port_1"), "1194");
    EXPECT_EQ(v.count("local_1"), 0u);
    EXPECT_EQ(v.count("remote_1"), 0u);
    EXPECT_EQ(v.count("config"), 0u);
    EXPECT_EQ(v.count("proto_2"), 0u);
}

TEST_F(EnvironmentTest, ProfilesInDefinitionOrder)
{
    apply("remote a.example\nremote b.example 1195\nremote c.example 1196 tcp-client\n"
          "socks-proxy socks.example\n");
    options_postprocess_mutate(&o_);
    setenv_settings(es_, &o_);
    const auto v = vars();
    EXPECT_EQ(v.at("remote_1"), "a.example");
    EXPECT_EQ(v.at("remote_2"), "b.example");
    EXPECT_EQ(v.at("remote_3"), "c.example");
    EXPECT_EQ(v.at("remote_port_2"), "1195");
    EXPECT_EQ(v.at("proto_3"), "tcp-client");
    EXPECT_EQ(v.at("socks_proxy_server_1"), "socks.example");
    EXPECT_EQ(v.at("socks_proxy_port_1"), "1080");
}

TEST_F(EnvironmentTest, ProxyOfAProfile)
{
    apply("proto tcp-client\nremote r.example\nhttp-proxy proxy.example 3128\n");
    options_postprocess_mutate(&o_);
    setenv_settings(es_, &o_);
    const auto v = vars();
    EXPECT_EQ(v.at("http_proxy_server_1"), "proxy.example");
    EXPECT_EQ(v.at("http_proxy_port_1"), "3128");
}

TEST_F(EnvironmentTest, SetenvDirective)
{
    options_string_import(&o_, "setenv AA 1\nsetenv BB\nsetenv C 1\nsetenv FORWARD_COMPATIBLE 1\n"
                               "setenv SERVER_POLL_TIMEOUT 9\nsetenv REMOTE_RANDOM_HOSTNAME\n",
                          LOGF_IMPORT_ERROR, PERMIT_MASK_PLUGIN_CONFIG, nullptr, es_);
    const auto v = vars();
    EXPECT_EQ(v.at("AA"), "1");
    EXPECT_EQ(v.at("BB"), "");
    EXPECT_EQ(v.count("C"), 0u);
    EXPECT_TRUE(logged("--setenv name 'C' is too short (2 chars min)"));
    EXPECT_EQ(v.at("FORWARD_COMPATIBLE"), "1");
    EXPECT_EQ(v.count("SERVER_POLL_TIMEOUT"), 0u);
    EXPECT_EQ(v.count("REMOTE_RANDOM_HOSTNAME"), 0u);
    EXPECT_EQ(o_.server_poll_timeout, 9);
    EXPECT_TRUE(o_.sockflags & SOCKF_REMOTE_RANDOM_HOSTNAME);
    EXPECT_EQ(o_.forward_compatible, 1);
}

TEST_F(EnvironmentTest, ForeignOptionsAreNumbered)
{
    char *a[] = {(char *)"dhcp-option", (char *)"DNS", (char *)"10.0.0.1"};
    foreign_option(&o_, a, 3, es_);
    std::string big(300, 'x');
    char *b[] = {(char *)"dhcp-option", (char *)"DOMAIN", big.data()};
    foreign_option(&o_, b, 3, es_);
    char *c[] = {(char *)"dhcp-option", nullptr, (char *)"WINS"};
    foreign_option(&o_, c, 3, es_);
    const auto v = vars();
    EXPECT_EQ(v.at("foreign_option_1"), "dhcp-option DNS 10.0.0.1");
    EXPECT_EQ(v.count("foreign_option_2"), 0u);
    EXPECT_EQ(v.at("foreign_option_3"), "dhcp-option WINS");
    EXPECT_TRUE(logged("foreign_option: name/value overflow"));
    EXPECT_EQ(o_.foreign_option_index, 3);
}

} // namespace
