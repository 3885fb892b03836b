#include "engine/forward.h"

#include <csignal>
#include <cstdio>

#include "core/error.h"
#include "core/event.h"
#include "core/fdmisc.h"
#include "core/misc.h"
#include "core/mtu.h"
#include "core/otime.h"
#include "crypto/crypto.h"
#include "crypto/crypto_backend.h"
#include "crypto/ssl.h"
#include "engine/corvane.h"
#include "engine/init.h"
#include "engine/fragment.h"
#include "engine/gremlin.h"
#include "engine/lzo.h"
#include "engine/occ.h"
#include "engine/proto.h"
#include "engine/push.h"
#include "engine/shaper.h"
#include "engine/ping.h"
#include "engine/sig.h"
#include "manage/manage.h"
#include "net/socket.h"
#include "net/route.h"
#include "net/socks.h"
#include "net/tun.h"

uint64_t link_read_bytes_global;
uint64_t link_write_bytes_global;

// Shift counts of the wait result word; the registrations carry their
// addresses as cookies.
static int socket_shift = 0;
static int tun_shift = 2;
static int err_shift = 4;
static int management_shift = 6;

// ---------------------------------------------------------------------------
// IPv4 header hooks: TOS capture, MSS clamping and the DHCP router option look
// into the packet in place; its view and length never change.

static void process_ipv4_header(struct context *c, unsigned int flags, struct buffer *buf)
{
    const bool dhcp_wanted =
        c->options.route_gateway_via_dhcp && route_list_default_gateway_needed(c->c1.route_list);
    flags = ipv4_hook_flags(flags, c->options.mssfix, c->options.passtos, dhcp_wanted);
    if (BLEN(buf) <= 0 || !(flags & (IPV4_HOOK_PASSTOS | IPV4_HOOK_MSSFIX)))
        return;

    struct buffer ipv4;
    in_addr_t router = 0;
    const int type = c->c1.tuntap ? c->c1.tuntap->type : DEV_TYPE_UNDEF;
    if (process_ipv4_header_dowork(flags, type, ipv4_hook_maxmss(&c->c2.frame), buf, &ipv4, &router)) {
        if (flags & IPV4_HOOK_PASSTOS)
            link_socket_extract_tos(c->c2.link_socket, &ipv4);
        if (router)
            route_list_add_default_gateway(c->c1.route_list, c->c2.es, router);
    }
}

// Link-packet description for the read and write traces (formatted only when
// the trace level is active).
static const char *road_packet_dump(const struct context *c, const struct buffer *buf, struct gc_arena *gc)
{
    unsigned int flags = 0;
    if (check_debug_level(LOGF_DEBUG9))
        flags |= DUMP_SHOW_DATA | DUMP_VERBOSE;
    if (c->c2.tls_multi)
        flags |= DUMP_TLS;
    if (c->options.tls_auth_file)
        flags |= (unsigned int)c->c1.ks.key_type.hmac_length & DUMP_HMAC_SIZE_MASK;
    struct buffer copy = *buf;  // the dump reads through its own view
    return protocol_dump(&copy, flags, gc);
}

// ---------------------------------------------------------------------------
// The loop pass

void check_coarse_timers_dowork(struct context *c)
{
    const struct timeval save = c->c2.timeval;
    c->c2.timeval.tv_sec = MAX_WAIT_SEC;
    c->c2.timeval.tv_usec = 0;
    process_coarse_timers(c);
    c->c2.coarse_timer_wakeup = now + c->c2.timeval.tv_sec;
    msg(LOGF_DEBUG8, "TIMER: coarse timer wakeup %d seconds", (int)c->c2.timeval.tv_sec);
    if (save.tv_sec < c->c2.timeval.tv_sec)
        c->c2.timeval = save;
}

void process_coarse_timers(struct context *c)
{
    check_packet_id_persist_flush(c);
    check_status_file(c);
    check_connection_established(c);
    check_push_request(c);
    pf_check_reload(c);
    check_add_routes(c);

    check_inactivity_timeout(c);
    if (signal_pending(c))
        return;
    check_ping_restart(c);
    if (signal_pending(c))
        return;
    check_server_poll_timeout(c);
    if (signal_pending(c))
        return;
    check_scheduled_exit(c);
    if (signal_pending(c))
        return;

    check_send_occ_req(c);
    check_send_occ_load_test(c);
    if (c->c2.explicit_exit_notification_time_wait)
        process_explicit_exit_notification_timer_wakeup(c);
    check_ping_send(c);
}

void check_timeout_random_component_dowork(struct context *c)
{
    const int usec = (int)(get_random() & 0x0003ffff);
    c->c2.update_timeout_random_component = now + 10;
    c->c2.timeout_random_component.tv_sec = 0;
    c->c2.timeout_random_component.tv_usec = usec;
    msg(LOGF_DEBUG8, "RANDOM USEC=%d", usec);
}

