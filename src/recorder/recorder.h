// The recorder: the one object of the recording engine that lives for the
// whole process. It holds the running replay buffer (FFmpeg, audio helpers,
// game-window capture), the values that describe it, the recovery state and
// the hook through which it reports to the application core.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/hook_slot.h"
#include "core/json.h"
#include "core/thread_group.h"
#include "platform/process.h"

namespace vorlek {

class SettingsStore;
class ClipLibrary;
class CaptureServices;

// One audio stream of the buffer file; track i is audio stream i.
struct AudioTrack {
  std::string key;    // the audio source's key: "game", "system", "all", "discord", "mic", ...
  std::string label;  // the stream title written into the file
  double volume = 1;  // factor used when a clip mixes the tracks
  bool operator==(const AudioTrack&) const = default;
};

// A running relay of one audio source into the buffer (the audio bridge,
// recorder/audio.h). Destroying it stops its helper.
class AudioHelper {
 public:
  virtual ~AudioHelper() = default;
  // The buffer FFmpeg's input for this source ("unix:<private socket>").
  virtual const std::string& input_url() const = 0;
  // The buffer FFmpeg's process id, known once it has started: the only
  // peer whose connection gets the sound.
  virtual void allow_peer(pid_t pid) = 0;
};

// A running capture of the game window that feeds FFmpeg's standard input.
class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  virtual bool closed() const = 0;  // the window went away
  virtual void stop() = 0;          // stops the thread and closes the pipe
};

// A long recording riding on the buffer; the long-recording code keeps the
// rest of its state in a type of its own derived from this.
struct LongRecording {
  virtual ~LongRecording() = default;
  std::uint64_t started_ms = 0;  // ms since the epoch
  std::vector<double> marks;     // bookmarks, seconds from the start, in the order set
};

// The write end of FFmpeg's standard input; closes on destruction.
class PipeFd {
 public:
  PipeFd() = default;
  explicit PipeFd(int fd) : fd_(fd) {}
  PipeFd(PipeFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PipeFd& operator=(PipeFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~PipeFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

namespace recorder_event {
struct StatusChanged {};
struct Notice {
  std::string text;
};
struct ClipSaved {
  json clip;  // the saved clip as the pages see it
};
struct RestartBuffer {};
struct Processing {
  bool on = false;
};
}  // namespace recorder_event

using RecorderEvent = std::variant<recorder_event::StatusChanged, recorder_event::Notice, recorder_event::ClipSaved,
                                   recorder_event::RestartBuffer, recorder_event::Processing>;

// The folder of a buffer process that failed, and what its segments hold.
// It outlives the restart, so a clip saved soon after the recovery still
// holds the moments before the failure, while the new buffer's segments are
// of the same kind (size, encoder, tracks, camera).
struct FailedSession {
  std::filesystem::path dir;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string encoder;
  std::vector<AudioTrack> tracks;
  bool mixed = false;
  bool camera_on = false;
};

struct RecorderState {
  PipeFd stdin_pipe;                                // FFmpeg's stdin when no window capture feeds it
  std::optional<platform::ChildProcess> child;      // the buffer FFmpeg process
  std::unique_ptr<WindowCapture> capture;
  std::string state = "off";                        // "off", "starting" or "buffering"
  std::filesystem::path session_dir;
  std::optional<FailedSession> failed_session;     // kept until the new buffer's ring is full, or a stop
  std::vector<std::unique_ptr<AudioHelper>> audio_helpers;  // input order
  std::vector<AudioTrack> tracks;                   // track order, volumes as the buffer started
  bool mixed = false;                               // the segments' first audio stream mixes `tracks`
  std::string gpu_key;                              // "{encoder}@{display id}@{version}"
  std::string encoder;                              // encoder of the current (last) start
  std::optional<std::string> camera_msg;
  std::optional<std::string> error;                 // never set; the pages show it
  std::optional<std::string> game;
  std::optional<std::string> game_exe;
  std::optional<std::string> last_error;            // at most 300 characters
  std::shared_ptr<LongRecording> long_recording;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> camera_paused_until;
  std::set<std::string> disabled_audio;
  std::uint64_t started_at_ms = 0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t wrap = 0;
  std::uint32_t kbps = 18000;
  bool per_app_audio = false;
  bool camera_on = false;
  bool gpu_off = false;
  bool gpu_path = false;
  bool window_failed = false;
  bool window_active = false;
  std::uint8_t fallback_level = 0;  // 0..3
};

// How many long recordings were taken out of the state for their finish and
// are not finished yet; quitting waits for none to be left. Shared, so a
// recording's count outlives whatever holds it.
struct FinishingRecordings {
  std::mutex mu;
  std::condition_variable cv;  // `count` went down
  std::uint32_t count = 0;
};

// Created once by set-up, shared by pointer; threads it starts hold a
// reference, so it must be owned by a shared_ptr.
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  Recorder(std::shared_ptr<SettingsStore> settings, std::shared_ptr<CaptureServices> services);

  // Every thread the recorder starts: watchdog, FFmpeg's error reader, the
  // stop and clean-up of a buffer, a long recording's finish. First, so it
  // goes last: the processes in `state` end before its threads are joined.
  ThreadGroup threads{"recorder"};

  const std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<ClipLibrary> library;  // set by set-up once the library is loaded
  // What a start asks of the displays, audio, game window and webcams.
  const std::shared_ptr<CaptureServices> services;

  // Take before the settings store's lock, never the other way round.
  std::mutex state_mu;
  RecorderState state;
  const std::shared_ptr<FinishingRecordings> finishing = std::make_shared<FinishingRecordings>();
  // Set once, under state_mu, when the program quits (close_recorder): from
  // then on nothing new starts, neither the buffer nor a recording, clip or
  // screenshot.
  std::atomic<bool> closed{false};

  std::mutex last_clip_mu;
  std::optional<std::pair<std::chrono::steady_clock::time_point, double>> last_clip;

  std::atomic<std::uint64_t> generation{0};
  HookSlot<const RecorderEvent&> recorder_hook;
  std::atomic<bool> saving{false};
  std::atomic<bool> restarting{false};
};

std::string recorder_state_name(Recorder& rec);
bool is_long_recording(Recorder& rec);
// The "rec:status" object; all values from one lock of the state.
json recorder_status(Recorder& rec);
// Quitting: from now on nothing new starts on this recorder. What runs goes
// on (a save under way, a recording's finish); stopping still works.
void close_recorder(Recorder& rec);
// For a starter (the buffer, a long recording, a clip, a screenshot): true,
// with a log line naming `what`, when the recorder is closed, and the caller
// drops the request without telling the user.
bool ignored_after_close(Recorder& rec, std::string_view what);
// Hands the event to the hook's callback on this thread, or drops it when the
// slot is empty. Never call with the state lock held.
void recorder_emit(Recorder& rec, const RecorderEvent& event);

}  // namespace vorlek
