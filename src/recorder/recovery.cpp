/*
 * Keeps the replay buffer running and backs off step by step when it fails. Each buffer_watchdog
 * thread watches one buffer process, identified by its generation. It notices that FFmpeg exited,
 * that the game window closed or resized, or that the GPU path wrote no segments, and it drops the
 * kept folder of an earlier failure. An exit goes to handle_recorder_failure, which asks
 * classify_recorder_failure for one step, stores it in the state, bumps the generation so old
 * watchdogs quit, tears the buffer down and emits RestartBuffer. Restarts run on recorder threads
 * that hold a shared_ptr to the recorder.
 */
#include "recorder/recovery.h"

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/session_state.h"
#include "core/store.h"
#include "core/thread_group.h"
#include "recorder/encoders.h"
#include "recorder/long_recording.h"
#include "recorder/segments.h"

namespace vorlek {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Atomic, so a test can swap the clock while a watchdog thread is reading it.
std::atomic<WatchdogClock> g_clock{nullptr};

Clock::time_point watchdog_now() {
  WatchdogClock c = g_clock.load();
  return c ? c() : Clock::now();
}

// A string made only of whitespace gives an empty string rather than npos arithmetic.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx) and cuts just before character
// n+1, so a multibyte character is never split. Example with n = 2 on "aé b": 'a' makes the count
// 1, the lead byte of é makes it 2, and the space then hits count == 2, which returns "aé". A
// string with n or fewer characters comes back whole.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) return s.substr(0, i);
  }
  return s;
}

std::string lower(std::string s) {
  // Lowercases byte by byte, so the all-lowercase word lists below match the text whatever its
  // case.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

// The camera's input failed. The V4L2 words are FFmpeg's own for a webcam
// that cannot be opened or read.
const std::initializer_list<const char*> kCameraWords = {
    "dshow", "could not run graph", "video=", "could not set video options", "could not find video device",
    "v4l2", "/dev/video"};
// The camera is held by another program.
const std::initializer_list<const char*> kCameraBusyWords = {"could not run graph", "in use", "i/o error",
                                                             "device or resource busy"};
// The GPU path (screen grab or card encoder) failed.
const std::initializer_list<const char*> kGpuWords = {"ddagrab", "hwmap", "d3d11", "nvenc", "amf", "qsv",
                                                      "hardware", "vaapi", "hwupload", "x11grab", "xcb"};

const char* level_notice(std::uint8_t level) {
  // Levels 1 and 2 have their own text. Level 3, and any other value, gets the safe-mode text.
  switch (level) {
    case 1: return "Replay-buffer herstart na een fout.";
    case 2: return "Overgeschakeld op standaard-audio (al het systeemgeluid). Clippen werkt gewoon.";
    default: return "Veilige modus: opnemen zonder camera en met standaard-audio. Clippen werkt gewoon.";
  }
}

// A short-lived thread of the recorder that keeps it alive while it runs.
void restart_on_thread(std::shared_ptr<Recorder> rec) {
  // The reference is taken before `rec` is moved into the lambda, because `rec` is empty after the
  // move. The lambda's copy keeps the recorder alive until the restart returns, and exceptions are
  // swallowed so the thread ends quietly.
  Recorder& owner = *rec;
  owner.threads.start([rec = std::move(rec)] {
    try {
      restart_recorder_now(*rec);
    } catch (...) {
    }
  });
}

}  // namespace

void set_watchdog_clock(WatchdogClock clock) { g_clock.store(clock); }

