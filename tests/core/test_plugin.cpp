// The plug-in host with real shared objects (tests/core/plugins, built by
// plugin.cmake): loading and its fatal refusals, initialization points,
// calls with arguments and environment, result merging, per-client contexts,
// close and abort; and the option and return lists.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/error.h"
#include "core/misc.h"
#include "core/plugin.h"

namespace {

// The returned path goes into the --plugin directive and is also the text the tests expect in
// argv[0] and in log messages, so loader and expectations share one spelling: "tp_v1" becomes
// CORVANE_TEST_PLUGIN_DIR followed by "/tp_v1.so".
std::string so(const char *name)
{
    return std::string(CORVANE_TEST_PLUGIN_DIR) + "/" + name + ".so";
}

// The text as a POSIX extended regular expression that matches it literally.
std::string literal(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // Each metacharacter gets a backslash, so "x.so" becomes "x\.so". Without it the
        // "[want=0x..." part of an expected message would be read as a bracket expression and the
        // dots in paths would match other characters.
        if (strchr(".[]{}()\\*+?^$|", c))
            out += '\\';
        out += c;
    }
    return out;
}

// Collects the log lines through the virtual output.
std::vector<std::string> *captured_lines;
// The callback ignores its context argument and writes to the vector that captured_lines points
// to. A null pointer drops the line, so a test has to set the pointer before it installs the
// callback.
void capture_line(void *, unsigned int, const char *str)
{
    if (captured_lines)
        captured_lines->push_back(str);
}

// Each test gets a private temporary directory, an event file in it, a capture of the log lines
// and an empty option list. The usual path is add() for the directives, plugin_list_init to load,
// plugin_list_open for one or more points, then calls and a close. The checks read two records:
// events() for what the plug-ins wrote to the file and logged() for what the host logged.
class PluginTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a string literal. The resulting name is unique, which keeps the events of
        // parallel test processes apart.
        char tmpl[] = "/tmp/corvane_plugin_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = dir_ + "/events";
        // The environment carries the event file's path to the plug-ins. A forked death-test child
        // inherits it, so the parent can read the child's events after the child has exited.
        setenv("CORVANE_TEST_PLUGIN_LOG", log_.c_str(), 1);
        error_reset();
        // logged() compares whole lines; a timestamp in front would make these comparisons fail.
        set_suppress_timestamps(true);
        set_debug_level(3, 0);
        captured_lines = &lines_;
        vo_.arg = nullptr;
        vo_.flags_default = LOGF_MGMT_REPLY;
        vo_.func = capture_line;
        // The structure is registered by address once its fields are set. It is a member of the
        // fixture, so it lives until TearDown has detached it.
        msg_set_virtual_output(&vo_);
        // The list comes from gc_ and is released together with the directive strings by the
        // gc_free in TearDown.
        list_ = plugin_option_list_new(&gc_);
    }

    // The order matters: the plug-ins are aborted while the event path and the capture still
    // exist, the capture is detached before lines_ is destroyed, and the event file is removed
    // before its directory because rmdir takes empty directories only. If no plug-in wrote an
    // event, unlink merely fails and rmdir still works.
    void TearDown() override
    {
        plugin_abort(); // forget a set a failed test left loaded
        msg_set_virtual_output(nullptr);
        captured_lines = nullptr;
        gc_free(&gc_);
        unlink(log_.c_str());
        rmdir(dir_.c_str());
        unsetenv("CORVANE_TEST_PLUGIN_LOG");
    }

    // One --plugin directive: the module and its optional argument string.
    void add(const std::string &path, const char *args = nullptr)
    {
        // The vector has the shape of a parsed directive: path, optional argument string, null.
        // Without args the second slot is already the terminator. The strings are copied into gc_,
        // so they live as long as list_ does.
        char *p[3] = {gc_strdup(path.c_str()), args ? gc_strdup(args) : nullptr, nullptr};
        // A failed ASSERT in a helper returns from the helper alone; the calling test carries on
        // with the failure recorded.
        ASSERT_TRUE(plugin_option_list_add(list_, p, &gc_));
    }

    char *gc_strdup(const char *s)
    {
        // The extra byte holds the terminator that strcpy writes.
        char *d = (char *)gc_malloc(strlen(s) + 1, false, &gc_);
        strcpy(d, s);
        return d;
    }

    // The file is read anew at each call, so the result holds the events since the file was
    // created, not since the last call. A missing file gives an empty vector, because the first
    // getline fails at once.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // The events whose first word is `kind`, with that word.
    std::vector<std::string> events(const std::string &kind) const
    {
        std::vector<std::string> out;
        for (const auto &e : events()) {
            // The space is part of the comparison, so the whole first word has to match: "open" is
            // compared as "open " and does not pick up "open2 early".
            if (e.compare(0, kind.size() + 1, kind + " ") == 0)
                out.push_back(e);
        }
        return out;
    }

    // Equality is on the complete line, so trailing blanks count and a partial text does not
    // match.
    bool logged(const std::string &line) const
    {
        for (const auto &l : lines_) {
            if (l == line)
                return true;
        }
        return false;
    }

    struct gc_arena gc_ = gc_new();
    struct plugin_option_list *list_ = nullptr;
    std::string dir_, log_;
    std::vector<std::string> lines_;
    struct virtual_output vo_ {};
};

using PluginDeathTest = PluginTest;

// ---------------------------------------------------------------- loading

struct LoadFailure {
    // An absolute path is used as it stands; another name goes through so().
    const char *module; // file in the plug-in directory, or an absolute path
    // "%P" stands for the module's path and is filled in by the test before the text is escaped
    // for matching.
    const char *message;
};

