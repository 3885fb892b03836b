// The options-consistency gates.
#pragma once

#include "core/otime.h"
#include "engine/corvane.h"
#include "engine/occ.h"

// The link counts as busy for a request also while a message already waits.
inline bool occ_link_busy(const struct context *c) { return link_busy(c) || c->c2.occ_op >= 0; }

inline void check_send_occ_req(struct context *c)
{
    if (event_timeout_defined(&c->c2.occ_interval)
        && event_timeout_trigger(&c->c2.occ_interval, &c->c2.timeval, occ_link_busy(c) ? 0 : ETT_DEFAULT))
        check_send_occ_req_dowork(c);
}

inline void check_send_occ_load_test(struct context *c)
{
    if (event_timeout_defined(&c->c2.occ_mtu_load_test_interval)
        && event_timeout_trigger(&c->c2.occ_mtu_load_test_interval, &c->c2.timeval,
                                 occ_link_busy(c) ? 0 : ETT_DEFAULT))
        check_send_occ_load_test_dowork(c);
}

// A pending message leaves when the link is free; until then the next pass
// comes at once.
inline void check_send_occ_msg(struct context *c)
{
    if (c->c2.occ_op >= 0) {
        if (!link_busy(c))
            check_send_occ_msg_dowork(c);
        else
            tv_clear(&c->c2.timeval);
    }
}
