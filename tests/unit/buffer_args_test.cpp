// The buffer FFmpeg's argument list and filter graph as golden lists.
#include "recorder/buffer_args.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "recorder/encoders.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
using Args = std::vector<std::string>;
using test::ScopedEnv;

// Baseline: a 1920×1080 screen at offset 1920,0 on display :99, scaled to 1280×720 at 60 fps and
// 8363 kbps with libx264, in a ring of 23 segments.
BufferPlan screen_plan() {
  BufferPlan p;
  p.session_dir = "/tmp/buf/s1";
  p.x11_display = ":99";
  p.display_x = 1920;
  p.display_y = 0;
  p.source_width = 1920;
  p.source_height = 1080;
  p.width = 1280;
  p.height = 720;
  p.fps = 60;
  p.kbps = 8363;
  p.encoder = "libx264";
  p.wrap = 23;
  return p;
}

// Returns the value after the first occurrence of an option, so for repeated options such as -i it
// gives the first input. It returns "<absent>" when the option is missing or is the last argument.
std::string after(const Args& a, const std::string& option) {
  auto it = std::find(a.begin(), a.end(), option);
  return it == a.end() || it + 1 == a.end() ? "<absent>" : *(it + 1);
}

// The thread count comes from the same function the arguments use, so the golden list does not
// depend on this machine's core count.
TEST(BufferArgs, ScreenWithoutAudioGolden) {
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", std::nullopt);
  const std::string threads = std::to_string(x264_thread_count(std::thread::hardware_concurrency()));
  // Worked from the plan: maxrate is 1.5 × 8363 = 12544.5, shown as 12545k, and bufsize is 2 ×
  // 8363 = 16726k. A key frame is forced every second inside 2 s segments. Both the segment wrap
  // and the list size are the plan's 23.
  const Args expected = {
      "-hide_banner", "-loglevel", "error", "-nostats",
      "-f", "x11grab", "-framerate", "60", "-video_size", "1920x1080", "-thread_queue_size", "64", "-i", ":99+1920,0",
      "-filter_complex", "[0:v]scale=1280:720:flags=bilinear,format=yuv420p[v0]", "-map", "[v0]",
      "-c:v:0", "libx264", "-preset:v:0", "veryfast", "-crf:v:0", "20", "-maxrate:v:0", "12545k",
      "-bufsize:v:0", "16726k", "-threads", threads, "-bf:v:0", "0",
      "-force_key_frames:v:0", "expr:gte(t,n_forced*1)",
      "-max_interleave_delta", "0", "-f", "segment", "-segment_time", "2", "-segment_format", "matroska",
      "-reset_timestamps", "1", "-segment_wrap", "23", "-segment_list", "/tmp/buf/s1/list.csv",
      "-segment_list_type", "csv", "-segment_list_size", "23", "/tmp/buf/s1/seg%04d.mkv"};
  EXPECT_EQ(buffer_ffmpeg_args(screen_plan()), expected);
}

