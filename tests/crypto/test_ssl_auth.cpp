// The peer's authentication status (certificate hashes, identity locks, the
// auth control file, the merged status) and the user-name and password
// verifiers (management hand-over, plug-in, script in environment and file mode).
#include "ssl_test_util.h"

#include "crypto_test_util.h"

#include "core/otime.h"
#include "core/plugin.h"
#include "manage/manage.h"
#include "tests/core/fd_table.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace {

using namespace ssl_test;
using crypto_test::LogCapture;
using crypto_test::TempDir;

// ---------------------------------------------------------------- certificate hashes

struct cert_hash_set *make_set(std::initializer_list<std::pair<int, uint8_t>> entries)
{
    // The session serves only as a carrier: cert_hash_remember creates the set on first use, and
    // the finished set is handed to the caller, who frees it with cert_hash_free. Each depth gets
    // a hash filled with one repeated byte, so {1, 3} means depth 1 with a digest made up of 3s.
    struct tls_session s {};
    for (auto [depth, fill] : entries) {
        uint8_t h[SHA_DIGEST_LEN];
        memset(h, fill, sizeof(h));
        cert_hash_remember(&s, depth, h);
    }
    return s.cert_hash_set;
}

TEST(CertHash, RememberIgnoresDepthsOutsideTheSet)
{
    struct tls_session s {};
    uint8_t h[SHA_DIGEST_LEN] = {1};
    // The set holds depths 0 to 15. One step outside at either end is ignored and does not even
    // create the set.
    cert_hash_remember(&s, -1, h);
    cert_hash_remember(&s, 16, h);
    EXPECT_EQ(s.cert_hash_set, nullptr);
    cert_hash_remember(&s, 15, h);
    ASSERT_NE(s.cert_hash_set, nullptr);
    ASSERT_NE(s.cert_hash_set->ch[15], nullptr);
    h[0] = 2;
    cert_hash_remember(&s, 15, h);  // the entry is overwritten in place
    EXPECT_EQ(s.cert_hash_set->ch[15]->sha1_hash[0], 2);
    cert_hash_free(s.cert_hash_set);
    cert_hash_free(nullptr);
}

TEST(CertHash, CompareAndCopy)
{
    struct cert_hash_set *a01 = make_set({{0, 1}, {1, 2}});
    struct cert_hash_set *b01 = make_set({{0, 1}, {1, 2}});
    struct cert_hash_set *a0 = make_set({{0, 1}});
    struct cert_hash_set *c01 = make_set({{0, 1}, {1, 3}});
    struct {
        const char *name;
        const struct cert_hash_set *x, *y;
        bool equal;
    } cases[] = {
        {"both absent", nullptr, nullptr, true},
        {"one absent", a01, nullptr, false},
        {"same entries", a01, b01, true},
        {"depths 0 and 1 against depth 0", a01, a0, false},
        {"different bytes at depth 1", a01, c01, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cert_hash_compare(c.x, c.y), c.equal);
        // Run both ways round because a comparison that walked only one side's entries would miss
        // a depth present only on the other, as with depths 0 and 1 against depth 0.
        EXPECT_EQ(cert_hash_compare(c.y, c.x), c.equal);
    }
    struct cert_hash_set *copy = cert_hash_copy(a01);
    EXPECT_TRUE(cert_hash_compare(copy, a01));
    EXPECT_NE(copy->ch[0], a01->ch[0]);  // a deep copy
    EXPECT_EQ(copy->ch[2], nullptr);
    EXPECT_EQ(cert_hash_copy(nullptr), nullptr);
    for (auto *s : {a01, b01, a0, c01, copy})
        cert_hash_free(s);
}

// ---------------------------------------------------------------- a tls_multi by hand

