// The replay buffer with the real FFmpeg (x11grab of the test X server, or
// the generated picture) and with fake FFmpeg scripts where a race or a stuck
// process is the point.
#include <signal.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "recorder/buffer.h"
#include "recorder/buffer_args.h"
#include "recorder/encoders.h"
#include "recorder/recovery.h"
#include "recorder/segments.h"
#include "support/recorder_fakes.h"

namespace vorlek {
namespace {
using namespace std::chrono_literals;
using test::RecorderFixture;
using test::ScopedEnv;

// A small, cheap buffer: 15 s at 15 fps from a 640x360 monitor, x264 only.
struct BufferFixture : RecorderFixture {
  // Writes an encoder cache that lists only libx264, so a start finds its encoder without probing,
  // then sets a 15 s clip at 15 fps in low quality; tests that need probes remove or rewrite this
  // file.
  BufferFixture() {
    reset_encoder_cache_for_tests();
    test::write_file(encoder_cache_path(), R"({"encoders":["libx264"],"version":"2.3.2"})");
    store->update({{"clipSeconds", 15}, {"fps", 15}, {"quality", "low"}, {"resolution", "1080"}});
  }
  // Stops whatever a test left running, gives the stop's background work 300 ms, and clears the
  // encoder cache again so the next fixture starts from the file it writes itself.
  ~BufferFixture() {
    stop_recorder(*rec);
    std::this_thread::sleep_for(300ms);
    reset_encoder_cache_for_tests();
  }
  std::string state() { return recorder_state_name(*rec); }
  // Both readers take state_mu because the recorder changes its state from other threads;
  // child_pid gives -1 when no child is held.
  std::filesystem::path session() {
    std::lock_guard<std::mutex> g(rec->state_mu);
    return rec->state.session_dir;
  }
  pid_t child_pid() {
    std::lock_guard<std::mutex> g(rec->state_mu);
    return rec->state.child ? rec->state.child->pid() : -1;
  }
  // The session folder is read once, so a later restart into a new folder is not followed.
  bool wait_segments(std::size_t n, std::chrono::milliseconds limit) {
    auto dir = session();
    return wait_until([&] { return list_buffer_segments(dir).size() >= n; }, limit);
  }
};

// A pid of -1 or 0 never counts as gone, so a missing child cannot pass a wait; a zombie keeps its
// /proc entry, so gone means reaped.
bool process_gone(pid_t pid) { return pid > 0 && !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Children of this process, running or not yet reaped.
int own_children() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = test::read_file(e.path() / "stat");
    // The command name in stat may hold spaces or ')', so the state and parent pid are read after
    // the last ')'; entries with no ')' are skipped.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) ++n;
  }
  return n;
}

// Only stdout is returned and "-v error" keeps it free of banners, so the result can be compared
// as exact text.
std::string ffprobe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run(argv, {}, {}, 20s).out;
}

