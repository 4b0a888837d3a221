// The settings view's own behaviour in headless Chromium against a stand-in
// of the program (tests/pages/settings_test.mjs). The real program drives the
// same view in tests/e2e/settings_e2e_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SettingsPageTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SettingsPageTest, Group) {
  const fs::path root = VORLEK_SOURCE_DIR;
  ASSERT_TRUE(have_program("node")) << "node is needed (scripts/setup-deps)";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is needed (scripts/setup-deps)";
  ASSERT_TRUE(fs::exists(root / "tests/e2e/node_modules/playwright-core"))
      << "playwright-core is missing: npm ci --prefix tests/e2e (scripts/setup-deps does it)";
  RunResult r = run({"node", (root / "tests/pages/settings_test.mjs").string(), GetParam()}, {}, {}, 240s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(SettingsPages, SettingsPageTest, ::testing::Values("frame", "hotkeys", "pergame", "auto"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vorlek::test
