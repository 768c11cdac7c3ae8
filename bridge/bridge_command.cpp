/*
 * Turns a broker message into a command or a reason for refusing it, and builds the JSON that goes
 * back. parse_command splits the topic into levels, picks one of three forms by their number and
 * the verb, and fills the items, checking names and, for a set, values on the way. A transaction
 * stays JSON text between the reader and the answer builders, so it returns with the type it came
 * with. Panels are consulted through the callbacks of command_context alone, and no state is kept
 * between calls.
 */
#include "bridge/bridge_command.h"

#include "bridge/bridge_config.h"

#include <nlohmann/json.hpp>

namespace bridge {

namespace {

using ordered = nlohmann::ordered_json;

// Empty levels are kept: "p1//x/set" gives four, the second one empty. The result has at least one
// entry, so parse_command may call back() on it.
std::vector<std::string> split_levels(const std::string &topic) {
    std::vector<std::string> levels;
    size_t start = 0;
    for (;;) {
        const size_t slash = topic.find('/', start);
        levels.push_back(topic.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return levels;
}

// "object.property" into its two names; false when it is not that.
bool split_key(const std::string &key, std::string *object, std::string *property) {
    // The first dot splits and valid_member_name takes none, so "a1.b.c" is refused for its
    // property "b.c".
    const size_t dot = key.find('.');
    if (dot == std::string::npos) return false;
    *object = key.substr(0, dot);
    *property = key.substr(dot + 1);
    return valid_member_name(*object) && valid_member_name(*property);
}

bool check_item(const command_item &item, std::string *why) {
    // The length is the library's to judge: a long set goes out whole, as one line.
    if (!valid_value(item.value, item.text, why)) {
        *why = item.object + "." + item.property + ": " + *why;
        return false;
    }
    return true;
}

// A transaction is echoed as it came: a string or a number.
bool read_transaction(const ordered &doc, command *out, std::string *why) {
    const auto it = doc.find("transaction");
    if (it == doc.end()) return true;
    if (!it->is_string() && !it->is_number()) {
        *why = "transaction: a string or a number is needed";
        return false;
    }
    // Kept as JSON text, not as the bare value: the string "7" is stored with its quotes and the
    // number 7 without, so add_transaction gets the same type back when it parses the text.
    out->transaction = it->dump();
    out->has_transaction = true;
    return true;
}

// The library reports bad input by throwing; that ends here and becomes a reason. Invalid UTF-8 in
// a string is bad input too, so keys taken from doc can be quoted in reasons as they are.
bool parse_json(const void *payload, size_t length, ordered *doc, std::string *why) {
    const char *p = static_cast<const char *>(payload);
    try {
        *doc = ordered::parse(p, p + length);
    } catch (const nlohmann::json::exception &) {
        *why = "the payload is not JSON";
        return false;
    }
    if (!doc->is_object()) {
        *why = "the payload is not a JSON object";
        return false;
    }
    return true;
}

void add_transaction(ordered *doc, const command &cmd) {
    if (cmd.has_transaction) (*doc)["transaction"] = ordered::parse(cmd.transaction);
}

// By default dump throws on a byte that is not UTF-8; replace writes U+FFFD for it, so the payload
// can still be built.
std::string dump(const ordered &doc) {
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Looks at bytes, not characters: those from 0x80 up pass, so a value need not be UTF-8. An empty
// value is accepted.
bool valid_value(const std::string &value, bool text, std::string *why) {
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '\r' || c == '\n' || c == '\0') {
            *why = "a CR, LF or NUL in the value";
            return false;
        }
        if (c < 0x20 || c == 0x7f) {
            *why = "a control character in the value";
            return false;
        }
        if (text && c == '\\') {
            // A backslash is refused where it would change the meaning: before a quote, r or n, or
            // at the end, where the closing quote would follow it. "C:\new" is refused, "C:\dir"
            // passes. unquote_text reads the same three escapes, so the two must change together.
            const char next = i + 1 < value.size() ? value[i + 1] : '\0';
            if (next == '\0' || next == '"' || next == 'r' || next == 'n') {
                *why = "a backslash the panel would read as an escape";
                return false;
            }
        }
    }
    return true;
}

// Checks run from the outside in: topic, panel, payload size, payload. The panel and the
// transaction are stored before the items are read, so a refusal over an item can still be
// answered with both. One bad item refuses the whole command; out->items may then hold those read
// before it, so the caller has to go by the status.
parse_status parse_command(const std::string &base_topic, const std::string &topic,
                           const void *payload, size_t length, const command_context &context,
                           command *out, std::string *why) {
    *out = command();
    const std::string prefix = base_topic + "/";
    if (topic.compare(0, prefix.size(), prefix) != 0) return parse_status::not_ours;
    const std::vector<std::string> levels = split_levels(topic.substr(prefix.size()));
    const std::string &verb = levels.back();
    // Two levels are P/set or P/get, four are P/OBJECT/PROPERTY/set or get. P/event has two levels
    // but another verb, so it ends here too.
    if ((levels.size() != 2 && levels.size() != 4) || (verb != "set" && verb != "get"))
        return parse_status::not_ours;
    std::string name_why;
    // The form is tested first, so panel_exists is asked about well-formed names only. A refused
    // name is quoted as base64 when its bytes could not stand in JSON.
    if (!valid_panel_name(levels[0], &name_why) || !context.panel_exists(levels[0])) {
        *why = "no panel named " + (is_utf8(levels[0]) ? levels[0] : base64(levels[0]));
        return parse_status::refused;
    }
    out->panel = levels[0];
    out->kind = verb == "set" ? command_kind::set : command_kind::get;
    if (length > PAYLOAD_MAX) {
        *why = "the payload is over " + std::to_string(PAYLOAD_MAX / 1024) + " KiB";
        return parse_status::refused;
    }
    const std::string body(static_cast<const char *>(payload), length);

    if (levels.size() == 4) {
        // B/P/OBJECT/PROPERTY/set: the payload is the value; .../get: the payload is ignored,
        // unless a JSON object brings a transaction.
        command_item item;
        item.object = levels[1];
        item.property = levels[2];
        if (!valid_member_name(item.object) || !valid_member_name(item.property)) {
            *why = "the topic does not name OBJECT/PROPERTY";
            return parse_status::refused;
        }
        if (out->kind == command_kind::set) {
            // The bytes are the value itself, with no JSON around them: an empty payload sets an
            // empty value, and quotes are part of it.
            item.value = body;
            item.text = context.is_text(out->panel, item.object, item.property);
            if (!check_item(item, why)) return parse_status::refused;
        } else if (!body.empty() && body[0] == '{') {
            ordered doc;
            if (!parse_json(payload, length, &doc, why) || !read_transaction(doc, out, why))
                return parse_status::refused;
        }
        out->items.push_back(item);
        return parse_status::ok;
    }

    if (out->kind == command_kind::get) {
        // "a1.value", or {"get":["a1.value",...],"transaction":"7"}.
        if (!body.empty() && body[0] == '{') {
            ordered doc;
            if (!parse_json(payload, length, &doc, why) || !read_transaction(doc, out, why))
                return parse_status::refused;
            const auto it = doc.find("get");
            std::vector<std::string> keys;
            if (it != doc.end() && it->is_string()) {
                keys.push_back(it->get<std::string>());
            } else if (it != doc.end() && it->is_array() && !it->empty()) {
                for (const auto &k : *it) {
                    if (!k.is_string()) {
                        *why = "get: a list of OBJECT.PROPERTY names is needed";
                        return parse_status::refused;
                    }
                    keys.push_back(k.get<std::string>());
                }
            } else {
                *why = "get: a list of OBJECT.PROPERTY names is needed";
                return parse_status::refused;
            }
            // Extra keys are refused, not skipped: with {"get":"a1.value","trans":"7"} the sender
            // would otherwise wait for a transaction that the answer lacks.
            for (const auto &entry : doc.items())
                if (entry.key() != "get" && entry.key() != "transaction") {
                    *why = "unknown key " + entry.key();
                    return parse_status::refused;
                }
            for (const std::string &key : keys) {
                command_item item;
                if (!split_key(key, &item.object, &item.property)) {
                    *why = (is_utf8(key) ? key : base64(key)) + " is not OBJECT.PROPERTY";
                    return parse_status::refused;
                }
                out->items.push_back(item);
            }
            return parse_status::ok;
        }
        command_item item;
        if (!split_key(body, &item.object, &item.property)) {
            *why = "the payload is not OBJECT.PROPERTY";
            return parse_status::refused;
        }
        out->items.push_back(item);
        return parse_status::ok;
    }

    // B/P/set: {"e1.text":"hi","p.value":42}, set in its order.
    ordered doc;
    if (!parse_json(payload, length, &doc, why) || !read_transaction(doc, out, why))
        return parse_status::refused;
    // ordered_json keeps the keys as they were written, where plain nlohmann::json would sort
    // them; the items take the sender's order from it.
    for (const auto &entry : doc.items()) {
        if (entry.key() == "transaction") continue;
        command_item item;
        if (!split_key(entry.key(), &item.object, &item.property)) {
            *why = entry.key() + " is not OBJECT.PROPERTY";
            return parse_status::refused;
        }
        const ordered &v = entry.value();
        // Each type becomes the bytes of the value: "hi" gives hi, 42 gives 42, 1.50 gives 1.5 and
        // true gives 1. null, lists and objects are refused.
        if (v.is_string()) {
            item.value = v.get<std::string>();
        } else if (v.is_number()) {
            item.value = v.dump();
        } else if (v.is_boolean()) {
            item.value = v.get<bool>() ? "1" : "0";
        } else {
            *why = entry.key() + ": a string, a number or true/false is needed";
            return parse_status::refused;
        }
        item.text = context.is_text(out->panel, item.object, item.property);
        if (!check_item(item, why)) return parse_status::refused;
        out->items.push_back(item);
    }
    if (out->items.empty()) {
        *why = "nothing to set";
        return parse_status::refused;
    }
    return parse_status::ok;
}

// Takes the length from the lead byte, gathers the code point, then tests its range: c3 a9 gives
// (0x03 << 6) | 0x29 = 0xe9. An empty string counts as UTF-8.
bool is_utf8(const std::string &bytes) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // The lead byte alone does not rule these out: e0 80 80 gives 0, an overlong form; ed a0
        // 80 gives the surrogate 0xd800; f4 90 80 80 gives 0x110000.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

std::string base64(const std::string &bytes) {
    static const char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) |
                           (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i < bytes.size()) {
        // One or two bytes are left. "M", 0x4d, gives v = 0x4d0000 and table entries 19 and 16, so
        // "TQ=="; with two bytes the third character carries data: "Ma" gives "TWE=".
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string unquote_text(const std::string &value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
    std::string out;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        const char c = value[i];
        // The bound i + 2 keeps the closing quote out of an escape: in "a\" the backslash is the
        // last character inside and is kept, as is one before any other character.
        if (c == '\\' && i + 2 < value.size()) {
            const char next = value[i + 1];
            if (next == '"' || next == 'r' || next == 'n') {
                out += next == '"' ? '"' : next == 'r' ? '\r' : '\n';
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string json_string(const std::string &text) {
    return ordered(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A UTF-8 text as a JSON string, written as the JSON library writes it: '"', '\\' and control
// characters escaped, everything else as it is.
void append_json_string(std::string *out, const std::string &text) {
    static const char hex[] = "0123456789abcdef";
    *out += '"';
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
            if (u < 0x20) {
                *out += "\\u00";
                *out += hex[u >> 4];
                *out += hex[u & 15];
            } else {
                *out += c;
            }
        }
    }
    *out += '"';
}

}  // namespace

std::string event_json(const std::string &object, const std::string &name,
                       const std::string &value) {
    const bool value_utf8 = is_utf8(value);
    if (value_utf8 && is_utf8(object) && is_utf8(name)) {
        // The common case, on every event: written directly.
        std::string out;
        out.reserve(32 + object.size() + name.size() + value.size());
        out += "{\"object\":";
        append_json_string(&out, object);
        out += ",\"name\":";
        append_json_string(&out, name);
        out += ",\"value\":";
        append_json_string(&out, value);
        out += '}';
        return out;
    }
    // At least one of the three is not UTF-8. A bad object or name gets U+FFFD from dump, while a
    // bad value keeps its bytes as base64, and the different key tells the receiver to decode it.
    ordered doc;
    doc["object"] = object;
    doc["name"] = name;
    if (value_utf8)
        doc["value"] = value;
    else
        doc["value_base64"] = base64(value);
    return dump(doc);
}

std::string answer_ok(const std::string &data_json, const command &cmd) {
    ordered doc;
    doc["status"] = "ok";
    // data_json has to be valid JSON: parse throws otherwise, and the exception leaves this
    // function.
    doc["data"] = ordered::parse(data_json);
    add_transaction(&doc, cmd);
    return dump(doc);
}

std::string answer_error(const std::string &status, const std::string &code,
                         const std::string &error, const command &cmd, const std::string &object,
                         const std::string &value, bool has_value, const std::string &data_json) {
    ordered doc;
    doc["status"] = status;
    doc["code"] = code;
    doc["error"] = error;
    if (!object.empty()) doc["object"] = object;
    // has_value tells an empty value, sent as "", from no value at all.
    if (has_value) {
        if (is_utf8(value))
            doc["value"] = value;
        else
            doc["value_base64"] = base64(value);
    }
    if (!data_json.empty()) doc["data"] = ordered::parse(data_json);
    add_transaction(&doc, cmd);
    return dump(doc);
}

}  // namespace bridge
