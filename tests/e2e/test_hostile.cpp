// Hostile traffic against two running daemons: a sender that is not the peer
// forges the peer's address with random datagrams, bad HMACs, replays and
// truncations, and sends from an address of its own; over TCP a stranger
// connects first with bad length prefixes. The tunnel keeps carrying a ping
// stream, the daemon's memory stays flat, and each rejection is logged.
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/netns.h"

using e2e::Daemon;
using e2e::NetnsPair;

namespace {

const char kInit[] = "Initialization Sequence Completed";
const char kTunA[] = "10.203.0.1";
const char kTunB[] = "10.203.0.2";
const char kStranger[] = "10.201.0.3";

struct Hostile {
    NetnsPair net;
    Daemon *a = nullptr;
    Daemon *b = nullptr;

    bool start(const char *proto, const std::vector<std::string> &extra_a)
    {
        if (!net.ok)
            return false;
        const std::string key = net.genkey();
        auto args = [&](bool is_a) {
            std::vector<std::string> v = {"--dev", "tun", "--verb", "3", "--secret", key, is_a ? "0" : "1",
                                          "--ifconfig", is_a ? kTunA : kTunB, is_a ? kTunB : kTunA, "--ping", "1"};
            if (!strcmp(proto, "udp"))
                v.insert(v.end(), {"--proto", "udp", "--remote", is_a ? net.addr_b : net.addr_a});
            else if (is_a)
                v.insert(v.end(), {"--proto", "tcp-server"});
            else
                v.insert(v.end(), {"--proto", "tcp-client", "--remote", net.addr_a});
            if (is_a)
                v.insert(v.end(), extra_a.begin(), extra_a.end());
            return v;
        };
        a = &net.start(net.a, args(true), "a.log");
        if (!strcmp(proto, "tcp"))
            stranger_tcp();
        b = &net.start(net.b, args(false), "b.log");
        return a->wait_for(kInit) && b->wait_for(kInit);
    }

    // Before the peer: a stranger's connections with a zero and an oversized length prefix.
    void stranger_tcp()
    {
        const std::string prefixes[] = {std::string("\0\0garbage", 9), std::string("\xff\xffgarbage", 9)};
        int listening = 1;
        for (const std::string &bytes : prefixes) {
            // Each bad prefix restarts the instance, which listens again.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (a->count("Listening for incoming TCP connection") < listening &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++listening;
            const std::string file = net.path("stranger.bin");
            std::ofstream(file, std::ios::binary) << bytes;
            net.run(net.b, "timeout 5 socat -t 2 -u OPEN:" + file + " TCP:" + net.addr_a +
                               ":1194,retry=20,interval=0.2 >/dev/null 2>&1");
        }
    }

    std::string logs() const
    {
        return "--- a ---\n" + a->log() + (b ? "--- b ---\n" + b->log() : std::string());
    }

