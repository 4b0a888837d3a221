// What a buffer start asks of the world around the recorder: the display to
// capture, the audio relays, the game window, the webcams and the free disk
// space. The recorder reaches them only through this interface, so its logic
// runs in tests with stand-ins, and each of these parts can grow on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/displays.h"
#include "recorder/audio.h"
#include "recorder/recorder.h"

namespace vorlek {

// A video capture device: its name as the settings store it, and its node.
struct Webcam {
  std::string name;    // e.g. "Integrated Camera"
  std::string device;  // e.g. "/dev/video0"
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

class CaptureServices {
 public:
  virtual ~CaptureServices() = default;

  // The display for the `monitorId` setting (null when absent).
  virtual platform::DisplayOutput find_display(const json& monitor_id) = 0;

  virtual bool audio_helper_available() = 0;
  // The audio inputs for this start, in track order, from the settings copy.
  virtual std::vector<AudioSource> audio_capture_args(const json& settings, const std::optional<std::string>& game_exe,
                                                      bool per_app) = 0;
  virtual Result<std::unique_ptr<AudioHelper>> start_audio_helper(const AudioSource& source) = 0;

  // The game's window size, none when no window of that program is found.
  virtual std::optional<PixelSize> window_capture_size(const std::optional<std::string>& game_exe) = 0;
  // Starts feeding the window's frames into `ffmpeg_stdin`, which the capture
  // owns from then on.
  virtual Result<std::unique_ptr<WindowCapture>> start_window_capture(const std::string& game_exe, std::uint32_t fps,
                                                                      PixelSize size, PipeFd ffmpeg_stdin) = 0;

  virtual std::vector<Webcam> list_webcams() = 0;

  // Bytes free for this user on the volume holding `folder`; none when unknown.
  virtual std::optional<std::uint64_t> available_bytes(const std::filesystem::path& folder) = 0;
};

// The services of this machine: XRandR displays, the audio relays, the game
// window through X11, the webcams of /sys/class/video4linux and the free
// disk space.
class BasicCaptureServices : public CaptureServices {
 public:
  platform::DisplayOutput find_display(const json& monitor_id) override;
  bool audio_helper_available() override { return vorlek::audio_helper_available(); }
  std::vector<AudioSource> audio_capture_args(const json& settings, const std::optional<std::string>& game_exe,
                                              bool per_app) override {
    return vorlek::audio_capture_args(settings, game_exe, per_app);
  }
  Result<std::unique_ptr<AudioHelper>> start_audio_helper(const AudioSource& source) override;
  std::optional<PixelSize> window_capture_size(const std::optional<std::string>& game_exe) override;
  Result<std::unique_ptr<WindowCapture>> start_window_capture(const std::string& game_exe, std::uint32_t fps,
                                                              PixelSize size, PipeFd ffmpeg_stdin) override;
  std::vector<Webcam> list_webcams() override;
  std::optional<std::uint64_t> available_bytes(const std::filesystem::path& folder) override;
};

}  // namespace vorlek
