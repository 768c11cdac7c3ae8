// A program that only writes: it sets a property every 200 ms and never reads, printing each
// set's result and whether the link is open. It ends with status 0 three sets after the link
// closed, with 1 when it never did within a minute, with 2 when the start failed.
//
//   test_set_timer [DEVICE]        the default port without DEVICE
#include "panel/panel.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr int SET_INTERVAL_MS = 200;
constexpr int MAX_SETS = 300;
constexpr int SETS_AFTER_CLOSE = 3;

} // namespace

int main(int argc, char **argv) {
    const int32_t started = argc > 1 ? panel_start_device(argv[1]) : panel_start();
    if (started != 0) return 2;
    int after_close = 0;
    for (int i = 1; i <= MAX_SETS; i++) {
        char value[16];
        std::snprintf(value, sizeof value, "%d", i);
        const int32_t result = panel_set("n0", "val", value);
        std::printf("set %d: %d open %d\n", i, static_cast<int>(result),
                    static_cast<int>(panel_is_open()));
        std::fflush(stdout);
        if (!panel_is_open() && ++after_close == SETS_AFTER_CLOSE) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(SET_INTERVAL_MS));
    }
    return 1;
}
