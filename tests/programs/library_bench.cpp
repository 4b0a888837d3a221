// Timings of the clip library over 10,000 records, for bench/library:
// start-up load, "lib:list" and one "lib:update" (index saved) through their
// channels with the answer text the page gets, a rescan with nothing new,
// each against its target (the last line: the worst ratio of the four), and
// a thumbnail against FFmpeg run by hand with the same arguments.
//   library_bench VIDEO [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/store.h"
#include "library/files.h"
#include "library/library.h"
#include "library/scan.h"
#include "media/ff.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vorlek;

double median_ms(int rounds, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The same for a body that times itself.
double median_of(int rounds, const std::function<double()>& body) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(body());
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool run_plain(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void report(const char* name, double ms, double target) {
  std::printf("%-28s %8.2f ms  (target <= %.0f ms)%s\n", name, ms, target, ms <= target ? "" : "  OVER");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: library_bench VIDEO [rounds]\n");
    return 2;
  }
  fs::path video = argv[1];
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  char tmpl[] = "/tmp/vorlek-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  fs::create_directories(dir / ".vorlek");

  // 10,000 records as the recorder would leave them, each with its file.
  constexpr int kClips = 10000;
  json clips = json::object();
  for (int i = 0; i < kClips; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%012x", 0x100000 + i * 7919);
    std::string file = "Clip 2024-05-01 21-04-" + std::to_string(i) + ".mp4";
    clips[id] = {{"id", id},           {"file", file},          {"title", file.substr(0, file.size() - 4)},
                 {"type", "video"},    {"kind", "clip"},        {"game", "Valorant"},
                 {"createdAt", 1714590249000LL + i * 1000},     {"size", 52428800},
                 {"duration", 30.0},   {"width", 1920},         {"height", 1080},
                 {"favorite", i % 10 == 0}, {"parent", nullptr}, {"upload", nullptr},
                 {"folder", nullptr},  {"tracks", {"Game", "Mic"}}, {"camera", false},
                 {"camBaked", false},  {"camRect", nullptr}};
    std::ofstream(dir / file).put('x');
  }
  if (!write_file_replacing(dir / ".vorlek" / "index.json", library_file_text(clips))) return 1;

  auto store = std::make_shared<SettingsStore>(dir / "settings.json", json{{"saveDir", dir.string()}});
  auto ctx = std::make_shared<AppCtx>();
  ctx->store = store;
  const ChannelTable table = build_channel_table();

  // Start-up: a new library loads its files (freeing it is not timed: a
  // program that starts has nothing to free).
  double load = median_of(rounds, [&] {
    auto fresh = std::make_shared<ClipLibrary>(store);
    auto t0 = std::chrono::steady_clock::now();
    load_library(*fresh);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  });
  std::shared_ptr<ClipLibrary> lib = std::make_shared<ClipLibrary>(store);
  load_library(*lib);
  ctx->library = lib;
  // "lib:list" as the page gets it: the channel's answer written out.
  std::size_t answer_bytes = 0;
  auto list_call = [&] {
    answer_bytes = call_answer_text(dispatch_page_call(*ctx, table, "lib:list", json::array())).size();
  };
  const double first_list = median_ms(1, list_call);
  double list = median_ms(rounds, list_call);
  int n = 0;
  auto update_call = [&] {
    (void)call_answer_text(dispatch_page_call(*ctx, table, "lib:update",
                                              json::array({clips.begin().key(), {{"title", "t" + std::to_string(n++)}}})));
  };
  double update = median_ms(rounds, update_call);
  // The listing after a change: only the changed record is written again.
  const double list_after_update = median_of(rounds, [&] {
    update_call();
    auto t0 = std::chrono::steady_clock::now();
    list_call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  });
  double rescan = median_ms(rounds, [&] { (void)scan_library(*lib); });

  fs::path thumb = dir / "thumb.jpg";
  auto ours_args = thumbnail_args(video, thumb, probe_media(video).duration);
  std::vector<std::string> plain = {"ffmpeg", "-hide_banner", "-y"};
  plain.insert(plain.end(), ours_args.begin(), ours_args.end());
  bool ok = true;
  double baseline = 0, ours = 0;
  // Alternate so both see the same cache and load.
  std::vector<double> b, o;
  for (int i = 0; i < rounds; ++i) {
    b.push_back(median_ms(1, [&] { ok = run_plain(plain) && ok; }));
    o.push_back(median_ms(1, [&] { ok = static_cast<bool>(run_ffmpeg(ours_args, std::chrono::seconds(30))) && ok; }));
  }
  std::sort(b.begin(), b.end());
  std::sort(o.begin(), o.end());
  baseline = b[b.size() / 2];
  ours = o[o.size() / 2];

  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) {
    std::fprintf(stderr, "thumbnail run failed\n");
    return 1;
  }
  std::printf("records: %d, rounds: %d (medians)\n", kClips, rounds);
  report("start-up load", load, 150);
  report("lib:list", list, 30);
  report("lib:update (index saved)", update, 50);
  report("rescan, nothing new", rescan, 500);
  std::printf("%-28s %8.2f ms  (the first after start-up, %zu bytes)\n", "lib:list", first_list, answer_bytes);
  std::printf("%-28s %8.2f ms\n", "lib:list after an update", list_after_update);
  std::printf("%-28s %8.2f ms  (ffmpeg by hand %.2f ms)\n", "thumbnail", ours, baseline);
  const double worst = std::max({load / 150, list / 30, update / 50, rescan / 500});
  std::printf("library ratio=%.2f target<=1.00\n", worst);
  return 0;
}
