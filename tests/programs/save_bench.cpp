// Times clip saves through "rec:save" (answered with the library record)
// against the floor: one FFmpeg run that stream-copies the same segments into
// the MP4. A 1920x1080 buffer of the generated picture runs with two audio
// tracks (vorlek-audio's silence) throughout; the rounds alternate.
//
// usage: save_bench AUDIO_PROGRAM ROUNDS   (data folder from XDG_DATA_HOME)
// Prints one line per measurement and, last, the medians. "To the file" ends
// when the clip's MP4 is complete in the save folder; the answer of rec:save
// comes after the library has entered it, and is what the ratio compares.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/store.h"
#include "library/library.h"
#include "platform/process.h"
#include "recorder/audio.h"
#include "recorder/buffer.h"
#include "recorder/capture_services.h"
#include "recorder/recorder.h"
#include "recorder/render.h"
#include "recorder/save.h"
#include "recorder/segments.h"
#include "support/bench_stats.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorlek::json;
using vorlek::test::median;

// Set from the first argument in main before the recorder starts; start_audio_helper launches this
// program for every audio source.
std::string g_audio_program;

// Capture services for the benchmark: a fixed 1920x1080 primary display, the audio helper reported
// as present, and two audio sources that both run the helper with "--silence".
class BenchServices : public vorlek::BasicCaptureServices {
 public:
  vorlek::platform::DisplayOutput find_display(const json&) override {
    vorlek::platform::DisplayOutput d;
    d.id = "a0o0";
    d.width = 1920;
    d.height = 1080;
    d.primary = true;
    return d;
  }
  bool audio_helper_available() override { return true; }
  std::vector<vorlek::AudioSource> audio_capture_args(const json&, const std::optional<std::string>&,
                                                      bool) override {
    return {{"game", "Game", {"--silence"}}, {"mic", "Microfoon", {"--silence"}}};
  }
  // The helper's error text is passed on unchanged; on success the helper is moved into the
  // unique_ptr the recorder expects.
  vorlek::Result<std::unique_ptr<vorlek::AudioHelper>> start_audio_helper(const vorlek::AudioSource& s) override {
    auto h = vorlek::start_audio_helper_with(s, fs::path(g_audio_program));
    if (!h) return vorlek::Err{h.error()};
    return std::unique_ptr<vorlek::AudioHelper>(std::move(*h));
  }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Returns true only when the child both spawns and exits successfully; "-y" lets it overwrite
// floor.mp4 from an earlier round.
bool ffmpeg(std::vector<std::string> args) {
  // Below-normal priority, as the program's own one-shot runs.
  std::vector<std::string> argv = {"nice", "-n", "10", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = vorlek::platform::spawn_child({.argv = argv});
  return child && child->wait().success();
}

// The floor: one FFmpeg run that stream-copies the same segments (the newest
// ones covering the clip plus 2 s, and the one being written) into an MP4
// with its index at the front.
double floor_run(vorlek::Recorder& rec, double seconds, const fs::path& out_dir) {
  // The clock starts before the state is read, so listing segments and writing the list file count
  // toward the floor, as they would in a save.
  const auto t0 = Clock::now();
  fs::path session;
  std::uint32_t wrap = 0;
  {
    // Only the session folder and wrap counter are copied under state_mu, so the lock is not held
    // while FFmpeg runs.
    std::lock_guard<std::mutex> g(rec.state_mu);
    session = rec.state.session_dir;
    wrap = rec.state.wrap;
  }
  auto listed = vorlek::list_buffer_segments(session);
  std::vector<fs::path> chosen;
  double total = 0;
  // Walks from the newest segment back, inserting at the front so the list stays oldest-first; a
  // segment is added before its duration is counted. With 10 s segments and seconds = 30, totals
  // go 10, 20, 30, 40 and the loop stops at 40 >= 32 with four segments. An empty listing adds
  // nothing.
  for (std::size_t i = listed.size(); i-- > 0;) {
    chosen.insert(chosen.begin(), listed[i].path);
    if (i == 0 || (total += listed[i].duration) >= seconds + 2) break;
  }
  // The segment still being written goes last, after the finished ones.
  if (auto current = vorlek::current_segment_path(session, wrap)) chosen.push_back(*current);
  std::string list;
  for (const auto& p : chosen) list += vorlek::concat_list_line(p);
  const fs::path list_file = out_dir / "floor.txt";
  const fs::path out = out_dir / "floor.mp4";
  std::ofstream(list_file) << list;
  // "-safe 0" lets the concat demuxer accept the absolute paths in the list; "-map 0" keeps the
  // video and both audio tracks.
  if (!ffmpeg({"-f", "concat", "-safe", "0", "-i", list_file.string(), "-map", "0", "-c", "copy", "-movflags",
               "+faststart", out.string()})) {
    // A failed copy is only reported; its time is still returned and counted.
    std::fputs("floor: the copy failed\n", stderr);
  }
  // Taken before the outputs are removed, so deleting them is not timed.
  const double took = seconds_since(t0);
  fs::remove(out);
  fs::remove(list_file);
  return took;
}

// When a clip file in the save folder was last closed after writing: the
// moment the MP4 is complete (its index moved to the front).
class ClipWatch {
 public:
  // The folder is created first, because inotify_add_watch needs it to exist; IN_CLOSE_WRITE fires
  // when a writer closes a file, which for an MP4 is after it is complete.
  explicit ClipWatch(const fs::path& folder) {
    fs::create_directories(folder);
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE);
    // The 50 ms poll timeout bounds how long the thread takes to notice stop_.
    thread_ = std::thread([this] {
      alignas(inotify_event) char buf[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        // One timestamp is taken per wake-up, right after poll returns, and given to every .mp4
        // event in that read.
        const auto now = Clock::now();
        ssize_t n = ::read(fd_, buf, sizeof buf);
        // Events vary in length: each is a header plus ev->len bytes of name. A failed read
        // returns -1 and the loop does not run.
        for (ssize_t off = 0; off < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          // A zero len means the event has no file name, so it is skipped.
          if (ev->len && std::string(ev->name).ends_with(".mp4")) {
            std::lock_guard<std::mutex> g(mu_);
            last_ = now;
          }
          off += sizeof(inotify_event) + ev->len;
        }
      }
    });
  }
  // stop_ is set and the thread joined before the descriptor is closed, so the thread never polls
  // a closed fd.
  ~ClipWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Returns a default time_point until some .mp4 close has been seen.
  Clock::time_point last() {
    std::lock_guard<std::mutex> g(mu_);
    return last_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Clock::time_point last_{};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: save_bench AUDIO_PROGRAM ROUNDS\n", stderr);
    return 1;
  }
  g_audio_program = argv[1];
  const int rounds = std::max(1, std::atoi(argv[2]));
  auto store = vorlek::load_settings();
  // The save folder; ClipWatch watches the same folder below.
  const fs::path videos = fs::path(std::getenv("HOME")) / "Videos";
  // clipSeconds 120 lets the buffer hold the longer clip.
  store->update({{"clipSeconds", 120}, {"fps", 30}, {"resolution", "1080"}, {"saveDir", videos.string()},
                 {"linkAfterClip", false}, {"clipSound", false}});
  auto ctx = std::make_shared<vorlek::AppCtx>();
  ctx->store = store;
  ctx->recorder = std::make_shared<vorlek::Recorder>(store, std::make_shared<BenchServices>());
  ctx->library = std::make_shared<vorlek::ClipLibrary>(store);
  // With the library attached, a save is entered into it before rec:save answers.
  ctx->recorder->library = ctx->library;
  vorlek::start_recorder(*ctx->recorder);
  fs::path session;
  {
    std::lock_guard<std::mutex> g(ctx->recorder->state_mu);
    // Exits with 2 and the last error, or "?" when none is set, if the buffer is not running after
    // start.
    if (ctx->recorder->state.state != "buffering") {
      std::fprintf(stderr, "buffer did not start: %s\n", ctx->recorder->state.last_error.value_or("?").c_str());
      return 2;
    }
    session = ctx->recorder->state.session_dir;
  }
  std::fprintf(stderr, "filling the buffer (about 130 s)...\n");
  // Waits until the listed segments add up to 124 s, enough for a 120 s clip plus the 2 s margin
  // floor_run takes.
  for (;;) {
    double total = 0;
    for (const auto& s : vorlek::list_buffer_segments(session)) total += s.duration;
    if (total >= 124) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  const vorlek::ChannelTable table = vorlek::build_channel_table();
  const fs::path scratch = fs::temp_directory_path() / fmt::format("save-bench-{}", ::getpid());
  fs::create_directories(scratch);
  // Built before the first save so no close event is missed.
  ClipWatch watch(videos);
  std::vector<double> ours30, ours120, hand30, hand120, answered30, answered120;
  for (int r = 1; r <= rounds; ++r) {
    for (double length : {30.0, 120.0}) {
      {
        // The last clip request time in the shared save state is cleared so each save starts with
        // no earlier request on record.
        auto& st = vorlek::clip_save_state();
        std::lock_guard<std::mutex> g(st.last_clip_request_mu);
        st.last_clip_request_at.reset();
      }
      const auto t0 = Clock::now();
      auto saved = vorlek::dispatch_ipc_call(*ctx, table, "rec:save", json::array({length}));
      // Covers the whole channel call, including the library entry.
      const double answered = seconds_since(t0);
      if (!saved || !saved->is_object()) {
        std::fputs("rec:save saved nothing\n", stderr);
        return 3;
      }
      // From the start of the call to the latest .mp4 close in the save folder.
      const double ours = std::chrono::duration<double>(watch.last() - t0).count();
      // The saved clip is deleted before the floor run, which writes into the scratch folder and
      // so does not touch the watched folder.
      fs::remove((*saved)["path"].get<std::string>());
      const double hand = floor_run(*ctx->recorder, length, scratch);
      (length == 30 ? ours30 : ours120).push_back(ours);
      (length == 30 ? hand30 : hand120).push_back(hand);
      (length == 30 ? answered30 : answered120).push_back(answered);
      std::printf("round %d: %g s clip: rec:save to the file %.2f s, answered with the library record %.2f s; "
                  "one-pass copy %.2f s\n",
                  r, length, ours, answered, hand);
      std::fflush(stdout);
    }
  }
  vorlek::stop_recorder(*ctx->recorder);
  fs::remove_all(scratch);
  // The ratio compares the answered time, not the time to the file, with the one-pass copy.
  std::printf("median 30 s: rec:save to the file %.2f s, answered %.2f s; one-pass copy %.2f s (ratio %.2f)\n",
              median(ours30), median(answered30), median(hand30), median(answered30) / median(hand30));
  std::printf("median 120 s: rec:save to the file %.2f s, answered %.2f s; one-pass copy %.2f s (ratio %.2f)\n",
              median(ours120), median(answered120), median(hand120), median(answered120) / median(hand120));
  // The worse of the two lengths' ratios is the one checked against the target.
  const double ratio = std::max(median(answered30) / median(hand30), median(answered120) / median(hand120));
  std::printf("save-latency ratio=%.2f target<=1.50\n", ratio);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return 0;
}