// Window capture overrides the fake-capture variable. Raw BGRA frames come from pipe:0 at the
// window's 1280×720. Inputs are numbered with the audio first (0–2), then the camera (3), then the
// window (4).
TEST(BufferArgs, AudioWebcamAndWindowNumberTheInputs) {
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", "1");  // window capture wins over it
  BufferPlan p = screen_plan();
  p.window = true;
  p.source_width = 1280;
  p.source_height = 720;
  p.audio_inputs = {"unix:/run/a0/s", "unix:/run/a1/s", "unix:/run/a2/s"};
  p.tracks = {{"game", "Spel", 1}, {"discord", "Discord", 0.5}, {"mic", "Microfoon", 0.75}};
  p.camera = "/dev/video2";
  Args a = buffer_ffmpeg_args(p);

  // In window mode the first audio input gets no -isync or wall-clock options; it starts directly
  // with its raw-format options.
  EXPECT_EQ(Args(a.begin() + 4, a.begin() + 18),
            (Args{"-f", "s16le", "-ar", "48000", "-ac", "2", "-probesize", "32", "-analyzeduration", "0",
                  "-thread_queue_size", "2048", "-i", "unix:/run/a0/s"}));
  EXPECT_EQ(std::count(a.begin(), a.end(), "-i"), 5);
  const Args inputs_tail = {"-f", "v4l2", "-thread_queue_size", "512", "-i", "/dev/video2", "-f", "rawvideo",
                            "-pix_fmt", "bgra", "-thread_queue_size", "64", "-s", "1280x720", "-framerate", "60",
                            "-i", "pipe:0"};
  auto pos = std::search(a.begin(), a.end(), inputs_tail.begin(), inputs_tail.end());
  EXPECT_NE(pos, a.end());
  // The sources are mixed into a first track, each at its volume.
  EXPECT_EQ(after(a, "-filter_complex"),
            "[4:v]setpts=N/(60*TB),format=yuv420p[v0];[3:v]fps=30,scale=w=-2:h='min(720,ih)',format=yuv420p[c0];"
            "[0:a]volume=1.00[m0];[1:a]volume=0.50[m1];[2:a]volume=0.75[m2];"
            "[m0][m1][m2]amix=inputs=3:normalize=0:dropout_transition=0[mix]");
  const Args maps = {"-map", "[v0]", "-map", "[c0]", "-map", "[mix]", "-map", "0:a:0", "-map", "1:a:0",
                     "-map", "2:a:0"};
  EXPECT_NE(std::search(a.begin(), a.end(), maps.begin(), maps.end()), a.end());
  // The camera stream: same encoder at 3500 kbps, no B-frames, a key frame
  // every second like the screen, titled "Camera".
  EXPECT_EQ(after(a, "-c:v:1"), "libx264");
  EXPECT_EQ(after(a, "-maxrate:v:1"), "5250k");
  EXPECT_EQ(after(a, "-bf:v:1"), "0");
  EXPECT_EQ(after(a, "-force_key_frames:v:1"), "expr:gte(t,n_forced*1)");
  EXPECT_EQ(after(a, "-metadata:s:v:1"), "title=Camera");
  // The mix is track 0 at 192k, and the other audio tracks use the 160k default. The titles are
  // "Mix" followed by each track's label in plan order.
  const Args audio = {"-c:a", "aac", "-b:a", "160k", "-b:a:0", "192k", "-metadata:s:a:0", "title=Mix",
                      "-metadata:s:a:1", "title=Spel", "-metadata:s:a:2", "title=Discord", "-metadata:s:a:3",
                      "title=Microfoon", "-max_interleave_delta"};
  EXPECT_NE(std::search(a.begin(), a.end(), audio.begin(), audio.end()), a.end());
}

// With screen capture, the screen input comes after the audio inputs, so here it is input 2.
TEST(BufferArgs, ScreenSoundIsPlacedByTheScreensClock) {
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", std::nullopt);
  BufferPlan p = screen_plan();
  p.audio_inputs = {"unix:/run/a0/s", "unix:/run/a1/s"};
  p.tracks = {{"all", "Geluid", 1}, {"mic", "Microfoon", 0.5}};
  Args a = buffer_ffmpeg_args(p);
  // Each sound input takes its start from the wall clock and is shifted to
  // the screen's start (input 2).
  const Args first = {"-isync", "2", "-use_wallclock_as_timestamps", "1", "-f", "s16le"};
  EXPECT_EQ(Args(a.begin() + 4, a.begin() + 10), first);
  EXPECT_EQ(std::count(a.begin(), a.end(), "-isync"), 2);
  // Each source is shifted back by 1024 samples, then split into its own track and a
  // volume-weighted leg of the mix.
  EXPECT_EQ(after(a, "-filter_complex"),
            "[2:v]scale=1280:720:flags=bilinear,format=yuv420p[v0];"
            "[0:a]asetpts=N/SR/TB+STARTPTS-1024/SR/TB,asplit=2[a0][s0];[s0]volume=1.00[m0];"
            "[1:a]asetpts=N/SR/TB+STARTPTS-1024/SR/TB,asplit=2[a1][s1];[s1]volume=0.50[m1];"
            "[m0][m1]amix=inputs=2:normalize=0:dropout_transition=0[mix]");
  const Args maps = {"-map", "[v0]", "-map", "[mix]", "-map", "[a0]", "-map", "[a1]"};
  EXPECT_NE(std::search(a.begin(), a.end(), maps.begin(), maps.end()), a.end());

  // With one source the screen becomes input 1. There is no asplit and no amix, and the source
  // maps straight to the only audio track.
  p.audio_inputs.resize(1);
  p.tracks.resize(1);
  a = buffer_ffmpeg_args(p);
  EXPECT_EQ(after(a, "-isync"), "1");
  EXPECT_EQ(after(a, "-filter_complex"),
            "[1:v]scale=1280:720:flags=bilinear,format=yuv420p[v0];[0:a]asetpts=N/SR/TB+STARTPTS-1024/SR/TB[a0]");
  const Args one = {"-map", "[v0]", "-map", "[a0]", "-c:v:0"};
  EXPECT_NE(std::search(a.begin(), a.end(), one.begin(), one.end()), a.end());
}

