// The panel operations over the POSIX link and a real pseudo-terminal pair.
#include "link/com.h"
#include "panel/panel.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

long ms_since(steady::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

// CPU time of the calling thread, in milliseconds.
long thread_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Waits until the host's side of the pair has bytes to read, without reading them.
bool host_has_input(const pty_peer &peer, int timeout_ms) {
    pollfd pfd{peer.slave, POLLIN, 0};
    return poll(&pfd, 1, timeout_ms) == 1;
}

TEST(PanelPty, SetQueryAndEventEndToEnd) {
    pty_peer peer;
    testing::internal::CaptureStdout();
    ASSERT_EQ(panel_start_device(peer.path.c_str()), 0);
    ASSERT_EQ(panel_is_open(), 1);

    EXPECT_EQ(panel_set("e1", "text", "\"hi\""), 0);
    EXPECT_EQ(peer.receive(13), "e1.text=\"hi\"\r");

    // The panel answers the query only once it has seen it; an event comes first.
    std::thread panel([&] {
        if (peer.receive(10) == "a1.value?\r")
            peer.send("C+\r\nE+b1.clicked=1\r\nQ+a1.value=2.gif\r\n");
    });
    char value[PANEL_VALUE_SIZE];
    EXPECT_EQ(panel_query("a1", "value", value), 0);
    panel.join();
    EXPECT_STREQ(value, "2.gif");

    char object[PANEL_OBJECT_SIZE], name[PANEL_NAME_SIZE];
    EXPECT_EQ(panel_poll_event(object, name, value), 0);
    EXPECT_STREQ(object, "b1");
    EXPECT_STREQ(name, "clicked");
    EXPECT_STREQ(value, "1");

    // An event that arrives later is read, then delivered on the next poll.
    peer.send("E+b2.clicked=1\r");
    int polls = 0;
    while (panel_poll_event(object, name, value) != 0 && polls < 10)
        ++polls;
    EXPECT_STREQ(object, "b2");
    EXPECT_LE(polls, 2);

    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "<-e1.text=\"hi\"\n<-a1.value?\n->E+b1.clicked=1\n->Q+a1.value=2.gif\n"
              "->E+b2.clicked=1\n");
}

// Reads what the host has written until nothing more comes for a while.
std::string drain(const pty_peer &peer) {
    std::string wire;
    for (std::string got; !(got = peer.receive(1 << 20, 300)).empty();)
        wire += got;
    return wire;
}

struct sent_line {
    std::string text; // with its CR
    int32_t result;
};

// Whether the wire is a run of whole lines of those sent, in order: each line reported sent
// is there, a line reported not sent is there whole or absent, and nothing else is there (no
// line shortened, none glued to another, no stray CR).
testing::AssertionResult whole_lines(const std::string &wire, const std::vector<sent_line> &lines) {
    size_t at = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const sent_line &line = lines[i];
        if (wire.compare(at, line.text.size(), line.text) == 0) {
            at += line.text.size();
            continue;
        }
        if (line.result == 0)
            return testing::AssertionFailure()
                   << "line " << i << " of " << lines.size() << " is not whole at wire offset "
                   << at << ": " << wire.substr(at, line.text.size() + 20);
    }
    if (at != wire.size())
        return testing::AssertionFailure()
               << "the wire goes on after the last line: " << wire.substr(at, 80);
    return testing::AssertionSuccess();
}

// Sets lines of value_length characters and more, the lengths varying from line to line as
// well, until one is not sent because the panel does not read; the lines go to lines. How long
// the set that was cut took, or -1 when none was.
long set_until_cut(size_t value_length, std::vector<sent_line> *lines) {
    for (int i = 0; i < 200000; ++i) {
        const char *object = i % 2 ? "e1" : "ostrel_demo2";
        const std::string value =
            "\"" + std::to_string(i) + std::string(value_length + i % 29, 'x') + "\"";
        const auto start = steady::now();
        const int32_t result = panel_set(object, "text", value.c_str());
        const long took = ms_since(start);
        lines->push_back({std::string(object) + ".text=" + value + "\r", result});
        if (result != 0) return took;
    }
    return -1;
}

// The bytes after the last CR: the first bytes of a cut line, or nothing.
std::string after_last_cr(const std::string &wire) {
    const size_t end = wire.rfind('\r');
    return wire.substr(end == std::string::npos ? 0 : end + 1);
}

