// The handle's calls in steps over ptys: the quoted text setter, the query in two steps with
// events arriving meanwhile, and lost or oversized events told and dropped.
#include "panel/ostrel.h"
#include "tests/handle/handle_util.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace handle_test;

namespace {

class HandleSteps : public ::testing::Test {
protected:
    void SetUp() override {
        handle = make_handle(peer.path, [](ostrel_options &o) { o.query_timeout_ms = 2000; });
        ASSERT_TRUE(handle);
        p = handle.get();
        ostrel_set_trace(p, trace_log::take, &log);
        ASSERT_EQ(ostrel_open(p), OSTREL_OK);
    }

    // The trace lines of kind, in order.
    std::vector<std::string> traced(ostrel_trace_kind kind) const {
        std::vector<std::string> out;
        for (const auto &line : log.lines())
            if (line.first == kind) out.push_back(line.second);
        return out;
    }

    // The next query for a1.value, which the panel answers late with "old" (owed to a query
    // given up) and then with "new": the query gets "new", and "old" is told as an orphan.
    void expect_the_late_reply_dropped() {
        char value[64];
        std::thread panel([&] {
            if (peer.receive(10) == "a1.value?\r") {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                peer.send("Q+a1.value=old\r");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                peer.send("Q+a1.value=new\r");
            }
        });
        const int r = ostrel_query(p, "a1", "value", value, sizeof value);
        panel.join();
        EXPECT_EQ(r, OSTREL_OK);
        EXPECT_STREQ(value, "new");
        EXPECT_EQ(traced(OSTREL_TRACE_WARNING),
                  std::vector<std::string>{"Warning: orphan query exists!"});
    }

