/*
 * Exchanges small control messages with the peer inside the data channel. Timers and received
 * requests only record an opcode in c2.occ_op, a single slot in which a later message replaces a
 * waiting one. check_send_occ_msg_dowork later builds that message, hands it to encrypt_sign and
 * frees the slot. process_received_occ_msg handles the other direction: it queues answers,
 * compares option strings, reports MTU results or raises the exit signal.
 */
#include "engine/occ.h"

#include <csignal>
#include <cstring>

#include "core/error.h"
#include "core/mtu.h"
#include "crypto/crypto_backend.h"
#include "engine/corvane.h"
#include "engine/forward.h"

// Both peers must hold the same bytes, because is_occ_msg recognises a message by comparing its
// start with them.
const uint8_t occ_magic[OCC_STRING_SIZE] = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81,
                                            0x2d, 0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c};

// One step of --mtu-test: the message to send and the load size relative to
// the link MTU.
struct mtu_load_test {
    // A negative opcode marks the end of the sequence.
    int op;
    int delta;
};

// Three rounds per size, so that one lost packet does not spoil the step. In each round the
// request makes the peer send a load of that size, and the load tests our own sending direction.
#define MTU_LOAD_STEP(d)                                                                                   \
    {OCC_MTU_LOAD_REQUEST, d}, {OCC_MTU_LOAD, d}, {OCC_MTU_LOAD_REQUEST, d}, {OCC_MTU_LOAD, d},           \
        {OCC_MTU_LOAD_REQUEST, d}, {OCC_MTU_LOAD, d}

// Sizes climb from 1000 below the link MTU up to the link MTU itself; the closing requests then
// ask the peer for its measured sizes, repeated in case some get lost. The 70 messages at one per
// 3 seconds take 210 seconds, in line with the 3 to 4 minutes announced in the log.
static const struct mtu_load_test mtu_load_test_sequence[] = {
    MTU_LOAD_STEP(-1000), MTU_LOAD_STEP(-750), MTU_LOAD_STEP(-500), MTU_LOAD_STEP(-400), MTU_LOAD_STEP(-300),
    MTU_LOAD_STEP(-200),  MTU_LOAD_STEP(-150), MTU_LOAD_STEP(-100), MTU_LOAD_STEP(-50),  MTU_LOAD_STEP(0),
    {OCC_MTU_REQUEST, 0}, {OCC_MTU_REQUEST, 0}, {OCC_MTU_REQUEST, 0}, {OCC_MTU_REQUEST, 0},
    {OCC_MTU_REQUEST, 0}, {OCC_MTU_REQUEST, 0}, {OCC_MTU_REQUEST, 0}, {OCC_MTU_REQUEST, 0},
    {OCC_MTU_REQUEST, 0}, {OCC_MTU_REQUEST, 0}, {-1, 0},
};
// Ten sizes of 6 entries, 10 result requests and the end marker make 71.
static_assert(sizeof(mtu_load_test_sequence) / sizeof(mtu_load_test_sequence[0]) == 71);

void check_send_occ_req_dowork(struct context *c)
{
    // The counter is raised first, so firings 1 to 11 queue a request and the 12th gives up and
    // stops the timer.
    if (++c->c2.occ_n_tries >= OCC_N_TRIES) {
        if (c->options.ce.remote)
            msg(LOGF_OPTIONS_STRINGS,
                "NOTE: failed to obtain options consistency info from peer -- this could occur if the remote peer "
                "is running a version of Corvane before 1.5-beta8 or if there is a network connectivity problem, "
                "and will not necessarily prevent Corvane from running (%llu bytes received from peer, %llu bytes "
                "authenticated data channel traffic) -- you can disable the options consistency check with "
                "--disable-occ.",
                (unsigned long long)c->c2.link_read_bytes, (unsigned long long)c->c2.link_read_bytes_auth);
        event_timeout_clear(&c->c2.occ_interval);
    } else {
        c->c2.occ_op = OCC_REQUEST;
        event_timeout_reset(&c->c2.occ_interval);
    }
}