void pre_select(struct context *c)
{
    c->c2.timeval.tv_sec = MAX_WAIT_SEC;
    c->c2.timeval.tv_usec = 0;

    check_coarse_timers(c);
    if (signal_pending(c))
        return;

    // A static-key or plain instance has no c2.tls_multi: the TLS gates pass.
    check_tls(c);
    check_tls_errors(c);
    if (signal_pending(c))
        return;
    check_incoming_control_channel(c);

    check_send_occ_msg(c);
    check_fragment(c);
    check_timeout_random_component(c);
}

const char *wait_status_string(struct context *c, struct gc_arena *gc)
{
    struct buffer out = alloc_buf_gc(64, gc);
    buf_printf(&out, "I/O WAIT %s|%s|%s|%s %s", tun_stat(c->c1.tuntap, WAIT_READ, gc),
               tun_stat(c->c1.tuntap, WAIT_WRITE, gc), socket_stat(c->c2.link_socket, WAIT_READ, gc),
               socket_stat(c->c2.link_socket, WAIT_WRITE, gc), tv_string(&c->c2.timeval, gc));
    return BSTR(&out);
}

void show_wait_status(struct context *c)
{
    struct gc_arena gc = gc_new();
    msg(LOGF_DEBUG8, "%s", wait_status_string(c, &gc));
    gc_free(&gc);
}

// True when a segment for the device may be held to join the next ones of
// its flow: an offloading device on a plain UDP loop (tun_held_pass lets
// nothing wait long). Not with --fast-io or --gremlin.
static bool tun_hold_wanted(const struct context *c)
{
    return c->c1.tuntap->vnet && !c->c2.fast_io && !c->options.gremlin && udp_plain_loop(c);
}

// The device is gone (deleted under the daemon): nothing can pass any
// more, and the process ends through its usual exit. The device is the
// process's, shared by every client of a server, so the signal goes to the
// process's record and ends the server, not only the client that met it.
// Said once, though the device may be met again before the loop ends (the
// TCP server's chain, an exit notification): each time ends it at once.
static void tun_stopped(struct tuntap *tt)
{
    throw_signal_soft(SIGTERM, "tun-stop");
    if (!tt->stopped)
        msg(LOGF_INFO, "TUN/TAP interface has been stopped, exiting");
    tt->stopped = true;
}

unsigned int tun_held_pass(struct context *c, unsigned int flags)
{
    struct tuntap *tt = c->c1.tuntap;
    if (!tun_segments_held(tt)) {
        if (tt)
            tt->held_passes = 0;
        return flags;
    }
    const struct link_socket *ls = c->c2.link_socket;
    const bool more = ls && (ls->hints.readable || socket_read_residual(ls));
    if (more && ++tt->held_passes < TUN_HELD_PASSES_MAX) {
        context_immediate_reschedule(c);
        return flags;
    }
    tt->held_passes = 0;
    const int flushed = flush_tun(tt);
    if (flushed >= 0)
        return flags;
    if (tt->hints.write_blocked) {
        tt->held_passes = TUN_HELD_PASSES_MAX;  // tried again at the next pass
        return flags | WANT_TUN_WRITE;
    }
    if (tuntap_stop(flushed))
        tun_stopped(tt);
    else
        check_status(-1, "write to TUN/TAP", nullptr, tt);
    return flags;
}

