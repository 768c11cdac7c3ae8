// ostrel_bridge: every panel of a machine on an MQTT broker.
#include "bridge/bridge.h"
#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"

#include <ostrel/ostrel.h>

#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int EXIT_USAGE = 64;   // a command line that does not read
constexpr int EXIT_CONFIG = 78;  // settings that do not read

const char *const USAGE = R"(usage: ostrel_bridge [OPTIONS] NAME=DEVICE...
       ostrel_bridge --config FILE [--check] [--log-level LEVEL]

Puts each panel on an MQTT broker: its events on BASE/NAME/event, its values
retained on BASE/NAME/OBJECT/PROPERTY, sets on BASE/NAME/OBJECT/PROPERTY/set
and BASE/NAME/set (JSON), queries on BASE/NAME/get. DEVICE is any device name
the library opens: /dev/ttyUSB0, socket://HOST:PORT, rfc2217://HOST:PORT.

Options:
  --broker URL          mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; may be
                        repeated: the list is tried in turn from a random one
  --base-topic TOPIC    the first level(s) of every topic (default ostrel)
  --client-id ID        (default ostrel-bridge-HOST-BASE)
  --protocol 5|3.1.1    the MQTT version asked first (default 5; 3.1.1 also
                        when a broker refuses or closes an MQTT 5 CONNECT)
  --keepalive S         seconds between the broker's pings (default 30)
  --username NAME
  --password-file FILE  the password's file; refused when group or others
                        may read it
  --ca-file FILE        the CA an mqtts:// broker is verified against
  --cert-file FILE, --key-file FILE
                        the bridge's own certificate and key, for a broker
                        that asks for one
  --insecure            do not check the broker's host name against its
                        certificate (mqtts://)
  --queue N             events kept while the broker is away (default 10000)
  --homeassistant       announce the panels' objects to Home Assistant
  --write-timeout MS    how long a set's line may take to go out (default 250)
  --query-timeout MS    how long a query waits for its reply (default 1000)
  --config FILE         the settings from a YAML file instead
  --check               read the file, say what is wrong, and exit (0 or 78)
  --log-level LEVEL     error, warning, info (default) or debug
  --version             the bridge's and the library's versions
  -h, --help            this help
)";

// Returns the status as well as printing, so that main can leave with one return statement. The
// text goes to standard error, while --help puts the same usage on standard output.
int usage_error(const std::string &why) {
    std::fprintf(stderr, "ostrel_bridge: %s\n%s", why.c_str(), USAGE);
    return EXIT_USAGE;
}

