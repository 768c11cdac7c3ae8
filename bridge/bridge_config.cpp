/*
 * Reads the bridge's settings from a YAML file and checks them. load_config_file builds a fresh
 * config: parse_top walks the top-level map and hands its parts to parse_broker and parse_panel,
 * which refuse unknown keys as it does. These helpers report a bad node by throwing file_error
 * through fail, and load_config_file turns that into a path:line reason, so they must run under
 * it. Rules that span several settings wait for finish_config, as keys may come in any order. The
 * checks of panel and member names also serve the reading of commands.
 */
#include "bridge/bridge_config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace bridge {

namespace {

// Digits only: no sign, no space, no empty text, and at most 20 characters, the length of the
// largest uint64_t. out is written on success only. max must be at least 9, or max - digit would
// wrap around.
bool parse_uint(const std::string &text, uint64_t max, uint64_t *out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v cannot overflow or pass max. With max 65535, "65536"
        // reaches v = 6553 and digit 6: (65535 - 6) / 10 is 6552, so it is refused; for "65535"
        // the bound is 6553 and it passes.
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// parse_objects spells these kinds out in its error message; a new kind has to be added there too.
const std::set<std::string> &kinds() {
    static const std::set<std::string> k = {"text", "number", "slider", "button", "picture"};
    return k;
}

// A reason tied to a node's line in the file.
struct file_error {
    int line;
    std::string why;
};

// yaml-cpp counts lines from 0 and gives -1 for a node without a position, which becomes 0 here.
int line_of(const YAML::Node &node) {
    const YAML::Mark mark = node.Mark();
    return mark.line >= 0 ? mark.line + 1 : 0;
}

// Ends the whole reading at the first error. Being noreturn, it lets boolean end on a call to it
// without a value.
[[noreturn]] void fail(const YAML::Node &node, const std::string &why) {
    throw file_error{line_of(node), why};
}

// Gives the text as written, so 5 and "5" are the same here and the callers decide on the type. A
// key with nothing after it is a null node, not a scalar, and fails.
std::string scalar(const YAML::Node &node, const std::string &key) {
    if (!node.IsScalar()) fail(node, key + ": a single value is needed");
    return node.Scalar();
}

uint64_t number(const YAML::Node &node, const std::string &key, uint64_t min, uint64_t max) {
    uint64_t v = 0;
    if (!parse_uint(scalar(node, key), max, &v) || v < min)
        fail(node, key + ": a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max) + " is needed");
    return v;
}

bool boolean(const YAML::Node &node, const std::string &key) {
    const std::string v = scalar(node, key);
    if (v == "true" || v == "yes" || v == "on") return true;
    if (v == "false" || v == "no" || v == "off") return false;
    fail(node, key + ": true or false is needed");
}

void parse_objects(const YAML::Node &node, panel_config *panel) {
    if (!node.IsMap()) fail(node, "objects: a map of OBJECT.PROPERTY: KIND is needed");
    for (const auto &entry : node) {
        const std::string key = scalar(entry.first, "objects");
        const std::string kind = scalar(entry.second, "objects: " + key);
        if (kinds().count(kind) == 0)
            fail(entry.second, "objects: " + key + ": kind " + kind +
                                   " is none of text, number, slider, button, picture");
        announced a;
        a.key = key;
        a.kind = kind;
        const size_t dot = key.find('.');
        a.object = key.substr(0, dot);
        if (dot != std::string::npos) a.property = key.substr(dot + 1);
        // Without a dot the whole key is the object, and only a button is accepted: "b1: button"
        // passes, "e1: text" does not. With a second dot, property holds it and valid_member_name
        // refuses the key.
        const bool names_ok = valid_member_name(a.object) &&
                              (dot == std::string::npos ? kind == "button"
                                                        : valid_member_name(a.property));
        if (!names_ok)
            fail(entry.first, "objects: " + key +
                                  " is not OBJECT.PROPERTY (a button may be OBJECT alone)");
        for (const announced &other : panel->objects)
            if (other.key == key) fail(entry.first, "objects: " + key + " twice");
        panel->objects.push_back(a);
    }
}

void parse_panel(const YAML::Node &node, panel_config *panel) {
    if (!node.IsMap()) fail(node, "panels: each panel is a map (name, device, ...)");
    panel->line = line_of(node);
    // Keys may come in any order, so what is required is checked after the loop; the name is
    // tested first, as the message about the device quotes it.
    bool has_name = false, has_device = false;
    for (const auto &entry : node) {
        const std::string key = scalar(entry.first, "panels");
        const YAML::Node &v = entry.second;
        if (key == "name") {
            panel->name = scalar(v, key);
            std::string why;
            if (!valid_panel_name(panel->name, &why)) fail(v, why);
            has_name = true;
        } else if (key == "device") {
            panel->device = scalar(v, key);
            if (panel->device.empty()) fail(v, "device: empty");
            has_device = true;
        } else if (key == "baud") {
            panel->baud = static_cast<uint32_t>(number(v, key, 1, 4000000));
        } else if (key == "xonxoff") {
            panel->xonxoff = boolean(v, key);
        } else if (key == "query_timeout") {
            panel->query_timeout_ms = static_cast<uint32_t>(number(v, key, 1, 600000));
        } else if (key == "write_timeout") {
            panel->write_timeout_ms = static_cast<uint32_t>(number(v, key, 1, 60000));
        } else if (key == "enabled") {
            panel->enabled = boolean(v, key);
        } else if (key == "objects") {
            parse_objects(v, panel);
        } else {
            fail(entry.first, "panels: unknown key " + key);
        }
    }
    if (!has_name) fail(node, "panels: a panel without a name");
    if (!has_device) fail(node, "panels: " + panel->name + " has no device");
}

void parse_broker(const YAML::Node &node, config *cfg) {
    if (!node.IsMap()) fail(node, "broker: a map (url, protocol, ...) is needed");
    for (const auto &entry : node) {
        const std::string key = scalar(entry.first, "broker");
        const YAML::Node &v = entry.second;
        if (key == "url") {
            cfg->brokers.clear();
            std::vector<YAML::Node> items;
            if (v.IsSequence()) {
                for (const auto &item : v) items.push_back(item);
                if (items.empty()) fail(v, "url: an empty list");
            } else {
                items.push_back(v);
            }
            for (const YAML::Node &item : items) {
                broker_url url;
                std::string why;
                if (!parse_broker_url(scalar(item, key), &url, &why)) fail(item, "url: " + why);
                cfg->brokers.push_back(url);
            }
        } else if (key == "protocol") {
            cfg->protocol = scalar(v, key);
            if (cfg->protocol != "5" && cfg->protocol != "3.1.1")
                fail(v, "protocol: \"5\" or \"3.1.1\" is needed");
        } else if (key == "keepalive") {
            cfg->keepalive = static_cast<int>(number(v, key, 5, 65535));
        } else if (key == "client_id") {
            cfg->client_id = scalar(v, key);
            // client_id_of reads an empty id as none given, so an empty one in the file is refused
            // rather than silently replaced.
            if (cfg->client_id.empty()) fail(v, "client_id: empty");
        } else if (key == "username") {
            cfg->username = scalar(v, key);
        } else if (key == "password_file") {
            cfg->password_file = scalar(v, key);
            std::string why;
            // Read while the node is at hand, so that a failure is reported with this line of the
            // settings file.
            if (!read_password_file(cfg->password_file, &cfg->password, &why)) fail(v, why);
        } else if (key == "password") {
            // The message names the key alone, so the password itself does not end up in a log.
            fail(entry.first, "password: give it in a password_file instead");
        } else if (key == "ca_file") {
            cfg->ca_file = scalar(v, key);
        } else if (key == "cert_file") {
            cfg->cert_file = scalar(v, key);
        } else if (key == "key_file") {
            cfg->key_file = scalar(v, key);
        } else if (key == "insecure") {
            cfg->insecure = boolean(v, key);
        } else {
            fail(entry.first, "broker: unknown key " + key);
        }
    }
}

void parse_top(const YAML::Node &root, config *cfg) {
    if (!root.IsMap()) fail(root, "the file is not a map of settings");
    for (const auto &entry : root) {
        const std::string key = scalar(entry.first, "file");
        const YAML::Node &v = entry.second;
        if (key == "broker") {
            parse_broker(v, cfg);
        } else if (key == "base_topic") {
            cfg->base_topic = scalar(v, key);
            std::string why;
            if (!valid_base_topic(cfg->base_topic, &why)) fail(v, "base_topic: " + why);
        } else if (key == "queue") {
            cfg->queue = static_cast<size_t>(number(v, key, 1, EVENT_QUEUE_MAX));
        } else if (key == "homeassistant") {
            cfg->homeassistant = boolean(v, key);
        } else if (key == "homeassistant_prefix") {
            cfg->ha_prefix = scalar(v, key);
            std::string why;
            if (!valid_base_topic(cfg->ha_prefix, &why)) fail(v, "homeassistant_prefix: " + why);
        } else if (key == "panels") {
            if (!v.IsSequence()) fail(v, "panels: a list of panels is needed");
            for (const auto &item : v) {
                panel_config panel;
                parse_panel(item, &panel);
                for (const panel_config &other : cfg->panels)
                    if (other.name == panel.name) fail(item, "panels: " + panel.name + " twice");
                cfg->panels.push_back(panel);
            }
        } else {
            fail(entry.first, "unknown key " + key);
        }
    }
}

}  // namespace

bool parse_broker_url(const std::string &text, broker_url *url, std::string *why) {
    broker_url out;
    out.text = text;
    std::string rest;
    // user:password@host is not taken, and never written back where a log would keep it.
    if (text.find('@') != std::string::npos) {
        *why = "a broker URL with user@ or user:password@ (give username and password_file)";
        return false;
    }
    // The reasons from here on quote text, which is why '@' has to be ruled out first.
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        out.tls = true;
        out.port = 8883;
        rest = text.substr(8);
    } else {
        *why = text + ": not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string port;
    // Brackets let an IPv6 address hold colons: "[::1]:8884" has its ']' at index 4, giving host
    // "::1" and port "8884".
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            *why = text + ": a '[' without its ']'";
            return false;
        }
        out.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                *why = text + ": after ']' only :PORT";
                return false;
            }
            port = rest.substr(close + 2);
            if (port.empty()) {
                *why = text + ": no port after ':'";
                return false;
            }
        }
    } else {
        const size_t colon = rest.find(':');
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) {
                *why = text + ": no port after ':'";
                return false;
            }
        }
    }
    if (out.host.empty()) {
        *why = text + ": no host";
        return false;
    }
    for (char c : out.host)
        if (!(is_letter_or_digit(c) || c == '.' || c == '-' || c == '_' || c == ':')) {
            *why = text + ": the host has a character a host name cannot";
            return false;
        }
    if (!port.empty()) {
        uint64_t p = 0;
        if (!parse_uint(port, 65535, &p) || p == 0) {
            *why = text + ": the port is not from 1 to 65535";
            return false;
        }
        out.port = static_cast<int>(p);
    }
    *url = out;
    return true;
}