void io_wait_dowork(struct context *c, unsigned int flags)
{
    unsigned int socket = 0;
    unsigned int tuntap = 0;
    struct event_set_return esr[4];

    // The I/O of this pass follows a wait (see io_wait_needless and
    // io_read_unwaited).
    if (c->c2.link_socket) {
        c->c2.link_socket->hints.write_unwaited = false;
        c->c2.link_socket->hints.read_unwaited = false;
    }
    if (c->c1.tuntap) {
        c->c1.tuntap->hints.write_unwaited = false;
        c->c1.tuntap->hints.read_unwaited = false;
    }

    event_reset(c->c2.event_set);

    if (flags & WANT_SIGNAL)
        wait_signal(c->c2.event_set, &err_shift);

    if (flags & WANT_LINK_WRITE) {
        if (flags & WANT_SHAPER) {
            const int delay = c->options.shaper ? max_int(0, shaper_delay(&c->c2.shaper)) : 0;
            if (delay < 1000) {
                socket |= WAIT_WRITE;
            } else {
                shaper_soonest_event(&c->c2.timeval, delay);
            }
        } else {
            socket |= WAIT_WRITE;
        }
    } else if ((flags & WANT_TUN_READ) && !((flags & WANT_FRAG_HOLD) && fragment_pending(c))) {
        tuntap |= WAIT_READ;
    }

    // A packet waiting for the device suspends link reads.
    if (flags & WANT_TUN_WRITE)
        tuntap |= WAIT_WRITE;
    else if (flags & WANT_LINK_READ)
        socket |= WAIT_READ;

    if (flags & WANT_LINK_WRITE_QUEUED)
        socket |= WAIT_WRITE;
    if (flags & WANT_TUN_READ_FORCED)
        tuntap |= WAIT_READ;

    socket_set(c->c2.link_socket, c->c2.event_set, socket, &socket_shift, nullptr);
    tun_set(c->c1.tuntap, c->c2.event_set, tuntap, &tun_shift, nullptr);
    if (management)
        management_socket_set(management, c->c2.event_set, &management_shift, nullptr);

    // Packets cut from an earlier device read are ready without the device:
    // the wait only looks whether anything else is ready, and returns at once.
    const bool tun_residual = (tuntap & WAIT_READ) && tun_read_residual(c->c1.tuntap);
    if (tun_residual) {
        c->c2.timeval.tv_sec = 0;
        c->c2.timeval.tv_usec = 0;
    }

    c->c2.event_set_status = READY_ERROR;

    if (!signal_pending(c)) {
        // A whole TCP packet already buffered is taken without waiting, but
        // only while no packet waits for the device: its read would replace
        // the queued one. The UDP server's read pass takes a datagram left
        // from a train in the same way.
        const bool residual_check = (flags & WANT_RESIDUAL_CHECK) || ((flags & WANT_LINK_READ) && udp_server_pass(c));
        if (residual_check && !(flags & WANT_TUN_WRITE) && socket_read_residual(c->c2.link_socket)) {
            c->c2.event_set_status = READY_LINK_READ;
        } else {
            if (check_debug_level(LOGF_DEBUG8))
                show_wait_status(c);
            const int status = event_wait(c->c2.event_set, &c->c2.timeval, esr, 4);
            check_status(status, "event_wait", nullptr, nullptr);
            c->c2.unwaited_reads = 0;
            if (status > 0) {
                c->c2.event_set_status = 0;
                for (int i = 0; i < status; ++i) {
                    const struct event_set_return *e = &esr[i];
                    c->c2.event_set_status |= (e->rwflags & 3) << *(const int *)e->arg;
                }
                // Writable again: the next write may be tried without a wait.
                if ((c->c2.event_set_status & READY_LINK_WRITE) && c->c2.link_socket)
                    c->c2.link_socket->hints.write_blocked = false;
                if ((c->c2.event_set_status & READY_TUN_WRITE) && c->c1.tuntap)
                    c->c1.tuntap->hints.write_blocked = false;
            } else if (status == 0) {
                c->c2.event_set_status = READY_TIMEOUT;
            }
            if (tun_residual && status >= 0)
                c->c2.event_set_status = (status ? c->c2.event_set_status : 0) | READY_TUN_READ;
            // What was waited for reading is now known readable or not.
            if (status >= 0) {
                if ((socket & WAIT_READ) && c->c2.link_socket)
                    c->c2.link_socket->hints.readable = (c->c2.event_set_status & READY_LINK_READ) != 0;
                if ((tuntap & WAIT_READ) && c->c1.tuntap)
                    c->c1.tuntap->hints.readable = (c->c2.event_set_status & READY_TUN_READ) != 0;
            }
        }
    }

    update_time();

    if (c->c2.event_set_status & READY_ERROR)
        get_signal(&c->sig->signal_received);

    msg(LOGF_DEBUG8, "I/O WAIT status=0x%04x", c->c2.event_set_status);
}

static inline bool write_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

void flush_link_tail(struct context *c)
{
    c->c2.link_socket->hints.write_unwaited = false;
    const int status = link_socket_flush(c->c2.link_socket);
    if (status < 0)
        check_status(-1, "write", c->c2.link_socket, nullptr);
}

void process_io(struct context *c)
{
    const unsigned int status = c->c2.event_set_status;

    // The management client is served first, whatever else is ready.
    if (status & (READY_MGMT_READ | READY_MGMT_WRITE)) {
        ASSERT(management);
        management_io(management);
    }

    if (status & READY_LINK_WRITE) {
        if (link_socket_write_pending(c->c2.link_socket))
            flush_link_tail(c);
        else
            process_outgoing_link(c);
    } else if (status & READY_TUN_WRITE) {
        process_outgoing_tun(c);
    } else if (status & READY_LINK_READ) {
        // A read tried without a wait that finds nothing has nothing to pass on.
        const bool unwaited = c->c2.link_socket->hints.read_unwaited;
        c->c2.link_socket->hints.read_unwaited = false;
        read_incoming_link(c);
        if (!signal_pending(c) && !(unwaited && c->c2.link_socket->hints.read_blocked))
            process_incoming_link(c);
    } else if (status & READY_TUN_READ) {
        const bool unwaited = c->c1.tuntap->hints.read_unwaited;
        c->c1.tuntap->hints.read_unwaited = false;
        read_incoming_tun(c);
        if (!signal_pending(c) && !(unwaited && c->c1.tuntap->hints.read_blocked))
            process_incoming_tun(c);
    }

    flush_link_batch(c, c->c2.to_link.len > 0);
}

