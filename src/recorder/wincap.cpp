/*
 * Finds a game's top-level window by process name and streams its pictures to FFmpeg as fixed-size
 * raw frames. start_window_capture starts a platform grab session whose callback stores each
 * picture in a shared LatestFrame through on_capture_frame. A pacing thread running
 * capture_pacing_loop takes the newest picture, fits it to the output size and writes one frame
 * per interval to FFmpeg's stdin. The stop flag, the LatestFrame and the closed flag are shared
 * pointers, so the pacing thread and the session callbacks keep them alive after the returned
 * WindowCapture is destroyed.
 */
#include "recorder/wincap.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/sys.h"
#include "core/thread_group.h"
#include "platform/window_capture.h"

namespace vorlek {
using Clock = std::chrono::steady_clock;

namespace {

// The pacing threads of game-window captures. A capture's pacing may sit in
// a write to FFmpeg that only the buffer's teardown ends, after the capture
// itself is gone: the thread holds what it uses, and quitting joins it.
ThreadGroup& pacing_threads() {
  // Heap-allocated and never deleted, so no static destructor runs for it at process exit.
  static auto* group = new ThreadGroup("wincap");  // lives as long as the process
  return *group;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Loops because a pipe write may take fewer bytes than asked; EINTR retries, while any other
// negative return or a zero return reports failure.
bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

class X11WindowCapture : public WindowCapture {
 public:
  X11WindowCapture(std::unique_ptr<platform::WindowGrabSession> session, std::shared_ptr<std::atomic<bool>> stop,
                   std::shared_ptr<std::atomic<bool>> closed)
      : session_(std::move(session)), stop_(std::move(stop)), closed_(std::move(closed)) {}
  // The pacing thread is not waited for here: it may sit in a write to
  // FFmpeg, which the teardown ends only later. It closes the pipe itself.
  ~X11WindowCapture() override { stop(); }
  // Reads the flag that the session's close callback sets in start_window_capture.
  bool closed() const override { return closed_->load(); }
  void stop() override {
    stop_->store(true);
    // The session is moved out under the mutex, so a second stop, or the destructor after an
    // explicit stop, finds it empty and stops nothing twice; session->stop() then runs without the
    // lock held.
    std::unique_ptr<platform::WindowGrabSession> session;
    {
      std::lock_guard<std::mutex> g(mu_);
      session = std::move(session_);
    }
    if (session) session->stop();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<platform::WindowGrabSession> session_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

}  // namespace

bool enum_windows_proc(const std::string& target, const platform::TopLevelWindow& w,
                       const std::vector<std::string>& names) {
  // Hidden windows, tool windows and windows with no process id are rejected before any process
  // name is compared.
  if (!w.viewable || w.tool || w.pid <= 0) return false;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return exe_name_matches(target, n); });
}

std::optional<platform::TopLevelWindow> pick_game_window(const std::string& exe,
                                                         const std::vector<platform::TopLevelWindow>& windows) {
  const std::string target = lower(exe);
  std::optional<platform::TopLevelWindow> best;
  std::uint64_t best_area = 0;
  for (const auto& w : windows) {
    if (!enum_windows_proc(target, w, platform::process_names(w.pid))) continue;
    const std::uint64_t area = static_cast<std::uint64_t>(w.width) * w.height;
    // With >= a later window of equal area replaces the earlier one, and the first candidate is
    // taken even when its area is 0.
    if (!best || area >= best_area) {
      best = w;
      best_area = area;
    }
  }
  return best;
}

std::optional<platform::TopLevelWindow> find_game_window(const std::string& exe) {
  return pick_game_window(exe, platform::list_top_level_windows());
}

std::optional<PixelSize> capture_size_of(std::uint32_t width, std::uint32_t height) {
  // The mask clears the lowest bit. Example: 1921 x 1081 becomes 1920 x 1080; 319 x 1000 gives
  // none.
  if (width < 320 || height < 200) return std::nullopt;
  return PixelSize{width & ~1u, height & ~1u};
}

std::optional<PixelSize> window_capture_size(const std::optional<std::string>& exe) {
  // No program name, or an empty one, means there is no window size to record.
  if (!exe || exe->empty()) return std::nullopt;
  auto w = find_game_window(*exe);
  if (!w) return std::nullopt;
  return capture_size_of(w->width, w->height);
}

void on_capture_frame(LatestFrame& latest, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                      std::size_t stride) {
  // Memory comes from a picture the pacing thread has not yet taken, else from the spare it handed
  // back, so in steady state pictures reuse buffers instead of allocating.
  std::vector<std::uint8_t> pixels;
  {
    std::lock_guard<std::mutex> g(latest.mu);
    if (latest.frame) {
      pixels = std::move(latest.frame->pixels);  // replaced before the pacing thread took it
      latest.frame.reset();
    } else {
      pixels = std::move(latest.spare);
    }
  }
  // Rows are repacked tightly: when the stride equals width * 4 one copy suffices, otherwise each
  // row is copied and its padding dropped.
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  pixels.resize(row * height);
  if (stride == row) {
    std::memcpy(pixels.data(), bgra, row * height);
  } else {
    for (std::uint32_t y = 0; y < height; ++y) std::memcpy(pixels.data() + y * row, bgra + y * stride, row);
  }
  // The copy runs outside the lock; only the publish is locked, and it replaces any picture stored
  // in the meantime.
  std::lock_guard<std::mutex> g(latest.mu);
  latest.frame = CapturedFrame{std::move(pixels), width, height};
}

void capture_pacing_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<LatestFrame> latest, int fd,
                         std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  // A reader that went away ends the loop through the failed write, not
  // through SIGPIPE.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The mask is per thread, so only this thread's writes see the error instead of the signal.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  try {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    // Starts black, so frames are written even before the first picture arrives and FFmpeg's frame
    // count keeps pace with the clock.
    std::vector<std::uint8_t> out(row * height, 0);
    // An fps of 0 is treated as 1.
    const auto interval = std::chrono::duration<double>(1.0 / std::max<std::uint32_t>(fps, 1));
    const Clock::time_point start = Clock::now();
    std::uint64_t n = 0;
    while (!stop->load() && !stop_requested_here()) {
      std::optional<CapturedFrame> frame;
      {
        std::lock_guard<std::mutex> g(latest->mu);
        frame = std::move(latest->frame);
        latest->frame.reset();
      }
      if (frame) {
        // The swap hands the previous output buffer back through frame->pixels, which becomes the
        // spare below.
        if (frame->width == width && frame->height == height) {
          std::swap(out, frame->pixels);  // the same size: no copy needed
        } else {
          // On a size change the top-left overlap is copied and the rest stays black. Example:
          // output 1280 x 720 and picture 1000 x 800 copy 720 rows of 4000 bytes each.
          std::fill(out.begin(), out.end(), 0);
          const std::uint32_t rows = std::min(height, frame->height);
          const std::size_t bytes = static_cast<std::size_t>(std::min(width, frame->width)) * 4;
          const std::size_t in_row = static_cast<std::size_t>(frame->width) * 4;
          for (std::uint32_t y = 0; y < rows; ++y) {
            std::memcpy(out.data() + y * row, frame->pixels.data() + y * in_row, bytes);
          }
        }
        std::lock_guard<std::mutex> g(latest->mu);
        // Returns the memory for on_capture_frame to reuse.
        latest->spare = std::move(frame->pixels);
      }
      // A failed write, such as after the reader closed, ends the loop; the descriptor is closed
      // after the try block.
      if (!write_all(fd, out.data(), out.size())) break;
      ++n;
      // Deadlines are start plus n intervals, not the last wake-up plus one interval, so sleep
      // jitter does not add up to drift. Example at 60 fps: frame 120 is due 2 s after start.
      const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(n));
      const auto now = Clock::now();
      // Example of the stall branch: if the clock reads 2.35 s after start at 30 fps, n becomes
      // 70, so the next frame is due at 71/30 s.
      if (due > now) {
        std::this_thread::sleep_until(due);
      } else if (now - due > std::chrono::milliseconds(500)) {
        // Stalled: skip the missed frames instead of a burst of them.
        n = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start) / interval);
      }
    }
  } catch (...) {
  }
  ::close(fd);
}

