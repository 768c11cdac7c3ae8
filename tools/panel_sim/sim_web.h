// The panel's view in a browser: an HTTP server in threads of its own, fed by the wait loop.
#pragma once

#include <string>

// Starts serving the view on the --web address and prints its URL; false (with why) when it
// cannot listen.
bool web_start(std::string *error);
// Stops the server and waits for its threads; nothing when no view runs.
void web_stop();
// The descriptor that becomes readable when the page has asked for something; -1 without a view.
int web_wake_fd();
// Carries out what the page has asked for, in the loop's thread, as the script commands do.
void web_take_actions();
// Adds a line to the view's wire log: its label ("host  -> panel", "sim", ...) and its text.
void web_log(const std::string &who, const std::string &text);
// Sends the panel's state to the pages when it has changed since it was last sent.
void web_sync();
