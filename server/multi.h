// The multi-client server core: the server state (struct multi_context) and
// one client (struct multi_instance), the virtual-address routes between
// clients and internal routes with the learn-address hooks, the client-connect
// and client-disconnect sequence, the per-packet paths both server loops use,
// the status output, the top instance, signals and the management callbacks.
//
// How a server loop drives this unit (the UDP and TCP loops do exactly this):
//   multi_init(&m, top, tcp_mode, 1); multi_top_init(&m, top, true);  (multi_init keeps
//   m.top, so the other order works too)
//   init_management_callback_multi(&m);
//   loop: multi_get_timeout(&m, &tv) -> wait; on timeout
//         multi_process_timeout(&m, POST_ALWAYS_PRESELECT | POST_CLOSE_ON_SIGNAL);
//         a link packet in m.top.c2.buf/from -> multi_process_incoming_link;
//         a tun packet in m.top.c2.buf        -> multi_process_incoming_tun;
//         writes: multi_process_outgoing_link_pre / _dowork, multi_process_outgoing_tun;
//         after each wait: multi_process_per_second_timers(&m);
//         a signal in m.top.sig: if (multi_process_signal(&m)) leave.
//   uninit_management_callback_multi(&m); multi_ifconfig_pool_persist(&m, true)  (forced,
//   while every client still holds its address); multi_uninit(&m); multi_top_free(&m);
#pragma once

#include "core/buffer.h"
#include "core/list.h"
#include "core/mbuf.h"
#include "core/otime.h"
#include "core/schedule.h"
#include "engine/corvane.h"
#include "server/mroute.h"
#include "server/pool.h"

struct multi_tcp;
struct multi_reap;
struct plugin_return;

// Post flags of multi_process_post and the functions that end in it.
inline constexpr unsigned int POST_ALWAYS_PRESELECT = 0x1;
inline constexpr unsigned int POST_PRESELECT_IF_IDLE = 0x2;
inline constexpr unsigned int POST_CLOSE_ON_SIGNAL = 0x4;
inline constexpr unsigned int POST_RECORD_TOUCHED = 0x8;

// Broadcast-queue buffer flag: a copy queued for exactly one client.
inline constexpr unsigned int MBUF_FLAG_UNICAST = 0x1;

// multi_route flags.
inline constexpr unsigned int ROUTE_IS_CACHE = 0x1;
inline constexpr unsigned int ROUTE_IS_AGEABLE = 0x2;


// The route reaper's cursor.
struct multi_reap {
    int bucket_base;
    int buckets_per_pass;
    time_t last_call;
};

// One client. The schedule node is the first member: a schedule entry and its
// instance are the same address.
struct multi_instance {
    struct schedule_entry se;
    struct gc_arena gc;
    int halt;
    int refcount;
    int route_count;
    time_t created;
    struct timeval wakeup;
    struct mroute_addr real;
    ifconfig_pool_handle vaddr_handle;
    const char *msg_prefix;

    // TCP loop bookkeeping
    unsigned int tcp_rwflags;
    struct mbuf_set *tcp_link_out_deferred;
    int socket_set_called;

    in_addr_t reporting_addr;  // virtual address shown in status versions 2 and 3

    int did_open_context;
    int did_real_hash;
    int did_iter;
    int did_cid_hash;

    struct buffer_list *cc_config;  // management client-auth lines, owned
    int connection_established_flag;
    int did_iroutes;
    int n_clients_delta;

    struct context context;
};

// The server's whole state for one run of a server loop.
struct multi_context {
    int thread_mode;
    struct hash *hash;      // real address -> instance
    struct hash *vhash;     // virtual address -> multi_route
    struct hash *iter;      // every live instance, one bucket
    struct schedule *schedule;
    struct mbuf_set *mbuf;
    struct multi_tcp *mtcp;  // NULL in UDP mode
    struct ifconfig_pool *ifconfig_pool;
    struct frequency_limit *new_connection_limiter;
    struct mroute_helper *route_helper;
    struct multi_reap *reaper;
    struct mroute_addr local;  // the tun device's own address: never routed to a client
    int enable_c2c;
    int max_clients;
    int tcp_queue_limit;
    int status_file_version;
    int n_clients;
    struct hash *cid_hash;  // client id -> instance
    unsigned long cid_counter;
    struct multi_instance *pending;
    struct multi_instance *earliest_wakeup;
    struct multi_instance **mpp_touched;
    time_t per_second_trigger;
    struct context top;
};

