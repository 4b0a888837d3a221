// The key and voice triggers tied into the program: the global-shortcut
// entry (a grabbed key reaches the hotkey action and is passed on to the
// focused program), the voice hooks, and the set-up step that starts the
// keyboard hook, the poller, the hotkey registration and the voice listener.
#pragma once

#include <cstdint>
#include <string>

namespace vorlek {

struct AppCtx;

// The global-shortcut handler: presses only, once the context exists.
void on_global_shortcut(std::uint32_t shortcut_id, bool pressed);
// Takes the shortcut away for a moment, injects its key (without its
// modifiers) into the focused program and takes the shortcut again.
void pass_through_hotkey(const std::string& action_id, std::uint32_t shortcut_id);
// A clip of `seconds` (extra clip keys).
void run_hotkey_save_clip(double seconds);

void on_voice_command();
void on_voice_state(const std::string& text);

// Set-up step: fills the voice hooks and the hotkey action slot, starts the
// keyboard hook (waits at most 3 s for it), the poller, the key overlay
// switch, the hotkey registration, and the voice listener (the watchdog
// that registers lost shortcuts again is set-up's own thread).
void start_key_and_voice_triggers(AppCtx& ctx);

// For the settings writer and quitting.
void reregister_hotkeys();          // a hotkey setting changed
void apply_key_overlay_setting();   // `keyOverlay` changed
void restart_voice();               // `voiceClip` or `voicePhrase` changed
void stop_voice();                  // quitting

}  // namespace vorlek
