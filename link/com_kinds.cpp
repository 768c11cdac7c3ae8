// The link interface over its kinds: the device name chooses one at open, the open port's kind
// takes every later call.
#include "link/com_kinds.h"

#include <cstdio>

namespace ostrel_impl {
namespace {

// Tells the kind by the link, not by the name in its settings: com_open_device replaces that name
// while the old port may still be open.
bool on_network(const com_link *link) {
    return link->kind != COM_KIND_SERIAL;
}

} // namespace

// Parses the name before touching the link. The link's kind is not changed here, so the chosen
// opener still finds the kind of the port that was open before.
int32_t com_open_port(com_link *link, const char *name, bool quiet) {
    com_address address;
    char reason[COM_DEVICE_NAME_SIZE + 64];
    if (!com_parse_device(name, &address, reason, sizeof reason)) {
        // A malformed name also closes the port in use, through the kind that opened it, so the
        // link does not stay on a device other than the one last named.
        if (link->is_open) com_release(link);
        com_open_failed(link, name, reason, quiet);
        return COM_BAD_NAME;
    }
    // Only the network opener needs the parsed address; a serial name goes on as it was given.
    if (address.kind == COM_KIND_SERIAL) return serial_open_port(link, name, quiet);
    return net_open_port(link, name, &address, quiet);
}

int32_t com_lost(com_link *link, const char *reason) {
    return on_network(link) ? net_lost(link, reason) : serial_lost(link, reason);
}

void com_release(com_link *link) {
    if (on_network(link))
        net_release(link);
    else
        serial_release(link);
}

int32_t com_read(com_link *link, uint8_t *buffer, uint32_t max_bytes) {
    return on_network(link) ? net_read(link, buffer, max_bytes)
                            : serial_read(link, buffer, max_bytes);
}

int32_t com_read_timeout(com_link *link, uint8_t *buffer, uint32_t max_bytes,
                         uint32_t timeout_ms) {
    return on_network(link) ? net_read_timeout(link, buffer, max_bytes, timeout_ms)
                            : serial_read_timeout(link, buffer, max_bytes, timeout_ms);
}

// The count and woken come from the chosen kind unchanged, so a short count can mean a time-out or
// a wake-up, and woken tells which.
int32_t com_write_timeout(com_link *link, const uint8_t *buffer, int32_t length,
                          uint32_t timeout_ms, bool *woken) {
    return on_network(link) ? net_write_timeout(link, buffer, length, timeout_ms, woken)
                            : serial_write_timeout(link, buffer, length, timeout_ms, woken);
}

} // namespace ostrel_impl