// One learned virtual-address route; holds a reference on its client.
struct multi_route {
    struct mroute_addr addr;
    struct multi_instance *instance;
    unsigned int flags;
    unsigned int cache_generation;
    time_t last_reference;
};

// ---------------------------------------------------------------- server state and instances

void multi_init(struct multi_context *m, struct context *t, int tcp_mode, int thread_mode);
void multi_uninit(struct multi_context *m);
// real: the peer's address for UDP, NULL for TCP (the TCP loop fills it).
struct multi_instance *multi_create_instance(struct multi_context *m, const struct mroute_addr *real);
// shutdown: the whole server goes down; the tables are left alone.
void multi_close_instance(struct multi_context *m, struct multi_instance *mi, int shutdown);
void multi_instance_inc_refcount(struct multi_instance *mi);
void multi_instance_dec_refcount(struct multi_instance *mi);

// Log prefix naming an instance.
void generate_prefix(struct multi_instance *mi);
void ungenerate_prefix(struct multi_instance *mi);
void set_prefix(struct multi_instance *mi);
void clear_prefix();
const char *mi_prefix(const struct multi_instance *mi);
// "cn/addr:port", or "addr:port" before the name is known.
const char *multi_instance_string(const struct multi_instance *mi, int null, struct gc_arena *gc);
// Takes ownership of cc_config (NULL clears).
void set_cc_config(struct multi_instance *mi, struct buffer_list *cc_config);

// Route reaper.
struct multi_reap *multi_reap_new(int buckets_per_pass);
void multi_reap_free(struct multi_reap *mr);
int reap_buckets_per_pass(int n_buckets);
void multi_reap_range(const struct multi_context *m, int start_bucket, int end_bucket);
void multi_reap_all(const struct multi_context *m);
void multi_reap_process(const struct multi_context *m);
void multi_reap_process_dowork(const struct multi_context *m);

uint32_t cid_hash_function(const void *key, uint32_t iv);
bool cid_compare_function(const void *key1, const void *key2);

// ---------------------------------------------------------------- routes and learn-address

int multi_route_defined(const struct multi_context *m, const struct multi_route *r);
void multi_route_del(struct multi_route *route);
void route_quota_inc(struct multi_instance *mi);
void route_quota_dec(struct multi_instance *mi);
void route_quota_exceeded(const struct multi_context *m, const struct multi_instance *mi);
int route_quota_test(const struct multi_context *m, const struct multi_instance *mi);
// The instance that owns addr afterwards, NULL for none.
struct multi_instance *multi_learn_addr(struct multi_context *m, struct multi_instance *mi,
                                        const struct mroute_addr *addr, unsigned int flags);
struct multi_instance *multi_get_instance_by_virtual_addr(struct multi_context *m, const struct mroute_addr *addr,
                                                          int cidr_routing);
// netbits < 0: a host.
struct multi_instance *multi_learn_in_addr_t(struct multi_context *m, struct multi_instance *mi, in_addr_t a,
                                             int netbits, int primary);
void multi_add_iroutes(struct multi_context *m, struct multi_instance *mi);
void multi_del_iroutes(struct multi_context *m, struct multi_instance *mi);
// False when a plug-in or the script refuses. mi may be NULL ("delete" from the reaper).
int learn_address_script(const struct multi_context *m, const struct multi_instance *mi, const char *op,
                         const struct mroute_addr *addr);

// ---------------------------------------------------------------- client connect and disconnect

void multi_connection_established(struct multi_context *m, struct multi_instance *mi);
void multi_select_virtual_addr(struct multi_context *m, struct multi_instance *mi);
int ifconfig_push_constraint_satisfied(const struct context *c);
void multi_set_virtual_addr_env(struct multi_context *m, struct multi_instance *mi);
void multi_client_connect_setenv(struct multi_context *m, struct multi_instance *mi);
// False when the return file exists but cannot be read: the client is refused.
bool multi_client_connect_post(struct multi_context *m, struct multi_instance *mi, const char *dc_file,
                               unsigned int option_permissions_mask, unsigned int *option_types_found);
// Both false when a text names a file that is no regular file: the client
// is refused (it is not read; the server would wait on it).
bool multi_client_connect_post_plugin(struct multi_context *m, struct multi_instance *mi,
                                      const struct plugin_return *pr, unsigned int option_permissions_mask,
                                      unsigned int *option_types_found);
bool multi_client_connect_mda(struct multi_context *m, struct multi_instance *mi,
                              const struct buffer_list *config, unsigned int option_permissions_mask,
                              unsigned int *option_types_found);
