/*
 * Keeps one global number in step with the panel: the handler lets only p.value through, parses
 * its text and overwrites setpoint, with 0 if the text has no digits.
 */
#include "demos/temp_ctl_demo/setpoint.h"

#include <cstring>

int32_t setpoint = 25;

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

int32_t setpoint_parse(const char *text) {
    while (is_space(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Count in the negative range, which holds one more number than the positive one.
    constexpr int64_t LOWEST = -2147483648LL;
    int64_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Digits after LOWEST is reached are skipped, so n stays within 64 bits: at worst
        // -2147483647 becomes -21474836479, then is clamped.
        if (n > LOWEST) n = n * 10 - (*text - '0');
        if (n < LOWEST) n = LOWEST;
    }
    if (negative) return static_cast<int32_t>(n);
    // LOWEST has no positive 32-bit counterpart, so "2147483648" gives 2147483647.
    return n < -2147483647LL ? 2147483647 : static_cast<int32_t>(-n);
}

int32_t tempctl_handle_event(const char *object, const char *name, const char *value) {
    if (std::strcmp(object, "p") != 0 || std::strcmp(name, "value") != 0) return 0;
    setpoint = setpoint_parse(value);
    return 1;
}

const demo_program tempctl_program{
    nullptr,
    [](const char *object, const char *name, char *value) {
        tempctl_handle_event(object, name, value);
    },
};
