// The demos' own decisions over the scripted in-memory link: the command line, the ports list,
// the click table with its counter, and the set-point parse.
#include "demos/common/demo_args.h"
#include "demos/common/demo_ports.h"
#include "demos/common/demo_run.h"
#include "demos/ostrel/ostrel_app.h"
#include "demos/temp_ctl_demo/setpoint.h"
#include "panel/fifo.h"
#include "panel/msg.h"
#include "panel/panel.h"
#include "panel/panel_private.h"
#include "tests/mem_com.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace ostrel_impl;

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct args_case {
    std::vector<const char *> args; // after the program name
    int32_t exit_status;
    const char *device;
    uint32_t baud;
    int32_t xonxoff;
    int32_t list;
    int32_t reconnect = 0;
};

const args_case ARGS_CASES[] = {
    {{}, -1, nullptr, 0, 0, 0},
    {{"/dev/ttyUSB0"}, -1, "/dev/ttyUSB0", 0, 0, 0},
    {{"-b", "9600"}, -1, nullptr, 9600, 0, 0},
    {{"--baud", "9600", "COM3"}, -1, "COM3", 9600, 0, 0},
    {{"COM3", "--baud=57600"}, -1, "COM3", 57600, 0, 0},
    {{"--baud", "1"}, -1, nullptr, 1, 0, 0},
    {{"--baud", "4294967295"}, -1, nullptr, 4294967295u, 0, 0},
    {{"--baud", "0009600"}, -1, nullptr, 9600, 0, 0},
    {{"-b", "9600", "-b", "19200"}, -1, nullptr, 19200, 0, 0},
    {{"--xonxoff", "dev1"}, -1, "dev1", 0, 1, 0},
    {{"--xonxoff", "-b", "300"}, -1, nullptr, 300, 1, 0},
    {{"--list"}, -1, nullptr, 0, 0, 1},
    {{"-r"}, -1, nullptr, 0, 0, 0, 1},
    {{"dev1", "--reconnect", "-b", "300"}, -1, "dev1", 300, 0, 0, 1},
    {{"-h"}, 0, nullptr, 0, 0, 0},
    {{"--help"}, 0, nullptr, 0, 0, 0},
    // The speed: a positive decimal that fits 32 bits, and nothing else.
    {{"--baud"}, 2, nullptr, 0, 0, 0},
    {{"-b"}, 2, nullptr, 0, 0, 0},
    {{"--baud="}, 2, nullptr, 0, 0, 0},
    {{"--baud", ""}, 2, nullptr, 0, 0, 0},
    {{"--baud", "0"}, 2, nullptr, 0, 0, 0},
    {{"--baud", "000"}, 2, nullptr, 0, 0, 0},
    {{"--baud", "-9600"}, 2, nullptr, 0, 0, 0},
    {{"--baud", "+9600"}, 2, nullptr, 0, 0, 0},
    {{"--baud", " 9600"}, 2, nullptr, 0, 0, 0},
    {{"--baud", "9600 "}, 2, nullptr, 0, 0, 0},
    {{"--baud", "96k"}, 2, nullptr, 0, 0, 0},
    {{"--baud", "0x2580"}, 2, nullptr, 0, 0, 0},
    {{"--baud", "9.6"}, 2, nullptr, 0, 0, 0},
    {{"--baud", "4294967296"}, 2, nullptr, 0, 0, 0},
    {{"--baud", "18446744073709551617"}, 2, nullptr, 0, 0, 0},
    {{"-b9600"}, 2, nullptr, 0, 0, 0},
    // Options that take no value, or must stand alone, and everything unknown.
    {{"--xonxoff=1"}, 2, nullptr, 0, 0, 0},
    {{"--reconnect=1"}, 2, nullptr, 0, 0, 0},
    {{"-r1"}, 2, nullptr, 0, 0, 0},
    {{"--list", "-r"}, 2, nullptr, 0, 0, 0},
    {{"--list", "dev1"}, 2, nullptr, 0, 0, 0},
    {{"-b", "9600", "--list"}, 2, nullptr, 0, 0, 0},
    {{"-h", "dev1"}, 2, nullptr, 0, 0, 0},
    {{"dev1", "dev2"}, 2, nullptr, 0, 0, 0},
    {{"-x"}, 2, nullptr, 0, 0, 0},
    {{"--bau", "9600"}, 2, nullptr, 0, 0, 0},
    {{"--bauds", "9600"}, 2, nullptr, 0, 0, 0},
    {{"-"}, 2, nullptr, 0, 0, 0},
    {{"--"}, 2, nullptr, 0, 0, 0},
};

