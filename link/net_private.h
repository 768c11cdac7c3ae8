// The socket calls a platform gives the network link (net_posix.cpp, net_win32.cpp); net.cpp
// builds the link on them alike for both.
#pragma once

#include "link/com_link.h"

namespace ostrel_impl {

// What a receive or send gives besides a count.
constexpr int32_t NET_AGAIN = -1;  // nothing now
constexpr int32_t NET_FAILED = -2; // the connection failed; net_error_text says why

// What a wait for the socket ended with.
enum net_wait_end : int32_t { NET_READY, NET_TIMED_OUT, NET_WOKEN, NET_WAIT_FAILED };

// Connects to the address within timeout_ms, trying each address the name has in turn, each
// given an equal share of what is left of the bound (one that never answers leaves time for the
// next), the socket tuned (no delay, keepalive, a bound on retransmission where the system
// takes one) into link->handle; 0, or -1 with the last address's reason (size bytes).
int32_t net_connect(com_link *link, const com_address *address, uint32_t timeout_ms,
                    char *reason, size_t size);

// Receives at most size bytes: their count, 0 at the end of the stream, NET_AGAIN or NET_FAILED.
int32_t net_recv(com_link *link, uint8_t *buffer, uint32_t size);

// Sends what the socket takes now of n bytes: the count, NET_AGAIN or NET_FAILED.
int32_t net_send(com_link *link, const uint8_t *bytes, uint32_t n);

// Waits up to ms (-1: no limit) until the socket can be read (WAKE_WATCH_READ) or written
// (WAKE_WATCH_WRITE); with woken_ends a wake-up ends the wait too.
int32_t net_wait(com_link *link, int32_t watch, int32_t ms, bool woken_ends);

// What the system says of the output the server has not acknowledged.
enum net_acks : int32_t {
    NET_ACKS_NONE,    // no output waits, or the system ends the connection itself when one is overdue
    NET_ACKS_WAITING, // output waits, and the server acknowledged something within the bound
    NET_ACKS_OVERDUE, // output (or a probe of a closed window) waited COM_LOSS_SILENT_PEER_MS
    NET_ACKS_UNKNOWN, // the system does not say: net.cpp's own rule holds
};
int32_t net_acks(com_link *link);

// The system's text for a connection that timed out.
const char *net_timed_out_text(char *text, size_t size);

// The system's text for the last failed socket call.
const char *net_error_text(char *text, size_t size);

// Tells the server that no more is sent.
void net_shutdown_send(com_link *link);

// Closes the socket.
void net_close(com_link *link);

} // namespace ostrel_impl
