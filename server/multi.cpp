/*
 * Holds the state of a server that serves many clients: the client instances, the tables that find
 * them by real address, virtual address or client id, the wakeup schedule and the queue of
 * client-bound packets. A client's packet enters multi_process_incoming_link, has its source
 * checked against the virtual routes, and leaves for the tun device, another client or the
 * broadcast queue; a packet from the device enters multi_process_incoming_tun and goes to the
 * client that owns its destination. Both paths share one slot, m->pending, which names the client
 * whose output waits to be written, and both end in multi_process_post, which schedules the
 * client, admits it, closes it or frees the slot. Closing marks an instance as halted and drops
 * one reference; its memory stays until the routes that point to it are reaped. Functions that
 * report false from a post have closed the instance, so the caller must not touch it again.
 */
#include "server/multi.h"

#include "config/options.h"
#include "core/argv.h"
#include "core/env_set.h"
#include "core/error.h"
#include "core/misc.h"
#include "core/plugin.h"
#include "core/status.h"
#include "crypto/crypto_backend.h"
#include "crypto/ssl.h"
#include "engine/forward-inline.h"
#include "engine/forward.h"
#include "engine/gremlin.h"
#include "engine/init.h"
#include "engine/proto.h"
#include "engine/push.h"
#include "engine/sig.h"
#include "manage/manage.h"
#include "net/socket.h"
#include "net/tun.h"
#include "server/pf-inline.h"
#include "server/pf.h"
#include "server/mtcp.h"
#include "server/mudp.h"


#include <csignal>


// ================================================================ prefix and label

const char *multi_instance_string(const struct multi_instance *mi, int null, struct gc_arena *gc)
{
    // With null nonzero, a missing instance yields a null pointer, which suits a caller that
    // stores the result; with null 0 it yields the printable "UNDEF", which suits a caller that
    // puts it straight into a message.
    if (!mi)
        return null ? nullptr : "UNDEF";
    // The text lives in the caller's arena, so it is valid for as long as that arena is. A client
    // with a known name prints as name/address, one without a name yet as the address alone.
    struct buffer out = alloc_buf_gc(256, gc);
    const char *cn = tls_common_name(mi->context.c2.tls_multi, true);
    if (cn)
        buf_printf(&out, "%s/", cn);
    buf_printf(&out, "%s", mroute_addr_print(&mi->real, gc));
    return BSTR(&out);
}

// The string is allocated in mi->gc and so lives as long as the instance. It is built at creation
// from the address alone and again in multi_connection_established, once the common name is
// locked; the earlier string stays in the arena until the instance is freed. The new prefix also
// becomes the current one for messages.
void generate_prefix(struct multi_instance *mi)
{
    mi->msg_prefix = multi_instance_string(mi, true, &mi->gc);
    set_prefix(mi);
}

// Drops the pointer without freeing, since the text belongs to mi->gc. multi_close_instance calls
// this just before it gives up its reference, so the message prefix does not go on naming an
// instance whose arena may be freed next.
void ungenerate_prefix(struct multi_instance *mi)
{
    mi->msg_prefix = nullptr;
    set_prefix(mi);
}

// Work done for one client is bracketed by this and clear_prefix; without the second call, later
// messages would still carry this client's name.
void set_prefix(struct multi_instance *mi) { msg_set_prefix(mi->msg_prefix); }

void clear_prefix() { msg_set_prefix(nullptr); }

// Gives "UNDEF_I" for a null instance as well as for one whose prefix was taken away by
// ungenerate_prefix at close, so the result can be printed without a test.
const char *mi_prefix(const struct multi_instance *mi)
{
    if (mi && mi->msg_prefix)
        return mi->msg_prefix;
    return "UNDEF_I";
}

// The instance takes ownership of the list: an earlier one is freed, and passing null, as the
// close does, just releases what is held. The list is read later by multi_connection_established.
void set_cc_config(struct multi_instance *mi, struct buffer_list *cc_config)
{
    if (mi->cc_config)
        buffer_list_free(mi->cc_config);
    mi->cc_config = cc_config;
}

// ================================================================ client-id table

uint32_t cid_hash_function(const void *key, uint32_t iv)
{
    (void)iv;
    // The key is the address of an unsigned long client id, and the hash is its low 32 bits: id 5
    // hashes to 5. Where unsigned long has 64 bits, ids that differ just in the upper half share a
    // hash value and are told apart by cid_compare_function, which compares the full value.
    const unsigned long *k = (const unsigned long *)key;
    return (uint32_t)*k;
}

bool cid_compare_function(const void *key1, const void *key2)
{
    return *(const unsigned long *)key1 == *(const unsigned long *)key2;
}

// ================================================================ reaper

int reap_buckets_per_pass(int n_buckets) { return constrain_int(n_buckets / 256, 16, 1024); }

// The reaper walks the route table a slice at a time and remembers where the next slice begins.
// Setting last_call to now means that multi_reap_process does its first slice in a later second
// than the one of creation.
struct multi_reap *multi_reap_new(int buckets_per_pass)
{
    struct multi_reap *mr;
    mr = (struct multi_reap *)calloc(1, sizeof(struct multi_reap));
    check_malloc_return(mr);
    mr->bucket_base = 0;
    mr->buckets_per_pass = buckets_per_pass;
    mr->last_call = now;
    return mr;
}

void multi_reap_free(struct multi_reap *mr) { free(mr); }

// Removes the routes in a range of buckets that multi_route_defined no longer accepts: those of a
// halted client, outdated cache routes and aged ones. A negative start selects the whole table and
// the given end is then ignored, which is how multi_reap_all uses it.
void multi_reap_range(const struct multi_context *m, int start_bucket, int end_bucket)
{
    struct gc_arena gc = gc_new();
    struct hash_iterator hi;
    struct hash_element *he;

    if (start_bucket < 0) {
        start_bucket = 0;
        end_bucket = hash_n_buckets(m->vhash);
    }

    msg(LOGF_DEBUG7, "MULTI: REAP range %d -> %d", start_bucket, end_bucket);
    hash_iterator_init_range(m->vhash, &hi, start_bucket, end_bucket);
    while ((he = hash_iterator_next(&hi)) != nullptr) {
        struct multi_route *r = (struct multi_route *)he->value;
        // This test reads the route's instance, which may have been closed long ago. It is still
        // in memory because the route holds a reference to it until multi_route_del.
        if (!multi_route_defined(m, r)) {
            msg(LOGF_DEBUG7, "MULTI: REAP DEL %s", mroute_addr_print(&r->addr, &gc));
            // With a null instance the hook runs with the top context's plug-ins and a fresh
            // environment, and gets no common name. The result is ignored, since a removal cannot
            // be vetoed.
            learn_address_script(m, nullptr, "delete", &r->addr);
            // The element's key points into the route: delete it before the route goes.
            hash_iterator_delete_element(&hi);
            multi_route_del(r);
        }
    }
    hash_iterator_free(&hi);
    gc_free(&gc);
}

void multi_reap_all(const struct multi_context *m) { multi_reap_range(m, -1, 0); }

// Does one slice and moves the base on. With 256 buckets and 16 per pass the bases run 0, 16, up
// to 240; the next call finds 256, wraps to 0 and starts over, so a full sweep takes sixteen
// passes. The wrap is done at the start of a pass so that it uses the table's current size.
void multi_reap_process_dowork(const struct multi_context *m)
{
    struct multi_reap *rp = m->reaper;
    if (rp->bucket_base >= hash_n_buckets(m->vhash))
        rp->bucket_base = 0;
    multi_reap_range(m, rp->bucket_base, rp->bucket_base + rp->buckets_per_pass);
    rp->bucket_base += rp->buckets_per_pass;
    rp->last_call = now;
}

// The comparison with now, a clock in whole seconds, limits the work to one slice per second
// however often the server loop calls this.
void multi_reap_process(const struct multi_context *m)
{
    if (m->reaper->last_call != now)
        multi_reap_process_dowork(m);
}

// ================================================================ server state

void multi_init(struct multi_context *m, struct context *t, int tcp_mode, int thread_mode)
{
    msg(LOGF_MULTI_INFO, "MULTI: multi_init called, r=%d v=%d", t->options.real_hash_size,
        t->options.virtual_hash_size);

    const int dev = dev_type_enum(t->options.dev, t->options.dev_type);

    // Keep the top context: multi_top_init made it before the state is built.
    struct context saved_top = m->top;
    // Clearing the whole struct gives the counters their zero start and leaves ifconfig_pool and
    // mtcp null unless they are set below; later code tests those two pointers to learn whether
    // there is an address pool and whether the server runs over TCP.
    memset(m, 0, sizeof(*m));
    m->top = saved_top;
    m->thread_mode = thread_mode;

    // Finds clients by real address, and its element count is what multi_max_clients_reached
    // compares with the limit. The random value seeds the hash, so bucket placement differs
    // between runs.
    m->hash = hash_init(t->options.real_hash_size, (uint32_t)get_random(), mroute_addr_hash_function,
                        mroute_addr_compare_function);
    // Maps virtual addresses and subnets to struct multi_route, not to instances directly, because
    // one client can own many of them and each has its own flags and age.
    m->vhash = hash_init(t->options.virtual_hash_size, (uint32_t)get_random(), mroute_addr_hash_function,
                         mroute_addr_compare_function);
    // Keyed by real address like m->hash, but with a single bucket: it serves walks over the
    // clients, such as multi_bcast and multi_delete_dup, which then need not step over empty
    // buckets.
    m->iter = hash_init(1, (uint32_t)get_random(), mroute_addr_hash_function, mroute_addr_compare_function);
    // The seed is a plain 0 here because cid_hash_function ignores it.
    m->cid_hash = hash_init(t->options.real_hash_size, 0, cid_hash_function, cid_compare_function);

    m->schedule = schedule_init();
    m->new_connection_limiter = frequency_limit_init(t->options.cf_max, t->options.cf_per);
    m->mbuf = mbuf_init(t->options.n_bcast_buf);
    m->status_file_version = t->options.status_file_version;

    if (t->options.ifconfig_pool_defined) {
        // The net30 layout is used for a tun device with topology net30 and nothing else; tap and
        // the other tun topologies hand out single addresses in a row. A device type other than
        // tun or tap trips the assertion.
        int pool_type = POOL_TYPE_LINEAR;
        if (dev == DEV_TYPE_TAP)
            pool_type = POOL_TYPE_LINEAR;
        else if (dev == DEV_TYPE_TUN)
            pool_type = t->options.topology == TOPOLOGY_NET30 ? POOL_TYPE_NET30 : POOL_TYPE_LINEAR;
        else
            ASSERT(0);
        m->ifconfig_pool = ifconfig_pool_init(pool_type, t->options.ifconfig_pool_start,
                                              t->options.ifconfig_pool_end, t->options.duplicate_cn);
        // Reads the saved assignments back before a client can ask for an address;
        // multi_ifconfig_pool_persist writes the same store later on.
        if (t->c1.ifconfig_pool_persist)
            ifconfig_pool_read(t->c1.ifconfig_pool_persist, m->ifconfig_pool);
    }

    m->route_helper = mroute_helper_init(60);
    // The slice is a 256th of the table, held between 16 and 1024 buckets: 256 buckets give 1,
    // raised to 16; 65536 give 256; 1048576 give 4096, cut to 1024.
    m->reaper = multi_reap_new(reap_buckets_per_pass(t->options.virtual_hash_size));

    mroute_addr_init(&m->local);
    // m->local is the server's own tunnel address, so the device must have been set up before this
    // call. multi_learn_addr refuses to give this address to a client and the virtual-address
    // lookup returns no client for it.
    ASSERT(t->c1.tuntap);
    mroute_extract_in_addr_t(&m->local, t->c1.tuntap->local);

    // Must come before the TCP set-up, which receives a pointer to this field and may adjust it;
    // assigned afterwards, the configured value would overwrite that adjustment.
    m->max_clients = t->options.max_clients;
    if (tcp_mode) {
        m->mtcp = multi_tcp_init(t->options.max_clients, &m->max_clients);
    }
    m->tcp_queue_limit = t->options.tcp_queue_limit;
    m->enable_c2c = t->options.enable_c2c;
}

