// The multi-client server core on a server state built from real options,
// with small client instances in place of full TLS sessions: routing between
// clients and internal routes (learn, cache, ageing, reaping), the
// learn-address script's arguments, the client-connect sequence (client-config
// files, a client-connect script's file, refusals, pool addresses,
// --duplicate-cn), status output in its three versions, and the management
// callbacks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/options.h"
#include "core/buffer.h"
#include "core/env_set.h"
#include "core/error.h"
#include "core/misc.h"
#include "core/otime.h"
#include "core/plugin.h"
#include "core/status.h"
#include "crypto/ssl.h"
#include "engine/corvane.h"
#include "engine/init.h"
#include "manage/manage.h"
#include "net/socket.h"
#include "net/tun.h"
#include "server/multi.h"
#include "tests/core/fd_table.h"

namespace {

in_addr_t ip(const char *dotted) { return ntohl(inet_addr(dotted)); }

// Makes a key for lookups in the virtual-address table. It is returned by value, so the tests that
// take the address of the result through a const reference may use that pointer only until the end
// of the same statement.
struct mroute_addr host_key(const char *dotted, int netbits = -1)
{
    struct mroute_addr a;
    mroute_addr_init(&a);
    mroute_extract_in_addr_t(&a, ip(dotted));
    // Zero is a possible prefix length, so a plain host key is asked for with -1. A netbits value
    // means nothing to a reader of the key without the type flag, so both are set together.
    if (netbits >= 0) {
        a.type |= ADDR_HAS_NETBITS;
        a.netbits = (uint8_t)netbits;
    }
    return a;
}

// A file that does not exist reads as the empty string. Tests that expect a script not to have
// written anything, or to have written exact lines, therefore need no separate check for the file.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A newline at the end adds no empty element: "a\nb\n" gives two lines and the empty string gives
// none, so the size of the result can be compared with the number of lines written.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        // Drops one carriage return, so CRLF and LF text compare equal. The emptiness test must
        // come first, as back() on an empty string is undefined.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

// Expected times go through the program's own time_string, so the comparisons depend neither on
// the time zone of the machine nor on a format spelled out in the tests.
std::string tstr(time_t t)
{
    // The text lives in this arena, so it has to be copied into the std::string before gc_free
    // runs.
    struct gc_arena gc = gc_new();
    std::string s = time_string(t, 0, false, &gc);
    gc_free(&gc);
    return s;
}

// A stand-in for a TLS session that has authenticated its peer: one key in the
// active state, and the peer's common name.
struct fake_tls {
    // What a context's tls_multi points to. It sits in the same allocation as the key below, so
    // one free releases both.
    struct tls_multi multi;
    // Reached through multi.key_scan[0]. Tests change its flags there to turn the finished login
    // into one that still waits for a verdict.
    struct key_state ks;
};

// Owns a zeroed server context and everything the server merely points at. The order of use is
// fixed: SetUp gives default options, the test adjusts m_->top.options, build() creates the tables
// from them, and add_client() copies them for each client. An option of the server that is changed
// after add_client() does not reach the copy of that client, so such tests write to the client's
// own options.
class MultiTest : public ::testing::Test {
protected:
    // A static list behind a function, because the log callback is a plain function without access
    // to the fixture object. It outlives a single test, which is why SetUp empties it.
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    // push_back makes a std::string copy, so the line stays readable after the logger reuses its
    // buffer.
    static void capture(void *, unsigned, const char *s) { lines().push_back(s); }

    // Sets up logging and the clock first, then the scratch directory, then the options that refer
    // to that directory. The tables are left to build(), so that a test can still change options.
    void SetUp() override
    {
        error_reset();
        // The tests match the text of informational messages such as "MULTI: Learn", so the
        // verbosity is fixed here and does not depend on what an earlier test left.
        set_debug_level(4, 0);
        // Lines left from the previous test would satisfy logged() in this one.
        lines().clear();
        vo_ = {nullptr, 0, capture};
        msg_set_virtual_output(&vo_);
        // Refreshes the cached clock now, from which the creation times and route ages in these
        // tests are derived.
        update_time();
        // script_security is a global that several tests raise. TearDown puts this value back, so
        // that the order of the tests does not matter.
        saved_security_ = script_security;

        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/corvane_multi_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;

        // A C structure that TearDown releases with free, so it comes from calloc. The zero fill
        // also leaves the pointers that are not set below as null.
        m_ = (struct multi_context *)calloc(1, sizeof(struct multi_context));
        init_options(&m_->top.options, true);
        m_->top.options.mode = RUN_MODE_SERVER;
        m_->top.options.dev = "tun";
        m_->top.options.topology = TOPOLOGY_NET30;
        // Client-connect return files are created in this directory, which lets tests look for
        // leftovers by name and has them removed with the rest.
        m_->top.options.tmp_dir = strdup_keep(dir_);
        m_->top.gc = gc_new();
        m_->top.sig = &top_sig_;
        tt_.type = DEV_TYPE_TUN;
        tt_.topology = TOPOLOGY_NET30;
        tt_.local = ip("10.8.0.1");
        tt_.remote_netmask = ip("10.8.0.2");
        // No device is opened; -1 marks the descriptor as absent, since 0 would be a real one.
        tt_.fd = -1;
        // Points at a fixture member, as do the contexts of the clients, so the one device
        // description must outlive them.
        m_->top.c1.tuntap = &tt_;
    }

    void TearDown() override
    {
        // A test may never have called build(), and a derived fixture may already have taken the
        // server down. In both cases there is nothing to undo here.
        if (built_) {
            multi_uninit(m_);
            built_ = false;
        }
        uninit_options(&m_->top.options);
        gc_free(&m_->top.gc);
        free(m_);
        for (auto *t : tls_) {
            free(t->multi.session[TM_ACTIVE].common_name);
            free(t->multi.locked_cn);
            free(t->multi.client_reason);
            free(t);
        }
        // These go after uninit_options, because option fields hold bare pointers into them.
        for (char *s : strings_)
            free(s);
        // Detaches the logger before vo_ goes away with the fixture object.
        msg_set_virtual_output(nullptr);
        error_reset();
        script_security = saved_security_;
        // Removes scripts, logs and client files in one go. A failure is reported against the test
        // without cutting the rest of TearDown short.
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir_;
    }

    // Option fields are bare char pointers that do not own their text. The copy stays at the same
    // address until TearDown, even when the vector of pointers grows and moves.
    const char *strdup_keep(const std::string &s)
    {
        char *p = strdup(s.c_str());
        strings_.push_back(p);
        return p;
    }

    // Builds the server state; options are final by then.
    void build()
    {
        // The tables, the pool and the limits are derived from the options at this moment. built_
        // is set afterwards so that TearDown knows that there is a server to take down.
        multi_init(m_, &m_->top, false, 1);
        built_ = true;
    }

    // A client instance as the UDP loop would hold it after creation: in the
    // real-address, iterator and client-id tables, with its own options copy,
    // environment and link address. cn NULL: no common name yet.
    struct multi_instance *add_client(const char *cn, const char *real_ip, int port)
    {
        // Allocated like a C object because the server code releases the record itself, once the
        // last reference to it is gone.
        struct multi_instance *mi = (struct multi_instance *)calloc(1, sizeof(*mi));
        mi->gc = gc_new();
        // The one reference that the live instance holds on itself. Learned routes add to it, so a
        // client without routes is back at 1.
        mi->refcount = 1;
        // No pool slot yet. The value has to be -1, because 0 is the handle of the first slot.
        mi->vaddr_handle = -1;
        mi->created = now;

        struct context *c = &mi->context;
        // A borrowed-everything context: its close frees only its own arenas.
        c->mode = CTX_MODE_TOP_CLONE;
        // The arena must exist before the signal record, the environment and the link information
        // below are allocated from it.
        c->gc = gc_new();
        ALLOC_OBJ_CLEAR_GC(c->sig, struct signal_info, &c->gc);
        // A plain structure copy leaves the client and the server sharing whatever the options
        // point at. options_detach has to follow directly, before a client-specific directive is
        // read into the copy.
        c->options = m_->top.options;
        options_detach(&c->options);
        c->c1.tuntap = &tt_;
        c->c2.es = env_set_create(&c->gc);
        ALLOC_OBJ_CLEAR_GC(c->c2.link_socket_info, struct link_socket_info, &c->gc);
        // Points into this same context, so the address that is filled in next is also the one
        // seen through the link information.
        c->c2.link_socket_info->lsa = &c->c1.link_socket_addr;
        struct corvane_sockaddr *sa = &c->c1.link_socket_addr.actual.dest;
        sa->sa.sin_family = AF_INET;
        // inet_addr already gives the network order that sin_addr needs, so ip() with its
        // conversion to host order would be wrong here.
        sa->sa.sin_addr.s_addr = inet_addr(real_ip);
        sa->sa.sin_port = htons((uint16_t)port);
        mroute_extract_corvane_sockaddr(&mi->real, sa, true);
        // The connect sequence has not run yet. multi_connection_established moves this to
        // succeeded, failed or partial, and the tests read the result here.
        c->c2.context_auth = CTX_AUTH_PENDING;
        c->c2.push_reply_deferred = true;

        fake_tls *t = (fake_tls *)calloc(1, sizeof(fake_tls));
        t->multi.opt.server = true;
        // An active key that is already authenticated lets multi_connection_established go through
        // in one call. The deferred tests clear the second flag again.
        t->ks.state = S_ACTIVE;
        t->ks.authenticated = true;
        t->multi.key_scan[0] = &t->ks;
        // strdup must not be given null; leaving the name unset is what makes the client show up
        // as UNDEF.
        if (cn)
            t->multi.session[TM_ACTIVE].common_name = strdup(cn);
        // Recorded for TearDown, because the context below only borrows the state.
        tls_.push_back(t);
        c->c2.tls_multi = &t->multi;

        // Each did_ flag records a step that was really made, so that closing the instance undoes
        // exactly those. An entry added without its flag would stay in the table after the
        // instance is gone.
        mi->did_open_context = true;
        EXPECT_TRUE(hash_add(m_->hash, &mi->real, mi, false));
        mi->did_real_hash = true;
        EXPECT_TRUE(hash_add(m_->iter, &mi->real, mi, false));
        mi->did_iter = true;
        // The id must be assigned before the entry is added, as the table is given a pointer to
        // this field as its key. Ids are handed out in sequence, so with a single client the value
        // cid + 1 belongs to nobody, which later tests rely on.
        c->c2.mda_context.cid = m_->cid_counter++;
        EXPECT_TRUE(hash_add(m_->cid_hash, &c->c2.mda_context.cid, mi, false));
        mi->did_cid_hash = true;
        generate_prefix(mi);
        clear_prefix();
        return mi;
    }

    // The client's TLS session is gone with its instance record; keep its name readable.
    static const char *cn_of(const struct multi_instance *mi)
    {
        return tls_common_name(mi->context.c2.tls_multi, false);
    }

    bool logged(const std::string &t) const { return count_logged(t) > 0; }
    // Counts lines that contain the text, not occurrences: a line with two matches counts once.
    // The count covers what was captured since lines() was last cleared.
    int count_logged(const std::string &t) const
    {
        int n = 0;
        for (const auto &l : lines())
            if (l.find(t) != std::string::npos)
                ++n;
        return n;
    }

