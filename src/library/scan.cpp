/*
 * Keeps the clip map in step with the media files lying directly in the save folder, and applies
 * the storage limit. scan_library holds scan_mu for the whole pass. It lists the folder, drops
 * records whose file no longer exists, enters new files through add_clip_record and saves the
 * index once. enforce_storage_limit turns each record into a StorageEntry and deletes the oldest
 * unprotected clips through delete_clip until the total fits the limit.
 */
#include "library/scan.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "library/media.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// A file written this recently may still be growing; a later scan takes it.
constexpr auto kSettleTime = std::chrono::seconds(20);

bool written_recently(const fs::path& p) {
  std::error_code ec;
  auto written = fs::last_write_time(p, ec);
  // If the write time cannot be read, the file is not held back, so the scan takes it now.
  if (ec) return false;
  auto age = fs::file_time_type::clock::now() - written;
  // A write time in the future gives a negative age and also counts as settled.
  return age >= fs::file_time_type::duration::zero() && age < kSettleTime;
}

std::uint64_t file_bytes(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool indexed(const json& clips, const std::string& file) {
  for (const auto& [id, record] : clips.items()) {
    if (record_text(record, "file") == file) return true;
  }
  return false;
}

}  // namespace

bool is_scannable_media_name(const std::string& file_name) {
  fs::path name(file_name);
  std::string ext = file_ext_lower(name);
  static const char* const kMedia[] = {"mp4", "mkv", "mov", "webm", "png", "jpg", "jpeg", "gif"};
  if (std::find_if(std::begin(kMedia), std::end(kMedia), [&](const char* e) { return ext == e; }) ==
      std::end(kMedia)) {
    return false;
  }
  // The program's own outputs in progress ("X.cam.tmp.mkv", "X.part.mp4")
  // are not clips.
  std::string inner = file_ext_lower(name.stem());
  // "X.part.mp4" has the stem "X.part", whose own extension is "part", so it is skipped.
  return inner != "tmp" && inner != "part";
}

json scan_library(ClipLibrary& lib) {
  std::lock_guard<std::mutex> one_scan(lib.scan_mu);
  fs::path dir = save_dir(lib);
  std::error_code ec;
  fs::create_directories(dir, ec);

  std::vector<std::string> names;
  ec.clear();
  // The folder is listed before clips_mu is taken, so the lock is never held during directory I/O.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    std::string name = path_to_string(it->path().filename());
    if (is_scannable_media_name(name)) names.push_back(std::move(name));
  }

  bool changed = false;
  std::set<std::string> known;
  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    for (auto it = lib.clips.begin(); it != lib.clips.end();) {
      std::error_code sec;
      (void)fs::status(dir / record_text(*it, "file"), sec);
      if (sec) {
        // The record's kept text is marked stale before the record leaves the map.
        note_clip_changed(lib, it.key());
        it = lib.clips.erase(it);
        changed = true;
      } else {
        known.insert(record_text(*it, "file"));
        ++it;
      }
    }
  }

  for (const std::string& name : names) {
    if (known.count(name)) continue;
    fs::path path = dir / name;
    if (written_recently(path)) continue;
    {
      // A clip saved by the program since the listing is already entered.
      std::lock_guard<std::mutex> g(lib.clips_mu);
      if (indexed(lib.clips, name)) continue;
    }
    NewClipOptions opts;
    // Each new record skips its own save; the single save_index below covers them all.
    opts.skip_save = true;
    opts.scanned = true;
    (void)add_clip_record(lib, path, opts);
    changed = true;
  }

  if (changed) (void)save_index(lib);
  return list_clips(lib);
}

StorageEntry storage_entry(const json& record, const fs::path& dir, const std::string& protected_id) {
  StorageEntry e;
  e.id = record_text(record, "id");
  e.bytes = file_bytes(dir / record_text(record, "file")) +
            file_bytes(dir / ".vorlek" / "cam" / (e.id + ".mkv"));
  bool is_object = record.is_object();
  // A record without "createdAt" counts as 0, the oldest, so it is the first candidate for
  // deletion.
  e.created_at = is_object && record.contains("createdAt") ? json_as_f64(record["createdAt"], 0) : 0;
  bool favorite = is_object && record.contains("favorite") && record["favorite"] == true;
  bool in_folder = is_object && record.contains("folder") && !record["folder"].is_null();
  bool scanned = is_object && record.contains(kScannedKey) && record[kScannedKey] == true;
  // Favorites, clips in a folder, scanned files and the clip just made (protected_id) are never
  // deleted.
  e.is_protected = favorite || in_folder || scanned || e.id == protected_id;
  return e;
}

std::optional<std::uint64_t> storage_limit_bytes(double limit_gb) {
  // The negated test also rejects NaN. For example, 1.5 GB gives 1.5 × 2^30 = 1610612736 bytes.
  if (!(limit_gb > 0)) return std::nullopt;
  double bytes = limit_gb * 1024.0 * 1024.0 * 1024.0;
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

void enforce_storage_limit(ClipLibrary& lib, const std::string& protected_id) {
  double limit_gb = json_as_f64(lib.settings->get("storageLimitGB"), 0);
  std::optional<std::uint64_t> limit_opt = storage_limit_bytes(limit_gb);
  if (!limit_opt) return;
  std::uint64_t limit = *limit_opt;
  // After a bad index the protection marks may be lost: delete nothing until
  // the library has been saved in good order again.
  if (lib.index_untrusted || lib.folders_untrusted) return;

  fs::path dir = save_dir(lib);
  std::vector<StorageEntry> entries;
  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    entries.reserve(lib.clips.size());
    for (const auto& record : lib.clips) entries.push_back(storage_entry(record, dir, protected_id));
  }
  std::uint64_t total = 0;
  for (const StorageEntry& e : entries) total += e.bytes;
  if (total <= limit) return;

  // stable_sort keeps clips with equal times in the map's id order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const StorageEntry& a, const StorageEntry& b) { return a.created_at < b.created_at; });
  int deleted = 0;
  for (const StorageEntry& e : entries) {
    if (total <= limit) break;
    if (e.is_protected) continue;
    (void)delete_clip(lib, e.id);
    {
      // A clip whose file could not be removed stays, and frees nothing.
      std::lock_guard<std::mutex> g(lib.clips_mu);
      if (lib.clips.find(e.id) != lib.clips.end()) continue;
    }
    ++deleted;
    // min keeps the total from wrapping around if it is already below the clip's size.
    total -= std::min(total, e.bytes);
  }
  if (deleted > 0) log_info("Opslaglimiet {} GB: {} oude clip(s) verwijderd", limit_gb, deleted);
}

}  // namespace vorlek