    pty_peer peer;
    handle_ptr handle;
    ostrel_panel *p = nullptr;
    trace_log log;
};

TEST_F(HandleSteps, SetTextQuotesAndEscapes) {
    const struct {
        const char *text;
        const char *value; // as it goes out
    } rows[] = {
        {"", "\"\""},
        {"hi", "\"hi\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\rb\nc\r\n", "\"a\\rb\\nc\\r\\n\""},
        {"\xc3\xa9t\xc3\xa9 \xff", "\"\xc3\xa9t\xc3\xa9 \xff\""},
        // A backslash before anything but an escape's letter stands as it is.
        {"C:\\temp\\x \\\\x \\t", "\"C:\\temp\\x \\\\x \\t\""},
    };
    for (const auto &row : rows) {
        ASSERT_EQ(ostrel_set_text(p, "t0", "txt", row.text), OSTREL_OK) << row.text;
        const std::string line = std::string("t0.txt=") + row.value + "\r";
        EXPECT_EQ(peer.receive(line.size(), 1000), line) << row.text;
        EXPECT_EQ(traced(OSTREL_TRACE_SENT).back(), std::string("<-t0.txt=") + row.value);
    }
}

TEST_F(HandleSteps, SetTextRefusesWhatTheEscapesCannotCarry) {
    const std::string longest(OSTREL_LINE_MAX - 9, 'x'); // "t0.txt=" and the quotes
    ASSERT_EQ(ostrel_set_text(p, "t0", "txt", longest.c_str()), OSTREL_OK);
    EXPECT_EQ(peer.receive(OSTREL_LINE_MAX + 1, 1000), "t0.txt=\"" + longest + "\"\r");
    log.count = 0;

    const struct {
        const char *why;
        std::string text;
        const char *error;
    } rows[] = {
        {"read as \\n", "a\\nb", "Error: backslash before an escape's letter in text! line not sent"},
        {"read as \\r", "\\r", "Error: backslash before an escape's letter in text! line not sent"},
        {"read as \\\"", "a\\\"", "Error: backslash before an escape's letter in text! line not sent"},
        {"before a CR's escape", "a\\\r", "Error: backslash before an escape's letter in text! line not sent"},
        {"before an LF's escape", "a\\\n", "Error: backslash before an escape's letter in text! line not sent"},
        {"before the closing quote", "a\\", "Error: backslash before an escape's letter in text! line not sent"},
        {"the second of two before an escape", "\\\\n", "Error: backslash before an escape's letter in text! line not sent"},
    };
    for (const auto &row : rows) {
        log.count = 0;
        EXPECT_EQ(ostrel_set_text(p, "t0", "txt", row.text.c_str()), OSTREL_BAD_ARGUMENT) << row.why;
        EXPECT_EQ(log.lines(), (std::vector<std::pair<ostrel_trace_kind, std::string>>{
                                   {OSTREL_TRACE_ERROR, row.error}}))
            << row.why;
    }
    EXPECT_EQ(ostrel_set_text(p, "t0\r", "txt", "x"), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(ostrel_set_text(p, "t0", "txt", nullptr), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(ostrel_set_text(nullptr, "t0", "txt", "x"), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(peer.receive(1, 200), "") << "a refused text reached the wire";

    // Past the fixed line, a text still goes out whole, its escapes too.
    std::string escaped;
    for (int i = 0; i < 600; ++i) escaped += "\\\"";
    ASSERT_EQ(ostrel_set_text(p, "t0", "txt", std::string(600, '"').c_str()), OSTREL_OK);
    const std::string line = "t0.txt=\"" + escaped + "\"\r";
    EXPECT_EQ(peer.receive(line.size(), 2000), line);
}

TEST_F(HandleSteps, QueryInTwoStepsKeepsTheEventsForThePoll) {
    char value[64] = "#";
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 0), OSTREL_BAD_ARGUMENT)
        << "a result with no query sent";
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    EXPECT_EQ(peer.receive(10), "a1.value?\r");
    EXPECT_EQ(ostrel_query_send(p, "n0", "val"), OSTREL_BAD_ARGUMENT) << "two queries awaited";
    EXPECT_EQ(ostrel_query(p, "n0", "val", value, sizeof value), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(peer.receive(1, 100), "") << "the second query went out";

    // Time-out 0 never blocks, and the query stays awaited.
    const auto begun = clock_type::now();
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 0), OSTREL_TIMEOUT);
    EXPECT_LT(ms_since(begun), 100);

    // Events before and after the reply: the reply is taken, the events stay queued.
    peer.send("E+b1.clicked=1\rQ+a1.value=7\rE+b2.clicked=1\r");
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 2000), OSTREL_OK);
    EXPECT_STREQ(value, "7");
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 0), OSTREL_BAD_ARGUMENT)
        << "one reply taken twice";
    event e;
    ASSERT_EQ(poll_event(p, &e, 1000), OSTREL_OK);
    EXPECT_EQ(e.object, "b1");
    ASSERT_EQ(poll_event(p, &e, 1000), OSTREL_OK);
    EXPECT_EQ(e.object, "b2");

    // A reply that a poll takes in is kept for the result; a negative one all the same.
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    EXPECT_EQ(peer.receive(10), "a1.value?\r");
    peer.send("Q-a1.value=busy\rE+b3.clicked=1\r");
    ASSERT_EQ(poll_event(p, &e, 1000), OSTREL_OK);
    EXPECT_EQ(e.object, "b3");
    EXPECT_EQ(poll_event(p, &e, 0), OSTREL_TIMEOUT);
    EXPECT_EQ(ostrel_pending(p), 1) << "a readiness loop must hear of the reply taken in";
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 0), OSTREL_NEGATIVE);
    EXPECT_STREQ(value, "busy");
    EXPECT_EQ(ostrel_pending(p), 0);

    // A reply too long for the buffer ends the query, the value left empty.
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    peer.send("Q+a1.value=1.gif\r");
    EXPECT_EQ(ostrel_query_result(p, value, 5, 2000), OSTREL_TOO_SMALL);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 0), OSTREL_BAD_ARGUMENT);

    EXPECT_EQ(traced(OSTREL_TRACE_WARNING), std::vector<std::string>{}) << "no orphan";
    const std::string refused = "Error: query n0.val? while another awaits its reply! line not sent";
    EXPECT_EQ(traced(OSTREL_TRACE_ERROR), std::vector<std::string>(2, refused));
}

TEST_F(HandleSteps, ACancelledQuerysReplyIsAnOrphan) {
    char value[64];
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    EXPECT_EQ(peer.receive(10), "a1.value?\r");
    ostrel_query_cancel(p);
    ostrel_query_cancel(p); // nothing awaited: nothing happens
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 0), OSTREL_BAD_ARGUMENT);

    // The next query for the same property: the panel answers the cancelled one first, late.
    expect_the_late_reply_dropped();
}

