// The POSIX serial port link over a real pseudo-terminal pair.
#include "link/com.h"
#include "link/com_posix_speed.h"
#include "link/com_private.h"
#include "panel/panel_private.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace ostrel_impl;

namespace {

// The default panel's link, which the public link calls work on.
com_link *const L = &panel_default()->link;

using clock_type = std::chrono::steady_clock;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The steady clock keeps the timing checks free of wall-clock changes. The cast drops the
// fraction, so 199.9 ms counts as 199; lower bounds in the tests sit a little under the nominal
// time.
long elapsed_ms(clock_type::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

const uint8_t *bytes_of(const std::string &text) {
    return reinterpret_cast<const uint8_t *>(text.data());
}

// Passes the size along with the data, so a NUL inside the text is sent like any other byte.
int32_t write_string(const std::string &text) {
    return com_write(bytes_of(text), static_cast<int32_t>(text.size()));
}

// max_bytes must not exceed the 256 bytes of the buffer, since the read is given no other limit. A
// result of zero or less becomes an empty string.
std::string read_string(uint32_t max_bytes) {
    uint8_t buffer[256];
    const int32_t n = com_read(buffer, max_bytes);
    return std::string(reinterpret_cast<char *>(buffer), n > 0 ? static_cast<size_t>(n) : 0);
}

// Each test gets a new pair, with the link opened on it by path before the body runs. The peer
// keeps its own slave descriptor, through which tests can inspect the line settings.
class ComPosix : public testing::Test {
  protected:
    pty_peer peer;
    void SetUp() override { ASSERT_EQ(com_open_device(peer.path.c_str()), 0); }
    void TearDown() override {
        // Some tests lose or close the port themselves; closing is left out then.
        if (L->is_open) com_close();
    }
};

TEST_F(ComPosix, OpensRaw8N1At115200WithoutHardwareFlowControl) {
    EXPECT_EQ(L->is_open, 1);
    termios tio;
    // Terminal settings belong to the device and not to a descriptor, so peer.slave shows what the
    // link set through its own.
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
    // 16 bytes: 13 of text, then NUL, line feed and 0xff. The NUL would cut a write that went by
    // string length, and output processing could turn the line feed into CR LF.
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
    // The limit of 64 is below both the buffer's 128 and the 100 bytes sent, so a read that
    // ignored it could show up as a larger count without overrunning the buffer.
    int32_t first = com_read(buffer, 64);
    later.join();
    EXPECT_GE(elapsed_ms(start), 140);
    // The first read may see the bytes arrive in pieces; it never returns more than asked.
    ASSERT_GT(first, 0);
    ASSERT_LE(first, 64);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int32_t total = first;
    // A read may return any piece of the rest, so the loop adds pieces up. Going past 100 would
    // mean bytes came twice, which the check after the loop catches.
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
    // Gives all 100 bytes time to reach the slave's input queue. Without the pause the first read
    // could find fewer than 64 and the split would differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_string(64), std::string(64, 'a'));
    EXPECT_EQ(read_string(64), std::string(36, 'b'));
}

TEST_F(ComPosix, TimedReadReturnsNothingAfterItsTime) {
    uint8_t buffer[8];
    const auto start = clock_type::now();
    // Running out of time gives 0, the same value as a lost port; only is_open tells the two
    // apart, which is why it is checked below.
    EXPECT_EQ(com_read_timeout(L, buffer, sizeof buffer, 200), 0);
    const long took = elapsed_ms(start);
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 800);
    EXPECT_EQ(L->is_open, 1);
    peer.send("Q+");
    EXPECT_EQ(com_read_timeout(L, buffer, sizeof buffer, 1000), 2);
}

TEST_F(ComPosix, LostDeviceIsReportedOnceAndLaterReadsReturnAtOnce) {
    peer.hang_up();
    // The capture spans all three reads, so a second report from a later one would show in the
    // text.
    CaptureStdout();
    uint8_t buffer[8];
    const int32_t first = com_read(buffer, sizeof buffer);
    // Timing starts after the first read, which notices the loss. The two later reads share the 50
    // ms limit, so the third cannot be waiting out its 1000 ms.
    const auto start = clock_type::now();
    const int32_t second = com_read(buffer, sizeof buffer);
    const int32_t third = com_read_timeout(L, buffer, sizeof buffer, 1000);
    const long took = elapsed_ms(start);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 0);
    EXPECT_LT(took, 50);
    EXPECT_EQ(L->is_open, 0);
    EXPECT_EQ(out.rfind("Error: serial port lost: ", 0), 0u) << out;
    // The first line feed being the last character means exactly one line. Empty output would pass
    // here, as npos equals size minus one, but the prefix check above fails on it.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line only: " << out;
    const uint8_t byte = 'x';
    EXPECT_EQ(com_write(&byte, 1), 0);
}

