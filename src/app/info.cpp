/*
 * Answers the pages' fixed facts about the program and measures its load by reading /proc. Every
 * process is sampled, and the tree under a root pid is found through parent ids. CPU use is the
 * tick difference against the previous call's sample, kept in one shared, locked state. Memory is
 * the summed resident size of the tree.
 */
#include "app/info.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vorlek {

json app_info() {
  return json{{"version", kAppVersion}, {"platform", "linux"}, {"packaged", true}, {"engine", "webkitgtk"}};
}

namespace {

struct ProcSample {
  pid_t ppid = 0;
  std::uint64_t cpu_ticks = 0;  // utime + stime
  std::uint64_t rss_bytes = 0;
};

// One line of /proc/PID/stat: the command may hold blanks and parentheses, so
// the fields are read after the last ')'.
std::optional<ProcSample> read_proc(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return std::nullopt;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  std::string s(buf, n);
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after ')': state(3) ppid(4) ... utime(14) stime(15) ... rss(24)
  char state = 0;
  long ppid = 0;
  unsigned long long utime = 0, stime = 0;
  long long rss = 0;
  // The skipped fields are pgrp, session, tty, tpgid, flags and four fault counters before utime
  // and stime, then six more plus starttime and vsize before rss; all five stored values must
  // parse.
  int got = std::sscanf(s.c_str() + close + 1,
                        " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %*u %*u %lld",
                        &state, &ppid, &utime, &stime, &rss);
  if (got != 5) return std::nullopt;
  ProcSample p;
  p.ppid = static_cast<pid_t>(ppid);
  p.cpu_ticks = utime + stime;
  // rss is counted in pages; e.g. 1000 pages of 4096 bytes give 4096000 bytes.
  p.rss_bytes = rss > 0 ? static_cast<std::uint64_t>(rss) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
  return p;
}

std::map<pid_t, ProcSample> snapshot_all() {
  std::map<pid_t, ProcSample> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names made entirely of digits are processes; entries such as "self" or "cpuinfo" are
    // skipped.
    if (pid <= 0 || *end != '\0') continue;
    if (auto s = read_proc(static_cast<pid_t>(pid))) out[static_cast<pid_t>(pid)] = *s;
  }
  closedir(d);
  return out;
}

// The process list kept between calls: each process's CPU ticks at the
// previous refresh, and when that refresh was.
struct MeasuringState {
  std::mutex mu;
  bool sampled = false;
  std::map<pid_t, std::uint64_t> prev_ticks;
  std::chrono::steady_clock::time_point prev_time;
};

MeasuringState& measuring_state() {
  static MeasuringState* s = new MeasuringState();  // lives to the end of the process
  return *s;
}

}  // namespace

json collect_app_metrics_for(pid_t root) {
  MeasuringState& st = measuring_state();
  std::lock_guard<std::mutex> g(st.mu);

  auto now = std::chrono::steady_clock::now();
  std::map<pid_t, ProcSample> all = snapshot_all();

  std::set<pid_t> tree{root};
  // Repeats until a pass adds nothing, because the map is ordered by pid and a child can come
  // before its parent has joined the tree.
  for (bool added = true; added;) {
    added = false;
    for (const auto& [pid, p] : all) {
      if (!tree.count(pid) && tree.count(p.ppid)) {
        tree.insert(pid);
        added = true;
      }
    }
  }

  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus <= 0) cpus = 1;
  double ticks_per_s = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (ticks_per_s <= 0) ticks_per_s = 100;
  double elapsed_s = st.sampled ? std::chrono::duration<double>(now - st.prev_time).count() : 0.0;

  double cpu_sum = 0;
  std::uint64_t mem_sum = 0;
  for (pid_t pid : tree) {
    auto it = all.find(pid);
    if (it == all.end()) continue;
    mem_sum += it->second.rss_bytes;
    auto prev = st.prev_ticks.find(pid);
    // A counter lower than last time means the pid now names another process, so it adds no CPU
    // this round; a pid with no previous count adds none either.
    if (st.sampled && elapsed_s > 0 && prev != st.prev_ticks.end() && it->second.cpu_ticks >= prev->second) {
      // E.g. 50 ticks over 1 s at 100 ticks/s is 50% of one CPU; with 4 CPUs it adds 12.5%.
      double pct_one_cpu = (static_cast<double>(it->second.cpu_ticks - prev->second) / ticks_per_s) / elapsed_s * 100.0;
      cpu_sum += pct_one_cpu / static_cast<double>(cpus);
    }
  }

  st.prev_ticks.clear();
  // Every process is kept, not only the tree, so one that joins the tree later already has a
  // previous count.
  for (const auto& [pid, p] : all) st.prev_ticks[pid] = p.cpu_ticks;
  st.prev_time = now;
  st.sampled = true;

  float rounded = std::round(static_cast<float>(cpu_sum) * 10.0f) / 10.0f;
  json cpu = std::isfinite(rounded) ? json(static_cast<double>(rounded)) : json(nullptr);
  // Shifting by 20 gives whole MiB, rounded down: 314572800 bytes is 300.
  return json{{"cpu", cpu}, {"ramMb", mem_sum >> 20}, {"processes", static_cast<std::uint64_t>(tree.size())}};
}

json collect_app_metrics() { return collect_app_metrics_for(getpid()); }

}  // namespace vorlek
