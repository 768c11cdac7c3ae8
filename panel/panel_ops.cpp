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
#include <new>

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

// A host line's texts and their lengths.
struct line_parts {
    const char *object, *property, *value;
    char separator;
    size_t lengths[3];
};

line_parts parts_of(const char *object, const char *property, char separator, const char *value) {
    return line_parts{object, property, value, separator,
                      {std::strlen(object), std::strlen(property), std::strlen(value)}};
}

// The length of "object.property", the separator, the value and the closing CR.
size_t line_length(const line_parts &line) {
    return line.lengths[0] + 1 + line.lengths[1] + (line.separator != '\0' ? 1 : 0) +
           line.lengths[2] + 1;
}

// Composes the line with its closing CR into out, which has room for it; its length.
uint32_t compose(char *out, const line_parts &line) {
    const char *object = line.object, *property = line.property, *value = line.value;
    const char separator = line.separator;
    const size_t *parts = line.lengths;
    char *at = out;
    std::memcpy(at, object, parts[0]);
    at += parts[0];
    *at++ = '.';
    std::memcpy(at, property, parts[1]);
    at += parts[1];
    if (separator != '\0') *at++ = separator;
    std::memcpy(at, value, parts[2]);
    at += parts[2];
    *at++ = '\r';
    return static_cast<uint32_t>(at - out);
}

bool rest_owed(const host_state *host) {
    return host->rest_pos != host->rest_end;
}

// The bytes of the cut line, wherever they are kept.
const char *rest_line(const host_state *host) {
    return host->rest_on_heap ? host->long_line + 2 : host->rest;
}

