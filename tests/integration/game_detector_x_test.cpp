// Game detection of a real process with a real full-screen window under a
// private Xvfb with a window manager: its /proc entry and the EWMH focus,
// taken for a game on its second sighting.
#include <gtest/gtest.h>

#include <thread>

#include "support/private_display.h"
#include "support/test_util.h"
#include "triggers/game_detector.h"

namespace vorlek {
namespace {
using namespace std::chrono_literals;

TEST(GameDetectorX, FullScreenWindowOfARealProcess) {
  if (!test::have_program("Xvfb") || !test::have_program("openbox")) GTEST_SKIP() << "Xvfb and openbox are needed";
  test::PrivateDisplay display;
  test::BackgroundProcess wm({"openbox"}, {{"DISPLAY", display.name()}});
  std::this_thread::sleep_for(1s);
  test::BackgroundProcess game({VORLEK_BINARY_DIR "/tests/fullscreen_game", "Hollow Knight"},
                               {{"DISPLAY", display.name()}});
  test::ScopedEnv env("DISPLAY", display.name());

  auto watcher = std::make_shared<platform::FocusWatcher>();
  std::optional<platform::FocusedWindow> focused;
  for (int i = 0; i < 100; ++i) {
    focused = watcher->focused();
    if (focused && focused->pid == game.pid() && focused->monitor && platform::covers(focused->rect, *focused->monitor)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->pid, game.pid());
  EXPECT_EQ(focused->title, "Hollow Knight");
  EXPECT_TRUE(focused->fullscreen);
  ASSERT_TRUE(focused->monitor);
  EXPECT_EQ(focused->monitor->width, 1920);
  EXPECT_TRUE(platform::covers(focused->rect, *focused->monitor));

  auto proc = platform::read_process(game.pid());
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->name, "fullscreen_game");
  EXPECT_GT(proc->rss_bytes, 0u);

  // Only this process counts, whatever else runs on the machine.
  GameDetector d;
  std::vector<std::optional<std::string>> changes;
  d.game_changed.fill([&](const std::optional<std::string>& g) { changes.push_back(g); });
  const pid_t pid = game.pid();
  DetectorInputs in;
  in.processes = [pid] {
    std::vector<platform::ProcInfo> v;
    if (auto p = platform::read_process(pid)) v.push_back(*p);
    return v;
  };
  in.focused = [watcher] { return watcher->focused(); };
  in.process = [](pid_t p) { return platform::read_process(p); };
  in.own_pid = getpid();
  DetectorCycle cycle(in);
  cycle.run(d);
  EXPECT_EQ(current_game(d), std::nullopt);
  cycle.run(d);
  EXPECT_EQ(current_game(d), "Hollow Knight");
  EXPECT_EQ(current_game_exe(d), "fullscreen_game");
  EXPECT_EQ(changes, (std::vector<std::optional<std::string>>{"Hollow Knight"}));
}

}  // namespace
}  // namespace vorlek
