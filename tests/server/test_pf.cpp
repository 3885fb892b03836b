// Packet filter: the rule text (accepted texts, every refusal message, the
// limits), the decisions of both tests and of the server's gates, loading from
// the management interface's line list, the reload of a plug-in's rule file
// with its timing and kill order, the per-client set-up with the packet-filter
// plug-in hook and its "pf_file" export, and the debug listings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/capture_log.h"
#include "core/env_set.h"
#include "core/list.h"
#include "core/otime.h"
#include "core/plugin.h"
#include "crypto/ssl.h"
#include "engine/corvane.h"
#include "engine/sig.h"
#include "manage/manage.h"
#include "server/mroute.h"
#include "server/pf-inline.h"
#include "server/pf.h"
#include "tests/core/fd_table.h"

namespace {

// Builds the buffer list from plain strings and frees it at scope end, also when an ASSERT leaves
// the test early. Copying is deleted because two owners would free the same list twice.
struct LineList {
    struct buffer_list *bl;
    explicit LineList(const std::vector<std::string> &lines) : bl(buffer_list_new(0))
    {
        for (const auto &l : lines)
            buffer_list_push(bl, l.c_str());
    }
    ~LineList() { buffer_list_free(bl); }
    LineList(const LineList &) = delete;
    LineList &operator=(const LineList &) = delete;
};

// Takes over a set returned by the parser and destroys it at scope end, so a test can return early
// without a leak. Don't wrap a set that a client context holds: pf_destroy_context releases that
// one.
struct SetPtr {
    struct pf_set *p;
    explicit SetPtr(struct pf_set *s) : p(s) {}
    ~SetPtr() { pf_destroy(p); }
    SetPtr(const SetPtr &) = delete;
    SetPtr &operator=(const SetPtr &) = delete;
};

// The line list is freed on return, while tests go on reading names from the result, so the set
// has to hold its own copies. The caller owns the set; a refused text gives null. The prefix is
// what messages show before the line number, as in "PF: T/2: ...".
struct pf_set *parse(const std::vector<std::string> &lines, int allow_kill = 0, const char *prefix = "T")
{
    LineList l(lines);
    return pf_init(l.bl, prefix, allow_kill);
}

struct mroute_addr ipv4_key(const char *dotted)
{
    struct mroute_addr a;
    mroute_addr_init(&a);
    mroute_extract_in_addr_t(&a, ntohl(inet_addr(dotted)));
    return a;
}

std::string env_value(const struct env_set *es, const std::string &name)
{
    for (const struct env_item *e = es->list; e; e = e->next)
        if (std::string(e->string).rfind(name + "=", 0) == 0)
            return e->string + name.size() + 1;
    return "(unset)";
}

// A key that holds no IPv4 address, for the path where subnet rules can't be compared by mask.
struct mroute_addr mac_key()
{
    struct mroute_addr a;
    mroute_addr_init(&a);
    a.type = ADDR_KIND_ETHER;
    a.len = 6;
    const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    memcpy(a.addr, mac, 6);
    return a;
}

// A server client context with a TLS state carrying a common name (or none).
struct Client {
    std::unique_ptr<struct context> c;
    // The context points at this member, so a signal raised for the client ends up here, where the
    // test can read it, and the test process itself isn't signalled.
    struct signal_info sig {};
    struct tls_multi *tm = nullptr;

