// Hotkeys through the real program under Xvfb: a key press saves one clip
// into the library (its index, which the library page lists); a key grabbed by another program is
// reported and still clips through the keyboard hook; hold-to-clip, key
// auto-repeat and exact modifiers, and the grabbed key passed on to the
// focused program once; the watchdog registers a key again once another
// program lets it go, with an extra clip key set as well.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "support/e2e_session.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TriggersE2E : public E2ETest {
 protected:
  fs::path log_file() const { return s.settings_file().parent_path() / "logs" / "main.log"; }

  std::string log_text() const {
    std::ifstream in(log_file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  int log_count(const std::string& needle) const {
    const std::string text = log_text();
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  template <class F>
  bool eventually(F pred, std::chrono::milliseconds limit) {
    for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < limit;) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return pred();
  }

  void write_settings(const json& patch) {
    fs::create_directories(s.settings_file().parent_path());
    std::ofstream(s.settings_file()) << patch.dump();
  }

  // Clips in the library index (what the library page lists).
  int library_clips() const {
    std::ifstream in(s.root() / "home" / "Videos" / "Vorlek" / ".vorlek" / "index.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    int n = 0;
    for (auto at = text.find("\"kind\": \"clip\""); at != std::string::npos; at = text.find("\"kind\": \"clip\"", at + 1)) ++n;
    return n;
  }

  // Starts the program with a buffer (fake capture) and waits until it runs.
  std::unique_ptr<VorlekProcess> start_buffering() {
    auto env = s.env();
    env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
    auto p = std::make_unique<VorlekProcess>(std::vector<std::string>{}, env);
    EXPECT_TRUE(eventually([&] { return s.buffered_segments() >= 2; }, 150s)) << p->all_err() << log_text();
    return p;
  }

  std::string tool() const { return std::string(VORLEK_BINARY_DIR) + "/tests/x_keys_tool"; }

  // A key held for `ms` through XTest (xdotool).
  // One xdotool run presses, waits and releases: starting a second one for
  // the release can take longer than a tap on a loaded machine.
  void hold(const std::string& key, int ms) {
    s.x({"xdotool", "keydown", key, "sleep", std::to_string(ms / 1000.0), "keyup", key});
  }

  // Another program holds F8 when the program starts: the key is reported
  // and tried again every round until that program lets it go, then the
  // program holds it.
  void watchdog_takes_f8_back(const json& settings) {
    write_settings(settings);
    auto other = std::make_unique<BackgroundProcess>(std::vector<std::string>{tool(), "grab", "F8"},
                                                     EnvList{{"DISPLAY", s.display()}}, true);
    ASSERT_NE(other->read_at_least(7, 10s).find("grabbed"), std::string::npos);
    auto env = s.env();
    env.emplace_back("VORLEK_TEST_HOTKEY_WATCHDOG_MS", "1000");
    VorlekProcess p({}, env);
    const std::string held = "[warn] Sneltoets bezet door een andere app (keyboard-hook neemt het over): [\"F8\"]\n";
    // While the key stays held elsewhere, every round tries again.
    ASSERT_TRUE(eventually([&] { return log_count(held) >= 3; }, 60s)) << p.all_err() << log_text();

    other.reset();  // the other program ends: its grab goes with it
    std::this_thread::sleep_for(3s);
    const int tries = log_count(held);
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(log_count(held), tries) << log_text();  // registered: no more rounds
    // Now the program holds F8: another program's grab is refused.
    BackgroundProcess probe({tool(), "grab", "F8"}, {{"DISPLAY", s.display()}}, true);
    EXPECT_EQ(probe.read_at_least(7, 5s).find("grabbed"), std::string::npos);
    const auto code = probe.wait_for(10s);
    EXPECT_TRUE(code && *code != 0);
  }
};

TEST_F(TriggersE2E, F8SavesOneClipIntoTheLibrary) {
  auto p = start_buffering();
  ASSERT_EQ(library_clips(), 0);
  s.x({"xdotool", "key", "F8"});
  ASSERT_TRUE(eventually([&] { return library_clips() >= 1; }, 90s)) << p->all_err() << log_text();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(library_clips(), 1);
  EXPECT_EQ(log_count("[hotkeys] clip"), 1) << log_text();
  s.screenshot("triggers-f8-clip");
}

TEST_F(TriggersE2E, KeyHeldByAnotherProgramStillClipsThroughTheHook) {
  auto other = BackgroundProcess({tool(), "grab", "F8"}, {{"DISPLAY", s.display()}}, true);
  ASSERT_NE(other.read_at_least(7, 10s).find("grabbed"), std::string::npos);
  auto p = start_buffering();
  // (The hotkey watchdog tries again every 60 s and logs it again.)
  EXPECT_GE(log_count("[warn] Sneltoets bezet door een andere app (keyboard-hook neemt het over): [\"F8\"]\n"), 1)
      << log_text();
  EXPECT_EQ(log_count("[hotkeys] keyboard-hook actief"), 1);
  // A short press from the keyboard device: too short for the 16 ms poller to
  // be sure of it, seen by the hook.
  ASSERT_EQ(s.x({tool(), "press", "F8", "10"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return library_clips() >= 1; }, 90s)) << p->all_err() << log_text();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(library_clips(), 1);
  EXPECT_EQ(log_count("[hotkeys] clip"), 1) << log_text();
}

TEST_F(TriggersE2E, WatchdogRegistersAKeyAgainOnceAnotherProgramLetsItGo) {
  watchdog_takes_f8_back({{"recordMode", "manual"}});
}

// An extra clip key registered beside the others must not hide the lost
// main key from the watchdog.
TEST_F(TriggersE2E, WatchdogTakesTheMainKeyBackWithAnExtraClipKeySet) {
  watchdog_takes_f8_back({{"recordMode", "manual"}, {"extraClips", {{{"key", "F6"}, {"seconds", 45}}}}});
}

TEST_F(TriggersE2E, HoldToClipAutoRepeatModifiersAndPassThrough) {
  write_settings({{"clipHold", true}, {"recordMode", "manual"}});
  VorlekProcess p({}, s.env());
  ASSERT_TRUE(eventually([&] { return log_count("[hotkeys] keyboard-hook actief") == 1; }, 60s)) << p.all_err();
  std::this_thread::sleep_for(1s);

  hold("F8", 300);  // a tap of a hold key does nothing
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(log_count("[hotkeys] clip"), 0);
  hold("F8", 700);
  ASSERT_TRUE(eventually([&] { return log_count("[hotkeys] clip") == 1; }, 30s)) << log_text();
  std::this_thread::sleep_for(500ms);
  hold("F8", 5000);  // held long: still one
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log_count("[hotkeys] clip"), 2) << log_text();

  // The record key held on the keyboard through its auto-repeat: one action.
  ASSERT_EQ(s.x({tool(), "press", "F10", "2500"}).exit_code, 0);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(log_count("[hotkeys] rec\n"), 1) << log_text();

  // Ctrl+F9 is not F9.
  s.x({"xdotool", "keydown", "ctrl"});
  hold("F9", 200);
  s.x({"xdotool", "keyup", "ctrl"});
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(log_count("[hotkeys] shot"), 0) << log_text();

  // F9 into a focused program: one action, and the program gets F9 once.
  auto xev = BackgroundProcess({"xev", "-event", "keyboard", "-name", "keyprobe"}, {{"DISPLAY", s.display()}}, true);
  std::string seen;
  ASSERT_TRUE(eventually([&] { return !s.visible_windows("^keyprobe$").empty(); }, 10s));
  s.x({"xdotool", "search", "--name", "^keyprobe$", "windowactivate", "--sync"});
  std::this_thread::sleep_for(500ms);
  xev.read_for(300ms);  // focus noise
  s.x({"xdotool", "key", "F9"});
  // Read until the key's release has reached the program in front.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end && !(seen.find("KeyRelease") != std::string::npos &&
                                                   seen.find("F9)", seen.find("KeyRelease")) != std::string::npos);) {
    seen += xev.read_for(200ms);
  }
  seen += xev.read_for(300ms);  // a second press, if one came, is right behind
  EXPECT_TRUE(eventually([&] { return log_count("[hotkeys] shot") == 1; }, 30s)) << log_text();
  // xev writes one block per event, blocks parted by a blank line.
  int presses = 0;
  std::istringstream blocks(seen);
  std::string line, block;
  auto take = [&] {
    if (block.starts_with("KeyPress") && block.find("F9)") != std::string::npos) ++presses;
    block.clear();
  };
  while (std::getline(blocks, line)) {
    if (line.empty()) {
      take();
    } else {
      block += line + "\n";
    }
  }
  take();
  EXPECT_EQ(presses, 1) << seen;
}

}  // namespace
}  // namespace vorlek::test
