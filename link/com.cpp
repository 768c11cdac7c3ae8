// What the link does alike on every platform and kind: the settings an open applies, the device
// names and the device kept for a reopen, the reasons of failures, and where its messages go.
#include "link/com.h"
#include "link/com_kinds.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ostrel_impl {
namespace {

// Parses device names into a com_address, puts a link record in its closed state, and carries the
// link's messages to a sink. com_open_device stores the name in the link's config and com_reopen
// opens that stored name again, so a reopen needs an earlier open that kept one. Failure reasons
// are held as text in os_error and, unless the open is quiet, also go through trace_format and
// trace_text to the sink's callback. com_init must run first, because the later calls read the
// sink, wake and config fields it sets.
struct scheme_row {
    const char *prefix;
    int32_t kind;
};
// Prefixes must be lower case here, since starts_with lowers only the text it compares with them.
constexpr scheme_row SCHEMES[] = {{"socket://", COM_KIND_SOCKET}, {"rfc2217://", COM_KIND_RFC2217}};

// NUL is in neither this set nor ipv6_char's, so the scans in com_parse_device stop at the end of
// the name.
bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
}

bool ipv6_char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') ||
           c == ':' || c == '.';
}

// Case-insensitive prefix test of ASCII text.
bool starts_with(const char *text, const char *prefix) {
    // A text shorter than the prefix fails at its own NUL, so nothing past its end is read.
    for (; *prefix != '\0'; ++text, ++prefix) {
        const char a = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text + 32) : *text;
        if (a != *prefix) return false;
    }
    return true;
}

bool refuse(char *reason, size_t size, const char *what, const char *name) {
    std::snprintf(reason, size, "%s in \"%s\"", what, name);
    return false;
}

} // namespace

// Writes reason only when it returns false. By then address may already hold a network kind, with
// host and port still empty.
bool com_parse_device(const char *name, com_address *address, char *reason, size_t size) {
    address->kind = COM_KIND_SERIAL;
    address->host[0] = address->port[0] = '\0';
    const char *scheme_end = std::strstr(name, "://");
    if (scheme_end == nullptr) return true;
    const char *at = nullptr;
    for (const scheme_row &row : SCHEMES)
        if (starts_with(name, row.prefix)) {
            address->kind = row.kind;
            at = name + std::strlen(row.prefix);
        }
    if (at == nullptr)
        return refuse(reason, size, "unknown kind of link (socket:// or rfc2217://)", name);
    // HOST: a name or an IPv4 address, or an IPv6 address in brackets.
    const char *host = at;
    size_t host_length = 0;
    // Brackets keep the address's own colons apart from the one before the port: "[::1]:23" gives
    // host "::1" and port 23.
    if (*at == '[') {
        host = ++at;
        while (ipv6_char(*at)) ++at;
        if (*at != ']') return refuse(reason, size, "bad IPv6 address (hex digits, : and . in [ ])", name);
        host_length = static_cast<size_t>(at - host);
        ++at;
    } else {
        while (host_char(*at)) ++at;
        host_length = static_cast<size_t>(at - host);
        if (*at != ':' && *at != '\0')
            return refuse(reason, size, "bad host (letters, digits, - . _, or [IPv6])", name);
    }
    if (host_length == 0) return refuse(reason, size, "missing host", name);
    if (*at != ':') return refuse(reason, size, "missing :PORT", name);
    // PORT: 1 to 65535, digits only, and nothing after it.
    const char *port = ++at;
    // The loop stops once value exceeds 65535, so a long run of digits cannot overflow it:
    // "655360" stops at 65536 with a digit left and is refused.
    uint32_t value = 0;
    while (*at >= '0' && *at <= '9' && value <= 65535) value = value * 10 + static_cast<uint32_t>(*at++ - '0');
    if (at == port) return refuse(reason, size, "missing port", name);
    if (*at != '\0' || value == 0 || value > 65535)
        return refuse(reason, size, "bad port (a number from 1 to 65535)", name);
    std::memcpy(address->host, host, host_length);
    address->host[host_length] = '\0';
    // Printed from the number, so "0080" is stored as "80" and five digits plus the NUL fill the
    // field at most.
    std::snprintf(address->port, sizeof address->port, "%u", static_cast<unsigned>(value));
    return true;
}

} // namespace ostrel_impl

