// Starting and stopping the replay buffer, and the threads that finish a
// stopped session in the background. start_recorder and stop_recorder are
// the only ways the rest of the program switches the buffer on and off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/process.h"
#include "recorder/recorder.h"

namespace vorlek {

// The last part of the buffer FFmpeg's standard error, for error messages.
// `ended` is set when FFmpeg closed its standard error, which happens when
// the process ends: the watchdog wakes on it instead of at its next tick.
struct StderrTail {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  bool ended = false;
  // Waits up to `limit` for the end; true when it came.
  bool wait_end(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, limit, [this] { return ended; });
  }
};

// <data>/buffer, the parent of every session folder.
std::filesystem::path buffer_root();

// One start attempt: session folder, capture plan, audio helpers, FFmpeg,
// then the commit when no newer start or stop came in between (a stale start
// kills what it made and still counts as success).
Result<void> start_replay_buffer(Recorder& rec);

// The tracks with each volume read again from the live settings.
std::vector<AudioTrack> tracks_with_volumes(Recorder& rec, const std::vector<AudioTrack>& tracks);

// Starts the buffer unless it runs or a start with a process is under way.
// A failed start goes to handle_recorder_failure.
void start_recorder(Recorder& rec);
// Stops the buffer from any state; returns without waiting for FFmpeg. The
// session folder is removed 2.5 s later unless the buffer runs in it again.
void stop_recorder(Recorder& rec);
// Takes the running session out of the state and ends it in the background:
// "q" to FFmpeg, then stop_buffer_process.
void spawn_buffer_teardown(Recorder& rec);

// Thread bodies.
// Gives FFmpeg 1.5 s to end after "q", then kills it; reaps it either way.
void stop_buffer_process(platform::ChildProcess child);
// Keeps the last ~4000 bytes of FFmpeg's standard error in `tail`.
void buffer_stderr_reader(int fd, std::shared_ptr<StderrTail> tail);
// After 2.5 s deletes `folder`, unless the buffer runs in it again.
void remove_buffer_dir_later(std::shared_ptr<Recorder> rec, std::filesystem::path folder);

}  // namespace vorlek
