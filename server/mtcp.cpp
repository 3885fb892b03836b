// The server's TCP loop. One persistent event set holds the listening
// socket, the tun device, the management socket and every client socket; a
// client socket is watched for writing while the client has packets its
// socket could not take at once, for reading otherwise. Each event starts a
// chain of actions (TA_*) that follows the packets it produces until nothing
// is pending.
#include "server/mtcp.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>

#include "core/error.h"
#include "core/list.h"
#include "core/mbuf.h"
#include "core/misc.h"
#include "core/otime.h"
#include "engine/corvane.h"
#include "engine/forward.h"
#include "engine/init.h"
#include "engine/sig.h"
#include "manage/manage.h"
#include "net/socket.h"
#include "net/tun.h"
#include "server/mroute.h"
#include "server/multi.h"

const char *pract(int action)
{
    switch (action) {
    case TA_UNDEF:
        return "TA_UNDEF";
    case TA_SOCKET_READ:
        return "TA_SOCKET_READ";
    case TA_SOCKET_READ_RESIDUAL:
        return "TA_SOCKET_READ_RESIDUAL";
    case TA_SOCKET_WRITE:
        return "TA_SOCKET_WRITE";
    case TA_SOCKET_WRITE_READY:
        return "TA_SOCKET_WRITE_READY";
    case TA_SOCKET_WRITE_DEFERRED:
        return "TA_SOCKET_WRITE_DEFERRED";
    case TA_TUN_READ:
        return "TA_TUN_READ";
    case TA_TUN_WRITE:
        return "TA_TUN_WRITE";
    case TA_INITIAL:
        return "TA_INITIAL";
    case TA_TIMEOUT:
        return "TA_TIMEOUT";
    case TA_TUN_WRITE_TIMEOUT:
        return "TA_TUN_WRITE_TIMEOUT";
    default:
        return "?";
    }
}

// ---------------------------------------------------------------------------
// Event state

struct multi_tcp *multi_tcp_init(int maxevents, int *maxclients)
{
    ASSERT(maxevents >= 1);
    ASSERT(maxclients);

    struct multi_tcp *mtcp = (struct multi_tcp *)calloc(1, sizeof(struct multi_tcp));
    check_malloc_return(mtcp);
    // One slot each for the listening socket, the tun device, the signal
    // and the management socket.
    mtcp->maxevents = maxevents + 4;
    mtcp->es = event_set_init(&mtcp->maxevents, 0);
    wait_signal(mtcp->es, (void *)EVENT_ARG_SIGNAL);
    mtcp->esr = (struct event_set_return *)calloc((size_t)mtcp->maxevents, sizeof(struct event_set_return));
    check_malloc_return(mtcp->esr);
    *maxclients = max_int(min_int(mtcp->maxevents - 4, *maxclients), 1);
    msg(LOGF_MULTI_INFO, "MULTI: TCP INIT maxclients=%d maxevents=%d", *maxclients, mtcp->maxevents);
    multi_tcp_check_descriptor_limit(*maxclients);
    return mtcp;
}

// Descriptors open now among 0 .. below-1.
static int descriptors_open(int below)
{
    int n = 0;
    for (int fd = 0; fd < below; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            ++n;
    return n;
}

int multi_tcp_check_descriptor_limit(int maxclients)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return -1;
    // Each client holds one descriptor, its socket; the server's own are
    // open by now, and the set-up reserve stays free. Only a limit below
    // those and --max-clients matters.
    constexpr rlim_t kScan = 65536;
    if (rl.rlim_cur >= kScan + (rlim_t)maxclients + MTCP_SETUP_DESCRIPTORS)
        return -1;
    const int limit = (int)rl.rlim_cur;
    const int room = max_int(limit - descriptors_open(min_int(limit, (int)kScan)) - MTCP_SETUP_DESCRIPTORS, 0);
    if (room < maxclients)
        msg(LOGF_WARN, "MULTI: the descriptor limit (RLIMIT_NOFILE) of %d leaves room for %d TCP clients, fewer than "
                       "--max-clients %d: clients beyond that are refused (raise the limit or lower --max-clients)",
            limit, room, maxclients);
    return room;
}

void multi_tcp_free(struct multi_tcp *mtcp)
{
    if (mtcp) {
        event_free(mtcp->es);
        free(mtcp->esr);
        free(mtcp);
    }
}

