// Game-window capture on the test X server: a small X client plays the
// game (its window says its pid, repaints at its own rate, resizes or closes
// on command). Its frames reach the buffer at the buffer's rate; closing it
// falls back to the whole screen, resizing it restarts the buffer at the new
// size. The pacing loop on its own: a stall gives
// no burst, a short one is caught up.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/process.h"
#include "recorder/buffer.h"
#include "recorder/encoders.h"
#include "recorder/segments.h"
#include "recorder/wincap.h"
#include "support/recorder_fakes.h"

namespace vorlek {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RecorderFixture;
using test::ScopedEnv;

const fs::path kGameWindow = VORLEK_BINARY_DIR "/tests/test_game_window";

// The test client, started with its standard input piped for commands.
struct GameWindow {
  platform::ChildProcess child;
  explicit GameWindow(const std::string& size, const std::string& fps = "30", const fs::path& program = kGameWindow) {
    platform::SpawnOptions opt;
    opt.argv = {program.string(), "--size", size, "--fps", fps};
    opt.in = platform::Stdio::pipe;
    opt.out = platform::Stdio::pipe;
    auto c = platform::spawn_child(opt);
    if (!c) throw std::runtime_error(c.error());
    child = std::move(*c);
    std::string out;
    char buf[64];
    const auto until = Clock::now() + 10s;
    while (out.find('\n') == std::string::npos && Clock::now() < until) {
      const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (out.rfind("ready ", 0) != 0) throw std::runtime_error("game window did not start: " + out);
  }
  void command(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(child.stdin_fd(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
};

const char* kExe = "test_game_window.exe";  // the design's form of the Linux name

struct WindowServices : test::FakeCaptureServices {
  std::optional<PixelSize> window_capture_size(const std::optional<std::string>& exe) override {
    return vorlek::window_capture_size(exe);
  }
  Result<std::unique_ptr<WindowCapture>> start_window_capture(const std::string& exe, std::uint32_t fps,
                                                              PixelSize size, PipeFd in) override {
    return vorlek::start_window_capture(exe, fps, size, std::move(in));
  }
};

std::string ffprobe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run(argv, {}, {}, 20s).out;
}

TEST(WindowCapture, FindsAndMeasuresTheGameWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  GameWindow small("300x800");
  GameWindow game("1281x721");
  // The window manager lists the window a moment after the client maps it.
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return window_capture_size(std::string(kExe)).has_value(); }, 10s));
  EXPECT_EQ(window_capture_size(std::string(kExe)), (PixelSize{1280, 720}));
  EXPECT_EQ(window_capture_size(std::string("Test_Game_Window")), (PixelSize{1280, 720}));
  EXPECT_FALSE(window_capture_size(std::string("ander.exe")));
  EXPECT_FALSE(window_capture_size(std::nullopt));
  game.command("close");
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return !window_capture_size(std::string(kExe)); }, 5s))
      << "the 300x800 window is too narrow to count";
}

TEST(WindowCapture, BufferRecordsTheWindowAtItsRateAndFallsBackWhenItCloses) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  // A game of its own name: the other window tests run beside this one on the
  // same display, and closing their window must not look like this one closing.
  test::TempDir bin;
  const fs::path program = bin.path() / "buffer_game_window";
  fs::copy_file(kGameWindow, program);
  const char* kExe = "buffer_game_window.exe";
  GameWindow game("640x360", "24", program);
  // The window manager lists the window a moment after the client maps it.
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return window_capture_size(std::string(kExe)).has_value(); }, 10s));
  auto svc = std::make_shared<WindowServices>();
  RecorderFixture f;
  f.rec = std::make_shared<Recorder>(f.store, svc);
  f.rec->recorder_hook.fill([&f](const RecorderEvent& e) {
    std::lock_guard<std::mutex> g(f.events_mu);
    f.events.push_back(e);
  });
  reset_encoder_cache_for_tests();
  test::write_file(encoder_cache_path(), R"({"encoders":["libx264"],"version":"2.3.2"})");
  f.store->update({{"clipSeconds", 15}, {"fps", 30}, {"quality", "low"}, {"captureSource", "game"}});
  ScopedEnv fake("VORLEK_FAKE_CAPTURE", "1");  // the fallback records the generated picture
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    f.rec->state.game_exe = kExe;
  }
  start_recorder(*f.rec);
  ASSERT_EQ(f.rec->state.state, "buffering");
  EXPECT_EQ(recorder_status(*f.rec)["source"], "window");
  fs::path dir;
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    dir = f.rec->state.session_dir;
  }
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return list_buffer_segments(dir).size() >= 3; }, 20s));
  const auto segs = list_buffer_segments(dir);
  // A middle segment: 2 s at 30 fps, from a game drawing at 24.
  const std::string probe = ffprobe({"-count_frames", "-show_entries", "stream=width,height,nb_read_frames", "-of",
                                     "csv=p=0", segs[1].path.string()});
  int w = 0, h = 0, frames = 0;
  ASSERT_EQ(std::sscanf(probe.c_str(), "%d,%d,%d", &w, &h, &frames), 3) << probe;
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  EXPECT_NEAR(frames, 60, 3) << probe;
  // The picture is the game's: its white corner square and its blue.
  const std::string rgb = test::run({"ffmpeg", "-v", "error", "-i", segs[1].path.string(), "-frames:v", "1", "-vf",
                                     "crop=4:4:4:4,scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                    {}, {}, 20s)
                              .out;
  ASSERT_EQ(rgb.size(), 3u);
  EXPECT_GT(static_cast<unsigned char>(rgb[2]), 220);

  game.command("close");
  ASSERT_TRUE(RecorderFixture::wait_until(
      [&] { return f.rec->state.state == "buffering" && recorder_status(*f.rec)["source"] == "screen"; }, 20s))
      << recorder_status(*f.rec);
  EXPECT_NE(test::read_file(log_path()).find("Gamevenster gesloten — buffer opnieuw starten"), std::string::npos);
  stop_recorder(*f.rec);
  std::this_thread::sleep_for(300ms);
  reset_encoder_cache_for_tests();
}

TEST(WindowCapture, AResizedWindowRestartsTheBufferAtItsNewSize) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  test::TempDir bin;
  const fs::path program = bin.path() / "resize_game_window";
  fs::copy_file(kGameWindow, program);
  const char* kExe = "resize_game_window.exe";
  GameWindow game("480x270", "15", program);
  ASSERT_TRUE(RecorderFixture::wait_until([&] { return window_capture_size(std::string(kExe)).has_value(); }, 10s));
  auto svc = std::make_shared<WindowServices>();
  RecorderFixture f;
  f.rec = std::make_shared<Recorder>(f.store, svc);
  reset_encoder_cache_for_tests();
  test::write_file(encoder_cache_path(), R"({"encoders":["libx264"],"version":"2.3.2"})");
  f.store->update({{"clipSeconds", 15}, {"fps", 15}, {"quality", "low"}, {"captureSource", "game"}});
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    f.rec->state.game_exe = kExe;
  }
  auto size_now = [&] {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    return f.rec->state.state == "buffering" && f.rec->state.window_active
               ? PixelSize{f.rec->state.width, f.rec->state.height}
               : PixelSize{};
  };
  start_recorder(*f.rec);
  ASSERT_EQ(size_now(), (PixelSize{480, 270}));
  game.command("resize 640 360");
  // The watchdog measures the window every third second, then restarts.
  EXPECT_TRUE(RecorderFixture::wait_until([&] { return size_now() == PixelSize{640, 360}; }, 20s))
      << recorder_status(*f.rec);
  EXPECT_NE(test::read_file(log_path()).find("Gamevenster veranderd — buffer opnieuw starten"), std::string::npos);
  fs::path dir;
  {
    std::lock_guard<std::mutex> g(f.rec->state_mu);
    dir = f.rec->state.session_dir;
  }
  EXPECT_TRUE(RecorderFixture::wait_until([&] { return !list_buffer_segments(dir).empty(); }, 15s));
  stop_recorder(*f.rec);
  std::this_thread::sleep_for(300ms);
  reset_encoder_cache_for_tests();
}

