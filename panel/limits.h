// Fixed sizes of the protocol client and how they relate.
#pragma once

#include "link/com_link.h"
#include "panel/ostrel.h"
#include "panel/panel.h"

#include <cstdint>

namespace ostrel_impl {

constexpr uint32_t FIFO_SIZE = 64;     // a default panel's ring; holds FIFO_SIZE - 1 bytes
// A handle's ring takes a whole driver queue in one read, so a burst costs few pump turns.
constexpr uint32_t FIFO_LARGE_SIZE = COM_QUEUE_SIZE;
constexpr uint32_t CTP_BUF_SIZE = 64;  // a default panel's line holds CTP_BUF_SIZE - 1 characters

// A line either way through a handle holds at most OSTREL_LINE_MAX characters; the line
// buffers have room for that and the NUL.
constexpr uint32_t LINE_BUF_SIZE = OSTREL_LINE_MAX + 1;

// Queued events are stored back to back, each as its text after "E+" and a NUL.
constexpr uint32_t MSG_QUEUE_SIZE = 16384;

// What the panel can send while one query waits, at the default speed (115200 baud, 10 bits
// a byte) and query time-out, plus a full driver receive queue read behind it.
constexpr uint32_t MSG_LINE_BYTES_PER_S = 115200 / 10;
constexpr uint32_t MSG_DRIVER_QUEUE_SIZE = COM_QUEUE_SIZE;

// The most a query takes in without waiting before it sends its line, so that a panel that
// never stops sending cannot hold the query back for ever. A queued event takes no more room
// than its line took on the wire.
constexpr uint32_t MSG_ARRIVED_LIMIT = MSG_QUEUE_SIZE;

// Queries given up whose replies are still owed; past that many the oldest is forgotten.
constexpr uint32_t QUERY_OWED_MAX = 4;

// How long the writes of one host line may wait for the device in all, by default.
constexpr uint32_t PANEL_LINE_TIMEOUT_MS = 1000;

// Room for a trace line: "->" or "<-", a whole line, and the NUL.
constexpr uint32_t TRACE_TEXT_SIZE = 2 + LINE_BUF_SIZE + 1;

static_assert((FIFO_SIZE & (FIFO_SIZE - 1)) == 0, "ring index wraps by masking");
static_assert((FIFO_LARGE_SIZE & (FIFO_LARGE_SIZE - 1)) == 0, "ring index wraps by masking");
static_assert(FIFO_LARGE_SIZE >= FIFO_SIZE, "a handle's ring is at least a default panel's");
static_assert((MSG_QUEUE_SIZE & (MSG_QUEUE_SIZE - 1)) == 0, "queue index wraps by masking");
// What the queue holds for sure; whatever a full queue cannot take is counted and told.
static_assert(MSG_ARRIVED_LIMIT <= MSG_QUEUE_SIZE,
              "an empty queue holds every event a query takes in before its line");
static_assert(MSG_QUEUE_SIZE >=
                  MSG_LINE_BYTES_PER_S * PANEL_QUERY_TIMEOUT_MS / 1000 + MSG_DRIVER_QUEUE_SIZE,
              "at the default speed and time-out, an empty queue holds every event line that "
              "arrives while one query waits");
static_assert(MSG_QUEUE_SIZE >= LINE_BUF_SIZE, "a whole received line fits the queue");
static_assert(LINE_BUF_SIZE >= CTP_BUF_SIZE, "a handle's lines are at least a default panel's");
static_assert(OSTREL_LINE_MAX >= 255 + 4 + 2 * 15, "a handle takes 255-byte values");
static_assert(PANEL_VALUE_SIZE > CTP_BUF_SIZE - 1 - 4,
              "a received value (line less kind, status, '.' and '=') fits the value buffer");
static_assert(PANEL_OBJECT_SIZE > 1 && PANEL_NAME_SIZE > 1, "names have room for a character");
static_assert(LINE_BUF_SIZE >= (PANEL_OBJECT_SIZE - 1) + 1 + (PANEL_NAME_SIZE - 1) + 1 +
                                   (PANEL_VALUE_SIZE - 1) + 1,
              "a line of texts that fit the default panel's buffers is one write");
static_assert(TRACE_TEXT_SIZE <= TRACE_LINE_SIZE, "a trace line is handed over whole");
// The link's own drain and write bound is the handle's default write time-out.
static_assert(COM_WRITE_TIMEOUT_MS == PANEL_LINE_TIMEOUT_MS,
              "the link lets a device take its output as long as a line may take by default");

} // namespace ostrel_impl
