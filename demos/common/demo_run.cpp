#include "demos/common/demo_run.h"

#include "panel/panel.h"

#include <cstdio>

namespace {

// Waits, without a word per try, until the port opens again; false when it never can.
bool wait_for_port(const char *port) {
    std::printf("Waiting for serial port %s...\n", port);
    if (panel_reopen(PANEL_REOPEN_FOREVER) != 0) return false;
    std::printf("Serial port %s reopened\n", port);
    return true;
}

} // namespace

int32_t demo_run(const demo_options &options, const demo_program &program) {
    const char *port = demo_port_name(options);
    // The link has said why the port did not open.
    const int32_t opened =
        options.device != nullptr ? panel_start_device(options.device) : panel_start();
    if (opened != 0 && (!options.reconnect || !wait_for_port(port))) return 1;
    if (program.greet != nullptr) program.greet();

    char object[PANEL_OBJECT_SIZE];
    char name[PANEL_NAME_SIZE];
    char value[PANEL_VALUE_SIZE];
    for (;;) {
        if (panel_poll_event(object, name, value) == 0) program.handle(object, name, value);
        if (panel_is_open()) continue;
        // A lost port has been reported by the link; polling it would only spin. A panel found
        // again may have restarted: it is greeted anew, and the demo's own state stays.
        if (!options.reconnect || !wait_for_port(port)) return 1;
        if (program.greet != nullptr) program.greet();
    }
}
