// A handle's waiting poll, query and reopen end with OSTREL_WOKEN within 100 ms of a wake-up
// from another thread or from a signal (installed without SA_RESTART), and one wake-up ends
// one wait; so does a set or query that waits for a stalled device to take its line, whose cut
// rest is finished ahead of the next line.
#include "panel/ostrel.h"
#include "tests/handle/handle_util.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <ostream>
#include <string>
#include <thread>

using namespace handle_test;

namespace {

// The wake-up must come within this long; the wait must have begun well before it.
constexpr long long WAKE_BOUND_MS = 100;
constexpr int WAIT_BEFORE_WAKE_MS = 300;

std::atomic<ostrel_panel *> signal_panel{nullptr};

void on_signal_nothing(int) {}

void on_signal_wake(int) {
    ostrel_wake(signal_panel.load());
}

// SIGUSR1 with handler, without SA_RESTART, for the test's time.
class signal_handler {
public:
    explicit signal_handler(void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &saved_);
    }
    ~signal_handler() { sigaction(SIGUSR1, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

enum class waker {
    thread,              // ostrel_wake from another thread
    signal_interrupts,   // a signal to the waiting thread, whose handler does nothing
    signal_handler_wakes, // a signal taken by another thread, whose handler calls ostrel_wake
    signal_both,         // a signal to the waiting thread, whose handler calls ostrel_wake
};

enum class wait_kind { poll, query, reopen };

struct wake_case {
    const char *name;
    wait_kind wait;
    waker how;
};

const wake_case WAKE_CASES[] = {
    {"PollFromThread", wait_kind::poll, waker::thread},
    {"PollInterruptedBySignal", wait_kind::poll, waker::signal_interrupts},
    {"PollWokenInSignalHandler", wait_kind::poll, waker::signal_handler_wakes},
    {"PollInterruptedAndWokenBySignal", wait_kind::poll, waker::signal_both},
    {"QueryFromThread", wait_kind::query, waker::thread},
    {"QueryInterruptedBySignal", wait_kind::query, waker::signal_interrupts},
    {"QueryWokenInSignalHandler", wait_kind::query, waker::signal_handler_wakes},
    {"QueryInterruptedAndWokenBySignal", wait_kind::query, waker::signal_both},
    {"ReopenFromThread", wait_kind::reopen, waker::thread},
    {"ReopenInterruptedBySignal", wait_kind::reopen, waker::signal_interrupts},
    {"ReopenWokenInSignalHandler", wait_kind::reopen, waker::signal_handler_wakes},
    {"ReopenInterruptedAndWokenBySignal", wait_kind::reopen, waker::signal_both},
};

// The wait of kind on p: no limit, or one far beyond the test.
int wait_on(ostrel_panel *p, wait_kind kind) {
    switch (kind) {
    case wait_kind::poll: {
        event e;
        return poll_event(p, &e, UINT32_MAX);
    }
    case wait_kind::query: {
        char value[64];
        return ostrel_query(p, "a1", "value", value, sizeof value);
    }
    case wait_kind::reopen:
        return ostrel_reopen(p, UINT32_MAX);
    }
    return OSTREL_OK;
}

// The same wait once more, short: it must run its time, no wake-up left over.
int short_wait(ostrel_panel *p, wait_kind kind) {
    if (kind == wait_kind::reopen) return ostrel_reopen(p, 150);
    event e;
    return poll_event(p, &e, 150);
}

// Names a case in a failure report.
void PrintTo(const wake_case &c, std::ostream *out) {
    *out << c.name;
}

class HandleWake : public ::testing::TestWithParam<wake_case> {};

TEST_P(HandleWake, EndsTheWaitAtOnce) {
    const wake_case &c = GetParam();
    pty_peer peer;
    // A reopen waits for a device that is missing; a query for a reply that never comes.
    const std::string device = c.wait == wait_kind::reopen ? "/nonexistent/tty-wake" : peer.path;
    handle_ptr handle = make_handle(device, [](ostrel_options &o) { o.query_timeout_ms = 60000; });
    ASSERT_TRUE(handle);
    ostrel_panel *p = handle.get();
    if (c.wait != wait_kind::reopen) {
        ASSERT_EQ(ostrel_open(p), OSTREL_OK);
    }
    signal_panel = p;
    signal_handler installed(c.how == waker::signal_interrupts ? on_signal_nothing : on_signal_wake);

    std::atomic<bool> returned{false};
    int result = OSTREL_OK;
    clock_type::time_point ended;
    const clock_type::time_point begun = clock_type::now();
    std::thread waiter([&] {
        if (c.how == waker::signal_handler_wakes) {
            // The signal must land on another thread, as a process-wide one may.
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGUSR1);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        }
        result = wait_on(p, c.wait);
        ended = clock_type::now();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_BEFORE_WAKE_MS));
    const bool early = returned.load();
    const clock_type::time_point woken = clock_type::now();
    switch (c.how) {
    case waker::thread:
        ostrel_wake(p);
        break;
    case waker::signal_interrupts:
    case waker::signal_both:
        pthread_kill(waiter.native_handle(), SIGUSR1);
        break;
    case waker::signal_handler_wakes:
        raise(SIGUSR1);
        break;
    }
    // A waiter that never wakes is ended by the test, so it fails rather than hangs.
    for (int i = 0; i < 100 && !returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!returned) ostrel_wake(p);
    waiter.join();

    EXPECT_FALSE(early) << "the wait ended before the wake-up: " << ostrel_strerror(result);
    EXPECT_EQ(result, OSTREL_WOKEN) << ostrel_strerror(result);
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended - woken).count();
    EXPECT_LT(took, WAKE_BOUND_MS) << "ms from the wake-up to the return";
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(ended - begun).count(),
              WAIT_BEFORE_WAKE_MS - 10);

