// A program of one's own on the ostrel library: greets on the panel, prints each event as it
// comes and shows a clock on the panel that it refreshes every second.
#include <ostrel/com.h>
#include <ostrel/panel.h>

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

// Puts the time of day on the panel's text field t0; values carry their own quotes.
void show_clock() {
    const std::time_t now = std::time(nullptr);
    const std::tm *local = std::localtime(&now);
    char value[PANEL_VALUE_SIZE];
    if (local != nullptr && std::strftime(value, sizeof value, "\"%H:%M:%S\"", local) != 0)
        panel_set("t0", "text", value);
}

} // namespace

int main(int argc, char **argv) {
    const uint32_t baud = argc == 3 ? parse_baud(argv[2]) : 0;
    if (baud == 0) {
        std::fprintf(stderr, "usage: panel_clock DEVICE BAUD\n");
        return 2;
    }
    com_set_baud(baud);
    // The link has said why the port did not open.
    if (panel_start_device(argv[1]) != 0) return 1;
    panel_set("e1", "text", "\"Hello from panel_clock\"");

    using Clock = std::chrono::steady_clock;
    Clock::time_point next_tick = Clock::now();
    char object[PANEL_OBJECT_SIZE];
    char name[PANEL_NAME_SIZE];
    char value[PANEL_VALUE_SIZE];
    for (;;) {
        if (Clock::now() >= next_tick) {
            show_clock();
            next_tick += std::chrono::seconds(1);
            // After a stall the clock goes on from now rather than catching up.
            if (next_tick < Clock::now()) next_tick = Clock::now() + std::chrono::seconds(1);
        }
        // Wait for an event until the next tick at most.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
        const uint32_t wait_ms = wait.count() > 0 ? static_cast<uint32_t>(wait.count()) : 0;
        if (panel_poll_event_wait(object, name, value, wait_ms) == 0)
            std::printf("event %s.%s=%s\n", object, name, value);
        // A lost port has been reported by the link.
        if (!panel_is_open()) return 1;
    }
}