    // A shell script in the test directory.
    std::string script(const char *name, const std::string &body)
    {
        const std::string path = dir_ + "/" + name;
        // The temporary stream closes the file at the end of this statement. That matters on
        // Linux, where a file that is still open for writing cannot be executed.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }

    // Counts entries and not usable routes: one that has expired, or whose client was closed, is
    // included until the reaper deletes it.
    int n_routes() const { return hash_n_elements(m_->vhash); }

    // Zeroed in SetUp. Its top context is filled before build() and has to survive multi_init.
    struct multi_context *m_ = nullptr;
    // The one tunnel description, shared by the server and the clients and owned by the fixture.
    struct tuntap tt_ {};
    struct signal_info top_sig_ {};
    // The logger keeps a pointer to this, so it has to stay alive for as long as it is registered.
    struct virtual_output vo_ {};
    std::vector<fake_tls *> tls_;
    // Owns the option strings made by strdup_keep.
    std::vector<char *> strings_;
    // The scratch directory of this test, without a slash at the end.
    std::string dir_;
    // True while there is server state to take down; whoever calls multi_uninit must clear it.
    bool built_ = false;
    int saved_security_ = SCRIPT_SEC_BUILTIN;
};

// ---------------------------------------------------------------- state

TEST_F(MultiTest, InitBuildsTablesFromOptions)
{
    // One size that is no power of two and one that is: the first shows the rounding up, from 100
    // to 128 buckets, and the second is kept as it is.
    m_->top.options.real_hash_size = 100;
    m_->top.options.virtual_hash_size = 65536;
    build();
    EXPECT_TRUE(logged("MULTI: multi_init called, r=100 v=65536"));
    EXPECT_EQ(hash_n_buckets(m_->hash), 128);
    EXPECT_EQ(hash_n_buckets(m_->vhash), 65536);
    // This table is used for walking over the clients, and one bucket is enough for that.
    EXPECT_EQ(hash_n_buckets(m_->iter), 1);
    EXPECT_EQ(hash_n_buckets(m_->cid_hash), 128);
    // 65536 buckets at a 256th of the table per pass give 256.
    EXPECT_EQ(m_->reaper->buckets_per_pass, 256);
    EXPECT_EQ(m_->max_clients, 1024);
    EXPECT_EQ(m_->tcp_queue_limit, 64);
    EXPECT_EQ(m_->status_file_version, 1);
    // No pool option was set, and a missing pool is a null pointer, not an empty pool.
    EXPECT_EQ(m_->ifconfig_pool, nullptr);
    // The server's own tunnel address is kept as a key, so that learning can compare against it
    // and refuse it.
    EXPECT_TRUE(mroute_addr_equal(&m_->local, &(const struct mroute_addr &)host_key("10.8.0.1")));
    EXPECT_EQ(m_->top.c1.tuntap, &tt_);  // the top context survives the reset
}

TEST_F(MultiTest, ReapPassSize)
{
    const struct {
        // A pass covers a 256th of the table, held between 16 and 1024 buckets. 8192 gives 32;
        // 4096 gives exactly 16; 256 and 1 would give 1 and 0 and are raised to 16; 1 << 20 would
        // give 4096 and is cut to 1024.
        int n, want;
    } rows[] = {{256, 16}, {4096, 16}, {8192, 32}, {65536, 256}, {1 << 20, 1024}, {1, 16}};
    for (const auto &r : rows)
        EXPECT_EQ(reap_buckets_per_pass(r.n), r.want) << r.n;
}

TEST_F(MultiTest, PrefixAndLabel)
{
    build();
    struct multi_instance *named = add_client("alice", "10.1.2.3", 1194);
    // Without a common name the label is the address alone, with no slash before it.
    struct multi_instance *anon = add_client(nullptr, "10.1.2.4", 5000);
    struct gc_arena gc = gc_new();
    EXPECT_STREQ(multi_instance_string(named, false, &gc), "alice/10.1.2.3:1194");
    EXPECT_STREQ(multi_instance_string(anon, false, &gc), "10.1.2.4:5000");
    // For a missing instance the second argument chooses between a null result, which a caller can
    // test, and the printable "UNDEF".
    EXPECT_EQ(multi_instance_string(nullptr, true, &gc), nullptr);
    EXPECT_STREQ(multi_instance_string(nullptr, false, &gc), "UNDEF");
    EXPECT_STREQ(mi_prefix(named), "alice/10.1.2.3:1194");
    // mi_prefix reads the stored label, so dropping that label changes its answer although the
    // name and address of the client are still there.
    ungenerate_prefix(named);
    EXPECT_STREQ(mi_prefix(named), "UNDEF_I");
    EXPECT_STREQ(mi_prefix(nullptr), "UNDEF_I");
    gc_free(&gc);
}

TEST_F(MultiTest, CloseTakesTheInstanceOutOfEveryTable)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    struct multi_instance *b = add_client("bob", "10.1.2.4", 1194);
    // The learned route takes a reference on the instance. That is what keeps the record in memory
    // after the close below.
    multi_learn_in_addr_t(m_, a, ip("10.8.0.6"), -1, true);
    // Both pointers are set by hand, so that the close has a stale reference to clear in each
    // place.
    m_->pending = a;
    m_->earliest_wakeup = a;
    // Read before the close, since the context should not be used afterwards.
    const unsigned long cid = a->context.c2.mda_context.cid;

    multi_close_instance(m_, a, false);  // the route still holds the record
    EXPECT_EQ(m_->pending, nullptr);
    EXPECT_EQ(m_->earliest_wakeup, nullptr);
    EXPECT_EQ(hash_n_elements(m_->hash), 1);
    EXPECT_EQ(hash_n_elements(m_->iter), 1);
    EXPECT_EQ(lookup_by_cid(m_, cid), nullptr);
    // The other client must be untouched by the removal.
    EXPECT_EQ(lookup_by_cid(m_, b->context.c2.mda_context.cid), b);
    EXPECT_EQ(n_routes(), 1);  // invalid, still there
    // The route is still in the table, but its instance is closed, so the lookup has to treat it
    // as absent.
    EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("10.8.0.6"), true),
              nullptr);
    multi_reap_all(m_);  // frees the record (the sanitizer build checks it)
    EXPECT_EQ(n_routes(), 0);
}

// ---------------------------------------------------------------- routing

TEST_F(MultiTest, RoutesByVirtualAddressAndInternalRoutes)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    struct multi_instance *b = add_client("bob", "10.1.2.4", 1194);
    // A successful learn returns the instance that now owns the address; a refused one returns
    // null.
    EXPECT_EQ(multi_learn_in_addr_t(m_, a, ip("10.8.0.6"), -1, true), a);
    EXPECT_EQ(multi_learn_in_addr_t(m_, b, ip("10.8.0.10"), -1, true), b);
    EXPECT_TRUE(logged("MULTI: Learn: 10.8.0.6 -> alice/10.1.2.3:1194"));

    // Imports the directive under the permission mask of client-specific sources, as a client's
    // own file would. This only fills the option list; multi_add_iroutes turns the list into
    // routes.
    options_string_import(&a->context.options, "iroute 192.168.10.0 255.255.255.0", LOGF_IMPORT_ERROR,
                          PERMIT_MASK_CLIENT_INSTANCE, nullptr, nullptr);
    multi_add_iroutes(m_, a);
    EXPECT_TRUE(logged("MULTI: internal route 192.168.10.0/24 -> alice/10.1.2.3:1194"));
    // Sampled after alice's subnet was added, because adding a subnet changes the generation
    // itself.
    const unsigned int gen = m_->route_helper->cache_generation;

    const struct {
        const char *addr;
        struct multi_instance *want;
    } rows[] = {
        {"10.8.0.6", a}, {"10.8.0.10", b}, {"192.168.10.5", a}, {"192.168.11.5", nullptr},
        {"10.8.0.1", nullptr},  // the server's own address is never a client's
        {"10.8.0.7", nullptr},
    };
    for (const auto &r : rows)
        EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key(r.addr), true),
                  r.want)
            << r.addr;

    // Without CIDR routing only exact keys match.
    EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("192.168.10.77"), false),
              nullptr);

    // The subnet hit left a cache route for the host.
    struct multi_route *cache = (struct multi_route *)hash_lookup(m_->vhash, &(const struct mroute_addr &)host_key("192.168.10.5"));
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->flags, ROUTE_IS_CACHE | ROUTE_IS_AGEABLE);
    // The route carries the generation under which it was made. It counts as valid only while that
    // is still the current one.
    EXPECT_EQ(cache->cache_generation, gen);
    EXPECT_EQ(cache->instance, a);
    EXPECT_EQ(a->route_count, 3);  // address, subnet, cache route

    // A subnet iroute of another client invalidates every cache route at once.
    options_string_import(&b->context.options, "iroute 172.16.0.0 255.255.0.0", LOGF_IMPORT_ERROR,
                          PERMIT_MASK_CLIENT_INSTANCE, nullptr, nullptr);
    multi_add_iroutes(m_, b);
    EXPECT_NE(m_->route_helper->cache_generation, gen);
    EXPECT_FALSE(multi_route_defined(m_, cache));
    // The lookup falls back to the /24 and learns the host again. The old cache pointer should not
    // be used from here on.
    EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("192.168.10.5"), true), a);
    EXPECT_TRUE(logged("MULTI: Learn: 192.168.10.5 -> alice/10.1.2.3:1194"));
    EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("172.16.3.4"), true), b);

    // A host iroute leaves the generation alone.
    const unsigned int gen2 = m_->route_helper->cache_generation;
    // This only adds to bob's option list; multi_add_iroutes is not called again for it.
    options_string_import(&b->context.options, "iroute 192.168.99.1", LOGF_IMPORT_ERROR,
                          PERMIT_MASK_CLIENT_INSTANCE, nullptr, nullptr);
    b->did_iroutes = false;
    multi_del_iroutes(m_, b);
    EXPECT_NE(m_->route_helper->cache_generation, gen2);  // the /16 went away
    // Sampled again, so that the comparison below sees the effect of the host route alone.
    const unsigned int gen3 = m_->route_helper->cache_generation;
    // A netbits value of -1 marks a single host. It needs no longest-prefix search, so existing
    // cache routes remain right and the generation can stay.
    struct iroute host_only = {ip("192.168.99.1"), -1, nullptr};
    mroute_helper_add_iroute(m_->route_helper, &host_only);
    EXPECT_EQ(m_->route_helper->cache_generation, gen3);
    // Takes the route out again with the same record, so that the helper is left as it was before
    // the addition.
    mroute_helper_del_iroute(m_->route_helper, &host_only);
}

TEST_F(MultiTest, CacheRoutesAgeAndTheReaperDeletesThem)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    options_string_import(&a->context.options, "iroute 192.168.10.0 255.255.255.0", LOGF_IMPORT_ERROR,
                          PERMIT_MASK_CLIENT_INSTANCE, nullptr, nullptr);
    multi_add_iroutes(m_, a);
    // A named key, as it is used over several statements.
    const struct mroute_addr h = host_key("192.168.10.5");
    ASSERT_EQ(multi_get_instance_by_virtual_addr(m_, &h, true), a);
    struct multi_route *cache = (struct multi_route *)hash_lookup(m_->vhash, &h);
    ASSERT_NE(cache, nullptr);

    // Exact hits refresh the route; 60 idle seconds make it invalid.
    cache->last_reference = now - 60;
    // Both sides of the limit: at an age of exactly 60 seconds the route still counts, at 61 it
    // does not.
    EXPECT_TRUE(multi_route_defined(m_, cache));
    cache->last_reference = now - 61;
    EXPECT_FALSE(multi_route_defined(m_, cache));
    // An expired route is merely ignored by lookups. It remains an entry of the table until the
    // sweep on the next line.
    const int before = n_routes();
    multi_reap_all(m_);
    EXPECT_EQ(n_routes(), before - 1);
    // The subnet route is not ageable, so the sweep leaves it and its share of the client's count
    // in place.
    EXPECT_EQ(a->route_count, 1);  // the subnet route stays
    // Looked up again by key, because the earlier cache pointer refers to a deleted route by now.
    EXPECT_EQ(hash_lookup(m_->vhash, &h), nullptr);
}

TEST_F(MultiTest, ReaperSweepsOneSliceEachSecond)
{
    build();  // 256 buckets, 16 per pass
    EXPECT_EQ(m_->reaper->buckets_per_pass, 16);
    // The reaper runs at most once for a given value of now, so a last call in the current second
    // makes the next call do nothing.
    m_->reaper->last_call = now;
    multi_reap_process(m_);
    EXPECT_EQ(m_->reaper->bucket_base, 0);  // already ran this second
    m_->reaper->last_call = now - 1;
    // Sixteen passes of 16 buckets cover the 256 buckets of the table, so the base climbs from 16
    // to 256.
    for (int i = 1; i <= 16; ++i) {
        // The cached clock stands still during the loop, so the last call is set back by a second
        // to let each pass run.
        m_->reaper->last_call = now - 1;
        multi_reap_process(m_);
        EXPECT_EQ(m_->reaper->bucket_base, 16 * i);
    }
    m_->reaper->last_call = now - 1;
    multi_reap_process(m_);
    EXPECT_EQ(m_->reaper->bucket_base, 16);  // wrapped to 0, then advanced
}

