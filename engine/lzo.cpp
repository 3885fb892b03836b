/*
 * Compresses outgoing payloads with LZO1X into a caller's work buffer and reverses this for
 * incoming ones. One workspace holds the library's memory, the flags, the adaptive sampler and the
 * byte counters. lzo_compress asks lzo_compression_enabled, which may move the sampler's window,
 * and then feeds the resulting sizes back to the sampler, so earlier payloads decide whether later
 * ones are compressed. lzo_decompress goes by the leading byte alone. lzo_compress_init has to run
 * first, since the functions here that use a workspace assert its defined field.
 */
#include "engine/lzo.h"

#include "core/otime.h"
#include "core/status.h"

#include <lzo/lzo1x.h>

// A library that needs more work memory than LZO_WORKSPACE fails the build here instead of writing
// past wmem at run time.
static_assert(LZO1X_1_15_MEM_COMPRESS <= LZO_WORKSPACE, "LZO work memory too small");

void lzo_compress_init(struct lzo_compress_workspace *lzowork, unsigned int flags)
{
    *lzowork = lzo_compress_workspace{};
    lzowork->wmem_size = LZO_WORKSPACE;
    lzowork->flags = flags;

    if (lzo_init() != LZO_E_OK)
        msg(LOGF_FATAL, "Cannot initialize LZO compression library");
    lzowork->wmem = (uint8_t *)malloc((size_t)lzowork->wmem_size);
    check_malloc_return(lzowork->wmem);
    msg(LOGF_INFO, "LZO compression initialized");
    lzowork->defined = true;
}

void lzo_compress_uninit(struct lzo_compress_workspace *lzowork)
{
    if (lzowork) {
        // A second call on the same workspace trips this assertion, because defined is cleared
        // below.
        ASSERT(lzowork->defined);
        free(lzowork->wmem);
        lzowork->wmem = nullptr;
        lzowork->defined = false;
    }
}

void lzo_modify_flags(struct lzo_compress_workspace *lzowork, unsigned int flags)
{
    ASSERT(lzowork->defined);
    // Sampler state and counters carry over, so a pause already running still applies if
    // COMP_ADAPTIVE stays set.
    lzowork->flags = flags;
}

bool lzo_adaptive_compress_test(struct lzo_adaptive_compress *ac)
{
    const int save = ac->compress_state;

    if (!ac->compress_state) {
        if (now >= ac->next) {
            // With AC_SAVE_PCT 5 the divisor is 20: 2000 bytes that came out as 1950 saved 50,
            // less than 100, so compression pauses for 60 seconds. Output that grew gives a
            // negative saving and also counts as useless. A window of 1000 bytes or fewer reaches
            // no verdict and compression stays on.
            if (ac->n_total > AC_MIN_BYTES && (ac->n_total - ac->n_comp) < (ac->n_total / (100 / AC_SAVE_PCT))) {
                ac->compress_state = 1;
                ac->next = now + AC_OFF_SEC;
            } else {
                ac->next = now + AC_SAMP_SEC;
            }
            msg(LOGF_DEBUG9, "lzo_adaptive_compress_test: comp=%d total=%d", ac->n_comp, ac->n_total);
            ac->n_total = ac->n_comp = 0;
        }
    } else {
        // The pause ends with empty counters and a new sampling window, so old traffic has no part
        // in the next verdict.
        if (now >= ac->next) {
            ac->next = now + AC_SAMP_SEC;
            ac->n_total = ac->n_comp = 0;
            ac->compress_state = 0;
        }
    }

    if (ac->compress_state != save)
        msg(LOGF_DEBUG7, "Adaptive compression state %s", (ac->compress_state ? "OFF" : "ON"));

    return !ac->compress_state;
}

bool lzo_compression_enabled(struct lzo_compress_workspace *lzowork)
{
    ASSERT(lzowork->defined);
    // Both bits are required; either one alone leaves payloads uncompressed.
    if ((lzowork->flags & (COMP_FRAMING | COMP_ENABLED)) != (COMP_FRAMING | COMP_ENABLED))
        return false;
    if (lzowork->flags & COMP_ADAPTIVE)
        return lzo_adaptive_compress_test(&lzowork->ac);
    return true;
}

// The payload size of the frame: the largest tun read.
static int payload_size(const struct frame *frame) { return frame->link_mtu - frame->extra_frame; }

