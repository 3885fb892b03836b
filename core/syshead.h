// System headers every unit may need, in one place.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__GNUC__)
#define CORVANE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#else
#define CORVANE_PRINTF(fmt, args)
#define likely(x) (x)
#define unlikely(x) (x)
#endif

// Give it the array itself: for an array of six four-byte elements it divides 24 by 4, whereas a
// pointer would have its own size divided by the element's.
#define SIZE(x) (sizeof(x) / sizeof((x)[0]))
