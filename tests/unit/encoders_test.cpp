// Encoder options as golden lists, the encoders.json cache, the choice from
// the setting, and giving up a failed hardware encoder. Probes run against a
// fake FFmpeg that logs each call and succeeds for the names it is told.
#include "recorder/encoders.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_ctx.h"
#include "core/json.h"
#include "edit/effects.h"
#include "edit/export.h"
#include "edit/montage.h"
#include "recorder/render.h"
#include "support/recorder_fakes.h"
#include "support/test_util.h"

namespace vorlek {
namespace {
using Args = std::vector<std::string>;

// Builds the expected "-threads" value through the same x264_thread_count on this machine's
// processor count, so the golden lists below hold on any host.
std::string threads() { return std::to_string(x264_thread_count(std::thread::hardware_concurrency())); }

TEST(EncoderArgs, GoldenOptionLists) {
  struct Case {
    const char* name;
    std::uint32_t kbps;
    const char* suffix;
    bool pix;
    Args expected;
  };
  // Rates are derived from kbps. At 16000, maxrate is 1.5x (24000) and bufsize is 2x (32000). At
  // 6001, maxrate is 9001.5, written as 9002. At 1 kbps both maxrate and bufsize become "2k". At
  // the largest 32-bit value, maxrate stays 4294967295 rather than 1.5x. The suffix goes on every
  // per-stream option but not on "-threads". The pix flag appends nv12 for QSV and yuv420p for
  // x264.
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
  // Only the last four arguments are checked: the pixel format, then variable frame rate output.
  Args out = encoder_output_args("h264_qsv", 6000);
  EXPECT_EQ(Args(out.end() - 4, out.end()), (Args{"-pix_fmt:v", "nv12", "-fps_mode", "vfr"}));
  out = encoder_output_args("h264_vaapi", 6000);
  // For VA-API the output pixel format is "vaapi" rather than nv12, matching frames that the
  // upload chain has already put on the device.
  EXPECT_EQ(Args(out.end() - 4, out.end()), (Args{"-pix_fmt:v", "vaapi", "-fps_mode", "vfr"}));
  // Only VA-API needs a device option, and it names the render node. The others get an empty list.
  EXPECT_EQ(encoder_device_args("h264_vaapi"), (Args{"-vaapi_device", "/dev/dri/renderD128"}));
  EXPECT_EQ(encoder_device_args("h264_nvenc"), Args{});
}

// The video label a run maps after its filter graph, with that graph's chains.
struct MappedVideo {
  std::vector<std::string> chains;
  std::string label;
};
// Splits the value after "-filter_complex" on ';' into chains and keeps the first "-map" value as
// the video label.
MappedVideo mapped_video(const Args& args) {
  MappedVideo out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-filter_complex") {
      std::string graph = args[i + 1];
      // The loop runs while at <= size, so "a;b" gives "a" then "b", a trailing ';' adds one empty
      // chain, and an empty graph gives one empty chain.
      for (std::size_t at = 0; at <= graph.size();) {
        const std::size_t end = std::min(graph.find(';', at), graph.size());
        out.chains.push_back(graph.substr(at, end - at));
        at = end + 1;
      }
    } else if (args[i] == "-map" && out.label.empty()) {
      out.label = args[i + 1];
    }
  }
  return out;
}

