// The tray icon's menu, tooltip and picture, and what its entries do. The
// menu follows the recorder (clip only while the buffer runs, start or stop
// of a long recording) and shows the current shortcuts.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/tray.h"

namespace vorlek {

class SettingsStore;

struct TrayState {
  std::string clip_hotkey;
  std::string shot_hotkey;
  std::string rec_hotkey;
  std::string tooltip;
  bool buffering = false;
  bool recording = false;
};

// From a "rec:status" object and the three hotkey settings.
TrayState tray_state_from(const json& status, const SettingsStore& store);
// The 11 entries, top to bottom.
std::vector<platform::TrayEntry> tray_menu_entries(const TrayState& state);

// Set-up: builds the icon (identifier "vorlek", tooltip "Vorlek", no menu
// yet). An error when the icon does not decode.
Result<void> create_tray();
// Reads the recorder and the settings and posts the rebuild to the main
// loop. Any thread.
void refresh_tray_status();
// Main thread.
void build_tray_menu(const TrayState& state);
// The menu handler, main thread: "open", "clip", "shot", "rec", "buffer",
// "dir", "upd", "quit"; anything else is ignored.
void on_tray_menu(const std::string& id);

// Worker thread bodies, shared with the hooks and the channels.
void run_save_clip();
void take_screenshot_thread();
void run_toggle_recording();
void toggle_replay_buffer();
void check_update_now();
void restart_recorder_thread();

}  // namespace vorlek
