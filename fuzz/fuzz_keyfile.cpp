// Static key text through the key file reader, as inline text in a
// configuration ("<secret>" or "<tls-auth>" blocks), never from a file.
//
// Input: byte 0 picks whether key material is required and whether the text
// also goes to the tls-auth set-up; the rest is the text. Bad key text ends
// the process with a message by design; here such an end is caught and only
// an assertion counts as a crash. Checked: at most two keys; when required,
// a text that is accepted has keys and its end marker; keys written back in
// the writer's format read back the same.
#include <string>

#include "crypto/crypto.h"
#include "fuzz_common.h"

namespace {

std::string key_text(const struct key2 &k)
{
    static const char digits[] = "0123456789abcdef";
    std::string s = std::string(static_key_head) + "\n";
    const uint8_t *b = (const uint8_t *)k.keys;
    for (int i = 0; i < k.n * (int)sizeof(struct key); ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
        if (i % 16 == 15)
            s += '\n';
    }
    return s + static_key_foot + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t sel = data[0];
    const unsigned flags = KEYFILE_INLINE_TEXT | ((sel & 1) ? KEYFILE_REQUIRED : 0);
    const std::string text((const char *)data + 1, size - 1);  // a NUL inside ends the text

    static struct key2 k;
    static int state;
    if (!fuzz::fatal_allowed([&] { read_key_file_state(&k, text.c_str(), flags, &state); }))
        return 0;
    if (k.n < 0 || k.n > 2)
        __builtin_trap();
    if ((flags & KEYFILE_REQUIRED) && (k.n == 0 || state != KEYFILE_DONE))
        __builtin_trap();

    if (k.n > 0) {
        const std::string again = key_text(k);
        struct key2 k2;
        int state2 = 0;
        read_key_file_state(&k2, again.c_str(), KEYFILE_INLINE_TEXT | KEYFILE_REQUIRED, &state2);
        if (k2.n != k.n || state2 != KEYFILE_DONE || memcmp(k2.keys, k.keys, (size_t)k.n * sizeof(struct key)))
            __builtin_trap();
    }

    if ((sel & 2) && k.n == 2) {
        // The same text as an inline tls-auth key: HMAC contexts for both directions.
        struct key_type kt;
        init_key_type(&kt, nullptr, false, "SHA1", true, 0, true, false);
        static struct key_ctx_bi ctx;
        if (fuzz::fatal_allowed([&] { get_tls_handshake_key(&kt, &ctx, text.c_str(), (sel & 4) ? KEYDIR_PARAM_0 : KEYDIR_BIDIRECTIONAL, HANDSHAKE_KEY_INLINE); }))
            free_key_ctx_bi(&ctx);
    }
    memset(&k, 0, sizeof(k));
    return 0;
}
