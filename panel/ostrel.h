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
#define OSTREL_VERSION_MINOR 3   /**< minor version */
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
    OSTREL_BAD_ARGUMENT = -7,   /**< a null pointer, a CR or LF in a text, a query line too
                                     long, a text ostrel_set_text cannot carry, a second query
                                     awaited,
                                     a malformed network name, or a call on the handle from
                                     inside its trace callback */
    OSTREL_WOKEN = -8,          /**< ostrel_wake ended the wait */
    OSTREL_OPEN_FAILED = -9,    /**< the port could not be opened; see ostrel_os_error */
    OSTREL_NO_MEMORY = -10,     /**< the handle, or a long set's line, could not be allocated */
    OSTREL_EVENTS_LOST = -11,   /**< events were lost before the next one; see ostrel_events_lost */
    OSTREL_SYSTEM = -12         /**< the system refused a resource (descriptors); see ostrel_os_error */
} ostrel_result;

/** Characters of a received line and of a query line, end mark not counted; a set's line may
 *  be of any length. */
#define OSTREL_LINE_MAX 511
/** Bytes of the text kept of the last OS error. */
#define OSTREL_OS_ERROR_SIZE 256

/** Speed, flow control and time-outs of a handle; ostrel_options_init gives the defaults. */
typedef struct ostrel_options {
    size_t size;               /**< the record's size, set by ostrel_options_init:
                                    ostrel_new reads only the fields within it, and fields
                                    added later keep their defaults for an older caller */
    const char *device;        /**< the port ("/dev/ttyUSB0", "COM3") or a serial server's
                                    ("socket://HOST:PORT", "rfc2217://HOST:PORT"); copied by
                                    ostrel_new */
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

/** Fills the first size bytes of options (the fields that lie wholly within them) with the
 *  defaults, no device, 115200 baud, no XON/XOFF, 1000 ms each, and sets options->size to size;
 *  nothing past size is written. OSTREL_OK, or OSTREL_BAD_ARGUMENT for a null record or a size
 *  smaller than the record's first version. Call it as ostrel_options_init(&options). */
OSTREL_API int ostrel_options_init_size(ostrel_options *options, size_t size);

/** Fills options with the defaults, telling the library the size of the record this program
 *  was built with, so that a newer library never writes past it. */
#define ostrel_options_init(options) ostrel_options_init_size((options), sizeof *(options))

/** Makes a closed handle with these options (one allocation; ostrel_set tells the only other)
 *  into *out; OSTREL_OK,
 *  OSTREL_BAD_ARGUMENT (null pointer, a size smaller than this record's first version (as
 *  when ostrel_options_init was not called), no device or one too long, speed 0),
 *  OSTREL_NO_MEMORY,
 *  or OSTREL_SYSTEM when the system refused what a wake-up needs (no descriptors left; the
 *  reason is ostrel_os_error(NULL)), with *out null on failure. */
OSTREL_API int ostrel_new(ostrel_panel **out, const ostrel_options *options);

/** Closes the port if open (as ostrel_close does) and frees the handle; OSTREL_OK (a null
 *  handle is ignored), or OSTREL_BAD_ARGUMENT from inside the handle's trace callback (the
 *  handle is not freed). */
OSTREL_API int ostrel_free(ostrel_panel *panel);

/** Opens the handle's port (letting go of it first when open, as ostrel_close does) and
 *  forgets the bytes and the partial line of the link before; an awaited query is given up,
 *  as by ostrel_query_cancel. The rest of a cut line kept for the port goes out first (within
 *  the write time-out; what the device does not take goes ahead of the next line). OSTREL_OK,
 *  OSTREL_OPEN_FAILED, or
 *  OSTREL_BAD_ARGUMENT for a malformed network name (ostrel_os_error says which part is wrong). */
OSTREL_API int ostrel_open(ostrel_panel *panel);

/** Sends the rest of a line cut short and lets the device take what was sent (each up to the
 *  handle's write time-out; a rest that cannot go out is kept and finished first when the port
 *  is opened again, so the panel never reads two lines glued; ostrel_free drops it with a
 *  warning trace line), then closes the port; queued events stay, and an awaited query is
 *  given up as by ostrel_query_cancel. An open or reopen of an open handle, and ostrel_free,
 *  let go of its port alike. OSTREL_OK (also when closed already), or
 *  OSTREL_BAD_ARGUMENT for a null handle or from inside its trace callback (nothing done). */
OSTREL_API int ostrel_close(ostrel_panel *panel);

/** Tries to open the port again at once and then every 500 ms until timeout_ms has passed
 *  (UINT32_MAX: for ever; 0: a single try that never waits between tries, though a network
 *  link's try takes its connect and greeting); OSTREL_OK, OSTREL_TIMEOUT,
 *  OSTREL_WOKEN, or OSTREL_BAD_ARGUMENT at once, without a trace line, for a malformed network
 *  name (ostrel_os_error says which part is wrong). Once open, as ostrel_open. */
OSTREL_API int ostrel_reopen(ostrel_panel *panel, uint32_t timeout_ms);

/** 1 while the port is open, 0 before an open, after a close or once the port is lost. */
OSTREL_API int ostrel_is_open(const ostrel_panel *panel);

/** Sends "object.property=value" CR, of any length; OSTREL_OK once the whole line went out,
 *  OSTREL_NOT_SENT when it did not within the write time-out (what went out of it is finished
 *  ahead of the next line), OSTREL_WOKEN when a wake-up ended the wait for the device to take
 *  it (what went out is finished alike), OSTREL_NOT_OPEN, OSTREL_LOST, OSTREL_BAD_ARGUMENT, or
 *  OSTREL_NO_MEMORY. A line longer than OSTREL_LINE_MAX is the one thing a handle allocates
 *  after ostrel_new: a block for the line (and for its rest, while a stalled device has not
 *  taken it), freed once the line is whole on the wire. */
OSTREL_API int ostrel_set(ostrel_panel *panel, const char *object, const char *property,
                          const char *value);

/** Sends "object.property?" CR and waits for the reply read after it, all within the query
 *  time-out, writing its value into value (value_size bytes): ostrel_query_send and
 *  ostrel_query_result in sequence, the query given up when it times out or is woken;
 *  OSTREL_OK, OSTREL_NEGATIVE (value filled all the same), OSTREL_TIMEOUT, OSTREL_NOT_SENT,
 *  OSTREL_NOT_OPEN, OSTREL_LOST, OSTREL_TOO_SMALL (value empty), OSTREL_BAD_ARGUMENT (also
 *  while a query sent by ostrel_query_send awaits its reply) or OSTREL_WOKEN. */
OSTREL_API int ostrel_query(ostrel_panel *panel, const char *object, const char *property,
                            char *value, size_t value_size);

/** Sends object.property set to text between double quotes, with '"', CR and LF written as
 *  the panel's escapes \\", \\r and \\n and every other byte as it is; OSTREL_BAD_ARGUMENT, with
 *  an error trace line, for a text the escapes cannot carry (a backslash followed by '"', 'r',
 *  'n', CR or LF, or a backslash at its end: the panel would read an escape there); otherwise
 *  as ostrel_set (a long text quoted in a block of its own as well). */
OSTREL_API int ostrel_set_text(ostrel_panel *panel, const char *object, const char *property,
                               const char *text);

/** First step of a query: sends "object.property?" CR within the write time-out (the query
 *  time-out when shorter) and marks its reply as awaited; one query is awaited at a time, and
 *  ostrel_open, ostrel_close and ostrel_reopen give it up as ostrel_query_cancel does. The
 *  line holds at most OSTREL_LINE_MAX characters. OSTREL_OK, OSTREL_NOT_SENT (nothing
 *  awaited; a line cut short is finished ahead of the next one, and the reply it is then owed
 *  is dropped), OSTREL_NOT_OPEN, OSTREL_LOST, OSTREL_WOKEN, or OSTREL_BAD_ARGUMENT (with an
 *  error trace line when a query is awaited already). */
OSTREL_API int ostrel_query_send(ostrel_panel *panel, const char *object, const char *property);

/** Second step: takes the awaited reply into value (value_size bytes), waiting at most
 *  timeout_ms (0: only what has arrived, never blocks; UINT32_MAX: no limit); events that
 *  arrive meanwhile, and the reply when an ostrel_poll takes it in, stay in the handle.
 *  OSTREL_TIMEOUT and OSTREL_WOKEN leave the reply awaited; the others end the query:
 *  OSTREL_OK, OSTREL_NEGATIVE (value filled all the same), OSTREL_TOO_SMALL (value empty),
 *  OSTREL_NOT_OPEN, OSTREL_LOST, or OSTREL_BAD_ARGUMENT when none is awaited. The trace tells
 *  no time-out here: the caller decides when the query has waited long enough. */
OSTREL_API int ostrel_query_result(ostrel_panel *panel, char *value, size_t value_size,
                                   uint32_t timeout_ms);

/** Gives up the awaited query, if any: its reply, when it comes within the query time-out of
 *  the line, is dropped as an orphan and never answers a later query, also after an open or
 *  reopen of the port in between. A port that was lost takes the replies still to come over
 *  it with it: a query awaited when its port was lost owes nothing. OSTREL_OK (also when
 *  none is awaited), or OSTREL_BAD_ARGUMENT for a null handle or from inside its trace
 *  callback (nothing done). */
OSTREL_API int ostrel_query_cancel(ostrel_panel *panel);

/** Hands over the oldest event, waiting at most timeout_ms (0: never blocks, what has arrived
 *  is still taken in; UINT32_MAX: no limit): its object, name and value into the caller's
 *  buffers of the given sizes. OSTREL_OK, OSTREL_TIMEOUT, OSTREL_NOT_OPEN, OSTREL_LOST,
 *  OSTREL_WOKEN, OSTREL_BAD_ARGUMENT, OSTREL_TOO_SMALL (the event stays first in line: see
 *  ostrel_event_sizes and ostrel_drop_event), or OSTREL_EVENTS_LOST once after events were lost
 *  (a full queue, a line longer than OSTREL_LINE_MAX), when the events before the loss have
 *  been handed over; the next poll goes on with the events after it. */
OSTREL_API int ostrel_poll(ostrel_panel *panel, char *object, size_t object_size, char *name,
                           size_t name_size, char *value, size_t value_size,
                           uint32_t timeout_ms);

/** The sizes (NUL included) that the oldest queued event needs of ostrel_poll's three buffers,
 *  as after a poll that gave OSTREL_TOO_SMALL; OSTREL_OK, OSTREL_TIMEOUT when none is queued,
 *  or OSTREL_BAD_ARGUMENT for a null handle. Any size pointer may be null. */
OSTREL_API int ostrel_event_sizes(const ostrel_panel *panel, size_t *object_size,
                                  size_t *name_size, size_t *value_size);

/** Drops the oldest queued event, such as one too large for the caller's buffers, which is
 *  counted by ostrel_events_lost (and not told again by a poll); OSTREL_OK, OSTREL_TIMEOUT when
 *  none is queued, or OSTREL_BAD_ARGUMENT for a null handle. */
OSTREL_API int ostrel_drop_event(ostrel_panel *panel);

/** How many events the handle has lost since it was made: to a full queue or a line longer
 *  than OSTREL_LINE_MAX (told by a poll's OSTREL_EVENTS_LOST), and by ostrel_drop_event. */
OSTREL_API uint64_t ostrel_events_lost(const ostrel_panel *panel);

/** 1 when the handle holds bytes, events, the awaited query's reply or a loss to tell that it
 *  has taken in but not handed over, which the descriptor does not show: a poll with time-out 0 takes them in (it may find only the end of
 *  a line), and after it returns OSTREL_TIMEOUT this is 0 until more arrives; 0 otherwise. */
OSTREL_API int ostrel_pending(const ostrel_panel *panel);

/** The descriptor to watch for readability in a poll() or select() loop (POSIX; for a network
 *  link its socket); -1 while the port is not open, and always on Windows. */
OSTREL_API int ostrel_fd(const ostrel_panel *panel);

/** Makes the handle's waiting poll, query, reopen, or set or query waiting for a stalled
 *  device to take its line, return OSTREL_WOKEN at once, or the next one if none waits; safe
 *  from another thread and from a signal handler. Wake-ups before a wait takes them count as
 *  one. On Windows a reopen's pause and a network link's waits end at once, while a serial
 *  port's read or write waits in slices of at most 500 ms and ends at the end of its slice.
 *  A network link's open that is under way (connect and greeting) runs to its end first,
 *  within its bounds, and the reopen then returns OSTREL_WOKEN. */
OSTREL_API void ostrel_wake(ostrel_panel *panel);

/** Sends each trace, error and warning line of the handle to fn (null: none, the default).
 *  fn runs inside the call that traces; from there it may call ostrel_wake, ostrel_is_open,
 *  ostrel_pending, ostrel_fd, ostrel_os_error, ostrel_event_sizes, ostrel_events_lost,
 *  ostrel_strerror and ostrel_version on this handle, and anything on another handle. Every
 *  other call on this handle would re-enter the one that is running, and is refused with
 *  OSTREL_BAD_ARGUMENT, nothing done. OSTREL_OK, or OSTREL_BAD_ARGUMENT for a null handle or
 *  from inside the trace callback (the trace left as it was). */
OSTREL_API int ostrel_set_trace(ostrel_panel *panel, ostrel_trace_fn fn, void *user);

/** The text of the last OS error met by the handle (an open that failed, a lost port); empty
 *  when none. With a null handle: why the calling thread's last ostrel_new returned
 *  OSTREL_SYSTEM, empty when that call did not; never null. */
OSTREL_API const char *ostrel_os_error(const ostrel_panel *panel);

/** The library's version, as OSTREL_VERSION_NUMBER gives it for the headers. */
OSTREL_API uint32_t ostrel_version(void);

/** Names a result code in words ("done", "timed out", ...); never null. */
OSTREL_API const char *ostrel_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif
