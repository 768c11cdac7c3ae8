/** @file ostrel.h
 *  A handle per panel: any number of panels in one program, each with its own port, queue and
 *  trace, and nothing shared between them. A handle may be used from any thread, but by one
 *  thread at a time: two threads calling into the same handle at once is the caller's fault.
 *  ostrel_wake is the one call that may come from another thread or a signal handler.
 *
 *  Values carry their own quoting: a text field is set with the value "\"hi\"" (quotes
 *  included), a number with "42". A handle never prints; see ostrel_set_trace.
 */
#ifndef OSTREL_OSTREL_H
#define OSTREL_OSTREL_H

#include "ostrel_api.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The version of these headers; ostrel_version() tells the version of the library loaded. */
#define OSTREL_VERSION_MAJOR 0
#define OSTREL_VERSION_MINOR 2   /**< minor version */
#define OSTREL_VERSION_PATCH 0   /**< patch level */
/** The version as one number, (major << 16) | (minor << 8) | patch. */
#define OSTREL_VERSION_NUMBER \
    ((OSTREL_VERSION_MAJOR << 16) | (OSTREL_VERSION_MINOR << 8) | OSTREL_VERSION_PATCH)

/** A panel on a serial port; made by ostrel_new, ended by ostrel_free. */
typedef struct ostrel_panel ostrel_panel;

/** Results of the handle's calls: 0 is done, every failure a distinct negative code. */
typedef enum ostrel_result {
    OSTREL_OK = 0,              /**< done */
    OSTREL_NEGATIVE = -1,       /**< the panel answered the query with a negative status */
    OSTREL_TIMEOUT = -2,        /**< no reply, or no event, within the time */
    OSTREL_NOT_SENT = -3,       /**< the line did not go out whole within the write time-out */
    OSTREL_NOT_OPEN = -4,       /**< the port is not open */
    OSTREL_LOST = -5,           /**< the port went away during the call */
    OSTREL_TOO_SMALL = -6,      /**< an output buffer is too small; nothing was cut */
    OSTREL_BAD_ARGUMENT = -7,   /**< a null pointer, a CR or LF in a text, or a line too long */
    OSTREL_WOKEN = -8,          /**< ostrel_wake ended the wait */
    OSTREL_OPEN_FAILED = -9,    /**< the port could not be opened; see ostrel_os_error */
    OSTREL_NO_MEMORY = -10,     /**< the handle could not be allocated */
    OSTREL_EVENTS_LOST = -11,   /**< events were lost before the next one; see ostrel_events_lost */
    OSTREL_SYSTEM = -12         /**< the system refused a resource (descriptors); see ostrel_os_error */
} ostrel_result;

/** Characters of a line either way, end mark not counted. */
#define OSTREL_LINE_MAX 511
/** Bytes of the text kept of the last OS error. */
#define OSTREL_OS_ERROR_SIZE 256

/** Speed, flow control and time-outs of a handle; ostrel_options_init gives the defaults. */
typedef struct ostrel_options {
    size_t size;               /**< sizeof(ostrel_options), set by ostrel_options_init; fields
                                    added later lie past the size an older caller gives */
    const char *device;        /**< the port ("/dev/ttyUSB0", "COM3"); copied by ostrel_new */
    uint32_t baud;             /**< line speed, default 115200 */
    int32_t xonxoff;           /**< 1: software (XON/XOFF) flow control; default 0 */
    uint32_t query_timeout_ms; /**< how long a query waits for its reply, default 1000 */
    uint32_t write_timeout_ms; /**< how long one line may take to go out, default 1000 */
} ostrel_options;

/** What a trace line tells. */
typedef enum ostrel_trace_kind {
    OSTREL_TRACE_SENT = 1,     /**< a host line went out: "<-object.property=value" */
    OSTREL_TRACE_RECEIVED = 2, /**< an event or reply line was taken in: "->E+b1.clicked=1" */
    OSTREL_TRACE_ERROR = 3,    /**< an error: "Error: ..." */
    OSTREL_TRACE_WARNING = 4   /**< a warning: "Warning: ..." */
} ostrel_trace_kind;

