#include "recorder/recovery.h"

#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/session_state.h"
#include "recorder/encoders.h"

namespace vorlek {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) return s.substr(0, i);
  }
  return s;
}

const char* level_notice(std::uint8_t level) {
  switch (level) {
    case 1: return "Replay-buffer herstart na een fout.";
    case 2: return "Overgeschakeld op standaard-audio (al het systeemgeluid). Clippen werkt gewoon.";
    default: return "Veilige modus: opnemen zonder camera en met standaard-audio. Clippen werkt gewoon.";
  }
}

}  // namespace

void buffer_watchdog(std::shared_ptr<Recorder> rec, std::uint64_t generation, std::shared_ptr<StderrTail> stderr_tail,
                     std::optional<std::string> game_exe, PixelSize watched, fs::path session_dir) {
  try {
    for (;;) {
      std::this_thread::sleep_for(700ms);
      if (rec->generation.load() != generation) return;
      std::optional<platform::ExitStatus> ended;
      {
        std::lock_guard<std::mutex> g(rec->state_mu);
        if (rec->state.state != "buffering") return;
        if (!rec->state.child) {
          ended = platform::ExitStatus{};
        } else {
          ended = rec->state.child->try_wait();
        }
      }
      if (!ended) continue;
      std::string tail;
      {
        std::lock_guard<std::mutex> g(stderr_tail->mu);
        tail = stderr_tail->text;
      }
      std::string trimmed = trim(tail);
      std::string last_line = trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
      int code = ended->signal != 0 ? -ended->signal : ended->code;
      handle_recorder_failure(*rec, fmt::format("Encoder gestopt (code {}). {}", code, trim(last_line)), tail);
      return;
    }
  } catch (...) {
  }
}

void handle_recorder_failure(Recorder& rec, const std::string& reason, const std::string& error_text) {
  if (is_quiet_period()) {
    log_info("Recorder gestopt tijdens afsluiten/slaapstand: {}", reason);
    // The buffer is off: its audio sources (the microphone too) and FFmpeg
    // must not keep running until the record mode brings it back.
    ++rec.generation;
    spawn_buffer_teardown(rec);
    std::lock_guard<std::mutex> g(rec.state_mu);
    rec.state.state = "off";
    return;
  }
  log_warn("Recorder fout: {}\n{}", reason, error_text);

  std::string notice;
  std::string failed_encoder;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    RecorderState& s = rec.state;
    s.last_error = reason.empty() ? std::string("Onbekende fout") : first_chars(reason, 300);
    // A hardware encoder that keeps failing must not block clipping for good.
    if (encoder_fallback_needed(s.encoder, s.fallback_level, error_text + "\n" + reason)) failed_encoder = s.encoder;
    s.fallback_level = static_cast<std::uint8_t>(std::min(s.fallback_level + 1, 3));
    if (s.fallback_level >= 3) s.gpu_off = true;
    notice = level_notice(s.fallback_level);
  }
  if (!failed_encoder.empty()) encoder_failed(failed_encoder);

  ++rec.generation;
  spawn_buffer_teardown(rec);
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    rec.state.state = "starting";
    rec.state.error.reset();
  }
  recorder_emit(rec, recorder_event::StatusChanged{});
  recorder_emit(rec, recorder_event::Notice{notice});
  recorder_emit(rec, recorder_event::RestartBuffer{});
}

void reset_recorder_fallbacks(Recorder& rec) {
  std::lock_guard<std::mutex> g(rec.state_mu);
  RecorderState& s = rec.state;
  s.fallback_level = 0;
  s.camera_paused_until.reset();
  s.camera_msg.reset();
  s.last_error.reset();
  s.disabled_audio.clear();
  s.gpu_off = false;
  s.window_failed = false;
}

void restart_recorder_now(Recorder& rec) {
  if (rec.restarting.exchange(true)) return;
  try {
    stop_recorder(rec);
    std::this_thread::sleep_for(1200ms);
    start_recorder(rec);
  } catch (...) {
  }
  rec.restarting.store(false);
}

}  // namespace vorlek
