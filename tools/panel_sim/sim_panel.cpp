// The simulated panel's objects: the pages of its layout, and its answers to sets and queries.
#include "tools/panel_sim/sim_panel.h"

namespace {

bool is_page(const sim_panel *panel, const std::string &object) {
    for (const layout_page &page : panel->layout.pages)
        if (object == page.name) return true;
    return false;
}

// Cuts at the first dot and at the first equals sign after it, so the value may hold more of both:
// "t0.txt=a=b.c" gives "t0", "txt" and "a=b.c". Object and property must not be empty, the value
// may be. The outputs are untouched on false.
bool split_set(const std::string &line, std::string *object, std::string *property,
               std::string *value) {
    const size_t dot = line.find('.');
    if (dot == std::string::npos || dot == 0) return false;
    const size_t equals = line.find('=', dot + 1);
    if (equals == std::string::npos || equals == dot + 1) return false;
    *object = line.substr(0, dot);
    *property = line.substr(dot + 1, equals - dot - 1);
    *value = line.substr(equals + 1);
    return true;
}

bool set(sim_panel *panel, const std::string &object, const std::string &property,
         const std::string &value) {
    auto found = panel->objects.find(object);
    if (found == panel->objects.end()) return false;
    // The bound counts new names only: an object holding 64 properties still takes a new value for
    // one of them, but not a 65th name.
    if (found->second.size() >= PANEL_PROPERTIES_MAX && found->second.count(property) == 0)
        return false;
    found->second[property] = value;
    // Showing one page hides the others.
    if (property == "visible" && value == "1" && is_page(panel, object))
        for (const layout_page &page : panel->layout.pages)
            if (object != page.name) panel->objects[page.name]["visible"] = "0";
    return true;
}

// The text of a property the panel holds, or nullptr.
const std::string *held_property(const sim_panel *panel, const std::string &object,
                                 const char *property) {
    // Looked up with find, since [] would create what is asked for. The pointer returned points
    // into the map and holds only while that entry stays there.
    const auto found = panel->objects.find(object);
    if (found == panel->objects.end()) return nullptr;
    const auto value = found->second.find(property);
    return value == found->second.end() ? nullptr : &value->second;
}

} // namespace

// Searches the layout and not the objects map, because only the layout knows an object's page and
// kind. The first object of that name decides, and a page's own name is no object here.
std::string sim_panel_refusal(const sim_panel *panel, const std::string &object,
                              const std::string *value) {
    for (const layout_page &page : panel->layout.pages)
        for (const layout_object &held : page.objects) {
            if (held.name != object) continue;
            const std::string *page_visible = held_property(panel, page.name, "visible");
            // A page must say exactly "1" to count as shown, while an object counts as shown
            // unless it says exactly "0".
            if (page_visible == nullptr || *page_visible != "1")
                return object + " is on the hidden page " + page.name;
            const std::string *visible = held_property(panel, object, "visible");
            if (visible != nullptr && *visible == "0") return object + " is set visible=0";
            if (value == nullptr || held.kind != "slider") return "";
            long number = 0, min = 0, max = 0;
            // The range comes from the properties held now, so a set of min or max moves it. With
            // no min and max "50" it is 0 to 50: "50" passes, "51" is refused.
            slider_range(held_property(panel, object, "min"), held_property(panel, object, "max"),
                         &min, &max);
            if (!layout_whole(*value, &number) || number < min || number > max)
                return *value + " is outside the range " + std::to_string(min) + " to " +
                       std::to_string(max) + " of " + object;
            return "";
        }
    return "no object " + object;
}

void sim_panel_init(sim_panel *panel) {
    panel->objects.clear();
    bool first = true;
    for (const layout_page &page : panel->layout.pages) {
        // Pages live in the same map as objects, which is how a host can set or query a page's
        // visible.
        panel->objects[page.name]["visible"] = first ? "1" : "0";
        first = false;
        for (const layout_object &object : page.objects) {
            // The entry is made even for an object without properties; without it, set would
            // refuse the object as unknown.
            auto &properties = panel->objects[object.name];
            for (const auto &property : object.properties)
                properties[property.first] = property.second;
        }
    }
}

bool sim_panel_store(sim_panel *panel, const std::string &assignment) {
    std::string object, property, value;
    return split_set(assignment, &object, &property, &value) && set(panel, object, property, value);
}

std::string sim_panel_answer(sim_panel *panel, const std::string &line) {
    // A query: "object.property?"; answered from the state, negative for what it lacks.
    const size_t dot = line.find('.');
    // At least one character must stand between the dot and the question mark. An equals sign
    // anywhere makes the line a set, so "t0.txt=ok?" stores "ok?".
    if (dot != std::string::npos && dot > 0 && line.size() > dot + 2 && line.back() == '?' &&
        line.find('=') == std::string::npos) {
        if (!panel->replies) return "";
        const std::string object = line.substr(0, dot);
        // For "t0.txt?" the dot is at 2 and the size is 7, so 3 characters are taken: "txt".
        const std::string property = line.substr(dot + 1, line.size() - dot - 2);
        const auto found = panel->objects.find(object);
        if (found != panel->objects.end()) {
            const auto value = found->second.find(property);
            if (value != found->second.end())
                return "Q+" + object + "." + property + "=" + value->second;
        }
        return "Q-" + object + "." + property + "=";
    }
    // A set: "object.property=value"; an unknown object is refused.
    std::string object, property, value;
    if (split_set(line, &object, &property, &value)) {
        // Stored before acks is looked at: turning acks off silences the answer, not the change.
        const bool stored = set(panel, object, property, value);
        return panel->acks ? (stored ? "C+" : "C-") : "";
    }
    // Anything else the panel does not understand.
    return panel->acks ? "C?" : "";
}
