#include "recorder/capture_services.h"

#include <sys/statvfs.h>

#include "platform/display_infos.h"

namespace vorlek {

platform::DisplayOutput BasicCaptureServices::find_display(const json& monitor_id) {
  return vorlek::find_display(monitor_id);
}

Result<std::unique_ptr<AudioHelper>> BasicCaptureServices::start_audio_helper(const AudioSource& source) {
  auto helper = vorlek::start_audio_helper(source);
  if (!helper) return Err{helper.error()};
  return std::unique_ptr<AudioHelper>(std::move(*helper));
}

Result<std::unique_ptr<WindowCapture>> BasicCaptureServices::start_window_capture(const std::string&, std::uint32_t,
                                                                                  PixelSize, PipeFd) {
  return Err{"geen venstercapture"};
}

std::optional<std::uint64_t> BasicCaptureServices::available_bytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace vorlek
