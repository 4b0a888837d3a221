// Failure recovery's rules: which part a failure takes out, the level it
// steps to and the notice, what a handled failure leaves in the state, and
// when the failed buffer's segments still join a clip.
#include "recorder/recovery.h"

#include <gtest/gtest.h>

#include "recorder/buffer_args.h"
#include "recorder/save.h"
#include "support/recorder_fakes.h"

namespace vorlek {
namespace {

// The track index decides which output stream an audio track sits on. Here game is index 0 and
// discord is index 1.
const std::vector<AudioTrack> kGameDiscord = {{"game", "Game", 1}, {"discord", "Discord", 1}};
// These are the expected notice texts for escalation to levels 1, 2 and 3 and for the two kinds of
// camera failure.
const char* kLevel1 = "Replay-buffer herstart na een fout.";
const char* kLevel2 = "Overgeschakeld op standaard-audio (al het systeemgeluid). Clippen werkt gewoon.";
const char* kLevel3 = "Veilige modus: opnemen zonder camera en met standaard-audio. Clippen werkt gewoon.";
const char* kCamBusy =
    "Camera lukt niet: hij is waarschijnlijk in gebruik door Discord, OBS, Teams of je browser. Vorlek probeert het "
    "over 2 minuten opnieuw.";
const char* kCamError = "Camera gaf een fout en staat even uit. Vorlek probeert het over 2 minuten opnieuw.";

// The first eight fields build FailureFacts. The last five are the FailureStep the classifier
// should return.
struct Case {
  const char* name;
  const char* text;
  bool camera_on;
  std::vector<AudioTrack> tracks;
  std::set<std::string> disabled;
  bool gpu_path;
  bool gpu_off;
  std::uint8_t level;
  // expected
  FailureCulprit culprit;
  const char* audio_key;
  std::uint8_t new_level;
  bool new_gpu_off;
  std::string notice;
};

TEST(FailureClassification, Table) {
  using C = FailureCulprit;
  // Without a mix, stream 0 is the screen. With the camera on, stream 1 is the camera and track i
  // is stream 2 + i. Without it, track i is stream 1 + i. Escalation raises the level by one up to
  // 3. An audio, camera or GPU culprit keeps the current level. A GPU culprit sets gpu_off without
  // a notice, and reaching level 3 sets gpu_off too.
  const Case cases[] = {
      {"stream 2 with camera: first track", "Error submitting a packet to the muxer for ost#0:2", true, kGameDiscord,
       {}, false, false, 0, C::audio, "game", 1, false, "Game-audio tijdelijk uitgezet door een fout. De replay-buffer loopt door."},
      {"stream 2 without camera: second track", "Error on Output stream #0:2 (aac)", false, kGameDiscord, {}, false,
       false, 0, C::audio, "discord", 1, false,
       "Discord-audio tijdelijk uitgezet door een fout. De replay-buffer loopt door."},
      {"track already left out escalates", "ost#0:1 failed", false, kGameDiscord, {"game"}, false, false, 1,
       C::escalate, "", 2, false, kLevel2},
      {"audio keeps a higher level", "vost#0:1", false, kGameDiscord, {}, false, false, 2, C::audio, "game", 2, false,
       "Game-audio tijdelijk uitgezet door een fout. De replay-buffer loopt door."},
      {"stream 1 with camera", "OUTPUT STREAM 0:1 broke", true, kGameDiscord, {}, false, false, 0, C::camera, "", 0,
       false, kCamError},
      {"screen stream is no culprit", "ost#0:0 error", false, kGameDiscord, {}, false, false, 0, C::escalate, "", 1,
       false, kLevel1},
      {"stream past the tracks", "ost#0:7", false, kGameDiscord, {}, false, false, 1, C::escalate, "", 2, false,
       kLevel2},
      {"v4l2 busy camera", "[video4linux2,v4l2 @ 0x1] ioctl(VIDIOC_STREAMON): Device or resource busy", true, {}, {},
       false, false, 0, C::camera, "", 0, false, kCamBusy},
      {"camera words without a camera", "/dev/video0: No such file or directory", false, {}, {}, false, false, 0,
       C::camera, "", 0, false, kCamError},
      {"vaapi on the GPU path switches silently", "Failed to initialise VAAPI connection", false, kGameDiscord, {},
       true, false, 1, C::gpu, "", 1, true, ""},
      {"GPU words win over a named track", "hwupload failed on ost#0:1", false, kGameDiscord, {}, true, false, 0,
       C::gpu, "", 0, true, ""},
      {"hwmap with the GPU already off escalates", "hwmap failed", false, {}, {}, true, true, 1, C::escalate, "", 2,
       true, kLevel2},
      {"GPU words on the CPU path escalate", "nvenc missing", false, {}, {}, false, false, 0, C::escalate, "", 1,
       false, kLevel1},
      {"level 2 to safe mode turns the GPU off", "Conversion failed!", false, {}, {}, false, false, 2, C::escalate,
       "", 3, true, kLevel3},
      {"level 3 stays", "", false, {}, {}, false, false, 3, C::escalate, "", 3, true, kLevel3},
  };
  // The mix flag is false, so the numbering in the table's comment holds.
  for (const Case& c : cases) {
    // These buffers make no mix: the rule's arithmetic over the tracks alone.
    FailureFacts f{c.text, c.camera_on, false, c.tracks, c.disabled, c.gpu_path, c.gpu_off, c.level};
    FailureStep s = classify_recorder_failure(f);
    EXPECT_EQ(s.culprit, c.culprit) << c.name;
    EXPECT_EQ(s.audio_key, c.audio_key) << c.name;
    EXPECT_EQ(s.fallback_level, c.new_level) << c.name;
    EXPECT_EQ(s.gpu_off, c.new_gpu_off) << c.name;
    EXPECT_EQ(s.notice, c.notice) << c.name;
  }
}

// Every output stream of the buffer's own argument list, named in FFmpeg's
// error text, takes out the part that stream carries: the output streams are
// numbered in the order of the list's -map options.
TEST(FailureClassification, EachOutputStreamOfTheBufferArgsBlamesItsOwnPart) {
  const std::vector<AudioTrack> all = {{"game", "Game", 1}, {"discord", "Discord", 1}, {"mic", "Microfoon", 1}};
  for (const bool camera : {false, true}) {
    for (std::size_t k = 1; k <= all.size(); ++k) {
      BufferPlan plan;
      plan.session_dir = "/tmp/s";
      plan.source_width = plan.width = 1280;
      plan.source_height = plan.height = 720;
      plan.kbps = 6000;
      plan.wrap = 8;
      plan.tracks.assign(all.begin(), all.begin() + static_cast<long>(k));
      for (std::size_t i = 0; i < k; ++i) plan.audio_inputs.push_back("tcp://127.0.0.1:" + std::to_string(4000 + i));
      if (camera) plan.camera = "/dev/video0";
      const std::vector<std::string> args = buffer_ffmpeg_args(plan);
      std::vector<std::string> maps;
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-map") maps.push_back(args[i + 1]);
      }
      // There is one map for the screen, one for the camera when it is on, one for the mix when
      // buffer_has_mix(k) holds, and one per track. With the camera and two sources that is 4,
      // plus one if there is a mix.
      ASSERT_EQ(maps.size(), 1 + (camera ? 1 : 0) + (buffer_has_mix(k) ? 1 : 0) + k);
      for (std::size_t n = 0; n < maps.size(); ++n) {
        const std::string& m = maps[n];
        SCOPED_TRACE(::testing::Message() << "camera " << camera << ", " << k << " sources, ost#0:" << n << " = " << m);
        // The facts carry the same camera and mix flags the argument list was built with, so the
        // classifier numbers streams as the -map options do.
        FailureFacts f{"Error submitting a packet to the muxer for ost#0:" + std::to_string(n), camera,
                       buffer_has_mix(k), plan.tracks, {}, false, false, 0};
        const FailureStep step = classify_recorder_failure(f);
        if (m == "[v0]" || m == "[mix]") {
          // The screen, or sound that no one source is to blame for.
          EXPECT_EQ(step.culprit, FailureCulprit::escalate);
          EXPECT_EQ(step.notice, kLevel1);
        } else if (m == "[c0]") {
          EXPECT_EQ(step.culprit, FailureCulprit::camera);
        } else {
          // "[a<i>]" or "<i>:a:0": the sound of input i, which is track i.
          const std::size_t i = std::stoul(m.substr(m[0] == '[' ? 2 : 0));
          ASSERT_LT(i, k);
          EXPECT_EQ(step.culprit, FailureCulprit::audio);
          EXPECT_EQ(step.audio_key, plan.tracks[i].key);
        }
      }
    }
  }
}

// Collects the text of each Notice event the fixture recorded, in order, under events_mu.
std::vector<std::string> notices(test::RecorderFixture& f) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> g(f.events_mu);
  for (const auto& e : f.events) {
    if (auto n = std::get_if<recorder_event::Notice>(&e)) out.push_back(n->text);
  }
  return out;
}