TEST_F(ComPosix, WriteToADeviceThatStopsReadingGivesUpAfterItsTimeOut) {
    // One MiB is far more than the kernel queues for a pty nobody reads, so the write must stall.
    // It is static to stay off the stack.
    static uint8_t big[1 << 20];
    const auto start = clock_type::now();
    // The result is 0 even though the kernel may have taken the first part: a write that is cut
    // short counts as failed.
    EXPECT_EQ(com_write(big, sizeof big), 0);
    const long took = elapsed_ms(start);
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(L->is_open, 1); // a slow device is not a lost one
}

TEST_F(ComPosix, CloseReleasesThePortAfterItsPause) {
    const auto start = clock_type::now();
    com_close();
    EXPECT_GE(elapsed_ms(start), 95);
    EXPECT_EQ(L->is_open, 0);
    uint8_t buffer[4];
    EXPECT_EQ(com_read(buffer, sizeof buffer), 0);
    EXPECT_EQ(com_write(buffer, 1), 0);
    // Released: it opens again.
    EXPECT_EQ(com_open_device(peer.path.c_str()), 0);
}

TEST(ComPosixOpen, MissingDeviceFailsWithTheSystemsReason) {
    CaptureStdout();
    // No fixture opens a port here, so the link has to be closed already when this open fails. The
    // whole message is compared, including the system's error text.
    EXPECT_EQ(com_open_device("/dev/does-not-exist-ostrel"), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "Error: cannot open serial port /dev/does-not-exist-ostrel: No such file or "
              "directory\n");
    EXPECT_EQ(L->is_open, 0);
    uint8_t buffer[4];
    const auto start = clock_type::now();
    EXPECT_EQ(com_read(buffer, sizeof buffer), 0);
    EXPECT_LT(elapsed_ms(start), 50);
    EXPECT_EQ(com_write(buffer, 1), 0);
}

TEST(ComPosixOpen, NotATerminalFails) {
    CaptureStdout();
    // /dev/null can be opened as a file, so existing and being readable is not enough for a port.
    // Only the start of the message is compared, not the reason.
    EXPECT_EQ(com_open_device("/dev/null"), -1);
    EXPECT_EQ(GetCapturedStdout().rfind("Error: cannot open serial port /dev/null: ", 0), 0u);
}

TEST(ComPosixOpen, PortHeldByAnotherProcessIsRefused) {
    pty_peer peer;
    // Two pipes keep the processes in step: over ready the child tells whether its open worked,
    // over done the parent tells it to finish.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // The child works on its own copy of the default panel, so its open leaves L closed in the
    // parent and the parent's attempt is a first open, not a reopen.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char ok = com_open_device(peer.path.c_str()) == 0 ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        // Blocks until the parent has made its attempt, so the child holds the port the whole
        // time.
        char c;
        (void)!read(done[0], &c, 1);
        // Leaves without running the test framework's exit work or the destructor of the copied
        // peer; the kernel closes the child's descriptors.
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
    // Waiting for the exit makes sure the child's descriptors are closed before the next open;
    // without it that open could still find the port busy.
    waitpid(child, &status, 0);
    // Once the holder is gone the port opens.
    EXPECT_EQ(com_open_device(peer.path.c_str()), 0);
    com_close();
}