void flush_link_batch(struct context *c, bool link_queued)
{
    if (!link_queued && !tun_read_residual(c->c1.tuntap))
        link_socket_batch_send(c->c2.link_socket);
}

// ---------------------------------------------------------------------------
// Device -> link

void read_incoming_tun(struct context *c)
{
    c->c2.buf = c->c2.buffers->read_tun_buf;
    ASSERT(buf_init(&c->c2.buf, frame_headroom(&c->c2.frame, 0)));
    ASSERT(buf_safe(&c->c2.buf, frame_max_rw_size_tun(&c->c2.frame)));
    const int status = read_tun(c->c1.tuntap, BPTR(&c->c2.buf), frame_max_rw_size_tun(&c->c2.frame));
    c->c2.buf.len = status > 0 ? status : 0;

    if (tuntap_stop(status)) {
        tun_stopped(c->c1.tuntap);
        return;
    }
    check_status(status, "read from TUN/TAP", nullptr, c->c1.tuntap);
}

void process_incoming_tun(struct context *c)
{
    const int len = BLEN(&c->c2.buf);
    if (len > 0)
        c->c2.tun_read_bytes += (uint64_t)len;
    if (c->c2.log_rw && len > 0)
        fputc('r', stderr);
    msg(LOGF_PACKET_IO, "TUN READ [%d]", len);

    if (len > 0) {
        process_ipv4_header(c, IPV4_HOOK_PASSTOS | IPV4_HOOK_MSSFIX, &c->c2.buf);
        encrypt_sign(c, true);
    } else {
        buf_reset(&c->c2.to_link);
    }
}

void encrypt_sign(struct context *c, int comp_frag)
{
    const uint8_t *orig_buf = c->c2.buf.data;

    if (c->c2.context_auth != CTX_AUTH_SUCCEEDED)
        c->c2.buf.len = 0;

    if (comp_frag) {
        if (lzo_defined(&c->c2.lzo_compwork))
            lzo_compress(&c->c2.buf, c->c2.buffers->lzo_compress_buf, &c->c2.lzo_compwork, &c->c2.frame);
        if (c->c2.fragment)
            fragment_outgoing(c->c2.fragment, &c->c2.buf, &c->c2.frame_fragment);
    }

    // TLS chooses the key before encryption and prepends the opcode and key-id
    // byte after the destination is known.
    if (c->c2.tls_multi)
        tls_pre_encrypt(c->c2.tls_multi, &c->c2.buf, &c->c2.crypto_options);
    corvane_encrypt(&c->c2.buf, c->c2.buffers->encrypt_buf, &c->c2.crypto_options, &c->c2.frame);
    link_socket_get_outgoing_addr(&c->c2.buf, get_link_socket_info(c), &c->c2.to_link_addr);
    if (c->c2.tls_multi)
        tls_post_encrypt(c->c2.tls_multi, &c->c2.buf);

    buffer_turnover(orig_buf, &c->c2.to_link, &c->c2.buf, &c->c2.buffers->read_tun_buf);
}

void buffer_turnover(const uint8_t *orig_buf, struct buffer *dest_stub, struct buffer *src_stub,
                     struct buffer *storage)
{
    if (orig_buf == src_stub->data && src_stub->data != storage->data) {
        if (buf_assign(storage, src_stub)) {
            *dest_stub = *storage;
        } else {
            // Cannot happen with buffers of one frame; never queue a stale view.
            buf_reset(dest_stub);
        }
    } else {
        *dest_stub = *src_stub;
    }
}

void socks_preprocess_outgoing_link(struct context *c, struct link_socket_actual **to_addr, int *size_delta)
{
    if (c->c2.link_socket->socks_proxy && c->c2.link_socket->info.proto == PROTO_UDPv4) {
        *size_delta += socks_process_outgoing_udp(&c->c2.to_link, c->c2.to_link_addr);
        *to_addr = &c->c2.link_socket->socks_relay;
    }
}

void link_socket_write_post_size_adjust(int *size, int size_delta, struct buffer *buf)
{
    if (size_delta > 0 && *size > size_delta) {
        *size -= size_delta;
        if (!buf_advance(buf, size_delta))
            *size = 0;
    }
}

// True when a packet for the link may wait in the socket's send batch, to
// leave in one call with the ones right behind it: more packets cut from one
// device read follow at once, on a plain UDP loop (whichever of the server's
// clients each is for) whose socket batches (not with --gremlin). Not with
// --shaper (it paces each write), --fast-io, --fragment, nor --passtos (its
// TOS is set on the socket per packet).
static bool link_batch_wanted(const struct context *c)
{
    return link_socket_batched(c->c2.link_socket) && udp_plain_loop(c) && !c->options.shaper && !c->c2.fast_io
        && !c->c2.fragment && !c->options.passtos && tun_read_residual(c->c1.tuntap);
}

