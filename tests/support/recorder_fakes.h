// Stand-ins for the recorder's tests: a fake FFmpeg script on PATH, capture
// services with a fixed monitor and optional webcams, and a recorder whose
// settings live in a temporary data folder.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/store.h"
#include "recorder/capture_services.h"
#include "recorder/recorder.h"
#include "support/test_util.h"

namespace vorlek::test {

// A folder with an executable "ffmpeg" shell script, first on PATH.
class FakeFfmpeg {
 public:
  explicit FakeFfmpeg(const std::string& body)
      : path_env_("PATH", dir_.path().string() + ":" + std::getenv("PATH")) {
    auto file = dir_ / "ffmpeg";
    write_file(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }
  std::filesystem::path dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv path_env_;
};

// A fixed monitor (a rectangle of the test X screen), webcams as given, no
// audio relays or window capture, free space as given (plenty by default).
class FakeCaptureServices : public CaptureServices {
 public:
  platform::DisplayOutput display;
  std::vector<Webcam> webcams;
  std::optional<std::uint64_t> free_bytes = 1000000000000ull;

  FakeCaptureServices() {
    display.id = "a0o0";
    display.width = 640;
    display.height = 360;
    display.refresh_hz = 60;
    display.primary = true;
  }
  platform::DisplayOutput find_display(const json&) override { return display; }
  bool audio_helper_available() override { return false; }
  std::vector<AudioSource> audio_capture_args(const json&, const std::optional<std::string>&, bool) override {
    return {};
  }
  Result<std::unique_ptr<AudioHelper>> start_audio_helper(const AudioSource& s) override {
    return Err{"geen audio: " + s.key};
  }
  std::optional<PixelSize> window_capture_size(const std::optional<std::string>&) override { return std::nullopt; }
  Result<std::unique_ptr<WindowCapture>> start_window_capture(const std::string&, std::uint32_t, PixelSize,
                                                              PipeFd) override {
    return Err{"geen venster"};
  }
  std::vector<Webcam> list_webcams() override { return webcams; }
  std::optional<std::uint64_t> available_bytes(const std::filesystem::path&) override { return free_bytes; }
};

// A recorder over fresh default settings in a temporary data folder, its
// events collected.
struct RecorderFixture {
  DataHome home;
  std::shared_ptr<FakeCaptureServices> services = std::make_shared<FakeCaptureServices>();
  std::shared_ptr<SettingsStore> store = load_settings_from(home.data() / "settings.json");
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>(store, services);

  std::mutex events_mu;
  std::vector<RecorderEvent> events;

  RecorderFixture() {
    rec->recorder_hook.fill([this](const RecorderEvent& e) {
      std::lock_guard<std::mutex> g(events_mu);
      events.push_back(e);
    });
  }

  template <class E>
  int count_events() {
    std::lock_guard<std::mutex> g(events_mu);
    int n = 0;
    for (const auto& e : events) n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
  }

  // Polls `pred` every 50 ms until it holds or `limit` passes.
  template <class Pred>
  static bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
};

}  // namespace vorlek::test