// A VA-API run in FFmpeg's documented form: the render node opened before
// the first input, the picture uploaded to it at the end of the chain the
// encoder reads. On every road that re-encodes video.
TEST(EncoderArgs, VaapiRunsOpenTheDeviceAndUploadAtTheEndOfTheVideoChain) {
  // The VA-API form bundles three parts: device options for the front of the command, a chain
  // suffix that uploads frames, and the usual output options.
  const VideoEncoderArgs vaapi = encoder_render_args("h264_vaapi", 6000);
  EXPECT_EQ(vaapi.device, (Args{"-vaapi_device", "/dev/dri/renderD128"}));
  EXPECT_EQ(vaapi.upload, "format=nv12,hwupload");
  EXPECT_EQ(vaapi.output, encoder_output_args("h264_vaapi", 6000));
  // Encoders that read frames from memory keep their plain form.
  for (const char* name : {"libx264", "h264_nvenc", "h264_qsv"}) {
    const VideoEncoderArgs plain = encoder_render_args(name, 6000);
    EXPECT_TRUE(plain.device.empty()) << name;
    EXPECT_TRUE(plain.upload.empty()) << name;
  }

  // One run bakes the camera into the clip. The copy below instead asks for the key overlay filter
  // with no baking.
  RenderInputs render;
  render.joined = "/w/joined.mkv";
  render.clip = "/s/clip.mp4";
  render.seconds = 10;
  render.tracks = {{"game", "Game", 1}};
  render.bake = true;
  render.encoder_output = vaapi;
  RenderInputs overlay = render;
  overlay.bake = false;
  overlay.key_overlay_requested = true;
  overlay.key_overlay_filter = "[0:v:0]drawbox=w=10:h=10[vk]";

  const json clip = {{"path", "/c.mp4"}, {"type", "video"}, {"tracks", {"Game", "Discord"}}, {"duration", 20}};
  MediaProbe probe;
  probe.width = 1920;
  probe.height = 1080;
  probe.has_audio = true;
  probe.duration = 10;
  const json zoom = json::array({{{"type", "zoom"}, {"at", 1}, {"len", 2}}});
  const std::vector<MontageClip> clips = {{"a", "/v/a.mp4", 5, 1080, true}, {"b", "/v/b.mp4", 5, 1080, true}};
  // The montage builder asks for encoder arguments per bit rate. This callback ignores the rate
  // and always answers with the VA-API form.
  const auto enc = [&](std::uint32_t) { return vaapi; };

  const std::pair<const char*, Args> runs[] = {
      {"clip with the camera burnt in", render_clip_args(render).args},
      {"clip with the key overlay", render_clip_args(overlay).args},
      {"export", build_export_plan(clip, json::object(), {2, 5}, false, false, vaapi, "/o.mp4", "/sfx").args},
      {"effects pass", build_effects_plan("/p.mp4", probe, zoom, 0, 10, vaapi, "/p.fx.part.mp4").args},
      {"montage", build_montage_plan(clips, json::object(), enc, std::nullopt, "/m.mp4", "/m.jpg").args},
  };
  for (const auto& [name, args] : runs) {
    SCOPED_TRACE(name);
    ASSERT_GE(args.size(), 2u);
    // The device options must be the first two arguments, ahead of every "-i", so the device is
    // open before any input is read.
    EXPECT_EQ(Args(args.begin(), args.begin() + 2), vaapi.device);
    const MappedVideo video = mapped_video(args);
    EXPECT_EQ(video.label, "[venc]");
    // Exactly one chain uploads, and it feeds the mapped label from the
    // picture another chain made.
    std::vector<std::string> uploads;
    for (const auto& c : video.chains) {
      if (c.find("hwupload") != std::string::npos) uploads.push_back(c);
    }
    ASSERT_EQ(uploads.size(), 1u) << json(video.chains).dump();
    // For example, "[vx]format=nv12,hwupload[venc]" passes here, and the substr below takes "[vx]"
    // as its input label.
    const std::string& up = uploads[0];
    ASSERT_TRUE(up.ends_with("]format=nv12,hwupload[venc]")) << up;
    const std::string from = up.substr(0, up.find(']') + 1);
    // Some other chain must contain that label past its start, that is, as an output it produces
    // rather than an input it reads.
    EXPECT_TRUE(std::any_of(video.chains.begin(), video.chains.end(), [&](const std::string& c) {
      const auto at = c.find(from);
      return c != up && at != std::string::npos && at > 0;
    }))
        << from << " is made by no chain: " << json(video.chains).dump();
    // The codec name must follow the plain "-c:v" option, with no stream suffix.
    const auto codec = std::find(args.begin(), args.end(), "h264_vaapi");
    ASSERT_NE(codec, args.end());
    EXPECT_EQ(*(codec - 1), "-c:v");
  }
}

