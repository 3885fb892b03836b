// Data-channel packets from the link through corvane_decrypt and the replay
// window, as static-key mode (and the TLS data channel and tls-auth, which
// share the transform) set it up from a fixed key.
//
// Input: byte 0 picks the settings and the verbosity; then records of
// [op][len][len bytes]. Ops: 0 the bytes are the packet; 1 the bytes are
// signed with the HMAC key first (so that a stranger's packet gets past the
// HMAC and into the cipher, the packet id and the window); 2 the bytes are a
// payload that our own sender encrypts (a genuine packet, kept as "last");
// 3 the last genuine packet is replayed, its body XORed with the bytes and
// signed again; 4 the clock moves forward by the first byte in seconds.
// Checked: no memory error; a refused packet has length 0 and leaves the
// window as it was; a genuine packet accepted comes out as it went in.
#include <openssl/hmac.h>

#include <vector>

#include "crypto/crypto.h"
#include "fuzz_common.h"

namespace {

struct setting {
    const char *cipher;  // null: none
    const char *auth;    // null: none
    bool use_iv;
    bool replay;
    bool long_form;
    int window;
    int time_backtrack;
    unsigned int extra_flags;
};

const setting settings[] = {
    {"BF-CBC", "SHA1", true, true, true, 64, 15, 0},            // static-key defaults
    {"AES-128-CBC", "SHA256", true, true, false, 64, 15, 0},    // TLS data channel
    {"AES-256-CBC", nullptr, true, true, true, 64, 15, 0},      // cipher, no HMAC
    {"AES-128-CBC", nullptr, false, true, false, 16, 0, 0},     // no IV on the wire
    {"AES-128-CFB", "SHA1", true, true, true, 64, 15, 0},       // packet id in the IV
    {"AES-128-OFB", nullptr, true, true, true, 32, 5, CRYPTO_FLAG_MUTE_REPLAY_WARNINGS},
    {nullptr, "SHA1", false, true, true, 64, 15, 0},            // tls-auth: HMAC and id only
    {nullptr, nullptr, false, true, true, 8, 3, 0},             // bare packet id
    {nullptr, nullptr, false, true, false, 0, 0, 0},            // strict sequential window
    {nullptr, "SHA1", false, true, false, 64, 15, CRYPTO_FLAG_SKIP_REPLAY_TEST},
    {"BF-CBC", nullptr, true, false, false, 64, 15, 0},         // --no-replay
    {"DES-EDE3-CBC", "MD5", true, true, true, 1024, 60, 0},
};
constexpr int n_settings = (int)(sizeof(settings) / sizeof(settings[0]));

struct endpoint {
    struct key_type kt;
    struct key_ctx_bi ctx;
    struct key2 key2;
    struct frame frame;
    struct buffer in, enc_work, dec_work;
};

endpoint endpoints[n_settings];

void set_up(int i)
{
    const setting &s = settings[i];
    endpoint &e = endpoints[i];
    init_key_type(&e.kt, s.cipher, s.cipher != nullptr, s.auth, s.auth != nullptr, 0, true, false);
    // A fixed bidirectional key: both directions use key 0, so our sender's
    // packets are what the receiver expects.
    e.key2.n = 2;
    uint8_t *k = (uint8_t *)e.key2.keys;
    for (int j = 0; j < (int)sizeof(e.key2.keys); ++j)
        k[j] = (uint8_t)(j * 37 + 11);
    verify_fix_key2(&e.key2, &e.kt, "[fuzz key]");
    init_key_ctx(&e.ctx.encrypt, &e.key2.keys[0], &e.kt, 1, "Static Encrypt");
    init_key_ctx(&e.ctx.decrypt, &e.key2.keys[0], &e.kt, 0, "Static Decrypt");
    e.frame = {};
    e.frame.link_mtu = 1500;
    e.frame.extra_buffer = 64;
    crypto_adjust_frame_parameters(&e.frame, &e.kt, s.cipher != nullptr, s.use_iv, s.replay, s.long_form);
    e.frame.link_mtu_dynamic = e.frame.link_mtu;
    const int size = frame_buf_size(&e.frame);
    e.in = alloc_buf(size);
    e.enc_work = alloc_buf(size);
    e.dec_work = alloc_buf(size);
}

struct window_snapshot {
    time_t time;
    uint32_t id;
    int head, size;
    std::vector<time_t> slots;
    void take(const struct packet_id_rec &r)
    {
        time = r.time;
        id = r.id;
        head = r.seq_list ? r.seq_list->x_head : 0;
        size = r.seq_list ? r.seq_list->x_size : 0;
        if (r.seq_list)
            slots.assign(r.seq_list->x_list, r.seq_list->x_list + r.seq_list->x_cap);
        else
            slots.clear();
    }
    bool same(const struct packet_id_rec &r) const
    {
        window_snapshot o;
        o.take(r);
        return time == o.time && id == o.id && head == o.head && size == o.size && slots == o.slots;
    }
};

// The HMAC of body under the fixed key, in front of body (what a peer holding the key sends).
std::vector<uint8_t> sign(const endpoint &e, const uint8_t *body, size_t n)
{
    std::vector<uint8_t> out;
    if (!e.kt.digest) {
        out.assign(body, body + n);
        return out;
    }
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(e.kt.digest, e.key2.keys[0].hmac, e.kt.hmac_length, body, n, mac, &mac_len);
    out.assign(mac, mac + mac_len);
    out.insert(out.end(), body, body + n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init();
    for (int i = 0; i < n_settings; ++i)
        set_up(i);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::input in{data, size};
    const uint8_t sel = in.u8();
    const int si = sel % n_settings;
    const setting &s = settings[si];
    endpoint &e = endpoints[si];
    set_debug_level((sel & 0x80) ? 9 : 1, 0);
    now = 1700000000;

    struct packet_id pid;
    packet_id_init(&pid, s.window, s.time_backtrack);
    struct packet_id_persist persist;
    packet_id_persist_init(&persist);
    struct crypto_options opt;
    opt.key_ctx_bi = &e.ctx;
    opt.packet_id = s.replay ? &pid : nullptr;
    opt.pid_persist = s.replay ? &persist : nullptr;
    opt.flags = (s.use_iv ? CRYPTO_FLAG_USE_IV : 0) | (s.long_form ? CRYPTO_FLAG_PID_LONG_FORM : 0) | s.extra_flags;
    // Our sender has its own counter, as the peer would.
    struct packet_id send_pid;
    packet_id_init(&send_pid, s.window, s.time_backtrack);
    struct crypto_options send_opt = opt;
    send_opt.packet_id = s.replay ? &send_pid : nullptr;
    send_opt.pid_persist = nullptr;

    const int max_packet = frame_max_rw_size_link(&e.frame);
    std::vector<uint8_t> last;
    std::vector<uint8_t> packet, payload;
    window_snapshot before;

    for (int rounds = 0; !in.empty() && rounds < 64; ++rounds) {
        const uint8_t op = in.u8() % 5;
        const uint8_t *bytes;
        const size_t n = in.take(in.u8() | ((size_t)(op == 2 ? in.u8() & 3 : 0) << 8), &bytes);
        bool genuine = false;
        switch (op) {
        case 0:
            packet.assign(bytes, bytes + n);
            break;
        case 1:
            packet = sign(e, bytes, n);
            break;
        case 2: {
            // A payload our sender encrypts: at most what the tun side may hand over.
            const size_t room = (size_t)frame_max_rw_size_tun(&e.frame);
            payload.assign(bytes, bytes + (n < room ? n : room));
            struct buffer b = e.in;
            if (!buf_init(&b, frame_headroom(&e.frame, 0)) || !buf_write(&b, payload.data(), (int)payload.size()))
                __builtin_trap();
            corvane_encrypt(&b, e.enc_work, &send_opt, &e.frame);
            packet.assign(BPTR(&b), BPTR(&b) + BLEN(&b));
            last = packet;
            genuine = !payload.empty();
            break;
        }
        case 3: {
            if (last.empty())
                continue;
            const size_t h = e.kt.hmac_length;
            std::vector<uint8_t> body(last.begin() + (long)h, last.end());
            for (size_t j = 0; j < n && j < body.size(); ++j)
                body[j] ^= bytes[j];
            packet = sign(e, body.data(), body.size());
            break;
        }
        case 4:
            now += n ? bytes[0] : 1;
            continue;
        }
        if ((int)packet.size() > max_packet)
            packet.resize((size_t)max_packet);

        struct buffer b = e.in;
        if (!buf_init(&b, frame_headroom(&e.frame, HEADROOM_LINK_READ)) ||
            !buf_write(&b, packet.data(), (int)packet.size()))
            __builtin_trap();
        if (s.replay) {
            packet_id_reap_test(&pid.rec);  // the only change a refused packet may make
            before.take(pid.rec);
        }
        const bool ok = corvane_decrypt(&b, e.dec_work, &opt, &e.frame);
        if (!ok) {
            if (BLEN(&b) != 0)
                __builtin_trap();
            if (s.replay && !before.same(pid.rec))
                __builtin_trap();
        } else if (genuine) {
            if ((size_t)BLEN(&b) != payload.size() || memcmp(BPTR(&b), payload.data(), payload.size()))
                __builtin_trap();
        }
    }

    packet_id_free(&pid);
    packet_id_free(&send_pid);
    return 0;
}
