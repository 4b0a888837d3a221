// Displays for the settings page and the recorder: Dutch labels, and the
// setting `monitorId` resolved to one display.
#pragma once

#include <vector>

#include "core/json.h"
#include "platform/displays.h"

namespace vorlek {

using platform::DisplayOutput;

// DisplayInfo objects {id, label, width, height, primary, hz} for the list,
// labelled "Scherm {n} — {w}×{h}[ @ {hz} Hz][ (hoofdscherm)]".
json display_infos(const std::vector<DisplayOutput>& outputs);
// "settings:displays": display_infos of the current monitors.
json list_displays();

// The output whose id equals the id text (null: "", a string: its text, any
// other value: its JSON text); else the primary; else the 1920×1080 60 Hz
// fallback "a0o0".
DisplayOutput pick_display(const std::vector<DisplayOutput>& outputs, const json& id);
DisplayOutput find_display(const json& id);

}  // namespace vorlek
