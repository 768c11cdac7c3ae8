// Command line of the demo programs: an optional device, -h/--help.
#pragma once

#include <cstdint>

// Reads "[DEVICE]" or "-h"/"--help"; -1 to go on (device_out is null for the default port),
// otherwise the exit status after the usage has been printed (0 for help, 2 for a misuse).
int32_t demo_args(int argc, char **argv, const char *program, const char *about,
                  const char **device_out);
