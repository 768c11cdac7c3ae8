// What the handle tests share: a handle that frees itself, a pty playing its panel, a trace
// that keeps its lines, and the process's standard output caught in a file.
#pragma once

#include "panel/ostrel.h"
#include "tests/pty_peer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace handle_test {

struct handle_free {
    void operator()(ostrel_panel *p) const { ostrel_free(p); }
};
using handle_ptr = std::unique_ptr<ostrel_panel, handle_free>;

// A closed handle on device with the default options, changed by tune.
template <class Tune> handle_ptr make_handle(const std::string &device, Tune &&tune) {
    ostrel_options options;
    ostrel_options_init(&options);
    options.device = device.c_str();
    tune(options);
    ostrel_panel *p = nullptr;
    if (ostrel_new(&p, &options) != OSTREL_OK) return handle_ptr();
    return handle_ptr(p);
}

inline handle_ptr make_handle(const std::string &device) {
    return make_handle(device, [](ostrel_options &) {});
}

using clock_type = std::chrono::steady_clock;

inline long long ms_since(clock_type::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count();
}

// One event as a poll hands it over.
struct event {
    std::string object, name, value;
};

// Polls one event into buffers of OSTREL_LINE_MAX + 1 bytes each.
inline int poll_event(ostrel_panel *p, event *out, uint32_t timeout_ms) {
    char object[OSTREL_LINE_MAX + 1], name[OSTREL_LINE_MAX + 1], value[OSTREL_LINE_MAX + 1];
    const int r = ostrel_poll(p, object, sizeof object, name, sizeof name, value, sizeof value,
                              timeout_ms);
    if (r == OSTREL_OK) *out = event{object, name, value};
    return r;
}

// A trace callback's lines with their kinds, kept in fixed storage (no heap while tracing).
struct trace_log {
    static constexpr size_t LINES = 64;
    static constexpr size_t SIZE = 1100;
    char text[LINES][SIZE];
    ostrel_trace_kind kind[LINES];
    size_t count = 0;
    bool bad_length = false; // a line whose length did not match its text

    static void take(void *user, ostrel_trace_kind kind, const char *line, size_t length) {
        auto *log = static_cast<trace_log *>(user);
        if (length != std::char_traits<char>::length(line) || length >= SIZE)
            log->bad_length = true;
        if (log->count == LINES) return;
        std::char_traits<char>::copy(log->text[log->count], line, length < SIZE ? length : 0);
        log->text[log->count][length < SIZE ? length : 0] = '\0';
        log->kind[log->count++] = kind;
    }

    std::vector<std::pair<ostrel_trace_kind, std::string>> lines() const {
        std::vector<std::pair<ostrel_trace_kind, std::string>> out;
        for (size_t i = 0; i < count; ++i)
            out.emplace_back(kind[i], text[i]);
        return out;
    }
};

// Catches what is written to descriptor 1 (and stdout's buffer) until finish().
class stdout_capture {
public:
    stdout_capture();
    ~stdout_capture();
    // Restores descriptor 1 and returns what was written meanwhile.
    std::string finish();

private:
    int saved_ = -1;
    int file_ = -1;
};

} // namespace handle_test
