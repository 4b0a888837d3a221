// Hotkeys without a display: the accelerator grammar, the bindings the
// settings give, the hook's match and repeat gate, the poller's edges and
// hold-to-clip, and the per-id debounce of the actions.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/x11_keys.h"
#include "triggers/hotkey_actions.h"
#include "triggers/hotkeys.h"

namespace vorlek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Failing cases leave vk and the modifiers at their defaults; those values are never compared.
struct ParseCase {
  const char* text;
  bool ok;
  std::uint32_t vk = 0;
  bool ctrl = false, shift = false, alt = false;
};

// Parts are split on "+", with surrounding spaces and case ignored. CommandOrControl and CmdOrCtrl
// mean ctrl, and Option means alt. Fn maps to 111+n for n from 1 to 24, leading zeros allowed. num
// or numpad n maps to 0x60+n, and a letter or digit maps to its upper-case code.
TEST(ParseHotkey, Grammar) {
  const ParseCase cases[] = {
      {"ctrl + shift + f8", true, 119, true, true, false},
      {"CommandOrControl+Alt+Shift+F8", true, 119, true, true, true},
      {"CmdOrCtrl+Option+F1", true, 112, true, false, true},
      {"F24", true, 135},
      {"F08", true, 119},
      {"F25", false},
      {"F0", false},
      {"NUM10", false},
      {"Ctrl+", false},
      {"Ctrl+Shift", false},
      {"", false},
      {"Numpad7", true, 0x67},
      {"num7", true, 0x67},
      {"num007", true, 0x67},
      {"num5", true, 0x65},
      {"f", true, 0x46},
      {"7", true, 0x37},
      {"Space", true, 32},
      {"PrintScreen", true, 44},
      {"pageDown", true, 34},
      {"A+B", true, 0x42},  // the last key counts
      {"Plus", false},
      {"Escape", false},
      {"Tab", false},
      {"!", false},
      {"Ctrl++F8", false},  // an empty token
      {"\xC2\xA0" "F8 ", true, 119},
  };
  for (const auto& c : cases) {
    auto key = parse_hotkey(c.text, "clip");
    ASSERT_EQ(key.has_value(), c.ok) << c.text;
    if (!key) continue;
    EXPECT_EQ(key->vk, c.vk) << c.text;
    EXPECT_EQ(key->ctrl, c.ctrl) << c.text;
    EXPECT_EQ(key->shift, c.shift) << c.text;
    EXPECT_EQ(key->alt, c.alt) << c.text;
    // Parsing never sets hold, and the id given is passed through as it is.
    EXPECT_FALSE(key->hold);
    EXPECT_EQ(key->id, "clip");
  }
}

// The global-shortcut parser accepts keys the hook grammar refuses. It still rejects F25, a
// missing key, two non-modifier keys and an unknown modifier.
TEST(ParseAccelerator, TheShortcutServiceKnowsMoreKeys) {
  // Keys the program's own grammar rejects still work as global shortcuts.
  for (const char* text : {"Plus", "Escape", "Tab", "numenter", "Shift+-", "Super+F8", "Enter"}) {
    EXPECT_TRUE(platform::parse_accelerator(text).has_value()) << text;
  }
  for (const char* text : {"F25", "Ctrl+", "F8+F9", "Hyper+F8", "!"}) {
    EXPECT_FALSE(platform::parse_accelerator(text).has_value()) << text;
  }
  auto a = platform::parse_accelerator("CommandOrControl+Alt+Shift+F8");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ctrl && a->alt && a->shift && !a->super);
}

