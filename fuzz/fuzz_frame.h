// The frames of a point-to-point instance, built in the order instance set-up
// builds them (static key Blowfish/SHA1 or no crypto, UDP, tun MTU 1500), so
// that the packet transforms see the buffer sizes the daemon gives them.
#pragma once

#include "core/mtu.h"
#include "crypto/crypto.h"
#include "engine/fragment.h"
#include "engine/lzo.h"
#include "net/socket.h"

namespace fuzz {

struct instance_frames {
    struct frame frame;               // c2.frame
    struct frame frame_fragment;      // what fragmentation sees
    struct frame frame_fragment_omit; // the compression overhead alone
};

// fragment: the --fragment size, 0 for none (then *fm stays null).
inline void build_frames(struct instance_frames *f, bool cipher, bool lzo, int fragment,
                         struct fragment_master **fm)
{
    *f = {};
    if (cipher) {
        struct key_type kt;
        init_key_type(&kt, "BF-CBC", true, "SHA1", true, 0, true, false);
        crypto_adjust_frame_parameters(&f->frame, &kt, true, true, true, true);
    }
    if (fragment)
        *fm = fragment_init(&f->frame);
    if (lzo) {
        lzo_adjust_frame_parameters(&f->frame);
        if (cipher) {
            frame_add_to_align_adjust(&f->frame, 1);
            frame_or_align_flags(&f->frame, HEADROOM_DECRYPT | HEADROOM_REASSEMBLY);
        }
        lzo_adjust_frame_parameters(&f->frame_fragment_omit);
    }
    socket_adjust_frame_parameters(&f->frame, PROTO_UDPv4);
    if (!cipher) {
        frame_align_to_extra_frame(&f->frame);
        frame_or_align_flags(&f->frame, HEADROOM_REASSEMBLY | HEADROOM_LINK_READ | HEADROOM_STREAM_READ);
    }
    frame_finalize(&f->frame, false, 0, true, 1500);
    f->frame_fragment = f->frame;
    frame_subtract_extra(&f->frame_fragment, &f->frame_fragment_omit);
    if (fragment) {
        frame_set_mtu_dynamic(&f->frame_fragment, fragment, MTU_DYN_LOWER_ONLY);
        fragment_frame_init(*fm, &f->frame_fragment);
    }
}

}  // namespace fuzz
