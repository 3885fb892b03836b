// Counts heap allocations of the test process, to show that a code path makes none.
#pragma once

// False in builds where the allocator cannot be wrapped (the sanitizers own it).
bool alloc_count_available();
// Allocations (malloc, calloc, realloc) made so far.
long alloc_count();
