// Base64 against the coreutils encoder, and the decoder's group rules.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/base64.h"

namespace {

// Runs a shell command and returns its standard output.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

struct TempFile {
    char path[32] = "/tmp/corvane_b64_XXXXXX";
    TempFile() { fd = mkstemp(path); }
    ~TempFile()
    {
        if (fd >= 0)
            close(fd);
        unlink(path);
    }
    int fd;
};

std::string coreutils_encode(const std::vector<uint8_t> &data)
{
    TempFile f;
    EXPECT_GE(f.fd, 0);
    EXPECT_EQ((ssize_t)data.size(), write(f.fd, data.data(), data.size()));
    return run(std::string("base64 -w0 ") + f.path);
}

std::vector<uint8_t> coreutils_decode(const std::string &text)
{
    TempFile f;
    EXPECT_EQ((ssize_t)text.size(), write(f.fd, text.data(), text.size()));
    const std::string out = run(std::string("base64 -d ") + f.path);
    return std::vector<uint8_t>(out.begin(), out.end());
}

} // namespace

TEST(Base64Test, MatchesCoreutilsOnRandomData)
{
    std::mt19937 rng(20261221);
    std::vector<size_t> sizes = {0, 1, 2, 3, 4, 5, 6, 7, 31, 32, 33, 100, 255, 1000, 4097};
    for (int i = 0; i < 10; ++i)
        sizes.push_back(rng() % 3000);
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size);
        for (auto &b : data)
            b = (uint8_t)rng();
        char *ours = nullptr;
        const int len = base64_encode(data.data(), (int)size, &ours);
        ASSERT_NE(nullptr, ours);
        EXPECT_EQ((int)(4 * ((size + 2) / 3)), len);
        EXPECT_EQ((size_t)len, strlen(ours));
        EXPECT_EQ(coreutils_encode(data), std::string(ours));
        // Our decoder reads what coreutils writes, and coreutils reads ours.
        std::vector<uint8_t> back(size + 3);
        EXPECT_EQ((int)size, base64_decode(coreutils_encode(data).c_str(), back.data()));
        back.resize(size);
        EXPECT_EQ(data, back);
        EXPECT_EQ(data, coreutils_decode(ours));
        free(ours);
    }
}

TEST(Base64Test, EncodeEdges)
{
    char *s = nullptr;
    EXPECT_EQ(0, base64_encode("", 0, &s));
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("", s);
    free(s);
    EXPECT_EQ(4, base64_encode("\xff", 1, &s));
    EXPECT_STREQ("/w==", s);
    free(s);
    EXPECT_EQ(4, base64_encode("ab", 2, &s));
    EXPECT_STREQ("YWI=", s);
    free(s);
    s = nullptr;
    EXPECT_EQ(-1, base64_encode("x", -1, &s));
    EXPECT_EQ(nullptr, s);
}

TEST(Base64Test, DecodeTable)
{
    struct Case {
        const char *text;
        int result;
        const char *bytes;
    };
    const Case cases[] = {
        {"YWJj\n", 3, "abc"},          // a line end stops the loop quietly
        {"YWJjZA==", 4, "abcd"},
        {"YWJjZGU=", 5, "abcde"},
        {"YWI=YWI=", 4, "abab"},        // a group after a padded group is still decoded
        {"YWJj====", -1, nullptr},      // four padding characters
        {"YW==", 1, "a"},
        {"Y===", -1, nullptr},          // three padding characters
        {"YW=j", -1, nullptr},          // alphabet after padding
        {"YWJ", -1, nullptr},           // the text ends inside a group
        {"YWJjZ", -1, nullptr},
        {"YW*j", -1, nullptr},          // not in the alphabet inside a group
        {"", 0, ""},
        {":YWJj", 0, ""},
        {"YWJj YWJj", 3, "abc"},
        {"=YWJ", -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16] = {};
        EXPECT_EQ(c.result, base64_decode(c.text, out));
        if (c.result > 0) {
            EXPECT_EQ(0, memcmp(c.bytes, out, (size_t)c.result));
        }
    }
}

TEST(Base64Test, BoundedDecodeNeverWritesPastTheRoom)
{
    uint8_t out[8];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(-1, base64_decode("YWJjZGVm", out, 5)); // six bytes do not fit in five
    EXPECT_EQ(0xEE, out[5]);
    EXPECT_EQ(6, base64_decode("YWJjZGVm", out, 6));
    EXPECT_EQ(0, memcmp("abcdef", out, 6));
    EXPECT_EQ(2, base64_decode("YWI=", out, 2)); // padding counts: only two bytes written
    EXPECT_EQ(-1, base64_decode("YWI=", out, 1));
    EXPECT_EQ(-1, base64_decode("YWI=", out, -1));
}
