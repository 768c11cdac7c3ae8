#include "demos/common/demo_args.h"

#include <cstdio>
#include <cstring>

namespace {

#ifdef _WIN32
constexpr const char *DEFAULT_PORT = "COM1";
#else
constexpr const char *DEFAULT_PORT = "/dev/ttyS0";
#endif

void usage(std::FILE *to, const char *program, const char *about) {
    std::fprintf(to,
                 "usage: %s [DEVICE]\n"
                 "%s\n"
                 "DEVICE is the panel's serial port (default %s).\n"
                 "  -h, --help  show this help and exit\n",
                 program, about, DEFAULT_PORT);
}

} // namespace

int32_t demo_args(int argc, char **argv, const char *program, const char *about,
                  const char **device_out) {
    *device_out = nullptr;
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        usage(stdout, program, about);
        return 0;
    }
    // One device at most, and no option but help.
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        usage(stderr, program, about);
        return 2;
    }
    if (argc == 2) *device_out = argv[1];
    return -1;
}
