// Packet ids and the replay window.
#include "crypto/packet_id.h"
