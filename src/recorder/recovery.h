// Keeping the buffer running: the watchdog of one buffer process, the
// handling of a failure (one recovery step, a notice, a restart), the camera
// retry, and the reset and restart the channels and settings ask for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recorder/buffer.h"
#include "recorder/capture_services.h"
#include "recorder/recorder.h"

namespace vorlek {

// What the failed buffer looked like, for the classification.
struct FailureFacts {
  std::string text;  // the error text, a line break and the reason
  bool camera_on = false;
  bool mixed = false;  // the buffer's first audio stream is the mix of the tracks
  std::vector<AudioTrack> tracks;
  std::set<std::string> disabled_audio;
  bool gpu_path = false;
  bool gpu_off = false;
  std::uint8_t fallback_level = 0;
};

enum class FailureCulprit { escalate = 1, gpu, camera, audio };

// The one recovery step for a failure. A pure function of the facts, so the
// rules read as a table in the tests.
struct FailureStep {
  FailureCulprit culprit = FailureCulprit::escalate;
  std::string audio_key;           // the source left out (audio)
  std::uint8_t fallback_level = 0;  // the level after this step
  bool gpu_off = false;             // gpu_off after this step
  std::string notice;              // empty for the silent GPU switch
};
FailureStep classify_recorder_failure(const FailureFacts& facts);

// Thread body, one per committed buffer process. Ends when the generation
// moves on or the state leaves "buffering"; hands an ended process to
// handle_recorder_failure; restarts the buffer when the captured game window
// closed or changed size.
void buffer_watchdog(std::shared_ptr<Recorder> rec, std::uint64_t generation, std::shared_ptr<StderrTail> stderr_tail,
                     std::optional<std::string> game_exe, PixelSize watched, std::filesystem::path session_dir);

// The watchdog's clock (monotonic). Tests move it on to see what happens
// after minutes of buffering without waiting for them.
using WatchdogClock = std::chrono::steady_clock::time_point (*)();
void set_watchdog_clock(WatchdogClock clock);  // nullptr: the steady clock

// One failure: records it, takes the failed part out or steps the recovery
// level up, tears the buffer down, and asks for a restart (RestartBuffer). In
// the quiet period it only tears down and sets the state "off".
void handle_recorder_failure(Recorder& rec, const std::string& reason, const std::string& error_text);

// Thread body: brings a paused camera back (up to 30 tries, 125 s apart).
void retry_camera(std::shared_ptr<Recorder> rec);

// Clears every recovery measure; sends nothing.
void reset_recorder_fallbacks(Recorder& rec);

// stop, 1.2 s, start; a second request while one runs is dropped.
void restart_recorder_now(Recorder& rec);

}  // namespace vorlek
