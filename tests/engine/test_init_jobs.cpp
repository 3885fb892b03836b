// The stand-alone jobs of the built daemon: they run, end the process with
// status 0 and open no device or socket.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the built executable through the shell, once per job, and checks its exit status and the
// text it prints. run() gathers both output streams and the status into a run_result, which the
// tests then search for expected lines. Tests that need a key let KeyFile name and remove the
// file, and create it with --genkey first because the self-test reads it. The last test takes its
// algorithm names from the listings themselves, so a newly listed one is tried without touching
// the test.
struct run_result {
    int status;
    std::string out;
};

run_result run(const std::string &args)
{
    // popen carries only standard output, so 2>&1 brings error messages into the same text. The
    // shell splits args, so a path holding a space would arrive as two arguments.
    const std::string cmd = std::string(CORVANE_EXE) + " " + args + " 2>&1";
    run_result r{-1, ""};
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp)
        return r;
    char buf[4096];
    size_t n;
    // Reading to end of file before pclose keeps the child from blocking on a full pipe.
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        r.out.append(buf, n);
    const int st = pclose(fp);
    // pclose returns an encoded wait status, not the exit code. A child killed by a signal gives
    // -1, which matches neither 0 nor 1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

struct KeyFile {
    std::string path = "/tmp/corvane_jobs_key_" + std::to_string(getpid());
    // Runs even when an ASSERT leaves the test early. If no key was written, unlink just fails and
    // nothing depends on it.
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
    // The options are given digests first, so ciphers coming first shows that the order does not
    // follow the command line.
    const run_result r = run("--show-digests --show-ciphers");
    EXPECT_EQ(r.status, 0);
    const auto c = r.out.find("BF-CBC 128 bit default key");
    const auto d = r.out.find("SHA1 160 bit digest size");
    ASSERT_NE(c, std::string::npos) << r.out.substr(0, 500);
    ASSERT_NE(d, std::string::npos);
    EXPECT_LT(c, d);
}

// The first word of every listing line that matches the pattern.
static std::vector<std::string> listed_names(const std::string &out, const std::regex &line)
{
    std::vector<std::string> names;
    std::istringstream in(out);
    std::smatch m;
    for (std::string l; std::getline(in, l);)
        if (std::regex_match(l, m, line))
            names.push_back(m[1]);
    return names;
}

// The listings say each name may be given to --auth or --cipher: every one
// of them must then carry packets through the self-test.
TEST(StandAloneJobs, EveryListedDigestAndCipherPassesTheSelfTest)
{
    KeyFile k;
    ASSERT_EQ(run("--genkey --secret " + k.path).status, 0);
    const run_result listing = run("--show-digests --show-ciphers");
    ASSERT_EQ(listing.status, 0);
    const std::vector<std::string> digests =
        listed_names(listing.out, std::regex(R"(([^ ]+) [0-9]+ bit digest size)"));
    const std::vector<std::string> ciphers =
        listed_names(listing.out, std::regex(R"(([^ ]+) [0-9]+ bit default key \((variable|fixed)\))"));
    // Without these lower bounds, a changed listing format would leave both lists empty and the
    // loops below would pass without testing anything.
    EXPECT_GE(digests.size(), 10u) << listing.out;
    EXPECT_GE(ciphers.size(), 20u) << listing.out;

    // A short tun MTU keeps each run short; every length up to it is tried.
    const std::string base = "--test-crypto --secret " + k.path + " --tun-mtu 200 ";
    const std::pair<const char *, const std::vector<std::string> *> lists[] = {{"--auth ", &digests},
                                                                              {"--cipher ", &ciphers}};
    for (const auto &[option, names] : lists) {
        for (const std::string &name : *names) {
            const run_result r = run(base + option + name);
            // The sizes are unsigned: for 120 characters, 120 - 300 would wrap and substr would
            // throw, so short output is taken from 0.
            const std::string tail = r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
            EXPECT_EQ(r.status, 0) << option << name << ": " << tail;
            EXPECT_NE(r.out.find("crypto self-test mode SUCCEEDED"), std::string::npos) << option << name;
        }
    }
}