TEST(ReplayBuffer, ScreenCaptureRunsSegmentsAndStopsByQ) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  BufferFixture f;
  // Unsets the fake source, so the real x11grab path is exercised.
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", std::nullopt);
  start_recorder(*f.rec);
  ASSERT_EQ(f.state(), "buffering") << f.rec->state.last_error.value_or("");
  const auto dir = f.session();
  EXPECT_EQ(dir.parent_path(), f.home.data() / "buffer");
  EXPECT_EQ(dir.filename().string().rfind("s", 0), 0u);

  json status = recorder_status(*f.rec);
  ASSERT_TRUE(status["bufferSince"].is_number());
  // The start time changes on every run, so it is zeroed before the status is compared as exact
  // JSON.
  status["bufferSince"] = 0;
  EXPECT_EQ(status.dump(),
            R"({"bufferSince":0,"camera":false,"cameraMsg":null,"clipSeconds":15,"degraded":0,"disabled":[],)"
            R"("error":null,"game":null,"gpu":false,"kbps":568,"lastError":null,"mode":"encode","perApp":false,)"
            R"("recording":false,"recordingSince":null,"source":"screen","state":"buffering","tracks":[]})");

  ASSERT_TRUE(f.wait_segments(2, 10s));
  auto segs = list_buffer_segments(dir);
  EXPECT_EQ(segs[0].path.filename(), "seg0000.mkv");
  EXPECT_EQ(segs[1].path.filename(), "seg0001.mkv");
  EXPECT_NEAR(segs[0].duration, 2.0, 0.5);
  EXPECT_EQ(ffprobe({"-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", segs[0].path.string()}),
            "h264,640,360\n");
  // No B-frames: each segment's picture starts with its first timestamp.
  std::string types = ffprobe({"-show_entries", "frame=pict_type", "-of", "csv=p=0", segs[1].path.string()});
  EXPECT_EQ(types.substr(0, 1), "I");
  EXPECT_EQ(types.find('B'), std::string::npos) << types;

  // Pid and event count are taken before the stop: exactly one StatusChanged must follow, and the
  // old child must end.
  const pid_t pid = f.child_pid();
  const int status_events = f.count_events<recorder_event::StatusChanged>();
  const auto stop_at = std::chrono::steady_clock::now();
  stop_recorder(*f.rec);
  EXPECT_EQ(f.state(), "off");
  EXPECT_EQ(f.count_events<recorder_event::StatusChanged>(), status_events + 1);
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return process_gone(pid); }, 3s));
  // "q" ended it well before the 1.5 s kill.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1400ms);
  // The folder outlives the stop for a moment and must be gone within 4 s, which means its removal
  // runs later on another thread.
  EXPECT_TRUE(std::filesystem::exists(dir));
  EXPECT_TRUE(RecorderFixture::wait_until([&] { return !std::filesystem::exists(dir); }, 4s));
}

