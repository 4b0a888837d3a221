// Recovery with the real FFmpeg: a buffer FFmpeg killed with SIGKILL comes
// back with the failed buffer's segments still clippable, a failure on the
// card's encoder goes on with the software encoder, an audio helper that dies leaves its track running as silence, the
// level decays after minutes of calm (watchdog clock moved on), and two
// restarts at once make one stop and one start.
#include <signal.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/session_state.h"
#include "platform/process.h"
#include "recorder/audio.h"
#include "recorder/buffer.h"
#include "recorder/encoders.h"
#include "recorder/recovery.h"
#include "recorder/save.h"
#include "recorder/segments.h"
#include "support/recorder_fakes.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecorderFixture;
using test::ScopedEnv;

const fs::path kFakeHelper = VORLEK_BINARY_DIR "/tests/fake_audio_helper";

// A cheap buffer (15 fps, x264 only) on the generated picture; with
// `audio` one "game" source relayed from the fake audio helper.
struct RecoveryFixture : RecorderFixture {
  struct Services : test::FakeCaptureServices {
    bool audio = false;
    std::vector<AudioSource> audio_capture_args(const json&, const std::optional<std::string>&, bool) override {
      if (!audio) return {};
      return {AudioSource{"game", "Game", {}}};
    }
    Result<std::unique_ptr<AudioHelper>> start_audio_helper(const AudioSource& s) override {
      auto h = start_audio_helper_with(s, kFakeHelper);
      if (!h) return Err{h.error()};
      return std::unique_ptr<AudioHelper>(std::move(*h));
    }
  };
  std::shared_ptr<Services> svc = std::make_shared<Services>();
  ScopedEnv fake{"VORLEK_FAKE_CAPTURE", "1"};

  RecoveryFixture() {
    rec = std::make_shared<Recorder>(store, svc);
    rec->recorder_hook.fill([this](const RecorderEvent& e) {
      std::lock_guard<std::mutex> g(events_mu);
      events.push_back(e);
    });
    reset_encoder_cache_for_tests();
    test::write_file(encoder_cache_path(), R"({"encoders":["libx264"],"version":"2.3.2"})");
    store->update({{"clipSeconds", 15}, {"fps", 15}, {"quality", "low"}});
  }
  ~RecoveryFixture() {
    set_watchdog_clock(nullptr);
    stop_recorder(*rec);
    std::this_thread::sleep_for(300ms);
    reset_encoder_cache_for_tests();
  }
  std::string state() { return recorder_state_name(*rec); }
  fs::path session() {
    std::lock_guard<std::mutex> g(rec->state_mu);
    return rec->state.session_dir;
  }
  pid_t child_pid() {
    std::lock_guard<std::mutex> g(rec->state_mu);
    return rec->state.child ? rec->state.child->pid() : -1;
  }
  bool wait_segments(std::size_t n, std::chrono::milliseconds limit) {
    auto dir = session();
    return wait_until([&] { return list_buffer_segments(dir).size() >= n; }, limit);
  }
};

std::string ffprobe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run(argv, {}, {}, 20s).out;
}

TEST(Recovery, BufferFfmpegKilledComesBackAndRecords) {
  RecoveryFixture f;
  start_recorder(*f.rec);
  ASSERT_EQ(f.state(), "buffering");
  ASSERT_TRUE(f.wait_segments(1, 15s));
  const fs::path old_session = f.session();
  ASSERT_EQ(::kill(f.child_pid(), SIGKILL), 0);
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return f.count_events<recorder_event::RestartBuffer>() == 1; }, 10s));
  json st = recorder_status(*f.rec);
  EXPECT_EQ(st["state"], "starting");
  EXPECT_EQ(st["lastError"].get<std::string>().rfind("Encoder gestopt (code -9).", 0), 0u) << st;
  EXPECT_EQ(st["degraded"], 1);
  // What the application does on RestartBuffer.
  const fs::path failed = old_session;
  start_recorder(*f.rec);
  ASSERT_EQ(f.state(), "buffering");
  ASSERT_NE(f.session(), failed);
  // Clippable at once: the failed buffer's segments stay for the clip.
  const auto pieces = clip_pieces_now(*f.rec, 15);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front().parent_path(), failed);
  EXPECT_TRUE(f.wait_segments(1, 15s));
  const auto later = clip_pieces_now(*f.rec, 15);
  EXPECT_EQ(later.front().parent_path(), failed);
  EXPECT_EQ(later.back().parent_path(), f.session());
  // A stop takes the failed buffer's folder away too.
  stop_recorder(*f.rec);
  EXPECT_TRUE(RecorderFixture::wait_until([&] { return !fs::exists(failed); }, 10s));
}

