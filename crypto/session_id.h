// Session ids: the 8 random bytes that name one end of a control-channel session.
// On the wire an id is its 8 bytes as they are.
#pragma once

#include "core/buffer.h"

inline constexpr int SID_SIZE = 8;

struct session_id {
    uint8_t id[SID_SIZE];
};

// All zero: the reference for "not defined".
extern const struct session_id x_session_id_zero;

// May by chance give all zero; callers that need a defined id draw again.
void session_id_random(struct session_id *sid);

inline bool session_id_defined(const struct session_id *sid)
{
    return memcmp(sid->id, x_session_id_zero.id, SID_SIZE) != 0;
}
inline bool session_id_equal(const struct session_id *sid1, const struct session_id *sid2)
{
    return memcmp(sid1->id, sid2->id, SID_SIZE) == 0;
}
// False, leaving buf unchanged, when fewer than 8 bytes remain.
inline bool session_id_read(struct session_id *sid, struct buffer *buf)
{
    return buf_read(buf, sid->id, SID_SIZE);
}
inline bool session_id_write(const struct session_id *sid, struct buffer *buf)
{
    return buf_write(buf, sid->id, SID_SIZE);
}
inline bool session_id_write_prepend(const struct session_id *sid, struct buffer *buf)
{
    return buf_write_prepend(buf, sid->id, SID_SIZE);
}

// "xxxxxxxx xxxxxxxx" in gc.
const char *session_id_print(const struct session_id *sid, struct gc_arena *gc);