// Each directive is added inside the death statement, hence in the child process. The parent's
// list_ stays empty and the next case again starts with a single module.
TEST_F(PluginDeathTest, LoadFailuresAreFatalWithTheirMessages)
{
    // The directory was just created and is empty, so this file cannot exist. The case table keeps
    // a pointer into this string, which therefore has to outlive the table unchanged.
    const std::string missing = dir_ + "/none.so";
    const LoadFailure cases[] = {
        {"tp_noclose", "PLUGIN: could not find required symbol 'corvane_plugin_close_v1' in plugin shared object %P: "
                       "%P: undefined symbol: corvane_plugin_close_v1"},
        {"tp_noopen", "PLUGIN: symbol corvane_plugin_open_vX is undefined in plugin: %P"},
        {"tp_nofunc", "PLUGIN: symbol corvane_plugin_func_vX is undefined in plugin: %P"},
        {"tp_version3", "PLUGIN_INIT: plugin needs interface version 3, but this version of Corvane only supports "
                        "version 2: %P"},
        {missing.c_str(), "PLUGIN_INIT: could not load plugin shared object %P: %P: cannot open shared object file"},
    };
    for (const auto &c : cases) {
        const std::string path = c.module[0] == '/' ? std::string(c.module) : so(c.module);
        std::string expected = c.message;
        // The loop runs until no marker is left, since a message can name the path twice. It
        // relies on the path itself not containing "%P".
        for (size_t at; (at = expected.find("%P")) != std::string::npos;)
            expected.replace(at, 2, path);
        SCOPED_TRACE(path);
        // The child reaches exit(0) only if loading did not end the process, and then the expected
        // code 1 fails the test. The leading "^" requires the message to open the child's stderr;
        // text after the expected part, such as the loader's own reason, is not compared.
        EXPECT_EXIT(
            {
                errors_to_stderr();
                msg_set_virtual_output(nullptr);
                add(path);
                plugin_list_init(list_);
                exit(0);
            },
            testing::ExitedWithCode(1), "^" + literal(expected));
    }
}

TEST_F(PluginDeathTest, DirectiveWithoutModuleLoadsNothing)
{
    // An inline block without lines leaves the vector empty; dlopen(NULL) would
    // open the daemon itself.
    char inl[] = "[[INLINE]]", empty[] = "";
    char *p[] = {inl, empty, nullptr};
    // The directive itself is accepted, with a null path stored; the refusal comes later, in
    // plugin_list_init. As this add runs in the parent, the child inherits the filled list.
    ASSERT_TRUE(plugin_option_list_add(list_, p, &gc_));
    EXPECT_EQ(list_->plugins[0].so_pathname, nullptr);
    EXPECT_EXIT(
        {
            errors_to_stderr();
            msg_set_virtual_output(nullptr);
            plugin_list_init(list_);
            exit(0);
        },
        testing::ExitedWithCode(1),
        "^" + literal("PLUGIN_INIT: could not load plugin shared object: no module path given"));
}

// Three modules are loaded but the failure comes at the early point, where B is opened. This shows
// that a fatal open error also reaches modules that were loaded and not yet opened, and that the
// abort entry gets B's handle when its open had returned one.
TEST_F(PluginDeathTest, OpenFailuresAreFatalAndAbortTheLoadedPlugins)
{
    struct OpenFailure {
        const char *args;
        const char *message;
    } const cases[] = {
        {"name=B mask=1001", "PLUGIN_INIT: plugin %P expressed interest in unsupported plugin types: "
                             "[want=0x00001001, have=0x00000fff]"},
        {"name=B fail", "PLUGIN_INIT: plugin initialization function failed: %P"},
    };
    for (const auto &c : cases) {
        // The cases share one event file. Removing it first makes the abort count below belong to
        // this case's child alone.
        unlink(log_.c_str());
        const std::string path = so("tp_full");
        std::string expected = c.message;
        expected.replace(expected.find("%P"), 2, path);
        SCOPED_TRACE(c.args);
        EXPECT_EXIT(
            {
                errors_to_stderr();
                msg_set_virtual_output(nullptr);
                add(so("tp_cpp"), "name=A");
                add(path, c.args);
                add(so("tp_v1"), "name=C");
                struct plugin_list *pl = plugin_list_init(list_);
                plugin_list_open(pl, list_, nullptr, nullptr, PLUGIN_INIT_EARLY);
                exit(0);
            },
            testing::ExitedWithCode(1), "^" + literal(expected));
        // The fatal exit reached every abort entry; A was not opened yet (it opens late).
        // B's open returned a handle only in the mask case.
        const auto aborts = events("abort");
        // Two and not three: C is tp_v1, which has no abort entry. The events follow the load
        // order, A and then B.
        ASSERT_EQ(aborts.size(), 2u);
        EXPECT_EQ(aborts[0], "abort -");
        EXPECT_EQ(aborts[1], strstr(c.args, "fail") ? "abort -" : "abort B");
    }
}