void lzo_compress(struct buffer *buf, struct buffer work, struct lzo_compress_workspace *lzowork,
                  const struct frame *frame)
{
    ASSERT(lzowork->defined);
    if (buf->len <= 0)
        return;

    bool compressed = false;
    if (buf->len >= COMPRESS_THRESHOLD && lzo_compression_enabled(lzowork)) {
        // work is a by-value view, so setting its offset leaves the caller's struct alone. The
        // head room reserved here later takes the compression byte and whatever lower layers
        // prepend.
        ASSERT(buf_init(&work, frame_headroom(frame, 0)));
        ASSERT(buf_safe(&work, lzo_extra_buffer(payload_size(frame))));

        if (buf->len > payload_size(frame)) {
            msg(LOGF_COMP_ERRORS, "LZO compression buffer overflow");
            buf->len = 0;
            return;
        }

        // The compressor writes without a bound: compress only when the work
        // buffer takes the worst case of this input; otherwise the payload goes
        // as it is.
        if (buf_safe(&work, lzo_worst_case(buf->len))) {
            lzo_uint zlen = 0;
            const int err = lzo1x_1_15_compress(BPTR(buf), (lzo_uint)BLEN(buf), BPTR(&work), &zlen, lzowork->wmem);
            if (err != LZO_E_OK) {
                msg(LOGF_COMP_ERRORS, "LZO compression error: %d", err);
                buf->len = 0;
                return;
            }
            ASSERT(buf_safe(&work, (int)zlen));
            work.len = (int)zlen;
            compressed = true;

            msg(LOGF_DEBUG9, "compress %d -> %d", buf->len, work.len);
            lzowork->pre_compress += (uint64_t)buf->len;
            lzowork->post_compress += (uint64_t)work.len;
            // Counted before the size comparison below, so that payloads which fail to shrink can
            // drive the sampler to switch off.
            if (lzowork->flags & COMP_ADAPTIVE)
                lzo_adaptive_compress_data(&lzowork->ac, buf->len, work.len);
        }
    }

    // Output that does not shrink goes uncompressed (it was counted all the same).
    if (compressed && work.len < buf->len) {
        // The byte goes in front of the compressed data; buf then points into work's storage,
        // which must stay intact until the packet has been used.
        ASSERT(buf_write_prepend(&work, &COMP_BYTE_LZO, 1));
        *buf = work;
    } else {
        ASSERT(buf_write_prepend(buf, &COMP_BYTE_NONE, 1));
    }
}

void lzo_decompress(struct buffer *buf, struct buffer work, struct lzo_compress_workspace *lzowork,
                    const struct frame *frame)
{
    ASSERT(lzowork->defined);
    if (buf->len <= 0)
        return;

    ASSERT(buf_init(&work, frame_headroom(frame, 0)));
    const int c = buf_read_u8(buf);

    if (c == COMP_BYTE_LZO) {
        ASSERT(buf_safe(&work, frame->link_mtu));
        // On entry zlen is the room in the output, on return the size produced. The safe
        // decompressor reports an error rather than exceed it, which matters because the input
        // comes from the peer.
        lzo_uint zlen = (lzo_uint)frame->link_mtu;
        const int err = lzo1x_decompress_safe(BPTR(buf), (lzo_uint)BLEN(buf), BPTR(&work), &zlen, nullptr);
        if (err != LZO_E_OK) {
            msg(LOGF_COMP_ERRORS, "LZO decompression error: %d", err);
            buf->len = 0;
            return;
        }
        ASSERT(buf_safe(&work, (int)zlen));
        work.len = (int)zlen;

        msg(LOGF_DEBUG9, "decompress %d -> %d", buf->len, work.len);
        // The compression byte has already been read off, so the counters cover compressed data
        // only, as on the sending side.
        lzowork->pre_decompress += (uint64_t)buf->len;
        lzowork->post_decompress += (uint64_t)work.len;
        *buf = work;
    } else if (c == COMP_BYTE_NONE) {
        // The rest of buf is the payload.
    } else {
        msg(LOGF_COMP_ERRORS, "Bad LZO decompression header byte: %d", c);
        buf->len = 0;
    }
}

void lzo_adjust_frame_parameters(struct frame *frame)
{
    frame_add_to_extra_frame(frame, 1);
    // A link MTU of 1500 reserves 187 + 131 = 318 extra bytes.
    frame_add_to_extra_buffer(frame, lzo_extra_buffer(frame->link_mtu));
}

void lzo_print_stats(const struct lzo_compress_workspace *lzo_compwork, struct status_output *so)
{
    ASSERT(lzo_compwork->defined);
    status_printf(so, "pre-compress bytes,%llu", (unsigned long long)lzo_compwork->pre_compress);
    status_printf(so, "post-compress bytes,%llu", (unsigned long long)lzo_compwork->post_compress);
    status_printf(so, "pre-decompress bytes,%llu", (unsigned long long)lzo_compwork->pre_decompress);
    status_printf(so, "post-decompress bytes,%llu", (unsigned long long)lzo_compwork->post_decompress);
}