    // One wake-up ends one wait: the next one runs its time.
    EXPECT_EQ(short_wait(p, c.wait), OSTREL_TIMEOUT);
    signal_panel = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Waits, HandleWake, ::testing::ValuesIn(WAKE_CASES),
                         [](const ::testing::TestParamInfo<wake_case> &info) {
                             return std::string(info.param.name);
                         });

// All that reaches the panel until the wire is quiet for a moment; the carriage returns that
// stalled the host (pty_peer::fill_host_output) are dropped from its front.
std::string wire_after_filler(const pty_peer &peer) {
    std::string wire;
    for (std::string more; !(more = peer.receive(1 << 16, 300)).empty();)
        wire += more;
    return wire.substr(std::min(wire.find_first_not_of('\r'), wire.size()));
}

struct write_case {
    const char *name;
    bool query;    // a query, else a set
    waker how;     // thread or signal_both
};

const write_case WRITE_CASES[] = {
    {"SetFromThread", false, waker::thread},
    {"SetBySignal", false, waker::signal_both},
    {"QueryFromThread", true, waker::thread},
    {"QueryBySignal", true, waker::signal_both},
};

void PrintTo(const write_case &c, std::ostream *out) {
    *out << c.name;
}

class HandleWakeWrite : public ::testing::TestWithParam<write_case> {};

TEST_P(HandleWakeWrite, EndsAStalledWriteAtOnceAndKeepsTheRest) {
    const write_case &c = GetParam();
    pty_peer peer;
    handle_ptr handle = make_handle(peer.path, [](ostrel_options &o) {
        o.query_timeout_ms = 5000;
        o.write_timeout_ms = 5000;
    });
    ASSERT_TRUE(handle);
    ostrel_panel *p = handle.get();
    ASSERT_EQ(ostrel_open(p), OSTREL_OK);
    signal_panel = p;
    signal_handler installed(on_signal_wake);
    // A query waits behind a full queue; sets of long lines fill it themselves, so that the
    // one that waits is cut inside its line.
    if (c.query) peer.fill_host_output();

    std::atomic<bool> returned{false};
    int result = OSTREL_OK;
    std::string whole; // every line that went out whole, in order
    std::string last;  // the line of the call that ended
    clock_type::time_point ended;
    std::thread writer([&] {
        if (c.query) {
            char reply[64];
            last = "t0.txt?\r";
            result = ostrel_query(p, "t0", "txt", reply, sizeof reply);
        } else {
            for (int i = 0; i < 1000 && result == OSTREL_OK; ++i) {
                if (!last.empty()) whole += last;
                const std::string value = "\"" + std::to_string(i) + std::string(480, 'x') + "\"";
                last = "t0.txt=" + value + "\r";
                result = ostrel_set(p, "t0", "txt", value.c_str());
            }
        }
        ended = clock_type::now();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_BEFORE_WAKE_MS));
    const bool early = returned.load();
    const clock_type::time_point woken = clock_type::now();
    if (c.how == waker::thread)
        ostrel_wake(p);
    else
        pthread_kill(writer.native_handle(), SIGUSR1);
    for (int i = 0; i < 200 && !returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writer.join();

    EXPECT_FALSE(early) << "the write ended before the wake-up: " << ostrel_strerror(result);
    EXPECT_EQ(result, OSTREL_WOKEN) << ostrel_strerror(result);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - woken).count(),
              WAKE_BOUND_MS)
        << "ms from the wake-up to the return";
    // The wake-up was the write's: the next poll runs its time.
    event e;
    EXPECT_EQ(poll_event(p, &e, 150), OSTREL_TIMEOUT);

    // Once the panel reads again, what went out of the cut line is finished ahead of the next.
    const std::string before = wire_after_filler(peer);
    ASSERT_EQ(ostrel_set(p, "b1", "value", "2"), OSTREL_OK);
    const std::string next = "b1.value=2\r";
    const std::string wire = before + peer.receive(last.size() + next.size(), 1000);
    const size_t fragment = before.size() - std::min(before.size(), whole.size());
    std::printf("[measured] %zu of the cut line's %zu bytes went out before the wake-up\n",
                fragment, last.size());
    EXPECT_TRUE(wire == whole + next || wire == whole + last + next)
        << "on the wire, after " << whole.size() << " bytes of whole lines: "
        << wire.substr(std::min(whole.size(), wire.size()));
    signal_panel = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Writes, HandleWakeWrite, ::testing::ValuesIn(WRITE_CASES),
                         [](const ::testing::TestParamInfo<write_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