// Loading fills the plug-in table without opening anything: the entries found are recorded, the
// requested points are asked for, and masks and handles keep their starting values until the open.
TEST_F(PluginTest, LoadResolvesEntriesAndInitializationPoints)
{
    add(so("tp_full"));
    add(so("tp_v1"));
    add(so("tp_config"));
    add(so("tp_daemonized"));
    add(so("tp_cpp"));
    add(so("tp_badpoint"));
    struct plugin_list *pl = plugin_list_init(list_);
    ASSERT_EQ(plugin_n(pl), 6);
    const struct plugin *p = pl->common->plugins;

    // tp_full has both generations of open and func entries plus the optional ones, but no
    // initialization_point entry. tp_v1 below is the opposite case, with just the first generation
    // and a close.
    EXPECT_TRUE(p[0].open1 && p[0].open2 && p[0].func1 && p[0].func2 && p[0].close && p[0].abort);
    EXPECT_TRUE(p[0].client_constructor && p[0].client_destructor && p[0].min_version_required);
    EXPECT_EQ(p[0].initialization_point, nullptr);
    EXPECT_TRUE(p[1].open1 && p[1].func1 && p[1].close);
    EXPECT_FALSE(p[1].open2 || p[1].func2 || p[1].abort || p[1].client_constructor || p[1].client_destructor);

    // The points follow the order of the add calls. tp_full has no query for its point, so its 2
    // is the default. The 7 of tp_badpoint is stored as requested and is not refused at load time.
    const int points[] = {2, 2, 1, 3, 4, 7};
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(p[i].initialized);
        EXPECT_EQ(p[i].requested_initialization_point, points[i]) << i;
        // 0xFFF is twelve set bits, one for each hook type from 0 to 11.
        EXPECT_EQ(p[i].plugin_type_mask, 0xFFFu) << i; // until the open entry says otherwise
        EXPECT_EQ(p[i].plugin_handle, nullptr);
    }
    EXPECT_TRUE(plugin_defined(pl, PLUGIN_UP)); // loaded plug-ins take everything until opened
    EXPECT_TRUE(events().empty());              // loading calls no plug-in entry but the queries
    plugin_list_close(pl);
}

TEST_F(PluginTest, RelativePathIsWarnedAbout)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The process changes into the plug-in directory so that "./tp_full.so" can be found, and goes
    // back right after the load so that the checks and later tests run from the usual directory.
    ASSERT_EQ(chdir(CORVANE_TEST_PLUGIN_DIR), 0);
    add("./tp_full.so");
    struct plugin_list *pl = plugin_list_init(list_);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(logged("WARNING: plugin './tp_full.so' specified by a relative pathname -- using an absolute "
                       "pathname would be more secure"));
    plugin_list_close(pl);

    lines_.clear();
    // Setting n to zero lets the next add reuse slot 0. With the captured lines cleared as well,
    // the loop below sees the messages of the absolute path alone.
    list_->n = 0;
    add(so("tp_full"));
    pl = plugin_list_init(list_);
    for (const auto &l : lines_)
        EXPECT_EQ(l.find("relative pathname"), std::string::npos) << l;
    plugin_list_close(pl);
}

// ---------------------------------------------------------------- opening

TEST_F(PluginTest, EachPointOpensItsOwnPluginsOnce)
{
    add(so("tp_full"), "name=early");
    add(so("tp_config"), "name=config");
    add(so("tp_daemonized"), "name=daemonized");
    add(so("tp_cpp"), "name=late");
    add(so("tp_badpoint"), "name=never");
    struct plugin_list *pl = plugin_list_init(list_);

    // The steps run in the order of the points. The first four each add one open event; the last
    // three repeat points whose plug-ins already have a handle and add none.
    const struct {
        int point;
        const char *opened; // the open event of this point, or null
    } steps[] = {
        {PLUGIN_INIT_CONFIG, "open2 config"}, {PLUGIN_INIT_EARLY, "open2 early"},
        {PLUGIN_INIT_DAEMONIZED, "open2 daemonized"}, {PLUGIN_INIT_LATE, "open2 late"},
        // A restart runs the points again: nothing is reopened.
        {PLUGIN_INIT_EARLY, nullptr}, {PLUGIN_INIT_DAEMONIZED, nullptr}, {PLUGIN_INIT_LATE, nullptr},
    };
    size_t opens = 0;
    for (const auto &s : steps) {
        struct plugin_return pr;
        plugin_return_init(&pr);
        plugin_list_open(pl, list_, &pr, nullptr, s.point);
        EXPECT_EQ(pr.n, 5); // every slot counts
        for (int i = 0; i < pr.n; ++i) {
            EXPECT_EQ(pr.list[i], nullptr);
        }
        // Keeps the open events up to the argument part, so "open2 early argv=..." is compared as
        // "open2 early". The file accumulates, which is why the size is checked against the count
        // of the previous step: 1, 2, 3, 4 and then 4 three times more.
        std::vector<std::string> now;
        for (const auto &e : events()) {
            if (e.compare(0, 4, "open") == 0)
                now.push_back(e.substr(0, e.find(" argv=")));
        }
        ASSERT_EQ(now.size(), opens + (s.opened ? 1 : 0)) << s.point;
        if (s.opened) {
            EXPECT_EQ(now.back(), s.opened);
        }
        opens = now.size();
    }
    EXPECT_EQ(pl->common->plugins[4].plugin_handle, nullptr); // point 7 is never opened
    plugin_list_close(pl);

    // Closing calls the close entry of the opened plug-ins only, in order.
    const auto closes = events("close");
    // The closes follow the directive order, not the order of opening: "early" comes first
    // although "config" was opened before it. tp_badpoint has no handle and so no close event.
    const std::vector<std::string> want = {"close early clients=0", "close config clients=0",
                                           "close daemonized clients=0", "close late clients=0"};
    EXPECT_EQ(closes, want);
}