TEST_F(MultiTest, RouteQuotaRefusesTheExtraRoute)
{
    // Has to be set before add_client, which gives the client its copy of the options.
    m_->top.options.max_routes_per_client = 2;
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    EXPECT_EQ(multi_learn_in_addr_t(m_, a, ip("10.8.0.6"), -1, true), a);
    EXPECT_EQ(multi_learn_in_addr_t(m_, a, ip("10.8.0.7"), -1, false), a);
    // The third route is over the quota of 2. It must be refused without changing the client's
    // count or the table.
    EXPECT_EQ(multi_learn_in_addr_t(m_, a, ip("10.8.0.8"), -1, false), nullptr);
    EXPECT_TRUE(logged(
        "MULTI ROUTE: route quota (2) exceeded for alice/10.1.2.3:1194 (see --max-routes-per-client option)"));
    EXPECT_TRUE(logged("MULTI: Learn FAILED: 10.8.0.8 -> alice/10.1.2.3:1194"));
    EXPECT_EQ(a->route_count, 2);
    EXPECT_EQ(n_routes(), 2);
}

TEST_F(MultiTest, MacAddressMovesBetweenClientsAndUnlearnableKeysAreIgnored)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    struct multi_instance *b = add_client("bob", "10.1.2.4", 1194);
    struct mroute_addr mac;
    // Built by hand, because host_key makes IPv4 keys only. The kind and the length are part of
    // the key along with the six bytes.
    mroute_addr_init(&mac);
    mac.type = ADDR_KIND_ETHER;
    mac.len = 6;
    // The lowest bit of the first byte, 0x02, is clear, so this is the address of a single station
    // and can be learned.
    const uint8_t bytes[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(mac.addr, bytes, 6);
    EXPECT_EQ(multi_learn_addr(m_, a, &mac, 0), a);
    // Learning the same address for bob moves the one route over. Alice loses it from her count
    // and gets back the reference it held, which leaves her at 1.
    EXPECT_EQ(multi_learn_addr(m_, b, &mac, 0), b);
    EXPECT_EQ(a->route_count, 0);
    EXPECT_EQ(b->route_count, 1);
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &mac, false), b);

    struct mroute_addr group = mac;
    // 0x01 has the lowest bit set, which marks a group address. That can be a destination but not
    // the address of one client.
    group.addr[0] = 0x01;  // Ethernet group address
    EXPECT_EQ(multi_learn_addr(m_, a, &group, 0), nullptr);
    EXPECT_EQ(multi_learn_addr(m_, a, &(const struct mroute_addr &)host_key("0.0.0.0"), 0), nullptr);
    EXPECT_EQ(multi_learn_addr(m_, a, &(const struct mroute_addr &)host_key("255.255.255.255"), 0), nullptr);
    EXPECT_EQ(multi_learn_addr(m_, a, &m_->local, 0), nullptr);
    // None of the four refusals may leave an entry behind, so bob's route is still the only one.
    EXPECT_EQ(n_routes(), 1);
}

// ---------------------------------------------------------------- wakeups and the broadcast queue

TEST(MultiWakeup, SigmaIsAFractionOfTheDelay)
{
    // Below one second the result is an eighth of the microseconds: 800000 gives 100000 and 7
    // gives 0. From one second it is the seconds shifted left by 17, with the fraction dropped:
    // 2.5 seconds gives 2 * 131072 = 262144. From 600 seconds on it is a fixed 120000000. The rows
    // 599.999999 and 600 sit on both sides of that last step.
    const struct {
        long sec, usec;
        unsigned int want;
    } rows[] = {
        {0, 0, 0}, {0, 800000, 100000}, {0, 7, 0}, {1, 0, 131072}, {2, 500000, 262144},
        {599, 999999, 599u << 17}, {600, 0, 120000000}, {100000, 0, 120000000},
    };
    for (const auto &r : rows) {
        struct timeval tv = {r.sec, r.usec};
        EXPECT_EQ(compute_wakeup_sigma(&tv), r.want) << r.sec << "." << r.usec;
    }
}

TEST_F(MultiTest, WaitIsAtMostTenSeconds)
{
    build();
    struct timeval tv;
    // With no client scheduled the wait is still bounded, so the loop comes round for its periodic
    // work.
    multi_get_timeout(m_, &tv);
    EXPECT_EQ(tv.tv_sec, 10);
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_EQ(m_->earliest_wakeup, nullptr);
    EXPECT_TRUE(multi_process_timeout(m_, POST_ALWAYS_PRESELECT));  // nothing to post

    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    // Thirty seconds is beyond the cap of ten, so the wait is cut short and no client is named as
    // the reason for it.
    a->context.c2.timeval = {30, 0};
    multi_schedule_context_wakeup(m_, a);
    multi_get_timeout(m_, &tv);
    EXPECT_EQ(tv.tv_sec, 10);
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_EQ(m_->earliest_wakeup, nullptr);

    // Under the cap, so this client now determines the wait and is recorded as the earliest
    // wakeup.
    a->context.c2.timeval = {2, 500000};
    multi_schedule_context_wakeup(m_, a);
    multi_get_timeout(m_, &tv);
    EXPECT_EQ(m_->earliest_wakeup, a);
    // Converted to one number, so that the bounds hold whichever way the time is split between the
    // two fields.
    const long us = tv.tv_sec * 1000000L + tv.tv_usec;
    EXPECT_LE(us, 2500000);
    // The lower bound allows for up to half a second passing between scheduling and asking.
    EXPECT_GT(us, 2000000);

    // Whole-second delays wake at the start of their second, so that clients
    // due in the same second share one wakeup of the server.
    struct multi_instance *b = add_client("bob", "10.1.2.4", 1194);
    // An exact whole-second delay first, then the same five seconds with a fraction added. Both
    // must land on the start of a second.
    a->context.c2.timeval = {5, 0};
    multi_schedule_context_wakeup(m_, a);
    b->context.c2.timeval = {5, 262143};  // with the largest jitter
    struct timeval before, after;
    // The scheduler reads the clock itself somewhere between these two readings. The expected
    // second is therefore bounded from both sides instead of being compared with one guess.
    corvane_gettimeofday(&before, nullptr);
    multi_schedule_context_wakeup(m_, b);
    corvane_gettimeofday(&after, nullptr);
    EXPECT_EQ(a->wakeup.tv_usec, 0);
    EXPECT_EQ(b->wakeup.tv_usec, 0);
    // The start of the second in which the delay ends: never before the
    // second that a timer of the cached clock is due in.
    const auto due_second = [](const struct timeval &t) {
        // Adds the delay of 5.262143 seconds and keeps the whole second. At a fraction of .100000
        // the sum stays in the fifth second; at .800000 it reaches 1.062143 and carries into the
        // sixth.
        return t.tv_sec + 5 + (t.tv_usec + 262143 >= 1000000 ? 1 : 0);
    };
    EXPECT_GE(b->wakeup.tv_sec, due_second(before));
    EXPECT_LE(b->wakeup.tv_sec, due_second(after));
    // Bob goes first, as his wakeup about five seconds away would otherwise keep the final wait
    // below ten.
    multi_close_instance(m_, b, false);

    // Closing the client clears the earliest wakeup and its schedule entry.
    multi_close_instance(m_, a, false);
    EXPECT_EQ(m_->earliest_wakeup, nullptr);
    multi_get_timeout(m_, &tv);
    EXPECT_EQ(tv.tv_sec, 10);
}

TEST_F(MultiTest, BroadcastSkipsSenderHaltedAndSaturatedClients)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    struct multi_instance *b = add_client("bob", "10.1.2.4", 1194);
    struct multi_instance *c = add_client("carol", "10.1.2.5", 1194);
    struct gc_arena gc = gc_new();
    struct buffer pkt = alloc_buf_gc(64, &gc);
    ASSERT_TRUE(buf_write(&pkt, "0123456789", 10));

    // The sender is left out, so the packet is queued for bob and carol: 2 items.
    multi_bcast(m_, &pkt, a, nullptr);
    EXPECT_EQ(mbuf_len(m_->mbuf), 2);
    // Without a sender the three clients each get an item, which makes 5.
    multi_bcast(m_, &pkt, nullptr, nullptr);
    EXPECT_EQ(mbuf_len(m_->mbuf), 5);

    // A TCP client whose deferred queue holds more than the limit gets no copies.
    m_->tcp_queue_limit = 2;
    // The queue has room for 8 but holds 3, which is over the limit of 2. It is the limit and not
    // the capacity that makes the client count as saturated.
    c->tcp_link_out_deferred = mbuf_init(8);
    struct mbuf_buffer *mb = mbuf_alloc_buf(&pkt);
    for (int i = 0; i < 3; ++i) {
        // The three items share one packet buffer. Each holds its own reference, so the one from
        // the allocation can be given back after the loop.
        struct mbuf_item item = {mb, c};
        mbuf_add_item(c->tcp_link_out_deferred, &item);
    }
    mbuf_free_buf(mb);
    EXPECT_FALSE(multi_output_queue_ready(m_, c));
    EXPECT_TRUE(multi_output_queue_ready(m_, b));
    // Alice is the sender and carol is saturated, so only bob gets an item: 5 becomes 6.
    multi_bcast(m_, &pkt, a, nullptr);
    EXPECT_EQ(mbuf_len(m_->mbuf), 6);
    EXPECT_TRUE(logged("MULTI: packet dropped due to output saturation (multi_add_mbuf)"));
    // The limit applies to a packet for a single client as well, so this one is dropped and the
    // length stays at 6.
    multi_unicast(m_, &pkt, c);
    EXPECT_EQ(mbuf_len(m_->mbuf), 6);
    multi_unicast(m_, &pkt, b);
    EXPECT_EQ(mbuf_len(m_->mbuf), 7);

    // Empty packets are never queued.
    struct buffer empty = alloc_buf_gc(8, &gc);
    multi_bcast(m_, &empty, nullptr, nullptr);
    multi_unicast(m_, &empty, b);
    EXPECT_EQ(mbuf_len(m_->mbuf), 7);

    // Closing a client voids its items; extraction skips them.
    multi_close_instance(m_, b, false);
    multi_bcast(m_, &pkt, nullptr, nullptr);  // a and a saturated c: one item
    int live = 0;
    struct mbuf_item item;
    // Extraction hands the item's buffer reference to the caller, so the loop has to release it.
    // Bob's four voided items are passed over without ending the loop.
    while (mbuf_extract_item(m_->mbuf, &item)) {
        EXPECT_NE(item.instance, nullptr);
        EXPECT_TRUE(item.instance == a || item.instance == c);
        ++live;
        mbuf_free_buf(item.buffer);
    }
    EXPECT_EQ(live, 4);  // a twice, c twice before it filled up
    EXPECT_EQ(mbuf_maximum_queued(m_->mbuf), 8);  // voided items counted while they wait
    gc_free(&gc);
}

TEST_F(MultiTest, GremlinFloodQueuesEveryClient)
{
    // The queue has to hold the whole flood of 200 items, and its size is fixed when the server is
    // built.
    m_->top.options.n_bcast_buf = 1024;
    build();
    // The size of the flood packets comes from this value, as the logged line and the extracted
    // packet show.
    m_->top.c2.frame.link_mtu = 1500;
    add_client("alice", "10.1.2.3", 1194);
    add_client("bob", "10.1.2.4", 1194);
    gremlin_flood_clients(m_);  // level 0: nothing
    EXPECT_EQ(mbuf_len(m_->mbuf), 0);
    m_->top.options.gremlin = 3 << 3;
    gremlin_flood_clients(m_);
    EXPECT_TRUE(logged("GREMLIN_FLOOD_CLIENTS: flooding clients with 100 packets of size 1500"));
    // 100 packets for each of the 2 clients.
    EXPECT_EQ(mbuf_len(m_->mbuf), 200);
    struct mbuf_item item;
    ASSERT_TRUE(mbuf_extract_item(m_->mbuf, &item));
    EXPECT_EQ(BLEN(&item.buffer->buf), 1500);
    mbuf_free_buf(item.buffer);
}

// ---------------------------------------------------------------- learn-address

