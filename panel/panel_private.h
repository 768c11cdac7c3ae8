// State of the panel operations: what the wire looks like after the last host line.
#pragma once

struct panel_state {
    bool mid_line; // a host line was cut short: the wire does not end with a carriage return
};

// The panel operations' state.
extern panel_state panel_out;

// Forgets a cut line.
void panel_reset();
