// The library with the real FFmpeg: probing, thumbnails and camera tracks.
#include <gtest/gtest.h>

#include "core/log.h"
#include "library/library.h"
#include "library/media.h"
#include "support/library_fixture.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using test::LibraryFixture;
using test::read_file;
using test::run;

// Prepends quiet logging and -y, so an existing output is overwritten and only errors reach r.err;
// a nonzero exit fails the test with ffmpeg's stderr, and the ASSERT returns only from this
// helper, not from the calling test.
void ffmpeg_make(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// 4.5 s: red for 1 s, green for 1 s, then blue; one key frame at the start.
void make_color_video(const fs::path& out) {
  // Three lavfi colour sources joined end to end give 1 + 1 + 2.5 = 4.5 s at 25 fps, 112 frames; a
  // GOP of 500 frames keeps the first frame the only key frame, so a thumbnail seek has to decode
  // forward from the start to reach the right colour.
  ffmpeg_make({"-f", "lavfi", "-i", "color=c=red:s=320x240:d=1:r=25", "-f", "lavfi", "-i",
               "color=c=green:s=320x240:d=1:r=25", "-f", "lavfi", "-i", "color=c=blue:s=320x240:d=2.5:r=25",
               "-filter_complex", "[0][1][2]concat=n=3:v=1:a=0", "-c:v", "libx264", "-g", "500", "-pix_fmt",
               "yuv420p", out.string()});
}

// The average colour of a picture as r, g, b.
std::vector<int> average_rgb(const fs::path& picture) {
  // Scaling to a single pixel averages the whole picture, and rgb24 rawvideo to stdout leaves
  // exactly three bytes: red, green, blue.
  auto r = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", picture.string(), "-vf", "scale=1:1",
                "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  // A failed run or any output other than three bytes gives an empty vector, which callers catch
  // with their size check.
  if (r.exit_code != 0 || r.out.size() != 3) return {};
  // The cast through unsigned char keeps bytes above 127 as 128..255 instead of negative ints.
  return {static_cast<unsigned char>(r.out[0]), static_cast<unsigned char>(r.out[1]),
          static_cast<unsigned char>(r.out[2])};
}

TEST(LibraryMedia, VideoIsProbedAndGetsAThumbnailFromAThirdIn) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  LibraryFixture f;
  fs::path video = f.dir / "Clip 2024-05-01 21-04-09.mp4";
  make_color_video(video);
  NewClipOptions opts;
  opts.tracks = {"Game", "Mic"};
  auto v = add_clip_record(*f.lib, video, opts);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["type"], "video");
  EXPECT_EQ((*v)["kind"], "clip");
  EXPECT_EQ((*v)["title"], "Clip 2024-05-01 21-04-09");
  // Duration, width and height come from probing the file, and the title is the file name without
  // its extension.
  EXPECT_NEAR((*v)["duration"].get<double>(), 4.5, 0.05);
  EXPECT_EQ((*v)["width"], 320);
  EXPECT_EQ((*v)["height"], 240);
  fs::path thumb = (*v)["thumb"].get<std::string>();
  ASSERT_TRUE(fs::exists(thumb));
  // Seek 1.50 s lands in the green second.
  auto rgb = average_rgb(thumb);
  ASSERT_EQ(rgb.size(), 3u);
  // The lossy H.264 and JPEG steps shift pure colours, hence bands: green above 100, red and blue
  // below 60.
  EXPECT_GT(rgb[1], 100);
  EXPECT_LT(rgb[0], 60);
  EXPECT_LT(rgb[2], 60);
}

// A third of the duration is used while it stays small: 4.5 gives 1.50, but 60 gives 2.00 rather
// than 20; zero, negative and NaN durations all give 0.00. Putting -ss before -i makes ffmpeg seek
// in the input, then one frame is scaled to 640 wide with an even height and written as JPEG at
// quality 4.
TEST(LibraryMedia, ThumbnailSeeksInTheInput) {
  struct Case {
    double duration;
    const char* seek;
  } cases[] = {{4.5, "1.50"}, {60, "2.00"}, {0, "0.00"}, {-3, "0.00"}, {std::nan(""), "0.00"}};
  for (const auto& c : cases) {
    auto args = thumbnail_args("/v.mp4", "/t.jpg", c.duration);
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], "-ss");
    EXPECT_EQ(args[1], c.seek) << c.duration;
    EXPECT_EQ(args[2], "-i");
    EXPECT_EQ(args[3], "/v.mp4");
    EXPECT_EQ(args, (std::vector<std::string>{"-ss", c.seek, "-i", "/v.mp4", "-frames:v", "1", "-vf",
                                              "scale=640:-2", "-q:v", "4", "/t.jpg"}));
  }
}

TEST(LibraryMedia, UnreadableVideoIsStoredWithoutThumbnail) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  test::DataHome home;
  LibraryFixture f;
  // A text file under a video name: the record must still be added, with zero duration and width,
  // no thumbnail file, and a thumbnail failure line in the log.
  auto v = add_clip_record(*f.lib, f.file("broken.mp4", "not a video"), {});
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["duration"], 0.0);
  EXPECT_EQ((*v)["width"], 0);
  EXPECT_FALSE(fs::exists((*v)["thumb"].get<std::string>()));
  EXPECT_TRUE(f.on_disk().contains((*v)["id"].get<std::string>()));
  EXPECT_NE(read_file(log_path()).find("Thumbnail mislukt: "), std::string::npos);
}

TEST(LibraryMedia, CameraAspectFromTheTrack) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  test::TempDir d;
  struct Case {
    const char* size;
    double aspect;
  } cases[] = {{"1280x720", 1280.0 / 720.0}, {"640x480", 640.0 / 480.0}};
  for (const auto& c : cases) {
    fs::path cam = d / (std::string(c.size) + ".mkv");
    ffmpeg_make({"-f", "lavfi", "-i", std::string("color=c=gray:d=0.2:s=") + c.size, "-c:v", "libx264",
                 cam.string()});
    // The aspect is the camera track's width over height, e.g. 1280 / 720 = 1.777…; a null camPath
    // falls back to 16:9.
    EXPECT_DOUBLE_EQ(camera_aspect(json{{"camPath", cam.string()}}), c.aspect) << c.size;
  }
  EXPECT_DOUBLE_EQ(camera_aspect(json{{"camPath", nullptr}}), 16.0 / 9.0);
}

}  // namespace
}  // namespace vorlek