// A reply the panel owes a query given up stays owed across every open and reopen of a port
// that stayed plugged, until its query time-out: it never answers the next query.
struct give_up_case {
    const char *name;
    void (*give_up)(ostrel_panel *p);
};

const give_up_case GIVE_UP_CASES[] = {
    {"CancelThenOpen",
     [](ostrel_panel *p) {
         EXPECT_EQ(ostrel_query_cancel(p), OSTREL_OK);
         EXPECT_EQ(ostrel_open(p), OSTREL_OK);
     }},
    {"CancelThenReopen",
     [](ostrel_panel *p) {
         EXPECT_EQ(ostrel_query_cancel(p), OSTREL_OK);
         EXPECT_EQ(ostrel_reopen(p, 1000), OSTREL_OK);
     }},
    {"CancelCloseOpen",
     [](ostrel_panel *p) {
         EXPECT_EQ(ostrel_query_cancel(p), OSTREL_OK);
         EXPECT_EQ(ostrel_close(p), OSTREL_OK);
         EXPECT_EQ(ostrel_open(p), OSTREL_OK);
     }},
    {"CancelCloseReopen",
     [](ostrel_panel *p) {
         EXPECT_EQ(ostrel_query_cancel(p), OSTREL_OK);
         EXPECT_EQ(ostrel_close(p), OSTREL_OK);
         EXPECT_EQ(ostrel_reopen(p, 1000), OSTREL_OK);
     }},
    {"OpenOnly", [](ostrel_panel *p) { EXPECT_EQ(ostrel_open(p), OSTREL_OK); }},
    {"CloseThenReopen",
     [](ostrel_panel *p) {
         EXPECT_EQ(ostrel_close(p), OSTREL_OK);
         EXPECT_EQ(ostrel_reopen(p, 1000), OSTREL_OK);
     }},
};

void PrintTo(const give_up_case &c, std::ostream *out) {
    *out << c.name;
}

class HandleOwedReply : public HandleSteps, public ::testing::WithParamInterface<give_up_case> {};

TEST_P(HandleOwedReply, NeverAnswersTheNextQuery) {
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    EXPECT_EQ(peer.receive(10), "a1.value?\r");
    GetParam().give_up(p);
    // The panel answers the query given up late, then the new one.
    expect_the_late_reply_dropped();
}

INSTANTIATE_TEST_SUITE_P(Ways, HandleOwedReply, ::testing::ValuesIn(GIVE_UP_CASES),
                         [](const ::testing::TestParamInfo<give_up_case> &info) {
                             return std::string(info.param.name);
                         });

// What is owed lasts a query time-out from the line, not for ever: a reply that comes later
// answers the query that awaits it.
TEST_F(HandleSteps, AnOwedReplyExpiresWithItsQueryTimeOut) {
    handle = make_handle(peer.path, [](ostrel_options &o) { o.query_timeout_ms = 300; });
    ASSERT_TRUE(handle);
    p = handle.get();
    ASSERT_EQ(ostrel_open(p), OSTREL_OK);
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    EXPECT_EQ(peer.receive(10), "a1.value?\r");
    EXPECT_EQ(ostrel_close(p), OSTREL_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(ostrel_open(p), OSTREL_OK);
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    EXPECT_EQ(peer.receive(10), "a1.value?\r");
    peer.send("Q+a1.value=2\r");
    char value[64];
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 2000), OSTREL_OK);
    EXPECT_STREQ(value, "2");
}

TEST_F(HandleSteps, AWokenQueryStaysAwaitedForItsResult) {
    char value[64];
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    ostrel_wake(p);
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 5000), OSTREL_WOKEN);
    peer.send("Q+a1.value=3\r");
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 2000), OSTREL_OK);
    EXPECT_STREQ(value, "3");
}

TEST_F(HandleSteps, AQueryEndsWithItsLink) {
    char value[64];
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    peer.hang_up();
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 2000), OSTREL_LOST);
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 0), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_NOT_OPEN);
}

