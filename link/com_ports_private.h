// The parts of the port listing that every platform shares, and its sizes.
#pragma once

#include "link/com_ports.h"

#include <cstdint>

namespace ostrel_impl {

constexpr uint32_t COM_PORTS_PATH_SIZE = 512;    // a sysfs or device path the listing builds
constexpr uint32_t COM_PORTS_ATTR_SIZE = 128;    // bytes read of one sysfs attribute
constexpr uint32_t COM_PORTS_DIRENT_SIZE = 4096; // directory entries read at a time
constexpr uint32_t COM_PORTS_WALK_MAX = 16;      // levels walked up from a tty to its USB device
constexpr uint32_t COM_PORTS_DOS_MAX = 256;      // COMn names tried without a device map

static_assert(COM_PORTS_PATH_SIZE >= COM_PORT_NAME_SIZE, "a port name is built as a path");
static_assert(COM_PORTS_ATTR_SIZE < COM_PORT_ABOUT_SIZE, "an attribute fits a description");

// Natural order of names: runs of digits compare by their value ("COM2" before "COM10").
int32_t com_ports_compare(const char *a, const char *b);

// Counts port and keeps it in ports if it is among the max_ports lowest names so far, which
// stay in order.
void com_ports_insert(com_port_info *ports, uint32_t max_ports, uint32_t *count,
                      const com_port_info *port);

// Appends text to a description, control bytes as '?', cut at a character's start when full.
void com_ports_append(char *about, const char *text);

// 1 when text fits a port name and holds only visible bytes.
int32_t com_ports_name_ok(const char *text);

// Windows: the ports that have a DOS device name COM1 to COM256, without the device map.
int32_t com_ports_from_dos_names(com_port_info *ports, uint32_t max_ports);

} // namespace ostrel_impl
