// Game-window capture: the game's window found by its program name, measured,
// and its pictures turned into a steady stream of raw BGRA frames of one
// fixed size at the buffer's frame rate on FFmpeg's standard input. FFmpeg
// stamps each frame by its count, so the pacing here keeps the video in step
// with the clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/x11_windows.h"
#include "recorder/capture_services.h"
#include "recorder/recorder.h"

namespace vorlek {

// One picture, BGRA, rows packed tightly, top row first.
struct CapturedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The newest picture, not yet taken by the pacing thread. Pictures are not
// queued: a newer one replaces it.
struct LatestFrame {
  std::mutex mu;
  std::optional<CapturedFrame> frame;
  std::vector<std::uint8_t> spare;  // a taken frame's memory, reused by the next picture
};

// Whether `w` can be the game's window: viewable, not a tool window, and its
// process goes by `target` (lower-cased, the design's "game.exe" form or the
// Linux name).
bool enum_windows_proc(const std::string& target, const platform::TopLevelWindow& w,
                       const std::vector<std::string>& process_names);

// Among `windows`, the candidate with the largest area; on equal areas the
// later one.
std::optional<platform::TopLevelWindow> pick_game_window(const std::string& exe,
                                                         const std::vector<platform::TopLevelWindow>& windows);
std::optional<platform::TopLevelWindow> find_game_window(const std::string& exe);

// The window's size as the buffer records it: none below 320 x 200, else
// both rounded down to even.
std::optional<PixelSize> capture_size_of(std::uint32_t width, std::uint32_t height);
std::optional<PixelSize> window_capture_size(const std::optional<std::string>& exe);

// Thread body: writes one output frame of width x height per 1/fps seconds
// to `fd` until `stop` is set or a write fails, then closes `fd`. Missed
// frames up to 0.5 s late are sent back to back; a longer stall skips them.
void capture_pacing_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<LatestFrame> latest, int fd,
                         std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// Stores a picture as the newest one (on the capture thread).
void on_capture_frame(LatestFrame& latest, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                      std::size_t stride);

// Starts capturing the game's window into `ffmpeg_stdin`, which it owns from
// then on (closed at once on failure).
Result<std::unique_ptr<WindowCapture>> start_window_capture(const std::string& exe, std::uint32_t fps,
                                                            PixelSize size, PipeFd ffmpeg_stdin);

}  // namespace vorlek