// A port that was lost takes what the panel was sending with it: the query awaited on it owes
// nothing, so the answer to the same query on the device plugged in again is the query's own.
TEST_F(HandleSteps, ALostPortOwesNoReplyToTheNextLink) {
    char folder[] = "/tmp/ostrel-lost-owes-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/panel";
    ASSERT_EQ(symlink(peer.path.c_str(), link.c_str()), 0);
    handle = make_handle(link, [](ostrel_options &o) { o.query_timeout_ms = 3000; });
    ASSERT_TRUE(handle);
    p = handle.get();
    ASSERT_EQ(ostrel_open(p), OSTREL_OK);
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    EXPECT_EQ(peer.receive(10), "a1.value?\r");
    peer.hang_up();
    char value[64];
    char object[64], name[64];
    // The loss, seen by a poll while the query awaits (as an event loop sees it) or by the
    // query's own result.
    const int seen = ostrel_poll(p, object, sizeof object, name, sizeof name, value, sizeof value, 2000);
    EXPECT_EQ(seen, OSTREL_LOST);
    pty_peer again;
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(again.path.c_str(), link.c_str()), 0);
    ASSERT_EQ(ostrel_reopen(p, 1000), OSTREL_OK);
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    EXPECT_EQ(again.receive(10, 2000), "a1.value?\r");
    again.send("Q+a1.value=new\r");
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 2000), OSTREL_OK);
    EXPECT_STREQ(value, "new");
    handle.reset();
    unlink(link.c_str());
    rmdir(folder);
}

// A close gives the awaited query up: nothing is awaited on the closed handle, and after the
// next open the reply of the link before answers nothing.
TEST_F(HandleSteps, ACloseGivesTheAwaitedQueryUp) {
    char value[64];
    ASSERT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_OK);
    ostrel_close(p);
    EXPECT_EQ(ostrel_query_send(p, "a1", "value"), OSTREL_NOT_OPEN);
    EXPECT_EQ(ostrel_query_result(p, value, sizeof value, 0), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(ostrel_pending(p), 0);
}

