// The server's address pool (one /30 subnet or one address per client) with
// its memory of which common name held each slot, and the persist file that
// saves that memory as "common-name,address" lines.
#pragma once

#include <netinet/in.h>

#include <ctime>

struct status_output;

inline constexpr int IFCONFIG_POOL_MAX = 65536;

inline constexpr int POOL_TYPE_NET30 = 0;
inline constexpr int POOL_TYPE_LINEAR = 1;

typedef int ifconfig_pool_handle;

struct ifconfig_pool_entry {
    int in_use;
    char *common_name;  // heap copy owned by the slot, or NULL
    time_t last_release;
    int fixed;
};

struct ifconfig_pool {
    in_addr_t base;  // host order
    int size;
    int type;
    int duplicate_cn;
    struct ifconfig_pool_entry *list;
};

struct ifconfig_pool_persist {
    struct status_output *file;
    int fixed;  // read-only file: its slots are reserved
};

// The range test the configuration runs before a pool is made (host order);
// logs at msglevel why a range is refused.
bool ifconfig_pool_verify_range(int msglevel, in_addr_t start, in_addr_t end);

struct ifconfig_pool *ifconfig_pool_init(int type, in_addr_t start, in_addr_t end, int duplicate_cn);
void ifconfig_pool_free(struct ifconfig_pool *pool);

ifconfig_pool_handle ifconfig_pool_acquire(struct ifconfig_pool *pool, in_addr_t *local, in_addr_t *remote,
                                           const char *common_name);
bool ifconfig_pool_release(struct ifconfig_pool *pool, ifconfig_pool_handle hand, bool hard);

ifconfig_pool_handle ifconfig_pool_ip_base_to_handle(const struct ifconfig_pool *pool, in_addr_t addr);
in_addr_t ifconfig_pool_handle_to_ip_base(const struct ifconfig_pool *pool, ifconfig_pool_handle hand);

void ifconfig_pool_set(struct ifconfig_pool *pool, const char *cn, in_addr_t addr, bool fixed);
void ifconfig_pool_list(const struct ifconfig_pool *pool, struct status_output *out);
void ifconfig_pool_msg(const struct ifconfig_pool *pool, int msglevel);

struct ifconfig_pool_persist *ifconfig_pool_persist_init(const char *filename, int refresh_freq);
void ifconfig_pool_persist_close(struct ifconfig_pool_persist *persist);
bool ifconfig_pool_write_trigger(struct ifconfig_pool_persist *persist);
void ifconfig_pool_read(struct ifconfig_pool_persist *persist, struct ifconfig_pool *pool);
void ifconfig_pool_write(struct ifconfig_pool_persist *persist, const struct ifconfig_pool *pool);