// Safe to call twice: the first call sets thread_mode to 0, and a second one then returns at once.
// It follows that nothing is torn down for a state that was set up with thread_mode 0. The order
// is instances, then their routes, then the tables and helpers both depend on.
void multi_uninit(struct multi_context *m)
{
    if (!m->thread_mode)
        return;
    if (m->hash) {
        struct hash_iterator hi;
        struct hash_element *he;
        hash_iterator_init(m->iter, &hi);
        while ((he = hash_iterator_next(&hi)) != nullptr) {
            struct multi_instance *mi = (struct multi_instance *)he->value;
            mi->did_iter = false;
            // With shutdown set, the close leaves the tables, the schedule and the pool alone.
            // That keeps the element under the running iterator in place, and those structures are
            // freed whole further down.
            multi_close_instance(m, mi, true);
        }
        hash_iterator_free(&hi);

        // By now the instances are halted, so multi_route_defined rejects their routes and this
        // pass deletes the entire table's content. That drops the references which still hold
        // closed instances in memory. It has to run while vhash, the top context and the hook
        // settings still exist.
        multi_reap_all(m);

        hash_free(m->hash);
        hash_free(m->vhash);
        hash_free(m->iter);
        hash_free(m->cid_hash);
        // A null hash marks the state as torn down; multi_print_status tests it and prints
        // nothing.
        m->hash = nullptr;

        schedule_free(m->schedule);
        mbuf_free(m->mbuf);
        ifconfig_pool_free(m->ifconfig_pool);
        frequency_limit_free(m->new_connection_limiter);
        multi_reap_free(m->reaper);
        mroute_helper_free(m->route_helper);
        multi_tcp_free(m->mtcp);
        m->schedule = nullptr;
        m->mbuf = nullptr;
        m->ifconfig_pool = nullptr;
        m->new_connection_limiter = nullptr;
        m->reaper = nullptr;
        m->route_helper = nullptr;
        m->mtcp = nullptr;
    }
    m->thread_mode = 0;
}

// ================================================================ instances

void multi_instance_inc_refcount(struct multi_instance *mi) { ++mi->refcount; }

// The creator holds one reference and each route another. For a client with two routes and no
// other holder the count is 3: closing makes it 2, and reaping both routes makes it 0, which frees
// the arena with the message prefix and then the struct. A caller must treat mi as gone
// afterwards.
void multi_instance_dec_refcount(struct multi_instance *mi)
{
    if (--mi->refcount <= 0) {
        gc_free(&mi->gc);
        free(mi);
    }
}

// Counts the entries of m->hash, so instances that are not in that table do not use up the limit.
// With a limit of 3, a table of 2 still has room and a table of 3 refuses and logs.
static bool multi_max_clients_reached(const struct multi_context *m)
{
    if (hash_n_elements(m->hash) < m->max_clients)
        return false;
    msg(LOGF_MULTI_ERRORS, "MULTI: new incoming connection would exceed maximum number of clients (%d)",
        m->max_clients);
    return true;
}

// The address is given for a UDP sender and is null for TCP, where the specific set-up finds it
// out. Each completed step sets a did_ flag, so a failure at any point can go through
// multi_close_instance, which undoes just what was done. The result is null on failure. The
// instance is put into iter and cid_hash here but not into m->hash.
struct multi_instance *multi_create_instance(struct multi_context *m, const struct mroute_addr *real)
{
    struct gc_arena gc = gc_new();
    struct multi_instance *mi;

    msg(LOGF_MULTI_INFO, "MULTI: multi_create_instance called");

    // A UDP sender at the limit gets nothing built for it. A TCP connection
    // is refused only once its child context has accepted it: left in the
    // listen queue it would wake the loop again at once.
    if (real && multi_max_clients_reached(m)) {
        gc_free(&gc);
        return nullptr;
    }

    mi = (struct multi_instance *)calloc(1, sizeof(struct multi_instance));
    check_malloc_return(mi);
    mi->gc = gc_new();
    // This is the reference of the live instance itself, given back at the end of
    // multi_close_instance.
    multi_instance_inc_refcount(mi);
    // A negative handle means that no pool address is held; 0 is a valid handle, so the zero from
    // calloc would not do.
    mi->vaddr_handle = -1;
    mi->created = now;
    mroute_addr_init(&mi->real);

    if (real) {
        mi->real = *real;
        generate_prefix(mi);
    }

    // Set before the call, not after it: if the child context raises a signal while it is being
    // set up, the close on the error path still has to release the part that was built.
    mi->did_open_context = true;
    inherit_context_child(&mi->context, &m->top);
    if (multi_instance_signalled(mi))
        goto err;

    // While the state is pending, multi_client_disconnect_script returns early, so an instance
    // that fails before it is authenticated causes no disconnect hook.
    mi->context.c2.context_auth = CTX_AUTH_PENDING;

    if (!real) {
        if (!multi_tcp_instance_specific_init(m, mi))
            goto err;
        // For TCP the prefix could not be made earlier, since mi->real is filled by the set-up
        // above.
        generate_prefix(mi);
    }

    // After the TCP set-up: it replaces an older instance under the same
    // address and port, which must not count against its successor.
    if (!real && multi_max_clients_reached(m))
        goto err;

    // The add does not replace an existing entry. When the address is already present, did_iter
    // stays false, so the close that follows leaves the other instance's entry alone.
    if (!hash_add(m->iter, &mi->real, mi, false)) {
        msg(LOGF_MULTI_INFO, "MULTI: unable to add real address [%s] to iterator hash table",
            mroute_addr_print(&mi->real, &gc));
        goto err;
    }
    mi->did_iter = true;

    // Takes the next id and tries again while an id is still in use, which can happen once the
    // counter has wrapped. The key is the address of the field in the instance, so the id must not
    // change, nor the context go away, while the entry exists.
    do {
        mi->context.c2.mda_context.cid = m->cid_counter++;
    } while (!hash_add(m->cid_hash, &mi->context.c2.mda_context.cid, mi, false));
    mi->did_cid_hash = true;

    // Holds the push reply back until multi_connection_established has run and cleared it, since
    // the addresses and options to push are settled there.
    mi->context.c2.push_reply_deferred = true;

    // Gives the new client its first timers and its place in the schedule. False means that the
    // post has already closed the instance, hence the separate exit: a second close would trip the
    // assertion on halt.
    if (!multi_process_post(m, mi, POST_ALWAYS_PRESELECT))
        goto err_closed;

    gc_free(&gc);
    return mi;

err:
    multi_close_instance(m, mi, false);
err_closed:
    gc_free(&gc);
    return nullptr;
}

// Ends a client once; a second call for the same instance trips the assertion. Everything that
// points to the instance without a reference is cleared first, then the hooks run while the
// context is still whole, then the context is closed. Routes stay in vhash, where halt makes them
// invalid until the reaper removes them. After the return mi may be freed memory.
void multi_close_instance(struct multi_context *m, struct multi_instance *mi, int shutdown)
{
    ASSERT(!mi->halt);
    mi->halt = true;

    msg(LOGF_DEBUG7, "MULTI: multi_close_instance called");

    // An established client has raised n_clients by 1 and set its own delta to -1, so adding the
    // delta takes the client out of the count again: 3 plus -1 gives 2. One that never got that
    // far has a delta of 0 and changes nothing.
    m->n_clients += mi->n_clients_delta;
    mi->n_clients_delta = 0;

    // pending and earliest_wakeup are bare pointers that hold no reference. Left set, they would
    // lead the loop to an instance that may be freed at the end of this function.
    if (m->pending == mi)
        multi_set_pending(m, nullptr);
    if (m->earliest_wakeup == mi)
        m->earliest_wakeup = nullptr;

    if (!shutdown) {
        if (mi->did_real_hash)
            ASSERT(hash_remove(m->hash, &mi->real));
        if (mi->did_iter)
            ASSERT(hash_remove(m->iter, &mi->real));
        // The keys of these entries lie inside the instance and its context, so they are removed
        // before close_context runs below.
        if (mi->did_cid_hash)
            ASSERT(hash_remove(m->cid_hash, &mi->context.c2.mda_context.cid));
        mi->did_real_hash = mi->did_iter = mi->did_cid_hash = false;

        schedule_remove_entry(m->schedule, &mi->se);

        ifconfig_pool_release(m->ifconfig_pool, mi->vaddr_handle, false);

        if (mi->did_iroutes) {
            // Takes the client's subnets out of the route helper. Their entries in vhash are not
            // touched here; they count as undefined from the moment halt was set.
            multi_del_iroutes(m, mi);
            mi->did_iroutes = false;
        }

        if (m->mtcp)
            multi_tcp_dereference_instance(m->mtcp, mi);

        // Queued packets name their receiver by pointer, so those meant for this client must be
        // detached before it goes.
        mbuf_dereference_instance(m->mbuf, mi);
    }

    set_cc_config(mi, nullptr);

    // Needs the context's environment, plug-in list and traffic counters, so it must come before
    // close_context.
    multi_client_disconnect_script(m, mi);

    if (mi->did_open_context)
        close_context(&mi->context, SIGTERM, CLOSE_FREE_GC);

    multi_tcp_instance_specific_free(mi);

    ungenerate_prefix(mi);

    multi_instance_dec_refcount(mi);
}

// ================================================================ routes

int multi_route_defined(const struct multi_context *m, const struct multi_route *r)
{
    // Checked first because a halted owner voids a route whatever its flags; this is what lets a
    // close leave its routes behind without a packet reaching a dead client.
    if (r->instance->halt)
        return false;
    // Cache routes are voided as a group by moving the helper's generation on: a route learned at
    // generation 4 stops matching as soon as the helper stands at 5, without a walk over the
    // table.
    if ((r->flags & ROUTE_IS_CACHE) && r->cache_generation != m->route_helper->cache_generation)
        return false;
    // With a lifetime of 60 seconds and a last use at 1000, the route is still good at 1060 and
    // expires at 1061. The lookup by virtual address renews last_reference, so a route in use does
    // not age.
    if ((r->flags & ROUTE_IS_AGEABLE) && r->last_reference + m->route_helper->ageable_ttl_secs < now)
        return false;
    return true;
}

// Goes up together with the reference a route takes on its owner, and down with it in
// multi_route_del; changing one without the other would upset the quota or the lifetime of the
// instance.
void route_quota_inc(struct multi_instance *mi) { ++mi->route_count; }

void route_quota_dec(struct multi_instance *mi) { --mi->route_count; }

void route_quota_exceeded(const struct multi_context *m, const struct multi_instance *mi)
{
    (void)m;
    struct gc_arena gc = gc_new();
    msg(LOGF_ROUTE_QUOTA, "MULTI ROUTE: route quota (%d) exceeded for %s (see --max-routes-per-client option)",
        mi->context.options.max_routes_per_client, multi_instance_string(mi, false, &gc));
    gc_free(&gc);
}

// With a limit of 4, a client that has 3 routes may add one and a client that has 4 may not. The
// count covers routes that are no longer valid but not yet reaped, as well as the cache routes
// that the subnet lookup adds.
int route_quota_test(const struct multi_context *m, const struct multi_instance *mi)
{
    if (mi->route_count >= mi->context.options.max_routes_per_client) {
        route_quota_exceeded(m, mi);
        return false;
    }
    return true;
}

// The owner is read from the route first, and its quota is lowered before the reference is
// dropped, since that drop may free it. The caller must already have removed the table entry or
// pointed it elsewhere, because the entry's key lies in the route freed here.
void multi_route_del(struct multi_route *route)
{
    struct multi_instance *mi = route->instance;
    route_quota_dec(mi);
    multi_instance_dec_refcount(mi);
    free(route);
}

// Asks the plug-in and then the script about an address and returns false if either refuses. The
// script runs even when the plug-in has refused. For "add" and "update" the answer decides whether
// the route is made.
int learn_address_script(const struct multi_context *m, const struct multi_instance *mi, const char *op,
                         const struct mroute_addr *addr)
{
    struct gc_arena gc = gc_new();
    struct env_set *es;
    int ret = true;
    const struct plugin_list *plugins;

    // Without a client, or with one that has no environment, a temporary environment in the local
    // arena is used, so the variables set below vanish with it.
    if (mi && mi->context.c2.es)
        es = mi->context.c2.es;
    else
        es = env_set_create(&gc);

    if (mi)
        plugins = mi->context.plugins;
    else
        plugins = m->top.plugins;

    if (plugin_defined(plugins, PLUGIN_LEARN_ADDRESS)) {
        struct argv argv = argv_new();
        // The arguments are the operation and the address, followed by the common name when the
        // call concerns a client.
        argv_printf(&argv, "%s %s", op, mroute_addr_print(addr, &gc));
        if (mi)
            argv_printf_cat(&argv, "%s", tls_common_name(mi->context.c2.tls_multi, false));
        // A nonzero return from the plug-in counts as a refusal.
        if (plugin_call(plugins, PLUGIN_LEARN_ADDRESS, &argv, nullptr, es) != 0) {
            msg(LOGF_WARN, "WARNING: learn-address plugin call failed");
            ret = false;
        }
        argv_reset(&argv);
    }

    if (m->top.options.learn_address_script) {
        struct argv argv = argv_new();
        setenv_str(es, "script_type", "learn-address");
        argv_printf(&argv, "%sc %s %s", m->top.options.learn_address_script, op, mroute_addr_print(addr, &gc));
        if (mi)
            argv_printf_cat(&argv, "%s", tls_common_name(mi->context.c2.tls_multi, false));
        if (!corvane_run_script(&argv, es, 0, "--learn-address"))
            ret = false;
        argv_reset(&argv);
    }

    gc_free(&gc);
    return ret;
}

