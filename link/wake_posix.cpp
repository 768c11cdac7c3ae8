// A wake-up's signal on POSIX: a pipe whose read end a wait watches beside the link's own
// descriptor.
#include "link/wake.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ostrel_impl {

int32_t wake_open(link_wake *w, char *why, size_t size) {
    // Both ends close on exec in the same step that makes them, so no child another thread
    // starts meanwhile inherits them.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::snprintf(why, size, "%s", std::strerror(errno));
        return -1;
    }
    w->signal_read = fds[0];
    w->signal_write = fds[1];
    return 0;
}

void wake_close(link_wake *w) {
    if (w->signal_read >= 0) close(static_cast<int>(w->signal_read));
    if (w->signal_write >= 0) close(static_cast<int>(w->signal_write));
    w->signal_read = w->signal_write = -1;
}

void wake_signal(link_wake *w) {
    // Only a write(2), safe in a signal handler; a full pipe is signalled already.
    if (w->signal_write < 0) return;
    const int saved = errno;
    const uint8_t byte = 1;
    ssize_t ignored = write(static_cast<int>(w->signal_write), &byte, 1);
    (void)ignored;
    errno = saved;
}

void wake_clear(link_wake *w) {
    if (w->signal_read < 0) return;
    uint8_t bytes[64];
    while (read(static_cast<int>(w->signal_read), bytes, sizeof bytes) > 0) {
    }
}

int32_t wake_os_wait(link_wake *w, intptr_t object, int32_t watch, int32_t ms, int32_t *events) {
    pollfd watched[2];
    nfds_t count = 0;
    if (object >= 0) {
        const short wanted = static_cast<short>(((watch & WAKE_WATCH_READ) ? POLLIN : 0) |
                                                ((watch & WAKE_WATCH_WRITE) ? POLLOUT : 0));
        watched[count++] = pollfd{static_cast<int>(object), wanted, 0};
    }
    const nfds_t signal_at = count;
    if (w->signal_read >= 0) watched[count++] = pollfd{static_cast<int>(w->signal_read), POLLIN, 0};
    const int ready = poll(watched, count, ms);
    if (ready < 0) return errno == EINTR ? WAKE_OS_INTERRUPTED : WAKE_OS_FAILED;
    if (ready == 0) return WAKE_OS_TIMED_OUT;
    int32_t seen = 0;
    if (signal_at < count && watched[signal_at].revents != 0) seen |= WAKE_OS_SIGNALLED;
    if (object >= 0 && watched[0].revents != 0) {
        seen |= WAKE_OS_READY;
        *events = watched[0].revents;
    }
    return seen;
}

} // namespace ostrel_impl
