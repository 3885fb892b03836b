/*
 * Sends the keepalive payload and acts when the peer has been silent too long. Both functions run
 * when the timer gates in the ping inline header fire. A keepalive is built in the auxiliary
 * buffer and goes through encrypt_sign like other data, while a receive timeout only raises a
 * signal.
 */
#include "engine/ping.h"

#include <csignal>

#include "core/error.h"
#include "core/mtu.h"
#include "engine/corvane.h"
#include "engine/forward.h"
#include "engine/init.h"

// Both ends need identical bytes, or the receiver would not recognise the keepalive and drop it.
const uint8_t ping_string[PING_STRING_SIZE] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                               0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};

void check_ping_send_dowork(struct context *c)
{
    c->c2.buf = c->c2.buffers->aux_buf;
    ASSERT(buf_init(&c->c2.buf, frame_headroom(&c->c2.frame, 0)));
    ASSERT(buf_safe(&c->c2.buf, frame_max_rw_size_tun(&c->c2.frame)));
    ASSERT(buf_write(&c->c2.buf, ping_string, PING_STRING_SIZE));

    encrypt_sign(c, true);
    // An empty work buffer keeps the write of the keepalive from counting as
    // traffic for --inactive.
    buf_reset(&c->c2.buf);
    msg(LOGF_DEBUG7, "SENT PING");
}

void check_ping_restart_dowork(struct context *c)
{
    struct gc_arena gc = gc_new();
    switch (c->options.ping_rec_timeout_action) {
    case PING_EXIT:
        msg(LOGF_INFO, "%sInactivity timeout (--ping-exit), exiting", format_common_name(c, &gc));
        raise_signal(c, SIGTERM, "ping-exit");
        break;
    case PING_RESTART:
        msg(LOGF_INFO, "%sInactivity timeout (--ping-restart), restarting", format_common_name(c, &gc));
        raise_signal(c, SIGUSR1, "ping-restart");
        break;
    // A receive timeout must be configured together with one of the two actions.
    default:
        ASSERT(0);
    }
    gc_free(&gc);
}