// Makes mi the owner of addr if it may be and returns whoever owns it afterwards: mi on success,
// the previous valid owner when the quota or a hook refuses, or null when there was none. Callers
// can therefore test the result against mi to see whether the address is really the client's.
struct multi_instance *multi_learn_addr(struct multi_context *m, struct multi_instance *mi,
                                        const struct mroute_addr *addr, const unsigned int flags)
{
    struct hash_element *he;
    // Hash value and bucket are worked out once and used for both the lookup and the later
    // insertion.
    const uint32_t hv = hash_value(m->vhash, addr);
    struct hash_bucket *bucket = hash_bucket(m->vhash, hv);
    struct multi_route *oldroute = nullptr;
    struct multi_instance *owner = nullptr;

    he = hash_lookup_fast(m->vhash, bucket, addr, hv);
    if (he) {
        oldroute = (struct multi_route *)he->value;
        // An outdated entry gives no owner but is kept in oldroute, so that it is replaced in
        // place below instead of clashing with a second entry for the same address.
        if (multi_route_defined(m, oldroute))
            owner = oldroute->instance;
    }

    // Nothing to learn when the client already owns the address. An address that cannot be
    // learned, or the server's own, leaves the owner as it was, which is normally not mi, and the
    // caller sees the refusal from that.
    if (mi == owner || !mroute_learnable_address(addr) || mroute_addr_equal(addr, &m->local))
        return owner;

    struct gc_arena gc = gc_new();
    struct multi_route *newroute;
    bool learn_succeeded = false;

    newroute = (struct multi_route *)malloc(sizeof(struct multi_route));
    check_malloc_return(newroute);
    newroute->addr = *addr;
    newroute->instance = mi;
    newroute->flags = flags;
    newroute->last_reference = now;
    newroute->cache_generation = (flags & ROUTE_IS_CACHE) ? m->route_helper->cache_generation : 0;

    if (oldroute) {
        // The quota is tested before the hook runs, so a client at its limit does not trigger the
        // hook. The operation is called "update" whenever an entry existed, even an outdated one.
        if (route_quota_test(m, mi) && learn_address_script(m, mi, "update", &newroute->addr)) {
            learn_succeeded = true;
            owner = mi;
            // The new route's reference is taken before the old route's is dropped. When both
            // belong to the same client, the count does not dip in between.
            multi_instance_inc_refcount(mi);
            route_quota_inc(mi);
            // The entry's key lay inside the old route, so key and value are both moved to the new
            // one before multi_route_del frees the old.
            he->key = &newroute->addr;
            he->value = newroute;
            multi_route_del(oldroute);
        }
    } else {
        if (route_quota_test(m, mi) && learn_address_script(m, mi, "add", &newroute->addr)) {
            learn_succeeded = true;
            owner = mi;
            multi_instance_inc_refcount(mi);
            route_quota_inc(mi);
            hash_add_fast(m->vhash, bucket, &newroute->addr, hv, newroute);
        }
    }

    msg(LOGF_MULTI_INFO, "MULTI: Learn%s: %s -> %s", learn_succeeded ? "" : " FAILED",
        mroute_addr_print(&newroute->addr, &gc), multi_instance_string(mi, false, &gc));

    // Freed after the message above, which still prints the address from it. On success the table
    // entry owns the route.
    if (!learn_succeeded)
        free(newroute);

    gc_free(&gc);
    return owner;
}

// Finds the client behind a virtual address: an exact entry first, then, if cidr_routing is set,
// the subnets. Tun callers set it; tap callers do not, as their addresses are frame addresses
// without prefixes. Returns null for the server's own address and for an address nobody owns.
struct multi_instance *multi_get_instance_by_virtual_addr(struct multi_context *m, const struct mroute_addr *addr,
                                                          int cidr_routing)
{
    struct multi_route *route;
    struct multi_instance *ret = nullptr;

    if (mroute_addr_equal(addr, &m->local))
        return nullptr;

    route = (struct multi_route *)hash_lookup(m->vhash, addr);
    if (route && multi_route_defined(m, route)) {
        ret = route->instance;
        // Renews the age, so a cache route expires after a time without traffic and not a fixed
        // time after it was learned.
        route->last_reference = now;
    } else if (cidr_routing) {
        const struct mroute_helper *rh = m->route_helper;
        struct mroute_addr tryaddr;
        // Tries the prefix lengths the route helper lists, in its order, and the first valid match
        // wins. For a length of 24 the last octet is cleared and a /24 entry is looked up. The
        // netbits flag is part of the key's type, so a subnet entry is distinct from a host entry
        // with the same number.
        for (int i = 0; i < rh->n_net_len; ++i) {
            tryaddr = *addr;
            tryaddr.type |= ADDR_HAS_NETBITS;
            tryaddr.netbits = rh->net_len[i];
            mroute_addr_mask_host_bits(&tryaddr);
            route = (struct multi_route *)hash_lookup(m->vhash, &tryaddr);
            if (route && multi_route_defined(m, route)) {
                // Remember the host as a cache route so the next packet needs one lookup.
                ret = route->instance;
                // The result is not needed: ret already names the client for this packet, and if
                // the quota or a hook refuses the cache route, the next packet simply searches the
                // prefixes again. Both flags are set so that the entry dies with a change of the
                // subnets or with age.
                multi_learn_addr(m, ret, addr, ROUTE_IS_CACHE | ROUTE_IS_AGEABLE);
                break;
            }
        }
    }

    if (check_debug_level(LOGF_DEBUG7)) {
        struct gc_arena gc = gc_new();
        const char *addr_text = mroute_addr_print(addr, &gc);
        if (ret)
            msg(LOGF_DEBUG7, "GET INST BY VIRT: %s -> %s via %s", addr_text,
                multi_instance_string(ret, false, &gc), mroute_addr_print(&route->addr, &gc));
        else
            msg(LOGF_DEBUG7, "GET INST BY VIRT: %s [failed]", addr_text);
        gc_free(&gc);
    }

    // multi_route_defined has rejected routes of halted clients on both paths above, and callers
    // rely on that when they use the result without a test of their own.
    ASSERT(!(ret && ret->halt));
    return ret;
}

// Takes the address in host byte order. A netbits of -1 stands for a single host, and 0 or more
// for a subnet of that prefix length. The return value is the owner after the attempt, as from
// multi_learn_addr.
struct multi_instance *multi_learn_in_addr_t(struct multi_context *m, struct multi_instance *mi, in_addr_t a,
                                             int netbits, int primary)
{
    struct corvane_sockaddr remote_si;
    struct mroute_addr addr;

    memset(&remote_si, 0, sizeof(remote_si));
    remote_si.sa.sin_family = AF_INET;
    remote_si.sa.sin_addr.s_addr = htonl(a);
    ASSERT(mroute_extract_corvane_sockaddr(&addr, &remote_si, false));

    if (netbits >= 0) {
        addr.type |= ADDR_HAS_NETBITS;
        addr.netbits = (uint8_t)netbits;
    }

    // Flags of 0 make a route that neither ages nor depends on the cache generation: it stays
    // valid until its client is halted.
    struct multi_instance *owner = multi_learn_addr(m, mi, &addr, 0);
    // primary is true for the client's own tunnel address and false for the subnets behind it, and
    // is handed on so that the management side can tell them apart.
    if (management && owner) {
        struct gc_arena gc = gc_new();
        management_learn_addr(management, &mi->context.c2.mda_context,
                              mroute_addr_print_ex(&addr, ADDR_PRINT_NETMASK, &gc), primary != 0);
        gc_free(&gc);
    }
    return owner;
}

// Subnets behind a client work with a tun device alone; for others this does nothing and
// did_iroutes stays false, so the close has nothing to undo.
void multi_add_iroutes(struct multi_context *m, struct multi_instance *mi)
{
    struct gc_arena gc = gc_new();
    if (mi->context.c1.tuntap && mi->context.c1.tuntap->type == DEV_TYPE_TUN) {
        mi->did_iroutes = true;
        for (const struct iroute *ir = mi->context.options.iroutes; ir; ir = ir->next) {
            if (ir->netbits >= 0)
                msg(LOGF_MULTI_INFO, "MULTI: internal route %s/%d -> %s", print_in_addr_t(ir->network, 0, &gc),
                    ir->netbits, multi_instance_string(mi, false, &gc));
            else
                msg(LOGF_MULTI_INFO, "MULTI: internal route %s -> %s", print_in_addr_t(ir->network, 0, &gc),
                    multi_instance_string(mi, false, &gc));
            // The helper keeps the prefix lengths that the virtual-address lookup tries. Without
            // this step the subnet's route would sit in the table but a host inside it would not
            // be found through it.
            mroute_helper_add_iroute(m->route_helper, ir);
            multi_learn_in_addr_t(m, mi, ir->network, ir->netbits, false);
        }
    }
    gc_free(&gc);
}

// The counterpart of the helper step in multi_add_iroutes. It walks the same option list, so that
// list must not change between the two calls.
void multi_del_iroutes(struct multi_context *m, struct multi_instance *mi)
{
    if (mi->context.c1.tuntap && mi->context.c1.tuntap->type == DEV_TYPE_TUN) {
        for (const struct iroute *ir = mi->context.options.iroutes; ir; ir = ir->next)
            mroute_helper_del_iroute(m->route_helper, ir);
    }
}

// ================================================================ client connect and disconnect

void setenv_stats(struct context *c)
{
    setenv_counter(c->c2.es, "bytes_received", c->c2.link_read_bytes);
    setenv_counter(c->c2.es, "bytes_sent", c->c2.link_write_bytes);
}

void multi_client_disconnect_setenv(struct multi_context *m, struct multi_instance *mi)
{
    (void)m;
    setenv_trusted(mi->context.c2.es, get_link_socket_info(&mi->context));
    setenv_stats(&mi->context);
    // Measured from the creation of the instance, so the time of the handshake is included.
    setenv_unsigned(mi->context.c2.es, "time_duration", (unsigned int)(now - mi->created));
}

// Runs the hooks for a client whose connect phase got somewhere: fully admitted, or partial, where
// at least one connect step succeeded before the client was refused. That lets a hook release what
// its connect side set up. Pending and failed clients return early, and for them the management
// notice at the end is skipped as well.
void multi_client_disconnect_script(struct multi_context *m, struct multi_instance *mi)
{
    const int auth = mi->context.c2.context_auth;
    if (!((auth == CTX_AUTH_SUCCEEDED && mi->connection_established_flag) || auth == CTX_AUTH_PARTIAL))
        return;

    multi_client_disconnect_setenv(m, mi);

    if (plugin_defined(mi->context.plugins, PLUGIN_CLIENT_DISCONNECT)) {
        if (plugin_call(mi->context.plugins, PLUGIN_CLIENT_DISCONNECT, nullptr, nullptr, mi->context.c2.es) != 0)
            msg(LOGF_WARN, "WARNING: client-disconnect plugin call failed");
    }

    if (mi->context.options.client_disconnect_script) {
        struct argv argv = argv_new();
        setenv_str(mi->context.c2.es, "script_type", "client-disconnect");
        argv_printf(&argv, "%sc", mi->context.options.client_disconnect_script);
        corvane_run_script(&argv, mi->context.c2.es, 0, "--client-disconnect");
        argv_reset(&argv);
    }

    if (management)
        management_notify_client_close(management, &mi->context.c2.mda_context, mi->context.c2.es);
}

// Masks the client's address and compares it with the permitted network: under a 24-bit mask, an
// address passes when its first three octets equal the network's. With no constraint configured,
// or no address to push, the answer is true.
int ifconfig_push_constraint_satisfied(const struct context *c)
{
    const struct options *o = &c->options;
    if (o->push_ifconfig_constraint_defined && c->c2.push_ifconfig_defined)
        return (o->push_ifconfig_constraint_netmask & c->c2.push_ifconfig_local) ==
               o->push_ifconfig_constraint_network;
    return true;
}

