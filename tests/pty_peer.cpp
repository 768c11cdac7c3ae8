#include "tests/pty_peer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

pty_peer::pty_peer(bool raw) {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        std::abort();
    }
    path = name;
    if (!raw) return;
    termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
}

pty_peer::~pty_peer() {
    hang_up();
    if (slave >= 0) close(slave);
}

void pty_peer::send(const std::string &bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror("pty_peer write");
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
}

std::string pty_peer::receive(size_t n, int timeout_ms) const {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string out;
    while (out.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t got =
            read(master, buffer, sizeof buffer < n - out.size() ? sizeof buffer : n - out.size());
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

void pty_peer::fill_host_output() const {
    const int flags = fcntl(slave, F_GETFL);
    fcntl(slave, F_SETFL, flags | O_NONBLOCK);
    const std::string returns(4096, '\r');
    // The kernel moves bytes on into the master's read buffer a moment later, making room
    // again: full means no room after a pause.
    for (int quiet = 0; quiet < 3;) {
        if (write(slave, returns.data(), returns.size()) > 0) {
            quiet = 0;
            continue;
        }
        ++quiet;
        usleep(20 * 1000);
    }
    fcntl(slave, F_SETFL, flags);
}

namespace {

// Writes n carriage returns to fd without waiting; how many it took.
size_t write_returns(int fd, size_t n) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string returns(n, '\r');
    const ssize_t written = write(fd, returns.data(), returns.size());
    fcntl(fd, F_SETFL, flags);
    return written > 0 ? static_cast<size_t>(written) : 0;
}

// A full output queue, then a short read of the master: the room the kernel frees then.
void free_room(const pty_peer &peer) {
    peer.fill_host_output();
    peer.receive(100, 500);
    usleep(50 * 1000);
}

} // namespace

void pty_peer::leave_host_room(size_t n) const {
    // The room a short read frees comes in one piece, the same on every pair: measured on a
    // pair of its own, then filled here but for n bytes.
    static const size_t room = [] {
        pty_peer probe;
        free_room(probe);
        return write_returns(probe.slave, 1 << 16);
    }();
    free_room(*this);
    if (room > n) write_returns(slave, room - n);
}

void pty_peer::hang_up() {
    if (master >= 0) close(master);
    master = -1;
}