// Reads a whole number from 1 to 600000 and touches *out only on success: "250" gives 250, while
// "", "0", "250ms" and "600001" are refused. --keepalive reads its seconds through this too.
bool parse_ms(const char *text, uint32_t *out) {
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    // A number too long for strtoul comes back as ULONG_MAX, which the upper bound refuses, so
    // errno need not be looked at and the cast below cannot cut anything off.
    if (end == text || *end != '\0' || v == 0 || v > 600000) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// Reads the whole command line first, then completes the settings from either the file or the
// panel arguments, and last runs the loop, whose status becomes the exit status. Options act in
// the order given and the first bad one ends the program, so a --help after it is not reached.
int main(int argc, char **argv) {
    using namespace bridge;
    config cfg;
    std::string file;
    bool check = false;
    std::string log_level = "info";
    std::vector<std::string> panel_args;
    // Kept outside cfg because the panel entries are built only after all options are read: one
    // value then holds for every panel, wherever the option stood on the line.
    uint32_t write_timeout = PANEL_WRITE_TIMEOUT_MS, query_timeout = PANEL_QUERY_TIMEOUT_MS;
    // Goes true with any option that --config excludes. --check and --log-level leave it alone, as
    // they may go along with a file; a new option that writes to cfg must set it.
    bool command_line_settings = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *v = nullptr;
        // Moves i on to the option's value, so the loop does not see that argument again. v points
        // into argv and stays valid for the whole run.
        const auto value = [&]() {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--version") {
            const uint32_t lib = ostrel_version();
            int major = 0, minor = 0, revision = 0;
            mosquitto_lib_version(&major, &minor, &revision);
            // The library's version is packed in one number, with minor and patch in a byte each:
            // 0x010203 prints as 1.2.3.
            std::printf("ostrel_bridge %d.%d.%d (library %u.%u.%u, libmosquitto %d.%d.%d)\n",
                        OSTREL_VERSION_MAJOR, OSTREL_VERSION_MINOR, OSTREL_VERSION_PATCH,
                        lib >> 16, (lib >> 8) & 0xff, lib & 0xff, major, minor, revision);
            return 0;
        } else if (arg == "--check") {
            check = true;
        } else if (arg == "--insecure") {
            cfg.insecure = true;
            command_line_settings = true;
        } else if (arg == "--homeassistant") {
            cfg.homeassistant = true;
            command_line_settings = true;
        } else if (arg == "--broker" || arg == "--base-topic" || arg == "--client-id" ||
                   arg == "--protocol" || arg == "--keepalive" || arg == "--username" ||
                   arg == "--password-file" || arg == "--ca-file" || arg == "--cert-file" ||
                   arg == "--key-file" || arg == "--queue" || arg == "--config" ||
                   arg == "--log-level" || arg == "--write-timeout" ||
                   arg == "--query-timeout") {
            // Fails only when the option is the last argument. Whatever follows is taken as the
            // value, even if it looks like an option: "--username --check" sets the name to
            // "--check".
            if (!value()) return usage_error(arg + " needs a value");
            std::string why;
            if (arg != "--config" && arg != "--log-level") command_line_settings = true;
            if (arg == "--broker") {
                broker_url url;
                if (!parse_broker_url(v, &url, &why)) return usage_error("--broker " + why);
                // Repeated --broker options add up in the order given; for the other options with
                // a value, the last one wins.
                cfg.brokers.push_back(url);
            } else if (arg == "--base-topic") {
                if (!valid_base_topic(v, &why)) return usage_error("--base-topic: " + why);
                cfg.base_topic = v;
            } else if (arg == "--client-id") {
                if (*v == '\0') return usage_error("--client-id: empty");
                cfg.client_id = v;
            } else if (arg == "--protocol") {
                cfg.protocol = v;
                if (cfg.protocol != "5" && cfg.protocol != "3.1.1")
                    return usage_error("--protocol: 5 or 3.1.1");
            } else if (arg == "--keepalive") {
                uint32_t s = 0;
                // parse_ms alone would let 4 and 70000 through, so the narrower range is checked
                // here; 65535 is the most that MQTT's 16-bit keep-alive field holds.
                if (!parse_ms(v, &s) || s < 5 || s > 65535)
                    return usage_error("--keepalive: 5 to 65535 seconds");
                cfg.keepalive = static_cast<int>(s);
            } else if (arg == "--username") {
                cfg.username = v;
            } else if (arg == "--password-file") {
                cfg.password_file = v;
                // The file is read at once, and a failure exits with 78 and no usage text: the
                // command line itself was well formed.
                if (!read_password_file(v, &cfg.password, &why)) {
                    std::fprintf(stderr, "ostrel_bridge: %s\n", why.c_str());
                    return EXIT_CONFIG;
                }
            } else if (arg == "--ca-file") {
                cfg.ca_file = v;
            } else if (arg == "--cert-file") {
                cfg.cert_file = v;
            } else if (arg == "--key-file") {
                cfg.key_file = v;
            } else if (arg == "--queue") {
                char *end = nullptr;
                const unsigned long long n = std::strtoull(v, &end, 10);
                if (end == v || *end != '\0' || n == 0 || n > EVENT_QUEUE_MAX)
                    return usage_error("--queue: 1 to " + std::to_string(EVENT_QUEUE_MAX));
                cfg.queue = static_cast<size_t>(n);
            } else if (arg == "--config") {
                file = v;
            } else if (arg == "--log-level") {
                log_level = v;
                level l;
                // Checked here so that a bad level is reported in its turn; l is dropped, and the
                // text is parsed again once the logger exists.
                if (!parse_level(log_level, &l))
                    return usage_error("--log-level: error, warning, info or debug");
            } else if (arg == "--write-timeout") {
                if (!parse_ms(v, &write_timeout)) return usage_error("--write-timeout: 1 to 600000 ms");
            } else if (arg == "--query-timeout") {
                if (!parse_ms(v, &query_timeout)) return usage_error("--query-timeout: 1 to 600000 ms");
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return usage_error("unknown option " + arg);
        } else {
            panel_args.push_back(arg);
        }
    }

    logger log;
    // The text is either the default or was accepted above, so the result is not looked at.
    parse_level(log_level, &log.threshold);
    std::string why;
    if (!file.empty()) {
        // Refusing the mix also means that no option has changed cfg before the file is loaded
        // into it.
        if (!panel_args.empty() || command_line_settings)
            return usage_error("--config takes its settings from the file alone");
        // finish_config runs only after a successful load, and either one leaves its reason in
        // why.
        if (!load_config_file(file, &cfg, &why) || !finish_config(&cfg, file, &why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return EXIT_CONFIG;
        }
        if (check) {
            // A check ends here, before libmosquitto is set up and the loop is built.
            std::printf("%s: %zu panel(s), %zu broker(s): fine\n", file.c_str(),
                        cfg.panels.size(), cfg.brokers.size());
            return 0;
        }
    } else {
        if (check) return usage_error("--check needs --config FILE");
        for (const std::string &a : panel_args) {
            const size_t eq = a.find('=');
            // Splits at the first '=', so a device may hold more of them: "a=b=c" is panel "a" on
            // device "b=c". An empty argument also lands here and is refused for having no '='.
            if (eq == std::string::npos) return usage_error(a + ": not NAME=DEVICE");
            panel_config pc;
            pc.name = a.substr(0, eq);
            pc.device = a.substr(eq + 1);
            pc.write_timeout_ms = write_timeout;
            pc.query_timeout_ms = query_timeout;
            if (!valid_panel_name(pc.name, &why)) return usage_error(a + ": " + why);
            if (pc.device.empty()) return usage_error(a + ": no device");
            cfg.panels.push_back(pc);
        }
        // There is no file to name here, and a failure counts as misuse (64), where the same step
        // for a file gives 78.
        if (!finish_config(&cfg, std::string(), &why)) return usage_error(why);
    }

    // Comes after all the early returns, so none of them has to undo it.
    mosquitto_lib_init();
    int status;
    {
        // The inner block destroys the loop before the library is cleaned up, so its destructor
        // still finds libmosquitto initialised. cfg, file and log are declared further out and
        // outlive it.
        bridge_loop loop(cfg, file, log);
        status = loop.run();
    }
    mosquitto_lib_cleanup();
    return status;
}
