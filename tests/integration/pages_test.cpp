// The main page's own behaviour in headless Chromium against a stand-in of
// the program (tests/pages): helpers and dialogs, the frame, the capture bar
// and the clip library. The real program drives the same page in tests/e2e.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PageTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PageTest, Group) {
  const fs::path root = VORLEK_SOURCE_DIR;
  ASSERT_TRUE(have_program("node")) << "node is needed (scripts/setup-deps)";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is needed (scripts/setup-deps)";
  ASSERT_TRUE(fs::exists(root / "tests/e2e/node_modules/playwright-core"))
      << "playwright-core is missing: npm ci --prefix tests/e2e (scripts/setup-deps does it)";
  RunResult r = run({"node", (root / "tests/pages/page_test.mjs").string(), GetParam()}, {}, {}, 240s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Pages, PageTest, ::testing::Values("helpers", "dialogs", "shell", "capture", "library", "chatclip"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vorlek::test
