// Cost of the data-channel transform beside the bare cipher and HMAC it drives.
#include "core/error.h"
#include "core/otime.h"
#include "crypto/crypto.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// Encryption and decryption of one packet are timed at two depths: Rig goes through
// corvane_encrypt and corvane_decrypt with full key, packet ID and frame state, while RawRig calls
// OpenSSL's EVP functions directly. Each benchmark builds its rig once and reuses the rig's
// buffers in every round. The decrypt benchmarks make one encrypted packet up front and process it
// again and again, so whatever a round changes must be restored or overwritten. The byte rates
// count only the payload length, not the IV, packet ID, padding or tag.
struct Rig {
    explicit Rig(const char *cipher)
    {
        set_debug_level(0, 0);
        update_time();
        init_key_type(&kt, cipher, true, "SHA1", true, 0, false, false);
        generate_key_random(&k, &kt);
        // Both directions get the same key k, so packets made with ctx.encrypt can be opened with
        // ctx.decrypt. The fourth argument selects the direction: 1 encrypts, 0 decrypts.
        init_key_ctx(&ctx.encrypt, &k, &kt, 1, "Static Encrypt");
        init_key_ctx(&ctx.decrypt, &k, &kt, 0, "Static Decrypt");
        packet_id_init(&pid, DEFAULT_SEQ_BACKTRACK, DEFAULT_TIME_BACKTRACK);
        opt = {&ctx, &pid, nullptr, CRYPTO_FLAG_PID_LONG_FORM | CRYPTO_FLAG_USE_IV};
        frame.link_mtu = 1500;
        frame.extra_buffer = 64;
        // The crypto overhead must be in the frame before frame_buf_size is asked for the buffer
        // sizes below.
        crypto_adjust_frame_parameters(&frame, &kt, true, true, true, true);
        frame.link_mtu_dynamic = frame.link_mtu;
        in = alloc_buf((size_t)frame_buf_size(&frame));
        enc = alloc_buf((size_t)frame_buf_size(&frame));
        dec = alloc_buf((size_t)frame_buf_size(&frame));
    }
    ~Rig()
    {
        free_key_ctx_bi(&ctx);
        packet_id_free(&pid);
        free_buf(&in);
        free_buf(&enc);
        free_buf(&dec);
    }
    // The result is a view into the memory of in, so the next call overwrites it and the caller
    // must not free it. Only the length is claimed; the payload is whatever the memory already
    // holds.
    struct buffer packet_of(int len)
    {
        struct buffer b = in;
        buf_init(&b, frame_headroom(&frame, 0));
        buf_write_alloc(&b, len);
        return b;
    }
    struct key_type kt {};
    struct key k {};
    struct key_ctx_bi ctx {};
    struct packet_id pid {};
    struct crypto_options opt {};
    struct frame frame {};
    struct buffer in {}, enc {}, dec {};
};

void BM_encrypt(benchmark::State &state, const char *cipher)
{
    Rig rig(cipher);
    const int len = (int)state.range(0);
    for (auto _ : state) {
        // Rebuilt each round, because corvane_encrypt changes b.
        struct buffer b = rig.packet_of(len);
        corvane_encrypt(&b, rig.enc, &rig.opt, &rig.frame);
        benchmark::DoNotOptimize(b.len);
    }
    state.SetBytesProcessed(state.iterations() * len);
}

