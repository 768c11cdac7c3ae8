// The receive path (ring, assembler, queue, pump) and the panel operations over the scripted
// in-memory link: chunks go in, delivered events, wire bytes and console lines come out.
#include "link/com.h"
#include "panel/fifo.h"
#include "tests/fifo_io.h"
#include "panel/msg.h"
#include "panel/panel.h"
#include "panel/panel_private.h"
#include "tests/mem_com.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace ostrel_impl;

namespace {

// The default panel, which the panel operations work on.
ostrel_panel *const P = panel_default();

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
    msg_reset(&P->msg);
    ctp_reset(&P->ctp);
    fifo_reset(&P->rx);
    panel_reset(P);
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
        } else if (mem_com_unread() == 0 && fifo_count(&P->rx) == 0) {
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
    EXPECT_EQ(P->msg.status_counts[0], 2u);
    EXPECT_EQ(P->msg.status_counts[1], 1u);
    EXPECT_EQ(P->msg.status_counts[2], 1u);
    EXPECT_EQ(P->msg.status_counts[3], 2u);
}

class Pump : public testing::Test {
  protected:
    char object[PANEL_OBJECT_SIZE] = "", name[PANEL_NAME_SIZE] = "", value[PANEL_VALUE_SIZE] = "";
    void SetUp() override {
        fresh_link();
        capture();
        ASSERT_EQ(panel_start(), 0);
    }
    // Failure messages printed while the console was captured are shown, not lost.
    void TearDown() override {
        const std::string out = console();
        if (HasFailure()) std::fprintf(stderr, "%s", out.c_str());
    }
    int32_t poll() { return panel_poll_event(object, name, value); }
    std::string event() const { return std::string(object) + "." + name + "=" + value; }
};

TEST_F(Pump, TakesEveryCompleteLineBeforeReadingAgain) {
    mem_com_script_text("E+b1.clicked=1\r\nC+\r\nE+b2.clicked=1\r\n");
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(event(), "b1.clicked=1");
    EXPECT_EQ(mem_com.reads, 1u);
    // The LF, the status line and its LF are taken without waiting on the port.
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(event(), "b2.clicked=1");
    EXPECT_EQ(mem_com.reads, 1u);
    EXPECT_EQ(P->msg.status_counts[0], 1u);
}

TEST_F(Pump, NeverReadsMoreThanTheRingHolds) {
    mem_com_script_text(repeat("E+p.value=1\r", 30).c_str());
    int delivered = 0;
    for (int i = 0; i < 200 && mem_com_unread() + fifo_count(&P->rx) > 0; ++i)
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
        fifo_io(&P->rx, &byte, FIFO_PUT, &P->sink);
    }
    EXPECT_EQ(console(), "Error: Fifo is full!\n");
    uint8_t byte = 0;
    EXPECT_EQ(fifo_io(&P->rx, &byte, FIFO_GET), 0);
    EXPECT_EQ(byte, 1); // byte 0 was dropped
}

