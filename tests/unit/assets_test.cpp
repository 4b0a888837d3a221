// The pages embedded in the program.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <regex>
#include <sstream>

#include "core/assets.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

// Matches one integrity attribute, with its leading space and any quoted value, so that it can be
// stripped from a page before the page is compared with its source file.
const std::regex kIntegrity(R"( integrity="[^"]*")");

// The pages as the build embeds them differ from their sources only by the
// integrity attributes of their script tags.
TEST(Assets, PagesDecompressToTheirSources) {
  // Each key is an absolute path under the embedded root. Putting the source directory plus "/ui"
  // in front of the key gives the file the asset must match. The literal is copied into a
  // std::string so that ends_with and concatenation work on it.
  for (const std::string key : {"/renderer/index.html", "/renderer/overlay.html", "/renderer/vor.js",
                                "/renderer/overlay.js", "/renderer/styles.css", "/assets/icon.png"}) {
    std::optional<std::string> bytes = load_asset(key);
    ASSERT_TRUE(bytes) << key;
    // Only the .html pages carry integrity attributes. Scripts, the stylesheet and the PNG must
    // equal their sources byte for byte.
    const bool page = key.ends_with(".html");
    EXPECT_EQ(page ? std::regex_replace(*bytes, kIntegrity, "") : *bytes,
              test::read_file(std::string(VORLEK_SOURCE_DIR) + "/ui" + key))
        << key;
  }
}

// Returns the standard Base64 text of a SHA-256 digest. The 32-byte digest encodes to 44
// characters. EVP_EncodeBlock also writes a terminating NUL, and that fits easily in the zeroed
// 128-byte buffer, so the final cast reads a terminated string.
std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // failed digest is recorded and the caller goes on.
  EXPECT_TRUE(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr));
  unsigned char b64[128] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  return reinterpret_cast<const char*>(b64);
}

// The policy's digests are those of the scripts the pages get, and each page
// names the digest of every script it loads, in the order it loads them.
TEST(Assets, PageScriptsCarryTheirDigests) {
  std::map<std::string, std::string> listed;
  // A key that appears twice keeps only its last source, so the size check of three also proves
  // that the three keys are distinct.
  for (std::size_t i = 0; i < kPageScriptHashCount; ++i) listed[kPageScriptHashes[i].key] = kPageScriptHashes[i].source;
  ASSERT_EQ(listed.size(), 3u);
  for (const char* key : {"/renderer/app.js", "/renderer/overlay.js", "/renderer/vor.js"}) {
    std::optional<std::string> script = load_asset(key);
    ASSERT_TRUE(script) << key;
    // Listed entries use the quoted policy form, for example 'sha256-' followed by the 44 Base64
    // characters and a closing quote.
    EXPECT_EQ(listed[key], "'sha256-" + sha256_base64(*script) + "'") << key;
  }
  // Matches only the exact form with src first and integrity second. A script tag written any
  // other way is missed here, and the raw count below then disagrees with the expected list.
  const std::regex tag(R"re(<script src="([^"]+)" integrity="sha256-([^"]+)"></script>)re");
  for (const auto& [page, scripts] : std::map<std::string, std::vector<std::string>>{
           {"/renderer/index.html", {"vor.js", "app.js"}}, {"/renderer/overlay.html", {"vor.js", "overlay.js"}}}) {
    // A missing page becomes empty text. It yields no tags, so the list comparison fails instead
    // of the test crashing.
    const std::string html = load_asset(page).value_or("");
    std::vector<std::string> loaded;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
      loaded.push_back((*it)[1]);
      // The src is made absolute under /renderer/ before lookup. A script that is not listed gets
      // an empty string from operator[] and fails the comparison.
      EXPECT_EQ("'sha256-" + (*it)[2].str() + "'", listed["/renderer/" + (*it)[1].str()]) << page;
    }
    EXPECT_EQ(loaded, scripts) << page;
    std::size_t tags = 0;
    // Counts every "<script" opening, including any that the regex did not match. Searching again
    // from at + 1 keeps the same opening from being counted twice.
    for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) ++tags;
    EXPECT_EQ(tags, scripts.size()) << page;
  }
}

// app.js must hold each part named in the ORDER file, each preceded by a "// ---- name" line, in
// the order the file lists them.
TEST(Assets, AppScriptJoinsItsPartsInListedOrder) {
  std::optional<std::string> app = load_asset("/renderer/app.js");
  ASSERT_TRUE(app);
  const std::string dir = std::string(VORLEK_SOURCE_DIR) + "/ui/renderer/app/";
  std::istringstream order(test::read_file(dir + "ORDER"));
  std::size_t at = 0;
  for (std::string name; std::getline(order, name);) {
    // Blank lines in ORDER name no part and are skipped.
    if (name.empty()) continue;
    // The search starts at the previous part's match, so a part that appears only before its
    // predecessor is not found and the test fails.
    const std::size_t found = app->find("// ---- " + name + "\n" + test::read_file(dir + name), at);
    ASSERT_NE(found, std::string::npos) << name;
    EXPECT_GE(found, at) << name;
    at = found;
    // Neither the parts nor ORDER are reachable as assets of their own; they exist only inside
    // app.js.
    EXPECT_FALSE(load_asset("/renderer/app/" + name)) << name;
  }
  EXPECT_FALSE(load_asset("/renderer/app/ORDER"));
}

// Keys are matched exactly, with no normalising. A missing leading slash, dot segments, a trailing
// slash, different case or a query string all miss, and so does the empty key.
TEST(Assets, OnlyExactKeysAreFound) {
  for (const char* key : {"", "/", "renderer/index.html", "/renderer/../renderer/index.html", "/renderer/index.html/",
                          "/RENDERER/index.html", "/renderer/index.html?x=1"}) {
    EXPECT_FALSE(load_asset(key)) << key;
  }
}

// The type is chosen by the file extension, ignoring case (.PNG gives image/png). A dot in a
// directory name does not count as an extension, so "/x.d/noext" falls back to octet-stream.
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