FailureStep classify_recorder_failure(const FailureFacts& f) {
  FailureStep step;
  step.fallback_level = f.fallback_level;
  step.gpu_off = f.gpu_off;
  const std::string text = lower(f.text);

  // Which part failed: an output stream FFmpeg names, else the camera words.
  // The output holds the screen, the camera when on, the mix when the buffer
  // makes one, then the tracks in order. A failing mix is sound that no one
  // source can be blamed for: it steps the level up.
  enum class Who { none, camera, audio, mix } who = Who::none;
  std::string audio_label;
  // Matches FFmpeg's "ost#0:N", "aost#0:N" or "vost#0:N" and "output stream #0:N", ignoring case.
  // Group 1 or group 2 holds N.
  static const std::regex stream_re("(?:[av]?ost#0:(\\d+)|output stream #?0:(\\d+))", std::regex::icase);
  std::smatch m;
  if (std::regex_search(f.text, m, stream_re)) {
    const std::string digits = m[1].matched ? m[1].str() : m[2].str();
    // A digit run can still overflow stol. The value then stays 99, which names no track unless
    // the buffer has that many streams.
    long stream = 99;
    try {
      std::size_t used = 0;
      stream = std::stol(digits, &used);
      if (used != digits.size()) stream = 99;
    } catch (...) {
      stream = 99;
    }
    // Stream layout example: with the camera on and the mix made, 0 is the screen, 1 the camera, 2
    // the mix, and 3 and 4 are tracks 0 and 1. Stream 4 gives index 4 - 2 - 1 = 1, the second
    // track.
    const long first_audio = 1 + (f.camera_on ? 1 : 0);
    if (stream == 1 && f.camera_on) {
      who = Who::camera;
    } else if (f.mixed && stream == first_audio) {
      who = Who::mix;
    } else {
      const long index = stream - first_audio - (f.mixed ? 1 : 0);
      if (index >= 0 && index < static_cast<long>(f.tracks.size())) {
        who = Who::audio;
        step.audio_key = f.tracks[static_cast<std::size_t>(index)].key;
        audio_label = f.tracks[static_cast<std::size_t>(index)].label;
      }
    }
  }
  // The camera words are consulted only when the text named no stream.
  if (who == Who::none && contains_any(text, kCameraWords)) who = Who::camera;

  // A GPU failure wins over every other culprit, but only while the GPU path is still on. Once
  // gpu_off is set, the same words fall through to the rules below.
  if (f.gpu_path && !f.gpu_off && contains_any(text, kGpuWords)) {
    step.culprit = FailureCulprit::gpu;
    step.gpu_off = true;
    step.audio_key.clear();
    return step;
  }
  if (who == Who::camera) {
    step.culprit = FailureCulprit::camera;
    step.audio_key.clear();
    // The fallback level is left as it was; only the camera pauses.
    step.notice = contains_any(text, kCameraBusyWords)
                      ? "Camera lukt niet: hij is waarschijnlijk in gebruik door Discord, OBS, Teams of je browser. "
                        "Vorlek probeert het over 2 minuten opnieuw."
                      : "Camera gaf een fout en staat even uit. Vorlek probeert het over 2 minuten opnieuw.";
    return step;
  }
  // A source that is already disabled is not blamed again; its failure falls through to
  // escalation. The first audio step raises level 0 to 1.
  if (who == Who::audio && !f.disabled_audio.count(step.audio_key)) {
    step.culprit = FailureCulprit::audio;
    step.fallback_level = std::max<std::uint8_t>(f.fallback_level, 1);
    step.notice = audio_label + "-audio tijdelijk uitgezet door een fout. De replay-buffer loopt door.";
    return step;
  }
  step.culprit = FailureCulprit::escalate;
  step.audio_key.clear();
  // The addition is done in int and capped at 3. For example, level 2 becomes 3, and reaching 3
  // also turns the GPU path off.
  step.fallback_level = static_cast<std::uint8_t>(std::min(f.fallback_level + 1, 3));
  if (step.fallback_level >= 3) step.gpu_off = true;
  step.notice = level_notice(step.fallback_level);
  return step;
}