/** Receives one trace line of the given kind: length bytes, NUL-terminated, no newline. */
typedef void (*ostrel_trace_fn)(void *user, ostrel_trace_kind kind, const char *line,
                                size_t length);

/** Fills options with the defaults: no device, 115200 baud, no XON/XOFF, 1000 ms each. */
OSTREL_API void ostrel_options_init(ostrel_options *options);

/** Makes a closed handle with these options (its one allocation) into *out; OSTREL_OK,
 *  OSTREL_BAD_ARGUMENT (null pointer, no device or one too long, speed 0) or
 *  OSTREL_NO_MEMORY, with *out null on failure. */
OSTREL_API int ostrel_new(ostrel_panel **out, const ostrel_options *options);

/** Closes the port if open and frees the handle; a null handle is ignored. */
OSTREL_API void ostrel_free(ostrel_panel *panel);

/** Opens the handle's port (letting go of it first when open) and forgets the bytes and the
 *  partial line of the link before; OSTREL_OK or OSTREL_OPEN_FAILED. */
OSTREL_API int ostrel_open(ostrel_panel *panel);

/** Lets the device take what was sent (up to the write time-out), then closes the port;
 *  queued events stay. */
OSTREL_API void ostrel_close(ostrel_panel *panel);

/** Tries to open the port again at once and then every 500 ms until timeout_ms has passed
 *  (UINT32_MAX: for ever); OSTREL_OK, OSTREL_TIMEOUT or OSTREL_WOKEN. */
OSTREL_API int ostrel_reopen(ostrel_panel *panel, uint32_t timeout_ms);

/** 1 while the port is open, 0 before an open, after a close or once the port is lost. */
OSTREL_API int ostrel_is_open(const ostrel_panel *panel);

/** Sends "object.property=value" CR; OSTREL_OK once the whole line went out, OSTREL_NOT_SENT
 *  when it did not within the write time-out (what went out of it is finished ahead of the
 *  next line), OSTREL_NOT_OPEN, OSTREL_LOST or OSTREL_BAD_ARGUMENT. */
OSTREL_API int ostrel_set(ostrel_panel *panel, const char *object, const char *property,
                          const char *value);

/** Sends "object.property?" CR and waits for the reply read after it, all within the query
 *  time-out, writing its value into value (value_size bytes); OSTREL_OK, OSTREL_NEGATIVE
 *  (value filled all the same), OSTREL_TIMEOUT, OSTREL_NOT_SENT, OSTREL_NOT_OPEN, OSTREL_LOST,
 *  OSTREL_TOO_SMALL (value empty), OSTREL_BAD_ARGUMENT or OSTREL_WOKEN. */
OSTREL_API int ostrel_query(ostrel_panel *panel, const char *object, const char *property,
                            char *value, size_t value_size);

/** Sends object.property set to text between double quotes, with '"', CR and LF written as
 *  the panel's escapes \\", \\r and \\n; OSTREL_BAD_ARGUMENT (with a trace line) for a text those
 *  escapes cannot carry unambiguously (a backslash before one of the characters that follow an
 *  escape's backslash), otherwise as ostrel_set. */
OSTREL_API int ostrel_set_text(ostrel_panel *panel, const char *object, const char *property,
                               const char *text);

/** First step of a query: sends "object.property?" CR within the query time-out and marks its
 *  reply as awaited; OSTREL_OK, OSTREL_NOT_SENT, OSTREL_NOT_OPEN, OSTREL_LOST, OSTREL_WOKEN, or
 *  OSTREL_BAD_ARGUMENT (also when a query is awaited already). */
OSTREL_API int ostrel_query_send(ostrel_panel *panel, const char *object, const char *property);

