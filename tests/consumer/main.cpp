// Links ostrel::ostrel from a parent project: a start on a missing device fails cleanly.
#include <ostrel/com.h>
#include <ostrel/panel.h>
#include <ostrel/text.h>

#include <cstdio>

int main() {
    const int32_t started = panel_start_device("/nonexistent/ostrel-consumer");
    std::printf("start %d open %d length %u\n", static_cast<int>(started),
                static_cast<int>(panel_is_open()), static_cast<unsigned>(text_length("ostrel")));
    return started == -1 && panel_is_open() == 0 && com_is_open == 0 ? 0 : 1;
}