TEST(FailureHandling, LeavesTheFailedPartOutAndAsksForARestart) {
  test::RecorderFixture f;
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    f.rec->state.state = "buffering";
    f.rec->state.tracks = kGameDiscord;
  }
  // Stream 2 without the camera is the second track, so discord is left out. The level goes 0 to
  // 1, the state returns to "starting" and the tracks are cleared.
  handle_recorder_failure(*f.rec, "Encoder gestopt (code 1). x", "Error muxing ost#0:2");
  json st = recorder_status(*f.rec);
  EXPECT_EQ(st["state"], "starting");
  EXPECT_EQ(st["disabled"], json::parse(R"(["discord"])"));
  EXPECT_EQ(st["degraded"], 1);
  EXPECT_EQ(st["lastError"], "Encoder gestopt (code 1). x");
  EXPECT_EQ(st["tracks"], json::array());  // torn down
  EXPECT_EQ(notices(f), std::vector<std::string>{"Discord-audio tijdelijk uitgezet door een fout. De replay-buffer loopt door."});
  // Exactly one restart is requested for the failure.
  EXPECT_EQ(f.count_events<recorder_event::RestartBuffer>(), 1);

  // An empty start error; the camera words pause the camera.
  handle_recorder_failure(*f.rec, "", "Could not find video device");
  // An empty reason is stored as a fixed placeholder. The camera words set the camera message and
  // a pause deadline.
  st = recorder_status(*f.rec);
  EXPECT_EQ(st["lastError"], "Onbekende fout");
  EXPECT_EQ(st["cameraMsg"], kCamError);
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    EXPECT_TRUE(f.rec->state.camera_paused_until.has_value());
  }
  // The reset clears the level, the disabled tracks, the camera message and the last error.
  reset_recorder_fallbacks(*f.rec);
  st = recorder_status(*f.rec);
  EXPECT_EQ(st["degraded"], 0);
  EXPECT_EQ(st["disabled"], json::array());
  EXPECT_EQ(st["cameraMsg"], nullptr);
  EXPECT_EQ(st["lastError"], nullptr);
}

