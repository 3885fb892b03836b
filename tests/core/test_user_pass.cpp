// Credential input: two-line files, the console through a real pseudo-terminal
// (prompt shown, password not echoed), and the dynamic challenge.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/misc.h"
#include "manage/manage.h"
#include "misc_test_util.h"

namespace {

using misc_test::LogCapture;
using misc_test::TempDir;
using misc_test::write_file;

struct PtyRun {
    std::string output;  // everything the terminal showed
    std::string result;  // what the child reported through its pipe
    // Raw status from waitpid, to be read with the W macros. It stays -1 when the pipe or the fork
    // failed, and exited_ok rejects that value too.
    int status = -1;
};

// Runs fn in a child whose controlling terminal is a new pseudo-terminal; each
// answer is typed once its prompt has appeared.
PtyRun run_on_pty(const std::function<std::string()> &fn,
                  const std::vector<std::pair<std::string, std::string>> &dialogue)
{
    PtyRun run;
    int res[2];
    // The return value of fn travels through this pipe and not through the terminal, so prompts,
    // echoed input and log lines can't mix with it.
    if (pipe(res))
        return run;
    int master = -1;
    // The child gets a new session with the terminal's slave side as its controlling terminal and
    // as descriptors 0, 1 and 2. Opening /dev/tty and writing to stderr therefore both reach
    // master.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        close(res[0]);
        error_reset();
        set_suppress_timestamps(true);
        const std::string r = fn();
        // Exit code 3 marks a failed pipe write, which keeps it apart from the code 1 that the
        // fatal-error tests expect.
        if (write(res[1], r.data(), r.size()) < 0)
            _exit(3);
        // _exit skips the exit handlers and buffered output that the fork copied from the test
        // runner.
        _exit(0);
    }
    // The parent must drop its copy of the write end, or the final read loop on res[0] would never
    // see end of file.
    close(res[1]);
    if (pid < 0)
        return run;
    // step is the next dialogue entry to answer; seen is the offset just past the last matched
    // prompt, so old output can't trigger a second answer. A 20-character prompt found at offset 0
    // moves seen to 20.
    size_t step = 0, seen = 0;
    while (true) {
        struct pollfd pfd = {master, POLLIN, 0};
        // Five seconds of silence end the dialogue, for example when a prompt differs from the
        // expected text. Closing master then hangs up the terminal, and the default action of
        // SIGHUP ends a child still waiting for input.
        if (poll(&pfd, 1, 5000) <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof(buf));
        // On Linux, reading master fails with EIO once the child has closed the slave side, so a
        // negative count is the normal end here.
        if (n <= 0)
            break;
        run.output.append(buf, (size_t)n);
        // The search runs over the accumulated output because a prompt may be split between two
        // reads, and it loops because one read may bring several prompts.
        while (step < dialogue.size()) {
            const size_t at = run.output.find(dialogue[step].first, seen);
            if (at == std::string::npos)
                break;
            seen = at + dialogue[step].first.size();
            const std::string &answer = dialogue[step].second;
            if (write(master, answer.data(), answer.size()) < 0)
                break;
            ++step;
        }
    }
    close(master);
    // The child is reaped before its result is read, so fn must return a string that fits into the
    // pipe's buffer; a longer one would block the child's write and this wait.
    waitpid(pid, &run.status, 0);
    char buf[16384];
    ssize_t n;
    while ((n = read(res[0], buf, sizeof(buf))) > 0)
        run.result.append(buf, (size_t)n);
    close(res[0]);
    return run;
}

// Joins both fields so that one comparison checks them together, for example "bob|4711".
std::string both(const struct user_pass &up)
{
    return std::string(up.username) + "|" + up.password;
}