TEST_F(PluginTest, OpenPassesArgumentsEnvironmentAndCollectsConfigLines)
{
    add(so("tp_full"), "name=A");
    // The quotes keep the route line together as one argument. The last item is unquoted and is
    // split at the blank into "ret=config:verb" and "4", as the argv checks below show.
    add(so("tp_config"), "name=C 'ret=config:route 10.9.0.0 255.255.0.0' ret=other:x ret=config:verb 4");
    add(so("tp_config"), "name=D");
    struct plugin_list *pl = plugin_list_init(list_);

    struct gc_arena gc = gc_new();
    struct env_set *es = env_set_create(&gc);
    // The set hands out its newest entry first: "dev" is stored before "password", yet the events
    // list the password first.
    setenv_str(es, "dev", "tun0");
    setenv_str(es, "password", "secret");

    struct plugin_return pr;
    // The return set is passed without plugin_return_init, so the open has to set n and the slots
    // itself. Slot 0 stays null because tp_full opens at the early point, slot 2 because D was
    // given nothing to return.
    plugin_list_open(pl, list_, &pr, es, PLUGIN_INIT_CONFIG);
    ASSERT_EQ(pr.n, 3);
    EXPECT_EQ(pr.list[0], nullptr);
    ASSERT_NE(pr.list[1], nullptr);
    EXPECT_EQ(pr.list[2], nullptr);

    // The plug-in got its configured vector and every variable, passwords included.
    const auto opens = events("open2");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0], "open2 C argv=" + so("tp_config") +
                            ",name=C,ret=config:route 10.9.0.0 255.255.0.0,ret=other:x,ret=config:verb,4 "
                            "envp=password=secret,dev=tun0 retlist=clean");

    struct plugin_return config;
    // The column keeps the slot positions: n is 3 again and the value found stays in slot 1, so a
    // line can still be traced to its plug-in.
    plugin_return_get_column(&pr, &config, "config");
    ASSERT_EQ(config.n, 3);
    EXPECT_EQ(config.list[0], nullptr);
    ASSERT_NE(config.list[1], nullptr);
    EXPECT_STREQ(config.list[1]->value, "route 10.9.0.0 255.255.0.0"); // the first of the two
    EXPECT_EQ(config.list[2], nullptr);

    // D returned nothing, so its line ends in a blank where C's line below has "[RETLIST]". The
    // comparison is exact and needs that blank. PLUGIN_CLIENT_CONNECT appears twice because types
    // 6 and 9 share the name.
    EXPECT_TRUE(logged("PLUGIN_INIT: POST " + so("tp_config") + " '[" + so("tp_config") +
                       "] [name=D]' intercepted=PLUGIN_UP|PLUGIN_DOWN|PLUGIN_ROUTE_UP|PLUGIN_IPCHANGE|"
                       "PLUGIN_TLS_VERIFY|PLUGIN_AUTH_USER_PASS_VERIFY|PLUGIN_CLIENT_CONNECT|"
                       "PLUGIN_CLIENT_DISCONNECT|PLUGIN_LEARN_ADDRESS|PLUGIN_CLIENT_CONNECT|PLUGIN_TLS_FINAL|"
                       "CORVANE_PLUGIN_ENABLE_PF "));
    EXPECT_TRUE(logged("PLUGIN_INIT: POST " + so("tp_config") + " '[" + so("tp_config") +
                       "] [name=C] [ret=config:route 10.9.0.0 255.255.0.0] [ret=other:x] [ret=config:verb] [4]' "
                       "intercepted=PLUGIN_UP|PLUGIN_DOWN|PLUGIN_ROUTE_UP|PLUGIN_IPCHANGE|"
                       "PLUGIN_TLS_VERIFY|PLUGIN_AUTH_USER_PASS_VERIFY|PLUGIN_CLIENT_CONNECT|"
                       "PLUGIN_CLIENT_DISCONNECT|PLUGIN_LEARN_ADDRESS|PLUGIN_CLIENT_CONNECT|PLUGIN_TLS_FINAL|"
                       "CORVANE_PLUGIN_ENABLE_PF [RETLIST]"));
    plugin_return_free(&pr);
    EXPECT_EQ(pr.n, 0);

    // Without a return set the plug-in is given no list to fill.
    plugin_list_open(pl, list_, nullptr, es, PLUGIN_INIT_EARLY);
    // This is the first open of A, since its point had not run before. The event ends its list
    // field with "none", where the config point gave "clean".
    EXPECT_EQ(events("open2").back(), "open2 A argv=" + so("tp_full") +
                                          ",name=A envp=password=secret,dev=tun0 retlist=none");
    plugin_list_close(pl);
    gc_free(&gc);
}

// ---------------------------------------------------------------- calling

