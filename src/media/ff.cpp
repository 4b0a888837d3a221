#include "media/ff.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/sys.h"
#include "core/text.h"
#include "core/thread_group.h"
#include "platform/process.h"

namespace vorlek {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kCollectLimit = 200000;
constexpr std::size_t kCollectKeep = 100000;
constexpr std::size_t kErrorTailChars = 1500;

const std::regex& video_size_pattern() {
  static const std::regex re(R"(Video:.*?, (\d{2,5})x(\d{2,5}))");
  return re;
}
const std::regex& duration_pattern() {
  static const std::regex re(R"(Duration: (\d+):(\d+):(\d+(?:\.\d+)?))");
  return re;
}
const std::regex& progress_time_pattern() {
  static const std::regex re(R"(time=(\d+):(\d+):(\d+(?:\.\d+)?))");
  return re;
}

// Bytes at the end of `s` that start a multi-byte character and could still
// be completed by the next read (at most 3).
std::size_t incomplete_tail(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    return len > back ? back : 0;
  }
  return 0;
}

double group_f64(const std::smatch& m, std::size_t g) {
  const std::string s = m[g].str();
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0.0;
}

std::uint32_t group_u32(const std::smatch& m, std::size_t g) {
  const std::string s = m[g].str();
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

double hms_seconds(const std::smatch& m) {
  return group_f64(m, 1) * 3600.0 + group_f64(m, 2) * 60.0 + group_f64(m, 3);
}

// Reader thread → runner. The runner drops its end when it returns; the
// reader then stops at its next send.
struct ChunkChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool reader_done = false;
  bool receiver_gone = false;

  bool send(std::string chunk) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (receiver_gone) return false;
      chunks.push_back(std::move(chunk));
    }
    cv.notify_all();
    return true;
  }
  // Waits until a chunk is there or the reader has seen end of file, at most
  // `limit`; true when the reader is done and nothing is left to take.
  bool wait_more(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, limit, [&] { return reader_done || !chunks.empty(); });
    return reader_done && chunks.empty();
  }
  std::optional<std::string> try_take() {
    std::lock_guard<std::mutex> g(mu);
    if (chunks.empty()) return std::nullopt;
    std::string c = std::move(chunks.front());
    chunks.pop_front();
    return c;
  }
  void finish() {
    {
      std::lock_guard<std::mutex> g(mu);
      reader_done = true;
    }
    cv.notify_all();
  }
  // Waits until the reader has seen end of file, at most `limit`.
  void wait_done(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, limit, [&] { return reader_done; });
  }
  void drop_receiver() {
    std::lock_guard<std::mutex> g(mu);
    receiver_gone = true;
    chunks.clear();
  }
};

// The runner's own threads: one error reader per run, and the kill after a
// time-out. A reader ends when FFmpeg does; the run need not wait for it.
ThreadGroup& runner_threads() {
  static auto* group = new ThreadGroup("ffmpeg");  // lives as long as the process
  return *group;
}

void ffmpeg_stderr_reader(int fd, std::shared_ptr<ChunkChannel> channel) {
  try {
    std::string pending;
    char buf[kReadSize];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string rest;
        append_utf8_chunk(rest, pending, {}, true);
        if (!rest.empty()) channel->send(std::move(rest));
        break;
      }
      std::string text;
      append_utf8_chunk(text, pending, std::string_view(buf, static_cast<std::size_t>(n)), false);
      if (!text.empty() && !channel->send(std::move(text))) break;
    }
  } catch (...) {
  }
  ::close(fd);
  channel->finish();
}

// Exit code as the message shows it; a death by signal shows as minus the
// signal number.
int shown_exit_code(const platform::ExitStatus& st) {
  return st.signal != 0 ? -st.signal : st.code;
}

}  // namespace

void append_utf8_chunk(std::string& out, std::string& pending, std::string_view bytes, bool at_end) {
  std::string joined = std::move(pending);
  pending.clear();
  joined.append(bytes);
  if (!at_end) {
    std::size_t keep = incomplete_tail(joined);
    pending = joined.substr(joined.size() - keep);
    joined.resize(joined.size() - keep);
  }
  out += to_valid_utf8(joined);
}

void keep_text_tail(std::string& text, std::size_t limit, std::size_t keep) {
  if (text.size() <= limit) return;
  std::size_t cut = text.size() - keep;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
}

std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = text.size();
  while (i > 0 && count < n) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return std::string(text.substr(i));
}

std::optional<double> last_progress_time(std::string_view chunk) {
  std::string s(chunk);
  std::optional<double> last;
  for (std::sregex_iterator it(s.begin(), s.end(), progress_time_pattern()), end; it != end; ++it) {
    last = hms_seconds(*it);
  }
  return last;
}

fs::path ffmpeg_path() {
  if (auto p = helper_bin_dir("ffmpeg")) return *p;
  return "ffmpeg";
}

