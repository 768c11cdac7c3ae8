#include "panel/fifo.h"

#include <cstdio>

fifo rx_fifo;
ctp_state ctp;

namespace {
bool is_end_mark(uint8_t byte) {
    return byte == '\r' || byte == '\n';
}
} // namespace

void fifo_full_message() {
    std::printf("Error: Fifo is full!\n");
}

void fifo_reset(fifo *f) {
    f->head = f->tail = 0;
}

uint32_t fifo_count(const fifo *f) {
    return (f->head - f->tail) & (FIFO_SIZE - 1);
}

uint32_t fifo_room(const fifo *f) {
    return FIFO_SIZE - 1 - fifo_count(f);
}

int32_t ctp_read_line() {
    uint8_t byte;
    while (fifo_io(&rx_fifo, &byte, FIFO_GET) == 0) {
        if (ctp.ctp_skip) {
            // The tail of an over-long line is thrown away up to its end mark.
            if (is_end_mark(byte)) ctp.ctp_skip = 0;
            continue;
        }
        if (is_end_mark(byte)) {
            // CR or LF ends the line; an end mark with nothing before it is an empty line.
            ctp.ctp_buf[ctp.ctp_cur] = '\0';
            const int32_t length = static_cast<int32_t>(ctp.ctp_cur);
            ctp.ctp_cur = 0;
            return length;
        }
        ctp.ctp_buf[ctp.ctp_cur++] = static_cast<char>(byte);
        if (ctp.ctp_cur == CTP_BUF_SIZE) {
            std::printf("Error: ctp_buf overflow! reset buf\n");
            ctp.ctp_cur = 0;
            ctp.ctp_skip = 1;
            return -1;
        }
    }
    return 0;
}

void ctp_reset() {
    ctp.ctp_cur = 0;
    ctp.ctp_skip = 0;
}
