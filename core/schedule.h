// The wakeup schedule: a treap of entries ordered by wakeup time, with a
// random priority as last tie-break and heap-ordered by that priority.
#pragma once

#include "core/otime.h"

// Embedded as the first member of the scheduled object; zeroed = not queued.
struct schedule_entry {
    struct timeval tv;  // wakeup time (absolute, adjusted clock)
    unsigned int pri;   // random priority; 0 = not in the tree
    struct schedule_entry *parent;
    struct schedule_entry *lt;
    struct schedule_entry *gt;
};

struct schedule {
    struct schedule_entry *earliest_wakeup;  // cached earliest entry, or null
    struct schedule_entry *root;
};

struct schedule *schedule_init();
// Frees the record only: entries belong to their objects.
void schedule_free(struct schedule *s);

// Queues or moves e to tv, unless it is already queued within sigma microseconds of tv.
void schedule_add_entry(struct schedule *s, struct schedule_entry *e, const struct timeval *tv,
                        unsigned int sigma);

// Takes e out of the tree (if queued); call before the object holding e is freed.
void schedule_remove_entry(struct schedule *s, struct schedule_entry *e);

// The earliest entry or null; its time is copied to *wakeup when not null.
struct schedule_entry *schedule_get_earliest_wakeup(struct schedule *s, struct timeval *wakeup);

// -1, 0 or 1 by (tv_sec, tv_usec, pri).
int schedule_entry_compare(const struct schedule_entry *e1, const struct schedule_entry *e2);