TEST_F(MultiTest, LearnAddressScriptGetsOperationAddressAndName)
{
    // External scripts run only from this level on; the fixture starts from the saved global
    // value.
    script_security = SCRIPT_SEC_SCRIPTS;
    const std::string log = dir_ + "/learn.log";
    // Appends one line per call with the hook type and the arguments, so the log shows both the
    // order of the calls and a missing name argument.
    const std::string s = script("learn.sh", "echo \"$script_type $*\" >> '" + log + "'\n");
    m_->top.options.learn_address_script = strdup_keep(s);
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    struct multi_instance *b = add_client("bob", "10.1.2.4", 1194);
    options_string_import(&a->context.options, "iroute 192.168.10.0 255.255.255.0", LOGF_IMPORT_ERROR,
                          PERMIT_MASK_CLIENT_INSTANCE, nullptr, nullptr);

    multi_learn_in_addr_t(m_, a, ip("10.8.0.6"), -1, true);
    multi_add_iroutes(m_, a);
    // The lookup is needed for its side effect: it creates a cache route for the host, and the
    // script is told of that route like any other.
    multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("192.168.10.5"), true);
    multi_learn_in_addr_t(m_, b, ip("10.8.0.6"), -1, true);  // the address moves
    // Closing does not report the remaining routes. The script hears of them when the reaper
    // deletes them, and by then the client's name is gone, so the two delete lines end after the
    // address.
    multi_close_instance(m_, a, false);
    multi_reap_all(m_);  // a's subnet and cache route go, with no common name

    auto got = split_lines(slurp(log));
    // Stops the test on a wrong count, because the next statement steps four elements into the
    // list.
    ASSERT_EQ(got.size(), 6u);
    std::sort(got.begin() + 4, got.end());  // the reaper goes in table order
    EXPECT_EQ(got, (std::vector<std::string>{
                       "learn-address add 10.8.0.6 alice",
                       "learn-address add 192.168.10.0/24 alice",
                       "learn-address add 192.168.10.5 alice",
                       "learn-address update 10.8.0.6 bob",
                       "learn-address delete 192.168.10.0/24",
                       "learn-address delete 192.168.10.5",
                   }));
}

TEST_F(MultiTest, LearnAddressRefusalKeepsTheAddressOut)
{
    script_security = SCRIPT_SEC_SCRIPTS;
    // Refuses an add and accepts the other operations, so a failure here can come only from the
    // first learn.
    const std::string s = script("refuse.sh", "[ \"$1\" = add ] && exit 1\nexit 0\n");
    m_->top.options.learn_address_script = strdup_keep(s);
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    EXPECT_EQ(multi_learn_in_addr_t(m_, a, ip("10.8.0.6"), -1, true), nullptr);
    EXPECT_TRUE(logged("MULTI: Learn FAILED: 10.8.0.6 -> alice/10.1.2.3:1194"));
    // The refusal comes from a script that runs as part of the learn, so this checks that no
    // route, count or reference remains from the attempt.
    EXPECT_EQ(n_routes(), 0);
    EXPECT_EQ(a->route_count, 0);
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("10.8.0.6"), true),
              nullptr);
}

TEST_F(MultiTest, LearnAddressScriptIsNotRunBelowScriptSecurityTwo)
{
    // One level below the one that allows scripts. The script itself would succeed, so the refusal
    // can only come from not running it.
    script_security = SCRIPT_SEC_BUILTIN;
    const std::string log = dir_ + "/learn.log";
    const std::string s = script("learn.sh", "echo \"$*\" >> '" + log + "'\n");
    m_->top.options.learn_address_script = strdup_keep(s);
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    // A script that may not run refuses the learn.
    EXPECT_EQ(multi_learn_in_addr_t(m_, a, ip("10.8.0.6"), -1, true), nullptr);
    // The script writes this log whenever it runs, so a missing file proves that it did not.
    EXPECT_FALSE(test_file(log.c_str()));
}

// ---------------------------------------------------------------- client connect

class ConnectTest : public MultiTest {
protected:
    // The base fixture has to run first, since it creates both the scratch directory and the
    // options that are changed here. A test adds client files before it connects a client.
    void SetUp() override
    {
        MultiTest::SetUp();
        ccd_ = dir_ + "/ccd";
        mkdir(ccd_.c_str(), 0700);
        m_->top.options.client_config_dir = strdup_keep(ccd_);
    }
    // Replaces an earlier file of the same name. The temporary stream closes at the end of the
    // statement, so the server reads the complete text.
    void ccd_file(const char *name, const std::string &text) { std::ofstream(ccd_ + "/" + name) << text; }
    // Must be called before build(), which creates the pool from these options. Both ends belong
    // to the range; in net30 topology each client uses four addresses of it.
    void pool(const char *start, const char *end)
    {
        m_->top.options.ifconfig_pool_defined = true;
        m_->top.options.ifconfig_pool_start = ip(start);
        m_->top.options.ifconfig_pool_end = ip(end);
    }
    // Looks through the "name=value" entries of the client's environment. The equals sign is part
    // of the searched prefix, so a name cannot match a longer one that starts the same way.
    static std::string env(const struct multi_instance *mi, const char *name)
    {
        const std::string prefix = std::string(name) + "=";
        for (const struct env_item *e = mi->context.c2.es->list; e; e = e->next)
            if (!strncmp(e->string, prefix.c_str(), prefix.size()))
                return e->string + prefix.size();
        // A marker for a variable that is absent, as opposed to one that is set to the empty
        // string.
        return "<unset>";
    }
    std::string ccd_;
};

TEST_F(ConnectTest, ClientConfigFileSetsAddressAndInternalRoutes)
{
    // Two accepted directives and one refused, in one file. The refused line must not undo the
    // others or the connection.
    ccd_file("alice", "ifconfig-push 10.8.0.9 10.8.0.10\n"
                      "iroute 192.168.20.0 255.255.255.0\n"
                      "dev tun7\n");  // not a client-specific directive
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    multi_connection_established(m_, a);

    const struct context *c = &a->context;
    EXPECT_EQ(c->c2.context_auth, CTX_AUTH_SUCCEEDED);
    EXPECT_TRUE(a->connection_established_flag);
    // The address to push is known now, so the reply no longer has to wait.
    EXPECT_FALSE(c->c2.push_reply_deferred);
    EXPECT_TRUE(c->c2.push_ifconfig_defined);
    EXPECT_EQ(c->c2.push_ifconfig_local, ip("10.8.0.9"));
    EXPECT_EQ(c->c2.push_ifconfig_remote_netmask, ip("10.8.0.10"));
    EXPECT_EQ(a->reporting_addr, ip("10.8.0.9"));
    EXPECT_EQ(m_->n_clients, 1);
    // What the close adds back to the server's count. With n_clients at 1 this gives 0, as the end
    // of the test checks.
    EXPECT_EQ(a->n_clients_delta, -1);
    EXPECT_TRUE(logged("MULTI: primary virtual IP for alice/10.1.2.3:1194: 10.8.0.9"));
    EXPECT_TRUE(logged("MULTI: internal route 192.168.20.0/24 -> alice/10.1.2.3:1194"));
    EXPECT_STREQ(c->options.dev, "tun");  // refused by the mask
    // The pushed address became a route without an explicit learn by the test; the connect
    // sequence did it.
    EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("10.8.0.9"), true), a);
    EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("192.168.20.1"), true),
              a);
    EXPECT_EQ(env(a, "common_name"), "alice");
    EXPECT_EQ(env(a, "trusted_ip"), "10.1.2.3");
    EXPECT_EQ(env(a, "trusted_port"), "1194");
    // Seen from the server: the remote address is the client's own and the local one is its peer
    // on the tunnel. A net30 tun has no netmask, so that variable is absent. A subnet tunnel has
    // it the other way round.
    EXPECT_EQ(env(a, "ifconfig_pool_remote_ip"), "10.8.0.9");
    EXPECT_EQ(env(a, "ifconfig_pool_local_ip"), "10.8.0.10");
    EXPECT_EQ(env(a, "ifconfig_pool_netmask"), "<unset>");
    EXPECT_EQ(env(a, "time_unix"), std::to_string((unsigned)a->created));
    EXPECT_EQ(env(a, "time_ascii"), tstr(a->created));

    multi_close_instance(m_, a, false);
    EXPECT_EQ(m_->n_clients, 0);
}

TEST_F(ConnectTest, DefaultFileForUnknownNamesAndOnlyOneFileIsRead)
{
    ccd_file("DEFAULT", "ifconfig-push 10.8.0.21 10.8.0.22\n");
    ccd_file("alice", "ifconfig-push 10.8.0.9 10.8.0.10\n");
    build();
    // Two clients against the same directory: alice has a file of her own, zed has none and falls
    // back to DEFAULT. If both files were read for alice, the order would decide her address.
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    struct multi_instance *z = add_client("zed", "10.1.2.5", 1194);
    multi_connection_established(m_, a);
    multi_connection_established(m_, z);
    EXPECT_EQ(a->context.c2.push_ifconfig_local, ip("10.8.0.9"));
    EXPECT_EQ(z->context.c2.push_ifconfig_local, ip("10.8.0.21"));
}

TEST_F(ConnectTest, NameIsFilteredIntoTheDirectory)
{
    // A common name cannot climb out of the directory.
    ccd_file("DEFAULT", "ifconfig-push 10.8.0.21 10.8.0.22\n");
    // Lies one level above the client directory, just where "../evil" would lead if the name were
    // joined to the path unchanged. The address is different from DEFAULT's, so the result tells
    // which file was read.
    std::ofstream(dir_ + "/evil") << "ifconfig-push 10.8.0.99 10.8.0.98\n";
    build();
    struct multi_instance *e = add_client("../evil", "10.1.2.3", 1194);
    multi_connection_established(m_, e);
    // The filtered name has no file of its own, so DEFAULT applies.
    EXPECT_EQ(e->context.c2.push_ifconfig_local, ip("10.8.0.21"));
}

TEST_F(ConnectTest, DisableRefusesFailedOrPartial)
{
    script_security = SCRIPT_SEC_SCRIPTS;
    ccd_file("alice", "disable\n");
    ccd_file("bob", "disable\n");
    const std::string disc = dir_ + "/disc.log";
    const std::string ok = script("cc.sh", "exit 0\n");
    // Writes the hook type and the name, so the log shows which of the two refused clients reached
    // the disconnect hook.
    const std::string dscr = script("dc.sh", "echo \"$script_type $common_name\" >> '" + disc + "'\n");
    m_->top.options.client_disconnect_script = strdup_keep(dscr);
    build();

    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    multi_connection_established(m_, a);
    // The disabled client had no other source, so the result is a plain failure.
    EXPECT_EQ(a->context.c2.context_auth, CTX_AUTH_FAILED);
    EXPECT_TRUE(logged("MULTI: client has been rejected due to 'disable' directive"));
    EXPECT_EQ(m_->n_clients, 1);  // counted whatever the result

    struct multi_instance *b = add_client("bob", "10.1.2.4", 1194);
    // Set on bob's own options alone, which leaves alice without a script.
    b->context.options.client_connect_script = strdup_keep(ok);
    multi_connection_established(m_, b);
    // His script succeeded and his file disabled him, so one source had already accepted him.
    // Partial keeps that apart from failed, because such a client still has to be announced as
    // disconnected.
    EXPECT_EQ(b->context.c2.context_auth, CTX_AUTH_PARTIAL);

    // A refused client with no successful source gets no disconnect hooks.
    multi_close_instance(m_, a, false);
    multi_close_instance(m_, b, false);
    EXPECT_EQ(split_lines(slurp(disc)), (std::vector<std::string>{"client-disconnect bob"}));
    EXPECT_EQ(m_->n_clients, 0);
}

