// The decisions of the uploads that need no network: which privacy goes out,
// how a file is cut into chunks for the cloud service and for TikTok, the
// YouTube title and description, and when a failed automatic upload means
// that the online storage is full.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vorlek {

// A member of a JSON object, or null when the value is no object or lacks it:
// replies and records are read key by key, and a missing key is null.
const json& json_member(const json& obj, const char* key);

// The privacy the user chose: "public", "unlisted" or "private" as given; no
// value, or an empty text, is "private" (nothing is published that the user
// did not ask for); any other value is refused.
Result<std::string> chosen_privacy(const json& value);

// The cloud service's chunk size: the service's `chunk_size` read as a
// number; below 2 (missing, null, negative, not a number) 4 MiB; above
// kCloudMaxChunk it is capped, so a service cannot make one request carry a
// whole large file.
inline constexpr std::uint64_t kCloudDefaultChunk = 4ull * 1024 * 1024;
inline constexpr std::uint64_t kCloudMaxChunk = 64ull * 1024 * 1024;

struct CloudChunkPlan {
  std::uint64_t size = 0;   // the file's length in bytes
  std::uint64_t chunk = 0;  // S
  std::uint64_t count = 0;  // chunks sent: ceil(size / S), and at least 1 (an empty file sends one empty chunk)
  std::uint64_t offset(std::uint64_t i) const { return chunk * i; }
  std::uint64_t length(std::uint64_t i) const;
};
CloudChunkPlan cloud_chunk_plan(std::uint64_t size, const json& chunk_size);

// TikTok's published chunk rule: a file below 10 MiB goes whole (chunk size =
// file size, one chunk); larger ones in chunks of 10 MiB, the count rounded
// down, the last chunk taking the rest (under 20 MiB).
inline constexpr std::uint64_t kTikTokChunk = 10ull * 1024 * 1024;

struct TikTokChunkPlan {
  std::uint64_t size = 0;
  std::uint64_t chunk = 0;  // S
  std::uint64_t count = 0;  // T
  // Bytes [first(k), end(k)) of chunk k, counted from 1.
  std::uint64_t first(std::uint64_t k) const { return (k - 1) * chunk; }
  std::uint64_t end(std::uint64_t k) const { return k == count ? size : k * chunk; }
};
TikTokChunkPlan tiktok_chunk_plan(std::uint64_t size);

// The TikTok privacy level for the user's choice: "PUBLIC_TO_EVERYONE" for
// "public" when TikTok offers it; otherwise "SELF_ONLY" (TikTok has no
// "only with the link"). Never a wider audience than the user chose.
std::string tiktok_privacy_level(std::string_view privacy, const std::vector<std::string>& offered);

// YouTube: the title ("Vorlek clip" when empty) cut to 95 characters, and the
// description with "#Shorts #gaming #vorlek" added unless "#shorts" already
// stands in the cut title or the description (any letter case), cut to 4900
// characters.
std::string youtube_title(std::string_view title);
std::string youtube_description(std::string_view cut_title, std::string_view description);

// Whether a failed upload says the online storage is full: the service's
// HTTP status 413 or 507, or its error code "storage_full" / "quota_exceeded".
// The error's wording plays no part.
bool storage_full(long status, std::string_view error_code);

}  // namespace vorlek
