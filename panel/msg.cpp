#include "panel/msg.h"

#include "panel/line.h"
#include "panel/panel_private.h"
#include "panel/text.h"

#include <chrono>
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

// The trace of a line taken in, "->" and the line; nothing is built for a silent panel.
void trace_received(ostrel_panel *p, const char *line) {
    if (p->sink.fn == nullptr) return;
    char text[TRACE_TEXT_SIZE];
    const uint32_t n = text_length(line);
    text[0] = '-';
    text[1] = '>';
    std::memcpy(text + 2, line, n + 1);
    trace_text(&p->sink, OSTREL_TRACE_RECEIVED, text, n + 2);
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

// Counts an event lost where the queue stands now. A handle tells the first loss not yet told
// to the poll that comes to it; the default panel's message has told it already.
void count_lost(ostrel_panel *p) {
    msg_state *q = &p->msg;
    ++q->events_lost;
    if (p->console || q->loss_untold) return;
    q->loss_untold = true;
    q->loss_at = q->head;
}

void queue_event(ostrel_panel *p, const char *line) {
    if (!store_event(&p->msg, line + 2)) {
        trace_say(&p->sink, OSTREL_TRACE_ERROR, "Error:msg queue overrun!");
        count_lost(p);
        return;
    }
    trace_received(p, line);
}

// The character at offset i of the oldest queued event.
char event_char(const msg_state *q, uint32_t i) {
    return q->lines[(q->tail + i) & (MSG_QUEUE_SIZE - 1)];
}

// Copies the oldest queued event's text into text (LINE_BUF_SIZE bytes); its length with the
// NUL, which taking it out moves the tail by.
uint32_t peek_event(const msg_state *q, char *text) {
    uint32_t i = 0;
    do {
        text[i] = event_char(q, i);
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

// Whether a reply's text answers a query for name, its value then copied into value_out
// (LINE_BUF_SIZE bytes).
bool answers(const char *text, const query_name &name, char *value_out) {
    return match_reply_line(text, name.text, name.text + name.property_at, value_out,
                            LINE_BUF_SIZE) == 0;
}

// Takes a reply owed to a query given up, when text is one: it is dropped.
bool take_owed(query_state *query, const char *text) {
    const auto now = std::chrono::steady_clock::now();
    char ignored[LINE_BUF_SIZE];
    for (uint32_t i = 0; i < query->owed_count; ++i) {
        owed_reply &owed = query->owed[i];
        // A reply owed for longer than a query waits is not coming.
        const bool expired = owed.until <= now;
        if (!expired && !answers(text, owed.name, ignored)) continue;
        std::memmove(&query->owed[i], &query->owed[i + 1],
                     (query->owed_count - i - 1) * sizeof owed);
        --query->owed_count;
        if (!expired) return true;
        --i;
    }
    return false;
}

// Sorts a reply: the awaited query's answer is kept in its record; any other is an orphan.
int32_t take_reply(ostrel_panel *p, const char *line, char kind) {
    trace_received(p, line);
    query_state *query = &p->query;
    // A line of the kind letter alone has no text: what lies after its NUL is stale.
    if (line[1] != '\0' && !take_owed(query, line + 2)) {
        // Nor does a reply that began to arrive before the query line went out answer it.
        if (query->phase == query_phase::awaiting && !query->line_predates &&
            answers(line + 2, query->name, query->reply)) {
            query_answered(query, line[1] != '+');
            return kind == 'Q' ? PUMP_DELIVERED : PUMP_NOTHING;
        }
    }
    // A reply nobody waits for is dropped, so no later query takes a stale answer.
    trace_say(&p->sink, OSTREL_TRACE_WARNING, "Warning: orphan query exists!");
    return PUMP_NOTHING;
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
        // An event poll with nothing older queued (nor a loss) takes the line as it stands.
        if (kind == 'E' && q->count == 0 && !q->loss_untold) {
            const int32_t result = split_event(line + 2, io);
            if (result == PUMP_DELIVERED || p->console) {
                trace_received(p, line);
                if (result == PUMP_DELIVERED) return result;
                trace_say(&p->sink, OSTREL_TRACE_ERROR,
                          "Error: event field too long! drop event");
                count_lost(p);
                return PUMP_NOTHING;
            }
            // A caller's buffer too small: the event waits first in line for a bigger one.
            queue_event(p, line);
            return q->count != 0 ? PUMP_TOO_SMALL : PUMP_NOTHING;
        }
        // Only positive events are ever delivered, so only they may take room.
        queue_event(p, line);
        return PUMP_NOTHING;
    case 'Q':
        return take_reply(p, line, kind);
    default:
        return PUMP_NOTHING;
    }
}

// Hands over the oldest queued event; one that does not fit stays first for a handle, and is
// dropped with a message by the default panel. A loss not yet told is told when the events
// before it are handed over.
int32_t deliver_event(ostrel_panel *p, pump_io *io) {
    msg_state *q = &p->msg;
    for (;;) {
        if (q->loss_untold &&
            (q->count == 0 || static_cast<int32_t>(q->tail - q->loss_at) >= 0)) {
            q->loss_untold = false;
            return PUMP_LOST;
        }
        if (q->count == 0) return PUMP_NOTHING;
        char text[LINE_BUF_SIZE];
        const uint32_t length = peek_event(q, text);
        const int32_t result = split_event(text, io);
        if (result == PUMP_TOO_SMALL && !p->console) return result;
        drop_event(q, length);
        if (result == PUMP_DELIVERED) return result;
        trace_say(&p->sink, OSTREL_TRACE_ERROR, "Error: event field too long! drop event");
        count_lost(p);
    }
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
    // A line too long for the buffer is lost; an event among them is counted.
    if (n < 0 && p->ctp.ctp_buf[0] == 'E' && p->ctp.ctp_buf[1] == '+') count_lost(p);
    const int32_t result = n > 0 ? take_line(p, line, kind, io) : PUMP_NOTHING;
    // The line that began before the query has ended (or overflowed): the next one is new.
    if (n != 0) p->query.line_predates = false;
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
    p->query.line_predates = p->ctp.ctp_cur != 0;
}

void msg_link_reset(ostrel_panel *p) {
    // Lines that came whole before the link went are kept; only the partial one is lost.
    pump_io none{};
    while (fifo_count(&p->rx) != 0)
        take_next_line(p, NOBODY_WAITS, &none);
    fifo_reset(&p->rx);
    ctp_reset(&p->ctp);
    p->msg.read_was_full = false;
    p->query.line_predates = false;
}

void msg_reset(msg_state *msg) {
    std::memset(msg, 0, sizeof *msg);
}

bool msg_event_sizes(const msg_state *msg, size_t *object_size, size_t *name_size,
                     size_t *value_size) {
    if (msg->count == 0) return false;
    // The object ends at the first '.', the name at the first '=' after it (as a poll splits).
    size_t sizes[3] = {1, 1, 1};
    uint32_t field = 0;
    for (uint32_t i = 0;; ++i) {
        const char c = event_char(msg, i);
        if (c == '\0') break;
        if ((field == 0 && c == '.') || (field == 1 && c == '='))
            ++field;
        else
            ++sizes[field];
    }
    if (object_size != nullptr) *object_size = sizes[0];
    if (name_size != nullptr) *name_size = sizes[1];
    if (value_size != nullptr) *value_size = sizes[2];
    return true;
}

bool msg_drop_oldest(msg_state *msg) {
    if (msg->count == 0) return false;
    char text[LINE_BUF_SIZE];
    drop_event(msg, peek_event(msg, text));
    ++msg->events_lost;
    return true;
}

} // namespace ostrel_impl
