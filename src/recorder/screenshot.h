// Screenshots: one frame of the captured display as a PNG in the save
// folder, entered in the library as a "screenshot". A short FFmpeg run of
// its own grabs the frame, so it works whether the buffer runs or not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/displays.h"
#include "recorder/recorder.h"

namespace vorlek {

// The FFmpeg arguments (without "-hide_banner -y") that grab one frame of
// `display` on the X display `x11_display` into `png`.
std::vector<std::string> screenshot_args(const platform::DisplayOutput& display, const std::string& x11_display,
                                         const std::filesystem::path& png);

// "<game or Screenshot> <timestamp>.png" in `folder`, with " (2)", " (3)", ...
// when the name is taken (two screenshots in one second).
std::filesystem::path screenshot_file_path(const std::filesystem::path& folder,
                                           const std::optional<std::string>& game, const std::string& timestamp);

// Takes the screenshot; the new clip as the pages see it, or none after a
// failure (told by the toast "Screenshot mislukt"); none, without a word,
// once the recorder is closed (quitting).
std::optional<json> take_screenshot(Recorder& rec);

}  // namespace vorlek