    // The parentheses in new context() value-initialise the structure, so a client starts with its
    // filter off and without rules. A null name leaves a TLS state that has no common name, which
    // isn't the same case as having no TLS state.
    explicit Client(const char *cn) : c(new context())
    {
        c->sig = &sig;
        c->mode = CTX_MODE_CLIENT_UDP;
        tm = (struct tls_multi *)calloc(1, sizeof(struct tls_multi));
        if (cn)
            tls_set_common_name(tm, cn);
        c->c2.tls_multi = tm;
    }
    // The filter goes first, and with it any rule file the context names. Setting the name to null
    // releases the stored copy before the structure holding it is freed; the reverse order would
    // lose it. Some tests have already destroyed the filter themselves, so this call then meets a
    // context with null file name and set.
    ~Client()
    {
        pf_destroy_context(&c->c2.pf);
        tls_set_common_name(tm, nullptr);
        free(tm);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Turns the filter on with the given rules (none: on without rules).
    void filter(const std::vector<std::string> *lines)
    {
        // Enabling and loading are separate steps: passing null gives a filter that is on with no
        // rules, the state that denies. Calling this again on the same client replaces the earlier
        // rules, which several tests use.
        c->c2.pf.enabled = true;
        if (lines) {
            LineList l(*lines);
            // A failed ASSERT here returns from filter() and not from the calling test, which then
            // carries on with the old rules.
            ASSERT_TRUE(pf_load_from_buffer_list(c.get(), l.bl));
        }
    }
};

const std::vector<std::string> kFiveLines = {"[clients drop]", "+alice", "[subnets accept]", "-10.0.0.0/8",
                                              "[end]"};

// ---------------------------------------------------------------- rule text

TEST(PfParse, AcceptedTexts)
{
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        int cn_default, sn_default, n_cn, n_sn;
    } const cases[] = {
        {"five lines", kFiveLines, 0, 1, 1, 1},
        {"empty text is drop/drop", {"[end]"}, 0, 0, 0, 0},
        {"capital tags", {"[CLIENTS ACCEPT]", "[Subnets Accept]", "[END]"}, 1, 1, 0, 0},
        {"rule before any tag is ignored", {"+alice", "-10.0.0.0/8", "[clients accept]", "[end]"}, 1, 0, 0, 0},
        {"comments, blanks, trailing white space",
         {"# a comment", "", "[clients accept] \t\r\n", "+bob  \r", "   ", "[end]\r\n"}, 1, 0, 1, 0},
        {"reopened sections accumulate, last tag sets the default",
         {"[clients accept]", "+a", "[subnets drop]", "+1.2.3.4", "[clients drop]", "-b", "[subnets accept]",
          "+unknown", "[end]"},
         0, 1, 2, 2},
        {"lines after [end] are ignored", {"[end]", "garbage", "[bogus]"}, 0, 0, 0, 0},
        {"prefix forms", {"[subnets drop]", "+10.0.0.0/ 8", "+10.0.0.0/+8", "+10.0.0.0/8junk", "+0.0.0.0/0", "[end]"},
         0, 0, 0, 4},
        {"names are taken as they stand", {"[clients drop]", "+Alice", "+alice", "+ alice", "[end]"}, 0, 0, 3, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        CaptureLog log(4);
        SetPtr s(parse(t.lines));
        ASSERT_NE(s.p, nullptr);
        EXPECT_EQ(s.p->kill, 0);
        EXPECT_EQ(s.p->cns.default_allow, t.cn_default);
        EXPECT_EQ(s.p->sns.default_allow, t.sn_default);
        // Client rules are kept twice, in a list in text order and in a hash table for lookup.
        // Both have to give the same count.
        int n = 0;
        for (auto *e = s.p->cns.list; e; e = e->next)
            ++n;
        EXPECT_EQ(n, t.n_cn);
        ASSERT_NE(s.p->cns.hash_table, nullptr);
        EXPECT_EQ(hash_n_elements(s.p->cns.hash_table), t.n_cn);
        // The table exists with at least 16 buckets even when the text has no client rule, so a
        // lookup needs no special case for an empty section.
        EXPECT_GE(hash_n_buckets(s.p->cns.hash_table), 16);
        n = 0;
        for (auto *e = s.p->sns.list; e; e = e->next)
            ++n;
        EXPECT_EQ(n, t.n_sn);
        // An accepted text has to be silent. The host-bit warning contains "PF:" too, so a subnet
        // added to these cases must have its host bits clear.
        EXPECT_FALSE(log.has("PF:")) << (log.lines.empty() ? "" : log.lines[0]);
    }
}

TEST(PfParse, RefusedTextsLogTheirMessage)
{
    struct Case {
        std::vector<std::string> lines;
        const char *message;
        // The count expected in the closing rejection line. A lone "-" gives 2: the line has no
        // data, and the text also ends without [end]. " [end]" gives 2 as well, since the leading
        // space stops it from being a tag and the end is then missing.
        int errors;
    } const cases[] = {
        {{"[clients drop]", "+alice"}, "PF: T: missing [end]", 1},
        {{}, "PF: T: missing [end]", 1},
        {{"[clients  accept]", "[end]"}, "PF: T/1 unknown tag: '[clients  accept]'", 1},
        {{"[kill]", "[end]"}, "PF: T/1 unknown tag: '[kill]'", 1},
        {{"[clients drop]", "+", "[end]"}, "PF: T/2: no data after +/-: '+'", 1},
        {{"-"}, "PF: T/1: no data after +/-: '-'", 2},
        {{"# c", "alice", "[end]"}, "PF: T/2 line must begin with '+', '-', or '[' : 'alice'", 1},
        {{" [end]"}, "PF: T/1 line must begin with '+', '-', or '[' : ' [end]'", 2},
        {{"[subnets drop]", "+10.1.2.0/33", "[end]"},
         "PF: T/2: bad '/n' subnet specifier: must be between 0 and 32: '33'", 1},
        {{"[subnets drop]", "+10.1.2.0/-1", "[end]"},
         "PF: T/2: bad '/n' subnet specifier: must be between 0 and 32: '-1'", 1},
        {{"[subnets drop]", "+10.1.2.0/x", "[end]"}, "PF: T/2: bad '/n' subnet specifier: 'x'", 1},
        {{"[subnets drop]", "+10.1.2.0/", "[end]"}, "PF: T/2: bad '/n' subnet specifier: ''", 1},
        {{"[subnets drop]", "+10.1.2", "[end]"}, "PF: T/2: bad network address: '10.1.2'", 1},
        {{"[subnets drop]", "+host.example/24", "[end]"}, "PF: T/2: bad network address: 'host.example'", 1},
        {{"[subnets drop]", "+unknown/32", "[end]"}, "PF: T/2: bad network address: 'unknown'", 1},
        {{"[subnets drop]", "+UNKNOWN", "[end]"}, "PF: T/2: bad network address: 'UNKNOWN'", 1},
        {{"[clients drop]", "+alice", "-alice", "[end]"},
         "PF: T: duplicate common name in [clients] section: 'alice'", 1},
        {{"[clients drop]", "+a", "+a", "+b", "-b", "[end]"},
         "PF: T: duplicate common name in [clients] section: 'b'", 1},
        // After an unknown tag rules are ignored, but the text is still refused.
        {{"[bogus]", "+alice", "[end]"}, "PF: T/1 unknown tag: '[bogus]'", 1},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.message);
        CaptureLog log(4);
        // Null means there is nothing to release, so no SetPtr is needed. Parsing doesn't stop at
        // the first bad line; errors add up and are reported together.
        EXPECT_EQ(parse(t.lines), nullptr);
        EXPECT_TRUE(log.has(t.message));
        // One rejection line per text, however many errors were counted.
        EXPECT_EQ(log.count("rejected due to"), 1);
        EXPECT_TRUE(log.has("PF: T rejected due to " + std::to_string(t.errors) + " error(s)"));
    }
}

TEST(PfParse, DuplicateNamesKeepTheFirstRuleAndCountOnce)
{
    CaptureLog log(4);
    EXPECT_EQ(parse({"[clients drop]", "+a", "-a", "+b", "-b", "[end]"}), nullptr);
    // Both repeated names, a and b, get their own message, yet together they add a single error to
    // the total checked below.
    EXPECT_EQ(log.count("duplicate common name"), 2);
    EXPECT_TRUE(log.has("PF: T rejected due to 1 error(s)"));
}

TEST(PfParse, HostBitsAreClearedWithAWarning)
{
    CaptureLog log(4);
    SetPtr s(parse({"[subnets drop]", "+10.1.2.3/24", "-10.1.2.3", "+0.0.0.1/0", "[end]"}));
    ASSERT_NE(s.p, nullptr);
    EXPECT_TRUE(log.has("WARNING: PF: T/2: incorrect subnet 10.1.2.3/24 changed to 10.1.2.0/24"));
    EXPECT_TRUE(log.has("WARNING: PF: T/4: incorrect subnet 0.0.0.1/0 changed to 0.0.0.0/0"));
    EXPECT_EQ(log.count("incorrect subnet"), 2);
    // The list is walked in text order, which the first-match rule of the address test depends on.
    const struct pf_subnet *r = s.p->sns.list;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rule.network, 0x0A010200u);
    EXPECT_EQ(r->rule.netmask, 0xFFFFFF00u);
    EXPECT_EQ(r->rule.exclude, 0);
    r = r->next;
    EXPECT_EQ(r->rule.network, 0x0A010203u);
    EXPECT_EQ(r->rule.netmask, 0xFFFFFFFFu);
    EXPECT_EQ(r->rule.exclude, 1);
    r = r->next;
    EXPECT_EQ(r->rule.network, 0u);
    // A prefix of 0 must give an all-zero mask. It is the edge case of a shifted mask, because
    // shifting a 32-bit value by 32 is undefined in C.
    EXPECT_EQ(r->rule.netmask, 0u);
}

