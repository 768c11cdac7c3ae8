/* A C program with globals of its own named as the library's insides are (ctp, text_length,
 * rx_fifo, fifo_reset): it links with the static library, its calls reach its own functions,
 * and the library still works (a start on a missing device fails cleanly). Prints one line
 * and exits 0 when all held. */
#include <ostrel/ostrel.h>
#include <ostrel/panel.h>

#include <stdio.h>
#include <string.h>

int ctp = 7;
unsigned char rx_fifo[4];

size_t text_length(const char *text) {
    return strlen(text) + 1000;
}

void fifo_reset(unsigned char *fifo) {
    memset(fifo, 0x5a, sizeof rx_fifo);
}

int main(int argc, char **argv) {
    const char *device = argc > 1 ? argv[1] : "/nonexistent/ostrel-own-names";
    ostrel_options options;
    ostrel_panel *panel = NULL;
    int made, opened;
    int32_t started;
    size_t length;

    fifo_reset(rx_fifo);
    length = text_length("ostrel");
    started = panel_start_device(device);
    ostrel_options_init(&options);
    options.device = device;
    made = ostrel_new(&panel, &options);
    opened = made == OSTREL_OK ? ostrel_open(panel) : made;
    ostrel_free(panel);
    printf("own ctp %d text_length %u rx_fifo %d; start %d open %d handle %s\n", ctp,
           (unsigned)length, rx_fifo[3], (int)started, (int)panel_is_open(),
           ostrel_strerror(opened));
    return ctp == 7 && length == 1006 && rx_fifo[3] == 0x5a && started == -1 &&
                   panel_is_open() == 0 && opened == OSTREL_OPEN_FAILED
               ? 0
               : 1;
}
