// Post-processing and connection profiles, the push list, the record's own
// operations and the value helpers.
#include <unistd.h>

#include <string>

#include "net/route.h"
#include "options_fixture.h"

namespace {

class PostprocessTest : public OptionsTest {
protected:
    // Neither the list nor the index is checked here. The configuration must be one for which
    // post-processing builds a list, which a lone plain remote does not.
    const struct connection_entry *profile(int i) const
    {
        return o_.connection_list->array[i];
    }
};

// No directive is applied first, so these are the values a configuration gets for whatever it
// leaves out. Several later tests lean on them, such as port 1194 for a remote without a port.
TEST_F(PostprocessTest, DefaultsOfTheRecord)
{
    EXPECT_EQ(o_.topology, TOPOLOGY_NET30);
    EXPECT_EQ(o_.ce.proto, PROTO_UDPv4);
    EXPECT_EQ(o_.ce.local_port, 1194);
    EXPECT_EQ(o_.ce.remote_port, 1194);
    EXPECT_EQ(o_.ce.bind_local, 1);
    EXPECT_EQ(o_.ce.connect_retry_seconds, 5);
    EXPECT_EQ(o_.ce.connect_timeout, 10);
    EXPECT_EQ(o_.resolve_retry_seconds, RESOLV_RETRY_INFINITE);
    EXPECT_EQ(o_.rcvbuf, 65536);
    EXPECT_EQ(o_.sndbuf, 65536);
    EXPECT_EQ(o_.mtu_discover_type, -1);
    EXPECT_EQ(o_.proto_force, -1);
    EXPECT_STREQ(o_.ciphername, "BF-CBC");
    EXPECT_STREQ(o_.authname, "SHA1");
    EXPECT_EQ(o_.key_method, 2);
    EXPECT_EQ(o_.replay_window, 64);
    EXPECT_EQ(o_.replay_time, 15);
    EXPECT_EQ(o_.pkcs11_pin_cache_period, -1);
    EXPECT_EQ(o_.max_routes, 100);
    EXPECT_EQ(o_.gc_owned, 1);
}

TEST_F(PostprocessTest, TmpDirFollowsTheEnvironment)
{
    const char *saved = getenv("TMPDIR");
    // The text is copied because setenv and unsetenv may invalidate the pointer from getenv.
    // Afterwards saved serves just as a flag that tells an unset variable from an empty one.
    std::string keep = saved ? saved : "";
    unsetenv("TMPDIR");
    struct options a;
    init_options(&a, false);
    EXPECT_STREQ(a.tmp_dir, "/tmp");
    // With false the record does not own its arena, in contrast to the fixture's record, where
    // gc_owned is 1.
    EXPECT_EQ(a.gc_owned, 0);
    uninit_options(&a);
    setenv("TMPDIR", "/var/tmp", 1);
    // The variable is read when a record is initialised, so the new value needs a second
    // init_options.
    init_options(&a, false);
    EXPECT_STREQ(a.tmp_dir, "/var/tmp");
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(PostprocessTest, OneRemoteNeedsNoProfileList)
{
    apply("remote vpn.example.net\n");
    options_postprocess_mutate(&o_);
    // A single remote is folded into o_.ce and the list stays null, so code that walks the
    // profiles has to cope with having no list.
    EXPECT_EQ(o_.connection_list, nullptr);
    EXPECT_STREQ(o_.ce.remote, "vpn.example.net");
    EXPECT_EQ(o_.ce.remote_port, 1194);
    EXPECT_EQ(o_.ce.proto, PROTO_UDPv4);
}

TEST_F(PostprocessTest, SeveralRemotesBecomeProfiles)
{
    // connect-retry stands outside any profile and must reach both. The first remote names no port
    // and keeps the default 1194, while the second overrides it with 1195.
    apply("connect-retry 9\nremote a.example\nremote b.example 1195\n");
    options_postprocess_mutate(&o_);
    ASSERT_NE(o_.connection_list, nullptr);
    ASSERT_EQ(o_.connection_list->len, 2);
    EXPECT_STREQ(profile(0)->remote, "a.example");
    EXPECT_EQ(profile(0)->remote_port, 1194);
    EXPECT_STREQ(profile(1)->remote, "b.example");
    EXPECT_EQ(profile(1)->remote_port, 1195);
    EXPECT_EQ(profile(0)->connect_retry_seconds, 9);
    EXPECT_EQ(profile(1)->connect_retry_seconds, 9);
}

TEST_F(PostprocessTest, ProtoForceMakesAListAndDisablesOtherProtocols)
{
    apply("remote a.example 1194 tcp-client\nproto-force udp\n");
    options_postprocess_mutate(&o_);
    ASSERT_NE(o_.connection_list, nullptr);
    // One remote alone would give no list; proto-force is what creates it. The mismatching TCP
    // profile is flagged and stays in place, so the length is still 1.
    ASSERT_EQ(o_.connection_list->len, 1);
    EXPECT_TRUE(profile(0)->flags & CONN_FLAG_DISABLED);
}

TEST_F(PostprocessTest, TcpClientDoesNotBindUnlessAsked)
{
    // The two directives combine: "tcp" becomes the client variant of the protocol because
    // "client" is present.
    apply("proto tcp\nclient\n");
    options_postprocess_mutate(&o_);
    EXPECT_EQ(o_.ce.proto, PROTO_TCPv4_CLIENT);
    // The defaults are bind_local 1 and port 1194. A TCP client with no local port of its own
    // loses both in post-processing.
    EXPECT_EQ(o_.ce.bind_local, 0);
    EXPECT_EQ(o_.ce.local_port, 0);

    // A fresh record is used because o_ has already been post-processed. The explicit lport is the
    // one difference, and it keeps the binding and the port.
    struct options b;
    init_options(&b, true);
    options_string_import(&b, "proto tcp\nclient\nlport 2000\n", LOGF_IMPORT_ERROR,
                          PERMIT_MASK_PLUGIN_CONFIG, nullptr, nullptr);
    options_postprocess_mutate(&b);
    EXPECT_EQ(b.ce.bind_local, 1);
    EXPECT_EQ(b.ce.local_port, 2000);
    uninit_options(&b);
}

TEST_F(PostprocessTest, TapGetsExtraRoom)
{
    apply("dev tap\n");
    options_postprocess_mutate(&o_);
    // The extra 32 bytes come from the tap device type alone, as the tun record below gets 0.
    EXPECT_EQ(o_.tun_mtu_extra, 32);
    // Nothing in the configuration sets an MTU, so this flag is filled in by post-processing.
    EXPECT_EQ(o_.tun_mtu_defined, 1);
    struct options b;
    init_options(&b, true);
    options_string_import(&b, "dev tun\n", LOGF_IMPORT_ERROR, PERMIT_MASK_PLUGIN_CONFIG, nullptr,
                          nullptr);
    options_postprocess_mutate(&b);
    EXPECT_EQ(b.tun_mtu_extra, 0);
    uninit_options(&b);
}

TEST_F(PostprocessTest, HttpProxyOverride)
{
    apply("remote u.example 1194 udp\nremote t.example 443 tcp-client\n"
          "http-proxy-override proxy.example 8080\n");
    options_postprocess_mutate(&o_);
    ASSERT_EQ(o_.connection_list->len, 2);
    // The UDP profile cannot use an HTTP proxy, so it is disabled but keeps index 0. The TCP
    // profile takes the override and stays in use.
    EXPECT_TRUE(profile(0)->flags & CONN_FLAG_DISABLED);
    ASSERT_NE(profile(1)->http_proxy_options, nullptr);
    EXPECT_STREQ(profile(1)->http_proxy_options->server, "proxy.example");
    EXPECT_STREQ(profile(1)->http_proxy_options->user_agent, "Corvane-Autoproxy/1.0");
}

TEST_F(PostprocessTest, HttpProxyOverrideWithoutTcpProfilesWarns)
{
    apply("remote u.example\nhttp-proxy-override proxy.example 8080\n");
    options_postprocess_mutate(&o_);
    // With no TCP profile to carry the proxy, the override is dropped with a note.
    EXPECT_TRUE(logged("Note: option http-proxy-override ignored because no TCP-based connection "
                       "profiles are defined"));
    // The UDP profile stays enabled here, unlike in the test above; disabling it would leave no
    // profile to connect with. The list exists despite the single remote because the override asks
    // for one.
    EXPECT_FALSE(profile(0)->flags & CONN_FLAG_DISABLED);
}

TEST_F(PostprocessTest, HttpProxyOverrideBadPort)
{
    apply("http-proxy-override proxy.example 70000\n");
    // Port 70000 is above 65535. The refusal leaves both the override and the request for a list
    // unset, so post-processing sees no trace of the directive.
    EXPECT_EQ(o_.http_proxy_override, nullptr);
    EXPECT_EQ(o_.force_connection_list, 0);
    EXPECT_TRUE(logged("Bad http-proxy port number: 70000"));
}

TEST_F(PostprocessTest, FallbackProxyStore)
{
    EXPECT_EQ(parse_http_proxy_fallback(&o_, "p.example", "0", nullptr, LOGF_IMPORT_ERROR), nullptr);
    EXPECT_TRUE(logged("Bad http-proxy port number: 0"));
    // A refused answer must not leave a half-filled proxy in the store.
    EXPECT_EQ(o_.hpo_store, nullptr);
    // One character over the limit. The 79-character name below is the longest that is accepted,
    // and it must come back uncut.
    const std::string longname(80, 'n');
    EXPECT_EQ(parse_http_proxy_fallback(&o_, longname.c_str(), "8080", "nct", LOGF_IMPORT_ERROR),
              nullptr);
    EXPECT_TRUE(logged("Bad http-proxy server name (longer than 79 chars): " + longname));
    const std::string name79(79, 'm');
    struct http_proxy_options *a =
        parse_http_proxy_fallback(&o_, name79.c_str(), "8080", "nct", LOGF_IMPORT_ERROR);
    ASSERT_NE(a, nullptr);
    // This has to be checked before the next call, which overwrites the storage that a points to.
    EXPECT_EQ(std::string(a->server), name79);
    EXPECT_EQ(a->auth_retry, PROXY_AUTH_RETRY_AUTO_NCT);
    struct http_proxy_options *b =
        parse_http_proxy_fallback(&o_, "q.example", "3128", nullptr, LOGF_IMPORT_ERROR);
    // The equal pointers mean a caller that keeps an earlier result sees its contents change to
    // q.example.
    EXPECT_EQ(a, b); // each answer replaces the stored proxy
    EXPECT_STREQ(b->server, "q.example");
    EXPECT_EQ(b->port, 3128);
    EXPECT_EQ(b->auth_retry, PROXY_AUTH_RETRY_AUTO);
}

TEST_F(PostprocessTest, HttpProxyFallbackAppendsOneProfile)
{
    apply("remote u.example 1194 udp\nremote t1.example 443 tcp-client\n"
          "remote t2.example 443 tcp-client\nhttp-proxy-fallback\n");
    options_postprocess_mutate(&o_);
    // Three remotes plus one appended profile. The addition copies t1.example, the first TCP
    // remote: the UDP one is passed over and t2.example gets no copy.
    ASSERT_EQ(o_.connection_list->len, 4);
    EXPECT_STREQ(profile(3)->remote, "t1.example");
    EXPECT_TRUE(profile(3)->flags & CONN_FLAG_PROXY_FALLBACK);
    // The flag marks the profile as waiting for a proxy; the proxy itself is not known at this
    // point.
    EXPECT_EQ(profile(3)->http_proxy_options, nullptr);
}

TEST_F(PostprocessTest, PrePullRestoreUndoesPulledRoutes)
{
    apply("pull\nroute 10.1.0.0 255.255.0.0\n");
    options_postprocess_mutate(&o_);
    // The snapshot is taken in post-processing when "pull" is set, and it holds the configured
    // route 10.1.0.0.
    ASSERT_NE(o_.pre_pull, nullptr);
    for (const char *reply : {"route 10.2.0.0 255.255.0.0,route 10.3.0.0 255.255.0.0",
                              "route 10.4.0.0 255.255.0.0"}) {
        // The restore must come before each reply is applied. Without it the routes of both
        // replies would pile up: 1 configured + 2 + 1 = 4 instead of the 2 expected below.
        pre_pull_restore(&o_);
        struct buffer buf;
        // The length leaves out the terminating null, so the reply is delimited by its size alone.
        buf_set_read(&buf, (const uint8_t *)reply, (int)strlen(reply));
        apply_push_options(&o_, &buf, PERMIT_MASK_PULL | PERMIT_ROUTE, nullptr, nullptr);
    }
    ASSERT_EQ((o_.routes ? o_.routes->n : 0), 2);
    EXPECT_STREQ(o_.routes->routes[0].network, "10.1.0.0");
    EXPECT_STREQ(o_.routes->routes[1].network, "10.4.0.0");
}

TEST_F(PostprocessTest, PushList)
{
    // The second line is refused because commas separate the options in a push reply, and one
    // inside an option would split it. The third has two words after "push", which are joined with
    // a blank.
    apply("push \"route 10.0.0.0 255.0.0.0\"\n"
          "push \"route 10.0.0.0,255.0.0.0\"\n"
          "push route \"10.1.0.0 255.255.0.0\"\n");
    ASSERT_NE(o_.push_list.head, nullptr);
    EXPECT_STREQ(o_.push_list.head->option, "route 10.0.0.0 255.0.0.0");
    ASSERT_NE(o_.push_list.head->next, nullptr);
    EXPECT_STREQ(o_.push_list.head->next->option, "route 10.1.0.0 255.255.0.0");
    // The refused line leaves no gap: the second accepted entry follows the first and is also the
    // tail.
    EXPECT_EQ(o_.push_list.head->next, o_.push_list.tail);
    EXPECT_TRUE(logged("PUSH OPTION FAILED (illegal comma (',') in string): 'route "
                       "10.0.0.0,255.0.0.0'"));
}

TEST_F(PostprocessTest, OverlongPushLineIsRefusedNotCut)
{
    // command-line words have no line limit of their own
    std::string w = "setenv-safe A " + std::string(300, 'x');
    // The option is 14 + 300 = 314 characters long. The word array is handed to add_option
    // directly, since parse_line would refuse a word over 256 characters.
    char *p[] = {(char *)"push", w.data(), nullptr};
    add_option(&o_, p, nullptr, 0, 0, LOGF_IMPORT_ERROR, PERMIT_MASK_LOCAL, nullptr, nullptr);
    // A shortened entry would send clients a different value from the configured one, so nothing
    // is stored.
    EXPECT_EQ(o_.push_list.head, nullptr);
    EXPECT_TRUE(logged("PUSH OPTION FAILED (line is longer than 255 chars)"));
}

TEST_F(PostprocessTest, OptionsServerImport)
{
    // mkstemp replaces the X characters in place, so this has to be a writable array.
    char path[] = "/tmp/corvane-ccd-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // "verb" is not permitted for a client instance and sits in the middle on purpose: the
    // push-reset after it shows that reading goes on past a refused line.
    const char text[] = "push \"ping 5\"\nverb 9\npush-reset\n";
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)sizeof(text) - 1);
    close(fd);
    set_debug_level(3, 0);
    options_server_import(&o_, path, LOGF_IMPORT_ERROR, PERMIT_MASK_CLIENT_INSTANCE, nullptr,
                          nullptr);
    unlink(path);
    EXPECT_TRUE(logged(std::string("OPTIONS IMPORT: reading client specific options from: ") + path));
    EXPECT_TRUE(logged("option 'verb' cannot be used in this context"));
    // The refused "verb 9" leaves the verbosity at 1.
    EXPECT_EQ(o_.verbosity, 1);
    EXPECT_EQ(o_.push_list.head, nullptr);
}