// Only a client-specific file that is not there is "no file". One that is
// there but cannot be read may hold what refuses the client ("disable"), so
// it refuses the client, in one line that names the file and the error.
TEST_F(ConnectTest, UnreadableClientConfigFileRefusesTheClient)
{
    ccd_file("alice", "disable\n");
    ccd_file("DEFAULT", "ifconfig-push 10.8.0.21 10.8.0.22\n");
    // A directory in place of the client's file exists and can be opened, but reading it fails
    // with EISDIR. The permission bits would be a weaker way to get an error, as root ignores
    // them.
    mkdir((ccd_ + "/bob").c_str(), 0700);
    const std::string no_default = dir_ + "/ccd2";
    mkdir(no_default.c_str(), 0700);
    // The same fault in the fallback file, in a directory of its own so that it does not affect
    // the other cases.
    mkdir((no_default + "/DEFAULT").c_str(), 0700);
    const std::string a_file = dir_ + "/plain";
    std::ofstream(a_file) << "disable\n";
    const struct {
        const char *cn;
        std::string ccd;     // the client-config-dir
        bool full_table;     // no descriptor left while the file is read
        // The expected context_auth after the connect sequence.
        int auth;
        std::string line;    // a line that must be logged
        // The expected pushed address in host order; 0 means that nothing was pushed. The refused
        // clients show 0, so an error does not lead on to the address in DEFAULT.
        in_addr_t pushed;
    } cases[] = {
        {"alice", ccd_, true, CTX_AUTH_FAILED,
         "MULTI: client has been rejected: cannot read client-config-dir file " + ccd_ +
             "/alice: Too many open files (errno=24)",
         0},
        {"bob", ccd_, false, CTX_AUTH_FAILED,
         "MULTI: client has been rejected: cannot read client-config-dir file " + ccd_ +
             "/bob: Is a directory (errno=21)",
         0},
        {"carol", no_default, false, CTX_AUTH_FAILED,
         "MULTI: client has been rejected: cannot read client-config-dir file " + no_default +
             "/DEFAULT: Is a directory (errno=21)",
         0},
        {"dave", ccd_, false, CTX_AUTH_SUCCEEDED, "OPTIONS IMPORT: reading client specific options from: " + ccd_ +
             "/DEFAULT", ip("10.8.0.21")},
        // A directory that is a plain file holds no client file at all.
        {"erin", a_file, false, CTX_AUTH_SUCCEEDED, "", 0},
    };
    build();
    int port = 2000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cn);
        lines().clear();
        // The clients of earlier rounds stay open, so each round needs another port for its
        // real-address key.
        struct multi_instance *mi = add_client(c.cn, "10.1.2.3", ++port);
        // Changed in the client's copy, which no longer follows the server's options.
        mi->context.options.client_config_dir = c.ccd.c_str();
        // Holds the descriptor table full for the connect call alone. It is filled after
        // add_client and released before the checks, which may need descriptors themselves.
        std::optional<fd_test::FullDescriptorTable> full;
        if (c.full_table) {
            full.emplace();
            // Without a really exhausted table the case would test a normal read.
            ASSERT_TRUE(full->ok());
        }
        multi_connection_established(m_, mi);
        full.reset();
        EXPECT_EQ(mi->context.c2.context_auth, c.auth);
        EXPECT_EQ(mi->context.c2.push_ifconfig_local, c.pushed);
        if (!c.line.empty()) {
            EXPECT_EQ(count_logged(c.line), 1) << (lines().empty() ? "" : lines().back());
        }
        // Refusals are logged in one line; a second one for the same client, such as that of the
        // "disable" directive, would make this 2.
        EXPECT_EQ(count_logged("rejected"), c.auth == CTX_AUTH_FAILED ? 1 : 0);
    }
}

// A return file the script removed changes nothing; one it left unreadable
// refuses the client.
TEST_F(ConnectTest, UnreadableClientConnectReturnFileRefusesTheClient)
{
    script_security = SCRIPT_SEC_SCRIPTS;
    const struct {
        // The script's first argument is the path of the return file. The first body deletes the
        // file, the second puts a directory in its place.
        const char *body;
        int auth;
    } cases[] = {
        {"rm -f \"$1\"\n", CTX_AUTH_SUCCEEDED},
        {"rm -f \"$1\"; mkdir \"$1\"\n", CTX_AUTH_FAILED},
    };
    build();
    int port = 3000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        lines().clear();
        struct multi_instance *mi = add_client("alice", "10.1.2.3", ++port);
        // script() writes the same cc.sh again in each round, which is possible because the
        // previous run has finished.
        mi->context.options.client_connect_script = strdup_keep(script("cc.sh", c.body));
        multi_connection_established(m_, mi);
        EXPECT_EQ(mi->context.c2.context_auth, c.auth);
        // Matches up to the fixed start of the file name, since the rest differs from call to
        // call.
        EXPECT_EQ(count_logged("MULTI: client has been rejected: cannot read client-connect return file " + dir_ +
                               "/corvane_cc_"),
                  c.auth == CTX_AUTH_FAILED ? 1 : 0);
        // Neither a file that is already gone nor a directory in its place may cause a second
        // complaint when the server cleans up.
        EXPECT_FALSE(logged("problem deleting temporary file"));
        // Closed before the next round, which uses the same name: two live sessions of alice would
        // bring in the rule that drops the older one.
        multi_close_instance(m_, mi, false);
    }
}

// A client's file that is no regular file (a FIFO without a writer, a
// device, a socket), from any of the client's sources or named by a
// "config" line in one, is not read: the server would wait on it. It
// refuses the client at once, in one line that names it.
TEST_F(ConnectTest, ClientFileThatIsNoRegularFileRefusesTheClient)
{
    script_security = SCRIPT_SEC_SCRIPTS;
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
    // server that simply opened it would hang this test.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((ccd_ + "/alice").c_str(), 0600), 0);
    // The config line is the second one, so the message has to name "bob:2"; the valid first line
    // is there to make the line number count.
    ccd_file("bob", "ping 9\nconfig " + fifo + "\n");
    ccd_file("carol", "config /dev/null\n");
    // A usable fallback is present, so the refusals below also show that a bad file of the
    // client's own does not lead to DEFAULT.
    ccd_file("DEFAULT", "ifconfig-push 10.8.0.21 10.8.0.22\n");
    const std::string sock = ccd_ + "/dave";
    // Binding a local socket creates the socket file that takes the place of dave's client file.
    const int sfd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock.c_str());
    ASSERT_EQ(bind(sfd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    const struct {
        const char *cn;
        const char *script;  // a client-connect script, or none
        std::string mda;     // a line of the management client's, or none
        // The message after its common start. For the return file it ends before the part of the
        // name that varies.
        std::string line;
    } cases[] = {
        {"alice", nullptr, "", "cannot read client-config-dir file " + ccd_ + "/alice: not a regular file"},
        {"bob", nullptr, "",
         "cannot read configuration file " + fifo + " named in " + ccd_ + "/bob:2: not a regular file"},
        {"carol", nullptr, "",
         "cannot read configuration file /dev/null named in " + ccd_ + "/carol:1: not a regular file"},
        {"dave", nullptr, "", "cannot read client-config-dir file " + sock + ": not a regular file"},
        {"erin", "rm -f \"$1\"; mkfifo \"$1\"\n", "", "cannot read client-connect return file " + dir_ + "/corvane_cc_"},
        {"frank", nullptr, "config " + fifo,
         "cannot read configuration file " + fifo + " named in [CMD-LINE]:1: not a regular file"},
    };
    build();
    int port = 4000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cn);
        lines().clear();
        struct multi_instance *mi = add_client(c.cn, "10.1.2.3", ++port);
        if (c.script)
            mi->context.options.client_connect_script = strdup_keep(script("cc.sh", c.script));
        if (!c.mda.empty()) {
            struct buffer_list *bl = buffer_list_new(0);
            buffer_list_push(bl, c.mda.c_str());
            // Hands the list over to the instance, so it is not freed here.
            set_cc_config(mi, bl);
        }
        multi_connection_established(m_, mi);
        EXPECT_EQ(mi->context.c2.context_auth, CTX_AUTH_FAILED);
        // The count of this line and the two below work together: the right message once, no other
        // refusal, and no other complaint about the file.
        EXPECT_EQ(count_logged("MULTI: client has been rejected: " + c.line), 1) << (lines().empty() ? "" : lines().back());
        EXPECT_EQ(count_logged("rejected"), 1);
        EXPECT_EQ(count_logged(": not a regular file"), 1);
        multi_close_instance(m_, mi, false);
    }
    close(sfd);
}

TEST_F(ConnectTest, ClientConnectScriptFileOverridesThePoolAddress)
{
    script_security = SCRIPT_SEC_SCRIPTS;
    pool("10.8.0.4", "10.8.0.251");
    const std::string args = dir_ + "/args.log";
    // Logs what the environment holds when the script runs and then writes three directives to the
    // return file. The doubled backslashes leave the \n for the shell's printf to expand.
    const std::string s = script("cc.sh", "echo \"$script_type $common_name $ifconfig_pool_remote_ip\" > '" + args +
                                              "'\n"
                                              "printf 'ifconfig-push 10.8.0.9 10.8.0.10\\niroute 10.99.0.0 "
                                              "255.255.0.0\\nroute 1.2.3.0 255.255.255.0\\n' > \"$1\"\n");
    m_->top.options.client_connect_script = strdup_keep(s);
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    multi_connection_established(m_, a);

    // The pool address was acquired before the script ran, since the script already sees it.
    EXPECT_EQ(split_lines(slurp(args)), (std::vector<std::string>{"client-connect alice 10.8.0.6"}));
    EXPECT_EQ(a->context.c2.context_auth, CTX_AUTH_SUCCEEDED);
    EXPECT_EQ(a->context.c2.push_ifconfig_local, ip("10.8.0.9"));
    // Once the script's address takes over, the pool slot is given back and the handle returns to
    // -1.
    EXPECT_EQ(a->vaddr_handle, -1);
    EXPECT_EQ(env(a, "ifconfig_pool_remote_ip"), "10.8.0.9");
    // The slot went back without its name: a new client gets the same first slot.
    in_addr_t local = 0, remote = 0;
    // Asks the pool directly under another name. Handle 0 shows that the slot is free and not
    // reserved for alice.
    const int h = ifconfig_pool_acquire(m_->ifconfig_pool, &local, &remote, "carol");
    EXPECT_EQ(h, 0);
    EXPECT_EQ(remote, ip("10.8.0.6"));
    // The iroute came in; "route" is not allowed from a client-specific source.
    EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("10.99.1.1"), true), a);
    EXPECT_EQ(a->context.options.routes, nullptr);
    // The return file was removed.
    const std::string cmd = "ls '" + dir_ + "' | grep -c '^corvane_cc_' > '" + dir_ + "/count'";
    // grep -c exits with 1 when it counts nothing, which is the hoped-for case. So only a failure
    // to start the command, reported as -1, is treated as an error here.
    EXPECT_GE(system(cmd.c_str()), 0);
    EXPECT_EQ(atoi(slurp(dir_ + "/count").c_str()), 0);
}

TEST_F(ConnectTest, FailingScriptRefusesAndSkipsTheManagementLines)
{
    script_security = SCRIPT_SEC_SCRIPTS;
    // The exit status alone refuses the client; the script writes nothing to the return file.
    const std::string s = script("cc.sh", "exit 3\n");
    m_->top.options.client_connect_script = strdup_keep(s);
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    struct buffer_list *bl = buffer_list_new(0);
    // A line that would visibly change the client if it were applied, placed in the source that
    // comes after the script.
    buffer_list_push(bl, "ifconfig-push 10.8.0.33 10.8.0.34");
    set_cc_config(a, bl);
    multi_connection_established(m_, a);
    EXPECT_EQ(a->context.c2.context_auth, CTX_AUTH_FAILED);
    // The sequence stopped at the failed script, so the queued management line had no effect.
    EXPECT_FALSE(a->context.c2.push_ifconfig_defined);
}

TEST_F(ConnectTest, ManagementLinesApplyAndCountAsASource)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    struct buffer_list *bl = buffer_list_new(0);
    // The lines apply in order, so the address is taken although the next line refuses the client.
    // The list itself counts as a source that succeeded, which makes the result partial and not
    // failed.
    buffer_list_push(bl, "ifconfig-push 10.8.0.33 10.8.0.34");
    buffer_list_push(bl, "disable");
    set_cc_config(a, bl);
    multi_connection_established(m_, a);
    EXPECT_EQ(a->context.c2.push_ifconfig_local, ip("10.8.0.33"));
    EXPECT_EQ(a->context.c2.context_auth, CTX_AUTH_PARTIAL);
}

