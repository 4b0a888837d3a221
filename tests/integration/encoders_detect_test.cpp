// Encoder detection with the real FFmpeg: no card encoder works here.
#include <gtest/gtest.h>

#include "recorder/encoders.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

TEST(EncoderDetection, RealFfmpegAnswersX264AndCachesIt) {
  test::DataHome home;
  reset_encoder_cache_for_tests();
  EXPECT_EQ(detect_encoders(), std::vector<std::string>{"libx264"});
  EXPECT_EQ(test::read_file(encoder_cache_path()), R"({"encoders":["libx264"],"version":"2.3.2"})");
  EXPECT_EQ(available_encoders("h264_nvenc"), "libx264");
  reset_encoder_cache_for_tests();
}

}  // namespace
}  // namespace vorlek
