// The configuration tokenizer: quoting, backslashes, comments, empty words, limits.
#include <string>
#include <vector>

#include "options_fixture.h"

namespace {

// The message is compared as a prefix, so a row can leave out a variable tail. The words field is
// not looked at in rows that must fail.
struct token_case {
    const char *name;
    std::string line;
    std::vector<std::string> words; // expected words when ok
    bool ok;
    std::string message; // expected message start when not ok
};

class ParseLineTest : public OptionsTest {
protected:
    // Returns the words, with the array checked for its NULL terminator.
    int run(const std::string &line, std::vector<std::string> *out, int msglevel = LOGF_IMPORT_ERROR)
    {
        char *p[OPTION_PARM_LIMIT + 1];
        // Non-null filler makes a missing terminator visible: a zeroed array would pass the check
        // at p[n] even if parse_line wrote nothing there.
        for (auto &slot : p)
            slot = (char *)"garbage";
        struct gc_arena gc = gc_new();
        const int n = parse_line(line.c_str(), p, OPTION_PARM_LIMIT, "test.conf", 7, msglevel, &gc);
        out->clear();
        // Words are copied into std::string here, before gc_free gives up the arena that
        // parse_line was handed.
        for (int i = 0; i < n; ++i)
            out->push_back(p[i]);
        // A full list has no slot left within the limit for a null, so that case is left to the
        // check after it.
        if (n > 0 && n < OPTION_PARM_LIMIT) {
            EXPECT_EQ(p[n], nullptr) << "word list not terminated";
        }
        // The array has one slot more than the size handed to parse_line, and that slot must come
        // back untouched.
        EXPECT_STREQ(p[OPTION_PARM_LIMIT], "garbage") << "wrote past the n slots";
        gc_free(&gc);
        return n;
    }
};

TEST_F(ParseLineTest, Table)
{
    const std::string w256(256, 'a');
    const std::string w257(257, 'a');
    // The lines go through C++ escaping first: "x a\\\\b" reaches the tokenizer as x a\\b and
    // yields the word a\b.
    const token_case cases[] = {
        {"plain words", "dev tun0", {"dev", "tun0"}, true, ""},
        {"tabs and trailing blanks", "\tverb\t 4  \r\n", {"verb", "4"}, true, ""},
        {"comment after words", "verb 4 # a comment", {"verb", "4"}, true, ""},
        {"hash line", "# verb 4", {}, true, ""},
        {"semicolon after blanks", "   ; verb 4", {}, true, ""},
        {"hash inside a word", "verb 4#x", {"verb", "4#x"}, true, ""},
        {"escaped hash at word start is a comment", "verb \\#x", {"verb"}, true, ""},
        {"double quotes keep blanks", "up \"/bin/echo a b\"", {"up", "/bin/echo a b"}, true, ""},
        {"single quotes keep backslashes", "x 'a\\b'", {"x", "a\\b"}, true, ""},
        {"escaped quote inside double quotes", "x \"a\\\"b\"", {"x", "a\"b"}, true, ""},
        {"escaped blank", "x a\\ b", {"x", "a b"}, true, ""},
        {"escaped backslash", "x a\\\\b", {"x", "a\\b"}, true, ""},
        {"quote inside a word is a character", "x a\"b", {"x", "a\"b"}, true, ""},
        {"quoted word ends at its quote", "x \"ab\"cd", {"x", "ab", "cd"}, true, ""},
        {"empty double quotes", "x \"\" y", {"x", "", "y"}, true, ""},
        {"empty single quotes", "x ''", {"x", ""}, true, ""},
        {"256 characters", "x " + w256, {"x", w256}, true, ""},
        {"bad escape", "x a\\x", {}, false, "Options warning: Bad backslash ('\\') usage in test.conf:7"},
        {"unclosed double quote", "x \"abc", {}, false,
         "Options error: No closing quotation (\") in test.conf:7"},
        {"unclosed single quote", "x 'abc", {}, false,
         "Options error: No closing single quotation (') in test.conf:7"},
        {"backslash at the end", "x abc\\", {}, false,
         "Options error: Residual parse state (2) in test.conf:7"},
        {"257 characters", "x " + w257, {}, false,
         "Options error: Parameter at test.conf:7 is too long (256 chars max): " +
             std::string(255, 'a')},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The rows share one log, so a refusal from an earlier row would upset the count for this
        // one.
        lines().clear();
        std::vector<std::string> words;
        const int n = run(tc.line, &words);
        if (tc.ok) {
            EXPECT_EQ(n, (int)tc.words.size());
            EXPECT_EQ(words, tc.words);
            EXPECT_TRUE(lines().empty());
        } else {
            // A refused line returns 0 just as a comment line does; the logged message tells the
            // two apart.
            EXPECT_EQ(n, 0);
            // Guards the index below. A wrong count ends the whole table, not just this row.
            ASSERT_EQ(lines().size(), 1u);
            EXPECT_EQ(lines()[0].text.find(tc.message), 0u) << lines()[0].text;
            // the tokenizer's texts carry their own "Options error: " prefix
            EXPECT_EQ(lines()[0].flags & LOGF_OPTERR, 0u);
        }
    }
}

TEST_F(ParseLineTest, BadBackslashNamesTheExamplePath)
{
    std::vector<std::string> words;
    // The tokenizer sees c:\temp, where t is not a character that a backslash may escape.
    EXPECT_EQ(run("key c:\\temp", &words), 0);
    ASSERT_EQ(lines().size(), 1u);
    // Once unescaped, the expected text shows doubled backslashes, the form a path needs in a
    // configuration line.
    EXPECT_NE(lines()[0].text.find("such as \"c:\\\\corvane\\\\static.key\""), std::string::npos)
        << lines()[0].text;
}

TEST_F(ParseLineTest, MaximumWordsKeepsTheTerminatingSlot)
{
    // The line has 21 words. Since "name" takes index 0, w15 lands at index 15.
    std::string line = "name";
    for (int i = 1; i <= 20; ++i)
        line += " w" + std::to_string(i);
    // Zeroed, unlike the array in run(): parse_line leaves the slot past the limit alone, so the
    // caller's zeroing is what terminates a full list.
    char *p[OPTION_PARM_LIMIT + 1] = {};
    struct gc_arena gc = gc_new();
    EXPECT_EQ(parse_line(line.c_str(), p, OPTION_PARM_LIMIT, "f", 1, LOGF_IMPORT_ERROR, &gc),
              OPTION_PARM_LIMIT);
    EXPECT_STREQ(p[0], "name");
    EXPECT_STREQ(p[15], "w15");
    EXPECT_EQ(p[OPTION_PARM_LIMIT], nullptr);
    gc_free(&gc);
}

TEST_F(ParseLineTest, VirtualOnlyCallersGetAnErrorPrefix)
{
    std::vector<std::string> words;
    EXPECT_EQ(run("x \"open", &words, LOGF_MGMT_REPLY), 0);
    ASSERT_EQ(lines().size(), 1u);
    // Compared in full: the message level adds the outer "ERROR: " and the tokenizer's own prefix
    // stays behind it.
    EXPECT_EQ(lines()[0].text, "ERROR: Options error: No closing quotation (\") in test.conf:7");
}

TEST_F(ParseLineTest, SmallerLimitIgnoresTheRest)
{
    char *p[4] = {};
    struct gc_arena gc = gc_new();
    // Words d and e are dropped without making the call fail, so the result is the limit and not
    // 0.
    EXPECT_EQ(parse_line("a b c d e", p, 3, "f", 1, LOGF_IMPORT_ERROR, &gc), 3);
    EXPECT_STREQ(p[2], "c");
    EXPECT_EQ(p[3], nullptr);
    gc_free(&gc);
}

} // namespace
