// The wakeup schedule (treap). Entries live in their objects; nothing allocates.
#include "core/schedule.h"

// Keeps scheduled entries in a binary search tree ordered by time and then priority, while
// rotations keep the smallest priority at the root so that random priorities balance it. Adding an
// entry unlinks it if it is queued, inserts it as a leaf under a fresh priority and rotates it up
// to its place. The earliest wakeup is the leftmost node, cached in the schedule; adding or
// removing clears that cache, and the next lookup walks the tree again.
static void schedule_entry_debug_info(const char *caller, const struct schedule_entry *e)
{
    struct gc_arena gc = gc_new();
    if (e)
        msg(LOGF_DEBUG8, "SCHEDULE: %s wakeup=[%s] pri=%u", caller, tv_string_abs(&e->tv, &gc), e->pri);
    else
        msg(LOGF_DEBUG8, "SCHEDULE: %s NULL", caller);
    gc_free(&gc);
}

static void schedule_set_pri(struct schedule_entry *e)
{
    e->pri = (unsigned int)random();
    if (e->pri < 1)
        e->pri = 1;  // 0 marks an entry that is not queued
}

int schedule_entry_compare(const struct schedule_entry *e1, const struct schedule_entry *e2)
{
    if (e1->tv.tv_sec != e2->tv.tv_sec)
        return e1->tv.tv_sec < e2->tv.tv_sec ? -1 : 1;
    if (e1->tv.tv_usec != e2->tv.tv_usec)
        return e1->tv.tv_usec < e2->tv.tv_usec ? -1 : 1;
    if (e1->pri != e2->pri)
        return e1->pri < e2->pri ? -1 : 1;
    return 0;
}

// Moves e above its parent, keeping the search order.
static void schedule_rotate_up(struct schedule *s, struct schedule_entry *e)
{
    if (!e || !e->parent)
        return;
    struct schedule_entry *p = e->parent;
    struct schedule_entry *g = p->parent;

    if (!g)
        s->root = e;
    else if (g->lt == p)
        g->lt = e;
    else if (g->gt == p)
        g->gt = e;
    else
        ASSERT(false);

    e->parent = g;
    p->parent = e;

    // The subtree changing sides lies between e and p in search order: with e at 10 s and p at 20
    // s, e's right subtree holds times from 10 to 20 and fits as p's left.
    if (p->lt == e) {
        p->lt = e->gt;
        if (p->lt)
            p->lt->parent = p;
        e->gt = p;
    } else if (p->gt == e) {
        p->gt = e->lt;
        if (p->gt)
            p->gt->parent = p;
        e->lt = p;
    } else {
        ASSERT(false);
    }
}

// Sinks e to a leaf, then unlinks it. Lifting the child with the smaller priority keeps heap
// order: of children 5 and 9, 5 rises and may stand above 9. An entry that is not queued has no
// links and passes through unchanged.
static void schedule_remove_node(struct schedule *s, struct schedule_entry *e)
{
    while (e->lt || e->gt) {
        if (e->lt && e->gt)
            schedule_rotate_up(s, e->lt->pri < e->gt->pri ? e->lt : e->gt);
        else
            schedule_rotate_up(s, e->lt ? e->lt : e->gt);
    }

    if (e->parent) {
        if (e->parent->lt == e)
            e->parent->lt = nullptr;
        else if (e->parent->gt == e)
            e->parent->gt = nullptr;
        else
            ASSERT(false);
        e->parent = nullptr;
    } else if (s->root == e) {
        s->root = nullptr;
    }
    e->pri = 0;
}

static void schedule_insert(struct schedule *s, struct schedule_entry *e)
{
    // The entry must arrive without links, as zeroing or schedule_remove_node leaves it, because
    // only its parent is set here.
    schedule_set_pri(e);
    if (!s->root) {
        s->root = e;
        return;
    }
    struct schedule_entry *c = s->root;
    while (true) {
        const int comp = schedule_entry_compare(e, c);
        if (comp == -1) {
            if (!c->lt) {
                c->lt = e;
                e->parent = c;
                return;
            }
            c = c->lt;
        } else if (comp == 1) {
            if (!c->gt) {
                c->gt = e;
                e->parent = c;
                return;
            }
            c = c->gt;
        } else {
            // Same time and priority: the tree never holds two equal entries.
            schedule_set_pri(e);
            // The new priority can change the outcome against entries already passed, so the
            // descent restarts at the root.
            c = s->root;
        }
    }
}

static void schedule_add_modify(struct schedule *s, struct schedule_entry *e)
{
    if (check_debug_level(LOGF_DEBUG8))
        schedule_entry_debug_info("schedule_add_modify", e);

    // e->tv may already hold the new time here; removal still works because it follows links and
    // compares no times.
    if (e->pri)
        schedule_remove_node(s, e);

    schedule_insert(s, e);
    while (e->parent && e->parent->pri > e->pri)
        schedule_rotate_up(s, e);
}

struct schedule *schedule_init()
{
    struct schedule *s = (struct schedule *)calloc(1, sizeof(struct schedule));
    check_malloc_return(s);
    return s;
}

void schedule_free(struct schedule *s) { free(s); }

void schedule_add_entry(struct schedule *s, struct schedule_entry *e, const struct timeval *tv, unsigned int sigma)
{
    // Re-queueing for almost the same time keeps the entry (and the cache) as they are.
    if (e->pri && sigma && tv_within_sigma(tv, &e->tv, sigma))
        return;
    e->tv = *tv;
    schedule_add_modify(s, e);
    // The cached entry may be the one just moved later, or e may now precede it.
    s->earliest_wakeup = nullptr;
}

void schedule_remove_entry(struct schedule *s, struct schedule_entry *e)
{
    s->earliest_wakeup = nullptr;
    schedule_remove_node(s, e);
}

static struct schedule_entry *schedule_find_least(struct schedule_entry *e)
{
    if (e)
        while (e->lt)
            e = e->lt;
    if (check_debug_level(LOGF_DEBUG8))
        schedule_entry_debug_info("schedule_find_least", e);
    return e;
}

struct schedule_entry *schedule_get_earliest_wakeup(struct schedule *s, struct timeval *wakeup)
{
    if (!s->earliest_wakeup)
        s->earliest_wakeup = schedule_find_least(s->root);
    struct schedule_entry *ret = s->earliest_wakeup;
    // With nothing queued, *wakeup keeps the caller's value.
    if (ret && wakeup)
        *wakeup = ret->tv;
    return ret;
}
