// The two keepalive gates of the coarse timers.
#pragma once

#include "core/otime.h"
#include "engine/corvane.h"
#include "engine/ping.h"

inline void check_ping_restart(struct context *c)
{
    if (c->options.ping_rec_timeout) {
        // With --ping-timer-rem the timer only runs once the peer is known.
        const int retry = (c->options.ping_timer_remote && !link_socket_actual_defined(&c->c1.link_socket_addr.actual))
                              ? 15
                              : ETT_DEFAULT;
        if (event_timeout_trigger(&c->c2.ping_rec_interval, &c->c2.timeval, retry))
            check_ping_restart_dowork(c);
    }
}

inline void check_ping_send(struct context *c)
{
    if (c->options.ping_send_timeout) {
        // A busy link postpones a due keepalive by one second.
        const bool busy = link_busy(c);
        if (event_timeout_trigger(&c->c2.ping_send_interval, &c->c2.timeval, busy ? 1 : ETT_DEFAULT))
            check_ping_send_dowork(c);
    }
}