// A pty as the kernel makes it comes with XON/XOFF on; the link's own choice decides.
class ComFreshPty : public testing::Test {
  protected:
    pty_peer peer{false};
    void TearDown() override {
        // The choice is not part of the fixture, so it is put back for the tests that follow in
        // this process.
        com_set_xonxoff(0);
        if (L->is_open) com_close();
    }
    tcflag_t soft_flow() const {
        termios tio;
        EXPECT_EQ(tcgetattr(peer.slave, &tio), 0);
        // IXANY is in the mask too, so a comparison with IXON and IXOFF alone also proves that
        // IXANY is off.
        return tio.c_iflag & (IXON | IXOFF | IXANY);
    }
};

TEST_F(ComFreshPty, FlowControlBytesAreDataAndAnXoffStopsNothing) {
    ASSERT_EQ(com_open_device(peer.path.c_str()), 0);
    EXPECT_EQ(soft_flow(), 0u);
    // The literal is split because b and c are hex digits: "\x11b" would be read as one escape.
    // The five bytes are a, XON, b, XOFF, c, leaving XOFF as the last flow control byte before the
    // write below.
    peer.send("a\x11"
              "b\x13"
              "c");
    std::string got;
    uint8_t buffer[16];
    // The bytes may come in several reads. A timeout or loss ends the loop, so a missing byte
    // fails the comparison instead of hanging the test.
    while (got.size() < 5) {
        const int32_t n = com_read_timeout(L, buffer, sizeof buffer, 2000);
        if (n <= 0) break;
        got.append(reinterpret_cast<char *>(buffer), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "a\x11"
                   "b\x13"
                   "c");
    const std::string line = "e1.text=\"after XOFF\"\r";
    EXPECT_NE(write_string(line), 0);
    EXPECT_EQ(peer.receive(line.size()), line);
}

TEST_F(ComFreshPty, ChosenSoftwareFlowControlPausesOutputUntilXon) {
    // Set before the open, which is where the line settings are applied.
    com_set_xonxoff(1);
    ASSERT_EQ(com_open_device(peer.path.c_str()), 0);
    EXPECT_EQ(soft_flow(), static_cast<tcflag_t>(IXON | IXOFF));
    const std::string line = "n0.val=42\r";
    peer.send("\x13");
    // Lets the terminal driver act on the XOFF first; a write made too early could still get
    // through.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(com_write_timeout(L, bytes_of(line), static_cast<int32_t>(line.size()), 200), 0);
    EXPECT_EQ(peer.receive(1, 200), "");
    // The host waits while paused; the XON lets the whole line go.
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.send("\x11");
    });
    // Taken after the thread has started its 300 ms sleep, so the measured wait can be slightly
    // shorter; hence the bound of 250.
    const auto start = clock_type::now();
    EXPECT_EQ(com_write_timeout(L, bytes_of(line), static_cast<int32_t>(line.size()), 3000),
              static_cast<int32_t>(line.size()));
    const long took = elapsed_ms(start);
    resume.join();
    EXPECT_GE(took, 250);
    EXPECT_EQ(peer.receive(line.size()), line);
    // The flow control bytes were the driver's, not data.
    uint8_t buffer[4];
    EXPECT_EQ(com_read_timeout(L, buffer, sizeof buffer, 100), 0);
}

// A line the link reported as written reaches a peer that reads only after the port is let
// go: more than the far end's read buffer holds, so some still waits in the kernel.
TEST_F(ComFreshPty, SentOutputSurvivesTheRelease) {
    struct release_case {
        const char *what;
        void (*release)(const std::string &path);
    };
    const release_case cases[] = {
        {"close", [](const std::string &) { com_close(); }},
        {"open again", [](const std::string &path) { com_open_device(path.c_str()); }},
    };
    for (const release_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(com_open_device(peer.path.c_str()), 0);
        std::string line(6000, 'x');
        for (size_t i = 0; i < line.size(); i++)
            line[i] = static_cast<char>('a' + i % 26);
        // The repeating alphabet makes lost or swapped pieces visible. The last index is 5999,
        // which would be 't' (5999 % 26 is 19), and becomes the line end.
        line.back() = '\r';
        ASSERT_NE(write_string(line), 0);
        // The peer has read nothing yet, so whatever the release throws away is missing from the
        // receive below.
        c.release(peer.path);
        EXPECT_EQ(peer.receive(line.size()), line);
        // Only the second case leaves the link open; closing it lets each case start from a closed
        // link.
        if (L->is_open) com_close();
    }
}