TEST_F(PluginTest, CallPassesPathArgumentsAndEnvironmentWithoutScriptType)
{
    add(so("tp_full"), "name=A fret=k:v1 fret=k:v2");
    // The mask leaves B with bit 0 alone, PLUGIN_UP, so the later PLUGIN_DOWN call has to pass it
    // by.
    add(so("tp_v1"), "name=B mask=1");
    struct plugin_list *pl = plugin_list_init(list_);
    plugin_list_open(pl, list_, nullptr, nullptr, PLUGIN_INIT_EARLY);

    struct gc_arena gc = gc_new();
    struct env_set *es = env_set_create(&gc);
    setenv_str(es, "script_type", "up");
    setenv_str(es, "dev", "tun0");
    setenv_str(es, "password_x", "secret");

    struct argv av = argv_new();
    argv_printf(&av, "%s %d", "tun0", 1500);
    // The argument and environment listing appears at this verbosity. It is raised for the one
    // call, and the older lines are dropped so that the search for the password covers just that
    // listing.
    set_debug_level(7, 0);
    lines_.clear();
    struct plugin_return pr;
    EXPECT_EQ(plugin_call(pl, PLUGIN_UP, &av, &pr, es), PLUGIN_RESULT_SUCCESS);
    set_debug_level(3, 0);

    std::vector<std::string> calls;
    // The prefix "func" collects func1 and func2 events in the order they were written, which
    // events(kind) cannot do because it matches one whole word.
    for (const auto &e : events()) {
        if (e.compare(0, 4, "func") == 0)
            calls.push_back(e);
    }
    ASSERT_EQ(calls.size(), 2u);
    // The host puts the module path in front of the caller's arguments, so "tun0" becomes argv[1]
    // and 1500 argv[2]. The variables arrive newest first, without script_type.
    EXPECT_EQ(calls[0], "func2 A type=0 client=1 argv=" + so("tp_full") +
                            ",tun0,1500 envp=password_x=secret,dev=tun0 retlist=clean");
    // The first-generation entry is called with neither a client context nor a return list, shown
    // as client=0 and retlist=none.
    EXPECT_EQ(calls[1], "func1 B type=0 client=0 argv=" + so("tp_v1") +
                            ",tun0,1500 envp=password_x=secret,dev=tun0 retlist=none");
    // env_set_del reports whether it found the variable; false means it was already gone.
    EXPECT_FALSE(env_set_del(es, "script_type")); // the call removed it from the caller's set

    // The verbosity-7 listing names arguments and variables but never a password.
    EXPECT_TRUE(logged("PLUGIN_CALL: PRE type=PLUGIN_UP"));
    EXPECT_TRUE(logged("ARGV[0] = '" + so("tp_full") + "'"));
    EXPECT_TRUE(logged("ARGV[2] = '1500'"));
    // Index 1, because password_x was set last and takes index 0.
    EXPECT_TRUE(logged("ENVP[1] = 'dev=tun0'"));
    EXPECT_TRUE(logged("PLUGIN_CALL: POST " + so("tp_v1") + "/PLUGIN_UP status=0"));
    for (const auto &l : lines_)
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;

    // The set has one slot for each loaded plug-in. Slot 1 stays null, as B was given no list to
    // fill.
    ASSERT_EQ(pr.n, 2);
    ASSERT_NE(pr.list[0], nullptr);
    // A returned two items named "k"; the lookup gives the first one.
    EXPECT_STREQ(corvane_plugin_string_list_find(pr.list[0], "k")->value, "v1");
    EXPECT_EQ(pr.list[1], nullptr);
    plugin_return_free(&pr);

    // A hook that B does not take reaches A alone; without arguments only the path is passed.
    EXPECT_EQ(plugin_call(pl, PLUGIN_DOWN, nullptr, nullptr, es), PLUGIN_RESULT_SUCCESS);
    EXPECT_EQ(events("func1").size(), 1u);
    ASSERT_EQ(events("func2").size(), 2u);
    EXPECT_EQ(events("func2").back(), "func2 A type=1 client=1 argv=" + so("tp_full") +
                                   " envp=password_x=secret,dev=tun0 retlist=none");

    argv_reset(&av);
    plugin_list_close(pl);
    gc_free(&gc);
}

TEST_F(PluginTest, HookNobodyTakesLeavesEnvironmentAlone)
{
    // Mask 3 is bits 0 and 1, so A takes PLUGIN_UP and PLUGIN_DOWN and not PLUGIN_ROUTE_UP, which
    // is type 2.
    add(so("tp_full"), "name=A mask=3");
    struct plugin_list *pl = plugin_list_init(list_);
    plugin_list_open(pl, list_, nullptr, nullptr, PLUGIN_INIT_EARLY);

    struct gc_arena gc = gc_new();
    struct env_set *es = env_set_create(&gc);
    setenv_str(es, "script_type", "route-up");
    struct plugin_return pr;
    // A nonzero start value makes visible that the call empties the return set even when no
    // plug-in takes the hook.
    pr.n = 7;
    EXPECT_FALSE(plugin_defined(pl, PLUGIN_ROUTE_UP));
    EXPECT_EQ(plugin_call(pl, PLUGIN_ROUTE_UP, nullptr, &pr, es), PLUGIN_RESULT_SUCCESS);
    EXPECT_EQ(pr.n, 0);
    // True means script_type was still there: with no taker the call leaves the set as it was.
    EXPECT_TRUE(env_set_del(es, "script_type"));
    EXPECT_EQ(events("func2").size(), 0u);

    EXPECT_TRUE(plugin_defined(pl, PLUGIN_DOWN));
    // The last hook type is 11, so 12 and -1 are out of range and count as not defined. A null
    // list, as before start-up, behaves like an empty one: no hook, no plug-ins, and a call that
    // succeeds.
    EXPECT_FALSE(plugin_defined(pl, 12));
    EXPECT_FALSE(plugin_defined(pl, -1));
    EXPECT_FALSE(plugin_defined(nullptr, PLUGIN_UP));
    EXPECT_EQ(plugin_n(nullptr), 0);
    EXPECT_EQ(plugin_call(nullptr, PLUGIN_UP, nullptr, nullptr, es), PLUGIN_RESULT_SUCCESS);
    plugin_list_close(pl);
    gc_free(&gc);
}

struct MergeCase {
    // The hook's number, which is also its bit in the mask: type 11 is taken when bit 0x800 is
    // set.
    int type;
    const char *a; // open arguments of the two plug-ins (result=T:R, mask=HEX)
    const char *b;
    // The merged result of the call over both plug-ins.
    int expected;
};

