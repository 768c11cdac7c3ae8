// Every size, bound and pause of the bridge, in one place.
#ifndef OSTREL_BRIDGE_LIMITS_H
#define OSTREL_BRIDGE_LIMITS_H

#include <ostrel/ostrel.h>

#include <cstddef>
#include <cstdint>

namespace bridge {

// Commands.
constexpr size_t PAYLOAD_MAX = 64 * 1024;  // a command's payload, bytes
constexpr size_t COMMAND_QUEUE_MAX = 32;   // commands waiting per panel
// Events kept while the broker is away (or not yet acknowledged). Each one the link holds has a
// message id of its own among libmosquitto's 65535, so the most stays below that.
constexpr size_t EVENT_QUEUE_DEFAULT = 10000;
constexpr size_t EVENT_QUEUE_MAX = 1000000;
// Events handed to libmosquitto and not yet acknowledged, at most (some 200 bytes each): a
// broker slower than a burst of every panel at once takes it in its time, and the rest wait in
// the bridge's queue.
constexpr size_t IN_FLIGHT_MAX = 250000;
static_assert(EVENT_QUEUE_DEFAULT <= EVENT_QUEUE_MAX, "the default queue is one a file may ask for");

// Panels.
constexpr uint32_t PANEL_WRITE_TIMEOUT_MS = 250;  // a set's line to a stalled panel, at most
constexpr uint32_t PANEL_QUERY_TIMEOUT_MS = 1000;
constexpr uint32_t REOPEN_FIRST_MS = 500;         // a lost port's first pause
constexpr uint32_t REOPEN_MAX_MS = 30000;
// A network device is first reached without blocking (a TCP connect of the bridge's own); the
// library's open, which blocks for its connect and greeting, follows only once that worked,
// after a pause that lets a server taking one client at a time see the first one go.
constexpr int64_t PROBE_LIMIT_MS = 3000;
constexpr int64_t PROBE_SETTLE_MS = 300;
constexpr int EVENTS_PER_WAKE = 256;              // a panel's events taken before the others' turn
constexpr size_t VALUE_SIZE = OSTREL_LINE_MAX + 1;  // an event's or a reply's field, NUL included
constexpr size_t VALUES_MAX = 1024;               // retained properties kept per panel
constexpr size_t NAME_MAX_LEN = 64;               // a panel's name
static_assert(VALUE_SIZE > OSTREL_LINE_MAX, "a field as long as a whole line fits");

// The broker.
constexpr int KEEPALIVE_DEFAULT = 30;             // seconds
constexpr int64_t HANDSHAKE_LIMIT_MS = 10000;     // connect and CONNACK, at most
constexpr int64_t MISC_EVERY_MS = 1000;           // libmosquitto's keep-alive bookkeeping
constexpr int64_t PAUSE_MIN_MS = 1000;            // between rounds over the broker list
constexpr int64_t PAUSE_MAX_MS = 10000;
constexpr int READS_PER_WAKE = 64;                // packets read before the loop looks elsewhere
static_assert(PAUSE_MIN_MS <= PAUSE_MAX_MS, "the pause grows");

// The bridge's own topics and its stop.
constexpr int64_t PANELS_EVERY_MS = 1000;         // bridge/panels, at most this often
// An event's retained value, at most this often while its events stream; the last one always
// goes out (a broker's retained store may be far slower than its stream of events).
constexpr int64_t VALUES_EVERY_MS = 100;
constexpr int64_t DROP_TELL_EVERY_MS = 1000;      // the log of dropped events, at most this often
constexpr int64_t STOP_FLUSH_MS = 1000;           // the last messages' time to go out on a stop
constexpr size_t PASSWORD_MAX = 4096;             // bytes of a password file

}  // namespace bridge

#endif
