// The reader of the broker's messages: what goes to a panel, and what is refused before
// anything is sent.
#include "bridge/bridge_command.h"
#include "bridge/bridge_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace bridge;

namespace {

command_context lobby_context() {
    command_context c;
    c.panel_exists = [](const std::string &name) { return name == "lobby"; };
    c.is_text = [](const std::string &, const std::string &object, const std::string &property) {
        return property == "text" || (object == "t0" && property == "txt");
    };
    return c;
}

struct parse_case {
    const char *label;
    std::string topic;
    std::string payload;
    parse_status status;
    // For ok: the items as "object.property=value" (a leading '"' marks a text) in order.
    std::vector<std::string> items;
    // For refused: a part of the reason.
    std::string why;
    std::string transaction = std::string();
};

std::string shown(const command_item &item) {
    return (item.text ? "\"" : "") + item.object + "." + item.property +
           (item.value.empty() ? std::string() : "=" + item.value);
}

}  // namespace

TEST(BridgeCommand, ReadsOrRefusesEachKindOfMessage) {
    const std::string big(PAYLOAD_MAX + 1, 'x');
    const std::vector<parse_case> cases = {
        {"a number set", "ostrel/lobby/p/value/set", "42", parse_status::ok, {"p.value=42"}, ""},
        {"a text set goes through the text setter", "ostrel/lobby/e1/text/set", "hi \"you\"",
         parse_status::ok, {"\"e1.text=hi \"you\""}, ""},
        {"a text known from the announced objects", "ostrel/lobby/t0/txt/set", "x",
         parse_status::ok, {"\"t0.txt=x"}, ""},
        {"a JSON set keeps its order", "ostrel/lobby/set",
         R"({"p.value":42,"e1.text":"hi","b1.visible":true})", parse_status::ok,
         {"p.value=42", "\"e1.text=hi", "b1.visible=1"}, ""},
        {"a JSON set with a transaction", "ostrel/lobby/set", R"({"transaction":"7","p.value":1})",
         parse_status::ok, {"p.value=1"}, "", "\"7\""},
        {"a plain get", "ostrel/lobby/get", "a1.value", parse_status::ok, {"a1.value"}, ""},
        {"a JSON get of two, a number as transaction", "ostrel/lobby/get",
         R"({"get":["a1.value","p.value"],"transaction":12})", parse_status::ok,
         {"a1.value", "p.value"}, "", "12"},
        {"a get on the property's topic", "ostrel/lobby/a1/value/get", "", parse_status::ok,
         {"a1.value"}, ""},
        {"another base topic", "other/lobby/set", "{}", parse_status::not_ours, {}, ""},
        {"the bridge's own topics", "ostrel/lobby/event", "{}", parse_status::not_ours, {}, ""},
        {"three levels", "ostrel/lobby/p/set", "1", parse_status::not_ours, {}, ""},
        {"an unknown panel", "ostrel/kiosk/set", R"({"p.value":1})", parse_status::refused, {},
         "no panel named kiosk"},
        {"the bridge is no panel", "ostrel/bridge/set", R"({"p.value":1})", parse_status::refused,
         {}, "no panel"},
        {"not JSON", "ostrel/lobby/set", "p.value=1", parse_status::refused, {}, "not JSON"},
        {"a JSON array", "ostrel/lobby/set", "[1,2]", parse_status::refused, {}, "not a JSON object"},
        {"an empty set", "ostrel/lobby/set", "{}", parse_status::refused, {}, "nothing to set"},
        {"a CR in a value", "ostrel/lobby/p/value/set", "1\rpage 0", parse_status::refused, {},
         "CR, LF or NUL"},
        {"an LF in a JSON text", "ostrel/lobby/set", R"({"e1.text":"a\nb"})",
         parse_status::refused, {}, "CR, LF or NUL"},
        {"a NUL in a value", "ostrel/lobby/p/value/set", std::string("1\0", 2),
         parse_status::refused, {}, "CR, LF or NUL"},
        {"a tab in a value", "ostrel/lobby/p/value/set", "1\t2", parse_status::refused, {},
         "control character"},
        {"a text the setter cannot carry", "ostrel/lobby/e1/text/set", "a\\n", parse_status::refused,
         {}, "backslash"},
        {"a property that is not a name", "ostrel/lobby/set", R"({"e1.te xt":"a"})",
         parse_status::refused, {}, "not OBJECT.PROPERTY"},
        {"a key without a property", "ostrel/lobby/set", R"({"e1":"a"})", parse_status::refused,
         {}, "not OBJECT.PROPERTY"},
        {"a key that would add a second line", "ostrel/lobby/set", R"({"p.value=1\r":"2"})",
         parse_status::refused, {}, "not OBJECT.PROPERTY"},
        {"an object in the topic that is not a name", "ostrel/lobby/p=1/value/set", "2",
         parse_status::refused, {}, "OBJECT/PROPERTY"},
        {"a null value", "ostrel/lobby/set", R"({"p.value":null})", parse_status::refused, {},
         "a string, a number"},
        {"a nested value", "ostrel/lobby/set", R"({"p.value":{"a":1}})", parse_status::refused, {},
         "a string, a number"},
        {"a plain get that is not a name", "ostrel/lobby/get", "a1.value?", parse_status::refused,
         {}, "not OBJECT.PROPERTY"},
        {"a get list of numbers", "ostrel/lobby/get", R"({"get":[1]})", parse_status::refused, {},
         "get:"},
        {"a transaction that is an object", "ostrel/lobby/get",
         R"({"get":"a1.value","transaction":{}})", parse_status::refused, {}, "transaction"},
        {"invalid UTF-8 in a JSON name", "ostrel/lobby/set", "{\"e1.\xff\":\"a\"}",
         parse_status::refused, {}, "not JSON"},
        {"a payload over 64 KiB", "ostrel/lobby/p/value/set", big, parse_status::refused, {},
         "over 64 KiB"},
        {"a long set is the library's to send whole", "ostrel/lobby/p/value/set",
         std::string(600, '1'), parse_status::ok, {"p.value=" + std::string(600, '1')}, ""},
    };
    const command_context context = lobby_context();
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.label);
        command cmd;
        std::string why;
        const parse_status st =
            parse_command("ostrel", c.topic, c.payload.data(), c.payload.size(), context, &cmd, &why);
        ASSERT_EQ(static_cast<int>(c.status), static_cast<int>(st)) << why;
        if (st == parse_status::refused) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_TRUE(cmd.items.empty());
        }
        if (st != parse_status::ok) continue;
        std::vector<std::string> items;
        for (const command_item &item : cmd.items) items.push_back(shown(item));
        EXPECT_EQ(c.items, items);
        EXPECT_EQ("lobby", cmd.panel);
        EXPECT_EQ(!c.transaction.empty(), cmd.has_transaction);
        if (!c.transaction.empty()) {
            EXPECT_EQ(c.transaction, cmd.transaction);
        }
    }
}

