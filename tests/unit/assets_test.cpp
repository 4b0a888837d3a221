// The pages embedded in the program.
#include <gtest/gtest.h>

#include <sstream>

#include "core/assets.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

TEST(Assets, PagesDecompressToTheirSources) {
  for (const char* key : {"/renderer/index.html", "/renderer/overlay.html", "/renderer/vor.js",
                          "/renderer/overlay.js", "/renderer/styles.css", "/assets/icon.png"}) {
    std::optional<std::string> bytes = load_asset(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, test::read_file(std::string(VORLEK_SOURCE_DIR) + "/ui" + key)) << key;
  }
}

TEST(Assets, AppScriptJoinsItsPartsInListedOrder) {
  std::optional<std::string> app = load_asset("/renderer/app.js");
  ASSERT_TRUE(app);
  const std::string dir = std::string(VORLEK_SOURCE_DIR) + "/ui/renderer/app/";
  std::istringstream order(test::read_file(dir + "ORDER"));
  std::size_t at = 0;
  for (std::string name; std::getline(order, name);) {
    if (name.empty()) continue;
    const std::size_t found = app->find("// ---- " + name + "\n" + test::read_file(dir + name), at);
    ASSERT_NE(found, std::string::npos) << name;
    EXPECT_GE(found, at) << name;
    at = found;
    EXPECT_FALSE(load_asset("/renderer/app/" + name)) << name;
  }
  EXPECT_FALSE(load_asset("/renderer/app/ORDER"));
}

TEST(Assets, OnlyExactKeysAreFound) {
  for (const char* key : {"", "/", "renderer/index.html", "/renderer/../renderer/index.html", "/renderer/index.html/",
                          "/RENDERER/index.html", "/renderer/index.html?x=1"}) {
    EXPECT_FALSE(load_asset(key)) << key;
  }
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(asset_content_type("/renderer/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(asset_content_type("/renderer/vor.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset_content_type("/renderer/styles.css"), "text/css; charset=utf-8");
  EXPECT_EQ(asset_content_type("/assets/icon.PNG"), "image/png");
  EXPECT_EQ(asset_content_type("/assets/fonts/Inter-Bold.woff2"), "font/woff2");
  EXPECT_EQ(asset_content_type("/x.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace vorlek
