/*
 * Table tests for the media helpers: overlay corner offsets, default camera choice, Dutch duration
 * text, file extensions, output file names, progress clamping, camera aspect and UTF-8 string
 * helpers. Each test calls one free function with fixed inputs and compares the result.
 */
#include "library/media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_util.h"

namespace vorlek {
namespace {

using test::TempDir;
using test::write_file;

// Codes match without regard to case, and an unknown or empty code falls back to the bottom-right
// offsets.
TEST(OverlayPosition, CornersAndFallback) {
  struct Case {
    const char* code;
    const char* x;
    const char* y;
  } cases[] = {
      {"tl", "24", "24"},         {"tr", "W-w-24", "24"},     {"bl", "24", "H-h-24"},
      {"br", "W-w-24", "H-h-24"}, {"BR", "W-w-24", "H-h-24"}, {"t", "W-w-24", "H-h-24"},
      {"", "W-w-24", "H-h-24"},
  };
  for (const auto& c : cases) {
    auto [x, y] = overlay_position(c.code);
    EXPECT_EQ(x, c.x) << c.code;
    EXPECT_EQ(y, c.y) << c.code;
  }
}

TEST(PickDefaultCamera, SkipsVirtualCamerasUnlessAllowed) {
  std::vector<std::string> cams = {"OBS Virtual Camera", "Integrated Webcam"};
  EXPECT_EQ(pick_default_camera(cams, false), "Integrated Webcam");
  // With virtual cameras allowed the first entry wins, so list order decides.
  EXPECT_EQ(pick_default_camera(cams, true), "OBS Virtual Camera");
  EXPECT_EQ(pick_default_camera({}, false), std::nullopt);
  EXPECT_EQ(pick_default_camera({}, true), std::nullopt);
  EXPECT_EQ(pick_default_camera({"Snap Camera", "XSplit VCam", "StreamLabs Cam"}, false), std::nullopt);
  // Upper-case VIRTUAL is still skipped, so the check ignores case.
  EXPECT_EQ(pick_default_camera({"VIRTUAL thing", "Logi C920"}, false), "Logi C920");
}

// Rows show rounding to whole seconds (59.5 becomes 60, 1 minuut), minutes kept up to 61 min 1 s
// instead of hours, and 1 seconden without a singular; negative and NaN give 0 seconden.
TEST(FormatDurationNl, Table) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {59.5, "1 minuut"},     {90, "1 min 30 s"},   {3600, "1 uur"},         {3661, "61 min 1 s"},
      {5400, "90 minuten"},   {7200, "2 uur"},      {0.4, "0 seconden"},     {-5, "0 seconden"},
      {1, "1 seconden"},      {45, "45 seconden"},  {120, "2 minuten"},      {60.4, "1 minuut"},
      {std::nan(""), "0 seconden"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration_nl(c.seconds), c.text) << c.seconds;
  // Out of range saturates instead of overflowing.
  EXPECT_EQ(format_duration_nl(std::numeric_limits<double>::infinity()), format_duration_nl(1e300));
}

TEST(FileExtLower, Table) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"Clip.MP4", "mp4"}, {"/a/b/shot.PnG", "png"}, {"noext", ""},         {".hidden", ""},
      {"a.tar.GZ", "gz"},  {"dir.d/file", ""},       {"x.\xC3\x89T", "\xC3\xA9t"},  // ÉT -> ét
  };
  for (const auto& c : cases) EXPECT_EQ(file_ext_lower(c.path), c.ext) << c.path;
}

TEST(UniquePath, CleansNameAndCountsUp) {
  TempDir dir;
  write_file(dir / "abc.gif", "");
  write_file(dir / "abc (2).gif", "");
  // The colon and question mark are dropped, giving abc; abc.gif and abc (2).gif exist, so the
  // count goes on to (3).
  EXPECT_EQ(unique_path(dir.path(), "a:b?c", "gif"), dir / "abc (3).gif");
  EXPECT_EQ(unique_path(dir.path(), "fresh", "mp4"), dir / "fresh.mp4");
  EXPECT_EQ(unique_path(dir.path(), std::string(100, 'x'), "mp4"), dir / (std::string(80, 'x') + ".mp4"));
  // A name made only of forbidden characters leaves an empty stem, not a fallback name.
  EXPECT_EQ(unique_path(dir.path(), "<>:\"/\\|?*", "gif"), dir / ".gif");
  // Control characters go, other characters count as one each.
  EXPECT_EQ(unique_path(dir.path(), "a\tb\x7f" "c\xC2\x85" "d", "png"), dir / "abcd.png");
  std::string accented;
  for (int i = 0; i < 90; ++i) accented += "\xC3\xA9";  // é
  auto p = unique_path(dir.path(), accented, "png");
  // 90 two-byte characters are cut to 80 characters, which is 160 bytes, plus 4 for .png gives 164
  // bytes.
  EXPECT_EQ(p.filename().string().size(), 80u * 2 + 4);
}

TEST(ClampProgress, FractionsClampedAndNonFiniteIsOne) {
  std::vector<double> got;
  auto cb = clamp_progress([&](double f) { got.push_back(f); }, 10);
  cb(5);
  cb(12);
  auto zero = clamp_progress([&](double f) { got.push_back(f); }, 0);
  zero(0);
  zero(3);
  // 5 of 10 gives 0.5, 12 is clamped to 1.0, and a total of 0 reports 1.0 for any value.
  EXPECT_EQ(got, (std::vector<double>{0.5, 1.0, 1.0, 1.0}));
}

TEST(CameraAspect, NoCameraTrackIsSixteenByNine) {
  EXPECT_DOUBLE_EQ(camera_aspect(json{{"camPath", nullptr}}), 16.0 / 9.0);
  EXPECT_DOUBLE_EQ(camera_aspect(json::object()), 16.0 / 9.0);
  // A camera path that does not exist also falls back to 16:9 instead of failing.
  EXPECT_DOUBLE_EQ(camera_aspect(json{{"camPath", "/nonexistent/cam.mkv"}}), 16.0 / 9.0);
}

TEST(UnicodeHelpers, TrimCutLower) {
  EXPECT_EQ(trim_unicode_space("  \t\xE3\x80\x80word\xC2\xA0 "), "word");  // ideographic space, NBSP
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_lower("CLIPS \xC3\x89\xC3\x85"), "clips \xC3\xA9\xC3\xA5");
}

}  // namespace
}  // namespace vorlek
