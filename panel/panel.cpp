#include "panel/panel.h"

#include "link/com.h"
#include "panel/fifo.h"
#include "panel/msg.h"
#include "panel/panel_private.h"
#include "panel/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

panel_state panel_out;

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
bool refuse_line_end(const char *a, const char *b, const char *c) {
    if (!holds_line_end(a) && !holds_line_end(b) && !holds_line_end(c)) return false;
    std::printf("Error: CR or LF in text! line not sent\n");
    return true;
}

// One host line on its way to the link: composed in a bounded buffer that goes out as one
// write, or as successive whole-buffer writes for a longer line, all before one deadline.
struct host_line {
    char bytes[PANEL_LINE_SIZE];
    uint32_t length;
    bool cut; // a write fell short: nothing more of the line goes out
    clock::time_point deadline;
};

void send_buffer(host_line &line) {
    if (!line.cut && line.length != 0) {
        const int32_t n =
            com_write_timeout(reinterpret_cast<const uint8_t *>(line.bytes),
                              static_cast<int32_t>(line.length), ms_left(line.deadline));
        if (n > 0) panel_out.mid_line = line.bytes[n - 1] != '\r';
        if (n != static_cast<int32_t>(line.length)) line.cut = true;
    }
    line.length = 0;
}

void add_text(host_line &line, const char *text) {
    for (; *text != '\0'; ++text) {
        if (line.length == PANEL_LINE_SIZE) send_buffer(line);
        line.bytes[line.length++] = *text;
    }
}

// A line that follows a cut one begins with a carriage return, so the fragment ends on its
// own and is never read as part of this line.
void begin_line(host_line &line, clock::time_point deadline) {
    line.length = 0;
    line.cut = false;
    line.deadline = deadline;
    if (panel_out.mid_line) add_text(line, "\r");
}

// Ends the line with its carriage return and sends what is left; true when all of it went.
bool end_line(host_line &line) {
    add_text(line, "\r");
    send_buffer(line);
    return !line.cut;
}

// The one place that decides how long the pump waits: turns for kind until something is
// handed over, the port is gone, or the read of a turn found nothing within what was left of
// the time (no deadline: within no limit). What has arrived by the deadline is still taken,
// up to a bound, so a panel that never stops sending cannot hold the call for ever.
int32_t pump_until(char kind, char *object, char *name, char *value, bool forever,
                   clock::time_point deadline) {
    uint32_t late_turns = 0;
    for (;;) {
        const uint32_t wait = forever ? MSG_WAIT_FOREVER : ms_left(deadline);
        const int32_t result = msg_pump_wait(kind, object, name, value, wait);
        if (result != PUMP_NOTHING) return result;
        // A turn that hands nothing over leaves the ring empty only when its read found nothing.
        const bool read_nothing = fifo_count(&rx_fifo) == 0;
        if (read_nothing && (forever || wait == 0 || !com_is_open)) return result;
        if (wait == 0 && ++late_turns > MSG_ARRIVED_LIMIT) return result;
    }
}

int32_t started() {
    // A new link: the bytes and the partial line of the one before are gone.
    msg_link_reset();
    return com_is_open ? 0 : -1;
}

} // namespace

void panel_reset() {
    panel_out = panel_state{};
}

int32_t panel_start() {
    com_open();
    return started();
}

int32_t panel_start_device(const char *device) {
    com_open_device(device);
    return started();
}

int32_t panel_reopen(uint32_t timeout_ms) {
    const clock::time_point begun = clock::now();
    // The time waited is what the pauses asked for, or what the clock says when that is more.
    uint64_t paused_ms = 0;
    // Tries stay an interval apart also across calls, so a port that opens and is lost again
    // at once is not tried in a tight loop.
    if (panel_out.reopen_tried) {
        const auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(begun - panel_out.last_reopen);
        if (since.count() >= 0 && since.count() < PANEL_REOPEN_INTERVAL_MS) {
            uint32_t pause = PANEL_REOPEN_INTERVAL_MS - static_cast<uint32_t>(since.count());
            if (timeout_ms != PANEL_REOPEN_FOREVER && pause > timeout_ms) pause = timeout_ms;
            if (pause > 0) {
                com_pause(pause);
                paused_ms += pause;
            }
        }
    }
    for (;;) {
        panel_out.reopen_tried = true;
        panel_out.last_reopen = clock::now();
        const int32_t tried = com_reopen();
        if (tried == 0) return started();
        if (tried == COM_NO_DEVICE) return -1;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - begun);
        const uint64_t waited =
            std::max(paused_ms, static_cast<uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0));
        uint32_t pause = PANEL_REOPEN_INTERVAL_MS;
        if (timeout_ms != PANEL_REOPEN_FOREVER) {
            if (waited >= timeout_ms) return -1;
            // The last try comes when the time is up, not after it.
            if (timeout_ms - waited < pause) pause = static_cast<uint32_t>(timeout_ms - waited);
        }
        com_pause(pause);
        paused_ms += pause;
    }
}

int32_t panel_is_open() {
    return com_is_open;
}

int32_t panel_set(const char *object, const char *property, const char *value) {
    if (refuse_line_end(object, property, value)) return -1;
    host_line line;
    begin_line(line, clock::now() + std::chrono::milliseconds(PANEL_LINE_TIMEOUT_MS));
    add_text(line, object);
    add_text(line, ".");
    add_text(line, property);
    add_text(line, "=");
    add_text(line, value);
    const bool sent = end_line(line);
    std::printf("<-%s.%s=%s\n", object, property, value);
    return sent ? 0 : -1;
}

int32_t panel_query(const char *object, const char *property, char *value_out) {
    value_out[0] = '\0';
    if (refuse_line_end(object, property, "")) return -1;
    if (!com_is_open) return -1;
    // Only a reply read after the query line went out may answer it.
    msg_take_arrived();
    if (!com_is_open) return -1;

    // One deadline from the first write: writing the line uses up the same time as waiting.
    const clock::time_point deadline =
        clock::now() + std::chrono::milliseconds(PANEL_QUERY_TIMEOUT_MS);
    host_line line;
    begin_line(line, deadline);
    add_text(line, object);
    add_text(line, ".");
    add_text(line, property);
    add_text(line, "?");
    const bool sent = end_line(line);
    std::printf("<-%s.%s?\n", object, property);
    if (!sent) {
        // No reply can come for a line the panel never got whole.
        std::printf("Error: query %s.%s? not sent\n", object, property);
        return -1;
    }

    // For a query the object and property are inputs only.
    const int32_t result = pump_until('Q', const_cast<char *>(object), const_cast<char *>(property),
                                      value_out, false, deadline);
    if (result == PUMP_DELIVERED) return 0;
    if (result == PUMP_NEGATIVE) return -1;
    // A lost port gives no reply; the link has said so already.
    if (com_is_open) std::printf("Error: query %s.%s? timed out\n", object, property);
    return -1;
}

int32_t panel_poll_event(char *object_out, char *name_out, char *value_out) {
    return pump_until('E', object_out, name_out, value_out, true, clock::time_point()) ==
                   PUMP_DELIVERED
               ? 0
               : -1;
}

int32_t panel_poll_event_wait(char *object_out, char *name_out, char *value_out,
                              uint32_t timeout_ms) {
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    return pump_until('E', object_out, name_out, value_out, false, deadline) == PUMP_DELIVERED ? 0
                                                                                               : -1;
}