// tap, or tun with topology subnet: the second pushed value is a netmask.
static bool pushes_netmask(const struct tuntap *tt)
{
    return tt->type == DEV_TYPE_TAP || (tt->type == DEV_TYPE_TUN && tt->topology == TOPOLOGY_SUBNET);
}

// Called after each source of client options, so it must be repeatable. A fixed address from the
// options wins over the pool; a pool address is acquired just when none is held yet. A second call
// without new options changes nothing of substance.
void multi_select_virtual_addr(struct multi_context *m, struct multi_instance *mi)
{
    struct gc_arena gc = gc_new();
    struct context *c = &mi->context;

    if (c->options.push_ifconfig_defined) {
        // A pool address may have been taken on an earlier call, before a hook supplied a fixed
        // one. It goes back to the pool, and the handle is reset so that the close does not
        // release it a second time.
        if (mi->vaddr_handle >= 0) {
            ifconfig_pool_release(m->ifconfig_pool, mi->vaddr_handle, true);
            mi->vaddr_handle = -1;
        }
        c->c2.push_ifconfig_defined = true;
        c->c2.push_ifconfig_local = c->options.push_ifconfig_local;
        c->c2.push_ifconfig_remote_netmask = c->options.push_ifconfig_remote_netmask;
    } else if (m->ifconfig_pool && mi->vaddr_handle < 0) {
        // With duplicate_cn the name stays null, because several sessions may share it and an
        // address cannot be tied to it.
        in_addr_t local = 0, remote = 0;
        const char *cn = nullptr;
        if (!c->options.duplicate_cn)
            cn = tls_common_name(c->c2.tls_multi, true);

        mi->vaddr_handle = ifconfig_pool_acquire(m->ifconfig_pool, &local, &remote, cn);
        if (mi->vaddr_handle >= 0) {
            const struct tuntap *tt = c->c1.tuntap;
            const int tunnel_type = tt ? tt->type : DEV_TYPE_UNDEF;
            const int tunnel_topology = tt ? tt->topology : TOPOLOGY_UNDEF;

            // The values pushed are seen from the client's side, so the pool's remote end becomes
            // the client's local address.
            c->c2.push_ifconfig_local = remote;
            // Here the second pushed value is a netmask: the one configured for the pool, or the
            // device's own when none was given.
            if (tunnel_type == DEV_TYPE_TAP || (tunnel_type == DEV_TYPE_TUN && tunnel_topology == TOPOLOGY_SUBNET)) {
                c->c2.push_ifconfig_remote_netmask = c->options.ifconfig_pool_netmask;
                if (!c->c2.push_ifconfig_remote_netmask)
                    c->c2.push_ifconfig_remote_netmask = tt->remote_netmask;
            } else if (tunnel_type == DEV_TYPE_TUN) {
                // Otherwise the second value is the peer's address: in p2p topology the server's
                // own tunnel address, in net30 the local end of the pair that came from the pool.
                if (tunnel_topology == TOPOLOGY_P2P)
                    c->c2.push_ifconfig_remote_netmask = tt->local;
                else if (tunnel_topology == TOPOLOGY_NET30)
                    c->c2.push_ifconfig_remote_netmask = local;
            }

            // An address without its second value is not usable, so a zero leaves
            // push_ifconfig_defined unset and logs the reason.
            if (c->c2.push_ifconfig_remote_netmask)
                c->c2.push_ifconfig_defined = true;
            else
                msg(LOGF_MULTI_ERRORS, "MULTI: no --ifconfig-pool netmask parameter is available to push to %s",
                    multi_instance_string(mi, false, &gc));
        } else {
            msg(LOGF_MULTI_ERRORS, "MULTI: no free --ifconfig-pool addresses are available");
        }
    }
    gc_free(&gc);
}

void multi_set_virtual_addr_env(struct multi_context *m, struct multi_instance *mi)
{
    (void)m;
    struct context *c = &mi->context;
    struct env_set *es = c->c2.es;

    // The function runs again whenever the selection may have changed, for example from a peer
    // address to a netmask. Deleting the three names first keeps a value of an earlier selection
    // from surviving next to the new ones.
    setenv_del(es, "ifconfig_pool_local_ip");
    setenv_del(es, "ifconfig_pool_remote_ip");
    setenv_del(es, "ifconfig_pool_netmask");

    if (c->c2.push_ifconfig_defined) {
        // The environment is written from the server's side, so the client's local address appears
        // as the remote one and its peer address as the local one.
        setenv_in_addr_t(es, "ifconfig_pool_remote_ip", c->c2.push_ifconfig_local, SETENV_SKIP_IF_ZERO);
        if (c->c1.tuntap && pushes_netmask(c->c1.tuntap))
            setenv_in_addr_t(es, "ifconfig_pool_netmask", c->c2.push_ifconfig_remote_netmask, SETENV_SKIP_IF_ZERO);
        else
            setenv_in_addr_t(es, "ifconfig_pool_local_ip", c->c2.push_ifconfig_remote_netmask,
                             SETENV_SKIP_IF_ZERO);
    }
}

// Prepares the environment the connect hooks see. multi_select_virtual_addr has to run first,
// since the chosen address is copied from the context here.
void multi_client_connect_setenv(struct multi_context *m, struct multi_instance *mi)
{
    struct gc_arena gc = gc_new();
    struct env_set *es = mi->context.c2.es;

    const char *cn = tls_common_name(mi->context.c2.tls_multi, true);
    if (cn)
        setenv_str(es, "common_name", cn);
    else
        setenv_del(es, "common_name");

    setenv_trusted(es, get_link_socket_info(&mi->context));
    multi_set_virtual_addr_env(m, mi);
    setenv_str(es, "time_ascii", time_string(mi->created, 0, false, &gc));
    setenv_unsigned(es, "time_unix", (unsigned int)mi->created);
    gc_free(&gc);
}

// Logs a client's refusal for a file that was not read, with the reason:
// the system's error, or that it is no regular file.
static void multi_log_unread(int err, const char *text)
{
    if (err == FILE_NOT_REGULAR) {
        msg(LOGF_MULTI_ERRORS, "%s: not a regular file", text);
    } else {
        // The saved code is put back into errno for LOGF_ERRNO, because calls made since the
        // failure may have changed errno.
        errno = err;
        msg(LOGF_MULTI_ERRORS | LOGF_ERRNO, "%s", text);
    }
}

// A file named by a "config" line of one of the client's sources that was
// not read (no regular file: the server would wait on it) refuses the
// client, in one line that names it and where it was named.
static bool multi_named_file_refused(struct multi_instance *mi)
{
    const struct config_refusal *r = &mi->context.options.config_refused;
    if (!r->file)
        return false;
    struct gc_arena gc = gc_new();
    // The fixed words take 75 characters and a line number at most 11, so the extra 96 bytes hold
    // them and the terminator whatever the lengths of the two names.
    struct buffer text = alloc_buf_gc(strlen(r->file) + strlen(r->from) + 96, &gc);
    buf_printf(&text, "MULTI: client has been rejected: cannot read configuration file %s named in %s:%d", r->file,
               r->from, r->line);
    multi_log_unread(r->err, BSTR(&text));
    gc_free(&gc);
    return true;
}

// Reads a client-specific options file into the client's options. Only a
// file that does not exist is "no file" (*absent); one that exists but cannot
// be opened or read whole (no descriptor left, no permission, a directory, no
// regular file, an I/O error), or that names a file that is no regular file,
// may hold what refuses the client, so it refuses the client, with one line
// that names the file and the error. Nothing here waits on the file.
static bool multi_import_client_file(struct multi_instance *mi, const char *what, const char *file,
                                     unsigned int option_permissions_mask, unsigned int *option_types_found,
                                     bool *absent)
{
    struct options *o = &mi->context.options;
    const int err =
        options_server_import(o, file, LOGF_IMPORT_ERROR, option_permissions_mask, option_types_found, mi->context.c2.es);
    *absent = err && file_error_absent(err);
    // True means "not refused", which covers both a good import and a missing file; a caller that
    // must tell them apart looks at *absent.
    if (!err || *absent)
        return true;
    // The error may belong to a file named inside this one. The recorded refusal then holds that
    // file's name and the line that named it, and the message should point there instead of at the
    // outer file.
    if (o->config_refused.file && err == o->config_refused.err) {
        multi_named_file_refused(mi);
        return false;
    }
    struct gc_arena gc = gc_new();
    struct buffer text = alloc_buf_gc(strlen(what) + strlen(file) + 64, &gc);
    buf_printf(&text, "MULTI: client has been rejected: cannot read %s %s", what, file);
    multi_log_unread(err, BSTR(&text));
    gc_free(&gc);
    return false;
}

// Configuration text of the client's (a plug-in's or the management
// client's): a file it names is read under the rule of the client's files.
// False, after the one line, when one was not read.
static bool multi_import_client_text(struct multi_instance *mi, const char *text,
                                     unsigned int option_permissions_mask, unsigned int *option_types_found)
{
    options_server_import_text(&mi->context.options, text, LOGF_IMPORT_ERROR, option_permissions_mask,
                               option_types_found, mi->context.c2.es);
    // The import of a text reports through the config_refused record in the options instead of a
    // return value, so that record is what decides.
    return !multi_named_file_refused(mi);
}

// Reads what a client-connect hook wrote to its temporary file. A file that is gone counts as
// success with nothing to import, and the address chosen before stands. Otherwise the file is
// deleted even when the import refused the client.
bool multi_client_connect_post(struct multi_context *m, struct multi_instance *mi, const char *dc_file,
                               unsigned int option_permissions_mask, unsigned int *option_types_found)
{
    bool absent = false;
    const bool ok = multi_import_client_file(mi, "client-connect return file", dc_file, option_permissions_mask,
                                             option_types_found, &absent);
    if (absent)
        return true;
    // An unreadable file is already named by the refusal.
    if (!delete_file(dc_file) && ok)
        msg(LOGF_MULTI_ERRORS, "MULTI: problem deleting temporary file: %s", dc_file);
    if (ok) {
        // The file may have set a fixed address, so the choice is made again and the environment
        // brought into line before the next hook runs.
        multi_select_virtual_addr(m, mi);
        multi_set_virtual_addr_env(m, mi);
    }
    return ok;
}

// The second kind of plug-in hook returns its options in memory, as entries named "config". They
// are imported in list order; empty ones are skipped, and the first refusal ends the loop.
bool multi_client_connect_post_plugin(struct multi_context *m, struct multi_instance *mi,
                                      const struct plugin_return *pr, unsigned int option_permissions_mask,
                                      unsigned int *option_types_found)
{
    bool ok = true;
    struct plugin_return config;
    plugin_return_get_column(pr, &config, "config");
    if (plugin_return_defined(&config)) {
        for (int i = 0; i < config.n && ok; ++i) {
            if (config.list[i] && config.list[i]->value && config.list[i]->value[0])
                ok = multi_import_client_text(mi, config.list[i]->value, option_permissions_mask,
                                              option_types_found);
        }
    }
    multi_select_virtual_addr(m, mi);
    multi_set_virtual_addr_env(m, mi);
    return ok;
}

// Imports options that the management client supplied along with its approval, one list entry at a
// time, until one is refused. The list remains the property of the caller. A null list is accepted
// and just repeats the address selection.
bool multi_client_connect_mda(struct multi_context *m, struct multi_instance *mi,
                              const struct buffer_list *config, unsigned int option_permissions_mask,
                              unsigned int *option_types_found)
{
    bool ok = true;
    if (config) {
        for (const struct buffer_entry *be = config->head; be && ok; be = be->next)
            ok = multi_import_client_text(mi, BSTR(&be->buf), option_permissions_mask, option_types_found);
    }
    multi_select_virtual_addr(m, mi);
    multi_set_virtual_addr_env(m, mi);
    return ok;
}

// Closes the other live sessions that carry the new client's common name. A client without a name
// has no duplicates by definition, so the walk is skipped for it.
void multi_delete_dup(struct multi_context *m, struct multi_instance *new_mi)
{
    const char *new_cn = tls_common_name(new_mi->context.c2.tls_multi, true);
    if (!new_cn)
        return;

    struct hash_iterator hi;
    struct hash_element *he;
    int count = 0;

    hash_iterator_init(m->iter, &hi);
    while ((he = hash_iterator_next(&hi)) != nullptr) {
        struct multi_instance *mi = (struct multi_instance *)he->value;
        if (mi != new_mi && !mi->halt) {
            const char *cn = tls_common_name(mi->context.c2.tls_multi, true);
            if (cn && !strcmp(cn, new_cn)) {
                mi->did_iter = false;
                // The walk removes the element; the close must not look for it again.
                hash_iterator_delete_element(&hi);
                multi_close_instance(m, mi, false);
                ++count;
            }
        }
    }
    hash_iterator_free(&hi);

    if (count)
        msg(LOGF_MULTI_INFO,
            "MULTI: new connection by client '%s' will cause previous active sessions by this client to be "
            "dropped.  Remember to use the --duplicate-cn option if you want multiple clients using the same "
            "certificate or username to concurrently connect.",
            new_cn);
}

