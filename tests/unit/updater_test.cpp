// The updater's pure parts: reading the descriptor (shared fixtures and the
// line rules), comparing versions, the installer's address and file-name
// rules, and the digest's form.
#include <gtest/gtest.h>

#include "online/updater.h"
#include "support/game_posts.h"

namespace vorlek::test {
namespace {

TEST(UpdateDescriptor, FixturesAndLineRules) {
  struct Case {
    const char* file;
    const char* version;
    const char* path;
    const char* sha512;
  };
  const Case fixtures[] = {
      {"latest_graviton_0.7.1.yml", "0.7.1", "Graviton-Editor-Setup-0.7.1.exe",
       "vxK0AWYvx9H6VjLOp0C1SKjNEU82SW7J4RFTuzpEGHwZ0Pfp4xuaw/TbvoJqyhzdqDc2Y3xhYcr8hfZ9We6/OA=="},
      {"latest_catwan_0.0.0.yml", "0.0.0", "electron-react-redux-boilerplate-setup-0.0.0.exe",
       "/3zNqv8Ctm0pacvm4xEBjAhcz9cNqbYLJzmXNmanUFYdnA7dcTT27bOygYttDulFLTd45SEjaBnIf1AJWDvAlw=="},
      {"latest_dbm_1.0.1_with_sha2.yml", "1.0.1", "DBM-Mod-Manager-Setup-1.0.1.exe",
       "jNl9LeFqO7OH0huPU5e224n0Save/Kmh6C2GJcp3rCM0NEEK4P4SV6UAmlgXAluovi8YTrjOEwsFAomlvE8bvw=="},
  };
  // Each fixture is a real descriptor file, and the test requires its version, installer path and
  // top-level digest.
  for (const Case& c : fixtures) {
    const std::string yml = read_file(fixture_path(std::string("update/") + c.file));
    EXPECT_EQ(yml_value(yml, "version"), c.version) << c.file;
    EXPECT_EQ(yml_value(yml, "path"), c.path) << c.file;
    // The top-level line, not the indented one of the file list.
    EXPECT_EQ(yml_value(yml, "sha512"), c.sha512) << c.file;
    // A quoted date value must come back without its quote characters.
    EXPECT_EQ(yml_value(yml, "releaseDate").value_or("").find('\''), std::string::npos) << c.file;
  }
  struct Line {
    const char* text;
    std::optional<std::string> version;
  };
  // Expected line rules: CR before LF is dropped, and single or double quotes are stripped. An
  // indented key is not top-level. The key must be followed directly by ':' ("versions" and
  // "version :" do not count). The first match wins, an empty value gives "" rather than no value,
  // and blanks around the value are trimmed.
  const Line lines[] = {
      {"version: '2.4.0'\r\npath: x\r\n", "2.4.0"},
      {"version: \"2.4.0\"\n", "2.4.0"},
      {"  version: 2.4.0\n", std::nullopt},
      {"versions: 2.4.0\nversion : 2.4.0\n", std::nullopt},
      {"version: 1\nversion: 2\n", "1"},
      {"version:", ""},
      {"path: a\nversion:   3.0.0   ", "3.0.0"},
  };
  for (const Line& l : lines) EXPECT_EQ(yml_value(l.text, "version"), l.version) << l.text;
}

TEST(UpdateVersions, ComparedWithOwn) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {{"2.3.3", true},  {"v2.4", true},   {"2.10.0", true}, {"2.4.0-beta.1", true},
                        {"3", true},      {"+2.+3.+3", true}, {"2.3.2", false}, {"2.3", false},
                        {"2.3.2.9", false}, {"abc", false},  {"vv2.3.1", false}, {" 2.3.2 ", false}};
  for (const Case& c : cases) EXPECT_EQ(version_newer(c.candidate, "2.3.2"), c.newer) << c.candidate;
  EXPECT_EQ(parse_version("v2.4.0-beta.1"), (std::vector<std::uint64_t>{2, 4, 0}));
  // A part that is not a number, or that overflows, reads as 0, and an empty string reads as the
  // single part 0.
  EXPECT_EQ(parse_version("2.x.99999999999999999999"), (std::vector<std::uint64_t>{2, 0, 0}));
  EXPECT_EQ(parse_version(""), (std::vector<std::uint64_t>{0}));
}

TEST(UpdateVersions, OnlyAVersionsCharactersGoIntoAFileName) {
  for (const char* ok : {"2.4.0", "2.4.0-beta.1", "3", "2.4.0+build_7"}) EXPECT_TRUE(version_text_allowed(ok)) << ok;
  // Rejected texts include an empty one, anything with '/' or "..", a leading '.' or '-', blanks,
  // control characters, non-ASCII bytes and the 70-character run, so a version can never steer the
  // installer's file name out of its folder.
  for (const char* bad : {"", "../2.4.0", "2.4.0/../../x", ".2", "-2", "2 4", "2.4\n", "2.4.0\xC3\xA9",
                          "1234567890123456789012345678901234567890123456789012345678901234567890"}) {
    EXPECT_FALSE(version_text_allowed(bad)) << bad;
  }
}

TEST(UpdateInstaller, AddressAndDigest) {
  const std::string up = "https://vorlek.app/updates";
  // An absolute address is used unchanged, even with a space. A relative path is joined to the
  // base with its own encoding: a space becomes %20 rather than '+', '+' becomes %2B and '?'
  // becomes %3F, while '/' and ".." stay.
  EXPECT_EQ(installer_url(up, "https://cdn.example/x y.bin"), "https://cdn.example/x y.bin");
  EXPECT_EQ(installer_url(up, "Vorlek Setup 2.4.0"), up + "/Vorlek%20Setup%202.4.0");
  EXPECT_EQ(installer_url(up, "linux/Vorlek+2.4.0"), up + "/linux/Vorlek%2B2.4.0");
  EXPECT_EQ(installer_url(up, "a/../b?c"), up + "/a/../b%3Fc");

  Sha512Base64 abc;
  abc.update("a", 1);
  // The input is fed in two pieces to show that split updates give the same digest as one call.
  // The 64-byte digest comes out as 88 Base64 characters ending in "==".
  abc.update("bc", 2);
  EXPECT_EQ(abc.finish(), "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==");
  Sha512Base64 empty;
  EXPECT_EQ(empty.finish(), "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==");
}

}  // namespace
}  // namespace vorlek::test
