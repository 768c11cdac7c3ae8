/*
 * Length, copy and append for NUL-terminated strings: each walks to the NUL, so text_append
 * rescans its destination on each call and the two must not overlap.
 */
#include "panel/text.h"

namespace ostrel_impl {

uint32_t text_length(const char *text) {
    uint32_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

char *text_copy(char *destination, const char *source) {
    char *out = destination;
    while ((*out++ = *source++) != '\0') {
    }
    return destination;
}

char *text_append(char *destination, const char *source) {
    text_copy(destination + text_length(destination), source);
    return destination;
}

} // namespace ostrel_impl
