// The temperature-control demo's set-point, taken from the panel's number widget.
#pragma once

#include "demos/common/demo_run.h"

#include <cstdint>

// The latest set-point; 25 until the panel reports one.
extern int32_t setpoint;

// Reads a decimal integer: leading white space, one optional sign, digits up to the first
// non-digit; 0 when no digit comes; clamped to the signed 32-bit range.
int32_t setpoint_parse(const char *text);

// Takes one event: p.value replaces the set-point; 1 when it did, 0 for any other event.
int32_t tempctl_handle_event(const char *object, const char *name, const char *value);

// The temperature demo on the link: no greeting (it sends nothing), the set-point events.
extern const demo_program tempctl_program;
