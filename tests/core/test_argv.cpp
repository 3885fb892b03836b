// Argument vectors: the word array and the shell command line built side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/misc.h"
#include "misc_test_util.h"

namespace {

// Walks argc entries rather than stopping at the first null pointer, so the head slots that
// argv_clone reserves show up as "<null>" in the comparison.
std::vector<std::string> words(const struct argv &a)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < a.argc; ++i)
        out.push_back(a.argv[i] ? a.argv[i] : "<null>");
    return out;
}

using W = std::vector<std::string>;

TEST(Argv, EmptyFormatLeavesTerminatedArray)
{
    // A format of blanks only must behave like an empty one: no words, yet an array that exists.
    for (const char *fmt : {"", "  \t\n "}) {
        struct gc_arena gc = gc_new();
        struct argv a = argv_new();
        argv_printf(&a, fmt);
        EXPECT_EQ(a.argc, 0u);
        ASSERT_NE(a.argv, nullptr);
        EXPECT_EQ(a.argv[0], nullptr);
        // With no words the shell line is a null pointer, while argv_str still returns printable
        // empty text.
        EXPECT_EQ(argv_system_str(&a), nullptr);
        EXPECT_STREQ(argv_str(&a, &gc, 0), "");
        argv_reset(&a);
        gc_free(&gc);
    }
}

TEST(Argv, DirectivesTable)
{
    struct argv a = argv_new();

    // %sc splits its value into words and goes unquoted into the shell line; %s stays one word and
    // gets double quotes there. Each argv_printf call replaces the previous content.
    argv_printf(&a, "%sc %s", "/etc/up.sh -x", "tun0");
    EXPECT_EQ(words(a), (W{"/etc/up.sh", "-x", "tun0"}));
    EXPECT_STREQ(argv_system_str(&a), "/etc/up.sh -x \"tun0\"");

    argv_printf(&a, "%sc", "\"/opt/my scripts/up.sh\" arg");
    EXPECT_EQ(words(a), (W{"/opt/my scripts/up.sh", "arg"}));

    // A null command line still yields one empty word, and the shell line falls back to "echo".
    argv_printf(&a, "%sc", (const char *)nullptr);
    EXPECT_EQ(words(a), (W{""}));
    EXPECT_STREQ(argv_system_str(&a), "echo");

    argv_printf(&a, "%s", (const char *)nullptr);
    EXPECT_EQ(words(a), (W{""}));
    EXPECT_STREQ(argv_system_str(&a), "\"\"");

    // Directives joined by literal text form a single word, and this one is not quoted in the
    // shell line.
    argv_printf(&a, "%s/%d", "10.8.0.0", 24);
    EXPECT_EQ(words(a), (W{"10.8.0.0/24"}));
    EXPECT_STREQ(argv_system_str(&a), "10.8.0.0/24");

    // The array holds the joined path but the shell line only "notify", so neither form can be
    // derived from the other.
    argv_printf(&a, "%s%sc", "/opt/bin/", "notify.sh");
    EXPECT_EQ(words(a), (W{"/opt/bin/notify.sh"}));
    EXPECT_STREQ(argv_system_str(&a), "notify");

    // 4000000000 exceeds the signed 32-bit range and would print as a negative number if %u were
    // read as an int.
    argv_printf(&a, "route add %d %u", -5, 4000000000u);
    EXPECT_EQ(words(a), (W{"route", "add", "-5", "4000000000"}));
    EXPECT_STREQ(argv_system_str(&a), "route add -5 4000000000");

    argv_reset(&a);
}

TEST(Argv, UnsplittableCommandLineIsOneWord)
{
    struct argv a = argv_new();
    // The quote never closes, so splitting fails and the whole text is kept as one word.
    argv_printf(&a, "%sc", "/bin/x 'unclosed");
    EXPECT_EQ(words(a), (W{"/bin/x 'unclosed"}));
    EXPECT_STREQ(argv_system_str(&a), "/bin/x 'unclosed");
    argv_reset(&a);
}

TEST(Argv, CommandLineKeepsFirstSixteenWords)
{
    std::string line;
    for (int i = 0; i < 20; ++i)
        line += "w" + std::to_string(i) + " ";
    struct argv a = argv_new();
    // Of the 20 words w0 to w19 the last four are dropped without an error, which leaves index 15
    // as the last one.
    argv_printf(&a, "%sc", line.c_str());
    ASSERT_EQ(a.argc, 16u);
    EXPECT_STREQ(a.argv[15], "w15");
    argv_reset(&a);
}

TEST(Argv, QuotedValueEscapesShellCharacters)
{
    struct argv a = argv_new();
    // The array keeps the raw value. Only the shell line escapes the characters that stay special
    // inside double quotes; the semicolon and the single quote need no backslash there.
    argv_printf(&a, "cmd %s", "a\"b\\c$d`e;f'g");
    EXPECT_EQ(words(a), (W{"cmd", "a\"b\\c$d`e;f'g"}));
    EXPECT_STREQ(argv_system_str(&a), "cmd \"a\\\"b\\\\c\\$d\\`e;f'g\"");
    argv_reset(&a);
}