// Exports, effects and montages take the encoder the recorder detected, in
// the form that encoder needs: the wiring set-up installs.
TEST(EncoderArgs, RendersOfTheLibraryUseTheDetectedVaapiEncodersForm) {
  test::DataHome home;
  reset_encoder_cache_for_tests();
  // The cache lists VA-API first with the current version, so detection reads it instead of
  // probing.
  test::write_file(encoder_cache_path(), R"({"encoders":["h264_vaapi","libx264"],"version":"2.3.2"})");
  // Building the context installs the source render_encoder consults. "auto" then resolves to the
  // first cached encoder.
  auto ctx = build_app_ctx(AppCtxOptions{});
  const RenderEncoder chosen = render_encoder("auto");
  EXPECT_EQ(chosen.name, "h264_vaapi");
  const VideoEncoderArgs args = chosen.output_args(8000);
  EXPECT_EQ(args.device, (Args{"-vaapi_device", "/dev/dri/renderD128"}));
  EXPECT_EQ(args.upload, "format=nv12,hwupload");
  EXPECT_EQ(args.output, encoder_output_args("h264_vaapi", 8000));
  // Encoder state is process-wide. Clearing the installed source and the cache keeps it from
  // leaking into later tests.
  set_render_encoder_source(nullptr);
  reset_encoder_cache_for_tests();
}

TEST(EncoderArgs, X264ThreadsAreHalfTheProcessorsAtLeastTwo) {
  // Half the processors by integer division, never fewer than 2: 0, 1, 4 and 5 give 2, 7 gives 3,
  // and 64 gives 32.
  const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {16, 8}, {64, 32}};
  for (auto [cpus, expected] : cases) EXPECT_EQ(x264_thread_count(cpus), expected) << cpus;
}

// A fake FFmpeg whose probes succeed for `working` encoders; every call is
// logged to calls.log.
struct ProbeFixture {
  test::DataHome home;
  test::TempDir scratch;
  std::unique_ptr<test::FakeFfmpeg> ff;

  // The default pattern "__none__" appears in no probe command, so every hardware probe fails
  // unless a test names one.
  explicit ProbeFixture(const std::string& working_pattern = "__none__", const std::string& delay = "0") {
    // Reset first so a detection left in memory by an earlier test cannot skip the probes counted
    // here.
    reset_encoder_cache_for_tests();
    // The fake script appends its whole argument line to calls.log and sleeps for delay. It exits
    // 0 when that line contains working_pattern; otherwise it prints an error and exits 1.
    ff = std::make_unique<test::FakeFfmpeg>("echo \"$*\" >> " + (scratch / "calls.log").string() + "; sleep " +
                                            delay + "; case \"$*\" in *'" + working_pattern +
                                            "'*) exit 0;; esac; echo 'Cannot load' >&2; exit 1");
  }
  ~ProbeFixture() { reset_encoder_cache_for_tests(); }
  // Each invocation appends exactly one line. So the newline count is the call count, and a
  // missing log means no calls.
  int calls() const {
    if (!std::filesystem::exists(scratch / "calls.log")) return 0;
    std::string log = test::read_file(scratch / "calls.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  void write_cache(const std::string& text) { test::write_file(encoder_cache_path(), text); }
  std::string cache_text() { return test::read_file(encoder_cache_path()); }
};

TEST(DetectEncoders, ProbesEachHardwareEncoderAndCachesTheResult) {
  // Only the QSV probe succeeds. libx264 is added without a probe and always ends the list.
  ProbeFixture f("-c:v h264_qsv");
  EXPECT_EQ(detect_encoders(), (Args{"h264_qsv", "libx264"}));
  // Three calls, one per hardware encoder. The written cache records the result together with the
  // current version.
  EXPECT_EQ(f.calls(), 3);
  EXPECT_EQ(f.cache_text(), R"({"encoders":["h264_qsv","libx264"],"version":"2.3.2"})");
  std::string log = test::read_file(f.scratch / "calls.log");
  EXPECT_NE(log.find("-hide_banner -y -f lavfi -i color=c=black:s=640x360:r=30 -frames:v 5 -c:v h264_nvenc -f null -"),
            std::string::npos)
      << log;
  // The VA-API probe opens the render node and uploads to it in the same way real runs do.
  EXPECT_NE(log.find("-hide_banner -y -vaapi_device /dev/dri/renderD128 -f lavfi -i color=c=black:s=640x360:r=30 "
                     "-vf format=nv12,hwupload -frames:v 5 -c:v h264_vaapi -f null -"),
            std::string::npos)
      << log;
  // Later calls answer from memory.
  EXPECT_EQ(detect_encoders(), (Args{"h264_qsv", "libx264"}));
  // Still three calls: the second answer came from memory, not from the fake.
  EXPECT_EQ(f.calls(), 3);
}

TEST(DetectEncoders, CacheFileIsUsedOnlyWhenItFits) {
  struct Case {
    const char* file;
    Args expected;
    bool probed;
  };
  // A file with the right version and at least one string name is used as it stands, and
  // non-string entries are dropped. A list of only nvenc is not extended with libx264. The wrong
  // version, an empty or all-numeric list, a non-array, or unparsable text all lead to a fresh
  // probe, which rewrites the file.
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
    // 3 means a full probe, one call per hardware encoder; 0 means the file was trusted.
    EXPECT_EQ(f.calls(), c.probed ? 3 : 0) << c.file;
    if (c.probed) {
      EXPECT_EQ(f.cache_text(), R"({"encoders":["libx264"],"version":"2.3.2"})");
    }
  }
}

TEST(DetectEncoders, ConcurrentCallersShareOneDetection) {
  // Each probe sleeps 0.3 s, so four overlapping callers would add calls if each ran its own
  // detection.
  ProbeFixture f("__none__", "0.3");
  std::vector<std::thread> callers;
  std::vector<Args> results(4);
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { results[i] = detect_encoders(); });
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_EQ(r, Args{"libx264"});
  // Three calls in total, for four callers, show that all of them shared one detection.
  EXPECT_EQ(f.calls(), 3);
}

