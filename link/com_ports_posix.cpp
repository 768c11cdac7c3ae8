// Serial ports on Linux: the ttys of sysfs that sit on a device, described from sysfs.
#include "link/com_ports.h"
#include "link/com_ports_private.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrel_impl;

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The kernel's serial core puts its own port devices between a tty and its hardware.
constexpr const char *SERIAL_CORE_BUS = "serial-base";

// Formats into a path buffer; 0 when it does not fit.
template <class... A> int32_t format(char *out, size_t size, const char *pattern, A... args) {
    const int n = std::snprintf(out, size, pattern, args...);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Copies text into out, cut to its size.
void copy_text(char *out, size_t size, const char *text) {
    size_t length = std::strlen(text);
    if (length >= size) length = size - 1;
    std::memcpy(out, text, length);
    out[length] = 0;
}

// Calls each(name) for the entries of an open directory but "." and ".."; -1 on a read error.
// Read with getdents64: opendir would take heap memory.
template <class F> int32_t each_entry(int dir, F &&each) {
    alignas(8) char buffer[COM_PORTS_DIRENT_SIZE];
    for (;;) {
        const ssize_t n = getdents64(dir, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        for (ssize_t at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            each(name);
        }
    }
}

// Reads the attribute file dir/name into out without its trailing white space; 0 when absent.
int32_t read_attr(int dir, const char *name, char *out, size_t size) {
    // Non-blocking: a FIFO planted in the tree must not stall the listing.
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    size_t length = 0;
    while (length + 1 < size) {
        const ssize_t n = read(fd, out + length, size - 1 - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    close(fd);
    while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == ' ' ||
                          out[length - 1] == '\t' || out[length - 1] == '\r'))
        --length;
    out[length] = 0;
    return 1;
}

// The last part of the target of the link dir/name ("usb" for ../../bus/usb); "" without one.
void link_base(int dir, const char *name, char *out, size_t size) {
    char target[COM_PORTS_PATH_SIZE];
    const ssize_t n = readlinkat(dir, name, target, sizeof target - 1);
    out[0] = 0;
    if (n <= 0) return;
    target[n] = 0;
    const char *slash = std::strrchr(target, '/');
    copy_text(out, size, slash != nullptr ? slash + 1 : target);
}

int32_t same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "USB 7a1e:0c01 Maker Product" from a USB device directory.
void describe_usb(int usb, char *about) {
    char vendor[COM_PORTS_ATTR_SIZE] = "";
    char product_id[COM_PORTS_ATTR_SIZE] = "";
    char text[COM_PORTS_ATTR_SIZE];
    read_attr(usb, "idVendor", vendor, sizeof vendor);
    read_attr(usb, "idProduct", product_id, sizeof product_id);
    com_ports_append(about, "USB ");
    com_ports_append(about, vendor);
    com_ports_append(about, ":");
    com_ports_append(about, product_id);
    const char *const names[] = {"manufacturer", "product"};
    for (const char *attr : names) {
        if (read_attr(usb, attr, text, sizeof text) && text[0] != 0) {
            com_ports_append(about, " ");
            com_ports_append(about, text);
        }
    }
}

// "pnp PNP0501 (serial)": the bus, a plug-and-play id, the driver of a device directory.
void describe_other(int device, const char *bus, char *about) {
    char text[COM_PORTS_ATTR_SIZE];
    com_ports_append(about, bus);
    if (read_attr(device, "id", text, sizeof text) && text[0] != 0) {
        com_ports_append(about, " ");
        com_ports_append(about, text);
    }
    link_base(device, "driver", text, sizeof text);
    if (text[0] != 0) {
        com_ports_append(about, " (");
        com_ports_append(about, text);
        com_ports_append(about, ")");
    }
}

// Walks up from a tty's device directory (closing it) to the USB device that holds it;
// without one, describes the first device that is not the serial core's own.
void describe_device(int device, const struct stat *top, char *about) {
    char bus[COM_PORTS_ATTR_SIZE];
    char other[COM_PORT_ABOUT_SIZE] = "";
    for (uint32_t level = 0; level < COM_PORTS_WALK_MAX; ++level) {
        if (faccessat(device, "idVendor", F_OK, 0) == 0) {
            describe_usb(device, about);
            close(device);
            return;
        }
        if (other[0] == 0) {
            link_base(device, "subsystem", bus, sizeof bus);
            if (bus[0] != 0 && std::strcmp(bus, SERIAL_CORE_BUS) != 0)
                describe_other(device, bus, other);
        }
        // Up to the top of the device tree and no further.
        struct stat here;
        if (fstat(device, &here) != 0 || (top != nullptr && same_file(here, *top))) break;
        const int up = openat(device, "..", DIR_FLAGS);
        struct stat parent;
        if (up < 0 || fstat(up, &parent) != 0 || same_file(here, parent)) {
            if (up >= 0) close(up);
            break;
        }
        close(device);
        device = up;
    }
    close(device);
    com_ports_append(about, other);
}

// Appends ", DEV/serial/by-id/NAME" for the lowest-named link there that leads to the node.
void append_by_id(const char *dev_dir, const char *node, char *about) {
    struct stat target;
    if (stat(node, &target) != 0) return;
    char path[COM_PORTS_PATH_SIZE];
    if (!format(path, sizeof path, "%s/serial/by-id", dev_dir)) return;
    const int by_id = open(path, DIR_FLAGS);
    if (by_id < 0) return;
    char best[COM_PORTS_PATH_SIZE] = "";
    each_entry(by_id, [&](const char *name) {
        struct stat linked;
        if (fstatat(by_id, name, &linked, 0) != 0 || !same_file(linked, target)) return;
        if (best[0] == 0 || std::strcmp(name, best) < 0) copy_text(best, sizeof best, name);
    });
    close(by_id);
    if (best[0] == 0) return;
    if (about[0] != 0) com_ports_append(about, ", ");
    com_ports_append(about, path);
    com_ports_append(about, "/");
    com_ports_append(about, best);
}

// Fills port for the tty entry of class/tty; 0 when it is no serial port to offer.
int32_t describe_tty(int ttys, const char *tty, const char *dev_dir, const struct stat *top,
                     com_port_info *port) {
    // A name that cannot be typed, or cut short, would not open the port.
    if (!com_ports_name_ok(tty) || !format(port->name, sizeof port->name, "%s/%s", dev_dir, tty))
        return 0;
    char path[COM_PORTS_PATH_SIZE];
    if (!format(path, sizeof path, "%s/device", tty)) return 0;
    // Consoles and pseudo-terminals sit on no device.
    const int device = openat(ttys, path, DIR_FLAGS);
    if (device < 0) return 0;
    // A serial core port of type 0 has no UART behind it.
    char type[COM_PORTS_ATTR_SIZE];
    if (format(path, sizeof path, "%s/type", tty) && read_attr(ttys, path, type, sizeof type) &&
        std::strcmp(type, "0") == 0) {
        close(device);
        return 0;
    }
    port->about[0] = 0;
    describe_device(device, top, port->about);
    append_by_id(dev_dir, port->name, port->about);
    return 1;
}

} // namespace

int32_t com_list_ports_at(const char *sys_root, const char *dev_dir, com_port_info *ports,
                          uint32_t max_ports) {
    char path[COM_PORTS_PATH_SIZE];
    if (!format(path, sizeof path, "%s/class/tty", sys_root)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int ttys = open(path, DIR_FLAGS);
    if (ttys < 0) return -1;
    struct stat top;
    const int has_top = format(path, sizeof path, "%s/devices", sys_root) && stat(path, &top) == 0;
    uint32_t count = 0;
    const int32_t read = each_entry(ttys, [&](const char *tty) {
        com_port_info port;
        if (describe_tty(ttys, tty, dev_dir, has_top ? &top : nullptr, &port))
            com_ports_insert(ports, max_ports, &count, &port);
    });
    const int error = errno;
    close(ttys);
    if (read != 0) {
        errno = error;
        return -1;
    }
    return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

int32_t com_list_ports(com_port_info *ports, uint32_t max_ports) {
    return com_list_ports_at("/sys", "/dev", ports, max_ports);
}
