// Hotkeys through the real program under Xvfb: a key press saves one clip
// that shows in the library page; a key grabbed by another program is
// reported and still clips through the keyboard hook; hold-to-clip, key
// auto-repeat and exact modifiers, and the grabbed key passed on to the
// focused program once.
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

constexpr const char* kPageReady =
    "const pageReady = (async () => { for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100); })();\n"
    "const until = async (fn, ms = 30000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (fn()) return true; return !!fn(); };\n";

// Waits for the buffer, says so, then reports the library page's clip cards
// once the first has come and a little more time has passed.
constexpr const char* kClipScript = R"JS(
(async () => {
  await pageReady;
  const cards = () => document.querySelectorAll('#grid .card-clip').length;
  await until(() => !document.getElementById('splash'));
  document.querySelector('#topNav a[data-view="clips"]').click();
  await until(() => state.rec && state.rec.state === 'buffering', 90000);
  await log('buffering');
  await until(() => cards() >= 1, 90000);
  await sleep(3000);
  await log('cards=' + cards());
  await log('done');
})();
)JS";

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

  std::string tool() const { return std::string(VORLEK_BINARY_DIR) + "/tests/x_keys_tool"; }

  // A key held for `ms` through XTest (xdotool).
  void hold(const std::string& key, int ms) {
    s.x({"xdotool", "keydown", key});
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    s.x({"xdotool", "keyup", key});
  }
};

TEST_F(TriggersE2E, F8SavesOneClipIntoTheLibrary) {
  auto env = s.env(std::string(kPageReady) + kClipScript);
  env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
  VorlekProcess p({}, env);
  ASSERT_TRUE(p.wait_line("[test] buffering", 120s)) << p.all_err();
  std::this_thread::sleep_for(4s);  // a few seconds of buffer
  s.x({"xdotool", "key", "F8"});
  ASSERT_TRUE(p.wait_line("[test] done", 120s)) << p.all_err() << log_text();
  EXPECT_TRUE(p.has_line("[test] cards=1")) << p.all_err();
  EXPECT_EQ(log_count("[hotkeys] clip"), 1) << log_text();
  s.screenshot("triggers-f8-clip");
}

TEST_F(TriggersE2E, KeyHeldByAnotherProgramStillClipsThroughTheHook) {
  auto other = BackgroundProcess({tool(), "grab", "F8"}, {{"DISPLAY", s.display()}}, true);
  ASSERT_NE(other.read_at_least(7, 10s).find("grabbed"), std::string::npos);
  auto env = s.env(std::string(kPageReady) + kClipScript);
  env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
  VorlekProcess p({}, env);
  ASSERT_TRUE(p.wait_line("[test] buffering", 120s)) << p.all_err();
  EXPECT_EQ(log_count("[warn] Sneltoets bezet door een andere app (keyboard-hook neemt het over): [\"F8\"]"), 1)
      << log_text();
  EXPECT_EQ(log_count("[hotkeys] keyboard-hook actief"), 1);
  std::this_thread::sleep_for(4s);
  // A short press from the keyboard device: too short for the 16 ms poller to
  // be sure of it, seen by the hook.
  ASSERT_EQ(s.x({tool(), "press", "F8", "10"}).exit_code, 0);
  ASSERT_TRUE(p.wait_line("[test] done", 120s)) << p.all_err() << log_text();
  EXPECT_TRUE(p.has_line("[test] cards=1")) << p.all_err();
  EXPECT_EQ(log_count("[hotkeys] clip"), 1) << log_text();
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
  ASSERT_TRUE(eventually([&] { return log_count("[hotkeys] clip") == 1; }, 5s)) << log_text();
  std::this_thread::sleep_for(500ms);
  hold("F8", 5000);  // held long: still one
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log_count("[hotkeys] clip"), 2) << log_text();

  // The record key held on the keyboard through its auto-repeat: one action.
  ASSERT_EQ(s.x({tool(), "press", "F10", "2500"}).exit_code, 0);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(log_count("[hotkeys] rec"), 1) << log_text();

  // Ctrl+F9 is not F9.
  s.x({"xdotool", "keydown", "ctrl"});
  hold("F9", 200);
  s.x({"xdotool", "keyup", "ctrl"});
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(log_count("[hotkeys] shot"), 0) << log_text();

  // F9 into a focused program: one action, and the program gets F9 once.
  auto xev = BackgroundProcess({"xev", "-event", "keyboard", "-name", "keyprobe"}, {{"DISPLAY", s.display()}}, true);
  std::string seen;
  ASSERT_TRUE(eventually([&] { return !s.visible_windows("^Event Tester$").empty(); }, 10s));
  s.x({"xdotool", "search", "--name", "^Event Tester$", "windowactivate", "--sync"});
  std::this_thread::sleep_for(500ms);
  xev.read_for(300ms);  // focus noise
  s.x({"xdotool", "key", "F9"});
  std::this_thread::sleep_for(1500ms);
  seen = xev.read_for(500ms);
  EXPECT_EQ(log_count("[hotkeys] shot"), 1) << log_text();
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