void BM_decrypt(benchmark::State &state, const char *cipher)
{
    Rig rig(cipher);
    const int len = (int)state.range(0);
    struct buffer p = rig.packet_of(len);
    corvane_encrypt(&p, rig.enc, &rig.opt, &rig.frame);
    // The encrypted packet is kept outside the rig's buffers, since the rounds reuse those.
    std::vector<uint8_t> packet(BPTR(&p), BPTR(&p) + BLEN(&p));
    for (auto _ : state) {
        struct buffer b = rig.in;
        buf_init(&b, frame_headroom(&rig.frame, 0));
        buf_write(&b, packet.data(), (int)packet.size());
        // The same packet each time: forget the window so that it is no replay.
        rig.pid.rec.id = 0;
        rig.pid.rec.time = 0;
        rig.pid.rec.seq_list->x_size = 0;
        const bool ok = corvane_decrypt(&b, rig.dec, &rig.opt, &rig.frame);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(state.iterations() * len);
}

// The library alone, doing what the transform does around its bookkeeping:
// one IV re-init, update and final, then one HMAC over IV and ciphertext.
struct RawRig {
    explicit RawRig(const char *cipher_name)
    {
        crypto_library_ready();
        cipher = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
        mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        cctx = EVP_CIPHER_CTX_new();
        mctx = EVP_MAC_CTX_new(mac);
        iv_len = EVP_CIPHER_get_iv_length(cipher);
        const uint8_t key[64] = {1, 2, 3};
        // Cipher and key are set once. Later calls pass null for both, which keeps them and
        // replaces just the IV.
        EVP_CipherInit_ex(cctx, cipher, nullptr, key, nullptr, 1);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, (char *)"SHA1", 0),
                               OSSL_PARAM_construct_end()};
        // 20 bytes is the output length of SHA-1. The context keeps this key for later restarts.
        EVP_MAC_init(mctx, key, 20, params);
    }
    ~RawRig()
    {
        EVP_MAC_CTX_free(mctx);
        EVP_CIPHER_CTX_free(cctx);
        EVP_MAC_free(mac);
        EVP_CIPHER_free(cipher);
    }
    // Encrypts len bytes (plus the 8-byte packet ID the transform adds) into
    // out after the IV; the tag goes in tag. Returns IV plus ciphertext length.
    int encrypt(int len, int enc = 1)
    {
        int n1 = 0, n2 = 0;
        size_t tl = 0;
        EVP_CipherInit_ex(cctx, nullptr, nullptr, nullptr, iv, enc);
        EVP_CipherUpdate(cctx, out + iv_len, &n1, in, len + 8);
        EVP_CipherFinal_ex(cctx, out + iv_len + n1, &n2);
        // A null key restarts the HMAC with the key from the constructor.
        EVP_MAC_init(mctx, nullptr, 0, nullptr);
        EVP_MAC_update(mctx, out, (size_t)(iv_len + n1 + n2));
        EVP_MAC_final(mctx, tag, &tl, sizeof(tag));
        // For len 64 the input is 72 bytes, padded to 80. AES-128-CBC gives n1 = 64 and n2 = 16,
        // so with its 16-byte IV the result is 96; BF-CBC has an 8-byte IV and returns 88.
        return iv_len + n1 + n2;
    }
    EVP_CIPHER *cipher;
    EVP_MAC *mac;
    EVP_CIPHER_CTX *cctx;
    EVP_MAC_CTX *mctx;
    int iv_len;
    // Both iv and the front of out start as zeros and are not written afterwards, so out already
    // begins with the IV that encrypt() uses. The arrays must hold the largest len plus packet ID,
    // padding and IV.
    uint8_t iv[16] = {}, in[1600] = {}, out[1700] = {}, plain[1700], tag[64];
};

void BM_raw_encrypt(benchmark::State &state, const char *cipher_name)
{
    RawRig rig(cipher_name);
    const int len = (int)state.range(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.encrypt(len));
    state.SetBytesProcessed(state.iterations() * len);
}

// HMAC check over IV and ciphertext, then decryption with the received IV.
void BM_raw_decrypt(benchmark::State &state, const char *cipher_name)
{
    RawRig rig(cipher_name);
    const int len = (int)state.range(0);
    const int total = rig.encrypt(len);
    uint8_t want[64];
    // Each round writes rig.tag again, so the expected tag needs its own copy.
    memcpy(want, rig.tag, sizeof(want));
    EVP_CipherInit_ex(rig.cctx, nullptr, nullptr, nullptr, nullptr, 0);
    for (auto _ : state) {
        int n1 = 0, n2 = 0;
        size_t tl = 0;
        EVP_MAC_init(rig.mctx, nullptr, 0, nullptr);
        EVP_MAC_update(rig.mctx, rig.out, (size_t)total);
        EVP_MAC_final(rig.mctx, rig.tag, &tl, sizeof(rig.tag));
        // tl is the length written, 20 for HMAC-SHA1, so the unused rest of the 64-byte arrays is
        // not compared. The result does not steer the loop: the cipher calls run either way.
        const bool same = CRYPTO_memcmp(rig.tag, want, tl) == 0;
        EVP_CipherInit_ex(rig.cctx, nullptr, nullptr, nullptr, rig.out, 0);
        EVP_CipherUpdate(rig.cctx, rig.plain, &n1, rig.out + rig.iv_len, total - rig.iv_len);
        EVP_CipherFinal_ex(rig.cctx, rig.plain + n1, &n2);
        benchmark::DoNotOptimize(same);
        benchmark::DoNotOptimize(n2);
    }
    state.SetBytesProcessed(state.iterations() * len);
}

// The part of the encrypt cost the raw rows leave out: a fresh random IV.
void BM_random_iv(benchmark::State &state)
{
    crypto_library_ready();
    uint8_t iv[16];
    for (auto _ : state) {
        prng_bytes(iv, (int)state.range(0));
        benchmark::DoNotOptimize(iv[0]);
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_encrypt, BF_CBC_SHA1, "BF-CBC")->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK_CAPTURE(BM_decrypt, BF_CBC_SHA1, "BF-CBC")->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK_CAPTURE(BM_raw_encrypt, BF_CBC_SHA1, "BF-CBC")->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK_CAPTURE(BM_raw_decrypt, BF_CBC_SHA1, "BF-CBC")->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK_CAPTURE(BM_encrypt, AES_128_CBC_SHA1, "AES-128-CBC")->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK_CAPTURE(BM_decrypt, AES_128_CBC_SHA1, "AES-128-CBC")->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK_CAPTURE(BM_raw_encrypt, AES_128_CBC_SHA1, "AES-128-CBC")->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK_CAPTURE(BM_raw_decrypt, AES_128_CBC_SHA1, "AES-128-CBC")->Arg(64)->Arg(512)->Arg(1400);
// The arguments are the IV lengths of BF-CBC and AES-CBC, and must not exceed the 16-byte array.
BENCHMARK(BM_random_iv)->Arg(8)->Arg(16);
