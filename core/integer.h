// Small integer helpers used everywhere.
#pragma once

#include "core/error.h"

inline int max_int(int x, int y) { return x > y ? x : y; }
inline int min_int(int x, int y) { return x < y ? x : y; }

inline int constrain_int(int x, int min, int max)
{
    if (min > max)
        return min;
    if (x < min)
        return min;
    return x > max ? max : x;
}

// Signed distance from y to x on a ring of mod positions, smallest magnitude wins.
inline int modulo_subtract(int x, int y, int mod)
{
    ASSERT(0 <= x && x < mod && 0 <= y && y < mod);
    const int d = x - y;
    const int e = x > y ? d - mod : d + mod;
    const int ad = d < 0 ? -d : d;
    const int ae = e < 0 ? -e : e;
    return ae < ad ? e : d;
}

inline int modulo_add(int x, int y, int mod)
{
    ASSERT(0 <= x && x < mod && -mod <= y && y <= mod);
    int s = x + y;
    if (s >= mod)
        s -= mod;
    if (s < 0)
        s += mod;
    return s;
}

int index_verify(int index, int size, const char *file, int line);
#define INDEX(i, size) index_verify((i), (size), __FILE__, __LINE__)

// m1 * m2 + extra, fatal when any operand or the result exceeds 32 bits.
uint64_t array_mult_safe(uint64_t m1, uint64_t m2, uint64_t extra);

inline bool socket_defined(int sd) { return sd != -1; }
