// Byte at a time into and out of a panel's receive ring, as the tests fill and drain it (the
// library itself reads straight into an empty ring and never drops a byte).
#pragma once

#include "panel/fifo.h"

namespace ostrel_impl {

constexpr uint8_t FIFO_GET = 0;
constexpr uint8_t FIFO_PUT = 1;

// FIFO_PUT stores *byte_ref (dropping the oldest byte when full, said to sink) and returns 0;
// any other direction takes the oldest byte into *byte_ref, returning 0, or -1 when empty.
inline int32_t fifo_io(fifo *f, uint8_t *byte_ref, uint8_t direction,
                       const trace_sink *sink = nullptr) {
    if (direction == FIFO_PUT) {
        // A full ring keeps the newest bytes: the oldest one goes.
        const uint32_t mask = fifo_mask(f);
        if (((f->head + 1) & mask) == f->tail) {
            f->tail = (f->tail + 1) & mask;
            trace_say(sink, OSTREL_TRACE_ERROR, "Error: Fifo is full!");
        }
        f->bytes[f->head] = *byte_ref;
        f->head = (f->head + 1) & mask;
        return 0;
    }
    if (f->head == f->tail) return -1;
    *byte_ref = f->bytes[f->tail];
    f->tail = (f->tail + 1) & fifo_mask(f);
    return 0;
}

} // namespace ostrel_impl
