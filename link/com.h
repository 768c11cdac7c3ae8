/** @file com.h
 *  The default panel's serial port, for the panel operations of panel.h: the speed and flow
 *  control its opens apply, a raw read and write, and the close that stops the link.
 */
#ifndef OSTREL_COM_H
#define OSTREL_COM_H

#include "ostrel_api.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Opens the default device ("COM1" on Windows, /dev/ttyS0 elsewhere) at 115200 8N1, or at
 *  the speed that com_set_baud chose. */
OSTREL_API void com_open(void);

/** Opens the named device with the same settings, a line cut short on the port held finished
 *  first (the new device begins with the next whole line); 0 when open, -1 after printing why
 *  not. A name is a serial port's, or a serial server's socket://HOST:PORT (raw TCP) or
 *  rfc2217://HOST:PORT (Telnet with RFC 2217), HOST a name, an IPv4 address or [IPv6]. */
OSTREL_API int32_t com_open_device(const char *name);

/** Finishes a line cut short, lets the device take the output for up to the write time-out,
 *  clears DTR, discards what is left in the driver queues, releases the port, then pauses
 *  100 ms. */
OSTREL_API void com_close(void);

/** Blocks until bytes arrive and returns at most max_bytes of them; 0 when closed or lost. */
OSTREL_API int32_t com_read(uint8_t *buffer, uint32_t max_bytes);

/** Writes the whole buffer within the write time-out, after the rest of a line cut short;
 *  nonzero when all was sent, 0 otherwise. */
OSTREL_API int32_t com_write(const uint8_t *buffer, int32_t length);

/** The speed that later opens apply (default 115200); one the platform refuses, 0 among them,
 *  fails those opens with the reason. */
OSTREL_API void com_set_baud(uint32_t baud);

/** 1: later opens turn software (XON/XOFF) flow control on; 0 (default): they turn it off,
 *  whatever the port had. */
OSTREL_API void com_set_xonxoff(int32_t on);

/** Reads a device name without opening it: 0 when it is a serial port's or a well-formed
 *  network name, -1 with the part that is wrong in reason (size bytes, cut to fit) otherwise. */
OSTREL_API int32_t com_check_device(const char *name, char *reason, size_t size);

#ifdef __cplusplus
}
#endif

#endif
