// Fixed sizes of the protocol client and how they relate.
#pragma once

#include "panel/panel.h"

#include <cstdint>

constexpr uint32_t FIFO_SIZE = 64;    // ring storage; holds FIFO_SIZE - 1 bytes
constexpr uint32_t CTP_BUF_SIZE = 64; // a received line holds at most CTP_BUF_SIZE - 1 characters
constexpr uint32_t MSG_SLOTS = 10;
constexpr uint32_t MSG_SLOT_SIZE = 66;
constexpr uint32_t MSG_READ_SIZE = 64; // the pump's read buffer

static_assert((FIFO_SIZE & (FIFO_SIZE - 1)) == 0, "ring index wraps by masking");
static_assert(MSG_SLOT_SIZE >= CTP_BUF_SIZE, "a whole received line fits a slot");
static_assert(MSG_READ_SIZE >= FIFO_SIZE - 1, "one read can fill an empty ring");
static_assert(PANEL_VALUE_SIZE > CTP_BUF_SIZE - 1 - 4,
              "a received value (line less kind, status, '.' and '=') fits the value buffer");
static_assert(PANEL_OBJECT_SIZE > 1 && PANEL_NAME_SIZE > 1, "names have room for a character");