void process_outgoing_link(struct context *c)
{
    struct gc_arena gc = gc_new();
    const int len = BLEN(&c->c2.to_link);

    if (len > 0 && len <= c->c2.frame.link_mtu) {
        ASSERT(c->c2.to_link_addr);
        int size = 0;

        // The stress-test mode may drop the packet as if written with size 0.
        if (!c->options.gremlin || ask_gremlin(c->options.gremlin)) {
            if (c->options.shaper)
                shaper_wrote_bytes(&c->c2.shaper, len + datagram_overhead(c->options.ce.proto));

            if (c->options.ping_send_timeout)
                event_timeout_reset(&c->c2.ping_send_interval);

            link_socket_set_tos(c->c2.link_socket);

            if (c->c2.log_rw)
                fputc('W', stderr);
            msg(LOGF_PACKET_IO, "%s WRITE [%d] to %s: %s", proto2ascii(c->c2.link_socket->info.proto, true), len,
                print_link_socket_actual(c->c2.to_link_addr, &gc), road_packet_dump(c, &c->c2.to_link, &gc));

            struct link_socket_actual *to_addr = c->c2.to_link_addr;
            int size_delta = 0;
            socks_preprocess_outgoing_link(c, &to_addr, &size_delta);
            // A packet behind batched ones joins them, so that it leaves after them.
            const bool more_follow = link_batch_wanted(c);
            const bool batched = more_follow || link_socket_batch_queued(c->c2.link_socket);
            if (batched)
                size = link_socket_write_batched(c->c2.link_socket, &c->c2.to_link, to_addr, more_follow);
            else
                size = link_socket_write(c->c2.link_socket, &c->c2.to_link, to_addr);
            const bool unwaited = c->c2.link_socket->hints.write_unwaited;
            c->c2.link_socket->hints.write_unwaited = false;
            // A batch that the socket took only in part refuses the packet
            // the same way: it stays queued behind what waits.
            if (size < 0 && (unwaited || batched) && size_delta == 0 && write_would_block(errno)) {
                // Tried without a wait and found the socket full: the packet
                // stays queued and the next pass waits until it can go.
                gc_free(&gc);
                return;
            }
            link_socket_write_post_size_adjust(&size, size_delta, &c->c2.to_link);

            if (size > 0) {
                c->c2.max_send_size_local = max_int(size, c->c2.max_send_size_local);
                c->c2.link_write_bytes += (uint64_t)size;
                link_write_bytes_global += (uint64_t)size;
                if (management) {
                    management_bytes_out(management, size);
                    management_bytes_server(management, &c->c2.link_read_bytes, &c->c2.link_write_bytes,
                                            &c->c2.mda_context);
                }
            }
        }

        check_status(size, "write", c->c2.link_socket, nullptr);

        if (size > 0 && size != BLEN(&c->c2.to_link))
            msg(LOGF_LINK_ERRORS, "TCP/UDP packet was truncated/expanded on write to %s (tried=%d,actual=%d)",
                print_link_socket_actual(c->c2.to_link_addr, &gc), BLEN(&c->c2.to_link), size);

        // Keepalives empty the work buffer and so do not count as activity.
        if (BLEN(&c->c2.buf) > 0)
            register_activity(c, size);
    } else if (len > 0) {
        msg(LOGF_LINK_ERRORS, "TCP/UDP packet too large on write to %s (tried=%d,max=%d)",
            print_link_socket_actual(c->c2.to_link_addr, &gc), len, c->c2.frame.link_mtu);
    }

    buf_reset(&c->c2.to_link);
    gc_free(&gc);
}

// ---------------------------------------------------------------------------
// Link -> device

void read_incoming_link(struct context *c)
{
    c->c2.buf = c->c2.buffers->read_link_buf;
    ASSERT(buf_init(&c->c2.buf, frame_headroom(&c->c2.frame, HEADROOM_LINK_READ)));

    const int status =
        link_socket_read(c->c2.link_socket, &c->c2.buf, frame_max_rw_size_link(&c->c2.frame), &c->c2.from);

    if (socket_connection_reset(c->c2.link_socket, status)) {
        c->c2.buf.len = 0;
        if (c->options.inetd) {
            raise_signal(c, SIGTERM, "connection-reset-inetd");
            msg(LOGF_RESTART_ERRORS, "Connection reset, inetd/xinetd exit [%d]", status);
        } else if (event_timeout_defined(&c->c2.explicit_exit_notification_interval)) {
            msg(LOGF_RESTART_ERRORS, "Connection reset during exit notification period, ignoring [%d]", status);
            corvane_sleep(1);
        } else {
            raise_signal(c, SIGUSR1, "connection-reset");
            msg(LOGF_RESTART_ERRORS, "Connection reset, restarting [%d]", status);
        }
        return;
    }

    check_status(status, "read", c->c2.link_socket, nullptr);
    if (status < 0)
        c->c2.buf.len = 0;
    socks_postprocess_incoming_link(c);
}

