#include "panel/msg.h"

#include "link/com.h"
#include "panel/fifo.h"
#include "panel/line.h"
#include "panel/text.h"

#include <cstdio>
#include <cstring>

msg_state msg_queue;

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

// The trace of a line taken in, "->" and the line, as one write into the console buffer.
void trace_received(const char *line) {
    char text[2 + CTP_BUF_SIZE + 1];
    const uint32_t n = text_length(line);
    text[0] = '-';
    text[1] = '>';
    std::memcpy(text + 2, line, n);
    text[2 + n] = '\n';
    std::fwrite(text, 1, n + 3, stdout);
}

// Stores a positive event's text behind the others; a queue without room for all of it drops
// it whole.
void queue_event(const char *line) {
    const char *text = line + 2;
    const uint32_t need = text_length(text) + 1;
    if (MSG_QUEUE_SIZE - (msg_queue.head - msg_queue.tail) < need) {
        std::printf("Error:msg queue overrun!\n");
        return;
    }
    for (uint32_t i = 0; i < need; ++i)
        msg_queue.lines[(msg_queue.head + i) & (MSG_QUEUE_SIZE - 1)] = text[i];
    msg_queue.head += need;
    ++msg_queue.count;
    trace_received(line);
}

// Takes the oldest queued event's text out into text (CTP_BUF_SIZE bytes).
void dequeue_event(char *text) {
    uint32_t i = 0;
    do {
        text[i] = msg_queue.lines[(msg_queue.tail + i) & (MSG_QUEUE_SIZE - 1)];
    } while (text[i++] != '\0');
    msg_queue.tail += i;
    --msg_queue.count;
}

// Splits an event's text into the caller's buffers; one with a field too long is dropped.
int32_t deliver_text(const char *text, char *object, char *name, char *value) {
    if (parse_event_line(text, object, name, value) == 0) return PUMP_DELIVERED;
    std::printf("Error: event field too long! drop event\n");
    return PUMP_NOTHING;
}

// Sorts one received line; a reply that answers the waiting query is handed over at once.
// For kind 'E' object, name and value are outputs; for 'Q' object and name are the query's.
int32_t take_line(const char *line, char kind, char *object, char *name, char *value) {
    switch (line[0]) {
    case 'C':
        ++msg_queue.status_counts[status_index(line[1])];
        return PUMP_NOTHING;
    case 'E':
        if (line[1] != '+') {
            trace_received(line);
            return PUMP_NOTHING;
        }
        // An event poll with nothing older queued takes the line as it stands.
        if (kind == 'E' && msg_queue.count == 0) {
            trace_received(line);
            return deliver_text(line + 2, object, name, value);
        }
        // Only positive events are ever delivered, so only they may take room.
        queue_event(line);
        return PUMP_NOTHING;
    case 'Q':
        trace_received(line);
        // A reply nobody waits for is dropped, so no later query takes a stale answer; nor
        // does a reply that began to arrive before the query line went out answer it.
        // A line of the kind letter alone has no text: what lies after its NUL is stale.
        if (kind == 'Q' && !msg_queue.line_predates_query && line[1] != '\0' &&
            match_reply_line(line + 2, object, name, value) == 0)
            return line[1] == '+' ? PUMP_DELIVERED : PUMP_NEGATIVE;
        std::printf("Warning: orphan query exists!\n");
        return PUMP_NOTHING;
    default:
        return PUMP_NOTHING;
    }
}

// Hands over the oldest queued event.
int32_t deliver_event(char *object, char *name, char *value) {
    while (msg_queue.count != 0) {
        char text[CTP_BUF_SIZE];
        dequeue_event(text);
        if (deliver_text(text, object, name, value) == PUMP_DELIVERED) return PUMP_DELIVERED;
    }
    return PUMP_NOTHING;
}

// Assembles one line from the ring and sorts it; the line's result for the waiting call.
int32_t take_next_line(char kind, char *object, char *name, char *value) {
    const int32_t n = ctp_read_line();
    const int32_t result = n > 0 ? take_line(ctp.ctp_buf, kind, object, name, value) : PUMP_NOTHING;
    // The line that began before the query has ended (or overflowed): the next one is new.
    if (n != 0) msg_queue.line_predates_query = false;
    return result;
}

// Puts what a port read brought into the ring; no more than the ring has room for is read.
void put_read(uint8_t *buffer, int32_t n, uint32_t limit) {
    msg_queue.read_was_full = n > 0 && static_cast<uint32_t>(n) == limit;
    for (int32_t i = 0; i < n; ++i)
        fifo_io(&rx_fifo, &buffer[i], FIFO_PUT);
}

uint32_t read_limit() {
    const uint32_t room = fifo_room(&rx_fifo);
    return room < MSG_READ_SIZE ? room : MSG_READ_SIZE;
}

} // namespace

int32_t msg_pump_wait(char kind, char *object, char *name, char *value, uint32_t timeout_ms) {
    int32_t result = take_next_line(kind, object, name, value);
    if (result == PUMP_NOTHING && kind == 'E') result = deliver_event(object, name, value);
    if (result != PUMP_NOTHING) return result;

    // Bytes left in the ring may hold more lines: take them before waiting on the port.
    if (fifo_count(&rx_fifo) != 0) return PUMP_NOTHING;

    uint8_t buffer[MSG_READ_SIZE];
    const uint32_t limit = read_limit();
    int32_t n = 0;
    // A read that filled the ring leaves more waiting in the driver: take it without blocking.
    if (msg_queue.read_was_full) n = com_read_timeout(buffer, limit, 0);
    if (n == 0) {
        // Nothing may sit in a stdio buffer while the pump blocks.
        if (timeout_ms != 0) std::fflush(stdout);
        n = timeout_ms == MSG_WAIT_FOREVER ? com_read(buffer, limit)
                                           : com_read_timeout(buffer, limit, timeout_ms);
    }
    put_read(buffer, n, limit);
    return PUMP_NOTHING;
}

int32_t msg_pump(char kind, char *object, char *name, char *value) {
    return msg_pump_wait(kind, object, name, value, MSG_WAIT_FOREVER);
}

void msg_take_arrived() {
    uint32_t budget = MSG_ARRIVED_LIMIT;
    for (;;) {
        take_next_line(NOBODY_WAITS, nullptr, nullptr, nullptr);
        if (fifo_count(&rx_fifo) != 0) continue;
        if (budget == 0) break;
        uint8_t buffer[MSG_READ_SIZE];
        uint32_t limit = read_limit();
        if (limit > budget) limit = budget;
        const int32_t n = com_read_timeout(buffer, limit, 0);
        put_read(buffer, n, limit);
        if (n <= 0) break;
        budget -= static_cast<uint32_t>(n);
    }
    // What is assembled so far came before the query: the line it ends answers nothing.
    msg_queue.line_predates_query = ctp.ctp_cur != 0;
}

void msg_link_reset() {
    // Lines that came whole before the link went are kept; only the partial one is lost.
    while (fifo_count(&rx_fifo) != 0)
        take_next_line(NOBODY_WAITS, nullptr, nullptr, nullptr);
    fifo_reset(&rx_fifo);
    ctp_reset();
    msg_queue.read_was_full = false;
    msg_queue.line_predates_query = false;
}

void msg_reset() {
    std::memset(&msg_queue, 0, sizeof msg_queue);
}
