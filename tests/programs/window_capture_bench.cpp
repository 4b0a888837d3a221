// CPU of the game-window capture loop against FFmpeg's own x11grab of the
// same window: a 1920x1080 test window repainting at 60 fps; both capture it
// at 60 fps for the same time and write raw BGRA frames to /dev/null (the
// cursor is left out of both). Our side: this process's CPU time (capture
// and pacing threads); FFmpeg's: its CPU time as a reaped child.
//
// usage: window_capture_bench GAME_WINDOW_PROGRAM SECONDS ROUNDS   (DISPLAY set)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/window_capture.h"
#include "recorder/wincap.h"
#include "support/bench_stats.h"

namespace {
using Clock = std::chrono::steady_clock;
using vorlek::test::median;

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string game = argv[1];
  const int seconds = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  const char* display = std::getenv("DISPLAY");
  if (!display) return 2;

  vorlek::platform::SpawnOptions opt;
  opt.argv = {game, "--size", "1920x1080", "--fps", "60"};
  opt.in = vorlek::platform::Stdio::pipe;
  opt.out = vorlek::platform::Stdio::pipe;
  auto window = vorlek::platform::spawn_child(opt);
  if (!window) return 1;
  char buf[64];
  if (::read(window->stdout_fd(), buf, sizeof buf) <= 0) return 1;
  const std::string exe = game.substr(game.find_last_of('/') + 1) + ".exe";

  // How many pictures the capture thread gets per second at this size.
  {
    const unsigned long id = std::strtoul(buf + 6, nullptr, 10);
    std::atomic<int> grabbed{0};
    auto session = vorlek::platform::WindowGrabSession::start(
        id, std::chrono::microseconds(1000000 / 60),
        [&](const std::uint8_t*, std::uint32_t w, std::uint32_t h, std::size_t) {
          if (w == 1920 && h == 1080) ++grabbed;
          return true;
        },
        nullptr);
    if (!session) {
      std::fprintf(stderr, "grab: %s\n", session.error().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (*session)->stop();
    std::printf("pictures grabbed: %.1f per second\n", grabbed.load() / 2.0);
  }

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    // Ours.
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const double before = cpu_seconds(RUSAGE_SELF);
    auto capture = vorlek::start_window_capture(exe, 60, {1920, 1080}, vorlek::PipeFd(sink));
    if (!capture) {
      std::fprintf(stderr, "capture: %s\n", capture.error().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (*capture)->stop();
    capture->reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ours.push_back((cpu_seconds(RUSAGE_SELF) - before) / seconds);

    // FFmpeg's x11grab of the same pixels.
    vorlek::platform::SpawnOptions ff;
    ff.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate",
               "60", "-video_size", "1920x1080", "-i", std::string(display) + "+0,0", "-t", std::to_string(seconds),
               "-c:v", "rawvideo", "-f", "rawvideo", "-y", "/dev/null"};
    const double children = cpu_seconds(RUSAGE_CHILDREN);
    auto child = vorlek::platform::spawn_child(ff);
    if (!child) return 1;
    const auto status = child->wait();
    if (!status.success()) std::fputs("ffmpeg failed\n", stderr);
    theirs.push_back((cpu_seconds(RUSAGE_CHILDREN) - children) / seconds);
    std::printf("round %d: capture loop %.3f cores, ffmpeg x11grab %.3f cores\n", r + 1, ours.back(), theirs.back());
    std::fflush(stdout);
  }
  window->kill();
  const double a = median(ours), b = median(theirs);
  std::printf("medians: capture loop %.3f cores, ffmpeg x11grab %.3f cores\n", a, b);
  if (a <= 0 || b <= 0) {
    // A side that used no CPU measured nothing: no ratio can come of it.
    std::fprintf(stderr, "window-capture: a median of 0 cores (capture loop %.3f, x11grab %.3f)\n", a, b);
    return 1;
  }
  std::printf("window-capture ratio=%.2f target<=1.20\n", a / b);
  return 0;
}
