/*
 * Turns the settings' accelerator texts into key bindings and watches them by three paths.
 * plan_hotkeys parses each text into a HookKey and lists the texts the shortcut service should
 * grab. register_hotkeys grabs them, fills the context's identifier-to-id table and then replaces
 * the process-wide list g_keys. The raw keyboard hook and the 16 ms poller both read g_keys under
 * g_keys_mu and hand matches to spawn_hotkey_action, which runs the action slot on a new app
 * thread with the time the key was seen. Hold bindings are left to the poller alone.
 */
#include "triggers/hotkeys.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>

#include "core/ctx.h"
#include "core/log.h"
#include "core/store.h"
#include "core/thread_group.h"
#include "triggers/key_overlay.h"

namespace vorlek {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kVkShift = 0x10, kVkCtrl = 0x11, kVkAlt = 0x12;

std::string trim_upper(std::string_view token) {
  // Trims ASCII white space and the no-break and other Unicode spaces the
  // page could carry (UTF-8 sequences of U+00A0, U+2000-U+200A, U+3000).
  std::string t(token);
  // Each pass removes one ASCII space or one listed multi-byte space from the chosen end, and
  // stops at the first character that is neither.
  auto strip = [&](bool front) {
    while (!t.empty()) {
      if (front ? std::isspace(static_cast<unsigned char>(t.front()))
                : std::isspace(static_cast<unsigned char>(t.back()))) {
        if (front) {
          t.erase(0, 1);
        } else {
          t.pop_back();
        }
        continue;
      }
      static const std::vector<std::string> spaces = {"\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                                      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                                      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                                      "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F"};
      bool cut = false;
      for (const auto& s : spaces) {
        if (front ? t.starts_with(s) : t.ends_with(s)) {
          if (front) {
            t.erase(0, s.size());
          } else {
            t.erase(t.size() - s.size());
          }
          cut = true;
          break;
        }
      }
      if (!cut) break;
    }
  };
  strip(true);
  strip(false);
  // Upper-casing is byte-wise ASCII, so the grammar below ignores case: "ctrl+f5" and "CTRL+F5"
  // parse alike.
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

// A decimal number below `limit` (leading zeros accepted).
std::optional<std::uint32_t> decimal_below(std::string_view digits, std::uint32_t limit) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Leading zeros are stripped first, so "007" is 7. More than four digits left are refused before
  // stoul, which keeps it from overflowing.
  if (digits.size() > 4) return std::nullopt;
  const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(std::string(digits)));
  if (n >= limit) return std::nullopt;
  return n;
}

std::optional<std::uint32_t> key_of_token(const std::string& t) {
  // Function keys F1 to F24 map to 111 + n, so "F5" is 116 and "F007" is 118, while "F0" and "F25"
  // fall through. A lone "F" is handled as a letter below, since this branch needs more than one
  // character.
  if (t.size() > 1 && t[0] == 'F') {
    if (auto n = decimal_below(std::string_view(t).substr(1), 25); n && *n >= 1) return 111 + *n;
  }
  if (t.size() == 1) {
    const char c = t[0];
    // A single digit or letter is its own code, so "A" gives 65; any other single character is
    // refused.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return static_cast<std::uint32_t>(c);
    return std::nullopt;
  }
  // NUMPAD is tried before NUM, so "NUMPAD3" and "NUM3" both give 0x63; "NUMPAD" alone is refused.
  for (std::string_view prefix : {"NUMPAD", "NUM"}) {
    if (t.size() > prefix.size() && std::string_view(t).starts_with(prefix)) {
      if (auto n = decimal_below(std::string_view(t).substr(prefix.size()), 10)) return 0x60 + *n;
    }
  }
  static const std::map<std::string, std::uint32_t> named = {
      {"UP", 38},        {"DOWN", 40},   {"LEFT", 37},    {"RIGHT", 39},     {"HOME", 36},
      {"END", 35},       {"PAGEUP", 33}, {"PAGEDOWN", 34}, {"INSERT", 45},   {"DELETE", 46},
      {"SPACE", 32},     {"PAUSE", 19},  {"SCROLLLOCK", 145}, {"PRINTSCREEN", 44},
  };
  if (auto it = named.find(t); it != named.end()) return it->second;
  return std::nullopt;
}

// Process-wide state of the bindings.
std::mutex g_keys_mu;
std::vector<HookKey> g_keys;

std::mutex g_action_mu;
HotkeyAction g_action;

std::mutex g_service_mu;
std::optional<ShortcutService> g_service;

// Falls back to the X11 service on first use when none was set, and returns a copy so callers use
// it without the lock.
ShortcutService service() {
  std::lock_guard<std::mutex> g(g_service_mu);
  if (!g_service) g_service = x11_shortcut_service();
  return *g_service;
}

// Loose truth of a setting: any non-empty string except "false" is true, even "0"; null is false,
// arrays and objects are true.
bool setting_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty() && v.get_ref<const std::string&>() != "false";
  return v.is_array() || v.is_object();
}

