// Test doubles for the tun and route tests: a recorder of the commands the
// code would run, a fake routing table and resolver, and a log capture.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "core/error.h"
#include "core/misc.h"
#include "net/route.h"
#include "net/socket.h"

namespace tun_test {

struct SystemDouble {
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> messages; // error_message of each run
    int fail_at = -1;                  // index of the run that fails, -1 none
    int fail_from = -1;                // index of the first of the runs that all fail, -1 none
    bool gateway_known = false;
    in_addr_t gateway = 0;
    in_addr_t gateway_netmask = 0;
    struct route_gateway_info gateway_route = {}; // the rest of the default route (interface, flags, metric)
    std::map<std::string, std::vector<in_addr_t>> names; // host order
    int local_answer = LOCAL_ADDR_UNKNOWN;               // of test_local_addr
    std::vector<in_addr_t> local_asked;
    std::vector<in_addr_t> addresses_gone;               // of address_gone; every other one is the host's
    std::vector<struct route_gateway_info> more_defaults; // default routes after the first, of its metric
    std::map<in_addr_t, struct route_answer> answers;    // of route_get; none for every other address
    // Of route_get_dev, by address and interface; none for every other pair.
    std::map<std::pair<in_addr_t, std::string>, struct route_answer> dev_answers;
    std::vector<std::string> links_down;                 // of link_up; every other one is up
    std::vector<int> nexthops_gone;                      // of nexthop_exists; every other one exists
    std::vector<in_addr_t> routes_gone;                  // networks of route_gone; every other route is there
    // The answers of default_routes_held in turn (the last one again after
    // them), whatever the metric asked; none: no default route at all.
    std::vector<std::vector<struct route_gateway_info>> held_reads;
    bool held_unknown = false;                           // default_routes_held has no answer

    static inline SystemDouble *current = nullptr;

    // A default route through gw, on a /24 LAN.
    void default_gateway(const char *gw)
    {
        gateway_known = true;
        gateway = ntohl(inet_addr(gw));
        gateway_netmask = 0xFFFFFF00u;
    }

    static int get_default_routes(struct route_gateway_info *out, int max)
    {
        if (!current->gateway_known)
            return 0;
        if (max > 0) {
            out[0] = current->gateway_route;
            out[0].gateway = current->gateway;
            out[0].netmask = current->gateway_netmask;
        }
        for (size_t i = 0; i < current->more_defaults.size(); ++i)
            if ((int)i + 1 < max)
                out[i + 1] = current->more_defaults[i];
        return 1 + (int)current->more_defaults.size();
    }
    static bool route_gone(in_addr_t network, int, in_addr_t, const char *)
    {
        for (in_addr_t g : current->routes_gone)
            if (g == network)
                return true;
        return false;
    }
    static int default_routes_held(int, struct route_gateway_info *out, int max)
    {
        if (current->held_unknown)
            return -1;
        auto &reads = current->held_reads;
        if (reads.empty())
            return 0;
        const std::vector<struct route_gateway_info> held = reads.front();
        if (reads.size() > 1)
            reads.erase(reads.begin());
        for (size_t i = 0; i < held.size() && (int)i < max; ++i)
            out[i] = held[i];
        return (int)held.size();
    }
    static bool route_get(in_addr_t dst, struct route_answer *out)
    {
        auto it = current->answers.find(dst);
        if (it == current->answers.end())
            return false;
        *out = it->second;
        return true;
    }
    static bool route_get_dev(in_addr_t dst, const char *iface, struct route_answer *out)
    {
        auto it = current->dev_answers.find({dst, iface ? iface : ""});
        if (it == current->dev_answers.end())
            return false;
        *out = it->second;
        return true;
    }
    static bool link_up(const char *iface)
    {
        for (const auto &l : current->links_down)
            if (l == iface)
                return false;
        return true;
    }
    static bool nexthop_exists(int id)
    {
        for (int g : current->nexthops_gone)
            if (g == id)
                return false;
        return true;
    }
    static int test_local_addr(in_addr_t addr)
    {
        current->local_asked.push_back(addr);
        return current->local_answer;
    }
    static bool address_gone(in_addr_t addr)
    {
        for (in_addr_t a : current->addresses_gone)
            if (a == addr)
                return true;
        return false;
    }
    static bool execve_check(const struct argv *a, const struct env_set *, unsigned int, const char *error_message)
    {
        std::vector<std::string> w;
        for (size_t i = 0; i < a->argc; ++i)
            w.emplace_back(a->argv[i] ? a->argv[i] : "");
        const int i = (int)current->commands.size();
        const bool ok = i != current->fail_at && (current->fail_from < 0 || i < current->fail_from);
        current->commands.push_back(w);
        current->messages.emplace_back(error_message ? error_message : "");
        if (!ok && error_message)
            msg(LOGF_WARN, "%s: %s", error_message, "external program exited with error status: 2");
        return ok;
    }
    static in_addr_t getaddr_multi(unsigned int flags, const char *hostname, int, int *succeeded,
                                   volatile int *, struct resolve_list *reslist)
    {
        auto it = current->names.find(hostname);
        if (it != current->names.end() && (flags & GETADDR_RESOLVE)) {
            if (reslist) {
                reslist->len = 0;
                for (in_addr_t a : it->second)
                    if (reslist->len < 16)
                        reslist->data[reslist->len++] = a;
            }
            if (succeeded)
                *succeeded = 1;
            return it->second.front();
        }
        struct in_addr ia;
        if (inet_pton(AF_INET, hostname, &ia) == 1) {
            if (succeeded)
                *succeeded = 1;
            return ntohl(ia.s_addr);
        }
        if (succeeded)
            *succeeded = 0;
        msg(LOGF_WARN, "RESOLVE: Cannot resolve host address: %s: [fake]", hostname);
        return 0;
    }

    struct route_system_ops ops = {get_default_routes, execve_check, getaddr_multi,  test_local_addr,
                                   address_gone,       route_get,    link_up,        nexthop_exists,
                                   route_gone,         default_routes_held, route_get_dev};
    const struct route_system_ops *saved = nullptr;

    SystemDouble()
    {
        current = this;
        saved = route_system_set(&ops);
    }
    ~SystemDouble()
    {
        route_system_set(saved);
        current = nullptr;
    }
};

// Collects every logged line (without time stamps) while alive.
struct LogCapture {
    std::vector<std::string> lines;
    struct virtual_output vo;
    struct virtual_output *saved;

    static void print(void *arg, unsigned int, const char *str)
    {
        static_cast<LogCapture *>(arg)->lines.emplace_back(str);
    }
    explicit LogCapture(int verb = 4)
    {
        vo = {this, 0, print};
        saved = msg_get_virtual_output();
        msg_set_virtual_output(&vo);
        set_debug_level(verb, 0);
    }
    ~LogCapture()
    {
        msg_set_virtual_output(saved);
        set_debug_level(1, 0);
    }
    bool has(const std::string &line) const
    {
        for (const auto &l : lines)
            if (l == line)
                return true;
        return false;
    }
    int count_containing(const std::string &part) const
    {
        int n = 0;
        for (const auto &l : lines)
            if (l.find(part) != std::string::npos)
                ++n;
        return n;
    }
};

inline in_addr_t ip(const char *dotted)
{
    struct in_addr ia;
    inet_pton(AF_INET, dotted, &ia);
    return ntohl(ia.s_addr);
}

using Words = std::vector<std::string>;

} // namespace tun_test
