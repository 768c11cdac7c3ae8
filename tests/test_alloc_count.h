// Counts heap allocations made while counting is on: malloc and friends, and with them every
// operator new, in this test process.
#pragma once

#include <cstddef>

// Starts counting from zero.
void alloc_count_begin();

// Stops counting and returns the allocations made since alloc_count_begin.
size_t alloc_count_end();

// Runs f with counting on and returns the allocations it made.
template <class F> size_t allocations_in(F &&f) {
    alloc_count_begin();
    f();
    return alloc_count_end();
}