TEST(DemoArgs, ReadsOptionsAndDeviceAndRefusesMisuse) {
    for (const args_case &c : ARGS_CASES) {
        std::vector<char *> argv{const_cast<char *>("demo")};
        std::string shown;
        for (const char *arg : c.args) {
            argv.push_back(const_cast<char *>(arg));
            shown += std::string(" '") + arg + "'";
        }
        argv.push_back(nullptr);
        SCOPED_TRACE("demo" + shown);
        CaptureStdout();
        CaptureStderr();
        const demo_options got =
            demo_args(static_cast<int>(argv.size() - 1), argv.data(), "demo", "A demo.");
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(got.exit_status, c.exit_status);
        // Help on standard output, a misuse on standard error, nothing when it goes on.
        EXPECT_EQ(out.rfind("usage: demo [OPTIONS] [DEVICE]\n", 0) == 0, c.exit_status == 0);
        EXPECT_EQ(err.rfind("usage: demo [OPTIONS] [DEVICE]\n", 0) == 0, c.exit_status == 2);
        if (c.exit_status != -1) continue;
        EXPECT_EQ(out + err, "");
        EXPECT_STREQ(got.device, c.device);
        EXPECT_EQ(got.baud, c.baud);
        EXPECT_EQ(got.xonxoff, c.xonxoff);
        EXPECT_EQ(got.list, c.list);
        EXPECT_EQ(got.reconnect, c.reconnect);
    }
}

TEST(DemoArgs, HandsSpeedAndFlowControlToTheLinkOnlyWhenGiven) {
    // Marks that no call has touched the link's settings.
    constexpr uint32_t UNTOUCHED_BAUD = 7;
    constexpr int32_t UNTOUCHED_XONXOFF = -1;
    const struct {
        demo_options options;
        uint32_t baud;
        int32_t xonxoff;
    } cases[] = {
        {{-1, nullptr, 0, 0, 0, 0}, UNTOUCHED_BAUD, UNTOUCHED_XONXOFF},
        {{-1, nullptr, 9600, 0, 0, 0}, 9600, UNTOUCHED_XONXOFF},
        {{-1, nullptr, 0, 1, 0, 1}, UNTOUCHED_BAUD, 1},
        {{-1, "dev", 4294967295u, 1, 0, 0}, 4294967295u, 1},
    };
    ostrel_panel *p = panel_default();
    for (const auto &c : cases) {
        mem_com_reset();
        p->link.config.baud = UNTOUCHED_BAUD;
        p->link.config.xonxoff = UNTOUCHED_XONXOFF;
        demo_apply_link_options(c.options);
        EXPECT_EQ(p->link.config.baud, c.baud);
        EXPECT_EQ(p->link.config.xonxoff, c.xonxoff);
        // The next open applies them.
        ASSERT_EQ(panel_start_device("mem"), 0);
        EXPECT_EQ(mem_com.baud, c.baud);
        EXPECT_EQ(mem_com.xonxoff, c.xonxoff);
    }
}

com_port_info port(const char *name, const char *about) {
    com_port_info p;
    std::snprintf(p.name, sizeof p.name, "%s", name);
    std::snprintf(p.about, sizeof p.about, "%s", about);
    return p;
}

// Runs demo_print_ports into a temporary file; its exit status and what it printed.
std::pair<int32_t, std::string> printed(const std::vector<com_port_info> &ports, int32_t count) {
    std::FILE *out = std::tmpfile();
    const int32_t status =
        demo_print_ports(out, ports.data(), count, static_cast<uint32_t>(ports.size()));
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    text.resize(std::fread(&text[0], 1, text.size(), out));
    std::fclose(out);
    return {status, text};
}

