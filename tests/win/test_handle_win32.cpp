// A handle's waiting poll, query and reopen on Windows end with OSTREL_WOKEN within one read
// slice of a wake-up from another thread or from a signal handler; one wake-up ends one wait.
// An event left set after its wake-up was taken neither spins a wait nor ends it. COM1 is a pty
// whose far end reads and never answers. Prints one line per case, "ok ..." or
// "FAIL ..."; the exit status is the number of cases that failed.
#include "panel/ostrel.h"
#include "panel/panel_private.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <windows.h>

namespace {

// One read slice and room for a loaded machine.
constexpr ULONGLONG WAKE_BOUND_MS = 1500;
constexpr DWORD WAIT_BEFORE_WAKE_MS = 700;

int failures = 0;
std::atomic<ostrel_panel *> signal_panel{nullptr};

void on_signal(int) {
    ostrel_wake(signal_panel.load());
    // A handler runs once per install.
    std::signal(SIGINT, on_signal);
}

enum class wait_kind { poll, query, reopen };

int wait_on(ostrel_panel *p, wait_kind kind) {
    char a[OSTREL_LINE_MAX + 1], b[64], c[64];
    switch (kind) {
    case wait_kind::poll:
        return ostrel_poll(p, b, sizeof b, c, sizeof c, a, sizeof a, UINT32_MAX);
    case wait_kind::query:
        return ostrel_query(p, "a1", "value", a, sizeof a);
    case wait_kind::reopen:
        return ostrel_reopen(p, UINT32_MAX);
    }
    return OSTREL_OK;
}

int short_wait(ostrel_panel *p, wait_kind kind) {
    if (kind == wait_kind::reopen) return ostrel_reopen(p, 200);
    char a[OSTREL_LINE_MAX + 1], b[64], c[64];
    return ostrel_poll(p, b, sizeof b, c, sizeof c, a, sizeof a, 200);
}

void check(bool ok, const char *name, const char *what, int result, ULONGLONG ms) {
    if (!ok) ++failures;
    std::printf("%s %s: %s (%s, %llu ms)\n", ok ? "ok" : "FAIL", name, what,
                ostrel_strerror(result), ms);
    std::fflush(stdout);
}

// A handle on device with the query time-out given, open unless kind is a reopen; null, with
// the failure checked, when it could not be made or opened.
ostrel_panel *made(const char *name, const char *device, wait_kind kind, uint32_t query_ms) {
    ostrel_options options;
    ostrel_options_init(&options);
    options.device = device;
    options.query_timeout_ms = query_ms;
    ostrel_panel *p = nullptr;
    if (ostrel_new(&p, &options) != OSTREL_OK) {
        check(false, name, "no handle", OSTREL_NO_MEMORY, 0);
        return nullptr;
    }
    if (kind != wait_kind::reopen && ostrel_open(p) != OSTREL_OK) {
        check(false, name, ostrel_os_error(p), OSTREL_OPEN_FAILED, 0);
        ostrel_free(p);
        return nullptr;
    }
    return p;
}

// Makes a handle on device, waits on it in a thread, wakes it and checks the time.
void run(const char *name, const char *device, wait_kind kind, bool by_signal) {
    ostrel_panel *p = made(name, device, kind, 60000);
    if (p == nullptr) return;
    signal_panel = p;
    std::atomic<bool> returned{false};
    int result = OSTREL_OK;
    ULONGLONG ended = 0;
    const ULONGLONG begun = GetTickCount64();
    std::thread waiter([&] {
        result = wait_on(p, kind);
        ended = GetTickCount64();
        returned = true;
    });
    Sleep(WAIT_BEFORE_WAKE_MS);
    const bool early = returned.load();
    const ULONGLONG woken = GetTickCount64();
    if (by_signal) {
        // The handler runs on a third thread, as a console's Ctrl-C handler would.
        std::thread([] { std::raise(SIGINT); }).join();
    } else {
        ostrel_wake(p);
    }
    for (int i = 0; i < 200 && !returned; ++i)
        Sleep(50);
    if (!returned) ostrel_wake(p);
    waiter.join();
    check(!early, name, "waited until the wake-up", result, woken - begun);
    check(result == OSTREL_WOKEN && ended - woken < WAKE_BOUND_MS, name, "woken within a slice",
          result, ended - woken);
    const int next = short_wait(p, kind);
    check(next == OSTREL_TIMEOUT, name, "the next wait runs its time", next, 0);
    signal_panel = nullptr;
    ostrel_free(p);
}

// User and kernel time of this process.
ULONGLONG cpu_ms() {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    const auto ticks = [](FILETIME t) {
        return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10000;
}

// A wake-up whose flag a wait took before its event was set: the event stays set with nothing
// behind it. The wait of kind after it must run its time (1000 ms) without using the processor;
// with forever, a reopen without limit waits idle until a wake-up 2 s later.
void run_stray(const char *name, const char *device, wait_kind kind, bool forever = false) {
    ostrel_panel *p = made(name, device, kind, 1000);
    if (p == nullptr) return;
    p->link.wake.woken.store(1);
    const int first = kind == wait_kind::reopen ? ostrel_reopen(p, 1000) : short_wait(p, kind);
    check(first == OSTREL_WOKEN, name, "the flag ends the first wait", first, 0);
    SetEvent(reinterpret_cast<HANDLE>(p->link.wake.signal_read));
    // A waiter that spins for ever is ended by a wake-up, so the case fails rather than hangs.
    std::atomic<bool> returned{false};
    std::thread watchdog([&] {
        for (int i = 0; i < (forever ? 40 : 100) && !returned; ++i)
            Sleep(50);
        ostrel_wake(p);
    });
    const ULONGLONG cpu_before = cpu_ms();
    const ULONGLONG begun = GetTickCount64();
    const int result = kind == wait_kind::reopen ? ostrel_reopen(p, forever ? UINT32_MAX : 1000)
                                                 : wait_on(p, kind);
    const ULONGLONG took = GetTickCount64() - begun;
    const ULONGLONG cpu = cpu_ms() - cpu_before;
    returned = true;
    watchdog.join();
    if (forever)
        check(result == OSTREL_WOKEN && took >= 1900, name, "waited for the wake-up", result, took);
    else
        check(result == OSTREL_TIMEOUT && took >= 900 && took < 5000, name, "ran its time", result,
              took);
    check(cpu < 300, name, "stayed idle (CPU ms)", result, cpu);
    ostrel_free(p);
}

// With the far end reading nothing, sets of long lines fill the queue until one waits: a
// wake-up ends it within a write slice, and the next wait runs its time.
void run_write() {
    ostrel_options options;
    ostrel_options_init(&options);
    options.device = "COM1";
    options.write_timeout_ms = 60000;
    ostrel_panel *p = nullptr;
    if (ostrel_new(&p, &options) != OSTREL_OK || ostrel_open(p) != OSTREL_OK) {
        check(false, "write", "no open handle", OSTREL_OPEN_FAILED, 0);
        ostrel_free(p);
        return;
    }
    std::atomic<bool> returned{false};
    int result = OSTREL_OK;
    int lines = 0;
    ULONGLONG ended = 0;
    std::thread writer([&] {
        char value[OSTREL_LINE_MAX - 16];
        std::memset(value, 'x', sizeof value - 1);
        value[sizeof value - 1] = '\0';
        for (; lines < 4000 && result == OSTREL_OK; ++lines)
            result = ostrel_set(p, "t0", "txt", value);
        ended = GetTickCount64();
        returned = true;
    });
    Sleep(3000);
    const bool early = returned.load();
    const ULONGLONG woken = GetTickCount64();
    ostrel_wake(p);
    for (int i = 0; i < 200 && !returned; ++i)
        Sleep(50);
    if (!returned) ostrel_wake(p);
    writer.join();
    check(!early, "write", "the queue filled and a set waited", result, 0);
    check(result == OSTREL_WOKEN && ended - woken < WAKE_BOUND_MS, "write",
          "woken within a slice", result, ended - woken);
    char a[OSTREL_LINE_MAX + 1], b[64], c[64];
    const int next = ostrel_poll(p, b, sizeof b, c, sizeof c, a, sizeof a, 200);
    check(next == OSTREL_TIMEOUT, "write", "the next wait runs its time", next, 0);
    ostrel_free(p);
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "write") == 0) {
        run_write();
        return failures;
    }
    std::signal(SIGINT, on_signal);
    run("poll", "COM1", wait_kind::poll, false);
    run("poll_signal", "COM1", wait_kind::poll, true);
    run("query", "COM1", wait_kind::query, false);
    run("query_signal", "COM1", wait_kind::query, true);
    // No such port: the reopen waits between tries.
    run("reopen", "COM7", wait_kind::reopen, false);
    run("reopen_signal", "COM7", wait_kind::reopen, true);
    run_stray("stray_query", "COM1", wait_kind::query);
    run_stray("stray_reopen", "COM7", wait_kind::reopen);
    run_stray("stray_reopen_forever", "COM7", wait_kind::reopen, true);
    return failures;
}
