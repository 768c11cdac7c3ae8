// The panel operations: start the link, set a property, query a property, poll for an event.
#pragma once

#include <cstdint>

// Sizes of the callers' output buffers, NUL included.
constexpr int PANEL_OBJECT_SIZE = 16;
constexpr int PANEL_NAME_SIZE = 16;
constexpr int PANEL_VALUE_SIZE = 64;

// How long a query waits for its reply.
constexpr uint32_t PANEL_QUERY_TIMEOUT_MS = 1000;

// Opens the default port and forgets the bytes and the partial line of the link before (queued
// events stay); 0 when the port opened, -1 otherwise.
int32_t panel_start();

// The same start on a named device.
int32_t panel_start_device(const char *device);

// How often panel_reopen tries the port, and the time-out that lets it try for ever.
constexpr uint32_t PANEL_REOPEN_INTERVAL_MS = 500;
constexpr uint32_t PANEL_REOPEN_FOREVER = UINT32_MAX;

// Opens the port of the last start again with the same settings, trying at once and then every
// PANEL_REOPEN_INTERVAL_MS without a word per try, and on success forgets what the start
// forgets; 0 once open, -1 when timeout_ms passed first, or at once when no start named a
// device that could be tried.
int32_t panel_reopen(uint32_t timeout_ms);

// 1 while the panel link is open, 0 after a failed start or a lost port.
int32_t panel_is_open();

// Sends "object.property=value" CR as one write and traces it; 0 when the whole line was sent,
// -1 otherwise (the next line then begins with a CR that ends the fragment).
int32_t panel_set(const char *object, const char *property, const char *value);

// Sends "object.property?" CR and waits for a reply read after it, all within
// PANEL_QUERY_TIMEOUT_MS; 0 positive, -1 negative, not sent or timed out.
int32_t panel_query(const char *object, const char *property, char *value_out);

// Waits for an event with no time limit; 0 when one was taken and its three fields filled, -1
// when a port read brought nothing (the port is closed or lost).
int32_t panel_poll_event(char *object_out, char *name_out, char *value_out);

// Like panel_poll_event, but waits for an event at most timeout_ms (0: never blocks, what has
// arrived is still taken in); 0 when one was taken, -1 once the time has passed with none.
int32_t panel_poll_event_wait(char *object_out, char *name_out, char *value_out,
                              uint32_t timeout_ms);
