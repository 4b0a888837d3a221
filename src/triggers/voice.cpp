/*
 * Runs one speech recogniser child process at a time and turns its line-based output into
 * voice-state texts and voice-command hook calls. restart_voice_listener, serialised by start_mu,
 * ends any old listener and spawns a new one with piped stdout and stderr. It then registers the
 * run in voice.listener and starts three threads in the voice thread group: an error reader, a
 * watchdog and an output reader. The threads share the VoiceListenerRun, and its current flag plus
 * a comparison with voice.listener keep a replaced run from changing the state. Hits pass through
 * a 5-second debounce kept in VoiceState.last_hit.
 */
#include "triggers/voice.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "core/log.h"
#include "core/sys.h"
#include "core/thread_group.h"

namespace vorlek {

// One started recogniser. The threads hold it; `current` says whether it is
// still the registered listener, so threads of a replaced one stay silent.
struct VoiceListenerRun {
  platform::ChildProcess process;
  std::string phrase;
  // Set when the recogniser prints an OK line; once true, the watchdog and the end-of-output check
  // stay quiet.
  std::atomic<bool> ok_reported{false};
  // Cleared by end_listener before the kill, so lines still arriving from this process are
  // ignored.
  std::atomic<bool> current{true};
};

namespace {

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool valid_utf8(std::string_view s) {
  // Checks only lead-byte patterns and that enough continuation bytes follow. C3 A9 passes with n
  // = 1, while a lone 0x80 or a lead of F8 or above fails.
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) n = 1;
      else if ((c & 0xF0) == 0xE0) n = 2;
      else if ((c & 0xF8) == 0xF0) n = 3;
      else return false;
    }
    // A sequence cut off by the end of the text fails: C3 as the last byte gives i + 1 equal to
    // the size.
    if (i + n >= s.size() && n > 0) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

// Reads lines from `fd` (8 KiB at a time) until the stream ends; `line` gets
// each line without its end; returning false stops the reading.
template <class F>
void read_lines(int fd, F line) {
  std::string pending;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; an error or end of stream ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Bytes are buffered across reads, so a line split between two reads is handed on whole.
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string one = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Lines ending in CR LF lose the CR as well.
      if (!one.empty() && one.back() == '\r') one.pop_back();
      if (!line(one)) return;
    }
  }
  // A final line without a newline is still passed on, and its return value no longer matters.
  if (!pending.empty()) line(pending);
}

bool is_current(VoiceState& voice, const std::shared_ptr<VoiceListenerRun>& run) {
  std::lock_guard<std::mutex> g(voice.listener_mu);
  // Both checks are needed: the pointer shows no newer listener was registered, and the flag shows
  // this one was not ended.
  return voice.listener == run && run->current.load();
}

void on_hit(VoiceState& voice, VoiceListenerRun& run, const std::string& confidence) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> g(voice.hit_mu);
    // A hit within 5 s of the last reported one is dropped and does not move last_hit, so hits at
    // 0, 4 and 6 s report at 0 and 6 s. last_hit is shared by all runs, so the window spans
    // restarts.
    if (voice.last_hit && now - *voice.last_hit <= std::chrono::seconds(5)) return;
    voice.last_hit = now;
  }
  log_info("[stem] \"{}\" gehoord ({})", run.phrase, confidence);
  voice.voice_command_hook.report();
}

void read_voice_output(VoiceState& voice, std::shared_ptr<VoiceListenerRun> run, int fd) {
  read_lines(fd, [&](const std::string& raw) {
    // A line that is not valid UTF-8 stops reading this listener's output entirely, and the
    // descriptor is then closed.
    if (!valid_utf8(raw)) return false;
    // A replaced listener's lines change nothing: it is being ended.
    if (!run->current.load()) return true;
    const VoiceLine line = classify_voice_line(trim(raw));
    switch (line.kind) {
      case VoiceLineKind::load:
        set_voice_state(voice, kVoiceLoading);
        break;
      case VoiceLineKind::info:
        log_info("[stem] herkenners: {}", line.rest);
        break;
      case VoiceLineKind::ok:
        run->ok_reported = true;
        log_info("[stem] luistert ({}) naar \"{}\"", line.rest, run->phrase);
        set_voice_state(voice, "Luistert naar \"" + run->phrase + "\" (taal: " + line.rest + ")");
        break;
      case VoiceLineKind::err:
        log_warn("[stem] {}", line.rest);
        set_voice_state(voice, line.rest);
        break;
      case VoiceLineKind::hit:
        on_hit(voice, *run, line.rest);
        break;
      case VoiceLineKind::other:
        break;
    }
    return true;
  });
  ::close(fd);
  // The stream ended without an OK line. The current listener reports that it ended early, and a
  // replaced one stays silent.
  if (!run->ok_reported.load() && is_current(voice, run)) set_voice_state(voice, kVoiceEndedEarly);
}

void read_voice_errors(int fd) {
  read_lines(fd, [](const std::string& raw) {
    const std::string t = trim(raw);
    if (!t.empty()) log_warn("[stem] {}", t);
    return true;
  });
  ::close(fd);
}

