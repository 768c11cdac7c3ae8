// The library allocates no heap memory over the real POSIX link either: a session with a pty
// pair playing the panel, every library call made with allocation counting on.
#include "link/com.h"
#include "panel/panel.h"
#include "tests/pty_peer.h"
#include "tests/test_alloc_count.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs one library call with counting on and fails naming the step if it allocated.
template <class F> auto counted(const char *step, F &&call) {
    decltype(call()) result{};
    const size_t n = allocations_in([&] { result = call(); });
    EXPECT_EQ(n, 0u) << step << " allocated";
    return result;
}

TEST(AllocPosix, PtySessionAllocatesNothing) {
    // stdio allocates the stdout buffer on its first write; that is the C library's once per
    // process, not the panel library's, so it happens here before anything is counted.
    std::printf("stdout warmed before counting\n");
    std::fflush(stdout);

    pty_peer peer;
    const std::string path = peer.path;
    EXPECT_EQ(
        counted("start on a missing device", [] { return panel_start_device("/nonexistent/tty"); }),
        -1);
    // Another holder of the device makes the start fail.
    const int holder = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(counted("start on a held device", [&] { return panel_start_device(path.c_str()); }),
              -1);
    close(holder);
    ASSERT_EQ(counted("start", [&] { return panel_start_device(path.c_str()); }), 0);

    EXPECT_EQ(counted("set", [] { return panel_set("e1", "text", "\"hi\""); }), 0);
    EXPECT_EQ(peer.receive(13), "e1.text=\"hi\"\r");

    char value[PANEL_VALUE_SIZE] = {};
    // The panel answers once it has read the query line.
    std::string query_line;
    std::thread panel([&] {
        query_line = peer.receive(10);
        peer.send("Q+a1.value=1.gif\r");
    });
    EXPECT_EQ(counted("query", [&] { return panel_query("a1", "value", value); }), 0);
    panel.join();
    EXPECT_STREQ(value, "1.gif");
    EXPECT_EQ(query_line, "a1.value?\r");
    EXPECT_EQ(counted("timed-out query", [&] { return panel_query("p", "value", value); }), -1);
    EXPECT_EQ(peer.receive(9), "p.value?\r");

    // The status lines behind the event keep every poll from blocking.
    char object[PANEL_OBJECT_SIZE] = {};
    char name[PANEL_NAME_SIZE] = {};
    peer.send("E+b1.clicked=1\rC+\rC+\rC+\r");
    int32_t delivered = -1;
    for (int i = 0; i < 4 && delivered != 0; ++i)
        delivered = counted("poll", [&] { return panel_poll_event(object, name, value); });
    EXPECT_EQ(delivered, 0);
    EXPECT_STREQ(object, "b1");
    EXPECT_STREQ(name, "clicked");

    peer.hang_up();
    for (int i = 0; i < 8 && panel_is_open(); ++i)
        counted("poll on a lost device", [&] { return panel_poll_event(object, name, value); });
    EXPECT_EQ(panel_is_open(), 0);
    counted("close", [] {
        com_close();
        return 0;
    });
}

} // namespace
