#include "link/com.h"
#include "link/com_posix_speed.h"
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

// Bytes taken from the device ahead of the caller, as a driver's receive queue holds them: a
// burst then costs one system call per COM_QUEUE_SIZE bytes, not one per caller's read.
uint8_t rx_ahead[COM_QUEUE_SIZE];
uint32_t rx_ahead_pos = 0;
uint32_t rx_ahead_end = 0;

using clock_type = std::chrono::steady_clock;

// Hands out at most max_bytes of the bytes read ahead.
int32_t hand_out(uint8_t *buffer, uint32_t max_bytes) {
    uint32_t n = rx_ahead_end - rx_ahead_pos;
    if (n > max_bytes) n = max_bytes;
    std::memcpy(buffer, rx_ahead + rx_ahead_pos, n);
    rx_ahead_pos += n;
    return static_cast<int32_t>(n);
}

// The standard rates that termios names: each goes by its code, never by number, so that it
// works where the any-rate interface is missing.
struct speed_code {
    uint32_t baud;
    speed_t code;
};
constexpr speed_code COM_SPEEDS[] = {
    {50, B50},           {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},         {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},     {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

// The termios code of a standard rate; B0 for any other.
speed_t standard_speed(uint32_t baud) {
    for (const speed_code &s : COM_SPEEDS)
        if (s.baud == baud) return s.code;
    return B0;
}

// A failed open says why, unless the caller asked for quiet.
int32_t open_failed(const char *name, const char *reason, int fd, bool quiet) {
    if (fd >= 0) close(fd);
    if (!quiet) std::printf("Error: cannot open serial port %s: %s\n", name, reason);
    return -1;
}

// Modem-control lines are best effort: a pty refuses them.
void clear_modem_lines(int fd, int lines) {
    ioctl(fd, TIOCMBIC, &lines);
}

// Closes the port and forgets what was read ahead of the caller.
void drop_port() {
    com_is_open = 0;
    rx_ahead_pos = rx_ahead_end = 0;
    ioctl(com_handle, TIOCNXCL);
    close(com_handle);
    com_handle = -1;
}

// Waits until the device has taken the output written so far, for at most the write time-out;
// false when some is still queued then.
bool drain_output() {
    int queued = 0;
    if (ioctl(com_handle, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
    // Nothing may sit in a console buffer while the program waits for the device.
    std::fflush(stdout);
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::milliseconds(COM_WRITE_TIMEOUT_MS);
    while (clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(COM_DRAIN_POLL_MS));
        if (ioctl(com_handle, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
    }
    return false;
}

// Keeps what was reported as sent: the output drains first, and only what the device did not
// take within the write time-out is discarded with the received bytes. Then DTR is cleared
// and the port let go.
void release() {
    const bool drained = drain_output();
    clear_modem_lines(com_handle, TIOCM_DTR);
    // A pty counts its output as taken while the far end's buffer still holds it; a flush
    // of the output would discard those bytes.
    tcflush(com_handle, drained ? TCIFLUSH : TCIOFLUSH);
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
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wait = timeout_ms;
        if (timeout_ms >= 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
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

// Applies the chosen speed to both directions; nullptr, or why the device refused it (in
// reason, of size bytes).
const char *set_speed(int fd, termios *tio, char *reason, size_t size) {
    const speed_t code = standard_speed(com_config.baud);
    if (code != B0) {
#ifdef CIBAUD
        // No input rate left by number from an earlier open: it follows the output rate.
        tio->c_cflag &= ~CIBAUD;
#endif
        cfsetispeed(tio, code);
        cfsetospeed(tio, code);
    }
    if (tcsetattr(fd, TCSANOW, tio) != 0) return std::strerror(errno);
    if (code == B0) {
        // Another rate goes by number, where the kernel offers that; 0 is no rate at all.
        const int error =
            com_config.baud == 0 ? EINVAL : com_posix_set_any_speed(fd, com_config.baud);
        if (error == EINVAL) {
            std::snprintf(reason, size, "unsupported speed %lu",
                          static_cast<unsigned long>(com_config.baud));
            return reason;
        }
        if (error != 0) return std::strerror(error);
    }
    // A driver may take the settings but run another speed: what it reports back decides.
    uint32_t output = 0, input = 0;
    if (com_posix_get_speeds(fd, &output, &input) != 0) {
        termios now;
        if (tcgetattr(fd, &now) != 0) return std::strerror(errno);
        const bool same = cfgetospeed(&now) == code && cfgetispeed(&now) == code;
        output = input = same ? com_config.baud : 0;
    }
    const bool output_near = com_speed_near(com_config.baud, output);
    if (output_near && com_speed_near(com_config.baud, input)) return nullptr;
    std::snprintf(reason, size, "unsupported speed %lu (the device runs at %lu)",
                  static_cast<unsigned long>(com_config.baud),
                  static_cast<unsigned long>(output_near ? input : output));
    return reason;
}

} // namespace

const char COM_DEFAULT_DEVICE[] = "/dev/ttyS0";

int32_t com_open_port(const char *name, bool quiet) {
    // Opening again first lets go of the port held so far, keeping what it sent.
    const bool sent_kept = com_is_open != 0;
    if (sent_kept) release();
    const int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return open_failed(name, std::strerror(errno), -1, quiet);
    // No sharing: a port that another process holds is refused.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return open_failed(name, std::strerror(errno == EWOULDBLOCK ? EBUSY : errno), fd, quiet);
    termios tio;
    if (tcgetattr(fd, &tio) != 0) return open_failed(name, std::strerror(errno), fd, quiet);
    // Raw 8N1 without hardware flow control. Software flow control only when chosen: a fresh
    // terminal comes with XON/XOFF on, which would stop all output at a 0x13 from the device
    // and swallow 0x11 and 0x13 from received values.
    cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (com_config.xonxoff) tio.c_iflag |= IXON | IXOFF;
    tio.c_cc[VSTART] = COM_XON_CHAR;
    tio.c_cc[VSTOP] = COM_XOFF_CHAR;
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ioctl(fd, TIOCEXCL);
    char reason[96];
    const char *refused = set_speed(fd, &tio, reason, sizeof reason);
    if (refused != nullptr) {
        ioctl(fd, TIOCNXCL);
        return open_failed(name, refused, fd, quiet);
    }
    clear_modem_lines(fd, TIOCM_DTR | TIOCM_RTS);
    // Bytes received before the open are stale; output kept by the release above is the
    // caller's own and stays.
    tcflush(fd, sent_kept ? TCIFLUSH : TCIOFLUSH);
    com_handle = fd;
    com_is_open = 1;
    return 0;
}

int32_t com_refuse_name(const char *name) {
    if (com_is_open) release();
    return open_failed(name, std::strerror(ENAMETOOLONG), -1, false);
}

void com_pause(uint32_t ms) {
    // Nothing may sit in a console buffer while the program waits.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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

int32_t com_write_timeout(const uint8_t *buffer, int32_t length, uint32_t timeout_ms) {
    if (!com_is_open || length < 0) return 0;
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::milliseconds(timeout_ms);
    int32_t done = 0;
    while (done < length) {
        const ssize_t n = write(com_handle, buffer + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += static_cast<int32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Any other error is the device gone (EIO, ENXIO, and ENODEV, EPIPE or ESHUTDOWN
            // from a vanished USB adapter): the link closes once, as a failed read does.
            lost(std::strerror(errno));
            return done;
        }
        // The driver's queue is full: wait for room until the write time-out, with nothing
        // left in a console buffer meanwhile.
        std::fflush(stdout);
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return done;
        pollfd pfd{com_handle, POLLOUT, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return done;
    }
    return done;
}
