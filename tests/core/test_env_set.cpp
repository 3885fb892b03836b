// Environment sets: one item per name, character rules, password filtering and
// the process environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/misc.h"
#include "misc_test_util.h"

namespace {

// Copies the strings in list order, so a test can compare order as well as content and keep the
// result after the set changes.
std::vector<std::string> items(const struct env_set *es)
{
    std::vector<std::string> out;
    for (const struct env_item *e = es->list; e; e = e->next)
        out.push_back(e->string);
    return out;
}

// The pointer must not be null and the array must end with a null entry, because that entry alone
// stops the loop.
std::vector<std::string> array(const char **a)
{
    std::vector<std::string> out;
    for (; *a; ++a)
        out.push_back(*a);
    return out;
}

using S = std::vector<std::string>;

// Each case runs on a heap set and on an arena set.
class EnvSetKinds : public testing::TestWithParam<bool> {
protected:
    struct gc_arena gc = gc_new();
    struct env_set *es = nullptr;
    void SetUp() override { es = env_set_create(GetParam() ? &gc : nullptr); }
    void TearDown() override
    {
        // The set goes first: with a true parameter it was created on gc, so freeing the arena
        // earlier would leave es dangling.
        env_set_destroy(es);
        gc_free(&gc);
    }
};

TEST_P(EnvSetKinds, OneItemPerNameNewestFirst)
{
    setenv_str(es, "dev", "tun0");
    setenv_str(es, "remote", "1.2.3.4");
    // Setting dev again must move it ahead of remote, not just keep a single copy.
    setenv_str(es, "dev", "tun0");
    EXPECT_EQ(items(es), (S{"dev=tun0", "remote=1.2.3.4"}));
    setenv_str(es, "dev", nullptr);
    EXPECT_EQ(items(es), (S{"remote=1.2.3.4"}));
    // The argument points into the item being replaced, so the add must not release the old string
    // before it has finished reading it.
    env_set_add(es, es->list->string);  // re-adding an item's own string
    EXPECT_EQ(items(es), (S{"remote=1.2.3.4"}));
    EXPECT_FALSE(env_set_del(es, "nothere"));
    // Only the part before the equals sign selects the item, so a different value still deletes
    // it.
    EXPECT_TRUE(env_set_del(es, "remote=whatever"));
    EXPECT_TRUE(items(es).empty());
}

TEST_P(EnvSetKinds, CharacterRules)
{
    // The literal is split because c is a hex digit and would otherwise join the \x80 escape. The
    // newline, the 0x80 byte and the hyphen in the name are all dropped.
    setenv_str(es, "ifconfig-local", "a\nb\x80" "c d");
    setenv_str(es, "na.me", "\x01x");
    EXPECT_EQ(items(es), (S{"name=x", "ifconfiglocal=abc d"}));
}

TEST_P(EnvSetKinds, TypedAndIndexedSetters)
{
    setenv_int(es, "ival", -7);
    // This value exceeds a signed 32-bit int, and the counter below exceeds an unsigned one, so a
    // narrower conversion would show.
    setenv_unsigned(es, "uval", 4000000000u);
    setenv_counter(es, "bytes", 5000000000ull);
    setenv_str_i(es, "remote", "r0", 0);
    // A negative index adds no suffix, so this item is remote and does not replace remote_0.
    setenv_str_i(es, "remote", "r", -1);
    setenv_int_i(es, "port", 1194, 2);
    EXPECT_EQ(items(es), (S{"port_2=1194", "remote=r", "remote_0=r0", "bytes=5000000000", "uval=4000000000",
                            "ival=-7"}));
}

TEST_P(EnvSetKinds, SafeNameLimit)
{
    misc_test::LogCapture log;
    // The prefix has 8 characters: 8 + 55 = 63 is accepted, while 8 + 56 = 64 is rejected whole
    // rather than truncated.
    const std::string n55(55, 'a'), n56(56, 'b');
    setenv_str_safe(es, n55.c_str(), "ok");
    EXPECT_EQ(items(es), (S{"CORVANE_" + n55 + "=ok"}));
    EXPECT_FALSE(log.has("setenv_str_safe: name overflow"));
    setenv_str_safe(es, n56.c_str(), "no");
    EXPECT_EQ(items(es).size(), 1u);
    EXPECT_TRUE(log.has("setenv_str_safe: name overflow"));
}

TEST_P(EnvSetKinds, PasswordFilterFollowsScriptSecurity)
{
    setenv_str(es, "password", "p");
    setenv_str(es, "password_x", "q");
    setenv_str(es, "username", "bob");
    // script_security is shared by the whole process, so it is put back at the end to keep later
    // tests independent.
    const int saved = script_security;
    struct gc_arena agc = gc_new();
    script_security = 2;
    EXPECT_EQ(array(make_env_array(es, true, &agc)), (S{"username=bob"}));
    EXPECT_EQ(array(make_env_array(es, false, &agc)), (S{"username=bob", "password_x=q", "password=p"}));
    script_security = 3;
    EXPECT_EQ(array(make_env_array(es, true, &agc)), (S{"username=bob", "password_x=q", "password=p"}));
    // A null set must still yield a terminated array, since array() dereferences the result.
    EXPECT_EQ(array(make_env_array(nullptr, true, &agc)), S{});
    script_security = saved;
    gc_free(&agc);
}

TEST_P(EnvSetKinds, PrintHidesPasswordsButCountsThem)
{
    setenv_str(es, "dev", "tun0");
    setenv_str(es, "password", "secret");
    misc_test::LogCapture log(7);
    env_set_print(LOGF_DEBUG7, es);
    ASSERT_EQ(log.lines.size(), 1u);
    // The password is newest and takes index 0 without being printed, which leaves dev at index 1.
    EXPECT_EQ(log.lines[0].text, "ENV [1] 'dev=tun0'");
}

TEST_P(EnvSetKinds, InheritCopies)
{
    setenv_str(es, "aa", "1");
    setenv_str(es, "bb", "2");
    struct env_set *copy = env_set_create(nullptr);
    env_set_inherit(copy, es);
    env_set_inherit(copy, nullptr);
    // The source lists bb first. Adding its items in that order puts each at the front, so the
    // copy comes out reversed.
    EXPECT_EQ(items(copy), (S{"aa=1", "bb=2"}));
    // Both pointers refer to aa=1, so this shows that the text was duplicated rather than shared.
    EXPECT_NE(copy->list->string, es->list->next->string);
    env_set_destroy(copy);
}

INSTANTIATE_TEST_SUITE_P(HeapAndArena, EnvSetKinds, testing::Bool());

TEST(EnvSet, ProcessEnvironment)
{
    setenv_str(nullptr, "corvane_test_var", "v1");
    EXPECT_STREQ(getenv("corvane_test_var"), "v1");
    setenv_str(nullptr, "corvane_test_var", "v2");
    EXPECT_STREQ(getenv("corvane_test_var"), "v2");
    // In the process environment a null value leaves the variable present but empty, whereas in a
    // set it removes the item.
    setenv_str(nullptr, "corvane_test_var", nullptr);
    ASSERT_NE(getenv("corvane_test_var"), nullptr);
    EXPECT_STREQ(getenv("corvane_test_var"), "");

    struct env_set *es = env_set_create(nullptr);
    setenv_str(es, "corvane_test_a", "A");
    // An item without an equals sign must not disturb the export or removal of the others.
    env_set_add(es, "noequals");
    env_set_add_to_environment(es);
    EXPECT_STREQ(getenv("corvane_test_a"), "A");
    env_set_remove_from_environment(es);
    EXPECT_STREQ(getenv("corvane_test_a"), "");
    env_set_destroy(es);
}

TEST(EnvSet, NameValueStrings)
{
    struct gc_arena gc = gc_new();
    EXPECT_STREQ(construct_name_value("a", "b", &gc), "a=b");
    EXPECT_STREQ(construct_name_value("a", nullptr, &gc), "a=");
    const char *n, *v;
    // The split is at the first equals sign, so later ones stay in the value.
    EXPECT_TRUE(deconstruct_name_value("x=y=z", &n, &v, &gc));
    EXPECT_STREQ(n, "x");
    EXPECT_STREQ(v, "y=z");
    // Even on failure both outputs are written: the whole input as name and null as value.
    EXPECT_FALSE(deconstruct_name_value("plain", &n, &v, &gc));
    EXPECT_STREQ(n, "plain");
    EXPECT_EQ(v, nullptr);
    EXPECT_TRUE(is_password_env_var("password_extra=1"));
    EXPECT_FALSE(is_password_env_var("passwor=1"));
    EXPECT_FALSE(env_safe_to_print("password=1"));
    gc_free(&gc);
}

TEST(EnvSetDeath, ShortNameIsAssertion)
{
    // The statement runs in a child process, and its errors go to stderr because that is where the
    // death test looks for the message.
    EXPECT_EXIT(
        {
            error_reset();
            errors_to_stderr();
            struct env_set *es = env_set_create(nullptr);
            setenv_str(es, "x", "1");
        },
        testing::ExitedWithCode(1), "Assertion failed");
}

}  // namespace
