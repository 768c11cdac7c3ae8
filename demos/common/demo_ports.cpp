/*
 * Fetches the ports into a fixed array and prints them, keeping the printing apart from the
 * fetching so that it works on any array and count passed in.
 */
#include "demos/common/demo_ports.h"

#include <cerrno>
#include <cstring>

int32_t demo_print_ports(std::FILE *out, const com_port_info *ports, int32_t count,
                         uint32_t shown) {
    if (count < 0) {
        std::fprintf(out, "Error: cannot list serial ports: %s\n", std::strerror(errno));
        return 1;
    }
    if (count == 0) {
        std::fprintf(out, "no serial ports found\n");
        return 0;
    }
    const uint32_t present = static_cast<uint32_t>(count);
    // Entries past count are not filled in, so shown is cut down to it. With 70 ports present and
    // 64 shown, the warning below tells of 6 more.
    if (shown > present) shown = present;
    for (uint32_t i = 0; i < shown; ++i) {
        if (ports[i].about[0] != 0)
            std::fprintf(out, "%s  %s\n", ports[i].name, ports[i].about);
        else
            std::fprintf(out, "%s\n", ports[i].name);
    }
    if (present > shown)
        std::fprintf(out, "Warning: %u more serial ports not shown\n",
                     static_cast<unsigned>(present - shown));
    return 0;
}

int32_t demo_list_ports() {
    static com_port_info ports[DEMO_PORTS_MAX];
    const int32_t count = com_list_ports(ports, DEMO_PORTS_MAX);
    return demo_print_ports(stdout, ports, count, DEMO_PORTS_MAX);
}
