// Base64 with the standard alphabet and "=" padding, no line breaks.
#pragma once

#include "core/syshead.h"

// Encodes size bytes into a new heap string (caller frees it) stored through str;
// returns its length, or -1 (nothing stored) when the size is negative or the
// allocation fails.
int base64_encode(const void *data, int size, char **str);

// Decodes groups of four characters into data; returns the bytes written, or -1
// on a malformed group. Stops quietly at the first character that cannot start a
// group. The caller gives room for three bytes per four input characters.
int base64_decode(const char *str, void *data);

// As above, but never writes more than size bytes: -1 when the output would not fit.
// For text that comes from outside.
int base64_decode(const char *str, void *data, int size);
