#include "recorder/buffer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/thread_group.h"
#include "media/ff.h"
#include "recorder/long_recording.h"
#include "recorder/recovery.h"

namespace vorlek {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes one byte to a pipe whose reader may already be gone, without the
// SIGPIPE that would end the whole program: the signal is blocked on this
// thread for the write and a pending one is taken away afterwards.
void write_byte_to_pipe(int fd, char byte) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n;
  do {
    n = ::write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

}  // namespace

fs::path buffer_root() { return data_dir() / "buffer"; }

void start_recorder(Recorder& rec) {
  // A start that gets past this as the recorder closes is dropped at its
  // commit (start_replay_buffer).
  if (ignored_after_close(rec, "buffer starten")) return;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    if (rec.state.state == "buffering" || (rec.state.state == "starting" && rec.state.child)) return;
    rec.state.state = "starting";
    rec.state.error.reset();
  }
  recorder_emit(rec, recorder_event::StatusChanged{});
  Result<void> started = start_replay_buffer(rec);
  if (!started) {
    log_warn("Buffer starten mislukt: {}", started.error());
    handle_recorder_failure(rec, started.error(), "");
  }
}

void stop_recorder(Recorder& rec) {
  ++rec.generation;
  fs::path folder, failed;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    folder = rec.state.session_dir;
    if (rec.state.failed_session) failed = rec.state.failed_session->dir;
    rec.state.failed_session.reset();
  }
  spawn_buffer_teardown(rec);
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    rec.state.state = "off";
    rec.state.error.reset();
  }
  recorder_emit(rec, recorder_event::StatusChanged{});
  rec.threads.start([r = rec.shared_from_this(), folder = std::move(folder)] { remove_buffer_dir_later(r, folder); });
  if (!failed.empty()) {
    rec.threads.start([r = rec.shared_from_this(), failed = std::move(failed)] { remove_buffer_dir_later(r, failed); });
  }
}

void spawn_buffer_teardown(Recorder& rec) {
  // A running long recording takes its last segments first and is finished
  // in the background, so stopping does not wait for its render.
  collect_recording_segments(rec, true);
  if (auto state = take_long_recording(rec)) {
    rec.threads.start([r = rec.shared_from_this(), state = std::move(state)] { finish_long_recording_thread(r, state); });
  }
  std::optional<platform::ChildProcess> child;
  PipeFd stdin_pipe;
  std::vector<std::unique_ptr<AudioHelper>> helpers;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    RecorderState& s = rec.state;
    s.tracks.clear();
    if (s.capture) {
      s.capture->stop();
      s.capture.reset();
    }
    s.window_active = false;
    child = std::move(s.child);
    s.child.reset();
    stdin_pipe = std::move(s.stdin_pipe);
    helpers = std::move(s.audio_helpers);
    s.audio_helpers.clear();
  }
  if (stdin_pipe.valid()) {
    // FFmpeg's quit key: it finishes the current segment and exits.
    write_byte_to_pipe(stdin_pipe.get(), 'q');
    stdin_pipe.reset();
  }
  helpers.clear();  // each helper stops when discarded, in order
  if (child) rec.threads.start([c = std::move(*child)]() mutable { stop_buffer_process(std::move(c)); });
}

void stop_buffer_process(platform::ChildProcess child) {
  try {
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < 1500ms) {
      if (child.try_wait()) return;
      std::this_thread::sleep_for(50ms);
    }
    child.kill();  // kills and reaps
  } catch (...) {
  }
}

void buffer_stderr_reader(int fd, std::shared_ptr<StderrTail> tail) {
  try {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> g(tail->mu);
      append_utf8_chunk(tail->text, pending, n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : "", n <= 0);
      keep_text_tail(tail->text, 6000, 4000);
      if (n <= 0) break;
    }
  } catch (...) {
  }
  ::close(fd);
  {
    std::lock_guard<std::mutex> g(tail->mu);
    tail->ended = true;
  }
  tail->cv.notify_all();
}

void remove_buffer_dir_later(std::shared_ptr<Recorder> rec, fs::path folder) {
  try {
    // Quitting: the folder stays for the next start to clear, as FFmpeg may
    // still be writing its last segment into it.
    if (!sleep_unless_stopped(2500ms)) return;
    if (folder.empty()) return;
    fs::path current;
    {
      std::lock_guard<std::mutex> g(rec->state_mu);
      current = rec->state.session_dir;
    }
    if (folder == current && recorder_state_name(*rec) != "off") return;  // running in it again
    std::error_code ec;
    fs::remove_all(folder, ec);
  } catch (...) {
  }
}

std::vector<AudioTrack> tracks_with_volumes(Recorder& rec, const std::vector<AudioTrack>& tracks) {
  const json volumes = rec.settings->get("trackVolumes");
  std::vector<AudioTrack> out;
  for (const auto& t : tracks) {
    AudioTrack copy = t;
    if (t.key == "mic") {
      copy.volume = json_as_f64(rec.settings->get("micVolume"), 1.0);
    } else if (t.key == "all") {
      copy.volume = json_as_f64(rec.settings->get("desktopVolume"), 1.0);
    } else {
      copy.volume = volumes.is_object() && volumes.contains(t.key) ? json_as_f64(volumes[t.key], 1.0) : 1.0;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace vorlek
