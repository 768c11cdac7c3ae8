// State of the panel operations: what the wire looks like after the last host line, and when
// the port was last tried again.
#pragma once

#include <chrono>

struct panel_state {
    bool mid_line;     // a host line was cut short: the wire does not end with a carriage return
    bool reopen_tried; // a reopen has tried the port before
    std::chrono::steady_clock::time_point last_reopen; // when it last did
};

// The panel operations' state.
extern panel_state panel_out;

// Forgets a cut line.
void panel_reset();
