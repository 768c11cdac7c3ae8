// The message queue and the pump that fills it from the port and hands lines out by kind.
#pragma once

#include "panel/limits.h"

#include <cstddef>
#include <cstdint>

struct ostrel_panel;

namespace ostrel_impl {

struct msg_state {
    // Queued events, oldest first: each the text after "E+" and a NUL, stored back to back
    // from tail to head (free-running offsets, masked on use).
    char lines[MSG_QUEUE_SIZE];
    uint32_t head;             // where the next queued line begins
    uint32_t tail;             // where the oldest queued line begins
    uint32_t count;            // events queued
    uint32_t status_counts[4]; // status lines by their second character: + - ? other
    bool read_was_full;        // the last port read took all the ring had room for
    uint64_t events_lost;      // events lost since the panel was made
    bool loss_untold;          // a loss the caller has not been told of yet
    uint32_t loss_at;          // where the queue stood at that loss: the events before it came first
};

constexpr int32_t PUMP_DELIVERED = 0; // an event was handed over, or the awaited reply came
constexpr int32_t PUMP_NOTHING = 1;   // nothing of the wanted kind was ready
constexpr int32_t PUMP_TOO_SMALL = 3; // the event does not fit the caller's buffers
constexpr int32_t PUMP_WOKEN = 4;     // a wake-up ended the turn's wait
constexpr int32_t PUMP_LOST = 5;      // events were lost before the next one: the caller is told

constexpr uint32_t MSG_WAIT_FOREVER = UINT32_MAX;

// What a turn of kind 'E' hands over: the event's fields, in buffers of these sizes.
struct pump_io {
    char *object;
    size_t object_size;
    char *name;
    size_t name_size;
    char *value;
    size_t value_size;
};

// One turn: kind 'E' hands over the oldest event; kind 'Q' ends with PUMP_DELIVERED once the
// awaited query's reply has come (kept in the panel's query record). The turn's port read gives
// up after timeout_ms (MSG_WAIT_FOREVER: never).
int32_t msg_pump_wait(ostrel_panel *p, char kind, pump_io *io, uint32_t timeout_ms);

// Takes in, without waiting, every line that has already arrived (events are queued, replies
// are orphans), and marks a partial line as older than the query about to be sent.
void msg_take_arrived(ostrel_panel *p);

// Ends what belongs to the link that was: the complete lines left in the ring are taken in,
// a partial line is forgotten; queued events and the tallies stay.
void msg_link_reset(ostrel_panel *p);

// Empties the queue and the tallies.
void msg_reset(msg_state *msg);

// The sizes, NUL included, that the oldest queued event's fields need; false when none is queued.
bool msg_event_sizes(const msg_state *msg, size_t *object_size, size_t *name_size,
                     size_t *value_size);

// Drops the oldest queued event, counted as lost (the caller who drops it knows); false when none.
bool msg_drop_oldest(msg_state *msg);

} // namespace ostrel_impl
