// What the updater and the Discord watch report, turned into events, toasts
// and follow-up work: the update status and "ready" callbacks, the thread
// that installs a ready update once no game and no long recording runs, and
// the restart of the buffer when Discord starts or ends while its sound has
// a track of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/json.h"

namespace vorlek {

struct AppCtx;
class Recorder;
class SettingsStore;

// update_status_hook: "upd:status" with the whole status.
void on_update_status(const json& status);
// update_ready_hook: tells the user, then installs when the moment is right.
void on_update_ready(const std::string& version);

// What announce_update_restart looks at on each round.
struct UpdateRestartWorld {
  std::function<bool()> update_ready;
  std::function<bool()> quitting;
  std::function<bool()> long_recording;
  std::function<bool()> game_running;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void()> announce;  // log, toast, 4 s
  std::function<void()> quit;
};
// Every 20 s: ends when the update is no longer ready or the program quits;
// waits while a long recording or a game runs; otherwise announces and quits.
void announce_update_restart(const UpdateRestartWorld& world);
void announce_update_restart(const std::string& version);

// watched_apps_hook (Discord started or ended): whether the buffer must
// restart, so its audio sources are chosen again with or without Discord.
bool discord_change_needs_restart(Recorder& rec, const SettingsStore& store);
void on_watched_app_change(AppCtx& ctx);

// Set-up: fills the updater's two slots.
void install_update_hooks(AppCtx& ctx);

}  // namespace vorlek
