/*
 * Sends one state string as a single datagram to the Unix socket that the environment names. A
 * socket is opened and closed within each call, so nothing is kept between calls, and an unset or
 * empty variable counts as success.
 */
#include "bridge/bridge_notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bridge {

bool notify(const std::string &state) {
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0') return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(path);
    if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path, len);
    // '@' names a socket in the abstract namespace: a NUL in its place.
    if (path[0] == '@') addr.sun_path[0] = '\0';
    std::string message = state;
    if (state == "RELOADING=1") {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const unsigned long long usec =
            static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
            static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
        // 5 s and 250000 ns make 5000250. Only a state that is exactly "RELOADING=1" gets this
        // second line.
        message += "\nMONOTONIC_USEC=" + std::to_string(usec);
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Counts just the name's own bytes: in the abstract namespace trailing NULs belong to the
    // name, so passing the whole structure's size would address another socket.
    const socklen_t addr_len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    const ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr *>(&addr), addr_len);
    close(fd);
    return sent == static_cast<ssize_t>(message.size());
}

}  // namespace bridge