TEST_F(Pump, EventsDuringAQueryComeAfterIt) {
    mem_com_script_text("E+b1.clicked=1\rC+\rE+b2.clicked=1\r");
    mem_com_script_text("Q+a1.value=2.gif\r");
    EXPECT_EQ(panel_query("a1", "value", value), 0);
    EXPECT_STREQ(value, "2.gif");
    EXPECT_EQ(wire(), "a1.value?\r");
    EXPECT_EQ(mem_com.writes, 1u);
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

TEST_F(Pump, ALineIsOneWriteWithOneTimeOut) {
    EXPECT_EQ(panel_set("e1", "text", "\"button1 clicked\""), 0);
    mem_com_script_text("Q+a1.value=2.gif\r");
    EXPECT_EQ(panel_query("a1", "value", value), 0);
    EXPECT_EQ(wire(), "e1.text=\"button1 clicked\"\ra1.value?\r");
    ASSERT_EQ(mem_com.writes, 2u);
    EXPECT_EQ(mem_com.write_end[0], 26u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_LE(mem_com.write_timeout_ms[i], 1000u) << "write " << i;
        EXPECT_GE(mem_com.write_timeout_ms[i], 990u) << "write " << i;
    }
    EXPECT_EQ(console(), "<-e1.text=\"button1 clicked\"\n<-a1.value?\n->Q+a1.value=2.gif\n");
}

// A line of up to OSTREL_LINE_MAX characters is one write; a longer one is refused whole.
// A set of any length goes out whole in one write, traced whole; a query keeps the bound of
// the replies that could answer it.
TEST_F(Pump, ASetOfAnyLengthGoesOutWholeAndATooLongQueryIsNotSent) {
    const std::string prefix = "e1.text=";
    for (const size_t length : {OSTREL_LINE_MAX - prefix.size(), OSTREL_LINE_MAX - prefix.size() + 1,
                                size_t{1000}, size_t{70000}, size_t{1000000}}) {
        SCOPED_TRACE("value of " + std::to_string(length));
        fresh_link();
        capture();
        ASSERT_EQ(panel_start(), 0);
        const std::string value(length, 'v');
        EXPECT_EQ(panel_set("e1", "text", value.c_str()), 0);
        EXPECT_EQ(panel_set("a1", "value", "1.gif"), 0);
        EXPECT_TRUE(wire() == prefix + value + "\ra1.value=1.gif\r") << wire().size() << " bytes";
        EXPECT_EQ(mem_com.writes, 2u);
        EXPECT_TRUE(console() == "<-" + prefix + value + "\n<-a1.value=1.gif\n");
    }
    capture();
    char value_out[PANEL_VALUE_SIZE];
    EXPECT_EQ(panel_query(std::string(OSTREL_LINE_MAX, 'a').c_str(), "value", value_out), -1);
    EXPECT_EQ(mem_com.writes, 2u);
    EXPECT_EQ(console(), "Error: line too long! line not sent\n");
}

// A line the link takes only in part reports that it was not sent, and its rest goes out
// first by the next write: the wire shows the line whole, then the next one, wherever the cut
// fell and however long the line.
TEST_F(Pump, ACutLineIsFinishedBeforeTheNextLine) {
    const std::string next = "a1.value=1.gif\r";
    for (const size_t length : {1u, 17u, 53u, 200u, 503u}) {
        const std::string value(length, 'v');
        const std::string line = "e1.text=" + value + "\r";
        for (uint32_t room = 0; room <= line.size(); ++room) {
            SCOPED_TRACE("value of " + std::to_string(length) + ", cut at " +
                         std::to_string(room));
            fresh_link();
            capture();
            ASSERT_EQ(panel_start(), 0);
            mem_com.stall_writes = 1;
            mem_com.write_room = room;
            const bool whole = room == line.size();
            ASSERT_EQ(panel_set("e1", "text", value.c_str()), whole ? 0 : -1);
            ASSERT_EQ(wire(), line.substr(0, room));
            mem_com.stall_writes = 0;
            ASSERT_EQ(panel_set("a1", "value", "1.gif"), 0);
            // A line none of which went out is absent; one begun is finished in its own write.
            ASSERT_EQ(wire(), (room == 0 ? "" : line) + next);
            const bool rest_owed = room > 0 && !whole;
            ASSERT_EQ(mem_com.writes, rest_owed ? 3u : 2u);
            if (rest_owed) {
                EXPECT_EQ(mem_com.write_end[1], line.size());
                // The rest and the line share the next line's deadline.
                EXPECT_LE(mem_com.write_timeout_ms[1], 1000u);
                EXPECT_LE(mem_com.write_timeout_ms[2], mem_com.write_timeout_ms[1]);
            }
            // Both lines are traced, whatever became of them.
            ASSERT_EQ(console(), "<-e1.text=" + value + "\n<-a1.value=1.gif\n");
        }
    }
}

// While the rest of a cut line is not out, a new line is not begun: it is absent, and the rest
// goes on with the line after it.
TEST_F(Pump, ALineWaitsWhileTheRestOfACutLineIsOwed) {
    const Lines asked = {"ostrel_demo2.visible=1\r", "e1.text=\"x\"\r", "p.value=1\r",
                         "p.value=2\r"};
    const struct {
        uint32_t rooms[3]; // bytes the link takes during each of the first three sets
        Lines results;     // of the four sets, the fourth one with the link taking all
        std::string wire;
    } cases[] = {
        {{4, 3, 0}, {"-1", "-1", "-1", "0"}, asked[0] + asked[3]},
        {{4, 30, 0}, {"-1", "-1", "-1", "0"}, asked[0] + asked[1] + asked[3]},
        {{4, 19, 10}, {"-1", "-1", "0", "0"}, asked[0] + asked[2] + asked[3]},
        {{4, 19 + 12, 0}, {"-1", "0", "-1", "0"}, asked[0] + asked[1] + asked[3]},
        {{0, 0, 0}, {"-1", "-1", "-1", "0"}, asked[3]},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        fresh_link();
        capture();
        ASSERT_EQ(panel_start(), 0);
        mem_com.stall_writes = 1;
        Lines results;
        const char *sets[4][3] = {{"ostrel_demo2", "visible", "1"},
                                  {"e1", "text", "\"x\""},
                                  {"p", "value", "1"},
                                  {"p", "value", "2"}};
        for (int i = 0; i < 4; ++i) {
            mem_com.write_room = i < 3 ? c.rooms[i] : 0;
            mem_com.stall_writes = i < 3;
            results.push_back(std::to_string(panel_set(sets[i][0], sets[i][1], sets[i][2])));
        }
        console();
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(wire(), c.wire);
    }
}

TEST_F(Pump, AQueryWhoseLineWasCutReturnsAtOnce) {
    mem_com.sleep_on_timeout = 1; // a wait for the reply would take its whole time-out
    mem_com.stall_writes = 1;
    mem_com.write_room = 3;
    // The panel answers the cut query once it has it whole, then the next one.
    mem_com_script_text("Q+a1.value=1.gif\r");
    mem_com_script_text("Q+a1.value=2.gif\r");
    value[0] = 'z';
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(panel_query("a1", "value", value), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_STREQ(value, "");
    EXPECT_EQ(wire(), "a1.");
    EXPECT_EQ(console(), "<-a1.value?\nError: query a1.value? not sent\n");
    // The next line finishes the cut one first, then goes out whole.
    capture();
    mem_com.stall_writes = 0;
    EXPECT_EQ(panel_query("a1", "value", value), 0);
    EXPECT_EQ(wire(), "a1.value?\ra1.value?\r");
    // The reply owed to the cut query is an orphan, never the next query's answer.
    EXPECT_STREQ(value, "2.gif");
    EXPECT_EQ(console(), "<-a1.value?\n->Q+a1.value=1.gif\nWarning: orphan query exists!\n"
                         "->Q+a1.value=2.gif\n");
}

// A query cut short and finished by a set is owed its reply: a later query for the same
// property never takes that stale answer.
TEST_F(Pump, AFinishedQueryRestIsOwedOneReply) {
    ASSERT_EQ(panel_set("a1", "value", "1"), 0);
    mem_com.stall_writes = 1;
    mem_com.write_room = 4;
    EXPECT_EQ(panel_query("a1", "value", value), -1);
    mem_com.stall_writes = 0;
    ASSERT_EQ(panel_set("a1", "value", "2"), 0);
    mem_com_script_text("Q+a1.value=1\r");
    mem_com_script_text("Q+a1.value=2\r");
    EXPECT_EQ(panel_query("a1", "value", value), 0);
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(wire(), "a1.value=1\ra1.value?\ra1.value=2\ra1.value?\r");
    EXPECT_EQ(console(), "<-a1.value=1\n<-a1.value?\nError: query a1.value? not sent\n"
                         "<-a1.value=2\n<-a1.value?\n->Q+a1.value=1\n"
                         "Warning: orphan query exists!\n->Q+a1.value=2\n");
}

// A port let go while it still works gets the rest of a cut line first; one whose device takes
// no more keeps it for that device's next open, which sends it first; a link lost, or another
// device, owes nothing. The panel never reads two lines glued.
TEST_F(Pump, ANewLinkBeginsWithTheNextWholeLine) {
    const struct {
        const char *name;
        void (*open_again)();
        bool finished;     // the rest goes out before the port is let go
        bool resumed;      // the rest goes out first on the new port
        bool dropped;      // the rest is dropped with a warning
    } ways[] = {
        {"reopen of the open port", [] { ASSERT_EQ(panel_reopen(0), 0); }, true, false, false},
        {"start on the open port", [] { ASSERT_EQ(panel_start(), 0); }, true, false, false},
        {"closed, then started",
         [] {
             com_close();
             ASSERT_EQ(panel_start(), 0);
         },
         true, false, false},
        {"closed, then another device opened",
         [] {
             com_close();
             ASSERT_EQ(com_open_device("B"), 0);
         },
         true, false, false},
        {"another device opened on the open port", [] { ASSERT_EQ(com_open_device("B"), 0); },
         true, false, false},
        {"lost, then reopened",
         [] {
             com_lost(&P->link, "unplugged");
             ASSERT_EQ(panel_reopen(PANEL_REOPEN_FOREVER), 0);
         },
         false, false, false},
        {"lost, then started",
         [] {
             com_lost(&P->link, "unplugged");
             ASSERT_EQ(panel_start(), 0);
         },
         false, false, false},
        {"a set while lost, then reopened",
         [] {
             com_lost(&P->link, "unplugged");
             EXPECT_EQ(panel_set("b1", "visible", "0"), -1);
             ASSERT_EQ(panel_reopen(PANEL_REOPEN_FOREVER), 0);
         },
         false, false, false},
        // A rest the close could not finish is kept for its device: the same device gets it
        // first when it opens again, another device starts clean.
        {"closed while the device takes nothing, then started",
         [] {
             mem_com.stall_writes = 1;
             mem_com.write_room = 0;
             com_close();
             mem_com.stall_writes = 0;
             ASSERT_EQ(panel_start(), 0);
         },
         false, true, false},
        {"closed while the device takes nothing, then reopened",
         [] {
             mem_com.stall_writes = 1;
             mem_com.write_room = 0;
             com_close();
             mem_com.stall_writes = 0;
             ASSERT_EQ(panel_reopen(0), 0);
         },
         false, true, false},
        {"closed while the device takes nothing, then another device opened",
         [] {
             mem_com.stall_writes = 1;
             mem_com.write_room = 0;
             com_close();
             mem_com.stall_writes = 0;
             ASSERT_EQ(com_open_device("B"), 0);
         },
         false, false, true},
        {"reopened while the device takes nothing, then lost",
         [] {
             mem_com.reopens_left = 2;
             mem_com.stall_writes = 1;
             mem_com.write_room = 0;
             ASSERT_EQ(panel_reopen(0), 0);
             mem_com.stall_writes = 0;
             com_lost(&P->link, "unplugged");
             ASSERT_EQ(panel_reopen(PANEL_REOPEN_FOREVER), 0);
         },
         false, false, false},
    };
    const std::string line = "e1.text=\"button1 clicked\"\r";
    for (const auto &way : ways) {
        for (const uint32_t room : {1u, 9u, 25u}) {
            SCOPED_TRACE(std::string(way.name) + ", cut at " + std::to_string(room));
            fresh_link();
            capture();
            ASSERT_EQ(panel_start(), 0);
            mem_com.reopens_left = 1;
            mem_com.stall_writes = 1;
            mem_com.write_room = room;
            ASSERT_EQ(panel_set("e1", "text", "\"button1 clicked\""), -1);
            mem_com.stall_writes = 0;
            way.open_again();
            const uint32_t opens = mem_com.opens;
            ASSERT_GE(opens, 2u);
            ASSERT_EQ(panel_set("a1", "value", "1.gif"), 0);
            const std::string w = wire();
            const uint32_t last_open = mem_com.open_at[opens - 1];
            EXPECT_EQ(w.substr(last_open),
                      (way.resumed ? line.substr(room) : "") + "a1.value=1.gif\r");
            EXPECT_EQ(w.substr(0, last_open), way.finished ? line : line.substr(0, room));
            // Only a rest dropped for another device is said; a lost port has said so.
            EXPECT_EQ(console().find("Warning: cut line not finished! rest dropped\n") !=
                          std::string::npos,
                      way.dropped);
        }
    }
}

// The default panel's raw write goes out after the rest of a cut line, never inside it.
TEST_F(Pump, ARawWriteComesAfterTheRestOfACutLine) {
    mem_com.stall_writes = 1;
    mem_com.write_room = 5;
    ASSERT_EQ(panel_set("t0", "text", "\"x\""), -1);
    mem_com.stall_writes = 0;
    const char raw[] = "p.value=1\r";
    EXPECT_NE(com_write(reinterpret_cast<const uint8_t *>(raw), sizeof raw - 1), 0);
    EXPECT_EQ(wire(), "t0.text=\"x\"\rp.value=1\r");
    // A rest the device does not take holds the raw bytes back.
    mem_com.stall_writes = 1;
    mem_com.write_room = 3;
    ASSERT_EQ(panel_set("t0", "text", "\"y\""), -1);
    EXPECT_EQ(com_write(reinterpret_cast<const uint8_t *>(raw), sizeof raw - 1), 0);
    EXPECT_EQ(wire(), "t0.text=\"x\"\rp.value=1\rt0.");
}

std::string numbered_event(int n) {
    return "E+e.value=" + std::to_string(n) + "\r\n";
}

std::string numbered_events(int from, int to) {
    std::string out;
    for (int n = from; n <= to; ++n)
        out += numbered_event(n);
    return out;
}

// Events come out in the order they arrived, however queries, polls and reads interleave.
// Each chunk arrives on the host's next wait; 'q' is a query answered by a reply in the
// script, 'p' one poll, 'a' polls until nothing more comes.
TEST_F(Pump, EventsComeOutInArrivalOrder) {
    const std::string reply = "Q+a1.value=1.gif\r\n";
    const struct {
        const char *name;
        Lines chunks;
        const char *steps;
        int events;
    } cases[] = {
        {"queued during a query, more behind the reply, handed out while they come",
         {numbered_events(1, 3), reply + numbered_events(4, 5)},
         "qa",
         5},
        {"before and after the reply in one read",
         {numbered_events(1, 2) + reply + numbered_event(3)},
         "qa",
         3},
        {"a poll frees the oldest between two queries",
         {numbered_events(1, 2) + reply, numbered_event(3) + reply + numbered_events(4, 6)},
         "qpqpa",
         6},
        {"one event at a time behind the reply",
         {numbered_events(1, 4), reply, numbered_event(5), numbered_event(6)},
         "qppa",
         6},
    };
    for (const auto &c : cases) {
        fresh_link();
        capture();
        ASSERT_EQ(panel_start(), 0);
        for (const std::string &chunk : c.chunks)
            mem_com_script(chunk.data(), chunk.size());
        Lines got;
        for (const char *step = c.steps; *step != '\0'; ++step) {
            if (*step == 'q') {
                EXPECT_EQ(panel_query("a1", "value", value), 0) << c.name;
            } else if (*step == 'p') {
                if (poll() == 0) got.push_back(event());
            } else {
                for (const std::string &e : poll_all())
                    got.push_back(e);
            }
        }
        Lines expected;
        for (int n = 1; n <= c.events; ++n)
            expected.push_back("e.value=" + std::to_string(n));
        EXPECT_EQ(got, expected) << c.name;
        EXPECT_EQ(console().find("Error"), std::string::npos) << c.name;
    }
}

TEST_F(Pump, ThreeHundredClicksAheadOfAReplyAreAllKept) {
    mem_com_script_text((repeat("E+b1.clicked=1\r\n", 150) + "E+b3.clicked=1\r\n" +
                         repeat("E+b1.clicked=1\r\n", 149) + "Q+a1.value=2.gif\r\n")
                            .c_str());
    EXPECT_EQ(panel_query("a1", "value", value), 0);
    EXPECT_STREQ(value, "2.gif");
    EXPECT_EQ(P->msg.count, 300u);
    const uint32_t reads = mem_com.reads;
    const Lines events = poll_all();
    ASSERT_EQ(events.size(), 300u);
    EXPECT_EQ(events[150], "b3.clicked=1");
    EXPECT_LE(mem_com.reads - reads, 4u); // the queue gives them all; then the idle polls
    EXPECT_EQ(console(), "<-a1.value?\n" + repeat("->E+b1.clicked=1\n", 150) +
                             "->E+b3.clicked=1\n" + repeat("->E+b1.clicked=1\n", 149) +
                             "->Q+a1.value=2.gif\n");
}

// A queue that is truly full drops the event that does not fit; what it holds is delivered in
// order, and the room it frees is used again across the end of its storage.
TEST_F(Pump, AFullQueueOverrunsAndFreesItsRoomAgain) {
    const std::string text = "p.value=" + std::string(50, 'v'); // 61 characters with a number
    const uint32_t fit = MSG_QUEUE_SIZE / (text.size() + 3 + 1);
    for (int round = 0; round < 2; ++round) {
        capture();
        std::string burst;
        for (uint32_t i = 0; i <= fit; ++i)
            burst += "E+" + text + std::to_string(100 + i) + "\r";
        mem_com_script_text((burst + "Q+a1.value=1.gif\r").c_str());
        EXPECT_EQ(panel_query("a1", "value", value), 0);
        const std::string out = console();
        EXPECT_EQ(out.find("Error:msg queue overrun!\n"), out.rfind("Error"));
        EXPECT_NE(out.find("Error:msg queue overrun!\n->Q+a1.value=1.gif\n"), std::string::npos);
        capture();
        const Lines events = poll_all();
        ASSERT_EQ(events.size(), fit) << "round " << round;
        for (uint32_t i = 0; i < fit; ++i)
            ASSERT_EQ(events[i].substr(events[i].size() - 3), std::to_string(100 + i));
        EXPECT_EQ(P->msg.count, 0u);
        console();
    }
}

// A reply that had arrived before the query line went out, whole or in part, answers nothing;
// the reply that comes after the line does.
TEST_F(Pump, AReplyReceivedBeforeTheQueryIsAnOrphan) {
    const struct {
        const char *where;
        const char *before; // what arrives before the query
        const char *after;  // what arrives once the query line is out
        bool poll_first;    // a poll takes the event, leaving the rest in the ring
    } cases[] = {
        {"in the driver", "E+b3.clicked=1\r\nQ+a1.value=late.gif\r\n", "", false},
        {"in the ring", "E+b3.clicked=1\r\nQ+a1.value=late.gif\r\n", "", true},
        {"begun before", "E+b3.clicked=1\r\nQ+a1.value=la", "te.gif\r\n", true},
    };
    for (const auto &c : cases) {
        fresh_link();
        capture();
        ASSERT_EQ(panel_start(), 0);
        mem_com_script_text(c.before);
        mem_com.arrived = mem_com.chunks;
        if (c.poll_first) {
            ASSERT_EQ(poll(), 0) << c.where;
            EXPECT_EQ(event(), "b3.clicked=1") << c.where;
        }
        if (*c.after != '\0') mem_com_script_text(c.after);
        mem_com_script_text("Q+a1.value=fresh.gif\r\n");
        EXPECT_EQ(panel_query("a1", "value", value), 0) << c.where;
        EXPECT_STREQ(value, "fresh.gif") << c.where;
        const std::string out = console();
        EXPECT_NE(out.find("->Q+a1.value=late.gif\nWarning: orphan query exists!\n"),
                  std::string::npos)
            << c.where << "\n"
            << out;
        EXPECT_EQ(out.find("Warning"), out.rfind("Warning")) << c.where;
        if (!c.poll_first) {
            EXPECT_EQ(out.find("->E+b3.clicked=1\n"), 0u) << c.where;
            EXPECT_EQ(poll(), 0) << c.where;
            EXPECT_EQ(event(), "b3.clicked=1") << c.where;
        }
    }
}

// A start, or a reopen, after a lost link forgets the partial line (and the skip of an
// over-long one), so the new link's first line is read whole; complete events of the old link
// are kept.
TEST_F(Pump, AStartOrReopenForgetsAPartialLine) {
    const struct {
        const char *name;
        std::string old_link; // what the old link brought before it was lost
        Lines after;          // what the new link's polls deliver
    } cases[] = {
        {"partial line",
         "E+b0.clicked=1\rE+b0.clicked=2\rE+b1.cli",
         {"b0.clicked=2", "b2.clicked=1"}},
        {"over-long line being skipped",
         "E+b0.clicked=1\rE+e1.text=" + std::string(60, 'x'),
         {"b2.clicked=1"}},
    };
    const struct {
        const char *name;
        int32_t (*open_again)();
    } ways[] = {
        {"start", panel_start},
        {"reopen", [] { return panel_reopen(0); }},
    };
    for (const auto &way : ways) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(way.name) + " after a " + c.name);
            fresh_link();
            capture();
            ASSERT_EQ(panel_start(), 0);
            mem_com.reopens_left = 1;
            mem_com_script(c.old_link.data(), c.old_link.size());
            ASSERT_EQ(poll(), 0);
            EXPECT_EQ(event(), "b0.clicked=1");
            if (mem_com_unread() != 0) poll(); // the rest of the over-long line
            ASSERT_EQ(mem_com_unread(), 0u);
            com_lost(&P->link, "scripted"); // the link is lost
            ASSERT_EQ(way.open_again(), 0);
            mem_com_script_text("E+b2.clicked=1\r");
            EXPECT_EQ(poll_all(), c.after);
            EXPECT_EQ(console().find("->E+b1.cliE+b2"), std::string::npos);
        }
    }
}