    // Resident memory of the daemon in a, in kB.
    long rss_kb() const
    {
        std::istringstream s(e2e::read_file("/proc/" + std::to_string(a->pid()) + "/status"));
        std::string line;
        while (std::getline(s, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }

    // Runs the injector in b; the counts of what it sent.
    std::map<std::string, int> inject(int seed)
    {
        std::string out;
        const std::string script = std::string(CORVANE_TEST_SOURCE_DIR) + "/tests/e2e/hostile.py";
        const int rc = net.run(net.b, "python3 " + script + " " + net.veth_b + " " + net.addr_b + " " + net.addr_a +
                                          " 1194 " + kStranger + " " + std::to_string(seed),
                               &out);
        std::map<std::string, int> counts;
        EXPECT_EQ(rc, 0) << out;
        std::istringstream s(out);
        std::string name;
        int n;
        while (s >> name >> n)
            counts[name] = n;
        return counts;
    }

    // A ping stream through the tunnel; the number of replies.
    int pings(int count) const
    {
        std::string out;
        net.run(net.a, "ping -q -c " + std::to_string(count) + " -i 0.05 -W 2 " + kTunB, &out);
        const size_t at = out.find(" received");
        if (at == std::string::npos)
            return -1;
        size_t from = out.rfind(' ', at - 1);
        return std::stoi(out.substr(from + 1, at - from - 1));
    }
};

} // namespace

TEST(Hostile, ForgedDatagramsAreDroppedOneByOneWhileTheTunnelCarriesPings)
{
    E2E_REQUIRE();
    Hostile h;
    ASSERT_TRUE(h.start("udp", {})) << h.logs();
    ASSERT_EQ(e2e::sh("ip -n " + h.net.b + " addr add " + kStranger + "/24 dev " + h.net.veth_b), 0);
    ASSERT_EQ(h.pings(5), 5) << h.logs();

    std::map<std::string, int> sent;
    long rss_warm = 0;
    for (int round = 0; round < 3; ++round) {
        int replies = -1;
        std::thread stream([&] { replies = h.pings(60); });
        for (const auto &[k, v] : h.inject(round + 1))
            sent[k] += v;
        stream.join();
        EXPECT_EQ(replies, 60) << "round " << round << "\n" << h.logs();
        if (round == 0)
            rss_warm = h.rss_kb();
    }
    const long rss_end = h.rss_kb();
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine holds freed memory on purpose
    EXPECT_LE(rss_end - rss_warm, 256) << "resident memory grew from " << rss_warm << " kB to " << rss_end << " kB";
#else
    (void)rss_warm;
    (void)rss_end;
#endif

    // Every forged datagram has its own message; the window refused every replay.
    const std::string prefix = "Authenticate/Decrypt packet error: ";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last lines reach the log
    EXPECT_EQ(h.a->count(prefix + "missing authentication info"), sent["short"]) << h.logs();
    EXPECT_EQ(h.a->count(prefix + "packet HMAC authentication failed"), sent["bad_hmac"]) << h.logs();
    EXPECT_EQ(h.a->count(prefix + "bad packet ID (may be a replay)"), sent["replay"]) << h.logs();
    EXPECT_EQ(h.a->count("TCP/UDP: Incoming packet rejected from " + std::string(kStranger)), sent["stranger"])
        << h.logs();
    EXPECT_FALSE(h.a->logged("restarting")) << h.logs();
    EXPECT_FALSE(h.b->logged("Authenticate/Decrypt packet error")) << h.logs();
}

TEST(Hostile, RejectionsAreMutedByCategory)
{
    E2E_REQUIRE();
    Hostile h;
    ASSERT_TRUE(h.start("udp", {"--mute", "3"})) << h.logs();
    ASSERT_EQ(e2e::sh("ip -n " + h.net.b + " addr add " + kStranger + "/24 dev " + h.net.veth_b), 0);
    std::map<std::string, int> sent = h.inject(7);
    EXPECT_EQ(h.pings(10), 10) << h.logs();
    // Crypt errors share one category: after three in a row the rest are counted, not logged.
    EXPECT_TRUE(h.a->logged("NOTE: --mute triggered...")) << h.logs();
    EXPECT_LT(h.a->count("packet HMAC authentication failed"), sent["bad_hmac"]) << h.logs();
    EXPECT_TRUE(h.a->logged("message(s) suppressed by --mute")) << h.logs();
}

TEST(Hostile, BadLengthPrefixesOverTcpRestartTheListenerAndThePeerStillConnects)
{
    E2E_REQUIRE();
    Hostile h;
    ASSERT_TRUE(h.start("tcp", {})) << h.logs();
    EXPECT_TRUE(h.a->logged("WARNING: Bad encapsulated packet length from peer (0), which must be > 0")) << h.logs();
    EXPECT_TRUE(h.a->logged("WARNING: Bad encapsulated packet length from peer (65535), which must be > 0"))
        << h.logs();
    EXPECT_GE(h.a->count("Connection reset, restarting"), 2) << h.logs();
    EXPECT_EQ(h.pings(20), 20) << h.logs();
}