// A program whose buffers are smaller than an event: it learns the sizes, or drops the event,
// and always gets on to the next one.
TEST_F(HandleSteps, AnEventTooLargeForTheBuffersCanBeMeasuredOrDropped) {
    const std::string long_object(70, 'o');
    peer.send("E+" + long_object + ".clicked=1\rE+b2.clicked=22\rE+b3.clicked=333\r");
    char object[64], name[64], v[64];
    const auto poll_small = [&](uint32_t timeout) {
        return ostrel_poll(p, object, sizeof object, name, sizeof name, v, sizeof v, timeout);
    };
    size_t sizes[3] = {};
    EXPECT_EQ(ostrel_event_sizes(p, &sizes[0], &sizes[1], &sizes[2]), OSTREL_TIMEOUT)
        << "nothing is taken in yet";
    ASSERT_EQ(poll_small(2000), OSTREL_TOO_SMALL);
    ASSERT_EQ(ostrel_event_sizes(p, &sizes[0], &sizes[1], &sizes[2]), OSTREL_OK);
    EXPECT_EQ(sizes[0], 71u);
    EXPECT_EQ(sizes[1], 8u);
    EXPECT_EQ(sizes[2], 2u);
    EXPECT_EQ(ostrel_event_sizes(p, nullptr, nullptr, nullptr), OSTREL_OK);

    EXPECT_EQ(ostrel_drop_event(p), OSTREL_OK);
    EXPECT_EQ(ostrel_events_lost(p), 1u);
    // A drop the caller made is counted, not told again.
    ASSERT_EQ(poll_small(2000), OSTREL_OK);
    EXPECT_STREQ(object, "b2");
    ASSERT_EQ(ostrel_poll(p, object, sizeof object, name, sizeof name, v, 3, 2000),
              OSTREL_TOO_SMALL);
    ASSERT_EQ(ostrel_event_sizes(p, &sizes[0], &sizes[1], &sizes[2]), OSTREL_OK);
    EXPECT_EQ(sizes[2], 4u) << "the sizes of the next event, b3";
    ASSERT_EQ(poll_small(0), OSTREL_OK);
    EXPECT_STREQ(v, "333");
    EXPECT_EQ(ostrel_drop_event(p), OSTREL_TIMEOUT);
    EXPECT_EQ(ostrel_events_lost(p), 1u);
    EXPECT_EQ(ostrel_event_sizes(nullptr, nullptr, nullptr, nullptr), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(ostrel_drop_event(nullptr), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(ostrel_events_lost(nullptr), 0u);
}

// The README's event loop, as written there, with its buffers: one event too large for them is
// dropped, a loss is told, and the click behind them comes through without the loop spinning.
TEST(HandleLoop, TheReadmeLoopGetsPastAnEventTooLarge) {
    pty_peer peer;
    handle_ptr handle = make_handle(peer.path);
    ASSERT_TRUE(handle);
    ostrel_panel *panel = handle.get();
    ASSERT_EQ(ostrel_open(panel), OSTREL_OK);
    peer.send("E+" + std::string(70, 'o') + ".clicked=1\rE+b1.text=" +
              std::string(OSTREL_LINE_MAX, 'v') + "\rE+b2.clicked=1\r");
    char object[64], name[64], value[256];
    std::vector<std::string> printed;
    int done = OSTREL_OK;
    int rounds = 0;
    for (; rounds < 100 && printed.size() < 3; ++rounds) {
        struct pollfd watch = {ostrel_fd(panel), POLLIN, 0};
        if (watch.fd < 0) break;
        if (!ostrel_pending(panel) && poll(&watch, 1, 2000) <= 0) break; // (the test's bound)
        for (;;) {
            done = ostrel_poll(panel, object, sizeof object, name, sizeof name, value,
                               sizeof value, 0);
            if (done == OSTREL_OK) {
                printed.push_back(std::string("event ") + object + "." + name + "=" + value);
            } else if (done == OSTREL_TOO_SMALL) {
                size_t need[3];
                ostrel_event_sizes(panel, &need[0], &need[1], &need[2]);
                printed.push_back("dropped " + std::to_string(need[0]) + "+" +
                                  std::to_string(need[1]) + "+" + std::to_string(need[2]));
                ostrel_drop_event(panel);
            } else if (done == OSTREL_EVENTS_LOST) {
                printed.push_back("lost " + std::to_string(ostrel_events_lost(panel)));
            } else {
                break;
            }
        }
        if (done == OSTREL_LOST) break;
    }
    EXPECT_EQ(printed, (std::vector<std::string>{"dropped 71+8+2", "lost 2", "event b2.clicked=1"}));
    EXPECT_LT(rounds, 20) << "the loop spun";
}

// Clicks by the thousand ahead of a reply: the queue keeps what it can, and a silent handle
// is told once, where the loss lies, how many it lost.
TEST(HandleLoss, AnOverrunIsToldOnceToASilentHandle) {
    constexpr int CLICKS = 1500;
    pty_peer peer;
    handle_ptr handle = make_handle(peer.path, [](ostrel_options &o) { o.query_timeout_ms = 5000; });
    ASSERT_TRUE(handle);
    ostrel_panel *p = handle.get();
    ASSERT_EQ(ostrel_open(p), OSTREL_OK);
    std::thread panel([&] {
        std::string clicks;
        for (int k = 0; k < CLICKS; ++k)
            clicks += "E+b1.clicked=" + std::to_string(100000 + k) + "\r";
        peer.send(clicks);
        if (peer.receive(10, 5000) == "a1.value?\r") peer.send("Q+a1.value=5\r");
    });
    // Let the clicks arrive before the query.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char value[64];
    const int asked = ostrel_query(p, "a1", "value", value, sizeof value);
    panel.join();
    ASSERT_EQ(asked, OSTREL_OK);
    EXPECT_STREQ(value, "5");

    std::vector<int> got;
    int told = 0;
    size_t told_after = 0;
    for (int r; (r = [&] {
                     event e;
                     const int rr = poll_event(p, &e, 0);
                     if (rr == OSTREL_OK) got.push_back(std::stoi(e.value) - 100000);
                     return rr;
                 }()) != OSTREL_TIMEOUT;) {
        if (r == OSTREL_EVENTS_LOST) {
            ++told;
            told_after = got.size();
        } else {
            ASSERT_EQ(r, OSTREL_OK) << ostrel_strerror(r);
        }
    }
    const uint64_t lost = ostrel_events_lost(p);
    EXPECT_GT(lost, 0u) << "(the test needs more clicks than the queue holds)";
    EXPECT_EQ(ostrel_pending(p), 0);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(got.size() + lost, static_cast<size_t>(CLICKS));
    // What came is the first clicks in order, the loss told right after them.
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<int>(i));
    EXPECT_EQ(told_after, got.size());
}

} // namespace
