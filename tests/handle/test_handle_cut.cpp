// A line cut short on a stalled pty is finished before the handle lets go of the port, so
// the panel never reads its fragment glued to the next line; small results and their trace.
#include "panel/ostrel.h"
#include "tests/handle/handle_util.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace handle_test;

namespace {

// The non-empty lines in what the panel read (the bytes that stalled the host are CRs).
std::vector<std::string> lines_of(const std::string &bytes) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : bytes) {
        if (c != '\r') {
            line += c;
        } else if (!line.empty()) {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line + "(unended)");
    return lines;
}

// An open handle on a fresh pty, traced into log, whose set of a long line was cut after its
// first 8 bytes by a panel that stopped reading.
struct cut_line {
    pty_peer peer;
    handle_ptr handle;
    ostrel_panel *p = nullptr;
    trace_log log;
    const std::string long_value = std::string(480, 'x');

    explicit cut_line(uint32_t write_timeout_ms) {
        handle = make_handle(peer.path, [&](ostrel_options &o) { o.write_timeout_ms = write_timeout_ms; });
        if (!handle) return;
        p = handle.get();
        ostrel_set_trace(p, trace_log::take, &log);
        if (ostrel_open(p) != OSTREL_OK) return;
        peer.leave_host_room(8);
        cut = ostrel_set(p, "t0", "txt", long_value.c_str()) == OSTREL_NOT_SENT;
    }
    bool cut = false;
};

enum class let_go { open_again, close_open, close_reopen, reopen_open, free };

struct cut_case {
    const char *name;
    let_go how;
};

void PrintTo(const cut_case &c, std::ostream *out) {
    *out << c.name;
}

const cut_case CUT_CASES[] = {
    {"OpenOnTheOpenHandle", let_go::open_again},
    {"CloseThenOpen", let_go::close_open},
    {"CloseThenReopen", let_go::close_reopen},
    {"ReopenOfTheOpenHandle", let_go::reopen_open},
    {"Free", let_go::free},
};

class HandleCutLine : public ::testing::TestWithParam<cut_case> {};

TEST_P(HandleCutLine, IsFinishedBeforeThePortIsLetGo) {
    const cut_case &c = GetParam();
    cut_line line(1500);
    ASSERT_TRUE(line.cut);
    pty_peer &peer = line.peer;
    handle_ptr &handle = line.handle;
    ostrel_panel *p = line.p;
    const std::string &long_value = line.long_value;

    // The panel reads again, up to the end of the cut line. (A pty drops what its far end has
    // not read yet when it is opened anew, as a real port never does once its output drained:
    // after a close the panel reads first.)
    std::string read;
    std::thread panel([&] {
        const std::string end = long_value + "\r";
        while (read.find(end) == std::string::npos) {
            const std::string more = peer.receive(1, 3000);
            if (more.empty()) break;
            read += more;
        }
    });
    switch (c.how) {
    case let_go::open_again:
        EXPECT_EQ(ostrel_open(p), OSTREL_OK);
        break;
    case let_go::close_open:
        ostrel_close(p);
        panel.join();
        EXPECT_EQ(ostrel_open(p), OSTREL_OK);
        break;
    case let_go::close_reopen:
        ostrel_close(p);
        panel.join();
        EXPECT_EQ(ostrel_reopen(p, 1000), OSTREL_OK);
        break;
    case let_go::reopen_open:
        EXPECT_EQ(ostrel_reopen(p, 1000), OSTREL_OK);
        break;
    case let_go::free:
        handle.reset();
        break;
    }
    if (panel.joinable()) panel.join();
    std::vector<std::string> expected{"t0.txt=" + long_value};
    if (c.how != let_go::free) {
        EXPECT_EQ(ostrel_set(p, "t0", "txt", "\"x\""), OSTREL_OK);
        expected.push_back("t0.txt=\"x\"");
        read += peer.receive(11, 1000);
    }
    EXPECT_EQ(lines_of(read), expected) << read.size() << " bytes read";
    for (const auto &traced : line.log.lines())
        EXPECT_NE(traced.first, OSTREL_TRACE_WARNING) << traced.second;
}

INSTANTIATE_TEST_SUITE_P(Ways, HandleCutLine, ::testing::ValuesIn(CUT_CASES),
                         [](const ::testing::TestParamInfo<cut_case> &info) {
                             return std::string(info.param.name);
                         });

// A rest the close cannot finish within the write time-out is kept for the device, and the
// next open of it sends the rest first: the panel reads the cut line whole, then the next one.
class HandleKeptRest : public ::testing::TestWithParam<bool> {};

