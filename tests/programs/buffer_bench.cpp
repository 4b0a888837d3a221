// Runs the replay buffer through the recorder for a given time and writes the
// buffer FFmpeg's arguments (NUL-separated) to a file, so bench/buffer-overhead
// can run the bare FFmpeg command with the same arguments.
//
// usage: buffer_bench SECONDS ARGS_FILE   (data folder from XDG_DATA_HOME)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "core/store.h"
#include "recorder/buffer.h"
#include "recorder/capture_services.h"
#include "recorder/recorder.h"

namespace {

// A 1920x1080 monitor and nothing else: no audio, webcams or game window.
class BenchServices : public vorlek::CaptureServices {
 public:
  vorlek::platform::DisplayOutput find_display(const vorlek::json&) override {
    vorlek::platform::DisplayOutput d;
    d.id = "a0o0";
    d.width = 1920;
    d.height = 1080;
    d.primary = true;
    return d;
  }
  bool audio_helper_available() override { return false; }
  std::vector<vorlek::AudioSource> audio_capture_args(const vorlek::json&, const std::optional<std::string>&,
                                                      bool) override {
    return {};
  }
  vorlek::Result<std::unique_ptr<vorlek::AudioHelper>> start_audio_helper(const vorlek::AudioSource&) override {
    return vorlek::Err{"geen audio"};
  }
  std::optional<vorlek::PixelSize> window_capture_size(const std::optional<std::string>&) override {
    return std::nullopt;
  }
  vorlek::Result<std::unique_ptr<vorlek::WindowCapture>> start_window_capture(const std::string&, std::uint32_t,
                                                                              vorlek::PixelSize,
                                                                              vorlek::PipeFd) override {
    return vorlek::Err{"geen venster"};
  }
  std::vector<vorlek::Webcam> list_webcams() override { return {}; }
  std::optional<std::uint64_t> available_bytes(const std::filesystem::path&) override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: buffer_bench SECONDS ARGS_FILE\n", stderr);
    return 1;
  }
  const int seconds = std::atoi(argv[1]);
  auto store = vorlek::load_settings();
  auto rec = std::make_shared<vorlek::Recorder>(store, std::make_shared<BenchServices>());
  // The run's time counts from the start, as the bare command's does.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  vorlek::start_recorder(*rec);
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> g(rec->state_mu);
    if (rec->state.state != "buffering" || !rec->state.child) {
      std::fprintf(stderr, "buffer did not start: %s\n", rec->state.last_error.value_or("?").c_str());
      return 2;
    }
    pid = rec->state.child->pid();
  }
  // The same arguments as the running buffer, read back from its process.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::ofstream(argv[2], std::ios::binary) << args;

  std::this_thread::sleep_until(until);
  vorlek::stop_recorder(*rec);
  // Let the stop thread reap FFmpeg so the shell counts its CPU time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  return 0;
}
