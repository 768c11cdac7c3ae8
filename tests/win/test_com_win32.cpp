// Drives the Windows serial port link step by step for a peer on the other end of COM1.
// Each line on standard input is one step with its expected outcome; each step answers
// with one line "ok ..." or "FAIL ...". The exit status is 1 when any step failed.
//
//   open [NAME]                            open COM1 (com_open) or NAME; it must succeed
//   open_fails NAME                        opening NAME must fail and leave the link closed
//   reopen RESULT                          one com_reopen with result RESULT (0 or -1)
//   baud N                                 com_set_baud(N) for later opens
//   xonxoff ON                             com_set_xonxoff(ON) for later opens
//   write HEX                              one com_write of the bytes; it must succeed
//   write_pattern N RESULT MIN_MS MAX_MS   one com_write of N bytes (byte i is i % 251) with
//                                          result RESULT (0, or 1 for nonzero) in the time
//   read MAX HEX MIN_MS MAX_MS             one com_read; exactly HEX ("-": none) in the time
//   read_timeout MAX T HEX MIN_MS MAX_MS   one com_read_timeout of T ms; as read
//   cpu_mark                               notes the process's CPU time so far
//   cpu_since MAX_MS                       at most MAX_MS of CPU time used since cpu_mark
//   close                                  com_close; closed afterwards, after its pause
//                                          (Sleep(100) can end after 88 ms under Wine)
//   quit
#include "link/com.h"
#include "link/com_link.h"
#include "panel/panel_private.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>

using namespace ostrel_impl;

