// A port that goes away while the program only writes, natively and under Wine: a program that
// sets a property on a timer and never reads is told of the loss once and sees the link closed;
// the widget demo with --reconnect, lost in the middle of a write, waits for the port as it
// does after a lost read.
#include "tests/faults/fault_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string LOST = "Error: serial port lost: ";
const std::string GREETING = "e1.text=\"Test get started, please click button\"\r";

struct platform {
    const char *label;
    bool wine;
    int start_ms; // how long the program may take to start and open its port
};

void PrintTo(const platform &p, std::ostream *os) {
    *os << p.label;
}

void report(const std::string &what) {
    std::printf("[measured] %s\n", what.c_str());
}

class write_loss : public testing::TestWithParam<platform> {
  protected:
    // Runs a program of the native build, or the same program of the Windows build under Wine
    // with COM1 on device.
    std::unique_ptr<host_run> run(const std::string &native, const std::string &windows,
                                  const std::string &device, std::vector<std::string> args) const {
#ifdef OSTREL_WINE_RUN
        if (GetParam().wine) {
            args.insert(args.begin(), {device, std::string(OSTREL_WINDOWS_BIN "/") + windows});
            return std::make_unique<host_run>(OSTREL_WINE_RUN, args);
        }
#endif
        (void)windows;
        args.push_back(device);
        return std::make_unique<host_run>(native, args);
    }
    std::string port(const std::string &device) const {
        return GetParam().wine ? "COM1" : device;
    }
};

TEST_P(write_loss, WriteOnlyProgramIsToldOnceAndSeesTheLinkClosed) {
    const platform &p = GetParam();
    panel_end panel;
    auto host = run(SET_TIMER_PATH, "test_set_timer.exe", panel.path(), {});
    ASSERT_TRUE(panel.await_wire("n0.val=3\r", p.start_ms)) << host->console_text();
    const auto pulled = fault_clock::now();
    panel.hang_up();
    fault_clock::time_point said;
    EXPECT_TRUE(host->await_console(LOST, 3000, &said, true)) << host->console_text();
    EXPECT_EQ(host->await_exit(5000), 0) << host->console_text();
    EXPECT_EQ(host->count(LOST, true), 1) << host->console_text();
    // The set that met the loss and every one after it fail, with the link closed.
    const auto console = host->console();
    size_t loss = 0;
    while (loss < console.size() && console[loss].text.rfind(LOST, 0) != 0)
        loss++;
    ASSERT_LT(loss + 1, console.size()) << host->console_text();
    int closed_sets = 0;
    for (size_t i = loss + 1; i < console.size(); i++) {
        if (console[i].text.rfind("set ", 0) != 0) continue;
        EXPECT_NE(console[i].text.find(": -1 open 0"), std::string::npos) << console[i].text;
        closed_sets++;
    }
    EXPECT_EQ(closed_sets, 3) << host->console_text();
    EXPECT_EQ(host->errors(), "");
    report(std::string(p.label) + ": a write-only program was told \"" + console[loss].text +
           "\" " + std::to_string(ms_between(pulled, said)) + " ms after the hang-up");
}

TEST_P(write_loss, ReconnectingDemoLostInAWriteWaitsForThePort) {
    const platform &p = GetParam();
    char pattern[] = "/tmp/ostrel-write-loss.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string link = dir + "/port";
    auto panel = std::make_unique<panel_end>();
    ASSERT_EQ(symlink(panel->path().c_str(), link.c_str()), 0);
    auto host = run(OSTREL_PATH, "ostrel.exe", link, {"--reconnect"});
    EXPECT_TRUE(panel->await_wire(GREETING, p.start_ms)) << host->console_text();
    ASSERT_TRUE(panel->await_open(2000));

    // The panel stops reading: its input fills, and the answer to a click waits to be written.
    const int filler = open(panel->path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string returns(1024, '\r');
    while (write(filler, returns.data(), returns.size()) > 0) {
    }
    EXPECT_EQ(errno, EAGAIN);
    close(filler);
    panel->send("E+b1.clicked=1\r\n");
    ASSERT_TRUE(host->await_console("->E+b1.clicked=1", 5000)) << host->console_text();
    usleep(300 * 1000);
    unlink(link.c_str());
    panel->hang_up();

    const std::string waiting = "Waiting for serial port " + port(link) + "...";
    EXPECT_TRUE(host->await_console(LOST, 3000, nullptr, true)) << host->console_text();
    EXPECT_TRUE(host->await_console(waiting, 3000)) << host->console_text();
    usleep(700 * 1000);
    EXPECT_EQ(host->count(LOST, true), 1) << host->console_text();
    EXPECT_EQ(host->count(waiting), 1) << host->console_text();

    // The port comes back: the demo opens it and greets again.
    panel = std::make_unique<panel_end>();
    ASSERT_EQ(symlink(panel->path().c_str(), link.c_str()), 0);
    EXPECT_TRUE(panel->await_wire(GREETING, 5000)) << host->console_text();
    EXPECT_TRUE(host->await_console("Serial port " + port(link) + " reopened", 2000))
        << host->console_text();
    EXPECT_EQ(host->errors(), "");
    unlink(link.c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Native, write_loss, testing::Values(platform{"native", false, 5000}),
                         [](const testing::TestParamInfo<platform> &info) {
                             return std::string(info.param.label);
                         });
#ifdef OSTREL_WINE_RUN
INSTANTIATE_TEST_SUITE_P(Wine, write_loss, testing::Values(platform{"wine", true, 60000}),
                         [](const testing::TestParamInfo<platform> &info) {
                             return std::string(info.param.label);
                         });
#endif

} // namespace