// A fresh temporary file for a client-connect hook, or NULL.
static const char *cc_temp_file(struct multi_instance *mi, struct gc_arena *gc)
{
    return create_temp_file(mi->context.options.tmp_dir, "cc", gc);
}

// Runs the admission of a client, called by multi_process_post once the link is up. If
// authentication has not succeeded yet, it just releases the push reply and is tried again on a
// later post, because connection_established_flag stays false. Otherwise options are gathered from
// the client's file, the plug-ins, the script and the management client, in that order, and the
// outcome is stored in context_auth.
void multi_connection_established(struct multi_context *m, struct multi_instance *mi)
{
    if (tls_authentication_status(mi->context.c2.tls_multi, 0) == AUTH_STATUS_SUCCEEDED) {
        struct gc_arena gc = gc_new();
        const unsigned int option_permissions_mask = PERMIT_MASK_CLIENT_INSTANCE;
        // Collects, over all the sources below, which kinds of options were set;
        // do_deferred_options uses it at the end to apply them.
        unsigned int option_types_found = 0;
        bool cc_succeeded = true;
        // Counts the connect hooks that succeeded, apart from the overall result, to tell a
        // partial admission from a failed one.
        int cc_succeeded_count = 0;
        struct context *c = &mi->context;

        ASSERT(c->c1.tuntap);

        // The name is fixed before it is used for the prefix, the search for duplicates and the
        // path of the client's file, so that these agree for the rest of the session.
        tls_lock_common_name(c->c2.tls_multi);
        tls_lock_cert_hash_set(c->c2.tls_multi);
        generate_prefix(mi);

        // Done before the address is selected, so that the pool address held by the older session
        // under this name has been released by then.
        if (!c->options.duplicate_cn)
            multi_delete_dup(m, mi);

        mi->vaddr_handle = -1;

        if (c->options.client_config_dir) {
            // The client's own file, else DEFAULT when the client has none.
            bool absent = true;
            const char *ccd_file =
                gen_path(c->options.client_config_dir, tls_common_name(c->c2.tls_multi, false), &gc);
            if (ccd_file && !multi_import_client_file(mi, "client-config-dir file", ccd_file,
                                                      option_permissions_mask, &option_types_found, &absent))
                cc_succeeded = false;
            // DEFAULT is for a client without a file of its own. If the own file exists but could
            // not be read, absent is false and DEFAULT is not tried, so it cannot stand in for a
            // file that might have refused the client. absent starts as true to cover the case
            // where no path could be formed.
            ccd_file = absent ? gen_path(c->options.client_config_dir, "DEFAULT", &gc) : nullptr;
            if (ccd_file && !multi_import_client_file(mi, "client-config-dir file", ccd_file,
                                                      option_permissions_mask, &option_types_found, &absent))
                cc_succeeded = false;
        }

        // The hooks are to see an address in their environment, so a first choice is made now;
        // each later source may still replace it.
        multi_select_virtual_addr(m, mi);
        multi_client_connect_setenv(m, mi);

        // The two plug-in hooks run whatever the client's file gave; the script and the management
        // options further down run just while nothing has failed.
        if (plugin_defined(c->plugins, PLUGIN_CLIENT_CONNECT)) {
            const char *dc_file = cc_temp_file(mi, &gc);
            if (!dc_file) {
                cc_succeeded = false;
            } else {
                struct argv argv = argv_new();
                argv_printf(&argv, "%s", dc_file);
                if (plugin_call(c->plugins, PLUGIN_CLIENT_CONNECT, &argv, nullptr, c->c2.es) != 0) {
                    msg(LOGF_WARN, "WARNING: client-connect plugin call failed");
                    // A failed hook changes the verdict but does not leave the function: the steps
                    // at the end must still record it and set connection_established_flag.
                    cc_succeeded = false;
                } else if (multi_client_connect_post(m, mi, dc_file, option_permissions_mask,
                                                     &option_types_found)) {
                    ++cc_succeeded_count;
                } else {
                    cc_succeeded = false;
                }
                argv_reset(&argv);
            }
        }

        if (plugin_defined(c->plugins, PLUGIN_CLIENT_CONNECT_V2)) {
            struct plugin_return pr;
            plugin_return_init(&pr);
            if (plugin_call(c->plugins, PLUGIN_CLIENT_CONNECT_V2, nullptr, &pr, c->c2.es) != 0) {
                msg(LOGF_WARN, "WARNING: client-connect-v2 plugin call failed");
                cc_succeeded = false;
            } else if (multi_client_connect_post_plugin(m, mi, &pr, option_permissions_mask, &option_types_found)) {
                ++cc_succeeded_count;
            } else {
                cc_succeeded = false;
            }
            plugin_return_free(&pr);
        }

        if (c->options.client_connect_script && cc_succeeded) {
            setenv_str(c->c2.es, "script_type", "client-connect");
            const char *dc_file = cc_temp_file(mi, &gc);
            if (!dc_file) {
                cc_succeeded = false;
            } else {
                struct argv argv = argv_new();
                argv_printf(&argv, "%sc %s", c->options.client_connect_script, dc_file);
                if (corvane_run_script(&argv, c->c2.es, 0, "--client-connect")
                    && multi_client_connect_post(m, mi, dc_file, option_permissions_mask, &option_types_found))
                    ++cc_succeeded_count;
                else
                    cc_succeeded = false;
                argv_reset(&argv);
            }
        }

        // The list was stored by management_client_auth when the management client approved the
        // key. It comes last, so its settings are applied over those of the earlier sources.
        if (cc_succeeded && mi->cc_config) {
            if (multi_client_connect_mda(m, mi, mi->cc_config, option_permissions_mask, &option_types_found))
                ++cc_succeeded_count;
            else
                cc_succeeded = false;
        }

        // Tested after the last source has been read, because any of them may contain the
        // directive.
        if (c->options.disable) {
            msg(LOGF_MULTI_ERRORS, "MULTI: client has been rejected due to 'disable' directive");
            cc_succeeded = false;
        }

        if (cc_succeeded) {
            do_deferred_options(c, option_types_found);

            // A missing address is logged but does not refuse the client; it then gets no host
            // route of its own below and reporting_addr is 0.
            if (!c->c2.push_ifconfig_defined)
                msg(LOGF_MULTI_ERRORS, "MULTI: no dynamic or static remote --ifconfig address is available for %s",
                    multi_instance_string(mi, false, &gc));

            if (!ifconfig_push_constraint_satisfied(c))
                msg(LOGF_MULTI_ERRORS,
                    "MULTI ERROR: primary virtual IP for %s (%s) violates tunnel network/netmask constraint "
                    "(%s/%s)",
                    multi_instance_string(mi, false, &gc), print_in_addr_t(c->c2.push_ifconfig_local, 0, &gc),
                    print_in_addr_t(c->options.push_ifconfig_constraint_network, 0, &gc),
                    print_in_addr_t(c->options.push_ifconfig_constraint_netmask, 0, &gc));

            if (c->c1.tuntap->type == DEV_TYPE_TUN) {
                if (c->c2.push_ifconfig_defined) {
                    // The -1 makes this a host route. Without it, the client's own packets would
                    // fail the source check in multi_process_incoming_link.
                    multi_learn_in_addr_t(m, mi, c->c2.push_ifconfig_local, -1, true);
                    msg(LOGF_MULTI_INFO, "MULTI: primary virtual IP for %s: %s",
                        multi_instance_string(mi, false, &gc), print_in_addr_t(c->c2.push_ifconfig_local, 0, &gc));
                }
                multi_add_iroutes(m, mi);
                remove_iroutes_from_push_route_list(&c->options);
            } else if (c->options.iroutes) {
                msg(LOGF_MULTI_ERRORS,
                    "MULTI: --iroute options rejected for %s -- iroute only works with tun-style tunnels",
                    multi_instance_string(mi, false, &gc));
            }

            // The status output of versions 2 and 3 shows this value; 0 prints as an empty field.
            mi->reporting_addr = c->c2.push_ifconfig_defined ? c->c2.push_ifconfig_local : 0;
            c->c2.context_auth = CTX_AUTH_SUCCEEDED;
        } else {
            // If the plug-in succeeded and the script then failed, the count is 1 and the state is
            // partial, so the disconnect hooks will run for it. If the first hook failed and no
            // other succeeded, the count is 0 and they will not.
            c->c2.context_auth = cc_succeeded_count ? CTX_AUTH_PARTIAL : CTX_AUTH_FAILED;
        }

        // Set for a refused client too, so that multi_process_post does not run this sequence,
        // with its hooks, a second time.
        mi->connection_established_flag = true;
        // The delta remembers that this instance is in the count; multi_close_instance adds it
        // back to n_clients to take the client out again.
        ++m->n_clients;
        --mi->n_clients_delta;

        if (management)
            management_connection_established(management, &c->c2.mda_context, c->c2.es);

        gc_free(&gc);
    }

    // Outside the test on purpose of the retry path: whichever way authentication stands, the
    // context may now answer a push request according to its state.
    mi->context.c2.push_reply_deferred = false;
}

// ================================================================ packet paths

void multi_set_pending(struct multi_context *m, struct multi_instance *mi) { m->pending = mi; }

unsigned int compute_wakeup_sigma(const struct timeval *delta)
{
    if (delta->tv_sec < 1)
        return (unsigned int)(delta->tv_usec >> 3);
    if (delta->tv_sec < 600)
        return (unsigned int)(delta->tv_sec << 17);
    return 120000000;
}

void multi_schedule_context_wakeup(struct multi_context *m, struct multi_instance *mi)
{
    // The wakeup is an absolute time: the current time plus the delay in the context's timeval.
    // That delay must be fresh, so pre_select or context_immediate_reschedule comes before this
    // call.
    corvane_gettimeofday(&mi->wakeup, nullptr);
    tv_add(&mi->wakeup, &mi->context.c2.timeval);
    // A delay of whole seconds (plus the jitter pre_select adds to them, less
    // than JITTER_USEC_LIMIT) comes from timers of the cached clock, which
    // sees the same second anywhere in it: waking at the second's start lets
    // every instance due in that second share one wakeup of the server
    // instead of each making its own, the idle cost of many clients.
    constexpr long JITTER_USEC_LIMIT = 0x40000;
    // At 100.7 s with a delay of 5.2 s the sum is 105.9 s, and clearing the microseconds makes it
    // 105.0 s. A delay under one second is kept exact, as is one whose fraction is too large to be
    // jitter, such as 5.5 s.
    if (mi->context.c2.timeval.tv_sec >= 1 && mi->context.c2.timeval.tv_usec < JITTER_USEC_LIMIT)
        mi->wakeup.tv_usec = 0;
    schedule_add_entry(m->schedule, &mi->se, &mi->wakeup, compute_wakeup_sigma(&mi->context.c2.timeval));
}

// The common end of the handling of a client: refreshes its timers, admits it when its link has
// come up, closes it on a signal and decides who holds the pending slot. False means that mi was
// closed and may be freed.
int multi_process_post(struct multi_context *m, struct multi_instance *mi, const unsigned int flags)
{
    int ret = true;

    // The timers are recomputed when the caller demands it, or, with POST_PRESELECT_IF_IDLE, when
    // no output waits. With output waiting the work can be put off, because writing that output
    // leads back to this function.
    if (!multi_instance_signalled(mi) &&
        ((flags & POST_ALWAYS_PRESELECT) ||
         ((flags & POST_PRESELECT_IF_IDLE) && !BLEN(&mi->context.c2.to_tun) && !BLEN(&mi->context.c2.to_link)))) {
        pre_select(&mi->context);
        // pre_select itself can raise a signal, for example from a timeout, so the state is tested
        // again before the client is scheduled or admitted.
        if (!multi_instance_signalled(mi)) {
            multi_schedule_context_wakeup(m, mi);
            if (!mi->connection_established_flag && get_link_socket_info(&mi->context)->connection_established)
                multi_connection_established(m, mi);
        }
    }

    if (multi_instance_signalled(mi)) {
        // Without this flag a signalled client is left as it is, and the result is still true; a
        // later post with the flag closes it.
        if (flags & POST_CLOSE_ON_SIGNAL) {
            multi_close_instance_on_signal(m, mi);
            ret = false;
        }
    } else {
        // Output keeps the client in the slot, so the loop writes it before it takes new input.
        // Without output the slot is released, whoever the call was for.
        if (BLEN(&mi->context.c2.to_tun) || BLEN(&mi->context.c2.to_link))
            multi_set_pending(m, mi);
        else
            multi_set_pending(m, nullptr);
    }

    if ((flags & POST_RECORD_TOUCHED) && m->mpp_touched)
        *m->mpp_touched = mi;

    return ret;
}

