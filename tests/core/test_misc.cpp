// Script execution under the script-security level, against a real /bin/sh script
// that records its arguments and environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/misc.h"
#include "core/plugin.h"
#include "misc_test_util.h"

namespace {

using misc_test::LogCapture;
using misc_test::read_file;
using misc_test::TempDir;
using misc_test::write_file;

// An argument that the shell would act on in five ways if it were not one word.
const char *const TRICKY = "it's \"q\" $HOME `id` back\\slash; echo semi";

// Splits the recorded arguments at their terminators. An empty argument is kept as an empty
// string, so "a\0\0" gives "a" and "", and text after the last NUL is ignored.
std::vector<std::string> split_nul(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Matches a whole line, not a part of one: "dev=tun0" is not found in "dev=tun01". The newline put
// in front lets the first line match too, and the line looked for must itself end in a newline.
bool has_line(const std::string &text, const std::string &line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Saves and restores the process-wide script settings.
class ScriptTest : public testing::Test {
protected:
    TempDir dir;
    std::string script;
    // These initialisers run when the fixture is constructed, before SetUp and the test body, so
    // they capture the settings before a test changes them.
    int saved_security = script_security;
    int saved_method = script_method;

    // The recorder writes $0 and its arguments to the args file, each ended by a NUL because
    // printf reuses its format for every operand. Words with spaces, quotes or nothing in them can
    // thus be told apart. The env file gets the environment, one variable to a line. Both paths
    // are absolute parts of the script text, so the script needs no variables to find them.
    void SetUp() override
    {
        script = dir.file("record.sh");
        write_file(script,
                   "#!/bin/sh\n"
                   "printf '%s\\0' \"$0\" \"$@\" > '" + dir.file("args") + "'\n"
                   "env > '" + dir.file("env") + "'\n"
                   "exit 0\n",
                   0755);
    }
    void TearDown() override
    {
        script_security = saved_security;
        script_method = saved_method;
    }
    // Wraps a body in a /bin/sh script with execute permission and returns its path; the file
    // lives in the test's own directory.
    std::string make_script(const std::string &name, const std::string &body)
    {
        const std::string path = dir.file(name);
        write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
        return path;
    }
};

// Runs the recorder through 16 combinations: four security levels, built-in or user command, and
// execve or system method. The same set is passed each time, so differences in what the script
// sees come from the settings alone.
TEST_F(ScriptTest, SecurityMatrix)
{
    struct env_set *es = env_set_create(nullptr);
    setenv_str(es, "username", "bob");
    setenv_str(es, "password", "pw1");
    // The extra name shows that withholding covers names that begin with "password", not just the
    // exact word.
    setenv_str(es, "password_x", "pw2");

    for (int level = 0; level <= 3; ++level) {
        for (bool user : {false, true}) {
            for (int method : {SCRIPT_METHOD_EXECVE, SCRIPT_METHOD_SYSTEM}) {
                SCOPED_TRACE("level " + std::to_string(level) + (user ? " user script" : " built-in")
                             + (method == SCRIPT_METHOD_SYSTEM ? " system" : " execve"));
                // Output left by an earlier combination would make a refused run look as if it had
                // happened, so both files go first.
                unlink(dir.file("args").c_str());
                unlink(dir.file("env").c_str());
                script_security = level;
                script_method = method;

                struct argv a = argv_new();
                // The tricky text is given through %s and has to arrive as one argument, even when
                // the system method passes the command through a shell that would otherwise expand
                // it.
                argv_printf(&a, "%sc %s %s", script.c_str(), TRICKY, "plain");
                LogCapture log;
                const bool ok = user ? corvane_run_script(&a, es, 0, "--route-up")
                                     : corvane_execve_check(&a, es, 0, "built-in command failed");
                argv_reset(&a);

                // A user script needs level 2 and a built-in command level 1. At level 1, for
                // example, the built-in runs while the user script is refused.
                const bool should_run = level >= (user ? 2 : 1);
                EXPECT_EQ(ok, should_run);
                if (!should_run) {
                    // A refusal must happen before the program starts, so the args file must not
                    // exist; with no output to read, the remaining checks are skipped.
                    EXPECT_NE(access(dir.file("args").c_str(), F_OK), 0);
                    EXPECT_TRUE(log.has(user ? "WARNING: Failed running command (--route-up): external program fork failed"
                                             : "built-in command failed: external program fork failed"));
                    continue;
                }
                EXPECT_EQ(split_nul(read_file(dir.file("args"))),
                          (std::vector<std::string>{script, TRICKY, "plain"}));
                const std::string env = read_file(dir.file("env"));
                // The system method pushes the set only for user scripts.
                const bool sees_set = method == SCRIPT_METHOD_EXECVE || user;
                EXPECT_EQ(has_line(env, "username=bob"), sees_set);
                // Passwords need level 3 in addition to a method that passes the set. At level 2 a
                // user script sees username but neither password.
                EXPECT_EQ(has_line(env, "password=pw1"), sees_set && level >= 3);
                EXPECT_EQ(has_line(env, "password_x=pw2"), sees_set && level >= 3);
                // The system method goes through this process's own environment, where a leftover
                // password would be inherited by later children. Unset and empty both pass here.
                const char *left = getenv("password");
                EXPECT_TRUE(!left || !*left) << "a password stayed in the process environment";
            }
        }
    }
    // The system method clears what it pushed.
    EXPECT_STREQ(getenv("username"), "");
    // The password reaches the process environment in just one combination, the level 3 user
    // script under the system method. The empty string shows that the value was blanked rather
    // than the variable removed, since getenv would return null for a removed one.
    EXPECT_STREQ(getenv("password"), "");
    env_set_destroy(es);
}

// Under execve the child gets the set as its environment and inherits nothing from the test
// process, which HOME stands in for.
TEST_F(ScriptTest, ExecveEnvironmentIsOnlyTheSet)
{
    script_security = 2;
    struct env_set *es = env_set_create(nullptr);
    setenv_str(es, "dev", "tun0");
    struct argv a = argv_new();
    argv_printf(&a, "%sc", script.c_str());
    ASSERT_TRUE(corvane_run_script(&a, es, 0, "--up/--down"));
    const std::string env = read_file(dir.file("env"));
    EXPECT_TRUE(has_line(env, "dev=tun0"));
    // The conditional avoids appending a null pointer to a string when HOME is not set in the
    // test's own environment.
    EXPECT_FALSE(has_line(env, std::string("HOME=") + (getenv("HOME") ? getenv("HOME") : "")));
    argv_reset(&a);
    env_set_destroy(es);
}

TEST_F(ScriptTest, ExitStatusMessages)
{
    script_security = 2;
    const std::string exit3 = make_script("exit3.sh", "exit 3");
    // In the script $$ is the shell's own process id, so it dies by signal 9 and leaves no exit
    // code to report.
    const std::string killed = make_script("killed.sh", "kill -9 $$");
    // Under the system method a shell does start, and reports the program it cannot find as exit
    // code 127; that status has to yield the same text as a failed execve.
    const std::string missing = dir.file("no-such-program");
    struct Case {
        std::string cmd;
        int method;
        std::string text;
    } cases[] = {
        {exit3, SCRIPT_METHOD_EXECVE, "external program exited with error status: 3"},
        {exit3, SCRIPT_METHOD_SYSTEM, "external program exited with error status: 3"},
        {killed, SCRIPT_METHOD_EXECVE, "external program did not exit normally"},
        {missing, SCRIPT_METHOD_EXECVE, "could not execute external program"},
        {missing, SCRIPT_METHOD_SYSTEM, "could not execute external program"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        script_method = c.method;
        struct argv a = argv_new();
        argv_printf(&a, "%sc", c.cmd.c_str());
        LogCapture log;
        EXPECT_FALSE(corvane_run_script(&a, nullptr, 0, "--ipchange"));
        // This has to stop the test on failure because the next checks index the first line.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].text, "WARNING: Failed running command (--ipchange): " + c.text);
        // With flags 0 a failing script yields a warning and a false return, and the process
        // carries on.
        EXPECT_EQ(log.lines[0].flags, LOGF_WARN);
        argv_reset(&a);
    }
}

// The inputs are raw wait statuses, with the exit code in the second byte and a killing signal in
// the low bits. So 256 is exit code 1, 127 << 8 is the code shells use for a command not found,
// and 9 is death by signal 9. That last one counts as executed though it is not a success, while
// -1 means no child was made.
TEST(ScriptStatus, Texts)
{
    struct gc_arena gc = gc_new();
    struct {
        int stat;
        bool ok, executed;
        const char *text;
    } cases[] = {
        {-1, false, false, "external program fork failed"},
        {0, true, true, "external program exited normally"},
        {256, false, true, "external program exited with error status: 1"},
        {127 << 8, false, false, "could not execute external program"},
        {9, false, true, "external program did not exit normally"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(system_ok(c.stat), c.ok) << c.stat;
        EXPECT_EQ(system_executed(c.stat), c.executed) << c.stat;
        EXPECT_STREQ(system_error_message(c.stat, &gc), c.text);
    }
    // The messages may live in the arena, so it is freed after the last comparison.
    gc_free(&gc);
}

// A null vector, a fresh one and one formatted from an empty string are refused alike with -1, the
// status that reads as a failed fork, and each call logs its own error.
TEST(ScriptStatus, EmptyVector)
{
    LogCapture log;
    struct argv a = argv_new();
    EXPECT_EQ(corvane_execve(nullptr, nullptr, 0), -1);
    EXPECT_EQ(corvane_execve(&a, nullptr, 0), -1);
    argv_printf(&a, "");
    EXPECT_EQ(corvane_execve(&a, nullptr, 0), -1);
    EXPECT_EQ(log.count("corvane_execve: called with empty argv"), 3);
    argv_reset(&a);
}

// The thresholds are lower bounds, so 7 permits what 3 does and -1 refuses as 0 does. This test
// has no fixture, so it saves and restores the level itself.
TEST(ScriptStatus, AllowedLevels)
{
    const int saved = script_security;
    for (int level : {-1, 0, 1, 2, 3, 7}) {
        script_security = level;
        EXPECT_EQ(corvane_execve_allowed(0), level >= 1);
        EXPECT_EQ(corvane_execve_allowed(EXECF_USER_SCRIPT), level >= 2);
    }
    script_security = saved;
}

// The refusal warning is once per process: checked in a process of its own.
TEST(ScriptRefusalDeath, WarningOncePerProcess)
{
    // The threadsafe style runs the test binary afresh for the child, so the once-only state
    // starts clear whatever earlier tests have logged. A plain fork would inherit that state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string warning =
        "WARNING: External program may not be called unless '--script-security 2' or higher is enabled.  "
        "Use '--script-security 3 system' for backward compatibility with 2.1_rc8 and earlier.  "
        "See --help text or man page for detailed info.";
    // The child counts its failed expectations and passes the count out as its exit status, so 0
    // means each one held. Two refused user scripts must log one warning between them, and the
    // later refusal of a built-in at level 0 must not add another.
    EXPECT_EXIT(
        {
            error_reset();
            int failures = 0;
            {
                LogCapture log;
                script_security = 1;
                struct argv a = argv_new();
                argv_printf(&a, "/bin/true");
                failures += corvane_run_script(&a, nullptr, 0, "--up/--down") ? 1 : 0;
                failures += corvane_run_script(&a, nullptr, 0, "--up/--down") ? 1 : 0;
                failures += log.count(warning) == 1 ? 0 : 1;
                // a built-in command still runs at level 1
                failures += corvane_execve_check(&a, nullptr, 0, "x") ? 0 : 1;
                script_security = 0;
                failures += corvane_execve_check(&a, nullptr, 0, "x") ? 1 : 0;
                failures += log.count(warning) == 1 ? 0 : 1;
                argv_reset(&a);
            }
            _exit(failures);
        },
        testing::ExitedWithCode(0), "");
}

// The warning can appear just once in a process, so the built-in case needs a child of its own to
// show that it triggers the warning too.
TEST(ScriptRefusalDeath, LevelZeroBuiltinWarns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            error_reset();
            LogCapture log;
            script_security = 0;
            struct argv a = argv_new();
            argv_printf(&a, "/bin/true");
            const bool ran = corvane_execve_check(&a, nullptr, 0, "x");
            _exit(!ran && log.contains("WARNING: External program may not be called") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// For run_up_down a refused script ends the program, where corvane_run_script with flags 0 would
// only warn and return false.
TEST(ScriptRefusalDeath, RefusedUpScriptIsFatal)
{
    EXPECT_FATAL_MSG(
        {
            script_security = 1;
            struct env_set *es = env_set_create(nullptr);
            run_up_down("/bin/true", nullptr, PLUGIN_UP, "tun0", 1500, 1560, "10.8.0.1", "10.8.0.2", "init",
                        nullptr, "up", es);
        },
        "WARNING: Failed running command (--up/--down): external program fork failed");
}

TEST_F(ScriptTest, RunUpDownArgumentsAndEnvironment)
{
    script_security = 2;
    script_method = SCRIPT_METHOD_EXECVE;
    struct env_set *es = env_set_create(nullptr);
    // The call below passes a null context, so this earlier value has to be removed from the set
    // and must not reach the script.
    setenv_str(es, "script_context", "stale");
    run_up_down(script.c_str(), nullptr, PLUGIN_UP, "tun0", 1500, 1560, "10.8.0.1", nullptr, nullptr, "sigusr1",
                "up", es);
    // The null remote address and null context arrive as empty words, so the script still gets six
    // arguments in fixed positions.
    EXPECT_EQ(split_nul(read_file(dir.file("args"))),
              (std::vector<std::string>{script, "tun0", "1500", "1560", "10.8.0.1", "", ""}));
    const std::string env = read_file(dir.file("env"));
    for (const char *line : {"dev=tun0", "tun_mtu=1500", "link_mtu=1560", "script_type=up", "signal=sigusr1"})
        EXPECT_TRUE(has_line(env, line)) << line;
    EXPECT_EQ(env.find("script_context="), std::string::npos);
    env_set_destroy(es);
}

// A script that runs but returns a nonzero code is as fatal as one that was refused, and the down
// hook is held to the same rule.
TEST_F(ScriptTest, FailingUpScriptIsFatal)
{
    const std::string fail = make_script("fail.sh", "exit 4");
    EXPECT_FATAL_MSG(
        {
            script_security = 2;
            struct env_set *es = env_set_create(nullptr);
            run_up_down(fail.c_str(), nullptr, PLUGIN_DOWN, "tun0", 1500, 1560, nullptr, nullptr, "init", nullptr,
                        "down", es);
        },
        "WARNING: Failed running command (--up/--down): external program exited with error status: 4");
}


#ifdef CORVANE_TEST_PLUGIN_DIR
// With a plug-in taking the hook, the plug-in runs first, with the device name
// first; then the script, with its own words first.
class UpDownPluginTest : public ScriptTest {
protected:
    // The option list and its strings are allocated here, so the arena is kept until the plug-ins
    // have been closed.
    struct gc_arena pgc = gc_new();
    struct plugin_list *pl = nullptr;
    std::string events;

    // Builds the null-ended option vector, then initialises and opens the plug-in list. The log
    // variable is set before the plug-in is opened, and the events path is kept so that a test can
    // read the same file back.
    void load(const char *args)
    {
        events = dir.file("events");
        setenv("CORVANE_TEST_PLUGIN_LOG", events.c_str(), 1);
        struct plugin_option_list *list = plugin_option_list_new(&pgc);
        char *p[3] = {string_alloc(CORVANE_TEST_PLUGIN_DIR "/tp_full.so", &pgc), string_alloc(args, &pgc), nullptr};
        ASSERT_TRUE(plugin_option_list_add(list, p, &pgc));
        pl = plugin_list_init(list);
        plugin_list_open(pl, list, nullptr, nullptr, PLUGIN_INIT_EARLY);
    }
    void TearDown() override
    {
        // The list stays null if load was not run or stopped early, and then there is nothing to
        // close.
        if (pl)
            plugin_list_close(pl);
        unsetenv("CORVANE_TEST_PLUGIN_LOG");
        gc_free(&pgc);
        ScriptTest::TearDown();
    }
};

TEST_F(UpDownPluginTest, PluginBeforeScript)
{
    load("name=P mask=3");
    script_security = 2;
    script_method = SCRIPT_METHOD_EXECVE;
    // The script appends to the file the plug-in logs to, so positions in that one file give the
    // order of the two.
    const std::string s = make_script("up.sh", "echo \"script $*\" >> '" + dir.file("events") + "'");
    struct env_set *es = env_set_create(nullptr);
    run_up_down(s.c_str(), pl, PLUGIN_UP, "tun0", 1500, 1560, "10.8.0.1", "10.8.0.2", "init", nullptr, "up", es);
    const std::string ev = read_file(events);
    const size_t plugin_at = ev.find("func");
    const size_t script_at = ev.find("script tun0 1500 1560 10.8.0.1 10.8.0.2 init");
    // Both entries must be found before comparing: npos is the largest size_t, so a missing script
    // entry would otherwise count as coming after the plug-in.
    ASSERT_NE(plugin_at, std::string::npos) << ev;
    ASSERT_NE(script_at, std::string::npos) << ev;
    EXPECT_LT(plugin_at, script_at);
    EXPECT_NE(ev.find("type=0"), std::string::npos) << ev;
    EXPECT_NE(ev.find("tun0,1500,1560,10.8.0.1,10.8.0.2,init"), std::string::npos) << ev;
    env_set_destroy(es);
}

// The command is null, so no script can account for the fatal error; it has to come from the
// plug-in's result.
TEST_F(UpDownPluginTest, FailingPluginIsFatal)
{
    EXPECT_FATAL_MSG(
        {
            load("name=P mask=3 result=1:1");
            struct env_set *es = env_set_create(nullptr);
            run_up_down(nullptr, pl, PLUGIN_DOWN, "tun0", 1500, 1560, nullptr, nullptr, "restart", nullptr, "down", es);
        },
        "ERROR: up/down plugin call failed");
}
#endif

}  // namespace
