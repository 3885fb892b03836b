// Outside text through the Base64 decoder and the line reader: no access beyond
// the room given, and encoding what was decoded gives a text that decodes the same.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::string text((const char *)data, size); // a NUL inside ends the text early
    std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
    const int n = base64_decode(text.c_str(), out.data());
    std::vector<uint8_t> bounded(size % 64);
    base64_decode(text.c_str(), bounded.data(), (int)bounded.size());
    if (n > 0) {
        char *enc = nullptr;
        if (base64_encode(out.data(), n, &enc) >= 0) {
            std::vector<uint8_t> again((size_t)n + 3);
            if (base64_decode(enc, again.data()) != n || memcmp(again.data(), out.data(), (size_t)n) != 0)
                __builtin_trap();
            free(enc);
        }
    }

    struct buffer b;
    buf_set_read(&b, data, (int)size);
    char line[17];
    const int room = 1 + (int)(size % 16);
    while (buf_parse(&b, '\n', line, room))
        if (strlen(line) >= (size_t)room)
            __builtin_trap();
    return 0;
}
