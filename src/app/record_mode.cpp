/*
 * Keeps the recorder's buffer in step with recordMode. The game source is a process-wide function
 * behind a mutex, copied out as a shared_ptr so the call runs outside the lock. On a failure,
 * restart_check_since snapshots the buffer's generation and the mode. sync_buffer_to_record_mode
 * waits 1.5 s, then asks that snapshot before restarting.
 */
#include "app/record_mode.h"

#include <memory>
#include <mutex>
#include <thread>

#include "core/ctx.h"
#include "core/session_state.h"
#include "core/store.h"
#include "core/thread_group.h"
#include "recorder/buffer.h"
#include "recorder/recorder.h"
#include "recorder/recovery.h"

namespace vorlek {
using namespace std::chrono_literals;

namespace {

std::mutex g_source_mu;
std::shared_ptr<CurrentGameFn> g_source;

std::optional<std::string> game_from_source() {
  std::shared_ptr<CurrentGameFn> source;
  {
    std::lock_guard<std::mutex> g(g_source_mu);
    source = g_source;
  }
  // A source holding an empty function counts as no game, the same as no source at all.
  if (!source || !*source) return std::nullopt;
  return (*source)();
}

}  // namespace

std::optional<std::string> current_game() { return game_from_source(); }

void set_game_source(CurrentGameFn source) {
  auto shared = std::make_shared<CurrentGameFn>(std::move(source));
  std::lock_guard<std::mutex> g(g_source_mu);
  g_source = std::move(shared);
}

void apply_record_mode(Recorder& rec, const SettingsStore& store, const CurrentGameFn& current_game) {
  const std::string mode = store.get_string("recordMode");
  const std::string state = recorder_state_name(rec);
  if (mode == "always") {
    if (state == "off") start_recorder(rec);
  } else if (mode == "games") {
    if (current_game && current_game()) {
      if (state == "off") start_recorder(rec);
    } else if (state == "buffering" && !is_long_recording(rec)) {
      stop_recorder(rec);
    }
  }
}

void apply_record_mode() {
  AppCtx& ctx = app_ctx();
  if (ctx.recorder && ctx.store) apply_record_mode(*ctx.recorder, *ctx.store, game_from_source);
}

void sync_buffer_to_record_mode(Recorder& rec, const std::function<bool()>& quiet, const RestartCheck& check) {
  if (!sleep_unless_stopped(1500ms)) return;  // quitting: the buffer stays as it is
  if (quiet && quiet()) return;
  const RestartVerdict verdict = check ? check() : RestartVerdict::restart;
  if (verdict == RestartVerdict::moved_on) return;
  if (verdict == RestartVerdict::manual_now) {
    // The failure left it "starting"; nothing runs, so it is off.
    {
      std::lock_guard<std::mutex> g(rec.state_mu);
      if (rec.state.state != "buffering") rec.state.state = "off";
    }
    recorder_emit(rec, recorder_event::StatusChanged{});
    return;
  }
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    // A buffer started by someone else during the wait is left alone. Any other state, such as a
    // leftover "starting", is reset to off so that start_recorder begins from off.
    if (rec.state.state == "buffering") return;
    rec.state.state = "off";
  }
  start_recorder(rec);
}

void sync_buffer_to_record_mode(const RestartCheck& check) {
  // Every exception is swallowed so that none escapes the thread body.
  try {
    AppCtx& ctx = app_ctx();
    if (ctx.recorder) sync_buffer_to_record_mode(*ctx.recorder, is_quiet_period, check);
  } catch (...) {
  }
}

RestartCheck restart_check_since(Recorder& rec, const SettingsStore& store) {
  const std::uint64_t generation = rec.generation.load();
  const bool was_manual = store.get_string("recordMode") == "manual";
  std::weak_ptr<Recorder> weak = rec.weak_from_this();
  return [weak, generation, was_manual] {
    auto r = weak.lock();
    // A changed generation means the buffer was stopped or started since the snapshot. For
    // example, a snapshot of 7 against a current 8 gives moved_on. A destroyed recorder gives the
    // same verdict.
    if (!r || r->generation.load() != generation) return RestartVerdict::moved_on;
    // Only a switch into manual counts. If the mode was already manual at the failure, the restart
    // goes ahead.
    if (!was_manual && r->settings && r->settings->get_string("recordMode") == "manual") {
      return RestartVerdict::manual_now;
    }
    return RestartVerdict::restart;
  };
}

void on_record_mode(Recorder& rec, const SettingsStore& store, const CurrentGameFn& current_game) {
  const std::string mode = store.get_string("recordMode");
  if (mode == "always" || (mode == "games" && current_game && current_game())) restart_recorder_now(rec);
}

void on_record_mode() {
  auto ctx = try_app_ctx();
  if (ctx && ctx->recorder && ctx->store) on_record_mode(*ctx->recorder, *ctx->store, game_from_source);
}

}  // namespace vorlek