TEST_F(ConnectTest, DeferredVerdictWaitsAndRunsOnce)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    // Not authenticated, but with a deadline a minute ahead: this is the state of a login whose
    // verdict is still outstanding.
    a->context.c2.tls_multi->key_scan[0]->authenticated = false;
    a->context.c2.tls_multi->key_scan[0]->auth_deferred_expire = now + 60;
    multi_connection_established(m_, a);
    // The call returns without running the sequence, so the client is neither marked as
    // established nor counted and a later call can still do the work.
    EXPECT_FALSE(a->connection_established_flag);
    EXPECT_EQ(a->context.c2.context_auth, CTX_AUTH_PENDING);
    EXPECT_FALSE(a->context.c2.push_reply_deferred);
    EXPECT_EQ(m_->n_clients, 0);

    a->context.c2.tls_multi->key_scan[0]->authenticated = true;
    a->context.c2.tls_multi->tas_last = 0;
    multi_connection_established(m_, a);
    EXPECT_TRUE(a->connection_established_flag);
    // The sequence ran on the second call alone, so the client is counted once.
    EXPECT_EQ(m_->n_clients, 1);
}

TEST_F(ConnectTest, NoAddressIsLoggedButAccepted)
{
    // No pool is set and the client directory is empty, so there is no source for an address. That
    // costs the client its address but not its connection.
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    multi_connection_established(m_, a);
    EXPECT_EQ(a->context.c2.context_auth, CTX_AUTH_SUCCEEDED);
    EXPECT_TRUE(logged("MULTI: no dynamic or static remote --ifconfig address is available for alice/10.1.2.3:1194"));
    EXPECT_EQ(a->reporting_addr, 0u);
}

TEST_F(ConnectTest, ConstraintViolationIsLoggedButAccepted)
{
    ccd_file("alice", "ifconfig-push 10.9.0.9 10.9.0.10\n");
    m_->top.options.push_ifconfig_constraint_defined = true;
    m_->top.options.push_ifconfig_constraint_network = ip("10.8.0.0");
    m_->top.options.push_ifconfig_constraint_netmask = ip("255.255.255.0");
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    multi_connection_established(m_, a);
    EXPECT_EQ(a->context.c2.context_auth, CTX_AUTH_SUCCEEDED);
    EXPECT_TRUE(logged("MULTI ERROR: primary virtual IP for alice/10.1.2.3:1194 (10.9.0.9) violates tunnel "
                       "network/netmask constraint (10.8.0.0/255.255.255.0)"));
    // The predicate reports the violation that the connect sequence only logged, so a caller that
    // has to enforce the constraint must ask it.
    EXPECT_FALSE(ifconfig_push_constraint_satisfied(&a->context));
}

TEST_F(ConnectTest, PoolGivesNet30AddressesAndRemembersNames)
{
    pool("10.8.0.4", "10.8.0.251");
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    struct multi_instance *b = add_client("bob", "10.1.2.4", 1194);
    multi_connection_established(m_, a);
    multi_connection_established(m_, b);
    EXPECT_EQ(a->context.c2.push_ifconfig_local, ip("10.8.0.6"));
    EXPECT_EQ(a->context.c2.push_ifconfig_remote_netmask, ip("10.8.0.5"));
    EXPECT_EQ(b->context.c2.push_ifconfig_local, ip("10.8.0.10"));
    EXPECT_EQ(b->context.c2.push_ifconfig_remote_netmask, ip("10.8.0.9"));
    EXPECT_EQ(env(a, "ifconfig_pool_local_ip"), "10.8.0.5");

    // A soft release keeps the name: alice comes back to her slot.
    multi_close_instance(m_, a, false);
    struct multi_instance *c = add_client("carol", "10.1.2.6", 1194);
    multi_connection_established(m_, c);
    EXPECT_EQ(c->context.c2.push_ifconfig_local, ip("10.8.0.14"));
    // Returns from another real address, so it is the name alone that finds the old slot again.
    struct multi_instance *a2 = add_client("alice", "10.1.2.7", 1194);
    multi_connection_established(m_, a2);
    EXPECT_EQ(a2->context.c2.push_ifconfig_local, ip("10.8.0.6"));
}

TEST_F(ConnectTest, SubnetPoolPushesNetmask)
{
    tt_.topology = TOPOLOGY_SUBNET;
    // In subnet topology this field of the device holds a netmask and not a peer address, so it
    // has to change along with the topology.
    tt_.remote_netmask = ip("255.255.255.0");
    m_->top.options.topology = TOPOLOGY_SUBNET;
    pool("10.8.0.2", "10.8.0.20");
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    multi_connection_established(m_, a);
    // Every address of the range is a slot here, so the first client gets the first address and no
    // block of four is used up.
    EXPECT_EQ(a->context.c2.push_ifconfig_local, ip("10.8.0.2"));
    EXPECT_EQ(a->context.c2.push_ifconfig_remote_netmask, ip("255.255.255.0"));
    // The counterpart of the net30 case: a netmask is exported and no peer address.
    EXPECT_EQ(env(a, "ifconfig_pool_netmask"), "255.255.255.0");
    EXPECT_EQ(env(a, "ifconfig_pool_local_ip"), "<unset>");
}

TEST_F(ConnectTest, ExhaustedPoolIsLogged)
{
    tt_.topology = TOPOLOGY_SUBNET;
    tt_.remote_netmask = ip("255.255.255.0");
    m_->top.options.topology = TOPOLOGY_SUBNET;
    // The same address for both ends makes a pool of exactly one slot, which alice takes.
    pool("10.8.0.2", "10.8.0.2");
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    struct multi_instance *b = add_client("bob", "10.1.2.4", 1194);
    multi_connection_established(m_, a);
    multi_connection_established(m_, b);
    EXPECT_TRUE(logged("MULTI: no free --ifconfig-pool addresses are available"));
    EXPECT_FALSE(b->context.c2.push_ifconfig_defined);
    // A missing address is logged but does not refuse the client, the same as when there is no
    // pool.
    EXPECT_EQ(b->context.c2.context_auth, CTX_AUTH_SUCCEEDED);
}

TEST_F(ConnectTest, NewSessionDropsTheOlderOneWithTheSameName)
{
    script_security = SCRIPT_SEC_SCRIPTS;
    pool("10.8.0.4", "10.8.0.251");
    const std::string disc = dir_ + "/disc.log";
    // The port tells the two sessions of alice apart in the log, as the name and the address are
    // the same.
    const std::string dscr = script("dc.sh", "echo \"$common_name $trusted_port $time_duration\" >> '" + disc + "'\n");
    m_->top.options.client_disconnect_script = strdup_keep(dscr);
    build();
    struct multi_instance *old_mi = add_client("alice", "10.1.2.3", 1000);
    multi_connection_established(m_, old_mi);
    struct multi_instance *other = add_client("bob", "10.1.2.4", 1000);
    multi_connection_established(m_, other);
    // Another port makes a different real address, so the new session does not collide with the
    // old one in the table. The match is made on the common name.
    struct multi_instance *new_mi = add_client("alice", "10.1.2.3", 2000);
    multi_connection_established(m_, new_mi);

    EXPECT_EQ(count_logged("MULTI: new connection by client 'alice' will cause previous active sessions by this "
                           "client to be dropped.  Remember to use the --duplicate-cn option if you want multiple "
                           "clients using the same certificate or username to concurrently connect."),
              1);
    EXPECT_EQ(hash_n_elements(m_->iter), 2);
    // The old session left both the table for walking and the one for senders; bob stays in both.
    EXPECT_EQ(hash_n_elements(m_->hash), 2);
    EXPECT_EQ(m_->n_clients, 2);
    // One line, for the session on port 1000. Its duration is 0 because it was created and dropped
    // in the same second of the cached clock.
    EXPECT_EQ(split_lines(slurp(disc)), (std::vector<std::string>{"alice 1000 0"}));
    // The name's slot came back to the new session.
    EXPECT_EQ(new_mi->context.c2.push_ifconfig_local, ip("10.8.0.6"));
    EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("10.8.0.6"), true),
              new_mi);
}

TEST_F(ConnectTest, DuplicateCnKeepsBothWithUnnamedSlots)
{
    pool("10.8.0.4", "10.8.0.251");
    // Allows several sessions under one name. It has to be set before build(), as the naming of
    // pool slots depends on it too.
    m_->top.options.duplicate_cn = true;
    build();
    struct multi_instance *a1 = add_client("alice", "10.1.2.3", 1000);
    struct multi_instance *a2 = add_client("alice", "10.1.2.3", 2000);
    multi_connection_established(m_, a1);
    multi_connection_established(m_, a2);
    EXPECT_FALSE(logged("will cause previous active sessions"));
    EXPECT_EQ(hash_n_elements(m_->iter), 2);
    // Two sessions with one name hold two different slots at the same time.
    EXPECT_EQ(a1->context.c2.push_ifconfig_local, ip("10.8.0.6"));
    EXPECT_EQ(a2->context.c2.push_ifconfig_local, ip("10.8.0.10"));
    // A stored name could not say which of the two sessions a slot belongs to, so the slots are
    // left unnamed.
    EXPECT_EQ(m_->ifconfig_pool->list[0].common_name, nullptr);
    EXPECT_EQ(m_->ifconfig_pool->list[1].common_name, nullptr);
}

TEST_F(ConnectTest, TapClientIrouteIsRejected)
{
    // The type and the device name are changed together, so that the device and the options still
    // agree.
    tt_.type = DEV_TYPE_TAP;
    m_->top.options.dev = "tap";
    ccd_file("alice", "iroute 192.168.20.0 255.255.255.0\nifconfig-push 10.8.0.9 255.255.255.0\n");
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    multi_connection_established(m_, a);
    // The internal route is dropped with a message, but the client itself and its pushed address
    // are accepted.
    EXPECT_EQ(a->context.c2.context_auth, CTX_AUTH_SUCCEEDED);
    EXPECT_TRUE(logged("MULTI: --iroute options rejected for alice/10.1.2.3:1194 -- iroute only works with "
                       "tun-style tunnels"));
    // Not even the pushed address was learned: no route exists for this client after connecting.
    EXPECT_EQ(n_routes(), 0);
    // The topology option is still net30, but a tap device works with a netmask, so that is what
    // is exported.
    EXPECT_EQ(env(a, "ifconfig_pool_netmask"), "255.255.255.0");
}

// ---------------------------------------------------------------- client hooks through a plug-in

class PluginConnectTest : public ConnectTest {
protected:
    // Must run before the first client is made, as client() hands the list on. The words go to the
    // test plug-in as its arguments after the path of its log file.
    void load(const std::string &words)
    {
        log_ = dir_ + "/plugin.log";
        // Builds the same text as a "plugin" line of a configuration file, so the list is filled
        // by the normal option parser.
        const std::string line = std::string("plugin ") + CORVANE_MULTI_TEST_PLUGIN + " " + log_ + " " + words;
        options_string_import(&m_->top.options, line.c_str(), LOGF_IMPORT_ERROR, PERMIT_MASK_LOCAL, nullptr,
                              nullptr);
        // Without an entry in the list the two calls below would have nothing to open.
        ASSERT_NE(m_->top.options.plugin_list, nullptr);
        m_->top.plugins = plugin_list_init(m_->top.options.plugin_list);
        plugin_list_open(m_->top.plugins, m_->top.options.plugin_list, nullptr, nullptr, PLUGIN_INIT_EARLY);
    }
    // Without the plug-in list in its context, a client made by add_client would pass through the
    // connect sequence without its hooks.
    struct multi_instance *client(const char *cn, const char *real_ip)
    {
        struct multi_instance *mi = add_client(cn, real_ip, 1194);
        mi->context.plugins = m_->top.plugins;  // borrowed: the fixture closes the list
        return mi;
    }
    // Taking the server down closes the clients, which may still call the disconnect hook, so this
    // has to happen while the plug-ins are open. Clearing built_ keeps the base fixture from doing
    // it a second time.
    void TearDown() override
    {
        if (built_) {
            multi_uninit(m_);
            built_ = false;
        }
        // Null if the test ended before load() created the list.
        if (m_->top.plugins)
            plugin_list_close(m_->top.plugins);
        ConnectTest::TearDown();
    }
    // One line for each hook call in the order of the calls, or nothing if the plug-in wrote no
    // log.
    std::vector<std::string> calls() const { return split_lines(slurp(log_)); }
    // Set by load(), since the plug-in is told the path when it is opened.
    std::string log_;
};

