// Small media helpers shared by the library, the renders, the hotkey actions
// and the recorder. None keeps state; any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vorlek {

// x and y expressions of FFmpeg's overlay filter for a corner ("tl", "tr",
// "bl"; anything else is bottom right), 24 pixels from the edges.
std::pair<std::string, std::string> overlay_position(std::string_view corner);

// The camera to use for the setting "default": the first listed, or with
// allow_virtual off the first whose name does not look like a virtual camera.
std::optional<std::string> pick_default_camera(const std::vector<std::string>& names, bool allow_virtual);

// "45 seconden", "1 minuut", "90 minuten", "1 min 30 s", "2 uur".
std::string format_duration_nl(double seconds);

// Lower-cased extension of the last path component ("" when none; ".hidden"
// has none).
std::string file_ext_lower(const std::filesystem::path& path);

// "<folder>/<name>.<ext>", or "<name> (n).<ext>" with the first n >= 2 that
// does not exist. The name loses the characters <>:"/\|?* and control
// characters and keeps 80 characters. Nothing is created or reserved.
// The base name of unique_path: without <>:"/\|?* and control characters,
// at most 80 characters and, as Linux names are limited in bytes, at most
// 200 bytes (cut at a character boundary).
std::string clean_file_base(std::string_view base_name);

std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view base_name,
                                  std::string_view ext);

// Width / height of the clip view's camera track ("camPath"); 16/9 when there
// is none or its size is unknown (0).
double camera_aspect(const json& clip_view);

// Turns FFmpeg's "seconds written" reports into fractions 0..1 of `total`.
std::function<void(double)> clamp_progress(std::function<void(double)> on_fraction, double total_seconds);

// Unicode helpers the library shares (UTF-8 in, UTF-8 out).
std::string utf8_lower(std::string_view text);           // full case mapping
std::string trim_unicode_space(std::string_view text);    // White_Space at both ends
std::string utf8_prefix(std::string_view text, std::size_t max_chars);  // first n scalar values

}  // namespace vorlek
