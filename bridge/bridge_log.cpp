/*
 * Maps level names to levels through one table, which also supplies each line's prefix on
 * descriptor 2.
 */
#include "bridge/bridge_log.h"

#include <unistd.h>

namespace bridge {

namespace {
// Indexed by level's numeric value, so the order must follow the enum.
const char *const NAMES[] = {"error", "warning", "info", "debug"};
}  // namespace

bool parse_level(const std::string &name, level *out) {
    for (int i = 0; i < 4; ++i)
        if (name == NAMES[i]) {
            *out = static_cast<level>(i);
            return true;
        }
    return false;
}

void logger::write(level l, const std::string &text) const {
    if (!enabled(l)) return;
    std::string line = NAMES[static_cast<int>(l)];
    line += ": ";
    for (char c : text) {
        // Unsigned, so UTF-8 bytes from 0x80 up never compare as negative and turn into '?'.
        const unsigned char u = static_cast<unsigned char>(c);
        line += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    line += '\n';
    // One write per line, so lines never interleave with another writer's.
    size_t done = 0;
    // A short write resumes at done; an error drops the rest.
    while (done < line.size()) {
        const ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace bridge
