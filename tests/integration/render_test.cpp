// Joining and rendering with the real FFmpeg on segments made the way the
// buffer makes them (its video options, 2 s Matroska segments, a list.csv),
// from a flash-and-beep source: a white frame and a 1 kHz beep at the start
// of every second, a 440 Hz second track and a small camera stream.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "media/ff.h"
#include "recorder/buffer_args.h"
#include "recorder/recorder.h"
#include "recorder/render.h"
#include "recorder/segments.h"
#include "support/media_checks.h"
#include "support/test_util.h"

namespace vorlek::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kFrame = 1.0 / 30;

class RenderOnSegments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    segments_ = new TempDir();
    std::vector<std::string> argv = {
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
        "testsrc2=size=320x180:rate=30,drawbox=c=white:t=fill:enable='lt(mod(t,1),0.034)'", "-f", "lavfi", "-i",
        "sine=f=1000:sample_rate=48000,volume=enable='gte(mod(t,1),0.05)':volume=0", "-f", "lavfi", "-i",
        "sine=f=440:sample_rate=48000", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30", "-t", "14.5",
        // The buffer's own mix of its tracks first, at their volumes.
        "-filter_complex", "[1:a]volume=1.00[m0];[2:a]volume=0.70[m1];"
        "[m0][m1]amix=inputs=2:normalize=0:dropout_transition=0[mix]",
        "-map", "0:v", "-map", "3:v", "-map", "[mix]", "-map", "1:a", "-map", "2:a"};
    for (const auto& a : buffer_video_args("libx264", 800, ":v:0")) argv.push_back(a);
    for (const auto& a : buffer_video_args("libx264", 300, ":v:1")) argv.push_back(a);
    const fs::path dir = segments_->path();
    for (const std::string& a : std::vector<std::string>{"-pix_fmt", "yuv420p", "-preset", "ultrafast", "-force_key_frames:v:0", "expr:gte(t,n_forced*1)",
          "-force_key_frames:v:1", "expr:gte(t,n_forced*1)", "-c:a", "aac", "-b:a", "160k", "-b:a:0", "192k",
          "-max_interleave_delta",
          "0", "-f", "segment", "-segment_time", "2", "-segment_format", "matroska", "-reset_timestamps", "1",
          "-segment_wrap", "20", "-segment_list", (dir / "list.csv").string(), "-segment_list_type", "csv",
          "-segment_list_size", "20", (dir / "seg%04d.mkv").string()}) {
      argv.push_back(a);
    }
    auto r = run(argv, {}, {}, 120s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete segments_;
    segments_ = nullptr;
  }

  // The segments joined with their list durations, as the save joins them,
  // and the start of a clip of `seconds` on a video frame.
  fs::path joined(double seconds) {
    std::string list;
    for (const auto& s : list_buffer_segments(segments_->path())) list += concat_list_line(s.path, s.duration);
    write_file(work / "concat.txt", list);
    auto r = join_clip_segments(work / "concat.txt", work / "joined.mkv", seconds, work / "frames.txt");
    EXPECT_TRUE(r) << r.error();
    start = frame_aligned_start(read_file(work / "frames.txt"), 0, seconds);
    EXPECT_TRUE(start);
    return work / "joined.mkv";
  }

  // The joined file with the buffer's layout: the mix, then the tracks.
  static RenderSource from(fs::path path, bool concat = false, bool mix_ready = true) {
    RenderSource src(std::move(path));
    src.concat = concat;
    src.audio_first = 1;
    src.mix_ready = mix_ready;
    return src;
  }

  // Copies of the newest segments as the save takes them (the newest cut in
  // the middle, as a segment being written is), each with its listed length.
  std::vector<ClipPiece> copies() {
    std::vector<ClipPiece> pieces;
    const auto listed = list_buffer_segments(segments_->path());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const fs::path copy = work / fmt::format("p{:04}.mkv", i);
      fs::copy_file(listed[i].path, copy);
      pieces.push_back({copy, listed[i].duration});
    }
    const fs::path& newest = pieces.back().path;
    fs::resize_file(newest, fs::file_size(newest) / 2);
    pieces.back().duration.reset();
    return pieces;
  }

  static TempDir* segments_;
  DataHome home;
  TempDir work;
  std::shared_ptr<SettingsStore> store = load_settings_from(home.data() / "settings.json");
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>(store, nullptr);
  std::vector<AudioTrack> tracks = {{"game", "Game", 1.0}, {"mic", "Microfoon", 0.7}};
  std::optional<double> start;
};
TempDir* RenderOnSegments::segments_ = nullptr;

