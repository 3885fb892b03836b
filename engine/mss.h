// MSS clamping of TCP SYN segments (--mssfix), in both directions of the tunnel.
#pragma once

#include "core/buffer.h"

// Clamps the MSS options of a TCP SYN in an IPv4 packet (buffer at the IPv4 header)
// to maxmss; any other packet passes unchanged.
void mss_fixup(struct buffer *buf, int maxmss);

// The option walk on a buffer at the TCP header (at least 20 bytes): every MSS option
// above maxmss is lowered and the TCP checksum adjusted incrementally.
void mss_fixup_dowork(struct buffer *buf, uint16_t maxmss);

// The incremental one's-complement checksum update for one 16-bit word changed
// from old_word to new_word (checksum in host order).
uint16_t mss_adjust_checksum(uint16_t checksum, uint16_t old_word, uint16_t new_word);
