// The multi-client server's test network: a server namespace and one
// namespace per client, each client joined to the server by its own veth
// pair, a PKI made once per run, and the daemons started inside them.
#pragma once

#include <sstream>
#include <thread>

#include "e2e/netns.h"

namespace server_e2e {

using e2e::Daemon;

const char kInit[] = "Initialization Sequence Completed";
const char kServerTun[] = "10.8.0.1";

// Certificates made once per run with the openssl command line: a CA, the
// server, and clients named alice, bob and carol. Removed when the run ends.
struct Pki {
    std::string dir;
    ~Pki()
    {
        if (!dir.empty())
            e2e::sh("rm -rf " + dir);
    }
};

// The first call makes the files and later calls return the same directory. The static object's
// destructor removes it when the process exits normally.
inline const std::string &pki_dir()
{
    static Pki pki;
    if (!pki.dir.empty())
        return pki.dir;
    char tmpl[] = "/tmp/corvane_srv_pki_XXXXXX";
    // Stored before the script runs, so that the destructor also removes a half-made PKI.
    pki.dir = mkdtemp(tmpl);
    // set -e ends the script at the first failing command, so its exit status covers every step.
    // Serial numbers count up from 10: server gets 10, alice 11, bob 12, carol 13. Only the
    // server's certificate carries serverAuth; the others carry clientAuth.
    const std::string script = R"SH(set -e
cd "$(dirname "$0")"
cat > ext.cnf <<'X'
[server]
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
[client]
basicConstraints=CA:FALSE
keyUsage=digitalSignature
extendedKeyUsage=clientAuth
X
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
ec ca
openssl req -x509 -new -key ca.key -subj "/O=Corvane Test/CN=Server Test CA" -days 3650 -out ca.crt
n=10
for who in server alice bob carol; do
  ec $who
  ext=client; [ $who = server ] && ext=server
  openssl req -new -key $who.key -subj "/O=Corvane Test/CN=$who" -out $who.csr
  openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -set_serial $n -days 3650 \
     -extfile ext.cnf -extensions $ext -out $who.crt
  n=$((n+1))
done
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem
)SH";
    {
        // The inner scope closes the stream, so the script is wholly on disk before sh reads it.
        std::ofstream f(pki.dir + "/make.sh");
        f << script;
    }
    std::string out;
    if (e2e::sh("sh " + pki.dir + "/make.sh", &out) != 0)
        ADD_FAILURE() << "PKI: " << out;
    return pki.dir;
}

// The server namespace and up to four client namespaces; client i reaches
// the server at 10.211.<i>.1 from 10.211.<i>.2.
class ServerNet {
  public:
    explicit ServerNet(int n_clients)
    {
        static int counter = 0;
        const int n = ++counter;
        // The pid is cut to five digits because Linux allows interface names of at most 15
        // characters: pid 123456, first network, client 2 gives vs23456_12.
        const std::string tag = std::to_string(getpid() % 100000) + "_" + std::to_string(n);
        server = "cvs" + tag + "s";
        char tmpl[] = "/tmp/corvane_srv_XXXXXX";
        dir = mkdtemp(tmpl);
        ok = e2e::sh("ip netns add " + server) == 0 && e2e::sh("ip -n " + server + " link set lo up") == 0;
        for (int i = 1; i <= n_clients && ok; ++i) {
            const std::string ns = "cvs" + tag + "c" + std::to_string(i);
            const std::string vs = "vs" + tag + std::to_string(i);
            const std::string vc = "vc" + tag + std::to_string(i);
            const std::string net = "10.211." + std::to_string(i);
            // Recorded before the namespace is made, so that the destructor also cleans up after a
            // failure half-way through the steps below.
            clients.push_back(ns);
            // Both veth ends start in the test's own namespace. They are moved first, since the
            // address and link commands look for them inside their target namespaces. The first
            // failure skips the remaining steps and ends the loop.
            ok = e2e::sh("ip netns add " + ns) == 0 && e2e::sh("ip link add " + vs + " type veth peer name " + vc) == 0
                 && e2e::sh("ip link set " + vs + " netns " + server) == 0
                 && e2e::sh("ip link set " + vc + " netns " + ns) == 0
                 && e2e::sh("ip -n " + server + " addr add " + net + ".1/24 dev " + vs) == 0
                 && e2e::sh("ip -n " + ns + " addr add " + net + ".2/24 dev " + vc) == 0
                 && e2e::sh("ip -n " + server + " link set " + vs + " up") == 0
                 && e2e::sh("ip -n " + ns + " link set " + vc + " up") == 0
                 && e2e::sh("ip -n " + ns + " link set lo up") == 0;
        }
    }

    ~ServerNet()
    {
        daemons.clear();  // stopped before their namespaces go
        std::vector<std::string> all = clients;
        all.push_back(server);
        for (const auto &ns : all) {
            // A process still running would keep the namespace alive after its name is deleted.
            // With xargs -r, kill is not run when no pids are listed.
            e2e::sh("ip netns pids " + ns + " | xargs -r kill -9");
            e2e::sh("ip netns del " + ns);
        }
        if (!::testing::Test::HasFailure())
            e2e::sh("rm -rf " + dir);
        else
            fprintf(stderr, "e2e: server logs kept in %s\n", dir.c_str());
    }
    ServerNet(const ServerNet &) = delete;
    ServerNet &operator=(const ServerNet &) = delete;

