// Push and pull of options: the server's reply parts and refusal text, the
// server's answer to a request by authentication state, the client's handling
// of reply parts, refusals and restarts, and the pruning of pushed routes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "../core/capture_log.h"
#include "config/options.h"
#include "core/otime.h"
#include "crypto/crypto_backend.h"
#include "crypto/ssl.h"
#include "engine/corvane.h"
#include "engine/push.h"
#include "manage/manage.h"

namespace {

// Every test builds its own PushContext, which holds a context with initialized options and a
// place for signals, and uses it as either server or client. Server tests queue options with push
// and collect the built parts through reply. Client tests feed control text to the handlers,
// through receive or a text_buffer, and then check options, timers, signals and captured log
// lines. The retry mode, stored credentials, challenge and management pointer are globals that
// outlive a context, so the tests that change them also put them back.
struct PushContext {
    struct context *c;
    struct signal_info sig {};
    std::vector<std::string> texts;  // keeps push-list texts alive

    PushContext()
    {
        // Refreshes the global clock that tests later pass as now when they arm timers.
        update_time();
        // The parentheses value-initialize the struct, so flags, timers and addresses a test does
        // not set start at zero.
        c = new context();
        init_options(&c->options, true);
        // Points at a member of this object, so a signal raised by a handler can be read from sig
        // after the call.
        c->sig = &sig;
    }
    ~PushContext()
    {
        // Has to come before the delete, because the options live inside the context.
        uninit_options(&c->options);
        delete c;
    }
    // A copy would delete the same context twice, and its context would still point at the first
    // object's sig.
    PushContext(const PushContext &) = delete;
    PushContext &operator=(const PushContext &) = delete;

    // The next attempt's profile choice is what a refusal changes.
    void with_connection_list()
    {
        // Allocated zeroed, so no_advance starts out false and a test can see a refusal set it.
        // The memory belongs to the options' arena.
        c->options.connection_list =
            (struct connection_list *)gc_malloc(sizeof(struct connection_list), true, &c->options.gc);
    }

    void push(const std::string &opt)
    {
        // The text is placed in the options' arena because opt may be a temporary, while the push
        // list is read later, when the reply is built.
        push_option(&c->options, string_alloc(opt.c_str(), &c->options.gc), LOGF_WARN);
    }

    // The reply parts the server would send, in order.
    bool reply(std::vector<std::string> *parts, bool fail_at_first = false)
    {
        // The callback is a lambda without captures so that it can convert to a plain function
        // pointer; its state therefore travels through the void pointer argument.
        struct sink {
            std::vector<std::string> *parts;
            bool fail;
        } s{parts, fail_at_first};
        return build_push_reply(
            c,
            [](void *arg, const char *part) {
                auto *k = static_cast<sink *>(arg);
                // The part is recorded before failure is reported, so a failed send still counts
                // as one attempt.
                k->parts->emplace_back(part);
                return !k->fail;
            },
            &s);
    }

