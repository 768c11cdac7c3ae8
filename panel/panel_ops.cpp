// The operations on a panel record, which the default panel's calls and the handle interface
// share.
#include "panel/panel_private.h"

#include "panel/panel.h"
#include "panel/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace ostrel_impl {
namespace {

using clock = std::chrono::steady_clock;

// Milliseconds left until deadline, rounded up; 0 once it has passed.
uint32_t ms_left(clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

void say(ostrel_panel *p, const char *text) {
    trace_text(&p->sink, OSTREL_TRACE_ERROR, text, std::strlen(text));
}

bool holds_line_end(const char *text) {
    for (; *text != '\0'; ++text)
        if (*text == '\r' || *text == '\n') return true;
    return false;
}

// A CR or LF in a caller's text would end the line early and start another one.
bool refuse_line_end(ostrel_panel *p, const char *a, const char *b, const char *c) {
    if (!holds_line_end(a) && !holds_line_end(b) && !holds_line_end(c)) return false;
    say(p, "Error: CR or LF in text! line not sent");
    return true;
}

// Composes "object.property" and the tail into line (LINE_BUF_SIZE bytes) with the closing
// CR; its length, or 0 when it does not fit, which is said.
uint32_t compose(ostrel_panel *p, char *line, const char *object, const char *property, char separator,
                 const char *value) {
    const size_t parts[3] = {std::strlen(object), std::strlen(property), std::strlen(value)};
    const size_t length = parts[0] + 1 + parts[1] + 1 + parts[2] + 1;
    if (length > OSTREL_LINE_MAX + 1) {
        say(p, "Error: line too long! line not sent");
        return 0;
    }
    char *at = line;
    std::memcpy(at, object, parts[0]);
    at += parts[0];
    *at++ = '.';
    std::memcpy(at, property, parts[1]);
    at += parts[1];
    if (separator != '\0') *at++ = separator;
    std::memcpy(at, value, parts[2]);
    at += parts[2];
    *at++ = '\r';
    return static_cast<uint32_t>(at - line);
}

void forget_rest(host_state *host) {
    host->rest_pos = host->rest_end = 0;
}

// Sends one whole host line before deadline. On the wire a line is whole or absent: the rest
// of a line cut short goes out first, and until it has gone the new line is not begun; a line
// whose first bytes went out keeps its rest for the next write. A closed or lost link owes
// nothing.
int send_line(ostrel_panel *p, const char *line, uint32_t length, clock::time_point deadline) {
    host_state *host = &p->host;
    if (!p->link.is_open) {
        forget_rest(host);
        return OSTREL_NOT_OPEN;
    }
    if (host->rest_pos < host->rest_end) {
        const int32_t owed = static_cast<int32_t>(host->rest_end - host->rest_pos);
        const int32_t n = com_write_timeout(
            &p->link, reinterpret_cast<const uint8_t *>(host->rest + host->rest_pos), owed,
            ms_left(deadline));
        if (n > 0) host->rest_pos += static_cast<uint32_t>(n);
        if (!p->link.is_open) {
            forget_rest(host);
            return OSTREL_LOST;
        }
        if (n < owed) return OSTREL_NOT_SENT;
        forget_rest(host);
    }
    const int32_t n = com_write_timeout(&p->link, reinterpret_cast<const uint8_t *>(line),
                                        static_cast<int32_t>(length), ms_left(deadline));
    if (!p->link.is_open) return OSTREL_LOST;
    if (n == static_cast<int32_t>(length)) return OSTREL_OK;
    if (n > 0) {
        const uint32_t rest = length - static_cast<uint32_t>(n);
        std::memcpy(host->rest, line + n, rest);
        host->rest_pos = 0;
        host->rest_end = rest;
    }
    return OSTREL_NOT_SENT;
}

// The one place that decides how long the pump waits: turns for kind until something is
// handed over, the port is gone, or the read of a turn found nothing within what was left of
// the time (no deadline: within no limit). What has arrived by the deadline is still taken,
// up to a bound, so a panel that never stops sending cannot hold the call for ever.
int32_t pump_until(ostrel_panel *p, char kind, pump_io *io, bool forever,
                   clock::time_point deadline, bool no_wait = false) {
    uint32_t late_turns = 0;
    for (;;) {
        const uint32_t wait = forever ? MSG_WAIT_FOREVER : no_wait ? 0 : ms_left(deadline);
        const int32_t result = msg_pump_wait(p, kind, io, wait);
        if (result != PUMP_NOTHING) return result;
        // A turn that hands nothing over leaves the ring empty only when its read found nothing.
        const bool read_nothing = fifo_count(&p->rx) == 0;
        if (read_nothing && (forever || wait == 0 || !p->link.is_open)) return result;
        if (wait == 0 && ++late_turns > MSG_ARRIVED_LIMIT) return result;
    }
}

int started(ostrel_panel *p) {
    // A new link: the bytes, the partial line and the unsent rest of the one before are gone.
    msg_link_reset(p);
    forget_rest(&p->host);
    return p->link.is_open ? OSTREL_OK : OSTREL_OPEN_FAILED;
}

// The default panel's trace: each line on standard output as it happens.
void console_line(void *, ostrel_trace_kind, const char *line, size_t length) {
    char text[TRACE_LINE_SIZE + 1];
    std::memcpy(text, line, length);
    text[length] = '\n';
    std::fwrite(text, 1, length + 1, stdout);
}

void console_flush() {
    std::fflush(stdout);
}

} // namespace

void panel_init(ostrel_panel *p, bool console) {
    if (console)
        p->sink = trace_sink{console_line, nullptr, console_flush};
    else
        p->sink = trace_sink{nullptr, nullptr, nullptr};
    com_init(&p->link, &p->sink);
    fifo_reset(&p->rx);
    p->rx.large = console ? 0 : 1;
    ctp_reset(&p->ctp);
    p->ctp.ctp_size = console ? CTP_BUF_SIZE : LINE_BUF_SIZE;
    msg_reset(&p->msg);
    panel_reset(p);
    p->query_timeout_ms = PANEL_QUERY_TIMEOUT_MS;
    p->write_timeout_ms = PANEL_LINE_TIMEOUT_MS;
    p->drops_oversized = console ? 1 : 0;
}

ostrel_panel *panel_default() {
    static ostrel_panel *const p = [] {
        static ostrel_panel storage;
        panel_init(&storage, true);
        return &storage;
    }();
    return p;
}

void panel_reset(ostrel_panel *p) {
    forget_rest(&p->host);
    p->host.reopen_tried = false;
    p->host.last_reopen = clock::time_point();
}

int panel_open_port(ostrel_panel *p, const char *device) {
    const int32_t opened = com_open_device(&p->link, device);
    const int result = started(p);
    return opened == COM_BAD_NAME ? OSTREL_BAD_ARGUMENT : result;
}

int panel_do_reopen(ostrel_panel *p, uint32_t timeout_ms) {
    const clock::time_point begun = clock::now();
    // The time waited is what the pauses asked for, or what the clock says when that is more.
    uint64_t paused_ms = 0;
    // Tries stay an interval apart also across calls, so a port that opens and is lost again
    // at once is not tried in a tight loop.
    if (p->host.reopen_tried) {
        const auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(begun - p->host.last_reopen);
        if (since.count() >= 0 && since.count() < PANEL_REOPEN_INTERVAL_MS) {
            uint32_t pause = PANEL_REOPEN_INTERVAL_MS - static_cast<uint32_t>(since.count());
            if (timeout_ms != PANEL_REOPEN_FOREVER && pause > timeout_ms) pause = timeout_ms;
            if (pause > 0) {
                if (com_pause(&p->link, pause) == COM_WOKEN) return OSTREL_WOKEN;
                paused_ms += pause;
            }
        }
    }
    for (;;) {
        p->host.reopen_tried = true;
        p->host.last_reopen = clock::now();
        const int32_t tried = com_reopen(&p->link);
        if (tried == 0) return started(p);
        if (tried == COM_NO_DEVICE) return OSTREL_NOT_OPEN;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - begun);
        const uint64_t waited =
            std::max(paused_ms, static_cast<uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0));
        uint32_t pause = PANEL_REOPEN_INTERVAL_MS;
        if (timeout_ms != PANEL_REOPEN_FOREVER) {
            if (waited >= timeout_ms) return OSTREL_TIMEOUT;
            // The last try comes when the time is up, not after it.
            if (timeout_ms - waited < pause) pause = static_cast<uint32_t>(timeout_ms - waited);
        }
        if (com_pause(&p->link, pause) == COM_WOKEN) return OSTREL_WOKEN;
        paused_ms += pause;
    }
}