namespace {

// One run's outcome: the exit status when FFmpeg ended, with everything it
// wrote (bounded as the runner bounds it), or a start/time-out error.
struct FfRun {
  std::optional<std::string> failure;  // start failure, query failure, time-out
  platform::ExitStatus status;
  std::string text;
};

FfRun run_ffmpeg_collect(const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
                         const FfProgress& progress, const std::optional<fs::path>& cwd) {
  FfRun run;
  platform::SpawnOptions opt;
  opt.argv.reserve(args.size() + 3);
  opt.argv.push_back(ffmpeg_path().string());
  opt.argv.push_back("-hide_banner");
  opt.argv.push_back("-y");
  opt.argv.insert(opt.argv.end(), args.begin(), args.end());
  if (cwd) opt.cwd = cwd->string();
  opt.priority = platform::Priority::below_normal;
  opt.in = platform::Stdio::null;
  opt.out = platform::Stdio::null;
  opt.err = platform::Stdio::pipe;

  auto spawned = platform::spawn_child(opt);
  if (!spawned) {
    run.failure = "ffmpeg kon niet starten: " + spawned.error();
    return run;
  }
  platform::ChildProcess child = std::move(spawned.value());
  auto channel = std::make_shared<ChunkChannel>();
  int fd = child.release_stderr();
  runner_threads().start([fd, channel] { ffmpeg_stderr_reader(fd, channel); });

  // Every chunk counts for the progress, the ones read after the exit too:
  // a run whose output only has a time at its end (a GIF's palette waits for
  // the last frame) reports it in its final stats line.
  auto take = [&](std::string chunk) {
    if (progress) {
      if (auto t = last_progress_time(chunk)) progress(*t);
    }
    run.text += chunk;
    keep_text_tail(run.text, kCollectLimit, kCollectKeep);
  };
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (auto chunk = channel->try_take()) {
      take(std::move(*chunk));
      continue;
    }
    if (auto st = child.try_wait()) {
      run.status = *st;
      break;
    }
    if (given_up_here()) {
      // Quitting no longer waits for this run: its FFmpeg ends now.
      child.kill();
      channel->drop_receiver();
      run.failure = "ffmpeg afgebroken: Vorlek sluit af";
      return run;
    }
    if (timeout.count() > 0 && std::chrono::steady_clock::now() - started > timeout) {
      // Kill and reap off this thread: the caller does not wait for FFmpeg.
      runner_threads().start([c = std::move(child)]() mutable {
        try {
          c.kill();
        } catch (...) {
        }
      });
      channel->drop_receiver();
      run.failure = "ffmpeg time-out na " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s";
      return run;
    }
    // Woken by output, or by the end of its error stream, which comes as
    // FFmpeg exits: a short run is not held up by a fixed poll interval.
    if (channel->wait_more(60ms)) {
      if (auto st = child.wait_for(60ms)) {
        run.status = *st;
        break;
      }
    }
  }

  // The last chunks: FFmpeg has ended, so end of file follows at once unless
  // a leftover grandchild still holds the pipe.
  channel->wait_done(2s);
  while (auto chunk = channel->try_take()) take(std::move(*chunk));
  channel->drop_receiver();
  return run;
}

}  // namespace

Result<std::string> run_ffmpeg(const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
                               const FfProgress& progress, const std::optional<fs::path>& cwd) {
  FfRun run = run_ffmpeg_collect(args, timeout, progress, cwd);
  if (run.failure) return Err{*run.failure};
  if (run.status.success()) return std::move(run.text);
  return Err{"ffmpeg stopte met code " + std::to_string(shown_exit_code(run.status)) + ": " +
             last_chars(run.text, kErrorTailChars)};
}

MediaProbe parse_media_description(std::string_view text) {
  MediaProbe probe;
  std::string s(text);
  std::smatch m;
  if (std::regex_search(s, m, duration_pattern())) probe.duration = hms_seconds(m);
  if (std::regex_search(s, m, video_size_pattern())) {
    probe.width = group_u32(m, 1);
    probe.height = group_u32(m, 2);
  }
  probe.has_audio = s.find("Audio:") != std::string::npos;
  return probe;
}

MediaProbe probe_media(const fs::path& path) {
  // The whole description is parsed, not just the tail an error message
  // carries: files with many streams put "Duration:" far from the end.
  FfRun run = run_ffmpeg_collect({"-i", path.string()}, 15s, nullptr, std::nullopt);
  return parse_media_description(run.text);
}

std::vector<std::string> string_list(std::initializer_list<const char*> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const char* s : items) out.emplace_back(s);
  return out;
}

std::string encoder_video_label(std::vector<std::string>& chains, const std::string& label,
                                const VideoEncoderArgs& encoder) {
  if (encoder.upload.empty()) return label;
  chains.push_back(label + encoder.upload + "[venc]");
  return "[venc]";
}

std::optional<std::string> regex_first_capture(std::sregex_iterator& it) {
  if (it == std::sregex_iterator()) return std::nullopt;
  const std::smatch& m = *it;
  std::string out = m.size() > 1 && m[1].matched ? m[1].str() : std::string();
  ++it;
  return out;
}

void log_child_stderr(std::string label, int fd) {
  try {
    std::string bytes;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (to_valid_utf8(bytes) != bytes) bytes.clear();  // not valid UTF-8 as a whole
    const char* ws = " \t\r\n\v\f";
    auto b = bytes.find_first_not_of(ws);
    if (b != std::string::npos) {
      auto e = bytes.find_last_not_of(ws);
      log_warn("[audio:{}] {}", label, bytes.substr(b, e - b + 1));
    }
  } catch (...) {
  }
  ::close(fd);
}

}  // namespace vorlek