// A panel that stops reading until a write times out, then reads again, on a pty as the kernel
// makes it, with lines of value_length characters and more: the line being written when the
// queue filled is reported not sent, and its first bytes on the wire are finished by the next
// line's write before that line, so the panel sees only whole lines. The offset in the cut line
// at which the queue filled goes to cut_at (0: at a line end).
void run_stalled_panel(size_t value_length, size_t *cut_at) {
    pty_peer peer(false);
    testing::internal::CaptureStdout();
    ASSERT_EQ(panel_start_device(peer.path.c_str()), 0);

    std::atomic<int> stage{0}; // 1: the panel may read; 2: it has read all there was
    std::string before_more, wire;
    const std::string last = "p.value=end\r";
    std::thread panel([&] {
        while (stage == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        before_more = drain(peer);
        wire = before_more;
        stage = 2;
        while (wire.size() < last.size() ||
               wire.compare(wire.size() - last.size(), last.size(), last) != 0) {
            const std::string got = peer.receive(1 << 20, 300);
            if (got.empty()) break;
            wire += got;
        }
    });

    std::vector<sent_line> lines;
    const long cut_ms = set_until_cut(value_length, &lines);
    stage = 1;
    while (stage != 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const char *value : {"\"after\"", "\"x\""}) {
        EXPECT_EQ(panel_set("e1", "text", value), 0);
        lines.push_back({std::string("e1.text=") + value + "\r", 0});
    }
    EXPECT_EQ(panel_set("p", "value", "end"), 0);
    lines.push_back({last, 0});
    panel.join();
    testing::internal::GetCapturedStdout();

    ASSERT_GE(cut_ms, 0) << "the pty queue never filled";
    // One write time-out for the line, not one for each piece of it.
    EXPECT_GE(cut_ms, 900);
    EXPECT_LT(cut_ms, 2500);

    // What the stalled panel got ends with the first bytes of the cut line, or at a line end.
    const std::string fragment = after_last_cr(before_more);
    ASSERT_EQ(lines.back().result, 0);
    const std::string &cut_line = lines[lines.size() - 4].text;
    ASSERT_LT(fragment.size(), cut_line.size());
    EXPECT_EQ(cut_line.compare(0, fragment.size(), fragment), 0) << fragment;
    *cut_at = fragment.size();
    EXPECT_TRUE(whole_lines(wire, lines));
    // A line begun on the wire is finished there.
    if (!fragment.empty()) {
        EXPECT_NE(wire.find("\r" + cut_line), std::string::npos);
    }
}

// The default panel sends a set of any length whole, and traces it whole.
TEST(PanelPty, LongSetsGoOutWhole) {
    pty_peer peer;
    testing::internal::CaptureStdout();
    ASSERT_EQ(panel_start_device(peer.path.c_str()), 0);
    std::string traced;
    for (const size_t length : {size_t{512}, size_t{1000}, size_t{70000}, size_t{1000000}}) {
        SCOPED_TRACE("a line of " + std::to_string(length) + " bytes");
        const std::string value(length - 9, 'v'); // "e1.text=" and the CR
        const std::string line = "e1.text=" + value + "\r";
        std::string read;
        std::thread panel([&] { read = peer.receive(line.size(), 20000); });
        EXPECT_EQ(panel_set("e1", "text", value.c_str()), 0);
        panel.join();
        EXPECT_EQ(read.size(), line.size());
        EXPECT_TRUE(read == line) << "the line came otherwise";
        EXPECT_EQ(peer.receive(1, 100), "");
        traced += "<-e1.text=" + value + "\n";
    }
    com_close();
    EXPECT_TRUE(testing::internal::GetCapturedStdout() == traced);
}

TEST(PanelPty, StalledPanelGetsEveryLineWholeOrNotAtAll) {
    std::vector<size_t> offsets;
    for (const size_t value_length : {20u, 61u, 140u, 263u, 390u, 440u}) {
        SCOPED_TRACE("values of " + std::to_string(value_length) + " characters and more");
        size_t cut_at = 0;
        run_stalled_panel(value_length, &cut_at);
        if (HasFatalFailure()) return;
        offsets.push_back(cut_at);
    }
    std::string shown;
    size_t inside = 0;
    for (const size_t offset : offsets) {
        shown += " " + std::to_string(offset);
        inside += offset != 0;
    }
    std::printf("[measured] the queue filled at offsets%s of the cut lines\n", shown.c_str());
    // Runs whose cut fell on a line end have no rest to finish; most cut inside a line.
    EXPECT_GE(inside, 3u) << "cut offsets:" << shown;
}

// A line cut when the device goes away: its rest belongs to the old device. The device back
// under the same name (a new pty behind the same path) gets the next line whole as its first
// bytes, with no rest and no CR before it.
TEST(PanelPty, AfterACutAndAReplugTheNewDeviceGetsTheNextWholeLine) {
    char pattern[] = "/tmp/ostrel-panel-replug.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, link = dir + "/port", next = dir + "/next";
    const auto point_at = [&](const pty_peer &peer) {
        return symlink(peer.path.c_str(), next.c_str()) == 0 &&
               rename(next.c_str(), link.c_str()) == 0;
    };
    std::string fragment;
    // The queue may happen to fill at a line end: then try again with other lengths.
    for (size_t run = 0; run < 3 && fragment.empty(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto peer = std::make_unique<pty_peer>(false);
        ASSERT_TRUE(point_at(*peer));
        testing::internal::CaptureStdout();
        ASSERT_EQ(panel_start_device(link.c_str()), 0);
        std::vector<sent_line> lines;
        ASSERT_GE(set_until_cut(100 + 37 * run, &lines), 0) << "the pty queue never filled";
        fragment = after_last_cr(drain(*peer));
        const std::string &cut_line = lines.back().text;
        EXPECT_LT(fragment.size(), cut_line.size());
        EXPECT_EQ(cut_line.compare(0, fragment.size(), fragment), 0) << fragment;

        // Unplugged: the loss is noticed; replugged: the reopen finds the new device.
        unlink(link.c_str());
        peer->hang_up();
        char object[PANEL_OBJECT_SIZE], name[PANEL_NAME_SIZE], value[PANEL_VALUE_SIZE];
        EXPECT_EQ(panel_poll_event_wait(object, name, value, 2000), -1);
        EXPECT_EQ(panel_is_open(), 0);
        auto back = std::make_unique<pty_peer>(false);
        ASSERT_TRUE(point_at(*back));
        ASSERT_EQ(panel_reopen(5000), 0);
        EXPECT_EQ(panel_set("p", "value", "1"), 0);
        EXPECT_EQ(back->receive(10), "p.value=1\r");
        EXPECT_EQ(back->receive(1, 200), "") << "more than the next line";
        testing::internal::GetCapturedStdout();
        com_close();
    }
    EXPECT_FALSE(fragment.empty()) << "every cut fell on a line end";
    unlink(link.c_str());
    rmdir(dir.c_str());
}

// A query on a panel that does not read: its line is never written whole, so it returns once
// the one time-out has passed, saying so, without waiting for a reply as well.
TEST(PanelPty, QueryOnAStalledPanel) {
    pty_peer peer(false);
    testing::internal::CaptureStdout();
    ASSERT_EQ(panel_start_device(peer.path.c_str()), 0);
    peer.fill_host_output();
    char value[PANEL_VALUE_SIZE] = "z";
    const auto start = steady::now();
    EXPECT_EQ(panel_query("a1", "value", value), -1);
    const long took = ms_since(start);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "<-a1.value?\nError: query a1.value? not sent\n");
    EXPECT_STREQ(value, "");
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 1800);
}

