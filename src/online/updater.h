// The updater's shared state: the `UpdateStatus` the pages see, the path of a
// downloaded and verified installer, and the two slots through which it
// reports to the application core. The check and download fill it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/hook_slot.h"
#include "core/json.h"

namespace vorlek {

class Updater {
 public:
  Updater();

  // A copy of the whole status.
  json status() const;
  // Merges `patch` into the status, then reports the whole new status.
  void set_status(const json& patch);
  // True when the status is exactly "ready".
  bool ready() const;

  std::optional<std::filesystem::path> installer() const;
  void set_installer(std::optional<std::filesystem::path> path);

  HookSlot<const json&> update_status_hook;
  HookSlot<const std::string&> update_ready_hook;  // the new version

 private:
  mutable std::mutex status_mu_;
  json status_;
  mutable std::mutex installer_mu_;
  std::optional<std::filesystem::path> installer_;
};

// {"status": "idle", "version": <this version>, "available": null,
// "progress": 0, "error": null}
json initial_update_status();

}  // namespace vorlek
