// Game detection: every 8 s decides which game (if any) the user plays and
// keeps its display name for the rest of the program (clip titles, the
// "games" record mode, per-game profiles). Stages, each only when the ones
// before found nothing: known executables (remote table, built-in table,
// FiveM pattern), the Minecraft window, the largest process in a game store
// folder, and a full-screen focused window seen twice in a row.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hook_slot.h"
#include "platform/proc_info.h"
#include "platform/window_focus.h"

namespace vorlek {

class GameDetector {
 public:
  std::mutex name_mu;
  std::optional<std::string> name;  // display name of the detected game
  std::mutex exe_mu;
  std::optional<std::string> exe;   // its lower-case executable name
  std::mutex remote_mu;
  std::unordered_map<std::string, std::optional<std::string>> remote;  // "x.exe" -> name, none: not a game
  HookSlot<const std::optional<std::string>&> game_changed;
  HookSlot<bool> watched_app;  // Discord running
  std::mutex discord_mu;
  bool discord = false;
};

std::optional<std::string> current_game(GameDetector& d);
std::optional<std::string> current_game_exe(GameDetector& d);

// Replaces the remote games map from the remote configuration's "games"
// object (keys trimmed, lower-cased, ".exe" added; a non-empty text value
// names the game, anything else marks a non-game).
void set_remote_games(GameDetector& d, const nlohmann::json& games);

// The built-in table: the display name for an executable name (".exe" form
// or a Linux name without it); a known non-game or an unknown name gives none.
// `known` tells the two apart.
std::optional<std::string> builtin_game(const std::string& lower_exe, bool* known = nullptr);

// A display name for a game no table knows: the title when it is short and
// plain, else words made from the executable's name.
std::string clean_game_name(const std::string& title, const std::string& exe);

// What one cycle reads of the system.
struct DetectorInputs {
  std::function<std::vector<platform::ProcInfo>()> processes;
  std::function<std::optional<platform::FocusedWindow>()> focused;
  std::function<std::optional<platform::ProcInfo>(pid_t)> process;  // the focused window's process
  pid_t own_pid = 0;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// State one detector thread keeps between cycles.
class DetectorCycle {
 public:
  explicit DetectorCycle(DetectorInputs inputs);
  // One pass: detect, store a changed name and call the hooks.
  void run(GameDetector& d);

 private:
  std::optional<std::pair<std::string, std::string>> foreground_game(const platform::FocusedWindow& w);
  DetectorInputs in_;
  std::optional<std::chrono::steady_clock::time_point> last_full_scan_;
  std::optional<std::pair<std::string, std::string>> store_cache_;
  std::optional<std::string> candidate_;
  std::uint32_t sightings_ = 0;
};

// The inputs of the running system (/proc, the X display).
DetectorInputs system_detector_inputs();

// Thread body started once by set-up; never returns.
void run_game_detector_thread(std::shared_ptr<GameDetector> d);

}  // namespace vorlek
