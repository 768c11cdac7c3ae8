// The network link's socket calls on Windows, Winsock 2: a non-blocking socket whose event a
// wait watches beside the link's wake-up.
#include "link/net_private.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstdio>
#include <cstring>
#include <windows.h>

namespace ostrel_impl {
namespace {

SOCKET socket_of(const com_link *link) {
    return static_cast<SOCKET>(link->handle);
}

WSAEVENT event_of(const com_link *link) {
    return reinterpret_cast<WSAEVENT>(link->net_event);
}

// The system's text for a Winsock error code, on one line.
const char *winsock_text(int error, char *text, size_t size) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, text, static_cast<DWORD>(size), nullptr);
    while (n > 0 && std::strchr("\r\n .", text[n - 1]) != nullptr) n--;
    for (DWORD i = 0; i < n; i++)
        if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
    std::snprintf(text + n, size - n, n > 0 ? " (error %d)" : "error %d", error);
    return text;
}

// Whether the socket can be read or written now, or within ms (-1: no limit).
bool ready_within(SOCKET s, int32_t watch, int32_t ms) {
    WSAPOLLFD pfd;
    pfd.fd = s;
    pfd.events = watch == WAKE_WATCH_READ ? POLLRDNORM : POLLWRNORM;
    pfd.revents = 0;
    return WSAPoll(&pfd, 1, ms < 0 ? -1 : ms) > 0;
}

// TCP_MAXRT of the Windows SDK's ws2ipdef.h (MinGW's headers lack it): how long, in seconds, a
// connection retransmits unacknowledged data before the system ends it.
constexpr int TCP_MAXRT_OPTION = 5;

// Every line goes out at once, and a peer that vanished without a word is noticed: while the
// line is idle, after the idle time and probes that Windows repeats ten times; while output
// waits, when it has gone unacknowledged for the bound (TCP_MAXRT). Where the system refuses
// TCP_MAXRT (Wine does), the link bounds that itself (net.cpp). True when the system took it.
bool tune(SOCKET s) {
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    tcp_keepalive keepalive;
    keepalive.onoff = 1;
    keepalive.keepalivetime = COM_KEEPALIVE_IDLE_S * 1000;
    keepalive.keepaliveinterval = (COM_LOSS_SILENT_PEER_MS - COM_KEEPALIVE_IDLE_S * 1000) / 10;
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr,
             nullptr);
    const DWORD max_rt = COM_LOSS_SILENT_PEER_MS / 1000;
    return setsockopt(s, IPPROTO_TCP, TCP_MAXRT_OPTION, reinterpret_cast<const char *>(&max_rt),
                      sizeof max_rt) == 0;
}

// Waits for a connect under way until the deadline (GetTickCount64), through the socket's event
// (FD_CONNECT); 0, or the error.
int connect_result(SOCKET s, WSAEVENT event, ULONGLONG deadline) {
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return WSAETIMEDOUT;
        const DWORD waited = WaitForSingleObject(event, static_cast<DWORD>(deadline - now));
        if (waited == WAIT_TIMEOUT) return WSAETIMEDOUT;
        if (waited != WAIT_OBJECT_0) return static_cast<int>(GetLastError());
        WSANETWORKEVENTS seen;
        if (WSAEnumNetworkEvents(s, event, &seen) != 0) return WSAGetLastError();
        if (seen.lNetworkEvents & FD_CONNECT) return seen.iErrorCode[FD_CONNECT_BIT];
    }
}

} // namespace