// The clip key is a hold key, so it is not grabbed. The record binding is empty, so it yields no
// key. An extra without a key is dropped, a missing length becomes 30, and the string "true" does
// not set hold. The lengths 2.4, 4000 and 7.5 come out as 5, 3600 and 8.
TEST(PlanHotkeys, MainKeysExtrasAndHold) {
  json s = {{"hotkeyClip", "F8"},
            {"hotkeyScreenshot", "F9"},
            {"hotkeyRecord", ""},
            {"clipHold", true},
            {"extraClips",
             json::array({{{"key", "F6"}, {"seconds", 2.4}},
                          {{"key", "F7"}, {"seconds", 4000}},
                          {{"key", "Shift+F8"}},
                          {{"seconds", 60}},
                          {{"key", "Escape"}, {"seconds", 45}},
                          {{"key", "F5"}, {"seconds", 90}, {"hold", true}},
                          {{"key", "F4"}, {"seconds", 7.5}, {"hold", "true"}}})}};
  const HotkeyPlan plan = plan_hotkeys(s);
  std::vector<std::string> keys;
  for (const auto& k : plan.keys) keys.push_back(k.id + (k.hold ? "/hold" : ""));
  EXPECT_EQ(keys, (std::vector<std::string>{"clip/hold", "shot", "clip:5", "clip:3600", "clip:30", "clip:90/hold",
                                            "clip:8"}));
  std::vector<std::string> grabs;
  // A trailing "!" marks a main binding. Escape gets a grab even though it has no hook key.
  for (const auto& g : plan.grabs) grabs.push_back(g.text + "=" + g.id + (g.main ? "!" : ""));
  // The hold key and the rec binding without text are not grabbed; Escape is
  // (the shortcut service knows it) although the hook cannot serve it.
  EXPECT_EQ(grabs, (std::vector<std::string>{"F9=shot!", "F6=clip:5", "F7=clip:3600", "Shift+F8=clip:30",
                                             "Escape=clip:45", "F4=clip:8"}));
}

TEST(PlanHotkeys, Defaults) {
  json s = {{"hotkeyClip", "F8"}, {"hotkeyScreenshot", "F9"}, {"hotkeyRecord", "F10"}, {"clipHold", false}};
  // With no hold key and all three main bindings filled, every main key is grabbed.
  EXPECT_EQ(plan_hotkeys(s).grabs.size(), 3u);
}

TEST(HookBinding, ExactModifiersAndFirstMatch) {
  // Fields in order: id, vk, ctrl, shift, alt, hold.
  std::vector<HookKey> keys = {{"shot", 120}, {"clip:30", 117}, {"clip:60", 117}, {"clip", 119, true, false, false},
                               {"clip:90", 118, false, false, false, true}};
  // Modifiers must match exactly, with none extra and none missing. When two bindings share a key,
  // the first listed wins, and hold keys never match here.
  EXPECT_EQ(find_hook_binding(keys, 120, false, false, false), "shot");
  EXPECT_EQ(find_hook_binding(keys, 120, true, false, false), std::nullopt);  // F9 with Ctrl held
  EXPECT_EQ(find_hook_binding(keys, 117, false, false, false), "clip:30");  // two extras on one key: the first
  EXPECT_EQ(find_hook_binding(keys, 119, false, false, false), std::nullopt);
  EXPECT_EQ(find_hook_binding(keys, 119, true, false, false), "clip");
  EXPECT_EQ(find_hook_binding(keys, 119, true, true, false), std::nullopt);
  EXPECT_EQ(find_hook_binding(keys, 118, false, false, false), std::nullopt);  // hold keys: poller only
}

TEST(HookRepeatGate, OneActionPerPressWhateverTheRepeats) {
  HookRepeatGate gate;
  // The gate works per key: after a key's first down, repeats are refused until that key is
  // released, while another key passes at once.
  EXPECT_TRUE(gate.first_down(119));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(gate.first_down(119));  // auto-repeat
  EXPECT_TRUE(gate.first_down(120));
  gate.released(119);
  EXPECT_TRUE(gate.first_down(119));
}

platform::KeyBits bits(std::initializer_list<std::uint32_t> vks) {
  platform::KeyBits b;
  for (auto vk : vks) b.set(vk);
  return b;
}