TEST(BridgeCommand, ABaseTopicOfSeveralLevels) {
    command cmd;
    std::string why;
    const std::string payload = "5";
    EXPECT_EQ(parse_status::ok, parse_command("site/a/ostrel", "site/a/ostrel/lobby/p/value/set",
                                              payload.data(), payload.size(), lobby_context(),
                                              &cmd, &why));
    EXPECT_EQ(parse_status::not_ours,
              parse_command("site/a/ostrel", "site/a/ostrelX/lobby/p/value/set", payload.data(),
                            payload.size(), lobby_context(), &cmd, &why));
}

TEST(BridgeCommand, AnswersCarryTheTransactionAsItCame) {
    command cmd;
    cmd.has_transaction = true;
    cmd.transaction = "\"7\"";
    EXPECT_EQ(R"({"status":"ok","data":{"a1.value":"1.gif"},"transaction":"7"})",
              answer_ok(R"({"a1.value":"1.gif"})", cmd));
    cmd.transaction = "12";
    EXPECT_EQ(R"({"status":"error","code":"OSTREL_NEGATIVE","error":"the panel refused a1.value","object":"a1.value","value":"","transaction":12})",
              answer_error("error", "OSTREL_NEGATIVE", "the panel refused a1.value", cmd,
                           "a1.value", "", true));
    // A get that failed halfway gives what it got before.
    EXPECT_EQ(R"({"status":"error","code":"OSTREL_TIMEOUT","error":"no reply within 1000 ms","object":"p.value","data":{"a1.value":"1.gif"},"transaction":12})",
              answer_error("error", "OSTREL_TIMEOUT", "no reply within 1000 ms", cmd, "p.value",
                           "", false, R"({"a1.value":"1.gif"})"));
    command none;
    EXPECT_EQ(R"({"status":"error","code":"OSTREL_TIMEOUT","error":"no reply within 1000 ms"})",
              answer_error("error", "OSTREL_TIMEOUT", "no reply within 1000 ms", none));
}

