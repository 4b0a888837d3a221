// Times recovery: the buffer FFmpeg is killed with SIGKILL and the clock runs
// until a clip saved then has pieces again (those of the failed buffer
// count): what the user feels. The recorder is wired as the program wires it:
// the failure's RestartBuffer goes to the record mode's restart (1.5 s
// later). A 1920x1080 buffer of the generated picture at 60 fps, x264. Also
// timed: until the failure was noticed, until the buffer is back, until the
// restarted buffer's first segment, and, each round, a plain start of the same
// buffer to its first segment: the floor the restart is compared with.
//
// usage: recovery_bench ROUNDS   (data folder from XDG_DATA_HOME)
// Prints each round and, last, the median and its parts.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/record_mode.h"
#include "core/store.h"
#include "recorder/buffer.h"
#include "recorder/capture_services.h"
#include "recorder/recorder.h"
#include "recorder/save.h"
#include "recorder/segments.h"
#include "support/bench_stats.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorlek::json;
using vorlek::test::median;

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
  bool audio_helper_available() override { return false; }
  std::vector<vorlek::AudioSource> audio_capture_args(const json&, const std::optional<std::string>&, bool) override {
    return {};
  }
};

template <class F>
bool wait_for(F pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto store = vorlek::load_settings_from(fs::path(std::getenv("XDG_DATA_HOME")) / "Vorlek" / "settings.json");
  store->update({{"fps", 60}, {"clipSeconds", 30}});
  auto rec = std::make_shared<vorlek::Recorder>(store, std::make_shared<BenchServices>());
  std::atomic<Clock::time_point> noticed{};
  rec->recorder_hook.fill([&](const vorlek::RecorderEvent& e) {
    if (std::holds_alternative<vorlek::recorder_event::RestartBuffer>(e)) {
      noticed = Clock::now();
      std::thread([rec] { vorlek::sync_buffer_to_record_mode(*rec, [] { return false; }); }).detach();
    }
  });
  vorlek::start_recorder(*rec);
  std::vector<double> totals, detect, commit, clippable, floors;
  for (int r = 0; r < rounds; ++r) {
    auto session = [&] {
      std::lock_guard<std::mutex> g(rec->state_mu);
      return rec->state.session_dir;
    };
    if (!wait_for([&] { return vorlek::recorder_state_name(*rec) == "buffering" &&
                               !vorlek::list_buffer_segments(session()).empty(); },
                  std::chrono::seconds(30))) {
      std::fputs("buffer did not run\n", stderr);
      return 1;
    }
    // The floor: a plain start of the same buffer until its first segment.
    {
      vorlek::stop_recorder(*rec);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto f0 = Clock::now();
      vorlek::start_recorder(*rec);
      const fs::path fresh = session();
      if (!wait_for([&] { return !vorlek::list_buffer_segments(fresh).empty(); }, std::chrono::seconds(30))) {
        std::fputs("no segment after a plain start\n", stderr);
        return 1;
      }
      floors.push_back(std::chrono::duration<double>(Clock::now() - f0).count());
    }
    const fs::path old = session();
    pid_t pid = -1;
    {
      std::lock_guard<std::mutex> g(rec->state_mu);
      pid = rec->state.child ? rec->state.child->pid() : -1;
    }
    // Some seconds into the buffer, as a user would meet it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + 300 * r));
    const auto t0 = Clock::now();
    ::kill(pid, SIGKILL);
    if (!wait_for([&] { return vorlek::recorder_state_name(*rec) == "buffering" && session() != old; },
                  std::chrono::seconds(30))) {
      std::fputs("buffer did not come back\n", stderr);
      return 1;
    }
    const auto t_commit = Clock::now();
    if (!wait_for([&] { return !vorlek::clip_pieces_now(*rec, 30).empty(); }, std::chrono::seconds(30))) {
      std::fputs("nothing to clip after the restart\n", stderr);
      return 1;
    }
    const auto t_clip = Clock::now();
    const fs::path fresh = session();
    if (!wait_for([&] { return !vorlek::list_buffer_segments(fresh).empty(); }, std::chrono::seconds(30))) {
      std::fputs("no segment after the restart\n", stderr);
      return 1;
    }
    const auto t1 = Clock::now();
    totals.push_back(std::chrono::duration<double>(t1 - t0).count());
    detect.push_back(std::chrono::duration<double>(noticed.load() - t0).count());
    commit.push_back(std::chrono::duration<double>(t_commit - t0).count());
    clippable.push_back(std::chrono::duration<double>(t_clip - t0).count());
    std::printf(
        "round %d: failure noticed %.2f s, buffer back %.2f s, clippable %.2f s, first segment %.2f s (plain start: "
        "%.2f s)\n",
        r + 1, detect.back(), commit.back(), clippable.back(), totals.back(), floors.back());
    std::fflush(stdout);
  }
  vorlek::stop_recorder(*rec);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double floor = median(floors), restart = median(totals);
  if (floor <= 0 || restart <= 0) {
    std::fputs("no time measured\n", stderr);
    return 1;
  }
  std::printf("medians: noticed %.2f s, back %.2f s, clippable %.2f s\n", median(detect), median(commit),
              median(clippable));
  // The restart against a plain start of the same buffer: what the failure
  // costs beyond starting anew.
  std::printf("recovery first_segment=%.2fs plain_start=%.2fs restart/plain=%.2f\n", restart, floor,
              restart / floor);
  std::printf("recovery value=%.2fs target<=2.00s\n", median(clippable));
  return 0;
}
