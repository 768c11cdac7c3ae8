#include "tests/pty_peer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

void pty_peer::hang_up() {
    if (master >= 0) close(master);
    master = -1;
}
