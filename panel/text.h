// Helpers on NUL-terminated byte strings.
#pragma once

#include <cstdint>

namespace ostrel_impl {

// Number of bytes before the NUL.
uint32_t text_length(const char *text);

// Copies source with its NUL into destination (no size limit); returns destination.
char *text_copy(char *destination, const char *source);

// Copies source to the end of destination (no size limit); returns destination.
char *text_append(char *destination, const char *source);

} // namespace ostrel_impl