// Works out how long the loop may wait and remembers whose timer ends the wait. With the earliest
// client due in 3 s, the wait is 3 s and earliest_wakeup names it.
void multi_get_timeout(struct multi_context *m, struct timeval *dest)
{
    struct timeval tv, current;

    memset(&tv, 0, sizeof(tv));
    m->earliest_wakeup = (struct multi_instance *)schedule_get_earliest_wakeup(m->schedule, &tv);
    if (m->earliest_wakeup) {
        corvane_gettimeofday(&current, nullptr);
        tv_delta(dest, &current, &tv);
        // The wait is capped at 10 s. A client due in 37 s is not due when a 10 s wait ends, so
        // earliest_wakeup is cleared and multi_process_timeout then finds nothing to do.
        if (dest->tv_sec >= 10) {
            dest->tv_sec = 10;
            dest->tv_usec = 0;
            m->earliest_wakeup = nullptr;
        }
    } else {
        dest->tv_sec = 10;
        dest->tv_usec = 0;
    }
}

// Serves the client that multi_get_timeout picked; it must therefore follow such a call. Returns
// false when the client was closed in the process.
int multi_process_timeout(struct multi_context *m, const unsigned int mpp_flags)
{
    int ret = true;
    if (m->earliest_wakeup) {
        struct multi_instance *mi = m->earliest_wakeup;
        set_prefix(mi);
        ret = multi_process_post(m, mi, mpp_flags);
        // Cleared without looking at mi, which the post may have closed. It also keeps the same
        // timeout from being served twice.
        m->earliest_wakeup = nullptr;
        clear_prefix();
    }
    return ret;
}

// Just clients with a deferred output queue can be saturated; the others are ready at any time.
// The comparison includes the limit: with a limit of 64, a queue of 64 still accepts a packet and
// one of 65 does not.
int multi_output_queue_ready(const struct multi_context *m, const struct multi_instance *mi)
{
    if (mi->tcp_link_out_deferred)
        return mbuf_len(mi->tcp_link_out_deferred) <= m->tcp_queue_limit;
    return true;
}

// A packet for a saturated client is dropped with a message and no result, so one slow receiver
// does not hold up the others. The item carries a bare pointer to the client, which is why the
// close detaches it from the queue.
void multi_add_mbuf(struct multi_context *m, struct multi_instance *mi, struct mbuf_buffer *mb)
{
    if (multi_output_queue_ready(m, mi)) {
        struct mbuf_item item;
        item.buffer = mb;
        item.instance = mi;
        mbuf_add_item(m->mbuf, &item);
    } else {
        msg(LOGF_PACKET_DROPS, "MULTI: packet dropped due to output saturation (multi_add_mbuf)");
    }
}

// The unicast flag makes multi_get_queue apply MSS clamping to this packet. The final
// mbuf_free_buf gives up this function's hold; the queue keeps its own while the item waits. An
// empty buffer queues nothing.
void multi_unicast(struct multi_context *m, const struct buffer *buf, struct multi_instance *mi)
{
    if (BLEN(buf) > 0) {
        struct mbuf_buffer *mb = mbuf_alloc_buf(buf);
        mb->flags = MBUF_FLAG_UNICAST;
        multi_add_mbuf(m, mi, mb);
        mbuf_free_buf(mb);
    }
}

// Queues a packet for the live clients except its sender. sender_instance is null for a packet
// from the tun device, and sender_addr is null for one from a client, so normally one of the two
// filters applies: client to client, or source address to client.
void multi_bcast(struct multi_context *m, const struct buffer *buf, const struct multi_instance *sender_instance,
                 const struct mroute_addr *sender_addr)
{
    if (BLEN(buf) <= 0)
        return;

    struct hash_iterator hi;
    struct hash_element *he;
    // One buffer serves the receivers together: each queued item refers to it, and the hold taken
    // here is dropped after the walk. If no client accepts the packet, that drop releases it.
    struct mbuf_buffer *mb = mbuf_alloc_buf(buf);

    hash_iterator_init(m->iter, &hi);
    while ((he = hash_iterator_next(&hi)) != nullptr) {
        struct multi_instance *mi = (struct multi_instance *)he->value;
        if (mi == sender_instance || mi->halt)
            continue;
        if (sender_instance && !pf_c2c_test(&sender_instance->context, &mi->context, "bcast_c2c")) {
            msg(LOGF_PF_DEBUG, "PF: client[%s] -> client[%s] packet dropped by BCAST packet filter",
                mi_prefix(sender_instance), mi_prefix(mi));
            continue;
        }
        if (sender_addr && !pf_addr_test(&mi->context, sender_addr, "bcast_src_addr")) {
            struct gc_arena gc = gc_new();
            msg(LOGF_PF_DEBUG, "PF: addr[%s] -> client[%s] packet dropped by BCAST packet filter",
                mroute_addr_print_ex(sender_addr, ADDR_PRINT_ARP, &gc), mi_prefix(mi));
            gc_free(&gc);
            continue;
        }
        multi_add_mbuf(m, mi, mb);
    }
    hash_iterator_free(&hi);
    mbuf_free_buf(mb);
}

// The server's IPv4 header hooks on a packet about to be encrypted for a client:
// TOS capture for the link and MSS clamping (no DHCP hook in server mode).
static void multi_ipv4_header(struct context *c, unsigned int flags, struct buffer *buf)
{
    flags = ipv4_hook_flags(flags, c->options.mssfix, c->options.passtos, false);
    // When the options leave neither hook switched on, the packet is not parsed at all.
    if (BLEN(buf) <= 0 || !(flags & (IPV4_HOOK_PASSTOS | IPV4_HOOK_MSSFIX)))
        return;
    struct buffer ipv4;
    in_addr_t router = 0;
    const int type = c->c1.tuntap ? c->c1.tuntap->type : DEV_TYPE_UNDEF;
    if (process_ipv4_header_dowork(flags, type, ipv4_hook_maxmss(&c->c2.frame), buf, &ipv4, &router)) {
        if ((flags & IPV4_HOOK_PASSTOS) && c->c2.link_socket)
            link_socket_extract_tos(c->c2.link_socket, &ipv4);
    }
}

// Takes one packet off the queue and encrypts it into its receiver's own output, which the caller
// then writes. Returns the receiver, or null when nothing could be extracted.
struct multi_instance *multi_get_queue(struct mbuf_set *ms)
{
    struct mbuf_item item;
    if (!mbuf_extract_item(ms, &item))
        return nullptr;

    unsigned int pipv4_flags = IPV4_HOOK_PASSTOS;
    set_prefix(item.instance);
    // Copies the buffer's descriptor and not its bytes, so the client's buf points into the queued
    // buffer. The queued buffer must stay held until encrypt_sign is done, which is why it is
    // released after it.
    item.instance->context.c2.buf = item.buffer->buf;
    // MSS clamping concerns TCP, which does not run over broadcast or multicast, so the hook is
    // added for unicast items.
    if (item.buffer->flags & MBUF_FLAG_UNICAST)
        pipv4_flags |= IPV4_HOOK_MSSFIX;
    multi_ipv4_header(&item.instance->context, pipv4_flags, &item.instance->context.c2.buf);
    encrypt_sign(&item.instance->context, true);
    mbuf_free_buf(item.buffer);
    msg(LOGF_DEBUG7, "MULTI: C2C/MCAST/BCAST");
    clear_prefix();
    return item.instance;
}

// The pending client goes first, as its output is already prepared; a queue item is taken just
// when the slot is empty, since extracting one at once fills its receiver's buffers.
struct multi_instance *multi_process_outgoing_link_pre(struct multi_context *m)
{
    struct multi_instance *mi = nullptr;
    if (m->pending)
        mi = m->pending;
    else if (mbuf_defined(m->mbuf))
        mi = multi_get_queue(m->mbuf);
    return mi;
}

// Writes the prepared packet and lets the post release the slot or close the client. False means
// that mi is gone; the prefix is cleared without using it.
int multi_process_outgoing_link_dowork(struct multi_context *m, struct multi_instance *mi,
                                       const unsigned int mpp_flags)
{
    set_prefix(mi);
    process_outgoing_link(&mi->context);
    const int ret = multi_process_post(m, mi, mpp_flags);
    clear_prefix();
    return ret;
}

// Needs a pending client with a packet for the device. After the write, the post empties the slot
// unless the client still has output for the link.
int multi_process_outgoing_tun(struct multi_context *m, const unsigned int mpp_flags)
{
    struct multi_instance *mi = m->pending;
    ASSERT(mi);
    set_prefix(mi);
    process_outgoing_tun(&mi->context);
    const int ret = multi_process_post(m, mi, mpp_flags);
    clear_prefix();
    return ret;
}

void multi_process_drop_outgoing_tun(struct multi_context *m, const unsigned int mpp_flags)
{
    struct multi_instance *mi = m->pending;
    ASSERT(mi);
    set_prefix(mi);
    msg(LOGF_MULTI_ERRORS, "MULTI: Outgoing TUN queue full, dropped packet len=%d", mi->context.c2.to_tun.len);
    // The packet is discarded, and the post that follows then finds the device output empty and
    // can free the slot. Without it the pending client would go on blocking new input.
    buf_reset(&mi->context.c2.to_tun);
    multi_process_post(m, mi, mpp_flags);
    clear_prefix();
}

static int top_dev_type(const struct multi_context *m)
{
    return m->top.c1.tuntap ? m->top.c1.tuntap->type : DEV_TYPE_UNDEF;
}

