/*
 * Turns a range of a clip's sound into timed subtitle segments. generate_subtitles fetches the
 * speech model when it is absent and cuts the range into a WAV inside a TempFolder with FFmpeg. It
 * then runs the helper, collecting standard output whole for parse_speech_lines while a second
 * thread reads the error stream with read_speech_progress. Progress goes to whatever callback sits
 * in the process-wide slot, which set_subtitle_progress may swap at any time under g_slot_mu.
 */
#include "edit/transcribe.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/paths.h"
#include "core/progress.h"
#include "core/sys.h"
#include "edit/export_filter.h"
#include "edit/speech_model.h"
#include "library/media.h"
#include "media/ff.h"
#include "platform/process.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

std::mutex g_slot_mu;
std::function<void(double)> g_slot;

// The lock is held during the callback, so a swap waits for a running call to end, and a callback
// that sets the slot itself would block on this mutex.
void call_slot(double fraction) {
  std::lock_guard<std::mutex> g(g_slot_mu);
  if (g_slot) g_slot(fraction);
}

// A private folder in the system's temporary folder, removed with this
// object whatever the outcome.
class TempFolder {
 public:
  // mkdtemp fills in the XXXXXX and creates the folder; /tmp is used when no system temporary
  // folder is found, and a failure returns the errno text.
  static Result<TempFolder> make(const std::string& prefix) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string pattern = path_to_string(tmp / fmt::format("{}{}-XXXXXX", prefix, now_ms()));
    if (!::mkdtemp(pattern.data())) return Err{std::generic_category().message(errno)};
    TempFolder t;
    t.path_ = pattern;
    return t;
  }
  TempFolder() = default;
  // The moved-from object gets an empty path, so only one of the two removes the folder.
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Example: 3.14159 becomes 314.159, rounds to 314 and gives 3.14; NaN or infinity becomes null.
json rounded2(double v) {
  if (!std::isfinite(v)) return nullptr;
  double r = std::round(v * 100.0) / 100.0;
  return std::isfinite(r) ? json(r) : json(nullptr);
}

std::string server_base(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// The speechModelUrl setting replaces the public repository as first source; the server's copy is
// always the second.
SpeechSetup speech_setup(const SettingsStore& settings) {
  SpeechSetup s;
  s.helper = helper_bin_dir("vorlek-whisper");
  s.model = data_dir() / "models" / kSpeechModelName;
  const std::string own = settings.get_string("speechModelUrl");
  s.model_urls.push_back(own.empty() ? std::string(kSpeechModelPublicUrl) : own);
  s.model_urls.push_back(fmt::format("{}/models/{}", server_base(settings.get_string("serverUrl")), kSpeechModelName));
  s.model_sha256 = kSpeechModelSha256;
#ifdef VORLEK_TESTING
  // Tests serve a made-up model of their own.
  if (const char* pin = std::getenv("VORLEK_TEST_MODEL_SHA256"); pin && *pin) s.model_sha256 = pin;
#endif
  return s;
}

// With duration 30: start 5 and no end give length 25; start 10 with end 8 falls back to end 30,
// length 20; start 40 gives max(-10, 0.5), half a second.
SpeechRange speech_range(const json& clip, const json& options) {
  const double duration = member_number(clip, "duration", 0);
  SpeechRange r;
  r.start = std::max(member_number(options, "start", 0), 0.0);
  double end = member_number(options, "end", duration);
  if (!(end > r.start)) end = duration;
  r.length = std::max(end - r.start, 0.5);
  return r;
}

std::string speech_language(const json& options) {
  if (options.is_object()) {
    auto it = options.find("lang");
    if (it != options.end() && it->is_string()) {
      const std::string& lang = it->get_ref<const std::string&>();
      if (!lang.empty() && lang.size() <= 5) return lang;
    }
  }
  return "auto";
}

// Examples: 8 gives 6; 1 gives 0.75, truncated to 0 and raised to 2; 0 counts as 4 and gives 3.
unsigned speech_threads(unsigned logical_processors) {
  const unsigned n = logical_processors == 0 ? 4 : logical_processors;
  return std::max(2u, static_cast<unsigned>(n * 0.75));
}

// Lines that fail to parse (no exception is thrown) or are not objects are skipped, and a last
// line without a line feed is still read. Example: s 1.5 and e 3 with range_start 10 give 11.5 and
// 13.
json parse_speech_lines(std::string_view output, double range_start) {
  json segments = json::array();
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    json v = json::parse(line, nullptr, false);
    if (!v.is_object()) continue;
    auto t = v.find("t");
    if (t == v.end() || !t->is_string()) continue;
    std::string text = trim_unicode_space(t->get<std::string>());
    if (text.empty() || text[0] == '(' || text[0] == '[') continue;
    auto number = [&](const char* key) {
      auto it = v.find(key);
      return it != v.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    segments.push_back(json{{"s", rounded2(number("s") + range_start)},
                            {"e", rounded2(number("e") + range_start)},
                            {"t", std::move(text)}});
  }
  return segments;
}

// A read may end mid-line, so the unfinished rest waits in pending; after the end of the stream it
// is taken as a final line.
std::string read_speech_progress(int fd) {
  std::string last, pending;
  char buf[8192];
  auto take = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Example: "progress 42" sends 0.42; "progress 4x" does not parse to its end and becomes the
    // last line instead.
    if (line.rfind("progress ", 0) == 0) {
      std::string rest = trim_unicode_space(std::string_view(line).substr(9));
      double n = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec == std::errc() && p == rest.data() + rest.size()) {
        call_slot(n / 100.0);
        return;
      }
    }
    last = std::move(line);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      take(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) take(pending);
  ::close(fd);
  return last;
}