struct MultiFixture : ::testing::Test {
    // Set up by hand instead of through a connection, with members zeroed so that a test fills in
    // just the keys, names and hashes it is about. multi holds pointers into itself and into the
    // fixture, so the fixture must not be copied.
    struct tls_multi multi {};
    struct env_set *es = env_set_create(nullptr);
    TempDir dir;
    // dir.file("") ends in a separator, which is cut off here because the code under test puts its
    // own in front of the file name.
    std::string tmp_dir = dir.file("").substr(0, dir.file("").size() - 1);
    time_t saved_now = now;
    MultiFixture()
    {
        // The clock is a global frozen at 5000 so that expiry and latency sums are exact, and put
        // back in the destructor. The value lies well past tas_last, which starts at 0, so the
        // first status call is not held back by its latency.
        now = 5000;
        multi.opt.es = es;
        multi.opt.tmp_dir = tmp_dir.c_str();
        // key_scan lists the keys whose states are merged into one status. The lame-duck session's
        // current key is not among them, which makes it a good witness in the username lock test
        // that the lock reaches keys outside this list.
        multi.key_scan[0] = &multi.session[TM_ACTIVE].key[KS_CURRENT];
        multi.key_scan[1] = &multi.session[TM_ACTIVE].key[KS_LAME_DUCK];
        multi.key_scan[2] = &multi.session[TM_LAME_DUCK].key[KS_LAME_DUCK];
        for (auto &s : multi.session)
            s.opt = &multi.opt;
    }
    ~MultiFixture() override
    {
        // The destructor body runs before the members are destroyed, so control files are deleted
        // while their directory and the multi that names them still exist.
        for (auto &s : multi.session) {
            set_common_name(&s, nullptr);
            cert_hash_free(s.cert_hash_set);
            for (auto &k : s.key)
                key_state_rm_auth_control_file(&k);
        }
        free(multi.locked_cn);
        free(multi.locked_username);
        cert_hash_free(multi.locked_cert_hash_set);
        man_def_auth_set_client_reason(&multi, nullptr);
        env_set_destroy(es);
        now = saved_now;
    }
    struct key_state &current() { return multi.session[TM_ACTIVE].key[KS_CURRENT]; }
};

TEST_F(MultiFixture, CommonNameWithPlaceholder)
{
    EXPECT_STREQ(tls_common_name(nullptr, false), "UNDEF");
    // The second argument chooses the answer for an unset name: false gives the printable
    // placeholder, true gives null so that a caller can tell there is none.
    EXPECT_EQ(tls_common_name(nullptr, true), nullptr);
    EXPECT_STREQ(tls_common_name(&multi, false), "UNDEF");
    tls_set_common_name(&multi, "");
    EXPECT_STREQ(tls_common_name(&multi, false), "UNDEF");  // never an empty string
    EXPECT_EQ(tls_common_name(&multi, true), nullptr);
    tls_set_common_name(&multi, "bob");
    EXPECT_STREQ(tls_common_name(&multi, true), "bob");
    tls_set_common_name(nullptr, "ignored");
}

TEST_F(MultiFixture, LocksAreWrittenOnce)
{
    tls_lock_common_name(&multi);
    EXPECT_EQ(multi.locked_cn, nullptr);  // nothing to lock yet
    tls_set_common_name(&multi, "first");
    tls_lock_common_name(&multi);
    tls_set_common_name(&multi, "second");
    tls_lock_common_name(&multi);
    EXPECT_STREQ(multi.locked_cn, "first");

    multi.session[TM_ACTIVE].cert_hash_set = make_set({{0, 7}});
    tls_lock_cert_hash_set(&multi);
    ASSERT_NE(multi.locked_cert_hash_set, nullptr);
    EXPECT_NE(multi.locked_cert_hash_set, multi.session[TM_ACTIVE].cert_hash_set);
    uint8_t h[SHA_DIGEST_LEN] = {9};
    // Overwrites the session's own entry, whose bytes were 7, with one starting with 9. The lock
    // still reads 7 only if it is a separate copy and the second lock call changes nothing.
    cert_hash_remember(&multi.session[TM_ACTIVE], 0, h);
    tls_lock_cert_hash_set(&multi);
    EXPECT_EQ(multi.locked_cert_hash_set->ch[0]->sha1_hash[0], 7);
}

TEST_F(MultiFixture, UsernameLockRefusesAChangeAndDeauthenticatesEveryKey)
{
    for (auto &s : multi.session)
        for (auto &k : s.key)
            k.authenticated = true;
    EXPECT_TRUE(tls_lock_username(&multi, nullptr));  // nothing to lock
    EXPECT_TRUE(tls_lock_username(&multi, "carol"));
    EXPECT_TRUE(tls_lock_username(&multi, "carol"));  // renegotiation with the same name
    EXPECT_TRUE(multi.session[TM_LAME_DUCK].key[KS_CURRENT].authenticated);
    LogCapture log(3);
    EXPECT_FALSE(tls_lock_username(&multi, "mallory"));
    EXPECT_TRUE(log.contains("TLS Auth Error: username attempted to change from 'carol' to 'mallory' -- tunnel disabled"));
    for (auto &s : multi.session)
        for (auto &k : s.key)
            EXPECT_FALSE(k.authenticated);
    // Null passed at the start, when no name was locked; with carol locked it counts as a change
    // like any other.
    EXPECT_FALSE(tls_lock_username(&multi, nullptr));
    EXPECT_TRUE(log.contains("from 'carol' to '[NULL]'"));
}