    // One received control message as the dispatcher hands it over: the
    // text with its NUL.
    int receive(const std::string &text, unsigned *found, unsigned mask = 0)
    {
        struct buffer b;
        buf_set_read(&b, (const uint8_t *)text.c_str(), (int)text.size() + 1);
        // A mask of 0 selects the default. PERMIT_ROUTE is added because PERMIT_MASK_PULL alone
        // does not admit routes, which the mask test relies on.
        return process_incoming_push_msg(c, &b, c->options.pull, mask ? mask : PERMIT_MASK_PULL | PERMIT_ROUTE,
                                         found);
    }
};

// The buffer refers to the caller's text, which must outlive it; the length includes the NUL.
struct buffer text_buffer(const char *text)
{
    struct buffer b;
    buf_set_read(&b, (const uint8_t *)text, (int)strlen(text) + 1);
    return b;
}

std::string opt_of_len(int len, char fill = 'x')
{
    // "setenv" words make a plain option line of the wanted length.
    std::string s = "setenv A ";
    // The prefix takes 9 characters, so a length of 100 gets 91 fill characters. A len below 9
    // would turn negative and wrap to a huge count, so callers must stay at 9 or more.
    s.append((size_t)(len - (int)s.size()), fill);
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Server: reply parts

TEST(PushReply, EmptyListAndNoAddressIsTheBareReply)
{
    PushContext p;
    std::vector<std::string> parts;
    EXPECT_TRUE(p.reply(&parts));
    EXPECT_EQ(parts, std::vector<std::string>{"PUSH_REPLY"});
}

TEST(PushReply, OnePartWithAddressPairAndDisabledEntriesLeftOut)
{
    PushContext p;
    p.push("route 10.0.0.0 255.255.255.0");
    p.push("ping 10");
    p.push("topology net30");
    // This is the second entry, "ping 10". It stays in the list and is skipped when the reply is
    // built.
    p.c->options.push_list.head->next->enable = false;
    p.c->c2.push_ifconfig_defined = true;
    // inet_addr returns network byte order, while the address fields hold host byte order.
    p.c->c2.push_ifconfig_local = ntohl(inet_addr("10.8.0.6"));
    p.c->c2.push_ifconfig_remote_netmask = ntohl(inet_addr("10.8.0.5"));
    std::vector<std::string> parts;
    EXPECT_TRUE(p.reply(&parts));
    EXPECT_EQ(parts, std::vector<std::string>{
                         "PUSH_REPLY,route 10.0.0.0 255.255.255.0,topology net30,ifconfig 10.8.0.6 10.8.0.5"});
}

TEST(PushReply, AddressPairNeedsBothAddressesAndTheFlag)
{
    struct {
        int defined;
        const char *local;
        const char *remote;
        const char *want;
    } cases[] = {
        {1, "10.8.0.1", "255.255.255.0", "PUSH_REPLY,ping 10,ifconfig 10.8.0.1 255.255.255.0"},
        {0, "10.8.0.1", "255.255.255.0", "PUSH_REPLY,ping 10"},
        {1, "0.0.0.0", "255.255.255.0", "PUSH_REPLY,ping 10"},
        {1, "10.8.0.1", "0.0.0.0", "PUSH_REPLY,ping 10"},
    };
    for (const auto &t : cases) {
        PushContext p;
        p.push("ping 10");
        p.c->c2.push_ifconfig_defined = t.defined;
        p.c->c2.push_ifconfig_local = ntohl(inet_addr(t.local));
        p.c->c2.push_ifconfig_remote_netmask = ntohl(inet_addr(t.remote));
        std::vector<std::string> parts;
        EXPECT_TRUE(p.reply(&parts));
        EXPECT_EQ(parts, std::vector<std::string>{t.want}) << t.defined << " " << t.local << " " << t.remote;
    }
}

// "PUSH_REPLY" is 10 characters; an option goes into the current part only
// while the part's length plus the option's length stays below 960.
TEST(PushReply, SplitExactlyAtAndAroundTheLimit)
{
    // The comma before the new option is not counted in the comparison, so the {100, 848} part
    // really ends at 111 + 1 + 848 = 960 characters. In the 949 case the first part is already 960
    // long, so even a 10-character option has to start a new one.
    struct {
        int first;     // length of the first option
        int second;    // length of the second option
        size_t parts;  // parts sent
    } cases[] = {
        {100, 848, 1},  // 111 + 848 = 959: fits
        {100, 849, 2},  // 111 + 849 = 960: new part
        {100, 850, 2},
        {949, 10, 2},   // 10 + 949 = 959: the first fits alone
        {10, 10, 1},
    };
    for (const auto &t : cases) {
        PushContext p;
        const std::string a = opt_of_len(t.first, 'a'), b = opt_of_len(t.second, 'b');
        p.push(a);
        p.push(b);
        std::vector<std::string> parts;
        // Fatal on failure, as the checks below index into parts.
        ASSERT_TRUE(p.reply(&parts)) << t.first << "+" << t.second;
        ASSERT_EQ(parts.size(), t.parts) << t.first << "+" << t.second;
        if (t.parts == 1) {
            EXPECT_EQ(parts[0], "PUSH_REPLY," + a + "," + b);
        } else {
            // Value 2 tells the client that more parts follow and 1 marks the last part. A reply
            // that fits in one part carries no continuation option at all.
            EXPECT_EQ(parts[0], "PUSH_REPLY," + a + ",push-continuation 2");
            EXPECT_EQ(parts[1], "PUSH_REPLY," + b + ",push-continuation 1");
        }
        // The continuation suffix adds 20 characters after the limit was checked, so a
        // 960-character part grows to 980 and must still stay under the bundle size.
        for (const auto &part : parts)
            EXPECT_LT(part.size(), (size_t)PUSH_BUNDLE_SIZE);
    }
}

TEST(PushReply, ThreePartsEndWithContinuationTwoTwoOneAfterTheAddress)
{
    PushContext p;
    std::vector<std::string> opts;
    // Each option adds 301 characters with its comma. Two bring a part to 612, and 612 + 300 = 912
    // lets a third in; the part is then 913 long and 913 + 300 = 1213 shuts out a fourth. Nine
    // options thus fill three parts.
    for (int i = 0; i < 9; ++i) {
        // A different fill letter for each option makes a swapped or repeated one show up in the
        // comparison.
        opts.push_back(opt_of_len(300, (char)('a' + i)));
        p.push(opts.back());
    }
    p.c->c2.push_ifconfig_defined = true;
    p.c->c2.push_ifconfig_local = ntohl(inet_addr("10.8.0.10"));
    p.c->c2.push_ifconfig_remote_netmask = ntohl(inet_addr("10.8.0.9"));
    std::vector<std::string> parts;
    ASSERT_TRUE(p.reply(&parts));
    ASSERT_EQ(parts.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        std::string want = "PUSH_REPLY";
        for (int i = 3 * k; i < 3 * k + 3; ++i)
            want += "," + opts[i];
        // The address pair goes out once, in the last part, after the options and before the
        // continuation marker.
        want += k < 2 ? ",push-continuation 2" : ",ifconfig 10.8.0.10 10.8.0.9,push-continuation 1";
        EXPECT_EQ(parts[k], want) << k;
    }
}

TEST(PushReply, OptionThatCanNeverFitSendsNothing)
{
    // 950 is the smallest length that cannot fit, since 10 + 950 = 960 reaches the limit even in a
    // fresh part.
    for (int len : {950, 1000, 2000}) {
        PushContext p;
        CaptureLog log;
        p.push("ping 10");
        p.push(opt_of_len(len));
        std::vector<std::string> parts;
        EXPECT_FALSE(p.reply(&parts)) << len;
        // "ping 10" would fit and comes first, yet it must not go out either: a client should not
        // get half of a reply that cannot be completed.
        EXPECT_TRUE(parts.empty()) << len;
        EXPECT_TRUE(log.has("--push option is too long")) << len;
    }
    // A disabled one is never sent, so it does not matter.
    PushContext p;
    p.push(opt_of_len(2000));
    p.c->options.push_list.head->enable = false;
    std::vector<std::string> parts;
    EXPECT_TRUE(p.reply(&parts));
    EXPECT_EQ(parts, std::vector<std::string>{"PUSH_REPLY"});
}

TEST(PushReply, FailedSendStopsAtOnce)
{
    PushContext p;
    // No two 600-character options share a part, so a full reply would take three sends. Seeing
    // one shows that nothing is tried after a failure.
    for (int i = 0; i < 3; ++i)
        p.push(opt_of_len(600));
    std::vector<std::string> parts;
    EXPECT_FALSE(p.reply(&parts, true));
    EXPECT_EQ(parts.size(), 1u);
}

// ---------------------------------------------------------------------------
// Server: refusal text and the answer to a request

TEST(AuthFailedMessage, FormsAndTheCut)
{
    struct gc_arena gc = gc_new();
    EXPECT_STREQ(build_auth_failed_message(nullptr, &gc), "AUTH_FAILED");
    EXPECT_STREQ(build_auth_failed_message("bad password", &gc), "AUTH_FAILED,bad password");
    // "AUTH_FAILED," takes 12 of the 1023 characters allowed, which leaves 1011 for the reason.
    // This one fills the message exactly.
    const std::string fits(1023 - 12, 'r');
    EXPECT_EQ(std::string(build_auth_failed_message(fits.c_str(), &gc)), "AUTH_FAILED," + fits);
    // At 1012 characters the reason is one too long, so it loses its last character and the
    // message equals the one above.
    const std::string over(1023 - 11, 'r');
    EXPECT_EQ(std::string(build_auth_failed_message(over.c_str(), &gc)), "AUTH_FAILED," + fits);
    const std::string huge(2000, 'q');
    const std::string cut = build_auth_failed_message(huge.c_str(), &gc);
    EXPECT_EQ(cut.size(), 1023u);
    EXPECT_EQ(cut, "AUTH_FAILED," + huge.substr(0, 1011));
    gc_free(&gc);
}

TEST(PushRequest, AnswerDependsOnTheClientsAuthentication)
{
    // Deferral matters only once authentication has succeeded. A pending client is told to wait
    // even with deferred at 0, while partial and failed clients are refused whatever its value.
    // Only a refusal schedules an exit.
    struct {
        int context_auth;
        int deferred;
        int result;
        bool exit_scheduled;
    } cases[] = {
        {CTX_AUTH_SUCCEEDED, 0, PUSH_RESULT_REQUEST, false},
        {CTX_AUTH_SUCCEEDED, 1, PUSH_RESULT_DEFERRED, false},
        {CTX_AUTH_PENDING, 0, PUSH_RESULT_DEFERRED, false},
        {CTX_AUTH_PARTIAL, 0, PUSH_RESULT_AUTH_FAILURE, true},  // refused for good: told so
        {CTX_AUTH_PARTIAL, 1, PUSH_RESULT_AUTH_FAILURE, true},
        {CTX_AUTH_FAILED, 0, PUSH_RESULT_AUTH_FAILURE, true},
        {CTX_AUTH_FAILED, 1, PUSH_RESULT_AUTH_FAILURE, true},
    };
    for (const auto &t : cases) {
        PushContext p;
        p.c->options.scheduled_exit_interval = 5;
        p.c->c2.context_auth = t.context_auth;
        p.c->c2.push_reply_deferred = t.deferred;
        unsigned found = 0;
        EXPECT_EQ(p.receive("PUSH_REQUEST", &found), t.result) << t.context_auth << " " << t.deferred;
        EXPECT_EQ((bool)p.c->c2.scheduled_exit.defined, t.exit_scheduled);
        if (t.exit_scheduled) {
            EXPECT_EQ(p.c->c2.scheduled_exit.n, 5);
            EXPECT_EQ(p.c->c2.scheduled_exit_signal, SIGTERM);
        }
        // A request carries no options, so no permission class may be reported as found.
        EXPECT_EQ(found, 0u);
    }
}

TEST(PushRequest, TooLongOptionMakesTheRequestAnError)
{
    PushContext p;
    // 10 + 1000 is past the part limit of 960, so building the reply fails, and that failure must
    // reach the caller as an error and not as an answered request.
    p.push(opt_of_len(1000));
    unsigned found = 0;
    EXPECT_EQ(p.receive("PUSH_REQUEST", &found), PUSH_RESULT_ERROR);
}

TEST(PushRestart, SchedulesTheExit)
{
    PushContext p;
    p.c->options.scheduled_exit_interval = 7;
    send_restart(p.c);
    EXPECT_TRUE(p.c->c2.scheduled_exit.defined);
    // The delay comes from scheduled_exit_interval, the same option that sets it after a refusal.
    EXPECT_EQ(p.c->c2.scheduled_exit.n, 7);
    EXPECT_EQ(p.c->c2.scheduled_exit_signal, SIGTERM);
}

// ---------------------------------------------------------------------------
// Client: reply parts

TEST(PullReply, PartsAreAppliedInOrder)
{
    PushContext p;
    p.c->options.pull = true;
    unsigned found = 0;
    EXPECT_EQ(p.receive("PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2", &found),
              PUSH_RESULT_CONTINUATION);
    EXPECT_EQ(p.receive("PUSH_REPLY,route 10.2.0.0 255.255.0.0,push-continuation 2", &found),
              PUSH_RESULT_CONTINUATION);
    EXPECT_EQ(p.receive("PUSH_REPLY,route 10.3.0.0 255.255.0.0,ifconfig 10.8.0.6 10.8.0.5,push-continuation 1",
                        &found),
              PUSH_RESULT_REPLY);
    ASSERT_NE(p.c->options.routes, nullptr);
    // Must hold before the three entries are indexed.
    ASSERT_EQ(p.c->options.routes->n, 3);
    EXPECT_STREQ(p.c->options.routes->routes[0].network, "10.1.0.0");
    EXPECT_STREQ(p.c->options.routes->routes[1].network, "10.2.0.0");
    EXPECT_STREQ(p.c->options.routes->routes[2].network, "10.3.0.0");
    EXPECT_STREQ(p.c->options.ifconfig_local, "10.8.0.6");
    // The option keeps the value from the latest part, so 1 here means the reply is complete.
    EXPECT_EQ(p.c->options.push_continuation, 1);
    // found reports the permission classes of the options that were accepted, here from the route
    // and ifconfig lines.
    EXPECT_TRUE(found & PERMIT_ROUTE);
    EXPECT_TRUE(found & PERMIT_IFCONFIG);
    EXPECT_TRUE(found & PERMIT_PULLED);
    EXPECT_TRUE(md5_digest_defined(&p.c->c2.pulled_options_digest));
}

TEST(PullReply, MessageForms)
{
    // Only a comma or the end of the text may follow "PUSH_REPLY". A continuation of 0, 1 or none
    // completes the reply, 2 asks for more and 3 is an error. Without pull, even a well-formed
    // reply is refused.
    struct {
        int pull;
        const char *text;
        int result;
    } cases[] = {
        {1, "PUSH_REPLY", PUSH_RESULT_REPLY},
        {1, "PUSH_REPLY,ping 10", PUSH_RESULT_REPLY},
        {1, "PUSH_REPLY,ping 10,push-continuation 1", PUSH_RESULT_REPLY},
        {1, "PUSH_REPLY,ping 10,push-continuation 2", PUSH_RESULT_CONTINUATION},
        {1, "PUSH_REPLY,ping 10,push-continuation 3", PUSH_RESULT_ERROR},
        {1, "PUSH_REPLY,push-continuation 0", PUSH_RESULT_REPLY},
        {1, "PUSH_REPLYX,ping 10", PUSH_RESULT_ERROR},
        {1, "PUSH_REPLY ping 10", PUSH_RESULT_ERROR},
        {1, "PUSH_FOO", PUSH_RESULT_ERROR},
        {1, "PUSH_", PUSH_RESULT_ERROR},
        {0, "PUSH_REPLY,ping 10", PUSH_RESULT_ERROR},
        {0, "PUSH_REPLY", PUSH_RESULT_ERROR},
    };
    for (const auto &t : cases) {
        PushContext p;
        p.c->options.pull = t.pull;
        unsigned found = 0;
        EXPECT_EQ(p.receive(t.text, &found), t.result) << t.pull << " " << t.text;
        if (!t.pull) {
            // The text holds "ping 10", so a timeout still at 0 shows that the options were not
            // applied before the refusal.
            EXPECT_EQ(p.c->options.ping_send_timeout, 0) << t.text;
        }
    }
}

TEST(PullReply, ABadContinuationValueIsAnError)
{
    PushContext p;
    p.c->options.pull = true;
    unsigned found = 0;
    EXPECT_EQ(p.receive("PUSH_REPLY,ping 10,push-continuation 2", &found), PUSH_RESULT_CONTINUATION);
    EXPECT_EQ(p.receive("PUSH_REPLY,ping 11,push-continuation 7", &found), PUSH_RESULT_ERROR);
    // The options of the refused part were applied all the same; a good last part completes the reply.
    EXPECT_EQ(p.receive("PUSH_REPLY,ping 12,push-continuation 1", &found), PUSH_RESULT_REPLY);
    // Each part has its own ping value, so 12 can only come from the part received after the
    // error.
    EXPECT_EQ(p.c->options.ping_send_timeout, 12);
}

TEST(PullReply, OptionsOutsideTheMaskAreRefusedAndTheRestApplied)
{
    PushContext p;
    CaptureLog log;
    p.c->options.pull = true;
    unsigned found = 0;
    // The mask passed here leaves out PERMIT_ROUTE. Refused options are logged and skipped without
    // failing the message, so the result is still a complete reply.
    EXPECT_EQ(p.receive("PUSH_REPLY,user nobody,route 10.9.0.0 255.255.0.0,ping 15", &found,
                        PERMIT_MASK_PULL),
              PUSH_RESULT_REPLY);
    EXPECT_EQ(p.c->options.username, nullptr);
    // Both a list never created and an empty one mean that no route was taken.
    EXPECT_TRUE(p.c->options.routes == nullptr || p.c->options.routes->n == 0);
    EXPECT_EQ(p.c->options.ping_send_timeout, 15);
    EXPECT_TRUE(log.has("option 'user' cannot be used in this context"));
    EXPECT_TRUE(log.has("option 'route' cannot be used in this context"));
    // A refused option must not mark its class as found.
    EXPECT_FALSE(found & PERMIT_ROUTE);
    EXPECT_TRUE(found & PERMIT_TIMER);
}

TEST(PullReply, FirstPartRestoresThePrePullOptionsOnce)
{
    PushContext p;
    p.c->options.pull = true;
    // Saves the options while no route is set. The first part of a reply goes back to this state,
    // so options from an earlier pull do not pile up.
    pre_pull_save(&p.c->options);
    unsigned found = 0;
    EXPECT_EQ(p.receive("PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2", &found),
              PUSH_RESULT_CONTINUATION);
    // This flag keeps later parts from restoring again. Without it the second part would wipe out
    // the route from the first and the count below would be 1.
    EXPECT_TRUE(p.c->c2.did_pre_pull_restore);
    EXPECT_EQ(p.receive("PUSH_REPLY,route 10.2.0.0 255.255.0.0,push-continuation 1", &found), PUSH_RESULT_REPLY);
    // Both parts count: the second did not restore the empty pre-pull route list.
    ASSERT_NE(p.c->options.routes, nullptr);
    EXPECT_EQ(p.c->options.routes->n, 2);
}

// Each call uses a fresh context, so no digest state carries over between calls. The result is
// returned by value because the context is gone afterwards.
static struct md5_digest digest_of(const std::vector<std::string> &parts)
{
    PushContext p;
    p.c->options.pull = true;
    unsigned found = 0;
    for (const auto &part : parts)
        p.receive(part, &found);
    return p.c->c2.pulled_options_digest;
}

TEST(PullReply, DigestFollowsTheOptionsNotTheSplit)
{
    const struct md5_digest one =
        digest_of({"PUSH_REPLY,route 10.1.0.0 255.255.0.0,ping 10,ifconfig 10.8.0.6 10.8.0.5"});
    const struct md5_digest same = digest_of({"PUSH_REPLY,route 10.1.0.0 255.255.0.0,ping 10,ifconfig 10.8.0.6 10.8.0.5"});
    // The same three options in the same order, one to a part. An equal digest means that the
    // continuation markers are left out of it and that it runs on across parts.
    const struct md5_digest split = digest_of({"PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2",
                                               "PUSH_REPLY,ping 10,push-continuation 2",
                                               "PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,push-continuation 1"});
    const struct md5_digest other =
        digest_of({"PUSH_REPLY,route 10.1.0.0 255.255.0.0,ping 10,ifconfig 10.8.0.10 10.8.0.9"});
    // Holds the same options with the first two swapped, so the digest depends on order as well as
    // content.
    const struct md5_digest reordered =
        digest_of({"PUSH_REPLY,ping 10,route 10.1.0.0 255.255.0.0,ifconfig 10.8.0.6 10.8.0.5"});
    EXPECT_TRUE(md5_digest_defined(&one));
    EXPECT_TRUE(md5_digest_equal(&one, &same));
    EXPECT_TRUE(md5_digest_equal(&one, &split));
    EXPECT_FALSE(md5_digest_equal(&one, &other));
    EXPECT_FALSE(md5_digest_equal(&one, &reordered));
}

TEST(PullReply, IncomingMessageStopsRequestsOnContinuationAndWarnsOnErrors)
{
    PushContext p;
    CaptureLog log;
    p.c->options.pull = true;
    p.c->c2.do_up_ran = true;  // the tunnel-up step is the device layer's, not under test here
    // Armed by hand so that the test can see which messages clear it.
    event_timeout_init(&p.c->c2.push_request_interval, 5, now);

    struct buffer b = text_buffer("PUSH_REPLY,ping 10,push-continuation 9");
    incoming_push_message(p.c, &b);
    EXPECT_TRUE(log.has("PUSH: Received control message: 'PUSH_REPLY,ping 10,push-continuation 9'"));
    EXPECT_TRUE(log.has("WARNING: Received bad push/pull message: PUSH_REPLY,ping 10,push-continuation 9"));
    // A bad message leaves the timer running, so the client goes on asking for its options.
    EXPECT_TRUE(p.c->c2.push_request_interval.defined);

    b = text_buffer("PUSH_REPLY,ping 10,push-continuation 2");
    incoming_push_message(p.c, &b);
    // A valid first part is proof that the server is answering, so requests stop before the reply
    // is complete.
    EXPECT_FALSE(p.c->c2.push_request_interval.defined);

    // Armed again because the continuation part cleared it; otherwise the check on the last part
    // would pass without proving anything.
    event_timeout_init(&p.c->c2.push_request_interval, 5, now);
    b = text_buffer("PUSH_REPLY,ping 11,push-continuation 1");
    incoming_push_message(p.c, &b);
    EXPECT_FALSE(p.c->c2.push_request_interval.defined);
    // Only the message with value 9 was bad. The two valid parts must not add a warning.
    EXPECT_EQ(log.count("WARNING: Received bad push/pull message"), 1);
}

TEST(PullRequest, FirstAfterOneSecondThenEveryFive)
{
    PushContext p;
    // The handler is called directly, without waiting for the second to pass. It must rearm the
    // timer, at 5 seconds in place of 1.
    event_timeout_init(&p.c->c2.push_request_interval, 1, now);
    check_push_request_dowork(p.c);
    EXPECT_TRUE(p.c->c2.push_request_interval.defined);
    EXPECT_EQ(p.c->c2.push_request_interval.n, 5);
    EXPECT_TRUE(send_push_request(p.c));  // no TLS: nothing leaves, reported as sent
}

// ---------------------------------------------------------------------------
// Client: refusal and restart

class AuthFailedTest : public ::testing::Test {
protected:
    // The retry mode and the stored challenge are global, and TearDown also runs after a fatal
    // assertion, so a failed case cannot affect later tests.
    void TearDown() override
    {
        auth_retry_set(LOGF_WARN, "none");
        ssl_purge_auth_challenge();
    }
};

TEST_F(AuthFailedTest, RetryModeDecidesTheSignal)
{
    // "none" ends the process with SIGTERM and the other two modes restart with SIGUSR1. Only
    // "interact" drops the credentials, so that the user is asked again; "nointeract" retries with
    // the ones it has.
    struct {
        const char *mode;
        int signal;
        bool purged;
    } cases[] = {
        {"none", SIGTERM, false},
        {"interact", SIGUSR1, true},
        {"nointeract", SIGUSR1, false},
    };
    for (const auto &t : cases) {
        PushContext p;
        CaptureLog log;
        p.c->options.pull = true;
        p.with_connection_list();
        ASSERT_TRUE(auth_retry_set(LOGF_WARN, t.mode));
        // Filled in for each case so that a purge can be told apart from credentials that were
        // never there.
        auth_user_pass.defined = true;
        strcpy(auth_user_pass.username, "alice");
        strcpy(auth_user_pass.password, "secret");
        struct buffer b = text_buffer("AUTH_FAILED");
        receive_auth_failed(p.c, &b);
        EXPECT_TRUE(log.has("AUTH: Received AUTH_FAILED control message")) << t.mode;
        EXPECT_EQ(p.sig.signal_received, t.signal) << t.mode;
        EXPECT_STREQ(p.sig.signal_text, "auth-failure") << t.mode;
        EXPECT_EQ(!auth_user_pass.defined, t.purged) << t.mode;
        // Clearing the defined flag is not enough; the password text itself must be gone too.
        EXPECT_EQ(auth_user_pass.password[0] == '\0', t.purged) << t.mode;
        // The flag is set in all three modes, so the next attempt stays with the same connection
        // profile.
        EXPECT_TRUE(p.c->options.connection_list->no_advance) << t.mode;
        // Forced, because two of the modes leave the global credentials in place and they would
        // otherwise outlive the test.
        purge_user_pass(&auth_user_pass, true);
    }
}

TEST_F(AuthFailedTest, IgnoredWithoutPullButTheProfileStays)
{
    PushContext p;
    CaptureLog log;
    p.with_connection_list();
    struct buffer b = text_buffer("AUTH_FAILED,CRV1:R:abc:dXNlcg==:Enter PIN");
    receive_auth_failed(p.c, &b);
    EXPECT_TRUE(log.has("AUTH: Received AUTH_FAILED control message"));
    EXPECT_EQ(p.sig.signal_received, 0);
    // This is set before the pull check takes effect, unlike the signal and the challenge, which a
    // client without pull must not get.
    EXPECT_TRUE(p.c->options.connection_list->no_advance);
    EXPECT_EQ(auth_challenge, nullptr);
}

TEST_F(AuthFailedTest, ChallengeIsKeptForTheNextPrompt)
{
    // A challenge is kept without the "AUTH_FAILED," prefix, and only if something follows
    // "CRV1:". An ordinary reason or a missing one stores nothing.
    struct {
        const char *text;
        const char *challenge;
    } cases[] = {
        {"AUTH_FAILED,CRV1:R:abc:dXNlcg==:Enter PIN", "CRV1:R:abc:dXNlcg==:Enter PIN"},
        {"AUTH_FAILED,CRV1:", nullptr},
        {"AUTH_FAILED,bad password", nullptr},
        {"AUTH_FAILED", nullptr},
    };
    for (const auto &t : cases) {
        // Drops the challenge kept by the previous case, which would make the cases that expect
        // none fail.
        ssl_purge_auth_challenge();
        PushContext p;
        p.c->options.pull = true;
        ASSERT_TRUE(auth_retry_set(LOGF_WARN, "nointeract"));
        struct buffer b = text_buffer(t.text);
        receive_auth_failed(p.c, &b);
        if (t.challenge)
            EXPECT_STREQ(auth_challenge, t.challenge) << t.text;
        else
            EXPECT_EQ(auth_challenge, nullptr) << t.text;
    }
}

// With the management interface on, the refusal and its reason go to the
// management client instead of becoming a challenge.
TEST_F(AuthFailedTest, ManagementClientIsTold)
{
    // An empty reason after the comma is treated like no reason at all: the line then ends without
    // the bracketed part.
    struct {
        const char *text;
        const char *line;
    } cases[] = {
        {"AUTH_FAILED,bad password", ">PASSWORD:Verification Failed: 'Auth' ['bad password']"},
        {"AUTH_FAILED,CRV1:R:abc:dXNlcg==:Enter PIN",
         ">PASSWORD:Verification Failed: 'Auth' ['CRV1:R:abc:dXNlcg==:Enter PIN']"},
        {"AUTH_FAILED,", ">PASSWORD:Verification Failed: 'Auth'"},
        {"AUTH_FAILED", ">PASSWORD:Verification Failed: 'Auth'"},
    };
    auto *man = new struct management();
    for (const auto &t : cases) {
        PushContext p;
        CaptureLog log;
        p.c->options.pull = true;
        ASSERT_TRUE(auth_retry_set(LOGF_WARN, "nointeract"));
        // Set only around the call and cleared before the checks, so that neither the setup nor
        // the context's teardown runs with management on, and the global never points at a deleted
        // object.
        management = man;
        struct buffer b = text_buffer(t.text);
        receive_auth_failed(p.c, &b);
        management = nullptr;
        // Compares whole lines, so the form without a reason cannot be satisfied by a line that
        // carries one.
        EXPECT_TRUE(std::find(log.lines.begin(), log.lines.end(), t.line) != log.lines.end()) << t.text;
        EXPECT_EQ(log.count(">PASSWORD:"), 1) << t.text;
        EXPECT_EQ(auth_challenge, nullptr) << t.text;
        // Telling the management client does not replace the restart, which still follows from the
        // "nointeract" mode.
        EXPECT_EQ(p.sig.signal_received, SIGUSR1) << t.text;
    }
    delete man;
}

TEST(ServerPushedRestart, OnlyAPullingClientRestarts)
{
    for (int pull : {0, 1}) {
        PushContext p;
        CaptureLog log;
        p.c->options.pull = pull;
        struct buffer b = text_buffer("RESTART");
        server_pushed_restart(p.c, &b);
        // Without pull the message is ignored: no signal is raised and, as checked next, nothing
        // is logged.
        EXPECT_EQ(p.sig.signal_received, pull ? SIGUSR1 : 0);
        EXPECT_EQ(log.has("Connection reset command was pushed by server"), (bool)pull);
        if (pull) {
            EXPECT_STREQ(p.sig.signal_text, "server-pushed-connection-reset");
        }
    }
}

// ---------------------------------------------------------------------------
// Server: pushed routes against internal routes

TEST(PushRouteRemove, RoutesEqualToInternalRoutesAreWithheld)
{
    PushContext p;
    CaptureLog log;
    struct options *o = &p.c->options;
    p.push("route 10.0.0.0 255.255.255.0");        // equal to iroute 10.0.0.0/24
    p.push("route 10.0.0.0 255.255.255.0 10.8.0.1");  // with a gateway: never withheld
    p.push("route 10.0.0.0 255.255.0.0");          // other netmask
    p.push("route 192.168.5.7");                   // host route: matches a /32 iroute
    p.push("route 192.168.5.8");                   // host route without an iroute
    p.push("route gateway.example 255.255.255.0"); // not a dotted quad
    p.push("ping 10");
    option_iroute(o, "10.0.0.0", "255.255.255.0", LOGF_WARN);
    // A null netmask makes a single-host route, which is why it matches the pushed route without a
    // netmask.
    option_iroute(o, "192.168.5.7", nullptr, LOGF_WARN);
    remove_iroutes_from_push_route_list(o);

    // One value for each entry in push order, with 0 for a withheld route. Entries are only
    // switched off, not removed, so the list still has seven.
    std::vector<int> enabled;
    for (const struct push_entry *e = o->push_list.head; e; e = e->next)
        enabled.push_back(e->enable);
    EXPECT_EQ(enabled, (std::vector<int>{0, 1, 1, 0, 1, 1, 1}));
    EXPECT_TRUE(log.has("REMOVE PUSH ROUTE: 'route 10.0.0.0 255.255.255.0'"));
    EXPECT_TRUE(log.has("REMOVE PUSH ROUTE: 'route 192.168.5.7'"));
    EXPECT_EQ(log.count("REMOVE PUSH ROUTE"), 2);

    std::vector<std::string> parts;
    // Shows that the reply builder honours the cleared flags: both withheld routes are missing and
    // the others keep their order.
    ASSERT_TRUE(p.reply(&parts));
    EXPECT_EQ(parts, std::vector<std::string>{"PUSH_REPLY,route 10.0.0.0 255.255.255.0 10.8.0.1,route 10.0.0.0 "
                                              "255.255.0.0,route 192.168.5.8,route gateway.example "
                                              "255.255.255.0,ping 10"});
}

TEST(PushRouteRemove, EveryEntryIsDecidedAfresh)
{
    PushContext p;
    struct options *o = &p.c->options;
    p.push("route 10.0.0.0 255.255.255.0");
    p.push("route 10.1.0.0 255.255.255.0");
    for (struct push_entry *e = o->push_list.head; e; e = e->next)
        e->enable = false;  // as another client's routes left them
    option_iroute(o, "10.1.0.0", "255.255.255.0", LOGF_WARN);
    remove_iroutes_from_push_route_list(o);
    // The first route has no matching internal route and is switched back on, while the second
    // matches and stays off. The function therefore has to write the flag both ways.
    EXPECT_TRUE(o->push_list.head->enable);
    EXPECT_FALSE(o->push_list.head->next->enable);
}

TEST(PushRouteRemove, NothingChangesWithoutInternalRoutes)
{
    PushContext p;
    struct options *o = &p.c->options;
    p.push("route 10.0.0.0 255.255.255.0");
    o->push_list.head->enable = false;
    remove_iroutes_from_push_route_list(o);
    // With no internal routes the list is left untouched, so an entry switched off earlier stays
    // off. Fresh decisions are made only when there is at least one internal route to compare
    // with.
    EXPECT_FALSE(o->push_list.head->enable);
}
