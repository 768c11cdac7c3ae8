// Serial ports on Windows: the serial device map of the registry, else the COMn DOS names.
#include "link/com_ports.h"
#include "link/com_ports_private.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace ostrel_impl;

namespace {

constexpr const char *SERIAL_MAP_KEY = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Keeps a port named name, described by its device (\Device\Serial0), if the name is usable.
void add_port(com_port_info *ports, uint32_t max_ports, uint32_t *count, const char *name,
              const char *device) {
    if (!com_ports_name_ok(name)) return;
    com_port_info port;
    std::snprintf(port.name, sizeof port.name, "%s", name);
    port.about[0] = 0;
    com_ports_append(port.about, device);
    com_ports_insert(ports, max_ports, count, &port);
}

int32_t counted(uint32_t count) {
    return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

} // namespace

int32_t ostrel_impl::com_ports_from_dos_names(com_port_info *ports, uint32_t max_ports) {
    uint32_t count = 0;
    for (uint32_t n = 1; n <= COM_PORTS_DOS_MAX; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "COM%u", static_cast<unsigned>(n));
        char target[COM_PORT_ABOUT_SIZE];
        if (QueryDosDeviceA(name, target, sizeof target) != 0)
            add_port(ports, max_ports, &count, name, target);
        else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER)
            add_port(ports, max_ports, &count, name, "");
    }
    return counted(count);
}

int32_t com_list_ports(com_port_info *ports, uint32_t max_ports) {
    HKEY key;
    // The map is missing when no serial driver has written it.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIAL_MAP_KEY, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return com_ports_from_dos_names(ports, max_ports);
    uint32_t count = 0;
    LONG result = ERROR_SUCCESS;
    // Each value: the device object's name, and as data the port's name.
    for (DWORD index = 0;; ++index) {
        char device[COM_PORT_ABOUT_SIZE];
        DWORD device_length = sizeof device;
        char name[COM_PORT_NAME_SIZE + 1];
        DWORD name_length = COM_PORT_NAME_SIZE;
        DWORD type = 0;
        result = RegEnumValueA(key, index, device, &device_length, nullptr, &type,
                               reinterpret_cast<BYTE *>(name), &name_length);
        if (result == ERROR_NO_MORE_ITEMS) break;
        // A value too long for our buffers names no port we could open.
        if (result == ERROR_MORE_DATA) continue;
        if (result != ERROR_SUCCESS) break;
        if (type != REG_SZ) continue;
        // Registry strings need not end in a NUL.
        const DWORD name_room = COM_PORT_NAME_SIZE;
        name[name_length < name_room ? name_length : name_room] = 0;
        add_port(ports, max_ports, &count, name, device);
    }
    RegCloseKey(key);
    if (result != ERROR_NO_MORE_ITEMS) {
        errno = EIO;
        return -1;
    }
    return counted(count);
}
