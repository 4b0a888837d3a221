// The key overlay drawn by the real FFmpeg through the clip renderer's
// argument list: the diagram's boxes are in the frames, and a held key is lit
// exactly while it was held.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "core/paths.h"
#include "media/ff.h"
#include "recorder/render.h"
#include "support/test_util.h"
#include "triggers/key_overlay.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// One frame at `t` as raw RGB.
std::string frame_at(const fs::path& video, double t, const fs::path& out) {
  auto r = run({"ffmpeg", "-nostdin", "-loglevel", "error", "-ss", std::to_string(t), "-i", path_to_string(video),
                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", path_to_string(out)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

Rgb pixel(const std::string& frame, int width, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  if (at + 2 >= frame.size()) return {};
  return {static_cast<unsigned char>(frame[at]), static_cast<unsigned char>(frame[at + 1]),
          static_cast<unsigned char>(frame[at + 2])};
}

TEST(KeyOverlayRender, BoxesAndAHeldKeyInTheFrames) {
  TempDir dir;
  const fs::path joined = dir / "joined.mkv";
  ASSERT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x808080:s=1920x1080:r=30",
                 "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-y", path_to_string(joined)})
                .exit_code,
            0);
  // W held from 1.0 s to 2.0 s of a 3 s clip that ends now.
  const Clock::time_point end{std::chrono::seconds(10000)};
  std::deque<KeyPressEvent> log = {{end - 2s, 8, true}, {end - 1s, 8, false}};

  RenderInputs in;
  in.joined = joined;
  in.clip = dir / "clip.mp4";
  in.seconds = 3;
  in.width = 1920;
  in.height = 1080;
  in.key_overlay_requested = true;
  in.key_overlay_filter = key_overlay_filter_from(log, "[0:v:0]", end, 3, 1080, false, key_overlay_font());
  in.encoder_output = {.output = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}};
  const RenderPlan plan = render_clip_args(in);
  auto rendered = run_ffmpeg(plan.args, plan.timeout);
  ASSERT_TRUE(rendered) << rendered.error();

  // At 1080 lines: u = 32, m = 27, the diagram's top at 880.2; W's box is
  // at (113, 915), Esc's at (27, 880), the mouse body at (283, 951).
  const int W = 1920;
  const std::string lit = frame_at(in.clip, 1.5, dir / "lit.rgb");
  const std::string dark = frame_at(in.clip, 0.5, dir / "dark.rgb");
  ASSERT_EQ(lit.size(), 1920u * 1080u * 3u);
  const Rgb w_lit = pixel(lit, W, 116, 918), w_dark = pixel(dark, W, 116, 918);
  EXPECT_GT(w_lit.b, 200);
  EXPECT_GT(w_lit.r, 90);
  EXPECT_LT(w_lit.g, 110);
  EXPECT_LT(w_dark.r, 80) << "the box darkens the grey picture";
  EXPECT_LT(w_dark.b, 80);
  const Rgb esc = pixel(lit, W, 30, 883), body = pixel(lit, W, 300, 970), outside = pixel(lit, W, 960, 300);
  EXPECT_LT(esc.r, 80);
  EXPECT_LT(body.r, 80);
  EXPECT_GT(outside.r, 110);  // the picture itself is untouched
  // Labels are drawn in white inside their boxes.
  auto whites = [&](const std::string& f, int x0, int y0) {
    int n = 0;
    for (int y = y0; y < y0 + 32; ++y) {
      for (int x = x0; x < x0 + 32; ++x) n += pixel(f, W, x, y).r > 180 ? 1 : 0;
    }
    return n;
  };
  EXPECT_GT(whites(dark, 27, 880), 5) << "Esc has its label";
  EXPECT_GT(whites(dark, 113, 915), 5) << "W has its label";
  EXPECT_EQ(whites(dark, 283 + 16, 951 + 16), 0) << "the mouse body has none";
}

}  // namespace
}  // namespace vorlek::test
