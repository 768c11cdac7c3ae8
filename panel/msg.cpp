#include "panel/msg.h"

#include "link/com.h"
#include "panel/fifo.h"
#include "panel/line.h"
#include "panel/text.h"

#include <cstdio>
#include <cstring>

msg_state msg_queue;

namespace {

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

void queue_line(const char *line) {
    for (auto &slot : msg_queue.slots) {
        if (slot[0] == '\0') {
            text_copy(slot, line);
            trace_received(line);
            return;
        }
    }
    std::printf("Error:msg queue overrun!\n");
}

// Sorts one received line; a reply that answers the waiting query is handed over at once.
int32_t take_line(const char *line, char kind, const char *object, const char *name, char *value) {
    switch (line[0]) {
    case 'C':
        ++msg_queue.status_counts[status_index(line[1])];
        return PUMP_NOTHING;
    case 'E':
        // Only positive events are ever delivered, so only they may hold a slot.
        if (line[1] == '+') {
            queue_line(line);
        } else {
            trace_received(line);
        }
        return PUMP_NOTHING;
    case 'Q':
        trace_received(line);
        // A reply nobody waits for is dropped, so no later query takes a stale answer.
        // A line of the kind letter alone has no text: what lies after its NUL is stale.
        if (kind == 'Q' && line[1] != '\0' && match_reply_line(line + 2, object, name, value) == 0)
            return line[1] == '+' ? PUMP_DELIVERED : PUMP_NEGATIVE;
        std::printf("Warning: orphan query exists!\n");
        return PUMP_NOTHING;
    default:
        return PUMP_NOTHING;
    }
}

// Hands over the queued event in the lowest slot.
int32_t deliver_event(char *object, char *name, char *value) {
    for (auto &slot : msg_queue.slots) {
        if (slot[0] != 'E') continue;
        const int32_t parsed = parse_event_line(slot + 2, object, name, value);
        slot[0] = '\0';
        if (parsed == 0) return PUMP_DELIVERED;
        std::printf("Error: event field too long! drop event\n");
    }
    return PUMP_NOTHING;
}

} // namespace

int32_t msg_pump_wait(char kind, char *object, char *name, char *value, uint32_t timeout_ms) {
    int32_t result = PUMP_NOTHING;
    if (ctp_read_line() > 0) result = take_line(ctp.ctp_buf, kind, object, name, value);
    if (result == PUMP_NOTHING && kind == 'E') result = deliver_event(object, name, value);
    if (result != PUMP_NOTHING) return result;

    // Bytes left in the ring may hold more lines: take them before waiting on the port.
    if (fifo_count(&rx_fifo) != 0) return PUMP_NOTHING;

    // Read no more than the ring can hold; the driver keeps the rest.
    uint8_t buffer[MSG_READ_SIZE];
    const uint32_t room = fifo_room(&rx_fifo);
    const uint32_t limit = room < MSG_READ_SIZE ? room : MSG_READ_SIZE;
    int32_t n = 0;
    // A read that filled the ring leaves more waiting in the driver: take it without blocking.
    if (msg_queue.read_was_full) n = com_read_timeout(buffer, limit, 0);
    if (n == 0) {
        // Nothing may sit in a stdio buffer while the pump blocks.
        std::fflush(stdout);
        n = timeout_ms == MSG_WAIT_FOREVER ? com_read(buffer, limit)
                                           : com_read_timeout(buffer, limit, timeout_ms);
    }
    msg_queue.read_was_full = n > 0 && static_cast<uint32_t>(n) == limit;
    for (int32_t i = 0; i < n; ++i)
        fifo_io(&rx_fifo, &buffer[i], FIFO_PUT);
    return PUMP_NOTHING;
}

int32_t msg_pump(char kind, char *object, char *name, char *value) {
    return msg_pump_wait(kind, object, name, value, MSG_WAIT_FOREVER);
}

void msg_reset() {
    std::memset(&msg_queue, 0, sizeof msg_queue);
}
