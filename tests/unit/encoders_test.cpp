// Encoder options as golden lists, the encoders.json cache, the choice from
// the setting, and giving up a failed hardware encoder. Probes run against a
// fake FFmpeg that logs each call and succeeds for the names it is told.
#include "recorder/encoders.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/recorder_fakes.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
using Args = std::vector<std::string>;

std::string threads() { return std::to_string(x264_thread_count(std::thread::hardware_concurrency())); }

TEST(EncoderArgs, GoldenOptionLists) {
  struct Case {
    const char* name;
    std::uint32_t kbps;
    const char* suffix;
    bool pix;
    Args expected;
  };
  const Case cases[] = {
      {"h264_nvenc", 16000, ":v:0", false,
       {"-c:v:0", "h264_nvenc", "-preset:v:0", "p4", "-rc:v:0", "vbr", "-cq:v:0", "21", "-b:v:0", "16000k",
        "-maxrate:v:0", "24000k", "-bufsize:v:0", "32000k"}},
      {"h264_vaapi", 3500, ":v:1", false,
       {"-c:v:1", "h264_vaapi", "-rc_mode:v:1", "VBR", "-b:v:1", "3500k", "-maxrate:v:1", "5250k"}},
      {"h264_qsv", 6001, ":v", true,
       {"-c:v", "h264_qsv", "-preset:v", "veryfast", "-b:v", "6001k", "-maxrate:v", "9002k", "-pix_fmt:v", "nv12"}},
      {"libx264", 10000, ":v:0", false,
       {"-c:v:0", "libx264", "-preset:v:0", "veryfast", "-crf:v:0", "20", "-maxrate:v:0", "15000k", "-bufsize:v:0",
        "20000k", "-threads", threads()}},
      // Unknown names, "auto" and "" get the x264 row.
      {"auto", 1000, ":v", true,
       {"-c:v", "libx264", "-preset:v", "veryfast", "-crf:v", "20", "-maxrate:v", "1500k", "-bufsize:v", "2000k",
        "-threads", threads(), "-pix_fmt:v", "yuv420p"}},
      {"", 1, ":v", false,
       {"-c:v", "libx264", "-preset:v", "veryfast", "-crf:v", "20", "-maxrate:v", "2k", "-bufsize:v", "2k",
        "-threads", threads()}},
      // maxrate held within 32 bits.
      {"h264_qsv", 4294967295u, ":v", false,
       {"-c:v", "h264_qsv", "-preset:v", "veryfast", "-b:v", "4294967295k", "-maxrate:v", "4294967295k"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_args(c.name, c.kbps, c.suffix, c.pix), c.expected) << c.name << " " << c.kbps;
  }
  Args out = encoder_output_args("h264_qsv", 6000);
  EXPECT_EQ(Args(out.end() - 4, out.end()), (Args{"-pix_fmt:v", "nv12", "-fps_mode", "vfr"}));
  out = encoder_output_args("h264_vaapi", 6000);
  EXPECT_EQ(Args(out.end() - 4, out.end()), (Args{"-pix_fmt:v", "vaapi", "-fps_mode", "vfr"}));
  EXPECT_EQ(encoder_device_args("h264_vaapi"), (Args{"-vaapi_device", "/dev/dri/renderD128"}));
  EXPECT_EQ(encoder_device_args("h264_nvenc"), Args{});
}

TEST(EncoderArgs, X264ThreadsAreHalfTheProcessorsAtLeastTwo) {
  const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {16, 8}, {64, 32}};
  for (auto [cpus, expected] : cases) EXPECT_EQ(x264_thread_count(cpus), expected) << cpus;
}

// A fake FFmpeg whose probes succeed for `working` encoders; every call is
// logged to calls.log.
struct ProbeFixture {
  test::DataHome home;
  test::TempDir scratch;
  std::unique_ptr<test::FakeFfmpeg> ff;

