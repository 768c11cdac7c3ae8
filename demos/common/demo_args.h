// Command line of the demo programs: [OPTIONS] [DEVICE], options from one table.
#pragma once

#include <cstdint>

// What the command line asks for.
struct demo_options {
    int32_t exit_status; // -1 to go on; otherwise exit with it, the usage printed
    const char *device;  // the panel's port; null for the default one
    uint32_t baud;       // line speed; 0 for the link's default
    int32_t xonxoff;     // 1: software (XON/XOFF) flow control
    int32_t list;        // 1: print the serial ports present instead of running
    int32_t reconnect;   // 1: wait for a port that is missing or lost and open it again
};

// The port that the demos open when no device is given.
#ifdef _WIN32
constexpr const char *DEMO_DEFAULT_PORT = "COM1";
#else
constexpr const char *DEMO_DEFAULT_PORT = "/dev/ttyS0";
#endif

// The port the options name: the device given, or the default one.
const char *demo_port_name(const demo_options &options);

// Reads the command line; help goes to standard output with status 0, a misuse to standard
// error with status 2.
demo_options demo_args(int argc, char **argv, const char *program, const char *about);

// Hands the speed and flow control to the link, for the start to open the port with.
void demo_apply_link_options(const demo_options &options);
