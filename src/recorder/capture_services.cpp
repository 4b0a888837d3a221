/*
 * BasicCaptureServices passes each capture request to the vorlek free function of the same name.
 * start_audio_helper only wraps the returned helper in a unique_ptr and passes errors on.
 * available_bytes asks statvfs directly.
 */
#include "recorder/capture_services.h"

#include <sys/statvfs.h>

#include "platform/display_infos.h"
#include "recorder/webcams.h"
#include "recorder/wincap.h"

namespace vorlek {

platform::DisplayOutput BasicCaptureServices::find_display(const json& monitor_id) {
  return vorlek::find_display(monitor_id);
}

Result<std::unique_ptr<AudioHelper>> BasicCaptureServices::start_audio_helper(const AudioSource& source) {
  auto helper = vorlek::start_audio_helper(source);
  if (!helper) return Err{helper.error()};
  return std::unique_ptr<AudioHelper>(std::move(*helper));
}

std::optional<PixelSize> BasicCaptureServices::window_capture_size(const std::optional<std::string>& game_exe) {
  return vorlek::window_capture_size(game_exe);
}

Result<std::unique_ptr<WindowCapture>> BasicCaptureServices::start_window_capture(const std::string& game_exe,
                                                                                  std::uint32_t fps, PixelSize size,
                                                                                  PipeFd ffmpeg_stdin) {
  return vorlek::start_window_capture(game_exe, fps, size, std::move(ffmpeg_stdin));
}

std::vector<Webcam> BasicCaptureServices::list_webcams() { return vorlek::list_webcams(); }

std::optional<std::uint64_t> BasicCaptureServices::available_bytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // Counts the blocks free to unprivileged users times the fragment size. A failed statvfs gives
  // none, and start_replay_buffer then skips the disk cut.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace vorlek
