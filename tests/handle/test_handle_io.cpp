// The handle interface's traffic over ptys: two panels in two threads, 255-byte values both
// ways, a readiness loop over the descriptor, and the C++ class.
#include "panel/ostrel.h"
#include "panel/ostrel.hpp"
#include "tests/handle/handle_util.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

using namespace handle_test;

namespace {

// Whether another open of path could take it (the lock a panel holds is free).
bool device_free(const std::string &path) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the terminal from
    // becoming the test's controlling one.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // A device that cannot be opened at all counts as not free.
    if (fd < 0) return false;
    // Takes the lock for a moment if it can. The close after it drops the lock again, so the probe
    // leaves nothing held.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// Four threads run here, a sender and a reader for each panel. The readers only record what they
// get; the comparison waits until all have been joined.
TEST(HandleThreads, TwoPanelsEachInItsThreadGetTheirOwnEventsOnceInOrder) {
    constexpr int PANELS = 2;
    constexpr int EVENTS = 1500;
    constexpr int BURST = 50;
    // The sets fall on events 0, 250 and so on up to 1250, six for each panel.
    constexpr int SET_EVERY = 250;
    pty_peer peers[PANELS];
    // Declared after peers, so the handles go first when the test ends, early or not.
    handle_ptr handles[PANELS];
    for (int i = 0; i < PANELS; ++i) {
        handles[i] = make_handle(peers[i].path);
        ASSERT_TRUE(handles[i]);
        ASSERT_EQ(ostrel_open(handles[i].get()), OSTREL_OK);
    }

    // Each slot is written by one reader thread alone and read after the joins, so these arrays
    // need no lock.
    std::vector<std::string> got[PANELS];
    std::string sets_expected[PANELS];
    int last_result[PANELS] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < PANELS; ++i) {
        // The panel: bursts of event lines, many in one write.
        threads.emplace_back([&, i] {
            // The inner loop moves k on. It checks the total as well, so a count that is no
            // multiple of BURST would end in a shorter burst.
            for (int k = 0; k < EVENTS;) {
                std::string burst;
                for (int j = 0; j < BURST && k < EVENTS; ++j, ++k)
                    burst += "E+p" + std::to_string(i) + "b" + std::to_string(k % 7) +
                             ".clicked=" + std::to_string(k) + "\r";
                peers[i].send(burst);
                // A short pause after every fourth burst (at 200, 400 and so on) breaks up the
                // stream.
                if (k % (4 * BURST) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // The program's thread for this panel: takes every event, sets now and then.
        threads.emplace_back([&, i] {
            ostrel_panel *p = handles[i].get();
            for (int k = 0; k < EVENTS; ++k) {
                event e;
                // A lost event ends the wait after 10 s with a code, so the test fails and does
                // not hang.
                last_result[i] = poll_event(p, &e, 10000);
                // Leaves at the first failure, so that last_result keeps the code the main thread
                // reports.
                if (last_result[i] != OSTREL_OK) return;
                got[i].push_back(e.object + "." + e.name + "=" + e.value);
                if (k % SET_EVERY == 0) {
                    const std::string value = "\"" + std::to_string(i) + ":" + std::to_string(k) + "\"";
                    last_result[i] = ostrel_set(p, "t0", "txt", value.c_str());
                    if (last_result[i] != OSTREL_OK) return;
                    // Noted only after the set succeeded, so this holds exactly what the peer must
                    // find on its port, in order.
                    sets_expected[i] += "t0.txt=" + value + "\r";
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();

    for (int i = 0; i < PANELS; ++i) {
        EXPECT_EQ(last_result[i], OSTREL_OK) << "panel " << i << ": " << ostrel_strerror(last_result[i]);
        // Stops the test when events are missing, as the loop below indexes up to EVENTS.
        ASSERT_EQ(got[i].size(), static_cast<size_t>(EVENTS)) << "panel " << i;
        for (int k = 0; k < EVENTS; ++k) {
            const std::string want = "p" + std::to_string(i) + "b" + std::to_string(k % 7) +
                                     ".clicked=" + std::to_string(k);
            // Numbers rise by one within a panel and the object carries the panel's index, so a
            // lost, doubled, swapped or misdirected event shows at its place.
            ASSERT_EQ(got[i][k], want) << "panel " << i << ", event " << k;
        }
        event e;
        EXPECT_EQ(poll_event(handles[i].get(), &e, 0), OSTREL_TIMEOUT) << "an event twice";
        // Each panel's lines went to its own port only.
        EXPECT_EQ(peers[i].receive(sets_expected[i].size()), sets_expected[i]);
        // The expected bytes have just been read, so one more would be a set sent twice or a line
        // meant for the other panel.
        EXPECT_EQ(peers[i].receive(1, 100), "");
    }
}

// 255 bytes of every printable character but the quote, cycling.
std::string long_value(size_t n) {
    std::string v;
    // Counts the characters kept and not the steps taken, since the quote is passed over: a loop
    // on i alone would come out short.
    for (size_t i = 0; v.size() < n; ++i) {
        // Runs through the 94 characters from '!' to '~'. Step 0 gives '!', step 1 the quote that
        // is left out, step 2 '#', and step 94 starts again at '!'.
        const char c = static_cast<char>(0x21 + i % (0x7f - 0x21));
        if (c != '"') v += c;
    }
    return v;
}

// Each test gets a new pty, a handle already open on it and the same 255-byte value.
class HandleLongValues : public ::testing::Test {
protected:
    void SetUp() override {
        p = make_handle(peer.path);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use p
        // without checking it.
        ASSERT_TRUE(p);
        ASSERT_EQ(ostrel_open(p.get()), OSTREL_OK);
    }
    // Stands before p, as members are destroyed in reverse order and the handle must go before its
    // pty.
    pty_peer peer;
    handle_ptr p;
    const std::string value = long_value(255);
};

TEST_F(HandleLongValues, SetSendsTheWholeValue) {
    // Two characters are dropped to make room for the two quotes: 253 and 2 make 255 again.
    const std::string text = "\"" + value.substr(2) + "\"";
    ASSERT_EQ(text.size(), 255u);
    EXPECT_EQ(ostrel_set(p.get(), "t0", "txt", text.c_str()), OSTREL_OK);
    const std::string line = "t0.txt=" + text + "\r";
    // Asks for one byte more than the line has, so that a stray byte after the CR would show.
    EXPECT_EQ(peer.receive(line.size() + 1, 1000), line);

    // The longest line there is goes out whole too.
    const std::string longest(OSTREL_LINE_MAX - 7, 'x');
    // "t0.txt=" takes 7 characters, so this line is exactly OSTREL_LINE_MAX long. The CR that ends
    // it is not counted in the limit.
    EXPECT_EQ(ostrel_set(p.get(), "t0", "txt", longest.c_str()), OSTREL_OK);
    EXPECT_EQ(peer.receive(OSTREL_LINE_MAX + 2, 1000), "t0.txt=" + longest + "\r");
}

// A set of any length goes out whole, and nothing after it.
TEST(HandleLongSets, GoOutWholeWhateverTheirLength) {
    pty_peer peer;
    handle_ptr p = make_handle(peer.path, [](ostrel_options &o) { o.write_timeout_ms = 20000; });
    ASSERT_TRUE(p);
    ASSERT_EQ(ostrel_open(p.get()), OSTREL_OK);
    for (const size_t length : {size_t{512}, size_t{1000}, size_t{70000}, size_t{1000000}}) {
        SCOPED_TRACE("a line of " + std::to_string(length) + " bytes");
        const std::string value = long_value(length - 8); // "t0.txt=" and the CR
        const std::string line = "t0.txt=" + value + "\r";
        std::string read;
        std::thread panel([&] { read = peer.receive(line.size(), 20000); });
        EXPECT_EQ(ostrel_set(p.get(), "t0", "txt", value.c_str()), OSTREL_OK);
        panel.join();
        EXPECT_EQ(read.size(), line.size());
        EXPECT_TRUE(read == line) << "the line came otherwise";
        EXPECT_EQ(peer.receive(1, 100), "");
    }
}

TEST_F(HandleLongValues, QueryReadsTheWholeValueBackOrNothing) {
    // The value needs 256 bytes with its NUL: the first row just fits, the second is one short and
    // the third has room to spare.
    const struct {
        size_t size;
        int expected;
    } rows[] = {{256, OSTREL_OK}, {255, OSTREL_TOO_SMALL}, {OSTREL_LINE_MAX + 1, OSTREL_OK}};
    for (const auto &row : rows) {
        std::thread panel([&] {
            if (peer.receive(8) == "t0.txt?\r") peer.send("Q+t0.txt=" + value + "\r");
        });
        // Filled with a character that is no NUL, so an empty value can only come from the call
        // having written one at the start.
        std::vector<char> buffer(row.size, '#');
        const int r = ostrel_query(p.get(), "t0", "txt", buffer.data(), buffer.size());
        panel.join();
        EXPECT_EQ(r, row.expected) << "buffer of " << row.size;
        EXPECT_EQ(std::string(buffer.data()), row.expected == OSTREL_OK ? value : "")
            << "buffer of " << row.size;
    }
}

TEST_F(HandleLongValues, PollHandsOverTheWholeValue) {
    // The longest line the handle takes in comes whole too; one longer is lost, and told.
    const std::string longest(OSTREL_LINE_MAX - 10, 'y');
    // "E+b2.text=" takes 10 characters, so the second line is exactly at the limit. The 'z' makes
    // the third one character too long.
    peer.send("E+b1.text=" + value + "\rE+b2.text=" + longest + "\rE+b3.text=" + longest +
              "z\rE+b4.text=1\r");
    event e;
    ASSERT_EQ(poll_event(p.get(), &e, 2000), OSTREL_OK);
    EXPECT_EQ(e.object, "b1");
    EXPECT_EQ(e.value, value);
    ASSERT_EQ(poll_event(p.get(), &e, 2000), OSTREL_OK);
    EXPECT_EQ(e.object, "b2");
    EXPECT_EQ(e.value, longest);
    // The loss is told in the lost line's place, after b2 and before b4, so the program knows
    // where the gap is.
    EXPECT_EQ(poll_event(p.get(), &e, 2000), OSTREL_EVENTS_LOST);
    EXPECT_EQ(ostrel_events_lost(p.get()), 1u);
    ASSERT_EQ(poll_event(p.get(), &e, 2000), OSTREL_OK);
    // The rest of the overlong line is skipped up to its CR, and the line after it is read as
    // usual.
    EXPECT_EQ(e.object + "=" + e.value, "b4=1");
}

// The query reads events off the port while it looks for its reply, and the descriptor no longer
// shows them. The loop must therefore ask ostrel_pending before it sleeps, which this test plays
// through.
TEST(HandlePollLoop, EventsTakenInDuringAQueryReachAReadinessLoop) {
    pty_peer peer;
    handle_ptr handle = make_handle(peer.path);
    ASSERT_TRUE(handle);
    ostrel_panel *p = handle.get();
    ASSERT_EQ(ostrel_open(p), OSTREL_OK);

    // Events around the reply, all in one write: the query reads them all off the port.
    std::thread panel([&] {
        if (peer.receive(10) == "a1.value?\r")
            peer.send("E+b1.clicked=1\rE+b2.clicked=1\rQ+a1.value=5\rE+b3.clicked=1\r");
    });
    char value[64];
    // The result is checked only after the join: an ASSERT that left the test with the thread
    // still joinable would end the whole program.
    const int asked = ostrel_query(p, "a1", "value", value, sizeof value);
    panel.join();
    ASSERT_EQ(asked, OSTREL_OK);
    EXPECT_STREQ(value, "5");
    EXPECT_EQ(ostrel_pending(p), 1) << "the events taken in are not announced";
    pollfd quiet{ostrel_fd(p), POLLIN, 0};
    EXPECT_EQ(poll(&quiet, 1, 0), 0) << "(the descriptor shows nothing: the point of pending)";

    // The program's standard input, a pipe; a line ends the loop, and a late one the test.
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The loop below may sleep without a limit, so this thread types a line after 5 s to free it.
    // The typed text then differs from "quit" and the test fails.
    std::thread guard([&] {
        std::unique_lock<std::mutex> lock(m);
        // The predicate is tested before the wait too, so a loop that finished early is noticed at
        // once and a spurious wake-up does no harm.
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; }))
            (void)!write(input[1], "stalled\n", 8);
    });

    std::vector<std::string> events;
    std::string typed;
    int rounds = 0;
    const auto begun = clock_type::now();
    // Negative until the fourth event has come, which also keeps "quit" from being written twice.
    long long all_events_ms = -1;
    while (typed.find('\n') == std::string::npos && rounds < 1000) {
        ++rounds;
        pollfd fds[2] = {{ostrel_fd(p), POLLIN, 0}, {input[0], POLLIN, 0}};
        // With events pending the wait is 0, as the descriptor would not wake the loop for them;
        // otherwise it sleeps until one of the two has something.
        const int ready = poll(fds, 2, ostrel_pending(p) ? 0 : -1);
        if (ready < 0) break;
        if (fds[1].revents & POLLIN) {
            char bytes[64];
            const ssize_t n = read(input[0], bytes, sizeof bytes);
            if (n > 0) typed.append(bytes, static_cast<size_t>(n));
        }
        // Either sign is enough: readiness stands for bytes still on the port, pending for events
        // already taken in.
        if ((fds[0].revents & POLLIN) || ostrel_pending(p)) {
            // The non-blocking step: everything taken in, until nothing is left.
            event e;
            while (poll_event(p, &e, 0) == OSTREL_OK)
                events.push_back(e.object);
            // Something is still pending, so the loop goes round again without sleeping and leaves
            // the count for later.
            if (ostrel_pending(p)) continue;
            if (events.size() == 3) {
                // Taken in by the loop itself: the descriptor's readiness brings the next one.
                peer.send("E+b4.clicked=1\r");
            } else if (events.size() == 4 && all_events_ms < 0) {
                // In a smooth run round one takes b1 to b3, round two b4, and round three reads
                // "quit".
                all_events_ms = ms_since(begun);
                (void)!write(input[1], "quit\n", 5);
            }
        }
    }
    {
        // Set under the lock, so the change cannot slip in between the guard's test of the flag
        // and its going to sleep.
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    // The guard may still write to the pipe, so it has to end before the pipe is closed.
    guard.join();
    close(input[0]);
    close(input[1]);

    EXPECT_EQ(events, (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
    EXPECT_EQ(typed, "quit\n") << "the loop stalled";
    EXPECT_GE(all_events_ms, 0);
    EXPECT_LT(all_events_ms, 2000);
    // Far above the few rounds needed, and far below what a loop reaches that is woken again and
    // again with nothing to take.
    EXPECT_LT(rounds, 50) << "the loop spun";
    EXPECT_EQ(ostrel_pending(p), 0);
}

// The C++ class owns its panel alone.
static_assert(!std::is_copy_constructible<ostrel::Panel>::value, "a panel is never copied");
static_assert(!std::is_copy_assignable<ostrel::Panel>::value, "a panel is never copied");
// A vector that grows can keep its contents intact on failure only if a move-only element moves
// without throwing.
static_assert(std::is_nothrow_move_constructible<ostrel::Panel>::value, "a panel moves");
static_assert(std::is_nothrow_move_assignable<ostrel::Panel>::value, "a panel moves");
static_assert(std::is_nothrow_destructible<ostrel::Panel>::value, "a panel ends quietly");

TEST(HandleClass, ClosesOnDestruction) {
    pty_peer peer;
    // Only the panel holds the device's end, so its close shows as a hang-up at the peer.
    close(peer.slave);
    // The number is free for reuse once closed, and a second close could hit whatever was opened
    // next; -1 names no descriptor.
    peer.slave = -1;
    {
        ostrel::Panel panel(peer.path.c_str());
        ASSERT_TRUE(panel.valid());
        ASSERT_TRUE(panel.open());
        EXPECT_TRUE(panel.set("t0", "txt", "\"bye\""));
        EXPECT_EQ(peer.receive(13), "t0.txt=\"bye\"\r");
        // The probe opens and closes the device itself, but the panel's own descriptor stays open,
        // so this causes no hang-up.
        EXPECT_FALSE(device_free(peer.path)) << "the open panel does not hold the device";
        pollfd pfd{peer.master, POLLIN, 0};
        // Nothing is ready: the line sent has been read, and there is no hang-up yet. This is the
        // state the check after the block is compared with.
        EXPECT_EQ(poll(&pfd, 1, 0), 0);
    }
    pollfd pfd{peer.master, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 2000), 1);
    // poll reports POLLHUP whether or not it was asked for, so POLLIN alone in the request is
    // enough.
    EXPECT_TRUE(pfd.revents & POLLHUP) << "the device was not closed";
    EXPECT_TRUE(device_free(peer.path));
}

TEST(HandleClass, TraceGoesToAnyCallableAndMovesWithThePanel) {
    pty_peer peer;
    std::vector<std::string> lines;
    ostrel::Panel a(peer.path.c_str());
    // A lambda that holds state of its own, as std::function or a bound member would.
    std::string prefix = "trace: ";
    // Holds lines by reference and its own copy of prefix, so the callable has state that must
    // survive the move of the panel below.
    ASSERT_TRUE(a.set_trace([&lines, prefix](ostrel_trace_kind kind, const char *line, std::size_t length) {
        if (kind == OSTREL_TRACE_SENT) lines.push_back(prefix + std::string(line, length));
    }));
    ASSERT_TRUE(a.open());
    // set_text adds the outer quotes and escapes the inner ones, whereas set sends the value as
    // given. The line comes to 20 bytes with its CR.
    EXPECT_TRUE(a.set_text("t0", "txt", "say \"hi\""));
    EXPECT_EQ(peer.receive(20), "t0.txt=\"say \\\"hi\\\"\"\r");
    ostrel::Panel b(std::move(a));
    // The callable went along with the panel, and the object left behind refuses a new one.
    EXPECT_EQ(a.set_trace([](ostrel_trace_kind, const char *, std::size_t) {}).code(),
              OSTREL_BAD_ARGUMENT);
    ASSERT_TRUE(b.query_send("a1", "value"));
    EXPECT_EQ(peer.receive(10), "a1.value?\r");
    char value[8];
    // A wait of 0 only looks. The time-out does not give up the query, as the next call still gets
    // its reply.
    EXPECT_EQ(b.query_result(value, 0).code(), OSTREL_TIMEOUT);
    // The event comes ahead of the reply, so query_result has to set it aside for the poll that
    // follows.
    peer.send("E+b1.clicked=1\rQ+a1.value=4\r");
    EXPECT_TRUE(b.query_result(value, 2000));
    EXPECT_STREQ(value, "4");
    ostrel::Panel::Event event;
    EXPECT_TRUE(b.poll(event, 2000));
    EXPECT_STREQ(event.object, "b1");
    // With no event waiting, dropping one or asking for its sizes gives OSTREL_TIMEOUT, and the
    // sizes may be asked for with null pointers.
    EXPECT_EQ(b.drop_event().code(), OSTREL_TIMEOUT);
    EXPECT_EQ(b.event_sizes(nullptr, nullptr, nullptr).code(), OSTREL_TIMEOUT);
    EXPECT_EQ(b.events_lost(), 0u);
    b.query_cancel();
    // Both lines came after the callable was set and the second after the move. The trace shows a
    // line without its CR.
    EXPECT_EQ(lines, (std::vector<std::string>{"trace: <-t0.txt=\"say \\\"hi\\\"\"",
                                               "trace: <-a1.value?"}));
    // Silent again, then a plain function and its pointer.
    b.set_trace(nullptr);
    EXPECT_TRUE(b.set("t0", "txt", "1"));
    EXPECT_EQ(lines.size(), 2u);
    trace_log log;
    b.set_trace(trace_log::take, &log);
    EXPECT_TRUE(b.set("t0", "txt", "2"));
    // The new function got the one line, and the old callable, whose count stays at two, got none.
    EXPECT_EQ(log.count, 1u);
    EXPECT_EQ(lines.size(), 2u);
}

// A set_trace from inside the trace is refused, and the callable that runs it is kept: it goes
// on running, and takes the lines after.
TEST(HandleClass, SetTraceFromInsideTheTraceKeepsTheRunningCallable) {
    pty_peer peer;
    ostrel::Panel panel(peer.path.c_str());
    std::vector<std::string> lines;
    ostrel::Result inner;
    bool replaced = false;
    const std::string prefix = "kept: "; // held by the callable, read after the inner call
    ASSERT_TRUE(panel.set_trace([&, prefix](ostrel_trace_kind, const char *line, std::size_t length) {
        if (lines.empty())
            inner = panel.set_trace([&](ostrel_trace_kind, const char *, std::size_t) { replaced = true; });
        lines.push_back(prefix + std::string(line, length));
    }));
    ASSERT_TRUE(panel.open());
    EXPECT_TRUE(panel.set("t0", "txt", "1"));
    EXPECT_EQ(inner.code(), OSTREL_BAD_ARGUMENT);
    trace_log log;
    EXPECT_EQ(panel.set_trace(trace_log::take, &log).code(), OSTREL_OK);
    EXPECT_EQ(panel.set_trace(nullptr).code(), OSTREL_OK);
    EXPECT_TRUE(panel.set("t0", "txt", "2"));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(lines, std::vector<std::string>{"kept: <-t0.txt=1"});
}

TEST(HandleClass, MovedFromObjectIsEmpty) {
    pty_peer first, second;
    ostrel::Panel a(first.path.c_str());
    ASSERT_TRUE(a.open());
    ostrel::Panel b(std::move(a));
    // An emptied object still answers each call below: false, null, -1 or an empty text where
    // something is asked, and OSTREL_BAD_ARGUMENT where something is to be done.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(a.handle(), nullptr);
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(a.fd(), -1);
    EXPECT_FALSE(a.pending());
    EXPECT_STREQ(a.os_error(), "");
    EXPECT_EQ(a.set("t0", "txt", "1").code(), OSTREL_BAD_ARGUMENT);
    ostrel::Panel::Event event;
    EXPECT_EQ(a.poll(event, 0).code(), OSTREL_BAD_ARGUMENT);
    // These two give no result to check; the point is that they return on an object without a
    // panel.
    a.wake();
    a.close();

    // The panel moved on works as before.
    EXPECT_TRUE(b.is_open());
    EXPECT_TRUE(b.set("t0", "txt", "2"));
    EXPECT_EQ(first.receive(9), "t0.txt=2\r");

    // An assignment lets go of the panel held before and takes the other one.
    ostrel::Panel c(second.path.c_str());
    ASSERT_TRUE(c.open());
    EXPECT_FALSE(device_free(second.path));
    // c was opened on the second pty. The assignment frees that device and gives c the panel on
    // the first one, still open.
    c = std::move(b);
    EXPECT_FALSE(b.valid());
    EXPECT_TRUE(device_free(second.path));
    EXPECT_TRUE(c.set("t0", "txt", "3"));
    // The line arrives at the first pty, so c really works with the panel it took over.
    EXPECT_EQ(first.receive(9), "t0.txt=3\r");
    first.send("E+b1.clicked=1\r");
    const ostrel::Result polled = c.poll(event, 2000);
    EXPECT_TRUE(polled) << polled.message();
    EXPECT_STREQ(event.object, "b1");

    // An empty object assigned to an empty one, and a default one, stay empty.
    ostrel::Panel d;
    EXPECT_FALSE(d.valid());
    // a was emptied by the move above, so both sides are empty here and there is no panel to free
    // or to take.
    d = std::move(a);
    EXPECT_FALSE(d.valid());
}

} // namespace