    std::string path(const std::string &name) const { return dir + "/" + name; }

    void write(const std::string &name, const std::string &text, mode_t mode = 0644) const
    {
        std::ofstream f(path(name), std::ios::trunc);
        f << text;
        f.close();
        // The stream creates the file under the umask, and an existing file keeps its old mode;
        // chmod gives exactly the mode asked for in both cases.
        chmod(path(name).c_str(), mode);
    }

    // cmd is placed between single quotes, so it must not contain one itself; double quotes are
    // fine, as in manage.
    int run(const std::string &ns, const std::string &cmd, std::string *out = nullptr) const
    {
        return e2e::sh("ip netns exec " + ns + " sh -c '" + cmd + "'", out);
    }

    // ping exits with 0 when at least one reply came, so a single lost packet does not fail the
    // check.
    bool ping(const std::string &ns, const std::string &addr, int count = 2) const
    {
        return run(ns, "ping -c " + std::to_string(count) + " -i 0.3 -W 2 " + addr + " >/dev/null") == 0;
    }

    // The IPv4 address of the namespace's tun device, or empty.
    std::string tun_addr(const std::string &ns) const
    {
        std::string out;
        run(ns, "ip -4 -o addr show dev tun0", &out);
        const size_t p = out.find("inet ");
        if (p == std::string::npos)
            return "";
        const size_t b = p + 5;
        return out.substr(b, out.find_first_not_of("0123456789.", b) - b);
    }

    // Returns as soon as the child is forked, so the caller has to wait for a log line before
    // using the tunnel. The reference stays valid when more daemons start, because the vector
    // holds pointers.
    Daemon &start(const std::string &ns, const std::vector<std::string> &args, const std::string &logname,
                  rlim_t nofile = 0)
    {
        daemons.push_back(std::make_unique<Daemon>(ns, args, path(logname), nofile));
        return *daemons.back();
    }

    // The server over proto ("udp" or "tcp") with extra options; nofile, when
    // not 0, is its descriptor limit.
    Daemon &start_server(const std::string &proto, const std::vector<std::string> &extra,
                         const std::string &logname = "server.log", rlim_t nofile = 0)
    {
        const std::string &pki = pki_dir();
        // Status version 2, written every second, is the format has_client_row reads.
        std::vector<std::string> v = {"--server", "10.8.0.0", "255.255.255.0", "--dev", "tun",
                                      "--proto", proto == "udp" ? "udp" : "tcp-server", "--port", "1194",
                                      "--ca", pki + "/ca.crt", "--cert", pki + "/server.crt",
                                      "--key", pki + "/server.key", "--dh", pki + "/dh.pem", "--verb", "4",
                                      "--status", path("status.txt"), "1", "--status-version", "2"};
        v.insert(v.end(), extra.begin(), extra.end());
        return start(server, v, logname, nofile);
    }

    // Client i (1-based) with the certificate of name.
    Daemon &start_client(int i, const std::string &proto, const std::string &name, const std::string &logname = "",
                         const std::vector<std::string> &extra = {})
    {
        const std::string &pki = pki_dir();
        std::vector<std::string> v = {"--client", "--dev", "tun", "--proto", proto == "udp" ? "udp" : "tcp-client",
                                      "--remote", "10.211." + std::to_string(i) + ".1", "--port", "1194",
                                      "--nobind", "--ca", pki + "/ca.crt", "--cert", pki + "/" + name + ".crt",
                                      "--key", pki + "/" + name + ".key", "--verb", "4"};
        v.insert(v.end(), extra.begin(), extra.end());
        return start(clients[(size_t)i - 1], v, logname.empty() ? name + ".log" : logname);
    }

    // One management command; the connection is closed only after the answer came.
    std::string manage(const std::string &cmd) const
    {
        std::string out;
        // The sleep keeps the input open for a second so the answer can arrive before quit is
        // sent. start_server does not itself ask for a listener on port 7505; its extra options
        // must. cmd serves as a printf format, so a percent sign in it has to be doubled.
        run(server, "(printf \"" + cmd + "\\n\"; sleep 1; printf \"quit\\n\") | socat -t 2 - TCP:127.0.0.1:7505", &out);
        return out;
    }

    std::string logs() const
    {
        std::string all;
        for (const auto &d : daemons)
            all += "\n----------------\n" + d->log();
        return all;
    }

    std::string server, dir;
    std::vector<std::string> clients;
    // True only when every namespace, link and address was set up; to be checked before starting
    // daemons.
    bool ok = false;
    std::vector<std::unique_ptr<Daemon>> daemons;
};

template <class F> bool eventually(F f, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // One last try, for a condition that became true during the final sleep; f therefore runs at
    // least once, even with a timeout of 0.
    return f();
}

// A version 2 status row "CLIENT_LIST,<cn>,<real ip>:<port>,<virtual>,...".
inline bool has_client_row(const std::string &status, const std::string &cn, const std::string &real_ip,
                    const std::string &vaddr)
{
    std::istringstream lines(status);
    const std::string head = "CLIENT_LIST," + cn + "," + real_ip + ":";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(head, 0) != 0)
            continue;
        const size_t port_end = line.find_first_not_of("0123456789", head.size());
        if (port_end > head.size() && line.compare(port_end, vaddr.size() + 2, "," + vaddr + ",") == 0)
            return true;
    }
    return false;
}

} // namespace server_e2e
