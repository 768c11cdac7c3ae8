/*
 * Checks arguments for the C interface of a panel handle and passes the work on to the panel_,
 * com_ and wake_ functions. Calls that would disturb a running operation first go through
 * unusable(), which turns away a null handle and a call made from inside the trace callback; the
 * getters test for null alone and so still answer there. A handle begins in ostrel_new, which
 * copies the caller's options into it, and ends in ostrel_free. The one state kept outside the
 * handles is a text per thread, for a failed ostrel_new that leaves no handle to ask.
 */
#include "panel/ostrel.h"

#include "panel/panel_private.h"

#include <cstddef>
#include <cstring>
#include <new>

using namespace ostrel_impl;

namespace {

// Why the calling thread's last ostrel_new was refused by the system; empty when it was not.
struct new_failure {
    char os_error[OSTREL_OS_ERROR_SIZE];
};
// Static storage starts zeroed, so the text reads as empty even on a thread that never called
// ostrel_new. Being per thread, one thread's failure cannot overwrite the reason another is about
// to read.
thread_local new_failure last_new;

// The options record as its size field first came with it: every field up to the write
// time-out.
constexpr size_t OPTIONS_FIRST_SIZE =
    offsetof(ostrel_options, write_timeout_ms) + sizeof(uint32_t);
static_assert(OPTIONS_FIRST_SIZE <= sizeof(ostrel_options), "the first record lies within today's");

// The bytes of the record, from its start, taken by the fields that lie wholly within size.
size_t options_known_within(size_t size) {
    // A field added to ostrel_options needs its end listed here, or ostrel_options_init_size will
    // not write its default. With 8-byte size_t and pointers the ends are 8, 16, 20, 24, 28 and
    // 32: a size of 30 gives 28, and a size of 40 gives 32.
    const size_t ends[] = {
        offsetof(ostrel_options, size) + sizeof(size_t),
        offsetof(ostrel_options, device) + sizeof(const char *),
        offsetof(ostrel_options, baud) + sizeof(uint32_t),
        offsetof(ostrel_options, xonxoff) + sizeof(int32_t),
        offsetof(ostrel_options, query_timeout_ms) + sizeof(uint32_t),
        offsetof(ostrel_options, write_timeout_ms) + sizeof(uint32_t),
    };
    size_t known = 0;
    // Keeps the largest end that fits, so the result does not depend on the order of the list. A
    // field that size cuts through counts as absent.
    for (size_t end : ends)
        if (end <= size && end > known) known = end;
    return known;
}

// No handle, or one whose trace callback is running: a call from inside the callback would
// re-enter the call that traced, so it is refused.
bool unusable(const ostrel_panel *panel) {
    return panel == nullptr || panel->sink.calling != 0;
}

} // namespace

int ostrel_options_init_size(ostrel_options *options, size_t size) {
    if (options == nullptr || size < OPTIONS_FIRST_SIZE) return OSTREL_BAD_ARGUMENT;
    // The defaults are laid out in a record of today's size and only the caller's first size
    // bytes copied: a record from an older program is never written past its end.
    ostrel_options defaults;
    // Zeroing the whole record first means that no indeterminate padding byte is copied out to the
    // caller.
    std::memset(&defaults, 0, sizeof defaults);
    defaults.device = nullptr;
    defaults.baud = COM_BAUD_RATE;
    defaults.xonxoff = 0;
    defaults.query_timeout_ms = PANEL_QUERY_TIMEOUT_MS;
    defaults.write_timeout_ms = PANEL_LINE_TIMEOUT_MS;
    std::memcpy(options, &defaults, options_known_within(size));
    // Must follow the copy, which has just put the zero of defaults.size here. The caller's own
    // size is stored even when it exceeds today's record.
    options->size = size;
    return OSTREL_OK;
}

