// The tests' own readers of flashes and beeps, on files made by the real
// FFmpeg: a clip cut from a running picture can start in the middle of a
// flash or a beep, and what began before the file is no onset.
#include <gtest/gtest.h>

#include "support/media_checks.h"
#include "support/test_util.h"

namespace vorlek::test {
namespace {

// A flash and a beep of 0.1 s every second, the file starting 0.05 s into
// one of them: both are on in the first frame and the first samples.
TEST(MediaChecks, AFlashOrBeepOnAtTheStartIsNoOnset) {
  TempDir t;
  const auto file = t / "mid-flash.mkv";
  const RunResult r =
      run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
           "color=c=0x303030:s=160x90:r=30:d=3.5,drawbox=w=iw:h=ih:color=white:t=fill:enable='lt(mod(t+0.05,1),0.1)'",
           "-f", "lavfi", "-i", "aevalsrc='0.25*sin(2*PI*1000*t)*lt(mod(t+0.05,1),0.1)':s=48000:c=stereo:d=3.5",
           "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const auto flashes = flash_onsets(file);
  ASSERT_EQ(flashes.size(), 3u) << json(flashes).dump();
  // The first frame at or after 0.95 s, then one a second.
  for (std::size_t i = 0; i < flashes.size(); ++i) EXPECT_NEAR(flashes[i], 0.95 + double(i), 1.0 / 30) << i;
  const auto beeps = beep_onsets(file, 0);
  ASSERT_EQ(beeps.size(), 3u) << json(beeps).dump();
  for (std::size_t i = 0; i < beeps.size(); ++i) EXPECT_NEAR(beeps[i], 0.95 + double(i), 0.001) << i;
}

}  // namespace
}  // namespace vorlek::test