Result<std::unique_ptr<WindowCapture>> start_window_capture(const std::string& exe, std::uint32_t fps,
                                                            PixelSize size, PipeFd ffmpeg_stdin) {
  // Shared with both the grab callback and the pacing thread so either can outlive the other and
  // the returned object.
  auto latest = std::make_shared<LatestFrame>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto window = find_game_window(exe);
  if (!window) return Err{"Gamevenster niet gevonden"};
  // The grab interval is in whole microseconds, e.g. 16666 at 60 fps; fps 0 counts as 1.
  const auto interval = std::chrono::microseconds(1000000 / std::max<std::uint32_t>(fps, 1));
  auto session = platform::WindowGrabSession::start(
      window->id, interval,
      [latest](const std::uint8_t* px, std::uint32_t w, std::uint32_t h, std::size_t stride) {
        on_capture_frame(*latest, px, w, h, stride);
        return true;
      },
      [closed] { closed->store(true); });
  // Both early returns happen before the pipe is released, so the PipeFd still holds it.
  if (!session) return Err{"Venster opnemen kon niet starten: " + session.error()};
  // The thread takes the raw descriptor and closes it itself; it holds its own references to stop
  // and latest, so the WindowCapture may be destroyed while it still writes.
  pacing_threads().start([stop, latest, fd = ffmpeg_stdin.release(), size, fps] {
    capture_pacing_loop(stop, latest, fd, size.width, size.height, fps);
  });
  return std::unique_ptr<WindowCapture>(std::make_unique<X11WindowCapture>(std::move(session.value()), stop, closed));
}

}  // namespace vorlek