// A panel that reads again while the query line waits, and never answers: the query still
// ends one time-out after it began.
TEST(PanelPty, QueryDeadlineCountsFromItsFirstWrite) {
    pty_peer peer(false);
    testing::internal::CaptureStdout();
    ASSERT_EQ(panel_start_device(peer.path.c_str()), 0);
    peer.fill_host_output();
    std::string wire;
    std::thread panel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        for (std::string got; !(got = peer.receive(1 << 20, 600)).empty();)
            wire += got;
    });
    char value[PANEL_VALUE_SIZE];
    const auto start = steady::now();
    EXPECT_EQ(panel_query("a1", "value", value), -1);
    const long took = ms_since(start);
    panel.join();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "<-a1.value?\nError: query a1.value? timed out\n");
    ASSERT_GE(wire.size(), 10u);
    EXPECT_EQ(wire.substr(wire.size() - 10), "a1.value?\r");
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 1600); // a time-out that starts after the write would end at 1700 ms
}

// The timed poll: it returns with an event as soon as one is there, and otherwise once its time
// has passed, waiting in the port read, not spinning; status lines do not end it early.
TEST(PanelPty, TimedPoll) {
    const struct {
        const char *name;
        const char *sent_before; // in the host's input before the poll
        const char *sent_during; // sent 150 ms into the poll
        uint32_t timeout_ms;
        int32_t result;
        long min_ms, max_ms;
    } cases[] = {
        {"nothing comes", "", "", 600, -1, 590, 1100},
        {"only a status line comes", "", "C+\r\n", 600, -1, 590, 1100},
        {"an event comes", "", "E+b1.clicked=1\r\n", 3000, 0, 140, 1000},
        {"an event is waiting", "E+b1.clicked=1\r\n", "", 3000, 0, 0, 200},
        {"0 ms, nothing there", "", "", 0, -1, 0, 100},
        {"0 ms, an event is waiting", "E+b1.clicked=1\r\n", "", 0, 0, 0, 100},
    };
    for (const auto &c : cases) {
        pty_peer peer(false);
        testing::internal::CaptureStdout();
        ASSERT_EQ(panel_start_device(peer.path.c_str()), 0);
        if (*c.sent_before != '\0') {
            peer.send(c.sent_before);
            ASSERT_TRUE(host_has_input(peer, 1000)) << c.name;
        }
        std::thread panel([&] {
            if (*c.sent_during == '\0') return;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            peer.send(c.sent_during);
        });
        char object[PANEL_OBJECT_SIZE] = "", name[PANEL_NAME_SIZE] = "", value[PANEL_VALUE_SIZE];
        const long cpu_before = thread_cpu_ms();
        const auto start = steady::now();
        const int32_t result = panel_poll_event_wait(object, name, value, c.timeout_ms);
        const long took = ms_since(start);
        const long cpu = thread_cpu_ms() - cpu_before;
        panel.join();
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_GE(took, c.min_ms) << c.name;
        EXPECT_LT(took, c.max_ms) << c.name;
        EXPECT_LT(cpu, 50) << c.name << ": the wait spun";
        if (c.result == 0) {
            EXPECT_EQ(std::string(object) + "." + name, "b1.clicked") << c.name;
            EXPECT_EQ(out, "->E+b1.clicked=1\n") << c.name;
        } else {
            EXPECT_EQ(out, "") << c.name;
        }
    }
}