TEST_F(PostprocessTest, DetachedCopyOwnsItsPushList)
{
    apply("push \"ping 10\"\npush \"ping-restart 60\"\npush \"topology subnet\"\n");
    // A plain struct copy shares its pointers with o_. options_detach has to replace them before
    // the child is changed, or edits to one list would show in the other.
    struct options child = o_;
    options_detach(&child);
    int n = 0;
    const struct push_entry *src = o_.push_list.head;
    // Both lists are walked in step, so order is checked along with content. Different addresses
    // with equal text mean that nodes and strings were both duplicated.
    for (const struct push_entry *e = child.push_list.head; e; e = e->next, src = src->next) {
        ASSERT_NE(src, nullptr);
        EXPECT_NE(e, src);
        EXPECT_NE(e->option, src->option);
        EXPECT_STREQ(e->option, src->option);
        EXPECT_EQ(e->enable, 1);
        ++n;
    }
    // Catches a child list that ends early, which the loop alone would accept.
    EXPECT_EQ(n, 3);
    // Resetting the child's list is the real trial of the separation: the parent must still start
    // with "ping 10".
    options_string_import(&child, "push-reset\npush \"ping 99\"\n", LOGF_IMPORT_ERROR,
                          PERMIT_MASK_CLIENT_INSTANCE, nullptr, nullptr);
    EXPECT_STREQ(child.push_list.head->option, "ping 99");
    EXPECT_STREQ(o_.push_list.head->option, "ping 10");
    // The copy is marked as owning its arena by hand, so that uninit_options treats it as a record
    // of its own.
    child.gc_owned = 1;
    uninit_options(&child);
}

