// A panel's records, which together make its handle, and the operations on them that the
// default panel's calls and the handle interface share.
#pragma once

#include "link/com_link.h"
#include "panel/fifo.h"
#include "panel/msg.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrel_impl {

// What the wire owes after the last host line, and when the port was last tried again.
struct host_state {
    // A line whose first bytes went out, whole: its unsent rest [rest_pos, rest_end) of
    // rest_line goes ahead of the next line. rest_line is rest, or for a line longer than rest
    // holds the heap block long_line (from two bytes in: the trace's "<-" goes before it).
    char rest[LINE_BUF_SIZE];
    char *rest_line;
    char *long_line;
    uint32_t rest_pos;
    uint32_t rest_end;
    // A rest that a close could not finish is kept for the device it was cut on, and finished
    // first when that device is opened again.
    bool rest_kept;
    char rest_device[COM_DEVICE_NAME_SIZE];
    bool reopen_tried; // a reopen has tried the port before
    std::chrono::steady_clock::time_point last_reopen; // when it last did
};

// An object and property a query asked for, "object" NUL "property" NUL.
struct query_name {
    char text[LINE_BUF_SIZE];
    uint32_t property_at;
};

// A reply the panel owes to a query nobody awaits any more: when it comes it is dropped as an
// orphan. The panel is taken to owe it for one query time-out after the line went out.
struct owed_reply {
    query_name name;
    std::chrono::steady_clock::time_point until;
};

// Where a query stands in its life. Given up, it leaves the record: its reply is then owed
// (owed_reply) until a query time-out after its line went out.
enum class query_phase : uint8_t {
    none,      // no query
    going_out, // its line was cut: the rest goes out ahead of the next line, nobody awaits it
    awaiting,  // its line went out whole and its reply is awaited
    answered,  // the reply came and waits to be taken
};

// The one query of the caller's, and the replies owed to queries given up. Only the query_*
// functions of panel_ops.cpp move it from one phase to the next.
struct query_state {
    query_phase phase;
    bool negative;  // answered: the reply's status was not '+'
    // The line being assembled began before the last query line went out, so it answers
    // nothing.
    bool line_predates;
    query_name name;
    char reply[LINE_BUF_SIZE]; // answered: the reply's value
    std::chrono::steady_clock::time_point sent_at; // when its line began to go out
    owed_reply owed[QUERY_OWED_MAX]; // oldest first
    uint32_t owed_count;
};

// The reply came: awaiting -> answered. False when no query awaits a reply.
bool query_answered(query_state *query, bool negative);

} // namespace ostrel_impl

struct ostrel_panel {
    ostrel_impl::com_link link;
    ostrel_impl::fifo rx;
    ostrel_impl::ctp_state ctp;
    ostrel_impl::msg_state msg;
    ostrel_impl::host_state host;
    ostrel_impl::query_state query;
    ostrel_impl::trace_sink sink;
    uint32_t query_timeout_ms;
    uint32_t write_timeout_ms;
    // The default panel: its trace is the console as the demos print it, its sizes those of
    // panel.h, an event too long for its buffers dropped with a message, a signal waited
    // through. Otherwise a handle: silent, long lines, every loss and failure told.
    bool console;
};

namespace ostrel_impl {

// Puts a panel in its first state: closed, nothing queued, today's sizes and time-outs when
// console, a handle's otherwise (silent, long lines).
void panel_init(ostrel_panel *p, bool console);

// The program's default panel, whose trace goes to standard output.
ostrel_panel *panel_default();

// Forgets a cut line's rest (its heap block freed), the query and the reopen timing.
void panel_reset(ostrel_panel *p);

// Opens device as the panel's link, the rest of a cut line on the port held finished first;
// what com_open_device gives.
int32_t panel_open_link(ostrel_panel *p, const char *device);

// Opens the panel's port (the device its settings hold) and forgets the old link's bytes.
int panel_open_port(ostrel_panel *p, const char *device);

// Lets go of the port: a cut line is finished first (or kept for the device's next open),
// then the output drains and it closes; the awaited query is given up, its reply owed.
void panel_let_go(ostrel_panel *p);

// Lets go of the port for good, as the handle is freed: a rest still owed is dropped, and said.
void panel_end(ostrel_panel *p);

// Writes raw bytes after the rest of a cut line, all within timeout_ms; the bytes written of
// them (0 when the rest did not go out).
int panel_write_raw(ostrel_panel *p, const uint8_t *bytes, int32_t length, uint32_t timeout_ms);

// The operations behind both interfaces, with ostrel_result codes.
int panel_do_set(ostrel_panel *p, const char *object, const char *property, const char *value);
int panel_do_set_text(ostrel_panel *p, const char *object, const char *property,
                      const char *text);
int panel_do_query(ostrel_panel *p, const char *object, const char *property, char *value,
                   size_t value_size);
int panel_do_query_send(ostrel_panel *p, const char *object, const char *property);
int panel_do_query_result(ostrel_panel *p, char *value, size_t value_size, uint32_t timeout_ms);
void panel_do_query_cancel(ostrel_panel *p);
int panel_do_event_sizes(const ostrel_panel *p, size_t *object_size, size_t *name_size,
                         size_t *value_size);
int panel_do_drop_event(ostrel_panel *p);
int panel_do_poll(ostrel_panel *p, char *object, size_t object_size, char *name, size_t name_size,
                  char *value, size_t value_size, uint32_t timeout_ms);
int panel_do_reopen(ostrel_panel *p, uint32_t timeout_ms);

// 1 when bytes, events, an awaited reply or a loss are taken in and not handed over.
int panel_holds_input(const ostrel_panel *p);

} // namespace ostrel_impl
