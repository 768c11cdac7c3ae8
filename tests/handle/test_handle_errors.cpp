// Each result code of the handle interface, with the condition that makes it, over a pty that
// plays the panel; and the words that name each code.
#include "panel/ostrel.h"
#include "tests/handle/handle_util.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <ostream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace handle_test;

namespace {

// No object, name or value used with a guarded buffer contains this character, so a byte that
// differs from it was written by the call.
constexpr char GUARD = '#';
// Larger than any text the guarded cases receive, so a call that ignores the size it was given
// overruns into guard bytes and not past the array.
constexpr size_t ROOM = 32;

// A buffer of ROOM bytes of which a call is told only size: the rest must stay untouched.
struct guarded {
    char bytes[ROOM];
    guarded() { std::memset(bytes, GUARD, sizeof bytes); }
    // Checks bytes size to ROOM - 1. With a size of 5, bytes 0 to 4 may hold anything and bytes 5
    // to 31 must still be the guard.
    bool untouched_from(size_t size) const {
        for (size_t i = size; i < ROOM; ++i)
            if (bytes[i] != GUARD) return false;
        return true;
    }
};

// Nothing reaches the panel within a moment.
void expect_wire_quiet(const pty_peer &peer) {
    // Asks for a single byte and waits up to 200 ms. An empty string means that none came, so each
    // use costs the test that long.
    EXPECT_EQ(peer.receive(1, 200), "") << "bytes on the wire";
}

// One row of the table: how to set up the handle, what to do with it and the code that must come
// back. The test body makes the handle from the fields before it runs provoke.
struct error_case {
    const char *name;
    int expected;
    bool open;                  // the handle is open on the pty before the call
    uint32_t query_timeout_ms;  // the handle's options
    uint32_t write_timeout_ms;
    // Brings about the condition and makes the call; its result. Checks what else it must.
    std::function<int(pty_peer &, ostrel_panel *)> provoke;
};

// Sends a1.value? and a CR, the 10 bytes that the answering threads below wait for.
int query_a1(ostrel_panel *p, char *value, size_t size) {
    return ostrel_query(p, "a1", "value", value, size);
}

// Each row gives the name, the expected code, whether to open first, the query time-out, the write
// time-out and the action. An action returns the code under test and checks side effects itself.
const error_case ERROR_CASES[] = {
    {"NegativeReplyFillsTheValue", OSTREL_NEGATIVE, true, 5000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         // The query holds this thread until the reply arrives, so the panel's part runs in a
         // second one.
         std::thread panel([&] {
             if (peer.receive(10) == "a1.value?\r") peer.send("Q-a1.value=busy\r");
         });
         char value[64];
         const int r = query_a1(p, value, sizeof value);
         panel.join();
         // A refusal still carries text, and the caller gets it along with the negative code.
         EXPECT_STREQ(value, "busy");
         return r;
     }},
    {"NoReplyTimesOut", OSTREL_TIMEOUT, true, 300, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         char value[64];
         const auto begun = clock_type::now();
         const int r = query_a1(p, value, sizeof value);
         // The time-out is 300 ms. The check allows 50 ms less for timer rounding, but would catch
         // a query that gave up at once.
         EXPECT_GE(ms_since(begun), 250);
         // Tells a missing reply from a request that was never sent: the line did reach the panel.
         EXPECT_EQ(peer.receive(10), "a1.value?\r");
         return r;
     }},
    {"NoEventTimesOut", OSTREL_TIMEOUT, true, 1000, 1000,
     [](pty_peer &, ostrel_panel *p) {
         event e;
         const auto begun = clock_type::now();
         // A poll takes its wait from this argument, here 200 ms, not from the handle's query
         // time-out of 1000 ms.
         const int r = poll_event(p, &e, 200);
         EXPECT_GE(ms_since(begun), 150);
         return r;
     }},
    {"StalledPanelLeavesASetNotSent", OSTREL_NOT_SENT, true, 1000, 200,
     [](pty_peer &peer, ostrel_panel *p) {
         // With the port's output full, the set has no room for its line and gives up after the
         // 200 ms write time-out.
         peer.fill_host_output();
         return ostrel_set(p, "t0", "txt", "\"stalled\"");
     }},
    {"StalledPanelLeavesAQueryNotSent", OSTREL_NOT_SENT, true, 300, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         // The query time-out is the shorter one here, 300 ms against 1000 ms for writing. The
         // code must still be the one for an unsent line, since no reply can be due to a request
         // that never left.
         peer.fill_host_output();
         char value[64];
         return query_a1(p, value, sizeof value);
     }},
    {"LostPortInAPoll", OSTREL_LOST, true, 1000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         peer.hang_up();
         event e;
         const int r = poll_event(p, &e, 5000);
         // The handle closes itself when it finds the port lost; the caller has not called
         // ostrel_close. The system's reason stays readable afterwards.
         EXPECT_EQ(ostrel_is_open(p), 0);
         EXPECT_STRNE(ostrel_os_error(p), "");
         EXPECT_EQ(poll_event(p, &e, 0), OSTREL_NOT_OPEN) << "once lost, the port is closed";
         return r;
     }},
    {"LostPortInASet", OSTREL_LOST, true, 1000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         peer.hang_up();
         // No poll runs between the hang-up and this call, so the write path has to notice the
         // loss by itself.
         const int r = ostrel_set(p, "t0", "txt", "\"gone\"");
         EXPECT_EQ(ostrel_is_open(p), 0);
         return r;
     }},
    {"LostPortInAQuery", OSTREL_LOST, true, 1000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         peer.hang_up();
         char value[64];
         // The query too must report the lost port, not a time-out or an unsent line.
         return query_a1(p, value, sizeof value);
     }},
    {"SetNotOpen", OSTREL_NOT_OPEN, false, 1000, 1000,
     [](pty_peer &, ostrel_panel *p) { return ostrel_set(p, "t0", "txt", "1"); }},
    {"QueryNotOpen", OSTREL_NOT_OPEN, false, 1000, 1000,
     [](pty_peer &, ostrel_panel *p) {
         char value[64];
         return query_a1(p, value, sizeof value);
     }},
    {"PollNotOpen", OSTREL_NOT_OPEN, false, 1000, 1000,
     [](pty_peer &, ostrel_panel *p) {
         event e;
         const auto begun = clock_type::now();
         const int r = poll_event(p, &e, 2000);
         // The poll was allowed 2000 ms, so returning within 1000 ms shows it did not wait, with
         // slack for a slow machine.
         EXPECT_LT(ms_since(begun), 1000) << "a closed port is not waited on";
         return r;
     }},
    {"SetAfterClose", OSTREL_NOT_OPEN, true, 1000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         ostrel_close(p);
         const int r = ostrel_set(p, "t0", "txt", "1");
         // The refused set must not be held back and sent later either.
         expect_wire_quiet(peer);
         return r;
     }},
    {"SmallValueBufferInAPollKeepsTheEventFirst", OSTREL_TOO_SMALL, true, 1000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         // Both events arrive in one send, so the second is there to overtake the first if the
         // order were not kept.
         peer.send("E+b1.clicked=hello\rE+b2.clicked=1\r");
         guarded object, name, value;
         // "hello" needs 6 bytes with its NUL.
         const int r = ostrel_poll(p, object.bytes, ROOM, name.bytes, ROOM, value.bytes, 5, 2000);
         EXPECT_TRUE(value.untouched_from(5));
         // The event that did not fit is still pending, although a poll has already looked at it.
         EXPECT_EQ(ostrel_pending(p), 1);
         // The same again, then with room: the event that did not fit comes first.
         EXPECT_EQ(ostrel_poll(p, object.bytes, ROOM, name.bytes, ROOM, value.bytes, 5, 0),
                   OSTREL_TOO_SMALL);
         EXPECT_TRUE(value.untouched_from(5));
         event e;
         EXPECT_EQ(poll_event(p, &e, 2000), OSTREL_OK);
         EXPECT_EQ(e.object + "." + e.name + "=" + e.value, "b1.clicked=hello");
         EXPECT_EQ(poll_event(p, &e, 2000), OSTREL_OK);
         EXPECT_EQ(e.object, "b2");
         return r;
     }},
    {"SmallObjectBufferInAPollKeepsTheEventFirst", OSTREL_TOO_SMALL, true, 1000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         peer.send("E+button1.clicked=1\r");
         guarded object, name, value;
         // button1 has 7 characters and needs 8 bytes with its NUL, so a size of 7 is short by
         // just the terminator.
         const int r = ostrel_poll(p, object.bytes, 7, name.bytes, ROOM, value.bytes, ROOM, 2000);
         EXPECT_TRUE(object.untouched_from(7));
         event e;
         // An object name that does not fit keeps the event just as a value does: the same event
         // comes back once there is room.
         EXPECT_EQ(poll_event(p, &e, 2000), OSTREL_OK);
         EXPECT_EQ(e.object, "button1");
         return r;
     }},
    {"SmallValueBufferInAQuery", OSTREL_TOO_SMALL, true, 5000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         std::thread panel([&] {
             if (peer.receive(10) == "a1.value?\r") peer.send("Q+a1.value=1.gif\r");
         });
         guarded value;
         // "1.gif" needs 6 bytes with its NUL.
         const int r = query_a1(p, value.bytes, 5);
         panel.join();
         EXPECT_EQ(value.bytes[0], '\0') << "the value is left empty, never cut";
         EXPECT_TRUE(value.untouched_from(5));
         return r;
     }},
    {"CarriageReturnInAValue", OSTREL_BAD_ARGUMENT, true, 1000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         // A CR ends a line on the wire. Sent as it is, this value would reach the panel as two
         // lines, t0.txt="a and b", so the set is refused before any byte goes out.
         const int r = ostrel_set(p, "t0", "txt", "\"a\rb\"");
         expect_wire_quiet(peer);
         return r;
     }},
    {"LineFeedInAnObject", OSTREL_BAD_ARGUMENT, true, 1000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         // A line feed is refused as well, though lines end in a CR alone, and the object is
         // checked like the value.
         const int r = ostrel_set(p, "t0\nx", "txt", "1");
         expect_wire_quiet(peer);
         return r;
     }},
    {"CarriageReturnInAQuery", OSTREL_BAD_ARGUMENT, true, 1000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         char value[64];
         // The CR sits inside the attribute name here, so queries check their parts as sets do.
         const int r = ostrel_query(p, "a1", "val\rue", value, sizeof value);
         expect_wire_quiet(peer);
         return r;
     }},
    {"QueryLongerThanTheLimit", OSTREL_BAD_ARGUMENT, true, 1000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         // The object, ".txt?": one character past the limit; no reply could hold it.
         const std::string object(OSTREL_LINE_MAX - 5 + 1, 'x');
         // The object has OSTREL_LINE_MAX - 4 characters and the rest 5, which makes
         // OSTREL_LINE_MAX + 1. The limit is for queries: a set may be longer than that.
         const int r = ostrel_query_send(p, object.c_str(), "txt");
         expect_wire_quiet(peer);
         return r;
     }},
    {"NullPointers", OSTREL_BAD_ARGUMENT, true, 1000, 1000,
     [](pty_peer &peer, ostrel_panel *p) {
         char buffer[64];
         // Each call has one null argument among good ones, so that argument alone can be the
         // reason for the refusal.
         EXPECT_EQ(ostrel_set(p, "t0", nullptr, "1"), OSTREL_BAD_ARGUMENT);
         EXPECT_EQ(ostrel_query(p, "a1", "value", nullptr, 64), OSTREL_BAD_ARGUMENT);
         EXPECT_EQ(ostrel_poll(p, buffer, 64, nullptr, 64, buffer, 64, 0), OSTREL_BAD_ARGUMENT);
         EXPECT_EQ(ostrel_set(nullptr, "t0", "txt", "1"), OSTREL_BAD_ARGUMENT);
         expect_wire_quiet(peer);
         // The last null, in the object's place, gives the result that the table compares.
         return ostrel_set(p, nullptr, "txt", "1");
     }},
    {"WakeUpBeforeAPoll", OSTREL_WOKEN, true, 1000, 1000,
     [](pty_peer &, ostrel_panel *p) {
         // The wake-up is given before anyone waits. If it were lost, the poll below, with the
         // longest time-out there is, would hang the test.
         ostrel_wake(p);
         event e;
         const int r = poll_event(p, &e, UINT32_MAX);
         // One wake-up ends one wait.
         EXPECT_EQ(poll_event(p, &e, 100), OSTREL_TIMEOUT);
         return r;
     }},
};

// Names a case in a failure report.
void PrintTo(const error_case &c, std::ostream *out) {
    *out << c.name;
}

class HandleError : public ::testing::TestWithParam<error_case> {};

// Builds the handle from the row, opens it if asked, then lets provoke cause the condition. The
// handle stays owned here, and it is freed before the peer, which was declared first.
TEST_P(HandleError, ConditionGivesItsCode) {
    const error_case &c = GetParam();
    pty_peer peer;
    // The time-outs are set before ostrel_new reads the options.
    handle_ptr p = make_handle(peer.path, [&](ostrel_options &o) {
        o.query_timeout_ms = c.query_timeout_ms;
        o.write_timeout_ms = c.write_timeout_ms;
    });
    ASSERT_TRUE(p);
    // Rows with open false keep the handle as ostrel_new made it, closed.
    if (c.open) {
        ASSERT_EQ(ostrel_open(p.get()), OSTREL_OK);
    }
    const int r = c.provoke(peer, p.get());
    EXPECT_EQ(r, c.expected) << "got " << ostrel_strerror(r) << ", wanted "
                             << ostrel_strerror(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Codes, HandleError, ::testing::ValuesIn(ERROR_CASES),
                         [](const ::testing::TestParamInfo<error_case> &info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(HandleOpen, MissingOrHeldDeviceFailsWithTheOsError) {
    handle_ptr missing = make_handle("/nonexistent/tty");
    ASSERT_TRUE(missing);
    // Before any failure the text is empty, not null, so a caller may print it at any time.
    EXPECT_STREQ(ostrel_os_error(missing.get()), "");
    EXPECT_EQ(ostrel_open(missing.get()), OSTREL_OPEN_FAILED);
    EXPECT_EQ(ostrel_is_open(missing.get()), 0);
    EXPECT_STREQ(ostrel_os_error(missing.get()), std::strerror(ENOENT));

    // Another holder of the device.
    pty_peer peer;
    const int holder = open(peer.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    // A flock lock belongs to the open file, not to the process. That is why this descriptor can
    // stand in for another program, and the handle's own open in the same process runs into it.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    handle_ptr held = make_handle(peer.path);
    EXPECT_EQ(ostrel_open(held.get()), OSTREL_OPEN_FAILED);
    EXPECT_STREQ(ostrel_os_error(held.get()), std::strerror(EBUSY));
    // Closing the only descriptor drops the lock. The same handle then opens, so a failed open
    // does not spoil it for a later try.
    close(holder);
    EXPECT_EQ(ostrel_open(held.get()), OSTREL_OK);
}

TEST(HandleNew, RefusesWhatCannotMakeAHandle) {
    // Starts as a non-null pointer, so that the null check below shows ostrel_new clearing it on
    // failure and not just leaving it alone.
    ostrel_panel *p = reinterpret_cast<ostrel_panel *>(&p);
    ostrel_options options;
    ostrel_options_init(&options);
    EXPECT_EQ(ostrel_new(&p, &options), OSTREL_BAD_ARGUMENT) << "no device";
    EXPECT_EQ(p, nullptr);
    const std::string long_name(300, 'x');
    options.device = long_name.c_str();
    EXPECT_EQ(ostrel_new(&p, &options), OSTREL_BAD_ARGUMENT) << "a device name too long";
    // From here the device is acceptable, which leaves the speed as the only thing to refuse.
    options.device = "/dev/null";
    options.baud = 0;
    EXPECT_EQ(ostrel_new(&p, &options), OSTREL_BAD_ARGUMENT) << "speed 0";
    EXPECT_EQ(ostrel_new(&p, nullptr), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(ostrel_new(nullptr, &options), OSTREL_BAD_ARGUMENT);
    // The speed is made good again, so that the size of 0 is the sole reason for the next refusal.
    options.baud = 9600;
    options.size = 0;
    EXPECT_EQ(ostrel_new(&p, &options), OSTREL_BAD_ARGUMENT) << "a record ostrel_options_init never filled";
}

// Only the fields within the caller's size are read: a newer caller's longer record is taken,
// and whatever lies past today's record is not touched.
TEST(HandleNew, ReadsTheOptionsWithinTheirSize) {
    struct longer_options {
        ostrel_options known;
        uint32_t later_field;
    } given;
    ostrel_options_init(&given.known);
    // Claims the whole longer record, as a program built with more fields would.
    given.known.size = sizeof given;
    given.known.device = "/dev/null";
    given.known.baud = 0; // would be refused, were the record not read
    given.later_field = 0xdeadbeef;
    ostrel_panel *p = nullptr;
    EXPECT_EQ(ostrel_new(&p, &given.known), OSTREL_BAD_ARGUMENT) << "the known fields are read";
    // With the speed put right the record is accepted, so neither its greater size nor the
    // non-zero field at its end is an error.
    given.known.baud = 9600;
    ASSERT_EQ(ostrel_new(&p, &given.known), OSTREL_OK);
    ostrel_free(p);
}

// A program built when the record was smaller passes its own size: init writes only the
// fields within it and nothing past, and new reads it the same way.
TEST(HandleNew, AnOlderProgramsRecordIsNeverWrittenPastItsEnd) {
    // The smallest record taken ends right after write_timeout_ms: the offset of that field plus
    // its 4 bytes.
    const size_t first_size = offsetof(ostrel_options, write_timeout_ms) + sizeof(uint32_t);
    // The union lets the test look at the record as raw bytes. The 16 spare bytes mean that a
    // write past even the full record lands in memory the test owns and can check.
    union {
        ostrel_options options;
        unsigned char bytes[sizeof(ostrel_options) + 16];
    } cut;
    // A fill that is not zero, so that clearing bytes past the record would show up as well as
    // storing a default there.
    std::memset(cut.bytes, 0xab, sizeof cut.bytes);
    ASSERT_EQ(ostrel_options_init_size(&cut.options, first_size), OSTREL_OK);
    EXPECT_EQ(cut.options.size, first_size);
    // The defaults within the smaller record are filled in as usual, up to its last field.
    EXPECT_EQ(cut.options.baud, 115200u);
    EXPECT_EQ(cut.options.write_timeout_ms, 1000u);
    for (size_t i = first_size; i < sizeof cut.bytes; ++i)
        ASSERT_EQ(cut.bytes[i], 0xab) << "byte " << i << " past the caller's record was written";
    cut.options.device = "/dev/null";
    ostrel_panel *p = nullptr;
    // The bytes past first_size still hold the fill here, and the size stored in the record tells
    // ostrel_new where to stop.
    ASSERT_EQ(ostrel_new(&p, &cut.options), OSTREL_OK);
    EXPECT_EQ(ostrel_free(p), OSTREL_OK);

    // Smaller than the first record, or none: refused, nothing written.
    std::memset(cut.bytes, 0xab, sizeof cut.bytes);
    // One byte less cuts into write_timeout_ms, so the record is refused.
    EXPECT_EQ(ostrel_options_init_size(&cut.options, first_size - 1), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(ostrel_options_init_size(nullptr, sizeof cut.options), OSTREL_BAD_ARGUMENT);
    for (const unsigned char b : cut.bytes) ASSERT_EQ(b, 0xab);
    // Freeing null succeeds, as free does, so clean-up code needs no test. The other calls need a
    // handle and refuse null.
    EXPECT_EQ(ostrel_free(nullptr), OSTREL_OK);
    EXPECT_EQ(ostrel_close(nullptr), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(ostrel_query_cancel(nullptr), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(ostrel_set_trace(nullptr, nullptr, nullptr), OSTREL_BAD_ARGUMENT);
}

TEST(HandleStrerror, NamesEachCodeDistinctly) {
    // The list is kept by hand: a new result code is checked here only once it is added.
    const int codes[] = {OSTREL_OK,       OSTREL_NEGATIVE,  OSTREL_TIMEOUT,  OSTREL_NOT_SENT,
                         OSTREL_NOT_OPEN, OSTREL_LOST,      OSTREL_TOO_SMALL, OSTREL_BAD_ARGUMENT,
                         OSTREL_WOKEN,    OSTREL_OPEN_FAILED, OSTREL_NO_MEMORY};
    std::set<std::string> names;
    for (int code : codes) {
        const char *text = ostrel_strerror(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_STRNE(text, "") << code;
        // The set refuses a text it already holds, so second is false when two codes share one.
        EXPECT_TRUE(names.insert(text).second) << code << " shares its name: " << text;
    }
    // 12345 is none of the codes above. It must still give a text that can be printed, and one
    // that no real code uses.
    const char *unknown = ostrel_strerror(12345);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(names.count(unknown), 0u) << "an unknown code is named like a known one";
}

} // namespace