int32_t net_connect(com_link *link, const com_address *address, uint32_t timeout_ms,
                    char *reason, size_t size) {
    WSADATA data;
    const int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        winsock_text(started, reason, size);
        return -1;
    }
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *found = nullptr;
    const int resolved = getaddrinfo(address->host, address->port, &hints, &found);
    if (resolved != 0) {
        winsock_text(resolved, reason, size);
        WSACleanup();
        return -1;
    }
    size_t left = 0;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) ++left;
    int error = WSAETIMEDOUT;
    SOCKET s = INVALID_SOCKET;
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) error = WSAGetLastError();
    for (const addrinfo *a = found; a != nullptr && event != WSA_INVALID_EVENT; a = a->ai_next, --left) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            error = WSAETIMEDOUT;
            break;
        }
        // Each address left has an equal share of the time left.
        const ULONGLONG until = now + (deadline - now) / left;
        s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            error = WSAGetLastError();
            continue;
        }
        // The socket's event tells of the connect and, later, of data, room and the end; the
        // socket is non-blocking from here on.
        if (WSAEventSelect(s, event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            error = WSAGetLastError();
        } else {
            error = connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 ? 0
                                                                               : WSAGetLastError();
            if (error == WSAEWOULDBLOCK) error = connect_result(s, event, until);
            if (error == 0) break;
        }
        closesocket(s);
        s = INVALID_SOCKET;
        WSAResetEvent(event);
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) {
        if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
        winsock_text(error, reason, size);
        WSACleanup();
        return -1;
    }
    link->net_system_bound = tune(s) ? 1 : 0;
    link->handle = static_cast<intptr_t>(s);
    link->net_event = reinterpret_cast<intptr_t>(event);
    return 0;
}

int32_t net_recv(com_link *link, uint8_t *buffer, uint32_t size) {
    const int n = recv(socket_of(link), reinterpret_cast<char *>(buffer), static_cast<int>(size), 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? NET_AGAIN : NET_FAILED;
}

int32_t net_send(com_link *link, const uint8_t *bytes, uint32_t n) {
    const int sent =
        send(socket_of(link), reinterpret_cast<const char *>(bytes), static_cast<int>(n), 0);
    if (sent >= 0) return sent;
    return WSAGetLastError() == WSAEWOULDBLOCK ? NET_AGAIN : NET_FAILED;
}

int32_t net_wait(com_link *link, int32_t watch, int32_t ms, bool woken_ends) {
    if (!woken_ends) return ready_within(socket_of(link), watch, ms) ? NET_READY : NET_TIMED_OUT;
    // The socket's event tells of any change; whether it is the one waited for, a poll says.
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (wake_take(&link->wake)) return NET_WOKEN;
        if (ready_within(socket_of(link), watch, 0)) return NET_READY;
        int32_t left = ms;
        if (ms >= 0) {
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= static_cast<ULONGLONG>(ms)) return NET_TIMED_OUT;
            left = static_cast<int32_t>(ms - spent);
        }
        int32_t events = 0;
        const int32_t ended = wake_wait(&link->wake, link->net_event, watch, left, &events);
        if (ended == WAKE_WOKEN) return NET_WOKEN;
        if (ended == WAKE_FAILED) return NET_WAIT_FAILED;
        if (ended == WAKE_TIMED_OUT) return NET_TIMED_OUT;
        WSANETWORKEVENTS seen;
        WSAEnumNetworkEvents(socket_of(link), event_of(link), &seen);
    }
}

int32_t net_acks(com_link *link) {
    return link->net_system_bound ? NET_ACKS_NONE : NET_ACKS_UNKNOWN;
}

const char *net_timed_out_text(char *text, size_t size) {
    return winsock_text(WSAETIMEDOUT, text, size);
}

const char *net_error_text(char *text, size_t size) {
    return winsock_text(WSAGetLastError(), text, size);
}

void net_shutdown_send(com_link *link) {
    shutdown(socket_of(link), SD_SEND);
}

void net_close(com_link *link) {
    closesocket(socket_of(link));
    if (link->net_event != -1) WSACloseEvent(event_of(link));
    link->handle = static_cast<intptr_t>(INVALID_SOCKET);
    link->net_event = -1;
    WSACleanup();
}

} // namespace ostrel_impl