/** Second step: takes the awaited reply into value (value_size bytes), waiting at most
 *  timeout_ms (0: only what has arrived, never blocks); events that arrive meanwhile stay
 *  queued. OSTREL_TIMEOUT leaves the reply awaited; every other result ends the query (a reply
 *  that comes later is dropped as an orphan): OSTREL_OK, OSTREL_NEGATIVE, OSTREL_TOO_SMALL,
 *  OSTREL_NOT_OPEN, OSTREL_LOST, OSTREL_WOKEN (the reply stays awaited), or OSTREL_BAD_ARGUMENT
 *  when none is awaited. */
OSTREL_API int ostrel_query_result(ostrel_panel *panel, char *value, size_t value_size,
                                   uint32_t timeout_ms);

/** Gives up the awaited query, if any: its reply, when it comes, is dropped as an orphan. */
OSTREL_API void ostrel_query_cancel(ostrel_panel *panel);

/** Hands over the oldest event, waiting at most timeout_ms (0: never blocks, what has arrived
 *  is still taken in; UINT32_MAX: no limit): its object, name and value into the caller's
 *  buffers of the given sizes. OSTREL_OK, OSTREL_TIMEOUT, OSTREL_NOT_OPEN, OSTREL_LOST,
 *  OSTREL_WOKEN, OSTREL_BAD_ARGUMENT, or OSTREL_TOO_SMALL (the event stays first in line). */
OSTREL_API int ostrel_poll(ostrel_panel *panel, char *object, size_t object_size, char *name,
                           size_t name_size, char *value, size_t value_size,
                           uint32_t timeout_ms);

/** The sizes (NUL included) that the oldest queued event needs of ostrel_poll's three buffers;
 *  OSTREL_OK, or OSTREL_TIMEOUT when none is queued. Any pointer may be null. */
OSTREL_API int ostrel_event_sizes(const ostrel_panel *panel, size_t *object_size,
                                  size_t *name_size, size_t *value_size);

/** Drops the oldest queued event, which is counted as lost; OSTREL_OK, or OSTREL_TIMEOUT when
 *  none is queued. */
OSTREL_API int ostrel_drop_event(ostrel_panel *panel);

/** How many events the handle has lost since it was made (a full queue, an event longer than
 *  OSTREL_LINE_MAX, ostrel_drop_event); each loss is also told once by OSTREL_EVENTS_LOST. */
OSTREL_API uint64_t ostrel_events_lost(const ostrel_panel *panel);

/** 1 when the handle holds bytes or events it has taken in but not handed over, which the
 *  descriptor does not show: a poll with time-out 0 takes them in (it may find only the end of
 *  a line), and after it returns OSTREL_TIMEOUT this is 0 until more arrives; 0 otherwise. */
OSTREL_API int ostrel_pending(const ostrel_panel *panel);

/** The descriptor to watch for readability in a poll() or select() loop (POSIX); -1 while
 *  the port is not open, and always on Windows. */
OSTREL_API int ostrel_fd(const ostrel_panel *panel);

/** Makes the handle's waiting poll, query or reopen return OSTREL_WOKEN at once (on Windows
 *  within one 500 ms read slice), or the next one if none waits; safe from another thread and
 *  from a signal handler. */
OSTREL_API void ostrel_wake(ostrel_panel *panel);

/** Sends each trace, error and warning line of the handle to fn (null: none, the default). */
OSTREL_API void ostrel_set_trace(ostrel_panel *panel, ostrel_trace_fn fn, void *user);

/** The text of the last OS error met by the handle (an open that failed, a lost port); empty
 *  when none. */
OSTREL_API const char *ostrel_os_error(const ostrel_panel *panel);

/** The library's version, as OSTREL_VERSION_NUMBER gives it for the headers. */
OSTREL_API uint32_t ostrel_version(void);

/** Names a result code in words ("done", "timed out", ...); never null. */
OSTREL_API const char *ostrel_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif
