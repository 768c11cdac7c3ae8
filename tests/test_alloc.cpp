// The library allocates no heap memory: a scripted session over the in-memory link, every
// library call made with allocation counting on.
#include "link/com.h"
#include "panel/fifo.h"
#include "tests/fifo_io.h"
#include "panel/msg.h"
#include "panel/panel.h"
#include "panel/panel_private.h"
#include "panel/text.h"
#include "tests/mem_com.h"
#include "tests/test_alloc_count.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ostrel_impl;

namespace {

// The default panel, which the panel operations work on.
ostrel_panel *const P = panel_default();

struct event {
    std::string object, name, value;
    bool operator==(const event &other) const {
        return object == other.object && name == other.name && value == other.value;
    }
};

void PrintTo(const event &e, std::ostream *out) {
    *out << e.object << "." << e.name << "=" << e.value;
}

class Alloc : public testing::Test {
  protected:
    char object[PANEL_OBJECT_SIZE] = {};
    char name[PANEL_NAME_SIZE] = {};
    char value[PANEL_VALUE_SIZE] = {};
    std::vector<event> events;

    void SetUp() override {
        mem_com_reset();
        fifo_reset(&P->rx);
        ctp_reset(&P->ctp);
        msg_reset(&P->msg);
        panel_reset(P);
        // stdio allocates the stdout buffer on its first write; that is the C library's once
        // per process, not the panel library's, so it happens here before anything is counted.
        std::printf("stdout warmed before counting\n");
        std::fflush(stdout);
    }

    // Runs one library call with counting on and fails naming the step if it allocated.
    template <class F> auto counted(const char *step, F &&call) {
        decltype(call()) result{};
        const size_t n = allocations_in([&] { result = call(); });
        EXPECT_EQ(n, 0u) << step << " allocated";
        return result;
    }

    // Polls until a poll delivers nothing with the script used up and the ring empty.
    void poll_all(const char *step) {
        for (int guard = 0; guard < 1000; ++guard) {
            const int32_t r = counted(step, [&] { return panel_poll_event(object, name, value); });
            if (r == 0)
                events.push_back({object, name, value});
            else if (mem_com_unread() == 0 && fifo_count(&P->rx) == 0)
                return;
        }
        FAIL() << step << ": polling never ended";
    }

    std::string wire() const {
        return std::string(reinterpret_cast<const char *>(mem_com.wire), mem_com.wire_length);
    }
};

TEST_F(Alloc, CounterSeesAnAllocation) {
    void *(*volatile allocate)(size_t) = std::malloc;
    void *p = nullptr;
    EXPECT_EQ(allocations_in([&] { p = allocate(16); }), 1u);
    std::free(p);
    std::string *s = nullptr;
    EXPECT_GE(allocations_in([&] { s = new std::string(100, 'x'); }), 1u);
    delete s;
}

TEST_F(Alloc, ScriptedSessionAllocatesNothing) {
    mem_com.sleep_on_timeout = 1;
    mem_com.refuse_open = 1;
    EXPECT_EQ(counted("failed start", [] { return panel_start(); }), -1);
    mem_com.refuse_open = 0;
    ASSERT_EQ(counted("start", [] { return panel_start(); }), 0);

    // Split lines, CR LF, status and unknown lines, an over-long line with an event in its
    // tail, a non-'+' event, a stray reply, an over-long field and a NUL inside a line.
    mem_com_script_text("E+b1.cli");
    mem_com_script_text("cked=1\r\nC+\rC-\rX?\r");
    mem_com_script_text(("E+e1.text=" + std::string(70, 'x') + "E+b2.clicked=1\r").c_str());
    mem_com_script_text("E-b1.clicked=1\rQ+a1.value=1\rE+objectnamewaytoolong.clicked=1\r");
    mem_com_script("E+b3.clicked=\0junk\r", 19);
    poll_all("polls");
    EXPECT_EQ(events, (std::vector<event>{{"b1", "clicked", "1"}, {"b3", "clicked", ""}}));
    EXPECT_EQ(P->msg.status_counts[0], 1u);
    EXPECT_EQ(P->msg.status_counts[1], 1u);

    EXPECT_EQ(counted("set", [] { return panel_set("e1", "text", "\"hi\""); }), 0);
    EXPECT_EQ(counted("refused set", [] { return panel_set("e1", "text", "a\rb"); }), -1);

    // Eleven events while a query waits are all queued; then the answer.
    std::string burst;
    for (int i = 0; i < 11; ++i)
        burst += "E+b" + std::to_string(i) + ".clicked=1\r";
    mem_com_script_text(burst.c_str());
    mem_com_script_text("Q+a1.value=2.gif\r");
    EXPECT_EQ(counted("query", [&] { return panel_query("a1", "value", value); }), 0);
    EXPECT_STREQ(value, "2.gif");
    events.clear();
    poll_all("polls after the query");
    EXPECT_EQ(events.size(), 11u);

    mem_com_script_text("Q-a1.value=x\r");
    EXPECT_EQ(counted("negative query", [&] { return panel_query("a1", "value", value); }), -1);
    EXPECT_STREQ(value, "x");
    EXPECT_EQ(counted("timed-out query", [&] { return panel_query("p", "value", value); }), -1);

    fifo ring{};
    ring.mask = FIFO_SIZE - 1;
    uint8_t byte = 'x';
    for (int i = 0; i < 64; ++i)
        counted("ring put", [&] { return fifo_io(&ring, &byte, FIFO_PUT); });
    char text[16] = "ab";
    counted("text append", [&] { return text_append(text, "cd"); });
    EXPECT_STREQ(text, "abcd");

    mem_com.lose_when_empty = 1;
    poll_all("poll losing the port");
    EXPECT_EQ(counted("is open", [] { return panel_is_open(); }), 0);
    EXPECT_EQ(counted("query on a lost port", [&] { return panel_query("a1", "value", value); }),
              -1);

    EXPECT_EQ(wire(), "e1.text=\"hi\"\ra1.value?\ra1.value?\rp.value?\r");
}

} // namespace
