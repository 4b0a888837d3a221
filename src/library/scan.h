// Housekeeping of the clip library: the scan that keeps the index in step
// with the media files in the save folder, and the storage limit that deletes
// the oldest unprotected clips when the library grows past storageLimitGB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "library/library.h"

namespace vorlek {

// Adopts new media files lying directly in saveDir (not those written in the
// last 20 s, nor the program's own temporary outputs) and drops records whose
// file is gone. One scan at a time. Returns list_clips after the scan.
json scan_library(ClipLibrary& lib);

// True for a name the scan considers: a recognised video or picture
// extension and not one of the program's temporary or partial outputs.
bool is_scannable_media_name(const std::string& file_name);

struct StorageEntry {
  std::string id;
  std::uint64_t bytes = 0;  // media file + camera track
  double created_at = 0;
  bool is_protected = false;  // favourite, in a folder, just added, or not made by the program
};

// Caller holds lib.clips_mu.
StorageEntry storage_entry(const json& record, const std::filesystem::path& dir, const std::string& protected_id);

// The limit in bytes; none when off (storageLimitGB 0, negative or not a number).
std::optional<std::uint64_t> storage_limit_bytes(double limit_gb);

// Deletes the oldest unprotected clips (never `protected_id`) until the
// library fits the limit. Does nothing while a bad index or folder file was
// set aside and no good one has been saved since.
void enforce_storage_limit(ClipLibrary& lib, const std::string& protected_id);

}  // namespace vorlek