// The line is not compared, so a panel that only moved in the file counts as the same. Objects are
// compared in order, by key and kind alone, since parse_objects derives the other names from the
// key. A setting added to panel_config has to be added here, or a change to it goes unnoticed.
bool same_settings(const panel_config &a, const panel_config &b) {
    if (a.name != b.name || a.device != b.device || a.baud != b.baud || a.xonxoff != b.xonxoff ||
        a.query_timeout_ms != b.query_timeout_ms || a.write_timeout_ms != b.write_timeout_ms ||
        a.enabled != b.enabled || a.objects.size() != b.objects.size())
        return false;
    for (size_t i = 0; i < a.objects.size(); ++i)
        if (a.objects[i].key != b.objects[i].key || a.objects[i].kind != b.objects[i].kind)
            return false;
    return true;
}

// The name is one level of the panel's topics; letting in these characters alone also keeps out
// '/', '+' and '#'.
bool valid_panel_name(const std::string &name, std::string *why) {
    if (name.empty() || name.size() > NAME_MAX_LEN) {
        *why = "a panel's name has 1 to " + std::to_string(NAME_MAX_LEN) + " characters";
        return false;
    }
    for (char c : name)
        if (!(is_letter_or_digit(c) || c == '_' || c == '-')) {
            *why = "a panel's name is letters, digits, '_' and '-' only";
            return false;
        }
    if (name == "bridge") {
        *why = "\"bridge\" names the bridge's own topics, not a panel";
        return false;
    }
    return true;
}