TEST(Recovery, CardEncoderFailureGoesOnWithTheSoftwareEncoder) {
  RecoveryFixture f;
  f.svc->display.vendor_id = 0x1002;  // its card encoder: h264_vaapi
  test::write_file(encoder_cache_path(), R"({"encoders":["h264_vaapi","libx264"],"version":"2.3.2"})");
  reset_encoder_cache_for_tests();
  // The card fails with words that name the path but not the encoder; any
  // other run is the real FFmpeg (this script's folder comes first on PATH).
  test::FakeFfmpeg ff(R"(case "$*" in
  *h264_vaapi*) sleep 0.3; echo '[hwupload @ 0x5] Failed to upload frame: -5.' >&2; exit 1;;
esac
PATH=${PATH#*:} exec ffmpeg "$@")");
  start_recorder(*f.rec);
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    ASSERT_TRUE(f.rec->state.gpu_path);
    ASSERT_EQ(f.rec->state.encoder, "h264_vaapi");
  }
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return f.count_events<recorder_event::RestartBuffer>() == 1; }, 10s));
  EXPECT_EQ(f.count_events<recorder_event::Notice>(), 0);
  EXPECT_EQ(f.store->get_string("gpuPathFailed"), "h264_vaapi@a0o0@2.3.2");
  start_recorder(*f.rec);
  ASSERT_EQ(f.state(), "buffering");
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    EXPECT_FALSE(f.rec->state.gpu_path);
    EXPECT_EQ(f.rec->state.encoder, "libx264");
  }
  EXPECT_TRUE(f.wait_segments(1, 15s));
  EXPECT_EQ(f.count_events<recorder_event::RestartBuffer>(), 1);
}

TEST(Recovery, AKilledAudioHelperLeavesItsTrackRunning) {
  RecoveryFixture f;
  f.svc->audio = true;
  start_recorder(*f.rec);
  ASSERT_EQ(f.state(), "buffering") << recorder_status(*f.rec);
  ASSERT_TRUE(f.wait_segments(1, 15s));
  // The fake helper is this process's grandchild: the relay started it.
  pid_t helper = -1;
  ASSERT_TRUE(RecorderFixture::wait_until(
      [&] {
        for (const auto& p : platform::list_processes()) {
          if (p.name.rfind("fake_audio_help", 0) == 0 && p.ppid == ::getpid()) helper = p.pid;
        }
        return helper > 0;
      },
      5s));
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  const std::size_t before = list_buffer_segments(f.session()).size();
  ASSERT_TRUE(f.wait_segments(before + 2, 20s));
  EXPECT_EQ(f.state(), "buffering");
  EXPECT_EQ(f.count_events<recorder_event::RestartBuffer>(), 0);
  const auto segs = list_buffer_segments(f.session());
  const std::string audio = ffprobe({"-select_streams", "a", "-show_entries", "stream=codec_name:format=duration",
                                     "-of", "csv=p=0", segs.back().path.string()});
  EXPECT_NE(audio.find("aac"), std::string::npos) << audio;
  EXPECT_NE(test::read_file(log_path()).find("[audio:game] helper gestopt, verder met stilte"), std::string::npos);
}

std::atomic<long long> g_clock_offset_s{0};
std::chrono::steady_clock::time_point shifted_clock() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(g_clock_offset_s.load());
}

TEST(Recovery, LevelDecaysAfterFiveQuietMinutesUnlessASourceIsOut) {
  for (bool source_out : {false, true}) {
    RecoveryFixture f;
    g_clock_offset_s = 0;
    set_watchdog_clock(shifted_clock);
    {
      std::lock_guard<std::mutex> g(f.rec->state_mu);
      f.rec->state.fallback_level = 2;
      f.rec->state.last_error = "eerder";
      if (source_out) f.rec->state.disabled_audio = {"mic"};
    }
    start_recorder(*f.rec);
    ASSERT_EQ(f.state(), "buffering");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(recorder_status(*f.rec)["degraded"], 2);
    g_clock_offset_s = 301;
    const bool decayed =
        RecorderFixture::wait_until([&] { return recorder_status(*f.rec)["degraded"] == 0; }, 4s);
    EXPECT_EQ(decayed, !source_out) << source_out;
    EXPECT_EQ(recorder_status(*f.rec)["lastError"] == nullptr, !source_out);
    EXPECT_EQ(f.state(), "buffering");  // no restart for it
  }
}

TEST(Recovery, TwoRestartsAtOnceMakeOneStopAndOneStart) {
  RecoveryFixture f;
  start_recorder(*f.rec);
  ASSERT_EQ(f.state(), "buffering");
  const int before = f.count_events<recorder_event::StatusChanged>();
  std::thread a([&] { restart_recorder_now(*f.rec); });
  std::thread b([&] { restart_recorder_now(*f.rec); });
  a.join();
  b.join();
  EXPECT_EQ(f.state(), "buffering");
  // stop: one; start: "starting" and the commit.
  EXPECT_EQ(f.count_events<recorder_event::StatusChanged>(), before + 3);
}

TEST(Recovery, QuietPeriodFailureTearsDownWithoutNoticeOrRestart) {
  // The process-wide quiet period cannot be switched off again: this runs
  // in a child of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RecoveryFixture f;
        f.svc->audio = true;
        start_recorder(*f.rec);
        if (f.state() != "buffering") std::_Exit(2);
        const pid_t pid = f.child_pid();
        session_state().end_requested();
        ::kill(pid, SIGKILL);
        const bool off = RecorderFixture::wait_until([&] { return f.state() == "off"; }, 10s);
        if (!off) std::_Exit(3);
        std::this_thread::sleep_for(500ms);
        bool helpers_gone = true;
        for (const auto& p : platform::list_processes()) {
          if (p.name.rfind("fake_audio_help", 0) == 0 && p.ppid == ::getpid()) helpers_gone = false;
        }
        std::lock_guard<std::mutex> g(f.rec->state_mu);
        const bool torn_down = !f.rec->state.child && f.rec->state.audio_helpers.empty();
        const int restarts = f.count_events<recorder_event::RestartBuffer>();
        const int notices = f.count_events<recorder_event::Notice>();
        std::_Exit(torn_down && helpers_gone && restarts == 0 && notices == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorlek
