// A wake-up's signal on Windows: a manual-reset event that a wait watches beside the link's own
// handle.
#include "link/wake.h"

#include <cstdio>
#include <windows.h>

namespace ostrel_impl {

int32_t wake_open(link_wake *w, char *why, size_t size) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        std::snprintf(why, size, "cannot make an event (error %lu)",
                      static_cast<unsigned long>(GetLastError()));
        return -1;
    }
    w->signal_read = reinterpret_cast<intptr_t>(event);
    return 0;
}

void wake_close(link_wake *w) {
    if (w->signal_read != -1) CloseHandle(reinterpret_cast<HANDLE>(w->signal_read));
    w->signal_read = -1;
}

void wake_signal(link_wake *w) {
    if (w->signal_read != -1) SetEvent(reinterpret_cast<HANDLE>(w->signal_read));
}

void wake_clear(link_wake *w) {
    if (w->signal_read != -1) ResetEvent(reinterpret_cast<HANDLE>(w->signal_read));
}

int32_t wake_os_wait(link_wake *w, intptr_t object, int32_t, int32_t ms, int32_t *events) {
    // The signal first: when both are set, the lower index is reported and a wake-up wins.
    HANDLE watched[2];
    DWORD count = 0;
    if (w->signal_read != -1) watched[count++] = reinterpret_cast<HANDLE>(w->signal_read);
    const DWORD object_at = count;
    if (object != -1) watched[count++] = reinterpret_cast<HANDLE>(object);
    const DWORD wait = ms < 0 ? INFINITE : static_cast<DWORD>(ms);
    if (count == 0) {
        Sleep(wait);
        return WAKE_OS_TIMED_OUT;
    }
    const DWORD got = WaitForMultipleObjects(count, watched, FALSE, wait);
    if (got == WAIT_TIMEOUT) return WAKE_OS_TIMED_OUT;
    if (w->signal_read != -1 && got == WAIT_OBJECT_0) return WAKE_OS_SIGNALLED;
    if (object != -1 && got == WAIT_OBJECT_0 + object_at) {
        *events = 0;
        return WAKE_OS_READY;
    }
    return WAKE_OS_FAILED;
}

} // namespace ostrel_impl
