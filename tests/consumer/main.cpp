// Links ostrel::ostrel from a parent project: a start on a missing device fails cleanly, on the
// default panel and on a handle alike.
#include <ostrel/com.h>
#include <ostrel/ostrel.hpp>
#include <ostrel/panel.h>

#include <cstdio>

int main() {
    const char *device = "/nonexistent/ostrel-consumer";
    const int32_t started = panel_start_device(device);
    ostrel::Panel panel(device);
    const ostrel::Result opened = panel.open();
    std::printf("start %d open %d handle %d\n", static_cast<int>(started),
                static_cast<int>(panel_is_open()), opened.code());
    return started == -1 && panel_is_open() == 0 && opened.code() == OSTREL_OPEN_FAILED &&
                   !panel.is_open()
               ? 0
               : 1;
}
