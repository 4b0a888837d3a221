/*
 * Checks the system helpers against tables of inputs and expected results: cleaning file names,
 * percent encoding, random hex ids, the clock and file timestamp, matching an executable name
 * against a design name, finding this binary and helper programs, and writing the desktop
 * autostart entry. Tests that touch the file system work inside a TempDir, and they point HOME and
 * XDG_CONFIG_HOME at it through ScopedEnv, so every file they create or remove lies under that
 * folder.
 */
#include "core/sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/test_util.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// An input and expected-output pair shared by the file-name, percent-encoding and autostart
// tables.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(SanitizeFilename, Table) {
  // The expected result for any run of 'a' longer than 60, since the cleaner keeps at most 60
  // characters.
  const std::string a60(60, 'a');
  // Builds multi-byte inputs so the table can show that the limit counts code points: 70 copies of
  // the two-byte "é" are 140 bytes, and 60 copies (120 bytes) remain.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const TextCase cases[] = {
      {"clip", "clip"},
      {"a<b>c:d\"e/f\\g|h?i*j", "abcdefghij"},
      {" <>:\"/\\|?* ", "Vorlek"},                            // only forbidden characters and blanks
      {"", "Vorlek"},
      {std::string(70, 'a'), a60},                             // 60 characters kept
      {"Café déjà vu", "Café déjà vu"},                        // accented letters stay
      {"\x01tab\there\x1f\x7f", "tabhere"},                    // C0 controls and DEL dropped
      {"a\xc2\x80\xc2\x9f" "b", "ab"},                         // C1 controls dropped
      {"\xc2\xa0\xe3\x80\x80 naam \xe2\x80\x83", "naam"},      // Unicode white space trimmed
      {"\xc2\x85naam", "naam"},                                // U+0085 is a C1 control
      {"  " + std::string(70, 'b'), std::string(60, 'b')},     // trimmed before the cut
      {std::string(59, 'c') + " de", std::string(59, 'c') + " "},  // the cut may leave a blank
      {repeat("é", 70), repeat("é", 60)},                      // code points, not bytes
      {repeat("\xf0\x9f\x8e\xae", 61), repeat("\xf0\x9f\x8e\xae", 60)},  // 4-byte characters count once
      {"mijn   clip", "mijn   clip"},                          // inner blanks stay
      {"x\xffy", "x\xef\xbf\xbdy"},                            // a broken byte becomes U+FFFD
  };
  // The input is streamed on failure so the message names the failing row, though raw control
  // bytes may print oddly.
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.input), c.expected) << "input: " << c.input;
}

TEST(PercentEncode, Table) {
  // Expected rules: a space becomes '+', letters, digits and "*-._" stay, and every other byte
  // becomes %XX in uppercase hex, one escape per UTF-8 byte ("é" gives two). The NUL case uses the
  // two-argument string constructor, because a plain literal would end at the NUL.
  const TextCase cases[] = {
      {"a b", "a+b"},
      {"/", "%2F"},
      {"é", "%C3%A9"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()", "%7E%21%27%28%29"},
      {"a+b&c=d?e#f", "a%2Bb%26c%3Dd%3Fe%23f"},
      {std::string("\0\n", 2), "%00%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.input), c.expected) << "input: " << c.input;
}

TEST(RandomId, LowercaseHexOfTheAskedLength) {
  const std::regex hex("^[0-9a-f]*$");
  // The length is twice n, so n counts bytes written as two hex digits each; n = 0 gives an empty
  // string, which the pattern's '*' accepts.
  for (std::size_t n : {0u, 3u, 5u, 6u, 16u}) {
    std::string id = random_id(n);
    EXPECT_EQ(id.size(), 2 * n);
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
  }
  std::set<std::string> seen;
  // With 16 random bytes, a chance repeat among 100 ids is negligible, so any duplicate shrinks
  // the set below 100 and points to a broken generator.
  for (int i = 0; i < 100; ++i) seen.insert(random_id(16));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Clock, NowMsAndFileTimestamp) {
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // now_ms is read after the system clock, and the 1000 ms margin covers the time between the two
  // reads.
  auto ours = static_cast<long long>(now_ms());
  EXPECT_LT(std::llabs(ours - wall), 1000);
  // The time part uses dashes instead of colons, so the result can go into a file name.
  EXPECT_TRUE(std::regex_match(file_timestamp(), std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}$)")))
      << file_timestamp();
}

TEST(ExeNameMatches, Table) {
  struct Case {
    const char* design;
    const char* exe;
    bool match;
  } cases[] = {
      {"ffmpeg.exe", "ffmpeg", true},       {"ffmpeg.exe", "FFMPEG", true},
      {"FFmpeg.EXE", "ffmpeg", true},       {"ffmpeg.exe", "ffmpeg.exe", true},
      {"ffmpeg", "ffmpeg", true},           {"ffmpeg.exe", "ffmpeg2", false},
      {"ffmpeg.exe", "ffprobe", false},     {"vorlek-audio.exe", "vorlek-audio", true},
      {".exe", "", false},                  {"ffmpeg.exe", "ffmpeg.ex", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exe_name_matches(c.design, c.exe), c.match) << c.design << " / " << c.exe;
}

TEST(ProgramPaths, ExePathIsThisBinary) {
  // On Linux, /proc/self/exe links to the running binary, which gives a reference that does not
  // depend on exe_path.
  fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(exe_path(), self);
  EXPECT_EQ(exe_dir(), self.parent_path());
  // The test binary itself sits in the program folder, the second candidate.
  auto found = helper_bin_dir(self.filename().string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, self);
  // A name found in no candidate folder yields an empty optional.
  EXPECT_FALSE(helper_bin_dir("vorlek-no-such-helper"));
}

// Each write adds a candidate that ranks above the previous one, so the result moves from
// resources/bin to the program folder and then to bin.
TEST(ProgramPaths, HelperCandidatesInOrder) {
  TempDir dir;
  fs::path prog = dir.path();
  EXPECT_FALSE(helper_bin_in(prog, "ffmpeg"));

  test::write_file(prog / "resources" / "bin" / "ffmpeg", "");
  EXPECT_EQ(helper_bin_in(prog, "ffmpeg"), prog / "resources" / "bin" / "ffmpeg");
  test::write_file(prog / "ffmpeg", "");
  EXPECT_EQ(helper_bin_in(prog, "ffmpeg"), prog / "ffmpeg");
  test::write_file(prog / "bin" / "ffmpeg", "");
  EXPECT_EQ(helper_bin_in(prog, "ffmpeg"), prog / "bin" / "ffmpeg");
  // The design's ".exe" name finds the Linux program.
  EXPECT_EQ(helper_bin_in(prog, "ffmpeg.exe"), prog / "bin" / "ffmpeg");
  // A dangling link has no metadata and is no candidate.
  fs::create_symlink(prog / "gone", prog / "bin" / "vorlek-audio");
  EXPECT_FALSE(helper_bin_in(prog, "vorlek-audio"));
}

TEST(Autostart, WritesAndRemovesTheXdgEntry) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  // Unsetting XDG_CONFIG_HOME makes the entry fall back to HOME/.config/autostart.
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  fs::path file = dir.path() / ".config" / "autostart" / "vorlek.desktop";

  set_autostart(true);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(test::read_file(file), "[Desktop Entry]\nType=Application\nName=Vorlek\nExec=\"" + exe_path().string() +
                                       "\" --autostart\n");
  set_autostart(true);  // again: replaced, no temporary files left
  // Exactly one entry in the autostart folder shows that the second write replaced the file and
  // left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  set_autostart(false);
  EXPECT_FALSE(fs::exists(file));
  set_autostart(false);  // nothing to remove: no error

  // XDG_CONFIG_HOME wins over HOME.
  ScopedEnv cfg("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
  set_autostart(true);
  EXPECT_TRUE(fs::exists(dir.path() / "cfg" / "autostart" / "vorlek.desktop"));
  // The file under HOME is absent because the earlier set_autostart(false) removed it, so this
  // write went only under XDG_CONFIG_HOME.
  EXPECT_FALSE(fs::exists(file));
}

TEST(Autostart, ExecQuotesAnyProgramPath) {
  // A lone '%' starts a field code in a desktop entry's Exec value, so it is written as "%%". A
  // newline inside the path is written as a backslash and 'n', which keeps the entry on one line.
  const TextCase cases[] = {
      {"/opt/Vorlek/vorlek", "Exec=\"/opt/Vorlek/vorlek\" --autostart"},
      {"/opt/Mijn Spellen/vorlek", "Exec=\"/opt/Mijn Spellen/vorlek\" --autostart"},
      // Desktop-entry quoting: \" \` \$ \\ inside the quotes, then the string escape doubles each backslash.
      {"/opt/a\"b/vorlek", "Exec=\"/opt/a\\\\\"b/vorlek\" --autostart"},
      {"/opt/$HOME`x`/vorlek", "Exec=\"/opt/\\\\$HOME\\\\`x\\\\`/vorlek\" --autostart"},
      {"/opt/a\\b/vorlek", "Exec=\"/opt/a\\\\\\\\b/vorlek\" --autostart"},
      {"/opt/100%/vorlek", "Exec=\"/opt/100%%/vorlek\" --autostart"},
      {"/opt/a\nb/vorlek", "Exec=\"/opt/a\\nb/vorlek\" --autostart"},
  };
  for (const auto& c : cases) {
    std::string entry = autostart_entry(c.input);
    // Searching with a newline on each side requires the Exec text to be a whole line of the
    // entry, not just a prefix of a longer line.
    EXPECT_NE(entry.find("\n" + c.expected + "\n"), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace vorlek
