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

// What quote_text gives when it cannot.
constexpr int32_t QUOTE_AMBIGUOUS = -1; // a backslash the panel would read as an escape's
constexpr int32_t QUOTE_TOO_LONG = -2;  // the quoted text does not fit

// Writes text between double quotes into out (size bytes, NUL included), with '"', CR and LF
// as the panel's escapes \", \r and \n; its length, or QUOTE_AMBIGUOUS for a text holding a
// backslash before '"', 'r', 'n', CR or LF, or at its end (the panel would read it and what
// follows as an escape), or QUOTE_TOO_LONG.
int32_t quote_text(char *out, size_t size, const char *text);

} // namespace ostrel_impl
