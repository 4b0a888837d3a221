// Captions and subtitle lines of an export, burnt in through one ASS file
// ("subs.ass") sized to the output picture, with a bold font copied beside
// it. User text never reaches FFmpeg's filter syntax (the filter names only
// the fixed file); inside the ASS file it cannot open an override block,
// start an escape or a new line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vorlek {

// The text without "{" and "}".
std::string strip_braces(std::string_view text);
// Words of one entry as the ASS file carries them: trimmed, braces and
// control characters gone (line feeds become blanks), a backslash kept
// visible instead of starting an ASS escape.
std::string ass_words(std::string_view text);

// "H:MM:SS.CC", hours not padded; negative counts as 0.
std::string format_subtitle_time(double seconds);

// Whether the options carry captions or subtitle lines (non-empty arrays).
bool export_has_texts(const json& options);

// A font the ASS file names: its family and the file copied beside the file.
struct CaptionFont {
  std::string family;
  std::vector<std::filesystem::path> candidates;  // the first existing one is copied
};
// The bold fonts tried in order for captions, and the plain family used
// when none can be copied; the family and file of the "classic" subtitles.
std::vector<CaptionFont> caption_fonts();
CaptionFont classic_font();
inline constexpr const char* kFallbackFamily = "DejaVu Sans";

// Copies the font into `folder` and gives the family the ASS styles name.
std::string copy_caption_font(const std::filesystem::path& folder, bool classic);

// The whole "subs.ass" text for the options' texts and subtitles within the
// range [start, start + length) of an output picture width x height.
std::string build_ass_script(const json& options, double start, double length, std::uint32_t width,
                             std::uint32_t height, const std::string& family);

// Makes "vorlek-ass-<ms>" in the system's temporary folder, copies the font
// and writes "subs.ass". The error is the system's text (the folder stays
// when only the write failed).
Result<std::filesystem::path> write_ass_folder(const json& options, double start, double length,
                                               std::uint32_t width, std::uint32_t height);

}  // namespace vorlek
