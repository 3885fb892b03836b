// The cheap per-pass gates of the event loop and the small helpers the packet
// road shares: each gate is a test in front of one call to the real work.
#pragma once

#include "core/otime.h"
#include "core/status.h"
#include "crypto/packet_id.h"
#include "crypto/ssl.h"
#include "engine/corvane.h"
#include "engine/forward.h"
#include "engine/push.h"

// The next wait returns at once.
inline void context_immediate_reschedule(struct context *c)
{
    c->c2.timeval.tv_sec = 0;
    c->c2.timeval.tv_usec = 0;
}

// Lowers the pass's wait to sec seconds (a negative value counts as 0).
inline void context_reschedule_sec(struct context *c, int sec)
{
    if (sec < 0)
        sec = 0;
    if (sec < c->c2.timeval.tv_sec) {
        c->c2.timeval.tv_sec = sec;
        c->c2.timeval.tv_usec = 0;
    }
}

// The instance's own copy (UDP server client) or the socket's record.
inline struct link_socket_info *get_link_socket_info(struct context *c)
{
    if (c->c2.link_socket_info)
        return c->c2.link_socket_info;
    return &c->c2.link_socket->info;
}

// Fragments of an earlier packet still wait to leave.
inline bool fragment_pending(const struct context *c)
{
    return c->c2.fragment && fragment_outgoing_defined(c->c2.fragment);
}

// A packet waits for the link, or fragments do.
inline bool link_busy(const struct context *c) { return c->c2.to_link.len > 0 || fragment_pending(c); }

// --inactive bookkeeping after every successful write.
inline void register_activity(struct context *c, int size)
{
    if (c->options.inactivity_timeout) {
        c->c2.inactivity_bytes += size;
        if (c->c2.inactivity_bytes >= c->options.inactivity_minimum_bytes) {
            c->c2.inactivity_bytes = 0;
            event_timeout_reset(&c->c2.inactivity_interval);
        }
    }
}

inline bool signal_pending(const struct context *c) { return c->sig->signal_received != 0; }

// A signal the instance raises itself, with its reason: soft, and never in
// place of a pending SIGTERM or SIGINT, so that a failure met while the
// process is leaving (a token query cut short by the exit) ends it as asked.
inline void raise_signal(struct context *c, int signum, const char *text)
{
    signal_raise(c->sig, signum, text);
}

inline int occ_reset_op() { return -1; }

inline void check_coarse_timers(struct context *c)
{
    if (now < c->c2.coarse_timer_wakeup)
        context_reschedule_sec(c, (int)(c->c2.coarse_timer_wakeup - now));
    else
        check_coarse_timers_dowork(c);
}

// Jitter of 0..262143 microseconds, drawn every 10 seconds, added only to
// waits of a second or more.
inline void check_timeout_random_component(struct context *c)
{
    if (now >= c->c2.update_timeout_random_component)
        check_timeout_random_component_dowork(c);
    if (c->c2.timeval.tv_sec >= 1)
        tv_add(&c->c2.timeval, &c->c2.timeout_random_component);
}

// The point-to-point request word.
inline unsigned int p2p_iow_flags(const struct context *c)
{
    unsigned int flags = WANT_SIGNAL | WANT_FRAG_HOLD | WANT_RESIDUAL_CHECK | WANT_SHAPER | WANT_LINK_READ | WANT_TUN_READ;
    if (c->c2.to_link.len > 0 || link_socket_write_pending(c->c2.link_socket))
        flags |= WANT_LINK_WRITE;
    if (c->c2.to_tun.len > 0)
        flags |= WANT_TUN_WRITE;
    return flags;
}

// The loops over one plain UDP socket (no SOCKS relay): the point-to-point
// loop, and the UDP server's top context (the clone its loop runs on) and
// its clients, which share the server's socket and device. Their passes may
// skip waits whose outcome is known, and their I/O may go in batches.
inline bool udp_plain_loop(const struct context *c)
{
    const struct link_socket *ls = c->c2.link_socket;
    return ls && ls->info.proto == PROTO_UDPv4 && !ls->socks_proxy
        && (c->mode == CTX_MODE_P2P || c->mode == CTX_MODE_TOP_CLONE || c->mode == CTX_MODE_CLIENT_UDP);
}

