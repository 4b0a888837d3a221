// The buffer start's arithmetic, as a table of the documented examples.
#include "recorder/buffer_plan.h"

#include <gtest/gtest.h>

namespace vorlek {
namespace {

// Per the table: the output is never upscaled and is made even with the aspect kept, so 1367×769
// gives 1366×768. A resolution that is not text, including the number 1440, gives 1080. fps is
// clamped to 15–240, numeric text is read, and null gives 60. The bit rate is capped at 100000 and
// is computed from the unclamped fps.
TEST(BufferPlan, OutputSizeFrameRateAndBitRate) {
  struct Case {
    PixelSize source;
    json resolution, fps, quality;
    PixelSize out;
    std::uint32_t frames, kbps;
  };
  const Case cases[] = {
      {{2560, 1440}, "1080", 60, "high", {1920, 1080}, 60, 16000},
      {{1920, 1080}, "720", 60, "high", {1280, 720}, 60, 8363},
      {{1920, 1080}, "1440", 60, "medium", {1920, 1080}, 60, 10000},  // never upscaled
      {{1366, 768}, "720", 60, "high", {1280, 720}, 60, 8363},
      {{1367, 769}, "native", 60, "high", {1366, 768}, 60, 0},      // odd source: even, aspect kept
      {{640, 360}, "360", 60, "low", {640, 360}, 60, 1500},         // factor 0.1724 raised to 0.25
      {{3840, 2160}, "2160", 240, "high", {3840, 2160}, 240, 100000},  // capped
      {{1920, 1080}, nullptr, 10, 7, {1920, 1080}, 15, 2853},        // not a text: 1080; fps 10 -> 15
      {{3840, 2160}, 1440, 300, "high", {1920, 1080}, 240, 49363},   // rate from 300, not 240
      {{1920, 1080}, "1080", "30", "low", {1920, 1080}, 30, 3693},   // numeric text
      {{1920, 1080}, "1080", nullptr, "low", {1920, 1080}, 60, 6000},  // absent fps: 60
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution.dump() + " " + c.fps.dump() + " " + c.quality.dump());
    PixelSize out = plan_output_size(c.source, c.resolution);
    EXPECT_EQ(out, c.out);
    double f = fps_setting(c.fps);
    EXPECT_EQ(plan_fps(f), c.frames);
    // Rows with kbps 0 skip the bit-rate check.
    if (c.kbps) {
      EXPECT_EQ(plan_kbps(out.height, f, c.quality), c.kbps);
    }
  }
}

// Per the table: clip lengths below 15 are raised to 15, and text that is not a number gives 30.
// Segment counts include 30→23, 15→16, 300→158, 301→159 and 3600→1890. A disk cut applies only
// when free space is short: 4 GB gives 300 s, under 2 GB gives the 60 s floor, and 6 GB gives no
// cut. The segment count then follows the cut length.
TEST(BufferPlan, LengthSegmentsAndDiskCut) {
  struct Case {
    json clip_setting;
    std::uint32_t kbps;
    std::uint64_t free_bytes;
    double clip;
    std::optional<double> cut;
    std::uint32_t segments;
  };
  const std::uint64_t plenty = 1000000000000ull;
  const Case cases[] = {
      {30, 16000, plenty, 30, std::nullopt, 23},
      {15, 16000, plenty, 15, std::nullopt, 16},
      {5, 16000, plenty, 15, std::nullopt, 16},  // clamped to 15
      {300, 16000, plenty, 300, std::nullopt, 158},
      {301, 16000, plenty, 301, std::nullopt, 159},
      {3600, 16000, plenty, 3600, std::nullopt, 1890},
      {"abc", 16000, plenty, 30, std::nullopt, 23},
      {600, 16000, 4000000000ull, 600, 300.0, 158},  // needs ~5.94 GB
      {600, 16000, 1500000000ull, 600, 60.0, 38},    // under 2 GB: the 60 s floor
      {600, 16000, 6000000000ull, 600, std::nullopt, 315},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip_setting.dump() + " free " + std::to_string(c.free_bytes));
    double clip = plan_clip_seconds(c.clip_setting);
    EXPECT_EQ(clip, c.clip);
    auto cut = plan_disk_cut(clip, c.kbps, c.free_bytes);
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(plan_segment_count(cut.value_or(clip)), c.segments);
  }
}

}  // namespace
}  // namespace vorlek