void socks_postprocess_incoming_link(struct context *c)
{
    if (c->c2.link_socket->socks_proxy && c->c2.link_socket->info.proto == PROTO_UDPv4)
        socks_process_incoming_udp(&c->c2.buf, &c->c2.from);
}

void process_incoming_link(struct context *c)
{
    struct gc_arena gc = gc_new();
    struct link_socket_info *lsi = get_link_socket_info(c);
    const uint8_t *orig_buf = c->c2.buf.data;
    const int len = BLEN(&c->c2.buf);

    if (len > 0) {
        c->c2.link_read_bytes += (uint64_t)len;
        link_read_bytes_global += (uint64_t)len;
        c->c2.original_recv_size = len;
        if (management) {
            management_bytes_in(management, len);
            management_bytes_server(management, &c->c2.link_read_bytes, &c->c2.link_write_bytes,
                                    &c->c2.mda_context);
        }
    } else {
        c->c2.original_recv_size = 0;
    }

    if (c->options.gremlin) {
        if (!ask_gremlin(c->options.gremlin))
            c->c2.buf.len = 0;
        corrupt_gremlin(&c->c2.buf, c->options.gremlin);
    }

    if (c->c2.log_rw && len > 0)
        fputc('R', stderr);
    msg(LOGF_PACKET_IO, "%s READ [%d] from %s: %s", proto2ascii(lsi->proto, true), len,
        print_link_socket_actual(&c->c2.from, &gc), road_packet_dump(c, &c->c2.buf, &gc));

    if (BLEN(&c->c2.buf) > 0) {
        if (!link_socket_verify_incoming_addr(&c->c2.buf, lsi, &c->c2.from))
            link_socket_bad_incoming_addr(&c->c2.buf, lsi, &c->c2.from);

        // The TLS layer consumes control packets and picks the data key by
        // the packet's key id.
        if (c->c2.tls_multi && tls_pre_decrypt(c->c2.tls_multi, &c->c2.from, &c->c2.buf, &c->c2.crypto_options)) {
            interval_action(&c->c2.tmp_int);
            if (c->options.ping_rec_timeout)
                event_timeout_reset(&c->c2.ping_rec_interval);
        }

        if (c->c2.context_auth != CTX_AUTH_SUCCEEDED)
            c->c2.buf.len = 0;

        const bool decrypt_status =
            corvane_decrypt(&c->c2.buf, c->c2.buffers->decrypt_buf, &c->c2.crypto_options, &c->c2.frame);

        if (!decrypt_status && link_socket_connection_oriented(c->c2.link_socket)) {
            raise_signal(c, SIGUSR1, "decryption-error");
            msg(LOGF_RESTART_ERRORS, "Fatal decryption error (process_incoming_link), restarting");
            gc_free(&gc);
            return;
        }

        if (c->c2.fragment)
            fragment_incoming(c->c2.fragment, &c->c2.buf, &c->c2.frame_fragment);
        if (lzo_defined(&c->c2.lzo_compwork))
            lzo_decompress(&c->c2.buf, c->c2.buffers->lzo_decompress_buf, &c->c2.lzo_compwork, &c->c2.frame);

        if (!c->c2.tls_multi)
            link_socket_set_outgoing_addr(&c->c2.buf, lsi, &c->c2.from, nullptr, c->c2.es);

        if (c->options.ping_rec_timeout && BLEN(&c->c2.buf) > 0)
            event_timeout_reset(&c->c2.ping_rec_interval);

        if (BLEN(&c->c2.buf) > 0) {
            c->c2.link_read_bytes_auth += (uint64_t)BLEN(&c->c2.buf);
            c->c2.max_recv_size_local = max_int(c->c2.original_recv_size, c->c2.max_recv_size_local);
        }

        if (is_ping_msg(&c->c2.buf)) {
            msg(LOGF_DEBUG7, "RECEIVED PING PACKET");
            c->c2.buf.len = 0;
        }

        if (is_occ_msg(&c->c2.buf))
            process_received_occ_msg(c);

        buffer_turnover(orig_buf, &c->c2.to_tun, &c->c2.buf, &c->c2.buffers->read_link_buf);

        // Packets that arrive before the device exists are dropped.
        if (!tuntap_defined(c->c1.tuntap))
            buf_reset(&c->c2.to_tun);
    } else {
        buf_reset(&c->c2.to_tun);
    }
    gc_free(&gc);
}

