// What the link gives the layer above it, at the link's own level: the results of its calls
// besides counts, the room for a reason the system gave, and the sink its messages go to with
// the kinds of line a sink takes. Nothing here comes from above the link; the panel maps these
// to its own where it meets the link.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel_impl {

// What a link read or pause gives when a wake-up ended it.
constexpr int32_t COM_WOKEN = -1;

// What com_reopen gives when no open has named a device it could try again.
constexpr int32_t COM_NO_DEVICE = -2;

// What an open gives for a malformed device name.
constexpr int32_t COM_BAD_NAME = -3;

// Room for the last OS error of a link, as text with its NUL.
constexpr size_t COM_OS_ERROR_SIZE = 256;

// Room for one trace, error or warning line as it is handed to a sink.
constexpr size_t TRACE_LINE_SIZE = 1024;

// The kinds of line a sink takes: the lines sent and taken in (traced by the layer above
// through the same sink), errors and warnings.
constexpr int32_t COM_TRACE_SENT = 1;
constexpr int32_t COM_TRACE_RECEIVED = 2;
constexpr int32_t COM_TRACE_ERROR = 3;
constexpr int32_t COM_TRACE_WARNING = 4;

// Takes one line of a kind (one of the four above), length bytes, not NUL-terminated.
using com_trace_fn = void (*)(void *user, int32_t kind, const char *line, size_t length);

// Where a panel's trace, error and warning lines go; flush, when set, empties a console
// buffer before the program waits.
struct trace_sink {
    com_trace_fn fn;
    void *user;
    void (*flush)();
    mutable int32_t calling; // 1 while fn runs: calls that would re-enter the panel are refused
};

// Hands one line of kind to the sink; nothing is formatted for a silent one.
void trace_text(const trace_sink *sink, int32_t kind, const char *text, size_t length);

// Hands one message of kind (a NUL-terminated text) to the sink.
void trace_say(const trace_sink *sink, int32_t kind, const char *text);

// Formats one line for the sink (cut at TRACE_LINE_SIZE); nothing is formatted for a silent
// one.
void trace_format(const trace_sink *sink, int32_t kind, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Empties the console buffer of a sink that has one, before a wait.
inline void trace_flush(const trace_sink *sink) {
    if (sink->flush != nullptr) sink->flush();
}

} // namespace ostrel_impl