namespace {

// The default panel's link, which the public link calls work on.
com_link *const L = &panel_default()->link;

int failures = 0;
uint64_t cpu_marked_ms = 0;

// User and kernel time of this process.
uint64_t cpu_ms() {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    const auto ticks = [](FILETIME t) {
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10000;
}

uint64_t now_ms() {
    return GetTickCount64();
}

void result(bool ok, const char *what) {
    if (!ok) failures++;
    std::printf("%s %s\n", ok ? "ok" : "FAIL", what);
}

// Decodes HEX ("-" for none) into bytes; -1 when it is not hex.
int decode(const char *hex, uint8_t *bytes, int size) {
    if (std::strcmp(hex, "-") == 0) return 0;
    const int length = static_cast<int>(std::strlen(hex));
    if (length % 2 != 0 || length / 2 > size) return -1;
    for (int i = 0; i < length / 2; i++) {
        unsigned value = 0;
        if (std::sscanf(hex + 2 * i, "%2x", &value) != 1) return -1;
        bytes[i] = static_cast<uint8_t>(value);
    }
    return length / 2;
}

void encode(const uint8_t *bytes, int length, char *hex) {
    hex[0] = '\0';
    for (int i = 0; i < length; i++)
        std::sprintf(hex + 2 * i, "%02x", bytes[i]);
}

constexpr int MAX_BYTES = 8192;
uint8_t expected[MAX_BYTES];
uint8_t got[MAX_BYTES];
char line[4 * MAX_BYTES];
char what[4 * MAX_BYTES + 256];
char got_hex[2 * MAX_BYTES + 1];
constexpr int PATTERN_BYTES = 1 << 20;
uint8_t pattern[PATTERN_BYTES];

// Checks one read's bytes and time against the step's expectations.
void check_read(const char *step, int32_t n, int want, uint64_t elapsed, unsigned min_ms,
                unsigned max_ms) {
    const bool bytes_ok = n == want && std::memcmp(got, expected, static_cast<size_t>(want)) == 0;
    const bool time_ok = elapsed >= min_ms && elapsed <= max_ms;
    encode(got, n > 0 && n <= MAX_BYTES ? n : 0, got_hex);
    std::snprintf(what, sizeof what, "%s: %ld bytes after %llu ms%s%s", step, static_cast<long>(n),
                  static_cast<unsigned long long>(elapsed),
                  bytes_ok ? "" : ", wrong bytes: ", bytes_ok ? "" : got_hex);
    if (!time_ok)
        std::snprintf(what + std::strlen(what), sizeof what - std::strlen(what),
                      ", expected %u to %u ms", min_ms, max_ms);
    result(bytes_ok && time_ok, what);
}

void step(char *text) {
    char *words[8] = {};
    int count = 0;
    for (char *word = std::strtok(text, " \r\n"); word && count < 8;
         word = std::strtok(nullptr, " \r\n"))
        words[count++] = word;
    if (count == 0) return;
    const char *verb = words[0];
    if (std::strcmp(verb, "open") == 0) {
        int32_t rc = 0;
        if (count > 1)
            rc = com_open_device(words[1]);
        else
            com_open();
        std::snprintf(what, sizeof what, "open %s: result %ld, is_open %ld",
                      count > 1 ? words[1] : "(default)", static_cast<long>(rc),
                      static_cast<long>(L->is_open));
        result(rc == 0 && L->is_open == 1, what);
    } else if (std::strcmp(verb, "open_fails") == 0 && count == 2) {
        const int32_t rc = com_open_device(words[1]);
        // A closed link neither blocks nor sends.
        const uint64_t start = now_ms();
        const int32_t read = com_read(got, 16);
        const int32_t timed = com_read_timeout(L, got, 16, 1000);
        const int32_t written = com_write(reinterpret_cast<const uint8_t *>("x"), 1);
        const uint64_t elapsed = now_ms() - start;
        std::snprintf(what, sizeof what,
                      "open_fails %s: result %ld, is_open %ld, read %ld, timed read %ld, "
                      "write %ld, %llu ms",
                      words[1], static_cast<long>(rc), static_cast<long>(L->is_open),
                      static_cast<long>(read), static_cast<long>(timed), static_cast<long>(written),
                      static_cast<unsigned long long>(elapsed));
        result(rc == -1 && L->is_open == 0 && read == 0 && timed == 0 && written == 0 &&
                   elapsed < 100,
               what);
    } else if (std::strcmp(verb, "reopen") == 0 && count == 2) {
        const int32_t want = std::atoi(words[1]);
        const int32_t rc = com_reopen(L);
        std::snprintf(what, sizeof what, "reopen: result %ld, is_open %ld",
                      static_cast<long>(rc), static_cast<long>(L->is_open));
        result(rc == want && L->is_open == (rc == 0 ? 1 : 0), what);
    } else if (std::strcmp(verb, "baud") == 0 && count == 2) {
        com_set_baud(static_cast<uint32_t>(std::strtoul(words[1], nullptr, 10)));
        result(true, "baud");
    } else if (std::strcmp(verb, "xonxoff") == 0 && count == 2) {
        com_set_xonxoff(std::atoi(words[1]));
        result(true, "xonxoff");
    } else if (std::strcmp(verb, "write") == 0 && count == 2) {
        const int length = decode(words[1], expected, MAX_BYTES);
        const int32_t rc = length < 0 ? 0 : com_write(expected, length);
        std::snprintf(what, sizeof what, "write %d bytes: result %ld", length,
                      static_cast<long>(rc));
        result(rc != 0, what);
    } else if (std::strcmp(verb, "write_pattern") == 0 && count == 5) {
        const int length = std::atoi(words[1]);
        const int want = std::atoi(words[2]);
        for (int i = 0; i < length && i < PATTERN_BYTES; i++)
            pattern[i] = static_cast<uint8_t>(i % 251);
        const uint64_t start = now_ms();
        const int32_t rc = length <= PATTERN_BYTES ? com_write(pattern, length) : -1;
        const uint64_t elapsed = now_ms() - start;
        const unsigned min_ms = static_cast<unsigned>(std::atoi(words[3]));
        const unsigned max_ms = static_cast<unsigned>(std::atoi(words[4]));
        std::snprintf(what, sizeof what, "write_pattern %d bytes: result %ld after %llu ms", length,
                      static_cast<long>(rc), static_cast<unsigned long long>(elapsed));
        result(rc >= 0 && (rc != 0) == (want != 0) && elapsed >= min_ms && elapsed <= max_ms, what);
    } else if (std::strcmp(verb, "read") == 0 && count == 5) {
        const unsigned max = static_cast<unsigned>(std::atoi(words[1]));
        const int want = decode(words[2], expected, MAX_BYTES);
        const uint64_t start = now_ms();
        const int32_t n = max <= MAX_BYTES ? com_read(got, max) : -1;
        check_read("read", n, want, now_ms() - start, static_cast<unsigned>(std::atoi(words[3])),
                   static_cast<unsigned>(std::atoi(words[4])));
    } else if (std::strcmp(verb, "read_timeout") == 0 && count == 6) {
        const unsigned max = static_cast<unsigned>(std::atoi(words[1]));
        const unsigned timeout = static_cast<unsigned>(std::atoi(words[2]));
        const int want = decode(words[3], expected, MAX_BYTES);
        const uint64_t start = now_ms();
        const int32_t n = max <= MAX_BYTES ? com_read_timeout(L, got, max, timeout) : -1;
        check_read("read_timeout", n, want, now_ms() - start,
                   static_cast<unsigned>(std::atoi(words[4])),
                   static_cast<unsigned>(std::atoi(words[5])));
    } else if (std::strcmp(verb, "cpu_mark") == 0) {
        cpu_marked_ms = cpu_ms();
        result(true, "cpu_mark");
    } else if (std::strcmp(verb, "cpu_since") == 0 && count == 2) {
        const uint64_t used = cpu_ms() - cpu_marked_ms;
        const uint64_t limit = static_cast<uint64_t>(std::atoi(words[1]));
        std::snprintf(what, sizeof what, "cpu_since: %llu ms of CPU time, at most %llu",
                      static_cast<unsigned long long>(used),
                      static_cast<unsigned long long>(limit));
        result(used <= limit, what);
    } else if (std::strcmp(verb, "close") == 0) {
        const uint64_t start = now_ms();
        com_close();
        const uint64_t elapsed = now_ms() - start;
        std::snprintf(what, sizeof what, "close: is_open %ld, %llu ms",
                      static_cast<long>(L->is_open), static_cast<unsigned long long>(elapsed));
        result(L->is_open == 0 && elapsed >= 50, what);
    } else {
        std::snprintf(what, sizeof what, "unknown step: %s", verb);
        result(false, what);
    }
}

} // namespace

int main() {
    // The peer reads every line as it comes, the link's own messages among them.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strncmp(line, "quit", 4) == 0) break;
        step(line);
    }
    return failures > 0 ? 1 : 0;
}