// Each case loads a fresh pair and makes one call. For "result=5:2" with "result=5:1" one plug-in
// defers and the other fails, so the merge gives an error whatever their order. A mask that lacks
// the hook's bit takes the plug-in out of the merge: 7ff has bits 0 to 10, so hook 11 passes it
// by.
TEST_F(PluginTest, ResultsMergeErrorOverDeferredOverSuccess)
{
    const MergeCase cases[] = {
        {5, "result=5:2", "result=5:1", PLUGIN_RESULT_ERROR},
        {5, "result=5:0", "result=5:2", PLUGIN_RESULT_DEFERRED},
        {5, "result=5:2", "result=5:2", PLUGIN_RESULT_DEFERRED},
        {5, "result=5:0", "result=5:0", PLUGIN_RESULT_SUCCESS},
        {5, "result=5:7", "result=5:0", PLUGIN_RESULT_ERROR},  // unknown answers are errors
        {5, "result=5:-1", "result=5:2", PLUGIN_RESULT_ERROR},
        {4, "result=4:1", "mask=ff", PLUGIN_RESULT_ERROR},
        {4, "mask=0", "mask=0", PLUGIN_RESULT_SUCCESS},        // nobody takes it
        // The packet filter: one refusal is a refusal, whatever the others say.
        {11, "result=11:1", "mask=7ff", PLUGIN_RESULT_ERROR},
        {11, "result=11:0", "result=11:1", PLUGIN_RESULT_ERROR},
        {11, "result=11:0", "mask=7ff", PLUGIN_RESULT_SUCCESS},
        {11, "result=11:0", "result=11:0", PLUGIN_RESULT_SUCCESS},
        {11, "result=11:2", "result=11:0", PLUGIN_RESULT_DEFERRED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.a + " / " + c.b);
        // The list is reused for each case; the previous set was closed at the end of the loop
        // body.
        list_->n = 0;
        add(so("tp_full"), c.a);
        add(so("tp_cpp"), c.b);
        struct plugin_list *pl = plugin_list_init(list_);
        // Both points have to run before the call, because tp_full opens early and tp_cpp opens
        // late.
        plugin_list_open(pl, list_, nullptr, nullptr, PLUGIN_INIT_EARLY);
        plugin_list_open(pl, list_, nullptr, nullptr, PLUGIN_INIT_LATE);
        lines_.clear();
        EXPECT_EQ(plugin_call(pl, c.type, nullptr, nullptr, nullptr), c.expected);
        // Exactly status 1 is warned about.
        const std::string warn = "PLUGIN_CALL: plugin function " + std::string(plugin_type_name(c.type)) +
                                 " failed with status 1: ";
        // ":1" finds a configured status of exactly 1, as in "result=5:1". It does not match
        // "5:-1" or "5:7", which give an error without this warning. The check covers the first
        // plug-in only.
        const bool a_failed = strstr(c.a, ":1") != nullptr;
        EXPECT_EQ(logged(warn + so("tp_full")), a_failed);
        plugin_list_close(pl);
    }
}

// ---------------------------------------------------------------- clients

TEST_F(PluginTest, ClientContextsPairUpAcrossRestartsAndInheritance)
{
    add(so("tp_full"), "name=A");
    add(so("tp_v1"), "name=B");
    add(so("tp_cpp"), "name=C");
    struct plugin_list *top = plugin_list_init(list_);

    // Start-up, then two SIGUSR1 restarts that keep the plug-ins open.
    for (int pass = 0; pass < 3; ++pass) {
        // The three passes run the open points nine times in all, yet the events below show a
        // single constructor call for A and for C: contexts made in the first pass are kept.
        for (int point = PLUGIN_INIT_EARLY; point <= PLUGIN_INIT_LATE; ++point)
            plugin_list_open(top, list_, nullptr, nullptr, point);
    }
    std::vector<std::string> want = {"ctor A client=1", "ctor C client=1"};
    EXPECT_EQ(events("ctor"), want);
    // Contexts are indexed like the plug-in table: 0 is A, 1 is B and 2 is C.
    void *top_a = top->per_client.per_client_context[0];
    EXPECT_NE(top_a, nullptr);
    EXPECT_EQ(top->per_client.per_client_context[1], nullptr); // B has no constructor

    // Two server clients.
    struct plugin_list *c1 = plugin_list_inherit(top);
    struct plugin_list *c2 = plugin_list_inherit(top);
    // The flag marks the top list as the one that closes the modules; an inheriting list must
    // leave them open for the others.
    EXPECT_FALSE(c1->common_owned);
    EXPECT_EQ(c1->common, top->common);
    want = {"ctor A client=1", "ctor C client=1", "ctor A client=2", "ctor C client=2",
            "ctor A client=3", "ctor C client=3"};
    EXPECT_EQ(events("ctor"), want);

    // Each call gets the context of its own list.
    EXPECT_EQ(plugin_call(c2, PLUGIN_CLIENT_CONNECT_V2, nullptr, nullptr, nullptr), PLUGIN_RESULT_SUCCESS);
    EXPECT_EQ(plugin_call(top, PLUGIN_CLIENT_CONNECT_V2, nullptr, nullptr, nullptr), PLUGIN_RESULT_SUCCESS);
    const auto calls = events("func2");
    // Two calls reach A and C through func2. B is called through func1 and is not counted here.
    // The events of A are cut before the argument part; those of C have none and are compared
    // whole.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].substr(0, calls[0].find(" argv=")), "func2 A type=9 client=3");
    EXPECT_EQ(calls[1], "func2 C type=9 client=3");
    EXPECT_EQ(calls[2].substr(0, calls[2].find(" argv=")), "func2 A type=9 client=1");
    EXPECT_EQ(calls[3], "func2 C type=9 client=1");

    // A client's close destroys its contexts only; the plug-ins stay open.
    plugin_list_close(c1);
    want = {"dtor A client=2", "dtor C client=2"};
    EXPECT_EQ(events("dtor"), want);
    EXPECT_TRUE(events("close").empty());
    EXPECT_EQ(plugin_call(top, PLUGIN_UP, nullptr, nullptr, nullptr), PLUGIN_RESULT_SUCCESS);

    // The client list is closed before the top list, because the latter closes the modules that
    // both share. The top list's own contexts go last, which puts client 1 at the end of the
    // destructor events.
    plugin_list_close(c2);
    plugin_list_close(top);
    want = {"dtor A client=2", "dtor C client=2", "dtor A client=3", "dtor C client=3",
            "dtor A client=1", "dtor C client=1"};
    EXPECT_EQ(events("dtor"), want);
    // No context was left alive, none was unknown to its plug-in.
    want = {"close A clients=0", "close B clients=0", "close C clients=0"};
    // clients=0 in each close event shows that the destructors ran before the close entry.
    EXPECT_EQ(events("close"), want);
    for (const auto &e : events())
        EXPECT_EQ(e.find("UNKNOWN"), std::string::npos) << e;
}

