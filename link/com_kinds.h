// The kinds of link behind the one link interface: a serial port and a network link, each in a
// file of its own per platform. com_kinds.cpp chooses among them by the device name at open and
// by the kind of the open port afterwards; each takes the link interface's calls as they are.
#pragma once

#include "link/com_link.h"

namespace ostrel_impl {

// The serial port (com_posix.cpp, com_win32.cpp).
int32_t serial_open_port(com_link *link, const char *name, bool quiet);
int32_t serial_lost(com_link *link, const char *reason);
void serial_release(com_link *link);
int32_t serial_read(com_link *link, uint8_t *buffer, uint32_t max_bytes);
int32_t serial_read_timeout(com_link *link, uint8_t *buffer, uint32_t max_bytes,
                            uint32_t timeout_ms);
int32_t serial_write_timeout(com_link *link, const uint8_t *buffer, int32_t length,
                             uint32_t timeout_ms, bool *woken);

// The network link, socket:// and rfc2217:// (net_posix.cpp, net_win32.cpp).
int32_t net_open_port(com_link *link, const char *name, const com_address *address, bool quiet);
int32_t net_lost(com_link *link, const char *reason);
void net_release(com_link *link);
int32_t net_read(com_link *link, uint8_t *buffer, uint32_t max_bytes);
int32_t net_read_timeout(com_link *link, uint8_t *buffer, uint32_t max_bytes,
                         uint32_t timeout_ms);
int32_t net_write_timeout(com_link *link, const uint8_t *buffer, int32_t length,
                          uint32_t timeout_ms, bool *woken);

// Says once that the link is lost and keeps the reason as the OS error; 0.
int32_t com_say_lost(com_link *link, const char *reason);

} // namespace ostrel_impl