void multi_tcp_delete_event(struct multi_tcp *mtcp, event_t event)
{
    if (mtcp && mtcp->es)
        event_del(mtcp->es, event);
}

void multi_tcp_dereference_instance(struct multi_tcp *mtcp, struct multi_instance *mi)
{
    struct link_socket *ls = mi->context.c2.link_socket;
    if (ls && mi->socket_set_called)
        event_del(mtcp->es, socket_event_handle(ls));
    // The unserved results of this wait may name the closed instance.
    mtcp->n_esr = 0;
}

// ---------------------------------------------------------------------------
// Instances

bool multi_tcp_instance_specific_init(struct multi_context *m, struct multi_instance *mi)
{
    mi->tcp_link_out_deferred = mbuf_init((unsigned int)m->top.options.n_bcast_buf);
    ASSERT(mi->context.c2.link_socket);
    ASSERT(mi->context.c2.link_socket->info.lsa);
    ASSERT(mi->context.c2.link_socket->mode == LINK_MODE_ACCEPT_FROM);
    if (!mroute_extract_corvane_sockaddr(&mi->real, &mi->context.c2.link_socket->info.lsa->actual.dest, true)) {
        msg(LOGF_MULTI_ERRORS, "MULTI TCP: TCP client address is undefined");
        return false;
    }
    // A client back on the address and port its older, not yet ended
    // connection holds takes precedence. The older instance goes now, before
    // the new one enters the tables, which refuse a second one under the
    // same address.
    struct multi_instance *oldmi = (struct multi_instance *)hash_lookup(m->hash, &mi->real);
    if (oldmi) {
        msg(LOGF_MULTI_INFO, "MULTI TCP: new incoming client address matches existing client address -- new "
                             "client takes precedence");
        multi_close_instance(m, oldmi, false);
    }
    return true;
}

void multi_tcp_instance_specific_free(struct multi_instance *mi)
{
    mbuf_free(mi->tcp_link_out_deferred);
    mi->tcp_link_out_deferred = nullptr;
}

struct multi_instance *multi_create_instance_tcp(struct multi_context *m)
{
    struct gc_arena gc = gc_new();
    struct multi_instance *mi = multi_create_instance(m, nullptr);
    if (mi) {
        // An older instance under this address was replaced while the new one was made.
        ASSERT(hash_add(m->hash, &mi->real, mi, false));
        mi->did_real_hash = true;
    }

    if (mi)
        msg(LOGF_DEBUG7, "MULTI TCP: instance added: %s", mroute_addr_print(&mi->real, &gc));
    else
        msg(LOGF_DEBUG7, "MULTI TCP: new client instance failed");
    gc_free(&gc);
    ASSERT(!(mi && mi->halt));
    return mi;
}

// ---------------------------------------------------------------------------
// Waiting

