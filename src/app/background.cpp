/*
 * Two endless loops for set-up's threads. The first is a watchdog that registers the shortcuts
 * again when fewer are registered than the settings configure. The second is a remote sync that
 * applies the stored remote configuration once, then each round fetches the account and app
 * configuration on remote_sync_round's schedule and polls notifications. Each loop calls only the
 * actions that are filled, and ends once sleep_unless_stopped returns false.
 */
#include "app/background.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/ctx.h"
#include "core/events.h"
#include "core/store.h"
#include "core/thread_group.h"

namespace vorlek {
using namespace std::chrono_literals;

std::size_t configured_hotkey_count(const SettingsStore& store) {
  std::size_t n = 0;
  // With clipHold on, a set clip key is not counted; e.g. all three keys set and clipHold on gives
  // 2.
  if (!store.get_string("hotkeyClip").empty() && !store.get_bool("clipHold")) ++n;
  if (!store.get_string("hotkeyScreenshot").empty()) ++n;
  if (!store.get_string("hotkeyRecord").empty()) ++n;
  return n;
}

bool register_lost_hotkeys(const AreaActions& act, const SettingsStore& store) {
  // Without both actions there is nothing to compare or register, so the round reports that it did
  // nothing.
  if (!act.registered_hotkey_count || !act.register_hotkeys) return false;
  if (act.registered_hotkey_count() >= configured_hotkey_count(store)) return false;
  (void)act.register_hotkeys();
  return true;
}

void start_hotkeys() {
  std::chrono::milliseconds period = 60s;
#ifdef VORLEK_TESTING
  // Test hook: a shorter round, so a test sees the watchdog act in seconds.
  if (const char* ms = std::getenv("VORLEK_TEST_HOTKEY_WATCHDOG_MS"); ms && std::atoi(ms) > 0) {
    period = std::chrono::milliseconds(std::atoi(ms));
  }
#endif
  for (;;) {
    if (!sleep_unless_stopped(period)) return;
    AppCtx& ctx = app_ctx();
    if (ctx.store) (void)register_lost_hotkeys(ctx.actions, *ctx.store);
  }
}

RemoteSyncRound remote_sync_round(unsigned long long n, bool discord_client_id_known) {
  // Round 0 is a multiple of both 20 and 30, so the first round fetches both; round 20 fetches
  // only the account, round 30 only the configuration.
  return RemoteSyncRound{n % 20 == 0, n % 30 == 0 || !discord_client_id_known};
}

void sync_remote_state() {
  AppCtx& ctx = app_ctx();
  const AreaActions& act = ctx.actions;
  if (ctx.store && act.apply_remote_config) {
    json remote = ctx.store->get("remote");
    if (!remote.is_null()) act.apply_remote_config(remote);
  }
  std::chrono::milliseconds period = 60s;
#ifdef VORLEK_TESTING
  // Test hook: shorter rounds, so a test sees the next notification poll in seconds.
  if (const char* ms = std::getenv("VORLEK_TEST_REMOTE_SYNC_MS"); ms && std::atoi(ms) > 0) {
    period = std::chrono::milliseconds(std::atoi(ms));
  }
#endif
  for (unsigned long long n = 0;; ++n) {
    const bool id_known = act.discord_client_id_known && act.discord_client_id_known();
    const RemoteSyncRound round = remote_sync_round(n, id_known);
    // The account event is sent only when the fetch reports success and a store exists to read the
    // settings from.
    if (round.fetch_me && act.fetch_me && act.fetch_me() && ctx.store) {
      emit_event("acc:changed", get_settings(*ctx.store));
    }
    if (round.fetch_app_config && act.fetch_app_config) act.fetch_app_config();
    if (act.poll_notifications) act.poll_notifications();
    if (!sleep_unless_stopped(period)) return;
  }
}

}  // namespace vorlek
