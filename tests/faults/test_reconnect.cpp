// The widget demo with --reconnect, natively and under Wine, on a device name that is missing
// at the start and again later: it waits without using the processor, opens the device once it
// is there, greets, answers, and ends at once on SIGTERM while it waits.
#include "tests/faults/fault_host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string GREETING = "e1.text=\"Test get started, please click button\"\r";
const std::string B1_ANSWER = "e1.text=\"button1 clicked\"\ra1.value=1.gif\r";
constexpr long IDLE_CPU_MS = 50;
constexpr int IDLE_MS = 5000;

struct platform {
    const char *label;
    bool wine;
    int start_ms;  // how long the program may take to start and say it waits
    int settle_ms; // how long its helpers may keep busy after that
    int end_ms;    // how long it may take to end on SIGTERM
};

void PrintTo(const platform &p, std::ostream *os) {
    *os << p.label;
}

void report(const std::string &what) {
    std::printf("[measured] %s\n", what.c_str());
}

class reconnect : public testing::TestWithParam<platform> {
  protected:
    std::string dir;
    std::string link;
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-reconnect.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        link = dir + "/port";
    }
    void TearDown() override {
        unlink(link.c_str());
        rmdir(dir.c_str());
    }
    std::unique_ptr<host_run> start() const {
#ifdef OSTREL_WINE_RUN
        if (GetParam().wine)
            return std::make_unique<host_run>(
                OSTREL_WINE_RUN,
                std::vector<std::string>{link, OSTREL_WINDOWS_BIN "/ostrel.exe", "--reconnect"});
#endif
        return std::make_unique<host_run>(OSTREL_PATH,
                                          std::vector<std::string>{"--reconnect", link});
    }
    // The name the program gives its port: the device given, or COM1 under Wine.
    std::string port() const {
        return GetParam().wine ? "COM1" : link;
    }
};

TEST_P(reconnect, WaitsIdleForAMissingPortThenGreetsAndEndsOnSigterm) {
    const platform &p = GetParam();
    auto host = start();
    const std::string waiting = "Waiting for serial port " + port() + "...";
    ASSERT_TRUE(host->await_console("Ostrel get started!", p.start_ms)) << host->console_text();
    ASSERT_TRUE(
        host->await_console("Error: cannot open serial port " + port() + ": ", 5000, nullptr, true))
        << host->console_text();
    ASSERT_TRUE(host->await_console(waiting, 5000)) << host->console_text();
    usleep(static_cast<useconds_t>(p.settle_ms) * 1000);

    // Waiting for the device: once a line, and no processor time to speak of.
    const long cpu_before = host->group_cpu_ms();
    usleep(IDLE_MS * 1000);
    const long idle_cpu = host->group_cpu_ms() - cpu_before;
    EXPECT_LT(idle_cpu, IDLE_CPU_MS);
    EXPECT_EQ(host->console().size(), 3u) << host->console_text();
    report(std::string(p.label) + ": waiting for a missing port: " + std::to_string(idle_cpu) +
           " ms CPU over " + std::to_string(IDLE_MS) + " ms");

    // The device comes: the program opens it within a try or two, greets and answers.
    panel_end panel;
    ASSERT_EQ(symlink(panel.path().c_str(), link.c_str()), 0);
    const auto plugged = fault_clock::now();
    fault_clock::time_point greeted;
    EXPECT_TRUE(panel.await_wire(GREETING, 5000, &greeted)) << host->console_text();
    EXPECT_TRUE(host->await_console("Serial port " + port() + " reopened", 2000))
        << host->console_text();
    EXPECT_LT(ms_between(plugged, greeted), 500 + 2000);
    report(std::string(p.label) + ": greeted " + std::to_string(ms_between(plugged, greeted)) +
           " ms after the device came");
    ASSERT_TRUE(panel.await_open(2000));
    panel.send("E+b1.clicked=1\r\n");
    EXPECT_TRUE(panel.await_wire(B1_ANSWER, 3000)) << host->console_text();

    // Gone again: the loss and the wait are told once, and SIGTERM ends the wait at once.
    unlink(link.c_str());
    panel.hang_up();
    EXPECT_TRUE(host->await_console("Error: serial port lost: ", 3000, nullptr, true))
        << host->console_text();
    EXPECT_TRUE(host->await_console(waiting, 2000)) << host->console_text();
    usleep(700 * 1000);
    EXPECT_EQ(host->count(waiting), 2) << host->console_text();
    const auto termed = fault_clock::now();
    host->signal(SIGTERM);
    fault_clock::time_point ended;
    EXPECT_EQ(host->await_exit(5000, &ended), 128 + SIGTERM);
    EXPECT_LT(ms_between(termed, ended), p.end_ms);
    EXPECT_EQ(host->errors(), "");
    report(std::string(p.label) + ": ended " + std::to_string(ms_between(termed, ended)) +
           " ms after SIGTERM while waiting");
}

INSTANTIATE_TEST_SUITE_P(Native, reconnect,
                         testing::Values(platform{"native", false, 5000, 0, 1000}),
                         [](const testing::TestParamInfo<platform> &info) {
                             return std::string(info.param.label);
                         });
#ifdef OSTREL_WINE_RUN
// Wine starts slowly, its services keep busy for a moment after the program runs, and the run
// ends only once Wine's server has stopped as well.
INSTANTIATE_TEST_SUITE_P(Wine, reconnect,
                         testing::Values(platform{"wine", true, 60000, 2000, 3000}),
                         [](const testing::TestParamInfo<platform> &info) {
                             return std::string(info.param.label);
                         });
#endif

} // namespace
