// A handle prints nothing; its trace callback gets the very lines the default panel prints on
// standard output for the same traffic, each with its kind.
#include "link/com.h"
#include "panel/ostrel.h"
#include "panel/panel.h"
#include "tests/handle/handle_util.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace handle_test;

namespace {

// The calls a script makes, on the default panel or on a handle.
struct panel_calls {
    std::function<int(const char *, const char *, const char *)> set;
    std::function<int(const char *, const char *, std::string *)> query;
    std::function<int(event *, uint32_t)> poll;
};

// One exchange with every kind of trace line; what each step gave, for comparison.
std::vector<std::string> run_script(pty_peer &peer, const panel_calls &calls) {
    std::vector<std::string> seen;
    const auto outcome = [&](int r) { seen.push_back(r == 0 ? "ok" : "failed"); };
    event e;
    outcome(calls.set("e1", "text", "\"hi\""));
    seen.push_back(peer.receive(13));

    peer.send("E+b1.clicked=1\r");
    outcome(calls.poll(&e, 3000));
    seen.push_back(e.object);
    // A reply nobody waits for, ahead of an event.
    peer.send("Q+a1.value=9\rE+b2.clicked=1\r");
    outcome(calls.poll(&e, 3000));
    seen.push_back(e.object);

    std::thread panel([&] {
        if (peer.receive(10) == "a1.value?\r") peer.send("Q+a1.value=1.gif\r");
    });
    std::string value;
    outcome(calls.query("a1", "value", &value));
    panel.join();
    seen.push_back(value);

    outcome(calls.set("t0", "txt", "\"a\rb\""));
    // No reply: the query times out after the default second.
    outcome(calls.query("n0", "val", &value));
    seen.push_back(peer.receive(8));

    // A negative event is traced but not handed over; status lines are counted silently.
    peer.send("E-b3.clicked=1\rC+\rE+b4.x=2\r");
    outcome(calls.poll(&e, 3000));
    seen.push_back(e.object);

    peer.hang_up();
    outcome(calls.poll(&e, 3000));
    return seen;
}

const std::vector<std::string> SCRIPT_OUTCOMES = {
    "ok", "e1.text=\"hi\"\r", "ok", "b1", "ok", "b2", "ok", "1.gif",
    "failed", "failed", "n0.val?\r", "ok", "b4", "failed"};

// The trace of the script, the lost port's reason left open.
const std::vector<std::pair<ostrel_trace_kind, std::string>> SCRIPT_TRACE = {
    {OSTREL_TRACE_SENT, "<-e1.text=\"hi\""},
    {OSTREL_TRACE_RECEIVED, "->E+b1.clicked=1"},
    {OSTREL_TRACE_RECEIVED, "->Q+a1.value=9"},
    {OSTREL_TRACE_WARNING, "Warning: orphan query exists!"},
    {OSTREL_TRACE_RECEIVED, "->E+b2.clicked=1"},
    {OSTREL_TRACE_SENT, "<-a1.value?"},
    {OSTREL_TRACE_RECEIVED, "->Q+a1.value=1.gif"},
    {OSTREL_TRACE_ERROR, "Error: CR or LF in text! line not sent"},
    {OSTREL_TRACE_SENT, "<-n0.val?"},
    {OSTREL_TRACE_ERROR, "Error: query n0.val? timed out"},
    {OSTREL_TRACE_RECEIVED, "->E-b3.clicked=1"},
    {OSTREL_TRACE_RECEIVED, "->E+b4.x=2"},
    {OSTREL_TRACE_ERROR, "Error: serial port lost: "},
};

panel_calls handle_calls(ostrel_panel *p) {
    panel_calls calls;
    calls.set = [p](const char *o, const char *n, const char *v) { return ostrel_set(p, o, n, v); };
    calls.query = [p](const char *o, const char *n, std::string *value) {
        char buffer[OSTREL_LINE_MAX + 1];
        const int r = ostrel_query(p, o, n, buffer, sizeof buffer);
        *value = buffer;
        return r;
    };
    calls.poll = [p](event *e, uint32_t timeout) { return poll_event(p, e, timeout); };
    return calls;
}

panel_calls default_calls() {
    panel_calls calls;
    calls.set = [](const char *o, const char *n, const char *v) { return panel_set(o, n, v); };
    calls.query = [](const char *o, const char *n, std::string *value) {
        char buffer[PANEL_VALUE_SIZE];
        const int r = panel_query(o, n, buffer);
        *value = buffer;
        return r;
    };
    calls.poll = [](event *e, uint32_t timeout) {
        char object[PANEL_OBJECT_SIZE], name[PANEL_NAME_SIZE], value[PANEL_VALUE_SIZE];
        const int r = panel_poll_event_wait(object, name, value, timeout);
        if (r == 0) *e = event{object, name, value};
        return r;
    };
    return calls;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(HandleTrace, NewHandlePrintsNothing) {
    std::vector<std::string> seen;
    stdout_capture capture;
    {
        pty_peer peer;
        handle_ptr p = make_handle(peer.path);
        if (p && ostrel_open(p.get()) == OSTREL_OK) seen = run_script(peer, handle_calls(p.get()));
        // A failed open says nothing either.
        handle_ptr missing = make_handle("/nonexistent/tty");
        if (missing) ostrel_open(missing.get());
    }
    const std::string printed = capture.finish();
    EXPECT_EQ(seen, SCRIPT_OUTCOMES);
    EXPECT_EQ(printed, "");
}

TEST(HandleTrace, CallbackGetsTheDefaultPanelsLinesWithTheirKinds) {
    // The default panel's standard output for the script.
    std::vector<std::string> default_seen;
    std::string printed;
    {
        pty_peer peer;
        stdout_capture capture;
        if (panel_start_device(peer.path.c_str()) == 0) default_seen = run_script(peer, default_calls());
        com_close();
        printed = capture.finish();
    }
    EXPECT_EQ(default_seen, SCRIPT_OUTCOMES);
    const std::vector<std::string> console = split_lines(printed);

    // The same script through a handle with a trace callback.
    trace_log log;
    std::vector<std::string> seen;
    std::string handle_printed;
    {
        pty_peer peer;
        handle_ptr p = make_handle(peer.path);
        ASSERT_TRUE(p);
        ostrel_set_trace(p.get(), trace_log::take, &log);
        stdout_capture capture;
        if (ostrel_open(p.get()) == OSTREL_OK) seen = run_script(peer, handle_calls(p.get()));
        handle_printed = capture.finish();
    }
    EXPECT_EQ(seen, SCRIPT_OUTCOMES);
    EXPECT_EQ(handle_printed, "");
    EXPECT_FALSE(log.bad_length);

    const auto traced = log.lines();
    std::vector<std::string> traced_text;
    for (const auto &line : traced)
        traced_text.push_back(line.second);
    EXPECT_EQ(traced_text, console) << "the callback's lines differ from the console's";

    ASSERT_EQ(traced.size(), SCRIPT_TRACE.size());
    for (size_t i = 0; i < traced.size(); ++i) {
        EXPECT_EQ(traced[i].first, SCRIPT_TRACE[i].first) << "kind of " << traced[i].second;
        if (i + 1 < traced.size())
            EXPECT_EQ(traced[i].second, SCRIPT_TRACE[i].second);
        else
            EXPECT_EQ(traced[i].second.rfind(SCRIPT_TRACE[i].second, 0), 0u) << traced[i].second;
    }

    // A trace taken away again: the handle goes silent.
    log.count = 0;
    pty_peer peer;
    handle_ptr p = make_handle(peer.path);
    ostrel_set_trace(p.get(), trace_log::take, &log);
    ostrel_set_trace(p.get(), nullptr, nullptr);
    ASSERT_EQ(ostrel_open(p.get()), OSTREL_OK);
    EXPECT_EQ(ostrel_set(p.get(), "e1", "text", "\"hi\""), OSTREL_OK);
    EXPECT_EQ(log.count, 0u);
}

// A trace callback that calls back into its own handle: what would re-enter the traced call is
// refused at once, what only looks is answered, and the handle goes on as before.
struct reentry {
    ostrel_panel *p = nullptr;
    int calls = 0;
    std::vector<int> results;
    int open = -1;
    bool survived_free = false;

    static void take(void *user, ostrel_trace_kind, const char *, size_t) {
        auto *r = static_cast<reentry *>(user);
        if (r->calls++ != 0) return;
        ostrel_panel *p = r->p;
        char a[64], b[64], c[64];
        r->results = {
            ostrel_set(p, "t0", "txt", "2"),
            ostrel_set_text(p, "t0", "txt", "2"),
            ostrel_query(p, "a1", "value", a, sizeof a),
            ostrel_query_send(p, "a1", "value"),
            ostrel_query_result(p, a, sizeof a, 0),
            ostrel_poll(p, a, sizeof a, b, sizeof b, c, sizeof c, 1000),
            ostrel_open(p),
            ostrel_reopen(p, 1000),
            ostrel_drop_event(p),
            ostrel_close(p),
            ostrel_free(p),
            ostrel_query_cancel(p),
            ostrel_set_trace(p, nullptr, nullptr),
        };
        // What only looks is answered.
        r->open = ostrel_is_open(p);
        r->survived_free = ostrel_pending(p) == 0 && ostrel_events_lost(p) == 0 &&
                           ostrel_event_sizes(p, nullptr, nullptr, nullptr) == OSTREL_TIMEOUT;
        ostrel_wake(p);
    }
};

TEST(HandleTrace, ACallbackCannotReenterItsHandle) {
    pty_peer peer;
    handle_ptr handle = make_handle(peer.path);
    ASSERT_TRUE(handle);
    reentry r;
    r.p = handle.get();
    ostrel_set_trace(r.p, reentry::take, &r);
    ASSERT_EQ(ostrel_open(r.p), OSTREL_OK);
    const auto begun = clock_type::now();
    EXPECT_EQ(ostrel_set(r.p, "t0", "txt", "1"), OSTREL_OK);
    EXPECT_LT(ms_since(begun), 1000);
    EXPECT_EQ(r.results, std::vector<int>(13, OSTREL_BAD_ARGUMENT));
    EXPECT_EQ(r.open, 1) << "the close from the callback was done";
    EXPECT_TRUE(r.survived_free);
    // Only the set's own line reached the panel; the trace stayed, the wake-up is kept.
    EXPECT_EQ(peer.receive(9), "t0.txt=1\r");
    EXPECT_EQ(peer.receive(1, 100), "");
    EXPECT_EQ(ostrel_set(r.p, "t0", "txt", "3"), OSTREL_OK);
    EXPECT_EQ(r.calls, 2);
    event e;
    EXPECT_EQ(poll_event(r.p, &e, 1000), OSTREL_WOKEN);
}

} // namespace
