// Links ostrel::ostrel from a parent project: a start on a missing device fails cleanly, through
// the default panel and through a handle.
#include <ostrel/com.h>
#include <ostrel/ostrel.h>
#include <ostrel/panel.h>

#include <cstdio>

int main() {
    const char *device = "/nonexistent/ostrel-consumer";
    const int32_t started = panel_start_device(device);
    ostrel_options options;
    ostrel_options_init(&options);
    options.device = device;
    ostrel_panel *panel = nullptr;
    const int made = ostrel_new(&panel, &options);
    const int opened = made == OSTREL_OK ? ostrel_open(panel) : made;
    const int handle_open = made == OSTREL_OK ? ostrel_is_open(panel) : -1;
    ostrel_free(panel);
    std::printf("start %d open %d handle %d open %d\n", static_cast<int>(started),
                static_cast<int>(panel_is_open()), opened, handle_open);
    return started == -1 && panel_is_open() == 0 && opened == OSTREL_OPEN_FAILED &&
                   handle_open == 0
               ? 0
               : 1;
}
