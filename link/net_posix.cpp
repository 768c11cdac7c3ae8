// The network link on POSIX sockets: socket://HOST:PORT (raw TCP) and rfc2217://HOST:PORT
// (Telnet with COM-PORT-OPTION), with a serial port's promises: a bounded open that says why
// it failed, whole writes, a loss told once, the socket as the descriptor, wake-ups.
#include "link/com_kinds.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel_impl {
namespace {

using net_clock = std::chrono::steady_clock;

// A chunk of data is encoded for the wire in this much room.
constexpr uint32_t NET_ENCODE_CHUNK = 512;
static_assert(NET_ENCODE_CHUNK >= TELNET_ENCODED_MAX, "a chunk holds any one byte");

int socket_of(const com_link *link) {
    return static_cast<int>(link->handle);
}

int ms_until(net_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - net_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

net_clock::time_point after(uint32_t ms) {
    return net_clock::now() + std::chrono::milliseconds(ms);
}

// What waiting for a socket gave.
enum wait_result { WAIT_READY, WAIT_TIMEOUT, WAIT_WOKEN, WAIT_FAILED };

// Waits up to wait_ms (-1: no limit) for events on fd. With woken_ends a wake-up ends the wait
// too, as on a serial port (reads and writes); the open's waits are bounded and see none.
wait_result wait_for(com_link *link, int fd, short events, int wait_ms, bool woken_ends) {
    if (woken_ends) {
        int32_t seen = 0;
        const int32_t ended =
            wake_wait(&link->wake, fd, events == POLLIN ? WAKE_WATCH_READ : WAKE_WATCH_WRITE,
                      wait_ms < 0 ? WAKE_FOREVER : wait_ms, &seen);
        return ended == WAKE_READY     ? WAIT_READY
               : ended == WAKE_WOKEN   ? WAIT_WOKEN
               : ended == WAKE_FAILED  ? WAIT_FAILED
                                       : WAIT_TIMEOUT;
    }
    pollfd pfd{fd, events, 0};
    const int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0) return errno == EINTR ? WAIT_TIMEOUT : WAIT_FAILED;
    return ready > 0 ? WAIT_READY : WAIT_TIMEOUT;
}

void set_option(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

// Every line goes out at once, and a peer that vanished without a word is noticed.
void tune(int fd) {
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, COM_KEEPALIVE_IDLE_S);
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, COM_KEEPALIVE_INTERVAL_S);
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, COM_KEEPALIVE_PROBES);
#ifdef TCP_USER_TIMEOUT
    // Unacknowledged output counts too.
    set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, COM_LOSS_SILENT_PEER_MS);
#endif
}

// Connects to the address within COM_CONNECT_TIMEOUT_MS, trying each address the name has; the
// socket, or -1 with why in reason.
int connect_within(com_link *link, const com_address *address, char *reason, size_t size) {
    const net_clock::time_point deadline = after(COM_CONNECT_TIMEOUT_MS);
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
    int error = ETIMEDOUT;
    int fd = -1;
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                error = ETIMEDOUT;
                for (;;) {
                    const wait_result waited = wait_for(link, fd, POLLOUT, ms_until(deadline), false);
                    if (waited == WAIT_READY) {
                        socklen_t length = sizeof error;
                        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                        break;
                    }
                    if (waited == WAIT_FAILED) {
                        error = errno;
                        break;
                    }
                    if (ms_until(deadline) == 0) break;
                }
            }
            if (error != 0) {
                close(fd);
                fd = -1;
                if (ms_until(deadline) == 0) break;
            }
        }
    }
    freeaddrinfo(found);
    if (fd < 0) std::snprintf(reason, size, "%s", std::strerror(error));
    return fd;
}

