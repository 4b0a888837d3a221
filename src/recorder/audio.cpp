/*
 * Chooses the audio sources for a replay-buffer start from the settings and runs each one as a
 * relay. start_audio_helper_with opens a private listener and starts two bridge threads that share
 * one AudioRelayState. One thread accepts only the allowed FFmpeg peer; the other runs
 * vorlek-audio, copies its stdout into that connection, and falls back to timed silence.
 * allow_peer must name FFmpeg's pid before its connection is taken, and stop_audio_helper sets the
 * stop flag and takes the child under child_mu. One-shot helper runs feed the app and microphone
 * listings.
 */
#include "recorder/audio.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/sys.h"
#include "core/thread_group.h"
#include "media/ff.h"
#include "platform/private_socket.h"
#include "platform/process.h"

namespace vorlek {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Largest read from the helper's stdout per relay_audio_chunk call.
constexpr std::size_t kReadChunk = 16384;
// With kBytesPerFrame, relay_silence turns elapsed time into bytes: one second is 48000 × 4 =
// 192000 bytes.
constexpr double kFramesPerSecond = 48000;
constexpr std::size_t kBytesPerFrame = 4;

// Lowers only ASCII A to Z; other bytes, such as UTF-8 sequences, pass unchanged, which is enough
// for the substring filters in audio_apps_from_listing.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A boolean setting: true counts, absent or null is off, any other value on.
bool setting_on(const json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return true;
}

// Only a JSON string counts; a missing key, null or any other type gives nullopt, so callers treat
// it as unset.
std::optional<std::string> setting_text(const json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Removes the suffix once and only with exact case, which is why it is applied for both ".exe" and
// ".EXE": "Foo.EXE" gives "Foo", while "Foo.Exe" stays as it is.
std::string strip_suffix(std::string s, std::string_view suffix) {
  if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
    s.resize(s.size() - suffix.size());
  }
  return s;
}

// Discord in the design's form and as the Linux executable.
bool is_discord(std::string_view name) { return exe_name_matches("discord.exe", name); }

// The same program, whichever of the two carries ".exe".
bool same_program(std::string_view a, std::string_view b) {
  return exe_name_matches(a, b) || exe_name_matches(b, a);
}

}  // namespace

// --- which sources ------------------------------------------------------------

std::vector<AudioSource> audio_capture_args(const json& settings, const std::optional<std::string>& game_exe,
                                            bool per_app) {
  // The listing is only run when a non-default microphone is configured.
  return audio_capture_args(settings, game_exe, per_app, [] { return list_microphones(); });
}

std::vector<AudioSource> audio_capture_args(const json& settings, const std::optional<std::string>& game_exe,
                                            bool per_app, const std::function<json()>& microphones) {
  std::vector<AudioSource> out;
  const bool system_audio = setting_on(settings, "systemAudio");
  const auto discord_mode = setting_text(settings, "discordAudio");
  // Example: systemAudio true, game "game.exe", no audioSource and no discordAudio give a "game"
  // source including game.exe, then a separate "discord" source.
  if (per_app) {
    if (system_audio) {
      const auto audio_source = setting_text(settings, "audioSource");
      // An unset audioSource compares unequal to "system", so a known game is captured alone
      // unless system sound was chosen; without a game, "mix" keeps Discord in the system track
      // and any other mode excludes it there.
      if (game_exe && audio_source != "system") {
        out.push_back({"game", "Game", {"--include", *game_exe}});
      } else if (discord_mode == "mix") {
        out.push_back({"system", "Systeem", {"--system"}});
      } else {
        out.push_back({"system", "Systeem", {"--exclude", "discord.exe"}});
      }
    }
    // Discord gets its own track when the mode is unset or "separate"; "mix" or any other value
    // gives none.
    if (!discord_mode || *discord_mode == "separate") {
      out.push_back({"discord", "Discord", {"--include", "discord.exe"}});
    }
    if (auto apps = settings.find("extraApps"); apps != settings.end() && apps->is_array()) {
      for (const auto& entry : *apps) {
        if (!entry.is_string()) continue;
        const std::string name = entry.get<std::string>();
        // Discord and the game already have their tracks, so they are not added again as extra
        // apps.
        if (is_discord(name)) continue;
        if (game_exe && same_program(name, *game_exe)) continue;
        out.push_back({"app:" + name, strip_suffix(strip_suffix(name, ".exe"), ".EXE"), {"--include", name}});
      }
    }
  } else if (system_audio) {
    // Without per-application capture there is only one loopback track; discordAudio and extraApps
    // are ignored.
    out.push_back({"all", "Geluid", {"--loopback"}});
  }
  if (setting_on(settings, "mic")) {
    // A non-string micDeviceId counts as "default".
    std::string id = setting_text(settings, "micDeviceId").value_or("default");
    if (id != "default") {
      bool found = false;
      const json mics = microphones();
      for (const auto& m : mics) {
        // An empty id never matches, so it too falls back to the default below.
        if (!id.empty() && m.is_object() && m.value("id", json()) == json(id)) found = true;
      }
      if (!found) {
        log_warn("Microfoon {} niet gevonden, standaardmicrofoon gebruikt", id);
        id = "default";
      }
    }
    out.push_back({"mic", "Microfoon", {"--mic", id}});
  }
  return out;
}