// What every copied clip of 10 s must be: exact, continuous, the mix first
// with the tracks behind it, picture and sound in step, the camera apart.
void expect_copied_clip(const fs::path& clip, const RenderResult& r) {
  EXPECT_FALSE(r.camera_baked);
  EXPECT_FALSE(r.camera_rect);
  const json info = probe_streams(clip);
  ASSERT_TRUE(info.is_object());
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 10.0, kFrame);
  ASSERT_EQ(info["streams"].size(), 4u);  // the camera stays out of the clip
  EXPECT_EQ(info["streams"][0]["codec_type"], "video");
  EXPECT_EQ(info["streams"][1]["disposition"]["default"], 1);  // the mix
  EXPECT_EQ(info["streams"][2]["disposition"]["default"], 0);
  EXPECT_EQ(info["streams"][3]["disposition"]["default"], 0);
  EXPECT_TRUE(starts_on_key_frame(clip));

  const auto video = frame_times(clip, "v:0");
  ASSERT_GT(video.size(), 290u);
  EXPECT_LE(largest_gap(video), 1.5 * kFrame);

  const std::string mix = decode_audio(clip, 0, 2, 6), beep = decode_audio(clip, 1, 2, 6),
                    tone = decode_audio(clip, 2, 2, 6);
  EXPECT_GT(tone_share(tone, 440), 0.9);
  EXPECT_LT(tone_share(beep, 440), 0.01);
  EXPECT_GT(tone_share(mix, 440), 0.3);
  EXPECT_GT(tone_share(mix, 1000), 0.002);  // a beep of 50 ms a second
  EXPECT_LT(tone_share(tone, 1000), 0.0005);

  const auto flashes = flash_onsets(clip);
  EXPECT_GE(flashes.size(), 9u);
  for (double offset : flash_to_beep_offsets(flashes, beep_onsets(clip, 1), 0)) EXPECT_LE(std::abs(offset), kFrame);

  ASSERT_TRUE(r.camera_file);
  EXPECT_EQ(r.camera_file->filename(), clip.stem().string() + ".cam.tmp.mkv");
  const json cam = probe_streams(*r.camera_file);
  ASSERT_TRUE(cam.is_object());
  EXPECT_EQ(cam["streams"].size(), 1u);
  EXPECT_EQ(cam["streams"][0]["width"], 160);
}

TEST_F(RenderOnSegments, ACopiedClipIsExactContinuousAndInSync) {
  const fs::path clip = work / "Clip 2024-05-01 21-04-09.mp4";
  auto r = render_clip(*rec, from(joined(10)), clip, 10, tracks, true, 320, 180, 800, false, start);
  ASSERT_TRUE(r) << r.error();
  expect_copied_clip(clip, *r);
}

