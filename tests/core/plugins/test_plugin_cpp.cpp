// Test plug-in written in C++: opened late (point 4), version 2 entries only.
// Open arguments: name=N, mask=HEX, result=T:R as in the C plug-in.
// It keeps its client contexts in a set and reports at close how many are
// still alive, so that a lost or doubled context shows.
#include "corvane-plugin.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace {

struct client {
    int serial;
};

struct context {
    std::string name = "?";
    std::map<int, int> results;
    std::set<client *> clients;
    int serial_counter = 0; // per open: the module may stay loaded between opens
};

void log_line(const std::string &line)
{
    const char *path = std::getenv("CORVANE_TEST_PLUGIN_LOG");
    if (!path)
        return;
    if (FILE *f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

} // namespace

corvane_plugin_handle_t corvane_plugin_open_v2(unsigned int *type_mask, const char *argv[], const char *[],
                                               struct corvane_plugin_string_list **)
{
    auto *ctx = new context;
    for (int i = 1; argv[i]; ++i) {
        const std::string a = argv[i];
        if (a.rfind("name=", 0) == 0) {
            ctx->name = a.substr(5);
        } else if (a.rfind("mask=", 0) == 0) {
            *type_mask = static_cast<unsigned int>(std::stoul(a.substr(5), nullptr, 16));
        } else if (a.rfind("result=", 0) == 0) {
            const auto colon = a.find(':');
            if (colon != std::string::npos)
                ctx->results[std::stoi(a.substr(7, colon - 7))] = std::stoi(a.substr(colon + 1));
        }
    }
    log_line("open2 " + ctx->name);
    return ctx;
}

int corvane_plugin_func_v2(corvane_plugin_handle_t handle, const int type, const char *[], const char *[],
                           void *per_client_context, struct corvane_plugin_string_list **)
{
    auto *ctx = static_cast<context *>(handle);
    auto *cli = static_cast<client *>(per_client_context);
    // A context the plug-in did not make, or one already destroyed, is a host fault.
    const bool known = !cli || ctx->clients.count(cli);
    log_line("func2 " + ctx->name + " type=" + std::to_string(type) +
             " client=" + std::to_string(cli && known ? cli->serial : 0) + (known ? "" : " UNKNOWN"));
    const auto it = ctx->results.find(type);
    return it == ctx->results.end() ? PLUGIN_RESULT_SUCCESS : it->second;
}

void corvane_plugin_close_v1(corvane_plugin_handle_t handle)
{
    auto *ctx = static_cast<context *>(handle);
    log_line("close " + ctx->name + " clients=" + std::to_string(ctx->clients.size()));
    for (client *c : ctx->clients)
        delete c;
    delete ctx;
}

void corvane_plugin_abort_v1(corvane_plugin_handle_t handle)
{
    log_line(std::string("abort ") + (handle ? static_cast<context *>(handle)->name : "-"));
}

void *corvane_plugin_client_constructor_v1(corvane_plugin_handle_t handle)
{
    auto *ctx = static_cast<context *>(handle);
    auto *c = new client{++ctx->serial_counter};
    ctx->clients.insert(c);
    log_line("ctor " + ctx->name + " client=" + std::to_string(c->serial));
    return c;
}

void corvane_plugin_client_destructor_v1(corvane_plugin_handle_t handle, void *per_client_context)
{
    auto *ctx = static_cast<context *>(handle);
    auto *c = static_cast<client *>(per_client_context);
    const bool known = ctx->clients.erase(c) == 1;
    log_line("dtor " + ctx->name + " client=" + std::to_string(known ? c->serial : 0) + (known ? "" : " UNKNOWN"));
    if (known)
        delete c;
}

int corvane_plugin_min_version_required_v1()
{
    return PLUGIN_INTERFACE_VERSION;
}

int corvane_plugin_select_initialization_point_v1()
{
    return PLUGIN_INIT_LATE;
}