void multi_delete_dup(struct multi_context *m, struct multi_instance *new_mi);
void setenv_stats(struct context *c);
void multi_client_disconnect_setenv(struct multi_context *m, struct multi_instance *mi);
void multi_client_disconnect_script(struct multi_context *m, struct multi_instance *mi);

// ---------------------------------------------------------------- packet paths

// False only when the instance was closed.
int multi_process_post(struct multi_context *m, struct multi_instance *mi, unsigned int flags);
void multi_schedule_context_wakeup(struct multi_context *m, struct multi_instance *mi);
unsigned int compute_wakeup_sigma(const struct timeval *delta);
// The loop's wait (at most 10 s); sets m->earliest_wakeup.
void multi_get_timeout(struct multi_context *m, struct timeval *dest);
int multi_process_timeout(struct multi_context *m, unsigned int mpp_flags);
// instance: NULL for UDP (looked up or created from m->top.c2.from), the client for TCP.
int multi_process_incoming_link(struct multi_context *m, struct multi_instance *instance, unsigned int mpp_flags);
int multi_process_incoming_tun(struct multi_context *m, unsigned int mpp_flags);
void multi_unicast(struct multi_context *m, const struct buffer *buf, struct multi_instance *mi);
void multi_bcast(struct multi_context *m, const struct buffer *buf, const struct multi_instance *sender_instance,
                 const struct mroute_addr *sender_addr);
void multi_add_mbuf(struct multi_context *m, struct multi_instance *mi, struct mbuf_buffer *mb);
int multi_output_queue_ready(const struct multi_context *m, const struct multi_instance *mi);
// The instance of the next queued packet, encrypted into its c2.to_link; NULL when empty.
struct multi_instance *multi_get_queue(struct mbuf_set *ms);
struct multi_instance *multi_process_outgoing_link_pre(struct multi_context *m);
int multi_process_outgoing_link_dowork(struct multi_context *m, struct multi_instance *mi, unsigned int mpp_flags);
int multi_process_outgoing_tun(struct multi_context *m, unsigned int mpp_flags);
void multi_set_pending(struct multi_context *m, struct multi_instance *mi);
void multi_process_drop_outgoing_tun(struct multi_context *m, unsigned int mpp_flags);
void gremlin_flood_clients(struct multi_context *m);

// ---------------------------------------------------------------- status

// Versions 1 (comma list), 2 (tagged, comma) and 3 (tagged, tab).
void multi_print_status(struct multi_context *m, struct status_output *so, int version);

// ---------------------------------------------------------------- top instance, signals, management

// Program entry in server mode: the UDP or the TCP loop.
void tunnel_server(struct context *top);
void multi_top_init(struct multi_context *m, const struct context *top, int alloc_buffers);
void multi_top_free(struct multi_context *m);
void multi_process_per_second_timers_dowork(struct multi_context *m);
void multi_ifconfig_pool_persist(struct multi_context *m, int force);
// True when the pending signal ends the loop (SIGUSR2 prints the status and continues).
int multi_process_signal(struct multi_context *m);
void multi_close_instance_on_signal(struct multi_context *m, struct multi_instance *mi);
void multi_signal_instance(struct multi_context *m, struct multi_instance *mi, int sig);
void init_management_callback_multi(struct multi_context *m);
void uninit_management_callback_multi(struct multi_context *m);
struct multi_instance *lookup_by_cid(struct multi_context *m, unsigned long cid);

// Management callbacks (arg is the struct multi_context).
void management_callback_status(void *arg, int version, struct status_output *so);
int management_callback_n_clients(void *arg);
int management_callback_kill_by_cn(void *arg, const char *del_cn);
int management_callback_kill_by_addr(void *arg, in_addr_t addr, int port);
void management_delete_event(void *arg, int event);
bool management_kill_by_cid(void *arg, unsigned long cid);
bool management_client_auth(void *arg, unsigned long cid, unsigned int mda_key_id, bool auth, const char *reason,
                            const char *client_reason, struct buffer_list *cc_config);
char *management_get_peer_info(void *arg, unsigned long cid);
bool management_client_pf(void *arg, unsigned long cid, struct buffer_list *pf_config);

inline void multi_process_per_second_timers(struct multi_context *m)
{
    if (m->per_second_trigger != now) {
        multi_process_per_second_timers_dowork(m);
        m->per_second_trigger = now;
    }
}

// The client context holds a pending signal.
inline bool multi_instance_signalled(const struct multi_instance *mi)
{
    return mi->context.sig && mi->context.sig->signal_received;
}
