// The stress-test mode (--gremlin): a simulated link that goes down and up,
// random drops and corruption of packets, and the server's flood parameters.
#pragma once

#include "core/buffer.h"

// Fields of the flag word, each a level 0 (off) to 3 (the connection-flood field is non-zero or not).
inline int GREMLIN_CONNECTION_FLOOD_LEVEL(int flags) { return flags & 0x7; }
inline int GREMLIN_PACKET_FLOOD_LEVEL(int flags) { return (flags >> 3) & 0x3; }
inline int GREMLIN_CORRUPT_LEVEL(int flags) { return (flags >> 5) & 0x3; }
inline int GREMLIN_UP_DOWN_LEVEL(int flags) { return (flags >> 7) & 0x3; }
inline int GREMLIN_DROP_LEVEL(int flags) { return (flags >> 9) & 0x3; }

struct packet_flood_parms {
    int n_packets;
    int packet_size;
};

// True with probability 1/n.
bool flip(int n);
// A random integer in [low, high].
int roll(int low, int high);

// The server flood of a level 1 to 3.
struct packet_flood_parms get_packet_flood_parms(int level);

// False when the packet must be dropped (the simulated link is down, or a random drop).
bool ask_gremlin(int flags);
// Maybe corrupts the packet.
void corrupt_gremlin(struct buffer *buf, int flags);

// The random source of the helpers (get_random unless replaced), and the
// process-wide gate back to its first-call state; both for tests.
void gremlin_set_random(long (*random_fn)());
void gremlin_reset();
