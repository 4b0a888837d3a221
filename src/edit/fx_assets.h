// The editor's ready-made material shipped beside the program: the built-in
// sound effects, background music and stickers, listed for the pages. The
// folders themselves are found by sfx_dir and asset_folder (core/paths.h),
// which the media server uses too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vorlek {

struct SoundEffect {
  const char* id;
  const char* label;
};
// The built-in sounds in the order the editor shows them; the file of each
// is "<id>.m4a" in the sound-effects folder.
inline constexpr SoundEffect kSoundEffects[] = {{"ding", "Ding"},       {"whoosh", "Whoosh"}, {"boem", "Boem"},
                                                {"toeter", "Toeter"},   {"fail", "Fail"},     {"applaus", "Applaus"}};

// The record {id, name, path} of one built-in sound in `sfx`, or none when
// its file is missing.
std::optional<json> sound_effect_path(const SoundEffect& effect, const std::filesystem::path& sfx);

// The built-in sounds whose file exists, in table order ("lib:sfx").
json list_sound_effects();
json list_sound_effects_in(const std::filesystem::path& sfx);

// Files of `folder` with one of the (lower-case) extensions, as {name, path}
// sorted by name, then path, byte by byte. An unreadable folder gives [].
json list_asset_files(const std::filesystem::path& folder, const std::vector<std::string>& extensions);

// {music: m4a and mp3 files, stickers: png files} ("lib:fxAssets").
json list_fx_assets();
json list_fx_assets_in(const std::filesystem::path& sfx, const std::filesystem::path& program_folder);

}  // namespace vorlek
