// What a broker's message asks of a panel, read without touching any panel, and the payloads
// the bridge publishes. Platform-free; fuzzed.
#ifndef OSTREL_BRIDGE_COMMAND_H
#define OSTREL_BRIDGE_COMMAND_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bridge {

enum class command_kind { set, get };

// One property to set or to ask for. For a set, text says the value is a plain text that the
// library's text setter quotes and escapes; otherwise value goes out as it is.
struct command_item {
    std::string object;
    std::string property;
    std::string value;
    bool text = false;
};

struct command {
    std::string panel;
    command_kind kind = command_kind::set;
    std::vector<command_item> items;
    std::string transaction;
    bool has_transaction = false;
};

// What the reader needs to know of the panels: whether one of that name exists, and whether
// a property of it is a text (set through the text setter).
struct command_context {
    std::function<bool(const std::string &panel)> panel_exists;
    std::function<bool(const std::string &panel, const std::string &object,
                       const std::string &property)> is_text;
};

// The outcome of reading a message.
enum class parse_status {
    ok,        // out holds the command
    not_ours,  // a topic the bridge does not take commands on: ignored
    refused    // answered with why; nothing is sent to a panel
};

// Reads the message on topic (which starts with base_topic and '/') into out. On refused,
// out->panel and out->transaction are filled as far as they could be read, for the answer.
parse_status parse_command(const std::string &base_topic, const std::string &topic,
                           const void *payload, size_t length, const command_context &context,
                           command *out, std::string *why);

// A value the panel takes in a line: no CR, LF, NUL or other control byte, and (for a text)
// nothing the text setter cannot carry.
bool valid_value(const std::string &value, bool text, std::string *why);

// True when the bytes are UTF-8 (no overlong forms, no surrogates).
bool is_utf8(const std::string &bytes);
// Standard base64 with padding.
std::string base64(const std::string &bytes);

// {"object":"b1","name":"clicked","value":"1"}, with "value_base64" for a value that is not UTF-8.
std::string event_json(const std::string &object, const std::string &name,
                       const std::string &value);

// A command's answer. data is a JSON object's text ("{}" for none); transaction only when had.
std::string answer_ok(const std::string &data_json, const command &cmd);
// code is "OSTREL_TIMEOUT" and the like; value_json, when not empty, is a JSON value added as
// "value" (a panel's negative reply); object names the property the error came on; data_json,
// when not empty, is a JSON object of what the command got before the error.
std::string answer_error(const std::string &status, const std::string &code,
                         const std::string &error, const command &cmd,
                         const std::string &object = std::string(),
                         const std::string &value = std::string(), bool has_value = false,
                         const std::string &data_json = std::string());

// A text property's value as the panel sends it ("hi", with \" \r \n escapes) as its plain
// text; a value without the quotes is given back as it is.
std::string unquote_text(const std::string &value);

// A JSON string literal of text; bytes that are not UTF-8 are written as U+FFFD.
std::string json_string(const std::string &text);

}  // namespace bridge

#endif