// A zeroed list has no common part to share, so inheriting from it ends the process. The pattern
// is written by hand instead of through literal(), so that the source line in the assertion text
// may change.
TEST_F(PluginDeathTest, InheritWithoutLoadedSetIsAnAssertion)
{
    EXPECT_EXIT(
        {
            errors_to_stderr();
            msg_set_virtual_output(nullptr);
            struct plugin_list empty {};
            plugin_list_inherit(&empty);
        },
        testing::ExitedWithCode(1), "Assertion failed at plugin\\.cpp:[0-9]+");
}

// ---------------------------------------------------------------- abort

TEST_F(PluginTest, AbortCallsEachAbortEntryOnce)
{
    add(so("tp_full"), "name=A");
    add(so("tp_v1"), "name=B");
    add(so("tp_cpp"), "name=C"); // opened late: never opened here
    struct plugin_list *pl = plugin_list_init(list_);
    plugin_list_open(pl, list_, nullptr, nullptr, PLUGIN_INIT_EARLY);
    // Two calls in a row: the second must find nothing left to abort. A was opened and reports its
    // name, C was loaded but not opened and reports "-", and B has no abort entry.
    plugin_abort();
    plugin_abort();
    const std::vector<std::string> want = {"abort A", "abort -"};
    EXPECT_EQ(events("abort"), want);
    // The list can still be closed after an abort. A and B have handles and get their close entry;
    // C was not opened and gets none.
    plugin_list_close(pl);
    EXPECT_EQ(events("close").size(), 2u);
}

TEST_F(PluginTest, AbortAfterOrderlyCloseDoesNothing)
{
    add(so("tp_full"), "name=A");
    struct plugin_list *pl = plugin_list_init(list_);
    plugin_list_open(pl, list_, nullptr, nullptr, PLUGIN_INIT_EARLY);
    plugin_list_close(pl);
    // The orderly close has withdrawn the set from the abort path, so no plug-in code is called
    // after its module was closed.
    plugin_abort();
    EXPECT_TRUE(events("abort").empty());
    EXPECT_EQ(events("close").size(), 1u);
}

TEST_F(PluginDeathTest, ExitReachesTheAbortEntries)
{
    // The exit goes through corvane_exit, not through a fatal message, and so keeps its own code
    // 3. The child writes to the event file whose path it inherited, and the parent checks it
    // afterwards. Both points were opened, so both events carry names.
    EXPECT_EXIT(
        {
            add(so("tp_full"), "name=A");
            add(so("tp_cpp"), "name=C");
            struct plugin_list *pl = plugin_list_init(list_);
            plugin_list_open(pl, list_, nullptr, nullptr, PLUGIN_INIT_EARLY);
            plugin_list_open(pl, list_, nullptr, nullptr, PLUGIN_INIT_LATE);
            corvane_exit(3);
        },
        testing::ExitedWithCode(3), "");
    const std::vector<std::string> want = {"abort A", "abort C"};
    EXPECT_EQ(events("abort"), want);
}

// ---------------------------------------------------------------- names

TEST(PluginNames, TypeNamesAndMasks)
{
    // The index is the hook type. Entries 6 and 9 have the same text, so a name alone does not
    // tell these two types apart.
    const char *names[] = {"PLUGIN_UP", "PLUGIN_DOWN", "PLUGIN_ROUTE_UP", "PLUGIN_IPCHANGE",
                           "PLUGIN_TLS_VERIFY", "PLUGIN_AUTH_USER_PASS_VERIFY", "PLUGIN_CLIENT_CONNECT",
                           "PLUGIN_CLIENT_DISCONNECT", "PLUGIN_LEARN_ADDRESS", "PLUGIN_CLIENT_CONNECT",
                           "PLUGIN_TLS_FINAL", "CORVANE_PLUGIN_ENABLE_PF"};
    for (int t = 0; t < PLUGIN_N; ++t)
        EXPECT_STREQ(plugin_type_name(t), names[t]) << t;
    EXPECT_STREQ(plugin_type_name(12), "PLUGIN_???");
    EXPECT_STREQ(plugin_type_name(-1), "PLUGIN_???");

    struct gc_arena gc = gc_new();
    // 0x201 is bits 0 and 9, printed lowest bit first. An empty mask gives an empty string, not a
    // null pointer.
    EXPECT_STREQ(plugin_mask_string(0x201, &gc), "PLUGIN_UP|PLUGIN_CLIENT_CONNECT");
    EXPECT_STREQ(plugin_mask_string(0, &gc), "");
    EXPECT_STREQ(plugin_mask_string(0x1800, &gc), "CORVANE_PLUGIN_ENABLE_PF"); // bit 12 has no name
    // With all 32 bits set the result has to stay below 256 characters. rfind with start 0 tests
    // for a prefix.
    const char *all = plugin_mask_string(0xFFFFFFFFu, &gc);
    EXPECT_LT(strlen(all), 256u);
    EXPECT_EQ(std::string(all).rfind("PLUGIN_UP|PLUGIN_DOWN|", 0), 0u);
    gc_free(&gc);
}