// The exit code means something only after a normal exit, so a child killed by a signal counts as
// failed.
bool exited_ok(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ConsoleInput, UsernameEchoedPasswordNot)
{
    const PtyRun run = run_on_pty(
        [] {
            // Static storage starts zeroed, so defined is false and the call really asks; a record
            // already marked defined is returned unchanged.
            static struct user_pass up;
            // A null file name selects the console, and flags of 0 ask for both the user name and
            // the password.
            get_user_pass(&up, nullptr, "Auth", 0);
            return both(up) + (up.defined ? "|defined" : "");
        },
        {{"Enter Auth Username:", "alice\n"}, {"Enter Auth Password:", "s3cr et\n"}});
    EXPECT_TRUE(exited_ok(run.status)) << run.output;
    EXPECT_EQ(run.result, "alice|s3cr et|defined");
    // The terminal itself echoes what is typed, so the answer appears directly behind its prompt.
    EXPECT_NE(run.output.find("Enter Auth Username:alice"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Enter Auth Password:"), std::string::npos) << run.output;
    // Looks for the first four characters only, so a partly echoed password fails the test as
    // well.
    EXPECT_EQ(run.output.find("s3cr"), std::string::npos) << run.output;
}

TEST(ConsoleInput, PasswordOnlyAndEchoRestored)
{
    const PtyRun run = run_on_pty(
        [] {
            static struct user_pass up;
            // The name "stdin" selects the console just as a null pointer does, and
            // UP_PASSWORD_ONLY drops the user name prompt.
            get_user_pass(&up, "stdin", "Private Key", UP_PASSWORD_ONLY);
            char again[64];
            // A second question with echo switched on, in the same process and on the same
            // terminal, shows that the hidden read before it put the echo setting back.
            get_console_input("Again:", true, again, sizeof(again));
            return std::string(up.password) + "|" + again;
        },
        {{"Enter Private Key Password:", "hidden\n"}, {"Again:", "shown\n"}});
    EXPECT_TRUE(exited_ok(run.status)) << run.output;
    EXPECT_EQ(run.result, "hidden|shown");
    EXPECT_EQ(run.output.find("hidden"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Again:shown"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Username"), std::string::npos);
}

TEST(ConsoleInput, DynamicChallengeEchoed)
{
    const PtyRun run = run_on_pty(
        [] {
            static struct user_pass up;
            // The challenge carries the user name as Base64, "Ym9i" for "bob", so just the
            // response is asked for. Its text is the rest of the string and keeps its own colon.
            // With no management interface set up, UP_ASK_MANAGEMENT still ends at the console.
            get_user_pass_cr(&up, nullptr, "Auth", UP_ASK_MANAGEMENT | UP_SENSITIVE,
                             "CRV1:R,E:abc123:Ym9i:Enter your PIN: now");
            return both(up);
        },
        {{"Response:", "4711\n"}});
    EXPECT_TRUE(exited_ok(run.status)) << run.output;
    // The password field becomes a packed reply: the state id "abc123" from the challenge and the
    // typed response, with empty fields between them.
    EXPECT_EQ(run.result, "bob|CRV1::abc123::4711");
    EXPECT_NE(run.output.find("CHALLENGE: Enter your PIN: now"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Response:4711"), std::string::npos) << run.output;
}

TEST(ConsoleInput, DynamicChallengeNotEchoed)
{
    const PtyRun run = run_on_pty(
        [] {
            static struct user_pass up;
            // Without E among the challenge flags the response is treated like a password and
            // stays hidden, while the packed reply has the same form.
            get_user_pass_cr(&up, nullptr, "Auth", 0, "CRV1:R:st:Ym9i:OTP");
            return both(up);
        },
        {{"Response:", "998877\n"}});
    EXPECT_TRUE(exited_ok(run.status)) << run.output;
    EXPECT_EQ(run.result, "bob|CRV1::st::998877");
    EXPECT_EQ(run.output.find("998877"), std::string::npos) << run.output;
}

TEST(ConsoleInput, ConfirmationEmptyMeansOk)
{
    const PtyRun run = run_on_pty(
        [] {
            static struct user_pass up;
            // For a confirmation the user name is an input: it holds the message to show, and the
            // expected prompt joins it to the request type and the prefix.
            strcpy(up.username, "Please insert token");
            get_user_pass(&up, nullptr, "token-insertion-request", UP_ASK_MANAGEMENT | UP_NEED_OK | UP_NOFATAL);
            return std::string(up.password);
        },
        {{"NEED-OK|token-insertion-request|Please insert token:", "\n"}});
    EXPECT_TRUE(exited_ok(run.status)) << run.output;
    // An empty line counts as consent and is stored as "ok" in the password field.
    EXPECT_EQ(run.result, "ok");
}

TEST(ConsoleInput, EmptyUsernameIsFatal)
{
    const PtyRun run = run_on_pty(
        [] {
            static struct user_pass up;
            get_user_pass(&up, nullptr, "HTTP Proxy", 0);
            return std::string("returned");
        },
        {{"Enter HTTP Proxy Username:", "\n"}});
    // Code 1 comes from the fatal error. Had the call returned, the child would have exited with 0
    // and sent "returned", which the empty result below also rules out.
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.output;
    EXPECT_NE(run.output.find("ERROR: HTTP Proxy username is empty"), std::string::npos) << run.output;
    EXPECT_EQ(run.result, "");
}

TEST(ConsoleInput, EndOfInputIsFatal)
{
    const PtyRun run = run_on_pty(
        [] {
            static struct user_pass up;
            // The typed \x04 is Ctrl-D. On an empty line the terminal turns it into a read of zero
            // bytes, which the program sees as end of input.
            get_user_pass(&up, nullptr, "SOCKS Proxy", UP_PASSWORD_ONLY);
            return std::string("returned");
        },
        {{"Enter SOCKS Proxy Password:", "\x04"}});
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.output;
    EXPECT_NE(run.output.find("ERROR: could not not read SOCKS Proxy password from stdin"), std::string::npos)
        << run.output;
}

TEST(ConsoleInput, WithoutTerminalUsesStandardStreams)
{
    // One pipe each for standard input, for standard error and for the result, so the prompt and
    // the answer can be checked separately.
    int in[2], err[2], res[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(pipe(res), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();  // no controlling terminal: /dev/tty cannot be opened
        // With no terminal to open, the prompt goes to standard error and the answer comes from
        // standard input, so both are redirected before the call.
        dup2(in[0], 0);
        dup2(err[1], 2);
        close(in[1]);
        close(err[0]);
        close(res[0]);
        char answer[64];
        const bool ok = get_console_input("Secret:", false, answer, sizeof(answer));
        const std::string r = std::string(ok ? "ok|" : "fail|") + answer;
        _exit(write(res[1], r.data(), r.size()) < 0 ? 3 : 0);
    }
    close(in[0]);
    close(err[1]);
    close(res[1]);
    // Seven bytes: five letters, a carriage return and a line feed. The expected "piped" shows
    // that both line-end characters are removed.
    ASSERT_EQ(write(in[1], "piped\r\n", 7), 7);
    close(in[1]);
    int st = -1;
    waitpid(pid, &st, 0);
    char buf[256];
    // One read is enough because the child has already exited and its few bytes wait in the pipe.
    ssize_t n = read(res[0], buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "ok|piped");
    n = read(err[0], buf, sizeof(buf));
    // An exact match: the prompt is written without a line end, and nothing of the answer follows
    // it.
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "Secret:");
    close(res[0]);
    close(err[0]);
    EXPECT_TRUE(exited_ok(st));
}

// ---------------------------------------------------------------- files

struct FileCase {
    const char *content;
    unsigned int flags;
    // Expected user name. It is empty in the password-only cases, where the first line goes to
    // pass.
    const char *user;
    const char *pass;
};

TEST(AuthFile, Table)
{
    TempDir dir;
    // The rows fix the line rules. Either line-end style works, the last line may lack one, lines
    // after the second are ignored, and an empty password line is accepted. Control characters are
    // dropped while spaces stay, so "us\ter" gives "user" and "pa ss\x01" gives "pa ss".
    const FileCase cases[] = {
        {"user\npass\n", 0, "user", "pass"},
        {"user\r\npass\r\nignored\n", 0, "user", "pass"},
        {"user\npass", 0, "user", "pass"},
        {"user\n\n", 0, "user", ""},
        {"us\ter\npa ss\x01\n", 0, "user", "pa ss"},
        {"secret\n", UP_PASSWORD_ONLY, "", "secret"},
        {"\n", UP_PASSWORD_ONLY, "", ""},
        {"only\r\n", UP_PASSWORD_ONLY, "", "only"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        const std::string f = dir.file("auth");
        write_file(f, c.content);
        struct user_pass up;
        // The record is on the stack, so it must be cleared; a stray nonzero defined would make
        // the call return without reading the file.
        memset(&up, 0, sizeof(up));
        EXPECT_TRUE(get_user_pass(&up, f.c_str(), "Auth", c.flags));
        EXPECT_TRUE(up.defined);
        EXPECT_STREQ(up.username, c.user);
        EXPECT_STREQ(up.password, c.pass);
    }
}

TEST(AuthFile, OverlongFirstLineDoesNotBecomePassword)
{
    TempDir dir;
    const std::string f = dir.file("auth");
    // The first line exceeds what the user name can hold: 4095 characters are kept and the other
    // 905 are skipped up to the line end. Otherwise they would be read as the second line.
    write_file(f, std::string(5000, 'u') + "\npass\n");
    struct user_pass up;
    memset(&up, 0, sizeof(up));
    get_user_pass(&up, f.c_str(), "Auth", 0);
    EXPECT_EQ(strlen(up.username), 4095u);
    EXPECT_STREQ(up.password, "pass");
}

TEST(AuthFile, DefinedRecordIsLeftAlone)
{
    struct user_pass up;
    memset(&up, 0, sizeof(up));
    // With defined set, the call must return true before it looks at the file. Two things would
    // stop it otherwise: the path does not exist, and UP_SENSITIVE forbids reading from a file.
    up.defined = true;
    strcpy(up.username, "kept");
    EXPECT_TRUE(get_user_pass(&up, "/no/such/file", "Auth", UP_SENSITIVE));
    EXPECT_STREQ(up.username, "kept");
}

TEST(AuthFile, ManagementWordWithoutManagementIsAFileName)
{
    TempDir dir;
    write_file(dir.file("management"), "m\nn\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The bare name "management" is looked up relative to the working directory, so the test moves
    // into the directory that holds a file of that name.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    struct user_pass up;
    memset(&up, 0, sizeof(up));
    get_user_pass(&up, "management", "Auth", UP_ASK_MANAGEMENT);
    // Goes back before the contents are checked and before TempDir removes the directory, so later
    // tests keep a valid working directory.
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_STREQ(up.username, "m");
    EXPECT_STREQ(up.password, "n");
}

TEST(AuthFile, PermissionWarningAndPreviousFailedNote)
{
    TempDir dir;
    const std::string f = dir.file("auth");
    // Mode 0644 lets group and others read the file, which is what triggers the warning.
    write_file(f, "a\nb\n", 0644);
    struct user_pass up;
    memset(&up, 0, sizeof(up));
    LogCapture log;
    // UP_PREVIOUS_FAILED adds a note to the log; the file is still read, as the password check
    // below shows.
    get_user_pass(&up, f.c_str(), "HTTP Proxy", UP_PREVIOUS_FAILED);
    EXPECT_TRUE(log.has("Note: previous 'HTTP Proxy' credentials failed"));
    EXPECT_TRUE(log.has("WARNING: file '" + f + "' is group or others accessible"));
    EXPECT_STREQ(up.password, "b");
}

TEST(AuthFileDeath, Failures)
{
    TempDir dir;
    const std::string one = dir.file("one"), nouser = dir.file("nouser"), empty = dir.file("empty");
    write_file(one, "user\n");
    write_file(nouser, "\npass\n");
    write_file(empty, "");
    // Each fatal call runs in a child process, so the parent's record stays zeroed and every case
    // starts from the same state.
    static struct user_pass up;
    // A missing second line is an error, unlike "user\n\n" in the table above, where the line
    // exists and is empty.
    EXPECT_FATAL_MSG(get_user_pass(&up, one.c_str(), "Auth", 0),
                     "Error reading username and password (must be on two consecutive lines) from Auth authfile: " + one);
    EXPECT_FATAL_MSG(get_user_pass(&up, nouser.c_str(), "Auth", 0),
                     "ERROR: username from Auth authfile '" + nouser + "' is empty");
    // Likewise a file of zero bytes fails, while a single "\n" is a valid empty password.
    EXPECT_FATAL_MSG(get_user_pass(&up, empty.c_str(), "Management", UP_PASSWORD_ONLY),
                     "Error reading password from Management authfile: " + empty);
    EXPECT_FATAL_MSG(get_user_pass(&up, "/no/such/auth", "Auth", 0),
                     "Error opening 'Auth' auth file: /no/such/auth: No such file or directory");
    // refused before the file is opened: the path does not exist
    EXPECT_FATAL_MSG(get_user_pass(&up, "/no/such/auth", "Private Key", UP_SENSITIVE | UP_PASSWORD_ONLY),
                     "Sorry, 'Private Key' password cannot be read from a file");
    // Just the CRV1 prefix is understood, so the otherwise well-formed CRV2 text is fatal here,
    // while get_auth_challenge itself reports it with a null result.
    EXPECT_FATAL_MSG(get_user_pass_cr(&up, nullptr, "Auth", 0, "CRV2:R:id:Ym9i:text"),
                     "ERROR: received malformed challenge request from server");
}

TEST(AuthFile, ManagementQueryWithoutObjectFallsBack)
{
    // No management object: "management" is a file name; UP_NOFATAL changes nothing.
    struct user_pass up;
    memset(&up, 0, sizeof(up));
    // Both functions must accept a null object and answer false, and the query must leave the
    // record undefined so that a caller can go on to another source.
    EXPECT_FALSE(management_query_user_pass_enabled(nullptr));
    EXPECT_FALSE(management_query_user_pass(nullptr, &up, "Auth", 0));
    EXPECT_FALSE(up.defined);
}

TEST(Challenge, Parse)
{
    // The parsed challenges are allocated from this arena, so the pointers checked in the loop are
    // valid until gc_free at the end.
    struct gc_arena gc = gc_new();
    struct {
        const char *text;
        bool ok;
        // E sets bit 0x1 and R sets bit 0x2, so "R,E" gives 0x3. Unknown letters and repeats do no
        // harm: "RXR" still gives 0x2. The state id and the text may be empty, and the text may
        // even be absent, but an empty or missing user name makes the parser return null.
        unsigned int flags;
        const char *state, *user, *challenge;
    } cases[] = {
        {"CRV1:R,E:abc123:Ym9i:text:with:colons", true, 0x3, "abc123", "bob", "text:with:colons"},
        {"CRV1::id:Ym9i:", true, 0, "id", "bob", ""},
        {"CRV1:E:id:Ym9i", true, 0x1, "id", "bob", ""},
        {"CRV1:RXR::Ym9i:t", true, 0x2, "", "bob", "t"},
        {"CRV1:R::", false, 0, nullptr, nullptr, nullptr},
        {"CRV1:R:id:Ym9:t", false, 0, nullptr, nullptr, nullptr},  // user name not Base64
        {"CRV1:R:id:Ym9ib2JvYm9i:t", true, 0x2, "id", "bobobobob", "t"},
        {"CRV1:R:id", false, 0, nullptr, nullptr, nullptr},
        {"CRV2:R:id:Ym9i:t", false, 0, nullptr, nullptr, nullptr},
        {"", false, 0, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const struct auth_challenge_info *ac = get_auth_challenge(c.text, &gc);
        // ASSERT stops the test on a mismatch, so a null pointer past this point belongs to a row
        // that expects failure and has no fields to compare.
        ASSERT_EQ(ac != nullptr, c.ok);
        if (!ac)
            continue;
        EXPECT_EQ(ac->flags, c.flags);
        EXPECT_STREQ(ac->state_id, c.state);
        EXPECT_STREQ(ac->user, c.user);
        EXPECT_STREQ(ac->challenge_text, c.challenge);
    }
    EXPECT_EQ(get_auth_challenge(nullptr, &gc), nullptr);
    gc_free(&gc);
}

TEST(Purge, NocacheWipesForceWipesOtherwiseWarnsOnce)
{
    // In this style the child starts the program afresh and runs just this test, so a warning
    // already given in another test can't disturb the count of one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child, so failed checks are added up in bad and become the exit
    // code; 0 means all held. First nocache wipes without force and must itself survive. Then two
    // plain calls keep the password and log one warning between them. Last, force wipes although
    // nocache is off.
    EXPECT_EXIT(
        {
            error_reset();
            int bad = 0;
            LogCapture log;
            static struct user_pass up;
            up.defined = true;
            up.nocache = true;
            strcpy(up.password, "pw");
            purge_user_pass(&up, false);
            bad += up.defined || up.password[0] || !up.nocache;

            up.nocache = false;
            up.defined = true;
            strcpy(up.password, "pw");
            purge_user_pass(&up, false);
            purge_user_pass(&up, false);
            bad += !up.defined || strcmp(up.password, "pw");
            bad += log.count("WARNING: this configuration may cache passwords in memory -- use the auth-nocache option to prevent this") != 1;
            purge_user_pass(&up, true);
            bad += up.defined || up.password[0];
            _exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