bool valid_base_topic(const std::string &topic, std::string *why) {
    if (topic.empty()) {
        *why = "empty";
        return false;
    }
    // Each slash must stand between two non-empty levels: "home/ostrel" passes, "/home", "home/"
    // and "a//b" do not.
    if (topic.front() == '/' || topic.back() == '/' || topic.find("//") != std::string::npos) {
        *why = "an empty level";
        return false;
    }
    // The cast lets UTF-8 through: where char is signed, bytes from 0x80 up are negative and would
    // count as below 0x20.
    for (char c : topic)
        if (c == '+' || c == '#' || c == '\0' || static_cast<unsigned char>(c) < 0x20) {
            *why = "'+', '#' and control characters would make it wild or unreadable";
            return false;
        }
    if (topic.front() == '$') {
        *why = "a topic starting with '$' is the broker's";
        return false;
    }
    return true;
}

// Unlike a panel's name, it may not hold '-'. '.' and '/' are refused as well, so both
// "OBJECT.PROPERTY" and the topic levels split in one way only.
bool valid_member_name(const std::string &name) {
    if (name.empty() || name.size() > 100) return false;
    for (char c : name)
        if (!(is_letter_or_digit(c) || c == '_')) return false;
    return true;
}

bool read_password_file(const std::string &path, std::string *password, std::string *why) {
    // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link; O_NONBLOCK
    // keeps it from hanging on a FIFO without a writer, which the next check then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *why = "password_file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the checks hold for the very file that is
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "password_file " + path + ": not a regular file";
        return false;
    }
    // Any permission bit for group or others refuses the file: 0600 and 0400 pass, 0640 and 0604
    // do not.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        *why = "password_file " + path + ": group or others may read it (chmod 600 it)";
        return false;
    }
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            *why = "password_file " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after each block, so text grows at most one buffer past PASSWORD_MAX. The whole
        // file counts, not just its first line.
        if (text.size() > PASSWORD_MAX) {
            ::close(fd);
            *why = "password_file " + path + ": longer than a password";
            return false;
        }
    }
    ::close(fd);
    // The password is the first line without its line end: "abc\r\n" gives abc, and a file that
    // starts with a line feed counts as empty.
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    if (text.empty()) {
        *why = "password_file " + path + ": empty";
        return false;
    }
    *password = text;
    return true;
}

