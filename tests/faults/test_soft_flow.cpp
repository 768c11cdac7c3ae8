// The widget demo on a port left with XON/XOFF on (as a driver or an earlier program may leave
// it), natively and under Wine: without --xonxoff the bytes 0x11 and 0x13 are data and stop
// nothing; with it, the panel's 0x13 pauses the host's output and its 0x11 lets it go on.
#include "tests/faults/fault_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <ostream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string GREETING = "e1.text=\"Test get started, please click button\"\r";
const std::string B1_ANSWER = "e1.text=\"button1 clicked\"\ra1.value=1.gif\r";
const std::string B2_ANSWER = "e1.text=\"button2 clicked\"\ra1.value=2.gif\r";

struct platform {
    const char *label;
    bool wine;
    int start_ms; // how long the program may take to start and open its port
};

void PrintTo(const platform &p, std::ostream *os) {
    *os << p.label;
}

class soft_flow : public testing::TestWithParam<platform> {
  protected:
    panel_end panel;
    void SetUp() override {
        // The state the port is left in before the program opens it.
        const int fd = open(panel.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios tio;
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        tio.c_iflag |= IXON | IXOFF;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
        close(fd);
    }
    // Starts the widget demo on the panel's pty and takes its greeting.
    std::unique_ptr<host_run> start(std::vector<std::string> args) {
        std::unique_ptr<host_run> host;
#ifdef OSTREL_WINE_RUN
        if (GetParam().wine) {
            args.insert(args.begin(), {panel.path(), OSTREL_WINDOWS_BIN "/ostrel.exe"});
            host = std::make_unique<host_run>(OSTREL_WINE_RUN, args);
        }
#endif
        if (!host) {
            args.push_back(panel.path());
            host = std::make_unique<host_run>(OSTREL_PATH, args);
        }
        EXPECT_TRUE(panel.await_wire(GREETING, GetParam().start_ms)) << host->console_text();
        EXPECT_TRUE(panel.await_open(2000));
        return host;
    }
};

TEST_P(soft_flow, FlowBytesInValuesAreDataAndTheNextClickIsAnswered) {
    auto host = start({});
    panel.send("E+b1.clicked=A\x11"
               "B\r\n");
    EXPECT_TRUE(host->await_console("->E+b1.clicked=A\x11"
                                    "B",
                                    3000))
        << host->console_text();
    EXPECT_TRUE(panel.await_wire(B1_ANSWER, 3000)) << host->console_text();
    panel.send("E+b2.clicked=\x13\r\n");
    EXPECT_TRUE(host->await_console("->E+b2.clicked=\x13", 3000)) << host->console_text();
    EXPECT_TRUE(panel.await_wire(B2_ANSWER, 3000)) << host->console_text();
    panel.send("E+b1.clicked=1\r\n");
    EXPECT_TRUE(panel.await_wire(B1_ANSWER, 3000)) << host->console_text();
    EXPECT_EQ(host->errors(), "");
}

TEST_P(soft_flow, ChosenXoffPausesTheAnswerUntilXon) {
    auto host = start({"--xonxoff"});
    panel.send("\x13");
    usleep(200 * 1000);
    panel.send("E+b1.clicked=1\r\n");
    EXPECT_TRUE(host->await_console("->E+b1.clicked=1", 3000)) << host->console_text();
    EXPECT_FALSE(panel.await_wire("e1.text=", 700)) << "output went on after an XOFF";
    panel.send("\x11");
    EXPECT_TRUE(panel.await_wire(B1_ANSWER, 3000)) << host->console_text();
    // The flow control bytes were the line's, not data.
    EXPECT_EQ(host->count("->", true), 1) << host->console_text();
    EXPECT_EQ(host->errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Native, soft_flow, testing::Values(platform{"native", false, 5000}),
                         [](const testing::TestParamInfo<platform> &info) {
                             return std::string(info.param.label);
                         });
#ifdef OSTREL_WINE_RUN
INSTANTIATE_TEST_SUITE_P(Wine, soft_flow, testing::Values(platform{"wine", true, 60000}),
                         [](const testing::TestParamInfo<platform> &info) {
                             return std::string(info.param.label);
                         });
#endif

} // namespace