TEST(AvailableEncoders, SettingWinsOnlyWhenDetected) {
  ProbeFixture f;
  f.write_cache(R"({"encoders":["h264_nvenc","libx264"],"version":"2.3.2"})");
  // A setting that was not detected (qsv) gives the first detected encoder, as do "auto" and "".
  // "libx264" and the exact "h264_nvenc" give themselves.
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
  // At level 3 any hardware encoder falls back, whatever the text. Below that, the error must
  // mention the encoder or its API (nvenc by name, QSV/MFX, VAAPI). libx264 and an empty name
  // never fall back.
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
  // "h264_" is contained in every hardware probe command, so all three probes pass.
  ProbeFixture f("h264_");  // every hardware probe succeeds
  f.write_cache(R"({"encoders":["h264_nvenc","libx264"],"version":"2.3.2"})");
  EXPECT_EQ(available_encoders("auto"), "h264_nvenc");
  EXPECT_EQ(f.calls(), 0);

  // Giving up an encoder deletes the cache file, which forces the next detection to probe again.
  encoder_failed("h264_nvenc");
  EXPECT_FALSE(std::filesystem::exists(encoder_cache_path()));
  // Probed again; the failed one stays out for this process even though its
  // probe passes.
  EXPECT_EQ(detect_encoders(), (Args{"h264_vaapi", "h264_qsv", "libx264"}));
  // Three probes ran, yet nvenc, which passed its probe, is left out for the rest of this process.
  EXPECT_EQ(f.calls(), 3);
  // Asking for the given-up encoder yields the first remaining one.
  EXPECT_EQ(available_encoders("h264_nvenc"), "h264_vaapi");

  encoder_failed("h264_vaapi");
  encoder_failed("h264_qsv");
  EXPECT_EQ(available_encoders("auto"), "libx264");
  // libx264 stays available as the last resort.
  encoder_failed("libx264");  // never given up
  EXPECT_EQ(detect_encoders(), Args{"libx264"});
}

TEST(EncoderFallback, AFileListWithOnlyTheFailedEncoderFallsBackToX264) {
  ProbeFixture f;
  // The failure is recorded before the file is read. Removing nvenc leaves the cached list empty,
  // so only libx264 remains.
  encoder_failed("h264_nvenc");
  f.write_cache(R"({"encoders":["h264_nvenc"],"version":"2.3.2"})");
  EXPECT_EQ(detect_encoders(), Args{"libx264"});
}

}  // namespace
}  // namespace vorlek
