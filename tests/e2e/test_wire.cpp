// What the tunnel puts on the wire: captures on the veth between two
// namespaces (and on the tun devices), read back by tests/e2e/wire_check.py,
// which parses pcap files on its own. With --cipher none --auth none the
// payload of each datagram is readable: an optional fixed prefix (packet id),
// the fragment header, the compression byte, then the IP packet.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include "e2e/netns.h"

using e2e::Daemon;
using e2e::NetnsPair;

namespace {

const char kInit[] = "Initialization Sequence Completed";
const char kTunA[] = "10.203.0.1";
const char kTunB[] = "10.203.0.2";

std::string checker()
{
    return std::string("/usr/bin/python3 ") + CORVANE_TEST_SOURCE_DIR + "/tests/e2e/wire_check.py";
}

// A tcpdump child inside a namespace, writing a pcap file; stopped and reaped
// in the destructor at the latest.
class Capture {
  public:
    Capture(const NetnsPair &net, const std::string &ns, const std::string &dev, const std::string &filter,
            const std::string &name)
        : file_(net.path(name + ".pcap")), log_(net.path(name + ".tcpdump.log"))
    {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<std::string> argv = {"tcpdump", "-n", "-U", "--immediate-mode", "-s", "0", "-i", dev, "-w", file_};
            if (!filter.empty())
                argv.push_back(filter);
            e2e::exec_in_ns(ns, argv, log_);
        }
        // Ready once tcpdump says it listens.
        for (int i = 0; i < 100; ++i) {
            if (e2e::read_file(log_).find("listening on") != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Capture() { stop(); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Ends the capture (the file is complete afterwards).
    void stop()
    {
        if (pid_ <= 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        e2e::end_child(&pid_, SIGINT, 5000);
    }

    const std::string &file() const { return file_; }

  private:
    pid_t pid_ = -1;
    std::string file_, log_;
};

// One UDP datagram of the tunnel as the capture shows it.
struct Datagram {
    double time = 0;
    std::string src;
    std::vector<uint8_t> payload;
};

std::vector<Datagram> datagrams(const Capture &cap, int port = 1194)
{
    std::string out;
    std::vector<Datagram> v;
    if (e2e::sh(checker() + " udp " + cap.file() + " " + std::to_string(port), &out) != 0) {
        ADD_FAILURE() << out;
        return v;
    }
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        Datagram d;
        size_t len = 0;
        std::string hex;
        l >> d.time >> d.src >> len >> hex;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            d.payload.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        if (d.payload.size() == len)
            v.push_back(d);
    }
    return v;
}

// Offset of the inner IPv4 packet when it ends the payload uncompressed and
// whole: the byte 0x45 whose total-length field reaches exactly to the end.
// -1 when there is none.
int inner_ip(const std::vector<uint8_t> &p)
{
    for (size_t o = 0; o + 20 <= p.size(); ++o) {
        if (p[o] == 0x45 && ((p[o + 2] << 8) | p[o + 3]) == static_cast<int>(p.size() - o))
            return static_cast<int>(o);
    }
    return -1;
}

uint32_t be32(const std::vector<uint8_t> &p, size_t o)
{
    return (uint32_t(p[o]) << 24) | (uint32_t(p[o + 1]) << 16) | (uint32_t(p[o + 2]) << 8) | p[o + 3];
}

struct Wire {
    NetnsPair net;
    Daemon *a = nullptr;
    Daemon *b = nullptr;

    // Starts both ends; with wait_a false only b must come up (a refuses
    // everything b sends when their framing differs).
    bool start(const std::vector<std::string> &extra_a, const std::vector<std::string> &extra_b, bool wait_a = true)
    {
        if (!net.ok)
            return false;
        const std::string key = net.genkey();
        auto args = [&](bool is_a) {
            std::vector<std::string> v = {"--dev", "tun0", "--dev-type", "tun", "--verb", "3", "--secret", key,
                                          is_a ? "0" : "1", "--cipher", "none", "--auth", "none", "--proto", "udp",
                                          "--remote", is_a ? net.addr_b : net.addr_a, "--ifconfig",
                                          is_a ? kTunA : kTunB, is_a ? kTunB : kTunA};
            const auto &extra = is_a ? extra_a : extra_b;
            v.insert(v.end(), extra.begin(), extra.end());
            return v;
        };
        a = &net.start(net.a, args(true), "a.log");
        b = &net.start(net.b, args(false), "b.log");
        return b->wait_for(kInit) && (!wait_a || a->wait_for(kInit));
    }

    std::string logs() const { return "--- a ---\n" + a->log() + "--- b ---\n" + b->log(); }

    // Pings b's tunnel address from a; true without loss.
    bool ping(const std::string &opts, int count = 3) const
    {
        return net.run(net.a, "ping -q -c " + std::to_string(count) + " -i 0.2 -W 2 " + opts + " " + kTunB +
                                  " >/dev/null") == 0;
    }

    Capture capture_veth(const std::string &name) const
    {
        return Capture(net, net.a, net.veth_a, "udp port 1194", name);
    }
};

} // namespace

// With framing only, every payload carries 0xFA before the IP packet.
TEST(Compression, FramingOnlyPutsTheNoneByteFirst)
{
    E2E_REQUIRE();
    Wire w;
    ASSERT_TRUE(w.start({"--comp-lzo", "no"}, {"--comp-lzo", "no"})) << w.logs();
    std::vector<Datagram> d;
    {
        Capture cap = w.capture_veth("lzo_no");
        EXPECT_TRUE(w.ping("-s 1000 -p 00")) << w.logs();
        cap.stop();
        d = datagrams(cap);
    }
    int seen = 0;
    for (const Datagram &g : d) {
        const int o = inner_ip(g.payload);
        if (g.payload.size() < 1000)
            continue;  // keepalive or options traffic
        ASSERT_GE(o, 1) << "no inner IP packet in a " << g.payload.size() << "-byte payload";
        EXPECT_EQ(g.payload[o - 1], 0xFA);
        // Without a cipher only the packet id (counter and time) comes first.
        EXPECT_EQ(o - 1, 8) << "bytes before the compression byte";
        ++seen;
    }
    EXPECT_EQ(seen, 6);  // three requests and three replies
}

// Zero-filled pings compress: 0x66 and a short datagram; a small packet
// (below 100 bytes) still goes with 0xFA in the same place.
TEST(Compression, ZeroFilledPingIsCompressed)
{
    E2E_REQUIRE();
    Wire w;
    ASSERT_TRUE(w.start({"--comp-lzo", "yes"}, {"--comp-lzo", "yes"})) << w.logs();
    std::vector<Datagram> small, big;
    {
        Capture cap = w.capture_veth("lzo_small");
        EXPECT_TRUE(w.ping("-s 20", 1)) << w.logs();
        cap.stop();
        small = datagrams(cap);
    }
    {
        Capture cap = w.capture_veth("lzo_big");
        EXPECT_TRUE(w.ping("-s 1000 -p 00")) << w.logs();
        cap.stop();
        big = datagrams(cap);
    }
    int prefix = -1;
    for (const Datagram &g : small) {
        const int o = inner_ip(g.payload);
        if (o < 1 || g.payload.size() - o != 48)
            continue;
        EXPECT_EQ(g.payload[o - 1], 0xFA);
        prefix = o - 1;
    }
    ASSERT_GE(prefix, 0) << "small ping not seen uncompressed";
    int compressed = 0;
    for (const Datagram &g : big) {
        if (g.src != w.net.addr_a || g.payload.size() <= static_cast<size_t>(prefix))
            continue;
        if (g.payload[prefix] != 0x66)
            continue;
        ++compressed;
        // A 1028-byte IP packet of zeros shrinks to well under a fifth.
        EXPECT_LT(g.payload.size(), 200u);
        EXPECT_EQ(inner_ip(g.payload), -1);
    }
    EXPECT_EQ(compressed, 3);
    // Nothing of the big pings went uncompressed.
    for (const Datagram &g : big)
        EXPECT_LT(g.payload.size(), 1000u);
}

// A peer without compression sends bare IP packets: the compressing end
// refuses the first byte 0x45 (69).
TEST(Compression, PeerWithoutFramingIsRefused)
{
    E2E_REQUIRE();
    Wire w;
    ASSERT_TRUE(w.start({"--comp-lzo", "yes"}, {}, false)) << w.logs();
    EXPECT_NE(w.net.run(w.net.b, std::string("ping -c 1 -W 1 -s 20 ") + kTunA + " >/dev/null"), 0);
    EXPECT_TRUE(w.a->wait_for("Bad LZO decompression header byte: 69", 3000)) << w.logs();
}

// 1428-byte IP packets through --fragment 1000: two datagrams each, with the
// fragment header fields, and every ping answered.
TEST(Fragmentation, LargePingGoesInTwoFragmentsAndSmallOneWhole)
{
    E2E_REQUIRE();
    Wire w;
    ASSERT_TRUE(w.start({"--fragment", "1000"}, {"--fragment", "1000"})) << w.logs();
    std::vector<Datagram> big, small;
    {
        Capture cap = w.capture_veth("frag_big");
        EXPECT_TRUE(w.ping("-s 1400")) << w.logs();
        cap.stop();
        big = datagrams(cap);
    }
    {
        Capture cap = w.capture_veth("frag_small");
        EXPECT_TRUE(w.ping("-s 56", 1)) << w.logs();
        cap.stop();
        small = datagrams(cap);
    }
    // The small ping: header 0 right before the IP packet.
    int prefix = -1;
    for (const Datagram &g : small) {
        const int o = inner_ip(g.payload);
        if (o < 4 || g.payload.size() - o != 84)
            continue;
        EXPECT_EQ(be32(g.payload, o - 4), 0u);
        prefix = o - 4;
    }
    ASSERT_GE(prefix, 0) << "small ping not seen whole";

    // Fragments by source and sequence id.
    struct Frag {
        int type, id, size_field;
        size_t len;
    };
    std::map<std::pair<std::string, int>, std::vector<Frag>> packets;
    for (const Datagram &g : big) {
        ASSERT_LE(g.payload.size(), 1000u);
        if (g.payload.size() < static_cast<size_t>(prefix) + 4)
            continue;
        const uint32_t h = be32(g.payload, prefix);
        const int type = h & 3;
        if (type == 0)
            continue;  // keepalive or options traffic
        EXPECT_EQ(h >> 29, 0u);
        packets[{g.src, int((h >> 2) & 0xFF)}].push_back(
            Frag{type, int((h >> 10) & 0x1F), int((h >> 15) & 0x3FFF), g.payload.size() - prefix - 4});
    }
    ASSERT_EQ(packets.size(), 6u) << "three requests and three replies";
    for (const auto &[key, frags] : packets) {
        ASSERT_EQ(frags.size(), 2u) << key.first << " seq " << key.second;
        EXPECT_EQ(frags[0].type, 1);  // part
        EXPECT_EQ(frags[0].id, 0);
        EXPECT_EQ(frags[0].size_field, 0);
        EXPECT_EQ(frags[1].type, 2);  // last
        EXPECT_EQ(frags[1].id, 1);
        EXPECT_EQ(frags[1].size_field * 4u, frags[0].len);
        EXPECT_LE(frags[1].len, frags[0].len);
        EXPECT_EQ(frags[0].len + frags[1].len, 1428u);
        EXPECT_EQ(frags[0].len % 4, 0u);
    }
    // Each side numbers its fragmented packets one after the other.
    for (const std::string &src : {w.net.addr_a, w.net.addr_b}) {
        std::vector<int> seqs;
        for (const auto &[key, frags] : packets)
            if (key.first == src)
                seqs.push_back(key.second);
        ASSERT_EQ(seqs.size(), 3u);
        std::sort(seqs.begin(), seqs.end());
        if (seqs[2] - seqs[0] != 2) {  // wrapped past 255
            EXPECT_TRUE(seqs[0] == 0 || seqs[1] - seqs[0] == 1) << seqs[0] << " " << seqs[1] << " " << seqs[2];
        }
    }
}

// The SYN arriving at b's device and the SYN-ACK arriving at a's carry the
// clamped MSS and still verify.
TEST(MssFix, SynAndSynAckAreClampedWithValidChecksums)
{
    E2E_REQUIRE();
    Wire w;
    ASSERT_TRUE(w.start({"--mssfix", "1300"}, {"--mssfix", "1300"})) << w.logs();
    std::string syn_b, syn_a;
    {
        Capture cap_b(w.net, w.net.b, "tun0", "tcp", "mss_b");
        Capture cap_a(w.net, w.net.a, "tun0", "tcp", "mss_a");
        std::thread listener(
            [&] { w.net.run(w.net.b, std::string("timeout 5 socat -u TCP-LISTEN:5002,bind=") + kTunB + " /dev/null"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(w.net.run(w.net.a, std::string("echo hi | timeout 5 socat -u - TCP:") + kTunB +
                                         ":5002,retry=20,interval=0.1"),
                  0);
        listener.join();
        cap_b.stop();
        cap_a.stop();
        e2e::sh(checker() + " syn " + cap_b.file(), &syn_b);
        e2e::sh(checker() + " syn " + cap_a.file(), &syn_a);
    }
    // The kernels announce 1460 for a 1500-byte device; the tunnel lowers
    // it to what fits in 1300 bytes of link payload less IPv4 and TCP.
    auto mss_of = [](const std::string &text, const std::string &kind) {
        std::istringstream in(text);
        std::string line;
        int mss = -1;
        while (std::getline(in, line)) {
            if (line.rfind(kind + " ", 0) == 0) {
                EXPECT_NE(line.find("csum=ok"), std::string::npos) << line;
                mss = std::stoi(line.substr(line.find("mss=") + 4));
            }
        }
        return mss;
    };
    const int syn = mss_of(syn_b, "SYN");
    const int synack = mss_of(syn_a, "SYNACK");
    // 1300 less the 8-byte packet id, 20 of IPv4 and 20 of TCP.
    EXPECT_EQ(syn, 1252) << syn_b;
    EXPECT_EQ(synack, syn) << syn_a;
    fprintf(stderr, "clamped MSS %d\n", syn);
}

// A UDP stream at three times the configured rate: what leaves a on the
// veth, counted as the shaper counts it (link payload plus 28 bytes of IPv4
// and UDP header), runs at the configured rate once the first second is over.
TEST(Shaper, OutputRateMatchesTheSetting)
{
    E2E_REQUIRE();
    Wire w;
    const double rate = 100000;
    ASSERT_TRUE(w.start({"--shaper", "100000"}, {})) << w.logs();
    EXPECT_TRUE(w.a->logged("Output Traffic Shaping initialized at 100000 bytes per second")) << w.logs();
    std::vector<Datagram> d;
    {
        Capture cap = w.capture_veth("shaper");
        std::string out;
        // 936 bytes of UDP data make 1000-byte datagrams on the link (inner
        // IPv4 and UDP 28, packet id 8, outer IPv4 and UDP 28): 10 ms each,
        // a whole number of the event loop's millisecond waits.
        EXPECT_EQ(w.net.run(w.net.a, checker() + " send " + kTunB + " 9 300000 5 936", &out), 0) << out;
        cap.stop();
        d = datagrams(cap);
    }
    std::vector<const Datagram *> mine;
    for (const Datagram &g : d)
        if (g.src == w.net.addr_a)
            mine.push_back(&g);
    ASSERT_GT(mine.size(), 100u);
    const double t0 = mine.front()->time + 1.0;  // warm-up
    double first = -1, last = 0, bytes = 0;
    for (size_t i = 0; i < mine.size(); ++i) {
        const Datagram &g = *mine[i];
        if (g.time < t0)
            continue;
        if (first < 0)
            first = g.time;
        else
            bytes += static_cast<double>(mine[i - 1]->payload.size() + 28);  // the gap before g is that write's
        last = g.time;
    }
    ASSERT_GT(last - first, 3.0);
    const double measured = bytes / (last - first);
    fprintf(stderr, "shaper: %.0f bytes per second over %.2f s\n", measured, last - first);
    EXPECT_NEAR(measured, rate, rate * 0.05);
}
