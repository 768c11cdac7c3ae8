// The bridge's settings: from the command line or a YAML file, checked before anything opens.
#ifndef OSTREL_BRIDGE_CONFIG_H
#define OSTREL_BRIDGE_CONFIG_H

#include "bridge/bridge_limits.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bridge {

// One broker of the list: mqtt://HOST[:PORT] or mqtts://HOST[:PORT].
struct broker_url {
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string text;  // as written, for the log
};

// "mqtt://host:1883" into url; false and a reason when it is not one.
bool parse_broker_url(const std::string &text, broker_url *url, std::string *why);

// An announced object: "e1.text" (object and property) or "b1" (a button), and its kind.
struct announced {
    std::string key;       // as written
    std::string object;
    std::string property;  // empty for a button
    std::string kind;      // text, number, slider, button, picture
};

struct panel_config {
    std::string name;
    std::string device;
    uint32_t baud = 115200;
    bool xonxoff = false;
    uint32_t query_timeout_ms = PANEL_QUERY_TIMEOUT_MS;
    uint32_t write_timeout_ms = PANEL_WRITE_TIMEOUT_MS;
    bool enabled = true;
    std::vector<announced> objects;
    int line = 0;  // where it stands in the file, 0 on the command line
};

// Two panels' settings are the same when nothing that opens or announces them differs.
bool same_settings(const panel_config &a, const panel_config &b);

struct config {
    std::vector<broker_url> brokers;
    std::string protocol = "5";  // "5" or "3.1.1"
    int keepalive = KEEPALIVE_DEFAULT;
    std::string client_id;       // empty: ostrel-bridge-HOST-BASE
    std::string username;
    std::string password_file;
    std::string password;        // read from password_file; never logged
    std::string ca_file, cert_file, key_file;
    bool insecure = false;
    std::string base_topic = "ostrel";
    size_t queue = EVENT_QUEUE_DEFAULT;
    bool homeassistant = false;
    std::string ha_prefix = "homeassistant";
    std::vector<panel_config> panels;
};

// Letters, digits, '_' and '-', not "bridge" (the bridge's own topics), at most NAME_MAX_LEN.
bool valid_panel_name(const std::string &name, std::string *why);
// A topic of levels without '+', '#' or NUL, none of them empty.
bool valid_base_topic(const std::string &topic, std::string *why);
// An object's or a property's name: letters, digits and '_'.
bool valid_member_name(const std::string &name);

// Reads the password file: refused when group or others may read it, or when it is not a
// regular file; the first line, without its end, is the password.
bool read_password_file(const std::string &path, std::string *password, std::string *why);

// Reads a YAML file into cfg; false with "FILE:LINE: reason" in why.
bool load_config_file(const std::string &path, config *cfg, std::string *why);

// Checks what both sources share (names unique, brokers, TLS files given as a pair) and reads
// the password; false with the reason. file names the file for the reason, or is empty.
bool finish_config(config *cfg, const std::string &file, std::string *why);

// The client id the bridge uses: the one given, or ostrel-bridge-HOST-BASE.
std::string client_id_of(const config &cfg);

}  // namespace bridge

#endif