void check_send_occ_load_test_dowork(struct context *c)
{
    // Returning before the counter moves keeps the test at its current step until there is a peer
    // to answer.
    if (!get_link_socket_info(c)->connection_established)
        return;
    if (!c->c2.occ_mtu_load_n_tries)
        msg(LOGF_INFO, "NOTE: Beginning empirical MTU test -- results should be available in 3 to 4 minutes.");

    // The index cannot run past the table: the end entry stops the timer and sets the counter back
    // to 0.
    const struct mtu_load_test *entry = &mtu_load_test_sequence[c->c2.occ_mtu_load_n_tries++];
    if (entry->op >= 0) {
        c->c2.occ_op = entry->op;
        // With a link MTU of 1500, the -400 step asks for a packet of 1100 bytes.
        c->c2.occ_mtu_load_size = c->c2.frame.link_mtu + entry->delta;
    } else {
        msg(LOGF_INFO,
            "NOTE: failed to empirically measure MTU (requires Corvane 1.5 or higher at other end of connection).");
        event_timeout_clear(&c->c2.occ_mtu_load_test_interval);
        c->c2.occ_mtu_load_n_tries = 0;
    }
}

void check_send_occ_msg_dowork(struct context *c)
{
    bool doit = false;

    // c2.buf becomes a view of the auxiliary buffer, so whatever it described before is no longer
    // reachable through it.
    c->c2.buf = c->c2.buffers->aux_buf;
    ASSERT(buf_init(&c->c2.buf, frame_headroom(&c->c2.frame, 0)));
    ASSERT(buf_safe(&c->c2.buf, frame_max_rw_size_tun(&c->c2.frame)));
    ASSERT(buf_write(&c->c2.buf, occ_magic, OCC_STRING_SIZE));

    switch (c->c2.occ_op) {
    case OCC_REQUEST:
        if (!buf_write_u8(&c->c2.buf, OCC_REQUEST))
            break;
        msg(LOGF_DEBUG9, "SENT OCC_REQUEST");
        doit = true;
        break;

    case OCC_REPLY:
        // Without a local options string there is nothing to answer; the request is dropped and
        // the slot is still freed below.
        if (!c->c2.options_string_local)
            break;
        if (!buf_write_u8(&c->c2.buf, OCC_REPLY))
            break;
        // The terminating zero is sent along with the string.
        if (!buf_write(&c->c2.buf, c->c2.options_string_local, (int)strlen(c->c2.options_string_local) + 1))
            break;
        msg(LOGF_DEBUG9, "SENT OCC_REPLY");
        doit = true;
        break;

    case OCC_MTU_REQUEST:
        if (!buf_write_u8(&c->c2.buf, OCC_MTU_REQUEST))
            break;
        msg(LOGF_DEBUG9, "SENT OCC_MTU_REQUEST");
        doit = true;
        break;

    case OCC_MTU_REPLY:
        if (!buf_write_u8(&c->c2.buf, OCC_MTU_REPLY))
            break;
        // Receive size first, then send size: the peer reads them in this order.
        if (!buf_write_u16(&c->c2.buf, c->c2.max_recv_size_local))
            break;
        if (!buf_write_u16(&c->c2.buf, c->c2.max_send_size_local))
            break;
        msg(LOGF_DEBUG9, "SENT OCC_MTU_REPLY");
        doit = true;
        break;

    case OCC_MTU_LOAD_REQUEST:
        if (!buf_write_u8(&c->c2.buf, OCC_MTU_LOAD_REQUEST))
            break;
        if (!buf_write_u16(&c->c2.buf, c->c2.occ_mtu_load_size))
            break;
        msg(LOGF_DEBUG9, "SENT OCC_MTU_LOAD_REQUEST");
        doit = true;
        break;

    case OCC_MTU_LOAD: {
        if (!buf_write_u8(&c->c2.buf, OCC_MTU_LOAD))
            break;
        // The size means the whole link packet, so marker, opcode and frame overhead are taken
        // off. For size 1100 and an overhead of 40, 1100 - 16 - 1 - 40 = 1043 filler bytes follow.
        // The cap at the link MTU matters because the size may come from the peer's request; a
        // negative result adds no filler.
        const int need_to_add = min_int(c->c2.occ_mtu_load_size, c->c2.frame.link_mtu) - OCC_STRING_SIZE
                                - 1 /* opcode */ - c->c2.frame.extra_frame;
        bool ok = true;
        // Random bytes do not shrink under compression, so the packet keeps the size being tested.
        for (int i = 0; i < need_to_add && ok; ++i)
            ok = buf_write_u8(&c->c2.buf, (int)(get_random() & 0xff));
        if (!ok)
            break;
        msg(LOGF_DEBUG9, "SENT OCC_MTU_LOAD min_int(%d-%d-%d-%d,%d) size=%d", c->c2.occ_mtu_load_size,
            OCC_STRING_SIZE, 1, c->c2.frame.extra_frame, frame_max_rw_size_tun(&c->c2.frame), BLEN(&c->c2.buf));
        doit = true;
        break;
    }

    case OCC_EXIT:
        if (!buf_write_u8(&c->c2.buf, OCC_EXIT))
            break;
        msg(LOGF_DEBUG9, "SENT OCC_EXIT");
        doit = true;
        break;
    }

    // The work buffer keeps the sent message, so it counts as traffic.
    if (doit)
        encrypt_sign(c, true);

    // Also reached when building failed, so a message that cannot be built is dropped instead of
    // being retried on each pass.
    c->c2.occ_op = occ_reset_op();
}