void voice_watchdog(VoiceState& voice, std::shared_ptr<VoiceListenerRun> run) {
  if (!sleep_unless_stopped(voice.watchdog_delay)) return;
  // After the delay (25 s by default), only a current listener that never printed OK is reported
  // as not answering. If a stop is requested during the wait, sleep_unless_stopped returns false
  // and the thread ends.
  if (run->ok_reported.load() || !is_current(voice, run)) return;
  log_warn("[stem] geen reactie van de spraakherkenning na {} s",
           std::chrono::duration_cast<std::chrono::seconds>(voice.watchdog_delay).count());
  set_voice_state(voice, kVoiceNoAnswer);
}

platform::SpawnOptions default_command(const std::string& phrase) {
  platform::SpawnOptions o;
  auto helper = helper_bin_dir("vorlek-voice");
  // Uses the helper found by helper_bin_dir, or else the bare name. The phrase reaches it through
  // VORLEK_PHRASE, not the command line.
  o.argv = {helper ? helper->string() : std::string("vorlek-voice")};
  o.env = {{"VORLEK_PHRASE", phrase}};
  o.priority = platform::Priority::below_normal;
  o.in = platform::Stdio::null;
  o.out = platform::Stdio::pipe;
  o.err = platform::Stdio::pipe;
  return o;
}

// Takes the registered listener out and ends it (caller holds start_mu).
void end_listener(VoiceState& voice) {
  std::lock_guard<std::mutex> g(voice.listener_mu);
  if (!voice.listener) return;
  // current is cleared before the kill so the reader threads ignore whatever the process still
  // writes. The reset drops only the state's reference, and the threads keep their own.
  voice.listener->current = false;
  if (voice.listener->process.valid()) (void)voice.listener->process.kill();
  voice.listener.reset();
}

}  // namespace

VoiceState::VoiceState(std::shared_ptr<SettingsStore> s) : settings(std::move(s)) {
  // The thread group's stop hook ends the registered listener, so stopping the group also kills
  // the recogniser.
  threads.on_stop([this] { end_listener(*this); });
}

std::string voice_phrase(const std::string& setting) {
  // An empty setting falls back to "clip dat". The result is trimmed and lower-cased byte by byte,
  // so " Clip DAT " becomes "clip dat".
  std::string p = trim(setting.empty() ? std::string("clip dat") : setting);
  for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

VoiceLine classify_voice_line(std::string_view t) {
  // LOAD must match exactly, while the other kinds are prefixes whose rest keeps everything after
  // them. "OK: nl" gives rest " nl", and "HIT:" gives an empty rest.
  if (t == "LOAD") return {VoiceLineKind::load, {}};
  for (auto [prefix, kind] : {std::pair{std::string_view("INFO:"), VoiceLineKind::info},
                              std::pair{std::string_view("OK:"), VoiceLineKind::ok},
                              std::pair{std::string_view("ERR:"), VoiceLineKind::err},
                              std::pair{std::string_view("HIT:"), VoiceLineKind::hit}}) {
    if (t.starts_with(prefix)) return {kind, std::string(t.substr(prefix.size()))};
  }
  return {VoiceLineKind::other, {}};
}

void set_voice_state(VoiceState& voice, const std::string& text) { voice.voice_state_hook.report(std::string(text)); }

void stop_voice_listener(VoiceState& voice) {
  {
    std::lock_guard<std::mutex> g(voice.start_mu);
    end_listener(voice);
  }
  set_voice_state(voice, kVoiceOff);
}

void restart_voice_listener(VoiceState& voice) {
  std::lock_guard<std::mutex> serial(voice.start_mu);
  end_listener(voice);
  set_voice_state(voice, kVoiceOff);
  // The old listener is ended and "Uit" is reported even when voiceClip is off or there are no
  // settings, so a restart also serves as a stop.
  if (!voice.settings || !voice.settings->get_bool("voiceClip")) return;

  const std::string phrase = voice_phrase(voice.settings->get_string("voicePhrase"));
  platform::SpawnOptions options = voice.command ? voice.command(phrase) : default_command(phrase);
  // Pipes are forced even for a custom command, because the reader threads need both streams.
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::pipe;
  auto started = platform::spawn_child(options);
  if (!started) {
    log_warn("[stem] starten mislukt: {}", started.error());
    set_voice_state(voice, kVoiceStartFailed);
    return;
  }
  auto run = std::make_shared<VoiceListenerRun>();
  run->process = std::move(started.value());
  run->phrase = phrase;
  // Both descriptors are taken out of the process object here; the reader threads close them when
  // their streams end.
  const int out_fd = run->process.release_stdout();
  const int err_fd = run->process.release_stderr();
  // The error reader starts before registration; it never checks current and only logs.
  voice.threads.start([err_fd] { read_voice_errors(err_fd); });
  {
    std::lock_guard<std::mutex> g(voice.listener_mu);
    // The run is registered before the watchdog and output reader start, so is_current holds for
    // them from their first check.
    voice.listener = run;
  }
  // Starting is reported before the output reader begins, so it cannot overwrite a loading or OK
  // status from that reader.
  set_voice_state(voice, kVoiceStarting);
  run->ok_reported = false;
  voice.threads.start([&voice, run] { voice_watchdog(voice, run); });
  voice.threads.start([&voice, run, out_fd] { read_voice_output(voice, run, out_fd); });
}

}  // namespace vorlek
