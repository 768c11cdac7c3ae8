// Small programs on the handle interface that bench_host runs next to the demos:
//   bench_handle echo DEVICE          a silent handle answering each b1 click with its two sets
//   bench_handle burst DEVICE         every event as a line "E+object.name=value" on stdout
//   bench_handle two DEVICE1 DEVICE2  two handles, each in its own thread, each as burst; the
//                                     first one's lines on stdout, the second one's on fd 3
#include <ostrel/ostrel.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Room for what the bench sends; a handle says OSTREL_TOO_SMALL rather than cut a field.
constexpr size_t FIELD_SIZE = 64;
constexpr size_t VALUE_SIZE = 256;

struct event {
    char object[FIELD_SIZE];
    char name[FIELD_SIZE];
    char value[VALUE_SIZE];
};

int poll_event(ostrel_panel *panel, event *e, uint32_t timeout_ms) {
    return ostrel_poll(panel, e->object, sizeof e->object, e->name, sizeof e->name, e->value,
                       sizeof e->value, timeout_ms);
}

bool is(const char *a, const char *b) {
    return std::strcmp(a, b) == 0;
}

// A handle on device, open; null (said on stderr) when it cannot be had.
ostrel_panel *open_panel(const char *device) {
    ostrel_options options;
    ostrel_options_init(&options);
    options.device = device;
    ostrel_panel *panel = nullptr;
    int r = ostrel_new(&panel, &options);
    if (r == OSTREL_OK) r = ostrel_open(panel);
    if (r != OSTREL_OK) {
        std::fprintf(stderr, "bench_handle: %s: %s %s\n", device, ostrel_strerror(r),
                     panel != nullptr ? ostrel_os_error(panel) : "");
        ostrel_free(panel);
        return nullptr;
    }
    return panel;
}

int failed(const char *device, int r) {
    std::fprintf(stderr, "bench_handle: %s: %s\n", device, ostrel_strerror(r));
    return 1;
}

// Writes "E+object.name=value" and a newline to out in one piece, as the demo's trace does.
void show(const event &e, FILE *out) {
    char line[4 + sizeof e.object + sizeof e.name + sizeof e.value];
    size_t n = 0;
    const auto put = [&](const char *text) {
        const size_t length = std::strlen(text);
        std::memcpy(line + n, text, length);
        n += length;
    };
    put("E+");
    put(e.object);
    put(".");
    put(e.name);
    put("=");
    put(e.value);
    line[n++] = '\n';
    std::fwrite(line, 1, n, out);
}

// Answers b1 clicks with the two sets and nothing else; any other event is shown on stdout at
// once, so that bench_host sees the program take its sync line.
int echo(const char *device) {
    ostrel_panel *panel = open_panel(device);
    if (panel == nullptr) return 1;
    event e;
    int r;
    while ((r = poll_event(panel, &e, UINT32_MAX)) == OSTREL_OK) {
        if (is(e.object, "b1") && is(e.name, "clicked")) {
            r = ostrel_set(panel, "e1", "text", "\"button1 clicked\"");
            if (r == OSTREL_OK) r = ostrel_set(panel, "a1", "value", "1.gif");
            if (r != OSTREL_OK) break;
        } else {
            show(e, stdout);
            std::fflush(stdout);
        }
    }
    ostrel_free(panel);
    return failed(device, r);
}

// Writes every event to out, buffered. What the handle holds is taken without waiting; only
// when it holds nothing does the buffer go out, before the poll that may block.
int burst(ostrel_panel *panel, const char *device, FILE *out) {
    event e;
    for (;;) {
        uint32_t wait = 0;
        if (ostrel_pending(panel) == 0) {
            std::fflush(out);
            wait = UINT32_MAX;
        }
        const int r = poll_event(panel, &e, wait);
        // What was held made no event (the LF of a CR LF): the next turn may wait.
        if (r == OSTREL_TIMEOUT && wait == 0) continue;
        if (r != OSTREL_OK) return failed(device, r);
        show(e, out);
    }
}

int burst_one(const char *device) {
    ostrel_panel *panel = open_panel(device);
    if (panel == nullptr) return 1;
    const int status = burst(panel, device, stdout);
    ostrel_free(panel);
    return status;
}

// Both handles are open before either thread takes an event.
int burst_two(const char *device1, const char *device2) {
    FILE *second_out = fdopen(3, "w");
    if (second_out == nullptr) {
        std::perror("bench_handle: fd 3");
        return 1;
    }
    ostrel_panel *first = open_panel(device1);
    ostrel_panel *second = first != nullptr ? open_panel(device2) : nullptr;
    if (second == nullptr) {
        ostrel_free(first);
        return 1;
    }
    int status2 = 0;
    std::thread other([&] { status2 = burst(second, device2, second_out); });
    const int status1 = burst(first, device1, stdout);
    other.join();
    ostrel_free(first);
    ostrel_free(second);
    return status1 != 0 ? status1 : status2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && is(argv[1], "echo")) return echo(argv[2]);
    if (argc == 3 && is(argv[1], "burst")) return burst_one(argv[2]);
    if (argc == 4 && is(argv[1], "two")) return burst_two(argv[2], argv[3]);
    std::fprintf(stderr, "usage: bench_handle echo DEVICE | burst DEVICE | two DEVICE1 DEVICE2\n");
    return 2;
}