TEST(PfParse, KillOnlyWhereAllowed)
{
    CaptureLog log(4);
    // Earlier errors do not matter: the set is a kill order at once.
    SetPtr s(parse({"[clients drop]", "+alice", "junk", "[kill]"}, 1));
    ASSERT_NE(s.p, nullptr);
    EXPECT_TRUE(pf_kill_test(s.p));
    // The rule for alice was read before the kill tag, yet the resulting set carries no rules and
    // no table. Code that walks a set has to cope with a null hash table.
    EXPECT_EQ(s.p->cns.list, nullptr);
    EXPECT_EQ(s.p->sns.list, nullptr);
    EXPECT_EQ(s.p->cns.hash_table, nullptr);
    EXPECT_FALSE(log.has("rejected"));
    // The kill tag ends the parse by itself, so no [end] is required after it.
    EXPECT_FALSE(log.has("missing [end]"));
    // Where kill orders aren't allowed the same tag is an unknown one, in capitals too, and the
    // text is refused.
    EXPECT_EQ(parse({"[KILL]", "[end]"}, 0), nullptr);
}

TEST(PfParse, LongLinesAreCutAt255Bytes)
{
    CaptureLog log(4);
    // From a list: a line of 300 bytes is cut, the rest is lost.
    std::string name(300, 'n');
    SetPtr s(parse({"[clients accept]", "+" + name, "[end]"}));
    ASSERT_NE(s.p, nullptr);
    // The line is 301 bytes with its sign. 255 are kept, and one of them is the "+", which leaves
    // 254 for the name.
    EXPECT_EQ(strlen(s.p->cns.list->rule.cn), 254u);
}

// ---------------------------------------------------------------- files

class PfFile : public ::testing::Test {
protected:
    // Every test gets a directory of its own. The rules path is set but the file isn't created, so
    // a test for a missing file needs no further steps. Reading the clock here gives the cached
    // time a real value to start from.
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/corvane_pf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/rules";
        update_time();
    }
    void TearDown() override
    {
        // The overload with an error code doesn't throw, so a directory that can't be removed
        // doesn't break the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void write(const std::string &text, time_t mtime)
    {
        // The temporary stream is flushed and closed at the end of this statement. If it stayed
        // open past utimes, the late write would put the current time back on the file.
        std::ofstream(path_, std::ios::trunc) << text;
        // The modification time is set by hand because the reload compares it; tests can then make
        // a file "change" without waiting for a second to pass.
        const struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimes(path_.c_str(), tv), 0);
    }
    std::string dir_, path_;
};

TEST_F(PfFile, A300ByteLineIsReadAsTwoLines)
{
    CaptureLog log(4);
    // "#" and 254 times "c" fill the 255 bytes of one read. The remaining 45 bytes come back as a
    // line of their own, no longer a comment, and take number 3.
    write("[clients accept]\n#" + std::string(254, 'c') + std::string(45, 'x') + "\n[end]\n", 1000);
    EXPECT_EQ(pf_init_from_file(path_.c_str()), nullptr);
    EXPECT_TRUE(log.has("PF: " + path_ + "/3 line must begin with '+', '-', or '[' : '" + std::string(45, 'x') +
                        "'"));
    // The rest of the file is still read, so [end] is found and the split line is the single
    // error.
    EXPECT_TRUE(log.has("PF: " + path_ + " rejected due to 1 error(s)"));
}

TEST_F(PfFile, MissingFileCannotOpen)
{
    CaptureLog log(4);
    EXPECT_EQ(pf_init_from_file(path_.c_str()), nullptr);
    EXPECT_TRUE(log.has("PF: " + path_ + ": cannot open"));
}

TEST_F(PfFile, KillAllowedInAFile)
{
    // A kill file needs no [end], and reading from a file permits the tag without being asked to.
    write("[kill]\n", 1000);
    SetPtr s(pf_init_from_file(path_.c_str()));
    ASSERT_NE(s.p, nullptr);
    EXPECT_TRUE(pf_kill_test(s.p));
}

// ---------------------------------------------------------------- decisions

TEST(PfDecide, FiveLineText)
{
    // alice and bob have no filter, so each client result below comes from carol's rules alone,
    // whichever way the packet goes.
    Client alice("alice"), bob("bob"), carol("carol");
    carol.filter(&kFiveLines);
    struct {
        const char *dest;
        bool allow;
    } const addrs[] = {{"10.1.2.3", false}, {"10.0.0.0", false}, {"10.255.255.255", false},
                       {"192.168.0.1", true}, {"11.0.0.1", true},  {"9.255.255.255", true}};
    for (const auto &a : addrs) {
        SCOPED_TRACE(a.dest);
        const struct mroute_addr k = ipv4_key(a.dest);
        EXPECT_EQ(pf_addr_test(carol.c.get(), &k, "t"), a.allow);
    }
    // carol -> alice allowed by carol's rules; alice has no filter.
    EXPECT_TRUE(pf_c2c_test(carol.c.get(), alice.c.get(), "t"));
    // bob isn't listed, so the drop default of the clients section decides.
    EXPECT_FALSE(pf_c2c_test(carol.c.get(), bob.c.get(), "t"));
    // Packets into carol: carol's rules judge the sender.
    EXPECT_TRUE(pf_c2c_test(alice.c.get(), carol.c.get(), "t"));
    EXPECT_FALSE(pf_c2c_test(bob.c.get(), carol.c.get(), "t"));
}