TEST_F(PluginConnectTest, BothFormsAddOptionsAndDisconnectIsCalled)
{
    // The plug-in's arguments are separated by spaces, so the directives use underscores in place
    // of their own spaces.
    load("v1config=ifconfig-push_10.8.0.50_10.8.0.51 v2config=iroute_10.60.0.0_255.255.0.0");
    build();
    struct multi_instance *a = client("alice", "10.1.2.3");
    multi_connection_established(m_, a);
    EXPECT_EQ(a->context.c2.context_auth, CTX_AUTH_SUCCEEDED);
    EXPECT_EQ(a->context.c2.push_ifconfig_local, ip("10.8.0.50"));
    // The lookup also has a visible effect on the log: it creates the cache route behind the third
    // learn line, for 10.60.1.2.
    EXPECT_EQ(multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("10.60.1.2"), true), a);
    multi_close_instance(m_, a, false);
    // The order is part of the contract: the first form with its return file, then the second
    // form, then the learned addresses, and the disconnect last.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "connect FILE cn=alice",
                           "connect-v2 cn=alice",
                           "learn add 10.8.0.50 alice cn=alice",
                           "learn add 10.60.0.0/16 alice cn=alice",
                           "learn add 10.60.1.2 alice cn=alice",
                           "disconnect cn=alice",
                       }));
}

TEST_F(PluginConnectTest, FailedFirstFormStillCallsTheSecondButStopsScriptAndManagement)
{
    script_security = SCRIPT_SEC_SCRIPTS;
    const std::string marker = dir_ + "/script.ran";
    // Leaves a file behind if it runs, so the absence of that file shows that the script was
    // skipped.
    m_->top.options.client_connect_script = strdup_keep(script("cc.sh", "touch '" + marker + "'\n"));
    // The first form fails while the second succeeds and supplies an address, so the test can tell
    // what each of them decides.
    load("v1fail v2config=ifconfig-push_10.8.0.60_10.8.0.61");
    build();
    struct multi_instance *a = client("alice", "10.1.2.3");
    struct buffer_list *bl = buffer_list_new(0);
    // A line in the last source of the sequence. It must not be applied after the failure.
    buffer_list_push(bl, "iroute 10.70.0.0 255.255.0.0");
    set_cc_config(a, bl);
    multi_connection_established(m_, a);
    EXPECT_TRUE(logged("WARNING: client-connect plugin call failed"));
    EXPECT_EQ(a->context.c2.context_auth, CTX_AUTH_PARTIAL);  // the second form succeeded
    EXPECT_FALSE(test_file(marker.c_str()));
    EXPECT_EQ(a->context.options.iroutes, nullptr);
    EXPECT_EQ(a->context.c2.push_ifconfig_local, ip("10.8.0.60"));  // read, though not accepted
    multi_close_instance(m_, a, false);
    // No learn call appears, so a refused client got no route for the address that was read. The
    // disconnect does appear, because one form had succeeded.
    EXPECT_EQ(calls(), (std::vector<std::string>{"connect FILE cn=alice", "connect-v2 cn=alice",
                                                 "disconnect cn=alice"}));
}

TEST_F(PluginConnectTest, BothFormsFailingGivesFailedAndNoDisconnect)
{
    // With no source succeeding there is nothing to take back, so the result is failed and the
    // close calls no disconnect hook.
    load("v1fail v2fail");
    build();
    struct multi_instance *a = client("alice", "10.1.2.3");
    multi_connection_established(m_, a);
    EXPECT_TRUE(logged("WARNING: client-connect-v2 plugin call failed"));
    EXPECT_EQ(a->context.c2.context_auth, CTX_AUTH_FAILED);
    multi_close_instance(m_, a, false);
    EXPECT_EQ(calls(), (std::vector<std::string>{"connect FILE cn=alice", "connect-v2 cn=alice"}));
}

TEST_F(PluginConnectTest, LearnAddressPluginRefusal)
{
    load("learnfail");
    build();
    struct multi_instance *a = client("alice", "10.1.2.3");
    EXPECT_EQ(multi_learn_in_addr_t(m_, a, ip("10.8.0.6"), -1, true), nullptr);
    EXPECT_TRUE(logged("WARNING: learn-address plugin call failed"));
    EXPECT_EQ(n_routes(), 0);
    // The name argument comes from the TLS session, but "cn=" is empty: the connect sequence,
    // which puts common_name into the environment, has not run for this client.
    EXPECT_EQ(calls(), (std::vector<std::string>{"learn add 10.8.0.6 alice cn="}));
}

// ---------------------------------------------------------------- status

class StatusTest : public MultiTest {
protected:
    // The status is stamped with the system clock's second: a print is taken
    // again when that second turned during it, and printed_at_ is its second.
    // The clock is read as the stamp reads it: time() follows a coarser clock
    // that can still show the last second for a few milliseconds.
    static time_t wall_second()
    {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return tv.tv_sec;
    }

    // Writes a real status file and reads it back, so the tests compare what a reader of the file
    // would see.
    std::vector<std::string> print(int version)
    {
        const std::string path = dir_ + "/status.txt";
        std::vector<std::string> lines;
        // Bounds the repeats: a second turning during one short write is rare, and five tries keep
        // a broken clock from looping for ever.
        for (int tries = 0; tries < 5; ++tries) {
            const time_t before = wall_second();
            struct status_output *so = status_open(path.c_str(), 0, -1, nullptr, STATUS_MODE_WRITE);
            multi_print_status(m_, so, version);
            // Closed before the file is read, so that the whole text is there.
            status_close(so);
            lines = split_lines(slurp(path));
            // Taken after the write. If it equals the reading before, the stamp in the file can
            // only be this second.
            printed_at_ = wall_second();
            if (printed_at_ == before)
                break;
        }
        return lines;
    }

    // Valid after print() has returned, so expected lines that use it have to be built in a later
    // statement.
    time_t printed_at_ = 0;
};

TEST_F(StatusTest, EmptyServerVersionOne)
{
    build();
    const auto got = print(1);
    // The headings of both tables are written even when there is no row beneath them.
    EXPECT_EQ(got, (std::vector<std::string>{
                            "Corvane CLIENT LIST",
                            "Updated," + tstr(printed_at_),
                            "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since",
                            "ROUTING TABLE",
                            "Virtual Address,Common Name,Real Address,Last Ref",
                            "GLOBAL STATS",
                            "Max bcast/mcast queue length,0",
                            "END",
                        }));
}

TEST_F(StatusTest, ClientsAndRoutesInAllVersions)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1194);
    struct multi_instance *b = add_client(nullptr, "10.1.2.4", 5000);
    // A fixed past time gives a known number in the time_t column, whatever the time of the run.
    a->created = 1700000000;
    a->context.c2.link_read_bytes = 12345;
    a->context.c2.link_write_bytes = 678;
    // Set by hand, since the connect sequence that normally fills it is not run. The second client
    // keeps 0, which prints as an empty column.
    a->reporting_addr = ip("10.8.0.6");
    b->created = 1700000100;
    multi_learn_in_addr_t(m_, a, ip("10.8.0.6"), -1, true);
    options_string_import(&a->context.options, "iroute 192.168.10.0 255.255.255.0", LOGF_IMPORT_ERROR,
                          PERMIT_MASK_CLIENT_INSTANCE, nullptr, nullptr);
    multi_add_iroutes(m_, a);
    // Creates the cache route, which the status shows with a C after the address.
    multi_get_instance_by_virtual_addr(m_, &(const struct mroute_addr &)host_key("192.168.10.5"), true);
    // Fix the route times for the comparison.
    struct hash_iterator hi;
    struct hash_element *he;
    hash_iterator_init(m_->vhash, &hi);
    // The routes get one common reference time, so a single expected text serves for the three
    // rows.
    while ((he = hash_iterator_next(&hi)))
        ((struct multi_route *)he->value)->last_reference = now;
    hash_iterator_free(&hi);

    // An invalid route and a halted client never show.
    struct multi_instance *gone = add_client("gone", "10.1.2.9", 1);
    // Closing the client leaves its route in the table as an invalid entry, which the output has
    // to skip.
    multi_learn_in_addr_t(m_, gone, ip("10.8.0.50"), -1, true);
    multi_close_instance(m_, gone, false);

    const std::string ts = tstr(now), ca = tstr(a->created), cb = tstr(b->created);
    const std::string n = std::to_string((unsigned)now);

    // Table order is not sorted: compare the rows as sets, the frame in order.
    auto check = [&](const std::vector<std::string> &got, const std::vector<std::string> &head,
                     const std::vector<std::string> &clients, const std::vector<std::string> &mid,
                     const std::vector<std::string> &routes, const std::vector<std::string> &tail) {
        // Walks through the output once, section by section, and takes the number of rows in each
        // from the expected lists.
        size_t i = 0;
        // Checked before the sections are cut out, because the iterators below would run past the
        // end of a shorter output. In the lambda the assertion leaves just the lambda.
        ASSERT_EQ(got.size(), head.size() + clients.size() + mid.size() + routes.size() + tail.size());
        for (const auto &l : head)
            EXPECT_EQ(got[i++], l);
        // A copy is sorted, so the order that the hash table happens to give does not matter while
        // a missing or extra row still shows.
        std::vector<std::string> c(got.begin() + i, got.begin() + i + clients.size());
        i += clients.size();
        std::sort(c.begin(), c.end());
        std::vector<std::string> want_c = clients;
        std::sort(want_c.begin(), want_c.end());
        EXPECT_EQ(c, want_c);
        for (const auto &l : mid)
            EXPECT_EQ(got[i++], l);
        std::vector<std::string> r(got.begin() + i, got.begin() + i + routes.size());
        i += routes.size();
        std::sort(r.begin(), r.end());
        std::vector<std::string> want_r = routes;
        std::sort(want_r.begin(), want_r.end());
        EXPECT_EQ(r, want_r);
        for (const auto &l : tail)
            EXPECT_EQ(got[i++], l);
    };

    auto got = print(1);
    check(got,
          {"Corvane CLIENT LIST", "Updated," + tstr(printed_at_),
           "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since"},
          {"alice,10.1.2.3:1194,12345,678," + ca, "UNDEF,10.1.2.4:5000,0,0," + cb},
          {"ROUTING TABLE", "Virtual Address,Common Name,Real Address,Last Ref"},
          {"10.8.0.6,alice,10.1.2.3:1194," + ts, "192.168.10.0/24,alice,10.1.2.3:1194," + ts,
           "192.168.10.5C,alice,10.1.2.3:1194," + ts},
          {"GLOBAL STATS", "Max bcast/mcast queue length,0", "END"});

    // Versions 2 and 3 have the same rows and differ only in the separator, comma or tab, so one
    // expected list serves both.
    for (int v : {2, 3}) {
        const char s = v == 2 ? ',' : '\t';
        // Joins the fields with the separator between them and none at the ends. An empty field
        // still leaves its two separators next to each other.
        auto j = [&](std::vector<std::string> f) {
            std::string out;
            for (size_t k = 0; k < f.size(); ++k)
                out += (k ? std::string(1, s) : "") + f[k];
            return out;
        };
        got = print(v);
        // Taken again for each version, as print() sets a new time.
        const std::string printed = tstr(printed_at_), pn = std::to_string((unsigned)printed_at_);
        check(got,
              {j({"TITLE", title_string}), j({"TIME", printed, pn}),
               j({"HEADER", "CLIENT_LIST", "Common Name", "Real Address", "Virtual Address", "Bytes Received",
                  "Bytes Sent", "Connected Since", "Connected Since (time_t)"})},
              {j({"CLIENT_LIST", "alice", "10.1.2.3:1194", "10.8.0.6", "12345", "678", ca, "1700000000"}),
               j({"CLIENT_LIST", "UNDEF", "10.1.2.4:5000", "", "0", "0", cb, "1700000100"})},
              {j({"HEADER", "ROUTING_TABLE", "Virtual Address", "Common Name", "Real Address", "Last Ref",
                  "Last Ref (time_t)"})},
              {j({"ROUTING_TABLE", "10.8.0.6", "alice", "10.1.2.3:1194", ts, n}),
               j({"ROUTING_TABLE", "192.168.10.0/24", "alice", "10.1.2.3:1194", ts, n}),
               j({"ROUTING_TABLE", "192.168.10.5C", "alice", "10.1.2.3:1194", ts, n})},
              {j({"GLOBAL_STATS", "Max bcast/mcast queue length", "0"}), "END"});
    }
}

