#include "link/com.h"
#include "link/com_private.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

int32_t com_is_open = 0;

namespace {

int com_handle = -1;

// Settings that the next open applies.
uint32_t com_baud = COM_BAUD_RATE;
int32_t com_xonxoff = 0;

// Bytes taken from the device ahead of the caller, as a driver's receive queue holds them: a
// burst then costs one system call per COM_QUEUE_SIZE bytes, not one per caller's read.
uint8_t rx_ahead[COM_QUEUE_SIZE];
uint32_t rx_ahead_pos = 0;
uint32_t rx_ahead_end = 0;

// Hands out at most max_bytes of the bytes read ahead.
int32_t hand_out(uint8_t *buffer, uint32_t max_bytes) {
    uint32_t n = rx_ahead_end - rx_ahead_pos;
    if (n > max_bytes) n = max_bytes;
    std::memcpy(buffer, rx_ahead + rx_ahead_pos, n);
    rx_ahead_pos += n;
    return static_cast<int32_t>(n);
}

// COM1's usual name on a POSIX system.
constexpr const char *COM_DEFAULT_DEVICE = "/dev/ttyS0";

void open_failed(const char *name, int error, int fd) {
    if (fd >= 0) close(fd);
    std::printf("Error: cannot open serial port %s: %s\n", name, std::strerror(error));
}

// Modem-control lines are best effort: a pty refuses them.
void clear_modem_lines(int fd, int lines) {
    ioctl(fd, TIOCMBIC, &lines);
}

// Closes the port and forgets what was read ahead of the caller.
void drop_port() {
    com_is_open = 0;
    rx_ahead_pos = rx_ahead_end = 0;
    close(com_handle);
    com_handle = -1;
}

// Clears DTR, discards both queues and lets the port go.
void release() {
    clear_modem_lines(com_handle, TIOCM_DTR);
    tcflush(com_handle, TCIOFLUSH);
    drop_port();
}

// A device that is gone closes the link once; every later read returns 0 at once.
int32_t lost(const char *reason) {
    drop_port();
    std::printf("Error: serial port lost: %s\n", reason);
    return 0;
}

// Reads what the device holds into the read-ahead and hands out at most max_bytes of it;
// -1 when nothing is there yet, 0 when the device is gone.
int32_t read_ahead(uint8_t *buffer, uint32_t max_bytes) {
    const ssize_t n = read(com_handle, rx_ahead, sizeof rx_ahead);
    if (n > 0) {
        rx_ahead_pos = 0;
        rx_ahead_end = static_cast<uint32_t>(n);
        return hand_out(buffer, max_bytes);
    }
    if (n == 0) return lost("end of file");
    if (errno == EAGAIN || errno == EINTR) return -1;
    return lost(std::strerror(errno));
}

// Waits up to timeout_ms (-1: no limit) for bytes and reads at most max_bytes of them.
int32_t read_within(uint8_t *buffer, uint32_t max_bytes, int timeout_ms) {
    if (!com_is_open) return 0;
    // Bytes read ahead have arrived already: no wait.
    if (rx_ahead_pos < rx_ahead_end) return hand_out(buffer, max_bytes);
    // With no time to wait, the non-blocking read itself tells whether bytes are there.
    if (timeout_ms == 0) {
        const int32_t n = read_ahead(buffer, max_bytes);
        return n < 0 ? 0 : n;
    }
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wait = timeout_ms;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd pfd{com_handle, POLLIN, 0};
        const int ready = poll(&pfd, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return lost(std::strerror(errno));
        }
        if (ready == 0) return 0;
        if (pfd.revents & POLLIN) {
            const int32_t n = read_ahead(buffer, max_bytes);
            if (n >= 0) return n;
            continue;
        }
        if (pfd.revents & POLLNVAL) return lost("invalid descriptor");
        if (pfd.revents & POLLHUP) return lost("hang-up");
        return lost("device error");
    }
}

} // namespace

void com_open() {
    com_open_device(COM_DEFAULT_DEVICE);
}

int32_t com_open_device(const char *name) {
    // Opening again first lets go of the port held so far.
    if (com_is_open) release();
    const int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        open_failed(name, errno, -1);
        return -1;
    }
    // No sharing: a port that another process holds is refused.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        open_failed(name, errno == EWOULDBLOCK ? EBUSY : errno, fd);
        return -1;
    }
    ioctl(fd, TIOCEXCL);
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        open_failed(name, errno, fd);
        return -1;
    }
    // Raw 8N1 at 115200 without hardware flow control; XON/XOFF stay as the port had them.
    const tcflag_t soft_flow = tio.c_iflag & (IXON | IXOFF | IXANY);
    cfmakeraw(&tio);
    tio.c_iflag |= soft_flow;
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        open_failed(name, errno, fd);
        return -1;
    }
    clear_modem_lines(fd, TIOCM_DTR | TIOCM_RTS);
    tcflush(fd, TCIOFLUSH);
    com_handle = fd;
    com_is_open = 1;
    return 0;
}

int32_t com_reopen() {
    return -1;
}

void com_close() {
    if (com_is_open) release();
    std::this_thread::sleep_for(std::chrono::milliseconds(COM_CLOSE_PAUSE_MS));
}

int32_t com_read(uint8_t *buffer, uint32_t max_bytes) {
    return read_within(buffer, max_bytes, -1);
}

int32_t com_read_timeout(uint8_t *buffer, uint32_t max_bytes, uint32_t timeout_ms) {
    const int wait = timeout_ms > 0x7fffffffu ? 0x7fffffff : static_cast<int>(timeout_ms);
    return read_within(buffer, max_bytes, wait);
}

int32_t com_write(const uint8_t *buffer, int32_t length) {
    if (length < 0) return 0;
    return com_write_timeout(buffer, length, COM_WRITE_TIMEOUT_MS) == length;
}

int32_t com_write_timeout(const uint8_t *buffer, int32_t length, uint32_t timeout_ms) {
    if (!com_is_open || length < 0) return 0;
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    int32_t done = 0;
    while (done < length) {
        const ssize_t n = write(com_handle, buffer + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += static_cast<int32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return done;
        // The driver's queue is full: wait for room until the write time-out, with nothing
        // left in a console buffer meanwhile.
        std::fflush(stdout);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return done;
        pollfd pfd{com_handle, POLLOUT, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return done;
    }
    return done;
}

void com_set_baud(uint32_t baud) {
    com_baud = baud;
}

void com_set_xonxoff(int32_t on) {
    com_xonxoff = on;
}
