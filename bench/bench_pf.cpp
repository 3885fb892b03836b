// What the packet filter costs one packet: the client-to-client gate (one
// common-name lookup per side with the stored hash) and the address gate over
// a list of subnet rules, with both clients' filters on.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <memory>
#include <string>

#include "core/buffer.h"
#include "core/error.h"
#include "crypto/ssl.h"
#include "engine/corvane.h"
#include "server/mroute.h"
#include "server/pf-inline.h"

namespace {

// Clients are built with just a common name, an enabled filter and a rule set that pf_init parses
// from generated text. The rules are arranged so that the tested packet gets past every extra
// entry: the peers' names follow the numbered ones, and the subnets do not contain the tested
// address. Construction stays outside the timed loops.
struct BenchClient {
    std::unique_ptr<struct context> c{new context()};
    struct tls_multi *tm = (struct tls_multi *)calloc(1, sizeof(struct tls_multi));
    explicit BenchClient(const char *cn, const std::string &rules)
    {
        tls_set_common_name(tm, cn);
        c->c2.tls_multi = tm;
        c->c2.pf.enabled = true;
        struct buffer_list *bl = buffer_list_new(0);
        size_t start = 0;
        // Each pass pushes one line without its newline. Text after the last newline would be
        // dropped, so the rules must end with one.
        for (size_t nl; (nl = rules.find('\n', start)) != std::string::npos; start = nl + 1)
            buffer_list_push(bl, rules.substr(start, nl - start).c_str());
        c->c2.pf.pfs = pf_init(bl, "bench", 0);
        buffer_list_free(bl);
    }
    ~BenchClient()
    {
        pf_destroy(c->c2.pf.pfs);
        tls_set_common_name(tm, nullptr);
        free(tm);
    }
};

std::string rules_with(int n_names, int n_subnets)
{
    std::string r = "[clients drop]\n";
    for (int i = 0; i < n_names; ++i)
        r += "+client" + std::to_string(i) + "\n";
    // The default for clients is drop, so both names are listed to let the pair through in either
    // direction.
    r += "+alice\n+bob\n[subnets accept]\n";
    for (int i = 0; i < n_subnets; ++i)
        r += "-172." + std::to_string(16 + i % 16) + "." + std::to_string(i / 16) + ".0/24\n";
    return r + "[end]\n";
}

} // namespace

static void BM_PfClientToClient(benchmark::State &state)
{
    error_reset();
    BenchClient a("alice", rules_with((int)state.range(0), 0)), b("bob", rules_with((int)state.range(0), 0));
    for (auto _ : state)
        benchmark::DoNotOptimize(pf_c2c_test(a.c.get(), b.c.get(), "tun_c2c"));
}
BENCHMARK(BM_PfClientToClient)->Arg(2)->Arg(1000);

static void BM_PfAddressLastRule(benchmark::State &state)
{
    error_reset();
    BenchClient a("alice", rules_with(0, (int)state.range(0)));
    struct mroute_addr dest;
    mroute_addr_init(&dest);
    // inet_addr returns network order, so ntohl converts it. The address lies outside all the
    // generated subnets, so no match can end the search early.
    mroute_extract_in_addr_t(&dest, ntohl(inet_addr("192.168.0.1")));
    for (auto _ : state)
        benchmark::DoNotOptimize(pf_addr_test(a.c.get(), &dest, "tun_dest_addr"));
}
BENCHMARK(BM_PfAddressLastRule)->Arg(1)->Arg(64);
