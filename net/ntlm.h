// NTLM proxy authentication: the negotiate message and the authenticate
// message with an NTLMv1 or NTLMv2 response, as Base64 text.
#pragma once

#include "core/buffer.h"

struct http_proxy_info;

// The longest challenge token ntlm_phase_3 takes: what one proxy header line holds.
inline constexpr int NTLM_PHASE2_TOKEN_MAX = 511;

// The negotiate message (type 1) as Base64, in gc.
const char *ntlm_phase_1(const struct http_proxy_info *p, struct gc_arena *gc);

// The authenticate message (type 3) for the challenge token phase_2 (Base64 of
// the type 2 message), in gc; NULL when the token does not decode or the
// crypto library fails (logged).
const char *ntlm_phase_3(const struct http_proxy_info *p, const char *phase_2, struct gc_arena *gc);

// What the crypto library lacks for the record's NTLM method ("MD4", "DES",
// "MD4 and DES"), or NULL when it has everything.
const char *ntlm_missing_algorithms(const struct http_proxy_info *p);

// 7 key bytes to an 8-byte DES key with odd parity.
void create_des_keys(const unsigned char *hash, unsigned char *key);
// Each byte of src as a 16-bit little-endian unit, terminating unit included;
// returns the bytes written.
int unicodize(char *dst, const char *src);
