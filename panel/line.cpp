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

// Walks text against name up to separator: the text after the separator when name ends right
// there, nullptr when they differ or the separator never comes.
const char *after_field(const char *text, const char *name, char separator) {
    for (; *text != separator; ++text, ++name)
        if (*text == '\0' || *text != *name) return nullptr;
    return *name == '\0' ? text + 1 : nullptr;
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
    // The object must end exactly at the line's first '.', the property at the next '='.
    text = after_field(text, object, '.');
    if (text != nullptr) text = after_field(text, property, '=');
    if (text == nullptr || text_length(text) >= PANEL_VALUE_SIZE) return -1;
    text_copy(value_out, text);
    return 0;
}
