// The serial port link of one panel: its record and the operations on it. Each platform file
// (and the tests' in-memory link) carries these out; nothing here is shared between links.
#pragma once

#include "link/com_private.h"
#include "link/com_results.h"
#include "link/telnet.h"
#include "link/wake.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ostrel_impl {

// The kinds of link, chosen at open from the device name.
enum com_kind : int32_t {
    COM_KIND_SERIAL = 0,  // a serial port of this machine
    COM_KIND_SOCKET = 1,  // socket://HOST:PORT, raw TCP
    COM_KIND_RFC2217 = 2, // rfc2217://HOST:PORT, Telnet with COM-PORT-OPTION
};

// A device name taken apart: its kind and, for a network link, the host and port.
struct com_address {
    int32_t kind;
    char host[COM_DEVICE_NAME_SIZE];
    char port[6];
};

// Reads a device name; false, with which part is wrong in reason (size bytes), for a
// malformed network name. A name without "://" is a serial port's.
bool com_parse_device(const char *name, com_address *address, char *reason, size_t size);

struct com_link {
    intptr_t handle;            // the descriptor, HANDLE or socket while open
    int32_t is_open;            // 1 while the port is open and usable
    int32_t kind;               // the com_kind of the open port
    telnet_state telnet;        // an rfc2217:// link's Telnet side
    int32_t iac_owed;           // 1: the second 0xFF of a doubled byte is still to be sent
    intptr_t net_event;         // Windows: the event a network link's socket signals
    // A network link, in steady milliseconds (0: not so): since when output has gone out with
    // nothing heard from the server after it, and since when the system has said that output
    // waits overdue for the server's acknowledgement.
    int64_t net_unanswered_ms;
    int64_t net_overdue_ms;
    int32_t net_system_bound;   // 1: the system itself ends a connection left unacknowledged
    com_settings config;        // what opens apply, and the device of the last one
    // Bytes taken from the device ahead of the caller, as a driver's receive queue holds them.
    uint8_t rx_ahead[COM_QUEUE_SIZE];
    uint32_t rx_ahead_pos;
    uint32_t rx_ahead_end;
    uint32_t timeouts_now[5];   // the time-outs in force on a Windows port
    link_wake wake;             // what ends the link's waits early
    char os_error[COM_OS_ERROR_SIZE];     // the last OS error met, as text
    const trace_sink *sink;     // where the link's messages go
};

// Puts a link in its closed state with the default settings, its messages going to sink.
void com_init(com_link *link, const trace_sink *sink);

// Opens the named device with the link's settings, keeping the name for com_reopen; 0 when
// open, -1 after saying why not, COM_BAD_NAME (said too) for a malformed name.
int32_t com_open_device(com_link *link, const char *name);

// Opens the device of the last open again (letting go of it first when open), saying nothing;
// 0 when open, -1 when it did not open, COM_NO_DEVICE when there is nothing to try,
// COM_BAD_NAME for a malformed name (never worth trying again).
int32_t com_reopen(com_link *link);

// Waits ms milliseconds without using the processor, console flushed first; 0, or COM_WOKEN.
int32_t com_pause(com_link *link, uint32_t ms);

// Lets the device take the output (up to the write time-out), clears DTR, discards what is
// left in the driver queues and releases the port; nothing when closed.
void com_release(com_link *link);

// Blocks until bytes arrive and returns at most max_bytes of them; 0 when closed or lost,
// COM_WOKEN after a wake-up.
int32_t com_read(com_link *link, uint8_t *buffer, uint32_t max_bytes);

// Like com_read, but returns 0 when nothing arrived within timeout_ms.
int32_t com_read_timeout(com_link *link, uint8_t *buffer, uint32_t max_bytes,
                         uint32_t timeout_ms);

// Writes as much of the buffer as the device takes within timeout_ms; the bytes written. A
// wake-up while the write waits for room ends it at once and sets *woken (when not null).
int32_t com_write_timeout(com_link *link, const uint8_t *buffer, int32_t length,
                          uint32_t timeout_ms, bool *woken = nullptr);

// The descriptor to watch for readability; -1 when closed, and on Windows.
int com_fd(const com_link *link);

// Whether bytes were read ahead of the caller and not handed out yet.
inline bool com_has_ahead(const com_link *link) {
    return link->rx_ahead_pos < link->rx_ahead_end;
}

// This platform's name for COM1.
extern const char COM_DEFAULT_DEVICE[];

} // namespace ostrel_impl
