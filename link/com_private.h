// Settings shared by the platform files of the serial port link.
#pragma once

#include <cstdint>

constexpr uint32_t COM_BAUD_RATE = 115200;
constexpr uint32_t COM_QUEUE_SIZE = 4096;       // driver receive and transmit queues
constexpr uint32_t COM_READ_TIMEOUT_MS = 1000;  // ReadTotalTimeoutConstant
constexpr uint32_t COM_WRITE_TIMEOUT_MS = 1000; // a write gives up after this long
constexpr uint32_t COM_CLOSE_PAUSE_MS = 100;