void process_outgoing_tun(struct context *c)
{
    struct gc_arena gc = gc_new();

    if (BLEN(&c->c2.to_tun) <= 0)
        return;

    process_ipv4_header(c, IPV4_HOOK_MSSFIX | IPV4_HOOK_DHCP_ROUTER | IPV4_HOOK_OUTGOING, &c->c2.to_tun);

    const int len = BLEN(&c->c2.to_tun);
    if (len > 0 && len <= frame_max_rw_size_tun(&c->c2.frame)) {
        if (c->c2.log_rw)
            fputc('w', stderr);
        msg(LOGF_PACKET_IO, "TUN WRITE [%d]", len);

        // Held segments go out first, or with this one.
        const int size = (tun_hold_wanted(c) || tun_segments_held(c->c1.tuntap))
                             ? write_tun_or_hold(c->c1.tuntap, BPTR(&c->c2.to_tun), len)
                             : write_tun(c->c1.tuntap, BPTR(&c->c2.to_tun), len);
        const bool unwaited = c->c1.tuntap->hints.write_unwaited;
        c->c1.tuntap->hints.write_unwaited = false;
        if (size < 0 && unwaited && write_would_block(errno)) {
            // Tried without a wait and found the device full: the packet
            // stays queued and the next pass waits until it can go.
            gc_free(&gc);
            return;
        }
        if (tuntap_stop(size)) {
            tun_stopped(c->c1.tuntap);
            buf_reset(&c->c2.to_tun);
            gc_free(&gc);
            return;
        }
        if (size > 0)
            c->c2.tun_write_bytes += (uint64_t)size;
        check_status(size, "write to TUN/TAP", nullptr, c->c1.tuntap);

        if (size > 0) {
            if (size != len)
                msg(LOGF_LINK_ERRORS,
                    "TUN/TAP packet was destructively fragmented on write to %s (tried=%d,actual=%d)",
                    c->c1.tuntap->actual_name, len, size);
            register_activity(c, size);
        }
    } else if (len > 0) {
        msg(LOGF_LINK_ERRORS, "tun packet too large on write (tried=%d,max=%d)", len,
            frame_max_rw_size_tun(&c->c2.frame));
    }

    buf_reset(&c->c2.to_tun);
    gc_free(&gc);
}

// ---------------------------------------------------------------------------
// Control-channel strings and timed checks

void check_tls_dowork(struct context *c)
{
    interval_t wakeup = MAX_WAIT_SEC;

    if (interval_test(&c->c2.tmp_int)) {
        const int status = tls_multi_process(c->c2.tls_multi, &c->c2.to_link, &c->c2.to_link_addr,
                                             get_link_socket_info(c), &wakeup);
        if (status == TLS_MULTI_ACTIVE) {
            // Keep the machine running every pass while the horizon lasts.
            update_time();
            interval_action(&c->c2.tmp_int);
        } else if (status == TLS_MULTI_KILL) {
            raise_signal(c, SIGTERM, "auth-control-exit");
        }
        interval_future_trigger(&c->c2.tmp_int, wakeup);
    }

    interval_schedule_wakeup(&c->c2.tmp_int, &wakeup);
    if (wakeup)
        context_reschedule_sec(c, wakeup);
}

void check_tls_errors_co(struct context *c)
{
    msg(LOGF_RESTART_ERRORS, "Fatal TLS error (check_tls_errors_co), restarting");
    raise_signal(c, c->c2.tls_exit_signal, "tls-error");
}

void check_tls_errors_nco(struct context *c)
{
    raise_signal(c, c->c2.tls_exit_signal, "tls-error");
}

void check_incoming_control_channel_dowork(struct context *c)
{
    const int len = tls_test_payload_len(c->c2.tls_multi);
    if (!len)
        return;

    struct gc_arena gc = gc_new();
    struct buffer buf = alloc_buf_gc((size_t)len, &gc);
    if (tls_rec_payload(c->c2.tls_multi, &buf))
        process_incoming_control_message(c, &buf);
    else
        msg(LOGF_CONTROL_ERRORS, "WARNING: Receive control message failed");
    gc_free(&gc);
}

void process_incoming_control_message(struct context *c, struct buffer *buf)
{
    if (BLEN(buf) <= 0)
        return;
    // The peer's text never carries line breaks or control characters on.
    buf_null_terminate(buf);
    char *text = BSTR(buf);
    string_mod(text, CHR_PRINT, CHR_NEWLINE | CHR_CR, 0);
    buf->len = (int)strlen(text) + 1;  // the cleaned text with its NUL

    // First matching prefix wins.
    if (buf_string_match_head_str(buf, "AUTH_FAILED"))
        receive_auth_failed(c, buf);
    else if (buf_string_match_head_str(buf, "PUSH_"))
        incoming_push_message(c, buf);
    else if (buf_string_match_head_str(buf, "RESTART"))
        server_pushed_restart(c, buf);
    else
        msg(LOGF_CONTROL_ERRORS, "WARNING: Received unknown control message: %s", text);
}