// Null gives an empty text, which plan_hotkeys treats as unset; other non-strings are dumped, so
// the number 5 becomes "5".
std::string setting_text(const json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

std::optional<HookKey> parse_hotkey(std::string_view text, const std::string& id) {
  HookKey key;
  key.id = id;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    // Splits on every '+', so an empty text, an empty piece as in "Ctrl++" or a trailing '+'
    // reaches key_of_token and makes the whole text fail.
    const std::string t = trim_upper(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (t == "CTRL" || t == "CONTROL" || t == "CMDORCTRL" || t == "COMMANDORCONTROL") {
      key.ctrl = true;
    } else if (t == "ALT" || t == "OPTION") {
      key.alt = true;
    } else if (t == "SHIFT") {
      key.shift = true;
    } else {
      auto vk = key_of_token(t);
      if (!vk) return std::nullopt;
      key.vk = *vk;  // the last key token counts
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifier-only texts such as "Ctrl+Shift" have no key and give none.
  if (!have_key) return std::nullopt;
  return key;
}

std::string extra_clip_id(const json& seconds) {
  double s = seconds.is_number() ? seconds.get<double>() : 30.0;
  // Non-numbers default to 30 s; 4.6 becomes 5, and 45.5 rounds to "clip:46".
  if (!(s >= 5)) s = 5;  // NaN too
  if (s > 3600) s = 3600;
  return "clip:" + std::to_string(static_cast<long long>(std::round(s)));
}

HotkeyPlan plan_hotkeys(const json& settings) {
  HotkeyPlan plan;
  auto value = [&](const char* k) { return settings.is_object() && settings.contains(k) ? settings.at(k) : json(); };
  const bool clip_hold = setting_bool(value("clipHold"));
  const std::pair<const char*, const char*> mains[] = {
      {"hotkeyClip", "clip"}, {"hotkeyScreenshot", "shot"}, {"hotkeyRecord", "rec"}};
  for (const auto& [setting, id] : mains) {
    const std::string text = setting_text(value(setting));
    if (text.empty()) continue;
    // Only the main clip key can be a hold key, through clipHold.
    const bool hold = std::string_view(id) == "clip" && clip_hold;
    // A text that parse_hotkey refuses still gets a grab below, since the shortcut service parses
    // the text by its own grammar.
    if (auto key = parse_hotkey(text, id)) {
      key->hold = hold;
      plan.keys.push_back(*key);
    }
    if (hold) continue;  // hold keys belong to the poller alone
    plan.grabs.push_back({text, id, true});
  }
  const json extras = value("extraClips");
  if (extras.is_array()) {
    for (const auto& e : extras) {
      const std::string text = e.is_object() && e.contains("key") && e["key"].is_string() ? e["key"].get<std::string>()
                                                                                           : std::string();
      const std::string id = extra_clip_id(e.is_object() && e.contains("seconds") ? e["seconds"] : json());
      // Only a JSON true makes an extra key a hold key. An extra without a key text gets neither a
      // binding nor a grab, and extras of equal seconds share one id.
      const bool hold = e.is_object() && e.contains("hold") && e["hold"] == json(true);
      if (auto key = parse_hotkey(text, id)) {
        key->hold = hold;
        plan.keys.push_back(*key);
      }
      if (!hold && !text.empty()) plan.grabs.push_back({text, id, false});
    }
  }
  return plan;
}

std::optional<std::string> find_hook_binding(const std::vector<HookKey>& keys, std::uint32_t vk, bool ctrl,
                                             bool shift, bool alt) {
  for (const auto& k : keys) {
    // Hold bindings are skipped, and modifiers must match exactly: a press of Ctrl+Shift+A does
    // not match a Ctrl+A binding.
    if (!k.hold && k.vk == vk && k.ctrl == ctrl && k.shift == shift && k.alt == alt) return k.id;
  }
  return std::nullopt;
}

std::vector<std::string> HotkeyPoller::step(const std::vector<HookKey>& keys, const platform::KeyBits& state,
                                            Clock::time_point now) {
  std::vector<std::string> fire;
  // Slots are rebuilt only when the list's length changes. Fresh slots start as down and fired, so
  // a key already held is ignored until it is released and pressed again.
  if (first_ || keys.size() != seen_) {
    // Keys held while the list changes must be released before they fire.
    slots_.assign(keys.size(), Slot{});
    seen_ = keys.size();
    first_ = false;
  }
  const bool ctrl = state.test(kVkCtrl), shift = state.test(kVkShift), alt = state.test(kVkAlt);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const HookKey& k = keys[i];
    Slot& s = slots_[i];
    // The vk bound keeps state.test in range. Holding any extra modifier makes the binding count
    // as not pressed.
    const bool pressed = k.vk < 256 && state.test(k.vk) && k.ctrl == ctrl && k.shift == shift && k.alt == alt;
    if (pressed && !s.was_down) {
      s.down_since = now;
      s.fired = false;
      // Ordinary bindings fire once, on the press edge; hold bindings wait for the check below.
      if (!k.hold) fire.push_back(k.id);
    }
    // A hold binding fires once per press, on the first cycle at least 600 ms after the press
    // edge; a release before that fires nothing.
    if (pressed && k.hold && !s.fired && s.down_since && now - *s.down_since >= 600ms) {
      s.fired = true;
      fire.push_back(k.id);
    }
    s.was_down = pressed;
  }
  return fire;
}

bool HookRepeatGate::first_down(std::uint32_t vk) {
  // held_ lists the keys down now, so a repeated key-down of a listed key is refused.
  if (std::find(held_.begin(), held_.end(), vk) != held_.end()) return false;
  held_.push_back(vk);
  return true;
}

void HookRepeatGate::released(std::uint32_t vk) { held_.erase(std::remove(held_.begin(), held_.end(), vk), held_.end()); }

void set_hotkey_action(HotkeyAction action) {
  std::lock_guard<std::mutex> g(g_action_mu);
  g_action = std::move(action);
}

void spawn_hotkey_action(const std::string& id) {
  // The time is taken before the lock and the thread start, so the debounce compares press times
  // rather than the time the thread ran.
  const auto pressed_at = std::chrono::steady_clock::now();
  HotkeyAction action;
  {
    std::lock_guard<std::mutex> g(g_action_mu);
    // The action is copied under the lock and called on the new thread without holding it.
    action = g_action;
  }
  if (!action) return;
  start_app_thread([action, id, pressed_at] { action(id, pressed_at); });
}

std::vector<HookKey> hook_keys() {
  std::lock_guard<std::mutex> g(g_keys_mu);
  return g_keys;
}

std::optional<HookKey> hook_key_by_id(const std::string& id) {
  std::lock_guard<std::mutex> g(g_keys_mu);
  for (const auto& k : g_keys) {
    if (k.id == id) return k;
  }
  return std::nullopt;
}

void set_shortcut_service(ShortcutService s) {
  std::lock_guard<std::mutex> g(g_service_mu);
  g_service = std::move(s);
}

ShortcutService x11_shortcut_service() {
  ShortcutService s;
  s.register_text = [](const std::string& text) -> Result<std::uint32_t> {
    auto accel = platform::parse_accelerator(text);
    if (!accel) return Err{"onbekende sneltoets"};
    return platform::GlobalShortcuts::instance().register_shortcut(*accel);
  };
  s.unregister_all = [] { platform::GlobalShortcuts::instance().unregister_all(); };
  return s;
}

std::vector<std::string> register_hotkeys() {
  auto ctx = try_app_ctx();
  if (!ctx || !ctx->store) return {};
  const ShortcutService svc = service();
  // Every old grab and the context table are dropped before the new plan is grabbed, so a removed
  // setting leaves no grab behind.
  svc.unregister_all();
  {
    std::lock_guard<std::mutex> g(ctx->hotkeys_mu);
    ctx->hotkeys.clear();
  }
  const HotkeyPlan plan = plan_hotkeys(ctx->store->snapshot());
  std::vector<std::string> failed;
  for (const auto& grab : plan.grabs) {
    // The identifier the service returns is mapped to the binding id in ctx->hotkeys. A failed
    // grab of an extra clip key is not reported.
    auto id = svc.register_text(grab.text);
    if (id) {
      std::lock_guard<std::mutex> g(ctx->hotkeys_mu);
      ctx->hotkeys[*id] = grab.id;
    } else if (grab.main) {
      failed.push_back(grab.text);
    }
  }
  {
    std::lock_guard<std::mutex> g(g_keys_mu);
    // The hook list is replaced only after all grabs, under g_keys_mu, which the hook and the
    // poller hold while they read it.
    g_keys = plan.keys;
  }
  if (!failed.empty()) {
    std::string list;
    // Quotes each text and joins them with commas, giving "Ctrl+F9", "F10" for two failures.
    for (const auto& f : failed) list += (list.empty() ? "\"" : ", \"") + f + "\"";
    log_warn("Sneltoets bezet door een andere app (keyboard-hook neemt het over): [{}]", list);
  }
  return {};
}

std::size_t registered_shortcuts() {
  auto ctx = try_app_ctx();
  if (!ctx) return 0;
  std::lock_guard<std::mutex> g(ctx->hotkeys_mu);
  // Entries of extra clip keys carry ids like "clip:30" and are not counted.
  return static_cast<std::size_t>(std::count_if(ctx->hotkeys.begin(), ctx->hotkeys.end(), [](const auto& entry) {
    return entry.second == "clip" || entry.second == "shot" || entry.second == "rec";
  }));
}

void run_keyboard_hook(std::function<void(bool)> ready) {
  HookRepeatGate gate;
  while (true) {
    auto result = platform::run_raw_key_hook(
        [&](const platform::RawKeyEvent& ev) {
          if (ev.injected || ev.vk == 0) return;  // software keys (our own pass-through too)
          if (!ev.down) {
            gate.released(ev.vk);
            return;
          }
          // The gate is keyed by vk alone, and the modifiers are read from the state at this first
          // key-down.
          if (!gate.first_down(ev.vk)) return;
          std::optional<std::string> id;
          {
            std::lock_guard<std::mutex> g(g_keys_mu);
            id = find_hook_binding(g_keys, ev.vk, ev.state.test(kVkCtrl), ev.state.test(kVkShift),
                                   ev.state.test(kVkAlt));
          }
          if (id) spawn_hotkey_action(*id);
        },
        [&](const std::string& error) {
          if (error.empty()) {
            log_info("[hotkeys] keyboard-hook actief");
          } else {
            log_warn("[hotkeys] hook mislukt: {}", error);
          }
          // ready is called once per hook attempt, so a restart after a failure can report true
          // later.
          if (ready) ready(error.empty());
        });
    (void)result;
    // The hook is started again 5 s after it returns, until the wait reports false.
    if (!sleep_unless_stopped(5s)) return;
  }
}

void poll_hotkey_state() {
  HotkeyPoller poller;
  std::unique_ptr<platform::KeySampler> sampler;
  while (true) {
    // Each cycle waits 16 ms first, and the loop ends when a wait reports false.
    if (!sleep_unless_stopped(16ms)) return;
    if (!sampler) {
      // A sampler that cannot be opened is tried again after 5 s.
      auto opened = platform::KeySampler::open();
      if (!opened) {
        if (!sleep_unless_stopped(5s)) return;
        continue;
      }
      sampler = std::move(opened.value());
    }
    const platform::KeyBits state = sampler->sample();
    const auto now = HotkeyPoller::Clock::now();
    std::vector<std::string> fire;
    {
      std::lock_guard<std::mutex> g(g_keys_mu);
      // Stepping under g_keys_mu holds the list fixed, so it keeps the length the slots were sized
      // for during the step; the actions are spawned after the lock is released.
      fire = poller.step(g_keys, state, now);
    }
    for (const auto& id : fire) spawn_hotkey_action(id);
    // The key overlay gets every sample, whether anything fired or not.
    record_key_overlay_step(state, now);
  }
}

}  // namespace vorlek
