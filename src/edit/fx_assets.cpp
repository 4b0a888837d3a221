/*
 * Lists the editor's built-in material as JSON records. Sound effects come from the fixed
 * kSoundEffects table and are kept only when their .m4a file exists in the sound-effects folder;
 * music and stickers are whatever files of the right types lie in their folders. The _in variants
 * take the folders as arguments, and the plain ones pass sfx_dir and exe_dir.
 */
#include "edit/fx_assets.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/paths.h"
#include "core/sys.h"
#include "library/media.h"

namespace vorlek {
namespace fs = std::filesystem;

std::optional<json> sound_effect_path(const SoundEffect& effect, const fs::path& sfx) {
  fs::path file = sfx / (std::string(effect.id) + ".m4a");
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  return json{{"id", effect.id}, {"name", effect.label}, {"path", path_to_string(file)}};
}

json list_sound_effects_in(const fs::path& sfx) {
  json out = json::array();
  for (const SoundEffect& e : kSoundEffects) {
    if (auto record = sound_effect_path(e, sfx)) out.push_back(std::move(*record));
  }
  return out;
}

json list_sound_effects() { return list_sound_effects_in(sfx_dir()); }

json list_asset_files(const fs::path& folder, const std::vector<std::string>& extensions) {
  std::vector<std::pair<std::string, std::string>> found;  // name, path
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    // The error_code overloads let an unreadable folder or an error midway end the listing with
    // what was found so far instead of throwing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      std::string ext = file_ext_lower(p);
      if (ext.empty() || std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
      found.emplace_back(path_to_string(p.filename().stem()), path_to_string(p));
    }
  }
  // Pairs sort by name, then path, so files sharing a stem, such as a.m4a and a.mp3, keep a fixed
  // order.
  std::sort(found.begin(), found.end());
  json out = json::array();
  for (auto& [name, path] : found) out.push_back({{"name", name}, {"path", path}});
  return out;
}

json list_fx_assets_in(const fs::path& sfx, const fs::path& program_folder) {
  return {{"music", list_asset_files(asset_folder_of(sfx, program_folder, "music"), {"m4a", "mp3"})},
          {"stickers", list_asset_files(asset_folder_of(sfx, program_folder, "stickers"), {"png"})}};
}

json list_fx_assets() { return list_fx_assets_in(sfx_dir(), exe_dir()); }

}  // namespace vorlek
