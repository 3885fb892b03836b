// Shared helpers of the crypto tests: log capture, temporary files, running
// the independent peer, and a keyed transform set up as static-key mode does it.
#pragma once

#include "core/error.h"
#include "core/otime.h"
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace crypto_test {

// Collects every log line through the logger's virtual output.
class LogCapture {
public:
    // While it is registered, the logger holds pointers to this object and to vo_, so a capture
    // must stay in place and must not be copied or moved.
    explicit LogCapture(int verbosity = 3)
    {
        error_reset();
        set_suppress_timestamps(true);
        set_debug_level(verbosity, 0);
        vo_.arg = this;
        vo_.flags_default = 0;
        // The lambda captures nothing so that it converts to a plain function pointer; the object
        // comes back through arg.
        vo_.func = [](void *arg, unsigned int, const char *str) {
            static_cast<LogCapture *>(arg)->lines.emplace_back(str);
        };
        msg_set_virtual_output(&vo_);
    }
    // Unregisters before lines is destroyed. It sets null and does not restore an earlier output,
    // so two captures should not overlap.
    ~LogCapture() { msg_set_virtual_output(nullptr); }
    // Searches line by line, so a text that spans two log lines is not found.
    bool contains(const std::string &text) const
    {
        for (const auto &l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string all() const
    {
        std::string s;
        for (const auto &l : lines)
            s += l + "\n";
        return s;
    }
    void clear() { lines.clear(); }
    std::vector<std::string> lines;

private:
    struct virtual_output vo_ {};
};

// Owns a directory and deletes it with everything in it. Pass it by reference: a copy would remove
// the directory when it goes out of scope.
class TempDir {
public:
    TempDir()
    {
        // A local array and not a pointer to a literal, because mkdtemp writes the unique name
        // over the X characters.
        char tmpl[] = "/tmp/corvane-crypto-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Returns void because ASSERT_NE leaves the function with a plain return.
inline void write_text(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // Set explicitly because the mode of a file made by fopen depends on the umask, and an
    // existing file would keep its old mode.
    chmod(path.c_str(), mode);
}

inline std::string read_text(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    // A file that can't be opened gives an empty string, the same as an empty file.
    if (!f)
        return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

// Runs a shell command with the given standard input; returns its standard output.
inline std::string run_with_input(const std::string &cmd, const std::string &input, const TempDir &dir)
{
    // popen is one-way, so the input goes through a file. Calls with the same dir overwrite it, so
    // they must not run at the same time.
    const std::string in = dir.file("stdin.txt");
    write_text(in, input);
    std::string out;
    // The redirection is appended to the text, so in a pipeline it would apply to the last
    // command; pass a single command.
    FILE *p = popen((cmd + " < " + in).c_str(), "r");
    if (!p)
        return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), p)) > 0)
        out.append(b, n);
    pclose(p);
    return out;
}

// Two lower-case digits per byte, high half first: 0xA7 gives "a7".
inline std::string hex(const uint8_t *p, int n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> v;
    // Takes digits in pairs and ignores an odd last one, so "abc" gives the single byte 0xab.
    // Writing i + 1 < size also avoids the unsigned wrap that size - 1 would have on an empty
    // string.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    return v;
}

// The two name pointers double as switches: the constructor passes "not null" to init_key_type as
// the flag that turns the cipher or the digest on.
struct TransformSettings {
    const char *cipher = "BF-CBC";   // null: --cipher none
    const char *auth = "SHA1";       // null: --auth none
    int keysize = 0;
    int key_direction = KEYDIR_BIDIRECTIONAL;
    bool use_iv = true;
    bool replay = true;
    bool long_form = true;
    int replay_window = DEFAULT_SEQ_BACKTRACK;
    int replay_time = DEFAULT_TIME_BACKTRACK;
};

// One end of a static-key tunnel: key type, both contexts, packet ids, frame, workspaces.
class KeyedTransform {
public:
    KeyedTransform(const std::string &key_file, const TransformSettings &s) : s_(s)
    {
        // The key type comes first because checking the key and building both contexts depend on
        // it.
        init_key_type(&kt, s.cipher, s.cipher != nullptr, s.auth, s.auth != nullptr, s.keysize, true, false);
        struct key2 key2;
        read_key_file(&key2, key_file.c_str(), KEYFILE_REQUIRED);
        verify_fix_key2(&key2, &kt, key_file.c_str());
        struct key_direction_state kds;
        key_direction_state_init(&kds, s.key_direction);
        // The direction state tells how many keys are needed and which one serves each way. The
        // count is checked before out_key and in_key are used as indexes.
        must_have_n_keys(key_file.c_str(), "secret", &key2, kds.need_keys);
        init_key_ctx(&ctx.encrypt, &key2.keys[kds.out_key], &kt, 1, "Static Encrypt");
        init_key_ctx(&ctx.decrypt, &key2.keys[kds.in_key], &kt, 0, "Static Decrypt");
        // The contexts are built, so the raw key material on the stack is cleared.
        memset(&key2, 0, sizeof(key2));

        packet_id_init(&pid, s.replay_window, s.replay_time);
        packet_id_persist_init(&persist);
        // opt points at members of this same object, which is why copying is deleted below: a copy
        // would use the contexts and packet ids of the original.
        opt.key_ctx_bi = &ctx;
        // Null pointers here switch packet ids and their persistence off.
        opt.packet_id = s.replay ? &pid : nullptr;
        opt.pid_persist = s.replay ? &persist : nullptr;
        opt.flags = (s.use_iv ? CRYPTO_FLAG_USE_IV : 0) | (s.long_form ? CRYPTO_FLAG_PID_LONG_FORM : 0);

        frame = {};
        frame.link_mtu = 1500;
        frame.extra_buffer = 64;
        // Must run before frame_buf_size, so that the three buffers have room for the overhead of
        // the chosen cipher, digest, IV and packet id.
        crypto_adjust_frame_parameters(&frame, &kt, s.cipher != nullptr, s.use_iv, s.replay, s.long_form);
        frame.link_mtu_dynamic = frame.link_mtu;
        const int size = frame_buf_size(&frame);
        in = alloc_buf(size);
        enc_work = alloc_buf(size);
        dec_work = alloc_buf(size);
    }
    ~KeyedTransform()
    {
        free_key_ctx_bi(&ctx);
        packet_id_free(&pid);
        packet_id_persist_close(&persist);
        free_buf(&in);
        free_buf(&enc_work);
        free_buf(&dec_work);
    }
    KeyedTransform(const KeyedTransform &) = delete;
    KeyedTransform &operator=(const KeyedTransform &) = delete;

    // Encrypts a payload; returns the packet bytes.
    std::vector<uint8_t> encrypt(const std::vector<uint8_t> &payload)
    {
        // A shallow copy: b shares the memory of in but has its own offset and length, so in
        // itself stays as allocated for the next call.
        struct buffer b = in;
        // Leaves room in front of the payload for what encryption puts there.
        EXPECT_TRUE(buf_init(&b, frame_headroom(&frame, 0)));
        EXPECT_TRUE(buf_write(&b, payload.data(), (int)payload.size()));
        corvane_encrypt(&b, enc_work, &opt, &frame);
        // The bytes are copied out because the next call reuses the same workspaces.
        return std::vector<uint8_t>(BPTR(&b), BPTR(&b) + BLEN(&b));
    }

    // Decrypts a packet; on success fills payload.
    bool decrypt(const std::vector<uint8_t> &packet, std::vector<uint8_t> *payload = nullptr)
    {
        struct buffer b = in;
        EXPECT_TRUE(buf_init(&b, frame_headroom(&frame, HEADROOM_LINK_READ)));
        EXPECT_TRUE(buf_write(&b, packet.data(), (int)packet.size()));
        const bool ok = corvane_decrypt(&b, dec_work, &opt, &frame);
        // Runs after a failure too. The check below requires a length of 0 then, so the caller
        // gets an empty payload and no partial plaintext.
        if (payload)
            payload->assign(BPTR(&b), BPTR(&b) + BLEN(&b));
        if (!ok) {
            EXPECT_EQ(BLEN(&b), 0);
        }
        return ok;
    }

    int hmac_size() const { return kt.hmac_length; }
    // kt.cipher is null when no cipher is set, hence the test before OpenSSL is asked.
    int iv_size() const { return kt.cipher ? EVP_CIPHER_get_iv_length(kt.cipher) : 0; }
    // The IV bytes on the wire (none without a cipher or with --no-iv).
    int use_iv_size() const { return s_.use_iv ? iv_size() : 0; }
    int block_size() const { return kt.cipher ? EVP_CIPHER_get_block_size(kt.cipher) : 0; }

    struct key_type kt {};
    struct key_ctx_bi ctx {};
    struct packet_id pid {};
    struct packet_id_persist persist {};
    struct crypto_options opt {};
    struct frame frame {};
    struct buffer in {}, enc_work {}, dec_work {};

private:
    TransformSettings s_;
};

// A snapshot of a replay window, to show that a refused packet changed nothing.
struct WindowSnapshot {
    time_t time;
    uint32_t id;
    std::vector<time_t> slots;
    int head, size;
    explicit WindowSnapshot(const struct packet_id_rec &r)
    {
        time = r.time;
        id = r.id;
        // A record without a list is recorded as head 0, size 0 and no slots.
        head = r.seq_list ? r.seq_list->x_head : 0;
        size = r.seq_list ? r.seq_list->x_size : 0;
        // Copies the full capacity and not just the slots in use, so a write to an unused slot
        // shows up in the comparison too.
        if (r.seq_list)
            slots.assign(r.seq_list->x_list, r.seq_list->x_list + r.seq_list->x_cap);
    }
    bool operator==(const WindowSnapshot &o) const
    {
        return time == o.time && id == o.id && slots == o.slots && head == o.head && size == o.size;
    }
};

// The text as a pattern for death tests: every special character escaped.
inline std::string rx(const std::string &s)
{
    std::string out;
    for (char c : s) {
        // For example "auth (1)" becomes "auth \(1\)", so the parentheses match literally and do
        // not form a group.
        if (strchr(".^$|()[]{}*+?\\", c))
            out += '\\';
        out += c;
    }
    return out;
}

// A fresh key file made by the writer under test.
inline std::string genkey(const TempDir &dir, const std::string &name = "key")
{
    // The file lives inside dir, so the returned path is good for as long as dir exists.
    const std::string path = dir.file(name);
    write_key_file(2, path.c_str());
    return path;
}

}  // namespace crypto_test
