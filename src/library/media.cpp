/*
 * Small stateless helpers for media files and Unicode text. The Unicode helpers first pass their
 * input through make_valid, so that decode_utf8 only ever walks well-formed UTF-8, and then step
 * through it one scalar value at a time. The file-name helpers combine: unique_path cleans the
 * base name with clean_file_base, then probes the disk for a free name. The other helpers build
 * FFmpeg overlay expressions, pick a camera, turn durations into Dutch text and scale progress
 * reports.
 */
#include "library/media.h"

#include <glib.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "core/paths.h"
#include <fmt/format.h>
#include "media/ff.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// Decodes one scalar value of valid UTF-8 at text[i]; returns its length.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  // Keeps a sequence cut short at the end of the text from reading past it.
  if (i + len > text.size()) len = text.size() - i;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return len;
}

std::string make_valid(std::string_view text) {
  // Valid input is copied as it is; only invalid input goes through GLib's repair.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::pair<std::string, std::string> overlay_position(std::string_view corner) {
  constexpr int kMargin = 24;
  std::string near = std::to_string(kMargin);
  // Example: "tr" gives x "W-w-24" and y "24", so the overlay's right edge sits 24 pixels from the
  // right of the frame.
  if (corner == "tl") return {near, near};
  if (corner == "tr") return {fmt::format("W-w-{}", kMargin), near};
  if (corner == "bl") return {near, fmt::format("H-h-{}", kMargin)};
  return {fmt::format("W-w-{}", kMargin), fmt::format("H-h-{}", kMargin)};
}

std::optional<std::string> pick_default_camera(const std::vector<std::string>& names, bool allow_virtual) {
  if (allow_virtual) {
    if (names.empty()) return std::nullopt;
    return names.front();
  }
  // Names are lower-cased and then matched as substrings, so "OBS Virtual Camera" is caught by
  // both "virtual" and "obs".
  static const char* const kVirtual[] = {"virtual", "obs", "snap camera", "xsplit", "streamlabs"};
  for (const std::string& name : names) {
    std::string lower = utf8_lower(name);
    bool is_virtual = false;
    for (const char* word : kVirtual) is_virtual = is_virtual || lower.find(word) != std::string::npos;
    if (!is_virtual) return name;
  }
  return std::nullopt;
}

std::string format_duration_nl(double seconds) {
  std::uint64_t s = 0;
  // 2^64 is the first value that uint64 cannot hold, so anything from there on, infinity included,
  // saturates. NaN, zero and negative values fail both tests and give "0 seconden".
  if (seconds >= 18446744073709551616.0) {
    s = std::numeric_limits<std::uint64_t>::max();
  } else if (seconds > 0) {
    s = static_cast<std::uint64_t>(std::round(seconds));
  }
  // Whole hours are tested first, so 3600 gives "1 uur" rather than "60 minuten". Then 5400 gives
  // "90 minuten", 90 gives "1 min 30 s" and 45 gives "45 seconden".
  if (s >= 3600 && s % 3600 == 0) return fmt::format("{} uur", s / 3600);
  if (s >= 60 && s % 60 == 0) return s == 60 ? std::string("1 minuut") : fmt::format("{} minuten", s / 60);
  if (s > 60) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} seconden", s);
}

std::string file_ext_lower(const fs::path& path) {
  // path::extension() follows the platform rule: ".hidden" has none.
  std::string ext = path.filename().extension().native();
  // A lone "." counts as no extension. For ".MP4", the dot is stripped and "MP4" becomes "mp4".
  if (ext.size() <= 1) return "";
  return utf8_lower(path_to_string(fs::path(ext.substr(1))));
}

std::string clean_file_base(std::string_view base_name) {
  std::string valid = make_valid(base_name);
  std::string name;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < valid.size() && kept < 80;) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(valid, i, cp);
    // This drops C0 controls, DEL, C1 controls and the reserved ASCII characters. A dropped
    // character does not count toward the 80.
    bool drop = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) ||
                (cp < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(cp)) != std::string_view::npos);
    if (!drop) {
      // Sixty 4-byte emoji stop here after 50 characters, because the 51st would make 204 bytes.
      if (name.size() + len > 200) break;
      name.append(valid, i, len);
      ++kept;
    }
    i += len;
  }
  return name;
}

fs::path unique_path(const fs::path& folder, std::string_view base_name, std::string_view ext) {
  const std::string name = clean_file_base(base_name);
  // Any failure to read a candidate's metadata counts as free.
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
  };
  fs::path candidate = folder / fmt::format("{}.{}", name, ext);
  // Example: if "Clip.mp4" exists, "Clip (2).mp4" is tried next, then "(3)", and so on.
  // symlink_status finds a dangling link too, so it is never chosen.
  for (std::uint64_t n = 2; taken(candidate); ++n) candidate = folder / fmt::format("{} ({}).{}", name, n, ext);
  return candidate;
}

double camera_aspect(const json& clip_view) {
  constexpr double kDefault = 16.0 / 9.0;
  if (!clip_view.is_object()) return kDefault;
  auto it = clip_view.find("camPath");
  if (it == clip_view.end() || !it->is_string()) return kDefault;
  MediaProbe probe = probe_media(fs::path(it->get<std::string>()));
  // 0 means FFmpeg named no size: unknown, not a zero-sized picture.
  if (probe.width == 0 || probe.height == 0) return kDefault;
  return static_cast<double>(probe.width) / probe.height;
}

std::function<void(double)> clamp_progress(std::function<void(double)> on_fraction, double total_seconds) {
  return [on_fraction = std::move(on_fraction), total_seconds](double done_seconds) {
    double f = done_seconds / total_seconds;
    // A total of 0 turns any report into infinity or NaN; both are shown as done.
    if (!std::isfinite(f)) f = 1.0;
    on_fraction(std::min(f, 1.0));
  };
}

std::string utf8_lower(std::string_view text) {
  std::string valid = make_valid(text);
  gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

std::string trim_unicode_space(std::string_view text) {
  std::string valid = make_valid(text);
  std::size_t begin = 0, end = valid.size();
  while (begin < end) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(valid, begin, cp);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(valid[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    decode_utf8(valid, start, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return valid.substr(begin, end - begin);
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::string valid = make_valid(text);
  std::size_t i = 0;
  // This counts scalar values, not user-perceived characters, so a combining accent counts as one
  // of the max_chars.
  for (std::size_t n = 0; n < max_chars && i < valid.size(); ++n) {
    char32_t cp = 0;
    i += decode_utf8(valid, i, cp);
  }
  return valid.substr(0, i);
}

}  // namespace vorlek
