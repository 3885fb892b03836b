// Fragments from the link through the reassembly ring, as they arrive after
// decryption, with the housekeeping that reaps stale slots.
//
// Input: byte 0 picks the crypto, compression and --fragment size; then
// records of [op][len, 2 bytes][bytes]. Ops: 0 the bytes are a fragment from
// the peer; 1 the bytes are a payload that our own sender fragments, every
// fragment of which is delivered (in an order the next byte may reverse);
// 2 the clock moves on by the first byte in seconds and housekeeping runs.
// Checked: no memory error; a packet handed on never exceeds what 32
// fragments can carry; while no stranger's fragment has been mixed in, every
// payload of our sender comes out whole and unchanged.
#include <vector>

#include "fuzz_common.h"
#include "fuzz_frame.h"

namespace {

const int fragment_sizes[] = {100, 576, 1300, 1450};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::input in{data, size};
    const uint8_t sel = in.u8();
    set_debug_level((sel & 0x80) ? 7 : 1, 0);
    now = 1700000000;

    fuzz::instance_frames f;
    struct fragment_master *rx = nullptr;
    build_frames(&f, sel & 1, sel & 2, fragment_sizes[(sel >> 2) & 3], &rx);
    fuzz::instance_frames f_tx;
    struct fragment_master *tx = nullptr;
    build_frames(&f_tx, sel & 1, sel & 2, fragment_sizes[(sel >> 2) & 3], &tx);
    tx->outgoing_seq_id = 0;  // the random start would make runs differ
    const struct frame *ff = &f.frame_fragment;
    const int size_buf = frame_buf_size(&f.frame);
    struct buffer decrypt_buf = alloc_buf(size_buf);
    struct buffer tun_buf = alloc_buf(size_buf);
    const int link_max = frame_max_rw_size_link(&f.frame);
    bool tainted = false;
    struct buffer b;

    auto deliver = [&](const uint8_t *p, size_t n) -> struct buffer {
        b = decrypt_buf;
        if (!buf_init(&b, frame_headroom(&f.frame, HEADROOM_DECRYPT)))
            __builtin_trap();
        const int room = min_int(buf_forward_capacity(&b), link_max);
        if (!buf_write(&b, p, min_int((int)n, room)))
            __builtin_trap();
        fragment_incoming(rx, &b, ff);
        if (BLEN(&b) < 0 || BLEN(&b) > MAX_FRAGS * (int)(FRAG_SIZE_MASK << FRAG_SIZE_ROUND_SHIFT))
            __builtin_trap();
        return b;
    };

    for (int rounds = 0; !in.empty() && rounds < 64; ++rounds) {
        const uint8_t op = in.u8() % 3;
        const uint8_t *bytes;
        const size_t n = in.take(in.u16() % 2048, &bytes);
        if (op == 0) {
            tainted = true;
            deliver(bytes, n);
        } else if (op == 1) {
            const size_t tun_max = (size_t)frame_max_rw_size_tun(&f.frame);
            const std::vector<uint8_t> payload(bytes, bytes + (n < tun_max ? n : tun_max));
            if (payload.empty())
                continue;
            b = tun_buf;
            if (!buf_init(&b, frame_headroom(&f.frame, 0)) || !buf_write(&b, payload.data(), (int)payload.size()))
                __builtin_trap();
            std::vector<std::vector<uint8_t>> frags;
            fragment_outgoing(tx, &b, &f_tx.frame_fragment);
            if (BLEN(&b) > 0)
                frags.emplace_back(BPTR(&b), BPTR(&b) + BLEN(&b));
            while (fragment_ready_to_send(tx, &b, &f_tx.frame_fragment))
                frags.emplace_back(BPTR(&b), BPTR(&b) + BLEN(&b));
            if (frags.empty())
                continue;  // too many fragments: dropped at the sender
            for (const auto &fr : frags)
                if ((int)fr.size() > f_tx.frame_fragment.link_mtu_dynamic)
                    __builtin_trap();
            const bool reverse = in.u8() & 1;
            struct buffer out = {};
            for (size_t i = 0; i < frags.size(); ++i) {
                const auto &fr = frags[reverse ? frags.size() - 1 - i : i];
                struct buffer r = deliver(fr.data(), fr.size());
                if (BLEN(&r) > 0)
                    out = r;
            }
            if (!tainted &&
                ((size_t)BLEN(&out) != payload.size() || memcmp(BPTR(&out), payload.data(), payload.size())))
                __builtin_trap();
        } else {
            now += n ? bytes[0] : 1;
            struct timeval tv = {10, 0};
            fragment_housekeeping(rx, ff, &tv);
        }
    }

    free_buf(&decrypt_buf);
    free_buf(&tun_buf);
    fragment_free(rx);
    fragment_free(tx);
    return 0;
}
