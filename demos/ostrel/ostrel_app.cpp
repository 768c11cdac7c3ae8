#include "demos/ostrel/ostrel_app.h"

#include "panel/panel.h"

#include <cstring>

uint32_t click_count = 0;

namespace {

bool is(const char *a, const char *b) {
    return std::strcmp(a, b) == 0;
}

void show_number(uint32_t n, char *scratch) {
    ostrel_decimal(n, scratch);
    panel_set("p", "value", scratch);
}

} // namespace

void ostrel_decimal(uint32_t n, char *out) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (int i = 0; i < count; ++i)
        out[i] = digits[count - 1 - i];
    out[count] = '\0';
}

void ostrel_greet() {
    panel_set("e1", "text", "\"Test get started, please click button\"");
}

int32_t ostrel_handle_event(const char *object, const char *name, char *value) {
    // Only clicks are answered; rows match object and event exactly, first row first.
    if (!is(name, "clicked")) return 0;
    if (is(object, "b1")) {
        panel_set("e1", "text", "\"button1 clicked\"");
        panel_set("a1", "value", "1.gif");
    } else if (is(object, "b2")) {
        panel_set("e1", "text", "\"button2 clicked\"");
        panel_set("a1", "value", "2.gif");
    } else if (is(object, "b3")) {
        // The picture's value goes to the text field as the panel gave it, even when negative.
        panel_query("a1", "value", value);
        // A lost port answered nothing; there is nothing to show and nowhere to show it.
        if (panel_is_open()) panel_set("e1", "text", value);
    } else if (is(object, "next")) {
        panel_set("ostrel_demo2", "visible", "1");
    } else if (is(object, "previous")) {
        panel_set("ostrel_demo", "visible", "1");
    } else if (is(object, "plus")) {
        // Plus shows the count before it goes up.
        const uint32_t shown = click_count % 100;
        ++click_count;
        show_number(shown, value);
    } else if (is(object, "minus")) {
        // Minus shows the count after it goes down, and it never goes below 0.
        if (click_count != 0) --click_count;
        show_number(click_count % 100, value);
    } else {
        return 0;
    }
    return 1;
}

const demo_program ostrel_program{
    ostrel_greet,
    [](const char *object, const char *name, char *value) {
        ostrel_handle_event(object, name, value);
    },
};
