/*
 * Turns a partial settings object from the page into a stored change and the follow-up actions it
 * calls for. apply_settings strips the keys the page may not set, and refuses an unsafe save
 * folder or server address before anything is stored. It snapshots the store before and after the
 * update, and settings_follow_ups compares the two snapshots key by key through setting_changed
 * and same_value. Each resulting flag runs its action from ctx.actions or its library or recorder
 * call; a hotkey problem is toasted only after every step. register_settings_channels exposes this
 * and two pickers as IPC channels.
 */
#include "app/apply_settings.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "app/record_mode.h"
#include "app/tray.h"
#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/store.h"
#include "core/sys.h"
#include "core/thread_group.h"
#include "core/toast.h"
#include "library/library.h"
#include "library/scan.h"
#include "online/account.h"
#include "online/api.h"
#include "platform/file_dialogs.h"
#include "recorder/buffer.h"
#include "recorder/recorder.h"
#include "recorder/recovery.h"

namespace vorlek {
namespace fs = std::filesystem;
namespace {

// A change to any of these keys sets the capture follow-up, which resets the recorder's fallbacks
// and may restart buffering.
constexpr const char* kCaptureKeys[] = {
    "gameProfiles", "captureSource", "fps",          "resolution",   "quality",   "monitorId",
    "systemAudio",  "mic",           "micDeviceId",  "desktopVolume", "encoder",  "clipSeconds",
    "audioSource",  "discordAudio",  "extraApps",    "camera",       "cameraDeviceId"};

// Stricter than == on numbers: 30 against 30.0 fails the float-kind check before == is reached.
// Integers of either sign kind are both non-float, so they are compared by value only.
bool same_value(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Equal sizes plus every key of a found in b with a matching value, so key order does not
    // matter.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// weakly_canonical resolves the part that exists; on error, lexical normalization is used instead.
// Trailing slashes are then cut, so "/home/u/" matches "/home/u", while "/" keeps its single
// slash.
fs::path normal_form(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = p.lexically_normal();
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Unset or empty HOME gives an empty path, which unsafe_save_dir_error takes as no home to compare
// against.
fs::path home_folder() {
  const char* home = std::getenv("HOME");
  return home && home[0] ? fs::path(home) : fs::path();
}

}  // namespace

// A key missing from both counts as unchanged; a snapshot that is not an object counts as having
// no keys.
bool setting_changed(const json& before, const json& after, std::string_view key) {
  const std::string k(key);
  const bool in_before = before.is_object() && before.contains(k);
  const bool in_after = after.is_object() && after.contains(k);
  if (in_before != in_after) return true;
  if (!in_before) return false;
  return !same_value(before[k], after[k]);
}

SettingsFollowUps settings_follow_ups(const json& before, const json& after) {
  auto changed = [&](std::string_view key) { return setting_changed(before, after, key); };
  SettingsFollowUps f;
  f.voice = changed("voiceClip") || changed("voicePhrase");
  f.key_overlay = changed("keyOverlay");
  f.storage_limit = changed("storageLimitGB");
  f.hotkeys = changed("hotkeyClip") || changed("hotkeyScreenshot") || changed("hotkeyRecord") ||
              changed("extraClips") || changed("clipHold");
  // hotkeyClip also sets the hotkeys flag, so one change can trigger both follow-ups.
  f.discord = changed("discordPresence") || changed("hotkeyClip");
  f.server_url = changed("serverUrl");
  f.save_dir = changed("saveDir");
  f.autostart = changed("autoStart");
  f.capture = std::any_of(std::begin(kCaptureKeys), std::end(kCaptureKeys), changed);
  f.record_mode = changed("recordMode");
  return f;
}

// Existing entries keep their stored order, and new keys follow in sorted order. Example: stored
// ["fps"], patch {mic, fps, encoder} gives ["fps","encoder","mic"].
json extend_user_set(const json& stored, const json& patch) {
  json list = stored.is_array() ? stored : json::array();
  if (!patch.is_object()) return list;
  std::set<std::string> keys;  // ascending byte order
  for (auto it = patch.begin(); it != patch.end(); ++it) keys.insert(it.key());
  for (const std::string& k : keys) {
    if (std::find(list.begin(), list.end(), json(k)) == list.end()) list.push_back(k);
  }
  return list;
}

std::optional<std::string> unsafe_save_dir_error(const std::string& folder, const fs::path& home) {
  if (folder.empty()) return std::nullopt;  // empty: the default folder is used
  // A relative folder would follow wherever the program happens to start.
  if (folder.front() != '/') return "Kies een volledige map voor je clips (een pad dat met / begint).";
  const fs::path chosen = normal_form(folder);
  const fs::path own_home = home.empty() ? fs::path() : normal_form(home);
  // Example with home /home/u: chosen /home gives rel "u", and chosen /home/u gives ".", both
  // refused. /home/u/Videos gives "..", and /mnt/x gives "../../home/u", both accepted. An empty
  // rel (paths not relatable) is accepted.
  bool unsafe = chosen == chosen.root_path();
  if (!unsafe && !own_home.empty()) {
    // The home folder itself or one above it.
    auto rel = own_home.lexically_relative(chosen);
    unsafe = !rel.empty() && rel.native().rfind("..", 0) != 0;
  }
  if (!unsafe) return std::nullopt;
  return "Deze map kan niet de clipmap zijn: dan komen al je bestanden in de bibliotheek. Kies een eigen map, "
         "bijvoorbeeld Video's/Vorlek.";
}

Result<json> apply_settings(AppCtx& ctx, const json& patch_in) {
  // Without a store nothing is applied, and the answer is an empty object.
  if (!ctx.store) return json::object();
  SettingsStore& store = *ctx.store;
  json patch = patch_in.is_object() ? patch_in : json::object();
  // These keys are erased before anything else, so the page can never write them; userSet is
  // recomputed below.
  patch.erase("token");
  patch.erase("remote");
  patch.erase("userSet");
  if (patch.contains("saveDir") && patch["saveDir"].is_string()) {
    // A refusal returns here, before the store or the session is touched.
    if (auto err = unsafe_save_dir_error(patch["saveDir"].get<std::string>(), home_folder())) return Err{*err};
  }
  if (patch.contains("serverUrl")) {
    if (auto err = server_url_refusal(patch["serverUrl"])) return Err{*err};
  }

  // The stored token belongs to the server that issued it: moving to another
  // address ends the session there first.
  if (ctx.account) (void)sign_out_before_server_change(*ctx.account, patch);

  // Taken after the possible sign-out and before the update, so the follow-ups reflect only this
  // patch.
  const json before = store.snapshot();
  // Added after the erasure, so the patch's own keys are recorded but userSet is never listed; the
  // list only grows.
  patch["userSet"] = extend_user_set(store.get("userSet"), patch);
  store.update(patch);
  const json after = store.snapshot();
  const SettingsFollowUps f = settings_follow_ups(before, after);
  const AreaActions& act = ctx.actions;

  if (f.voice && act.restart_voice_listener) act.restart_voice_listener();
  if (f.key_overlay && act.set_key_overlay_enabled) act.set_key_overlay_enabled(store.get_bool("keyOverlay"));
  if (f.storage_limit && ctx.library) {
    std::shared_ptr<ClipLibrary> lib = ctx.library;
    // The shared_ptr copy keeps the library alive for the thread, however long enforcement takes.
    start_app_thread([lib] { enforce_storage_limit(*lib, ""); });
  }
  // A shortcut held by another program does not stop the rest: it is told
  // after every step has been applied.
  std::optional<std::string> hotkey_problem;
  // register_hotkeys answers the problem text, if any; it is shown at the end.
  if (f.hotkeys && act.register_hotkeys) hotkey_problem = act.register_hotkeys();
  if (f.discord && act.update_discord_presence) act.update_discord_presence();
  if (f.server_url && act.app_config_refresh) start_app_thread(act.app_config_refresh);
  if (f.save_dir && ctx.library) {
    // The library is reloaded and rescanned on this thread before the answer; the scan result is
    // discarded.
    load_library(*ctx.library);
    (void)scan_library(*ctx.library);
  }
  if (f.autostart) set_autostart(store.get_bool("autoStart"));
  if (f.capture && ctx.recorder) {
    reset_recorder_fallbacks(*ctx.recorder);
    // Only a buffering recorder that is not in a long recording is restarted; otherwise only the
    // fallbacks are reset.
    if (recorder_state_name(*ctx.recorder) == "buffering" && !is_long_recording(*ctx.recorder)) {
      start_app_thread(restart_recorder_thread);
    }
  }
  if (f.record_mode && ctx.recorder) {
    // Switching to manual stops a plain buffering recorder first; apply_record_mode then runs for
    // every mode change.
    if (store.get_string("recordMode") == "manual" && recorder_state_name(*ctx.recorder) == "buffering" &&
        !is_long_recording(*ctx.recorder)) {
      stop_recorder(*ctx.recorder);
    }
    apply_record_mode();
  }
  refresh_tray_status();
  if (hotkey_problem) show_toast("Sneltoets niet vrij", *hotkey_problem, "warn");
  // Answers the stored settings through get_settings, so the page sees the result after every
  // change was applied.
  return get_settings(store);
}

void register_settings_channels(ChannelTable& t) {
  t.add("settings:set", [](AppCtx& ctx, const json& args) -> Result<json> {
    // The patch is the first IPC argument.
    return apply_settings(ctx, ipc_arg_value(args, 0));
  });
  t.add("settings:chooseDir", [](AppCtx& ctx, const json&) -> Result<json> {
    const std::string start = ctx.store ? ctx.store->get_string("saveDir") : std::string();
    std::optional<std::string> chosen = platform::choose_folder(start);
    // A cancelled picker answers JSON null.
    return chosen ? json(*chosen) : json();
  });
  t.add("app:pickFile", [](AppCtx&, const json&) -> Result<json> {
    std::optional<std::string> chosen =
        platform::choose_file("Geluid", {"mp3", "m4a", "wav", "ogg", "flac", "aac"});
    return chosen ? json(*chosen) : json();
  });
}

}  // namespace vorlek
