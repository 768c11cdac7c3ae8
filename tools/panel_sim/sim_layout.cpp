// Layout files: a panel's size, its pages and their objects, one a line; and the built-in ones.
#include "tools/panel_sim/sim_layout.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// The widget demo's two pages; the objects and values a host finds are those it always found.
const char *const OSTREL_LAYOUT = R"(# The widget demo: a text field, a picture, three buttons; a number with plus and minus.
panel 480 272
page ostrel_demo
text e1 20 16 440 48 text=""
picture a1 20 80 180 130 value=0.gif
button b1 220 80 76 48 visible=1
button b2 302 80 76 48 visible=1
button b3 384 80 76 48 visible=1
button next 364 212 96 44 visible=1
page ostrel_demo2
number p 180 40 120 72 value=0
button minus 100 128 96 56 visible=1
button plus 284 128 96 56 visible=1
button previous 20 212 96 44 visible=1
)";

// The temperature demo's page: the set-point that the person moves.
const char *const TEMPCTL_LAYOUT = R"(# The temperature-control demo: the set-point as a slider.
panel 480 272
page tempctl
text t0 20 16 440 48 text="Set-point"
slider p 40 100 400 90 value=25 min=0 max=50
)";

const std::map<std::string, const char *> &builtins() {
    // Built at the first call, so it does not depend on the order in which static objects are
    // initialized.
    static const std::map<std::string, const char *> all = {{"ostrel", OSTREL_LAYOUT},
                                                            {"tempctl", TEMPCTL_LAYOUT}};
    return all;
}

// The kinds layout_parse accepts. Its "unknown word" message spells out the same list, so a new
// kind has to be added in both places.
const char *const KINDS[] = {"text", "picture", "button", "number", "slider"};

bool is_kind(const std::string &word) {
    for (const char *kind : KINDS)
        if (word == kind) return true;
    return false;
}

// Names go on the wire and into the page: letters, digits and underscores only.
bool is_name(const std::string &word) {
    if (word.empty() || word.size() > LAYOUT_NAME_MAX) return false;
    for (const char c : word)
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

// Takes digits only, so a negative number is refused. Five digits give at most 99999, which keeps
// both the value and a later sum such as x + width well within an int. On failure out is left as
// it was.
bool parse_int(const std::string &word, int *out) {
    if (word.empty() || word.size() > 5) return false;
    int value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
}

// Splits a line into words at spaces and tabs; a double quote runs to the next one, spaces and
// all. False (with why) for an unclosed quote or a control byte.
bool split_words(const std::string &line, std::vector<std::string> *words, std::string *why) {
    words->clear();
    std::string word;
    bool in_word = false, quoted = false;
    for (const char c : line) {
        // Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is
        // signed and be taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            *why = "a control character in the line";
            return false;
        }
        if (quoted) {
            // The quotes stay in the word: text="Set point" comes out as one word with both quotes
            // still in it, and so the property's value keeps them.
            word.push_back(c);
            if (c == '"') quoted = false;
            continue;
        }
        if (c == ' ' || c == '\t') {
            // Only a word that has begun is stored, so runs of blanks and blanks at the start of a
            // line make no empty words.
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        word.push_back(c);
        // A quote may open in the middle of a word, as it does after the equals sign of a
        // property.
        if (c == '"') quoted = true;
    }
    if (quoted) {
        *why = "a double quote without its closing one";
        return false;
    }
    if (in_word) words->push_back(word);
    return true;
}

// The pointer leads into object.properties and holds only until that vector changes.
const std::string *property_of(const layout_object &object, const char *name) {
    for (const auto &property : object.properties)
        if (property.first == name) return &property.second;
    return nullptr;
}

// A slider holds a whole number within its min and max; "" when it does, else why not.
std::string slider_problem(const layout_object &object) {
    long number = 0;
    // All three texts are checked before slider_range is called, so its fall-back to a default can
    // only stand for a property that was not given.
    for (const char *name : {"value", "min", "max"}) {
        const std::string *given = property_of(object, name);
        if (given != nullptr && !layout_whole(*given, &number))
            return std::string("the ") + name + " of slider \"" + object.name +
                   "\" must be a whole number, not \"" + *given + "\"";
    }
    long min = 0, max = 0;
    slider_range(property_of(object, "min"), property_of(object, "max"), &min, &max);
    // Defaults take part in this test: min=150 without a max is refused, since 150 is above 100.
    if (min > max)
        return "the min of slider \"" + object.name + "\" (" + std::to_string(min) +
               ") is above its max (" + std::to_string(max) + ")";
    const std::string *value = property_of(object, "value");
    // A slider without a value is accepted; there is nothing to hold against the range.
    if (value != nullptr && layout_whole(*value, &number) && (number < min || number > max))
        return "the value of slider \"" + object.name + "\" (" + *value + ") is outside its range " +
               std::to_string(min) + " to " + std::to_string(max);
    return "";
}

} // namespace

