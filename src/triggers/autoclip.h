// Automatic clips: game sources (the game-event receiver, the League poller)
// report kills, deaths, wins and "clip now" requests here. Kills gather into
// multi-kill bursts; every clip request passes one global cooldown, waits its
// delay and reaches the callback that set-up installs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "core/hook_slot.h"
#include "core/json.h"

namespace vorlek {

class SettingsStore;

// Save a clip of the last `seconds` (whole, at most 300) now.
struct AutoClip {
  std::string game;   // display name: "CS2", "Dota 2", "FiveM", "LoL"
  std::string label;  // "Double kill · headshot", "Gewonnen", ...
  double seconds = 0;
};
// An AutoEvent for the pages: {"game","type":"kill","count"}, {"game","type":"death"}
// or {"type":"linked","game","message"}.
using AutoAction = std::variant<AutoClip, json>;

struct AutoClipSettings {
  bool enabled = true;
  bool kills = true;
  bool multi_only = false;
  bool wins = true;
  bool deaths = false;
  double pre = 15;   // 5..60 s
  double post = 5;   // 2..20 s
  json games;        // `autoClip.games` as stored, null when absent
};

// Reads `autoClip` and `remote.features.autoclip` of a settings snapshot.
AutoClipSettings autoclip_settings_from(const json& auto_clip, const json& remote);

struct KillBurst {
  using Clock = std::chrono::steady_clock;
  std::string game;
  Clock::time_point started;
  Clock::time_point deadline;  // latest kill + post
  std::set<std::string> labels;
  std::uint32_t count = 0;
};

struct AutoClipState {
  using Clock = std::chrono::steady_clock;

  explicit AutoClipState(std::shared_ptr<SettingsStore> store);

  std::shared_ptr<SettingsStore> store;
  // The clock and the way a delayed clip waits; tests replace both.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(double delay_s, std::function<void()> run)> schedule;

  std::mutex mu;  // guards everything below; never held while calling out
  std::optional<KillBurst> burst;
  std::optional<std::string> lol_player;     // League: the active player's name
  std::optional<Clock::time_point> last_trigger;
  json cs2_snapshot;                         // null before the first accepted post
  json dota_snapshot;
  std::map<std::string, Clock::time_point> last_seen;  // settings key -> time
  std::int64_t lol_last_event_id = -1;       // -1 first read pending, -2 take all
  bool lol_active = false;
  bool listening = false;                    // the receiver holds its port

  HookSlot<const AutoAction&> callback;
};

AutoClipSettings autoclip_settings(AutoClipState& st);
// Whether automatic clips are on for the settings key ("cs2", "dota", "fivem", "lol").
bool autoclip_game_enabled(AutoClipState& st, const std::string& key);

void autoclip_register_kill(AutoClipState& st, const std::string& game, std::optional<std::string> label = {});
// A win labels a running burst; without one it asks for a clip of its own
// unless `label_only`.
void autoclip_register_win(AutoClipState& st, const std::string& game, std::optional<std::string> label,
                           bool label_only);
void autoclip_register_death(AutoClipState& st, const std::string& game);
// A clip of `seconds` (0: pre + post) handed over 2 s from now.
void autoclip_clip_now(AutoClipState& st, const std::string& game, const std::string& label, double seconds);
// The global 4 s cooldown, then the clip after `delay_s`.
void autoclip_trigger_clip(AutoClipState& st, const std::string& game, const std::string& label, double length_s,
                           double delay_s);
void autoclip_flush_burst(AutoClipState& st);
// Whether a running burst has reached its deadline; flushes it when so.
void autoclip_flush_due(AutoClipState& st);
void autoclip_notify(AutoClipState& st, const AutoAction& action);
void autoclip_mark_seen(AutoClipState& st, const std::string& key);

// The burst's clip label: "Triple kill · Ronde gewonnen · headshot".
std::string burst_label(std::uint32_t count, const std::set<std::string>& labels);
// Seconds handed to the callback: delay + length rounded, at most 300.
double auto_clip_seconds(double delay_s, double length_s);

// Thread body: every 250 ms flushes a burst whose deadline passed. Never returns.
void run_burst_flusher(std::shared_ptr<AutoClipState> st);

}  // namespace vorlek
