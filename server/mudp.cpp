// The server's UDP loop: one socket and one tun device for every client.
// Exactly one I/O action per pass, writes before reads, so that queued output
// drains before more input is taken; while a client's packet waits, nothing
// is read at all.
//
// Under the passes, as on the point-to-point loop, the system calls may take
// several packets at once while each packet still takes its own pass: a pass
// whose descriptor is known ready skips the wait (io_wait), a link read may
// bring a train of datagrams of one client, segments for the device of one
// flow may go in one write, and the packets cut from one device read leave
// in one send, whichever clients they are for.
#include "server/mudp.h"

#include "core/error.h"
#include "core/list.h"
#include "core/mbuf.h"
#include "core/otime.h"
#include "crypto/ssl.h"
#include "engine/corvane.h"
#include "engine/forward.h"
#include "engine/init.h"
#include "manage/manage.h"
#include "net/socket.h"
#include "net/tun.h"
#include "server/mroute.h"
#include "server/multi.h"

struct multi_instance *multi_get_create_instance_udp(struct multi_context *m)
{
    struct gc_arena gc = gc_new();
    struct mroute_addr real;
    struct multi_instance *mi = nullptr;
    struct hash *hash = m->hash;

    if (mroute_extract_corvane_sockaddr(&real, &m->top.c2.from.dest, true)) {
        const uint32_t hv = hash_value(hash, &real);
        struct hash_bucket *bucket = hash_bucket(hash, hv);
        struct hash_element *he = hash_lookup_fast(hash, bucket, &real, hv);
        const char *result = "[failed]";

        if (he) {
            mi = (struct multi_instance *)he->value;
            result = "[succeeded]";
        } else {
            // A new sender: only an opening packet that passes the tls-auth
            // check may cost a connection from the rate budget.
            const struct tls_auth_standalone *tas = m->top.c2.tls_auth_standalone;
            if (!tas || tls_pre_decrypt_lite(tas, &m->top.c2.from, &m->top.c2.buf)) {
                if (frequency_limit_event_allowed(m->new_connection_limiter)) {
                    mi = multi_create_instance(m, &real);
                    if (mi) {
                        hash_add_fast(hash, bucket, &mi->real, hv, mi);
                        mi->did_real_hash = true;
                        result = "[created]";
                    }
                } else {
                    msg(LOGF_MULTI_ERRORS,
                        "MULTI: Connection from %s would exceed new connection frequency limit as controlled by "
                        "--connect-freq",
                        mroute_addr_print(&real, &gc));
                }
            }
        }

        if (check_debug_level(LOGF_DEBUG7))
            msg(LOGF_DEBUG7, "GET INST BY REAL: %s %s", mroute_addr_print(&real, &gc), result);
    }

    gc_free(&gc);
    ASSERT(!(mi && mi->halt));
    return mi;
}

unsigned int p2mp_iow_flags(const struct multi_context *m)
{
    unsigned int flags = WANT_SIGNAL;
    // Datagrams of a batch that the socket took only in part go first, and
    // nothing is read until they are gone.
    const bool tail = link_socket_write_pending(m->top.c2.link_socket);
    if (tail)
        flags |= WANT_LINK_WRITE;
    if (m->pending) {
        // One packet in flight: nothing is read while it waits.
        if (BLEN(&m->pending->context.c2.to_tun) > 0)
            flags |= WANT_TUN_WRITE;
        if (BLEN(&m->pending->context.c2.to_link) > 0)
            flags |= WANT_LINK_WRITE;
    } else if (mbuf_defined(m->mbuf)) {
        flags |= WANT_LINK_WRITE_QUEUED;
    } else if (!tail) {
        flags |= WANT_TUN_READ | WANT_LINK_READ;
    }
    return flags;
}

void multi_process_outgoing_link(struct multi_context *m, const unsigned int mpp_flags)
{
    struct multi_instance *mi = multi_process_outgoing_link_pre(m);
    if (mi)
        multi_process_outgoing_link_dowork(m, mi, mpp_flags);
}

