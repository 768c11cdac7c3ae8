#include "panel/msg.h"

#include "panel/line.h"
#include "panel/panel_private.h"
#include "panel/text.h"

#include <cstring>

namespace ostrel_impl {
namespace {

// The kind of a call that waits for nothing: every event is queued, every reply is an orphan.
constexpr char NOBODY_WAITS = '\0';

uint32_t status_index(char status) {
    switch (status) {
    case '+':
        return 0;
    case '-':
        return 1;
    case '?':
        return 2;
    default:
        return 3;
    }
}

void say(ostrel_panel *p, ostrel_trace_kind kind, const char *text) {
    trace_text(&p->sink, kind, text, std::strlen(text));
}

// The trace of a line taken in, "->" and the line; nothing is built for a silent panel.
void trace_received(ostrel_panel *p, const char *line) {
    if (p->sink.fn == nullptr) return;
    char text[TRACE_TEXT_SIZE];
    const uint32_t n = text_length(line);
    text[0] = '-';
    text[1] = '>';
    std::memcpy(text + 2, line, n + 1);
    p->sink.fn(p->sink.user, OSTREL_TRACE_RECEIVED, text, n + 2);
}

// Stores a positive event's text behind the others; a queue without room for all of it drops
// it whole.
bool store_event(msg_state *q, const char *text) {
    const uint32_t need = text_length(text) + 1;
    if (MSG_QUEUE_SIZE - (q->head - q->tail) < need) return false;
    const uint32_t at = q->head & (MSG_QUEUE_SIZE - 1);
    const uint32_t first = need < MSG_QUEUE_SIZE - at ? need : MSG_QUEUE_SIZE - at;
    std::memcpy(q->lines + at, text, first);
    std::memcpy(q->lines, text + first, need - first);
    q->head += need;
    ++q->count;
    return true;
}

void queue_event(ostrel_panel *p, const char *line) {
    if (!store_event(&p->msg, line + 2)) {
        say(p, OSTREL_TRACE_ERROR, "Error:msg queue overrun!");
        return;
    }
    trace_received(p, line);
}

// Copies the oldest queued event's text into text (LINE_BUF_SIZE bytes); its length with the
// NUL, which taking it out moves the tail by.
uint32_t peek_event(const msg_state *q, char *text) {
    uint32_t i = 0;
    do {
        text[i] = q->lines[(q->tail + i) & (MSG_QUEUE_SIZE - 1)];
    } while (text[i++] != '\0');
    return i;
}

void drop_event(msg_state *q, uint32_t length) {
    q->tail += length;
    --q->count;
}

// Splits an event's text into the caller's buffers: PUMP_DELIVERED, or PUMP_TOO_SMALL when a
// field does not fit.
int32_t split_event(const char *text, pump_io *io) {
    return parse_event_line(text, io->object, io->object_size, io->name, io->name_size,
                            io->value, io->value_size) == 0
               ? PUMP_DELIVERED
               : PUMP_TOO_SMALL;
}

// Sorts one received line; a reply that answers the waiting query is handed over at once.
int32_t take_line(ostrel_panel *p, const char *line, char kind, pump_io *io) {
    msg_state *q = &p->msg;
    switch (line[0]) {
    case 'C':
        ++q->status_counts[status_index(line[1])];
        return PUMP_NOTHING;
    case 'E':
        if (line[1] != '+') {
            trace_received(p, line);
            return PUMP_NOTHING;
        }
        // An event poll with nothing older queued takes the line as it stands.
        if (kind == 'E' && q->count == 0) {
            const int32_t result = split_event(line + 2, io);
            if (result == PUMP_DELIVERED || p->drops_oversized) {
                trace_received(p, line);
                if (result == PUMP_DELIVERED) return result;
                say(p, OSTREL_TRACE_ERROR, "Error: event field too long! drop event");
                return PUMP_NOTHING;
            }
            // A caller's buffer too small: the event waits first in line for a bigger one.
            queue_event(p, line);
            return q->count != 0 ? PUMP_TOO_SMALL : PUMP_NOTHING;
        }
        // Only positive events are ever delivered, so only they may take room.
        queue_event(p, line);
        return PUMP_NOTHING;
    case 'Q': {
        trace_received(p, line);
        // A reply nobody waits for is dropped, so no later query takes a stale answer; nor
        // does a reply that began to arrive before the query line went out answer it.
        // A line of the kind letter alone has no text: what lies after its NUL is stale.
        if (kind == 'Q' && !q->line_predates_query && line[1] != '\0') {
            const int32_t match = match_reply_line(line + 2, io->query_object,
                                                   io->query_property, io->value, io->value_size);
            if (match == 0) return line[1] == '+' ? PUMP_DELIVERED : PUMP_NEGATIVE;
            if (match == 1 && !p->drops_oversized) return PUMP_TOO_SMALL;
        }
        say(p, OSTREL_TRACE_WARNING, "Warning: orphan query exists!");
        return PUMP_NOTHING;
    }
    default:
        return PUMP_NOTHING;
    }
}

// Hands over the oldest queued event; one that does not fit stays first for a handle, and is
// dropped with a message by the default panel.
int32_t deliver_event(ostrel_panel *p, pump_io *io) {
    msg_state *q = &p->msg;
    while (q->count != 0) {
        char text[LINE_BUF_SIZE];
        const uint32_t length = peek_event(q, text);
        const int32_t result = split_event(text, io);
        if (result == PUMP_TOO_SMALL && !p->drops_oversized) return result;
        drop_event(q, length);
        if (result == PUMP_DELIVERED) return result;
        say(p, OSTREL_TRACE_ERROR, "Error: event field too long! drop event");
    }
    return PUMP_NOTHING;
}

// Assembles one line from the ring and sorts it; the line's result for the waiting call.
int32_t take_next_line(ostrel_panel *p, char kind, pump_io *io) {
    // An empty line (the LF of a CR LF) holds nothing: the turn goes on to the line after it.
    int32_t n;
    const char *line = nullptr;
    do {
        n = ctp_read_line(&p->ctp, &p->rx, &p->sink, &line);
    } while (n == 0 && fifo_count(&p->rx) != 0);
    // The LF of a CR LF goes with the line it ends.
    if (n > 0) ctp_drop_empty_lines(&p->ctp, &p->rx);
    const int32_t result = n > 0 ? take_line(p, line, kind, io) : PUMP_NOTHING;
    // The line that began before the query has ended (or overflowed): the next one is new.
    if (n != 0) p->msg.line_predates_query = false;
    return result;
}

// The pump reads only into an empty ring, which then starts again at its first byte: the read
// goes straight into it, no more than it has room for, so nothing read is ever lost.
uint8_t *ring_for_read(ostrel_panel *p, uint32_t *limit) {
    fifo *ring = &p->rx;
    ring->head = ring->tail = 0;
    *limit = fifo_mask(ring);
    return ring->bytes;
}

// Counts in what a read into the ring brought.
void took_read(ostrel_panel *p, int32_t n, uint32_t limit) {
    p->msg.read_was_full = n > 0 && static_cast<uint32_t>(n) == limit;
    if (n > 0) p->rx.head = static_cast<uint32_t>(n);
}

} // namespace

int32_t msg_pump_wait(ostrel_panel *p, char kind, pump_io *io, uint32_t timeout_ms) {
    int32_t result = take_next_line(p, kind, io);
    if (result == PUMP_NOTHING && kind == 'E') result = deliver_event(p, io);
    if (result != PUMP_NOTHING) return result;

    // Bytes left in the ring may hold more lines: take them before waiting on the port.
    if (fifo_count(&p->rx) != 0) return PUMP_NOTHING;

    uint32_t limit = 0;
    uint8_t *buffer = ring_for_read(p, &limit);
    int32_t n = 0;
    // A read that filled the ring leaves more waiting in the driver: take it without blocking.
    if (p->msg.read_was_full) n = com_read_timeout(&p->link, buffer, limit, 0);
    if (n == 0) {
        // Nothing may sit in a console buffer while the pump blocks.
        if (timeout_ms != 0) trace_flush(&p->sink);
        n = timeout_ms == MSG_WAIT_FOREVER ? com_read(&p->link, buffer, limit)
                                           : com_read_timeout(&p->link, buffer, limit, timeout_ms);
    }
    if (n == COM_WOKEN) {
        p->msg.read_was_full = false;
        return PUMP_WOKEN;
    }
    took_read(p, n, limit);
    return PUMP_NOTHING;
}

void msg_take_arrived(ostrel_panel *p) {
    uint32_t budget = MSG_ARRIVED_LIMIT;
    pump_io none{};
    for (;;) {
        take_next_line(p, NOBODY_WAITS, &none);
        if (fifo_count(&p->rx) != 0) continue;
        if (budget == 0) break;
        uint32_t limit = 0;
        uint8_t *buffer = ring_for_read(p, &limit);
        if (limit > budget) limit = budget;
        const int32_t n = com_read_timeout(&p->link, buffer, limit, 0);
        took_read(p, n, limit);
        if (n <= 0) break;
        budget -= static_cast<uint32_t>(n);
    }
    // What is assembled so far came before the query: the line it ends answers nothing.
    p->msg.line_predates_query = p->ctp.ctp_cur != 0;
}

void msg_link_reset(ostrel_panel *p) {
    // Lines that came whole before the link went are kept; only the partial one is lost.
    pump_io none{};
    while (fifo_count(&p->rx) != 0)
        take_next_line(p, NOBODY_WAITS, &none);
    fifo_reset(&p->rx);
    ctp_reset(&p->ctp);
    p->msg.read_was_full = false;
    p->msg.line_predates_query = false;
}

void msg_reset(msg_state *msg) {
    std::memset(msg, 0, sizeof *msg);
}

} // namespace ostrel_impl
