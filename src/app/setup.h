// Set-up: runs once on the main loop before it handles anything else, and
// brings the program from nothing to running (settings, context, windows,
// threads).
#pragma once

#include "app/start.h"
#include "core/json.h"
#include "core/result.h"

namespace vorlek {

// An error ends the program at start-up.
Result<void> setup_app(StartupArgs args);

// Whether the main window starts visible: always after an update, otherwise
// unless started hidden AND the stored `autoStartShow` is exactly false.
bool main_window_starts_visible(bool updated, bool hidden, const json& auto_start_show);

}  // namespace vorlek
