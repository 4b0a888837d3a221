// The picture part of an export's filter graph: the output's shape and size
// (the clip's own or a 9:16 layout) and the webcam over the game. The export
// and the editor's preview frame build it from the same clip and options, so
// the preview shows what the export renders. Builds texts only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vorlek {

struct LayoutFilter {
  std::vector<std::string> chains;  // in order
  std::string label;                // the picture after the chains ("[v0]" or "[vc]")
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> layout;  // the vertical layout used; none for a wide picture
};

// Input 0 is the clip; `camera_input` the index of the separate camera track
// (-1: none). Reads "vertical", "layout", "maxHeight", "camera" and
// "camAspect" of the options and "width", "height", "camRect", "camBaked" of
// the clip view.
LayoutFilter build_layout_filter(const json& clip, const json& options, int camera_input);

// Numbers in filter texts: the shortest form that reads back the same (2,
// 1.4, 0.5), and with exactly two decimals (0.50).
std::string filter_number(double v);
std::string filter_number2(double v);

// A finite number read like json_as_f64 from an object's member; `fallback`
// when absent, of another kind or not finite.
double member_number(const json& object, const char* key, double fallback);
// True only for a member that is JSON true.
bool member_true(const json& object, const char* key);

}  // namespace vorlek
