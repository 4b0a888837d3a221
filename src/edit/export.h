// Export with edits: a time range of a clip rendered into a new clip in one
// FFmpeg run (layout and camera, captions and subtitles, the source's tracks
// at their own volumes, sound effects at their moments), then the effects
// pass, and the result entered in the library as an edit of its source.
// ExportOptions is the editor's JSON object; every key is optional.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "edit/export_filter.h"
#include "library/library.h"
#include "media/ff.h"

namespace vorlek {

// The H.264 encoder of a render: its name and its arguments at a bit rate.
// Encoder detection belongs to the recorder; set-up installs its choice
// here. Until then renders use x264.
struct RenderEncoder {
  std::string name;
  std::function<VideoEncoderArgs(std::uint32_t kbps)> output_args;
};
using RenderEncoderSource = std::function<RenderEncoder(std::string_view setting)>;
void set_render_encoder_source(RenderEncoderSource source);
// The encoder for the setting `encoder`.
RenderEncoder render_encoder(std::string_view setting);

struct ExportRange {
  double start = 0;
  double length = 0.5;
};
// start = max(options.start, 0); end capped at the clip's duration when that
// is known; length at least 0.5 s.
ExportRange export_range(const json& clip, const json& options);

struct ExportInputs {
  std::vector<std::string> args;
  int camera_input = -1;
};
// Input 0 is the clip from `start` (for `length` seconds; 0: no limit); the
// camera track, when shown and present, is input 1 with the same seek.
ExportInputs build_export_inputs(const json& clip, const json& options, double start, double length);

struct ResolvedSound {
  std::filesystem::path file;
  double offset = 0;  // seconds into the output
  double volume = 1;
};
// The next usable entry of options.sounds from `index` on: its own file, or
// the built-in sound "<id>.m4a" in `sfx`; skipped when neither exists or
// its moment lies outside the range.
std::optional<ResolvedSound> resolve_sound_effect(const json& sounds, std::size_t& index, double start,
                                                  double length, const std::filesystem::path& sfx);

// kbit/s: 12000 for 9:16, else about the source's own rate within
// 6000..cap, the cap growing with the source's height.
std::uint32_t export_bitrate(const json& clip, bool vertical);
// max(15 x length x max(1, (h/1080)^2), 180) s.
std::chrono::seconds export_timeout(const json& clip, double length);
// "<saveDir>/<title> (bewerkt).mp4" (or "TikTok" for 9:16), numbered
// "<title> (bewerkt 2).mp4" while taken; the title cleaned like unique_path.
std::filesystem::path export_output_path(const std::filesystem::path& save_dir, const json& clip,
                                         const json& options);

struct ExportPlan {
  std::vector<std::string> args;
  LayoutFilter layout;
  bool has_audio = false;
};
// The whole argument list of the first pass into `output`. `source_audio`:
// the probe found sound in a clip with fewer than two tracks. With
// `subtitles` the graph burns in "subs.ass" from the working folder.
ExportPlan build_export_plan(const json& clip, const json& options, const ExportRange& range, bool source_audio,
                             bool subtitles, const VideoEncoderArgs& encoder_output,
                             const std::filesystem::path& output, const std::filesystem::path& sfx);

struct ExportResult {
  json view;                                 // the new clip
  std::optional<std::string> effects_error;  // the effects pass failed; the clip has none
};

// Renders, enters and returns the new clip. The file appears under its
// name only when complete: FFmpeg writes to a name the library scan passes
// over, removed again when a pass fails.
Result<ExportResult> export_clip(ClipLibrary& lib, const std::string& id, json options,
                                 std::function<void(double)> progress);

}  // namespace vorlek