TEST(DemoPorts, OnePortALineNameFirst) {
    const std::vector<com_port_info> two = {port("/dev/ttyS0", "pnp PNP0501 (serial)"),
                                            port("/dev/ttyUSB0", "")};
    const struct {
        const char *label;
        std::vector<com_port_info> ports;
        int32_t count;
        int32_t status;
        std::string text;
    } cases[] = {
        {"none", {}, 0, 0, "no serial ports found\n"},
        {"two", two, 2, 0, "/dev/ttyS0  pnp PNP0501 (serial)\n/dev/ttyUSB0\n"},
        {"more than fit", two, 7, 0,
         "/dev/ttyS0  pnp PNP0501 (serial)\n/dev/ttyUSB0\n"
         "Warning: 5 more serial ports not shown\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(printed(c.ports, c.count), std::make_pair(c.status, c.text));
    }
    errno = ENOENT;
    EXPECT_EQ(printed({}, -1), std::make_pair(1, std::string("Error: cannot list serial ports: ") +
                                                     std::strerror(ENOENT) + "\n"));
}

class ClickTable : public ::testing::Test {
  protected:
    void SetUp() override {
        mem_com_reset();
        msg_reset(&panel_default()->msg);
        ASSERT_EQ(panel_start_device("mem"), 0);
        click_count = 0;
    }

    static std::string wire() {
        return std::string(reinterpret_cast<const char *>(mem_com.wire), mem_com.wire_length);
    }

    // Runs one event through the table with a fresh value buffer.
    static int32_t handle(const char *object, const char *name) {
        char value[PANEL_VALUE_SIZE] = "1";
        return ostrel_handle_event(object, name, value);
    }
};

struct click_case {
    const char *object;
    const char *name;
    uint32_t count_before;
    const char *reply; // what the panel answers a query with, if it is asked
    const char *wire;  // every byte the host sends
    uint32_t count_after;
};

const click_case CLICK_CASES[] = {
    {"b1", "clicked", 0, "", "e1.text=\"button1 clicked\"\ra1.value=1.gif\r", 0},
    {"b2", "clicked", 0, "", "e1.text=\"button2 clicked\"\ra1.value=2.gif\r", 0},
    {"b3", "clicked", 0, "Q+a1.value=2.gif\r", "a1.value?\re1.text=2.gif\r", 0},
    // A negative answer is shown like a positive one, quotes and all as received.
    {"b3", "clicked", 0, "Q-a1.value=\"none\"\r", "a1.value?\re1.text=\"none\"\r", 0},
    {"next", "clicked", 0, "", "ostrel_demo2.visible=1\r", 0},
    {"previous", "clicked", 0, "", "ostrel_demo.visible=1\r", 0},
    // Plus shows the count before it goes up; only the shown number wraps.
    {"plus", "clicked", 0, "", "p.value=0\r", 1},
    {"plus", "clicked", 99, "", "p.value=99\r", 100},
    {"plus", "clicked", 100, "", "p.value=0\r", 101},
    {"plus", "clicked", 4294967295u, "", "p.value=95\r", 0},
    // Minus shows the count after it goes down, and stops at 0.
    {"minus", "clicked", 0, "", "p.value=0\r", 0},
    {"minus", "clicked", 3, "", "p.value=2\r", 2},
    {"minus", "clicked", 100, "", "p.value=99\r", 99},
    {"minus", "clicked", 101, "", "p.value=0\r", 100},
    {"minus", "clicked", 4294967295u, "", "p.value=94\r", 4294967294u},
};

TEST_F(ClickTable, EachRowSendsItsLinesAndMovesTheCounter) {
    for (const click_case &c : CLICK_CASES) {
        SetUp();
        click_count = c.count_before;
        mem_com_script_text(c.reply);
        SCOPED_TRACE(std::string(c.object) + " at " + std::to_string(c.count_before));
        EXPECT_EQ(handle(c.object, c.name), 1);
        EXPECT_EQ(wire(), c.wire);
        EXPECT_EQ(click_count, c.count_after);
    }
}

TEST_F(ClickTable, OtherEventsAndObjectsChangeNothing) {
    const char *const ignored[][2] = {
        {"b1", "pressed"}, {"b1", "Clicked"},  {"b1", "clicked "}, {"B1", "clicked"},
        {"b", "clicked"},  {"b10", "clicked"}, {"", "clicked"},    {"plus", "value"},
        {"p", "clicked"},  {"minus", ""},
    };
    for (const auto &event : ignored) {
        SetUp();
        click_count = 7;
        SCOPED_TRACE(std::string(event[0]) + "." + event[1]);
        EXPECT_EQ(handle(event[0], event[1]), 0);
        EXPECT_EQ(wire(), "");
        EXPECT_EQ(click_count, 7u);
    }
}

TEST_F(ClickTable, ThreePlusThenMinusShowZeroOneTwoThenTwo) {
    for (int i = 0; i < 3; ++i)
        handle("plus", "clicked");
    handle("minus", "clicked");
    EXPECT_EQ(wire(), "p.value=0\rp.value=1\rp.value=2\rp.value=2\r");
    EXPECT_EQ(click_count, 2u);
}

TEST_F(ClickTable, B3SendsNothingMoreWhenThePortIsLostDuringItsQuery) {
    mem_com.lose_when_empty = 1;
    EXPECT_EQ(handle("b3", "clicked"), 1);
    EXPECT_EQ(wire(), "a1.value?\r");
}

TEST(Decimal, DigitsWithoutSignOrLeadingZeros) {
    const struct {
        uint32_t n;
        const char *text;
    } cases[] = {{0, "0"},   {7, "7"},     {10, "10"},
                 {99, "99"}, {100, "100"}, {4294967295u, "4294967295"}};
    for (const auto &c : cases) {
        char out[11];
        std::memset(out, 'x', sizeof out);
        ostrel_decimal(c.n, out);
        EXPECT_STREQ(out, c.text);
    }
}

// Each test runs in its own process under CTest, so this one sees the program's start.
TEST(SetPoint, Is25BeforeAnyEvent) {
    EXPECT_EQ(setpoint, 25);
}

TEST(SetPoint, ParseReadsLeadingDecimalAndClamps) {
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"42", 42},
        {"0", 0},
        {"007", 7},
        {" \t\n\v\f\r42", 42},
        {"+7", 7},
        {"-7", -7},
        {"-0", 0},
        {"12abc", 12},
        {"4 2", 4},
        {"1e3", 1},
        {"0x10", 0},
        {" 5 ", 5},
        // No digit where the number must start: 0, even when digits follow.
        {"\"12\"", 0},
        {"\"12", 0},
        {"abc", 0},
        {"a12", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"+-5", 0},
        {"--5", 0},
        {"- 5", 0},
        {"\x01"
         "5",
         0},
        {"\xa0"
         "5",
         0},
        // The ends of the signed 32-bit range, and clamping beyond them.
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483647", -INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999999", INT32_MAX},
        {"-99999999999999999999999999", INT32_MIN},
        {"00000000000000000000000000042", 42},
    };
    for (const auto &c : cases)
        EXPECT_EQ(setpoint_parse(c.text), c.value) << "text \"" << c.text << "\"";
}