// Refusals of a reopen that outlast any time-out here.
constexpr uint32_t NEVER_OPENS = 1000000;

// A reopen tries at once, then after each pause of the interval, the last one cut to what is
// left of the time-out; it prints nothing, and a link with no device to try gives up at once.
TEST(PanelReopen, TriesEveryIntervalUntilOpenOrTimedOut) {
    constexpr uint32_t FOREVER = PANEL_REOPEN_FOREVER;
    const struct {
        const char *name;
        bool started;      // a start named a device before
        uint32_t refusals; // tries that fail before one opens
        uint32_t timeout_ms;
        int32_t result;
        uint32_t tries;
        uint32_t pauses;
        uint64_t paused_ms;
    } cases[] = {
        {"opens at once", true, 0, FOREVER, 0, 1, 0, 0},
        {"opens at once, no time to wait", true, 0, 0, 0, 1, 0, 0},
        {"opens on the third try", true, 2, FOREVER, 0, 3, 2, 1000},
        {"opens on the last try", true, 2, 1000, 0, 3, 2, 1000},
        {"no time to wait", true, NEVER_OPENS, 0, -1, 1, 0, 0},
        {"one interval", true, NEVER_OPENS, 500, -1, 2, 1, 500},
        {"a short last pause", true, NEVER_OPENS, 1200, -1, 4, 3, 1200},
        {"less than an interval", true, NEVER_OPENS, 1, -1, 2, 1, 1},
        {"nothing to try", false, 0, FOREVER, -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_link();
        if (c.started) {
            ASSERT_EQ(panel_start(), 0);
            com_release(&P->link);
        }
        mem_com.reopen_refusals = c.refusals;
        mem_com.reopens_left = 1;
        capture();
        EXPECT_EQ(panel_reopen(c.timeout_ms), c.result);
        EXPECT_EQ(console(), "");
        EXPECT_EQ(panel_is_open(), c.result == 0 ? 1 : 0);
        EXPECT_EQ(mem_com.reopens, c.tries);
        EXPECT_EQ(mem_com.pauses, c.pauses);
        EXPECT_EQ(mem_com.paused_ms, c.paused_ms);
    }
}

// A port that opens and is lost again at once is not tried again at once: the next reopen
// first waits out what is left of the interval since the last try.
TEST(PanelReopen, TriesStayAnIntervalApartAcrossCalls) {
    fresh_link();
    ASSERT_EQ(panel_start(), 0);
    mem_com.reopens_left = 2;
    ASSERT_EQ(panel_reopen(PANEL_REOPEN_FOREVER), 0);
    EXPECT_EQ(mem_com.pauses, 0u);
    com_release(&P->link);
    ASSERT_EQ(panel_reopen(PANEL_REOPEN_FOREVER), 0);
    EXPECT_EQ(mem_com.reopens, 2u);
    ASSERT_EQ(mem_com.pauses, 1u);
    EXPECT_GT(mem_com.paused_ms, PANEL_REOPEN_INTERVAL_MS / 2);
    EXPECT_LE(mem_com.paused_ms, PANEL_REOPEN_INTERVAL_MS);
}

// A reopen of an open port lets it go and opens it again: what was on the way is forgotten as
// at a start, queued events stay, and a reopen that fails leaves the port closed.
TEST_F(Pump, AReopenOfAnOpenPortStartsAnew) {
    mem_com.reopens_left = 1;
    mem_com_script_text("E+b1.clicked=1\rE+b2.clicked=1\rE+b3.cl");
    ASSERT_EQ(poll(), 0);
    ASSERT_EQ(panel_reopen(PANEL_REOPEN_FOREVER), 0);
    mem_com_script_text("icked=1\rE+b4.clicked=1\r");
    EXPECT_EQ(poll_all(), Lines({"b2.clicked=1", "b4.clicked=1"}));
    mem_com.reopen_refusals = NEVER_OPENS;
    EXPECT_EQ(panel_reopen(0), -1);
    EXPECT_EQ(panel_is_open(), 0);
    EXPECT_EQ(poll(), -1);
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
    EXPECT_EQ(panel_poll_event_wait(object, name, value, 5000), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // A set on a closed port is traced but reports that it sent nothing.
    EXPECT_EQ(panel_set("e1", "text", "1"), -1);
    EXPECT_EQ(mem_com.wire_length, 0u);
    EXPECT_EQ(console(), "Error: cannot open serial port COM9: refused by script\n<-e1.text=1\n");
}

} // namespace