// ---------------------------------------------------------------- option and return lists

TEST(PluginOptionList, AddSplitsArgumentsAndRefusesTheSeventeenth)
{
    set_debug_level(3, 0);
    struct gc_arena gc = gc_new();
    struct plugin_option_list *list = plugin_option_list_new(&gc);
    EXPECT_EQ(list->n, 0);

    // The quoted part stays one argument, so the string gives three arguments. With the path in
    // front and the null at the end the vector has five slots.
    char path[] = "/opt/p.so", args[] = "a b 'c d'";
    char *p[] = {path, args, nullptr};
    ASSERT_TRUE(plugin_option_list_add(list, p, &gc));
    EXPECT_STREQ(list->plugins[0].so_pathname, "/opt/p.so");
    const char **v = list->plugins[0].argv;
    ASSERT_NE(v, nullptr);
    const char *want[] = {"/opt/p.so", "a", "b", "c d"};
    for (int i = 0; i < 4; ++i)
        EXPECT_STREQ(v[i], want[i]);
    EXPECT_EQ(v[4], nullptr);

    char alone[] = "/opt/q.so";
    char *q[] = {alone, nullptr};
    // One slot is already taken, so the loop starts at 1 and fills the table up to PLUGIN_LIMIT,
    // here 16. The add after it must fail and leave n unchanged.
    for (int i = 1; i < PLUGIN_LIMIT; ++i)
        ASSERT_TRUE(plugin_option_list_add(list, q, &gc)) << i;
    EXPECT_STREQ(list->plugins[15].argv[0], "/opt/q.so");
    EXPECT_EQ(list->plugins[15].argv[1], nullptr);
    EXPECT_FALSE(plugin_option_list_add(list, q, &gc));
    EXPECT_EQ(list->n, PLUGIN_LIMIT);

    std::vector<std::string> lines;
    // This test runs without the fixture and captures into a local vector. Both the output and the
    // pointer are reset below before the vector goes out of scope.
    captured_lines = &lines;
    struct virtual_output vo = {nullptr, LOGF_MGMT_REPLY, capture_line};
    msg_set_virtual_output(&vo);
    plugin_option_list_print(list, LOGF_INFO);
    msg_set_virtual_output(nullptr);
    captured_lines = nullptr;
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0], "  plugin[0] /opt/p.so '[/opt/p.so] [a] [b] [c d]'");
    EXPECT_EQ(lines[15], "  plugin[15] /opt/q.so '[/opt/q.so]'");
    gc_free(&gc);
}

// Nodes and strings come from malloc and strdup, as the host releases a return list piece by
// piece. Passing one item as the next of another builds a chain from its tail forward.
struct corvane_plugin_string_list *item(const char *name, const char *value,
                                        struct corvane_plugin_string_list *next = nullptr)
{
    auto *l = (struct corvane_plugin_string_list *)malloc(sizeof(struct corvane_plugin_string_list));
    l->next = next;
    l->name = strdup(name);
    l->value = strdup(value);
    return l;
}

TEST(PluginReturn, ColumnsAndFree)
{
    struct plugin_return pr, col;
    plugin_return_init(&pr);
    // A return set with no entries still counts as defined; only a negative n, tested at the end,
    // does not.
    EXPECT_TRUE(plugin_return_defined(&pr));
    // The leftover count shows that the column is reset even when the source set is empty.
    col.n = 5;
    plugin_return_get_column(&pr, &col, "config");
    EXPECT_EQ(col.n, 0);

    pr.n = 3;
    pr.list[0] = item("other", "x");
    // The chain starts with "Config", which a lookup ignoring case would return with the value
    // "no". The exact lookup passes it and stops at "first".
    pr.list[1] = item("Config", "no", item("config", "first", item("config", "second")));
    pr.list[2] = nullptr;
    plugin_return_get_column(&pr, &col, "config");
    ASSERT_EQ(col.n, 3);
    EXPECT_EQ(col.list[0], nullptr);
    ASSERT_NE(col.list[1], nullptr);
    EXPECT_STREQ(col.list[1]->value, "first"); // exact case, first of two
    EXPECT_EQ(col.list[2], nullptr);
    EXPECT_EQ(corvane_plugin_string_list_find(pr.list[1], "missing"), nullptr);

    plugin_return_free(&pr);
    EXPECT_EQ(pr.n, 0);
    // The first free set n to 0, so a second one has no slots to walk.
    plugin_return_free(&pr); // nothing left to free
    EXPECT_EQ(pr.n, 0);
    pr.n = -1;
    EXPECT_FALSE(plugin_return_defined(&pr));
    // Freeing a null item is allowed and does nothing, so the caller needs no test of its own for
    // an empty slot.
    corvane_plugin_string_list_item_free(nullptr);
}

} // namespace
