// Hotkeys: the settings' accelerators become key bindings, watched by three
// paths that all end in the hotkey action: the global shortcuts (grabs), the
// raw keyboard hook (also for keys another program grabbed) and a 16 ms
// poller of the key state (also the only path of hold-to-clip keys).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/x11_keys.h"

namespace vorlek {

// One key binding.
struct HookKey {
  std::string id;       // "clip", "shot", "rec" or "clip:<seconds>"
  std::uint32_t vk = 0;  // Windows virtual-key code of the non-modifier key
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool hold = false;  // fired only by the poller, after 0.6 s held
};

// The program's own accelerator grammar (hold false); none for a text it
// does not know.
std::optional<HookKey> parse_hotkey(std::string_view text, const std::string& id);

// The bindings the settings describe, in registration order, with what the
// global-shortcut service should grab: (accelerator text, id) pairs; a
// main binding whose text the service cannot use is in `failed`.
struct HotkeyPlan {
  std::vector<HookKey> keys;
  struct Grab {
    std::string text;
    std::string id;
    bool main = false;  // clip/shot/rec: a failure is reported
  };
  std::vector<Grab> grabs;
};
HotkeyPlan plan_hotkeys(const json& settings);

// The id of an extra clip key of `seconds` (clamped to 5..3600, rounded).
std::string extra_clip_id(const json& seconds);

// The first non-hold binding of `vk` whose modifiers equal the given ones.
std::optional<std::string> find_hook_binding(const std::vector<HookKey>& keys, std::uint32_t vk, bool ctrl,
                                             bool shift, bool alt);

// The poller's per-binding state, stepped every cycle with the key state.
class HotkeyPoller {
 public:
  using Clock = std::chrono::steady_clock;
  // The ids to fire for this cycle.
  std::vector<std::string> step(const std::vector<HookKey>& keys, const platform::KeyBits& state, Clock::time_point now);

 private:
  struct Slot {
    bool was_down = true;
    bool fired = true;
    std::optional<Clock::time_point> down_since;
  };
  std::vector<Slot> slots_;
  std::size_t seen_ = 0;
  bool first_ = true;
};

// The raw hook's gate: a key acts on its first key-down until it is released
// (key auto-repeat never reaches the action again).
class HookRepeatGate {
 public:
  // True when this key-down is the first since the key went down.
  bool first_down(std::uint32_t vk);
  void released(std::uint32_t vk);

 private:
  std::vector<std::uint32_t> held_;
};

// The hotkey action slot: set once by set-up; until then nothing starts.
// `pressed_at` is when the key was seen: the same press seen by two sources
// is told apart by it, not by when a busy machine got round to the action.
using HotkeyAction = std::function<void(const std::string& id, std::chrono::steady_clock::time_point pressed_at)>;
void set_hotkey_action(HotkeyAction action);
// Starts a thread of the application's group calling the action with the id (nothing when the
// slot is empty).
void spawn_hotkey_action(const std::string& id);

// A copy of the current bindings.
std::vector<HookKey> hook_keys();
// The binding with the id (exact), for the key pass-through.
std::optional<HookKey> hook_key_by_id(const std::string& id);

// The global-shortcut service under register_hotkeys; a test may give its own.
struct ShortcutService {
  std::function<Result<std::uint32_t>(const std::string& text)> register_text;
  std::function<void()> unregister_all;
};
void set_shortcut_service(ShortcutService service);
// The X11 one (grabs on the root window).
ShortcutService x11_shortcut_service();

// Re-reads the settings and rebuilds all bindings: the grabs, the shortcut
// table of the context (identifier -> id) and the hook key list. Failures are
// logged; the list returned is always empty.
std::vector<std::string> register_hotkeys();

// How many of the main shortcuts (clip, shot, rec) are registered now, for
// the watchdog that registers lost ones again. Extra clip keys are left out,
// as the count of configured ones leaves them out: one held by another
// program must not hide a lost main key.
std::size_t registered_shortcuts();

// Thread bodies, started once by set-up; neither returns.
// The raw hook; `ready` gets true once it runs, false when it failed (again
// every 5 s).
void run_keyboard_hook(std::function<void(bool)> ready);
void poll_hotkey_state();

}  // namespace vorlek
