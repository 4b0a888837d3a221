/*
 * Keeps lib.folders, a JSON array of folder objects, under folders_mu, and links clips to folders
 * through each clip record's "folder" id under clips_mu. Each change edits memory under the lock,
 * releases it, then saves, folder edits through save_folders and clip moves through save_index. A
 * failed save leaves memory changed and returns the error text.
 */
#include "library/folders.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "core/log.h"
#include "core/sys.h"
#include "library/media.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// Non-objects and records without a text id never match.
bool id_is(const json& folder, const std::string& id) {
  if (!folder.is_object()) return false;
  auto it = folder.find("id");
  return it != folder.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// "#" and six hexadecimal digits, the only colours the page's palette has.
// The colour ends up in a style, so nothing else may pass.
bool folder_colour_ok(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return false;
  return std::all_of(c.begin() + 1, c.end(), [](char h) {
    return (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
  });
}

}  // namespace

// Trimmed first, so leading and trailing spaces do not count toward the 40.
std::string clean_folder_name(const std::string& name) { return utf8_prefix(trim_unicode_space(name), 40); }

Result<void> save_folders(ClipLibrary& lib) { return save_doc(lib, folders_doc(lib)); }

json list_folders(ClipLibrary& lib) {
  // clips_mu is taken before folders_mu and both are held while copying; nesting them in the other
  // order elsewhere could deadlock.
  std::lock_guard<std::mutex> clips(lib.clips_mu);
  std::map<std::string, std::int64_t> counts;
  for (const auto& record : lib.clips) {
    if (!record.is_object()) continue;
    auto f = record.find("folder");
    if (f != record.end() && f->is_string()) ++counts[f->get<std::string>()];
  }
  std::lock_guard<std::mutex> folders(lib.folders_mu);
  json out = json::array();
  for (const json& folder : lib.folders) {
    json copy = folder;
    if (!copy.is_object()) continue;  // hand-edited junk is not a folder
    auto count = counts.find(record_text(folder, "id"));
    // Counts key on the folder id; a folder with no clips gets 0, and clip folder values that are
    // not text are not counted.
    copy["count"] = count == counts.end() ? 0 : count->second;
    out.push_back(std::move(copy));
  }
  return out;
}

Result<json> create_folder(ClipLibrary& lib, const std::string& name, const json& color) {
  std::string clean = clean_folder_name(name);
  if (clean.empty()) return Err{"Geef de map een naam."};
  if (color.is_string() && !folder_colour_ok(color.get_ref<const std::string&>())) {
    return Err{"Ongeldige kleur voor de map."};
  }
  // Names compare case-insensitively, so "Games" blocks "gAMES". The check and the push share one
  // lock, so two concurrent creations cannot both pass.
  std::string lower = utf8_lower(clean);
  json record;
  {
    std::lock_guard<std::mutex> g(lib.folders_mu);
    for (const json& folder : lib.folders) {
      if (utf8_lower(record_text(folder, "name")) == lower) return Err{"Er bestaat al een map met deze naam."};
    }
    // The id is random; a colour that is not text is stored as null.
    record = {{"id", random_id(5)},
              {"name", clean},
              {"color", color.is_string() ? color : json(nullptr)},
              {"createdAt", now_ms()}};
    lib.folders.push_back(record);
  }
  auto saved = save_folders(lib);
  if (!saved) return Err{saved.error()};
  return record;
}

Result<json> rename_folder(ClipLibrary& lib, const std::string& id, const std::string& name) {
  std::string clean = clean_folder_name(name);
  if (clean.empty()) return Err{"Geef de map een naam."};
  json copy;
  {
    std::lock_guard<std::mutex> g(lib.folders_mu);
    // The renamed copy is taken under the lock and returned after the save.
    auto it = std::find_if(lib.folders.begin(), lib.folders.end(), [&](const json& f) { return id_is(f, id); });
    if (it == lib.folders.end()) return Err{"Map niet gevonden"};
    (*it)["name"] = clean;
    copy = *it;
  }
  auto saved = save_folders(lib);
  if (!saved) return Err{saved.error()};
  return copy;
}

Result<void> delete_folder(ClipLibrary& lib, const std::string& id) {
  {
    std::lock_guard<std::mutex> g(lib.folders_mu);
    // The list is rebuilt without the folder; an unknown id leaves it unchanged, and it is still
    // saved.
    json kept = json::array();
    for (json& folder : lib.folders) {
      if (!id_is(folder, id)) kept.push_back(std::move(folder));
    }
    lib.folders = std::move(kept);
  }
  bool cleared = false;
  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    for (auto it = lib.clips.begin(); it != lib.clips.end(); ++it) {
      json& record = *it;
      if (!record.is_object()) continue;
      auto f = record.find("folder");
      if (f != record.end() && f->is_string() && f->get_ref<const std::string&>() == id) {
        *f = nullptr;
        note_clip_changed(lib, it.key());
        cleared = true;
      }
    }
  }
  // The index is saved only when a clip actually left the folder, while folders are saved either
  // way; an index failure is returned before a folders failure.
  Result<void> index_saved;
  if (cleared) index_saved = save_index(lib);
  auto folders_saved = save_folders(lib);
  if (!index_saved) return index_saved;
  return folders_saved;
}

Result<void> move_clips(ClipLibrary& lib, const std::vector<std::string>& clip_ids,
                        const std::optional<std::string>& folder_id) {
  if (folder_id) {
    std::lock_guard<std::mutex> g(lib.folders_mu);
    bool found = std::any_of(lib.folders.begin(), lib.folders.end(), [&](const json& f) { return id_is(f, *folder_id); });
    if (!found) return Err{"Map niet gevonden"};
  }
  {
    std::lock_guard<std::mutex> g(lib.clips_mu);
    for (const std::string& id : clip_ids) {
      auto it = lib.clips.find(id);
      // Unknown ids and non-object records are skipped without error, and the index is saved
      // regardless.
      if (it == lib.clips.end() || !it->is_object()) continue;
      (*it)["folder"] = folder_id ? json(*folder_id) : json(nullptr);
      note_clip_changed(lib, id);
    }
  }
  return save_index(lib);
}

}  // namespace vorlek