// --- the bridge -----------------------------------------------------------------

// Shared by the handle, the socket thread and the pump thread.
struct AudioRelayState {
  std::string key;
  std::string label;
  std::string input_url;
  // Set only by the socket loop after conn is stored, and never cleared.
  std::atomic<bool> connected{false};
  std::atomic<bool> stop_flag{false};
  std::atomic<pid_t> peer{0};  // 0 until the buffer's FFmpeg is known

  // Guards child against the race between the pump storing it and stop_audio_helper taking it.
  std::mutex child_mu;
  std::optional<platform::ChildProcess> child;

  std::mutex conn_mu;  // held for a whole write
  int conn = -1;

  // Runs when the last of the handle and the bridge threads lets go of the state, closing a
  // connection no close_connection reached.
  ~AudioRelayState() {
    if (conn >= 0) ::close(conn);
  }
};

namespace {

// The bridge's threads: per source its socket, its pump and the helper's
// error reader. Each holds the relay's state it uses; a stopped source's
// threads end as its helper dies, and quitting joins what is left.
ThreadGroup& audio_bridge_threads() {
  static auto* group = new ThreadGroup("audio");  // the bridge lives as long as the process
  return *group;
}

// The source was stopped, or the program is quitting.
bool relay_stopped(const AudioRelayState& s) { return s.stop_flag.load() || stop_requested_here(); }

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished reader into an error instead of SIGPIPE; a zero-byte send is
    // treated as failure so the loop does not repeat forever.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Takes conn_mu so a close never lands in the middle of a relay_audio_chunk write.
void close_connection(AudioRelayState& s) {
  std::lock_guard<std::mutex> g(s.conn_mu);
  if (s.conn >= 0) ::close(s.conn);
  s.conn = -1;
}

// Sound before FFmpeg connected is dropped; after a failed write the rest of
// this source's sound is dropped too.
void relay_audio_chunk(AudioRelayState& s, const char* data, std::size_t n) {
  // Checked without the lock, so sound before the connection is dropped without locking.
  if (!s.connected.load()) return;
  std::lock_guard<std::mutex> g(s.conn_mu);
  if (s.conn < 0) return;
  if (!send_all(s.conn, data, n)) {
    ::close(s.conn);
    s.conn = -1;
  }
}

// Accepts the buffer FFmpeg's connection, and no other.
void audio_socket_loop(std::shared_ptr<AudioRelayState> s, platform::PrivateListener listener) {
  try {
    while (!relay_stopped(*s)) {
      // A timeout gives a negative fd and only loops back to the stop check, so a stop is seen
      // within about 20 ms.
      int fd = listener.accept_for(20ms);
      if (fd < 0) continue;
      // FFmpeg may connect before its process id has been handed over.
      while (s->peer.load() == 0 && !relay_stopped(*s)) std::this_thread::sleep_for(20ms);
      if (relay_stopped(*s)) {
        ::close(fd);
        break;
      }
      auto cred = platform::peer_credentials(fd);
      // Both the pid from allow_peer and this user's effective uid must match; a refused
      // connection is closed and listening goes on.
      if (!cred || cred->pid != s->peer.load() || cred->uid != ::geteuid()) {
        log_warn("[audio:{}] verbinding van een ander proces ({}) geweigerd", s->key, cred ? cred->pid : -1);
        ::close(fd);
        continue;
      }
      {
        std::lock_guard<std::mutex> g(s->conn_mu);
        s->conn = fd;
      }
      // Storing conn before raising connected keeps relay_audio_chunk from seeing connected with
      // no socket yet. The loop ends after one accepted connection.
      s->connected.store(true);
      break;
    }
  } catch (...) {
  }
  // The listener goes here: its socket file and folder are removed.
}

// Relays silence at the stream's rate until the source is stopped.
void relay_silence(AudioRelayState& s) {
  static const std::vector<char> zeros(19200, 0);
  const auto since = Clock::now();
  std::uint64_t sent = 0;
  while (!relay_stopped(s)) {
    std::this_thread::sleep_for(20ms);
    // Counts frames owed since the start rather than per tick, so late wake-ups are made up: after
    // 0.5 s due is 24000 frames, and 96000 bytes go out in chunks no larger than zeros.
    const double due_f = std::chrono::duration<double>(Clock::now() - since).count() * kFramesPerSecond;
    // Converting a double beyond the uint64 range is undefined, so values near its maximum are
    // clamped.
    const std::uint64_t due = due_f >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                              : static_cast<std::uint64_t>(due_f);
    if (due <= sent) continue;
    std::uint64_t bytes = (due - sent) * kBytesPerFrame;
    while (bytes > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, zeros.size()));
      relay_audio_chunk(s, zeros.data(), n);
      bytes -= n;
    }
    sent = due;
  }
}

