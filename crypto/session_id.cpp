// Session ids.
#include "crypto/session_id.h"

#include "crypto/crypto_backend.h"

// Defines the all-zero reference id, fills ids from the crypto backend's generator and formats
// them as hex.
const struct session_id x_session_id_zero = {};

void session_id_random(struct session_id *sid)
{
    prng_bytes(sid->id, SID_SIZE);
}

const char *session_id_print(const struct session_id *sid, struct gc_arena *gc)
{
    return format_hex(sid->id, SID_SIZE, 0, gc);
}