  explicit ProbeFixture(const std::string& working_pattern = "__none__", const std::string& delay = "0") {
    reset_encoder_cache_for_tests();
    ff = std::make_unique<test::FakeFfmpeg>("echo \"$*\" >> " + (scratch / "calls.log").string() + "; sleep " +
                                            delay + "; case \"$*\" in *'" + working_pattern +
                                            "'*) exit 0;; esac; echo 'Cannot load' >&2; exit 1");
  }
  ~ProbeFixture() { reset_encoder_cache_for_tests(); }
  int calls() const {
    if (!std::filesystem::exists(scratch / "calls.log")) return 0;
    std::string log = test::read_file(scratch / "calls.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  void write_cache(const std::string& text) { test::write_file(encoder_cache_path(), text); }
  std::string cache_text() { return test::read_file(encoder_cache_path()); }
};

TEST(DetectEncoders, ProbesEachHardwareEncoderAndCachesTheResult) {
  ProbeFixture f("-c:v h264_qsv");
  EXPECT_EQ(detect_encoders(), (Args{"h264_qsv", "libx264"}));
  EXPECT_EQ(f.calls(), 3);
  EXPECT_EQ(f.cache_text(), R"({"encoders":["h264_qsv","libx264"],"version":"2.3.2"})");
  std::string log = test::read_file(f.scratch / "calls.log");
  EXPECT_NE(log.find("-hide_banner -y -f lavfi -i color=c=black:s=640x360:r=30 -frames:v 5 -c:v h264_nvenc -f null -"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("-hide_banner -y -vaapi_device /dev/dri/renderD128 -f lavfi -i color=c=black:s=640x360:r=30 "
                     "-vf format=nv12,hwupload -frames:v 5 -c:v h264_vaapi -f null -"),
            std::string::npos)
      << log;
  // Later calls answer from memory.
  EXPECT_EQ(detect_encoders(), (Args{"h264_qsv", "libx264"}));
  EXPECT_EQ(f.calls(), 3);
}

TEST(DetectEncoders, CacheFileIsUsedOnlyWhenItFits) {
  struct Case {
    const char* file;
    Args expected;
    bool probed;
  };
  const Case cases[] = {
      {R"({ "version": "2.3.2", "encoders": ["h264_nvenc", "libx264"] })", {"h264_nvenc", "libx264"}, false},
      {R"({"encoders":[5,"libx264"],"version":"2.3.2"})", {"libx264"}, false},
      {R"({"encoders":["h264_nvenc"],"version":"2.3.2"})", {"h264_nvenc"}, false},  // used as it stands
      {R"({"encoders":["h264_nvenc","libx264"],"version":"2.3.1"})", {"libx264"}, true},
      {R"({"encoders":[],"version":"2.3.2"})", {"libx264"}, true},
      {R"({"encoders":[1,2],"version":"2.3.2"})", {"libx264"}, true},
      {R"({"encoders":"libx264","version":"2.3.2"})", {"libx264"}, true},
      {"not json", {"libx264"}, true},
  };
  for (const auto& c : cases) {
    ProbeFixture f;
    f.write_cache(c.file);
    EXPECT_EQ(detect_encoders(), c.expected) << c.file;
    EXPECT_EQ(f.calls(), c.probed ? 3 : 0) << c.file;
    if (c.probed) {
      EXPECT_EQ(f.cache_text(), R"({"encoders":["libx264"],"version":"2.3.2"})");
    }
  }
}

TEST(DetectEncoders, ConcurrentCallersShareOneDetection) {
  ProbeFixture f("__none__", "0.3");
  std::vector<std::thread> callers;
  std::vector<Args> results(4);
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { results[i] = detect_encoders(); });
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_EQ(r, Args{"libx264"});
  EXPECT_EQ(f.calls(), 3);
}

TEST(AvailableEncoders, SettingWinsOnlyWhenDetected) {
  ProbeFixture f;
  f.write_cache(R"({"encoders":["h264_nvenc","libx264"],"version":"2.3.2"})");
  const std::pair<const char*, const char*> cases[] = {{"h264_qsv", "h264_nvenc"}, {"libx264", "libx264"},
                                                       {"auto", "h264_nvenc"},     {"", "h264_nvenc"},
                                                       {"h264_nvenc", "h264_nvenc"}, {"H264_NVENC", "h264_nvenc"}};
  for (auto [setting, expected] : cases) EXPECT_EQ(available_encoders(setting), expected) << setting;
}

TEST(EncoderFallback, DecidesOnLevelOrTheNameInTheError) {
  struct Case {
    const char* encoder;
    std::uint8_t level;
    const char* error;
    bool expected;
  };
  const Case cases[] = {
      {"h264_nvenc", 3, "anything", true},
      {"h264_nvenc", 1, "[h264_nvenc @ 0x1] OpenEncodeSessionEx failed", true},
      {"h264_qsv", 0, "Error initializing an internal MFX session: QSV unsupported", true},
      {"h264_vaapi", 2, "Failed to initialise VAAPI connection", true},
      {"h264_nvenc", 2, "Connection refused", false},
      {"libx264", 3, "libx264 broke", false},
      {"", 3, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_fallback_needed(c.encoder, c.level, c.error), c.expected) << c.encoder << " " << c.error;
  }
}

TEST(EncoderFallback, AFailedEncoderIsGivenUpAndTheOthersProbedAgain) {
  ProbeFixture f("h264_");  // every hardware probe succeeds
  f.write_cache(R"({"encoders":["h264_nvenc","libx264"],"version":"2.3.2"})");
  EXPECT_EQ(available_encoders("auto"), "h264_nvenc");
  EXPECT_EQ(f.calls(), 0);

  encoder_failed("h264_nvenc");
  EXPECT_FALSE(std::filesystem::exists(encoder_cache_path()));
  // Probed again; the failed one stays out for this process even though its
  // probe passes.
  EXPECT_EQ(detect_encoders(), (Args{"h264_vaapi", "h264_qsv", "libx264"}));
  EXPECT_EQ(f.calls(), 3);
  EXPECT_EQ(available_encoders("h264_nvenc"), "h264_vaapi");

  encoder_failed("h264_vaapi");
  encoder_failed("h264_qsv");
  EXPECT_EQ(available_encoders("auto"), "libx264");
  encoder_failed("libx264");  // never given up
  EXPECT_EQ(detect_encoders(), Args{"libx264"});
}

TEST(EncoderFallback, AFileListWithOnlyTheFailedEncoderFallsBackToX264) {
  ProbeFixture f;
  encoder_failed("h264_nvenc");
  f.write_cache(R"({"encoders":["h264_nvenc"],"version":"2.3.2"})");
  EXPECT_EQ(detect_encoders(), Args{"libx264"});
}

}  // namespace
}  // namespace vorlek