void buffer_watchdog(std::shared_ptr<Recorder> rec, std::uint64_t generation, std::shared_ptr<StderrTail> stderr_tail,
                     std::optional<std::string> game_exe, PixelSize watched, fs::path session_dir) {
  try {
    const Clock::time_point started = watchdog_now();
    bool decay_checked = false;
    bool kept_dropped = false;
    bool stderr_ended = false;
    Clock::time_point quick_until{};
    // Each pass is one tick. Quick ticks only check for the exit; normal ticks also check the
    // window, the GPU path, the kept folder, the level decay and the segment copy.
    for (;;) {
      // The 0.7 s tick, cut short when FFmpeg closes its standard error: the
      // process is ending, and its failure should not wait for the next tick.
      // Until it is gone (a few ms) it is asked for in quick steps that do
      // nothing else.
      bool quick = false;
      if (!stderr_ended) {
        // wait_end returns true once FFmpeg has closed its standard error. The next second is then
        // polled every 10 ms.
        if (stderr_tail->wait_end(700ms)) {
          stderr_ended = quick = true;
          quick_until = Clock::now() + 1s;
        }
      } else if (Clock::now() < quick_until) {
        std::this_thread::sleep_for(10ms);
        quick = true;
      } else {
        std::this_thread::sleep_for(700ms);
      }
      // A newer buffer, or a teardown, has moved the generation on; this watchdog belongs to a
      // process that is no longer current.
      if (rec->generation.load() != generation) return;
      std::optional<platform::ExitStatus> ended;
      {
        std::lock_guard<std::mutex> g(rec->state_mu);
        if (rec->state.state != "buffering") return;
        if (!rec->state.child) {
          // A "buffering" state with no child process is handled as an exit with code -1.
          ended = platform::ExitStatus{-1, 0};
        } else {
          ended = rec->state.child->try_wait();
        }
      }
      if (ended) {
        std::string tail;
        {
          std::lock_guard<std::mutex> g(stderr_tail->mu);
          tail = stderr_tail->text;
        }
        const std::string trimmed = trim(tail);
        const auto nl = trimmed.rfind('\n');
        const std::string last_line = nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
        // Killed by a signal: the code reads as the signal's negative.
        const int code = ended->signal != 0 ? -ended->signal : ended->code;
        // The reason carries only the last line of FFmpeg's standard error. The whole tail goes
        // along as the error text used for classification.
        handle_recorder_failure(*rec, fmt::format("Encoder gestopt (code {}). {}", code, trim(last_line)), tail);
        return;
      }
      if (quick) continue;
      const double elapsed = std::chrono::duration<double>(watchdog_now() - started).count();

      bool window_active = false, closed = false;
      {
        std::lock_guard<std::mutex> g(rec->state_mu);
        window_active = rec->state.window_active;
        closed = rec->state.capture && rec->state.capture->closed();
      }
      if (window_active) {
        const char* what = nullptr;
        if (closed) {
          what = "gesloten";
        } else if (static_cast<long long>(elapsed) % 3 == 0) {
          auto size = rec->services->window_capture_size(game_exe);
          if (!size || !(*size == watched)) what = "veranderd";
        }
        if (what) {
          log_info("Gamevenster {} — buffer opnieuw starten", what);
          restart_on_thread(rec);
          return;
        }
      }

      // The window is 2 s wide, so a few 0.7 s ticks around 20 s test for segments, and no later
      // tick does.
      if (elapsed > 20 && elapsed < 22 && list_buffer_segments(session_dir).empty()) {
        std::string gpu_key;
        bool gpu_path = false;
        {
          std::lock_guard<std::mutex> g(rec->state_mu);
          gpu_path = rec->state.gpu_path;
          gpu_key = rec->state.gpu_key;
        }
        if (gpu_path) {
          log_warn("Geen segmenten via het GPU-pad, overschakelen naar het CPU-pad");
          // The failed GPU key is written with state_mu released; the settings lock is never taken
          // inside it here.
          rec->settings->set("gpuPathFailed", gpu_key);
          {
            std::lock_guard<std::mutex> g(rec->state_mu);
            rec->state.gpu_off = true;
          }
          restart_on_thread(rec);
          return;
        }
      }

      // The failed buffer kept for clips is of no more use once this
      // buffer's ring holds more than a clip.
      if (!kept_dropped) {
        std::optional<FailedSession> dropped;
        {
          std::lock_guard<std::mutex> g(rec->state_mu);
          if (!rec->state.failed_session) {
            kept_dropped = true;
          } else if (elapsed > 2.0 * rec->state.wrap) {
            // The folder is moved out under the lock and deleted after the lock is released, so
            // the slow remove_all never holds state_mu.
            dropped = std::move(rec->state.failed_session);
            rec->state.failed_session.reset();
            kept_dropped = true;
          }
        }
        if (dropped) {
          std::error_code ec;
          fs::remove_all(dropped->dir, ec);
        }
      }

      // This check runs once, after 5 minutes. Levels 1 and 2 go back to 0 only if no audio source
      // is still disabled; level 3 stays.
      if (!decay_checked && elapsed > 300) {
        decay_checked = true;
        std::lock_guard<std::mutex> g(rec->state_mu);
        RecorderState& s = rec->state;
        if ((s.fallback_level == 1 || s.fallback_level == 2) && s.disabled_audio.empty()) {
          s.fallback_level = 0;
          s.last_error.reset();
        }
      }

      // Each normal tick copies newly completed segments into a running long recording, before the
      // ring reuses them.
      collect_recording_segments(*rec, false);
    }
  } catch (...) {
  }
}

