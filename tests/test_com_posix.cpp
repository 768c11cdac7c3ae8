// The POSIX serial port link over a real pseudo-terminal pair.
#include "link/com.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

long elapsed_ms(clock_type::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

std::string read_string(uint32_t max_bytes) {
    uint8_t buffer[256];
    const int32_t n = com_read(buffer, max_bytes);
    return std::string(reinterpret_cast<char *>(buffer), n > 0 ? static_cast<size_t>(n) : 0);
}

class ComPosix : public testing::Test {
  protected:
    pty_peer peer;
    void SetUp() override { ASSERT_EQ(com_open_device(peer.path.c_str()), 0); }
    void TearDown() override {
        if (com_is_open) com_close();
    }
};

TEST_F(ComPosix, OpensRaw8N1At115200WithoutHardwareFlowControl) {
    EXPECT_EQ(com_is_open, 1);
    termios tio;
    ASSERT_EQ(tcgetattr(peer.slave, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(cfgetispeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

TEST_F(ComPosix, WrittenBytesReachTheDeviceExactly) {
    const std::string line = std::string("e1.text=\"hi\"\r") + '\0' + "\n\xff";
    EXPECT_NE(com_write(reinterpret_cast<const uint8_t *>(line.data()),
                        static_cast<int32_t>(line.size())),
              0);
    EXPECT_EQ(peer.receive(line.size()), line);
    EXPECT_EQ(peer.receive(1, 100), ""); // nothing more
}

TEST_F(ComPosix, ReadBlocksUntilBytesComeAndHonoursTheLimit) {
    const auto start = clock_type::now();
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        peer.send(std::string(100, 'x'));
    });
    uint8_t buffer[128];
    int32_t first = com_read(buffer, 64);
    later.join();
    EXPECT_GE(elapsed_ms(start), 140);
    // The first read may see the bytes arrive in pieces; it never returns more than asked.
    ASSERT_GT(first, 0);
    ASSERT_LE(first, 64);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int32_t total = first;
    while (total < 100) {
        const int32_t n = com_read(buffer, 64);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, 64);
        total += n;
    }
    EXPECT_EQ(total, 100);
}

TEST_F(ComPosix, HundredWaitingBytesComeAs64Then36) {
    peer.send(std::string(64, 'a') + std::string(36, 'b'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_string(64), std::string(64, 'a'));
    EXPECT_EQ(read_string(64), std::string(36, 'b'));
}

TEST_F(ComPosix, TimedReadReturnsNothingAfterItsTime) {
    uint8_t buffer[8];
    const auto start = clock_type::now();
    EXPECT_EQ(com_read_timeout(buffer, sizeof buffer, 200), 0);
    const long took = elapsed_ms(start);
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 800);
    EXPECT_EQ(com_is_open, 1);
    peer.send("Q+");
    EXPECT_EQ(com_read_timeout(buffer, sizeof buffer, 1000), 2);
}

TEST_F(ComPosix, LostDeviceIsReportedOnceAndLaterReadsReturnAtOnce) {
    peer.hang_up();
    CaptureStdout();
    uint8_t buffer[8];
    const int32_t first = com_read(buffer, sizeof buffer);
    const auto start = clock_type::now();
    const int32_t second = com_read(buffer, sizeof buffer);
    const int32_t third = com_read_timeout(buffer, sizeof buffer, 1000);
    const long took = elapsed_ms(start);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 0);
    EXPECT_LT(took, 50);
    EXPECT_EQ(com_is_open, 0);
    EXPECT_EQ(out.rfind("Error: serial port lost: ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line only: " << out;
    const uint8_t byte = 'x';
    EXPECT_EQ(com_write(&byte, 1), 0);
}

TEST_F(ComPosix, WriteToADeviceThatStopsReadingGivesUpAfterItsTimeOut) {
    static uint8_t big[1 << 20];
    const auto start = clock_type::now();
    EXPECT_EQ(com_write(big, sizeof big), 0);
    const long took = elapsed_ms(start);
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(com_is_open, 1); // a slow device is not a lost one
}

TEST_F(ComPosix, CloseReleasesThePortAfterItsPause) {
    const auto start = clock_type::now();
    com_close();
    EXPECT_GE(elapsed_ms(start), 95);
    EXPECT_EQ(com_is_open, 0);
    uint8_t buffer[4];
    EXPECT_EQ(com_read(buffer, sizeof buffer), 0);
    EXPECT_EQ(com_write(buffer, 1), 0);
    // Released: it opens again.
    EXPECT_EQ(com_open_device(peer.path.c_str()), 0);
}

TEST(ComPosixOpen, MissingDeviceFailsWithTheSystemsReason) {
    CaptureStdout();
    EXPECT_EQ(com_open_device("/dev/does-not-exist-ostrel"), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "Error: cannot open serial port /dev/does-not-exist-ostrel: No such file or "
              "directory\n");
    EXPECT_EQ(com_is_open, 0);
    uint8_t buffer[4];
    const auto start = clock_type::now();
    EXPECT_EQ(com_read(buffer, sizeof buffer), 0);
    EXPECT_LT(elapsed_ms(start), 50);
    EXPECT_EQ(com_write(buffer, 1), 0);
}

TEST(ComPosixOpen, NotATerminalFails) {
    CaptureStdout();
    EXPECT_EQ(com_open_device("/dev/null"), -1);
    EXPECT_EQ(GetCapturedStdout().rfind("Error: cannot open serial port /dev/null: ", 0), 0u);
}

TEST(ComPosixOpen, PortHeldByAnotherProcessIsRefused) {
    pty_peer peer;
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char ok = com_open_device(peer.path.c_str()) == 0 ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    CaptureStdout();
    EXPECT_EQ(com_open_device(peer.path.c_str()), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "Error: cannot open serial port " + peer.path + ": Device or resource busy\n");
    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    // Once the holder is gone the port opens.
    EXPECT_EQ(com_open_device(peer.path.c_str()), 0);
    com_close();
}

} // namespace
