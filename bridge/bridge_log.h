// The bridge's log: one line each on standard error, led by its level; nothing below the
// level chosen. Control bytes that came from outside are shown as '?', so a line stays one line.
#ifndef OSTREL_BRIDGE_LOG_H
#define OSTREL_BRIDGE_LOG_H

#include <string>

namespace bridge {

enum class level { error = 0, warning = 1, info = 2, debug = 3 };

// "error", "warning", "info" or "debug" into *out; false for anything else.
bool parse_level(const std::string &name, level *out);

struct logger {
    level threshold = level::info;  // the least important level still written

    bool enabled(level l) const { return static_cast<int>(l) <= static_cast<int>(threshold); }
    // Writes "LEVEL: text" and a newline in one write.
    void write(level l, const std::string &text) const;
};

}  // namespace bridge

#endif