// Whether a new client's socket and the reserve for its set-up can be had
// now. The first descriptor is a new socket, so that a full table of the
// system (ENFILE) counts as one of the process (EMFILE) does; the others are
// copies of it.
static bool tcp_room_for_new_client()
{
    std::array<int, 1 + MTCP_SETUP_DESCRIPTORS> held;
    held.fill(-1);
    bool room = true;
    held[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (held[0] < 0)
        room = !out_of_descriptors(errno);
    for (size_t i = 1; i < held.size() && held[0] >= 0; ++i) {
        held[i] = fcntl(held[0], F_DUPFD_CLOEXEC, 0);
        if (held[i] < 0) {
            room = errno != EMFILE;
            break;
        }
    }
    for (const int fd : held)
        if (fd >= 0)
            close(fd);
    return room;
}

// At the descriptor limit accept() would fail and leave the connection
// queued, and a client taking the last descriptors would meet a full table in
// its own set-up. The listening socket rests for a second instead, with the
// connections waiting in its queue; true when it rests.
static bool tcp_listen_rest_if_no_room(struct multi_context *m)
{
    struct link_socket *ls = m->top.c2.link_socket;
    if (!ls || m->mtcp->listen_rest_until)
        return m->mtcp->listen_rest_until != 0;
    if (tcp_room_for_new_client())
        return false;
    struct rlimit rl = {};
    getrlimit(RLIMIT_NOFILE, &rl);
    msg(LOGF_MULTI_ERRORS, "MULTI TCP: no descriptor left for a new client (RLIMIT_NOFILE %lld), new connections "
                           "wait a second", (long long)rl.rlim_cur);
    event_ctl(m->mtcp->es, socket_listen_event_handle(ls), 0, (void *)EVENT_ARG_LISTEN);
    m->mtcp->listen_rest_until = now + 1;
    return true;
}

// Packets still to be cut from an earlier device read make no descriptor
// readable: the device is reported readable beside what the wait found, once.
static int tcp_add_tun_residual(struct multi_tcp *mtcp, int status)
{
    for (int i = 0; i < status; ++i) {
        if ((uintptr_t)mtcp->esr[i].arg == EVENT_ARG_TUN) {
            mtcp->esr[i].rwflags |= WAIT_READ;
            return status;
        }
    }
    if (status >= mtcp->maxevents)
        return status;  // served after the next wait, which does not sleep either
    mtcp->esr[status].rwflags = WAIT_READ;
    mtcp->esr[status].arg = (void *)EVENT_ARG_TUN;
    return status + 1;
}

int multi_tcp_wait(const struct context *c, struct multi_tcp *mtcp)
{
    socket_set_listen_persistent(c->c2.link_socket, mtcp->es, (void *)EVENT_ARG_LISTEN);
    struct timeval tv = c->c2.timeval;
    if (mtcp->listen_rest_until && c->c2.link_socket) {
        if (now >= mtcp->listen_rest_until) {
            event_ctl(mtcp->es, socket_listen_event_handle(c->c2.link_socket), WAIT_READ, (void *)EVENT_ARG_LISTEN);
            mtcp->listen_rest_until = 0;
        } else if (tv.tv_sec >= mtcp->listen_rest_until - now) {
            tv.tv_sec = mtcp->listen_rest_until - now;
            tv.tv_usec = 0;
        }
    }
    tun_set(c->c1.tuntap, mtcp->es, WAIT_READ, (void *)EVENT_ARG_TUN, &mtcp->tun_rwflags);
    if (management)
        management_socket_set(management, mtcp->es, (void *)EVENT_ARG_MANAGEMENT, &mtcp->management_persist_flags);
    // The rest of a device read goes before the loop sleeps again: the wait
    // then only looks at what else is ready, so that the listener, the
    // management socket and the clients are served between its packets.
    const bool tun_residual = tun_read_residual(c->c1.tuntap);
    if (tun_residual) {
        tv.tv_sec = 0;
        tv.tv_usec = 0;
    }
    int status = event_wait(mtcp->es, &tv, mtcp->esr, mtcp->maxevents);
    update_time();
    if (tun_residual && status >= 0)
        status = tcp_add_tun_residual(mtcp, status);
    mtcp->n_esr = status > 0 ? status : 0;
    return status;
}

struct context *multi_tcp_context(struct multi_context *m, struct multi_instance *mi)
{
    return mi ? &mi->context : &m->top;
}

// True while the tail of a packet that the socket took only in part waits:
// the socket then counts as full, so that nothing behind it is written (and
// refused) before the tail has left.
static bool tcp_tail_pending(const struct multi_instance *mi)
{
    return mi && link_socket_write_pending(mi->context.c2.link_socket);
}

void multi_tcp_set_global_rw_flags(struct multi_context *m, struct multi_instance *mi)
{
    if (!mi || !mi->context.c2.link_socket)
        return;
    mi->socket_set_called = true;
    const unsigned int rwflags =
        (mbuf_defined(mi->tcp_link_out_deferred) || tcp_tail_pending(mi)) ? WAIT_WRITE : WAIT_READ;
    socket_set(mi->context.c2.link_socket, m->mtcp->es, rwflags, mi, &mi->tcp_rwflags);
}

int multi_tcp_wait_lite(struct multi_context *m, struct multi_instance *mi, const int action, int *tun_input_pending)
{
    struct context *c = multi_tcp_context(m, mi);
    unsigned int looking_for = 0;

    msg(LOGF_DEBUG7, "MULTI TCP: multi_tcp_wait_lite a=%s mi=0x%08lx", pract(action), (unsigned long)(uintptr_t)mi);
    ASSERT(c->c2.event_set);

    tv_clear(&c->c2.timeval);
    // A failed wait copies the process-wide signal into the context it ran
    // on; that signal belongs to the server, not to this client.
    const int sig_before = c->sig->signal_received;

    switch (action) {
    case TA_TUN_READ:
        looking_for = READY_TUN_READ;
        tun_input_pending = nullptr;
        io_wait(c, WANT_TUN_READ);
        break;
    case TA_SOCKET_READ:
        looking_for = READY_LINK_READ;
        tun_input_pending = nullptr;
        io_wait(c, WANT_LINK_READ);
        break;
    case TA_TUN_WRITE:
        looking_for = READY_TUN_WRITE;
        tun_input_pending = nullptr;
        c->c2.timeval.tv_sec = 1;  // give the device a second before its packet is dropped
        io_wait(c, WANT_TUN_WRITE);
        break;
    case TA_SOCKET_WRITE:
        looking_for = READY_LINK_WRITE;
        io_wait(c, WANT_LINK_WRITE | WANT_TUN_READ_FORCED);
        break;
    default:
        msg(LOGF_FATAL, "MULTI TCP: multi_tcp_wait_lite, unhandled action=%d", action);
    }

    if (mi && (c->c2.event_set_status & READY_ERROR) && !sig_before)
        c->sig->signal_received = 0;

    if (tun_input_pending && (c->c2.event_set_status & READY_TUN_READ))
        *tun_input_pending = true;

    // Asked for writability alone, the device shows readable only with an
    // error or hang-up (a device deleted under the server): the write is
    // tried, and tells which, rather than the packet dropped as if the
    // device were full.
    if (action == TA_TUN_WRITE && (c->c2.event_set_status & READY_TUN_READ))
        return action;

    // A socket still holding the tail of an earlier packet cannot take a new one.
    if ((c->c2.event_set_status & looking_for) && !(action == TA_SOCKET_WRITE && tcp_tail_pending(mi)))
        return action;

    switch (action) {
    case TA_SOCKET_WRITE:
        return TA_SOCKET_WRITE_DEFERRED;
    case TA_TUN_WRITE:
        return TA_TUN_WRITE_TIMEOUT;
    default:
        return TA_UNDEF;
    }
}

// ---------------------------------------------------------------------------
// Sending

bool multi_tcp_process_outgoing_link(struct multi_context *m, bool defer, const unsigned int mpp_flags)
{
    struct multi_instance *mi = multi_process_outgoing_link_pre(m);
    bool ret = true;

    if (mi) {
        if (defer || mbuf_defined(mi->tcp_link_out_deferred) || tcp_tail_pending(mi)) {
            // Behind the packets already deferred, so that a client's packets
            // leave in the order they were queued.
            struct buffer *buf = &mi->context.c2.to_link;
            if (BLEN(buf) > 0) {
                struct mbuf_buffer *mb = mbuf_alloc_buf(buf);
                struct mbuf_item item;
                item.buffer = mb;
                item.instance = mi;
                set_prefix(mi);
                msg(LOGF_DEBUG8, "MULTI TCP: queuing deferred packet");
                clear_prefix();
                mbuf_add_item(mi->tcp_link_out_deferred, &item);
                mbuf_free_buf(mb);
                buf_reset(buf);
                ret = multi_process_post(m, mi, mpp_flags);
            }
        } else {
            ret = multi_process_outgoing_link_dowork(m, mi, mpp_flags);
        }
    }
    return ret;
}

bool multi_tcp_process_outgoing_link_ready(struct multi_context *m, struct multi_instance *mi,
                                           const unsigned int mpp_flags)
{
    ASSERT(mi);
    struct link_socket *ls = mi->context.c2.link_socket;

    // The tail of a packet taken only in part goes first.
    if (tcp_tail_pending(mi)) {
        const int f = link_socket_flush(ls);
        if (f < 0) {
            set_prefix(mi);
            msg(LOGF_LINK_ERRORS | LOGF_ERRNO, "MULTI TCP: write of a deferred packet failed");
            clear_prefix();
            raise_signal(&mi->context, SIGUSR1, "connection-reset");
            return true;
        }
        if (f == 0)
            return true;  // still full: stay watched for writing
    }

    struct mbuf_item item;
    if (mbuf_extract_item(mi->tcp_link_out_deferred, &item)) {
        set_prefix(mi);
        msg(LOGF_DEBUG8, "MULTI TCP: transmitting previously deferred packet");
        clear_prefix();
        ASSERT(mi == item.instance);
        mi->context.c2.to_link = item.buffer->buf;
        const bool ret = multi_process_outgoing_link_dowork(m, mi, mpp_flags);
        mbuf_free_buf(item.buffer);
        return ret;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The action chain

struct multi_instance *multi_tcp_dispatch(struct multi_context *m, struct multi_instance *mi, const int action)
{
    const unsigned int mpp_flags = POST_ALWAYS_PRESELECT | POST_RECORD_TOUCHED;
    struct multi_instance *touched = mi;
    m->mpp_touched = &touched;

    msg(LOGF_DEBUG7, "MULTI TCP: multi_tcp_dispatch a=%s mi=0x%08lx", pract(action), (unsigned long)(uintptr_t)mi);

    switch (action) {
    case TA_TUN_READ:
        read_incoming_tun(&m->top);
        if (!signal_pending(&m->top))
            multi_process_incoming_tun(m, mpp_flags);
        break;
    case TA_SOCKET_READ:
    case TA_SOCKET_READ_RESIDUAL:
        ASSERT(mi);
        ASSERT(mi->context.c2.link_socket);
        set_prefix(mi);
        read_incoming_link(&mi->context);
        clear_prefix();
        if (!signal_pending(&mi->context)) {
            multi_process_incoming_link(m, mi, mpp_flags);
            if (!signal_pending(&mi->context))
                stream_buf_read_setup(mi->context.c2.link_socket);
        }
        break;
    case TA_TIMEOUT:
        multi_process_timeout(m, mpp_flags);
        break;
    case TA_TUN_WRITE:
        multi_process_outgoing_tun(m, mpp_flags);
        break;
    case TA_TUN_WRITE_TIMEOUT:
        multi_process_drop_outgoing_tun(m, mpp_flags);
        break;
    case TA_SOCKET_WRITE_READY:
        ASSERT(mi);
        multi_tcp_process_outgoing_link_ready(m, mi, mpp_flags);
        break;
    case TA_SOCKET_WRITE:
        multi_tcp_process_outgoing_link(m, false, mpp_flags);
        break;
    case TA_SOCKET_WRITE_DEFERRED:
        multi_tcp_process_outgoing_link(m, true, mpp_flags);
        break;
    case TA_INITIAL:
        ASSERT(mi);
        multi_tcp_set_global_rw_flags(m, mi);
        multi_process_post(m, mi, mpp_flags);
        break;
    default:
        msg(LOGF_FATAL, "MULTI TCP: multi_tcp_dispatch, unhandled action=%d", action);
    }

    m->mpp_touched = nullptr;
    return touched;
}

int multi_tcp_post(struct multi_context *m, struct multi_instance *mi, const int action)
{
    struct context *c = multi_tcp_context(m, mi);
    int newaction = TA_UNDEF;

    if (BLEN(&c->c2.to_tun) > 0)
        newaction = TA_TUN_WRITE;
    else if (BLEN(&c->c2.to_link) > 0)
        newaction = TA_SOCKET_WRITE;
    else if (mi && socket_read_residual(c->c2.link_socket))
        newaction = TA_SOCKET_READ_RESIDUAL;
    else
        multi_tcp_set_global_rw_flags(m, mi);

    msg(LOGF_DEBUG7, "MULTI TCP: multi_tcp_post %s -> %s", pract(action), pract(newaction));
    return newaction;
}

void multi_tcp_action(struct multi_context *m, struct multi_instance *mi, int action, bool poll)
{
    int tun_input_pending = false;

    do {
        msg(LOGF_DEBUG7, "MULTI TCP: multi_tcp_action a=%s p=%d", pract(action), poll);

        // Readiness inside a chain is a zero-time poll of one context.
        if (poll && action != TA_SOCKET_READ_RESIDUAL) {
            const int orig_action = action;
            action = multi_tcp_wait_lite(m, mi, action, &tun_input_pending);
            if (action == TA_UNDEF)
                msg(LOGF_FATAL, "MULTI TCP: I/O wait required blocking in multi_tcp_action, action=%d",
                    orig_action);
        }

        struct multi_instance *touched = multi_tcp_dispatch(m, mi, action);

        // A client whose context raised a signal is closed at once; the
        // chain goes on without it.
        if (touched && signal_pending(&touched->context)) {
            if (touched == mi)
                mi = nullptr;
            multi_close_instance_on_signal(m, touched);
        }

        if (m->pending)
            mi = m->pending;

        action = multi_tcp_post(m, mi, action);

        // Tun input seen while waiting to write is read once the chain has
        // nothing else to do.
        if (tun_input_pending && action == TA_UNDEF) {
            action = TA_TUN_READ;
            mi = nullptr;
            tun_input_pending = false;
            poll = false;
        } else {
            poll = true;
        }
    } while (action != TA_UNDEF);
}

void multi_tcp_process_io(struct multi_context *m)
{
    struct multi_tcp *mtcp = m->mtcp;

    // n_esr is re-read before every event: closing a client discards the rest.
    for (int i = 0; i < mtcp->n_esr; ++i) {
        const struct event_set_return *e = &mtcp->esr[i];
        const uintptr_t arg = (uintptr_t)e->arg;

        if (arg >= EVENT_ARG_MIN_INSTANCE) {
            struct multi_instance *mi = (struct multi_instance *)e->arg;
            if (e->rwflags & WAIT_WRITE)
                multi_tcp_action(m, mi, TA_SOCKET_WRITE_READY, false);
            else if (e->rwflags & WAIT_READ)
                multi_tcp_action(m, mi, TA_SOCKET_READ, false);
        } else {
            switch (arg) {
            case EVENT_ARG_MANAGEMENT:
                ASSERT(management);
                management_io(management);
                break;
            case EVENT_ARG_TUN:
                if (e->rwflags & WAIT_WRITE)
                    multi_tcp_action(m, nullptr, TA_TUN_WRITE, false);
                else if (e->rwflags & WAIT_READ)
                    multi_tcp_action(m, nullptr, TA_TUN_READ, false);
                break;
            case EVENT_ARG_LISTEN: {
                if (tcp_listen_rest_if_no_room(m))
                    break;
                struct multi_instance *mi = multi_create_instance_tcp(m);
                if (mi)
                    multi_tcp_action(m, mi, TA_INITIAL, false);
                break;
            }
            case EVENT_ARG_SIGNAL:
                get_signal(&m->top.sig->signal_received);
                break;
            default:
                break;
            }
        }
        if (signal_pending(&m->top))
            break;
    }
    mtcp->n_esr = 0;

    // Drain the broadcast queue, one client's packet at a time.
    while (!signal_pending(&m->top)) {
        struct multi_instance *mi = mbuf_peek(m->mbuf);
        if (!mi)
            break;
        multi_tcp_action(m, mi, TA_SOCKET_WRITE, true);
    }
}

// ---------------------------------------------------------------------------
// The main loop

// True when the loop is to end; SIGUSR2 is served and the loop goes on.
static bool tcp_check_signal(struct multi_context *m)
{
    return signal_pending(&m->top) && multi_process_signal(m);
}

void tunnel_server_tcp(struct context *top)
{
    struct multi_context multi;
    memset(&multi, 0, sizeof(multi));

    top->mode = CTX_MODE_SERVER_TOP;
    context_clear_2(top);
    init_instance_handle_signals(top, top->es, CLOSE_HARD_USR1_TO_HUP);
    if (signal_pending(top))
        return;

    multi_init(&multi, top, true, 1);
    multi_top_init(&multi, top, true);
    init_management_callback_multi(&multi);
    initialization_sequence_completed(top, INITSEQ_SERVER);

    while (true) {
        multi_get_timeout(&multi, &multi.top.c2.timeval);
        const int status = multi_tcp_wait(&multi.top, multi.mtcp);

        if (signal_pending(&multi.top)) {
            if (tcp_check_signal(&multi))
                break;
            continue;
        }

        multi_process_per_second_timers(&multi);

        if (status > 0) {
            multi_tcp_process_io(&multi);
            if (signal_pending(&multi.top)) {
                if (tcp_check_signal(&multi))
                    break;
                continue;
            }
        } else if (status == 0) {
            multi_tcp_action(&multi, nullptr, TA_TIMEOUT, false);
        }
    }

    uninit_management_callback_multi(&multi);
    multi_ifconfig_pool_persist(&multi, true);
    multi_uninit(&multi);
    multi_top_free(&multi);
    close_instance(top);
}
