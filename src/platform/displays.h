// The monitors of the X display, from XRandR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlek::platform {

struct DisplayOutput {
  std::string id;                 // "a{adapter}o{output}", e.g. "a0o1"
  std::uint32_t adapter_index = 0;  // the X screen
  std::uint32_t output_index = 0;   // position among the screen's monitors
  std::int32_t x = 0;             // desktop rectangle, pixels
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t refresh_hz = 0;   // current mode, rounded; 0 when unknown
  std::uint32_t vendor_id = 0;    // not known on X11: 0
  bool primary = false;
};

// Monitors of $DISPLAY in XRandR's order. The primary is XRandR's primary
// monitor, else the one at 0,0, else the first; a non-empty list always has
// exactly one. Empty without a display.
std::vector<DisplayOutput> enum_display_outputs();

}  // namespace vorlek::platform
