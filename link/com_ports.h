/** @file com_ports.h
 *  The serial ports present on this machine, for a program to show or to pick one from.
 */
#ifndef OSTREL_COM_PORTS_H
#define OSTREL_COM_PORTS_H

#include "ostrel_api.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Sizes of a port's texts, NUL included. */
enum {
    COM_PORT_NAME_SIZE = 128, /**< bytes of a port's name */
    COM_PORT_ABOUT_SIZE = 256 /**< bytes of its description */
};

/** One serial port: the name to open it by and what is known of it. */
typedef struct com_port_info {
    /** The device to open, as com_open_device takes it ("/dev/ttyUSB0", "COM3"); the part the
     *  system reports holds only visible bytes, no space. */
    char name[COM_PORT_NAME_SIZE];
    /** Maker, product, bus or driver, and on Linux a stable /dev/serial/by-id name; control
     *  bytes are shown as '?'; may be empty. */
    char about[COM_PORT_ABOUT_SIZE];
} com_port_info;

/** Fills ports with at most max_ports of the ports present, in name order (COM2 before COM10),
 *  and returns how many are present, which is more than max_ports when some did not fit; -1
 *  with errno set when they cannot be listed. */
OSTREL_API int32_t com_list_ports(com_port_info *ports, uint32_t max_ports);

#ifndef _WIN32
/** Linux: com_list_ports over the sysfs tree at sys_root and the device directory dev_dir
 *  (com_list_ports takes "/sys" and "/dev"). */
OSTREL_API int32_t com_list_ports_at(const char *sys_root, const char *dev_dir,
                                     com_port_info *ports, uint32_t max_ports);
#endif

#ifdef __cplusplus
}
#endif

#endif