// Forgets the rest of a cut line, the heap block of a long one freed.
void forget_rest(host_state *host) {
    if (host->rest_on_heap) delete[] host->long_line;
    host->rest_on_heap = false;
    host->rest_pos = host->rest_end = 0;
    host->rest_kept = false;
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

// The life of a query. Each function moves the record from the phases it names to the next;
// nothing else writes the phase.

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

// none -> awaiting: the query line went out whole at sent_at.
void query_line_out(ostrel_panel *p, const query_name &name, clock::time_point sent_at) {
    query_state *query = &p->query;
    query->phase = query_phase::awaiting;
    query->negative = false;
    query->name = name;
    query->sent_at = sent_at;
}

// none -> going_out: the query line was cut; nobody awaits it.
void query_line_cut(ostrel_panel *p, const query_name &name, clock::time_point sent_at) {
    query_state *query = &p->query;
    query->phase = query_phase::going_out;
    query->name = name;
    query->sent_at = sent_at;
}

// going_out -> none: the rest went out, so the panel owes a reply that nobody awaits; or the
// rest was dropped, and the panel never got the line whole.
void query_rest_ended(ostrel_panel *p, bool finished) {
    query_state *query = &p->query;
    if (query->phase != query_phase::going_out) return;
    query->phase = query_phase::none;
    if (finished) owe_reply(p, query->name, clock::now());
}

// awaiting -> none, its reply owed until a query time-out after its line; answered -> none,
// its reply dropped with it.
void query_give_up(ostrel_panel *p) {
    query_state *query = &p->query;
    if (query->phase == query_phase::awaiting) owe_reply(p, query->name, query->sent_at);
    if (query->phase == query_phase::awaiting || query->phase == query_phase::answered)
        query->phase = query_phase::none;
}

// awaiting or answered -> none, nothing owed: the port it went out on was lost, and what the
// panel was sending over it is gone with it, as are the replies owed over it.
void query_port_lost(ostrel_panel *p) {
    query_state *query = &p->query;
    if (query->phase == query_phase::awaiting || query->phase == query_phase::answered)
        query->phase = query_phase::none;
    query->owed_count = 0;
}

// A query still awaited when the link it went out on is found gone: a close gives it up
// first, so that link was lost.
void query_link_gone(ostrel_panel *p, bool held) {
    if (!held && p->query.phase == query_phase::awaiting)
        query_port_lost(p);
    else
        query_give_up(p);
}

// awaiting or answered -> none: the caller has its result.
void query_taken(ostrel_panel *p) {
    query_state *query = &p->query;
    if (query->phase == query_phase::awaiting || query->phase == query_phase::answered)
        query->phase = query_phase::none;
}

bool query_awaited(const query_state *query) {
    return query->phase == query_phase::awaiting || query->phase == query_phase::answered;
}

// Drops the rest of a cut line (said with a warning when say): the panel then reads the next
// line after the fragment it got, and a cut query is owed nothing.
void drop_rest(ostrel_panel *p, bool say) {
    if (!rest_owed(&p->host)) return;
    if (say) trace_say(&p->sink, OSTREL_TRACE_WARNING, "Warning: cut line not finished! rest dropped");
    query_rest_ended(p, false);
    forget_rest(&p->host);
}

// Finishes the rest of a cut line before deadline: OSTREL_OK when none is owed any more,
// OSTREL_WOKEN when a wake-up ended the write (the rest is kept), OSTREL_NOT_OPEN when the
// port is closed (a rest is kept for the next open to decide on). A port lost meanwhile takes
// the rest with it.
int send_rest(ostrel_panel *p, clock::time_point deadline) {
    host_state *host = &p->host;
    if (!rest_owed(host)) return OSTREL_OK;
    if (!p->link.is_open) return OSTREL_NOT_OPEN;
    bool woken = false;
    const int32_t owed = static_cast<int32_t>(host->rest_end - host->rest_pos);
    const int32_t n = com_write_timeout(
        &p->link, reinterpret_cast<const uint8_t *>(rest_line(host) + host->rest_pos), owed,
        ms_left(deadline), &woken);
    if (n > 0) host->rest_pos += static_cast<uint32_t>(n);
    if (!p->link.is_open) {
        drop_rest(p, false);
        return OSTREL_LOST;
    }
    if (n < owed) return woken ? OSTREL_WOKEN : OSTREL_NOT_SENT;
    query_rest_ended(p, true);
    forget_rest(host);
    return OSTREL_OK;
}

// Sends one whole host line before deadline. On the wire a line is whole or absent: the rest
// of a line cut short goes out first, and until it has gone the new line is not begun; a line
// whose first bytes went out keeps its rest for the next write, also when a wake-up ended the
// write. A long line comes in block, from two bytes in, which becomes the rest when the line
// is cut (the caller frees it otherwise). A query line's name is query.
int send_line(ostrel_panel *p, const char *line, uint32_t length, char *block,
              clock::time_point deadline, const query_name *query = nullptr) {
    if (!p->link.is_open) return OSTREL_NOT_OPEN;
    const int finished = send_rest(p, deadline);
    if (finished != OSTREL_OK) return finished;
    host_state *host = &p->host;
    const clock::time_point begun = clock::now();
    bool woken = false;
    const int32_t n = com_write_timeout(&p->link, reinterpret_cast<const uint8_t *>(line),
                                        static_cast<int32_t>(length), ms_left(deadline), &woken);
    if (!p->link.is_open) return OSTREL_LOST;
    if (n == static_cast<int32_t>(length)) return OSTREL_OK;
    if (n > 0) {
        if (block != nullptr)
            host->long_line = block;
        else
            std::memcpy(host->rest, line, length);
        host->rest_on_heap = block != nullptr;
        host->rest_pos = static_cast<uint32_t>(n);
        host->rest_end = length;
        if (query != nullptr) query_line_cut(p, *query, begun);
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

// Before a port the panel still holds is let go, the rest of a cut line goes out within the
// write time-out (or limit_ms, when shorter); a rest that cannot is kept for the device, for
// its next open to finish first.
void finish_or_keep_rest(ostrel_panel *p, uint32_t limit_ms = UINT32_MAX) {
    host_state *host = &p->host;
    if (!p->link.is_open || !rest_owed(host)) return;
    send_rest(p, clock::now() + std::chrono::milliseconds(std::min(p->write_timeout_ms, limit_ms)));
    if (p->link.is_open && rest_owed(host)) host->rest_kept = true;
}

// Before an open of device: a rest kept for another device is not for this one. It is dropped,
// and said.
void drop_rest_for_another(ostrel_panel *p, const char *device) {
    if (p->host.rest_kept && std::strcmp(device, p->link.config.device) != 0) drop_rest(p, true);
}

// After an open: a rest kept for this device is finished first (what the device does not take
// within the write time-out goes ahead of the next line); one whose port was lost (never kept)
// is gone with that port. A failed open keeps it for the next.
void resume_rest(ostrel_panel *p) {
    host_state *host = &p->host;
    if (!rest_owed(host)) return;
    if (!host->rest_kept) {
        drop_rest(p, false);
        return;
    }
    if (!p->link.is_open) return;
    host->rest_kept = false;
    send_rest(p, clock::now() + std::chrono::milliseconds(p->write_timeout_ms));
}

int started(ostrel_panel *p, bool held) {
    // A new link: the bytes and the partial line of the one before are gone. Lines that came
    // whole are taken in first; then the awaited query is given up, its reply owed when the
    // link before was held to the end (held: open when this open began).
    msg_link_reset(p);
    query_link_gone(p, held);
    return p->link.is_open ? OSTREL_OK : OSTREL_OPEN_FAILED;
}

// The default panel's trace: each line on standard output as it happens.
void console_line(void *, int32_t, const char *line, size_t length) {
    char text[TRACE_LINE_SIZE + 1];
    if (length < sizeof text) {
        std::memcpy(text, line, length);
        text[length] = '\n';
        std::fwrite(text, 1, length + 1, stdout);
        return;
    }
    // A long set's line is longer than any other trace line.
    std::fwrite(line, 1, length, stdout);
    std::fputc('\n', stdout);
}

void console_flush() {
    std::fflush(stdout);
}

} // namespace

bool query_answered(query_state *query, bool negative) {
    if (query->phase != query_phase::awaiting) return false;
    query->phase = query_phase::answered;
    query->negative = negative;
    return true;
}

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
    p->query.phase = query_phase::none;
    p->query.line_predates = false;
    p->query.owed_count = 0;
    p->host.reopen_tried = false;
    p->host.last_reopen = clock::time_point();
}

int32_t panel_open_link(ostrel_panel *p, const char *device) {
    finish_or_keep_rest(p);
    drop_rest_for_another(p, device);
    const int32_t opened = com_open_device(&p->link, device);
    resume_rest(p);
    return opened;
}

int panel_open_port(ostrel_panel *p, const char *device) {
    const bool held = p->link.is_open != 0;
    const int32_t opened = panel_open_link(p, device);
    const int result = started(p, held);
    return opened == COM_BAD_NAME ? OSTREL_BAD_ARGUMENT : result;
}

void panel_let_go(ostrel_panel *p) {
    const bool held = p->link.is_open != 0;
    finish_or_keep_rest(p);
    com_release(&p->link);
    // The panel may still answer the awaited query once the port is open again: it is owed,
    // unless the port was lost before.
    query_link_gone(p, held);
}

void panel_end(ostrel_panel *p) {
    panel_let_go(p);
    drop_rest(p, true);
}

int panel_write_raw(ostrel_panel *p, const uint8_t *bytes, int32_t length, uint32_t timeout_ms) {
    // Raw bytes never go out inside a cut line: its rest goes first, within the same time.
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    if (send_rest(p, deadline) != OSTREL_OK) return 0;
    return com_write_timeout(&p->link, bytes, length, ms_left(deadline));
}

int panel_do_reopen(ostrel_panel *p, uint32_t timeout_ms) {
    const bool held = p->link.is_open != 0;
    finish_or_keep_rest(p, timeout_ms);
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
            resume_rest(p);
            const int result = started(p, held);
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
    // A line longer than the fixed room goes out from a heap block of its own, which stays as
    // its rest when a stalled device cuts it, and is freed once the line is whole on the wire.
    const line_parts parts = parts_of(object, property, '=', value);
    const size_t length = line_length(parts);
    if (length > INT32_MAX - 3) {
        trace_say(&p->sink, OSTREL_TRACE_ERROR, "Error: line too long! line not sent");
        return OSTREL_BAD_ARGUMENT;
    }
    char fixed[LINE_BUF_SIZE];
    char *block = nullptr;
    char *line = fixed;
    if (length > sizeof fixed) {
        // "<-" ahead of the line and a NUL behind it make the block its own trace line.
        block = new (std::nothrow) char[length + 3];
        if (block == nullptr) {
            trace_say(&p->sink, OSTREL_TRACE_ERROR, "Error: no memory for a long line! line not sent");
            return OSTREL_NO_MEMORY;
        }
        block[0] = '<';
        block[1] = '-';
        block[length + 2] = '\0';
        line = block + 2;
    }
    compose(line, parts);
    const int sent = send_line(p, line, static_cast<uint32_t>(length), block,
                               clock::now() + std::chrono::milliseconds(p->write_timeout_ms));
    // The console shows every set as the demos print it; a handle's trace tells what happened.
    if ((sent == OSTREL_OK || p->console) && block != nullptr) {
        // The trace line is the block less the CR, which a rest kept in it still needs.
        block[length + 1] = '\0';
        trace_text(&p->sink, OSTREL_TRACE_SENT, block, length + 1);
        block[length + 1] = '\r';
    } else if (sent == OSTREL_OK || p->console) {
        trace_format(&p->sink, OSTREL_TRACE_SENT, "<-%s.%s=%s", object, property, value);
    } else {
        // The value is cut where the line would not fit, so that the reason is always told.
        const size_t room = TRACE_LINE_SIZE / 2;
        const size_t value_length = std::strlen(value);
        trace_format(&p->sink, OSTREL_TRACE_ERROR, "Error: set %s.%s=%.*s%s not sent: %s", object,
                     property, static_cast<int>(std::min(value_length, room)), value,
                     value_length > room ? "..." : "", ostrel_strerror(sent));
    }
    if (block != nullptr && !(p->host.rest_on_heap && p->host.long_line == block)) delete[] block;
    return sent;
}

int panel_do_set_text(ostrel_panel *p, const char *object, const char *property,
                      const char *text) {
    char fixed[LINE_BUF_SIZE];
    char *quoted = fixed;
    int32_t n = quote_text(fixed, sizeof fixed, text);
    char *block = nullptr;
    const size_t text_length = std::strlen(text);
    if (n == QUOTE_TOO_LONG && text_length <= (INT32_MAX - 3) / 2) {
        // A long text is quoted on the heap (at most two bytes for each, and the quotes).
        const size_t size = 2 * text_length + 3;
        block = new (std::nothrow) char[size];
        if (block == nullptr) {
            trace_say(&p->sink, OSTREL_TRACE_ERROR, "Error: no memory for a long line! line not sent");
            return OSTREL_NO_MEMORY;
        }
        quoted = block;
        n = quote_text(block, size, text);
    }
    int result;
    if (n == QUOTE_AMBIGUOUS) {
        trace_say(&p->sink, OSTREL_TRACE_ERROR,
                  "Error: backslash before an escape's letter in text! line not sent");
        result = OSTREL_BAD_ARGUMENT;
    } else if (n == QUOTE_TOO_LONG) {
        trace_say(&p->sink, OSTREL_TRACE_ERROR, "Error: line too long! line not sent");
        result = OSTREL_BAD_ARGUMENT;
    } else {
        result = panel_do_set(p, object, property, quoted);
    }
    delete[] block;
    return result;
}

int panel_do_query_send(ostrel_panel *p, const char *object, const char *property) {
    query_state *query = &p->query;
    if (query_awaited(query)) {
        trace_format(&p->sink, OSTREL_TRACE_ERROR,
                     "Error: query %s.%s? while another awaits its reply! line not sent",
                     object, property);
        return OSTREL_BAD_ARGUMENT;
    }
    if (refuse_line_end(p, object, property, "")) return OSTREL_BAD_ARGUMENT;
    // A reply holds at most a received line, so a query line keeps that bound.
    char line[LINE_BUF_SIZE];
    const line_parts parts = parts_of(object, property, '?', "");
    if (line_length(parts) > sizeof line) {
        trace_say(&p->sink, OSTREL_TRACE_ERROR, "Error: line too long! line not sent");
        return OSTREL_BAD_ARGUMENT;
    }
    const uint32_t length = compose(line, parts);
    if (!p->link.is_open) return OSTREL_NOT_OPEN;
    // Only a reply read after the query line went out may answer it.
    msg_take_arrived(p);
    if (!p->link.is_open) return OSTREL_LOST;

    // The line goes out within the write time-out, and within the query's own time.
    const clock::time_point begun = clock::now();
    const query_name name = name_of(line, length);
    const int sent = send_line(
        p, line, length, nullptr,
        begun + std::chrono::milliseconds(std::min(p->write_timeout_ms, p->query_timeout_ms)),
        &name);
    // The console shows every query as the demos print it; a handle's trace tells what
    // happened.
    if (sent == OSTREL_OK || p->console)
        trace_format(&p->sink, OSTREL_TRACE_SENT, "<-%s.%s?", object, property);
    if (sent != OSTREL_OK) {
        // No reply can come for a line the panel never got whole.
        trace_format(&p->sink, OSTREL_TRACE_ERROR, "Error: query %s.%s? not sent", object,
                     property);
        return sent;
    }
    query_line_out(p, name, begun);
    return OSTREL_OK;
}

int panel_do_query_result(ostrel_panel *p, char *value, size_t value_size, uint32_t timeout_ms) {
    query_state *query = &p->query;
    if (!query_awaited(query)) return OSTREL_BAD_ARGUMENT;
    if (value_size != 0) value[0] = '\0';
    if (query->phase == query_phase::awaiting) {
        if (!p->link.is_open) {
            query_port_lost(p);
            return OSTREL_NOT_OPEN;
        }
        const bool forever = timeout_ms == MSG_WAIT_FOREVER;
        const clock::time_point deadline = forever || timeout_ms == 0
                                               ? clock::time_point()
                                               : clock::now() + std::chrono::milliseconds(timeout_ms);
        pump_io none{};
        const int32_t result = pump_until(p, 'Q', &none, forever, deadline, timeout_ms == 0);
        if (result == PUMP_WOKEN) return OSTREL_WOKEN;
        if (query->phase == query_phase::awaiting) {
            // A lost port gives no reply; the link has said so already.
            if (p->link.is_open) return OSTREL_TIMEOUT;
            query_port_lost(p);
            return OSTREL_LOST;
        }
    }
    query_taken(p);
    if (text_length(query->reply) >= value_size) return OSTREL_TOO_SMALL;
    text_copy(value, query->reply);
    return query->negative ? OSTREL_NEGATIVE : OSTREL_OK;
}

void panel_do_query_cancel(ostrel_panel *p) {
    // A reply that has come is dropped with the query; one still to come is owed.
    query_give_up(p);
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
           p->query.phase == query_phase::answered || p->msg.loss_untold;
}

} // namespace ostrel_impl

