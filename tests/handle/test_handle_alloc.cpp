// After ostrel_new, a handle allocates nothing: opening, setting, querying, polling, waking,
// tracing and closing over a pty, every call counted. The one exception is a set longer than
// the fixed line, which takes one block for its line.
#include "panel/ostrel.h"
#include "tests/handle/handle_util.h"
#include "tests/pty_peer.h"
#include "tests/test_alloc_count.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

using namespace handle_test;

namespace {

// Runs one call with counting on and fails naming the step if it allocated.
template <class F> int counted(const char *step, F &&call) {
    // The call's own result leaves through this captured variable, because allocations_in hands
    // back only the number of allocations.
    int result = 0;
    const size_t n = allocations_in([&] { result = call(); });
    EXPECT_EQ(n, 0u) << step << " allocated";
    return result;
}

// A query answered by the peer with reply, counted.
int answered_query(pty_peer &peer, ostrel_panel *p, const std::string &reply, char *value,
                   size_t size, const char *step) {
    // ostrel_query blocks until its reply comes, so the peer must answer from another thread. The
    // thread is made before counting starts, which keeps the allocation of its own state out of
    // the step's count.
    std::thread panel([&] {
        // The request is exactly 10 bytes with its CR. Anything else gets no reply, and the query
        // then runs into its time-out.
        if (peer.receive(10) == "a1.value?\r") peer.send(reply);
    });
    const int r = counted(step, [&] { return ostrel_query(p, "a1", "value", value, size); });
    // The lambda holds peer and reply by reference, so the thread has to end before this function
    // returns.
    panel.join();
    return r;
}

// Takes one handle through its whole life, in an order where each step relies on the state the
// last one left. It returns void because the ASSERT macros leave by a plain return.
void session(bool traced) {
    SCOPED_TRACE(traced ? "with a trace" : "silent");
    pty_peer peer;
    trace_log log;
    // The short query time-out keeps the step that gets no answer brief. The handle is declared
    // after log and peer, so it is freed first, while the log its trace writes to still exists.
    handle_ptr handle = make_handle(peer.path, [](ostrel_options &o) { o.query_timeout_ms = 300; });
    ASSERT_TRUE(handle);
    ostrel_panel *p = handle.get();
    counted("set_trace", [&] {
        if (traced) ostrel_set_trace(p, trace_log::take, &log);
        return 0;
    });
    ASSERT_EQ(counted("open", [&] { return ostrel_open(p); }), OSTREL_OK);

    EXPECT_EQ(counted("set", [&] { return ostrel_set(p, "e1", "text", "\"hi\""); }), OSTREL_OK);
    // 13 bytes: 8 for e1.text=, 4 for the quoted hi and 1 for the CR.
    EXPECT_EQ(peer.receive(13), "e1.text=\"hi\"\r");
    EXPECT_EQ(counted("set with a CR", [&] { return ostrel_set(p, "e1", "text", "\"a\rb\""); }),
              OSTREL_BAD_ARGUMENT);
    const std::string long_value(2 * OSTREL_LINE_MAX, 'x');
    int long_set = 0;
    // This step calls allocations_in directly, since counted would fail on the one block allowed
    // here.
    EXPECT_EQ(allocations_in([&] { long_set = ostrel_set(p, "e1", "text", long_value.c_str()); }),
              1u) << "a long set takes one block";
    EXPECT_EQ(long_set, OSTREL_OK);
    // The 9 extra bytes are the 8 of e1.text= and the closing CR.
    EXPECT_EQ(peer.receive(long_value.size() + 9), "e1.text=" + long_value + "\r");

    char value[OSTREL_LINE_MAX + 1];
    EXPECT_EQ(answered_query(peer, p, "Q+a1.value=1.gif\r", value, sizeof value, "query"),
              OSTREL_OK);
    EXPECT_STREQ(value, "1.gif");
    EXPECT_EQ(answered_query(peer, p, "Q-a1.value=no\r", value, sizeof value, "negative query"),
              OSTREL_NEGATIVE);
    // A buffer of 3 bytes cannot hold 1.gif, which needs 6 with its NUL.
    EXPECT_EQ(answered_query(peer, p, "Q+a1.value=1.gif\r", value, 3, "query too small"),
              OSTREL_TOO_SMALL);
    EXPECT_EQ(counted("timed-out query", [&] { return ostrel_query(p, "a1", "value", value, 64); }),
              OSTREL_TIMEOUT);
    // Nobody answered this query, so its line is still there to read, which shows that it did go
    // out.
    EXPECT_EQ(peer.receive(10), "a1.value?\r");

    // Events: one handed over as it arrives, the others from the queue, one at first too big.
    char object[64], name[64];
    const auto poll = [&](size_t value_size, uint32_t timeout) {
        return ostrel_poll(p, object, sizeof object, name, sizeof name, value, value_size, timeout);
    };
    peer.send("E+b1.clicked=1\r");
    EXPECT_EQ(counted("poll", [&] { return poll(sizeof value, 2000); }), OSTREL_OK);
    peer.send("E+b2.clicked=hello\rQ+a1.value=9\rE+b3.clicked=1\rC+\r");
    // With room for 3 bytes, hello does not fit. The event stays first in line and the next poll,
    // given the full buffer, returns it.
    EXPECT_EQ(counted("poll too small", [&] { return poll(3, 2000); }), OSTREL_TOO_SMALL);
    EXPECT_EQ(counted("poll queued", [&] { return poll(sizeof value, 2000); }), OSTREL_OK);
    EXPECT_STREQ(value, "hello");
    // No query is waiting for the a1 reply that lies between the two events, so the poll passes
    // over it and hands out b3.
    EXPECT_EQ(counted("poll past an orphan reply", [&] { return poll(sizeof value, 2000); }),
              OSTREL_OK);
    EXPECT_STREQ(object, "b3");
    EXPECT_EQ(counted("timed-out poll", [&] { return poll(sizeof value, 50); }), OSTREL_TIMEOUT);
    EXPECT_EQ(counted("pending", [&] { return ostrel_pending(p); }), 0);
    // The wake-up comes before the wait and is remembered, so even a poll with the longest
    // time-out returns.
    EXPECT_EQ(counted("woken poll", [&] {
                  ostrel_wake(p);
                  return poll(sizeof value, UINT32_MAX);
              }),
              OSTREL_WOKEN);
    // The sum means nothing: it only makes one int of three calls, and just their allocations are
    // checked.
    counted("fd, is_open, os_error", [&] {
        return ostrel_fd(p) + ostrel_is_open(p) + static_cast<int>(ostrel_os_error(p)[0]);
    });
    counted("close", [&] {
        ostrel_close(p);
        return 0;
    });
    EXPECT_EQ(counted("reopen", [&] { return ostrel_reopen(p, 0); }), OSTREL_OK);
    peer.hang_up();
    EXPECT_EQ(counted("poll on a lost port", [&] { return poll(sizeof value, 2000); }), OSTREL_LOST);
    if (traced) {
        // Shows that the callback really ran during the counted steps. Otherwise the traced
        // session would prove no more than the silent one.
        EXPECT_GT(log.count, 10u);
        EXPECT_FALSE(log.bad_length);
    }
}

TEST(HandleAlloc, EventSetAndQueryPathsAllocateNothing) {
    // The count sees an allocation at all.
    void *(*volatile allocate)(size_t) = std::malloc;
    // Calling malloc through a volatile pointer stops the compiler from dropping the paired malloc
    // and free. Were the counter stuck at 0, every check in session would pass without testing
    // anything.
    EXPECT_EQ(allocations_in([&] { std::free(allocate(16)); }), 1u);
    session(false);
    session(true);
}

} // namespace