bool send_control_channel_string(struct context *c, const char *str, int msglevel)
{
    // Without a TLS control channel (static key or no crypto) nothing is sent.
    if (!c->c2.tls_multi)
        return true;

    // The string travels with its terminating NUL.
    const bool stat = tls_send_payload(c->c2.tls_multi, (const uint8_t *)str, (int)strlen(str) + 1);
    // Run the TLS machine at once so that the text leaves promptly.
    interval_action(&c->c2.tmp_int);
    context_immediate_reschedule(c);
    msg(msglevel, "SENT CONTROL [%s]: '%s' (status=%d)", tls_common_name(c->c2.tls_multi, false), str, (int)stat);
    return stat;
}

void check_connection_established_dowork(struct context *c)
{
    if (event_timeout_trigger(&c->c2.wait_for_connect, &c->c2.timeval, ETT_DEFAULT)) {
        if (get_link_socket_info(c)->connection_established) {
            if (c->c2.tls_multi && c->options.pull) {
                // The first PUSH_REQUEST leaves one second after the link came up.
                if (management)
                    management_set_state(management, MGMT_STATE_GET_CONFIG, nullptr, 0, 0);
                event_timeout_init(&c->c2.push_request_interval, 1, now);
                reset_coarse_timers(c);
            } else {
                do_up(c, false, 0);
            }
            event_timeout_clear(&c->c2.wait_for_connect);
        }
    }
}

void check_add_routes_action(struct context *c, bool errors)
{
    do_route(&c->options, c->c1.route_list, c->c1.tuntap, c->plugins, c->c2.es);
    update_time();
    event_timeout_clear(&c->c2.route_wakeup);
    event_timeout_clear(&c->c2.route_wakeup_expire);
    initialization_sequence_completed(c, errors ? INITSEQ_WITH_ERRORS : 0);
}

void check_add_routes_dowork(struct context *c)
{
    if (test_routes(c->c1.route_list, c->c1.tuntap)) {
        check_add_routes_action(c, false);
    } else if (event_timeout_trigger(&c->c2.route_wakeup_expire, &c->c2.timeval, ETT_DEFAULT)) {
        check_add_routes_action(c, true);
    } else {
        msg(3, "Route: Waiting for TUN/TAP interface to come up...");
        if (c->c1.tuntap && !tun_standby(c->c1.tuntap)) {
            raise_signal(c, SIGHUP, "ip-fail");
            c->persist.restart_sleep_seconds = 10;
        }
        update_time();
        if (c->c2.route_wakeup.n != 1)
            event_timeout_init(&c->c2.route_wakeup, 1, now);
        event_timeout_reset(&c->c2.ping_rec_interval);
    }
}

void check_inactivity_timeout_dowork(struct context *c)
{
    msg(LOGF_INFO, "Inactivity timeout (--inactive), exiting");
    raise_signal(c, SIGTERM, "inactive");
}

void check_server_poll_timeout_dowork(struct context *c)
{
    event_timeout_reset(&c->c2.server_poll_interval);
    // Once the server answered, the timer only restarts. Without TLS no
    // packet of the server is ever accepted as its answer.
    if (c->c2.tls_multi && tls_initial_packet_received(c->c2.tls_multi))
        return;
    msg(LOGF_INFO, "Server poll timeout, restarting");
    raise_signal(c, SIGUSR1, "server_poll");
    c->persist.restart_sleep_seconds = -1;
}

void schedule_exit(struct context *c, int n_seconds, int signal)
{
    tls_set_single_session(c->c2.tls_multi);
    update_time();
    reset_coarse_timers(c);
    event_timeout_init(&c->c2.scheduled_exit, n_seconds, now);
    c->c2.scheduled_exit_signal = signal;
    msg(LOGF_DELAYED_EXIT, "Delayed exit in %d seconds", n_seconds);
}

void check_scheduled_exit_dowork(struct context *c)
{
    raise_signal(c, c->c2.scheduled_exit_signal, "delayed-exit");
}

void check_status_file_dowork(struct context *c)
{
    if (c->c1.status_output)
        print_status(c, c->c1.status_output);
}

void check_fragment_dowork(struct context *c)
{
    struct link_socket_info *lsi = get_link_socket_info(c);

    if (lsi->mtu_changed && c->c2.ipv4_tun) {
        frame_adjust_path_mtu(&c->c2.frame_fragment, c->c2.link_socket->mtu, c->options.ce.proto);
        lsi->mtu_changed = false;
    }

    // One queued fragment leaves per pass, only while the link queue is free.
    if (fragment_outgoing_defined(c->c2.fragment) && !c->c2.to_link.len) {
        ASSERT(fragment_ready_to_send(c->c2.fragment, &c->c2.buf, &c->c2.frame_fragment));
        encrypt_sign(c, false);
    }

    fragment_housekeeping(c->c2.fragment, &c->c2.frame_fragment, &c->c2.timeval);
}