// Runs the poller over a key held from 0 to `held` (16 ms cycles, then 1 s
// released) and returns the fired ids.
std::vector<std::string> hold_for(const std::vector<HookKey>& keys, std::chrono::milliseconds held,
                                  platform::KeyBits down) {
  HotkeyPoller p;
  std::vector<std::string> fired;
  Clock::time_point t{};
  p.step(keys, {}, t);  // the first cycle sees nothing held
  for (auto at = 0ms; at < held + 1000ms; at += 16ms) {
    for (auto& id : p.step(keys, at < held ? down : platform::KeyBits{}, t + 16ms + at)) fired.push_back(id);
  }
  return fired;
}

TEST(HotkeyPoller, HoldToClip) {
  const std::vector<HookKey> hold = {{"clip", 119, false, false, false, true}};
  // The hold clip fires once when held for 700 ms or 5 s, and not at all for 300 ms. An extra Ctrl
  // (0x11) stops it from matching.
  EXPECT_TRUE(hold_for(hold, 300ms, bits({119})).empty());
  EXPECT_EQ(hold_for(hold, 700ms, bits({119})), std::vector<std::string>{"clip"});
  EXPECT_EQ(hold_for(hold, 5000ms, bits({119})), std::vector<std::string>{"clip"});
  EXPECT_TRUE(hold_for(hold, 5000ms, bits({119, 0x11})).empty());  // Ctrl held: no match
}

TEST(HotkeyPoller, TapKeysFireOnTheEdgeOnly) {
  const std::vector<HookKey> keys = {{"clip:30", 117}, {"clip:60", 117}, {"shot", 120, true}};
  // Tap keys fire on the press edge, once per press. Unlike the hook, every binding on the key
  // fires, and shot needs its Ctrl held.
  EXPECT_EQ(hold_for(keys, 5000ms, bits({117})), (std::vector<std::string>{"clip:30", "clip:60"}));
  EXPECT_EQ(hold_for(keys, 100ms, bits({120, 0x11})), std::vector<std::string>{"shot"});
  EXPECT_TRUE(hold_for(keys, 100ms, bits({120})).empty());
}

TEST(HotkeyPoller, KeysHeldWhileTheListChangesWaitForRelease) {
  HotkeyPoller p;
  Clock::time_point t{};
  std::vector<HookKey> one = {{"clip", 119}};
  std::vector<HookKey> two = {{"clip", 119}, {"shot", 120}};
  // A key that is down at the first step, or when the key list changes, fires only after it has
  // been released and pressed again.
  EXPECT_TRUE(p.step(one, bits({119}), t).empty());  // held at start
  EXPECT_TRUE(p.step(one, bits({119}), t + 16ms).empty());
  EXPECT_EQ(p.step(one, {}, t + 32ms).size(), 0u);
  EXPECT_EQ(p.step(one, bits({119}), t + 48ms), std::vector<std::string>{"clip"});
  EXPECT_TRUE(p.step(two, bits({119, 120}), t + 64ms).empty());  // list grew: held keys wait
  EXPECT_TRUE(p.step(two, {}, t + 80ms).empty());
  EXPECT_EQ(p.step(two, bits({120}), t + 96ms), std::vector<std::string>{"shot"});
}

TEST(HotkeyDebounce, PerIdFromTheLastAcceptedPress) {
  HotkeyDebounce d;
  // Each id keeps its own last accepted press. A press is refused within 450 ms of it: 949 ms
  // after the 500 ms press is refused and 950 ms passes.
  const Clock::time_point t{std::chrono::seconds(100)};
  EXPECT_TRUE(d.accept("clip", t));
  EXPECT_FALSE(d.accept("clip", t + 100ms));
  EXPECT_TRUE(d.accept("clip:60", t + 100ms));  // another id
  EXPECT_TRUE(d.accept("clip", t + 500ms));
  EXPECT_FALSE(d.accept("clip", t + 949ms));
  EXPECT_TRUE(d.accept("clip", t + 950ms));
  // A time before the stored press is refused too.
  EXPECT_FALSE(d.accept("clip", t + 900ms));  // an earlier time than the stored one
}

}  // namespace
}  // namespace vorlek
