// The demos' life on the link: the start, the event loop, and with --reconnect the wait for a
// port that is missing or lost.
#pragma once

#include "demos/common/demo_args.h"

#include <cstdint>

// What one demo does on the panel: its greeting after each open (null: none) and its answer to
// an event (value is scratch).
struct demo_program {
    void (*greet)();
    void (*handle)(const char *object, const char *name, char *value);
};

// Starts the panel link on the options' port and serves events until the port is lost, or for
// ever with options.reconnect; the exit status (1: the port did not open or was lost).
int32_t demo_run(const demo_options &options, const demo_program &program);
