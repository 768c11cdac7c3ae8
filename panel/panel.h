/** @file panel.h
 *  The panel operations on the program's one default panel: start the link, set a property,
 *  query a property, poll for an event. Each trace, error and warning line goes to standard
 *  output. For several panels, or a program that keeps its own console, see ostrel.h.
 */
#ifndef OSTREL_PANEL_H
#define OSTREL_PANEL_H

#include "ostrel_api.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Sizes of the callers' output buffers, NUL included. */
enum {
    PANEL_OBJECT_SIZE = 16, /**< an object name of up to 15 characters */
    PANEL_NAME_SIZE = 16,   /**< an event or property name of up to 15 characters */
    PANEL_VALUE_SIZE = 64   /**< a value of up to 63 characters */
};

/** How long a query waits for its reply, in milliseconds. */
#define PANEL_QUERY_TIMEOUT_MS 1000u

/** How often panel_reopen tries the port, in milliseconds. */
#define PANEL_REOPEN_INTERVAL_MS 500u

/** The time-out that lets panel_reopen try for ever. */
#define PANEL_REOPEN_FOREVER UINT32_MAX

/** Opens the default port and forgets the bytes and the partial line of the link before
 *  (queued events stay); 0 when the port opened, -1 otherwise. */
OSTREL_API int32_t panel_start(void);

/** The same start on a named device. */
OSTREL_API int32_t panel_start_device(const char *device);

/** Opens the port of the last start again with the same settings, trying at once and then
 *  every PANEL_REOPEN_INTERVAL_MS without a word per try, and on success forgets what a start
 *  forgets; 0 once open, -1 when timeout_ms passed first, or at once when no start named a
 *  device that could be tried. */
OSTREL_API int32_t panel_reopen(uint32_t timeout_ms);

/** 1 while the panel link is open, 0 after a failed start or a lost port. */
OSTREL_API int32_t panel_is_open(void);

/** Sends "object.property=value" CR, of any length, as one write and traces it; 0 when the
 *  whole line was sent in time, -1 otherwise (a line whose first byte went out is finished
 *  ahead of the next one, also after a close and a start on the same device, so the panel never
 *  gets it shortened). A line longer than the handle's OSTREL_LINE_MAX is sent from a block of
 *  its own: the one allocation of these calls. */
OSTREL_API int32_t panel_set(const char *object, const char *property, const char *value);

/** Sends "object.property?" CR and waits for a reply read after it, all within
 *  PANEL_QUERY_TIMEOUT_MS; 0 positive, -1 negative, not sent or timed out. value_out holds
 *  PANEL_VALUE_SIZE bytes. */
OSTREL_API int32_t panel_query(const char *object, const char *property, char *value_out);

/** Waits for an event with no time limit; 0 when one was taken and its three fields filled
 *  (buffers of PANEL_OBJECT_SIZE, PANEL_NAME_SIZE and PANEL_VALUE_SIZE bytes), -1 when a port
 *  read brought nothing (the port is closed or lost). */
OSTREL_API int32_t panel_poll_event(char *object_out, char *name_out, char *value_out);

/** Like panel_poll_event, but waits for an event at most timeout_ms (0: never blocks, what has
 *  arrived is still taken in); 0 when one was taken, -1 once the time has passed with none. */
OSTREL_API int32_t panel_poll_event_wait(char *object_out, char *name_out, char *value_out,
                                         uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
