// The two line routines and the text helpers.
#include "panel/line.h"
#include "panel/panel.h"
#include "panel/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace ostrel_impl;

namespace {

struct EventCase {
    const char *text; // line from its third character on
    int32_t result;
    const char *object;
    const char *name;
    const char *value;
};

const EventCase event_cases[] = {
    {"b1.clicked=1", 0, "b1", "clicked", "1"},
    {"b1.clicked=", 0, "b1", "clicked", ""},
    {"e1.text=\"a.b=c\"", 0, "e1", "text", "\"a.b=c\""},
    {"p.value=1.5=2", 0, "p", "value", "1.5=2"},
    {"a.b.c=d", 0, "a", "b.c", "d"},
    {"nodot", 0, "nodot", "", ""},
    {"b1.noequals", 0, "b1", "noequals", ""},
    {"", 0, "", "", ""},
    {".=", 0, "", "", ""},
    {"x=1.y", 0, "x=1", "y", ""},
    {"abcdefghijklmno.clicked=1", 0, "abcdefghijklmno", "clicked", "1"}, // 15 fits
    {"abcdefghijklmnop.clicked=1", -1, "", "", ""},                      // 16 does not
    {"b1.abcdefghijklmno=1", 0, "b1", "abcdefghijklmno", "1"},
    {"b1.abcdefghijklmnop=1", -1, "", "", ""},
    {"longobjectnamethatgoesonandon", -1, "", "", ""},
};

TEST(ParseEventLine, SplitsAtFirstDotAndFirstEqualsAfterIt) {
    for (const EventCase &c : event_cases) {
        // Guard bytes behind each buffer catch any write past its size.
        char object[PANEL_OBJECT_SIZE + 8], name[PANEL_NAME_SIZE + 8], value[PANEL_VALUE_SIZE + 8];
        std::memset(object, '#', sizeof object);
        std::memset(name, '#', sizeof name);
        std::memset(value, '#', sizeof value);
        EXPECT_EQ(parse_event_line(c.text, object, PANEL_OBJECT_SIZE, name, PANEL_NAME_SIZE, value,
                                   PANEL_VALUE_SIZE), c.result) << c.text;
        EXPECT_STREQ(object, c.object) << c.text;
        EXPECT_STREQ(name, c.name) << c.text;
        EXPECT_STREQ(value, c.value) << c.text;
        EXPECT_EQ(std::string(object + PANEL_OBJECT_SIZE, 8), "########") << c.text;
        EXPECT_EQ(std::string(name + PANEL_NAME_SIZE, 8), "########") << c.text;
        EXPECT_EQ(std::string(value + PANEL_VALUE_SIZE, 8), "########") << c.text;
    }
}

TEST(ParseEventLine, LongestValueOfALineFits) {
    // A received line holds at most 63 characters: "E+" "o" "." "n" "=" leaves 57 for the value.
    const std::string text = "o.n=" + std::string(57, 'v');
    char object[PANEL_OBJECT_SIZE], name[PANEL_NAME_SIZE], value[PANEL_VALUE_SIZE];
    ASSERT_EQ(parse_event_line(text.c_str(), object, sizeof object, name, sizeof name, value,
                               sizeof value), 0);
    EXPECT_EQ(std::string(value), std::string(57, 'v'));
}

struct ReplyCase {
    const char *text;
    const char *object;
    const char *property;
    int32_t result;
    const char *value; // "-" for untouched
};

const ReplyCase reply_cases[] = {
    {"a1.value=2.gif", "a1", "value", 0, "2.gif"},
    {"a1.value=", "a1", "value", 0, ""},
    {"a1.value=x.y=z", "a1", "value", 0, "x.y=z"},
    {"a.value=2.gif", "a1", "value", -1, "-"},   // prefix of the queried object
    {"a12.value=2.gif", "a1", "value", -1, "-"}, // longer than it
    {"a1.val=2.gif", "a1", "value", -1, "-"},    // prefix of the property
    {"a1.values=2.gif", "a1", "value", -1, "-"}, // longer property
    {"a1.text=hi", "a1", "value", -1, "-"},      // another property
    {"A1.value=2.gif", "a1", "value", -1, "-"},  // case matters
    {"a1value=2.gif", "a1", "value", -1, "-"},   // no dot
    {"a1.value", "a1", "value", -1, "-"},        // no equals
    {"a1", "a1", "value", -1, "-"},
    {"", "a1", "value", -1, "-"},
    {"a1.b.value=1", "a1", "b.value", 0, "1"}, // a dot in the property name is plain
};

TEST(MatchReplyLine, MatchesOnlyTheExactObjectAndProperty) {
    for (const ReplyCase &c : reply_cases) {
        char value[PANEL_VALUE_SIZE] = "-";
        EXPECT_EQ(match_reply_line(c.text, c.object, c.property, value, sizeof value), c.result)
            << c.text;
        EXPECT_STREQ(value, c.value) << c.text;
    }
}

// A reply whose value does not fit the caller's buffer still answers the query, and the
// buffer is left untouched; a field that does not fit an event's buffer empties all three.
TEST(MatchReplyLine, AValueTooLongForTheBufferIsToldApart) {
    char value[6] = "-";
    EXPECT_EQ(match_reply_line("a1.value=12345", "a1", "value", value, sizeof value), 0);
    EXPECT_STREQ(value, "12345");
    std::strcpy(value, "-");
    EXPECT_EQ(match_reply_line("a1.value=123456", "a1", "value", value, sizeof value), 1);
    EXPECT_STREQ(value, "-");
    EXPECT_EQ(match_reply_line("a1.text=123456", "a1", "value", value, sizeof value), -1);
    char object[4] = "#", name[4] = "#", small[4] = "#";
    EXPECT_EQ(parse_event_line("b1.on=123", object, sizeof object, name, sizeof name, small,
                               sizeof small),
              0);
    EXPECT_STREQ(small, "123");
    EXPECT_EQ(parse_event_line("b1.on=1234", object, sizeof object, name, sizeof name, small,
                               sizeof small),
              -1);
    EXPECT_STREQ(object, "");
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(small, "");
}

// How the panel reads a quoted text, left to right: \", \r and \n are its escapes, any other
// backslash stands for itself; the text ends at the first quote that no backslash escapes.
bool panel_reads(const std::string &quoted, std::string *text) {
    if (quoted.size() < 2 || quoted[0] != '"') return false;
    text->clear();
    for (size_t i = 1; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '"') return i + 1 == quoted.size();
        if (c == '\\' && i + 1 < quoted.size()) {
            const char next = quoted[i + 1];
            const char *escaped = next == '"' ? "\"" : next == 'r' ? "\r" : next == 'n' ? "\n" : nullptr;
            if (escaped != nullptr) {
                *text += escaped;
                ++i;
                continue;
            }
        }
        *text += c;
    }
    return false;
}