void audio_capture_pump(std::shared_ptr<AudioRelayState> s, std::optional<fs::path> program,
                        std::vector<std::string> args) {
  try {
    // A stop before the start skips the spawn, and relay_silence then returns at once; a missing
    // program or failed spawn goes to silence.
    if (program && !s->stop_flag.load()) {
      platform::SpawnOptions o;
      o.argv.push_back(program->string());
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      o.out = platform::Stdio::pipe;
      o.err = platform::Stdio::pipe;
      auto child = platform::spawn_child(o);
      if (child) {
        // The helper's stderr is drained by its own bridge thread for logging while stdout is read
        // here.
        audio_bridge_threads().start([key = s->key, fd = child->release_stderr()] { log_child_stderr(key, fd); });
        const int out_fd = child->release_stdout();
        bool stopped = false;
        {
          // A stop that came while the program started finds no child to end:
          // end it here, so a capture (the microphone) never outlives its stop.
          std::lock_guard<std::mutex> g(s->child_mu);
          if (s->stop_flag.load()) {
            stopped = true;
          } else {
            s->child = std::move(*child);
          }
        }
        if (stopped) {
          child->kill();
          ::close(out_fd);
          close_connection(*s);
          return;
        }
        std::vector<char> buf(kReadChunk);
        // Ends at end of file, which comes when the helper exits or is killed by
        // stop_audio_helper, or on a read error.
        for (;;) {
          ssize_t n = ::read(out_fd, buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          relay_audio_chunk(*s, buf.data(), static_cast<std::size_t>(n));
        }
        ::close(out_fd);
        // A stop explains the end, so no silence follows.
        if (s->stop_flag.load()) {
          close_connection(*s);
          return;
        }
        log_warn("[audio:{}] helper gestopt, verder met stilte", s->key);
        std::lock_guard<std::mutex> g(s->child_mu);
        if (s->child) s->child->try_wait();  // reap it now rather than at the stop
      }
    }
    // Reached after the helper ended by itself, or when none ran; the track stays open as timed
    // silence.
    relay_silence(*s);
  } catch (...) {
  }
  // Runs on every way out, exceptions included, so FFmpeg sees its input end.
  close_connection(*s);
}

}  // namespace

AudioHelperProcess::AudioHelperProcess(std::shared_ptr<AudioRelayState> state) : state_(std::move(state)) {}
// The threads keep their own share of the state until they end.
AudioHelperProcess::~AudioHelperProcess() { stop_audio_helper(*this); }
const std::string& AudioHelperProcess::key() const { return state_->key; }
const std::string& AudioHelperProcess::label() const { return state_->label; }
const std::string& AudioHelperProcess::input_url() const { return state_->input_url; }
// Read by the socket loop, which holds an early connection until this is non-zero.
void AudioHelperProcess::allow_peer(pid_t pid) { state_->peer.store(pid); }
bool AudioHelperProcess::connected() const { return state_->connected.load(); }

std::optional<fs::path> audio_helper_program() { return helper_bin_dir("vorlek-audio"); }

Result<std::unique_ptr<AudioHelperProcess>> start_audio_helper(const AudioSource& source) {
  return start_audio_helper_with(source, audio_helper_program());
}

Result<std::unique_ptr<AudioHelperProcess>> start_audio_helper_with(const AudioSource& source,
                                                                     const std::optional<fs::path>& program) {
  auto listener = platform::PrivateListener::open("vorlek-audio-");
  if (!listener) return Err{listener.error()};
  auto s = std::make_shared<AudioRelayState>();
  s->key = source.key;
  s->label = source.label;
  // The handle's input_url is set before any thread starts, so it is ready as soon as this
  // returns.
  s->input_url = "unix:" + listener->path().string();
  audio_bridge_threads().start(
      [s, l = std::move(*listener)]() mutable { audio_socket_loop(s, std::move(l)); });
  audio_bridge_threads().start([s, program, args = source.helper_args] { audio_capture_pump(s, program, args); });
  return std::make_unique<AudioHelperProcess>(s);
}

void stop_audio_helper(AudioHelperProcess& helper) {
  AudioRelayState& s = *helper.state();
  // The flag goes up before child_mu is taken, so a pump storing its child afterwards sees the
  // flag and kills it itself; one side or the other ends the process.
  s.stop_flag.store(true);
  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard<std::mutex> g(s.child_mu);
    child = std::move(s.child);
    // A moved-from optional stays engaged, so it is reset to make a second stop find nothing.
    s.child.reset();
  }
  // Killed outside the lock; the pump's read then reaches end of file and it closes the
  // connection.
  if (child && child->valid()) child->kill();
}