// Reads 64x64 BGRA frames from the pacing loop, noting when each came.
struct PacingRig {
  static constexpr std::uint32_t kSide = 64;
  static constexpr std::size_t kFrame = kSide * kSide * 4;
  int fds[2] = {-1, -1};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LatestFrame> latest = std::make_shared<LatestFrame>();
  std::thread loop;
  PacingRig(std::uint32_t fps) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETPIPE_SZ, 65536);
    loop = std::thread(capture_pacing_loop, stop, latest, fds[1], kSide, kSide, fps);
  }
  ~PacingRig() {
    stop->store(true);
    char buf[65536];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    loop.join();
    ::close(fds[0]);
  }
  // Frames that arrive within `how_long`, with their arrival times.
  std::vector<Clock::time_point> read_frames(std::chrono::milliseconds how_long) {
    std::vector<Clock::time_point> at;
    std::vector<char> buf(kFrame);
    std::size_t have = 0;
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
      const ssize_t n = ::read(fds[0], buf.data() + have, kFrame - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      if (have == kFrame) {
        at.push_back(Clock::now());
        have = 0;
      }
    }
    return at;
  }
};

TEST(WindowCapturePacing, StallsSkipOrCatchUp) {
  PacingRig rig(60);
  auto first = rig.read_frames(1000ms);
  EXPECT_NEAR(static_cast<double>(first.size()), 60, 10);
  // The reader stalls 2 s: the loop sits in a write meanwhile. Afterwards
  // the numbering resumes at the current time, no burst of 120 frames.
  std::this_thread::sleep_for(2000ms);
  auto after = rig.read_frames(500ms);
  EXPECT_LT(after.size(), 60u) << "burst after a 2 s stall";
  EXPECT_GT(after.size(), 20u);
  // A 0.3 s stall is caught up: a second after it, 1.3 s worth has come.
  std::this_thread::sleep_for(300ms);
  auto caught = rig.read_frames(1000ms);
  EXPECT_NEAR(static_cast<double>(caught.size()), 78, 12);
}

TEST(WindowCapturePacing, FramesAreCroppedOrPaddedIntoTheFixedSize) {
  PacingRig rig(30);
  auto frame = [](std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, v);
    return px;
  };
  // Smaller: black on the right and bottom.
  auto small = frame(32, 16, 200);
  on_capture_frame(*rig.latest, small.data(), 32, 16, 32 * 4);
  std::this_thread::sleep_for(150ms);
  std::vector<std::uint8_t> out(PacingRig::kFrame);
  std::size_t have = 0;
  // Skip what is in the pipe, then read a fresh frame.
  rig.read_frames(200ms);
  while (have < out.size()) {
    const ssize_t n = ::read(rig.fds[0], out.data() + have, out.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  auto px = [&](int x, int y) { return out[(static_cast<std::size_t>(y) * 64 + x) * 4]; };
  EXPECT_EQ(px(0, 0), 200);
  EXPECT_EQ(px(31, 15), 200);
  EXPECT_EQ(px(32, 0), 0);
  EXPECT_EQ(px(0, 16), 0);
}

}  // namespace
}  // namespace vorlek
