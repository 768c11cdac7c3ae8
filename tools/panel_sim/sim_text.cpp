// Text helpers: script escapes, bytes shown readably, "{*}" patterns and the "{tty}" placeholder.
#include "tools/panel_sim/sim_text.h"

#include <cstdio>

namespace {

// Converts between script text and raw bytes and matches received lines against patterns.
// sim_unescape turns what a script writes into bytes, and sim_show turns bytes back into text
// whose escapes sim_unescape reads again, so a logged line can be pasted into a script. sim_match
// and sim_with_tty handle the two placeholders in braces. The functions keep no state between
// calls.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool sim_unescape(const std::string &text, std::string *out, std::string *error) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        // Steps onto the character after the backslash; the switch below then decides on that one.
        if (++i == text.size()) {
            *error = "a backslash ends the text (write \\\\ for one)";
            return false;
        }
        switch (text[i]) {
        case 'r':
            out->push_back('\r');
            break;
        case 'n':
            out->push_back('\n');
            break;
        case 't':
            out->push_back('\t');
            break;
        case '0':
            out->push_back('\0');
            // std::string counts its length, so a zero byte does not end the text.
            break;
        case '\\':
            out->push_back('\\');
            break;
        case '"':
            out->push_back('"');
            break;
        case 'x': {
            // The index is tested before each digit is read, so "\x4" at the end of the text is
            // refused rather than read past.
            const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                *error = "\\x needs two hex digits";
                return false;
            }
            // "\x41" gives 4 * 16 + 1 = 65, the letter A.
            out->push_back(static_cast<char>(high * 16 + low));
            i += 2;
            break;
        }
        default:
            *error = std::string("unknown escape \\") + text[i];
            return false;
        }
    }
    return true;
}

std::string sim_show(const std::string &bytes) {
    std::string shown;
    for (const char c : bytes) {
        // char may be signed; as unsigned, byte 0xe9 compares as 233 and is shown as "\xe9", not
        // as a negative number.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') {
            shown += "\\\\";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (u < 0x20 || u > 0x7e) {
            // Room for the backslash, the x, two digits and the closing zero.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            shown += hex;
        } else {
            shown.push_back(c);
        }
    }
    return shown;
}

bool sim_match(const std::string &pattern, const std::string &text) {
    static const std::string ANY = "{*}";
    const size_t star = pattern.find(ANY);
    if (star == std::string::npos) return pattern == text;
    // The literal head must match here; the rest may start anywhere after it.
    if (text.compare(0, star, pattern, 0, star) != 0) return false;
    const std::string rest = pattern.substr(star + ANY.size());
    // Starting at the end of the head and going up to the text's size lets "{*}" stand for nothing
    // too. For "a{*}c" and "abc", the rest "c" is tried on "bc", then on "c", which matches.
    for (size_t from = star; from <= text.size(); ++from)
        if (sim_match(rest, text.substr(from))) return true;
    return false;
}

std::string sim_with_tty(const std::string &text, const std::string &tty) {
    static const std::string TTY = "{tty}";
    std::string out;
    size_t at = 0;
    // Searches the original text and not the output, so a path that itself held "{tty}" would not
    // be replaced again.
    for (size_t found; (found = text.find(TTY, at)) != std::string::npos; at = found + TTY.size())
        out += text.substr(at, found - at) + tty;
    return out + text.substr(at);
}
