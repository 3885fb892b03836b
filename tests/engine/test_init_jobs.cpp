// The stand-alone jobs of the built daemon: they run, end the process with
// status 0 and open no device or socket.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct run_result {
    int status;
    std::string out;
};

run_result run(const std::string &args)
{
    const std::string cmd = std::string(CORVANE_EXE) + " " + args + " 2>&1";
    run_result r{-1, ""};
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        r.out.append(buf, n);
    const int st = pclose(fp);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

struct KeyFile {
    std::string path = "/tmp/corvane_jobs_key_" + std::to_string(getpid());
    ~KeyFile() { unlink(path.c_str()); }
};

} // namespace

TEST(StandAloneJobs, GenkeyThenSelfTest)
{
    KeyFile k;
    run_result r = run("--genkey --secret " + k.path + " --verb 3");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Randomly generated 2048 bit key written to " + k.path), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("link remote"), std::string::npos);  // no socket
    struct stat st;
    ASSERT_EQ(stat(k.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    r = run("--test-crypto --secret " + k.path);
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find("crypto self-test mode SUCCEEDED"), std::string::npos);
    EXPECT_EQ(r.out.find("TUN/TAP"), std::string::npos);

    r = run("--test-crypto --secret " + k.path + " --cipher AES-128-CBC --auth SHA256");
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find("crypto self-test mode SUCCEEDED"), std::string::npos);
}

TEST(StandAloneJobs, GenkeyWithoutSecretIsAnOptionError)
{
    const run_result r = run("--genkey");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("You must define shared secret output file (--secret)"), std::string::npos)
        << r.out;
}

TEST(StandAloneJobs, ListingsCiphersBeforeDigests)
{
    const run_result r = run("--show-digests --show-ciphers");
    EXPECT_EQ(r.status, 0);
    const auto c = r.out.find("BF-CBC 128 bit default key");
    const auto d = r.out.find("SHA1 160 bit digest size");
    ASSERT_NE(c, std::string::npos) << r.out.substr(0, 500);
    ASSERT_NE(d, std::string::npos);
    EXPECT_LT(c, d);
}