TEST(FailureHandling, ALongReasonIsCutAt300Characters) {
  test::RecorderFixture f;
  std::string reason;
  // 400 characters of "é" make 800 bytes.
  for (int i = 0; i < 400; ++i) reason += "é";
  handle_recorder_failure(*f.rec, reason, "");
  std::string kept = recorder_status(*f.rec)["lastError"];
  // The cut counts characters, so 300 of them are kept. That is 600 bytes, with no character
  // split.
  EXPECT_EQ(kept.size(), 600u);  // 300 two-byte characters
}

TEST(FailureHandling, GpuPathFailureSwitchesWithoutANotice) {
  test::RecorderFixture f;
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    f.rec->state.gpu_path = true;
    // This key is what the handler writes into the gpuPathFailed setting.
    f.rec->state.gpu_key = "h264_vaapi@a0o0@2.3.2";
  }
  handle_recorder_failure(*f.rec, "Encoder gestopt (code 1).", "[h264_vaapi @ 0x1] No usable encoding profile");
  EXPECT_EQ(f.store->get_string("gpuPathFailed"), "h264_vaapi@a0o0@2.3.2");
  // A GPU failure switches paths without a notice but still asks for a restart. It keeps the level
  // at 0.
  EXPECT_TRUE(notices(f).empty());
  EXPECT_EQ(f.count_events<recorder_event::RestartBuffer>(), 1);
  std::lock_guard<std::mutex> g(f.rec->state_mu);
  EXPECT_TRUE(f.rec->state.gpu_off);
  EXPECT_EQ(f.rec->state.fallback_level, 0);
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// The failed buffer's segments join a clip only while the new buffer writes
// the same kind of file: a clip cannot be joined from two kinds.
TEST(FailedBuffer, SegmentsJoinAClipOnlyWhileTheNewBufferIsOfTheSameKind) {
  test::RecorderFixture f;
  test::TempDir root;
  const std::filesystem::path failed = root.path() / "s1", current = root.path() / "s2";
  std::filesystem::create_directories(current);
  // A single segment, listed as 2 seconds long.
  test::write_file(failed / "seg0000.mkv", std::string(8192, 'x'));
  test::write_file(failed / "list.csv", "seg0000.mkv,0.000000,2.000000\n");
  struct Change {
    const char* name;
    void (*apply)(RecorderState&);
    bool joined;
  };
  const Change changes[] = {
      {"same", [](RecorderState&) {}, true},
      {"a source left out", [](RecorderState& s) { s.tracks.pop_back(); }, false},
      {"camera paused", [](RecorderState& s) { s.camera_on = false; }, false},
      {"other size", [](RecorderState& s) { s.width = 1280; }, false},
      {"other encoder", [](RecorderState& s) { s.encoder = "h264_vaapi"; }, false},
  };
  for (const auto& c : changes) {
    {
      std::lock_guard<std::mutex> g(f.rec->state_mu);
      RecorderState& s = f.rec->state;
      s.session_dir = current;
      s.wrap = 23;
      s.width = 1920;
      s.height = 1080;
      s.encoder = "libx264";
      s.tracks = kGameDiscord;
      s.camera_on = true;
      // The snapshot is taken from the state before the change is applied. The "same" row
      // therefore matches exactly, and each other row differs in a single field.
      s.failed_session = FailedSession{failed, s.width, s.height, s.encoder, s.tracks, s.mixed, s.camera_on};
      c.apply(s);
    }
    // The current session directory holds no segments. Any piece for a 30-second clip can only
    // come from the failed session.
    const auto pieces = clip_pieces_now(*f.rec, 30);
    EXPECT_EQ(pieces.size(), c.joined ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace vorlek