int ostrel_new(ostrel_panel **out, const ostrel_options *given) {
    // Cleared before any check, so a call refused for its arguments does not leave the reason of
    // an earlier failure behind.
    last_new.os_error[0] = '\0';
    if (out == nullptr) return OSTREL_BAD_ARGUMENT;
    *out = nullptr;
    // Only the fields within the caller's size are read; later ones keep their defaults, so a
    // program built against an older, shorter record goes on working.
    if (given == nullptr || given->size < OPTIONS_FIRST_SIZE) return OSTREL_BAD_ARGUMENT;
    ostrel_options chosen;
    ostrel_options_init(&chosen);
    // The smaller of the two sizes bounds the copy: a longer record from a newer program is cut to
    // the fields known here, and a shorter one is not read past its end.
    std::memcpy(&chosen, given, given->size < sizeof chosen ? given->size : sizeof chosen);
    const ostrel_options *options = &chosen;
    // The null test must come before strlen. The longest name let through has COM_DEVICE_NAME_SIZE
    // - 1 characters, so with its NUL it takes at most COM_DEVICE_NAME_SIZE bytes in the copy
    // below.
    if (options->device == nullptr || options->baud == 0 ||
        std::strlen(options->device) >= COM_DEVICE_NAME_SIZE)
        return OSTREL_BAD_ARGUMENT;
    // The one allocation of a handle: everything it uses later is inside it.
    ostrel_panel *p = new (std::nothrow) ostrel_panel();
    if (p == nullptr) return OSTREL_NO_MEMORY;
    panel_init(p, false);
    // The reason goes to the thread's text and not into the handle, because the handle is deleted
    // on failure; *out is still null then.
    if (wake_open(&p->link.wake, last_new.os_error, sizeof last_new.os_error) != 0) {
        delete p;
        return OSTREL_SYSTEM;
    }
    p->link.config.baud = options->baud;
    p->link.config.xonxoff = options->xonxoff != 0;
    p->link.config.write_timeout_ms = options->write_timeout_ms;
    // The name is copied with its NUL, so the caller's string need not outlive this call.
    std::memcpy(p->link.config.device, options->device, std::strlen(options->device) + 1);
    p->query_timeout_ms = options->query_timeout_ms;
    p->write_timeout_ms = options->write_timeout_ms;
    *out = p;
    return OSTREL_OK;
}

int ostrel_free(ostrel_panel *panel) {
    // Tested ahead of unusable(), which would report a null handle as a bad argument.
    if (panel == nullptr) return OSTREL_OK;
    if (unusable(panel)) return OSTREL_BAD_ARGUMENT;
    // The wake-up and all else the panel uses lie inside the handle, so the delete comes last.
    panel_end(panel);
    wake_close(&panel->link.wake);
    delete panel;
    return OSTREL_OK;
}

int ostrel_open(ostrel_panel *panel) {
    if (unusable(panel)) return OSTREL_BAD_ARGUMENT;
    return panel_open_port(panel, panel->link.config.device);
}

int ostrel_close(ostrel_panel *panel) {
    if (unusable(panel)) return OSTREL_BAD_ARGUMENT;
    panel_let_go(panel);
    return OSTREL_OK;
}

int ostrel_reopen(ostrel_panel *panel, uint32_t timeout_ms) {
    if (unusable(panel)) return OSTREL_BAD_ARGUMENT;
    return panel_do_reopen(panel, timeout_ms);
}

int ostrel_is_open(const ostrel_panel *panel) {
    return panel != nullptr && panel->link.is_open ? 1 : 0;
}

int ostrel_set(ostrel_panel *panel, const char *object, const char *property,
               const char *value) {
    if (unusable(panel) || object == nullptr || property == nullptr || value == nullptr)
        return OSTREL_BAD_ARGUMENT;
    return panel_do_set(panel, object, property, value);
}

int ostrel_query(ostrel_panel *panel, const char *object, const char *property, char *value,
                 size_t value_size) {
    // A value_size of 0 is not refused here; it is passed on as given.
    if (unusable(panel) || object == nullptr || property == nullptr || value == nullptr)
        return OSTREL_BAD_ARGUMENT;
    return panel_do_query(panel, object, property, value, value_size);
}

int ostrel_poll(ostrel_panel *panel, char *object, size_t object_size, char *name,
                size_t name_size, char *value, size_t value_size, uint32_t timeout_ms) {
    if (unusable(panel) || object == nullptr || name == nullptr || value == nullptr)
        return OSTREL_BAD_ARGUMENT;
    return panel_do_poll(panel, object, object_size, name, name_size, value, value_size,
                         timeout_ms);
}

