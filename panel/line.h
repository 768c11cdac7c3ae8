// Taking received event and reply lines apart.
#pragma once

#include <cstdint>

// Splits "object.name=value" into the three buffers (PANEL_*_SIZE bytes each);
// 0 on success, -1 when a field does not fit (all three are then left empty).
int32_t parse_event_line(const char *text, char *object_out, char *name_out, char *value_out);

// 0 when "object.property=value" answers a query for object.property (value copied out),
// -1 otherwise with value_out untouched.
int32_t match_reply_line(const char *text, const char *object, const char *property,
                         char *value_out);
