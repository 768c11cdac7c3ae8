// The wake-up of a link's waits, whatever the kind of link. One flag is the truth and is taken
// in one step; the system's signal (a pipe's byte, an event) only ends a wait that blocks, and a
// signal with no wake-up behind it is emptied and the wait goes on. Wake-ups coalesce: only the
// one that raises the flag signals.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ostrel_impl {

static_assert(ATOMIC_INT_LOCK_FREE == 2, "a wake-up from a signal handler needs a lock-free flag");

struct link_wake {
    std::atomic<int> woken;  // 1: a wake-up not yet taken
    intptr_t signal_read;    // POSIX: the read end of the pipe; Windows: an event; -1: none
    intptr_t signal_write;   // POSIX: the write end of the pipe
};

// A wait of no limit.
constexpr int32_t WAKE_FOREVER = -1;

// What wake_wait watches the other object for.
constexpr int32_t WAKE_WATCH_READ = 1;
constexpr int32_t WAKE_WATCH_WRITE = 2;

// How wake_wait ended.
enum wake_end : int32_t { WAKE_READY, WAKE_WOKEN, WAKE_TIMED_OUT, WAKE_FAILED };

// Nothing pending, no signal made yet. A wait ends on a signal that interrupts it only once
// the wake-up's signal is made: a handle's waits do, the default panel's wait through.
void wake_reset(link_wake *w);

// Ends the current or next wait; async-signal-safe.
void wake_post(link_wake *w);

// Takes a pending wake-up: true when there was one, its signal emptied.
bool wake_take(link_wake *w);

// Waits up to timeout_ms (WAKE_FOREVER: no limit) for the object (POSIX: a descriptor, watched
// as watch says; Windows: a handle; -1: none) or a wake-up. WAKE_READY leaves what the system
// reported of the object in *events (POSIX: poll's revents); WAKE_FAILED leaves the reason in
// errno (POSIX) or GetLastError (Windows).
int32_t wake_wait(link_wake *w, intptr_t object, int32_t watch, int32_t timeout_ms,
                  int32_t *events);

// The system's part, one file per platform.

// Makes the signal; 0, or -1 with the system's reason in why (size bytes).
int32_t wake_open(link_wake *w, char *why, size_t size);

// Lets go of the signal.
void wake_close(link_wake *w);

// Raises the signal; async-signal-safe.
void wake_signal(link_wake *w);

// Lowers the signal.
void wake_clear(link_wake *w);

// What one wait of the system saw, as bits.
constexpr int32_t WAKE_OS_SIGNALLED = 1;
constexpr int32_t WAKE_OS_READY = 2;
constexpr int32_t WAKE_OS_TIMED_OUT = 4;
constexpr int32_t WAKE_OS_INTERRUPTED = 8;
constexpr int32_t WAKE_OS_FAILED = 16;

// One wait of the system for the object and the signal, up to ms (WAKE_FOREVER: no limit).
int32_t wake_os_wait(link_wake *w, intptr_t object, int32_t watch, int32_t ms, int32_t *events);

} // namespace ostrel_impl