int ostrel_pending(const ostrel_panel *panel) {
    return panel != nullptr && panel_holds_input(panel) ? 1 : 0;
}

int ostrel_fd(const ostrel_panel *panel) {
    return panel != nullptr ? com_fd(&panel->link) : -1;
}

void ostrel_wake(ostrel_panel *panel) {
    // Does not consult unusable(), so a wake-up may also be posted from inside the trace callback.
    if (panel != nullptr) wake_post(&panel->link.wake);
}

int ostrel_set_trace(ostrel_panel *panel, ostrel_trace_fn fn, void *user) {
    if (unusable(panel)) return OSTREL_BAD_ARGUMENT;
    // The refusal above keeps fn and user unchanged while the callback runs. Panel::set_trace in
    // ostrel.hpp relies on it: it deletes the old callable only after OSTREL_OK.
    panel->sink.fn = fn;
    panel->sink.user = user;
    return OSTREL_OK;
}

const char *ostrel_os_error(const ostrel_panel *panel) {
    // The pointer leads into the handle or the thread's own storage, not to a copy: it ends with
    // the handle or thread, and a later ostrel_new on this thread overwrites the latter text.
    return panel != nullptr ? panel->link.os_error : last_new.os_error;
}

int ostrel_set_text(ostrel_panel *panel, const char *object, const char *property,
                    const char *text) {
    if (unusable(panel) || object == nullptr || property == nullptr || text == nullptr)
        return OSTREL_BAD_ARGUMENT;
    return panel_do_set_text(panel, object, property, text);
}

int ostrel_query_send(ostrel_panel *panel, const char *object, const char *property) {
    if (unusable(panel) || object == nullptr || property == nullptr) return OSTREL_BAD_ARGUMENT;
    return panel_do_query_send(panel, object, property);
}

int ostrel_query_result(ostrel_panel *panel, char *value, size_t value_size,
                        uint32_t timeout_ms) {
    if (unusable(panel) || value == nullptr) return OSTREL_BAD_ARGUMENT;
    return panel_do_query_result(panel, value, value_size, timeout_ms);
}

int ostrel_query_cancel(ostrel_panel *panel) {
    if (unusable(panel)) return OSTREL_BAD_ARGUMENT;
    panel_do_query_cancel(panel);
    return OSTREL_OK;
}

int ostrel_event_sizes(const ostrel_panel *panel, size_t *object_size, size_t *name_size,
                       size_t *value_size) {
    // The three size pointers are passed on unchecked, since each may be null.
    if (panel == nullptr) return OSTREL_BAD_ARGUMENT;
    return panel_do_event_sizes(panel, object_size, name_size, value_size);
}

int ostrel_drop_event(ostrel_panel *panel) {
    if (unusable(panel)) return OSTREL_BAD_ARGUMENT;
    return panel_do_drop_event(panel);
}

uint64_t ostrel_events_lost(const ostrel_panel *panel) {
    return panel != nullptr ? panel->msg.events_lost : 0;
}

uint32_t ostrel_version(void) {
    // Fixed when the library is built, so a program can compare it with the macro from its own
    // headers; 0.3.0 gives 3 << 8, which is 768.
    return OSTREL_VERSION_NUMBER;
}

const char *ostrel_strerror(int code) {
    // Each text is a string literal, valid for the whole run and not to be freed. A new result
    // code needs a case here, or it reads as unknown.
    switch (code) {
    case OSTREL_OK:
        return "done";
    case OSTREL_NEGATIVE:
        return "negative reply from the panel";
    case OSTREL_TIMEOUT:
        return "timed out";
    case OSTREL_NOT_SENT:
        return "line not sent whole in time";
    case OSTREL_NOT_OPEN:
        return "port not open";
    case OSTREL_LOST:
        return "port lost";
    case OSTREL_TOO_SMALL:
        return "buffer too small";
    case OSTREL_BAD_ARGUMENT:
        return "bad argument";
    case OSTREL_WOKEN:
        return "woken";
    case OSTREL_OPEN_FAILED:
        return "port could not be opened";
    case OSTREL_NO_MEMORY:
        return "out of memory";
    case OSTREL_EVENTS_LOST:
        return "events lost";
    case OSTREL_SYSTEM:
        return "system resource refused";
    default:
        return "unknown result";
    }
}