TEST(SetPoint, OnlyPValueEventsReplaceIt) {
    setpoint = 25;
    EXPECT_EQ(tempctl_handle_event("p", "value", "30"), 1);
    EXPECT_EQ(setpoint, 30);
    EXPECT_EQ(tempctl_handle_event("p", "value", "abc"), 1);
    EXPECT_EQ(setpoint, 0);
    setpoint = 30;
    for (const auto &event : {std::pair<const char *, const char *>{"p", "clicked"},
                              {"P", "value"},
                              {"p", "Value"},
                              {"p1", "value"},
                              {"e1", "value"}}) {
        EXPECT_EQ(tempctl_handle_event(event.first, event.second, "99"), 0);
        EXPECT_EQ(setpoint, 30);
    }
}

// A demo's whole run over the scripted link: the port lost where the script says and at its
// end, reopens refused a number of times, and the device gone for good after the reopens
// allowed, which ends the run.
// A port lost again right after its reopen is tried again only after a pause: the last wait of
// each reconnecting case pauses once before it finds nothing more to open. The device gone for
// good fails its last try like a missing one, so that wait also pauses once after that try.
struct run_case {
    const char *name;
    bool widget;        // the widget demo, else the temperature demo
    const char *device; // null: the default port
    int32_t reconnect;
    bool start_refused;
    std::vector<std::string> chunks;
    uint32_t lose_at_chunk; // 0: the port is lost only at the end of the script
    uint32_t refusals;
    uint32_t reopens_left;
    std::string console;
    std::string wire;
    uint32_t pauses;
    uint32_t click_count; // or the set-point, for the temperature demo
};

const std::string GREET = "<-e1.text=\"Test get started, please click button\"\n";
const std::string GREETING = "e1.text=\"Test get started, please click button\"\r";
const std::string WAITING = std::string("Waiting for serial port ") + "mem0...\n";
const std::string REOPENED = "Serial port mem0 reopened\n";
const std::string LOST_HERE = "Error: serial port lost: scripted\n";
const std::string LOST_AT_END = "Error: serial port lost: end of script\n";