TEST(PfDecide, CommonNameRulesAndDefaults)
{
    struct Case {
        std::vector<std::string> lines;
        const char *cn;  // the other client's name, NULL: none known
        int type;
        // A missing name and an empty one are both denied even under an accept default: the
        // default is for clients that have a name without a rule. Names match whole and by case,
        // so a rule for bob catches neither "Bob" nor "bobby".
        bool allow;
    } const cases[] = {
        {{"[clients accept]", "-bob", "[end]"}, "bob", PF_TEST_DEST, false},
        {{"[clients accept]", "-bob", "[end]"}, "Bob", PF_TEST_DEST, true},
        {{"[clients accept]", "-bob", "[end]"}, "alice", PF_TEST_SRC, true},
        {{"[clients drop]", "+bob", "[end]"}, "bob", PF_TEST_SRC, true},
        {{"[clients drop]", "+bob", "[end]"}, "bobby", PF_TEST_SRC, false},
        {{"[end]"}, "bob", PF_TEST_DEST, false},
        {{"[clients accept]", "[end]"}, nullptr, PF_TEST_DEST, false},
        {{"[clients accept]", "[end]"}, "", PF_TEST_DEST, false},
        // Many names: a table larger than 16 buckets still finds each.
        {{"[clients drop]", "+n0", "+n1", "+n2", "+n3", "+n4", "+n5", "+n6", "+n7", "+n8", "+n9", "+n10", "+n11",
          "+n12", "+n13", "+n14", "+n15", "+n16", "-n17", "+n18", "[end]"},
         "n16", PF_TEST_SRC, true},
        {{"[clients accept]", "+n0", "+n1", "+n2", "+n3", "+n4", "+n5", "+n6", "+n7", "+n8", "+n9", "+n10", "+n11",
          "+n12", "+n13", "+n14", "+n15", "+n16", "-n17", "+n18", "[end]"},
         "n17", PF_TEST_SRC, false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.cn ? t.cn : "(none)");
        SetPtr s(parse(t.lines));
        ASSERT_NE(s.p, nullptr);
        // With a null name this still has a TLS state, just without a common name. The case of no
        // state at all is tested after the loop.
        Client other(t.cn);
        EXPECT_EQ(pf_cn_test(s.p, other.tm, t.type, "t"), t.allow);
    }
    // No TLS state at all, no set, a kill set: deny.
    SetPtr s(parse({"[clients accept]", "[end]"}));
    EXPECT_FALSE(pf_cn_test(s.p, nullptr, PF_TEST_DEST, "t"));
    Client bob("bob");
    EXPECT_FALSE(pf_cn_test(nullptr, bob.tm, PF_TEST_DEST, "t"));
    // The kill set has no hash table, so the test has to deny before it looks for a name.
    SetPtr k(parse({"[kill]"}, 1));
    EXPECT_FALSE(pf_cn_test(k.p, bob.tm, PF_TEST_DEST, "t"));
}

TEST(PfDecide, FirstMatchingSubnetDecides)
{
    struct Case {
        std::vector<std::string> lines;
        const char *dest;
        bool allow;
    } const cases[] = {
        {{"[subnets drop]", "+10.1.0.0/16", "-10.0.0.0/8", "[end]"}, "10.1.9.9", true},
        {{"[subnets drop]", "+10.1.0.0/16", "-10.0.0.0/8", "[end]"}, "10.2.9.9", false},
        {{"[subnets accept]", "-10.0.0.0/8", "+10.1.0.0/16", "[end]"}, "10.1.9.9", false},
        {{"[subnets drop]", "+0.0.0.0/0", "[end]"}, "203.0.113.9", true},
        {{"[subnets accept]", "-192.168.1.7", "[end]"}, "192.168.1.7", false},
        {{"[subnets accept]", "-192.168.1.7", "[end]"}, "192.168.1.8", true},
        {{"[subnets drop]", "[end]"}, "192.168.1.8", false},
        // "unknown" also matches the address 0.0.0.0.
        {{"[subnets accept]", "-unknown", "[end]"}, "0.0.0.0", false},
        {{"[subnets accept]", "-unknown", "[end]"}, "0.0.0.1", true},
    };
    Client c("c");
    for (const auto &t : cases) {
        SCOPED_TRACE(t.dest);
        // The same client is reused, and each load replaces the set from the previous case.
        c.filter(&t.lines);
        const struct mroute_addr k = ipv4_key(t.dest);
        EXPECT_EQ(pf_addr_test(c.c.get(), &k, "t"), t.allow);
    }
}

TEST(PfDecide, UnknownRuleDecidesForKeysThatAreNotPlainIPv4)
{
    Client c("c");
    const std::vector<std::string> drop_unknown = {"[subnets accept]", "-unknown", "[end]"};
    const std::vector<std::string> accept_unknown = {"[subnets drop]", "+unknown", "[end]"};
    const struct mroute_addr mac = mac_key();
    struct mroute_addr net = ipv4_key("10.0.0.0");
    // The address family is IPv4, but the netbits flag makes this a network and not a single host,
    // so it is treated like the MAC key.
    net.type |= ADDR_HAS_NETBITS;
    net.netbits = 8;
    c.filter(&drop_unknown);
    EXPECT_FALSE(pf_addr_test(c.c.get(), &mac, "t"));
    EXPECT_FALSE(pf_addr_test(c.c.get(), &net, "t"));
    c.filter(&accept_unknown);
    EXPECT_TRUE(pf_addr_test(c.c.get(), &mac, "t"));
    const struct mroute_addr ip = ipv4_key("10.0.0.1");
    // A plain host address isn't covered by "+unknown"; it falls to the drop default.
    EXPECT_FALSE(pf_addr_test(c.c.get(), &ip, "t"));
}

TEST(PfDecide, GatesFollowEnabledFlagsAndDenyWithoutRules)
{
    Client a("alice"), b("bob");
    const struct mroute_addr k = ipv4_key("192.168.0.1");
    // Filters off: everything passes, even without rules.
    EXPECT_TRUE(pf_c2c_test(a.c.get(), b.c.get(), "t"));
    EXPECT_TRUE(pf_addr_test(a.c.get(), &k, "t"));
    // On without rules: denied from and to that client, and to any address.
    a.filter(nullptr);
    EXPECT_FALSE(pf_c2c_test(a.c.get(), b.c.get(), "t"));
    EXPECT_FALSE(pf_c2c_test(b.c.get(), a.c.get(), "t"));
    EXPECT_FALSE(pf_addr_test(a.c.get(), &k, "t"));
    // An address test looks at one client's filter. bob's is still off, so his packets pass while
    // alice's are refused.
    EXPECT_TRUE(pf_addr_test(b.c.get(), &k, "t"));
    // The receiver's rules count too: alice accepts all, bob refuses alice.
    const std::vector<std::string> all = {"[clients accept]", "[subnets accept]", "[end]"};
    const std::vector<std::string> no_alice = {"[clients accept]", "-alice", "[end]"};
    a.filter(&all);
    b.filter(&no_alice);
    // alice's own rules accept bob, but bob's rules refuse alice as the sender. Both sides have to
    // agree.
    EXPECT_FALSE(pf_c2c_test(a.c.get(), b.c.get(), "t"));
    // The other direction fails at the first step, where bob's rules judge alice as the
    // destination.
    EXPECT_FALSE(pf_c2c_test(b.c.get(), a.c.get(), "t"));
    // Switching off leaves the set in place but unused, so alice's accept-all rules are what
    // remains.
    b.c->c2.pf.enabled = false;
    EXPECT_TRUE(pf_c2c_test(a.c.get(), b.c.get(), "t"));
}

