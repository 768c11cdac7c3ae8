// The receive path (ring, assembler, queue, pump) and the panel operations over the scripted
// in-memory link: chunks go in, delivered events, wire bytes and console lines come out.
#include "link/com.h"
#include "panel/fifo.h"
#include "panel/msg.h"
#include "panel/panel.h"
#include "tests/mem_com.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
bool capturing = false;

void capture() {
    if (!capturing) testing::internal::CaptureStdout();
    capturing = true;
}

// What the library printed since capture().
std::string console() {
    std::fflush(stdout);
    if (!capturing) return "";
    capturing = false;
    return testing::internal::GetCapturedStdout();
}

std::string wire() {
    return std::string(reinterpret_cast<const char *>(mem_com.wire), mem_com.wire_length);
}

void fresh_link() {
    mem_com_reset();
    msg_reset();
    ctp_reset();
    fifo_reset(&rx_fifo);
}

// Polls until the script is used up and nothing more comes; returns "object.name=value" lines.
Lines poll_all(int limit = 100000) {
    Lines events;
    int idle = 0;
    for (int i = 0; i < limit && idle < 3; ++i) {
        char object[PANEL_OBJECT_SIZE], name[PANEL_NAME_SIZE], value[PANEL_VALUE_SIZE];
        if (panel_poll_event(object, name, value) == 0) {
            events.push_back(std::string(object) + "." + name + "=" + value);
            idle = 0;
        } else if (mem_com_unread() == 0 && fifo_count(&rx_fifo) == 0) {
            ++idle;
        }
    }
    return events;
}

struct Outcome {
    Lines events;
    std::string console;
};