// Accepts an optional minus sign and digits, but no plus sign or blanks. Eleven characters are
// enough for "-2147483648", and a lone "-" fails because no digit follows.
bool layout_whole(const std::string &text, long *out) {
    const size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == start || text.size() > 11) return false;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // Eleven characters cannot overflow a long long, so the range test sees the true value:
    // "2147483648" passes the digit test and is refused here.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value < INT_MIN || value > INT_MAX) return false;
    *out = static_cast<long>(value);
    return true;
}

// layout_whole leaves its output alone on failure, so the default is written in that case. The
// order of min and max is not checked here; slider_problem does that for layout files.
void slider_range(const std::string *min_text, const std::string *max_text, long *min, long *max) {
    if (min_text == nullptr || !layout_whole(*min_text, min)) *min = SLIDER_MIN_DEFAULT;
    if (max_text == nullptr || !layout_whole(*max_text, max)) *max = SLIDER_MAX_DEFAULT;
}

bool layout_is_builtin(const std::string &name) {
    return builtins().count(name) != 0;
}

// Reads line by line into a local layout and copies it to out only at the end, so a failed parse
// leaves the caller's layout as it was. The first problem ends the parse.
bool layout_parse(const std::string &text, const std::string &source, panel_layout *out,
                  std::string *error) {
    panel_layout layout;
    layout.source = source;
    // Pages and objects share this one set of names, because the panel later keeps both in a
    // single map keyed by name.
    std::map<std::string, int> defined; // name -> line it was defined on
    bool sized = false;
    size_t objects = 0;
    int line_no = 0;
    std::string why;
    // Returns false so that a caller can write "return bad(...)". It captures line_no by reference
    // and so reports the line being read at that moment.
    const auto bad = [&](const std::string &what) {
        *error = source + ":" + std::to_string(line_no) + ": " + what;
        return false;
    };
    if (text.size() > LAYOUT_FILE_MAX) {
        *error = source + ": larger than " + std::to_string(LAYOUT_FILE_MAX) + " bytes";
        return false;
    }
    // A byte-order mark that some editors put first is no part of the first line.
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack its newline; at then moves past the end of the text and the loop
        // stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++line_no;
        // Must come before split_words, which would refuse the CR of a CR LF ending as a control
        // character.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> words;
        if (!split_words(line, &words, &why)) return bad(why);
        if (words.empty() || words[0][0] == '#') continue;
        const std::string &what = words[0];
        const auto take_name = [&](const std::string &name) {
            if (!is_name(name))
                return bad("\"" + name + "\" is not a name (letters, digits and _, at most " +
                           std::to_string(LAYOUT_NAME_MAX) + ")");
            const auto seen = defined.find(name);
            if (seen != defined.end())
                return bad("\"" + name + "\" is already defined on line " +
                           std::to_string(seen->second));
            defined[name] = line_no;
            return true;
        };
        if (what == "panel") {
            // The size must be known before any object is checked against it. Without a panel line
            // the layout keeps its default of 480 by 272.
            if (sized || !layout.pages.empty())
                return bad("\"panel WIDTH HEIGHT\" comes once, before the first page");
            if (words.size() != 3 || !parse_int(words[1], &layout.width) ||
                !parse_int(words[2], &layout.height) || layout.width < 1 || layout.height < 1 ||
                layout.width > LAYOUT_SIZE_MAX || layout.height > LAYOUT_SIZE_MAX)
                return bad("expected \"panel WIDTH HEIGHT\" with sizes from 1 to " +
                           std::to_string(LAYOUT_SIZE_MAX));
            sized = true;
            continue;
        }
        if (what == "page") {
            if (words.size() != 2) return bad("expected \"page NAME\"");
            if (!take_name(words[1])) return false;
            layout.pages.push_back(layout_page{words[1], {}});
            continue;
        }
        if (!is_kind(what))
            return bad("unknown word \"" + what +
                       "\"; expected panel, page, text, picture, button, number or slider");
        if (layout.pages.empty()) return bad("an object before the first page");
        // This count makes words[1] to words[5] below valid; any further words are properties.
        if (words.size() < 6) return bad("expected \"" + what + " NAME X Y WIDTH HEIGHT [PROPERTY=VALUE...]\"");
        layout_object object;
        object.kind = what;
        // take_name has already filled in error when it returns false.
        if (!take_name(words[1])) return false;
        object.name = words[1];
        if (!parse_int(words[2], &object.x) || !parse_int(words[3], &object.y) ||
            !parse_int(words[4], &object.width) || !parse_int(words[5], &object.height))
            return bad("X Y WIDTH HEIGHT must be whole numbers of pixels");
        // Touching the edge is allowed: on a panel 480 wide, x=40 with width 440 fits and width
        // 441 does not. x and y cannot be negative, since parse_int takes no sign.
        if (object.width < 1 || object.height < 1 || object.x + object.width > layout.width ||
            object.y + object.height > layout.height)
            return bad("\"" + object.name + "\" does not fit on the panel (" +
                       std::to_string(layout.width) + "x" + std::to_string(layout.height) + ")");
        for (size_t i = 6; i < words.size(); ++i) {
            const size_t equals = words[i].find('=');
            // A word that starts with a quote is refused even if it has an equals sign, since that
            // sign may lie inside the quoted text.
            if (equals == std::string::npos || equals == 0 || words[i][0] == '"')
                return bad("expected PROPERTY=VALUE, got \"" + words[i] + "\"");
            const std::string property = words[i].substr(0, equals);
            // Only the first equals sign divides the word, so the value may contain others, and it
            // may be empty. Its quotes count towards LAYOUT_VALUE_MAX.
            const std::string value = words[i].substr(equals + 1);
            if (!is_name(property)) return bad("\"" + property + "\" is not a property name");
            if (value.size() > LAYOUT_VALUE_MAX)
                return bad("the value of " + property + " is longer than " +
                           std::to_string(LAYOUT_VALUE_MAX) + " bytes");
            // In the panel's map a second value would silently replace the first, so a repeated
            // property is an error here.
            for (const auto &had : object.properties)
                if (had.first == property) return bad(property + " is given twice");
            object.properties.emplace_back(property, value);
        }
        if (object.kind == "slider") {
            // An empty string means the slider is in order.
            why = slider_problem(object);
            if (!why.empty()) return bad(why);
        }
        // Counts over all pages together: object 256 is accepted and object 257 is refused.
        if (++objects > LAYOUT_OBJECTS_MAX)
            return bad("more than " + std::to_string(LAYOUT_OBJECTS_MAX) + " objects");
        layout.pages.back().objects.push_back(object);
    }
    // A page without objects is enough to pass; a text of blank lines and comments is not.
    if (layout.pages.empty()) {
        *error = source + ": no page (a layout needs \"page NAME\" and objects under it)";
        return false;
    }
    *out = layout;
    return true;
}

bool layout_load(const std::string &name_or_path, panel_layout *out, std::string *error) {
    // A built-in name wins over a file of the same name; a path such as "./ostrel" still reaches
    // the file.
    const auto builtin = builtins().find(name_or_path);
    if (builtin != builtins().end()) return layout_parse(builtin->second, name_or_path, out, error);
    FILE *file = std::fopen(name_or_path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read " + name_or_path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, n);
        // Stops soon after the limit, so a huge file is never held whole. What was read is already
        // over the limit, so layout_parse reports it as too large; a file of exactly 65536 bytes
        // passes.
        if (text.size() > LAYOUT_FILE_MAX) break;
    }
    std::fclose(file);
    return layout_parse(text, name_or_path, out, error);
}

// The pointer leads into layout and is valid only while its pages and objects stay unchanged. In a
// parsed layout names are unique, so the first match is the only one.
const layout_object *layout_find(const panel_layout &layout, const std::string &name) {
    for (const layout_page &page : layout.pages)
        for (const layout_object &object : page.objects)
            if (object.name == name) return &object;
    return nullptr;
}
