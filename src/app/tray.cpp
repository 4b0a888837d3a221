/*
 * Builds the tray icon and keeps its menu, tooltip and picture in step with the recorder, and
 * turns menu clicks into work. refresh_tray_status reads the recorder's status and the hotkey
 * settings on any thread and folds them into a TrayState through tray_state_from. It posts that
 * state to the main loop, where build_tray_menu turns it into entries through tray_menu_entries.
 * on_tray_menu hands each action that reaches the recorder or an area to a worker thread, so the
 * menu and the windows keep answering.
 */
#include "app/tray.h"

#include "app/quit.h"
#include "app/windows.h"
#include "core/assets.h"
#include "core/ctx.h"
#include "core/store.h"
#include "core/thread_group.h"
#include "platform/desktop.h"
#include "platform/shell.h"
#include "recorder/buffer.h"
#include "recorder/recorder.h"
#include "recorder/recovery.h"
#include "recorder/save.h"

namespace vorlek {
namespace {

// Gives an empty string for a non-object, a missing key or a non-string value, so callers can
// compare without checks.
std::string text_of(const json& obj, const char* key) {
  auto it = obj.is_object() ? obj.find(key) : obj.end();
  return obj.is_object() && it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

TrayState tray_state_from(const json& status, const SettingsStore& store) {
  TrayState s;
  // Only the exact state "buffering" counts, and "recording" must be a real boolean true, so a
  // missing or non-boolean value reads as not recording.
  s.buffering = text_of(status, "state") == "buffering";
  auto rec = status.is_object() ? status.find("recording") : status.end();
  s.recording = status.is_object() && rec != status.end() && rec->is_boolean() && rec->get<bool>();
  std::string line;
  if (s.recording) {
    line = "Opname loopt";
  } else if (s.buffering) {
    // dump writes the value as JSON text, so a clipSeconds of 30 gives "Buffer actief (30s)".
    const json seconds = status.is_object() && status.contains("clipSeconds") ? status["clipSeconds"] : json();
    line = "Buffer actief (" + seconds.dump() + "s)";
  } else {
    line = "Buffer uit";
  }
  const bool has_game = status.is_object() && status.contains("game") && status["game"].is_string();
  const std::string game = has_game ? " \xC2\xB7 " + status["game"].get<std::string>() : std::string();
  s.tooltip = "Vorlek \xE2\x80\x94 " + line + game;
  s.clip_hotkey = store.get_string("hotkeyClip");
  s.shot_hotkey = store.get_string("hotkeyScreenshot");
  s.rec_hotkey = store.get_string("hotkeyRecord");
  return s;
}

std::vector<platform::TrayEntry> tray_menu_entries(const TrayState& s) {
  const platform::TrayEntry sep{"", "", true, true};
  // Clip saving is enabled only while the buffer runs, and while recording the record entry reads
  // as a stop, without its shortcut.
  return {
      {"open", "Vorlek openen", true, false},
      sep,
      {"clip", "Clip opslaan (" + s.clip_hotkey + ")", s.buffering, false},
      {"shot", "Screenshot (" + s.shot_hotkey + ")", true, false},
      {"rec", s.recording ? std::string("Opname stoppen") : "Opname starten (" + s.rec_hotkey + ")", true, false},
      sep,
      {"buffer", s.buffering ? "Replay-buffer uitzetten" : "Replay-buffer aanzetten", true, false},
      {"dir", "Clipmap openen", true, false},
      {"upd", "Naar updates zoeken", true, false},
      sep,
      {"quit", "Afsluiten", true, false},
  };
}

Result<void> create_tray() {
  std::optional<std::string> icon = load_asset("/assets/tray.png");
  platform::TrayOptions o;
  o.id = "vorlek";
  // A missing asset passes an empty picture on to tray_create rather than failing here.
  o.icon_png = icon.value_or(std::string());
  o.tooltip = "Vorlek";
  o.on_menu = on_tray_menu;
  // The host's primary (left) click on the icon.
  o.on_activate = [] { post_show_main_window(); };
  return platform::tray_create(std::move(o));
}

void refresh_tray_status() {
  auto ctx = try_app_ctx();
  if (!ctx || !ctx->store) return;
  // Without a recorder an empty object is used, which gives the "Buffer uit" line and leaves both
  // flags false.
  const json status = ctx->recorder ? recorder_status(*ctx->recorder) : json::object();
  TrayState state = tray_state_from(status, *ctx->store);
  // The state is read on the calling thread and moved into the posted task, so the main loop works
  // on its own copy.
  platform::run_on_main([state = std::move(state)] { build_tray_menu(state); });
}

void build_tray_menu(const TrayState& state) {
  // Does nothing before create_tray has made the icon.
  if (!platform::tray_exists()) return;
  platform::tray_set_menu(tray_menu_entries(state));
  platform::tray_set_tooltip(state.tooltip);
  // A picture that fails to load leaves the current one in place.
  if (auto png = load_asset(state.recording ? "/assets/tray-rec.png" : "/assets/tray.png")) {
    platform::tray_set_icon(*png);
  }
}

void on_tray_menu(const std::string& id) {
  if (id == "open") {
    post_show_main_window();
  } else if (id == "clip") {
    start_app_thread(run_save_clip);
  } else if (id == "shot") {
    start_app_thread(take_screenshot_thread);
  } else if (id == "rec") {
    start_app_thread(run_toggle_recording);
  } else if (id == "buffer") {
    start_app_thread(toggle_replay_buffer);
  } else if (id == "dir") {
    // Opening the folder runs here on the main thread, and it is skipped when no context or store
    // is published.
    auto ctx = try_app_ctx();
    if (ctx && ctx->store) open_path(ctx->store->get_string("saveDir"));
  } else if (id == "upd") {
    start_app_thread(check_update_now);
  } else if (id == "quit") {
    // Off the main loop: quitting waits for a recording's finish, which can
    // take minutes, and the windows and the tray must answer meanwhile.
    start_app_thread(quit_app);
  }
}

void run_save_clip() {
  // The worker bodies use app_ctx, which stops the process if nothing is published, and they skip
  // quietly when their subsystem or action is empty.
  AppCtx& ctx = app_ctx();
  if (ctx.recorder) (void)save_clip(*ctx.recorder, std::nullopt, std::nullopt);
}

void take_screenshot_thread() {
  AppCtx& ctx = app_ctx();
  if (ctx.actions.take_screenshot) ctx.actions.take_screenshot();
}

void run_toggle_recording() {
  AppCtx& ctx = app_ctx();
  if (ctx.actions.toggle_long_recording) ctx.actions.toggle_long_recording();
}

void toggle_replay_buffer() {
  AppCtx& ctx = app_ctx();
  if (!ctx.recorder) return;
  // Any state other than "buffering" starts the recorder, and "buffering" stops it.
  if (recorder_state_name(*ctx.recorder) == "buffering") {
    stop_recorder(*ctx.recorder);
  } else {
    start_recorder(*ctx.recorder);
  }
}

void check_update_now() {
  AppCtx& ctx = app_ctx();
  if (ctx.actions.check_update_now) ctx.actions.check_update_now();
}

void restart_recorder_thread() {
  AppCtx& ctx = app_ctx();
  if (ctx.recorder) restart_recorder_now(*ctx.recorder);
}

}  // namespace vorlek
