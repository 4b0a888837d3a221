// Montage: two or more video clips of the library joined into one new MP4 in
// the save folder, each optionally trimmed, all fitted to one frame, joined
// by a cross transition (xfade/acrossfade) or cut back to back, optionally
// over looping music; one FFmpeg run. The result is a clip of kind "montage".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "edit/export.h"
#include "library/library.h"

namespace vorlek {

// One kept clip as the plan needs it.
struct MontageClip {
  std::string id;
  std::string path;
  double duration = 0;     // probed, else the record's, else 5
  std::uint32_t height = 0;  // the record's; 0 counts as 1080
  bool has_audio = false;
};

struct MontagePlan {
  std::vector<std::string> args;  // without "-hide_banner -y"
  double total = 0;               // output length in seconds
  int width = 0;
  int height = 0;
  std::uint32_t kbps = 0;
  std::chrono::seconds timeout{300};
};

// The xfade transition for the page's id; empty for "none".
std::string montage_transition(const json& transition);

// The whole run for `clips` (at least two). `encoder_output` gives the
// encoder's part of the run at a bit rate; `music` is used when given; with
// `thumb`, the same run also writes the montage's thumbnail there.
MontagePlan build_montage_plan(const std::vector<MontageClip>& clips, const json& options,
                               const std::function<VideoEncoderArgs(std::uint32_t)>& encoder_output,
                               const std::optional<std::filesystem::path>& music, const std::filesystem::path& output,
                               const std::optional<std::filesystem::path>& thumb = std::nullopt);

// "Montage <time stamp>" unless the options' title has more than white space.
std::string montage_name(const json& options);

// Renders and enters the montage with `encoder` (the choice for the setting
// `encoder`); progress gets fractions 0..1.
Result<json> render_montage(ClipLibrary& lib, const std::vector<std::string>& ids, const json& options,
                            const RenderEncoder& encoder, std::function<void(double)> progress);

}  // namespace vorlek
