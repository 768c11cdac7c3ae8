#include "link/com_kinds.h"
#include "link/com_posix_speed.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace ostrel_impl {
namespace {

using clock_type = std::chrono::steady_clock;

int port_fd(const com_link *link) {
    return static_cast<int>(link->handle);
}

// Hands out at most max_bytes of the bytes read ahead.
int32_t hand_out(com_link *link, uint8_t *buffer, uint32_t max_bytes) {
    uint32_t n = link->rx_ahead_end - link->rx_ahead_pos;
    if (n > max_bytes) n = max_bytes;
    std::memcpy(buffer, link->rx_ahead + link->rx_ahead_pos, n);
    link->rx_ahead_pos += n;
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
int32_t open_failed(com_link *link, const char *name, const char *reason, int fd, bool quiet) {
    if (fd >= 0) close(fd);
    return com_open_failed(link, name, reason, quiet);
}

// Modem-control lines are best effort: a pty refuses them.
void clear_modem_lines(int fd, int lines) {
    ioctl(fd, TIOCMBIC, &lines);
}

// Closes the port and forgets what was read ahead of the caller.
void drop_port(com_link *link) {
    link->is_open = 0;
    link->rx_ahead_pos = link->rx_ahead_end = 0;
    ioctl(port_fd(link), TIOCNXCL);
    close(port_fd(link));
    link->handle = -1;
}

// Waits until the device has taken the output written so far, for at most the write time-out;
// false when some is still queued then.
bool drain_output(com_link *link) {
    int queued = 0;
    if (ioctl(port_fd(link), TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
    // Nothing may sit in a console buffer while the program waits for the device.
    trace_flush(link->sink);
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::milliseconds(link->config.write_timeout_ms);
    while (clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(COM_DRAIN_POLL_MS));
        if (ioctl(port_fd(link), TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
    }
    return false;
}

// Reads what the device holds into the read-ahead and hands out at most max_bytes of it;
// -1 when nothing is there yet, 0 when the device is gone.
int32_t read_ahead(com_link *link, uint8_t *buffer, uint32_t max_bytes) {
    const ssize_t n = read(port_fd(link), link->rx_ahead, sizeof link->rx_ahead);
    if (n > 0) {
        link->rx_ahead_pos = 0;
        link->rx_ahead_end = static_cast<uint32_t>(n);
        return hand_out(link, buffer, max_bytes);
    }
    if (n == 0) return com_lost(link, "end of file");
    if (errno == EAGAIN || errno == EINTR) return -1;
    return com_lost(link, std::strerror(errno));
}

// Milliseconds left until deadline, rounded up; 0 once it has passed.
int32_t ms_left(clock_type::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return 0;
    return left.count() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left.count());
}

// Waits up to timeout_ms (-1: no limit) for bytes and reads at most max_bytes of them.
int32_t read_within(com_link *link, uint8_t *buffer, uint32_t max_bytes, int timeout_ms) {
    if (!link->is_open) return 0;
    // Bytes read ahead have arrived already: no wait.
    if (com_has_ahead(link)) return hand_out(link, buffer, max_bytes);
    // With no time to wait, the non-blocking read itself tells whether bytes are there.
    if (timeout_ms == 0) {
        const int32_t n = read_ahead(link, buffer, max_bytes);
        return n < 0 ? 0 : n;
    }
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int32_t events = 0;
        const int32_t ended = wake_wait(&link->wake, port_fd(link), WAKE_WATCH_READ,
                                        timeout_ms < 0 ? WAKE_FOREVER : ms_left(deadline), &events);
        if (ended == WAKE_WOKEN) return COM_WOKEN;
        if (ended == WAKE_TIMED_OUT) return 0;
        if (ended == WAKE_FAILED) return com_lost(link, std::strerror(errno));
        if (events & POLLIN) {
            const int32_t n = read_ahead(link, buffer, max_bytes);
            if (n >= 0) return n;
            continue;
        }
        if (events & POLLNVAL) return com_lost(link, "invalid descriptor");
        if (events & POLLHUP) return com_lost(link, "hang-up");
        return com_lost(link, "device error");
    }
}

// Applies the chosen speed to both directions; nullptr, or why the device refused it (in
// reason, of size bytes).
const char *set_speed(const com_link *link, int fd, termios *tio, char *reason, size_t size) {
    const uint32_t baud = link->config.baud;
    const speed_t code = standard_speed(baud);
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
        const int error = baud == 0 ? EINVAL : com_posix_set_any_speed(fd, baud);
        if (error == EINVAL) {
            std::snprintf(reason, size, "unsupported speed %lu", static_cast<unsigned long>(baud));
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
        output = input = same ? baud : 0;
    }
    const bool output_near = com_speed_near(baud, output);
    if (output_near && com_speed_near(baud, input)) return nullptr;
    std::snprintf(reason, size, "unsupported speed %lu (the device runs at %lu)",
                  static_cast<unsigned long>(baud),
                  static_cast<unsigned long>(output_near ? input : output));
    return reason;
}

} // namespace

const char COM_DEFAULT_DEVICE[] = "/dev/ttyS0";

int32_t serial_lost(com_link *link, const char *reason) {
    drop_port(link);
    std::snprintf(link->os_error, sizeof link->os_error, "%s", reason);
    trace_format(link->sink, COM_TRACE_ERROR, "Error: serial port lost: %s", reason);
    return 0;
}

int32_t serial_open_port(com_link *link, const char *name, bool quiet) {
    // Opening again first lets go of the port held so far, keeping what it sent.
    const bool sent_kept = link->is_open != 0;
    if (sent_kept) com_release(link);
    const int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return open_failed(link, name, std::strerror(errno), -1, quiet);
    // No sharing: a port that another process holds is refused.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return open_failed(link, name, std::strerror(errno == EWOULDBLOCK ? EBUSY : errno), fd,
                           quiet);
    termios tio;
    if (tcgetattr(fd, &tio) != 0) return open_failed(link, name, std::strerror(errno), fd, quiet);
    // Raw 8N1 without hardware flow control. Software flow control only when chosen: a fresh
    // terminal comes with XON/XOFF on, which would stop all output at a 0x13 from the device
    // and swallow 0x11 and 0x13 from received values.
    cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (link->config.xonxoff) tio.c_iflag |= IXON | IXOFF;
    tio.c_cc[VSTART] = COM_XON_CHAR;
    tio.c_cc[VSTOP] = COM_XOFF_CHAR;
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ioctl(fd, TIOCEXCL);
    char reason[96];
    const char *refused = set_speed(link, fd, &tio, reason, sizeof reason);
    if (refused != nullptr) {
        ioctl(fd, TIOCNXCL);
        return open_failed(link, name, refused, fd, quiet);
    }
    clear_modem_lines(fd, TIOCM_DTR | TIOCM_RTS);
    // Bytes received before the open are stale; output kept by the release above is the
    // caller's own and stays.
    tcflush(fd, sent_kept ? TCIFLUSH : TCIOFLUSH);
    link->handle = fd;
    link->kind = COM_KIND_SERIAL;
    link->is_open = 1;
    return 0;
}

int32_t com_refuse_name(com_link *link, const char *name) {
    if (link->is_open) com_release(link);
    return open_failed(link, name, std::strerror(ENAMETOOLONG), -1, false);
}

void serial_release(com_link *link) {
    if (!link->is_open) return;
    // Keeps what was reported as sent: the output drains first, and only what the device did
    // not take within the write time-out is discarded with the received bytes.
    const bool drained = drain_output(link);
    clear_modem_lines(port_fd(link), TIOCM_DTR);
    // A pty counts its output as taken while the far end's buffer still holds it; a flush
    // of the output would discard those bytes.
    tcflush(port_fd(link), drained ? TCIFLUSH : TCIOFLUSH);
    drop_port(link);
}

int32_t serial_read(com_link *link, uint8_t *buffer, uint32_t max_bytes) {
    return read_within(link, buffer, max_bytes, -1);
}

int32_t serial_read_timeout(com_link *link, uint8_t *buffer, uint32_t max_bytes,
                            uint32_t timeout_ms) {
    const int wait = timeout_ms > 0x7fffffffu ? 0x7fffffff : static_cast<int>(timeout_ms);
    return read_within(link, buffer, max_bytes, wait);
}

int com_fd(const com_link *link) {
    return link->is_open ? port_fd(link) : -1;
}

int32_t serial_write_timeout(com_link *link, const uint8_t *buffer, int32_t length,
                             uint32_t timeout_ms, bool *woken) {
    if (woken != nullptr) *woken = false;
    if (!link->is_open || length < 0) return 0;
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::milliseconds(timeout_ms);
    int32_t done = 0;
    while (done < length) {
        const ssize_t n =
            write(port_fd(link), buffer + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += static_cast<int32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Any other error is the device gone (EIO, ENXIO, and ENODEV, EPIPE or ESHUTDOWN
            // from a vanished USB adapter): the link closes once, as a failed read does.
            com_lost(link, std::strerror(errno));
            return done;
        }
        // The driver's queue is full: wait for room until the write time-out, with nothing
        // left in a console buffer meanwhile; a wake-up ends the wait as it ends a read's.
        trace_flush(link->sink);
        const int32_t left = ms_left(deadline);
        if (left == 0) return done;
        int32_t events = 0;
        const int32_t ended = wake_wait(&link->wake, port_fd(link), WAKE_WATCH_WRITE, left, &events);
        if (ended == WAKE_WOKEN) {
            if (woken != nullptr) *woken = true;
            return done;
        }
        if (ended == WAKE_FAILED) return done;
    }
    return done;
}

} // namespace ostrel_impl