TEST_F(PostprocessTest, InternalRoutes)
{
    option_iroute(&o_, "10.0.0.0", nullptr, LOGF_IMPORT_ERROR);
    option_iroute(&o_, "10.0.0.0", "255.0.0.0", LOGF_IMPORT_ERROR);
    option_iroute(&o_, "10.0.0.0", "255.0.255.0", LOGF_IMPORT_ERROR);
    option_iroute(&o_, "10.1.0.0", "255.0.0.0", LOGF_IMPORT_ERROR);
    EXPECT_TRUE(logged("in --iroute 10.0.0.0 255.0.255.0 : Bad network/subnet definition"));
    EXPECT_TRUE(logged("in --iroute 10.1.0.0 255.0.0.0 : Bad network/subnet definition"));
    ASSERT_NE(o_.iroutes, nullptr); // newest first
    EXPECT_EQ(o_.iroutes->network, 0x0A000000u);
    EXPECT_EQ(o_.iroutes->netbits, 8);
    ASSERT_NE(o_.iroutes->next, nullptr);
    // The route given without a mask is stored as -1 and not as 32.
    EXPECT_EQ(o_.iroutes->next->netbits, -1);
    EXPECT_EQ(o_.iroutes->next->next, nullptr);
}

TEST_F(PostprocessTest, ValueHelpers)
{
    // Negative numbers become 0, trailing text is ignored and plain text gives 0, so a caller
    // cannot tell "abc" from "0" by the result.
    EXPECT_EQ(positive_atoi("-5"), 0);
    EXPECT_EQ(positive_atoi("12abc"), 12);
    EXPECT_EQ(positive_atoi("abc"), 0);
    EXPECT_TRUE(string_defined_equal("a", "a"));
    // Two null strings do not count as equal, because both sides have to be defined.
    EXPECT_FALSE(string_defined_equal(nullptr, nullptr));
    EXPECT_EQ(parse_topology("subnet", LOGF_IMPORT_ERROR), TOPOLOGY_SUBNET);
    EXPECT_EQ(parse_topology("ring", LOGF_IMPORT_ERROR), TOPOLOGY_UNDEF);
    EXPECT_TRUE(logged("--topology must be net30, p2p, or subnet"));
    EXPECT_STREQ(print_topology(TOPOLOGY_P2P), "p2p");
    EXPECT_STREQ(print_topology(9), "unknown");
    EXPECT_TRUE(auth_retry_set(LOGF_IMPORT_ERROR, "interact"));
    EXPECT_FALSE(auth_retry_set(LOGF_IMPORT_ERROR, "sometimes"));
    // The refused "sometimes" leaves the earlier setting in force.
    EXPECT_STREQ(auth_retry_print(), "interact");
    // The setting belongs to no options record, so it is put back to "none" for the tests that
    // follow.
    EXPECT_TRUE(auth_retry_set(LOGF_IMPORT_ERROR, "none"));
    EXPECT_STREQ(string_substitute("a,b,c", ',', ' ', &o_.gc), "a b c");
}