int panel_do_set(ostrel_panel *p, const char *object, const char *property, const char *value) {
    if (refuse_line_end(p, object, property, value)) return OSTREL_BAD_ARGUMENT;
    char line[LINE_BUF_SIZE];
    const uint32_t length = compose(p, line, object, property, '=', value);
    if (length == 0) return OSTREL_BAD_ARGUMENT;
    const int sent = send_line(
        p, line, length, clock::now() + std::chrono::milliseconds(p->write_timeout_ms));
    trace_format(&p->sink, OSTREL_TRACE_SENT, "<-%s.%s=%s", object, property, value);
    return sent;
}

int panel_do_query(ostrel_panel *p, const char *object, const char *property, char *value,
                   size_t value_size) {
    if (value_size == 0) return OSTREL_TOO_SMALL;
    value[0] = '\0';
    if (refuse_line_end(p, object, property, "")) return OSTREL_BAD_ARGUMENT;
    char line[LINE_BUF_SIZE];
    const uint32_t length = compose(p, line, object, property, '?', "");
    if (length == 0) return OSTREL_BAD_ARGUMENT;
    if (!p->link.is_open) return OSTREL_NOT_OPEN;
    // Only a reply read after the query line went out may answer it.
    msg_take_arrived(p);
    if (!p->link.is_open) return OSTREL_LOST;

    // One deadline from the first write: writing the line uses up the same time as waiting.
    const clock::time_point deadline =
        clock::now() + std::chrono::milliseconds(p->query_timeout_ms);
    const int sent = send_line(p, line, length, deadline);
    trace_format(&p->sink, OSTREL_TRACE_SENT, "<-%s.%s?", object, property);
    if (sent != OSTREL_OK) {
        // No reply can come for a line the panel never got whole.
        trace_format(&p->sink, OSTREL_TRACE_ERROR, "Error: query %s.%s? not sent", object,
                     property);
        return sent;
    }

    pump_io io{};
    io.query_object = object;
    io.query_property = property;
    io.value = value;
    io.value_size = value_size;
    const int32_t result = pump_until(p, 'Q', &io, false, deadline);
    if (result == PUMP_DELIVERED) return OSTREL_OK;
    if (result == PUMP_NEGATIVE) return OSTREL_NEGATIVE;
    if (result == PUMP_TOO_SMALL) return OSTREL_TOO_SMALL;
    if (result == PUMP_WOKEN) return OSTREL_WOKEN;
    // A lost port gives no reply; the link has said so already.
    if (!p->link.is_open) return OSTREL_LOST;
    trace_format(&p->sink, OSTREL_TRACE_ERROR, "Error: query %s.%s? timed out", object,
                 property);
    return OSTREL_TIMEOUT;
}

