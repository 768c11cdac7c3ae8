// The bridge's reader of broker messages. The input is a topic below the base topic, a
// newline, and the payload. Whatever it reads must be a whole, well-formed line for a panel.
#include "bridge/bridge_command.h"
#include "bridge/bridge_config.h"

#include <ostrel/ostrel.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace bridge;
    const char *p = reinterpret_cast<const char *>(data);
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', size));
    const size_t topic_len = nl != nullptr ? static_cast<size_t>(nl - p) : size;
    const std::string topic = "ostrel/" + std::string(p, topic_len);
    const char *payload = nl != nullptr ? nl + 1 : p + size;
    const size_t payload_len = size - static_cast<size_t>(payload - p);

    command_context context;
    context.panel_exists = [](const std::string &name) { return name == "lobby" || name == "b"; };
    context.is_text = [](const std::string &, const std::string &, const std::string &property) {
        return property == "text";
    };
    command cmd;
    std::string why;
    const parse_status st = parse_command("ostrel", topic, payload, payload_len, context, &cmd, &why);
    if (st == parse_status::ok) {
        require(!cmd.items.empty());
        require(cmd.panel == "lobby" || cmd.panel == "b");
        for (const command_item &item : cmd.items) {
            require(valid_member_name(item.object) && valid_member_name(item.property));
            require(item.value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
            require(valid_value(item.value, item.text, &why));
            require(cmd.kind == command_kind::set || item.value.empty());
            require(item.object.size() + item.property.size() + 2 <= OSTREL_LINE_MAX);
        }
    } else {
        require(cmd.items.empty() || st == parse_status::refused);
    }
    // Every answer and event the bridge makes of it is JSON that reads back.
    const std::string answer = st == parse_status::ok
                                   ? answer_ok("{}", cmd)
                                   : answer_error("error", "OSTREL_BAD_ARGUMENT", why, cmd);
    require(nlohmann::json::accept(answer));
    const std::string raw(payload, payload_len);
    const std::string object(p, topic_len);
    const std::string event = event_json(object, raw, raw);
    require(nlohmann::json::accept(event));
    require(is_utf8(raw) || event.find("value_base64") != std::string::npos);
    // What a subscriber reads back is what the panel sent.
    if (is_utf8(raw) && is_utf8(object)) {
        const nlohmann::json back = nlohmann::json::parse(event);
        require(back.at("object") == object && back.at("name") == raw && back.at("value") == raw);
    }
    return 0;
}
