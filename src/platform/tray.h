// The tray icon: a StatusNotifierItem on the session bus with its menu
// exported over com.canonical.dbusmenu. The item registers with
// org.kde.StatusNotifierWatcher whenever one appears; without a bus or a
// watcher the program runs on without an icon (logged once).
//
// Main thread only. The handlers run on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vorlek::platform {

struct TrayEntry {
  std::string id;     // what the menu handler receives; empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
};

struct TrayOptions {
  std::string id;         // the item's Id
  std::string icon_png;   // PNG bytes
  std::string tooltip;
  std::function<void(const std::string& id)> on_menu;  // an enabled entry was clicked
  std::function<void()> on_activate;                   // the host's primary click on the icon
};

// Builds the item once. An error only when the icon does not decode; no bus
// or no watcher is not an error.
Result<void> tray_create(TrayOptions options);
bool tray_exists();
// Replaces the whole menu.
void tray_set_menu(const std::vector<TrayEntry>& entries);
void tray_set_tooltip(const std::string& text);
// False when the PNG does not decode (the picture stays).
bool tray_set_icon(const std::string& png);

}  // namespace vorlek::platform
