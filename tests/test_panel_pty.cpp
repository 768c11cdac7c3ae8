// The panel operations over the POSIX link and a real pseudo-terminal pair.
#include "panel/panel.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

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

} // namespace
