// Text helpers of the simulated panel: script escapes, readable bytes, patterns.
#pragma once

#include <string>

// Turns the escapes \r \n \t \0 \\ \" and \xHH into bytes; false (with why) on a bad escape.
bool sim_unescape(const std::string &text, std::string *out, std::string *error);

// Shows bytes readably: printable ASCII as is, backslash and the rest as escapes.
std::string sim_show(const std::string &bytes);

// True when text matches pattern, where "{*}" in the pattern stands for any run of bytes.
bool sim_match(const std::string &pattern, const std::string &text);

// Replaces every "{tty}" in text with the device path.
std::string sim_with_tty(const std::string &text, const std::string &tty);