// A device that goes away and comes back under the same name, a link moved to a new pty: the
// reopen waits quietly and without using the processor while it is gone, gives up when its
// time is up, and once the device is back opens it with the old link's partial line forgotten;
// the new panel's first burst is read whole.
TEST(PanelPty, ReopenWaitsForTheDeviceToComeBack) {
    char pattern[] = "/tmp/ostrel-panel-reopen.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, link = dir + "/port", next = dir + "/next";
    const auto point_at = [&](const pty_peer &peer) {
        return symlink(peer.path.c_str(), next.c_str()) == 0 &&
               rename(next.c_str(), link.c_str()) == 0;
    };
    auto peer = std::make_unique<pty_peer>();
    ASSERT_TRUE(point_at(*peer));
    testing::internal::CaptureStdout();
    ASSERT_EQ(panel_start_device(link.c_str()), 0);
    char object[PANEL_OBJECT_SIZE], name[PANEL_NAME_SIZE], value[PANEL_VALUE_SIZE];
    peer->send("E+b1.clicked=1\rE+b2.cl");
    ASSERT_EQ(panel_poll_event_wait(object, name, value, 2000), 0);
    EXPECT_STREQ(object, "b1");
    unlink(link.c_str());
    peer->hang_up();
    EXPECT_EQ(panel_poll_event_wait(object, name, value, 2000), -1);
    EXPECT_EQ(panel_is_open(), 0);

    // Gone: tries at 0, 500 and 700 ms, then gives up.
    auto start = steady::now();
    long cpu = thread_cpu_ms();
    EXPECT_EQ(panel_reopen(700), -1);
    EXPECT_GE(ms_since(start), 690);
    EXPECT_LT(ms_since(start), 2000);
    EXPECT_LT(thread_cpu_ms() - cpu, 50);

    // Back after a while, as the kernel makes a pty.
    auto back = std::make_unique<pty_peer>(false);
    std::thread plug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        point_at(*back);
    });
    start = steady::now();
    cpu = thread_cpu_ms();
    EXPECT_EQ(panel_reopen(PANEL_REOPEN_FOREVER), 0);
    const long reopened_ms = ms_since(start);
    plug.join();
    EXPECT_GE(reopened_ms, 790);
    EXPECT_LT(reopened_ms, 800 + PANEL_REOPEN_INTERVAL_MS + 1000);
    EXPECT_LT(thread_cpu_ms() - cpu, 50);
    EXPECT_EQ(panel_is_open(), 1);

    back->send("icked=1\rE+b3.clicked=1\rE+b4.clicked=1\r");
    std::vector<std::string> got;
    while (got.size() < 2 && panel_poll_event_wait(object, name, value, 2000) == 0)
        got.push_back(std::string(object) + "." + name + "=" + value);
    EXPECT_EQ(got, (std::vector<std::string>{"b3.clicked=1", "b4.clicked=1"}));
    EXPECT_EQ(panel_set("e1", "text", "1"), 0);
    EXPECT_EQ(back->receive(10), "e1.text=1\r");

    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, out.find("Error")), "->E+b1.clicked=1\n");
    EXPECT_EQ(out.substr(out.find('\n', out.find("Error")) + 1),
              "->E+b3.clicked=1\n->E+b4.clicked=1\n<-e1.text=1\n");
    std::printf("[measured] reopened %ld ms after the device went away for 800 ms\n", reopened_ms);
    com_close();
    unlink(link.c_str());
    rmdir(dir.c_str());
}

} // namespace
