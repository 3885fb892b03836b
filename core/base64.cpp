// Base64 encoder and decoder.
#include "core/base64.h"

// Turns bytes into Base64 text and back. The encoder takes three bytes at a time through a 24-bit
// value and returns a heap string the caller frees. Both decoders share decode, which walks the
// text in groups of four, has token_decode pack each group, and unpacks up to three bytes.
// Failures are reported as -1.
static const char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_encode(const void *data, int size, char **str)
{
    if (size < 0)
        return -1;
    const auto *q = (const unsigned char *)data;
    // count * 4 / 3 + 4 always holds the 4 * ceil(count / 3) characters and the NUL.
    char *s = (char *)malloc((size_t)size * 4 / 3 + 4);
    if (!s)
        return -1;
    char *p = s;
    // i moves by three per group even past the end, and the overshoot sets the padding. For the
    // single byte 0x4D, i ends at 3: 3 > 1 sets the last '=' and 3 > 2 the one before, giving
    // TQ==.
    for (int i = 0; i < size;) {
        unsigned int c = q[i++];
        c <<= 8;
        if (i < size)
            c |= q[i];
        i++;
        c <<= 8;
        if (i < size)
            c |= q[i];
        i++;
        p[0] = base64_chars[(c & 0x00fc0000) >> 18];
        p[1] = base64_chars[(c & 0x0003f000) >> 12];
        p[2] = base64_chars[(c & 0x00000fc0) >> 6];
        p[3] = base64_chars[(c & 0x0000003f) >> 0];
        if (i > size)
            p[3] = '=';
        if (i > size + 1)
            p[2] = '=';
        p += 4;
    }
    *p = '\0';
    *str = s;
    return (int)(p - s);
}

// The inverse of base64_chars; the two must agree. '=' has no value here, so callers test for it
// first.
static int pos(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Cannot be mistaken for a result, whose top byte is at most 2.
static constexpr unsigned int DECODE_ERROR = 0xffffffff;

// One group of four characters: the 24-bit value in the low bits and the number
// of padding characters in the top byte, or DECODE_ERROR.
static unsigned int token_decode(const char *token)
{
    unsigned int val = 0;
    int marker = 0;
    for (int i = 0; i < 4; i++) {
        val <<= 6;
        if (token[i] == '=') {
            marker++;
        } else if (marker > 0) {
            return DECODE_ERROR; // alphabet character after padding
        } else {
            const int p = pos(token[i]);
            if (p < 0)
                return DECODE_ERROR;
            val += (unsigned int)p;
        }
    }
    // One byte needs two characters, so a group with three or four '=' holds nothing. TQ== passes
    // and yields 0x024D0000.
    if (marker > 2)
        return DECODE_ERROR;
    return ((unsigned int)marker << 24) | val;
}

// Stops at the first character outside the alphabet and returns the bytes decoded so far, so a
// trailing newline is accepted. A negative size means no limit.
static int decode(const char *str, void *data, int size)
{
    auto *q = (unsigned char *)data;
    int n = 0;
    for (const char *p = str; *p && (*p == '=' || pos(*p) >= 0); p += 4) {
        // Tested left to right, so nothing past the terminating NUL is read.
        if (!p[1] || !p[2] || !p[3])
            return -1; // the text ends inside a group
        const unsigned int val = token_decode(p);
        if (val == DECODE_ERROR)
            return -1;
        const unsigned int marker = (val >> 24) & 0xff;
        const int count = 3 - (int)marker;
        // Checked before the group is written: TWFu holds 3 bytes and fails for size 2. Bytes of
        // earlier groups stay in data.
        if (size >= 0 && n + count > size)
            return -1;
        q[n++] = (unsigned char)((val >> 16) & 0xff);
        if (marker < 2)
            q[n++] = (unsigned char)((val >> 8) & 0xff);
        if (marker < 1)
            q[n++] = (unsigned char)(val & 0xff);
    }
    return n;
}

// The caller must provide 3 bytes for every 4 characters of text, as no limit is applied.
int base64_decode(const char *str, void *data)
{
    return decode(str, data, -1);
}

int base64_decode(const char *str, void *data, int size)
{
    // A negative size would switch off the limit in decode, so it is refused here.
    if (size < 0)
        return -1;
    return decode(str, data, size);
}
