#include "capture.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "sources.h"

namespace vorlek::audio {

std::atomic<bool> running{true};

namespace {

constexpr uint64_t kRate = 48000;
constexpr size_t kFrameBytes = 4;
// The reader counts the samples to place them in time, so the stream keeps
// to the clock: a sample's place is its time since the start. Sound that
// flows may come late (the server hands it over in bursts on a busy machine)
// and keeps its place, as long as it is less than kMaxLate late; a source
// that went quiet for that long is stood in for by silence up to the clock.
// Sound that arrives after silence took its place is cut (anything more than
// kMaxAhead past the clock): kept, it would push all later sound back, and
// every stall would add to that delay.
constexpr uint64_t kMaxAhead = 480;       // 10 ms
constexpr uint64_t kMaxLate = 12000;      // 250 ms
constexpr auto kQuietAfter = std::chrono::milliseconds(250);
constexpr uint64_t kSilencePiece = 4800;  // 100 ms
constexpr int kPassMs = 10;

}  // namespace

void onCtrl(int) { running.exchange(false); }

void install_ctrl_handler() {
  struct sigaction sa {};
  sa.sa_handler = onCtrl;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// A reader that stops taking data must not hold a stop request up: the pipe
// is waited on one pass at a time with `running` checked in between, and
// once it has room a piece of at most PIPE_BUF bytes goes in without
// blocking. A plain blocking write could sleep on a full pipe for good when
// the signal came just before it, or when it had already moved some bytes.
bool writeAll(const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    if (!running) return false;
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    const int ready = poll(&out, 1, kPassMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = write(STDOUT_FILENO, p, std::min<size_t>(length, PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int capture(Source* source) {
  if (source && !source->start()) {
    if (!running) return 0;  // stopped while starting
    std::fputs("start mislukt\n", stderr);
    return 3;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> backlog;
  backlog.reserve(kRate * kFrameBytes);
  static const std::vector<uint8_t> silence(kSilencePiece * kFrameBytes, 0);
  uint64_t written = 0;
  // When sound last came; none yet at the start.
  std::optional<std::chrono::steady_clock::time_point> last_sound;

  while (running) {
    if (source) {
      source->wait(kPassMs);
      const size_t before = backlog.size();
      source->drain(backlog);
      if (backlog.size() > before) last_sound = std::chrono::steady_clock::now();
    } else {
      usleep(kPassMs * 1000);
    }
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> elapsed = now - start;
    const auto due = static_cast<uint64_t>(elapsed.count() * static_cast<double>(kRate));

    uint64_t queued = backlog.size() / kFrameBytes;
    if (written + queued > due + kMaxAhead) {
      const uint64_t drop = std::min(written + queued - due, queued);
      backlog.erase(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(drop * kFrameBytes));
      queued -= drop;
    }

    uint64_t now_frames = 0;
    if (written + queued <= due) {
      now_frames = queued;
    } else if (due > written) {
      now_frames = due - written;
    }
    if (now_frames) {
      if (!writeAll(backlog.data(), now_frames * kFrameBytes)) break;
      backlog.erase(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(now_frames * kFrameBytes));
      written += now_frames;
    }

    const bool flowing = last_sound && now - *last_sound < kQuietAfter;
    const uint64_t late = flowing ? kMaxLate : 0;
    while (written + late < due) {
      const uint64_t piece = std::min(due - written, kSilencePiece);
      if (!writeAll(silence.data(), piece * kFrameBytes)) {
        running.exchange(false);
        break;
      }
      written += piece;
    }
  }
  if (source) source->stop();
  return 0;
}

}  // namespace vorlek::audio
