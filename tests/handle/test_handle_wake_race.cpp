// A wake-up whose flag a wait took before its signal landed leaves a signal with no wake-up
// behind it: every later wait runs its time without using the processor, and a real wake-up
// still ends one at once. Then the same under stress: one thread waking while another polls
// with short time-outs.
#include "panel/ostrel.h"
#include "panel/panel_private.h"
#include "tests/handle/handle_util.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

using namespace handle_test;

namespace {

// A wait of 1000 ms may use this much processor time: a spin uses all of it.
constexpr long long CPU_BOUND_MS = 150;
constexpr uint32_t WAIT_MS = 1000;
// A waiter that spins is ended by a wake-up after this long, so the test fails, not hangs.
constexpr int WATCHDOG_MS = 5000;

long long thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

enum class wait_kind { poll, query, reopen, poll_woken };

struct race_case {
    const char *name;
    wait_kind wait;
};

const race_case RACE_CASES[] = {
    {"PollRunsItsTime", wait_kind::poll},
    {"QueryRunsItsTime", wait_kind::query},
    {"ReopenPausesItsTime", wait_kind::reopen},
    {"PollForEverEndsAtTheNextWakeUp", wait_kind::poll_woken},
};

// Names a case in a failure report.
void PrintTo(const race_case &c, std::ostream *out) {
    *out << c.name;
}

class HandleWakeRace : public ::testing::TestWithParam<race_case> {};

TEST_P(HandleWakeRace, SignalWithoutWakeUpNeitherSpinsNorEndsTheWait) {
    const race_case &c = GetParam();
    pty_peer peer;
    const std::string device = c.wait == wait_kind::reopen ? "/nonexistent/tty-race" : peer.path;
    handle_ptr handle = make_handle(device, [](ostrel_options &o) { o.query_timeout_ms = WAIT_MS; });
    ASSERT_TRUE(handle);
    ostrel_panel *p = handle.get();
    if (c.wait != wait_kind::reopen) {
        ASSERT_EQ(ostrel_open(p), OSTREL_OK);
    }
    // The first wait takes the flag and ends woken, as it should.
    p->link.wake.woken.store(1);
    event e;
    if (c.wait == wait_kind::reopen) {
        ASSERT_EQ(ostrel_reopen(p, WAIT_MS), OSTREL_WOKEN);
    } else {
        ASSERT_EQ(poll_event(p, &e, WAIT_MS), OSTREL_WOKEN);
    }
    const uint8_t byte = 1;
    ASSERT_EQ(write(static_cast<int>(p->link.wake.signal_write), &byte, 1), 1);

    std::atomic<bool> returned{false};
    std::thread watchdog([&] {
        const int waits = c.wait == wait_kind::poll_woken ? 300 : WATCHDOG_MS;
        for (int i = 0; i < waits / 10 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ostrel_wake(p);
    });
    const long long cpu_before = thread_cpu_ms();
    const clock_type::time_point begun = clock_type::now();
    int result = OSTREL_OK;
    switch (c.wait) {
    case wait_kind::poll:
        result = poll_event(p, &e, WAIT_MS);
        break;
    case wait_kind::query: {
        char value[64];
        result = ostrel_query(p, "a1", "value", value, sizeof value);
        break;
    }
    case wait_kind::reopen:
        result = ostrel_reopen(p, WAIT_MS);
        break;
    case wait_kind::poll_woken:
        result = poll_event(p, &e, UINT32_MAX);
        break;
    }
    const long long took = ms_since(begun);
    const long long cpu = thread_cpu_ms() - cpu_before;
    returned = true;
    watchdog.join();

    if (c.wait == wait_kind::poll_woken) {
        EXPECT_EQ(result, OSTREL_WOKEN) << ostrel_strerror(result);
        EXPECT_GE(took, 290) << "the wait ended before the wake-up";
    } else {
        EXPECT_EQ(result, OSTREL_TIMEOUT) << ostrel_strerror(result);
        EXPECT_GE(took, WAIT_MS - 10) << "the wait ended early";
        EXPECT_LT(took, WATCHDOG_MS) << "the wait ran past its time";
    }
    EXPECT_LT(cpu, CPU_BOUND_MS) << "ms of processor time in a wait of " << took << " ms";
}

INSTANTIATE_TEST_SUITE_P(Stray, HandleWakeRace, ::testing::ValuesIn(RACE_CASES),
                         [](const ::testing::TestParamInfo<race_case> &info) {
                             return std::string(info.param.name);
                         });

// One thread wakes at random moments while another polls with short time-outs: a poll that
// times out has run its time, no more polls end woken than wake-ups were made, the poller
// stays nearly idle, and once the waker stops a wait runs its time.
TEST(HandleWakeStress, ShortPollsAgainstAWakingThread) {
    pty_peer peer;
    handle_ptr handle = make_handle(peer.path);
    ASSERT_TRUE(handle);
    ostrel_panel *p = handle.get();
    ASSERT_EQ(ostrel_open(p), OSTREL_OK);

    constexpr int RUN_MS = 2000;
    std::atomic<bool> stop{false};
    std::atomic<long long> wakes{0};
    std::thread waker([&] {
        std::minstd_rand random(20);
        std::uniform_int_distribution<int> gap_us(0, 1500);
        while (!stop) {
            ostrel_wake(p);
            ++wakes;
            std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
        }
    });
    std::minstd_rand random(26);
    std::uniform_int_distribution<uint32_t> timeout_ms(1, 8);
    long long polls = 0, woken = 0, early = 0;
    const long long cpu_before = thread_cpu_ms();
    const clock_type::time_point begun = clock_type::now();
    while (ms_since(begun) < RUN_MS) {
        const uint32_t timeout = timeout_ms(random);
        const clock_type::time_point at = clock_type::now();
        event e;
        const int r = poll_event(p, &e, timeout);
        ++polls;
        if (r == OSTREL_WOKEN) {
            ++woken;
        } else if (r == OSTREL_TIMEOUT) {
            if (clock_type::now() - at < std::chrono::milliseconds(timeout)) ++early;
        } else {
            ADD_FAILURE() << "poll: " << ostrel_strerror(r);
            break;
        }
    }
    stop = true;
    waker.join();
    const long long wall = ms_since(begun);
    const long long cpu = thread_cpu_ms() - cpu_before;
    std::printf("stress: %lld polls, %lld woken of %lld wake-ups, poller CPU %lld ms in %lld ms\n",
                polls, woken, wakes.load(), cpu, wall);
    EXPECT_EQ(early, 0) << "polls that timed out before their time";
    EXPECT_GT(woken, 0);
    EXPECT_LE(woken, wakes.load());
    EXPECT_LT(cpu, wall / 2) << "the poller used the processor";

    // The last wake-up may still be pending: it ends one wait; after it a wait runs its time.
    event e;
    int r = poll_event(p, &e, 0);
    if (r == OSTREL_TIMEOUT) r = poll_event(p, &e, 1);
    EXPECT_TRUE(r == OSTREL_TIMEOUT || r == OSTREL_WOKEN) << ostrel_strerror(r);
    const long long cpu_idle = thread_cpu_ms();
    const clock_type::time_point idle = clock_type::now();
    EXPECT_EQ(poll_event(p, &e, 300), OSTREL_TIMEOUT);
    EXPECT_GE(ms_since(idle), 290);
    EXPECT_LT(thread_cpu_ms() - cpu_idle, 100);
}

} // namespace
