// The epoll back-end of the event sets (Linux). The kernel keeps the
// registrations from wait to wait, so a wait costs what is ready, not what
// is registered; the set tracks the interest it registered per descriptor
// and calls the kernel only when that interest changes.
//
// Persistent sets only: a fast set is rebuilt before every wait, which here
// would cost a system call per change of interest, and each set holds a
// kernel descriptor (the server has one fast set per client). For those the
// constructor goes on to the poll back-end.
//
// The kernel forgets a registration when its descriptor is closed, so a
// caller deletes a descriptor before it closes it, or at the latest before
// it registers a new descriptor of the same number with the same interest.
#pragma once

#include "core/event.h"

// Null for a fast set or when the kernel gives no epoll descriptor.
struct event_set *ep_init(int *maxevents, unsigned int flags);