TEST(ComPosixWrite, DeviceGoneDuringAWriteIsReportedOnceAsLoss) {
    struct loss_case {
        const char *what;
        int hang_up_after_ms; // -1: before the write
    };
    const loss_case cases[] = {{"gone before the write", -1}, {"gone while it waits", 200}};
    static uint8_t big[1 << 20];
    for (const loss_case &c : cases) {
        SCOPED_TRACE(c.what);
        pty_peer peer;
        ASSERT_EQ(com_open_device(peer.path.c_str()), 0);
        // In this case the hang-up is done before the write begins, and the thread returns at
        // once. In the other the thread hangs up while the write waits on full queues, well before
        // its time limit of about a second.
        if (c.hang_up_after_ms < 0) peer.hang_up();
        std::thread later([&] {
            if (c.hang_up_after_ms < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.hang_up_after_ms));
            peer.hang_up();
        });
        CaptureStdout();
        const int32_t first = com_write(big, sizeof big);
        // The thread uses peer, so it must end before peer is destroyed; it also settles the
        // hang-up before the second write.
        later.join();
        const int32_t second = com_write(big, 1);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 0);
        EXPECT_EQ(L->is_open, 0);
        // Equality with a single line covers both writes: the first reports the loss, the second
        // adds nothing.
        EXPECT_EQ(out, "Error: serial port lost: Input/output error\n");
        uint8_t buffer[4];
        const auto start = clock_type::now();
        EXPECT_EQ(com_read(buffer, sizeof buffer), 0);
        EXPECT_LT(elapsed_ms(start), 50);
    }
}

class ComPosixSpeed : public testing::Test {
  protected:
    pty_peer peer;
    void TearDown() override {
        // The chosen speed outlives a close, so the default is put back for later tests.
        com_set_baud(COM_BAUD_RATE);
        if (L->is_open) com_close();
    }
};

TEST_F(ComPosixSpeed, LaterOpensRunAtTheChosenSpeed) {
    struct speed_case {
        uint32_t baud;
        speed_t code;
    };
    // Rates below 1200 and above 921600 that termios names go by their codes too.
    const speed_case cases[] = {
        {50, B50},           {134, B134},         {300, B300},     {600, B600},
        {1200, B1200},       {9600, B9600},       {57600, B57600}, {921600, B921600},
#ifdef B4000000
        {1000000, B1000000}, {4000000, B4000000},
#endif
    };
    for (const speed_case &c : cases) {
        SCOPED_TRACE(c.baud);
        com_set_baud(c.baud);
        ASSERT_EQ(com_open_device(peer.path.c_str()), 0);
        termios tio;
        ASSERT_EQ(tcgetattr(peer.slave, &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), c.code);
        EXPECT_EQ(cfgetispeed(&tio), c.code);
        com_close();
    }
}

