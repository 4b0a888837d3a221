// Keys under X11: global shortcuts (passive grabs on the root window), the
// raw keyboard hook (XInput2 raw events), the key-state sampler (keymap and
// pointer buttons) and injected key taps (XTest). Keys are named by Windows
// virtual-key codes, the names the settings and the key overlay use.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vorlek::platform {

// Down state of the virtual keys 0..255 (1 and 2 are the left and right
// mouse buttons; 0x10, 0x11 and 0x12 are Shift, Ctrl and Alt of either side).
using KeyBits = std::bitset<256>;

// One accelerator as the global-shortcut service understands it: modifiers
// and one X key symbol.
struct Accelerator {
  std::uint32_t keysym = 0;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
};

// The global-shortcut service's accelerator grammar: tokens joined by "+",
// case-insensitive; modifiers CommandOrControl/CmdOrCtrl/Ctrl/Control,
// Alt/Option, Shift, Super/Meta/Cmd/Command; exactly one key: F1-F24, a
// letter, digit or one of -=,./;'[]\` , num0-num9 (numpad0-numpad9),
// numenter/numadd/numsubtract/nummultiply/numdivide/numdecimal, Plus, Space,
// Enter, Tab, Backspace, Escape, Up/Down/Left/Right, Home, End, PageUp,
// PageDown, Insert, Delete, Pause, PrintScreen, ScrollLock, CapsLock,
// NumLock. None for anything else.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// The X key symbols of a virtual key (the first is the one a tap injects);
// empty for a code without one.
std::vector<std::uint32_t> keysyms_of_vk(std::uint32_t vk);

// System-wide shortcuts: XGrabKey on the root window of its own connection,
// with the CapsLock/NumLock variants, served by a thread of its own. Presses
// reach the handler on that thread; key auto-repeat is folded away (one
// press until the key is released).
class GlobalShortcuts {
 public:
  // (identifier, pressed): pressed false is the release.
  using Handler = std::function<void(std::uint32_t id, bool pressed)>;

  // The one instance; its connection opens on first use.
  static GlobalShortcuts& instance();

  void set_handler(Handler handler);
  // The same accelerator always gets the same identifier. Fails with
  // "bezet" when another program grabs the combination (BadAccess), or
  // with the reason when there is no display.
  Result<std::uint32_t> register_shortcut(const Accelerator& accel);
  // Releases one shortcut for a moment (the key pass-through) and takes it
  // again; a shortcut dropped by unregister_all meanwhile stays dropped.
  void unregister_shortcut(std::uint32_t id);
  void register_again(std::uint32_t id);
  void unregister_all();

  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

 private:
  GlobalShortcuts();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One key change seen by the raw hook.
struct RawKeyEvent {
  std::uint32_t vk = 0;  // 0 when the key has no virtual-key code
  bool down = false;
  bool injected = false;  // sent by software (XTest), not by a keyboard
  KeyBits state;          // all keys right after the change
};

// Runs the raw keyboard hook on the calling thread: selects XInput2 raw key
// events on all keyboards. `ready` is called once with the outcome of the
// set-up (empty text = running). Returns only on failure (the text says why),
// when the connection breaks, or when the calling thread's group is asked to
// stop (quitting).
Result<void> run_raw_key_hook(const std::function<void(const RawKeyEvent&)>& on_event,
                              const std::function<void(const std::string& error)>& ready);

// Samples the state of every key, for a poller thread. One per thread.
class KeySampler {
 public:
  static Result<std::unique_ptr<KeySampler>> open();
  ~KeySampler();
  KeyBits sample();

 private:
  KeySampler() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends a key-down and key-up of the virtual key as injected input (XTest);
// nothing when there is no display or the key has no symbol. Any thread.
void inject_key_tap(std::uint32_t vk);

}  // namespace vorlek::platform