TEST(Argv, CatAppendsWordsAndCommandLine)
{
    struct argv a = argv_new();
    argv_printf(&a, "%s %d", "one", 1);
    // Appending extends both forms; the literal word "two" stays unquoted while the %s value is
    // quoted.
    argv_printf_cat(&a, "two %s", "x");
    EXPECT_EQ(words(a), (W{"one", "1", "two", "x"}));
    EXPECT_STREQ(argv_system_str(&a), "\"one\" 1 two \"x\"");
    argv_reset(&a);
}

TEST(Argv, GrowthFollowsPowersOfTwo)
{
    struct argv a = argv_new();
    // Capacity includes the null terminator and is rounded up to a power of two: two words need 3
    // slots and get 4, four words need 5 and get 8.
    argv_printf(&a, "");
    EXPECT_EQ(a.capacity, 1u);
    argv_printf_cat(&a, "a");
    EXPECT_EQ(a.capacity, 2u);
    argv_printf_cat(&a, "b");
    EXPECT_EQ(a.capacity, 4u);
    argv_printf_cat(&a, "c d");
    EXPECT_EQ(a.capacity, 8u);
    for (size_t i = a.argc; i < a.capacity; ++i)
        EXPECT_EQ(a.argv[i], nullptr);
    argv_reset(&a);
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_EQ(a.argv, nullptr);
}

TEST(Argv, CloneAndInsertHeadCopy)
{
    struct argv a = argv_new();
    argv_printf(&a, "x %s", "y");

    // The two reserved head slots count towards argc but leave no trace in the shell line.
    struct argv c = argv_clone(&a, 2);
    EXPECT_EQ(words(c), (W{"<null>", "<null>", "x", "y"}));
    EXPECT_STREQ(argv_system_str(&c), argv_system_str(&a));
    // The words are copied, not shared, so the clone and its source each need their own
    // argv_reset.
    EXPECT_NE(c.argv[2], a.argv[0]);

    struct argv h = argv_insert_head(&a, "/lib/plugin.so");
    EXPECT_EQ(words(h), (W{"/lib/plugin.so", "x", "y"}));
    EXPECT_STREQ(argv_system_str(&h), "/lib/plugin.so x \"y\"");
    EXPECT_EQ(words(a), (W{"x", "y"}));

    struct argv empty = argv_new();
    struct argv h2 = argv_insert_head(&empty, "/lib/p.so");
    EXPECT_EQ(words(h2), (W{"/lib/p.so"}));
    EXPECT_STREQ(argv_system_str(&h2), "/lib/p.so");

    // A null source gives just the reserved slot and the terminator after it.
    struct argv n = argv_clone(nullptr, 1);
    EXPECT_EQ(n.argc, 1u);
    EXPECT_EQ(n.argv[1], nullptr);

    for (struct argv *v : {&a, &c, &h, &h2, &n})
        argv_reset(v);
}

TEST(Argv, PrintedFormAndLogLines)
{
    struct gc_arena gc = gc_new();
    struct argv a = argv_new();
    argv_printf(&a, "ip link %s", "tun0");
    EXPECT_STREQ(argv_str(&a, &gc, ARGV_PRINT_BRACKET), "[ip] [link] [tun0]");
    {
        // The capture lives in its own block so that the previous output and level are restored
        // before the cleanup below.
        misc_test::LogCapture log(1);
        argv_msg(LOGF_INFO, &a);
        argv_msg_prefix(LOGF_INFO, &a, "cmd");
        argv_msg(LOGF_DEBUG7, &a);  // below the verbosity: nothing
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[0].text, "ip link tun0");
        EXPECT_EQ(log.lines[1].text, "cmd: ip link tun0");
    }
    argv_reset(&a);
    gc_free(&gc);
}

TEST(Argv, Basename)
{
    EXPECT_STREQ(corvane_basename("/a/b/c.sh"), "c.sh");
    EXPECT_STREQ(corvane_basename("plain"), "plain");
    // A trailing slash gives a null pointer, not an empty name, so callers have to check for it.
    EXPECT_EQ(corvane_basename("/a/b/"), nullptr);
    EXPECT_EQ(corvane_basename(nullptr), nullptr);
}

TEST(ArgvDeath, UnknownDirectiveIsAssertion)
{
    // "%s%sc" is accepted above but "%s%s" is not: the formatter knows fixed combinations only,
    // and even "%%" is refused.
    for (const char *fmt : {"%x", "%%", "%sx", "%s%s", "%d%"}) {
        EXPECT_EXIT(
            {
                error_reset();
                errors_to_stderr();
                struct argv a = argv_new();
                argv_printf(&a, fmt, "v", "w");
            },
            testing::ExitedWithCode(1), "Assertion failed at .*argv");
    }
}

}  // namespace