// One FFmpeg run from the copies: the start and length worked out from the
// copies' frames are those the joined file gives, and the clip is as good.
TEST_F(RenderOnSegments, OneRunFromTheCopiesGivesTheSameClip) {
  const std::vector<ClipPiece> pieces = copies();
  for (double seconds : {4.0, 10.0, 13.0, 30.0}) {
    SCOPED_TRACE(seconds);
    auto plan = plan_one_pass(pieces, seconds);
    ASSERT_TRUE(plan);
    // The old way over the same copies: joined, frames listed by FFmpeg.
    std::string list;
    for (const auto& p : pieces) list += concat_list_line(p.path, p.duration);
    write_file(work / "concat.txt", list);
    ASSERT_TRUE(join_clip_segments(work / "concat.txt", work / "j.mkv", seconds, work / "f.txt"));
    const auto want = frame_aligned_start(read_file(work / "f.txt"), 0, seconds);
    ASSERT_TRUE(want);
    EXPECT_NEAR(plan->start, *want, 1e-6);
    EXPECT_NEAR(plan->length, std::min(seconds, probe_media(work / "j.mkv").duration - *want), kFrame);
  }

  auto plan = plan_one_pass(pieces, 10);
  ASSERT_TRUE(plan);
  write_file(work / "list.txt", plan->list);
  const fs::path clip = work / "one.mp4";
  auto r = render_clip(*rec, from(work / "list.txt", true), clip, 10, tracks, true, 320, 180, 800, false, plan->start);
  ASSERT_TRUE(r) << r.error();
  expect_copied_clip(clip, *r);

  // A piece that is no Matroska file: no plan, so the save joins instead.
  write_file(work / "junk.mkv", "not a segment");
  std::vector<ClipPiece> broken = pieces;
  broken.push_back({work / "junk.mkv", std::nullopt});
  EXPECT_FALSE(plan_one_pass(broken, 10));
}

// A volume changed since the buffer started: its mix is not taken, the clip
// mixes the tracks again at the volumes it asks for.
TEST_F(RenderOnSegments, AChangedVolumeMixesTheTracksAgain) {
  const fs::path clip = work / "remixed.mp4";
  const std::vector<AudioTrack> quiet_beep = {{"game", "Game", 0.0}, {"mic", "Microfoon", 0.7}};
  auto r = render_clip(*rec, from(joined(6), false, false), clip, 6, quiet_beep, false, 320, 180, 800, false, start);
  ASSERT_TRUE(r) << r.error();
  const std::string mix = decode_audio(clip, 0, 1, 4), beep = decode_audio(clip, 1, 1, 4);
  EXPECT_GT(tone_share(beep, 1000), 0.002);
  EXPECT_LT(tone_share(mix, 1000), 0.0005);
  EXPECT_GT(tone_share(mix, 440), 0.9);
}

TEST_F(RenderOnSegments, ABakedCameraIsBurntInAndAFailedBakeIsRetriedWithout) {
  store->set("cameraBake", true);
  store->set("cameraPos", "tl");
  const fs::path clip = work / "baked.mp4";
  const fs::path source = joined(4);
  auto r = render_clip(*rec, from(source), clip, 4, tracks, true, 320, 180, 800, false, start);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->camera_baked);
  EXPECT_EQ(r->camera_rect, (json{{"x", 24}, {"y", 24}, {"w", 70}, {"h", 40}}));
  const json info = probe_streams(clip);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["streams"].size(), 4u);
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 4.0, 2 * kFrame);
  EXPECT_TRUE(r->camera_file);

  // A joined file without the camera stream: the bake fails, the render
  // without it succeeds, and the camera file is left out.
  const fs::path no_cam = work / "nocam.mkv";
  auto cut = run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", source.string(), "-map", "0:v:0", "-map", "0:a",
                  "-c", "copy", no_cam.string()});
  ASSERT_EQ(cut.exit_code, 0) << cut.err;
  auto retried = render_clip(*rec, from(no_cam), work / "retry.mp4", 4, tracks, true, 320, 180, 800, false);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_FALSE(retried->camera_baked);
  EXPECT_FALSE(retried->camera_rect);
  EXPECT_FALSE(retried->camera_file);
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find("Opslaan met camera-overlay mislukt, opnieuw zonder: "), std::string::npos);
  EXPECT_NE(log.find("Camera-bestand mislukt: "), std::string::npos);
}

TEST_F(RenderOnSegments, AJoinThatFailsSaysWhy) {
  write_file(work / "concat.txt", concat_list_line(work / "missing.mkv"));
  auto r = join_clip_segments(work / "concat.txt", work / "joined.mkv", 10);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing.mkv"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace vorlek::test
