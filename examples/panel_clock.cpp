// A program of one's own on the ostrel library, in C++: greets on the panel, prints each event
// as it comes and shows a clock on the panel that it refreshes every second. Errors and
// warnings of the link go to standard error; standard output holds the events only.
#include <ostrel/ostrel.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The speed written in decimal digits only; 0 for anything else.
uint32_t parse_baud(const char *text) {
    if (*text < '0' || *text > '9') return 0;
    char *end = nullptr;
    const unsigned long long baud = std::strtoull(text, &end, 10);
    return *end == '\0' && baud <= UINT32_MAX ? static_cast<uint32_t>(baud) : 0;
}

// The panel's trace: errors and warnings to standard error, the traffic left out.
void print_problems(void *, ostrel_trace_kind kind, const char *line, size_t) {
    if (kind == OSTREL_TRACE_ERROR || kind == OSTREL_TRACE_WARNING) {
        std::fprintf(stderr, "%s\n", line);
        std::fflush(stderr);
    }
}

// Puts the time of day on the panel's text field t0; values carry their own quotes.
void show_clock(ostrel::Panel &panel) {
    const std::time_t now = std::time(nullptr);
    const std::tm *local = std::localtime(&now);
    char value[16];
    // A set that fails has told the trace why; the next tick tries again.
    if (local != nullptr && std::strftime(value, sizeof value, "\"%H:%M:%S\"", local) != 0)
        panel.set("t0", "text", value);
}

void print_event(const char *object, const char *name, const char *value) {
    std::printf("event %s.%s=%s\n", object, name, value);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    const uint32_t baud = argc == 3 ? parse_baud(argv[2]) : 0;
    if (baud == 0) {
        std::fprintf(stderr, "usage: panel_clock DEVICE BAUD\n");
        return 2;
    }
    ostrel_options options;
    ostrel_options_init(&options);
    options.device = argv[1];
    options.baud = baud;
    ostrel::Panel panel(options);
    if (!panel.valid()) {
        std::fprintf(stderr, "panel_clock: %s\n", panel.made().message());
        return 2;
    }
    panel.set_trace(print_problems, nullptr);
    // The trace has said why the port did not open.
    if (!panel.open()) return 1;
    panel.set("e1", "text", "\"Hello from panel_clock\"");

    using Clock = std::chrono::steady_clock;
    Clock::time_point next_tick = Clock::now();
    ostrel::Panel::Event event;
    for (;;) {
        if (Clock::now() >= next_tick) {
            show_clock(panel);
            next_tick += std::chrono::seconds(1);
            // After a stall the clock goes on from now rather than catching up.
            if (next_tick < Clock::now()) next_tick = Clock::now() + std::chrono::seconds(1);
        }
        // Wait for an event until the next tick at most.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
        const uint32_t wait_ms = wait.count() > 0 ? static_cast<uint32_t>(wait.count()) : 0;
        if (panel.poll(event, wait_ms)) print_event(event.object, event.name, event.value);
        // A lost port has been reported by the trace.
        if (!panel.is_open()) return 1;
    }
}
