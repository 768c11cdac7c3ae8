// The Windows port listing under Wine: the serial device map and the DOS device names must
// give the same ports, in name order, holding the names given as arguments in their order.
//
//   test_com_ports_win32.exe NAME...
#include "link/com_ports.h"
#include "link/com_ports_private.h"

#include <cstdio>
#include <cstring>

using namespace ostrel_impl;

namespace {

constexpr uint32_t MAX_PORTS = 32;

com_port_info from_map[MAX_PORTS];
com_port_info from_dos[MAX_PORTS];

int failures = 0;

void check(bool ok, const char *what) {
    if (!ok) failures++;
    std::printf("%s %s\n", ok ? "ok" : "FAIL", what);
}

void show(const char *label, const com_port_info *ports, int32_t count) {
    std::printf("%s: %d port(s)\n", label, static_cast<int>(count));
    for (int32_t i = 0; i < count && static_cast<uint32_t>(i) < MAX_PORTS; ++i)
        std::printf("  %s  %s\n", ports[i].name, ports[i].about);
}

} // namespace

int main(int argc, char **argv) {
    const int32_t map_count = com_list_ports(from_map, MAX_PORTS);
    const int32_t dos_count = com_ports_from_dos_names(from_dos, MAX_PORTS);
    show("device map", from_map, map_count);
    show("DOS names", from_dos, dos_count);
    check(map_count > 0 && map_count <= static_cast<int32_t>(MAX_PORTS), "device map lists ports");
    check(dos_count == map_count, "DOS names list as many");
    bool same = dos_count == map_count && map_count > 0;
    for (int32_t i = 0; same && i < map_count; ++i)
        same = std::strcmp(from_map[i].name, from_dos[i].name) == 0 &&
               std::strcmp(from_map[i].about, from_dos[i].about) == 0;
    check(same, "both give the same names and devices");
    // The names asked for are there, in that order.
    int32_t at = 0;
    for (int i = 1; i < argc; ++i) {
        while (at < map_count && std::strcmp(from_map[at].name, argv[i]) != 0)
            ++at;
        check(at < map_count, argv[i]);
    }
    return failures == 0 ? 0 : 1;
}