// Drives the argument builder directly with wrap=3 and a piped stdin, so "q" can be sent the way
// the recorder sends it.
TEST(ReplayBuffer, SegmentsWrapAtN) {
  test::TempDir dir;
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", "1");
  BufferPlan plan;
  plan.session_dir = dir.path();
  plan.source_width = plan.width = 320;
  plan.source_height = plan.height = 240;
  plan.fps = 10;
  plan.kbps = 500;
  plan.wrap = 3;
  platform::SpawnOptions opt;
  opt.argv = {"ffmpeg"};
  auto args = buffer_ffmpeg_args(plan);
  opt.argv.insert(opt.argv.end(), args.begin(), args.end());
  opt.in = platform::Stdio::pipe;
  auto child = platform::spawn_child(opt);
  ASSERT_TRUE(child.ok()) << child.error();
  // Four segments complete: seg0000..seg0002, then seg0000 again.
  ASSERT_TRUE(RecorderFixture::wait_until(
      [&] {
        auto s = read_segment_list(dir.path());
        // With 2 s segments, a listed start of 6.0 (5.9 allows for rounding) is the fourth
        // segment, the first that reused a name.
        return !s.empty() && s.back().start >= 5.9;
      },
      20s));
  // "q" and then a closed stdin end FFmpeg, which then adds its last, shorter segment to the list.
  ASSERT_EQ(::write(child->stdin_fd(), "q", 1), 1);
  child->close_stdin();
  ASSERT_TRUE(child->wait_for(5s).has_value());

  // The list keeps n lines: after "q" the last, shorter segment joins it.
  auto entries = read_segment_list(dir.path());
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_NEAR(entries[i].start, entries[i - 1].end, 0.01);
  std::string csv = test::read_file(dir / "list.csv");
  // Of segments starting at 0, 2, 4, 6 and 8, the list keeps the last three: seg0002 at 4.0,
  // seg0000 at 6.0, seg0001 at 8.0; names cycle modulo 3, so seg0003 never appears.
  EXPECT_EQ(csv.rfind("seg0002.mkv,4.0", 0), 0u) << csv;
  EXPECT_NE(csv.find("\nseg0000.mkv,6.0"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\nseg0001.mkv,8.0"), std::string::npos) << csv;
  EXPECT_FALSE(std::filesystem::exists(dir / "seg0003.mkv"));
}

#ifdef VORLEK_TESTING
// The generated camera exists only in testing builds.
TEST(ReplayBuffer, FakeCameraGetsItsOwnKeyFramedStream) {
  BufferFixture f;
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", "1");
  ScopedEnv camera("VORLEK_FAKE_CAMERA", "1");
  f.services->webcams = {{"Virtual Cam", "/dev/video7"}, {"Testcam", "/dev/video9"}};
  f.store->update({{"camera", true}, {"cameraDeviceId", "default"}});
  start_recorder(*f.rec);
  ASSERT_EQ(f.state(), "buffering");
  EXPECT_EQ(recorder_status(*f.rec)["camera"], true);
  ASSERT_TRUE(f.wait_segments(2, 10s));
  // A later segment is taken so that its start is a cut FFmpeg made itself; "%+#1" reads only the
  // first packet of each stream.
  auto seg = list_buffer_segments(f.session())[1].path.string();
  EXPECT_EQ(ffprobe({"-show_entries", "stream=codec_type,width,height:stream_tags=title", "-of", "csv=p=0", seg}),
            "video,640,360\nvideo,640,480,Camera\n");
  // Both video streams of a later segment start with a key frame.
  for (const char* stream : {"v:0", "v:1"}) {
    std::string flags =
        ffprobe({"-select_streams", stream, "-show_entries", "packet=flags", "-of", "csv=p=0", "-read_intervals",
                 "%+#1", seg});
    EXPECT_EQ(flags.substr(0, 1), "K") << stream << ": " << flags;
  }
}
#endif

TEST(ReplayBuffer, StopAndStartWithinTheRemovalDelayKeepsTheNewFolder) {
  BufferFixture f;
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", "1");
  start_recorder(*f.rec);
  ASSERT_EQ(f.state(), "buffering");
  const auto old_dir = f.session();
  // Folder names change by the millisecond; without this pause the new session could reuse the old
  // name and be removed with it.
  std::this_thread::sleep_for(20ms);  // a new millisecond for the new folder's name
  stop_recorder(*f.rec);
  start_recorder(*f.rec);
  ASSERT_EQ(f.state(), "buffering");
  const auto new_dir = f.session();
  EXPECT_NE(new_dir, old_dir);
  // 3.2 s outlasts the old stop's delayed removal, which must delete only the old folder and leave
  // the running session alone.
  std::this_thread::sleep_for(3200ms);  // past the stop's removal thread
  EXPECT_FALSE(std::filesystem::exists(old_dir));
  EXPECT_TRUE(std::filesystem::exists(new_dir));
  EXPECT_EQ(f.state(), "buffering");
  EXPECT_TRUE(f.wait_segments(1, 5s));
}

// Fake FFmpeg: encoder probes fail after `probe_delay`; the buffer writes its
// pid and then ignores "q" (sleep does not read its input).
std::string fake_buffer_script(const std::filesystem::path& pid_file, const char* probe_delay) {
  // Encoder probes are told apart by their "-frames:v 5" argument and fail after the delay; the
  // buffer itself execs sleep, so the pid written is the process the recorder signals.
  return std::string("case \"$*\" in *'-frames:v 5'*) sleep ") + probe_delay +
         "; exit 1;; esac; echo $$ > " + pid_file.string() + "; exec sleep 30";
}

TEST(ReplayBuffer, StaleStartStandsDownWhenTheGenerationMoved) {
  BufferFixture f;
  test::TempDir t;
  // Without the cache the start must probe, and each probe takes 1 s, so the stop at about 0.3 s
  // lands while the start is still waiting.
  std::filesystem::remove(encoder_cache_path());  // the start probes, slowly
  test::FakeFfmpeg ff(fake_buffer_script(t / "pid", "1"));
  std::thread start([&] { start_recorder(*f.rec); });
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return f.state() == "starting"; }, 2s));
  std::this_thread::sleep_for(300ms);
  stop_recorder(*f.rec);  // while the start waits for its probes
  start.join();

  EXPECT_EQ(f.state(), "off");
  EXPECT_EQ(f.child_pid(), -1);
  EXPECT_EQ(recorder_status(*f.rec)["bufferSince"], nullptr);
  // A start that finds its generation moved must stand down: no child, no start time, no commit
  // event, and the FFmpeg it spawned killed and reaped.
  EXPECT_EQ(f.count_events<recorder_event::StatusChanged>(), 2);  // the start's and the stop's, no commit
  // The FFmpeg it made was killed and reaped.
  EXPECT_TRUE(RecorderFixture::wait_until([] { return own_children() == 0; }, 2s)) << own_children();
}

