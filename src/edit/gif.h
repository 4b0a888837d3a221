// GIF export: up to 15 s of a video clip as an animated GIF in the save
// folder, in one FFmpeg run whose graph builds the palette from the same
// decoded frames it then maps ("split" into palettegen and paletteuse). The
// new file goes on the clipboard and into the library as an edit (kind
// "gif") of its source.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/library.h"

namespace vorlek {

// What the options ({start, end, width, fps}, all optional) come to.
struct GifSettings {
  double start = 0;
  double length = 0.5;  // 0.5 .. 15 s
  int width = 480;      // 240 .. 720
  int fps = 15;         // 8 .. 25
};
GifSettings gif_settings(const json& clip, const json& options);

// "<title> (GIF)" ("Clip (GIF)" when the clip has no title text).
std::string gif_base_name(const json& clip);

// The FFmpeg arguments (without "-hide_banner -y").
std::vector<std::string> gif_args(const GifSettings& gif, const std::string& source, const std::filesystem::path& output);

struct GifResult {
  json view;            // the new clip
  bool copied = false;  // the file is on the clipboard
};

// Renders, copies to the clipboard with `copy_file` (true when it worked)
// and enters the GIF. `clip` is the source's ClipView. No record and no
// clipboard change when FFmpeg fails.
Result<GifResult> export_gif(ClipLibrary& lib, const json& clip, const json& options, const std::string& clip_id,
                             std::function<void(double)> progress,
                             const std::function<bool(const std::string&)>& copy_file);

}  // namespace vorlek
