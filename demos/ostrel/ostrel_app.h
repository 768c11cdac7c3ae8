// The widget demo's greeting and click table.
#pragma once

#include "demos/common/demo_run.h"

#include <cstdint>

// Clicks counted by the plus and minus buttons; only the shown number wraps at 100.
extern uint32_t click_count;

// Writes n in decimal (no sign, no leading zeros) into out, which holds at least 11 bytes.
void ostrel_decimal(uint32_t n, char *out);

// Greets the user on the panel's text field.
void ostrel_greet();

// Acts on one event as the click table says, using value as scratch; 1 when a row applied.
int32_t ostrel_handle_event(const char *object, const char *name, char *value);

// The widget demo on the link: the greeting and the click table.
extern const demo_program ostrel_program;
