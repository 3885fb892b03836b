// Received payloads through the transforms that read them: fragment reassembly,
// decompression, MSS clamping and the DHCP router hook. Nothing is read or
// written outside the packet, and the hooks never change a packet's length.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/buffer.h"
#include "core/error.h"
#include "core/otime.h"
#include "engine/fragment.h"
#include "engine/lzo.h"
#include "engine/proto.h"
#include "net/tun.h"

namespace {

struct State {
    struct frame frame {};
    struct fragment_master *frag = nullptr;
    struct lzo_compress_workspace lzo {};
    struct buffer storage {};
    struct buffer work {};

    State()
    {
        set_debug_level(0, 0);  // no log lines per input
        update_time();
        frame_add_to_extra_frame(&frame, 40);
        lzo_adjust_frame_parameters(&frame);
        frag = fragment_init(&frame);
        frame_finalize(&frame, false, 0, true, 1500);
        fragment_frame_init(frag, &frame);
        lzo_compress_init(&lzo, COMP_FRAMING | COMP_ENABLED);
        storage = alloc_buf((size_t)frame_buf_size(&frame));
        work = alloc_buf((size_t)frame_buf_size(&frame));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static State s;
    if (size < 1 || size > 1500)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;

    // Exactly the input's bytes: any access past them is caught.
    std::vector<uint8_t> packet(data, data + size);
    struct buffer raw;
    buf_set_read(&raw, packet.data(), (int)packet.size());

    switch (mode & 3) {
    case 0: {  // fragments, then decompression, as the link road does
        struct buffer b = s.storage;
        buf_init(&b, frame_headroom(&s.frame, HEADROOM_LINK_READ));
        buf_write(&b, packet.data(), (int)packet.size());
        now += mode >> 6;  // let the reaper run now and then
        fragment_incoming(s.frag, &b, &s.frame);
        lzo_decompress(&b, s.work, &s.lzo, &s.frame);
        struct timeval tv = {60, 0};
        fragment_housekeeping(s.frag, &s.frame, &tv);
        break;
    }
    case 1:
        lzo_decompress(&raw, s.work, &s.lzo, &s.frame);
        break;
    default: {  // the header hooks on a tun or tap packet
        struct buffer ip;
        in_addr_t router = 0;
        const int type = (mode & 3) == 2 ? DEV_TYPE_TUN : DEV_TYPE_TAP;
        process_ipv4_header_dowork(IPV4_HOOK_MSSFIX | IPV4_HOOK_DHCP_ROUTER, type, 1360, &raw, &ip, &router);
        if (raw.len != (int)size)
            __builtin_trap();
        break;
    }
    }
    return 0;
}
