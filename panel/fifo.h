// The receive ring and the line assembler that cuts its bytes into lines.
#pragma once

#include "panel/limits.h"

#include <cstdint>

namespace ostrel_impl {

struct fifo {
    uint8_t bytes[FIFO_LARGE_SIZE];
    uint32_t head;  // where the next byte is stored
    uint32_t tail;  // the oldest byte not yet taken
    uint32_t mask;  // the size in use less one, which the indices are masked with
};

// The ring's size less one.
inline uint32_t fifo_mask(const fifo *f) {
    return f->mask;
}

// Empties the ring; a partially assembled line survives.
void fifo_reset(fifo *f);

// Number of bytes waiting in the ring.
inline uint32_t fifo_count(const fifo *f) {
    return (f->head - f->tail) & fifo_mask(f);
}

struct ctp_state {
    char ctp_buf[LINE_BUF_SIZE]; // the line being assembled; a returned line, NUL-terminated
    uint32_t ctp_cur;            // where the next byte goes
    uint32_t ctp_skip;           // 1 while the tail of an over-long line is being discarded
    uint32_t ctp_size;           // the buffer's size in use: a line holds one less
};

// Assembles from the ring: the length of a complete line, with *line pointing at it (in the
// ring where it lies whole, else in ctp->ctp_buf; valid until the ring takes more bytes), 0
// when no line is complete (or an empty line ended), -1 when the line overflowed the buffer
// (said to sink).
int32_t ctp_read_line(ctp_state *ctp, fifo *ring, const trace_sink *sink, const char **line);

// Takes the end marks that stand next in the ring when no line is begun: each is an empty
// line, which holds nothing.
void ctp_drop_empty_lines(ctp_state *ctp, fifo *ring);

// Forgets any partial line.
void ctp_reset(ctp_state *ctp);

} // namespace ostrel_impl