int panel_do_poll(ostrel_panel *p, char *object, size_t object_size, char *name, size_t name_size,
                  char *value, size_t value_size, uint32_t timeout_ms) {
    pump_io io{};
    io.object = object;
    io.object_size = object_size;
    io.name = name;
    io.name_size = name_size;
    io.value = value;
    io.value_size = value_size;
    const bool was_open = p->link.is_open != 0;
    const bool forever = timeout_ms == MSG_WAIT_FOREVER;
    // No time to wait needs no clock.
    const clock::time_point deadline = forever || timeout_ms == 0
                                           ? clock::time_point()
                                           : clock::now() + std::chrono::milliseconds(timeout_ms);
    const int32_t result = pump_until(p, 'E', &io, forever, deadline, timeout_ms == 0);
    if (result == PUMP_DELIVERED) return OSTREL_OK;
    if (result == PUMP_TOO_SMALL) return OSTREL_TOO_SMALL;
    if (result == PUMP_WOKEN) return OSTREL_WOKEN;
    if (!p->link.is_open) return was_open ? OSTREL_LOST : OSTREL_NOT_OPEN;
    return OSTREL_TIMEOUT;
}

int panel_holds_input(const ostrel_panel *p) {
    return p->msg.count != 0 || fifo_count(&p->rx) != 0 || com_has_ahead(&p->link);
}

} // namespace ostrel_impl