// Sends what the codec owes the server, as far as the socket takes it now; never a part of a
// command, and never between the halves of a doubled data byte.
void send_owed(com_link *link, int fd) {
    telnet_state *t = &link->telnet;
    if (t->reply_length == 0 || link->iac_owed) return;
    const ssize_t n = send(fd, t->reply, t->reply_length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    const uint32_t sent = static_cast<uint32_t>(n) / 3 * 3;
    if (sent == 0) return;
    std::memmove(t->reply, t->reply + sent, t->reply_length - sent);
    t->reply_length -= sent;
}

// What the server sent during the open, kept as text for a failed open's reason.
struct open_text {
    char text[COM_SERVER_TEXT_SIZE];
    size_t length;
};

void keep_text(open_text *kept, const uint8_t *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n && kept->length + 1 < sizeof kept->text; ++i) {
        const uint8_t c = bytes[i];
        if (c == '\r' || c == '\n') {
            if (kept->length > 0) kept->length = sizeof kept->text; // the first line is the text
            break;
        }
        kept->text[kept->length++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
}

const char *closed_reason(open_text *kept) {
    if (kept->length == 0) return "connection closed by the server";
    if (kept->length >= sizeof kept->text) kept->length = std::strlen(kept->text);
    kept->text[kept->length] = '\0';
    return kept->text;
}

// Reads what has arrived during the open into the read-ahead (behind what is there when keep);
// data not kept is stale and dropped, and kept as text. 1 when bytes came, 0 when none, -1
// when the server closed the connection (reason set), -2 on a socket error (reason set).
int open_take_in(com_link *link, int fd, bool keep, open_text *kept, const char **reason) {
    uint8_t *into = link->rx_ahead + link->rx_ahead_end;
    const size_t room = sizeof link->rx_ahead - link->rx_ahead_end;
    uint8_t scratch[COM_QUEUE_SIZE];
    uint8_t *buffer = keep && room > 0 ? into : scratch;
    const ssize_t n = recv(fd, buffer, keep && room > 0 ? room : sizeof scratch, 0);
    if (n == 0) {
        *reason = closed_reason(kept);
        return -1;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        // A server that closes over the opening it did not read resets the connection; the
        // line it sent first is still the reason.
        *reason = kept->length > 0 ? closed_reason(kept) : std::strerror(errno);
        return -2;
    }
    uint32_t data = static_cast<uint32_t>(n);
    if (link->kind == COM_KIND_RFC2217) {
        data = telnet_decode(&link->telnet, buffer, data, buffer);
        send_owed(link, fd);
    }
    if (buffer == into)
        link->rx_ahead_end += data;
    else
        keep_text(kept, buffer, data);
    return 1;
}

// Raw TCP: what the server had buffered comes at once; it is dropped until the line is quiet.
const char *purge_raw(com_link *link, int fd, open_text *kept) {
    const net_clock::time_point limit = after(COM_PURGE_MAX_MS);
    net_clock::time_point quiet = after(COM_PURGE_QUIET_MS);
    for (;;) {
        const int wait = std::min(ms_until(quiet), ms_until(limit));
        if (wait == 0) return nullptr;
        if (wait_for(link, fd, POLLIN, wait, false) != WAIT_READY) continue;
        const char *reason = nullptr;
        const int took = open_take_in(link, fd, false, kept, &reason);
        if (took < 0) return reason;
        if (took > 0) quiet = after(COM_PURGE_QUIET_MS);
    }
}

// Sends all of bytes before the deadline while the link is being opened; false when not.
bool open_send(int fd, const uint8_t *bytes, uint32_t n) {
    const net_clock::time_point deadline = after(COM_NEGOTIATION_TIMEOUT_MS);
    uint32_t done = 0;
    while (done < n) {
        const ssize_t sent = send(fd, bytes + done, n - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<uint32_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd pfd{fd, POLLOUT, 0};
        if (ms_until(deadline) == 0 || poll(&pfd, 1, ms_until(deadline)) < 0) return false;
    }
    return true;
}

// Takes in the server's bytes until done() or the bound; false with reason when the server
// closed the connection or the socket failed.
template <class Done>
bool negotiate_until(com_link *link, int fd, Done done, open_text *kept, const char **reason) {
    const net_clock::time_point deadline = after(COM_NEGOTIATION_TIMEOUT_MS);
    while (!done()) {
        const int wait = ms_until(deadline);
        if (wait == 0) return true;
        if (wait_for(link, fd, POLLIN, wait, false) != WAIT_READY) continue;
        // Data after the purge's acknowledgement is the panel's; before it, stale.
        const bool keep = telnet_acked(&link->telnet, COM_PORT_PURGE_DATA);
        if (open_take_in(link, fd, keep, kept, reason) < 0) return false;
    }
    return true;
}

struct setting_row {
    uint8_t command;
    const char *what;
};
constexpr setting_row SETTINGS[] = {
    {COM_PORT_SET_BAUDRATE, "speed"},     {COM_PORT_SET_DATASIZE, "data size"},
    {COM_PORT_SET_PARITY, "parity"},      {COM_PORT_SET_STOPSIZE, "stop bits"},
    {COM_PORT_SET_CONTROL, "flow control"}, {COM_PORT_PURGE_DATA, "purge"},
};

// The values the link sends for the one-byte settings.
uint8_t setting_value(const com_link *link, uint8_t command) {
    switch (command) {
    case COM_PORT_SET_DATASIZE:
        return 8;
    case COM_PORT_SET_PARITY:
        return COM_PORT_PARITY_NONE;
    case COM_PORT_SET_STOPSIZE:
        return COM_PORT_STOPSIZE_1;
    case COM_PORT_SET_CONTROL:
        return link->config.xonxoff ? COM_PORT_CONTROL_XONXOFF : COM_PORT_CONTROL_NONE;
    default:
        return COM_PORT_PURGE_BOTH;
    }
}

void warn(const com_link *link, bool quiet, const char *name, const char *what) {
    if (!quiet) trace_format(link->sink, OSTREL_TRACE_WARNING, "Warning: %s: %s", name, what);
}

// Why a send during the open failed: the line a server sent before it closed the connection,
// when it sent one, or the system's text for error.
const char *send_failed(com_link *link, int fd, int error, open_text *kept) {
    const char *reason = nullptr;
    while (open_take_in(link, fd, false, kept, &reason) > 0) {
    }
    return kept->length > 0 ? closed_reason(kept) : std::strerror(error);
}

// RFC 2217: the options, then the line's settings and the purge, each acknowledgement awaited
// within a bound. What the server refuses or leaves unanswered is a warning, unless it is
// COM-PORT-OPTION itself; nullptr, or why the open fails.
const char *negotiate(com_link *link, int fd, const char *name, bool quiet, open_text *kept) {
    telnet_state *t = &link->telnet;
    uint8_t out[TELNET_OPENING_SIZE + TELNET_COMMAND_SIZE * 6];
    if (!open_send(fd, out, telnet_opening(out))) return send_failed(link, fd, errno, kept);
    const char *reason = nullptr;
    if (!negotiate_until(link, fd, [t] { return t->local[2] != TELNET_UNANSWERED; }, kept, &reason))
        return reason;
    if (t->local[2] == TELNET_REFUSED) return "the server refuses COM-PORT-OPTION";
    if (t->local[2] == TELNET_UNANSWERED) return "no answer to the Telnet negotiation";
    uint32_t n = 0;
    for (const setting_row &row : SETTINGS)
        n += row.command == COM_PORT_SET_BAUDRATE
                 ? telnet_command32(out + n, row.command, link->config.baud)
                 : telnet_command(out + n, row.command, setting_value(link, row.command));
    if (!open_send(fd, out, n)) return send_failed(link, fd, errno, kept);
    const auto all_acked = [t] {
        for (const setting_row &row : SETTINGS)
            if (!telnet_acked(t, row.command)) return false;
        return true;
    };
    if (!negotiate_until(link, fd, all_acked, kept, &reason)) return reason;
    char what[96];
    for (const setting_row &row : SETTINGS) {
        if (!telnet_acked(t, row.command)) {
            std::snprintf(what, sizeof what, "%s not acknowledged", row.what);
            warn(link, quiet, name, what);
        } else if (row.command == COM_PORT_SET_BAUDRATE && t->baud_acked != link->config.baud) {
            std::snprintf(what, sizeof what, "speed %lu acknowledged as %lu",
                          static_cast<unsigned long>(link->config.baud),
                          static_cast<unsigned long>(t->baud_acked));
            warn(link, quiet, name, what);
        } else if (row.command != COM_PORT_SET_BAUDRATE &&
                   t->value_acked[row.command] != setting_value(link, row.command)) {
            std::snprintf(what, sizeof what, "%s %u acknowledged as %u", row.what,
                          setting_value(link, row.command), t->value_acked[row.command]);
            warn(link, quiet, name, what);
        }
    }
    const char *options[2] = {"BINARY", "SUPPRESS-GO-AHEAD"};
    for (int i = 0; i < 2; ++i)
        if (t->local[i] != TELNET_AGREED || t->remote[i] != TELNET_AGREED) {
            std::snprintf(what, sizeof what, "%s not agreed both ways", options[i]);
            warn(link, quiet, name, what);
        }
    return nullptr;
}

// Hands out at most max_bytes of the bytes read ahead.
int32_t give(com_link *link, uint8_t *buffer, uint32_t max_bytes) {
    uint32_t n = link->rx_ahead_end - link->rx_ahead_pos;
    if (n > max_bytes) n = max_bytes;
    std::memcpy(buffer, link->rx_ahead + link->rx_ahead_pos, n);
    link->rx_ahead_pos += n;
    if (link->rx_ahead_pos == link->rx_ahead_end) link->rx_ahead_pos = link->rx_ahead_end = 0;
    return static_cast<int32_t>(n);
}

// Reads what the socket holds into the read-ahead, the Telnet commands taken out; the data
// bytes it brought (0: none yet, or commands only), or -1 when the link is lost.
int32_t take_in(com_link *link) {
    const int fd = socket_of(link);
    const ssize_t n = recv(fd, link->rx_ahead, sizeof link->rx_ahead, 0);
    if (n == 0) {
        com_lost(link, "connection closed by the server");
        return -1;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        com_lost(link, std::strerror(errno));
        return -1;
    }
    uint32_t data = static_cast<uint32_t>(n);
    if (link->kind == COM_KIND_RFC2217) {
        data = telnet_decode(&link->telnet, link->rx_ahead, data, link->rx_ahead);
        send_owed(link, fd);
    }
    link->rx_ahead_pos = 0;
    link->rx_ahead_end = data;
    return static_cast<int32_t>(data);
}

// Waits up to timeout_ms (-1: no limit) for data and hands out at most max_bytes of it.
int32_t read_within(com_link *link, uint8_t *buffer, uint32_t max_bytes, int timeout_ms) {
    if (!link->is_open) return 0;
    if (com_has_ahead(link)) return give(link, buffer, max_bytes);
    if (timeout_ms == 0) {
        const int32_t n = take_in(link);
        return n > 0 ? give(link, buffer, max_bytes) : 0;
    }
    const net_clock::time_point deadline =
        timeout_ms > 0 ? after(static_cast<uint32_t>(timeout_ms)) : net_clock::time_point();
    for (;;) {
        const int wait = timeout_ms < 0 ? -1 : ms_until(deadline);
        if (wait == 0) return 0;
        const wait_result waited = wait_for(link, socket_of(link), POLLIN, wait, true);
        if (waited == WAIT_WOKEN) return COM_WOKEN;
        if (waited == WAIT_FAILED) return com_lost(link, std::strerror(errno));
        if (waited != WAIT_READY) continue;
        const int32_t n = take_in(link);
        if (n < 0) return 0;
        if (n > 0) return give(link, buffer, max_bytes);
    }
}

// Sends bytes before the deadline; how many went. An error is the loss, told once; a
// wake-up while the server takes nothing ends it and sets *woken.
uint32_t send_within(com_link *link, const uint8_t *bytes, uint32_t n,
                     net_clock::time_point deadline, bool *woken) {
    uint32_t done = 0;
    while (done < n && link->is_open) {
        const ssize_t sent =
            send(socket_of(link), bytes + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<uint32_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            com_lost(link, std::strerror(errno));
            break;
        }
        // The server does not take more now: wait for room until the time-out, with nothing
        // left in a console buffer meanwhile.
        trace_flush(link->sink);
        const int wait = ms_until(deadline);
        if (wait == 0) break;
        const wait_result waited = wait_for(link, socket_of(link), POLLOUT, wait, true);
        if (waited == WAIT_WOKEN) *woken = true;
        if (waited == WAIT_WOKEN || waited == WAIT_FAILED) break;
    }
    return done;
}

} // namespace

int32_t net_open_port(com_link *link, const char *name, const com_address *address, bool quiet) {
    // Opening again first lets go of the link held so far, keeping what it sent.
    if (link->is_open) com_release(link);
    char reason[COM_SERVER_TEXT_SIZE + 64];
    const int fd = connect_within(link, address, reason, sizeof reason);
    if (fd < 0) return com_open_failed(link, name, reason, quiet);
    tune(fd);
    link->kind = address->kind;
    telnet_reset(&link->telnet);
    link->iac_owed = 0;
    link->rx_ahead_pos = link->rx_ahead_end = 0;
    // What came before the open is not taken as an answer: an RFC 2217 server purges its
    // buffers, a raw one has what it held dropped. A server that answers with a line of its own
    // and closes the connection fails the open with that line.
    open_text kept{};
    const char *failed = link->kind == COM_KIND_RFC2217 ? negotiate(link, fd, name, quiet, &kept)
                                                        : purge_raw(link, fd, &kept);
    if (failed != nullptr) {
        std::snprintf(reason, sizeof reason, "%s", failed);
        close(fd);
        link->kind = COM_KIND_SERIAL;
        link->rx_ahead_pos = link->rx_ahead_end = 0;
        return com_open_failed(link, name, reason, quiet);
    }
    link->handle = fd;
    link->is_open = 1;
    return 0;
}

int32_t net_lost(com_link *link, const char *reason) {
    link->is_open = 0;
    link->rx_ahead_pos = link->rx_ahead_end = 0;
    close(socket_of(link));
    link->handle = -1;
    return com_say_lost(link, reason);
}

void net_release(com_link *link) {
    if (!link->is_open) return;
    link->is_open = 0;
    link->rx_ahead_pos = link->rx_ahead_end = 0;
    // The server takes what was sent: the end of the output is told, and what the server still
    // sends is read until it closes its side, for at most the write time-out, so the close does
    // not reset the connection over unread bytes.
    const int fd = socket_of(link);
    trace_flush(link->sink);
    shutdown(fd, SHUT_WR);
    const net_clock::time_point deadline = after(COM_WRITE_TIMEOUT_MS);
    uint8_t scratch[COM_QUEUE_SIZE];
    for (;;) {
        const int wait = ms_until(deadline);
        pollfd pfd{fd, POLLIN, 0};
        if (wait == 0 || poll(&pfd, 1, wait) <= 0) break;
        const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    close(fd);
    link->handle = -1;
}

int32_t net_read(com_link *link, uint8_t *buffer, uint32_t max_bytes) {
    return read_within(link, buffer, max_bytes, -1);
}

int32_t net_read_timeout(com_link *link, uint8_t *buffer, uint32_t max_bytes,
                         uint32_t timeout_ms) {
    const int wait = timeout_ms > 0x7fffffffu ? 0x7fffffff : static_cast<int>(timeout_ms);
    return read_within(link, buffer, max_bytes, wait);
}

int32_t net_write_timeout(com_link *link, const uint8_t *buffer, int32_t length,
                          uint32_t timeout_ms, bool *woken) {
    bool woken_here = false;
    if (woken == nullptr) woken = &woken_here;
    *woken = false;
    if (!link->is_open || length < 0) return 0;
    const net_clock::time_point deadline = after(timeout_ms);
    const uint32_t n = static_cast<uint32_t>(length);
    if (link->kind == COM_KIND_SOCKET)
        return static_cast<int32_t>(send_within(link, buffer, n, deadline, woken));
    // The second half of a doubled byte cut off before goes first; then the refusals owed.
    if (link->iac_owed) {
        const uint8_t iac = TELNET_IAC;
        if (send_within(link, &iac, 1, deadline, woken) != 1) return 0;
        link->iac_owed = 0;
    }
    send_owed(link, socket_of(link));
    uint32_t done = 0;
    while (done < n && link->is_open && !*woken) {
        uint8_t wire[NET_ENCODE_CHUNK];
        uint32_t taken = 0;
        const uint32_t encoded = telnet_encode(buffer + done, n - done, wire, sizeof wire, &taken);
        const uint32_t sent = send_within(link, wire, encoded, deadline, woken);
        // The data bytes whose encoding went out; a doubled byte cut in half counts as sent,
        // its second half owed to the next write.
        if (sent == encoded) {
            done += taken;
            continue;
        }
        uint32_t on_wire = 0;
        for (uint32_t i = done; on_wire < sent; ++i) {
            on_wire += buffer[i] == TELNET_IAC ? 2 : 1;
            ++done;
        }
        if (on_wire > sent) link->iac_owed = 1;
        break;
    }
    return static_cast<int32_t>(done);
}

} // namespace ostrel_impl