#ifdef __linux__
TEST_F(ComPosixSpeed, AnyOtherRateGoesByNumber) {
    com_set_baud(12345);
    ASSERT_EQ(com_open_device(peer.path.c_str()), 0);
    uint32_t output = 0, input = 0;
    // 12345 has no termios speed code, so the rate is read back as a number instead of through
    // cfgetospeed.
    ASSERT_EQ(com_posix_get_speeds(peer.slave, &output, &input), 0);
    EXPECT_EQ(output, 12345u);
    EXPECT_EQ(input, 12345u);
    // A standard rate afterwards is a standard rate again.
    com_close();
    com_set_baud(19200);
    ASSERT_EQ(com_open_device(peer.path.c_str()), 0);
    termios tio;
    ASSERT_EQ(tcgetattr(peer.slave, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
}
#endif

TEST_F(ComPosixSpeed, RefusedSpeedFailsTheOpenAndLeavesThePortFree) {
    com_set_baud(0);
    CaptureStdout();
    EXPECT_EQ(com_open_device(peer.path.c_str()), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "Error: cannot open serial port " + peer.path + ": unsupported speed 0\n");
    EXPECT_EQ(L->is_open, 0);
    com_set_baud(COM_BAUD_RATE);
    // Opening the same path again shows that the refused attempt did not keep the device held.
    EXPECT_EQ(com_open_device(peer.path.c_str()), 0);
}

// The device path a reconnecting program keeps using: a link that is moved to a new pty.
class ComPosixReopen : public testing::Test {
  protected:
    std::string dir;
    std::string link;
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-reopen.XXXXXX";
        // mkdtemp writes the name it made over the X's in pattern, so pattern holds the real
        // directory afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        link = dir + "/port";
    }
    void TearDown() override {
        com_set_baud(COM_BAUD_RATE);
        if (L->is_open) com_close();
        // The link goes first because rmdir removes only an empty directory. If no link was made,
        // unlink merely fails.
        unlink(link.c_str());
        rmdir(dir.c_str());
    }
    void point_at(const pty_peer &peer) const {
        const std::string next = dir + "/next";
        // symlink fails on a name that exists, so the new link is made beside the old one and
        // renamed over it. The path leads to the old or the new pty at every moment and is never
        // absent.
        ASSERT_EQ(symlink(peer.path.c_str(), next.c_str()), 0);
        ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
    }
};

TEST_F(ComPosixReopen, QuietlyOpensTheSameDeviceWithTheSameSettings) {
    auto peer = std::make_unique<pty_peer>();
    point_at(*peer);
    com_set_baud(9600);
    ASSERT_EQ(com_open_device(link.c_str()), 0);
    peer->hang_up();
    CaptureStdout();
    uint8_t buffer[16];
    EXPECT_EQ(com_read(buffer, sizeof buffer), 0);
    EXPECT_EQ(GetCapturedStdout().rfind("Error: serial port lost: ", 0), 0u);

    // While the device is missing every try fails without a word.
    CaptureStdout();
    // The link still points at the pair whose master was closed, so there is no working device
    // behind it.
    EXPECT_EQ(com_reopen(L), -1);
    EXPECT_EQ(com_reopen(L), -1);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(L->is_open, 0);

    // The new pair is created before the assignment destroys the old one, and the link leads to it
    // only after point_at.
    peer = std::make_unique<pty_peer>();
    point_at(*peer);
    CaptureStdout();
    EXPECT_EQ(com_reopen(L), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(L->is_open, 1);
    termios tio;
    ASSERT_EQ(tcgetattr(peer->slave, &tio), 0);
    // 9600 was chosen before the first open and not set again, so the reopen has to bring it back
    // itself.
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_NE(write_string("t0.txt=\"back\"\r"), 0);
    EXPECT_EQ(peer->receive(14), "t0.txt=\"back\"\r");
    peer->send("E+b1.clicked=1\r");
    EXPECT_EQ(com_read_timeout(L, buffer, sizeof buffer, 2000), 15);
}

TEST_F(ComPosixReopen, NameThatDoesNotFitIsRefusedAndNotReopened) {
    // With the 5 characters of "/dev/" in front, the name is longer than COM_DEVICE_NAME_SIZE by
    // 5, even before its terminator.
    const std::string name = "/dev/" + std::string(COM_DEVICE_NAME_SIZE, 'p');
    CaptureStdout();
    EXPECT_EQ(com_open_device(name.c_str()), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "Error: cannot open serial port " + name + ": File name too long\n");
    CaptureStdout();
    // The refused name leaves nothing to reopen, not even a device that an earlier test in this
    // process had used.
    EXPECT_EQ(com_reopen(L), COM_NO_DEVICE);
    EXPECT_EQ(GetCapturedStdout(), "");
}

} // namespace
