/*
 * Orders port names by the numbers inside them, keeps a bounded sorted list of ports, and checks
 * or cleans the text that describes them. Insertion places each port by the name comparison and
 * keeps counting past the end of the array, so the caller can see that some did not fit.
 * Descriptions grow piece by piece in a fixed-size buffer, and the name check stands apart:
 * insertion does not call it. All state is the caller's, so the count must start at 0 and the same
 * array be passed each time.
 */
#include "link/com_ports_private.h"

#include <cstring>

namespace ostrel_impl {

namespace {

int is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// A control byte, or DEL.
int is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

} // namespace

// Compares digit runs as numbers and other bytes one by one, so "COM2" comes before "COM10": after
// "COM" the runs have one and two digits, and the shorter is smaller.
int32_t com_ports_compare(const char *a, const char *b) {
    const auto *p = reinterpret_cast<const unsigned char *>(a);
    const auto *q = reinterpret_cast<const unsigned char *>(b);
    while (*p != 0 && *q != 0) {
        if (is_digit(*p) && is_digit(*q)) {
            // Leading zeros do not count; then the longer run is the larger number.
            while (*p == '0' && is_digit(p[1]))
                ++p;
            while (*q == '0' && is_digit(q[1]))
                ++q;
            size_t p_digits = 0;
            size_t q_digits = 0;
            while (is_digit(p[p_digits]))
                ++p_digits;
            while (is_digit(q[q_digits]))
                ++q_digits;
            if (p_digits != q_digits) return p_digits < q_digits ? -1 : 1;
            // Runs of equal length sort by value when compared as bytes. Nothing is converted to
            // an integer, so a long run cannot overflow.
            const int order = std::memcmp(p, q, p_digits);
            if (order != 0) return order < 0 ? -1 : 1;
            p += p_digits;
            q += q_digits;
            continue;
        }
        if (*p != *q) return *p < *q ? -1 : 1;
        ++p;
        ++q;
    }
    // At least one name has ended here, and its NUL sorts a name before its longer forms.
    if (*p != *q) return *p < *q ? -1 : 1;
    // Equal by value ("ttyS01", "ttyS1"): the bytes still give one order.
    const int order = std::strcmp(a, b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The array holds the lowest names met so far, sorted; count is the number offered, which may be
// larger.
void com_ports_insert(com_port_info *ports, uint32_t max_ports, uint32_t *count,
                      const com_port_info *port) {
    const uint32_t kept = *count < max_ports ? *count : max_ports;
    if (*count < UINT32_MAX) ++*count;
    // Searches from the end and stops at an equal name, so duplicates are kept in order of
    // arrival.
    uint32_t at = kept;
    while (at > 0 && com_ports_compare(port->name, ports[at - 1].name) < 0)
        --at;
    // Sorts after all kept ports in a full array, or the array has no room at all; the port is
    // counted but not stored.
    if (at >= max_ports) return;
    // The last kept port falls off the end when the array is full.
    const uint32_t moved = (kept < max_ports ? kept : max_ports - 1) - at;
    // With four of four kept and at 1, moved is 2: entries 1 and 2 move to 2 and 3, over the old
    // last one. The ranges overlap, hence memmove.
    std::memmove(&ports[at + 1], &ports[at], moved * sizeof *ports);
    ports[at] = *port;
}

// The buffer must already hold a terminated text, empty for the first piece.
void com_ports_append(char *about, const char *text) {
    size_t length = std::strlen(about);
    const auto *from = reinterpret_cast<const unsigned char *>(text);
    while (*from != 0 && length + 1 < COM_PORT_ABOUT_SIZE) {
        about[length++] = is_control(*from) ? '?' : static_cast<char>(*from);
        ++from;
    }
    about[length] = 0;
    if (*from == 0) return;
    // Cut off: drop a UTF-8 sequence that lost its tail.
    size_t start = length;
    while (start > 0 && (static_cast<unsigned char>(about[start - 1]) & 0xc0) == 0x80)
        --start;
    if (start == 0) return;
    const auto lead = static_cast<unsigned char>(about[start - 1]);
    const size_t needed = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    // A two-byte character cut after its lead has 1 byte of the 2 needed, so the text ends before
    // it; a complete last character stays.
    if (needed > 1 && length - (start - 1) < needed) about[start - 1] = 0;
}

// The length limit leaves room for the NUL. Bytes from 0x80 up pass, so names need not be ASCII.
int32_t com_ports_name_ok(const char *text) {
    const size_t length = std::strlen(text);
    if (length == 0 || length >= COM_PORT_NAME_SIZE) return 0;
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_control(c) || c == ' ') return 0;
    }
    return 1;
}

} // namespace ostrel_impl
