// The operations on a panel record, which the default panel's calls and the handle interface
// share.
#include "panel/panel_private.h"

#include "panel/line.h"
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

bool holds_line_end(const char *text) {
    for (; *text != '\0'; ++text)
        if (*text == '\r' || *text == '\n') return true;
    return false;
}

// A CR or LF in a caller's text would end the line early and start another one.
bool refuse_line_end(ostrel_panel *p, const char *a, const char *b, const char *c) {
    if (!holds_line_end(a) && !holds_line_end(b) && !holds_line_end(c)) return false;
    trace_say(&p->sink, OSTREL_TRACE_ERROR, "Error: CR or LF in text! line not sent");
    return true;
}

// Composes "object.property" and the tail into line (LINE_BUF_SIZE bytes) with the closing
// CR; its length, or 0 when it does not fit, which is said.
uint32_t compose(ostrel_panel *p, char *line, const char *object, const char *property, char separator,
                 const char *value) {
    const size_t parts[3] = {std::strlen(object), std::strlen(property), std::strlen(value)};
    const size_t length = parts[0] + 1 + parts[1] + 1 + parts[2] + 1;
    if (length > OSTREL_LINE_MAX + 1) {
        trace_say(&p->sink, OSTREL_TRACE_ERROR, "Error: line too long! line not sent");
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
    host->rest_is_query = false;
}

// The object and property of a query line of length bytes ("object.property?" CR); the
// object ends at the first '.', as a reply's does.
query_name name_of(const char *line, uint32_t length) {
    query_name name;
    std::memcpy(name.text, line, length - 2);
    name.text[length - 2] = '\0';
    const char *dot = std::strchr(name.text, '.');
    name.property_at = static_cast<uint32_t>(dot - name.text) + 1;
    name.text[name.property_at - 1] = '\0';
    return name;
}

// Marks a reply to the query for name, whose line went out at sent_at, as owed: it is dropped
// when it comes within a query time-out. The oldest is forgotten when there are too many.
void owe_reply(ostrel_panel *p, const query_name &name, clock::time_point sent_at) {
    query_state *query = &p->query;
    const clock::time_point until = sent_at + std::chrono::milliseconds(p->query_timeout_ms);
    if (until <= clock::now()) return;
    if (query->owed_count == QUERY_OWED_MAX) {
        std::memmove(&query->owed[0], &query->owed[1], (QUERY_OWED_MAX - 1) * sizeof query->owed[0]);
        --query->owed_count;
    }
    query->owed[query->owed_count++] = owed_reply{name, until};
}

// Finishes the rest of a cut line before deadline: OSTREL_OK when none is owed any more,
// OSTREL_WOKEN when a wake-up ended the write (the rest is kept). A closed or lost link owes
// nothing.
int send_rest(ostrel_panel *p, clock::time_point deadline) {
    host_state *host = &p->host;
    if (!p->link.is_open) {
        forget_rest(host);
        return OSTREL_NOT_OPEN;
    }
    if (host->rest_pos == host->rest_end) return OSTREL_OK;
    bool woken = false;
    const int32_t owed = static_cast<int32_t>(host->rest_end - host->rest_pos);
    const int32_t n = com_write_timeout(
        &p->link, reinterpret_cast<const uint8_t *>(host->rest + host->rest_pos), owed,
        ms_left(deadline), &woken);
    if (n > 0) host->rest_pos += static_cast<uint32_t>(n);
    if (!p->link.is_open) {
        forget_rest(host);
        return OSTREL_LOST;
    }
    if (n < owed) return woken ? OSTREL_WOKEN : OSTREL_NOT_SENT;
    // A query line the panel now has whole is owed its reply, which nobody awaits.
    if (host->rest_is_query) owe_reply(p, name_of(host->rest, host->rest_end), clock::now());
    forget_rest(host);
    return OSTREL_OK;
}

// Sends one whole host line before deadline. On the wire a line is whole or absent: the rest
// of a line cut short goes out first, and until it has gone the new line is not begun; a line
// whose first bytes went out keeps its rest for the next write, also when a wake-up ended the
// write.
int send_line(ostrel_panel *p, const char *line, uint32_t length, clock::time_point deadline,
              bool is_query = false) {
    const int finished = send_rest(p, deadline);
    if (finished != OSTREL_OK) return finished;
    host_state *host = &p->host;
    bool woken = false;
    const int32_t n = com_write_timeout(&p->link, reinterpret_cast<const uint8_t *>(line),
                                        static_cast<int32_t>(length), ms_left(deadline), &woken);
    if (!p->link.is_open) return OSTREL_LOST;
    if (n == static_cast<int32_t>(length)) return OSTREL_OK;
    if (n > 0) {
        std::memcpy(host->rest, line, length);
        host->rest_pos = static_cast<uint32_t>(n);
        host->rest_end = length;
        host->rest_is_query = is_query;
    }
    return woken ? OSTREL_WOKEN : OSTREL_NOT_SENT;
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

// Gives up the awaited query and the replies owed: no reply of the link before can come.
void forget_queries(query_state *query) {
    query->awaited = false;
    query->owed_count = 0;
}

// Before a port the panel still holds is let go, the rest of a cut line goes out within the
// write time-out (or limit_ms, when shorter); a rest that cannot is dropped, and said.
void finish_rest(ostrel_panel *p, uint32_t limit_ms = UINT32_MAX) {
    if (!p->link.is_open || p->host.rest_pos == p->host.rest_end) return;
    const int finished = send_rest(
        p, clock::now() + std::chrono::milliseconds(std::min(p->write_timeout_ms, limit_ms)));
    if (finished == OSTREL_OK || !p->link.is_open) return;
    trace_say(&p->sink, OSTREL_TRACE_WARNING, "Warning: cut line not finished! rest dropped");
    forget_rest(&p->host);
}

int started(ostrel_panel *p) {
    // A new link: the bytes, the partial line and the unsent rest of the one before are gone.
    msg_link_reset(p);
    forget_rest(&p->host);
    forget_queries(&p->query);
    return p->link.is_open ? OSTREL_OK : OSTREL_OPEN_FAILED;
}

// The default panel's trace: each line on standard output as it happens.
void console_line(void *, int32_t, const char *line, size_t length) {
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
        p->sink = trace_sink{console_line, nullptr, console_flush, 0};
    else
        p->sink = trace_sink{nullptr, nullptr, nullptr, 0};
    com_init(&p->link, &p->sink);
    // The one setting decides the sizes: panel.h's for the console, long lines and a driver
    // queue per read for a handle.
    fifo_reset(&p->rx);
    p->rx.mask = (console ? FIFO_SIZE : FIFO_LARGE_SIZE) - 1;
    ctp_reset(&p->ctp);
    p->ctp.ctp_size = console ? CTP_BUF_SIZE : LINE_BUF_SIZE;
    msg_reset(&p->msg);
    panel_reset(p);
    p->query_timeout_ms = PANEL_QUERY_TIMEOUT_MS;
    p->write_timeout_ms = PANEL_LINE_TIMEOUT_MS;
    p->console = console;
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
    forget_queries(&p->query);
    p->host.reopen_tried = false;
    p->host.last_reopen = clock::time_point();
}

int32_t panel_open_link(ostrel_panel *p, const char *device) {
    finish_rest(p);
    const int32_t opened = com_open_device(&p->link, device);
    // The new link begins with the next whole line.
    forget_rest(&p->host);
    return opened;
}

int panel_open_port(ostrel_panel *p, const char *device) {
    const int32_t opened = panel_open_link(p, device);
    const int result = started(p);
    return opened == COM_BAD_NAME ? OSTREL_BAD_ARGUMENT : result;
}

void panel_let_go(ostrel_panel *p) {
    finish_rest(p);
    com_release(&p->link);
    // No reply can come over a port let go.
    forget_queries(&p->query);
}

int panel_write_raw(ostrel_panel *p, const uint8_t *bytes, int32_t length, uint32_t timeout_ms) {
    // Raw bytes never go out inside a cut line: its rest goes first, within the same time.
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    if (send_rest(p, deadline) != OSTREL_OK) return 0;
    return com_write_timeout(&p->link, bytes, length, ms_left(deadline));
}

int panel_do_reopen(ostrel_panel *p, uint32_t timeout_ms) {
    finish_rest(p, timeout_ms);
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
        if (tried == COM_NO_DEVICE) return OSTREL_NOT_OPEN;
        // A name that does not read never opens, however long the call would try.
        if (tried == COM_BAD_NAME) return OSTREL_BAD_ARGUMENT;
        // A wake-up while a try ran (a network link's connect and greeting run to their end)
        // ends the reopen once the try is done; it is this call's and is taken here.
        const bool woken = wake_take(&p->link.wake);
        if (tried == 0) {
            const int result = started(p);
            return woken ? OSTREL_WOKEN : result;
        }
        if (woken) return OSTREL_WOKEN;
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
    // The console shows every set as the demos print it; a handle's trace tells what happened.
    if (sent == OSTREL_OK || p->console)
        trace_format(&p->sink, OSTREL_TRACE_SENT, "<-%s.%s=%s", object, property, value);
    else
        trace_format(&p->sink, OSTREL_TRACE_ERROR, "Error: set %s.%s=%s not sent: %s", object,
                     property, value, ostrel_strerror(sent));
    return sent;
}

int panel_do_set_text(ostrel_panel *p, const char *object, const char *property,
                      const char *text) {
    char quoted[LINE_BUF_SIZE];
    const int32_t n = quote_text(quoted, sizeof quoted, text);
    if (n == QUOTE_AMBIGUOUS) {
        trace_say(&p->sink, OSTREL_TRACE_ERROR,
                  "Error: backslash before an escape's letter in text! line not sent");
        return OSTREL_BAD_ARGUMENT;
    }
    if (n == QUOTE_TOO_LONG) {
        trace_say(&p->sink, OSTREL_TRACE_ERROR, "Error: line too long! line not sent");
        return OSTREL_BAD_ARGUMENT;
    }
    return panel_do_set(p, object, property, quoted);
}

int panel_do_query_send(ostrel_panel *p, const char *object, const char *property) {
    query_state *query = &p->query;
    if (query->awaited) {
        trace_format(&p->sink, OSTREL_TRACE_ERROR,
                     "Error: query %s.%s? while another awaits its reply! line not sent",
                     object, property);
        return OSTREL_BAD_ARGUMENT;
    }
    if (refuse_line_end(p, object, property, "")) return OSTREL_BAD_ARGUMENT;
    char line[LINE_BUF_SIZE];
    const uint32_t length = compose(p, line, object, property, '?', "");
    if (length == 0) return OSTREL_BAD_ARGUMENT;
    if (!p->link.is_open) return OSTREL_NOT_OPEN;
    // Only a reply read after the query line went out may answer it.
    msg_take_arrived(p);
    if (!p->link.is_open) return OSTREL_LOST;

    // The line goes out within the write time-out, and within the query's own time.
    const clock::time_point begun = clock::now();
    const int sent = send_line(
        p, line, length,
        begun + std::chrono::milliseconds(std::min(p->write_timeout_ms, p->query_timeout_ms)),
        true);
    trace_format(&p->sink, OSTREL_TRACE_SENT, "<-%s.%s?", object, property);
    if (sent != OSTREL_OK) {
        // No reply can come for a line the panel never got whole.
        trace_format(&p->sink, OSTREL_TRACE_ERROR, "Error: query %s.%s? not sent", object,
                     property);
        return sent;
    }
    query->awaited = true;
    query->answered = false;
    query->name = name_of(line, length);
    query->sent_at = begun;
    return OSTREL_OK;
}

int panel_do_query_result(ostrel_panel *p, char *value, size_t value_size, uint32_t timeout_ms) {
    query_state *query = &p->query;
    if (!query->awaited) return OSTREL_BAD_ARGUMENT;
    if (value_size != 0) value[0] = '\0';
    if (!query->answered) {
        if (!p->link.is_open) {
            query->awaited = false;
            return OSTREL_NOT_OPEN;
        }
        const bool forever = timeout_ms == MSG_WAIT_FOREVER;
        const clock::time_point deadline = forever || timeout_ms == 0
                                               ? clock::time_point()
                                               : clock::now() + std::chrono::milliseconds(timeout_ms);
        pump_io none{};
        const int32_t result = pump_until(p, 'Q', &none, forever, deadline, timeout_ms == 0);
        if (result == PUMP_WOKEN) return OSTREL_WOKEN;
        if (!query->answered) {
            // A lost port gives no reply; the link has said so already.
            if (p->link.is_open) return OSTREL_TIMEOUT;
            query->awaited = false;
            return OSTREL_LOST;
        }
    }
    query->awaited = false;
    if (text_length(query->reply) >= value_size) return OSTREL_TOO_SMALL;
    text_copy(value, query->reply);
    return query->negative ? OSTREL_NEGATIVE : OSTREL_OK;
}

void panel_do_query_cancel(ostrel_panel *p) {
    query_state *query = &p->query;
    if (!query->awaited) return;
    query->awaited = false;
    // A reply that has come is dropped with the query; one still to come is owed.
    if (!query->answered) owe_reply(p, query->name, query->sent_at);
}

int panel_do_query(ostrel_panel *p, const char *object, const char *property, char *value,
                   size_t value_size) {
    if (value_size == 0) return OSTREL_TOO_SMALL;
    value[0] = '\0';
    // One deadline from the first write: writing the line uses up the same time as waiting.
    const clock::time_point deadline =
        clock::now() + std::chrono::milliseconds(p->query_timeout_ms);
    const int sent = panel_do_query_send(p, object, property);
    if (sent != OSTREL_OK) return sent;
    const int result = panel_do_query_result(p, value, value_size, ms_left(deadline));
    if (result == OSTREL_TIMEOUT)
        trace_format(&p->sink, OSTREL_TRACE_ERROR, "Error: query %s.%s? timed out", object,
                     property);
    // A query woken or timed out ends here: its reply, if it comes, is an orphan.
    panel_do_query_cancel(p);
    return result;
}

int panel_do_event_sizes(const ostrel_panel *p, size_t *object_size, size_t *name_size,
                         size_t *value_size) {
    return msg_event_sizes(&p->msg, object_size, name_size, value_size) ? OSTREL_OK
                                                                        : OSTREL_TIMEOUT;
}

int panel_do_drop_event(ostrel_panel *p) {
    return msg_drop_oldest(&p->msg) ? OSTREL_OK : OSTREL_TIMEOUT;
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
    if (result == PUMP_LOST) return OSTREL_EVENTS_LOST;
    if (!p->link.is_open) return was_open ? OSTREL_LOST : OSTREL_NOT_OPEN;
    return OSTREL_TIMEOUT;
}

int panel_holds_input(const ostrel_panel *p) {
    // An awaited reply taken in by a poll, and a loss not yet told, wait to be handed over too.
    return p->msg.count != 0 || fifo_count(&p->rx) != 0 || com_has_ahead(&p->link) ||
           (p->query.awaited && p->query.answered) || p->msg.loss_untold;
}

} // namespace ostrel_impl