int32_t com_check_device(const char *name, char *reason, size_t size) {
    ostrel_impl::com_address address;
    // The message quotes the name, hence the extra room for its wording.
    char why[ostrel_impl::COM_DEVICE_NAME_SIZE + 64];
    if (name != nullptr && ostrel_impl::com_parse_device(name, &address, why, sizeof why)) return 0;
    // For a null name, why was never filled and must not be read.
    if (reason != nullptr && size > 0)
        std::snprintf(reason, size, "%s", name != nullptr ? why : "no name");
    return -1;
}

namespace ostrel_impl {

int32_t com_say_lost(com_link *link, const char *reason) {
    std::snprintf(link->os_error, sizeof link->os_error, "%s", reason);
    trace_format(link->sink, COM_TRACE_ERROR, "Error: serial port lost: %s", reason);
    trace_flush(link->sink);
    return 0;
}

void trace_text(const trace_sink *sink, int32_t kind, const char *text, size_t length) {
    if (sink == nullptr || sink->fn == nullptr) return;
    sink->calling = 1;
    sink->fn(sink->user, kind, text, length);
    sink->calling = 0;
}

void trace_say(const trace_sink *sink, int32_t kind, const char *text) {
    trace_text(sink, kind, text, std::strlen(text));
}

void trace_format(const trace_sink *sink, int32_t kind, const char *format, ...) {
    // Tested here as well as in trace_text to skip the formatting when nobody listens.
    if (sink == nullptr || sink->fn == nullptr) return;
    char line[TRACE_LINE_SIZE];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the whole text would have had, so a cut line must be clamped to
    // the characters really stored.
    const size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                : sizeof line - 1;
    trace_text(sink, kind, line, length);
}

void com_init(com_link *link, const trace_sink *sink) {
    link->handle = -1;
    link->is_open = 0;
    link->kind = COM_KIND_SERIAL;
    telnet_reset(&link->telnet);
    link->iac_owed = 0;
    link->net_event = -1;
    link->net_unanswered_ms = link->net_overdue_ms = 0;
    link->net_system_bound = 0;
    link->config.baud = COM_BAUD_RATE;
    link->config.xonxoff = 0;
    link->config.write_timeout_ms = COM_WRITE_TIMEOUT_MS;
    // An empty device is what makes com_reopen answer COM_NO_DEVICE.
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
        // Forgets the previous device too, so a later com_reopen does not open a port the caller
        // has moved away from.
        link->config.device[0] = '\0';
        return com_refuse_name(link, name);
    }
    // The caller may pass the stored name itself, and memcpy must not be given overlapping
    // buffers.
    if (name != link->config.device) std::memcpy(link->config.device, name, length + 1);
    // A malformed name is kept too: each later try says COM_BAD_NAME at once.
    return com_open_port(link, link->config.device, false);
}

int32_t com_reopen(com_link *link) {
    if (link->config.device[0] == '\0') return COM_NO_DEVICE;
    return com_open_port(link, link->config.device, true);
}

int32_t com_pause(com_link *link, uint32_t ms) {
    // Nothing may sit in a console buffer while the program waits.
    trace_flush(link->sink);
    // Without the clamp, a wait above INT32_MAX could turn negative in the conversion.
    const int32_t wait = ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
    int32_t events = 0;
    return wake_wait(&link->wake, -1, 0, wait, &events) == WAKE_WOKEN ? COM_WOKEN : 0;
}

// The reason is kept even when quiet, and the constant -1 lets an opener return this call
// directly.
int32_t com_open_failed(com_link *link, const char *name, const char *reason, bool quiet) {
    std::snprintf(link->os_error, sizeof link->os_error, "%s", reason);
    if (!quiet)
        trace_format(link->sink, COM_TRACE_ERROR, "Error: cannot open serial port %s: %s",
                     name, reason);
    return -1;
}

} // namespace ostrel_impl
