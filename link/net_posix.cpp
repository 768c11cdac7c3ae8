// The network link's socket calls on POSIX: a non-blocking TCP socket, its descriptor the one
// an event loop watches.
#include "link/net_private.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace ostrel_impl {
namespace {

int socket_of(const com_link *link) {
    return static_cast<int>(link->handle);
}

// The result is not checked: an option the system refuses keeps its default, and the connection
// goes on without it.
void set_option(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

// Every line goes out at once, and a peer that vanished without a word is noticed while the
// line is idle. No TCP_USER_TIMEOUT: it also ends a connection whose server is alive but has
// stopped reading; output left unacknowledged is looked at by the link itself (net_acks).
void tune(int fd) {
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, COM_KEEPALIVE_IDLE_S);
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, COM_KEEPALIVE_INTERVAL_S);
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, COM_KEEPALIVE_PROBES);
}

// Waits for a connect under way on fd until deadline; 0, or the error it ended with.
int connect_result(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounded up, so 0.4 ms left waits 1 ms; cut down to 0 it would count as expired too
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return errno;
        // A signal or an early timeout goes round again, and the time left is worked out afresh,
        // so interruptions don't extend the deadline.
        if (ready <= 0) continue;
        // A failed connect makes the socket writable too, so only SO_ERROR tells success (0) from
        // failure.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

} // namespace

int32_t net_connect(com_link *link, const com_address *address, uint32_t timeout_ms,
                    char *reason, size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int resolved = getaddrinfo(address->host, address->port, &hints, &found);
    if (resolved != 0) {
        std::snprintf(reason, size, "%s",
                      resolved == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(resolved));
        return -1;
    }
    size_t left = 0;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) ++left;
    int error = ETIMEDOUT;
    int fd = -1;
    for (const addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next, --left) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            error = ETIMEDOUT;
            break;
        }
        // Each address left has an equal share of the time left.
        const auto until = now + (deadline - now) / static_cast<int>(left);
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) error = connect_result(fd, until);
        if (error == 0) break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        std::snprintf(reason, size, "%s", std::strerror(error));
        return -1;
    }
    tune(fd);
    link->handle = fd;
    return 0;
}

int32_t net_recv(com_link *link, uint8_t *buffer, uint32_t size) {
    const ssize_t n = recv(socket_of(link), buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int32_t>(n);
    // errno stays set for net_error_text.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? NET_AGAIN : NET_FAILED;
}

int32_t net_send(com_link *link, const uint8_t *bytes, uint32_t n) {
    // A server gone away is an error of the call, never a SIGPIPE.
    const ssize_t sent = send(socket_of(link), bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The count may be below n: if 300 of 1000 bytes fit, the caller still has 700 to send.
    if (sent >= 0) return static_cast<int32_t>(sent);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? NET_AGAIN : NET_FAILED;
}

int32_t net_wait(com_link *link, int32_t watch, int32_t ms, bool woken_ends) {
    // Only this branch looks at link->wake; the plain poll below does not notice a wake-up.
    if (woken_ends) {
        int32_t events = 0;
        const int32_t ended = wake_wait(&link->wake, link->handle, watch, ms, &events);
        return ended == WAKE_READY    ? NET_READY
               : ended == WAKE_WOKEN  ? NET_WOKEN
               : ended == WAKE_FAILED ? NET_WAIT_FAILED
                                      : NET_TIMED_OUT;
    }
    pollfd pfd{socket_of(link), static_cast<short>(watch == WAKE_WATCH_READ ? POLLIN : POLLOUT), 0};
    const int ready = poll(&pfd, 1, ms);
    // A signal ends the wait as a timeout, possibly before ms have passed.
    if (ready < 0) return errno == EINTR ? NET_TIMED_OUT : NET_WAIT_FAILED;
    // An error or hang-up also counts as ready, though not asked for; the next receive or send
    // reports it.
    return ready > 0 ? NET_READY : NET_TIMED_OUT;
}

int32_t net_acks(com_link *link) {
#if defined(__linux__)
    const int fd = socket_of(link);
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return NET_ACKS_UNKNOWN;
    if (queued <= 0) return NET_ACKS_NONE;
    tcp_info info;
    std::memset(&info, 0, sizeof info);
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return NET_ACKS_UNKNOWN;
    // Data in flight, or a probe of a closed window, that nothing answered for the bound. A
    // closed window whose probes are answered is a server that stopped reading: its probes
    // back off, so the last acknowledgement may be older than the bound, but none is unanswered.
    const bool unanswered = info.tcpi_unacked > 0 || info.tcpi_probes > 0;
    return unanswered && info.tcpi_last_ack_recv >= COM_LOSS_SILENT_PEER_MS ? NET_ACKS_OVERDUE
                                                                            : NET_ACKS_WAITING;
#else
    (void)link;
    return NET_ACKS_UNKNOWN;
#endif
}

const char *net_timed_out_text(char *text, size_t size) {
    std::snprintf(text, size, "%s", std::strerror(ETIMEDOUT));
    return text;
}

// Reads errno, so it must come before any other call that may change it.
const char *net_error_text(char *text, size_t size) {
    std::snprintf(text, size, "%s", std::strerror(errno));
    return text;
}

void net_shutdown_send(com_link *link) {
    // Receiving still works, so what the server has yet to send can be read.
    shutdown(socket_of(link), SHUT_WR);
}

void net_close(com_link *link) {
    close(socket_of(link));
    // A later receive or send then fails with EBADF instead of reaching a new descriptor that got
    // the same number.
    link->handle = -1;
}

} // namespace ostrel_impl