TEST(BridgeCommand, EventsAsJson) {
    EXPECT_EQ(R"({"object":"b1","name":"clicked","value":"1"})", event_json("b1", "clicked", "1"));
    EXPECT_EQ("{\"object\":\"e1\",\"name\":\"text\",\"value\":\"caf\xc3\xa9\"}",
              event_json("e1", "text", "caf\xc3\xa9"));
    // Bytes that are not UTF-8 come whole, in base64.
    EXPECT_EQ(R"({"object":"e1","name":"text","value_base64":"/zE="})",
              event_json("e1", "text", "\xff" "1"));
    // A name that is not UTF-8 cannot break the JSON either.
    EXPECT_EQ("{\"object\":\"b\xef\xbf\xbd\",\"name\":\"clicked\",\"value\":\"1\"}",
              event_json("b\xff", "clicked", "1"));
}

TEST(BridgeCommand, EventsReadBackAsTheyCame) {
    // Quotes, backslashes, every control character and text beyond ASCII.
    std::string all_controls;
    for (int c = 1; c < 0x20; ++c) all_controls += static_cast<char>(c);
    const std::vector<std::string> texts = {"", "a\"b", "back\\slash", all_controls, "\x7f",
                                            "caf\xc3\xa9 \xe2\x82\xac", "{\"x\":1}"};
    for (const std::string &t : texts) {
        const std::string event = event_json(t, t, t);
        const nlohmann::json back = nlohmann::json::parse(event);
        EXPECT_EQ(t, back.at("object").get<std::string>()) << event;
        EXPECT_EQ(t, back.at("name").get<std::string>()) << event;
        EXPECT_EQ(t, back.at("value").get<std::string>()) << event;
        // Written as the JSON library writes it.
        EXPECT_EQ(nlohmann::ordered_json({{"object", t}, {"name", t}, {"value", t}}).dump(), event);
    }
}

TEST(BridgeCommand, Utf8AndBase64) {
    struct row {
        std::string bytes;
        bool utf8;
    };
    const std::vector<row> rows = {
        {"plain", true},           {"caf\xc3\xa9", true},     {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true}, {"\xc0\xaf", false},       {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},   {"\xf4\x90\x80\x80", false}, {"\xc3", false},
        {"\x80", false},
    };
    for (const row &r : rows) EXPECT_EQ(r.utf8, is_utf8(r.bytes)) << base64(r.bytes);
    EXPECT_EQ("", base64(""));
    EXPECT_EQ("YQ==", base64("a"));
    EXPECT_EQ("YWI=", base64("ab"));
    EXPECT_EQ("YWJj", base64("abc"));
}

TEST(BridgeCommand, TextValuesLoseTheLinesQuotesAndEscapes) {
    EXPECT_EQ("hi", unquote_text("\"hi\""));
    EXPECT_EQ("say \"x\"\r\n", unquote_text("\"say \\\"x\\\"\\r\\n\""));
    EXPECT_EQ("a\\b", unquote_text("\"a\\b\""));
    EXPECT_EQ("42", unquote_text("42"));
    EXPECT_EQ("\"", unquote_text("\""));
}