Outcome run(const Lines &chunks) {
    fresh_link();
    for (const std::string &chunk : chunks)
        mem_com_script(chunk.data(), chunk.size());
    capture();
    EXPECT_EQ(panel_start(), 0);
    Outcome out;
    out.events = poll_all();
    out.console = console();
    return out;
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct Scenario {
    const char *name;
    std::string input;  // what the panel sends
    Lines events;       // what polling delivers, in order
    std::string output; // the console
};

const std::string long_value = std::string(53, 'v'); // makes a 63-character line
const std::string tail_event = "E+b2.clicked=1";

const Scenario scenarios[] = {
    {"one event", "E+b1.clicked=1\r", {"b1.clicked=1"}, "->E+b1.clicked=1\n"},
    {"lf ends a line too", "E+b1.clicked=1\n", {"b1.clicked=1"}, "->E+b1.clicked=1\n"},
    {"cr lf",
     "E+b1.clicked=1\r\nE+b2.clicked=0\r\n",
     {"b1.clicked=1", "b2.clicked=0"},
     "->E+b1.clicked=1\n->E+b2.clicked=0\n"},
    {"lf cr",
     "E+b1.clicked=1\n\rE+b2.clicked=0\n\r",
     {"b1.clicked=1", "b2.clicked=0"},
     "->E+b1.clicked=1\n->E+b2.clicked=0\n"},
    {"empty lines", "\r\n\r\r\n\n", {}, ""},
    {"status lines are counted, never traced", "C+\rC-\r\nC?\rCx\rC\r", {}, ""},
    {"other kinds are dropped silently", "X+b1.clicked=1\re+b1.clicked=1\rc+\r+\r", {}, ""},
    {"value holding dots and equals",
     "E+e1.text=\"a.b=c\"\r",
     {"e1.text=\"a.b=c\""},
     "->E+e1.text=\"a.b=c\"\n"},
    {"empty value", "E+b1.clicked=\r", {"b1.clicked="}, "->E+b1.clicked=\n"},
    {"nul inside a line ends its text",
     std::string("E+b1.cli\0cked=1\r", 17),
     {"b1.cli="},
     "->E+b1.cli\n"},
    {"exactly 63 characters",
     "E+p.value=" + long_value + "\r",
     {"p.value=" + long_value},
     "->E+p.value=" + long_value + "\n"},
    {"64 characters overflow and the tail is discarded",
     "E+p.value=" + long_value + "x\rE+b1.clicked=1\r",
     {"b1.clicked=1"},
     "Error: ctp_buf overflow! reset buf\n->E+b1.clicked=1\n"},
    {"an event inside an over-long line's tail is never read",
     "E+e1.text=\"" + std::string(52, 'x') + tail_event + "\"\r" + "E+b1.clicked=1\r",
     {"b1.clicked=1"},
     "Error: ctp_buf overflow! reset buf\n->E+b1.clicked=1\n"},
    {"a run of 200 bytes without an end mark overflows once",
     std::string(200, 'E') + "\r" + "E+b1.clicked=1\r",
     {"b1.clicked=1"},
     "Error: ctp_buf overflow! reset buf\n->E+b1.clicked=1\n"},
    {"non-positive events are traced and dropped, the queue never fills",
     repeat("E-b1.clicked=1\r", 12) + "E+b2.clicked=1\r",
     {"b2.clicked=1"},
     repeat("->E-b1.clicked=1\n", 12) + "->E+b2.clicked=1\n"},
    {"stray replies are traced, warned about and dropped",
     repeat("Q+a1.value=2.gif\r", 11) + "E+b2.clicked=1\r",
     {"b2.clicked=1"},
     repeat("->Q+a1.value=2.gif\nWarning: orphan query exists!\n", 11) + "->E+b2.clicked=1\n"},
    {"object too long",
     "E+abcdefghijklmnop.clicked=1\rE+b1.clicked=1\r",
     {"b1.clicked=1"},
     "->E+abcdefghijklmnop.clicked=1\nError: event field too long! drop event\n"
     "->E+b1.clicked=1\n"},
    {"event name too long",
     "E+b1.abcdefghijklmnop=1\r",
     {},
     "->E+b1.abcdefghijklmnop=1\nError: event field too long! drop event\n"},
    {"burst longer than the ring loses nothing", repeat("E+p.value=12345\r\n", 40),
     Lines(40, "p.value=12345"), repeat("->E+p.value=12345\n", 40)},
};

TEST(Receive, ScenariosInOneChunk) {
    for (const Scenario &s : scenarios) {
        const Outcome out = run({s.input});
        EXPECT_EQ(out.events, s.events) << s.name;
        EXPECT_EQ(out.console, s.output) << s.name;
    }
}

TEST(Receive, ScenariosSplitAtEveryOffset) {
    for (const Scenario &s : scenarios) {
        for (size_t cut = 1; cut < s.input.size(); ++cut) {
            const Outcome out = run({s.input.substr(0, cut), s.input.substr(cut)});
            ASSERT_EQ(out.events, s.events) << s.name << " cut at " << cut;
            ASSERT_EQ(out.console, s.output) << s.name << " cut at " << cut;
        }
        Lines bytes;
        for (char c : s.input)
            bytes.push_back(std::string(1, c));
        const Outcome out = run(bytes);
        EXPECT_EQ(out.events, s.events) << s.name << " byte by byte";
        EXPECT_EQ(out.console, s.output) << s.name << " byte by byte";
    }
}

TEST(Receive, StatusLinesAreTalliedByTheirSecondCharacter) {
    run({"C+\rC+\rC-\rC?\rCx\rC\r"});
    EXPECT_EQ(msg_queue.status_counts[0], 2u);
    EXPECT_EQ(msg_queue.status_counts[1], 1u);
    EXPECT_EQ(msg_queue.status_counts[2], 1u);
    EXPECT_EQ(msg_queue.status_counts[3], 2u);
}

class Pump : public testing::Test {
  protected:
    char object[PANEL_OBJECT_SIZE] = "", name[PANEL_NAME_SIZE] = "", value[PANEL_VALUE_SIZE] = "";
    void SetUp() override {
        fresh_link();
        capture();
        ASSERT_EQ(panel_start(), 0);
    }
    void TearDown() override { console(); }
    int32_t poll() { return panel_poll_event(object, name, value); }
    std::string event() const { return std::string(object) + "." + name + "=" + value; }
};

TEST_F(Pump, ReadsOnlyWhenNoCompleteLineWaits) {
    mem_com_script_text("E+b1.clicked=1\r\nC+\r\nE+b2.clicked=1\r\n");
    EXPECT_EQ(poll(), -1); // the read
    EXPECT_EQ(mem_com.reads, 1u);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(event(), "b1.clicked=1");
    // The LF, the status line and its LF are taken without waiting on the port.
    EXPECT_EQ(poll(), -1);
    EXPECT_EQ(poll(), -1);
    EXPECT_EQ(poll(), -1);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(event(), "b2.clicked=1");
    EXPECT_EQ(mem_com.reads, 1u);
}

TEST_F(Pump, NeverReadsMoreThanTheRingHolds) {
    mem_com_script_text(repeat("E+p.value=1\r", 30).c_str());
    int delivered = 0;
    for (int i = 0; i < 200 && mem_com_unread() + fifo_count(&rx_fifo) > 0; ++i)
        delivered += poll() == 0;
    delivered += poll() == 0;
    EXPECT_EQ(delivered, 30);
    EXPECT_EQ(console().find("Error: Fifo is full!"), std::string::npos);
}

TEST_F(Pump, FullRingDropsTheOldestByteWithAMessage) {
    console();
    capture();
    for (int i = 0; i < 64; ++i) {
        uint8_t byte = static_cast<uint8_t>(i);
        fifo_io(&rx_fifo, &byte, FIFO_PUT);
    }
    EXPECT_EQ(console(), "Error: Fifo is full!\n");
    uint8_t byte = 0;
    EXPECT_EQ(fifo_io(&rx_fifo, &byte, FIFO_GET), 0);
    EXPECT_EQ(byte, 1); // byte 0 was dropped
}

TEST_F(Pump, EventsDuringAQueryComeAfterItLowestSlotFirst) {
    mem_com_script_text("E+b1.clicked=1\rC+\rE+b2.clicked=1\r");
    mem_com_script_text("Q+a1.value=2.gif\r");
    EXPECT_EQ(panel_query("a1", "value", value), 0);
    EXPECT_STREQ(value, "2.gif");
    EXPECT_EQ(wire(), "a1.value?\r");
    EXPECT_EQ(mem_com.writes, 5u);
    const uint32_t reads = mem_com.reads;
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(event(), "b1.clicked=1");
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(event(), "b2.clicked=1");
    EXPECT_EQ(mem_com.reads, reads); // both from the queue
    EXPECT_EQ(console(), "<-a1.value?\n->E+b1.clicked=1\n->E+b2.clicked=1\n->Q+a1.value=2.gif\n");
}

TEST_F(Pump, AQueryTakesOnlyItsOwnFreshReply) {
    // A reply that came before the query is stale; one for another property is not ours.
    mem_com_script_text("Q+a1.value=old\r");
    EXPECT_EQ(poll(), -1);
    EXPECT_EQ(poll(), -1);
    mem_com_script_text("Q+a1.text=x\rQ+a1.value=new\r");
    EXPECT_EQ(panel_query("a1", "value", value), 0);
    EXPECT_STREQ(value, "new");
    EXPECT_EQ(console(), "->Q+a1.value=old\nWarning: orphan query exists!\n<-a1.value?\n"
                         "->Q+a1.text=x\nWarning: orphan query exists!\n->Q+a1.value=new\n");
}

TEST_F(Pump, NegativeReplyStillGivesItsValue) {
    mem_com_script_text("Q-a1.value=none\r");
    EXPECT_EQ(panel_query("a1", "value", value), -1);
    EXPECT_STREQ(value, "none");
    EXPECT_EQ(console(), "<-a1.value?\n->Q-a1.value=none\n");
}

TEST_F(Pump, QueryGivesUpAfterItsTimeOut) {
    mem_com.sleep_on_timeout = 1;
    mem_com_script_text("E+b1.clicked=1\r");
    value[0] = 'z';
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(panel_query("a1", "value", value), -1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    EXPECT_GE(took, 990);
    EXPECT_LT(took, 1500);
    EXPECT_STREQ(value, "");
    EXPECT_LT(mem_com.reads, 10u); // it waited in the port read, it did not spin
    EXPECT_EQ(console(), "<-a1.value?\n->E+b1.clicked=1\nError: query a1.value? timed out\n");
    EXPECT_EQ(poll(), 0); // the event that came meanwhile is kept
    EXPECT_EQ(event(), "b1.clicked=1");
}

TEST_F(Pump, QueryOnAPortLostWhileWaitingReturnsAtOnce) {
    mem_com.lose_when_empty = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(panel_query("a1", "value", value), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_STREQ(value, "");
    EXPECT_EQ(panel_is_open(), 0);
    EXPECT_EQ(console(), "<-a1.value?\nError: serial port lost: end of script\n");
}

TEST_F(Pump, QueueFullOfDeliverableEventsOverruns) {
    mem_com_script_text((repeat("E+b1.clicked=1\r", 11) + "Q+a1.value=1.gif\r").c_str());
    EXPECT_EQ(panel_query("a1", "value", value), 0);
    EXPECT_EQ(console(), "<-a1.value?\n" + repeat("->E+b1.clicked=1\n", 10) +
                             "Error:msg queue overrun!\n->Q+a1.value=1.gif\n");
    capture();
    EXPECT_EQ(poll_all().size(), 10u);
}

TEST_F(Pump, SetWritesSixPiecesAndTracesTheLine) {
    EXPECT_EQ(panel_set("e1", "text", "\"button1 clicked\""), 0);
    EXPECT_EQ(wire(), "e1.text=\"button1 clicked\"\r");
    EXPECT_EQ(mem_com.writes, 6u);
    const uint32_t piece_ends[] = {2, 3, 7, 8, 25, 26};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(mem_com.write_end[i], piece_ends[i]) << "piece " << i;
    EXPECT_EQ(console(), "<-e1.text=\"button1 clicked\"\n");
}

TEST_F(Pump, LineEndsInTextsAreRefused) {
    const char *bad[] = {"a\rb", "a\nb", "\r", "x\n"};
    for (const char *text : bad) {
        EXPECT_EQ(panel_set("e1", "text", text), -1);
        EXPECT_EQ(panel_set(text, "text", "1"), -1);
        EXPECT_EQ(panel_set("e1", text, "1"), -1);
        value[0] = 'z';
        EXPECT_EQ(panel_query(text, "value", value), -1);
        EXPECT_STREQ(value, "");
        EXPECT_EQ(panel_query("a1", text, value), -1);
    }
    EXPECT_EQ(mem_com.wire_length, 0u);
    EXPECT_EQ(console(), repeat("Error: CR or LF in text! line not sent\n", 20));
}

TEST(PanelClosed, OperationsOnAPortThatDidNotOpen) {
    fresh_link();
    mem_com.refuse_open = 1;
    capture();
    EXPECT_EQ(panel_start_device("COM9"), -1);
    EXPECT_EQ(panel_is_open(), 0);
    char object[PANEL_OBJECT_SIZE], name[PANEL_NAME_SIZE], value[PANEL_VALUE_SIZE] = "z";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(panel_query("a1", "value", value), -1);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(panel_poll_event(object, name, value), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // A set on a closed port is traced but reports that it sent nothing.
    EXPECT_EQ(panel_set("e1", "text", "1"), -1);
    EXPECT_EQ(mem_com.wire_length, 0u);
    EXPECT_EQ(console(), "Error: cannot open serial port COM9: refused by script\n<-e1.text=1\n");
}

} // namespace