void multi_process_io_udp(struct multi_context *m)
{
    const unsigned int status = m->top.c2.event_set_status;
    const unsigned int mpp_flags = m->top.c2.fast_io ? (POST_PRESELECT_IF_IDLE | POST_CLOSE_ON_SIGNAL)
                                                     : (POST_ALWAYS_PRESELECT | POST_CLOSE_ON_SIGNAL);

    if (status & (READY_MGMT_READ | READY_MGMT_WRITE)) {
        ASSERT(management);
        management_io(management);
    }

    struct link_socket *ls = m->top.c2.link_socket;
    struct tuntap *tt = m->top.c1.tuntap;
    if (status & READY_LINK_WRITE) {
        if (link_socket_write_pending(ls))
            flush_link_tail(&m->top);
        else
            multi_process_outgoing_link(m, mpp_flags);
    } else if (status & READY_TUN_WRITE) {
        // A management kill just above may have closed the pending client.
        if (m->pending)
            multi_process_outgoing_tun(m, mpp_flags);
    } else if (status & READY_LINK_READ) {
        // A read tried without a wait that finds nothing has nothing to pass on.
        const bool unwaited = ls->hints.read_unwaited;
        ls->hints.read_unwaited = false;
        read_incoming_link(&m->top);
        multi_release_io_lock(m);
        if (!signal_pending(&m->top) && !(unwaited && ls->hints.read_blocked))
            multi_process_incoming_link(m, nullptr, mpp_flags);
    } else if (status & READY_TUN_READ) {
        const bool unwaited = tt->hints.read_unwaited;
        tt->hints.read_unwaited = false;
        read_incoming_tun(&m->top);
        multi_release_io_lock(m);
        if (!signal_pending(&m->top) && !(unwaited && tt->hints.read_blocked))
            multi_process_incoming_tun(m, mpp_flags);
    }

    flush_link_batch(&m->top, m->pending && BLEN(&m->pending->context.c2.to_link) > 0);
}

// True when the loop is to end; SIGUSR2 is served and the loop goes on.
static bool udp_check_signal(struct multi_context *m)
{
    return signal_pending(&m->top) && multi_process_signal(m);
}

void tunnel_server_udp_single_threaded(struct context *top)
{
    struct multi_context multi;
    memset(&multi, 0, sizeof(multi));

    top->mode = CTX_MODE_SERVER_TOP;
    context_clear_2(top);
    init_instance_handle_signals(top, top->es, CLOSE_HARD_USR1_TO_HUP);
    if (signal_pending(top))
        return;

    multi_init(&multi, top, false, 1);
    multi_top_init(&multi, top, true);
    init_management_callback_multi(&multi);
    initialization_sequence_completed(top, INITSEQ_SERVER);

    while (true) {
        multi_get_timeout(&multi, &multi.top.c2.timeval);
        io_wait(&multi.top, p2mp_iow_flags(&multi));

        if (signal_pending(&multi.top)) {
            if (udp_check_signal(&multi))
                break;
            continue;
        }

        multi_process_per_second_timers(&multi);

        // Equality: a timeout together with a management event is I/O.
        if (multi.top.c2.event_set_status == READY_TIMEOUT) {
            multi_process_timeout(&multi, POST_ALWAYS_PRESELECT | POST_CLOSE_ON_SIGNAL);
            continue;
        }

        multi_process_io_udp(&multi);
        if (signal_pending(&multi.top) && udp_check_signal(&multi))
            break;
    }

    // The pool file is written while every client still holds its address.
    uninit_management_callback_multi(&multi);
    multi_ifconfig_pool_persist(&multi, true);
    multi_uninit(&multi);
    multi_top_free(&multi);
    close_instance(top);
}

void tunnel_server_udp(struct context *top)
{
    tunnel_server_udp_single_threaded(top);
}
