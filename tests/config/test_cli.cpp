// The built daemon's command line: usage screen, version text and option errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Lives in an unnamed namespace, so the type of the same name in test_checks.cpp doesn't clash
// with it when both are linked into one program.
struct run_result {
    // The daemon's exit code as passed on by timeout, or -1 when there is none to report.
    int status;
    std::string out;
};

// Runs the daemon with the given arguments (shell words), stdout and stderr joined.
run_result run(const std::string &args)
{
    // A configuration that starts a tunnel runs until signalled: stop it after
    // two seconds (the exit status stays the daemon's own).
    const std::string cmd =
        "timeout --preserve-status -s TERM 2 " + std::string(CORVANE_EXE) + " " + args + " 2>&1";
    // A failure here returns the initial status -1, which none of the tests accept.
    FILE *fp = popen(cmd.c_str(), "r");
    run_result r{-1, ""};
    if (!fp)
        return r;
    char buf[4096];
    size_t n;
    // Collects the output up to end of file, which for a running tunnel comes only after timeout
    // has stopped it.
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        r.out.append(buf, n);
    const int st = pclose(fp);
    // A daemon killed by SIGTERM without handling it shows up here as 143 (128 + 15), because
    // timeout reports it that way; one that handles the signal gives its own code.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// No arguments and --help must give the same screen, and both end with status 1, not 0.
TEST(CommandLine, UsageScreen)
{
    for (const char *args : {"", "--help"}) {
        SCOPED_TRACE(args);
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 can match only at the very start, so this is a prefix test that
        // doesn't scan the rest.
        EXPECT_EQ(r.out.rfind("Corvane 2.2.1 ", 0), 0u) << r.out.substr(0, 200);
        EXPECT_NE(r.out.find("\n\nGeneral Options:\n--config file   : Read configuration options "
                             "from file.\n--help          : Show options.\n"),
                  std::string::npos);
        // Only the section headings are checked, so option texts may change without touching this
        // test.
        for (const char *heading :
             {"Tunnel Options:", "Multi-Client Server options (when --mode server is used):",
              "Client options (when connecting to a multi-client server):",
              "Data Channel Encryption Options (must be compatible between peers):",
              "TLS Key Negotiation Options:", "PKCS#11 Options:", "SSL Library information:",
              "PKCS#11 standalone options:"})
            EXPECT_NE(r.out.find(heading), std::string::npos) << heading;
        // built-in defaults, whatever the configuration says
        EXPECT_NE(r.out.find("between connection retries (default=5)."), std::string::npos);
        EXPECT_NE(r.out.find("Default n=64 t=15"), std::string::npos);
        EXPECT_NE(r.out.find("(default TUN=0 TAP=32)"), std::string::npos);
        EXPECT_NE(r.out.find("digest algorithm alg (default=SHA1)."), std::string::npos);
        // A percent sign left in the screen would point to a format conversion that was printed
        // instead of filled in.
        EXPECT_EQ(r.out.find("%"), std::string::npos);
    }
}

// The 77 is parsed before --help is reached, yet the screen must still show the built-in 5.
TEST(CommandLine, HelpShowsDefaultsNotTheConfiguration)
{
    const run_result r = run("--connect-retry 77 --help");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("(default=5)"), std::string::npos);
}

TEST(CommandLine, Version)
{
    const run_result r = run("--version");
    EXPECT_EQ(r.status, 1);
    // Without a newline find gives npos, and substr then takes the whole output.
    const std::string first = r.out.substr(0, r.out.find('\n'));
    // The target macro must be a string literal, since it is joined to its neighbours at compile
    // time. The check stops at "built on", because what follows depends on the build.
    EXPECT_EQ(first.rfind("Corvane 2.2.1 " CORVANE_TARGET_FOR_TESTS " [SSL] [LZO2] [PKCS11] built on ", 0),
              0u)
        << first;
    EXPECT_NE(r.out.find("\n\ncmake "), std::string::npos);
    EXPECT_NE(r.out.find("\nCompile time defines: "), std::string::npos);
}

// Unlike the refusal rows, message holds the "Options error: " prefix too.
struct error_case {
    const char *name;
    const char *args;
    const char *message;
};

TEST(CommandLine, OptionErrors)
{
    // Range rows use values outside the limits: ports run from 1 to 65535, so 0, 65536 and 70000
    // are refused.
    const error_case cases[] = {
        {"missing parameter", "--dev",
         "Options error: Unrecognized option or missing parameter(s) in [CMD-LINE]:1: dev (2.2.1)"},
        {"unknown directive", "--no-such-thing",
         "Options error: Unrecognized option or missing parameter(s) in [CMD-LINE]:1: "
         "no-such-thing (2.2.1)"},
        {"word without dashes", "verb --dev tun",
         "Options error: I'm trying to parse \"verb\" as an --option parameter but I don't see a "
         "leading '--'"},
        {"unreadable configuration file", "/nonexistent/corvane.conf",
         "Options error: In [CMD-LINE]:1: Error opening configuration file: "
         "/nonexistent/corvane.conf"},
        {"config directive with a missing file", "--config /nonexistent/x.conf",
         "Options error: In [CMD-LINE]:1: Error opening configuration file: /nonexistent/x.conf"},
        {"wrong context", "--push-reset",
         "Options error: option 'push-reset' cannot be used in this context"},
        {"port out of range", "--port 70000", "Options error: Bad port number: 70000"},
        {"remote port out of range", "--remote host 0",
         "Options error: remote: port number associated with host host is out of range"},
        {"management port out of range", "--management 127.0.0.1 65536",
         "Options error: port number associated with --management directive is out of range"},
        {"key size out of range", "--keysize 1024", "Options error: Bad keysize: 1024"},
        {"key method out of range", "--key-method 3",
         "Options error: key_method parameter (3) must be >= 1 and <= 2"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const run_result r = run(tc.args);
        EXPECT_EQ(r.status, 1);
        // Compares the whole output, so a warning ahead of the error would fail the row as well.
        EXPECT_EQ(r.out, std::string(tc.message) + "\nUse --help for more information.\n");
    }
}

// The address belongs to a block reserved for documentation, so no real peer is expected to
// answer.
TEST(CommandLine, ValidConfigurationExitsCleanly)
{
    // The daemon now runs the tunnel: stop it with SIGTERM, which ends it in order.
    const run_result r = run("--dev null --verb 3 --remote 192.0.2.1 1194 udp --nobind");
    // Zero shows that SIGTERM led to an ordered end; an unhandled signal would give 143.
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CommandLine, FileThatIncludesItself)
{
    // mkstemp writes the final name into this array, so it can't be const.
    char path[] = "/tmp/corvane-self-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the stream below opens the file again by path.
    close(fd);
    std::ofstream(path) << "# includes itself\nconfig " << path << "\n";
    const run_result r = run(path);
    // Removed before the checks, so their outcome can't leave the file behind.
    unlink(path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("Options error: In ") + path +
                         ":2: Maximum recursive include levels exceeded in include attempt of "
                         "file " + path +
                         " -- probably you have a configuration file that tries to include "
                         "itself.\nUse --help for more information.\n");
}

TEST(CommandLine, TokenizerErrorInAFileIsFatal)
{
    char path[] = "/tmp/corvane-tok-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "verb 3\ndev \"tun\n";
    const run_result r = run(path);
    unlink(path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("Options error: No closing quotation (\") in ") + path +
                         ":2\nUse --help for more information.\n");
}

} // namespace