// The UDP server's pass asks for the pending client's writes alone, or for
// both reads alone: the server keeps one packet in flight.
inline bool udp_server_pass(const struct context *c) { return c->mode == CTX_MODE_TOP_CLONE && udp_plain_loop(c); }

// True when the pass needs no wait: a packet is queued, and every queued
// packet goes to a descriptor whose last write did not find it full. The
// write is then tried at once (both descriptors are non-blocking); should it
// find the descriptor full after all, the packet stays queued and the next
// pass waits for writability. This is what the wait would have reported in
// all but that case, without its system call. Not with the shaper (its delay
// is decided at the wait), nor through a SOCKS relay, nor while a whole TCP
// packet is buffered and the wait would take it first. For the
// point-to-point pass, whose request word also asks for both reads and the
// residual check, and for the UDP server's write pass. Other requests for
// one descriptor's writability alone are real waits, and so is any request
// for a descriptor that the last write found full: that wait is what times
// out a device or socket that stays full.
inline bool io_wait_needless(const struct context *c, unsigned int flags)
{
    constexpr unsigned int p2p_pass = WANT_SIGNAL | WANT_RESIDUAL_CHECK | WANT_LINK_READ | WANT_TUN_READ;
    const bool server_writes = udp_server_pass(c) && !(flags & (WANT_LINK_READ | WANT_TUN_READ));
    if (((flags & p2p_pass) != p2p_pass && !server_writes) || !(flags & (WANT_LINK_WRITE | WANT_TUN_WRITE))
        || (flags & (WANT_LINK_WRITE_QUEUED | WANT_TUN_READ_FORCED)) || signal_pending(c))
        return false;
    const struct link_socket *ls = c->c2.link_socket;
    if (flags & WANT_LINK_WRITE) {
        if (!ls || ls->hints.write_blocked || ls->socks_proxy || ((flags & WANT_SHAPER) && c->options.shaper))
            return false;
    }
    if (flags & WANT_TUN_WRITE) {
        if (!tuntap_defined(c->c1.tuntap) || c->c1.tuntap->hints.write_blocked)
            return false;
    }
    if ((flags & WANT_RESIDUAL_CHECK) && !(flags & WANT_TUN_WRITE) && socket_read_residual(ls))
        return false;
    return true;
}

// Reads in a row that a pass may try without a wait: a packet that has just
// been read is often followed by more, but the wait must still come often
// enough that the link keeps its preference over the device, and the
// management socket is served. Datagrams left from a train are taken
// without a wait and without counting (the wait's residual check).
inline constexpr int IO_UNWAITED_READS_MAX = 4;

// True when a read may be tried without a wait, the status then set to it:
// nothing is queued, the point-to-point pass or the UDP server's read pass,
// and the descriptor's last read found a packet or the last wait found it
// readable. The link (UDP, no SOCKS relay) comes before the device, as in
// process_io and the server's dispatch. A read that finds nothing does
// nothing more, and the next pass waits.
inline bool io_read_unwaited(struct context *c, unsigned int flags)
{
    constexpr unsigned int p2p_pass = WANT_SIGNAL | WANT_RESIDUAL_CHECK | WANT_LINK_READ | WANT_TUN_READ;
    constexpr unsigned int server_reads = WANT_SIGNAL | WANT_LINK_READ | WANT_TUN_READ;
    struct link_socket *ls = c->c2.link_socket;
    const bool pass = (flags & p2p_pass) == p2p_pass || (flags == server_reads && udp_server_pass(c));
    if (!pass || (flags & (WANT_LINK_WRITE | WANT_TUN_WRITE | WANT_LINK_WRITE_QUEUED | WANT_TUN_READ_FORCED)) || !ls
        || c->c2.unwaited_reads >= IO_UNWAITED_READS_MAX || signal_pending(c) || socket_read_residual(ls))
        return false;
    if (ls->hints.readable && ls->info.proto == PROTO_UDPv4 && !ls->socks_proxy) {
        ls->hints.read_unwaited = true;
        c->c2.event_set_status = READY_LINK_READ;
    } else if (tuntap_defined(c->c1.tuntap) && c->c1.tuntap->hints.readable
               && !((flags & WANT_FRAG_HOLD) && fragment_pending(c))) {
        c->c1.tuntap->hints.read_unwaited = true;
        c->c2.event_set_status = READY_TUN_READ;
    } else {
        return false;
    }
    ++c->c2.unwaited_reads;
    return true;
}

