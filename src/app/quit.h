// Quitting: the only way the program ends on its own. Stops the recorder and
// the helpers in order, starts a ready update installer, and ends the main
// loop with code 0. Closing the last window never quits (the main loop does
// not end with its windows).
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace vorlek {

// Runs the sequence once; a second call (tray and update at the same time)
// returns at once and leaves it to the first. Blocks its thread for 1.8 s,
// and first for as long as a long recording's finish takes: callers run it
// on an app thread, never on the main loop, so the windows and the tray go
// on answering meanwhile.
void quit_app();
// Thread body of "upd:install": 300 ms, then quit_app.
void run_quit();

// The stored `updateTries` after one more start of the installer of
// `version`: the count goes on for the same version, otherwise starts at 1.
json next_update_tries(const json& stored, const std::string& version);
// The installer's command line: its path, "/S", "/R", "/ARGS", "--updated".
std::vector<std::string> installer_command(const std::string& installer);

}  // namespace vorlek
