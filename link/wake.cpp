// The rules of a wake-up, over the system's signal: written once for every platform and link.
#include "link/wake.h"

#include <chrono>

namespace ostrel_impl {
namespace {

using wake_clock = std::chrono::steady_clock;

// The signal is lowered before the flag is taken: a wake-up that raises the flag meanwhile
// signals after it was lowered, so no flag is ever left without its signal. A signal that lands
// after its flag was taken is one with nothing behind it: the next wait empties it and waits on.
bool take_signalled(link_wake *w) {
    wake_clear(w);
    return w->woken.exchange(0) != 0;
}

int32_t wake_ms_left(wake_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - wake_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left.count());
}

} // namespace

void wake_reset(link_wake *w) {
    w->woken.store(0);
    w->signal_read = w->signal_write = -1;
}

void wake_post(link_wake *w) {
    // Only the wake-up that raises the flag signals; the others are the same wake-up.
    if (w->woken.exchange(1) == 0) wake_signal(w);
}

bool wake_take(link_wake *w) {
    if (w->woken.load(std::memory_order_relaxed) == 0) return false;
    return take_signalled(w);
}

int32_t wake_wait(link_wake *w, intptr_t object, int32_t watch, int32_t timeout_ms,
                  int32_t *events) {
    if (wake_take(w)) return WAKE_WOKEN;
    const wake_clock::time_point deadline =
        timeout_ms < 0 ? wake_clock::time_point()
                       : wake_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int32_t ms = timeout_ms < 0 ? WAKE_FOREVER : wake_ms_left(deadline);
        const int32_t seen = wake_os_wait(w, object, watch, ms, events);
        if (seen & WAKE_OS_FAILED) return WAKE_FAILED;
        if (seen & WAKE_OS_INTERRUPTED) {
            // A signal ends the wait of a handle; the default panel waits on. A wake-up its
            // handler made ends this wait, not the next one too.
            if (w->signal_read == -1) continue;
            wake_take(w);
            return WAKE_WOKEN;
        }
        if ((seen & WAKE_OS_SIGNALLED) && take_signalled(w)) return WAKE_WOKEN;
        if (seen & WAKE_OS_READY) return WAKE_READY;
        if (seen & WAKE_OS_TIMED_OUT) return WAKE_TIMED_OUT;
        // A signal with nothing behind it was emptied: the wait goes on for the time left.
    }
}

} // namespace ostrel_impl
