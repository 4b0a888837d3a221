// Long-lived threads that set-up starts: the watchdog that registers lost
// global shortcuts again, and the remote-state sync (account, app
// configuration, notifications).
#pragma once

#include <cstddef>

namespace vorlek {

class SettingsStore;
struct AreaActions;

// How many shortcuts the settings ask to register: each non-empty of
// hotkeyClip, hotkeyScreenshot, hotkeyRecord, except the clip key while
// clipHold is on (the poller watches it then).
std::size_t configured_hotkey_count(const SettingsStore& store);
// One round of the watchdog: registers the shortcuts again when fewer main
// shortcuts are registered than configured; whether it did.
bool register_lost_hotkeys(const AreaActions& act, const SettingsStore& store);
// Every 60 s a round of register_lost_hotkeys. Never returns.
void start_hotkeys();

struct RemoteSyncRound {
  bool fetch_me = false;          // every 20th round
  bool fetch_app_config = false;  // every 30th round, or every round until Discord has an id
};
RemoteSyncRound remote_sync_round(unsigned long long n, bool discord_client_id_known);
// Endless: applies the stored remote configuration, then a round every 60 s.
void sync_remote_state();

}  // namespace vorlek
