#include "panel/fifo.h"

#include <cstring>

namespace ostrel_impl {

namespace {
bool is_end_mark(uint8_t byte) {
    return byte == '\r' || byte == '\n';
}

void say(const trace_sink *sink, const char *text) {
    trace_text(sink, OSTREL_TRACE_ERROR, text, std::strlen(text));
}
} // namespace

void fifo_full_message(const trace_sink *sink) {
    say(sink, "Error: Fifo is full!");
}

void fifo_reset(fifo *f) {
    f->head = f->tail = 0;
}

int32_t ctp_read_line(ctp_state *ctp, fifo *ring, const trace_sink *sink) {
    uint8_t byte;
    while (fifo_io(ring, &byte, FIFO_GET) == 0) {
        if (ctp->ctp_skip) {
            // The tail of an over-long line is thrown away up to its end mark.
            if (is_end_mark(byte)) ctp->ctp_skip = 0;
            continue;
        }
        if (is_end_mark(byte)) {
            // CR or LF ends the line; an end mark with nothing before it is an empty line.
            ctp->ctp_buf[ctp->ctp_cur] = '\0';
            const int32_t length = static_cast<int32_t>(ctp->ctp_cur);
            ctp->ctp_cur = 0;
            return length;
        }
        ctp->ctp_buf[ctp->ctp_cur++] = static_cast<char>(byte);
        if (ctp->ctp_cur == ctp->ctp_size) {
            say(sink, "Error: ctp_buf overflow! reset buf");
            ctp->ctp_cur = 0;
            ctp->ctp_skip = 1;
            return -1;
        }
    }
    return 0;
}

void ctp_reset(ctp_state *ctp) {
    ctp->ctp_cur = 0;
    ctp->ctp_skip = 0;
}

} // namespace ostrel_impl