TEST_F(PostprocessTest, RefusedTopologyFromAPullIsUndefined)
{
    const char *text = "topology ring";
    struct buffer buf;
    buf_set_read(&buf, (const uint8_t *)text, (int)strlen(text));
    apply_push_options(&o_, &buf, PERMIT_MASK_PULL, nullptr, nullptr);
    // A refused value is not simply skipped: the default net30 is overwritten with the undefined
    // topology.
    EXPECT_EQ(o_.topology, TOPOLOGY_UNDEF);
}

TEST_F(PostprocessTest, DirectiveRowChecks)
{
    // The rows are applied one after another, and a refused row does not keep later ones from
    // taking effect. Some directives appear twice, with a bad and a good value.
    apply("management 127.0.0.1 0\nmanagement /run/m.sock unix pw\nmanagement 127.0.0.1 7505\n"
          "management-log-cache 0\nkeysize 1024\nkeysize 256\nkey-method 3\nport 0\nlport 0\n"
          "mode ring\nsecret k 2\ncomp-lzo maybe\n");
    EXPECT_TRUE(logged("port number associated with --management directive is out of range"));
    EXPECT_EQ(o_.management_port, 7505);
    // The flag and the password come from the second management line. The third sets the port and
    // leaves both of them standing.
    EXPECT_TRUE(o_.management_flags & MGMT_UNIX_SOCKET);
    EXPECT_STREQ(o_.management_user_pass, "pw");
    EXPECT_TRUE(logged("--management-log-cache parameter is out of range"));
    // The refused 0 keeps the default of 250 entries.
    EXPECT_EQ(o_.management_log_history_cache, 250);
    EXPECT_TRUE(logged("Bad keysize: 1024"));
    // The directive counts bits and the record bytes: 256 / 8 = 32. The refused 1024 before it had
    // no effect.
    EXPECT_EQ(o_.keysize, 32);
    EXPECT_TRUE(logged("key_method parameter (3) must be >= 1 and <= 2"));
    EXPECT_TRUE(logged("Bad port number: 0"));
    // lport accepts the 0 that port refuses, and the defined flag tells this 0 from an unset port.
    EXPECT_EQ(o_.ce.local_port, 0);
    EXPECT_EQ(o_.ce.local_port_defined, 1);
    EXPECT_TRUE(logged("Bad --mode parameter: ring"));
    EXPECT_TRUE(logged("Unknown key direction '2' -- must be '0' or '1'"));
    // A bad direction rejects the whole directive, so the file name is not stored either.
    EXPECT_EQ(o_.shared_secret_file, nullptr);
    EXPECT_TRUE(logged("bad comp-lzo option: maybe -- must be 'yes', 'no', or 'adaptive'"));
}

} // namespace
