// The one application context. Set-up creates it, fills it and publishes it
// once; after that it is never replaced. Each subsystem adds its object here
// when it is built.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/store.h"

namespace vorlek {

class ClipLibrary;
class PreviewDecoder;
class Recorder;
class Updater;
class DiscordPresence;
class CloudSession;
struct AutoClipState;
class GameDetector;
struct VoiceState;

struct AutoUploadState {
  std::deque<std::string> queue;
  bool running = false;
  bool storage_full_notified = false;
};

struct NotifState {
  std::int64_t last_id = 0;
  bool first = true;
};

// What the application core asks of the areas that are built apart from it
// (hotkeys, voice, screenshots, long recordings, online services). Set-up
// fills each one when its area exists, before the context is published; an
// empty one is skipped by its callers.
struct AreaActions {
  // Registers the shortcuts again; a text when one of them could not be
  // registered (held by another program), for a warning.
  std::function<std::optional<std::string>()> register_hotkeys;
  // How many shortcuts are registered now.
  std::function<std::size_t()> registered_hotkey_count;
  std::function<void(bool on)> set_key_overlay_enabled;
  std::function<void()> restart_voice_listener;
  std::function<void()> stop_voice_listener;
  std::function<void()> take_screenshot;
  std::function<void()> toggle_long_recording;
  // Online services.
  std::function<void()> check_update_now;
  std::function<void()> update_check_loop;
  std::function<void()> update_discord_presence;
  std::function<void(bool on)> discord_set_enabled;
  // Hands the Discord worker the application id of the remote configuration.
  std::function<void(const std::string& id)> discord_set_client_id;
  std::function<bool()> discord_client_id_known;
  std::function<void()> app_config_refresh;
  std::function<void(const json& remote)> apply_remote_config;
  std::function<bool()> fetch_me;  // true on success
  std::function<void()> fetch_app_config;
  std::function<void()> poll_notifications;
};

struct AppCtx {
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<ClipLibrary> library;
  std::shared_ptr<PreviewDecoder> preview_decoder;  // the editor's frames of the clip it shows
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<CloudSession> account;  // the cloud service's signed-in state
  AreaActions actions;
  std::shared_ptr<AutoClipState> autoclip;
  std::shared_ptr<GameDetector> games;
  std::shared_ptr<VoiceState> voice;  // the voice listener
  std::shared_ptr<DiscordPresence> discord;  // the Discord worker's handle

  std::uint64_t started_ms = 0;

  // Global shortcut identifier -> hotkey id ("clip", "shot", "rec", "clip:45").
  std::mutex hotkeys_mu;
  std::map<std::uint32_t, std::string> hotkeys;

  std::mutex voice_state_mu;
  std::string voice_state = "Uit";

  std::mutex game_since_mu;
  std::optional<std::uint64_t> game_since_ms;

  std::mutex browser_login_mu;
  std::optional<std::string> browser_login;  // the pending sign-in's state
  std::uint64_t browser_login_ms = 0;        // when it was made

  std::mutex notice_times_mu;
  std::map<std::string, std::chrono::steady_clock::time_point> notice_times;

  std::mutex notif_mu;
  NotifState notif_state;

  std::mutex auto_upload_mu;
  AutoUploadState auto_upload;

  std::mutex overlay_generation_mu;
  std::uint64_t overlay_generation = 0;

  std::mutex quitting_mu;
  bool quitting = false;
};

// Stores the context once; a second call is ignored (the first stays).
void publish_app_ctx(std::shared_ptr<AppCtx> ctx);
// Required access: stops the process with "app" when nothing is published.
AppCtx& app_ctx();
// Optional access, for code that can run before set-up publishes.
std::shared_ptr<AppCtx> try_app_ctx();

}  // namespace vorlek
