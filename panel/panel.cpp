#include "panel/panel.h"

#include "link/com.h"
#include "panel/panel_private.h"

// The panel operations and the serial port calls on the program's one default panel.
using namespace ostrel_impl;

namespace {

// A time-out, a lost port and a bad argument all become -1; panel_is_open can then tell whether
// the link survived.
int as_spec_result(int result) {
    return result == OSTREL_OK ? 0 : -1;
}

} // namespace

int32_t panel_start() {
    return as_spec_result(panel_open_port(panel_default(), COM_DEFAULT_DEVICE));
}

int32_t panel_start_device(const char *device) {
    return as_spec_result(panel_open_port(panel_default(), device));
}

int32_t panel_reopen(uint32_t timeout_ms) {
    return as_spec_result(panel_do_reopen(panel_default(), timeout_ms));
}

int32_t panel_is_open() {
    return panel_default()->link.is_open;
}

int32_t panel_set(const char *object, const char *property, const char *value) {
    return as_spec_result(panel_do_set(panel_default(), object, property, value));
}

int32_t panel_query(const char *object, const char *property, char *value_out) {
    // A negative reply gives -1 too, yet its text is copied to value_out; after a time-out
    // value_out is an empty string.
    return as_spec_result(
        panel_do_query(panel_default(), object, property, value_out, PANEL_VALUE_SIZE));
}

int32_t panel_poll_event(char *object_out, char *name_out, char *value_out) {
    return as_spec_result(panel_do_poll(panel_default(), object_out, PANEL_OBJECT_SIZE, name_out,
                                        PANEL_NAME_SIZE, value_out, PANEL_VALUE_SIZE,
                                        MSG_WAIT_FOREVER));
}

int32_t panel_poll_event_wait(char *object_out, char *name_out, char *value_out,
                              uint32_t timeout_ms) {
    // A wait of every millisecond there is still ends.
    if (timeout_ms == MSG_WAIT_FOREVER) timeout_ms = MSG_WAIT_FOREVER - 1;
    return as_spec_result(panel_do_poll(panel_default(), object_out, PANEL_OBJECT_SIZE, name_out,
                                        PANEL_NAME_SIZE, value_out, PANEL_VALUE_SIZE, timeout_ms));
}

void com_open() {
    com_open_device(COM_DEFAULT_DEVICE);
}

int32_t com_open_device(const char *name) {
    // Every failure, a malformed name's too, is -1 to the caller.
    return panel_open_link(panel_default(), name) == 0 ? 0 : -1;
}

void com_close() {
    ostrel_panel *p = panel_default();
    // Must come before the pause, since it first sends the rest of a cut line and then releases
    // the port.
    panel_let_go(p);
    com_pause(&p->link, COM_CLOSE_PAUSE_MS);
}

int32_t com_read(uint8_t *buffer, uint32_t max_bytes) {
    // Reads the link directly, so bytes the pump already moved into the panel's ring are not
    // returned here.
    const int32_t n = com_read(&panel_default()->link, buffer, max_bytes);
    return n > 0 ? n : 0;
}

int32_t com_write(const uint8_t *buffer, int32_t length) {
    if (length < 0) return 0;
    // Gives 1 or 0, not a byte count: 5 of 8 bytes sent gives 0.
    return panel_write_raw(panel_default(), buffer, length, COM_WRITE_TIMEOUT_MS) == length;
}

void com_set_baud(uint32_t baud) {
    // Only the stored setting changes; this call does not touch an open port.
    panel_default()->link.config.baud = baud;
}

void com_set_xonxoff(int32_t on) {
    panel_default()->link.config.xonxoff = on != 0;
}
