// The serial port listing over fake sysfs and /dev trees built in a temporary directory, laid
// out the way the kernel and udev lay out the real ones.
#include "link/com_ports.h"
#include "link/com_ports_private.h"
#include "tests/test_alloc_count.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ostrel_impl;

namespace {

class fake_tree {
  public:
    fake_tree() {
        char pattern[] = "/tmp/ostrel-ports.XXXXXX";
        const char *made = mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        root = made;
        fs::create_directories(root + "/sys/class/tty");
        fs::create_directories(root + "/dev");
    }
    ~fake_tree() { fs::remove_all(root); }
    fake_tree(const fake_tree &) = delete;
    fake_tree &operator=(const fake_tree &) = delete;

    std::string sys() const { return root + "/sys"; }
    std::string dev() const { return root + "/dev"; }

    // A file under the root with its text; parents are made.
    void file(const std::string &path, const std::string &text) const {
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        std::ofstream(root + "/" + path, std::ios::binary) << text;
    }
    void link(const std::string &path, const std::string &target) const {
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        fs::create_symlink(target, root + "/" + path);
    }
    // A device directory of sys/devices on a bus, with a driver when one is named.
    void device(const std::string &path, const std::string &bus,
                const std::string &driver = "") const {
        fs::create_directories(root + "/sys/devices/" + path);
        link("sys/devices/" + path + "/subsystem", root + "/sys/bus/" + bus);
        if (!driver.empty())
            link("sys/devices/" + path + "/driver",
                 root + "/sys/bus/" + bus + "/drivers/" + driver);
    }
    // A USB device directory with its ids and the strings given (empty: no such file).
    void usb(const std::string &path, const std::string &ids, const std::string &maker,
             const std::string &product) const {
        device(path, "usb", "usb");
        file("sys/devices/" + path + "/idVendor", ids.substr(0, 4) + "\n");
        file("sys/devices/" + path + "/idProduct", ids.substr(5) + "\n");
        if (!maker.empty()) file("sys/devices/" + path + "/manufacturer", maker + "\n");
        if (!product.empty()) file("sys/devices/" + path + "/product", product + "\n");
    }
    // The tty NAME of the device at sys/devices/DEVICE: its class entry, its device link (none
    // when DEVICE is empty), a serial core type when one is given, and its node in dev.
    void tty(const std::string &name, const std::string &device,
             const std::string &type = "") const {
        const std::string at = device.empty() ? "virtual/tty/" + name : device + "/tty/" + name;
        fs::create_directories(root + "/sys/devices/" + at);
        if (!device.empty())
            link("sys/devices/" + at + "/device",
                 "../../../" + fs::path(device).filename().string());
        if (!type.empty()) file("sys/devices/" + at + "/type", type + "\n");
        link("sys/class/tty/" + name, "../../devices/" + at);
        file("dev/" + name, "");
    }

    // Every port listed, as "name|about" with the root shown as {root}.
    std::vector<std::string> listed(uint32_t max_ports = 16) const {
        std::vector<com_port_info> ports(max_ports);
        const int32_t count =
            com_list_ports_at(sys().c_str(), dev().c_str(), ports.data(), max_ports);
        std::vector<std::string> lines;
        for (int32_t i = 0; i < count && static_cast<uint32_t>(i) < max_ports; ++i)
            lines.push_back(shown(ports[i].name) + "|" + shown(ports[i].about));
        return lines;
    }

    std::string shown(std::string text) const {
        for (size_t at; (at = text.find(root)) != std::string::npos;)
            text.replace(at, root.size(), "{root}");
        return text;
    }

