// Fixed sizes of the protocol client and how they relate.
#pragma once

#include "panel/panel.h"

#include <cstdint>

constexpr uint32_t FIFO_SIZE = 64;     // ring storage; holds FIFO_SIZE - 1 bytes
constexpr uint32_t CTP_BUF_SIZE = 64;  // a received line holds at most CTP_BUF_SIZE - 1 characters
constexpr uint32_t MSG_READ_SIZE = 64; // the pump's read buffer

// Queued events are stored back to back, each as its text after "E+" and a NUL.
constexpr uint32_t MSG_QUEUE_SIZE = 16384;

// What the queue must hold: all the panel can send while one query waits at the line speed
// (115200 baud, 10 bits a byte), plus a full driver receive queue read behind it.
constexpr uint32_t MSG_LINE_BYTES_PER_S = 115200 / 10;
constexpr uint32_t MSG_DRIVER_QUEUE_SIZE = 4096;

// The most a query takes in without waiting before it sends its line, so that a panel that
// never stops sending cannot hold the query back for ever.
constexpr uint32_t MSG_ARRIVED_LIMIT = MSG_QUEUE_SIZE + MSG_DRIVER_QUEUE_SIZE;

// A host line is composed here and goes to the link as one write.
constexpr uint32_t PANEL_LINE_SIZE = 128;

// How long the writes of one host line may wait for the device in all.
constexpr uint32_t PANEL_LINE_TIMEOUT_MS = 1000;

static_assert((FIFO_SIZE & (FIFO_SIZE - 1)) == 0, "ring index wraps by masking");
static_assert((MSG_QUEUE_SIZE & (MSG_QUEUE_SIZE - 1)) == 0, "queue index wraps by masking");
static_assert(MSG_QUEUE_SIZE >=
                  MSG_LINE_BYTES_PER_S * PANEL_QUERY_TIMEOUT_MS / 1000 + MSG_DRIVER_QUEUE_SIZE,
              "the queue holds every event line that can arrive while a query waits");
static_assert(MSG_QUEUE_SIZE >= CTP_BUF_SIZE, "a whole received line fits the queue");
static_assert(MSG_READ_SIZE >= FIFO_SIZE - 1, "one read can fill an empty ring");
static_assert(PANEL_VALUE_SIZE > CTP_BUF_SIZE - 1 - 4,
              "a received value (line less kind, status, '.' and '=') fits the value buffer");
static_assert(PANEL_OBJECT_SIZE > 1 && PANEL_NAME_SIZE > 1, "names have room for a character");
static_assert(PANEL_LINE_SIZE >= 1 + (PANEL_OBJECT_SIZE - 1) + 1 + (PANEL_NAME_SIZE - 1) + 1 +
                                     (PANEL_VALUE_SIZE - 1) + 1,
              "a line of texts that fit the callers' buffers, after a leading CR, is one write");
