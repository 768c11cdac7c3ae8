// The simulated panel's objects and how it answers the host's lines.
#pragma once

#include "tools/panel_sim/sim_layout.h"

#include <map>
#include <string>

// Properties one object holds at most; a set of one more is refused, as a panel refuses a
// property it does not have.
constexpr size_t PANEL_PROPERTIES_MAX = 64;

struct sim_panel {
    panel_layout layout; // the pages and objects it holds
    // Object name -> property name -> value text, as the host would read it back.
    std::map<std::string, std::map<std::string, std::string>> objects;
    bool acks = true;    // answer sets with a status line
    bool replies = true; // answer queries
};

// Fills the panel with the pages and objects of its layout: the first page visible, the rest not.
void sim_panel_init(sim_panel *panel);

// Stores "object.property=value" when the object exists; false when it does not.
bool sim_panel_store(sim_panel *panel, const std::string &assignment);

// Why a person cannot work the object on the screen now ("" when they can): it is on a hidden
// page or set visible=0; a slider also takes no value outside its min and max (value: nullptr
// for a click).
std::string sim_panel_refusal(const sim_panel *panel, const std::string &object,
                              const std::string *value);

// Takes one host line (end mark removed) and gives the panel's answer, or "" for none.
std::string sim_panel_answer(sim_panel *panel, const std::string &line);
