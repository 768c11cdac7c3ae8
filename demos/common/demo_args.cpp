/*
 * Walks the arguments once, matching each option against a table whose rows hold its spelling, its
 * help line and the function that stores its setting; the usage text is printed from the same
 * rows. The first misuse or help request ends the walk. A device name is checked by the link only
 * after the walk has succeeded, and the outcome then picks the output stream and the exit status.
 * Speed and flow control stay in the result until they are handed to the link separately.
 */
#include "demos/common/demo_args.h"

#include "link/com.h"

#include <cstdio>
#include <cstring>

namespace {

// Parsing result of one option: taken, or a misuse.
enum class taken { ok, misuse, help };

// A positive decimal that fits 32 bits: digits only, no sign, no space.
taken set_baud(demo_options *options, const char *value) {
    // The sum is checked after each digit, so it is at most UINT32_MAX before the next
    // multiplication and 64 bits cannot overflow: 4294967295 passes, 4294967296 is refused at its
    // last digit.
    uint64_t baud = 0;
    if (value[0] == 0) return taken::misuse;
    for (const char *c = value; *c != 0; ++c) {
        if (*c < '0' || *c > '9') return taken::misuse;
        baud = baud * 10 + static_cast<uint64_t>(*c - '0');
        if (baud > UINT32_MAX) return taken::misuse;
    }
    if (baud == 0) return taken::misuse;
    options->baud = static_cast<uint32_t>(baud);
    return taken::ok;
}

taken set_xonxoff(demo_options *options, const char *) {
    options->xonxoff = 1;
    return taken::ok;
}

taken set_reconnect(demo_options *options, const char *) {
    options->reconnect = 1;
    return taken::ok;
}

taken set_list(demo_options *options, const char *) {
    options->list = 1;
    return taken::ok;
}

taken set_help(demo_options *, const char *) {
    return taken::help;
}

struct option_row {
    char short_name;        // 0: long form only
    const char *long_name;  // without its "--"
    const char *value_name; // null: takes no value
    int32_t alone;          // 1: must be the only argument
    const char *help;
    taken (*apply)(demo_options *options, const char *value);
};

// Lookup and help both go through these rows in this order. A row without a value name still has
// its function called, with an empty string.
const option_row OPTION_ROWS[] = {
    {'b', "baud", "N", 0, "line speed in baud (default 115200)", set_baud},
    {0, "xonxoff", nullptr, 0, "software (XON/XOFF) flow control", set_xonxoff},
    {'r', "reconnect", nullptr, 0, "wait for a missing or lost port and open it again",
     set_reconnect},
    {0, "list", nullptr, 1, "print the serial ports present and exit", set_list},
    {'h', "help", nullptr, 1, "show this help and exit", set_help},
};

// "-b, --baud N" or "    --xonxoff".
int option_label(char *out, size_t size, const option_row &row) {
    char short_part[5] = "    ";
    if (row.short_name != 0) std::snprintf(short_part, sizeof short_part, "-%c, ", row.short_name);
    return std::snprintf(out, size, "%s--%s%s%s", short_part, row.long_name,
                         row.value_name != nullptr ? " " : "",
                         row.value_name != nullptr ? row.value_name : "");
}

void usage(std::FILE *to, const char *program, const char *about) {
    std::fprintf(to,
                 "usage: %s [OPTIONS] [DEVICE]\n"
                 "%s\n"
                 "DEVICE is the panel's serial port (default %s), or a serial server's\n"
                 "socket://HOST:PORT (raw TCP) or rfc2217://HOST:PORT (Telnet, RFC 2217).\n",
                 program, about, DEMO_DEFAULT_PORT);
    // The first pass finds the widest label and the second pads the labels to it, so the help
    // texts line up: "-r, --reconnect" sets the width at 15.
    int width = 0;
    char label[64];
    for (const option_row &row : OPTION_ROWS) {
        const int n = option_label(label, sizeof label, row);
        if (n > width) width = n;
    }
    for (const option_row &row : OPTION_ROWS) {
        option_label(label, sizeof label, row);
        std::fprintf(to, "  %-*s  %s\n", width, label, row.help);
    }
}

// The row that arg names ("-b", "--baud", "--baud=N"); value_out gets an attached value.
const option_row *find_row(const char *arg, const char **value_out) {
    *value_out = nullptr;
    for (const option_row &row : OPTION_ROWS) {
        if (arg[1] != '-') {
            if (row.short_name != 0 && arg[1] == row.short_name && arg[2] == 0) return &row;
            continue;
        }
        const size_t length = std::strlen(row.long_name);
        if (std::strncmp(arg + 2, row.long_name, length) != 0) continue;
        // A matching prefix is not enough: the argument must end here or go on with '=', so
        // "--baudrate" finds no row, nor does "--list=1". The match also proves that arg is at
        // least this long, which keeps the index in bounds.
        if (arg[2 + length] == 0) return &row;
        if (arg[2 + length] == '=' && row.value_name != nullptr) {
            *value_out = arg + 3 + length;
            return &row;
        }
    }
    return nullptr;
}

} // namespace

demo_options demo_args(int argc, char **argv, const char *program, const char *about) {
    demo_options options{-1, nullptr, 0, 0, 0, 0};
    taken outcome = taken::ok;
    for (int i = 1; i < argc && outcome == taken::ok; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            // One device at most.
            if (options.device != nullptr) outcome = taken::misuse;
            options.device = arg;
            continue;
        }
        const char *value = nullptr;
        const option_row *row = arg[1] != 0 ? find_row(arg, &value) : nullptr;
        // argc counts the program name too, so an option that must stand alone needs argc 2:
        // "--list COM1" is a misuse.
        if (row == nullptr || (row->alone && argc != 2)) {
            outcome = taken::misuse;
            break;
        }
        if (row->value_name != nullptr && value == nullptr) {
            if (i + 1 >= argc) {
                outcome = taken::misuse;
                break;
            }
            // The next argument is taken whatever it looks like: "-b -r" hands "-r" to set_baud,
            // which refuses it. The empty value of "--baud=" is not null, so it does not take the
            // next argument.
            value = argv[++i];
        }
        outcome = row->apply(&options, value != nullptr ? value : "");
    }
    // A network name that does not read is a misuse too, told with the part that is wrong.
    char reason[512];
    if (outcome == taken::ok && options.device != nullptr &&
        com_check_device(options.device, reason, sizeof reason) != 0) {
        std::fprintf(stderr, "%s: bad device: %s\n", program, reason);
        outcome = taken::misuse;
    }
    if (outcome == taken::help) {
        usage(stdout, program, about);
        options.exit_status = 0;
    } else if (outcome == taken::misuse) {
        usage(stderr, program, about);
        options.exit_status = 2;
    }
    return options;
}

const char *demo_port_name(const demo_options &options) {
    return options.device != nullptr ? options.device : DEMO_DEFAULT_PORT;
}

void demo_apply_link_options(const demo_options &options) {
    // set_baud refuses 0, so a 0 here means that no speed was given and the link keeps its own.
    if (options.baud != 0) com_set_baud(options.baud);
    if (options.xonxoff) com_set_xonxoff(1);
}
