// Compression framing and LZO decompression of payloads from the link, in the
// buffers and frame of a running instance.
//
// Input: byte 0 picks the crypto (which moves the head room), the flags and
// what happens: the rest is either a payload after decryption that goes to
// lzo_decompress, or a tun payload that goes through lzo_compress and back.
// Checked: no memory error; a refused payload is emptied; what was compressed
// decompresses to the same bytes; no output exceeds the frame.
#include <vector>

#include "fuzz_common.h"
#include "fuzz_frame.h"

namespace {

struct instance {
    fuzz::instance_frames f;
    struct lzo_compress_workspace lzo;
    struct buffer read_tun_buf, decrypt_buf, compress_buf, decompress_buf;
};

instance instances[2];  // without and with a cipher

void set_up(instance &in, bool cipher)
{
    struct fragment_master *none = nullptr;
    fuzz::build_frames(&in.f, cipher, true, 0, &none);
    lzo_compress_init(&in.lzo, COMP_FRAMING | COMP_ENABLED | COMP_ADAPTIVE);
    const int size = frame_buf_size(&in.f.frame);
    in.read_tun_buf = alloc_buf(size);
    in.decrypt_buf = alloc_buf(size);
    in.compress_buf = alloc_buf(size);
    in.decompress_buf = alloc_buf(size);
}

// What the decryption hands on: the payload in the decrypt workspace.
void as_decrypted(instance &in, struct buffer *b, const uint8_t *p, size_t n)
{
    *b = in.decrypt_buf;
    if (!buf_init(b, frame_headroom(&in.f.frame, HEADROOM_DECRYPT)))
        __builtin_trap();
    // No more than the largest link read can hold (decryption only shrinks it).
    const size_t room = (size_t)min_int(buf_forward_capacity(b), frame_max_rw_size_link(&in.f.frame));
    if (!buf_write(b, p, (int)(n < room ? n : room)))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init();
    set_up(instances[0], false);
    set_up(instances[1], true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    instance &in = instances[sel & 1];
    set_debug_level((sel & 0x80) ? 9 : 1, 0);
    now = 1700000000;
    in.lzo.ac = {};
    const unsigned flags[] = {COMP_FRAMING, COMP_FRAMING | COMP_ENABLED, COMP_FRAMING | COMP_ENABLED | COMP_ADAPTIVE};
    lzo_modify_flags(&in.lzo, flags[(sel >> 2) % 3]);
    const uint8_t *p = data + 1;
    const size_t n = size - 1;
    struct buffer b;

    if (!(sel & 2)) {
        as_decrypted(in, &b, p, n);
        const int before = BLEN(&b);
        lzo_decompress(&b, in.decompress_buf, &in.lzo, &in.f.frame);
        if (BLEN(&b) < 0 || BLEN(&b) > in.f.frame.link_mtu)
            __builtin_trap();
        if (before > 0 && p[0] == COMP_BYTE_NONE && BLEN(&b) != before - 1)
            __builtin_trap();
        return 0;
    }

    // A tun payload: at most the tun MTU, in the tun read buffer.
    const size_t tun_max = (size_t)frame_max_rw_size_tun(&in.f.frame);
    const std::vector<uint8_t> payload(p, p + (n < tun_max ? n : tun_max));
    b = in.read_tun_buf;
    if (!buf_init(&b, frame_headroom(&in.f.frame, 0)) || !buf_write(&b, payload.data(), (int)payload.size()))
        __builtin_trap();
    lzo_compress(&b, in.compress_buf, &in.lzo, &in.f.frame);
    if (payload.empty())
        return 0;
    if (BLEN(&b) < 1 || BLEN(&b) > (int)payload.size() + 1)
        __builtin_trap();
    const std::vector<uint8_t> wire(BPTR(&b), BPTR(&b) + BLEN(&b));
    as_decrypted(in, &b, wire.data(), wire.size());
    lzo_decompress(&b, in.decompress_buf, &in.lzo, &in.f.frame);
    if ((size_t)BLEN(&b) != payload.size() || memcmp(BPTR(&b), payload.data(), payload.size()))
        __builtin_trap();
    return 0;
}
