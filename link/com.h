// The one serial port of the process: open with fixed settings, read, write, close.
#pragma once

#include <cstdint>

// 1 while the port is open and usable, 0 otherwise (never written by callers).
extern int32_t com_is_open;

// Opens the default device ("COM1" on Windows, /dev/ttyS0 elsewhere) at 115200 8N1, or at the
// speed that com_set_baud chose.
void com_open();

// Opens the named device with the same settings; returns 0 when open, -1 after printing why not.
int32_t com_open_device(const char *name);

// What com_reopen gives when no open has named a device it could try again (none was made, or
// the name did not fit).
constexpr int32_t COM_NO_DEVICE = -2;

// Opens the device of the last com_open or com_open_device again (letting go of it first when
// open) with the settings in force, printing nothing; 0 when open, -1 when it did not open,
// COM_NO_DEVICE when there is nothing to try.
int32_t com_reopen();

// Waits ms milliseconds without using the processor, console output flushed first (the pause
// between tries to open a port).
void com_pause(uint32_t ms);

// Lets the device take the output for up to the write time-out, clears DTR, discards what is
// left in the driver queues, releases the port, then pauses 100 ms.
void com_close();

// Blocks until bytes arrive and returns at most max_bytes of them; 0 when closed or lost.
int32_t com_read(uint8_t *buffer, uint32_t max_bytes);

// Like com_read, but returns 0 when nothing arrived within timeout_ms.
int32_t com_read_timeout(uint8_t *buffer, uint32_t max_bytes, uint32_t timeout_ms);

// Writes the whole buffer within the write time-out; nonzero when all was sent, 0 otherwise.
int32_t com_write(const uint8_t *buffer, int32_t length);

// Writes as much of the buffer as the device takes within timeout_ms and returns the bytes
// written; a device found gone closes the link and is reported once, as by a read.
int32_t com_write_timeout(const uint8_t *buffer, int32_t length, uint32_t timeout_ms);

// The speed that later opens apply (default 115200); one the platform refuses, 0 among them,
// fails those opens with the reason.
void com_set_baud(uint32_t baud);

// 1: later opens turn software (XON/XOFF) flow control on; 0 (default): they turn it off,
// whatever the port had.
void com_set_xonxoff(int32_t on);