// A single source keeps its own title on track 0, with no mix and no -b:a:0 override.
// buffer_has_mix is true only from two sources on.
TEST(BufferArgs, OneSourceKeepsItsTrackWithoutAMix) {
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", "1");
  BufferPlan p = screen_plan();
  p.audio_inputs = {"unix:/run/a0/s"};
  p.tracks = {{"mic", "Microfoon", 0.5}};
  Args a = buffer_ffmpeg_args(p);
  EXPECT_EQ(after(a, "-filter_complex").find("amix"), std::string::npos);
  EXPECT_EQ(std::count(a.begin(), a.end(), "[mix]"), 0);
  EXPECT_EQ(after(a, "-metadata:s:a:0"), "title=Microfoon");
  EXPECT_EQ(after(a, "-b:a:0"), "<absent>");
  EXPECT_FALSE(buffer_has_mix(1));
  EXPECT_TRUE(buffer_has_mix(2));
}

TEST(BufferArgs, VideoChains) {
  struct Case {
    const char* name;
    std::optional<std::string> fake;  // VORLEK_FAKE_CAPTURE
    std::string encoder;
    std::uint32_t width, height;
    std::string graph;
    std::string first_input;
  };
  // The fake source is generated at the source size, so there is no -i. A value that is not valid
  // text acts as unset. Equal sizes skip scaling. A scaled nvenc chain ends in nv12. vaapi
  // converts to nv12 and uploads to the card.
  const Case cases[] = {
      {"fake capture replaces the screen", "1", "libx264", 1280, 720,
       "testsrc2=size=1920x1080:rate=60,realtime,format=bgra,scale=1280:720:flags=bilinear,format=yuv420p[v0]",
       "<absent>"},
      {"a value that is not valid text is not set", "\xff", "libx264", 1920, 1080, "[0:v]format=yuv420p[v0]",
       ":99+1920,0"},
      {"same size: no scale", std::nullopt, "libx264", 1920, 1080, "[0:v]format=yuv420p[v0]", ":99+1920,0"},
      {"nvenc scaled takes nv12", std::nullopt, "h264_nvenc", 1280, 720,
       "[0:v]scale=1280:720:flags=bilinear,format=nv12[v0]", ":99+1920,0"},
      {"vaapi uploads to the card", std::nullopt, "h264_vaapi", 1920, 1080, "[0:v]format=nv12,hwupload[v0]",
       ":99+1920,0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each iteration's ScopedEnv lives only in that loop body.
    ScopedEnv fake("VORLEK_FAKE_CAPTURE", c.fake);
    BufferPlan p = screen_plan();
    p.encoder = c.encoder;
    p.width = c.width;
    p.height = c.height;
    Args a = buffer_ffmpeg_args(p);
    EXPECT_EQ(after(a, "-filter_complex"), c.graph);
    EXPECT_EQ(after(a, "-i"), c.first_input);
    // Every chain runs without B-frames. With no audio inputs there is no audio codec.
    EXPECT_EQ(after(a, "-bf:v:0"), "0");
    EXPECT_EQ(after(a, "-c:a"), "<absent>");
  }
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", std::nullopt);
  BufferPlan p = screen_plan();
  p.encoder = "h264_vaapi";
  Args a = buffer_ffmpeg_args(p);
  // vaapi names its render device right after the four global flags, before any input.
  EXPECT_EQ(Args(a.begin(), a.begin() + 6),
            (Args{"-hide_banner", "-loglevel", "error", "-nostats", "-vaapi_device", "/dev/dri/renderD128"}));
}

}  // namespace
}  // namespace vorlek
