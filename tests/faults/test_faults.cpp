// The demos against a faulty panel or port, end to end over a pty pair: the right error line,
// the right exit or recovery, no CPU spent while waiting, no byte lost that the program could
// keep.
#include "tests/faults/fault_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string OSTREL = OSTREL_PATH;
const std::string TEMPCTL = TEMPCTL_PATH;
const std::string BANNER = "Ostrel get started!";
const std::string GREETING = "e1.text=\"Test get started, please click button\"\r";
const std::string B1_ANSWER = "e1.text=\"button1 clicked\"\ra1.value=1.gif\r";
const std::string LOST = "Error: serial port lost: ";

// A program that waits on the port may use this much CPU over a wait of a second or two.
constexpr long IDLE_CPU_MS = 50;

void report(const std::string &what) {
    std::printf("[measured] %s\n", what.c_str());
}

// The program's CPU time over ms milliseconds of waiting; fails when it is not near zero.
long expect_idle(host_run &host, int ms, const char *while_doing) {
    const long before = host.cpu_ms();
    usleep(static_cast<useconds_t>(ms) * 1000);
    const long used = host.cpu_ms() - before;
    EXPECT_LT(used, IDLE_CPU_MS) << "busy while " << while_doing;
    report(std::string(while_doing) + ": " + std::to_string(used) + " ms CPU over " +
           std::to_string(ms) + " ms");
    return used;
}

// What must hold at the end of every run: nothing on standard error, no byte dropped by the
// ring, no line dropped by the queue.
void expect_nothing_lost(host_run &host) {
    EXPECT_EQ(host.errors(), "");
    EXPECT_EQ(host.count("Error: Fifo is full!"), 0) << host.console_text();
    EXPECT_EQ(host.count("Error:msg queue overrun!"), 0) << host.console_text();
}

// Starts the widget demo on the panel's pty and takes its greeting.
std::unique_ptr<host_run> start_ostrel(panel_end &panel) {
    auto host = std::make_unique<host_run>(OSTREL, std::vector<std::string>{panel.path()});
    EXPECT_TRUE(panel.await_wire(GREETING, 5000)) << host->console_text();
    EXPECT_TRUE(panel.await_open(2000));
    return host;
}

std::string click(const std::string &object) {
    return "E+" + object + ".clicked=1\r\n";
}

void expect_click_answered(panel_end &panel, host_run &host) {
    panel.send(click("b1"));
    EXPECT_TRUE(panel.await_wire(B1_ANSWER, 3000)) << host.console_text();
}

struct open_case {
    const char *label;
    const char *demo;
    const char *device;
    const char *reason;
};

void PrintTo(const open_case &c, std::ostream *os) {
    *os << c.label;
}

class open_fails : public testing::TestWithParam<open_case> {};

// A port that cannot be opened: the reason on the console, status 1, at once.
TEST_P(open_fails, ReportsWhyAndExits1) {
    const open_case &c = GetParam();
    const bool widget = std::string(c.demo) == "ostrel";
    host_run host(widget ? OSTREL : TEMPCTL, {c.device});
    fault_clock::time_point exited;
    EXPECT_EQ(host.await_exit(3000, &exited), 1);
    const long ms = ms_between(host.started(), exited);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(host.console_text(), (widget ? BANNER + "\n" : std::string()) +
                                       "Error: cannot open serial port " + c.device + ": " +
                                       c.reason + "\n");
    expect_nothing_lost(host);
    report(std::string(c.label) + ": exit 1 after " + std::to_string(ms) + " ms");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, open_fails,
    testing::Values(open_case{"ostrel_missing", "ostrel", "/nonexistent/ostrel-panel",
                              "No such file or directory"},
                    open_case{"tempctl_missing", "tempctl", "/nonexistent/ostrel-panel",
                              "No such file or directory"},
                    open_case{"ostrel_not_a_tty", "ostrel", "/dev/null",
                              "Inappropriate ioctl for device"}),
    [](const testing::TestParamInfo<open_case> &info) { return info.param.label; });

struct busy_case {
    const char *label;
    const char *demo;
    bool held_by_ostrel; // else by a process holding an exclusive lock on the device
};

void PrintTo(const busy_case &c, std::ostream *os) {
    *os << c.label;
}

class device_busy : public testing::TestWithParam<busy_case> {};

