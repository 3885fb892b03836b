// Compression framing: the one compression byte in front of every payload when
// comp-lzo is configured, LZO1X compression of payloads where it pays, and the
// adaptive sampler that switches compression off while traffic does not shrink.
#pragma once

#include "core/buffer.h"
#include "core/mtu.h"
#include "config/options.h"  // COMP_FRAMING, COMP_ENABLED, COMP_ADAPTIVE

struct status_output;

// The compression byte.
inline constexpr uint8_t COMP_BYTE_LZO = 0x66;   // the rest is LZO1X-compressed
inline constexpr uint8_t COMP_BYTE_NONE = 0xFA;  // the rest is the payload as it was

inline constexpr int COMPRESS_THRESHOLD = 100;       // shorter payloads are never compressed
inline constexpr int LZO_WORKSPACE = 262144;         // work memory of the compressor
inline constexpr int AC_SAMP_SEC = 2;                // sampling window
inline constexpr int AC_MIN_BYTES = 1000;            // bytes a window needs for a verdict
inline constexpr int AC_SAVE_PCT = 5;                // a useful compression saves at least this
inline constexpr int AC_OFF_SEC = 60;                // pause after a useless verdict

// Room for LZO's expansion of len bytes (what the frame reserves).
inline constexpr int lzo_extra_buffer(int len) { return len / 8 + 128 + 3; }
// The largest output LZO1X may write for len input bytes.
inline constexpr int lzo_worst_case(int len) { return len + len / 16 + 64 + 3; }

struct lzo_adaptive_compress {
    int compress_state;  // 0 compressing, 1 switched off by the sampler
    time_t next;         // end of the current window or pause
    int n_total;         // bytes offered in this window
    int n_comp;          // bytes that came out
};

struct lzo_compress_workspace {
    uint8_t *wmem;  // the compressor's work memory, owned
    int wmem_size;
    struct lzo_adaptive_compress ac;
    unsigned int flags;  // COMP_*
    int defined;
    uint64_t pre_decompress;
    uint64_t post_decompress;
    uint64_t pre_compress;
    uint64_t post_compress;
};

// Sets the workspace up; a library that cannot initialise is fatal.
void lzo_compress_init(struct lzo_compress_workspace *lzowork, unsigned int flags);
// Frees the work memory; null allowed.
void lzo_compress_uninit(struct lzo_compress_workspace *lzowork);
inline bool lzo_defined(const struct lzo_compress_workspace *lzowork) { return lzowork->defined; }
// Replaces the flags (a pulled comp-lzo setting).
void lzo_modify_flags(struct lzo_compress_workspace *lzowork, unsigned int flags);

// Whether payloads are to be compressed now (framing, enabled, adaptive verdict).
bool lzo_compression_enabled(struct lzo_compress_workspace *lzowork);
// The sampler's verdict for one payload; moves its window against now.
bool lzo_adaptive_compress_test(struct lzo_adaptive_compress *ac);
inline void lzo_adaptive_compress_data(struct lzo_adaptive_compress *ac, int n_total, int n_comp)
{
    ac->n_total += n_total;
    ac->n_comp += n_comp;
}

// Frames (and maybe compresses) the payload in buf; buf ends as a view of work when
// compressed, or keeps its storage with the compression byte in its head room.
// An error empties buf.
void lzo_compress(struct buffer *buf, struct buffer work, struct lzo_compress_workspace *lzowork,
                  const struct frame *frame);
// Strips the compression byte and decompresses into work when marked; an error or
// an unknown byte empties buf. Independent of the flags.
void lzo_decompress(struct buffer *buf, struct buffer work, struct lzo_compress_workspace *lzowork,
                    const struct frame *frame);

// The compression byte and room for the compressor's expansion.
void lzo_adjust_frame_parameters(struct frame *frame);

// Four status lines with the byte counters.
void lzo_print_stats(const struct lzo_compress_workspace *lzo_compwork, struct status_output *so);
