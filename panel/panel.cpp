#include "panel/panel.h"

#include "link/com.h"
#include "panel/fifo.h"
#include "panel/msg.h"
#include "panel/text.h"

#include <chrono>
#include <cstdio>

namespace {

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

bool write_text(const char *text) {
    return com_write(reinterpret_cast<const uint8_t *>(text),
                     static_cast<int32_t>(text_length(text))) != 0;
}

int32_t started() {
    fifo_reset(&rx_fifo);
    return com_is_open ? 0 : -1;
}

} // namespace

int32_t panel_start() {
    com_open();
    return started();
}

int32_t panel_start_device(const char *device) {
    com_open_device(device);
    return started();
}

int32_t panel_is_open() {
    return com_is_open;
}

int32_t panel_set(const char *object, const char *property, const char *value) {
    if (refuse_line_end(object, property, value)) return -1;
    // Each piece goes out by its own write; the line counts as sent only if all of them went.
    bool sent = write_text(object);
    sent = write_text(".") && sent;
    sent = write_text(property) && sent;
    sent = write_text("=") && sent;
    sent = write_text(value) && sent;
    sent = write_text("\r") && sent;
    std::printf("<-%s.%s=%s\n", object, property, value);
    return sent ? 0 : -1;
}

int32_t panel_query(const char *object, const char *property, char *value_out) {
    value_out[0] = '\0';
    if (refuse_line_end(object, property, "")) return -1;
    if (!com_is_open) return -1;
    write_text(object);
    write_text(".");
    write_text(property);
    write_text("?");
    write_text("\r");
    std::printf("<-%s.%s?\n", object, property);

    using clock = std::chrono::steady_clock;
    const clock::time_point deadline =
        clock::now() + std::chrono::milliseconds(PANEL_QUERY_TIMEOUT_MS);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) break;
        // For a query the object and property are inputs only.
        const int32_t result =
            msg_pump_wait('Q', const_cast<char *>(object), const_cast<char *>(property), value_out,
                          static_cast<uint32_t>(left.count()));
        if (result == PUMP_DELIVERED) return 0;
        if (result == PUMP_NEGATIVE) return -1;
        // A lost port gives no reply; the link has said so already.
        if (!com_is_open) return -1;
    }
    std::printf("Error: query %s.%s? timed out\n", object, property);
    return -1;
}

int32_t panel_poll_event(char *object_out, char *name_out, char *value_out) {
    return msg_pump('E', object_out, name_out, value_out) == PUMP_DELIVERED ? 0 : -1;
}

int32_t panel_poll_event_wait(char *object_out, char *name_out, char *value_out,
                              uint32_t timeout_ms) {
    return msg_pump_wait('E', object_out, name_out, value_out, timeout_ms) == PUMP_DELIVERED ? 0
                                                                                           : -1;
}