TEST(ReplayBuffer, FfmpegThatIgnoresQIsKilledAfterGrace) {
  BufferFixture f;
  test::TempDir t;
  test::FakeFfmpeg ff(fake_buffer_script(t / "pid", "0"));
  start_recorder(*f.rec);
  ASSERT_EQ(f.state(), "buffering");
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return std::filesystem::exists(t / "pid"); }, 2s));
  pid_t pid = std::stoi(test::read_file(t / "pid"));
  const auto stop_at = std::chrono::steady_clock::now();
  stop_recorder(*f.rec);
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return process_gone(pid); }, 4s));
  auto took = std::chrono::steady_clock::now() - stop_at;
  // A process that ignores "q" must outlive the 1.5 s grace before the kill, but not by much.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);
}

TEST(ReplayBuffer, EndedProcessIsHandledAsAFailure) {
  BufferFixture f;
  // The fake dies after 0.3 s with two stderr lines; only the last one goes into lastError, after
  // the exit code.
  test::FakeFfmpeg ff("sleep 0.3; printf 'Eerste regel\\nConversion failed!\\n' >&2; exit 1");
  start_recorder(*f.rec);
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return f.count_events<recorder_event::RestartBuffer>() == 1; }, 5s));
  json st = recorder_status(*f.rec);
  EXPECT_EQ(st["state"], "starting");
  EXPECT_EQ(st["lastError"], "Encoder gestopt (code 1). Conversion failed!");
  EXPECT_EQ(st["degraded"], 1);
  std::lock_guard<std::mutex> g(f.events_mu);
  bool noticed = false;
  // Only the last Notice decides the result, since each one overwrites the flag.
  for (const auto& e : f.events) {
    if (auto n = std::get_if<recorder_event::Notice>(&e)) noticed = n->text == "Replay-buffer herstart na een fout.";
  }
  EXPECT_TRUE(noticed);
}

TEST(ReplayBuffer, BrokenHardwareEncoderFallsBackToX264) {
  BufferFixture f;
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", "1");
  // Cached from an earlier run where the card worked; here it cannot.
  test::write_file(encoder_cache_path(), R"({"encoders":["h264_nvenc","libx264"],"version":"2.3.2"})");
  reset_encoder_cache_for_tests();
  start_recorder(*f.rec);
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return f.count_events<recorder_event::RestartBuffer>() == 1; }, 8s));
  EXPECT_FALSE(std::filesystem::exists(encoder_cache_path()) &&
               test::read_file(encoder_cache_path()).find("h264_nvenc") != std::string::npos);
  // The restart the recorder asked for now runs on x264.
  start_recorder(*f.rec);
  ASSERT_EQ(f.state(), "buffering");
  EXPECT_TRUE(f.wait_segments(1, 15s));  // includes the probes of the new detection
  // The lock is held to the end of the test so the encoder field is read under the same mutex the
  // recorder writes it with.
  std::lock_guard<std::mutex> g(f.rec->state_mu);
  EXPECT_EQ(f.rec->state.encoder, "libx264");
}

}  // namespace
}  // namespace vorlek