bool load_config_file(const std::string &path, config *cfg, std::string *why) {
    // Filled from scratch and copied to cfg at the end, so the caller's settings survive a file
    // that is refused.
    config out;
    // BadFile derives from YAML::Exception, so its handler has to stand before the general one.
    try {
        const YAML::Node root = YAML::LoadFile(path);
        if (root.IsNull()) throw file_error{1, "the file is empty"};
        parse_top(root, &out);
        if (out.brokers.empty()) throw file_error{1, "broker: url is missing"};
    } catch (const file_error &e) {
        *why = path + ":" + std::to_string(e.line) + ": " + e.why;
        return false;
    } catch (const YAML::BadFile &) {
        *why = path + ":0: cannot read the file: " + std::strerror(errno);
        return false;
    } catch (const YAML::Exception &e) {
        *why = path + ":" + std::to_string(e.mark.line >= 0 ? e.mark.line + 1 : 0) + ": " + e.msg;
        return false;
    }
    *cfg = out;
    return true;
}

// Checks what single keys cannot show, once all settings are together. With an empty file name the
// reasons carry no path:line in front.
bool finish_config(config *cfg, const std::string &file, std::string *why) {
    const std::string where = file.empty() ? std::string() : file + ":1: ";
    if (cfg->brokers.empty()) {
        *why = where + "no broker given (--broker URL)";
        return false;
    }
    std::set<std::string> names;
    for (const panel_config &p : cfg->panels) {
        if (!names.insert(p.name).second) {
            *why = (file.empty() ? std::string() : file + ":" + std::to_string(p.line) + ": ") +
                   "panel " + p.name + " named twice";
            return false;
        }
    }
    if (cfg->cert_file.empty() != cfg->key_file.empty()) {
        *why = where + "cert_file and key_file go together";
        return false;
    }
    bool tls = false;
    for (const broker_url &b : cfg->brokers) tls = tls || b.tls;
    if (tls && cfg->ca_file.empty() && !cfg->insecure) {
        *why = where + "mqtts:// needs a ca_file to verify the broker against";
        return false;
    }
    // The other way round is accepted: a username may come without a password. MQTT 3.1.1 does not
    // allow a password without a username.
    if (!cfg->password.empty() && cfg->username.empty()) {
        *why = where + "a password_file without a username";
        return false;
    }
    return true;
}

// A configured id wins; otherwise host and base topic make one, so bridges on one host with base
// topics "home" and "lab" get different ids. That matters because a broker drops the older
// connection when a second one brings the same id. "home/ostrel" on host h1 gives
// "ostrel-bridge-h1-home-ostrel".
std::string client_id_of(const config &cfg) {
    if (!cfg.client_id.empty()) return cfg.client_id;
    char host[256] = {0};
    // One byte is held back from gethostname, as a name cut short may come without its NUL; the
    // zeroed buffer then supplies it.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "host");
    std::string base = cfg.base_topic;
    for (char &c : base)
        if (c == '/') c = '-';
    return std::string("ostrel-bridge-") + host + "-" + base;
}

}  // namespace bridge
