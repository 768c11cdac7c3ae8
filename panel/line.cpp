#include "panel/line.h"

#include "panel/text.h"

#include <cstring>

namespace ostrel_impl {
namespace {

// Copies [from, to) as a NUL-terminated text if it fits size bytes.
bool copy_field(char *out, size_t size, const char *from, const char *to) {
    const size_t n = static_cast<size_t>(to - from);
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

int32_t parse_event_line(const char *text, char *object_out, size_t object_size, char *name_out,
                         size_t name_size, char *value_out, size_t value_size) {
    // The object ends at the first '.', the name at the first '=' after it;
    // a missing separator leaves what follows it empty.
    const char *dot = find_or_end(text, '.');
    const char *name = *dot != '\0' ? dot + 1 : dot;
    const char *equals = find_or_end(name, '=');
    const char *value = *equals != '\0' ? equals + 1 : equals;
    const char *end = value + text_length(value);
    if (copy_field(object_out, object_size, text, dot) &&
        copy_field(name_out, name_size, name, equals) &&
        copy_field(value_out, value_size, value, end))
        return 0;
    if (object_size) object_out[0] = '\0';
    if (name_size) name_out[0] = '\0';
    if (value_size) value_out[0] = '\0';
    return -1;
}

int32_t match_reply_line(const char *text, const char *object, const char *property,
                         char *value_out, size_t value_size) {
    // The object must end exactly at the line's first '.', the property at the next '='.
    text = after_field(text, object, '.');
    if (text != nullptr) text = after_field(text, property, '=');
    if (text == nullptr) return -1;
    if (text_length(text) >= value_size) return 1;
    text_copy(value_out, text);
    return 0;
}

int32_t quote_text(char *out, size_t size, const char *text) {
    size_t n = 0;
    const auto put = [&](char c) {
        if (n + 1 < size) out[n] = c;
        ++n;
    };
    put('"');
    for (const char *at = text; *at != '\0'; ++at) {
        if (*at == '\\') {
            const char next = at[1];
            if (next == '\0' || next == '"' || next == 'r' || next == 'n' || next == '\r' ||
                next == '\n')
                return QUOTE_AMBIGUOUS;
        }
        switch (*at) {
        case '"':
            put('\\');
            put('"');
            break;
        case '\r':
            put('\\');
            put('r');
            break;
        case '\n':
            put('\\');
            put('n');
            break;
        default:
            put(*at);
        }
    }
    put('"');
    if (n + 1 > size) return QUOTE_TOO_LONG;
    out[n] = '\0';
    return static_cast<int32_t>(n);
}

} // namespace ostrel_impl
