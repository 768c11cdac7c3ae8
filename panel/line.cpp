#include "panel/line.h"

#include "panel/limits.h"
#include "panel/text.h"

#include <cstring>

namespace {

// Copies [from, to) as a NUL-terminated text if it fits size bytes.
bool copy_field(char *out, uint32_t size, const char *from, const char *to) {
    const uint32_t n = static_cast<uint32_t>(to - from);
    if (n >= size) return false;
    std::memcpy(out, from, n);
    out[n] = '\0';
    return true;
}

// First occurrence of c in text, or its terminating NUL.
const char *find_or_end(const char *text, char c) {
    while (*text != '\0' && *text != c)
        ++text;
    return text;
}

} // namespace

int32_t parse_event_line(const char *text, char *object_out, char *name_out, char *value_out) {
    // The object ends at the first '.', the name at the first '=' after it;
    // a missing separator leaves what follows it empty.
    const char *dot = find_or_end(text, '.');
    const char *name = *dot != '\0' ? dot + 1 : dot;
    const char *equals = find_or_end(name, '=');
    const char *value = *equals != '\0' ? equals + 1 : equals;
    const char *end = value + text_length(value);
    if (copy_field(object_out, PANEL_OBJECT_SIZE, text, dot) &&
        copy_field(name_out, PANEL_NAME_SIZE, name, equals) &&
        copy_field(value_out, PANEL_VALUE_SIZE, value, end))
        return 0;
    object_out[0] = name_out[0] = value_out[0] = '\0';
    return -1;
}

int32_t match_reply_line(const char *text, const char *object, const char *property,
                         char *value_out) {
    // The object must end exactly where the line's first '.' stands.
    for (;; ++text, ++object) {
        const char t = *text == '.' ? '\0' : *text;
        if (t != *object) return -1;
        if (t == '\0') break;
    }
    if (*text != '.') return -1;
    ++text;
    // The property must end exactly where the next '=' stands.
    for (;; ++text, ++property) {
        const char t = *text == '=' ? '\0' : *text;
        if (t != *property) return -1;
        if (t == '\0') break;
    }
    if (*text != '=') return -1;
    ++text;
    if (text_length(text) >= PANEL_VALUE_SIZE) return -1;
    text_copy(value_out, text);
    return 0;
}
