// What the link does alike on every platform: the settings an open applies, the device kept
// for a reopen, the reasons of failures, and where its messages go.
#include "link/com_link.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ostrel_impl {

void trace_text(const trace_sink *sink, ostrel_trace_kind kind, const char *text, size_t length) {
    if (sink != nullptr && sink->fn != nullptr) sink->fn(sink->user, kind, text, length);
}

void trace_format(const trace_sink *sink, ostrel_trace_kind kind, const char *format, ...) {
    if (sink == nullptr || sink->fn == nullptr) return;
    char line[TRACE_LINE_SIZE];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    const size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                : sizeof line - 1;
    sink->fn(sink->user, kind, line, length);
}

void com_init(com_link *link, const trace_sink *sink) {
    link->handle = -1;
    link->is_open = 0;
    link->config.baud = COM_BAUD_RATE;
    link->config.xonxoff = 0;
    link->config.write_timeout_ms = COM_WRITE_TIMEOUT_MS;
    link->config.device[0] = '\0';
    link->rx_ahead_pos = link->rx_ahead_end = 0;
    std::memset(link->timeouts_now, 0, sizeof link->timeouts_now);
    wake_reset(&link->wake);
    link->os_error[0] = '\0';
    link->sink = sink;
}

int32_t com_open_device(com_link *link, const char *name) {
    // The name is kept for com_reopen; one that does not fit is refused rather than cut.
    const size_t length = std::strlen(name);
    if (length >= sizeof link->config.device) {
        link->config.device[0] = '\0';
        return com_refuse_name(link, name);
    }
    if (name != link->config.device) std::memcpy(link->config.device, name, length + 1);
    return com_open_port(link, link->config.device, false);
}

int32_t com_reopen(com_link *link) {
    if (link->config.device[0] == '\0') return COM_NO_DEVICE;
    return com_open_port(link, link->config.device, true);
}

int32_t com_pause(com_link *link, uint32_t ms) {
    // Nothing may sit in a console buffer while the program waits.
    trace_flush(link->sink);
    const int32_t wait = ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
    int32_t events = 0;
    return wake_wait(&link->wake, -1, 0, wait, &events) == WAKE_WOKEN ? COM_WOKEN : 0;
}

int32_t com_open_failed(com_link *link, const char *name, const char *reason, bool quiet) {
    std::snprintf(link->os_error, sizeof link->os_error, "%s", reason);
    if (!quiet)
        trace_format(link->sink, OSTREL_TRACE_ERROR, "Error: cannot open serial port %s: %s",
                     name, reason);
    return -1;
}

} // namespace ostrel_impl
