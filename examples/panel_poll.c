/* A program of one's own on the ostrel library, in C, for POSIX: one poll() loop waits on the
 * panel's descriptor and on standard input at once. It greets on the panel, prints each event
 * as "event OBJECT.NAME=VALUE", and takes commands from standard input, one a line:
 *
 *   OBJECT.PROPERTY=VALUE   set a property (the value with its own quotes: e1.text="hi")
 *   OBJECT.PROPERTY?        query a property; prints "reply OBJECT.PROPERTY=VALUE"
 *   q                       quit (status 0)
 *
 * The end of standard input only stops it being read, so the program also runs with none.
 * A lost port ends the program with status 1, a bad command line with status 2.
 */
#define _POSIX_C_SOURCE 200809L

#include <ostrel/ostrel.h>

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Room for one command line of standard input; a longer one is refused whole. */
enum { COMMAND_SIZE = OSTREL_LINE_MAX + 2 };

/* What the loop keeps between turns: the panel and the part of a command read so far. */
typedef struct program {
    ostrel_panel *panel;
    char command[COMMAND_SIZE];
    size_t command_length;
    int command_too_long;
    int input_open;
    int quit;
} program;

/* The speed written in decimal digits only; 0 for anything else. */
static uint32_t parse_baud(const char *text) {
    char *end = NULL;
    unsigned long long baud;
    if (*text < '0' || *text > '9') return 0;
    baud = strtoull(text, &end, 10);
    return *end == '\0' && baud <= UINT32_MAX ? (uint32_t)baud : 0;
}

/* Hands over every event the handle holds; 0, or 1 once the port is lost. */
static int print_events(program *p) {
    char object[OSTREL_LINE_MAX + 1];
    char name[OSTREL_LINE_MAX + 1];
    char value[OSTREL_LINE_MAX + 1];
    int got;
    /* Time-out 0 takes in what has arrived and never blocks. No field is longer than a line,
     * so OSTREL_TOO_SMALL cannot come. */
    while ((got = ostrel_poll(p->panel, object, sizeof object, name, sizeof name, value,
                              sizeof value, 0)) == OSTREL_OK) {
        printf("event %s.%s=%s\n", object, name, value);
    }
    fflush(stdout);
    if (got == OSTREL_LOST || got == OSTREL_NOT_OPEN) {
        fprintf(stderr, "panel_poll: %s: %s\n", ostrel_strerror(got), ostrel_os_error(p->panel));
        return 1;
    }
    return 0;
}

/* Carries out one command line (NUL-terminated, no end mark); 1 once the port is lost. */
static int run_command(program *p, char *line) {
    char *mark = line + strcspn(line, "=?");
    char *dot;
    int done;
    if (strcmp(line, "q") == 0) {
        p->quit = 1;
        return 0;
    }
    dot = memchr(line, '.', (size_t)(mark - line));
    if (*mark == '\0' || dot == NULL || (*mark == '?' && mark[1] != '\0')) {
        fprintf(stderr, "panel_poll: not a command: %s\n", line);
        return 0;
    }
    *dot = '\0';
    if (*mark == '?') {
        char value[OSTREL_LINE_MAX + 1];
        *mark = '\0';
        /* Events that come in while the query waits are queued, not lost: the loop hands
         * them over next, before it waits again. */
        done = ostrel_query(p->panel, line, dot + 1, value, sizeof value);
        if (done == OSTREL_OK)
            printf("reply %s.%s=%s\n", line, dot + 1, value);
        else
            printf("query %s.%s failed: %s\n", line, dot + 1, ostrel_strerror(done));
    } else {
        *mark = '\0';
        done = ostrel_set(p->panel, line, dot + 1, mark + 1);
        if (done != OSTREL_OK) printf("set %s.%s failed: %s\n", line, dot + 1, ostrel_strerror(done));
    }
    fflush(stdout);
    return done == OSTREL_LOST ? 1 : 0;
}

/* Reads what standard input has and carries out the first whole line of it, if any (one a
 * turn, so events are handed over between commands); 1 once the port is lost. */
static int read_command(program *p) {
    while (p->input_open) {
        char byte;
        const ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            p->input_open = 0;
            break;
        }
        if (byte == '\n') {
            const int too_long = p->command_too_long;
            p->command[p->command_length] = '\0';
            p->command_length = 0;
            p->command_too_long = 0;
            if (too_long) {
                fprintf(stderr, "panel_poll: command too long\n");
                return 0;
            }
            return run_command(p, p->command);
        }
        if (p->command_length + 1 < sizeof p->command)
            p->command[p->command_length++] = byte;
        else
            p->command_too_long = 1;
        /* Read on only while more is waiting: the loop must not block on a half line. */
        {
            struct pollfd more = {STDIN_FILENO, POLLIN, 0};
            if (poll(&more, 1, 0) <= 0) break;
        }
    }
    return 0;
}

int main(int argc, char **argv) {
    program p;
    ostrel_options options;
    int made;
    const uint32_t baud = argc == 3 ? parse_baud(argv[2]) : 0;
    if (baud == 0) {
        fprintf(stderr, "usage: panel_poll DEVICE BAUD\n");
        return 2;
    }
    memset(&p, 0, sizeof p);
    p.input_open = 1;
    ostrel_options_init(&options);
    options.device = argv[1];
    options.baud = baud;
    made = ostrel_new(&p.panel, &options);
    if (made != OSTREL_OK) {
        fprintf(stderr, "panel_poll: %s\n", ostrel_strerror(made));
        return 2;
    }
    if (ostrel_open(p.panel) != OSTREL_OK) {
        fprintf(stderr, "panel_poll: cannot open %s: %s\n", argv[1], ostrel_os_error(p.panel));
        ostrel_free(p.panel);
        return 1;
    }
    ostrel_set(p.panel, "e1", "text", "\"Hello from panel_poll\"");

    while (!p.quit) {
        struct pollfd watch[2];
        int ready;
        /* What the handle has taken in already (during a query, or read ahead) does not show
         * on the descriptor: hand it over before waiting. */
        if (ostrel_pending(p.panel) && print_events(&p) != 0) break;
        watch[0].fd = ostrel_fd(p.panel);
        if (watch[0].fd < 0) {
            fprintf(stderr, "panel_poll: %s\n", ostrel_strerror(OSTREL_NOT_OPEN));
            break;
        }
        watch[0].events = POLLIN;
        watch[1].fd = p.input_open ? STDIN_FILENO : -1;
        watch[1].events = POLLIN;
        watch[0].revents = watch[1].revents = 0;
        ready = poll(watch, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            perror("panel_poll: poll");
            break;
        }
        /* A hang-up or an error on the port is found out by the poll of the handle. */
        if (watch[0].revents != 0 && print_events(&p) != 0) break;
        if (watch[1].revents != 0 && read_command(&p) != 0) break;
    }
    ostrel_free(p.panel);
    return p.quit ? 0 : 1;
}