// Handles a packet that a client sent. For UDP, instance is null and the client is found, or made,
// from the datagram in the top context; for TCP it is given and already holds its data. False
// means that the client was closed.
int multi_process_incoming_link(struct multi_context *m, struct multi_instance *instance,
                                const unsigned int mpp_flags)
{
    struct gc_arena gc = gc_new();
    struct context *c;
    struct mroute_addr src, dest;
    unsigned int mroute_flags;
    struct multi_instance *mi;
    int ret = true;

    // With the slot taken, nothing is processed: the pending client's unwritten output comes
    // first.
    if (m->pending)
        return true;

    if (!instance) {
        multi_set_pending(m, multi_get_create_instance_udp(m));
    } else {
        multi_set_pending(m, instance);
    }

    // No client for the sender, for instance because a new one was not admitted: the datagram is
    // ignored, and the loop carries on.
    if (!m->pending) {
        gc_free(&gc);
        return true;
    }

    set_prefix(m->pending);
    c = &m->pending->context;
    if (!instance) {
        // Passes the shared read buffer to the client by descriptor, together with the sender's
        // address; the bytes are not copied, so they must be consumed before the top context reads
        // again.
        c->c2.buf = m->top.c2.buf;
        c->c2.from = m->top.c2.from;
    }

    if (BLEN(&c->c2.buf) > 0) {
        // Turns the link packet into a tunnel packet in to_tun. That may stay empty, which is why
        // the length is tested before each routing step below. Setting its length to 0 is how a
        // packet is dropped.
        process_incoming_link(c);

        if (top_dev_type(m) == DEV_TYPE_TUN) {
            mroute_flags = mroute_extract_addr_from_packet(&src, &dest, nullptr, nullptr, &c->c2.to_tun, DEV_TYPE_TUN);
            if (BLEN(&c->c2.to_tun) > 0 && !(mroute_flags & EXTRACT_OK)) {
                c->c2.to_tun.len = 0;
            } else if (BLEN(&c->c2.to_tun) > 0) {
                // The source must belong to the sending client, as its own address or inside one
                // of its subnets; otherwise the client could send in another's name. Tun addresses
                // are assigned at admission and not learned from traffic.
                if (multi_get_instance_by_virtual_addr(m, &src, true) != m->pending) {
                    msg(LOGF_PACKET_DROPS, "MULTI: bad source address from client [%s], packet dropped",
                        mroute_addr_print(&src, &gc));
                    c->c2.to_tun.len = 0;
                } else if (m->enable_c2c) {
                    // A multicast packet goes to the other clients and, as to_tun keeps its
                    // length, to the device as well.
                    if (mroute_flags & EXTRACT_MCAST) {
                        multi_bcast(m, &c->c2.to_tun, m->pending, nullptr);
                    } else {
                        mi = multi_get_instance_by_virtual_addr(m, &dest, true);
                        // A destination owned by a client is settled here: the packet is queued
                        // for it or filtered, and in both cases cleared so that it does not reach
                        // the device too. With no owner it is left for the device.
                        if (mi) {
                            if (pf_c2c_test(c, &mi->context, "tun_c2c")) {
                                multi_unicast(m, &c->c2.to_tun, mi);
                                register_activity(c, BLEN(&c->c2.to_tun));
                            } else {
                                msg(LOGF_PF_DROPS, "PF: client -> client[%s] packet dropped by TUN packet filter",
                                    mi_prefix(mi));
                            }
                            c->c2.to_tun.len = 0;
                        }
                    }
                }
                // Reached with a length above 0 just by packets still bound for the device, so
                // this filter does not see those delivered to a client.
                if (BLEN(&c->c2.to_tun) > 0 && !pf_addr_test(c, &dest, "tun_dest_addr")) {
                    msg(LOGF_PF_DROPS, "PF: client -> addr[%s] packet dropped by TUN packet filter",
                        mroute_addr_print_ex(&dest, ADDR_PRINT_ARP, &gc));
                    c->c2.to_tun.len = 0;
                }
            }
        } else if (top_dev_type(m) == DEV_TYPE_TAP) {
            // The address inside the frame, as opposed to the frame's own destination in dest; the
            // packet filter works on it. It is reset first so that a frame without one leaves a
            // defined value.
            struct mroute_addr edest;
            mroute_addr_reset(&edest);
            mroute_flags =
                mroute_extract_addr_from_packet(&src, &dest, nullptr, &edest, &c->c2.to_tun, DEV_TYPE_TAP);
            if (BLEN(&c->c2.to_tun) > 0 && !(mroute_flags & EXTRACT_OK)) {
                c->c2.to_tun.len = 0;
            } else if (BLEN(&c->c2.to_tun) > 0) {
                // Unlike tun, tap learns the source from the traffic. An address held by another
                // client moves to this one, unless the quota or the learn-address hook refuses or
                // the address cannot be learned; then the owner returned differs and the frame is
                // dropped.
                if (multi_learn_addr(m, m->pending, &src, 0) != m->pending) {
                    msg(LOGF_PACKET_DROPS, "MULTI: bad source address from client [%s], packet dropped",
                        mroute_addr_print(&src, &gc));
                    c->c2.to_tun.len = 0;
                } else if (m->enable_c2c) {
                    if (mroute_flags & (EXTRACT_BCAST | EXTRACT_MCAST)) {
                        multi_bcast(m, &c->c2.to_tun, m->pending, nullptr);
                    } else {
                        // The search is exact, without prefixes, because the destination is a
                        // frame address.
                        mi = multi_get_instance_by_virtual_addr(m, &dest, false);
                        if (mi) {
                            if (pf_c2c_test(c, &mi->context, "tap_c2c")) {
                                multi_unicast(m, &c->c2.to_tun, mi);
                                register_activity(c, BLEN(&c->c2.to_tun));
                            } else {
                                msg(LOGF_PF_DROPS, "PF: client -> client[%s] packet dropped by TAP packet filter",
                                    mi_prefix(mi));
                            }
                            c->c2.to_tun.len = 0;
                        }
                    }
                }
                if (BLEN(&c->c2.to_tun) > 0 && !pf_addr_test(c, &edest, "tap_dest_addr")) {
                    msg(LOGF_PF_DROPS, "PF: client -> addr[%s] packet dropped by TAP packet filter",
                        mroute_addr_print_ex(&edest, ADDR_PRINT_ARP, &gc));
                    c->c2.to_tun.len = 0;
                }
            }
        }
    }

    // Runs for dropped packets as well: the client was put into the slot above, and this is what
    // takes it out again when it has no output.
    ret = multi_process_post(m, m->pending, mpp_flags);
    clear_prefix();
    gc_free(&gc);
    return ret;
}

// Handles a packet read from the device into the top context's buffer. It goes to the client
// owning the destination, or to the broadcast queue. One that cannot be parsed, or whose
// destination nobody owns, ends here without a message, and the result is still true.
int multi_process_incoming_tun(struct multi_context *m, const unsigned int mpp_flags)
{
    struct gc_arena gc = gc_new();
    int ret = true;

    if (BLEN(&m->top.c2.buf) > 0) {
        unsigned int mroute_flags;
        struct mroute_addr src, dest;
        const int dev_type = top_dev_type(m);
        struct mroute_addr esrc;  // IPv4 source inside a tap frame
        struct mroute_addr *sender_addr = nullptr;

        if (m->pending) {
            gc_free(&gc);
            return true;
        }

        if (dev_type == DEV_TYPE_TAP) {
            mroute_addr_reset(&esrc);
            mroute_flags = mroute_extract_addr_from_packet(&src, &dest, &esrc, nullptr, &m->top.c2.buf, dev_type);
            // The filters work on the IPv4 source. In a tap frame that lies inside the payload, so
            // it comes from esrc; in a tun packet it is the plain source.
            sender_addr = &esrc;
        } else {
            mroute_flags = mroute_extract_addr_from_packet(&src, &dest, nullptr, nullptr, &m->top.c2.buf, dev_type);
            sender_addr = &src;
        }

        if (mroute_flags & EXTRACT_OK) {
            if (mroute_flags & (EXTRACT_BCAST | EXTRACT_MCAST)) {
                // No client is the sender, so none is left out of the walk; the source address is
                // passed on instead for the per-client filter.
                multi_bcast(m, &m->top.c2.buf, nullptr, sender_addr);
            } else {
                // The subnet search is used for tun alone. Setting the slot directly from the
                // lookup means that an unknown destination leaves it empty.
                multi_set_pending(m, multi_get_instance_by_virtual_addr(m, &dest, dev_type == DEV_TYPE_TUN));
                if (m->pending) {
                    struct context *c = &m->pending->context;
                    set_prefix(m->pending);
                    if (pf_addr_test(c, sender_addr, "tun_tap_src_addr")) {
                        // A client whose deferred queue is too long loses this packet instead of
                        // growing the queue further.
                        if (multi_output_queue_ready(m, m->pending)) {
                            c->c2.buf = m->top.c2.buf;
                        } else {
                            msg(LOGF_PACKET_DROPS,
                                "MULTI: packet dropped due to output saturation (multi_process_incoming_tun)");
                            // The packet is dropped by emptying the client's buffer, but the two
                            // calls below still run, so the client does not stay in the slot
                            // without output.
                            buf_reset_len(&c->c2.buf);
                        }
                    } else {
                        msg(LOGF_PF_DROPS, "PF: addr[%s] -> client packet dropped by packet filter",
                            mroute_addr_print_ex(&src, ADDR_PRINT_ARP, &gc));
                        buf_reset_len(&c->c2.buf);
                    }
                    // Prepares the packet for the link; the post then keeps the client in the slot
                    // while that output waits.
                    process_incoming_tun(c);
                    ret = multi_process_post(m, m->pending, mpp_flags);
                    clear_prefix();
                }
            }
        }
    }
    gc_free(&gc);
    return ret;
}

// A test aid that sends random packets to the clients. The level is taken from bits 3 and 4 of the
// gremlin option: a value of 16 gives (16 >> 3) & 3 = 2. Level 0 does nothing.
void gremlin_flood_clients(struct multi_context *m)
{
    const int level = (m->top.options.gremlin >> 3) & 3;
    if (!level)
        return;

    struct gc_arena gc = gc_new();
    const struct frame *f = &m->top.c2.frame;
    struct buffer buf = alloc_buf_gc(frame_buf_size(f), &gc);
    struct packet_flood_parms parm = get_packet_flood_parms(level);

    // Leaves room in front of the data, which the later processing for the link needs for its
    // headers.
    ASSERT(buf_init(&buf, frame_headroom(f, 0)));
    // Keeps the packet within what the tunnel can carry: a link_mtu of 1500 with 60 bytes of
    // overhead limits it to 1440.
    parm.packet_size = min_int(parm.packet_size, f->link_mtu - f->extra_frame);

    msg(LOGF_GREMLIN, "GREMLIN_FLOOD_CLIENTS: flooding clients with %d packets of size %d", parm.n_packets,
        parm.packet_size);

    for (int i = 0; i < parm.packet_size; ++i)
        ASSERT(buf_write_u8(&buf, (uint8_t)(get_random() & 0xFF)));
    // The same bytes are queued n_packets times. With neither a sender nor a source address given,
    // the broadcast filters do not apply.
    for (int i = 0; i < parm.n_packets; ++i)
        multi_bcast(m, &buf, nullptr, nullptr);
    gc_free(&gc);
}

// ================================================================ status

void multi_print_status(struct multi_context *m, struct status_output *so, const int version)
{
    // After multi_uninit the tables are gone and there is nothing to report.
    if (!m->hash)
        return;

    struct gc_arena gc_top = gc_new();
    struct hash_iterator hi;
    const struct hash_element *he;

    status_reset(so);

    // Version 1 is the plain listing with section titles. Versions 2 and 3 share one layout, in
    // which each line starts with its record type, and differ in the separator: comma or tab.
    if (version == 1) {
        status_printf(so, "Corvane CLIENT LIST");
        status_printf(so, "Updated,%s", time_string(0, 0, false, &gc_top));
        status_printf(so, "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since");
        hash_iterator_init(m->hash, &hi);
        while ((he = hash_iterator_next(&hi))) {
            // An arena per row keeps the memory for the printed addresses and times constant,
            // however long the table is.
            struct gc_arena gc = gc_new();
            const struct multi_instance *mi = (const struct multi_instance *)he->value;
            if (!mi->halt)
                status_printf(so, "%s,%s,%llu,%llu,%s", tls_common_name(mi->context.c2.tls_multi, false),
                              mroute_addr_print(&mi->real, &gc), (unsigned long long)mi->context.c2.link_read_bytes,
                              (unsigned long long)mi->context.c2.link_write_bytes,
                              time_string(mi->created, 0, false, &gc));
            gc_free(&gc);
        }
        hash_iterator_free(&hi);

        status_printf(so, "ROUTING TABLE");
        status_printf(so, "Virtual Address,Common Name,Real Address,Last Ref");
        hash_iterator_init(m->vhash, &hi);
        while ((he = hash_iterator_next(&hi))) {
            struct gc_arena gc = gc_new();
            const struct multi_route *route = (const struct multi_route *)he->value;
            // Routes waiting for the reaper are still in the table and are left out here. The test
            // also makes it certain that the owner read next is not halted.
            if (multi_route_defined(m, route)) {
                const struct multi_instance *mi = route->instance;
                // A "C" appended to the address marks a cache route, learned through a subnet
                // lookup.
                status_printf(so, "%s%s,%s,%s,%s", mroute_addr_print(&route->addr, &gc),
                              (route->flags & ROUTE_IS_CACHE) ? "C" : "",
                              tls_common_name(mi->context.c2.tls_multi, false), mroute_addr_print(&mi->real, &gc),
                              time_string(route->last_reference, 0, false, &gc));
            }
            gc_free(&gc);
        }
        hash_iterator_free(&hi);

        status_printf(so, "GLOBAL STATS");
        if (m->mbuf)
            status_printf(so, "Max bcast/mcast queue length,%d", mbuf_maximum_queued(m->mbuf));
        status_printf(so, "END");
    } else if (version == 2 || version == 3) {
        const char sep = version == 3 ? '\t' : ',';

        status_printf(so, "TITLE%c%s", sep, title_string);
        status_printf(so, "TIME%c%s%c%u", sep, time_string(now, 0, false, &gc_top), sep, (unsigned int)now);
        status_printf(so,
                      "HEADER%cCLIENT_LIST%cCommon Name%cReal Address%cVirtual Address%cBytes Received%cBytes "
                      "Sent%cConnected Since%cConnected Since (time_t)",
                      sep, sep, sep, sep, sep, sep, sep, sep);
        hash_iterator_init(m->hash, &hi);
        while ((he = hash_iterator_next(&hi))) {
            struct gc_arena gc = gc_new();
            const struct multi_instance *mi = (const struct multi_instance *)he->value;
            // A reporting address of 0, which a client has before its admission, prints as an
            // empty field, so the number of columns stays the same.
            if (!mi->halt)
                status_printf(so, "CLIENT_LIST%c%s%c%s%c%s%c%llu%c%llu%c%s%c%u", sep,
                              tls_common_name(mi->context.c2.tls_multi, false), sep,
                              mroute_addr_print(&mi->real, &gc), sep,
                              print_in_addr_t(mi->reporting_addr, INADDR_PRINT_EMPTY_IF_ZERO, &gc), sep,
                              (unsigned long long)mi->context.c2.link_read_bytes, sep,
                              (unsigned long long)mi->context.c2.link_write_bytes, sep,
                              time_string(mi->created, 0, false, &gc), sep, (unsigned int)mi->created);
            gc_free(&gc);
        }
        hash_iterator_free(&hi);

        status_printf(so,
                      "HEADER%cROUTING_TABLE%cVirtual Address%cCommon Name%cReal Address%cLast Ref%cLast Ref "
                      "(time_t)",
                      sep, sep, sep, sep, sep, sep);
        hash_iterator_init(m->vhash, &hi);
        while ((he = hash_iterator_next(&hi))) {
            struct gc_arena gc = gc_new();
            const struct multi_route *route = (const struct multi_route *)he->value;
            if (multi_route_defined(m, route)) {
                const struct multi_instance *mi = route->instance;
                status_printf(so, "ROUTING_TABLE%c%s%s%c%s%c%s%c%s%c%u", sep, mroute_addr_print(&route->addr, &gc),
                              (route->flags & ROUTE_IS_CACHE) ? "C" : "", sep,
                              tls_common_name(mi->context.c2.tls_multi, false), sep,
                              mroute_addr_print(&mi->real, &gc), sep,
                              time_string(route->last_reference, 0, false, &gc), sep,
                              (unsigned int)route->last_reference);
            }
            gc_free(&gc);
        }
        hash_iterator_free(&hi);

        if (m->mbuf)
            status_printf(so, "GLOBAL_STATS%cMax bcast/mcast queue length%c%d", sep, sep,
                          mbuf_maximum_queued(m->mbuf));
        status_printf(so, "END");
    } else {
        // An unknown version yields this single line and no END marker.
        status_printf(so, "ERROR: bad status format version number");
    }

    status_flush(so);
    gc_free(&gc_top);
}

