/*
 * Implements the upload decisions that need no network: the privacy check, the chunk plans for the
 * cloud service and for TikTok, the YouTube text limits and the storage-full test. None of these
 * functions sends anything; each one only computes from its arguments.
 */
#include "online/upload_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/store.h"
#include "library/media.h"

namespace vorlek {

const json& json_member(const json& obj, const char* key) {
  // A function-local static, so the returned reference stays valid for the program's whole life,
  // however long the caller keeps it.
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

Result<std::string> chosen_privacy(const json& value) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::string("private");
  if (value.is_string()) {
    const std::string p = value.get<std::string>();
    if (p == "public" || p == "unlisted" || p == "private") return p;
    // Any other text, such as "Public", is refused by name; a non-string value is shown as its
    // JSON, for example 3 or true.
    return Err{fmt::format("Onbekende zichtbaarheid: {}", p)};
  }
  return Err{fmt::format("Onbekende zichtbaarheid: {}", value.dump())};
}

std::uint64_t CloudChunkPlan::length(std::uint64_t i) const {
  const std::uint64_t off = offset(i);
  // Example: a 10 MiB file in 4 MiB chunks has offsets 0, 4 and 8 MiB; length(2) is min(4, 2) = 2
  // MiB, and any index past the end gives 0.
  return off >= size ? 0 : std::min(chunk, size - off);
}

CloudChunkPlan cloud_chunk_plan(std::uint64_t size, const json& chunk_size) {
  const double s = json_as_f64(chunk_size, 0);
  std::uint64_t chunk = 0;
  if (std::isnan(s) || s <= 0) {
    chunk = 0;
  } else if (s >= 18446744073709551615.0) {
    chunk = std::numeric_limits<std::uint64_t>::max();
  } else {
    chunk = static_cast<std::uint64_t>(s);
  }
  if (chunk < 2) chunk = kCloudDefaultChunk;
  chunk = std::min(chunk, kCloudMaxChunk);
  // Ceiling division: 10 MiB at 4 MiB is 2 with a remainder, so 3 chunks; an empty file gives 0,
  // which is raised to 1.
  const std::uint64_t n = size / chunk + (size % chunk ? 1 : 0);
  return {size, chunk, std::max<std::uint64_t>(n, 1)};
}

TikTokChunkPlan tiktok_chunk_plan(std::uint64_t size) {
  if (size < kTikTokChunk) return {size, size, 1};
  // Example: 25 MiB gives a count of 2 at 10 MiB each, and the second chunk runs from 10 MiB to
  // the end at 25 MiB.
  return {size, kTikTokChunk, size / kTikTokChunk};
}

std::string tiktok_privacy_level(std::string_view privacy, const std::vector<std::string>& offered) {
  if (privacy == "public" && std::find(offered.begin(), offered.end(), "PUBLIC_TO_EVERYONE") != offered.end()) {
    return "PUBLIC_TO_EVERYONE";
  }
  return "SELF_ONLY";
}

std::string youtube_title(std::string_view title) {
  return utf8_prefix(title.empty() ? std::string_view("Vorlek clip") : title, 95);
}

std::string youtube_description(std::string_view cut_title, std::string_view description) {
  std::string out(description);
  if (utf8_lower(std::string(cut_title) + out).find("#shorts") == std::string::npos) {
    out += "\n\n#Shorts #gaming #vorlek";
  }
  return utf8_prefix(out, 4900);
}

bool storage_full(long status, std::string_view error_code) {
  return status == 413 || status == 507 || error_code == "storage_full" || error_code == "quota_exceeded";
}

}  // namespace vorlek
