/*
 * Turns settings values into the numbers of a buffer start: output size, frame rate, bit rate,
 * buffer length, a shorter length when disk space runs short, and the segment count. Each function
 * is pure. The caller feeds the unclamped fps setting to plan_kbps and the plan_clip_seconds
 * result, after any disk cut, to plan_segment_count.
 */
#include "recorder/buffer_plan.h"

#include <algorithm>
#include <cmath>

#include "core/store.h"

namespace vorlek {
namespace {

constexpr double kU32Max = 4294967295.0;

// Limited to 0..u32 max, then truncated (NaN gives 0).
std::uint32_t to_u32(double v) {
  // The negated comparison also sends NaN to 0, because NaN > 0 is false; negative values give 0
  // as well.
  if (!(v > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(v, kU32Max));
}

}  // namespace

PixelSize plan_output_size(PixelSize source, const json& resolution) {
  std::uint32_t target = 1080;
  if (resolution.is_string()) {
    const std::string& r = resolution.get_ref<const std::string&>();
    target = r == "720" ? 720 : r == "1080" ? 1080 : r == "1440" ? 1440 : r == "2160" ? 2160 : source.height;
  }
  // Example: a 2560x1440 source with "1080" gives min(1080, 1440) = 1080, already even; width is 2
  // * round(2560 * 1080 / 1440 / 2) = 1920.
  std::uint32_t height = std::min(target, source.height) & ~1u;
  double width = 2.0 * std::round(static_cast<double>(source.width) * height / source.height * 0.5);
  return {to_u32(width), height};
}

double fps_setting(const json& fps) { return json_as_f64(fps, 60.0); }

std::uint32_t plan_fps(double fps_setting) { return std::clamp<std::uint32_t>(to_u32(fps_setting), 15, 240); }

std::uint32_t plan_kbps(std::uint32_t height, double fps_setting, const json& quality) {
  double base = 10000;
  if (quality.is_string()) {
    const std::string& q = quality.get_ref<const std::string&>();
    if (q == "low") base = 6000;
    if (q == "high") base = 16000;
  }
  // Height and fps scale the base sublinearly, and the height factor never drops below 0.25.
  // Example: 720p60 "high" gives (720/1080)^1.6 ≈ 0.523, times 16000 ≈ 8363 kbps.
  double factor = std::max(std::pow(height / 1080.0, 1.6), 0.25) * std::pow(fps_setting / 60.0, 0.7);
  return std::min<std::uint32_t>(to_u32(std::round(factor * base)), 100000);
}

double plan_clip_seconds(const json& clip_seconds) {
  return std::clamp(json_as_f64(clip_seconds, 30.0), 15.0, 3600.0);
}

std::optional<double> plan_disk_cut(double clip_seconds, std::uint32_t kbps, std::uint64_t available_bytes) {
  const double bytes_per_second = (kbps * 1000.0 + 400000.0) * 0.125;
  // Example: 600 s at 10000 kbps is 1.3e6 B/s, so it needs 600 * 1.3e6 * 3.2 + 2e9 ≈ 4.5e9 bytes.
  // With 3e9 free, fits = floor(1e9 / 4.16e6 / 60) * 60 = 240 s.
  const double needed = clip_seconds * bytes_per_second * 3.2 + 2000000000.0;
  const double available = static_cast<double>(available_bytes);
  if (needed <= available) return std::nullopt;
  double fits = std::floor(std::max(available - 2000000000.0, 0.0) / (bytes_per_second * 3.2) / 60.0) * 60.0;
  return std::min(clip_seconds, std::max(60.0, fits));
}

std::uint32_t plan_segment_count(double clip_seconds) {
  // Example: 30 s gives 15 + max(8, 1) = 23 files; 3600 s gives 1800 + 90 = 1890.
  return to_u32(std::ceil(clip_seconds * 0.5)) + std::max<std::uint32_t>(8, to_u32(std::ceil(clip_seconds * 0.025)));
}

}  // namespace vorlek
