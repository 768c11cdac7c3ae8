#include "panel/fifo.h"

#include <cstring>

namespace ostrel_impl {

namespace {
bool is_end_mark(uint8_t byte) {
    return byte == '\r' || byte == '\n';
}

// Index of the first CR or LF in bytes[0, n), or n: eight bytes at a time until a word holds
// one, then byte by byte.
uint32_t find_end_mark(const uint8_t *bytes, uint32_t n) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        const uint64_t cr = word ^ (ones * '\r');
        const uint64_t lf = word ^ (ones * '\n');
        if ((((cr - ones) & ~cr) | ((lf - ones) & ~lf)) & highs) break;
    }
    while (i < n && !is_end_mark(bytes[i]))
        ++i;
    return i;
}

} // namespace

void fifo_reset(fifo *f) {
    f->head = f->tail = 0;
}

int32_t ctp_read_line(ctp_state *ctp, fifo *ring, const trace_sink *sink, const char **line) {
    // The ring is taken a contiguous run at a time, up to the first end mark in it.
    const uint32_t mask = fifo_mask(ring);
    while (ring->head != ring->tail) {
        const uint32_t run_end = ring->head > ring->tail ? ring->head : mask + 1;
        uint8_t *run = ring->bytes + ring->tail;
        const uint32_t run_length = run_end - ring->tail;
        const uint32_t mark = find_end_mark(run, run_length);
        const bool ended = mark < run_length;
        if (ctp->ctp_skip) {
            // The tail of an over-long line is thrown away up to its end mark.
            ring->tail = (ring->tail + mark + (ended ? 1 : 0)) & mask;
            if (ended) ctp->ctp_skip = 0;
            continue;
        }
        // Bytes up to the buffer's last place; the one that fills it is the overflow.
        const uint32_t room = ctp->ctp_size - ctp->ctp_cur;
        if (mark >= room) {
            std::memcpy(ctp->ctp_buf + ctp->ctp_cur, run, room);
            ring->tail = (ring->tail + room) & mask;
            trace_say(sink, OSTREL_TRACE_ERROR, "Error: ctp_buf overflow! reset buf");
            ctp->ctp_cur = 0;
            ctp->ctp_skip = 1;
            return -1;
        }
        ring->tail = (ring->tail + mark + (ended ? 1 : 0)) & mask;
        if (ended && ctp->ctp_cur == 0) {
            // A whole line in one run is read where it lies: its end mark becomes its NUL.
            run[mark] = '\0';
            *line = reinterpret_cast<const char *>(run);
            return static_cast<int32_t>(mark);
        }
        std::memcpy(ctp->ctp_buf + ctp->ctp_cur, run, mark);
        ctp->ctp_cur += mark;
        if (ended) {
            // CR or LF ends the line; an end mark with nothing before it is an empty line.
            ctp->ctp_buf[ctp->ctp_cur] = '\0';
            const int32_t length = static_cast<int32_t>(ctp->ctp_cur);
            ctp->ctp_cur = 0;
            *line = ctp->ctp_buf;
            return length;
        }
    }
    return 0;
}

void ctp_drop_empty_lines(ctp_state *ctp, fifo *ring) {
    if (ctp->ctp_cur != 0 || ctp->ctp_skip) return;
    const uint32_t mask = fifo_mask(ring);
    while (ring->tail != ring->head && is_end_mark(ring->bytes[ring->tail]))
        ring->tail = (ring->tail + 1) & mask;
}

void ctp_reset(ctp_state *ctp) {
    ctp->ctp_cur = 0;
    ctp->ctp_skip = 0;
}

} // namespace ostrel_impl
