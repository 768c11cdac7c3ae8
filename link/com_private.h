// Settings shared by the platform files of the serial port link.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel_impl {

constexpr uint32_t COM_BAUD_RATE = 115200;      // the speed until another is chosen
constexpr uint32_t COM_QUEUE_SIZE = 4096;       // driver receive and transmit queues
constexpr uint32_t COM_READ_TIMEOUT_MS = 1000;  // ReadTotalTimeoutConstant
constexpr uint32_t COM_WRITE_TIMEOUT_MS = 1000; // a write gives up after this long
constexpr uint32_t COM_CLOSE_PAUSE_MS = 100;

// Room for the device name of the last open and its NUL.
constexpr size_t COM_DEVICE_NAME_SIZE = 256;

// What later opens apply: the settings chosen and the device of the last open, tried or
// successful, for com_reopen (empty when none).
struct com_settings {
    uint32_t baud;
    int32_t xonxoff;
    uint32_t write_timeout_ms; // how long a close or a new open lets the device take the output
    char device[COM_DEVICE_NAME_SIZE];
};

struct com_link;

// The platform's open of name with the link's settings; 0 when open, -1 (saying why unless
// quiet) otherwise. A port held so far is let go first, keeping what it sent.
int32_t com_open_port(com_link *link, const char *name, bool quiet);

// Lets go of a port held so far and says that name is too long to be kept; -1.
int32_t com_refuse_name(com_link *link, const char *name);

// Says why an open of name failed (unless quiet) and keeps the reason as the OS error; -1.
int32_t com_open_failed(com_link *link, const char *name, const char *reason, bool quiet);

// Closes the link once after the device went away, saying why; 0.
int32_t com_lost(com_link *link, const char *reason);

// A read waits in slices of at most this long and checks the device between them, so a
// device that went away is noticed within COM_LOSS_NOTICE_MS even when the driver never ends
// a wait.
constexpr uint32_t COM_READ_SLICE_MS = 500;
constexpr uint32_t COM_LOSS_NOTICE_MS = 600;
static_assert(COM_READ_SLICE_MS < COM_LOSS_NOTICE_MS, "a slice leaves time for the check");
static_assert(COM_READ_SLICE_MS <= COM_READ_TIMEOUT_MS, "a slice is one bounded driver read");

// A close looks this often whether the device has taken the output, for at most the write
// time-out.
constexpr uint32_t COM_DRAIN_POLL_MS = 10;
static_assert(COM_DRAIN_POLL_MS < COM_WRITE_TIMEOUT_MS, "a close looks more than once");

// Software flow control, when chosen: the characters, and the receive queue's fill at which
// XON is sent again and the room left at which XOFF is sent.
constexpr uint8_t COM_XON_CHAR = 0x11;
constexpr uint8_t COM_XOFF_CHAR = 0x13;
constexpr uint32_t COM_XON_LIMIT = COM_QUEUE_SIZE / 4;
constexpr uint32_t COM_XOFF_LIMIT = COM_QUEUE_SIZE / 4;
static_assert(COM_XON_LIMIT + COM_XOFF_LIMIT < COM_QUEUE_SIZE,
              "XON is sent well below the fill that sent XOFF");
static_assert(COM_XON_LIMIT <= 0xffff && COM_XOFF_LIMIT <= 0xffff, "the limits are 16-bit");

// A network link: the connect gives up after this long, and an RFC 2217 server's answers to the
// Telnet options and to each line setting are awaited this long.
constexpr uint32_t COM_CONNECT_TIMEOUT_MS = 3000;
constexpr uint32_t COM_NEGOTIATION_TIMEOUT_MS = 1000;
// A serial server sends what it had buffered soon after the connect (ser2net within some 50 ms,
// also after an RFC 2217 purge that it acknowledged): the open drops what comes until the line
// has been quiet this long, for at most COM_PURGE_MAX_MS.
constexpr uint32_t COM_PURGE_QUIET_MS = 100;
constexpr uint32_t COM_PURGE_MAX_MS = 500;
static_assert(COM_PURGE_QUIET_MS < COM_PURGE_MAX_MS, "a purge waits for quiet more than once");
// Keepalive: a peer that vanished without a word is the loss after the idle time and the
// probes it does not answer.
constexpr uint32_t COM_KEEPALIVE_IDLE_S = 4;
constexpr uint32_t COM_KEEPALIVE_INTERVAL_S = 2;
constexpr uint32_t COM_KEEPALIVE_PROBES = 3;
constexpr uint32_t COM_LOSS_SILENT_PEER_MS = 10000;
// Output that waits this long for the server's acknowledgement is the loss: the server's host
// went silent. A server that only stops reading still acknowledges (its window closed): a
// stalled panel, whose lines are not sent within the write time-out, never the loss. While
// output waits, the link's waits look again this often, and the loss needs two looks this far
// apart that agree.
constexpr uint32_t COM_LOSS_CHECK_MS = 1000;
static_assert(COM_LOSS_CHECK_MS < COM_LOSS_SILENT_PEER_MS, "the silence is looked at more than once");
static_assert((COM_KEEPALIVE_IDLE_S + COM_KEEPALIVE_INTERVAL_S * COM_KEEPALIVE_PROBES) * 1000 <=
                  COM_LOSS_SILENT_PEER_MS,
              "a silent peer is the loss within about 10 s");
// Room for the line a server answers a connection with before it closes it.
constexpr size_t COM_SERVER_TEXT_SIZE = 128;

// A driver may run a requested speed only approximately; farther off than this, in percent,
// the two ends cannot talk and the speed counts as refused.
constexpr uint32_t COM_SPEED_TOLERANCE_PERCENT = 3;

// Whether a device that runs at actual serves a request for wanted bits per second.
constexpr bool com_speed_near(uint32_t wanted, uint32_t actual) {
    const uint64_t off = actual > wanted ? actual - wanted : wanted - actual;
    return off * 100 <= static_cast<uint64_t>(wanted) * COM_SPEED_TOLERANCE_PERCENT;
}
static_assert(com_speed_near(12345, 12000) && !com_speed_near(12345, 38400), "tolerance");

} // namespace ostrel_impl