void set_subtitle_progress(std::function<void(double)> callback) {
  std::lock_guard<std::mutex> g(g_slot_mu);
  g_slot = std::move(callback);
}

void subtitles_ipc_result(bool on) { set_subtitle_progress(on ? emit_subs_progress() : nullptr); }

// A missing helper fails before anything else; the model is downloaded only when absent, reporting
// under "model". TempFolder's destructor removes the WAV and its folder on every return.
Result<json> generate_subtitles(const json& clip, const json& options, const SpeechSetup& setup) {
  if (!setup.helper) return Err{std::string("Ondertitels zijn niet geïnstalleerd (vorlek-whisper ontbreekt).")};
  if (!speech_model_present(setup.model)) {
    ModelDownload d;
    d.urls = setup.model_urls;
    d.sha256 = setup.model_sha256;
    d.progress = [](double f) { report_subs_progress("model", f); };
    auto got = download_speech_model(setup.model, d);
    if (!got) {
      return Err{fmt::format("Spraakherkenning downloaden mislukt ({}). Controleer je internet en probeer opnieuw.",
                             got.error())};
    }
  }

  const SpeechRange range = speech_range(clip, options);
  auto folder = TempFolder::make("vorlek-subs-");
  if (!folder) return Err{folder.error()};
  const fs::path wav = folder->path() / "audio.wav";
  const json path = clip.is_object() ? clip.value("path", json()) : json();
  // Seeking comes before -i; the first audio stream becomes mono 16 kHz 16-bit PCM, with 120
  // seconds allowed. A clip without a text path passes an empty input name.
  auto cut = run_ffmpeg({"-ss", fmt::format("{:.3f}", range.start), "-t", fmt::format("{:.3f}", range.length), "-i",
                         path.is_string() ? path.get<std::string>() : std::string(), "-map", "0:a:0", "-ac", "1",
                         "-ar", "16000", "-c:a", "pcm_s16le", wav.string()},
                        std::chrono::seconds(120));
  if (!cut) {
    // On a file without sound the 0:a:0 map matches no streams; that case gets its own message.
    if (cut.error().find("matches no streams") != std::string::npos) return Err{std::string("Deze clip heeft geen geluid.")};
    return Err{cut.error()};
  }

  report_subs_progress("text", 0);
  platform::SpawnOptions spawn;
  spawn.argv = {setup.helper->string(), setup.model.string(), wav.string(), speech_language(options),
                std::to_string(speech_threads(std::thread::hardware_concurrency()))};
  spawn.priority = platform::Priority::below_normal;
  spawn.out = platform::Stdio::pipe;
  spawn.err = platform::Stdio::pipe;
  auto child = platform::spawn_child(spawn);
  if (!child) return Err{fmt::format("Ondertitels starten mislukt: {}", child.error())};

  // The reader thread owns and closes the error pipe. Draining both pipes at once keeps the helper
  // from stalling on a full error pipe while this thread reads standard output.
  const int err_fd = child->release_stderr();
  std::future<std::string> last_line = std::async(std::launch::async, [err_fd] {
    try {
      return read_speech_progress(err_fd);
    } catch (...) {
      return std::string();
    }
  });
  std::string output;
  char buf[8192];
  for (int fd = child->stdout_fd();;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  const platform::ExitStatus status = child->wait();
  // Taken after wait: the reader ends when the child's error pipe closes, and its last
  // non-progress line is the failure text.
  const std::string last = last_line.get();
  if (!status.success()) return Err{fmt::format("Herkennen mislukt: {}", last)};
  return parse_speech_lines(output, range.start);
}

}  // namespace vorlek
