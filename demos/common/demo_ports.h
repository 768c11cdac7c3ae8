// The demos' list of serial ports: one port a line, its name and what is known of it.
#pragma once

#include "link/com_ports.h"

#include <cstdint>
#include <cstdio>

constexpr uint32_t DEMO_PORTS_MAX = 64; // ports a demo lists

// Prints "NAME  ABOUT" for each of the shown ports of count present, "no serial ports found"
// for none, or why they could not be listed (count -1, errno set); returns the exit status.
int32_t demo_print_ports(std::FILE *out, const com_port_info *ports, int32_t count, uint32_t shown);

// Lists this machine's serial ports on standard output; returns the exit status.
int32_t demo_list_ports();
