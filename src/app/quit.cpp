#include "app/quit.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/ctx.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "online/updater.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "recorder/buffer.h"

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
  if (ctx.actions.discord_set_enabled) ctx.actions.discord_set_enabled(false);
  if (ctx.actions.stop_voice_listener) ctx.actions.stop_voice_listener();
  if (ctx.recorder) stop_recorder(*ctx.recorder);
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  kill_leftover_helpers();
  start_ready_installer(ctx);
  log_info("Vorlek afgesloten");
  platform::request_exit(0);
}

void run_quit() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  quit_app();
}

}  // namespace vorlek
