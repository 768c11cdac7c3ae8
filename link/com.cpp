// What the link does alike on every platform: the settings later opens apply, the device kept
// for a reopen, and a write of the whole buffer.
#include "link/com.h"
#include "link/com_private.h"

#include <cstring>

com_settings com_config = {COM_BAUD_RATE, 0, {}};

void com_open() {
    com_open_device(COM_DEFAULT_DEVICE);
}

int32_t com_open_device(const char *name) {
    // The name is kept for com_reopen; one that does not fit is refused rather than cut.
    const size_t length = std::strlen(name);
    if (length >= sizeof com_config.device) {
        com_config.device[0] = '\0';
        return com_refuse_name(name);
    }
    std::memcpy(com_config.device, name, length + 1);
    return com_open_port(com_config.device, false);
}

int32_t com_reopen() {
    if (com_config.device[0] == '\0') return COM_NO_DEVICE;
    return com_open_port(com_config.device, true);
}

int32_t com_write(const uint8_t *buffer, int32_t length) {
    if (length < 0) return 0;
    return com_write_timeout(buffer, length, COM_WRITE_TIMEOUT_MS) == length;
}

void com_set_baud(uint32_t baud) {
    com_config.baud = baud;
}

void com_set_xonxoff(int32_t on) {
    com_config.xonxoff = on != 0;
}