void process_received_occ_msg(struct context *c)
{
    // Callers must have matched the marker with is_occ_msg; a shorter buffer trips the assertion.
    ASSERT(buf_advance(&c->c2.buf, OCC_STRING_SIZE));
    // OCC_MTU_LOAD has no case: the message is filler and is simply discarded at the end.
    switch (buf_read_u8(&c->c2.buf)) {
    case OCC_REQUEST:
        msg(LOGF_DEBUG9, "RECEIVED OCC_REQUEST");
        c->c2.occ_op = OCC_REPLY;
        break;

    case OCC_MTU_REQUEST:
        msg(LOGF_DEBUG9, "RECEIVED OCC_MTU_REQUEST");
        c->c2.occ_op = OCC_MTU_REPLY;
        break;

    case OCC_MTU_LOAD_REQUEST:
        msg(LOGF_DEBUG9, "RECEIVED OCC_MTU_LOAD_REQUEST");
        c->c2.occ_mtu_load_size = buf_read_u16(&c->c2.buf);
        // A negative size queues no answer. The size shares its field with our own load test.
        if (c->c2.occ_mtu_load_size >= 0)
            c->c2.occ_op = OCC_MTU_LOAD;
        break;

    case OCC_REPLY:
        msg(LOGF_DEBUG9, "RECEIVED OCC_REPLY");
        // Compared only without TLS, and a difference leads to a warning, not a disconnect.
        if (c->options.occ && !c->c2.tls_multi && c->c2.options_string_remote) {
            // The peer's string need not be terminated: the comparisons are
            // bounded by the received length.
            if (!options_cmp_equal_safe((char *)BPTR(&c->c2.buf), c->c2.options_string_remote,
                                        (size_t)BLEN(&c->c2.buf)))
                options_warning_safe((char *)BPTR(&c->c2.buf), c->c2.options_string_remote,
                                     (size_t)BLEN(&c->c2.buf));
        }
        // A reply stops further requests whether or not the strings agree.
        event_timeout_clear(&c->c2.occ_interval);
        break;

    case OCC_MTU_REPLY:
        msg(LOGF_DEBUG9, "RECEIVED OCC_MTU_REPLY");
        // Each direction pairs one side's send size with the other's receive size: if we sent up
        // to 1500 and the peer saw at most 1400, larger packets were lost on the way and the
        // advice below is logged.
        c->c2.max_recv_size_remote = buf_read_u16(&c->c2.buf);
        c->c2.max_send_size_remote = buf_read_u16(&c->c2.buf);
        if (c->options.mtu_test && c->c2.max_recv_size_remote > 0 && c->c2.max_send_size_remote > 0) {
            msg(LOGF_INFO,
                "NOTE: Empirical MTU test completed [Tried,Actual] local->remote=[%d,%d] remote->local=[%d,%d]",
                c->c2.max_send_size_local, c->c2.max_recv_size_remote, c->c2.max_send_size_remote,
                c->c2.max_recv_size_local);
            if (!c->options.fragment && c->options.ce.proto == PROTO_UDPv4 && c->c2.max_send_size_local > 100
                && (c->c2.max_recv_size_remote < c->c2.max_send_size_local
                    || c->c2.max_recv_size_local < c->c2.max_send_size_remote))
                msg(LOGF_INFO,
                    "NOTE: This connection is unable to accomodate a UDP packet size of %d. Consider using "
                    "--fragment or --mssfix options as a workaround.",
                    c->c2.max_send_size_local);
        }
        event_timeout_clear(&c->c2.occ_mtu_load_test_interval);
        break;

    case OCC_EXIT:
        msg(LOGF_DEBUG9, "RECEIVED OCC_EXIT");
        raise_signal(c, SIGTERM, "remote-exit");
        break;
    }
    // Emptying the buffer keeps the message from being passed on as a tunnel packet.
    buf_reset_len(&c->c2.buf);
}
