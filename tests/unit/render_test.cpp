// The concat list format, the segment being written, and the clip render's
// argument lists.
#include "recorder/render.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/test_util.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Splits on every single space and keeps empty pieces. Expected lists therefore contain no spaces
// inside an argument, which is why the clip path with spaces is pushed separately.
Args split(const std::string& text) {
  Args out;
  std::string cur;
  for (char c : text) {
    if (c == ' ') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

TEST(ConcatList, QuotesPathsAndCarriesDurations) {
  EXPECT_EQ(concat_list_line("/tmp/w/p0000.mkv"), "file '/tmp/w/p0000.mkv'\n");
  // A single quote becomes '\'' (close, escaped quote, reopen), and the backslash is turned into a
  // slash.
  EXPECT_EQ(concat_list_line("/tmp/it's/a\\b.mkv"), "file '/tmp/it'\\''s/a/b.mkv'\n");
  // A duration adds a second line with six decimals.
  EXPECT_EQ(concat_list_line("/tmp/w/p0001.mkv", 2.021), "file '/tmp/w/p0001.mkv'\nduration 2.021000\n");
}

TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  EXPECT_EQ(cut_at_char_boundary("abc", 5), "abc");
  EXPECT_EQ(cut_at_char_boundary("abcdef", 3), "abc");
  // A limit of 3 would fall inside the two-byte é, so the cut drops back to "ab".
  EXPECT_EQ(cut_at_char_boundary("ab\xC3\xA9", 3), "ab");         // é is two bytes
  EXPECT_EQ(cut_at_char_boundary("a\xE2\x9A\xA1z", 3), "a");       // ⚡ is three bytes
  EXPECT_EQ(cut_at_char_boundary("a\xE2\x9A\xA1z", 4), "a\xE2\x9A\xA1");
}

TEST(CurrentSegment, TheOneAfterTheNewestListedWhenItIsNewer) {
  test::TempDir dir;
  auto touch = [&](const std::string& name, time_t mtime) {
    test::write_file(dir / name, "x");
    utimbuf t{mtime, mtime};
    ::utime((dir / name).c_str(), &t);
  };
  // An empty directory has no current segment.
  EXPECT_EQ(current_segment_path(dir.path(), 23), std::nullopt);
  touch("seg0000.mkv", 1000);
  EXPECT_EQ(current_segment_path(dir.path(), 23), dir / "seg0000.mkv");  // nothing listed yet

  for (int i = 1; i <= 22; ++i) touch(fmt::format("seg{:04}.mkv", i), 1000 + i);
  test::write_file(dir / "list.csv", "seg0021.mkv,42.0,44.0\nseg0022.mkv,44.0,46.0\n");
  // The list ends at seg0022. With wrap 23 the next is (22 + 1) % 23 = 0. Its mtime of 1000 is
  // older than seg0022's 1022, so it belongs to the last round.
  EXPECT_EQ(current_segment_path(dir.path(), 23), std::nullopt);  // seg0000 is last round's
  touch("seg0000.mkv", 1022);
  // An equal mtime of 1022 is enough.
  EXPECT_EQ(current_segment_path(dir.path(), 23), dir / "seg0000.mkv");  // as new counts
  EXPECT_EQ(current_segment_path(dir.path(), 30), std::nullopt);         // seg0023 does not exist

  test::write_file(dir / "list.csv", "seg0005.mkv,10,12\n");
  // After seg0005 comes seg0006, whose mtime 1006 is newer than 1005.
  EXPECT_EQ(current_segment_path(dir.path(), 23), dir / "seg0006.mkv");
  // With wrap treated as 1, (5 + 1) % 1 = 0 gives seg0000. Its mtime of 1022 is newer.
  EXPECT_EQ(current_segment_path(dir.path(), 0), dir / "seg0000.mkv");  // wrap 0 counts as 1
  touch("segX.mkv", 2000);
  test::write_file(dir / "list.csv", "segX.mkv,10,12\n");
  // A listed name without a segment number gives no current segment.
  EXPECT_EQ(current_segment_path(dir.path(), 23), std::nullopt);
}

// No start is set, so the input is read from the end with -sseof for 30 s.
RenderInputs two_tracks() {
  RenderInputs in;
  in.joined = "/w/joined.mkv";
  in.clip = "/v/Clip 2024-05-01 21-04-09.mp4";
  in.seconds = 30;
  in.tracks = {{"game", "Game", 1.0}, {"mic", "Microfoon", 0.7}};
  in.encoder_output = {.output = {"-c:v", "libx264", "-b:v", "8000k"}};
  return in;
}

TEST(RenderArgs, CopyModeMixesTheTracksIntoAFirstTrack) {
  RenderPlan plan = render_clip_args(two_tracks());
  EXPECT_TRUE(plan.copy_mode);
  // In copy mode the video is copied. The tracks are mixed at their volumes into [mix], which is
  // encoded to AAC 192k as audio stream 0, titled Mix and set as default. Each source track
  // follows as a copy with disposition 0. A timeout of 180 s is expected.
  Args want = split(
      "-sseof -30 -i /w/joined.mkv -filter_complex "
      "[0:a:0]volume=1.00[a0];[0:a:1]volume=0.70[a1];[a0][a1]amix=inputs=2:normalize=0:dropout_transition=0[mix] "
      "-map 0:v:0 -c:v copy -map [mix] -map 0:a:0 -map 0:a:1 -c:a:0 aac -b:a:0 192k -metadata:s:a:0 title=Mix "
      "-disposition:a:0 default -c:a:1 copy -metadata:s:a:1 title=Game -disposition:a:1 0 -c:a:2 copy "
      "-metadata:s:a:2 title=Microfoon -disposition:a:2 0 -t 30 -movflags +faststart");
  want.push_back("/v/Clip 2024-05-01 21-04-09.mp4");
  EXPECT_EQ(plan.args, want);
  EXPECT_EQ(plan.timeout, std::chrono::seconds(180));
  EXPECT_FALSE(plan.camera_rect);
}

// The buffer's own mix (audio stream 0) and its tracks behind it: a copy when
// the volumes are those the buffer mixed at, else mixed again from the
// tracks; read from the segment copies' concat list in one run, the camera
// copied out by the same run.
TEST(RenderArgs, TheBuffersMixIsCopiedOrMadeAgainFromItsTracks) {
  RenderInputs in = two_tracks();
  in.joined = "/w/list.txt";
  in.concat = true;
  in.start = 12.345;
  in.audio_first = 1;
  in.mix_ready = true;
  in.camera_out = "/v/c.cam.tmp.mkv";
  // audio_first = 1 makes audio stream 0 the buffer's own mix and puts the tracks from stream 1
  // on. With mix_ready the mix is copied. The camera goes to a second output mapping 0:v:1.
  Args want = split(
      "-ss 12.345 -f concat -safe 0 -i /w/list.txt -map 0:v:0 -c:v copy -map 0:a:0 -map 0:a:1 -map 0:a:2 "
      "-c:a:0 copy -metadata:s:a:0 title=Mix -disposition:a:0 default -c:a:1 copy -metadata:s:a:1 title=Game "
      "-disposition:a:1 0 -c:a:2 copy -metadata:s:a:2 title=Microfoon -disposition:a:2 0 -t 30 -movflags +faststart");
  want.push_back("/v/Clip 2024-05-01 21-04-09.mp4");
  for (const char* a : {"-map", "0:v:1", "-c", "copy", "/v/c.cam.tmp.mkv"}) want.push_back(a);
  EXPECT_EQ(render_clip_args(in).args, want);

  in.mix_ready = false;  // a volume changed since the buffer started
  in.camera_out.reset();
  const Args again = render_clip_args(in).args;
  // The concat input takes 8 arguments, so -filter_complex sits at index 8. The rebuilt mix reads
  // the tracks from 0:a:1 and 0:a:2.
  EXPECT_EQ(Args(again.begin() + 8, again.begin() + 10),
            (Args{"-filter_complex", "[0:a:1]volume=1.00[a0];[0:a:2]volume=0.70[a1];"
                                     "[a0][a1]amix=inputs=2:normalize=0:dropout_transition=0[mix]"}));
  const Args maps = {"-map", "[mix]", "-map", "0:a:1", "-map", "0:a:2", "-c:a:0", "aac", "-b:a:0", "192k"};
  EXPECT_NE(std::search(again.begin(), again.end(), maps.begin(), maps.end()), again.end());

  // When re-encoding, asplit feeds each track both to the mix and to its own output.
  in.key_overlay_requested = true;  // re-encoding splits the tracks after the mix
  const Args encoded = render_clip_args(in).args;
  const std::string graph = encoded[std::find(encoded.begin(), encoded.end(), "-filter_complex") - encoded.begin() + 1];
  EXPECT_NE(graph.find("[0:a:1]asplit=2[m0][c0];[m0]volume=1.00[a0];[0:a:2]asplit=2[m1][c1]"), std::string::npos)
      << graph;
}

TEST(RenderArgs, TrackCountsAndLengths) {
  struct Case {
    std::string what;
    std::vector<AudioTrack> tracks;
    std::optional<double> seconds;
    std::string want;
  };
  // With no tracks there are no audio options. A single track is copied alone with its title, and
  // its volume is not applied. With seconds unset there is neither -sseof nor -t.
  const std::vector<Case> cases = {
      {"no sound", {}, 7.5, "-sseof -7.5 -i J -map 0:v:0 -c:v copy -t 7.5 -movflags +faststart C"},
      {"one track keeps its title, volume not applied",
       {{"all", "Geluid", 0.5}},
       std::nullopt,
       "-i J -map 0:v:0 -c:v copy -map 0:a:0 -c:a copy -metadata:s:a:0 title=Geluid -movflags +faststart C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RenderInputs in;
    in.joined = "J";
    in.clip = "C";
    in.seconds = c.seconds;
    in.tracks = c.tracks;
    in.length = 2000;
    RenderPlan plan = render_clip_args(in);
    EXPECT_EQ(plan.args, split(c.want));
  }
}

TEST(RenderArgs, ReEncodeWithABakedCameraAndAKeyOverlayRequest) {
  RenderInputs in = two_tracks();
  in.bake = true;
  in.camera_pos = "tl";
  in.key_overlay_requested = true;  // no filter offered: the camera chain stands
  RenderPlan plan = render_clip_args(in);
  EXPECT_FALSE(plan.copy_mode);
  const auto graph = std::find(plan.args.begin(), plan.args.end(), "-filter_complex");
  ASSERT_NE(graph, plan.args.end());
  // The camera is scaled to 422×238 and overlaid 24 px from the top-left corner. A key overlay
  // request with no filter leaves [vc] as the final video label.
  EXPECT_EQ(*(graph + 1),
            "[0:v:1]fps=30,scale=422:238[cam];[0:v:0][cam]overlay=24:24:eof_action=pass[vc];"
            "[0:a:0]asplit=2[m0][c0];[m0]volume=1.00[a0];[0:a:1]asplit=2[m1][c1];[m1]volume=0.70[a1];"
            "[a0][a1]amix=inputs=2:normalize=0:dropout_transition=0[mix]");
  Args tail(graph + 2, plan.args.end());
  // When re-encoding, the mix gets AAC 192k and each track gets AAC 160k.
  Args want = split(
      "-map [vc] -c:v libx264 -b:v 8000k -map [mix] -map [c0] -map [c1] -c:a:0 aac -b:a:0 192k "
      "-metadata:s:a:0 title=Mix -disposition:a:0 default -c:a:1 aac -metadata:s:a:1 title=Game -disposition:a:1 0 "
      "-b:a:1 160k -c:a:2 aac -metadata:s:a:2 title=Microfoon -disposition:a:2 0 -b:a:2 160k -t 30 -movflags "
      "+faststart");
  want.push_back("/v/Clip 2024-05-01 21-04-09.mp4");
  EXPECT_EQ(tail, want);
  EXPECT_EQ(plan.camera_rect, (json{{"x", 24}, {"y", 24}, {"w", 422}, {"h", 238}}));
  // Baking raises the timeout from 180 s to 360 s.
  EXPECT_EQ(plan.timeout, std::chrono::seconds(360));

  // Bottom right (also for an unknown or empty corner), and a key overlay
  // filter that is offered takes the chain on.
  for (const std::string pos : {"br", "xx", ""}) {
    in.camera_pos = pos;
    in.key_overlay_filter = "[vc]drawtext=text=k[vk]";
    plan = render_clip_args(in);
    // Anything other than "tl" goes bottom right: x = 1920 - 422 - 24 = 1474 and y = 1080 - 238 -
    // 24 = 818.
    EXPECT_EQ(plan.camera_rect, (json{{"x", 1920 - 422 - 24}, {"y", 1080 - 238 - 24}, {"w", 422}, {"h", 238}}));
    EXPECT_NE(std::find(plan.args.begin(), plan.args.end(), "[vk]"), plan.args.end());
  }
}

TEST(RenderArgs, KeyOverlayWithoutFilterGoesThroughNull) {
  RenderInputs in;
  in.joined = "J";
  in.clip = "C";
  in.seconds = 10;
  in.tracks = {{"all", "Geluid", 1}};
  in.key_overlay_requested = true;
  in.height = 2160;
  in.encoder_output = {.output = {"-c:v", "libx264"}};
  RenderPlan plan = render_clip_args(in);
  // With no filter offered, the video passes through null and the single track through anull. Both
  // therefore come from the filter graph. A single track uses -c:a without an index.
  EXPECT_EQ(plan.args, split("-sseof -10 -i J -filter_complex [0:v:0]null[vn];[0:a:0]anull[c0] -map [vn] -c:v "
                             "libx264 -map [c0] -c:a aac -metadata:s:a:0 title=Geluid -b:a 192k -t 10 -movflags "
                             "+faststart C"));
  EXPECT_EQ(plan.timeout, std::chrono::seconds(480));  // 2^2 x 12 x 10
}

TEST(RenderArgs, FrameAlignedStart) {
  // 30 frames a second read from position 20; the last ends 10 s after 0.
  std::string crc = "#software: Lavf59.27.100\n#tb 0: 1/1000\n#media_type 0: video\n";
  // Frames have pts of i*100/3 ms in a 1/1000 time base. They start at -100 ms and the last one
  // ends at 300*100/3 = 10000 ms, which is 10 s.
  for (int i = -3; i < 300; ++i) {
    const int pts = i * 100 / 3;
    crc += fmt::format("0, {:10}, {:10}, {:8}, 100, 0xabc\n", pts, pts, (i + 1) * 100 / 3 - pts);
  }
  // The nearest frame to 10 s minus seconds is added to 20. A 0.01 s offset snaps to 0 and 0.02 s
  // snaps to the frame at 33 ms. Anything before the first frame clamps to -0.1 s.
  for (const auto& [seconds, want] : std::vector<std::pair<double, double>>{
           {10, 20.0}, {9.99, 20.0}, {9.98, 20.033}, {12, 20.0 - 0.1}, {30, 20.0 - 0.1}}) {
    SCOPED_TRACE(seconds);
    const auto start = frame_aligned_start(crc, 20, seconds);
    ASSERT_TRUE(start);
    EXPECT_NEAR(*start, want, 1e-9);
  }
  // A header alone has no frames, so there is no result.
  EXPECT_EQ(frame_aligned_start("#tb 0: 1/1000\n", 5, 10), std::nullopt);
  EXPECT_EQ(frame_aligned_start("0, 1, 1, 33, 9, 0x1\n", 5, 10), std::nullopt);  // no time base

  // An explicit start without concat is placed as -ss before the input.
  RenderInputs in = two_tracks();
  in.start = 12.5;
  const Args args = render_clip_args(in).args;
  EXPECT_EQ(Args(args.begin(), args.begin() + 4), (Args{"-ss", "12.5", "-i", "/w/joined.mkv"}));
}

}  // namespace
}  // namespace vorlek
