// probe_media against files made by the real FFmpeg.
#include <gtest/gtest.h>

#include "media/ff.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
using namespace std::chrono_literals;

// Fails the current test with FFmpeg's error text when the command does not succeed within 60
// seconds.
void make_media(const std::vector<std::string>& args) {
  auto r = run_ffmpeg(args, 60s);
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST(ProbeMedia, ReadsDurationSizeAndSound) {
  test::TempDir t;
  const auto av = t / "av.mkv";
  const auto audio = t / "audio.m4a";
  const auto many = t / "many.mkv";
  // Two lavfi inputs, a 320x240 test pattern at 10 frames per second and a sine tone, both lasting
  // 2 s, so the probe should report about 2.0 s, 320x240 and sound.
  make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=2", "-f", "lavfi", "-i",
              "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", av.string()});
  make_media({"-f", "lavfi", "-i", "sine=duration=1.5", "-c:a", "aac", audio.string()});
  // One video and 40 audio streams: FFmpeg's description runs to several
  // kilobytes, with "Duration:" near its start.
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=5:duration=3", "-f", "lavfi",
                                   "-i", "sine=duration=3", "-map", "0:v"};
  // Each "-map 1:a" pair maps the same sine input again, so the output holds 41 streams: one video
  // and 40 audio.
  for (int i = 0; i < 40; ++i) {
    args.push_back("-map");
    args.push_back("1:a");
  }
  // Codec options and the output path go after all the maps, as FFmpeg expects output options
  // before the output file.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le", many.string()});
  make_media(args);

  MediaProbe p = probe_media(av);
  EXPECT_NEAR(p.duration, 2.0, 0.1);
  EXPECT_EQ(p.width, 320u);
  EXPECT_EQ(p.height, 240u);
  EXPECT_TRUE(p.has_audio);

  p = probe_media(audio);
  EXPECT_NEAR(p.duration, 1.5, 0.1);
  // An audio-only file reports width and height as 0.
  EXPECT_EQ(p.width, 0u);
  EXPECT_EQ(p.height, 0u);
  EXPECT_TRUE(p.has_audio);

  p = probe_media(many);
  EXPECT_NEAR(p.duration, 3.0, 0.1);
  EXPECT_EQ(p.width, 160u);
  EXPECT_EQ(p.height, 120u);

  // A path that was never written gives an all-zero probe with has_audio false, not an exception.
  p = probe_media(t / "missing.mkv");
  EXPECT_EQ(p.duration, 0.0);
  EXPECT_EQ(p.width, 0u);
  EXPECT_EQ(p.height, 0u);
  EXPECT_FALSE(p.has_audio);
}

}  // namespace
}  // namespace vorlek
