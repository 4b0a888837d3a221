// The main page's own behaviour in headless Chromium against a stand-in of
// the program (tests/pages): helpers and dialogs, the frame, the capture bar,
// the clip library and the settings view. The real program drives the same
// pages in tests/e2e.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One browser for all the groups of a script file.
void run_page_script(const char* script) {
  const fs::path root = VORLEK_SOURCE_DIR;
  ASSERT_TRUE(have_program("node")) << "node is needed (scripts/setup-deps)";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is needed (scripts/setup-deps)";
  ASSERT_TRUE(fs::exists(root / "tests/e2e/node_modules/playwright-core"))
      << "playwright-core is missing: npm ci --prefix tests/e2e (scripts/setup-deps does it)";
  RunResult r = run({"node", (root / "tests/pages" / script).string()}, {}, {}, 600s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Helpers and dialogs, the frame, the capture bar, the clip library and the chat clips.
TEST(PageScripts, MainPage) { run_page_script("page_test.mjs"); }

// The settings view: frame, shortcuts, per-game settings and the auto-clip panel.
TEST(PageScripts, SettingsView) { run_page_script("settings_test.mjs"); }

// The online parts: server configuration, update box, administration and sharing.
TEST(PageScripts, OnlineViews) { run_page_script("online_test.mjs"); }

// The first-run tour: presets, saves per step, the level meter, the first clip.
TEST(PageScripts, FirstRunTour) { run_page_script("tour_test.mjs"); }

// The games hub: signed-out following and a hub the service cannot give.
TEST(PageScripts, GamesHub) { run_page_script("games_test.mjs"); }

// The home view: streak and greeting on a fixed clock, a failed home answer, late answers.
TEST(PageScripts, HomeView) { run_page_script("home_test.mjs"); }

// Discover: the search timer, overlapping loads, badges, style values and route parts.
TEST(PageScripts, Discover) { run_page_script("discover_test.mjs"); }

// The chat view: overlapping polls, the unread badge and notification, sending.
TEST(PageScripts, ChatView) { run_page_script("chat_test.mjs"); }

}  // namespace
}  // namespace vorlek::test