    std::string root;
};

const char *const USB_HUB = "pci0000:00/0000:00:14.0/usb1";

// A USB adapter behind a usb-serial port device, with two by-id links to it and one to another
// node: the lowest name that leads to the node is its stable name.
void usb_adapter(const fake_tree &t) {
    const std::string at = std::string(USB_HUB) + "/1-2";
    t.usb(at, "7a1e:0c01", "Brannick", "BR-100 Serial Cable");
    t.device(at + "/1-2:1.0", "usb", "brn_serial");
    t.device(at + "/1-2:1.0/ttyUSB0", "usb-serial", "brn_serial");
    t.tty("ttyUSB0", at + "/1-2:1.0/ttyUSB0");
    t.link("dev/serial/by-id/usb-Brannick_BR-100_Serial_Cable_K7Q2-if00-port0", "../../ttyUSB0");
    t.link("dev/serial/by-id/usb-zz-second-name", "../../ttyUSB0");
    t.file("dev/ttyUSB9", "");
    t.link("dev/serial/by-id/usb-Aaa_other_adapter", "../../ttyUSB9");
}

// A CDC modem: its tty hangs on the USB interface; no maker string and no by-id link.
void usb_modem(const fake_tree &t) {
    const std::string at = std::string(USB_HUB) + "/1-3";
    t.usb(at, "7a1e:0d02", "", "Tallow Board");
    t.device(at + "/1-3:1.0", "usb", "cdc_acm");
    t.tty("ttyACM0", at + "/1-3:1.0");
}

// A built-in UART as recent kernels show it: two serial core devices under the PnP device.
void builtin_uart(const fake_tree &t) {
    t.device("pnp0/00:00", "pnp", "serial");
    t.file("sys/devices/pnp0/00:00/id", "PNP0501\n");
    t.device("pnp0/00:00/00:00:0", "serial-base", "ctrl");
    t.device("pnp0/00:00/00:00:0/00:00:0.0", "serial-base", "port");
    t.tty("ttyS0", "pnp0/00:00/00:00:0/00:00:0.0", "4");
}

// The legacy UART driver's ports: only those with a UART behind them (type not 0) count.
void legacy_ports(const fake_tree &t) {
    t.device("platform/serial8250", "platform", "serial8250");
    t.tty("ttyS1", "platform/serial8250", "0");
    t.tty("ttyS3", "platform/serial8250", "4");
}

// Consoles and pseudo-terminals: ttys without a device link.
void virtual_ttys(const fake_tree &t) {
    for (const char *name : {"tty0", "console", "ptmx"})
        t.tty(name, "");
}

// Device strings with line breaks and an escape sequence, and a tty name with a line feed.
void odd_bytes(const fake_tree &t) {
    const std::string at = std::string(USB_HUB) + "/1-4";
    t.usb(at, "1234:5678", "Evil\r\nCorp", "Wipe\x1b[2J");
    t.device(at + "/1-4:1.0", "usb", "cdc_acm");
    t.tty("ttyACM1", at + "/1-4:1.0");
    t.tty("ttyACM\n2", at + "/1-4:1.0");
}

const std::string USB_ADAPTER_LINE =
    "{root}/dev/ttyUSB0|USB 7a1e:0c01 Brannick BR-100 Serial Cable, "
    "{root}/dev/serial/by-id/"
    "usb-Brannick_BR-100_Serial_Cable_K7Q2-if00-port0";

TEST(ComPorts, ListsSerialTtysWithWhatSysfsKnows) {
    const struct {
        const char *label;
        std::function<void(const fake_tree &)> build;
        std::vector<std::string> lines;
    } cases[] = {
        {"nothing", [](const fake_tree &) {}, {}},
        {"usb adapter", usb_adapter, {USB_ADAPTER_LINE}},
        {"usb modem", usb_modem, {"{root}/dev/ttyACM0|USB 7a1e:0d02 Tallow Board"}},
        {"built-in uart", builtin_uart, {"{root}/dev/ttyS0|pnp PNP0501 (serial)"}},
        {"legacy ports", legacy_ports, {"{root}/dev/ttyS3|platform (serial8250)"}},
        {"virtual ttys", virtual_ttys, {}},
        {"odd bytes", odd_bytes, {"{root}/dev/ttyACM1|USB 1234:5678 Evil??Corp Wipe?[2J"}},
        {"all, in name order",
         [](const fake_tree &t) {
             for (auto build : {usb_adapter, usb_modem, builtin_uart, legacy_ports, virtual_ttys})
                 build(t);
         },
         {"{root}/dev/ttyACM0|USB 7a1e:0d02 Tallow Board", "{root}/dev/ttyS0|pnp PNP0501 (serial)",
          "{root}/dev/ttyS3|platform (serial8250)", USB_ADAPTER_LINE}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fake_tree tree;
        c.build(tree);
        EXPECT_EQ(tree.listed(), c.lines);
    }
}

TEST(ComPorts, NumbersInNamesSortByValueAndAFullArrayKeepsTheLowest) {
    fake_tree tree;
    tree.device("platform/uart", "platform", "uart");
    for (const char *name : {"ttyS10", "ttyS2", "ttyS0", "ttyS1", "ttyS9"})
        tree.tty(name, "platform/uart");
    const std::vector<std::string> all = tree.listed();
    std::vector<std::string> names;
    for (const std::string &line : all)
        names.push_back(line.substr(0, line.find('|')));
    EXPECT_EQ(names,
              (std::vector<std::string>{"{root}/dev/ttyS0", "{root}/dev/ttyS1", "{root}/dev/ttyS2",
                                        "{root}/dev/ttyS9", "{root}/dev/ttyS10"}));

    com_port_info ports[3];
    EXPECT_EQ(com_list_ports_at(tree.sys().c_str(), tree.dev().c_str(), ports, 3), 5);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tree.shown(ports[i].name), names[static_cast<size_t>(i)]);
    EXPECT_EQ(com_list_ports_at(tree.sys().c_str(), tree.dev().c_str(), nullptr, 0), 5);
}

TEST(ComPorts, NoSysfsIsAnErrorNotAnEmptyList) {
    fake_tree tree;
    fs::remove_all(tree.sys());
    com_port_info port;
    errno = 0;
    EXPECT_EQ(com_list_ports_at(tree.sys().c_str(), tree.dev().c_str(), &port, 1), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ComPorts, ListingAllocatesNothing) {
    fake_tree tree;
    usb_adapter(tree);
    builtin_uart(tree);
    const std::string sys = tree.sys();
    const std::string dev = tree.dev();
    com_port_info ports[4];
    int32_t count = 0;
    EXPECT_EQ(
        allocations_in([&] { count = com_list_ports_at(sys.c_str(), dev.c_str(), ports, 4); }), 0u);
    EXPECT_EQ(count, 2);
}

TEST(ComPorts, NaturalOrder) {
    const struct {
        const char *a;
        const char *b;
        int32_t order;
    } cases[] = {
        {"COM2", "COM10", -1},     {"COM10", "COM9", 1},  {"COM1", "COM1", 0},
        {"ttyS1", "ttyUSB0", -1},  {"ttyS", "ttyS0", -1}, {"ttyS01", "ttyS1", -1},
        {"ttyS007", "ttyS10", -1}, {"a9b2", "a9b10", -1}, {"99999999999999999999", "1", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(com_ports_compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(com_ports_compare(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(ComPorts, DescriptionsStayInTheirBufferAndWholeCharacters) {
    const struct {
        size_t filled; // bytes of 'x' already there
        const char *text;
        std::string tail; // what the description then ends with
    } cases[] = {
        {0, "a\tb\x7f", "a?b?"},
        {COM_PORT_ABOUT_SIZE - 3, "abc", "xab"},
        // A two-byte and a three-byte character that no longer fit whole are left out.
        {COM_PORT_ABOUT_SIZE - 2, "\xc3\xa9", "x"},
        {COM_PORT_ABOUT_SIZE - 3, "\xe2\x82\xac", "x"},
        {COM_PORT_ABOUT_SIZE - 3, "\xc3\xa9!", "x\xc3\xa9"},
    };
    for (const auto &c : cases) {
        char about[COM_PORT_ABOUT_SIZE + 8];
        std::memset(about, '#', sizeof about);
        std::memset(about, 'x', c.filled);
        about[c.filled] = 0;
        com_ports_append(about, c.text);
        const std::string got(about);
        SCOPED_TRACE(c.text);
        EXPECT_LT(got.size(), COM_PORT_ABOUT_SIZE);
        EXPECT_EQ(got.substr(got.size() - c.tail.size()), c.tail);
        EXPECT_EQ(about[COM_PORT_ABOUT_SIZE], '#');
    }
}

} // namespace