TEST_F(MultiFixture, AuthControlFileVerdicts)
{
    struct key_state &ks = current();
    EXPECT_EQ(key_state_test_auth_control_file(nullptr), AUTH_CONTROL_DISABLED);
    // A key without a control file answers disabled, which differs from undefined: that one means
    // a file was set up and no verdict has come yet.
    EXPECT_EQ(key_state_test_auth_control_file(&ks), AUTH_CONTROL_DISABLED);
    key_state_gen_auth_control_file(&ks, &multi.opt);
    ASSERT_NE(ks.auth_control_file, nullptr);
    const std::string acf = ks.auth_control_file;
    EXPECT_EQ(env_get(es, "auth_control_file"), acf);
    EXPECT_EQ(acf.rfind(tmp_dir, 0), 0u);
    EXPECT_NE(acf.find("acf"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(acf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(key_state_test_auth_control_file(&ks), AUTH_CONTROL_UNDEFINED);  // still empty
    // Text that is neither 0 nor 1 is treated like an empty file, while a newline after the digit
    // does no harm.
    crypto_test::write_text(acf, "x");
    EXPECT_EQ(key_state_test_auth_control_file(&ks), AUTH_CONTROL_UNDEFINED);
    crypto_test::write_text(acf, "1\n");
    EXPECT_EQ(key_state_test_auth_control_file(&ks), AUTH_CONTROL_SUCCEEDED);
    crypto_test::write_text(acf, "0");
    EXPECT_EQ(key_state_test_auth_control_file(&ks), AUTH_CONTROL_SUCCEEDED);  // decided once

    // A new file for the key replaces the old one, which is removed.
    key_state_gen_auth_control_file(&ks, &multi.opt);
    EXPECT_FALSE(std::filesystem::exists(acf));
    const std::string acf2 = ks.auth_control_file;
    key_state_rm_auth_control_file(&ks);
    EXPECT_EQ(ks.auth_control_file, nullptr);
    EXPECT_FALSE(std::filesystem::exists(acf2));
}

// A file that is not there is still no verdict; one that is there but
// cannot be read may hold a refusal, and refuses the key, once and for good.
TEST_F(MultiFixture, UnreadableAuthControlFileRefusesTheKey)
{
    // make changes a freshly created control file into the state under test, and full_table runs
    // the check with no file descriptor free. A null error means that no message may be logged.
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
        bool full_table;
        unsigned int verdict;
        const char *error;
    } cases[] = {
        {"removed", [](const std::string &f) { std::filesystem::remove(f); }, false, AUTH_CONTROL_UNDEFINED, nullptr},
        {"a directory",
         [](const std::string &f) {
             // A directory under the same name exists, so it is not taken for a file that has yet
             // to appear, yet it cannot be read as one.
             std::filesystem::remove(f);
             std::filesystem::create_directory(f);
         },
         false, AUTH_CONTROL_FAILED, "Is a directory (errno=21)"},
        {"no descriptor left", [](const std::string &) {}, true, AUTH_CONTROL_FAILED, "Too many open files (errno=24)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct key_state &ks = current();
        ASSERT_TRUE(key_state_gen_auth_control_file(&ks, &multi.opt));
        const std::string acf = ks.auth_control_file;
        c.make(acf);
        LogCapture log(3);
        {
            // Optional, so that the table is filled for one case only; the scope gives the
            // descriptors back before the later steps need them.
            std::optional<fd_test::FullDescriptorTable> full;
            if (c.full_table) {
                full.emplace();
                ASSERT_TRUE(full->ok());
            }
            EXPECT_EQ(key_state_test_auth_control_file(&ks), c.verdict);
        }
        if (c.verdict == AUTH_CONTROL_FAILED) {
            EXPECT_TRUE(log.contains("TLS Auth Error: cannot read auth control file " + acf + ": " + c.error))
                << log.all();
            EXPECT_EQ(key_state_test_auth_control_file(&ks), AUTH_CONTROL_FAILED);  // kept
        } else {
            EXPECT_FALSE(log.contains("auth control file")) << log.all();
        }
        std::filesystem::remove_all(acf);
        // A failed verdict sticks to the key, and the same key serves the next case, so it is set
        // back by hand.
        ks.auth_control_status = AUTH_CONTROL_UNDEFINED;
        key_state_rm_auth_control_file(&ks);
    }
}

TEST_F(MultiFixture, AuthenticateKeyByManagementId)
{
    current().mda_key_id = 4;
    multi.session[TM_ACTIVE].key[KS_LAME_DUCK].mda_key_id = 3;
    EXPECT_FALSE(tls_authenticate_key(nullptr, 4, true, "x"));
    // The id matches no key, so the result is false and no verdict is set, but the reason is still
    // stored for the client.
    EXPECT_FALSE(tls_authenticate_key(&multi, 9, true, "no such key"));
    EXPECT_STREQ(multi.client_reason, "no such key");
    EXPECT_EQ(current().mda_status, AUTH_CONTROL_UNDEFINED);
    // The return value says that the key was found, not that it was accepted: a refusal of key 4
    // returns true as well.
    EXPECT_TRUE(tls_authenticate_key(&multi, 4, false, ""));
    EXPECT_EQ(multi.client_reason, nullptr);  // an empty reason is none
    EXPECT_EQ(current().mda_status, AUTH_CONTROL_FAILED);
    EXPECT_TRUE(tls_authenticate_key(&multi, 3, true, nullptr));
    EXPECT_EQ(multi.session[TM_ACTIVE].key[KS_LAME_DUCK].mda_status, AUTH_CONTROL_SUCCEEDED);
    // Without the management interface its verdict does not count.
    EXPECT_EQ(man_def_auth_test(&current()), AUTH_CONTROL_DISABLED);
}

// One key's situation and the merged status expected from it. expire_delta is added to now, so 0
// means the time for a deferred answer is already up and 10 leaves ten seconds.
struct StatusCase {
    const char *name;
    bool server;
    int state;
    bool authenticated;
    const char *acf;      // null: no auth control file
    time_t expire_delta;  // auth_deferred_expire - now
    int status;
    // Not the same as status: a rejected key loses its flag, while one whose answer did not come
    // in time is reported as failed but keeps it.
    bool authenticated_after;
};

TEST_F(MultiFixture, MergedStatusOfTheKeys)
{
    const StatusCase cases[] = {
        {"no key has the peer's key message", false, S_SENT_KEY, true, nullptr, 0, AUTH_STATUS_DEFERRED, true},
        {"a server counts its sent key", true, S_SENT_KEY, true, nullptr, 0, AUTH_STATUS_SUCCEEDED, true},
        {"authenticated, no deferral", false, S_ACTIVE, true, nullptr, 0, AUTH_STATUS_SUCCEEDED, true},
        {"active but not authenticated", false, S_ACTIVE, false, nullptr, 0, AUTH_STATUS_FAILED, false},
        {"plug-in accepted", false, S_GOT_KEY, true, "1", 0, AUTH_STATUS_SUCCEEDED, true},
        {"plug-in rejected", false, S_GOT_KEY, true, "0", 0, AUTH_STATUS_FAILED, false},
        {"plug-in still thinking", false, S_ACTIVE, true, "", 10, AUTH_STATUS_DEFERRED, true},
        {"plug-in too late", false, S_ACTIVE, true, "", 0, AUTH_STATUS_FAILED, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct key_state &ks = current();
        // Has to come before the reset below, which wipes the path and would leave the previous
        // case's file behind.
        key_state_rm_auth_control_file(&ks);
        ks = key_state{};
        multi.opt.server = c.server;
        multi.tas_last = 0;
        ks.state = c.state;
        ks.authenticated = c.authenticated;
        ks.auth_deferred = true;
        ks.auth_deferred_expire = now + c.expire_delta;
        if (c.acf) {
            key_state_gen_auth_control_file(&ks, &multi.opt);
            crypto_test::write_text(ks.auth_control_file, c.acf);
        }
        EXPECT_EQ(tls_authentication_status(&multi, 0), c.status);
        EXPECT_EQ(ks.authenticated, c.authenticated_after);
        if (c.status == AUTH_STATUS_SUCCEEDED) {
            EXPECT_FALSE(ks.auth_deferred);  // the key may carry data now
        }
    }
    EXPECT_EQ(tls_authentication_status(nullptr, 0), AUTH_STATUS_DEFERRED);
}

TEST_F(MultiFixture, LatencySkipsEvaluationsWithinItsWindow)
{
    current().state = S_ACTIVE;
    current().authenticated = true;
    EXPECT_EQ(tls_authentication_status(&multi, 10), AUTH_STATUS_SUCCEEDED);
    // Now 5010, exactly 10 seconds after the evaluation at 5000, which still counts as inside a
    // window of 10.
    now += 10;
    EXPECT_EQ(tls_authentication_status(&multi, 10), AUTH_STATUS_UNDEFINED);
    EXPECT_EQ(tls_authentication_status(&multi, 0), AUTH_STATUS_SUCCEEDED);  // latency 0 always looks
    // Now 5021, which is 11 seconds after the evaluation at 5010 and therefore outside the window.
    now += 11;
    EXPECT_EQ(tls_authentication_status(&multi, 10), AUTH_STATUS_SUCCEEDED);
}

TEST_F(MultiFixture, AnotherKeySucceedingOutweighsAFailedOne)
{
    current().state = S_ACTIVE;
    current().authenticated = false;
    // A key in the last key_scan slot, belonging to the other session: one success there is enough
    // to outvote the failed current key.
    struct key_state &lame = multi.session[TM_LAME_DUCK].key[KS_LAME_DUCK];
    lame.state = S_NORMAL_OP;
    lame.authenticated = true;
    EXPECT_EQ(tls_authentication_status(&multi, 0), AUTH_STATUS_SUCCEEDED);
}

// A management verdict on a renegotiated key takes effect when it is given:
// an accepted key may carry data at once; a refused one refuses the client,
// and the older key no longer carries its tunnel either.
TEST_F(MultiFixture, ManagementVerdictOnARenegotiatedKeyTakesEffectAtOnce)
{
    auto man = std::make_unique<struct management>();
    // A management object with client authentication on is what makes its verdicts count; without
    // one they answer as disabled, as the test of tls_authenticate_key shows.
    man->settings.flags = MGMT_CLIENT_AUTH;
    management = man.get();
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "client-auth" : "client-deny");
        // The older key is established and accepted; the newer one below is active but waits up to
        // 30 seconds for management to decide.
        struct key_state &lame = multi.session[TM_ACTIVE].key[KS_LAME_DUCK];
        lame = key_state{};
        lame.state = S_NORMAL_OP;
        lame.authenticated = true;
        lame.mda_key_id = 1;
        lame.mda_status = AUTH_CONTROL_SUCCEEDED;
        struct key_state &ks = current();
        ks = key_state{};
        ks.state = S_ACTIVE;
        ks.authenticated = true;
        ks.auth_deferred = true;
        ks.auth_deferred_expire = now + 30;
        ks.mda_key_id = 2;
        multi.tas_last = 0;
        EXPECT_EQ(tls_authentication_status(&multi, 10), AUTH_STATUS_SUCCEEDED);  // the old key carries on

        EXPECT_TRUE(tls_authenticate_key(&multi, 2, accept, nullptr));
        // Checked before the status is asked for again, so tls_authenticate_key itself must have
        // applied the verdict, even inside the 10 second window opened by the call above.
        EXPECT_EQ(ks.authenticated && !ks.auth_deferred, accept) << "the new key carries data";
        // Refusing the new key must also take the old one out, otherwise its earlier acceptance
        // would outvote the refusal and keep the client connected.
        EXPECT_EQ(lame.authenticated, accept) << "the old key carries data";
        EXPECT_EQ(tls_authentication_status(&multi, 0), accept ? AUTH_STATUS_SUCCEEDED : AUTH_STATUS_FAILED);
    }
    // man is destroyed when the test body ends, so the global pointer must be cleared before that.
    management = nullptr;
}

// ---------------------------------------------------------------- user name and password

struct VerifyUserPassTest : MultiFixture {
    struct tls_session &session = multi.session[TM_ACTIVE];
    struct user_pass up {};
    int saved_security = script_security;
    VerifyUserPassTest()
    {
        session.untrusted_addr.dest.sa.sin_family = AF_INET;
        session.untrusted_addr.dest.sa.sin_addr.s_addr = htonl(0x0A000002);
        session.untrusted_addr.dest.sa.sin_port = htons(5000);
        strcpy(up.username, "dave");
        strcpy(up.password, "s3cret pass");
        set_common_name(&session, "dave-laptop");
    }
    ~VerifyUserPassTest() override { script_security = saved_security; }
    std::string env(const char *name) { return env_get(es, name); }
    // A /bin/sh script that records its arguments and environment, then exits with rc.
    std::string script(int rc)
    {
        const std::string path = dir.file("upv.sh");
        // Writes one line with the argument count, the last argument and the variables of
        // interest. In file mode the second argument names the credentials file, whose mode and
        // content are appended while it still exists.
        crypto_test::write_text(path,
                                "#!/bin/sh\n"
                                "out='" + dir.file("seen") + "'\n"
                                "echo \"argc=$# last=[$(eval echo \\$$#)] user=[$username] pass=[$password] "
                                "cn=[$common_name] type=[$script_type] ip=[$untrusted_ip]\" > \"$out\"\n"
                                "if [ -n \"$2\" ]; then stat -c %a \"$2\" >> \"$out\"; cat \"$2\" >> \"$out\"; fi\n"
                                "exit " + std::to_string(rc) + "\n",
                                0700);
        // The extra word becomes the script's first argument, so what the verifier adds is the
        // second, and argc is 2 in both modes.
        return path + " first";
    }
};

TEST_F(VerifyUserPassTest, BlankUserNameIsRefusedByEachVerifier)
{
    up.username[0] = 0;
    LogCapture log(3);
    EXPECT_EQ(verify_user_pass_management(&session, &up, ""), 0);
    EXPECT_EQ(verify_user_pass_plugin(&session, &up, ""), PLUGIN_RESULT_ERROR);
    EXPECT_FALSE(verify_user_pass_script(&session, &up));
    EXPECT_TRUE(log.contains("TLS Auth Error (verify_user_pass_management): peer provided a blank username"));
    EXPECT_TRUE(log.contains("TLS Auth Error (verify_user_pass_plugin): peer provided a blank username"));
    EXPECT_TRUE(log.contains("TLS Auth Error: peer provided a blank username"));
    EXPECT_EQ(es->list, nullptr);  // nothing exported
}

TEST_F(VerifyUserPassTest, BlankUserNameAllowedWhenOptional)
{
    up.username[0] = 0;
    multi.opt.ssl_flags = TLSF_AUTH_USER_PASS_OPTIONAL;
    EXPECT_EQ(verify_user_pass_management(&session, &up, ""), 1);
    EXPECT_EQ(env("username"), "");
    EXPECT_EQ(verify_user_pass_plugin(&session, &up, ""), PLUGIN_RESULT_SUCCESS);
    script_security = SCRIPT_SEC_SCRIPTS;
    const std::string cmd = script(0);
    multi.opt.auth_user_pass_verify_script = cmd.c_str();
    EXPECT_TRUE(verify_user_pass_script(&session, &up));
}

TEST_F(VerifyUserPassTest, ManagementHandOverLeavesNoPassword)
{
    // The raw name goes in as the third argument and the filtered one in up; the environment ends
    // with the filtered name.
    EXPECT_EQ(verify_user_pass_management(&session, &up, "dave\r"), 1);
    EXPECT_EQ(env("username"), "dave");  // the filtered name after the call
    EXPECT_EQ(env("password"), "<unset>");
    EXPECT_EQ(env("common_name"), "dave-laptop");
    EXPECT_EQ(env("untrusted_ip"), "10.0.0.2");
    EXPECT_EQ(env("untrusted_port"), "5000");
    set_common_name(&session, nullptr);
    // Run again on the same environment, where the first call left a common_name that would
    // otherwise be taken for this session's.
    verify_user_pass_management(&session, &up, "dave");
    EXPECT_EQ(env("common_name"), "<unset>");  // removed when the session has none
}

// One run of the script. An empty seen means that the recorded text is not compared as a whole,
// which is needed in file mode, where it contains a varying path.
struct ScriptCase {
    const char *name;
    bool via_file;
    int security;
    int rc;
    bool accepted;
    std::string seen;
};

TEST_F(VerifyUserPassTest, ScriptInEnvironmentAndFileMode)
{
    const ScriptCase cases[] = {
        {"environment mode", false, SCRIPT_SEC_PASSWORDS, 0, true,
         "argc=2 last=[] user=[dave] pass=[s3cret pass] cn=[dave-laptop] type=[user-pass-verify] ip=[10.0.0.2]\n"},
        {"environment mode below level 3 hides the password", false, SCRIPT_SEC_SCRIPTS, 0, true,
         "argc=2 last=[] user=[dave] pass=[] cn=[dave-laptop] type=[user-pass-verify] ip=[10.0.0.2]\n"},
        {"script refuses", false, SCRIPT_SEC_PASSWORDS, 1, false, ""},
        {"file mode", true, SCRIPT_SEC_SCRIPTS, 0, true, ""},
        {"file mode, script refuses", true, SCRIPT_SEC_SCRIPTS, 3, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        env_set_destroy(es);
        // Both pointers are renewed together: the verifier uses the one in opt and the destructor
        // frees es. A fresh set keeps variables of the previous case out.
        es = multi.opt.es = env_set_create(nullptr);
        script_security = c.security;
        const std::string cmd = script(c.rc);
        multi.opt.auth_user_pass_verify_script = cmd.c_str();
        multi.opt.auth_user_pass_verify_script_via_file = c.via_file;
        EXPECT_EQ(verify_user_pass_script(&session, &up), c.accepted);
        const std::string seen = read_file(dir.file("seen"));
        if (!c.seen.empty()) {
            EXPECT_EQ(seen, c.seen);
        }
        if (c.via_file) {
            // One argument after the script's own words: a 0600 file of two lines, gone afterwards.
            const std::string head = "argc=2 last=[" + tmp_dir;
            EXPECT_EQ(seen.rfind(head, 0), 0u) << seen;
            EXPECT_NE(seen.find("user=[] pass=[]"), std::string::npos) << seen;
            EXPECT_NE(seen.find("\n600\ndave\ns3cret pass\n"), std::string::npos) << seen;
            // The 6 is the length of last=[, so a points at the first character of the path, which
            // runs up to the closing bracket.
            const size_t a = seen.find("last=[") + 6;
            EXPECT_FALSE(std::filesystem::exists(seen.substr(a, seen.find(']', a) - a)));
        }
        EXPECT_EQ(env("password"), "<unset>");  // never outlives the call
        EXPECT_EQ(env("script_type"), "user-pass-verify");
        // Deleted so that the next case cannot pass on an old record if its script does not run.
        std::filesystem::remove(dir.file("seen"));
    }
}

// No credentials file to be had: the script does not run and the peer fails.
TEST_F(VerifyUserPassTest, FullDescriptorTableFailsTheFileModeScript)
{
    script_security = SCRIPT_SEC_SCRIPTS;
    const std::string cmd = script(0);
    multi.opt.auth_user_pass_verify_script = cmd.c_str();
    multi.opt.auth_user_pass_verify_script_via_file = true;
    LogCapture log(3);
    struct tls_session *s = &session;
    const struct user_pass *u = &up;
    {
        fd_test::FullDescriptorTable full;
        ASSERT_TRUE(full.ok());
        EXPECT_FALSE(verify_user_pass_script(s, u));
    }
    EXPECT_TRUE(log.contains("Could not create temporary file '" + tmp_dir + "/corvane_up_")) << log.all();
    EXPECT_FALSE(std::filesystem::exists(dir.file("seen")));
    // The same call succeeds once descriptors are free again, so the failure was due to the full
    // table alone.
    EXPECT_TRUE(verify_user_pass_script(&session, &up));
}

TEST_F(VerifyUserPassTest, ScriptFailingToStartFailsTheVerification)
{
    script_security = SCRIPT_SEC_SCRIPTS;
    multi.opt.auth_user_pass_verify_script = "/nonexistent/verify";
    LogCapture log(3);
    EXPECT_FALSE(verify_user_pass_script(&session, &up));
    EXPECT_TRUE(log.contains("--auth-user-pass-verify")) << log.all();
}

// ---------------------------------------------------------------- the plug-in verifiers

struct PluginTest : VerifyUserPassTest {
    struct gc_arena gc = gc_new();
    struct plugin_list *pl = nullptr;
    std::string log_path = dir.file("plugin.log");
    ~PluginTest() override
    {
        // Runs before the base destructor, so the plug-in is closed while multi and its
        // environment still exist; pl is null if no plug-in was loaded.
        if (pl)
            plugin_list_close(pl);
        gc_free(&gc);
    }
    // Loads the test plug-in, telling it where to log and which result to give for each of its two
    // checks. The strings live in gc, and p ends with null to mark the end of the options.
    // multi.opt only borrows the list; pl owns it and is closed by the destructor.
    void load(int verify_result, int userpass_result)
    {
        struct plugin_option_list *list = plugin_option_list_new(&gc);
        const std::string args = log_path + " " + std::to_string(verify_result) + " " + std::to_string(userpass_result);
        char *p[3] = {string_alloc(CORVANE_TLS_TEST_PLUGIN, &gc), string_alloc(args.c_str(), &gc), nullptr};
        ASSERT_TRUE(plugin_option_list_add(list, p, &gc));
        pl = plugin_list_init(list);
        plugin_list_open(pl, list, nullptr, nullptr, PLUGIN_INIT_EARLY);
        multi.opt.plugins = pl;
    }
};

TEST_F(PluginTest, UserPassPluginSeesTheRawNameThenTheFilteredOne)
{
    load(0, 0);
    strcpy(up.username, "dave_x");  // as the key-method reader filtered it
    EXPECT_EQ(verify_user_pass_plugin(&session, &up, "dave_x y"), PLUGIN_RESULT_SUCCESS);
    const std::string seen = read_file(log_path);
    // No argument vector: the host passes the module path alone.
    EXPECT_EQ(seen.rfind(std::string("type=5 args=[") + CORVANE_TLS_TEST_PLUGIN +
                             "] username=[dave_x y] password=[s3cret pass] acf=[" + tmp_dir + "/corvane_acf_",
                         0),
              0u)
        << seen;
    EXPECT_EQ(env("username"), "dave_x");
    EXPECT_EQ(env("password"), "<unset>");
    EXPECT_EQ(current().auth_control_file, nullptr);  // a direct answer leaves no file
}

TEST_F(PluginTest, DeferredAnswerKeepsTheAuthControlFile)
{
    load(0, PLUGIN_RESULT_DEFERRED);
    EXPECT_EQ(verify_user_pass_plugin(&session, &up, "dave"), PLUGIN_RESULT_DEFERRED);
    ASSERT_NE(current().auth_control_file, nullptr);
    EXPECT_TRUE(std::filesystem::exists(current().auth_control_file));
    EXPECT_EQ(env("auth_control_file"), current().auth_control_file);
    // The plug-in answers later through the file.
    current().state = S_ACTIVE;
    current().authenticated = true;
    // A minute ahead, so the empty file means waiting and not a missed deadline.
    current().auth_deferred_expire = now + 60;
    EXPECT_EQ(tls_authentication_status(&multi, 0), AUTH_STATUS_DEFERRED);
    crypto_test::write_text(current().auth_control_file, "1");
    EXPECT_EQ(tls_authentication_status(&multi, 0), AUTH_STATUS_SUCCEEDED);
}

// A plug-in that may answer later has nowhere to answer without its file:
// it is not asked, and the peer fails.
TEST_F(PluginTest, NoAuthControlFileFailsWithoutAskingThePlugin)
{
    load(0, PLUGIN_RESULT_DEFERRED);
    struct tls_session *s = &session;
    const struct user_pass *u = &up;
    {
        fd_test::FullDescriptorTable full;
        ASSERT_TRUE(full.ok());
        // The plug-in is set to answer deferred, so an error here can only come from the host's
        // side.
        EXPECT_EQ(verify_user_pass_plugin(s, u, "dave"), PLUGIN_RESULT_ERROR);
    }
    EXPECT_EQ(current().auth_control_file, nullptr);
    EXPECT_EQ(env("auth_control_file"), "<unset>");
    EXPECT_EQ(env("password"), "<unset>");
    EXPECT_FALSE(std::filesystem::exists(log_path));  // never called
}

TEST_F(PluginTest, FailedAnswerRemovesTheFile)
{
    load(0, PLUGIN_RESULT_ERROR);
    EXPECT_EQ(verify_user_pass_plugin(&session, &up, "dave"), PLUGIN_RESULT_ERROR);
    EXPECT_EQ(current().auth_control_file, nullptr);
}

struct TlsVerifyPluginCase {
    int result;
    bool accepted;
    const char *log;
};

TEST_F(PluginTest, TlsVerifyPluginDecidesAtEveryDepth)
{
    ssl_lib_once();
    const std::string ca = pki("root.crt"), cert = pki("server-chain.crt"), key = pki("server.key"),
                      dh = pki("dh.pem"), ccert = pki("client.crt"), ckey = pki("client.key");
    const TlsVerifyPluginCase cases[] = {
        {PLUGIN_RESULT_SUCCESS, true, "VERIFY PLUGIN OK: depth=0, /C=US/O=Corvane_Test/CN=server.example.net"},
        {PLUGIN_RESULT_ERROR, false, "VERIFY PLUGIN ERROR: depth=2, /C=US/O=Corvane_Test/CN=Test_Root_CA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        // load overwrites pl, so the list of the previous case is closed first, and its log is
        // deleted so that the record read below belongs to this case.
        if (pl)
            plugin_list_close(pl);
        std::filesystem::remove(log_path);
        load(c.result, 0);
        Options so, co;
        so.o.tls_server = 1;
        so.o.ca_file = ca.c_str();
        so.o.cert_file = cert.c_str();
        so.o.priv_key_file = key.c_str();
        so.o.dh_file = dh.c_str();
        co.o.ca_file = ca.c_str();
        co.o.cert_file = ccert.c_str();
        co.o.priv_key_file = ckey.c_str();
        Peer s(init_ssl(&so.o), true);
        Peer cl(init_ssl(&co.o), false);
        // Given to the client alone: it is the client's check of the server's chain that the
        // plug-in decides.
        cl.opt.plugins = pl;
        LogCapture log(3);
        EXPECT_EQ(handshake(cl, s).client_ok, c.accepted);
        EXPECT_TRUE(log.contains(c.log)) << log.all();
        const std::string seen = read_file(log_path);
        // Verification starts at the root, so the first record is for depth 2. An accepting
        // plug-in goes on to depth 0, while a refusing one stops the handshake at depth 2, as the
        // expected log lines show.
        EXPECT_EQ(seen.rfind("type=4 args=[" + std::string(CORVANE_TLS_TEST_PLUGIN) +
                                 "] [2] [/C=US/O=Corvane_Test/CN=Test_Root_CA] username=[<unset>]",
                             0),
                  0u)
            << seen;
    }
}

}  // namespace