TEST(PfDecide, SenderRulesAreConsultedFirst)
{
    CaptureLog log(7);
    Client a("alice"), b("bob");
    const std::vector<std::string> none = {"[clients drop]", "[end]"};
    a.filter(&none);
    b.filter(&none);
    // Drops whatever the set-up logged, so the count below covers just the one decision.
    log.lines.clear();
    EXPECT_FALSE(pf_c2c_test(a.c.get(), b.c.get(), "tun_c2c"));
    // Both clients would refuse, yet one trace line appears: the sender's denial ends the test
    // before the receiver's rules are asked. It names bob as DEST because alice's rules judge the
    // destination.
    ASSERT_EQ(log.count("PF: PF_CN_"), 1);
    EXPECT_TRUE(log.has("PF: PF_CN_DEFAULT/tun_c2c/DEST bob DROP"));
}

TEST(PfDecide, RuleTraceAtLevel7)
{
    CaptureLog log(7);
    Client a("alice"), b("bob"), none(nullptr);
    const std::vector<std::string> rules = {"[clients drop]", "+bob", "[subnets accept]", "-10.0.0.0/8", "[end]"};
    a.filter(&rules);
    const struct mroute_addr k1 = ipv4_key("10.1.2.3"), k2 = ipv4_key("192.168.0.1");
    log.lines.clear();
    EXPECT_TRUE(pf_cn_test(a.c->c2.pf.pfs, b.tm, PF_TEST_DEST, "p"));
    EXPECT_FALSE(pf_cn_test(a.c->c2.pf.pfs, none.tm, PF_TEST_SRC, "p"));
    EXPECT_FALSE(pf_cn_test(a.c->c2.pf.pfs, a.tm, 9, "p"));
    EXPECT_FALSE(pf_addr_test(a.c.get(), &k1, "p"));
    EXPECT_TRUE(pf_addr_test(a.c.get(), &k2, "p"));
    // On without rules: the address test denies and reports a FAULT line, which tells this case
    // apart from a drop by rule or default.
    b.c->c2.pf.enabled = true;
    EXPECT_FALSE(pf_addr_test(b.c.get(), &k2, "p"));
    const std::vector<std::string> want = {
        "PF: PF_CN_MATCH/p/DEST bob ACCEPT rule=[bob ACCEPT]",
        "PF: PF_CN_FAULT/p/SRC UNDEF DROP",
        "PF: PF_CN_DEFAULT/p/??? alice DROP",
        "PF: PF_ADDR_MATCH/p alice 10.1.2.3 DROP rule=[10.0.0.0/255.0.0.0 DROP]",
        "PF: PF_ADDR_DEFAULT/p alice 192.168.0.1 ACCEPT",
        "PF: PF_ADDR_FAULT/p bob 192.168.0.1 DROP",
    };
    // One line per decision, in the order of the six calls above. An extra or missing line would
    // shift the comparison in the loop.
    ASSERT_EQ(log.lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NE(log.lines[i].find(want[i]), std::string::npos) << log.lines[i];
}

TEST(PfDecide, NoTraceBelowLevel7)
{
    CaptureLog log(6);
    Client a("alice"), b("bob");
    a.filter(&kFiveLines);
    const struct mroute_addr k = ipv4_key("10.1.2.3");
    pf_c2c_test(a.c.get(), b.c.get(), "t");
    pf_addr_test(a.c.get(), &k, "t");
    // The log isn't cleared after the set-up, so loading a good text has to be silent at this
    // level too.
    EXPECT_TRUE(log.lines.empty());
}

// ---------------------------------------------------------------- management

TEST(PfManagement, LoadReplacesOnlyOnAGoodText)
{
    CaptureLog log(4);
    Client c("c");
    c.c->c2.pf.enabled = true;
    {
        LineList l(kFiveLines);
        EXPECT_TRUE(pf_load_from_buffer_list(c.c.get(), l.bl));
    }
    // Keeping the address lets the refused loads below prove that the set wasn't touched or
    // rebuilt.
    const struct pf_set *first = c.c->c2.pf.pfs;
    ASSERT_NE(first, nullptr);
    {
        // Refused: the old set stays.
        LineList l({"[clients accept]", "+alice"});
        EXPECT_FALSE(pf_load_from_buffer_list(c.c.get(), l.bl));
        EXPECT_TRUE(log.has("PF: [SERVER-PF]: missing [end]"));
        EXPECT_TRUE(log.has("PF: [SERVER-PF] rejected due to 1 error(s)"));
        EXPECT_EQ(c.c->c2.pf.pfs, first);
    }
    {
        // "[kill]" is not a management tag.
        LineList l({"[kill]", "[end]"});
        EXPECT_FALSE(pf_load_from_buffer_list(c.c.get(), l.bl));
        EXPECT_TRUE(log.has("PF: [SERVER-PF]/1 unknown tag: '[kill]'"));
        EXPECT_EQ(c.c->c2.pf.pfs, first);
        // A refused kill tag must not close the client either.
        EXPECT_EQ(c.sig.signal_received, 0);
    }
    {
        LineList l({"[clients accept]", "[end]"});
        EXPECT_TRUE(pf_load_from_buffer_list(c.c.get(), l.bl));
        EXPECT_NE(c.c->c2.pf.pfs, nullptr);
        // The new set could be given the address of the old one, so the replacement is proved by
        // content: the first text had a drop default for clients.
        EXPECT_EQ(c.c->c2.pf.pfs->cns.default_allow, 1);
    }
}

// Lines as the management interface collects them, one entry per received line.
TEST(PfManagement, LinesWithLineEndsFromTheSocket)
{
    Client c("c"), alice("alice");
    c.c->c2.pf.enabled = true;
    // Lines arrive with the carriage return still attached. Left in place, it would spoil the tags
    // and turn the name into "alice\r", which matches nobody.
    LineList l({"[CLIENTS DROP]\r", "+alice\r", "[end]\r"});
    ASSERT_TRUE(pf_load_from_buffer_list(c.c.get(), l.bl));
    EXPECT_TRUE(pf_c2c_test(c.c.get(), alice.c.get(), "t"));
}

// ---------------------------------------------------------------- reload

class PfReload : public PfFile {
protected:
    void SetUp() override
    {
        PfFile::SetUp();
        client_ = std::make_unique<Client>("c");
        struct pf_context *pf = &client_->c->c2.pf;
        pf->enabled = true;
        // The name isn't tied to an arena; it belongs to the context and goes when
        // pf_destroy_context runs.
        pf->filename = string_alloc(path_.c_str(), nullptr);
        // The clock is set by hand and the timer starts from it with a period of 1, so the first
        // check is due at 100001.
        now = 100000;
        event_timeout_init(&pf->reload, 1, now);
    }
    void TearDown() override
    {
        // The client goes first, since destroying its filter deletes the rule file inside the
        // directory removed next. The real time is restored last, because the tests moved the
        // global clock.
        client_.reset();
        PfFile::TearDown();
        update_time();
    }
    struct pf_context *pf() { return &client_->c->c2.pf; }
    // Advances the clock to the timer's due time and runs the check.
    void check()
    {
        // Last run plus period is the exact second at which the timer fires, so each call performs
        // one check and no waiting is needed.
        now = pf()->reload.last + pf()->reload.n;
        client_->c->c2.timeval = {10, 0};
        // Both wait values start out non-zero, so that a test can see whether the reload changed
        // them.
        client_->c->c2.coarse_timer_wakeup = now + 5;
        pf_check_reload(client_->c.get());
    }
    std::unique_ptr<Client> client_;
};

TEST_F(PfReload, ParsedOnceUntilTheFileChanges)
{
    CaptureLog log(4);
    write("[clients accept]\n[end]\n", 5000);
    // Not due yet: nothing happens.
    pf_check_reload(client_->c.get());
    // The timer started at the current second and its period hasn't passed, so the call isn't
    // counted as a check.
    EXPECT_EQ(pf()->n_check_reload, 0u);
    check();
    ASSERT_NE(pf()->pfs, nullptr);
    EXPECT_EQ(pf()->file_last_mod, 5000);
    EXPECT_EQ(pf()->n_check_reload, 1u);
    // Once rules are in place the period goes from 1 second to 15.
    EXPECT_EQ(pf()->reload.n, 15);
    EXPECT_EQ(client_->c->c2.coarse_timer_wakeup, 0);
    const struct pf_set *first = pf()->pfs;
    EXPECT_EQ(first->cns.default_allow, 1);
    check();
    // The check ran and was counted, but the modification time was unchanged, so the same set
    // stays and the file isn't parsed.
    EXPECT_EQ(pf()->pfs, first);
    EXPECT_EQ(pf()->n_check_reload, 2u);
    write("[clients drop]\n[end]\n", 5001);
    check();
    ASSERT_NE(pf()->pfs, nullptr);
    EXPECT_EQ(pf()->pfs->cns.default_allow, 0);
    EXPECT_EQ(pf()->file_last_mod, 5001);
    EXPECT_EQ(client_->sig.signal_received, 0);
    EXPECT_FALSE(log.has("rejected"));
}

TEST_F(PfReload, RefusedFileKeepsTheOldSetAndIsNotReadAgain)
{
    CaptureLog log(4);
    write("[subnets accept]\n[end]\n", 5000);
    check();
    const struct pf_set *good = pf()->pfs;
    ASSERT_NE(good, nullptr);
    write("[subnets drop]\n", 6000);
    check();
    EXPECT_EQ(pf()->pfs, good);
    // The time is recorded for a refused file as well. Without that, the same bad file would be
    // parsed and reported again at every check; as it is, a corrected file is noticed by its new
    // time.
    EXPECT_EQ(pf()->file_last_mod, 6000);
    EXPECT_EQ(log.count("missing [end]"), 1);
    check();
    EXPECT_EQ(log.count("missing [end]"), 1);
}

TEST_F(PfReload, TimingOneSecondForSixtyChecksWithoutRulesThenFifteen)
{
    CaptureLog log(4);
    // Missing file: checked again each period, silently.
    std::vector<int> periods;
    // Two checks more than the 60 made at the short period: the first 60 leave it at 1, and the
    // 61st and 62nd must show 15.
    for (int i = 0; i < 62; ++i) {
        check();
        periods.push_back(pf()->reload.n);
    }
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(periods[i], 1) << i;
    EXPECT_EQ(periods[60], 15);
    EXPECT_EQ(periods[61], 15);
    EXPECT_FALSE(log.has("cannot open"));
    // The timer lowers the wait to what it still needs.
    client_->c->c2.timeval = {20, 0};
    now = pf()->reload.last + 3;
    pf_check_reload(client_->c.get());
    // 3 of the 15 seconds have passed, so 12 remain, and the longer wait of 20 is cut to that. The
    // next line shows that a call before the due time doesn't add to the check count.
    EXPECT_EQ(client_->c->c2.timeval.tv_sec, 12);
    EXPECT_EQ(pf()->n_check_reload, 62u);
    // Rules arrive late: picked up at the next 15-second check.
    write("[end]\n", 7000);
    check();
    EXPECT_NE(pf()->pfs, nullptr);
}

TEST_F(PfReload, KillFileClosesTheClient)
{
    write("[kill]\n", 5000);
    check();
    // The kill order is installed as the client's set besides raising the signal, so packets
    // handled before the client closes are denied.
    ASSERT_NE(pf()->pfs, nullptr);
    EXPECT_TRUE(pf_kill_test(pf()->pfs));
    EXPECT_EQ(client_->sig.signal_received, SIGTERM);
    EXPECT_STREQ(client_->sig.signal_text, "pf-kill");
    // Its tests deny.
    Client other("x");
    const struct mroute_addr k = ipv4_key("1.2.3.4");
    EXPECT_FALSE(pf_addr_test(client_->c.get(), &k, "t"));
    EXPECT_FALSE(pf_c2c_test(client_->c.get(), other.c.get(), "t"));
}

TEST_F(PfReload, OffOrWithoutFileNothingIsChecked)
{
    write("[end]\n", 5000);
    pf()->enabled = false;
    // The timer is due and the file is there, so the switched-off filter is what keeps the count
    // at 0.
    check();
    EXPECT_EQ(pf()->pfs, nullptr);
    EXPECT_EQ(pf()->n_check_reload, 0u);
}

TEST_F(PfReload, NonRegularFileIsNotRead)
{
    CaptureLog log(4);
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    check();  // would block forever if opened
    EXPECT_EQ(pf()->pfs, nullptr);
    // A missing file is passed over in silence during a reload; one that exists but isn't a
    // regular file is reported.
    EXPECT_TRUE(log.has("PF: " + path_ + ": cannot open"));
}

TEST_F(PfReload, DestroyContextDeletesTheRuleFile)
{
    write("[end]\n", 5000);
    check();
    // Called by hand so the results can be checked; the client's destructor calls it again on the
    // emptied context.
    pf_destroy_context(pf());
    EXPECT_EQ(pf()->filename, nullptr);
    EXPECT_EQ(pf()->pfs, nullptr);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// ---------------------------------------------------------------- per-client set-up

class PfInitContext : public PfFile {
protected:
    void SetUp() override
    {
        PfFile::SetUp();
        gc_ = gc_new();
        client_ = std::make_unique<Client>("c");
        // Borrowed from the fixture's string, which must stay unchanged as long as the client uses
        // it.
        client_->c->options.tmp_dir = dir_.c_str();
        client_->c->c2.es = env_set_create(nullptr);
        // The management pointer is global. It is saved and cleared so that each test starts
        // without an interface unless it sets one.
        saved_management_ = management;
        management = nullptr;
    }
    void TearDown() override
    {
        // Restored before anything else, so an early exit from a test can't leave the global
        // pointing at that test's own object.
        management = saved_management_;
        struct context *c = client_->c.get();
        pf_destroy_context(&c->c2.pf);
        if (c->plugins)
            plugin_list_close(c->plugins);
        // The environment set was created by this fixture, and the client's destructor doesn't
        // release it. The arena goes after the plug-ins are closed, since it holds their option
        // strings.
        env_set_destroy(c->c2.es);
        client_.reset();
        gc_free(&gc_);
        PfFile::TearDown();
    }
    // The plug-in gets two arguments: the file in which it reports the path it was given, and the
    // answer its hook should return, "ok" or "fail". The argument array must end with a null
    // pointer.
    void load_plugin(const char *answer)
    {
        struct plugin_option_list *list = plugin_option_list_new(&gc_);
        std::string report = dir_ + "/report";
        char *p[] = {string_alloc(CORVANE_PF_PLUGIN, &gc_), string_alloc(report.c_str(), &gc_),
                     string_alloc(answer, &gc_), nullptr};
        ASSERT_TRUE(plugin_option_list_add(list, p, &gc_));
        client_->c->plugins = plugin_list_init(list);
        plugin_list_open(client_->c->plugins, list, nullptr, nullptr, PLUGIN_INIT_EARLY);
    }
    // A report that was never written can't be opened, and the result is then an empty string,
    // which tests take as "not asked".
    std::string report() const
    {
        std::ifstream f(dir_ + "/report");
        std::string s;
        std::getline(f, s);
        return s;
    }
    struct gc_arena gc_;
    std::unique_ptr<Client> client_;
    struct management *saved_management_ = nullptr;
};

TEST_F(PfInitContext, PluginHookGivesAFileThatIsWatched)
{
    CaptureLog log(4);
    load_plugin("ok");
    struct context *c = client_->c.get();
    // A fixed clock makes the timer's start value predictable; it must be set before the context
    // is initialised.
    now = 200000;
    pf_init_context(c);
    struct pf_context *pf = &c->c2.pf;
    ASSERT_TRUE(pf->enabled);
    ASSERT_NE(pf->filename, nullptr);
    // Copied because the context's own string is gone after pf_destroy_context, while the path is
    // still needed to check that the file was deleted.
    const std::string fn = pf->filename;
    // The plug-in saw the path in "pf_file"; the environment set keeps it.
    EXPECT_EQ(report(), fn);
    EXPECT_EQ(env_value(c->c2.es, "pf_file"), fn);
    EXPECT_EQ(fn.rfind(dir_ + "/corvane_pf_", 0), 0u);
    struct stat s;
    ASSERT_EQ(stat(fn.c_str(), &s), 0);
    // Readable and writable by the owner alone, since whoever can write this file sets the
    // client's rules.
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    EXPECT_TRUE(event_timeout_defined(&pf->reload));
    EXPECT_EQ(pf->reload.n, 1);
    EXPECT_EQ(pf->reload.last, 200000);
    // Until rules arrive, everything is denied.
    const struct mroute_addr k = ipv4_key("1.2.3.4");
    EXPECT_FALSE(pf_addr_test(c, &k, "t"));
    // The plug-in writes rules; the next check installs them.
    {
        std::ofstream(fn) << "[subnets accept]\n[end]\n";
        // An explicit time far from the file's creation makes the change certain to be noticed,
        // even within the same real second.
        const struct timeval tv[2] = {{300000, 0}, {300000, 0}};
        ASSERT_EQ(utimes(fn.c_str(), tv), 0);
    }
    // Start 200000 plus the period of 1: the first second at which a check is due.
    now = 200001;
    pf_check_reload(c);
    EXPECT_TRUE(pf_addr_test(c, &k, "t"));
    pf_destroy_context(pf);
    EXPECT_NE(access(fn.c_str(), F_OK), 0);
    update_time();
}

TEST_F(PfInitContext, FailingHookLeavesTheFilterOffAndNoFile)
{
    CaptureLog log(4);
    load_plugin("fail");
    pf_init_context(client_->c.get());
    EXPECT_TRUE(log.has("WARNING: CORVANE_PLUGIN_ENABLE_PF disabled"));
    EXPECT_FALSE(client_->c->c2.pf.enabled);
    EXPECT_EQ(client_->c->c2.pf.filename, nullptr);
    // The report shows that the hook was handed a path before it failed, so the test can check
    // that the set-up removed that file.
    const std::string fn = report();
    ASSERT_FALSE(fn.empty());
    EXPECT_NE(access(fn.c_str(), F_OK), 0);
}

// Without a file for the plug-in's rules the client would pass unfiltered:
// its set-up is refused instead, and the plug-in is not asked.
TEST_F(PfInitContext, NoFileForTheRulesRefusesTheClient)
{
    CaptureLog log(4);
    load_plugin("ok");
    struct context *c = client_->c.get();
    {
        // The table is full just for the set-up call. Leaving the block gives the descriptors
        // back, which report() needs to open its file.
        fd_test::FullDescriptorTable full;
        ASSERT_TRUE(full.ok());
        pf_init_context(c);
    }
    EXPECT_EQ(c->sig->signal_received, SIGTERM);
    EXPECT_FALSE(c->c2.pf.enabled);
    EXPECT_TRUE(log.has("WARNING: CORVANE_PLUGIN_ENABLE_PF has no packet filter file: client refused"));
    EXPECT_TRUE(report().empty());
}

TEST_F(PfInitContext, ManagementClientPfEnablesWithoutAFile)
{
    auto man = std::make_unique<struct management>();
    // The client-pf flag is the one that matters here; the next test sets the authentication flag
    // alone and the filter stays off.
    man->settings.flags = MGMT_CLIENT_AUTH | MGMT_CLIENT_PF;
    // A failing hook falls back to the management interface.
    load_plugin("fail");
    management = man.get();
    pf_init_context(client_->c.get());
    EXPECT_TRUE(client_->c->c2.pf.enabled);
    EXPECT_EQ(client_->c->c2.pf.filename, nullptr);
    // On with neither file nor rules: the client is denied until a rule text arrives over the
    // management interface.
    EXPECT_EQ(client_->c->c2.pf.pfs, nullptr);
    // The object is destroyed when the test returns, before TearDown runs, so the global must not
    // keep pointing at it.
    management = nullptr;
}

TEST_F(PfInitContext, OffWithoutHookOrManagement)
{
    auto man = std::make_unique<struct management>();
    man->settings.flags = MGMT_CLIENT_AUTH;
    management = man.get();
    pf_init_context(client_->c.get());
    EXPECT_FALSE(client_->c->c2.pf.enabled);
    // The path is exported for the hook, so without a plug-in the variable doesn't appear.
    EXPECT_EQ(env_value(client_->c->c2.es, "pf_file"), "(unset)");
    management = nullptr;
    // Off: every gate passes.
    Client other("o");
    const struct mroute_addr k = ipv4_key("1.2.3.4");
    EXPECT_TRUE(pf_addr_test(client_->c.get(), &k, "t"));
    EXPECT_TRUE(pf_c2c_test(client_->c.get(), other.c.get(), "t"));
}

// ---------------------------------------------------------------- listings

TEST(PfPrint, ContextListing)
{
    CaptureLog log(7);
    Client c("c");
    const std::vector<std::string> rules = {"[clients drop]", "+alice", "-bob", "[subnets accept]",
                                            "-10.0.0.0/8", "+unknown", "[end]"};
    c.filter(&rules);
    c.c->c2.pf.n_check_reload = 3;
    // The listing prints these as [1,15,4242]: timer defined, period, last run.
    event_timeout_init(&c.c->c2.pf.reload, 15, 4242);
    log.lines.clear();
    pf_context_print(&c.c->c2.pf, "here", LOGF_PF_RULES);
    const std::vector<std::string> head = {
        "----- here : struct pf_context -----",
        "enabled=1",
        "filename='[NULL]'",
        "file_last_mod=0",
        "n_check_reload=3",
        "reload=[1,15,4242]",
        " ----- struct pf_set -----",
        " kill=0",
        "  ----- struct pf_subnet_set -----",
        "  default_allow=ACCEPT",
        "   10.0.0.0/255.0.0.0 DROP",
        "   0.0.0.0/255.255.255.255 ACCEPT",
        "  ----- struct pf_cn_set -----",
        "  default_allow=DROP",
    };
    // 14 head lines, 2 table entries, a separator, 2 list entries and the closing line make 20.
    ASSERT_EQ(log.lines.size(), head.size() + 2 + 1 + 2 + 1);
    for (size_t i = 0; i < head.size(); ++i) {
        const std::string &l = log.lines[i];
        EXPECT_EQ(l.substr(l.size() - head[i].size()), head[i]) << l;
    }
    // Table order is the hash's, then the rules in text order.
    auto ends = [&](size_t i, const std::string &t) {
        const std::string &l = log.lines[i];
        return l.size() >= t.size() && l.substr(l.size() - t.size()) == t;
    };
    const size_t h = head.size();
    EXPECT_TRUE((ends(h, "   alice ACCEPT") && ends(h + 1, "   bob DROP")) ||
                (ends(h, "   bob DROP") && ends(h + 1, "   alice ACCEPT")));
    EXPECT_TRUE(ends(h + 2, "  ----------"));
    EXPECT_TRUE(ends(h + 3, "   alice ACCEPT"));
    EXPECT_TRUE(ends(h + 4, "   bob DROP"));
    EXPECT_TRUE(ends(h + 5, "--------------------"));
}

TEST(PfPrint, NamesAndEmptyListings)
{
    EXPECT_STREQ(pct_name(PF_TEST_SRC), "SRC");
    EXPECT_STREQ(pct_name(PF_TEST_DEST), "DEST");
    EXPECT_STREQ(pct_name(0), "???");
    EXPECT_STREQ(drop_accept(true), "ACCEPT");
    EXPECT_STREQ(drop_accept(false), "DROP");
    CaptureLog log(7);
    pf_set_print(nullptr, LOGF_PF_RULES);
    EXPECT_TRUE(log.lines.empty());
    SetPtr k(parse({"[kill]"}, 1));
    // Six lines are expected: a header and the kill flag, then a header and default for each of
    // the two sections.
    pf_set_print(k.p, LOGF_PF_RULES);
    // A kill set has no table: the common-name listing stops after its default.
    ASSERT_EQ(log.lines.size(), 6u);
    EXPECT_NE(log.lines[1].find(" kill=1"), std::string::npos);
}

TEST(PfHash, SameHashAsTheTlsLayerStores)
{
    Client c("some.name");
    const char *cn = nullptr;
    uint32_t h = 0;
    ASSERT_TRUE(tls_common_name_hash(c.tm, &cn, &h));
    // The two hashes have to be equal, or a lookup with the hash kept by the TLS layer would miss
    // a rule filed under this one. The second argument is part of the result, so 0 has to be used
    // wherever the hashes are to match.
    EXPECT_EQ(cn_hash_function("some.name", 0), h);
    // Returns true for equal names, the opposite sense of strcmp, and tells upper from lower case.
    EXPECT_TRUE(cn_compare_function("a", "a"));
    EXPECT_FALSE(cn_compare_function("a", "A"));
}

}  // namespace
