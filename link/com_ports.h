// The serial ports present on this machine, for a program to show or to pick one from.
#pragma once

#include <cstdint>

constexpr uint32_t COM_PORT_NAME_SIZE = 128;  // bytes of a port's name, NUL included
constexpr uint32_t COM_PORT_ABOUT_SIZE = 256; // bytes of its description, NUL included

// One serial port: the name to open it by and what is known of it.
struct com_port_info {
    // The device to open, as com_open_device takes it ("/dev/ttyUSB0", "COM3"); the part the
    // system reports holds only visible bytes, no space.
    char name[COM_PORT_NAME_SIZE];
    // Maker, product, bus or driver, and on Linux a stable /dev/serial/by-id name; control
    // bytes are shown as '?'; may be empty.
    char about[COM_PORT_ABOUT_SIZE];
};

// Fills ports with at most max_ports of the ports present, in name order (COM2 before COM10),
// and returns how many are present, which is more than max_ports when some did not fit; -1
// with errno set when they cannot be listed.
int32_t com_list_ports(com_port_info *ports, uint32_t max_ports);

#ifndef _WIN32
// Linux: com_list_ports over the sysfs tree at sys_root and the device directory dev_dir
// (com_list_ports takes "/sys" and "/dev").
int32_t com_list_ports_at(const char *sys_root, const char *dev_dir, com_port_info *ports,
                          uint32_t max_ports);
#endif
