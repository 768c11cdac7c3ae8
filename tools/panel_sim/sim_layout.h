// The panel's layout: its pages and the objects on them, where they stand and what they hold.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Limits of a layout file, so that a broken one is told apart from a big one.
constexpr size_t LAYOUT_FILE_MAX = 64 * 1024;
constexpr size_t LAYOUT_OBJECTS_MAX = 256;
constexpr size_t LAYOUT_NAME_MAX = 32;
constexpr size_t LAYOUT_VALUE_MAX = 200;
constexpr int LAYOUT_SIZE_MAX = 4096; // pixels, each way
// A slider's range when its min or max is not given.
constexpr long SLIDER_MIN_DEFAULT = 0;
constexpr long SLIDER_MAX_DEFAULT = 100;

struct layout_object {
    std::string kind; // text, picture, button, number or slider
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    // The object's properties as the host would read them back, in the file's order.
    std::vector<std::pair<std::string, std::string>> properties;
};

struct layout_page {
    std::string name;
    std::vector<layout_object> objects;
};

struct panel_layout {
    std::string source; // where it came from: a built-in's name or the file
    int width = 480, height = 272;
    std::vector<layout_page> pages;
};

// True when name is one of the built-in layouts ("ostrel", "tempctl").
bool layout_is_builtin(const std::string &name);

// Parses a layout's text; false with "SOURCE:LINE: why" in error when it is not one.
bool layout_parse(const std::string &text, const std::string &source, panel_layout *out,
                  std::string *error);

// Loads a built-in layout by name or else the file at path; false with why when it cannot.
bool layout_load(const std::string &name_or_path, panel_layout *out, std::string *error);

// Reads a whole number that fits 32 bits ("-12", "40"); false for anything else.
bool layout_whole(const std::string &text, long *out);

// A slider's range from the texts of its min and max (nullptr when not given): each one when
// it is a whole number, else its default.
void slider_range(const std::string *min_text, const std::string *max_text, long *min, long *max);

// Finds an object of the layout by name, or nullptr.
const layout_object *layout_find(const panel_layout &layout, const std::string &name);