// --- one-shot runs and listings ---------------------------------------------------

Result<std::string> run_audio_helper(std::string_view argument) {
  return run_audio_helper_with(audio_helper_program(), argument);
}

Result<std::string> run_audio_helper_with(const std::optional<fs::path>& program, std::string_view argument) {
  if (!program) return Err{"geen helper"};
  platform::SpawnOptions o;
  o.argv = {program->string(), std::string(argument)};
  o.out = platform::Stdio::pipe;
  auto child = platform::spawn_child(o);
  if (!child) return Err{child.error()};
  const int fd = child->release_stdout();
  std::string out;
  bool eof = false;
  std::optional<platform::ExitStatus> status;
  // Output must reach end of file and the exit status must be collected within 6 s; past that the
  // child is killed and "time-out" returned.
  const auto deadline = Clock::now() + 6s;
  char buf[4096];
  while (!(eof && status)) {
    if (Clock::now() > deadline) {
      ::close(fd);
      child->kill();
      return Err{"time-out"};
    }
    if (!eof) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 40);
      // Any event, hangup included, leads to a read; zero or a non-EINTR error marks end of file.
      if (p.revents) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          out.append(buf, static_cast<std::size_t>(n));
        } else if (!(n < 0 && errno == EINTR)) {
          eof = true;
        }
      }
    } else {
      // After end of file only the exit is awaited, checked every 40 ms.
      std::this_thread::sleep_for(40ms);
    }
    if (!status) status = child->try_wait();
  }
  ::close(fd);
  // A failing exit discards the output, giving "code N".
  if (!status->success()) return Err{fmt::format("code {}", status->code)};
  return out;
}

bool audio_helper_available() {
  // A function-local static is initialised once, even across threads, so the probe runs at most
  // once per process and a failed run stays false.
  static const bool available = [] {
    auto r = run_audio_helper("--probe");
    return r.ok() && r->find("ok") != std::string::npos;
  }();
  return available;
}

std::optional<json> parse_mic_line(std::string_view line) {
  // With exceptions off, bad JSON comes back discarded instead of throwing.
  json v = json::parse(line, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {

std::vector<json> json_lines(std::string_view text) {
  std::vector<json> out;
  std::size_t pos = 0;
  // The <= bound also reads a last line with no newline; the empty piece after a trailing newline
  // fails to parse and is skipped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (auto v = parse_mic_line(line)) out.push_back(std::move(*v));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

json member_or_null(const json& v, const char* key) {
  // A line that is not an object, or lacks the key, yields null, so each microphone entry keeps
  // all three keys.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? json(nullptr) : *it;
}

}  // namespace

json audio_apps_from_listing(std::string_view listing) {
  // std::map keeps names sorted, an order the stable sort below keeps within each group.
  std::map<std::string, bool> merged;  // name -> active
  for (const json& line : json_lines(listing)) {
    const json name_v = member_or_null(line, "name");
    const std::string name = name_v.is_string() ? name_v.get<std::string>() : std::string();
    const std::string lower = ascii_lower(name);
    // Filters on the lower-cased name, so "Vorlek" and "SVCHOST.EXE" are both dropped.
    if (name.empty() || lower.find("vorlek") != std::string::npos || lower.find("audiodg") != std::string::npos ||
        lower.find("svchost") != std::string::npos) {
      continue;
    }
    const bool active = member_or_null(line, "active") == json(true);
    // operator[] inserts false first, so a name is active if any of its lines is: lines b
    // inactive, b active and a give b active, a inactive.
    merged[name] = merged[name] || active;
  }
  std::vector<std::pair<std::string, bool>> entries(merged.begin(), merged.end());
  // Active entries go first, names in map order within each group, so the example gives b then a.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second && !b.second; });
  json out = json::array();
  for (const auto& [name, active] : entries) out.push_back({{"name", name}, {"active", active}});
  return out;
}

json list_audio_apps() {
  auto r = run_audio_helper("--list");
  // A failed run lists nothing.
  return audio_apps_from_listing(r ? *r : std::string());
}

json microphones_from_listing(std::string_view listing) {
  json out = json::array();
  for (const json& line : json_lines(listing)) {
    out.push_back({{"id", member_or_null(line, "id")},
                   {"name", member_or_null(line, "name")},
                   {"default", member_or_null(line, "default")}});
  }
  return out;
}

json list_microphones() {
  auto r = run_audio_helper("--list-mics");
  // A failed run gives an empty list.
  if (!r) return json::array();
  return microphones_from_listing(*r);
}

}  // namespace vorlek
