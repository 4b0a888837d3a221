// What the automatic clips and the game detector report, turned into events,
// clips and toasts, and the set-up step that builds both and starts their
// threads (receiver, burst flusher, League poller, detector).
#pragma once

#include <optional>
#include <string>

#include "triggers/autoclip.h"

namespace vorlek {

struct AppCtx;

// autoclip hook: a clip is saved on a thread of its own; an event goes to
// the pages ("auto:event"), a "linked" one with a toast.
void on_auto_event(const AutoAction& action);
// "⚡ {game} · {label} {HH:MM}" as the clip's title.
std::string auto_clip_title(const std::string& game, const std::string& label, const std::string& hh_mm);
void save_auto_event_clip(const AutoClip& clip);

// game hook: the game's start time, automatic linking of CS2 and Dota 2, the
// League poller's switch, the recorder's game (restarting the buffer when
// its capture depends on it), "game:changed", a toast and the record mode.
void on_game_changed(AppCtx& ctx, const std::optional<std::string>& game);

// Set-up: the automatic-clip state and the game detector into the context,
// their hooks filled, the detector as the record mode's game source.
void install_trigger_hooks(AppCtx& ctx);
// Set-up, last: the receiver, the burst flusher, the League poller and the
// detector threads.
void start_trigger_threads(AppCtx& ctx);

}  // namespace vorlek
