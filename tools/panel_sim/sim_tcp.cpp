// The simulated panel on a TCP port of its own (--tcp), raw: one host at a time, as a serial
// server serves one; a second is told "Port already in use" and let go.
#include "tools/panel_sim/sim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char IN_USE[] = "Port already in use\r\n";

} // namespace

bool tcp_listen(std::string *error) {
    const std::string where = sim.opt.tcp_address + ":" + std::to_string(sim.opt.tcp_port);
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Address and port must be numeric, so no name lookup can hold up the start; "localhost" is
    // refused here.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int resolved = getaddrinfo(sim.opt.tcp_address.c_str(),
                                     std::to_string(sim.opt.tcp_port).c_str(), &hints, &found);
    if (resolved != 0) {
        *error = "cannot listen on " + where + ": " + gai_strerror(resolved);
        return false;
    }
    // Non-blocking, so that accepting when no host waits returns at once instead of stopping the
    // loop.
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a replug bind the same port again while connections of the earlier listener still
    // linger in TIME_WAIT.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool listening = fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0 &&
                           listen(fd, 4) == 0;
    // Noted before found is freed, since the port and the URL below depend on it.
    const bool v6 = found->ai_family == AF_INET6;
    freeaddrinfo(found);
    if (!listening) {
        *error = "cannot listen on " + where + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    // Port 0 picked a free one; a replug listens on the same.
    sockaddr_storage bound;
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    sim.opt.tcp_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    sim.listener = fd;
    sim.tty = "socket://" + (v6 ? "[" + sim.opt.tcp_address + "]" : sim.opt.tcp_address) + ":" +
              std::to_string(sim.opt.tcp_port);
    return true;
}

void tcp_accept() {
    const int fd = accept4(sim.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // An open master means a host is being served; the newcomer is turned away without touching
    // that host's state.
    if (sim.master >= 0) {
        // One host at a time.
        ssize_t ignored = write(fd, IN_USE, sizeof IN_USE - 1);
        (void)ignored;
        close(fd);
        info("a second host was told the port is in use");
        return;
    }
    // Short lines go out at once instead of being held back to be joined with later ones.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sim.master = fd;
    // What was learned about the previous host must not count for this one; a TCP connection
    // itself stands for opening the port.
    sim.host_spoke = false;
    sim.flush_seen = false;
    sim.open_seen = true;
    sim.last_open = Clock::now();
    info("host connected");
}

void tcp_drop() {
    // With no host connected there is nothing to do, so tcp_close can call this at any time.
    if (sim.master < 0) return;
    close(sim.master);
    sim.master = -1;
    // Told before drop_out, while the queue still shows what is lost.
    if (!sim.out_queue.empty())
        info(std::to_string(sim.out_queue.size()) + " bytes for the host went with the connection");
    drop_out();
    // The old host's unfinished line must not be joined to the first line of the next host.
    sim.host_partial = line_part{};
    sim.host_spoke = false;
    sim.open_seen = false;
    info("host disconnected");
}

void tcp_close() {
    tcp_drop();
    if (sim.listener >= 0) close(sim.listener);
    // Marks the listener as gone, so a second call does not close a descriptor number that may be
    // in use again.
    sim.listener = -1;
}
