// The buffer FFmpeg process's argument list and filter graph: screen (or
// game window) plus one raw PCM stream per audio source plus an optional
// webcam, encoded into a rolling set of 2-second Matroska segments and a
// segment list in the session folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "recorder/recorder.h"

namespace vorlek {

struct BufferPlan {
  std::filesystem::path session_dir;
  // The screen: the X display and the monitor's rectangle origin; the size is
  // source_width x source_height.
  std::string x11_display = ":0";
  std::int32_t display_x = 0;
  std::int32_t display_y = 0;
  std::uint32_t source_width = 0;   // the game window when `window`, else the monitor
  std::uint32_t source_height = 0;
  bool window = false;              // the window's BGRA frames arrive on stdin
  std::uint32_t width = 0;          // recorded size, both even
  std::uint32_t height = 0;
  std::uint32_t fps = 60;           // 15..240
  std::uint32_t kbps = 0;           // at most 100000
  std::string encoder = "libx264";
  bool gpu_path = false;
  std::vector<std::string> audio_inputs;   // AudioHelper::input_url, one per track, track order
  std::vector<AudioTrack> tracks;
  std::optional<std::string> camera;       // v4l2 device node, e.g. /dev/video0
  std::uint32_t wrap = 0;                  // segment files n
};

// With two or more audio sources the segments start their sound with the
// mix of all tracks (each at its volume of the buffer's start, 192 kb/s,
// titled "Mix"), then hold each source's own track: audio stream 0 is the
// mix, stream i + 1 is track i. With one source or none there is no mix.
inline bool buffer_has_mix(std::size_t audio_sources) { return audio_sources >= 2; }

// The arguments without the program. In testing builds it reads
// VORLEK_FAKE_CAPTURE (a generated picture in place of the screen; a window
// capture still wins) and VORLEK_FAKE_CAMERA (a generated picture in place of
// the camera device). Starts nothing.
std::vector<std::string> buffer_ffmpeg_args(const BufferPlan& plan);

// The encoder options of one buffer video stream: encoder_args without the
// pixel format (the graph sets it) and without B-frames, so each segment's
// video starts with its audio and joined segments play without a gap.
std::vector<std::string> buffer_video_args(const std::string& encoder, std::uint32_t kbps, const std::string& suffix);

}  // namespace vorlek