// A device another process holds: the second program says so and exits 1; the holder's port is
// left as it was.
TEST_P(device_busy, SecondProgramExits1) {
    const busy_case &c = GetParam();
    panel_end panel;
    std::unique_ptr<host_run> first;
    int holder = -1;
    if (c.held_by_ostrel) {
        first = start_ostrel(panel);
    } else {
        holder = open(panel.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    const bool widget = std::string(c.demo) == "ostrel";
    host_run second(widget ? OSTREL : TEMPCTL, {panel.path()});
    fault_clock::time_point exited;
    EXPECT_EQ(second.await_exit(3000, &exited), 1);
    EXPECT_EQ(second.console_text(), (widget ? BANNER + "\n" : std::string()) +
                                         "Error: cannot open serial port " + panel.path() +
                                         ": Device or resource busy\n");
    expect_nothing_lost(second);
    report(std::string(c.label) + ": exit 1 after " +
           std::to_string(ms_between(second.started(), exited)) + " ms");
    if (first) {
        expect_click_answered(panel, *first);
        expect_nothing_lost(*first);
    } else {
        close(holder);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, device_busy,
                         testing::Values(busy_case{"ostrel_behind_a_lock", "ostrel", false},
                                         busy_case{"tempctl_behind_a_lock", "tempctl", false},
                                         busy_case{"ostrel_behind_ostrel", "ostrel", true}),
                         [](const testing::TestParamInfo<busy_case> &info) {
                             return info.param.label;
                         });

// Pulls the panel's end and checks: one loss line, status 1, promptly, nothing after it.
void expect_lost_and_exit(panel_end &panel, host_run &host, const char *label) {
    const size_t lines_before = host.console().size();
    const auto pulled = fault_clock::now();
    panel.hang_up();
    fault_clock::time_point said, exited;
    EXPECT_TRUE(host.await_console(LOST, 2000, &said, true)) << host.console_text();
    EXPECT_EQ(host.await_exit(2000, &exited), 1);
    const auto console = host.console();
    EXPECT_EQ(host.count(LOST, true), 1) << host.console_text();
    ASSERT_EQ(console.size(), lines_before + 1) << host.console_text();
    EXPECT_EQ(console.back().text.rfind(LOST, 0), 0u) << host.console_text();
    EXPECT_LT(ms_between(pulled, exited), 500);
    expect_nothing_lost(host);
    report(std::string(label) + ": \"" + console.back().text + "\" after " +
           std::to_string(ms_between(pulled, said)) + " ms, exit 1 after " +
           std::to_string(ms_between(pulled, exited)) + " ms");
}

class lost_idle : public testing::TestWithParam<const char *> {};

// The port goes away while the program blocks in its read.
TEST_P(lost_idle, ReportedOnceAndExits1) {
    const bool widget = std::string(GetParam()) == "ostrel";
    panel_end panel;
    std::unique_ptr<host_run> host;
    if (widget) {
        host = start_ostrel(panel);
    } else {
        host = std::make_unique<host_run>(TEMPCTL, std::vector<std::string>{panel.path()});
        ASSERT_TRUE(panel.await_open(5000));
        panel.send("E+p.value=21\r\n");
        ASSERT_TRUE(host->await_console("->E+p.value=21", 3000)) << host->console_text();
    }
    expect_idle(*host, 1500, (std::string(GetParam()) + " waiting for the panel").c_str());
    expect_lost_and_exit(panel, *host, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Faults, lost_idle, testing::Values("ostrel", "tempctl"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// The port goes away while a query waits for its reply: no time-out message, no set after it.
TEST(Faults, LostWhileQueryWaits) {
    panel_end panel;
    auto host = start_ostrel(panel);
    panel.send(click("b3"));
    fault_clock::time_point asked;
    ASSERT_TRUE(panel.await_wire("a1.value?\r", 3000, &asked));
    ASSERT_TRUE(host->await_console("<-a1.value?", 2000));
    expect_idle(*host, 400, "query waiting for its reply");
    EXPECT_LT(ms_between(asked, fault_clock::now()), 900) << "the query gave up before the loss";
    expect_lost_and_exit(panel, *host, "lost during query");
    EXPECT_EQ(host->count("Error: query", true), 0) << host->console_text();
}

// A panel that never answers: the query gives up after its time, and the program goes on; a
// reply that comes too late answers nothing.
TEST(Faults, QueryNeverAnswered) {
    panel_end panel;
    auto host = start_ostrel(panel);
    panel.send(click("b3"));
    fault_clock::time_point asked, gave_up;
    ASSERT_TRUE(panel.await_wire("a1.value?\r", 3000, &asked));
    const long cpu_before = host->cpu_ms();
    ASSERT_TRUE(host->await_console("Error: query a1.value? timed out", 3000, &gave_up))
        << host->console_text();
    const long cpu = host->cpu_ms() - cpu_before;
    const long waited = ms_between(asked, gave_up);
    EXPECT_GE(waited, 950);
    EXPECT_LT(waited, 1500);
    EXPECT_LT(cpu, IDLE_CPU_MS);
    report("query time-out after " + std::to_string(waited) + " ms, " + std::to_string(cpu) +
           " ms CPU");
    // The demo shows what the query gave: nothing.
    EXPECT_TRUE(panel.await_wire("e1.text=\r", 2000)) << host->console_text();

    panel.send("Q+a1.value=late.gif\r\n");
    ASSERT_TRUE(host->await_console("Warning: orphan query exists!", 2000)) << host->console_text();
    panel.send(click("b3"));
    ASSERT_TRUE(panel.await_wire("a1.value?\r", 3000));
    panel.send("Q+a1.value=fresh.gif\r\n");
    EXPECT_TRUE(panel.await_wire("e1.text=fresh.gif\r", 2000)) << host->console_text();
    expect_click_answered(panel, *host);
    EXPECT_EQ(host->count("<-e1.text=late.gif"), 0) << host->console_text();
    expect_idle(*host, 1000, "waiting after the time-out");
    expect_nothing_lost(*host);
}

// Lines on the wire: the number of times line appears whole.
int count_whole(const std::string &wire, const std::string &line) {
    int n = 0;
    for (size_t at = wire.find(line); at != std::string::npos; at = wire.find(line, at + 1))
        if (at == 0 || wire[at - 1] == '\r') ++n;
    return n;
}

// Waits up to timeout_ms for the n-th console line that starts with prefix; its time in at.
bool nth_line(host_run &host, const std::string &prefix, int n, int timeout_ms,
              fault_clock::time_point *at) {
    const auto deadline = fault_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        int seen = 0;
        for (const auto &line : host.console()) {
            if (line.text.rfind(prefix, 0) == 0 && ++seen == n) {
                *at = line.at;
                return true;
            }
        }
        usleep(10 * 1000);
    } while (fault_clock::now() < deadline);
    return false;
}

// The panel stops reading while the host writes: once the pty's queue is full each write gives
// up after its time-out and the program goes on, idle; when the panel reads again, every click
// still queued is answered, and then a new one.
TEST(Faults, PanelStopsReading) {
    panel_end panel;
    auto host = start_ostrel(panel);
    const size_t from = panel.wire_mark();

    // About 41 bytes of answer per click: far more than the pty queue holds.
    constexpr int CLICKS = 1000;
    std::string clicks;
    for (int i = 0; i < CLICKS; ++i)
        clicks += click("b1");
    // A new click behind them, answered only once the panel reads again.
    clicks += click("next");
    std::atomic<bool> stop_sending{false};
    std::thread sender([&] { panel.send(clicks, &stop_sending); });
    struct joined {
        std::atomic<bool> &stop;
        std::thread &thread;
        ~joined() {
            stop = true;
            thread.join();
        }
    } join_sender{stop_sending, sender};

    // The writes stall: no console line for a while.
    fault_clock::time_point last_fast;
    for (size_t seen = 0;;) {
        usleep(500 * 1000);
        const auto lines = host->console();
        if (lines.size() == seen) {
            last_fast = lines.back().at;
            break;
        }
        seen = lines.size();
    }
    const int answered_fast = host->count("<-", true);
    ASSERT_LT(answered_fast, 2 * CLICKS) << "the pty queue never filled";
    expect_idle(*host, 1500, "writing to a panel that does not read");

    // The program goes on: each set gives up after whole write time-outs, and its trace shows
    // when it does.
    std::vector<long> gaps;
    fault_clock::time_point previous = last_fast;
    for (int set = 1; set <= 2; ++set) {
        fault_clock::time_point at;
        if (!nth_line(*host, "<-", answered_fast + set, 8000, &at)) {
            ADD_FAILURE() << "no set traced for 8 s while the panel does not read: the program is "
                             "stuck, or its console lines wait in a buffer while it writes";
            break;
        }
        gaps.push_back(ms_between(previous, at));
        previous = at;
    }
    EXPECT_EQ(host->await_exit(0), -1) << "the program ended";
    std::string measured =
        "stalled after " + std::to_string(answered_fast) + " set traces; then sets";
    for (long gap : gaps) {
        measured += " " + std::to_string(gap) + " ms";
        // Whole write time-outs of 1000 ms each, at least one.
        const long seconds = (gap + 500) / 1000;
        EXPECT_GE(seconds, 1) << gap;
        EXPECT_LT(std::labs(gap - seconds * 1000), 200) << gap;
    }
    report(measured + " apart");
    const long cpu_stalled = host->cpu_ms();

    // The panel reads again: the rest of the clicks are answered, then a new one.
    const auto resumed = fault_clock::now();
    fault_clock::time_point done;
    ASSERT_TRUE(panel.await_wire("ostrel_demo2.visible=1\r", 10000, &done))
        << host->console().size() << " console lines";
    EXPECT_TRUE(host->await_console("<-ostrel_demo2.visible=1", 2000)) << host->console_text();
    report("after the panel read again, all clicks answered within " +
           std::to_string(ms_between(resumed, done)) + " ms; CPU while stalled " +
           std::to_string(cpu_stalled) + " ms in all");
    EXPECT_EQ(host->count("->E+b1.clicked=1"), CLICKS);
    EXPECT_EQ(host->count("<-e1.text=\"button1 clicked\""), CLICKS);
    EXPECT_EQ(host->count("<-a1.value=1.gif"), CLICKS);
    // Only sets caught by the stall (each lost at least one write time-out in it) may miss the
    // panel, and each may run into the line after it.
    const std::string wire = panel.wire_from(from);
    const int whole =
        count_whole(wire, "e1.text=\"button1 clicked\"\r") + count_whole(wire, "a1.value=1.gif\r");
    const int caught = static_cast<int>(ms_between(last_fast, resumed) / 1000) + 2;
    EXPECT_GE(whole, 2 * CLICKS - caught);
    report(std::to_string(2 * CLICKS - whole) + " of " + std::to_string(2 * CLICKS) +
           " set lines did not reach the panel whole");
    expect_idle(*host, 1000, "waiting after the stall");
    expect_nothing_lost(*host);
}

struct burst_case {
    const char *label;
    std::string bytes;
    int overflows; // "ctp_buf overflow" lines expected; -1: any number
};

// Seeded noise over every byte value. The click after it must follow an end mark: bytes glued
// to the noise are part of its last line.
std::string noise(size_t n) {
    std::string out;
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out += static_cast<char>(x >> 24);
    }
    return out;
}

std::string long_lines() {
    std::string out;
    for (int i = 0; i < 30; ++i)
        out += std::string(64 + i * 7, static_cast<char>('a' + i % 26)) + "\r\n";
    // The tail of a line too long to keep is no line of its own.
    out += "E+b2.value=" + std::string(60, 'x') + "E+b2.clicked=1\r\n";
    return out;
}

std::string nul_bytes() {
    std::string out(3000, '\0');
    out += "\r\n";
    for (int i = 0; i < 200; ++i)
        out += std::string(1, '\0') + "\r\n";
    return out;
}

void PrintTo(const burst_case &c, std::ostream *os) {
    *os << c.label;
}

class burst : public testing::TestWithParam<burst_case> {};

// Bad input in one burst, then a click: the click is answered, the host sends nothing else, and
// only the lines the burst calls for are on the console.
TEST_P(burst, ThenClickAnswered) {
    const burst_case &c = GetParam();
    panel_end panel;
    auto host = start_ostrel(panel);
    const size_t from = panel.wire_mark();
    const size_t console_from = host->console().size();
    panel.send(c.bytes);
    expect_click_answered(panel, *host);
    panel.drain(300);
    EXPECT_EQ(panel.wire_from(from), B1_ANSWER);

    const auto lines = host->console();
    int overflows = 0;
    for (size_t i = console_from; i < lines.size(); ++i) {
        const std::string &line = lines[i].text;
        if (line == "Error: ctp_buf overflow! reset buf") {
            ++overflows;
            continue;
        }
        const bool expected = line == "->E+b1.clicked=1" ||
                              line == "<-e1.text=\"button1 clicked\"" || line == "<-a1.value=1.gif";
        // Noise may hold short lines that look like events or replies; they are only traced.
        const bool noise_line =
            c.overflows < 0 &&
            (line.rfind("->", 0) == 0 || line == "Warning: orphan query exists!" ||
             line == "Error: event field too long! drop event");
        EXPECT_TRUE(expected || noise_line) << "console line " << i << ": " << line;
    }
    if (c.overflows >= 0) {
        EXPECT_EQ(overflows, c.overflows) << host->console_text();
    }
    EXPECT_EQ(host->count("->E+b1.clicked=1"), 1);
    report(std::string(c.label) + ": " + std::to_string(c.bytes.size()) + " bytes, " +
           std::to_string(overflows) + " overflow lines");
    expect_idle(*host, 1000, (std::string("waiting after ") + c.label).c_str());
    expect_nothing_lost(*host);
}

INSTANTIATE_TEST_SUITE_P(Faults, burst,
                         testing::Values(burst_case{"garbage", noise(8000) + "\r\n", -1},
                                         burst_case{"long_lines", long_lines(), 31},
                                         burst_case{"nul_bytes", nul_bytes(), 1}),
                         [](const testing::TestParamInfo<burst_case> &info) {
                             return info.param.label;
                         });

} // namespace
