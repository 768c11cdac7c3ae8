// Taking received event and reply lines apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel_impl {

// Splits "object.name=value" into the three buffers of the given sizes; 0 on success, -1 when
// a field does not fit (all three are then left empty).
int32_t parse_event_line(const char *text, char *object_out, size_t object_size, char *name_out,
                         size_t name_size, char *value_out, size_t value_size);

// 0 when "object.property=value" answers a query for object.property (value copied out), 1
// when it does but the value does not fit value_size bytes (value_out untouched), -1
// otherwise with value_out untouched.
int32_t match_reply_line(const char *text, const char *object, const char *property,
                         char *value_out, size_t value_size);

} // namespace ostrel_impl