// ================================================================ top instance and signals

void tunnel_server(struct context *top)
{
    ASSERT(top->options.mode == RUN_MODE_SERVER);
    // The protocol picks the loop, which runs until the server is to stop; a protocol other than
    // these two trips the assertion.
    switch (top->options.ce.proto) {
    case PROTO_UDPv4:
        tunnel_server_udp(top);
        break;
    case PROTO_TCPv4_SERVER:
        tunnel_server_tcp(top);
        break;
    default:
        ASSERT(0);
    }
}

void multi_top_init(struct multi_context *m, const struct context *top, const int alloc_buffers)
{
    inherit_context_top(&m->top, top);
    // Cleared before the choice, so that without alloc_buffers the copy refers to no packet
    // buffers and multi_top_free does not release those of the original context.
    m->top.c2.buffers = nullptr;
    if (alloc_buffers)
        m->top.c2.buffers = init_context_buffers(&top->c2.frame);
}

void multi_top_free(struct multi_context *m)
{
    // The pointer is saved first because closing the context may clear the place that holds it,
    // and the buffers have to be freed after the close.
    struct context_buffers *b = m->top.c2.buffers;
    close_context(&m->top, -1, CLOSE_FREE_GC);
    free_context_buffers(b);
    m->top.c2.buffers = nullptr;
}

// Writes the pool when forced, whatever the store's own trigger says; the per-second call does not
// force it and so follows the trigger's interval. Without a pool or a store nothing happens.
void multi_ifconfig_pool_persist(struct multi_context *m, int force)
{
    if (m->ifconfig_pool && m->top.c1.ifconfig_pool_persist &&
        (force || ifconfig_pool_write_trigger(m->top.c1.ifconfig_pool_persist)))
        ifconfig_pool_write(m->top.c1.ifconfig_pool_persist, m->ifconfig_pool);
}

void multi_process_per_second_timers_dowork(struct multi_context *m)
{
    multi_reap_process(m);
    if (m->top.c1.status_output && status_trigger(m->top.c1.status_output))
        multi_print_status(m, m->top.c1.status_output, m->status_file_version);
    multi_ifconfig_pool_persist(m, false);
    gremlin_flood_clients(m);
}

// SIGUSR2 asks for a status report and returns false, so the server loop goes on. Any other signal
// returns true and is left for the caller to act on.
int multi_process_signal(struct multi_context *m)
{
    if (m->top.sig->signal_received == SIGUSR2) {
        // Opened without a file name, so the report goes to the log at the given level.
        struct status_output *so = status_open(nullptr, 0, LOGF_INFO, nullptr, 0);
        multi_print_status(m, so, m->status_file_version);
        status_close(so);
        signal_handled(m->top.sig, SIGUSR2);  // a SIGTERM meanwhile stays
        return false;
    }
    return true;
}

void multi_close_instance_on_signal(struct multi_context *m, struct multi_instance *mi)
{
    // The signal is remapped before it is printed, so that the log shows the one that takes
    // effect. After this function the instance may be freed.
    remap_signal(&mi->context);
    set_prefix(mi);
    print_signal(mi->context.sig, "client-instance", LOGF_MULTI_INFO);
    clear_prefix();
    multi_close_instance(m, mi, false);
}

// Ends the client at once instead of waiting for its next post to notice the signal.
void multi_signal_instance(struct multi_context *m, struct multi_instance *mi, const int sig)
{
    mi->context.sig->signal_received = sig;
    multi_close_instance_on_signal(m, mi);
}

// ================================================================ management callbacks

struct multi_instance *lookup_by_cid(struct multi_context *m, const unsigned long cid)
{
    // Returns null for an unknown id and for a halted client, so the management calls below can
    // use the result without a further test of its state. The table is checked because it exists
    // just between multi_init and multi_uninit.
    if (m && m->cid_hash) {
        struct multi_instance *mi = (struct multi_instance *)hash_lookup(m->cid_hash, &cid);
        if (mi && !mi->halt)
            return mi;
    }
    return nullptr;
}

void management_callback_status(void *arg, const int version, struct status_output *so)
{
    struct multi_context *m = (struct multi_context *)arg;
    // Version 0 means that the caller has no preference and gets the configured one.
    multi_print_status(m, so, version ? version : m->status_file_version);
}

int management_callback_n_clients(void *arg)
{
    const struct multi_context *m = (const struct multi_context *)arg;
    return m->n_clients;
}

// Ends the live sessions whose common name equals del_cn exactly. There may be several when
// duplicate names are permitted. The result is their number, 0 if there was no match.
int management_callback_kill_by_cn(void *arg, const char *del_cn)
{
    struct multi_context *m = (struct multi_context *)arg;
    struct hash_iterator hi;
    struct hash_element *he;
    int count = 0;

    hash_iterator_init(m->iter, &hi);
    while ((he = hash_iterator_next(&hi))) {
        struct multi_instance *mi = (struct multi_instance *)he->value;
        if (!mi->halt) {
            const char *cn = tls_common_name(mi->context.c2.tls_multi, false);
            if (cn && !strcmp(cn, del_cn)) {
                multi_signal_instance(m, mi, SIGTERM);
                ++count;
            }
        }
    }
    hash_iterator_free(&hi);
    return count;
}

// The address and the port are given in host byte order and converted here. The port takes part in
// the comparison, so other clients behind the same address are left alone.
int management_callback_kill_by_addr(void *arg, const in_addr_t addr, const int port)
{
    struct multi_context *m = (struct multi_context *)arg;
    struct corvane_sockaddr saddr;
    struct mroute_addr maddr;
    int count = 0;

    memset(&saddr, 0, sizeof(saddr));
    saddr.sa.sin_family = AF_INET;
    saddr.sa.sin_addr.s_addr = htonl(addr);
    saddr.sa.sin_port = htons((uint16_t)port);
    if (mroute_extract_corvane_sockaddr(&maddr, &saddr, true)) {
        struct hash_iterator hi;
        struct hash_element *he;
        hash_iterator_init(m->iter, &hi);
        while ((he = hash_iterator_next(&hi))) {
            struct multi_instance *mi = (struct multi_instance *)he->value;
            if (!mi->halt && mroute_addr_equal(&maddr, &mi->real)) {
                multi_signal_instance(m, mi, SIGTERM);
                ++count;
            }
        }
        hash_iterator_free(&hi);
    }
    return count;
}

// Matters for TCP alone, where the event set lives in m->mtcp.
void management_delete_event(void *arg, const int event)
{
    struct multi_context *m = (struct multi_context *)arg;
    if (m->mtcp)
        multi_tcp_delete_event(m->mtcp, event);
}

// Unlike the two functions above, this does not close the instance: it sends the client a restart
// message. True therefore says that the client was found, not that it is gone.
bool management_kill_by_cid(void *arg, const unsigned long cid)
{
    struct multi_context *m = (struct multi_context *)arg;
    struct multi_instance *mi = lookup_by_cid(m, cid);
    if (mi) {
        send_restart(&mi->context);
        return true;
    }
    return false;
}

// Delivers the management client's verdict on a key. This function owns cc_config: the list passes
// to the instance if the key was accepted and the client is not yet established, and is otherwise
// freed before the return. False means that the client or the key was not found or the verdict was
// not taken.
bool management_client_auth(void *arg, const unsigned long cid, const unsigned int mda_key_id, const bool auth,
                            const char *reason, const char *client_reason, struct buffer_list *cc_config)
{
    struct multi_context *m = (struct multi_context *)arg;
    struct multi_instance *mi = lookup_by_cid(m, cid);
    bool cc_config_owned = true;
    bool ret = false;

    if (mi) {
        ret = tls_authenticate_key(mi->context.c2.tls_multi, mda_key_id, auth, client_reason);
        if (ret) {
            if (auth) {
                // The stored options are read once, in multi_connection_established. For a client
                // that is past that point, as in a later key renewal, they would have no use.
                if (!mi->connection_established_flag) {
                    set_cc_config(mi, cc_config);
                    cc_config_owned = false;
                }
            } else {
                if (reason)
                    msg(LOGF_MULTI_INFO, "MULTI: connection rejected: %s, CLI:%s", reason,
                        client_reason ? client_reason : "[NULL]");
                if (mi->connection_established_flag)
                    send_auth_failed(&mi->context, client_reason);
            }
            // The TLS layer merged the verdict; the instance acts on it at
            // once (runs its client-connect sequence, sends the refusal)
            // instead of at its next wakeup.
            context_immediate_reschedule(&mi->context);
            multi_schedule_context_wakeup(m, mi);
        }
    }
    if (cc_config_owned && cc_config)
        buffer_list_free(cc_config);
    return ret;
}

// The string belongs to the client's TLS state and is not a copy, so it is valid no longer than
// that state. Null means that there is no such client or no TLS state.
char *management_get_peer_info(void *arg, const unsigned long cid)
{
    struct multi_context *m = (struct multi_context *)arg;
    struct multi_instance *mi = lookup_by_cid(m, cid);
    if (mi && mi->context.c2.tls_multi)
        return (char *)tls_get_peer_info(mi->context.c2.tls_multi);
    return nullptr;
}

// Takes ownership of the list and frees it in each case, including when the id is unknown. The
// result is true just when the filter rules were loaded.
bool management_client_pf(void *arg, const unsigned long cid, struct buffer_list *pf_config)
{
    struct multi_context *m = (struct multi_context *)arg;
    struct multi_instance *mi = lookup_by_cid(m, cid);
    bool ret = false;
    if (mi && pf_config) {
        ret = pf_load_from_buffer_list(&mi->context, pf_config);
    }
    if (pf_config)
        buffer_list_free(pf_config);
    return ret;
}

// Registers the functions above with m as their argument, so m must stay valid until
// uninit_management_callback_multi is called. The memset leaves entries that are not set here
// null.
void init_management_callback_multi(struct multi_context *m)
{
    if (management) {
        struct management_callback cb;
        memset(&cb, 0, sizeof(cb));
        cb.arg = m;
        cb.flags = MGMT_CB_SERVER;
        cb.status = management_callback_status;
        cb.show_net = management_show_net_callback;
        cb.kill_by_cn = management_callback_kill_by_cn;
        cb.kill_by_addr = management_callback_kill_by_addr;
        cb.delete_event = management_delete_event;
        cb.n_clients = management_callback_n_clients;
        cb.kill_by_cid = management_kill_by_cid;
        cb.client_auth = management_client_auth;
        cb.get_peer_info = management_get_peer_info;
        cb.client_pf = management_client_pf;
        cb.http_proxy_fallback_cmd = nullptr;
        management_set_callback(management, &cb);
    }
}

void uninit_management_callback_multi(struct multi_context *m)
{
    (void)m;
    uninit_management_callback();
}