// Random texts of the characters that matter: every one quoted is read back as it was, and
// every one refused holds a backslash the panel would take for an escape's.
TEST(QuoteText, WhatGoesOutIsReadBackAsItWas) {
    const char alphabet[] = {'\\', '"', '\r', '\n', 'r', 'n', 'x', '\xff'};
    std::mt19937 random(20);
    int quoted_count = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const size_t length = random() % 12;
        for (size_t i = 0; i < length; ++i)
            text += alphabet[random() % sizeof alphabet];
        char out[64];
        const int32_t n = quote_text(out, sizeof out, text.c_str());
        bool ambiguous = false;
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\\' && (i + 1 == text.size() || std::strchr("\"rn\r\n", text[i + 1])))
                ambiguous = true;
        if (ambiguous) {
            ASSERT_EQ(n, QUOTE_AMBIGUOUS) << text;
            continue;
        }
        ASSERT_GE(n, 2) << text;
        ASSERT_EQ(static_cast<size_t>(n), std::strlen(out));
        EXPECT_EQ(std::strpbrk(out, "\r\n"), nullptr) << "a line end went out raw";
        std::string read;
        ASSERT_TRUE(panel_reads(out, &read)) << out;
        ASSERT_EQ(read, text);
        ++quoted_count;
    }
    EXPECT_GT(quoted_count, 1000);
    // Room: the quotes and the NUL count.
    char small[4];
    EXPECT_EQ(quote_text(small, sizeof small, "ab"), QUOTE_TOO_LONG);
    EXPECT_EQ(quote_text(small, sizeof small, "a"), 3);
    EXPECT_STREQ(small, "\"a\"");
}

TEST(TextHelpers, CopyAppendLength) {
    char buffer[32] = "abc";
    EXPECT_EQ(text_length(buffer), 3u);
    EXPECT_EQ(text_length(""), 0u);
    EXPECT_EQ(text_append(buffer, "de"), buffer);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(text_copy(buffer, "x"), buffer);
    EXPECT_STREQ(buffer, "x");
    EXPECT_EQ(buffer[2], 'c'); // only up to and including the NUL is written
}

} // namespace
