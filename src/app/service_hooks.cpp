/*
 * Turns the updater's status and ready reports into an event, toasts and a restart, and restarts
 * the buffer when a Discord change needs it. announce_update_restart(world) is a 20 s polling loop
 * that only talks through UpdateRestartWorld's callbacks, so the loop can run without the real
 * app. The version overload wires those callbacks to AppCtx, the recorder and the game watch.
 * install_update_hooks does nothing when there is no updater.
 */
#include "app/service_hooks.h"

#include <thread>

#include "app/quit.h"
#include "app/record_mode.h"
#include "app/tray.h"
#include "core/ctx.h"
#include "core/events.h"
#include "core/log.h"
#include "core/store.h"
#include "core/thread_group.h"
#include "core/toast.h"
#include "online/updater.h"
#include "recorder/recorder.h"

namespace vorlek {
using namespace std::chrono_literals;

void on_update_status(const json& status) { emit_event("upd:status", status); }

void on_update_ready(const std::string& version) {
  show_toast("Update klaar", "Versie " + version + " wordt zo geïnstalleerd, Vorlek start daarna vanzelf opnieuw",
             "ok");
  // The wait can last as long as a game or long recording runs, so it gets its own app thread; the
  // version is copied into the lambda.
  start_app_thread([version] { announce_update_restart(version); });
}

void announce_update_restart(const UpdateRestartWorld& w) {
  for (;;) {
    w.sleep(20s);
    // Order matters: a withdrawn update or a quit ends the loop before a recording or a game can
    // postpone it by another 20 s.
    if (!w.update_ready()) return;
    if (w.quitting()) return;
    if (w.long_recording()) continue;
    if (w.game_running()) continue;
    w.announce();
    w.quit();
    return;
  }
}

void announce_update_restart(const std::string& version) {
  AppCtx& ctx = app_ctx();
  UpdateRestartWorld w;
  w.update_ready = [&ctx] { return ctx.updater && ctx.updater->ready(); };
  w.quitting = [&ctx] {
    std::lock_guard<std::mutex> g(ctx.quitting_mu);
    return ctx.quitting;
  };
  w.long_recording = [&ctx] { return ctx.recorder && is_long_recording(*ctx.recorder); };
  w.game_running = [] { return current_game().has_value(); };
  // Quitting cuts the wait short; the next look sees the quitting flag.
  w.sleep = [](std::chrono::milliseconds d) { (void)sleep_unless_stopped(d); };
  w.announce = [version] {
    log_info("Update {}: automatisch installeren en herstarten", version);
    show_toast("Vorlek wordt bijgewerkt", "Naar versie " + version + ". Vorlek opent zo vanzelf weer.", "busy");
    // Waits 4 s after the toast before the loop calls w.quit.
    std::this_thread::sleep_for(4s);
  };
  w.quit = quit_app;
  announce_update_restart(w);
}

bool discord_change_needs_restart(Recorder& rec, const SettingsStore& store) {
  // All four fields are read under state_mu so they come from one state. A restart is needed only
  // while buffering with per-app audio, with Discord on a track of its own, and with no long
  // recording.
  std::lock_guard<std::mutex> g(rec.state_mu);
  return rec.state.per_app_audio && store.get_string("discordAudio") == "separate" && rec.state.state == "buffering" &&
         !rec.state.long_recording;
}

void on_watched_app_change(AppCtx& ctx) {
  if (ctx.recorder && ctx.store && discord_change_needs_restart(*ctx.recorder, *ctx.store)) {
    log_info("[discord] Discord gestart of gestopt: buffer herstart voor het Discord-geluid");
    start_app_thread(restart_recorder_thread);
  }
}

void install_update_hooks(AppCtx& ctx) {
  if (!ctx.updater) return;
  ctx.updater->update_status_hook.fill([](const json& status) { on_update_status(status); });
  ctx.updater->update_ready_hook.fill([](const std::string& version) { on_update_ready(version); });
}

}  // namespace vorlek
