// "settings:set": stores a partial settings object from the page and brings
// every running part in line with what changed (shortcuts, voice, key
// overlay, storage limit, Discord, cloud address, library, autostart,
// recorder, record mode, tray).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vorlek {

struct AppCtx;
class ChannelTable;

// What a change asks for, from the settings before and after it.
struct SettingsFollowUps {
  bool voice = false;          // voiceClip, voicePhrase
  bool key_overlay = false;    // keyOverlay
  bool storage_limit = false;  // storageLimitGB
  bool hotkeys = false;        // hotkeyClip, hotkeyScreenshot, hotkeyRecord, extraClips, clipHold
  bool discord = false;        // discordPresence, hotkeyClip
  bool server_url = false;     // serverUrl
  bool save_dir = false;       // saveDir
  bool autostart = false;      // autoStart
  bool capture = false;        // one of the 17 keys the buffer is built from
  bool record_mode = false;    // recordMode
  bool operator==(const SettingsFollowUps&) const = default;
};

// Changed: present in one and not the other, another JSON type, another
// kind of number (30 and 30.0 differ), or another value.
bool setting_changed(const json& before, const json& after, std::string_view key);
SettingsFollowUps settings_follow_ups(const json& before, const json& after);

// `userSet` with the patch's keys appended (ascending, no repeats); a
// stored value that is no array counts as empty.
json extend_user_set(const json& stored, const json& patch);

// A save folder that would open every file of the user to the library and
// the media server ("/", the home folder or a folder above it), or a
// relative path: the error text; none for an acceptable folder.
std::optional<std::string> unsafe_save_dir_error(const std::string& folder, const std::filesystem::path& home);

// Stores the patch (without `token`, `remote`, `userSet`), applies the
// follow-ups and answers the settings as the pages see them. Only an unsafe
// `saveDir` and a `serverUrl` that is neither https nor plain http to this
// machine are refused (nothing stored).
Result<json> apply_settings(AppCtx& ctx, const json& patch);

// "settings:set", "settings:chooseDir", "app:pickFile".
void register_settings_channels(ChannelTable& table);

}  // namespace vorlek