inline void io_wait(struct context *c, unsigned int flags)
{
    flags = tun_held_pass(c, flags);
    if (c->c2.fast_io && (flags & (WANT_TUN_WRITE | WANT_LINK_WRITE | WANT_LINK_WRITE_QUEUED))) {
        // Attempt the write without polling first.
        unsigned int ret = 0;
        if (flags & WANT_TUN_WRITE)
            ret |= READY_TUN_WRITE;
        if (flags & (WANT_LINK_WRITE | WANT_LINK_WRITE_QUEUED))
            ret |= READY_LINK_WRITE;
        c->c2.event_set_status = ret;
    } else if (io_wait_needless(c, flags)) {
        unsigned int ret = 0;
        if (flags & WANT_LINK_WRITE) {
            ret |= READY_LINK_WRITE;
            c->c2.link_socket->hints.write_unwaited = true;
        }
        if (flags & WANT_TUN_WRITE) {
            ret |= READY_TUN_WRITE;
            c->c1.tuntap->hints.write_unwaited = true;
        }
        c->c2.event_set_status = ret;
    } else if (!io_read_unwaited(c, flags)) {
        io_wait_dowork(c, flags);
    }
}

// Gates.

inline void check_tls(struct context *c)
{
    if (c->c2.tls_multi)
        check_tls_dowork(c);
}

// A connection-oriented link ends on any TLS error that kills the connection;
// a datagram link only on fatal ones.
inline void check_tls_errors(struct context *c)
{
    if (c->c2.tls_multi && c->c2.tls_exit_signal) {
        if (link_socket_connection_oriented(c->c2.link_socket)) {
            if (c->c2.tls_multi->n_soft_errors)
                check_tls_errors_co(c);
        } else {
            if (c->c2.tls_multi->n_hard_errors)
                check_tls_errors_nco(c);
        }
    }
}

inline void check_incoming_control_channel(struct context *c)
{
    if (tls_test_payload_len(c->c2.tls_multi) > 0)
        check_incoming_control_channel_dowork(c);
}

inline void check_connection_established(struct context *c)
{
    if (event_timeout_defined(&c->c2.wait_for_connect))
        check_connection_established_dowork(c);
}

inline void check_add_routes(struct context *c)
{
    if (event_timeout_trigger(&c->c2.route_wakeup, &c->c2.timeval, ETT_DEFAULT))
        check_add_routes_dowork(c);
}

inline void check_inactivity_timeout(struct context *c)
{
    if (c->options.inactivity_timeout
        && event_timeout_trigger(&c->c2.inactivity_interval, &c->c2.timeval, ETT_DEFAULT))
        check_inactivity_timeout_dowork(c);
}

inline void check_server_poll_timeout(struct context *c)
{
    if (c->options.server_poll_timeout
        && event_timeout_trigger(&c->c2.server_poll_interval, &c->c2.timeval, ETT_DEFAULT))
        check_server_poll_timeout_dowork(c);
}

inline void check_scheduled_exit(struct context *c)
{
    if (event_timeout_defined(&c->c2.scheduled_exit)
        && event_timeout_trigger(&c->c2.scheduled_exit, &c->c2.timeval, ETT_DEFAULT))
        check_scheduled_exit_dowork(c);
}

inline void check_push_request(struct context *c)
{
    if (event_timeout_trigger(&c->c2.push_request_interval, &c->c2.timeval, ETT_DEFAULT))
        check_push_request_dowork(c);
}

inline void check_status_file(struct context *c)
{
    if (c->c1.status_output && status_trigger_tv(c->c1.status_output, &c->c2.timeval))
        check_status_file_dowork(c);
}

inline void check_fragment(struct context *c)
{
    if (c->c2.fragment)
        check_fragment_dowork(c);
}

inline void check_packet_id_persist_flush(struct context *c)
{
    if (packet_id_persist_enabled(&c->c1.pid_persist)
        && event_timeout_trigger(&c->c2.packet_id_persist_interval, &c->c2.timeval, ETT_DEFAULT))
        packet_id_persist_save(&c->c1.pid_persist);
}

#include "engine/occ-inline.h"
#include "engine/ping-inline.h"