const run_case RUN_CASES[] = {
    {"widget, lost, no reconnect",
     true,
     "mem0",
     0,
     false,
     {"E+plus.clicked=1\r"},
     0,
     0,
     1,
     GREET + "->E+plus.clicked=1\n<-p.value=0\n" + LOST_AT_END,
     GREETING + "p.value=0\r",
     0,
     1},
    {"widget, not opened, no reconnect",
     true,
     "mem0",
     0,
     true,
     {"E+plus.clicked=1\r"},
     0,
     0,
     1,
     "Error: cannot open serial port mem0: refused by script\n",
     "",
     0,
     0},
    // Greeted again after the reopen, the counter kept: plus shows 1 after 0.
    {"widget, lost and reopened",
     true,
     "mem0",
     1,
     false,
     {"E+plus.clicked=1\r", "E+plus.clicked=1\r"},
     1,
     2,
     1,
     GREET + "->E+plus.clicked=1\n<-p.value=0\n" + LOST_HERE + WAITING + REOPENED + GREET +
         "->E+plus.clicked=1\n<-p.value=1\n" + LOST_AT_END + WAITING,
     GREETING + "p.value=0\r" + GREETING + "p.value=1\r",
     4,
     2},
    // Waits for the port at start under the default name, then greets.
    {"widget, not opened, reconnect",
     true,
     nullptr,
     1,
     true,
     {"E+minus.clicked=1\r"},
     0,
     1,
     1,
     "Error: cannot open serial port mem: refused by script\nWaiting for serial port " +
         std::string(DEMO_DEFAULT_PORT) + "...\nSerial port " + DEMO_DEFAULT_PORT + " reopened\n" +
         GREET + "->E+minus.clicked=1\n<-p.value=0\n" + LOST_AT_END + "Waiting for serial port " +
         DEMO_DEFAULT_PORT + "...\n",
     GREETING + "p.value=0\r",
     3,
     0},
    // The set-point outlives the reopen; the value cut by the loss is not taken from the
    // line that the new link brings.
    {"temperature, lost mid-line and reopened",
     false,
     "mem0",
     1,
     false,
     {"E+p.value=30\rE+p.value=4", "E+p.clicked=1\r"},
     1,
     0,
     1,
     "->E+p.value=30\n" + LOST_HERE + WAITING + REOPENED + "->E+p.clicked=1\n" + LOST_AT_END +
         WAITING,
     "",
     2,
     30},
    {"temperature, lost, no reconnect",
     false,
     "mem0",
     0,
     false,
     {"E+p.value=30\r"},
     0,
     0,
     1,
     "->E+p.value=30\n" + LOST_AT_END,
     "",
     0,
     30},
};

TEST(DemoRun, ServesUntilLostOrWaitsAndGoesOnWithReconnect) {
    for (const run_case &c : RUN_CASES) {
        SCOPED_TRACE(c.name);
        mem_com_reset();
        ostrel_panel *p = panel_default();
        msg_reset(&p->msg);
        ctp_reset(&p->ctp);
        fifo_reset(&p->rx);
        panel_reset(p);
        click_count = 0;
        setpoint = 25;
        mem_com.refuse_open = c.start_refused;
        mem_com.lose_when_empty = 1;
        mem_com.lose_at_chunk = c.lose_at_chunk;
        mem_com.reopen_refusals = c.refusals;
        mem_com.reopens_left = c.reopens_left;
        for (const std::string &chunk : c.chunks)
            mem_com_script_text(chunk.c_str());
        demo_options options{-1, c.device, 0, 0, 0, c.reconnect};
        CaptureStdout();
        const int32_t status = demo_run(options, c.widget ? ostrel_program : tempctl_program);
        EXPECT_EQ(GetCapturedStdout(), c.console);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(mem_com.wire), mem_com.wire_length),
                  c.wire);
        EXPECT_EQ(mem_com.pauses, c.pauses);
        if (c.widget)
            EXPECT_EQ(click_count, c.click_count);
        else
            EXPECT_EQ(setpoint, static_cast<int32_t>(c.click_count));
    }
}

TEST(DemoRun, DefaultPortNameWhenNoDeviceIsGiven) {
    EXPECT_STREQ(demo_port_name({-1, nullptr, 0, 0, 0, 0}), DEMO_DEFAULT_PORT);
    EXPECT_STREQ(demo_port_name({-1, "COM7", 0, 0, 0, 1}), "COM7");
}

} // namespace