void handle_recorder_failure(Recorder& rec, const std::string& reason, const std::string& error_text) {
  // The generation is bumped before the teardown, so this process's watchdog returns on its next
  // check.
  if (is_quiet_period()) {
    log_info("Recorder gestopt tijdens afsluiten/slaapstand: {}", reason);
    // The buffer is off: FFmpeg, its audio sources (the microphone too) and
    // the window capture must not keep running until the record mode brings
    // it back. Only the notice and the restart are skipped.
    ++rec.generation;
    spawn_buffer_teardown(rec);
    std::lock_guard<std::mutex> g(rec.state_mu);
    rec.state.state = "off";
    return;
  }
  log_warn("Recorder fout: {}\n{}", reason, error_text);

  // A buffer that ran and wrote segments keeps its folder through the
  // restart (an earlier kept one stays when this one wrote nothing).
  fs::path failed_dir;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    // Only a buffer that has a child process leaves a folder to keep; otherwise failed_dir stays
    // empty.
    if (rec.state.child) failed_dir = rec.state.session_dir;
  }
  // Segments are listed outside the lock, because this is file-system work.
  const bool keep_failed = !failed_dir.empty() && !list_buffer_segments(failed_dir).empty();

  FailureStep step;
  std::string gpu_key;
  std::string failed_encoder;
  bool start_camera_retry = false;
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    RecorderState& s = rec.state;
    // The state may have changed between the two locks, so the folder is kept only if it is still
    // the current session's.
    if (keep_failed && s.child && s.session_dir == failed_dir) {
      s.failed_session = FailedSession{s.session_dir, s.width, s.height, s.encoder, s.tracks, s.mixed, s.camera_on};
    }
    // An empty reason is stored as a fixed text. Any other reason is cut to 300 characters by
    // first_chars.
    s.last_error = reason.empty() ? std::string("Onbekende fout") : first_chars(reason, 300);
    // The classification text is error_text, a line break, then the reason.
    FailureFacts facts{error_text + "\n" + reason, s.camera_on, s.mixed,   s.tracks,
                       s.disabled_audio,           s.gpu_path,  s.gpu_off, s.fallback_level};
    step = classify_recorder_failure(facts);
    // A hardware encoder that keeps failing must not block clipping for good.
    if (encoder_fallback_needed(s.encoder, step.fallback_level, facts.text)) failed_encoder = s.encoder;
    s.fallback_level = step.fallback_level;
    s.gpu_off = step.gpu_off;
    switch (step.culprit) {
      case FailureCulprit::gpu:
        gpu_key = s.gpu_key;
        break;
      case FailureCulprit::camera:
        // The camera stays out for 120 s. retry_camera makes its first attempt after 125 s.
        s.camera_paused_until = Clock::now() + 120s;
        s.camera_msg = step.notice;
        start_camera_retry = true;
        break;
      case FailureCulprit::audio:
        s.disabled_audio.insert(step.audio_key);
        break;
      case FailureCulprit::escalate:
        break;
    }
  }
  // The settings write and the encoder report come after state_mu is released, following the
  // declared lock order.
  if (step.culprit == FailureCulprit::gpu) rec.settings->set("gpuPathFailed", gpu_key);
  if (!failed_encoder.empty()) encoder_failed(failed_encoder);
  if (start_camera_retry) {
    rec.threads.start([r = rec.shared_from_this()] { retry_camera(r); });
  }

  ++rec.generation;
  spawn_buffer_teardown(rec);
  {
    std::lock_guard<std::mutex> g(rec.state_mu);
    rec.state.state = "starting";
    rec.state.error.reset();
  }
  // Every event is sent with no lock held, as recorder_emit requires.
  recorder_emit(rec, recorder_event::StatusChanged{});
  if (step.culprit == FailureCulprit::gpu) {
    log_info("GPU-pad werkt niet op deze pc, verder via het CPU-pad (stil)");
  } else {
    recorder_emit(rec, recorder_event::Notice{step.notice});
  }
  recorder_emit(rec, recorder_event::RestartBuffer{});
}

void retry_camera(std::shared_ptr<Recorder> rec) {
  try {
    for (int attempt = 0; attempt < 30; ++attempt) {
      // The loop ends when the program stops sleeping threads, after 30 attempts, or when the
      // camera is back, the buffer is not buffering, or the camera setting is off.
      if (!sleep_unless_stopped(125s)) return;
      bool go_on = false, wait = false;
      {
        std::lock_guard<std::mutex> g(rec->state_mu);
        const RecorderState& s = rec->state;
        go_on = !s.camera_on && s.state == "buffering" && rec->settings->get("camera") == json(true);
        wait = s.game.has_value() || s.long_recording != nullptr;
      }
      if (!go_on) return;
      // A running game, long recording or save postpones the restart to the next attempt; it is
      // not dropped.
      if (wait || rec->saving.load()) continue;
      log_info("Camera opnieuw proberen");
      restart_recorder_now(*rec);
      return;
    }
  } catch (...) {
  }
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
  // exchange makes a second caller return at once while a restart is under way.
  if (rec.restarting.exchange(true)) return;
  try {
    stop_recorder(rec);
    // A restart under way when the program quits leaves the buffer off.
    if (sleep_unless_stopped(1200ms)) start_recorder(rec);
  } catch (...) {
  }
  // The flag is cleared even after an exception, so later restarts are not blocked.
  rec.restarting.store(false);
}

}  // namespace vorlek
