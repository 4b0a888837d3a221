#include "app/quit.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/ctx.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/thread_group.h"
#include "online/updater.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "recorder/buffer.h"
#include "recorder/long_recording.h"

namespace vorlek {
namespace {

// Starts a ready installer and counts the attempt, so the updater can skip a
// version whose installer keeps failing.
void start_ready_installer(AppCtx& ctx) {
  if (!ctx.updater || !ctx.updater->ready()) return;
  std::optional<std::filesystem::path> installer = ctx.updater->installer();
  if (!installer) return;
  const std::string path = path_to_string(*installer);
  log_info("Update installeren: {}", path);
  const json status = ctx.updater->status();
  const std::string version =
      status.contains("available") && status["available"].is_string() ? status["available"].get<std::string>() : "";
  if (ctx.store) ctx.store->set("updateTries", next_update_tries(ctx.store->get("updateTries"), version));
  // Detached, so it outlives us; failing that, as our own child.
  if (platform::spawn_detached(installer_command(path))) return;
  log_warn("[update] installer starten (breakaway) mislukt: {}, opnieuw zonder", "kon niet losgekoppeld starten");
  platform::SpawnOptions o;
  o.argv = installer_command(path);
  auto child = platform::spawn_child(o);
  if (!child) {
    log_warn("[update] installer starten mislukt: {}", child.error());
    return;
  }
  // Kept, not reaped: destroying the handle would end it before we do.
  static std::optional<platform::ChildProcess> kept;
  kept = std::move(*child);
}

}  // namespace

json next_update_tries(const json& stored, const std::string& version) {
  std::uint64_t count = 1;
  if (stored.is_object() && stored.contains("version") && stored["version"].is_string() &&
      stored["version"].get<std::string>() == version && stored.contains("count") &&
      (stored["count"].is_number_unsigned() ||
       (stored["count"].is_number_integer() && stored["count"].get<std::int64_t>() >= 0))) {
    count = stored["count"].get<std::uint64_t>() + 1;
  }
  return json{{"version", version}, {"count", count}};
}

std::vector<std::string> installer_command(const std::string& installer) {
  return {installer, "/S", "/R", "/ARGS", "--updated"};
}

void quit_app() {
  AppCtx& ctx = app_ctx();
  {
    std::lock_guard<std::mutex> g(ctx.quitting_mu);
    if (ctx.quitting) return;
    ctx.quitting = true;
  }
  log_info("Vorlek afsluiten");
  // From here on nothing new starts: a buffer (record mode, game detection,
  // settings, recovery), a recording, a clip or a screenshot asked for while
  // the rest of quitting runs is ignored.
  if (ctx.recorder) close_recorder(*ctx.recorder);
  if (ctx.actions.discord_set_enabled) ctx.actions.discord_set_enabled(false);
  if (ctx.actions.stop_voice_listener) ctx.actions.stop_voice_listener();
  if (ctx.recorder) {
    stop_recorder(*ctx.recorder);
    // The stop took a running long recording out for its finish; that one,
    // and one finishing already, reach the library before anything is cut.
    if (long_recordings_finishing(*ctx.recorder) > 0) {
      log_info("Afsluiten: wacht tot de opname is opgeslagen");
      wait_for_long_recordings(*ctx.recorder);
    }
  }
  const auto children_end = ThreadGroup::Clock::now() + std::chrono::milliseconds(1800);
  // Every owner's threads are told to stop. Loops end at once; work under way
  // (a save, an upload) has the 1.8 s that the children get, and ends in it or
  // is given up after it.
  stop_thread_groups();
  join_thread_groups(children_end);
  std::this_thread::sleep_until(children_end);
  kill_leftover_helpers();
  give_up_thread_groups();
  start_ready_installer(ctx);
  // The spawner last: any child still running ends with its thread.
  stop_last_thread_groups();
  const std::size_t left = join_thread_groups(ThreadGroup::Clock::now() + std::chrono::seconds(1));
  if (left > 0) log_warn("Afsluiten: nog bezig: {}", running_thread_groups());
#ifdef VORLEK_TESTING
  // Test hook: the end-to-end tests read how many owned threads outlived the joins.
  std::fprintf(stderr, "[test] owned threads after quit: %zu\n", live_owned_threads());
  std::fflush(stderr);
#endif
  log_info("Vorlek afgesloten");
  platform::request_exit(0);
}

void run_quit() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  quit_app();
}

}  // namespace vorlek