TEST_P(HandleKeptRest, IsFinishedFirstWhenTheSameDeviceOpensAgain) {
    const bool by_reopen = GetParam();
    cut_line line(200);
    ASSERT_TRUE(line.cut);
    line.log.count = 0;
    const auto begun = clock_type::now();
    EXPECT_EQ(ostrel_close(line.p), OSTREL_OK);
    EXPECT_LT(ms_since(begun), 3000);
    // The panel reads again only now: what the port had sent, then the fragment.
    std::string read;
    for (std::string more; !(more = line.peer.receive(1, 300)).empty();) read += more;
    ASSERT_EQ(lines_of(read), std::vector<std::string>{"t0.txt=x(unended)"});
    EXPECT_EQ(by_reopen ? ostrel_reopen(line.p, 1000) : ostrel_open(line.p), OSTREL_OK);
    EXPECT_EQ(ostrel_set(line.p, "t0", "txt", "\"x\""), OSTREL_OK);
    for (std::string more; read.find("\"x\"\r") == std::string::npos &&
                           !(more = line.peer.receive(1, 1000)).empty();)
        read += more;
    EXPECT_EQ(lines_of(read),
              (std::vector<std::string>{"t0.txt=" + line.long_value, "t0.txt=\"x\""}));
    EXPECT_EQ(line.log.lines(), (std::vector<std::pair<ostrel_trace_kind, std::string>>{
                                    {OSTREL_TRACE_SENT, "<-t0.txt=\"x\""}}));
}

INSTANTIATE_TEST_SUITE_P(Opens, HandleKeptRest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Reopen" : "Open");
                         });

// A 70 KB set cut by a panel that stopped reading keeps its rest (on the heap) and finishes it
// ahead of the next line: every line the panel reads is one that was asked for, whole.
TEST(HandleCutLine, ALongSetCutByAStalledPanelIsFinishedAheadOfTheNext) {
    pty_peer peer;
    handle_ptr handle = make_handle(peer.path, [](ostrel_options &o) { o.write_timeout_ms = 1500; });
    ASSERT_TRUE(handle);
    ostrel_panel *p = handle.get();
    ASSERT_EQ(ostrel_open(p), OSTREL_OK);
    peer.leave_host_room(100);
    const std::string value(70000, 'v');
    ASSERT_EQ(ostrel_set(p, "e1", "txt", value.c_str()), OSTREL_NOT_SENT);
    std::string read;
    std::thread panel([&] {
        while (read.find("t0.txt=\"x\"\r") == std::string::npos) {
            const std::string more = peer.receive(4096, 500);
            if (more.empty()) break;
            read += more;
        }
    });
    EXPECT_EQ(ostrel_set(p, "t0", "txt", "\"x\""), OSTREL_OK);
    panel.join();
    const std::vector<std::string> lines = lines_of(read);
    ASSERT_EQ(lines.size(), 2u) << read.size() << " bytes read";
    EXPECT_TRUE(lines[0] == "e1.txt=" + value) << lines[0].size() << " bytes in the first line";
    EXPECT_EQ(lines[1], "t0.txt=\"x\"");
}

// A set that did not go out is never traced as sent; a query line that stalls is given up
// after the write time-out, not the query's.
TEST(HandleSmallResults, UnsentSetsAreTracedAsErrors) {
    pty_peer peer;
    handle_ptr handle = make_handle(peer.path, [](ostrel_options &o) {
        o.write_timeout_ms = 200;
        o.query_timeout_ms = 5000;
    });
    ASSERT_TRUE(handle);
    ostrel_panel *p = handle.get();
    trace_log log;
    ostrel_set_trace(p, trace_log::take, &log);
    EXPECT_EQ(ostrel_set(p, "t0", "txt", "1"), OSTREL_NOT_OPEN);
    ASSERT_EQ(ostrel_open(p), OSTREL_OK);
    peer.fill_host_output();
    EXPECT_EQ(ostrel_set(p, "t0", "txt", "2"), OSTREL_NOT_SENT);
    char value[64];
    const auto begun = clock_type::now();
    EXPECT_EQ(ostrel_query(p, "a1", "value", value, sizeof value), OSTREL_NOT_SENT);
    const long long took = ms_since(begun);
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 2500) << "the query's line waited past the write time-out";
    EXPECT_EQ(log.lines(), (std::vector<std::pair<ostrel_trace_kind, std::string>>{
                               {OSTREL_TRACE_ERROR, "Error: set t0.txt=1 not sent: port not open"},
                               {OSTREL_TRACE_ERROR,
                                "Error: set t0.txt=2 not sent: line not sent whole in time"},
                               {OSTREL_TRACE_ERROR, "Error: query a1.value? not sent"}}));
}

} // namespace
