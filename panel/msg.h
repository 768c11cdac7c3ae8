// The message queue and the pump that fills it from the port and hands lines out by kind.
#pragma once

#include "panel/limits.h"

#include <cstdint>

struct msg_state {
    // Queued events, oldest first: each the text after "E+" and a NUL, stored back to back
    // from tail to head (free-running offsets, masked on use).
    char lines[MSG_QUEUE_SIZE];
    uint32_t head;             // where the next queued line begins
    uint32_t tail;             // where the oldest queued line begins
    uint32_t count;            // events queued
    uint32_t status_counts[4]; // status lines by their second character: + - ? other
    bool read_was_full;        // the last port read took all the ring had room for
    bool line_predates_query;  // the line being assembled began before the query line went out
};

// The queue and the status tallies.
extern msg_state msg_queue;

constexpr int32_t PUMP_DELIVERED = 0; // an event, or a positive reply, was handed over
constexpr int32_t PUMP_NOTHING = 1;   // nothing of the wanted kind was ready
constexpr int32_t PUMP_NEGATIVE =
    2; // a matching reply was handed over with a status other than '+'

constexpr uint32_t MSG_WAIT_FOREVER = UINT32_MAX;

// One turn with a blocking port read: kind 'E' fills object, name and value with an event;
// kind 'Q' waits for the reply to object.name and fills value.
int32_t msg_pump(char kind, char *object, char *name, char *value);

// The same turn, but its port read gives up after timeout_ms (MSG_WAIT_FOREVER: never).
int32_t msg_pump_wait(char kind, char *object, char *name, char *value, uint32_t timeout_ms);

// Takes in, without waiting, every line that has already arrived (events are queued, replies
// are orphans), and marks a partial line as older than the query about to be sent.
void msg_take_arrived();

// Ends what belongs to the link that was: the complete lines left in the ring are taken in,
// a partial line is forgotten; queued events and the tallies stay.
void msg_link_reset();

// Empties the queue and the tallies.
void msg_reset();