TEST_F(StatusTest, BadVersionWritesOnlyTheErrorLine)
{
    build();
    add_client("alice", "10.1.2.3", 1194);
    // One version above and one below the valid range. A client is present, so the result also
    // shows that no rows come before or after the error.
    EXPECT_EQ(print(4), (std::vector<std::string>{"ERROR: bad status format version number"}));
    EXPECT_EQ(print(0), (std::vector<std::string>{"ERROR: bad status format version number"}));
}

TEST_F(StatusTest, ManagementVersionZeroMeansTheConfiguredVersion)
{
    // Configured before build() and different from the default of 1, so the output shows whether
    // the setting was used.
    m_->top.options.status_file_version = 3;
    build();
    const std::string path = dir_ + "/status.txt";
    struct status_output *so = status_open(path.c_str(), 0, -1, nullptr, STATUS_MODE_WRITE);
    management_callback_status(m_, 0, so);
    status_close(so);
    const auto got = split_lines(slurp(path));
    ASSERT_FALSE(got.empty());
    // The tab after TITLE tells version 3 from version 2, which has a comma there.
    EXPECT_EQ(got[0], std::string("TITLE\t") + title_string);
}

TEST_F(StatusTest, Sigusr2PrintsToTheLogAndContinues)
{
    build();
    top_sig_.signal_received = SIGUSR2;
    // The result says whether the server loop has to end. A status request does not end it and is
    // cleared, so that it is not handled again.
    EXPECT_FALSE(multi_process_signal(m_));
    EXPECT_EQ(top_sig_.signal_received, 0);
    EXPECT_TRUE(logged("Corvane CLIENT LIST"));
    EXPECT_TRUE(logged("GLOBAL STATS"));
    top_sig_.signal_received = SIGTERM;
    // A terminating signal is left in place, because the code that ends the server still has to
    // see which one it was.
    EXPECT_TRUE(multi_process_signal(m_));
    EXPECT_EQ(top_sig_.signal_received, SIGTERM);
}

// A SIGTERM that comes while SIGUSR2's status is written ends the server:
// clearing the handled SIGUSR2 leaves it pending.
TEST_F(StatusTest, SigtermWhileTheStatusIsWrittenStays)
{
    build();
    add_client("alice", "10.1.2.3", 1194);
    // A log callback that raises SIGTERM when the first status line passes through it. That places
    // the signal exactly between the recognition of SIGUSR2 and its clearing. The lambda captures
    // nothing, since the logger takes a plain function, and gets the signal record through the
    // argument.
    struct virtual_output vo = {&top_sig_, 0, [](void *arg, unsigned int, const char *line) {
                                    if (strstr(line, "Corvane CLIENT LIST"))
                                        static_cast<struct signal_info *>(arg)->signal_received = SIGTERM;
                                }};
    msg_set_virtual_output(&vo);
    top_sig_.signal_received = SIGUSR2;
    // This call still answers for SIGUSR2. The new signal is acted on by the next call, and only
    // if it was not overwritten.
    EXPECT_FALSE(multi_process_signal(m_));
    // The local output record must be replaced before it goes out of scope.
    msg_set_virtual_output(&vo_);
    EXPECT_EQ(top_sig_.signal_received, SIGTERM);
    EXPECT_TRUE(multi_process_signal(m_));
}

// ---------------------------------------------------------------- management callbacks

TEST_F(MultiTest, KillByCommonNameAddressAndCount)
{
    build();
    struct multi_instance *a1 = add_client("alice", "10.1.2.3", 1000);
    add_client("alice", "10.1.2.3", 2000);
    add_client(nullptr, "10.1.2.4", 1000);
    add_client(nullptr, "10.1.2.5", 1000);
    struct multi_instance *b = add_client("bob", "10.1.2.6", 1000);
    // A number that does not match the five clients in the tables, so the callback is seen to
    // report the counter and not the size of a table.
    m_->n_clients = 7;
    EXPECT_EQ(management_callback_n_clients(m_), 7);

    EXPECT_EQ(management_callback_kill_by_cn(m_, "carol"), 0);
    EXPECT_EQ(management_callback_kill_by_cn(m_, "ALICE"), 0);  // byte for byte
    EXPECT_EQ(management_callback_kill_by_cn(m_, "alice"), 2);
    EXPECT_TRUE(logged("client-instance"));
    // Clients without a name are addressed by the placeholder that stands for them in the output.
    EXPECT_EQ(management_callback_kill_by_cn(m_, "UNDEF"), 2);  // the unnamed ones
    EXPECT_EQ(hash_n_elements(m_->iter), 1);

    // The right address with a wrong port and then the right port with a wrong address: both have
    // to match before a client is closed.
    EXPECT_EQ(management_callback_kill_by_addr(m_, ip("10.1.2.6"), 1001), 0);
    EXPECT_EQ(management_callback_kill_by_addr(m_, ip("10.1.2.7"), 1000), 0);
    EXPECT_EQ(lookup_by_cid(m_, b->context.c2.mda_context.cid), b);
    EXPECT_EQ(management_callback_kill_by_addr(m_, ip("10.1.2.6"), 1000), 1);
    EXPECT_EQ(hash_n_elements(m_->iter), 0);
    EXPECT_EQ(hash_n_elements(m_->hash), 0);
    (void)a1;
}

// The management client learns a client's addresses: a subnet in netmask form.
TEST_F(MultiTest, LearnedAddressesReachTheManagementClient)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1000);
    // Marks the client as already announced to the management side, as nothing else in this test
    // does so.
    a->context.c2.mda_context.flags = CLIENT_NOTE_ANNOUNCED;
    const std::string cid = std::to_string(a->context.c2.mda_context.cid);
    // Assigned to the global that the learning code reports through, so it has to be in place
    // before the first learn.
    management = management_init();
    msg_set_virtual_output(&vo_);  // the notices are reply lines: seen here
    multi_learn_in_addr_t(m_, a, ip("10.8.0.6"), -1, true);
    // Unlike the address before, this one is a subnet and not the client's primary address: it is
    // reported with the netmask for /24 and a final 0 in place of 1.
    multi_learn_in_addr_t(m_, a, ip("192.168.10.0"), 24, false);
    // Closed and set to null inside the test, so that the take-down of the server does not report
    // to a released object.
    management_close(management);
    management = nullptr;
    EXPECT_TRUE(logged(">CLIENT:ADDRESS," + cid + ",10.8.0.6,1"));
    EXPECT_TRUE(logged(">CLIENT:ADDRESS," + cid + ",192.168.10.0/255.255.255.0,0"));
}

TEST_F(MultiTest, ClientIdCallbacksWithoutALiveClient)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1000);
    const unsigned long cid = a->context.c2.mda_context.cid;
    // The only client has cid, so the next number is a well-formed id that belongs to nobody.
    EXPECT_EQ(lookup_by_cid(m_, cid + 1), nullptr);
    EXPECT_FALSE(management_kill_by_cid(m_, cid + 1));
    EXPECT_EQ(management_get_peer_info(m_, cid + 1), nullptr);

    // Every refused line list is freed (the sanitizer build checks it).
    struct buffer_list *bl = buffer_list_new(0);
    buffer_list_push(bl, "ifconfig-push 10.8.0.9 10.8.0.10");
    // The callee takes over the list even when it refuses the call. The variable is reused right
    // after without a free, which would otherwise be a leak.
    EXPECT_FALSE(management_client_auth(m_, cid + 1, 0, true, nullptr, nullptr, bl));
    bl = buffer_list_new(0);
    buffer_list_push(bl, "[CLIENTS ACCEPT]");
    EXPECT_FALSE(management_client_pf(m_, cid + 1, bl));
    // A key id that waits for no verdict.
    bl = buffer_list_new(0);
    buffer_list_push(bl, "ifconfig-push 10.8.0.9 10.8.0.10");
    EXPECT_FALSE(management_client_auth(m_, cid, 77, true, nullptr, nullptr, bl));
    // The client exists but the key id does not match, so the lines must not be left waiting for
    // it.
    EXPECT_EQ(a->cc_config, nullptr);

    // A zeroed context has no client-id table yet. The lookup has to answer null and not follow
    // the missing table.
    struct multi_context empty {};
    EXPECT_EQ(lookup_by_cid(&empty, 0), nullptr);
}

TEST_F(MultiTest, ClientAuthAcceptTakesLinesOnlyBeforeConnect)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1000);
    // The verdict names the client and the key, so the key needs an id that the calls below can
    // give.
    a->context.c2.tls_multi->key_scan[0]->mda_key_id = 5;
    const unsigned long cid = a->context.c2.mda_context.cid;

    struct buffer_list *bl = buffer_list_new(0);
    buffer_list_push(bl, "ifconfig-push 10.8.0.9 10.8.0.10");
    EXPECT_TRUE(management_client_auth(m_, cid, 5, true, nullptr, nullptr, bl));
    // The instance keeps the list itself and not a copy, so the caller has given it up.
    EXPECT_EQ(a->cc_config, bl);
    multi_connection_established(m_, a);
    EXPECT_EQ(a->context.c2.push_ifconfig_local, ip("10.8.0.9"));

    bl = buffer_list_new(0);
    buffer_list_push(bl, "ifconfig-push 10.8.0.13 10.8.0.14");
    // The verdict is accepted for the key, but the connect sequence is over, so the lines that
    // came with it have no more use.
    EXPECT_TRUE(management_client_auth(m_, cid, 5, true, nullptr, nullptr, bl));
    // Compares the pointer value only; the list behind bl is gone and must not be read.
    EXPECT_NE(a->cc_config, bl);  // freed, not applied
    EXPECT_EQ(a->context.c2.push_ifconfig_local, ip("10.8.0.9"));
}

// A verdict wakes its instance at once: the pass that acts on it (its
// client-connect sequence, a refusal) comes now, not at the instance's next timer.
TEST_F(MultiTest, ClientAuthVerdictWakesTheInstanceAtOnce)
{
    build();
    // make_unique zeroes the structure, which is enough here: the test needs its settings and no
    // connection to a management client.
    auto man = std::make_unique<struct management>();
    man->settings.flags = MGMT_CLIENT_AUTH;
    management = man.get();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1000);
    struct key_state *ks = a->context.c2.tls_multi->key_scan[0];
    // The id by which the verdict finds this key. The two fields after it make the key one that
    // waits for up to a minute.
    ks->mda_key_id = 5;
    ks->auth_deferred = true;
    ks->auth_deferred_expire = now + 60;
    // A timer far beyond the ten-second cap, so a wakeup that comes at once can only be due to the
    // verdict.
    a->context.c2.timeval = {30, 0};
    multi_schedule_context_wakeup(m_, a);
    struct timeval tv {};
    multi_get_timeout(m_, &tv);
    EXPECT_EQ(m_->earliest_wakeup, nullptr) << "thirty seconds away";

    EXPECT_TRUE(management_client_auth(m_, a->context.c2.mda_context.cid, 5, true, nullptr, nullptr, nullptr));
    EXPECT_FALSE(ks->auth_deferred) << "merged at once";
    multi_get_timeout(m_, &tv);
    EXPECT_EQ(m_->earliest_wakeup, a);
    // No whole second is left to wait, where the wait before the verdict was bounded only by the
    // cap.
    EXPECT_EQ(tv.tv_sec, 0);
    // The global must not keep pointing at the object, which is destroyed at the end of this test
    // and before TearDown runs.
    management = nullptr;
}

TEST_F(MultiTest, ClientAuthDenyLogsTheReason)
{
    build();
    struct multi_instance *a = add_client("alice", "10.1.2.3", 1000);
    // Needs the same id as the call below, or the verdict would find no key.
    a->context.c2.tls_multi->key_scan[0]->mda_key_id = 2;
    EXPECT_TRUE(management_client_auth(m_, a->context.c2.mda_context.cid, 2, false, "bad password", nullptr,
                                       nullptr));
    // The reason is for the server's log. The separate text for the client was not given and is
    // printed as [NULL].
    EXPECT_TRUE(logged("MULTI: connection rejected: bad password, CLI:[NULL]"));
}

} // namespace
